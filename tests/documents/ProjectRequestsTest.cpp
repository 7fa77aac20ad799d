/*
 * Drives the requests to start or open a project, and checks how they pass through the
 * unsaved-changes question, the default bus template and the reset of the whole session. The tests
 * work on the global session (ui, eng, mixer and the template globals), which the fixture puts
 * back before and after each test. A request on a modified session with content raises
 * ui.unsavedConfirm and parks the path to open in ui.pendingOpenPath, and a later Close, Discard
 * or Save call settles it, so the request has to come first. An empty path waiting there stands
 * for a new project.
 */
#include "documents/ProjectRequests.h"

#include "audio/cache/AudioMixerState.h"
#include "documents/BusTemplates.h"
#include "documents/NewProject.h"
#include "documents/ProjectBackups.h"
#include "documents/ProjectFile.h"
#include "documents/ProjectLocks.h"
#include "documents/ProjectReader.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// Compared in full with ui.statusText, so a change to the wording in the program has to be made
// here too.
const char* const kWait = "Wait for the current export or build to finish";

struct RequestFixture : ::testing::Test {
    // Also called by hand in the middle of a test to start a table case afresh, so it has to cope
    // with a session that is already dirty.
    void SetUp() override
    {
        ResetSessionForTest();
        ui.projectPath.clear();
        ui.pendingOpenPath.clear();
        ui.quitPending = false;
        ui.recoveryOfferPath.clear();
        ui.recoveryOfferProject.clear();
        ui.saveFileDialog = nullptr;
        ui.quitHook = nullptr;
        g_busTemplates.clear();
        g_defaultBusTemplate.clear();
        g_lastAppliedBusTemplate.clear();
    }
    void TearDown() override
    {
        // The tests store lambdas here that capture their locals by reference. Those locals are
        // gone once the test body returns, so neither hook may outlive it.
        ui.saveFileDialog = nullptr;
        ui.quitHook = nullptr;
        // Requests are refused while either flag is set, so neither may carry over into the next
        // test.
        ui.busyRunning = false;
        ui.exportRunning = false;
        g_busTemplates.clear();
        g_defaultBusTemplate.clear();
        ResetSessionForTest();
    }
    static void AddEvent() { eng.AddEvent(1.0f, ShapeType::Spot, 0.5f); }

    // A saved project with one event, for the open to find.
    static std::string SavedProject(const std::string& name)
    {
        // A separate Engine keeps the global session untouched. The file holds one event, which
        // lets a caller with a different number of events tell the opened project from its own.
        Engine e;
        e.AddEvent(2.0f, ShapeType::Spot, 0.5f);
        const std::string path = TestEnv::MakeScratchDir(name) + "/" + name + ".twproj";
        ProjectSaveParams p(e);
        EXPECT_TRUE(SaveProject(path, p, nullptr));
        return path;
    }
};

} // namespace

TEST_F(RequestFixture, RefusedWhileAJobOrAnExportRuns)
{
    AddEvent();
    ui.projectModified = true;
    // The first pass sets the job flag alone and the second the export flag alone, so each has to
    // cause the refusal by itself.
    for (int which = 0; which < 2; which++) {
        ui.busyRunning = which == 0;
        ui.exportRunning = which == 1;
        ui.statusText.clear();
        EXPECT_FALSE(RequestNewProject());
        EXPECT_EQ(ui.statusText, kWait);
        EXPECT_FLOAT_EQ(ui.statusSeconds, 3.0f);
        ui.statusText.clear();
        EXPECT_FALSE(RequestOpenProject("/somewhere/Reel.twproj"));
        EXPECT_EQ(ui.statusText, kWait);
        // The refusal goes to the status line only.
        EXPECT_TRUE(ui.notes.empty());
        // The session is modified and holds an event, so without the running job these requests
        // would have raised the question. A refused request must leave neither a question nor a
        // path behind.
        EXPECT_EQ(ui.unsavedConfirm, 0);
        EXPECT_TRUE(ui.pendingOpenPath.empty());
        // Called directly, past the request, to show that DoNewProject makes the same check
        // itself: the event is still there afterwards.
        DoNewProject();
        EXPECT_EQ(eng.events.size(), 1u);
    }
    ui.busyRunning = false;
    ui.exportRunning = false;
    // Both flags are down again, so the empty path is what gets this one refused.
    EXPECT_FALSE(RequestOpenProject(""));
}

