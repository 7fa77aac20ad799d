/*
 * Runs the start-up steps on real files in the test home and scratch folders, then checks what
 * they leave on disk and in the shared session, library and preset lists. Most tests pick steps by
 * name from the default third frame and reach them by advancing the frame counter three times;
 * others call a start-up function directly. There is no fixture, so the tests prepare and tidy the
 * shared state themselves, and one that stops early leaves its state to the next.
 */
#include "documents/EventPreset.h"
#include "documents/PresetPlacing.h"
#include "library/LibPref.h"
#include "model/Engine.h"
#include "tests/support/TestSession.h"
#include "ui/window/Commands.h"
#include "library/LibraryState.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"
#include "tests/support/TestEnv.h"
#include "ui/project/StartupSteps.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Runs only the named steps of the default third frame, through the frame
// counter as the main window does.
void RunThirdFrameSteps(std::initializer_list<const char*> names)
{
    // The steps run only when the counter reaches the third frame, so it has to start from zero.
    Startup::Reset();
    std::vector<StartupStep> keep;
    // The outer loop walks the default list, so the kept steps run in their start-up order
    // whatever order the names are given in. A name that matches no step is silently passed over.
    for (const StartupStep& s : Startup::DefaultThirdFrame())
        for (const char* n : names)
            if (s.name && std::string(s.name) == n)
                keep.push_back(s);
    Startup::g_firstFrame.clear();
    Startup::g_thirdFrame = keep;
    // The first two calls only advance the counter; the third runs the kept steps.
    for (int i = 0; i < 3; i++)
        Startup::RunForFrame();
    Startup::Reset();
}

} // namespace

TEST(StartupContent, GoneRecentsAreDroppedAndSavedOnce)
{
    const std::string dir = TestEnv::MakeScratchDir("recents");
    TestEnv::WriteBytes(dir + "/Here.twproj", "{}");
    const std::string prefs = GetPrefsPath();
    // With the preferences file gone, its mere existence afterwards shows whether the step wrote
    // it.
    std::remove(prefs.c_str());

    ui.recentProjects = {dir + "/Here.twproj"};
    ui.recentMenuDirty = false;
    RunThirdFrameSteps({"recents"});
    EXPECT_FALSE(Files::Exists(prefs)); // nothing missing: nothing written
    EXPECT_FALSE(ui.recentMenuDirty);

    // The missing entries stand on both sides of the existing one, so removal has to work at the
    // front and at the end of the list.
    ui.recentProjects = {dir + "/Gone.twproj", dir + "/Here.twproj", "/no/such/disk/X.twproj"};
    RunThirdFrameSteps({"recents"});
    EXPECT_EQ(ui.recentProjects, std::vector<std::string>{dir + "/Here.twproj"});
    EXPECT_TRUE(ui.recentMenuDirty);
    EXPECT_NE(TestEnv::ReadBytes(prefs).find("recentProject=" + dir + "/Here.twproj\n"), std::string::npos);
    ui.recentProjects.clear();
    ui.recentMenuDirty = false;
}

TEST(StartupContent, OldPreviewsMoveUnlessTheTargetExists)
{
    const std::string home = TestEnv::Home();
    const std::string old = home + "/Library/Application Support/Tarnwell/RecipePreviews";
    const std::string recipes = GetUserContentDir() + "/Recipes";
    // One file for each outcome: door.wav moves and is renamed to door_preview.wav, rain.wav stays
    // because its target already exists, and notes.txt is not a preview and stays too.
    TestEnv::WriteBytes(old + "/door.wav", "door");
    TestEnv::WriteBytes(old + "/rain.wav", "rain");
    TestEnv::WriteBytes(old + "/notes.txt", "keep");
    TestEnv::WriteBytes(recipes + "/rain_preview.wav", "mine");
    TestEnv::WriteBytes(home + "/Library/Preferences/TarnwellPresets/Door.json", "{}");

    RunThirdFrameSteps({"migrate"});
    EXPECT_EQ(TestEnv::ReadBytes(recipes + "/door_preview.wav"), "door");
    EXPECT_EQ(TestEnv::ReadBytes(recipes + "/rain_preview.wav"), "mine");
    EXPECT_EQ(TestEnv::ReadBytes(old + "/rain.wav"), "rain");
    EXPECT_TRUE(Files::Exists(old)); // not empty: stays
    EXPECT_EQ(TestEnv::ReadBytes(recipes + "/Door.json"), "{}");
    // This folder is removed because moving Door.json left it empty, unlike the previews folder
    // above.
    EXPECT_FALSE(Files::Exists(home + "/Library/Preferences/TarnwellPresets"));

    // Without HOME the step does nothing and the next steps still run.
    fs::remove_all(old);
    TestEnv::WriteBytes(old + "/wind.wav", "wind");
    // The value is copied because the pointer from getenv need not stay valid once the environment
    // is changed.
    const std::string saved = getenv("HOME");
    unsetenv("HOME");
    RunThirdFrameSteps({"migrate"});
    // HOME is put back before any check, so that a failure cannot leave later tests without it.
    setenv("HOME", saved.c_str(), 1);
    EXPECT_TRUE(Files::Exists(old + "/wind.wav"));
    fs::remove_all(home + "/Library");
}

