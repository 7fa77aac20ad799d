#include "audio/cache/AudioMixerState.h"

#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

constexpr int kRate = 48000;

// A mono 32-bit float file at the mix rate, so slices hold the exact samples.
std::string FloatWav(const std::string& name, double seconds, std::function<float(int64_t)> fn, int rate = kRate)
{
    static const std::string dir = TestEnv::MakeScratchDir("scatterprep");
    return WavFixture::WriteFloat(dir + "/" + name, 1, rate, seconds, [fn](int64_t f, int) { return fn(f); });
}

ScatterHit Hit(float sliceStart, float sliceLen, uint16_t source = 0, float rate = 1.0f)
{
    ScatterHit h;
    h.sliceStart = sliceStart;
    h.sliceLen = sliceLen;
    h.source = source;
    h.rate = rate;
    h.gain = 1.0f;
    return h;
}

ResultBlock Block(std::vector<std::string> paths, std::vector<ScatterHit> hits, int attack = 1)
{
    ResultBlock b;
    b.procMode = ProcMode::Scatter;
    b.duration = 2.0f;
    for (const std::string& p : paths)
        b.scatterParts.Edit().sources.push_back({p, "", ""});
    b.scatterParts.Edit().hits = std::move(hits);
    b.scatterParts.Edit().attack = attack;
    return b;
}

struct ScatterPrepare : ::testing::Test {
    void SetUp() override { g_scatterCache.Clear(); }
    void TearDown() override { g_scatterCache.Clear(); }
};

} // namespace

TEST(ScatterSpans, MergeWithMarginsInWholeSeconds)
{
    using Needs = std::vector<std::pair<double, double>>;
    using Spans = std::vector<std::pair<double, double>>;
    struct Case {
        const char* name;
        Needs needs;
        Spans spans;
    } cases[] = {
        {"under 2 s apart: one read", {{0.0, 0.1}, {1.5, 0.1}}, {{0, 2}}},
        {"far apart: two reads", {{0.0, 0.1}, {4.5, 0.1}}, {{0, 1}, {4, 1}}},
        {"5 ms in: the margin stops at 0", {{0.005, 0.1}}, {{0, 1}}},
        {"20 ms after the end", {{0.97, 0.02}}, {{0, 2}}},
        {"unsorted; a span grows to the longest need", {{8.5, 0.5}, {0.2, 3.0}, {0.2, 0.1}}, {{0, 4}, {8, 2}}},
        {"a gap of exactly 2 s still joins", {{0.2, 0.5}, {3.5, 0.1}}, {{0, 4}}},
        {"none", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<AudioMixerState::ScatterSpan> got = AudioMixerState::ScatterSpans(c.needs);
        ASSERT_EQ(got.size(), c.spans.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].start, c.spans[i].first);
            EXPECT_EQ(got[i].length, c.spans[i].second);
        }
    }
}

TEST_F(ScatterPrepare, SlicesAreCutFromSharedReads)
{
    // A ramp: every sample names its own frame.
    const std::string path = FloatWav("ramp.wav", 3.0, [](int64_t f) { return (float)f / 200000.0f; });
    ResultBlock b = Block({path}, {Hit(0.5f, 0.1f), Hit(0.5f, 0.25f), Hit(0.005f, 0.05f), Hit(1.0f, 0.1f, 3)});
    Scatter::SliceMap slices;
    std::vector<ScatterHit> hits;
    AudioMixerState::ScatterPrepare(b, kRate, ScaleType::Off, 0, slices, hits);

    ASSERT_EQ(slices.size(), 2u); // the hit of source 3 (out of range) gets none
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_EQ(hits[3].source, 3);

    // Two hits on one (source, ms) share one slice, cut for the longer.
    const std::vector<float>& shared = slices.at({0, 500});
    EXPECT_EQ(shared.size(), (size_t)std::ceil(((double)0.25f + 0.002) * kRate));
    // 5 ms in: read from 0 s, the slice begins at frame 240.
    const std::vector<float>& early = slices.at({0, 5});
    EXPECT_EQ(early.size(), (size_t)std::ceil(((double)0.05f + 0.002) * kRate));

    // Frames in order: the slices are the file's samples (times one level).
    const float g = shared[1] / (24001.0f / 200000.0f);
    EXPECT_NEAR(shared[0], g * 24000.0f / 200000.0f, 1e-6f);
    EXPECT_NEAR(early[0], g * 240.0f / 200000.0f, 1e-6f);

    // The region is kept: a second prepare reads nothing, even with the
    // file gone.
    std::remove(path.c_str());
    Scatter::SliceMap again;
    AudioMixerState::ScatterPrepare(b, kRate, ScaleType::Off, 0, again, hits);
    EXPECT_EQ(again, slices);

    // Unreadable sources give no slices; the hits are still prepared.
    b.scatterParts.Edit().sources[0].filepath += ".missing";
    AudioMixerState::ScatterPrepare(b, kRate, ScaleType::Off, 0, again, hits);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(hits.size(), 4u);
}

