#include "dsp/Lanczos16.h"

#include <gtest/gtest.h>
#include <soxr.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

using namespace Lanczos16;

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<float> Sine(double freq, int rate, int64_t n, double amp = 0.5)
{
    std::vector<float> v((size_t)n);
    for (int64_t i = 0; i < n; i++)
        v[(size_t)i] = (float)(amp * std::sin(2.0 * kPi * freq * (double)i / rate));
    return v;
}

std::vector<float> Resample(const Plan& plan, const std::vector<float>& src)
{
    const int64_t n = plan.OutputLength((int64_t)src.size());
    std::vector<float> out((size_t)n);
    for (int64_t i = 0; i < n; i++)
        out[(size_t)i] = plan.At(src.data(), 0, (int64_t)src.size(), i);
    return out;
}

// SNR in dB of `out` against amp*sin(2 pi f i / rate), away from the ends.
double SnrDb(const std::vector<float>& out, double freq, int rate, double amp, int64_t margin)
{
    double sig = 0.0, err = 0.0;
    for (int64_t i = margin; i < (int64_t)out.size() - margin; i++) {
        const double ref = amp * std::sin(2.0 * kPi * freq * (double)i / rate);
        sig += ref * ref;
        err += (out[(size_t)i] - ref) * (out[(size_t)i] - ref);
    }
    return 10.0 * std::log10(sig / std::max(err, 1e-300));
}

// Amplitude of the component at `freq` by a least-squares fit, away from the ends.
double Amplitude(const std::vector<float>& out, double freq, int rate, int64_t margin)
{
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (int64_t i = margin; i < (int64_t)out.size() - margin; i++) {
        const double s = std::sin(2.0 * kPi * freq * (double)i / rate), c = std::cos(2.0 * kPi * freq * (double)i / rate);
        ss += s * s, cc += c * c, sc += s * c, ys += out[(size_t)i] * s, yc += out[(size_t)i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    return std::sqrt(a * a + b * b);
}

std::vector<float> RunAll(const Plan& plan, const std::vector<float>& src)
{
    std::vector<float> out((size_t)plan.OutputLength((int64_t)src.size()));
    plan.Run(src.data(), 0, (int64_t)src.size(), 0, (int64_t)out.size(), out.data());
    return out;
}

std::vector<float> FullScaleNoise(int64_t n, uint32_t seed)
{
    std::vector<float> v((size_t)n);
    for (float& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = (float)((seed >> 8) / 8388608.0 - 1.0);
    }
    return v;
}

// Lanes (44.1 <-> 48 kHz and others), folded decimators (1:1, 2:1, 3:1,
// 4:1, 8:1), a decimator too wide to fold, and a plan without stored rows.
const std::pair<int, int> kRunPairs[] = {{44100, 48000}, {48000, 44100}, {96000, 48000}, {192000, 48000},
                                         {48000, 96000}, {48000, 48000}, {22050, 48000}, {48000, 16000},
                                         {384000, 48000}, {192000, 8000}, {44100, 48001}};

} // namespace

TEST(Lanczos16, PlanTable)
{
    struct Row {
        int a, b;
        int64_t step, phases;
        double halfWidth, cutoff;
        int tapsPerSide;
    } rows[] = {
        {48000, 48000, 1, 1, 8.0, 0.5, 8},         {44100, 48000, 147, 160, 32.04, 0.5, 34},
        {48000, 44100, 160, 147, 34.87, 0.45937, 36}, {96000, 48000, 2, 1, 38.45, 0.25, 40},
        {48000, 96000, 1, 2, 19.22, 0.5, 21},      {192000, 48000, 4, 1, 76.90, 0.125, 78},
    };
    for (const Row& r : rows) {
        const Plan p(r.a, r.b);
        EXPECT_EQ(p.step, r.step) << r.a << "->" << r.b;
        EXPECT_EQ(p.phases, r.phases) << r.a << "->" << r.b;
        EXPECT_NEAR(p.halfWidth, r.halfWidth, 0.005) << r.a << "->" << r.b;
        EXPECT_NEAR(p.cutoff, r.cutoff, 5e-6) << r.a << "->" << r.b;
        EXPECT_EQ(p.tapsPerSide, r.tapsPerSide) << r.a << "->" << r.b;
        EXPECT_EQ(p.taps, 2 * r.tapsPerSide);
        EXPECT_EQ(p.downsampling, r.b < r.a);
        EXPECT_EQ(p.beta, r.a == r.b ? 0.0 : kBeta);
        EXPECT_TRUE(p.precomputed);
        EXPECT_EQ(p.weights.size(), (size_t)(p.phases * p.taps));
    }
    // Every pair of the common rates has at most 2560 phases.
    const int rates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
    int64_t most = 0;
    for (int a : rates)
        for (int b : rates)
            most = std::max(most, Plan(a, b).phases);
    EXPECT_EQ(most, 2560);
    // A huge downsampling ratio caps the taps.
    EXPECT_EQ(Plan(192000, 8000).tapsPerSide, 256);
}

TEST(Lanczos16, PlanForSharesAndCoercesRates)
{
    const Plan* p = PlanFor(0, 48000);
    EXPECT_EQ(p->step, 1);
    EXPECT_EQ(p->phases, 1);
    EXPECT_EQ(p->tapsPerSide, 8);
    EXPECT_EQ(PlanFor(0, 48000), p);
    // Concurrent first requests build one plan.
    const Plan* seen[4] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&seen, t] { seen[t] = PlanFor(22050, 96000); });
    for (auto& t : threads)
        t.join();
    for (int t = 1; t < 4; t++)
        EXPECT_EQ(seen[t], seen[0]);
}

