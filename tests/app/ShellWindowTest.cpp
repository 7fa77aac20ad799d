// The frame loop in a real window on a private virtual display, on a pinned
// clock: an idle window stops drawing, input and a worker's wake-up bring
// frames back, and closing the window goes through the quit rule.
#include "app/AppDelegate.h"
#include "app/AppViewController.h"
#include "app/FramePacing.h"
#include "casting/Find.h"
#include "conform/ConformJob.h"
#include "documents/AutoSave.h"
#include "documents/ProjectLocks.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "picture/VideoDecodeWorker.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPlayer.h"
#include "platform/ModalLoop.h"
#include "platform/Seams.h"
#include "platform/Window.h"
#include "platform/Worker.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/XvfbDisplay.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"
#include "ui/MainWindow.h"
#include "ui/picture/PictureArea.h"

#include <gtest/gtest.h>
#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

// Atomic: worker threads (a library scan) read the clock too.
std::atomic<double> s_now{1000.0};
double PinnedClock() { return s_now.load(); }
// Waits a worker's wake-up ended: a worker of the start (a scan, an index)
// may finish late on a loaded machine and draw frames of its own.
int s_wokenWaits = 0;
// Takes what the display sent and moves the clock on by the wait instead of
// waiting; a worker's wake-up (an empty event) ends the wait at once.
void PollAndAdvance(double seconds)
{
    Window::WaitEvents(0.0);
    if (g_uiWake.load() == 0)
        s_now += std::max(0.0, seconds);
    else
        s_wokenWaits++;
}

class ShellWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.ok) << "Xvfb could not be started";
        s_now = 1000.0;
        Seams::g_monoSeconds = PinnedClock;
        AppViewController::ResetForTests();
        AppViewController::g_waitEvents = PollAndAdvance;
        AppViewController::Options options;
        options.audio = false;
        std::string error;
        ASSERT_TRUE(AppViewController::Launch(options, error)) << error;
        launched = true;
    }
    void TearDown() override
    {
        // As the program's clean exit does: workers (a library scan that
        // wakes the window) end before the window and its wake-up pipe go.
        StopAllWorkers();
        // Its textures belong to the window's context.
        VideoClose(video);
        video = VideoPlayer();
        ui.videoPath.clear();
        if (launched)
            AppViewController::Shutdown();
        AppViewController::ResetForTests();
        Seams::g_monoSeconds = nullptr;
        eng.events.clear();
        ui.projectModified = false;
        ui.quitRequested = false;
        ui.unsavedConfirm = 0;
        ui.quitPending = false;
        ui.statusText.clear();
        ui.statusSeconds = 0.0f;
    }

    // Steps (at least once, as the loop takes events only in a step) until no
    // frame is wanted; returns the frames drawn meanwhile.
    int RunUntilIdle()
    {
        const int before = AppViewController::FramesDrawn();
        AppViewController::Step();
        for (int i = 0; i < 500 && AppViewController::FrameWanted(); i++)
            AppViewController::Step();
        EXPECT_FALSE(AppViewController::FrameWanted()) << "the window never settled";
        return AppViewController::FramesDrawn() - before;
    }
    // Steps through `seconds` of pinned time.
    int RunFor(double seconds)
    {
        const int before = AppViewController::FramesDrawn();
        const double end = s_now + seconds;
        while (s_now < end && !g_reallyQuitting)
            AppViewController::Step();
        return AppViewController::FramesDrawn() - before;
    }

    XvfbDisplay xvfb;
    bool launched = false;
};

TEST_F(ShellWindow, IdleWindowStopsDrawingAndInputOrAWakeBringsFramesBack)
{
    EXPECT_GT(RunUntilIdle(), 0);
    EXPECT_EQ(RunFor(2.0), 0) << "an idle window draws nothing";

    Window::InjectCursorMoveForTests(200.0, 150.0);
    // The frame that took the input, then the settling frames.
    EXPECT_EQ(RunUntilIdle(), 1 + FramePacing::kSettleFrames);
    EXPECT_EQ(RunFor(1.0), 0);

    // A worker finishing work: drawn at once, without waiting for a timer tick.
    std::thread worker([]() { WakeUI(); });
    worker.join();
    const int before = AppViewController::FramesDrawn();
    const double woke = s_now;
    while (AppViewController::FramesDrawn() == before && s_now - woke < 1.0)
        AppViewController::Step();
    EXPECT_GT(AppViewController::FramesDrawn(), before);
    EXPECT_EQ(s_now, woke);
    RunUntilIdle();
    EXPECT_EQ(RunFor(1.0), 0);
}

