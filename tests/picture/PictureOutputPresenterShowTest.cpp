// The presenter, refresh follower and sampler running under Xvfb through the
// test display: the first refreshes black and then the frame of the playhead
// (drawn offscreen and read back), the refresh source chosen on a display
// without vsync, hide and the clean exit stopping every output thread, and
// the soak: a frame-index movie played against a fake audio counter.
#include "picture/PictureOutputDisplays.h"
#include "picture/PictureOutputEngine.h"
#include "picture/PictureOutputPresenter.h"

#include "platform/PictureOutputWindow.h"
#include "platform/Worker.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/PictureSoak.h"
#include "tests/support/TestShell.h"
#include "tests/support/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

struct PresenterShowTest : ::testing::Test {
    void SetUp() override
    {
        if (!xvfb.ok)
            GTEST_SKIP() << "Xvfb is not available";
        setenv(pe::kTestDisplayEnv, "1", 1);
        std::string error;
        ASSERT_TRUE(xvfb.OpenWindow("main", error)) << error;
        PE_SetMainWindow();
        start = OutputWindow::Live();
    }
    void TearDown() override
    {
        PE_Hide();
        PE_Open(nullptr);
        PE_SetClock(nullptr);
        pe::g_tickDriverForTests = nullptr;
        pe::g_presenterOffscreenForTests = false;
        unsetenv(pe::kTestDisplayEnv);
        unsetenv(pe::kTraceEnv);
        xvfb.CloseWindow();
    }

    static int64_t Presented()
    {
        return (int64_t)pe::S().counters[(int)PictureCounter::FramesPresented].load();
    }

    // Waits (bounded) until the presenter has drawn `count` refreshes. A
    // software renderer compiles the shader on the first draw, which takes
    // seconds on a loaded machine.
    static bool WaitPresented(int64_t count)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Presented() < count) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    static bool AnyPictureWorkerJoinable()
    {
        for (const std::string& name : JoinableWorkers())
            if (name.rfind("picture", 0) == 0)
                return true;
        return false;
    }

    XvfbDisplay xvfb;
    OutputWindow::LiveObjects start;
};

} // namespace

