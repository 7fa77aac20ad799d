/*
 * Checks the Scatter mixer from its interpolation table up to finished WAV bytes. Hits and a map
 * of slices go into MixCore(), which adds them into one or two buffers; LoadAudioScatter() wraps
 * this with file reading, a peak guard and a cache whose key comes from ScatterMixKey(). Constant
 * slices make the output equal to the gain envelope, so levels and frame numbers can be worked out
 * by hand. Noise slices and pinned thread counts then show that splitting the work does not change
 * a single bit. The cache is global, so tests that render through it clear it first.
 */
#include "audio/cache/AudioMixerState.h"
#include "audio/generators/ScatterMix.h"
#include "audio/generators/ScatterSim.h"

#include "model/Engine.h"
#include "model/SyncEvent.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>

namespace {

// Expected frame numbers below are seconds times this rate: 0.1 s is frame 4800 and 1 ms is 48
// frames.
constexpr int kRate = 48000;

// Fields not set here keep their defaults, which lead to the slice under (0, 0), the one that
// Constant() provides.
ScatterHit Flat(float time, float len, float gain = 1.0f, float rate = 1.0f, float pan = 0.0f)
{
    ScatterHit h;
    h.time = time;
    h.sliceLen = len;
    h.gain = gain;
    h.rate = rate;
    h.pan = pan;
    return h;
}

// One slice under (0, 0) of constant value, long enough for any test hit.
Scatter::SliceMap Constant(float v, size_t n = kRate * 2)
{
    Scatter::SliceMap m;
    m[{0, 0}].assign(n, v);
    return m;
}

struct Mix {
    std::vector<float> left, right;
};

Mix MixHits(const std::vector<ScatterHit>& hits, const Scatter::SliceMap& slices, int frames, bool stereo)
{
    Mix m;
    // Buffers are sized and zeroed before the call, since the mixer gets pointers to them. Mono
    // passes null for the right side and leaves m.right empty.
    m.left.assign((size_t)frames, 0.0f);
    if (stereo)
        m.right.assign((size_t)frames, 0.0f);
    Scatter::MixCore(hits, frames, kRate, stereo, Scatter::MapLookup(slices), &m.left, stereo ? &m.right : nullptr,
                     nullptr, nullptr);
    return m;
}

// First and one-past-last frame that is not silent.
std::pair<size_t, size_t> Sounding(const std::vector<float>& v)
{
    // A silent buffer gives {size, 0}, so a second value of 0 means that nothing sounded. The
    // comparison with zero is exact, which means a frame where a fade has gain 0 counts as silent.
    size_t a = v.size(), b = 0;
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] != 0.0f) {
            a = std::min(a, i);
            b = i + 1;
        }
    return {a, b};
}

std::string FloatWav(const std::string& name, double seconds, std::function<float(int64_t)> fn)
{
    static const std::string dir = TestEnv::MakeScratchDir("scattermix");
    // Writes one channel; the inner lambda takes frame and channel and passes on the frame alone.
    return WavFixture::WriteFloat(dir + "/" + name, 1, kRate, seconds, [fn](int64_t f, int) { return fn(f); });
}

// Noise with a slow swell, so slices differ and none is silent.
float Noise(int64_t f)
{
    // Hashes the frame number instead of drawing from a generator, so a sample depends on its
    // position alone and can be computed in any order. Unsigned overflow wraps, which the hash
    // relies on.
    uint32_t x = (uint32_t)f * 2654435761u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    // The low 16 bits map to -1 up to just below 1, and the swell scales them by 0.1 to 0.5. Frame
    // 0 hashes to 0, so it gives -1 * 0.3 = -0.3.
    return ((float)(x & 0xFFFF) / 32768.0f - 1.0f) * (0.3f + 0.2f * (float)std::sin((double)f * 1e-4));
}

// Clearing before and after keeps a mix cached by one test from answering another test's load,
// which would skip the render under test.
struct ScatterMix : ::testing::Test {
    void SetUp() override { g_scatterCache.Clear(); }
    void TearDown() override { g_scatterCache.Clear(); }
};

} // namespace

