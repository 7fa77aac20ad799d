/*
 * Checks the card shown over the window during a long job, using real worker threads but a pinned
 * clock. BusyFrame steps the job once per frame and returns true while the window is frozen; the
 * card is recognised by the colour of its backdrop, whose alpha also tells how far it has faded.
 * Clock advances decide delays and fades, while spins on atomics wait for the worker. After the
 * first frame a test must clear busySnapshotWanted itself, in place of the frame loop.
 */
#include "ui/jobs/BusyWork.h"

#include "model/BusyWork.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "platform/Seams.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/SeamPins.h"
#include "ui/widgets/Palette.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(BusyCard, DetailLineAndTimeLeft)
{
    // Time left is elapsed * (1 - p) / p: 20% after 60 s leaves 60 * 0.8 / 0.2 = 240 s. A total
    // above zero gives the event text instead, with done capped at the total; once the job is not
    // live, done reads as the total. Negative progress without a total gives an empty line.
    const struct {
        float p;
        int done, total, clips;
        double elapsed;
        bool live;
        const char* text;
    } cases[] = {
        {0.5f, 0, 0, 0, 1.0, true, "50%"},
        {-1.0f, 0, 0, 0, 10.0, true, ""},
        {0.5f, 0, 0, 0, 20.0, true, "50%, 20 s left"},
        {0.2f, 0, 0, 0, 60.0, true, "20%, 4 min left"},         // 240 s remaining
        {0.9f, 0, 0, 0, 18.0, true, "90%, 5 s left"},           // 2 s remaining shows 5 s
        {0.5f, 0, 0, 0, 2.9, true, "50%"},                      // nothing before 3 s
        {0.04f, 0, 0, 0, 30.0, true, "4%"},                     // nor below 5 %
        {0.3f, 5, 12, 40, 1.0, true, "Event 5 of 12, 40 clips"},
        {0.3f, 5, 12, 1, 1.0, true, "Event 5 of 12, 1 clip"},
        {0.3f, 14, 12, 3, 1.0, true, "Event 12 of 12, 3 clips"},
        {1.0f, 5, 12, 40, 100.0, false, "Event 12 of 12, 40 clips"}, // the fade after the job
    };
    for (const auto& c : cases)
        EXPECT_EQ(BusyDetailText(c.p, c.done, c.total, c.clips, c.elapsed, c.live), c.text)
            << c.p << " " << c.elapsed;
}

struct BusyFrameTest : testing::Test {
    // Declared before the harness, so it is built first and destroyed last.
    SeamPins::Clocks clocks;
    ImGuiHarness h;
    void SetUp() override { InstallBusyWork(); }
    void TearDown() override
    {
        // A test that failed early may leave its worker spinning on busyCancel; it has to end
        // before the next test starts.
        ui.StopBusyWork();
        ui.busyFrameDriven = false;
        GetMainWindowHooks().busyTornDown = nullptr;
    }
    // One main-window frame: the busy step, and a button standing for the window.
    bool Frame(bool* clicked = nullptr)
    {
        bool frozen = false;
        h.Frame([&]() {
            frozen = BusyFrame();
            // The button exists only in frames that are not frozen. clicked is set but never reset
            // here, so it gathers over several frames.
            if (!frozen) {
                ImGui::SetCursorScreenPos(ImVec2(10, 10));
                if (ImGui::Button("Edit", ImVec2(100, 40)) && clicked)
                    *clicked = true;
            }
        });
        return frozen;
    }
};

