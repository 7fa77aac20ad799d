// Layers of Bed events: a long stretch of ambience assembled from sections of
// one file. A layer replays the chunk map its result carries (extended when
// the event grew) or walks a new one; with streaming on it plays that map
// from the page cache and holds no samples, and its analysis comes from the
// analysis cache or one pass over the stream.
#include "audio/cache/SampleMath.h"
#include "audio/cache/AnalysisCache.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/DecodedAudioCache.h"
#include "audio/stream/PagedCache.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Frames of `seconds` at rate, the seconds taken as a float as stored.
int64_t NetLength(const std::vector<ResultBlock::FillChunkInfo>& map)
{
    // The first x frames of a chunk overlap the chunk before it, so they add no length. Two chunks
    // of 48000 frames, the second with x of 2400, play 93600 frames.
    int64_t n = 0;
    for (const ResultBlock::FillChunkInfo& c : map)
        n += (int64_t)c.l - c.x;
    return n;
}

// Returns the source frame just past the farthest chunk, or 0 for an empty map. Chunks need not be
// in source order, so the last one may not reach farthest.
int64_t MapReach(const std::vector<ResultBlock::FillChunkInfo>& map)
{
    int64_t e = 0;
    for (const ResultBlock::FillChunkInfo& c : map)
        e = std::max<int64_t>(e, (int64_t)c.s + c.l);
    return e;
}

// Replaces the map stored in the result with the chunks the buffer holds, so that the next load
// can replay them.
void StorePlayed(ResultBlock& result, const CachedAudio& b)
{
    result.fillChunks.clear();
    for (const CachedAudio::FillChunk& c : b.fillChunks)
        result.fillChunks.push_back({c.s, c.l, c.x});
}

} // namespace

// An FNV-1a hash of the file id, or of the bare file name when there is no id, so moving the file
// to another folder keeps the seed. The event does not affect it. The top bit is cleared to keep
// the value non-negative as an int.
int AudioMixerState::BedLayerSeed(const ResultBlock& result, const SyncEvent& event)
{
    (void)event;
    std::string name = result.fileId;
    if (name.empty()) {
        const size_t cut = result.filepath.find_last_of("/\\");
        name = cut == std::string::npos ? result.filepath : result.filepath.substr(cut + 1);
    }
    uint32_t h = 0x811C9DC5u;
    for (unsigned char c : name) {
        h ^= c;
        h *= 16777619u;
    }
    return (int)(h & 0x7FFFFFFFu);
}

