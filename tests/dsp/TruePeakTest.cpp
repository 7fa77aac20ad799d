#include "dsp/TruePeak.h"
#include "tests/support/AllocCounter.h"
#include "tests/support/TestSignals.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using TestSignals::Pink;
using TestSignals::Tone;

double Db(double linear) { return 20.0 * std::log10(linear); }

// libebur128's true peak of planar channels, the largest over them.
double OracleTruePeak(const std::vector<std::vector<float>>& ch, int rate)
{
    const unsigned n = (unsigned)ch.size();
    ebur128_state* st = ebur128_init(n, (unsigned long)rate, EBUR128_MODE_TRUE_PEAK);
    const size_t frames = ch[0].size();
    std::vector<float> inter(frames * n);
    for (size_t i = 0; i < frames; i++)
        for (unsigned c = 0; c < n; c++)
            inter[i * n + c] = ch[c][i];
    ebur128_add_frames_float(st, inter.data(), frames);
    double peak = 0.0;
    for (unsigned c = 0; c < n; c++) {
        double p = 0.0;
        ebur128_true_peak(st, c, &p);
        peak = std::max(peak, p);
    }
    ebur128_destroy(&st);
    return peak;
}

float Ours(const std::vector<std::vector<float>>& ch)
{
    std::vector<const float*> p;
    for (const auto& c : ch)
        p.push_back(c.data());
    return TruePeak::Measure(p.data(), (int)p.size(), (int64_t)ch[0].size());
}

// A tone that starts and ends with 20 ms raised-cosine fades, so no step at
// either end rings above its level.
std::vector<float> Faded(std::vector<float> v, int rate)
{
    const size_t n = (size_t)(0.02 * rate);
    for (size_t i = 0; i < n && i < v.size(); i++) {
        const float g = (float)(0.5 - 0.5 * std::cos(TestSignals::kPi * (double)i / (double)n));
        v[i] *= g;
        v[v.size() - 1 - i] *= g;
    }
    return v;
}

std::vector<float> Impulses(int rate, double seconds, int spacing, float height)
{
    std::vector<float> v((size_t)(rate * seconds));
    for (size_t i = 100; i < v.size(); i += (size_t)spacing)
        v[i] = (i / spacing) % 2 ? height : -height;
    return v;
}

} // namespace

