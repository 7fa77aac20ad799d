// The picture trace overlay: live-curve averaging, the composite scale and
// threshold, the count, label rows, the arrow keys and the marker menu, then
// the drawn overlay with its knob, stem, threshold and empty-area clicks.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"

#include "documents/EventPreset.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "picture/VideoPlayer.h"
#include "ui/window/MainLayout.h"
#include "ui/MainWindow.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TraceOverlay.h"
#include "ui/timeline/TrackArea.h"
#include "ui/widgets/Palette.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

FrameAnalysis TraceRow(float time, float bchange, float motion, float composite = 0.0f)
{
    FrameAnalysis r;
    r.features[kTraceRowTime] = time;
    r.features[kTraceRowBrightnessChange] = bchange;
    r.features[kTraceRowMotion] = motion;
    r.features[kTraceRowComposite] = composite;
    return r;
}

VideoDetectedEvent PictureEvent(float time, float level, int type = 0, bool on = true)
{
    VideoDetectedEvent e;
    e.time = time;
    e.confidence = level;
    e.type = type;
    e.accepted = on;
    return e;
}

ParsedImportMarker MarkerRow(float time, const char* recipe, bool on)
{
    ParsedImportMarker m;
    m.time = time;
    CopyText(m.recipe, recipe);
    m.include = on;
    return m;
}

void ResetTraceState()
{
    ui.optical = PictureTrace{};
    ui.opticalValid = false;
    ui.traceRunning = false;
    ui.traceFramesRead = 0;
    ui.opticalDetail = 0.35f;
    ui.traceKeepAbove = true;
    ui.traceSource = 2;
    ui.importedMarkerRows.clear();
    ui.traceSelCandidates.clear();
    ui.traceSelMarkers.clear();
    ui.traceFocusKind = ui.traceFocusIndex = -1;
    ui.tracePlaceCandidates.clear();
    ui.tracePlaceMarkers.clear();
    ui.tracePlaceRequest = false;
    ui.traceThresholdDrag = false;
    ui.traceBandActive = false;
    ui.playing = false;
    ui.playhead = 0.0f;
    ui.activeTab = 0;
    video = VideoPlayer{};
}

// [SECTION] plain functions

TEST(TraceOverlayMaths, LiveCurvesAverageAQuarterSecondAndNeedFiveRows)
{
    EXPECT_EQ(TraceLiveHalfWindow(24.0f), 6);
    EXPECT_EQ(TraceLiveHalfWindow(8.0f), 2);
    EXPECT_EQ(TraceLiveHalfWindow(0.0f), 2); // fps below 1 reads as 1
    EXPECT_EQ(TraceLiveHalfWindow(12.0f), 3);

    // One spike row at 8 rows/s spreads over exactly +-2 rows.
    std::vector<FrameAnalysis> rows;
    for (int i = 0; i < 80; i++)
        rows.push_back(TraceRow(i / 8.0f, 0.0f, i == 40 ? 1.0f : 0.0f));
    TimelineView v;
    v.viewStart = 0.0f;
    v.viewSpan = 10.0f;
    v.trackLeft = 0.0f;
    v.trackWidth = 800.0f; // 80 px a second: 10 px a row
    v.totalDuration = 10.0f;
    TraceLiveCurves c;
    BuildTraceLiveCurves(rows, 80, 8.0f, v, 0.0f, 0.0f, 100.0f, c);
    ASSERT_EQ(c.motion.size(), c.energy.size());
    ASSERT_GE(c.motion.size(), 2u);
    float lowestAboveBottom = 100.0f;
    for (const ImVec2& p : c.motion) {
        if (std::fmod(p.x, 10.0f) == 0.0f)
            continue; // row boundaries: rounding picks either side
        const int row = (int)(p.x / 10.0f + 1e-3f);
        const bool near = row >= 38 && row <= 42;
        if (near)
            EXPECT_NEAR(p.y, 80.0f, 1e-3f) << "row " << row; // 1/5 of the maximum
        else
            EXPECT_NEAR(p.y, 100.0f, 1e-3f) << "row " << row;
        lowestAboveBottom = std::min(lowestAboveBottom, p.y);
    }
    EXPECT_NEAR(lowestAboveBottom, 80.0f, 1e-3f);
    // The energy counts motion twice, over the same maximum: the same shape.
    EXPECT_NEAR(c.energy[40 * 10 / 2].y, 80.0f, 1e-3f);

    // Nothing before the fifth row; the curves stop at the last row read.
    BuildTraceLiveCurves(rows, 4, 8.0f, v, 0.0f, 0.0f, 100.0f, c);
    EXPECT_TRUE(c.energy.empty());
    BuildTraceLiveCurves(rows, 16, 8.0f, v, 0.0f, 0.0f, 100.0f, c);
    ASSERT_FALSE(c.energy.empty());
    EXPECT_GE(c.energy.back().x, 150.0f);
    EXPECT_LT(c.energy.back().x, 160.0f);
    // More rows claimed than stored reads only the stored ones.
    BuildTraceLiveCurves(rows, 5000, 8.0f, v, 0.0f, 0.0f, 100.0f, c);
    EXPECT_LT(c.energy.back().x, 800.0f);
}

