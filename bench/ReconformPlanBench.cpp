#include "bench/BenchProcess.h"
#include "bench/ProcStatus.h"
#include "conform/reconform/ReconformRun.h"
#include "documents/PrintIdentity.h"
#include "documents/PrintLedger.h"
#include "export/DeliveryWav.h"
#include "platform/NumText.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// The whole reconform plan of a returned session: 200 print clips of 30 s,
// each traced through the prints ledger, located in its delivered file and
// placed. The 200 delivered clips take 18 delivered files in turn (as the
// matching bench does), so the audio read stays near a gigabyte. Arg 0: every
// returned file untouched (exact); 1: every one low-passed (correlated).
// Counters: milliseconds per stage (trace, match, host pieces, placement)
// and the peak resident set. Run pinned to two cores with
// --benchmark_filter=ReconformPlan.
// BM_ReconformDeliveryLookUp: the moved delivery's look-up beside 100,000
// entries, stopped at its cap.
//
// Measured pinned to two cores of the shared 15-core machine: exact, 1.65 s
// in all at a load average of 10-16 (trace 1.45 s, most of it reading the
// ledger record once per clip; match 0.16 s; host pieces and placement under
// 2 ms), 2.4 s at 21-32; 508 MiB peak. Processed, 28.2 s at 10-16 (trace
// 1.68 s, match 26.5 s), 39-56 s at 21-32; 609 MiB (each window here is a
// 30 s delivered file, so blocks of 2^20). Since the record is read once per
// print and the audio a batch of clips at a time, exact: 2.4 s at 26-29
// (trace 34 ms; match 2.36 s, which now reads the files, each batch its
// own); 253 MiB peak. The look-up: 44 ms, stopped at
// 50,000 entries with its warning.

namespace {

constexpr int64_t kRpbRate = 48000;
constexpr int kRpbClips = 200, kRpbFiles = 18;

std::vector<float> RpbBursts(int64_t count, uint64_t seed)
{
    std::vector<float> out((size_t)count);
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    for (int64_t i = 0; i < count; ++i) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        const double noise = (double)(s >> 40) / (double)(1ull << 23) - 1.0;
        const int64_t at = i % 12000;
        const double env = at < 9600 ? 0.2 * (1.0 - std::cos(2.0 * M_PI * (double)at / 9600.0)) : 0.01;
        out[(size_t)i] = (float)(noise * env);
    }
    return out;
}

// A scratch home of its own, so the ledger written here is removed at exit.
const std::string& RpbHome()
{
    static const std::string s_home = "/tmp/tw_reconform_plan_bench_" + std::to_string(getpid());
    static struct Cleanup {
        ~Cleanup()
        {
            std::error_code ec;
            std::filesystem::remove_all(s_home, ec);
        }
    } s_cleanup;
    setenv("HOME", s_home.c_str(), 1);
    setenv("XDG_DATA_HOME", (s_home + "/.local/share").c_str(), 1);
    return s_home;
}

// A returned session and the delivered session it came from, on disk in the
// scratch home, whose ledger holds the print.
struct RpbFixture {
    std::string home;
    AafImportSession returned, delivered;
    explicit RpbFixture(int mode)
    {
        home = RpbHome() + "/run" + std::to_string(mode);
        std::filesystem::create_directories(home + "/sent");
        std::filesystem::create_directories(home + "/returned");
        PrintIdentity id;
        id.printId = Num::CFormat("%032x", 500 + mode);
        id.printToken = Num::CFormat("~TW%08d", 500 + mode);
        id.printRef = Num::CFormat("TW%08d", 500 + mode) + std::string(18, '0');
        const int64_t len = 30 * kRpbRate;
        for (int f = 0; f < kRpbFiles; ++f) {
            std::vector<float> a = RpbBursts(len, 11 + (uint64_t)f);
            WriteBWFClipMono(Num::CFormat("%s/sent/D%02d.wav", home.c_str(), f), a.data(), (int)len, (int)kRpbRate, 0.0, "fx");
            if (mode == 1)
                for (size_t i = 0; i < a.size(); ++i)
                    a[i] = 0.7f * (0.125f * (i > 0 ? a[i - 1] : 0.0f) + 0.75f * a[i] +
                                   0.125f * (i + 1 < a.size() ? a[i + 1] : 0.0f));
            WriteBWFClipMono(Num::CFormat("%s/returned/R%02d.wav", home.c_str(), f), a.data(), (int)len, (int)kRpbRate, 0.0, "fx");
        }
        std::vector<SyncEvent> events;
        LayerList results;
        std::vector<std::pair<std::string, std::vector<int32_t>>> clips;
        for (int i = 0; i < kRpbClips; ++i) {
            const int64_t start = (int64_t)i * (len + 2 * kRpbRate);
            const std::string name = Num::CFormat("FX %s-t%09lld", id.printToken.c_str(), (long long)(start / 48));
            SyncEvent e;
            e.time = (float)start / kRpbRate;
            e.duration = 30.0f;
            events.push_back(e);
            ResultBlock r;
            r.eventIdx = i;
            r.startTime = e.time;
            r.filepath = Num::CFormat("/library/fx%d.wav", i);
            results.push_back(r);
            clips.push_back({name, {i}});
            AafImportClip d;
            d.trackName = "FX";
            d.clipName = name + ".wav";
            d.path = Num::CFormat("%s/sent/D%02d.wav", home.c_str(), i % kRpbFiles);
            d.start = start;
            d.length = len;
            delivered.clips.push_back(d);
            AafImportClip c = d;
            c.path = Num::CFormat("%s/returned/R%02d.wav", home.c_str(), i % kRpbFiles);
            c.start = start + 4800 + i;
            returned.clips.push_back(c);
        }
        std::FILE* f = std::fopen((home + "/sent/print.aaf").c_str(), "w");
        if (f)
            std::fclose(f);
        returned.path = home + "/returned/mix.aaf";
        returned.tracks = {"FX"};
        PrintRecordInput in;
        in.operation = "export_aaf";
        in.outputPath = home + "/sent/print.aaf";
        in.outputName = "print";
        in.t0 = 0.0f;
        in.blockEventIdxLocal = true;
        in.events = &events;
        in.results = &results;
        in.deliveredClips = &clips;
        LedgerRecordPrint(id, in);
    }
    ~RpbFixture()
    {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
};

double RpbMs(std::chrono::steady_clock::time_point from)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
}