TEST(Lanczos16, EqualRatesAndEdges)
{
    const Plan& p = *PlanFor(48000, 48000);
    std::vector<float> src(500);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (float)std::sin(0.37 * (double)i) * 0.8f + 0.1f;
    const std::vector<float> out = Resample(p, src);
    ASSERT_EQ(out.size(), src.size());
    for (size_t i = 0; i < src.size(); i++)
        ASSERT_NEAR(out[i], src[i], 1e-6) << i;

    // Constants keep their value up to the first and last sample (renormalised).
    const std::vector<float> dc(3000, 0.75f);
    for (auto pair : {std::pair{44100, 48000}, std::pair{48000, 44100}, std::pair{96000, 48000}}) {
        const Plan& q = *PlanFor(pair.first, pair.second);
        const int64_t n = q.OutputLength(3000);
        EXPECT_NEAR(q.At(dc.data(), 0, 3000, 0), 0.75f, 1e-6);
        EXPECT_NEAR(q.At(dc.data(), 0, 3000, n - 1), 0.75f, 1e-6);
        // The caller's buffer may start anywhere: only reachable taps are read.
        const int64_t mid = n / 2;
        const int64_t base = mid * q.step / q.phases - q.tapsPerSide + 1;
        EXPECT_NEAR(q.At(dc.data() + base, base, 3000, mid), 0.75f, 1e-6);
    }
    EXPECT_EQ(PlanFor(44100, 48000)->OutputLength(44100), 48000);
    EXPECT_EQ(PlanFor(48000, 44100)->OutputLength(48001), 44100);
    EXPECT_EQ(PlanFor(44100, 48000)->OutputLength(0), 0);
}

