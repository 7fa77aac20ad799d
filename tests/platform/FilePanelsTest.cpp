// The file panels without a window: the rules for extensions, names and
// places, the folder listing on its worker, and the browser driven frame by
// frame in a headless GUI context with keys, typing and clicks.
#include "platform/FileBrowser.h"
#include "platform/FilePanels.h"
#include "platform/FolderListing.h"
#include "platform/UserDirs.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>
#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <chrono>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using FilePanels::Mode;

TEST(FilePanels, ExtensionsNamesAndSavePaths)
{
    struct ExtCase {
        const char* text;
        std::vector<std::string> want;
    };
    // Items are trimmed, lowered, freed of a leading dot and kept once in the order first seen:
    // "WAV,.aif,wav" gives wav and aif. Blank items are dropped.
    const ExtCase exts[] = {
        {" wav , aif ,,", {"wav", "aif"}},
        {"", {}},
        {" , ,", {}},
        {"WAV,.aif,wav", {"wav", "aif"}},
        {"txt,rpp,csv", {"txt", "rpp", "csv"}},
    };
    for (const ExtCase& c : exts)
        EXPECT_EQ(FilePanels::ParseExtensions(c.text), c.want) << c.text;

    struct NameCase {
        const char* project;
        const char* want;
    };
    // Only the last extension goes, so "Reel 2.v3.twproj" keeps its ".v3". A path without a file
    // name falls back to Untitled.
    const NameCase names[] = {
        {"/any/where/Film.twproj", "Film"},
        {"Film.twproj", "Film"},
        {"/a/Reel 2.v3.twproj", "Reel 2.v3"},
        {"", "Untitled"},
        {"/", "Untitled"},
    };
    for (const NameCase& c : names)
        EXPECT_EQ(FilePanels::ProposedExportName(c.project), c.want) << c.project;

    // The extension is added unless the name already ends in it in either case. A different one
    // counts as part of the name, so Film.wav becomes Film.wav.twproj.
    EXPECT_EQ(FilePanels::SavePath("/p", "Film", "twproj"), "/p/Film.twproj");
    EXPECT_EQ(FilePanels::SavePath("/p", "Film.TWPROJ", "twproj"), "/p/Film.TWPROJ");
    EXPECT_EQ(FilePanels::SavePath("/p", "Film.wav", "twproj"), "/p/Film.wav.twproj");
    EXPECT_EQ(FilePanels::SavePath("/p", "Film", ""), "/p/Film");
}

TEST(FilePanels, RecentPlacesAndTheStartingFolder)
{
    FilePanels::Request r;
    // Home is the answer only while no recent place has been noted. The list belongs to no object,
    // so a place noted earlier in the same process would change this result.
    EXPECT_EQ(FilePanels::StartFolder(r), UserDirs::Home());
    // Ten places go into a list that keeps eight, so the oldest drop out. Noting /r/3/ again cuts
    // the slash and moves the place to the front instead of adding it twice, which leaves 9
    // second.
    for (int i = 0; i < 10; i++)
        FilePanels::NoteRecentPlace("/r/" + std::to_string(i));
    FilePanels::NoteRecentPlace("/r/3/");
    FilePanels::NoteRecentPlace("relative/ignored");
    const std::vector<std::string> recent = FilePanels::RecentPlaces();
    ASSERT_EQ(recent.size(), 8u);
    EXPECT_EQ(recent[0], "/r/3");
    EXPECT_EQ(recent[1], "/r/9");
    EXPECT_EQ(std::count(recent.begin(), recent.end(), "/r/3"), 1);
    EXPECT_EQ(FilePanels::StartFolder(r), "/r/3");
    // A folder named in the request wins over the recent places.
    r.folder = "/given/";
    EXPECT_EQ(FilePanels::StartFolder(r), "/given");
}

