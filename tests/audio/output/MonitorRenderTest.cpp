// The multichannel monitor render, the speaker test tone and headphone
// monitoring, called directly on private mixers.
#include "audio/cache/AudioMixerState.h"
#include "audio/output/OutMeters.h"
#include "tests/support/AllocCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr float kH = 0.70710677f;
using Downmix::Role;

// A private mixer playing at full transport gain, monitor state built,
// reverb off, limiter coefficients as a build sets them.
struct Rig {
    std::unique_ptr<AudioMixerState> m = std::make_unique<AudioMixerState>();
    std::vector<float> out;

    explicit Rig(int layout)
    {
        m->sampleRate = kRate;
        m->cacheReady = true;
        m->playing = true;
        m->transportGain = 1.0f;
        m->reverbUnit->params.enabled.store(false);
        m->limiterAttack = 1.0f - std::exp(-1.0f / (0.002f * kRate));
        m->limiterRelease = 1.0f - std::exp(-1.0f / (0.2f * kRate));
        m->InitMonitor();
        m->monitorLayout = layout;
    }
    // A block of `seconds` from 0 holding a constant per channel: one value
    // is mono, two stereo.
    CachedAudio& Add(float seconds, float l, float r = NAN)
    {
        CachedAudio b;
        b.duration = seconds;
        b.frames = (int32_t)std::lround(seconds * kRate);
        b.left.assign((size_t)b.frames, l);
        if (!std::isnan(r)) {
            b.stereo = true;
            b.right.assign((size_t)b.frames, r);
        }
        b.eventIndex = (int)m->blocks.size();
        m->blocks.push_back(std::move(b));
        return m->blocks.back();
    }
    // A native block: channel i holds values[i] throughout (left and right
    // hold its stereo fold, here the first two values).
    CachedAudio& AddNative(float seconds, std::vector<float> values, std::vector<Role> roles, bool ambiX = false)
    {
        CachedAudio& b = Add(seconds, values[0], values.size() > 1 ? values[1] : values[0]);
        for (float v : values)
            b.nativeChannels.emplace_back((size_t)b.frames, v);
        b.nativeRoles = std::move(roles);
        b.nativeLoaded = true;
        b.nativeAmbiX = ambiX;
        return b;
    }
    // Renders n frames for a device of `channels` from frame `at`.
    void Render(int channels, int n, int64_t at = 0)
    {
        m->playhead = at;
        out.assign((size_t)channels * (size_t)n, -9.0f);
        m->RenderMulti(out.data(), channels, n);
        chans = channels;
    }
    int chans = 0;
    float At(int frame, int ch) const { return out[(size_t)frame * (size_t)chans + (size_t)ch]; }
};

// Fades and envelopes are done by frame 4000 of a 1 s block.
constexpr int kMid = 4000;

} // namespace

TEST(MonitorRender, ScatterMixCentredStereoOn51)
{
    Rig g(Downmix::kTarget51);
    CachedAudio& b = g.Add(1.0f, 0.3f, 0.3f);
    b.isScatterMix = true;
    b.spread = 35.0f * 0.017453292f;
    g.Render(6, kMid + 16);
    const float L = g.At(kMid, 0), R = g.At(kMid, 1), C = g.At(kMid, 2), LFE = g.At(kMid, 3);
    const float Ls = g.At(kMid, 4), Rs = g.At(kMid, 5);
    EXPECT_GT(L, 0.2f);
    EXPECT_NEAR(L, R, 1e-5f);
    EXPECT_GT(Ls, 0.0f);
    EXPECT_LT(Ls, 0.5f * L) << "a little of the surrounds";
    EXPECT_NEAR(Ls, Rs, 1e-5f);
    EXPECT_EQ(C, 0.0f);
    EXPECT_EQ(LFE, 0.0f);
    EXPECT_EQ(g.m->meterChannels.load(), 6);
    EXPECT_NEAR(g.m->meterPeak[0].load(), L, 1e-3f);
    EXPECT_EQ(g.m->meterPeak[2].load(), 0.0f);
}