TEST_F(RequestFixture, EmptySessionStartsOverWithoutAsking)
{
    // Modified, but nothing in it is worth keeping.
    ui.projectModified = true;
    // A length of 90 differs from the default 30, so the reset shows in the check below, and a
    // changed length by itself does not count as content.
    eng.totalDuration = 90.0f;
    EXPECT_TRUE(SessionIsEmpty());
    EXPECT_TRUE(RequestNewProject());
    EXPECT_EQ(ui.unsavedConfirm, 0);
    EXPECT_FALSE(ui.projectModified);
    EXPECT_FLOAT_EQ(eng.totalDuration, 30.0f);
    EXPECT_EQ(ui.statusText, "New project");

    // Each of these makes the session worth asking about.
    struct Case {
        const char* what;
        // The lambdas capture nothing, so they convert to plain function pointers and act on the
        // global session.
        void (*dirty)();
    } cases[] = {
        {"event", []() { eng.AddEvent(1.0f, ShapeType::Spot, 0.5f); }},
        {"project path", []() { ui.projectPath = "/x/Reel/Reel.twproj"; }},
        {"scene", []() { eng.scenes.push_back(Scene{}); }},
        {"picture", []() { ui.videoPath = "/x/cut.mov"; }},
        {"trace", []() { ui.opticalValid = true; }},
        {"suggestions", []() { ui.traceCandidates.push_back({}); }},
    };
    for (const Case& c : cases) {
        // Starts each case from a clean session. Without it the event of the first case would
        // still be there and make all the later ones count as not empty.
        SetUp();
        ui.projectModified = true;
        c.dirty();
        EXPECT_FALSE(SessionIsEmpty()) << c.what;
        // True means that the request was accepted, not that the session was replaced: here the
        // question is open and the session is still modified.
        EXPECT_TRUE(RequestNewProject()) << c.what;
        EXPECT_EQ(ui.unsavedConfirm, 1) << c.what;
        EXPECT_TRUE(ui.projectModified) << c.what;
        ConfirmUnsavedClose();
    }
}

TEST_F(RequestFixture, DiscardStartsOverAndCloseKeepsTheSession)
{
    AddEvent();
    ui.projectModified = true;
    // No file is needed at this path, because it is stored until the question is answered and not
    // opened yet.
    EXPECT_TRUE(RequestOpenProject("/x/Other/Other.twproj"));
    EXPECT_EQ(ui.pendingOpenPath, "/x/Other/Other.twproj");
    // A second request replaces the first: New clears the waiting path.
    EXPECT_TRUE(RequestNewProject());
    EXPECT_EQ(ui.unsavedConfirm, 1);
    EXPECT_TRUE(ui.pendingOpenPath.empty());

    // Closing drops the question and leaves the session as it was, still modified. That is why New
    // has to be requested again before Discard can be tried.
    ConfirmUnsavedClose();
    EXPECT_EQ(ui.unsavedConfirm, 0);
    EXPECT_EQ(eng.events.size(), 1u);
    EXPECT_TRUE(ui.projectModified);

    EXPECT_TRUE(RequestNewProject());
    ConfirmUnsavedDiscard();
    EXPECT_TRUE(eng.events.empty());
    EXPECT_EQ(ui.unsavedConfirm, 0);
    EXPECT_FALSE(ui.projectModified);
}

