#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "bench/ProcStatus.h"
#include "dsp/Downmix.h"
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "tests/support/WavFixture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <malloc.h>
#include <string>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

// The whole export job on its own thread's work, one WAV kind at a time:
// stereo mix, 5.1 mix, stems (with the reverb stem), tracks and clips. The
// session has three buses (the first declares two stereo track slots, so the
// delivery fit runs and folds), reverb sends on every layer and about twelve
// layers sounding at once. The counters come from the job's timing log: the
// kind's step and its parts (render with levels, write, post-write), the
// ledger step (keep, report, prints, sidecar) and the keep inside it, the
// whole run, the real-time factor, and the peak resident growth of the run
// beside frames x channels x 4 bytes of the delivered width.
//
// Two layers stand for the sources that take other paths: layer 1 is a 5.1
// file (the 5.1 mix reads its six channels back from disk, the others use
// its cached downmix) and layer 2 a loop fill walking a 3 s stereo file in
// crossfaded chunks (the 5.1 mix reads its windows from the file).
//
// CPU time is the whole process's (the job's worker threads included).
//
// By default the session is 60 s with 15 layers. TW_BENCH_BIG=1 makes it the
// 10-minute session with 150 layers (mono layers, about 1.4 GB of cache).

namespace {

constexpr int kEjRate = 48000;

// TW_BENCH_KEEP=1 leaves each run's delivery (and the bench's home) in
// place, to compare the files of two builds.
bool EjKeep()
{
    const char* keep = std::getenv("TW_BENCH_KEEP");
    return keep && std::strcmp(keep, "1") == 0;
}

const std::string& EjHome()
{
    static const std::string s_home = "/tmp/tw_exportjob_bench_" + std::to_string(getpid());
    static struct Cleanup {
        ~Cleanup()
        {
            if (EjKeep())
                return;
            std::error_code ec;
            std::filesystem::remove_all(s_home, ec);
        }
    } s_cleanup;
    setenv("HOME", s_home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (s_home + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (s_home + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (s_home + "/.cache").c_str(), 1);
    return s_home;
}

bool EjBig()
{
    const char* big = std::getenv("TW_BENCH_BIG");
    return big && std::strcmp(big, "1") == 0;
}

// Noise from a running seed, within +-amp.
float EjNoise(uint32_t& seed, float amp)
{
    seed = seed * 1664525u + 1013904223u;
    return (float)((int32_t)seed >> 8) / 8388608.0f * amp;
}

// Layer 1: a 5.1 source file of the layer's length; the cached block holds
// its six channels and a stereo downmix, as a loaded native block does.
void EjNativeSurround(ResultBlock& r, CachedAudio& b, double len)
{
    const int64_t frames = (int64_t)(len * kEjRate);
    std::vector<float> interleaved((size_t)frames * 6);
    uint32_t seed = 5151u;
    for (float& v : interleaved)
        v = EjNoise(seed, 0.3f);
    WavFixture::Spec spec;
    spec.channels = 6;
    spec.rate = kEjRate;
    spec.bits = 24;
    spec.frames = frames;
    spec.container = WavFixture::Container::WavEx;
    spec.channelMask = 0x3F;
    spec.samples = interleaved;
    const std::string path = EjHome() + "/sources/surround 5.1.wav";
    if (!WavFixture::Write(path, spec))
        std::fprintf(stderr, "could not write %s\n", path.c_str());
    r.name = "Surround bed";
    r.filepath = path;
    r.sourceOffset = 0.0f;
    r.sourceDuration = (float)len;
    r.fmt = 2;
    r.srcFmt = 2;
    b.nativeChannels.assign(6, std::vector<float>((size_t)frames));
    for (int64_t f = 0; f < frames; f++)
        for (int c = 0; c < 6; c++)
            b.nativeChannels[(size_t)c][(size_t)f] = interleaved[(size_t)(f * 6 + c)];
    b.nativeRoles = {Downmix::L, Downmix::R, Downmix::C, Downmix::LFE, Downmix::Ls, Downmix::Rs};
    b.nativeLoaded = true;
    b.stereo = true;
    b.left.resize((size_t)frames);
    b.right.resize((size_t)frames);
    const auto& n = b.nativeChannels;
    for (size_t f = 0; f < (size_t)frames; f++) {
        b.left[f] = 0.5f * (n[0][f] + 0.7071f * (n[2][f] + n[4][f]));
        b.right[f] = 0.5f * (n[1][f] + 0.7071f * (n[2][f] + n[5][f]));
    }
}

// Layer 2: a loop fill over a 3 s stereo file, chunks of 2.5 s with 0.25 s
// crossfades starting alternately at 0 and 0.4 s; the cached block holds the
// walk, as the fill render leaves it.
void EjLoopFill(ResultBlock& r, CachedAudio& b, double len)
{
    const int32_t srcFrames = 3 * kEjRate;
    std::vector<float> interleaved((size_t)srcFrames * 2);
    uint32_t seed = 303u;
    for (float& v : interleaved)
        v = EjNoise(seed, 0.4f);
    const std::string path = EjHome() + "/sources/loop.wav";
    WavFixture::Spec spec;
    spec.channels = 2;
    spec.rate = kEjRate;
    spec.bits = 24;
    spec.frames = srcFrames;
    spec.samples = interleaved;
    if (!WavFixture::Write(path, spec))
        std::fprintf(stderr, "could not write %s\n", path.c_str());
    r.name = "Loop fill";
    r.filepath = path;
    r.procMode = ProcMode::Fill;
    r.fillLoop = true;
    r.sourceOffset = 0.0f;
    r.sourceDuration = 3.0f;
    const int32_t total = (int32_t)(len * kEjRate);
    const int32_t L = kEjRate * 5 / 2, X = kEjRate / 4;
    b.stereo = true;
    b.fillLoop = true;
    b.left.assign((size_t)total, 0.0f);
    b.right.assign((size_t)total, 0.0f);
    int64_t P = 0;
    for (int k = 0; P < total; k++) {
        const int32_t x = k == 0 ? 0 : X;
        const int32_t s0 = (k % 2) * (kEjRate * 2 / 5);
        b.fillChunks.push_back({s0, L, x});
        r.fillChunks.push_back({s0, L, x});
        const int64_t out0 = P - x;
        for (int32_t j = 0; j < L && out0 + j < total; j++) {
            const size_t o = (size_t)(out0 + j);
            const size_t i = (size_t)(s0 + j) * 2;
            const float g = j < x ? (float)j / (float)x : 1.0f;
            b.left[o] = b.left[o] * (1.0f - g) + interleaved[i] * g;
            b.right[o] = b.right[o] * (1.0f - g) + interleaved[i + 1] * g;
        }
        P += L - x;
    }
    b.chunkCount = (int32_t)b.fillChunks.size();
}

// Fills the session globals once: layers of equal length spread so that
// about twelve overlap at any time.
float EjSession()
{
    static float s_seconds = 0.0f;
    if (s_seconds > 0.0f)
        return s_seconds;
    const float seconds = EjBig() ? 600.0f : 60.0f;
    const int layers = EjBig() ? 150 : 15;
    const double len = seconds * 12.0 / layers;
    Files::MakeDirs(EjHome() + "/sources");
    mixer.blocks.clear();
    mixer.sampleRate = kEjRate;
    mixer.cacheReady = true;
    for (auto& g : mixer.busGain)
        g = 0.8f;
    mixer.masterGain = 1.0f;
    TrackLayout L;
    L.busCount = 3;
    for (int i = 0; i < TrackLayout::kMaxBuses; i++)
        L.busOrder[i] = i;
    const char* names[3] = {"FX", "Amb", "Foley"};
    for (int i = 0; i < 3; i++)
        std::snprintf(L.buses[i].name, sizeof(L.buses[i].name), "%s", names[i]);
    L.buses[0].tracks = 2;
    L.buses[0].slotCount = 1;
    L.buses[0].slots[0].n = 2;
    L.buses[0].slots[0].fmt = 1;
    eng.trackLayout = L;
    std::vector<SyncEvent> events((size_t)layers);
    LayerList results;
    uint32_t seed = 917u;
    for (int k = 0; k < layers; k++) {
        const double start = (seconds - len) * k / std::max(1, layers - 1);
        events[(size_t)k].time = (float)start;
        events[(size_t)k].duration = (float)len;
        ResultBlock r;
        r.name = "Layer " + std::to_string(k);
        r.group = k % 3;
        r.track = k % 2;
        r.fmt = 1;
        r.eventIdx = k;
        r.startTime = (float)start;
        r.duration = (float)len;
        results.push_back(r);
        CachedAudio b;
        b.uid = r.uid;
        b.start = (float)start;
        b.duration = (float)len;
        b.frames = (int32_t)(len * kEjRate);
        b.bus = r.group;
        b.resultIndex = k;
        b.eventIndex = k;
        b.reverbSend = 0.3f;
        b.panManual = true;
        b.panX = (float)((k % 7) - 3) / 3.0f;
        b.gain = 0.3f;
        if (k == 1) {
            EjNativeSurround(r, b, len);
        } else if (k == 2) {
            EjLoopFill(r, b, len);
        } else {
            b.left.resize((size_t)b.frames);
            for (float& v : b.left)
                v = EjNoise(seed, 0.5f);
        }
        results.back() = r;
        mixer.blocks.push_back(std::move(b));
    }
    eng.events = events;
    eng.results = results;
    eng.totalDuration = seconds;
    ui.projectSampleRate = kEjRate;
    s_seconds = seconds;
    return s_seconds;
}

// The milliseconds of the timing log's step line ending in label, or -1.
double EjStepMs(const std::string& log, const std::string& label)
{
    size_t at = 0;
    while ((at = log.find("ms  " + label + "\n", at)) != std::string::npos) {
        size_t begin = log.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        return std::strtod(log.c_str() + begin, nullptr);
    }
    return -1.0;
}

void BM_ExportJobKind(benchmark::State& state)
{
    const int kind = (int)state.range(0); // 0 stereo mix, 1 5.1 mix, 2 stems, 3 tracks, 4 clips
    const std::string home = EjHome();
    Files::MakeDirs(home + "/.local/share");
    const float seconds = EjSession();
    static const char* kSteps[5] = {"WAV mix", "WAV mix", "WAV stems", "WAV tracks", "WAV clips"};
    static const int kChannels[5] = {2, 6, 2, 2, 2};
    double stepMs = 0.0, renderMs = 0.0, writeMs = 0.0, postWriteMs = 0.0, keepMs = 0.0, ledgerMs = 0.0;
    double totalMs = 0.0, peakMiB = 0.0;
    int runs = 0;
    for (auto _ : state) {
        const std::string dir = home + "/out-" + std::to_string(kind) + "-" + std::to_string(runs);
        ExportJobSettings s;
        s.outputDir = dir;
        s.sessionName = "Bench";
        s.exportFormatAAF = false;
        s.exportWavMixdown = kind <= 1;
        s.exportWavStems = kind == 2;
        s.exportWavTracks = kind == 3;
        s.exportWavClips = kind == 4;
        s.exportReverbStem = kind == 2;
        s.exportWavLayout = kind == 1 ? 1 : 0;
        s.projectSampleRate = kEjRate;
        s.sessionLength = seconds;
        s.busNames = {"FX", "Amb", "Foley"};
        s.writeProvenanceFile = true;
        s.version = "1.0";
        ui.exportDone.store(false);
        ui.exportFailed.store(false);
        g_exportCancel.store(false);
        malloc_trim(0);
        double before = -1.0;
        if (ProcResetPeak())
            before = ProcStatusKiB("VmRSS");
        // The job's own lines stay out of the report.
        std::fflush(stdout);
        const int savedOut = dup(1);
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0)
            dup2(devNull, 1);
        ExportJob(s);
        std::fflush(stdout);
        if (savedOut >= 0) {
            dup2(savedOut, 1);
            close(savedOut);
        }
        if (devNull >= 0)
            close(devNull);
        const double peak = ProcStatusKiB("VmHWM");
        if (ui.exportFailed.load()) {
            state.SkipWithError("export failed");
            break;
        }
        const std::string log = g_exportTiming;
        stepMs += EjStepMs(log, kSteps[kind]);
        renderMs += EjStepMs(log, "  render");
        writeMs += EjStepMs(log, "  write");
        postWriteMs += EjStepMs(log, "  post-write");
        keepMs += EjStepMs(log, "  keep");
        ledgerMs += EjStepMs(log, "ledger, note, finish");
        // Step lines only: the indented parts are inside their step's time.
        for (size_t at = 0; at < log.size();) {
            char* rest = nullptr;
            const double ms = std::strtod(log.c_str() + at, &rest);
            if (std::strncmp(rest, " ms    ", 7) != 0)
                totalMs += ms;
            const size_t nl = log.find('\n', at);
            at = nl == std::string::npos ? log.size() : nl + 1;
        }
        if (before >= 0.0 && peak >= 0.0)
            peakMiB = std::max(peakMiB, (peak - before) / 1024.0);
        if (EjKeep()) {
            std::fprintf(stderr, "kept %s\n", dir.c_str());
        } else {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
        runs++;
    }
    if (runs == 0)
        return;
    state.counters["step_ms"] = stepMs / runs;
    state.counters["render_ms"] = renderMs / runs;
    state.counters["write_ms"] = writeMs / runs;
    state.counters["postwrite_ms"] = postWriteMs / runs;
    state.counters["keep_ms"] = keepMs / runs;
    state.counters["ledger_ms"] = ledgerMs / runs;
    state.counters["job_ms"] = totalMs / runs;
    state.counters["realtime_x"] = seconds * 1000.0 / std::max(1e-3, totalMs / runs);
    state.counters["peak_MiB"] = peakMiB;
    state.counters["buffers_MiB"] = (double)seconds * kEjRate * kChannels[kind] * 4.0 / 1048576.0;
}
BENCHMARK(BM_ExportJobKind)
    ->DenseRange(0, 4)
    ->ArgName("kind")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

} // namespace
