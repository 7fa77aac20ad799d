// The inspector's batch view: the all-at-once edits and what the view shows
// for mixed selections, plus the live cache writes against a reading thread.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/ClipWaveform.h"
#include "documents/EventPreset.h"
#include "model/Engine.h"
#include "model/TrackLayout.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/inspector/BatchView.h"
#include "ui/inspector/EventsTab.h"

#include "tests/ui/inspector/InspectorLayout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The tests put events into the global engine, select them by index and call the batch functions
// directly, then check the events, the undo stack and the build request left in ui. Where the view
// itself matters, they draw the whole events tab through an ImGui harness and read what it
// recorded in g_batchViewFrame. Engine, selection, undo stack and mixer are shared globals, so the
// session is reset around each test. Events must be added before SelectAll, which takes only those
// present at the time.
struct BatchViewTest : ::testing::Test {
    ImGuiHarness h{ImVec2(1280, 800)};
    UILayout layout;

    void SetUp() override
    {
        ResetSessionForTest();
        ResetInspectorDrags();
        layout = InspectorTestLayout();
    }
    void TearDown() override { ResetSessionForTest(); }
    int Add(ShapeType shape)
    {
        SyncEvent ev;
        ev.shape = shape;
        // Event i starts at 1 + i seconds, which the recipe test relies on to show that times are
        // kept.
        ev.time = 1.0f + (float)eng.events.size();
        ev.duration = 1.0f;
        eng.events.push_back(ev);
        return (int)eng.events.size() - 1;
    }
    void SelectAll()
    {
        ui.selectedEvents.clear();
        for (int i = 0; i < (int)eng.events.size(); i++)
            ui.selectedEvents.insert(i);
        // The anchor is the first event, so tests that choose another selection set their own
        // anchor with it.
        ui.selectionAnchor = 0;
    }
    void Draw()
    {
        h.Frame([&] { DrawEventsTab(ImGui::GetWindowDrawList(), layout); });
    }
    static const SyncEvent& Ev(int i) { return eng.events.View()[(size_t)i]; }
};

// Bus ids 10 and 11 sit in slots 0 and 1, so a function that confuses ids with slots gives a
// visibly wrong answer.
TrackLayout BatchTwoBuses()
{
    TrackLayout t;
    t.busCount = 2;
    const char* names[] = {"Hard", "Ambience"};
    for (int i = 0; i < 2; i++) {
        std::strncpy(t.buses[i].name, names[i], sizeof(t.buses[i].name) - 1);
        t.buses[i].busId = 10 + i;
        t.buses[i].colorIdx = i;
        t.busOrder[i] = i;
    }
    // Every shape has bus 10 as its home, so events without an override share one bus whatever
    // their shape.
    for (int& home : t.shapeHome)
        home = 10;
    return t;
}

TEST_F(BatchViewTest, GainMovesEveryEventByTheSameStepWithinRange)
{
    const float gains[] = {1.0f, 0.5f, 0.001f};
    for (float g : gains)
        eng.events[(size_t)Add(ShapeType::Spot)].gain = g;
    SelectAll();
    // The shown level comes from the mean of the linear gains: 1.501 / 3 is about 0.5, or -6 dB. A
    // mean of the decibel values 0, -6 and -60 would read about -22 dB instead.
    const float shown = BatchGainShownDb();
    EXPECT_NEAR(shown, 20.0f * std::log10(1.501f / 3.0f), 1e-4f);
    EXPECT_NEAR(shown, -6.0f, 0.05f);
    // The target is absolute, but each event moves by its distance from the shown level, here -6
    // dB. The first goes from 0 to -6 and the second from about -6 to -12, so their balance is
    // kept. The third starts from the floor of -24 and stays there.
    BatchSetGainDb(shown - 6.0f);
    EXPECT_NEAR(20.0f * std::log10(Ev(0).gain), -6.0f, 1e-3f);
    EXPECT_NEAR(20.0f * std::log10(Ev(1).gain), 20.0f * std::log10(0.5f) - 6.0f, 1e-3f);
    EXPECT_NEAR(Ev(2).gain, std::pow(10.0f, -24.0f / 20.0f), 1e-4f) << "counted as -24 dB and clamped there";
    // The setter leaves no undo step of its own, unlike the click functions, though it does mark
    // the project as modified.
    EXPECT_TRUE(g_undoStack.empty());
    EXPECT_TRUE(ui.projectModified);
}

