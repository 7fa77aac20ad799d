#include "picture/VideoPlayer.h"

#include "model/InitOrder.h"
#include "model/PictureServices.h"
#include "model/UIState.h"
#include "picture/FFDecode.h"
#include "picture/VideoDecodeWorker.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPacer.h"
#include "picture/VideoPlanes.h"
#include "picture/VideoRefAudio.h"
#include "platform/Seams.h"
#include "platform/ThreadPriority.h"
#include "platform/Window.h"
#include "platform/Worker.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

VideoPlayer video TW_INIT_ORDER(TW_INIT_VIDEO);

std::atomic<float> g_videoLoadProgress{0.0f};
std::atomic<bool> g_videoLoadCancel{false};
void (*g_videoGuessedRateSeam)(int* num, int* den) = nullptr;
std::atomic<bool> g_videoDockedSuspended{false};

bool PictureLoaded() { return video.loaded; }
float PictureOffset() { return video.offset; }
void SetPictureOffset(float seconds)
{
    video.offset = seconds;
    g_videoRefOffset.store(seconds, std::memory_order_relaxed);
}

namespace {

constexpr int32_t kVideoMaxSide = 1280;
// Frame threading delays the first frame after every seek by a frame per
// thread: a few threads keep scrubbing quick and still play HD in real time.
constexpr unsigned kVideoMaxDecoderThreads = 4;

// The loader's worker and its pending player. The worker writes only the
// pending player and the two load globals; the UI thread reads the player
// only after joining.
struct VideoLoadJob {
    Worker worker{"video load"};
    VideoPlayer pending;
    std::string path;
    std::atomic<int32_t> state{0};
};

VideoLoadJob& LoadJob()
{
    static VideoLoadJob s_job;
    return s_job;
}

// Lets a cancel interrupt FFmpeg's probing of a slow or huge file.
int VideoLoadInterrupted(void*) { return g_videoLoadCancel.load() ? 1 : 0; }

bool VideoNoDecodePath(VideoPlayer& v, VideoImplLinux* impl, const char* path, bool sawVideo)
{
    if (g_videoLoadCancel.load())
        std::printf("[Video] load cancelled (%s)\n", path);
    else
        std::printf("[Video] no decode path for %s (%s)\n", path,
                    sawVideo ? "FFmpeg cannot decode it" : "no video track");
    std::fflush(stdout);
    if (v.impl == impl)
        v.impl = nullptr;
    v.loaded = false;
    delete impl;
    VideoClose(v);
    return false;
}

} // namespace

VideoImplLinux::~VideoImplLinux()
{
    // The decoder thread uses the decoder freed below.
    VideoDecodeDestroy(decode);
    decode = nullptr;
    refAudioCancel.store(true);
    refAudioWorker.Stop();
    sws_freeContext(sws);
    av_frame_free(&landedPlanes);
    av_frame_free(&frame);
    av_packet_free(&packet);
    movie.Close();
}

bool VideoDecodeNext(VideoImplLinux& impl, int32_t width, int32_t height, double* movieSeconds)
{
    if (!impl.movie.codec || !impl.frame || !impl.packet || width < 1 || height < 1)
        return false;
    double t = 0.0;
    if (!FFDecodeFrame(&impl, &t))
        return false;
    impl.pixels.resize((size_t)width * (size_t)height * 4);
    if (!FFConvertBGRA(&impl.sws, impl.frame, width, height, impl.pixels.data()))
        return false;
    impl.pixelsFresh = true;
    if (movieSeconds)
        *movieSeconds = t;
    return true;
}

