/*
 * Feeds generated tones, noise, clicks and silence through the spectrum measurement and checks
 * band levels, tonality and frame layout, then the 16-bit compact form and its way back. A
 * Measurer works in a fixed order: Begin sets up the grid, Feed takes samples in pieces of any
 * size, Finish hands over the Spectrum and ends the run. MeasureChannels does the whole job in one
 * call and serves as the reference for piecewise and resumed runs, which must match it exactly.
 */
#include "dsp/DeconEQSpectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using namespace DeconEQ;

namespace {

std::vector<float> Sine(double freq, int rate, int64_t n, double amp = 1.0)
{
    std::vector<float> v((size_t)n);
    for (int64_t i = 0; i < n; ++i)
        v[(size_t)i] = (float)(amp * std::sin(2.0 * M_PI * freq * (double)i / rate));
    return v;
}

// The fixed seed repeats the same samples within a build; the distribution's exact values may
// differ between standard libraries, so the tests compare runs or use wide bounds.
std::vector<float> Noise(int64_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v((size_t)n);
    for (float& x : v)
        x = d(gen);
    return v;
}

bool MeasureMono(const std::vector<float>& v, int rate, Spectrum& out)
{
    const float* p = v.data();
    return MeasureChannels(&p, 1, (int64_t)v.size(), rate, out);
}

} // namespace

// The hop grows with length: 0.1 s up to 60 s, 0.25 s up to 600 s, then 1 s, and both limits still
// belong to the shorter hop. Frame counts round up, so 60 s plus one sample gives 2880001 / 12000
// = 241 frames. The FFT size is a power of two that follows the rate and spans between 0.17 and
// 0.26 s in these rows.
TEST(DeconEQSpectrum, HopAndFftSizeFollowLengthAndRate)
{
    struct Case {
        int64_t frames;
        int rate;
        float hop;
        int hopFrames;
        int fftSize;
        int frameCount;
    };
    const Case cases[] = {
        {30 * 48000, 48000, 0.1f, 4800, 8192, 300},
        {60 * 48000, 48000, 0.1f, 4800, 8192, 600},
        {60 * 48000 + 1, 48000, 0.25f, 12000, 8192, 241},
        {600 * 48000, 48000, 0.25f, 12000, 8192, 2400},
        {600 * 48000 + 1, 48000, 1.0f, 48000, 8192, 601},
        {44100, 44100, 0.1f, 4410, 8192, 10},
        {96000, 96000, 0.1f, 9600, 16384, 10},
        {8000, 8000, 0.1f, 800, 2048, 10},
        {768000, 768000, 0.1f, 76800, 131072, 10},
        {1, 48000, 0.1f, 4800, 8192, 1},
    };
    for (const Case& c : cases) {
        Measurer m;
        ASSERT_TRUE(m.Begin(1, c.frames, c.rate, 0)) << c.frames << " @ " << c.rate;
        EXPECT_EQ(m.hopSeconds, c.hop) << c.frames;
        EXPECT_EQ(m.hopFrames, c.hopFrames) << c.frames;
        EXPECT_EQ(m.fftSize, c.fftSize) << c.rate;
        EXPECT_EQ(m.bins, c.fftSize / 2);
        EXPECT_EQ(m.frameCount, c.frameCount) << c.frames;
        EXPECT_EQ(m.levels.size(), (size_t)c.frameCount * kBandCount);
    }
}

