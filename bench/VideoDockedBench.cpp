// The docked movie's decode worker at 1080p, under Xvfb (the upload needs a
// window): frames decoded, converted and uploaded per second, beside the
// ffmpeg tool decoding the same file on two threads and a slice-threaded
// decoder; seek latency for random seeks and one-frame steps back; and the
// A/V error of the frames shown against a fake audio clock over a minute.
// Pinned rows run the process on two cores, as on a busy machine. Times are
// CPU time of the whole process unless the row says wall. The movies are
// made at run time by the ffmpeg tool (the first run takes a minute).
#include "bench/BenchProcess.h"
#include "picture/FFDecode.h"
#include "picture/VideoDecodeWorker.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPacer.h"
#include "picture/VideoPlanes.h"
#include "picture/VideoPlayer.h"
#include "platform/Window.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/PictureSoundPulseRun.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestShell.h"
#include "tests/support/XvfbDisplay.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

enum DockedMovie : int { kDockedH264Gop250 = 0, kDockedH264Gop12, kDockedProRes, kDockedDNxHD, kDockedSync60 };

std::string DockedMoviePath(int which)
{
    switch (which) {
    case kDockedH264Gop250:
        return MovieFixture::Custom("docked_1080_h264_gop250_noise.mp4",
                                    "-f lavfi -i \"testsrc2=s=1920x1080:r=24:d=12,noise=alls=12:allf=t\" -c:v libx264 "
                                    "-preset veryfast -b:v 20M -maxrate 20M -bufsize 40M -g 250 -keyint_min 250 "
                                    "-sc_threshold 0 -pix_fmt yuv420p ");
    case kDockedH264Gop12:
        return MovieFixture::Custom("docked_1080_h264_gop12_noise.mp4",
                                    "-f lavfi -i \"testsrc2=s=1920x1080:r=24:d=12,noise=alls=12:allf=t\" -c:v libx264 "
                                    "-preset veryfast -b:v 20M -maxrate 20M -bufsize 40M -g 12 -bf 2 -pix_fmt yuv420p ");
    case kDockedProRes:
        return MovieFixture::Custom("docked_1080_prores_hq.mov", "-f lavfi -i testsrc2=s=1920x1080:r=24:d=5 -c:v "
                                                                 "prores_ks -profile:v 3 -pix_fmt yuv422p10le ");
    case kDockedDNxHD:
        return MovieFixture::Custom("docked_1080_dnxhd.mov",
                                    "-f lavfi -i testsrc2=s=1920x1080:r=24:d=5 -c:v dnxhd -b:v 36M -pix_fmt yuv422p ");
    default:
        return MovieFixture::Custom("docked_sync_60s.mp4",
                                    "-f lavfi -i testsrc2=s=320x180:r=24:d=62 -c:v libx264 -preset ultrafast -g 48 "
                                    "-pix_fmt yuv420p ");
    }
}

// The clock rows' movies: small pictures, so the decode never holds the
// clock back, `seconds` of play plus two at the rate the row names.
struct SyncRate {
    const char* ffmpeg; // the rate as the ffmpeg tool takes it
    const char* name;
};
const SyncRate kSyncRates[] = {{"24", "24"}, {"24000/1001", "23.976"}, {"25", "25"}, {"60000/1001", "59.94"}};

const SyncRate& SyncRateOf(int64_t which) { return kSyncRates[std::clamp<int64_t>(which, 0, 3)]; }

std::string SyncMoviePath(int64_t seconds, int64_t rate)
{
    if (seconds == 60 && rate == 0)
        return DockedMoviePath(kDockedSync60);
    const SyncRate& r = SyncRateOf(rate);
    std::string tag = r.name;
    std::replace(tag.begin(), tag.end(), '.', '_');
    return MovieFixture::Custom("docked_sync_" + std::to_string(seconds) + "s_" + tag + ".mp4",
                                std::string("-f lavfi -i testsrc2=s=320x180:r=") + r.ffmpeg +
                                    ":d=" + std::to_string(seconds + 2) +
                                    " -c:v libx264 -preset ultrafast -g 48 -pix_fmt yuv420p ");
}

// The busy rows' movie: 1280x720 H.264 at 24 fps, `seconds` of play plus two.
std::string DockedHdSyncMoviePath(int64_t seconds)
{
    return MovieFixture::Custom("docked_sync_" + std::to_string(seconds) + "s_720_h264.mp4",
                                "-f lavfi -i \"testsrc2=s=1280x720:r=24:d=" + std::to_string(seconds + 2) +
                                    ",noise=alls=12:allf=t\" -c:v libx264 -preset veryfast -b:v 8M -g 48 "
                                    "-pix_fmt yuv420p ");
}

