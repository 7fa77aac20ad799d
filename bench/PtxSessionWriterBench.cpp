// The Pro Tools session writer over a whole delivery, on the test builder's
// templates: range(0) clips on 48 tracks in 8 folders, each clip its own
// mono essence file (a WAV header whose data chunk only claims the audio),
// clips of 1 to 1.1 s with every fourth crossfading into the one before,
// fades on a third, gain on a fifth, clip-gain automation on a tenth, EQ on
// an eighth of the blocks, and 100 markers. Counters: the call's seconds,
// per kind of operation its milliseconds and milliseconds per call, and the
// session's size. Each operation is one pass over the session, so the total
// grows with clips times session size. Goal to calibrate: 2,000 clips well
// inside the export's essence write for as many clips. Measured on the
// 15-core machine at load 21 to 23: 500 clips 0.52 s (0.40 MB), 2,000 clips
// 4.6 s (1.46 MB; a sub-clip 1.3 ms, a file 0.48 ms), 8,000 clips 81 s
// (5.7 MB; a sub-clip 6.4 ms, a file 1.7 ms); ExportAAFBench's essence write
// of 2,000 clips took 49 s in the same hour.
#include "export/ExportProgress.h"
#include "export/protools/PtxSessionWriter.h"
#include "tests/export/protools/PtxDriverKit.h"
#include "tests/support/PtxBuilder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kPwbRate = 48000;
constexpr int kPwbTracks = 48;

// A mono 24-bit WAV header with frames claimed and none written.
bool PwbWav(const std::string& path, uint32_t frames)
{
    std::vector<uint8_t> b;
    auto le = [&](uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            b.push_back((uint8_t)(v >> (8 * i)));
    };
    auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
    tag("RIFF");
    le(36 + 3ull * frames, 4);
    tag("WAVE");
    tag("fmt ");
    le(16, 4);
    le(1, 2), le(1, 2), le(kPwbRate, 4), le(3 * kPwbRate, 4), le(3, 2), le(24, 2);
    tag("data");
    le(3ull * frames, 4);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

struct PwbDelivery {
    std::string root, templates, session, path;
    PTXSessionOptions options;
    std::vector<std::string> files, clipNames, trackNames, busNames;
    std::vector<int64_t> starts, lengths, offsets;
    std::vector<int32_t> tracks, trackBuses, fadeIns, fadeOuts;
    std::vector<AAFClipAutomation> automation;
    std::vector<float> gains;
    std::vector<AAFMarker> markers;
    AAFMultichannelPlan plan;
    int64_t start = 3600LL * kPwbRate;
};

bool PwbMake(PwbDelivery& d, int clips)
{
    d.root = (std::filesystem::temp_directory_path() /
              ("tw-ptx-writer-bench-" + std::to_string(getpid()) + "-" + std::to_string(clips)))
                 .string();
    d.templates = d.root + "/templates";
    d.session = d.root + "/Bench";
    d.path = d.session + "/Bench.ptx";
    std::filesystem::create_directories(d.templates);
    std::filesystem::create_directories(d.session + "/Audio Files");
    d.options.templatesFolder = d.templates;
    d.options.version = "0.1.0";
    for (int b = 0; b < 8; b++) {
        d.busNames.push_back("Bus " + std::string(1, (char)('A' + b)));
        d.options.busColours.push_back(0x204060 + 0x101010 * b);
    }
    for (int t = 0; t < kPwbTracks; t++) {
        d.trackNames.push_back(t % 5 == 0 ? "FX" : "Track " + std::to_string(t));
        d.trackBuses.push_back(t / 6);
    }
    const int blocks = (clips + 1) / 2;
    for (int b = 0; b < blocks; b++) {
        DeconEQ::Settings eq;
        if (b % 8 == 0)
            eq.lowCut = 80.0f + (float)(b % 5) * 20.0f;
        d.options.clipEQ.push_back(eq);
        d.options.blockColours.push_back(b % 3 == 0 ? 0 : 0x800000 + 0x3311 * b);
    }
    std::vector<int64_t> nextOnTrack(kPwbTracks, 0);
    for (int i = 0; i < clips; i++) {
        const int t = i % kPwbTracks;
        const int k = i / kPwbTracks;
        const int64_t length = kPwbRate + (int64_t)(i % 5) * 1200;
        const int64_t at = k % 4 == 3 ? nextOnTrack[(size_t)t] - 480 : nextOnTrack[(size_t)t] + 12000;
        nextOnTrack[(size_t)t] = at + length;
        const std::string name = "clip " + std::to_string(i) + ".wav";
        const std::string file = d.session + "/Audio Files/" + name;
        if (!PwbWav(file, (uint32_t)(length + 2 * kPwbRate)))
            return false;
        d.files.push_back(file);
        d.clipNames.push_back(name);
        d.starts.push_back(d.start + at);
        d.lengths.push_back(length);
        d.offsets.push_back(kPwbRate);
        d.tracks.push_back(t);
        d.fadeIns.push_back(i % 3 == 0 ? 480 : 0);
        d.fadeOuts.push_back(i % 3 == 0 ? 960 : 0);
        AAFClipAutomation a;
        if (i % 10 == 0) {
            a.present = true;
            for (int p = 0; p < AAFClipAutomation::kPoints; p++)
                a.factors[p] = 0.5f + 0.5f * (float)((p * 7) % 64) / 64.0f;
        }
        d.automation.push_back(a);
        d.gains.push_back(i % 5 == 0 ? 0.7f : 1.0f);
        d.plan.groupKeys.push_back((int64_t)(i / 2) << 20);
        d.plan.seats.push_back(0);
    }
    for (int m = 0; m < 100; m++)
        d.markers.push_back(AAFMarker{d.start + (int64_t)m * 3 * kPwbRate, "Marker at " + std::to_string(3 * m) + " s"});
    return true;
}

void BM_BuildPTXFile48Tracks(benchmark::State& state)
{
    const int clips = (int)state.range(0);
    PwbDelivery d;
    if (!PwbMake(d, clips)) {
        state.SkipWithError("could not write the essence headers");
        return;
    }
    PtxTest::TemplateKit kit(d.templates);
    g_exportCancel.store(false);
    double seconds = 0;
    for (auto _ : state) {
        std::filesystem::remove(d.path);
        std::string note;
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = BuildPTXFile(d.path, d.options, d.files, d.clipNames, d.starts, d.lengths, d.offsets, d.tracks,
                                     d.trackNames, d.trackBuses, d.busNames, kPwbRate, d.fadeIns, d.fadeOuts,
                                     d.automation, d.gains, d.markers, d.plan, d.start, 25.0f, false, note);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);
        if (!ok) {
            state.SkipWithError(note.c_str());
            break;
        }
    }
    const Ptx::WriterTimes& t = Ptx::WriterTimesForThisThread();
    state.counters["total s"] = seconds;
    state.counters["session MB"] = (double)t.sessionBytes / 1e6;
    for (int k = 0; k < Ptx::WriterTimes::kKinds; k++) {
        const auto kind = (Ptx::WriterTimes::Kind)k;
        if (t.calls[k] == 0)
            continue;
        const std::string name = Ptx::WriterTimeName(kind);
        state.counters[name + " ms"] = t.ms[k];
        state.counters[name + " ms/op"] = t.ms[k] / t.calls[k];
    }
    std::filesystem::remove_all(d.root);
}

BENCHMARK(BM_BuildPTXFile48Tracks)->Arg(500)->Arg(2000)->Arg(8000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);

} // namespace