TEST(ScatterSinc, LanczosTableWithSixLobes)
{
    const Scatter::SincTable& t = Scatter::Sinc();
    // Every call must return the same table, not a new one.
    EXPECT_EQ(&t, &Scatter::Sinc());
    EXPECT_EQ(t.v[0], 1.0f);
    for (int lobe = 1; lobe <= 6; lobe++)
        EXPECT_NEAR(t.v[lobe * 512], 0.0f, 1e-7f) << lobe; // zero at every whole frame
    // The table has 512 steps per frame, so entry 256 is half a frame from the centre. The sinc
    // there is about 0.637 and the window about 0.989, which makes 0.629.
    const double x = 0.5;
    EXPECT_NEAR(t.v[256], std::sin(M_PI * x) / (M_PI * x) * std::sin(M_PI * x / 6) / (M_PI * x / 6), 1e-7);
}

TEST(ScatterMixHits, FlatHitLevelsPanAndFades)
{
    const Scatter::SliceMap slices = Constant(0.5f);
    const int frames = kRate;
    // Centred stereo: both sides at cos(pi/4); a full-left pan keeps right silent.
    Mix m = MixHits({Flat(0.1f, 0.2f, 0.8f)}, slices, frames, true);
    const size_t start = 4800;
    EXPECT_EQ(Sounding(m.left).first, start + 1); // the fade-in starts from 0
    // 2400 frames in, the 48-frame fade-in is over and the fade-out, the last 30 % of 9600 frames,
    // has not begun. That leaves 0.5 * 0.8 * 0.7071, about 0.283.
    EXPECT_NEAR(m.left[start + 2400], 0.5f * 0.8f * std::cos(M_PI / 4), 1e-5f);
    EXPECT_NEAR(m.right[start + 2400], m.left[start + 2400], 1e-6f);
    EXPECT_NEAR(m.left[start + 24], 0.5f * 0.8f * std::cos(M_PI / 4) * 0.5f, 1e-5f); // halfway through 1 ms
    m = MixHits({Flat(0.1f, 0.2f, 0.8f, 1.0f, -1.0f)}, slices, frames, true);
    // Full left has a pan gain of 1, so the level is 0.5 * 0.8 = 0.4.
    EXPECT_NEAR(m.left[start + 2400], 0.4f, 1e-5f);
    EXPECT_NEAR(m.right[start + 2400], 0.0f, 1e-7f);

    // Mono ignores the pan: the left gain is the hit's gain.
    m = MixHits({Flat(0.1f, 0.2f, 0.8f, 1.0f, -1.0f)}, slices, frames, false);
    EXPECT_TRUE(m.right.empty());
    EXPECT_NEAR(m.left[start + 2400], 0.4f, 1e-5f);

    // A pan move: left at its start, right at its end.
    ScatterHit sweep = Flat(0.1f, 0.2f, 1.0f, 1.0f, -1.0f);
    sweep.panEnd = 1.0f;
    m = MixHits({sweep}, slices, frames, true);
    // The hit lasts 9600 frames, so 500 is near its start and 9000 near its end. The latter lies
    // in the fade-out, but both sides share that envelope and their ratio still shows the pan.
    EXPECT_GT(m.left[start + 500], 10.0f * m.right[start + 500]);
    EXPECT_GT(m.right[start + 9000], 5.0f * m.left[start + 9000]);
    sweep.panEnd = -9.0f; // below -1.5: fixed at pan
    m = MixHits({sweep}, slices, frames, true);
    EXPECT_EQ(m.right[start + 9000], 0.0f);
}

