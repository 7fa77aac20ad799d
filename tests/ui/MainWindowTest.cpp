// The main window frame: band geometry, the tab animation, the guarded
// start-up steps and a whole DrawUI frame under the headless harness.
#include "tests/support/ImGuiHarness.h"

#include "audio/cache/AudioMixerState.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "platform/Seams.h"
#include "ui/window/MainLayout.h"
#include "ui/jobs/ActivityIcon.h"
#include "ui/jobs/Activity.h"
#include "ui/MainWindow.h"
#include "picture/PictureOutput.h"
#include "picture/VideoPlayer.h"
#include "ui/picture/PictureFollow.h"
#include "ui/project/StartupSteps.h"
#include "ui/inspector/EventEQUI.h"
#include "ui/panels/KeywordInput.h"
#include "ui/widgets/Palette.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include <imgui_internal.h>

TEST(MainLayout, BandsAtTheDefaultWindowAndZoom)
{
    struct Case {
        const char* what;
        float w, h, font;
        bool picture;
        float aspect;
        bool pinned;
        float titleH, topH, transportH, timelineH, pictureW;
    };
    const Case cases[] = {
        {"1280x720, font 18", 1280, 720, 18, false, 0, false, 32.4f, 273.6f, 41.4f, 364.6f, 672.64f},
        {"font 14 keeps the minimum bars", 1280, 720, 14, false, 0, false, 32.0f, 273.6f, 40.0f, 366.4f, 672.64f},
        {"2.39:1 picture shrinks the area", 1280, 720, 18, true, 2.39f, false, 32.4f, 273.6f, 41.4f, 364.6f, 653.904f},
        {"2.5:1 is wider than the area", 1280, 720, 18, true, 2.5f, false, 32.4f, 273.6f, 41.4f, 364.6f, 672.64f},
        {"4:3 is letterboxed", 1280, 720, 18, true, 4.0f / 3.0f, false, 32.4f, 273.6f, 41.4f, 364.6f, 672.64f},
        {"pinned mixer keeps the start width", 1280, 720, 18, true, 2.39f, true, 32.4f, 273.6f, 41.4f, 364.6f, 672.64f},
        // Zoom 1.5: the GUI lays out in 853.3 x 480 points.
        {"zoom 1.5", 1280 / 1.5f, 480, 18, false, 0, false, 32.4f, 182.4f, 41.4f, 215.8f, 453.76f},
        {"narrow: 0.6 of the width", 700, 720, 18, false, 0, false, 32.4f, 273.6f, 41.4f, 364.6f, 420.0f},
    };
    for (const Case& c : cases) {
        const UILayout l = ComputeLayout(c.w, c.h, c.font, c.picture, c.aspect, c.pinned);
        EXPECT_NEAR(l.titleH, c.titleH, 1e-3) << c.what;
        EXPECT_NEAR(l.topH, c.topH, 1e-3) << c.what;
        EXPECT_NEAR(l.transportH, c.transportH, 1e-3) << c.what;
        EXPECT_NEAR(l.timelineH, c.timelineH, 1e-3) << c.what;
        EXPECT_NEAR(l.pictureW, c.pictureW, 1e-2) << c.what;
        EXPECT_NEAR(l.panelW, c.w - c.pictureW, 1e-2) << c.what;
        EXPECT_FLOAT_EQ(l.panelHalfW + l.panelRestW, l.panelW) << c.what;
        // The four bands and the gap fill the window exactly.
        EXPECT_NEAR(l.titleH + l.topH + l.transportH + l.gap + l.timelineH, c.h, 1e-3) << c.what;
    }
}

TEST(MainLayout, TabsCollapseOnTheThirdFrameAndSettleOnThe23rd)
{
    const float dt = 1.0f / 60.0f;
    float e = 1.0f;
    std::vector<float> frames;
    for (int i = 0; i < 30; i++)
        frames.push_back(e = StepTabExpand(e, 0.0f, dt));
    EXPECT_GT(frames[1], 0.55f); // labels still shown on the second frame
    EXPECT_NEAR(frames[2], 0.48f, 0.005f);
    EXPECT_GT(frames[21], 0.0f);
    EXPECT_EQ(frames[22], 0.0f);
    // Widening reverses it, and a long frame moves at most 0.025 s worth.
    e = StepTabExpand(0.0f, 1.0f, 1.0f);
    EXPECT_NEAR(e, 0.325f, 1e-6);
    for (int i = 0; i < 22; i++)
        e = StepTabExpand(e, 1.0f, dt);
    EXPECT_EQ(e, 1.0f);
}