// Start times of the frames drawn until the window settles.
std::vector<double> FrameTimesUntilIdle()
{
    std::vector<double> times;
    int seen = AppViewController::FramesDrawn();
    AppViewController::Step();
    for (int i = 0; i < 500; i++) {
        if (AppViewController::FramesDrawn() != seen) {
            seen = AppViewController::FramesDrawn();
            times.push_back(g_uiFrameStats.lastFrameStart);
        }
        if (!AppViewController::FrameWanted())
            break;
        AppViewController::Step();
    }
    return times;
}

TEST_F(ShellWindow, AWakeFromAWorkerEndsTheEventWait)
{
    RunUntilIdle();
    std::thread worker([]() { WakeUI(); });
    worker.join();
    const auto t0 = std::chrono::steady_clock::now();
    Window::WaitEvents(5.0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(g_uiWake.load(), 1) << "the loop takes the flag";
    AppViewController::Step();
    EXPECT_EQ(g_uiWake.load(), 0);
}

TEST_F(ShellWindow, SettlingFramesComeAtTheFastRateAfterInputAndTheSlowRateOtherwise)
{
    RunUntilIdle();
    RunFor(1.0);
    Window::InjectCursorMoveForTests(10.0, 10.0);
    std::vector<double> t = FrameTimesUntilIdle();
    ASSERT_EQ(t.size(), 1u + FramePacing::kSettleFrames);
    for (size_t i = 1; i < t.size(); i++)
        EXPECT_NEAR(t[i] - t[i - 1], FramePacing::kFastInterval, 1e-6) << "frame " << i;

    RunFor(1.0);
    ui.requestFrame = true; // a reason to draw that is not input
    AppViewController::RequestRedraw();
    t = FrameTimesUntilIdle();
    ASSERT_EQ(t.size(), 1u + FramePacing::kSettleFrames);
    for (size_t i = 1; i < t.size(); i++)
        EXPECT_NEAR(t[i] - t[i - 1], FramePacing::kSlowInterval, 1e-6) << "frame " << i;
}

TEST_F(ShellWindow, AKeyTappedBetweenTwoFramesIsSeenForOneFrame)
{
    RunUntilIdle();
    const int a = 'A';
    Window::InjectKeyForTests(a, true);
    Window::InjectKeyForTests(a, false);
    const int before = AppViewController::FramesDrawn();
    while (AppViewController::FramesDrawn() == before)
        AppViewController::Step();
    // After the frame: the key went down in it.
    EXPECT_TRUE(ImGui::GetIO().KeysDown[a]);
    EXPECT_EQ(ImGui::GetIO().KeysDownDuration[a], 0.0f);
    RunUntilIdle();
    EXPECT_FALSE(ImGui::GetIO().KeysDown[a]) << "released at the next frame";
}

TEST_F(ShellWindow, InputHeldBackNeverReachesTheGuiNorWakesTheWindow)
{
    RunUntilIdle();
    Window::SetInputDropped(true);
    Window::InjectKeyForTests('B', true);
    Window::InjectCursorMoveForTests(30.0, 40.0);
    EXPECT_EQ(Window::PendingInput(), 0);
    EXPECT_EQ(RunFor(1.0), 0);
    AppViewController::RequestRedraw();
    RunUntilIdle();
    EXPECT_FALSE(ImGui::GetIO().KeysDown['B']);
    Window::SetInputDropped(false);
}

TEST_F(ShellWindow, TexturesLoadFromImageFilesAndBadFilesLeaveTheSizeAlone)
{
    const std::string dir = TestEnv::MakeScratchDir("tex");
    const std::vector<uint8_t> rgba(2 * 3 * 4, 200);
    ASSERT_TRUE(Window::WritePng(dir + "/logo.png", rgba, 2, 3));
    std::ofstream(dir + "/empty.png").flush();
    std::ofstream(dir + "/corrupt.png") << "\x89PNG not really";

    ASSERT_TRUE(ui.loadTexture);
    int w = -1, h = -1;
    void* tex = ui.loadTexture((dir + "/logo.png").c_str(), &w, &h);
    EXPECT_NE(tex, nullptr);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 3);
    ui.releaseTexture(tex);
    ui.releaseTexture(nullptr);

    for (const char* bad : {"/empty.png", "/corrupt.png", "/missing.png", ""}) {
        w = h = -7;
        EXPECT_EQ(ui.loadTexture((dir + bad).c_str(), &w, &h), nullptr) << bad;
        EXPECT_EQ(w, -7) << bad;
        EXPECT_EQ(h, -7) << bad;
    }
    EXPECT_EQ(ui.loadTexture(nullptr, &w, &h), nullptr);
}