TEST(ScatterMixHits, FadeLengths)
{
    // The output of a constant slice is its envelope. Halfway through a
    // sharp fade-in it is 0.5, through a sharp fade-out 0.25 (squared);
    // through either soft fade sin(pi/4).
    struct Case {
        const char* name;
        float len, attack;
        // Expected fades in frames. A sharp 0.5 s hit is 24000 frames, so 30 % is 7200. For 0.01 s
        // that would be 144, and the 5 ms minimum of 240 wins. A soft attack of 0.2 s on a 0.1 s
        // hit is cut to half the hit, 2400, with 45 % of 4800 = 2160 for the way out.
        int fadeIn, fadeOut;
    } cases[] = {
        {"sharp: 1 ms in, 30 % out", 0.5f, 0.0f, 48, 7200},
        {"sharp, short hit: 5 ms out at least", 0.01f, 0.0f, 48, 240},
        {"soft 0.2 s: 45 % out", 1.0f, 0.2f, 9600, 21600},
        {"soft, but at most half the hit", 0.1f, 0.2f, 2400, 2160},
    };
    const Scatter::SliceMap slices = Constant(1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScatterHit h = Flat(0.0f, c.len);
        h.attackTime = c.attack;
        const Mix m = MixHits({h}, slices, kRate * 2, false);
        // Truncates like a cast to int: 0.01f is slightly below 0.01, so the product is just under
        // 480 and one frame is lost.
        const int E = (int)((double)c.len * kRate); // 479 for 0.01f
        const bool soft = c.attack > 0.0f;
        EXPECT_NEAR(m.left[(size_t)(c.fadeIn / 2)], soft ? std::sin(M_PI / 4) : 0.5, 1e-5);
        // The fade-out ends on frame E - 1 with gain 0, so its middle lies fadeOut / 2 before
        // that. In the first case this is 24000 - 1 - 3600 = 20399.
        EXPECT_NEAR(m.left[(size_t)(E - 1 - c.fadeOut / 2)], soft ? std::sin(M_PI / 4) : 0.25, 1e-5);
        EXPECT_NEAR(m.left[(size_t)c.fadeIn], 1.0, 1e-5);
        EXPECT_NEAR(m.left[(size_t)(E - 1 - c.fadeOut)], 1.0, 1e-5);
        // Frame E - 1 is itself silent, so the one-past-last sounding frame is E - 1 and not E.
        EXPECT_EQ(Sounding(m.left).second, (size_t)(E - 1));
    }
}

TEST(ScatterMixHits, TimingAndRateLimits)
{
    const Scatter::SliceMap slices = Constant(0.5f);
    const int frames = kRate; // 1 s
    struct Case {
        const char* name;
        ScatterHit hit;
        // A hit at 0.25 s starts on frame 12000 with gain 0, so it sounds from 12001; 4800 frames
        // long, its last frame 16799 is silent again. At the top rate of 4 it lasts 1200 frames
        // and ends at 13199. Starting at -2400, the fade-in is over before frame 0, so frame 0
        // already sounds and the end is -2400 + 4800 - 1 = 2399.
        size_t first, end; // sounding frames
    } cases[] = {
        {"plain", Flat(0.25f, 0.1f), 12001, 16799},
        {"rate 8 plays at 4: a quarter of the length", Flat(0.25f, 0.1f, 1.0f, 8.0f), 12001, 13199},
        {"rate 0.1 plays at 0.25 for the full length", Flat(0.25f, 0.1f, 1.0f, 0.1f), 12001, 16799},
        {"starting before 0 loses its first frames", Flat(-0.05f, 0.1f), 0, 2399},
        {"at the end: cut at the last frame", Flat(0.95f, 0.1f), 45601, 48000},
        {"beyond the block: nothing", Flat(1.01f, 0.1f), frames, 0},
    };
    for (const Case& c : cases) {
        const Mix m = MixHits({c.hit}, slices, frames, false);
        const auto [a, b] = Sounding(m.left);
        EXPECT_EQ(a, c.first) << c.name;
        EXPECT_EQ(b, c.end) << c.name;
    }
    // A hit whose slice is missing or too short is skipped.
    Scatter::SliceMap tiny;
    // A single sample leaves nothing to interpolate towards; the hit must be skipped rather than
    // read past the end.
    tiny[{0, 0}] = {0.5f};
    EXPECT_EQ(Sounding(MixHits({Flat(0.1f, 0.1f)}, tiny, frames, false).left).second, 0u);
    EXPECT_EQ(Sounding(MixHits({Flat(0.1f, 0.1f)}, {}, frames, false).left).second, 0u);
}

