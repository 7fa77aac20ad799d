#pragma once
// Reads a Pro Tools "session info as text" export returned from the mix into
// the returned-session record: the session name and start, the tracks of its
// track listing and one clip per clip row. The text has no file paths, so
// every clip's path stays empty. Never throws; runs on any thread.
#include "conform/reconform/AafImportSession.h"
#include "model/Timecode.h"

#include <string>
#include <string_view>

// True when the file held a "SESSION NAME:" line. Sets session.path first and
// appends to the record without emptying it.
bool ReadProToolsSessionInfo(const std::string& path, AafImportSession& session);

namespace SessionInfoText {

constexpr double kMinSampleRate = 8000.0;
constexpr double kMaxSampleRate = 768000.0;
constexpr double kMinFps = 1.0;
constexpr double kMaxFps = 240.0;

// Reads the text already in memory (UTF-8; the caller converts Mac Roman).
bool ReadText(std::string_view text, AafImportSession& session);

// Whether line starts with key (exact bytes); value is the rest after the key,
// from its first tab on when it has one, trimmed.
bool SiHeaderValue(std::string_view line, std::string_view key, std::string& value);
std::string SiTrim(std::string_view text);
// A fade's row: "(" first, "fade" anywhere in any case.
bool SiIsFadeRow(std::string_view name);
// Seconds of "h:m:s:f" (";" allowed anywhere a ":" is) at rate; -1 when
// fewer than four numbers are read.
double SiTimecodeToSeconds(std::string_view text, const Timecode::Rate& rate);

} // namespace SessionInfoText
