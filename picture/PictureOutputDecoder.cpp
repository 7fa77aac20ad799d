// The output's decoder thread: the movie decoded ahead of need into the ring.
#include "picture/PictureOutputDecoder.h"

#include "picture/PictureOutputEngine.h"
#include "platform/PictureOutputWindow.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace pe {

namespace {

constexpr int kDecScanMax = 128;
constexpr double kDecMaxSeekMargin = 8.0;

double DecFrameDuration(const picture::FrameRate& rate)
{
    if (rate.den < 1 || rate.num <= 0)
        return INFINITY;
    return (double)rate.den / (double)rate.num;
}

// Seeks the reader back to the key frame at or before movie time t and
// empties the decoder. False when the container cannot seek.
bool DecSeekReader(DecoderRun& r, double t)
{
    FfDecoder& d = *r.reader;
    if (!d.movie.fmt || !d.movie.codec || d.timeBase <= 0.0)
        return false;
    const int64_t ts =
        (int64_t)std::floor((std::max(t - r.seekMargin, 0.0) + d.movie.videoStart) / d.timeBase + 1e-6);
    if (av_seek_frame(d.movie.fmt, d.streamIndex, ts, AVSEEK_FLAG_BACKWARD) < 0)
        return false;
    avcodec_flush_buffers(d.movie.codec);
    d.drained = false;
    return true;
}

// A seek to T (the loop's step when the ring lacks T and decoding on would
// not reach it soon). False when the reader could not seek.
bool DecSeekTo(DecoderRun& r, double T, bool playing, bool have, double now)
{
    if (!playing && r.lastDecoded >= 0.0 && T < r.lastDecoded - r.fd / 2) {
        // Stepped back while stopped: show T first, then fill the frames
        // just before it, so the next steps back find them.
        r.backfillStart = std::max(0.0, T - 0.4);
        r.backfillEnd = T - r.fd / 2;
    } else {
        r.backfillStart = r.backfillEnd = -1.0;
    }
    if (!DecSeekReader(r, T))
        return false;
    AddCounter(PictureCounter::DecoderSeeks, 1);
    Trace("D,%.4f,seek,%.4f,%d", now, T, have ? 1 : 0);
    r.justSeeked = true;
    r.keep = false;
    r.ended = false;
    r.lastSeekTime = now;
    r.firstAfterSeek = -1.0;
    r.seekAnchor = T;
    return true;
}

// The ring has what is wanted (or nothing is due): start a waiting backfill,
// or sleep.
int DecIdle(DecoderRun& r, double T, bool playing)
{
    if (!playing && r.backfillStart >= 0.0) {
        const double start = r.backfillStart, end = r.backfillEnd;
        r.backfillStart = r.backfillEnd = -1.0;
        if (start <= T && T <= end + 2 * r.fd && DecSeekReader(r, start)) {
            Trace("D,%.4f,backfill,%.4f,%.4f", r.Now(), start, end);
            r.keep = true;
            r.ended = false;
            r.rangeStart = start;
            r.rangeEnd = end;
            r.seekAnchor = -1.0;
            return 0;
        }
    }
    r.keep = false;
    return kDecoderIdleMs;
}

// Describes the reader's current picture into `pic` and points `planes` at
// its samples (halved into the run's buffers when the run halves). False with
// the error set when the output cannot show it.
bool DecDescribe(DecoderRun& r, SourceFormat& pic, const uint8_t* planes[3], int32_t strides[3])
{
    const AVFrame* f = r.reader->frame;
    pic = r.opened;
    const int w = f->width, h = f->height;
    pic.lumaWidth = r.halfRes ? (w + 1) / 2 : w;
    pic.lumaHeight = r.halfRes ? (h + 1) / 2 : h;
    std::string error;
    if (!FfDecoder::DescribePixels(f->format, pic, error)) {
        SetError(error.c_str());
        return false;
    }
    // Past these sides no texture (or no ring of them) fits the GPU.
    const int maxTexture = OutputWindow::MaxTextureSize();
    if (w > kRingMaxPictureSide || h > kRingMaxPictureSide ||
        (maxTexture > 0 && (pic.lumaWidth > maxTexture || pic.lumaHeight > maxTexture))) {
        SetError("picture too large for the output");
        return false;
    }
    pic.cropX = pic.cropY = 0;
    pic.cropWidth = pic.lumaWidth;
    pic.cropHeight = pic.lumaHeight;
    if (f->colorspace != AVCOL_SPC_UNSPECIFIED)
        pic.matrix = MatrixFromAv(f->colorspace, pic.lumaHeight);
    if (f->color_range != AVCOL_RANGE_UNSPECIFIED)
        pic.fullRange = f->color_range == AVCOL_RANGE_JPEG;

    const int bytes = pic.bitDepth > 8 ? 2 : 1;
    if (!r.halfRes) {
        for (int i = 0; i < 3; i++) {
            planes[i] = f->data[i];
            strides[i] = f->linesize[i];
        }
        return true;
    }
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get((AVPixelFormat)f->format);
    for (int i = 0; i < 3; i++) {
        const int sw = i == 0 ? w : -((-w) >> d->log2_chroma_w);
        const int sh = i == 0 ? h : -((-h) >> d->log2_chroma_h);
        const int dw = i == 0 ? pic.lumaWidth : pic.chromaWidth;
        const int dh = i == 0 ? pic.lumaHeight : pic.chromaHeight;
        r.half[i].resize((size_t)dw * dh * bytes);
        HalvePlane(f->data[i], f->linesize[i], sw, sh, bytes, r.half[i].data(), dw, dh);
        planes[i] = r.half[i].data();
        strides[i] = dw * bytes;
    }
    return true;
}

} // namespace