TEST(TraceOverlayMaths, CompositeScaleLevelAndThreshold)
{
    const float k = TraceCompositeScale(2.0f);
    EXPECT_FLOAT_EQ(k, 0.5f);
    EXPECT_NEAR(TraceCompositeLevel(1.0f, k), 0.6071f, 1e-3f); // half the maximum
    EXPECT_FLOAT_EQ(TraceCompositeLevel(5.0f, k), 1.0f);
    EXPECT_FLOAT_EQ(TraceCompositeLevel(-1.0f, k), 0.0f);
    EXPECT_FLOAT_EQ(TraceCompositeLevel(NAN, k), 0.0f);
    // A tiny or empty maximum leaves the values unscaled.
    for (float m : {0.001f, 0.0f, -3.0f})
        EXPECT_FLOAT_EQ(TraceCompositeScale(m), 1.0f) << m;
    EXPECT_FLOAT_EQ(TraceCompositeLevel(0.0001f, 1e-7f), 0.0f);

    std::vector<FrameAnalysis> rows = {TraceRow(0, 0, 0, 0.0f), TraceRow(0.1f, 0, 0, 1.0f)};
    EXPECT_FLOAT_EQ(TraceRowValueAt(rows, 10.0f, 0.05f, kTraceRowComposite), 0.5f);
    EXPECT_FLOAT_EQ(TraceRowValueAt(rows, 10.0f, 9.0f, kTraceRowComposite), 1.0f);  // past the end
    EXPECT_FLOAT_EQ(TraceRowValueAt(rows, 10.0f, -1.0f, kTraceRowComposite), 0.0f); // before the start
    EXPECT_FLOAT_EQ(TraceRowValueAt({}, 10.0f, 1.0f, kTraceRowComposite), 0.0f);

    EXPECT_FLOAT_EQ(TraceThresholdAtY(100.0f, 100.0f, 200.0f), 1.0f);
    EXPECT_FLOAT_EQ(TraceThresholdAtY(40.0f, 100.0f, 200.0f), 1.0f);
    EXPECT_FLOAT_EQ(TraceThresholdAtY(300.0f, 100.0f, 200.0f), 0.0f);
    EXPECT_FLOAT_EQ(TraceThresholdAtY(900.0f, 100.0f, 200.0f), 0.0f);
    EXPECT_FLOAT_EQ(TraceThresholdAtY(150.0f, 100.0f, 200.0f), 0.75f);
    EXPECT_FLOAT_EQ(TraceThresholdAtY(150.0f, 100.0f, 0.0f), 0.0f);
}

TEST(TraceOverlayMaths, CountUsesTheSlackAndNeverCountsFill)
{
    const std::vector<VideoDetectedEvent> events = {
        PictureEvent(1, 0.49995f),            // within 0.0001 below
        PictureEvent(2, 0.6f),                // above
        PictureEvent(3, 0.6f, 2),             // Fill: listed, never counted
        PictureEvent(4, 0.9f, 1, false),      // off
        PictureEvent(5, 0.4998f),             // below the slack
        PictureEvent(6, 0.50009f),            // within 0.0001 above
    };
    EXPECT_EQ(TraceCountEvents(events, 0.5f, true), 3);
    EXPECT_EQ(TraceCountEvents(events, 0.5f, false), 3); // 1, 5 and 6
    std::vector<int32_t> listed;
    TraceListedEvents(events, 0.5f, true, listed);
    EXPECT_EQ(listed, (std::vector<int32_t>{0, 1, 2, 3, 5}));
    TraceListedEvents(events, 0.5f, false, listed);
    EXPECT_EQ(listed, (std::vector<int32_t>{0, 4, 5}));
}

