/*
 * Checks that applying a bus template is one undo step that carries event routing and result
 * layers over to the new buses, that it is refused while the UI is busy, and that it can run
 * beside a rendering audio thread. The tests work on shared globals such as eng, ui and
 * g_undoStack, so the fixture resets the session before and after each one. FiveBuses builds the
 * starting layout in each test.
 */
#include "documents/BusTemplates.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/TrackLayout.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "tests/support/StandInAudio.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

struct BusTemplateApplyTest : ::testing::Test {
    void SetUp() override
    {
        ResetSessionForTest();
        g_lastAppliedBusTemplate.clear();
    }
    void TearDown() override
    {
        // RefusedWhileBusy leaves this set, and a later apply would be refused if it stayed so.
        ui.busyRunning = false;
        g_lastAppliedBusTemplate.clear();
        ResetSessionForTest();
    }
};

// Five buses A..E; event 0 chose B, event 1 chose E, event 2 routes itself.
void FiveBuses()
{
    TrackLayout& l = eng.trackLayout;
    l = TrackLayout();
    l.busCount = 5;
    const char* names[5] = {"A", "B", "C", "D", "E"};
    for (int b = 0; b < 5; b++) {
        SetFixedText(l.buses[b].name, names[b]);
        // Ids 10 to 14 never equal the positions 0 to 4, so code that mixes up id and index fails
        // the checks.
        l.buses[b].busId = 10 + b;
        l.busOrder[b] = b;
    }
    l.nextBusId = 15;
    for (int i = 0; i < 3; i++)
        eng.AddEvent(1.0f + (float)i, ShapeType::Spot, 0.5f);
    eng.events[0].groupOverride = 11;
    eng.events[1].groupOverride = 14;
    // The one result belongs to event 0, so its group has to follow that event's bus.
    ResultBlock r;
    r.eventIdx = 0;
    r.startTime = 1.0f;
    r.duration = 1.0f;
    eng.results.push_back(r);
}

TEST_F(BusTemplateApplyTest, ApplyingIsOneUndoStepThatReroutesAndReplans)
{
    FiveBuses();
    BusTemplate t;
    t.name = "Two";
    t.busCount = 2;
    SetFixedText(t.buses[0].name, "X");
    SetFixedText(t.buses[1].name, "B");
    // Any value but -1 would do: the check below must see the apply reset it.
    ui.fitPreviewHash = 1234;
    const size_t steps = g_undoStack.size();

    // Returns how many events lost their chosen bus. Event 0 finds B again by name, event 2 had no
    // choice to lose, so only event 1 counts.
    EXPECT_EQ(ApplyBusTemplateAsStep(t), 1); // E is gone
    EXPECT_EQ(g_undoStack.size(), steps + 1);
    EXPECT_EQ(g_lastAppliedBusTemplate, "Two");
    EXPECT_EQ(ui.fitPreviewHash, -1);
    const TrackLayout& l = eng.trackLayout;
    EXPECT_EQ(l.busCount, 2);
    // Compared with the id in the new layout, as a template holds positions and no ids.
    EXPECT_EQ(eng.events[0].groupOverride, l.buses[1].busId);
    EXPECT_EQ(eng.events[1].groupOverride, -1);
    EXPECT_EQ(eng.events[2].groupOverride, -1);
    // Buses 2 to 4 stay stored outside the layout.
    EXPECT_STREQ(l.buses[2].name, "C");
    EXPECT_STREQ(l.buses[3].name, "D");
    EXPECT_STREQ(l.buses[4].name, "E");
    // The layer went with its event to B's new place, without a build.
    EXPECT_EQ(eng.results[0].group, 1);

    ASSERT_TRUE(Undo());
    EXPECT_EQ(eng.trackLayout.busCount, 5);
    EXPECT_STREQ(eng.trackLayout.buses[1].name, "B");
    EXPECT_EQ(eng.trackLayout.buses[1].busId, 11);
    EXPECT_EQ(eng.events[0].groupOverride, 11);
    EXPECT_EQ(eng.events[1].groupOverride, 14);
}

TEST_F(BusTemplateApplyTest, RefusedWhileBusy)
{
    FiveBuses();
    BusTemplate t;
    t.busCount = 1;
    ui.busyRunning = true;
    const size_t steps = g_undoStack.size();
    EXPECT_EQ(ApplyBusTemplateAsStep(t), -1);
    EXPECT_EQ(eng.trackLayout.busCount, 5);
    EXPECT_EQ(g_undoStack.size(), steps);
}

// Run under ThreadSanitizer: applying templates rewrites the bus strip and
// moves cached blocks to other buses while the render mixes them.
TEST_F(BusTemplateApplyTest, ApplyAndUndoWhileTheAudioThreadRenders)
{
    FiveBuses();
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        for (int i = 0; i < 3; i++) {
            CachedAudio c;
            c.eventIndex = i;
            // FiveBuses makes a single result, index 0, so the other two blocks point at none.
            c.resultIndex = i == 0 ? 0 : -1;
            c.bus = i;
            c.start = c.nominalStart = 0.0f;
            c.left.assign(48000, 0.1f);
            c.frames = 48000;
            c.duration = 1.0f;
            mixer.blocks.push_back(std::move(c));
            // The fade lists run parallel to blocks and need one entry per block.
            mixer.blockFadeIn.push_back(0.0f);
            mixer.blockFadeOut.push_back(0.0f);
        }
        mixer.blockCount = 3;
    }
    RenderingAudioThread audio;
    BusTemplate two;
    two.name = "Two";
    two.busCount = 2;
    SetFixedText(two.buses[0].name, "X");
    SetFixedText(two.buses[1].name, "B");
    const BusTemplate five = BusTemplateFromLayout(eng.trackLayout, "Five");
    for (int k = 0; k < 20; k++) {
        // Even k applies two, odd k applies five. The undo after k = 19 takes back five and
        // returns to the layout from k = 18.
        ApplyBusTemplateAsStep(k % 2 ? five : two);
        if (k % 5 == 4)
            Undo();
    }
    audio.WaitPasses(3);
    audio.Stop();
    EXPECT_EQ(eng.trackLayout.busCount, 2); // the last apply (five) was undone
    EXPECT_STREQ(eng.trackLayout.buses[1].name, "B");
}

} // namespace
