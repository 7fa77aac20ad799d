/*
 * Checks each stage of turning audio blocks into a preview WAV against hand-computed numbers. The
 * RecipePreviewMix tests call the stages one at a time on small in-memory buffers: fade lengths
 * and curves, block envelope, mixing, normalising, tail trimming and 16-bit quantising. The
 * RecipePreviewFile tests use a scratch directory to check how the file is replaced and when
 * rendering is refused. The last of them also reads and sets the process-wide g_previewBaking and
 * sfxLib.scanning, so it has to leave the scan flag cleared.
 */
#include "documents/presets/RecipePreview.h"

#include "audio/cache/CachedAudio.h"
#include "documents/EventPreset.h"
#include "library/LibraryState.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace RecipePreview;

// Fed to the fade, envelope and quantise tests. A NaN that leaked into a result would fail there,
// since EXPECT_NEAR and EXPECT_FLOAT_EQ never accept NaN.
const float kPreviewNaN = std::numeric_limits<float>::quiet_NaN();

TEST(RecipePreviewMix, FadeLengthsKeepTheirFloorCapAndShare)
{
    // u and v are the requested fade lengths and L the block length, in seconds. The floor is the
    // larger of 15 ms and 3 % of L: at L = 0.2, 3 % is only 6 ms, so 15 ms wins; at L = 10 it is
    // 0.3 s. At L = 0.02 two 15 ms floors would total 0.03 s, more than the 0.018 s that 90 %
    // allows, so each ends at 0.009.
    const struct {
        const char* label;
        float u, v, L, fadeIn, fadeOut;
    } cases[] = {
        {"requests fit", 0.04f, 0.05f, 1.0f, 0.04f, 0.05f},
        {"15 ms floor", 0.001f, 0.0f, 0.2f, 0.015f, 0.015f},
        {"3 % floor", 0.01f, 0.01f, 10.0f, 0.3f, 0.3f},
        {"45 % cap, 90 % together", 0.9f, 0.9f, 1.0f, 0.45f, 0.45f},
        {"floors over 90 % rescaled", 0.04f, 0.05f, 0.02f, 0.009f, 0.009f},
        {"NaN requests", kPreviewNaN, kPreviewNaN, 1.0f, 0.03f, 0.03f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Starting at -1, which no case expects, shows up an output that BlockFades failed to
        // write.
        float fi = -1.0f, fo = -1.0f;
        BlockFades(c.u, c.v, c.L, fi, fo);
        EXPECT_NEAR(fi, c.fadeIn, 1e-6f);
        EXPECT_NEAR(fo, c.fadeOut, 1e-6f);
    }
}

TEST(RecipePreviewMix, FadeCurves)
{
    // ((1.4196 e + 1) e + a)^2 with a = 0.5, e = 0.25.
    const float s = (1.4196f * 0.25f + 1.0f) * 0.25f + 0.5f;
    EXPECT_NEAR(FadeInGain(0.05f, 0.1f), s * s, 1e-6f);
    // At 0.95 s of a 1 s block with a 0.1 s fade, half the fade remains. The flag picks the curve:
    // true mirrors the fade-in at about 0.703, false falls much faster, to 0.5^4 = 0.0625.
    EXPECT_NEAR(FadeOutGain(0.95f, 1.0f, 0.1f, true), s * s, 1e-6f);
    EXPECT_NEAR(FadeOutGain(0.95f, 1.0f, 0.1f, false), 0.0625f, 1e-6f);
    EXPECT_FLOAT_EQ(FadeInGain(0.0f, 0.1f), 0.0f);
    EXPECT_FLOAT_EQ(FadeInGain(0.1f, 0.1f), 1.0f);
    EXPECT_FLOAT_EQ(FadeOutGain(0.5f, 1.0f, 0.1f, false), 1.0f);
}

TEST(RecipePreviewMix, EnvelopeFromAutomationIntensityAndShape)
{
    // Static storage keeps the points alive for every copied case that refers to them.
    static const float kRamp2[2] = {0.0f, 1.0f};
    auto block = [] { return CachedAudio(); };
    struct Case {
        const char* label;
        CachedAudio b;
        float t, L, env;
    };
    // Each case stores its own copy of b, so the later edits to b build on one another without
    // changing cases already pushed.
    std::vector<Case> cases;
    {
        CachedAudio b = block();
        cases.push_back({"nothing in use", b, 0.5f, 1.0f, 1.0f});
        b.automation = kRamp2;
        b.automationCount = 2;
        // The automation results fit 0.3 + 0.7 * value: halfway gives 0.65, a scale of 3 lifts 0.5
        // to 1.5, which clamps to 1, and a NaN scale counts as 0 and leaves 0.3.
        cases.push_back({"automation halfway", b, 0.5f, 1.0f, 0.65f});
        b.automationScale = 3.0f;
        cases.push_back({"automation scaled and clamped", b, 0.5f, 1.0f, 1.0f});
        b.automationScale = kPreviewNaN;
        cases.push_back({"automation scale NaN", b, 0.5f, 1.0f, 0.3f});
        // A single point is not enough for automation, so the intensity curve takes over even
        // though the pointer and the NaN scale are still set.
        b.automationCount = 1;
        b.hasIntensity = true;
        for (int i = 0; i < 256; i++)
            b.intensityCurve[i] = (float)i / 255.0f;
        cases.push_back({"one automation point: the intensity curve", b, 0.5f, 1.0f, 0.5f});
        cases.push_back({"no length", b, 0.5f, 0.0f, 1.0f});
        b.hasIntensity = false;
        b.hasFillGain = true;
        for (int i = 0; i < 128; i++)
            b.fillGainCurve[i] = (float)i / 127.0f;
        cases.push_back({"shape curve over the block", b, 0.5f, 1.0f, 0.5f});
        // With a span of 0.5 s the shape curve ends before the block does: t = 0.25 is its
        // midpoint, and t = 0.9 holds the last value.
        b.fillGainSpan = 0.5f;
        cases.push_back({"shape curve over its own length", b, 0.25f, 1.0f, 0.5f});
        cases.push_back({"past its own length it holds", b, 0.9f, 1.0f, 1.0f});
        b.hasIntensity = true;
        cases.push_back({"intensity times shape", b, 0.25f, 1.0f, 0.25f * 0.5f});
    }
    // The tolerance is tight enough to demand interpolation. Halfway along the 256-entry curve,
    // the nearest entries are 127/255 = 0.498 and 128/255 = 0.502, both too far from 0.5.
    for (const Case& c : cases)
        EXPECT_NEAR(BlockEnvelopeAt(c.b, c.t, c.L), c.env, 1e-3f) << c.label;
}

// Builds a mono block of constant value, so an expected sample is just that value times the gains.
// The frame count is truncated to whole samples and the left channel matches it exactly; tests
// then shorten a channel to break that match.
CachedAudio PreviewBlock(float start, float seconds, float value)
{
    CachedAudio b;
    b.start = start;
    b.duration = seconds;
    b.frames = (int32_t)(seconds * kRate);
    b.left.assign((size_t)b.frames, value);
    return b;
}

TEST(RecipePreviewMix, BlocksMixWithTheirGainsChannelsAndPlace)
{
    const int n = kRate * 2;
    struct Case {
        const char* label;
        CachedAudio b;
        size_t at;
        float want;
    };
    std::vector<Case> cases;
    {
        // The block covers 0.5 s to 1.5 s of the two-second buffer, so index kRate falls in its
        // middle. The gains multiply: 0.5 * 2 * 0.25 = 0.25.
        CachedAudio b = PreviewBlock(0.5f, 1.0f, 1.0f);
        b.gain = 0.5f;
        b.levelGain = 2.0f;
        b.eventGain = 0.25f;
        cases.push_back({"gain product, mid block", b, (size_t)kRate, 0.25f});
        cases.push_back({"before the block", b, (size_t)(kRate / 4), 0.0f});
        CachedAudio st = PreviewBlock(0.0f, 1.0f, 1.0f);
        st.stereo = true;
        st.right.assign(st.left.size(), 0.0f);
        cases.push_back({"stereo averaged", st, (size_t)(kRate / 2), 0.5f});
        // The right channel now ends long before the sample being checked, and the result is the
        // left value at full level, not half of it.
        st.right.resize(100);
        cases.push_back({"short right channel: left alone", st, (size_t)(kRate / 2), 1.0f});
        CachedAudio shortLeft = PreviewBlock(0.0f, 1.0f, 1.0f);
        // Only the channel shrinks; frames still claims a full second. Mixing has to be bounded by
        // the samples present as well as by the frame count.
        shortLeft.left.resize(100);
        cases.push_back({"past a short left channel", shortLeft, 200, 0.0f});
        cases.push_back({"inside a short left channel", shortLeft, 50, 1.0f});
        CachedAudio muted = PreviewBlock(0.0f, 1.0f, 1.0f);
        muted.muted = true;
        cases.push_back({"muted", muted, (size_t)(kRate / 2), 0.0f});
        // The block runs to 2.9 s but the buffer ends at 2 s, so mixing must stop at the buffer's
        // end while still filling its last sample.
        cases.push_back({"past the render", PreviewBlock(1.9f, 1.0f, 1.0f), (size_t)n - 1, 1.0f});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh silent buffer for each case keeps one block's samples out of the next.
        std::vector<float> out((size_t)n, 0.0f);
        MixBlock(c.b, 0.0f, 0.0f, out);
        EXPECT_NEAR(out[c.at], c.want, 1e-5f);
    }
}

TEST(RecipePreviewMix, NormaliseAndTrim)
{
    // A peak of 0.0005 is too quiet to be raised, so the buffer must come back unchanged.
    std::vector<float> quiet = {0.0f, 0.0005f, -0.0002f};
    Normalise(quiet);
    EXPECT_EQ(quiet, (std::vector<float>{0.0f, 0.0005f, -0.0002f}));
    std::vector<float> loud = {0.25f, -0.5f, 0.0f};
    Normalise(loud);
    // The peak is taken by magnitude, so the negative sample sets the scale and keeps its sign.
    EXPECT_FLOAT_EQ(loud[1], -kPeak);
    EXPECT_FLOAT_EQ(loud[0], kPeak / 2);

    // A silent tail is cut after the last sample of 1e-5 or more and the
    // last 480 samples ramp down.
    std::vector<float> tail(1000, 0.5f);
    tail[400] = 0.0f; // silence inside stays exact zero
    tail.resize(1100, 0.000009f);
    TrimTail(tail);
    ASSERT_EQ(tail.size(), 1000u);
    // The ramp covers indices 520 to 999 with gain (1000 - i) / 480: full level at 520 and 1/480
    // at the last sample.
    EXPECT_FLOAT_EQ(tail[999], 0.5f / 480.0f);
    EXPECT_FLOAT_EQ(tail[520], 0.5f);
    EXPECT_FLOAT_EQ(tail[400], 0.0f);
    EXPECT_FLOAT_EQ(tail[399], 0.5f);

    // Two samples remain after the cut, so the ramp shrinks to fit them: gains 1 and 1/2 give 0.5
    // and 0.25.
    std::vector<float> shortTail = {0.5f, 0.5f, 0.0f};
    TrimTail(shortTail);
    EXPECT_EQ(shortTail, (std::vector<float>{0.5f, 0.25f}));

    std::vector<float> full(600, 0.5f);
    TrimTail(full);
    EXPECT_EQ(full, std::vector<float>(600, 0.5f)) << "no trailing silence: neither cut nor faded";

    std::vector<float> silent(300, 0.0f);
    TrimTail(silent);
    EXPECT_TRUE(silent.empty());
}

TEST(RecipePreviewMix, DitherDependsOnlyOnTheBuffer)
{
    std::vector<float> a = {0.0f, 0.5f, -0.25f, 1.5f, -2.0f, kPreviewNaN, 0.001f, -0.0f, 0.70800001f};
    // Copied before the first call because Quantise modifies its argument.
    std::vector<float> b = a;
    const std::vector<int16_t> qa = Quantise(a);
    const std::vector<int16_t> qb = Quantise(b);
    EXPECT_EQ(qa, qb);
    // The first quantised buffer this mixdown wrote, kept so a change to the
    // dither shows.
    EXPECT_EQ(qa, (std::vector<int16_t>{0, 16384, -8192, 32767, -32767, 0, 33, 0, 23199}));
    EXPECT_FLOAT_EQ(a[3], 1.0f) << "clamped in place";
    EXPECT_FLOAT_EQ(a[5], 0.0f);
    // Compares against the clamped values now in a. The bound leaves room for half a step of
    // rounding plus one step of dither.
    for (size_t i = 0; i < a.size(); i++)
        EXPECT_LE(std::fabs((double)qa[i] - (double)a[i] * 32767.0), 1.5) << i;

    // Another buffer draws other dither.
    std::vector<float> c(64, 0.3f), d(64, 0.3f);
    d[63] = 0.30001f;
    const std::vector<int16_t> qc = Quantise(c), qd = Quantise(d);
    // The inputs differ only in sample 63, yet the outputs before it must differ too, so the
    // dither has to depend on the whole buffer and not just on the samples read so far.
    EXPECT_NE(std::vector<int16_t>(qc.begin(), qc.begin() + 63), std::vector<int16_t>(qd.begin(), qd.begin() + 63));
}

} // namespace

