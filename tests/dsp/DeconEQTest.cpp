/*
 * Checks an equaliser with a high-pass, a low-pass and two bells, designed in two forms from the
 * same Settings. Design returns packed biquads whose response can be computed directly, so they
 * serve as the reference; DesignSvf returns state-variable sections in fixed slots. SvfRun takes
 * such a set at once through Jump, or gradually through Retarget followed by Step, while SvfState
 * holds the filter memory. StreamFilter needs Begin first and then keeps its state across calls of
 * Process, and ProcessBuffer handles a whole buffer in one call.
 */
#include "dsp/DeconEQ.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <vector>

using namespace DeconEQ;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Band initialisers read {centre in Hz, gain in dB, Q}. bandCount is set apart from the bands, so
// a test can fill a band that is not in use and check that it is ignored.
Settings Make(float lowCut, float highCut, int bandCount, Band b1 = {}, Band b2 = {})
{
    Settings s;
    s.lowCut = lowCut;
    s.highCut = highCut;
    s.bandCount = bandCount;
    s.bands[0] = b1;
    s.bands[1] = b2;
    return s;
}

// Evaluates the transfer function on the unit circle, with z1 standing for a delay of one sample
// at frequency f. The product runs over four sections whatever count says, which is right only
// because sections past count are pass-through. The leading 1.0 in the denominator assumes
// coefficients already divided by a0.
double ChainDb(const BiquadChain& c, double f, double rate)
{
    const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * f / rate), z2 = z1 * z1;
    std::complex<double> h = 1.0;
    for (int i = 0; i < 4; i++) {
        const Biquad& s = c.sections[i];
        h *= (s.b0 + s.b1 * z1 + s.b2 * z2) / (1.0 + s.a1 * z1 + s.a2 * z2);
    }
    return 20.0 * std::log10(std::abs(h));
}

// Compares bytes, not values: 0.0 and -0.0 differ here. It needs SvfSet to stay plain data without
// padding, since padding bytes would be compared too.
bool SameBits(const SvfSet& a, const SvfSet& b) { return std::memcmp(&a, &b, sizeof(SvfSet)) == 0; }

} // namespace

TEST(DeconEQ, BandGrid)
{
    EXPECT_NEAR(ExactCentre(0), 19.9526, 1e-3);
    EXPECT_DOUBLE_EQ(ExactCentre(17), 1000.0);
    EXPECT_NEAR(ExactCentre(30), 19952.6, 0.1);
    EXPECT_NEAR(ExactCentre(-1), 15.8489, 1e-3);
    EXPECT_NEAR(ExactCentre(31), 25118.9, 0.1);
    EXPECT_NEAR(ExactCentre(40), 1000.0 * std::pow(10.0, 2.3), 1e-6); // formula beyond the table
    const auto& nominal = NominalCentres();
    EXPECT_EQ(nominal[0], 20.0f);
    EXPECT_EQ(nominal[2], 31.5f);
    EXPECT_EQ(nominal[17], 1000.0f);
    EXPECT_EQ(nominal[30], 20000.0f);
    // The nominal values are rounded, so they are compared as a ratio: 0.01 in log10 allows about
    // 2.3 %. Band 2 is 31.5 against an exact 31.62.
    for (int i = 0; i < kBandCount; i++)
        EXPECT_NEAR(std::log10(nominal[i] / ExactCentre(i)), 0.0, 0.01) << i;
}