bool VideoLoad(VideoPlayer& v, const char* path)
{
    VideoClose(v);
    g_videoLoadProgress.store(0.0f);
    if (!v.device || !path)
        return false;
    VideoImplLinux* impl = new VideoImplLinux();
    impl->device = v.device;
    impl->ffPath = path;
    impl->packet = av_packet_alloc();
    impl->frame = av_frame_alloc();
    if (!impl->packet || !impl->frame)
        return VideoNoDecodePath(v, impl, path, true);

    std::string why;
    const unsigned threads = std::clamp(Seams::HardwareThreads(), 1u, kVideoMaxDecoderThreads);
    // The decoder's frame threads are made by the open and keep the priority
    // of the thread that made them: interactive, as the decode worker that
    // feeds them runs.
    const int32_t loaderNice = ThreadPriority::CurrentNice();
    const bool raised = ThreadPriority::RaiseToInteractive();
    const Movie::OpenError e = Movie::OpenVideo(impl->movie, path, (int)threads, &why, &VideoLoadInterrupted);
    if (raised)
        ThreadPriority::SetCurrentNice(loaderNice);
    if (e == Movie::OpenError::NotAFile || e == Movie::OpenError::NoContainer) {
        if (!g_videoLoadCancel.load())
            std::printf("[Video] FFmpeg: cannot open container (%s)\n", path);
        return VideoNoDecodePath(v, impl, path, true);
    }
    // A picture stream no decoder here takes: the movie stays for its sound
    // and timing, with a black picture, and the main window says why.
    bool undecodable = false;
    if (e == Movie::OpenError::NoDecoder && !g_videoLoadCancel.load()) {
        undecodable = Movie::OpenContainer(impl->movie, path, nullptr, &VideoLoadInterrupted) ==
                          Movie::OpenError::None &&
                      impl->movie.videoStream >= 0;
        if (!undecodable)
            return VideoNoDecodePath(v, impl, path, true);
    } else if (e != Movie::OpenError::None) {
        return VideoNoDecodePath(v, impl, path, e != Movie::OpenError::NoVideo);
    }
    MovieFile& m = impl->movie;
    impl->streamIndex = m.videoStream;
    AVStream* st = m.fmt->streams[m.videoStream];

    int32_t w = st->codecpar->width, h = st->codecpar->height;
    if (undecodable && (w < 1 || h < 1)) {
        w = 1280; // the container does not say: a black 16:9 picture
        h = 720;
    }
    if (w < 1 || h < 1)
        return VideoNoDecodePath(v, impl, path, true);
    if (w > kVideoMaxSide || h > kVideoMaxSide) {
        const float s = (float)kVideoMaxSide / (float)std::max(w, h);
        w = std::max(1, (int32_t)((float)w * s));
        h = std::max(1, (int32_t)((float)h * s));
    }

    AVRational guess = av_guess_frame_rate(m.fmt, st, nullptr);
    if (g_videoGuessedRateSeam)
        g_videoGuessedRateSeam(&guess.num, &guess.den);
    const float fps = (guess.num > 0 && guess.den > 0) ? (float)av_q2d(guess) : 24.0f;

    // A live-recorded Matroska or WebM has no duration in its header: its
    // last packet tells.
    const double duration = Movie::Duration(m, path);
    if (!(duration > 0.0) || !std::isfinite(duration)) {
        if (!g_videoLoadCancel.load())
            std::printf("[Video] FFmpeg: the movie's length cannot be read (%s)\n", path);
        return VideoNoDecodePath(v, impl, path, true);
    }

    v.duration = (float)duration;
    v.fps = fps;
    impl->ffFps = fps;
    v.width = w;
    v.height = h;
    v.texture = nullptr; // made on the UI thread (VideoTakePending)
    v.impl = impl;
    v.loaded = true;
    v.hasAudio = av_find_best_stream(m.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) >= 0;
    v.position = -1.0f;

    v.codecUndecodable = undecodable;
    if (undecodable) {
        v.position = 0.0f;
        impl->refAudioPath = path;
        std::printf("[Video] loaded without a picture decoder (%s) %dx%d %.2ffps %.2fs (%s)\n",
                    avcodec_get_name(st->codecpar->codec_id), w, h, fps, duration, path);
        std::fflush(stdout);
        m.fmt->interrupt_callback = AVIOInterruptCB{nullptr, nullptr};
        g_videoLoadProgress.store(1.0f);
        return true;
    }
    double first = 0.0;
    if (!VideoDecodeNext(*impl, w, h, &first)) {
        if (!g_videoLoadCancel.load())
            std::printf("[Video] FFmpeg: first frame decode failed (%s)\n", path);
        return VideoNoDecodePath(v, impl, path, true);
    }
    v.position = (float)first;
    g_videoLoadProgress.store(std::max(g_videoLoadProgress.load(), 0.06f));
    impl->refAudioPath = path;
    std::printf("[Video] loaded via FFmpeg (%s) %dx%d %.2ffps %.2fs (%s)\n", m.codec->codec->name, w, h, fps,
                duration, path);
    if (g_videoLoadCancel.load()) {
        std::printf("[Video] load cancelled (%s)\n", path);
        std::fflush(stdout);
        VideoClose(v);
        return false;
    }
    std::fflush(stdout);
    // The next load's cancel must not stop this movie's reads.
    m.fmt->interrupt_callback = AVIOInterruptCB{nullptr, nullptr};
    g_videoLoadProgress.store(1.0f);
    return true;
}