TEST(Lanczos16, SineQualityAndPassband)
{
    struct Pair {
        int a, b;
    } pairs[] = {{44100, 48000}, {48000, 44100}, {96000, 48000}, {48000, 96000}};
    for (const Pair& pr : pairs) {
        const Plan& p = *PlanFor(pr.a, pr.b);
        const int64_t n = pr.a / 4;
        // 1 kHz: at least 90 dB SNR against the analytic sine.
        const double snr = SnrDb(Resample(p, Sine(1000.0, pr.a, n)), 1000.0, pr.b, 0.5, 200);
        EXPECT_GE(snr, 90.0) << pr.a << "->" << pr.b;
        // Tones up to 18 kHz pass within 0.1 dB.
        for (double f : {50.0, 5000.0, 12000.0, 16000.0, 18000.0}) {
            const double amp = Amplitude(Resample(p, Sine(f, pr.a, n)), f, pr.b, 200);
            EXPECT_NEAR(20.0 * std::log10(amp / 0.5), 0.0, 0.1) << pr.a << "->" << pr.b << " f=" << f;
        }
    }
    // Above the target's Nyquist frequency the downsampler rejects.
    const Plan& down = *PlanFor(96000, 48000);
    const double alias = Amplitude(Resample(down, Sine(30000.0, 96000, 24000)), 18000.0, 48000, 200);
    EXPECT_LT(20.0 * std::log10(alias / 0.5), -90.0);
}

TEST(Lanczos16, PerSampleWeightsForManyPhases)
{
    // 48001 phases: weights are computed per output sample.
    const Plan& p = *PlanFor(44100, 48001);
    EXPECT_FALSE(p.precomputed);
    EXPECT_TRUE(p.weights.empty());
    const int64_t n = 11025;
    EXPECT_GE(SnrDb(Resample(p, Sine(1000.0, 44100, n)), 1000.0, 48001, 0.5, 200), 90.0);
}

TEST(Lanczos16, VariTable)
{
    const VariTable& t = Vari();
    EXPECT_EQ(g_variTableAtStart, &t);
    EXPECT_EQ(t.table.size(), 39374u);
    EXPECT_EQ(t.phaseTable.size(), 1025u * 40u);
    EXPECT_EQ(t.table[19686], 1.0);
    EXPECT_NEAR(t.table[19686 + 1024], 0.0, 1e-15);
    EXPECT_EQ(t.table[0], 0.0);
    EXPECT_EQ(t.table[39373], 0.0);
    EXPECT_EQ(t.phaseTable[5 * 40 + 3], t.table[3 * 1024 + 5]);
    EXPECT_EQ(t.phaseTable[1024 * 40 + 2], t.table[3 * 1024]);
    EXPECT_EQ(t.phaseTable[500 * 40 + 39], 0.0); // beyond the end
}

TEST(Lanczos16, VariOutBasics)
{
    std::vector<float> l(400), r(400);
    for (int i = 0; i < 400; i++)
        l[i] = (float)std::sin(0.21 * i), r[i] = (float)std::cos(0.13 * i);
    std::vector<float> ol(100), orr(100);

    // Ratio 1 at integer positions reproduces the source.
    VariOut(1.0, 400, l.data(), r.data(), 0, 400, 150, 250, ol.data(), orr.data());
    for (int i = 0; i < 100; i++) {
        ASSERT_NEAR(ol[i], l[150 + i], 1e-6);
        ASSERT_NEAR(orr[i], r[150 + i], 1e-6);
    }
    // Ratios the reader rejects write silence to both outputs.
    for (double bad : {0.0, -1.0, 4.5, (double)NAN}) {
        std::fill(ol.begin(), ol.end(), 1.0f);
        std::fill(orr.begin(), orr.end(), 1.0f);
        VariOut(bad, 400, l.data(), r.data(), 0, 400, 0, 100, ol.data(), orr.data());
        for (int i = 0; i < 100; i++)
            ASSERT_TRUE(ol[i] == 0.0f && orr[i] == 0.0f) << bad;
    }
    // Ratio 4 runs (77 taps per side): a constant stays constant.
    const std::vector<float> dc(2000, 0.5f);
    VariOut(4.0, 2000, dc.data(), nullptr, 0, 2000, 0, 100, ol.data(), orr.data());
    for (int i = 0; i < 100; i++) {
        ASSERT_NEAR(ol[i], 0.5f, 1e-6);
        ASSERT_EQ(orr[i], 0.0f); // mono source: the right output is silent
    }
    // No tap inside the available range: 0.
    VariOut(1.0, 400, l.data(), nullptr, 0, 400, 1000, 1010, ol.data(), nullptr);
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(ol[i], 0.0f);
    // Only taps inside the window the caller gives count: a window of a constant
    // of 50 samples from 100 reads the constant at every output inside it.
    VariOut(0.75, 2000, dc.data() + 100, nullptr, 100, 50, 134, 200, ol.data(), nullptr);
    for (int i = 0; i < 66; i++)
        ASSERT_NEAR(ol[i], 0.5f, 1e-6) << i;
}

