/*
 * Tests a render that splits up to three sources at two crossover frequencies and shapes the sum
 * with an optional fourth. The early tests check the pieces alone: seed draws, cache key, loop
 * fill and lead-in. The later ones run prepared sources through the DSP, or test files through
 * LoadAudioAlloy, which goes through the global g_alloyCache when the whole alloy is asked for.
 * That cache outlives each test, so tests clear it before they count entries or need a fresh
 * render.
 */
#include "audio/generators/AlloyOutputCache.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "dsp/AlloyDSP.h"
#include "model/ResultBlock.h"
#include "platform/CityHash.h"
#include "tests/casting/SourceFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <functional>
#include <random>

namespace {

constexpr int kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

// The fixture writer hands its generator a time in seconds. Rounding back to a frame index, rather
// than truncating, keeps a time that falls just under a frame from reading the frame before.
std::string Wav(const std::string& name, double seconds, std::function<float(int64_t, int)> gen, int channels = 1)
{
    return SourceFixtures::Write(name, seconds, [gen](double t, int c) { return gen(std::llround(t * kRate), c); },
                                 channels, kRate);
}

// The values are drawn once into a table that copies of the returned function share, so a sample
// depends only on its index and channel, not on the order of calls. The table holds 384000 values
// read in steps of 3, so a channel repeats after 128000 frames (2.67 s). The offset 7919 is not a
// multiple of 3, so the second channel reads table slots the first does not.
std::function<float(int64_t, int)> Noise(uint32_t seed, float amp)
{
    auto values = std::make_shared<std::vector<float>>();
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-amp, amp);
    values->resize((size_t)kRate * 8);
    for (float& v : *values)
        v = u(rng);
    return [values](int64_t i, int c) { return (*values)[(size_t)(i * 3 + c * 7919) % values->size()]; };
}

// The low part is the block's own file; the other three sit in alloySources. The seed is fixed
// here, and a test that wants it derived from the paths sets it to 0.
ResultBlock Block(const std::string& low, const std::string& mid, const std::string& high, const std::string& shape,
                  float duration)
{
    ResultBlock r;
    r.procMode = ProcMode::Alloy;
    r.duration = duration;
    r.filepath = low;
    r.sourceDuration = duration;
    r.alloySources.Edit().mid = {mid, "", 0.0f, duration, "mid"};
    r.alloySources.Edit().high = {high, "", 0.0f, duration, "high"};
    r.alloySources.Edit().env = {shape, "", 0.0f, duration, "shape"};
    r.alloySeed = 12345;
    return r;
}

struct Files {
    std::string a, b, c, shape;
    Files()
    {
        a = Wav("a", 4.0, Noise(1, 0.3f));
        b = Wav("b", 4.0, Noise(2, 0.3f));
        c = Wav("c", 4.0, Noise(3, 0.3f), 2);
        // Quiet, then a loud burst: a shape with a high crest.
        shape = Wav("shape", 4.0, [](int64_t i, int) {
            const double t = (double)i / kRate;
            return (float)((t > 0.5 && t < 0.7 ? 0.8 : 0.05) * std::sin(2.0 * kPi * 300.0 * t));
        });
    }
};

// The files are written on the first call and shared by later tests, hence the const reference.
const Files& TestFiles()
{
    static const Files f;
    return f;
}

// The range is half open and cut to the vector's length; an empty range gives 0 instead of
// dividing by zero.
double Rms(const std::vector<float>& v, size_t from = 0, size_t to = SIZE_MAX)
{
    to = std::min(to, v.size());
    double s = 0.0;
    for (size_t i = from; i < to; i++)
        s += (double)v[i] * v[i];
    return to > from ? std::sqrt(s / (double)(to - from)) : 0.0;
}

