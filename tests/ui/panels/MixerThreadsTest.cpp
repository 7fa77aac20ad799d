// The mixer panel's edits against the real-time render on its own thread:
// faders, mutes, solos, sends and the reverb change while the render mixes
// and publishes its meters. Meant to be run under ThreadSanitizer, where the
// only ordering between the two sides is the mixer's own atomics.
#include "ui/panels/MixerPanel.h"

#include "audio/output/ReverbUnit.h"
#include "model/Engine.h"
#include "ui/window/MainLayout.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

TEST(MixerThreads, PanelEditsWhileTheRenderPlaysAndMeters)
{
    constexpr int kRate = 48000, kBuffer = 256, kBuffers = 10000, kBuffersPerFrame = 8;
    ImGuiHarness h(ImVec2(1100, 600));
    ResetSessionForTest();
    Mixer::ResetForTests();
    SyncEvent ev;
    ev.duration = 5.0f;
    eng.events.push_back(ev);
    {
        CachedAudio b;
        b.frames = 5 * kRate;
        b.duration = 5.0f;
        b.left.resize((size_t)b.frames);
        for (int k = 0; k < b.frames; k++)
            b.left[(size_t)k] = 0.25f * (float)std::sin(2.0 * M_PI * 440.0 * k / kRate);
        b.eventIndex = 0;
        b.bus = 1;
        mixer.blocks.push_back(std::move(b));
        mixer.blockFadeIn.push_back(0.0f);
        mixer.blockFadeOut.push_back(0.0f);
    }
    mixer.sampleRate = kRate;
    mixer.transportGain = 1.0f;
    mixer.cacheReady = true;
    mixer.playing = true;

    UILayout layout;
    layout.topH = 500.0f;
    std::atomic<int> uiFrames{0}, buffers{0};
    std::thread audio([&] {
        std::vector<float> l(kBuffer), r(kBuffer);
        for (int i = 0; i < kBuffers; i++) {
            while (i >= (uiFrames.load(std::memory_order_relaxed) + 1) * kBuffersPerFrame)
                std::this_thread::yield();
            if (i % 800 == 799)
                mixer.pendingSeek.store(0);
            mixer.Render(l.data(), r.data(), kBuffer);
            buffers.store(i + 1, std::memory_order_relaxed);
        }
    });

    int frames = 0;
    float litMax = 0.0f;
    while (buffers.load(std::memory_order_relaxed) < kBuffers) {
        const int want = std::min((frames + 1) * kBuffersPerFrame, kBuffers);
        while (buffers.load(std::memory_order_relaxed) < want)
            std::this_thread::yield();
        // What the panel's controls write, a different one each frame.
        const int b = frames % 3;
        switch (frames % 6) {
        case 0: mixer.busGain[b] = 0.5f + 0.1f * (float)b; break;
        case 1: mixer.busMute[b] = !mixer.busMute[b]; break;
        case 2: mixer.busSolo[b] = !mixer.busSolo[b]; break;
        case 3: mixer.busReverbSend[b] = 0.1f * (float)(frames % 10); break;
        case 4: mixer.masterGain = frames % 12 == 4 ? 0.8f : 1.0f; break;
        default: {
            ReverbParams p = mixer.reverbUnit->params.Load();
            Mixer::ReverbMacro((float)(frames % 100) / 100.0f, p);
            p.enabled = frames % 60 != 5;
            Mixer::StoreReverb(p);
            mixer.masterMuted = frames % 30 == 5;
            mixer.refGain = 0.9f;
            mixer.refMuted = frames % 40 == 5;
        }
        }
        h.Frame([&] { DrawMixerPanel(ImGui::GetWindowDrawList(), layout, 1000.0f, false); });
        litMax = std::max(litMax, mixer.busMeter[1].peakL);
        uiFrames.store(++frames, std::memory_order_relaxed);
    }
    audio.join();

    // The bus the block plays on lit its meter at some point.
    EXPECT_GT(litMax, 0.0f);
    EXPECT_GE(frames, kBuffers / kBuffersPerFrame - 1);
    Mixer::ResetForTests();
    ResetSessionForTest();
}

} // namespace
