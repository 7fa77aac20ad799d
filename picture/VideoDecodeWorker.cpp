#include "picture/VideoDecodeWorker.h"

#include "model/ShellServices.h"
#include "picture/FFDecode.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPlanes.h"
#include "platform/Seams.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

// The conversion to BGRA costs as much as the decode at HD sizes: slices of
// it run on as many threads as the decoder has, below HD one is enough.
int ConvertThreads(const AVFrame* f)
{
    if (f->height < 720)
        return 1;
    return (int)std::clamp(Seams::HardwareThreads(), 1u, 4u);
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

void VideoDecodeBody(VideoDecodeWorker* w)
{
    int64_t handled = 0;
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        handled = w->doneGen;
    }
    const size_t bytes = (size_t)w->width * (size_t)w->height * 4;
    for (;;) {
        double target = 0.0;
        int64_t gen = 0;
        {
            std::unique_lock<std::mutex> lock(w->mutex);
            w->wake.wait(lock, [&] { return w->worker.Cancelled() || w->wantGen != handled; });
            if (w->worker.Cancelled())
                return;
            target = w->wantTime;
            gen = w->wantGen;
        }
        const FFSeekControl control{&VideoDecodePoll, w};
        const FFSeekResult r = FFSeekDecode(w->impl, &target, control);
        if (w->worker.Cancelled())
            return;
        if (r == FFSeekResult::Abandoned)
            continue; // the newer request is taken at the top
        // A walk that went on to a newer target answers that request.
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            if (target == w->wantTime)
                gen = w->wantGen;
        }
        bool converted = false, planes = false;
        const AVFrame* f = w->impl->frame;
        if (f && f->width > 0 && f->height > 0) {
            // The UI thread converts on the GPU: the frame itself goes over,
            // a reference to the decoder's buffers, nothing copied.
            pe::SourceFormat format;
            if (w->handPlanes.load(std::memory_order_relaxed) && VideoPlanesDescribe(f, format) &&
                (w->workPlanes || (w->workPlanes = av_frame_alloc()))) {
                av_frame_unref(w->workPlanes);
                planes = converted = av_frame_ref(w->workPlanes, f) >= 0;
            }
            if (!planes) {
                w->work.resize(bytes);
                converted = FFConvertBGRA(&w->sws, f, w->width, w->height, w->work.data(), ConvertThreads(f));
            }
        }
        handled = gen;
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            if (converted) {
                if (planes) {
                    std::swap(w->readyPlanes, w->workPlanes);
                } else {
                    w->ready.swap(w->work);
                    if (w->readyPlanes)
                        av_frame_unref(w->readyPlanes);
                }
                w->readyIsPlanes = planes;
                w->readyTime = w->impl->lastFrameTime;
                w->readyGen = gen;
                w->readyFresh = true;
            }
            w->doneGen = gen;
        }
        // A frame that was ready but not taken goes back to the decoder's pool.
        if (w->workPlanes)
            av_frame_unref(w->workPlanes);
        w->wake.notify_all();
        if (converted)
            WakeUI();
    }
}

} // namespace

VideoDecodeWorker* VideoDecodeCreate(VideoImplLinux* impl, int32_t width, int32_t height)
{
    VideoDecodeWorker* w = new VideoDecodeWorker();
    w->impl = impl;
    w->width = width;
    w->height = height;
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
    av_frame_free(&w->readyPlanes);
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
    }
    w->wake.notify_all();
    if (!w->worker.Running()) {
        // A stopped run is joined by Start; the request above waits for it.
        w->worker.Start([w] { VideoDecodeBody(w); }, [w] {
            std::lock_guard<std::mutex> lock(w->mutex);
            w->wake.notify_all();
        });
    }
    return gen;
}

bool VideoDecodeTake(VideoDecodeWorker* w, std::vector<uint8_t>& pixels, VideoDecodedFrame* frame, AVFrame* planes)
{
    if (!w)
        return false;
    std::lock_guard<std::mutex> lock(w->mutex);
    if (!w->readyFresh || (w->readyIsPlanes && !planes))
        return false;
    if (w->readyIsPlanes) {
        av_frame_unref(planes);
        av_frame_move_ref(planes, w->readyPlanes);
    } else {
        pixels.swap(w->ready);
    }
    w->readyFresh = false;
    if (frame) {
        frame->time = w->readyTime;
        frame->gen = w->readyGen;
        frame->planes = w->readyIsPlanes;
    }
    return true;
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
        m = w->wantTime;
    }
    return VideoDecodeRequest(w, m);
}

bool VideoDecodeWaitIdle(VideoDecodeWorker* w, double timeoutSeconds)
{
    if (!w)
        return true;
    std::unique_lock<std::mutex> lock(w->mutex);
    return w->wake.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                            [&] { return w->doneGen == w->wantGen; });
}
