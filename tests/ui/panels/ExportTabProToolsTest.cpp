// The Export tab with a Pro Tools session asked for: its options carry the
// bus and block colours a REAPER project would get, and as the product ships
// (no template) a real export's status line and activity row say the AAF is
// complete and why there is no session, as the format combo's tooltip says
// before it.
#include "ui/panels/ExportTab.h"

#include "export/ExportJob.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "platform/Resources.h"
#include "tests/export/job/ExportJobSupport.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "ui/panels/ReaperSessionExtras.h"
#include "ui/widgets/UILayout.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <filesystem>
#include <string>

namespace {

struct ExportTabProTools : ::testing::Test {
    void SetUp() override
    {
        ResetSessionForTest();
        JobTest::MakeSession(false);
        ui.exportFormatAAF = true;
        ui.exportFormatWAV = false;
        ui.exportSessionPTX = true;
        ui.exportSessionREAPER = false;
        ui.colorByWeight = false;
        eng.trackLayout.buses[0].colorIdx = 3;
        eng.trackLayout.buses[1].colorIdx = 7;
        g_exportAAFFake = nullptr;
        g_exportPTXNote.clear();
    }
    void TearDown() override
    {
        g_exportPTXNote.clear();
        mixer.blocks.clear();
        ResetSessionForTest();
    }
};

} // namespace

TEST_F(ExportTabProTools, TheOptionsCarryTheBusAndBlockColours)
{
    const ExportJobSettings s = ExportTab::BuildSnapshot("/out/Reel");
    ASSERT_TRUE(s.ptxOptions);
    const RPPSessionExtras x = BuildRPPSessionExtras();
    ASSERT_EQ(x.busColors.size(), 2u);
    EXPECT_NE(x.busColors[0], 0u);
    EXPECT_NE(x.busColors[0], x.busColors[1]);
    EXPECT_EQ(s.ptxOptions->busColours, (std::vector<int>{(int)x.busColors[0], (int)x.busColors[1]}));
    ASSERT_EQ(s.ptxOptions->blockColours.size(), eng.results.View().size());
    for (size_t i = 0; i < x.blockColors.size(); i++)
        EXPECT_EQ(s.ptxOptions->blockColours[i], (int)x.blockColors[i]) << i;
    EXPECT_TRUE(s.ptxOptions->clipEQ.empty()) << "the export fills it, not the tab";
}

TEST_F(ExportTabProTools, WithoutTemplatesTheStatusSaysTheAAFIsComplete)
{
    LayerList results = eng.results;
    for (ResultBlock& r : results)
        r.filepath = "/media/gone/" + r.name + ".wav";
    eng.results = results;
    ui.resourcePath = ResourcesDir();
    const std::string dir = TestEnv::MakeScratchDir("tab-ptx");
    ExportJobSettings s = ExportTab::BuildSnapshot(dir + "/Reel");
    ASSERT_TRUE(s.ptxOptions);
    EXPECT_EQ(s.ptxOptions->templatesFolder, ResourcesDir() + "/ProTools");
    JobTest::RunJob(s);
    ASSERT_TRUE(ui.exportDone.load());
    const std::string note = "Pro Tools session not written: this build has no Pro Tools session templates - the AAF "
                             "beside it is complete, and Pro Tools imports it";
    const ExportTab::CompletionState st = ExportTab::CompletionStateNow();
    EXPECT_EQ(st.ptxNote, note);
    const ExportTab::CompletionReport r = ExportTab::ReportCompletion(st);
    EXPECT_EQ(r.via, ExportTab::CompletionReport::Via::Attention);
    // The head with every file the session wrote (the AAF and each clip's
    // essence), the Pro Tools outcome whole, then the counts (3 clips came
    // from the cache) after a dash of their own.
    int written = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string ext = e.path().extension().string();
        written += e.is_regular_file() && (ext == ".wav" || ext == ".aaf");
    }
    EXPECT_GT(written, 1);
    const std::string head = "Exported Reel, " + std::to_string(written) + " files";
    const std::string line = head + " - " + note + " - 3 clips from cache";
    EXPECT_EQ(r.status, line);

    // Landed as the window lands it: on the status line, in the attention
    // colour, while its time runs; the activity row's title the export's head
    // and its detail the Pro Tools outcome whole.
    ui.notes.clear();
    ExportTab::ExportCompletion();
    EXPECT_EQ(ui.statusText, line);
    EXPECT_GT(ui.statusSeconds, 0.0f);
    EXPECT_EQ(ui.attentionText, ui.statusText);
    ASSERT_FALSE(ui.notes.empty());
    const UIState::Note& row = ui.notes.front();
    EXPECT_EQ(row.kind, NoteKind::Attention);
    EXPECT_EQ(row.title, head);
    EXPECT_EQ(row.detail, note + " - 3 clips from cache");
}

namespace {

UILayout TpLayout()
{
    UILayout l;
    l.width = 720, l.height = 520;
    l.panelW = 720, l.topH = 520;
    l.fontSize = ImGui::GetFontSize();
    return l;
}

void TpDrawTab()
{
    DrawExportTab(ImGui::GetWindowDrawList(), TpLayout());
}

bool TpTooltipShown()
{
    for (ImGuiWindow* w : GImGui->Windows)
        if ((w->Flags & ImGuiWindowFlags_Tooltip) && w->Active && !w->Hidden)
            return true;
    return false;
}

} // namespace

// The format combo keeps Pro Tools as a choice; with no template in the
// application its tooltip says what that choice delivers, and with templates
// in place it says nothing.
TEST_F(ExportTabProTools, TheFormatTooltipSaysWhatProToolsDelivers)
{
    const std::string resources = TestEnv::MakeScratchDir("tab-ptx-resources");
    ui.resourcePath = resources;
    const std::string said = "Pro Tools is available:\nthis build has no Pro Tools session templates - the AAF beside "
                             "it is complete, and Pro Tools imports it";
    EXPECT_EQ(ExportTab::SessionFormatTooltip(resources + "/ProTools"), said);
    EXPECT_STREQ(ExportTab::kSessionNames[2], "Pro Tools");

    ImGuiHarness h(ImVec2(720, 520));
    h.Frame(TpDrawTab);
    const ExportTab::DrawnBoxes first = ExportTab::LastDrawn();
    ASSERT_GT(first.sessionFormatCombo[2], first.sessionFormatCombo[0]);
    EXPECT_EQ(first.sessionFormatTooltip, "") << "not hovered";
    h.MoveMouse(0.5f * (first.sessionFormatCombo[0] + first.sessionFormatCombo[2]),
                0.5f * (first.sessionFormatCombo[1] + first.sessionFormatCombo[3]));
    h.Frame(TpDrawTab);
    h.Frame(TpDrawTab);
    EXPECT_EQ(ExportTab::LastDrawn().sessionFormatTooltip, said);
    EXPECT_TRUE(TpTooltipShown());

    // An empty templates folder is no template either; a folder with one is.
    ASSERT_TRUE(std::filesystem::create_directories(resources + "/ProTools"));
    EXPECT_EQ(ExportTab::SessionFormatTooltip(resources + "/ProTools"), said);
    ASSERT_TRUE(TestEnv::WriteBytes(resources + "/ProTools/TW Session.ptx", "x"));
    EXPECT_EQ(ExportTab::SessionFormatTooltip(resources + "/ProTools"), "");
    h.Frame(TpDrawTab);
    h.Frame(TpDrawTab);
    EXPECT_EQ(ExportTab::LastDrawn().sessionFormatTooltip, "");
    EXPECT_FALSE(TpTooltipShown());
}
