// The monitor stage every render ends with, previews and the picture's
// reference audio.
#include "audio/cache/AudioMixerState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;

float SoftClipOf(float x) { return 0.84f + 0.051f * std::tanh(10.0f * (x - 0.84f)); }

std::unique_ptr<AudioMixerState> Mixer(bool built)
{
    auto m = std::make_unique<AudioMixerState>();
    m->sampleRate = kRate;
    if (built) {
        m->limiterAttack = 1.0f - std::exp(-1.0f / (0.002f * kRate));
        m->limiterRelease = 1.0f - std::exp(-1.0f / (0.2f * kRate));
    }
    return m;
}

// A previewed buffer as heard: `frames` frames of an idle render.
void Hear(AudioMixerState& m, int frames, std::vector<float>& l, std::vector<float>& r)
{
    l.assign((size_t)frames, 0.0f);
    r.assign((size_t)frames, 0.0f);
    m.Render(l.data(), r.data(), frames);
}

float Peak(const std::vector<float>& x)
{
    float p = 0.0f;
    for (float v : x)
        p = std::max(p, std::fabs(v));
    return p;
}

std::vector<float> Sine(int frames, float amp, double hz = 1000.0)
{
    std::vector<float> x((size_t)frames);
    for (int i = 0; i < frames; i++)
        x[(size_t)i] = amp * (float)std::sin(2.0 * M_PI * hz * i / kRate);
    return x;
}

} // namespace

TEST(MonitorStage, LimiterAndSoftClip)
{
    // A sustained full-scale sine settles near a gain of 0.85 and its peaks
    // are soft-clipped to about 0.8451.
    auto m = Mixer(true);
    std::vector<float> l = Sine(kRate, 1.0f, 100.0), r = l;
    m->ApplyStereoMonitorPost(l.data(), r.data(), kRate);
    std::vector<float> l2 = Sine(4800, 1.0f, 100.0), r2 = l2;
    m->ApplyStereoMonitorPost(l2.data(), r2.data(), 4800);
    // The peak follower rides a little below the sine's crests.
    EXPECT_NEAR(m->limiterReduction.load(), 0.14f, 0.025f);
    EXPECT_NEAR(Peak(l2), SoftClipOf(0.85f), 0.015f);
    // Held at full scale the envelope reaches 1: gain 0.85 exactly.
    std::vector<float> dc(kRate, 1.0f), dc2(kRate, -1.0f);
    m->ApplyStereoMonitorPost(dc.data(), dc2.data(), kRate);
    EXPECT_NEAR(m->limiterReduction.load(), 0.15f, 1e-4f);
    EXPECT_NEAR(dc[kRate - 1], SoftClipOf(0.85f), 1e-4f);
    EXPECT_NEAR(dc2[kRate - 1], -SoftClipOf(0.85f), 1e-4f);
    EXPECT_LE(Peak(l2), 0.891f);

    // A lone 1.0 passes the limiter (envelope still low) and is soft-clipped.
    auto fresh = Mixer(true);
    float a = 1.0f, b = -1.0f;
    fresh->ApplyStereoMonitorPost(&a, &b, 1);
    EXPECT_NEAR(a, SoftClipOf(1.0f), 1e-6f);
    EXPECT_NEAR(b, -SoftClipOf(1.0f), 1e-6f);

    // Before the first build both coefficients are 0: only the soft clip acts.
    auto unbuilt = Mixer(false);
    std::vector<float> big(512, 2.0f), big2(512, 0.5f);
    unbuilt->ApplyStereoMonitorPost(big.data(), big2.data(), 512);
    EXPECT_EQ(unbuilt->limiterEnv.load(), 0.0f);
    EXPECT_NEAR(big[511], SoftClipOf(2.0f), 1e-6f);
    EXPECT_EQ(big2[511], 0.5f);
    EXPECT_EQ(unbuilt->limiterReduction.load(), 0.0f);
}

TEST(MonitorStage, NonFiniteSamplesBecomeSilence)
{
    auto m = Mixer(true);
    m->limiterEnv = NAN;
    float l[4] = {NAN, INFINITY, -INFINITY, 0.25f};
    float r[4] = {0.25f, NAN, 0.0f, -INFINITY};
    m->ApplyStereoMonitorPost(l, r, 4);
    for (int i = 0; i < 4; i++) {
        EXPECT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i])) << i;
    }
    EXPECT_EQ(l[0], 0.0f);
    EXPECT_EQ(l[1], 0.0f);
    EXPECT_EQ(r[3], 0.0f);
    EXPECT_NEAR(l[3], 0.25f, 1e-6f);
    EXPECT_TRUE(std::isfinite(m->limiterEnv.load()));
}