std::string SyncLabel(const char* clock, int64_t seconds, int64_t rate)
{
    const std::string length = seconds % 60 == 0 && seconds > 60 ? std::to_string(seconds / 60) + " min"
                                                                   : std::to_string(seconds) + " s";
    return std::string(clock) + ", " + length + " at 60 Hz, " + SyncRateOf(rate).name + " fps movie";
}

const char* DockedMovieName(int which)
{
    static const char* const names[] = {"h264 gop 250", "h264 gop 12", "prores 422 hq", "dnxhd", "sync 60 s"};
    return names[std::clamp(which, 0, 4)];
}

// The movie loaded into `video` on an Xvfb window, with the loader's lines
// kept out of the report.
struct DockedSession {
    std::unique_ptr<XvfbDisplay> xvfb;
    bool ok = false;
    std::string why;

    explicit DockedSession(const std::string& path)
    {
        xvfb = std::make_unique<XvfbDisplay>();
        std::string error;
        if (!xvfb->ok || !xvfb->OpenWindow("bench", error)) {
            why = "no Xvfb window: " + error;
            return;
        }
        video.device = Window::GraphicsContext();
        {
            BenchMuteStdout mute;
            int32_t state = VideoStartLoad(path) ? 1 : 3;
            while (state == 1) {
                ::usleep(2000);
                state = VideoPollLoad();
            }
            ok = state == 2 && VideoTakePending(video, VideoPendingPlayer());
        }
        if (!ok)
            why = "the movie did not load";
        VideoPaceTestDrive(true);
    }
    ~DockedSession()
    {
        VideoPaceTestDrive(false);
        VideoClose(video);
        video.device = nullptr;
        xvfb->CloseWindow();
    }
    // Seeks and waits for the frame to be on the texture; wall seconds.
    double SeekShown(float movieSeconds)
    {
        const auto t0 = std::chrono::steady_clock::now();
        FFSeekTo(video, video.impl, movieSeconds);
        VideoDecodeWaitIdle(video.impl->decode, 60.0);
        FFUploadCurrent(video, video.impl);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};

// Where a row converts: the worker's swscale (as wherever the window's GL
// draws on the CPU, this machine's Xvfb included) or the picture output's
// shader drawing the planes, forced onto whatever GL there is.
const char* const kDockedPathNames[] = {"swscale on the worker", "planes drawn by the shader"};

struct DockedPlanesMode {
    VideoPlanesMode saved = g_videoPlanesMode.load();
    explicit DockedPlanesMode(int64_t path)
    {
        g_videoPlanesMode.store(path ? VideoPlanesMode::Always : VideoPlanesMode::Never);
    }
    ~DockedPlanesMode() { g_videoPlanesMode.store(saved); }
};

// Frames decoded, converted and uploaded in playing order, as VideoUpdate
// asks for them while playing.
void BM_DockedPlaybackFrames(benchmark::State& state)
{
    const int which = (int)state.range(0);
    const std::string path = DockedMoviePath(which);
    if (path.empty()) {
        state.SkipWithError("the ffmpeg tool cannot make the movie");
        return;
    }
    BenchTwoCores pin(state.range(1) != 0);
    DockedPlanesMode mode(state.range(2));
    DockedSession s(path);
    if (!s.ok) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    const int frames = (int)std::floor(video.duration * video.fps) - 1;
    int64_t shown = 0;
    double wall = 0.0;
    for (auto _ : state) {
        s.SeekShown(0.0f);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 1; i < frames; ++i)
            s.SeekShown((float)(i / (double)video.fps));
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        shown += frames - 1;
    }
    state.SetItemsProcessed(shown);
    state.counters["wall_fps"] = shown / std::max(wall, 1e-9);
    state.counters["x_realtime_wall"] = shown / std::max(wall, 1e-9) / video.fps;
    state.counters["planes_share"] = shown > 0 ? (double)video.impl->planeFrames / (double)shown : 0.0;
    state.SetLabel(std::string(DockedMovieName(which)) + (state.range(1) ? ", 2 cores, " : ", all cores, ") +
                   kDockedPathNames[state.range(2) ? 1 : 0]);
}

