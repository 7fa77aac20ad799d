/*
 * Draws curve lanes, weight bands and coverage rails in a headless ImGui frame and checks the
 * vertices, colours and bounds that result, next to direct checks of the arithmetic behind them.
 * Lane holds one set of arguments and passes them either to the memoised drawing or to the one
 * that computes every time, and Drawn cuts out the vertices a body adds. Whether a frame was
 * replayed shows only in the global counter g_drawMemoReplays, so the tests compare its value
 * before and after. A lane must be drawn for some frames with the same arguments before a replay
 * can be expected.
 */
#include "ui/events/CurveLane.h"

#include "model/SyncEvent.h"
#include "tests/support/ImGuiHarness.h"
#include "ui/widgets/DrawMemo.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/WeightColors.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace {

// The lane's parts share this colour and differ in alpha, 30 for the fill and 140 for the line,
// which is how the tests find each of them.
const ImU32 kPlain = IM_COL32(60, 200, 120, 255);

// The value equals the fraction along the lane, so expected values can be read off: x = 250 in a
// lane from 100 to 400 is 0.5.
Curve Ramp()
{
    Curve c;
    for (int i = 0; i < kCurvePoints; i++) c[(size_t)i] = (float)i / 255.0f;
    return c;
}

struct Lane {
    Curve curve = Ramp();
    float xStart = 100, xEnd = 400, top = 50, height = 40, clipMin = 0, clipMax = 1280;
    bool emphasised = false, weightColoured = false;
    float scale = 1, offset = 0, alpha = 1;
    std::vector<float> coverage;
    float railX = 20;
    void Draw(bool memo = true) const
    {
        // Both functions take the same arguments. Tests that count vertices or measure bounds pass
        // false, so their outcome can't depend on what the memo already holds.
        auto draw = memo ? DrawCurveLane : DrawCurveLaneMade;
        draw(ImGui::GetWindowDrawList(), curve, xStart, xEnd, top, height, clipMin, clipMax, kPlain, emphasised,
             scale, offset, weightColoured, alpha, coverage.empty() ? nullptr : coverage.data(),
             (int)coverage.size(), railX);
    }
};

// Vertices the body added to the window's draw list.
std::vector<ImDrawVert> Drawn(ImGuiHarness& h, const std::function<void()>& body)
{
    std::vector<ImDrawVert> out;
    h.Frame([&] {
        ImDrawList* l = ImGui::GetWindowDrawList();
        // The window's list may already hold vertices, so only those from this index on belong to
        // the body.
        const int from = l->VtxBuffer.Size;
        body();
        // Copied while the frame is still open, because ImGui reuses the buffer for the next
        // frame.
        out.assign(l->VtxBuffer.Data + from, l->VtxBuffer.Data + l->VtxBuffer.Size);
    });
    return out;
}

float Length(ImVec2 v) { return std::sqrt(v.x * v.x + v.y * v.y); }

} // namespace

TEST(CurveLane, AboutOneHundredTwentySegmentsWhateverTheWidth)
{
    struct Case {
        float width;
        int step, segments;
    };
    // The step is a 120th of the width in whole pixels but at least 2, and the segments are the
    // whole steps that fit. 359 px gives step 2 and 179 segments, 360 px gives step 3 and 120.
    // Very narrow lanes get few segments or none, and the count stays at 120 for a huge width.
    const Case cases[] = {{300, 2, 150}, {1200, 10, 120}, {359, 2, 179}, {360, 3, 120},
                          {7, 2, 3},     {1, 2, 0},       {1e9f, 8333333, 120}};
    for (const Case& c : cases) {
        CurveSteps s = CurveLaneSteps(c.width);
        EXPECT_EQ(s.step, c.step) << c.width;
        EXPECT_EQ(s.segments, c.segments) << c.width;
    }
    // Plain lanes: one quadrilateral of fill per segment.
    ImGuiHarness h;
    for (float width : {300.0f, 1200.0f}) {
        Lane lane;
        lane.xEnd = lane.xStart + width;
        // The wide lane ends at x = 1300, past the default clip of 1280, which would cut off its
        // last segments and spoil the count.
        lane.clipMax = 2000;
        const ImU32 fill = Col::WithAlpha(kPlain, 30);
        h.Frame([&] { lane.Draw(false); });
        EXPECT_EQ(h.CountVertices(fill), (width == 300.0f ? 150 : 120) * 4) << width;
    }
}

