// The export job with the real session export behind it: the line the user
// reads carries what the phases counted, and a session export that fails
// says so with its reason.
#include "tests/export/job/ExportJobSupport.h"

using namespace JobTest;

namespace {

// The layers name sources that are not on disk (and not known missing), so
// every clip ships its cached render.
void JaSourcesGone()
{
    std::vector<ResultBlock> results = eng.results;
    for (ResultBlock& r : results)
        r.filepath = "/media/gone/" + r.name + ".wav";
    eng.results = results;
}

} // namespace

TEST_F(ExportJobRun, TheRealSessionExportReportsWhatItCounted)
{
    g_exportAAFFake = nullptr;
    MakeSession(false);
    JaSourcesGone();
    const std::string dir = TestEnv::MakeScratchDir("job-real-aaf");
    ExportJobSettings s = Settings(dir);
    s.exportFormatWAV = false;
    s.ptxOptions = std::make_shared<PTXSessionOptions>();
    RunJob(s);
    ASSERT_TRUE(ui.exportDone.load());
    EXPECT_FALSE(ui.exportFailed.load()) << Status();
    const std::string line = Status();
    EXPECT_EQ(line.rfind("Exported Reel, 1 file - ", 0), 0u) << line;
    EXPECT_NE(line.find("3 clips from cache"), std::string::npos) << line;
    EXPECT_NE(line.find("Pro Tools session not written: "), std::string::npos) << line;
    EXPECT_NE(line.find(" - the AAF beside it is complete"), std::string::npos) << line;
    const auto snap = Snapshot(dir);
    EXPECT_TRUE(snap.count("Reel/Reel.aaf")) << snap.size();
    EXPECT_FALSE(snap.count("Reel/Reel.ptx"));
}

TEST_F(ExportJobRun, AFailedSessionExportGivesItsReason)
{
    g_exportAAFFake = nullptr;
    MakeSession(false); // the layers name no source: nothing to ship
    const std::string dir = TestEnv::MakeScratchDir("job-real-aaf-fails");
    ExportJobSettings s = Settings(dir);
    s.exportWavStems = s.exportWavTracks = s.exportWavClips = false;
    RunJob(s);
    ASSERT_TRUE(ui.exportDone.load());
    EXPECT_TRUE(ui.exportFailed.load());
    EXPECT_EQ(Status(), "AAF export failed - 1 WAV written - no clips were written - nothing in range, or every "
                        "essence write failed");
}
