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
// Seconds of "h:m:s:f" (";" allowed anywhere a ":" is) at rate, with the
// ".NN" subframes an export may add (hundredths of a frame); -1 when fewer
// than four numbers are read.
double SiTimecodeToSeconds(std::string_view text, const Timecode::Rate& rate);

// Feet and frames count 35 mm film: 16 frames a foot, 24 frames a second.
constexpr int kFramesPerFoot = 16;
constexpr double kFilmFps = 24.0;

// One time field of a clip table as the export writes it in each of its time
// formats. Timecode counts from timecode zero; samples, min:sec and
// feet+frames count from the session start, as the host's own counters do.
struct SiTime {
    double seconds = 0.0;   // every form but samples
    int64_t samples = -1;   // the samples form: the count as written
    bool fromSessionStart = false;
};
// False for bars|beats (a tempo map the text does not carry) and for
// anything that is no time.
bool SiReadTime(std::string_view text, const Timecode::Rate& rate, SiTime& out);

} // namespace SessionInfoText
