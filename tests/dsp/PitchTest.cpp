#include "dsp/PitchDetect.h"
#include "dsp/ScaleType.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

const double kTwoPi = 6.283185307179586;

// Sum of harmonics 1..amps.size() of f0 (amps[0] is the fundamental), plus
// deterministic white noise of the given amplitude.
std::vector<float> Tone(double f0, double rate, int count, std::vector<double> amps = {0.5},
                        double noise = 0.0)
{
    std::vector<float> x(count);
    uint32_t seed = 12345;
    for (int i = 0; i < count; i++) {
        double v = 0.0;
        for (size_t h = 0; h < amps.size(); h++)
            v += amps[h] * std::sin(kTwoPi * f0 * (double)(h + 1) * i / rate);
        if (noise > 0.0) {
            seed = seed * 1664525u + 1013904223u;
            v += noise * ((double)(seed >> 8) / 8388608.0 - 1.0);
        }
        x[i] = (float)v;
    }
    return x;
}

} // namespace

TEST(Pitch, YinShortInputs)
{
    std::vector<float> x = Tone(2000.0, 48000.0, 128);
    float conf = 0.5f;
    EXPECT_EQ(DetectPitchYIN(x.data(), 127, 48000.0f, conf), 0.0f);
    EXPECT_EQ(conf, 0.0f);
    // 128 samples: a 64-sample window still resolves a 24-sample period.
    const float p = DetectPitchYIN(x.data(), 128, 48000.0f, conf);
    EXPECT_NEAR(p, 2000.0f, 20.0f);
    EXPECT_GT(conf, 0.9f);
    EXPECT_EQ(DetectPitchYIN(nullptr, 4096, 48000.0f, conf), 0.0f);
}

TEST(Pitch, YinSineIsExactAndConfident)
{
    // 440 Hz at 48 kHz is a period of 109.09 samples: only a parabola that moves
    // towards the true minimum lands within a tenth of a hertz.
    struct Case { double f; double rate; };
    const Case cases[] = {{440.0, 48000.0}, {440.0, 44100.0}, {97.0, 48000.0}, {3150.0, 96000.0}};
    for (const Case& c : cases) {
        std::vector<float> x = Tone(c.f, c.rate, 8192);
        float conf = 0.0f;
        const float p = DetectPitchYIN(x.data(), (int)x.size(), (float)c.rate, conf);
        EXPECT_NEAR(p, c.f, c.f * 0.0003) << c.f << " Hz at " << c.rate;
        EXPECT_GT(conf, 0.99f);
    }
}

TEST(Pitch, YinUnvoicedOnSilenceAndNoise)
{
    std::vector<float> silence(4096, 0.0f);
    float conf = 1.0f;
    EXPECT_EQ(DetectPitchYIN(silence.data(), 4096, 48000.0f, conf), 0.0f);
    EXPECT_EQ(conf, 0.0f);
    std::vector<float> noise = Tone(100.0, 48000.0, 4096, {0.0}, 0.5);
    EXPECT_EQ(DetectPitchYIN(noise.data(), 4096, 48000.0f, conf), 0.0f);
    EXPECT_EQ(conf, 0.0f);
    std::vector<float> bad(4096, NAN);
    EXPECT_EQ(DetectPitchYIN(bad.data(), 4096, 48000.0f, conf), 0.0f);
    EXPECT_EQ(DetectPitchHybrid(bad.data(), 4096, 48000.0f, conf), 0.0f);
    EXPECT_EQ(conf, 0.0f);
}

TEST(Pitch, HybridLowNotesTakeTheDecimatedPathFrom16384Samples)
{
    const float rate = 48000.0f;
    std::vector<float> x = Tone(100.0, rate, 20000);
    for (int count : {10000, 16383, 16384, 20000}) {
        float conf = 0.0f, yinConf = 0.0f;
        const float p = DetectPitchHybrid(x.data(), count, rate, conf);
        float expectConf = 0.0f;
        float expect = 0.0f;
        if (count < 16384) {
            expect = DetectPitchYIN(x.data(), count, rate, expectConf);
        } else {
            std::vector<float> dec(count / 4);
            for (size_t i = 0; i < dec.size(); i++)
                dec[i] = (x[4 * i] + x[4 * i + 1] + x[4 * i + 2] + x[4 * i + 3]) * 0.25f;
            expect = DetectPitchYIN(dec.data(), (int)dec.size(), rate / 4, expectConf);
            const float first = DetectPitchYIN(x.data(), count, rate, yinConf);
            EXPECT_NE(expect, first); // the two paths are told apart
        }
        EXPECT_EQ(p, expect) << count;
        EXPECT_EQ(conf, expectConf) << count;
        EXPECT_NEAR(p, 100.0f, 0.1f);
    }
}

