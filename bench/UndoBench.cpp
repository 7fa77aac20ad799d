// Cost of undo steps on a large session, 5,000 events and 50,000 layers, and
// on a film-scale one, 50,000 events and 500,000 layers. Reports CPU time per
// step, the memory a step adds by the undo estimate and by the heap
// (mallinfo2), how many steps the stacks keep, and the machine's load while
// the case ran (figures on a busy machine are inflated). Beside them, the
// layer list's own shift and a memcpy of the session, the references an
// undo of a list shift is held against.
#include "audio/generators/ShapeAudio.h"
#include "model/Engine.h"
#include "model/Undo.h"
#include "model/UIState.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

void FillSession(int events, int results)
{
    ClearUndoHistory();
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
        r.eventIdx = i / (results / events);
        r.name = "door_slam_" + std::to_string(i) + ".wav";
        r.filepath = "/library/doors/" + r.name;
        r.fileId = "0123456789abcdef";
        r.startTime = eng.events[(size_t)r.eventIdx].time + (float)(i % 10) * 0.01f;
        r.duration = 1.0f;
        if (i % 4 == 0)
            r.fillChunks.assign(8, ResultBlock::FillChunkInfo{0, 48000, 2400});
        if (i % 10 == 0)
            r.PushHistory();
        eng.results.push_back(std::move(r));
    }
}

void EmptySession()
{
    ClearUndoHistory();
    eng.events.clear();
    eng.results.clear();
    eng.events.shrink_to_fit();
    eng.results.shrink_to_fit();
}

// The one-minute load average, beside each figure.
void UndoBenchLoad(benchmark::State& state)
{
    double load = 0.0;
    if (getloadavg(&load, 1) == 1)
        state.counters["load"] = load;
}

// CPU time of this thread, ms: for the edits themselves, timed while the
// step's timing is paused.
double ThreadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec * 1e-6;
}

int64_t HeapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return (int64_t)(m.uordblks + m.hblkhd);
}

// The edits a user makes between steps. Kind 0 nudges one event and its layers
// in place, writing only what it changes; kind 3 makes the same edit through a
// non-const loop over every layer (the session then compares every layer);
// kind 1 replaces one event's layers by one new layer (as an alloy switch
// does: the list shifts); kind 4 is that switch on one of the last events,
// where the list moves only a few layers after it, so what remains is what
// the undo itself pays for a shift; kind 2 moves every event and layer.
void Edit(int kind, int step)
{
    const int count = (int)eng.events.size();
    const int e = kind == 4 ? count - 1 - 2 * (step % 8) : (step * 977) % count;
    const LayerList& layers = eng.results.View();
    if (kind == 0) {
        eng.events[(size_t)e].gain = 0.5f + 0.001f * (float)(step % 100);
        for (size_t i = 0; i < layers.size(); i++)
            if (layers[i].eventIdx == e)
                eng.results[i].userVolume = eng.events.View()[(size_t)e].gain;
    } else if (kind == 3) {
        eng.events[(size_t)e].gain = 0.5f + 0.001f * (float)(step % 100);
        for (ResultBlock& r : eng.results)
            if (r.eventIdx == e)
                r.userVolume = eng.events[(size_t)e].gain;
    } else if (kind == 1 || kind == 4) {
        auto first = std::find_if(layers.begin(), layers.end(), [e](const ResultBlock& r) { return r.eventIdx == e; });
        ResultBlock merged = *first;
        merged.uid = g_nextResultUid.fetch_add(1);
        merged.procMode = ProcMode::Alloy;
        auto last = std::find_if(first, layers.end(), [e](const ResultBlock& r) { return r.eventIdx != e; });
        const auto at = eng.results.erase(first, last);
        eng.results.insert(at, merged);
        eng.events[(size_t)e].alloy = !eng.events[(size_t)e].alloy;
    } else {
        for (SyncEvent& ev : eng.events)
            ev.time += 0.001f;
        for (ResultBlock& r : eng.results)
            r.startTime += 0.001f;
    }
}