TEST(FolderListing, NaturalOrderFoldersFirst)
{
    std::vector<FolderEntry> e(6);
    const char* names[] = {"take 10.wav", "Take 2.wav", "b", "take 02.wav", "A", "Zed"};
    for (int i = 0; i < 6; i++)
        e[i].name = names[i];
    e[2].isDir = e[5].isDir = true;
    SortEntries(e);
    std::vector<std::string> got;
    for (const FolderEntry& x : e)
        got.push_back(x.name);
    // The folders b and Zed lead. Within each group case is ignored and digits compare as numbers,
    // so 2 comes before 10; "2" and "02" are equal in value, and the one without the zero is
    // wanted first.
    EXPECT_EQ(got, (std::vector<std::string>{"b", "Zed", "A", "Take 2.wav", "take 02.wav", "take 10.wav"}));
    EXPECT_TRUE(NaturalLess("x9", "x10"));
    EXPECT_FALSE(NaturalLess("x10", "x9"));
    // A name must not sort before itself: the standard sorts require that of their comparison.
    EXPECT_FALSE(NaturalLess("same", "same"));
}

// ASSERT_TRUE returns only from this helper: a failed write marks the test as failed, but the
// caller carries on.
void Touch(const std::string& path) { ASSERT_TRUE(TestEnv::WriteBytes(path, "x")) << path; }

// Polls done() on the calling thread and gives up with false after 20 seconds, so a stuck worker
// fails a test instead of hanging it. As done() runs again on every round, it can also do the work
// that brings the end nearer, such as Update() or a whole GUI frame.
bool WaitFor(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(FolderListing, ListsOnAWorkerAndSaysWhatAPathIs)
{
    const std::string dir = TestEnv::MakeScratchDir("listing");
    Touch(dir + "/b.wav");
    Touch(dir + "/.hidden");
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir + "/sub").c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/gone").c_str(), (dir + "/dangling").c_str()), 0);

    FolderListing l;
    l.Start(dir, false);
    ASSERT_TRUE(WaitFor([&]() { l.Update(); return l.complete; }));
    EXPECT_EQ(l.kind, FolderKind::Folder);
    std::vector<std::string> names;
    for (const FolderEntry& e : l.entries)
        names.push_back(e.name + (e.isDir ? "/" : ""));
    // The link to a folder counts as a folder and sorts with them, while the dangling link stays
    // in the list as a plain entry. The name with a leading dot is left out because Start was
    // given false.
    EXPECT_EQ(names, (std::vector<std::string>{"link/", "sub/", "b.wav", "dangling"}));
    // Entry 2 is b.wav, with the single byte Touch wrote.
    EXPECT_EQ(l.entries[2].size, 1);

    l.Start(dir, true);
    ASSERT_TRUE(WaitFor([&]() { l.Update(); return l.complete; }));
    EXPECT_EQ(l.entries.size(), 5u);

    struct Case {
        std::string path;
        FolderKind kind;
    };
    // The last path goes through a file as if it were a folder. The system reports that with a
    // different error (ENOTDIR) than a plain absence (ENOENT), yet both must come out as Missing.
    const Case cases[] = {
        {dir + "/b.wav", FolderKind::File},
        {dir + "/nothing", FolderKind::Missing},
        {dir + "/b.wav/below", FolderKind::Missing},
    };
    for (const Case& c : cases) {
        l.Start(c.path, false);
        ASSERT_TRUE(WaitFor([&]() { l.Update(); return l.complete; })) << c.path;
        EXPECT_EQ(l.kind, c.kind) << c.path;
        EXPECT_TRUE(l.entries.empty());
    }
}

TEST(FolderListing, ANewFolderDoesNotWaitForOneStillBeingRead)
{
    // A big folder still being read when the user moves on: the next folder
    // is read by another worker and arrives without waiting for it.
    const std::string big = TestEnv::MakeScratchDir("big");
    for (int i = 0; i < 20000; i++)
        Touch(big + "/f" + std::to_string(i));
    const std::string small = TestEnv::MakeScratchDir("small");
    Touch(small + "/one.wav");

    FolderListing first;
    first.Start(big, false);
    FolderListing second;
    second.Start(small, false);
    ASSERT_TRUE(WaitFor([&]() { second.Update(); return second.complete; }));
    EXPECT_EQ(second.entries.size(), 1u);
    first.Cancel(); // the UI lets go; the worker stops on its own
    // At least two, not exactly two, since other listings in the same process may have added
    // workers.
    EXPECT_GE(FolderListingWorkersForTests(), 2);
}