TEST_F(ShellWindow, CommandSixtyFourTogglesFullScreenAndBack)
{
    RunUntilIdle();
    int w0, h0;
    Window::WindowSize(w0, h0);
    ui.pendingMenuTag = 64;
    AppViewController::RequestRedraw();
    RunUntilIdle();
    EXPECT_EQ(ui.pendingMenuTag, 0);
    EXPECT_TRUE(ui.windowFullScreen);
    EXPECT_FALSE(g_fullscreenTransitioning);
    int w, h;
    Window::WindowSize(w, h);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);

    ui.pendingMenuTag = 64;
    AppViewController::RequestRedraw();
    RunUntilIdle();
    EXPECT_FALSE(ui.windowFullScreen);
    Window::WindowSize(w, h);
    EXPECT_EQ(w, w0);
    EXPECT_EQ(h, h0);
}

TEST_F(ShellWindow, XvfbDisplayKeepsTheAutomaticZoomAtOne)
{
    RunUntilIdle();
    const Window::DisplayInfo d = Window::CurrentDisplay();
    ASSERT_TRUE(d.valid);
    EXPECT_EQ(d.widthPts, 1920);
    EXPECT_EQ(d.heightPts, 1080);
    EXPECT_FLOAT_EQ(FramePacing::AutoZoom((float)d.widthMM, (float)d.heightMM, (float)d.widthPts, (float)d.heightPts),
                    1.0f)
        << d.widthMM << " x " << d.heightMM << " mm";
    EXPECT_FLOAT_EQ(ui.autoInterfaceZoom, 1.0f);
    EXPECT_FLOAT_EQ(ui.interfaceZoom, 1.0f);
    ui.interfaceSizePct = 150;
    AppViewController::RequestRedraw();
    RunUntilIdle();
    EXPECT_FLOAT_EQ(ui.interfaceZoom, 1.5f);
    ui.interfaceSizePct = 0;
}

TEST_F(ShellWindow, ClosingACleanSessionQuitsAfterTheCleanExit)
{
    RunUntilIdle();
    Window::InjectCloseForTests();
    AppViewController::Step();
    EXPECT_TRUE(g_reallyQuitting);
    const std::vector<std::string>& log = AppDelegate::CleanExitLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "preferences saved");
    EXPECT_NE(std::find(log.begin(), log.end(), "all workers stopped"), log.end());
}