TEST(AlloyRender, SeedDrawsKeepTheirRanges)
{
    for (uint32_t seed = 1; seed < 3000; seed += 7) {
        // A mean of -1 takes the crossovers from fixed ranges instead of from a centre that moves
        // with the mean.
        const AlloyDSP::Draws free = AlloyDSP::SeedDraws(seed, -1.0f);
        EXPECT_GE(free.lower, 160.0f);
        EXPECT_LE(free.lower, 400.0f);
        EXPECT_GE(free.upper, 1800.0f);
        EXPECT_LE(free.upper, 4500.0f);
        for (float mean : {0.0f, 0.5f, 1.0f, 7.0f}) {
            const AlloyDSP::Draws d = AlloyDSP::SeedDraws(seed, mean);
            // Means above 1 count as 1, which the 7.0 case checks.
            const float p = std::min(mean, 1.0f);
            // The centres rise geometrically with the mean: the lower from 120 to 520 Hz, the
            // upper from 1600 to 6200 Hz. The seed then moves each by a factor of 0.8 to 1.25.
            const float lo = 120.0f * std::pow(4.333333f, p), hi = 1600.0f * std::pow(3.875f, p);
            EXPECT_GE(d.lower, lo * 0.8f - 0.01f);
            EXPECT_LE(d.lower, lo * 1.25f + 0.01f);
            // The middle band is at least two octaves wide.
            EXPECT_GE(d.upper, 4.0f * d.lower);
            EXPECT_GE(d.upper, std::min(hi * 0.8f, 4.0f * d.lower) - 0.01f);
        }
        for (float s : free.semitones) {
            // Shifts go either way but are at least one semitone, so no part stays at its own
            // pitch.
            EXPECT_GE(std::fabs(s), 1.0f);
            EXPECT_LE(std::fabs(s), 5.0f);
        }
    }
    // Mean 0 and 1 give the published centres for a seed whose draws x7 and
    // x8 sit in the middle; checking the spread of a few seeds is enough.
    const AlloyDSP::Draws a = AlloyDSP::SeedDraws(99, 0.0f), b = AlloyDSP::SeedDraws(99, 1.0f);
    // One seed gives the same spread factor at both means, so it cancels and leaves the ratio of
    // the centres: 520 / 120 and 6200 / 1600.
    EXPECT_NEAR(b.lower / a.lower, 4.333333f, 1e-4f);
    EXPECT_NEAR(b.upper / a.upper, 3.875f, 1e-4f);
}

TEST(AlloyRender, SeedFromThePathsNeverZeroAndKeyFollowsEveryInput)
{
    ResultBlock r = Block("/a.wav", "/b.wav", "/c.wav", "/d.wav", 1.0f);
    EXPECT_EQ(AudioMixerState::AlloySeedOf(r), 12345u);
    r.alloySeed = 0;
    const uint32_t h = (uint32_t)CityHash::Hash64("/a.wav|/b.wav|/c.wav|/d.wav");
    // A stored 0 means that no seed is set, so a derived seed must not be 0; hashes 0 and 1 both
    // become 1.
    EXPECT_EQ(AudioMixerState::AlloySeedOf(r), h < 2 ? 1u : h);
    EXPECT_EQ(AudioMixerState::AlloySeedOf(r), AudioMixerState::AlloySeedOf(r));

    const uint64_t base = AudioMixerState::AlloyKey(r, kRate, true);
    EXPECT_EQ(base, AudioMixerState::AlloyKey(r, kRate, true));
    const std::function<void(ResultBlock&)> edits[] = {
        [](ResultBlock& x) { x.duration = 1.5f; },
        [](ResultBlock& x) { x.alloyTilt = 0.5f; },
        [](ResultBlock& x) { x.alloySeed = 7; },
        [](ResultBlock& x) { x.filepath = "/z.wav"; },
        [](ResultBlock& x) { x.sourceOffset = 0.25f; },
        [](ResultBlock& x) { x.alloySources.Edit().mid.duration = 0.5f; },
        [](ResultBlock& x) { x.alloySources.Edit().high.offset = 1.0f; },
        [](ResultBlock& x) { x.alloySources.Edit().env.filepath.clear(); },
        [](ResultBlock& x) { x.alloyIntLead = true; },
        [](ResultBlock& x) { x.hasAlloyW = true; },
        [](ResultBlock& x) { x.hasAlloyW = true; x.alloyW[31] = 0.5f; },
    };
    uint64_t prev = base;
    // Each edit starts from a fresh copy of r. The check against prev matters for the last two
    // edits: both set hasAlloyW, so only the changed weight can tell their keys apart.
    for (const auto& edit : edits) {
        ResultBlock x = r;
        edit(x);
        const uint64_t k = AudioMixerState::AlloyKey(x, kRate, true);
        EXPECT_NE(k, base);
        EXPECT_NE(k, prev);
        prev = k;
    }
    // Rate and channel count change the samples too, so a render for one must not be found for
    // another.
    EXPECT_NE(AudioMixerState::AlloyKey(r, 44100, true), base);
    EXPECT_NE(AudioMixerState::AlloyKey(r, kRate, false), base);
}

