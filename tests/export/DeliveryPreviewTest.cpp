// The delivery preview and monitor on the process-wide session, with a
// scripted clock and left button: the preview hash, re-planning, and the
// monitor's arm, build and install.
#include "audio/cache/AudioMixerState.h"
#include "export/DeliveryFit.h"
#include "export/DeliveryPreview.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "tests/export/DeliveryFitFixture.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestSession.h"
#include "tests/support/WorkGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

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
        LayerList& r = eng.results.Edit();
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
        g_deliveryPlanGate = nullptr;
        ResetSessionForTest();
    }
    // Frames until the build in flight has finished (not yet polled).
    void WaitForBuild()
    {
        for (int i = 0; i < 2000 && g_deliveryMonitorWorker.thread.Running(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    bool Building() const { return g_deliveryMonitorWorker.job != nullptr; }
    // A frame, and when it sent a re-plan out, the frame that lands it.
    void Frame()
    {
        RefreshDeliveryPreview();
        if (DeliveryPreviewPlanning()) {
            JoinDeliveryPreviewPlanForTests();
            RefreshDeliveryPreview();
        }
    }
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
    Frame();
    EXPECT_EQ(ui.fitPreviewHash, -1) << "nothing planned while dragging";
    EXPECT_FALSE(g_deliveryPreviewValid);
    s_previewButton = false;
    Frame();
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
        Frame();
        EXPECT_EQ(ui.fitPreviewHash, -1);
        EXPECT_EQ(ui.fitFolds, 0);
        EXPECT_EQ(ui.fitDeliveryTracks, 0);
        EXPECT_FALSE(g_deliveryPreviewValid);
        EXPECT_FALSE(ui.deliveryMonitorOn);
        EXPECT_EQ(g_deliveryMonitorStamp, -1);
        EXPECT_EQ(g_deliveryPreviewPlan.foldGroups.size(), 1u);
    }
}

// What the preview shows of a plan: its counts, its folds and where every
// result went.
void ExpectSamePlan(const FitPlan& a, const FitPlan& b)
{
    EXPECT_EQ(a.fitted, b.fitted);
    EXPECT_EQ(a.layerCount, b.layerCount);
    EXPECT_EQ(a.notPlaced, b.notPlaced);
    EXPECT_EQ(a.sessionTracks, b.sessionTracks);
    EXPECT_EQ(a.deliveryTracks, b.deliveryTracks);
    ASSERT_EQ(a.foldGroups.size(), b.foldGroups.size());
    for (size_t i = 0; i < a.foldGroups.size(); i++) {
        EXPECT_EQ(a.foldGroups[i].members, b.foldGroups[i].members);
        EXPECT_EQ(a.foldGroups[i].compIndex, b.foldGroups[i].compIndex);
    }
    ASSERT_EQ(a.results.size(), b.results.size());
    for (size_t i = 0; i < a.results.size(); i++) {
        EXPECT_EQ(a.results[i].fitRole, b.results[i].fitRole) << i;
        EXPECT_EQ(a.results[i].fitComp, b.results[i].fitComp) << i;
        EXPECT_EQ(a.results[i].group, b.results[i].group) << i;
        EXPECT_EQ(a.results[i].groupTrack, b.results[i].groupTrack) << i;
    }
}

// The re-plan runs on its worker: frames drawn while it is held keep the last
// plan, and what lands is the plan the frame itself would have made.
TEST_F(PreviewSession, TheReplanRunsOffTheFrameAndLandsTheSynchronousPlan)
{
    Frame();
    ASSERT_EQ(ui.fitFolds, 1);
    const FitPlan last = g_deliveryPreviewPlan;
    // Three stereo tracks: nothing needs folding any more.
    eng.trackLayout.buses[0].slots[0].n = 3;
    const int32_t h = DeliveryPreviewHash(eng);
    const FitPlan sync = FitForDelivery(eng.results, eng.events, eng.trackLayout, mixer, 48000, false, false, false);
    ASSERT_TRUE(sync.foldGroups.empty());

    WorkGate gate;
    g_deliveryPlanGate = [&gate] { gate.Hold(); };
    RefreshDeliveryPreview();
    gate.WaitEntered();
    for (int frame = 0; frame < 3; frame++) {
        RefreshDeliveryPreview();
        EXPECT_TRUE(DeliveryPreviewPlanning());
        EXPECT_TRUE(g_deliveryPreviewValid);
        EXPECT_EQ(ui.fitFolds, 1) << "the last plan stays shown";
        ExpectSamePlan(g_deliveryPreviewPlan, last);
    }
    EXPECT_EQ(gate.Entered(), 1) << "one re-plan at a time";
    gate.Open();
    JoinDeliveryPreviewPlanForTests();
    RefreshDeliveryPreview();
    EXPECT_FALSE(DeliveryPreviewPlanning());
    EXPECT_EQ(ui.fitPreviewHash, h);
    EXPECT_EQ(ui.fitFolds, 0);
    EXPECT_EQ(ui.fitDeliveryTracks, sync.deliveryTracks);
    ExpectSamePlan(g_deliveryPreviewPlan, sync);
    EXPECT_EQ(g_deliveryTimelinePlan.compositeCount, 0);
}

// While a re-plan is out the session moves on: its plan never lands on what
// the session has become; the frame plans again and lands the current one.
TEST_F(PreviewSession, AReplanOutNeverLandsOnASessionThatMovedOn)
{
    struct Case {
        const char* name;
        void (*meanwhile)();
        bool declares; // the session still declares delivery tracks after
    };
    const Case cases[] = {
        {"quit", [] { StopAllWorkers(); }, true},
        {"the clean exit's own stop", [] { StopDeliveryMonitor(); }, true},
        {"close the project", [] { ResetSessionForTest(); }, false},
        {"undo", [] { Undo(); }, true},
        {"edit an event", [] {
             PushUndo();
             eng.events[0].hero = !eng.events[0].hero;
         }, true},
        {"repack", [] { eng.layoutGen++; }, true},
        {"a re-plan asked for", [] { ui.fitPreviewHash = -1; }, true},
        {"another rate", [] { ui.projectSampleRate = 96000; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ClearUndoHistory();
        PushUndo();
        eng.trackLayout.buses[0].slots[0].n = 1; // one stereo track: two folds
        Frame();
        const FitPlan oneTrack = g_deliveryPreviewPlan;
        eng.trackLayout.buses[0].slots[0].n = 3;
        WorkGate gate;
        g_deliveryPlanGate = [&gate] { gate.Hold(); };
        RefreshDeliveryPreview();
        gate.WaitEntered();
        gate.Open();
        c.meanwhile();
        JoinDeliveryPreviewPlanForTests();
        // Before the next re-plan starts: its thread reads the gate.
        g_deliveryPlanGate = nullptr;
        RefreshDeliveryPreview();
        if (!c.declares) {
            EXPECT_FALSE(g_deliveryPreviewValid);
            EXPECT_EQ(ui.fitPreviewHash, -1);
        } else if (ui.fitPreviewHash != DeliveryPreviewHash(eng)) {
            // Dropped: the old plan is still shown and a new re-plan is out
            // (or asked for, after the clean exit).
            ExpectSamePlan(g_deliveryPreviewPlan, oneTrack);
        }
        // Left alone, the preview settles on the session as it stands.
        for (int frame = 0; frame < 3 && c.declares && ui.fitPreviewHash != DeliveryPreviewHash(eng); frame++)
            Frame();
        if (c.declares) {
            EXPECT_EQ(ui.fitPreviewHash, DeliveryPreviewHash(eng));
            const FitPlan now = FitForDelivery(eng.results, eng.events, eng.trackLayout, mixer,
                                               ui.projectSampleRate, false, false, false);
            ExpectSamePlan(g_deliveryPreviewPlan, now);
        }
        EXPECT_FALSE(g_deliveryPlanWorker.thread.Joinable());
        TearDown();
    }
}

TEST_F(PreviewSession, MonitorArmsLaterBuildsAndInstalls)
{
    Frame();
    const int32_t h = ui.fitPreviewHash;
    SwitchDeliveryMonitor(true);
    clocks.Advance(0.3);
    Frame();
    EXPECT_FALSE(Building()) << "not before 0.4 s";
    clocks.Advance(0.11);
    Frame();
    ASSERT_TRUE(Building());
    // The copies follow the job's events, not the session's.
    const DeliveryMonitorJob& job = *g_deliveryMonitorWorker.job;
    WaitForBuild();
    // Only the fold members' blocks are copied.
    ASSERT_EQ(job.mixer->blocks.size(), g_deliveryPreviewPlan.foldGroups[0].members.size());
    for (const CachedAudio& b : job.mixer->blocks)
        EXPECT_EQ(b.automation, job.events[(size_t)b.eventIndex].intensity.data());
    Frame();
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
    Frame();
    EXPECT_FALSE(Building());
    // An EQ change rebuilds at the same hash.
    g_eventEQGen.fetch_add(1);
    Frame();
    EXPECT_TRUE(Building());
    WaitForBuild();
    Frame();
    EXPECT_EQ(g_deliveryMonitorEQGen, g_eventEQGen.load());
    EXPECT_EQ(g_deliveryMonitorStamp, h);

    // Off: stamp -1 and the mixer's monitor cleared at once.
    SwitchDeliveryMonitor(false);
    EXPECT_EQ(g_deliveryMonitorStamp, -1);
    EXPECT_FALSE(mixer.deliveryMonitorOn);
}

// The arm that follows a landed re-plan builds on the session the plan was
// made from; once the session moved on (here an EQ change, which keeps the
// hash) the arm copies the session as it now stands.
TEST_F(PreviewSession, AnArmBuildsOnTheSessionAsItStands)
{
    Frame();
    SwitchDeliveryMonitor(true);
    clocks.Advance(0.5);
    Frame();
    WaitForBuild();
    Frame();
    ASSERT_EQ(g_deliveryMonitorStamp, ui.fitPreviewHash);

    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        eng.results[2].startTime = 1.25f;
        eng.resultsGen++;
    }
    Frame();
    ASSERT_TRUE(Building()) << "armed in the frame the plan landed";
    EXPECT_EQ(g_deliveryMonitorWorker.job->hash, ui.fitPreviewHash);
    EXPECT_EQ(g_deliveryMonitorWorker.job->results[2].startTime, 1.25f);
    WaitForBuild();
    Frame();
    ASSERT_EQ(g_deliveryMonitorStamp, ui.fitPreviewHash);

    eng.events.Edit()[1].eq.lowCut = 80.0f;
    g_eventEQGen.fetch_add(1);
    Frame();
    ASSERT_TRUE(Building());
    EXPECT_EQ(g_deliveryMonitorWorker.job->events[1].eq.lowCut, 80.0f);
    WaitForBuild();
    Frame();
}

TEST_F(PreviewSession, BuildOfAnOlderSessionIsDroppedAndRebuilt)
{
    Frame();
    SwitchDeliveryMonitor(true);
    clocks.Advance(0.5);
    Frame();
    ASSERT_TRUE(Building());
    // The session moves on while it builds: an edit re-plans, and the cache
    // was rebuilt.
    const int32_t old = g_deliveryMonitorWorker.job->hash;
    eng.resultsGen++;
    Frame();
    const int32_t h = ui.fitPreviewHash;
    EXPECT_NE(old, h);
    WaitForBuild();
    mixer.cacheGen++;
    Frame();
    EXPECT_EQ(g_deliveryMonitorStamp, -1) << "dropped";
    EXPECT_FALSE(mixer.deliveryMonitorOn);
    ASSERT_TRUE(Building()) << "rebuilt in the same frame";
    EXPECT_EQ(g_deliveryMonitorWorker.job->hash, h);
    WaitForBuild();
    Frame();
    EXPECT_EQ(g_deliveryMonitorStamp, h);
    EXPECT_TRUE(mixer.deliveryMonitorOn);
}

TEST_F(PreviewSession, MissingMembersAreCopiedInByASecondBuild)
{
    Frame();
    const int32_t h = ui.fitPreviewHash;
    // The preview plan knew no fold, so the first build lacks the members.
    g_deliveryPreviewPlan.foldGroups.clear();
    SwitchDeliveryMonitor(true);
    clocks.Advance(0.5);
    Frame();
    ASSERT_TRUE(Building());
    EXPECT_TRUE(g_deliveryMonitorWorker.job->mixer->blocks.empty());
    WaitForBuild();
    Frame(); // polls the missing set and arms again at once
    EXPECT_EQ(g_deliveryMonitorWorker.missingHash, h);
    EXPECT_FALSE(g_deliveryMonitorWorker.missingMembers.empty());
    ASSERT_TRUE(Building());
    EXPECT_EQ(g_deliveryMonitorWorker.job->mixer->blocks.size(), g_deliveryMonitorWorker.missingMembers.size());
    WaitForBuild();
    Frame();
    EXPECT_EQ(g_deliveryMonitorStamp, h);
    EXPECT_TRUE(mixer.deliveryMonitorOn);
}

TEST_F(PreviewSession, FailedBuildBlocksArmingUntilTheHashChanges)
{
    Frame();
    SwitchDeliveryMonitor(true);
    clocks.Advance(0.5);
    g_deliveryMonitorWorker.failed = true;
    g_deliveryMonitorWorker.failedHash = ui.fitPreviewHash;
    Frame();
    EXPECT_FALSE(Building());
    eng.layoutGen++;
    Frame();
    EXPECT_TRUE(Building());
    WaitForBuild();
    Frame();
}

TEST_F(PreviewSession, FirstArmDecidesAnUndecidedExportEQ)
{
    eng.events.Edit()[1].eq.lowCut = 80.0f;
    eng.exportEQ = false;
    eng.exportEQDecided = false;
    Frame();
    EXPECT_FALSE(eng.exportEQDecided) << "the preview alone does not decide";
    SwitchDeliveryMonitor(true);
    clocks.Advance(0.5);
    Frame();
    EXPECT_TRUE(eng.exportEQ);
    EXPECT_TRUE(eng.exportEQDecided);
    ASSERT_TRUE(Building());
    EXPECT_TRUE(g_deliveryMonitorWorker.job->exportEQ);
    WaitForBuild();
    Frame();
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

namespace {

// A job for two blocks of `from` as the arm leaves it: small fields copied,
// planes recorded but not yet copied.
std::unique_ptr<DeliveryMonitorJob> PlaneCopyJob(const AudioMixerState& from)
{
    auto job = std::make_unique<DeliveryMonitorJob>();
    job->mixer = std::make_unique<AudioMixerState>();
    job->cacheCount = from.blocks.size();
    for (size_t i = 0; i < from.blocks.size(); i++) {
        const CachedAudio& b = from.blocks[i];
        DeliveryMonitorJob::SourceBlock s;
        s.cacheIndex = i;
        s.uid = b.uid;
        s.resultIndex = b.resultIndex;
        s.planeData = {b.left.data(), b.right.data()};
        s.planeSize = {b.left.size(), b.right.size()};
        for (const std::vector<float>& ch : b.nativeChannels) {
            s.planeData.push_back(ch.data());
            s.planeSize.push_back(ch.size());
        }
        CachedAudio meta;
        meta.uid = b.uid;
        meta.resultIndex = b.resultIndex;
        job->mixer->blocks.push_back(std::move(meta));
        job->sources.push_back(std::move(s));
    }
    return job;
}

} // namespace

// The build thread copies the members' planes from the cache, slice by slice,
// and gives up when the cache changed under it or the job was given up.
TEST(DeliveryMonitorPlaneCopy, CopiesEveryPlaneOrGivesUpOnAChangedCache)
{
    struct Case {
        const char* what;
        void (*change)(AudioMixerState&, DeliveryMonitorJob&);
        bool copies;
    } cases[] = {
        {"unchanged", [](AudioMixerState&, DeliveryMonitorJob&) {}, true},
        {"plane replaced",
         [](AudioMixerState& m, DeliveryMonitorJob&) { m.blocks[1].right = std::vector<float>(300008, 0.5f); },
         false},
        {"block removed", [](AudioMixerState& m, DeliveryMonitorJob&) { m.blocks.pop_back(); }, false},
        {"another block at the index", [](AudioMixerState& m, DeliveryMonitorJob&) { m.blocks[0].uid = 99; },
         false},
        {"native channel dropped",
         [](AudioMixerState& m, DeliveryMonitorJob&) { m.blocks[1].nativeChannels.pop_back(); }, false},
        {"given up", [](AudioMixerState&, DeliveryMonitorJob& j) { j.cancel = true; }, false},
    };
    for (const Case& c : cases) {
        // Planes of several slices, with odd lengths, so the last slice is short.
        auto from = std::make_unique<AudioMixerState>();
        for (int i = 0; i < 2; i++) {
            CachedAudio b;
            b.uid = 10 + i;
            b.resultIndex = i;
            const size_t n = 300001 + (size_t)i * 7;
            b.left.resize(n);
            b.right.resize(n);
            for (size_t k = 0; k < n; k++) {
                b.left[k] = (float)k * 1e-6f + (float)i;
                b.right[k] = -(float)k * 1e-6f;
            }
            if (i == 1)
                b.nativeChannels.assign(3, std::vector<float>(270000, 0.25f));
            from->blocks.push_back(std::move(b));
        }
        std::unique_ptr<DeliveryMonitorJob> job = PlaneCopyJob(*from);
        c.change(*from, *job);
        EXPECT_EQ(CopyDeliveryMonitorPlanes(*job, *from), c.copies) << c.what;
        if (!c.copies)
            continue;
        for (size_t i = 0; i < 2; i++) {
            const CachedAudio& a = job->mixer->blocks[i];
            const CachedAudio& b = from->blocks[i];
            EXPECT_EQ(a.uid, b.uid);
            EXPECT_TRUE(a.left == b.left && a.right == b.right) << c.what << " block " << i;
            EXPECT_TRUE(a.nativeChannels == b.nativeChannels) << c.what << " block " << i;
        }
    }
}

TEST_F(PreviewSession, ArmCopiesOnlySmallFieldsAndLeavesTheCacheWhole)
{
    Frame();
    SwitchDeliveryMonitor(true);
    clocks.Advance(0.5);
    Frame();
    ASSERT_TRUE(Building());
    const DeliveryMonitorJob& job = *g_deliveryMonitorWorker.job;
    WaitForBuild();
    ASSERT_EQ(job.sources.size(), job.mixer->blocks.size());
    ASSERT_FALSE(job.sources.empty());
    for (size_t k = 0; k < job.sources.size(); k++) {
        // The planes the arm lent out are back where the audio thread reads them.
        const CachedAudio& src = mixer.blocks[job.sources[k].cacheIndex];
        EXPECT_EQ(src.left.size(), 96000u);
        EXPECT_EQ(src.left.data(), job.sources[k].planeData[0]);
        EXPECT_TRUE(job.mixer->blocks[k].left == src.left);
        EXPECT_EQ(job.mixer->blocks[k].resultIndex, src.resultIndex);
    }
    Frame();
    EXPECT_TRUE(mixer.deliveryMonitorOn);
}

// Switching off or editing while the copy runs gives the build up: nothing
// of it is installed, and the next arm starts from the current session.
TEST_F(PreviewSession, BuildGivenUpWhenSwitchedOffOrEditedMeanwhile)
{
    Frame();
    SwitchDeliveryMonitor(true);
    clocks.Advance(0.5);
    Frame();
    ASSERT_TRUE(Building());
    SwitchDeliveryMonitor(false);
    EXPECT_TRUE(g_deliveryMonitorWorker.job->cancel.load());
    WaitForBuild();
    Frame();
    EXPECT_FALSE(Building());
    EXPECT_FALSE(mixer.deliveryMonitorOn);
    EXPECT_EQ(g_deliveryMonitorStamp, -1);

    SwitchDeliveryMonitor(true);
    clocks.Advance(0.5);
    Frame();
    ASSERT_TRUE(Building());
    const int32_t old = g_deliveryMonitorWorker.job->hash;
    eng.resultsGen++;
    Frame();
    const int32_t h = ui.fitPreviewHash;
    ASSERT_NE(h, old);
    // The build of the old session is given up whether or not it finished
    // before the new plan landed; the next one is made at the new hash.
    for (int frame = 0; frame < 4 && g_deliveryMonitorStamp != h; frame++) {
        EXPECT_TRUE(!Building() || g_deliveryMonitorWorker.job->hash == h || g_deliveryMonitorWorker.job->cancel.load());
        WaitForBuild();
        Frame();
        EXPECT_NE(g_deliveryMonitorStamp, old) << "nothing of the old build installed";
    }
    EXPECT_EQ(g_deliveryMonitorStamp, h);
    EXPECT_TRUE(mixer.deliveryMonitorOn);
}

// A scripted editing session with the monitor on while the audio thread
// plays the cache: curve edits, layer moves, undo, repacks and re-rendered
// planes, frame after frame. Run under ThreadSanitizer and AddressSanitizer it
// shows that the build touches only its copies (the planes it reads are read
// under the cache mutex) and that every copied block follows the curves of
// the job's events, never the session's.
TEST_F(PreviewSession, ScriptedEditingSessionWithTheMonitorOn)
{
    // The cache's blocks follow a curve the session never edits, so the only
    // reader of the session's curves is the build.
    static const Curve s_cacheCurve = [] {
        Curve c{};
        c.fill(1.0f);
        return c;
    }();
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        for (CachedAudio& b : mixer.blocks)
            b.automation = s_cacheCurve.data();
    }
    ClearUndoHistory();
    mixer.reverbUnit->params.enabled.store(false);
    mixer.transportGain = 1.0f;
    mixer.playhead = 0;
    mixer.playing = true;
    std::atomic<bool> stop{false};
    std::thread audio([&stop] {
        std::vector<float> l(256), r(256);
        while (!stop.load()) {
            mixer.Render(l.data(), r.data(), 256);
            if (mixer.playhead.load() > 4 * 48000)
                mixer.playhead = 0;
        }
    });

    RefreshDeliveryPreview();
    SwitchDeliveryMonitor(true);
    const DeliveryMonitorJob* seen = nullptr;
    int builds = 0, installs = 0;
    int32_t lastStamp = -1;
    for (int frame = 0; frame < 240; frame++) {
        const int k = frame % 3;
        switch (frame % 6) {
        case 0:
            PushUndo();
            eng.events[(size_t)k].intensity[(size_t)(frame % kCurvePoints)] = 0.25f + 0.001f * (float)frame;
            g_eventsGen.fetch_add(1);
            break;
        case 1: {
            PushUndo();
            std::lock_guard<std::recursive_mutex> results(eng.resultsMutex);
            eng.results[(size_t)k].startTime += 0.01f;
            eng.resultsGen++;
            std::lock_guard<std::mutex> lock(mixer.cacheMutex);
            mixer.blocks[(size_t)k].start += 0.01f;
            mixer.blocks[(size_t)k].nominalStart += 0.01f;
            break;
        }
        case 2:
            Undo();
            break;
        case 3:
            eng.RepackAllTracks();
            eng.layoutGen++;
            break;
        case 4: {
            // A re-rendered layer: new planes in place of the old.
            std::vector<float> fresh(96000, 0.05f + 0.001f * (float)frame);
            std::lock_guard<std::mutex> lock(mixer.cacheMutex);
            mixer.blocks[(size_t)k].left.swap(fresh);
            break;
        }
        default:
            break;
        }
        {
            // What the cache sync does after the session's events moved.
            std::lock_guard<std::mutex> lock(mixer.cacheMutex);
            for (CachedAudio& b : mixer.blocks)
                b.automation = s_cacheCurve.data();
        }
        clocks.Advance(0.05);
        RefreshDeliveryPreview();
        if (const DeliveryMonitorJob* j = g_deliveryMonitorWorker.job.get(); j && j != seen) {
            seen = j;
            builds++;
            for (const CachedAudio& b : j->mixer->blocks) {
                ASSERT_GE(b.eventIndex, 0);
                EXPECT_EQ(b.automation, j->events[(size_t)b.eventIndex].intensity.data())
                    << "frame " << frame << " events " << j->events.size() << " ei " << b.eventIndex;
            }
        }
        if (g_deliveryMonitorStamp >= 0 && g_deliveryMonitorStamp != lastStamp)
            installs++;
        lastStamp = g_deliveryMonitorStamp;
        std::this_thread::sleep_for(std::chrono::milliseconds(frame % 6 == 5 ? 20 : 1));
    }
    // Held still, the monitor lands on the session as it now stands.
    for (int frame = 0; frame < 500 && !(g_deliveryMonitorStamp == ui.fitPreviewHash && mixer.deliveryMonitorOn);
         frame++) {
        clocks.Advance(0.05);
        RefreshDeliveryPreview();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    audio.join();
    mixer.playing = false;
    EXPECT_GE(builds, 1) << "no build ran while the session was edited";
    EXPECT_EQ(g_deliveryMonitorStamp, ui.fitPreviewHash);
    EXPECT_TRUE(mixer.deliveryMonitorOn);
    ClearUndoHistory();
}
