#pragma once
// The blocks of the track area: every rendered layer drawn in its bus row as
// a coloured rectangle with its waveform, fades, splices, fill chunk and
// outlines, and the small caches that keep a steady frame cheap (the
// result-to-cache map, the automation-weighted peaks and their version key).
// UI thread. Cache entries are read without the cache mutex, and only while
// no blocking job and no export runs: a build appends and swaps them.
#include "model/LayerListFwd.h"

#include <imgui.h>

#include <cstdint>
#include <vector>

struct CachedAudio;
struct SyncEvent;
struct TimelineFrame;
struct TrackAreaFrame;
struct TrackLayout;

enum class TrackBlockBody : int32_t {
    Hidden = 0, // not drawn
    Empty,      // holds no sound
    Solid,      // 4 px wide or less
    Clip,       // a clip file's own overview
    Waveform,   // the cache entry's overview through DrawWaveform
    Building,   // no entry yet (or none readable): plain grey
};

// How a block looks before its body: its colour, whether it is muted (itself
// or its event) and which body it gets. bus: its bus in layout (-1 none);
// hasEntry: a readable cache entry; mapCurrent: the cache is complete;
// readable: cache entries may be read this frame.
struct TrackBlockLook {
    ImU32 colour = 0;
    bool muted = false;
    TrackBlockBody body = TrackBlockBody::Hidden;
};
TrackBlockLook TrackBlockLookOf(const ResultBlock& b, const SyncEvent& ev, const TrackLayout& layout, int bus,
                                bool colorByWeight, bool casting, bool caching, bool hasEntry, bool mapCurrent,
                                bool readable, float widthPx);

// A fade's share of the block as drawn: fade / duration, at most 0.45 (0
// without a duration).
float TrackFadeFraction(float fade, float duration);
// Outline alpha of the block picked for listening: pulses 105..255.
int AuditionPulseAlpha(double seconds);
// The selection outline's colour: brightest channel raised to 240, then
// each channel 15 % towards the mean.
ImU32 TrackSelectionColour(ImU32 colour);
// Version of a cached block's automation-weighted peaks: changes whenever
// anything AutomationGainAt reads changes. useDecon: the 32-point curve counts.
uint64_t AutoWaveVersionKey(const CachedAudio& c, bool useDecon);
// Peaks and RMS of a Fill or Bed entry weighted by its automation, kept per
// uid and recomputed only when the version key changes. Returns the peaks
// (2048) and writes the key (never 0).
const float* AutoWeightedPeaks(const CachedAudio& c, bool useDecon, int frame, uint64_t* key);
// AutomationGainAt calls made for the peaks so far (tests count them).
extern int64_t g_autoWaveGainCalls;
// Drops the peaks and the result-to-cache map (a new session, tests).
void ResetTrackBlockCaches();

// One composite of the delivery-fit preview: its time span and fades (of
// its earliest-starting and latest-ending members), its first member, and
// where it was drawn.
struct CompositeSpan {
    float start = 1e30f, end = -1e30f;
    float fadeIn = 0.0f, fadeOut = 0.0f;
    float rowY = 0.0f, rowH = 0.0f;
    bool drawn = false;
    int first = -1;
};
void PrepareCompositeSpans(const LayerList& results, const std::vector<int32_t>& blockComposite,
                           int count, std::vector<CompositeSpan>& out);
// The composites' overviews (2048 values each, one after the other): every
// member's buckets added as squares at their place in the composite, then
// square-rooted and held at 1. entryOf: per result index the cache entry of
// blocks (-1 none).
void BuildCompositeOverviews(const LayerList& results, const std::vector<int32_t>& blockComposite,
                             const std::vector<CompositeSpan>& spans, const std::vector<int>& entryOf,
                             const std::vector<CachedAudio>& blocks, std::vector<float>& peak,
                             std::vector<float>& rms);

// Where the rows of each bus slot start this frame (first row's top, before
// the 2-px inset; not drawn where slotDrawn is false).
struct TrackBlockRows {
    float slotTop[16] = {};
    bool slotDrawn[16] = {};
    float rowHeight = 2.0f, rowPitch = 3.0f;
    bool preview = false; // the delivery-fit layout: the plan places blocks
};

// Draws every block of results 0..f.drawnResultCount-1 that falls in the
// area into its row (gliding from where it was when the layout switched),
// recording them in a.blocks. frameSeconds: the frame's time step.
void DrawTrackBlocks(ImDrawList* dl, const TimelineFrame& f, TrackAreaFrame& a, const TrackBlockRows& rows,
                     float frameSeconds);
// The glide's progress after the last frame (1: at rest).
float TrackGlideProgress();