// Sets b up to play the result's stored map from pages, then fills in its analysis. The checks
// that can fail come before b is touched, so after a false return the caller can go on to its next
// way of making the layer with the same b.
bool AudioMixerState::MakeBedLayerStreamed(ResultBlock& result, int rate, CachedAudio& b, double seconds,
                                           long long frames, const CachedAudio::StreamPrior* prior)
{
    if (rate <= 0)
        return false;
    std::shared_ptr<Paged::Source> src =
        Paged::Cache::Get().Acquire(result.filepath, rate, result.fmt != 0, Paged::Mix, 0);
    // A source that ends before the farthest chunk cannot play the map. A chunk of 100000 frames
    // starting at 50000 needs at least 150000 frames.
    const int64_t reach = MapReach(result.fillChunks);
    if (!src || !src->opened || src->frames < reach)
        return false;

    b.stereo = src->outChannels > 1;
    b.spliceAt.clear();
    b.spliceWidth.clear();
    b.spliceCount = 0;
    b.chunks.clear();
    for (const ResultBlock::FillChunkInfo& c : result.fillChunks)
        b.chunks.push_back({c.s, c.l, c.x});
    b.stream = src;
    b.memStream.reset();
    b.streamed = true;
    b.planned = true;
    b.fillLoop = result.fillLoop;
    b.SetVarispeed(1.0);
    // The plan may run well past the bed: planFrames covers the seconds asked for, while frames is
    // the length that will be heard.
    b.planFrames = FramesOfSeconds(rate, seconds);
    b.playFrames = b.planFrames;
    b.VIndex();
    b.chunkCursor = 0;

    // Only the heard part is measured. For a 10 s bed with a fresh 25 s plan, that is about 480000
    // of 1200000 frames at 48000 Hz.
    const int32_t analysed = (int32_t)std::clamp<long long>(frames, 0, b.planFrames);
    AnalysisCache::Key key;
    // Size and modification time are in the key, so a changed file misses its old record, as does
    // another chunk map or length. Without a key the analysis is neither loaded nor stored.
    const bool keyed = AnalysisCache::MakeKey(result.filepath, src->fileSize, src->modTime, rate, b.stereo,
                                              b.fillLoop, b.planFrames, analysed, b.chunks, key, 1.0);
    AnalysisCache::Analysis rec;
    // Rounds up so that a partly filled last block counts. If kFineFrames were 256, 1000 frames
    // would need 4 blocks.
    const size_t fine = (size_t)(((int64_t)b.planFrames + CachedAudio::kFineFrames - 1) / CachedAudio::kFineFrames);
    if (keyed && AnalysisCache::Load(key, fine, CachedAudio::kOverviewBuckets, rec)) {
        AnalysisFromRecord(b, rec);
        // A resume left from before would describe another plan. It is rebuilt only if the record
        // carries measures and its extra bytes divide evenly into points; otherwise the analysis
        // is still used, without a resume.
        b.resume.reset();
        constexpr size_t kPoint = sizeof(CachedAudio::StreamResume::Point);
        if (!rec.measures.empty() && rec.extra.size() % kPoint == 0) {
            auto res = std::make_shared<CachedAudio::StreamResume>();
            // The resume carries the identity of the source and the exact plan alongside its
            // measurements, so that it can be matched against them later.
            res->path = src->path;
            res->key = src->key;
            res->fileSize = src->fileSize;
            res->modTime = src->modTime;
            res->rate = rate;
            res->stereo = b.stereo;
            res->chunks = b.chunks;
            res->chunkStarts = b.chunkStarts;
            res->total = b.planFrames;
            res->analysed = analysed;
            res->blockValues = std::move(rec.measures);
            res->points.resize(rec.extra.size() / kPoint);
            // With no points both pointers may be null, which memcpy does not allow even for zero
            // bytes.
            if (!res->points.empty())
                std::memcpy((void*)res->points.data(), rec.extra.data(), rec.extra.size());
            b.resume = std::move(res);
        }
    } else {
        StreamAnalyze(b, analysed, rate, prior);
        if (keyed) {
            AnalysisCache::Analysis out;
            AnalysisToRecord(b, true, out);
            AnalysisCache::Store(key, out);
        }
    }

    // The analysis's own overview is finer than one derived from the envelope.
    std::vector<float> keepPeak = b.overviewPeak, keepRms = b.overviewRms;
    b.FitToPlayedFrames((int)std::clamp<long long>(frames, 0, INT32_MAX), result.duration, true);
    b.overviewPeak = std::move(keepPeak);
    b.overviewRms = std::move(keepRms);
    b.StampOverview();

    // The native channels are optional: if they cannot be opened, the layer still plays from the
    // mix. They follow the same chunk map, so they must reach as far as the mix did.
    std::shared_ptr<Paged::Source> native =
        Paged::Cache::Get().Acquire(result.filepath, rate, true, Paged::Native, 0);
    if (native && native->opened && native->frames >= reach) {
        b.nativeStream = native;
        b.nativeRoles = native->roles;
        b.nativeLoaded = true;
        b.nativeAmbiX = false;
        b.scatterStems = false;
    }
    StorePlayed(result, b);
    return true;
}