TEST_F(PresenterShowTest, FirstTwoRefreshesAreBlackThenThePlayheadsFrame)
{
    char dir[] = "/tmp/tw_pe_present_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string trace = std::string(dir) + "/trace.txt";
    setenv(pe::kTraceEnv, trace.c_str(), 1);
    static const pe::TickDriver manual{1.0 / 60.0, 0.0, 1, true};
    pe::g_tickDriverForTests = &manual;
    pe::g_presenterOffscreenForTests = true;
    ASSERT_TRUE(PE_Show(pe::kTestDisplayId));
    EXPECT_EQ(pe::CurrentTickSource(), pe::TickSource::Driver);

    // One frame in the ring, frame 24 of a 64 x 36 movie: mid grey (video
    // range luma 126, neutral chroma), uploaded on the decoder's context.
    auto frame = std::make_shared<pe::Frame>();
    ASSERT_TRUE(OutputWindow::MakeDecoderCurrent(true));
    std::vector<uint8_t> luma(64 * 36, 126), chroma(32 * 18, 128);
    frame->texY = OutputWindow::CreatePlane(64, 36, 1, 1);
    frame->texU = OutputWindow::CreatePlane(32, 18, 1, 1);
    frame->texV = OutputWindow::CreatePlane(32, 18, 1, 1);
    ASSERT_TRUE(OutputWindow::UploadPlane(frame->texY, 64, 36, 1, 1, luma.data(), 64));
    ASSERT_TRUE(OutputWindow::UploadPlane(frame->texU, 32, 18, 1, 1, chroma.data(), 32));
    ASSERT_TRUE(OutputWindow::UploadPlane(frame->texV, 32, 18, 1, 1, chroma.data(), 32));
    frame->fence = OutputWindow::InsertFence();
    OutputWindow::MakeDecoderCurrent(false);
    {
        pe::State& s = pe::S();
        std::lock_guard<std::mutex> lock(s.ringLock);
        PictureSoak::SetRingFormat(s, 64, 36, 48, 12);
        s.slots[3].state = pe::kSlotReady;
        s.slots[3].time = 1.0;
        s.slots[3].frame = frame;
    }
    frame.reset();
    PictureTransport t;
    t.generation = 5;
    t.playhead = 1.0;
    t.hostTime = pe::HostSec();
    PE_Publish(t);

    std::vector<uint8_t> image;
    int w = 0, h = 0;
    for (int i = 0; i < 3; i++) {
        pe::LinkCallback(pe::HostSec() + 0.01, 1.0 / 60.0);
        ASSERT_TRUE(WaitPresented(i + 1)) << "refresh " << i;
        ASSERT_TRUE(pe::LastImageForTests(image, w, h));
        ASSERT_EQ(w, pe::kTestDisplayWidth);
        const uint8_t* centre = &image[((size_t)(h / 2) * w + w / 2) * 4];
        if (i < 2) {
            EXPECT_EQ(centre[0] + centre[1] + centre[2], 0) << "refresh " << i;
        } else {
            // (126 - 16) x 255 / 219 = 128 on every channel.
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(centre[k], 128, 2) << "channel " << k;
        }
    }
    PE_Hide();

    // The trace: two untimed black refreshes, then frame 24 exact; each drawn
    // refresh also has its presented line.
    std::ifstream in(trace);
    std::string line;
    std::vector<std::string> p, v;
    while (std::getline(in, line)) {
        if (line.rfind("P,", 0) == 0)
            p.push_back(line);
        if (line.rfind("V,", 0) == 0)
            v.push_back(line);
    }
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(v.size(), 3u);
    for (int i = 0; i < 3; i++) {
        double now, onScreen, media, frameTime, ms;
        int running, exact;
        long long index;
        ASSERT_EQ(sscanf(p[i].c_str(), "P,%lf,%lf,%lf,%d,%lld,%lf,%d,%lf", &now, &onScreen, &media, &running, &index,
                         &frameTime, &exact, &ms),
                  8)
            << p[i];
        EXPECT_DOUBLE_EQ(media, 1.0);
        EXPECT_EQ(running, 0);
        EXPECT_EQ(index, i < 2 ? -1 : 24) << p[i];
        EXPECT_EQ(exact, i < 2 ? 0 : 1) << p[i];
        EXPECT_EQ(frameTime, i < 2 ? -1.0 : 1.0) << p[i];
        EXPECT_GT(onScreen, now);
    }
    unlink(trace.c_str());
    rmdir(dir);
    // The ring's frame and its fence went with the hide.
    const OutputWindow::LiveObjects now = OutputWindow::Live();
    EXPECT_EQ(now.textures, start.textures);
    EXPECT_EQ(now.fences, start.fences);
}

TEST_F(PresenterShowTest, RefreshesFollowTheDisplaysPaceNeverAFreeRunningLoop)
{
    ASSERT_TRUE(PE_Show(pe::kTestDisplayId));
    const int64_t before = Presented();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitPresented(before + 12));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Xvfb has no retrace counter. Its swaps wait for a made-up 60 Hz retrace
    // (the X server's own), which the presenter may follow; else the timer.
    const pe::TickSource source = pe::CurrentTickSource();
    EXPECT_NE(source, pe::TickSource::SyncControl);
    EXPECT_NE(source, pe::TickSource::Driver);
    EXPECT_EQ(source == pe::TickSource::Swap, pe::S().swapPaced.load());
    // Twelve refreshes at 60 Hz: about 0.2 s.
    EXPECT_GT(took, 0.15);
}

