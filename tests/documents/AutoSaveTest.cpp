/*
 * Runs autosave jobs against a scratch folder and checks what is left on disk: the recovery file,
 * the rotated backup slots, the lock files and stray temporaries. Most tests start a job on the
 * worker, join it and take its result, where 1 is success, 0 is failure and -1 means there is
 * nothing to take. A hook called at file operations lets a test fail, hold or throw at a chosen
 * step through shared atomic flags. The last two tests call the job directly with hooks of their
 * own, and the very last kills a forked child in the middle of its work.
 */
#include "platform/FileOps.h"
#include "documents/AutoSave.h"

#include "documents/ProjectBackups.h"
#include "documents/ProjectLocks.h"
#include "documents/ProjectFile.h"
#include "documents/ProjectReader.h"
#include "documents/ProjectSave.h"
#include "model/AtomicWriteFile.h"
#include "model/Engine.h"
#include "model/JsonValue.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <random>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::shared_ptr<const std::string> Text(const std::string& s) { return std::make_shared<const std::string>(s); }

// A job for a saved project aims at backup slot 1 and names its project; the jobs for untitled
// work in these tests leave the project empty and pass true as the last field.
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

// Names beginning with a dot are skipped, which drops "." and ".." but would also hide a dot-named
// leftover. A folder that cannot be opened gives an empty list.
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
// The hold works as a handshake: the test sets g_holdOpen, the worker reports through g_heldAtOpen
// that it has reached the open, and it waits there until the test clears g_holdOpen.
std::atomic<bool> g_holdOpen{false};
std::atomic<bool> g_heldAtOpen{false};
std::atomic<bool> g_throw{false};

// Returning true makes the step fail. The value -1 in g_failStep matches no step, so files are
// then written normally.
bool TestHook(FileOps::Op step, const std::string&)
{
    if (g_throw.load()) throw std::runtime_error("disk on fire");
    if (step == FileOps::Op::Open) {
        // Set before the wait, or the test would not learn that the worker is being held.
        g_heldAtOpen.store(true);
        while (g_holdOpen.load()) std::this_thread::yield();
    }
    return (int)step == g_failStep.load();
}