TEST_F(ScatterPrepare, SourcesAreResampledToTheMixRate)
{
    const std::string path = FloatWav("r44.wav", 2.0, [](int64_t) { return 0.25f; }, 44100);
    ResultBlock b = Block({path}, {Hit(0.5f, 0.2f)});
    Scatter::SliceMap slices;
    std::vector<ScatterHit> hits;
    AudioMixerState::ScatterPrepare(b, kRate, ScaleType::Off, 0, slices, hits);
    const std::vector<float>& s = slices.at({0, 500});
    EXPECT_EQ(s.size(), (size_t)std::ceil(((double)0.2f + 0.002) * kRate));
    EXPECT_NEAR(s[s.size() / 2], 0.25f, 1e-4f); // level 0.25 already: factor 1
}

TEST_F(ScatterPrepare, EachSourceIsBroughtToOneLevel)
{
    // Source 0: three stretches at 0.1, 0.2 and 0.4. Source 1: 0.001 all
    // through. Source 2: silence.
    const std::string steps = FloatWav("steps.wav", 3.0, [](int64_t f) {
        return f < kRate ? 0.1f : (f < 2 * kRate ? 0.2f : 0.4f);
    });
    const std::string faint = FloatWav("faint.wav", 1.0, [](int64_t) { return 0.001f; });
    const std::string silent = FloatWav("silent.wav", 1.0, [](int64_t) { return 0.0f; });
    ResultBlock b = Block({steps, faint, silent},
                          {Hit(0.2f, 0.3f), Hit(1.2f, 0.3f), Hit(2.2f, 0.3f), Hit(0.2f, 0.3f, 1), Hit(0.2f, 0.3f, 2)});
    Scatter::SliceMap slices;
    std::vector<ScatterHit> hits;
    AudioMixerState::ScatterPrepare(b, kRate, ScaleType::Off, 0, slices, hits);
    ASSERT_EQ(slices.size(), 5u);
    // The median 0.2 is brought to 0.25: all three times 1.25.
    EXPECT_NEAR(slices.at({0, 200})[100], 0.125f, 1e-6f);
    EXPECT_NEAR(slices.at({0, 1200})[100], 0.25f, 1e-6f);
    EXPECT_NEAR(slices.at({0, 2200})[100], 0.5f, 1e-6f);
    // 0.001 would need 250: limited to 16.
    EXPECT_NEAR(slices.at({1, 200})[100], 0.016f, 1e-7f);
    // Silence stays as read.
    EXPECT_EQ(slices.at({2, 200})[100], 0.0f);
}