TEST(ScatterMixHits, InWorldHits)
{
    const Scatter::SliceMap slices = Constant(0.5f);
    ScatterHit h = Flat(0.1f, 0.3f, 1.0f);
    h.depth = 3.0f; // 3 m straight ahead: no distance loss, centred
    const Mix st = MixHits({h}, slices, kRate, true);
    const Mix mono = MixHits({h}, slices, kRate, false);
    // Halfway through the hit: it starts at 4800 and lasts 14400 frames. Both fades are clear of
    // this point and the low pass has had time to settle.
    const size_t mid = 4800 + 7200;
    // Air absorption is a one-pole low pass: a constant settles on its value.
    EXPECT_NEAR(st.left[mid], 0.5f * std::cos(M_PI / 4), 1e-4f);
    EXPECT_NEAR(st.right[mid], st.left[mid], 1e-6f);
    EXPECT_NEAR(mono.left[mid], 0.5f, 1e-4f); // mono: a left gain of 1

    // Twice as far: 3 / 6 lost, at the exponent of its density duck.
    h.depth = 6.0f;
    // The distance ratio is raised to this value: (3 / 6) ^ 0.5 is about 0.707, so the level falls
    // from 0.5 to about 0.354 instead of 0.25.
    h.densityDuck = 0.5f;
    EXPECT_NEAR(MixHits({h}, slices, kRate, false).left[mid], 0.5f * std::sqrt(0.5f), 1e-4f);

    // Passing by: heard first on the left, then on the right, and a moving
    // hit coming closer plays faster (Doppler).
    h = Flat(0.1f, 0.5f, 1.0f);
    h.depth = 2.0f;
    h.lateral = -20.0f;
    h.lateralEnd = 20.0f;
    const Mix pass = MixHits({h}, slices, kRate, true);
    // The path from -20 to 20 crosses the centre halfway, at 12000 of 24000 frames, so 2000 lies
    // well on the left and 18000 well on the right.
    EXPECT_GT(pass.left[4800 + 2000], 2.0f * pass.right[4800 + 2000]);
    EXPECT_GT(pass.right[4800 + 18000], 2.0f * pass.left[4800 + 18000]);
    const auto [a, b] = Sounding(pass.left);
    EXPECT_NE(b - a, (size_t)(0.5 * kRate)); // the Doppler shift changes its length
}