// The accepted ranges are inclusive: 1 to 64 channels and 8000 to 768000 Hz, each tested at the
// limit and one step beyond.
TEST(DeconEQSpectrum, BeginRefusesOutOfRangeInput)
{
    Measurer m;
    EXPECT_TRUE(m.Begin(1, 8000, 8000, 0));
    EXPECT_TRUE(m.Begin(64, 1000, 768000, 0));
    EXPECT_FALSE(m.Begin(1, 8000, 7999, 0));
    EXPECT_FALSE(m.valid);
    EXPECT_FALSE(m.Begin(1, 8000, 768001, 0));
    EXPECT_FALSE(m.Begin(0, 8000, 48000, 0));
    EXPECT_FALSE(m.Begin(65, 8000, 48000, 0));
    EXPECT_FALSE(m.Begin(1, 0, 48000, 0));
    EXPECT_FALSE(m.Begin(1, -5, 48000, 0));
    // One-second hops at 8 kHz: more than four million frames is refused.
    EXPECT_FALSE(m.Begin(1, (int64_t)8000 * 4000001, 8000, 0));
    // The stale frame count shows that Finish clears the output even when the last Begin was
    // refused.
    Spectrum out;
    out.frames = 7;
    EXPECT_FALSE(m.Finish(out, nullptr));
    EXPECT_EQ(out.frames, 0);
    EXPECT_TRUE(out.levels.empty());
}

TEST(DeconEQSpectrum, BandBinsCoverBandsBelowNyquistOnly)
{
    Measurer m;
    ASSERT_TRUE(m.Begin(1, 8000, 8000, 0));
    for (int b = 0; b < kBandCount; ++b) {
        // At 8 kHz the Nyquist limit is 4 kHz. Band 23 is centred there and still has bins in its
        // lower half, while band 24 (5 kHz) begins above it and has none.
        EXPECT_EQ(m.bandBins[b].empty(), b >= 24) << b;
    }
    for (const BandBin& x : m.bandBins[10])
        EXPECT_GE(x.bin, 1);

    // Weights of neighbouring bands share an edge bin in proportion: the
    // total weight of every bin inside the grid is 1.
    ASSERT_TRUE(m.Begin(1, 48000, 48000, 0));
    std::vector<double> total(m.bins + 1, 0.0);
    for (int b = 0; b < kBandCount; ++b)
        for (const BandBin& x : m.bandBins[b])
            total[x.bin] += x.weight;
    const double df = 48000.0 / m.fftSize;
    for (int k = 1; k <= m.bins; ++k) {
        const double f = k * df;
        // The check stays clear of the grid's outer ends, where no neighbouring band takes up the
        // rest of a shared bin.
        if (f > 30.0 && f < 20000.0) {
            EXPECT_NEAR(total[k], 1.0, 1e-4) << k;
        }
    }

    Spectrum s;
    const std::vector<float> noise = Noise(8000, 3);
    ASSERT_TRUE(MeasureMono(noise, 8000, s));
    for (int f = 0; f < s.frames; ++f)
        for (int b = 24; b < kBandCount; ++b)
            EXPECT_EQ(s.Level(f, b), -200.0f);
}

// A sine of amplitude 1 has a mean square of 0.5, and 10 * log10(0.5) is -3.01 dB. The loop leaves
// out the frames at both ends, because windows that run past the signal read lower and leak into
// other bands.
TEST(DeconEQSpectrum, FullScaleSineReadsAboutMinus3dBInItsBand)
{
    const int rate = 48000;
    const std::vector<float> tone = Sine(1000.0, rate, rate * 2);
    Spectrum s;
    ASSERT_TRUE(MeasureMono(tone, rate, s));
    ASSERT_EQ(s.frames, 20);
    EXPECT_FLOAT_EQ(s.hop, 0.1f);
    for (int f = 2; f < 18; ++f) {
        EXPECT_NEAR(s.Level(f, 17), -3.01f, 0.1f) << f;
        EXPECT_LT(s.Level(f, 14), -40.0f);
        EXPECT_LT(s.Level(f, 20), -40.0f);
    }
    // Two identical channels read 3.01 dB more than one.
    const float* two[2] = {tone.data(), tone.data()};
    // Channel powers add up, so doubling them gives 10 * log10(2) = 3.0103 dB.
    Spectrum st;
    ASSERT_TRUE(MeasureChannels(two, 2, (int64_t)tone.size(), rate, st));
    EXPECT_NEAR(st.Level(10, 17) - s.Level(10, 17), 3.0103f, 0.001f);
}

