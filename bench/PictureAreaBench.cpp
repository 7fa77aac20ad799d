#include "bench/HeadlessImGui.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "picture/PictureOutput.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPlayer.h"
#include "tools/fixtures/SessionFixture.h"
#include "ui/window/MainLayout.h"
#include "ui/picture/PictureArea.h"

#include <imgui.h>

#include <benchmark/benchmark.h>

// The picture area is drawn every frame beside a 5,000-event session: the
// fitted frame with its buttons, info line and soundtrack badge, and the
// loading card over it. Texture upload is not the area's (the player does it).
// Goal, with the transport bar: under 1 ms a frame.
namespace {

struct PictureAreaBenchContext {
    ImGuiContext* context;
    UILayout layout;
    PictureAreaBenchContext()
    {
        context = CreateHeadlessImGui(ImVec2(1280, 800));
        Fixture::BuildLargeSession(5000, 600.0f, 7);
        layout = ComputeLayout(1280.0f, 800.0f, 18.0f, true, 16.0f / 9.0f);
        // A loaded player without a movie: the area's own drawing, stopped on
        // the frame it shows, so the per-frame seek is the no-op it is then.
        video.impl = new VideoImplLinux();
        video.loaded = true;
        video.width = 1920;
        video.height = 1080;
        video.fps = 24.0f;
        video.duration = 600.0f;
        video.position = 12.0f;
        video.texture = (void*)(intptr_t)2;
        video.impl->refAudioProgress.store(0.4f);
        video.impl->refAudioState.store(1);
        ui.playhead = 12.0f;
        ui.playing = false;
        PictureDisplay main, second;
        main.id = 1;
        main.hasMainWindow = true;
        second.id = 2;
        g_pictureDisplays = {main, second};
    }
    ~PictureAreaBenchContext()
    {
        video.impl->refAudioState.store(0);
        video.texture = nullptr;
        VideoClose(video);
        g_pictureDisplays.clear();
        ui.videoLoadState = 0;
        ImGui::DestroyContext(context);
    }
    void Frame()
    {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##bench", nullptr, ImGuiWindowFlags_NoDecoration);
        DrawPictureArea(layout);
        ImGui::End();
        ImGui::EndFrame();
    }
};

void BM_PictureAreaFrameWithBadge(benchmark::State& state)
{
    PictureAreaBenchContext b;
    for (auto _ : state)
        b.Frame();
}
BENCHMARK(BM_PictureAreaFrameWithBadge)->Unit(benchmark::kMicrosecond);

void BM_PictureAreaLoadingCard(benchmark::State& state)
{
    PictureAreaBenchContext b;
    ui.videoLoadState = 1;
    ui.videoLoadPath = "/media/Reels/Reel 2 v3.mov";
    g_videoLoadProgress.store(0.37f);
    for (auto _ : state)
        b.Frame();
}
BENCHMARK(BM_PictureAreaLoadingCard)->Unit(benchmark::kMicrosecond);

} // namespace
