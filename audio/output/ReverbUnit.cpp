/*
 * Runs one reverb network that two threads share. The mutex decides who may touch the network:
 * initialising waits for it, while rendering and resetting only try it and give up at once, so the
 * audio thread does not stall behind a long initialisation. A render must also find the unit
 * initialised and its applied settings enabled, otherwise it clears the outputs and returns false.
 */
#include "audio/output/ReverbUnit.h"

#include <algorithm>
#include <cstring>

void InitReverbUnit(ReverbUnit& u, int sampleRate)
{
    std::lock_guard<std::mutex> lock(u.mutex);
    u.reverb.Init(sampleRate);
    // Relaxed order is enough because both readers test this flag after taking the same mutex.
    u.ready.store(true, std::memory_order_relaxed);
}

bool ProcessReverbUnit(ReverbUnit& u, const float* inL, const float* inR, float* outL, float* outR,
                       int frameCount, float* const* extraOut, int extraCount)
{
    if (frameCount <= 0)
        return true;
    std::unique_lock<std::mutex> lock(u.mutex, std::try_to_lock);
    // A load that races a store keeps the previous settings for this buffer.
    u.params.TryLoad(u.applied);
    const bool run = lock.owns_lock() && u.ready.load(std::memory_order_relaxed) && u.applied.enabled;
    if (!run) {
        const size_t bytes = sizeof(float) * (size_t)frameCount;
        if (outL) std::memset(outL, 0, bytes);
        if (outR) std::memset(outR, 0, bytes);
        const int n = extraOut ? std::clamp(extraCount, 0, FDNReverb::kMaxExtraOut) : 0;
        for (int i = 0; i < n; i++)
            if (extraOut[i]) std::memset(extraOut[i], 0, bytes);
        return false;
    }
    u.reverb.UpdateParams(u.applied);
    u.reverb.Process(inL, inR, outL, outR, frameCount, extraOut, extraCount);
    return true;
}

void ResetReverbUnit(ReverbUnit& u)
{
    std::unique_lock<std::mutex> lock(u.mutex, std::try_to_lock);
    if (lock.owns_lock() && u.ready.load(std::memory_order_relaxed))
        u.reverb.Init(u.reverb.sampleRate);
}
