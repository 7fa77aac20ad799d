// The scatter stage: particle, creature, flash and pan-pad geometry, the caps
// on creatures, the voice and attack buttons, the weight column, and the
// "updating" word while a background re-simulation of the event runs.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"

#include "audio/generators/ScatterJobs.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/events/DragUndo.h"
#include "ui/inspector/ScatterStage.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/WeightColors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

namespace {

// [SECTION] geometry

TEST(ScatterStageGeometry, DepthPathFlashAndPanTables)
{
    // 7.5 units deep: perspective 0.5, radius factor 0.775, alpha factor 0.7.
    EXPECT_FLOAT_EQ(ScatterPerspective(7.5f), 0.5f);
    EXPECT_FLOAT_EQ(ScatterPerspective(1.0f), 1.0f);
    // Dividing by the value at a near depth cancels the size, so what remains is the depth factor
    // alone.
    EXPECT_NEAR(ScatterParticleRadius(7.5f, 8.0f, 1.0f) / ScatterParticleRadius(1.5f, 8.0f, 1.0f), 0.775f, 1e-5f);
    EXPECT_NEAR(ScatterParticleAlpha(7.5f, false, 1.0f) / ScatterParticleAlpha(1.0f, false, 1.0f), 0.7f, 1e-5f);
    EXPECT_FLOAT_EQ(ScatterParticleAlpha(0.0f, true, 0.5f), 75.0f) << "fragment 150, half faded in";
    EXPECT_FLOAT_EQ(ScatterParticleRadius(1.0f, 1e-6f, 1.0f), 0.8f) << "never below 0.8";
    EXPECT_FLOAT_EQ(ScatterParticleRadius(1.0f, 1000.0f, 0.0f), 4.5f) << "never above 4.5 near";

    // Path values fold back and forth over the 9.6 units.
    struct PathCase {
        float path, x;
    };
    // The path starts 0.2 below x0, is folded into 0 to 9.6 and gets the 0.2 back. Path 12 is 2.4
    // past the end and folds to 7.2, so x is 7.4; path -1 folds to 1 and gives 1.2.
    for (const PathCase& k : {PathCase{12.0f, 7.4f}, PathCase{3.0f, 3.2f}, PathCase{-1.0f, 1.2f}, PathCase{19.2f, 0.2f},
                              PathCase{9.6f, 9.8f}}) {
        Scatter::Creature c;
        c.x0 = k.path + 0.2f;
        EXPECT_NEAR(ScatterCreatureX(c, 1.0f), k.x, 1e-4f) << k.path;
    }
    Scatter::Creature moving;
    moving.x0 = 1.0f;
    moving.drift = 2.0f;
    moving.swayAmp = 0.5f;
    moving.swayRate = 3.0f;
    // The path is about 4.7 at time 2, inside the 9.6 units, so drift and sway show here without a
    // fold.
    EXPECT_NEAR(ScatterCreatureX(moving, 2.0f), 0.8f + 4.0f + 0.5f * std::sin(6.0f) + 0.2f, 1e-4f);

    // A flash of energy 1 and radius 10 rings at 5.5 and grows to 15.5.
    EXPECT_FLOAT_EQ(ScatterFlashRingRadius(1.0f, 10.0f), 5.5f);
    EXPECT_FLOAT_EQ(ScatterFlashRingRadius(0.0f, 10.0f), 15.5f);
    // The values fit a start of 0.6 x radius less 0.5: radius 10 gives 5.5, while radius 0.5 gives
    // 0.3 - 0.5 = -0.2. A negative result stands for no ring.
    EXPECT_LT(ScatterFlashRingRadius(1.0f, 0.5f), 0.0f) << "R = 0.3: no ring";

    // In the pan pad a particle at x 10 of an event panned to 0.5 is at pan 1.
    EXPECT_FLOAT_EQ(ScatterPanPointOf(10.0f, 1.0f, 0.5f, 0.0f).pan, 1.0f);
    EXPECT_FLOAT_EQ(ScatterPanPointOf(5.0f, 1.0f, 0.5f, 0.0f).pan, 0.5f);
    // x from 0 to 10 becomes -1 to 1, the event's pan is added and the sum is held within that
    // range. Here -1 - 0.2 is held at -1.
    EXPECT_FLOAT_EQ(ScatterPanPointOf(0.0f, 1.0f, -0.2f, 0.0f).pan, -1.0f);
    const ScatterPanPoint q = ScatterPanPointOf(5.0f, 0.2f, 0.0f, 0.0f); // depth held at 0.5
    EXPECT_FLOAT_EQ(q.near, 1.0f);
    EXPECT_GE(q.front, -1.0f);
    EXPECT_LE(q.front, 1.0f);
}

// A swarm run with n creatures, all present at time 1.
ScatterRun CrowdRun(int n)
{
    Scatter::Controls c;
    c.swarm = 1;
    c.duration = 4.0f;
    c.maxRate = 0.0f; // no creatures of its own
    ScatterRun run;
    run.sim = std::make_unique<Scatter::Sim>(c);
    run.live = true;
    Scatter::Sim& s = *run.sim;
    s.clock = 1.0;
    s.maxLife = 2.0f;
    for (int i = 0; i < n; i++) {
        Scatter::Creature k;
        k.birth = 0.5f;
        k.death = 2.5f;
        k.x0 = 5.0f;
        k.height0 = 1.0f;
        k.size = 1.0f;
        k.depth = 2.0f;
        s.creatures.push_back(k);
    }
    return run;
}

TEST(ScatterStageGeometry, CreaturesAreCappedAt4000OnTheStageAnd3000InThePanner)
{
    ImGuiHarness h;
    ScatterRun crowd = CrowdRun(5000), few = CrowdRun(10), none;
    // Shows that a creature is fully present at this time, so a lower count below comes from the
    // cap and not from fading.
    EXPECT_NEAR(crowd.sim->Presence(crowd.sim->creatures[0], 1.0), 1.0f, 1e-6f);
    h.Frame([&] {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        EXPECT_EQ(DrawScatterStageRun(crowd, dl, 0.0f, 100.0f, 40.0f, 20.0f, Col::Text, 0.5f, 1.0f), 4000);
        EXPECT_EQ(DrawScatterPreviewRun(crowd, dl, ImVec2(300, 300), 100.0f, 0.0f, 0.0f, Col::Text), 3000);
        EXPECT_EQ(DrawScatterStageRun(few, dl, 0.0f, 100.0f, 40.0f, 20.0f, Col::Text, 0.5f, 1.0f), 10);
        EXPECT_EQ(DrawScatterStageRun(none, dl, 0.0f, 100.0f, 40.0f, 20.0f, Col::Text, 0.5f, 1.0f), 0);
        // The run keeps its simulation and its ten creatures; clearing the flag alone stops the
        // drawing.
        few.live = false;
        EXPECT_EQ(DrawScatterPreviewRun(few, dl, ImVec2(300, 300), 100.0f, 0.0f, 0.0f, Col::Text), 0) << "not live";
    });
}

// [SECTION] controls

struct ScatterStageTest : ::testing::Test {
    ImGuiHarness h{ImVec2(800, 400)};
    int ei = -1;