TEST(Lanczos16, VariOutQuality)
{
    // A 1 kHz tone played at ratio r becomes r kHz; slowed down (phase-major
    // path) and sped up (widened kernel) alike.
    const int rate = 48000;
    const std::vector<float> src = Sine(1000.0, rate, 48000);
    for (double ratio : {0.5, 0.8317, 1.0, 1.25, 2.0, 3.7}) {
        const int64_t n = (int64_t)(40000 / ratio);
        std::vector<float> out((size_t)n);
        VariOut(ratio, 48000, src.data(), nullptr, 0, 48000, 0, n, out.data(), nullptr);
        EXPECT_GE(SnrDb(out, 1000.0 * ratio, rate, 0.5, 200), 90.0) << ratio;
    }
    // Near ratio 1 the phase-major path agrees with the general path.
    std::vector<float> a(300), b(300);
    const std::vector<float> noise = [] {
        std::vector<float> v(1000);
        uint32_t s = 1;
        for (float& x : v)
            s = s * 1664525u + 1013904223u, x = (float)((s >> 8) / 16777216.0 - 0.5);
        return v;
    }();
    VariOut(1.0, 1000, noise.data(), nullptr, 0, 1000, 100, 400, a.data(), nullptr);
    VariOut(1.0 + 1e-12, 1000, noise.data(), nullptr, 0, 1000, 100, 400, b.data(), nullptr);
    for (int i = 0; i < 300; i++)
        ASSERT_NEAR(a[i], b[i], 1e-6) << i;
    // Sped up, content above the source Nyquist divided by the ratio is removed.
    const std::vector<float> high = Sine(15000.0, rate, 48000);
    std::vector<float> out(12000);
    VariOut(2.0, 48000, high.data(), nullptr, 0, 48000, 0, 12000, out.data(), nullptr);
    // 15 kHz at ratio 2 would read as 30 kHz, above the output Nyquist: it folds to 18 kHz.
    EXPECT_LT(20.0 * std::log10(Amplitude(out, 18000.0, rate, 200) / 0.5), -80.0);
}

// Against libsoxr's very-high-quality converter: tones spread over the pass
// band come out the same (both are linear phase with the delay removed). Near
// the pass-band edge of a low source rate the two designs differ a little more.
TEST(Lanczos16, AgreesWithSoxr)
{
    struct Pair {
        int a, b;
        double limitDb;
    } pairs[] = {{44100, 48000, -100.0}, {48000, 44100, -100.0}, {96000, 48000, -100.0}, {22050, 48000, -75.0}};
    for (const Pair& pr : pairs) {
        const int64_t n = pr.a / 2;
        std::vector<float> src((size_t)n);
        for (int64_t i = 0; i < n; i++) {
            double v = 0.0;
            for (double f : {440.0, 3000.0, 7100.0, 9000.0})
                v += 0.2 * std::sin(2.0 * kPi * f * (double)i / pr.a + f);
            src[(size_t)i] = (float)v;
        }
        const std::vector<float> ours = Resample(*PlanFor(pr.a, pr.b), src);
        std::vector<float> ref(ours.size());
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
        size_t done = 0;
        ASSERT_EQ(soxr_oneshot(pr.a, pr.b, 1, src.data(), src.size(), nullptr, ref.data(), ref.size(), &done, &io, &q,
                               nullptr),
                  nullptr);
        ASSERT_GE(done, ref.size() - 2);
        double sig = 0.0, err = 0.0;
        for (size_t i = 400; i + 400 < done; i++) {
            sig += (double)ref[i] * ref[i];
            err += ((double)ours[i] - ref[i]) * ((double)ours[i] - ref[i]);
        }
        EXPECT_LT(10.0 * std::log10(err / sig), pr.limitDb) << pr.a << "->" << pr.b;
    }
}

