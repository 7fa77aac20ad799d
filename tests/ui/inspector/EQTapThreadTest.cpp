// The mixer's EQ tap between the real-time render on its own thread and the
// EQ view on the UI thread: the view's analyser reads the rings while the
// render writes them. Meant to be run under ThreadSanitizer too, where the
// only ordering between the two sides is the tap's own atomics.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "ui/inspector/EventEQUI.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

TEST(EQTapThreads, RenderWritesTheTapWhileTheViewAnalyses)
{
    constexpr int kRate = 48000, kBuffer = 512, kBuffers = 10000;
    // The render may run this many buffers per UI frame (about real time at
    // 23 frames a second): far less than the ring holds beyond one analysis
    // window, as with a real device clock.
    constexpr int kBuffersPerFrame = 4;
    ImGuiHarness h(ImVec2(700, 500));
    ResetSessionForTest();
    SyncEvent ev;
    ev.duration = 5.0f;
    eng.events.push_back(ev);
    const std::vector<int> sel{0};

    const bool reverbWas = mixer.reverbUnit->params.enabled.load();
    mixer.reverbUnit->params.enabled.store(false);
    {
        CachedAudio b;
        b.frames = 5 * kRate;
        b.duration = 5.0f;
        b.left.resize((size_t)b.frames);
        for (int k = 0; k < b.frames; k++)
            b.left[(size_t)k] = 0.25f * (float)std::sin(2.0 * M_PI * 1000.0 * k / kRate);
        b.eventIndex = 0;
        mixer.blocks.push_back(std::move(b));
        mixer.blockFadeIn.push_back(0.0f);
        mixer.blockFadeOut.push_back(0.0f);
    }
    mixer.sampleRate = kRate;
    mixer.transportGain = 1.0f;
    mixer.cacheReady = true;
    mixer.playing = true;

    auto frame = [&] {
        h.Frame([&] { EventEQUI::DrawView(ImGui::GetWindowDrawList(), ImVec2(10, 10), ImVec2(610, 360), sel, 0); });
    };
    frame(); // the view claims the tap before the render starts
    const int64_t writeFrom = mixer.tapWritePos.load();

    // Keeps the two sides within a few buffers of each other, as a device
    // clock and the frame rate do, without ordering anything: relaxed on
    // purpose, so the sanitizer sees only the tap's own atomics.
    std::atomic<int> uiFrames{0}, buffers{0};
    std::thread audio([&] {
        std::vector<float> l(kBuffer), r(kBuffer);
        for (int i = 0; i < kBuffers; i++) {
            while (i >= (uiFrames.load(std::memory_order_relaxed) + 1) * kBuffersPerFrame)
                std::this_thread::yield();
            if (i % 400 == 399)
                mixer.pendingSeek.store(0); // back to the start before the block ends
            mixer.Render(l.data(), r.data(), kBuffer);
            buffers.store(i + 1, std::memory_order_relaxed);
        }
    });

    int frames = 0;
    float peak = EQAnalyser::kFloorDb;
    while (buffers.load(std::memory_order_relaxed) < kBuffers) {
        // Each frame finds the render a whole frame further on.
        const int want = std::min((frames + 1) * kBuffersPerFrame, kBuffers);
        while (buffers.load(std::memory_order_relaxed) < want)
            std::this_thread::yield();
        frame();
        uiFrames.store(++frames, std::memory_order_relaxed);
        peak = std::max(peak, EventEQUI::s_an.levels[17]);
    }
    audio.join();

    const int64_t written = mixer.tapWritePos.load() - writeFrom;
    const float band17 = EventEQUI::s_an.levels[17];
    float others = EQAnalyser::kFloorDb;
    for (int j = 0; j < EQAnalyser::kBands; j++)
        if (j < 15 || j > 19)
            others = std::max(others, EventEQUI::s_an.levels[j]);

    mixer.tapEvent.store(-1);
    mixer.reverbUnit->params.enabled.store(reverbWas);
    ResetSessionForTest();

    EXPECT_EQ(written, (int64_t)kBuffers * kBuffer) << "every buffer wrote the tap";
    EXPECT_EQ(frames, kBuffers / kBuffersPerFrame);
    EXPECT_EQ(EventEQUI::s_an.event, 0);
    // The 1 kHz tone was read whole: it stands out in its band.
    EXPECT_GT(peak, -40.0f);
    EXPECT_GT(band17, others + 30.0f);
}

} // namespace