TEST_F(RequestFixture, SaveOfAnUntitledSessionAsksForAPathThenOpens)
{
    // The other project has one event and the session gets two, so the event counts at the end
    // show which of them was opened and which was saved.
    const std::string other = SavedProject("Other");
    AddEvent();
    AddEvent();
    ui.projectModified = true;
    EXPECT_TRUE(RequestOpenProject(other));
    EXPECT_EQ(ui.unsavedConfirm, 1);

    // Cancelling the panel keeps the question and the request.
    int asked = 0;
    std::string answer;
    // The lambda reads answer by reference, so a later assignment to it changes what the next
    // panel returns. While it is empty the panel counts as cancelled.
    ui.saveFileDialog = [&](const char* title, const char*, const char*) {
        asked++;
        EXPECT_STREQ(title, "Save Tarnwell Project");
        return answer;
    };
    EXPECT_FALSE(ConfirmUnsavedSave());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(ui.unsavedConfirm, 1);
    EXPECT_EQ(ui.pendingOpenPath, other);

    // A save that fails keeps them too, and says so.
    const std::string scratch = TestEnv::MakeScratchDir("blocked");
    ASSERT_TRUE(TestEnv::WriteBytes(scratch + "/file", "x"));
    // "file" is a regular file, so no folder can be created beneath it and the save has to fail.
    answer = scratch + "/file/Mine.twproj";
    EXPECT_FALSE(ConfirmUnsavedSave());
    EXPECT_EQ(ui.statusText, "Save failed - your work is still open. Try Save As to another location.");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 8.0f);
    EXPECT_EQ(ui.unsavedConfirm, 1);
    EXPECT_EQ(ui.pendingOpenPath, other);

    answer = TestEnv::MakeScratchDir("mine") + "/Mine.twproj";
    EXPECT_TRUE(ConfirmUnsavedSave());
    // The open runs as a job. The checks on the session below hold once that job has been run to
    // its end.
    FinishBusyJobForTest();
    EXPECT_EQ(ui.unsavedConfirm, 0);
    EXPECT_TRUE(ui.pendingOpenPath.empty());
    EXPECT_EQ(ui.projectPath, other);
    EXPECT_EQ(eng.events.size(), 1u);
    // The session asked about was saved first, in a folder of its own.
    Engine saved;
    // The panel answered with Mine.twproj straight in the scratch folder, and the save put it one
    // level down, in Mine/Mine.twproj.
    EXPECT_TRUE(LoadProject(fs::path(answer).parent_path().string() + "/Mine/Mine.twproj", saved).ok);
    EXPECT_EQ(saved.events.size(), 2u);
}

TEST_F(RequestFixture, QuittingQuestionQuitsOnDiscard)
{
    AddEvent();
    ui.projectModified = true;
    // The open question is set up by hand, without a request. With quitPending set, Discard calls
    // the quit hook where it would otherwise start a new project.
    ui.unsavedConfirm = 1;
    ui.quitPending = true;
    int quits = 0;
    ui.quitHook = [&]() { quits++; };
    ConfirmUnsavedDiscard();
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(ui.quitPending);
    EXPECT_EQ(ui.unsavedConfirm, 0);
    // Quitting keeps the session as it was.
    EXPECT_EQ(eng.events.size(), 1u);
}

TEST_F(RequestFixture, DefaultBusTemplateShapesANewProject)
{
    BusTemplate t;
    t.name = "Post";
    t.busCount = 2;
    SetFixedText(t.buses[0].name, "Dialogue FX");
    t.buses[0].targetLUFS = -20.0f;
    SetFixedText(t.buses[1].name, "Ambience");
    t.buses[1].targetLUFS = -30.0f;
    // In a template shapeHome holds the position of a bus, while in the layout it holds a bus id.
    // Position 1 therefore has to come out as the id of "Ambience", as checked below.
    t.shapeHome[3] = 1;
    BusTemplate decoy = t;
    // The decoy stands first and has the same buses, so the recorded name is what shows which one
    // matched. A comparison that trimmed spaces or took a prefix would record "Post " with its
    // space.
    decoy.name = "Post ";
    g_busTemplates = {decoy, t};

    // A name that no stored template has leaves the default buses.
    g_defaultBusTemplate = "Missing";
    DoNewProject();
    EXPECT_EQ(eng.trackLayout.busCount, 3);
    EXPECT_STREQ(eng.trackLayout.buses[0].name, "FX A");
    EXPECT_FLOAT_EQ(mixer.busTargetLUFS[0], -16.0f);
    EXPECT_FLOAT_EQ(mixer.busTargetLUFS[1], -25.0f);
    EXPECT_FLOAT_EQ(mixer.busTargetLUFS[2], -48.0f);
    EXPECT_TRUE(g_lastAppliedBusTemplate.empty());

    g_defaultBusTemplate = "Post";
    DoNewProject();
    EXPECT_EQ(eng.trackLayout.busCount, 2);
    EXPECT_STREQ(eng.trackLayout.buses[0].name, "Dialogue FX");
    EXPECT_STREQ(eng.trackLayout.buses[1].name, "Ambience");
    EXPECT_FLOAT_EQ(mixer.busTargetLUFS[1], -30.0f);
    EXPECT_EQ(eng.trackLayout.shapeHome[3], eng.trackLayout.buses[1].busId);
    EXPECT_EQ(g_lastAppliedBusTemplate, "Post");
    // Not an unsaved change.
    EXPECT_FALSE(ui.projectModified);
    EXPECT_TRUE(SessionIsEmpty());
}