TEST(ScatterMixHits, ParallelMixEqualsTheSerialOne)
{
    // 200 hits over 10 s from a few slices of noise, some in the world.
    Scatter::SliceMap slices;
    for (int s = 0; s < 4; s++) {
        // The second part of the key is the slice start in milliseconds: source 3 has its slice at
        // 300, which matches the sliceStart of 0.3 s given to its hits below.
        std::vector<float>& v = slices[{s, 100 * s}];
        v.resize(kRate);
        for (size_t i = 0; i < v.size(); i++)
            v[i] = Noise((int64_t)i + 7919 * s);
    }
    // A fixed seed gives the same hits on each run of this binary, so a failure can be repeated.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<ScatterHit> hits;
    for (int i = 0; i < 200; i++) {
        // Start times run from -0.2 to 9.8 s, so some hits may begin before the block and others
        // run past its end; the split has to handle both edges.
        ScatterHit h = Flat(u(rng) * 10.0f - 0.2f, 0.5f + 0.5f * u(rng), 0.1f + u(rng), 0.3f + 1.7f * u(rng),
                            u(rng) * 2.0f - 1.0f);
        h.source = (uint16_t)(i % 4);
        h.sliceStart = 0.1f * (float)h.source;
        h.attackTime = i % 3 == 0 ? 0.05f : 0.0f;
        if (i % 5 == 0) {
            h.depth = 1.0f + 10.0f * u(rng);
            h.lateral = u(rng) * 20.0f - 10.0f;
            // Every fifth hit is in the world. Those with i divisible by 10 stand still and the
            // others cross to the mirrored side, so fixed and moving hits are both mixed.
            h.lateralEnd = i % 10 == 0 ? h.lateral : -h.lateral;
        }
        hits.push_back(h);
    }
    hits[17].time = NAN; // sorts last and plays nothing
    const int frames = 10 * kRate;
    double cost = 0.0;
    // Adds up the seconds each hit plays, weighted for movement. A rate above 1 shortens a hit, so
    // 0.8 s at rate 2 counts as 0.4 s, while a slower rate does not lengthen it and counts as 1.
    for (const ScatterHit& h : hits)
        cost += h.sliceLen / std::max(h.rate, 1.0f) * Scatter::MoveFactor(h);
    // Fatal if the load is too small: the mix would then run serially for each thread count and
    // the comparison below would prove nothing.
    ASSERT_GT(cost * kRate, 4e6); // dense enough to be split

    Mix serial;
    {
        // The pin lasts for this scope, so the reference mix runs as on a machine with one
        // hardware thread.
        SeamPins::HardwareThreads pin(1);
        serial = MixHits(hits, slices, frames, true);
    }
    // The split depends on the hits alone: every thread count gives the
    // bits of one thread (a machine's core count once changed the mix).
    for (unsigned threads : {2u, 3u, 8u, 16u}) {
        SeamPins::HardwareThreads pin(threads);
        const Mix par = MixHits(hits, slices, frames, true);
        EXPECT_EQ(par.left, serial.left) << threads << " threads";
        EXPECT_EQ(par.right, serial.right) << threads << " threads";
    }
    // And the split mix equals a plain one-pass mix up to float rounding.
    Mix plain;
    plain.left.assign((size_t)frames, 0.0f);
    plain.right.assign((size_t)frames, 0.0f);
    // Adds the hits one by one into the same two buffers, in list order. The split mix adds them
    // in another order, and float sums depend on order, hence a tolerance here and exact equality
    // above.
    for (const ScatterHit& h : hits)
        Scatter::MixOne(h, 0, frames, kRate, true, Scatter::MapLookup(slices), plain.left.data(), plain.right.data(),
                        nullptr, {});
    double worst = 0.0;
    for (size_t i = 0; i < (size_t)frames; i++) {
        worst = std::max(worst, (double)std::fabs(plain.left[i] - serial.left[i]));
        worst = std::max(worst, (double)std::fabs(plain.right[i] - serial.right[i]));
    }
    EXPECT_LT(worst, 1e-5);
    // Two silent mixes would also be equal, so this makes sure that sound reaches the last second.
    EXPECT_GT(Sounding(serial.left).second, (size_t)(9 * kRate));

    // 64 hits are mixed serially whatever the machine: the same bits.
    hits.resize(64);
    Mix a, b;
    {
        SeamPins::HardwareThreads pin(1);
        a = MixHits(hits, slices, frames, true);
    }
    {
        SeamPins::HardwareThreads pin(8);
        b = MixHits(hits, slices, frames, true);
    }
    // Here the exact match comes from a small number of hits taking the serial path, not from a
    // split that ignores the thread count.
    EXPECT_EQ(a.left, b.left);
}