TEST(Pitch, HybridHarmonicsAddConfidence)
{
    // Noise keeps YIN's confidence below 0.91 so the bonus shows. Harmonics count
    // only up to 0.45 x rate: one fits at 6 kHz, two at 8 kHz, five at 48 kHz
    // (capped at 0.15, and the sum at 1).
    struct Case { double rate; std::vector<double> amps; float bonus; };
    const Case cases[] = {
        {6000.0, {0.4, 0.3}, 0.05f},
        {8000.0, {0.4, 0.3, 0.25}, 0.10f},
        {48000.0, {0.4, 0.3, 0.25, 0.2, 0.15, 0.1}, 0.15f},
    };
    for (const Case& c : cases) {
        std::vector<float> x = Tone(1000.0, c.rate, 8192, c.amps, 0.25);
        float yinConf = 0.0f, conf = 0.0f;
        EXPECT_NEAR(DetectPitchYIN(x.data(), 8192, (float)c.rate, yinConf), 1000.0f, 10.0f);
        ASSERT_LT(yinConf, 0.91f) << c.rate;
        const float p = DetectPitchHybrid(x.data(), 8192, (float)c.rate, conf);
        EXPECT_NEAR(p, 1000.0f, 1.0f) << c.rate;
        EXPECT_NEAR(conf, std::min(1.0f, yinConf + c.bonus), 1e-6f) << c.rate;
    }
    std::vector<float> clean = Tone(1000.0, 48000.0, 8192, {0.4, 0.3, 0.25, 0.2, 0.15, 0.1});
    float conf = 0.0f;
    EXPECT_NEAR(DetectPitchHybrid(clean.data(), 8192, 48000.0f, conf), 1000.0f, 0.05f);
    EXPECT_EQ(conf, 1.0f);
}

TEST(Pitch, HybridSpectralPeakIsAccurate)
{
    // Between bins of the 16384-point spectrum: the refined peak has to move
    // towards the larger neighbour.
    for (double f : {440.0, 523.25, 1234.5, 2500.0}) {
        std::vector<float> x = Tone(f, 48000.0, 8192);
        float conf = 0.0f;
        EXPECT_NEAR(DetectPitchHybrid(x.data(), 8192, 48000.0f, conf), f, f * 0.0005) << f;
        EXPECT_GT(conf, 0.99f);
    }
}

TEST(Pitch, ScaleTables)
{
    EXPECT_STREQ(kScaleNames[0], "Off");
    EXPECT_STREQ(kScaleNames[16], "Power (1-5)");
    EXPECT_STREQ(kNoteNames[9], "A");
    const int* d = nullptr;
    EXPECT_EQ(ScaleDegrees(ScaleType::Major, &d), 7);
    EXPECT_EQ(d[6], 11);
    EXPECT_EQ(ScaleDegrees(ScaleType::Blues, &d), 6);
    EXPECT_EQ(d[3], 6);
    EXPECT_EQ(ScaleDegrees(ScaleType::Off, &d), 0);
    EXPECT_EQ(ScaleDegrees((ScaleType)17, &d), 0);
    EXPECT_EQ(ScaleDegrees((ScaleType)-1, &d), 0);
}

TEST(Pitch, ScaleCorrection)
{
    struct Case { float pitch; ScaleType scale; int root; float expect; };
    const Case cases[] = {
        {61.0f, ScaleType::Major, 0, -1.0f},   // C and D equally near: the earlier degree
        {71.5f, ScaleType::Major, 0, 0.5f},    // B and C equally near: the root wins
        {65.4f, ScaleType::Major, 0, -0.4f},
        {66.4f, ScaleType::Major, 0, 0.6f},
        {71.6f, ScaleType::Major, 0, 0.4f},
        {63.5f, ScaleType::Power, 0, -3.5f},
        {62.3f, ScaleType::Chromatic, 0, -0.3f},
        {62.7f, ScaleType::Chromatic, 5, 0.3f},
        {69.0f, ScaleType::Major, 9, 0.0f},    // A on A major
        {70.0f, ScaleType::NaturalMinor, 9, -1.0f},
        {-2000.4f, ScaleType::Chromatic, 0, 0.4f}, // far below the first octave
    };
    for (const Case& c : cases)
        EXPECT_NEAR(ComputeScaleCorrection(c.pitch, c.scale, c.root), c.expect, 1e-4f)
            << c.pitch << " scale " << (int)c.scale << " root " << c.root;
    for (float p = 0.0f; p < 128.0f; p += 0.37f) {
        EXPECT_EQ(ComputeScaleCorrection(p, ScaleType::Off, 0), 0.0f);
        EXPECT_EQ(ComputeScaleCorrection(p, (ScaleType)42, 3), 0.0f);
        const float c = ComputeScaleCorrection(p, ScaleType::Sus4, 7);
        EXPECT_LE(std::fabs(c), 6.0f);
    }
    EXPECT_EQ(ComputeScaleCorrection(NAN, ScaleType::Major, 0), 0.0f);
}
