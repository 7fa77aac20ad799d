/*
 * Checks how a project is saved: how a chosen path turns into a file inside a folder of its own,
 * how names from the panel are cleaned, and what DoSaveProject does to the session, the locks and
 * the disk when it succeeds, refuses or fails. The path and name tests run from tables. The
 * DoSaveProject tests act on the global ui and eng, starting from a modified session without a
 * held lock, and read the results back from disk. The last two go down to the system, one by
 * filling a small tmpfs and the other by killing a child process while it saves.
 */
#include "documents/ProjectSave.h"

#include "documents/ProjectLocks.h"
#include "documents/ProjectReader.h"
#include "model/Engine.h"
#include "model/JsonValue.h"
#include "model/UIState.h"
#include "platform/FileOps.h"
#include "platform/Files.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The target is a folder named after the file without .twproj, with the file inside it.
// "/a/Foo.twproj" gives the name Foo, its folder "a" differs, and so it becomes
// "/a/Foo/Foo.twproj" and counts as moved. If the folder already has the name, the path stays;
// adding a lacking extension does not count as a move. The folder comparison is case-sensitive, so
// "foo" does not match "Foo".
TEST(ProjectSave, TargetPaths)
{
    struct Case {
        const char* path;
        const char* target;
        bool moved;
    } cases[] = {
        {"/a/Foo.twproj", "/a/Foo/Foo.twproj", true},
        {"/a/Foo/Foo.twproj", "/a/Foo/Foo.twproj", false},
        {"/a/Foo", "/a/Foo/Foo.twproj", true},
        {"/a/Foo/Foo", "/a/Foo/Foo.twproj", false},
        // The extension test is case-sensitive here (the panel's is not).
        {"/a/X.TWPROJ", "/a/X.TWPROJ/X.TWPROJ.twproj", true},
        {"/a/Rain.v2.twproj", "/a/Rain.v2/Rain.v2.twproj", true},
        {"/a/foo/Foo.twproj", "/a/foo/Foo/Foo.twproj", true},
        {"Foo.twproj", "Foo/Foo.twproj", true},
        {"/Foo.twproj", "/Foo/Foo.twproj", true},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so a call that never writes the flag fails
        // the check.
        bool moved = !c.moved;
        EXPECT_EQ(ProjectSaveTarget(c.path, &moved), c.target) << c.path;
        EXPECT_EQ(moved, c.moved) << c.path;
    }
}

// Dots and spaces at the end and the extension in any case are stripped again and again until
// nothing more comes off. "Rain.twproj .TwProj.." loses its dots, then .TwProj, then the space,
// then .twproj, and ends as "Rain". If nothing is left, the name becomes "Untitled".
TEST(ProjectSave, PanelNamesAreCleaned)
{
    struct Case {
        const char* name;
        const char* cleaned;
    } cases[] = {
        {"Rain", "Rain"},
        {"Rain.twproj", "Rain"},
        {"Rain.twproj. ", "Rain"},
        {"Rain.TWPROJ.twproj", "Rain"},
        {"Rain.twproj .TwProj..", "Rain"},
        {"  Rain  ", "Rain"},
        {"Rain.wav", "Rain.wav"},
        {". . .", "Untitled"},
        {"", "Untitled"},
        {".twproj", "Untitled"},
        {"twproj", "twproj"},
        {" .twproj", "Untitled"},
    };
    for (const Case& c : cases) EXPECT_EQ(CleanProjectFileName(c.name), c.cleaned) << "'" << c.name << "'";
}

TEST(ProjectSave, BrowseAsksThePanel)
{
    ui.saveFileDialog = nullptr;
    // A lacking hook gives the same empty path as a cancelled panel, so callers have one case to
    // handle.
    EXPECT_EQ(BrowseProjectSavePath("Save Tarnwell Project"), "") << "no panel hook";

    std::string title, ext, def, answer;
    ui.saveFileDialog = [&](const char* t, const char* e, const char* d) {
        title = t;
        ext = e;
        def = d;
        return answer;
    };
    // The name offered in the panel comes from the open project's file without its extension. An
    // untitled session offers an empty name, as checked further down.
    ui.projectPath = "/p/Rain/Rain.twproj";
    answer = "";
    EXPECT_EQ(BrowseProjectSavePath("Save Tarnwell Project As"), "") << "cancelled";
    EXPECT_EQ(title, "Save Tarnwell Project As");
    EXPECT_EQ(ext, "twproj");
    EXPECT_EQ(def, "Rain");

    ui.projectPath.clear();
    // The name is cleaned to "Storm" and gets a fresh .twproj, while the folder stays as chosen.
    // Moving the file into a folder of its own is not done at this step but by the save.
    answer = "/Projects/Storm.TWPROJ. ";
    EXPECT_EQ(BrowseProjectSavePath("Save Tarnwell Project"), "/Projects/Storm.twproj");
    EXPECT_EQ(def, "");
    answer = "/Projects/. .";
    EXPECT_EQ(BrowseProjectSavePath("Save Tarnwell Project"), "/Projects/Untitled.twproj");
    // The lambda refers to locals of this test, and there is no fixture here to clear the hook.
    ui.saveFileDialog = nullptr;
}

