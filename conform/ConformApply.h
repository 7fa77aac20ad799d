#pragma once
// Carrying the session over to a new cut of the picture: every scene, event
// and result moves where its picture went, scenes split where the cut
// divides them, background sound is re-laid over the pieces, and what the
// new cut dropped is parked after the end, never lost. Runs on the UI thread
// inside the landing, which holds no cache mutex for it: events are only
// appended, into room made before (ConformMakeRoom keeps the list the cached
// blocks read their curves from), and the curves are resampled afterwards
// (finishOutside), so nothing the audio thread reads moves or changes.
// Called by itself, hold an EventsPushGuard around it.
#include "conform/ConformMap.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct SyncEvent;
struct ResultBlock;

// Bits of SyncEvent::conformFlags this step adds to the map's (EventFlag).
inline constexpr int32_t kConformParked = 0x080;     // its picture or scene was removed
inline constexpr int32_t kConformSplitScene = 0x200; // background piece of a split scene

// One stretch of a scene's part, session seconds: where it lies on the new
// picture and where it lay on the old. Not same timing: a gap of new picture
// inside the part (the old position held) or a retimed replacement.
struct ConformSceneSeg {
    double newStart = 0.0, newEnd = 0.0;
    bool sameTiming = false;
    double oldStart = 0.0, oldEnd = 0.0;
};

// One piece of a scene on the new picture.
struct ConformScenePart {
    double in = 0.0, out = 0.0;
    int32_t frames = 0; // new frames of its own picture
    std::vector<ConformSceneSeg> segs;
};

// A stretch of a re-laid item, seconds from its new start; the source side
// in seconds from its old start. Direct: plays the old sound one to one;
// otherwise the new range maps linearly onto the source range (one position
// held when they are equal).
struct ConformBgSeg {
    double newStart = 0.0, newEnd = 0.0;
    bool direct = false;
    double sourceStart = 0.0, sourceEnd = 0.0;
};

struct ConformApplyResult {
    int32_t scenesSplit = 0; // scenes that became two parts or more
    float latestEnd = 0.0f;  // of everything placed, session seconds
};

// The resampling of one re-laid event's curves, and whether it is signed
// after it (ConformRelayBackground, ConformRunCurveJobs).
struct ConformCurveJob {
    int32_t target = -1; // in eng.events
    std::vector<ConformBgSeg> segs;
    double newLength = 0.0, oldLength = 0.0;
    bool sign = false;
};

// What ConformMakeRoom worked out that the apply needs again: the parts of
// each scene it cut, so they are not worked out a second time under the
// mutex. A scene whose span changed since is worked out anew.
struct ConformPrep {
    std::vector<uint8_t> known; // per scene
    std::vector<float> in, out;
    std::vector<std::vector<ConformScenePart>> parts;
    // Per event not linked to a scene: where the map puts it, worked out from
    // the time, sync offset and duration kept beside it.
    std::vector<uint8_t> mapped;
    std::vector<PictureConform::EventMapping> mappings;
    std::vector<float> time, syncOffset, duration;
    // The results of each event, items[start[e] .. start[e + 1]), from
    // ConformIndexResults; empty: the apply indexes them itself.
    std::vector<int32_t> resultStart, resultItems;
    // The results that fold into another, and how many results there were.
    std::vector<int32_t> folding;
    size_t resultCount = 0;
    // Set by the landing: the apply leaves the curves of re-laid events and
    // the signatures of flagged ones here, for ConformFinishApply after the
    // cache mutex is released. Their reading and hashing is most of what
    // would be left under the mutex, and only a curve's copy needs it.
    bool finishOutside = false;
    std::vector<ConformCurveJob> curveJobs;
    std::vector<int32_t> toSign;
    // Set by the landing (ConformMakeRoom's keepOld): the lists the events
    // moved out of stay here, whole, for cached blocks that still point at
    // their curves (the landing re-points them in its re-sync), and the
    // apply never lets the list move in place.
    bool keepEvents = false;
    std::vector<std::shared_ptr<void>> eventsBefore;
};

// Gives the event list room for every copy ConformApplyToSession will add,
// so that step never moves the whole list while it holds the cache mutex.
// UI thread, before taking that mutex: the list is copied unlocked and
// swapped in under an EventsPushGuard of its own. With keepOld the swap
// takes no lock and the old list stays in the prep (keepEvents): cached
// blocks keep reading their curves from it, unchanged, until the landing's
// re-sync points them at the new list.
ConformPrep ConformMakeRoom(const PictureConform::ConformMap& map, double oldOff, double newOff, bool keepOld = false);

