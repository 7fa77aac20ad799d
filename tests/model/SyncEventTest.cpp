/*
 * Pins down how a SyncEvent behaves as a value: its equalizer limits, its defaults, what copies
 * share and what moves leave behind, and the curves a shape gives it. The curve tests depend on
 * one relation: the peak position is syncOffset divided by duration, and the 256 samples of a
 * curve span 0 to 1. ApplyShape sets the fields and curves together, while RebuildFromShape
 * recomputes the curves from the fields as they stand. Most checks compare floats exactly; the
 * cosine ends get a small tolerance.
 */
#include "model/SyncEvent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct EqCase {
    const char* what;
    SyncEvent::EventEQ in;
    SyncEvent::EventEQ want;
};

// Leaves bypass at its default, so the table covers the cuts and bells only.
SyncEvent::EventEQ Eq(float lo, float hi, SyncEvent::EventEQ::Bell b1, SyncEvent::EventEQ::Bell b2)
{
    SyncEvent::EventEQ e;
    e.lowCut = lo;
    e.highCut = hi;
    e.bell1 = b1;
    e.bell2 = b2;
    return e;
}

TEST(EventEQ, ClampTable)
{
    const SyncEvent::EventEQ::Bell d1{250, 0, 1}, d2{3000, 0, 1};
    // A cut of 0 means off, so zero and negative cuts end at 0 and are not raised to 20. Positive
    // cuts are limited first and ordered afterwards: 10 and 15 become 20 and 20. A NaN or infinite
    // bell field falls back to that bell's own default, such as 250 or 3000 for the frequency, and
    // not to the nearest limit. The swap moves gain and q along with the frequency.
    const EqCase cases[] = {
        {"defaults unchanged", Eq(0, 0, d1, d2), Eq(0, 0, d1, d2)},
        {"low cut raised to 20, high cut follows", Eq(10, 15, d1, d2), Eq(20, 20, d1, d2)},
        {"high cut below low cut follows it", Eq(5000, 1000, d1, d2), Eq(5000, 5000, d1, d2)},
        {"cuts clamped high", Eq(30000, 50000, d1, d2), Eq(16000, 20000, d1, d2)},
        {"negative cuts are off", Eq(-5, -1, d1, d2), Eq(0, 0, d1, d2)},
        {"bell clamped", Eq(0, 0, {30000, -40, 0.1f}, {30000, 40, 10}), Eq(0, 0, {16000, -18, 0.3f}, {16000, 18, 6})},
        {"bells swapped by frequency", Eq(0, 0, {3000, 3, 2}, {250, -3, 0.5f}), Eq(0, 0, {250, -3, 0.5f}, {3000, 3, 2})},
        {"NaN everywhere", Eq(kNaN, kNaN, {kNaN, kNaN, kNaN}, {kNaN, kNaN, kNaN}), Eq(0, 0, d1, d2)},
        {"infinities", Eq(kInf, -kInf, {kInf, -kInf, kInf}, {-kInf, kInf, -kInf}), Eq(0, 0, {250, 0, 1}, {3000, 0, 1})},
        {"bell below 20 Hz", Eq(0, 0, {5, 0, 1}, {3000, 0, 1}), Eq(0, 0, {20, 0, 1}, {3000, 0, 1})},
    };
    for (const EqCase& c : cases) {
        SyncEvent::EventEQ e = c.in;
        e.Clamp();
        // A NaN that survived Clamp would compare unequal and fail here, so the NaN rows need no
        // separate check.
        EXPECT_FALSE(e != c.want) << c.what << ": got " << e.lowCut << " " << e.highCut << " bell1 " << e.bell1.freq
                                  << "/" << e.bell1.gain << "/" << e.bell1.q << " bell2 " << e.bell2.freq << "/"
                                  << e.bell2.gain << "/" << e.bell2.q;
    }
}

TEST(EventEQ, ClampKeepsBypass)
{
    SyncEvent::EventEQ e;
    e.bypass = true;
    // Gives Clamp something to repair, so the flag is checked across a real correction.
    e.lowCut = kNaN;
    e.Clamp();
    EXPECT_TRUE(e.bypass);
}

