#include "picture/VideoDecodeWorker.h"

#include "model/ShellServices.h"
#include "picture/FFDecode.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPlanes.h"
#include "platform/Seams.h"
#include "platform/ThreadPriority.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

constexpr double kDecodeAheadSeconds = 1.0 / 3.0;
constexpr int32_t kDecodeRingMin = 4;
constexpr int32_t kDecodeRingMax = 24;
constexpr int64_t kDecodeRingBudgetBytes = 128ll << 20;

// The conversion to BGRA costs as much as the decode at HD sizes: slices of
// it run on as many threads as the decoder has, below HD one is enough.
int ConvertThreads(const AVFrame* f)
{
    if (f->height < 720)
        return 1;
    return (int)std::clamp(Seams::HardwareThreads(), 1u, 4u);
}

// --- The ring; every call wants the worker's mutex held. ---

void DecodeRingEmpty(VideoDecodeSlot& slot)
{
    slot.ready = false;
    slot.answers = false;
    if (slot.planes)
        av_frame_unref(slot.planes);
}

void DecodeRingClear(VideoDecodeWorker* w)
{
    for (VideoDecodeSlot& slot : w->ring)
        DecodeRingEmpty(slot);
}

// The ready slot of the frame due at m: the first frame from m less half a
// frame on (as a seek there finds) when it starts before m plus half a frame,
// else the newest frame before; -1 when there is none.
int DecodeRingDue(const VideoDecodeWorker* w, double m)
{
    const double h = 0.5 * w->frameStep;
    int due = -1, before = -1;
    for (size_t i = 0; i < w->ring.size(); ++i) {
        const VideoDecodeSlot& slot = w->ring[i];
        if (!slot.ready || slot.time >= m + h)
            continue;
        if (slot.time >= m - h) {
            if (due < 0 || slot.time < w->ring[(size_t)due].time)
                due = (int)i;
        } else if (before < 0 || slot.time > w->ring[(size_t)before].time) {
            before = (int)i;
        }
    }
    return due >= 0 ? due : before;
}

// Empties the slots older than the frame due at m: nobody will show them.
void DecodeRingDropStale(VideoDecodeWorker* w, double m)
{
    const int due = DecodeRingDue(w, m);
    if (due < 0)
        return;
    const double keep = w->ring[(size_t)due].time;
    for (VideoDecodeSlot& slot : w->ring)
        if (slot.ready && slot.time < keep)
            DecodeRingEmpty(slot);
}

int DecodeRingFree(const VideoDecodeWorker* w)
{
    for (size_t i = 0; i < w->ring.size(); ++i)
        if (!w->ring[i].ready)
            return (int)i;
    return -1;
}

// Whether the worker has frames to decode ahead: playing, the movie not
// ended, no request waiting, and a slot free once the stale ones are gone.
bool DecodeAheadWanted(VideoDecodeWorker* w)
{
    if (!w->playing || w->ended || w->wantGen != w->doneGen)
        return false;
    DecodeRingDropStale(w, w->dueTime);
    return DecodeRingFree(w) >= 0;
}

// Hands a slot's frame to the UI thread and empties the slot.
bool DecodeRingHand(VideoDecodeWorker* w, int i, std::vector<uint8_t>& pixels, VideoDecodedFrame* frame,
                    AVFrame* planes)
{
    VideoDecodeSlot& slot = w->ring[(size_t)i];
    if (slot.isPlanes && !planes)
        return false;
    if (slot.isPlanes) {
        av_frame_unref(planes);
        av_frame_move_ref(planes, slot.planes);
    } else {
        pixels.swap(slot.pixels);
    }
    if (frame) {
        frame->time = slot.time;
        frame->gen = slot.gen;
        frame->planes = slot.isPlanes;
    }
    DecodeRingEmpty(slot);
    return true;
}

// The walk towards a request goes on for a newer one it can reach by
// decoding forward; anything else is dropped at once for the newer request.
bool VideoDecodePoll(void* user, double lastFrameTime, double* target)
{
    VideoDecodeWorker* w = (VideoDecodeWorker*)user;
    if (w->worker.Cancelled())
        return false;
    std::lock_guard<std::mutex> lock(w->mutex);
    if (w->wantTime == *target)
        return true;
    if (w->wantTime < lastFrameTime)
        return false;
    *target = w->wantTime;
    return true;
}

// A walk that catches up with the time due while playing follows it; a
// request or the end of play drops it.
bool VideoDecodeCatchUpPoll(void* user, double, double* target)
{
    VideoDecodeWorker* w = (VideoDecodeWorker*)user;
    if (w->worker.Cancelled())
        return false;
    std::lock_guard<std::mutex> lock(w->mutex);
    if (!w->playing || w->wantGen != w->doneGen)
        return false;
    *target = std::max(*target, w->dueTime);
    return true;
}