TEST(MonitorStage, MutesActAfterTheLimiter)
{
    for (int which = 0; which < 2; which++) {
        auto m = Mixer(true);
        if (which == 0)
            m->masterMuted = true;
        else
            m->monitorMuted = true;
        m->monitorGain = 2.0f;
        std::vector<float> l(256, 0.9f), r(256, 0.9f);
        m->ApplyStereoMonitorPost(l.data(), r.data(), 256);
        EXPECT_EQ(Peak(l) + Peak(r), 0.0f) << which;
        EXPECT_GT(m->limiterEnv.load(), 0.0f) << "the envelope still follows the signal";
    }
}

TEST(Previews, MonoPlaysAtTheSameLevelOnBothSides)
{
    auto m = Mixer(false);
    const double length = m->PlayPreviewMulti(Sine(4800, 0.1f), kRate, 1, nullptr);
    EXPECT_EQ(length, 4800.0);
    const std::vector<float>& slot = m->previewSlots[m->previewReadSlot.load()];
    std::vector<float> l, r;
    Hear(*m, 512, l, r);
    for (int i : {10, 100, 300}) {
        EXPECT_NEAR(l[(size_t)i], slot[(size_t)i], 1e-6f) << i;
        EXPECT_EQ(l[(size_t)i], r[(size_t)i]) << i;
    }
    EXPECT_EQ(m->previewPos.load(), 512);
    // A preview at another rate plays at the mix rate's pace.
    m->PlayPreviewMulti(std::vector<float>(1000, 0.1f), 24000, 1, nullptr);
    EXPECT_EQ(m->previewEnd.load(), 2000);
}

TEST(Previews, SurroundFoldsCentreAndDropsLFE)
{
    auto m = Mixer(false);
    const std::vector<Downmix::Role> roles = {Downmix::L, Downmix::R, Downmix::C, Downmix::LFE, Downmix::Ls, Downmix::Rs};
    std::vector<float> x(6 * 2400, 0.0f);
    for (int i = 0; i < 2400; i++) {
        x[(size_t)i * 6 + 2] = 0.1f;  // C
        x[(size_t)i * 6 + 3] = 0.5f;  // LFE
        x[(size_t)i * 6 + 4] = 0.05f; // Ls
    }
    m->PlayPreviewMulti(x, kRate, 6, &roles);
    const std::vector<float>& slot = m->previewSlots[m->previewReadSlot.load()];
    const float c = slot[2], ls = slot[4];
    EXPECT_NEAR(slot[3] / c, 5.0f, 1e-4f) << "one gain for every channel";
    std::vector<float> l, r;
    Hear(*m, 256, l, r);
    EXPECT_NEAR(l[100], 0.70710678f * c + 0.70710678f * ls, 1e-6f);
    EXPECT_NEAR(r[100], 0.70710678f * c, 1e-6f);

    // A mono output gets every channel at (left + right) x 0.7071.
    std::vector<float> mono(64, 0.0f);
    m->previewPos = 0;
    m->MixPreviewInto(mono.data(), nullptr, 64);
    EXPECT_NEAR(mono[10], 1.41421356f * 0.70710678f * c + 0.70710678f * 0.70710678f * ls, 1e-6f);
}

TEST(Previews, LoudnessRaiseIsCappedAndPeaksStayUnder0891)
{
    struct Case {
        const char* name;
        std::vector<float> samples;
        float wantGain; // applied to the samples
    } cases[] = {
        // About -62 LUFS against a -20 target: +12 dB, not +42.
        {"quiet", Sine(kRate * 2, 0.001f), std::pow(10.0f, 12.0f / 20.0f)},
        {"silent", std::vector<float>((size_t)kRate, 0.0f), 1.0f},
    };
    for (const Case& c : cases) {
        auto m = Mixer(false);
        m->PlayPreviewMulti(c.samples, kRate, 1, nullptr);
        const std::vector<float>& slot = m->previewSlots[m->previewReadSlot.load()];
        EXPECT_NEAR(Peak(slot), Peak(c.samples) * c.wantGain, 1e-5f) << c.name;
    }
    // A click of 0.99 on a quiet bed would be raised, but its peak stops at 0.891.
    std::vector<float> click = Sine(kRate, 0.01f);
    click[1000] = 0.99f;
    auto m = Mixer(false);
    m->PlayPreviewMulti(click, kRate, 1, nullptr);
    EXPECT_NEAR(Peak(m->previewSlots[m->previewReadSlot.load()]), 0.891f, 1e-5f);
    // Fewer samples than channels: refused.
    EXPECT_EQ(m->PlayPreviewMulti(std::vector<float>(3, 0.1f), kRate, 4, nullptr), 0.0);
    EXPECT_EQ(m->previewEnd.load(), 0);
}

