#include "picture/FFDecode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int kFFReceiveTries = 4096;
constexpr int kFFMaxWalkFrames = 2000;
// A seek that lands late goes back this far first, doubling on each late
// landing; the decoder keeps at most kFFMaxSeekMargin for its later seeks.
constexpr double kFFFirstSeekMargin = 0.5;
constexpr double kFFMaxSeekMargin = 8.0;

double FFFrameStep(const FFDecoder* impl) { return impl->ffFps > 0.0f ? 1.0 / impl->ffFps : 0.04; }

// A target before the movie's start (or not a number) is its first frame:
// below 0 every landing looks late and the last resort, a read from the
// first byte, can start a Matroska demuxer well into the movie.
double FFSeekTarget(double target) { return target > 0.0 ? target : 0.0; }

// The movie time of the key frame at or before movie time m, from the
// container's index; NaN when the index cannot tell.
double FFKeyFrameBefore(const FFDecoder* impl, double m)
{
    const MovieFile& mf = impl->movie;
    if (!mf.fmt || mf.videoStream < 0)
        return NAN;
    AVStream* st = mf.fmt->streams[mf.videoStream];
    const int64_t ts = Movie::StreamTimestamp(mf, mf.videoStream, m);
    const int i = av_index_search_timestamp(st, ts, AVSEEK_FLAG_BACKWARD);
    if (i < 0)
        return NAN;
    const AVIndexEntry* e = avformat_index_get_entry(st, i);
    if (!e)
        return NAN;
    return Movie::VideoSeconds(mf, e->timestamp);
}

// Seeks the container back to a key frame at or before movie time m (the
// start when m is not above 0) and empties the decoder. fromByteZero reads
// again from the file's first byte, for containers whose time seek cannot
// reach the first frames.
void FFSeekBack(FFDecoder* impl, double m, bool fromByteZero)
{
    const MovieFile& mf = impl->movie;
    bool done = false;
    if (fromByteZero)
        done = av_seek_frame(mf.fmt, -1, 0, AVSEEK_FLAG_BYTE) >= 0;
    if (!done) {
        const int64_t ts = Movie::StreamTimestamp(mf, mf.videoStream, std::max(m, 0.0));
        av_seek_frame(mf.fmt, mf.videoStream, ts, AVSEEK_FLAG_BACKWARD);
    }
    avcodec_flush_buffers(impl->movie.codec);
    impl->drained = false;
}

} // namespace

bool FFDecodeFrame(FFDecoder* impl, double* seconds)
{
    if (!impl || !impl->movie.codec || !impl->movie.fmt || !impl->frame || !impl->packet)
        return false;
    AVCodecContext* dec = impl->movie.codec;
    for (int tries = 0; tries < kFFReceiveTries; ++tries) {
        const int r = avcodec_receive_frame(dec, impl->frame);
        if (r == 0) {
            const AVFrame* f = impl->frame;
            const int64_t pts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
            const double t = pts != AV_NOPTS_VALUE ? Movie::VideoSeconds(impl->movie, pts)
                                                   : impl->lastFrameTime + FFFrameStep(impl);
            impl->lastFrameTime = t;
            if (seconds)
                *seconds = t;
            return true;
        }
        if (r != AVERROR(EAGAIN))
            return false; // the end after the flush, or a decode error
        // The decoder wants input: the next packet of the video stream, or the
        // flush once the input has ended.
        for (;;) {
            if (av_read_frame(impl->movie.fmt, impl->packet) < 0) {
                if (impl->drained)
                    return false;
                avcodec_send_packet(dec, nullptr);
                impl->drained = true;
                break;
            }
            if (impl->packet->stream_index != impl->streamIndex) {
                av_packet_unref(impl->packet);
                continue;
            }
            // A packet the decoder refuses loses only its frame: a whole-movie
            // read must not end early and look finished. A decoder that keeps
            // refusing runs out of tries.
            avcodec_send_packet(dec, impl->packet);
            av_packet_unref(impl->packet);
            break;
        }
    }
    return false;
}

