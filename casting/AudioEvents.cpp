#include "casting/AudioEvents.h"

#include "library/ChannelInterpretation.h"
#include "model/SoundFile.h"
#include "platform/NumConv.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>

std::unordered_map<std::string, std::vector<AudioEventRegion>> g_detectCache;
std::mutex g_detectCacheMtx;

namespace {

constexpr int kFrame = 1024;
constexpr int kHop = 512;
constexpr int kMaxScans = 100;

// The mean-square level of every analysis frame of the channel mean, before
// normalising, and the largest absolute sample it was made of.
struct FrameLevels {
    std::vector<double> values;
    double peak = 0.0;
    int64_t samples = 0;
};

// Whether each channel joins the mix: all of them, except that a file whose
// every channel has a speaker role leaves its LFE out (unless it is all LFE).
std::vector<char> MixedChannels(SNDFILE* sf, int channels)
{
    std::vector<char> use((size_t)channels, 1);
    if (channels < 2)
        return use;
    Downmix::Layout lay = Downmix::Resolve(sf, channels, Downmix::g_fallbackOrder.load(std::memory_order_relaxed), 0);
    if (lay.roles.size() != (size_t)channels)
        return use;
    int lfe = 0;
    for (Downmix::Role r : lay.roles) {
        if (r == Downmix::Other)
            return use;
        lfe += r == Downmix::LFE;
    }
    if (lfe == channels)
        return use;
    for (int c = 0; c < channels; c++)
        use[(size_t)c] = lay.roles[(size_t)c] != Downmix::LFE;
    return use;
}

// Reads up to 300 s and sums squares per hop, so the overlapping frames never
// need the samples kept: frame i is hops i and i + 1.
bool ReadFrameLevels(SNDFILE* sf, const SF_INFO& info, const std::atomic<bool>* cancel, FrameLevels& out)
{
    const int channels = info.channels;
    const std::vector<char> use = MixedChannels(sf, channels);
    int used = 0;
    for (char u : use)
        used += u;
    const float inv = 1.0f / (float)used;
    const sf_count_t limit = std::min<sf_count_t>(info.frames, Num::ToInt<sf_count_t>(kSourceMaxSeconds * info.samplerate));
    std::vector<double> hopSq;
    hopSq.reserve((size_t)(limit / kHop + 2));
    std::vector<float> buf((size_t)kSourceReadChunk * (size_t)channels);
    double acc = 0.0;
    int inHop = 0;
    double peak = 0.0;
    int64_t samples = 0;
    while (samples < limit) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            return false;
        const sf_count_t got = sf_readf_float(sf, buf.data(), std::min(kSourceReadChunk, limit - samples));
        if (got <= 0)
            break;
        for (sf_count_t i = 0; i < got; i++) {
            const float* f = &buf[(size_t)i * (size_t)channels];
            float s = 0.0f;
            for (int c = 0; c < channels; c++)
                if (use[(size_t)c])
                    s += f[c];
            s *= inv;
            if (!std::isfinite(s)) // a damaged sample must not poison the whole file
                s = 0.0f;
            peak = std::max(peak, (double)std::fabs(s));
            acc += (double)s * (double)s;
            if (++inHop == kHop) {
                hopSq.push_back(acc);
                acc = 0.0;
                inHop = 0;
            }
        }
        samples += got;
    }
    if (inHop > 0)
        hopSq.push_back(acc);
    out.peak = peak;
    out.samples = samples;
    if (samples <= 0 || peak < 1e-8)
        return true;
    const int64_t count = std::max<int64_t>(1, (samples - kFrame) / kHop);
    const double norm = 1.0 / (peak * peak);
    out.values.resize((size_t)count);
    for (int64_t i = 0; i < count; i++) {
        const int64_t n = std::min<int64_t>(kFrame, samples - i * kHop);
        double sum = hopSq[(size_t)i];
        if ((size_t)i + 1 < hopSq.size())
            sum += hopSq[(size_t)i + 1];
        out.values[(size_t)i] = sum / (double)n * norm;
    }
    return true;
}