    void SetUp() override
    {
        ResetSessionForTest();
        // Closes a drag that an earlier test may have left open, so that the first drag here
        // records its own undo step.
        DragUndoEnd();
        g_scPreview = ScatterPreview();
        SyncEvent ev;
        ev.shape = ShapeType::Scatter;
        ev.time = 1.0f;
        ev.duration = 2.0f;
        ev.weight.fill(0.5f);
        ev.locked = true;
        eng.events.push_back(ev);
        ei = 0;
        ui.selectedEvents = {0};
        ui.pendingBuild = BuildRequest::None;
    }
    void TearDown() override
    {
        g_scPreview = ScatterPreview();
        DragUndoEnd();
        ResetSessionForTest();
    }
    static const SyncEvent& Ev() { return eng.events.View()[0]; }
    // h.Click draws its own frames and needs the drawing as a function. The event is looked up
    // again at each call, so a frame sees the changes made by the one before.
    std::function<void()> Body()
    {
        return [this] {
            DrawScatterStage(Ev(), ei, ImGui::GetWindowDrawList(), ImVec2(20, 20), ImVec2(400, 160), 1.0f);
        };
    }
    void Draw() { h.Frame(Body()); }
    static ImVec2 Mid(ImVec2 a, ImVec2 b) { return ImVec2(0.5f * (a.x + b.x), 0.5f * (a.y + b.y)); }
};

TEST_F(ScatterStageTest, AnotherVoiceIsOneStepAndAReSimulationTheCurrentVoiceNothing)
{
    Draw();
    const ImVec2 fall = Mid(g_scatterStageFrame.voiceMin[0], g_scatterStageFrame.voiceMax[0]);
    const ImVec2 swarm = Mid(g_scatterStageFrame.voiceMin[1], g_scatterStageFrame.voiceMax[1]);
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::Text, 30))) << "the current voice's background";

    h.Click(fall.x, fall.y, Body());
    EXPECT_EQ(g_undoStack.size(), 0u) << "Fall is already the voice";
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None);

    h.Click(swarm.x, swarm.y, Body());
    EXPECT_EQ(Ev().scatterVoice, 1);
    EXPECT_EQ(g_undoStack.size(), 1u);
    // Without scatter layers the re-simulation asks for a build of the event.
    EXPECT_EQ(ui.pendingBuild, BuildRequest::OneEvent);
    EXPECT_EQ(ui.pendingBuildEvent, ei);
    // Cleared so that the check after the next click can't be met by the request already made.
    ui.pendingBuild = BuildRequest::None;
    h.Click(swarm.x, swarm.y, Body());
    EXPECT_EQ(g_undoStack.size(), 1u);
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None);
}

