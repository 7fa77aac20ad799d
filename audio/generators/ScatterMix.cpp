// Scatter fields: the mix of a layer's simulated hits and the levelling of
// each event's cloud.
#include "audio/cache/AudioMixerState.h"

#include "dsp/LUFSMeter.h"
#include "model/ResultBlock.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace {

constexpr float kMixCeiling = 0.977f;   // peak guard of one mix
constexpr float kCloudCeiling = 0.891f; // about -1 dBFS for a whole cloud

// Infinite samples fail the upper bound and NaN fails the comparison, so neither can become the
// peak. An empty channel, as in a mono mix, gives 0.
float LargestMagnitude(const std::vector<float>& v, size_t n)
{
    float p = 0.0f;
    n = std::min(n, v.size());
    for (size_t i = 0; i < n; i++) {
        const float a = std::fabs(v[i]);
        if (a > p && a <= 3.0e38f)
            p = a;
    }
    return p;
}

} // namespace

bool AudioMixerState::LoadAudioScatter(const ResultBlock& result, int rate, bool stereo, CachedAudio& block,
                                       ScaleType scale, int root)
{
    const int frames = Num::ToInt<int>((float)rate * result.duration);
    if (frames < 1 || result.scatterSources().empty())
        return false;
    const bool noPitch = std::fabs(result.pitchShift) <= 0.01f;
    const uint64_t key = ScatterMixKey(result, rate, stereo, frames, scale, root);

    ScatterAudioCache::MixPtr mix = g_scatterCache.FindMix(key);
    if (!mix) {
        Scatter::SliceMap slices;
        std::vector<ScatterHit> hits;
        ScatterPrepare(result, rate, scale, root, slices, hits);

        // The entry is filled completely before StoreMix puts it in the cache, where another
        // thread may find it.
        auto entry = std::make_shared<ScatterAudioCache::MixEntry>();
        entry->left.assign((size_t)frames, 0.0f);
        if (stereo)
            entry->right.assign((size_t)frames, 0.0f);
        Scatter::MixCore(hits, frames, (double)rate, stereo, Scatter::MapLookup(slices), &entry->left,
                         stereo ? &entry->right : nullptr, nullptr, nullptr);

        const float p = std::max(LargestMagnitude(entry->left, (size_t)frames),
                                 LargestMagnitude(entry->right, (size_t)frames));
        if (p > kMixCeiling) {
            // Both channels get the same factor, which keeps the stereo balance: a peak of 1.954
            // gives 0.5. The factor is stored as levelScale so that LevelScatterClouds can undo
            // it.
            const float s = kMixCeiling / p;
            for (float& v : entry->left)
                v *= s;
            for (float& v : entry->right)
                v *= s;
            entry->levelScale = s;
        }
        entry->stereo = stereo;
        entry->frames = frames;
        // Measured after the peak guard, so loudness and peak describe the scaled samples.
        entry->lufs = LUFSMeter::Measure(entry->left.data(), stereo && !entry->right.empty() ? entry->right.data()
                                                                                             : nullptr,
                                         frames, rate);
        entry->peak = std::max(LargestMagnitude(entry->left, (size_t)frames),
                               LargestMagnitude(entry->right, (size_t)frames));
        g_scatterCache.StoreMix(key, entry);
        mix = entry;
    }

    block.left = mix->left;
    block.right = stereo ? mix->right : std::vector<float>();
    block.stereo = stereo;
    block.frames = mix->frames;
    block.scatterMixLevel = mix->levelScale;
    block.isScatterMix = true;
    block.scatterMixKey = key;
    // The figures belong to the unshifted mix, so they are handed over only when the pitch shift
    // is within 0.01. Otherwise the block keeps the values it came with, and LevelScatterClouds
    // measures it if they are still unset.
    if (noPitch && mix->lufs > -900.0f) {
        block.loudness = mix->lufs;
        block.peak = mix->peak;
    }
    return true;
}