// The ffmpeg tool decoding the whole movie on two threads pinned to
// `cores`: wall and CPU seconds; false when it fails.
bool DockedFfmpegRun(const std::string& path, const std::string& cores, double* wall, double* cpu)
{
    const double c0 = BenchCpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    int status = -1;
    TestShell::Run((cores.empty() ? std::string() : "taskset -c " + cores + " ") +
                       "ffmpeg -hide_banner -loglevel error -nostdin -threads 2 -i '" + path + "' -map 0:v -f null - 2>&1",
                   &status);
    *wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *cpu = BenchCpuSeconds(RUSAGE_CHILDREN) - c0;
    return status == 0;
}

// The docked picture against the ffmpeg tool on the same two cores, turn
// and turn about (ffmpeg, ours, ffmpeg, ...) so both see the same machine:
// each turn of ours plays the whole movie as BM_DockedPlaybackFrames does.
// vs_ffmpeg is the median over the turns of our frames per second over the
// mean of the two ffmpeg runs beside it (wall time); vs_ffmpeg_cpu the
// same for frames per CPU second. A share of 0.9 or more keeps up.
void BM_DockedKeepsUpWithFfmpeg(benchmark::State& state)
{
    const int which = (int)state.range(0);
    const std::string path = DockedMoviePath(which);
    if (path.empty() || !TestShell::HaveTool("ffmpeg") || !TestShell::HaveTool("taskset")) {
        state.SkipWithError("the ffmpeg tool cannot make the movie");
        return;
    }
    BenchTwoCores pin(true);
    DockedPlanesMode mode(state.range(1));
    DockedSession s(path);
    if (!s.ok) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    const int frames = (int)std::floor(video.duration * video.fps) - 1;
    // The ffmpeg tool decodes every frame of the file, ours all but the first.
    const int toolFrames = which == kDockedH264Gop250 || which == kDockedH264Gop12 ? 12 * 24 : 5 * 24;
    constexpr int kTurns = 5;
    std::vector<double> wallShare, cpuShare, ours, theirs;
    for (auto _ : state) {
        double toolWall[kTurns + 1] = {}, toolCpu[kTurns + 1] = {};
        double ourWall[kTurns] = {}, ourCpu[kTurns] = {};
        if (!DockedFfmpegRun(path, pin.cores, &toolWall[0], &toolCpu[0])) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        for (int t = 0; t < kTurns; ++t) {
            s.SeekShown(0.0f);
            const double c0 = BenchCpuSeconds(RUSAGE_SELF);
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 1; i < frames; ++i)
                s.SeekShown((float)(i / (double)video.fps));
            ourWall[t] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            ourCpu[t] = BenchCpuSeconds(RUSAGE_SELF) - c0;
            if (!DockedFfmpegRun(path, pin.cores, &toolWall[t + 1], &toolCpu[t + 1])) {
                state.SkipWithError("ffmpeg failed");
                return;
            }
        }
        for (int t = 0; t < kTurns; ++t) {
            const double ourFps = (frames - 1) / ourWall[t];
            const double toolFps = toolFrames / (0.5 * (toolWall[t] + toolWall[t + 1]));
            ours.push_back(ourFps);
            theirs.push_back(toolFps);
            wallShare.push_back(ourFps / toolFps);
            cpuShare.push_back(((frames - 1) / ourCpu[t]) / (toolFrames / (0.5 * (toolCpu[t] + toolCpu[t + 1]))));
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["fps"] = median(ours);
    state.counters["ffmpeg_fps"] = median(theirs);
    state.counters["vs_ffmpeg"] = median(wallShare);
    state.counters["vs_ffmpeg_cpu"] = median(cpuShare);
    state.counters["planes_share"] = (double)video.impl->planeFrames / std::max(1.0, (double)kTurns * (frames - 1));
    state.SetLabel(std::string(DockedMovieName(which)) + ", 2 cores, " + kDockedPathNames[state.range(1) ? 1 : 0]);
}

// The ffmpeg tool decoding the same file on two threads, for comparison.
void BM_DockedFfmpegToolDecode(benchmark::State& state)
{
    const int which = (int)state.range(0);
    const std::string path = DockedMoviePath(which);
    if (path.empty() || !TestShell::HaveTool("ffmpeg")) {
        state.SkipWithError("the ffmpeg tool cannot make the movie");
        return;
    }
    const std::string pinCmd = state.range(1) ? "taskset -c " + BenchCores().list + " " : "";
    int frames = 0;
    double wall = 0.0, cpu = 0.0;
    for (auto _ : state) {
        const double c0 = BenchCpuSeconds(RUSAGE_CHILDREN);
        const auto t0 = std::chrono::steady_clock::now();
        int status = -1;
        TestShell::Run(pinCmd + "ffmpeg -hide_banner -loglevel error -nostdin -threads 2 -i '" + path +
                           "' -map 0:v -f null - 2>&1",
                       &status);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += BenchCpuSeconds(RUSAGE_CHILDREN) - c0;
        if (status != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        frames += which == kDockedH264Gop250 || which == kDockedH264Gop12 ? 12 * 24 : 5 * 24;
    }
    state.counters["wall_fps"] = frames / std::max(wall, 1e-9);
    state.counters["cpu_fps"] = frames / std::max(cpu, 1e-9);
    state.SetLabel(std::string(DockedMovieName(which)) + (state.range(1) ? ", 2 cores" : ", all cores"));
}

// Decoding alone with slice threading only (no frame threads), two threads.
void BM_DockedSliceOnlyDecode(benchmark::State& state)
{
    const int which = (int)state.range(0);
    const std::string path = DockedMoviePath(which);
    if (path.empty()) {
        state.SkipWithError("the ffmpeg tool cannot make the movie");
        return;
    }
    BenchTwoCores pin(true);
    int64_t frames = 0;
    for (auto _ : state) {
        AVFormatContext* fmt = nullptr;
        if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(fmt, nullptr) < 0) {
            state.SkipWithError("open failed");
            return;
        }
        const int si = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const AVCodec* codec = avcodec_find_decoder(fmt->streams[si]->codecpar->codec_id);
        AVCodecContext* dec = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(dec, fmt->streams[si]->codecpar);
        dec->thread_count = 2;
        dec->thread_type = FF_THREAD_SLICE;
        avcodec_open2(dec, codec, nullptr);
        AVPacket* pkt = av_packet_alloc();
        AVFrame* f = av_frame_alloc();
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == si && avcodec_send_packet(dec, pkt) >= 0)
                while (avcodec_receive_frame(dec, f) == 0)
                    ++frames;
            av_packet_unref(pkt);
        }
        avcodec_send_packet(dec, nullptr);
        while (avcodec_receive_frame(dec, f) == 0)
            ++frames;
        av_frame_free(&f);
        av_packet_free(&pkt);
        avcodec_free_context(&dec);
        avformat_close_input(&fmt);
    }
    state.SetItemsProcessed(frames);
    state.SetLabel(std::string(DockedMovieName(which)) + ", slice threads only, 2 cores");
}

