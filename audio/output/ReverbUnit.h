#pragma once
// One reverb instance as the playback render uses it: the network, the
// settings the UI hands over without tearing, and the mutex that keeps the
// audio thread away while the UI thread re-initialises the network. The
// network is about 1.5 MB: the owner keeps this in static or heap storage.
#include "dsp/FDNReverb.h"
#include "dsp/ReverbParams.h"

#include <atomic>
#include <mutex>

struct ReverbUnit {
    FDNReverb reverb;
    ReverbParamsShared params;   // written by the UI thread, read by the render
    ReverbParams applied; // the audio thread's last good copy
    std::atomic<bool> ready{false};
    std::mutex mutex;
};

// UI thread, before audio starts and when the rate or the project changes:
// clears the network for the rate. Silent until the next render applies the
// settings.
void InitReverbUnit(ReverbUnit& u, int sampleRate);

// Audio thread: applies the current settings and runs the network. Returns
// false and writes silence to the returns while an Init holds the unit, before
// the first Init, or when the settings say the reverb is off.
bool ProcessReverbUnit(ReverbUnit& u, const float* inL, const float* inR, float* outL, float* outR,
                       int frameCount, float* const* extraOut, int extraCount);

// Audio thread, after a seek: clears the network's delay lines and filter
// states so no old tail plays at the new position. Does nothing while an Init
// holds the unit (Init clears them anyway).
void ResetReverbUnit(ReverbUnit& u);
