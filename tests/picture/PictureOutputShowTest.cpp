// The output put up and taken down under Xvfb through the test display: its
// failures with an output already up, the unchanged second show, a frame of
// a bars movie on the virtual screen, and nothing left behind by hide.
#include "picture/PictureOutputDisplays.h"
#include "picture/PictureOutputEngine.h"
#include "picture/PictureOutputSource.h"

#include "platform/PictureOutputWindow.h"
#include "platform/Window.h"
#include "platform/Worker.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/TestShell.h"
#include "tests/support/XvfbDisplay.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

struct PictureShowTest : ::testing::Test {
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
        pe::g_fragmentShaderForTests = nullptr;
        unsetenv(pe::kTestDisplayEnv);
        unsetenv(pe::kTraceEnv);
        xvfb.CloseWindow();
    }

    // The Xvfb monitor, which holds the main window.
    uint64_t MainDisplayId()
    {
        PictureDisplay d[16];
        const int n = PE_EnumerateDisplays(d, 16);
        for (int i = 0; i < n; i++)
            if (d[i].hasMainWindow)
                return d[i].id;
        return 0;
    }

    void ExpectNothingLeft()
    {
        const OutputWindow::LiveObjects now = OutputWindow::Live();
        EXPECT_EQ(now.textures, start.textures);
        EXPECT_EQ(now.buffers, start.buffers);
        EXPECT_EQ(now.programs, start.programs);
        EXPECT_EQ(now.fences, start.fences);
        EXPECT_FALSE(OutputWindow::IsOpen());
        for (const std::string& name : JoinableWorkers())
            EXPECT_EQ(name.rfind("picture", 0), std::string::npos) << name << " still runs";
        EXPECT_FALSE(PE_IsShown());
    }

    XvfbDisplay xvfb;
    OutputWindow::LiveObjects start;
};

} // namespace

TEST_F(PictureShowTest, ShowOpensTheOutputAndASecondShowKeepsIt)
{
    ASSERT_TRUE(PE_Show(pe::kTestDisplayId));
    EXPECT_TRUE(PE_IsShown());
    EXPECT_TRUE(OutputWindow::IsOpen());
    PictureStatus st;
    PE_GetStatus(st);
    EXPECT_TRUE(st.shown);
    EXPECT_EQ(st.displayId, pe::kTestDisplayId);
    EXPECT_EQ(st.width, pe::kTestDisplayWidth);
    EXPECT_EQ(st.height, pe::kTestDisplayHeight);
    EXPECT_EQ(st.outputBits, 8); // X11's default framebuffer
    EXPECT_EQ(st.refreshHz, 60.0);
    EXPECT_STREQ(st.error, "");
    // The test display stands for another monitor, though it shares Xvfb's one.
    EXPECT_FALSE(PE_OutputOnMainWindowDisplay());

    // The same display unchanged: nothing rebuilt, the statistics kept.
    pe::AddCounter(PictureCounter::FramesPresented, 5);
    const std::thread::id link = pe::S().linkThread.ThreadId();
    const OutputWindow::LiveObjects before = OutputWindow::Live();
    ASSERT_TRUE(PE_Show(pe::kTestDisplayId));
    PE_GetStatus(st);
    EXPECT_EQ(st.counters[(int)PictureCounter::FramesPresented], 5u);
    EXPECT_EQ(pe::S().linkThread.ThreadId(), link);
    EXPECT_EQ(OutputWindow::Live().textures, before.textures);

    // The refresh follower ticks at the display's rate.
    uint64_t ticks0, ticks1;
    {
        std::lock_guard<std::mutex> lock(pe::S().linkLock);
        ticks0 = pe::S().linkTicks;
    }
    usleep(100000);
    {
        std::lock_guard<std::mutex> lock(pe::S().linkLock);
        ticks1 = pe::S().linkTicks;
    }
    EXPECT_GE(ticks1 - ticks0, 3u);

    PE_Hide();
    PE_GetStatus(st);
    EXPECT_FALSE(st.shown);
    ExpectNothingLeft();
}

