// The Export tab with a Pro Tools session asked for: its options carry the
// bus and block colours a REAPER project would get, and as the product ships
// (no template) a real export's status says the AAF is complete and why
// there is no session.
#include "ui/panels/ExportTab.h"

#include "export/ExportJob.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "platform/Resources.h"
#include "tests/export/job/ExportJobSupport.h"
#include "tests/support/TestSession.h"
#include "ui/panels/ReaperSessionExtras.h"

#include <gtest/gtest.h>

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
    std::vector<ResultBlock> results = eng.results;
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
    const std::string note = "Pro Tools session not written: the Pro Tools templates in the application are missing "
                             "or damaged - reinstall it - the AAF beside it is complete";
    const ExportTab::CompletionState st = ExportTab::CompletionStateNow();
    EXPECT_EQ(st.ptxNote, note);
    const ExportTab::CompletionReport r = ExportTab::ReportCompletion(st);
    EXPECT_EQ(r.via, ExportTab::CompletionReport::Via::Attention);
    ASSERT_GE(r.status.size(), note.size());
    EXPECT_EQ(r.status.substr(r.status.size() - note.size()), note) << r.status;
    // The AAF and each clip's essence count as the files written.
    EXPECT_EQ(r.status.rfind("Exported Reel, ", 0), 0u) << r.status;
    EXPECT_EQ(r.status.find(", 1 file - "), std::string::npos) << r.status;
}
