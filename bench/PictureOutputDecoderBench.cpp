// The picture output's decoder under Xvfb (uploads need the output's GL
// context pair): frames per second through FfDecoder::Read and the planar
// upload at 1080p and 2160p, beside `ffmpeg -threads 2 -f null` on the same
// movie; and how long a seek takes until the wanted picture is in the ring,
// for random seeks and one-frame steps back, on key-frame intervals of 12 and
// 250. Each runs pinned to two cores and unpinned. The movies are made by the
// ffmpeg tool on first use into the fixture folder.
//
// 2160p is recorded, not expected to reach real time on two cores.
#include "BenchProcess.h"

#include "picture/PictureOutputDecoder.h"
#include "picture/PictureOutputEngine.h"
#include "platform/PictureOutputWindow.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/TestShell.h"
#include "tests/support/XvfbDisplay.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

enum OutCodec : int { kOutH264 = 0, kOutProRes, kOutDNxHD, kOutHevc10 };

const char* OutCodecName(int codec)
{
    static const char* const names[] = {"h264", "prores 422 hq", "dnxhd", "hevc main 10"};
    return names[std::clamp(codec, 0, 3)];
}

// One second at 1080p, half a second at 2160p (24 fps).
std::string OutMoviePath(int codec, bool uhd)
{
    const std::string size = uhd ? "3840x2160" : "1920x1080";
    const std::string dur = uhd ? "0.5" : "1";
    const std::string src = "-f lavfi -i testsrc2=s=" + size + ":r=24:d=" + dur + " ";
    const std::string tag = uhd ? "2160" : "1080";
    switch (codec) {
    case kOutH264:
        return MovieFixture::Custom("out_" + tag + "_h264.mp4", src + "-c:v libx264 -preset veryfast -pix_fmt yuv420p ");
    case kOutProRes:
        return MovieFixture::Custom("out_" + tag + "_prores.mov", src + "-c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le ");
    case kOutDNxHD:
        // DNxHD proper is 1080 only; DNxHR HQ carries the same codec at 2160p.
        return MovieFixture::Custom("out_" + tag + "_dnxhd.mov", src + (uhd ? "-c:v dnxhd -profile:v dnxhr_hq -pix_fmt yuv422p "
                                                                            : "-c:v dnxhd -b:v 36M -pix_fmt yuv422p "));
    default:
        return MovieFixture::Custom("out_" + tag + "_hevc10.mp4",
                                    src + "-c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p10le "
                                          "-tag:v hvc1 ");
    }
}

// Ten seconds of 1080p H.264 with a key frame every `gop` frames.
std::string OutSeekMoviePath(int gop)
{
    return MovieFixture::Custom("out_seek_1080_gop" + std::to_string(gop) + ".mp4",
                                "-f lavfi -i testsrc2=s=1920x1080:r=24:d=10 -c:v libx264 -preset veryfast -g " +
                                    std::to_string(gop) + " -keyint_min " + std::to_string(gop) +
                                    " -sc_threshold 0 -bf 2 -pix_fmt yuv420p ");
}

// The output's context pair on a small Xvfb window, the decoder's context
// current on the bench thread.
struct OutGpu {
    std::unique_ptr<XvfbDisplay> xvfb;
    bool ok = false;
    std::string why;
    OutGpu()
    {
        xvfb = std::make_unique<XvfbDisplay>();
        std::string error;
        if (!xvfb->ok || !xvfb->OpenWindow("bench", error)) {
            why = "no Xvfb window: " + error;
            return;
        }
        OutputWindow::Placement where;
        where.windowed = true;
        where.width = 64;
        where.height = 36;
        if (!OutputWindow::Open(where, error) || !OutputWindow::MakeDecoderCurrent(true)) {
            why = "no output context: " + error;
            return;
        }
        ok = true;
    }
    ~OutGpu()
    {
        {
            pe::State& s = pe::S();
            std::lock_guard<std::mutex> lock(s.ringLock);
            s.slots.clear();
            s.formatValid = false;
        }
        if (ok)
            OutputWindow::MakeDecoderCurrent(false);
        OutputWindow::Close();
        xvfb->CloseWindow();
    }
};

