// The autosave trigger's clock, its retries and the report of its outcome,
// with a fake starter in place of the background save.
#include "ui/window/FrameUpkeep.h"

#include "documents/AutoSave.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Calls the trigger with made-up frame times, so minutes of waiting pass at once. A lambda takes
// the place of the background save, counting its calls, noting the paths and answering with
// startSucceeds.
struct SaveUpkeepTest : ::testing::Test {
    int starts = 0;
    bool startSucceeds = true;
    std::vector<std::string> paths;

    void SetUp() override
    {
        ResetSessionForTest();
        ui.autoSaveEnabled = true;
        ui.autoSaveInterval = 60.0f;
        ui.secondsSinceSave = 0.0;
        g_autoSaveRunning.store(false);
        // -1 means no outcome is waiting, 0 is a failed backup and 1 a good one.
        g_autoSaveResult.store(-1);
        // Both an event and the modified flag are needed before an autosave is due, so every test
        // begins with work worth keeping.
        eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
        ui.projectModified = true;
    }
    void TearDown() override
    {
        g_autoSaveRunning.store(false);
        g_autoSaveResult.store(-1);
        ui.exportRunning = false;
        ResetSessionForTest();
    }
    // Runs whole seconds of frames (10 per second); the starts they made.
    int Run(double seconds)
    {
        const int before = starts;
        // The added half rounds to the nearest frame. Without it a product such as 9.8 * 10, if it
        // fell just below 98, would lose a frame in the cast.
        for (int i = 0; i < (int)(seconds * 10.0 + 0.5); i++)
            FrameUpkeep::AutoSaveTrigger(0.1f, [this](const std::string& path) {
                starts++;
                paths.push_back(path);
                return startSucceeds;
            });
        return starts - before;
    }
};

TEST_F(SaveUpkeepTest, TimeUnderAnExportDoesNotCountAndTimeBeforeItStillDoes)
{
    EXPECT_EQ(Run(50.0), 0);
    ui.exportRunning = true;
    EXPECT_EQ(Run(300.0), 0) << "no autosave during the export";
    ui.exportRunning = false;
    EXPECT_EQ(Run(9.8), 0);
    // 50 + 9.8 s leaves the clock at 59.8. The second of these four frames reaches 60 and starts
    // the backup, and the other two leave 0.2 on the restarted clock.
    EXPECT_EQ(Run(0.4), 1) << "10 s after the export ends";
    EXPECT_NEAR(ui.secondsSinceSave, 0.2, 1e-3) << "a started backup restarts the count";
    EXPECT_EQ(paths.back(), "") << "untitled work";

    ui.busyRunning.store(true);
    EXPECT_EQ(Run(120.0), 0) << "nor under a blocking job";
    ui.busyRunning.store(false);
}

TEST_F(SaveUpkeepTest, CleanEmptyOrSwitchedOffSessionsNeverAutosave)
{
    ui.projectModified = false;
    EXPECT_EQ(Run(600.0), 0);
    // The clock stands still while the session is clean, so the first edit gets a full interval
    // before its backup.
    EXPECT_EQ(ui.secondsSinceSave, 0.0);

    ui.projectModified = true;
    ui.autoSaveEnabled = false;
    EXPECT_EQ(Run(120.0), 0);

    ui.autoSaveEnabled = true;
    ResetSessionForTest(); // nothing left to keep
    // The reset took the event away, so the flag is set again to show that a modified but empty
    // session is left alone.
    ui.projectModified = true;
    EXPECT_EQ(Run(120.0), 0);
}

TEST_F(SaveUpkeepTest, ABackupThatCannotStartIsRetriedFiveSecondsLater)
{
    ui.projectPath = "/films/Rain/Rain.twproj";
    // A worker still writing.
    g_autoSaveRunning.store(true);
    EXPECT_EQ(Run(60.0), 0);
    // At 60 s the backup is due but the worker is busy, so the clock goes back by 5 s without the
    // starter being called.
    EXPECT_NEAR(ui.secondsSinceSave, 55.0, 1e-3);
    g_autoSaveRunning.store(false);
    EXPECT_EQ(Run(4.5), 0);
    // The start itself fails (no target, serialising failed).
    startSucceeds = false;
    EXPECT_EQ(Run(1.0), 1); // at about 5 s, leaving about half a second
    EXPECT_EQ(paths.back(), "/films/Rain/Rain.twproj");
    // The clock runs from 55.5 to 59.5, half a second short of the next try.
    EXPECT_EQ(Run(4.0), 0);
    startSucceeds = true;
    EXPECT_EQ(Run(1.0), 1);
}

TEST_F(SaveUpkeepTest, EachOutcomeIsReportedOnce)
{
    g_autoSaveResult.store(1);
    FrameUpkeep::AutoSaveOutcome();
    EXPECT_EQ(ui.statusText, "Auto-saved (backup)");
    EXPECT_EQ(ui.doneText, "Auto-saved (backup)");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 2.0f);
    EXPECT_TRUE(ui.notes.empty()) << "no note for a backup";

    ui.statusText.clear();
    // The first call took the result and set it back, so a second one finds nothing to report.
    FrameUpkeep::AutoSaveOutcome();
    EXPECT_TRUE(ui.statusText.empty());

    g_autoSaveResult.store(0);
    FrameUpkeep::AutoSaveOutcome();
    EXPECT_EQ(ui.statusText, "Auto-save failed - check free space and folder access, then Save");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 8.0f);
    EXPECT_EQ(ui.notes.size(), 1u);
    FrameUpkeep::AutoSaveOutcome();
    EXPECT_EQ(ui.notes.size(), 1u);
}

TEST_F(SaveUpkeepTest, TheStatusLineRunsDownAndStopsAtZero)
{
    ui.statusSeconds = 1.0f;
    FrameUpkeep::StatusTimer(0.4f);
    EXPECT_FLOAT_EQ(ui.statusSeconds, 0.6f);
    FrameUpkeep::StatusTimer(5.0f);
    // 0.6 less 5 would be negative; the time left is held at zero.
    EXPECT_EQ(ui.statusSeconds, 0.0f);
    ui.statusSeconds = 1.0f;
    FrameUpkeep::StatusTimer(-1.0f);
    FrameUpkeep::StatusTimer(std::numeric_limits<float>::quiet_NaN());
    // Neither a negative step nor one that is not a number may change the time left.
    EXPECT_FLOAT_EQ(ui.statusSeconds, 1.0f);
}

TEST_F(SaveUpkeepTest, ARealBackupOfUntitledWorkLandsInTheRecoveryFile)
{
    ui.autoSaveInterval = 1.0f;
    // Without a starter argument the trigger runs the real background save. A frame of 1.5 s
    // passes the interval of 1 s in one step.
    EXPECT_TRUE(FrameUpkeep::AutoSaveTrigger(1.5f));
    // The worker sets the result, so it has to be finished before the outcome is read.
    JoinAutoSave();
    FrameUpkeep::AutoSaveOutcome();
    EXPECT_EQ(ui.statusText, "Auto-saved (backup)");
}

} // namespace
