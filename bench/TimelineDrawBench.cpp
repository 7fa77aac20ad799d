#include "bench/HeadlessImGui.h"
#include "model/Curve.h"
#include "ui/events/CurveLane.h"
#include "ui/widgets/DrawMemo.h"
#include "ui/timeline/WaveformDraw.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

// The timeline draws every visible waveform and curve lane every frame; the
// draw memos replay unchanged ones. A replay should cost a tenth of a compute
// or less. Arg 0: the key changes every frame (always computed); 1: the same
// key every frame (replayed from the third frame on).
namespace {

// A context with a built font atlas and one draw list reset per iteration.
// The frame counter is stepped by hand so the memos see consecutive frames
// without a whole ImGui frame's cost in the figures.
struct DrawBench {
    ImGuiContext* context;
    ImDrawList* list;

    DrawBench()
    {
        context = CreateHeadlessImGui(ImVec2(1600, 900));
        ImGui::NewFrame(); // sets up the shared draw data
        ImGui::EndFrame();
        list = IM_NEW(ImDrawList)(ImGui::GetDrawListSharedData());
        list->Flags = ImDrawListFlags_AntiAliasedLines | ImDrawListFlags_AntiAliasedFill | ImDrawListFlags_AllowVtxOffset;
    }
    ~DrawBench()
    {
        IM_DELETE(list);
        ImGui::DestroyContext(context);
    }
    void Frame()
    {
        GImGui->FrameCount++;
        list->_ResetForNewFrame();
        list->PushTextureID((ImTextureID)(intptr_t)1);
        list->PushClipRect(ImVec2(0, 0), ImVec2(1600, 900));
    }
};

void BM_DrawWaveform(benchmark::State& state)
{
    DrawBench b;
    std::vector<float> peaks(4096);
    for (size_t i = 0; i < peaks.size(); i++) peaks[i] = 0.3f + 0.6f * std::fabs(std::sin((float)i * 0.013f));
    const bool replay = state.range(0) == 1;
    uint64_t frame = 0;
    for (auto _ : state) {
        b.Frame();
        // Alternating fades change the key each frame without changing the work.
        const float fade = replay || (frame++ & 1) ? 0.1f : 0.1001f;
        DrawWaveform(b.list, ImVec2(100, 100), ImVec2(1200, 64), IM_COL32(40, 90, 160, 255), peaks.data(),
                     (int)peaks.size(), fade, fade, false, 0.0f, 1.0f, false, 1.0f, 0);
        benchmark::DoNotOptimize(b.list->VtxBuffer.Data);
    }
    state.counters["vertices"] = (double)b.list->VtxBuffer.Size;
}
BENCHMARK(BM_DrawWaveform)->Arg(0)->Arg(1);

void BM_DrawCurveLane(benchmark::State& state)
{
    DrawBench b;
    Curve curve;
    for (int i = 0; i < kCurvePoints; i++) curve[(size_t)i] = 0.5f + 0.4f * std::sin((float)i * 0.05f);
    std::vector<float> coverage(40);
    for (size_t i = 0; i < coverage.size(); i++) coverage[i] = (float)i / 40.0f;
    const bool replay = state.range(0) == 1;
    uint64_t frame = 0;
    for (auto _ : state) {
        b.Frame();
        const float offset = replay || (frame++ & 1) ? 0.0f : 0.0001f;
        DrawCurveLane(b.list, curve, 100, 1300, 200, 60, 0, 1600, IM_COL32(200, 160, 60, 255), true, 1.0f, offset,
                      true, 1.0f, coverage.data(), (int)coverage.size(), 80);
        benchmark::DoNotOptimize(b.list->VtxBuffer.Data);
    }
    state.counters["vertices"] = (double)b.list->VtxBuffer.Size;
}
BENCHMARK(BM_DrawCurveLane)->Arg(0)->Arg(1);

} // namespace