TEST_F(BatchViewTest, ScaleTuneMajorityAndClickSkipClipsAndStaleIndices)
{
    // Two events with 0 and two with 2 make a tie. The clip holds 1 and would tip the vote if
    // clips were counted.
    const int values[] = {0, 0, 2, 2};
    for (int v : values)
        eng.events[(size_t)Add(ShapeType::Fill)].scaleTuneOverride = v;
    const int clip = Add(ShapeType::Clip);
    eng.events[(size_t)clip].scaleTuneOverride = 1;
    SelectAll();
    ui.selectedEvents.insert(99); // no longer an event
    EXPECT_FALSE(BatchScaleTuneFollowing()) << "a tie reads Off";
    // A click while the selection reads Off writes 0 to every event that is not a clip; the next
    // click, now reading On, writes 2.
    BatchScaleTuneClick();
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(Ev(i).scaleTuneOverride, 0) << i;
    EXPECT_EQ(Ev(clip).scaleTuneOverride, 1);
    EXPECT_TRUE(BatchScaleTuneFollowing());
    BatchScaleTuneClick();
    EXPECT_EQ(Ev(0).scaleTuneOverride, 2);
}

TEST_F(BatchViewTest, LockAllAndMuteAllFlipTheWholeSelection)
{
    // Only the middle event starts unlocked. A mixed selection is first locked as a whole, and
    // only a fully locked one is unlocked; flipping each event by itself would leave it mixed for
    // good.
    for (int i = 0; i < 3; i++)
        eng.events[(size_t)Add(ShapeType::Spot)].locked = i != 1;
    SelectAll();
    // No event 7 exists. The index must neither be followed nor keep the selection from counting
    // as fully locked.
    ui.selectedEvents.insert(7);
    BatchLockAllClick();
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(Ev(i).locked) << i;
    BatchLockAllClick();
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(Ev(i).locked) << i;

    const int gen = eng.mixGeneration;
    eng.events[0].muted = true;
    BatchMuteAllClick();
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(Ev(i).muted) << i;
    BatchMuteAllClick();
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(Ev(i).muted) << i;
    // The generation rises once per click and not once per event, so two clicks over three events
    // add 2.
    EXPECT_EQ(eng.mixGeneration, gen + 2);
    // Two lock clicks and two mute clicks, one undo step each.
    EXPECT_EQ(g_undoStack.size(), 4u);
}

TEST_F(BatchViewTest, RebuildAsksForTheNonClipEventsAndIsOffForAllClips)
{
    eng.built = true;
    const int c = Add(ShapeType::Clip), s = Add(ShapeType::Spot), b = Add(ShapeType::Bed);
    // Both start locked because the click is expected to unlock what it queues.
    eng.events[(size_t)s].locked = eng.events[(size_t)b].locked = true;
    SelectAll();
    ASSERT_TRUE(BatchStateNow().rebuildEnabled);
    BatchRebuildClick();
    EXPECT_EQ(ui.pendingBuildEvents, (std::vector<int32_t>{s, b}));
    EXPECT_EQ(ui.pendingBuild, BuildRequest::EventList);
    EXPECT_FALSE(Ev(s).locked || Ev(b).locked);

    // The selection is unchanged, so only the busy flag can switch the rebuild off. It is lowered
    // again so that the later check depends on the clips alone.
    ui.busyRunning = true;
    EXPECT_FALSE(BatchStateNow().rebuildEnabled);
    ui.busyRunning = false;

    // A second clip is added inside the braces, so the selection holds two clips and nothing that
    // could be rebuilt.
    ui.selectedEvents = {c, Add(ShapeType::Clip)};
    ui.selectionAnchor = c;
    EXPECT_TRUE(BatchStateNow().allClip);
    EXPECT_FALSE(BatchStateNow().rebuildEnabled);
    Draw();
    EXPECT_TRUE(g_batchViewFrame.drawn);
    EXPECT_FALSE(g_batchViewFrame.scaleTuneShown);
}

