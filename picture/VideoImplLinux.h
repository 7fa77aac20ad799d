#pragma once
// The loaded movie's private half: the FFmpeg decoder, the audio-clock
// following and the reference audio. Made by VideoLoad, destroyed only by
// VideoClose or a failing VideoLoad. GL textures are made on the UI thread
// when the player moves into `video` (the load thread has no GL context), so
// until then the first frame waits here as BGRA pixels.
#include "picture/AudioClockEstimator.h"
#include "picture/FFDecode.h"
#include "picture/MovieFile.h"
#include "platform/Worker.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
struct SwsContext;
}

struct VideoRefAudio;
struct VideoDecodeWorker;

// The decoder fields (movie, frame, packet, ...) are the FFDecoder base.
struct VideoImplLinux : FFDecoder {
    VideoImplLinux() = default;
    ~VideoImplLinux();
    VideoImplLinux(const VideoImplLinux&) = delete;
    VideoImplLinux& operator=(const VideoImplLinux&) = delete;

    void* device = nullptr;       // copy of the player's
    void* blackTexture = nullptr; // opaque black, displayed size; UI thread
    void* frameTexture = nullptr; // the latest frame; UI thread
    int32_t textureWidth = 0, textureHeight = 0;
    bool hasFrame = false;    // a frame has reached frameTexture
    bool pixelsFresh = false; // `pixels` hold a frame not yet uploaded
    // The GPU conversion (VideoPlanes): the plane textures, their sizes in
    // samples and bytes a sample, and the decoded frame taken from the
    // decoder thread until it is drawn. UI thread.
    uint32_t planeTex[3] = {};
    int32_t planeW[3] = {}, planeH[3] = {};
    int32_t planeBytes = 0;
    AVFrame* landedPlanes = nullptr;
    int64_t planeFrames = 0; // frames shown through the planes (tests, benches)

    // Audio-clock following.
    picture::AudioClockEstimator clock;
    double clockRate = 0.0;       // Hz of the last observation
    double clockLatency = 0.0;    // s given with it
    double clockObservedAt = -1.0; // host s; -1 none
    int64_t clockSamplePos = 0;
    uint64_t clockEpoch = 0;       // of the played clock's line; 0 the raw position

    // FFmpeg. Always the path on Linux.
    bool ffMode = true;
    SwsContext* sws = nullptr;
    std::string ffPath;
    std::vector<uint8_t> pixels; // BGRA, width x height, rows top first
    bool ffPlaying = false;
    double ffHostStart = 0.0;
    double ffClockStart = 0.0;
    float ffStartPos = 0.0f;
    bool seekPending = false; // the next seek is issued even within half a frame
    // The docked decoder thread (made at the first seek); once it exists it
    // alone uses the decoder (the FFDecoder base and sws). Stopped first by the destructor.
    VideoDecodeWorker* decode = nullptr;
    int64_t decodeGen = 0; // newest request handed to it

    // Reference audio (its loader fills the result; the UI thread installs it).
    std::shared_ptr<VideoRefAudio> refAudio;
    std::string refAudioPath;
    Worker refAudioWorker{"reference audio"};
    std::atomic<bool> refAudioCancel{false};
    std::atomic<int32_t> refAudioState{0}; // 0 idle, 1 loading, 2 finished
    std::atomic<float> refAudioProgress{0.0f};
    std::shared_ptr<VideoRefAudio> refAudioResult;
    bool refAudioCappedResult = false;
};

// Decodes the next frame of the movie and scales it into impl.pixels
// (width x height BGRA); its movie time goes to *movieSeconds and to
// lastFrameTime. False at the end of the movie (drained) or on a decode error.
bool VideoDecodeNext(VideoImplLinux& impl, int32_t width, int32_t height, double* movieSeconds);
