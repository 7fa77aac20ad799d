/*
 * Checks the binaural monitor and the reverb unit alone, then as members of the mixer state. Each
 * needs a setup call first; until then a render call returns false and overwrites its outputs with
 * zeros. The single-threaded tests pin values derived from the sample rate and samples around
 * known delays. The threaded ones render in a loop while the test thread reconfigures, and report
 * failure through an atomic flag read after the join.
 */
#include "audio/cache/AudioMixerState.h"
#include "audio/output/BinauralMonitor.h"
#include "audio/output/ReverbUnit.h"
#include "platform/Denormals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

TEST(BinauralMonitor, ConfigureSetsLayoutRateAndReflections)
{
    auto m = std::make_unique<BinauralMonitor>();
    std::vector<float> l(64, 1.0f), r(64, 1.0f), in(12 * 64, 0.5f);
    // Never configured: silence.
    EXPECT_FALSE(RenderBinauralMonitor(*m, in.data(), 64, l.data(), r.data()));
    EXPECT_EQ(l[5], 0.0f);

    struct Case { int index, channels, rate, expectRate; };
    // Indices such as 7 and -1 fall back to two channels, like index 0, and a rate of 0 is taken
    // as 48000, hence the separate expected rate.
    const Case cases[] = {{2, 12, 48000, 48000}, {1, 6, 96000, 96000}, {4, 8, 44100, 44100},
                          {3, 4, 48000, 48000}, {0, 2, 0, 48000}, {7, 2, 48000, 48000}, {-1, 2, 48000, 48000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        ConfigureBinauralMonitor(*m, c.index, c.rate);
        EXPECT_EQ(m->channels.load(), c.channels);
        EXPECT_EQ(m->folder.count, c.channels);
        // The delay is truncated to whole frames: 0.0079 s gives 379 at 48000 and 348 at 44100.
        EXPECT_EQ(m->reflections.taps[0], (int)(0.0079f * c.expectRate));
        // One-pole low-pass coefficient for a 4500 Hz cutoff, which must follow the rate: about
        // 0.445 at 48000 and 0.255 at 96000.
        EXPECT_NEAR(m->reflections.lowpassCoef, 1 - std::exp(-6.2831853f * 4500 / c.expectRate), 1e-6f);
        EXPECT_EQ(m->reflections.writePos, 0);
    }
}

TEST(BinauralMonitor, RenderFoldsAndAddsReflections)
{
    auto m = std::make_unique<BinauralMonitor>();
    ConfigureBinauralMonitor(*m, 1, 48000);
    const int n = 1024;
    std::vector<float> in(6 * n, 0.0f), l(n), r(n);
    in[3] = 1.0f; // LFE impulse: 0.5 to each ear, then the reflections
    ASSERT_TRUE(RenderBinauralMonitor(*m, in.data(), n, l.data(), r.data()));
    EXPECT_EQ(l[0], 0.5f);
    EXPECT_EQ(r[0], 0.5f);
    const int tap = m->reflections.taps[0];
    // With the tap at 379, sample 378 is still silent and 379 holds the first echo, well inside
    // the 1024-frame buffer.
    EXPECT_EQ(l[tap - 1], 0.0f);
    EXPECT_GT(l[tap], 0.0f);

    // While the UI thread holds the monitor, the render plays silence.
    std::lock_guard<std::mutex> lock(m->mutex);
    EXPECT_FALSE(RenderBinauralMonitor(*m, in.data(), n, l.data(), r.data()));
    // The first render left 0.5 here, so zero shows that the refused call clears the old audio.
    EXPECT_EQ(l[0], 0.0f);
}

// The UI thread reconfigures while the audio thread renders: no race (run
// under ThreadSanitizer), and every buffer is either silence or a finite fold.
TEST(BinauralMonitor, ReconfigureWhileRendering)
{
    auto m = std::make_unique<BinauralMonitor>();
    ConfigureBinauralMonitor(*m, 2, 48000);
    std::atomic<bool> stop{false};
    std::atomic<bool> bad{false};
    std::thread audio([&] {
        Platform::ScopedFlushDenormals ftz;
        // Sized for twelve channels, the widest layout the loop below selects, because the layout
        // can change between renders.
        std::vector<float> in(12 * 256, 0.25f), l(256), r(256);
        while (!stop.load()) {
            RenderBinauralMonitor(*m, in.data(), 256, l.data(), r.data());
            for (int i = 0; i < 256; i++)
                if (!std::isfinite(l[i]) || !std::isfinite(r[i])) bad = true;
        }
    });
    for (int i = 0; i < 200; i++)
        ConfigureBinauralMonitor(*m, i % 5, i % 2 ? 48000 : 96000);
    stop = true;
    // The thread holds references to this test's locals, so it must end before they are destroyed.
    audio.join();
    EXPECT_FALSE(bad.load());
}

TEST(ReverbUnit, SilentUntilInitAndWhenDisabled)
{
    auto u = std::make_unique<ReverbUnit>();
    const int n = 2048;
    std::vector<float> in(n, 0.0f), l(n, 1.0f), r(n, 1.0f), e0(n, 1.0f);
    in[0] = 1.0f;
    float* extra[1] = {e0.data()};
    EXPECT_FALSE(ProcessReverbUnit(*u, in.data(), in.data(), l.data(), r.data(), n, extra, 1));
    EXPECT_EQ(l[3], 0.0f);
    EXPECT_EQ(e0[3], 0.0f);

    InitReverbUnit(*u, 48000);
    EXPECT_TRUE(ProcessReverbUnit(*u, in.data(), in.data(), l.data(), r.data(), n, extra, 1));
    // Summing the whole buffer avoids depending on the frame at which the reverb first sounds.
    double energy = 0;
    for (float v : l) energy += v * v;
    EXPECT_GT(energy, 0.0);

    ReverbParams off;
    off.enabled = false;
    u->params.Store(off);
    EXPECT_FALSE(ProcessReverbUnit(*u, in.data(), in.data(), l.data(), r.data(), n, nullptr, 0));
    EXPECT_EQ(l[100], 0.0f);
}

// Settings change on the UI thread while the audio thread runs the reverb,
// and the UI thread re-initialises it now and then.
TEST(ReverbUnit, SettingsAndInitWhileProcessing)
{
    auto u = std::make_unique<ReverbUnit>();
    InitReverbUnit(*u, 48000);
    std::atomic<bool> stop{false};
    std::atomic<bool> bad{false};
    std::thread audio([&] {
        Platform::ScopedFlushDenormals ftz;
        std::vector<float> in(256), l(256), r(256);
        for (int i = 0; i < 256; i++) in[i] = std::sin(0.05f * i);
        while (!stop.load()) {
            ProcessReverbUnit(*u, in.data(), in.data(), l.data(), r.data(), 256, nullptr, 0);
            const ReverbParams& a = u->applied;
            // A torn copy would mix two settings; every stored set has size == decay.
            if (a.size != a.decay) bad = true;
            for (int i = 0; i < 256; i++)
                if (!std::isfinite(l[i])) bad = true;
        }
    });
    for (int i = 0; i < 2000; i++) {
        ReverbParams p;
        // Consecutive steps store different values, 0.37 at step 137 and 0.38 at the next, so
        // fields taken from two stores would be unequal.
        p.size = p.decay = (float)(i % 100) / 100.0f;
        u->params.Store(p);
        // Runs at steps 0, 500, 1000 and 1500, alternating 48000 and 96000, so the rate changes
        // under the running thread.
        if (i % 500 == 0) InitReverbUnit(*u, i % 1000 ? 96000 : 48000);
    }
    stop = true;
    audio.join();
    EXPECT_FALSE(bad.load());
}

TEST(AudioMixerState, ConfigureBinauralUsesTheMixRate)
{
    auto m = std::make_unique<AudioMixerState>();
    EXPECT_EQ(m->binaural.folder.count, 0);
    EXPECT_EQ(m->binaural.reflections.lowpassCoef, 0.4f);
    EXPECT_EQ(m->binaural.reflections.cross, 0.15f);
    EXPECT_EQ(m->binaural.reflections.wet, 0.24f);
    m->sampleRate = 96000;
    m->ConfigureBinaural(2);
    EXPECT_EQ(m->binaural.channels.load(), 12);
    EXPECT_EQ(m->binaural.reflections.taps[0], (int)(0.0079f * 96000));
    EXPECT_EQ(m->binaural.folder.slots[4].delay, 69); // Ls at 96 kHz
    m->sampleRate = 0;
    // An unknown index and a zero rate together give two channels at 48000, replacing the
    // twelve-channel setup above.
    m->ConfigureBinaural(9);
    EXPECT_EQ(m->binaural.channels.load(), 2);
    EXPECT_EQ(m->binaural.reflections.taps[0], (int)(0.0079f * 48000));
    ASSERT_TRUE(m->reverbUnit);
    // Configuring the monitor does not initialise the reverb unit, which needs its own
    // InitReverbUnit call.
    EXPECT_FALSE(m->reverbUnit->ready.load());
}
