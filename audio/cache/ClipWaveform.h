#pragma once
// Overviews of whole clip files for the timeline, the Events tab and the clip
// source view, made once per path. The views read g_clipWaveforms on the UI
// thread without a lock: only the UI thread changes it, by merging the
// overviews that readers post to g_clipWfPending (MergeClipWaveforms, first
// thing every frame). A request from the UI thread is read by the clip
// waveform worker, so the UI never waits on a file; a request from another
// thread (a job or build thread) is read right there. Request with
// CacheClipWaveform (model/RenderCacheServices.h).
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// 200 buckets per second, at least 64 and at most 16,000.
constexpr int kClipWaveformBucketsPerSecond = 200;
constexpr int kClipWaveformMinBuckets = 64;
constexpr int kClipWaveformMaxBuckets = 16000;

struct ClipWaveform {
    std::vector<float> peak; // largest |sample| of all channels per bucket
    std::vector<float> rms;  // root mean square of all channels' samples per bucket
    float seconds = 0.0f;    // the file's length
    int sampleRate = 0;
};

// The three are never destroyed: the worker may still be reading when the
// process exits.
extern std::unordered_map<std::string, ClipWaveform>& g_clipWaveforms;
// Overviews made since the last merge, in order; an empty path is a clear
// asked for off the UI thread.
extern std::vector<std::pair<std::string, ClipWaveform>>& g_clipWfPending;
extern std::mutex& g_clipWfMtx;

// Reads the overview of a file now, on the calling thread; false when the file
// cannot be read or has no length.
bool ComputeClipWaveform(const std::string& path, ClipWaveform& out);
// Drops every overview (a new project, another opened). Reads under way for
// the old paths are dropped when they finish.
void ClearClipWaveforms();
// UI thread, once per frame: applies the pending overviews and clears in order.
void MergeClipWaveforms();
// Waits until the worker has read everything asked of it (tests and exports).
void WaitClipWaveforms();
// Clean exit: the worker stops after the read in hand and is joined.
void StopClipWaveforms();
