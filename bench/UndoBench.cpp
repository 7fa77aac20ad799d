// Cost of one undo step on a large session: 5,000 events and 50,000 layers.
// Reports time per step, the snapshot's own size estimate and the heap bytes a
// step really holds (strings and vectors included).
#include "model/Engine.h"
#include "model/Undo.h"
#include "model/UIState.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void FillSession(int events, int results)
{
    eng.events.clear();
    eng.results.clear();
    eng.events.reserve(events);
    for (int i = 0; i < events; i++) {
        SyncEvent ev;
        ev.ApplyShape((ShapeType)(i % 5), 0.5f);
        ev.time = i * 0.5f;
        CopyText(ev.keywords, "door slam wood heavy");
        ev.pinnedFiles = {"/library/doors/door_slam_" + std::to_string(i) + ".wav"};
        ev.pinnedFileIds = {"0123456789abcdef"};
        eng.events.push_back(std::move(ev));
    }
    eng.results.reserve(results);
    for (int i = 0; i < results; i++) {
        ResultBlock r;
        r.eventIdx = i % events;
        r.name = "door_slam_" + std::to_string(i) + ".wav";
        r.filepath = "/library/doors/" + r.name;
        r.fileId = "0123456789abcdef";
        r.startTime = (i % events) * 0.5f;
        r.duration = 1.0f;
        if (i % 4 == 0)
            r.fillChunks.assign(8, ResultBlock::FillChunkInfo{0, 48000, 2400});
        if (i % 10 == 0)
            r.PushHistory();
        eng.results.push_back(std::move(r));
    }
}

int64_t StringBytes(const std::string& s) { return s.capacity() > 15 ? (int64_t)s.capacity() + 1 : 0; }

// Heap bytes a snapshot holds, as far as the containers tell.
int64_t HeapBytes(const UndoSnapshot& s)
{
    int64_t n = (int64_t)(s.events.capacity() * sizeof(SyncEvent) + s.results.capacity() * sizeof(ResultBlock));
    for (const SyncEvent& ev : s.events) {
        n += (int64_t)(ev.pinnedFiles.capacity() * sizeof(std::string) + ev.pinnedFileIds.capacity() * sizeof(std::string));
        for (const auto& p : ev.pinnedFiles) n += StringBytes(p);
        for (const auto& p : ev.pinnedFileIds) n += StringBytes(p);
    }
    for (const ResultBlock& r : s.results) {
        n += StringBytes(r.name) + StringBytes(r.filepath) + StringBytes(r.fileId);
        n += (int64_t)(r.fillChunks.capacity() * sizeof(ResultBlock::FillChunkInfo) +
                       r.history.capacity() * sizeof(ResultBlock::LayerSnapshot));
        for (const auto& h : r.history)
            n += StringBytes(h.name) + StringBytes(h.filepath) + StringBytes(h.fileId);
    }
    return n;
}

void BM_UndoCapture(benchmark::State& state)
{
    FillSession((int)state.range(0), (int)state.range(1));
    int64_t estimate = 0, heap = 0;
    for (auto _ : state) {
        UndoSnapshot s = CaptureSnapshot(false);
        estimate = s.bytes;
        state.PauseTiming();
        heap = HeapBytes(s);
        s = UndoSnapshot(); // free outside the timing
        state.ResumeTiming();
    }
    state.counters["estimateMiB"] = (double)estimate / (1024.0 * 1024.0);
    state.counters["heapMiB"] = (double)heap / (1024.0 * 1024.0);
    state.counters["stepsUnderCap"] = estimate > 0 ? (double)(kUndoMaxBytes / estimate) : 0.0;
    eng.events.clear();
    eng.results.clear();
}
BENCHMARK(BM_UndoCapture)->Args({5000, 50000})->Args({500, 5000})->Unit(benchmark::kMillisecond)->Iterations(8);

// A full step as edits record it: capture, push, trim (the stack fills up and
// trims at the memory cap), empty redo.
void BM_PushUndo(benchmark::State& state)
{
    FillSession((int)state.range(0), (int)state.range(1));
    ClearUndoHistory();
    for (auto _ : state)
        PushUndo();
    state.counters["stackSteps"] = (double)g_undoStack.size();
    ClearUndoHistory();
    eng.events.clear();
    eng.results.clear();
}
BENCHMARK(BM_PushUndo)->Args({5000, 50000})->Unit(benchmark::kMillisecond)->Iterations(8);

// Undo then redo: two captures and two restores.
void BM_UndoRedo(benchmark::State& state)
{
    FillSession((int)state.range(0), (int)state.range(1));
    ClearUndoHistory();
    PushUndo();
    for (auto _ : state) {
        Undo();
        Redo();
    }
    ClearUndoHistory();
    eng.events.clear();
    eng.results.clear();
}
BENCHMARK(BM_UndoRedo)->Args({5000, 50000})->Unit(benchmark::kMillisecond)->Iterations(4);

} // namespace