TEST_F(ScatterMix, RenderCacheAndFailures)
{
    const std::string path = FloatWav("n.wav", 3.0, Noise);
    ResultBlock r;
    r.procMode = ProcMode::Scatter;
    r.duration = 2.0f;
    r.scatterParts.Edit().sources = {{path, "", ""}};

    // No hits: silence of the full length, and cached.
    CachedAudio out;
    ASSERT_TRUE(AudioMixerState::LoadAudioScatter(r, kRate, true, out, ScaleType::Off, 0));
    EXPECT_EQ(out.frames, 2 * kRate);
    EXPECT_EQ(out.left.size(), (size_t)(2 * kRate));
    EXPECT_EQ(out.right.size(), (size_t)(2 * kRate));
    EXPECT_EQ(Sounding(out.left).second, 0u);
    EXPECT_TRUE(out.isScatterMix);
    // Even an empty mix is stored, and it must be found under the key handed back in out.
    EXPECT_NE(g_scatterCache.FindMix(out.scatterMixKey), nullptr);

    // Hits loud enough to need the peak guard.
    for (int i = 0; i < 20; i++)
        r.scatterParts.Edit().hits.push_back(Flat(0.05f * (float)i, 0.4f, 4.0f));
    // One hit reads from another place in the file, so the render has to cut more than one slice.
    r.scatterParts.Edit().hits[3].sliceStart = 1.0f;
    ASSERT_TRUE(AudioMixerState::LoadAudioScatter(r, kRate, true, out, ScaleType::Off, 0));
    float peak = 0.0f;
    for (size_t i = 0; i < out.left.size(); i++)
        peak = std::max({peak, std::fabs(out.left[i]), std::fabs(out.right[i])});
    // Hits 0.05 s apart and 0.4 s long overlap about eight deep at gain 4, far above full scale.
    // The guard scales the whole mix down until its peak is 0.977, and the level below 1 checked
    // next shows that it acted.
    EXPECT_NEAR(peak, 0.977f, 1e-6f);
    EXPECT_LT(out.scatterMixLevel, 1.0f);
    EXPECT_NEAR(out.peak, peak, 1e-7f);
    EXPECT_GT(out.loudness, -40.0f);

    // Mono keeps right empty.
    CachedAudio mono;
    ASSERT_TRUE(AudioMixerState::LoadAudioScatter(r, kRate, false, mono, ScaleType::Off, 0));
    EXPECT_TRUE(mono.right.empty());
    EXPECT_FALSE(mono.stereo);
    // The keys must differ, or a mono load could be answered with a stereo mix.
    EXPECT_NE(mono.scatterMixKey, out.scatterMixKey);

    // A cache hit gives the same samples without reading: the file is gone.
    std::remove(path.c_str());
    // A fresh object, so that equal samples cannot be left over from the earlier load.
    CachedAudio again;
    ASSERT_TRUE(AudioMixerState::LoadAudioScatter(r, kRate, true, again, ScaleType::Off, 0));
    EXPECT_EQ(again.left, out.left);
    EXPECT_EQ(again.right, out.right);
    EXPECT_EQ(again.scatterMixLevel, out.scatterMixLevel);

    // Pitched blocks leave loudness to the cloud levelling.
    r.pitchShift = 2.0f;
    CachedAudio pitched;
    ASSERT_TRUE(AudioMixerState::LoadAudioScatter(r, kRate, true, pitched, ScaleType::Off, 0));
    // Neither value can come from a measurement: a peak is never negative, and no signal is this
    // quiet. They mark both as not measured.
    EXPECT_LT(pitched.loudness, -900.0f);
    EXPECT_LT(pitched.peak, 0.0f);

    // Missing sources: the mix succeeds, silent. No sources or no length:
    // false and the block untouched.
    g_scatterCache.Clear();
    ASSERT_TRUE(AudioMixerState::LoadAudioScatter(r, kRate, false, mono, ScaleType::Off, 0));
    // mono held sound from the earlier load, so silence here also shows that its samples were
    // replaced.
    EXPECT_EQ(Sounding(mono.left).second, 0u);
    CachedAudio kept;
    // An arbitrary marker: if a failed load wrote to the block, the 7 would be gone.
    kept.frames = 7;
    ResultBlock none = r;
    none.scatterParts.Edit().sources.clear();
    EXPECT_FALSE(AudioMixerState::LoadAudioScatter(none, kRate, true, kept, ScaleType::Off, 0));
    ResultBlock brief = r;
    // Half a frame long, so there is not one whole frame to render.
    brief.duration = 0.5f / kRate;
    EXPECT_FALSE(AudioMixerState::LoadAudioScatter(brief, kRate, true, kept, ScaleType::Off, 0));
    EXPECT_EQ(kept.frames, 7);
    EXPECT_FALSE(kept.isScatterMix);
}

