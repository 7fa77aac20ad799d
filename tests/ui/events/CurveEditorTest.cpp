// The curve editor headless: its geometry, Alt strokes (one undo step each,
// smoothed where they painted), the vertical drag without Alt, read-only
// editors and the value scale.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"

#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/events/CurveEditor.h"
#include "ui/widgets/Fonts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

// Runs the editor over the weight curve of event 0, one frame per Draw. Mouse and modifier state
// is set between frames and takes effect at the next Draw, which leaves that frame's outcome in
// painted and delta.
struct CurveEditorTest : ::testing::Test {
    ImGuiHarness h{ImVec2(800, 400)};
    ImVec2 pos{100.0f, 50.0f}, size{400.0f, 120.0f};
    bool readOnly = false;
    float scale = 1.0f, offset = 0.0f;
    float delta = 0.0f;
    bool painted = false;

    void SetUp() override
    {
        ResetSessionForTest();
        // The stroke is kept outside the editor and the fixture, so one left open by an earlier
        // test would carry on into this one.
        ResetCurveEditorStroke();
        eng.events.push_back(SyncEvent());
    }
    void TearDown() override
    {
        h.Modifiers(false, false, false);
        ResetCurveEditorStroke();
        ResetSessionForTest();
    }
    // Looked up at each use, so no reference is held across changes to the event list. It relies
    // on the event added in SetUp.
    Curve& C() { return eng.events[0].weight; }
    void Draw()
    {
        h.Frame([&] {
            painted = EditableCurve("##cW", C(), IM_COL32(255, 255, 255, 255), nullptr, readOnly, true, pos, size,
                                    offset, scale, 1.0f, &delta, nullptr, 0, false);
        });
    }
    // Screen point of fraction u along the plot and value v.
    ImVec2 At(float u, float v) const
    {
        // Screen y grows downwards, so v is turned over: 1 is the plot's top edge and 0 its
        // bottom.
        const CurvePlot p = CurvePlotRect(pos, size);
        return ImVec2(p.min.x + u * (p.max.x - p.min.x), p.min.y + (1.0f - v) * (p.max.y - p.min.y));
    }
    void Move(ImVec2 p)
    {
        h.MoveMouse(p.x, p.y);
        Draw();
    }
    // Fraction 1 would give index 256, so it is held at the last point. Fraction 0.2 gives 51, the
    // point read after the undo below.
    float Sample(float u) { return C()[(size_t)std::min(255, (int)(u * 256.0f))]; }
    float Peak() { return *std::max_element(C().begin(), C().end()); }
};

TEST_F(CurveEditorTest, Geometry)
{
    h.Frame([] {});
    const CurvePlot p = CurvePlotRect(ImVec2(10, 20), ImVec2(200, 100));
    // The plot is inset by 4.9 px at the left, 6.9 at the top and 3.9 at the right and bottom: 210
    // - 3.9 = 206.1, which leaves a width of 191.2.
    EXPECT_NEAR(p.min.x, 14.9f, 1e-4f);
    EXPECT_NEAR(p.min.y, 26.9f, 1e-4f);
    EXPECT_NEAR(p.max.x, 206.1f, 1e-4f);
    EXPECT_NEAR(p.max.y, 116.1f, 1e-4f);
    EXPECT_NEAR(CurveLaneTimeX(ImVec2(10, 20), ImVec2(200, 100), 0.5f), 14.9f + 0.5f * 191.2f, 1e-3f);
    // Degenerate editors still have a plot one pixel wide.
    const CurvePlot tiny = CurvePlotRect(ImVec2(10, 20), ImVec2(2, 2));
    EXPECT_GE(tiny.max.x - tiny.min.x, 1.0f);
    EXPECT_GE(tiny.max.y - tiny.min.y, 1.0f);
    h.Frame([] {
        const ImVec2 slot = CurveToggleSlot(ImVec2(10, 20), ImVec2(200, 100), 1.0f);
        EXPECT_EQ(slot.x, std::floor(slot.x));
        EXPECT_LT(slot.x, 209.0f - 3.0f - 16.0f - 4.0f);
        EXPECT_EQ(slot.y, 27.0f); // centred on the top band row (0.9)
    });
}

TEST_F(CurveEditorTest, AnAltStrokeIsOneUndoStepSmoothedAtItsEnd)
{
    // Alt has to be down before the button is pressed for the press to begin a stroke.
    h.Modifiers(false, false, true);
    Move(At(0.2f, 0.8f));
    h.MouseDown(0);
    Draw();
    EXPECT_TRUE(painted);
    // The plot is 120 - 10.8 = 109.2 px high, so a pixel is worth about 0.009, just inside the
    // tolerance.
    EXPECT_NEAR(Peak(), 0.8f, 0.01f); // the pointer is floored to whole pixels
    for (float u = 0.25f; u <= 0.6f; u += 0.05f)
        Move(At(u, 0.8f));
    // Copied while the button is still down, so any difference after the release comes from the
    // smoothing and not from more painting.
    const Curve before = C();
    h.MouseUp(0);
    Draw();
    EXPECT_FALSE(painted);
    EXPECT_NE(C(), before) << "smoothed on release";
    // The stroke painted over many frames, yet a single undo must bring back the empty curve.
    EXPECT_EQ(g_undoStack.size(), 1u);
    EXPECT_TRUE(ui.projectModified);
    ASSERT_TRUE(Undo());
    EXPECT_FLOAT_EQ(eng.events.View()[0].weight[51], 0.0f);
}