TEST_F(ScatterStageTest, TheAttackCyclesAndAnOutOfRangeValueShowsTheNearest)
{
    struct Case {
        int stored, shown, next;
    };
    // Stepping starts from the value shown and not from the one stored. A stored 7 shows 2, so the
    // next is 0; counting on from 7 and wrapping at 3 would give 2 again, and the click would seem
    // to do nothing.
    const Case cases[] = {{0, 0, 1}, {1, 1, 2}, {2, 2, 0}, {7, 2, 0}, {-3, 0, 1}};
    for (const Case& k : cases) {
        EXPECT_EQ(ScatterAttackShown(k.stored), k.shown) << k.stored;
        EXPECT_EQ(ScatterAttackNext(k.stored), k.next) << k.stored;
    }
    eng.events[0].scatterAttack = 7;
    Draw();
    const ImVec2 b = Mid(g_scatterStageFrame.attackMin, g_scatterStageFrame.attackMax);
    const int labels[] = {0, 1, 2, 0};
    for (int i = 0; i < 4; i++) {
        h.Click(b.x, b.y, Body());
        EXPECT_EQ(Ev().scatterAttack, labels[i]) << i;
        EXPECT_EQ(g_undoStack.size(), (size_t)i + 1);
    }
}

TEST_F(ScatterStageTest, TheWeightColumnDraggedToItsTopSetsTheWholeCurveAndRebuildsOnRelease)
{
    // An offset other than 0 lets the test see that the drag clears it.
    eng.events[0].weightOffset = -0.2f;
    Draw();
    // A copy, so the positions used for the mouse stay the same while later frames rewrite the
    // global record.
    const ScatterStageFrame f = g_scatterStageFrame;
    const float x = Mid(f.columnMin, f.columnMax).x;
    // The press lands near the bottom, well away from the full weight the drag ends on. Pressing
    // already takes the undo step.
    h.MoveMouse(x, f.columnMax.y - 10.0f);
    h.MouseDown();
    Draw();
    EXPECT_EQ(g_undoStack.size(), 1u);
    // The drag goes on outside the column and the weight is held at 1, which is why the values
    // below can be compared exactly.
    h.MoveMouse(x, f.columnMin.y - 30.0f); // past the top
    Draw();
    Draw();
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None) << "not while held";
    h.MouseUp();
    Draw();
    EXPECT_EQ(g_undoStack.size(), 1u) << "one step for the drag";
    for (float v : Ev().weight)
        ASSERT_EQ(v, 1.0f);
    EXPECT_EQ(Ev().weightCenter, 1.0f);
    EXPECT_EQ(Ev().weightOffset, 0.0f);
    EXPECT_FALSE(Ev().locked);
    // The rebuild is asked for on release, so a long drag costs one build and not one per frame.
    EXPECT_EQ(ui.pendingBuild, BuildRequest::OneEvent);
    EXPECT_EQ(ui.pendingBuildEvent, ei);
    EXPECT_TRUE(ui.projectModified);
}

