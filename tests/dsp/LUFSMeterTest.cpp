#include "dsp/Downmix.h"
#include "dsp/LUFSMeter.h"
#include "dsp/XfGains.h"
#include "tests/support/AllocCounter.h"
#include "tests/support/TestSignals.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using TestSignals::Pink;
using TestSignals::Tone;

double Oracle(const std::vector<float>& left, const std::vector<float>* right, int rate)
{
    const unsigned channels = right ? 2 : 1;
    ebur128_state* st = ebur128_init(channels, (unsigned long)rate, EBUR128_MODE_I);
    std::vector<float> inter(left.size() * channels);
    for (size_t i = 0; i < left.size(); i++) {
        inter[i * channels] = left[i];
        if (right)
            inter[i * channels + 1] = (*right)[i];
    }
    ebur128_add_frames_float(st, inter.data(), left.size());
    double out = 0.0;
    ebur128_loudness_global(st, &out);
    ebur128_destroy(&st);
    return out;
}

// The meter by its definition: a K-weighted copy of each channel, then every
// 400 ms block's mean square summed afresh. The meter itself folds samples
// into 100 ms sums in one pass; the two must agree far below 0.001 LU.
double TwoPassReference(const float* left, const float* right, int n, int rate)
{
    const double fs = rate;
    double K = std::tan(5284.078578647628 / fs), Q = 0.7071752369554196;
    const double Vh = 1.58489319246111, Vb = 1.25872093023786;
    double a0 = 1.0 + K / Q + K * K;
    const double s[5] = {(Vh + Vb * K / Q + K * K) / a0, 2.0 * (K * K - Vh) / a0, (Vh - Vb * K / Q + K * K) / a0,
                         2.0 * (K * K - 1.0) / a0, (1.0 - K / Q + K * K) / a0};
    K = std::tan(119.8061151453059 / fs), Q = 0.5003270373238773;
    a0 = 1.0 + K / Q + K * K;
    const double h[5] = {1.0, -2.0, 1.0, 2.0 * (K * K - 1.0) / a0, (1.0 - K / Q + K * K) / a0};
    std::vector<std::vector<float>> weighted;
    for (const float* in : {left, right}) {
        if (!in)
            continue;
        std::vector<float> w((size_t)n);
        double z1 = 0, z2 = 0, w1 = 0, w2 = 0;
        for (int i = 0; i < n; i++) {
            const double x = in[i];
            const double y = s[0] * x + z1;
            z1 = s[1] * x - s[3] * y + z2;
            z2 = s[2] * x - s[4] * y;
            const double x2 = (float)y;
            const double y2 = h[0] * x2 + w1;
            w1 = h[1] * x2 - h[3] * y2 + w2;
            w2 = h[2] * x2 - h[4] * y2;
            w[(size_t)i] = (float)y2;
        }
        weighted.push_back(std::move(w));
    }
    const int B = std::max(1, (int)(0.4 * fs)), H = std::max(1, (int)(0.1 * fs));
    std::vector<double> powers;
    for (int start = 0; start == 0 || start + B <= n; start += H) {
        const int len = n < B ? n : B;
        double z = 0.0;
        for (const auto& w : weighted) {
            double sum = 0.0;
            for (int i = start; i < start + len; i++)
                sum += (double)w[(size_t)i] * w[(size_t)i];
            z += sum / len;
        }
        powers.push_back(z);
        if (n < B)
            break;
    }
    double sum = 0.0, kept = 0.0;
    for (double z : powers)
        if (z > 1.1724653045822981e-7)
            sum += z, kept++;
    const double relative = sum / kept / 10.0;
    sum = 0.0, kept = 0.0;
    for (double z : powers)
        if (z > 1.1724653045822981e-7 && z > relative)
            sum += z, kept++;
    return -0.691 + 10.0 * std::log10(sum / kept);
}

