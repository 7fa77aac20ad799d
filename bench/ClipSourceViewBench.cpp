#include "audio/cache/ClipWaveform.h"
#include "bench/HeadlessImGui.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/events/DragUndo.h"
#include "ui/inspector/ClipSourceView.h"

#include <imgui.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>

// The clip source view is drawn every frame a clip is selected, from the
// file's overview (16,000 peaks at most): a 3-hour file whole or zoomed, and
// during a slip, should cost well under 0.3 ms. A trim repacks every track
// each frame, so its frame is measured in a 10,000-event session.
namespace {

const char* const kClipSourceBenchPath = "/bench/clip-source-three-hours.wav";

struct ClipSourceBench {
    ImGuiContext* context;
    explicit ClipSourceBench(int others)
    {
        context = CreateHeadlessImGui(ImVec2(1600, 900));
        eng.events.clear();
        eng.results.clear();
        eng.totalDuration = 4.0f * 3600.0f;
        eng.fps = 24.0f;
        SyncEvent ev;
        ev.shape = ShapeType::Clip;
        std::snprintf(ev.pinnedFile, sizeof(ev.pinnedFile), "%s", kClipSourceBenchPath);
        ev.clipSourceOffset = 3600.0f;
        ev.clipSourceDuration = 1200.0f;
        ev.duration = 1200.0f;
        ev.syncOffset = 10.0f;
        ev.time = 100.0f;
        eng.events.push_back(ev);
        ResultBlock r;
        r.eventIdx = 0;
        r.startTime = 90.0f;
        r.duration = 1200.0f;
        eng.results.push_back(r);
        for (int k = 0; k < others; k++) {
            SyncEvent o;
            o.shape = ShapeType::Spot;
            o.time = (float)((k * 7919) % 10000) * 1.3f;
            o.duration = 2.0f;
            eng.events.push_back(o);
            ResultBlock b;
            b.eventIdx = k + 1;
            b.startTime = o.time;
            b.duration = 2.0f;
            eng.results.push_back(b);
        }
        ClipWaveform& wf = g_clipWaveforms[kClipSourceBenchPath];
        wf.seconds = 3.0f * 3600.0f;
        wf.peak.resize(16000);
        for (size_t k = 0; k < wf.peak.size(); k++)
            wf.peak[k] = 0.5f + 0.4f * std::sin(0.01f * (float)k);
        ClipSourceView::Reset();
    }
    ~ClipSourceBench()
    {
        ClipSourceView::Reset();
        DragUndoEnd();
        ImGui::DestroyContext(context);
        g_clipWaveforms.erase(kClipSourceBenchPath);
        eng.events.clear();
        eng.results.clear();
        g_undoStack.clear();
    }
    void Frame()
    {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 400));
        ImGui::Begin("##bench", nullptr, ImGuiWindowFlags_NoDecoration);
        DrawClipSourceView(0, ImVec2(20, 20), ImVec2(780, 200));
        ImGui::End();
        ImGui::EndFrame();
    }
    // Zooms about the middle by the wheel until the window is at most
    // `seconds` wide or as narrow as the overview allows (2 px per peak).
    void ZoomTo(float seconds)
    {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(400, 100);
        float prev = 0.0f;
        for (int k = 0; k < 200; k++) {
            const ClipSourceView::Window w = ClipSourceView::CurrentWindow();
            if (w.v1 - w.v0 <= seconds || (k > 0 && w.v1 - w.v0 >= prev))
                break;
            prev = w.v1 - w.v0;
            io.MouseWheel = 4.0f;
            Frame();
        }
        io.MouseWheel = 0.0f;
    }
};

void BM_ClipSourceViewWholeFile(benchmark::State& state)
{
    ClipSourceBench b(0);
    b.Frame();
    // Zoomed out to the whole file, the pointer away.
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(400, 100);
    for (int k = 0; k < 20; k++) {
        io.MouseWheel = -4.0f;
        b.Frame();
    }
    io.MouseWheel = 0.0f;
    io.MousePos = ImVec2(-1000, -1000);
    for (auto _ : state)
        b.Frame();
    state.counters["span_s"] = ClipSourceView::CurrentWindow().v1 - ClipSourceView::CurrentWindow().v0;
}
BENCHMARK(BM_ClipSourceViewWholeFile)->Unit(benchmark::kMicrosecond);

void BM_ClipSourceViewZoomed(benchmark::State& state)
{
    ClipSourceBench b(0);
    b.Frame();
    b.ZoomTo(60.0f);
    for (auto _ : state)
        b.Frame();
    state.counters["span_s"] = ClipSourceView::CurrentWindow().v1 - ClipSourceView::CurrentWindow().v0;
}
BENCHMARK(BM_ClipSourceViewZoomed)->Unit(benchmark::kMicrosecond);

// A slip: the band follows the pointer every frame (result block updated
// live, no repack).
void BM_ClipSourceViewSlipFrame(benchmark::State& state)
{
    ClipSourceBench b(0);
    b.Frame();
    const ClipSourceView::Layout l = ClipSourceView::LastLayout();
    const float x = 0.5f * (l.bandX0 + l.bandX1), y = 0.5f * (l.areaMin.y + l.areaMax.y) + 10.0f;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(x, y);
    b.Frame();
    io.MouseDown[0] = true;
    b.Frame();
    io.MousePos = ImVec2(x + 2.0f, y);
    b.Frame();
    int k = 0;
    for (auto _ : state) {
        io.MousePos = ImVec2(x + (float)(k++ % 40) - 20.0f, y);
        b.Frame();
    }
    state.counters["slip"] = ClipSourceView::CurrentDrag() == ClipSourceView::Mode::Slip;
    io.MouseDown[0] = false;
    b.Frame();
}
BENCHMARK(BM_ClipSourceViewSlipFrame)->Unit(benchmark::kMicrosecond);

// A trim in a 10,000-event session: every frame repacks every track.
void BM_ClipSourceViewTrimFrame10k(benchmark::State& state)
{
    ClipSourceBench b(9999);
    b.Frame();
    const ClipSourceView::Layout l = ClipSourceView::LastLayout();
    const float x = l.bandX1, y = 0.5f * (l.areaMin.y + l.areaMax.y) + 10.0f;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(x, y);
    b.Frame();
    io.MouseDown[0] = true;
    b.Frame();
    // The first movement records the undo step; the frames after it are measured.
    io.MousePos = ImVec2(x - 2.0f, y);
    b.Frame();
    int k = 0;
    for (auto _ : state) {
        io.MousePos = ImVec2(x - 3.0f - (float)(k++ % 40), y);
        b.Frame();
    }
    state.counters["trim"] = ClipSourceView::CurrentDrag() == ClipSourceView::Mode::Tail;
    io.MouseDown[0] = false;
    b.Frame();
}
BENCHMARK(BM_ClipSourceViewTrimFrame10k)->Unit(benchmark::kMillisecond);

} // namespace
