// The export job with the real session export behind it: the line the user
// reads carries what the phases counted, the prints record the delivered
// clips of the session, a session export that fails says so with its
// reason, and a source that would block is never opened.
#include "tests/export/job/ExportJobSupport.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace JobTest;

namespace {

// The layers name sources that are not on disk (and not known missing), so
// every clip ships its cached render.
void JaSourcesGone()
{
    LayerList results = eng.results;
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
    LayerList results = eng.results;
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
    EXPECT_EQ(Status(), "AAF export failed - no essence files kept, 1 mix WAV written - no clips were written - "
                        "nothing in range, or every essence write failed");
}

namespace {

// Runs the job on a thread of its own and waits for it to say it is done. A
// job stuck on the FIFO is let go by opening the FIFO's other end, so a hang
// fails the test instead of stopping the suite.
bool JaRunUntilDone(const ExportJobSettings& s, const std::string& fifo)
{
    std::atomic<bool> finished{false};
    std::thread job([&] {
        RunJob(s);
        finished.store(true);
    });
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!finished.load() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
    const bool done = finished.load();
    if (!done) {
        const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    }
    job.join();
    return done;
}

} // namespace

// A FIFO at a clip's source (or a stalled mount) would hold libsndfile's open
// for ever and no cancel would reach it: the source is never opened, the
// export ends at once saying it cannot be read, and the earlier delivery
// stays. A cancel still reaches an export with such a source in it.
TEST_F(ExportJobRun, AFifoSourceEndsTheExportAndCancelStillWorks)
{
    g_exportAAFFake = nullptr;
    MakeSession(false);
    JaSourcesGone();
    const std::string dir = TestEnv::MakeScratchDir("job-fifo");
    const std::string fifo = TestEnv::MakeScratchDir("job-fifo-src") + "/Door.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    LayerList results = eng.results;
    results[0].filepath = fifo;
    eng.results = results;
    ExportJobSettings s = Settings(dir);
    s.exportFormatWAV = false;
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/Reel/Reel.aaf", "earlier"));
    const auto earlier = Snapshot(dir);

    ASSERT_TRUE(JaRunUntilDone(s, fifo)) << "the export waited on the FIFO";
    EXPECT_TRUE(ui.exportDone.load());
    EXPECT_TRUE(ui.exportFailed.load());
    EXPECT_NE(Status().find("the source of 'Door' cannot be read - Door.wav is not a regular file"),
              std::string::npos)
        << Status();
    EXPECT_EQ(Snapshot(dir), earlier);

    // The FIFO is the second clip's source; the cancel comes while the first
    // clip's essence is written.
    results = eng.results;
    results[0].filepath = "/media/gone/Door.wav";
    results[1].filepath = fifo;
    eng.results = results;
    FileOps::g_faultHook = [](FileOps::Op op, const std::string& path) {
        if (op == FileOps::Op::Open && path.find("/Audio Files/") != std::string::npos)
            g_exportCancel.store(true);
        return false;
    };
    ASSERT_TRUE(JaRunUntilDone(s, fifo)) << "the cancelled export waited on the FIFO";
    FileOps::g_faultHook = nullptr;
    EXPECT_TRUE(g_exportCancelled.load());
    EXPECT_EQ(Status(), "Export cancelled - no files kept");
    EXPECT_EQ(Snapshot(dir), earlier);
}

// A random source that gives nothing, asked again and again: no file goes
// out without its print identity, and the export says why it failed.
TEST_F(ExportJobRun, ADeadRandomSourceFailsTheExportWithItsReason)
{
    g_exportAAFFake = nullptr;
    const struct {
        const char* what;
        bool aaf, wav;
        const char* line;
    } cases[] = {
        {"session", true, false,
         "AAF export failed - no essence files kept - the system's random source failed; no print identity can be "
         "made"},
        {"mix", false, true,
         "WAV export failed (mix) - no files were written - the system's random source failed; no print identity "
         "can be made"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MakeSession(false);
        JaSourcesGone();
        const std::string dir = TestEnv::MakeScratchDir("job-no-random");
        ASSERT_TRUE(TestEnv::WriteBytes(dir + "/Reel/Reel.aaf", "earlier"));
        ASSERT_TRUE(TestEnv::WriteBytes(dir + "/Reel.wav", "earlier mix"));
        const auto earlier = Snapshot(dir);
        ExportJobSettings s = Settings(dir);
        s.exportFormatAAF = c.aaf;
        s.exportFormatWAV = c.wav;
        s.exportWavStems = s.exportWavTracks = s.exportWavClips = false;
        {
            SeamPins::RandomBytes dead(0, true);
            RunJob(s);
        }
        EXPECT_TRUE(ui.exportFailed.load());
        EXPECT_EQ(Status(), c.line);
        EXPECT_EQ(Snapshot(dir), earlier);
    }
}