// The block path sums in single-precision lanes; the one-output path in
// double. Over full-scale noise every output agrees within 1e-6, ends
// (renormalised taps) included.
TEST(Lanczos16, RunMatchesAt)
{
    for (auto [a, b] : kRunPairs) {
        const Plan& p = *PlanFor(a, b);
        const std::vector<float> src = FullScaleNoise(a / 10 + 7, 5);
        const std::vector<float> block = RunAll(p, src);
        const std::vector<float> one = Resample(p, src);
        ASSERT_EQ(block.size(), one.size());
        double worst = 0.0;
        for (size_t i = 0; i < one.size(); i++)
            worst = std::max(worst, std::fabs((double)block[i] - one[i]));
        EXPECT_LE(worst, 1e-6) << a << "->" << b;
    }
    // Outputs before the source are 0 and those past its end read what At
    // reads (renormalised taps, then 0).
    const Plan& p = *PlanFor(96000, 48000);
    const std::vector<float> src = FullScaleNoise(1000, 9);
    std::vector<float> out(40);
    p.Run(src.data(), 0, 1000, -10, 30, out.data());
    for (int i = 0; i < 40; i++)
        ASSERT_NEAR(out[(size_t)i], i < 10 ? 0.0f : p.At(src.data(), 0, 1000, i - 10), i < 10 ? 0.0 : 1e-6) << i;
    p.Run(src.data(), 0, 1000, 480, 520, out.data());
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(out[(size_t)i], p.At(src.data(), 0, 1000, 480 + i)) << i;
}

// A reader that works through a source in pieces, each from the source
// samples SourceSpan names, gets the bits of one call over the whole run,
// and two runs give the same bits.
TEST(Lanczos16, RunIsTheSameHoweverSplit)
{
    for (auto [a, b] : kRunPairs) {
        const Plan& p = *PlanFor(a, b);
        const int64_t n = a / 10 + 3;
        const std::vector<float> src = FullScaleNoise(n, 21);
        const std::vector<float> whole = RunAll(p, src), again = RunAll(p, src);
        ASSERT_EQ(std::memcmp(whole.data(), again.data(), whole.size() * sizeof(float)), 0) << a << "->" << b;

        std::vector<float> pieces(whole.size());
        uint32_t seed = 3;
        for (int64_t o = 0; o < (int64_t)whole.size();) {
            seed = seed * 1664525u + 1013904223u;
            const int64_t end = std::min<int64_t>((int64_t)whole.size(), o + 1 + (seed >> 8) % 700);
            int64_t first = 0, last = 0;
            p.SourceSpan(o, end, n, first, last);
            // Only the named samples, in a buffer of their own.
            const std::vector<float> part(src.begin() + first, src.begin() + last);
            p.Run(part.data(), first, n, o, end, pieces.data() + o);
            o = end;
        }
        ASSERT_EQ(std::memcmp(whole.data(), pieces.data(), whole.size() * sizeof(float)), 0) << a << "->" << b;
    }
}

// The lanes add no noise a 1 kHz sine can show: the block path keeps the
// one-output path's SNR (above 110 dB between 44.1 and 48 kHz; the
// decimators' pass band costs them a few dB more at 1 kHz).
TEST(Lanczos16, RunSineQuality)
{
    struct Pair {
        int a, b;
        double atLeast;
    } pairs[] = {{44100, 48000, 110.0}, {48000, 44100, 110.0}, {96000, 48000, 102.0}, {192000, 48000, 100.0}};
    for (const Pair& pr : pairs) {
        const Plan& p = *PlanFor(pr.a, pr.b);
        const std::vector<float> src = Sine(1000.0, pr.a, pr.a / 2);
        const double run = SnrDb(RunAll(p, src), 1000.0, pr.b, 0.5, 200);
        EXPECT_GE(run, pr.atLeast) << pr.a << "->" << pr.b;
        EXPECT_NEAR(run, SnrDb(Resample(p, src), 1000.0, pr.b, 0.5, 200), 0.1) << pr.a << "->" << pr.b;
    }
}

