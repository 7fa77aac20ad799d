// Native channels and varispeed of rendered blocks: the source's own channels
// brought to a block's length (a fill's rebuilt from its chunk map), and the
// block's samples played at another speed.
#include "audio/cache/AudioMixerState.h"

#include "audio/cache/DecodedAudioCache.h"
#include "dsp/Lanczos16.h"
#include "model/ResultBlock.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cmath>

namespace {

// A channel brought to n frames: cut or padded with zeros when it has n
// frames or fewer than 2, else stretched by linear interpolation.
void FitChannel(std::vector<float>& ch, int32_t n)
{
    const int64_t L = (int64_t)ch.size();
    if (L == n || L < 2) {
        ch.resize((size_t)n, 0.0f);
        return;
    }
    std::vector<float> out((size_t)n);
    for (int64_t i = 0; i < n; i++) {
        const double v = (double)i * (double)L / (double)n;
        const int64_t j = std::min<int64_t>((int64_t)v, L - 1);
        const double f = v - (double)j;
        out[(size_t)i] = (float)((double)ch[(size_t)j] * (1.0 - f) + (double)ch[(size_t)std::min(L - 1, j + 1)] * f);
    }
    ch.swap(out);
}

// The varispeed kernel read at `offset` source samples from its centre,
// linearly between table entries; 0 at and beyond the half-width.
double KernelAt(const Lanczos16::VariTable& t, double offset)
{
    if (!(std::fabs(offset) < t.halfWidth))
        return 0.0;
    const double pos = offset * Lanczos16::VariTable::kSteps + Lanczos16::VariTable::kCentre;
    const int64_t j = (int64_t)std::floor(pos);
    const double f = pos - (double)j;
    if (j < 0 || j + 1 >= (int64_t)t.table.size())
        return 0.0;
    return t.table[(size_t)j] * (1.0 - f) + t.table[(size_t)j + 1] * f;
}

// outFrames frames of src read at `ratio` with the kernel widened by
// max(ratio, 1) and taps on each side: for ratios and kernels beyond what
// the table-driven reader takes. Each output is normalised by the weights of
// the source frames it reached.
std::vector<float> VarispeedDirect(const std::vector<float>& src, double ratio, int64_t taps, int outFrames)
{
    const Lanczos16::VariTable& t = Lanczos16::Vari();
    const double widen = std::max(ratio, 1.0);
    const int64_t len = (int64_t)src.size();
    std::vector<float> out((size_t)outFrames, 0.0f);
    for (int64_t i = 0; i < outFrames; i++) {
        const double c = (double)i * ratio;
        const int64_t B = (int64_t)c;
        double sw = 0.0, sx = 0.0;
        for (int64_t k = 0; k < 2 * taps; k++) {
            const int64_t frame = B + k - taps + 1;
            if (frame < 0 || frame >= len)
                continue;
            const double w = KernelAt(t, ((double)(k - taps + 1 + B) - c) / widen);
            sw += w;
            sx += w * (double)src[(size_t)frame];
        }
        out[(size_t)i] = sw > 1e-12 ? (float)(sx / sw) : 0.0f;
    }
    return out;
}

} // namespace

void AudioMixerState::VarispeedLanczos(CachedAudio& block, double ratio, int frames)
{
    if (!(ratio > 0.0) || !std::isfinite(ratio) || frames < 1)
        return;
    const Lanczos16::VariTable& t = Lanczos16::Vari();
    const int64_t taps = (int64_t)std::ceil(std::max(ratio, 1.0) * t.halfWidth);
    const bool two = block.stereo && !block.right.empty();
    const bool table = ratio <= 4.0 && taps <= Lanczos16::VariTable::kMaxTapsPerSide;
    auto one = [&](const std::vector<float>& ch) {
        if (!table)
            return VarispeedDirect(ch, ratio, taps, frames);
        std::vector<float> o((size_t)frames);
        const int64_t n = (int64_t)ch.size();
        Lanczos16::VariOut(ratio, n, ch.data(), nullptr, 0, n, 0, frames, o.data(), nullptr);
        return o;
    };
    std::vector<float> outL, outR;
    if (table && two && block.right.size() == block.left.size()) {
        outL.resize((size_t)frames);
        outR.resize((size_t)frames);
        const int64_t n = (int64_t)block.left.size();
        Lanczos16::VariOut(ratio, n, block.left.data(), block.right.data(), 0, n, 0, frames, outL.data(),
                           outR.data());
    } else {
        outL = one(block.left);
        if (two)
            outR = one(block.right);
    }
    block.left.swap(outL);
    block.right.swap(outR);
    // Channels already in place follow the samples (the render loads them
    // after varispeed, fitted to the new length, so usually there are none).
    for (std::vector<float>& ch : block.nativeChannels)
        ch = one(ch);
}