// [SECTION] the browser, frame by frame, without a window

struct Headless {
    Headless()
    {
        ctx = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // Without a file name ImGui neither loads nor saves its settings, so no run depends on the
        // layout of another.
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1280.0f, 800.0f);
        io.Fonts->AddFontDefault();
        unsigned char* px;
        int w, h;
        // Asking for the pixels builds the font atlas, which NewFrame requires; the pixels
        // themselves are not used.
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
        // The map makes ImGui look up its keys under GLFW's codes, which is why Frame can index
        // KeysDown with GLFW_KEY values.
        io.KeyMap[ImGuiKey_UpArrow] = GLFW_KEY_UP;
        io.KeyMap[ImGuiKey_DownArrow] = GLFW_KEY_DOWN;
        io.KeyMap[ImGuiKey_PageUp] = GLFW_KEY_PAGE_UP;
        io.KeyMap[ImGuiKey_PageDown] = GLFW_KEY_PAGE_DOWN;
        io.KeyMap[ImGuiKey_Home] = GLFW_KEY_HOME;
        io.KeyMap[ImGuiKey_End] = GLFW_KEY_END;
        io.KeyMap[ImGuiKey_Backspace] = GLFW_KEY_BACKSPACE;
        io.KeyMap[ImGuiKey_Enter] = GLFW_KEY_ENTER;
        io.KeyMap[ImGuiKey_KeyPadEnter] = GLFW_KEY_KP_ENTER;
        io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
        io.KeyMap[ImGuiKey_Tab] = GLFW_KEY_TAB;
        io.KeyMap[ImGuiKey_LeftArrow] = GLFW_KEY_LEFT;
        io.KeyMap[ImGuiKey_RightArrow] = GLFW_KEY_RIGHT;
        io.KeyMap[ImGuiKey_Delete] = GLFW_KEY_DELETE;
        io.KeyMap[ImGuiKey_A] = GLFW_KEY_A;
    }
    ~Headless() { ImGui::DestroyContext(ctx); }

    // One frame; keys listed are down for it (with Ctrl when asked).
    bool Frame(FileBrowser& b, std::initializer_list<int> keys = {}, bool ctrl = false, bool shift = false)
    {
        ImGuiIO& io = ImGui::GetIO();
        // ImGui wants a step above zero; a fixed one keeps its clock independent of the machine's
        // speed.
        io.DeltaTime = 1.0f / 60.0f;
        for (int k : keys)
            io.KeysDown[k] = true;
        io.KeyCtrl = ctrl;
        io.KeyShift = shift;
        ImGui::NewFrame();
        const bool more = b.Draw();
        ImGui::Render();
        // The keys go up after the frame, but ImGui notices only at the next NewFrame. The same
        // key in two calls running therefore looks held, and a second press needs an empty frame
        // in between.
        for (int k : keys)
            io.KeysDown[k] = false;
        io.KeyCtrl = io.KeyShift = false;
        return more;
    }
    // Sends one character per frame, each byte as a character of its own, so it suits plain ASCII
    // text. The cast keeps a byte above 127 from turning negative.
    void Type(FileBrowser& b, const std::string& text)
    {
        for (char c : text) {
            ImGui::GetIO().AddInputCharacter((unsigned char)c);
            Frame(b);
        }
    }
    // Frames until the browser has taken in what its worker read.
    bool Settle(FileBrowser& b)
    {
        // A frame is drawn before each check, so keys just sent have been handled by then. A
        // complete listing is not enough while a probe job is pending.
        return WaitFor([&]() {
            Frame(b);
            return b.done || (!b.probe->job && b.listing->complete);
        });
    }
    ImGuiContext* ctx;
};

