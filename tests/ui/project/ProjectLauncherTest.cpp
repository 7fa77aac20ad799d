// The project launcher: row names, descriptions read from the project file,
// the selection, removing a vanished project, and the card's input.
#include "ui/project/ProjectLauncher.h"

#include "model/UIState.h"
#include "platform/UserDirs.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "ui/window/Commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

// Draws the real card in a test window and clicks it at the rectangles it reports for its parts. A
// rectangle dates from the last drawn frame, so a test must call Frame before it reads one and
// again after changing the list.
struct LauncherTest : ::testing::Test {
    ImGuiHarness h;
    std::string dir;
    void SetUp() override
    {
        ResetSessionForTest();
        // The launcher keeps its selection and part rectangles outside ui, so resetting the
        // session alone would carry them into the next test.
        Launcher::ResetForTests();
        ui.recentProjects.clear();
        ui.recentMenuDirty = false;
        ui.showLauncher = true;
        ui.launcherDismissed = false;
        ui.showLauncherOnStartup = true;
        dir = TestEnv::MakeScratchDir("launcher");
    }
    void TearDown() override
    {
        ui.showLauncher = false;
        ui.recentProjects.clear();
        // The browse test's hook captures a local variable by reference, which is gone once the
        // test body has returned.
        ui.openFileDialog = nullptr;
        ResetSessionForTest();
    }
    // Writes the body byte for byte. The temporary stream is closed by the end of its statement,
    // so the file is complete when the path is returned.
    std::string Project(const std::string& name, const std::string& body)
    {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << body;
        return path;
    }
    void Frame() { h.Frame([] { DrawProjectLauncher(); }); }
    void ClickAt(ImVec4 r)
    {
        // Rectangles hold left, top, right and bottom, not a size: one of 100, 40, 300, 60 is
        // clicked at 200, 50.
        const float x = (r.x + r.z) * 0.5f, y = (r.y + r.w) * 0.5f;
        h.Click(x, y, [] { DrawProjectLauncher(); });
    }
};

TEST_F(LauncherTest, RowNamesDropTheFolderAndTheLastExtension)
{
    // Both kinds of slash end the folder part, and only the last dot starts the extension. A name
    // that is nothing but an extension comes out empty.
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"/films/Film.final.twproj", "Film.final"},
        {"/films/Rain/Rain.twproj", "Rain"},
        {"C:\\films\\Storm.twproj", "Storm"},
        {"/films/.twproj", ""},
        {"/films/NoDot", "NoDot"},
        {"Bare.twproj", "Bare"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Launcher::DisplayName(c.path), c.name) << c.path;
}