// Tries the cheapest source first: the stored map over pages, the same map in memory, a new walk
// over pages, then a new walk in memory. planPlayed is set when a stored map or a walk over pages
// is played, walkedPaged only for the latter. Both stay false after a walk in memory, even though
// that succeeds.
bool AudioMixerState::MakeBedLayer(ResultBlock& result, int rate, CachedAudio& b, const SyncEvent& event,
                                   bool streamAllowed, bool mayWalkPaged, const CachedAudio::StreamPrior* prior,
                                   bool& planPlayed, bool& walkedPaged)
{
    planPlayed = false;
    walkedPaged = false;
    if (rate <= 0)
        return false;
    const int seed = BedLayerSeed(result, event);
    const float dur = std::max(result.duration, 0.05f);
    // The walk covers 15 s more than the bed, which leaves the plan material beyond the played
    // length.
    const float want = 15.0f + dur;
    const int32_t target = FramesOfSeconds(rate, dur);
    // A map may fall 0.05 s short before it counts as too short. At 48000 Hz, a 10 s bed of 480000
    // frames accepts a map of 477600.
    const int32_t slack = (int32_t)(0.05 * rate);
    const bool stereo = result.fmt != 0;

    // 1. A stored map short of the bed is extended first. One that cannot be
    // (its source is offline) stays stored: only a fresh walk that succeeds
    // below replaces it.
    bool haveMap = !result.fillChunks.empty();
    int64_t net = NetLength(result.fillChunks);
    if (haveMap && net < (int64_t)target - slack) {
        if (ExtendFillMap(result, rate, want, seed))
            net = NetLength(result.fillChunks);
        else
            haveMap = false;
    }

    bool replayedInMemory = false;
    if (haveMap && net >= (int64_t)target - slack) {
        // 2. Stored map streamed from pages.
        const double secs = std::clamp((double)net / (double)rate, (double)dur, (double)want);
        if (streamAllowed && MakeBedLayerStreamed(result, rate, b, secs, target, prior)) {
            planPlayed = true;
            StoreReopenAnalysis(result, rate, b);
            return true;
        }
        // 3. Replayed in memory from one shared read of the source.
        const double len = FillReadSeconds(std::max((double)want, (double)MapReach(result.fillChunks) / rate));
        std::shared_ptr<const RawAudioEntry> mem =
            ReadResampledShared(result.filepath, result.sourceOffset, (float)len, rate, stereo);
        // A failure here ends the attempt instead of falling through to a new walk, so the stored
        // map is not replaced.
        if (!mem || mem->left.empty() ||
            !ReplayFillFromChunkMap(result, rate, b, &mem->left, &mem->right, mem->stereo, (float)secs))
            return false;
        // Handed over only after the replay, which reads its samples through mem.
        b.memStream = std::move(mem);
        b.memStreamSeconds = (float)len;
        planPlayed = true;
        replayedInMemory = true;
    }

    if (!replayedInMemory) {
        // 4. A fresh walk over the page cache, streamed.
        if (streamAllowed && mayWalkPaged && result.sourceOffset == 0.0f) {
            // A walk over pages records starts as frames of the whole file, while a stored map
            // counts from sourceOffset. The two agree only at offset 0, hence the condition above.
            std::shared_ptr<Paged::Source> src =
                Paged::Cache::Get().Acquire(result.filepath, rate, stereo, Paged::Mix, 0);
            CachedAudio walked;
            if (src && WalkFillPaged(src, result.filepath, want, rate, seed, result.fillLoop, walked)) {
                // MakeBedLayerStreamed takes its plan from the result, so the new map has to be in
                // place before the call. The old one is kept aside and put back if streaming
                // fails.
                std::vector<ResultBlock::FillChunkInfo> kept = result.fillChunks;
                result.fillChunks.clear();
                for (const CachedAudio::FillChunk& c : walked.fillChunks)
                    result.fillChunks.push_back({c.s, c.l, c.x});
                if (MakeBedLayerStreamed(result, rate, b, want, target, nullptr)) {
                    planPlayed = true;
                    walkedPaged = true;
                    StoreReopenAnalysis(result, rate, b);
                    return true;
                }
                result.fillChunks = std::move(kept);
            }
        }
        // 5. A fresh walk in memory.
        if (!LoadAudioFill(result.filepath, result.sourceOffset, want, rate, stereo, b, seed, result.fillLoop))
            return false;
        if (result.sourceOffset == 0.0f) {
            const float len = FillReadSeconds(std::max((double)want, 0.0));
            // Keeps the source at hand for later use. If this read fails the layer is still good,
            // and the length is set to 0 to match the null pointer.
            b.memStream = ReadResampledShared(result.filepath, 0.0f, len, rate, stereo);
            b.memStreamSeconds = b.memStream ? len : 0.0f;
        }
    }

    // 6. In memory: the walked chunks are the plan; trimmed to the bed.
    b.chunks = b.fillChunks;
    b.planned = true;
    b.fillLoop = result.fillLoop;
    b.BuildFineEnvelope();
    b.FitToPlayedFrames(target, result.duration, true);
    // Done after the trim, so the result carries the chunks as they stand in the finished buffer.
    StorePlayed(result, b);
    return true;
}

