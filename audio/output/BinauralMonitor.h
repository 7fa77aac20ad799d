#pragma once
// Headphone monitoring state of the mixer: the binaural folder, its early
// reflections and the channel count of the binaural render. The UI thread
// reconfigures it under `mutex`; the audio thread only tries that mutex and
// plays silence for a buffer that races a reconfiguration, so the two never
// touch the folder at once.
#include "dsp/BinauralFolder.h"

#include <atomic>
#include <mutex>

struct BinauralMonitor {
    Spatial::BinauralFolder folder;
    Spatial::EarlyReflections reflections;
    std::atomic<int> channels{0}; // channels of the monitor layout the render folds
    std::mutex mutex;
};

// UI thread: configures the folder for the layout of a target index (Stereo
// outside 1..4) at the rate (48000 when 0 or less), resets it and sets up the
// reflections. Nothing fails.
void ConfigureBinauralMonitor(BinauralMonitor& m, int targetIndex, int sampleRate);

// Audio thread: folds frameCount interleaved frames of the monitor layout
// (`channels` floats each) to the ears and adds the reflections. Returns false
// and writes silence when a reconfiguration holds the monitor or it was never
// configured. Allocates nothing.
bool RenderBinauralMonitor(BinauralMonitor& m, const float* frames, int frameCount, float* left, float* right);