FFSeekResult FFSeekDecode(FFDecoder* impl, double* target, const FFSeekControl& control, bool* decodedAny)
{
    if (decodedAny)
        *decodedAny = false;
    if (!impl || !impl->movie.codec || !impl->movie.fmt || !target)
        return FFSeekResult::Ended;
    const double step = FFFrameStep(impl);
    const double h = 0.5 * step;
    const bool haveFrame = impl->frame && impl->frame->width > 0 && impl->frame->height > 0;
    double m = FFSeekTarget(*target);
    const double last = impl->lastFrameTime;
    // Frames lie a whole frame apart, so a frame in [m - h, m + h) is the
    // first one at or after m - h: it stays.
    if (haveFrame && last >= m - h && last < m + h)
        return FFSeekResult::Kept;
    // The frame held (or, without one, the frame at `last`) is not the one:
    // going back needs a key frame, and so does going far ahead unless the
    // decoder has already passed the target's key frame.
    bool seek = last >= m - h || m > last + 4.0 * step;
    if (seek && m - h > last) {
        const double key = FFKeyFrameBefore(impl, m);
        if (std::isfinite(key) && key <= last + 1e-6)
            seek = false;
    }
    // An MPEG-TS has no index: its seek lands near the time asked for, not on
    // a key frame before it, and the first frame decoded can lie well past the
    // target. A landing past the target seeks again further back, and the
    // decoder keeps the margin for its later seeks.
    double margin = impl->seekMargin;
    bool fromStart = false; // the last resort was taken: no earlier place exists
    if (seek)
        FFSeekBack(impl, m - margin, false);
    bool checkLanding = seek;
    // A failed receive empties impl->frame: the last good frame is kept aside
    // so the end of the movie still shows its last picture.
    AVFrame* held = av_frame_alloc();
    if (held && haveFrame)
        av_frame_ref(held, impl->frame);
    FFSeekResult result = FFSeekResult::Reached;
    for (int n = 0; n < kFFMaxWalkFrames; ++n) {
        double t = 0.0;
        const bool decoded = FFDecodeFrame(impl, &t);
        if (checkLanding) {
            checkLanding = false;
            // Late, or nothing at all after a seek near the end: try earlier.
            if ((!decoded || t > m + h) && !fromStart) {
                if (m - margin > 0.0) {
                    margin = std::min(std::max(2.0 * margin, kFFFirstSeekMargin), std::max(m, kFFFirstSeekMargin));
                    impl->seekMargin = std::max(impl->seekMargin, std::min(margin, kFFMaxSeekMargin));
                    FFSeekBack(impl, m - margin, false);
                } else {
                    fromStart = true;
                    FFSeekBack(impl, 0.0, true);
                }
                checkLanding = true;
                continue;
            }
        }
        if (!decoded) {
            result = FFSeekResult::Ended;
            if (held && held->width > 0) {
                av_frame_unref(impl->frame);
                av_frame_move_ref(impl->frame, held);
            }
            break;
        }
        if (decodedAny)
            *decodedAny = true;
        if (t >= m - h)
            break;
        if (held) {
            av_frame_unref(held);
            av_frame_ref(held, impl->frame);
        }
        if (control.poll) {
            if (!control.poll(control.user, t, target)) {
                result = FFSeekResult::Abandoned;
                break;
            }
            m = FFSeekTarget(*target);
        }
    }
    av_frame_free(&held);
    return result;
}