void VideoClose(VideoPlayer& v)
{
    v.hasAudio = false;
    // The trace reads the live movie and writes the state its close resets.
    if (&v == &video && v.impl) {
        StopPictureTraceWorker();
        VideoPaceDisarm();
    }
    VideoCloseRefAudio(v);
    if (VideoImplLinux* impl = v.impl) {
        // The textures exist only on a player that reached the UI thread.
        Window::ReleaseTexture(impl->frameTexture);
        Window::ReleaseTexture(impl->blackTexture);
        impl->frameTexture = impl->blackTexture = nullptr;
        VideoPlanesRelease(*impl);
        delete impl; // joins the reference-audio loader first
    }
    v.impl = nullptr;
    v.texture = nullptr;
    v.loaded = false;
    v.position = -1.0f;
    v.refAudioCapped = false;
    v.duration = 0.0f;
    v.fps = 0.0f;
    v.width = 0;
    v.height = 0;
    v.offset = 0.0f;
    v.playing = false;
    v.failureReported = false;
    v.codecUndecodable = false;
}

float VideoLoadProgress() { return g_videoLoadProgress.load(); }
void VideoCancelLoad() { g_videoLoadCancel.store(true); }
void VideoResetLoadCancel() { g_videoLoadCancel.store(false); }
bool VideoLoadCancelRequested() { return g_videoLoadCancel.load(); }

bool VideoTakePending(VideoPlayer& live, VideoPlayer& pending)
{
    if (!pending.loaded || !pending.impl)
        return false;
    // The trace reads the live movie's frames and writes the trace state the
    // new movie resets.
    if (&live == &video)
        StopPictureTraceWorker();
    VideoClose(live);
    const float volume = live.volume;
    void* device = live.device ? live.device : pending.device;
    void* pendingDevice = pending.device;
    live = pending;
    live.device = device;
    live.volume = volume;
    // The source is emptied without being closed: live owns impl now.
    pending = VideoPlayer();
    pending.device = pendingDevice;

    VideoImplLinux& impl = *live.impl;
    impl.blackTexture = Window::CreateTextureBGRA(nullptr, live.width, live.height);
    impl.frameTexture = Window::CreateTextureBGRA(nullptr, live.width, live.height);
    if (!impl.blackTexture || !impl.frameTexture) {
        std::printf("[Video] no texture for the picture (%s)\n", impl.ffPath.c_str());
        VideoClose(live);
        return false;
    }
    impl.textureWidth = live.width;
    impl.textureHeight = live.height;
    live.texture = impl.blackTexture;
    g_videoRefVolume.store(live.volume, std::memory_order_relaxed);
    return true;
}

void VideoUploadFrame(VideoPlayer& v)
{
    VideoImplLinux* impl = v.impl;
    if (!v.loaded || !impl || !impl->pixelsFresh || !impl->frameTexture)
        return;
    if (impl->pixels.size() < (size_t)impl->textureWidth * (size_t)impl->textureHeight * 4)
        return;
    if (Window::UpdateTextureBGRA(impl->frameTexture, impl->pixels.data(), impl->textureWidth, impl->textureHeight)) {
        impl->pixelsFresh = false;
        impl->hasFrame = true;
        v.texture = impl->frameTexture;
    }
}

bool VideoStartLoad(const std::string& path)
{
    VideoLoadJob& job = LoadJob();
    if (job.worker.Running())
        return false;
    job.worker.Join();
    VideoClose(job.pending);
    job.pending = VideoPlayer();
    job.pending.device = video.device;
    job.path = path;
    VideoResetLoadCancel();
    g_videoLoadProgress.store(0.0f);
    job.state.store(1);
    const bool started = job.worker.Start([&job] {
        int32_t result = 3;
        try {
            result = VideoLoad(job.pending, job.path.c_str()) ? 2 : 3;
        } catch (const std::exception& e) {
            std::printf("[Thread] %s failed: %s\n", "video load", e.what());
        } catch (...) {
            std::printf("[Thread] %s failed (unknown exception)\n", "video load");
        }
        job.state.store(result);
    });
    if (!started)
        job.state.store(3);
    return started;
}

int32_t VideoPollLoad()
{
    VideoLoadJob& job = LoadJob();
    const int32_t s = job.state.load();
    if (s >= 2)
        job.worker.Join(); // the body has stored its result: returns at once
    return s;
}

VideoPlayer& VideoPendingPlayer() { return LoadJob().pending; }

