// The single view's tool column: the scene-link group against More tools,
// scale tune, draw mode, scene links, the crossfade row and trace picture.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/StandInAudio.h"
#include "tests/support/TestSession.h"

#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/inspector/EventsTab.h"
#include "ui/inspector/ToolColumn.h"

#include "tests/ui/inspector/InspectorLayout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>

namespace {

// Runs the tool column in a headless ImGui window. A test fills the global eng and ui, then either
// calls a tool's function directly or draws the events tab and clicks where a button was drawn.
// Results are read back from the events, the undo stack and g_toolColumnFrame; drawing fills that
// frame record, so a test draws before it reads a position or flag from it. This state is shared
// by the whole process, so the session is reset before and after each test. The trace tests use
// small hand-made row tables whose curves can be worked out on paper.
struct ToolColumnTest : ::testing::Test {
    ImGuiHarness h{ImVec2(1280, 800)};
    UILayout layout;

    void SetUp() override
    {
        ResetSessionForTest();
        ResetInspectorDrags();
        layout = InspectorTestLayout();
    }
    void TearDown() override { ResetSessionForTest(); }
    // Appends the event and returns its index. Events already added keep their indices, so a test
    // can hold several at once. The new event is not selected.
    int Add(ShapeType shape, float time = 1.0f, float duration = 1.0f)
    {
        SyncEvent ev;
        ev.shape = shape;
        ev.time = time;
        ev.duration = duration;
        eng.events.push_back(ev);
        return (int)eng.events.size() - 1;
    }
    void AddScene(const char* name)
    {
        Scene s;
        std::snprintf(s.name, sizeof(s.name), "%s", name);
        eng.scenes.push_back(s);
    }
    void Select(int i)
    {
        ui.selectedEvents = {i};
        ui.selectionAnchor = i;
    }
    void Draw()
    {
        h.Frame([&] { DrawEventsTab(ImGui::GetWindowDrawList(), layout); });
    }
    // Takes the button's top left corner relative to the inspector's content and aims at its
    // middle, half a button size further in. The origin and size come from the last drawn frame,
    // so Draw must have run before. Move, press and release each get a frame of their own, because
    // ImGui compares the mouse state between frames to see a hover, a press and a release.
    void Click(ImVec2 contentPos)
    {
        const float bs = g_inspectorFrame.metrics.bs;
        const ImVec2 p(g_inspectorFrame.origin.x + contentPos.x + 0.5f * bs,
                       g_inspectorFrame.origin.y + contentPos.y + 0.5f * bs);
        h.MoveMouse(p.x, p.y);
        Draw();
        h.MouseDown(0);
        Draw();
        h.MouseUp(0);
        Draw();
    }
    // The column is as wide as one button and ends at the content's right edge. The result is
    // relative to the content, as Click expects, not a screen position.
    float ColumnX() const
    {
        const InspectorMetrics& m = g_inspectorFrame.metrics;
        return m.pad + m.contentWidth - m.bs;
    }
    static const SyncEvent& Ev(int i) { return eng.events.View()[(size_t)i]; }
};

TEST(ToolColumnRule, GroupFitsOnlyAWholeStepBelowTheDrawModeButton)
{
    // bs 20, gap 6: step 26; fits when round(y) + 52 <= bottom - 52.
    struct Case {
        float scaleTuneY, bottomY;
        bool fits;
    };
    // With y 100 the left side is 100 + 52 = 152. A bottom of 204 gives 204 - 52 = 152, which
    // still fits, and 203.9 gives 151.9, which does not. A y of 100.4 rounds to 100 and fits;
    // 100.6 rounds to 101, and 153 is too much.
    const Case cases[] = {
        {100.0f, 204.0f, true},  // exactly on the limit
        {100.0f, 203.9f, false},
        {100.4f, 204.0f, true},  // the rounded y is used
        {100.6f, 204.0f, false},
        {100.0f, 500.0f, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ToolColumnGroupFits(c.scaleTuneY, c.bottomY, 20.0f, 6.0f), c.fits)
            << c.scaleTuneY << " " << c.bottomY;
}

TEST_F(ToolColumnTest, TallPanelShowsTheSceneLinkGroupAShortOneMoreTools)
{
    AddScene("Opening");
    Select(Add(ShapeType::Fill));
    Draw();
    EXPECT_TRUE(g_toolColumnFrame.groupDrawn);
    EXPECT_FALSE(g_toolColumnFrame.moreToolsDrawn);
    const float step = g_inspectorFrame.metrics.bs + g_inspectorFrame.metrics.gap;
    // The trace button sits exactly one step above the scene link button, and the next check asks
    // for at least one more step between it and the draw mode button, so the buttons cannot
    // overlap.
    EXPECT_FLOAT_EQ(g_toolColumnFrame.traceY, g_toolColumnFrame.sceneLinkY - step);
    EXPECT_GE(g_toolColumnFrame.traceY - g_toolColumnFrame.drawModeY, step);

    // Only the height changes here; the Fill stays selected. So the swap from the group to More
    // tools comes from the lack of room alone.
    layout.topH = 140.0f;
    Draw();
    EXPECT_FALSE(g_toolColumnFrame.groupDrawn);
    EXPECT_TRUE(g_toolColumnFrame.moreToolsDrawn);
    EXPECT_FLOAT_EQ(g_toolColumnFrame.lineY, g_toolColumnFrame.sceneLinkY - g_inspectorFrame.metrics.gap);

    // Other shapes have no group at all.
    layout.topH = 600.0f;
    // The panel is tall again, so it is the Spot's shape and not the height that leaves out both
    // the group and More tools.
    Select(Add(ShapeType::Spot));
    Draw();
    EXPECT_TRUE(g_toolColumnFrame.drawn);
    EXPECT_FALSE(g_toolColumnFrame.groupDrawn || g_toolColumnFrame.moreToolsDrawn);
}

TEST_F(ToolColumnTest, ScaleTuneTurnsOffThenBackToFollowingNeverToOne)
{
    const int a = Add(ShapeType::Spot), b = Add(ShapeType::Fill), c = Add(ShapeType::Spot);
    eng.events[(size_t)a].scaleTuneOverride = 1;
    eng.events[(size_t)b].scaleTuneOverride = 0;
    eng.events[(size_t)c].scaleTuneOverride = 1; // not selected
    ui.selectedEvents = {a, b};
    ui.selectionAnchor = a;
    // The clicked event decides the new value for the whole selection: a goes from 1 to 2, and b
    // follows to 2 although it started at 0. The next click takes both from 2 to 0, so a click
    // never brings back 1.
    ScaleTuneClick(a);
    EXPECT_EQ(Ev(a).scaleTuneOverride, 2);
    EXPECT_EQ(Ev(b).scaleTuneOverride, 2);
    EXPECT_EQ(Ev(c).scaleTuneOverride, 1);
    ScaleTuneClick(a);
    EXPECT_EQ(Ev(a).scaleTuneOverride, 0);
    EXPECT_EQ(Ev(b).scaleTuneOverride, 0);
    // Two clicks make two undo steps, although each click changed two events.
    EXPECT_EQ(g_undoStack.size(), 2u);
    EXPECT_FALSE(ui.busyRunning.load()) << "no results: nothing to retune";
    EXPECT_FALSE(ui.pendingRetune);
}

TEST_F(ToolColumnTest, ScaleTuneRetunesNowOrAfterTheBusyJob)
{
    const int a = Add(ShapeType::Spot);
    // A result block that belongs to the event is what makes a retune worthwhile; without one, as
    // in the test before, the click only changes the override.
    ResultBlock r;
    r.eventIdx = a;
    eng.results.push_back(r);
    ScaleTuneClick(a);
    EXPECT_TRUE(ui.busyRunning.load()) << "the retune runs as the blocking job";
    EXPECT_STREQ(ui.busyLabel, "Retuning\xe2\x80\xa6");
    EXPECT_FALSE(ui.pendingRetune);

    // While that job runs a second click keeps the retune for later.
    ScaleTuneClick(a);
    EXPECT_TRUE(ui.pendingRetune) << "kept for later, not refused";
    // The override changes at once even while the job runs: the first click set it to 2, this one
    // to 0. Only the retune itself has to wait.
    EXPECT_EQ(Ev(a).scaleTuneOverride, 0);
    FinishBusyJobForTest();
}

TEST_F(ToolColumnTest, ScaleTuneButtonClickReachesTheSelection)
{
    const int a = Add(ShapeType::Spot);
    Select(a);
    // This frame gives g_toolColumnFrame the button's y and g_inspectorFrame the metrics that
    // ColumnX reads.
    Draw();
    Click(ImVec2(ColumnX(), g_toolColumnFrame.scaleTuneY));
    EXPECT_EQ(Ev(a).scaleTuneOverride, 2);
}

TEST_F(ToolColumnTest, DrawModeFramesTheSelectionAndGivesTheViewBack)
{
    eng.totalDuration = 60.0f;
    // Together the two events cover 10 s to 20 s. The framed view runs from 9.5 s to 20.5 s, half
    // a second wider on each side.
    const int a = Add(ShapeType::Spot, 10.0f, 4.0f), b = Add(ShapeType::Spot, 16.0f, 4.0f);
    ui.selectedEvents = {a, b};
    ui.selectionAnchor = a;
    ui.viewStart = 3.0f;
    ui.viewSpan = 25.0f;
    ui.timelineLaneMode = 0;
    InspectorDrawModeClick();
    EXPECT_TRUE(ui.drawMode);
    EXPECT_NEAR(ui.viewStart, 9.5f, 1e-4f);
    EXPECT_NEAR(ui.viewStart + ui.viewSpan, 20.5f, 1e-4f);
    EXPECT_EQ(ui.timelineLaneMode, 2);
    // The second click must bring back all three values saved by the first: view start 3, span 25
    // and lane mode 0.
    InspectorDrawModeClick();
    EXPECT_FALSE(ui.drawMode);
    EXPECT_FLOAT_EQ(ui.viewStart, 3.0f);
    EXPECT_FLOAT_EQ(ui.viewSpan, 25.0f);
    EXPECT_EQ(ui.timelineLaneMode, 0);
}

TEST_F(ToolColumnTest, DrawModeWithNothingSelectedOnlyFlipsTheFlag)
{
    ui.selectedEvents.clear();
    ui.viewStart = 3.0f;
    ui.viewSpan = 25.0f;
    InspectorDrawModeClick();
    EXPECT_TRUE(ui.drawMode);
    // This flag tells the second click whether there is a view to give back. Without it, leaving
    // draw mode would throw away the move to 7 s made in between.
    EXPECT_FALSE(ui.drawModeViewSaved);
    ui.viewStart = 7.0f; // moved while drawing
    InspectorDrawModeClick();
    EXPECT_FALSE(ui.drawMode);
    EXPECT_FLOAT_EQ(ui.viewStart, 7.0f) << "nothing saved, nothing restored";
}

TEST_F(ToolColumnTest, LinkingLocksABedUnlocksAFillAndAVanishedSceneIsNoLink)
{
    AddScene("One");
    AddScene("Two");
    const int bed = Add(ShapeType::Bed), fill = Add(ShapeType::Fill);
    // Locked beforehand, so that the unlocking by the link can be seen.
    eng.events[(size_t)fill].locked = true;
    LinkEventToScene(bed, 1);
    LinkEventToScene(fill, 0);
    EXPECT_EQ(Ev(bed).sceneLink, 1);
    EXPECT_TRUE(Ev(bed).locked);
    EXPECT_EQ(Ev(fill).sceneLink, 0);
    EXPECT_FALSE(Ev(fill).locked);
    EXPECT_TRUE(ui.projectModified);
    // LinkEventToScene marks the project as modified but pushes no undo step of its own, so a
    // caller that wants the change to be undoable has to push one.
    EXPECT_TRUE(g_undoStack.empty());

    LinkEventToScene(fill, -1);
    EXPECT_EQ(Ev(fill).sceneLink, -1);

    // The linked bed shows its crossfade row until its scene goes away.
    Select(bed);
    Draw();
    EXPECT_TRUE(g_toolColumnFrame.crossfadeDrawn);
    // The bed is linked to index 1, the last scene. With that scene gone the index lies past the
    // end, and such a link has to count as none before anything looks the scene up.
    eng.scenes.pop_back();
    EXPECT_FALSE(EventSceneLinked(Ev(bed)));
    Draw();
    EXPECT_FALSE(g_toolColumnFrame.crossfadeDrawn);
}

TEST_F(ToolColumnTest, CrossfadeTextShortensWhenNarrowAndIsStoredInRange)
{
    // The calls sit inside a frame because the text is measured against the given width, and ImGui
    // needs a current font for that.
    h.Frame([] {
        EXPECT_EQ(SceneCrossfadeText(1, 400.0f), "1 frame");
        EXPECT_EQ(SceneCrossfadeText(24, 400.0f), "24 frames");
        EXPECT_EQ(SceneCrossfadeText(24, 30.0f), "24f");
    });
    // The stored range is 0 to 120 frames: -5 is raised to 0, 60 stays and 500 is cut to 120.
    EXPECT_EQ(ClampSceneCrossfade(-5), 0);
    EXPECT_EQ(ClampSceneCrossfade(60), 60);
    EXPECT_EQ(ClampSceneCrossfade(500), 120);

    AddScene("One");
    const int fill = Add(ShapeType::Fill);
    LinkEventToScene(fill, 0);
    eng.events[(size_t)fill].sceneCrossfade = 24;
    Select(fill);
    Draw();
    EXPECT_EQ(g_toolColumnFrame.crossfadeText, "24 frames");
    // The two widths still add up to the harness window's 1280 px; only the inspector's share
    // shrinks, which leaves no room for the long text.
    layout.panelHalfW = 240.0f;
    layout.panelRestW = 1040.0f;
    Draw();
    EXPECT_EQ(g_toolColumnFrame.crossfadeText, "24f");
}

TEST_F(ToolColumnTest, TracePictureNeedsTwoFramesInModeOne)
{
    struct Case {
        int frames, mode;
        bool available;
    };
    // Both conditions are needed: one row in mode 1 fails, and so do two rows in mode 0 and five
    // rows in mode 2.
    const Case cases[] = {{1, 1, false}, {2, 0, false}, {2, 1, true}, {5, 2, false}};
    for (const Case& c : cases) {
        ui.optical.frames.assign((size_t)c.frames, FrameAnalysis());
        ui.pictureTraceMode = c.mode;
        EXPECT_EQ(TracePictureAvailable(), c.available) << c.frames << " " << c.mode;
    }
}

// Rows at 10 per second: brightness 0.2 k, composite 0.1 k for row k.
void ToolColumnRampTrace(int rows, float rate)
{
    ui.optical = PictureTrace();
    ui.optical.fps = rate;
    for (int k = 0; k < rows; k++) {
        FrameAnalysis f;
        // Feature 0 holds the row's time in seconds. At 10 rows per second row 3 lies at 0.3 s
        // with brightness 0.6 and composite 0.3.
        f.features[0] = (float)k / rate;
        f.features[FrameAnalysis::kBrightness] = 0.2f * (float)k;
        f.features[FrameAnalysis::kComposite] = 0.1f * (float)k;
        ui.optical.frames.push_back(f);
    }
}

TEST_F(ToolColumnTest, TracePictureReadsTheRowsAtEachCurvePointsMovieTime)
{
    // Point i sits at 0.1 + 0.01 i s, row position 1 + 0.1 i.
    ToolColumnRampTrace(5, 10.0f);
    const int fill = Add(ShapeType::Fill, 0.1f, 2.55f);
    eng.events[(size_t)fill].locked = true;
    // The expected curves follow weight = 0.3 + 0.5 x brightness and intensity = 2 x composite.
    // Point 5 lies at 0.15 s, row position 1.5: brightness 0.3 gives weight 0.45 and composite
    // 0.15 gives intensity 0.3. Point 30 reaches row 4, the last of the five, and later points
    // hold its values.
    TracePictureToCurves(fill);
    const struct {
        int point;
        float weight, intensity;
    } cases[] = {
        {0, 0.4f, 0.2f},    // on row 1
        {5, 0.45f, 0.3f},   // half way to row 2
        {15, 0.55f, 0.5f},  // half way from row 2 to 3
        {30, 0.7f, 0.8f},   // row 4, the last
        {255, 0.7f, 0.8f},  // past the last row it holds
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(Ev(fill).weight[(size_t)c.point], c.weight, 1e-5f) << c.point;
        EXPECT_NEAR(Ev(fill).intensity[(size_t)c.point], c.intensity, 1e-5f) << c.point;
    }
    EXPECT_FALSE(Ev(fill).locked) << "the next build casts it again";
    EXPECT_TRUE(ui.projectModified);
    EXPECT_TRUE(g_undoStack.empty());

    // Before the movie starts the first two rows' slope carries on backwards
    // (-2 rows: brightness -0.4, composite -0.2) and the limits catch it.
    const int early = Add(ShapeType::Bed, -0.2f, 1.0f);
    TracePictureToCurves(early);
    // Brightness -0.4 gives 0.3 - 0.2 = 0.1, still inside the limits. Composite -0.2 would give
    // -0.4, so the intensity stops at its lower limit of 0.05.
    EXPECT_NEAR(Ev(early).weight[0], 0.1f, 1e-5f);
    EXPECT_FLOAT_EQ(Ev(early).intensity[0], 0.05f);
}

TEST_F(ToolColumnTest, TracePictureLimitsAndFlatCurvesWithoutATrace)
{
    const int fill = Add(ShapeType::Fill, 0.0f, 1.0f);
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    // Weight is kept within 0.05 to 0.95 and intensity within 0.05 to 1. Brightness 2 would give
    // 1.3 and becomes 0.95; composite 0.7 would give 1.4 and becomes 1. A value that is not a
    // number ends at the lower limit. Without rows or with a rate that is not positive, both
    // features count as 0, which gives 0.3 and 0.05.
    const struct {
        const char* what;
        int rows;
        float rate, brightness, composite;
        float weight, intensity;
    } cases[] = {
        {"composite 0.7, brightness 1", 2, 10.0f, 1.0f, 0.7f, 0.8f, 1.0f},
        {"brightness 2 at most 0.95", 2, 10.0f, 2.0f, 0.2f, 0.95f, 0.4f},
        {"not numbers", 2, 10.0f, kNaN, kNaN, 0.05f, 0.05f},
        {"one row", 1, 10.0f, 0.4f, 0.25f, 0.5f, 0.5f},
        {"no rows", 0, 10.0f, 1.0f, 1.0f, 0.3f, 0.05f},
        {"rate 0", 2, 0.0f, 1.0f, 1.0f, 0.3f, 0.05f},
        {"negative rate", 2, -10.0f, 1.0f, 1.0f, 0.3f, 0.05f},
    };
    for (const auto& c : cases) {
        ui.optical = PictureTrace();
        ui.optical.fps = c.rate;
        FrameAnalysis f;
        f.features[FrameAnalysis::kBrightness] = c.brightness;
        f.features[FrameAnalysis::kComposite] = c.composite;
        ui.optical.frames.assign((size_t)c.rows, f);
        TracePictureToCurves(fill);
        // All rows of a case are equal, so the curve must be flat: the first, a middle and the
        // last of the 256 points show the same value. The event is reused because each call writes
        // the curves anew.
        for (size_t i : {(size_t)0, (size_t)128, (size_t)255}) {
            EXPECT_NEAR(Ev(fill).weight[i], c.weight, 1e-5f) << c.what << " point " << i;
            EXPECT_NEAR(Ev(fill).intensity[i], c.intensity, 1e-5f) << c.what << " point " << i;
        }
    }
}

TEST_F(ToolColumnTest, TraceButtonWritesTheCurvesOnlyWhenEnabled)
{
    const int fill = Add(ShapeType::Fill, 0.0f, 0.3f);
    eng.events[(size_t)fill].weight.fill(0.5f);
    Select(fill);
    ToolColumnRampTrace(5, 10.0f);
    ui.pictureTraceMode = 0;
    Draw();
    // The click below aims at traceY, which is of use only if the group was really drawn.
    ASSERT_TRUE(g_toolColumnFrame.groupDrawn);
    Click(ImVec2(ColumnX(), g_toolColumnFrame.traceY));
    EXPECT_FLOAT_EQ(Ev(fill).weight[255], 0.5f) << "disabled in mode 0";

    ui.pictureTraceMode = 1;
    // Click draws a frame before it presses, so the button already sees mode 1 when the mouse goes
    // down.
    Click(ImVec2(ColumnX(), g_toolColumnFrame.traceY));
    EXPECT_NEAR(Ev(fill).weight[0], 0.3f, 1e-5f);
    EXPECT_NEAR(Ev(fill).weight[255], 0.6f, 1e-5f) << "row 3 at 0.3 s";
}

// Blocks read the event's intensity curve on the audio thread, which only
// tries the cache mutex: the trace writes the curves under it (ThreadSanitizer
// checks).
TEST_F(ToolColumnTest, TraceCurveWritesRaceFreeAgainstAReadingAudioThread)
{
    // 50 rows are enough for the 4 s event at every rate used below: at 12 rows per second its end
    // is row 48, and the last row is 49.
    ToolColumnRampTrace(50, 10.0f);
    const int fill = Add(ShapeType::Fill, 0.0f, 4.0f);
    CacheBlocksFollowingCurves();
    StandInAudioThread audio;
    for (int k = 0; k < 20; k++) {
        audio.WaitForPass();
        // The rate goes through 10, 11 and 12, so successive writes change the curve's values
        // under the reader instead of repeating them.
        ui.optical.fps = 10.0f + (float)(k % 3);
        TracePictureToCurves(fill);
    }
    audio.WaitForPass();
    audio.Stop();
    EXPECT_EQ(audio.bad.load(), 0);
    // Shows that the audio thread did read curves while they were written; without such reads the
    // test would prove nothing about races.
    EXPECT_GT(audio.curveReads.load(), 0);
    EXPECT_GT(Ev(fill).intensity[200], 0.05f);
}

} // namespace
