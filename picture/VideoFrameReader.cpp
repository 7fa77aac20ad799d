#include "picture/VideoFrameReader.h"

#include "picture/FFDecode.h"
#include "picture/PictureConform.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPlayer.h"
#include "platform/ForkJoin.h"
#include "platform/NumConv.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/cpu.h>
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

bool (*g_videoDecodeOnlyFailSeam)(const char* path) = nullptr;

namespace {

// Matroska stores times in whole milliseconds and sampling instants are
// float sums: a frame this close before an instant counts as at it.
constexpr double kExtractTimeSlack = 0.001;

// The frame's luma as it is stored, when plane 0 holds 8-bit luma alone
// (planar and semi-planar 8-bit YUV): the every-frame read then needs no
// scaler, which at full size costs more than the thumbnail itself.
bool ReaderLumaInPlaneZero(const AVFrame* f)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get((AVPixelFormat)f->format);
    if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                                 AV_PIX_FMT_FLAG_HWACCEL)))
        return false;
    const AVComponentDescriptor& y = desc->comp[0];
    return desc->nb_components >= 3 && y.plane == 0 && y.depth == 8 && y.step == 1 && y.shift == 0 &&
           y.offset == 0 && f->data[0] && f->linesize[0] >= f->width;
}

// The codec threads of a private decoder: one for each core this process may
// run on, as `ffmpeg -threads N` has on N cores. FFmpeg's own choice is one
// more, and with frame threads that frame more in flight cost the every-frame
// read of a 640x360 H.264 reel on two cores 4-8 % of its rate.
int ReaderCodecThreads() { return std::clamp(av_cpu_count(), 1, 16); }

// Reads one all-digit field of at most 9 digits at *p.
bool ReaderTimecodeField(const char*& p, int& out)
{
    int n = 0;
    long long v = 0;
    while (*p >= '0' && *p <= '9') {
        if (++n > 9)
            return false;
        v = v * 10 + (*p++ - '0');
    }
    out = (int)v;
    return n > 0;
}

// The thumbnail of one decoded frame, with the reducer's own scaler and
// picture; false when the frame can't be converted.
struct ReaderReducer {
    SwsContext* sws = nullptr;
    std::vector<uint8_t> gray;
    ReaderReducer() = default;
    ~ReaderReducer() { sws_freeContext(sws); }
    ReaderReducer(const ReaderReducer&) = delete;
    ReaderReducer& operator=(const ReaderReducer&) = delete;

    bool Thumb(const AVFrame* f, uint8_t* thumb)
    {
        const uint8_t* luma = nullptr;
        int lumaStride = f->width;
        bool fullRange = false;
        FFFrameColorMatrix(f, &fullRange);
        if (ReaderLumaInPlaneZero(f)) {
            luma = f->data[0];
            lumaStride = f->linesize[0];
        } else {
            gray.resize((size_t)f->width * (size_t)f->height);
            if (!FFScaleFrame(&sws, f, f->width, f->height, AV_PIX_FMT_GRAY8, SWS_POINT, gray.data(), f->width))
                return false;
            luma = gray.data();
            fullRange = true;
        }
        PictureConform::ThumbFromPixels(luma, f->width, f->height, lumaStride, thumb, !fullRange);
        return true;
    }
};

// The frames between the decoder and the caller: a ring of kReaderSlots in
// decoding order. A slot is filled by the decoder, claimed and reduced by
// whichever thread gets to it first, and handed to the caller in order. Only
// a running thread claims a slot, so nobody waits on one that never started.
// Two: each frame held longer is one more picture out of the caches when it
// is reduced and when its buffer is decoded into again; with six, a 1080p
// DNxHD movie on two cores read 9 % slower and used 6 % more CPU a frame,
// and neither the 1080p nor the 640x360 H.264 movie gained from them.
constexpr int kReaderSlots = 2;
struct ReaderPipe {
    enum State : int32_t { Free, Decoded, Claimed, Reduced };
    struct Slot {
        AVFrame* frame = nullptr;
        double time = 0.0;
        int32_t state = Free;
        bool converted = false;
        uint8_t thumb[PictureConform::kThumbBytes];
    };

    std::mutex mutex;
    std::condition_variable changed;
    Slot slots[kReaderSlots];
    int64_t head = 0; // the next frame to hand over
    int64_t tail = 0; // the next frame to fill
    bool finished = false; // nothing more comes in, nothing more is claimed
    ReaderReducer helperReducer;