TEST(DeconEQSpectrum, FramesAreCentredHalfAHopIn)
{
    // Silence then a tone: the first frame is centred at 2400 samples and its
    // window reads zeros before the start; the last frame reads zeros past the end.
    const int rate = 48000;
    std::vector<float> v = Sine(1000.0, rate, rate);
    Spectrum s;
    ASSERT_TRUE(MeasureMono(v, rate, s));
    ASSERT_EQ(s.frames, 10);
    // The first and last windows run past the block's ends and read zeros
    // there: the cut-off tone splatters into the neighbouring bands.
    EXPECT_NEAR(s.Level(5, 17), -3.01f, 0.05f);
    EXPECT_GT(s.Level(0, 16), s.Level(5, 16) + 20.0f);
    EXPECT_GT(s.Level(9, 16), s.Level(5, 16) + 20.0f);

    // A click at one frame's centre shows in that frame's band levels most.
    std::vector<float> click((size_t)rate, 0.0f);
    // The click is sample 21600, the centre of frame 4. The window of frame 3 ends near 16800 +
    // 4096 = 20896 and that of frame 5 starts near 22304, so no other frame sees it and frame 0
    // stays at the floor.
    click[4800 * 4 + 2400] = 1.0f;
    ASSERT_TRUE(MeasureMono(click, rate, s));
    int loudest = 0;
    for (int f = 1; f < s.frames; ++f)
        if (s.Level(f, 20) > s.Level(loudest, 20))
            loudest = f;
    EXPECT_EQ(loudest, 4);
    EXPECT_EQ(s.Level(0, 20), -200.0f);
}

TEST(DeconEQSpectrum, TonalityOfToneNoiseAndSilence)
{
    const int rate = 48000;
    Spectrum tone;
    ASSERT_TRUE(MeasureMono(Sine(1000.0, rate, rate * 2, 0.5), rate, tone));
    EXPECT_GT(tone.tonality[17], 0.6f);
    // A tone on a bin centre leaks nothing: flat to the float noise floor.
    const double onBin = 171.0 * rate / 8192.0;
    // At 1000 Hz the tone falls between bins (about 170.67) and leaks, hence the lower bound of
    // 0.6 above. Here a window holds exactly 171 cycles, and the frequency of about 1002 Hz is
    // still in band 17.
    ASSERT_TRUE(MeasureMono(Sine(onBin, rate, rate * 2, 0.5), rate, tone));
    EXPECT_GT(tone.tonality[17], 0.9f);

    Spectrum noise;
    ASSERT_TRUE(MeasureMono(Noise(rate * 2, 7), rate, noise));
    for (int b = 10; b < 30; ++b)
        EXPECT_LT(noise.tonality[b], 0.15f) << b;
    // The lowest bands have fewer than four whole bins: they keep 0.5.
    for (int b = 0; b <= 6; ++b)
        EXPECT_FLOAT_EQ(noise.tonality[b], 0.5f) << b;

    Spectrum silence;
    ASSERT_TRUE(MeasureMono(std::vector<float>(rate, 0.0f), rate, silence));
    for (int b = 0; b < kBandCount; ++b) {
        EXPECT_FLOAT_EQ(silence.tonality[b], 0.5f);
        EXPECT_EQ(silence.Level(3, b), -200.0f);
    }
}

TEST(DeconEQSpectrum, PieceSizeDoesNotChangeTheResult)
{
    const int rate = 44100;
    // The 17 extra samples open a 31st frame that is almost empty, so the end of the signal is
    // tested too. The piece sizes cover single samples, an odd size, exactly one hop and more than
    // a whole window.
    const std::vector<float> v = Noise(rate * 3 + 17, 11);
    Spectrum whole;
    ASSERT_TRUE(MeasureMono(v, rate, whole));

    for (int64_t piece : {1, 333, 4410, 100000}) {
        Measurer m;
        ASSERT_TRUE(m.Begin(1, (int64_t)v.size(), rate, 0));
        for (int64_t at = 0; at < (int64_t)v.size(); at += piece) {
            const float* p = v.data() + at;
            m.Feed(&p, std::min<int64_t>(piece, (int64_t)v.size() - at));
            // Memory stays around one window.
            EXPECT_LE((int64_t)m.channelBuffers[0].size(), m.fftSize + piece + m.hopFrames);
        }
        Spectrum s;
        ASSERT_TRUE(m.Finish(s, nullptr));
        EXPECT_FALSE(m.valid);
        ASSERT_EQ(s.levels.size(), whole.levels.size());
        // Exact equality is intended: the split into pieces must not alter even the last bit of a
        // level.
        for (size_t i = 0; i < s.levels.size(); ++i)
            ASSERT_EQ(s.levels[i], whole.levels[i]) << "piece " << piece << " at " << i;
    }
}

