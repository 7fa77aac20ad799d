#include "picture/VideoFrameReader.h"

#include "picture/FFDecode.h"
#include "picture/PictureConform.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPlayer.h"
#include "platform/NumConv.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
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

// Video-range luma (16..235) to full range, rounded, as swscale expands it.
const uint8_t* ReaderVideoToFullRange()
{
    static const struct ReaderRangeTable {
        uint8_t v[256];
        ReaderRangeTable()
        {
            for (int i = 0; i < 256; ++i)
                v[i] = (uint8_t)std::clamp((int)std::lround((i - 16) * 255.0 / 219.0), 0, 255);
        }
    } s_table;
    return s_table.v;
}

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
    if (!d->packet || !d->frame || Movie::OpenVideo(d->movie, path, 0) != Movie::OpenError::None) {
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

    SwsContext* sws = nullptr;
    std::vector<uint8_t> gray;
    uint8_t thumb[PictureConform::kThumbBytes];
    bool stopped = false;
    double t = 0.0;
    while (FFDecodeOnlyFrame(&d, &t)) {
        const AVFrame* f = d.frame;
        if (f->width <= 0 || f->height <= 0)
            continue;
        const uint8_t* luma = gray.data();
        int lumaStride = f->width;
        bool fullRange = false;
        FFFrameColorMatrix(f, &fullRange);
        if (ReaderLumaInPlaneZero(f) && fullRange) {
            luma = f->data[0];
            lumaStride = f->linesize[0];
        } else if (ReaderLumaInPlaneZero(f)) {
            const uint8_t* full = ReaderVideoToFullRange();
            gray.resize((size_t)f->width * (size_t)f->height);
            for (int y = 0; y < f->height; ++y) {
                const uint8_t* src = f->data[0] + (size_t)y * (size_t)f->linesize[0];
                uint8_t* dst = gray.data() + (size_t)y * (size_t)f->width;
                for (int x = 0; x < f->width; ++x)
                    dst[x] = full[src[x]];
            }
            luma = gray.data();
        } else {
            gray.resize((size_t)f->width * (size_t)f->height);
            if (!FFScaleFrame(&sws, f, f->width, f->height, AV_PIX_FMT_GRAY8, SWS_POINT, gray.data(), f->width)) {
                info.error = "can't convert the picture";
                break;
            }
            luma = gray.data();
        }
        PictureConform::ThumbFromPixels(luma, f->width, f->height, lumaStride, thumb);
        if (!onFrame(t, thumb)) {
            stopped = true;
            break;
        }
        if (onProgress && info.duration > 0.0)
            onProgress((float)std::min(1.0, t / info.duration));
    }
    sws_freeContext(sws);
    return !stopped && info.error.empty();
}
