#pragma once
// The key under which a delivered clip is found again when the picture
// changes: what reconform matches a delivered file's name by.
#include <string>

// The name up to the end of its last "-t" followed by six or more digits;
// else up to the end of the last print token ("~TW" and eight letters or
// digits) when that one is whole;
// else empty.
std::string DeliveredClipKey(const std::string& fileName);