TEST(TraceOverlayMaths, LabelsTakeTheFirstRowWithRoomAndAtMostFour)
{
    // Six labels 40 px wide at the same place: four rows, two not drawn;
    // one 6 px past the end of the first row's label reuses that row.
    std::vector<TraceLabelSlot> labels;
    for (int i = 0; i < 6; i++)
        labels.push_back({100.0f, 40.0f});
    labels.push_back({149.0f, 10.0f}); // first row ends at 143: 149 - 6 = 143 fits
    labels.push_back({150.0f, 10.0f}); // row 0 now ends at 162
    std::vector<int32_t> rows;
    PlaceTraceLabels(labels, TraceLabelRowCount(400.0f, 14.0f), rows);
    EXPECT_EQ(rows, (std::vector<int32_t>{0, 1, 2, 3, -1, -1, 0, 1}));
    // A short well fits fewer rows; none when not even one fits.
    EXPECT_EQ(TraceLabelRowCount(20.0f + 2 * 14.0f, 14.0f), 2);
    EXPECT_EQ(TraceLabelRowCount(30.0f, 14.0f), 0);
    PlaceTraceLabels(labels, 0, rows);
    for (int32_t r : rows)
        EXPECT_EQ(r, -1);
}

struct TraceStateTest : ::testing::Test {
    void SetUp() override
    {
        ResetTraceState();
        // Listed (level >= 0.35): 0, 2, 3; event 1 falls below.
        ui.optical.events = {PictureEvent(1.0f, 0.5f), PictureEvent(2.0f, 0.1f), PictureEvent(3.0f, 0.9f, 2),
                             PictureEvent(4.0f, 0.4f)};
        ui.opticalValid = true;
        video.offset = 10.0f;
    }
    void TearDown() override { ResetTraceState(); }
};

TEST_F(TraceStateTest, ShiftRightSelectsFromNothingThenAddsTheNext)
{
    TraceStepRight(true);
    EXPECT_EQ(ui.traceFocusKind, 0);
    EXPECT_EQ(ui.traceFocusIndex, 0);
    EXPECT_EQ(ui.traceSelCandidates, (std::vector<int32_t>{0}));
    EXPECT_FLOAT_EQ(ui.playhead, 11.0f); // picture time on the timeline
    TraceStepRight(true);
    EXPECT_EQ(ui.traceFocusIndex, 2); // event 1 is filtered out
    EXPECT_EQ(ui.traceSelCandidates, (std::vector<int32_t>{0, 2}));
    TraceStepLeft(true);
    EXPECT_EQ(ui.traceSelCandidates, (std::vector<int32_t>{0}));
    EXPECT_EQ(ui.traceFocusIndex, 2) << "Shift+Left only drops the last selected";
    // Right without Shift clears; at the end of the list nothing moves.
    TraceStepRight(false);
    EXPECT_EQ(ui.traceFocusIndex, 3);
    EXPECT_TRUE(ui.traceSelCandidates.empty());
    TraceStepRight(false);
    EXPECT_EQ(ui.traceFocusIndex, 3);
    // Left from no current event goes to the last; while playing the
    // playhead stays.
    ui.traceFocusKind = ui.traceFocusIndex = -1;
    ui.playing = true;
    ui.playhead = 50.0f;
    TraceStepLeft(false);
    EXPECT_EQ(ui.traceFocusIndex, 3);
    EXPECT_FLOAT_EQ(ui.playhead, 50.0f);
    TraceStepLeft(false);
    EXPECT_EQ(ui.traceFocusIndex, 2);
    EXPECT_TRUE(IsTraceEventSelected(0) == false);
}

