// The activity centre over the real conform job: its rows follow the job's
// phases and progress as its thread moves, and Stop ends it with the session
// untouched. The movies are files whose frames come through the
// fingerprinting's reader seam; a gate holds the reader at chosen frames.
#include "conform/ConformJob.h"
#include "conform/ConformLanding.h"
#include "conform/PictureFingerprint.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "picture/VideoFrameReader.h"
#include "tests/support/TestSession.h"
#include "ui/jobs/Activity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

// Runs the conform job's own thread in lockstep with the test thread through one global set of
// gates. A test arms frames with Gates, starts the job with Begin, and WaitAt returns once
// ActivityReader is held at such a frame; the activity row is then checked while nothing moves,
// and storing that frame in go releases the reader. The fixture installs the reader in SetUp and
// stops the job before it removes the reader and the files. Gates has to come before Begin, or the
// reader may run past the frames.
const std::string kDots = "\xE2\x80\xA6";
// At the reader's 24 frames per second this is 50 seconds; gates at 300 and 900 fall at progress
// 0.25 and 0.75.
constexpr int32_t kJobFrames = 1200;

// Reading stops before each of these frames until the test lets it go.
struct ActivityGates {
    // Guards frames alone; the two atomics are read and written without it.
    std::mutex mutex;
    std::set<int32_t> frames;
    std::atomic<int32_t> waitingAt{-1};
    std::atomic<int32_t> go{-1}; // the gate that may pass
};
ActivityGates s_gates;

void ActivityThumb(int32_t frame, uint8_t* out)
{
    // Textured and different in every frame: a gradient moving with the frame
    // under a hashed grain.
    for (int p = 0; p < PictureConform::kThumbBytes; ++p) {
        uint32_t x = (uint32_t)(frame * 7919 + p * 104729);
        x ^= x >> 13, x *= 0x5bd1e995u, x ^= x >> 15;
        // The sum can reach 186 + 49 + 31 = 266, so the mask wraps the brightest values: 266
        // becomes 10.
        out[p] = (uint8_t)(((p % 32) * 6 + frame % 50 + (int)(x & 31)) & 0xff);
    }
}

// The path is ignored, so both movies deliver identical frames. When onFrame returns false the
// read ends there as failed, with no progress reported for that frame.
bool ActivityReader(const char*, const std::function<bool(double, const uint8_t*)>& onFrame,
                    const std::function<void(float)>& onProgress, VideoFrameStreamInfo& info)
{
    info.fpsNum = 24, info.fpsDen = 1;
    info.width = 256, info.height = 144;
    info.codec = "h264", info.decoder = "FFmpeg";
    uint8_t thumb[PictureConform::kThumbBytes];
    for (int32_t f = 0; f < kJobFrames; ++f) {
        bool gated;
        {
            std::lock_guard<std::mutex> lock(s_gates.mutex);
            // Finding a gate also removes it, so each armed frame holds the reader once. The lock
            // is needed because the test refills the set while the job runs.
            gated = s_gates.frames.erase(f) > 0;
        }
        if (gated) {
            s_gates.waitingAt.store(f);
            // Only the exact frame number opens a gate: a go of 300 left from the previous gate
            // still holds the reader at 900.
            while (s_gates.go.load() != f)
                std::this_thread::yield();
            s_gates.waitingAt.store(-1);
        }
        ActivityThumb(f, thumb);
        if (!onFrame(f / 24.0, thumb))
            return false;
        if (onProgress)
            onProgress((float)(f + 1) / (float)kJobFrames);
    }
    return true;
}

struct ActivityConformTest : testing::Test {
    std::filesystem::path dir;
    void SetUp() override
    {
        ResetSessionForTest();
        dir = std::filesystem::temp_directory_path() / ("tw_activity_job_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        PictureFingerprint::g_fingerprintReaderSeam = ActivityReader;
    }
    void TearDown() override
    {
        s_gates.go = -2;
        ConformStopJob();
        {
            std::lock_guard<std::mutex> lock(s_gates.mutex);
            // The gates outlive a test, and some can be left over: the first test also refills
            // them at the second movie's frame 900.
            s_gates.frames.clear();
        }
        ResetSessionForTest();
        PictureFingerprint::g_fingerprintReaderSeam = nullptr;
        std::filesystem::remove_all(dir);
    }
    std::string Movie(const std::string& name)
    {
        const std::string p = (dir / name).string();
        // The file holds only its own name as text. The temporary stream closes at the end of this
        // statement, so the file is complete before its path is returned.
        std::ofstream(p) << name;
        return p;
    }
    static void Gates(std::initializer_list<int32_t> frames)
    {
        std::lock_guard<std::mutex> lock(s_gates.mutex);
        s_gates.frames = frames;
        s_gates.go = -1;
    }
    // Spins without a time limit, so the frame must be armed and still ahead of the reader.
    static void WaitAt(int32_t frame)
    {
        while (s_gates.waitingAt.load() != frame)
            std::this_thread::yield();
    }
    static void Begin(const std::string& a, const std::string& b)
    {
        ConformRequest r;
        r.oldPicture = a;
        r.newPicture = b;
        ConformBegin(r);
    }
};

} // namespace

