// Edits of a fill's stored chunk map: where two maps first differ, lengthening
// a map for a longer block, and another section for one chunk.
//
// Where a chunk's source start counts from: frame s of a stored map is frame
// s of the block's source read at the mix rate from the block's sourceOffset.
// Fill layers start at offset 0, so for them s is a frame of the whole file
// (as the walk over pages records it); a bed layer cut later into its file
// keeps its map valid as long as its sourceOffset stays. Every reader and
// writer of a map (walk, replay, extension, re-pick, native rebuild) reads
// from sourceOffset.
#include "audio/generators/FillWalk.h"

#include "audio/cache/DecodedAudioCache.h"
#include "audio/stream/PagedCache.h"
#include "model/ResultBlock.h"

#include <algorithm>
#include <cmath>
#include <limits>

int64_t AudioMixerState::FirstChangedFrame(const std::vector<CachedAudio::FillChunk>& oldChunks,
                                           const std::vector<int64_t>& oldStarts,
                                           const std::vector<CachedAudio::FillChunk>& newChunks,
                                           const std::vector<int64_t>& newStarts)
{
    const size_t n = std::min(oldChunks.size(), oldStarts.size());
    const size_t m = std::min(newChunks.size(), newStarts.size());
    if (n == 0 || m == 0)
        return 0;
    auto same = [](const CachedAudio::FillChunk& a, const CachedAudio::FillChunk& b) {
        return a.s == b.s && a.l == b.l && a.x == b.x;
    };
    size_t i = 0;
    while (i < n && i < m && same(oldChunks[i], newChunks[i]) && oldStarts[i] == newStarts[i])
        i++;
    if (i < n && i < m) {
        if (i == 0)
            return 0;
        const CachedAudio::FillChunk& a = oldChunks[i];
        const CachedAudio::FillChunk& b = newChunks[i];
        if (a.s == b.s && a.x == b.x && oldStarts[i] == newStarts[i]) {
            // Only the length differs: the chunks agree up to the shorter end.
            const int64_t endOld = i + 1 < n ? oldStarts[i + 1] : oldStarts[i] + a.l;
            const int64_t endNew = i + 1 < m ? newStarts[i + 1] : newStarts[i] + b.l;
            return std::min(endOld, endNew);
        }
        return std::min(oldStarts[i], newStarts[i]);
    }
    if (i < n)
        return oldStarts[i];
    if (i < m)
        return newStarts[i];
    return std::numeric_limits<int64_t>::max();
}

bool AudioMixerState::ExtendFillMap(ResultBlock& block, int rate, float newLength, int32_t groupTrack)
{
    if (block.fillChunks.empty() || rate <= 0)
        return false;
    int64_t C = 0;
    for (const ResultBlock::FillChunkInfo& c : block.fillChunks)
        C += (int64_t)c.l - c.x;
    if (C <= 0)
        return false;
    const int32_t lastL = block.fillChunks.back().l;
    const int32_t d = lastL < 6 ? 1 : lastL / 3;
    const int32_t g = std::max(64, std::min(d, FillWalkDetail::Frames(0.5, rate)));
    const double covered = (double)C / (double)rate;
    const double x = (double)g / (double)rate + ((double)newLength - covered);
    if (!(x > 0.05))
        return true; // covered already (a NaN length asks for nothing)
    // The walk takes float seconds and counts their whole frames: rounded
    // down, it would end a frame short of the new length.
    const int64_t need = (int64_t)g + (int64_t)std::floor((double)newLength * rate + 1e-6) - C;
    float seconds = (float)x;
    while (std::isfinite(seconds) && (int64_t)((double)seconds * (double)rate) < need)
        seconds = std::nextafter(seconds, INFINITY);
    const int32_t seed = groupTrack ^ Num::ToI32(covered * 7919.0);
    // Over pages when the map starts at the file's start (no samples are
    // read into memory); in memory otherwise, or when the pages fail.
    CachedAudio scratch;
    bool walked = false;
    if (block.sourceOffset == 0.0f) {
        const std::shared_ptr<Paged::Source> src =
            Paged::Cache::Get().Acquire(block.filepath, rate, block.fmt != 0, Paged::Mix, 0);
        walked = WalkFillPaged(src, block.filepath, seconds, rate, seed, block.fillLoop, scratch);
    }
    if (!walked && !LoadAudioFill(block.filepath, block.sourceOffset, seconds, rate, block.fmt != 0, scratch, seed,
                                  block.fillLoop))
        return false;
    if (scratch.fillChunks.empty())
        return false;
    for (size_t k = 0; k < scratch.fillChunks.size(); k++) {
        const CachedAudio::FillChunk& c = scratch.fillChunks[k];
        const int32_t xf = k == 0 ? (c.l < 6 ? 1 : std::min(c.l / 3, g)) : c.x;
        block.fillChunks.push_back({c.s, c.l, xf});
    }
    return true;
}

