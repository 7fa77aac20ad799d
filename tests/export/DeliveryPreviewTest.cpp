// The delivery preview and monitor on the process-wide session, with a
// scripted clock and left button: the preview hash, re-planning, and the
// monitor's arm, build and install.
#include "audio/cache/AudioMixerState.h"
#include "export/DeliveryPreview.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "tests/export/DeliveryFitFixture.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

bool s_previewButton = false;
bool PreviewTestButton() { return s_previewButton; }

// Three overlapping stereo layers on a bus that declares two stereo tracks:
// one fold. The mixer holds a block for each layer.
struct PreviewSession : testing::Test {
    SeamPins::Clocks clocks;

    void SetUp() override
    {
        ResetSessionForTest();
        s_previewButton = false;
        g_deliveryPreviewMouseDown = PreviewTestButton;
        StopDeliveryMonitor();
        g_deliveryMonitorWorker.failed = false;
        g_deliveryMonitorWorker.failedHash = -1;
        g_deliveryMonitorWorker.missingMembers.clear();
        g_deliveryMonitorWorker.missingHash = -1;
        g_deliveryMonitorStamp = -1;
        g_deliveryPreviewValid = false;
        ui.fitPreviewHash = -1;
        ui.deliveryMonitorOn = false;
        ui.deliveryMonitorArmAfter = 0.0;
        ui.projectSampleRate = 48000;

        eng.trackLayout = FitFixture::Layout({{2, {{2, 1}}}});
        std::vector<ResultBlock>& r = eng.results.Edit();
        r = {FitFixture::Layer(0, 2, 0), FitFixture::Layer(0.5f, 2, 1), FitFixture::Layer(1, 2, 2)};
        eng.events.Edit() = FitFixture::Events(3);
        mixer.ClearDeliveryMonitor();
        mixer.sampleRate = 48000;
        mixer.blocks.clear();
        mixer.blockFadeIn.clear();
        mixer.blockFadeOut.clear();
        for (int i = 0; i < 3; i++) {
            CachedAudio b;
            b.start = b.nominalStart = r[(size_t)i].startTime;
            b.duration = 2.0f;
            b.frames = 96000;
            b.left.assign(96000, 0.1f);
            b.resultIndex = i;
            b.eventIndex = i;
            b.automation = eng.events[(size_t)i].intensity.data();
            b.automationCount = 2;
            mixer.blocks.push_back(std::move(b));
        }
        mixer.cacheReady = true;
    }
    void TearDown() override
    {
        StopDeliveryMonitor();
        mixer.ClearDeliveryMonitor();
        g_deliveryPreviewMouseDown = nullptr;
        ResetSessionForTest();
    }
    // Frames until the build in flight has finished (not yet polled).
    void WaitForBuild()
    {
        for (int i = 0; i < 2000 && g_deliveryMonitorWorker.thread.Running(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    bool Building() const { return g_deliveryMonitorWorker.job != nullptr; }
};

} // namespace

TEST_F(PreviewSession, HashFollowsDeclarationsPackingAndEdits)
{
    const int32_t base = DeliveryPreviewHash(eng);
    struct Case {
        const char* what;
        void (*edit)(Engine&);
        bool replans;
    } cases[] = {
        {"group label", [](Engine& e) { std::strcpy(e.trackLayout.buses[0].slots[0].label, "FX"); }, false},
        {"loudness target", [](Engine& e) { e.trackLayout.buses[0].targetLUFS = -18.0f; }, false},
        {"bus name", [](Engine& e) { std::strcpy(e.trackLayout.buses[0].name, "Other"); }, false},
        {"session rows", [](Engine& e) { e.trackLayout.buses[0].tracks = 9; }, false},
        {"group n", [](Engine& e) { e.trackLayout.buses[0].slots[0].n = 3; }, true},
        {"group fmt", [](Engine& e) { e.trackLayout.buses[0].slots[0].fmt = 2; }, true},
        {"another group", [](Engine& e) { e.trackLayout.buses[0].slotCount = 2; }, true},
        {"repack", [](Engine& e) { e.layoutGen++; }, true},
        {"result edit", [](Engine& e) { e.resultsGen++; }, true},
        {"same groups on another bus",
         [](Engine& e) {
             e.trackLayout.busCount = 2;
             e.trackLayout.buses[1].slotCount = 1;
             e.trackLayout.buses[1].slots[0] = e.trackLayout.buses[0].slots[0];
             e.trackLayout.buses[0].slotCount = 0;
         },
         true},
    };
    for (const Case& c : cases) {
        const TrackLayout saved = eng.trackLayout;
        const int32_t gens[2] = {eng.resultsGen, eng.layoutGen};
        c.edit(eng);
        EXPECT_EQ(DeliveryPreviewHash(eng) != base, c.replans) << c.what;
        eng.trackLayout = saved;
        eng.resultsGen = gens[0];
        eng.layoutGen = gens[1];
    }
}

TEST_F(PreviewSession, PlansOnHashChangeButNotWhileTheButtonIsHeld)
{
    s_previewButton = true;
    RefreshDeliveryPreview();
    EXPECT_EQ(ui.fitPreviewHash, -1) << "nothing planned while dragging";
    EXPECT_FALSE(g_deliveryPreviewValid);
    s_previewButton = false;
    RefreshDeliveryPreview();
    EXPECT_EQ(ui.fitPreviewHash, DeliveryPreviewHash(eng));
    EXPECT_TRUE(g_deliveryPreviewValid);
    EXPECT_EQ(ui.fitSessionTracks, g_deliveryPreviewPlan.sessionTracks);
    EXPECT_EQ(ui.fitDeliveryTracks, 2);
    EXPECT_EQ(ui.fitFolds, 1);
    EXPECT_EQ(ui.fitNotPlaced, 0);
    EXPECT_TRUE(g_deliveryTimelinePlan.valid);
    EXPECT_EQ(g_deliveryTimelinePlan.compositeCount, 1);

    // A layout with nothing declared clears counts and hash every frame and
    // switches the monitor off; the plan itself stays.
    SwitchDeliveryMonitor(true);
    eng.trackLayout.buses[0].slotCount = 0;
    for (int frame = 0; frame < 2; frame++) {
        ui.fitPreviewHash = 5;
        ui.fitFolds = 3;
        RefreshDeliveryPreview();
        EXPECT_EQ(ui.fitPreviewHash, -1);
        EXPECT_EQ(ui.fitFolds, 0);
        EXPECT_EQ(ui.fitDeliveryTracks, 0);
        EXPECT_FALSE(g_deliveryPreviewValid);
        EXPECT_FALSE(ui.deliveryMonitorOn);
        EXPECT_EQ(g_deliveryMonitorStamp, -1);
        EXPECT_EQ(g_deliveryPreviewPlan.foldGroups.size(), 1u);
    }
}

TEST_F(PreviewSession, MonitorArmsLaterBuildsAndInstalls)
{
    RefreshDeliveryPreview();
    const int32_t h = ui.fitPreviewHash;
    SwitchDeliveryMonitor(true);
    clocks.Advance(0.3);
    RefreshDeliveryPreview();
    EXPECT_FALSE(Building()) << "not before 0.4 s";
    clocks.Advance(0.11);
    RefreshDeliveryPreview();
    ASSERT_TRUE(Building());
    // The copies follow the job's events, not the session's.
    const DeliveryMonitorJob& job = *g_deliveryMonitorWorker.job;
    WaitForBuild();
    // Only the fold members' blocks are copied.
    ASSERT_EQ(job.mixer->blocks.size(), g_deliveryPreviewPlan.foldGroups[0].members.size());
    for (const CachedAudio& b : job.mixer->blocks)
        EXPECT_EQ(b.automation, job.events[(size_t)b.eventIndex].intensity.data());
    RefreshDeliveryPreview();
    EXPECT_FALSE(Building());
    EXPECT_EQ(g_deliveryMonitorStamp, h);
    ASSERT_TRUE(mixer.deliveryMonitorOn);
    ASSERT_EQ(mixer.deliveryMonitor.blocks.size(), 1u);
    // The folded layers are hidden; the one on a track of its own plays.
    int hidden = 0;
    for (uint8_t f : mixer.deliveryMonitor.hidden)
        hidden += f;
    EXPECT_EQ(hidden, (int)g_deliveryPreviewPlan.foldGroups[0].members.size());
    for (int32_t m : g_deliveryPreviewPlan.foldGroups[0].members)
        EXPECT_EQ(mixer.deliveryMonitor.hidden[(size_t)m], 1);

    // Current: nothing more is armed.
    RefreshDeliveryPreview();
    EXPECT_FALSE(Building());
    // An EQ change rebuilds at the same hash.
    g_eventEQGen.fetch_add(1);
    RefreshDeliveryPreview();
    EXPECT_TRUE(Building());
    WaitForBuild();
    RefreshDeliveryPreview();
    EXPECT_EQ(g_deliveryMonitorEQGen, g_eventEQGen.load());
    EXPECT_EQ(g_deliveryMonitorStamp, h);

    // Off: stamp -1 and the mixer's monitor cleared at once.
    SwitchDeliveryMonitor(false);
    EXPECT_EQ(g_deliveryMonitorStamp, -1);
    EXPECT_FALSE(mixer.deliveryMonitorOn);
}

TEST_F(PreviewSession, BuildOfAnOlderSessionIsDroppedAndRebuilt)
{
    RefreshDeliveryPreview();
    SwitchDeliveryMonitor(true);
    clocks.Advance(0.5);
    RefreshDeliveryPreview();
    ASSERT_TRUE(Building());
    // The session moves on while it builds: an edit re-plans, and the cache
    // was rebuilt.
    eng.resultsGen++;
    RefreshDeliveryPreview();
    const int32_t h = ui.fitPreviewHash;
    EXPECT_NE(g_deliveryMonitorWorker.job->hash, h);
    WaitForBuild();
    mixer.cacheGen++;
    RefreshDeliveryPreview();
    EXPECT_EQ(g_deliveryMonitorStamp, -1) << "dropped";
    EXPECT_FALSE(mixer.deliveryMonitorOn);
    ASSERT_TRUE(Building()) << "rebuilt in the same frame";
    EXPECT_EQ(g_deliveryMonitorWorker.job->hash, h);
    WaitForBuild();
    RefreshDeliveryPreview();
    EXPECT_EQ(g_deliveryMonitorStamp, h);
    EXPECT_TRUE(mixer.deliveryMonitorOn);
}

TEST_F(PreviewSession, MissingMembersAreCopiedInByASecondBuild)
{
    RefreshDeliveryPreview();
    const int32_t h = ui.fitPreviewHash;
    // The preview plan knew no fold, so the first build lacks the members.
    g_deliveryPreviewPlan.foldGroups.clear();
    SwitchDeliveryMonitor(true);
    clocks.Advance(0.5);
    RefreshDeliveryPreview();
    ASSERT_TRUE(Building());
    EXPECT_TRUE(g_deliveryMonitorWorker.job->mixer->blocks.empty());
    WaitForBuild();
    RefreshDeliveryPreview(); // polls the missing set and arms again at once
    EXPECT_EQ(g_deliveryMonitorWorker.missingHash, h);
    EXPECT_FALSE(g_deliveryMonitorWorker.missingMembers.empty());
    ASSERT_TRUE(Building());
    EXPECT_EQ(g_deliveryMonitorWorker.job->mixer->blocks.size(), g_deliveryMonitorWorker.missingMembers.size());
    WaitForBuild();
    RefreshDeliveryPreview();
    EXPECT_EQ(g_deliveryMonitorStamp, h);
    EXPECT_TRUE(mixer.deliveryMonitorOn);
}

TEST_F(PreviewSession, FailedBuildBlocksArmingUntilTheHashChanges)
{
    RefreshDeliveryPreview();
    SwitchDeliveryMonitor(true);
    clocks.Advance(0.5);
    g_deliveryMonitorWorker.failed = true;
    g_deliveryMonitorWorker.failedHash = ui.fitPreviewHash;
    RefreshDeliveryPreview();
    EXPECT_FALSE(Building());
    eng.layoutGen++;
    RefreshDeliveryPreview();
    EXPECT_TRUE(Building());
    WaitForBuild();
    RefreshDeliveryPreview();
}

TEST_F(PreviewSession, FirstArmDecidesAnUndecidedExportEQ)
{
    eng.events.Edit()[1].eq.lowCut = 80.0f;
    eng.exportEQ = false;
    eng.exportEQDecided = false;
    RefreshDeliveryPreview();
    EXPECT_FALSE(eng.exportEQDecided) << "the preview alone does not decide";
    SwitchDeliveryMonitor(true);
    clocks.Advance(0.5);
    RefreshDeliveryPreview();
    EXPECT_TRUE(eng.exportEQ);
    EXPECT_TRUE(eng.exportEQDecided);
    ASSERT_TRUE(Building());
    EXPECT_TRUE(g_deliveryMonitorWorker.job->exportEQ);
    WaitForBuild();
    RefreshDeliveryPreview();
    EXPECT_TRUE(g_deliveryMonitorEQOn);
}

// The timeline's view of a fit: a folded member is drawn on its comp's bus
// and row under one composite number; a layer the fit could not place is
// marked; comps themselves are not session rows.
TEST(DeliveryTimelineView, MembersFollowTheirCompAndUnplacedAreMarked)
{
    FitPlan plan;
    plan.fitted = true;
    plan.layerCount = 4;
    plan.results.resize(6);
    auto set = [&](int i, int group, int track, uint8_t role, int comp) {
        plan.results[(size_t)i].group = group;
        plan.results[(size_t)i].groupTrack = track;
        plan.results[(size_t)i].fitRole = role;
        plan.results[(size_t)i].fitComp = comp;
    };
    set(0, 1, 2, 0, -1);
    set(1, 3, 0, 1, 5);
    set(2, 2, -1, 3, -1);
    set(3, 3, 1, 1, 5);
    set(4, 0, 0, 2, -1);
    set(5, 2, 3, 2, -1);
    const DeliveryPreviewPlan v = DeliveryPreviewPlanOf(plan);
    ASSERT_EQ(v.blockBus.size(), 4u);
    EXPECT_TRUE(v.valid && v.layoutUsable);
    EXPECT_EQ(v.compositeCount, 1);
    EXPECT_EQ(v.blockBus, (std::vector<int32_t>{1, 2, -1, 2}));
    EXPECT_EQ(v.blockLane, (std::vector<int32_t>{2, 3, -1, 3}));
    EXPECT_EQ(v.blockComposite, (std::vector<int32_t>{-1, 0, -1, 0}));
    EXPECT_EQ(v.notFitted, (std::vector<uint8_t>{0, 0, 1, 0}));
}
