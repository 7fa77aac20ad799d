#pragma once
// The running program's version: dot-separated decimal numbers, compared
// field by field with the versions of update notices.
inline constexpr const char* kAppVersion = "0.1.0";

// Negative when a is lower, 0 when equal, positive when higher. Missing
// trailing fields count as 0, so "2.1" equals "2.1.0".
int CompareVersions(const char* a, const char* b);
