#include "documents/AutoSave.h"

#include "documents/ProjectBackups.h"
#include "documents/ProjectLocks.h"
#include "model/AtomicWriteFile.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::shared_ptr<const std::string> Text(const std::string& s) { return std::make_shared<const std::string>(s); }

AutoSaveJob NamedJob(const std::string& project, const std::string& text)
{
    return AutoSaveJob{Text(text), GetBackupPath(project, 1), project, false};
}

// Runs one job on the worker and returns its published result.
int32_t RunOnWorker(AutoSaveJob job)
{
    EXPECT_TRUE(StartAutoSaveJob(std::move(job)));
    JoinAutoSave();
    EXPECT_FALSE(g_autoSaveRunning.load());
    return TakeAutoSaveResult();
}

std::vector<std::string> FilesIn(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// Step hooks: fail one step, block one until released, or throw.
std::atomic<int> g_failStep{-1};
std::atomic<bool> g_holdOpen{false};
std::atomic<bool> g_heldAtOpen{false};
std::atomic<bool> g_throw{false};

bool TestHook(AtomicWrite::Step step, const std::string&)
{
    if (g_throw.load()) throw std::runtime_error("disk on fire");
    if (step == AtomicWrite::Step::Open) {
        g_heldAtOpen.store(true);
        while (g_holdOpen.load()) std::this_thread::yield();
    }
    return (int)step == g_failStep.load();
}

struct AutoSaveTest : ::testing::Test {
    std::string dir = TestEnv::MakeScratchDir("autosave");
    std::string project = dir + "/Rain/Rain.twproj";
    void SetUp() override
    {
        ProjectLocks::ForgetCachedForTest();
        Files::MakeDirs(dir + "/Rain");
        g_autoSaveResult.store(-1);
        AtomicWrite::g_stepHook = TestHook;
    }
    void TearDown() override
    {
        JoinAutoSave();
        AtomicWrite::g_stepHook = nullptr;
        g_failStep = -1;
        g_throw = false;
        ReleaseHeldLock();
    }
};

} // namespace

TEST_F(AutoSaveTest, UntitledWorkGoesToTheRecoveryFile)
{
    const std::string recovery = GetUntitledRecoveryPath();
    ASSERT_FALSE(recovery.empty());
    WriteLockFile(project);
    EXPECT_EQ(RunOnWorker(AutoSaveJob{Text("{\"untitled\":1}"), recovery, "", true}), 1);
    EXPECT_EQ(TestEnv::ReadBytes(recovery), "{\"untitled\":1}");
    EXPECT_EQ(TestEnv::ReadBytes(recovery + ".lock"), LockFileText());
    EXPECT_EQ(HeldLockPath(), project + ".lock") << "the project lock is not touched";
    EXPECT_FALSE(Files::Exists(dir + "/Rain/Backups"));
    for (const std::string& name : FilesIn(Files::DirName(recovery)))
        EXPECT_TRUE(name.find("Untitled") == 0) << "stray file " << name;
    EXPECT_EQ(TakeAutoSaveResult(), -1) << "the result is taken once";
}

TEST_F(AutoSaveTest, ElevenRunsKeepTheNewestTen)
{
    for (int i = 1; i <= 11; i++) ASSERT_EQ(RunOnWorker(NamedJob(project, "run " + std::to_string(i))), 1) << i;
    for (int n = 1; n <= kBackupSlots; n++)
        EXPECT_EQ(TestEnv::ReadBytes(GetBackupPath(project, n)), "run " + std::to_string(12 - n)) << n;
    EXPECT_FALSE(Files::Exists(GetBackupPath(project, 11)));
    EXPECT_EQ(FilesIn(dir + "/Rain/Backups").size(), (size_t)kBackupSlots) << "no temporary files left";
    EXPECT_EQ(TestEnv::ReadBytes(project + ".lock"), LockFileText());
    EXPECT_EQ(HeldLockPath(), project + ".lock");
}

