#pragma once
// The one result of matching an old and a new version of the picture: for
// every new frame where its picture came from in the old movie, and what of
// the old movie is gone. Built by the matcher on the conform job's thread,
// then handed over whole and only read. Frames count from frame 0 of each
// movie at the rate both share; every range is half open.
#include "picture/PictureConform.h"

#include <cstdint>
#include <string>
#include <vector>

namespace PictureConform {

// One stretch of the new movie.
struct Region {
    enum Type : int32_t { Matched = 0, ReplacedSameTiming = 1, ReplacedRetimed = 2, New = 3 };
    int32_t type = Matched;
    int32_t newStart = 0, newEnd = 0;
    int32_t oldStart = 0, oldEnd = 0; // both 0 for New
    int32_t offset = 0;               // new = old + offset (Matched, ReplacedSameTiming)
    bool primary = true;              // the main use of its old picture
    bool ambiguous = false;           // another offset fits about as well
    bool suspect = false;             // the picture differs under this offset
    bool large = false;               // a long same-timing replacement unlike the old picture
    uint8_t reasons = 0;              // why ambiguous or suspect; not kept in the history
    int32_t strongFrames = 0;
    double meanNcc = 0.0;
};

// The reason bit the EDL confirmation sets on a matched region; the match
// verification defines the others.
inline constexpr uint8_t kReasonEdlFlagged = 0x80;

// Old picture that no region uses.
struct Removed {
    int32_t oldStart = 0, oldEnd = 0;
};

// Where the picture changes relative to the old one.
struct ChangePoint {
    int32_t newFrame = 0;
    bool removed = false;             // a removal, else an edit
    int32_t oldStart = 0, oldEnd = 0; // what was taken out (removals only)
};

// One movie's side of the map. (The two sides are `oldMovie` and `newMovie`:
// `new` is taken by the language.)
struct MapMovie {
    int32_t frames = 0;
    uint64_t contentId = 0;
    std::string file;          // name part only, UTF-8
    std::string startTimecode; // empty when the movie has none
};

struct MapStats {
    double coverage = 0.0; // 0..1
    int32_t passes = 0;    // match passes run
    int32_t maskPixels = 0;
    int32_t irregularFrames = 0; // both fingerprints together
    std::vector<std::string> warnings;
};

struct ConformMap {
    enum Status : int32_t { Ok = 0, NotANewVersion = 1, FrameRateMismatch = 2, TooShort = 3, Cancelled = 4 };
    int32_t status = Ok; // anything but Ok must not be applied
    std::string message;
    Rational fps;
    MapMovie oldMovie, newMovie;
    std::vector<Region> regions;          // by new start, covering the new movie
    std::vector<Removed> removed;         // in old order
    std::vector<ChangePoint> changePoints; // by new frame, edits before removals
    MapStats stats;
    std::vector<int32_t> oldFrameRegion;  // per old frame: region index, -1 when removed
    std::vector<uint8_t> oldFrameReused;  // per old frame: 1 when two matched regions use it

    // True when applying the map changes nothing: Ok, nothing removed, and
    // at least one region, every one Matched at offset 0.
    bool Identity() const;
};

// The matcher's settings; the conform job fills them with these defaults.
struct Params {
    int32_t darkLuma = 20;
    float borderFraction = 0.98f;
    int32_t bandRows = 2;
    float minFrameStd = 3.0f;
    float flatMeanTolerance = 10.0f;
    int32_t maxSignatureDistance = 16;
    int32_t signatureCandidates = 8;
    int32_t candidatesPerFrame = 4;
    float candidateNcc = 0.88f;
    float strongNcc = 0.80f;
    int32_t gapFrames = 2;
    int32_t minStrongFrames = 2;
    int32_t runMargin = 48;
    int32_t maxOffsetsPerFrame = 32;
    float scoreCentre = 0.8f;
    float scoreCeiling = 0.2f;
    float scoreFloor = -0.5f;
    float mismatchScore = -0.3f;
    float stillMatchScore = 0.02f;
    float cutPairBonus = 0.6f;
    float switchPenalty = 0.6f;
    float cutScore = 0.4f;
    float cutLocalRatio = 3.0f;
    float cutLumaJump = 30.0f;
    int32_t refineMinFrames = 48;
    float residualKeep = 3.0f;
    float residualReadmit = 1.5f;
    float looseNcc = 0.5f;
    int32_t looseSamples = 8;
    float largeReplacementSeconds = 10.0f;
    int32_t offsetTestRadius = 8;
    float offsetLeadMargin = 0.9f;
    float flickerMotion = 1.5f;
    int32_t minTestFrames = 8;
    float motionCorrFloor = 0.5f;
    float offsetLeadZ = 5.0f;
    float residualRatio = 4.0f;
    float lowMotionCorr = 0.6f;
    float lowMotionResidualRatio = 2.5f;
    float coherentRatio = 5.0f;
    float rejectCoverage = 0.25f;
    float warnCoverage = 0.6f;
    double fpsTolerance = 0.0001;
    int32_t editTolerance = 6;
    int32_t threads = 0; // 0 or less: one per hardware thread
};

// Bits of EventMapping::flags. The session update adds 0x080 and 0x200.
enum EventFlag : int32_t {
    CrossesEdit = 0x001,
    Retimed = 0x002,
    Ambiguous = 0x004,
    Suspect = 0x008,
    Replaced = 0x010,
    Extrapolated = 0x020,
    Reused = 0x040,
    EdlSuspect = 0x100,
};

struct EventMapping {
    bool outside = false; // removed picture, or no regions at all
    double newFrame = 0.0;
    double delta = 0.0;   // newFrame - frame
    int32_t flags = 0;
    int32_t region = -1;
    int32_t removedIndex = -1;
};

// Where old frame `frame` (its whole part picks the old frame) of an event
// spanning old frames [startFrame, endFrame] lands in the new movie. Reads the
// map only; never fails (a frame it cannot place comes back outside).
EventMapping MapEvent(const ConformMap& map, double frame, double startFrame, double endFrame, const Params& params);

// The order behind every median of the matcher: numbers ascending, NaN last.
bool SortLess(double a, double b);

} // namespace PictureConform
