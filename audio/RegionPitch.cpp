// Region pitch of streamed plans, and plans played at a varispeed ratio
// straight from the page cache.
#include "audio/AnalysisCache.h"
#include "audio/AudioMixerState.h"
#include "audio/DecodedAudioCache.h"
#include "audio/PageHold.h"
#include "audio/PagedCache.h"
#include "audio/PassReader.h"
#include "model/ResultBlock.h"

#include <algorithm>
#include <cmath>
#include <memory>

// Measures the pitch of the region as the plan plays it, not of the raw source: FindRegionPitch
// asks for windows through the callback, and PlayedWindow produces each one from the plan. Two
// channels are averaged to mono.
void AudioMixerState::FindRegionPitchStreamed(const CachedAudio& b, int frames, int rate, float& hz,
                                              float& confidence)
{
    hz = 0.0f;
    confidence = 0.0f;
    // Declared before hold, which is given a pointer to it: locals are destroyed in reverse order,
    // so the reader outlives the hold.
    std::unique_ptr<Paged::PassReader> reader;
    PageHold hold;
    if (b.stream) {
        const int r = PassThreads();
        reader = std::make_unique<Paged::PassReader>(b.stream, r, 2 * r);
        hold = PageHold(b.stream, reader.get());
    }
    const long long srcFrames = PlanSourceFrames(b);
    bool two = false;
    if (b.stream)
        two = b.stereo && b.stream->outChannels > 1;
    else if (b.memStream)
        two = b.stereo && (long long)b.memStream->right.size() >= srcFrames;
    std::vector<float> l, r, sl, sr;
    FindRegionPitch(
        frames, rate,
        [&](int start, int count, float* out) {
            PlayedWindow(b, hold, srcFrames, two, start, (long long)start + count, l, r, sl, sr);
            for (int i = 0; i < count; i++)
                out[i] = two ? 0.5f * (l[(size_t)i] + r[(size_t)i]) : l[(size_t)i];
        },
        hz, confidence);
}

// Sets b up to play the result's chunk map at the given ratio from the paged source, then fills in
// its analysis from the cache or by a fresh pass. Every failure returns before b is changed.
bool AudioMixerState::MakePitchedStreamed(ResultBlock& result, int rate, CachedAudio& b, float seconds,
                                          double ratio)
{
    // Written as a negated range so that a NaN ratio is refused too.
    if (rate <= 0 || !(ratio >= 0.25 && ratio <= 4.0) || result.fillChunks.empty())
        return false;
    int64_t reach = 0;
    for (const ResultBlock::FillChunkInfo& c : result.fillChunks)
        reach = std::max<int64_t>(reach, (int64_t)c.s + c.l);
    std::shared_ptr<Paged::Source> src =
        Paged::Cache::Get().Acquire(result.filepath, rate, result.fmt != 0, Paged::Mix, 0);
    // reach is the furthest source frame a chunk reads, so a source shorter than that cannot carry
    // the map.
    if (!src || !src->opened || src->srcChannels > 2 || src->frames < reach)
        return false;
    const int32_t g = (int32_t)((double)seconds * (double)rate);
    if (g <= 64)
        return false;
    // g counts plan frames and p played frames, rounded to nearest: 48,000 plan frames at ratio
    // 1.5 play in 32,000.
    const int32_t p = (int32_t)((double)g / ratio + 0.5);
    if (p <= 0)
        return false;

    b.stereo = src->outChannels > 1;
    b.spliceAt.clear();
    b.spliceWidth.clear();
    b.fillChunks.clear();
    b.chunks.clear();
    int64_t pos = 0;
    for (const ResultBlock::FillChunkInfo& c : result.fillChunks) {
        if (c.x > 0) {
            // The chunk starts c.x frames before pos, so the middle of its crossfade is pos - c.x
            // / 2. With pos 48,000, c.x 4,800 and g 96,000 the splice is at 0.475 with width 0.05.
            // As fractions of the plan, both hold at any ratio.
            const float at = (float)(pos - c.x / 2) / (float)g;
            if (at > 0.0f && at < 1.0f) {
                b.spliceAt.push_back(at);
                b.spliceWidth.push_back((float)c.x / (float)g);
            }
        }
        b.fillChunks.push_back({c.s, c.l, c.x});
        pos += (int64_t)c.l - c.x;
    }
    b.chunks = b.fillChunks;
    b.chunkCount = (int32_t)b.fillChunks.size();
    b.spliceCount = (int32_t)b.spliceAt.size();

    b.stream = src;
    b.memStream.reset();
    b.streamed = true;
    b.planned = false;
    b.planFrames = g;
    b.varispeed = ratio;
    b.playFrames = p;
    b.VIndex();
    b.chunkCursor = 0;
    b.frames = p;
    b.duration = std::min(result.duration, (float)p / (float)rate);

    AnalysisCache::Key key;
    // g, p and the ratio all enter the key, so one plan played at two speeds gets two records.
    const bool keyed = AnalysisCache::MakeKey(result.filepath, src->fileSize, src->modTime, rate, b.stereo,
                                              result.fillLoop, g, p, b.chunks, key, ratio);
    AnalysisCache::Analysis rec;
    // The fine count is p divided by kFineFrames, rounded up. A record with another count is
    // refused by Load and the analysis runs again.
    if (keyed && AnalysisCache::Load(key, (size_t)((p + CachedAudio::kFineFrames - 1) / CachedAudio::kFineFrames),
                                     CachedAudio::kOverviewBuckets, rec)) {
        AnalysisFromRecord(b, rec);
    } else {
        StreamAnalyze(b, p, rate, nullptr);
        if (keyed) {
            AnalysisCache::Analysis out;
            AnalysisToRecord(b, false, out);
            AnalysisCache::Store(key, out);
        }
    }
    b.resume.reset();
    return true;
}