TEST(EventEQ, InequalityIsExact)
{
    SyncEvent::EventEQ a, b;
    EXPECT_FALSE(a != a);
    EXPECT_FALSE(a != b);
    // The next float above 1: the smallest step must count as a change, so no tolerance is
    // allowed.
    b.bell2.q = std::nextafter(1.0f, 2.0f);
    EXPECT_TRUE(a != b);
    SyncEvent::EventEQ n;
    n.bell1.gain = kNaN;
    // NaN is unequal to itself, so settings that were never clamped can look changed even against
    // themselves.
    EXPECT_TRUE(n != n);
    SyncEvent::EventEQ by;
    by.bypass = true;
    EXPECT_TRUE(a != by);
}

TEST(SyncEventValue, NewEventDefaults)
{
    SyncEvent ev;
    EXPECT_EQ(ev.intensityScale, 1.0f);
    EXPECT_EQ(ev.fmtOverride, -1);
    EXPECT_EQ(ev.gain, 1.0f);
    EXPECT_EQ(ev.alloyMorph, 1.0f);
    EXPECT_EQ(ev.reverbSend, -1.0f);
    EXPECT_EQ(ev.scatterDensity, 20.0f);
    EXPECT_EQ(ev.scatterSeed, 1u);
    EXPECT_EQ(ev.groupOverride, -1);
    EXPECT_EQ(ev.panY, 1.0f);
    EXPECT_EQ(ev.sceneLink, -1);
    EXPECT_EQ(ev.sceneCrossfade, 1);
    EXPECT_EQ(ev.clipFadeIn, -1.0f);
    EXPECT_EQ(ev.clipPitchRate, 1.0f);
    EXPECT_EQ(ev.clipWeight, -1.0f);
    EXPECT_EQ(ev.userShapeIdx, -1);
    EXPECT_EQ(ev.eq.bell1.freq, 250.0f);
    EXPECT_EQ(ev.eq.bell2.freq, 3000.0f);
}

// Puts a non-default value into each kind of member the copy and move tests look at: text,
// vectors, shared pointers, a nested event and a curve sample. A member left empty here would pass
// those tests without proving anything.
SyncEvent RichEvent()
{
    SyncEvent ev;
    ev.time = 3;
    CopyText(ev.keywords, "door slam");
    ev.pinnedFiles = {"/a.wav", "/b.wav"};
    ev.pinnedFileIds = {"0123456789abcdef"};
    ev.bedLayerWeight = {0.5f};
    ev.alloyShapeFile = "/shape.wav";
    auto mem = std::make_shared<SyncEvent::ShapeMemory>();
    mem->shape = ShapeType::Bloom;
    ev.shapeMemory.push_back(mem);
    ev.preAlloy = std::make_shared<const LayerList>(2);
    SyncEvent inner;
    inner.pinnedFiles = {"/inner.wav"};
    ev.bounceSource.push_back(inner);
    ev.weight[10] = 0.25f;
    return ev;
}

TEST(SyncEventValue, CopySharesShapeMemoryAndPreAlloyDeepCopiesTheRest)
{
    SyncEvent a = RichEvent();
    SyncEvent b = a;
    ASSERT_EQ(b.shapeMemory.size(), 1u);
    // Equal addresses mean both events point at one ShapeMemory, so a change made through either
    // is seen by the other.
    EXPECT_EQ(b.shapeMemory[0].get(), a.shapeMemory[0].get());
    EXPECT_EQ(b.preAlloy.get(), a.preAlloy.get());
    // Different buffers with equal contents show a deep copy; the writes to b below confirm that a
    // stays untouched.
    EXPECT_NE(b.pinnedFiles.data(), a.pinnedFiles.data());
    EXPECT_EQ(b.pinnedFiles, a.pinnedFiles);
    EXPECT_NE(b.bounceSource.data(), a.bounceSource.data());
    EXPECT_EQ(b.bounceSource[0].pinnedFiles, a.bounceSource[0].pinnedFiles);
    b.pinnedFiles[0] = "/changed.wav";
    b.keywords[0] = 'X';
    b.weight[10] = 1.0f;
    EXPECT_EQ(a.pinnedFiles[0], "/a.wav");
    EXPECT_EQ(a.keywords[0], 'd');
    EXPECT_EQ(a.weight[10], 0.25f);

    SyncEvent c;
    c = a;
    EXPECT_EQ(c.shapeMemory[0].get(), a.shapeMemory[0].get());
    EXPECT_EQ(c.alloyShapeFile, "/shape.wav");
    // Assigns c to itself through an alias. An assignment that cleared its own vectors before
    // reading the source would leave c empty.
    SyncEvent& self = c;
    c = self;
    EXPECT_EQ(c.pinnedFiles.size(), 2u);
    EXPECT_EQ(c.shapeMemory.size(), 1u);
}

