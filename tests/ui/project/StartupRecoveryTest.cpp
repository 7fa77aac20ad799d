/*
 * Checks the recovery pass made at program start: each test fills a scratch folder with recovery
 * files, locks and recovered copies, calls RunFor, then looks at the folder and at the offer left
 * in the shared ui state. Small helpers make a file look old or owned by a finished process, while
 * LiveInstance supplies the pid of a running one. Ages have to be set after the bytes are written,
 * because writing renews the modification time.
 */
#include "documents/ProjectLocks.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"
#include "tests/support/LiveInstance.h"
#include "tests/support/TestEnv.h"
#include "ui/project/StartupRecovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {


// The child leaves through _exit, so it neither runs exit handlers nor flushes buffers copied from
// the test process. waitpid then reaps it; an unreaped child would keep its pid and still look
// present.
pid_t DeadPid()
{
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

void WriteLock(const std::string& file, pid_t pid)
{
    TestEnv::WriteBytes(file + ".lock", "pid=" + std::to_string(pid) + "\ninstall=" + ThisInstallId() + "\n");
}

void Age(const std::string& file, int days)
{
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

struct RecoveryTest : ::testing::Test {
    std::string folder;
    std::string own;
    const std::time_t when = 1781000000;
    void SetUp() override
    {
        folder = TestEnv::MakeScratchDir("Recovery");
        own = folder + "/Untitled.recovery.twproj";
        ui.recoveryOfferPath.clear();
        // A leftover project name, so that the empty value expected after the pass proves it was
        // cleared.
        ui.recoveryOfferProject = "stale";
    }
    void TearDown() override
    {
        ui.recoveryOfferPath.clear();
        ui.recoveryOfferProject.clear();
    }
};

} // namespace

TEST_F(RecoveryTest, GoneInstancesAreRenamedAndTheOwnFileOffered)
{
    LiveInstance live;
    ASSERT_GT(live.pid, 0);
    const pid_t dead = DeadPid();
    const std::string deadFile = folder + "/Untitled-" + std::to_string(dead) + ".recovery.twproj";
    const std::string liveFile = folder + "/Untitled-" + std::to_string(live.pid) + ".recovery.twproj";
    TestEnv::WriteBytes(deadFile, "dead");
    WriteLock(deadFile, dead);
    TestEnv::WriteBytes(liveFile, "live");
    WriteLock(liveFile, live.pid);
    // This one has no lock, and x stands where the others have a pid; the .bak ending has to
    // vanish in the new name.
    TestEnv::WriteBytes(folder + "/Untitled-x.recovery.twproj.bak", "bak");
    TestEnv::WriteBytes(own, "mine");
    TestEnv::WriteBytes(folder + "/Untitled.recovered-20200101-000000.twproj", "old");
    Age(folder + "/Untitled.recovered-20200101-000000.twproj", 40);

    testing::internal::CaptureStdout();
    StartupRecovery::RunFor(own, when);
    const std::string said = testing::internal::GetCapturedStdout();

    const std::string stamp = StartupRecovery::StampText(when);
    // 8 date digits, a dash and 6 time digits, as in 20200101-000000.
    EXPECT_EQ(stamp.size(), 15u);
    // The pid stays as a suffix, so files renamed in one pass under the same stamp keep different
    // names.
    EXPECT_EQ(TestEnv::ReadBytes(folder + "/Untitled.recovered-" + stamp + "-" + std::to_string(dead) + ".twproj"),
              "dead");
    EXPECT_FALSE(Files::Exists(deadFile + ".lock"));
    EXPECT_EQ(TestEnv::ReadBytes(liveFile), "live");
    EXPECT_TRUE(Files::Exists(liveFile + ".lock"));
    EXPECT_EQ(TestEnv::ReadBytes(folder + "/Untitled.recovered-" + stamp + "-x.twproj"), "bak");

    const std::string offered = folder + "/Untitled.recovered-" + stamp + ".twproj";
    EXPECT_EQ(TestEnv::ReadBytes(offered), "mine");
    EXPECT_FALSE(Files::Exists(own));
    EXPECT_EQ(ui.recoveryOfferPath, offered);
    EXPECT_EQ(ui.recoveryOfferProject, "");
    // The whole output is compared, so renaming the other two files must print nothing.
    EXPECT_EQ(said, "[Recovery] Unsaved untitled session found - offering " + offered + "\n");
    // An old recovered file waits for a start without an own file.
    EXPECT_TRUE(Files::Exists(folder + "/Untitled.recovered-20200101-000000.twproj"));
}

TEST_F(RecoveryTest, WithoutAnOwnFileTheNewestRecentOneIsOffered)
{
    const std::string ten = folder + "/Untitled.recovered-20260101-000000.twproj";
    const std::string twelve = folder + "/Untitled.recovered-20251230-000000-77.twproj";
    const std::string forty = folder + "/Untitled.recovered-20251101-000000.twproj";
    TestEnv::WriteBytes(ten, "10");
    TestEnv::WriteBytes(twelve, "12");
    TestEnv::WriteBytes(forty, "40");
    TestEnv::WriteBytes(folder + "/Untitled.recovered-notes.txt", "other");
    // Of 10, 12 and 40 days the first is offered, the second kept and the third deleted, so the
    // age limit lies between 12 and 40.
    Age(ten, 10);
    Age(twelve, 12);
    Age(forty, 40);
    // As old as the deleted project, yet it stays because of its different ending.
    Age(folder + "/Untitled.recovered-notes.txt", 40);

    testing::internal::CaptureStdout();
    StartupRecovery::RunFor(own, when);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(ui.recoveryOfferPath, ten);
    EXPECT_EQ(ui.recoveryOfferProject, "");
    EXPECT_TRUE(Files::Exists(twelve));
    EXPECT_FALSE(Files::Exists(forty));
    EXPECT_TRUE(Files::Exists(folder + "/Untitled.recovered-notes.txt"));
}

TEST_F(RecoveryTest, AnOwnFileHeldByALiveInstanceIsLeftAlone)
{
    LiveInstance live;
    ASSERT_GT(live.pid, 0);
    TestEnv::WriteBytes(own, "theirs");
    WriteLock(own, live.pid);
    // The test above offers a file just like this one; here the living holder of the own path
    // keeps the pass from making any offer.
    const std::string recent = folder + "/Untitled.recovered-20260101-000000.twproj";
    TestEnv::WriteBytes(recent, "10");
    Age(recent, 10);

    StartupRecovery::RunFor(own, when);
    EXPECT_EQ(TestEnv::ReadBytes(own), "theirs");
    EXPECT_TRUE(Files::Exists(own + ".lock"));
    EXPECT_EQ(ui.recoveryOfferPath, "");

    // No recovery path (no data folder): nothing happens.
    StartupRecovery::RunFor("", when);
    EXPECT_EQ(ui.recoveryOfferPath, "");
}