TEST_F(ScatterStageTest, AMeanWeightOfZeroDrawsTheLevelJustAboveTheBottom)
{
    eng.events[0].weight.fill(0.0f);
    Draw();
    // A reference this time, so levelY below is the value from the second Draw once the weight has
    // changed.
    const ScatterStageFrame& f = g_scatterStageFrame;
    // The level stays 1.9 pixels inside the column's edge at weight 0, and by the same amount at
    // weight 1, so it can still be seen at both ends.
    EXPECT_NEAR(f.levelY, f.columnMax.y - 1.0f - 0.9f, 1e-4f);
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::WeightColor(0.0f), 235)));
    eng.events[0].weight.fill(1.0f);
    Draw();
    EXPECT_NEAR(f.levelY, f.columnMin.y + 1.0f + 0.9f, 1e-4f);
    // The ground line.
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::TextDim, 120)));
}

TEST_F(ScatterStageTest, HiddenPreviewShowsOnlyFrameGroundAndControls)
{
    eng.events[0].intensity.fill(0.6f);
    // Playing is what hides it: with the transport stopped outside the event, the preview would
    // loop.
    ui.playing = true;
    ui.playhead = 30.0f; // far past the event
    Draw();
    EXPECT_TRUE(g_scPreview.hidden);
    EXPECT_EQ(g_scatterStageFrame.dots, 0);
    EXPECT_EQ(g_scatterStageFrame.clockX, -1.0f) << "no run, no clock";
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::TextDim, 120)));
    ui.playing = false;
    ui.playhead = 0.0f;
}

// [SECTION] threads

// A background re-simulation of the event runs and lands while the stage
// draws: "updating" shows while it is queued, running or uncollected.
TEST_F(ScatterStageTest, UpdatingShowsWhileABackgroundJobForTheEventRunsAndLands)
{
    // Holds the job open for as long as the test wants to look at it. It is atomic because the
    // test's thread sets it while the job's thread reads it.
    std::atomic<bool> release{false};
    // Replaces the real re-simulation and has to be set before Submit, since the job may start at
    // once. It refers to the local release flag, so the worker must have ended before this
    // function returns.
    g_scatterJobs.resimulate = [&](const SyncEvent&, std::vector<ResultBlock*>&) {
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    };
    Draw();
    EXPECT_FALSE(g_scatterStageFrame.updating);
    ScatterJobs::Job job;
    job.event = ei;
    // The job works on its own copy of the event, so the drawing thread can go on using the
    // original.
    job.eventCopy = Ev();
    g_scatterJobs.Submit(std::move(job));
    for (int i = 0; i < 5; i++) {
        // Cleared in each pass, so a true value afterwards comes from this Draw.
        ui.animating = false;
        Draw();
        EXPECT_TRUE(g_scatterStageFrame.updating) << i;
        EXPECT_TRUE(ui.animating) << "a pending job keeps frames coming";
    }
    release.store(true);
    bool landed = false;
    for (int i = 0; i < 2000 && !landed; i++) {
        // Drawn before the lock is taken, because the stage has to look at the same job lists to
        // know whether to show the word.
        Draw();
        std::lock_guard<std::mutex> lock(g_scatterJobs.mutex);
        landed = !g_scatterJobs.done.empty();
        if (!landed)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(landed);
    Draw();
    EXPECT_TRUE(g_scatterStageFrame.updating) << "landed, not yet collected";
    // Shutdown comes before resimulate is cleared, so the function isn't taken away while the
    // worker could still call it. The last Draw shows that no pending job is left afterwards.
    g_scatterJobs.Shutdown();
    g_scatterJobs.resimulate = nullptr;
    Draw();
    EXPECT_FALSE(g_scatterStageFrame.updating);
}

} // namespace