TEST_F(PictureShowTest, FailedShowsLeaveARunningOutputUp)
{
    ASSERT_TRUE(PE_Show(pe::kTestDisplayId));
    const uint64_t mainId = MainDisplayId();
    ASSERT_NE(mainId, 0u);

    struct Case {
        uint64_t id;
        const char* error;
    };
    const Case cases[] = {{12345, "that display is no longer connected"}, {mainId, "the main window is on that display"}};
    for (const Case& c : cases) {
        EXPECT_FALSE(PE_Show(c.id));
        PictureStatus st;
        PE_GetStatus(st);
        EXPECT_STREQ(st.error, c.error);
        EXPECT_TRUE(st.shown) << c.error;
        EXPECT_TRUE(PE_IsShown()) << c.error;
    }
    // A successful show empties the error.
    PE_Hide();
    ASSERT_TRUE(PE_Show(pe::kTestDisplayId));
    PictureStatus st;
    PE_GetStatus(st);
    EXPECT_STREQ(st.error, "");
}

TEST_F(PictureShowTest, ShaderFailureIsReportedAndTraced)
{
    char dir[] = "/tmp/tw_pe_trace_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string trace = std::string(dir) + "/trace.txt";
    setenv(pe::kTraceEnv, trace.c_str(), 1);
    pe::g_fragmentShaderForTests = "#version 330 core\nthis is not a shader\n";
    EXPECT_FALSE(PE_Show(pe::kTestDisplayId));
    PictureStatus st;
    PE_GetStatus(st);
    EXPECT_STREQ(st.error, "could not prepare the output shader");
    EXPECT_FALSE(st.shown);
    ExpectNothingLeft();
    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().rfind("E,shader,", 0), 0u) << text.str();
    pe::g_fragmentShaderForTests = nullptr;
    ASSERT_TRUE(PE_Show(pe::kTestDisplayId));
    unlink(trace.c_str());
    rmdir(dir);
}

TEST_F(PictureShowTest, ManyShowHideCyclesLeaveNothingBehind)
{
    const std::string movie = MovieFixture::Path(MovieFixture::Kind::H264Gop12);
    if (!movie.empty())
        PE_Open(movie.c_str()); // each show starts the decoder, each hide stops it
    for (int i = 0; i < 50; i++) {
        ASSERT_TRUE(PE_Show(pe::kTestDisplayId)) << "cycle " << i;
        EXPECT_EQ(pe::S().decoderThread.Joinable(), !movie.empty());
        PE_Hide();
        ExpectNothingLeft();
    }
    PE_Open(nullptr);
}

// Under LeakSanitizer: after many shows and hides, with the decoder started
// and stopped by each, nothing the program allocated is left unreachable.
// The GL driver stays loaded meanwhile, so its own blocks are not counted.
TEST_F(PictureShowTest, ManyShowHideCyclesLeakNothingOfTheProgramsOwn)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs LeakSanitizer: TW_SANITIZE=address,undefined";
#else
    const std::string movie = MovieFixture::Path(MovieFixture::Kind::H264Gop12);
    if (!movie.empty())
        PE_Open(movie.c_str());
    for (int i = 0; i < 30; i++) {
        ASSERT_TRUE(PE_Show(pe::kTestDisplayId)) << "cycle " << i;
        PE_Hide();
    }
    PE_Open(nullptr);
    ExpectNothingLeft();
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the leaks are listed above";
#endif
}