// The layers of an event share one gain, which keeps their balance. Each layer's peak guard is
// divided out, both in the sums and in the final levelGain, so a layer that was turned down to fit
// does not lose its place in the cloud.
void AudioMixerState::LevelScatterClouds()
{
    // Worked out without the cache mutex (only the calling thread changes the
    // blocks) and written under it: the render reads levelGain.
    struct Level {
        size_t block = 0;
        float loudness = -1000.0f;
        float peak = -1.0f;
        float levelGain = 1.0f;
    };
    const int rate = sampleRate > 0 ? sampleRate.load() : 48000;
    std::unordered_map<int32_t, std::vector<size_t>> clouds; // into levels
    std::vector<int32_t> order; // events in block-cache order, for a fixed walk
    std::vector<Level> levels;
    for (size_t i = 0; i < blocks.size(); i++) {
        const CachedAudio& b = blocks[i];
        if (!b.isScatterMix || b.eventIndex < 0)
            continue;
        auto [it, added] = clouds.try_emplace(b.eventIndex);
        if (added)
            order.push_back(b.eventIndex);
        it->second.push_back(levels.size());
        levels.push_back({i, b.loudness, b.peak, b.levelGain});
    }

    for (int32_t ev : order) {
        const std::vector<size_t>& cloud = clouds[ev];
        // The first block's bus sets the loudness target for the whole cloud.
        const int bus = std::clamp(blocks[levels[cloud.front()].block].bus, 0, kMaxBuses - 1);
        double power = 0.0, peaks = 0.0;
        for (size_t k : cloud) {
            const CachedAudio& b = blocks[levels[k].block];
            Level& l = levels[k];
            // The floor keeps the logarithm and the division finite when the stored level is 0.
            const double g = std::max((double)b.scatterMixLevel, 1e-6);
            if (b.frames > 0 && !b.left.empty() && (l.loudness < -900.0f || l.peak < 0.0f)) {
                const size_t n = std::min(b.left.size(), (size_t)b.frames);
                const bool two = b.stereo && b.right.size() >= n;
                l.loudness = LUFSMeter::Measure(b.left.data(), two ? b.right.data() : nullptr, (int)n, rate);
                l.peak = std::max(LargestMagnitude(b.left, n), LargestMagnitude(b.right, (size_t)b.frames));
            }
            // Layers are summed as power with their guard undone: -20 LUFS at scale 0.5 counts as
            // about -14. Two layers of -20 at scale 1 add up to 0.02, about -17 LUFS.
            if (l.loudness > -90.0f)
                power += std::pow(10.0, ((double)l.loudness - 20.0 * std::log10(g)) / 10.0);
            if (l.peak > 0.0f) {
                const double q = (double)l.peak / g;
                peaks += q * q;
            }
        }
        // Stays 1 when normalizing is off or the cloud is silent, so levelGain then only undoes
        // the peak guard.
        double gain = 1.0;
        if (normalizeLUFS && power > 0.0) {
            const double db = std::clamp((double)busTargetLUFS[bus] - 10.0 * std::log10(power), -30.0, 18.0);
            gain = std::pow(10.0, db / 20.0);
            // Peaks are combined as the root of their summed squares. Two peaks of 0.5 give 0.707,
            // so a gain of 1.41, from -17 to a target of -14, is held to 1.26.
            if (peaks > 0.0)
                gain = std::min(gain, (double)kCloudCeiling / std::sqrt(peaks));
        }
        // With a gain of 1.26, a layer stored at scale 0.5 gets a levelGain of 2.52.
        for (size_t k : cloud)
            levels[k].levelGain =
                (float)(gain / std::max((double)blocks[levels[k].block].scatterMixLevel, 1e-6));
    }

    if (levels.empty())
        return;
    std::lock_guard<std::mutex> lock(cacheMutex);
    for (const Level& l : levels) {
        CachedAudio& b = blocks[l.block];
        b.loudness = l.loudness;
        b.peak = l.peak;
        b.levelGain = l.levelGain;
    }
}
