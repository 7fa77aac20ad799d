#pragma once
// The loop fill walk over any sample container: the usable region of a
// source, the sound features of its tiles, and the walk that covers a block
// with chunks of the region joined by equal-power crossfades. The in-memory
// generator and the walk over pages run this same code, so their chunk maps
// agree frame for frame.
//
// A sample container gives the left channel of the source at the mix rate:
//     int64_t Frames() const;  float At(int64_t frame) const;  (0 outside)
// and is copied once per analysis thread (a paged container takes its own
// page hold that way).
// A sink writes (or only records) the output:
//     void Single(int32_t offset, int32_t n);      n source frames as the whole block
//     void Silence(int32_t n);                     n frames of silence to blend into
//     void Tile(int64_t outPos, int32_t srcStart, int32_t srcLen, int32_t xf, int32_t n);
//     void Chunk(int64_t outPos, int32_t xf, int32_t len, int32_t srcStart, int32_t n, int64_t srcFrames);
//     float Written(int64_t frame) const;          left output already written (0 if none)
//
// Every draw comes from the fill seed and every sum runs in a fixed order, so
// the same inputs give the same chunks and samples on any thread count.
#include "audio/cache/AudioMixerState.h"
#include "dsp/XfGains.h"
#include "platform/FloatOrder.h"
#include "platform/ForkJoin.h"
#include "platform/NumConv.h"
#include "platform/Seams.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

namespace FillWalkDetail {

// A measured sample: non-finite values count as silence.
inline float Level(float x) { return std::isfinite(x) ? x : 0.0f; }

// trunc(seconds * rate) frames, taken in double, at least 0.
inline int32_t Frames(double seconds, int rate) { return std::max(0, Num::ToI32(seconds * (double)rate)); }

// The fill's draws: 32-bit LCG, upper 16 bits.
inline uint32_t Draw(uint32_t& state)
{
    state = state * 1103515245u + 12345u;
    return state >> 16;
}

// Seed of a walk: djb2 of the path, the variation index, the length in ms and
// the offset in tenths of ms, so each layer and each block walks its own way.
inline uint32_t FillSeed(const std::string& path, int32_t groupTrack, float length, float sourceOffset)
{
    uint32_t h = 5381u;
    for (unsigned char c : path)
        h = h * 33u + c;
    h ^= (uint32_t)groupTrack * 0x9E3779B1u;
    h ^= (uint32_t)Num::ToI64((double)(length * 1000.0f));
    h ^= (uint32_t)Num::ToI64((double)(sourceOffset * 10000.0f));
    return h;
}

// Normalised cross-correlation of the written output from refPos with the
// source from srcPos, over every second frame of len frames.
template <class Samples, class Sink>
double Correlate(const Sink& sink, const Samples& src, int64_t refPos, int64_t srcPos, int32_t len)
{
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (int32_t i = 0; i < len; i += 2) {
        const double a = Level(sink.Written(refPos + i));
        const double b = Level(src.At(srcPos + i));
        ab += a * b;
        aa += a * a;
        bb += b * b;
    }
    const double root = std::sqrt(aa * bb);
    return root > 1e-12 ? ab / root : 0.0;
}

// Features of tiles [first, last) of an analysis; rms and zcr not yet
// normalised.
template <class Samples>
void AnalyzeTiles(const Samples& s, int32_t start, int32_t end, int32_t hop, int32_t window, size_t first,
                  size_t last, std::vector<AudioMixerState::FillFeature>& out)
{
    constexpr int kFft = 512;
    kiss_fftr_cfg plan = kiss_fftr_alloc(kFft, 0, nullptr, nullptr);
    if (!plan)
        throw std::bad_alloc();
    struct PlanFree {
        kiss_fftr_cfg p;
        ~PlanFree() { kiss_fftr_free(p); }
    } planFree{plan};
    static const std::vector<float> hann = [] {
        std::vector<float> w(kFft);
        for (int k = 0; k < kFft; k++)
            w[(size_t)k] = (float)(0.5 - 0.5 * std::cos(2.0 * 3.14159265358979323846 * k / (kFft - 1)));
        return w;
    }();
    float in[kFft];
    kiss_fft_cpx spec[kFft / 2 + 1];
    for (size_t i = first; i < last; i++) {
        const int64_t t0 = (int64_t)start + (int64_t)i * hop;
        const int64_t t1 = std::min<int64_t>(end, t0 + window);
        const int64_t n = std::max<int64_t>(0, t1 - t0);
        AudioMixerState::FillFeature& f = out[i];
        f.start = (int32_t)t0;
        if (n == 0) {
            f.rms = f.zcr = f.highRatio = 0.0f;
            f.centroid = 0.5f;
            continue;
        }
        double sq = 0.0, lpSq = 0.0, hpSq = 0.0;
        int64_t crossings = 0;
        float lp = Level(s.At(t0));
        bool wasPos = lp >= 0.0f;
        for (int64_t k = 0; k < n; k++) {
            const float x = Level(s.At(t0 + k));
            sq += (double)x * x;
            const bool pos = x >= 0.0f;
            if (k > 0 && pos != wasPos)
                crossings++;
            wasPos = pos;
            lp = lp + 0.05f * (x - lp);
            const float hp = x - lp;
            lpSq += (double)lp * lp;
            hpSq += (double)hp * hp;
        }
        f.rms = (float)std::sqrt(sq / (double)std::max<int64_t>(1, n));
        f.zcr = n >= 3 ? (float)((double)crossings / (double)(n - 1)) : (float)crossings;
        const double energy = lpSq + hpSq;
        f.highRatio = energy > 1e-12 ? (float)(hpSq / energy) : 0.5f;
        if (n >= kFft) {
            const int64_t from = t0 + (n - kFft) / 2;
            for (int k = 0; k < kFft; k++)
                in[k] = Level(s.At(from + k)) * hann[(size_t)k];
            kiss_fftr(plan, in, spec);
            double weighted = 0.0, total = 0.0;
            for (int k = 1; k <= kFft / 2; k++) {
                const double m = std::hypot((double)spec[k].r, (double)spec[k].i);
                weighted += k * m;
                total += m;
            }
            if (total > 1e-12) {
                const double c = weighted / (256.0 * total);
                f.centroid = std::isnan(c) ? 0.0f : (float)std::clamp(c, 0.0, 1.0);
            } else {
                f.centroid = 0.5f;
            }
        } else {
            f.centroid = std::clamp(5.0f * f.zcr, 0.0f, 1.0f);
        }
    }
}

} // namespace FillWalkDetail