bool VideoLoading() { return LoadJob().state.load() == 1; }

void VideoStopLoad()
{
    VideoLoadJob& job = LoadJob();
    VideoCancelLoad();
    job.worker.Stop();
    VideoClose(job.pending);
    job.state.store(0);
}

// [SECTION] Transport: the decode worker does the decoding; the UI thread only
// hands it targets and uploads what has landed.

namespace {

// Makes the decoder thread at the first seek or play.
void VideoEnsureDecode(VideoPlayer& v, VideoImplLinux* impl)
{
    if (impl->decode)
        return;
    impl->decode = VideoDecodeCreate(impl, v.width, v.height);
    // Converting on the GPU leaves the worker the decode alone.
    VideoDecodeHandPlanes(impl->decode, impl->frameTexture && VideoPlanesAvailable());
}

// Takes a landed frame (while playing the one due at movie time `due`, else
// the answer to the newest request) and puts it on the texture.
void VideoShowLanded(VideoPlayer& v, VideoImplLinux* impl, bool playing, double due)
{
    VideoUploadFrame(v); // the load's first frame, when it still waits
    if (!impl->decode || !impl->frameTexture)
        return;
    if (!impl->landedPlanes && !(impl->landedPlanes = av_frame_alloc())) {
        // Nothing to take planes into: the worker converts, from the frame
        // asked for last.
        VideoDecodeHandPlanes(impl->decode, false);
        impl->decodeGen = VideoDecodeRepeat(impl->decode);
        return;
    }
    VideoDecodedFrame landed;
    if (playing ? !VideoDecodeTakeDue(impl->decode, due, impl->pixels, &landed, impl->landedPlanes)
                : !VideoDecodeTake(impl->decode, impl->pixels, &landed, impl->landedPlanes))
        return;
    if (landed.planes) {
        const bool drawn = VideoPlanesDraw(*impl, impl->landedPlanes);
        av_frame_unref(impl->landedPlanes); // back to the decoder's pool
        if (!drawn) {
            // This GL would not take it: the worker converts from now on,
            // starting with this very frame.
            std::printf("[Video] the docked picture converts on the CPU from now on (%s)\n", impl->ffPath.c_str());
            std::fflush(stdout);
            VideoDecodeHandPlanes(impl->decode, false);
            impl->decodeGen = VideoDecodeRepeat(impl->decode);
            return;
        }
        impl->planeFrames++;
    } else {
        if (impl->pixels.size() < (size_t)impl->textureWidth * (size_t)impl->textureHeight * 4)
            return;
        if (!Window::UpdateTextureBGRA(impl->frameTexture, impl->pixels.data(), impl->textureWidth,
                                       impl->textureHeight))
            return; // the previous picture stays
    }
    impl->pixelsFresh = false;
    impl->hasFrame = true;
    v.texture = impl->frameTexture;
    // A frame of an older scrub target is shown but does not move the
    // position, which holds the newest target until its frame lands.
    if (landed.gen == impl->decodeGen || impl->ffPlaying)
        v.position = (float)landed.time;
}

} // namespace

void FFSeekTo(VideoPlayer& v, VideoImplLinux* impl, float m)
{
    if (!impl || !v.loaded)
        return;
    VideoEnsureDecode(v, impl);
    impl->decodeGen = VideoDecodeRequest(impl->decode, (double)m);
}

void FFUploadCurrent(VideoPlayer& v, VideoImplLinux* impl)
{
    if (!impl || !v.loaded)
        return;
    VideoShowLanded(v, impl, false, 0.0);
}

void VideoSeek(VideoPlayer& player, float seconds)
{
    VideoImplLinux* impl = player.impl;
    if (!player.loaded || !impl || !std::isfinite(seconds))
        return;
    const bool suspended = g_videoDockedSuspended.load(std::memory_order_relaxed);
    float m = seconds - player.offset;
    m = m < 0.0f ? 0.0f : std::min(m, player.duration);
    const float s = player.fps > 0.0f ? (float)(std::round((double)m * player.fps) / player.fps) : m;
    if (player.position >= 0.0f && player.fps > 0.0f && player.fps * std::fabs(m - player.position) < 0.501f) {
        // Within about half a frame: the picture already shows it, unless a
        // suspension left the decoder behind.
        if (suspended || !impl->seekPending)
            return;
        player.position = s;
    } else {
        player.position = s;
        if (suspended) {
            impl->seekPending = true; // issued by the first seek after the suspension
            return;
        }
    }
    impl->seekPending = false;
    FFSeekTo(player, impl, m);
    impl->ffStartPos = player.position;
    impl->ffClockStart = Seams::MonoSeconds();
    impl->ffHostStart = VideoHostNow();
}