TEST(SyncEventValue, MoveEmptiesTheSource)
{
    SyncEvent a = RichEvent();
    // A plain pointer, because a's vector is empty after the move. Finding the same address in b
    // shows the object was handed over and not rebuilt.
    const auto* mem = a.shapeMemory[0].get();
    SyncEvent b = std::move(a);
    EXPECT_EQ(b.shapeMemory[0].get(), mem);
    EXPECT_TRUE(a.pinnedFiles.empty());
    EXPECT_TRUE(a.pinnedFileIds.empty());
    EXPECT_TRUE(a.shapeMemory.empty());
    EXPECT_TRUE(a.bounceSource.empty());
    // The standard leaves a moved-from string valid but unspecified, so emptiness is a stronger
    // promise that SyncEvent itself has to keep.
    EXPECT_TRUE(a.alloyShapeFile.empty());
    EXPECT_EQ(a.preAlloy, nullptr);

    SyncEvent c;
    c = std::move(b);
    EXPECT_EQ(c.pinnedFiles.size(), 2u);
    EXPECT_TRUE(b.pinnedFiles.empty());
    EXPECT_TRUE(b.bedLayerWeight.empty());
    EXPECT_EQ(b.preAlloy, nullptr);
}

TEST(EventShapes, ApplyShapeBloom)
{
    SyncEvent ev;
    ev.ApplyShape(ShapeType::Bloom, 0.4f);
    EXPECT_EQ(ev.shape, ShapeType::Bloom);
    EXPECT_EQ(ev.duration, 4.0f);
    EXPECT_EQ(ev.spread, 0.3f);
    EXPECT_EQ(ev.syncOffset, 2.0f);
    EXPECT_EQ(ev.weightCenter, 0.4f);
    EXPECT_EQ(ev.intensityMode, IntensityMode::FollowsPeak);
    // The 0.4 passed in ends up in weightCenter only; Bloom's weight curve stays flat at 0.5.
    for (float w : ev.weight)
        EXPECT_EQ(w, 0.5f);
    EXPECT_NEAR(ev.intensity[0], 0.0f, 1e-6);
    // The peak is 2 / 4 = 0.5, which is sample 127.5 of 0 to 255. It falls between two samples, so
    // both neighbours come close to 1 without having to reach it.
    EXPECT_GT(ev.intensity[127], 0.99f);
    EXPECT_GT(ev.intensity[128], 0.99f);
    EXPECT_NEAR(ev.intensity[255], 0.0f, 1e-6);
    for (int k = 1; k < 127; k++)
        EXPECT_GE(ev.intensity[k], ev.intensity[k - 1]);
}