TEST(AlloyRender, LoopFillRepeatsWithCrossfadesToTheExactLength)
{
    std::vector<float> v(1000);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = (float)i;
    const std::vector<float> orig = v;
    AudioMixerState::AlloyLoopFill(v, 2600, kRate);
    ASSERT_EQ(v.size(), 2600u);
    // xf = min(500, max(64, min(250, 2400))) = 250 frames shared at each join.
    for (size_t i = 0; i < 750; i++)
        EXPECT_EQ(v[i], orig[i]);
    // The copies overlap by 250 frames, so each one adds 750: 1000, 1750, 2500, and the next is
    // cut at 2600.
    EXPECT_EQ(v[750], orig[750]);                                 // join starts with the old tail
    // Frame 875 is 125 frames into the join, where both weights are a half: 437.5 + 62.5 = 500.
    EXPECT_NEAR(v[875], orig[875] * 0.5f + orig[125] * 0.5f, 1e-3f); // half way through
    // The copy began at 750, so output frame 1000 is its frame 250.
    EXPECT_EQ(v[1000], orig[250]);                                // then the rest of the copy
    std::vector<float> empty;
    AudioMixerState::AlloyLoopFill(empty, 100, kRate);
    EXPECT_TRUE(empty.empty());
}

TEST(AlloyRender, LeadInSkipsAQuickAttackButNotASlowSwell)
{
    AlloyDSP::Source quick, slow, silent;
    quick.samplesL.resize(kRate);
    slow.samplesL.resize(kRate);
    silent.samplesL.assign(kRate, 0.0f);
    for (int i = 0; i < kRate; i++) {
        const double t = (double)i / kRate;
        const double s = std::sin(2.0 * kPi * 200.0 * t);
        // Loudest at the start, with a decay constant of 50 ms.
        quick.samplesL[(size_t)i] = (float)(std::exp(-t / 0.05) * s);
        // Rises evenly to full level at 0.8 s, so skipping ahead would cut into the swell itself.
        slow.samplesL[(size_t)i] = (float)(std::min(1.0, t / 0.8) * s);
    }
    const int32_t q = AlloyDSP::LeadInStart(quick, kRate);
    EXPECT_GT(q, 0);
    EXPECT_LE(q, (int32_t)(0.6 * kRate));
    EXPECT_EQ(AlloyDSP::LeadInStart(slow, kRate), 0);
    EXPECT_EQ(AlloyDSP::LeadInStart(silent, kRate), 0);
}