void BM_PictureOutputDecodeUpload(benchmark::State& state)
{
    const int codec = (int)state.range(0);
    const bool uhd = state.range(1) != 0;
    const bool pinned = state.range(2) != 0;
    const std::string path = OutMoviePath(codec, uhd);
    if (path.empty()) {
        state.SkipWithError("the ffmpeg tool cannot make the movie");
        return;
    }
    BenchTwoCores pin(pinned);
    OutGpu gpu;
    if (!gpu.ok) {
        state.SkipWithError(gpu.why.c_str());
        return;
    }
    int64_t frames = 0;
    double cpu = 0.0, wall = 0.0;
    for (auto _ : state) {
        const double c0 = BenchCpuSeconds(RUSAGE_SELF);
        const auto w0 = std::chrono::steady_clock::now();
        pe::FfDecoder dec;
        pe::SourceFormat format;
        std::string error;
        if (!dec.Open(path, format, error, false)) {
            state.SkipWithError(error.c_str());
            return;
        }
        std::shared_ptr<pe::Frame> frame;
        double t = 0.0;
        while (dec.Read(t) == 1) {
            pe::SourceFormat pic = format;
            pic.lumaWidth = dec.frame->width;
            pic.lumaHeight = dec.frame->height;
            if (!pe::FfDecoder::DescribePixels(dec.frame->format, pic, error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            const uint8_t* planes[3] = {dec.frame->data[0], dec.frame->data[1], dec.frame->data[2]};
            const int32_t strides[3] = {dec.frame->linesize[0], dec.frame->linesize[1], dec.frame->linesize[2]};
            frame = pe::UploadPlanar(std::move(frame), pic, planes, strides);
            if (!frame) {
                state.SkipWithError("the upload failed");
                return;
            }
            frames++;
        }
        // The last upload has reached the GPU before the clock stops.
        pe::FrameWaitUploaded(*frame, 5000000000ull);
        frame.reset();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        cpu += BenchCpuSeconds(RUSAGE_SELF) - c0;
    }
    state.counters["frames/s"] = frames / std::max(wall, 1e-9);
    state.counters["cpu ms/frame"] = 1000.0 * cpu / std::max<double>((double)frames, 1);
    state.SetLabel(std::string(OutCodecName(codec)) + (uhd ? " 2160p" : " 1080p") + (pinned ? ", 2 cores" : ", unpinned"));
}

// The same movies through the ffmpeg tool, decoding only.
void BM_PictureOutputDecodeFfmpegTool(benchmark::State& state)
{
    const int codec = (int)state.range(0);
    const bool uhd = state.range(1) != 0;
    const bool pinned = state.range(2) != 0;
    const std::string path = OutMoviePath(codec, uhd);
    if (path.empty() || !TestShell::HaveTool("ffmpeg")) {
        state.SkipWithError("no ffmpeg tool");
        return;
    }
    BenchTwoCores pin(pinned);
    const std::string cmd = std::string(pinned ? "taskset -c " + pin.cores + " " : "") +
                            "ffmpeg -hide_banner -loglevel error -nostdin -threads 2 -i '" + path +
                            "' -an -f null - 2>&1";
    const double frames = uhd ? 12.0 : 24.0;
    double wall = 0.0, cpu = 0.0;
    int64_t runs = 0;
    for (auto _ : state) {
        const double c0 = BenchCpuSeconds(RUSAGE_CHILDREN);
        const auto w0 = std::chrono::steady_clock::now();
        int status = 0;
        TestShell::Run(cmd, &status);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        cpu += BenchCpuSeconds(RUSAGE_CHILDREN) - c0;
        if (status != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        runs++;
    }
    state.counters["frames/s"] = frames * (double)runs / std::max(wall, 1e-9);
    state.counters["cpu ms/frame"] = 1000.0 * cpu / std::max(frames * (double)runs, 1.0);
    state.SetLabel(std::string(OutCodecName(codec)) + (uhd ? " 2160p" : " 1080p") +
                   (pinned ? ", 2 cores" : ", unpinned") + ", ffmpeg -threads 2 -f null");
}

// Milliseconds from a new wanted time until its picture is in the ring, for
// random seeks (range 2 = 0) or one-frame steps back while stopped (1).
void BM_PictureOutputSeekLatency(benchmark::State& state)
{
    const int gop = (int)state.range(0);
    const bool pinned = state.range(1) != 0;
    const bool stepBack = state.range(2) != 0;
    const std::string path = OutSeekMoviePath(gop);
    if (path.empty()) {
        state.SkipWithError("the ffmpeg tool cannot make the movie");
        return;
    }
    BenchTwoCores pin(pinned);
    OutGpu gpu;
    if (!gpu.ok) {
        state.SkipWithError(gpu.why.c_str());
        return;
    }
    pe::State& s = pe::S();
    {
        std::lock_guard<std::mutex> lock(s.transportLock);
        s.transportValid = false;
    }
    pe::DecoderRun run;
    if (!pe::DecoderOpen(run, path, 0)) {
        state.SkipWithError("the output cannot open the movie");
        return;
    }
    const double fd = run.fd;
    auto holds = [&](double T) {
        std::lock_guard<std::mutex> lock(s.ringLock);
        const int at = pe::RingBestSlot(s, T);
        return at >= 0 && s.slots[(size_t)at].time + 1.02 * fd > T + 0.0001;
    };
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> frameOf(0, 9 * 24);
    std::vector<double> ms;
    double T = 5.0;
    for (auto _ : state) {
        if (stepBack) {
            T -= fd;
            if (T < 1.0)
                T = 9.0;
        } else {
            T = (frameOf(rng) + 0.5) * fd;
        }
        s.targetTime.store(T);
        s.targetPlaying.store(false);
        const auto t0 = std::chrono::steady_clock::now();
        for (int pass = 0; pass < 5000 && !holds(T); pass++)
            pe::DecoderPass(run);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        // Let the decoder finish what it does around T (read-ahead, backfill)
        // outside the timing, as it would between user steps.
        state.PauseTiming();
        for (int pass = 0; pass < 500; pass++) {
            const int sleep = pe::DecoderPass(run);
            if (sleep == pe::kDecoderIdleMs || sleep == pe::kDecoderNothingMs)
                break;
        }
        state.ResumeTiming();
    }
    pe::DecoderClose(run);
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        state.counters["p50 ms"] = ms[ms.size() / 2];
        state.counters["p95 ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
        state.counters["max ms"] = ms.back();
    }
    state.SetLabel("gop " + std::to_string(gop) + (stepBack ? ", step back" : ", random seek") +
                   (pinned ? ", 2 cores" : ", unpinned"));
}

} // namespace

BENCHMARK(BM_PictureOutputDecodeUpload)
    ->ArgsProduct({{kOutH264, kOutProRes, kOutDNxHD, kOutHevc10}, {0, 1}, {1, 0}})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PictureOutputDecodeFfmpegTool)
    ->ArgsProduct({{kOutH264, kOutProRes, kOutDNxHD, kOutHevc10}, {0, 1}, {1, 0}})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PictureOutputSeekLatency)
    ->ArgsProduct({{12, 250}, {1, 0}, {0, 1}})
    ->Iterations(40)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