// Wall time from a seek to its frame on the texture: random targets, then
// one-frame steps back from random places.
void BM_DockedSeekLatency(benchmark::State& state)
{
    const int which = (int)state.range(0);
    const bool stepBack = state.range(1) != 0;
    const std::string path = DockedMoviePath(which);
    if (path.empty()) {
        state.SkipWithError("the ffmpeg tool cannot make the movie");
        return;
    }
    BenchTwoCores pin(true);
    DockedSession s(path);
    if (!s.ok) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> pick(0.5f, video.duration - 0.1f);
    std::vector<double> ms;
    for (auto _ : state) {
        float m = pick(rng);
        if (stepBack) {
            state.PauseTiming();
            s.SeekShown(m);
            state.ResumeTiming();
            m = video.position - 1.0f / video.fps;
        }
        ms.push_back(1000.0 * s.SeekShown(m));
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        state.counters["p50_ms"] = ms[ms.size() / 2];
        state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
        state.counters["max_ms"] = ms.back();
    }
    state.SetLabel(std::string(DockedMovieName(which)) + (stepBack ? ", one frame back" : ", random") + ", 2 cores");
}

// state.range(0) seconds of play (a movie at the rate state.range(1)
// names: 24, 23.976, 25, 59.94 fps) following a fake audio clock (200 ppm
// fast, 512-sample bursts, 40 ms latency, 20 ms sync offset), drawn at
// 60 Hz: the movie time shown less the time the audio clock expects, in
// milliseconds.
void BM_DockedAvSyncError(benchmark::State& state)
{
    const int64_t seconds = state.range(0), rate = state.range(1);
    const std::string path = SyncMoviePath(seconds, rate);
    if (path.empty()) {
        state.SkipWithError("the ffmpeg tool cannot make the movie");
        return;
    }
    DockedSession s(path);
    if (!s.ok) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    std::vector<double> err;
    for (auto _ : state) {
        SeamPins::Clocks clocks;
        const double rate = 48000.0, fast = 1.0 + 200e-6, latency = 0.060;
        video.offset = 0.0f;
        VideoSeek(video, 0.0f);
        VideoDecodeWaitIdle(video.impl->decode, 10.0);
        VideoPlay(video);
        const double start = VideoHostNow();
        err.clear();
        for (int64_t i = 0; i < seconds * 60; ++i) {
            const double now = VideoHostNow();
            const double heard = latency + (now - start) * fast;
            VideoFollowClock(video, ((int64_t)(heard * rate) / 512) * 512, rate, latency);
            VideoUpdate(video);
            VideoDecodeWaitIdle(video.impl->decode, 10.0);
            FFUploadCurrent(video, video.impl);
            err.push_back(1000.0 * std::fabs((double)video.position - (heard - latency)));
            clocks.Advance(1.0 / 60.0 + ((i * 7919) % 11 - 5) * 0.0002); // jitter around 60 Hz
        }
        VideoPause(video);
    }
    std::sort(err.begin(), err.end());
    state.counters["p50_ms"] = err[err.size() / 2];
    state.counters["p95_ms"] = err[err.size() * 95 / 100];
    state.counters["max_ms"] = err.back();
    state.SetLabel(SyncLabel("fake audio clock", seconds, rate));
}

