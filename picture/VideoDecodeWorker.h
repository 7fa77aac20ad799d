#pragma once
// The docked movie's decoder thread. The UI thread hands it the newest movie
// time wanted; the worker seeks and decodes there and leaves the frame for
// the UI thread to upload: the decoded frame itself (a reference) when the
// UI thread draws planes on the GPU and the shader takes it, else converted
// to BGRA. Only the newest request is kept,
// so a scrub never queues work, and nothing on the UI thread waits for a
// decode. Once started the worker alone touches the decoder fields of the
// player's VideoImplLinux.
#include "platform/Worker.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

extern "C" {
struct AVFrame;
struct SwsContext;
}

struct VideoImplLinux;

struct VideoDecodeWorker {
    Worker worker{"video decode"};
    VideoImplLinux* impl = nullptr;
    int32_t width = 0, height = 0; // converted size (the player's)

    std::mutex mutex; // guards everything below
    std::condition_variable wake;
    double wantTime = 0.0;  // movie s of the newest request
    int64_t wantGen = 0;    // bumped per request
    int64_t doneGen = 0;    // newest request the worker has finished
    bool readyFresh = false; // `ready` holds a frame not yet taken
    std::vector<uint8_t> ready;
    AVFrame* readyPlanes = nullptr; // the ready frame when readyIsPlanes
    bool readyIsPlanes = false;
    double readyTime = 0.0;
    int64_t readyGen = 0; // request the ready frame answers
    // Set by the UI thread: frames the shader takes are handed over as planes.
    std::atomic<bool> handPlanes{false};

    // Worker thread only.
    std::vector<uint8_t> work;
    AVFrame* workPlanes = nullptr;
    SwsContext* sws = nullptr;
};

// A landed frame, taken by the UI thread.
struct VideoDecodedFrame {
    double time = 0.0;
    int64_t gen = 0;
    bool planes = false; // it came as planes, not as BGRA pixels
};

// Makes the worker for impl (not started). Freed with VideoDecodeDestroy.
VideoDecodeWorker* VideoDecodeCreate(VideoImplLinux* impl, int32_t width, int32_t height);
// Stops and joins the thread, then frees it. Null is ignored.
void VideoDecodeDestroy(VideoDecodeWorker* w);
// UI thread: asks for the frame under movie time m (starting the thread when
// it does not run). Returns the request's generation.
int64_t VideoDecodeRequest(VideoDecodeWorker* w, double m);
// UI thread: swaps the newest converted frame into pixels (whose old buffer
// the worker reuses), or moves a frame handed over as planes into `planes`
// (unreferenced first; the caller unreferences it once drawn). False when
// none landed since the last take, or a frame came as planes and `planes` is
// null (it stays for the next take).
bool VideoDecodeTake(VideoDecodeWorker* w, std::vector<uint8_t>& pixels, VideoDecodedFrame* frame,
                     AVFrame* planes = nullptr);
// UI thread: whether frames the shader takes come as planes from now on.
void VideoDecodeHandPlanes(VideoDecodeWorker* w, bool planes);
// UI thread: asks again for the newest request's frame (the worker converts
// it as it now hands frames). Returns the request's generation.
int64_t VideoDecodeRepeat(VideoDecodeWorker* w);
// Stops the thread (a later request starts it again). UI thread.
void VideoDecodeStop(VideoDecodeWorker* w);
// Tests and benches: waits until the newest request is finished, up to
// timeoutSeconds of real time. True when it is.
bool VideoDecodeWaitIdle(VideoDecodeWorker* w, double timeoutSeconds);
