// The update and recovery notes on a pinned clock and time zone: each
// condition is announced once per change, and the links do what they say or
// say why they refuse.
#include "ui/jobs/ConditionNotes.h"

#include "app/UpdateCheck.h"
#include "documents/AutoSave.h"
#include "documents/ProjectLocks.h"
#include "documents/ProjectSave.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "ui/project/StartupRecovery.h"
#include "ui/widgets/Palette.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

namespace fs = std::filesystem;

namespace {

const UIState::Note* Find(const std::string& key)
{
    for (const UIState::Note& n : ui.notes)
        if (n.key == key)
            return &n;
    return nullptr;
}

int Count(const std::string& key)
{
    int c = 0;
    for (const UIState::Note& n : ui.notes)
        c += n.key == key;
    return c;
}

struct ConditionNotesTest : ::testing::Test {
    SeamPins::Clocks clocks{1700000000.0, 1000.0};
    std::string oldTz;
    bool hadTz = false;

    void SetUp() override
    {
        if (const char* tz = getenv("TZ")) {
            hadTz = true;
            oldTz = tz;
        }
        setenv("TZ", "CET-1", 1); // one hour east of UTC, no summer time
        tzset();
        ResetSessionForTest();
        ui.notes.clear();
        ui.updateInfo.reset();
        ui.dismissedUpdateVersion.clear();
        ui.recoveryOfferPath.clear();
        ui.recoveryOfferProject.clear();
        ConditionNotes::ResetForTests();
    }
    void TearDown() override
    {
        ui.exportRunning = false;
        ui.notes.clear();
        ui.updateInfo.reset();
        ui.dismissedUpdateVersion.clear();
        ui.recoveryOfferPath.clear();
        ui.recoveryOfferProject.clear();
        ui.openURL = nullptr;
        ui.showLauncher = false;
        ConditionNotes::ResetForTests();
        ResetSessionForTest();
        if (hadTz)
            setenv("TZ", oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // A recovered file whose modification time is `mtime` (seconds since 1970).
    static std::string Recovered(const std::string& name, time_t mtime)
    {
        const std::string path = TestEnv::MakeScratchDir("Recovery") + "/" + name;
        EXPECT_TRUE(TestEnv::WriteBytes(path, "{}"));
        struct utimbuf t{mtime, mtime};
        EXPECT_EQ(utime(path.c_str(), &t), 0);
        return path;
    }
    // An untitled session's recovered file where the program keeps them.
    static std::string RecoveredUntitled(const std::string& name, time_t mtime)
    {
        const std::string own = GetUntitledRecoveryPath();
        const std::string path = own.substr(0, own.rfind('/')) + "/" + name;
        EXPECT_TRUE(TestEnv::WriteBytes(path, "{}"));
        struct utimbuf t{mtime, mtime};
        EXPECT_EQ(utime(path.c_str(), &t), 0);
        return path;
    }

    // A readable untitled session with one event, saved at path.
    static void SaveSession(const std::string& path)
    {
        Engine e;
        e.AddEvent(4.0f, ShapeType::Spot, 0.5f);
        e.AddEvent(9.0f, ShapeType::Spot, 0.5f);
        ProjectSaveParams p(e);
        ASSERT_TRUE(SaveProject(path, p, nullptr));
    }
};

TEST_F(ConditionNotesTest, UpdateNoteFollowsTheVersionAndItsDismissal)
{
    ui.openURL = [](const std::string&) {};
    const struct {
        const char* version;   // nullptr: no update known
        const char* dismissed;
        bool removeByUser;     // the user removes the note before the frame
        bool shown;
        const char* why;
    } steps[] = {
        {"2.1.0", "2.1.0", false, false, "the dismissed version posts nothing"},
        {"2.1.0", "2.0.0", false, true, "another dismissed version posts it"},
        {"2.1.0", "2.0.0", true, false, "removed by the user, the same version is not posted again"},
        {"2.2.0", "2.0.0", false, true, "a later version is posted"},
        {"2.2.0", "2.2.0", false, false, "dismissing it while shown removes it"},
        {nullptr, "", false, false, "no update, no note"},
        {"2.3.0", "", false, true, "a new update after none"},
    };
    for (const auto& s : steps) {
        if (s.version) {
            ui.updateInfo.emplace();
            ui.updateInfo->version = s.version;
        } else {
            ui.updateInfo.reset();
        }
        ui.dismissedUpdateVersion = s.dismissed;
        if (s.removeByUser)
            ui.notes.clear();
        ConditionNotes::Run();
        ASSERT_EQ(Find("update") != nullptr, s.shown) << s.why;
        if (s.shown) {
            const UIState::Note& n = *Find("update");
            EXPECT_EQ(n.title, "Update available");
            EXPECT_EQ(n.detail, s.version);
            EXPECT_EQ(n.kind, NoteKind::Information);
            ASSERT_EQ(n.links.size(), 1u);
            EXPECT_EQ(n.links[0].label, "Download");
        }
        ConditionNotes::Run();
        EXPECT_LE(Count("update"), 1) << s.why;
    }
}

TEST_F(ConditionNotesTest, DownloadOpensTheReleasePageOrTheMakersAndNothingWithoutTheHook)
{
    std::vector<std::string> opened;
    ConditionNotes::Download(); // no hook: nothing happens, nothing crashes
    ui.openURL = [&](const std::string& url) { opened.push_back(url); };
    ui.updateInfo.emplace();
    ui.updateInfo->version = "3.0.0";
    ConditionNotes::Download(); // the build names no download page: nothing opens
    UpdateDecisions d;
    d.downloadPage = "https://example.org/download";
    g_updateDecisionsOverride = &d;
    ConditionNotes::Download();
    ui.updateInfo->pageUrl = "https://example.org/tarnwell-3.0.0";
    ConditionNotes::Download();
    g_updateDecisionsOverride = nullptr;
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/download", "https://example.org/tarnwell-3.0.0"}));
}

TEST_F(ConditionNotesTest, RecoveryNoteIsAnnouncedOncePerOfferWithTheFileTime)
{
    const time_t at = 1700000000; // 22:13:20 UTC, 23:13 in the pinned zone
    const std::string a = Recovered("Untitled-1.recovery.twproj", at);
    const std::string b = Recovered("Untitled-2.recovery.twproj", at + 3600);

    ui.recoveryOfferPath = a;
    ConditionNotes::Run();
    const UIState::Note* n = Find("recovery");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->title, "Auto-save available");
    EXPECT_EQ(n->kind, NoteKind::Attention);
    EXPECT_TRUE(n->sticky);
    EXPECT_EQ(n->detail, "23:13");
    EXPECT_EQ(n->posted, 1700000000.0);
    ASSERT_EQ(n->links.size(), 2u);
    EXPECT_EQ(n->links[0].label, "Restore");
    EXPECT_EQ(n->links[1].label, "Discard");

    // The same offer again is not announced again, even after the user removed it.
    ui.notes.clear();
    ConditionNotes::Run();
    EXPECT_EQ(Find("recovery"), nullptr);

    // Another file replaces the note with its own time: the list's clock is
    // the backup's, not the moment the note was posted.
    clocks.Advance(60.0);
    ui.recoveryOfferPath = b;
    ConditionNotes::Run();
    ASSERT_EQ(Count("recovery"), 1);
    EXPECT_EQ(Find("recovery")->detail, "00:13");
    EXPECT_EQ(Find("recovery")->posted, 1700003600.0);

    // The same file for a project is another offer.
    ui.recoveryOfferProject = "/x/Reel.twproj";
    ConditionNotes::Run();
    EXPECT_EQ(Count("recovery"), 1);

    // A file whose time cannot be read still gets its note, with no time.
    ui.recoveryOfferPath = a + ".gone";
    ConditionNotes::Run();
    ASSERT_NE(Find("recovery"), nullptr);
    EXPECT_EQ(Find("recovery")->detail, "");

    // The offer withdrawn: the note goes in the next frame.
    ui.recoveryOfferPath.clear();
    ConditionNotes::Run();
    EXPECT_EQ(Find("recovery"), nullptr);
}

TEST_F(ConditionNotesTest, DiscardDeletesUntitledWorkAndKeepsAProjectsCopy)
{
    const std::string untitled = RecoveredUntitled("Untitled-3.recovery.twproj", 1700000000);
    ui.recoveryOfferPath = untitled;
    ConditionNotes::Run();
    ConditionNotes::Discard();
    EXPECT_FALSE(fs::exists(untitled));
    EXPECT_TRUE(ui.recoveryOfferPath.empty());
    ConditionNotes::Run();
    EXPECT_EQ(Find("recovery"), nullptr);

    const std::string copy = Recovered("Reel.backup1-recovered.twproj", 1700000000);
    ui.recoveryOfferPath = copy;
    ui.recoveryOfferProject = "/x/Reel/Reel.twproj";
    ConditionNotes::Run();
    ConditionNotes::Discard();
    EXPECT_TRUE(fs::exists(copy)) << "a project's recovered copy stays on disk";
    EXPECT_TRUE(ui.recoveryOfferPath.empty());
    EXPECT_TRUE(ui.recoveryOfferProject.empty());

    // A file already gone is discarded all the same.
    ui.recoveryOfferPath = untitled;
    ConditionNotes::Discard();
    EXPECT_TRUE(ui.recoveryOfferPath.empty());

    // An offer naming a file outside the recovery folder (a corrupt or
    // planted state) withdraws the offer but deletes nothing.
    for (const std::string& outside :
         {Recovered("Untitled-5.recovery.twproj", 1700000000),
          GetUntitledRecoveryPath().substr(0, GetUntitledRecoveryPath().rfind('/')) + "/../Untitled-7.recovery.twproj"}) {
        ASSERT_TRUE(TestEnv::WriteBytes(outside, "{}"));
        ui.recoveryOfferPath = outside;
        ui.recoveryOfferProject.clear();
        ConditionNotes::Discard();
        EXPECT_TRUE(fs::exists(outside)) << outside;
        EXPECT_TRUE(ui.recoveryOfferPath.empty());
    }
}

TEST_F(ConditionNotesTest, RestoreRefusesWhileBusyOrWithUnsavedWorkAndKeepsTheNote)
{
    const std::string path = TestEnv::MakeScratchDir("Recovery") + "/Untitled-4.recovery.twproj";
    SaveSession(path);
    const struct {
        bool exportRunning;
        bool unsaved;     // the session holds an edited event
        const char* project;
        const char* status;
        float seconds;
    } cases[] = {
        {true, false, "", "Wait for the current export or build to finish", 3.0f},
        {true, true, "/x/Reel.twproj", "Wait for the current export or build to finish", 3.0f},
        {false, true, "", "Save or close the current session first, then Restore", 5.0f},
        {false, true, "/x/Reel.twproj",
         "Restore replaces your edits since opening - save them first if you need them", 5.0f},
    };
    for (const auto& c : cases) {
        ResetSessionForTest();
        ui.exportRunning = c.exportRunning;
        if (c.unsaved) {
            eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
            ui.projectModified = true;
        }
        ui.recoveryOfferPath = path;
        ui.recoveryOfferProject = c.project;
        ConditionNotes::Run();
        ConditionNotes::Restore();
        EXPECT_EQ(ui.statusText, c.status);
        EXPECT_EQ(ui.statusSeconds, c.seconds);
        EXPECT_EQ(ui.recoveryOfferPath, path) << "the offer stays";
        EXPECT_FALSE(ui.busyRunning.load()) << "nothing was opened";
        ConditionNotes::Run();
        EXPECT_NE(Find("recovery"), nullptr) << c.status;
        ui.exportRunning = false;
    }
}

TEST_F(ConditionNotesTest, AcceptedRestoreOpensTheCopyAndWithdrawsTheOffer)
{
    const std::string path = TestEnv::MakeScratchDir("Recovery") + "/Untitled-5.recovery.twproj";
    SaveSession(path);
    // A modified but empty session has nothing to lose.
    ui.projectModified = true;
    ui.recoveryOfferPath = path;
    ConditionNotes::Run();
    ConditionNotes::Restore();
    FinishBusyJobForTest();
    EXPECT_TRUE(ui.recoveryOfferPath.empty());
    EXPECT_TRUE(ui.recoveryOfferProject.empty());
    EXPECT_EQ(eng.events.size(), 2u);
    EXPECT_TRUE(ui.projectPath.empty()) << "restored untitled work stays untitled";
    EXPECT_TRUE(ui.projectModified);
    ConditionNotes::Run();
    EXPECT_EQ(Find("recovery"), nullptr);
}

// A child process edits an untitled session, backs it up and is killed; the
// next start on the same home offers the backup through the note.
const float kCrashTimes[] = {1.5f, 7.25f, 12.0f};

void CrashWithUnsavedWork()
{
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ResetSessionForTest();
        for (float t : kCrashTimes) {
            const int i = eng.AddEvent(t, ShapeType::Spot, 0.5f);
            snprintf(eng.events[(size_t)i].keywords, sizeof(eng.events[(size_t)i].keywords), "door slam %g", t);
        }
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
    ASSERT_EQ(WTERMSIG(status), SIGKILL);
}

// The start-up recovery of a new instance, then the frame's notes.
const UIState::Note* StartAfterCrash()
{
    ProjectLocks::ForgetCachedForTest();
    ResetSessionForTest();
    ui.recoveryOfferPath.clear();
    StartupRecovery::Run();
    ConditionNotes::Run();
    return Find("recovery");
}

void ClickLink(const char* key, const char* label)
{
    const UIState::Note* n = Find(key);
    ASSERT_NE(n, nullptr);
    for (const auto& l : n->links)
        if (l.label == label) {
            const auto action = l.action; // the action may change the list
            action();
            return;
        }
    FAIL() << "no link " << label;
}

TEST_F(ConditionNotesTest, WorkOfAKilledSessionIsRestoredFromTheNote)
{
    CrashWithUnsavedWork();
    if (HasFatalFailure())
        return;
    ASSERT_NE(StartAfterCrash(), nullptr) << "the recovered work is offered";
    const std::string offered = ui.recoveryOfferPath;
    ASSERT_TRUE(fs::exists(offered));

    // Unsaved work of this session, then an export: both refuse, the offer stays.
    eng.AddEvent(30.0f, ShapeType::Spot, 0.5f);
    ui.projectModified = true;
    ClickLink("recovery", "Restore");
    EXPECT_EQ(ui.statusText, "Save or close the current session first, then Restore");
    eng.events.clear();
    ui.projectModified = false;
    ui.exportRunning = true;
    ClickLink("recovery", "Restore");
    EXPECT_EQ(ui.statusText, "Wait for the current export or build to finish");
    ui.exportRunning = false;
    EXPECT_EQ(ui.recoveryOfferPath, offered);

    ClickLink("recovery", "Restore");
    FinishBusyJobForTest();
    ASSERT_EQ(eng.events.size(), std::size(kCrashTimes));
    for (size_t i = 0; i < std::size(kCrashTimes); i++) {
        EXPECT_FLOAT_EQ(eng.events[i].time, kCrashTimes[i]);
        char words[64];
        snprintf(words, sizeof(words), "door slam %g", kCrashTimes[i]);
        EXPECT_STREQ(eng.events[i].keywords, words);
    }
    EXPECT_TRUE(ui.projectModified) << "restored work is unsaved until saved";
    ConditionNotes::Run();
    EXPECT_EQ(Find("recovery"), nullptr);
    RemoveUntitledRecovery();
}

TEST_F(ConditionNotesTest, DiscardOnTheNoteRemovesTheKilledSessionsFile)
{
    CrashWithUnsavedWork();
    if (HasFatalFailure())
        return;
    ASSERT_NE(StartAfterCrash(), nullptr);
    const std::string offered = ui.recoveryOfferPath;
    ClickLink("recovery", "Discard");
    EXPECT_FALSE(fs::exists(offered));
    ConditionNotes::Run();
    EXPECT_EQ(Find("recovery"), nullptr);
    // Nothing is offered again at the next start.
    EXPECT_EQ(StartAfterCrash(), nullptr);
}

// Where the activity list can be reached it alone shows the notes: the
// recovery note is on screen once, never again as a card beside it.
TEST_F(ConditionNotesTest, WithoutTheLauncherNoCardRepeatsTheNotes)
{
    ImGuiHarness h(ImVec2(1280, 720));
    ui.showLauncher = false;
    const std::string path = RecoveredUntitled("Untitled-7.recovery.twproj", 1700000000);
    ui.recoveryOfferPath = path;
    auto frame = [] {
        ConditionNotes::Run();
        ConditionNotes::Draw();
    };
    h.Frame(frame);
    h.Frame(frame);
    EXPECT_EQ(Count("recovery"), 1);
    EXPECT_EQ(ConditionNotes::LastLinkRect("recovery", "Discard").z, 0.0f);
    ImGuiWindow* card = ImGui::FindWindowByName("##condition_notes");
    EXPECT_TRUE(card == nullptr || !card->Active);
    ui.recoveryOfferPath.clear();
    fs::remove(path);
}

// Over the launcher, which hides the activity list, the notes are drawn as a
// card: its links are there to click, and a click acts like the link.
TEST_F(ConditionNotesTest, TheCardShowsBothNotesAndItsLinksAct)
{
    ImGuiHarness h(ImVec2(1280, 720));
    ui.showLauncher = true;
    ui.launcherDismissed = false;
    auto frame = [] {
        ConditionNotes::Run();
        ConditionNotes::Draw();
    };
    h.Frame(frame);
    EXPECT_EQ(ConditionNotes::LastLinkRect("recovery", "Discard").z, 0.0f) << "nothing to show, no card";

    std::vector<std::string> opened;
    ui.openURL = [&](const std::string& url) { opened.push_back(url); };
    UpdateDecisions d;
    d.downloadPage = "https://example.org/download";
    g_updateDecisionsOverride = &d;
    ui.updateInfo.emplace();
    ui.updateInfo->version = "2.0.0";
    ui.updateInfo->pageUrl = "https://example.org/2.0.0";
    const std::string path = RecoveredUntitled("Untitled-6.recovery.twproj", 1700000000);
    ui.recoveryOfferPath = path;
    h.Frame(frame); // a window that fits its contents shows from its second frame
    h.Frame(frame);
    EXPECT_TRUE(h.HasColour(Col::Warning)) << "the recovery note asks for attention";
    const ImVec4 download = ConditionNotes::LastLinkRect("update", "Download");
    const ImVec4 discard = ConditionNotes::LastLinkRect("recovery", "Discard");
    ASSERT_GT(download.z, download.x);
    ASSERT_GT(discard.z, discard.x);
    EXPECT_LE(discard.z, 1280.0f);

    // A window opened later and clicked (the launcher) does not cover the card.
    auto withCover = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1280, 720));
        ImGui::Begin("##cover", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
        ImGui::End();
        frame();
    };
    h.Click(20, 700, withCover);
    h.Frame(withCover);
    h.Click((download.x + download.z) * 0.5f, (download.y + download.w) * 0.5f, withCover);
    g_updateDecisionsOverride = nullptr;
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/2.0.0"});
    h.Click((discard.x + discard.z) * 0.5f, (discard.y + discard.w) * 0.5f, frame);
    EXPECT_FALSE(fs::exists(path));
    h.Frame(frame);
    EXPECT_EQ(Find("recovery"), nullptr);
    EXPECT_EQ(ConditionNotes::LastLinkRect("recovery", "Discard").z, 0.0f);
}

} // namespace