TEST(StartupContent, LauncherOpensOnlyWithNothingOpen)
{
    struct Row { bool wanted; bool dismissed; const char* pending; const char* project; bool opens; };
    // The first row meets every condition; each of the others breaks just one of them: not wanted,
    // dismissed, a project waiting to open, or one already open.
    const Row rows[] = {{true, false, "", "", true},        {false, false, "", "", false},
                        {true, true, "", "", false},        {true, false, "/p/A.twproj", "", false},
                        {true, false, "", "/p/B.twproj", false}};
    for (const Row& r : rows) {
        ui.showLauncher = false;
        ui.showLauncherOnStartup = r.wanted;
        ui.launcherDismissed = r.dismissed;
        ui.pendingOpenPath = r.pending;
        ui.projectPath = r.project;
        Startup::LaunchDecision();
        EXPECT_EQ(ui.showLauncher, r.opens);
    }
    ui.showLauncher = false;
    ui.showLauncherOnStartup = true;
    ui.launcherDismissed = false;
    ui.pendingOpenPath.clear();
    ui.projectPath.clear();
}

TEST(StartupContent, DeferredLibrariesAreQueuedBehindARunningScan)
{
    const std::string a = TestEnv::MakeScratchDir("libA");
    const std::string b = TestEnv::MakeScratchDir("libB");
    const std::string loaded = TestEnv::MakeScratchDir("libLoaded");
    SFXLibrary lib;
    lib.folder = loaded;
    sfxLib.libraries.push_back(lib);
    // While a scan is marked as running, new folders stay in the queue, where the test can see
    // them, and no real scan starts.
    sfxLib.scanning = true; // a scan is running
    sfxLib.scanQueue.clear();
    sfxLib.scanQueueNames.clear();
    // Of the five entries only a and b may be queued, in this order: one is already loaded, one
    // has an empty path and one names a folder that does not exist.
    g_deferredLibPaths = {{a, false, 3}, {loaded, true, -1}, {"", true, -1}, {a + "/missing", true, -1}, {b, true, 1}};

    Startup::HandDeferredLibraries();
    EXPECT_EQ(sfxLib.scanQueue, (std::vector<std::string>{a, b}));
    EXPECT_EQ(sfxLib.scanQueueNames, (std::vector<std::string>{Files::BaseName(a), Files::BaseName(b)}));
    EXPECT_TRUE(g_deferredLibPaths.empty());

    // The hand-over waits for the third frame.
    g_deferredLibPaths = {{a, true, -1}};
    sfxLib.scanQueue.clear();
    sfxLib.scanQueueNames.clear();
    Startup::Reset();
    Startup::g_firstFrame.clear();
    // Both step lists are empty, so the hand-over seen below comes from RunForFrame itself and not
    // from a listed step.
    Startup::g_thirdFrame.clear();
    Startup::RunForFrame();
    Startup::RunForFrame();
    EXPECT_TRUE(sfxLib.scanQueue.empty());
    Startup::RunForFrame();
    EXPECT_EQ(sfxLib.scanQueue.size(), 1u);
    Startup::Reset();

    sfxLib.scanning = false;
    sfxLib.scanQueue.clear();
    sfxLib.scanQueueNames.clear();
    sfxLib.libraries.clear();
}

TEST(StartupContent, RecipesAndChainsAreListedAfterTheThirdFrameAndPlaced)
{
    ResetSessionForTest();
    const std::string content = GetUserContentDir();
    fs::remove_all(content + "/Recipes"); // other steps' tests move files there
    fs::remove_all(content + "/Chains");
    // The lower-case name tests the sort order: by plain character codes "door" would come last,
    // but the list ignores case and gives door, Rain, Wind.
    for (const char* name : {"Rain", "door", "Wind"}) {
        EventPreset r;
        CopyText(r.name, name);
        TestEnv::WriteBytes(content + "/Recipes/" + name + ".twrecipe", BuildEventPresetJSON(r));
    }
    GroupPreset chain;
    CopyText(chain.name, "Storm");
    chain.events.resize(2);
    // The time of a chain's event counts from the chain's start, so this one belongs one second
    // after the first.
    chain.events[1].relTime = 1.0f;
    TestEnv::WriteBytes(content + "/Chains/Storm.twchain", BuildGroupPresetJSON(chain.name, chain.events));

    RunThirdFrameSteps({"migrate", "recipes", "chains"});
    ASSERT_EQ(g_eventPresets.size(), 3u);
    EXPECT_STREQ(g_eventPresets[0].name, "door");
    ASSERT_EQ(g_groupPresets.size(), 1u);
    EXPECT_STREQ(g_groupPresets[0].name, "Storm");

    // The Place submenus' commands place them.
    ui.playhead = 2.0f;
    // Index 2 in the sorted list is Wind. The command goes by list position, so it depends on the
    // order checked above.
    Commands::Run(Cmd::RecipeBase + 2, 0.0);
    ASSERT_EQ(eng.events.size(), 1u);
    EXPECT_STREQ(eng.events[0].presetName, "Wind");
    Commands::Run(Cmd::ChainBase + 0, 0.0);
    ASSERT_EQ(eng.events.size(), 3u);
    EXPECT_STREQ(eng.events[2].folder, "Storm");
    // The chain starts at the playhead, 2.0, and its second event lies 1.0 later. Placing the
    // recipe before it must therefore not have moved the playhead.
    EXPECT_FLOAT_EQ(eng.events[2].time, 3.0f);

    fs::remove_all(content + "/Recipes");
    fs::remove_all(content + "/Chains");
    g_eventPresets.clear();
    g_groupPresets.clear();
    ResetSessionForTest();
}