TEST_F(RequestFixture, ApplyBusTemplateFollowsBusNames)
{
    // Events that chose "FX B" follow it by name; one that chose "FX C" has
    // no bus of that name afterwards and falls back to automatic.
    eng.trackLayout = TrackLayout();
    for (int i = 0; i < 3; i++)
        AddEvent();
    // groupOverride refers to a bus by its id, not its position, and -1 stands for automatic.
    eng.events[0].groupOverride = 1; // FX B
    eng.events[1].groupOverride = 2; // FX C
    BusTemplate t;
    t.name = "Two";
    t.busCount = 2;
    SetFixedText(t.buses[0].name, "FX B");
    SetFixedText(t.buses[1].name, "Other");
    // One gain and one mute are moved off their defaults, to show that applying a template resets
    // the mixer strips as well as the layout.
    mixer.busGain[0] = 0.3f;
    mixer.busMute[1] = true;
    ui.projectModified = false;
    EXPECT_EQ(ApplyBusTemplate(t), 1);
    // "FX B" moves from position 1 to position 0 and gets a new id, so the override has to be
    // rewritten and cannot keep its old 1.
    EXPECT_EQ(eng.events[0].groupOverride, eng.trackLayout.buses[0].busId);
    EXPECT_EQ(eng.events[1].groupOverride, -1);
    EXPECT_EQ(eng.events[2].groupOverride, -1);
    EXPECT_GE(eng.trackLayout.buses[0].busId, 3); // fresh ids
    EXPECT_FLOAT_EQ(mixer.busGain[0], 1.0f);
    EXPECT_FALSE(mixer.busMute[1]);
    EXPECT_FLOAT_EQ(mixer.busReverbSend[0], 0.2f);
    EXPECT_TRUE(ui.projectModified);
}