// [SECTION] DoSaveProject

namespace {

struct SaveTest : ::testing::Test {
    // GoogleTest builds a new fixture object for each test, so this runs once per test.
    std::string dir = TestEnv::MakeScratchDir("save");
    void SetUp() override
    {
        ResetSessionForTest();
        ReleaseHeldLock();
        ProjectLocks::ForgetCachedForTest();
        ui.recentProjects.clear();
        ui.statusText.clear();
        ui.statusSeconds = 0.0f;
        // A modified session and an odd 42 seconds make the outcome visible: a successful save
        // clears both, and a failed one has to leave both as they are.
        ui.projectModified = true;
        ui.secondsSinceSave = 42.0;
    }
    void TearDown() override
    {
        ReleaseHeldLock();
        ResetSessionForTest();
    }
};

// Whether the project file at path loads, and the names of its scenes.
struct Loaded {
    bool ok = false;
    std::vector<std::string> sceneNames;
};
Loaded LoadScenes(const std::string& path)
{
    Loaded out;
    Engine e;
    out.ok = LoadProject(path, e).ok;
    // The names are taken from the text on disk and not from the loaded Engine, so they show what
    // was really written.
    JsonValue doc = ParseJsonDocument(TestEnv::ReadBytes(path));
    for (const JsonValue& s : doc["scenes"].items) out.sceneNames.push_back(s["name"].TextOr(""));
    return out;
}

// Each scene name begins with the given letter, so the first character of any name tells which
// document it came from. The long keywords make the file bigger, and snprintf cuts off whatever
// does not fit the fields.
void SetScenes(int count, char letter)
{
    eng.scenes.clear();
    for (int i = 0; i < count; i++) {
        Scene s;
        std::string name = std::string(40, letter) + std::to_string(i);
        snprintf(s.name, sizeof(s.name), "%s", name.c_str());
        snprintf(s.keywords, sizeof(s.keywords), "%s", std::string(100, letter).c_str());
        s.inTime = (float)i;
        s.outTime = (float)i + 0.5f;
        eng.scenes.push_back(s);
    }
}

} // namespace

TEST_F(SaveTest, SavingAnUntitledSession)
{
    const std::string recovery = GetUntitledRecoveryPath();
    TestEnv::WriteBytes(recovery, "{}");
    WriteUntitledRecoveryLock();
    WriteLockFile(dir + "/Earlier.twproj");
    ui.recoveryOfferPath = dir + "/Rain-recovered.twproj";
    ui.recoveryOfferProject = dir + "/Rain/Rain.twproj";
    ui.recentProjects = {"/p/Old/Old.twproj"};
    SetScenes(2, 'a');

    EXPECT_FALSE(DoSaveProject("")) << "a cancelled panel";
    EXPECT_EQ(ui.statusText, "");

    ASSERT_TRUE(DoSaveProject(dir + "/Rain.twproj"));
    const std::string saved = dir + "/Rain/Rain.twproj";
    EXPECT_EQ(LoadScenes(saved).sceneNames.size(), 2u);
    EXPECT_EQ(ui.projectPath, saved);
    EXPECT_EQ(ui.statusText, "Project saved");
    EXPECT_EQ(ui.statusSeconds, 3.0f);
    EXPECT_FALSE(ui.projectModified);
    EXPECT_EQ(ui.secondsSinceSave, 0.0);
    EXPECT_EQ(ui.recentProjects, (std::vector<std::string>{saved, "/p/Old/Old.twproj"}));
    char lock[64];
    // The lock names the process and the install that hold it, so the expected text is built from
    // this process's own values. It has to fit into 64 bytes, or snprintf would cut it short and
    // the comparison would fail.
    snprintf(lock, sizeof(lock), "pid=%d\ninstall=%s\n", (int)getpid(), ThisInstallId().c_str());
    EXPECT_EQ(TestEnv::ReadBytes(saved + ".lock"), lock);
    EXPECT_EQ(HeldLockPath(), saved + ".lock");
    EXPECT_FALSE(Files::Exists(dir + "/Earlier.twproj.lock")) << "the previous lock is released";
    EXPECT_FALSE(Files::Exists(recovery));
    EXPECT_FALSE(Files::Exists(recovery + ".lock"));
    EXPECT_EQ(ui.recoveryOfferPath, "") << "the restore offer is withdrawn";

    // Saving the titled project again leaves untitled recovery alone (a
    // second instance's, say) and never meets its own file as a clash.
    TestEnv::WriteBytes(recovery, "{}");
    ui.projectModified = true;
    ASSERT_TRUE(DoSaveProject(saved));
    ASSERT_TRUE(DoSaveProject(dir + "/Rain.twproj")) << "Save As onto the open project";
    EXPECT_TRUE(Files::Exists(recovery));
    // Still two entries after three saves: saving a project that is already listed does not add it
    // again.
    EXPECT_EQ(ui.recentProjects.size(), 2u);
}

