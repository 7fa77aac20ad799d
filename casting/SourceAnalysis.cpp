/*
 * Measures stretches of audio files by streaming them through libsndfile and reducing the samples
 * to a position, a fade length or an envelope. Each analysis opens its own Source, limits the
 * stretch to the frames the file holds and passes a callback to Stream. The fade functions share
 * RmsWindows and compare its windows with the loudest one, so their results do not depend on
 * overall level above a silence floor of 1e-6. The two global caches share g_detectCacheMtx, which
 * is held for lookups and inserts but not while a file is read; two threads may therefore analyse
 * the same file at once.
 */
#include "casting/SourceAnalysis.h"

#include "casting/AudioEvents.h"
#include "model/SoundFile.h"
#include "platform/NumConv.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <mutex>

std::unordered_map<std::string, std::vector<float>> g_energyCache;
std::unordered_map<std::string, float> g_regionPeakCache;

namespace {

// With the 5 ms hops both callers of RmsWindows use, this is about 10 s of audio.
constexpr int kMaxWindows = 2000;

// An open source file; closed when it goes out of scope.
struct Source {
    SNDFILE* sf = nullptr;
    SF_INFO info{};
    explicit Source(const std::string& path)
    {
        sf = OpenSoundFile(path, info);
        // A file with an unusable header counts as unopened, because later code divides by the
        // rate and the channel count. Clearing sf also keeps the destructor from closing the
        // handle twice.
        if (sf && (info.channels < 1 || info.samplerate <= 0 || info.frames < 0)) {
            sf_close(sf);
            sf = nullptr;
        }
    }
    ~Source()
    {
        if (sf)
            sf_close(sf);
    }
    // A copy would close the same handle a second time.
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // The frame at a time, limited to the file.
    sf_count_t FrameAt(double seconds) const
    {
        return Num::ClampToInt<sf_count_t>(seconds * info.samplerate, 0, info.frames);
    }
    // Not limited to the file, so callers take the smaller of this and the frames left after their
    // start.
    sf_count_t Frames(double seconds) const { return Num::ToInt<sf_count_t>(seconds * info.samplerate); }

    // Calls fn(frame pointer, index) for up to count frames from first, a
    // chunk at a time, so long stretches are never held whole.
    template <class Fn>
    sf_count_t Stream(sf_count_t first, sf_count_t count, Fn&& fn)
    {
        // Needs an open sf. The index given to fn counts from first, not from the start of the
        // file.
        if (count <= 0 || sf_seek(sf, first, SEEK_SET) < 0)
            return 0;
        std::vector<float> buf((size_t)std::min(kSourceReadChunk, count) * (size_t)info.channels);
        sf_count_t done = 0;
        while (done < count) {
            sf_count_t n = sf_readf_float(sf, buf.data(), std::min(kSourceReadChunk, count - done));
            // A short read ends the loop, so the return value can be below count; callers that
            // average must use it rather than what they asked for.
            if (n <= 0)
                break;
            for (sf_count_t i = 0; i < n; i++)
                fn(&buf[(size_t)i * (size_t)info.channels], done + i);
            done += n;
        }
        return done;
    }
};

// 10 ms RMS windows every h frames over count frames read from first: window
// i covers [i h - h, i h + h) inside the read range, for i = 0 .. min(read / h,
// 1999). Streams per-hop sums, so nothing of the audio is held. Empty when
// nothing was read.
std::vector<double> RmsWindows(Source& src, sf_count_t first, sf_count_t count, sf_count_t h)
{
    const int channels = src.info.channels;
    std::vector<double> hopSq;
    double acc = 0.0;
    const sf_count_t read = src.Stream(first, count, [&](const float* f, sf_count_t i) {
        for (int c = 0; c < channels; c++)
            acc += (double)f[c] * f[c];
        // Each window is the sum of two neighbouring hops, so every sample is squared only once
        // although windows overlap by half.
        if ((i + 1) % h == 0) {
            hopSq.push_back(acc);
            acc = 0.0;
        }
    });
    if (read <= 0)
        return {};
    // Keeps the partial last hop. With h = 240 and 1000 frames read there are four full hops and
    // one of 40 frames; window 4 then covers frames 720 to 999.
    if (read % h)
        hopSq.push_back(acc);
    const sf_count_t last = std::min<sf_count_t>(read / h, kMaxWindows - 1);
    std::vector<double> w((size_t)last + 1, 0.0);
    for (sf_count_t i = 0; i <= last; i++) {
        const sf_count_t a = std::max<sf_count_t>(0, i * h - h);
        const sf_count_t b = std::min<sf_count_t>(read, i * h + h);
        double sq = 0.0;
        if (i > 0)
            sq += hopSq[(size_t)i - 1];
        // When the read is an exact multiple of h, the last window has no hop after it and uses
        // the preceding one alone.
        if ((size_t)i < hopSq.size())
            sq += hopSq[(size_t)i];
        // Divides by the frames really covered, so the shorter windows at both ends do not come
        // out quieter than the rest.
        if (b > a)
            w[(size_t)i] = std::sqrt(sq / ((double)(b - a) * channels));
    }
    return w;
}

double Largest(const std::vector<double>& v)
{
    double m = 0.0;
    for (double x : v)
        if (x > m) // NaN never wins
            m = x;
    return m;
}

// True means the file could be opened; at stays 0 when the stretch holds no frames.
bool LoudestPoint(const std::string& path, float start, float length, float& at)
{
    at = 0.0f;
    Source src(path);
    if (!src.sf)
        return false;
    const sf_count_t s0 = src.FrameAt(start);
    const sf_count_t n = std::min({src.info.frames - s0, src.Frames(length), src.Frames(kSourceMaxSeconds)});
    const int channels = src.info.channels;
    double best = -1.0;
    sf_count_t bestAt = 0;
    src.Stream(s0, n, [&](const float* f, sf_count_t i) {
        double sum = 0.0;
        for (int c = 0; c < channels; c++)
            sum += std::fabs(f[c]);
        // Strictly greater keeps the earliest of equal frames. Starting best at -1 lets a silent
        // stretch settle on its first frame.
        if (sum > best) {
            best = sum;
            bestAt = i;
        }
    });
    at = (float)((double)bestAt / src.info.samplerate);
    return true;
}

} // namespace