TEST(ScatterMixKey, FollowsEverythingTheMixDependsOn)
{
    ResultBlock base;
    base.procMode = ProcMode::Scatter;
    base.duration = 1.0f;
    base.scatterParts.Edit().sources = {{"/a.wav", "", ""}, {"/b.wav", "", ""}};
    base.scatterParts.Edit().hits = {Flat(0.1f, 0.2f), Flat(0.4f, 0.2f)};
    base.scatterParts.Edit().hits[1].source = 1;
    // The defaults are the settings behind k0, so each call below names just the setting it
    // changes.
    auto key = [](const ResultBlock& r, bool stereo = true, ScaleType s = ScaleType::Off, int root = 0) {
        return AudioMixerState::ScatterMixKey(r, kRate, stereo, kRate, s, root);
    };
    const uint64_t k0 = key(base);
    EXPECT_EQ(k0, key(base));

    struct Change {
        const char* name;
        std::function<void(ResultBlock&)> edit;
        // False marks fields the key leaves out. The panEnd case belongs here because 0 equals the
        // first hit's own pan, so a move from 0 to 0 is the same as no move.
        bool changes;
    } cases[] = {
        {"hit time", [](ResultBlock& r) { r.scatterParts.Edit().hits[0].time += 0.001f; }, true},
        {"hit gain", [](ResultBlock& r) { r.scatterParts.Edit().hits[1].gain = 0.5f; }, true},
        {"hit rate", [](ResultBlock& r) { r.scatterParts.Edit().hits[1].rate = 2.0f; }, true},
        {"hit source", [](ResultBlock& r) { r.scatterParts.Edit().hits[0].source = 1; }, true},
        {"hit depth", [](ResultBlock& r) { r.scatterParts.Edit().hits[0].depth = 1.0f; }, true},
        {"a hit more", [](ResultBlock& r) { r.scatterParts.Edit().hits.push_back(Flat(0.5f, 0.1f)); }, true},
        {"source path", [](ResultBlock& r) { r.scatterParts.Edit().sources[1].filepath = "/c.wav"; }, true},
        {"source order",
         [](ResultBlock& r) {
             std::vector<ScatterSource>& sources = r.scatterParts.Edit().sources;
             std::swap(sources[0], sources[1]);
         },
         true},
        {"attack mode", [](ResultBlock& r) { r.scatterParts.Edit().attack = 2; }, true},
        {"panEnd -9 reads as the pan", [](ResultBlock& r) { r.scatterParts.Edit().hits[0].panEnd = 0.0f; }, false},
        {"density duck", [](ResultBlock& r) { r.scatterParts.Edit().hits[0].densityDuck = 0.3f; }, false},
        {"attack time", [](ResultBlock& r) { r.scatterParts.Edit().hits[0].attackTime = 0.3f; }, false},
        {"slice length of the layer", [](ResultBlock& r) { r.scatterParts.Edit().sliceLen = 0.9f; }, false},
    };
    for (const Change& c : cases) {
        // Each case edits its own copy, so changes do not add up and a new key can be put down to
        // one field.
        ResultBlock r = base;
        c.edit(r);
        EXPECT_EQ(key(r) != k0, c.changes) << c.name;
    }
    EXPECT_NE(key(base, false), k0);
    EXPECT_NE(key(base, true, ScaleType::Major), k0);
    // Compared with the other Major key rather than k0, so that the root alone makes the
    // difference.
    EXPECT_NE(key(base, true, ScaleType::Major, 3), key(base, true, ScaleType::Major));
}

