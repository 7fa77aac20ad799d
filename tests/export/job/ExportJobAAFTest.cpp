// The export job with the real session export behind it: the line the user
// reads carries what the phases counted, the prints record the delivered
// clips of the session, and a session export that fails says so with its
// reason.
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

// Slam's essence files open again for their late iXML append (the open
// after the create) and fail there: the file ships without its embedded
// provenance. The open that flushes them before the keep succeeds.
std::map<std::string, int> s_jaOpens;
bool JaFailSlamAppend(FileOps::Op op, const std::string& path)
{
    if (op != FileOps::Op::Open || path.find("/Audio Files/") == std::string::npos ||
        path.find("_Slam ") == std::string::npos)
        return false;
    return ++s_jaOpens[path] == 2;
}

} // namespace

// Two layers more on Door's track, one starting inside it and one wholly
// under it, so the AAF writer trims one and drops the other (combined
// tracks: one row each); Slam's event pins enough files that its recipe text is appended
// after the audio, and that append fails; the Pro Tools writer says why it
// wrote nothing.
TEST_F(ExportJobRun, TheRealSessionExportReportsWhatItCounted)
{
    g_exportAAFFake = nullptr;
    MakeSession(false);
    std::vector<ResultBlock> results = eng.results;
    AddLayer(results, 0, 0, 1.5, 1.5, 0.05f, 0, "Creak");
    AddLayer(results, 0, 0, 1.2, 0.2, 0.05f, 0, "Tick");
    eng.results = results;
    JaSourcesGone();
    std::vector<SyncEvent> events = eng.events;
    for (int i = 0; i < 200; i++)
        events[1].pinnedFiles.push_back("/library/pinned/" + std::string(300, 'a' + (char)(i % 26)) + ".wav");
    eng.events = events;
    g_exportPTXWriter = [](const std::string&, const PTXSessionOptions&, const std::vector<std::string>&,
                           const std::vector<std::string>&, const std::vector<int64_t>&, const std::vector<int64_t>&,
                           const std::vector<int64_t>&, const std::vector<int32_t>&, const std::vector<std::string>&,
                           const std::vector<int32_t>&, const std::vector<std::string>&, int32_t,
                           const std::vector<int32_t>&, const std::vector<int32_t>&,
                           const std::vector<AAFClipAutomation>&, const std::vector<float>&,
                           const std::vector<AAFMarker>&, const AAFMultichannelPlan&, int64_t, float, bool,
                           std::string& note) {
        note = "the templates are missing";
        return false;
    };
    const std::string dir = TestEnv::MakeScratchDir("job-real-aaf");
    ExportJobSettings s = Settings(dir);
    s.exportFormatWAV = false;
    s.ptxOptions = std::make_shared<PTXSessionOptions>();
    s_jaOpens.clear();
    FileOps::g_faultHook = JaFailSlamAppend;
    testing::internal::CaptureStdout();
    RunJob(s);
    const std::string log = testing::internal::GetCapturedStdout();
    FileOps::g_faultHook = nullptr;
    g_exportPTXWriter = BuildPTXFile;
    ASSERT_TRUE(ui.exportDone.load());
    EXPECT_FALSE(ui.exportFailed.load()) << Status();
    // The log names the clips the status line counts.
    const std::string timing = TimingLog();
    EXPECT_NE(timing.find("Clips trimmed or dropped for overlap"), std::string::npos) << timing;
    EXPECT_NE(timing.find("  trimmed  FX1_003_Creak"), std::string::npos) << timing;
    EXPECT_NE(timing.find("  dropped  FX1_004_Tick"), std::string::npos) << timing;
    const auto snap = Snapshot(dir);
    // The count is every file the session wrote: the AAF and its essence.
    int written = 0;
    for (const auto& [rel, bytes] : snap) {
        const bool audio = rel.size() > 4 && rel.compare(rel.size() - 4, 4, ".wav") == 0;
        written += audio || rel == "Reel/Reel.aaf";
    }
    EXPECT_GT(written, 5);
    EXPECT_EQ(Status(), "Exported Reel, " + std::to_string(written) +
                            " files - Pro Tools session not written: the templates are missing - the AAF beside it "
                            "is complete - 1 clip trimmed for overlap, 1 clip dropped for overlap, 5 clips from "
                            "cache, 2 files without provenance")
        << log;
    EXPECT_TRUE(snap.count("Reel/Reel.aaf")) << snap.size();
    EXPECT_FALSE(snap.count("Reel/Reel.ptx"));

    // The session's print lists each delivered clip's key with the block it
    // came from.
    ASSERT_TRUE(snap.count("Reel/Reel.twprints.json"));
    std::string token;
    for (const auto& [rel, bytes] : snap)
        if (rel.rfind("Reel/Audio Files/FX1_000_Door ~TW", 0) == 0)
            token = rel.substr(rel.find("~TW"), 11);
    ASSERT_EQ(token.size(), 11u);
    if (!TestShell::HaveTool("jq"))
        GTEST_SKIP() << "jq is not installed";
    const std::string clips = TestShell::Run(
        "jq -r '.records[] | select(.outputPath | endswith(\".aaf\")) | .deliveredClips[] | .key + \" \" + "
        "(.results | map(tostring) | join(\",\"))' '" +
        dir + "/Reel/Reel.twprints.json'");
    const std::string t = token;
    EXPECT_EQ(clips, "FX1_000_Door " + t + "-t000001000 0\nFX1_001_Slam " + t + "-t000003000 1\nAmb1_002_Rain " + t +
                         "-t000005000 2\nFX1_003_Creak " + t + "-t000001500 3\nFX1_004_Tick " + t +
                         "-t000001200 4\n");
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
