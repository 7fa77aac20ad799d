// The project commands, the quit answer, the unsaved-changes strip's buttons
// and the waiting project, with fake panel and quit hooks.
#include "ui/project/ProjectCommands.h"

#include "model/Engine.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "ui/window/Commands.h"
#include "ui/project/StartupSteps.h"
#include "ui/project/UnsavedStrip.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// The exact status text a failed save must leave. It is compared word for word, so new wording in
// the save code has to be repeated here.
const char* const kSaveFailed = "Save failed - your work is still open. Try Save As to another location.";

// Replaces the panels, the sheet and the quit by fakes that only record their calls in the fields
// below, so a test can run the real commands and then count what they asked for. The hooks sit in
// the shared ui but point into this object, which ties them to the life of one test.
struct ProjectCommandsTest : ::testing::Test {
    int quits = 0;
    std::vector<std::string> saveTitles;
    std::vector<std::string> openTitles;
    std::vector<std::string> sheetNames;
    std::string panelAnswer; // what the fake save and open panels return

    // Two tests also call this by hand for each row of a loop, so it must bear being run again. It
    // does not clear the quit count or the recorded titles and names; a loop that counts them has
    // to do so itself.
    void SetUp() override
    {
        ResetSessionForTest();
        ui.quitPending = false;
        ui.quitRequested = false;
        ui.quitAfterExport = false;
        ui.saveSheetPending = false;
        // -1 means that no answer is waiting. QuitFrame puts this value back once it has taken an
        // answer.
        ui.saveSheetAnswer.store(-1);
        ui.pendingOpenPath.clear();
        ui.recentProjects.clear();
        ui.quitHook = [this] { quits++; };
        // An empty panelAnswer stands for a cancelled panel, which is also what a test gets when
        // it sets none.
        ui.saveFileDialog = [this](const char* title, const char*, const char*) {
            saveTitles.push_back(title);
            return panelAnswer;
        };
        ui.openFileDialog = [this](const char* title, const char* ext) {
            // Title and extension are joined with a bar so that one comparison checks both.
            openTitles.push_back(std::string(title) + "|" + ext);
            return panelAnswer;
        };
        // With no sheet hook the quit question falls back to the strip, so a test that wants the
        // sheet has to set the hook itself.
        ui.saveChangesSheetHook = nullptr;
    }
    void TearDown() override
    {
        // The hooks hold a pointer to this fixture, which is gone after the test, while ui lives
        // on; left in place they would write into freed memory.
        ui.quitHook = nullptr;
        ui.saveFileDialog = nullptr;
        ui.openFileDialog = nullptr;
        ui.saveChangesSheetHook = nullptr;
        ui.exportRunning = false;
        Startup::g_userContentReady = false;
        ResetSessionForTest();
    }
    // The modified flag alone is not unsaved work: a session also needs an event before a save or
    // a quit question comes up, so tests call this along with setting the flag.
    static void AddEvent() { eng.AddEvent(1.0f, ShapeType::Spot, 0.5f); }
    static bool FileExists(const std::string& p) { return Files::IsRegularFile(p); }
};

// [SECTION] quit