TEST(AlloyRender, RendersRepeatAndComeFromTheCacheAfterwards)
{
    const Files& f = TestFiles();
    g_alloyCache.Clear();
    ResultBlock r = Block(f.a, f.b, f.c, f.shape, 1.0f);
    // With the seed taken from the paths, the second render can match only if that derivation
    // gives the same result each time.
    r.alloySeed = 0;
    CachedAudio one, two, three;
    ASSERT_TRUE(AudioMixerState::LoadAudioAlloy(r, kRate, true, one, -1));
    EXPECT_EQ(one.frames, kRate);
    ASSERT_EQ(one.left.size(), (size_t)kRate);
    ASSERT_EQ(one.right.size(), (size_t)kRate);
    EXPECT_TRUE(one.stereo);
    EXPECT_EQ(g_alloyCache.Count(), 1u);
    // Without this clear the second load would come from the cache and prove nothing about
    // rendering. The comparison is by bytes, so even a difference in the last bit fails.
    g_alloyCache.Clear();
    ASSERT_TRUE(AudioMixerState::LoadAudioAlloy(r, kRate, true, two, -1));
    EXPECT_EQ(0, std::memcmp(one.left.data(), two.left.data(), one.left.size() * 4));
    EXPECT_EQ(0, std::memcmp(one.right.data(), two.right.data(), one.right.size() * 4));
    ASSERT_TRUE(AudioMixerState::LoadAudioAlloy(r, kRate, true, three, -1)); // from the cache
    EXPECT_EQ(one.left, three.left);
    // The crossovers are not in the samples; a cached entry has to carry them along for a hit to
    // report the same values as the render.
    float lo1, hi1, lo3, hi3;
    one.AlloyCrossovers(lo1, hi1);
    three.AlloyCrossovers(lo3, hi3);
    EXPECT_GT(lo1, 0.0f);
    EXPECT_EQ(lo1, lo3);
    EXPECT_EQ(hi1, hi3);

    // Mono renders keep one channel.
    CachedAudio mono;
    // The channel count is part of the key, so the stereo render still in the cache is not
    // returned here.
    ASSERT_TRUE(AudioMixerState::LoadAudioAlloy(r, kRate, false, mono, -1));
    EXPECT_FALSE(mono.stereo);
    EXPECT_TRUE(mono.right.empty());
}

TEST(AlloyRender, PartOnlyReadsThatPartAndBypassesTheCache)
{
    const Files& f = TestFiles();
    g_alloyCache.Clear();
    ResultBlock r = Block(f.a, "", f.c, f.shape, 0.5f);
    CachedAudio block;
    // An odd value that no render here would give, to show that a failed load leaves the output
    // alone.
    block.frames = 77;
    EXPECT_FALSE(AudioMixerState::LoadAudioAlloy(r, kRate, false, block, 1)); // no mid part
    EXPECT_EQ(block.frames, 77);                                               // left as it was
    r.alloySources.Edit().mid.filepath = f.b;
    r.filepath = "/missing/low.wav"; // never read for part 1
    ASSERT_TRUE(AudioMixerState::LoadAudioAlloy(r, kRate, false, block, 1));
    EXPECT_EQ(block.frames, kRate / 2);
    // A part render must not be stored, or a later load could take one band for the whole alloy.
    EXPECT_EQ(g_alloyCache.Count(), 0u);
    // The whole alloy still renders from the parts that can be read.
    ASSERT_TRUE(AudioMixerState::LoadAudioAlloy(r, kRate, false, block, -1));
    EXPECT_EQ(g_alloyCache.Count(), 1u);
    // Nothing to render: no frames, or no band part.
    r.duration = 0.0f;
    EXPECT_FALSE(AudioMixerState::LoadAudioAlloy(r, kRate, false, block, -1));
    // A shape alone is not enough, since it only steers the level of the bands.
    ResultBlock none = Block("", "", "", f.shape, 0.5f);
    EXPECT_FALSE(AudioMixerState::LoadAudioAlloy(none, kRate, false, block, -1));
}

// Three noise bands (the third stereo) and a shape part that is quiet but
// for a loud burst, as prepared sources of n frames.
struct Bands {
    // The order is low, mid, high, shape, the same as in RenderInput.
    AlloyDSP::Source part[4];
    Bands(int32_t n)
    {
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-0.3f, 0.3f);
        for (int k = 0; k < 3; k++) {
            part[k].samplesL.resize((size_t)n);
            for (float& v : part[k].samplesL)
                v = u(rng);
            part[k].loaded = true;
        }
        // The left channel reversed has the same RMS but a different waveform, so the two channels
        // are not simply copies.
        part[2].samplesR = part[2].samplesL;
        std::reverse(part[2].samplesR.begin(), part[2].samplesR.end());
        part[3].samplesL.resize((size_t)n + 100);
        // The shape has 100 extra frames in front for the render to skip. Time below is counted
        // from frame 100, so the burst falls at 0.5 s of the render.
        part[3].skipFrames = 100;
        part[3].loaded = true;
        for (int32_t i = 0; i < n + 100; i++) {
            const double t = (double)(i - 100) / kRate;
            part[3].samplesL[(size_t)i] = (float)((t > 0.5 && t < 0.7 ? 0.8 : 0.05) * std::sin(2.0 * kPi * 300.0 * t));
        }
    }
    // The input points into this object's parts, so the Bands must outlive it.
    AlloyDSP::RenderInput Input(bool shape)
    {
        AlloyDSP::RenderInput in;
        for (int k = 0; k < 3; k++)
            in.parts[k] = &part[k];
        in.parts[3] = shape ? &part[3] : nullptr;
        in.frames = (int32_t)part[0].samplesL.size();
        in.rate = kRate;
        in.stereo = true;
        in.lower = 250.0f;
        in.upper = 2500.0f;
        return in;
    }
};

