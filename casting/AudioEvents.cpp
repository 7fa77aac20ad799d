#include "casting/AudioEvents.h"
#include "model/SoundFile.h"

#include "platform/Files.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <unistd.h>

std::unordered_map<std::string, std::vector<AudioEventRegion>> g_detectCache;
std::mutex g_detectCacheMtx;

std::vector<AudioEventRegion> DetectAudioEvents(const std::string& path, float /*duration*/,
                                                const std::atomic<bool>* cancel)
{
    {
        std::lock_guard<std::mutex> lock(g_detectCacheMtx);
        auto it = g_detectCache.find(path);
        if (it != g_detectCache.end())
            return it->second;
    }
    std::vector<AudioEventRegion> regions;
    SF_INFO info;
    SNDFILE* sf = OpenSoundFile(path, info);
    if (!sf)
        return regions;
    if (info.channels < 1 || info.channels > 64 || info.samplerate <= 0 || info.frames <= 0) {
        sf_close(sf);
        return regions;
    }
    // A 10 ms peak envelope of the channel mean.
    const int rate = info.samplerate;
    const sf_count_t limit = std::min<sf_count_t>(info.frames, (sf_count_t)rate * 300);
    const int hop = std::max(1, rate / 100);
    std::vector<float> env;
    env.reserve((size_t)(limit / hop + 1));
    constexpr sf_count_t kChunk = 8192;
    std::vector<float> buf((size_t)kChunk * (size_t)info.channels);
    float cur = 0.0f;
    int inHop = 0;
    bool cancelled = false;
    for (sf_count_t done = 0; done < limit;) {
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            cancelled = true;
            break;
        }
        const sf_count_t want = std::min(kChunk, limit - done);
        const sf_count_t got = sf_readf_float(sf, buf.data(), want);
        if (got <= 0)
            break;
        for (sf_count_t i = 0; i < got; i++) {
            float s = 0.0f;
            for (int c = 0; c < info.channels; c++)
                s += buf[(size_t)i * (size_t)info.channels + (size_t)c];
            s = std::fabs(s / (float)info.channels);
            if (std::isfinite(s) && s > cur)
                cur = s;
            if (++inHop == hop) {
                env.push_back(cur);
                cur = 0.0f;
                inHop = 0;
            }
        }
        done += got;
    }
    if (inHop > 0)
        env.push_back(cur);
    sf_close(sf);
    if (cancelled)
        return regions;

    float peak = 0.0f;
    for (float v : env) peak = std::max(peak, v);
    if (peak > 1e-5f) {
        // Regions above a tenth of the peak; gaps under 50 ms are bridged.
        const float threshold = std::max(peak * 0.1f, 1e-4f);
        const float hopSec = (float)hop / (float)rate;
        for (size_t i = 0; i < env.size();) {
            if (env[i] < threshold) { i++; continue; }
            size_t b = i, e = i;
            float level = 0.0f;
            size_t quiet = 0;
            for (; i < env.size(); i++) {
                if (env[i] >= threshold) { e = i; quiet = 0; level = std::max(level, env[i]); }
                else if (++quiet >= 5) break;
            }
            AudioEventRegion r;
            r.start = (float)b * hopSec;
            r.end = (float)(e + 1) * hopSec;
            r.level = std::min(1.0f, level);
            r.shortPeak = r.end - r.start < 0.1f;
            regions.push_back(r);
        }
    }
    std::lock_guard<std::mutex> lock(g_detectCacheMtx);
    g_detectCache[path] = regions;
    return regions;
}
