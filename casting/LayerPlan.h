#pragma once
// The curve half of Bloom and Contour casting: from an event's intensity and
// weight curves, the layer slots (spans where one more layer sounds, stacked
// from the quietest threshold up), the weight levels the curve dwells on, the
// runs saying which level sounds where, and each slot cut into pieces with
// crossfades where the level changes. Everything here is a pure function of
// the event, except the slot jitter, which draws from the pass's seed.
#include <cstddef>
#include <cstdint>
#include <vector>

struct SyncEvent;

// What the plan reads of an event, derived once.
struct PlanCurves {
    float duration = 0.0f; // the event's own, for slot and piece lengths
    float dur = 0.001f;    // at least 1 ms
    float dt = 0.001f / 256.0f; // one curve sample, seconds
    float W[256] = {};     // weight per sample, weightOffset added, 0..1
    float I[256] = {};     // intensity per sample, times intensityScale
    float peak = 0.0f;     // largest stored intensity times intensityScale, at least 0
    float peakPos = 0.5f;  // sync point as a fraction of the event
    float quiet = 0.001f;  // a sample under this is quiet
    float minRun = 0.25f;  // seconds
    float hardMin = 0.06f; // seconds
    int levelCount = 2;    // most levels the search finds: 2, 3 from 2 s, 4 from 4 s
    bool weightAny = false;
};

PlanCurves PlanCurvesOf(const SyncEvent& ev);

// Layers allowed at an intensity: 1 below 0.25 up to 5 from 1.0.
int LayerAllowance(float intensity);

// A span in which one more layer sounds (fractions of the event).
struct ClipSlot {
    float start = 0.0f;
    float end = 0.0f;
    float threshold = 0.0f; // the intensity threshold that made it
    float centre = 0.0f;
};

// Samples first..end-1 sound at one level (index into a level list).
struct PathRun {
    int level = 0;
    int first = 0;
    int end = 0;
};

// A stretch of a slot at one level; seconds from the event start.
struct Piece {
    int level = 0;
    float start = 0.0f;
    float end = 0.0f;
    int lastRun = 0;
    int firstRun = 0;
};

constexpr int kMaxClipSlots = 32;
// Marks a level that no file sounds in the active level list.
constexpr float kLevelOff = -10.0f;

// At most kMaxClipSlots slots for a layer budget n (at least 1), in the order
// they are cast.
std::vector<ClipSlot> PlanLayerSlots(const SyncEvent& ev, const PlanCurves& pc, int n);
// The weight values the curve dwells on, in the order found: one to
// levelCount, exactly one with weightAny.
std::vector<float> FindWeightLevels(const SyncEvent& ev, const PlanCurves& pc);
// Adds the middle of a fast, wide step between two runs' levels while the
// list holds at most levelCount values and nothing lies between them.
void AddBridgeLevels(const PlanCurves& pc, std::vector<float>& levels);
// The runs covering samples 0..256 for a level list (levels at kLevelOff are
// never chosen), short runs merged into their neighbours.
std::vector<PathRun> BuildPathRuns(const PlanCurves& pc, const std::vector<float>& levels);
// firstWeight[l]: the weight of level l's first file, or negative for none.
// Switches off levels without a file or whose file sits within 0.05 of an
// earlier active level's; fills active and the runs over what stays.
void ActiveLevels(const PlanCurves& pc, const std::vector<float>& levels, const std::vector<float>& firstWeight,
                  std::vector<float>& active, std::vector<PathRun>& runs);
// Inserts a short run of an in-between active level at fast, wide steps
// between two long runs.
void AddBridgeRuns(const PlanCurves& pc, std::vector<PathRun>& runs, const std::vector<float>& active);
// Crossfade seconds at each boundary between run r and r + 1 (last entry 0).
std::vector<float> RunCrossfades(const PlanCurves& pc, const std::vector<PathRun>& runs,
                                 const std::vector<float>& active, const std::vector<float>& levels);
// Ramp length in samples between run a and the next run b, with level values
// La and Lb (0 when they are within 0.001).
int RampSamples(const PlanCurves& pc, const PathRun& a, const PathRun& b, float La, float Lb);

// Draws two values from seed and jitters the slot's ends; false when it gets
// too short to keep. from/to: the jittered fractions.
bool JitterSlotSpan(const ClipSlot& slot, float duration, uint32_t& seed, float& from, float& to);
// How many earlier slots (jitter ignored) hold slot s's centre.
int SlotDepth(const std::vector<ClipSlot>& slots, size_t s);

struct SlotPieces {
    std::vector<Piece> pieces;
    std::vector<float> xfade; // xfade[j]: between pieces j and j + 1
    std::vector<int> lane;    // 0 or 1, alternating
};
// The span [a, b] seconds cut where the level changes, short pieces merged,
// with crossfades and lanes.
SlotPieces SplitSlotIntoPieces(const PlanCurves& pc, float a, float b, const std::vector<PathRun>& runs,
                               const std::vector<float>& active, const std::vector<float>& runXfade);