TEST_F(LauncherTest, DescriptionsAreReadFromTheFirst64KiBOfTheProject)
{
    // 70000 blanks push the key past the 65536 bytes that are read. Blanks are valid between JSON
    // tokens, so only the limit can explain the empty result.
    const std::string pad(70000, ' ');
    const struct {
        const char* name;
        std::string body;
        const char* description;
    } cases[] = {
        {"plain", "{\"format\":\"Tarnwell\",\"projectDescription\":\"Night rain, reel 2\"}", "Night rain, reel 2"},
        {"escaped quote", "{\"projectDescription\" : \"The \\\"big\\\" storm \\u00e9\", \"x\":1}", "The \"big\" storm \xC3\xA9"},
        {"beyond 64 KiB", "{" + pad + "\"projectDescription\":\"late\"}", ""},
        {"no closing quote", "{\"projectDescription\":\"never ends", ""},
        {"no key", "{\"format\":\"Tarnwell\",\"events\":[]}", ""},
        {"too short", "{\"a\":1}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Launcher::ReadDescription(Project(std::string(c.name) + ".twproj", c.body)), c.description);
    }
    EXPECT_EQ(Launcher::ReadDescription(dir + "/missing.twproj"), "");
    EXPECT_EQ(Launcher::ReadDescription(dir), "") << "a folder is not read";
    EXPECT_EQ(Launcher::FileDate(dir + "/missing.twproj"), "");
    EXPECT_FALSE(Launcher::FileDate(Project("dated.twproj", "{}")).empty());
}

TEST_F(LauncherTest, SelectionStaysInsideTheList)
{
    // Each row gives the selection, the row count and the expected result. Below zero goes to the
    // first row, past the end to the last (5 of 3 gives 2), and an empty list gives -1.
    const struct {
        int sel, n, want;
    } cases[] = {{0, 3, 0}, {-1, 3, 0}, {5, 3, 2}, {2, 3, 2}, {0, 0, -1}, {-1, 0, -1}, {4, 1, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(Launcher::ClampSelection(c.sel, c.n), c.want) << c.sel << " of " << c.n;
}

TEST_F(LauncherTest, AVanishedProjectIsRemovedFromTheListAndTheCardStaysOpen)
{
    const std::string kept = Project("Kept.twproj", "{}");
    ui.recentProjects = {dir + "/Gone.twproj", kept};
    EXPECT_FALSE(Launcher::OpenEntry(0));
    ASSERT_EQ(ui.recentProjects.size(), 1u);
    EXPECT_EQ(ui.recentProjects[0], kept);
    EXPECT_TRUE(ui.recentMenuDirty);
    EXPECT_EQ(ui.statusText, "File not found - removed from recent");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 3.0f);
    EXPECT_TRUE(ui.showLauncher);
    // One project is left, so index 7 is out of range and must be refused without touching the
    // list.
    EXPECT_FALSE(Launcher::OpenEntry(7)) << "no such row";
}

TEST_F(LauncherTest, FirstRowIsSelectedUntilAnotherIsPickedAndOpenIsDisabledOnAnEmptyList)
{
    Frame();
    EXPECT_EQ(Launcher::Selection(), -1) << "an empty list has no selection";
    // A right edge of zero marks a part that was not drawn in the last frame.
    EXPECT_EQ(Launcher::LastRect(Launcher::Part::FirstRow).z, 0.0f);
    ClickAt(Launcher::LastRect(Launcher::Part::OpenButton));
    EXPECT_TRUE(ui.showLauncher) << "Open does nothing";

    ui.recentProjects = {Project("A.twproj", "{}"), Project("B.twproj", "{}")};
    // The selection moves from -1 to the first row only when the card is drawn with the new list.
    Frame();
    EXPECT_EQ(Launcher::Selection(), 0);
    const ImVec4 second = Launcher::LastRect(Launcher::Part::SecondRow);
    ASSERT_GT(second.z, second.x);
    ClickAt(second);
    EXPECT_EQ(Launcher::Selection(), 1);
    EXPECT_TRUE(ui.showLauncher) << "a single click only selects";
}

TEST_F(LauncherTest, EscapeOrAPressOutsideClosesAndTheCommandBringsItBack)
{
    Frame();
    // The key has to be down while a frame is drawn, since the card reads it during drawing.
    h.KeyDown(ImGuiKey_Escape);
    Frame();
    h.KeyUp(ImGuiKey_Escape);
    EXPECT_FALSE(ui.showLauncher);
    EXPECT_TRUE(ui.launcherDismissed);

    Commands::Run(Cmd::Launcher, 0.0);
    EXPECT_TRUE(ui.showLauncher);
    EXPECT_FALSE(ui.launcherDismissed);
    Frame();
    const ImVec4 card = Launcher::LastRect(Launcher::Part::Card);
    ClickAt(Launcher::LastRect(Launcher::Part::Checkbox)); // inside: stays
    EXPECT_TRUE(ui.showLauncher);
    // 20 pixels left of the card's edge is outside it, though still level with the card.
    h.Click(card.x - 20.0f, card.y + 10.0f, [] { DrawProjectLauncher(); });
    EXPECT_FALSE(ui.showLauncher);
}

TEST_F(LauncherTest, TheStartUpCheckboxWritesThePreferenceAtOnce)
{
    Frame();
    ClickAt(Launcher::LastRect(Launcher::Part::Checkbox));
    EXPECT_FALSE(ui.showLauncherOnStartup);
    // The file is read straight after the click, with no other save in between, so the click
    // itself must have written it.
    std::ifstream prefs(GetPrefsPath());
    const std::string text((std::istreambuf_iterator<char>(prefs)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("showLauncherOnStartup=0"), std::string::npos);
}

TEST_F(LauncherTest, BrowseHandsTheChosenProjectToTheOpenRequest)
{
    std::string asked;
    ui.openFileDialog = [&](const char* title, const char* ext) {
        asked = std::string(title) + "|" + ext;
        // An empty path is a cancelled panel, so only the request and the open card are checked
        // here.
        return std::string();
    };
    Frame();
    ClickAt(Launcher::LastRect(Launcher::Part::BrowseButton));
    EXPECT_EQ(asked, "Open Tarnwell Project|twproj");
    EXPECT_TRUE(ui.showLauncher) << "cancelled: the card stays";
}

} // namespace