// The same through the real audio output into a PulseAudio null sink, in
// real time, measured against what the sink's monitor source records: the
// session is a click train naming its own sample counter, the picture
// follows the device's played clock as the program's does (the latency
// read by the window's health poll every 2.5 s), the decoder runs beside
// the drawing, and each 60 Hz frame sets the movie time the picture's clock
// expects against the movie time of the sample heard then (p50, p95, max),
// and the start of the frame actually on the texture against it as the
// fake clock's rows measure (shown_*); worst_frames compares the frame on
// the texture with the frame heard.
//
// With `busy` a process spins on every core and a cache build runs beside
// the picture from just before play; `hd` plays a 1280x720 H.264 movie
// (the docked picture's largest size) instead of the small one. Then
// two_off_share is the share of frames drawn on time whose frame shown is two
// or more off the frame heard (goal: at most 1 %), two_off_clock_right_share
// the same over the frames whose clock was right (within half a frame of
// the sound: a busy machine may hold up the sound too), first_draw_* each frame's
// first drawing less the moment its first sound was heard (goal: p95 within
// 42 ms, a frame at 24 fps; the nearest frame is shown, so a frame on time
// appears up to half a frame early; a frame never drawn counts as infinitely
// late), never_shown the frames never drawn, never_shown_on_time those of
// them that a drawing on time could have shown (within half a frame of their
// sound) and first_draw_on_time_p95_ms the p95 counting only those as never
// drawn; load_start and load_end the machine's one-minute load around the row.
void BM_DockedAvSyncPulse(benchmark::State& state)
{
    const int64_t seconds = state.range(0), rate = state.range(1);
    const bool busy = state.range(2) != 0, hd = state.range(3) != 0;
    const std::string path = hd ? DockedHdSyncMoviePath(seconds) : SyncMoviePath(seconds, rate);
    if (path.empty()) {
        state.SkipWithError("the ffmpeg tool cannot make the movie");
        return;
    }
    double loadStart = 0.0, loadEnd = 0.0;
    getloadavg(&loadStart, 1);
    PictureSoundPulseResult r;
    for (auto _ : state) {
        BenchMuteStdout mute;
        r = PlayPictureAgainstPulseMonitor(path, (double)seconds, busy);
    }
    getloadavg(&loadEnd, 1);
    if (!r.skip.empty()) {
        state.SkipWithError(r.skip.c_str());
        return;
    }
    state.counters["p50_ms"] = 1e3 * r.Percentile(0.5);
    state.counters["p95_ms"] = 1e3 * r.Percentile(0.95);
    state.counters["max_ms"] = 1e3 * r.Percentile(1.0);
    // As the fake clock's rows measure: the start of the frame shown.
    state.counters["shown_p50_ms"] = 1e3 * PictureSoundPulseResult::PercentileOf(r.shownError, 0.5);
    state.counters["shown_p95_ms"] = 1e3 * PictureSoundPulseResult::PercentileOf(r.shownError, 0.95);
    state.counters["shown_max_ms"] = 1e3 * PictureSoundPulseResult::PercentileOf(r.shownError, 1.0);
    state.counters["bias_ms"] = 1e3 * r.bias;
    state.counters["worst_frames"] = r.worstFrames;
    state.counters["worst_frames_on_time"] = r.worstFramesOnTime;
    state.counters["late_drawn"] = (double)r.lateDrawn;
    state.counters["two_off_on_time"] = (double)r.twoOffOnTime;
    state.counters["clock_worst_frames"] = r.clockWorstFrames;
    state.counters["one_off_share"] = r.error.empty() ? 0.0 : (double)r.offByOne / (double)r.error.size();
    state.counters["measured"] = (double)r.error.size();
    state.counters["clicks"] = (double)r.clicks;
    state.counters["monitor_fit_rms_ms"] = 1e3 * r.fitRms;
    state.counters["clock_resets"] = (double)r.clockResets;
    state.counters["restarts_per_s"] = (double)std::max<int64_t>(r.clockResets - 1, 0) / (double)seconds;
    state.counters["line_moves"] = (double)r.lineMoves;
    state.counters["wall_s"] = r.wall;
    state.counters["on_time"] = (double)r.onTime;
    state.counters["two_off_share"] = r.onTime > 0 ? (double)r.twoOffOnTime / (double)r.onTime : 0.0;
    state.counters["clock_right_on_time"] = (double)r.clockRightOnTime;
    state.counters["two_off_clock_right_share"] =
        r.clockRightOnTime > 0 ? (double)r.twoOffClockRight / (double)r.clockRightOnTime : 0.0;
    state.counters["first_draw_p50_ms"] = 1e3 * r.FirstDrawPercentile(0.5);
    state.counters["first_draw_p95_ms"] = 1e3 * r.FirstDrawPercentile(0.95);
    state.counters["first_draw_max_ms"] = 1e3 * r.FirstDrawPercentile(1.0);
    state.counters["first_draw_on_time_p95_ms"] = 1e3 * r.FirstDrawPercentile(0.95, true);
    state.counters["never_shown"] = (double)r.neverShown;
    state.counters["never_shown_on_time"] = (double)r.neverShownOnTime;
    state.counters["frames_heard"] = (double)(r.firstDrawLag.size() + (size_t)r.neverShown);
    state.counters["load_start"] = loadStart;
    state.counters["load_end"] = loadEnd;
    if (busy) {
        state.counters["spinners"] = (double)r.busySpinners;
        state.counters["cache_builds"] = (double)r.busyBuilds;
    }
    std::string label = SyncLabel("PulseAudio null sink's monitor", seconds, hd ? 0 : rate);
    if (hd)
        label += ", 1280x720 h264";
    if (busy)
        label += ", a spinner on every core and a cache build beside";
    state.SetLabel(label);
}

} // namespace