TEST(DeconEQ, ActiveAndEquality)
{
    // Active() takes no sample rate, so it judges the settings alone; whether a section can be
    // built at a given rate is decided later by the design. A NaN gain counts as active because it
    // is not equal to 0.
    struct Case {
        Settings s;
        bool active;
    } cases[] = {
        {Settings(), false},
        {Make(30, 0, 0), true},
        {Make(0, 8000, 0), true},
        {Make(0, 0, 0, {1000, 6, 1}), false},              // bells not in use
        {Make(0, 0, 1, {1000, 0, 1}, {2000, 6, 1}), false}, // band 2 ignored
        {Make(0, 0, 2, {1000, 0, 1}, {2000, 6, 1}), true},
        {Make(0, 0, 2, {1000, 0, 1}, {2000, 0, 1}), false},
        {Make(0, 0, 1, {1000, NAN, 1}), true},
        {Make(30000, 0, 0), true}, // above 0.45 x rate: active, but designs nothing
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.s.Active(), c.active) << c.s.lowCut << " " << c.s.highCut << " " << c.s.bandCount;

    Settings a = Make(0, 0, 1, {500, 3, 2}, {9000, 4, 1});
    Settings b = Make(0, 0, 1, {500, 3, 2}, {100, -9, 3});
    EXPECT_TRUE(a == b); // bands past bandCount take no part
    // Raising the count to 2 brings the differing second bands into the comparison, so the same
    // two objects stop being equal.
    b.bandCount = 2;
    a.bandCount = 2;
    EXPECT_FALSE(a == b);
    b.bands[1] = a.bands[1];
    EXPECT_TRUE(a == b);
    b.bands[0].q = 2.5f;
    EXPECT_TRUE(a != b);
    // Plain float comparison says NaN differs from itself, so equality has to treat two NaN values
    // as the same.
    Settings n1 = Make(NAN, 0, 0), n2 = Make(NAN, 0, 0);
    EXPECT_TRUE(n1 == n2); // a NaN setting is not a change every time it is compared
}

TEST(DeconEQ, DesignMatchesCookbookResponses)
{
    const double rate = 48000.0;
    // High-pass and low-pass with Q 1/sqrt(2): -3.01 dB at the corner.
    BiquadChain hp = Design(Make(100, 0, 0), rate);
    ASSERT_EQ(hp.count, 1);
    EXPECT_NEAR(ChainDb(hp, 100, rate), -3.0103, 1e-3);
    // A second-order high-pass falls 40 dB per decade, and 10 Hz is one decade below the corner.
    EXPECT_LT(ChainDb(hp, 10, rate), -39.0);
    EXPECT_NEAR(ChainDb(hp, 10000, rate), 0.0, 1e-3);
    BiquadChain lp = Design(Make(0, 5000, 0), rate);
    ASSERT_EQ(lp.count, 1);
    EXPECT_NEAR(ChainDb(lp, 5000, rate), -3.0103, 1e-3);
    EXPECT_NEAR(ChainDb(lp, 20, rate), 0.0, 1e-4);
    // Peaking bell: full gain at the centre; the RBJ coefficients by hand.
    BiquadChain bell = Design(Make(0, 0, 1, {1000, 6, 2}), rate);
    ASSERT_EQ(bell.count, 1);
    EXPECT_NEAR(ChainDb(bell, 1000, rate), 6.0, 1e-9);
    // A is 10^(dB / 40), the square root of the linear gain, and alpha is sin(w0) / (2 * Q), which
    // with Q = 2 gives the division by 4.
    const double w0 = 2 * kPi * 1000 / rate, A = std::pow(10.0, 6.0 / 40), alpha = std::sin(w0) / 4;
    const double a0 = 1 + alpha / A;
    EXPECT_DOUBLE_EQ(bell.sections[0].b0, (1 + alpha * A) / a0);
    EXPECT_DOUBLE_EQ(bell.sections[0].b2, (1 - alpha * A) / a0);
    EXPECT_DOUBLE_EQ(bell.sections[0].a1, -2 * std::cos(w0) / a0);
    EXPECT_DOUBLE_EQ(bell.sections[0].a2, (1 - alpha / A) / a0);

    // Packing order high-pass, low-pass, bell 1, bell 2; identity beyond.
    BiquadChain two = Design(Make(0, 0, 2, {300, 0, 1}, {3000, -4, 1}), rate);
    // The first bell has 0 dB gain and takes no section, so the second one moves up to index 0.
    ASSERT_EQ(two.count, 1);
    EXPECT_NEAR(ChainDb(two, 3000, rate), -4.0, 1e-9);
    // Sections past count hold b0 = 1 and a1 = 0; ChainDb multiplies them in and relies on this.
    EXPECT_EQ(two.sections[1].b0, 1.0);
    EXPECT_EQ(two.sections[1].a1, 0.0);
    BiquadChain all = Design(Make(40, 15000, 2, {300, 3, 1}, {3000, -4, 1}), rate);
    EXPECT_EQ(all.count, 4);
    // A high-pass numerator is b0 * (1 - 2z^-1 + z^-2) and a low-pass one has +2, so the sign of
    // b1 tells which filter sits first.
    EXPECT_EQ(all.sections[0].b1, -2.0 * all.sections[0].b0); // high-pass first

    // 0.45 x rate is a strict ceiling; a non-positive rate designs nothing.
    EXPECT_EQ(Design(Make(21600, 21600, 1, {21600, 6, 1}), rate).count, 0);
    // 0.45 * 48000 is 21600, which is refused, while 21599 is accepted for both cuts and the one
    // bell in use, giving three sections.
    EXPECT_EQ(Design(Make(21599, 21599, 1, {21599, 6, 1}), rate).count, 3);
    EXPECT_EQ(Design(Make(100, 0, 0), 0.0).count, 0);
    EXPECT_TRUE(DesignSvf(Make(21600, 21600, 1, {21600, 6, 1}), rate).IsIdentity());
    SvfSet just = DesignSvf(Make(21599, 21599, 1, {21599, 6, 1}), rate);
    // Covers slots 0 to 2 only, since with bandCount 1 the second bell's slot stays identity.
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(just.sections[i].IsIdentity()) << i;
    EXPECT_TRUE(DesignSvf(Make(100, 0, 0), -1.0).IsIdentity());
}