TEST_F(TraceStateTest, MenuActsOnTargetsAndSkipsStaleOnes)
{
    ui.importedMarkerRows.assign(1, ParsedImportMarker());
    ui.importedMarkerRows[0].time = 5.0f;
    ui.importedMarkerRows[0].include = false;
    ui.optical.events[0].accepted = false;
    ui.optical.events[3].accepted = false;
    ui.tracePlaceCandidates = {0, 3, 99};
    ui.tracePlaceMarkers = {0, -1, 7};
    EXPECT_FALSE(TraceMenuImportEnabled()) << "every target is off";
    TraceMenuRequestImport();
    EXPECT_FALSE(ui.tracePlaceRequest);
    TraceMenuSetOn(true);
    EXPECT_TRUE(ui.optical.events[0].accepted && ui.optical.events[3].accepted && ui.importedMarkerRows[0].include);
    EXPECT_TRUE(ui.optical.events[1].accepted) << "not a target, untouched";
    EXPECT_TRUE(TraceMenuImportEnabled());
    TraceMenuRequestImport();
    EXPECT_TRUE(ui.tracePlaceRequest);

    const std::string longName(100, 'r');
    TraceMenuSetRecipe(longName.c_str());
    EXPECT_EQ(std::string(ui.optical.events[0].presetName), longName.substr(0, 63));
    EXPECT_EQ(std::string(ui.importedMarkerRows[0].recipe), longName.substr(0, 63));
    EXPECT_EQ(ui.optical.events[1].presetName[0], 0);
    TraceMenuSetRecipe(nullptr); // "(none)"
    EXPECT_EQ(ui.optical.events[3].presetName[0], 0);
    EXPECT_EQ(ui.importedMarkerRows[0].recipe[0], 0);
    TraceMenuSetOn(false);
    EXPECT_FALSE(ui.importedMarkerRows[0].include);
}

// [SECTION] the drawn overlay

struct TraceOverlayTest : ::testing::Test {
    ImGuiHarness h{ImVec2(1280, 500)};
    UILayout layout;

    void SetUp() override
    {
        ResetSessionForTest();
        ResetTraceState();
        eng.totalDuration = 100.0f;
        eng.fps = 25.0f;
        layout.width = 1280.0f;
        layout.height = 500.0f;
        layout.titleH = layout.topH = layout.transportH = layout.gap = 0.0f;
        layout.timelineH = 500.0f;
        ui.viewStart = 0.0f;
        ui.viewSpan = 100.0f;
        video.loaded = true;
        video.duration = 100.0f;
        // 10 rows a second, composite rising 0..2 over the picture.
        for (int i = 0; i < 1000; i++)
            ui.optical.frames.push_back(TraceRow(i / 10.0f, 0.0f, 0.0f, 2.0f * (float)i / 999.0f));
        ui.optical.fps = 10.0f;
        ui.optical.maxCompositeEnergy = 2.0f;
        ui.optical.events = {PictureEvent(20.0f, 0.5f), PictureEvent(40.0f, 0.8f), PictureEvent(60.0f, 0.9f, 2)};
        ui.opticalValid = true;
        ui.activeTab = 1;
        ui.opticalDetail = 0.35f;
        Draw();
    }
    void TearDown() override
    {
        ResetTraceState();
        ResetSessionForTest();
    }
    void Draw()
    {
        h.Frame([&] { DrawTimeline(ImGui::GetWindowDrawList(), layout); });
    }
    static float X(float t) { return TimeToX(g_timelineFrame.view, t); }
    static float Y0() { return g_trackArea.innerMin.y; }
    static float Y1() { return g_trackArea.innerMax.y; }
    static float ThresholdY() { return (1.0f - ui.opticalDetail) * (Y1() - Y0()) + Y0(); }
    void Click(float x, float y, bool shift = false)
    {
        h.Modifiers(false, shift, false);
        h.MoveMouse(x, y);
        Draw();
        h.MouseDown(0);
        Draw();
        h.MouseUp(0);
        Draw();
        h.Modifiers(false, false, false);
    }
};