TEST(MonitorRender, NativeChannelsRouteByRole)
{
    const std::vector<Role> r714 = {Downmix::L,   Downmix::R,   Downmix::C,   Downmix::LFE, Downmix::Ls,  Downmix::Rs,
                                    Downmix::Lrs, Downmix::Rrs, Downmix::Ltf, Downmix::Rtf, Downmix::Ltr, Downmix::Rtr};
    // Native 5.1 on 7.1.4: each channel on its own role, nothing elsewhere.
    {
        Rig g(Downmix::kTarget714);
        g.AddNative(1.0f, {0.01f, 0.02f, 0.03f, 0.04f, 0.05f, 0.06f},
                    {Downmix::L, Downmix::R, Downmix::C, Downmix::LFE, Downmix::Ls, Downmix::Rs});
        g.Render(12, kMid + 1);
        for (int c = 0; c < 12; c++)
            EXPECT_NEAR(g.At(kMid, c), c < 6 ? 0.01f * (c + 1) : 0.0f, 1e-5f) << c;
    }
    // One native channel at a time onto 5.1: folds go where the role table says.
    struct Case {
        Role role;
        int target;
        float gain;
    } cases[] = {{Downmix::Lrs, 4, kH}, {Downmix::Rrs, 5, kH}, {Downmix::Ltr, 4, kH},
                 {Downmix::Ltf, 0, kH}, {Downmix::LFE, 3, 1.0f}, {Downmix::C, 2, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(Downmix::RoleName(c.role));
        Rig g(Downmix::kTarget51);
        std::vector<float> v(12, 0.0f);
        v[(size_t)c.role] = 0.1f;
        g.AddNative(1.0f, v, r714);
        g.Render(6, kMid + 1);
        for (int ch = 0; ch < 6; ch++) {
            float want = ch == c.target ? 0.1f * c.gain : 0.0f;
            // Rrs folds to Rs; Ltr to Ls on 5.1 (no Lrs there).
            EXPECT_NEAR(g.At(kMid, ch), want, 1e-5f) << ch;
        }
    }
}

TEST(MonitorRender, FirstOrderBFormatOn51)
{
    Rig a(Downmix::kTarget51), b(Downmix::kTarget51);
    a.AddNative(1.0f, {0.2f, 0.05f, 0.0f, 0.1f}, {}, true);
    b.AddNative(1.0f, {0.2f, 0.05f, 0.0f, 0.1f, 0.5f, 0.5f}, {}, true); // extra channels are ignored
    a.Render(6, kMid + 1);
    b.Render(6, kMid + 1);
    EXPECT_EQ(a.At(kMid, 3), 0.0f) << "the LFE gets nothing";
    EXPECT_GT(a.At(kMid, 0), 0.0f);
    for (int c = 0; c < 6; c++)
        EXPECT_FLOAT_EQ(a.At(kMid, c), b.At(kMid, c)) << c;
}

TEST(MonitorRender, StemRowsRampWithinALayoutAndJumpOnAChange)
{
    Rig g(Downmix::kTarget51);
    CachedAudio& b = g.AddNative(1.0f, std::vector<float>(15, 0.01f), std::vector<Role>(15, Downmix::Other));
    b.scatterStems = true;
    b.stemGains.assign(30 * 12, 0.0f);
    b.scatterHalfWidth = 1.0f;
    b.scatterHalfDepth = 1.0f;
    g.Render(6, 512, kMid);
    EXPECT_TRUE(g.m->blocks[0].stemGainsValid);
    EXPECT_EQ(g.m->blocks[0].stemGainsChannels, 6);

    // Now on 7.1.4: the new rows apply from the first frame.
    g.m->monitorLayout = Downmix::kTarget714;
    g.Render(12, 512, kMid + 512);
    std::vector<float> rows(30 * 12), scratch;
    AudioMixerState::ScatterStemRouteN(g.m->blocks[0], Downmix::TargetRef(Downmix::kTarget714), 12, 15, rows.data(),
                                       12, scratch);
    for (int c = 0; c < 12; c++) {
        float want = 0.0f;
        for (int s = 0; s < 15; s++)
            want += 0.01f * rows[(size_t)s * 12 + (size_t)c];
        EXPECT_NEAR(g.At(0, c), want, 1e-5f) << c;
    }
    // Stems never feed the LFE.
    EXPECT_EQ(g.At(100, 3), 0.0f);

    // Within a layout a move ramps from the stored rows to the new ones,
    // reaching them on the buffer's last frame.
    std::vector<float> before(rows);
    g.m->blocks[0].scatterCentreX = 0.8f;
    g.Render(12, 512, kMid + 1024);
    AudioMixerState::ScatterStemRouteN(g.m->blocks[0], Downmix::TargetRef(Downmix::kTarget714), 12, 15, rows.data(),
                                       12, scratch);
    bool moved = false;
    for (int c = 0; c < 12; c++) {
        float first = 0.0f, last = 0.0f;
        for (int s = 0; s < 15; s++) {
            const float o = before[(size_t)s * 12 + (size_t)c], w = rows[(size_t)s * 12 + (size_t)c];
            first += 0.01f * (o + (w - o) / 512.0f);
            last += 0.01f * w;
        }
        EXPECT_NEAR(g.At(0, c), first, 1e-5f) << c;
        EXPECT_NEAR(g.At(511, c), last, 1e-5f) << c;
        moved = moved || std::fabs(first - last) > 1e-3f;
    }
    EXPECT_TRUE(moved);
}

TEST(MonitorRender, LongBufferAdvancesTheWholeBuffer)
{
    Rig g(Downmix::kTarget51);
    g.Add(1.0f, 0.2f);
    g.Render(6, 5000, 1000);
    EXPECT_NE(g.At(4095, 2), 0.0f);
    for (int f = 4096; f < 5000; f++)
        for (int c = 0; c < 6; c++)
            ASSERT_EQ(g.At(f, c), 0.0f) << f;
    EXPECT_EQ(g.m->playhead, 6000);
}

TEST(MonitorRender, GainCeilingMuteAndChannelMap)
{
    Rig g(Downmix::kTarget51);
    g.AddNative(1.0f, {1.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f},
                {Downmix::L, Downmix::R, Downmix::C, Downmix::LFE, Downmix::Ls, Downmix::Rs});
    g.m->monitorGain = 2.0f;
    float most = 0.0f;
    for (int k = 0; k < 20; k++) {
        g.Render(6, 512, 512 * k);
        for (float x : g.out)
            most = std::max(most, std::fabs(x));
    }
    EXPECT_LT(most, 0.891f);
    EXPECT_NEAR(g.At(500, 0), 0.85f, 0.02f) << "held near the threshold";
    EXPECT_GT(g.m->limiterReduction.load(), 0.5f);

    // The map sends layout channel 0 to device channel 5 and 5 to 0.
    g.m->monitorGain = 0.1f;
    g.m->monitorChannelMap[0] = 5;
    g.m->monitorChannelMap[5] = 0;
    g.m->monitorChannelMap[2] = 40; // outside the device: stays on 2
    g.m->blocks[0].nativeChannels[0].assign((size_t)kRate, 1.0f);
    g.m->blocks[0].nativeChannels[5].assign((size_t)kRate, 0.5f);
    for (int k = 0; k < 20; k++)
        g.Render(6, 512, 10240 + 512 * k);
    EXPECT_NEAR(g.At(500, 5), 0.1f, 1e-4f);
    EXPECT_NEAR(g.At(500, 0), 0.05f, 1e-4f);
    EXPECT_NEAR(g.At(500, 2), 0.1f, 1e-4f);

    g.m->monitorMuted = true;
    g.Render(6, 512, 30000);
    for (float x : g.out)
        ASSERT_EQ(x, 0.0f);
    EXPECT_EQ(g.m->outPeakL.load(), 0.0f);
    for (int c = 0; c < 12; c++)
        EXPECT_EQ(g.m->meterPeak[c].load(), 0.0f);
    for (int b = 0; b < 16; b++)
        EXPECT_EQ(g.m->busPeakL[b].load(), 0.0f);
}

TEST(MonitorRender, EightChannelPreviewOn51)
{
    Rig g(Downmix::kTarget51);
    g.m->cacheReady = false; // previews play on the idle path
    const int n = 4800;
    std::vector<float> s((size_t)n * 8, 0.0f);
    std::vector<Role> roles = {Downmix::L, Downmix::R, Downmix::C, Downmix::LFE,
                               Downmix::Ls, Downmix::Rs, Downmix::Lrs, Downmix::Rrs};
    for (int f = 0; f < n; f++) {
        s[(size_t)f * 8 + 6] = 0.2f; // Lrs
        s[(size_t)f * 8 + 7] = 0.1f; // Rrs
    }
    g.m->PlayPreviewMulti(s, kRate, 8, &roles);
    const float k = g.m->previewSlots[g.m->previewReadSlot.load()][6] / 0.2f; // the loudness gain it took
    g.Render(6, 256);
    EXPECT_NEAR(g.At(100, 4), 0.2f * k * 0.7071f, 1e-5f);
    EXPECT_NEAR(g.At(100, 5), 0.1f * k * 0.7071f, 1e-5f);
    EXPECT_EQ(g.At(100, 0), 0.0f);
    EXPECT_EQ(g.At(100, 2), 0.0f);
}

TEST(MonitorRender, TestToneHoldsTheSessionAndFadesOut)
{
    Rig g(Downmix::kTarget51);
    g.Add(1.0f, 0.2f);
    g.m->identifyRequest = 4;
    g.Render(6, 1024, 2000);
    EXPECT_EQ(g.m->playhead, 2000) << "the playhead stands still";
    float tone = 0.0f;
    for (int f = 0; f < 1024; f++)
        for (int c = 0; c < 6; c++)
            if (c != 4)
                ASSERT_EQ(g.At(f, c), 0.0f);
            else
                tone = std::max(tone, std::fabs(g.At(f, c)));
    EXPECT_GT(tone, 0.001f);
    // The next request moves the tone at once.
    g.m->identifyRequest = 1;
    g.Render(6, 64, 2000);
    EXPECT_NE(g.At(0, 1), 0.0f);
    EXPECT_EQ(g.At(0, 4), 0.0f);

    // Stop: 15 ms of fade on the last channel (720 frames), then the session.
    g.m->identifyRequest = -1;
    g.Render(6, 1024, 2000);
    EXPECT_EQ(g.m->playhead, 2000);
    EXPECT_NE(g.At(700, 1), 0.0f);
    EXPECT_EQ(g.At(730, 1), 0.0f);
    EXPECT_EQ(g.m->identifyChannel, -1);
    g.Render(6, 512, 2000);
    EXPECT_EQ(g.m->playhead, 2512);
    EXPECT_GT(g.At(100, 2), 0.1f);

    // A channel the device does not have: silence, session still held.
    Rig two(Downmix::kTargetStereo);
    two.Add(1.0f, 0.2f);
    two.m->identifyRequest = 5;
    std::vector<float> out(2 * 512, 1.0f);
    two.m->RenderMonitor(out.data(), 2, 512);
    for (float x : out)
        ASSERT_EQ(x, 0.0f);
}

TEST(MonitorRender, StereoMonitorWritesTheMappedPair)
{
    Rig g(Downmix::kTargetStereo);
    g.Add(1.0f, 0.2f, 0.1f);
    g.m->monitorChannelMap[0] = 2;
    g.m->monitorChannelMap[1] = 3;
    std::vector<float> out(4 * 512, 1.0f);
    g.m->playhead = kMid;
    g.m->RenderMonitor(out.data(), 4, 512);
    EXPECT_EQ(out[100 * 4 + 0], 0.0f);
    EXPECT_NEAR(out[100 * 4 + 2], 0.2f, 1e-4f);
    EXPECT_NEAR(out[100 * 4 + 3], 0.1f, 1e-4f);
    // One channel: the right side wins.
    std::vector<float> mono(512, 1.0f);
    g.m->RenderMonitor(mono.data(), 1, 512);
    EXPECT_NEAR(mono[100], 0.1f, 1e-4f);
}

TEST(MonitorRender, HeadphonesDelayAndLimitAnImpulse)
{
    // The settings panel's "Headphones (binaural)": 7.1.4 folded to two ears.
    Rig g(Downmix::kTarget714);
    g.m->monitorBinaural = true;
    g.m->ConfigureBinaural(Downmix::kTarget714);
    // Full scale on every speaker: the ears stay below the soft clip.
    g.AddNative(1.0f, std::vector<float>(12, 1.0f),
                {Downmix::L, Downmix::R, Downmix::C, Downmix::LFE, Downmix::Ls, Downmix::Rs, Downmix::Lrs, Downmix::Rrs,
                 Downmix::Ltf, Downmix::Rtf, Downmix::Ltr, Downmix::Rtr});
    std::vector<float> l(512), r(512);
    float most = 0.0f;
    for (int k = 0; k < 40; k++) {
        g.m->playhead = 512 * k;
        g.m->Render(l.data(), r.data(), 512);
        for (int i = 0; i < 512; i++)
            most = std::max({most, std::fabs(l[i]), std::fabs(r[i])});
    }
    EXPECT_GT(most, 0.5f);
    EXPECT_LT(most, 0.891f);
    EXPECT_EQ(g.m->meterChannels.load(), 2);

    // A single spike on the C channel: the ears hear it 48 frames after the
    // fold would have put it there.
    Rig h(Downmix::kTarget714);
    h.m->monitorBinaural = true;
    h.m->ConfigureBinaural(Downmix::kTarget714);
    std::vector<float> v(12, 0.0f);
    CachedAudio& b = h.AddNative(1.0f, v, std::vector<Role>(g.m->blocks[0].nativeRoles));
    b.nativeChannels[3][kMid + 10] = 1.0f; // LFE: reaches both ears at once in the fold
    h.m->playhead = kMid;
    h.m->Render(l.data(), r.data(), 512);
    int first = -1;
    for (int i = 0; i < 512 && first < 0; i++)
        if (l[i] != 0.0f)
            first = i;
    EXPECT_EQ(first, 10 + 48);
    EXPECT_LT(std::fabs(l[first]), 0.5f * kH + 1e-6f);

    // No frames: nothing written, no reduction.
    h.m->RenderBinaural(l.data(), r.data(), 0);
    EXPECT_EQ(h.m->limiterReduction.load(), 0.0f);
}

TEST(MonitorRender, NoAllocationOnTheDeviceThread)
{
    Rig g(Downmix::kTarget714);
    g.Add(1.0f, 0.2f, 0.1f).isScatterMix = true;
    g.Add(1.0f, 0.2f);
    g.AddNative(1.0f, std::vector<float>(4, 0.1f), {}, true);
    CachedAudio& s = g.AddNative(1.0f, std::vector<float>(20, 0.01f), std::vector<Role>(20, Downmix::Other));
    s.scatterStems = true;
    s.stemGains.assign(30 * 12, 0.0f);
    g.m->reverbUnit->params.enabled.store(true);
    Spatial::g_diffuse = 0.5f;
    g.Render(12, 512, 0); // warm
    std::vector<float> out(12 * 512);
    AllocCounter::Begin();
    for (int k = 1; k < 8; k++) {
        g.m->playhead = 512 * k;
        g.m->RenderMulti(out.data(), 12, 512);
    }
    g.m->identifyRequest = 3;
    g.m->RenderMonitor(out.data(), 12, 512);
    g.m->identifyRequest = -1;
    EXPECT_EQ(AllocCounter::End(), 0);

    g.m->monitorBinaural = true;
    g.m->ConfigureBinaural(Downmix::kTarget714);
    std::vector<float> l(512), r(512);
    AllocCounter::Begin();
    for (int k = 0; k < 4; k++)
        g.m->RenderMonitor(out.data(), 2, 512);
    EXPECT_EQ(AllocCounter::End(), 0);
    Spatial::g_diffuse = 0.0f;
}

TEST(MonitorRender, MetersShowTheLayoutChannels)
{
    Rig g(Downmix::kTarget51);
    g.AddNative(1.0f, {0.1f, 0.0f, 0.3f, 0.0f, 0.0f, 0.2f},
                {Downmix::L, Downmix::R, Downmix::C, Downmix::LFE, Downmix::Ls, Downmix::Rs});
    OutMeters::Reset();
    bool playing = mixer.playing.load();
    mixer.playing = true;
    g.Render(6, 512, kMid);
    for (int c = 0; c < 12; c++)
        mixer.meterPeak[c].store(g.m->meterPeak[c].load());
    mixer.meterChannels.store(g.m->meterChannels.load());
    OutMeters::Update(1, 1.0f / 60.0f);
    EXPECT_EQ(OutMeters::st.meterCount, 6);
    EXPECT_NEAR(OutMeters::st.meterHeld[2], 0.3f, 1e-4f);
    EXPECT_NEAR(OutMeters::st.meterHeld[5], 0.2f, 1e-4f);
    EXPECT_EQ(OutMeters::st.meterHeld[1], 0.0f);
    mixer.playing = playing;
    mixer.meterChannels.store(2);
    for (auto& x : mixer.meterPeak) x.store(0.0f);
    OutMeters::Reset();
}

// The UI thread changes the monitor while the device thread renders: no
// race (run under ThreadSanitizer), every sample finite and bounded.
TEST(MonitorRender, SettingsChangeWhileRendering)
{
    Rig g(Downmix::kTarget51);
    g.Add(1.0f, 0.2f, 0.1f).isScatterMix = true;
    g.AddNative(1.0f, {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f},
                {Downmix::L, Downmix::R, Downmix::C, Downmix::LFE, Downmix::Ls, Downmix::Rs});
    std::atomic<bool> stop{false}, bad{false};
    std::thread audio([&] {
        std::vector<float> out(12 * 256);
        int64_t pos = 0;
        while (!stop.load()) {
            g.m->RenderMonitor(out.data(), 12, 256);
            for (float x : out)
                if (!std::isfinite(x) || std::fabs(x) > 0.9f)
                    bad = true;
            pos += 256;
        }
    });
    for (int i = 0; i < 300; i++) {
        g.m->monitorLayout = i % 5;
        g.m->identifyRequest = i % 7 == 0 ? i % 12 : -1;
        g.m->monitorChannelMap[i % 12] = (i * 5) % 12;
        if (i % 50 == 0) {
            std::lock_guard<std::mutex> lock(g.m->cacheMutex);
            g.m->blocks[0].panX = (float)(i % 3) - 1.0f;
        }
    }
    stop = true;
    audio.join();
    EXPECT_FALSE(bad.load());
}