namespace {

struct StartupFixture : ::testing::Test {
    std::vector<std::string> log;
    void SetUp() override
    {
        Startup::Reset();
        auto step = [this](const char* name) { return StartupStep{name, [this, name] { log.push_back(name); }}; };
        Startup::g_firstFrame = {
            step("library"),
            {"prefs", [this] { log.push_back("prefs"); throw std::runtime_error("preferences file unreadable"); }},
            step("recovery"),
            {"locations", [this] { log.push_back("locations"); throw 42; }},
            step("layout"),
        };
        Startup::g_thirdFrame = {step("migrate"), step("demo")};
    }
    void TearDown() override { Startup::Reset(); }
};

} // namespace

TEST_F(StartupFixture, StepsRunInOrderAndAThrowingStepIsReported)
{
    testing::internal::CaptureStdout();
    Startup::RunForFrame();
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log, (std::vector<std::string>{"library", "prefs", "recovery", "locations", "layout"}));
    EXPECT_NE(out.find("[Init] prefs failed: preferences file unreadable\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[Init] locations failed\n"), std::string::npos) << out;
    EXPECT_FALSE(Startup::g_userContentReady);

    // The third-frame steps wait for the third frame, then run once; the
    // first-frame steps never run again.
    Startup::RunForFrame();
    EXPECT_EQ(log.size(), 5u);
    Startup::RunForFrame();
    EXPECT_TRUE(Startup::g_userContentReady);
    EXPECT_EQ(log.back(), "demo");
    EXPECT_EQ(log.size(), 7u);
    Startup::RunForFrame();
    EXPECT_EQ(log.size(), 7u);
}

TEST_F(StartupFixture, DrawUIDrawsTheBandsAndActsOnTabCommands)
{
    ImGuiHarness h(ImVec2(1280, 720));
    ui.activeTab = 0;
    ui.projectPath = "/home/me/Night Scene.final.twproj";
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; i++)
        h.Frame([] { DrawUI(); });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.size(), 7u); // both stretches ran inside the frames

    const float F = ImGui::GetFontSize();
    EXPECT_FLOAT_EQ(ui.titleBandHeight, std::max(1.8f * F, 32.0f));
    EXPECT_GT(ui.titleFreeStart, 0.0f);
    EXPECT_LT(ui.titleFreeStart, ui.titleFreeEnd);
    EXPECT_LT(ui.titleFreeEnd, 1280.0f);
    EXPECT_TRUE(h.HasColour(Col::Panel));

    ui.pendingMenuTag = 56; // View > Library
    h.Frame([] { DrawUI(); });
    EXPECT_EQ(ui.activeTab, 2);
    EXPECT_EQ(ui.pendingMenuTag, 0);
    ui.pendingMenuTag = 64; // the frame loop's, left alone
    h.Frame([] { DrawUI(); });
    EXPECT_EQ(ui.pendingMenuTag, 64);
    ui.pendingMenuTag = 0;
    ui.activeTab = 0;
    ui.projectPath.clear();
}

TEST_F(StartupFixture, ClickingTheActiveTabReturnsToEvents)
{
    ImGuiHarness h(ImVec2(1280, 720));
    ui.activeTab = 0;
    testing::internal::CaptureStdout();
    h.Frame([] { DrawUI(); });
    testing::internal::GetCapturedStdout();
    // Settings is the rightmost tab, ending 12 points before the window's edge.
    const float x = 1280.0f - 12.0f - 8.0f, y = ui.titleBandHeight * 0.5f;
    // In the program "##main" is the only window; here it opens inside the
    // harness's window, which stays in front unless told otherwise.
    ImGui::BringWindowToDisplayFront(ImGui::FindWindowByName("##main"));
    h.MoveMouse(x, y);
    h.Frame([] { DrawUI(); });
    h.Click(x, y, [] { DrawUI(); });
    EXPECT_EQ(ui.activeTab, 5);
    h.Click(x, y, [] { DrawUI(); });
    EXPECT_EQ(ui.activeTab, 0);
}

TEST_F(StartupFixture, EnteringTheTraceTabClearsTheSelectionOtherTabsKeepIt)
{
    ImGuiHarness h(ImVec2(1280, 720));
    ui.activeTab = 0;
    ui.selectedEvents = {0, 3};
    testing::internal::CaptureStdout();
    h.Frame([] { DrawUI(); });
    testing::internal::GetCapturedStdout();
    ImGui::BringWindowToDisplayFront(ImGui::FindWindowByName("##main"));
    // Walk the tabs from the right edge until Trace is hit; every tab passed
    // on the way (Settings to Mixer) leaves the selection alone.
    const float y = ui.titleBandHeight * 0.5f;
    bool reached = false;
    for (float x = 1280.0f - 20.0f; x > 300.0f && !reached; x -= 16.0f) {
        ASSERT_EQ(ui.selectedEvents.size(), 2u) << "at x " << x << ", tab " << ui.activeTab;
        h.MoveMouse(x, y);
        h.Frame([] { DrawUI(); });
        h.Click(x, y, [] { DrawUI(); });
        reached = ui.activeTab == 1;
    }
    ASSERT_TRUE(reached);
    EXPECT_TRUE(ui.selectedEvents.empty());
    ui.activeTab = 0;
}

