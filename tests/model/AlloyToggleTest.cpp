/*
 * Switches events between separate layers and one alloy block through ToggleAlloyFor, working on
 * the global session. Depending on the layers, the call is refused, runs a busy job, or sets the
 * flag at once and leaves a build request. Each test resets the session, adds events with
 * ready-made result blocks, toggles them and reads back events, results, undo steps and pending
 * builds. Where a job is started, it must be finished before the results are read.
 */
#include "model/AlloyToggle.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"

#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

namespace {

// Appends one event and a result block per duration, and returns the event index. Names restart at
// l0 for each event, so a file name tells layers apart only within one event. Blocks go to the end
// of eng.results, so their indices run on across calls.
int AddWithLayers(ShapeType shape, std::vector<float> durations, float time = 5.0f)
{
    const int i = eng.AddEvent(time, shape, 0.5f);
    int k = 0;
    for (float d : durations) {
        ResultBlock r;
        r.eventIdx = i;
        r.duration = d;
        r.startTime = time;
        r.filepath = "/n/l" + std::to_string(k) + ".wav";
        r.fileId = "id" + std::to_string(k);
        r.sourceOffset = 0.25f * (float)k;
        eng.results.push_back(r);
        k++;
    }
    return i;
}

// A failed ASSERT returns from this helper only, not from the calling test. It has to be a void
// function for ASSERT to compile.
void WaitJob()
{
    ASSERT_TRUE(ui.busyWorker.Joinable());
    FinishBusyJobForTest();
}
TEST(AlloyToggle, RefusedShapesAndStates)
{
    ResetSessionForTest();
    const int fill = AddWithLayers(ShapeType::Fill, {1.0f});
    const int scatter = AddWithLayers(ShapeType::Scatter, {1.0f});
    const int already = AddWithLayers(ShapeType::Spot, {1.0f});
    eng.events[(size_t)already].alloy = true;
    // Fill and Scatter shapes are refused, the third event is already an alloy, and -1 and 42 are
    // out of range. With nothing left to change, no undo step and no job may appear.
    ToggleAlloyFor({fill, scatter, already, -1, 42}, true);
    EXPECT_FALSE(eng.events[(size_t)fill].alloy);
    EXPECT_FALSE(eng.events[(size_t)scatter].alloy);
    EXPECT_TRUE(g_undoStack.empty());
    EXPECT_FALSE(ui.busyRunning.load());
    ui.exportRunning = true;
    // A Spot without layers would otherwise switch at once, as the last test shows, so only the
    // running export can be holding it back.
    const int spot = AddWithLayers(ShapeType::Spot, {});
    ToggleAlloyFor({spot}, true);
    ui.exportRunning = false;
    EXPECT_FALSE(eng.events[(size_t)spot].alloy);
}

TEST(AlloyToggle, ThreeEventsOneJobOneStepAndBack)
{
    ResetSessionForTest();
    const int a = AddWithLayers(ShapeType::Spot, {1.0f, 3.0f});
    const int b = AddWithLayers(ShapeType::Bloom, {2.0f});
    const int c = AddWithLayers(ShapeType::Contour, {2.0f, 2.0f});
    ToggleAlloyFor({a, b, c}, true);
    EXPECT_STREQ(ui.busyLabel, "Making the alloy\u2026");
    WaitJob();
    EXPECT_EQ(g_undoStack.size(), 1u);
    EXPECT_TRUE(ui.projectModified);
    ASSERT_EQ(eng.results.size(), 3u);
    for (const ResultBlock& r : eng.results)
        EXPECT_EQ(r.procMode, ProcMode::Alloy);
    EXPECT_TRUE(eng.events[(size_t)a].alloy);
    // Event a has layers of 1 and 3 seconds that otherwise match, and the longer one wins. In
    // event c both last 2 seconds, so the first is kept.
    EXPECT_EQ(eng.events[(size_t)a].alloyShapeFile, "/n/l1.wav"); // the loudest
    EXPECT_EQ(eng.events[(size_t)c].alloyShapeFile, "/n/l0.wav"); // first on ties
    ASSERT_TRUE(eng.events[(size_t)a].preAlloy);
    EXPECT_EQ(eng.events[(size_t)a].preAlloy->size(), 2u);

    // Back: a and c keep their length, b was made longer and is cast again.
    eng.events[(size_t)b].duration += 1.0f;
    ToggleAlloyFor({a, b, c}, false);
    EXPECT_STREQ(ui.busyLabel, "Back to layers\u2026");
    WaitJob();
    EXPECT_EQ(g_undoStack.size(), 2u);
    EXPECT_FALSE(eng.events[(size_t)b].alloy);
    EXPECT_FALSE(eng.events[(size_t)b].preAlloy);
    EXPECT_EQ(ui.pendingBuild, BuildRequest::OneEvent);
    EXPECT_EQ(ui.pendingBuildEvent, b);
    int plain = 0;
    for (const ResultBlock& r : eng.results)
        plain += r.procMode != ProcMode::Alloy;
    // Two restored layers of a and two of c make four. The layer of b is not counted, since b
    // waits for its new cast.
    EXPECT_EQ(plain, 4);
    EXPECT_FALSE(eng.events[(size_t)a].alloy);
}

TEST(AlloyToggle, DirectSwitchPicksLoudestEnvelope)
{
    ResetSessionForTest();
    const int empty = AddWithLayers(ShapeType::Spot, {});
    ToggleAlloyFor({empty}, true);
    EXPECT_FALSE(ui.busyRunning.load());
    EXPECT_TRUE(eng.events[(size_t)empty].alloy);
    EXPECT_TRUE(eng.events[(size_t)empty].alloyShapeFile.empty());
    EXPECT_EQ(ui.pendingBuild, BuildRequest::OneEvent);
    EXPECT_EQ(ui.pendingBuildEvent, empty);

    // Muted layers and a scatter layer send the events to the direct list.
    const int m = AddWithLayers(ShapeType::Bloom, {1.0f, 4.0f});
    eng.results[1].muted = true;
    eng.results[0].muted = true;
    const int s = AddWithLayers(ShapeType::Contour, {1.0f, 4.0f});
    eng.results[2].procMode = ProcMode::Scatter;
    // The second layer is four times as long, but at a tenth of the volume it loses to the first.
    eng.results[3].userVolume = 0.1f;
    ToggleAlloyFor({m, s}, true);
    EXPECT_FALSE(ui.busyRunning.load());
    EXPECT_EQ(ui.pendingBuild, BuildRequest::EventList);
    EXPECT_EQ(ui.pendingBuildEvents, (std::vector<int32_t>{m, s}));
    EXPECT_TRUE(eng.events[(size_t)m].alloyShapeFile.empty());
    EXPECT_EQ(eng.events[(size_t)s].alloyShapeFile, "/n/l0.wav"); // the scatter layer counts
    EXPECT_FALSE(eng.events[(size_t)s].locked);
}

} // namespace