namespace {

TEST(RecipePreviewFile, WrittenWholeUnderItsTempNameAndNeverThroughALink)
{
    const std::string dir = TestEnv::MakeScratchDir("preview");
    const std::string path = dir + "/Door_preview.wav";
    ASSERT_TRUE(TestEnv::WriteBytes(path, "older"));
    // A link planted at the temporary name points at a file of the user's.
    const std::string victim = dir + "/mine.txt";
    ASSERT_TRUE(TestEnv::WriteBytes(victim, "keep"));
    // Opening the temporary name for writing would follow the link and overwrite mine.txt, so
    // WriteWav must get rid of the link first.
    ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);

    const std::vector<int16_t> samples = {0, 1000, -1000, 32767, -32768};
    ASSERT_TRUE(RecipePreview::WriteWav(path, samples));
    EXPECT_EQ(TestEnv::ReadBytes(victim), "keep");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    SF_INFO info = {};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // Room for eight frames with only five written: the short read shows that nothing follows the
    // samples.
    std::vector<int16_t> back(8, 7);
    EXPECT_EQ(sf_readf_short(sf, back.data(), 8), 5);
    back.resize(5);
    EXPECT_EQ(back, samples);
    sf_close(sf);

    // An empty render gives a file with no frames.
    ASSERT_TRUE(RecipePreview::WriteWav(path, {}));
    sf = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(info.frames, 0);
    sf_close(sf);

