// Loop fills made in memory: walking a fill from a source and replaying a
// stored chunk map with the same crossfades.
#include "audio/AudioMixerState.h"

#include "dsp/XfGains.h"
#include "model/ResultBlock.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cmath>

namespace {

// Writes `chunks` into left (and right) over `frames` output frames: chunk k
// starts at the running net position minus its crossfade and blends in over
// its first x frames. Source frame s of a chunk is index s of src.
void RenderChunks(const std::vector<CachedAudio::FillChunk>& chunks, const std::vector<float>& srcL,
                  const std::vector<float>& srcR, bool two, int frames, std::vector<float>& left,
                  std::vector<float>& right)
{
    left.assign((size_t)frames, 0.0f);
    right.assign(two ? (size_t)frames : 0, 0.0f);
    int64_t pos = 0;
    for (const CachedAudio::FillChunk& c : chunks) {
        const int64_t at = pos - c.x;
        for (int32_t j = 0; j < c.l; j++) {
            const int64_t o = at + j;
            const int64_t s = (int64_t)c.s + j;
            if (o < 0 || o >= frames || s < 0 || s >= (int64_t)srcL.size())
                continue;
            float gin = 1.0f, gout = 0.0f;
            if (j < c.x)
                XfGains((float)(j + 1) / (float)(c.x + 1), gin, gout);
            left[(size_t)o] = srcL[(size_t)s] * gin + left[(size_t)o] * gout;
            if (two && s < (int64_t)srcR.size())
                right[(size_t)o] = srcR[(size_t)s] * gin + right[(size_t)o] * gout;
        }
        pos += (int64_t)c.l - c.x;
    }
}

} // namespace

bool AudioMixerState::LoadAudioFill(const std::string& path, float sourceOffset, float seconds, int rate,
                                    bool stereo, CachedAudio& block, int seed, bool loop)
{
    // Stand-in: the spectral fill walk (usable region, chunk choice by
    // features, crossfaded splices, 600 s read steps) is not built; the fill
    // repeats the source region end to end without crossfades. seed and loop
    // do not change the result yet.
    (void)seed;
    (void)loop;
    const int frames = Num::ToInt<int>((double)seconds * (double)rate);
    if (frames < 1 || rate < 1)
        return false;
    std::vector<float> srcL, srcR;
    int32_t gotRate = 0;
    bool gotStereo = false, truncated = false;
    if (!ReadResampled(path, sourceOffset, seconds, rate, stereo, srcL, srcR, gotRate, gotStereo, &truncated) ||
        srcL.empty())
        return false;
    const int32_t len = (int32_t)srcL.size();
    block.fillChunks.clear();
    block.spliceAt.clear();
    block.spliceWidth.clear();
    for (int64_t pos = 0; pos < frames; pos += len) {
        const int32_t l = (int32_t)std::min<int64_t>(len, frames - pos);
        block.fillChunks.push_back({0, l, 0});
        if (pos > 0) {
            block.spliceAt.push_back((float)pos / (float)frames);
            block.spliceWidth.push_back(0.0f);
        }
    }
    block.chunkCount = (int32_t)block.fillChunks.size();
    block.spliceCount = (int32_t)block.spliceAt.size();
    block.stereo = gotStereo && !srcR.empty();
    RenderChunks(block.fillChunks, srcL, srcR, block.stereo, frames, block.left, block.right);
    block.frames = frames;
    block.sourceTruncated = truncated;
    return true;
}

bool AudioMixerState::ReplayFillFromChunkMap(const ResultBlock& result, int rate, CachedAudio& block,
                                             const std::vector<float>* left, const std::vector<float>* right,
                                             bool stereo, float seconds)
{
    const int frames = Num::ToInt<int>((double)seconds * (double)rate);
    if (frames < 1 || rate < 1 || result.fillChunks.empty())
        return false;
    std::vector<CachedAudio::FillChunk> chunks;
    int64_t reach = 0;
    for (const ResultBlock::FillChunkInfo& c : result.fillChunks) {
        if (c.l < 0 || c.x < 0 || c.x > c.l)
            return false;
        chunks.push_back({c.s, c.l, c.x});
        reach = std::max<int64_t>(reach, (int64_t)c.s + c.l);
    }
    std::vector<float> ownL, ownR;
    bool two = stereo;
    if (!left) {
        int32_t gotRate = 0;
        bool truncated = false;
        // The map counts source frames from the region start at the mix rate.
        if (!ReadResampled(result.filepath, result.sourceOffset, (float)((double)reach / rate), rate, result.fmt != 0,
                           ownL, ownR, gotRate, two, &truncated) ||
            ownL.empty())
            return false;
        left = &ownL;
        right = &ownR;
    }
    // A map that reaches past the read does not fit it.
    if ((int64_t)left->size() < reach)
        return false;
    static const std::vector<float> kNone;
    two = two && right && !right->empty();
    RenderChunks(chunks, *left, two ? *right : kNone, two, frames, block.left, block.right);
    block.stereo = two;
    block.frames = frames;
    block.fillChunks = std::move(chunks);
    block.chunkCount = (int32_t)block.fillChunks.size();
    block.spliceAt.clear();
    block.spliceWidth.clear();
    int64_t pos = 0;
    for (const CachedAudio::FillChunk& c : block.fillChunks) {
        const double at = (double)(pos - c.x / 2) / (double)frames;
        if (c.x > 0 && at > 0.0 && at < 1.0) {
            block.spliceAt.push_back((float)at);
            block.spliceWidth.push_back((float)c.x / (float)frames);
        }
        pos += (int64_t)c.l - c.x;
    }
    block.spliceCount = (int32_t)block.spliceAt.size();
    return true;
}
