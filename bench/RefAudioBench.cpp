/*
 * Times two halves of a movie's sound path: loading the audio track, with and without the disk
 * cache, and mixing loaded samples into output blocks. The load benchmark first points the cache
 * environment at a per-process folder, then gets or makes its test movie, derives the cache key
 * and loads repeatedly with stdout silenced. The mix benchmark needs no movie: it publishes a
 * synthetic minute of noise through the global active track and volume, and clears both when done.
 */
#include "bench/ProcStatus.h"
#include "picture/RefAudioCache.h"
#include "picture/VideoRefAudio.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/TestShell.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

// The movie's sound as the loader gets it: the first load decodes (44.1 kHz
// AAC stereo to 48 kHz) and writes the disk cache, the cached load reads it
// back. A 10-minute movie always; TW_BENCH_BIG=1 adds a 60-minute one. The
// movies are made by the ffmpeg tool on first use (a tiny picture, so the
// time is the sound's). Peak RSS is the process's high-water mark so far.
// VideoMixRefAudio is measured per output frame at 48 and 44.1 kHz.

namespace {

const std::string& RaHome()
{
    static const std::string s_home = "/tmp/tw_refaudio_bench_" + std::to_string(getpid());
    // Constructed after s_home, so destroyed before it: the path is still valid when the folder is
    // removed at exit.
    static struct Cleanup {
        ~Cleanup()
        {
            std::error_code ec;
            std::filesystem::remove_all(s_home, ec);
        }
    } s_cleanup;
    setenv("HOME", s_home.c_str(), 1);
    setenv("XDG_CACHE_HOME", (s_home + "/.cache").c_str(), 1);
    return s_home;
}

// Returns the path of a movie kept between runs, or an empty string when ffmpeg is absent or
// fails.
std::string RaMovie(int minutes)
{
    const std::string path = MovieFixture::Folder() + "/bench_refaudio_" + std::to_string(minutes) + "min.mp4";
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0)
        return path;
    if (!TestShell::HaveTool("ffmpeg"))
        return {};
    ::mkdir(MovieFixture::Folder().c_str(), 0755);
    // Encoding goes to a side file renamed only on success, so an interrupted run cannot leave a
    // partial movie that passes the size check above. The name still ends in .mp4 because ffmpeg
    // picks the container from it.
    const std::string tmp = path + ".part.mp4";
    const std::string d = std::to_string(minutes * 60);
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i color=c=black:s=32x18:r=1:d=" +
                            d + " -f lavfi -i \"sine=f=440:sample_rate=44100:d=" + d +
                            "\" -ac 2 -c:v libx264 -preset ultrafast -c:a aac -b:a 128k '" + tmp + "' 2>&1";
    int status = -1;
    TestShell::Run(cmd, &status);
    if (status != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return {};
    }
    return path;
}

// The loader's lines would flood the report.
struct RaQuiet {
    int saved = -1;
    RaQuiet()
    {
        // Flushed before the switch so text already buffered reaches the real stdout; the
        // destructor flushes again so the silenced text goes to /dev/null.
        std::fflush(stdout);
        saved = ::dup(1);
        const int devNull = ::open("/dev/null", O_WRONLY);
        if (devNull >= 0) {
            ::dup2(devNull, 1);
            ::close(devNull);
        }
    }
    ~RaQuiet()
    {
        std::fflush(stdout);
        if (saved >= 0) {
            ::dup2(saved, 1);
            ::close(saved);
        }
    }
};

void BM_RefAudioLoad(benchmark::State& state)
{
    const int minutes = (int)state.range(0);
    const bool cached = state.range(1) != 0;
    // Tested before the movie is made, so a skipped case costs no encoding.
    if (minutes > 10) {
        const char* big = std::getenv("TW_BENCH_BIG");
        if (!big || std::strcmp(big, "1") != 0) {
            state.SkipWithError("set TW_BENCH_BIG=1 for the 60-minute movie");
            return;
        }
    }
    RaHome();
    const std::string path = RaMovie(minutes);
    if (path.empty()) {
        state.SkipWithError("the ffmpeg tool cannot make the movie");
        return;
    }
    RefAudioCache::Key key;
    if (!RefAudioCache::MakeKey(path.c_str(), key)) {
        state.SkipWithError("no key");
        return;
    }
    RaQuiet quiet;
    std::atomic<bool> cancel{false};
    std::atomic<float> progress{0.0f};
    bool capped = false;
    // An untimed load first, so the cached case does not depend on an earlier case having filled
    // the cache.
    if (cached && !LoadRefAudio(path.c_str(), capped, cancel, progress)) {
        state.SkipWithError("load failed");
        return;
    }
    int64_t frames = 0;
    for (auto _ : state) {
        // Each load may write the cache file again, so it is deleted before every uncached
        // iteration, off the clock.
        if (!cached) {
            state.PauseTiming();
            ::unlink(RefAudioCache::FileFor(key).c_str());
            state.ResumeTiming();
        }
        std::shared_ptr<VideoRefAudio> a = LoadRefAudio(path.c_str(), capped, cancel, progress);
        if (!a) {
            state.SkipWithError("load failed");
            break;
        }
        frames = a->frames;
        // Releasing the samples is kept out of the timing: ten minutes is 28,800,000 stereo
        // frames, about 115 MB of 16-bit samples.
        state.PauseTiming();
        a.reset();
        state.ResumeTiming();
    }
    state.counters["audio_s"] = (double)frames / 48000.0;
    state.counters["peak_rss_MiB"] = ProcStatusKiB("VmHWM") / 1024.0;
}
BENCHMARK(BM_RefAudioLoad)
    ->ArgNames({"minutes", "cached"})
    ->Args({10, 0})
    ->Args({10, 1})
    ->Args({60, 0})
    ->Args({60, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

void BM_VideoMixRefAudio(benchmark::State& state)
{
    const int rate = (int)state.range(0);
    auto a = std::make_shared<VideoRefAudio>();
    a->frames = 60 * 48000;
    a->samples.resize((size_t)a->frames * 2);
    // A fixed seed gives every run the same noise.
    std::mt19937 rng(7);
    for (int16_t& s : a->samples)
        s = (int16_t)(rng() & 0xffff);
    VideoSetActiveRefAudio(a);
    g_videoRefVolume.store(0.8f);
    const int n = 256;
    std::vector<float> l(n), r(n);
    double t = 0.0;
    for (auto _ : state) {
        VideoMixRefAudio(l.data(), r.data(), n, t, rate);
        benchmark::DoNotOptimize(l.data());
        benchmark::DoNotOptimize(r.data());
        // Time advances by one block, 256 / 48000 = 5.33 ms at 48 kHz, and wraps after 59 s so a
        // block never reaches the end of the 60 s track.
        t += (double)n / rate;
        if (t > 59.0)
            t = 0.0;
    }
    VideoSetActiveRefAudio(nullptr);
    g_videoRefVolume.store(0.0f);
    state.SetItemsProcessed(state.iterations() * n);
    // Frames per second, inverted into seconds per frame.
    state.counters["s_per_frame"] =
        benchmark::Counter((double)state.iterations() * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VideoMixRefAudio)->ArgName("rate")->Arg(48000)->Arg(44100);

} // namespace