TEST_F(SaveTest, AnotherProjectIsNeverOverwritten)
{
    const std::string other = dir + "/Foo/Foo.twproj";
    TestEnv::WriteBytes(other, "another project");
    ui.projectPath = dir + "/Mine/Mine.twproj";
    TestEnv::WriteBytes(ui.projectPath, "mine");
    WriteLockFile(ui.projectPath);

    // Foo.twproj leads to Foo/Foo.twproj, where a file already exists that is not the open
    // project, so the save is refused before anything changes. The placeholder text in both files
    // would show any write.
    EXPECT_FALSE(DoSaveProject(dir + "/Foo.twproj"));
    EXPECT_EQ(ui.statusText, "A project with that name is already in that folder - choose another name");
    EXPECT_EQ(ui.statusSeconds, 8.0f);
    EXPECT_EQ(TestEnv::ReadBytes(other), "another project");
    EXPECT_EQ(ui.projectPath, dir + "/Mine/Mine.twproj");
    EXPECT_TRUE(ui.projectModified);
    EXPECT_EQ(HeldLockPath(), ui.projectPath + ".lock");
    EXPECT_FALSE(Files::Exists(other + ".lock"));

    // A path already inside its own folder is written without the clash test.
    ASSERT_TRUE(DoSaveProject(other));
    EXPECT_TRUE(LoadScenes(other).ok);
}

TEST_F(SaveTest, AProjectOutsideItsFolderMovesOnSave)
{
    const std::string old = dir + "/Bar.twproj";
    TestEnv::WriteBytes(old, "old");
    ui.projectPath = old;
    WriteLockFile(old);
    // The target becomes Bar/Bar.twproj. The session path and the lock follow it there, while the
    // old file is neither deleted nor rewritten.
    ASSERT_TRUE(DoSaveProject(ui.projectPath));
    EXPECT_EQ(ui.projectPath, dir + "/Bar/Bar.twproj");
    EXPECT_TRUE(LoadScenes(ui.projectPath).ok);
    EXPECT_EQ(TestEnv::ReadBytes(old), "old") << "the old file stays";
    EXPECT_FALSE(Files::Exists(old + ".lock"));
    EXPECT_TRUE(Files::Exists(ui.projectPath + ".lock"));
}

TEST_F(SaveTest, AFailedSaveChangesNothing)
{
    const std::string open = dir + "/Mine/Mine.twproj";
    TestEnv::WriteBytes(open, "mine");
    ui.projectPath = open;
    WriteLockFile(open);
    ui.recentProjects = {open};
    // The project folder cannot be made: a file is in its place.
    TestEnv::WriteBytes(dir + "/Blocked", "a file");
    EXPECT_FALSE(DoSaveProject(dir + "/Blocked.twproj"));
    EXPECT_EQ(ui.statusText, "Save failed - the folder could not be created");
    EXPECT_EQ(ui.statusSeconds, 3.0f);
    EXPECT_EQ(ui.projectPath, open);
    EXPECT_TRUE(ui.projectModified);
    EXPECT_EQ(ui.secondsSinceSave, 42.0);
    EXPECT_EQ(ui.recentProjects, std::vector<std::string>{open});
    EXPECT_EQ(HeldLockPath(), open + ".lock");
    EXPECT_TRUE(Files::Exists(open + ".lock"));
    EXPECT_EQ(TestEnv::ReadBytes(dir + "/Blocked"), "a file");
}

// The status line names why a save failed.
TEST_F(SaveTest, AFailedSaveSaysWhy)
{
    // 300 letters exceed the 255 bytes that Linux file systems commonly allow for one name, even
    // before the extension is added.
    EXPECT_FALSE(DoSaveProject(dir + "/" + std::string(300, 'n') + ".twproj"));
    EXPECT_EQ(ui.statusText, "Save failed - the file name is too long");
    EXPECT_EQ(ui.attentionText, ui.statusText);

    const std::string disk = dir + "/disk";
    std::filesystem::create_directories(disk);
    // Mounting needs privileges that a test run may lack. GTEST_SKIP leaves the test here, after
    // the check of the long name has already been made.
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here; the full-disk case needs one";
    // The destructor unmounts on every way out of the test body, including a later failed check.
    // MNT_DETACH lets that succeed even while something on the mount is still in use.
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{disk};
    SetScenes(2000, 'f'); // well over 64 KiB of text
    const std::string open = ui.projectPath;
    EXPECT_FALSE(DoSaveProject(disk + "/Full/Full.twproj"));
    EXPECT_EQ(ui.statusText, "Save failed - the disk is full");
    EXPECT_EQ(ui.projectPath, open);

    // A document of many pieces that fills the disk with its first: the rest
    // are not written, the save says why, and no file is left behind.
    SetScenes(0, 'f');
    eng.events.resize(2000);
    EXPECT_FALSE(DoSaveProject(disk + "/Full/Many.twproj"));
    EXPECT_EQ(ui.statusText, "Save failed - the disk is full");
    // The folder created for the project may stay behind, but no file may, neither a partial
    // project nor a temporary one.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(disk))
        EXPECT_TRUE(entry.is_directory()) << entry.path();
}