// Indexes the session's results by event into prep, with the results mutex
// held and before the cache mutex is taken: the walk over every result need
// not happen under it. Nothing may change the results until the apply.
void ConformIndexResults(ConformPrep& prep);

// Moves the global session `eng` through the map. oldOff and newOff are the
// session times of the old and new picture's first frames; In and Out are
// mapped when mapInOut. formatTimecode words the spans of parked picture.
// prep, from ConformMakeRoom just before, spares working the scenes out again
// (its parts are moved out).
ConformApplyResult ConformApplyToSession(const PictureConform::ConformMap& map, double oldOff, double newOff,
                                         float& in, float& out, bool mapInOut,
                                         const std::function<std::string(double)>& formatTimecode,
                                         ConformPrep* prep = nullptr);

// The parts a scene spanning [in, out] on the old picture becomes, in new
// order; none when its picture is gone.
std::vector<ConformScenePart> ConformScenePartsOf(const PictureConform::ConformMap& map, double in, double out,
                                                  double oldOff, double newOff);

// The signature of an event's timing and curves, never 0: a flagged event
// whose signature changes has been dealt with by the user.
uint64_t ConformSigOf(const SyncEvent& e);

// The signatures of n events at once, the same values ConformSigOf gives.
void ConformSigsOf(const SyncEvent* const* events, size_t n, uint64_t* out);

// Where the new picture starts on the timeline: moved by the difference of
// the start timecodes when both read and they differ by at most 15 minutes
// (note says so), else oldOff (note says why when they differ).
double ConformNewOffset(const PictureConform::ConformMap& map, double oldOff, std::string& note);

// The segments of an item whose old sound spans [itemStart, itemStart +
// itemDuration) over one part of its scene (old span [sceneIn, sceneOut)).
// lead and tail: how far the sound reached before and past the scene.
std::vector<ConformBgSeg> ConformBgSegsOf(const ConformScenePart& part, double itemStart, double itemDuration,
                                          double sceneIn, double sceneOut, double* lead = nullptr,
                                          double* tail = nullptr);

// Resamples an n-point curve of an item of old length oldLength to new
// length newLength through the segments; unchanged without segments or
// length.
void ConformResampleCurve(float* curve, int n, const std::vector<ConformBgSeg>& segs, double newLength,
                          double oldLength);

// Rebuilds a fill result's chunk map for its segments and new length
// (seconds); false when the old map stays.
bool ConformRemapFillMap(ResultBlock& result, const std::vector<ConformBgSeg>& segs, double newLength);

// One re-made result of a re-laid background event, for the fold targets.
struct ConformUidMove {
    int32_t oldUid = -1, newUid = -1;
    int32_t scene = -1;  // the scene of the part it went to
    bool keeper = false; // that part kept the event's scene
};

// Re-lays the background event eventIdx over the parts of its scene
// sceneIdx (old span [sceneIn, sceneOut)); slots: its results' places in the
// session's list, in order; partScenes: the scene each part went to. Each
// result's first copy takes its place, further copies are appended.
// With jobs, the event curves' resampling and the split copies' signatures
// are left in jobs for ConformRunCurveJobs; without, they are done here.
void ConformRelayBackground(int32_t eventIdx, int32_t sceneIdx, double sceneIn, double sceneOut,
                            const std::vector<ConformScenePart>& parts, const std::vector<int32_t>& slots,
                            const std::vector<int32_t>& partScenes, std::vector<ConformUidMove>& moves,
                            std::vector<ConformCurveJob>* jobs = nullptr);

// Runs the jobs on a few threads; each touches its own event only.
void ConformRunCurveJobs(std::vector<ConformCurveJob>& jobs);
// The same without the cache mutex held: the curves are resampled into
// copies (only the UI thread writes curves, so reading them needs no lock)
// and copied in under a CurveWriteGuard; the events to sign after it are
// added to toSign.
// guard false: no block the audio thread plays reads these events' curves
// (the landing's published placements leave out every block of a re-laid
// event), so they are copied in without the CurveWriteGuard.
void ConformRunCurveJobsUnlocked(std::vector<ConformCurveJob>& jobs, std::vector<int32_t>& toSign, bool guard = true);

// What an apply with prep.finishOutside left: the curves resampled without
// the cache mutex and copied in under a CurveWriteGuard (it must not be
// held), then the signatures. UI thread, right after the apply, with the
// results mutex still held.
void ConformFinishApply(ConformPrep& prep, bool guardCurves = true);