// Both conform workers, each held until its cancel flag is set, are stopped
// by their own steps after the picture trace and before the generic stop.
TEST_F(ShellWindow, TheCleanExitStopsTheConformWorkers)
{
    RunUntilIdle();
    ConformSeams::g_jobBody = [](ConformJob& job) {
        while (!job.cancel.load())
            std::this_thread::yield();
    };
    ConformSeams::g_prepareBody = [](const std::string&, const std::atomic<bool>& cancel) {
        while (!cancel.load())
            std::this_thread::yield();
    };
    ConformRequest r;
    r.oldPicture = "a.mov";
    r.newPicture = "b.mov";
    ConformBegin(r);
    ConformPrepareCurrent("b.mov");
    Window::InjectCloseForTests();
    AppViewController::Step();
    ASSERT_TRUE(g_reallyQuitting);
    const std::vector<std::string>& log = AppDelegate::CleanExitLog();
    const auto at = [&](const char* step) { return std::find(log.begin(), log.end(), step) - log.begin(); };
    EXPECT_LT(at("picture trace stopped"), at("conform job joined"));
    EXPECT_LT(at("conform job joined"), at("picture fingerprint stopped"));
    EXPECT_LT(at("picture fingerprint stopped"), at("all workers stopped"));
    EXPECT_LT(at("all workers stopped"), (long)log.size());
    const std::vector<std::string> joinable = JoinableWorkers();
    EXPECT_EQ(std::count(joinable.begin(), joinable.end(), "picture conform"), 0);
    EXPECT_EQ(std::count(joinable.begin(), joinable.end(), "picture fingerprint"), 0);
    EXPECT_EQ(g_conformJob.state.load(), ConformJob::Finished);
    EXPECT_EQ(g_conformPrepare.state.load(), ConformPrepare::Idle);
    ConformSeams::g_jobBody = nullptr;
    ConformSeams::g_prepareBody = nullptr;
}

TEST_F(ShellWindow, CtrlQQuitsThroughTheQuitRule)
{
    RunUntilIdle();
    const int ctrl = 341; // left control
    Window::InjectKeyForTests(ctrl, true);
    Window::InjectKeyForTests('Q', true);
    RunFor(0.2);
    EXPECT_TRUE(g_reallyQuitting);
    Window::InjectKeyForTests('Q', false);
    Window::InjectKeyForTests(ctrl, false);
}

// A quit request that must ask first is drawn within one timer tick with no
// input at all: the close button and SIGTERM alike.
TEST_F(ShellWindow, ClosingOrSigtermWithUnsavedWorkDrawsTheStripAtOnce)
{
    for (const bool signal : {false, true}) {
        RunUntilIdle();
        RunFor(1.0);
        eng.events.resize(1);
        ui.projectModified = true;
        ui.unsavedConfirm = 0;
        const int before = AppViewController::FramesDrawn();
        if (signal) {
            AppDelegate::InstallQuitSignals();
            kill(getpid(), SIGTERM);
        } else {
            Window::InjectCloseForTests();
        }
        RunFor(0.15);
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        EXPECT_GT(AppViewController::FramesDrawn(), before) << (signal ? "SIGTERM" : "close");
        EXPECT_EQ(ui.unsavedConfirm, 1) << "the unsaved strip is up";
        EXPECT_FALSE(g_reallyQuitting);
        EXPECT_TRUE(Window::IsOpen());
        ui.unsavedConfirm = 0;
        ui.quitPending = false;
    }
}

// Chords through the GLFW back end's callbacks, released before the frame
// that sees the key: the command keeps its Ctrl.
TEST_F(ShellWindow, AQuickChordKeepsItsCtrl)
{
    const int ctrl = 341; // left control
    int panels = 0;
    ui.saveFileDialog = [&](const char*, const char*, const char*) {
        panels++;
        return std::string();
    };
    eng.events.resize(1);
    ui.projectModified = true;
    ui.showLauncher = false;
    RunUntilIdle();

    const struct {
        int key;
        const char* what;
    } chords[] = {{'S', "Ctrl+S saves"}, {'2', "Ctrl+2 shows the Project tab"}};
    for (const auto& c : chords) {
        ui.activeTab = 0;
        Window::InjectKeyForTests(ctrl, true);
        RunUntilIdle();
        Window::InjectKeyForTests(c.key, true);
        Window::InjectKeyForTests(c.key, false);
        Window::InjectKeyForTests(ctrl, false);
        RunUntilIdle();
        EXPECT_FALSE(ImGui::GetIO().KeyCtrl) << "Ctrl goes up after the chord";
        if (c.key == 'S')
            EXPECT_EQ(panels, 1) << c.what;
        else
            EXPECT_EQ(ui.activeTab, 6) << c.what;
    }
    EXPECT_EQ(eng.events.size(), 1u) << "no plain 2 created an event";
    ui.saveFileDialog = nullptr;
}

