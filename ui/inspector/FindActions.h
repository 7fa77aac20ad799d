#pragma once
// What the Material panel does with a library search hit: the waveform strip
// with the sound regions casting would find, auditions of the hit or a marked
// range, and a single playable file for a multichannel set. UI thread only,
// except the one waveform reader thread and the assembly busy job.
#include "casting/AudioEvents.h"
#include "casting/Find.h"
#include "platform/Worker.h"
#include "ui/timeline/FindServices.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct MaterialWave {
    std::string path;
    float duration = 0.0f;
    int32_t sampleRate = 0;
    std::vector<float> peaks; // kWavePeaks values 0..1, empty while reading
    std::vector<AudioEventRegion> regions;
    bool ready = false;
    bool sparse = false;      // regions cover at most 80 % and at most 2.5 per second
    float markLength = 2.0f;  // seconds, 0.1..30
    float markIn = -1.0f;     // seconds, -1 = none
    float markOut = -1.0f;
    float viewStart = 0.0f;
    float viewEnd = 0.0f;
    double pendingSince = 0.0;
    std::string pendingPath;
};

// One background waveform read, shared by the UI thread and the reader.
struct WaveJob {
    std::string path;
    float duration = 0.0f;
    int32_t sampleRate = 0;
    std::vector<float> peaks;
    std::vector<AudioEventRegion> regions;
    std::atomic<bool> done{false};
    std::atomic<bool> cancel{false};
};

struct CachedPeaks {
    std::vector<float> peaks;
    float duration = 0.0f;
    int32_t sampleRate = 0;
};

constexpr int kWavePeaks = 4000;
constexpr int kPeakCacheMax = 24;

extern MaterialWave g_wave;
// The material panel has the keyboard: the last click landed inside its
// rectangle (published by the panel each frame, inclusive) while the Find
// face was open.
extern bool g_materialFocus;
// The Find hit being dragged: g_findDragHit, ui/timeline/FindServices.h.
extern float g_materialRectMin[2];
extern float g_materialRectMax[2];
extern std::shared_ptr<WaveJob> g_waveJob;
extern Worker g_waveWorker; // the one waveform reader
extern std::unordered_map<std::string, CachedPeaks> g_peakCache;

// Makes path the shown waveform, from the cache or by starting a read
// (cancelling and joining the previous one; the reader stops within a block).
void MaterialRequestWave(const std::string& path, float duration);
// Each frame: takes over a finished read into g_wave and the peak cache.
void MaterialPollWave();
// Cancels and joins the reader (StopAllWorkers does the same at exit).
void MaterialStopWave();
// The reader's body, over its job.
void MaterialReadWave(WaveJob& job);
// Whether regions are sparse for a file of duration seconds.
bool RegionsSparse(const std::vector<AudioEventRegion>& regions, float duration);

// Shows the hit's waveform and plays the marked range, or 20 s from the view start.
void FindAudition(const FindHit& hit);
// Plays up to 20 s of the hit from start through the mixer's preview.
void MaterialPlayRange(const FindHit& hit, float start, float length);
// Calls callback with one playable file for the hit, assembling a set first
// (as the blocking busy job; the callback then runs in its completion).
void FindWithFile(const FindHit& hit, std::function<void(const FindHit&, const std::string&)> callback);

// Adds a Clip event for path at time (a marked range of the shown waveform
// becomes its source span) and selects it; refused while a job or export runs.
void FindPlaceClipAtFile(const FindHit& hit, float time, const std::string& path);
// FindPlaceClipAt: ui/timeline/FindServices.h.
// Uses the hit on the selected event (Clip: its file; Bed: a new layer; other
// shapes: a pinned file) or, with nothing selected, places it at the playhead.
void FindActOn(const FindHit& hit);