TEST(DeconEQ, SvfSlotsAndIdentity)
{
    // Gain exactly 0 is identity; bandCount 1 ignores band 2; slots never pack.
    SvfSet s = DesignSvf(Make(0, 0, 2, {300, 0, 1}, {3000, 5, 1}), 48000);
    // Slot 0 is the high-pass, 1 the low-pass, 2 and 3 the bells. The second bell stays in slot 3
    // although nothing comes before it, where Design would have packed it to index 0.
    EXPECT_TRUE(s.sections[0].IsIdentity());
    EXPECT_TRUE(s.sections[1].IsIdentity());
    EXPECT_TRUE(s.sections[2].IsIdentity());
    EXPECT_FALSE(s.sections[3].IsIdentity());
    EXPECT_TRUE(DesignSvf(Make(0, 0, 1, {300, 0, 1}, {3000, 5, 1}), 48000).IsIdentity());
    EXPECT_TRUE(DesignSvf(Make(0, 0, 0, {300, 6, 1}, {3000, 5, 1}), 48000).IsIdentity());
    EXPECT_EQ(Design(Make(0, 0, 2, {300, 0, 1}, {3000, 0, 1}), 48000).count, 0);
    // Gains so large that A overflows design nothing instead of NaN coefficients.
    SvfSet huge = DesignSvf(Make(0, 0, 2, {300, 1e30f, 1}, {3000, -1e30f, 1}), 48000);
    // 10^(1e30 / 40) is infinite and 10^(-1e30 / 40) is zero, so both signs are tried: one
    // overflows A itself, the other overflows a division by A.
    EXPECT_TRUE(huge.IsIdentity());
    EXPECT_EQ(Design(Make(0, 0, 2, {300, 1e30f, 1}, {3000, -1e30f, 1}), 48000).count, 0);
}