// The audio thread's kernel for one ratio against VariOut: slowed down and
// sped up, mono and stereo, over full-scale noise; every output agrees within
// 5e-6 (single-precision sums of 40-160 taps), ends (VariOut's own outputs)
// included, and pieces cut as the render
// cuts them (exactly the source their outputs read) give the same bits as
// one pass.
TEST(Lanczos16, VariKernelMatchesVariOut)
{
    const int64_t n = 6000;
    const std::vector<float> l = FullScaleNoise(n, 7), r = FullScaleNoise(n, 8);
    const double semitone = std::pow(2.0, 1.0 / 12.0), fifth = std::pow(2.0, 7.0 / 12.0);
    for (double ratio : {0.25, 0.5, 0.8317, 1.0 / semitone, semitone, fifth, 2.0, 3.7, 4.0}) {
        const std::shared_ptr<const VariKernel> k = VariKernelFor(ratio);
        ASSERT_TRUE(k) << ratio;
        const int64_t outs = (int64_t)((double)n / ratio);
        for (bool stereo : {true, false}) {
            const float* right = stereo ? r.data() : nullptr;
            std::vector<float> refL((size_t)outs), refR((size_t)outs), ol((size_t)outs), orr((size_t)outs, 1.0f);
            VariOut(ratio, n, l.data(), right, 0, n, 0, outs, refL.data(), refR.data());
            k->Run(n, l.data(), right, 0, n, 0, outs, ol.data(), orr.data());
            double worst = 0.0;
            for (int64_t i = 0; i < outs; i++) {
                worst = std::max(worst, (double)std::fabs(ol[(size_t)i] - refL[(size_t)i]));
                worst = std::max(worst, (double)std::fabs(orr[(size_t)i] - refR[(size_t)i]));
            }
            EXPECT_LE(worst, 5e-6) << ratio << (stereo ? " stereo" : " mono");

            std::vector<float> pl((size_t)outs), pr((size_t)outs);
            uint32_t seed = 11;
            for (int64_t o = 0; o < outs;) {
                seed = seed * 1664525u + 1013904223u;
                const int64_t end = std::min<int64_t>(outs, o + 1 + (seed >> 8) % 600);
                const int64_t first = std::max<int64_t>(0, (int64_t)((double)o * ratio) - k->tapsPerSide + 1);
                const int64_t last = std::min<int64_t>(n, (int64_t)((double)(end - 1) * ratio) + k->tapsPerSide + 1);
                const std::vector<float> partL(l.begin() + first, l.begin() + last),
                    partR(r.begin() + first, r.begin() + last);
                k->Run(n, partL.data(), stereo ? partR.data() : nullptr, first, last - first, o, end,
                       pl.data() + o, pr.data() + o);
                o = end;
            }
            ASSERT_EQ(std::memcmp(ol.data(), pl.data(), ol.size() * sizeof(float)), 0) << ratio;
            ASSERT_EQ(std::memcmp(orr.data(), pr.data(), orr.size() * sizeof(float)), 0) << ratio;
        }
    }
}