// Converts impl->frame as the UI thread takes it now: a reference to the
// decoder's buffers when the shader converts, else BGRA pixels in w->work.
// False when there is no frame or no conversion.
bool DecodeConvert(VideoDecodeWorker* w, size_t bytes, bool* planes)
{
    *planes = false;
    const AVFrame* f = w->impl->frame;
    if (!f || f->width <= 0 || f->height <= 0)
        return false;
    pe::SourceFormat format;
    if (w->handPlanes.load(std::memory_order_relaxed) && VideoPlanesDescribe(f, format) &&
        (w->workPlanes || (w->workPlanes = av_frame_alloc()))) {
        av_frame_unref(w->workPlanes);
        *planes = av_frame_ref(w->workPlanes, f) >= 0;
        if (*planes)
            return true;
    }
    w->work.resize(bytes);
    return FFConvertBGRA(&w->sws, f, w->width, w->height, w->work.data(), ConvertThreads(f));
}

// Puts the converted frame into a free slot (the oldest frame makes room
// when none is).
void DecodeRingPut(VideoDecodeWorker* w, bool planes, double time, int64_t gen, bool answers)
{
    int i = DecodeRingFree(w);
    if (i < 0) {
        for (size_t k = 0; k < w->ring.size(); ++k)
            if (i < 0 || w->ring[k].time < w->ring[(size_t)i].time)
                i = (int)k;
        DecodeRingEmpty(w->ring[(size_t)i]);
    }
    VideoDecodeSlot& slot = w->ring[(size_t)i];
    if (planes) {
        if (!slot.planes)
            slot.planes = av_frame_alloc();
        if (!slot.planes)
            return;
        av_frame_unref(slot.planes);
        av_frame_move_ref(slot.planes, w->workPlanes);
    } else {
        slot.pixels.swap(w->work);
    }
    slot.isPlanes = planes;
    slot.time = time;
    slot.gen = gen;
    slot.answers = answers;
    slot.ready = true;
}

void VideoDecodeBody(VideoDecodeWorker* w)
{
    // The picture is watched as it plays: its decode, and the converter's
    // threads made from here, run above background builds.
    ThreadPriority::RaiseToInteractive();
    w->threadId.store(ThreadPriority::CurrentThreadId());
    const size_t bytes = (size_t)w->width * (size_t)w->height * 4;
    const double step = w->frameStep;
    for (;;) {
        bool request = false;
        double target = 0.0;
        int64_t gen = 0;
        {
            std::unique_lock<std::mutex> lock(w->mutex);
            w->wake.wait(lock, [&] {
                return w->worker.Cancelled() || w->wantGen != w->doneGen || DecodeAheadWanted(w);
            });
            if (w->worker.Cancelled())
                return;
            request = w->wantGen != w->doneGen;
            if (request) {
                DecodeRingClear(w);
                w->ended = false;
                target = w->wantTime;
                gen = w->wantGen;
            } else {
                target = w->dueTime;
                gen = w->doneGen;
            }
        }
        bool decoded = true, ended = false;
        if (request) {
            const FFSeekResult r = FFSeekDecode(w->impl, &target, FFSeekControl{&VideoDecodePoll, w});
            if (w->worker.Cancelled())
                return;
            if (r == FFSeekResult::Abandoned)
                continue; // the newer request is taken at the top
            // A walk that went on to a newer target answers that request.
            std::lock_guard<std::mutex> lock(w->mutex);
            if (target == w->wantTime)
                gen = w->wantGen;
        } else {
            // The next frame, unless it would be late already: then straight
            // on to the one due, without converting the frames before it.
            // At the end the last frame stays in the decoder.
            target = std::max(target, w->impl->lastFrameTime + step);
            bool any = false;
            const FFSeekResult r =
                FFSeekDecode(w->impl, &target, FFSeekControl{&VideoDecodeCatchUpPoll, w}, &any);
            if (w->worker.Cancelled())
                return;
            if (r == FFSeekResult::Abandoned)
                continue;
            ended = r == FFSeekResult::Ended;
            decoded = r == FFSeekResult::Reached || (ended && any);
        }
        bool planes = false;
        const bool converted = decoded && DecodeConvert(w, bytes, &planes);
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            if (request) {
                if (converted)
                    DecodeRingPut(w, planes, w->impl->lastFrameTime, gen, true);
                w->doneGen = gen;
            } else if (w->wantGen == w->doneGen) {
                // Decoded ahead for the run of the request already answered;
                // a newer request drops it.
                if (converted)
                    DecodeRingPut(w, planes, w->impl->lastFrameTime, gen, false);
                w->ended = ended;
            }
        }
        // A frame that was not put into the ring goes back to the decoder's pool.
        if (w->workPlanes)
            av_frame_unref(w->workPlanes);
        w->wake.notify_all();
        if (converted)
            WakeUI();
    }
}