    ReaderPipe()
    {
        for (Slot& s : slots)
            s.frame = av_frame_alloc();
    }
    ~ReaderPipe()
    {
        for (Slot& s : slots)
            av_frame_free(&s.frame);
    }
    ReaderPipe(const ReaderPipe&) = delete;
    ReaderPipe& operator=(const ReaderPipe&) = delete;

    bool Ready() const
    {
        for (const Slot& s : slots)
            if (!s.frame)
                return false;
        return true;
    }
    Slot& At(int64_t i) { return slots[(size_t)(i % kReaderSlots)]; }

    // With the mutex held: the oldest filled slot, claimed; null when none.
    Slot* ClaimLocked()
    {
        for (int64_t i = head; i < tail; ++i)
            if (At(i).state == Decoded) {
                At(i).state = Claimed;
                return &At(i);
            }
        return nullptr;
    }
    // Reduces a claimed slot without the mutex, then marks it reduced.
    void Reduce(Slot& slot, ReaderReducer& reducer, std::unique_lock<std::mutex>& lock)
    {
        lock.unlock();
        bool converted = false;
        try {
            converted = reducer.Thumb(slot.frame, slot.thumb);
        } catch (...) {
        }
        lock.lock();
        slot.converted = converted;
        slot.state = Reduced;
        changed.notify_all();
    }
    // The helper thread's body: reduces filled slots until Finish.
    void Help()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (Slot* slot = finished ? nullptr : ClaimLocked()) {
                Reduce(*slot, helperReducer, lock);
                continue;
            }
            if (finished)
                return;
            changed.wait(lock);
        }
    }
    // Nothing more is filled or claimed; waits out the helper's claimed slot,
    // so the frames may be freed.
    void Finish()
    {
        std::unique_lock<std::mutex> lock(mutex);
        finished = true;
        changed.notify_all();
        changed.wait(lock, [&] {
            for (const Slot& s : slots)
                if (s.state == Claimed)
                    return false;
            return true;
        });
    }
};

// The caller's side of VideoReadEveryFrame: decodes every frame into the
// pipe, at most kReaderSlots ahead of the one handed over, and hands each
// thumbnail to onFrame in decoding order. stopped: onFrame asked to stop; info.error: a
// frame could not be converted.
void ReaderDecodeAll(VideoDecodeOnly& d, ReaderPipe& pipe, VideoFrameStreamInfo& info,
                     const VideoEveryFrameFn& onFrame, const VideoEveryFrameProgressFn& onProgress, bool& stopped)
{
    ReaderReducer reducer;
    bool ended = false;
    std::unique_lock<std::mutex> lock(pipe.mutex);
    for (;;) {
        // Hand over what is ready, in order.
        while (pipe.head < pipe.tail && pipe.At(pipe.head).state == ReaderPipe::Reduced) {
            ReaderPipe::Slot& slot = pipe.At(pipe.head);
            lock.unlock();
            av_frame_unref(slot.frame);
            bool go = slot.converted;
            if (!go) {
                info.error = "can't convert the picture";
            } else if (!onFrame(slot.time, slot.thumb)) {
                stopped = true;
                go = false;
            } else if (onProgress && info.duration > 0.0) {
                onProgress((float)std::min(1.0, slot.time / info.duration));
            }
            lock.lock();
            slot.state = ReaderPipe::Free;
            ++pipe.head;
            if (!go)
                return;
        }
        if (ended && pipe.head == pipe.tail)
            return;
        // Room: decode the next frame.
        if (!ended && pipe.tail - pipe.head < kReaderSlots) {
            lock.unlock();
            double t = 0.0;
            const bool decoded = FFDecodeOnlyFrame(&d, &t);
            lock.lock();
            if (!decoded) {
                ended = true;
            } else if (d.frame->width > 0 && d.frame->height > 0) {
                ReaderPipe::Slot& slot = pipe.At(pipe.tail);
                av_frame_move_ref(slot.frame, d.frame);
                slot.time = t;
                slot.state = ReaderPipe::Decoded;
                ++pipe.tail;
                pipe.changed.notify_all();
            }
            continue;
        }
        // Full, or at the end: reduce here, else wait for the helper.
        if (ReaderPipe::Slot* slot = pipe.ClaimLocked())
            pipe.Reduce(*slot, reducer, lock);
        else
            pipe.changed.wait(lock);
    }
}

} // namespace