// Kills a child at random points while it saves the same project over and
// over: the file is always the whole old or the whole new document. The kill
// point is counted in the child's own file operations, so a loaded machine
// moves it no more than an idle one.
TEST_F(SaveTest, KilledMidSaveLeavesTheOldOrTheNewDocument)
{
    constexpr int kScenes = 600;
    const std::string path = dir + "/Storm/Storm.twproj";
    SetScenes(kScenes, 'a');
    ASSERT_TRUE(DoSaveProject(path));
    struct Shared {
        std::atomic<int> saves; // whole saves
        std::atomic<int> ops;   // file operations begun
    };
    // A shared anonymous mapping stays common to both processes after fork, so the parent sees the
    // child's counts. Ordinary memory would be separate in each process and the parent would wait
    // forever.
    auto* shared = (Shared*)mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE((void*)shared, MAP_FAILED);
    // The hook lambda captures nothing and reaches the counters through this static pointer, which
    // therefore has to be set before the fork.
    static Shared* s_shared;
    s_shared = shared;
    std::atomic<int>* saves = &shared->saves;
    // The fixed seed repeats the same sequence of random numbers in each run, though the
    // scheduling of the two processes still varies.
    std::mt19937 rng(40);
    int seenA = 0, seenB = 0, interrupted = 0;
    for (int round = 0; round < 150; round++) {
        saves->store(0);
        shared->ops.store(0);
        pid_t pid = fork();
        if (pid == 0) {
            // Counts the operation and returns false, which lets it go ahead as usual.
            FileOps::g_faultHook = [](FileOps::Op, const std::string&) {
                s_shared->ops.fetch_add(1);
                return false;
            };
            // The loop has no exit, so the child ends by the kill and never returns into the test
            // framework. The letter changes with each save: round 0 writes a, b, a and round 1
            // writes b, a, b.
            for (int i = 0;; i++) {
                SetScenes(kScenes, (i + round) % 2 ? 'b' : 'a');
                DoSaveProject(path);
                saves->fetch_add(1);
            }
        }
        ASSERT_GT(pid, 0);
        // At least one whole save per round, then a kill at any operation of
        // a later one (the child runs on while this one sees the count).
        int target = 1 + (int)(rng() % 2);
        while (saves->load() < target) std::this_thread::yield();
        // The average number of operations per finished save sets how far ahead the kill may fall.
        // With 24 operations after 2 saves it is 12, so the kill comes 0 to 12 operations after
        // the current count, anywhere within about one save.
        const int perSave = std::max(1, shared->ops.load() / std::max(1, saves->load()));
        const int at = shared->ops.load() + (int)(rng() % (uint32_t)(perSave + 1));
        while (shared->ops.load() < at) std::this_thread::yield();
        kill(pid, SIGKILL);
        // A killed child keeps its process id until it is waited for, so this has to come before
        // the removal below, which depends on the writer being gone.
        waitpid(pid, nullptr, 0);
        // A kill during a write leaves its temporary file, which goes now
        // that its writer is gone.
        interrupted += RemoveStaleProjectTemps(path);

        Loaded l = LoadScenes(path);
        ASSERT_TRUE(l.ok) << "round " << round;
        ASSERT_EQ(l.sceneNames.size(), (size_t)kScenes) << "round " << round;
        // The first scene sets the letter that all the others must share. A file put together from
        // two saves would contain both.
        char letter = l.sceneNames[0][0];
        for (const std::string& n : l.sceneNames) ASSERT_EQ(n[0], letter) << "round " << round;
        (letter == 'a' ? seenA : seenB)++;
    }
    munmap(shared, sizeof(Shared));
    // Some kills landed while a temporary file was being written, and none
    // of their temporaries is left.
    EXPECT_GT(interrupted, 0);
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/Storm"))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    // Both documents must have turned up among the rounds, or the test would not have shown that
    // one really replaces the other.
    EXPECT_GT(seenA, 0);
    EXPECT_GT(seenB, 0);
}
