#pragma once
// The program's version, the one text the window, the update check and every
// document the program writes state it by: dot-separated decimal numbers.
inline constexpr const char* kAppVersionText = "0.1.0";