double DecoderRun::Now() const { return clock ? clock(clockUser) : HostSec(); }

void HalvePlane(const uint8_t* src, int32_t srcStride, int32_t srcWidth, int32_t srcHeight, int32_t bytesPerSample,
                uint8_t* dst, int32_t dstWidth, int32_t dstHeight)
{
    if (!src || !dst || srcWidth < 1 || srcHeight < 1)
        return;
    const int lastX = srcWidth - 1, lastY = srcHeight - 1;
    for (int k = 0; k < dstHeight; k++) {
        const uint8_t* r0 = src + (size_t)std::min(2 * k, lastY) * srcStride;
        const uint8_t* r1 = src + (size_t)std::min(2 * k + 1, lastY) * srcStride;
        if (bytesPerSample == 2) {
            uint16_t* out = (uint16_t*)(dst + (size_t)k * dstWidth * 2);
            for (int l = 0; l < dstWidth; l++) {
                const int x0 = std::min(2 * l, lastX), x1 = std::min(2 * l + 1, lastX);
                uint16_t a, b, c, e;
                memcpy(&a, r0 + x0 * 2, 2);
                memcpy(&b, r0 + x1 * 2, 2);
                memcpy(&c, r1 + x0 * 2, 2);
                memcpy(&e, r1 + x1 * 2, 2);
                out[l] = (uint16_t)(((uint32_t)a + b + c + e + 2) >> 2);
            }
        } else {
            uint8_t* out = dst + (size_t)k * dstWidth;
            for (int l = 0; l < dstWidth; l++) {
                const int x0 = std::min(2 * l, lastX), x1 = std::min(2 * l + 1, lastX);
                out[l] = (uint8_t)(((uint32_t)r0[x0] + r0[x1] + r1[x0] + r1[x1] + 2) >> 2);
            }
        }
    }
}