TEST(ScatterTransient, StrikesShortAndSilentSlices)
{
    const int w = kRate / 200; // 5 ms windows
    auto make = [](size_t n, std::function<float(size_t)> fn) {
        std::vector<float> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = fn(i);
        return v;
    };
    const size_t n = (size_t)(0.3 * kRate);
    struct Case {
        const char* name;
        std::vector<float> slice;
        bool transient;
    } cases[] = {
        {"decaying strike", make(n, [](size_t i) { return (float)(std::sin(i * 0.3) * std::exp(-(double)i / 2000.0)); }),
         true},
        {"steady tone", make(n, [](size_t i) { return (float)(0.5 * std::sin(i * 0.05)); }), false},
        {"late peak", make(n, [&](size_t i) { return i > n / 2 && i < n / 2 + 200 ? 0.9f : 0.01f; }), false},
        {"shorter than 12 windows", make((size_t)(11 * w), [](size_t i) { return (float)std::sin(i * 0.05); }), true},
        {"silent", make(n, [](size_t) { return 0.0f; }), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AudioMixerState::ScatterSliceIsTransient(c.slice, kRate), c.transient) << c.name;
}

TEST_F(ScatterPrepare, AttackModes)
{
    // 0..0.5 s a struck, decaying tone; 1..2 s a steady tone.
    const std::string path = FloatWav("attack.wav", 2.0, [](int64_t f) {
        if (f < kRate / 2)
            return (float)(std::sin(f * 0.3) * std::exp(-(double)f / 2000.0));
        if (f >= kRate)
            return (float)(0.5 * std::sin(f * 0.05));
        return 0.0f;
    });
    ScatterHit moving = Hit(1.2f, 0.5f);
    moving.depth = 3.0f;
    moving.lateral = -1.0f;
    moving.lateralEnd = 1.0f;
    const std::vector<ScatterHit> in = {Hit(0.0f, 0.3f), Hit(1.2f, 0.5f), Hit(1.2f, 0.01f), Hit(1.2f, 0.5f, 0, 2.0f),
                                        moving, Hit(1.0f, 0.3f, 5)};
    struct Case {
        int attack;
        std::vector<float> times;
    } cases[] = {
        {1, {0, 0, 0, 0, 0, 0}},
        // Soft: 0.4 of the played length (1.3 times longer for a moving
        // in-world hit), 10 ms .. 1 s.
        {2, {0.12f, 0.2f, 0.01f, 0.1f, 0.26f, 0.12f}},
        {7, {0.12f, 0.2f, 0.01f, 0.1f, 0.26f, 0.12f}},
        // Automatic: the strike keeps a sharp start; no slice, no fade.
        {0, {0, 0.2f, 0.01f, 0.1f, 0.26f, 0}},
        {-3, {0, 0.2f, 0.01f, 0.1f, 0.26f, 0}},
    };
    for (const Case& c : cases) {
        ResultBlock b = Block({path}, in, c.attack);
        Scatter::SliceMap slices;
        std::vector<ScatterHit> hits;
        AudioMixerState::ScatterPrepare(b, kRate, ScaleType::Off, 0, slices, hits);
        ASSERT_EQ(hits.size(), c.times.size());
        for (size_t i = 0; i < hits.size(); i++)
            EXPECT_NEAR(hits[i].attackTime, c.times[i], 1e-6f) << "attack " << c.attack << " hit " << i;
        EXPECT_EQ(b.scatterHits()[1].attackTime, 0.0f); // the block's own hits never change
    }
}

TEST_F(ScatterPrepare, RatesAreTunedOnlyWithAScale)
{
    // 452 Hz: about 0.47 semitones above A4.
    const std::string path =
        FloatWav("tone.wav", 1.0, [](int64_t f) { return (float)(0.5 * std::sin(2.0 * M_PI * 452.0 * f / kRate)); });
    ResultBlock b = Block({path}, {Hit(0.2f, 0.4f, 0, 1.0f), Hit(0.2f, 0.4f, 0, 1.25f), Hit(0.2f, 0.4f, 7, 1.0f)});
    Scatter::SliceMap slices;
    std::vector<ScatterHit> hits;

    // Off: rates as stored and nothing detected.
    AudioMixerState::ScatterPrepare(b, kRate, ScaleType::Off, 0, slices, hits);
    EXPECT_EQ(g_scatterCache.PitchCount(), 0u);
    EXPECT_EQ(hits[0].rate, 1.0f);
    EXPECT_EQ(hits[1].rate, 1.25f);

    // Chromatic: every hit lands on the nearest semitone.
    AudioMixerState::ScatterPrepare(b, kRate, ScaleType::Chromatic, 0, slices, hits);
    EXPECT_EQ(g_scatterCache.PitchCount(), 1u); // one note per slice
    const double note = 12.0 * std::log2(452.0 / 440.0);
    EXPECT_NEAR(12.0 * std::log2(hits[0].rate), -note, 0.05);
    const double up = 12.0 * std::log2(1.25) + note; // 4.33 semitones above A4
    EXPECT_NEAR(12.0 * std::log2(hits[1].rate), 12.0 * std::log2(1.25) + (std::round(up) - up), 0.05);
    EXPECT_EQ(hits[2].rate, 1.0f); // no slice: untouched

    // The note is kept: it is detected once per slice, not per render.
    AudioMixerState::ScatterPrepare(b, kRate, ScaleType::Chromatic, 0, slices, hits);
    EXPECT_EQ(g_scatterCache.PitchCount(), 1u);
}
