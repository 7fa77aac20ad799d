// End to end in a real window on a private virtual display, driven by
// scripted input: a new project from the launcher, one event, Save As into a
// temporary folder, quit; then two fresh starts: one reopens the project from
// the launcher's recent list, the other from the command line.
#include "app/AppDelegate.h"
#include "app/AppViewController.h"
#include "model/Engine.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "platform/Seams.h"
#include "platform/Window.h"
#include "tests/support/TestEnv.h"
#include "tests/support/XvfbDisplay.h"
#include "ui/project/ProjectLauncher.h"
#include "ui/project/StartupSteps.h"

#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

std::atomic<double> s_now{1000.0};
double PinnedClock() { return s_now.load(); }
void PollAndAdvance(double seconds)
{
    Window::WaitEvents(0.0);
    if (g_uiWake.load() == 0)
        s_now += std::max(0.0, std::min(seconds, 0.05));
}

struct RoundTrip : ::testing::Test {
    XvfbDisplay xvfb;
    bool launched = false;
    std::vector<std::string> saveTitles;
    std::string savePath;

    void TearDown() override
    {
        Stop();
        Seams::g_monoSeconds = nullptr;
    }

    // A fresh start of the program in this process: what a new process
    // would not remember is forgotten first.
    void Start(const std::string& openPath = std::string())
    {
        Stop();
        eng.events.clear();
        eng.scenes.clear();
        ui.projectPath.clear();
        ui.projectModified = false;
        ui.recentProjects.clear();
        ui.showLauncher = false;
        ui.launcherDismissed = false;
        ui.quitRequested = false;
        ui.pendingOpenPath.clear();
        Launcher::ResetForTests();
        Startup::Reset();
        AppViewController::ResetForTests();
        s_now = 1000.0;
        Seams::g_monoSeconds = PinnedClock;
        AppViewController::g_waitEvents = PollAndAdvance;
        AppViewController::Options options;
        options.audio = false;
        options.openPath = openPath;
        std::string error;
        ASSERT_TRUE(AppViewController::Launch(options, error)) << error;
        launched = true;
        // The scripted save panel: a path in a temporary folder.
        ui.saveFileDialog = [this](const char* title, const char*, const char*) {
            saveTitles.push_back(title);
            return savePath;
        };
    }
    void Stop()
    {
        if (!launched)
            return;
        ui.StopBusyWork();
        AppViewController::Shutdown();
        AppViewController::ResetForTests();
        launched = false;
    }
    // Steps until the window is idle and no blocking job runs (real time
    // bounds it: a job runs on its own thread).
    void Settle()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        AppViewController::Step();
        while (std::chrono::steady_clock::now() < until && !g_reallyQuitting &&
               (AppViewController::FrameWanted() || ui.busyRunning.load())) {
            AppViewController::Step();
            if (ui.busyRunning.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void Click(ImVec4 r)
    {
        ASSERT_GT(r.z, r.x) << "not drawn";
        // The window reads the pointer from the display: move the real one.
        const double x = (r.x + r.z) * 0.5, y = (r.y + r.w) * 0.5;
        glfwSetCursorPos(glfwGetCurrentContext(), x, y);
        Window::InjectCursorMoveForTests(x, y);
        Settle();
        Window::InjectMouseButtonForTests(0, true);
        Settle();
        Window::InjectMouseButtonForTests(0, false);
        Settle();
    }
    void Keys(std::initializer_list<int> keys)
    {
        for (int k : keys)
            Window::InjectKeyForTests(k, true);
        Settle();
        for (int k : keys)
            Window::InjectKeyForTests(k, false);
        Settle();
    }
};

TEST_F(RoundTrip, NewProjectOneEventSaveAsQuitThenReopenFromTheLauncherAndTheCommandLine)
{
    ASSERT_TRUE(xvfb.ok) << "Xvfb could not be started";
    const std::string dir = TestEnv::MakeScratchDir("roundtrip");
    savePath = dir + "/Harbour.twproj";

    // First run: the launcher shows at start; New Project.
    Start();
    Settle();
    ASSERT_TRUE(ui.showLauncher) << "the launcher shows at the first start";
    Click(Launcher::LastRect(Launcher::Part::NewButton));
    EXPECT_FALSE(ui.showLauncher);
    EXPECT_TRUE(eng.events.empty());

    // One Spot event at the playhead (key 1), then Save As (Ctrl+Shift+S).
    Keys({GLFW_KEY_1});
    ASSERT_EQ(eng.events.size(), 1u);
    EXPECT_TRUE(ui.projectModified);
    Keys({GLFW_KEY_LEFT_CONTROL, GLFW_KEY_LEFT_SHIFT, GLFW_KEY_S});
    ASSERT_EQ(saveTitles.size(), 1u);
    EXPECT_EQ(saveTitles[0], "Save Tarnwell Project As");
    const std::string saved = ui.projectPath;
    ASSERT_FALSE(saved.empty());
    EXPECT_TRUE(Files::IsRegularFile(saved));
    EXPECT_FALSE(ui.projectModified);

    // Quit (Ctrl+Q): saved work quits at once.
    Keys({GLFW_KEY_LEFT_CONTROL, GLFW_KEY_Q});
    ASSERT_TRUE(g_reallyQuitting);
    Stop();

    // Second run: the launcher lists the project first; Open restores it.
    Start();
    Settle();
    ASSERT_TRUE(ui.showLauncher);
    ASSERT_FALSE(ui.recentProjects.empty());
    EXPECT_EQ(ui.recentProjects[0], saved);
    EXPECT_EQ(Launcher::Selection(), 0);
    Click(Launcher::LastRect(Launcher::Part::OpenButton));
    Settle();
    EXPECT_FALSE(ui.showLauncher);
    EXPECT_EQ(ui.projectPath, saved);
    ASSERT_EQ(eng.events.size(), 1u) << ui.statusText;
    EXPECT_FALSE(ui.projectModified);
    Stop();

    // Third run: the project handed over on the command line opens at start,
    // and the launcher stays away.
    Start(saved);
    Settle();
    Settle();
    EXPECT_FALSE(ui.showLauncher);
    EXPECT_EQ(ui.projectPath, saved);
    EXPECT_EQ(eng.events.size(), 1u) << ui.statusText;
}

} // namespace
