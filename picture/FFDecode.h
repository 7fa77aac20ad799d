#pragma once
// The FFmpeg steps every reader of a movie shares: pulling the next decoded
// frame, going to the frame under a movie time, and turning a frame into
// pixels with the colours its stream says it has. The docked player
// (VideoImplLinux) and the analysis readers' private decoders
// (VideoDecodeOnly) are both an FFDecoder. One thread at a time per decoder.
#include "picture/MovieFile.h"

#include <cstdint>

extern "C" {
struct AVFrame;
struct AVPacket;
struct SwsContext;
}

// The decoder state the steps below use.
struct FFDecoder {
    MovieFile movie; // container, video decoder, movie-time origin
    AVFrame* frame = nullptr; // the frame decoded last
    AVPacket* packet = nullptr;
    int32_t streamIndex = -1;
    bool drained = false;       // input ended and the decoder flushed
    float ffFps = 24.0f;        // FFmpeg's guessed rate; 24 when it has none
    double lastFrameTime = 0.0; // movie s of the frame decoded last
    double seekMargin = 0.0;    // s every seek starts before its target; grows when a seek lands late
};

// Decodes the next frame into impl->frame. Its movie time (best-effort
// timestamp, else the presentation one, else the last frame's time plus one
// frame) goes to *seconds and lastFrameTime. A packet the decoder refuses
// loses only its own frame. False at the end of the movie (once drained) or
// when the decoder fails; lastFrameTime is then unchanged.
bool FFDecodeFrame(FFDecoder* impl, double* seconds);

// Polled once per decoded frame by FFSeekDecode: false abandons the walk
// (a newer request cannot be reached by decoding on); it may move *target to
// a later time the walk can still reach by decoding forward.
struct FFSeekControl {
    bool (*poll)(void* user, double lastFrameTime, double* target) = nullptr;
    void* user = nullptr;
};

// Result of FFSeekDecode.
enum class FFSeekResult : int32_t {
    Reached = 0, // impl->frame holds the first frame at or after target less half a frame
    Kept,        // the frame decoded last already is that frame: nothing was decoded
    Ended,       // decoding ended first; impl->frame may hold the last frame decoded
    Abandoned,   // the control's poll gave up
};

// Goes to the frame shown at movie time *target: the first frame whose time is
// at or after it less half a frame. The container is sought back to a key
// frame only when the frame decoded last is past the target, or the target
// lies more than four frames ahead behind a key frame the decoder has not
// reached; otherwise decoding goes on forward (at most 2000 frames).
// decodedAny, when given, is set when at least one frame was decoded.
FFSeekResult FFSeekDecode(FFDecoder* impl, double* target, const FFSeekControl& control,
                          bool* decodedAny = nullptr);

// The colour matrix swscale is given for a frame (SWS_CS_ values): the
// stream's tag, or for untagged pictures BT.709 from 720 lines up and BT.601
// below. fullRange tells whether the frame's luma spans 0..255.
int FFFrameColorMatrix(const AVFrame* f, bool* fullRange);

// Scales f into width x height pixels of dstFormat (an AVPixelFormat; rows
// dstStride bytes apart, top first) with the given SWS_ flags, the frame's
// colour matrix and range, and a full-range output. *sws is reused (and
// replaced when the frame's size or format changes). threads above 1 runs
// swscale's slice threads. False when no scaler can be made.
bool FFScaleFrame(SwsContext** sws, const AVFrame* f, int32_t width, int32_t height, int dstFormat, int flags,
                  uint8_t* dst, int dstStride, int threads = 1);

// Scales f into width x height BGRA rows (tightly packed, top first) with
// bilinear filtering and the frame's colour matrix and range; *sws is reused
// (and replaced when the frame's size or format changes). False when no
// scaler can be made.
bool FFConvertBGRA(SwsContext** sws, const AVFrame* f, int32_t width, int32_t height, uint8_t* bgra,
                   int threads = 1);