VideoDecodeOnly::~VideoDecodeOnly() { FFCloseDecodeOnly(this); }

void FFCloseDecodeOnly(VideoDecodeOnly* d)
{
    if (!d)
        return;
    av_frame_free(&d->frame);
    av_packet_free(&d->packet);
    d->movie.Close();
    d->streamIndex = -1;
    d->drained = false;
}

bool FFOpenDecodeOnly(VideoDecodeOnly* d, const char* path)
{
    if (!d)
        return false;
    FFCloseDecodeOnly(d);
    if (!path || !*path || (g_videoDecodeOnlyFailSeam && g_videoDecodeOnlyFailSeam(path)))
        return false;
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    if (!d->packet || !d->frame || Movie::OpenVideo(d->movie, path, ReaderCodecThreads()) != Movie::OpenError::None) {
        FFCloseDecodeOnly(d);
        return false;
    }
    d->streamIndex = d->movie.videoStream;
    AVStream* st = d->movie.fmt->streams[d->streamIndex];
    const AVRational g = av_guess_frame_rate(d->movie.fmt, st, nullptr);
    d->ffFps = (g.num > 0 && g.den > 0) ? (float)av_q2d(g) : 24.0f;
    d->lastFrameTime = 0.0;
    d->drained = false;
    return true;
}

int VideoExtractFrames(VideoPlayer& v, float rate, int maxWidth, VideoExtractFrameFn onFrame, void* frameUser,
                       VideoExtractProgressFn onProgress, void* progressUser)
{
    if (!onFrame || !v.loaded || !v.impl || !std::isfinite(rate))
        return 0;
    const float step = 1.0f / std::max(1.0f, rate);
    const int count = Num::ToInt<int>(v.duration / step);
    if (count <= 0)
        return 0;
    int width = v.width, height = v.height;
    if (maxWidth > 0 && width > maxWidth) {
        height = (int)((int64_t)maxWidth * height / width);
        width = maxWidth;
    }
    if (width < 2 || height < 2)
        return 0;

    // Never the playback decoder: the UI thread seeks and decodes with it.
    const std::string path = v.impl->ffPath;
    VideoDecodeOnly d;
    if (!FFOpenDecodeOnly(&d, path.c_str())) {
        std::printf("[Video] frame extraction: no decoder of its own (%s)\n", path.c_str());
        std::fflush(stdout);
        return 0;
    }
    AVFrame* held = av_frame_alloc(); // the frame delivered; a failed decode clears d.frame
    std::vector<uint8_t> rgba((size_t)width * (size_t)height * 4, 0);
    SwsContext* sws = nullptr;
    int delivered = 0;
    double c = 0.0;
    bool ended = !held || !FFDecodeOnlyFrame(&d, &c);
    if (!ended)
        av_frame_move_ref(held, d.frame);
    for (int i = 0; !ended; ++i) {
        const float t = (float)i * step;
        bool last = false;
        while ((double)t > c + kExtractTimeSlack) {
            double next = 0.0;
            if (!FFDecodeOnlyFrame(&d, &next)) {
                last = true;
                break;
            }
            c = next;
            av_frame_unref(held);
            av_frame_move_ref(held, d.frame);
            if (onProgress && onProgress((float)i / (float)count, progressUser) < 0.0f) {
                ended = true;
                break;
            }
        }
        // Past the movie's last frame by more than a step: nothing left to show.
        if (ended || (last && (double)(t - step) > c))
            break;
        if (!FFScaleFrame(&sws, held, width, height, AV_PIX_FMT_RGBA, SWS_BILINEAR, rgba.data(), width * 4))
            break;
        onFrame(i, t, rgba.data(), width, height, frameUser);
        ++delivered;
        if (onProgress && onProgress((float)(i + 1) / (float)count, progressUser) < 0.0f)
            break;
        if (last || i + 1 >= count)
            break;
    }
    sws_freeContext(sws);
    av_frame_free(&held);
    return delivered;
}

