// Find, the user guide and the import commands (47, 50 to 53), headless with
// fake panels: they only gather a path or switch a face.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"

#include "audio/cache/AudioMixerState.h"
#include "casting/Find.h"
#include "documents/EventPreset.h"
#include "export/interchange/MarkerFileReader.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/MainWindow.h"
#include "ui/project/StartupSteps.h"
#include "ui/window/Commands.h"
#include "ui/window/MenuBar.h"
#include "ui/inspector/FindActions.h"
#include "ui/inspector/MaterialPanel.h"
#include "ui/panels/TraceTab.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct CommandsImportTest : ::testing::Test {
    std::vector<std::string> asked; // "title|types" of every panel shown
    std::string answer;             // what the panel returns

    void SetUp() override
    {
        ResetSessionForTest();
        ui.openFileDialog = [this](const char* title, const char* types) {
            asked.push_back(std::string(title) + "|" + types);
            return answer;
        };
        ui.droppedVideoPath.clear();
        ui.pendingReconformPath.clear();
        MarkerFileReader::g_reader = nullptr;
    }
    void TearDown() override
    {
        ui.openFileDialog = nullptr;
        ui.openFile = nullptr;
        ui.droppedVideoPath.clear();
        ui.pendingReconformPath.clear();
        g_eventPresets.clear();
        ResetSessionForTest();
    }
};

TEST_F(CommandsImportTest, FindTwiceOpensThenClosesAndStopsThePreview)
{
    ui.activeTab = 3;
    g_findSearchPending = true; // the search run clears it
    Commands::Run(Cmd::FindSound, 0.0);
    EXPECT_EQ(ui.activeTab, 0);
    EXPECT_TRUE(ui.findOpen);
    EXPECT_TRUE(g_findFocus);
    EXPECT_TRUE(g_materialFocus);
    EXPECT_FALSE(g_findSearchPending) << "the search ran at once";

    mixer.previewEnd.store(48000);
    Commands::Run(Cmd::FindSound, 0.0);
    EXPECT_FALSE(ui.findOpen);
    EXPECT_FALSE(g_materialFocus);
    EXPECT_EQ(mixer.previewEnd.load(), 0);
    g_findFocus = false;
}

// A REAPER project with 12 markers read by the real reader; a cancelled
// panel afterwards keeps the rows.
TEST_F(CommandsImportTest, ImportMarkersReadsTheFileAndShowsTheTraceTab)
{
    const std::string dir = TestEnv::MakeScratchDir("importmarkers");
    std::string project = "<REAPER_PROJECT 0.1 \"7.0\" 1\n";
    for (int i = 0; i < 12; i++)
        project += "  MARKER " + std::to_string(i + 1) + " " + std::to_string(2 * i) + " \"door heavy, high\" 0\n";
    project += "  MARKER 40 30 \"scene, Dock\" 0\n>\n";
    answer = dir + "/cut.RPP";
    ASSERT_TRUE(TestEnv::WriteBytes(answer, project));
    EventPreset preset;
    std::snprintf(preset.name, sizeof preset.name, "Door Heavy");
    g_eventPresets.push_back(preset);
    ui.importedMarkerRows.resize(5);
    ui.traceSource = 0;

    Commands::Run(Cmd::ImportMarkers, 0.0);
    EXPECT_EQ(asked, (std::vector<std::string>{"Import Markers|txt,rpp,csv"}));
    ASSERT_EQ(ui.importedMarkerRows.size(), 12u);
    for (const ParsedImportMarker& m : ui.importedMarkerRows) {
        EXPECT_TRUE(m.include);
        EXPECT_STREQ(m.recipe, "Door Heavy");
        EXPECT_FLOAT_EQ(m.weightCenter, 0.7f);
    }
    ASSERT_EQ(ui.importedScenes.size(), 1u);
    EXPECT_EQ(ui.activeTab, 1);
    EXPECT_EQ(ui.traceSource, TraceTab::kBothSources);
    EXPECT_TRUE(ui.markerImportArrived);
    EXPECT_EQ(ui.markerFilePath, answer);

    answer.clear(); // cancelled
    ui.activeTab = 0;
    ui.markerImportArrived = false;
    Commands::Run(Cmd::ImportMarkers, 0.0);
    EXPECT_EQ(ui.importedMarkerRows.size(), 12u);
    EXPECT_EQ(ui.activeTab, 0);
    EXPECT_FALSE(ui.markerImportArrived);
}

