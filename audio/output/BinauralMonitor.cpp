/*
 * Folds the monitor mix to two ears for headphones. Configuring waits for the monitor's mutex
 * while rendering merely tries it, so the audio thread trades one silent buffer for never
 * blocking.
 */
#include "audio/output/BinauralMonitor.h"

#include <cstring>

void ConfigureBinauralMonitor(BinauralMonitor& m, int targetIndex, int sampleRate)
{
    const int rate = sampleRate > 0 ? sampleRate : 48000;
    const Downmix::TargetLayout& layout = Downmix::TargetRef(targetIndex);
    std::lock_guard<std::mutex> lock(m.mutex);
    m.folder.configure(layout, rate);
    m.folder.reset();
    m.reflections.configure(rate);
    m.channels.store((int)layout.roles.size(), std::memory_order_relaxed);
}

bool RenderBinauralMonitor(BinauralMonitor& m, const float* frames, int frameCount, float* left, float* right)
{
    if (frameCount <= 0)
        return true;
    std::unique_lock<std::mutex> lock(m.mutex, std::try_to_lock);
    // Zero channels means no configuration has run yet.
    const int channels = m.channels.load(std::memory_order_relaxed);
    if (!lock.owns_lock() || channels <= 0 || !frames) {
        std::memset(left, 0, sizeof(float) * (size_t)frameCount);
        std::memset(right, 0, sizeof(float) * (size_t)frameCount);
        return false;
    }
    // The reflections run in place on the folded pair, so the fold comes first.
    m.folder.process(frames, channels, frameCount, left, right);
    m.reflections.process(left, right, frameCount);
    return true;
}
