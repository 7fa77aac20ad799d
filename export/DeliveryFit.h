#pragma once
// The delivery fit: places every rendered layer on a track its bus declares,
// converting its channel format where needed, and folds overlapping layers
// into comps when a bus runs out of tracks. The export, the live preview and
// the delivery monitor all run it; it only reads its inputs, so several fits
// may run at once on different threads (new comps take their uids from the
// atomic g_nextResultUid).
#include "export/FitPlan.h"

#include <cstdint>
#include <string>
#include <vector>

struct SyncEvent;
struct AudioMixerState;

// How a layer must change to sit on a track of some format.
struct WidthPlan {
    int32_t channels = 2; // the target width
    bool upmix = false;   // the layer is narrower than the target
    bool downmix = false; // the layer is wider
    bool subLayer = false; // the target is 5.1 or 7.1 and the layer is a sub layer
};

// The whole fit. Never fails on its own (bad timing mutes the layer in the
// plan, what cannot be placed is counted and reported); only running out of
// memory throws, and then no plan results. The mixer and the rate are used
// only when renderComps asks for comp audio.
FitPlan FitForDelivery(const LayerList& results, const std::vector<SyncEvent>& events,
                       const TrackLayout& layout, const AudioMixerState& mixer, int32_t sampleRate,
                       bool keepSourceChannels, bool renderComps, bool clipGain);

WidthPlan PlanWidthConversion(const ResultBlock& result, int32_t formatIndex);

// A layer whose energy sits in the lowest of its five bands (estimated from
// its weight when the bands are unknown).
bool IsSubLayer(const ResultBlock& result);

// The steps of the fit, exposed for the fold comp render and for tests.
namespace DeliveryFit {

constexpr int32_t kMaxFoldSteps = 4097; // per lane class

// Channel count of a format index (any unknown index counts as stereo) and
// its name in the report ("?" for an unknown index).
int32_t FormatWidth(int32_t fmt);
const char* FormatName(int32_t fmt);

// The fold kinds, in the order the fold step tries them.
enum class FoldKind : int32_t {
    SpectralMerge = 0,
    EventComp = 1,
    CrossEvent = 2,
    TransientTail = 3,
    HeroNonHero = 4,
    GivenUp = 5,
    COUNT
};
const char* FoldKindText(FoldKind kind);

// The five band weights normalised to sum 1, or estimated from weight when
// unknown; what IsSubLayer and SpectralDistance compare.
void NormalisedBands(const ResultBlock& r, float out[5]);
float SpectralDistance(const ResultBlock& a, const ResultBlock& b);

// What the fold rules need of one result of the plan, worked out once.
struct LayerTraits {
    float bands[5] = {};
    bool transient = false;
    bool sub = false;
    bool hero = false;     // its event exists and is a hero
    bool guarded = false;  // a protected layer: folds only when every rule is given up
};

// The fixed order of AssignTracks for one pending layer, worked out once per
// run so the sort compares plain values.
struct AssignKey {
    float groupStart; // earliest start of the event's pending layers
    int32_t eventIdx;
    int32_t cls;       // 0 hero transient, 1 other transient, 2 the rest, 3 sub layer
    int32_t gainRank;  // 0 for a finite gain, 1 after every finite one
    long long gain;    // llround(gain x 1000), higher first
    float start;
    int32_t index;
    int32_t pos;       // position in pending
};

// What the pair rules read of one candidate, gathered once per fold step so
// the pair loop stays in a small array.
struct FoldCandidate {
    float start = 0.0f;
    float end = 0.0f;
    float duration = 0.0f;
    int32_t group = 0;
    int32_t eventIdx = 0;
    int32_t uid = 0;
    int32_t foldTarget = -1;
    int32_t foldPin = 0;
    bool guarded = false;
    bool sub = false;
    bool hero = false;
    bool transient = false;
    float bands[5] = {};
};

// One start (+1) or end (-1) of a pending layer.
struct FitEdge {
    double time;
    int32_t delta;
    int32_t index;
};

// The state of one fit while lanes are processed.
struct FitWork {
    FitPlan* plan = nullptr;
    const std::vector<SyncEvent>* events = nullptr;
    std::vector<LayerTraits> traits;    // per result of the plan
    std::vector<int32_t> groupOfComp;   // per result: the fold group whose comp it is, -1
    int32_t lane = 0;                   // the lane class being processed

    // Scratch of AssignTracks and the fold step, kept to spare allocations.
    std::vector<AssignKey> keys;
    std::vector<double> busyUntil;
    std::vector<int32_t> candidates;
    std::vector<FoldCandidate> candidateInfo;
    std::vector<std::pair<float, int32_t>> edges;

    // The starts (+1) and ends (-1) of the lane's pending layers, kept sorted
    // through every merge so the fold loop never sorts them again: peak edges
    // at start and end, open edges at start + 1 ms and end.
    std::vector<FitEdge> peakEdges;
    std::vector<FitEdge> openEdges;
    bool edgesLive = false;
};

// Starts keeping the edges of these pending layers (the lane loop calls it
// when a lane class begins; merges keep them up to date from then on).
void TrackPending(FitWork& w, const std::vector<int32_t>& pending);

// True when the tracked pending layers cannot fit on trackCount tracks in any
// order: more of them than tracks sound at one moment, each past the others'
// starts by over 1 ms. Lets the fold loop skip assignments that must fail.
bool MustFailAssign(const FitWork& w, int32_t trackCount);

// Fills the traits of result i (growing the table when a comp was appended).
void UpdateTraits(FitWork& w, int32_t i);

// First-fit of the pending results onto trackCount tracks in the fit's fixed
// order; assigned[k] is the track of pending[k] or -1. True when all got one.
bool AssignTracks(FitWork& w, const std::vector<int32_t>& pending, int32_t trackCount,
                  std::vector<int32_t>& assigned);

// The first moment of the highest overlap count among the pending results,
// plus 0.1 ms.
float PeakOverlapTime(FitWork& w, const std::vector<int32_t>& pending);

// Whether results a and b may fold together at rule level 0..3.
bool CanMerge(const FitWork& w, int32_t a, int32_t b, int32_t level);

// Makes at most one merge among pending (members leave it, a new comp joins it
// at the end); false when no pair qualifies at any level.
bool FoldStep(FitWork& w, std::vector<int32_t>& pending, int32_t lane);

// The plain-text account of a fitted plan: buses, declarations and use, folds
// with their members and a warning for layers not placed. laneUsed holds the
// used track count of each lane class.
std::string DeliveryReport(const FitPlan& plan, const TrackLayout& input, const std::vector<LaneClass>& lanes,
                           const std::vector<int32_t>& laneUsed);

} // namespace DeliveryFit