TEST(CurveLane, ValuesFollowScaleAndOffsetClampedToTheLane)
{
    const Curve ramp = Ramp();
    struct Case {
        float x, scale, offset, want;
    };
    // The value is curve x scale + offset, held between 0 and 1: at x = 400 a scale of 2 gives 2
    // and so 1, and an offset of -0.5 at the left end gives 0. A scale that is not a number gives
    // 0.
    const Case cases[] = {
        {100, 1, 0, 0},      {400, 1, 0, 1},      {250, 1, 0, 0.5f},  {250, 0, 0.5f, 0.5f},
        {400, 2, 0, 1},      {100, 1, -0.5f, 0},  {250, std::nanf(""), 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(CurveLaneValue(ramp, c.x, 100, 400, c.scale, c.offset), c.want, 1e-5f) << c.x << " " << c.scale;

    // Scale 0 and offset 0.5: a flat line at mid-height over the visible part.
    ImGuiHarness h;
    Lane flat;
    flat.scale = 0;
    flat.offset = 0.5f;
    flat.clipMin = 150;
    h.Frame([&] { flat.Draw(false); });
    ImVec4 fill = h.BoundsOf(Col::WithAlpha(kPlain, 30));
    // The lane spans y from 50 to 90, so a value of 0.5 lies at 70 and the fill reaches from there
    // to the floor. Its left edge is at clipMin and not at xStart, since hidden parts are not
    // drawn.
    EXPECT_EQ(fill.y, 70.0f);
    EXPECT_EQ(fill.w, 90.0f);
    EXPECT_EQ(fill.x, 150.0f);
    ImVec4 line = h.BoundsOf(Col::WithAlpha(kPlain, 140));
    EXPECT_NEAR(line.y, 70.0f, 1.0f);
    EXPECT_NEAR(line.w, 70.0f, 1.0f);
}

TEST(CurveLane, NothingForNarrowOrHiddenEventsAndNoMemoUnderEightPixels)
{
    ImGuiHarness h;
    struct Case {
        const char* what;
        float xStart, xEnd, clipMin, clipMax;
        bool draws, replays;
    };
    // What counts for the memo is the visible width, not the event's: 400 - 393 = 7 px is drawn
    // but computed each time, 400 - 392 = 8 px is replayed. In the third row the view ends exactly
    // where the lane starts, so nothing is visible.
    const Case cases[] = {
        {"narrower than 2 px", 100, 101.9f, 0, 1280, false, false},
        {"left of the view", 100, 400, 500, 1280, false, false},
        {"right of the view", 100, 400, 0, 100, false, false},
        {"7 px visible", 100, 400, 393, 1280, true, false},
        {"8 px visible", 100, 400, 392, 1280, true, true},
        {"whole", 100, 400, 0, 1280, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lane lane;
        lane.xStart = c.xStart;
        lane.xEnd = c.xEnd;
        lane.clipMin = c.clipMin;
        lane.clipMax = c.clipMax;
        const uint64_t before = g_drawMemoReplays;
        size_t drawn = 0;
        // Three identical frames give exactly one replay, since the earlier ones have to be
        // computed before there is something to repeat.
        for (int frame = 0; frame < 3; frame++) drawn = Drawn(h, [&] { lane.Draw(); }).size();
        EXPECT_EQ(drawn > 0, c.draws);
        EXPECT_EQ(g_drawMemoReplays - before, c.replays ? 1u : 0u);
    }
}

TEST(CurveLane, ReplayedLaneMatchesTheComputedOneAndRedrawsWhenItsCurveChanges)
{
    ImGuiHarness h;
    Lane lane;
    // Weight colours and coverage are switched on so that the edits below change something this
    // lane really draws.
    lane.weightColoured = true;
    lane.coverage = std::vector<float>(40, 0.5f);
    lane.top = 333; // a key no other test uses
    std::vector<ImDrawVert> frames[4];
    for (int f = 0; f < 3; f++) frames[f] = Drawn(h, [&] { lane.Draw(); });
    ASSERT_FALSE(frames[0].empty());
    ASSERT_EQ(frames[2].size(), frames[0].size());
    // Compared byte by byte, so a replay has to match in position, texture coordinate and colour
    // and not merely look alike.
    EXPECT_EQ(memcmp(frames[2].data(), frames[0].data(), frames[0].size() * sizeof(ImDrawVert)), 0);
    // An edited curve, coverage or weight colour is drawn anew.
    const uint32_t saved = g_weightHigh;
    // Each edit changes one input while the position and size stay the same, so the memo has to
    // notice the content. The weight colour is a global and not an argument, and must count as
    // well.
    const std::function<void()> edits[] = {
        [&] { lane.curve[200] = 0.0f; },
        [&] { lane.coverage[3] = 1.0f; },
        [&] { g_weightHigh = IM_COL32(255, 0, 0, 255); },
    };
    for (const auto& edit : edits) {
        // Brings the lane's present state into the memo. The next frame has to be a replay, or the
        // unchanged counter after the edit would prove nothing.
        for (int f = 0; f < 3; f++) Drawn(h, [&] { lane.Draw(); });
        const uint64_t before = g_drawMemoReplays;
        Drawn(h, [&] { lane.Draw(); });
        ASSERT_EQ(g_drawMemoReplays - before, 1u);
        edit();
        Drawn(h, [&] { lane.Draw(); });
        EXPECT_EQ(g_drawMemoReplays - before, 1u);
    }
    g_weightHigh = saved;
}

TEST(CurveLane, WeightColouredLaneBelowTheLowEndIsAllLowColour)
{
    ImGuiHarness h;
    Lane lane;
    // The curve is constant and no coverage is given, so there is no rail to bring in another
    // colour and every vertex can be checked. The mask drops the alpha, which varies within the
    // band.
    lane.curve.fill(0.05f);
    lane.weightColoured = true;
    std::vector<ImDrawVert> v = Drawn(h, [&] { lane.Draw(false); });
    ASSERT_FALSE(v.empty());
    for (const ImDrawVert& x : v) ASSERT_EQ(x.col & 0xFFFFFFu, g_weightLow & 0xFFFFFFu);
    // Fill at 50, the band's core at 150 and its soft edges at 0.
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(g_weightLow, 50)));
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(g_weightLow, 150)));
}