int FFFrameColorMatrix(const AVFrame* f, bool* fullRange)
{
    const AVPixelFormat fmt = (AVPixelFormat)f->format;
    const bool jpegFormat = fmt == AV_PIX_FMT_YUVJ420P || fmt == AV_PIX_FMT_YUVJ422P || fmt == AV_PIX_FMT_YUVJ444P ||
                            fmt == AV_PIX_FMT_YUVJ440P || fmt == AV_PIX_FMT_YUVJ411P;
    if (fullRange)
        *fullRange = f->color_range == AVCOL_RANGE_JPEG || jpegFormat;
    switch (f->colorspace) {
    case AVCOL_SPC_BT709:
        return SWS_CS_ITU709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE240M:
        return SWS_CS_SMPTE240M;
    case AVCOL_SPC_FCC:
        return SWS_CS_FCC;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return SWS_CS_BT2020;
    default:
        // Untagged: HD and larger are BT.709 by convention, SD is BT.601.
        return f->height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

namespace {

// A scaler for these sizes, formats and flags on `threads` slice threads:
// *sws when it already is one, else a new one in its place. swscale's own
// cached constructor cannot ask for threads.
bool FFThreadedScaler(SwsContext** sws, const AVFrame* f, int32_t width, int32_t height, int dstFormat, int flags,
                      int threads)
{
    if (*sws) {
        int64_t v[8] = {};
        const char* const keys[8] = {"srcw", "srch", "src_format", "dstw", "dsth", "dst_format", "sws_flags", "threads"};
        bool same = true;
        for (int i = 0; i < 8 && same; i++)
            same = av_opt_get_int(*sws, keys[i], 0, &v[i]) >= 0;
        same = same && v[0] == f->width && v[1] == f->height && v[2] == f->format && v[3] == width &&
               v[4] == height && v[5] == dstFormat && v[6] == flags && v[7] == threads;
        if (same)
            return true;
        sws_freeContext(*sws);
        *sws = nullptr;
    }
    SwsContext* c = sws_alloc_context();
    if (!c)
        return false;
    const bool set = av_opt_set_int(c, "srcw", f->width, 0) >= 0 && av_opt_set_int(c, "srch", f->height, 0) >= 0 &&
                     av_opt_set_int(c, "src_format", f->format, 0) >= 0 && av_opt_set_int(c, "dstw", width, 0) >= 0 &&
                     av_opt_set_int(c, "dsth", height, 0) >= 0 && av_opt_set_int(c, "dst_format", dstFormat, 0) >= 0 &&
                     av_opt_set_int(c, "sws_flags", flags, 0) >= 0 && av_opt_set_int(c, "threads", threads, 0) >= 0;
    if (!set || sws_init_context(c, nullptr, nullptr) < 0) {
        sws_freeContext(c);
        return false;
    }
    *sws = c;
    return true;
}

void FFKeepBuffer(void*, uint8_t*) {}

} // namespace

bool FFScaleFrame(SwsContext** sws, const AVFrame* f, int32_t width, int32_t height, int dstFormat, int flags,
                  uint8_t* dst, int dstStride, int threads)
{
    if (!sws || !f || f->width < 1 || f->height < 1 || width < 1 || height < 1 || !dst)
        return false;
    threads = std::clamp(threads, 1, 8);
    if (threads > 1) {
        if (!FFThreadedScaler(sws, f, width, height, dstFormat, flags, threads))
            return false;
    } else {
        *sws = sws_getCachedContext(*sws, f->width, f->height, (AVPixelFormat)f->format, width, height,
                                    (AVPixelFormat)dstFormat, flags, nullptr, nullptr, nullptr);
    }
    if (!*sws)
        return false;
    // swscale assumes BT.601 limited range unless told: HD pictures would show
    // shifted colours and full-range ones washed out. Told only when it
    // differs, as re-telling rebuilds the scaler's tables every frame; read
    // back from the scaler, since a re-made one may sit at the old address.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get((AVPixelFormat)f->format);
    if (desc && !(desc->flags & AV_PIX_FMT_FLAG_RGB) && desc->nb_components >= 3) {
        bool full = false;
        const int* want = sws_getCoefficients(FFFrameColorMatrix(f, &full));
        int* inv = nullptr;
        int* table = nullptr;
        int srcRange = -1, dstRange = -1, brightness = 0, contrast = 0, saturation = 0;
        const bool told = sws_getColorspaceDetails(*sws, &inv, &srcRange, &table, &dstRange, &brightness, &contrast,
                                                   &saturation) >= 0 &&
                          inv && std::memcmp(inv, want, 4 * sizeof(int)) == 0 && srcRange == (full ? 1 : 0) &&
                          dstRange == 1 && brightness == 0 && contrast == 1 << 16 && saturation == 1 << 16;
        if (!told)
            sws_setColorspaceDetails(*sws, want, full ? 1 : 0, want, 1, 0, 1 << 16, 1 << 16);
    }
    if (threads > 1) {
        // Only the frame interface runs swscale's slice threads; the frame
        // wraps the caller's rows without owning them.
        AVFrame* out = av_frame_alloc();
        if (!out)
            return false;
        out->width = width;
        out->height = height;
        out->format = dstFormat;
        out->data[0] = dst;
        out->linesize[0] = dstStride;
        out->buf[0] = av_buffer_create(dst, (size_t)dstStride * (size_t)height, &FFKeepBuffer, nullptr, 0);
        const bool ok = out->buf[0] && sws_scale_frame(*sws, out, f) >= 0;
        av_frame_free(&out);
        return ok;
    }
    uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
    const int strides[4] = {dstStride, 0, 0, 0};
    return sws_scale(*sws, f->data, f->linesize, 0, f->height, planes, strides) == height;
}

bool FFConvertBGRA(SwsContext** sws, const AVFrame* f, int32_t width, int32_t height, uint8_t* bgra, int threads)
{
    if (!f || f->width < 1 || f->height < 1)
        return false;
    // Accurate rounding: the fast paths miss 75 % bars by more than 3 levels.
    // An unscaled conversion takes swscale's table converter, which also
    // needs full chroma interpolation to be accurate; a scaled one does not,
    // and there it would cost four times the conversion.
    const bool sameSize = f->width == width && f->height == height;
    const int flags = SWS_BILINEAR | SWS_ACCURATE_RND | (sameSize ? SWS_FULL_CHR_H_INT : 0);
    return FFScaleFrame(sws, f, width, height, AV_PIX_FMT_BGRA, flags, bgra, width * 4, threads);
}
