// The loop-fill walk over a paged source: the in-memory walk's decisions,
// reading through pages, recording only the chunk map. Its memory is a pass
// reader's window and a ring of about two seconds, whatever the block's
// length; region and features are kept in the analysis cache so later walks
// of the same file skip both passes.
#include "audio/cache/AnalysisCache.h"
#include "audio/generators/FillWalk.h"
#include "audio/stream/PageHold.h"
#include "audio/stream/PagedCache.h"
#include "audio/stream/PassReader.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

bool AudioMixerState::WalkFillPaged(const std::shared_ptr<Paged::Source>& source, const std::string& path,
                                    float length, int rate, int32_t groupTrack, bool fillLoop, CachedAudio& out)
{
    if (!source || !source->opened || source->frames < 1 || source->frames > INT32_MAX || rate < 1)
        return false;
    // Read no further than the in-memory walk would: a longer file is walked
    // through a view cut at that length, so both walks see the same source.
    std::shared_ptr<Paged::Source> src = source;
    const int64_t limit = (int64_t)((double)FillReadSeconds((double)length) * (double)source->srcRate);
    if (source->srcFrames > limit) {
        Paged::Cache& cache = source->cache ? *source->cache : Paged::Cache::Get();
        src = cache.Acquire(source->path, source->mixRate, source->stereo, Paged::Mix, limit);
        if (!src || src->srcFrames != limit || src->frames > INT32_MAX)
            return false;
    }
    const int64_t n = src->frames;

    const unsigned hw = Seams::HardwareThreads();
    const int builders = std::max(1, (int)Paged::BuildersActive.load(std::memory_order_relaxed));
    const int w = std::max(1, (hw < 4 ? 1 : (int)hw - 2) / builders);
    const int threads = std::min(4, w);

    try {
        Paged::PassReader reader(src, threads, 2 * threads);
        PagedL pl{PageHold(src, &reader), n};

        CachedAudio walked;
        walked.stereo = src->outChannels > 1;

        AnalysisCache::Key key;
        const bool keyed = AnalysisCache::MakeSourceKey(path, src->fileSize, src->modTime, src->key, (int32_t)n, key);
        AnalysisCache::SourceWalk rec;
        bool store = true;
        int32_t start = 0, end = 0;
        if (keyed && AnalysisCache::LoadSource(key, rec) && rec.regionStart >= 0 && rec.regionStart <= rec.regionEnd &&
            rec.regionEnd <= n) {
            start = rec.regionStart;
            end = rec.regionEnd;
            store = false;
        } else {
            FillSafeRegion(pl, rate, start, end);
            rec = AnalysisCache::SourceWalk{};
            rec.regionStart = start;
            rec.regionEnd = end;
        }
        auto analyze = [&](int32_t& hop, int32_t& window, std::vector<FillFeature>& features) {
            if (rec.flag) {
                hop = rec.value0;
                window = rec.value1;
                features.resize(rec.features.size());
                for (size_t i = 0; i < features.size(); i++) {
                    const AnalysisCache::SourceWalk::Feature& f = rec.features[i];
                    features[i] = {f.start, f.rms, f.centroid, f.highRatio, f.zcr};
                }
                return;
            }
            FillAnalyze(pl, rate, start, end, hop, window, features);
            rec.flag = 1;
            rec.value0 = hop;
            rec.value1 = window;
            rec.features.resize(features.size());
            for (size_t i = 0; i < features.size(); i++) {
                const FillFeature& f = features[i];
                rec.features[i] = {f.start, f.rms, f.centroid, f.highRatio, f.zcr};
            }
            store = true;
        };
        FillMapSink<PagedL> sink(pl, (int64_t)(2.0 * rate) + 1024);
        FillWalk(pl, n, start, end, analyze, path, 0.0f, length, rate, groupTrack, fillLoop, sink, walked);
        if (keyed && store)
            AnalysisCache::StoreSource(key, rec);
        if (walked.fillChunks.empty())
            return false;
        out.stereo = walked.stereo;
        out.fillChunks = std::move(walked.fillChunks);
        out.spliceAt = std::move(walked.spliceAt);
        out.spliceWidth = std::move(walked.spliceWidth);
        out.frames = walked.frames;
        out.chunkCount = walked.chunkCount;
        out.spliceCount = walked.spliceCount;
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[Mixer] Paged fill walk failed (%s): %s\n", e.what(), path.c_str());
        return false;
    }
}