TEST(CurveLane, BandNormalsMitreInnerPointsUpToTwiceTheHalfWidth)
{
    const float hw = 1.0f;
    struct Case {
        const char* what;
        std::vector<ImVec2> points;
        float length;
    };
    // At an inner point the normal is lengthened so that the band keeps its width round the
    // corner: a right angle needs 1 / cos 45°, the square root of 2. For a line that turns back
    // this would grow without bound, hence the limit of twice the half width. Repeated points have
    // no direction but still give a normal of the plain length.
    const Case cases[] = {
        {"straight", {{0, 0}, {10, 0}, {20, 0}}, hw},
        {"right angle", {{0, 0}, {10, 0}, {10, 10}}, hw * std::sqrt(2.0f)},
        {"turns back", {{0, 0}, {10, 0}, {0, 0.01f}}, 2 * hw},
        {"repeated point", {{0, 0}, {0, 0}, {0, 0}}, hw},
    };
    for (const Case& c : cases) EXPECT_NEAR(Length(BandNormal(c.points.data(), 3, 1, hw)), c.length, 1e-4f) << c.what;
    const ImVec2 p[2] = {{0, 0}, {10, 0}};
    // An end point has a single neighbour, so its normal is that of the one segment, at right
    // angles to it with no lengthening.
    const ImVec2 n = BandNormal(p, 2, 0, hw);
    EXPECT_FLOAT_EQ(n.x, 0.0f);
    EXPECT_FLOAT_EQ(n.y, hw);

    // Three points make 4 vertices each and 2 x 18 indices; outer vertices are clear.
    ImGuiHarness h;
    // The first segment is level, so the first point's normal is vertical and the y differences
    // checked below are the band's true widths.
    const ImVec2 pts[3] = {{100, 100}, {150, 100}, {200, 120}};
    const float values[3] = {0.0f, 0.5f, 1.0f};
    int idx = 0;
    std::vector<ImDrawVert> v = Drawn(h, [&] {
        ImDrawList* l = ImGui::GetWindowDrawList();
        const int from = l->IdxBuffer.Size;
        WeightCurveBand(l, pts, values, 3, 1.0f, 3.0f, 200.0f);
        idx = l->IdxBuffer.Size - from;
    });
    ASSERT_EQ(v.size(), 12u);
    // Two segments, each with three quadrilaterals of 6 indices: a soft edge, the core and the
    // other soft edge.
    EXPECT_EQ(idx, 36);
    EXPECT_EQ(v[0].col >> 24, 0u);
    EXPECT_EQ(v[1].col >> 24, 200u);
    EXPECT_EQ(v[1].col & 0xFFFFFFu, g_weightLow & 0xFFFFFFu);
    // The third point's vertices start at index 8, so 9 is in its core. Its value of 1 takes the
    // high colour, as the first point's 0 takes the low one.
    EXPECT_EQ(v[9].col & 0xFFFFFFu, g_weightHigh & 0xFFFFFFu);
    EXPECT_FLOAT_EQ(v[2].pos.y - v[1].pos.y, 2.0f); // core = thickness - 1
    EXPECT_FLOAT_EQ(v[3].pos.y - v[0].pos.y, 4.0f); // plus a pixel each side
}