float FindLoudestPoint(const std::string& path, float start, float length)
{
    float at = 0.0f;
    LoudestPoint(path, start, length, at);
    return at;
}

float RegionLoudestPoint(const std::string& path, float start, float length)
{
    // The key is the path, a zero byte and the raw bytes of both floats, so only bit-identical
    // start and length values share an entry.
    std::string key = path;
    key.push_back('\0');
    key.append((const char*)&start, sizeof start);
    key.append((const char*)&length, sizeof length);
    {
        std::lock_guard<std::mutex> lock(g_detectCacheMtx);
        auto it = g_regionPeakCache.find(key);
        if (it != g_regionPeakCache.end())
            return it->second;
    }
    float q = 0.0f;
    if (!LoudestPoint(path, start, length, q))
        return q; // not remembered: a file that comes back is read then
    std::lock_guard<std::mutex> lock(g_detectCacheMtx);
    g_regionPeakCache[key] = q;
    return q;
}

float FindTransientOnset(const std::string& path, float start, float length)
{
    sf_count_t block = 0, blocks = 0;
    std::vector<double> rms;
    int rate = 0;
    {
        Source src(path);
        if (!src.sf)
            return 0.0f;
        rate = src.info.samplerate;
        const sf_count_t s0 = src.FrameAt(start);
        const sf_count_t n = std::min(src.info.frames - s0, src.Frames(length));
        if (n <= 0)
            return 0.0f;
        // At 48000 Hz a block is 96 frames; at 8000 Hz the 16 frames of 2 ms are raised to 32.
        block = std::max(32, rate / 500);
        blocks = n / block;
        if (blocks >= 2) {
            const int channels = src.info.channels;
            rms.assign((size_t)blocks, 0.0);
            // Only whole blocks are read, which keeps i / block inside rms; leftover frames at the
            // end are ignored.
            src.Stream(s0, blocks * block, [&](const float* f, sf_count_t i) {
                double sq = 0.0;
                for (int c = 0; c < channels; c++)
                    sq += (double)f[c] * f[c];
                rms[(size_t)(i / block)] += sq;
            });
            for (double& v : rms)
                v = std::sqrt(v / ((double)block * channels));
        }
    }
    // Runs after the scope above has closed the file, since FindLoudestPoint opens it again.
    if (blocks < 2)
        return FindLoudestPoint(path, start, length);
    const double top = Largest(rms);
    if (top < 1e-6)
        return 0.0f;
    // The loudest block itself passes this test, so one is found. With 96-frame blocks at 48000
    // Hz, block 30 gives 0.06 s.
    for (sf_count_t b = 0; b < blocks; b++)
        if (rms[(size_t)b] >= 0.2 * top)
            return (float)((double)(b * block) / rate);
    return 0.0f;
}