// Leaves b in one of three states. With pitched true, b streams a new plan made for the shift.
// With pitched false and b.streamed false, b holds plain samples that the caller still has to
// varispeed and measure. If the shift is within 0.01 semitone or the rate is invalid, b keeps its
// plan.
void AudioMixerState::TuneStreamedBedLayer(ResultBlock& result, int rate, CachedAudio& b, const SyncEvent* events,
                                           int eventCount, ScaleType scale, int root, bool& pitched)
{
    pitched = false;
    if (rate <= 0)
        return;
    float hz = 0.0f, conf = 0.0f;
    FindRegionPitchStreamed(b, b.frames, rate, hz, conf);
    ApplyRegionPitch(result, events, eventCount, scale, root, hz, conf);
    if (std::fabs(result.pitchShift) <= 0.01f)
        return;

    // A layer shifted up uses its source faster: 12 semitones give a ratio of 2, so a 5 s block
    // needs 10 s of source.
    const double ratio = std::exp2((double)result.pitchShift / 12.0);
    const double secs = ratio * (double)result.duration;
    // The pitched plan is built aside, so b is still intact for the fallback below if the walk
    // fails. For a 5 s block, a shift of 12 semitones is 5 s off and is walked again; one of 0.1
    // semitone is about 0.03 s off and goes to the fallback.
    CachedAudio scratch;
    if (std::fabs((double)b.frames - secs * rate) > 0.05 * rate && b.stream &&
        RewalkPitchedStreamed(result, b.stream, rate, ratio, scratch)) {
        b.stereo = scratch.stereo;
        b.spliceAt = std::move(scratch.spliceAt);
        b.spliceWidth = std::move(scratch.spliceWidth);
        b.spliceCount = scratch.spliceCount;
        b.fillChunks = std::move(scratch.fillChunks);
        b.chunkCount = scratch.chunkCount;
        b.chunks = std::move(scratch.chunks);
        b.chunkStarts = std::move(scratch.chunkStarts);
        b.stream = std::move(scratch.stream);
        b.planFrames = scratch.planFrames;
        b.varispeed = scratch.varispeed;
        b.variKernel = std::move(scratch.variKernel);
        b.playFrames = scratch.playFrames;
        b.frames = scratch.frames;
        b.duration = scratch.duration;
        b.finePeak = std::move(scratch.finePeak);
        b.fineMs = std::move(scratch.fineMs);
        b.overviewPeak = std::move(scratch.overviewPeak);
        b.overviewRms = std::move(scratch.overviewRms);
        b.StampOverview();
        b.loudness = scratch.loudness;
        b.peak = scratch.peak;
        b.spectrum = std::move(scratch.spectrum);
        // The in-memory source and the resume belong to the plan just replaced and would not match
        // the new chunks.
        b.memStream.reset();
        b.resume.reset();
        b.streamed = true;
        b.planned = false;
        b.chunkCursor = 0;
        pitched = true;
        return;
    }

    // Within 0.05 s (or no pitched plan): the plan becomes samples, for the
    // caller to varispeed and measure.
    b.MaterializePlanInto(b.left, b.right, b.planFrames);
    // The stream is let go only now, after the plan has been turned into samples.
    b.streamed = false;
    b.stream.reset();
    b.chunkStarts.clear();
    b.resume.reset();
    // The old measurements were made on the unshifted plan, so both get values outside the normal
    // range until the caller measures again.
    b.loudness = -1000.0f;
    b.peak = -1.0f;
}
