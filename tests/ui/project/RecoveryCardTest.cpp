// The recovery card over the window: a killed session's next start shows it
// in the first frame, before any key or click reaches the session, with the
// auto-save's and the project's times side by side; Restore and Discard act
// as the note's links do.
#include "ui/project/RecoveryCard.h"

#include "documents/AutoSave.h"
#include "documents/OpenProject.h"
#include "documents/ProjectBackups.h"
#include "documents/ProjectLocks.h"
#include "documents/ProjectSave.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/LiveInstance.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "ui/MainWindow.h"
#include "ui/jobs/ConditionNotes.h"
#include "ui/project/ProjectLauncher.h"
#include "ui/project/StartupRecovery.h"
#include "ui/project/StartupSteps.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const float kKilledTimes[] = {1.5f, 7.25f, 12.0f};

// A child process edits an untitled session, backs it up and is killed.
void KillWithUnsavedWork()
{
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ResetSessionForTest();
        for (float t : kKilledTimes)
            eng.AddEvent(t, ShapeType::Spot, 0.5f);
        ui.projectModified = true;
        if (!DoAutoSaveAsync(""))
            _exit(2);
        JoinAutoSave();
        if (g_autoSaveResult.load() != 1)
            _exit(3);
        raise(SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
}

ImVec2 Centre(const ImVec4& r) { return ImVec2((r.x + r.z) * 0.5f, (r.y + r.w) * 0.5f); }

struct RecoveryCardTest : ::testing::Test {
    ImGuiHarness h{ImVec2(1280, 720)};

    void SetUp() override
    {
        ResetSessionForTest();
        ProjectLocks::ForgetCachedForTest();
        ReleaseHeldLock();
        ui.notes.clear();
        ui.recoveryOfferPath.clear();
        ui.recoveryOfferProject.clear();
        ui.showLauncher = false;
        ConditionNotes::ResetForTests();
        RecoveryCard::ResetForTests();
        // A window drawn once, in front as the program's only window is.
        Startup::Reset();
        Startup::g_firstFrame.clear();
        Startup::g_thirdFrame.clear();
        Frame();
        ImGui::BringWindowToDisplayFront(ImGui::FindWindowByName("##main"));
    }
    void TearDown() override
    {
        ui.StopBusyWork();
        ui.recoveryOfferPath.clear();
        ui.recoveryOfferProject.clear();
        ui.notes.clear();
        ConditionNotes::ResetForTests();
        ReleaseHeldLock();
        RemoveUntitledRecovery();
        Startup::Reset();
        ResetSessionForTest();
    }
    void Frame() { h.Frame([] { DrawUI(); }); }
    // The next frame is the start of a program run: its first-frame steps
    // are the start-up recovery.
    void Start()
    {
        Startup::Reset();
        Startup::g_firstFrame = {{"recovery", StartupRecovery::Run}};
        Startup::g_thirdFrame.clear();
    }
    void Click(ImVec2 at) { h.Click(at.x, at.y, [] { DrawUI(); }); }
};

} // namespace

