#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "bench/BenchProcess.h"
#include "bench/ProcStatus.h"
#include "conform/reconform/AAFSession.h"
#include "conform/reconform/ReconformJob.h"
#include "export/ExportAAF.h"
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "export/aaf/AAFWriter.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "platform/NumText.h"
#include "platform/UserDirs.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

// A film-scale return: 2,000 prints of two layers each, delivered by the
// export job as one AAF of 4,000 clips (a file per clip, handles of 0.1 s,
// the print in the prints ledger), returned as the mix's AAF over the same
// files with every tenth print moved, and reconformed into the session that
// made it (job and landing, as the window runs them). Beside it in the same
// run, the read of the returned AAF alone. Each runs in a child process of a
// slim parent, so each peak resident figure is that run's alone (the
// bench's own start-up memory included; baseline_MiB gives it).
//
// Counters: read_s, read_peak_MiB (the AAF read alone); reconform_s,
// reconform_peak_MiB; events, events_right (every event at its delivered
// time plus its move, to the sample, or to the nearest float where a float's
// step is longer); moved. Goal: reconform under 60 s and
// 1 GiB. The fixture (the delivery itself) is built in a child first and
// not timed; it writes about 260 MB under the scratch home.

namespace {

constexpr int kRfRate = 48000;
constexpr int kRfPrints = 2000;
constexpr double kRfEvery = 0.8, kRfLayer = 0.3, kRfSecondAt = 0.2;
constexpr int kRfSources = 20;

const std::string& RfHome()
{
    static const std::string s_home = "/tmp/tw_reconform_film_bench_" + std::to_string(getpid());
    return s_home;
}

// The move of print k, samples: every tenth moved.
int64_t RfMove(int k) { return k % 10 == 0 ? 1000 * (k % 7 + 1) - 3500 : 0; }

double RfNow() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The session the delivery was made from: event k at 1 + 0.8 k s, a layer
// at its time on the first row and one 0.2 s later on the second, each
// 0.3 s from a quarter second into one of 20 library sources.
void RfSession(std::vector<SyncEvent>& events, LayerList& results)
{
    events.clear();
    results.clear();
    for (int k = 0; k < kRfPrints; ++k) {
        SyncEvent e;
        e.time = (float)(1.0 + kRfEvery * k);
        e.duration = (float)(kRfSecondAt + kRfLayer);
        Num::CFormatTo(e.keywords, sizeof e.keywords, "fx%d", k);
        events.push_back(e);
        for (int l = 0; l < 2; ++l) {
            ResultBlock r;
            r.name = Num::CFormat("fx%d_%d", k, l);
            r.filepath = Num::CFormat("%s/library/src%02d.wav", RfHome().c_str(), (k * 2 + l) % kRfSources);
            r.group = 0;
            r.track = l;
            r.groupTrack = l;
            r.eventIdx = k;
            r.startTime = (float)(e.time + l * kRfSecondAt);
            r.duration = (float)kRfLayer;
            r.sourceOffset = 0.25f;
            r.sourceDuration = (float)kRfLayer;
            results.push_back(r);
        }
    }
}

void RfLayout()
{
    TrackLayout l;
    l.busCount = 1;
    for (int i = 0; i < TrackLayout::kMaxBuses; i++)
        l.busOrder[i] = i;
    std::snprintf(l.buses[0].name, sizeof l.buses[0].name, "FX");
    l.nextBusId = 1;
    eng.trackLayout = l;
}

std::vector<float> RfNoise(int64_t n, uint64_t seed)
{
    std::vector<float> out((size_t)n);
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    for (int64_t i = 0; i < n; ++i) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        out[(size_t)i] = 0.4f * ((float)(s >> 40) / (float)(1ull << 23) - 1.0f);
    }
    return out;
}

