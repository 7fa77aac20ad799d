#pragma once
// Edit decision lists and editors' change lists: outside input from editing
// systems of every age, read on the UI thread for drops and on the conform
// job's thread otherwise. Tolerant of real-world variation (unknown lines are
// skipped, never fatal) and bounded: numbers are read with checked 64-bit
// conversions, so a field that does not fit fails its timecode or skips its
// line. Lines end at LF, CR LF or a CR alone.
#include "conform/ConformMap.h"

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
// The same, counting drop frame at 30 and 60 whatever the separator when
// dropFrame is set.
bool TimecodeToFrames(std::string_view text, int fps, int64_t& frames, bool dropFrame);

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
    std::string clipName; // from "TO CLIP NAME:", else "FROM CLIP NAME:"; upper case
    int64_t sourceIn = 0, sourceOut = 0; // out: the first frame after
    int64_t recordIn = 0, recordOut = 0;
    bool speedChanged = false;

    bool Black() const { return reel == "BL" || reel == "BLK" || reel == "BLACK"; }
    std::string Key() const { return reel + "|" + clipName; }
};

struct Edl {
    std::string title;
    // From the last FCM line. The labels under a drop-frame FCM line count
    // drop frame at 30 and 60 whatever their separator; elsewhere each
    // follows its own separator.
    bool dropFrame = false;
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

// Cut alignment: slides an EDL's edit points (record frames, any order) over
// the frames where the picture changes (cuts, movie frames) and scores each
// whole shift in [-radius, radius] by the cuts an edit lands on within one
// frame. Under shift s record frame base - s falls on movie frame 0.
// The best shift, nearest 0 among equals; 0 when nothing scores.
int64_t AlignEdits(const std::vector<int64_t>& edits, int64_t base, const std::vector<int32_t>& cuts, int32_t radius);
// Up to eight shifts scoring at least 90 % of the best, pairwise at least 3
// frames apart, best first; empty when nothing scores.
std::vector<int64_t> AlignEditsAll(const std::vector<int64_t>& edits, int64_t base, const std::vector<int32_t>& cuts,
                                   int32_t radius);

// For every frame of movie B the frame of movie A that the two EDLs say shows
// the same source frame: -2 where no usable event of edlB covers it, -1 where
// edlA has its source nowhere inside movie A. startA and startB are the
// record frames of each movie's frame 0. alternatives (may be null) receives
// a second, different answer where the EDLs give two, else -1.
std::vector<int32_t> FrameMap(const Edl& edlA, const Edl& edlB, int64_t startA, int64_t startB, int32_t framesA,
                              int32_t framesB, std::vector<int32_t>* alternatives);

namespace detail {
// The cuts that one of the edits lands on within one frame under shift.
int32_t AlignScore(const std::vector<int64_t>& edits, int64_t base, const std::vector<int32_t>& cuts, int64_t shift);
} // namespace detail

// What checking a picture match against EDLs came to.
struct Confirmation {
    bool used = false;      // the returned map is the confirmed one
    double agreement = 0.0; // share of firmly matched frames the EDLs agree on
    int32_t pinned = 0;     // uncertain frames the EDLs settled
    int32_t flagged = 0;    // firm frames the EDLs contradict, now suspect
    double covered = 0.0;   // share of the new cut both lists cover, once used
    std::string text;       // the verdict; empty when the map was not Ok
};

// Lines the EDLs of the old and the new cut up with the movies, grades the
// picture match against them and, when they agree well enough, returns the
// map rebuilt with their answers; otherwise an unchanged copy. Never fails.
PictureConform::ConformMap Confirm(const PictureConform::ConformMap& map, const Edl& oldEdl, const Edl& newEdl,
                                   Confirmation& confirmation);

// The conform's change-list step: reads the list (end frame counted, then
// not), turns it into two EDLs and confirms map with them, keeping the better
// reading. map changes only when a reading is used; note receives the verdict
// or why the list can't be read. False (nothing done) when text is empty.
bool ConfirmChangeList(const std::string& text, PictureConform::ConformMap& map, std::string& note);

} // namespace EdlConform
