/*
 * Checks that an export whose process dies before the run ends is undone at the next start. A
 * forked child writes and commits the files, then exits with the run still open, and the parent
 * runs the recovery on the folder left behind.
 */
#include "export/ExportCleanup.h"
#include "export/ExportRunJournal.h"
#include "model/UIState.h"
#include "platform/FileOps.h"
#include "tests/support/TestEnv.h"
#include "ui/project/StartupSteps.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The note's key contains the folder, so notes about other folders are not counted.
int CountDeliveryNotes(const std::string& folder)
{
    int n = 0;
    for (const UIState::Note& note : ui.notes)
        if (note.key == "delivery:" + folder) n++;
    return n;
}

} // namespace

TEST(DeliveryRecovery, AnExportCutShortIsUndoneAtStartWithOneNote)
{
    ui.notes.clear();
    const std::string dir = TestEnv::MakeScratchDir("delivery");
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/mix.wav", "earlier mix"));
    // The export process dies after its files were handed over, before the run
    // ended: no destructor runs.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        auto* run = new ExportRunJournal(dir);
        g_exportRun = run;
        auto* writer = new ExportCleanup;
        FileOps::File f;
        bool ok = ExportOpenPartial(dir + "/mix.wav", f) && FileOps::Write(f, "new mix", 7) &&
                  ExportClosePartial(f) && ExportOpenPartial(dir + "/stem.wav", f) && ExportClosePartial(f);
        writer->Commit();
        // Skips destructors and exit handlers, and tells the parent whether all the writes worked.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    testing::internal::CaptureStdout();
    Startup::RecoverDeliveries();
    testing::internal::GetCapturedStdout();
    // The file that existed before gets its old content back, while stem.wav, which is new, is
    // removed along with the partial file and the journal.
    EXPECT_EQ(TestEnv::ReadBytes(dir + "/mix.wav"), "earlier mix");
    EXPECT_FALSE(access((dir + "/stem.wav").c_str(), F_OK) == 0);
    EXPECT_FALSE(access((dir + "/mix.wav.tw-partial").c_str(), F_OK) == 0);
    EXPECT_FALSE(access((dir + "/" + kExportJournalName).c_str(), F_OK) == 0);
    EXPECT_EQ(CountDeliveryNotes(dir), 1);

    // Nothing left to recover: a second start posts nothing more.
    ui.notes.clear();
    Startup::RecoverDeliveries();
    EXPECT_EQ(CountDeliveryNotes(dir), 0);
}