// The delivery and the mix's AAF on disk; false when any step failed.
bool RfFixture()
{
    std::filesystem::create_directories(RfHome() + "/library");
    std::vector<std::vector<float>> sources;
    for (int f = 0; f < kRfSources; ++f) {
        sources.push_back(RfNoise(kRfRate, 31 + (uint64_t)f));
        SF_INFO info{};
        info.samplerate = kRfRate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        SNDFILE* sf = sf_open(Num::CFormat("%s/library/src%02d.wav", RfHome().c_str(), f).c_str(), SFM_WRITE, &info);
        if (!sf)
            return false;
        sf_writef_float(sf, sources.back().data(), kRfRate);
        sf_close(sf);
    }
    std::vector<SyncEvent> events;
    LayerList results;
    RfSession(events, results);
    mixer.sampleRate = kRfRate;
    mixer.cacheReady.store(true);
    for (auto& g : mixer.busGain)
        g = 1.0f;
    mixer.masterGain = 1.0f;
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks.clear();
        for (size_t i = 0; i < results.size(); ++i) {
            const ResultBlock& r = results[i];
            CachedAudio b;
            b.uid = r.uid;
            b.start = r.startTime;
            b.duration = r.duration;
            b.frames = (int32_t)std::lround(kRfLayer * kRfRate);
            b.bus = 0;
            b.resultIndex = (int32_t)i;
            b.eventIndex = r.eventIdx;
            const std::vector<float>& src = sources[(size_t)((r.eventIdx * 2 + (int)(i % 2)) % kRfSources)];
            b.left.assign(src.begin() + kRfRate / 4, src.begin() + kRfRate / 4 + b.frames);
            mixer.blocks.push_back(std::move(b));
        }
    }
    RfLayout();
    eng.events = events;
    eng.results = results;
    eng.totalDuration = (float)(2.0 + kRfEvery * kRfPrints);
    ui.projectSampleRate = kRfRate;

    ExportJobSettings s;
    s.outputDir = RfHome() + "/sent";
    s.sessionName = "print";
    s.exportFormatAAF = true;
    s.exportFormatWAV = false;
    s.projectSampleRate = kRfRate;
    s.sessionLength = eng.totalDuration;
    s.handleDuration = 0.1f;
    s.busNames = {"FX"};
    s.version = "1.0";
    Files::MakeDirs(GetAppDataDir());
    g_exportAAFFake = nullptr;
    ui.exportDone.store(false);
    ui.exportFailed.store(false);
    ExportJob(s);
    if (!ui.exportDone.load() || ui.exportFailed.load())
        return false;

    // The mix: the delivered clips over the same files, every tenth print's
    // two clips moved.
    AafImportSession delivered;
    if (!ReadAAFSession(RfHome() + "/sent/print/print.aaf", RfHome() + "/read", delivered) ||
        delivered.clips.size() != 2 * (size_t)kRfPrints)
        return false;
    std::vector<std::string> files, names, trackNames = delivered.tracks;
    std::vector<int64_t> starts, lengths, offsets, fileLengths;
    std::vector<int32_t> tracks, fades;
    std::vector<float> gains;
    for (const AafImportClip& c : delivered.clips) {
        const int64_t ms = std::atoll(c.clipName.c_str() + c.clipName.rfind("-t") + 2);
        const int k = (int)std::lround(((double)ms / 1000.0 - 1.0) / kRfEvery - 0.1);
        Engine::ClipHeader h;
        if (!Engine::ReadClipHeaderCached(c.path, h))
            return false;
        files.push_back(c.path);
        names.push_back(c.clipName);
        starts.push_back(c.start + RfMove(k));
        lengths.push_back(c.length);
        offsets.push_back(c.sourceOffset);
        fileLengths.push_back(h.frames);
        tracks.push_back(c.trackIndex);
        fades.push_back(0);
        gains.push_back(1.0f);
    }
    std::filesystem::create_directories(RfHome() + "/mix");
    return BuildAAFFileWithHandles(RfHome() + "/mix/Mix.aaf", files, names, starts, lengths, offsets, fileLengths,
                                   tracks, trackNames, kRfRate, fades, fades, {}, {}, gains, nullptr, 24.0f, 0.0f,
                                   false);
}

