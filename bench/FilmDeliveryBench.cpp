#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "bench/BenchProcess.h"
#include "bench/ProcStatus.h"
#include "dsp/Downmix.h"
#include "dsp/ReverbParams.h"
#include "export/ExportWAV.h"
#include "model/ResultBlock.h"
#include "model/TrackLayout.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

// A film-length WAV delivery end to end: a 7.1 96 kHz mixdown and its stems
// (the bus stem and the reverb stem) of a reel made of a few short events
// looping, each kind rendered and written in blocks. Run in a child process,
// it reports the child's peak resident memory (whole, and its growth over
// the session already in memory) and the delivery's write rate beside `dd`
// writing the same number of bytes to the same folder in the same run.
//
// The 10-minute reel writes about 3 GB, the 30-minute one about 9 GB, the
// 2-hour one about 38 GB; each kind's files are removed before the next, so
// at most 21 GB are on disk at once. All run only with TW_BENCH_BIG=1, into
// TW_BENCH_DIR (default /tmp).

namespace {

constexpr int kFdRate = 96000;

struct FdSession {
    std::unique_ptr<AudioMixerState> mixer = std::make_unique<AudioMixerState>();
    LayerList results;
    TrackLayout layout;
    ReverbParams reverb;
    float seconds = 0.0f;
};

void FdSetName(char* dst, size_t n, const char* src)
{
    std::memset(dst, 0, n);
    std::strncpy(dst, src, n - 1);
}

// Four events of 0.75 s (noise bursts and tones, one stereo) placed one after
// another every 8 s on one bus, the pattern looping to the end.
std::unique_ptr<FdSession> FdMakeSession(float seconds)
{
    auto s = std::make_unique<FdSession>();
    s->seconds = seconds;
    AudioMixerState& m = *s->mixer;
    m.sampleRate = kFdRate;
    m.cacheReady = true;
    for (auto& g : m.busGain)
        g = 0.8f;
    TrackLayout& L = s->layout;
    L.busCount = 1;
    for (int i = 0; i < TrackLayout::kMaxBuses; i++)
        L.busOrder[i] = i;
    FdSetName(L.buses[0].name, sizeof(L.buses[0].name), "FX");
    L.buses[0].tracks = 1;
    s->reverb.enabled = true;
    s->reverb.decay = 0.3f;

    const double eventSeconds = 0.75, every = 8.0;
    const int32_t frames = (int32_t)(eventSeconds * kFdRate);
    uint32_t seed = 99u;
    for (int k = 0; (k + 1) * every <= seconds; k++) {
        const int kind = k % 4;
        ResultBlock r;
        r.group = 0;
        r.track = 0;
        r.name = "event";
        s->results.push_back(r);
        CachedAudio b;
        b.start = (float)(k * every + 0.37 * kind);
        b.duration = (float)eventSeconds;
        b.frames = frames;
        b.bus = r.group;
        b.resultIndex = (int32_t)s->results.size() - 1;
        b.panManual = true;
        b.panX = (float)(kind - 1.5) / 1.5f;
        b.gain = 0.5f;
        b.reverbSend = 0.3f;
        b.stereo = kind == 3;
        b.left.resize((size_t)frames);
        if (b.stereo)
            b.right.resize((size_t)frames);
        for (int32_t i = 0; i < frames; i++) {
            seed = seed * 1664525u + 1013904223u;
            const float noise = (float)((int32_t)seed >> 8) / 8388608.0f;
            const float tone = (float)std::sin(2.0 * M_PI * (220.0 + 110.0 * kind) * i / kFdRate);
            b.left[(size_t)i] = kind == 1 ? tone : 0.6f * noise + 0.4f * tone;
            if (b.stereo)
                b.right[(size_t)i] = 0.6f * noise - 0.4f * tone;
        }
        m.blocks.push_back(std::move(b));
    }
    return s;
}

double FdNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Bytes of the regular files under dir (one level, plus "Tracks").
double FdFolderBytes(const std::string& dir)
{
    const std::string cmd = "du -sb '" + dir + "' 2>/dev/null";
    double bytes = 0.0;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "%lf", &bytes) != 1)
            bytes = 0.0;
        pclose(p);
    }
    return bytes;
}

