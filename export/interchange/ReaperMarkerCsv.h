#pragma once
// REAPER's marker and region list exported as comma-separated text. The
// reader itself is Engine::ParseReaperMarkerCSV (model/Engine.h); these are
// its two cutters.
#include <string>
#include <string_view>
#include <vector>

// The fields of one CSV line: double quotes group (a doubled one inside
// quotes is one quote), line ends outside quotes are dropped, fields are not
// trimmed. Always at least one field.
std::vector<std::string> SplitCsvLine(std::string_view line);

// One time text in seconds, or -1 when it is not a time. Plain numbers are
// seconds, "m:s" and "h:m:s" count in sixties, "h:m:s:f" is timecode at fps
// (25 when not positive, no drop-frame counting). A leading "-" negates the
// whole time; a "-" anywhere else makes it no time.
double ParseCsvTime(std::string_view text, float fps);
