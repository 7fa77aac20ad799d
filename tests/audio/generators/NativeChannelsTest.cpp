#include "audio/cache/AudioMixerState.h"

#include "audio/cache/DecodedAudioCache.h"
#include "library/ChannelInterpretation.h"
#include "model/ResultBlock.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>

namespace {

constexpr int kRate = 48000;

// A 2 s 5.1 float WAV: channel c at frame f is (c + 1) * 0.1 + f / 1e6, a
// ramp per channel so stretches and reversals show.
std::string Surround()
{
    static std::string s_path;
    if (s_path.empty()) {
        WavFixture::Spec s = WavFixture::FloatSpec(6, kRate, 2 * kRate, [](int64_t f, int c) {
            return (float)((c + 1) * 0.1 + (double)f / 1e6);
        });
        s.container = WavFixture::Container::WavEx;
        s.channelMask = 0x3F;
        s_path = WavFixture::WriteChecked(TestEnv::MakeScratchDir("native") + "/surround.wav", s);
    }
    return s_path;
}

float SourceAt(int c, double f) { return (float)((c + 1) * 0.1 + f / 1e6); }

ResultBlock Plain(float offset, float length)
{
    ResultBlock r;
    r.filepath = Surround();
    r.procMode = ProcMode::TransientAligned;
    r.sourceOffset = offset;
    r.sourceDuration = length;
    r.duration = length;
    return r;
}

CachedAudio Frames(int n)
{
    CachedAudio c;
    c.frames = n;
    return c;
}

} // namespace

TEST(NativeChannels, RegionStretchedToTheBlockAndReversedWithIt)
{
    // 1 s of source for a block of 0.5 s: every channel read at twice the pace.
    CachedAudio c = Frames(kRate / 2);
    AudioMixerState::LoadNativeForBlock(c, Plain(0.5f, 1.0f), kRate);
    ASSERT_TRUE(c.nativeLoaded);
    ASSERT_EQ(c.nativeChannels.size(), 6u);
    EXPECT_EQ(c.nativeRoles.size(), 6u);
    for (int ch = 0; ch < 6; ch++) {
        ASSERT_EQ(c.nativeChannels[(size_t)ch].size(), (size_t)kRate / 2);
        for (int i : {0, 1000, 23999})
            EXPECT_NEAR(c.nativeChannels[(size_t)ch][(size_t)i], SourceAt(ch, kRate / 2 + 2.0 * i), 1e-5) << ch;
    }
    // The same length plays straight, and a reversed block backwards.
    CachedAudio same = Frames(kRate);
    ResultBlock rev = Plain(0.5f, 1.0f);
    rev.reversed = true;
    AudioMixerState::LoadNativeForBlock(same, rev, kRate);
    ASSERT_TRUE(same.nativeLoaded);
    EXPECT_NEAR(same.nativeChannels[2][0], SourceAt(2, kRate / 2 + kRate - 1), 1e-6);
    EXPECT_NEAR(same.nativeChannels[2][kRate - 1], SourceAt(2, kRate / 2), 1e-6);

    // Nothing for placeholders, alloys, stereo files or blocks without frames;
    // what was there is cleared.
    CachedAudio none = Frames(kRate);
    none.nativeChannels.assign(2, std::vector<float>(4, 1.0f));
    none.nativeLoaded = true;
    ResultBlock sketch = Plain(0.0f, 1.0f);
    sketch.sketch = true;
    AudioMixerState::LoadNativeForBlock(none, sketch, kRate);
    EXPECT_FALSE(none.nativeLoaded);
    EXPECT_TRUE(none.nativeChannels.empty());
    ResultBlock alloy = Plain(0.0f, 1.0f);
    alloy.procMode = ProcMode::Alloy;
    AudioMixerState::LoadNativeForBlock(none, alloy, kRate);
    EXPECT_FALSE(none.nativeLoaded);
    CachedAudio empty = Frames(0);
    AudioMixerState::LoadNativeForBlock(empty, Plain(0.0f, 1.0f), kRate);
    EXPECT_FALSE(empty.nativeLoaded);
}