TEST_F(ActivityConformTest, EachPhaseShowsItsRowWithAProgressThatMoves)
{
    // Each movie is held twice: early and late.
    Gates({300, 900});
    Begin(Movie("a.mov"), Movie("b.mov"));
    for (const char* label : {"Reading the current picture", "Reading the new picture"}) {
        SCOPED_TRACE(label);
        float before = -1.0f;
        for (int32_t frame : {300, 900}) {
            WaitAt(frame);
            const ActivityNow a = CurrentActivity();
            EXPECT_TRUE(a.active);
            EXPECT_EQ(a.label, label + kDots);
            EXPECT_EQ(a.title, "Picture");
            // Held before frame 300, the reader has last reported frame 299 as (299 + 1) / 1200 =
            // 0.25, which equals 300 / 1200.
            EXPECT_NEAR(a.progress, (float)frame / (float)kJobFrames, 1e-6f);
            EXPECT_GT(a.progress, before);
            before = a.progress;
            EXPECT_EQ(a.cancelLabel, "Stop");
            EXPECT_TRUE((bool)a.cancel);
            if (frame == 900) {
                // The second movie's gates.
                std::lock_guard<std::mutex> lock(s_gates.mutex);
                // Refilled while the first movie is still held at 900, its own gates already used
                // up. After the release, the second movie could pass frame 300 before the set was
                // filled.
                s_gates.frames = {300, 900};
            }
            s_gates.go = frame;
        }
    }
    // Matching: read every "frame" until the job ends.
    bool matchingSeen = false;
    // Both start outside the range 0 to 1, so the first reading replaces them; high ends above low
    // only if two readings differed.
    float low = 2.0f, high = -1.0f;
    while (g_conformJob.state.load() == ConformJob::Running) {
        // One snapshot serves both the filter and the description, so a phase change in between
        // cannot mix them.
        const ActivityInputs in = ReadActivityInputs();
        if (in.conformState != 1 || in.conformPhase != ConformJob::Matching)
            continue;
        const ActivityNow a = DescribeActivity(in);
        EXPECT_EQ(a.label, "Matching" + kDots);
        EXPECT_EQ(a.title, "Matching");
        EXPECT_GE(a.progress, 0.0f);
        EXPECT_LE(a.progress, 1.0f);
        low = std::min(low, a.progress);
        high = std::max(high, a.progress);
        matchingSeen = true;
    }
    EXPECT_TRUE(matchingSeen);
    EXPECT_GT(high, low);
    g_conformJob.thread.Join();
    EXPECT_EQ(g_conformJob.state.load(), ConformJob::Finished);
    EXPECT_FALSE(CurrentActivity().active);

    // Finished under a blocking job: the waiting row, with nothing to stop.
    ui.busyRunning = true;
    const ActivityNow waiting = CurrentActivity();
    EXPECT_EQ(waiting.label, "The picture update waits for the export to finish");
    EXPECT_EQ(waiting.title, "Picture waits");
    EXPECT_FALSE((bool)waiting.cancel);
    // A landing deferred once its picture was up waits the same way.
    g_conformJob.state.store(ConformJob::Idle);
    // The job is idle now, so the row can come only from this pending landing.
    g_conformPending.valid = true;
    g_conformPending.deferred = true;
    EXPECT_EQ(CurrentActivity().label, "The picture update waits for the export to finish");
    ui.busyRunning = false;
    g_conformPending = ConformPending();
}

TEST_F(ActivityConformTest, StopEndsTheJobAndLeavesTheSessionAlone)
{
    eng.events.resize(2);
    eng.pictureEdl = "TITLE: kept";
    ui.videoPath = Movie("a.mov");
    Gates({500});
    Begin(ui.videoPath, Movie("b.mov"));
    WaitAt(500);
    CurrentActivity().cancel();
    // Released only after the cancel, so the flag is already up when frame 500 is delivered.
    s_gates.go = 500;
    while (g_conformJob.state.load() != ConformJob::Finished)
        std::this_thread::yield();
    g_conformJob.thread.Join();
    EXPECT_TRUE(g_conformJob.cancel.load());
    // The phase never moved on, so the second movie was not begun; Finished alone does not tell a
    // stopped job from a completed one.
    EXPECT_EQ(g_conformJob.phase.load(), ConformJob::ReadingCurrent);
    EXPECT_TRUE(g_conformJob.message.empty());
    EXPECT_TRUE(g_conformJob.map.regions.empty());
    EXPECT_EQ(eng.events.size(), 2u);
    EXPECT_EQ(eng.pictureEdl, "TITLE: kept");
    EXPECT_EQ(ui.videoPath, (dir / "a.mov").string());
}