TEST(EventShapes, ApplyShapeTable)
{
    struct Case { ShapeType s; float dur, spread, sync; int mode; float w0, i0, i255; };
    // The event starts with syncOffset 0.75 and intensityMode 1 so kept values show.
    const Case cases[] = {
        {ShapeType::Spot, 1.5f, 0.0f, 0.75f, 1, 0.7f, 0.65f, 0.65f},
        {ShapeType::Contour, 4.0f, 0.3f, 0.0f, 2, 0.5f, 0.5f, 0.5f},
        {ShapeType::Fill, 8.0f, 0.1f, 0.75f, 2, 0.5f, 0.5f, 0.5f},
        {ShapeType::Scatter, 4.0f, 0.5f, 2.0f, 0, 0.7f, 0.0f, 0.0f},
        {ShapeType::Clip, 2.0f, 0.0f, 0.75f, 1, 0.5f, 1.0f, 1.0f},
        {ShapeType::Bed, 8.0f, 0.0f, 0.75f, 2, 0.5f, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SyncEvent ev;
        ev.syncOffset = 0.75f;
        ev.intensityMode = IntensityMode::EmptyFill;
        ev.userShapeIdx = 3;
        ev.ApplyShape(c.s, 0.7f);
        SCOPED_TRACE(ShapeName(c.s));
        EXPECT_EQ(ev.duration, c.dur);
        EXPECT_EQ(ev.spread, c.spread);
        EXPECT_EQ(ev.syncOffset, c.sync);
        EXPECT_EQ((int)ev.intensityMode, c.mode); // the stored number
        // Applying a built-in shape drops the user shape 3 set above; otherwise RebuildFromShape
        // would leave the curves alone.
        EXPECT_EQ(ev.userShapeIdx, -1);
        EXPECT_EQ(ev.weight[0], c.w0);
        EXPECT_NEAR(ev.intensity[0], c.i0, 1e-6);
        EXPECT_NEAR(ev.intensity[255], c.i255, 1e-6);
        EXPECT_EQ(ev.intensityScale, c.s == ShapeType::Scatter ? 0.5f : 1.0f);
    }
}

TEST(EventShapes, RaisedCosineEnds)
{
    Curve w, i;
    // With the peak at 0 there is no rising part, and with the peak at 1 no falling part. Either
    // way the curve must reach both 1 and 0 without dividing by the empty side.
    BuildShapeCurves(ShapeType::Scatter, 0.3f, 0.0f, w, i);
    EXPECT_NEAR(i[0], 1.0f, 1e-6);
    EXPECT_NEAR(i[255], 0.0f, 1e-6);
    EXPECT_EQ(w[100], 0.3f);
    BuildShapeCurves(ShapeType::Scatter, 0.3f, 1.0f, w, i);
    EXPECT_NEAR(i[0], 0.0f, 1e-6);
    EXPECT_NEAR(i[255], 1.0f, 1e-6);
    // All three act as a peak at 0. The value 0.0005 lies well before the second sample, which
    // sits at 1/255 or about 0.004.
    for (float peak : {std::numeric_limits<float>::quiet_NaN(), -1.0f, 0.0005f}) {
        BuildShapeCurves(ShapeType::Bloom, 0.3f, peak, w, i);
        EXPECT_NEAR(i[0], 1.0f, 1e-6) << peak;
        EXPECT_NEAR(i[255], 0.0f, 1e-6) << peak;
    }
    BuildShapeCurves(ShapeType::Bloom, 0.3f, 5.0f, w, i); // peak beyond the end rises
    EXPECT_NEAR(i[255], 1.0f, 1e-6);
    // A number outside the enum still fills both curves: the weight takes the given centre and the
    // intensity is flat at 0.5.
    BuildShapeCurves((ShapeType)42, 0.3f, 0.5f, w, i);
    EXPECT_EQ(w[0], 0.3f);
    EXPECT_EQ(i[0], 0.5f);
}

TEST(EventShapes, RebuildFromShapeFollowsPeakOnlyInMode0)
{
    SyncEvent ev;
    ev.ApplyShape(ShapeType::Bloom, 0.5f);
    ev.syncOffset = 1.0f; // peak at 0.25
    ev.RebuildFromShape();
    int peakIdx = 0;
    // The strict comparison keeps the first of equal maxima. The peak at 0.25 maps to 0.25 * 255 =
    // 63.75, hence 64 give or take one.
    for (int k = 1; k < 256; k++)
        if (ev.intensity[k] > ev.intensity[peakIdx]) peakIdx = k;
    EXPECT_NEAR(peakIdx, 64, 1);

    Curve before = ev.intensity;
    ev.intensityMode = IntensityMode::Drawn;
    // Would move the peak to 3 / 4, so an unchanged curve proves the rebuild left it alone.
    ev.syncOffset = 3.0f;
    ev.RebuildFromShape();
    EXPECT_EQ(ev.intensity, before);

    ev.intensityMode = IntensityMode::FollowsPeak;
    // Index 0 already counts as a user shape and blocks the rebuild; -1 lets it run again.
    ev.userShapeIdx = 0;
    ev.RebuildFromShape();
    EXPECT_EQ(ev.intensity, before);

    ev.userShapeIdx = -1;
    // The offset is still 3, and dividing it by 0 would give infinity. A peak past the end makes a
    // curve that only rises, with about 0.5 in the middle, so the check on sample 128 tells the
    // two apart.
    ev.duration = 0.0f; // peak 0.5 when the length is unusable
    ev.RebuildFromShape();
    EXPECT_GT(ev.intensity[128], 0.99f);
}

} // namespace