TEST_F(StartupFixture, TheProductNameOpensAboutAndAnyClickClosesIt)
{
    ImGuiHarness h(ImVec2(1280, 720));
    ui.aboutOpen = false;
    testing::internal::CaptureStdout();
    h.Frame([] { DrawUI(); });
    testing::internal::GetCapturedStdout();
    const float x = ui.titleFreeStart - 6.0f, y = ui.titleBandHeight * 0.5f;
    ImGui::BringWindowToDisplayFront(ImGui::FindWindowByName("##main"));
    h.MoveMouse(x, y);
    h.Frame([] { DrawUI(); });
    h.Click(x, y, [] { DrawUI(); });
    EXPECT_TRUE(ui.aboutOpen);
    // The same place is now under the About backdrop: the click closes it
    // and does not reach the name again.
    h.Click(x, y, [] { DrawUI(); });
    h.Frame([] { DrawUI(); });
    EXPECT_FALSE(ui.aboutOpen);
}

// The status line shows only while its time runs (the activity icon gives
// its text), and an attention message counts as one only while it is the
// attention text.
TEST_F(StartupFixture, TheStatusLineShowsWhileItsTimeRunsAndAttentionInItsColour)
{
    ImGuiHarness h(ImVec2(1280, 720));
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; i++)
        h.Frame([] { DrawUI(); });
    testing::internal::GetCapturedStdout();
    const struct {
        const char* text;
        bool attention;
        float seconds;
        bool shown;
    } cases[] = {
        {"Project saved", false, 4.0f, true},
        {"Project saved", false, 0.0f, false},
        {"Auto-save failed - check free space and folder access, then Save", true, 8.0f, true},
        {"Auto-save failed - check free space and folder access, then Save", true, 0.0f, false},
    };
    for (const auto& c : cases) {
        ui.statusText = c.text;
        ui.attentionText = c.attention ? c.text : "";
        ui.statusSeconds = c.seconds;
        h.Frame([] { DrawUI(); });
        EXPECT_EQ(StatusLineShown(), c.shown) << c.text;
        EXPECT_EQ(StatusLineIsAttention(), c.attention) << c.text;
        if (c.shown)
            EXPECT_EQ(ActivityIconTooltip(CurrentActivity()), c.text);
    }
    ui.statusText.clear();
    ui.attentionText.clear();
    ui.statusSeconds = 0.0f;
    ui.notes.clear();
}

// The frame top: the completion flag of the last frame is gone before any
// panel draws, and a popup left open by the last frame is recorded.
TEST_F(StartupFixture, TheFrameTopClearsTheCompletionFlagAndRecordsAnOpenPopup)
{
    ImGuiHarness h(ImVec2(1280, 720));
    ui.activeTab = 0;
    testing::internal::CaptureStdout();
    h.Frame([] { DrawUI(); });
    g_AutocompleteActive = true;
    bool popupAtStart = true;
    h.Frame([&] {
        DrawUI();
        popupAtStart = g_popupOpenAtFrameStart;
        ImGui::OpenPopup("##probe");
        if (ImGui::BeginPopup("##probe"))
            ImGui::EndPopup();
    });
    EXPECT_FALSE(g_AutocompleteActive);
    EXPECT_FALSE(popupAtStart);
    h.Frame([&] {
        DrawUI();
        popupAtStart = g_popupOpenAtFrameStart;
        if (ImGui::BeginPopup("##probe"))
            ImGui::EndPopup();
    });
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(popupAtStart);
}

