#include "audio/cache/AnalysisCache.h"
#include "audio/cache/CachedAudio.h"
#include "audio/stream/PagedCache.h"
#include "audio/stream/PassReader.h"
#include "tests/support/WavFixture.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>
#include <unistd.h>

// The streaming substrate: page decodes feed playback of long sources and
// every background pass over them; frame reads run on the audio thread for
// every streamed block; the cache file saves whole passes. Items are pages
// (decodes, passes), frames (reads) or sources (residency).

namespace {

std::string BenchDir()
{
    static std::string s_dir;
    if (s_dir.empty()) {
        char dir[] = "/tmp/tw_bench_pagedXXXXXX";
        if (mkdtemp(dir))
            s_dir = dir;
    }
    return s_dir;
}

// A file of `seconds` written once per process.
std::string File(const std::string& name, int rate, int channels, double seconds)
{
    const std::string p = BenchDir() + "/" + name;
    if (access(p.c_str(), R_OK) != 0) {
        WavFixture::Spec s;
        s.channels = channels;
        s.rate = rate;
        s.bits = 24;
        s.frames = (int64_t)(seconds * rate);
        s.gen = WavFixture::Sine(330.0, rate, 0.4);
        WavFixture::Write(p, s);
    }
    return p;
}

// One reader's decode rate: pages of a 60 s stereo file decoded in order into
// one reused page, as a reader thread does.
void BM_PageDecode(benchmark::State& state, int fileRate)
{
    Paged::Cache cache;
    auto src = cache.Acquire(File("decode_" + std::to_string(fileRate) + ".wav", fileRate, 2, 60.0), 48000, true,
                             Paged::Mix, 0);
    if (!src) {
        state.SkipWithError("no source");
        return;
    }
    Paged::Page page;
    int32_t p = 0;
    for (auto _ : state) {
        src->Decode(p, page);
        benchmark::DoNotOptimize(page.data);
        p = (p + 1) % src->pageCount;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_PageDecode, rate48k, 48000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PageDecode, rate44k1, 44100)->Unit(benchmark::kMillisecond);

// After a seek: the time until 50 sources have the 6 s ahead of the
// playhead resident, with the cache's two readers.
void BM_ResidentAfterSeek(benchmark::State& state)
{
    std::vector<std::string> paths;
    for (int i = 0; i < 50; i++)
        paths.push_back(File("seek_" + std::to_string(i) + ".wav", 48000, 2, 10.0));
    for (auto _ : state) {
        Paged::Cache cache;
        std::vector<std::shared_ptr<Paged::Source>> srcs;
        for (const std::string& p : paths)
            srcs.push_back(cache.Acquire(p, 48000, true, Paged::Mix, 0));
        const int64_t at = 2 * 48000, ahead = 6 * 48000;
        uint64_t want = 0;
        for (const auto& s : srcs) {
            cache.Want(s, at, at + ahead, 0.0);
            want += (uint64_t)(((at + ahead - 1) >> Paged::kPageShift) - (at >> Paged::kPageShift) + 1);
        }
        while (cache.Snapshot().residentPages < want)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_ResidentAfterSeek)->Unit(benchmark::kMillisecond)->UseRealTime();

// A background pass front to back through a pass reader with 0, 2 or 4
// threads of its own.
void BM_PassReaderPass(benchmark::State& state)
{
    Paged::Cache cache;
    auto src = cache.Acquire(File("pass.wav", 44100, 2, 60.0), 48000, true, Paged::Mix, 0);
    if (!src) {
        state.SkipWithError("no source");
        return;
    }
    for (auto _ : state) {
        Paged::PassReader reader(src, (int)state.range(0), 6);
        for (int32_t p = 0; p < src->pageCount; p++)
            benchmark::DoNotOptimize(reader.Get(p).get());
    }
    state.SetItemsProcessed(state.iterations() * src->pageCount);
}
BENCHMARK(BM_PassReaderPass)->Arg(0)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The audio thread's frame reads of a streamed plan over resident pages:
// chunks of 2 s joined by 50 ms crossfades.
void BM_StreamFrameReads(benchmark::State& state)
{
    Paged::Cache cache;
    auto src = cache.Acquire(File("frames.wav", 48000, 2, 60.0), 48000, true, Paged::Mix, 0);
    if (!src) {
        state.SkipWithError("no source");
        return;
    }
    for (int32_t p = 0; p < src->pageCount; p++)
        cache.GetSync(src, p, true);
    CachedAudio b;
    int64_t pos = 0;
    for (int k = 0; k < 25; k++) {
        const int32_t x = k ? 2400 : 0;
        b.AddFillChunk((k * 37 % 25) * 96000, 96000, x);
        b.chunkStarts.push_back(pos - x);
        pos += 96000 - x;
    }
    b.planFrames = (int32_t)pos;
    b.playFrames = b.planFrames;
    b.stereo = true;
    b.streamed = true;
    b.stream = src;
    int32_t cursor = 0, f = 0;
    float l, r, sum = 0.0f;
    for (auto _ : state) {
        for (int i = 0; i < 4096; i++) {
            b.VFrame(f, l, r, cursor);
            sum += l + r;
            if (++f >= b.planFrames)
                f = 0;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_StreamFrameReads);

// A block analysis record of a 10-minute block stored and loaded.
void BM_AnalysisCacheRoundTrip(benchmark::State& state)
{
    setenv("XDG_CACHE_HOME", BenchDir().c_str(), 1);
    AnalysisCache::Key key;
    AnalysisCache::MakeSourceKey("/snd/bench.wav", 1, 2, "|48000|1|0|f3|o0|i0|c0", 1, key);
    AnalysisCache::Analysis a;
    const size_t fine = 600 * 48000 / 256;
    a.finePeak.assign(fine, 0.5f);
    a.fineMs.assign(fine, 0.25f);
    a.overviewPeak.assign(2048, 0.5f);
    a.overviewRms.assign(2048, 0.25f);
    a.spectrumHop = 0.25f;
    a.spectrumLevels.assign(2400 * 31, -3000);
    a.spectrumTonality.assign(31, 50);
    AnalysisCache::Analysis back;
    for (auto _ : state) {
        AnalysisCache::Store(key, a);
        benchmark::DoNotOptimize(AnalysisCache::Load(key, fine, 2048, back));
    }
}
BENCHMARK(BM_AnalysisCacheRoundTrip)->Unit(benchmark::kMillisecond);

} // namespace
