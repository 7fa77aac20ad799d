#pragma once
// Edit decision lists and editors' change lists: outside input from editing
// systems of every age, read on the UI thread for drops and on the conform
// job's thread otherwise. Tolerant of real-world variation (unknown lines are
// skipped, never fatal) and bounded: numbers are read with checked 64-bit
// conversions, so a field that does not fit fails its timecode or skips its
// line. Lines end at LF, CR LF or a CR alone.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace PictureConform {

// A timecode text ("HH:MM:SS:FF", ';' '.' or ',' before the frames for drop
// frame at 30 and 60) as an absolute frame count at a whole rate. Fails
// (frames untouched) on a short text, a missing field or a field out of
// range; what follows the frames is ignored. Hours above 99,999 fail.
bool TimecodeToFrames(std::string_view text, int fps, int64_t& frames);

} // namespace PictureConform

// The file name of path without folder and last extension, as UTF-8.
std::string ConformStem(const std::string& path);
// The EDL beside a movie (".edl", ".EDL", ".Edl" in place of its extension)
// when it is a regular file; empty when there is none.
std::string ConformSiblingEdl(const std::string& moviePath);

namespace EdlConform {

struct Event {
    int32_t number = 0;
    std::string reel;     // upper case
    std::string clipName; // from "FROM CLIP NAME:", upper case
    int64_t sourceIn = 0, sourceOut = 0; // out: the first frame after
    int64_t recordIn = 0, recordOut = 0;
    bool speedChanged = false;

    bool Black() const { return reel == "BL" || reel == "BLK" || reel == "BLACK"; }
    std::string Key() const { return reel + "|" + clipName; }
};

struct Edl {
    std::string title;
    bool dropFrame = false; // from the FCM line; timecodes follow their own separators
    std::vector<Event> events; // picture events by record in
    int64_t recordStart = 0;
    int64_t recordEnd = 0;
};

// One change of a change list.
struct ChangeEvent {
    int32_t number = 0;
    bool inserts = false; // adds picture (else takes it out)
    int64_t recordIn = 0; // on the old cut's timeline
    int64_t length = 0;   // at least 1
};

std::string Upper(std::string_view text);
std::string Trim(std::string_view text);
// Exactly "DD:DD:DD?DD" with '?' one of ':' ';' '.' ','.
bool IsTc(std::string_view text);
// The text's lines, each without its LF, CR LF or lone CR.
std::vector<std::string_view> SplitLines(std::string_view text);

// Reads an EDL at a whole frame rate; false with error set when it holds no
// picture event.
bool Parse(const std::string& text, int fps, Edl& edl, std::string& error);

// True when the text (its first 20,000 bytes) reads as a change list.
bool LooksLikeChangeList(const std::string& text);
// Reads the changes of a change list; countEndFrame: an end timecode counts
// its own frame. error keeps the last problem met; false when no change read.
bool ParseChangeList(const std::string& text, int fps, bool countEndFrame, std::vector<ChangeEvent>& changes,
                     std::string& error);
// The old and the new cut of a change list as two EDLs: base is the record
// frame of old frame 0, oldLength the old timeline's length in frames.
void ChangeListToEdls(const std::vector<ChangeEvent>& changes, int64_t base, int64_t oldLength, Edl& oldEdl,
                      Edl& newEdl);

} // namespace EdlConform