TEST_F(RequestFixture, NewProjectResetsEverySessionField)
{
    // A named project with backups and its lock held by this instance.
    const std::string dir = TestEnv::MakeScratchDir("Reel") + "/Reel";
    const std::string project = dir + "/Reel.twproj";
    ASSERT_TRUE(TestEnv::WriteBytes(project, "{}"));
    ASSERT_TRUE(TestEnv::WriteBytes(GetBackupPath(project, 1), "{}"));
    WriteLockFile(project);
    ASSERT_TRUE(fs::exists(project + ".lock"));
    const std::string recovery = GetUntitledRecoveryPath();
    // An empty path would make the recovery checks at the end meaningless, so the test stops here.
    ASSERT_FALSE(recovery.empty());
    ASSERT_TRUE(TestEnv::WriteBytes(recovery, "{}"));
    WriteUntitledRecoveryLock();

    // Dirty every field the reset covers.
    AddEvent();
    PushUndo();
    AddEvent();
    eng.results.push_back(ResultBlock());
    eng.built = true;
    eng.userShapes.push_back(UserShape());
    eng.bannedFiles.push_back("/x/a.wav");
    eng.bannedFileIds.push_back("00000000000000aa");
    eng.scenes.push_back(Scene());
    eng.conformHistory.push_back("conformed");
    eng.pictureEdl = "edl";
    eng.totalDuration = 200.0f;
    eng.fps = 25.0f;
    eng.startTC = 3600.0f;
    eng.exportEQ = eng.exportEQDecided = true;
    eng.trackLayout.busCount = 7;
    mixer.masterGain = 0.5f;
    mixer.refGain = 0.25f;
    for (auto& g : mixer.busGain)
        g = 1.7f;
    ui.workAreaIn = 4.0f;
    ui.workAreaOut = 8.0f;
    ui.playhead = 12.0f;
    ui.viewStart = 50.0f;
    ui.viewSpan = 5.0f;
    ui.selectedEvents = {0, 1};
    ui.selectionAnchor = 1;
    ui.activeScene = 0;
    ui.sceneRenameIndex = 0;
    ui.sceneHighlight[0] = 1.0f;
    ui.unsavedConfirm = 1;
    ui.projectPath = project;
    ui.projectDescription = "reel one";
    ui.projectModified = true;
    ui.secondsSinceSave = 99.0;
    ui.recoveryOfferPath = dir + "/Backups/Reel.backup1-recovered.twproj";
    ui.recoveryOfferProject = project;
    ui.clipboard.events.push_back(SyncEvent());
    ui.drawMode = true;
    ui.timelineLaneMode = 2;
    ui.importedMarkerRows.push_back({});
    ui.traceFocusIndex = 3;
    ui.opticalValid = true;
    ui.optical.frames.resize(4);
    ui.playing = true;
    // Runs opposite to the other flags: the reset has to raise this one, so it starts out false.
    ui.projectChanged = false;

    DoNewProject();

    EXPECT_TRUE(eng.events.empty());
    EXPECT_TRUE(eng.results.empty());
    EXPECT_FALSE(eng.built);
    EXPECT_TRUE(eng.userShapes.empty());
    EXPECT_TRUE(eng.bannedFiles.empty());
    EXPECT_TRUE(eng.bannedFileIds.empty());
    EXPECT_TRUE(eng.scenes.empty());
    EXPECT_TRUE(eng.conformHistory.empty());
    EXPECT_TRUE(eng.pictureEdl.empty());
    EXPECT_FLOAT_EQ(eng.totalDuration, 30.0f);
    EXPECT_FLOAT_EQ(eng.fps, 24.0f);
    EXPECT_FLOAT_EQ(eng.startTC, 0.0f);
    EXPECT_FALSE(eng.exportEQ);
    EXPECT_FALSE(eng.exportEQDecided);
    EXPECT_EQ(eng.trackLayout.busCount, 3);
    EXPECT_FLOAT_EQ(mixer.masterGain, 1.0f);
    EXPECT_FLOAT_EQ(mixer.refGain, 1.0f);
    for (float g : mixer.busGain)
        EXPECT_FLOAT_EQ(g, 1.0f);
    // Here -1 stands for "none", as it does for the selection anchor, the active scene, the rename
    // index and the trace focus below. Zero would be a real time or index.
    EXPECT_FLOAT_EQ(ui.workAreaIn, -1.0f);
    EXPECT_FLOAT_EQ(ui.workAreaOut, -1.0f);
    EXPECT_FLOAT_EQ(ui.playhead, 0.0f);
    EXPECT_FLOAT_EQ(ui.viewStart, 0.0f);
    EXPECT_FLOAT_EQ(ui.viewSpan, 30.0f);
    EXPECT_TRUE(ui.selectedEvents.empty());
    EXPECT_EQ(ui.selectionAnchor, -1);
    EXPECT_EQ(ui.activeScene, -1);
    EXPECT_EQ(ui.sceneRenameIndex, -1);
    EXPECT_FLOAT_EQ(ui.sceneHighlight[0], -1.0f);
    EXPECT_EQ(ui.unsavedConfirm, 0);
    EXPECT_TRUE(ui.projectPath.empty());
    EXPECT_TRUE(ui.projectDescription.empty());
    EXPECT_FALSE(ui.projectModified);
    EXPECT_EQ(ui.secondsSinceSave, 0.0);
    EXPECT_TRUE(ui.recoveryOfferPath.empty());
    EXPECT_TRUE(ui.clipboard.events.empty());
    EXPECT_FALSE(ui.drawMode);
    EXPECT_EQ(ui.timelineLaneMode, 0);
    EXPECT_TRUE(ui.importedMarkerRows.empty());
    EXPECT_EQ(ui.traceFocusIndex, -1);
    EXPECT_FALSE(ui.opticalValid);
    EXPECT_TRUE(ui.optical.frames.empty());
    EXPECT_FALSE(ui.playing);
    EXPECT_TRUE(ui.projectChanged);
    EXPECT_EQ(ui.statusText, "New project");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 2.0f);
    EXPECT_TRUE(g_undoStack.empty());
    EXPECT_TRUE(g_redoStack.empty());

    // The lock and the untitled recovery go; the project and its backups stay.
    EXPECT_FALSE(fs::exists(project + ".lock"));
    EXPECT_TRUE(HeldLockPath().empty());
    EXPECT_FALSE(fs::exists(recovery));
    EXPECT_FALSE(fs::exists(recovery + ".lock"));
    EXPECT_TRUE(fs::exists(project));
    EXPECT_TRUE(fs::exists(GetBackupPath(project, 1)));
}

TEST_F(RequestFixture, NewProjectKeepsAnOfferOfUntitledWork)
{
    ui.recoveryOfferPath = "/x/Recovery/Untitled-7.recovery.twproj";
    // An empty project marks the offer as one for untitled work, which outlives a new project. The
    // offer in the test above names a project and is dropped.
    ui.recoveryOfferProject.clear();
    DoNewProject();
    EXPECT_EQ(ui.recoveryOfferPath, "/x/Recovery/Untitled-7.recovery.twproj");
}