template <class Samples>
struct AudioMixerState::FillMapSink {
    const Samples* source = nullptr;
    std::vector<float> ring;     // output samples, slot = frame & mask
    std::vector<int32_t> ringAt; // output frame each slot holds, -1 none
    int64_t mask = 0;

    // capacity: frames the ring must hold; rounded up to a power of two.
    FillMapSink(const Samples& src, int64_t capacity) : source(&src)
    {
        int64_t p = 1;
        while (p < capacity)
            p <<= 1;
        ring.assign((size_t)p, 0.0f);
        ringAt.assign((size_t)p, -1);
        mask = p - 1;
    }
    void Single(int32_t, int32_t) {}
    void Silence(int32_t) {}
    void Tile(int64_t, int32_t, int32_t, int32_t, int32_t) {}
    // Only the last ring-size frames of the chunk's span are kept: nothing
    // earlier is read again.
    void Chunk(int64_t outPos, int32_t xf, int32_t len, int32_t srcStart, int32_t n, int64_t srcFrames)
    {
        const int64_t P = mask + 1;
        for (int64_t i = std::max<int64_t>(0, (int64_t)len - P); i < len; i++) {
            const int64_t o = i < xf ? outPos - xf + i : outPos + i - xf;
            const int64_t s = (int64_t)srcStart + i;
            if (o < 0 || o >= n || s < 0 || s >= srcFrames)
                continue;
            const float x = source->At(s);
            float v = x;
            if (i < xf) {
                float gin, gout;
                XfGains((float)i / (float)xf, gin, gout);
                v = x * gin + Written(o) * gout;
            }
            ring[(size_t)(o & mask)] = v;
            ringAt[(size_t)(o & mask)] = (int32_t)o;
        }
    }
    float Written(int64_t frame) const
    {
        const size_t slot = (size_t)(frame & mask);
        return frame >= 0 && ringAt[slot] == frame ? ring[slot] : 0.0f;
    }
};

