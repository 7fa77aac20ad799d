// The event menu's two heavy commands on the UI thread: "Trace into New Event"
// of a ten-minute clip (the clip's whole region is handed to the trace, which
// reads its first minute) and "Unbounce to Source" of a 500-event manifest.
#include "documents/presets/RenderManifest.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/events/EventContextMenu.h"

#include "tests/support/WavFixture.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

std::string EmbClipPath()
{
    static std::string s_path;
    if (s_path.empty()) {
        s_path = (std::filesystem::temp_directory_path() / "tw_bench_menu_trace_10min.wav").string();
        WavFixture::Spec spec;
        spec.frames = 600LL * 48000;
        spec.gen = [](int64_t f, int) {
            // A hit every two seconds decaying over half a second.
            const double t = (double)(f % 96000) / 48000.0;
            return (float)(0.8 * std::exp(-8.0 * t) * std::sin(2.0 * 3.14159265 * 220.0 * t));
        };
        WavFixture::Write(s_path, spec);
    }
    return s_path;
}

// One Clip event playing the file, selected alone.
void EmbReset()
{
    eng.events.clear();
    eng.results.clear();
    eng.resultCount.store(0);
    ui.selectedEvents.clear();
    ui.selectionAnchor = -1;
    ui.missingSourceRows.clear();
    ui.pendingBuild = BuildRequest::None;
    ui.pendingBuildEvents.clear();
}

void EmbOneClip(const std::string& path, float duration)
{
    EmbReset();
    {
        EventsPushGuard guard;
        eng.AddEvent(5.0f, ShapeType::Clip, 0.5f);
    }
    SyncEvent& clip = eng.events[0];
    snprintf(clip.pinnedFile, sizeof(clip.pinnedFile), "%s", path.c_str());
    clip.duration = duration;
    clip.clipSourceDuration = duration;
    eng.totalDuration = 1000.0f;
    eng.built = true;
    ui.selectedEvents = {0};
    ui.selectionAnchor = 0;
}

void BM_MenuTraceIntoNewEvent(benchmark::State& state)
{
    const std::string path = EmbClipPath();
    EventMenu::GetServices() = {};
    EventMenu::GetServices().recache = [](int) {};
    for (auto _ : state) {
        state.PauseTiming();
        EmbOneClip(path, 600.0f);
        state.ResumeTiming();
        benchmark::DoNotOptimize(EventMenu::TraceIntoNewEvent());
    }
    EventMenu::GetServices() = {};
    EmbReset();
}
BENCHMARK(BM_MenuTraceIntoNewEvent)->Unit(benchmark::kMillisecond);

// 500 events of one layer each, every source offline (no file is touched, so
// the figure is the menu's own work: restoring, missing rows, repacking).
void BM_MenuUnbounce500(benchmark::State& state)
{
    RenderManifest manifest;
    manifest.t0 = 0.0;
    for (int i = 0; i < 500; i++) {
        SyncEvent ev;
        ev.ApplyShape((ShapeType)(i % 4), 0.5f);
        ev.time = 0.1f * (float)i;
        manifest.events.push_back(ev);
        ResultBlock r;
        r.eventIdx = i;
        r.startTime = ev.time;
        r.duration = 1.0f;
        r.filepath = "/offline/source_" + std::to_string(i % 120) + ".wav";
        manifest.results.push_back(r);
    }
    auto& s = EventMenu::GetServices();
    s = {};
    s.readManifest = [&](const std::string&, RenderManifest& out) {
        out = manifest;
        return true;
    };
    s.fileUsable = [](const std::string&) { return false; };
    s.recache = [](int) {};
    s.validateCache = [] {};
    s.reseek = [] {};
    for (auto _ : state) {
        state.PauseTiming();
        EmbOneClip("/offline/bounce.wav", 60.0f);
        state.ResumeTiming();
        benchmark::DoNotOptimize(EventMenu::UnbounceToSource());
    }
    state.SetItemsProcessed(state.iterations() * 500);
    EventMenu::GetServices() = {};
    EmbReset();
}
BENCHMARK(BM_MenuUnbounce500)->Unit(benchmark::kMillisecond);

} // namespace
