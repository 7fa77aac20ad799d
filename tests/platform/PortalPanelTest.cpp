// The file panels through the desktop's chooser, in a real window on a
// private virtual display with a stand-in portal on a private bus: the
// window keeps drawing while the chooser is up, a chosen file comes back,
// and with no portal (or a silent one) the built-in browser opens instead.
#include "platform/FilePanels.h"
#include "platform/ModalLoop.h"
#include "platform/PortalPanel.h"
#include "platform/Seams.h"
#include "platform/Window.h"
#include "tests/support/FakePortalBus.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/XvfbDisplay.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

bool HasLine(const std::vector<std::string>& log, const std::string& line)
{
    return std::find(log.begin(), log.end(), line) != log.end();
}

// The fake portal is another process: what it was sent may reach its log a
// little after the call that sent it has returned (a long while on a loaded
// or instrumented build).
template <class Bus>
bool BusLogGets(Bus& bus, const std::string& line)
{
    for (int i = 0; i < 2500 && !HasLine(bus.Log(), line); i++)
        usleep(2000);
    return HasLine(bus.Log(), line);
}

class PortalPanelWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(xvfb.OpenWindow("portal", error)) << error;
        FilePanels::g_desktopPanel = PortalPanel::Show;
        ModalLoop::g_beforeFrameForTests = [this](int frame) { OnFrame(frame); };
    }
    void TearDown() override
    {
        FilePanels::g_desktopPanel = nullptr;
        PortalPanel::g_busAddressForTests.clear();
        ModalLoop::g_beforeFrameForTests = nullptr;
        xvfb.CloseWindow();
    }

    // Every frame of every nested loop passes here: loops started, frames
    // drawn, whether the built-in browser was on screen, and the test's
    // own step for the frame.
    void OnFrame(int frame)
    {
        if (frame == 0)
            loops++;
        frames++;
        if (ImGui::FindWindowByName("###FilePanel")) {
            browserShown = true;
            if (frame > 1)
                Window::InjectKeyForTests(GLFW_KEY_ESCAPE, true);
        }
        if (step)
            step(frame);
        if (frame > 20000)
            Window::InjectKeyForTests(GLFW_KEY_ESCAPE, true); // never hang the suite
    }

    // Asks for a panel from inside a frame, as the program's menus do.
    std::string Ask(const FilePanels::Request& r)
    {
        Window::BeginFrame();
        ImGui::NewFrame();
        const std::string path = FilePanels::Show(r);
        ImGui::Render();
        return path;
    }

    XvfbDisplay xvfb;
    int loops = 0;
    int frames = 0;
    bool browserShown = false;
    std::function<void(int)> step;
};

TEST_F(PortalPanelWindow, WindowKeepsDrawingWhileTheChooserIsUp)
{
    FakePortalBus bus({"--answer", "uri:file:///srv/Reel%201/Door%20Sl%C3%A4m.wav", "--delay-ms", "2000"});
    ASSERT_TRUE(bus.ok);
    PortalPanel::g_busAddressForTests = bus.address;
    FilePanels::Request r;
    r.title = "Place Audio File";
    r.extensions = "wav, aif";
    const double started = Seams::MonoSeconds();
    int lateFrames = 0; // drawn in the second half of the wait
    step = [&](int) {
        if (Seams::MonoSeconds() - started > 1.0)
            lateFrames++;
    };
    EXPECT_EQ(Ask(r), "/srv/Reel 1/Door Släm.wav");
    const double took = Seams::MonoSeconds() - started;
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 6.0);
    // Frames go on through the two seconds, at least at the idle pace.
    EXPECT_GE(lateFrames, 2);
    EXPECT_EQ(loops, 1);
    EXPECT_FALSE(browserShown);
    const std::vector<std::string> log = bus.Log();
    char parent[40];
    snprintf(parent, sizeof parent, "parent x11:%lx", Window::X11Id());
    EXPECT_NE(Window::X11Id(), 0ul);
    EXPECT_TRUE(HasLine(log, parent));
    EXPECT_TRUE(HasLine(log, "title Place Audio File"));
    EXPECT_TRUE(HasLine(log, "filter Supported files (wav, aif) | 0:*.[wW][aA][vV] | 0:*.[aA][iI][fF]"));
}

TEST_F(PortalPanelWindow, NoBusOpensTheBrowserAtOnce)
{
    const char* saved = getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string keep = saved ? saved : "";
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime", 1);
    FilePanels::Request r;
    r.title = "Open Project";
    EXPECT_EQ(Ask(r), "");
    // One loop only: the browser's, with no wait for a portal before it.
    EXPECT_EQ(loops, 1);
    EXPECT_TRUE(browserShown);
    if (saved)
        setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
}