// Gives each test a fresh folder that lists as sub, a.wav, b.aif, notes.txt. The entry indices and
// the number of key presses in the tests rely on that order.
class Browser : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = TestEnv::MakeScratchDir("browse");
        Touch(dir + "/a.wav");
        Touch(dir + "/b.aif");
        Touch(dir + "/notes.txt");
        ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
        Touch(dir + "/sub/inner.wav");
    }
    FilePanels::Request Req(Mode mode, const char* exts = "")
    {
        FilePanels::Request r;
        r.mode = mode;
        // Naming the folder keeps the start independent of the recent places that other tests
        // leave behind.
        r.folder = dir;
        r.extensions = exts;
        return r;
    }
    std::string dir;
    Headless gui;
};

TEST_F(Browser, OpenWithKeysOnlyTheAllowedTypes)
{
    FileBrowser b(Req(Mode::Open, " wav , aif ,,"));
    ASSERT_TRUE(gui.Settle(b));
    ASSERT_EQ(b.listing->entries.size(), 4u); // sub, a.wav, b.aif, notes.txt
    EXPECT_FALSE(b.Allowed(b.listing->entries[3]));

    // Typing jumps; Enter on a file that is not allowed does nothing.
    gui.Type(b, "no");
    EXPECT_EQ(b.selectedName, "notes.txt");
    gui.Frame(b, {GLFW_KEY_ENTER});
    EXPECT_FALSE(b.done);
    // Into the folder and back out with Backspace.
    gui.Frame(b, {GLFW_KEY_HOME});
    EXPECT_EQ(b.selectedName, "sub");
    gui.Frame(b, {GLFW_KEY_ENTER});
    ASSERT_TRUE(gui.Settle(b));
    EXPECT_EQ(b.folder, dir + "/sub");
    gui.Frame(b, {GLFW_KEY_BACKSPACE});
    ASSERT_TRUE(gui.Settle(b));
    EXPECT_EQ(b.folder, dir);
    // Down twice from nothing: a.wav, then b.aif; Enter takes it.
    gui.Frame(b, {GLFW_KEY_DOWN});
    // The empty frame lets ImGui see the key go up, so the next Down is a new press. The three
    // presses end on the third row, b.aif.
    gui.Frame(b);
    gui.Frame(b, {GLFW_KEY_DOWN});
    gui.Frame(b);
    gui.Frame(b, {GLFW_KEY_DOWN});
    EXPECT_EQ(b.selectedName, "b.aif");
    EXPECT_FALSE(gui.Frame(b, {GLFW_KEY_ENTER}));
    EXPECT_EQ(b.result, dir + "/b.aif");
    // Choosing a file notes the folder it lies in as the latest recent place.
    EXPECT_EQ(FilePanels::RecentPlaces().front(), dir);
}

TEST_F(Browser, ATypedPathIsFollowed)
{
    FileBrowser b(Req(Mode::Open, "wav"));
    ASSERT_TRUE(gui.Settle(b));
    // "/" starts the path; what follows goes into the field, also what is
    // typed before the field has taken the focus.
    gui.Type(b, dir + "/sub/inner.wav");
    gui.Frame(b, {GLFW_KEY_ENTER});
    // The answer to a typed path may take more frames than the one with Enter, so the test waits
    // for it before looking at done.
    ASSERT_TRUE(gui.Settle(b));
    EXPECT_TRUE(b.done) << b.status << " | " << b.pathText;
    EXPECT_EQ(b.result, dir + "/sub/inner.wav");
}

TEST_F(Browser, CancelAndEscapeAnswerNothing)
{
    {
        FileBrowser b(Req(Mode::Open));
        ASSERT_TRUE(gui.Settle(b));
        // Something is selected first, so that an empty result shows Escape discards the
        // selection.
        gui.Frame(b, {GLFW_KEY_DOWN});
        EXPECT_FALSE(gui.Frame(b, {GLFW_KEY_ESCAPE}));
        EXPECT_TRUE(b.done);
        EXPECT_EQ(b.result, "");
    }
    {
        FileBrowser b(Req(Mode::Save));
        ASSERT_TRUE(gui.Settle(b));
        ImGuiIO& io = ImGui::GetIO();
        // The centre is known because Settle has already drawn the button. Hover, press and
        // release each get a frame, as an ImGui button answers when the mouse is released over it.
        io.MousePos = b.cancelButtonCentre;
        gui.Frame(b);
        io.MouseDown[0] = true;
        gui.Frame(b);
        io.MouseDown[0] = false;
        gui.Frame(b);
        EXPECT_TRUE(b.done);
        EXPECT_EQ(b.result, "");
        // This position is ImGui's way of saying there is no mouse.
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    }
}