struct Found {
    int64_t s = 0, e = 0; // frame indices; e is the closing frame
    bool toEnd = false;   // still open at the end of the frames
    double level = 0.0;
};

void Scan(const std::vector<double>& v, double threshold, int64_t minHops, std::vector<Found>& out)
{
    out.clear();
    bool open = false;
    Found cur;
    const int64_t count = (int64_t)v.size();
    for (int64_t i = 0; i < count; i++) {
        const double x = v[(size_t)i];
        if (x > threshold) {
            if (!open) {
                open = true;
                cur = Found{i, i, false, x};
            } else {
                cur.level = std::max(cur.level, x);
            }
        } else if (open) {
            open = false;
            if (i - cur.s >= minHops) {
                cur.e = i;
                out.push_back(cur);
            }
        }
    }
    if (open && count - cur.s >= minHops) {
        cur.e = count;
        cur.toEnd = true;
        out.push_back(cur);
    }
}

// A hit: its loudest frame within 0.06 s of the start and the last 40 % of it
// on average below 0.1225 of that frame's mean square (about 9 dB down).
bool IsTransient(const std::vector<double>& v, int64_t s, int64_t e, double hopSec)
{
    const int64_t count = (int64_t)v.size();
    s = std::clamp<int64_t>(s, 0, count - 1);
    e = std::clamp<int64_t>(e, s + 1, std::max(count, s + 1));
    e = std::min(e, count);
    if (e - s < 3)
        return true;
    int64_t top = s;
    for (int64_t i = s + 1; i < e; i++)
        if (v[(size_t)i] > v[(size_t)top])
            top = i;
    const double V = v[(size_t)top];
    if (!(V > 0.0))
        return true;
    if ((double)(top - s) * hopSec > 0.06)
        return false;
    const int64_t from = e - (int64_t)(0.4 * (double)(e - s));
    double sum = 0.0;
    for (int64_t i = from; i < e; i++)
        sum += v[(size_t)i];
    return sum / (double)(e - from) < 0.1225 * V;
}

} // namespace

std::vector<AudioEventRegion> DetectAudioEvents(const std::string& path, float fileDuration,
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
    FrameLevels levels;
    bool read = info.channels >= 1 && info.samplerate > 0 && info.frames > 0 &&
                ReadFrameLevels(sf, info, cancel, levels);
    sf_close(sf);
    if (!read || levels.values.empty())
        return regions;

    const std::vector<double>& v = levels.values;
    const double hopSec = (double)kHop / (double)info.samplerate;
    const int64_t minHops = std::max<int64_t>(1, (int64_t)(0.05 / hopSec));
    // Regions open to the end run to the caller's duration; a duration that is
    // missing or before the region falls back to the file's own length.
    const double ownSeconds = (double)info.frames / (double)info.samplerate;
    auto endSeconds = [&](double start) {
        return std::isfinite(fileDuration) && fileDuration >= start ? (double)fileDuration : std::max(start, ownSeconds);
    };

    std::vector<Found> found;
    double threshold = 1e-5;
    for (int scan = 0; scan < kMaxScans; scan++) {
        Scan(v, threshold, minHops, found);
        if (!found.empty() || threshold <= 1e-10)
            break; // further scans at the floor would find the same
        threshold = std::max(threshold * 0.5, 1e-10);
    }
    if (found.empty()) {
        Found whole;
        whole.s = 0;
        whole.toEnd = true;
        whole.level = *std::max_element(v.begin(), v.end());
        found.push_back(whole);
    }
    regions.reserve(found.size());
    for (const Found& f : found) {
        AudioEventRegion r;
        const double start = (double)f.s * hopSec;
        const double end = f.toEnd ? endSeconds(start) : (double)f.e * hopSec;
        r.start = (float)start;
        r.end = (float)end;
        r.level = (float)f.level;
        r.transient = IsTransient(v, f.s, f.toEnd ? Num::ToInt<int64_t>(end / hopSec) : f.e, hopSec);
        regions.push_back(r);
    }
    std::lock_guard<std::mutex> lock(g_detectCacheMtx);
    g_detectCache[path] = regions;
    return regions;
}