// Runs a unit impulse through the state-variable filter and takes the Fourier sum of the output at
// a few frequencies, which must agree with the biquad design within 0.01 dB.
TEST(DeconEQ, SvfImpulseResponseMatchesDesign)
{
    const double rate = 48000.0;
    const Settings cases[] = {
        Make(80, 12000, 2, {300, -6, 1.4f}, {3000, 4, 0.7f}),
        Make(0, 0, 1, {1000, 12, 4}),
        Make(200, 0, 0),
        Make(0, 2000, 0),
        Make(0, 0, 2, {60, -12, 0.5f}, {15000, 9, 2}),
    };
    // About 0.68 s at 48 kHz. The impulse response has to die out within this length, or cutting
    // it off would disturb the sums, first at low frequencies.
    const int n = 32768;
    for (const Settings& st : cases) {
        SvfRun run;
        // Jump puts the coefficients in place with no glide; a glide would make the filter vary in
        // time and the impulse response would no longer describe it.
        run.Jump(DesignSvf(st, rate));
        SvfState state;
        std::vector<double> h(n);
        for (int i = 0; i < n; i++)
            h[i] = run.Tick(state, i == 0 ? 1.0 : 0.0);
        const BiquadChain chain = Design(st, rate);
        for (double f : {31.0, 100.0, 300.0, 1000.0, 2500.0, 6000.0, 11000.0, 18000.0}) {
            std::complex<double> acc = 0.0;
            // rot is the phase step of one sample. Multiplying z by it in turn gives e^(-jwi)
            // without a sine and cosine per sample.
            const std::complex<double> rot = std::polar(1.0, -2.0 * kPi * f / rate);
            std::complex<double> z = 1.0;
            for (int i = 0; i < n; i++) {
                acc += h[i] * z;
                z *= rot;
            }
            EXPECT_NEAR(20.0 * std::log10(std::abs(acc)), ChainDb(chain, f, rate), 0.01)
                << "f=" << f << " lowCut=" << st.lowCut;
        }
    }
}

// Reads the response by band index. Band 17 is centred on 1000 Hz, band 0 near 20 Hz, and band 11
// on 1000 * 10^-0.6 = 251 Hz, two octaves below the cut tested last. Settings that do nothing must
// give exactly 0.
TEST(DeconEQ, BandResponse)
{
    EXPECT_EQ(BandResponseDb(Settings(), 17, 48000), 0.0);
    // A broad +6 dB bell centred on band 17 reads close to +6 there and ~0 far away.
    const Settings bell = Make(0, 0, 1, {1000, 6, 0.7f});
    EXPECT_NEAR(BandResponseDb(bell, 17, 48000), 5.9, 0.15);
    EXPECT_NEAR(BandResponseDb(bell, 0, 48000), 0.0, 0.05);
    // A low cut at 1 kHz: well below -20 dB two octaves down.
    EXPECT_LT(BandResponseDb(Make(1000, 0, 0), 11, 48000), -20.0);
}