// The 8-lane form of the kernel's sums must not change a bit: every ratio
// width (odd and even lane-group counts, a two-tap rest or none), mono and
// stereo, whole passes and windows of exactly the taps needed, ends included.
TEST(Lanczos16, VariKernelWideLanesGiveTheSameBits)
{
    const bool wide = g_variWideLanes.load();
    if (!wide)
        GTEST_SKIP() << "this processor has no 8-lane (AVX) registers";
    const int64_t n = 5000;
    const std::vector<float> l = FullScaleNoise(n, 21), r = FullScaleNoise(n, 22);
    const double semitone = std::pow(2.0, 1.0 / 12.0), fifth = std::pow(2.0, 7.0 / 12.0);
    for (double ratio : {0.5, 1.0 / semitone, semitone, 1.1, 1.2, fifth, 1.7, 2.0, 3.7, 4.0}) {
        const std::shared_ptr<const VariKernel> k = VariKernelFor(ratio);
        ASSERT_TRUE(k) << ratio;
        const int64_t outs = (int64_t)((double)n / ratio);
        for (bool stereo : {true, false}) {
            std::vector<float> out[2][2];
            for (int form = 0; form < 2; form++) {
                g_variWideLanes = form == 1;
                std::vector<float>& ol = out[form][0] = std::vector<float>((size_t)outs);
                std::vector<float>& orr = out[form][1] = std::vector<float>((size_t)outs, 1.0f);
                uint32_t seed = 5;
                for (int64_t o = 0; o < outs;) {
                    seed = seed * 1664525u + 1013904223u;
                    const int64_t end = std::min<int64_t>(outs, o + 1 + (seed >> 8) % 700);
                    const int64_t first = std::max<int64_t>(0, (int64_t)((double)o * ratio) - k->tapsPerSide + 1);
                    const int64_t last =
                        std::min<int64_t>(n, (int64_t)((double)(end - 1) * ratio) + k->tapsPerSide + 1);
                    const std::vector<float> partL(l.begin() + first, l.begin() + last),
                        partR(r.begin() + first, r.begin() + last);
                    k->Run(n, partL.data(), stereo ? partR.data() : nullptr, first, last - first, o, end,
                           ol.data() + o, orr.data() + o);
                    o = end;
                }
            }
            g_variWideLanes = wide;
            EXPECT_EQ(std::memcmp(out[0][0].data(), out[1][0].data(), (size_t)outs * sizeof(float)), 0)
                << ratio << (stereo ? " stereo" : " mono");
            EXPECT_EQ(std::memcmp(out[0][1].data(), out[1][1].data(), (size_t)outs * sizeof(float)), 0)
                << ratio << (stereo ? " stereo" : " mono");
        }
    }
}

// Against libsoxr's very-high-quality converter: a ratio is the conversion
// between two rates (44.1 <-> 48 kHz, 2:1 both ways). The kernel keeps
// VariOut's error, both far below the audible.
TEST(Lanczos16, VariKernelAgreesWithSoxr)
{
    const std::pair<int, int> pairs[] = {{44100, 48000}, {48000, 44100}, {96000, 48000}, {24000, 48000}};
    for (auto [a, b] : pairs) {
        const double ratio = (double)a / (double)b;
        const int64_t n = a / 2;
        std::vector<float> src((size_t)n);
        for (int64_t i = 0; i < n; i++) {
            double v = 0.0;
            for (double f : {440.0, 3000.0, 7100.0, 9000.0})
                v += 0.2 * std::sin(2.0 * kPi * f * (double)i / a + f);
            src[(size_t)i] = (float)v;
        }
        const int64_t outs = (int64_t)((double)n / ratio);
        std::vector<float> ours((size_t)outs), reference((size_t)outs), ref((size_t)outs);
        VariKernelFor(ratio)->Run(n, src.data(), nullptr, 0, n, 0, outs, ours.data(), nullptr);
        VariOut(ratio, n, src.data(), nullptr, 0, n, 0, outs, reference.data(), nullptr);
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
        size_t done = 0;
        ASSERT_EQ(
            soxr_oneshot(a, b, 1, src.data(), src.size(), nullptr, ref.data(), ref.size(), &done, &io, &q, nullptr),
            nullptr);
        ASSERT_GE(done, ref.size() - 2);
        double sig = 0.0, err = 0.0, errRef = 0.0;
        for (size_t i = 400; i + 400 < done; i++) {
            sig += (double)ref[i] * ref[i];
            err += ((double)ours[i] - ref[i]) * ((double)ours[i] - ref[i]);
            errRef += ((double)reference[i] - ref[i]) * ((double)reference[i] - ref[i]);
        }
        const double db = 10.0 * std::log10(err / sig), dbRef = 10.0 * std::log10(errRef / sig);
        EXPECT_LT(db, -100.0) << a << "->" << b;
        EXPECT_LT(db, dbRef + 0.5) << a << "->" << b << ": VariOut " << dbRef;
    }
}

