#pragma once
// The sound regions of a file (onsets and ends), as casting finds them to pick
// source spans and the Material panel shows them over a waveform.
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Source files are read in chunks of this many frames, and at most this much
// of a file is read.
constexpr int64_t kSourceReadChunk = 8192;
constexpr double kSourceMaxSeconds = 300.0;

struct AudioEventRegion {
    float start = 0.0f;     // seconds from the file start
    float end = 0.0f;       // seconds
    float level = 0.0f;     // highest mean-square level of its analysis frames (file normalised to peak 1)
    bool transient = false; // a hit: its peak comes early and its tail is quiet
};

// Regions of up to the first 300 s of the file, from the mean of its channels
// (LFE left out when the file has a speaker layout). A region still sounding
// at the end of the read, or the whole-file fallback for material too quiet to
// split, ends at fileDuration. Cached per path: a second call copies the
// cached list. An unreadable or silent file gives an empty list, which is not
// cached, so a file that comes back is read again. A set cancel flag stops the
// read early; such a result is empty and not cached.
std::vector<AudioEventRegion> DetectAudioEvents(const std::string& path, float fileDuration,
                                                const std::atomic<bool>* cancel = nullptr);

// Path -> regions. The lock is held only to look up and store, never while
// reading audio, so two threads may analyse one file at once (the later store
// wins; both find the same regions).
extern std::unordered_map<std::string, std::vector<AudioEventRegion>> g_detectCache;
extern std::mutex g_detectCacheMtx;