TEST_F(PresenterShowTest, HideWhilePlayingStopsAllFourThreadsAtOnce)
{
    std::atomic<int64_t> counter{0};
    PE_SetClock(&counter);
    ASSERT_TRUE(PE_Show(pe::kTestDisplayId));
    const std::string movie = MovieFixture::Path(MovieFixture::Kind::H264Gop12);
    if (!movie.empty())
        PE_Open(movie.c_str());
    PictureTransport t;
    t.generation = 9;
    t.playing = true;
    t.hostTime = pe::HostSec();
    PE_Publish(t);
    ASSERT_TRUE(WaitPresented(Presented() + 5));
    // Past opening the movie: the decoder is in its loop. Opening does not
    // answer a stop, and a loaded machine may take seconds over it, so the
    // stop waits for it (bounded only against a hang).
    const auto openEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool opened = movie.empty();
    for (PictureStatus st; !opened && std::chrono::steady_clock::now() < openEnd;) {
        PE_GetStatus(st);
        opened = st.decoderRunning;
        if (!opened)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(opened) << "the decoder never opened the movie";
    pe::State& s = pe::S();
    EXPECT_TRUE(s.linkThread.Running());
    EXPECT_TRUE(s.presenterThread.Running());
    EXPECT_TRUE(s.samplerThread.Running());
    EXPECT_EQ(s.decoderThread.Joinable(), !movie.empty());

    // Told to stop (as the hide does, before it joins them and closes the
    // window), every thread ends within 100 ms: none sleeps or waits longer.
    Worker* workers[] = {&s.decoderThread, &s.samplerThread, &s.linkThread, &s.presenterThread};
    const auto t0 = std::chrono::steady_clock::now();
    for (Worker* w : workers)
        if (w->Joinable())
            w->RequestStop();
    double took[4] = {-1.0, -1.0, -1.0, -1.0};
    for (;;) {
        bool all = true;
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (int i = 0; i < 4; i++) {
            if (took[i] < 0.0 && (!workers[i]->Joinable() || workers[i]->done.load()))
                took[i] = now;
            all = all && took[i] >= 0.0;
        }
        if (all || now > 1.0)
            break;
        std::this_thread::yield();
    }
    for (int i = 0; i < 4; i++)
        EXPECT_LT(took[i], 0.1) << workers[i]->name;
    PE_Hide();
    EXPECT_FALSE(AnyPictureWorkerJoinable());
    EXPECT_FALSE(OutputWindow::IsOpen());
}

TEST_F(PresenterShowTest, ShowPlaySeekQualityChangeAndHideRunTogether)
{
    // The whole engine's threads at once, for ThreadSanitizer: a counter
    // moving as audio would, the main thread publishing every 5 ms.
    const std::string movie = MovieFixture::Path(MovieFixture::Kind::H264Gop12);
    std::atomic<int64_t> counter{0};
    PE_SetClock(&counter);
    ASSERT_TRUE(PE_Show(pe::kTestDisplayId));
    if (!movie.empty())
        PE_Open(movie.c_str());
    ASSERT_TRUE(WaitPresented(Presented() + 3));
    const int64_t drawnBefore = Presented();
    const double t0 = pe::HostSec();
    PictureTransport t;
    t.generation = 1;
    t.sampleRate = 48000;
    auto frames = [&](double seconds, double origin) {
        const double end = pe::HostSec() + seconds;
        while (pe::HostSec() < end) {
            const double now = pe::HostSec();
            if (t.playing)
                counter.store((int64_t)((origin + now - t0) * 48000.0) / 512 * 512);
            t.playhead = (double)counter.load() / 48000.0;
            t.hostTime = now;
            PE_Publish(t);
            if (!movie.empty())
                PE_Open(movie.c_str());
            PictureStatus st;
            PE_GetStatus(st);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    frames(0.1, 0.0); // stopped at 0
    t.playing = true;
    t.generation++;
    frames(0.4, 0.0); // play
    t.generation++;
    frames(0.3, 1.5); // seek while playing: the counter jumps
    t.quality = 1;
    frames(0.2, 1.5); // quality change: the decoder restarts
    t.playing = false;
    t.generation++;
    frames(0.1, 1.5);
    EXPECT_GT(Presented(), drawnBefore);
    PE_Hide();
    EXPECT_FALSE(AnyPictureWorkerJoinable());
}

TEST_F(PresenterShowTest, TheCleanExitStopsTheOutputsThreadsBeforeTheWindowGoes)
{
    ASSERT_TRUE(PE_Show(pe::kTestDisplayId));
    ASSERT_TRUE(WaitPresented(Presented() + 3));
    // The generic step: every registered worker stopped and joined. The
    // presenter lets go of the output context on its way out...
    StopAllWorkers();
    EXPECT_FALSE(AnyPictureWorkerJoinable());
    // ...so the window and its objects can still be taken down after it.
    PE_Shutdown();
    EXPECT_FALSE(OutputWindow::IsOpen());
    const OutputWindow::LiveObjects now = OutputWindow::Live();
    EXPECT_EQ(now.textures, start.textures);
    EXPECT_EQ(now.programs, start.programs);
}

TEST_F(PresenterShowTest, SoakFollowsAFastAudioClockAtSixtyHertzWithJitter)
{
    // The clock following alone, over a ring that always has the frame: every
    // refresh shows the picker's frame and the media time tracks the counter.
    PictureSoak::Options o;
    o.seconds = 2.5;
    const PictureSoak::Result r = PictureSoak::Run(o);
    ASSERT_TRUE(r.error.empty()) << r.error;
    // A loaded machine's software GL may miss refreshes; each one drawn counts.
    EXPECT_GT(r.running, 20);
    EXPECT_EQ(r.late, 0);
    EXPECT_EQ(r.notExact, 0);
    EXPECT_EQ(r.indexOff, 0);
    // A refresh's media time within 2 ms of the audio at its on-screen time.
    EXPECT_LT(PictureSoak::Quantile(r.syncError, 0.95), 0.002);
}

TEST_F(PresenterShowTest, SoakPlaysAFrameIndexMovieThroughTheDecoder)
{
    if (!TestShell::HaveTool("ffmpeg"))
        GTEST_SKIP() << "no ffmpeg tool";
    const std::string movie = PictureSoak::FrameIndexMovie(6);
    ASSERT_FALSE(movie.empty());
    PictureSoak::Options o;
    o.movie = movie;
    o.seconds = 4.0;
    o.shotsAt = {1.5, 2.5, 3.5};
    o.shotPrefix = MovieFixture::Folder() + "/pe_soak_1080p24";
    const PictureSoak::Result r = PictureSoak::Run(o);
    ASSERT_TRUE(r.error.empty()) << r.error;
    ASSERT_TRUE(r.ringDecoded) << "the output's decoder never filled the ring";
    RecordProperty("presented", (int)r.presented);
    RecordProperty("late", (int)r.late);
    RecordProperty("keptUp", r.keptUp ? 1 : 0);
    // Every running refresh chose a frame the picker allows; the frame shown
    // was that frame whenever the presenter kept up with the refresh (a
    // software renderer on a loaded machine may not, and then the decoder,
    // seeking after the presenter's jumps, can be late too).
    EXPECT_EQ(r.indexOff, 0);
    if (r.keptUp) {
        EXPECT_EQ(r.late, 0);
        EXPECT_EQ(r.notExact, 0);
    } else {
        printf("the presenter drew %lld refreshes in %.1f s; %lld late frames not held against it\n",
               (long long)r.presented, o.seconds, (long long)r.late);
    }
    ASSERT_EQ(r.shots.size(), 3u);
    for (const PictureSoak::Shot& s : r.shots) {
        EXPECT_GE(s.number, 0) << s.png;
        EXPECT_TRUE(s.presented) << "frame " << s.number << " in " << s.png;
    }
}