// A file that yields nothing still shows the Trace tab, with no arrival.
TEST_F(CommandsImportTest, ImportMarkersOfAnEmptyFileStillSwitchesTabs)
{
    const std::string dir = TestEnv::MakeScratchDir("importnone");
    answer = dir + "/none.csv";
    ASSERT_TRUE(TestEnv::WriteBytes(answer, "no header here\n"));
    ui.traceSource = 0;
    ui.importedMarkerRows.resize(2);
    Commands::Run(Cmd::ImportMarkers, 0.0);
    EXPECT_TRUE(ui.importedMarkerRows.empty());
    EXPECT_EQ(ui.activeTab, 1);
    EXPECT_EQ(ui.traceSource, 0);
    EXPECT_FALSE(ui.markerImportArrived);
    // Without a panel nothing happens at all.
    ui.openFileDialog = nullptr;
    ui.activeTab = 0;
    Commands::Run(Cmd::ImportMarkers, 0.0);
    Commands::Run(Cmd::ImportAAF, 0.0);
    EXPECT_EQ(ui.activeTab, 0);
}

TEST_F(CommandsImportTest, ImportAAFAndVideoLeaveTheirPaths)
{
    answer = "/sessions/reel 2.aaf";
    Commands::Run(Cmd::ImportAAF, 0.0);
    EXPECT_EQ(ui.pendingReconformPath, answer);
    answer = "/movies/reel 2.mov";
    Commands::Run(Cmd::ImportVideo, 0.0);
    EXPECT_EQ(ui.droppedVideoPath, answer);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], "Import AAF Session or Session Info|aaf,txt");
    // Cancelled panels change nothing.
    answer.clear();
    Commands::Run(Cmd::ImportAAF, 0.0);
    Commands::Run(Cmd::ImportVideo, 0.0);
    EXPECT_EQ(ui.pendingReconformPath, "/sessions/reel 2.aaf");
    EXPECT_EQ(ui.droppedVideoPath, "/movies/reel 2.mov");
}

TEST_F(CommandsImportTest, UserGuideOpensOnlyAnExistingFile)
{
    std::vector<std::string> opened;
    ui.openFile = [&](const std::string& path) { opened.push_back(path); };
    const std::string saved = ui.resourcePath;
    ui.resourcePath = TestEnv::MakeScratchDir("resources");
    Commands::Run(Cmd::UserGuide, 0.0);
    EXPECT_TRUE(opened.empty()) << "no guide in the resources";
    const std::string guide = ui.resourcePath + "/Tarnwell User Guide.pdf";
    ASSERT_TRUE(TestEnv::WriteBytes(guide, "%PDF-1.4\n"));
    Commands::Run(Cmd::UserGuide, 0.0);
    EXPECT_EQ(opened, (std::vector<std::string>{guide}));
    ui.openFile = nullptr;
    Commands::Run(Cmd::UserGuide, 0.0); // no hook: nothing, no crash
    ui.resourcePath = saved;
}

} // namespace

// File > Import Video… from the menu in whole window frames: the chooser
// opens only after a frame without the menu, so the still picture under it
// is the window, not the menu it was chosen from.
TEST_F(CommandsImportTest, TheImportVideoChooserOpensOverAFrameWithoutTheMenu)
{
    Startup::Reset();
    Startup::g_firstFrame.clear();
    Startup::g_thirdFrame.clear();
    ImGuiHarness h(ImVec2(1280, 720));
    auto frame = [] { DrawUI(); };
    h.Frame(frame);
    ImGui::BringWindowToDisplayFront(ImGui::FindWindowByName("##main"));
    bool menuUnderThePanel = true;
    int shown = 0;
    std::string title;
    ui.openFileDialog = [&](const char* t, const char*) {
        title = t;
        shown++;
        menuUnderThePanel = Menus::MenuShownLastFrame();
        return std::string();
    };
    // The File menu's title, then its Import Video… item (the bar draws from
    // the title band's left inset).
    h.Frame(frame);
    const float gap = 2.0f * ImGui::GetStyle().ItemSpacing.x;
    const float x0 = ui.titleLeftInset + 6.0f + ImGui::CalcTextSize("Tarnwell").x + gap;
    const float y = ui.titleBandHeight * 0.5f;
    h.MoveMouse(x0 + 10.0f, y);
    h.Frame(frame);
    h.Click(x0 + 10.0f, y, frame);
    h.Frame(frame);
    ImGuiWindow* menu = nullptr;
    for (const ImGuiPopupData& p : GImGui->OpenPopupStack)
        if (p.Window)
            menu = p.Window;
    ASSERT_NE(menu, nullptr) << "the File menu is open";
    // Import Video… is the fifth row: New, Open…, Open Recent, Project Launcher…, separator.
    float itemY = -1.0f;
    const float rowH = ImGui::GetFontSize() + ImGui::GetStyle().ItemSpacing.y;
    itemY = menu->Pos.y + Menus::kPopupPadY + 4.0f * rowH + ImGui::GetStyle().ItemSpacing.y + rowH * 0.5f + 1.0f;
    h.Click(menu->Pos.x + 20.0f, itemY, frame);
    for (int i = 0; i < 4 && shown == 0; i++)
        h.Frame(frame);
    ASSERT_EQ(shown, 1) << "the chooser opened";
    EXPECT_EQ(title, "Select a video file for reference");
    EXPECT_FALSE(menuUnderThePanel) << "the frame under the chooser still showed the menu";
    Startup::Reset();
}