// The clock rows: 60 s and 10 minutes at 23.976, 25 and 59.94 fps (and the
// first row's 24), the real server's row beside the fake clock's; then a
// minute of 1280x720 H.264 as the machine is, and made busy.
BENCHMARK(BM_DockedAvSyncPulse)
    ->ArgNames({"s", "rate", "busy", "hd"})
    ->Args({60, 0, 0, 0})
    ->ArgsProduct({{60, 600}, {1, 2, 3}, {0}, {0}})
    ->ArgsProduct({{60}, {0}, {0, 1}, {1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DockedKeepsUpWithFfmpeg)
    ->ArgNames({"movie", "planes"})
    ->ArgsProduct({{kDockedH264Gop250, kDockedProRes, kDockedDNxHD}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DockedPlaybackFrames)
    ->ArgNames({"movie", "pinned", "planes"})
    ->ArgsProduct({{kDockedH264Gop250, kDockedProRes, kDockedDNxHD}, {1, 0}, {0, 1}})
    ->MeasureProcessCPUTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DockedFfmpegToolDecode)
    ->ArgsProduct({{kDockedH264Gop250, kDockedProRes, kDockedDNxHD}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DockedSliceOnlyDecode)
    ->Arg(kDockedH264Gop250)
    ->MeasureProcessCPUTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DockedSeekLatency)
    ->ArgsProduct({{kDockedH264Gop12, kDockedH264Gop250, kDockedProRes}, {0, 1}})
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DockedAvSyncError)
    ->ArgNames({"s", "rate"})
    ->Args({60, 0})
    ->ArgsProduct({{60, 600}, {1, 2, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
