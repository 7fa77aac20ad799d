#pragma once
// The docked movie's decoder thread. Stopped, the UI thread hands it the
// newest movie time wanted; the worker seeks and decodes there and leaves the
// frame for the UI thread to upload. Only the newest request is kept, so a
// scrub never queues work, and nothing on the UI thread waits for a decode.
// Playing, the UI thread tells it the movie time due at every drawn frame and
// the worker decodes ahead of it into a ring of frames, so the frame due is
// there before it is due and a decoder held up for a moment by a busy machine
// is not seen. Frames go over as the decoded frame itself (a reference) when
// the UI thread draws planes on the GPU and the shader takes them, else
// converted to BGRA. Once started the worker alone touches the decoder fields
// of the player's VideoImplLinux; it runs at interactive priority, above
// background builds.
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

// One decoded frame in the ring.
struct VideoDecodeSlot {
    bool ready = false;   // holds a frame not yet taken
    bool answers = false; // the frame a request asked for (taken while stopped)
    bool isPlanes = false;
    double time = 0.0;    // movie s
    int64_t gen = 0;      // the request its run started from
    std::vector<uint8_t> pixels; // BGRA; kept when the slot empties, for reuse
    AVFrame* planes = nullptr;   // the frame itself when isPlanes
};

struct VideoDecodeWorker {
    Worker worker{"video decode"};
    VideoImplLinux* impl = nullptr;
    int32_t width = 0, height = 0; // converted size (the player's)
    double frameStep = 1.0 / 24.0; // s, the movie's frame duration

    std::mutex mutex; // guards everything below
    std::condition_variable wake;
    double wantTime = 0.0;  // movie s of the newest request
    int64_t wantGen = 0;    // bumped per request
    int64_t doneGen = 0;    // newest request the worker has finished
    bool playing = false;   // decodes ahead of dueTime
    double dueTime = 0.0;   // movie s due now, while playing
    bool ended = false;     // decoding ahead reached the end of the movie
    std::vector<VideoDecodeSlot> ring;
    // Set by the UI thread: frames the shader takes are handed over as planes.
    std::atomic<bool> handPlanes{false};
    // The worker's thread as the system knows it (tests); 0 before it runs.
    std::atomic<int32_t> threadId{0};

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

// Frames the ring keeps ahead: a third of a second (at least 4, at most 24),
// fewer for pictures so large that they would pass 128 MiB.
int32_t VideoDecodeRingSlots(double fps, int32_t width, int32_t height);

// Makes the worker for impl (not started). Freed with VideoDecodeDestroy.
VideoDecodeWorker* VideoDecodeCreate(VideoImplLinux* impl, int32_t width, int32_t height);
// Stops and joins the thread, then frees it. Null is ignored.
void VideoDecodeDestroy(VideoDecodeWorker* w);
// UI thread: asks for the frame under movie time m (starting the thread when
// it does not run); the ring's frames are dropped. Returns the request's
// generation.
int64_t VideoDecodeRequest(VideoDecodeWorker* w, double m);
// UI thread, once per drawn frame while playing: movie time m is due now.
// The worker decodes ahead of it (starting the thread when it does not run).
void VideoDecodeDue(VideoDecodeWorker* w, double m);
// UI thread: playing stopped; the worker decodes no further ahead (the ring
// keeps what it holds for a play from here).
void VideoDecodePause(VideoDecodeWorker* w);
// UI thread, while playing: takes the frame due at movie time m (the frame a
// seek to m finds, when the ring holds it, else the newest before it) and
// drops the older ones. Pixels and planes go over as VideoDecodeTake says.
// False when the ring holds none (the frame shown stays).
bool VideoDecodeTakeDue(VideoDecodeWorker* w, double m, std::vector<uint8_t>& pixels, VideoDecodedFrame* frame,
                        AVFrame* planes = nullptr);
// UI thread, while stopped: swaps the newest request's converted frame into
// pixels (whose old buffer the worker reuses), or moves a frame handed over
// as planes into `planes` (unreferenced first; the caller unreferences it
// once drawn). False when none landed since the last take, or a frame came
// as planes and `planes` is null (it stays for the next take).
bool VideoDecodeTake(VideoDecodeWorker* w, std::vector<uint8_t>& pixels, VideoDecodedFrame* frame,
                     AVFrame* planes = nullptr);
// UI thread: whether frames the shader takes come as planes from now on.
void VideoDecodeHandPlanes(VideoDecodeWorker* w, bool planes);
// UI thread: asks again for the frame of the newest request, or while playing
// for the frame due (the worker converts it as it now hands frames). Returns
// the request's generation.
int64_t VideoDecodeRepeat(VideoDecodeWorker* w);
// Stops the thread (a later request starts it again). UI thread.
void VideoDecodeStop(VideoDecodeWorker* w);
// Tests and benches: waits until the newest request is finished and, while
// playing, the ring is filled as far ahead as it goes (or the movie ended),
// up to timeoutSeconds of real time. True when it is.
bool VideoDecodeWaitIdle(VideoDecodeWorker* w, double timeoutSeconds);
// Tests and benches: frames waiting in the ring.
int32_t VideoDecodeReady(VideoDecodeWorker* w);