std::vector<float> Concat(std::initializer_list<std::vector<float>> parts)
{
    std::vector<float> v;
    for (const auto& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

} // namespace

TEST(LUFSMeter, MatchesLibebur128)
{
    struct Case {
        const char* name;
        std::vector<float> left, right;
        bool stereo;
        int rate;
    };
    std::vector<Case> cases;
    for (int rate : {44100, 48000, 96000}) {
        cases.push_back({"1k -23", Tone(1000, -23, rate, 2.0), {}, false, rate});
        cases.push_back({"1k -33", Tone(1000, -33, rate, 1.3), {}, false, rate});
    }
    cases.push_back({"0.4 s", Tone(1000, -20, 48000, 0.4), {}, false, 48000});
    cases.push_back({"0.45 s", Tone(997, -18, 44100, 0.45), {}, false, 44100});
    // Gating: loud, quiet (under the relative gate), silent (under the absolute gate).
    cases.push_back({"gating", Concat({Tone(1000, -20, 48000, 2), Tone(1000, -36, 48000, 3), Tone(1000, -85, 48000, 2),
                                       Tone(1000, -26, 48000, 1.05)}),
                     {}, false, 48000});
    cases.push_back({"gating 44.1", Concat({Tone(500, -10, 44100, 1), Tone(2000, -30, 44100, 4), Tone(100, -25, 44100, 1.5)}),
                     {}, false, 44100});
    cases.push_back({"pink", Pink(48000, 5.0, 0.05), {}, false, 48000});
    cases.push_back({"pink stereo", Pink(44100, 3.0, 0.1), Pink(44100, 3.0, 0.03), true, 44100});
    const std::vector<float> same = Tone(1000, -23, 48000, 1.0);
    cases.push_back({"identical stereo", same, same, true, 48000});
    cases.push_back({"low tone", Tone(40, -12, 48000, 1.0), {}, false, 48000});
    cases.push_back({"high tone", Tone(15000, -25, 48000, 1.0), {}, false, 48000});

    for (const Case& c : cases) {
        const float ours = LUFSMeter::Measure(c.left.data(), c.stereo ? c.right.data() : nullptr, (int)c.left.size(), c.rate);
        const double ref = Oracle(c.left, c.stereo ? &c.right : nullptr, c.rate);
        EXPECT_NEAR(ours, ref, 0.02) << c.name << " @" << c.rate;
    }
}

// Rates where the 400 ms block is four 100 ms hops plus 0, 2 or 3 samples,
// lengths that end inside a hop, right at a block and short of one block.
TEST(LUFSMeter, OnePassMatchesTwoPassDefinition)
{
    struct Case {
        int rate;
        double seconds;
        bool stereo;
    } cases[] = {{48000, 7.3, true}, {44100, 4.0, false}, {11025, 3.33, true}, {47999, 2.9, true}, {44056, 1.61, false},
                 {8000, 5.0, true},  {96000, 0.4, false}, {48000, 0.25, true}, {47999, 0.4 + 0.1 - 1.0 / 47999, true}};
    for (const Case& c : cases) {
        const int n = (int)(c.seconds * c.rate);
        // A loud stretch, a stretch under the relative gate, then pink noise.
        std::vector<float> left = Pink(c.rate, c.seconds, 0.08), right = Tone(331, -19, c.rate, c.seconds);
        for (int i = 0; i < n / 3; i++)
            left[(size_t)i] *= 0.05f, right[(size_t)i] *= 0.05f;
        const float* r = c.stereo ? right.data() : nullptr;
        const float ours = LUFSMeter::Measure(left.data(), r, n, c.rate);
        EXPECT_NEAR(ours, TwoPassReference(left.data(), r, n, c.rate), 1e-4) << c.rate << " Hz, " << n << " frames";
    }
}

// The meter keeps one value per 100 ms, never a copy of the input: a minute
// of stereo (23 MB as two float copies) needs a few kilobytes.
TEST(LUFSMeter, MemoryIsOneValuePerBlock)
{
    const std::vector<float> tone = Tone(1000, -23, 48000, 60.0);
    AllocCounter::Begin();
    const float v = LUFSMeter::Measure(tone.data(), tone.data(), (int)tone.size(), 48000);
    AllocCounter::End();
    EXPECT_NEAR(v, -23.0f, 0.05f); // a -23 dBFS sine in both channels
    EXPECT_LE(AllocCounter::Bytes(), 600 * (int64_t)sizeof(double));
}

TEST(LUFSMeter, EdgeCases)
{
    const std::vector<float> tone = Tone(1000, -23, 48000, 1.0);
    EXPECT_EQ(LUFSMeter::Measure(tone.data(), nullptr, 0, 48000), -100.0f);
    EXPECT_EQ(LUFSMeter::Measure(tone.data(), nullptr, -5, 48000), -100.0f);
    EXPECT_EQ(LUFSMeter::Measure(tone.data(), nullptr, 48000, 0), -100.0f);
    EXPECT_EQ(LUFSMeter::Measure(nullptr, nullptr, 48000, 48000), -100.0f);
    const std::vector<float> silence(48000, 0.0f);
    EXPECT_EQ(LUFSMeter::Measure(silence.data(), silence.data(), 48000, 48000), -100.0f);

    // Identical stereo channels read 3.01 LU above one channel.
    const float mono = LUFSMeter::Measure(tone.data(), nullptr, 48000, 48000);
    const float stereo = LUFSMeter::Measure(tone.data(), tone.data(), 48000, 48000);
    EXPECT_NEAR(stereo - mono, 3.0103f, 1e-3);

    // 300 ms is one block over all its samples: the same as the loudness of
    // the mean square of the whole buffer.
    const std::vector<float> shortTone = Tone(1000, -20, 48000, 0.3);
    const std::vector<float> longTone = Tone(1000, -20, 48000, 3.0);
    EXPECT_NEAR(LUFSMeter::Measure(shortTone.data(), nullptr, 14400, 48000),
                LUFSMeter::Measure(longTone.data(), nullptr, 144000, 48000), 0.05);
    EXPECT_NE(LUFSMeter::Measure(shortTone.data(), nullptr, 100, 48000), -100.0f);

    // A loud second then a minute of quiet material under the relative gate
    // (more than 10 LU below the mean of the blocks, above -70 LUFS).
    const std::vector<float> loud = Tone(1000, -20, 48000, 1.0);
    const std::vector<float> both = Concat({loud, Tone(1000, -58, 48000, 60.0)});
    const float loudOnly = LUFSMeter::Measure(loud.data(), nullptr, 48000, 48000);
    // Only the blocks straddling the step pull it down a little; without the
    // relative gate it would read about 14 LU lower.
    const float gated = LUFSMeter::Measure(both.data(), nullptr, (int)both.size(), 48000);
    EXPECT_NEAR(gated, loudOnly, 1.0);
    EXPECT_NEAR(gated, Oracle(both, nullptr, 48000), 0.02);
}

TEST(LUFSMeter, AbsoluteGateThreshold)
{
    // Scale a 1 kHz tone so one block's weighted mean square sits 1 % above
    // the gate; 1 dB lower, every block fails it.
    const std::vector<float> ref = Tone(1000, -20, 48000, 1.0);
    const double z = std::pow(10.0, (LUFSMeter::Measure(ref.data(), nullptr, 48000, 48000) + 0.691) / 10.0);
    const double gain = std::sqrt(1.01 * 1.1724653045822981e-7 / z);
    std::vector<float> above(ref.size()), below(ref.size());
    for (size_t i = 0; i < ref.size(); i++) {
        above[i] = (float)(ref[i] * gain);
        below[i] = (float)(ref[i] * gain * std::pow(10.0, -1.0 / 20.0));
    }
    EXPECT_NEAR(LUFSMeter::Measure(above.data(), nullptr, 48000, 48000), -70.0f + 0.043f, 0.02);
    EXPECT_EQ(LUFSMeter::Measure(below.data(), nullptr, 48000, 48000), -100.0f);
}

TEST(LUFSMeter, LowRatesGiveNoMeasurementNotNaN)
{
    // Below about 3364 Hz the K-weighting shelf corner lies above Nyquist and
    // its design passes the pole of tan: no measurement, never NaN or inf.
    for (int rate : {1, 2, 37, 76, 77, 100, 1000, 1510, 3000, 3363}) {
        const std::vector<float> tone = Tone(rate / 8.0, -10, rate, 4.0 + 4000.0 / rate);
        const float v = LUFSMeter::Measure(tone.data(), nullptr, (int)tone.size(), rate);
        EXPECT_EQ(v, -100.0f) << rate;
    }
    // Just above it the meter measures.
    const std::vector<float> tone = Tone(400, -10, 4000, 2.0);
    const float v = LUFSMeter::Measure(tone.data(), nullptr, (int)tone.size(), 4000);
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_GT(v, -30.0f);
    // Infinite input gives no measurement rather than +inf.
    std::vector<float> bad = Tone(1000, -10, 48000, 1.0);
    bad[100] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(LUFSMeter::Measure(bad.data(), nullptr, 48000, 48000), -100.0f);
}

// The weighted measure over all seats of a layout, beside libebur128 with
// each channel labelled so that it carries the same weight: libebur128 gives
// 1.41 to its M+110 family only, so the rear and rear-height seats are
// labelled M+-110 there too.
TEST(LUFSMeter, WeightedMatchesLibebur128OverLayouts)
{
    using namespace Downmix;
    auto label = [](Role r) -> int {
        switch (r) {
        case L: return EBUR128_LEFT;
        case R: return EBUR128_RIGHT;
        case C: return EBUR128_CENTER;
        case LFE: return EBUR128_UNUSED;
        case Ls: case Lrs: case Ltr: return EBUR128_Mp110;
        case Rs: case Rrs: case Rtr: return EBUR128_Mm110;
        case Ltf: return EBUR128_Up030;
        case Rtf: return EBUR128_Um030;
        default: return EBUR128_LEFT;
        }
    };
    struct Case {
        int layout;       // Downmix::GetTarget index
        const char* what; // which seats carry sound
        bool (*carries)(Role);
    };
    const Case cases[] = {
        {1, "centre only", [](Role r) { return r == C; }},
        {1, "surrounds only", [](Role r) { return r == Ls || r == Rs; }},
        {1, "everywhere", [](Role) { return true; }},
        {1, "LFE only (not measured)", [](Role r) { return r == LFE; }},
        {4, "rears only", [](Role r) { return r == Lrs || r == Rrs; }},
        {4, "everywhere", [](Role) { return true; }},
        {2, "heights only", [](Role r) { return r >= Ltf; }},
        {2, "everywhere", [](Role) { return true; }},
    };
    for (const Case& c : cases) {
        const TargetLayout t = GetTarget(c.layout);
        const int n = (int)t.roles.size();
        std::vector<std::vector<float>> ch(n);
        std::vector<const float*> ptr(n);
        std::vector<float> weights(n);
        ebur128_state* st = ebur128_init((unsigned)n, 48000, EBUR128_MODE_I);
        for (int k = 0; k < n; k++) {
            ch[k] = c.carries(t.roles[k]) ? Pink(48000, 3.0, 0.05 + 0.01 * k, 100 + k) : std::vector<float>(144000);
            ptr[k] = ch[k].data();
            weights[k] = LUFSMeter::ChannelWeight(t.roles[k]);
            ebur128_set_channel(st, (unsigned)k, label(t.roles[k]));
        }
        std::vector<float> inter((size_t)n * 144000);
        for (size_t i = 0; i < 144000; i++)
            for (int k = 0; k < n; k++)
                inter[i * n + k] = ch[k][i];
        ebur128_add_frames_float(st, inter.data(), 144000);
        double ref = -100.0;
        if (ebur128_loudness_global(st, &ref) != EBUR128_SUCCESS || !std::isfinite(ref))
            ref = -100.0;
        ebur128_destroy(&st);
        const float ours = LUFSMeter::MeasureWeighted(ptr.data(), weights.data(), n, 144000, 48000);
        EXPECT_NEAR(ours, ref, 0.02) << t.name << ", " << c.what;
    }
}

// Two channels weighed 1 are the stereo measure to the bit; weights scale the
// power; channels weighed 0 may be null.
TEST(LUFSMeter, WeightedEdges)
{
    const std::vector<float> a = Pink(48000, 2.0, 0.1), b = Pink(48000, 2.0, 0.07, 99);
    const float* ab[2] = {a.data(), b.data()};
    const float ones[2] = {1.0f, 1.0f};
    EXPECT_EQ(LUFSMeter::MeasureWeighted(ab, ones, 2, 96000, 48000), LUFSMeter::Measure(a.data(), b.data(), 96000, 48000));

    const float* one[3] = {nullptr, a.data(), nullptr};
    const float w[3] = {0.0f, 2.0f, 0.0f};
    EXPECT_NEAR(LUFSMeter::MeasureWeighted(one, w, 3, 96000, 48000),
                LUFSMeter::Measure(a.data(), nullptr, 96000, 48000) + 10.0 * std::log10(2.0), 1e-4);
    const float none[2] = {0.0f, 0.0f};
    EXPECT_EQ(LUFSMeter::MeasureWeighted(ab, none, 2, 96000, 48000), LUFSMeter::kNoMeasurement);
    EXPECT_EQ(LUFSMeter::MeasureWeighted(ab, ones, 2, 0, 48000), LUFSMeter::kNoMeasurement);
    EXPECT_EQ(LUFSMeter::MeasureWeighted(ab, ones, 0, 96000, 48000), LUFSMeter::kNoMeasurement);

    const struct { int role; float weight; } table[] = {
        {Downmix::L, 1.0f},    {Downmix::R, 1.0f},    {Downmix::C, 1.0f},    {Downmix::LFE, 0.0f},
        {Downmix::Ls, 1.41f},  {Downmix::Rs, 1.41f},  {Downmix::Lrs, 1.41f}, {Downmix::Rrs, 1.41f},
        {Downmix::Ltf, 1.0f},  {Downmix::Rtf, 1.0f},  {Downmix::Ltr, 1.41f}, {Downmix::Rtr, 1.41f},
        {Downmix::Other, 1.0f},
    };
    for (const auto& t : table)
        EXPECT_EQ(LUFSMeter::ChannelWeight(t.role), t.weight) << t.role;
}

TEST(XfGains, EqualPower)
{
    float in = -1, out = -1;
    XfGains(0.0f, in, out);
    EXPECT_EQ(in, 0.0f);
    EXPECT_EQ(out, 1.0f);
    XfGains(0.5f, in, out);
    EXPECT_NEAR(in, 0.70710678f, 1e-6);
    EXPECT_NEAR(out, 0.70710678f, 1e-6);
    XfGains(1.0f, in, out);
    EXPECT_EQ(in, 1.0f);
    EXPECT_NEAR(out, 0.0f, 1e-7);
    for (float t = 0.0f; t <= 1.0f; t += 0.125f) {
        XfGains(t, in, out);
        EXPECT_NEAR(in * in + out * out, 1.0f, 1e-6);
    }
}

TEST(LUFSMeter, StreamEqualsMeasureWeightedOverThePiecesJoined)
{
    // Lengths under one 400 ms block, at a block edge and well past it, at a
    // rate whose block is not four whole hops (44.1 kHz: r = 0) and one whose
    // is (48 kHz), in pieces that cut the 100 ms hops anywhere.
    for (int rate : {44100, 48000}) {
        const std::vector<float> a = TestSignals::Pink(rate, 2.3, 0.3, 21), b = TestSignals::Pink(rate, 2.3, 0.1, 22);
        const std::vector<float> c = TestSignals::Tone(440, -20, rate, 2.3);
        const float* ch[4] = {a.data(), b.data(), c.data(), nullptr};
        const float weights[4] = {1.0f, 1.41f, 1.0f, 0.0f}; // the last left out, as the LFE
        for (int64_t frames : {(int64_t)(0.2 * rate), (int64_t)(0.4 * rate) - 1, (int64_t)(0.4 * rate),
                               (int64_t)(2.3 * rate) - 3})
            for (int count : {1, 2, 4})
                for (int64_t piece : {(int64_t)777, (int64_t)8192, frames}) {
                    SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(frames) + " frames, " +
                                 std::to_string(count) + " channels, pieces of " + std::to_string(piece));
                    LUFSMeter::Stream s;
                    ASSERT_TRUE(s.Begin(weights, count, frames, rate));
                    for (int64_t at = 0; at < frames; at += piece) {
                        const float* p[4] = {a.data() + at, b.data() + at, c.data() + at, nullptr};
                        s.Add(p, std::min(piece, frames - at));
                    }
                    EXPECT_EQ(s.Result(), LUFSMeter::MeasureWeighted(ch, weights, count, frames, rate));
                    if (count == 2)
                        EXPECT_NE(s.Result(), LUFSMeter::kNoMeasurement);
                }
    }
    LUFSMeter::Stream none;
    const float zero = 0.0f;
    EXPECT_FALSE(none.Begin(&zero, 1, 1000, 48000));
    EXPECT_EQ(none.Result(), LUFSMeter::kNoMeasurement);
}