TEST_F(AutoSaveTest, FailuresLeaveThePreviousTargetAndWriteNoLock)
{
    const std::string recovery = GetUntitledRecoveryPath();
    ASSERT_EQ(RunOnWorker(AutoSaveJob{Text("old"), recovery, "", true}), 1);
    unlink((recovery + ".lock").c_str());
    const AutoSaveJob next{Text("new"), recovery, "", true};
    struct Case {
        const char* name;
        AtomicWrite::Step step;
    } cases[] = {
        {"temporary file cannot be opened", AtomicWrite::Step::Open},
        {"write fails (full disk)", AtomicWrite::Step::Write},
        {"flush fails", AtomicWrite::Step::SyncFile},
        {"rename fails", AtomicWrite::Step::Rename},
    };
    for (const Case& c : cases) {
        g_failStep = (int)c.step;
        EXPECT_EQ(RunOnWorker(next), 0) << c.name;
        EXPECT_EQ(TestEnv::ReadBytes(recovery), "old") << c.name;
        EXPECT_FALSE(Files::Exists(recovery + ".tmp")) << c.name;
        EXPECT_FALSE(Files::Exists(recovery + ".lock")) << c.name;
    }
    g_failStep = -1;
    EXPECT_EQ(RunOnWorker(next), 1);
    EXPECT_EQ(TestEnv::ReadBytes(recovery), "new");
}

TEST_F(AutoSaveTest, AFileWhereTheFolderShouldBeFails)
{
    // Permissions do not stop root: a regular file in place of the Backups
    // folder does.
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/Rain/Backups", "not a folder"));
    EXPECT_EQ(RunOnWorker(NamedJob(project, "doc")), 0);
    EXPECT_EQ(TestEnv::ReadBytes(dir + "/Rain/Backups"), "not a folder");
    EXPECT_FALSE(Files::Exists(project + ".lock"));
    EXPECT_EQ(HeldLockPath(), "");

    // The same for an untitled target below a file.
    TestEnv::WriteBytes(dir + "/blocked", "x");
    EXPECT_EQ(RunOnWorker(AutoSaveJob{Text("doc"), dir + "/blocked/Untitled.recovery.twproj", "", true}), 0);

    // After a rotation ran, a failed write leaves the newest backup in slot 2.
    unlink((dir + "/Rain/Backups").c_str());
    ASSERT_EQ(RunOnWorker(NamedJob(project, "first")), 1);
    g_failStep = (int)AtomicWrite::Step::Write;
    EXPECT_EQ(RunOnWorker(NamedJob(project, "second")), 0);
    EXPECT_FALSE(Files::Exists(GetBackupPath(project, 1)));
    EXPECT_EQ(TestEnv::ReadBytes(GetBackupPath(project, 2)), "first");
}

TEST_F(AutoSaveTest, AStartWhileRunningDoesNothing)
{
    const std::string recovery = GetUntitledRecoveryPath();
    g_holdOpen = true;
    g_heldAtOpen = false;
    ASSERT_TRUE(StartAutoSaveJob(AutoSaveJob{Text("first"), recovery, "", true}));
    while (!g_heldAtOpen.load()) std::this_thread::yield();
    EXPECT_TRUE(g_autoSaveRunning.load());
    EXPECT_FALSE(StartAutoSaveJob(AutoSaveJob{Text("second"), recovery, "", true}));
    EXPECT_EQ(TakeAutoSaveResult(), -1) << "nothing to report while it runs";
    g_holdOpen = false;
    JoinAutoSave();
    EXPECT_EQ(TakeAutoSaveResult(), 1);
    EXPECT_EQ(TestEnv::ReadBytes(recovery), "first");
    // Once it has finished the next one starts.
    EXPECT_EQ(RunOnWorker(AutoSaveJob{Text("third"), recovery, "", true}), 1);
    EXPECT_EQ(TestEnv::ReadBytes(recovery), "third");
}

TEST_F(AutoSaveTest, AnExceptionIsReportedAsFailure)
{
    g_throw = true;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(RunOnWorker(NamedJob(project, "doc")), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Thread] autosave failed: disk on fire\n"), std::string::npos) << out;
    g_throw = false;
    EXPECT_EQ(RunOnWorker(NamedJob(project, "doc")), 1) << "the next run starts normally";
}