TEST(AlloyRender, LevelWithoutShapeAndCeilingWithOne)
{
    Bands bands(kRate);
    std::vector<float> left, right;
    EXPECT_EQ(AlloyDSP::MixAndLevel(bands.Input(false), left, right), 0.977);
    // Stereo level is the mean power of both channels, not the mean of their two RMS values.
    const double rms = std::sqrt((Rms(left) * Rms(left) + Rms(right) * Rms(right)) / 2.0);
    EXPECT_NEAR(rms, 0.1, 1e-6);

    // The shape's crest factor sets both the level and the ceiling.
    double q = 0.0, s = 0.0;
    for (int i = 0; i < kRate; i++) {
        const double x = bands.part[3].samplesL[(size_t)i + 100];
        q = std::max(q, std::fabs(x));
        s += x * x;
    }
    // The burst gives q = 0.8 and a mean square of 0.2 * 0.32 + 0.8 * 0.00125 = 0.065, so the RMS
    // is about 0.255 and the crest about 4.97. Then 0.977 / 4.97 = 0.197, the target stays at 0.1,
    // and the ceiling comes out near 0.497.
    const double crest = 1.585 * q / std::sqrt(s / kRate);
    const double target = std::min(0.1, 0.977 / crest);
    const double ceiling = AlloyDSP::MixAndLevel(bands.Input(true), left, right);
    EXPECT_NEAR(ceiling, std::min(crest * target, 0.977), 1e-6);
    EXPECT_NEAR(std::sqrt((Rms(left) * Rms(left) + Rms(right) * Rms(right)) / 2.0), target, 1e-6);
    // MixAndLevel sets only the RMS; peaks may pass the ceiling until this step, which needs the
    // value it returned.
    AlloyDSP::LimitAndFade(left, right, ceiling, kRate);
    float peak = 0.0f;
    for (size_t i = 0; i < left.size(); i++)
        peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
    EXPECT_LE(peak, ceiling * (1.0 + 1e-6));
    EXPECT_GT(peak, ceiling * 0.5); // the burst drives it up to the limiter

    // The whole render from files stays under the ceiling too.
    const Files& f = TestFiles();
    g_alloyCache.Clear();
    CachedAudio whole;
    ASSERT_TRUE(AudioMixerState::LoadAudioAlloy(Block(f.a, f.b, f.c, "", 1.0f), kRate, true, whole, -1));
    for (size_t i = 0; i < whole.left.size(); i++)
        ASSERT_LE(std::max(std::fabs(whole.left[i]), std::fabs(whole.right[i])), 0.977f);
}

TEST(AlloyRender, ShortShapePadsWithSilenceUnlessItLeadsByIntensity)
{
    const Files& f = TestFiles();
    const std::string shortShape = Wav("short", 0.4, [](int64_t i, int) {
        return (float)(0.5 * std::sin(2.0 * kPi * 440.0 * (double)i / kRate));
    });
    g_alloyCache.Clear();
    ResultBlock r = Block(f.a, f.b, f.c, shortShape, 1.0f);
    CachedAudio padded, looped;
    ASSERT_TRUE(AudioMixerState::LoadAudioAlloy(r, kRate, false, padded, -1));
    // The flag is part of the cache key, so this load renders anew instead of returning the padded
    // result.
    r.alloyIntLead = true;
    ASSERT_TRUE(AudioMixerState::LoadAudioAlloy(r, kRate, false, looped, -1));
    // The shape's contour dies away within a few tenths of a second after
    // its end when padded; looped, the alloy keeps sounding.
    const size_t from = (size_t)(0.8 * kRate), to = (size_t)(0.95 * kRate);
    const double body = Rms(padded.left, 0, (size_t)(0.35 * kRate));
    EXPECT_GT(body, 0.05);
    // At most a fiftieth of the level under the shape, about 34 dB down.
    EXPECT_LT(Rms(padded.left, from, to), 0.02 * body);
    EXPECT_GT(Rms(looped.left, from, to), 0.2 * Rms(looped.left, 0, (size_t)(0.35 * kRate)));
}

