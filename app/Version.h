#pragma once
// The running program's version, compared field by field with the versions
// of update notices. The documents it writes state the same text.
#include "model/AppVersion.h"

inline constexpr const char* kAppVersion = kAppVersionText;

// Negative when a is lower, 0 when equal, positive when higher. Missing
// trailing fields count as 0, so "2.1" equals "2.1.0".
int CompareVersions(const char* a, const char* b);
