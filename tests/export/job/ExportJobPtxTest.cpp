// The export job with Pro Tools options and the real session export behind
// it: as the product ships (no template) the status line says first that
// this build has no templates and the AAF is complete; over the builder's
// templates the run keeps a session beside the AAF.
#include "platform/Resources.h"
#include "tests/export/job/ExportJobSupport.h"
#include "tests/export/protools/PtxDriverKit.h"

using namespace JobTest;

namespace {

// Every clip ships its cached render: the layers' sources are not on disk.
void JpSourcesGone()
{
    LayerList results = eng.results;
    for (ResultBlock& r : results)
        r.filepath = "/media/gone/" + r.name + ".wav";
    eng.results = results;
}

} // namespace

TEST_F(ExportJobRun, WithoutTemplatesTheLineSaysSoFirst)
{
    g_exportAAFFake = nullptr;
    MakeSession(false);
    JpSourcesGone();
    const std::string dir = TestEnv::MakeScratchDir("job-ptx-absent");
    ExportJobSettings s = Settings(dir);
    s.exportFormatWAV = false;
    s.ptxOptions = std::make_shared<PTXSessionOptions>();
    s.ptxOptions->templatesFolder = ResourcesDir() + "/ProTools";
    RunJob(s);
    ASSERT_TRUE(ui.exportDone.load());
    EXPECT_FALSE(ui.exportFailed.load()) << Status();
    const std::string note = "Pro Tools session not written: this build has no Pro Tools session templates - the AAF "
                             "beside it is complete, and Pro Tools imports it";
    EXPECT_EQ(g_exportPTXNote, note);
    // Right after the head, which counts the AAF and each clip's essence,
    // where a line cut short still shows it, and set apart from the counts
    // after it.
    const auto snap = Snapshot(dir);
    int written = 0;
    for (const auto& [rel, bytes] : snap) {
        const bool audio = rel.size() > 4 && rel.compare(rel.size() - 4, 4, ".wav") == 0;
        written += audio || rel == "Reel/Reel.aaf";
    }
    const std::string head = "Exported Reel, " + std::to_string(written) + " files - " + note;
    EXPECT_EQ(Status().rfind(head, 0), 0u) << Status();
    EXPECT_TRUE(Status() == head || Status().compare(head.size(), 3, " - ") == 0) << Status();
    EXPECT_TRUE(snap.count("Reel/Reel.aaf"));
    EXPECT_FALSE(snap.count("Reel/Reel.ptx"));
}

TEST_F(ExportJobRun, OverTheBuildersTemplatesTheRunKeepsASession)
{
    g_exportAAFFake = nullptr;
    MakeSession(false);
    JpSourcesGone();
    const std::string dir = TestEnv::MakeScratchDir("job-ptx-kit");
    const std::string templates = TestEnv::MakeScratchDir("job-ptx-templates");
    PtxTest::TemplateKit kit(templates);
    ExportJobSettings s = Settings(dir);
    s.exportFormatWAV = false;
    s.ptxOptions = std::make_shared<PTXSessionOptions>();
    s.ptxOptions->templatesFolder = templates;
    s.ptxOptions->blockColours = {0xFF0000}; // shorter than the blocks: the job sizes it
    RunJob(s);
    ASSERT_TRUE(ui.exportDone.load());
    EXPECT_FALSE(ui.exportFailed.load()) << Status();
    EXPECT_EQ(g_exportPTXNote, "");
    EXPECT_EQ(Status().find("Pro Tools"), std::string::npos) << Status();
    EXPECT_EQ(s.ptxOptions->blockColours.size(), eng.results.View().size());
    const auto snap = Snapshot(dir);
    EXPECT_TRUE(snap.count("Reel/Reel.aaf"));
    EXPECT_TRUE(snap.count("Reel/Reel.ptx"));
    for (const auto& [name, digest] : snap)
        EXPECT_EQ(name.find(".tw-"), std::string::npos) << name;
    Ptx::File f;
    EXPECT_TRUE(f.Load(dir + "/Reel/Reel.ptx")) << f.error;
}