    // A rename that fails leaves what was there and no temporary file.
    const std::string blocked = dir + "/Blocked_preview.wav";
    // A file cannot be renamed over a directory, which forces the last step of WriteWav to fail
    // after the temporary file has been written.
    std::filesystem::create_directories(blocked + "/inside");
    EXPECT_FALSE(RecipePreview::WriteWav(blocked, samples));
    EXPECT_TRUE(std::filesystem::is_directory(blocked + "/inside"));
    EXPECT_FALSE(std::filesystem::exists(blocked + ".tmp"));
}

TEST(RecipePreviewFile, NothingRendersWithoutASourceOrWhileAScanRuns)
{
    const std::string dir = TestEnv::MakeScratchDir("Recipes");
    EventPreset p;
    CopyText(p.name, "Door");
    p.sourcePath = dir + "/Door.twrecipe";
    EXPECT_FALSE(RecipePreview::Render(p)) << "an empty library casts nothing";
    // A refused render must not leave the baking flag set.
    EXPECT_FALSE(g_previewBaking.load());
    sfxLib.scanning = true;
    EXPECT_FALSE(RecipePreview::Render(p));
    // sfxLib outlives this test, so the flag is put back. The check above is an EXPECT, which
    // carries on after a failure and so always reaches this line.
    sfxLib.scanning = false;
    EXPECT_FALSE(std::filesystem::exists(dir + "/Door_preview.wav"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/Door_preview.wav.tmp"));
}

} // namespace