void FdRun(const std::string& cmd)
{
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
}

struct FdFigures {
    double peakMiB = -1.0;    // VmHWM of the child
    double growthMiB = -1.0;  // VmHWM less VmRSS before the delivery
    double bytes = 0.0;       // delivered
    double seconds = 0.0;     // the delivery, both kinds
    double ddSeconds = 0.0;
};

void BM_FilmDelivery71(benchmark::State& state)
{
    const char* big = std::getenv("TW_BENCH_BIG");
    if (!big || std::strcmp(big, "1") != 0) {
        state.SkipWithError("set TW_BENCH_BIG=1 (10 GB written for 30 minutes, 40 GB for 2 hours)");
        return;
    }
    const float seconds = (float)state.range(0) * 60.0f;
    const char* base = std::getenv("TW_BENCH_DIR");
    for (auto _ : state) {
        FdFigures got;
        BenchInChildAs([&](FdFigures& f) {
            auto s = FdMakeSession(seconds);
            std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tw-filmbench-XXXXXX";
            std::vector<char> t(tmpl.begin(), tmpl.end());
            t.push_back('\0');
            const char* made = mkdtemp(t.data());
            const std::string dir = made ? made : "/tmp/tw-filmbench";
            malloc_trim(0);
            ProcResetPeak();
            const double before = ProcStatusKiB("VmRSS");
            bool ok = true;
            for (int kind = 0; kind < 2 && ok; kind++) {
                WavExportParams p;
                p.kind = kind;
                p.layoutIndex = Downmix::kTarget71;
                p.baseName = "Reel";
                p.reverb = &s->reverb;
                p.writeReverbStem = kind == 1;
                const std::string out = dir + "/out";
                double t0 = FdNow();
                ok = ExportWAV(out, s->results, *s->mixer, kFdRate, s->layout, s->seconds, p, 0.0f, 0.0f) > 0;
                f.seconds += FdNow() - t0;
                const double bytes = FdFolderBytes(out);
                f.bytes += bytes;
                FdRun("rm -rf '" + out + "'");
                // The same bytes through dd, flushed as the delivery's files are.
                t0 = FdNow();
                FdRun("dd if=/dev/zero of='" + dir + "/dd.bin' bs=1M count=" +
                      std::to_string((long long)(bytes / 1048576.0)) + " conv=fsync status=none");
                f.ddSeconds += FdNow() - t0;
                FdRun("rm -f '" + dir + "/dd.bin'");
            }
            const double peak = ProcStatusKiB("VmHWM");
            if (ok && before >= 0.0 && peak >= 0.0) {
                f.peakMiB = peak / 1024.0;
                f.growthMiB = (peak - before) / 1024.0;
            }
            FdRun("rm -rf '" + dir + "'");
            return true;
        }, got);
        if (got.peakMiB < 0.0) {
            state.SkipWithError("child failed");
            return;
        }
        state.counters["peak_MiB"] = got.peakMiB;
        state.counters["growth_MiB"] = got.growthMiB;
        state.counters["GB_written"] = got.bytes / 1e9;
        state.counters["delivery_MB/s"] = got.seconds > 0.0 ? got.bytes / 1e6 / got.seconds : 0.0;
        state.counters["dd_MB/s"] = got.ddSeconds > 0.0 ? got.bytes / 1e6 / got.ddSeconds : 0.0;
        state.counters["realtime_x"] = got.seconds > 0.0 ? (double)seconds / got.seconds : 0.0;
    }
}
BENCHMARK(BM_FilmDelivery71)->Arg(10)->Arg(30)->Arg(120)->ArgName("minutes")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