// With nothing drawn the autosave clock still runs on the 100 ms timer.
TEST_F(ShellWindow, AnIdleWindowBacksUpUnsavedWork)
{
    const std::string recovery = GetUntitledRecoveryPath();
    ASSERT_FALSE(recovery.empty());
    std::remove(recovery.c_str());
    ui.autoSaveEnabled = true;
    ui.autoSaveInterval = 2.0f;
    ui.secondsSinceSave = 0.0;
    eng.events.resize(1);
    ui.projectModified = true;
    RunUntilIdle();
    RunFor(1.5);
    EXPECT_FALSE(std::ifstream(recovery).good()) << "not due yet";
    RunFor(1.0);
    JoinAutoSave();
    EXPECT_TRUE(std::ifstream(recovery).good()) << "backed up without a frame or input";
    RemoveUntitledRecovery();
    ui.autoSaveInterval = 300.0f;
}

// A status message leaves the screen when its time runs out, and that takes
// one frame without input.
TEST_F(ShellWindow, AnExpiringStatusMessageWakesOneFrame)
{
    ui.statusText = "Project saved";
    ui.statusSeconds = 1.0f;
    AppViewController::RequestRedraw();
    RunUntilIdle();
    EXPECT_TRUE(StatusLineShown());
    // Frame counts are exact only where no worker woke the window meanwhile.
    int woken = s_wokenWaits;
    const int during = RunFor(0.5);
    EXPECT_TRUE(StatusLineShown()) << "its time still runs";
    if (s_wokenWaits == woken)
        EXPECT_EQ(during, 0);
    woken = s_wokenWaits;
    const int expiry = RunFor(1.0);
    EXPECT_FALSE(StatusLineShown());
    EXPECT_GE(expiry, 1) << "the frame that takes the message away";
    if (s_wokenWaits == woken)
        EXPECT_EQ(expiry, 1);
    woken = s_wokenWaits;
    const int after = RunFor(1.0);
    if (s_wokenWaits == woken)
        EXPECT_EQ(after, 0);
}

} // namespace

TEST_F(ShellWindow, ADroppedFolderIsScannedMergedAndFound)
{
    const std::string dir = TestEnv::MakeScratchDir("Storm Takes");
    double freq = 110.0;
    for (const char* name : {"thunder_roll.wav", "thunder_crack.wav", "rain_heavy.wav"}) {
        WavFixture::Spec spec;
        spec.frames = 9600;
        spec.gen = WavFixture::Sine(freq *= 1.5, 48000.0);
        ASSERT_TRUE(WavFixture::Write(dir + "/" + name, spec));
    }
    RunUntilIdle();
    Window::InjectDrop({dir});
    const size_t before = sfxLib.libraries.size();
    bool scanned = false;
    // The scan runs on real threads: step (on the pinned clock) until its
    // note is up, bounded by real time.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!scanned && std::chrono::steady_clock::now() < giveUp) {
        AppViewController::Step();
        for (const UIState::Note& n : ui.notes)
            scanned = scanned || n.key.rfind("libscan:", 0) == 0;
        if (!scanned && !AppViewController::FrameWanted())
            std::this_thread::yield();
    }
    ASSERT_TRUE(scanned) << "no scan note";
    ASSERT_EQ(sfxLib.libraries.size(), before + 1);
    EXPECT_EQ(sfxLib.libraries.back().files.size(), 3u);
    EXPECT_EQ(sfxLib.scanDone.load(), 3);
    EXPECT_EQ(ui.notes[0].detail, sfxLib.libraries.back().name + ", 3 files");

    std::snprintf(g_findQuery, sizeof(g_findQuery), "%s", "thunder");
    FindRunSearch();
    ASSERT_EQ(g_findHits.size(), 2u);
    for (const FindHit& h : g_findHits)
        EXPECT_NE(h.path.find("thunder_"), std::string::npos) << h.path;
    g_findQuery[0] = '\0';
    sfxLib.libraries.resize(before);
    ui.notes.clear();
}

