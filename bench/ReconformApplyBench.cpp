#include "bench/BenchProcess.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "conform/reconform/ReconformApply.h"
#include "conform/reconform/ReconformJob.h"
#include "export/interchange/ImportText.h"
#include "model/Engine.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "model/UIState.h"
#include "model/Undo.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <vector>

// Applying a reconform plan of 500 restored events (one print of 500 Spot
// events, each with two pinned layer files, made on a bus of the delivery)
// to a session of 1,000 or 10,000 events whose two cached blocks each follow
// their event's curve. Every new event is added under its own hold of the
// mixer's cache mutex, which also re-points every cached block at the
// possibly moved event list. Pinned to two cores; the report is muted.
// Goal: the longest hold (longest_locked_ms) well inside one 8.3 ms frame,
// so the audio thread, which only tries the mutex, skips no more than a
// block now and then. locked_ms is the sum of all 500 holds, total_ms the
// whole apply (the undo step's first copy of the session included).
//
// Measured on the shared build machine (15 cores) under a load of 16-18:
// at 1,000 events 1.9-2.9 ms under the mutex in all (501 holds: the swap
// into a grown list, then one per event), the longest hold 0.09-0.13 ms,
// 6-9 ms in all; at 10,000 events 65 ms under the mutex in all (0.13 ms a
// hold), the longest 1.0-8.3 ms (the machine's preemption; a hold is 0.13
// ms of re-pointing 20,000 blocks), 131-138 ms in all. Before the list was
// grown outside the mutex, the one addition that reallocated it held the
// mutex for 46 ms at 10,000 events.
//
// And the probe that picks the reader, on a 500 MB returned file: it reads
// at most 64 KiB and stops at the first NUL. Goal: far inside 50 ms.
// Measured: 5 us for an AAF (worst 0.15 ms), 130 us for a text (worst
// 0.6 ms).

namespace {

void RbSession(int32_t events)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> when(0.0, 7200.0);
    std::vector<SyncEvent> list;
    LayerList results;
    list.reserve((size_t)events);
    for (int32_t i = 0; i < events; ++i) {
        SyncEvent e;
        e.time = (float)when(rng);
        e.duration = 1.0f;
        list.push_back(e);
        for (int32_t k = 0; k < 2; ++k) {
            ResultBlock r;
            r.eventIdx = i;
            r.startTime = e.time + 0.1f * (float)k;
            r.duration = 1.0f;
            r.filepath = "/library/" + std::to_string(i % 97) + ".wav";
            results.push_back(r);
        }
    }
    // Full, so the first new event moves the list.
    list.shrink_to_fit();
    eng.events = std::move(list);
    eng.results = std::move(results);
    eng.totalDuration = 7300.0f;
    eng.trackLayout = TrackLayout();
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    mixer.blocks.clear();
    mixer.blockFadeIn.clear();
    mixer.blockFadeOut.clear();
    for (int32_t r = 0; r < (int32_t)eng.results.size(); ++r) {
        CachedAudio b;
        b.eventIndex = eng.results.View()[(size_t)r].eventIdx;
        b.resultIndex = r;
        b.uid = eng.results.View()[(size_t)r].uid;
        b.automation = eng.events.View()[(size_t)b.eventIndex].intensity.data();
        b.automationCount = kCurvePoints;
        mixer.blocks.push_back(std::move(b));
        mixer.blockFadeIn.push_back(0.01f);
        mixer.blockFadeOut.push_back(0.05f);
    }
    mixer.blockCount = (int32_t)mixer.blocks.size();
}

ReconformPlan RbPlan()
{
    ReconformPlan plan;
    ReconformItem item;
    item.kind = 1;
    item.clip.path = "/returned/print.wav";
    item.clip.trackName = "FX 1";
    item.provenance.source = 0;
    RenderManifest::OriginBus bus;
    bus.busId = 0;
    bus.name = "FX A";
    item.provenance.originBuses.push_back(bus);
    for (int32_t i = 0; i < 500; ++i) {
        SyncEvent e;
        e.ApplyShape(ShapeType::Spot, 0.5f);
        e.time = 10.0f + 0.5f * (float)i;
        e.groupOverride = 0;
        item.provenance.events.push_back(e);
        for (int32_t k = 0; k < 2; ++k) {
            ResultBlock r;
            r.eventIdx = i;
            r.filepath = "/library/print " + std::to_string(i) + "-" + std::to_string(k) + ".wav";
            item.provenance.results.push_back(r);
        }
        ReconformPlacement p;
        p.eventIndex = i;
        p.move = 0.25f;
        item.placements.push_back(p);
    }
    plan.items.push_back(std::move(item));
    return plan;
}

void BM_ReconformApply(benchmark::State& state)
{
    BenchTwoCores pin(true);
    const ReconformPlan plan = RbPlan();
    AafImportSession session;
    session.clips.resize(500);
    double total = 0.0, locked = 0.0, longest = 0.0;
    int64_t runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ClearUndoHistory();
        RbSession((int32_t)state.range(0));
        state.ResumeTiming();
        double s = 0.0;
        {
            BenchMuteStdout mute;
            const auto t0 = std::chrono::steady_clock::now();
            ApplyReconformPlan(session, plan);
            s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        total += s;
        locked += g_reconformLockedMs;
        longest = std::max(longest, g_reconformLongestLockMs);
        ++runs;
    }
    state.counters["total_ms"] = runs ? total / (double)runs * 1e3 : 0.0;
    state.counters["locked_ms"] = runs ? locked / (double)runs : 0.0;
    state.counters["longest_locked_ms"] = longest;
    state.counters["blocks"] = (double)mixer.blocks.size();
    ClearUndoHistory();
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks.clear();
        mixer.blockFadeIn.clear();
        mixer.blockFadeOut.clear();
        mixer.blockCount = 0;
    }
    eng.events = std::vector<SyncEvent>();
    eng.results = LayerList();
    ui.pendingBuild = BuildRequest::None;
    ui.pendingBuildEvents.clear();
    ui.selectedEvents.clear();
}

void BM_ReconformProbe500MB(benchmark::State& state)
{
    BenchTwoCores pin(true);
    char folder[] = "/tmp/tw-reconformprobe-XXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const std::string dir = folder;
    const std::string aaf = dir + "/big.aaf";
    const std::string text = dir + "/big.txt";
    auto write = [](const std::string& path, const std::string& bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        const bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        return f && std::fclose(f) == 0 && ok;
    };
    if (!write(aaf, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) ||
        !write(text, std::string(ImportText::kBinaryProbeBytes, 'x'))) {
        state.SkipWithError("could not write the probe files");
        return;
    }
    const off_t size = 500ll * 1000 * 1000;
    if (::truncate(aaf.c_str(), size) != 0 || ::truncate(text.c_str(), size) != 0) {
        state.SkipWithError("could not make the 500 MB files");
        return;
    }
    const std::string& path = state.range(0) == 0 ? aaf : text;
    double worst = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ReconformProbe(path));
        worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["worst_ms"] = worst * 1e3;
    std::remove(aaf.c_str());
    std::remove(text.c_str());
    ::rmdir(folder);
}

} // namespace

BENCHMARK(BM_ReconformApply)->Arg(1000)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond);
// 0: an AAF (stops at its first NUL); 1: text up to the probe's end.
BENCHMARK(BM_ReconformProbe500MB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
