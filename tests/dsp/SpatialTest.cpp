/*
 * Checks the spatial panning maths against worked-out tables and general invariants, chiefly that
 * squared speaker gains sum to one and the LFE stays silent. Positions and angles go into the
 * Spatial functions together with a target layout fetched through the small accessors below, and
 * the resulting gain vector, one entry per output channel, is compared by index. The same vector
 * is often reused between calls, so stale contents and sizes are tested too. Further tests cover
 * the first-order ambisonic decode matrix, the diffuse gain curve, a low-pass filter and the
 * remapping of pan positions.
 */
#include "dsp/Spatial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using Downmix::TargetRef;
constexpr float kPi = 3.14159265f;
const Downmix::TargetLayout& Stereo() { return TargetRef(Downmix::kTargetStereo); }
const Downmix::TargetLayout& S51() { return TargetRef(Downmix::kTarget51); }
const Downmix::TargetLayout& S714() { return TargetRef(Downmix::kTarget714); }
const Downmix::TargetLayout& AmbiX() { return TargetRef(Downmix::kTargetAmbiX); }

// Sum of squared gains. Constant-power panning keeps this at 1 wherever the source sits, whereas
// the plain sum of gains varies.
float Power(const std::vector<float>& g)
{
    float p = 0;
    for (float v : g) p += v * v;
    return p;
}

} // namespace