template <class Samples>
void AudioMixerState::FillSafeRegion(const Samples& samples, int rate, int32_t& start, int32_t& end)
{
    using namespace FillWalkDetail;
    const int64_t S = std::min<int64_t>(samples.Frames(), INT32_MAX);
    start = 0;
    end = (int32_t)S;
    const int64_t W = std::max<int64_t>(256, Frames(0.05, rate));
    const int64_t K = std::max<int64_t>(1, S / W);
    std::vector<float> level((size_t)K, 0.0f);
    float loudest = 0.0f;
    for (int64_t j = 0; j < K; j++) {
        const int64_t a = j * W;
        if (a >= S)
            continue;
        const int64_t b = std::min(a + W, S);
        double sum = 0.0;
        for (int64_t f = a; f < b; f++) {
            const double x = Level(samples.At(f));
            sum += x * x;
        }
        level[(size_t)j] = (float)std::sqrt(sum / (double)std::max<int64_t>(1, b - a));
        loudest = std::max(loudest, level[(size_t)j]);
    }
    if (!(loudest > 1e-8f))
        return;
    for (float& v : level)
        v /= loudest;
    // The upper median of the middle three fifths: lead-in and tail do not
    // pull the threshold down.
    float threshold = 0.0f;
    const int64_t m0 = K / 5, m1 = 4 * K / 5;
    if (m1 > m0) {
        std::vector<float> mid(level.begin() + m0, level.begin() + m1);
        std::sort(mid.begin(), mid.end(), Num::LessNanLast<float>);
        threshold = 0.7f * mid[mid.size() / 2];
    }
    auto loud = [&](int64_t j) { return level[(size_t)j] >= threshold; };
    for (int64_t k = 2; k < K; k++)
        if (loud(k - 2) && loud(k - 1) && loud(k)) {
            start = (int32_t)(std::max<int64_t>(k - 2, 0) * W);
            break;
        }
    for (int64_t i = K - 3; i >= 0; i--)
        if (loud(i + 2) && loud(i + 1) && loud(i)) {
            end = (int32_t)std::min((i + 3) * W, S);
            break;
        }
    if ((int64_t)end - start < Frames(0.5, rate)) {
        start = 0;
        end = (int32_t)S;
    }
}

template <class Samples>
void AudioMixerState::FillAnalyze(const Samples& samples, int rate, int32_t start, int32_t end, int32_t& hop,
                                  int32_t& window, std::vector<FillFeature>& features)
{
    using namespace FillWalkDetail;
    hop = std::max<int32_t>(64, Frames(0.05, rate));
    window = std::min<int32_t>(std::max<int32_t>(0, end - start), 4 * hop);
    const int64_t tiles = std::max<int64_t>(0, ((int64_t)end - start - window) / hop) + 1;
    features.assign((size_t)tiles, FillFeature{});

    const unsigned hw = Seams::HardwareThreads();
    const int builders = std::max(1, (int)Paged::BuildersActive.load(std::memory_order_relaxed));
    const int64_t workers = std::max(1, (hw < 4 ? 1 : (int)hw - 2) / builders);
    const int64_t t = std::min<int64_t>(workers, tiles / 256);
    if (t <= 1) {
        AnalyzeTiles(samples, start, end, hop, window, 0, (size_t)tiles, features);
    } else {
        // Each part writes its own range of tiles; the first failure is
        // raised again here once every part has ended.
        const int64_t parts = std::min<int64_t>(t, 4);
        const int64_t per = (tiles + parts - 1) / parts;
        std::mutex failMutex;
        std::exception_ptr failure;
        ForkJoin((size_t)parts, [&](size_t p) {
            try {
                const Samples local = samples;
                const int64_t a = (int64_t)p * per;
                const int64_t b = std::min(tiles, a + per);
                if (a < b)
                    AnalyzeTiles(local, start, end, hop, window, (size_t)a, (size_t)b, features);
            } catch (...) {
                std::lock_guard<std::mutex> lock(failMutex);
                if (!failure)
                    failure = std::current_exception();
            }
        });
        if (failure)
            std::rethrow_exception(failure);
    }
    float maxRms = 1e-12f, maxZcr = 1e-12f;
    for (const FillFeature& f : features) {
        maxRms = std::max(maxRms, f.rms);
        maxZcr = std::max(maxZcr, f.zcr);
    }
    for (FillFeature& f : features) {
        f.rms /= maxRms;
        f.zcr /= maxZcr;
    }
}