void BM_ReconformPlan(benchmark::State& state)
{
    BenchTwoCores pin(true);
    const int mode = (int)state.range(0);
    RpbFixture fx(mode);
    const AafImportSession delivered = fx.delivered;
    const ReconformSessionLoader loader = [&](const std::string&, AafImportSession& out) {
        out = delivered;
        return true;
    };
    double trace = 0, match = 0, pieces = 0, place = 0, peakKiB = 0;
    int32_t exact = 0, correlated = 0;
    for (auto _ : state) {
        ProcResetPeak();
        ReconformRun run;
        auto t = std::chrono::steady_clock::now();
        ReconformStartRun(run, fx.returned, loader);
        ReconformFillTrackFormats(fx.returned, run.plan);
        ReconformTraceProvenance(run);
        trace = RpbMs(t);
        t = std::chrono::steady_clock::now();
        ReconformMatchPrintClips(run);
        match = RpbMs(t);
        t = std::chrono::steady_clock::now();
        ReconformAttachHostPieces(run);
        pieces = RpbMs(t);
        t = std::chrono::steady_clock::now();
        ReconformFinishMoves(run);
        ReconformAddPrintItems(run);
        ReconformAddClipItems(run);
        place = RpbMs(t);
        peakKiB = std::max(peakKiB, ProcStatusKiB("VmHWM"));
        exact = run.plan.movesExact;
        correlated = run.plan.movesCorrelated;
        benchmark::DoNotOptimize(run.plan.items.data());
    }
    state.counters["trace_ms"] = trace;
    state.counters["match_ms"] = match;
    state.counters["pieces_ms"] = pieces;
    state.counters["place_ms"] = place;
    state.counters["exact"] = exact;
    state.counters["correlated"] = correlated;
    state.counters["peak_rss_MiB"] = peakKiB / 1024.0;
}
BENCHMARK(BM_ReconformPlan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// The look-up of a delivery that moved, when the returned session sits in a
// folder beside 100,000 others' entries: the walk of its parent stops at
// its cap and warns. Goal: under a second. Counters: entries made, whether
// the warning came.
void BM_ReconformDeliveryLookUp(benchmark::State& state)
{
    BenchTwoCores pin(true);
    const std::string root = RpbHome() + "/tree";
    std::filesystem::create_directories(root + "/returned");
    constexpr int kFolders = 100, kFiles = 1000;
    for (int d = 0; d < kFolders; ++d) {
        const std::string sub = Num::CFormat("%s/d%03d", root.c_str(), d);
        std::filesystem::create_directories(sub);
        for (int f = 0; f < kFiles; ++f)
            if (FILE* file = std::fopen(Num::CFormat("%s/f%04d.wav", sub.c_str(), f).c_str(), "w"))
                std::fclose(file);
    }
    AafImportSession session;
    session.path = root + "/returned/mix.aaf";
    AafImportClip clip;
    clip.clipName = "FX-t000001000.wav";
    session.clips.push_back(clip);
    const ReconformSessionLoader loader = [](const std::string&, AafImportSession&) { return false; };
    ReconformProvenance print;
    print.aafExport = true;
    print.printId = "moved-print";
    print.outputPath = "/recorded/elsewhere/print.aaf";
    bool warned = false;
    for (auto _ : state) {
        ReconformRun run;
        ReconformStartRun(run, session, loader);
        run.provenance[ReturnedClipKey(clip)] = print;
        ReconformClassifyClips(run);
        ReconformLocatePrintClips(run);
        warned = !run.plan.warnings.empty() && run.plan.warnings[0].rfind("the search for the original delivery "
                                                                          "stopped after 50000 entries", 0) == 0;
        benchmark::DoNotOptimize(run.plan.warnings.data());
    }
    state.counters["entries"] = (double)(kFolders * (kFiles + 1) + 1);
    state.counters["capped_warning"] = warned ? 1 : 0;
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_ReconformDeliveryLookUp)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