TEST(DeconEQ, RetargetPairsBellsAndLandsExactly)
{
    const double rate = 48000.0;
    SvfRun run;
    run.Jump(DesignSvf(Make(0, 0, 2, {200, 6, 1}, {4000, -6, 1}), rate));
    // The new set lists its bells in the opposite order, 4100 Hz first, so pairing slot by slot
    // would send both bells across the spectrum.
    const SvfSet to = DesignSvf(Make(0, 0, 2, {4100, -5, 1}, {210, 5, 1}), rate);
    run.Retarget(to, 100);
    // The bell at 200 Hz glides to 210 Hz, not across the spectrum.
    EXPECT_EQ(run.target.sections[2].g, to.sections[3].g);
    EXPECT_EQ(run.target.sections[3].g, to.sections[2].g);
    // The high-pass and low-pass slots are identity at both ends, yet they are not bypassed either
    // while the glide runs. Bypass follows identity once the glide has landed.
    for (int i = 0; i < 4; i++)
        EXPECT_FALSE(run.bypass[i]);
    // g is tan(pi * f / rate), which rises with frequency, so bounds on g are bounds on the bell's
    // frequency during the glide.
    const double g200 = std::tan(kPi * 200 / rate), g210 = std::tan(kPi * 210 / rate);
    for (int i = 0; i < 99; i++) {
        run.Step();
        // The small relative slack covers rounding that builds up as the increment is added again
        // and again.
        ASSERT_GE(run.current.sections[2].g, g200 * (1 - 1e-12));
        ASSERT_LE(run.current.sections[2].g, g210 * (1 + 1e-12));
    }
    EXPECT_EQ(run.remaining, 1);
    run.Step();
    EXPECT_EQ(run.remaining, 0);
    // Adding a rounded increment 100 times need not reach the target exactly, so the last step
    // must land on it bit for bit.
    EXPECT_TRUE(SameBits(run.current, run.target));
    run.Step(); // settled: nothing moves
    EXPECT_TRUE(SameBits(run.current, run.target));

    // n = 0 behaves as n = 1.
    SvfRun a, b;
    const SvfSet set = DesignSvf(Make(50, 9000, 1, {700, 3, 2}), rate);
    // A length of 0 would otherwise divide by zero when the increment is formed.
    a.Retarget(set, 0);
    b.Retarget(set, 1);
    EXPECT_TRUE(SameBits(a.increment, b.increment));
    EXPECT_EQ(a.remaining, 1);
    a.Step();
    EXPECT_TRUE(SameBits(a.current, set));
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(a.bypass[i], set.sections[i].IsIdentity());
}

TEST(DeconEQ, SilentSectionsFadeWithoutSweeping)
{
    const double rate = 48000.0;
    SvfRun run;
    const SvfSet on = DesignSvf(Make(0, 0, 1, {2500, 8, 3}), rate);
    // Switched on: starts at its final frequency and Q, only the mix fades in.
    run.Retarget(on, 64);
    // Checked before any Step: while the slot is silent its g and k can jump unheard, and only the
    // mix values need to move.
    EXPECT_EQ(run.current.sections[2].g, on.sections[2].g);
    EXPECT_EQ(run.current.sections[2].k, on.sections[2].k);
    EXPECT_EQ(run.increment.sections[2].g, 0.0);
    EXPECT_NE(run.increment.sections[2].m1, 0.0);
    for (int i = 0; i < 64; i++)
        run.Step();
    // Switched off: keeps its frequency and Q while the gain fades.
    run.Retarget(SvfSet(), 64);
    // The target is not the plain default set passed in. Retarget keeps the old g and k, so the
    // bell fades where it stands.
    EXPECT_EQ(run.target.sections[2].g, on.sections[2].g);
    EXPECT_EQ(run.target.sections[2].k, on.sections[2].k);
    EXPECT_EQ(run.increment.sections[2].g, 0.0);
    EXPECT_EQ(run.increment.sections[2].k, 0.0);
    for (int i = 0; i < 64; i++)
        run.Step();
    // The slot still holds its old g and k, so identity depends on the mix values, not on a
    // comparison with a default section.
    EXPECT_TRUE(run.current.IsIdentity());
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(run.bypass[i]);
}

