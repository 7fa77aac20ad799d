#pragma once
// What Engine::Render (model/Engine.h) hands the branch of each event's shape:
// the state every event of one pass shares and the context of the event being
// cast, plus the steps every branch takes to make a new layer.
#include "casting/CastMath.h"
#include "casting/Candidates.h"
#include "casting/KeywordQuery.h"
#include "model/ResultBlock.h"
#include "model/ShapeType.h"

#include <cstdint>
#include <string>
#include <vector>

struct AudioFileInfo;
struct Engine;
struct LibraryState;
struct SyncEvent;

// Shared by every event of one pass.
struct CastPass {
    const LibraryState* lib = nullptr;
    uint32_t seed = 0;  // the pass's draw state (CastRandom); branches draw in event order
    unsigned salt = 0;  // export variations pass their own, every other caller 0
    bool addMode = false;
    // Source regions cast so far (existing layers, then what branches add),
    // for reuse penalties of later layers and events.
    SessionSegments sessionSegments;
};

// One event as the pass's preamble prepared it.
struct CastEvent {
    int index = -1;
    SyncEvent* event = nullptr;
    float start = 0.0f; // time - syncOffset
    std::vector<KeywordToken> tokens;
    // The query's excluded words: searches that drop the tokens pass these
    // on (FindCandidates' keepOut), so an excluded word is never cast.
    std::vector<KeywordToken> excluded;
    int bus = 0;
    int layerCap = 8;
    const std::vector<const AudioFileInfo*>* pool = nullptr; // never null in a branch; may be empty
    float profile[5] = {}; // band occupancy of what already sounds during the event, low to high
    float peak = 0.0f;     // largest intensity point times intensityScale, at least 0
    int layerCount = 0;
    int pinnedCount = 0;   // layers made from pinned files; branches continue after them
};


// How many layers an event asks for (spread, peak intensity, hero) and the
// most any branch may cast for it (8; a Fill's fillLayers up to 24).
int CastLayerCap(const SyncEvent& ev);
int CastLayerCount(const SyncEvent& ev, float peak, int cap);
// The largest intensity point times intensityScale, at least 0.
float CastPeakIntensity(const SyncEvent& ev);

// The event's weight at its sync point, weightOffset added, 0..1.
float WeightAtSync(const SyncEvent& ev);
// Where the sync point lies in the event, 0..1 (0.5 without a length).
float SyncFraction(const SyncEvent& ev);

// A new layer of the event with the default values every branch starts from:
// a fresh uid, the event index and the branch's procMode.
ResultBlock NewCastResult(const CastEvent& ce, ProcMode procMode);
// The layer's channel format: the event's override, else stereo when the
// file has two or more channels.
int CastFormat(const SyncEvent& ev, const std::string& path);
// A searched layer's fades: at least a short share of its length or the
// region's own fades, together at most 80 % of the layer.
void SetSearchedLayerFades(ResultBlock& b, float regionFadeIn, float regionFadeOut);
// Appends a layer under the results mutex and publishes the new count.
void AppendCastResult(Engine& e, ResultBlock&& block);
// Appends a placeholder layer over the event's span, named such as
// "[Sketch] Spot": no file, sketch set, format and intensity gain as for any
// layer. For events whose pool is empty.
void AppendSketch(Engine& e, const CastEvent& ce, const char* name, ProcMode procMode, int track, float weight);

// [SECTION] candidate steps the branches share (casting/CastSteps.cpp)
// The files one event is re-cast from outside a pass: its bus's pool (or all
// buses') narrowed by its library filter. Starts the keyword mask afresh.
std::vector<const AudioFileInfo*> EventFilePool(Engine& e, const LibraryState& lib, const SyncEvent& ev);
// The draw state of one re-cast of block b: the calendar seconds, the block
// and the next renderCount (advanced), so repeated re-casts differ.
uint32_t ReCastSeed(Engine& e, const ResultBlock& b);
// The block's band shares from the file's band levels (unchanged when they
// are all near 0).
void ReCastBandShares(ResultBlock& b, const AudioFileInfo& f);
// Index of a score-weighted draw among the first n of sorted candidates:
// the first whose running sum reaches r x the sum of the n scores (r 0..1);
// the first when none does, or the last with lastWhenNone.
size_t DrawAmongFirst(const std::vector<FileCandidate>& c, size_t n, float r, bool lastWhenNone);
// Removes candidates scored 0 or less; a NaN score stays.
void DropNonPositive(std::vector<FileCandidate>& c);
// Multiplies every score by SegmentReusePenalty of its file at time.
void ApplyReusePenalty(std::vector<FileCandidate>& c, const std::vector<UsedSegment>& eventSegments,
                       const SessionSegments& sessionSegments, float time);
// Scores 0 for files (or set siblings) the event already uses, however they
// were used elsewhere in the session.
void ExcludeEventFiles(std::vector<FileCandidate>& c, const std::vector<UsedSegment>& eventSegments);
// Of sorted candidates (two or more), keeps those whose spectral position is
// within 0.05 of the closest to weight w's; all when no file has a position.
void KeepClosestToWeight(std::vector<FileCandidate>& c, float w);
// Index of a score-weighted draw over sorted candidates (the first when the
// scores do not add up above 0 or there is one); draws only then.
size_t WeightedCandidate(const std::vector<FileCandidate>& c, uint32_t& seed);
// The used segments of one sound, the event's first: source region choice
// only looks at those, so layers hand it just them.
std::vector<UsedSegment> SegmentsOf(const std::string& identity, const std::vector<UsedSegment>& eventSegments,
                                    const SessionSegments& sessionSegments);
// The segment a placed layer plays (no multichannel-set key).
UsedSegment SegmentOfLayer(const ResultBlock& r);
// Notes a cast layer's source region (offset and length as chosen, before
// any detune) in the event's and the session's used segments.
void NoteUsedRegion(const std::string& identity, float offset, float length, float time, uint64_t groupKey,
                    std::vector<UsedSegment>& eventSegments, SessionSegments& sessionSegments);

// [SECTION] branches, one per shape; each appends its layers and publishes
// the count. Spot: casting/SpotCast.cpp.
void CastSpot(Engine& e, CastPass& pass, CastEvent& ce);
// casting/BloomContourCast.cpp
void CastBloomContour(Engine& e, CastPass& pass, CastEvent& ce);
// Spot, Bloom and Contour events with alloy set: casting/AlloyCast.cpp
void CastAlloy(Engine& e, CastPass& pass, CastEvent& ce);
// casting/FillCast.cpp
void CastFill(Engine& e, CastPass& pass, CastEvent& ce);
// casting/ScatterCast.cpp
void CastScatter(Engine& e, CastPass& pass, CastEvent& ce);