// PushUndo after an edit; the first step (a full copy) is taken before timing.
void BM_PushUndo(benchmark::State& state)
{
    const int kind = (int)state.range(2);
    FillSession((int)state.range(0), (int)state.range(1));
    PushUndo();
    int step = 0;
    int64_t heldGrowth = 0, heapGrowth = 0, counted = 0;
    double editMs = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        const double editStart = ThreadCpuMs();
        Edit(kind, step++);
        editMs += ThreadCpuMs() - editStart;
        const int64_t held = UndoHeldBytes();
        const int64_t heap = HeapInUse();
        const size_t depth = g_undoStack.size();
        state.ResumeTiming();
        PushUndo();
        state.PauseTiming();
        // Growth per step, while nothing was trimmed.
        if (g_undoStack.size() > depth) {
            heldGrowth += UndoHeldBytes() - held;
            heapGrowth += HeapInUse() - heap;
            counted++;
        }
        state.ResumeTiming();
    }
    state.counters["addedMiB"] = counted ? (double)heldGrowth / (double)counted / kMiB : 0.0;
    state.counters["heapMiB"] = counted ? (double)heapGrowth / (double)counted / kMiB : 0.0;
    // What the edit itself cost (a shift moves the tail of the list once).
    state.counters["editMs"] = editMs / (double)state.iterations();
    state.counters["steps"] = (double)g_undoStack.size();
    state.counters["heldMiB"] = (double)UndoHeldBytes() / kMiB;
    UndoBenchLoad(state);
    EmptySession();
}
BENCHMARK(BM_PushUndo)
    ->ArgNames({"events", "layers", "edit"})
    ->Args({5000, 50000, 0})
    ->Args({5000, 50000, 3})
    ->Args({5000, 50000, 1})
    ->Args({50000, 500000, 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);
BENCHMARK(BM_PushUndo)
    ->ArgNames({"events", "layers", "edit"})
    ->Args({5000, 50000, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

// Undo then redo of a step (the figure is for both); each takes a capture of
// the present and a restore.
void BM_UndoRedo(benchmark::State& state)
{
    const int kind = (int)state.range(2);
    FillSession((int)state.range(0), (int)state.range(1));
    PushUndo();
    Edit(kind, 1);
    PushUndo();
    Edit(kind, 2);
    for (auto _ : state) {
        Undo();
        Redo();
    }
    state.counters["heldMiB"] = (double)UndoHeldBytes() / kMiB;
    UndoBenchLoad(state);
    EmptySession();
}
BENCHMARK(BM_UndoRedo)
    ->ArgNames({"events", "layers", "edit"})
    ->Args({5000, 50000, 0})
    ->Args({5000, 50000, 3})
    ->Args({5000, 50000, 1})
    ->Args({5000, 50000, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);
// Film scale: a step should cost what it changed, so these stay near the
// figures above although the session is ten times larger (a shift in the
// list's middle moves about a thousand layers of the tiered list, see
// BM_UndoLayerListShift; the shift near the end shows the rest).
BENCHMARK(BM_UndoRedo)
    ->ArgNames({"events", "layers", "edit"})
    ->Args({50000, 500000, 0})
    ->Args({50000, 500000, 1})
    ->Args({50000, 500000, 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

// Undo then redo right after each edit, as a user presses them: the undo's
// capture takes the edit's marks, so its lists are built anew (above, the
// steps alternate with nothing written between). The edit and its step are
// not timed.
void BM_UndoRedoAfterEdit(benchmark::State& state)
{
    const int kind = (int)state.range(2);
    FillSession((int)state.range(0), (int)state.range(1));
    PushUndo();
    int step = 0;
    for (auto _ : state) {
        state.PauseTiming();
        PushUndo();
        Edit(kind, ++step);
        state.ResumeTiming();
        Undo();
        Redo();
    }
    state.counters["steps"] = (double)g_undoStack.size();
    UndoBenchLoad(state);
    EmptySession();
}
BENCHMARK(BM_UndoRedoAfterEdit)
    ->ArgNames({"events", "layers", "edit"})
    ->Args({5000, 50000, 0})
    ->Args({5000, 50000, 1})
    ->Args({50000, 500000, 0})
    ->Args({50000, 500000, 1})
    ->Args({50000, 500000, 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

// A one-event step in a session where every tenth event holds a shape
// memory with its audio, behind a full stack of such steps: every undo counts
// the shape audio the steps hold toward the memory cap.
void BM_UndoRedoShapeMemory(benchmark::State& state)
{
    FillSession((int)state.range(0), (int)state.range(1));
    auto audioOf = std::make_shared<ShapeAudio>();
    audioOf->blocks.resize(1);
    audioOf->blocks[0].left.assign(4800, 0.0f);
    for (size_t i = 0; i < eng.events.size(); i += 10) {
        auto mem = std::make_shared<SyncEvent::ShapeMemory>();
        mem->audio = std::make_shared<ShapeAudio>(*audioOf);
        eng.events[i].shapeMemory.push_back(mem);
    }
    PushUndo();
    for (int step = 1; step < kUndoMaxSnapshots; step++) {
        Edit(0, step);
        PushUndo();
    }
    Edit(0, kUndoMaxSnapshots);
    for (auto _ : state) {
        Undo();
        Redo();
    }
    state.counters["steps"] = (double)g_undoStack.size();
    state.counters["shapeAudioMiB"] = (double)UndoShapeAudioBytes() / kMiB;
    UndoBenchLoad(state);
    EmptySession();
}
BENCHMARK(BM_UndoRedoShapeMemory)
    ->ArgNames({"events", "layers"})
    ->Args({5000, 50000})
    ->Args({50000, 500000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

// What the session's own layer list pays to take nine layers out at the
// place the undo+redo of the alloy switch above restores and put them back:
// the tiered list moves the rest of the place's segment and one layer per
// later segment for each layer, twice. Beside it, movedMiB and memmoveMs:
// what one std::vector of layers moved for the same shift, and those bytes
// moved as raw memory, less than the vector could ever pay (at 500,000
// layers 30-43 ms, where it took 100-150 ms).
void BM_UndoLayerListShift(benchmark::State& state)
{
    FillSession((int)state.range(0), (int)state.range(1));
    const LayerList& layers = eng.results.View();
    const size_t at = (size_t)(std::find_if(layers.begin(), layers.end(),
                                            [](const ResultBlock& r) { return r.eventIdx == 1954; }) -
                               layers.begin());
    const LayerList nine(layers.begin() + (ptrdiff_t)at + 1, layers.begin() + (ptrdiff_t)at + 10);
    for (auto _ : state) {
        eng.results.erase(eng.results.cbegin() + (ptrdiff_t)at + 1, eng.results.cbegin() + (ptrdiff_t)at + 10);
        eng.results.insert(eng.results.cbegin() + (ptrdiff_t)at + 1, nine.begin(), nine.end());
    }
    const size_t tail = (layers.size() - at - 10) * sizeof(ResultBlock), gap = 9 * sizeof(ResultBlock);
    state.counters["movedMiB"] = 2.0 * (double)((layers.size() - at) * sizeof(ResultBlock)) / kMiB;
    std::vector<char> raw(tail + gap, 1);
    double best = 1e30;
    for (int pass = 0; pass < 4; pass++) {
        const double start = ThreadCpuMs();
        std::memmove(raw.data(), raw.data() + gap, tail);
        std::memmove(raw.data() + gap, raw.data(), tail);
        benchmark::DoNotOptimize(raw.data());
        benchmark::ClobberMemory();
        best = std::min(best, ThreadCpuMs() - start);
    }
    state.counters["memmoveMs"] = best;
    UndoBenchLoad(state);
    EmptySession();
}
BENCHMARK(BM_UndoLayerListShift)
    ->ArgNames({"events", "layers"})
    ->Args({5000, 50000})
    ->Args({50000, 500000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

// The reference a step is held against: one memcpy of the session's records
// (their own bytes, no heap parts), the cost of a step that copies it all.
void BM_UndoSessionMemcpy(benchmark::State& state)
{
    const size_t bytes = (size_t)state.range(0) * sizeof(SyncEvent) + (size_t)state.range(1) * sizeof(ResultBlock);
    std::vector<char> from(bytes, 1), to(bytes, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.counters["sessionMiB"] = (double)bytes / kMiB;
    UndoBenchLoad(state);
}
BENCHMARK(BM_UndoSessionMemcpy)
    ->ArgNames({"events", "layers"})
    ->Args({5000, 50000})
    ->Args({50000, 500000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

// The first step of a session copies every record.
void BM_UndoFirstCapture(benchmark::State& state)
{
    FillSession((int)state.range(0), (int)state.range(1));
    int64_t added = 0;
    for (auto _ : state) {
        UndoSnapshot s = CaptureSnapshot(false);
        added = s.newBytes + s.newListBytes + s.bytes;
        state.PauseTiming();
        s = UndoSnapshot();
        ClearUndoHistory(); // the next capture starts from nothing again
        state.ResumeTiming();
    }
    state.counters["stepMiB"] = (double)added / kMiB;
    UndoBenchLoad(state);
    EmptySession();
}
BENCHMARK(BM_UndoFirstCapture)
    ->ArgNames({"events", "layers"})
    ->Args({5000, 50000})
    ->Args({500, 5000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);

} // namespace
