// The window's side of an export over a real job: the main window's frame
// starting and landing it, a quit waiting for it, the landing 0.8 s after the
// end, the frames it must never hold, a save while it runs, and the
// confidential-delivery switch.
#include "ui/jobs/ExportRun.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "export/DeliverySwitches.h"
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "documents/ProjectSave.h"
#include "model/FileResolver.h"
#include "model/KnownLocations.h"
#include "platform/FileOps.h"
#include "platform/Files.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "ui/window/FrameUpkeep.h"
#include "ui/MainWindow.h"
#include "ui/project/ProjectCommands.h"
#include "ui/project/StartupSteps.h"
#include "ui/panels/ExportTab.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

namespace {

double ExportRunTestNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds this thread has run, and has waited for a core while it could run.
// A frame's wall time less both is the time it was blocked: on a lock or the
// disk. A machine busy on every core stretches only the other two.
struct ExportRunThreadTimes {
    double cpu = 0.0, queued = 0.0;
};

ExportRunThreadTimes ExportRunThreadTimesNow()
{
    ExportRunThreadTimes t;
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    t.cpu = (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
    // The queued time is only counted where the kernel keeps scheduler
    // statistics; without them a preempted frame counts as blocked.
    if (FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
        unsigned long long run = 0, wait = 0;
        if (std::fscanf(f, "%llu %llu", &run, &wait) == 2)
            t.queued = (double)wait * 1e-9;
        std::fclose(f);
    }
    return t;
}

// One stereo layer per event, spread over seconds of timeline.
void MakeExportSession(double seconds, int layers)
{
    ResetSessionForTest();
    mixer.blocks.clear();
    mixer.sampleRate = 48000;
    mixer.cacheReady = true;
    for (auto& g : mixer.busGain)
        g = 1.0f;
    mixer.masterGain = 1.0f;
    std::vector<SyncEvent> events((size_t)layers);
    LayerList results;
    for (int i = 0; i < layers; i++) {
        const double len = 2.0;
        const double start = (seconds - len) * i / std::max(1, layers - 1);
        events[(size_t)i].time = (float)start;
        events[(size_t)i].duration = (float)len;
        ResultBlock r;
        r.name = "Layer";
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
        for (int k = 0; k < b.frames; k++)
            b.left[(size_t)k] = b.right[(size_t)k] = 0.1f * (float)std::sin(0.05 * k * (i + 1));
        mixer.blocks.push_back(std::move(b));
    }
    eng.events = events;
    eng.results = results;
    eng.totalDuration = (float)seconds;
    ui.projectSampleRate = 48000;
    ui.projectName = "Reel";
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
        ui.quitHook = [this] { quits++; };
    }
    void TearDown() override
    {
        g_exportWorker.Stop();
        FileOps::g_faultHook = nullptr;
        ui.quitHook = nullptr;
        ui.exportRunning = false;
        ui.exportDone.store(false);
        ui.quitAfterExport = false;
        ui.quitRequested = false;
        mixer.blocks.clear();
        ResetSessionForTest();
    }
    static std::string GetAppDataDirForTest() { return TestEnv::Home(); }
    // Frames of 16 ms until the landing is done; the longest a frame was
    // blocked (landing and status read) in ms: its wall time less the time it
    // ran and the time it stood in the run queue of a busy machine.
    static double RunFrames(int maxFrames = 100000)
    {
        double longest = 0.0;
        for (int f = 0; f < maxFrames && ui.exportRunning; f++) {
            const ExportRunThreadTimes b = ExportRunThreadTimesNow();
            const double t0 = ExportRunTestNow();
            ExportFrame(t0);
            {
                std::lock_guard<std::mutex> lock(ui.exportStatusMutex);
                volatile char c = ui.exportStatus[0];
                (void)c;
            }
            (void)ui.exportProgress.load();
            const double wall = ExportRunTestNow() - t0;
            const ExportRunThreadTimes a = ExportRunThreadTimesNow();
            const double blocked = (wall - (a.cpu - b.cpu) - (a.queued - b.queued)) * 1000.0;
            if (f > 0) // the first frame starts the job
                longest = std::max(longest, blocked);
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        return longest;
    }
};

// An export into dir under the project's name, as the Export tab asks for one.
bool ExportInto(const std::string& dir)
{
    return RequestExport(ExportTab::BuildSnapshot(dir + "/" + ui.projectName));
}

std::string StatusNow()
{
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
        if (c.setup == 1)
            ui.exportFormatWAV = false;
        const std::string dir = TestEnv::MakeScratchDir("run-quit");
        ASSERT_TRUE(ExportInto(dir));
        EXPECT_FALSE(ExportInto(dir)) << "one export at a time";
        if (c.setup == 2)
            g_exportCancel.store(true);
        ui.quitRequested = true;
        ProjectCommands::QuitFrame();
        ASSERT_TRUE(ui.quitAfterExport);
        RunFrames();
        EXPECT_FALSE(ui.exportRunning);
        ProjectCommands::QuitFrame();
        EXPECT_EQ(quits, c.quits) << StatusNow();
        if (c.setup == 2) {
            EXPECT_EQ(StatusNow(), "Export cancelled - no files kept");
        }
        g_exportCancel.store(false);
    }
}

TEST_F(ExportRunTest, AJobThatThrowsIsLandedAsAFailedExport)
{
    MakeExportSession(4.0, 2);
    // No thread of its own here: the failure is landed as the window sees it.
    ui.exportRunning = true;
    ui.exportDone.store(false);
    snprintf(BgThread::s_failure, sizeof(BgThread::s_failure), "%s", "boom");
    BgThread::s_failed.store(true);
    ExportFrame(100.0);
    EXPECT_EQ(StatusNow(), "Export failed - boom");
    EXPECT_TRUE(ui.exportFailed.load());
    EXPECT_TRUE(ui.exportRunning) << "the line shows 0.8 s before the landing";
    ExportFrame(100.5);
    EXPECT_TRUE(ui.exportRunning);
    ExportFrame(100.9);
    EXPECT_FALSE(ui.exportRunning);
    EXPECT_FALSE(BgThread::s_failed.load());

    BgThread::s_failure[0] = 0;
    ui.exportRunning = true;
    ui.exportDone.store(false);
    BgThread::s_failed.store(true);
    ExportFrame(200.0);
    EXPECT_EQ(StatusNow(), "Export failed - internal error");
    ExportFrame(201.0);
}

TEST_F(ExportRunTest, TheLandingPostsTheNoteOfAnEarlierRunItUndid)
{
    // The job found an interrupted run in its folder and undid it before it
    // wrote: the landing posts the note start-up recovery posts.
    MakeExportSession(4.0, 2);
    ui.notes.clear();
    ui.exportRunning = true;
    ui.exportFailed.store(false);
    g_exportUndoneEarlierRun = "/deliveries/Reel";
    ui.exportDone.store(true);
    ExportFrame(100.0);
    ExportFrame(101.0);
    EXPECT_FALSE(ui.exportRunning);
    ASSERT_EQ(ui.notes.size(), 1u);
    EXPECT_EQ(ui.notes[0].title, "Interrupted export undone");
    EXPECT_EQ(ui.notes[0].key, "delivery:/deliveries/Reel");
    EXPECT_EQ(ui.notes[0].detail, "The earlier files in /deliveries/Reel are back");
    EXPECT_TRUE(g_exportUndoneEarlierRun.empty());

    // A run that undid nothing posts nothing.
    ui.notes.clear();
    ui.exportRunning = true;
    ui.exportDone.store(true);
    ExportFrame(200.0);
    ExportFrame(201.0);
    EXPECT_TRUE(ui.notes.empty());
}

TEST_F(ExportRunTest, FramesNeverWaitOnTheExport)
{
    // A minute of session with many layers keeps the job busy for many frames;
    // TW_EXPORT_LONG=1 makes it the 10-minute session (run by hand).
    const char* longRun = std::getenv("TW_EXPORT_LONG");
    if (longRun && std::string(longRun) == "1")
        MakeExportSession(600.0, 150);
    else
        MakeExportSession(60.0, 40);
    ui.exportWavStems = true;
    const std::string dir = TestEnv::MakeScratchDir("run-frames");
    ASSERT_TRUE(ExportInto(dir));
    const double longest = RunFrames();
    EXPECT_FALSE(ui.exportRunning);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    const double limitMs = 20.0; // instrumented builds run many times slower
#else
    const double limitMs = 2.0;
#endif
    EXPECT_LT(longest, limitMs) << "ms a frame was blocked on the export";
    printf("longest a frame was blocked on the export: %.3f ms\n", longest);
    EXPECT_FALSE(ui.exportFailed.load()) << StatusNow();
}

TEST_F(ExportRunTest, ConfidentialDeliveryTurnsBothSwitchesOff)
{
    SetConfidentialDelivery(true);
    EXPECT_TRUE(ui.confidentialDelivery);
    EXPECT_FALSE(g_embedSourceData.load());
    EXPECT_FALSE(g_bwfStampPrints.load());
    SetConfidentialDelivery(false);
    EXPECT_TRUE(g_embedSourceData.load());
    EXPECT_TRUE(g_bwfStampPrints.load());
}

TEST_F(ExportRunTest, TheMainWindowFrameStartsAndLandsAnExport)
{
    Startup::Reset();
    Startup::g_firstFrame = {};
    Startup::g_thirdFrame = {};
    SeamPins::Clocks clocks;
    ImGuiHarness h(ImVec2(1280, 720));
    MakeExportSession(4.0, 2);
    const std::string dir = TestEnv::MakeScratchDir("run-window");
    ASSERT_TRUE(ExportInto(dir));
    ui.quitRequested = true;
    // No time passes for the frames but what the clock is moved by, so the
    // 0.8 s before the landing is counted in frames, not waited for.
    testing::internal::CaptureStdout();
    int framesAfterDone = 0;
    const double giveUpAt = ExportRunTestNow() + 120.0;
    while (ui.exportRunning && ExportRunTestNow() < giveUpAt) {
        h.Frame([] { DrawUI(); });
        if (ui.exportDone.load())
            framesAfterDone++;
        clocks.Advance(1.0 / 60.0);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ui.exportRunning);
    EXPECT_FALSE(ui.exportFailed.load()) << StatusNow();
    EXPECT_EQ(StatusNow().rfind("Exported Reel", 0), 0u) << StatusNow();
    EXPECT_TRUE(Files::Exists(dir + "/Reel.wav"));
    // The status line stood for 0.8 s of frames at 60 per second, counted
    // from the frame that saw the job done (the job may end inside one).
    EXPECT_GE(framesAfterDone, 48);
    EXPECT_LE(framesAfterDone, 52);
    EXPECT_EQ(quits, 1) << "the quit asked during the export went ahead";
    Startup::Reset();
}

namespace {

// The job parks at each of its file operations until the window has drawn
// two more frames; a frame that waited on the job could never be drawn.
std::atomic<int> s_runFrames{0};
std::atomic<int> s_runParks{0};
std::atomic<int> s_runStuck{0};
std::mutex s_runMutex;
std::condition_variable s_runWake;
std::thread::id s_runWindowThread;

bool ExportRunParkHook(FileOps::Op, const std::string&)
{
    if (std::this_thread::get_id() == s_runWindowThread)
        return false;
    const int from = s_runFrames.load();
    std::unique_lock<std::mutex> lock(s_runMutex);
    if (!s_runWake.wait_for(lock, std::chrono::seconds(10), [from] { return s_runFrames.load() >= from + 2; }))
        s_runStuck++;
    s_runParks++;
    return false;
}

void CountFrame()
{
    {
        std::lock_guard<std::mutex> lock(s_runMutex);
        s_runFrames++;
    }
    s_runWake.notify_all();
}

} // namespace

TEST_F(ExportRunTest, FramesGoOnWhileTheJobIsHeldAtEachFileOperation)
{
    SeamPins::Clocks clocks;
    ImGuiHarness h(ImVec2(1280, 720));
    MakeExportSession(6.0, 4);
    ui.exportWavStems = true;
    ui.writeProvenanceFile = true;
    const std::string dir = TestEnv::MakeScratchDir("run-held");
    s_runFrames = 0;
    s_runParks = 0;
    s_runStuck = 0;
    s_runWindowThread = std::this_thread::get_id();
    FileOps::g_faultHook = ExportRunParkHook;
    ASSERT_TRUE(ExportInto(dir));
    // The frame's whole upkeep (the landing, the delivery preview, the audio
    // upkeep) and the status read the Export tab makes.
    testing::internal::CaptureStdout();
    const double giveUpAt = ExportRunTestNow() + 120.0;
    while (ui.exportRunning && ExportRunTestNow() < giveUpAt) {
        h.Frame([] {
            FrameUpkeep::Run();
            std::lock_guard<std::mutex> lock(ui.exportStatusMutex);
            volatile char c = ui.exportStatus[0];
            (void)c;
        });
        (void)ui.exportProgress.load();
        CountFrame();
        clocks.Advance(1.0 / 60.0);
    }
    testing::internal::GetCapturedStdout();
    FileOps::g_faultHook = nullptr;
    EXPECT_FALSE(ui.exportRunning);
    EXPECT_FALSE(ui.exportFailed.load()) << StatusNow();
    EXPECT_GT(s_runParks.load(), 10) << "the job was held at its file operations";
    EXPECT_EQ(s_runStuck.load(), 0) << "times the window stopped drawing while the job was held";
    EXPECT_GE(s_runFrames.load(), 2 * s_runParks.load());
}

namespace {

std::atomic<bool> s_saveHeld{false};
std::atomic<bool> s_saveRelease{false};

// Holds the job at its first file operation until the save is done.
bool ExportRunHoldHook(FileOps::Op, const std::string&)
{
    if (std::this_thread::get_id() == s_runWindowThread || s_saveRelease.load())
        return false;
    s_saveHeld = true;
    while (!s_saveRelease.load())
        std::this_thread::yield();
    return false;
}

} // namespace

TEST_F(ExportRunTest, ASaveDuringAnExportLeavesTheStoredPathsAlone)
{
    // A layer whose file moved: the export's start points the layer at it.
    // The file moves again while the job runs: a save would store the newer
    // path, but not while the export reads the session.
    const std::string media = TestEnv::MakeScratchDir("run-save-media");
    const std::string first = media + "/door.wav", before = media + "/moved/door.wav",
                      moved = media + "/again/door.wav";
    ASSERT_TRUE(TestEnv::WriteBytes(first, "door audio"));
    FileResolver& fr = GetFileResolver();
    const FileRef ref = fr.Acquire(first);
    ASSERT_TRUE(Files::MakeDirs(media + "/moved"));
    ASSERT_TRUE(Files::MakeDirs(media + "/again"));
    ASSERT_EQ(rename(first.c_str(), before.c_str()), 0);
    ASSERT_EQ(fr.Relink(ref.id, before), 0);

    MakeExportSession(4.0, 2);
    LayerList results = eng.results;
    results[0].filepath = first;
    results[0].fileId = ref.id;
    eng.results = results;
    const std::string dir = TestEnv::MakeScratchDir("run-save");
    const std::string project = TestEnv::MakeScratchDir("run-save-project") + "/Reel.twproj";
    s_saveHeld = false;
    s_saveRelease = false;
    s_runWindowThread = std::this_thread::get_id();
    FileOps::g_faultHook = ExportRunHoldHook;
    ASSERT_TRUE(ExportInto(dir));
    testing::internal::CaptureStdout();
    ExportFrame(ExportRunTestNow()); // starts the job
    while (!s_saveHeld.load())
        std::this_thread::yield();
    ASSERT_EQ(eng.results[0].filepath, before);
    ASSERT_EQ(rename(before.c_str(), moved.c_str()), 0);
    ASSERT_EQ(fr.Relink(ref.id, moved), 0);
    const bool saved = DoSaveProject(project);
    const std::string during = eng.results[0].filepath;
    s_saveRelease = true;
    for (double t = 1000.0; ui.exportRunning; t += 1.0 / 60.0)
        ExportFrame(t);
    testing::internal::GetCapturedStdout();
    FileOps::g_faultHook = nullptr;
    EXPECT_TRUE(saved);
    EXPECT_EQ(during, before) << "the export owns the session while it runs";
    EXPECT_FALSE(ui.exportRunning);
    EXPECT_FALSE(ui.exportFailed.load()) << StatusNow();
    ASSERT_TRUE(DoSaveProject(project));
    EXPECT_EQ(eng.results[0].filepath, moved) << "a save after the export refreshes the path";
}