struct RfFigures {
    bool ok = false;
    double seconds = 0.0;
    double peakMiB = 0.0, baselineMiB = 0.0;
    int32_t events = 0, right = 0;
};

// Runs body in a child with its peak reset; the figures it leaves.
template <class Body>
RfFigures RfInChild(Body body)
{
    RfFigures f;
    BenchInChildAs(
        [&](RfFigures& g) {
            BenchMuteStdout mute;
            malloc_trim(0);
            ProcResetPeak();
            g.baselineMiB = ProcStatusKiB("VmRSS") / 1024.0;
            const double t0 = RfNow();
            g.ok = body(g);
            g.seconds = RfNow() - t0;
            g.peakMiB = ProcStatusKiB("VmHWM") / 1024.0;
            return g.ok;
        },
        f);
    return f;
}

void BM_ReconformFilmReturn(benchmark::State& state)
{
    setenv("HOME", RfHome().c_str(), 1);
    setenv("XDG_DATA_HOME", (RfHome() + "/.local/share").c_str(), 1);
    struct Cleanup {
        ~Cleanup()
        {
            std::error_code ec;
            std::filesystem::remove_all(RfHome(), ec);
        }
    } cleanup;
    const RfFigures made = RfInChild([](RfFigures&) { return RfFixture(); });
    if (!made.ok) {
        state.SkipWithError("the delivery could not be made");
        return;
    }
    const std::string path = RfHome() + "/mix/Mix.aaf";
    RfFigures read, whole;
    for (auto _ : state) {
        read = RfInChild([&](RfFigures& g) {
            AafImportSession s;
            const bool ok = ReadAAFSession(path, RfHome() + "/media", s);
            g.events = (int32_t)s.clips.size();
            return ok;
        });
        whole = RfInChild([&](RfFigures& g) {
            std::vector<SyncEvent> events;
            LayerList results;
            RfSession(events, results);
            RfLayout();
            eng.events = events;
            eng.results = results;
            eng.totalDuration = (float)(2.0 + kRfEvery * kRfPrints);
            mixer.sampleRate = kRfRate;
            g_reconformName = "Mix.aaf";
            ReconformRunJob(path, RfHome() + "/media", ReconformFileKind::Aaf);
            ReconformLand();
            g.events = (int32_t)eng.events.size();
            for (int k = 0; k < kRfPrints && k < (int)eng.events.size(); ++k) {
                const double want = (double)events[(size_t)k].time + (double)RfMove(k) / kRfRate;
                // Within half a sample, or where a float falls nearest to it
                // (past 350 s its steps are longer than half a sample).
                const float near = (float)want;
                const double ulp = (double)std::nextafter(near, INFINITY) - (double)near;
                const double gap = std::fabs((double)eng.events.View()[(size_t)k].time - want);
                g.right += gap < 0.5 / kRfRate || gap <= 0.5 * ulp ? 1 : 0;
            }
            return true;
        });
    }
    if (!read.ok || !whole.ok) {
        state.SkipWithError("a child failed");
        return;
    }
    state.counters["read_s"] = read.seconds;
    state.counters["read_peak_MiB"] = read.peakMiB;
    state.counters["read_clips"] = read.events;
    state.counters["reconform_s"] = whole.seconds;
    state.counters["reconform_peak_MiB"] = whole.peakMiB;
    state.counters["baseline_MiB"] = whole.baselineMiB;
    state.counters["events"] = whole.events;
    state.counters["events_right"] = whole.right;
    int moved = 0;
    for (int k = 0; k < kRfPrints; ++k)
        moved += RfMove(k) != 0 ? 1 : 0;
    state.counters["moved"] = moved;
}
BENCHMARK(BM_ReconformFilmReturn)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