TEST_F(RecoveryCardTest, AKilledSessionsNextStartShowsTheCardBeforeTheFirstEdit)
{
    KillWithUnsavedWork();
    if (HasFatalFailure())
        return;
    Start();
    // In the very first frame the user already presses Create Spot (1) and
    // holds the button over the window.
    h.MoveMouse(640, 600);
    h.MouseDown();
    h.KeyDown(GLFW_KEY_1);
    Frame();
    ASSERT_TRUE(RecoveryCard::Shown()) << "the killed session's work is offered";
    const ImVec4 card = RecoveryCard::LastRect(RecoveryCard::Part::Card);
    EXPECT_GT(card.z, card.x) << "the card is drawn in that frame";
    EXPECT_TRUE(eng.events.empty()) << "the key reached the session";
    EXPECT_TRUE(g_undoStack.empty());
    ImGuiContext& g = *GImGui;
    EXPECT_NE(g.HoveredWindow, ImGui::FindWindowByName("##main")) << "the window under the card takes the pointer";
    EXPECT_EQ(g.ActiveId, 0u);
    h.KeyUp(GLFW_KEY_1);
    h.MouseUp();
    Frame();
    // Later keys are held back too, while the card waits.
    for (int key : {GLFW_KEY_2, GLFW_KEY_B}) {
        h.KeyDown(key);
        Frame();
        h.KeyUp(key);
        Frame();
    }
    EXPECT_TRUE(eng.events.empty());

    // Both times side by side: the auto-save's, and no saved project.
    EXPECT_EQ(RecoveryCard::BackupTimeText(ui.recoveryOfferPath), Launcher::FileDate(ui.recoveryOfferPath));
    EXPECT_EQ(RecoveryCard::SavedTimeText(ui.recoveryOfferProject), "Never saved");
    const ImVec4 backup = RecoveryCard::LastRect(RecoveryCard::Part::BackupTime);
    const ImVec4 saved = RecoveryCard::LastRect(RecoveryCard::Part::SavedTime);
    EXPECT_GT(backup.z, backup.x);
    EXPECT_NEAR(backup.y, saved.y, 0.5f) << "on one line";
    EXPECT_LT(backup.z, saved.x);

    // Restore opens the killed session's work.
    Click(Centre(RecoveryCard::LastRect(RecoveryCard::Part::Restore)));
    FinishBusyJobForTest();
    ASSERT_EQ(eng.events.size(), std::size(kKilledTimes));
    for (size_t i = 0; i < std::size(kKilledTimes); i++)
        EXPECT_FLOAT_EQ(eng.events[i].time, kKilledTimes[i]);
    EXPECT_FALSE(RecoveryCard::Shown());
    Frame();
    EXPECT_EQ(RecoveryCard::LastRect(RecoveryCard::Part::Card).z, 0.0f);
    // The window takes keys again.
    h.KeyDown(GLFW_KEY_1);
    Frame();
    h.KeyUp(GLFW_KEY_1);
    Frame();
    EXPECT_EQ(eng.events.size(), std::size(kKilledTimes) + 1);
}

TEST_F(RecoveryCardTest, AProjectsNewerBackupShowsBothTimesAndDiscardKeepsTheProject)
{
    const std::string path = TestEnv::MakeScratchDir("Reel") + "/Reel/Reel.twproj";
    {
        Engine e;
        e.AddEvent(2.0f, ShapeType::Spot, 0.5f);
        e.totalDuration = 60.0f;
        ProjectSaveParams p(e);
        ASSERT_TRUE(SaveProject(path, p, nullptr));
    }
    const std::string backup = GetBackupPath(path, 1);
    ASSERT_TRUE(TestEnv::WriteBytes(backup, TestEnv::ReadBytes(path)));
    fs::last_write_time(backup, fs::last_write_time(path) + std::chrono::hours(2));
    LiveInstance gone;
    gone.Finish();
    ASSERT_TRUE(TestEnv::WriteBytes(path + ".lock", "pid=" + std::to_string(gone.pid) + "\ninstall=" +
                                                        ThisInstallId() + "\n"));
    ASSERT_TRUE(DoOpenProjectAtPath(path, "", false));
    FinishBusyJobForTest();
    ASSERT_TRUE(RecoveryCard::Shown());
    Frame();
    Frame();
    EXPECT_EQ(RecoveryCard::SavedTimeText(ui.recoveryOfferProject), Launcher::FileDate(path));
    EXPECT_EQ(RecoveryCard::BackupTimeText(ui.recoveryOfferPath), Launcher::FileDate(backup));
    EXPECT_NE(Launcher::FileDate(backup), Launcher::FileDate(path)) << "two hours apart";

    Click(Centre(RecoveryCard::LastRect(RecoveryCard::Part::Discard)));
    EXPECT_FALSE(RecoveryCard::Shown());
    EXPECT_EQ(ui.projectPath, path);
    EXPECT_EQ(eng.events.size(), 1u);
    EXPECT_TRUE(fs::exists(backup)) << "a project's backups stay";
    Frame();
    EXPECT_EQ(RecoveryCard::LastRect(RecoveryCard::Part::Card).z, 0.0f);
}
