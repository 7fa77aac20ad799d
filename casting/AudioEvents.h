#pragma once
// The sound regions of a file (onsets and ends), as casting finds them to pick
// source spans and the Material panel shows them over a waveform.
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct AudioEventRegion {
    float start = 0.0f; // seconds
    float end = 0.0f;   // seconds
    float level = 0.0f; // peak of the region, 0..1
    bool shortPeak = false; // a brief transient rather than a sustained sound
};

// Regions of up to the first 300 s of the file; cached per path, so a second
// call is cheap. An unreadable file gives an empty list. duration is not used.
// A set cancel flag stops the read early; such a result is not cached.
std::vector<AudioEventRegion> DetectAudioEvents(const std::string& path, float duration,
                                                const std::atomic<bool>* cancel = nullptr);

extern std::unordered_map<std::string, std::vector<AudioEventRegion>> g_detectCache;
extern std::mutex g_detectCacheMtx;