bool AudioMixerState::ReconstructNativeFill(const ResultBlock& block, const CachedAudio& cached, int rate,
                                            std::vector<std::vector<float>>& channels,
                                            std::vector<Downmix::Role>& roles)
{
    channels.clear();
    roles.clear();
    if (cached.fillChunks.empty() || rate < 1)
        return false;
    const std::vector<CachedAudio::FillChunk>& extentMap = cached.chunks.empty() ? cached.fillChunks : cached.chunks;
    int64_t E = 0;
    for (const CachedAudio::FillChunk& c : extentMap)
        E = std::max<int64_t>(E, (int64_t)c.s + c.l);
    const float seconds = FillReadSeconds((double)E / (double)rate);
    // Chunk starts count from the block's sourceOffset (see FillChunkOrigin).
    std::shared_ptr<const NativeAudioEntry> shared;
    std::vector<std::vector<float>> own;
    const std::vector<std::vector<float>>* src = nullptr;
    if (block.sourceOffset == 0.0f) {
        shared = ReadNativeShared(block.filepath, seconds, rate);
        if (shared) {
            src = &shared->channels;
            roles = shared->roles;
        }
    } else if (ReadNative(block.filepath, block.sourceOffset, seconds, rate, own, roles, nullptr)) {
        src = &own;
    }
    if (!src || src->empty() || (*src)[0].empty()) {
        roles.clear();
        return false;
    }
    const double ratio = std::fabs(block.pitchShift) > 0.01f ? std::exp2((double)block.pitchShift / 12.0) : 1.0;
    const int32_t M = std::max(1, Num::ToI32((double)cached.frames * ratio + 0.5));
    channels.assign(src->size(), std::vector<float>());
    for (size_t c = 0; c < src->size(); c++) {
        std::vector<float>& out = channels[c];
        out.assign((size_t)M, 0.0f);
        int64_t p = 0;
        for (const CachedAudio::FillChunk& k : cached.fillChunks) {
            FillChunkInto(out.data(), M, (*src)[c].data(), (int64_t)(*src)[c].size(), p, k.x, k.l, k.s);
            p += (int64_t)k.l - k.x;
        }
    }
    return true;
}

void AudioMixerState::LoadNativeForBlock(CachedAudio& cached, const ResultBlock& block, int rate)
{
    cached.nativeChannels.clear();
    cached.nativeRoles.clear();
    cached.nativeAmbiX = false;
    cached.nativeLabelled = false;
    cached.nativeLoaded = false;
    if (block.silent || block.sketch || block.filepath.empty() || block.procMode == ProcMode::Alloy ||
        block.procMode == ProcMode::Scatter || cached.frames <= 0)
        return;
    std::vector<std::vector<float>> channels;
    std::vector<Downmix::Role> roles;
    bool bFormat = false;
    bool labelled = false;
    if (block.procMode == ProcMode::Fill) {
        if (!ReconstructNativeFill(block, cached, rate, channels, roles))
            return;
    } else {
        const float length = block.sourceDuration > 0.01f ? block.sourceDuration : block.duration;
        if (!ReadNative(block.filepath, block.sourceOffset, length, rate, channels, roles, &bFormat, &labelled))
            return;
    }
    if (channels.empty())
        return;
    for (std::vector<float>& ch : channels) {
        FitChannel(ch, cached.frames);
        if (block.reversed)
            std::reverse(ch.begin(), ch.end());
    }
    cached.nativeChannels = std::move(channels);
    cached.nativeRoles = std::move(roles);
    cached.nativeAmbiX = bFormat;
    cached.nativeLabelled = labelled;
    cached.nativeLoaded = true;
}

void AudioMixerState::LoadNativeForExport(CachedAudio& cached, const ResultBlock& block, int rate)
{
    LoadNativeForBlock(cached, block, rate); // the block is only read
}
