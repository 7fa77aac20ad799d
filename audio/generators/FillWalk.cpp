// Loop fills made in memory: the walk over a source read and the replay of a
// stored chunk map with the same crossfades.
#include "audio/generators/FillWalk.h"

#include "audio/cache/DecodedAudioCache.h"
#include "dsp/XfGains.h"
#include "model/ResultBlock.h"

#include <algorithm>
#include <cmath>

// Turns a source recording into a fill block held in memory, either by a fresh walk or by
// replaying a stored chunk map. LoadAudioFill reads the source, finds its usable region and lets
// FillWalk drive a FillSamplesSink, which writes the samples while the walk records the chunks.
// ReplayFillFromChunkMap sends the recorded chunks through the same sink, so both paths share one
// crossfade routine. The sink's Silence has to run before Tile or Chunk, because those two write
// by index into buffers that it sizes.
float AudioMixerState::FillReadSeconds(double length)
{
    // Whole steps of 600 s let nearby lengths share one read: 601 s gives two steps, so 1200 s,
    // while zero or a non-finite length still reads 600 s.
    const double steps = std::ceil(std::max(Num::Finite(length), 0.0) / 600.0);
    return (float)std::clamp(steps * 600.0, 600.0, kSourceReadLimitSeconds);
}

float AudioMixerState::FillFeatureDistance(const FillFeature& a, const FillFeature& b)
{
    // The weights sit inside the root, so a loudness difference of 0.1 alone gives a distance of
    // 0.2, and the same difference in zcr alone gives 0.1.
    const float dr = a.rms - b.rms, dc = a.centroid - b.centroid, dh = a.highRatio - b.highRatio, dz = a.zcr - b.zcr;
    return std::sqrt(4.0f * dr * dr + 2.0f * dc * dc + 2.0f * dh * dh + dz * dz);
}

void AudioMixerState::FillSamplesSink::Single(int32_t offset, int32_t n)
{
    auto piece = [offset, n](const std::vector<float>& src, std::vector<float>& dst) {
        dst.assign((size_t)n, 0.0f);
        // With 1000 source frames, offset 900 and n 200, 100 frames are copied and the other 100
        // stay silent.
        const int64_t have = std::clamp<int64_t>((int64_t)src.size() - offset, 0, n);
        if (offset >= 0 && have > 0)
            std::copy(src.begin() + offset, src.begin() + offset + have, dst.begin());
    };
    piece(*srcL, out->left);
    if (stereo)
        piece(*srcR, out->right);
    else
        out->right.clear();
}

void AudioMixerState::FillSamplesSink::Silence(int32_t n)
{
    out->left.assign((size_t)n, 0.0f);
    out->right.assign(stereo ? (size_t)n : 0, 0.0f);
}

// Here outPos is the tile's first output frame, and the fade covers the xf frames from there on. A
// tile at 0 has nothing before it and starts at full level.
void AudioMixerState::FillSamplesSink::Tile(int64_t outPos, int32_t srcStart, int32_t srcLen, int32_t xf, int32_t n)
{
    const int64_t S = (int64_t)srcL->size();
    for (int64_t i = 0; i < srcLen && outPos + i < n; i++) {
        const int64_t o = outPos + i, s = (int64_t)srcStart + i;
        if (o < 0 || s < 0 || s >= S)
            continue;
        if (outPos > 0 && i < xf) {
            float gin, gout;
            XfGains((float)i / (float)xf, gin, gout);
            out->left[(size_t)o] = out->left[(size_t)o] * gout + (*srcL)[(size_t)s] * gin;
            if (stereo)
                out->right[(size_t)o] = out->right[(size_t)o] * gout + (*srcR)[(size_t)s] * gin;
        } else {
            out->left[(size_t)o] = (*srcL)[(size_t)s];
            if (stereo)
                out->right[(size_t)o] = (*srcR)[(size_t)s];
        }
    }
}

// Unlike Tile, outPos is the end of the output written so far, and the fade reaches back over its
// last xf frames. With outPos 1000, xf 200 and len 600, the head blends into 800 to 999 and the
// rest fills 1000 to 1399, so the output grows by len - xf.
void AudioMixerState::FillChunkInto(float* out, int64_t outN, const float* src, int64_t srcN, int64_t outPos,
                                    int32_t xf, int32_t len, int32_t srcStart)
{
    for (int64_t i = 0; i < xf; i++) {
        const int64_t o = outPos - xf + i, s = (int64_t)srcStart + i;
        if (o < 0 || o >= outN || s < 0 || s >= srcN)
            continue;
        float gin, gout;
        XfGains((float)i / (float)xf, gin, gout);
        out[o] = src[s] * gin + out[o] * gout;
    }
    for (int64_t i = std::max<int32_t>(xf, 0); i < len; i++) {
        const int64_t o = outPos + i - xf, s = (int64_t)srcStart + i;
        if (o < 0 || o >= outN || s < 0 || s >= srcN)
            continue;
        out[o] = src[s];
    }
}