std::shared_ptr<Frame> UploadPlanar(std::shared_ptr<Frame> reuse, const SourceFormat& f,
                                    const uint8_t* const planes[3], const int32_t strides[3])
{
    const int bytes = f.bitDepth > 8 ? 2 : 1;
    std::shared_ptr<Frame> frame;
    // A frame another thread still draws keeps its textures; so does one of
    // another size.
    if (reuse && reuse.use_count() == 1 && reuse->texY && reuse->lumaWidth == f.lumaWidth &&
        reuse->lumaHeight == f.lumaHeight && reuse->chromaWidth == f.chromaWidth &&
        reuse->chromaHeight == f.chromaHeight && reuse->bytesPerSample == bytes) {
        frame = std::move(reuse);
        OutputWindow::DeleteFence(frame->fence);
        frame->fence = nullptr;
    } else {
        reuse.reset();
        frame = std::make_shared<Frame>();
        frame->lumaWidth = f.lumaWidth;
        frame->lumaHeight = f.lumaHeight;
        frame->chromaWidth = f.chromaWidth;
        frame->chromaHeight = f.chromaHeight;
        frame->bytesPerSample = bytes;
        frame->texY = OutputWindow::CreatePlane(f.lumaWidth, f.lumaHeight, 1, bytes);
        frame->texU = OutputWindow::CreatePlane(f.chromaWidth, f.chromaHeight, 1, bytes);
        frame->texV = OutputWindow::CreatePlane(f.chromaWidth, f.chromaHeight, 1, bytes);
        if (!frame->texY || !frame->texU || !frame->texV)
            return nullptr;
    }
    const uint32_t tex[3] = {frame->texY, frame->texU, frame->texV};
    for (int i = 0; i < 3; i++) {
        const int w = i == 0 ? f.lumaWidth : f.chromaWidth, h = i == 0 ? f.lumaHeight : f.chromaHeight;
        if (!OutputWindow::UploadPlane(tex[i], w, h, 1, bytes, planes[i], strides[i]))
            return nullptr;
    }
    // The presenter samples on another context: it waits for this fence.
    frame->fence = OutputWindow::InsertFence();
    return frame;
}

bool DecoderOpen(DecoderRun& r, const std::string& path, int32_t quality)
{
    State& s = S();
    SourceFormat format;
    std::string error;
    r.reader = std::make_unique<FfDecoder>();
    if (!r.reader->Open(path, format, error, quality == 1)) {
        std::string text = "cannot decode this video for the output";
        if (!error.empty())
            text += " (" + error + ")";
        SetError(text.c_str());
        r.reader.reset();
        return false;
    }
    r.opened = format;
    r.halfRes = r.reader->halfRes;
    const bool half = r.reader->lowres > 0 || r.reader->halfRes;
    {
        std::lock_guard<std::mutex> lock(s.statusLock);
        s.status.decoderRunning = true;
        snprintf(s.status.codecText, sizeof s.status.codecText, "%s", r.reader->codecName);
        snprintf(s.status.decoderText, sizeof s.status.decoderText, "%s%s", "FFmpeg", half ? ", half res" : "");
        s.status.sourceWidth = format.cropWidth;
        s.status.sourceHeight = format.cropHeight;
        s.status.sourceBitDepth = format.bitDepth;
        s.status.sourceFps = format.frameRate.den >= 1 ? format.frameRate.Fps() : 0.0;
        s.status.sourceHdr = r.reader->hdr;
    }
    Trace("D,%.4f,open,%s,%dx%d,%.3f,%d", r.Now(), "ffmpeg", format.cropWidth, format.cropHeight,
          format.frameRate.Fps(), format.bitDepth);
    r.fd = DecFrameDuration(format.frameRate);
    r.forwardLimit = 2.5 * r.fd;
    r.lead = quality == 1 ? 0.15 : 0.3;
    r.stoppedBehind = quality == 1 ? 0.5 : 1.5;
    r.lastTarget = -1.0;
    r.steppedBack = false;
    r.keep = false;
    r.rangeStart = r.rangeEnd = -1.0;
    r.lastDecoded = r.seekAnchor = r.firstAfterSeek = r.lastSeekTime = -1.0;
    r.backfillStart = r.backfillEnd = -1.0;
    r.justSeeked = false;
    r.ended = false;
    r.seekMargin = 0.0;
    return true;
}