void VideoDecodeStart(VideoDecodeWorker* w)
{
    if (w->worker.Running())
        return;
    // A stopped run is joined by Start; what was asked for waits for it.
    w->worker.Start([w] { VideoDecodeBody(w); }, [w] {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->wake.notify_all();
    });
}

} // namespace

int32_t VideoDecodeRingSlots(double fps, int32_t width, int32_t height)
{
    const double rate = fps > 0.0 && std::isfinite(fps) ? fps : 24.0;
    int32_t slots = (int32_t)std::ceil(kDecodeAheadSeconds * rate - 1e-9) + 1;
    slots = std::clamp(slots, kDecodeRingMin, kDecodeRingMax);
    const int64_t bytes = std::max<int64_t>(1, (int64_t)std::max(width, 1) * std::max(height, 1) * 4);
    const int64_t fit = kDecodeRingBudgetBytes / bytes;
    return (int32_t)std::max<int64_t>(kDecodeRingMin, std::min<int64_t>(slots, fit));
}

VideoDecodeWorker* VideoDecodeCreate(VideoImplLinux* impl, int32_t width, int32_t height)
{
    VideoDecodeWorker* w = new VideoDecodeWorker();
    w->impl = impl;
    w->width = width;
    w->height = height;
    const double fps = impl && impl->ffFps > 0.0f ? (double)impl->ffFps : 24.0;
    w->frameStep = 1.0 / fps;
    w->ring.resize((size_t)VideoDecodeRingSlots(fps, width, height));
    return w;
}

void VideoDecodeStop(VideoDecodeWorker* w)
{
    if (w)
        w->worker.Stop();
}

void VideoDecodeDestroy(VideoDecodeWorker* w)
{
    if (!w)
        return;
    w->worker.Stop();
    sws_freeContext(w->sws);
    for (VideoDecodeSlot& slot : w->ring)
        av_frame_free(&slot.planes);
    av_frame_free(&w->workPlanes);
    delete w;
}

int64_t VideoDecodeRequest(VideoDecodeWorker* w, double m)
{
    if (!w)
        return 0;
    int64_t gen = 0;
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->wantTime = m;
        gen = ++w->wantGen;
        // Frames of the run before would be shown until the answer lands.
        DecodeRingClear(w);
        w->ended = false;
    }
    w->wake.notify_all();
    VideoDecodeStart(w);
    return gen;
}

void VideoDecodeDue(VideoDecodeWorker* w, double m)
{
    if (!w)
        return;
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->dueTime = m;
        w->playing = true;
    }
    w->wake.notify_all();
    VideoDecodeStart(w);
}

void VideoDecodePause(VideoDecodeWorker* w)
{
    if (!w)
        return;
    std::lock_guard<std::mutex> lock(w->mutex);
    w->playing = false;
}

bool VideoDecodeTakeDue(VideoDecodeWorker* w, double m, std::vector<uint8_t>& pixels, VideoDecodedFrame* frame,
                        AVFrame* planes)
{
    if (!w)
        return false;
    bool taken = false;
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        // Never an older frame than the one due when that one is decoded.
        const int due = DecodeRingDue(w, m);
        if (due < 0)
            return false;
        DecodeRingDropStale(w, m);
        taken = DecodeRingHand(w, due, pixels, frame, planes);
    }
    w->wake.notify_all(); // a slot is free
    return taken;
}

bool VideoDecodeTake(VideoDecodeWorker* w, std::vector<uint8_t>& pixels, VideoDecodedFrame* frame, AVFrame* planes)
{
    if (!w)
        return false;
    std::lock_guard<std::mutex> lock(w->mutex);
    for (size_t i = 0; i < w->ring.size(); ++i)
        if (w->ring[i].ready && w->ring[i].answers)
            return DecodeRingHand(w, (int)i, pixels, frame, planes);
    return false;
}

void VideoDecodeHandPlanes(VideoDecodeWorker* w, bool planes)
{
    if (w)
        w->handPlanes.store(planes, std::memory_order_relaxed);
}

int64_t VideoDecodeRepeat(VideoDecodeWorker* w)
{
    if (!w)
        return 0;
    double m = 0.0;
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        m = w->playing ? w->dueTime : w->wantTime;
    }
    return VideoDecodeRequest(w, m);
}

bool VideoDecodeWaitIdle(VideoDecodeWorker* w, double timeoutSeconds)
{
    if (!w)
        return true;
    std::unique_lock<std::mutex> lock(w->mutex);
    return w->wake.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                            [&] { return w->doneGen == w->wantGen && !DecodeAheadWanted(w); });
}

int32_t VideoDecodeReady(VideoDecodeWorker* w)
{
    if (!w)
        return 0;
    std::lock_guard<std::mutex> lock(w->mutex);
    int32_t n = 0;
    for (const VideoDecodeSlot& slot : w->ring)
        n += slot.ready;
    return n;
}