// The panels the shell installs run in the real window: the export panel
// proposes the project's name, and the quit signal ends a panel at once.
TEST_F(ShellWindow, ThePanelHooksRunInTheWindow)
{
    ASSERT_TRUE(ui.chooseFolder && ui.openFileDialog && ui.saveFileDialog && ui.exportSavePanelHook);
    ASSERT_TRUE(ui.revealInFinder && ui.openFile && ui.openURL);
    RunUntilIdle();
    ModalLoop::g_waitEvents = [](double) { Window::WaitEvents(0.0); };
    // Enter now and then, until the home folder has been read and the name
    // is taken.
    ModalLoop::g_beforeFrameForTests = [](int frame) {
        if (frame % 8 == 4)
            Window::InjectKeyForTests(GLFW_KEY_ENTER, true);
        if (frame % 8 == 5)
            Window::InjectKeyForTests(GLFW_KEY_ENTER, false);
        if (frame > 20000)
            Window::InjectKeyForTests(GLFW_KEY_ESCAPE, true);
    };
    ui.projectPath = TestEnv::Home() + "/work/Film.twproj";
    EXPECT_EQ(ui.exportSavePanelHook(), TestEnv::Home() + "/Film");
    ui.projectPath.clear();

    ModalLoop::g_beforeFrameForTests = [](int frame) {
        if (frame == 3)
            g_quitSignal.store(true);
    };
    EXPECT_EQ(ui.openFileDialog("Open Tarnwell Project", "twproj"), "");
    EXPECT_TRUE(g_quitSignal.exchange(false));
    ModalLoop::g_beforeFrameForTests = nullptr;
    ModalLoop::g_waitEvents = Window::WaitEvents;
    RunUntilIdle();
}

// Three seconds spent in a save panel's own loop are not a long frame, nor a
// long gap between the window's frames.
TEST_F(ShellWindow, TimeInAModalPanelStaysOutOfTheFrameStatistics)
{
    RunUntilIdle();
    ModalLoop::g_waitEvents = [](double) { Window::WaitEvents(0.0); };
    ui.saveFileDialog = [](const char*, const char*, const char*) {
        ModalLoop::Run([n = 0]() mutable {
            s_now = s_now + 0.5;
            return ++n < 6;
        });
        return std::string();
    };
    eng.events.resize(1);
    ui.projectModified = true;
    g_uiFrameStats.longestFrameMs = g_uiFrameStats.longestGapMs = 0.0;
    const double before = s_now;
    ui.pendingMenuTag = 42; // File > Save As
    AppViewController::RequestRedraw();
    RunUntilIdle();
    EXPECT_GE(s_now - before, 3.0) << "the panel ran";
    EXPECT_LT(g_uiFrameStats.longestFrameMs, 100.0);
    EXPECT_LT(g_uiFrameStats.longestGapMs, 100.0);
    ModalLoop::g_waitEvents = Window::WaitEvents;
    ui.saveFileDialog = nullptr;
}