int DecoderPass(DecoderRun& r)
{
    State& s = S();
    if (!r.reader)
        return kDecoderNothingMs;
    const double fd = r.fd;

    // The wanted time: the presenter's, or a stopped transport's playhead
    // directly (the presenter may not be drawing yet).
    double T = s.targetTime.load(std::memory_order_relaxed);
    bool P = s.targetPlaying.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(s.transportLock);
        if (s.transportValid && !s.transport.playing) {
            T = s.transport.playhead - s.transport.pictureOffset;
            P = false;
        }
    }
    if (std::fabs(T - r.lastTarget) > 1e-6) {
        r.steppedBack = r.lastTarget >= 0.0 && !P && T < r.lastTarget;
        r.lastTarget = T;
    }
    if (r.keep && !(!P && r.rangeStart - fd <= T && T <= r.rangeEnd + 1.0))
        r.keep = false;
    if (T < 0.0 || (r.opened.duration > 0.0 && T >= r.opened.duration))
        return kDecoderNothingMs;
    const double lead = P ? r.lead : 0.0;

    // What the ring holds around T.
    bool have = false;
    double contiguousEnd = -1.0;
    {
        const double w = T + 0.0001;
        double times[kDecScanMax];
        int n = 0;
        std::lock_guard<std::mutex> lock(s.ringLock);
        if (s.formatValid) {
            for (const Slot& slot : s.slots) {
                if (slot.state != kSlotReady)
                    continue;
                if (slot.time <= w && w < slot.time + 1.02 * fd)
                    have = true;
                if (slot.time + 1.02 * fd > w && n < kDecScanMax)
                    times[n++] = slot.time;
            }
        }
        if (n > 0) {
            std::sort(times, times + n);
            if (times[0] <= w) {
                contiguousEnd = times[0];
                for (int i = 1; i < n && times[i] <= contiguousEnd + 1.5 * fd; i++)
                    contiguousEnd = times[i];
            }
        }
    }

    const bool enough = have && !(P && T + lead > contiguousEnd);
    bool fill = false; // a backfill: decode on, no seek decision
    if (enough) {
        if (r.keep)
            fill = true;
        else if (!(!P && r.lastDecoded >= T - fd && contiguousEnd < T + 0.12))
            return DecIdle(r, T, P);
        // Otherwise read on just ahead of a stopped playhead, so a step
        // forward finds its picture.
    }
    if (r.ended && (T >= r.lastDecoded || have))
        return kDecoderNothingMs;

    if (!fill) {
        const double now = r.Now();
        bool seek = false;
        if (r.lastDecoded < 0.0) {
            seek = true;
        } else if (r.seekAnchor >= 0.0) {
            if ((r.firstAfterSeek >= 0.0 && T < r.firstAfterSeek - fd / 2) || T > r.seekAnchor + 2.0 ||
                (T < r.lastDecoded - fd / 2 && !have))
                seek = now - r.lastSeekTime >= 0.05; // repeated seeks while catching up are spaced
            else
                r.seekAnchor = T; // the target moves on
        } else {
            seek = (!have && T < r.lastDecoded - fd / 2) || T > r.lastDecoded + r.forwardLimit;
        }
        if (seek && !DecSeekTo(r, T, P, have, now)) {
            r.keep = false;
            return 10;
        }
    }

    // Decode one picture.
    // Durations are real time even under a test's clock.
    const double t0 = HostSec();
    double t = 0.0;
    const int got = r.reader->Read(t);
    if (got == 0) {
        r.ended = true;
        r.seekAnchor = -1.0;
        return 0;
    }
    if (got < 0) {
        SetError("the video decoder stopped");
        r.seekAnchor = -1.0;
        r.lastDecoded = -1.0;
        return 50;
    }
    AddCounter(PictureCounter::FramesDecoded, 1);
    const double decodeMs = (HostSec() - t0) * 1000.0;
    r.lastDecoded = t;
    if (r.keep && !(t + fd <= r.rangeEnd))
        r.keep = false;

    // Keep it or drop it.
    bool unwindowed = false;
    bool windowTest = true;
    if (r.seekAnchor >= 0.0) {
        if (r.firstAfterSeek < 0.0) {
            r.firstAfterSeek = t;
            // Some containers (MPEG-TS) seek to a key frame after the time
            // asked for; seeking to T again would land there again, forever.
            // Later seeks start further back instead.
            if (t > r.seekAnchor + 1e-3)
                r.seekMargin = std::min(std::max(2.0 * r.seekMargin, 0.5), kDecMaxSeekMargin);
        }
        if (t + fd <= r.seekAnchor + 1e-6) {
            if (P && (have || !r.justSeeked))
                return 0;
            if (r.justSeeked) {
                // The first picture after a seek always shows, even before T.
                r.justSeeked = false;
                unwindowed = true;
                windowTest = false;
            }
        } else {
            r.justSeeked = false;
            r.seekAnchor = -1.0;
        }
    }
    if (windowTest) {
        const double behind = P ? 1.5 * fd : r.stoppedBehind;
        const double ahead = P ? 3 * fd + lead : 0.5;
        if (!(T - behind <= t && t <= T + ahead))
            return 0;
    }

    SourceFormat pic;
    const uint8_t* planes[3] = {};
    int32_t strides[3] = {};
    if (!DecDescribe(r, pic, planes, strides))
        return 100;

    // Claim a slot; the ring is rebuilt when the pictures changed shape.
    std::vector<Slot> retired;
    std::shared_ptr<Frame> reuse;
    int chosen = -1;
    bool statusChanged = false;
    {
        std::lock_guard<std::mutex> lock(s.ringLock);
        statusChanged = !s.formatValid || pic.lumaWidth != s.format.lumaWidth ||
                        pic.lumaHeight != s.format.lumaHeight || pic.bitDepth != s.format.bitDepth;
        const int32_t count = RingSlotCount(pic);
        if (!s.formatValid || pic.layout != s.format.layout || pic.lumaWidth != s.format.lumaWidth ||
            pic.lumaHeight != s.format.lumaHeight || pic.bitDepth != s.format.bitDepth ||
            count != (int32_t)s.slots.size()) {
            // Frames the presenter holds live on through its own reference.
            retired.swap(s.slots);
            s.slots.assign((size_t)count, Slot{});
            s.shownTime = -1.0;
            s.ringGeneration++;
        }
        s.format = pic;
        s.formatValid = true;
        double farthest = -1.0;
        for (size_t i = 0; i < s.slots.size(); i++) {
            const Slot& slot = s.slots[i];
            if (slot.state == kSlotFree) {
                chosen = (int)i;
                break;
            }
            if (slot.state != kSlotReady || std::fabs(slot.time - s.shownTime) <= 1e-6)
                continue;
            const double away = std::fabs(slot.time - T);
            if (away > farthest) {
                farthest = away;
                chosen = (int)i;
            }
        }
        if (chosen >= 0) {
            Slot& slot = s.slots[(size_t)chosen];
            slot.state = kSlotFilling;
            slot.time = -1.0;
            reuse = std::move(slot.frame);
            // Refilled only when nobody else holds it; holders drop their
            // references under this lock (FrameRelease).
            if (reuse && reuse.use_count() != 1)
                reuse.reset();
        }
    }
    retired.clear(); // the textures go outside the lock
    if (chosen < 0)
        return 0;
    if (statusChanged) {
        std::lock_guard<std::mutex> lock(s.statusLock);
        s.status.sourceWidth = pic.cropWidth;
        s.status.sourceHeight = pic.cropHeight;
        s.status.sourceBitDepth = pic.bitDepth;
    }

    const double t1 = HostSec();
    std::shared_ptr<Frame> frame = UploadPlanar(std::move(reuse), pic, planes, strides);
    const double uploadMs = (HostSec() - t1) * 1000.0;
    RaiseCounterMax(PictureCounter::MaxUploadMs, uploadMs);
    const bool stored = frame != nullptr;
    {
        std::lock_guard<std::mutex> lock(s.ringLock);
        Slot& slot = s.slots[(size_t)chosen];
        if (stored) {
            slot.frame = std::move(frame);
            slot.time = t;
            slot.state = kSlotReady;
        } else {
            slot.frame.reset();
            slot.state = kSlotFree;
        }
    }
    if (!stored) {
        SetError("could not prepare output frames");
        return 50;
    }
    AddCounter(PictureCounter::FramesQueued, 1);
    Trace("D,%.4f,up,%.4f,%.2f,%.2f,%d,%.4f", r.Now(), t, decodeMs, uploadMs, unwindowed ? 1 : 0, T);
    return 0;
}

void DecoderClose(DecoderRun& r)
{
    State& s = S();
    {
        std::lock_guard<std::mutex> lock(s.statusLock);
        s.status.decoderRunning = false;
    }
    for (std::vector<uint8_t>& plane : r.half)
        std::vector<uint8_t>().swap(plane);
    r.reader.reset();
}

void DecoderMain(const std::string& path, int32_t quality)
{
    State& s = S();
    DecoderRun run;
    if (!DecoderOpen(run, path, quality))
        return;
    // Uploads go through the decoder's own context, shared with the output's.
    const bool context = OutputWindow::MakeDecoderCurrent(true);
    while (!s.decoderThread.Cancelled()) {
        const int ms = DecoderPass(run);
        if (ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    DecoderClose(run);
    if (context)
        OutputWindow::MakeDecoderCurrent(false);
}

} // namespace pe
