/*
 * Reduces a sound file to a row of peak values and keeps the rows in one process-wide table keyed
 * by path. CacheClipWaveform marks the path as pending, decodes it through ComputeClipWaveform
 * with the mutex released, then stores the row. GetClipWaveform copies a row out under the same
 * mutex, so a reader waits for table work but not for decoding.
 */
#include "audio/ClipWaveform.h"
#include "model/SoundFile.h"

#include "model/RenderCacheServices.h"
#include "platform/Files.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <unordered_map>

namespace {

struct WaveformStore {
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<float>> peaks;
    std::set<std::string> pending;
};

WaveformStore& Store()
{
    // Never destroyed: a computation may still finish while the process exits.
    static WaveformStore* s_store = new WaveformStore;
    return *s_store;
}

} // namespace

bool ComputeClipWaveform(const std::string& path, std::vector<float>& peaks)
{
    peaks.clear();
    SF_INFO info;
    SNDFILE* f = OpenSoundFile(path, info);
    if (!f)
        return false;
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 0) {
        sf_close(f);
        return false;
    }
    const double seconds = (double)info.frames / info.samplerate;
    // 1 s gives 200 buckets, 0.1 s gives 20 and is raised to 64, 100 s gives 20,000 and is cut to
    // 16,000. The 1e9 limit comes before the cast because converting a double beyond int's range
    // is undefined.
    const int buckets = std::clamp((int)std::min(seconds * kClipWaveformBucketsPerSecond, 1e9),
                                   kClipWaveformMinBuckets, kClipWaveformMaxBuckets);
    peaks.assign((size_t)buckets, 0.0f);
    const int ch = info.channels;
    const sf_count_t kChunk = 4096;
    std::vector<float> buf((size_t)kChunk * (size_t)ch);
    sf_count_t frame = 0;
    const double perBucket = info.frames > 0 ? (double)buckets / (double)info.frames : 0.0;
    for (;;) {
        const sf_count_t got = sf_readf_float(f, buf.data(), kChunk);
        if (got <= 0)
            break;
        for (sf_count_t i = 0; i < got; i++, frame++) {
            // With 48,000 frames in 200 buckets, frame 24,120 falls at 100.5 and so in bucket 100.
            // Frames beyond the header's count go to the last bucket.
            const int k = std::min(buckets - 1, (int)((double)frame * perBucket));
            float& p = peaks[(size_t)k];
            for (int c = 0; c < ch; c++) {
                const float v = std::fabs(buf[(size_t)(i * ch + c)]);
                // NaN fails v > p and infinity fails isfinite, so neither becomes a peak.
                if (v > p && std::isfinite(v)) p = std::min(v, 1.0f);
            }
        }
    }
    sf_close(f);
    return true;
}

bool GetClipWaveform(const std::string& path, std::vector<float>& peaks)
{
    WaveformStore& st = Store();
    std::lock_guard<std::mutex> lock(st.mutex);
    auto it = st.peaks.find(path);
    if (it == st.peaks.end())
        return false;
    peaks = it->second;
    return true;
}

void CacheClipWaveform(const std::string& path)
{
    if (path.empty())
        return;
    WaveformStore& st = Store();
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        // A path already being computed is left to that call; a path already stored is computed
        // again.
        if (!st.pending.insert(path).second)
            return;
    }
    std::vector<float> peaks;
    const bool ok = ComputeClipWaveform(path, peaks);
    std::lock_guard<std::mutex> lock(st.mutex);
    st.pending.erase(path);
    // A failed read keeps the row stored earlier.
    if (ok)
        st.peaks[path] = std::move(peaks);
}