// Each test gets a scratch folder with a project path in it; the project file itself is not
// created here, just its folder.
struct AutoSaveTest : ::testing::Test {
    std::string dir = TestEnv::MakeScratchDir("autosave");
    std::string project = dir + "/Rain/Rain.twproj";
    void SetUp() override
    {
        // Lock state kept by the process would otherwise carry over from the test before, and so
        // would an untaken result, which is why that is set back to -1.
        ProjectLocks::ForgetCachedForTest();
        Files::MakeDirs(dir + "/Rain");
        g_autoSaveResult.store(-1);
        FileOps::g_faultHook = TestHook;
    }
    void TearDown() override
    {
        // The join comes first because a running worker may still call the hook and read the flags
        // that are reset below.
        JoinAutoSave();
        FileOps::g_faultHook = nullptr;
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
    // Takes the project's lock beforehand, so the check further down can tell that an untitled
    // autosave leaves a held lock as it was.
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
    // After eleven runs slot n holds run 12 - n: slot 1 has run 11, slot 10 has run 2, and run 1
    // has dropped off the end.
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
    // The successful first run left a lock file. It is removed so that a lock found after a failed
    // run could have come from that run alone.
    unlink((recovery + ".lock").c_str());
    // The same job is copied into each run, and the copies share one text.
    const AutoSaveJob next{Text("new"), recovery, "", true};
    struct Case {
        const char* name;
        FileOps::Op step;
    } cases[] = {
        {"temporary file cannot be opened", FileOps::Op::Open},
        {"write fails (full disk)", FileOps::Op::Write},
        {"flush fails", FileOps::Op::Sync},
        {"rename fails", FileOps::Op::Rename},
    };
    for (const Case& c : cases) {
        g_failStep = (int)c.step;
        EXPECT_EQ(RunOnWorker(next), 0) << c.name;
        EXPECT_EQ(TestEnv::ReadBytes(recovery), "old") << c.name;
        EXPECT_FALSE(Files::Exists(recovery + ".tmp")) << c.name;
        EXPECT_FALSE(Files::Exists(recovery + ".lock")) << c.name;
    }
    // With the fault gone the same job succeeds, which shows that the failures came from the hook
    // and left nothing that blocks a later run.
    g_failStep = -1;
    EXPECT_EQ(RunOnWorker(next), 1);
    EXPECT_EQ(TestEnv::ReadBytes(recovery), "new");
}

TEST_F(AutoSaveTest, AFileWhereTheFolderShouldBeFails)
{
    // Permissions do not stop root: a regular file in place of the Backups
    // folder does.
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/Rain/Backups", "not a folder"));
    // The backup slot lies inside "Backups", which is a plain file here, so the job has nowhere to
    // write and must neither replace that file nor take the project's lock.
    EXPECT_EQ(RunOnWorker(NamedJob(project, "doc")), 0);
    EXPECT_EQ(TestEnv::ReadBytes(dir + "/Rain/Backups"), "not a folder");
    EXPECT_FALSE(Files::Exists(project + ".lock"));
    EXPECT_EQ(HeldLockPath(), "");

    // The same for an untitled target below a file.
    TestEnv::WriteBytes(dir + "/blocked", "x");
    EXPECT_EQ(RunOnWorker(AutoSaveJob{Text("doc"), dir + "/blocked/Untitled.recovery.twproj", "", true}), 0);

}

// A full disk that keeps every autosave failing must not wear the backups
// away: each failed run leaves all ten slots (and any gap) where they were.
TEST_F(AutoSaveTest, FailedRunsLeaveEveryBackupInPlace)
{
    for (int i = 1; i <= kBackupSlots; i++) ASSERT_EQ(RunOnWorker(NamedJob(project, "run " + std::to_string(i))), 1);
    unlink(GetBackupPath(project, 4).c_str()); // a gap stays a gap
    // After ten runs slot n holds run 11 - n, so slot 1 has run 10 and slot 10 has run 1. With
    // slot 4 removed nine files remain, and a tenth would be a stray temporary.
    auto expectUntouched = [&](const char* why) {
        for (int n = 1; n <= kBackupSlots; n++) {
            if (n == 4)
                EXPECT_FALSE(Files::Exists(GetBackupPath(project, n))) << why;
            else
                EXPECT_EQ(TestEnv::ReadBytes(GetBackupPath(project, n)), "run " + std::to_string(11 - n)) << why << n;
        }
        EXPECT_EQ(FilesIn(dir + "/Rain/Backups").size(), (size_t)kBackupSlots - 1) << why << ": no stray files";
    };
    const std::pair<const char*, FileOps::Op> failures[] = {
        {"open fails", FileOps::Op::Open},
        {"write fails (full disk)", FileOps::Op::Write},
        {"flush fails", FileOps::Op::Sync},
        {"rename fails", FileOps::Op::Rename},
    };
    // Each failure is repeated three times in a row, so a rotation done ahead of the failing step
    // would push the backups further down with each run and show up.
    for (const auto& [why, step] : failures)
        for (int run = 0; run < 3; run++) {
            g_failStep = (int)step;
            EXPECT_EQ(RunOnWorker(NamedJob(project, "lost")), 0) << why;
            expectUntouched(why);
        }
    // Room again: the next run rotates as usual.
    g_failStep = -1;
    // The gap moves along with the rest: old slot 3 goes to slot 4, the empty slot 4 becomes an
    // empty slot 5, and old slot 9, run 2, lands in slot 10. Run 1 drops off, so the count stays
    // at nine.
    ASSERT_EQ(RunOnWorker(NamedJob(project, "run 11")), 1);
    EXPECT_EQ(TestEnv::ReadBytes(GetBackupPath(project, 1)), "run 11");
    EXPECT_EQ(TestEnv::ReadBytes(GetBackupPath(project, 2)), "run 10");
    EXPECT_FALSE(Files::Exists(GetBackupPath(project, 5)));
    EXPECT_EQ(TestEnv::ReadBytes(GetBackupPath(project, 10)), "run 2");
    EXPECT_EQ(FilesIn(dir + "/Rain/Backups").size(), (size_t)kBackupSlots - 1);
}

TEST_F(AutoSaveTest, AStartWhileRunningDoesNothing)
{
    const std::string recovery = GetUntitledRecoveryPath();
    g_holdOpen = true;
    // The hook sets this flag at each open, so one left over from an earlier test would end the
    // wait below before this worker has got there.
    g_heldAtOpen = false;
    ASSERT_TRUE(StartAutoSaveJob(AutoSaveJob{Text("first"), recovery, "", true}));
    while (!g_heldAtOpen.load()) std::this_thread::yield();
    EXPECT_TRUE(g_autoSaveRunning.load());
    // The refused job is dropped and not queued: after the join the file holds "first".
    EXPECT_FALSE(StartAutoSaveJob(AutoSaveJob{Text("second"), recovery, "", true}));
    EXPECT_EQ(TakeAutoSaveResult(), -1) << "nothing to report while it runs";
    // Must come before the join, which would otherwise wait for a worker that is itself waiting
    // for this flag.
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
    // The hook throws on the worker thread. An exception leaving a thread ends the whole process,
    // so the job has to catch it there and turn it into the result 0 and a printed line.
    g_throw = true;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(RunOnWorker(NamedJob(project, "doc")), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Thread] autosave failed: disk on fire\n"), std::string::npos) << out;
    g_throw = false;
    EXPECT_EQ(RunOnWorker(NamedJob(project, "doc")), 1) << "the next run starts normally";
}

TEST_F(AutoSaveTest, SerialisesTheSessionOnTheCallingThread)
{
    ResetSessionForTest();
    Scene s;
    snprintf(s.name, sizeof(s.name), "Opening");
    eng.scenes.push_back(s);
    const std::string recovery = GetUntitledRecoveryPath();
    // An empty project path sends the session to the recovery file; a project path sends it to
    // that project's backup slot 1.
    ASSERT_TRUE(DoAutoSaveAsync(""));
    JoinAutoSave();
    EXPECT_EQ(TakeAutoSaveResult(), 1);
    ASSERT_TRUE(DoAutoSaveAsync(project));
    JoinAutoSave();
    EXPECT_EQ(TakeAutoSaveResult(), 1);
    // Both targets must load as projects and hold the one scene added above, so neither an empty
    // nor a cut-off document would pass.
    for (const std::string& path : {recovery, GetBackupPath(project, 1)}) {
        Engine e;
        EXPECT_TRUE(LoadProject(path, e).ok) << path;
        EXPECT_EQ(ParseJsonDocument(TestEnv::ReadBytes(path))["scenes"].items.size(), 1u) << path;
    }
    EXPECT_EQ(HeldLockPath(), project + ".lock");

    // The next run writes into the last run's text buffer: a shorter
    // session leaves nothing of the longer one behind.
    eng.scenes.clear();
    std::string fresh;
    // Collects the text of an ordinary save of the emptied session. The backup must match it byte
    // for byte, so even a few characters left at the end from the longer text would fail.
    ASSERT_TRUE(SaveProject(project, LiveProjectSaveParams(), &fresh));
    ASSERT_TRUE(DoAutoSaveAsync(project));
    JoinAutoSave();
    EXPECT_EQ(TakeAutoSaveResult(), 1);
    EXPECT_TRUE(TestEnv::ReadBytes(GetBackupPath(project, 1)) == fresh);
    ResetSessionForTest();
}

TEST_F(AutoSaveTest, NoRecoveryTargetStartsNothing)
{
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    std::string home = getenv("HOME");
    // With an empty HOME no recovery path can be formed, so the start is refused. HOME is put back
    // before the last check, so a failure there does not leave it empty for later tests.
    setenv("HOME", "", 1);
    EXPECT_FALSE(DoAutoSaveAsync(""));
    setenv("HOME", home.c_str(), 1);
    EXPECT_FALSE(g_autoSaveRunning.load());
}

// A film's document goes out in pieces: every byte lands in order, the last
// piece short, and the failure of a later piece still fails the run.
TEST_F(AutoSaveTest, LongDocumentIsWrittenWholeAcrossPieces)
{
    FileOps::g_faultHook = nullptr;
    // Two times 8 MiB plus 12345 bytes, 16789561 in all, so the document does not end on an 8 MiB
    // boundary.
    std::string text((size_t)(8u << 20) * 2 + 12345, '\0');
    // The term i / 4096 shifts the pattern every 4096 bytes, so misplaced pieces show: the byte 8
    // MiB further on is 4 letters later in the alphabet, counted round from z to a.
    for (size_t i = 0; i < text.size(); i++)
        text[i] = (char)('a' + (i * 7 + i / 4096) % 26);
    const std::string recovery = GetUntitledRecoveryPath();
    ASSERT_TRUE(RunAutoSaveJob(AutoSaveJob{Text(text), recovery, "", true}));
    std::string back;
    ASSERT_TRUE(Files::ReadFile(recovery, back, text.size() + 1));
    EXPECT_TRUE(back == text) << back.size() << " bytes back of " << text.size();

    // Static, so that the hook below can reach it without a capture.
    static int s_writes;
    s_writes = 0;
    // The counter goes up at write steps alone, since && stops early for the others. The second
    // write fails, when part of the new document has already gone out.
    FileOps::g_faultHook = [](FileOps::Op op, const std::string&) { return op == FileOps::Op::Write && ++s_writes == 2; };
    std::string other(text.size(), 'z');
    EXPECT_FALSE(RunAutoSaveJob(AutoSaveJob{Text(other), recovery, "", true}));
    FileOps::g_faultHook = nullptr;
    // The old document must still be there in full, although a first piece of the new one was
    // written.
    ASSERT_TRUE(Files::ReadFile(recovery, back, text.size() + 1));
    EXPECT_TRUE(back == text);
}

// Kills a child at random points of its autosaves: the recovery file and
// every backup slot hold one whole document, never a partial one. The kill
// point is counted in the child's own file operations, so a loaded machine
// moves it no more than an idle one.
TEST_F(AutoSaveTest, KilledMidWriteLeavesWholeDocuments)
{
    FileOps::g_faultHook = nullptr;
    // The two documents have the same length, 300010 bytes, and differ throughout their bodies, so
    // a file mixed from both would equal neither.
    const std::string a = "{\"doc\":\"" + std::string(300000, 'a') + "\"}";
    const std::string b = "{\"doc\":\"" + std::string(300000, 'b') + "\"}";
    const std::string recovery = GetUntitledRecoveryPath();
    ASSERT_TRUE(RunAutoSaveJob(AutoSaveJob{Text(a), recovery, "", true}));
    struct Shared {
        std::atomic<int> runs; // whole runs of both autosaves
        std::atomic<int> ops;  // file operations begun
    };
    // A shared mapping stays common to parent and child after fork, whereas ordinary memory would
    // be copied and the parent would not see the child's counts.
    auto* shared = (Shared*)mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE((void*)shared, MAP_FAILED);
    static Shared* s_shared;
    s_shared = shared;
    std::atomic<int>* runs = &shared->runs;
    // The fixed seed repeats the same random draws in each test run; the exact operation that is
    // interrupted still depends on how the two processes are scheduled.
    std::mt19937 rng(206);
    int rotatedRounds = 0;
    for (int round = 0; round < 150; round++) {
        runs->store(0);
        shared->ops.store(0);
        // The counters are reset before the fork, while no child is running that could add to
        // them.
        pid_t pid = fork();
        if (pid == 0) {
            FileOps::g_faultHook = [](FileOps::Op, const std::string&) {
                s_shared->ops.fetch_add(1);
                return false;
            };
            // The child has no way out of this loop but the kill, so it does not go on into the
            // parent's checks or the fixture's teardown.
            for (int i = 0;; i++) {
                // The document alternates from run to run and the first one changes with the
                // round, so successive runs of a child replace one text with the other.
                auto text = Text((i + round) % 2 ? b : a);
                RunAutoSaveJob(AutoSaveJob{text, recovery, "", true});
                RunAutoSaveJob(AutoSaveJob{text, GetBackupPath(project, 1), project, false});
                runs->fetch_add(1);
            }
        }
        ASSERT_GT(pid, 0);
        // At least one whole run per round, then a kill at any operation of
        // a later one (the child runs on while this one sees the count).
        int target = 1 + (int)(rng() % 2);
        while (runs->load() < target) std::this_thread::yield();
        // Estimates the operations in one run: 40 operations over 2 runs give 20, and the kill
        // then falls 0 to 20 operations after the count read below. The outer max keeps the
        // estimate at 1 or more.
        const int perRun = std::max(1, shared->ops.load() / std::max(1, runs->load()));
        const int at = shared->ops.load() + (int)(rng() % (uint32_t)(perRun + 1));
        while (shared->ops.load() < at) std::this_thread::yield();
        kill(pid, SIGKILL);
        // Waits until the child is really gone, so that nothing writes to the files while they are
        // checked and the next round starts with a single writer.
        waitpid(pid, nullptr, 0);

        std::string r = TestEnv::ReadBytes(recovery);
        ASSERT_TRUE(r == a || r == b) << "round " << round << ": " << r.size() << " bytes";
        // Slot 2 is filled by moving slot 1 down, so its presence shows that a rotation has taken
        // place. The final check needs this in at least one round.
        rotatedRounds += Files::Exists(GetBackupPath(project, 2));
        for (int n = 1; n <= kBackupSlots; n++) {
            // An empty slot is accepted, since a kill may fall between two moves of a rotation; a
            // slot that exists must hold a complete document.
            if (!Files::Exists(GetBackupPath(project, n))) continue;
            std::string s = TestEnv::ReadBytes(GetBackupPath(project, n));
            ASSERT_TRUE(s == a || s == b) << "round " << round << " slot " << n;
        }
    }
    munmap(shared, sizeof(Shared));
    EXPECT_GT(rotatedRounds, 0) << "the rotation was exercised";
}