TEST_F(TraceOverlayTest, CompositeColumnsPillAndCountFollowTheThresholdDrag)
{
    ASSERT_TRUE(g_timelineFrame.traceBlocking);
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::Flow, 60))) << "counted columns";
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::Intensity, 20))) << "uncounted parts";
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::Flow, 195))) << "the pill";
    // The line hovers, then drags to the top and the bottom of the area.
    const float lx = X(30.0f);
    h.MoveMouse(lx, ThresholdY());
    Draw();
    h.MouseDown(0);
    Draw();
    EXPECT_TRUE(ui.traceThresholdDrag);
    h.MoveMouse(lx, Y0() - 40.0f);
    Draw();
    EXPECT_FLOAT_EQ(ui.opticalDetail, 1.0f);
    Draw(); // the columns follow from the next frame
    EXPECT_FALSE(h.HasColour(Col::WithAlpha(Col::Flow, 60))) << "nothing reaches the top";
    h.MoveMouse(lx, Y1() + 40.0f);
    Draw();
    EXPECT_FLOAT_EQ(ui.opticalDetail, 0.0f);
    h.MouseUp(0);
    Draw();
    EXPECT_FALSE(ui.traceThresholdDrag);
    // The pill toggles the direction.
    const float pillX = g_timelineFrame.view.trackLeft + g_timelineFrame.view.trackWidth - 12.0f;
    Click(pillX, ThresholdY());
    EXPECT_FALSE(ui.traceKeepAbove);
    Click(pillX, ThresholdY());
    EXPECT_TRUE(ui.traceKeepAbove);
}

TEST_F(TraceOverlayTest, KnobTogglesStemMakesCurrentEmptyClickClears)
{
    ui.traceSelCandidates = {1};
    ui.traceSelMarkers = {0};
    Click(X(20.0f), Y0() + 6.0f); // knob
    EXPECT_FALSE(ui.optical.events[0].accepted);
    EXPECT_TRUE(ui.traceSelCandidates.empty() && ui.traceSelMarkers.empty());
    EXPECT_EQ(ui.traceFocusIndex, -1);
    // Stem: current, playhead moves while stopped (picture offset added).
    video.offset = 0.0f;
    Click(X(40.0f), Y0() + 80.0f);
    EXPECT_EQ(ui.traceFocusKind, 0);
    EXPECT_EQ(ui.traceFocusIndex, 1);
    EXPECT_NEAR(ui.playhead, 40.0f, 1e-3f);
    // While playing the playhead stays.
    ui.playing = true;
    ui.playhead = 5.0f;
    Click(X(60.0f), Y0() + 80.0f); // the Fill event is listed and clickable
    EXPECT_EQ(ui.traceFocusIndex, 2);
    EXPECT_FLOAT_EQ(ui.playhead, 5.0f);
    ui.playing = false;
    // A Shift click in the empty area keeps the selection, a plain one clears.
    ui.traceSelCandidates = {0, 1};
    Click(X(80.0f), Y0() + 80.0f, true);
    EXPECT_EQ(ui.traceSelCandidates.size(), 2u);
    EXPECT_EQ(ui.traceFocusIndex, 2);
    Click(X(80.0f), Y0() + 80.0f);
    EXPECT_TRUE(ui.traceSelCandidates.empty());
    EXPECT_EQ(ui.traceFocusKind, -1);
    EXPECT_EQ(ui.traceFocusIndex, -1);
}

TEST_F(TraceOverlayTest, ABandSelectsTheMarkersBetweenItsEnds)
{
    ui.importedMarkerRows = {MarkerRow(30.0f, "Door", true), MarkerRow(90.0f, "", true)};
    Draw();
    h.MoveMouse(X(10.0f), Y0() + 80.0f);
    Draw();
    h.MouseDown(0);
    Draw();
    h.MoveMouse(X(45.0f), Y0() + 90.0f);
    Draw();
    EXPECT_EQ(ui.traceSelCandidates, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(ui.traceSelMarkers, (std::vector<int32_t>{0}));
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::Accent, 20)));
    h.MouseUp(0);
    Draw();
    EXPECT_FALSE(ui.traceBandActive);
    EXPECT_EQ(ui.traceSelMarkers, (std::vector<int32_t>{0}));
}

} // namespace