float AnalyzeOnset(const std::string& path, float start, float span)
{
    // Written as a negation so that a NaN span also returns here.
    if (!(span > 0.01f))
        return 0.005f;
    Source src(path);
    if (!src.sf)
        return 0.02f;
    const int rate = src.info.samplerate;
    const sf_count_t s0 = src.FrameAt(start);
    const sf_count_t h = std::max(1, rate / 200);
    const std::vector<double> env = RmsWindows(src, s0, std::min(src.info.frames - s0, src.Frames(std::min(2.0f, span))), h);
    if (env.empty())
        return 0.02f;
    const double G = Largest(env);
    if (G < 1e-6)
        return 0.02f;
    // i15 is the first window at 15% of the loudest and i80 the first from there at 80%: where the
    // sound begins and where it has nearly risen.
    size_t i15 = 0, i80 = 0;
    while (i15 < env.size() && !(env[i15] >= 0.15 * G))
        i15++;
    if (i15 == env.size())
        i15 = 0;
    i80 = i15;
    while (i80 < env.size() && !(env[i80] >= 0.8 * G))
        i80++;
    if (i80 == env.size())
        i80 = i15;
    const double delay = (double)i15 * (double)h / rate;
    const double rise = (double)(i80 - i15) * (double)h / rate;
    // In 5 ms hops this means i15 is at most 1 and the rise at most 5 windows. A rise of 25 ms
    // gives a fade of 0.0175 s, an immediate one 0.008 s.
    if (delay < 0.01 && rise < 0.03) // a sharp attack
        return (float)std::min(0.06, std::max(0.008, 0.7 * rise));
    // The fade covers the quiet lead-in and part of the rise: a 20 ms delay and an 80 ms rise give
    // 0.052 s.
    const double x = 0.4 * rise + delay;
    if (std::isnan(x))
        return 0.03f;
    // Limits the fade to 45% of the span, but the 0.03 s minimum wins for short spans: a span of
    // 0.05 s gives 0.03, not 0.0225.
    return (float)std::min(2.0, std::max(0.03, std::min(std::max(0.03, 0.45 * (double)span), x)));
}

float AnalyzeDecay(const std::string& path, float start, float length, float peak)
{
    Source src(path);
    if (!src.sf)
        return 0.05f;
    // The negated test also catches a NaN tail and a peak at or beyond the end of the stretch.
    const double tail = (double)length - (double)peak;
    if (!(tail >= 0.02))
        return 0.01f;
    const int rate = src.info.samplerate;
    const sf_count_t h = std::max(1, rate / 200);
    const sf_count_t s0 = src.FrameAt((double)start + (double)peak);
    const sf_count_t want = std::min({src.info.frames - s0, src.Frames(tail), (sf_count_t)kMaxWindows * h});
    const std::vector<double> env = RmsWindows(src, s0, want, h);
    if (env.empty())
        return 0.05f;
    const double I = Largest(env);
    if (I < 1e-6)
        return 0.01f;
    // Scans backwards for the last window at 10% of the loudest; last is one past it, so last hops
    // mark where the audible part ends.
    size_t last = 0;
    for (size_t i = env.size(); i-- > 0;)
        if (env[i] >= 0.1 * I) {
            last = i + 1;
            break;
        }
    const double end = env.back() / I;
    double L;
    // The fade takes 70% of the quiet remainder plus 20 ms. A 1 s tail with last = 120 hops of 5
    // ms leaves 0.4 s quiet, giving 0.3 s.
    if (end < 0.05) // the stretch dies away
        L = std::max(0.025, 0.7 * (tail - (double)last * (double)h / rate) + 0.02);
    else if (end < 0.2)
        L = std::max(0.06, 0.5 * tail);
    else
        L = std::max(0.1, 0.7 * tail);
    // The 85% cap can undercut the minimum of the chosen branch, but 0.02 s holds last: a 0.02 s
    // tail gives 0.02, not 0.017.
    return (float)std::max(0.02, std::min(3.0, std::min(0.85 * tail, L)));
}