TEST(DeconEQSpectrum, NonFiniteSamplesCountAsSilence)
{
    const int rate = 48000;
    std::vector<float> v = Sine(500.0, rate, rate);
    std::vector<float> w = v;
    // 97 is odd, so the hit positions alternate between even and odd and both INFINITY and NAN
    // occur. The other copy gets zeros at the same places. A NaN left in the levels would also
    // fail the comparison, as it never equals itself.
    for (size_t i = 0; i < w.size(); i += 97)
        w[i] = (i % 2) ? NAN : INFINITY;
    for (size_t i = 0; i < v.size(); i += 97)
        v[i] = 0.0f;
    Spectrum a, b;
    ASSERT_TRUE(MeasureMono(v, rate, a));
    ASSERT_TRUE(MeasureMono(w, rate, b));
    EXPECT_EQ(a.levels, b.levels);
}

TEST(DeconEQSpectrum, ResumeCopiesEarlierFramesOfTheSameHop)
{
    const int rate = 48000;
    const std::vector<float> v = Noise(rate * 2, 5);
    Spectrum full;
    ASSERT_TRUE(MeasureMono(v, rate, full));

    // The first 5 frames come from the earlier spectrum; feeding starts at
    // the first sample the remaining frames need.
    Measurer m;
    ASSERT_TRUE(m.Begin(1, (int64_t)v.size(), rate, 5));
    EXPECT_EQ(m.resumeFrames, 5);
    // Frame 5 is centred at sample 26400 and its window reaches back 4096, half the FFT size, so
    // feeding must start at sample 22304. Starting elsewhere would shift all later frames.
    EXPECT_EQ(m.bufferEnd, 5 * 4800 + 2400 - 4096);
    const float* p = v.data() + m.bufferEnd;
    m.Feed(&p, (int64_t)v.size() - m.bufferEnd);
    Spectrum resumed;
    ASSERT_TRUE(m.Finish(resumed, &full));
    EXPECT_EQ(resumed.levels, full.levels);

    // A previous spectrum of another hop: failure and an empty result.
    Spectrum other = full;
    other.hop = 0.25f;
    ASSERT_TRUE(m.Begin(1, (int64_t)v.size(), rate, 5));
    Spectrum out;
    EXPECT_FALSE(m.Finish(out, &other));
    EXPECT_EQ(out.frames, 0);
    EXPECT_TRUE(out.levels.empty());
    // Even a failed Finish ends the run, so each case below calls Begin again.
    EXPECT_FALSE(m.Finish(out, &full)); // used up

    // Missing previous spectrum fails too; a shorter one fills what it has.
    ASSERT_TRUE(m.Begin(1, (int64_t)v.size(), rate, 5));
    EXPECT_FALSE(m.Finish(out, nullptr));
    // Of the five resumed frames, 0 and 1 come from this shorter spectrum; 2 to 4 have no source
    // and keep the -200 dB floor, which frame 3 shows.
    Spectrum shortPrev = full;
    shortPrev.frames = 2;
    shortPrev.levels.resize(2 * kBandCount);
    ASSERT_TRUE(m.Begin(1, (int64_t)v.size(), rate, 5));
    ASSERT_TRUE(m.Finish(out, &shortPrev));
    EXPECT_EQ(out.Level(1, 12), full.Level(1, 12));
    EXPECT_EQ(out.Level(3, 12), -200.0f);

    // Resume beyond the frame count clamps.
    ASSERT_TRUE(m.Begin(1, (int64_t)v.size(), rate, 1000));
    EXPECT_EQ(m.resumeFrames, m.frameCount);
}