// A chooser opened from a panel (the picture area's load icon) runs its own
// loop inside the panels' part of the frame: the three seconds there are not
// that part's work in the diagnostics line.
TEST_F(ShellWindow, TimeInAChooserOpenedFromAPanelStaysOutOfThePanelsTime)
{
    RunUntilIdle();
    // The launcher of a fresh start would take the click.
    ui.showLauncher = false;
    ui.launcherDismissed = true;
    AppViewController::RequestRedraw();
    RunUntilIdle();
    const ImVec4 icon = PictureArea::LastRect(PictureArea::Part::LoadIcon);
    ASSERT_GT(icon.z, icon.x) << "no load icon drawn";
    ModalLoop::g_waitEvents = [](double) { Window::WaitEvents(0.0); };
    static int s_asked = 0;
    s_asked = 0;
    ui.openFileDialog = [](const char*, const char*) {
        s_asked++;
        ModalLoop::Run([n = 0]() mutable {
            s_now = s_now + 0.5;
            return ++n < 6;
        });
        return std::string();
    };
    g_uiFrameStats.pre = g_uiFrameStats.panels = g_uiFrameStats.timeline = UIFrameStats::Phase();
    const double before = s_now;
    const double x = (icon.x + icon.z) * 0.5, y = (icon.y + icon.w) * 0.5;
    // The back end reads the pointer from the display each frame: it goes there.
    glfwSetCursorPos(glfwGetCurrentContext(), x, y);
    Window::InjectCursorMoveForTests(x, y);
    RunUntilIdle();
    Window::InjectMouseButtonForTests(0, true);
    AppViewController::Step();
    Window::InjectMouseButtonForTests(0, false);
    RunUntilIdle();
    EXPECT_EQ(s_asked, 1) << "the load icon asked for a movie";
    EXPECT_GE(s_now - before, 3.0) << "the chooser ran";
    EXPECT_LT(g_uiFrameStats.panels.maxMs, 100.0);
    EXPECT_LT(g_uiFrameStats.pre.maxMs, 100.0);
    EXPECT_LT(g_uiFrameStats.timeline.maxMs, 100.0);
    ModalLoop::g_waitEvents = Window::WaitEvents;
    ui.openFileDialog = nullptr;
}

namespace {

// One pass of the loop, then the docked decoder's answer to whatever the pass
// asked of it: a decoded frame wakes the window before the next pass, as it
// would on an idle machine, so the count below does not depend on thread timing.
void StepAndDecode()
{
    AppViewController::Step();
    if (video.impl && video.impl->decode)
        ASSERT_TRUE(VideoDecodeWaitIdle(video.impl->decode, 30.0)) << "the decoder never answered";
}

// Workers of the start (a scan, an index) and the movie's sound loader may
// still run; their wake-ups would be counted as frames of the movie. The
// decoder's thread stays, waiting for requests.
bool OnlyTheDecoderRuns()
{
    for (const std::string& name : RunningWorkers())
        if (name != "video decode")
            return false;
    return true;
}

} // namespace

// A docked movie shorter than the timeline, with the window stopped and the
// playhead parked inside it, at its very end and far past it: once settled,
// a second goes by without a frame, and without asking the decoder for one.
TEST_F(ShellWindow, AParkedWindowRestsInsideAtTheEndAndPastAShortMovie)
{
    const std::string path = MovieFixture::Path(MovieFixture::Kind::FrameIndex24); // 2 s
    if (path.empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
    RunUntilIdle();
    ui.droppedVideoPath = path;
    AppViewController::RequestRedraw();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!video.loaded || VideoLoading() || !OnlyTheDecoderRuns()) && std::chrono::steady_clock::now() < giveUp) {
        StepAndDecode();
        if (!AppViewController::FrameWanted())
            std::this_thread::yield();
    }
    ASSERT_TRUE(video.loaded) << ui.statusText;
    ASSERT_TRUE(OnlyTheDecoderRuns()) << ::testing::PrintToString(RunningWorkers());
    ASSERT_LT(video.offset + video.duration, 3.0f);
    ui.playing = false;

    const struct {
        const char* where;
        float playhead;
    } cases[] = {
        {"inside", 1.0f},
        {"at the very end", video.offset + video.duration},
        {"past the end", 10.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        ui.playhead = c.playhead;
        ui.requestFrame = true;
        AppViewController::RequestRedraw();
        StepAndDecode();
        // The frames of the move itself; a window that never rests shows in
        // the count below.
        for (int i = 0; i < 500 && AppViewController::FrameWanted(); i++)
            StepAndDecode();
        const int64_t asked = video.impl->decode ? video.impl->decode->wantGen : 0;
        const int before = AppViewController::FramesDrawn();
        const double end = s_now + 1.0;
        while (s_now < end)
            StepAndDecode();
        EXPECT_EQ(AppViewController::FramesDrawn() - before, 0);
        EXPECT_EQ(video.impl->decode ? video.impl->decode->wantGen : 0, asked) << "a decode was asked for";
    }
}