bool AudioMixerState::RepickFillChunk(ResultBlock& block, int rate, int chunkIndex,
                                      const std::vector<int32_t>& excludedStarts)
{
    using namespace FillWalkDetail;
    const int k = chunkIndex;
    if (k < 0 || k >= (int)block.fillChunks.size() || block.fillLoop || rate < 1)
        return false;
    int64_t E = 0;
    for (const ResultBlock::FillChunkInfo& c : block.fillChunks)
        E = std::max<int64_t>(E, (int64_t)c.s + c.l);
    const double ratio = std::fabs(block.pitchShift) > 0.01f ? std::exp2((double)block.pitchShift / 12.0) : 1.0;
    const double want = std::max((double)E / (double)rate, ratio * (double)block.duration);
    const std::shared_ptr<const RawAudioEntry> src =
        ReadResampledShared(block.filepath, block.sourceOffset, FillReadSeconds(want), rate, block.fmt != 0);
    if (!src || src->left.empty())
        return false;
    const MemL mem{&src->left};
    const int64_t S = mem.Frames();
    const ResultBlock::FillChunkInfo chunk = block.fillChunks[(size_t)k];
    const int32_t l = chunk.l;

    int32_t a = 0, b = 0;
    FillSafeRegion(mem, rate, a, b);
    if (b - a < l) {
        a = 0;
        b = (int32_t)std::min<int64_t>(S, INT32_MAX);
        if (b - a < l)
            return false;
    }
    const int32_t avail = b - a;
    int32_t hop = 0, window = 0;
    std::vector<FillFeature> feat;
    FillAnalyze(mem, rate, a, b, hop, window, feat);
    const int64_t F = (int64_t)feat.size();
    if (F < 2)
        return false;
    hop = std::max(1, hop);

    const bool hasPrev = k > 0, hasNext = k + 1 < (int)block.fillChunks.size();
    const int64_t prevEnd = hasPrev ? (int64_t)block.fillChunks[(size_t)k - 1].s + block.fillChunks[(size_t)k - 1].l : 0;
    const int64_t next = hasNext ? block.fillChunks[(size_t)k + 1].s : 0;
    const int64_t minGap = std::min<int64_t>(avail / 3, std::max<int64_t>(Frames(0.3, rate), Num::ToI32(0.2 * avail)));
    auto tile = [&](int64_t p) { return std::clamp<int64_t>((p - a - window / 2) / hop, 0, F - 1); };
    auto tileAt = [&](int64_t p) { return std::clamp<int64_t>((p - a) / hop, 0, F - 1); };

    int64_t bestU = -1;
    float bestScore = 0.0f;
    for (int64_t t = 0; t < F; t++) {
        const int64_t U = feat[(size_t)t].start;
        if (U < a || U + l > b)
            continue;
        bool excluded = false;
        float nearest = (float)avail;
        for (int32_t e : excludedStarts) {
            const int64_t dist = std::llabs(U - e);
            excluded = excluded || dist < minGap / 2;
            nearest = std::min(nearest, (float)dist);
        }
        if (excluded)
            continue;
        float score;
        if (hasPrev) {
            if (std::llabs(prevEnd - U) < minGap || (hasNext && std::llabs(next - (U + l)) < minGap))
                continue;
            score = FillFeatureDistance(feat[(size_t)tile(prevEnd)], feat[(size_t)t]);
            if (hasNext)
                score += FillFeatureDistance(feat[(size_t)tile(U + l)], feat[(size_t)tileAt(next)]);
        } else if (hasNext) {
            if (std::llabs(next - (U + l)) < minGap)
                continue;
            score = FillFeatureDistance(feat[(size_t)tile(U + l)], feat[(size_t)tileAt(next)]);
        } else {
            score = -nearest; // the farthest from what was tried
        }
        if (bestU < 0 || Num::LessNanLast(score, bestScore)) {
            bestU = U;
            bestScore = score;
        }
    }
    if (bestU < 0)
        return false;

    // Align the new section with the frames it joins on either side.
    const int32_t V = hasPrev ? chunk.x : 0;
    const int32_t W = hasNext ? block.fillChunks[(size_t)k + 1].x : 0;
    int64_t shift = 0;
    if (V >= 1 || W >= 1) {
        int64_t cap = V >= 1 ? std::min(V / 4, 128) : 128;
        if (W >= 1)
            cap = std::min<int64_t>(W / 4, cap);
        const int64_t R = std::min<int64_t>({(int64_t)b - bestU - l, bestU - a, cap});
        if (R >= 5) {
            auto ncc = [&](int64_t x0, int64_t y0, int32_t len) {
                if (x0 < 0 || y0 < 0 || x0 + len > S || y0 + len > S)
                    return 0.0;
                double xy = 0.0, xx = 0.0, yy = 0.0;
                for (int32_t i = 0; i < len; i += 2) {
                    const double p = Level(mem.At(x0 + i)), q = Level(mem.At(y0 + i));
                    xy += p * q;
                    xx += p * p;
                    yy += q * q;
                }
                const double root = std::sqrt(xx * yy);
                return root > 1e-12 ? xy / root : 0.0;
            };
            const int32_t L1 = std::min(V / 2, 256), L2 = std::min(W / 2, 256);
            double best = 0.0;
            bool any = false;
            for (int64_t d = -R; d <= R; d++) {
                double sum = 0.0;
                if (V >= 34 && prevEnd <= S)
                    sum += ncc(prevEnd - L1, bestU + d, L1);
                if (W >= 34)
                    sum += ncc(bestU + d + l - L2, next, L2);
                if (!any || sum > best) {
                    best = sum;
                    shift = d;
                    any = true;
                }
            }
        }
    }
    const int32_t s = (int32_t)std::clamp<int64_t>(bestU + shift, 0, std::max<int64_t>(0, S - l));
    const bool changed = s != chunk.s;
    block.fillChunks[(size_t)k].s = s;
    return changed;
}