TEST(Previews, ANewPreviewRestartsAtZero)
{
    auto m = Mixer(false);
    m->PlayPreviewMulti(std::vector<float>(9600, 0.05f), kRate, 1, nullptr);
    std::vector<float> l, r;
    Hear(*m, 1024, l, r);
    const int first = m->previewReadSlot.load();
    std::vector<float> ramp(9600);
    for (size_t i = 0; i < ramp.size(); i++)
        ramp[i] = 0.1f * (float)i / 9600.0f;
    m->PlayPreviewMulti(ramp, kRate, 1, nullptr);
    EXPECT_NE(m->previewReadSlot.load(), first) << "never the slot the render read";
    const std::vector<float>& slot = m->previewSlots[m->previewReadSlot.load()];
    Hear(*m, 256, l, r);
    EXPECT_NEAR(l[0], slot[0], 1e-7f);
    EXPECT_NEAR(l[200], slot[200], 1e-7f);
    // Stopping: end 0.
    m->previewEnd = 0;
    Hear(*m, 256, l, r);
    EXPECT_EQ(Peak(l), 0.0f);
}

// Previews fired from another thread while the audio thread renders; run
// under ThreadSanitizer.
TEST(Previews, FiredFromAnotherThreadWhileRendering)
{
    auto m = Mixer(true);
    m->cacheReady = true;
    m->playing = true;
    std::atomic<bool> stop{false};
    std::atomic<int> buffers{0};
    std::thread audio([&] {
        std::vector<float> l(256), r(256);
        while (!stop.load()) {
            m->Render(l.data(), r.data(), 256);
            for (float x : l)
                if (!std::isfinite(x) || std::fabs(x) > 0.8911f)
                    ADD_FAILURE() << "out of range " << x;
            buffers++;
        }
    });
    for (int i = 0; i < 300; i++) {
        m->PlayPreviewMulti(Sine(480 + i, 0.2f + 0.001f * (float)i), kRate, 1, nullptr);
        if (i % 7 == 0)
            m->previewEnd = 0;
    }
    while (buffers.load() < 50)
        std::this_thread::yield();
    stop = true;
    audio.join();
}

// A build starting while a preview plays with the transport stopped: the
// build sets the mix rate and resets the limiter from its own thread while
// the render reads them outside the cache lock. Run under ThreadSanitizer,
// this is the test that shows the two sides share them safely.
TEST(MonitorStage, BuildsStartWhilePreviewsPlay)
{
    auto m = Mixer(true);
    m->InitMonitor();
    std::atomic<bool> stop{false};
    std::atomic<int> buffers{0};
    std::atomic<int> bad{0};
    m->PlayPreviewMulti(Sine(kRate * 60, 0.5f), kRate, 1, nullptr);
    std::thread audio([&] {
        std::vector<float> l(256), r(256);
        while (!stop.load()) {
            m->Render(l.data(), r.data(), 256);
            for (float x : l)
                if (!std::isfinite(x) || std::fabs(x) > 0.8911f)
                    bad++;
            buffers++;
            // Paced roughly like a device, so the preview outlasts the builds.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    for (int i = 0; i < 200; i++) {
        const int seen = buffers.load();
        m->BeginBuildCache(i % 2 ? 44100 : kRate, 0);
        m->FinalizeBuildCache(true);
        while (buffers.load() == seen) // let the render run between builds
            std::this_thread::yield();
    }
    stop = true;
    audio.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_TRUE(m->PreviewActive()); // the preview played on throughout
    EXPECT_EQ(m->sampleRate.load(), 44100);
    EXPECT_NEAR(m->limiterAttack.load(), 1.0f - std::exp(-1.0f / (0.002f * 44100.0f)), 1e-7f);
}

TEST(ReferenceAudio, ObeysMonitorMuteNotMasterMuteOrFader)
{
    static std::atomic<int> calls{0};
    g_videoRefAudioMix = [](float* l, float* r, int frames, int rate, double start) {
        calls++;
        EXPECT_EQ(rate, kRate);
        EXPECT_GE(start, 0.0);
        for (int i = 0; i < frames; i++) {
            l[i] += 0.25f;
            r[i] += 0.125f;
        }
    };
    struct Case {
        const char* name;
        bool masterMuted, monitorMuted;
        float masterGain, monitorGain;
        float wantL;
    } cases[] = {
        {"plain", false, false, 1.0f, 1.0f, 0.25f},
        {"master muted", true, false, 1.0f, 1.0f, 0.25f},
        {"master fader down", false, false, 0.0f, 1.0f, 0.25f},
        {"monitor gain", false, false, 1.0f, 0.5f, 0.125f},
        {"monitor muted", false, true, 1.0f, 1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        auto m = Mixer(true);
        m->masterMuted = c.masterMuted;
        m->monitorMuted = c.monitorMuted;
        m->masterGain = c.masterGain;
        m->monitorGain = c.monitorGain;
        m->playing = true; // idle path: no cache built
        std::vector<float> l, r;
        Hear(*m, 5000, l, r); // more than one 4096 chunk
        EXPECT_NEAR(l[4500], c.wantL, 1e-6f) << c.name;
        EXPECT_EQ(m->playhead, 5000) << c.name;
    }
    // Stopped: nothing pulled.
    calls = 0;
    auto m = Mixer(true);
    std::vector<float> l, r;
    Hear(*m, 256, l, r);
    EXPECT_EQ(calls.load(), 0);
    g_videoRefAudioMix = nullptr;
}