TEST_F(CurveEditorTest, ReleasingAltEndsTheStrokeAndTheDragReportsItsDelta)
{
    h.Modifiers(false, false, true);
    Move(At(0.2f, 0.5f));
    h.MouseDown(0);
    Draw();
    Move(At(0.4f, 0.5f));
    const Curve before = C();
    // The button stays down. This frame closes the stroke, and the pointer's new position is not
    // painted.
    h.Modifiers(false, false, false);
    Move(At(0.5f, 0.5f));
    EXPECT_FALSE(painted);
    EXPECT_NE(C(), before) << "the painted range is smoothed when Alt is let go";
    const Curve after = C();
    // Still held, without Alt: the movement is reported, nothing painted.
    h.MoveMouse(At(0.5f, 0.5f).x, At(0.5f, 0.5f).y + 7.0f);
    Draw();
    // The delta is the movement of this frame in pixels, positive downwards. The read-only test
    // below gets -4 for a move up.
    EXPECT_FLOAT_EQ(delta, 7.0f);
    EXPECT_EQ(C(), after);
    // Alt again while held: a new stroke, a second step.
    h.Modifiers(false, false, true);
    Move(At(0.7f, 0.9f));
    EXPECT_TRUE(painted);
    h.MouseUp(0);
    Draw();
    EXPECT_EQ(g_undoStack.size(), 2u);
}

TEST_F(CurveEditorTest, AReadOnlyEditorPaintsNothingButReportsTheDelta)
{
    readOnly = true;
    h.Modifiers(false, false, true);
    Move(At(0.3f, 0.5f));
    h.MouseDown(0);
    Draw();
    Move(At(0.5f, 0.9f));
    // Alt is held here as for a stroke, so only the read-only flag stops the painting.
    EXPECT_FALSE(painted);
    for (float v : C())
        EXPECT_EQ(v, 0.0f);
    h.Modifiers(false, false, false);
    h.MoveMouse(At(0.5f, 0.9f).x, At(0.5f, 0.9f).y - 4.0f);
    Draw();
    EXPECT_FLOAT_EQ(delta, -4.0f);
    h.MouseUp(0);
    Draw();
    EXPECT_TRUE(g_undoStack.empty());
}

TEST_F(CurveEditorTest, TheValueScaleDividesUnlessTiny)
{
    struct Case {
        float scale, offset, height, want;
    };
    // The painted value is (height - offset) / scale, held at 0 or above: 0.3 / 0.5 = 0.6.
    // Dividing 0.6 by 0.005 would give 120, so a scale that small is ignored.
    const Case cases[] = {
        {1.0f, 0.0f, 0.6f, 0.6f},
        {0.5f, 0.0f, 0.3f, 0.6f},
        {1.0f, 0.3f, 0.6f, 0.3f},   // the offset is taken off first
        {1.0f, 0.3f, 0.2f, 0.0f},   // clamped at 0
        {0.005f, 0.0f, 0.6f, 0.6f}, // at most 0.01: the raw height
    };
    for (const Case& c : cases) {
        // Peak reads the whole curve, so what the previous case painted has to go first.
        C().fill(0.0f);
        scale = c.scale;
        offset = c.offset;
        h.Modifiers(false, false, true);
        Move(At(0.5f, c.height));
        h.MouseDown(0);
        Draw();
        EXPECT_NEAR(Peak(), c.want, 0.015f) << c.scale << " " << c.offset;
        h.MouseUp(0);
        Draw();
    }
}

TEST_F(CurveEditorTest, ABusyJobEndsTheStroke)
{
    h.Modifiers(false, false, true);
    Move(At(0.2f, 0.5f));
    h.MouseDown(0);
    Draw();
    // The job starts in the middle of a stroke, with Alt and the button still held.
    ui.busyRunning = true;
    const Curve before = C();
    Move(At(0.6f, 0.9f));
    // Cleared before the checks so the flag doesn't stay set for the release below or for later
    // tests.
    ui.busyRunning = false;
    EXPECT_FALSE(painted);
    EXPECT_FLOAT_EQ(Sample(0.6f), 0.0f);
    EXPECT_EQ(C(), before) << "ended, nothing written under the job";
    h.MouseUp(0);
    Draw();
}

} // namespace