TEST_F(Browser, SaveProposesTheNameAndAsksBeforeReplacing)
{
    FilePanels::Request r = Req(Mode::Save, "twproj");
    r.proposedName = "Film";
    {
        FileBrowser b(r);
        ASSERT_TRUE(gui.Settle(b));
        gui.Frame(b); // the name field takes the focus
        EXPECT_FALSE(gui.Frame(b, {GLFW_KEY_ENTER}));
        EXPECT_EQ(b.result, dir + "/Film.twproj");
    }
    // Now the proposed path exists, so the same request has to ask before it answers.
    Touch(dir + "/Film.twproj");
    {
        FileBrowser b(r);
        ASSERT_TRUE(gui.Settle(b));
        gui.Frame(b);
        gui.Frame(b, {GLFW_KEY_ENTER});
        EXPECT_TRUE(b.overwriteOpen);
        gui.Frame(b);
        // Enter keeps the file and the panel stays; Ctrl+R replaces.
        gui.Frame(b, {GLFW_KEY_ENTER});
        gui.Frame(b);
        EXPECT_FALSE(b.overwriteOpen);
        EXPECT_FALSE(b.done);
        gui.Frame(b);
        // The question was turned down, so Enter in the name field must raise it afresh.
        gui.Frame(b, {GLFW_KEY_ENTER});
        ASSERT_TRUE(b.overwriteOpen);
        gui.Frame(b);
        // GLFW's letter codes are the ASCII capitals, so 'R' is the key itself. Ctrl is given both
        // as a key and as the flag, because ImGui keeps its modifier state apart from KeysDown.
        gui.Frame(b, {'R', GLFW_KEY_LEFT_CONTROL}, true);
        EXPECT_TRUE(b.done);
        EXPECT_EQ(b.result, dir + "/Film.twproj");
    }
}

TEST_F(Browser, NewFolderThenChooseIt)
{
    FileBrowser b(Req(Mode::ChooseFolder));
    ASSERT_TRUE(gui.Settle(b));
    // Files are shown but cannot be chosen.
    EXPECT_FALSE(b.Allowed(b.listing->entries[1]));
    gui.Frame(b, {'N', GLFW_KEY_LEFT_CONTROL, GLFW_KEY_LEFT_SHIFT}, true, true);
    EXPECT_TRUE(b.newFolderOpen);
    // These frames give the name field time to take the focus before the typing starts.
    gui.Frame(b);
    gui.Frame(b);
    // The proposed name is selected: typing replaces it.
    gui.Type(b, "Reel 1");
    gui.Frame(b, {GLFW_KEY_ENTER});
    EXPECT_FALSE(b.newFolderOpen);
    // The new folder becomes the one shown, and its listing has to arrive before the next Enter.
    ASSERT_TRUE(gui.Settle(b));
    EXPECT_EQ(b.folder, dir + "/Reel 1");
    struct stat st;
    EXPECT_EQ(stat((dir + "/Reel 1").c_str(), &st), 0);
    // Enter with nothing selected chooses the folder shown.
    EXPECT_FALSE(gui.Frame(b, {GLFW_KEY_ENTER}));
    EXPECT_EQ(b.result, dir + "/Reel 1");
}

TEST_F(Browser, AMissingStartingFolderFallsBackToHome)
{
    FilePanels::Request r = Req(Mode::Open);
    r.folder = dir + "/gone";
    FileBrowser b(r);
    ASSERT_TRUE(gui.Settle(b));
    EXPECT_EQ(b.folder, UserDirs::Home());
    // The user is told which folder was missing, not just moved elsewhere.
    EXPECT_NE(b.status.find("gone"), std::string::npos) << b.status;
}

} // namespace