template <class Samples, class Analyze, class Sink>
void AudioMixerState::FillWalk(const Samples& samples, int64_t frameCount, int32_t start, int32_t end,
                               Analyze&& analyze, const std::string& path, float sourceOffset, float length, int rate,
                               int32_t groupTrack, bool fillLoop, Sink& sink, CachedAudio& out)
{
    using namespace FillWalkDetail;
    const int64_t S = frameCount;
    const int32_t avail = std::max<int32_t>(0, end - start);
    // In double, as plans count their frames: a float product is off by a
    // frame or two past 2^24 frames, and the walk would then miss the plan.
    const int32_t N = std::max(0, Num::ToI32((double)length * (double)rate));
    uint32_t seed = FillSeed(path, groupTrack, length, sourceOffset);
    auto addChunk = [&out](int32_t s, int32_t l, int32_t x) { out.fillChunks.push_back({s, l, x}); };
    auto addSplice = [&out, N](double at, double width) {
        out.spliceAt.push_back((float)(at / (double)N));
        out.spliceWidth.push_back((float)(width / (double)N));
    };
    auto finish = [&out, N] {
        out.frames = N;
        out.chunkCount = (int32_t)out.fillChunks.size();
        out.spliceCount = (int32_t)out.spliceAt.size();
    };

    // The region holds the block twice over: one piece, no seam.
    if ((int64_t)avail >= 2 * (int64_t)N) {
        const int32_t offset = start + (int32_t)(Draw(seed) % (uint32_t)std::max(1, avail - N));
        sink.Single(offset, N);
        addChunk(offset, N, 0);
        finish();
        return;
    }
    sink.Silence(N);
    out.frames = N;
    const int32_t shortRegion = Frames(0.3, rate);

    if (fillLoop || avail < shortRegion) {
        // Tiling: the whole region again and again, each tile crossfading
        // into the one before.
        int32_t xf = fillLoop && avail >= shortRegion
                         ? std::min(avail / 3, std::clamp(avail / 8, Frames(0.25, rate), Frames(2.0, rate)))
                         : std::min(avail / 4, Frames(0.02, rate));
        xf = std::max(1, xf);
        out.fillChunks.clear();
        const int64_t step = std::max(1, avail - xf);
        sink.Tile(0, start, avail, xf, N);
        addChunk(start, std::min(N, avail), 0);
        for (int64_t pos = step; pos < N; pos += step) {
            sink.Tile(pos, start, avail, xf, N);
            addSplice((double)pos, (double)xf);
            const int32_t m = (int32_t)std::min<int64_t>(N - pos, avail);
            addChunk(start, m, std::min(m, xf));
        }
        finish();
        return;
    }

    // Walk: chunks of the region, each followed by a jump to a place that
    // sounds like where the chunk ends.
    int32_t hop = 0, window = 0;
    std::vector<FillFeature> feat;
    analyze(hop, window, feat);
    const int64_t F = (int64_t)feat.size();
    hop = std::max(1, hop);
    bool varied = false;
    if (F >= 3) {
        double sum = 0.0;
        for (int64_t k = 1; k < F; k++)
            sum += FillFeatureDistance(feat[(size_t)k - 1], feat[(size_t)k]);
        varied = sum / (double)(F - 1) > 0.12;
    }

    const int32_t passes = std::max<int32_t>(1, (int32_t)(((int64_t)N + avail - 1) / avail));
    const int32_t base = std::max(shortRegion, std::min(avail, N / passes));
    const int32_t minLen = std::min(std::max(Num::ToI32(0.9 * base), 2 * hop), avail);
    const int32_t maxLen = std::max(std::min(std::max(hop + minLen, Num::ToI32(1.1 * base)), avail), minLen);
    const int32_t xfA = std::min(minLen / 3, varied ? Frames(2.0, rate) : Frames(0.5, rate));
    const int32_t baseXf = std::max(64, std::min(xfA, varied ? Frames(0.5, rate) : Frames(0.3, rate)));
    const int32_t xfRange = xfA - baseXf;
    const int32_t minJump = std::min(avail / 3, std::max(shortRegion, Num::ToI32(0.2 * avail)));

    int64_t pos = (int64_t)start + std::clamp<int64_t>((int64_t)(avail / 4) * (groupTrack % 4), 0,
                                                        std::max(0, avail - minLen));
    const int32_t lastStart = std::max(start, end - minLen);
    int64_t outPos = 0, prev = -1;

    struct Jump {
        int32_t index;
        float score;
    };
    std::vector<Jump> cands;
    cands.reserve((size_t)F);
    // Ascending score, NaN last; equal scores keep tile order so a walk
    // repeats exactly.
    auto better = [](const Jump& a, const Jump& b) {
        if (Num::LessNanLast(a.score, b.score))
            return true;
        if (Num::LessNanLast(b.score, a.score))
            return false;
        return a.index < b.index;
    };

    while (outPos < N) {
        const int32_t chunkStart = (int32_t)std::clamp<int64_t>(pos, start, lastStart);
        const uint32_t d1 = Draw(seed);
        const int32_t chunkLen =
            std::min<int32_t>(minLen + (int32_t)(d1 % (uint32_t)std::max(1, maxLen - minLen)), end - chunkStart);
        const int64_t chunkEnd = (int64_t)chunkStart + chunkLen;

        const int64_t idx = F > 0 ? std::clamp<int64_t>((chunkEnd - (start + window / 2)) / hop, 0, F - 1) : 0;
        float dRms = 0.0f, dHigh = 0.0f;
        if (varied && idx > 0) {
            dRms = feat[(size_t)idx].rms - feat[(size_t)idx - 1].rms;
            dHigh = feat[(size_t)idx].highRatio - feat[(size_t)idx - 1].highRatio;
        }
        cands.clear();
        for (int64_t k = 0; k < F; k++) {
            const int64_t s = feat[(size_t)k].start;
            if (std::llabs(s - chunkEnd) < minJump || std::llabs(s - chunkStart) < minJump / 2 ||
                (prev >= 0 && std::llabs(s - prev) < minJump / 2) || s + minLen > end)
                continue;
            float score = FillFeatureDistance(feat[(size_t)idx], feat[(size_t)k]);
            if (varied && k > 0)
                score += 2.0f * std::fabs(dRms - (feat[(size_t)k].rms - feat[(size_t)k - 1].rms)) +
                         1.5f * std::fabs(dHigh - (feat[(size_t)k].highRatio - feat[(size_t)k - 1].highRatio));
            cands.push_back({(int32_t)k, score});
        }

        const uint32_t d2 = Draw(seed);
        int64_t target;
        float closeness = 1.0f;
        if (cands.empty()) {
            target = start + (int64_t)(d2 % (uint32_t)std::max(1, lastStart - start));
        } else {
            const size_t M = std::min<size_t>(cands.size(), varied ? 2 : 4);
            std::partial_sort(cands.begin(), cands.begin() + (ptrdiff_t)M, cands.end(), better);
            double total = 0.0;
            for (size_t j = 0; j < M; j++)
                total += 1.0 / ((double)cands[j].score + 0.001);
            const double u = (double)d2 / 65535.0 * total;
            size_t pick = 0;
            double run = 0.0;
            for (size_t j = 0; j < M; j++) {
                run += 1.0 / ((double)cands[j].score + 0.001);
                if (run >= u) {
                    pick = j;
                    break;
                }
            }
            target = feat[(size_t)cands[pick].index].start;
            const float sc = cands[pick].score;
            closeness = std::isnan(sc) ? 0.3f : std::clamp(2.0f * sc, 0.3f, 1.0f);
        }

        // The junction before this chunk is as long as the next jump is
        // uncertain: a close match needs only a short crossfade.
        const int32_t xfT = Num::ToI32((double)closeness * xfRange) + baseXf;
        const int32_t len = (int32_t)std::min<int64_t>(chunkLen, (int64_t)N - outPos + xfT);
        int32_t xf = outPos == 0 ? 0 : (int32_t)std::max<int64_t>(0, std::min<int64_t>({len, outPos, xfT}));
        // Every chunk moves the output on by at least one frame.
        xf = std::min(xf, std::max(0, len - 1));
        if (len < 1)
            break;

        int32_t shift = 0;
        if (xf > 0 && outPos >= 129) {
            const int64_t R = std::min<int64_t>({xf / 4, 128, (int64_t)chunkStart - start, (int64_t)end - chunkStart - len});
            if (R >= 5) {
                const int32_t L = std::min(xf / 2, 256);
                const int64_t refPos = outPos - L;
                if (refPos >= 0 && xf >= 34) {
                    double best = -1e30;
                    for (int64_t d = -R; d <= R; d++) {
                        const int64_t at = chunkStart + d;
                        if (at < start || at >= (int64_t)end - L)
                            continue;
                        const double c = Correlate(sink, samples, refPos, at, L);
                        if (c > best) {
                            best = c;
                            shift = (int32_t)d;
                        }
                    }
                }
            }
        }
        const int32_t srcStart =
            (int32_t)std::clamp<int64_t>((int64_t)chunkStart + shift, start, std::max(start, end - len));

        if (xf > 0 && outPos > 0) {
            const double at = (double)(outPos - xf / 2);
            if (at > 0.0 && at < (double)N)
                addSplice(at, (double)xf);
        }
        sink.Chunk(outPos, xf, len, srcStart, N, S);
        addChunk(srcStart, len, xf);
        outPos += len - xf;
        prev = (int64_t)srcStart + len;
        pos = target;
    }
    finish();
}