TEST(DeconEQSpectrum, CompactFormRoundTrips)
{
    // Values are hundredths of a dB in 16 bits, limited to 32000 either way. Non-finite input is
    // caught before that limit, so -INFINITY becomes the silence value -20000 and not -32000.
    EXPECT_EQ(CompactValue(-200.0f), -20000);
    EXPECT_EQ(CompactValue(12.34f), 1234);
    EXPECT_EQ(CompactValue(-400.0f), -32000);
    EXPECT_EQ(CompactValue(400.0f), 32000);
    EXPECT_EQ(CompactValue(NAN), -20000);
    EXPECT_EQ(CompactValue(-INFINITY), -20000);

    Spectrum s;
    s.hop = 0.25f;
    s.frames = 2;
    // 62 levels are two frames of 31 bands, so index 40 is band 9 of frame 1, which is read back
    // below as -200.
    s.levels.assign(62, -200.0f);
    s.levels[3] = 12.34f;
    s.levels[40] = NAN;
    for (int b = 0; b < kBandCount; ++b)
        s.tonality[b] = b / 30.0f;
    SpectrumCompact c;
    SpectrumToCompact(&s, c);
    EXPECT_FLOAT_EQ(c.hop, 0.25f);
    ASSERT_EQ(c.levels.size(), 62u);
    ASSERT_EQ(c.tonality.size(), 31u);
    EXPECT_EQ(c.levels[3], 1234);
    EXPECT_EQ(c.levels[40], -20000);

    // The record holds no frame count; it follows from the number of levels, 62 / 31 = 2.
    auto back = SpectrumFromCompact(c.hop, c.levels.data(), c.levels.size(), c.tonality.data(), c.tonality.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->frames, 2);
    EXPECT_EQ(back->hop, 0.25f);
    EXPECT_EQ(back->Level(0, 0), -200.0f);
    EXPECT_EQ(back->Level(0, 3), 1234 * 0.01f);
    EXPECT_EQ(back->Level(1, 9), -200.0f);
    EXPECT_NEAR(back->tonality[30], 1.0f, 1e-6f);

    // Empty or inconsistent spectra write nothing.
    const Spectrum empty;
    // c still holds the earlier record, so this also shows that old contents are cleared.
    for (const Spectrum* bad : {(const Spectrum*)nullptr, &empty}) {
        SpectrumToCompact(bad, c);
        EXPECT_EQ(c.hop, 0.0f);
        EXPECT_TRUE(c.levels.empty());
        EXPECT_TRUE(c.tonality.empty());
    }
    Spectrum wrong = s;
    wrong.levels.pop_back();
    SpectrumToCompact(&wrong, c);
    EXPECT_TRUE(c.levels.empty());
}

TEST(DeconEQSpectrum, CompactFormRejectsInconsistentRecords)
{
    // The first call is a valid record, and each later one spoils a single thing: 61 levels do not
    // fill whole frames, 30 tonalities miss a band, and the hop must be a positive number.
    const std::vector<int16_t> lv62(62, 0), lv61(61, 0), ton31(31, 50), ton30(30, 50);
    EXPECT_TRUE(SpectrumFromCompact(0.1f, lv62.data(), 62, ton31.data(), 31));
    EXPECT_FALSE(SpectrumFromCompact(0.1f, lv61.data(), 61, ton31.data(), 31));
    EXPECT_FALSE(SpectrumFromCompact(0.1f, lv62.data(), 62, ton30.data(), 30));
    EXPECT_FALSE(SpectrumFromCompact(0.0f, lv62.data(), 62, ton31.data(), 31));
    EXPECT_FALSE(SpectrumFromCompact(-0.1f, lv62.data(), 62, ton31.data(), 31));
    EXPECT_FALSE(SpectrumFromCompact(NAN, lv62.data(), 62, ton31.data(), 31));
    EXPECT_FALSE(SpectrumFromCompact(0.1f, lv62.data(), 0, ton31.data(), 31));
    EXPECT_FALSE(SpectrumFromCompact(0.1f, nullptr, 62, ton31.data(), 31));
}