TEST_F(ScatterMix, SeededBlockRendersToIdenticalWavBytes)
{
    // A seeded simulation over two sources, dense enough for the parallel
    // mix, rendered twice from an empty cache and written as 24-bit WAV.
    const std::string a = FloatWav("sa.wav", 4.0, Noise);
    const std::string b = FloatWav("sb.wav", 4.0, [](int64_t f) { return 0.6f * (float)std::sin(f * 0.031); });
    SyncEvent ev;
    ev.shape = ShapeType::Scatter;
    ev.duration = 6.0f;
    ev.intensity.fill(0.03f);
    ev.intensityScale = 1.0f;
    ev.weight.fill(0.5f);
    ev.scatterSeed = 0x5eed;
    ev.scatterThrow = 0.6f;
    ev.scatterBounce = 0.5f;
    ev.scatterLength = 0.4f;
    Scatter::Sim sim(Engine::ScatterControlsOf(ev, Scatter::MeanWeight(ev)));
    // The simulation has to run to its end before ToHits() turns it into hits.
    sim.RunToEnd();
    std::vector<Scatter::Slice> cuts;
    for (int k = 0; k < 6; k++)
        cuts.push_back({k % 2, 0.5f * (float)k, 1.0f, 0.5f});
    ResultBlock r;
    r.procMode = ProcMode::Scatter;
    r.duration = ev.duration;
    r.scatterParts.Edit().sources = {{a, "", ""}, {b, "", ""}};
    r.scatterParts.Edit().hits = Scatter::ToHits(sim, cuts);
    r.scatterParts.Edit().attack = 0;
    // 64 hits or fewer are mixed serially. This check and the cost check below make sure the
    // parallel path is taken, or comparing thread counts would mean nothing.
    ASSERT_GT(r.scatterHits().size(), 65u);
    double cost = 0.0;
    for (const ScatterHit& h : r.scatterHits())
        cost += h.sliceLen / std::max(h.rate, 1.0f) * Scatter::MoveFactor(h);
    ASSERT_GT(cost * kRate, 4e6); // mixed in parallel parts

    auto render = [&](unsigned threads) {
        // Without clearing, the second render would be answered from the cache and could not
        // differ from the first.
        g_scatterCache.Clear();
        SeamPins::HardwareThreads pin(threads);
        CachedAudio out;
        EXPECT_TRUE(AudioMixerState::LoadAudioScatter(r, kRate, true, out, ScaleType::Major, 2));
        float peak = 0.0f;
        for (size_t i = 0; i < out.left.size(); i++)
            peak = std::max({peak, std::fabs(out.left[i]), std::fabs(out.right[i])});
        EXPECT_LE(peak, 0.977f);
        // Identical files of silence would pass the comparison too, so each render must be
        // audible.
        EXPECT_GT(peak, 0.01f);
        const std::string path =
            TestEnv::MakeScratchDir("scatterwav") + "/mix" + std::to_string(threads) + ".wav";
        SF_INFO info{};
        info.samplerate = kRate;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(f, nullptr);
        std::vector<float> inter;
        // The file wants left and right samples in turn, while the mix keeps them in separate
        // buffers.
        for (size_t i = 0; i < out.left.size(); i++) {
            inter.push_back(out.left[i]);
            inter.push_back(out.right[i]);
        }
        // Takes a count of frames, not of samples, so the length of one channel is right although
        // inter holds twice as many values.
        sf_writef_float(f, inter.data(), (sf_count_t)out.left.size());
        // The file has to be closed before it is read back, since closing completes the header and
        // flushes the data.
        sf_close(f);
        return TestEnv::ReadBytes(path);
    };
    const std::string first = render(1);
    // 24-bit stereo takes 6 bytes per frame, so 6 s make 1,728,000 bytes of samples. The header
    // comes on top, hence strictly greater.
    EXPECT_GT(first.size(), (size_t)(6 * kRate * 6));
    // A second run with one thread separates plain repeatability from the effect of the thread
    // count tested next.
    EXPECT_EQ(render(1), first);
    EXPECT_EQ(render(2), first) << "2 threads";
    EXPECT_EQ(render(8), first) << "8 threads";
}