TEST_F(BatchViewTest, MixedBusesShowNoCommonBusAndAChoiceRoutesAll)
{
    eng.trackLayout = BatchTwoBuses();
    const int a = Add(ShapeType::Spot), b = Add(ShapeType::Fill);
    SelectAll();
    EXPECT_EQ(BatchCommonBusSlot(), 0);
    // Only the second event is sent to bus 11; the first stays on its home bus 10, so there is no
    // common slot and the answer is -1.
    eng.events[(size_t)b].groupOverride = 11;
    EXPECT_EQ(BatchCommonBusSlot(), -1);
    Draw();
    EXPECT_TRUE(g_batchViewFrame.busMixed);

    // The setter takes a bus id while BatchCommonBusSlot answers with a slot: id 11 comes back as
    // slot 1. An id of -1 removes the overrides.
    BatchSetBus(11);
    EXPECT_EQ(Ev(a).groupOverride, 11);
    EXPECT_EQ(BatchCommonBusSlot(), 1);
    BatchSetBus(-1);
    EXPECT_EQ(Ev(a).groupOverride, -1);
    EXPECT_EQ(Ev(b).groupOverride, -1);
}

TEST_F(BatchViewTest, PanPadCallbacksActOnEverySelectedEvent)
{
    const int a = Add(ShapeType::Spot), b = Add(ShapeType::Spot);
    eng.events[(size_t)a].panManual = true;
    eng.events[(size_t)a].panZ = 0.7f;
    eng.events[(size_t)b].panZ = 0.4f; // not manual: its height is cleared first
    SelectAll();
    // The first event is already manual and keeps its height of 0.7. The second becomes manual
    // through this move, so its leftover 0.4 must not suddenly take effect.
    OnBatchPanMove(0.5f, -0.25f);
    EXPECT_TRUE(Ev(a).panManual && Ev(b).panManual);
    EXPECT_FLOAT_EQ(Ev(a).panZ, 0.7f);
    EXPECT_FLOAT_EQ(Ev(b).panZ, 0.0f);
    EXPECT_FLOAT_EQ(Ev(b).panX, 0.5f);
    OnBatchPanReset();
    EXPECT_FALSE(Ev(a).panManual || Ev(b).panManual);
    // Move and reset together leave a single undo step, so the two callbacks do not each add one.
    EXPECT_EQ(g_undoStack.size(), 1u);
    // Setting a height makes the events manual again. The -0.25 from the earlier move is gone and
    // panY stands at 1.
    OnBatchPanHeight(0.3f);
    EXPECT_TRUE(Ev(a).panManual);
    EXPECT_FLOAT_EQ(Ev(a).panY, 1.0f);
    EXPECT_FLOAT_EQ(Ev(b).panZ, 0.3f);
}

TEST_F(BatchViewTest, KeywordsReachAllAndUnlockTheFilterSkipsClips)
{
    const int s = Add(ShapeType::Spot), c = Add(ShapeType::Clip);
    eng.events[(size_t)s].locked = eng.events[(size_t)c].locked = true;
    SelectAll();
    BatchSetKeywords("rain roof");
    EXPECT_STREQ(Ev(s).keywords, "rain roof");
    EXPECT_STREQ(Ev(c).keywords, "rain roof");
    EXPECT_FALSE(Ev(s).locked || Ev(c).locked);
    // Keywords are written to clips as well, but the library filter passes them by, so the clip's
    // filter stays empty.
    BatchSetLibFilter("Field");
    EXPECT_STREQ(Ev(s).libFilter, "Field");
    EXPECT_STREQ(Ev(c).libFilter, "");
    EXPECT_EQ(g_undoStack.size(), 2u);
}

