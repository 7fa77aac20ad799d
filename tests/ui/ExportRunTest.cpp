// The window's side of an export over a real job: a quit waiting for it, the
// landing 0.8 s after the end, the frames it must never hold, and the
// confidential-delivery switch.
#include "ui/ExportRun.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "export/DeliverySwitches.h"
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "ui/ProjectCommands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace {

double ExportRunTestNow()
{
    // The steady clock does not jump when the system time is set, so frame times and measured
    // waits stay in order.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One stereo layer per event, spread over seconds of timeline.
void MakeExportSession(double seconds, int layers)
{
    // Builds three lists that have to agree: event i, result i and mixer block i describe the same
    // layer and refer to each other by index. Tests change the export switches after this call,
    // since it sets them itself.
    ResetSessionForTest();
    mixer.blocks.clear();
    mixer.sampleRate = 48000;
    mixer.cacheReady = true;
    for (float& g : mixer.busGain)
        g = 1.0f;
    mixer.masterGain = 1.0f;
    std::vector<SyncEvent> events((size_t)layers);
    std::vector<ResultBlock> results;
    for (int i = 0; i < layers; i++) {
        const double len = 2.0;
        // Spreads the starts so that the last layer ends at seconds: 6 s with 3 layers gives 0, 2
        // and 4. The max avoids a division by zero for a single layer.
        const double start = (seconds - len) * i / std::max(1, layers - 1);
        events[(size_t)i].time = (float)start;
        events[(size_t)i].duration = (float)len;
        ResultBlock r;
        r.name = "Layer";
        // Layers alternate between groups 0 and 1, and the block's bus follows.
        r.group = i % 2;
        r.fmt = 1;
        r.eventIdx = i;
        r.startTime = (float)start;
        r.duration = (float)len;
        results.push_back(r);
        CachedAudio b;
        b.uid = r.uid;
        b.start = (float)start;
        b.duration = (float)len;
        b.frames = (int32_t)(len * 48000);
        b.bus = r.group;
        b.resultIndex = i;
        b.eventIndex = i;
        b.stereo = true;
        b.left.resize((size_t)b.frames);
        b.right.resize((size_t)b.frames);
        // Layer 0 is a tone of about 382 Hz at a peak of 0.1, and layer i has i + 1 times that
        // frequency.
        for (int k = 0; k < b.frames; k++)
            b.left[(size_t)k] = b.right[(size_t)k] = 0.1f * (float)std::sin(0.05 * k * (i + 1));
        mixer.blocks.push_back(std::move(b));
    }
    eng.events = events;
    eng.results = results;
    eng.totalDuration = (float)seconds;
    ui.projectSampleRate = 48000;
    ui.projectName = "Reel";
    // Asks for the WAV mixdown alone, and tests add to it or take it away.
    ui.exportFormatAAF = false;
    ui.exportFormatWAV = true;
    ui.exportWavMixdown = true;
    ui.exportWavStems = ui.exportWavTracks = ui.exportWavClips = false;
    ui.writeProvenanceFile = false;
}

struct ExportRunTest : ::testing::Test {
    int quits = 0;
    void SetUp() override
    {
        Files::MakeDirs(GetAppDataDirForTest());
        ui.quitRequested = false;
        ui.quitAfterExport = false;
        // Counts quits in place of ending the program. The hook holds this fixture's address, so
        // TearDown has to clear it.
        ui.quitHook = [this] { quits++; };
    }
    void TearDown() override
    {
        // Comes before the session is cleared, so a job left over from a failed assertion is
        // stopped while its audio still exists.
        g_exportWorker.Stop();
        ui.quitHook = nullptr;
        ui.exportRunning = false;
        ui.quitAfterExport = false;
        ui.quitRequested = false;
        mixer.blocks.clear();
        ResetSessionForTest();
    }
    static std::string GetAppDataDirForTest() { return TestEnv::Home(); }
    // Frames of 16 ms until the landing is done; the longest wait of a frame
    // on the export (landing and status read) in ms.
    static double RunFrames(int maxFrames = 100000)
    {
        double longest = 0.0;
        // The frame limit keeps a stuck export from hanging the test for good: 100000 sleeps of 16
        // ms are about 27 minutes.
        for (int f = 0; f < maxFrames && ui.exportRunning; f++) {
            const double t0 = ExportRunTestNow();
            ExportFrame(t0);
            {
                std::lock_guard<std::mutex> lock(ui.exportStatusMutex);
                // Reads the status under its lock, as drawing it would, so time spent waiting for
                // the job counts. The volatile keeps the read from being optimized away.
                volatile char c = ui.exportStatus[0];
                (void)c;
            }
            (void)ui.exportProgress.load();
            const double took = (ExportRunTestNow() - t0) * 1000.0;
            if (f > 0) // the first frame starts the job
                longest = std::max(longest, took);
            // Outside the measured span, so the pause does not count as a wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        return longest;
    }
};

std::string StatusNow()
{
    // Returns a copy made under the lock, as the job may be writing the text.
    std::lock_guard<std::mutex> lock(ui.exportStatusMutex);
    return ui.exportStatus;
}

} // namespace

TEST_F(ExportRunTest, AQuitDuringAnExportFollowsOnlyAGoodOne)
{
    struct Case {
        const char* what;
        int setup; // 0 good, 1 failed (nothing asked for), 2 cancelled
        int quits;
    };
    const Case cases[] = {{"good export quits", 0, 1}, {"failed export stays", 1, 0}, {"cancelled stays", 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        quits = 0;
        MakeExportSession(6.0, 3);
        // With no format chosen the request is still accepted, so the failure comes from the
        // export itself and not from RequestExport.
        if (c.setup == 1)
            ui.exportFormatWAV = false;
        const std::string dir = TestEnv::MakeScratchDir("run-quit");
        ASSERT_TRUE(RequestExport(dir));
        EXPECT_FALSE(RequestExport(dir)) << "one export at a time";
        if (c.setup == 2)
            g_exportCancel.store(true);
        // The first QuitFrame meets a running export and only notes the wish in quitAfterExport.
        // The hook may fire once the export has landed, which the second QuitFrame checks.
        ui.quitRequested = true;
        ProjectCommands::QuitFrame();
        ASSERT_TRUE(ui.quitAfterExport);
        RunFrames();
        EXPECT_FALSE(ui.exportRunning);
        ProjectCommands::QuitFrame();
        EXPECT_EQ(quits, c.quits) << StatusNow();
        if (c.setup == 2)
            EXPECT_EQ(StatusNow(), "Export cancelled - no files kept");
        // The flag is global and TearDown leaves it alone, so it would cancel the next export.
        g_exportCancel.store(false);
    }
}

TEST_F(ExportRunTest, AJobThatThrowsIsLandedAsAFailedExport)
{
    MakeExportSession(4.0, 2);
    // No thread of its own here: the failure is landed as the window sees it.
    ui.exportRunning = true;
    ui.exportDone.store(false);
    // The message is written before the flag goes up, since the flag is what announces it.
    snprintf(BgThread::s_failure, sizeof(BgThread::s_failure), "%s", "boom");
    BgThread::s_failed.store(true);
    // Times are passed in by hand, so the test needs no sleep: the failure is seen at 100.0, 100.5
    // is still inside the 0.8 s, and 100.9 is past it.
    ExportFrame(100.0);
    EXPECT_EQ(StatusNow(), "Export failed - boom");
    EXPECT_TRUE(ui.exportFailed.load());
    EXPECT_TRUE(ui.exportRunning) << "the line shows 0.8 s before the landing";
    ExportFrame(100.5);
    EXPECT_TRUE(ui.exportRunning);
    ExportFrame(100.9);
    EXPECT_FALSE(ui.exportRunning);
    // The flag must go down with the landing, or the next export would count as failed too.
    EXPECT_FALSE(BgThread::s_failed.load());

    // An empty message has to give the general wording instead of a line that ends after the dash.
    BgThread::s_failure[0] = 0;
    ui.exportRunning = true;
    ui.exportDone.store(false);
    BgThread::s_failed.store(true);
    ExportFrame(200.0);
    EXPECT_EQ(StatusNow(), "Export failed - internal error");
    ExportFrame(201.0);
}

TEST_F(ExportRunTest, FramesNeverWaitOnTheExport)
{
    // A minute of session with many layers keeps the job busy for many frames.
    MakeExportSession(60.0, 40);
    // Stems on top of the mixdown give the job more to do while frames are timed.
    ui.exportWavStems = true;
    const std::string dir = TestEnv::MakeScratchDir("run-frames");
    ASSERT_TRUE(RequestExport(dir));
    const double longest = RunFrames();
    EXPECT_FALSE(ui.exportRunning);
    // The limit is an eighth of a 16 ms frame, measured on the slowest frame after the first.
    EXPECT_LT(longest, 2.0) << "ms a frame waited on the export";
    EXPECT_FALSE(ui.exportFailed.load()) << StatusNow();
}

TEST_F(ExportRunTest, ConfidentialDeliveryTurnsBothSwitchesOff)
{
    SetConfidentialDelivery(true);
    EXPECT_TRUE(ui.confidentialDelivery);
    EXPECT_FALSE(g_embedSourceData.load());
    EXPECT_FALSE(g_bwfStampPrints.load());
    // Turning it off must bring both switches back on. They are globals, so this also restores
    // them for later tests.
    SetConfidentialDelivery(false);
    EXPECT_TRUE(g_embedSourceData.load());
    EXPECT_TRUE(g_bwfStampPrints.load());
}