TEST_F(BusyFrameTest, FrozenWindowShowsTheCardAfterHalfASecondAndEscapeCancels)
{
    // The job runs until it is cancelled, which leaves its end to the test. The third argument
    // makes it cancellable, so that Escape works.
    StartBusyWork("Preparing multichannel\u2026", []() {
        ui.busyProgress = 0.5f;
        while (!ui.busyCancel.load())
            std::this_thread::yield();
    }, true, 0.0f);
    EXPECT_FALSE(Frame()); // the frame that stored the job is drawn in full
    ui.busySnapshotWanted = false; // the frame loop copied it
    EXPECT_TRUE(Frame());
    EXPECT_FALSE(h.HasColour(IM_COL32(0, 0, 0, 80))); // no card before 0.5 s
    // Goes past the 0.5 s delay with enough to spare for the backdrop to reach its full alpha of
    // 80.
    clocks.Advance(0.65);
    // The pinned clock says nothing about the worker, which may not have stored its progress yet.
    while (ui.busyProgress.load() < 0.5f)
        std::this_thread::yield();
    EXPECT_TRUE(Frame());
    EXPECT_TRUE(h.HasColour(IM_COL32(0, 0, 0, 80))); // the dimmed backdrop, opaque
    EXPECT_TRUE(ui.animating);

    h.KeyDown(ImGuiKey_Escape);
    Frame();
    h.KeyUp(ImGuiKey_Escape);
    EXPECT_TRUE(ui.busyCancel.load());
    while (!ui.busyFinished.load())
        std::this_thread::yield();
    // This frame notices the finished job and starts the hold of the full ring, so the clock may
    // only advance after it.
    Frame();
    clocks.Advance(0.81); // the full ring holds 0.8 s
    EXPECT_FALSE(Frame());
    EXPECT_FALSE(ui.busyRunning.load());

    // Then the card fades out over 0.3 s.
    h.Frame([]() { DrawBusyOverlays(); });
    EXPECT_TRUE(h.HasColour(IM_COL32(0, 0, 0, 80)));
    // Halfway through the 0.3 s fade the alpha is 80 * 0.5 = 40. The next step brings it to 0.35
    // s, past the end.
    clocks.Advance(0.15);
    h.Frame([]() { DrawBusyOverlays(); });
    EXPECT_FALSE(h.HasColour(IM_COL32(0, 0, 0, 80)));
    EXPECT_TRUE(h.HasColour(IM_COL32(0, 0, 0, 40)));
    clocks.Advance(0.2);
    h.Frame([]() { DrawBusyOverlays(); });
    EXPECT_FALSE(h.HasColour(IM_COL32(0, 0, 0, 40)));
}

TEST_F(BusyFrameTest, ShortJobNeverShowsTheCardNorItsFade)
{
    StartBusyWork("Loading audio\u2026", []() {}, false, -1.0f);
    Frame();
    ui.busySnapshotWanted = false;
    Frame();
    while (!ui.busyFinished.load())
        std::this_thread::yield();
    // Still under 0.5 s, so the card was never up: the next frame tears the job down without
    // holding the ring, and nothing is left to fade.
    clocks.Advance(0.2);
    EXPECT_FALSE(Frame());
    h.Frame([]() { DrawBusyOverlays(); });
    EXPECT_FALSE(h.HasColour(IM_COL32(0, 0, 0, 80)));
}

TEST_F(BusyFrameTest, ClickUnderTheCardOfANonCancellableJobDoesNothing)
{
    bool clicked = false;
    StartBusyWork("Bouncing\u2026", []() {
        while (!ui.busyCancel.load())
            std::this_thread::yield();
    }, false, -1.0f);
    Frame(&clicked);
    ui.busySnapshotWanted = false;
    clocks.Advance(1.0);
    // Inside the button, which covers 10..110 by 10..50. ImGui reports a click on release, so
    // press and release each get a frame.
    h.MoveMouse(50, 30);
    h.MouseDown();
    Frame(&clicked);
    h.MouseUp();
    Frame(&clicked);
    EXPECT_FALSE(clicked);
    EXPECT_TRUE(ui.busyInputHeld);
    ui.StopBusyWork();
    // Once the job is gone the same click reaches the window.
    ui.busyInputHeld = false;
    // An empty frame separates the new press from the click made while the job ran.
    h.Frame([]() {});
    h.MoveMouse(50, 30);
    h.MouseDown();
    Frame(&clicked);
    h.MouseUp();
    Frame(&clicked);
    EXPECT_TRUE(clicked);
}

} // namespace