TEST(DeconEQ, NonFiniteInputAndStateRecover)
{
    const Settings st = Make(100, 8000, 2, {400, 6, 1}, {3000, -6, 2});
    std::vector<float> clean(10000, 0.0f), dirty(10000, 0.0f);
    for (int i = 0; i < 10000; i++)
        clean[i] = dirty[i] = (float)std::sin(i * 0.05);
    for (int i : {5, 77, 4000})
        dirty[i] = std::numeric_limits<float>::quiet_NaN();
    dirty[300] = std::numeric_limits<float>::infinity();
    // The clean copy holds 0 where the dirty one holds NaN or infinity. Equal results mean that
    // such samples enter the filter as 0 and leave no trace in its state.
    for (int i : {5, 77, 300, 4000})
        clean[i] = 0.0f;
    ProcessBuffer(st, 48000, clean.data(), (int64_t)clean.size());
    ProcessBuffer(st, 48000, dirty.data(), (int64_t)dirty.size());
    for (size_t i = 0; i < clean.size(); i++)
        ASSERT_EQ(clean[i], dirty[i]) << i;

    // A state driven to infinity is zeroed at the next tidy point.
    StreamFilter f;
    f.Begin(st, 48000);
    ASSERT_TRUE(f.active);
    // Slot 1 is the low-pass, in use here, so the infinity spreads to the slots after it while the
    // silent input adds nothing of its own.
    f.state.ic1eq[1] = std::numeric_limits<double>::infinity();
    std::vector<float> zeros(4096, 0.0f);
    f.Process(zeros.data(), (int64_t)zeros.size());
    EXPECT_TRUE(f.state.IsZero());
    std::vector<float> after(64, 0.0f);
    f.Process(after.data(), 64);
    for (float v : after)
        EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(f.processed, 4096 + 64);

    // Tidy flushes tiny values and keeps the rest.
    SvfState s;
    // Both tiny values are ordinary doubles, not denormals, so a threshold must flush them. One is
    // negative, so the test has to use the magnitude.
    s.ic1eq[0] = 1e-31;
    s.ic2eq[2] = 0.5;
    s.ic1eq[3] = -1e-40;
    s.Tidy();
    EXPECT_EQ(s.ic1eq[0], 0.0);
    EXPECT_EQ(s.ic2eq[2], 0.5);
    EXPECT_EQ(s.ic1eq[3], 0.0);
}

TEST(DeconEQ, StreamFilterInactiveCases)
{
    // Active settings whose only section lies above 0.45 x rate stay pass-through.
    StreamFilter f;
    f.Begin(Make(30000, 0, 0), 48000);
    // Settings::Active() is true for a 30 kHz low cut, but the design is empty at this rate, and
    // the filter's own flag follows the design.
    EXPECT_FALSE(f.active);
    std::vector<float> buf = {0.25f, -0.5f, NAN, 1.0f};
    f.Process(buf.data(), 4);
    EXPECT_EQ(buf[0], 0.25f);
    EXPECT_TRUE(std::isnan(buf[2]));
    EXPECT_EQ(f.processed, 4);
    // While inactive, Process does not touch the buffer, so null is accepted; the count still
    // advances, from 4 to 14.
    f.Process(nullptr, 10);
    EXPECT_EQ(f.processed, 14);
    ProcessBuffer(Settings(), 48000, buf.data(), 4); // inactive: untouched
    EXPECT_EQ(buf[1], -0.5f);
    ProcessBuffer(Make(100, 0, 0), 48000, nullptr, 4); // null: nothing
}

TEST(DeconEQ, StreamFilterIsBlockSizeIndependent)
{
    const Settings st = Make(60, 10000, 2, {250, -3, 1}, {5000, 2, 1});
    std::vector<float> whole(20000), pieces(20000);
    for (int i = 0; i < 20000; i++)
        whole[i] = pieces[i] = (float)(0.3 * std::sin(i * 0.013) + 0.2 * std::sin(i * 0.71));
    ProcessBuffer(st, 44100, whole.data(), 20000);
    StreamFilter f;
    f.Begin(st, 44100);
    int64_t at = 0;
    // The cuts fall after samples 1, 4096, 4097 and 11097. Work tied to a position in the stream
    // must follow that position and not the start of a call, or the outputs would differ.
    for (int64_t len : {1, 4095, 1, 7000, 8903})
        f.Process(pieces.data() + at, len), at += len;
    ASSERT_EQ(at, 20000);
    for (int i = 0; i < 20000; i++)
        ASSERT_EQ(whole[i], pieces[i]) << i;
}