TEST_F(PictureShowTest, FirstFrameOfABarsMovieOnTheScreen)
{
    if (!TestShell::HaveTool("ffmpeg"))
        GTEST_SKIP() << "no ffmpeg tool";
    // 75 % bars, BT.709 video range, 8-bit 4:2:0, 4:3 so the 16:9 output pillarboxes it.
    const std::string movie = MovieFixture::Folder() + "/pe_bars_709.mkv";
    struct stat sb;
    if (stat(movie.c_str(), &sb) != 0) {
        ::mkdir(MovieFixture::Folder().c_str(), 0755);
        const std::string tmp = movie + ".tmp" + std::to_string((long)getpid()) + ".mkv";
        int status = -1;
        TestShell::Run("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                       "\"smptebars=size=320x240:rate=24:duration=0.2\" -vf "
                       "\"scale=out_color_matrix=bt709:out_range=tv,format=yuv420p\" -colorspace bt709 "
                       "-color_range tv -c:v ffv1 '" + tmp + "' 2>&1",
                       &status);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(rename(tmp.c_str(), movie.c_str()), 0);
    }
    pe::FfDecoder dec;
    pe::SourceFormat f;
    std::string error;
    ASSERT_TRUE(dec.Open(movie, f, error, false)) << error;
    EXPECT_EQ(f.matrix, 709);
    double t;
    ASSERT_EQ(dec.Read(t), 1);
    // Tightly packed copies of the three planes.
    std::vector<uint8_t> planes[3];
    const void* ptrs[3];
    for (int p = 0; p < 3; p++) {
        const int w = p == 0 ? f.lumaWidth : f.chromaWidth, h = p == 0 ? f.lumaHeight : f.chromaHeight;
        planes[p].resize((size_t)w * h);
        for (int y = 0; y < h; y++)
            memcpy(&planes[p][(size_t)y * w], dec.frame->data[p] + (size_t)y * dec.frame->linesize[p], (size_t)w);
        ptrs[p] = planes[p].data();
    }

    std::vector<uint8_t> before, after;
    int sw = 0, sh = 0;
    const float clear[4] = {0.1f, 0.2f, 0.3f, 1.0f};
    Window::Render(clear);
    Window::Present();
    ASSERT_TRUE(OutputWindow::ScreenImage(before, sw, sh));
    ASSERT_TRUE(PE_Show(pe::kTestDisplayId));
    ASSERT_TRUE(pe::PresentFrameForTests(f, ptrs, 0));
    ASSERT_TRUE(OutputWindow::ScreenImage(after, sw, sh));
    ASSERT_EQ(before.size(), after.size());
    const std::string png = MovieFixture::Folder() + "/pe_output_screen.png";
    Window::WritePng(png, after, sw, sh);

    // The output sits at the screen's origin: 640 x 360, the 4:3 picture
    // 480 wide in the middle, 80 black columns each side.
    const int W = pe::kTestDisplayWidth, H = pe::kTestDisplayHeight;
    auto at = [&](int x, int y) { return &after[((size_t)y * sw + x) * 4]; };
    for (int y = 0; y < H; y += 7) {
        for (int x : {0, 40, 79, 560, 600, 639}) {
            const uint8_t* p = at(x, y);
            EXPECT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0) << "pillarbox at " << x << "," << y << " in " << png;
        }
    }
    // The top two thirds of FFmpeg's SMPTE bars are the seven 75 % bars. The
    // movie's own codes are a few steps off them (the bars are made in BT.601
    // and converted), so FFmpeg's BT.709 decode of the same frame is the
    // reference; the bars' nominal colours hold within a wider margin.
    const std::string rgbPath = MovieFixture::Folder() + "/pe_bars_709_" + std::to_string((long)getpid()) + ".rgb";
    int status = -1;
    TestShell::Run("ffmpeg -hide_banner -loglevel error -nostdin -y -i '" + movie +
                       "' -frames:v 1 -vf \"scale=in_color_matrix=bt709:in_range=tv:flags=neighbor+accurate_rnd+"
                       "full_chroma_int\" -pix_fmt rgb24 -f rawvideo '" + rgbPath + "' 2>&1",
                   &status);
    ASSERT_EQ(status, 0);
    std::ifstream rgbIn(rgbPath, std::ios::binary);
    const std::vector<uint8_t> ref((std::istreambuf_iterator<char>(rgbIn)), std::istreambuf_iterator<char>());
    unlink(rgbPath.c_str());
    ASSERT_EQ(ref.size(), 320u * 240 * 3);
    const double bars[7][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                               {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};
    for (int b = 0; b < 7; b++) {
        const int sx = (int)((b + 0.5) * 320 / 7), sy = 60;
        const uint8_t* p = at(80 + sx * 480 / 320, sy * H / 240);
        const uint8_t* r = &ref[((size_t)sy * 320 + sx) * 3];
        for (int k = 0; k < 3; k++) {
            EXPECT_NEAR(p[k], r[k], 3.0) << "bar " << b << " channel " << k << " in " << png;
            EXPECT_NEAR(p[k], bars[b][k], 6.0) << "bar " << b << " channel " << k << " in " << png;
        }
    }
    // The main window's pixels outside the output did not change.
    int changed = 0;
    for (int y = 0; y < sh; y += 3)
        for (int x = 0; x < sw; x += 3) {
            if (x < W && y < H)
                continue;
            const size_t i = ((size_t)y * sw + x) * 4;
            changed += memcmp(&before[i], &after[i], 3) != 0;
        }
    EXPECT_EQ(changed, 0);
}
