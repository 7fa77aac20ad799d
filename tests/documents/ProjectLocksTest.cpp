#include "documents/ProjectLocks.h"

#include "model/UIState.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <fcntl.h>
#include <set>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A child process that lives until Finish (it blocks reading a pipe). With a
// program it execs that program on the pipe, which changes its name.
struct Child {
    pid_t pid = -1;
    int writeEnd = -1;

    explicit Child(const char* program = nullptr)
    {
        int fds[2], execFds[2];
        if (pipe(fds) != 0 || pipe2(execFds, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(fds[1]);
            close(execFds[0]);
            if (program) {
                dup2(fds[0], 0);
                execl(program, program, (char*)nullptr);
                _exit(127);
            }
            close(execFds[1]);
            char c;
            while (read(fds[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(fds[0]);
        close(execFds[1]);
        // End of file once the child has exec'd (or never will): by then the
        // kernel reports the new program's name.
        char c;
        while (read(execFds[0], &c, 1) > 0) {
        }
        close(execFds[0]);
        writeEnd = fds[1];
    }
    // Ends the child and reaps it, so its pid names no process.
    void Finish()
    {
        if (writeEnd >= 0) close(writeEnd);
        writeEnd = -1;
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    ~Child() { Finish(); }
};

std::string HostName()
{
    char buf[256] = {};
    gethostname(buf, 255);
    return buf;
}

std::string Replace(std::string s, const std::string& key, const std::string& value)
{
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    return s;
}

struct LocksTest : ::testing::Test {
    std::string dir = TestEnv::MakeScratchDir("locks");
    std::string project = dir + "/Rain.twproj";
    void SetUp() override { ProjectLocks::ForgetCachedForTest(); }
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> lock(ui.lockFilePathMutex);
            ui.lockFilePath.clear();
        }
        ProjectLocks::ForgetCachedForTest();
    }
};

} // namespace

TEST_F(LocksTest, ClassifiesEveryKindOfHolder)
{
    Child live;
    Child reaped;
    reaped.Finish();
    ASSERT_GT(live.pid, 0);
    const std::string self = std::to_string(getpid());
    const std::string id = ThisInstallId();
    const std::string host = HostName();
    struct Case {
        const char* name;
        std::string text;
        int expected;
    } cases[] = {
        {"empty file", "", LockClass::Stale},
        {"pid line only", "pid={self}\n", LockClass::Stale},
        {"this process", "pid={self}\ninstall={id}\n", LockClass::None},
        {"this process, another install", "pid={self}\ninstall=0123456789abcdef\n", LockClass::OtherInstall},
        {"a live child", "pid={live}\ninstall={id}\n", LockClass::OtherInstance},
        {"a reaped child", "pid={reaped}\ninstall={id}\n", LockClass::Stale},
        {"another install, dead pid", "pid={reaped}\ninstall=0123456789abcdef\n", LockClass::OtherInstall},
        {"pid 0", "pid=0\ninstall={id}\n", LockClass::Stale},
        {"negative pid", "pid=-1\ninstall={id}\n", LockClass::Stale},
        {"letters for pid", "pid=abc\ninstall={id}\n", LockClass::Stale},
        // Wrapped to a pid_t these become 0 and -1: a probe of the process
        // group or of every process, which succeeds as root.
        {"2^32 wraps to 0", "pid=4294967296\ninstall={id}\n", LockClass::Stale},
        {"2^32-1 wraps to -1", "pid=4294967295\ninstall={id}\n", LockClass::Stale},
        {"huge pid", "pid=99999999999999999999999\ninstall={id}\n", LockClass::Stale},
        {"signed, spaced pid", "pid= +{live}\ninstall={id}\n", LockClass::OtherInstance},
        {"this host, live child", "pid={live}\nhost={host}\n", LockClass::OtherInstance},
        {"this host, this process", "pid={self}\nhost={host}\n", LockClass::None},
        {"this host, reaped child", "pid={reaped}\nhost={host}\n", LockClass::Stale},
        {"another host", "pid={self}\nhost=elsewhere.example\n", LockClass::OtherInstall},
        {"CRLF lines", "pid={live}\r\ninstall={id}\r\n", LockClass::OtherInstance},
        {"upper-case keys", "PID={live}\nINSTALL={id}\n", LockClass::Stale},
        {"indented keys", " pid={live}\n install={id}\n", LockClass::Stale},
        {"later line wins", "pid={live}\ninstall={id}\npid={reaped}\n", LockClass::Stale},
        {"install wins over host", "pid={live}\nhost=elsewhere\ninstall={id}\n", LockClass::OtherInstance},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        text = Replace(text, "{self}", self);
        text = Replace(text, "{live}", std::to_string(live.pid));
        text = Replace(text, "{reaped}", std::to_string(reaped.pid));
        text = Replace(text, "{id}", id);
        text = Replace(text, "{host}", host);
        ASSERT_TRUE(TestEnv::WriteBytes(project + ".lock", text));
        EXPECT_EQ(ClassifyProjectLock(project), c.expected) << c.name;
    }
}

TEST_F(LocksTest, UnreadableLocksCountAsNone)
{
    EXPECT_EQ(ClassifyProjectLock(project), LockClass::None) << "no lock";
    ASSERT_TRUE(Files::MakeDirs(project + ".lock"));
    EXPECT_EQ(ClassifyProjectLock(project), LockClass::None) << "a folder";
    rmdir((project + ".lock").c_str());
    ASSERT_EQ(mkfifo((project + ".lock").c_str(), 0644), 0);
    EXPECT_EQ(ClassifyProjectLock(project), LockClass::None) << "a FIFO must not block";
    WriteLockFile(project); // and the writer must not block on it either
}

TEST_F(LocksTest, ReusedPidOfAnotherProgramIsStale)
{
    // As root kill(pid, 0) succeeds for any live process: a crashed holder's
    // pid now taken by another program must not keep the project "open".
    Child other("/bin/cat");
    ASSERT_GT(other.pid, 0);
    TestEnv::WriteBytes(project + ".lock", "pid=" + std::to_string(other.pid) + "\ninstall=" + ThisInstallId() + "\n");
    EXPECT_EQ(ClassifyProjectLock(project), LockClass::Stale);
}

TEST_F(LocksTest, LongLinesAreReadInPieces)
{
    // A 600-byte install line is read as two pieces: the first carries the key
    // and the first 503 characters, which is not this installation.
    std::string text = "pid=" + std::to_string(getpid()) + "\ninstall=" + std::string(600, 'a') + "\n";
    TestEnv::WriteBytes(project + ".lock", text);
    EXPECT_EQ(ClassifyProjectLock(project), LockClass::OtherInstall);
}

TEST_F(LocksTest, InstallIdIsMintedOnceAndStored)
{
    const std::string file = GetAppDataDir() + "/install_id";
    unlink(file.c_str());
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) threads.emplace_back([&seen, i] { seen[i] = ThisInstallId(); });
    for (auto& t : threads) t.join();
    const std::string id = seen[0];
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    for (const std::string& s : seen) EXPECT_EQ(s, id);
    EXPECT_EQ(TestEnv::ReadBytes(file), id + "\n");

    // A later process (cache forgotten) reads the stored id back.
    ProjectLocks::ForgetCachedForTest();
    EXPECT_EQ(ThisInstallId(), id);
}

TEST_F(LocksTest, MalformedInstallIdsAreReplaced)
{
    const std::string file = GetAppDataDir() + "/install_id";
    const char* bad[] = {"ABCDEF0123456789\n", "0123456789abcdef\r\n", "0123456789abcde\n", "0123456789abcdef0\n",
                         "0123456789abcdeg\n", ""};
    for (const char* text : bad) {
        TestEnv::WriteBytes(file, text);
        ProjectLocks::ForgetCachedForTest();
        std::string id = ThisInstallId();
        EXPECT_EQ(id.size(), 16u) << text;
        EXPECT_EQ(TestEnv::ReadBytes(file), id + "\n") << text;
    }
    // A valid id without its line feed is kept.
    TestEnv::WriteBytes(file, "00112233445566ff");
    ProjectLocks::ForgetCachedForTest();
    EXPECT_EQ(ThisInstallId(), "00112233445566ff");
}

TEST_F(LocksTest, SecondInstanceUsesItsOwnRecoveryFile)
{
    const std::string folder = GetAppDataDir() + "/Recovery";
    const std::string shared = folder + "/Untitled.recovery.twproj";
    const std::string own = folder + "/Untitled-" + std::to_string(getpid()) + ".recovery.twproj";

    // Nobody holds the shared file, or its holder has crashed: it is ours.
    EXPECT_EQ(GetUntitledRecoveryPath(), shared);
    Child gone;
    gone.Finish();
    ProjectLocks::ForgetCachedForTest();
    Files::MakeDirs(folder);
    TestEnv::WriteBytes(shared + ".lock", "pid=" + std::to_string(gone.pid) + "\ninstall=" + ThisInstallId() + "\n");
    EXPECT_EQ(GetUntitledRecoveryPath(), shared);

    // A running instance holds it: this process takes its own file, and keeps
    // it after the first instance quits.
    Child first;
    ProjectLocks::ForgetCachedForTest();
    TestEnv::WriteBytes(shared + ".lock", "pid=" + std::to_string(first.pid) + "\ninstall=" + ThisInstallId() + "\n");
    EXPECT_EQ(GetUntitledRecoveryPath(), own);
    first.Finish();
    unlink((shared + ".lock").c_str());
    EXPECT_EQ(GetUntitledRecoveryPath(), own);
}

TEST_F(LocksTest, RecoveryPathIsEmptyWithoutHome)
{
    std::string home = getenv("HOME");
    setenv("HOME", "", 1);
    EXPECT_EQ(GetUntitledRecoveryPath(), "");
    WriteUntitledRecoveryLock(); // nothing to write, nothing to crash on
    RemoveUntitledRecovery();
    setenv("HOME", home.c_str(), 1);
    EXPECT_NE(GetUntitledRecoveryPath(), "") << "an empty answer is not cached";
}

TEST_F(LocksTest, WriteLockFileMovesTheHeldLock)
{
    const std::string other = dir + "/Other.twproj";
    const std::string expected = "pid=" + std::to_string(getpid()) + "\ninstall=" + ThisInstallId() + "\n";

    WriteLockFile(project);
    EXPECT_EQ(TestEnv::ReadBytes(project + ".lock"), expected);
    EXPECT_EQ(HeldLockPath(), project + ".lock");
    EXPECT_EQ(ClassifyProjectLock(project), LockClass::None) << "our own lock";

    // The same project again rewrites the file in place.
    TestEnv::WriteBytes(project + ".lock", "stale junk that is longer than the lock\n");
    WriteLockFile(project);
    EXPECT_EQ(TestEnv::ReadBytes(project + ".lock"), expected);

    // Another project: the first lock goes.
    WriteLockFile(other);
    EXPECT_FALSE(Files::Exists(project + ".lock"));
    EXPECT_EQ(TestEnv::ReadBytes(other + ".lock"), expected);
    EXPECT_EQ(HeldLockPath(), other + ".lock");

    // A lock that cannot be created is still recorded as held.
    WriteLockFile(dir + "/missing/X.twproj");
    EXPECT_FALSE(Files::Exists(other + ".lock"));
    EXPECT_EQ(HeldLockPath(), dir + "/missing/X.twproj.lock");

    ReleaseHeldLock();
    EXPECT_EQ(HeldLockPath(), "");
}

TEST_F(LocksTest, OwnLockSeenFromAnotherInstanceAndAfterItsDeath)
{
    // A forked child writes the lock as a second instance would, then reports
    // how it reads it; the parent (same installation) classifies it too.
    WriteLockFile(project);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[1]);
        WriteLockFile(project);
        char c;
        while (read(fds[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(fds[0]);
    // Wait (without sleeping) until the child has rewritten the lock.
    const std::string childLock = "pid=" + std::to_string(pid) + "\n";
    while (TestEnv::ReadBytes(project + ".lock").rfind(childLock, 0) != 0) std::this_thread::yield();
    EXPECT_EQ(ClassifyProjectLock(project), LockClass::OtherInstance);
    close(fds[1]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(ClassifyProjectLock(project), LockClass::Stale);
}

TEST_F(LocksTest, RecoveryLockAndRemoval)
{
    const std::string r = GetUntitledRecoveryPath();
    TestEnv::WriteBytes(r, "{}");
    const std::string held = dir + "/Held.twproj";
    WriteLockFile(held);
    WriteUntitledRecoveryLock();
    EXPECT_EQ(ClassifyProjectLock(r), LockClass::None);
    EXPECT_EQ(TestEnv::ReadBytes(r + ".lock"), LockFileText());
    EXPECT_EQ(HeldLockPath(), held + ".lock") << "the recovery lock is not the held lock";
    RemoveUntitledRecovery();
    EXPECT_FALSE(Files::Exists(r));
    EXPECT_FALSE(Files::Exists(r + ".lock"));
    EXPECT_TRUE(Files::Exists(held + ".lock"));
}