TEST(Spatial, PointGainTables)
{
    // Equal-power shares: two speakers at h give 2 * 0.5 = 1, and the five non-LFE speakers of 5.1
    // at q5 give 5 * 0.2 = 1.
    const float h = 0.70710677f, q5 = 0.4472136f;
    struct Case {
        const char* what;
        const Downmix::TargetLayout* target;
        float x, y, elevation;
        std::vector<float> gains;
    };
    // Edge positions use the fraction of the way between two speakers as a quarter-circle angle.
    // On 5.1 the left edge is at 70 degrees, between 30 and 110, so (70 - 30) / 80 = 0.5; on 7.1.4
    // it is at 90, so 60 / 80 = 0.75. Elevation splits power the same way: at 45 degrees C keeps
    // cos = 0.7071, and the other 0.7071 is shared by two heights, 0.5 each.
    const Case cases[] = {
        {"front centre on 5.1", &S51(), 0, 1, 0, {0, 0, 1, 0, 0, 0}},
        {"front left corner on Stereo", &Stereo(), -1, 1, 0, {1, 0}},
        {"front right corner on Stereo", &Stereo(), 1, 1, 0, {0, 1}},
        {"centre spreads evenly on 5.1", &S51(), 0, 0, 0, {q5, q5, q5, 0, q5, q5}},
        {"back centre on 5.1", &S51(), 0, -1, 0, {0, 0, 0, 0, h, h}},
        {"left edge on Stereo passes L", &Stereo(), -1, 0, 0, {1, 0}},
        {"left edge on 5.1 sits at 70 degrees", &S51(), -1, 0, 0,
         {std::cos(0.5f * kPi / 2), 0, 0, 0, std::sin(0.5f * kPi / 2), 0}},
        {"front centre on 7.1.4", &S714(), 0, 1, 0, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"back left corner on 7.1.4", &S714(), -1, -1, 0, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
        {"left edge on 7.1.4 sits at 90 degrees", &S714(), -1, 0, 0,
         {std::cos(0.75f * kPi / 2), 0, 0, 0, std::sin(0.75f * kPi / 2), 0, 0, 0, 0, 0, 0, 0}},
        {"front centre raised 45 degrees on 7.1.4", &S714(), 0, 1, kPi / 4,
         {0, 0, h, 0, 0, 0, 0, 0, 0.5f, 0.5f, 0, 0}},
        {"raised 90 degrees on 7.1.4 goes to the heights", &S714(), 0, -1, kPi / 2,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, h, h}},
        {"raised on 5.1 changes nothing", &S51(), 0, 1, 1.0f, {0, 0, 1, 0, 0, 0}},
        {"out of range clamps to the corner", &Stereo(), -7, 9, 0, {1, 0}},
        {"NaN counts as the centre", &Stereo(), std::numeric_limits<float>::quiet_NaN(), 0, 0, {h, h}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts with a size and values that suit none of the layouts, so the call has to resize
        // the vector and overwrite it.
        std::vector<float> g(3, 9.0f);
        Spatial::PanPointSpeakerGains(c.x, c.y, c.elevation, *c.target, g);
        ASSERT_EQ(g.size(), c.gains.size());
        for (size_t i = 0; i < g.size(); i++)
            EXPECT_NEAR(g[i], c.gains[i], 2e-4f) << "channel " << i;
    }
}

TEST(Spatial, PointGainsKeepUnitPowerAndSpareLFE)
{
    std::vector<float> g;
    for (int t = 1; t <= 3; t++) {
        // The first two passes use t itself as the target id; the third swaps in 7.1.4 to cover a
        // layout with heights. The 0.125 steps are exact in binary, so both loops do reach +1.0.
        const Downmix::TargetLayout& target = TargetRef(t == 3 ? Downmix::kTarget714 : t);
        for (float x = -1.0f; x <= 1.0f; x += 0.125f)
            for (float y = -1.0f; y <= 1.0f; y += 0.125f)
                for (float e : {0.0f, 0.4f, 1.2f}) {
                    Spatial::PanPointSpeakerGains(x, y, e, target, g);
                    ASSERT_NEAR(Power(g), 1.0f, 1e-4f) << target.name << " " << x << " " << y;
                    for (size_t i = 0; i < g.size(); i++) {
                        // Tiny negative values are tolerated as rounding from the sine and cosine,
                        // but the LFE must be exactly zero.
                        ASSERT_GE(g[i], -1e-6f);
                        if (target.roles[i] == Downmix::LFE) {
                            ASSERT_EQ(g[i], 0.0f);
                        }
                    }
                }
    }
    // A layout with no speaker roles gets no gains at all.
    Spatial::PanPointSpeakerGains(0.3f, 0.2f, 0.5f, AmbiX(), g);
    // g still holds the 12 gains of 7.1.4 here, so the comparison also shows that the call shrinks
    // it to four channels and clears it.
    EXPECT_EQ(g, std::vector<float>(4, 0.0f));
}

TEST(Spatial, PanRingAddsToTheNearestPair)
{
    // The non-zero start value shows that PanRing adds to the gains already there, unlike
    // PanPointSpeakerGains, which replaces them.
    std::vector<float> g(6, 0.25f);
    Spatial::PanRing(0.0f, S51(), false, 1e-6f, g); // too small: nothing
    EXPECT_EQ(g, std::vector<float>(6, 0.25f));
    // Halfway between L (30) and C (0): equal constant-power shares, added on top.
    Spatial::PanRing(15.0f * kPi / 180, S51(), false, 2.0f, g);
    EXPECT_NEAR(g[0], 0.25f + 2 * 0.70710677f, 1e-5f);
    EXPECT_NEAR(g[2], 0.25f + 2 * 0.70710677f, 1e-5f);
    EXPECT_EQ(g[1], 0.25f);
    EXPECT_EQ(g[3], 0.25f);
    // The height ring of 7.1.4, across the back: between Ltr (135) and Rtr (-135).
    std::vector<float> h(12, 0.0f);
    // 180 degrees is where the angle wraps from positive to negative, so the pair has to be found
    // across that seam.
    Spatial::PanRing(kPi, S714(), true, 1.0f, h);
    EXPECT_NEAR(h[10], 0.70710677f, 1e-5f);
    EXPECT_NEAR(h[11], 0.70710677f, 1e-5f);
    EXPECT_NEAR(Power(h), 1.0f, 1e-5f);
    // No height ring on Stereo, and a short gain vector is never overrun.
    std::vector<float> s(2, 0.0f);
    Spatial::PanRing(0.3f, Stereo(), true, 1.0f, s);
    EXPECT_EQ(s, std::vector<float>(2, 0.0f));
    std::vector<float> shortGains(1, 0.0f);
    // The angle is on the right-hand side, yet L gets the full gain: a speaker with no slot in the
    // vector drops out of the ring, and its share is not lost.
    Spatial::PanRing(-0.5f, Stereo(), false, 1.0f, shortGains);
    EXPECT_NEAR(shortGains[0], 1.0f, 1e-6f);
}

TEST(Spatial, ElevationTilt)
{
    std::vector<float> g = {0.6f, 0.8f, 0, 0, 0, 0};
    Spatial::ApplyElevationTilt(g, 0.3f, 1.0f, S51());
    EXPECT_EQ(g, (std::vector<float>{0.6f, 0.8f, 0, 0, 0, 0}));

    std::vector<float> t(12, 0.0f);
    t[0] = 1.0f; // L
    // At 90 degrees of elevation L hands all its power to the heights. An azimuth of 30 degrees is
    // 15 away from Ltf at 45, so t[8] must exceed t[9].
    Spatial::ApplyElevationTilt(t, 30.0f * kPi / 180, kPi / 2, S714());
    float heightPower = 0;
    for (int i = 8; i < 12; i++) heightPower += t[i] * t[i];
    EXPECT_NEAR(heightPower, 1.0f, 1e-5f);
    EXPECT_NEAR(t[0], 0.0f, 1e-6f);
    EXPECT_GT(t[8], t[9]); // towards Ltf

    std::vector<float> small(12, 0.0f);
    small[2] = 0.5f;
    Spatial::ApplyElevationTilt(small, 0.0f, 5e-5f, S714()); // below the threshold
    EXPECT_EQ(small[2], 0.5f);
    // The input power is 0.5 * 0.5 = 0.25, and a tilt may only move it between speakers; scaling
    // to unit power would give 1 here.
    Spatial::ApplyElevationTilt(small, 0.0f, 0.6f, S714()); // power kept, not renormalised
    EXPECT_NEAR(Power(small), 0.25f, 1e-6f);
}

TEST(Spatial, DecodeFOA)
{
    std::vector<float> m;
    Spatial::DecodeFOA(S51(), m);
    ASSERT_EQ(m.size(), 24u);
    const float n5 = 2.0f / 5;
    // One row per speaker, with columns in AmbiX order W, Y, Z, X. W is 1/5 for the five speakers
    // that count, and the others are 2/5 times the direction: for L at 30 degrees, sin = 0.5 and
    // cos = 0.866. Z is zero because the speakers are level, and the LFE row is empty.
    const float expectRows[6][4] = {
        {0.2f, n5 * 0.5f, 0, n5 * 0.8660254f},  {0.2f, -n5 * 0.5f, 0, n5 * 0.8660254f},
        {0.2f, 0, 0, n5},                       {0, 0, 0, 0},
        {0.2f, n5 * 0.9396926f, 0, n5 * -0.34202015f}, {0.2f, -n5 * 0.9396926f, 0, n5 * -0.34202015f},
    };
    for (int r = 0; r < 6; r++)
        for (int c = 0; c < 4; c++)
            EXPECT_NEAR(m[r * 4 + c], expectRows[r][c], 1e-6f) << r << "," << c;

    Spatial::DecodeFOA(AmbiX(), m);
    EXPECT_EQ(m, std::vector<float>(16, 0.0f));

    Spatial::DecodeFOA(S714(), m);
    ASSERT_EQ(m.size(), 48u);
    // Eleven speakers count once the LFE is left out. The heights sit at 36 degrees (0.628 rad),
    // so their horizontal terms shrink by cos(36) and Z gets sin(36).
    const float n11 = 2.0f / 11;
    EXPECT_NEAR(m[8 * 4 + 0], 1.0f / 11, 1e-6f); // Ltf
    EXPECT_NEAR(m[8 * 4 + 2], n11 * std::sin(0.62831855f), 1e-6f);
    EXPECT_NEAR(m[8 * 4 + 1], n11 * std::sin(0.78539819f) * std::cos(0.62831855f), 1e-6f);
    EXPECT_NEAR(m[11 * 4 + 3], n11 * std::cos(-2.3561945f) * std::cos(0.62831855f), 1e-6f);
}

TEST(Spatial, DiffuseHaloGain)
{
    struct Case { float d, p, q, expect; };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The values fit 0.72 * d * (0.68 + 0.32 * p) * (0.7 + 0.3 * q) with inputs clamped to 0..1
    // and the result capped at 0.67; the first row would otherwise be 0.72. NaN counts as 0 for
    // each input.
    const Case cases[] = {
        {1, 1, 1, 0.67f},
        {0, 1, 1, 0.0f},
        {0.5f, 0, 0, 0.72f * 0.5f * 0.68f * 0.7f},
        {0.5f, 0.5f, 0, 0.72f * 0.5f * 0.84f * 0.7f},
        {0.5f, -3, 7, 0.72f * 0.5f * 0.68f * 1.0f},
        {4, 0, 0, 0.72f * 0.68f * 0.7f},
        {-1, 1, 1, 0.0f},
        {nan, 1, 1, 0.0f},
        {0.5f, nan, nan, 0.72f * 0.5f * 0.68f * 0.7f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(Spatial::DiffuseHaloGain(c.d, c.p, c.q), c.expect, 1e-6f) << c.d << " " << c.p << " " << c.q;
}

TEST(Spatial, Xover2LowPass)
{
    Spatial::Xover2 x;
    x.setLP(250.0f, 48000.0f);
    // The gain at 0 Hz is the sum of the b coefficients over 1 + a1 + a2, so this checks that low
    // frequencies pass unchanged.
    EXPECT_NEAR((x.b0 + x.b1 + x.b2) / (1 + x.a1 + x.a2), 1.0f, 1e-4f);
    EXPECT_EQ(x.b0, x.b2);
    // Steady-state amplitude of sines: -3 dB at the corner, far down at 4 kHz.
    auto amplitude = [&](float hz) {
        x.setLP(250.0f, 48000.0f);
        float peak = 0;
        for (int i = 0; i < 48000; i++) {
            float y = x.process(std::sin(2 * kPi * hz * i / 48000.0f));
            // The first half second is skipped so that the start-up transient cannot raise the
            // measured peak.
            if (i > 24000) peak = std::max(peak, std::fabs(y));
        }
        return peak;
    };
    EXPECT_NEAR(amplitude(250.0f), 0.70710677f, 0.01f);
    // 4 kHz is four octaves above the corner; at 12 dB per octave the gain is about 1/256 =
    // 0.0039.
    EXPECT_LT(amplitude(4000.0f), 0.005f);
    EXPECT_NEAR(amplitude(20.0f), 1.0f, 0.01f);
    // Nonsense rates leave a pass-through.
    x.setLP(250.0f, 0.0f);
    // The filter has just run on a 20 Hz sine, so an exact 0.5 also shows that no old state leaks
    // into the output.
    EXPECT_EQ(x.process(0.5f), 0.5f);
}

TEST(Spatial, PanFromPolarLaw)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case { float x, y, ex, ey; };
    // Away from the corners, which stay put, the results fit a blend from front centre (0, 1) to
    // an edge point, weighted by the radius. For (0.5, 0.5) the radius is 0.7071 and the angle 45
    // degrees; the edge point is (1, 1 - 2 * 15 / 80) = (1, 0.625), so y = 0.7071 * 0.625 + 0.2929
    // = 0.7348. A non-finite input gives front centre.
    const Case cases[] = {
        {nan, 0, 0, 1},
        {0, std::numeric_limits<float>::infinity(), 0, 1},
        {1, 1, 1, 1},
        {-1, -1, -1, -1},
        {1, 0, 1, -0.5f},
        {-1, 0, -1, -0.5f},
        {0, -1, 0, -1},
        {0.5f, 0.5f, 0.70710677f, 0.7347679f},
        {0, 0, 0, 1},
        {0, 0.5f, 0, 1},          // straight ahead at half radius moves to the front edge
        {3, 0, 1, -0.5f},         // clamped first
        {0.25f, 0.9f, 0.4833533f, 1},
    };
    for (const Case& c : cases) {
        // PanFromPolarLaw rewrites its arguments in place, so it works on copies and the case
        // stays intact for the messages.
        float x = c.x, y = c.y;
        Spatial::PanFromPolarLaw(x, y);
        EXPECT_NEAR(x, c.ex, 2e-4f) << c.x << "," << c.y;
        EXPECT_NEAR(y, c.ey, 2e-4f) << c.x << "," << c.y;
        EXPECT_TRUE(x >= -1 && x <= 1 && y >= -1 && y <= 1);
    }
}

TEST(Spatial, GlobalsDefaultToZero)
{
    // These are process-wide values, so the check holds only if nothing has stored to them earlier
    // in the same run.
    EXPECT_EQ(Spatial::g_amount.load(), 0.0f);
    EXPECT_EQ(Spatial::g_diffuse.load(), 0.0f);
}
