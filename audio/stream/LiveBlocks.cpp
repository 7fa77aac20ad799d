// Going live: a fill or bed block rendered from a plan drops its samples and
// keeps only the plan and a shared source (the in-memory read of the file or
// its page-cache source); the audio thread then computes every sample from
// the plan. A pitched plan goes live only after its live render was shown
// to equal the samples it replaces.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/DecodedAudioCache.h"
#include "audio/stream/PageHold.h"
#include "audio/stream/PagedCache.h"
#include "model/ResultBlock.h"

#include <algorithm>
#include <cmath>

namespace {

int64_t PlanReach(const std::vector<CachedAudio::FillChunk>& plan)
{
    int64_t e = 0;
    for (const CachedAudio::FillChunk& c : plan)
        e = std::max<int64_t>(e, (int64_t)c.s + c.l);
    return e;
}

void FreeSamples(CachedAudio& b)
{
    std::vector<float>().swap(b.left);
    std::vector<float>().swap(b.right);
}

} // namespace

void AudioMixerState::GoLive(CachedAudio& b, const ResultBlock& result, int rate, bool allowPaged)
{
    // Native channels go live on a shared native read of the whole file.
    const bool native = !b.nativeChannels.empty() && b.nativeLoaded && !b.nativeAmbiX && !b.scatterStems &&
                        b.nativeRoles.size() == b.nativeChannels.size();
    std::shared_ptr<const NativeAudioEntry> nativeRead;
    float nativeSecs = 0.0f;
    if (native) {
        const std::vector<CachedAudio::FillChunk>& plan = b.planned && !b.chunks.empty() ? b.chunks : b.fillChunks;
        nativeSecs = FillReadSeconds((double)PlanReach(plan) / (double)std::max(rate, 1));
        nativeRead = ReadNativeShared(result.filepath, nativeSecs, rate);
        if (nativeRead && nativeRead->channels.size() != b.nativeChannels.size())
            nativeRead.reset();
    }

    int64_t played = b.streamed ? (int64_t)b.planFrames : (int64_t)b.left.size();
    if (!b.streamed && b.stereo)
        played = std::min<int64_t>(played, (int64_t)b.right.size());
    const bool memStereo = b.memStream && b.memStream->stereo;
    const bool ok = b.planned && b.memStream && b.memStream->frames > 0 && (!native || nativeRead) &&
                    (!b.stereo || memStereo) && !result.reversed && std::fabs(result.pitchShift) <= 0.01f &&
                    !b.chunks.empty() && played > 0 && played <= INT32_MAX;
    if (!ok) {
        b.memStream.reset();
        return;
    }

    b.planFrames = (int32_t)played;
    b.SetVarispeed(1.0);
    b.playFrames = b.planFrames;
    b.VIndex();
    b.chunkCursor = 0;
    b.streamed = true;
    FreeSamples(b);
    if (native) {
        b.memNative = nativeRead;
        b.memNativeSeconds = nativeSecs;
        std::vector<std::vector<float>>().swap(b.nativeChannels);
    }

    // The page source replaces the in-memory reads when it delivers the same
    // channels over at least the same length. Its frames count from the
    // file's start, so a block read from an offset stays on its read.
    if (!allowPaged || result.sourceOffset != 0.0f)
        return;
    Paged::Cache& cache = Paged::Cache::Get();
    std::shared_ptr<Paged::Source> src = cache.Acquire(result.filepath, rate, result.fmt != 0, Paged::Mix, 0);
    if (!src || !src->opened || (src->outChannels == 2) != memStereo || src->frames < b.memStream->frames)
        return;
    std::shared_ptr<Paged::Source> nsrc;
    if (native) {
        nsrc = cache.Acquire(result.filepath, rate, true, Paged::Native, 0);
        if (!nsrc || !nsrc->opened || nsrc->outChannels != (int32_t)b.nativeRoles.size() ||
            nsrc->roles != b.nativeRoles || !b.memNative || nsrc->frames < b.memNative->frames)
            return;
    }
    b.stream = std::move(src);
    b.memStream.reset();
    if (native) {
        b.nativeStream = std::move(nsrc);
        b.memNative.reset();
    }
}

void AudioMixerState::GoLivePitched(CachedAudio& b, const ResultBlock& result, int rate, int planFrames,
                                    double ratio, const std::vector<CachedAudio::FillChunk>& plan)
{
    if (planFrames <= 64 || rate <= 0 || !(ratio >= 0.25 && ratio <= 4.0) || b.nativeLoaded || result.reversed ||
        result.sourceOffset != 0.0f || plan.empty() || b.frames < 1)
        return;
    if ((int64_t)((double)planFrames / ratio) + 2 < b.frames || b.left.size() < (size_t)b.frames ||
        (b.stereo && b.right.size() < (size_t)b.frames))
        return;
    std::shared_ptr<Paged::Source> src =
        Paged::Cache::Get().Acquire(result.filepath, rate, result.fmt != 0, Paged::Mix, 0);
    if (!src || !src->opened || src->srcChannels > 2 || (src->outChannels == 2) != b.stereo ||
        src->frames < PlanReach(plan))
        return;

    CachedAudio trial;
    trial.stereo = b.stereo;
    trial.stream = src;
    trial.streamed = true;
    trial.chunks = plan;
    trial.planFrames = planFrames;
    trial.varispeed = ratio;
    trial.playFrames = b.frames;
    trial.VIndex();

    // Start, the last splice of the plan and the end must all match.
    const int64_t n = b.frames;
    const int64_t len = std::min<int64_t>(n, 2048);
    int64_t m = n / 2;
    if (plan.size() >= 2) {
        int64_t sum = 0;
        for (size_t i = 0; i + 1 < plan.size(); i++) {
            sum += (int64_t)plan[i].l - plan[i].x;
            if (sum >= planFrames)
                break;
        }
        m = std::clamp<int64_t>((int64_t)((double)sum / ratio) - len / 2, 0, n - 1);
    }
    const int64_t mid = std::max<int64_t>(0, std::min(n - len, m));
    PageHold hold(src, nullptr);
    std::vector<float> l, r, sl, sr;
    const bool two = b.stereo && src->outChannels > 1;
    for (int64_t at : {(int64_t)0, mid, n - len}) {
        PlayedWindow(trial, hold, src->frames, two, at, at + len, l, r, sl, sr);
        for (int64_t i = 0; i < len; i++) {
            if (!(std::fabs(l[(size_t)i] - b.left[(size_t)(at + i)]) <= 1e-6f))
                return;
            if (two && !(std::fabs(r[(size_t)i] - b.right[(size_t)(at + i)]) <= 1e-6f))
                return;
        }
    }

    if (b.loudness < -900.0f)
        MeasureBlockLevel(b.left.data(), b.stereo ? b.right.data() : nullptr, b.frames, rate, b.loudness, b.peak);
    b.chunks = std::move(trial.chunks);
    b.chunkStarts = std::move(trial.chunkStarts);
    b.planFrames = planFrames;
    b.SetVarispeed(ratio);
    b.playFrames = b.frames;
    b.chunkCursor = 0;
    b.stream = std::move(src);
    b.memStream.reset();
    b.streamed = true;
    b.planned = false;
    FreeSamples(b);
}