TEST_F(ProjectCommandsTest, QuitRequestIsAnsweredByTheSessionsState)
{
    // The rows follow the order of precedence. A running export outranks everything, then a
    // session that is unmodified or empty quits at once, and only real unsaved work reaches the
    // sheet or, without one, the strip.
    const struct {
        const char* name;
        bool exporting, modified, event, sheet, sheetUp;
        int quits, sheetCalls;
        bool strip, afterExport;
    } cases[] = {
        {"export running", true, true, true, false, false, 0, 0, false, true},
        {"unmodified", false, false, true, false, false, 1, 0, false, false},
        {"modified but empty", false, true, false, false, false, 1, 0, false, false},
        {"unsaved, no sheet", false, true, true, false, false, 0, 0, true, false},
        {"unsaved, sheet", false, true, true, true, false, 0, 1, false, false},
        {"unsaved, sheet already up", false, true, true, true, true, 0, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework sets up once per test, but each row needs a fresh session, or the event
        // and flags of the row before would decide its outcome.
        SetUp();
        quits = 0;
        sheetNames.clear();
        if (c.event)
            AddEvent();
        ui.projectModified = c.modified;
        ui.exportRunning = c.exporting;
        // Stands for a sheet still on screen from an earlier request. The last row expects no call
        // then, so a second quit does not stack another sheet.
        ui.saveSheetPending = c.sheetUp;
        if (c.sheet)
            ui.saveChangesSheetHook = [this](const std::string& name) { sheetNames.push_back(name); };
        ui.quitRequested = true;
        ProjectCommands::QuitFrame();
        // The request is used up in every row. Under an export the wish to quit lives on in
        // quitAfterExport instead.
        EXPECT_FALSE(ui.quitRequested);
        EXPECT_EQ(quits, c.quits);
        EXPECT_EQ((int)sheetNames.size(), c.sheetCalls);
        // The strip serves New and Open as well, so it counts as a quit question only when
        // quitPending is set too.
        EXPECT_EQ(ui.unsavedConfirm == 1 && ui.quitPending, c.strip);
        EXPECT_EQ(ui.quitAfterExport, c.afterExport);
        if (c.afterExport) {
            EXPECT_EQ(ui.statusText, "Finishing export - Tarnwell will close when it is done");
            EXPECT_FLOAT_EQ(ui.statusSeconds, 6.0f);
        }
        if (c.sheetCalls)
            EXPECT_EQ(sheetNames[0], "Untitled");
        TearDown();
    }
}

// The sheet answers through a number that QuitFrame polls: 0 saves and quits, 1 quits without
// saving, 2 cancels. The test stores the number itself and runs a frame in place of a real click.
TEST_F(ProjectCommandsTest, SheetNamesTheProjectAndItsAnswersQuitSaveOrStay)
{
    AddEvent();
    ui.projectModified = true;
    // Only the folder and the last extension are dropped, so the inner ".final" has to survive in
    // the sheet's name. No file exists at this path, which the last check relies on.
    ui.projectPath = "/films/Night Scene.final.twproj";
    ui.saveChangesSheetHook = [this](const std::string& name) { sheetNames.push_back(name); };
    ui.quitRequested = true;
    ProjectCommands::QuitFrame();
    ASSERT_EQ(sheetNames.size(), 1u);
    EXPECT_EQ(sheetNames[0], "Night Scene.final");
    EXPECT_TRUE(ui.saveSheetPending);

    // Cancel: nothing more.
    ui.saveSheetAnswer.store(2);
    ProjectCommands::QuitFrame();
    EXPECT_FALSE(ui.saveSheetPending);
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(ui.saveSheetAnswer.load(), -1) << "each answer is taken once";

    // Don't Save: quits without saving.
    ui.saveSheetAnswer.store(1);
    // saveSheetPending is already false after the cancel, yet the answer still counts, since
    // QuitFrame acts on the stored number.
    ProjectCommands::QuitFrame();
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(FileExists(ui.projectPath));
}

TEST_F(ProjectCommandsTest, SheetSaveOnUntitledWorkAsksForAPathAndCancellingStaysOpen)
{
    AddEvent();
    ui.projectModified = true;
    // Puts the session in the state of a raised sheet directly, so neither a hook nor a quit
    // request is needed.
    ui.saveSheetPending = true;
    panelAnswer = ""; // cancelled
    ui.saveSheetAnswer.store(0);
    ProjectCommands::QuitFrame();
    ASSERT_EQ(saveTitles.size(), 1u);
    EXPECT_EQ(saveTitles[0], "Save Tarnwell Project");
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(ui.quitPending) << "a later New must not quit";
    EXPECT_TRUE(ui.projectModified);

    // A chosen path: saved, then the quit goes ahead.
    panelAnswer = TestEnv::MakeScratchDir("sheet") + "/Rain.twproj";
    // The answer has to be stored again because the frame above took the first one.
    ui.saveSheetAnswer.store(0);
    ProjectCommands::QuitFrame();
    EXPECT_EQ(quits, 1);
    // The path is read back from the session, not from panelAnswer, because the save may settle on
    // a place inside a project folder.
    EXPECT_FALSE(ui.projectPath.empty());
    EXPECT_TRUE(FileExists(ui.projectPath));
}

TEST_F(ProjectCommandsTest, AFailedSaveDuringQuitKeepsTheWindowOpenWithTheMessage)
{
    const std::string dir = TestEnv::MakeScratchDir("blocked");
    // For an answer of Film.twproj the save wants a folder named Film beside it. A plain file of
    // that name blocks it whatever rights the test runs with, and the temporary stream closes at
    // the end of this statement, so the file is on disk before the save.
    std::ofstream(dir + "/Film").put('x'); // the project folder cannot be made
    AddEvent();
    ui.projectModified = true;
    panelAnswer = dir + "/Film.twproj";
    ui.saveSheetAnswer.store(0);
    ProjectCommands::QuitFrame();
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(ui.statusText, kSaveFailed);
    EXPECT_FLOAT_EQ(ui.statusSeconds, 8.0f);
    // The flag must stay set, or the next quit would take the session for saved and close it
    // without a question.
    EXPECT_TRUE(ui.projectModified);
    EXPECT_EQ(eng.events.size(), 1u);
}

TEST_F(ProjectCommandsTest, AQuitWaitingForAnExportFollowsOnlyASuccessfulExport)
{
    ui.exportRunning = true;
    ui.quitRequested = true;
    ProjectCommands::QuitFrame();
    ASSERT_TRUE(ui.quitAfterExport);

    // The export failed: the quit is dropped.
    ui.exportRunning = false;
    ProjectCommands::ExportLanded(false);
    EXPECT_FALSE(ui.quitAfterExport);
    EXPECT_FALSE(ui.quitRequested);
    // One more frame shows that no request was left behind to quit later.
    ProjectCommands::QuitFrame();
    EXPECT_EQ(quits, 0);

    // It finished well: the quit request comes back and, the session being
    // clean, the program quits.
    ui.exportRunning = true;
    ui.quitRequested = true;
    ProjectCommands::QuitFrame();
    ui.exportRunning = false;
    // A good landing only raises the request again; the quit itself waits for the next QuitFrame,
    // so work still unsaved by then would get its question.
    ProjectCommands::ExportLanded(true);
    EXPECT_TRUE(ui.quitRequested);
    ProjectCommands::QuitFrame();
    EXPECT_EQ(quits, 1);

    // A landing with no quit waiting changes nothing.
    ProjectCommands::ExportLanded(true);
    EXPECT_FALSE(ui.quitRequested);
}

// [SECTION] the strip's buttons

// Draws the strip at the harness window's left edge and returns the centres
// of Save, Discard and the cross (the cross is the last item drawn).
struct StripFrame {
    ImGuiHarness h;
    ImVec2 save, discard, cross;
    static constexpr float kTitleH = 34.0f;
    void Draw()
    {
        h.Frame([this] {
            UnsavedStrip::Draw(10.0f, kTitleH);
            // The last item is the cross only while the strip is shown. On later draws with the
            // strip gone the first centres are kept, not overwritten with some other item's.
            if (ui.unsavedConfirm == 1 || cross.x == 0.0f) {
                const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
                const float y = (a.y + b.y) * 0.5f;
                cross = ImVec2((a.x + b.x) * 0.5f, y);
                // Save and Discard are located by fixed offsets from the cross's left edge: with
                // that edge at 300, Discard is clicked at 268 and Save at 208. A change to the
                // strip's button widths or gaps has to be repeated here.
                discard = ImVec2(a.x - 60.0f + 28.0f, y);
                save = ImVec2(a.x - 120.0f + 28.0f, y);
            }
        });
    }
    // Draws the strip with the same arguments as Draw, so the centres measured there still hold.
    // Draw must have run first, or the click lands at the origin.
    void Click(ImVec2 at)
    {
        h.Click(at.x, at.y, [] { UnsavedStrip::Draw(10.0f, kTitleH); });
    }
};

TEST_F(ProjectCommandsTest, StripDiscardAfterQuitQuitsWithoutSaving)
{
    AddEvent();
    ui.projectModified = true;
    ui.quitRequested = true;
    ProjectCommands::QuitFrame();
    ASSERT_EQ(ui.unsavedConfirm, 1);
    StripFrame s;
    s.Draw();
    s.Click(s.discard);
    // Discard carries on with whatever raised the question, and here that was the quit.
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(saveTitles.empty());
}

TEST_F(ProjectCommandsTest, StripSaveOnUntitledWorkWithTheSavePanelCancelledKeepsTheStrip)
{
    AddEvent();
    ui.projectModified = true;
    ui.quitRequested = true;
    ProjectCommands::QuitFrame();
    StripFrame s;
    s.Draw();
    s.Click(s.save);
    ASSERT_EQ(saveTitles.size(), 1u);
    EXPECT_EQ(saveTitles[0], "Save Tarnwell Project");
    EXPECT_EQ(quits, 0);
    // The question stays up after the cancelled panel, so the user can still choose another
    // button.
    EXPECT_EQ(ui.unsavedConfirm, 1);
}

TEST_F(ProjectCommandsTest, StripCrossAfterNewLeavesTheSessionAsItWas)
{
    AddEvent();
    ui.projectModified = true;
    ProjectCommands::NewProject();
    ASSERT_EQ(ui.unsavedConfirm, 1);
    StripFrame s;
    s.Draw();
    s.Click(s.cross);
    EXPECT_EQ(ui.unsavedConfirm, 0);
    EXPECT_FALSE(ui.quitPending);
    EXPECT_EQ(eng.events.size(), 1u);
    EXPECT_TRUE(ui.projectModified);
    // Not shown any more: drawing it takes no room.
    s.h.Frame([] { EXPECT_EQ(UnsavedStrip::Draw(10.0f, 34.0f), 10.0f); });
}

// [SECTION] Save, Save As, Open, Open Recent

TEST_F(ProjectCommandsTest, SaveDoesNothingOnAnEmptySessionAndAsksForAPathWithOneEvent)
{
    Commands::Run(Cmd::Save, 0.0);
    EXPECT_TRUE(saveTitles.empty()) << "nothing to save";
    ui.projectModified = true;
    Commands::Run(Cmd::Save, 0.0);
    EXPECT_TRUE(saveTitles.empty()) << "modified but empty";

    AddEvent();
    // panelAnswer is still empty, so the panel is asked for and then cancelled; the title proves
    // the asking and the empty path the cancel.
    Commands::Run(Cmd::Save, 0.0);
    ASSERT_EQ(saveTitles.size(), 1u);
    EXPECT_EQ(saveTitles[0], "Save Tarnwell Project");
    EXPECT_TRUE(ui.projectPath.empty()) << "cancelled";

    // Without a save panel nothing happens.
    ui.saveFileDialog = nullptr;
    Commands::Run(Cmd::Save, 0.0);
    EXPECT_TRUE(ui.projectPath.empty());
}

TEST_F(ProjectCommandsTest, SaveOfASavedProjectSavesAgainWithoutThePanel)
{
    AddEvent();
    ui.projectModified = true;
    panelAnswer = TestEnv::MakeScratchDir("again") + "/Storm.twproj";
    Commands::Run(Cmd::SaveAs, 0.0);
    ASSERT_EQ(saveTitles.size(), 1u);
    EXPECT_EQ(saveTitles[0], "Save Tarnwell Project As");
    const std::string path = ui.projectPath;
    ASSERT_TRUE(FileExists(path));
    EXPECT_FALSE(ui.projectModified);
    // With the file deleted, finding it again after the second save proves that it was really
    // written and not just left over.
    ASSERT_EQ(unlink(path.c_str()), 0);

    Commands::Run(Cmd::Save, 0.0);
    EXPECT_EQ(saveTitles.size(), 1u) << "no panel";
    EXPECT_EQ(ui.projectPath, path);
    EXPECT_TRUE(FileExists(path));
}

TEST_F(ProjectCommandsTest, OpenAsksThePanelAndOpenRecentIgnoresAnIndexBeyondTheList)
{
    Commands::Run(Cmd::Open, 0.0);
    ASSERT_EQ(openTitles.size(), 1u);
    EXPECT_EQ(openTitles[0], "Open Tarnwell Project|twproj");
    EXPECT_TRUE(ui.statusText.empty()) << "cancelled: nothing";

    ui.recentProjects = {"/nowhere/A.twproj"};
    ui.statusText.clear();
    // Recent entries are numbered from RecentBase + 0, so with one entry in the list + 1 is the
    // first index beyond it.
    Commands::Run(Cmd::RecentBase + 1, 0.0);
    EXPECT_TRUE(ui.statusText.empty());
    EXPECT_EQ(ui.unsavedConfirm, 0);

    // A valid index goes to the open request: with unsaved work, the question.
    AddEvent();
    ui.projectModified = true;
    Commands::Run(Cmd::RecentBase + 0, 0.0);
    // The question comes before the file is looked at: this project does not exist, yet its path
    // is held until the user has answered.
    EXPECT_EQ(ui.unsavedConfirm, 1);
    EXPECT_EQ(ui.pendingOpenPath, "/nowhere/A.twproj");
}

TEST_F(ProjectCommandsTest, NewAndCloseRaiseTheQuestionOverUnsavedWork)
{
    for (int32_t cmd : {Cmd::New, Cmd::Close}) {
        SCOPED_TRACE(cmd);
        SetUp();
        AddEvent();
        ui.projectModified = true;
        Commands::Run(cmd, 0.0);
        EXPECT_EQ(ui.unsavedConfirm, 1);
        // An empty path tells this question apart from the one Open raises, which holds a project
        // to open after the answer.
        EXPECT_TRUE(ui.pendingOpenPath.empty());
        EXPECT_EQ(eng.events.size(), 1u);
        TearDown();
    }
}

// [SECTION] the waiting project

TEST_F(ProjectCommandsTest, AProjectHandedOverAtLaunchWaitsForStartUpAndForJobs)
{
    // The obstacles are raised and lifted one at a time, so each unchanged path can be blamed on a
    // single cause.
    ui.pendingOpenPath = "/nowhere/Handed.twproj";
    ProjectCommands::TakeWaitingProject();
    EXPECT_EQ(ui.pendingOpenPath, "/nowhere/Handed.twproj") << "start-up content not ready";

    Startup::g_userContentReady = true;
    ui.exportRunning = true;
    ProjectCommands::TakeWaitingProject();
    EXPECT_EQ(ui.pendingOpenPath, "/nowhere/Handed.twproj") << "an export runs";
    ui.exportRunning = false;

    // The question holds this path back: it is not the handed-over one.
    ui.unsavedConfirm = 1;
    // pendingOpenPath has two uses: a project handed over at launch, and one held by the
    // unsaved-changes question. Taking the second would open it before the user has answered.
    ProjectCommands::TakeWaitingProject();
    EXPECT_EQ(ui.pendingOpenPath, "/nowhere/Handed.twproj");
    ui.unsavedConfirm = 0;

    ProjectCommands::TakeWaitingProject();
    EXPECT_TRUE(ui.pendingOpenPath.empty()) << "taken and handed to the open request";
    EXPECT_FALSE(ui.statusText.empty()) << "the missing file is reported by the open";
}

} // namespace