EventPreset BatchRecipe(const char* name, ShapeType shape, const std::string& file = std::string())
{
    EventPreset r;
    std::snprintf(r.name, sizeof(r.name), "%s", name);
    r.shape = shape;
    std::snprintf(r.pinnedFile, sizeof(r.pinnedFile), "%s", file.c_str());
    return r;
}

// The recipe's shape reaches every selected event: with a Clip recipe the
// clips are re-cast at once, with any other the events wait for one build.
TEST_F(BatchViewTest, RecipeOnAClipAndASpotRecastsClipsNowAndQueuesTheRest)
{
    const std::string dir = TestEnv::MakeScratchDir("batchrecipe");
    // Two seconds of sound against events of one second, so the length checked after the re-cast
    // can only have come from the file.
    WavFixture::Spec sp;
    sp.frames = 2 * 48000;
    sp.gen = WavFixture::Sine(440, 48000);
    const std::string wav = WavFixture::WriteChecked(dir + "/door.wav", sp);
    g_eventPresets = {BatchRecipe("Door", ShapeType::Clip, wav), BatchRecipe("Hit", ShapeType::Spot)};
    const int clip = Add(ShapeType::Clip), spot = Add(ShapeType::Spot);
    std::snprintf(eng.events[(size_t)clip].pinnedFile, sizeof(eng.events[(size_t)clip].pinnedFile), "%s",
                  wav.c_str());
    // Gives the clip a result before the recipe is applied, so there is an old one that must be
    // replaced.
    eng.UpdateClipResult(clip);
    SelectAll();
    ui.selectedEvents.insert(7); // gone meanwhile

    ASSERT_TRUE(BatchApplyRecipe(0));
    WaitClipWaveforms();
    for (int i : {clip, spot}) {
        EXPECT_EQ(Ev(i).shape, ShapeType::Clip) << i;
        EXPECT_TRUE(Ev(i).locked) << i;
        EXPECT_FLOAT_EQ(Ev(i).time, 1.0f + (float)i) << "the event keeps its time";
        // A count of 2 would mean the old result was left beside the new one, and 0 that the event
        // is still waiting for a build.
        int owned = 0;
        for (const ResultBlock& b : eng.results.View())
            owned += b.eventIdx == i;
        EXPECT_EQ(owned, 1) << i << ": re-cast now, the old result replaced";
        EXPECT_NEAR(Ev(i).duration, 2.0f, 0.01f) << i;
    }
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None) << "nothing left for a build";
    EXPECT_EQ(g_undoStack.size(), 1u);

    // Both events are clips by now. The Spot recipe unlocks the clip and queues both for one
    // build, which adds a second undo step.
    ASSERT_TRUE(BatchApplyRecipe(1));
    EXPECT_EQ(Ev(clip).shape, ShapeType::Spot);
    EXPECT_FALSE(Ev(clip).locked);
    EXPECT_EQ(ui.pendingBuild, BuildRequest::EventList);
    EXPECT_EQ(ui.pendingBuildEvents, (std::vector<int32_t>{clip, spot})) << "the stale index is skipped";
    EXPECT_EQ(g_undoStack.size(), 2u);
    g_eventPresets.clear();
}