// Kernels are shared while held, and not made where VariOut plays nothing or
// the ratio is 1; every ratio up to 1 reads the one unwidened table.
TEST(Lanczos16, VariKernelFor)
{
    for (double bad : {1.0, 0.0, -0.5, 4.5, (double)NAN})
        EXPECT_FALSE(VariKernelFor(bad)) << bad;
    const auto a = VariKernelFor(0.75), b = VariKernelFor(0.5), c = VariKernelFor(0.75), d = VariKernelFor(1.5);
    EXPECT_EQ(a, c);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->rows, b->rows);
    EXPECT_EQ(a->tapsPerSide, 20);
    EXPECT_EQ(d->tapsPerSide, 29);
    EXPECT_EQ(d->stride, 60);
    EXPECT_EQ(d->rows->size(), (size_t)(VariKernel::kSteps + 1) * 60);
}

// The kernel's output bits, pinned: hashes taken from the kernel as the
// render first played it (both lane forms give them), over windows cut as
// the render cuts them, ends included, mono and stereo.
TEST(Lanczos16, VariKernelOutputBitsArePinned)
{
    struct Case {
        double ratio;
        bool stereo;
        uint64_t hash;
    } cases[] = {
        {1.4983070768766815, true, 0xa577c7c3163e8813ull},  {1.4983070768766815, false, 0xe368c6cab3c578faull},
        {0.9438743126816935, true, 0x4b505ef8ee14bb4cull},  {1.0594630943592953, false, 0xf98abc5597cacfd3ull},
        {2.0, true, 0xba5f6748b8e860aeull},                 {3.7, false, 0xd0150aa84c75bb91ull},
        {0.5, true, 0xb64520749a2d44b5ull},                 {4.0, true, 0x325fb3ea499885d7ull},
    };
    const int64_t n = 7000;
    const std::vector<float> l = FullScaleNoise(n, 31), r = FullScaleNoise(n, 32);
    const bool wide = g_variWideLanes.load();
    for (const Case& c : cases) {
        const std::shared_ptr<const VariKernel> k = VariKernelFor(c.ratio);
        ASSERT_TRUE(k) << c.ratio;
        const int64_t outs = (int64_t)((double)n / c.ratio);
        for (int form = wide ? 0 : 1; form < 2; form++) {
            g_variWideLanes = form == 0;
            std::vector<float> ol((size_t)outs), orr((size_t)outs, 1.0f);
            uint32_t seed = 9;
            for (int64_t o = 0; o < outs;) {
                seed = seed * 1664525u + 1013904223u;
                const int64_t end = std::min<int64_t>(outs, o + 1 + (seed >> 8) % 900);
                const int64_t first = std::max<int64_t>(0, (int64_t)((double)o * c.ratio) - k->tapsPerSide + 1);
                const int64_t last =
                    std::min<int64_t>(n, (int64_t)((double)(end - 1) * c.ratio) + k->tapsPerSide + 1);
                k->Run(n, l.data() + first, c.stereo ? r.data() + first : nullptr, first, last - first, o, end,
                       ol.data() + o, orr.data() + o);
                o = end;
            }
            uint64_t h = 0xCBF29CE484222325ull;
            for (const std::vector<float>* v : {&ol, &orr})
                for (float x : *v) {
                    uint32_t bits;
                    std::memcpy(&bits, &x, 4);
                    for (int b = 0; b < 4; b++)
                        h = (h ^ ((bits >> (8 * b)) & 0xFFu)) * 0x100000001B3ull;
                }
            EXPECT_EQ(h, c.hash) << std::hex << "0x" << h << " ratio " << c.ratio
                                 << (c.stereo ? " stereo" : " mono") << (form == 0 ? " 8 lanes" : " 4 lanes");
        }
        g_variWideLanes = wide;
    }
}
