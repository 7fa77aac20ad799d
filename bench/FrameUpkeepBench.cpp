#include "audio/cache/AudioMixerState.h"
#include "bench/RealisticLibrary.h"
#include "casting/FindIndex.h"
#include "library/LibraryState.h"
#include "library/WeightMeasure.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/window/FrameUpkeep.h"
#include "ui/MainWindow.h"

#include <benchmark/benchmark.h>

#include <string>

// The frame's upkeep runs on the UI thread every frame, so an idle frame must
// cost well under a millisecond with a large session (5,000 events: spots,
// clips and beds) and a 100k-file library. Frames in which the event list may
// have changed (at least four a second) visit every bed once: measured apart.
namespace {

bool s_ready = false;

void Setup()
{
    if (s_ready)
        return;
    s_ready = true;
    sfxLib.libraries.clear();
    sfxLib.libraries.push_back(BenchLibrary::Make(100000));
    FindIndex::Prepare();
    FindIndex::WaitForBuilds();
    eng.events.clear();
    eng.results.clear();
    for (int i = 0; i < 5000; i++) {
        SyncEvent ev;
        ev.time = (float)i * 0.5f;
        ev.duration = 2.0f;
        if (i % 10 == 0) {
            ev.shape = ShapeType::Bed;
            ev.pinnedFiles = {"/bench/missing/rain" + std::to_string(i) + ".wav"};
            ev.pinnedFileIds = {""};
            ev.bedLayerWeight = {0.5f};
        } else if (i % 10 == 1) {
            ev.shape = ShapeType::Clip;
            std::snprintf(ev.pinnedFile, sizeof(ev.pinnedFile), "/bench/missing/clip%d.wav", i);
            ev.clipWeight = 0.5f;
        } else {
            ev.shape = ShapeType::Spot;
        }
        eng.events.push_back(ev);
    }
    mixer.cacheReady.store(true);
    // Settle: first visits, weight pass and missing-source check.
    g_eventsMayHaveChanged = true;
    for (int k = 0; k < 3; k++)
        FrameUpkeep::Run();
    WeightMeasure::JoinForTests();
}

// Arg 0: an idle frame; 1: a frame in which the events may have changed.
void BM_FrameUpkeep(benchmark::State& state)
{
    Setup();
    const bool changed = state.range(0) != 0;
    for (auto _ : state) {
        g_eventsMayHaveChanged = changed;
        FrameUpkeep::Run();
    }
}
BENCHMARK(BM_FrameUpkeep)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