int64_t VideoTimecodeFrames(const char* text, int fps, bool* dropFrame)
{
    if (dropFrame)
        *dropFrame = false;
    if (!text || std::strlen(text) <= 10 || fps <= 0)
        return -1;
    const char* p = text;
    int h = 0, m = 0, s = 0, f = 0;
    if (!ReaderTimecodeField(p, h) || *p++ != ':' || !ReaderTimecodeField(p, m) || *p++ != ':' ||
        !ReaderTimecodeField(p, s))
        return -1;
    const char sep = *p;
    if (!sep)
        return -1;
    ++p;
    if (!ReaderTimecodeField(p, f) || *p)
        return -1;
    if (m > 59 || s > 59 || f >= fps)
        return -1;
    const bool drop = (sep == ';' || sep == ',' || sep == '.') && (fps == 30 || fps == 60);
    const int64_t minutes = (int64_t)h * 60 + m;
    int64_t frames = (minutes * 60 + s) * fps + f;
    if (drop)
        frames -= (minutes - minutes / 10) * (fps / 15);
    if (dropFrame)
        *dropFrame = drop;
    return frames;
}

bool VideoReadEveryFrame(const char* path, const VideoEveryFrameFn& onFrame,
                         const VideoEveryFrameProgressFn& onProgress, VideoFrameStreamInfo& info)
{
    info = VideoFrameStreamInfo();
    if (!path || !*path) {
        info.error = "no file";
        return false;
    }
    if (!onFrame) {
        info.error = "no frame callback";
        return false;
    }
    VideoDecodeOnly d;
    if (!FFOpenDecodeOnly(&d, path)) {
        info.error = "this file can't be decoded";
        return false;
    }
    info.decoder = "FFmpeg";
    AVFormatContext* fmt = d.movie.fmt;
    AVStream* st = fmt->streams[d.streamIndex];
    AVRational g = av_guess_frame_rate(fmt, st, nullptr);
    if (g_videoGuessedRateSeam)
        g_videoGuessedRateSeam(&g.num, &g.den);
    info.fpsNum = g.num;
    info.fpsDen = g.den > 0 ? g.den : 1;
    if (g.num > 0 && g.den > 0) {
        const double guessed = (double)g.num / (double)g.den;
        const PictureConform::Rational r = PictureConform::RationalFromFps(guessed);
        if (r.den > 0 && std::fabs((double)r.num / (double)r.den - guessed) <= 0.000001) {
            info.fpsNum = r.num;
            info.fpsDen = r.den;
        }
    }
    const AVCodecContext* dec = d.movie.codec;
    info.width = dec->coded_width > 0 ? dec->coded_width : st->codecpar->width;
    info.height = dec->coded_height > 0 ? dec->coded_height : st->codecpar->height;
    info.duration = fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0 ? (double)fmt->duration / 1000000.0 : 0.0;
    if (st->codecpar->codec_id != AV_CODEC_ID_NONE)
        info.codec = avcodec_get_name(st->codecpar->codec_id);

    // The start timecode: the video stream's, the container's, then any stream's.
    const AVDictionaryEntry* tc = av_dict_get(st->metadata, "timecode", nullptr, 0);
    if (!tc)
        tc = av_dict_get(fmt->metadata, "timecode", nullptr, 0);
    for (unsigned k = 0; !tc && k < fmt->nb_streams; ++k)
        tc = av_dict_get(fmt->streams[k]->metadata, "timecode", nullptr, 0);
    if (tc && tc->value) {
        const int fps = info.fpsDen != 0 ? Num::RoundToInt<int>((double)info.fpsNum / (double)info.fpsDen) : 0;
        bool drop = false;
        const int64_t frames = VideoTimecodeFrames(tc->value, fps, &drop);
        if (frames >= 0)
            info.startTimecode = PictureConform::FramesToTimecode(frames, fps, drop);
    }
    if (info.fpsNum <= 0) {
        info.error = "the frame rate can't be read";
        return false;
    }

    // The calling thread decodes (with the codec's own threads) and hands the
    // frames over in order; a helper thread reduces them meanwhile, and the
    // caller reduces too whenever the ring is full. With frame threads the
    // caller mostly waits on the decoder, but a frame it reduced itself kept
    // it from handing the next packet to the frame thread that had finished:
    // the reel of the side-by-side bench (640x360 H.264) ran 4-7 % slower so.
    ReaderPipe pipe;
    if (!pipe.Ready()) {
        info.error = "out of memory";
        return false;
    }
    bool stopped = false;
    std::exception_ptr thrown;
    ForkJoin(2, [&](size_t k) {
        if (k == 1) {
            pipe.Help();
            return;
        }
        try {
            ReaderDecodeAll(d, pipe, info, onFrame, onProgress, stopped);
        } catch (...) {
            thrown = std::current_exception();
        }
        pipe.Finish();
    });
    if (thrown)
        std::rethrow_exception(thrown);
    return !stopped && info.error.empty();
}