TEST(NativeChannels, PitchedFillIsRebuiltFromItsMapAndStretchedBack)
{
    // An octave up: the map covers twice the block, the rebuild plays it at
    // that length and fits it back, so frame i holds source frame 2 i of
    // the chunk.
    const int N = kRate / 4;
    ResultBlock r = Plain(0.0f, 0.25f);
    r.procMode = ProcMode::Fill;
    r.pitchShift = 12.0f;
    CachedAudio c = Frames(N);
    c.fillChunks = {{1000, N, 0}, {30000, N, 400}};
    std::vector<std::vector<float>> channels;
    std::vector<Downmix::Role> roles;
    ASSERT_TRUE(AudioMixerState::ReconstructNativeFill(r, c, kRate, channels, roles));
    ASSERT_EQ(channels.size(), 6u);
    EXPECT_EQ(channels[0].size(), (size_t)(2 * N));
    EXPECT_EQ(roles.size(), 6u);
    EXPECT_FLOAT_EQ(channels[3][10], SourceAt(3, 1010));
    EXPECT_FLOAT_EQ(channels[3][N + 10], SourceAt(3, 30000 + 400 + 10)) << "after the crossfade";

    AudioMixerState::LoadNativeForBlock(c, r, kRate);
    ASSERT_TRUE(c.nativeLoaded);
    EXPECT_FALSE(c.nativeAmbiX);
    ASSERT_EQ(c.nativeChannels[3].size(), (size_t)N);
    EXPECT_FLOAT_EQ(c.nativeChannels[3][5], SourceAt(3, 1010));

    CachedAudio noMap = Frames(N);
    EXPECT_FALSE(AudioMixerState::ReconstructNativeFill(r, noMap, kRate, channels, roles));
    EXPECT_TRUE(channels.empty());
}

TEST(NativeChannels, VarispeedBeyondTheTableUsesTheDirectKernel)
{
    // A 500 Hz tone read 4.5 times as fast is a 2,250 Hz tone; a level read
    // at any speed stays that level, up to the edges.
    const int n = kRate;
    CachedAudio tone;
    tone.left.resize((size_t)n);
    for (int i = 0; i < n; i++)
        tone.left[(size_t)i] = (float)std::sin(2.0 * M_PI * 500.0 * i / kRate);
    tone.right.assign((size_t)n, 0.25f);
    tone.stereo = true;
    const int out = (int)(n / 4.5);
    AudioMixerState::VarispeedLanczos(tone, 4.5, out);
    ASSERT_EQ(tone.left.size(), (size_t)out);
    ASSERT_EQ(tone.right.size(), (size_t)out);
    double worst = 0.0;
    for (int i = 200; i < out - 200; i++)
        worst = std::max(worst, std::fabs(tone.left[(size_t)i] - std::sin(2.0 * M_PI * 500.0 * 4.5 * i / kRate)));
    EXPECT_LT(worst, 2e-3);
    for (int i : {0, 1, out / 2, out - 1})
        EXPECT_NEAR(tone.right[(size_t)i], 0.25f, 1e-5f) << i;

    // Within the table's reach the table reader runs; the result follows the
    // same tone.
    CachedAudio half;
    half.left = std::vector<float>(tone.left.begin(), tone.left.end());
    half.stereo = false;
    AudioMixerState::VarispeedLanczos(half, 0.5, 2 * out);
    EXPECT_EQ(half.left.size(), (size_t)(2 * out));
    EXPECT_TRUE(half.right.empty());

    // A ratio that is not a positive number, or no frames: untouched.
    for (double bad : {0.0, -1.0, (double)NAN, (double)INFINITY}) {
        CachedAudio b;
        b.left = {1.0f, 2.0f, 3.0f};
        AudioMixerState::VarispeedLanczos(b, bad, 2);
        EXPECT_EQ(b.left, (std::vector<float>{1.0f, 2.0f, 3.0f})) << bad;
    }
    CachedAudio b;
    b.left = {1.0f, 2.0f};
    AudioMixerState::VarispeedLanczos(b, 2.0, 0);
    EXPECT_EQ(b.left.size(), 2u);
}

TEST(NativeChannels, BFormatBlocksKeepWhetherTheFileLabelledThem)
{
    const std::string dir = TestEnv::MakeScratchDir("native-bformat");
    WavFixture::Spec s = WavFixture::FloatSpec(4, kRate, kRate / 2, [](int64_t f, int c) {
        return (float)(0.1 * (c + 1) + (double)f / 1e7);
    });
    s.container = WavFixture::Container::WavEx;
    s.ambisonicSubformat = true;
    const std::string labelled = WavFixture::WriteChecked(dir + "/ambix.wav", s);
    s.ambisonicSubformat = false;
    const std::string plain = WavFixture::WriteChecked(dir + "/quad.wav", s);
    {
        std::lock_guard<std::mutex> lock(Downmix::g_interpretMtx);
        Downmix::g_interpretByPath[plain] = kInterpretAmbisonic;
    }
    struct Case {
        std::string path;
        bool labelled;
    };
    for (const Case& k : {Case{labelled, true}, Case{plain, false}}) {
        ResultBlock r = Plain(0.0f, 0.5f);
        r.filepath = k.path;
        CachedAudio c = Frames(kRate / 2);
        AudioMixerState::LoadNativeForBlock(c, r, kRate);
        ASSERT_TRUE(c.nativeLoaded) << k.path;
        EXPECT_TRUE(c.nativeAmbiX) << k.path;
        EXPECT_EQ(c.nativeLabelled, k.labelled) << k.path;
    }
    std::lock_guard<std::mutex> lock(Downmix::g_interpretMtx);
    Downmix::g_interpretByPath.erase(plain);
}