TEST_F(PortalPanelWindow, SilentPortalGivesWayToTheBrowser)
{
    FakePortalBus bus({"--answer", "silent"});
    ASSERT_TRUE(bus.ok);
    PortalPanel::g_busAddressForTests = bus.address;
    SeamPins::Clocks clocks;
    bool advanced = false;
    step = [&](int) {
        if (loops == 1 && !advanced && HasLine(bus.Log(), "method OpenFile")) {
            clocks.Advance(PortalPanel::g_acceptLimitSeconds + 0.1);
            advanced = true;
        }
    };
    FilePanels::Request r;
    r.title = "Open Project";
    EXPECT_EQ(Ask(r), "");
    EXPECT_TRUE(advanced);
    EXPECT_EQ(loops, 2); // the wait, then the browser
    EXPECT_TRUE(browserShown);
}

TEST_F(PortalPanelWindow, CancelWhileWaitingClosesTheChooser)
{
    FakePortalBus bus({"--answer", "mute"});
    ASSERT_TRUE(bus.ok);
    PortalPanel::g_busAddressForTests = bus.address;
    SeamPins::Clocks clocks;
    int noteFrame = -1;
    bool escaped = false;
    step = [&](int frame) {
        if (noteFrame < 0 && ImGui::FindWindowByName("###PortalNote"))
            noteFrame = frame;
        if (frame == 2)
            clocks.Advance(PortalPanel::kNoteDelaySeconds + 0.1);
        // Escape once the chooser is up: pressed before the request left, it
        // rightly sends nothing at all (a loaded machine can be that slow).
        if (!escaped && noteFrame >= 0 && frame > noteFrame &&
            HasLine(bus.Log(), "title Select a folder containing audio files to scan")) {
            Window::InjectKeyForTests(GLFW_KEY_ESCAPE, true);
            escaped = true;
        }
    };
    FilePanels::Request r;
    r.mode = FilePanels::Mode::ChooseFolder;
    r.message = "Select a folder containing audio files to scan";
    EXPECT_EQ(Ask(r), "");
    EXPECT_GE(noteFrame, 0);
    EXPECT_FALSE(browserShown);
    EXPECT_TRUE(BusLogGets(bus, "title Select a folder containing audio files to scan"));
    EXPECT_TRUE(BusLogGets(bus, "directory true"));
    EXPECT_TRUE(BusLogGets(bus, "request Close"));
}

TEST(PortalPanel, RequestsAsThePortalGetsThem)
{
    struct Case {
        FilePanels::Mode mode;
        const char* title;
        const char* message;
        const char* extensions;
        const char* proposed;
        Portal::Kind kind;
        const char* sentTitle;
        const char* sentName;
        std::vector<std::string> patterns;
    };
    const Case cases[] = {
        {FilePanels::Mode::Open, "Open", "", " wav , AIF ,,", "", Portal::Kind::Open, "Open", "",
         {"*.[wW][aA][vV]", "*.[aA][iI][fF]"}},
        {FilePanels::Mode::Open, "Open", "", "", "", Portal::Kind::Open, "Open", "", {}},
        {FilePanels::Mode::Save, "Bounce", "", "wav", "Film", Portal::Kind::Save, "Bounce", "Film.wav",
         {"*.[wW][aA][vV]"}},
        {FilePanels::Mode::Save, "Bounce", "", "wav", "Film.WAV", Portal::Kind::Save, "Bounce", "Film.WAV",
         {"*.[wW][aA][vV]"}},
        {FilePanels::Mode::Save, "Export", "", "", "Untitled", Portal::Kind::Save, "Export", "Untitled", {}},
        {FilePanels::Mode::ChooseFolder, "Choose Folder", "Select a folder", "", "", Portal::Kind::Folder,
         "Select a folder", "", {}},
    };
    for (const Case& c : cases) {
        FilePanels::Request r;
        r.mode = c.mode;
        r.title = c.title;
        r.message = c.message;
        r.extensions = c.extensions;
        r.proposedName = c.proposed;
        r.folder = "/srv/Reels";
        const Portal::Request p = PortalPanel::PortalRequest(r, 0x3a00007);
        EXPECT_EQ(p.kind, c.kind) << c.title;
        EXPECT_EQ(p.title, c.sentTitle);
        EXPECT_EQ(p.proposedName, c.sentName);
        EXPECT_EQ(p.currentFolder, "/srv/Reels");
        EXPECT_EQ(p.parentWindow, "x11:3a00007");
        std::vector<std::string> patterns;
        for (const Portal::Filter& f : p.filters)
            patterns.insert(patterns.end(), f.patterns.begin(), f.patterns.end());
        EXPECT_EQ(patterns, c.patterns) << c.title << " " << c.extensions;
    }
    EXPECT_EQ(PortalPanel::PortalRequest(FilePanels::Request(), 0).parentWindow, "");
}

} // namespace