std::vector<float> ComputeFileEnergy(const std::string& path)
{
    {
        std::lock_guard<std::mutex> lock(g_detectCacheMtx);
        auto it = g_energyCache.find(path);
        if (it != g_energyCache.end())
            return it->second;
    }
    std::vector<float> env;
    {
        Source src(path);
        if (!src.sf)
            return env;
        const sf_count_t F = std::min(src.info.frames, src.Frames(kSourceMaxSeconds));
        if (F <= 0)
            return env;
        const int64_t n = std::max<int64_t>(1, Num::ToInt<int64_t>((double)F / src.info.samplerate * 20.0));
        std::vector<double> sum((size_t)n, 0.0);
        std::vector<int64_t> count((size_t)n, 0);
        const int channels = src.info.channels;
        const sf_count_t got = src.Stream(0, F, [&](const float* f, sf_count_t i) {
            double m = 0.0;
            for (int c = 0; c < channels; c++)
                m += std::fabs(f[c]);
            m /= channels;
            // Multiplying before dividing spreads the frames evenly over the n slots. For 2.5 s at
            // 48000 Hz, F is 120000 and n is 50, so frame 2400 opens slot 1.
            const size_t k = (size_t)std::clamp<int64_t>(i * n / F, 0, n - 1);
            sum[k] += m * m;
            count[k]++;
        });
        if (got <= 0)
            return env;
        env.resize((size_t)n);
        // Slots that received no frame, as after a read that stopped early, become 0 instead of
        // dividing by zero.
        for (size_t k = 0; k < (size_t)n; k++)
            env[k] = count[k] ? (float)std::sqrt(sum[k] / (double)count[k]) : 0.0f;
    }
    std::lock_guard<std::mutex> lock(g_detectCacheMtx);
    g_energyCache[path] = env;
    return env;
}

void ExtractProfile(const std::vector<float>& envelope, float span, float start, float length, float* out,
                    int count)
{
    // Cleared first so that the early return below leaves defined values.
    for (int i = 0; i < count; i++)
        out[i] = 0.0f;
    const int64_t n = (int64_t)envelope.size();
    if (!(span > 0.0f) || n == 0 || count < 1)
        return;
    float top = 0.0f;
    for (int i = 0; i < count; i++) {
        // Maps slice i from seconds to envelope indices. With span 10, 200 values, start 2, length
        // 4 and count 16, slice 0 covers indices 40 to 44.
        const double a0 = ((double)start + (double)i * length / count) / span * (double)n;
        const double b0 = ((double)start + (double)(i + 1) * length / count) / span * (double)n;
        const int64_t a = std::clamp<int64_t>(Num::ToInt<int64_t>(a0), 0, n - 1);
        // At least a + 1, so a slice narrower than one envelope value still averages one, and a
        // slice past the end repeats the last value.
        const int64_t b = std::clamp<int64_t>(Num::ToInt<int64_t>(b0), a + 1, n);
        double s = 0.0;
        for (int64_t k = a; k < b; k++)
            s += envelope[(size_t)k];
        out[i] = (float)(s / (double)(b - a));
        if (out[i] > top)
            top = out[i];
    }
    if (top > 1e-8f)
        for (int i = 0; i < count; i++)
            out[i] /= top;
}

int SourceChannelCount(const std::string& path)
{
    if (path.empty())
        return 0;
    // Local to this function with its own mutex, so entries stay for the life of the process.
    static std::unordered_map<std::string, int> s_chCache;
    static std::mutex s_chMutex;
    {
        std::lock_guard<std::mutex> lock(s_chMutex);
        auto it = s_chCache.find(path);
        if (it != s_chCache.end())
            return it->second;
    }
    int channels = 0;
    {
        SF_INFO info{};
        if (SNDFILE* sf = OpenSoundFile(path, info)) {
            channels = std::max(0, info.channels);
            sf_close(sf);
        }
    }
    // A file that cannot be opened now may be relinked or restored later.
    if (channels > 0) {
        std::lock_guard<std::mutex> lock(s_chMutex);
        s_chCache[path] = channels;
    }
    return channels;
}