TEST(CurveLane, CoverageRailNeedsTwoValuesAndDrawsOnlyFilledSegments)
{
    ImGuiHarness h;
    const ImU32 groove = Col::WithAlpha(Col::TextDim, 40);
    auto rail = [&](std::vector<float> values) {
        h.Frame([&] { CoverageRail(ImGui::GetWindowDrawList(), 10, 100, 200, 16, values.data(), (int)values.size(), 1); });
    };
    // Matches the text colour whatever its alpha, from 90 up, so fainter uses of that colour don't
    // count as bars.
    auto barCount = [&] {
        int n = 0;
        for (ImU32 c : h.Colours())
            if ((c & 0xFFFFFFu) == (Col::Text & 0xFFFFFFu) && (c >> 24) >= 90) n++;
        return n;
    };
    // One value draws nothing at all, not even the groove, whereas forty zeros draw the groove
    // without bars.
    rail({0.7f});
    EXPECT_FALSE(h.HasColour(groove));
    rail(std::vector<float>(40, 0.0f));
    EXPECT_TRUE(h.HasColour(groove));
    EXPECT_EQ(barCount(), 0);
    // Full at the bottom segment only (values 0 and 1), not a number elsewhere.
    std::vector<float> values(40, std::nanf(""));
    // Forty values over 20 segments make two for each, and segment 0 lies at the bottom. Its 3 is
    // above the range and reads as a full 1, while the segments that hold only NaN read as 0 and
    // get no bar.
    values[0] = 0.0f;
    values[1] = 3.0f;
    rail(values);
    ImVec4 bar = h.BoundsOf(Col::WithAlpha(Col::Text, 220));
    EXPECT_NEAR(bar.y, 100 + 190 + 1, 0.6f); // slot 10 px, bar 8 px, centred
    EXPECT_NEAR(bar.w, 100 + 200 - 1, 0.6f);
    EXPECT_NEAR(bar.z, 10 + 2 + 13, 0.6f);
    EXPECT_EQ(CoverageSegmentValue(values.data(), 40, 0), 1.0f);
    EXPECT_EQ(CoverageSegmentValue(values.data(), 40, 1), 0.0f);
    // Fewer values than segments: each segment still reads one value.
    const float three[3] = {0.2f, 0.4f, 0.6f};
    // With 3 values for 20 segments, the last segment reads index 19 x 3 / 20, which rounds down
    // to 2, the last value.
    EXPECT_FLOAT_EQ(CoverageSegmentValue(three, 3, 0), 0.2f);
    EXPECT_FLOAT_EQ(CoverageSegmentValue(three, 3, 19), 0.6f);
}

TEST(CurveLane, WhichEventsHaveADrawableCurve)
{
    struct Case {
        ShapeType shape;
        bool muted, weightAny;
        IntensityMode mode;
        bool want;
    };
    // A muted event never has a curve, nor do Spot, Clip and an unknown shape. Fill and Bed go by
    // weightAny. Scatter without weights needs the Drawn mode. Bloom has a curve only while
    // weightAny is off. Contour has one without weights, but once weightAny is set it needs Drawn.
    const Case cases[] = {
        {ShapeType::Spot, false, false, IntensityMode::Drawn, false},
        {ShapeType::Clip, false, false, IntensityMode::Drawn, false},
        {ShapeType::Fill, true, false, IntensityMode::Drawn, false},
        {ShapeType::Fill, false, true, IntensityMode::FollowsPeak, true},
        {ShapeType::Bed, false, true, IntensityMode::FollowsPeak, true},
        {ShapeType::Scatter, false, false, IntensityMode::FollowsPeak, false},
        {ShapeType::Scatter, false, false, IntensityMode::EmptyFill, false},
        {ShapeType::Scatter, false, false, IntensityMode::Drawn, true},
        {ShapeType::Bloom, false, false, IntensityMode::FollowsPeak, true},
        {ShapeType::Bloom, false, true, IntensityMode::Drawn, false},
        {ShapeType::Bloom, true, false, IntensityMode::FollowsPeak, false},
        {ShapeType::Contour, false, false, IntensityMode::FollowsPeak, true},
        {ShapeType::Contour, false, true, IntensityMode::FollowsPeak, false},
        {ShapeType::Contour, false, true, IntensityMode::Drawn, true},
        {(ShapeType)42, false, false, IntensityMode::Drawn, false},
    };
    for (const Case& c : cases) {
        SyncEvent e;
        e.shape = c.shape;
        e.muted = c.muted;
        // Set by hand while the weight curve stays empty, so the answer has to come from this flag
        // and not from the curve's points.
        e.weightAny = c.weightAny;
        e.intensityMode = c.mode;
        EXPECT_EQ(EventHasDrawableCurve(e), c.want)
            << (int)c.shape << " muted " << c.muted << " any " << c.weightAny << " mode " << (int)c.mode;
    }
}