TEST_F(BatchViewTest, RecipePopupClosesOnARefusedClickAndAppliesOtherwise)
{
    g_eventPresets = {BatchRecipe("Hit", ShapeType::Spot)};
    Add(ShapeType::Fill);
    Add(ShapeType::Fill);
    SelectAll();
    // Move, press and release each get a frame of their own, because ImGui compares the mouse
    // state from one frame to the next.
    auto clickAt = [&](ImVec2 p) {
        h.MoveMouse(p.x, p.y);
        Draw();
        h.MouseDown(0);
        Draw();
        h.MouseUp(0);
        Draw();
    };
    // The first frame records where the recipe button is, and the last lays out the opened popup,
    // so that firstRecipeRow is valid for the next click.
    auto open = [&] {
        Draw();
        const float bs = g_inspectorFrame.metrics.bs;
        clickAt(ImVec2(g_batchViewFrame.recipeMin.x + 0.5f * bs, g_batchViewFrame.recipeMin.y + 0.5f * bs));
        Draw();
    };
    open();
    ASSERT_TRUE(g_batchViewFrame.recipePopupOpen);
    // Busy only during the click on the row: the popup is already open, so the refusal has to come
    // from applying the recipe.
    ui.busyRunning = true;
    clickAt(g_batchViewFrame.firstRecipeRow);
    ui.busyRunning = false;
    Draw();
    EXPECT_FALSE(g_batchViewFrame.recipePopupOpen);
    EXPECT_EQ(ui.statusText, "Busy - try again in a moment");
    EXPECT_EQ(Ev(0).shape, ShapeType::Fill);
    EXPECT_TRUE(g_undoStack.empty());

    open();
    ASSERT_TRUE(g_batchViewFrame.recipePopupOpen);
    clickAt(g_batchViewFrame.firstRecipeRow);
    Draw();
    EXPECT_FALSE(g_batchViewFrame.recipePopupOpen);
    EXPECT_EQ(Ev(0).shape, ShapeType::Spot);
    EXPECT_EQ(Ev(1).shape, ShapeType::Spot);
    EXPECT_EQ(g_undoStack.size(), 1u);
    g_eventPresets.clear();
}

// A stand-in audio thread reads the blocks under the cache lock while the
// batch view mutes, levels and pans; ThreadSanitizer checks the writes.
TEST_F(BatchViewTest, BatchEditsRaceFreeAgainstAReadingAudioThread)
{
    for (int i = 0; i < 3; i++)
        Add(ShapeType::Spot);
    {
        // The lock is released at the end of this block, before the reading thread starts and
        // before any batch edit is made.
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        for (int e = 0; e < 3; e++) {
            CachedAudio blk;
            blk.eventIndex = e;
            mixer.blocks.push_back(std::move(blk));
        }
    }
    SelectAll();
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        float sink = 0.0f;
        while (!stop.load()) {
            // The reader never waits for the lock. If an edit holds it, the round is skipped and
            // the stop flag is looked at again.
            std::unique_lock<std::mutex> lock(mixer.cacheMutex, std::try_to_lock);
            if (!lock.owns_lock())
                continue;
            for (const CachedAudio& blk : mixer.blocks)
                sink += blk.eventGain + (blk.muted ? 1.0f : 0.0f);
        }
        volatile float keep = sink; // the reads stay in the optimised build
        (void)keep;
    });
    // The gain target runs from -3 to -8 dB and the pan from 0 to 0.4, so the values change from
    // round to round and the writes go on while the other thread reads.
    for (int k = 0; k < 50; k++) {
        BatchMuteAllClick();
        BatchSetGainDb(-3.0f - (float)(k % 6));
        OnBatchPanMove(0.1f * (float)(k % 5), 0.5f);
    }
    stop = true;
    // The thread must be joined before its object goes out of scope, since destroying a joinable
    // std::thread ends the program.
    audio.join();
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    // The cached gains equal those of the events, so the edits reached the blocks directly,
    // without a build.
    for (const CachedAudio& blk : mixer.blocks)
        EXPECT_FLOAT_EQ(blk.eventGain, Ev(blk.eventIndex).gain);
}

} // namespace