// Signals whose peaks fall between samples: a full-scale tone at a quarter of
// the rate sampled at +-45 degrees reads 3 dB low at the samples and 0 dBTP
// between them; ours must agree with libebur128 to 0.1 dB on each.
TEST(TruePeak, AgreesWithLibebur128)
{
    struct Case {
        const char* name;
        std::vector<std::vector<float>> ch;
        int rate;
        double expectDb; // NaN when only the oracle knows
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Case> cases;
    cases.push_back({"fs/4 at 45 degrees", {Faded(Tone(12000, 0, 48000, 1, TestSignals::kPi / 4), 48000)}, 48000, 0.0});
    cases.push_back(
        {"fs/4 at 45 degrees, 44.1", {Faded(Tone(11025, -3, 44100, 1, TestSignals::kPi / 4), 44100)}, 44100, -3.0});
    cases.push_back({"997 Hz", {Faded(Tone(997, -6, 48000, 1), 48000), Tone(997, -8, 48000, 1)}, 48000, -6.0});
    cases.push_back({"fs/4 with steps at both ends", {Tone(12000, 0, 48000, 1, TestSignals::kPi / 4)}, 48000, nan});
    cases.push_back({"pink stereo", {Pink(48000, 2, 0.4), Pink(48000, 2, 0.4, 777)}, 48000, nan});
    cases.push_back({"impulse train", {Impulses(48000, 1, 480, 0.9f)}, 48000, nan});
    cases.push_back({"tone near Nyquist", {Faded(Tone(19000, -1, 48000, 1, 0.3), 48000)}, 48000, -1.0});

    for (const Case& c : cases) {
        const double ours = Db(Ours(c.ch)), ref = Db(OracleTruePeak(c.ch, c.rate));
        EXPECT_NEAR(ours, ref, 0.1) << c.name;
        if (!std::isnan(c.expectDb))
            EXPECT_NEAR(ours, c.expectDb, 0.05) << c.name;
    }
}

TEST(TruePeak, EdgesAndNonFiniteSamples)
{
    EXPECT_EQ(TruePeak::MeasureChannel(nullptr, 10), 0.0f);
    const float one = 0.5f;
    EXPECT_EQ(TruePeak::MeasureChannel(&one, 0), 0.0f);
    // A lone sample: its own magnitude (the filter's ringing stays below it).
    EXPECT_NEAR(TruePeak::MeasureChannel(&one, 1), 0.5f, 1e-6f);

    // NaN and infinity count as 0: the reading is that of the clean signal.
    std::vector<float> clean = Tone(1000, -10, 48000, 0.2), dirty = clean;
    for (size_t i : {0u, 7u, 500u, (unsigned)clean.size() - 1}) {
        clean[i] = 0.0f;
        dirty[i] = i % 2 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
    }
    EXPECT_EQ(TruePeak::MeasureChannel(dirty.data(), (int64_t)dirty.size()),
              TruePeak::MeasureChannel(clean.data(), (int64_t)clean.size()));

    // Reads only and allocates nothing.
    AllocCounter::Begin();
    TruePeak::MeasureChannel(clean.data(), (int64_t)clean.size());
    EXPECT_EQ(AllocCounter::End(), 0);
}

TEST(TruePeak, StreamEqualsMeasureOverThePiecesJoined)
{
    // Pieces shorter and longer than the filter, lengths under the 24 samples
    // the mirrored start reads, a loud start that rings when mirrored, and a
    // NaN: the reading is Measure's to the bit.
    std::vector<float> loud = Pink(48000, 0.05, 3.0, 9);
    loud[0] = 0.99f, loud[1] = -0.99f;
    std::vector<float> nan = Pink(48000, 0.05, 1.0, 10);
    nan[31] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> tone = Tone(997, -3, 48000, 0.05, 0.7);
    struct Case {
        const char* name;
        std::vector<float> a, b;
        int64_t frames;
    } cases[] = {
        {"loud start", loud, tone, (int64_t)loud.size()},
        {"a NaN", nan, loud, (int64_t)nan.size()},
        {"shorter than the mirrored start", loud, nan, 17},
        {"one sample", tone, loud, 1},
    };
    for (const Case& c : cases)
        for (bool mirror : {false, true})
            for (int64_t piece : {(int64_t)1, (int64_t)5, (int64_t)23, (int64_t)24, (int64_t)1000, c.frames}) {
                SCOPED_TRACE(std::string(c.name) + (mirror ? ", mirrored" : "") + ", pieces of " +
                             std::to_string(piece));
                const float* whole[2] = {c.a.data(), c.b.data()};
                TruePeak::Stream s;
                s.Begin(2, mirror);
                for (int64_t at = 0; at < c.frames; at += piece) {
                    const float* p[2] = {c.a.data() + at, c.b.data() + at};
                    s.Add(p, std::min(piece, c.frames - at));
                }
                EXPECT_EQ(s.Finish(), TruePeak::Measure(whole, 2, c.frames, mirror));
            }
}

// Quiet stretches are passed over where they cannot read louder than what is
// already known: the reading stays Measure's to the bit, against the stream,
// which reads between every pair of samples. MeasureAbove, and the stream
// told a level, give the same bits above it and never more than the level
// below it.
TEST(TruePeak, PassingOverQuietStretchesChangesNoBit)
{
    // A burst that peaks between its samples (a tone at a quarter of the
    // rate, 45 degrees off), placed into quiet pink noise.
    auto burstIn = [](std::vector<float> v, size_t at, double dbfs) {
        const std::vector<float> b = Tone(12000, dbfs, 48000, 0.004, TestSignals::kPi / 4);
        for (size_t i = 0; i < b.size() && at + i < v.size(); i++)
            v[at + i] += b[i];
        return v;
    };
    const std::vector<float> quiet = Pink(48000, 0.25, 0.05, 21);
    const size_t n = quiet.size();
    std::vector<float> tiny(n);
    for (size_t i = 0; i < n; i++)
        tiny[i] = (i % 3 ? 1.0f : -2.0f) * 1e-42f; // below the normal floats
    struct Case {
        const char* name;
        std::vector<float> a, b;
    } cases[] = {
        {"a burst mid-way", burstIn(quiet, n / 2, -1.0), quiet},
        {"a burst over full scale", burstIn(quiet, n / 3, 2.0), quiet},
        {"bursts at both ends", burstIn(burstIn(quiet, 0, -3.0), n - 150, -0.5), quiet},
        {"the louder burst in the second channel", burstIn(quiet, 1000, -6.0), burstIn(quiet, 9000, 1.0)},
        {"quiet only", quiet, Pink(48000, 0.25, 0.02, 22)},
        {"sub-normal samples", tiny, tiny},
    };
    for (const Case& c : cases)
        for (bool mirror : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (mirror ? ", mirrored" : ""));
            const float* whole[2] = {c.a.data(), c.b.data()};
            TruePeak::Stream s;
            s.Begin(2, mirror);
            s.Add(whole, (int64_t)n);
            const float every = s.Finish();
            EXPECT_EQ(TruePeak::Measure(whole, 2, (int64_t)n, mirror), every);
            for (float level : {0.0f, 0.5f, 1.0f}) {
                const float above = TruePeak::MeasureAbove(whole, 2, (int64_t)n, mirror, level);
                // The stream told the level, in pieces, by the same rule.
                TruePeak::Stream part;
                part.Begin(2, mirror);
                part.level = level;
                for (int64_t at = 0; at < (int64_t)n; at += 1000) {
                    const float* p[2] = {c.a.data() + at, c.b.data() + at};
                    part.Add(p, std::min<int64_t>(1000, (int64_t)n - at));
                }
                const float streamed = part.Finish();
                if (every > level) {
                    EXPECT_EQ(above, every) << level;
                    EXPECT_EQ(streamed, every) << level;
                } else {
                    EXPECT_TRUE(above <= level && above <= every) << level << ": " << above << " vs " << every;
                    EXPECT_TRUE(streamed <= level && streamed <= every) << level << ": " << streamed;
                }
                float samples = 0.0f;
                for (const std::vector<float>* ch : {&c.a, &c.b})
                    for (float v : *ch)
                        samples = std::max(samples, std::fabs(v));
                EXPECT_GE(above, samples) << level;
            }
        }
}