TEST(AlloyRender, VeryShortBlocksGetNoEndFades)
{
    // One length on each side of the four-frame limit checked below.
    for (int32_t n : {3, 400}) {
        AlloyDSP::Source low;
        low.samplesL.assign((size_t)n, 0.5f);
        low.loaded = true;
        AlloyDSP::RenderInput in;
        // Only the low part is set; one band is enough for a render.
        in.parts[0] = &low;
        in.frames = n;
        in.rate = kRate;
        in.lower = 200.0f;
        in.upper = 2000.0f;
        std::vector<float> left, right;
        AlloyDSP::Render(in, left, right);
        ASSERT_EQ(left.size(), (size_t)n);
        if (n < 4)
            EXPECT_NE(left[0], 0.0f);
        else
            EXPECT_EQ(left[0], 0.0f); // the fade starts from silence
    }
}

// Mean power (dB) of the signal between f0 and f1 Hz, from averaged Hann
// windowed DFT bins.
double BandPowerDb(const std::vector<float>& x, double f0, double f1)
{
    const int W = 4096;
    std::vector<double> win(W);
    for (int i = 0; i < W; i++)
        win[(size_t)i] = 0.5 - 0.5 * std::cos(2.0 * kPi * i / W);
    // Bins are about 11.7 Hz apart and the edges round inwards. For 186 to 214 Hz that leaves bins
    // 16 to 18.
    const int b0 = (int)std::ceil(f0 * W / kRate), b1 = (int)std::floor(f1 * W / kRate);
    double sum = 0.0;
    int count = 0;
    // Windows overlap by half, so samples that the Hann window plays down at one window's edge
    // count fully in the next.
    for (size_t start = 0; start + W <= x.size(); start += W / 2) {
        for (int b = b0; b <= b1; b++) {
            double re = 0.0, im = 0.0;
            for (int i = 0; i < W; i++) {
                const double v = x[start + (size_t)i] * win[(size_t)i];
                re += v * std::cos(2.0 * kPi * b * i / W);
                im -= v * std::sin(2.0 * kPi * b * i / W);
            }
            sum += re * re + im * im;
            count++;
        }
    }
    return 10.0 * std::log10(sum / std::max(1, count) + 1e-30);
}

TEST(AlloyRender, SpectrumRunsOnAcrossTheCrossovers)
{
    // Three independent noises split at the crossovers sum back to a flat
    // spectrum: no notch or step at either band edge.
    const Files& f = TestFiles();
    g_alloyCache.Clear();
    // No shape is given, because its changing level would be laid over the noise being measured.
    ResultBlock r = Block(f.a, f.b, f.c, "", 1.5f);
    CachedAudio out;
    ASSERT_TRUE(AudioMixerState::LoadAudioAlloy(r, kRate, false, out, -1));
    float lower, upper;
    out.AlloyCrossovers(lower, upper);
    // The bands sit below, on and above each crossover with gaps between them, and 3 dB leaves
    // room for the scatter of a noise estimate made from few bins.
    for (double fc : {(double)lower, (double)upper}) {
        const double below = BandPowerDb(out.left, 0.6 * fc, 0.8 * fc);
        const double at = BandPowerDb(out.left, 0.93 * fc, 1.07 * fc);
        const double above = BandPowerDb(out.left, 1.25 * fc, 1.6 * fc);
        EXPECT_NEAR(at, below, 3.0) << fc;
        EXPECT_NEAR(at, above, 3.0) << fc;
    }
}

} // namespace