void VideoPlay(VideoPlayer& player)
{
    VideoImplLinux* impl = player.impl;
    if (!player.loaded || !impl)
        return;
    impl->ffPlaying = true;
    impl->ffStartPos = std::max(player.position, 0.0f);
    impl->ffClockStart = Seams::MonoSeconds();
    impl->ffHostStart = VideoHostNow();
    player.playing = true;
}

void VideoPause(VideoPlayer& player)
{
    VideoImplLinux* impl = player.impl;
    player.playing = false;
    if (!player.loaded || !impl)
        return;
    impl->ffPlaying = false;
    VideoDecodePause(impl->decode);
    // The next observation starts the estimate afresh.
    impl->clockObservedAt = -1.0;
    VideoPaceDisarm();
}

namespace {
// The docked picture's distance from the sound since the diagnostics line
// last took it; UI thread.
struct PictureSoundError {
    double sumMs = 0.0;
    int64_t count = 0;
};
PictureSoundError s_pictureSound;
} // namespace

float VideoUpdate(VideoPlayer& player)
{
    VideoImplLinux* impl = player.impl;
    if (!player.loaded || !impl)
        return player.position + player.offset;
    if (g_videoDockedSuspended.load(std::memory_order_relaxed)) {
        // The picture output decodes for itself meanwhile.
        VideoDecodePause(impl->decode);
        FFUploadCurrent(player, impl);
        impl->seekPending = true;
        PaceUpdate(player, impl);
        return player.position + player.offset;
    }
    PaceUpdate(player, impl);
    if (!impl->ffPlaying) {
        VideoDecodePause(impl->decode);
        FFUploadCurrent(player, impl);
        return player.position + player.offset;
    }
    // Where the sound is heard, while the audio clock is followed; otherwise
    // the monotonic clock from the last start.
    double t = 0.0;
    const bool following = VideoClockExpected(impl, player.offset, VideoHostNow(), &t);
    if (!following)
        t = (Seams::MonoSeconds() - impl->ffClockStart) + (double)impl->ffStartPos;
    if (t >= (double)player.duration) {
        // The last frame decoded ahead is shown; it is also asked for as a
        // seek is, for a decoder that had not reached it.
        impl->ffPlaying = false;
        player.playing = false;
        t = player.duration;
        VideoDecodePause(impl->decode);
        VideoShowLanded(player, impl, true, t);
        if (t > (double)player.position + 0.5 / std::max(1.0f, impl->ffFps))
            FFSeekTo(player, impl, (float)t);
    } else {
        // The decoder keeps ahead of the time due; the frame due now is
        // shown when it has been decoded, else the newest before it.
        VideoEnsureDecode(player, impl);
        VideoDecodeDue(impl->decode, t);
        VideoShowLanded(player, impl, true, t);
    }
    if (following && impl->hasFrame) {
        // The frame now shown against where the sound is: its middle, so a
        // picture on time reads 0 and one a frame late reads a frame.
        const double frame = 1.0 / std::max(1.0f, impl->ffFps);
        s_pictureSound.sumMs += ((double)player.position + 0.5 * frame - t) * 1000.0;
        s_pictureSound.count++;
    }
    return player.position + player.offset;
}

bool VideoTakePictureSoundError(double* meanMs)
{
    PictureSoundError& e = s_pictureSound;
    const bool any = e.count > 0;
    if (any && meanMs)
        *meanMs = e.sumMs / (double)e.count;
    e = PictureSoundError();
    return any;
}

void VideoSetVolume(VideoPlayer& player, float volume)
{
    const float v = std::isfinite(volume) ? std::clamp(volume, 0.0f, 1.0f) : 0.0f;
    player.volume = v; // kept for the next movie when none is loaded
    if (player.impl)
        g_videoRefVolume.store(v, std::memory_order_relaxed);
}

void VideoStopDocked()
{
    VideoPaceStop();
    if (video.impl && video.impl->decode)
        VideoDecodeStop(video.impl->decode);
}

char* VideoOpenFileDialog()
{
    if (!ui.openFileDialog)
        return nullptr;
    const std::string path = ui.openFileDialog("Select a video file for reference", "mov,mp4,m4v,mxf");
    return path.empty() ? nullptr : strdup(path.c_str());
}