// On a clock that moves a millisecond at every reading, each phase of the
// frame takes time; the cache's eviction pass is timed apart from the rest of
// the upkeep, and only in a frame that runs it.
TEST_F(StartupFixture, TheFrameTimesItsPhasesAndTheEvictionPassApart)
{
    static double s_tick = 100.0;
    Seams::g_monoSeconds = [] { return s_tick += 0.001; };
    struct Phases {
        double titleDone = -1.0, evict = -1.0, panels = -1.0, timeline = -1.0;
    } got;
    MainWindowHooks& hooks = GetMainWindowHooks();
    const auto saved = hooks.framePhases;
    hooks.framePhases = [&got](double titleDone, double evictMs, double panelsMs, double timelineMs) {
        got = {titleDone, evictMs, panelsMs, timelineMs};
    };
    ImGuiHarness h(ImVec2(1280, 720));
    ui.activeTab = 0;
    testing::internal::CaptureStdout();
    for (bool cacheReady : {true, false}) {
        SCOPED_TRACE(cacheReady ? "cache ready" : "no cache yet");
        mixer.cacheReady = cacheReady;
        const double start = s_tick;
        h.Frame([] { DrawUI(); });
        EXPECT_GT(got.titleDone, start);
        EXPECT_GT(got.panels, 0.0);
        EXPECT_GT(got.timeline, 0.0);
        if (cacheReady) {
            EXPECT_GT(got.evict, 0.0);
            EXPECT_LT(got.evict, (got.titleDone - start) * 1000.0) << "a part of the time before the title band";
        } else {
            EXPECT_EQ(got.evict, 0.0);
        }
    }
    testing::internal::GetCapturedStdout();
    mixer.cacheReady = false;
    hooks.framePhases = saved;
    Seams::g_monoSeconds = nullptr;
}

// The render feeds the EQ view's rings only while the view is drawn: the
// frame after the view's last one keeps the tap, the next lets it go.
TEST_F(StartupFixture, TheFrameReleasesTheEQTapTwoFramesAfterTheViewWasDrawn)
{
    ImGuiHarness h(ImVec2(1280, 720));
    ui.activeTab = 0;
    testing::internal::CaptureStdout();
    h.Frame([] { DrawUI(); });
    h.Frame([] {
        DrawUI();
        // As the view does when it draws for event 3.
        EventEQUI::s_viewFrame = ImGui::GetFrameCount();
        mixer.tapEvent.store(3);
    });
    h.Frame([] { DrawUI(); });
    const int kept = mixer.tapEvent.load();
    h.Frame([] { DrawUI(); });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(kept, 3);
    EXPECT_EQ(mixer.tapEvent.load(), -1);
    EventEQUI::s_viewFrame = -100;
}

// The Mixer tab draws the panel docked; with the picture on another display
// the panel moves into the picture area and the tab shows Events.
TEST_F(StartupFixture, TheMixerIsDockedInItsTabAndPinnedWhileThePictureIsAway)
{
    ImGuiHarness h(ImVec2(1280, 720));
    ui.activeTab = 3;
    auto drawn = [](const char* part) {
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (w->Active && std::strstr(w->Name, part))
                return true;
        return false;
    };
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; i++)
        h.Frame([] { DrawUI(); });
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(drawn("##mixer_panel"));
    EXPECT_FALSE(drawn("##mixer_pinned"));
    EXPECT_TRUE(drawn("##video_area"));
    // The output up on a second display, as the frame's output checks find it.
    PictureFollow::Seams& seams = PictureFollow::g_seams;
    seams.supported = [] { return true; };
    seams.isShown = [] { return true; };
    seams.consumeDisplayChanged = [] { return false; };
    seams.outputOnMainWindowDisplay = [] { return false; };
    seams.enumerate = [](PictureDisplay* d, int capacity) {
        if (capacity < 1)
            return 0;
        d[0] = PictureDisplay();
        d[0].id = 20;
        return 1;
    };
    seams.getStatus = [](PictureStatus&) {};
    seams.publish = [] {};
    seams.hide = [] {};
    seams.present = [](const VideoPlayer&) { return true; };
    seams.update = [](VideoPlayer&) { return 0.0f; };
    seams.seek = [](VideoPlayer&, float) {};
    seams.play = [](VideoPlayer&) {};
    seams.pause = [](VideoPlayer&) {};
    video.loaded = true;
    ui.pictureOnExternalDisplay = true;
    ui.pictureDisplayId = ui.shownDisplayId = 20;
    ui.pictureOutputShown = true;
    h.Frame([] { DrawUI(); });
    EXPECT_TRUE(ui.pictureOutputShown);
    EXPECT_TRUE(drawn("##mixer_pinned"));
    EXPECT_FALSE(drawn("##video_area")); // none of the picture area under the pinned mixer
    EXPECT_FALSE(drawn("##mixer_panel"));
    PictureFollow::ResetForTests();
    video.loaded = false;
    ui.pictureOnExternalDisplay = false;
    ui.pictureDisplayId = ui.shownDisplayId = 0;
    ui.pictureOutputShown = false;
    ui.activeTab = 0;
}
