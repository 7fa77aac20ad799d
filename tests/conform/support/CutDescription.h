#pragma once
// Cut descriptions: the one source of truth of every conform test. A cut is a
// list of segments (source shot, source in, source out, and optionally a
// record length that retimes it and a dissolve from the segment before). From
// one description come a synthetic fingerprint (procedural shots with texture,
// motion and noise, no decoding), a real movie made by ffmpeg at test time
// (lavfi shots cut with trim and concat, 256 x 144, in the build folder), and
// a CMX3600 EDL. Two descriptions give the expected ConformMap.
#include "conform/ConformMap.h"
#include "conform/PictureFingerprint.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace CutFixture {

struct Segment {
    int32_t shot = 0;
    int32_t in = 0, out = 0; // source frames [in, out) of the shot
    int32_t length = 0;      // record frames; 0: out - in, anything else retimes the segment
    int32_t dissolve = 0;    // frames of a dissolve from the segment before, the first of this one's
    std::string clipName;    // for the EDL's comment; empty: "Shot N.mov"
    int32_t Frames() const { return length > 0 ? length : out - in; }
    bool Retimed() const { return length > 0 && length != out - in; }
};

inline Segment Seg(int32_t shot, int32_t in, int32_t out) { return Segment{shot, in, out, 0, 0, {}}; }
inline Segment Retime(int32_t shot, int32_t in, int32_t out, int32_t length) { return Segment{shot, in, out, length, 0, {}}; }
inline Segment Dissolve(int32_t shot, int32_t in, int32_t out, int32_t frames) { return Segment{shot, in, out, 0, frames, {}}; }

struct Cut {
    std::vector<Segment> segments;
    PictureConform::Rational fps{24, 1};
    bool dropFrame = false;  // drop-frame timecode labels (29.97 and 59.94)
    int64_t startFrame = -1; // record frame count of frame 0; -1: one hour
};

// What a frame of a cut shows: a shot's frame, or during a dissolve a mix of
// two (weight of the second).
struct FrameSource {
    int32_t shot = 0, frame = 0;
    int32_t shotB = -1, frameB = 0;
    double weightB = 0.0;
};

int32_t CutFrames(const Cut& cut);
std::vector<FrameSource> CutSources(const Cut& cut);
// The whole-number rate of timecodes (24, 25, 30 for 29.97...).
int32_t TimecodeRate(const Cut& cut);
// The record frame count of the cut's frame 0.
int64_t StartFrame(const Cut& cut);
// "HH:MM:SS:FF" (";" with drop frame) of a record or source frame count.
std::string Timecode(const Cut& cut, int64_t frames);

// The synthetic thumbnail of a shot's frame: deterministic, textured, moving
// and slightly noisy, so no two frames of any shots are equal.
void ShotThumb(int32_t shot, int32_t frame, uint8_t* out);
// The fingerprint a perfect reader would give for the cut's movie.
PictureConform::Fingerprint SyntheticFingerprint(const Cut& cut, const std::string& file = "cut.mov");

struct MovieOptions {
    std::string ext = ".mov";
    std::string codecArgs = "-c:v libx264 -preset veryfast -crf 16 -g 48 -pix_fmt yuv420p";
    bool timecode = true; // a timecode track from the cut's start frame
    int32_t letterbox = 0;  // rows of black bars at the top and the bottom
    // A band of changing picture just above the bottom bar (16 rows): the
    // burnt-in timecode drawn by drawtext, or testsrc2's own picture with its
    // counter where ffmpeg has no font to draw with.
    enum Band : int32_t { NoBand = 0, TimecodeText = 1, CounterStrip = 2 };
    int32_t band = NoBand;
};
// The ffmpeg arguments of the cut's movie (for MovieFixture::Custom).
std::string MovieArgs(const Cut& cut, const MovieOptions& options = {});
// The movie of the cut, made once in the fixture folder; empty when ffmpeg
// is missing or failed.
std::string Movie(const Cut& cut, const MovieOptions& options = {});

struct EdlOptions {
    std::string title = "TARNWELL TEST CUT";
    bool titleLine = true;
    bool fcm = true;          // an FCM line after the title
    bool fcmPerEvent = false; // and one before every event
    bool transitions = true;  // dissolves as transition events; else every event is a cut
    std::string transition = "D"; // the code of a transition: "D" or a wipe such as "W001"
    bool speedLines = true;   // M2 lines for retimed segments
    int32_t reelLength = 0;   // 0: "A001"-style reels; else names of this length (at most 32)
    bool axReels = false;     // every reel "AX", the clip only in the FROM CLIP NAME comment
    bool clipNames = true;    // "* FROM CLIP NAME:" comments
    bool moreComments = false; // TO CLIP NAME, SOURCE FILE and colour-decision comments
    bool soundEvents = false; // a sound-only event line after every picture event
    bool effectLines = false; // "EFFECTS NAME IS" and split-edit lines
    int32_t numberDigits = 3; // event numbers of 3, 4 or 6 digits
    std::string track = "V";  // V, B, AA/V...
    bool tabs = false;        // tabs and runs of blanks between fields
    bool lowerKeywords = false; // "title:", "fcm:", "* from clip name:"
    char frameSeparator = 0;  // 0: ':' or ';' by drop frame; else this one
    bool reverse = false;     // events written out of record order
    int32_t recordGap = 0;    // frames of gap in the record after every event
    bool crlf = false;
    bool crOnly = false;      // lines ended by a CR alone
    bool bom = false;         // a UTF-8 byte-order mark first
};// The source reel of a shot under the options, and the record frame count at
// which each shot's source timecode starts.
std::string ReelName(int32_t shot, const EdlOptions& options);
int64_t ShotSourceStart(const Cut& cut, int32_t shot);
std::string EdlText(const Cut& cut, const EdlOptions& options = {});

// Frames a matched stretch needs before the fixtures count it: shorter runs
// (a slowed shot repeats frames in pairs) are left to the gaps.
inline constexpr int32_t kMinRunFrames = 8;

// Builds a map the way the matcher lays one out, from the old frames each
// new frame's picture can be found at and a similarity of a new and an old
// range (0..1). Frame rate, counts and the per-frame tables are filled; the
// matcher's measurements (masks, passes) are not.
using RangeSimilarity = std::function<double(int32_t newStart, int32_t newEnd, int32_t oldStart, int32_t oldEnd)>;
PictureConform::ConformMap AssembleMap(const std::vector<std::vector<int32_t>>& candidates, int32_t oldFrames,
                                       PictureConform::Rational fps, const RangeSimilarity& similarity);
// The map the descriptions promise.
PictureConform::ConformMap ExpectedMap(const Cut& oldCut, const Cut& newCut);
// The map of two fingerprints whose frames match by exact thumbnail equality.
PictureConform::ConformMap ExactMatch(const PictureConform::Fingerprint& oldFp, const PictureConform::Fingerprint& newFp);

// True when two maps lay out the same regions, removed ranges, change points
// and per-old-frame tables (measured numbers aside); else why not.
bool SameLayout(const PictureConform::ConformMap& a, const PictureConform::ConformMap& b, std::string* why = nullptr);
// One line per region, for test output.
std::string Describe(const PictureConform::ConformMap& map);

} // namespace CutFixture
