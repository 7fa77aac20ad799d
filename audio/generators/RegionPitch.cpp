// Region pitch of streamed plans, plans played at a varispeed ratio straight
// from the page cache, and fills walked over pages and tuned from them.
#include "audio/cache/AnalysisCache.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/DecodedAudioCache.h"
#include "audio/stream/PageHold.h"
#include "audio/stream/PagedCache.h"
#include "audio/stream/PassReader.h"
#include "model/ResultBlock.h"

#include <algorithm>
#include <cmath>
#include <memory>

// Feeds the pitch finder through a callback that mixes each window it asks for to mono, so the
// plan need not first be rendered to a buffer. Both outputs are zeroed first. The page reader
// exists only for a plan with a stream; without one, PlayedWindow is handed an empty hold.
void AudioMixerState::FindRegionPitchStreamed(const CachedAudio& b, int frames, int rate, float& hz,
                                              float& confidence)
{
    hz = 0.0f;
    confidence = 0.0f;
    std::unique_ptr<Paged::PassReader> reader;
    PageHold hold;
    if (b.stream) {
        const int r = PassThreads();
        reader = std::make_unique<Paged::PassReader>(b.stream, r, 2 * r);
        hold = PageHold(b.stream, reader.get());
    }
    const long long srcFrames = PlanSourceFrames(b);
    bool two = false;
    // Two channels are averaged only when the plan is stereo and the source really holds a second
    // one. A memory source must have a right channel that covers the whole plan, or the left is
    // used alone.
    if (b.stream)
        two = b.stereo && b.stream->outChannels > 1;
    else if (b.memStream)
        two = b.stereo && (long long)b.memStream->right.size() >= srcFrames;
    // Declared outside the callback so the buffers keep their capacity from one window to the
    // next.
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

// Turns the chunk map in result into a plan in b that reads the paged source at the given ratio.
// All refusals come before the first write to b, so on false the caller's b is unchanged; keep new
// checks above that point.
bool AudioMixerState::MakePitchedStreamed(ResultBlock& result, int rate, CachedAudio& b, float seconds,
                                          double ratio)
{
    // Written as a negated range so that a NaN ratio is refused too.
    if (rate <= 0 || !(ratio >= 0.25 && ratio <= 4.0) || result.fillChunks.empty())
        return false;
    // The furthest source frame that a chunk reads, summed in 64 bits so start plus length cannot
    // overflow. A source shorter than this is refused.
    int64_t reach = 0;
    for (const ResultBlock::FillChunkInfo& c : result.fillChunks)
        reach = std::max<int64_t>(reach, (int64_t)c.s + c.l);
    std::shared_ptr<Paged::Source> src =
        Paged::Cache::Get().Acquire(result.filepath, rate, result.fmt != 0, Paged::Mix, 0);
    if (!src || !src->opened || src->srcChannels > 2 || src->frames < reach)
        return false;
    // g counts source frames and p the frames played: 3 seconds at 48000 and ratio 1.5 give g =
    // 144000 and p = 96000.
    const int32_t g = (int32_t)((double)seconds * (double)rate);
    if (g <= 64)
        return false;
    const int32_t p = (int32_t)((double)g / ratio + 0.5);
    if (p <= 0)
        return false;

    b.stereo = src->outChannels > 1;
    b.spliceAt.clear();
    b.spliceWidth.clear();
    b.fillChunks.clear();
    b.chunks.clear();
    int64_t pos = 0;
    // x is the overlap with the chunk before, and a splice is marked at its middle as a fraction
    // of g. Two chunks of 1000 frames, the second with x = 200, put the mark at 900 and end the
    // map at 1800.
    for (const ResultBlock::FillChunkInfo& c : result.fillChunks) {
        if (c.x > 0) {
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
    b.SetVarispeed(ratio);
    b.playFrames = p;
    b.VIndex();
    b.chunkCursor = 0;
    b.frames = p;
    // The plan may come out shorter than the block asked for, but is never reported as longer.
    b.duration = std::min(result.duration, (float)p / (float)rate);

    AnalysisCache::Key key;
    // The ratio and both frame counts go into the key along with the chunks, so the same map at
    // another speed is not given this analysis.
    const bool keyed = AnalysisCache::MakeKey(result.filepath, src->fileSize, src->modTime, rate, b.stereo,
                                              result.fillLoop, g, p, b.chunks, key, ratio);
    AnalysisCache::Analysis rec;
    // The expected count of fine steps is rounded up, so one frame beyond a full step counts as
    // another step.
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

// Walks the source for a new chunk map, lends it to result while make runs, and keeps it only if
// make succeeds. The map's net length must equal frames exactly, since make plans for that count.
bool AudioMixerState::WalkPagedMap(ResultBlock& result, const std::shared_ptr<Paged::Source>& source, int rate,
                                   float seconds, long long frames, const std::function<bool()>& make)
{
    CachedAudio walked;
    if (!source || !WalkFillPaged(source, result.filepath, seconds, rate, result.groupTrack, result.fillLoop, walked))
        return false;
    int64_t net = 0;
    for (const CachedAudio::FillChunk& c : walked.fillChunks)
        net += (int64_t)c.l - c.x;
    // A walk of chunks that add up to nothing stands only for no frames.
    if (net != frames || (net == 0 && !walked.fillChunks.empty()))
        return false;
    // The old map is moved aside, not copied. It must go back when make returns false, or result
    // would describe audio that was never made.
    std::vector<ResultBlock::FillChunkInfo> kept = std::move(result.fillChunks);
    result.fillChunks.clear();
    for (const CachedAudio::FillChunk& c : walked.fillChunks)
        result.fillChunks.push_back({c.s, c.l, c.x});
    if (make())
        return true;
    result.fillChunks = std::move(kept);
    return false;
}

bool AudioMixerState::RewalkPitchedStreamed(ResultBlock& result, const std::shared_ptr<Paged::Source>& source,
                                            int rate, double ratio, CachedAudio& b)
{
    // The walk, the check and the plan all count the frames of the same
    // float seconds, so a long plan is not refused for a rounding frame.
    const float secs = (float)(ratio * (double)result.duration);
    // A block of 2 seconds at ratio 1.5 needs 3 seconds of source, so the walk covers 144000
    // frames at 48000 and the plan plays them in 96000.
    return WalkPagedMap(result, source, rate, secs, (long long)((double)secs * rate),
                        [&] { return MakePitchedStreamed(result, rate, b, secs, ratio); });
}

// Walks the fill at its unshifted length, measures the pitch of that walk, then builds the final
// plan from the shift found. The work runs as the callback of WalkPagedMap, which puts the chunk
// map back on failure; the pitch fields are put back here.
bool AudioMixerState::StreamFillTuned(ResultBlock& result, int rate, CachedAudio& b, const SyncEvent* events,
                                      int eventCount, ScaleType scale, int root, float seconds, long long frames,
                                      bool unpitchedAllowed, bool& pitched)
{
    pitched = false;
    if (rate <= 0)
        return false;
    // The pitch is read back from the pages, so the source must give the
    // detection what the in-memory read would: one or two channels.
    std::shared_ptr<Paged::Source> src =
        Paged::Cache::Get().Acquire(result.filepath, rate, result.fmt != 0, Paged::Mix, 0);
    if (!src || !src->opened || src->srcChannels < 1 || src->srcChannels > 2)
        return false;

    const float keptHz = result.regionPitchHz, keptCents = result.regionPitchCents;
    const float keptConfidence = result.regionPitchConfidence, keptCorrection = result.scaleCorrection;
    const float keptShift = result.pitchShift;
    const int32_t keptNote = result.regionPitchNote;
    auto tune = [&] {
        // The walk as a plan of its own, read only for the pitch.
        CachedAudio probe;
        probe.stereo = src->outChannels > 1;
        probe.stream = src;
        probe.streamed = true;
        for (const ResultBlock::FillChunkInfo& c : result.fillChunks)
            probe.chunks.push_back({c.s, c.l, c.x});
        probe.planFrames = (int32_t)frames;
        probe.playFrames = probe.planFrames;
        probe.VIndex();
        float hz = 0.0f, conf = 0.0f;
        FindRegionPitchStreamed(probe, (int)frames, rate, hz, conf);
        ApplyRegionPitch(result, events, eventCount, scale, root, hz, conf);

        bool made = false;
        // A shift of a hundredth of a semitone or less counts as none. The unpitched layer is no
        // fallback for a pitched plan that fails.
        if (std::fabs(result.pitchShift) > 0.01f) {
            const double ratio = std::exp2((double)result.pitchShift / 12.0);
            // The walked map is reused if its length is within 50 ms of what the ratio needs. With
            // 2 seconds at 48000 and a shift of 12, the ratio is 2 and 192000 frames are needed
            // against 96000 walked, so the source is walked again.
            if (std::fabs((double)frames - ratio * (double)result.duration * rate) <= 0.05 * rate)
                made = MakePitchedStreamed(result, rate, b, seconds, ratio);
            else
                made = RewalkPitchedStreamed(result, src, rate, ratio, b);
            pitched = made;
        } else if (unpitchedAllowed) {
            made = MakeBedLayerStreamed(result, rate, b, seconds, frames, nullptr);
        }
        if (!made) {
            result.regionPitchHz = keptHz;
            result.regionPitchNote = keptNote;
            result.regionPitchCents = keptCents;
            result.regionPitchConfidence = keptConfidence;
            result.scaleCorrection = keptCorrection;
            result.pitchShift = keptShift;
        }
        return made;
    };
    return WalkPagedMap(result, src, rate, seconds, frames, tune);
}