void AudioMixerState::FillSamplesSink::Chunk(int64_t outPos, int32_t xf, int32_t len, int32_t srcStart, int32_t n,
                                             int64_t srcFrames)
{
    const int64_t N = std::min<int64_t>(n, (int64_t)out->left.size());
    FillChunkInto(out->left.data(), N, srcL->data(), std::min<int64_t>(srcFrames, (int64_t)srcL->size()), outPos, xf,
                  len, srcStart);
    if (stereo)
        FillChunkInto(out->right.data(), std::min<int64_t>(N, (int64_t)out->right.size()), srcR->data(),
                      std::min<int64_t>(srcFrames, (int64_t)srcR->size()), outPos, xf, len, srcStart);
}

bool AudioMixerState::LoadAudioFill(const std::string& path, float sourceOffset, float seconds, int rate, bool stereo,
                                    CachedAudio& block, int seed, bool loop)
{
    if (rate < 1 || Num::ToI32((double)seconds * (double)rate) < 1)
        return false;
    // Shared with every other read of the same stretch (the replay of this
    // block's map reads the same one), never copied.
    const std::shared_ptr<const RawAudioEntry> src =
        ReadResampledShared(path, sourceOffset, FillReadSeconds(seconds), rate, stereo);
    if (!src || src->left.empty())
        return false;
    block.fillChunks.clear();
    block.spliceAt.clear();
    block.spliceWidth.clear();
    const MemL mem{&src->left};
    int32_t start = 0, end = 0;
    FillSafeRegion(mem, rate, start, end);
    // Right is used only when it is as long as left; otherwise the block is made mono.
    FillSamplesSink sink{&block, &src->left, &src->right, src->stereo && src->right.size() == src->left.size()};
    block.stereo = sink.stereo;
    // The analysis goes in as a callable because the walk needs it only when it chooses jumps; the
    // single-piece and tiling cases return before calling it.
    FillWalk(
        mem, mem.Frames(), start, end,
        [&](int32_t& hop, int32_t& window, std::vector<FillFeature>& features) {
            FillAnalyze(mem, rate, start, end, hop, window, features);
        },
        path, sourceOffset, seconds, rate, seed, loop, sink, block);
    block.sourceTruncated = src->truncated;
    return true;
}

bool AudioMixerState::ReplayFillFromChunkMap(const ResultBlock& result, int rate, CachedAudio& block,
                                             const std::vector<float>* left, const std::vector<float>* right,
                                             bool stereo, float seconds)
{
    const int32_t N = rate >= 1 ? Num::ToI32((double)rate * (double)seconds) : 0;
    if (N < 1 || result.fillChunks.empty())
        return false;
    int64_t reach = 0;
    for (const ResultBlock::FillChunkInfo& c : result.fillChunks) {
        // A stored map that no walk could have made is not played.
        if (c.l < 0 || c.x < 0 || c.x > c.l)
            return false;
        // The furthest source frame in the map sets the read length: 31,200,000 frames at 48000 is
        // 650 s, which rounds up to a 1200 s read.
        reach = std::max<int64_t>(reach, (int64_t)c.s + c.l);
    }
    std::shared_ptr<const RawAudioEntry> own;
    bool two = stereo;
    // Buffers passed in must start at the same source frame as the map and be at the same rate,
    // since chunk starts index straight into them.
    if (!left) {
        // The read the walk made (same stretch, so usually a cache hit); the
        // map counts source frames from its start.
        own = ReadResampledShared(result.filepath, result.sourceOffset, FillReadSeconds((double)reach / rate), rate,
                                  result.fmt != 0);
        if (!own || own->left.empty())
            return false;
        left = &own->left;
        right = &own->right;
        two = own->stereo;
    }
    static const std::vector<float> kNone;
    two = two && right && right->size() == left->size();
    FillSamplesSink sink{&block, left, two ? right : &kNone, two};
    sink.Silence(N);
    block.stereo = two;
    block.frames = N;
    block.fillChunks.clear();
    block.spliceAt.clear();
    block.spliceWidth.clear();
    int64_t p = 0;
    for (const ResultBlock::FillChunkInfo& c : result.fillChunks) {
        sink.Chunk(p, c.x, c.l, c.s, N, (int64_t)left->size());
        if (c.x > 0) {
            // The seam is marked at the middle of its crossfade as a fraction of the block: p
            // 1000, x 200 and N 4000 give 0.225, with a width of 0.05.
            const double at = (double)(p - c.x / 2) / (double)N;
            if (at > 0.0 && at < 1.0) {
                block.spliceAt.push_back((float)at);
                block.spliceWidth.push_back((float)c.x / (float)N);
            }
        }
        block.fillChunks.push_back({c.s, c.l, c.x});
        // Steps by what Chunk added; x never exceeds l after the check above, so p cannot move
        // backwards.
        p += (int64_t)c.l - c.x;
    }
    block.chunkCount = (int32_t)block.fillChunks.size();
    block.spliceCount = (int32_t)block.spliceAt.size();
    return true;
}
