#include "ui/events/CurvePaint.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

Curve Flat(float v)
{
    Curve c;
    c.fill(v);
    return c;
}

// Indices of the samples that differ between two curves, as first..last.
void Changed(const Curve& a, const Curve& b, int* first, int* last)
{
    *first = INT_MAX;
    *last = INT_MIN;
    for (int i = 0; i < kCurvePoints; i++)
        if (a[(size_t)i] != b[(size_t)i]) {
            *first = std::min(*first, i);
            *last = std::max(*last, i);
        }
}

} // namespace

TEST(CurvePaint, FirstDabSetsItsCentreAndBlendsTwoEitherSide)
{
    Curve c = Flat(0.0f);
    int lo = INT_MAX, hi = INT_MIN;
    PaintCurveStroke(c, 100.5f / 256.0f, 0.9f, -1.0f, 0.0f, lo, hi); // centre sample 100
    int first = 0, last = 0;
    Changed(c, Flat(0.0f), &first, &last);
    EXPECT_EQ(first, 98);
    EXPECT_EQ(last, 102);
    EXPECT_EQ(c[100], 0.9f);
    EXPECT_FLOAT_EQ(c[99], 0.9f * 8.0f / 9.0f);
    EXPECT_FLOAT_EQ(c[98], 0.9f * 5.0f / 9.0f);
    EXPECT_EQ(lo, 97); // the dirty range covers the weight-0 ends too
    EXPECT_EQ(hi, 103);

    // At the very end (x = 1, centre 256) only the last samples move.
    Curve end = Flat(0.0f);
    lo = INT_MAX, hi = INT_MIN;
    PaintCurveStroke(end, 1.0f, 1.0f, -1.0f, 0.0f, lo, hi);
    Changed(end, Flat(0.0f), &first, &last);
    EXPECT_EQ(first, 254);
    EXPECT_EQ(last, 255);
    EXPECT_EQ(lo, 253);
    EXPECT_EQ(hi, 255);
    // Far outside: nothing changes, but the range still widens.
    Curve outside = Flat(0.0f);
    lo = 10, hi = 20;
    PaintCurveStroke(outside, 3.0f, 1.0f, -1.0f, 0.0f, lo, hi);
    EXPECT_EQ(outside, Flat(0.0f));
    EXPECT_EQ(lo, 10);
    EXPECT_EQ(hi, 255);
}

TEST(CurvePaint, FastStrokeLeavesNoGap)
{
    Curve c = Flat(0.0f);
    int lo = INT_MAX, hi = INT_MIN;
    // Two dabs a sample travelled: 409 dabs from 0.1 to 0.9, the start not repainted.
    PaintCurveStroke(c, 0.9f, 1.0f, 0.1f, 1.0f, lo, hi);
    for (int k = 0; k < kCurvePoints; k++) {
        if (k >= 26 && k <= 230) {
            EXPECT_GT(c[(size_t)k], 0.99f) << k;
        } else if (k <= 23 || k > 232) {
            EXPECT_EQ(c[(size_t)k], 0.0f) << k;
        }
    }
    EXPECT_EQ(lo, 23); // the first dab is one step past 0.1: centre 26
    EXPECT_EQ(hi, 233);
    // A slow move paints one dab at the new point only.
    Curve slow = Flat(0.0f);
    lo = INT_MAX, hi = INT_MIN;
    PaintCurveStroke(slow, 0.501f, 0.5f, 0.5f, 0.2f, lo, hi);
    EXPECT_EQ(slow[128], 0.5f);
    EXPECT_EQ(lo, 125);
    EXPECT_EQ(hi, 131);
}

TEST(CurvePaint, SmoothingSpreadsASpikeAndKeepsFlatCurvesAndOutsideSamples)
{
    // A constant curve stays constant (to rounding).
    Curve flat = Flat(0.4f);
    SmoothCurveRange(flat, 0, 255);
    for (float v : flat) EXPECT_NEAR(v, 0.4f, 1e-6f);

    // One spike spreads three samples each way per pass: 13 samples after two.
    Curve spike = Flat(0.0f);
    spike[128] = 1.0f;
    SmoothCurveRange(spike, 0, 255);
    int first = 0, last = 0;
    Changed(spike, Flat(0.0f), &first, &last);
    EXPECT_EQ(first, 122);
    EXPECT_EQ(last, 134);
    float sum = 0;
    for (float v : spike) sum += v;
    EXPECT_NEAR(sum, 1.0f, 1e-5f); // a normalised kernel moves nothing away

    // Samples beside the range are read but never written.
    Curve edge = Flat(0.0f);
    edge[99] = 1.0f;
    SmoothCurveRange(edge, 100, 110);
    EXPECT_EQ(edge[99], 1.0f);
    EXPECT_GT(edge[100], 0.0f);
    EXPECT_EQ(edge[98], 0.0f);

    // Ranges wholly outside the curve, or reversed, change nothing.
    const struct {
        int first, last;
    } none[] = {{300, 400}, {-10, -1}, {50, 40}};
    for (auto r : none) {
        Curve c = spike;
        SmoothCurveRange(c, r.first, r.last);
        EXPECT_EQ(c, spike) << r.first << ".." << r.last;
    }
    // A range reaching past the ends is limited to them.
    Curve wide = Flat(0.0f);
    wide[0] = 1.0f;
    SmoothCurveRange(wide, -5, 1000);
    EXPECT_GT(wide[6], 0.0f);
    EXPECT_LT(wide[0], 1.0f);
}
