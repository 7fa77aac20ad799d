#pragma once
// Reading a whole movie for analysis, apart from playback: the picture trace
// samples the loaded movie as small RGBA pictures (VideoExtractFrames), the
// conform reduces every frame of a movie file to a 32 x 18 luma thumbnail
// (VideoReadEveryFrame). Each call opens a decoder of its own, so it may run
// on any worker thread while the docked player plays the same movie.
#include "picture/FFDecode.h"

#include <cstdint>
#include <functional>
#include <string>

struct VideoPlayer;

// A decoder private to one reader: the movie's best video stream, opened
// with frame and slice threading (Movie::OpenVideo), one codec thread for
// each core the process may run on, stepped by the same
// FFDecode functions as the docked player's.
struct VideoDecodeOnly : FFDecoder {
    VideoDecodeOnly() = default;
    ~VideoDecodeOnly();
    VideoDecodeOnly(const VideoDecodeOnly&) = delete;
    VideoDecodeOnly& operator=(const VideoDecodeOnly&) = delete;
};

// Opens d on the movie at path; false, with d released, when any step fails.
bool FFOpenDecodeOnly(VideoDecodeOnly* d, const char* path);
// Releases what d holds; safe on a closed decoder.
void FFCloseDecodeOnly(VideoDecodeOnly* d);
// Decodes the next frame into d->frame (FFDecodeFrame); its movie time goes
// to *seconds and lastFrameTime. False at the end or on an error.
inline bool FFDecodeOnlyFrame(VideoDecodeOnly* d, double* seconds) { return FFDecodeFrame(d, seconds); }

// Tests: when set and answering true, FFOpenDecodeOnly fails for that path.
extern bool (*g_videoDecodeOnlyFailSeam)(const char* path);

// Called once per sampling instant with its index, its time (s of movie
// time), the RGBA picture (width x height, rows packed, top first; valid only
// during the call) and the caller's pointer.
using VideoExtractFrameFn = void (*)(int index, float time, const uint8_t* rgba, int width, int height, void* user);
// Fraction done 0..1; a negative answer stops the extraction.
using VideoExtractProgressFn = float (*)(float fraction, void* user);

// Samples the movie of a loaded player from its start at `rate` a second
// (at least 1): for each instant the first frame at or after it, scaled to
// the player's displayed size, or to maxWidth wide when that is positive and
// smaller. Runs on the caller's thread with a decoder of its own; when none
// opens it refuses (one line on standard output) instead of sharing the
// playback decoder. Returns the number of onFrame calls: 0 without onFrame,
// without a loaded movie or on any failure before the first frame.
int VideoExtractFrames(VideoPlayer& v, float rate, int maxWidth, VideoExtractFrameFn onFrame, void* frameUser,
                       VideoExtractProgressFn onProgress, void* progressUser);

// What VideoReadEveryFrame learnt about the movie; everything but `error` is
// final before the first frame is handed over.
struct VideoFrameStreamInfo {
    int64_t fpsNum = 0;
    int64_t fpsDen = 1;
    double duration = 0.0; // seconds
    int32_t width = 0;     // coded size
    int32_t height = 0;
    std::string codec;     // FFmpeg's codec name
    std::string decoder;   // "FFmpeg"
    std::string error;     // why the read failed, for the user
    std::string startTimecode; // "HH:MM:SS:FF" (";" before the frames for drop frame); empty when none
};

// Called per decoded frame in order with its presentation time (s from movie
// time 0) and its 576-byte thumbnail (valid only during the call); false stops.
using VideoEveryFrameFn = std::function<bool(double seconds, const uint8_t* thumb)>;
using VideoEveryFrameProgressFn = std::function<void(float fraction)>;

// Decodes every frame of the movie at path, with the codec's own threads,
// and reduces the frames to thumbnails on a second thread meanwhile (and on
// the calling one when frames queue up); onFrame and onProgress run on the
// calling thread. True when read to its end without a stop; false with
// info.error set on a failure, or with it empty when onFrame asked to stop.
// An exception from onFrame leaves the call. Keeps no shared state: calls
// may run at once.
bool VideoReadEveryFrame(const char* path, const VideoEveryFrameFn& onFrame,
                         const VideoEveryFrameProgressFn& onProgress, VideoFrameStreamInfo& info);

// The frame count of a start timecode read from a movie's metadata at a
// whole rate ("01:00:00;00" at 30 is 107892, counted in drop frame when the
// separator before the frames is ';', ',' or '.' and fps is 30 or 60); -1
// when the text is 10 characters or shorter, does not read whole as hours,
// minutes, seconds and frames, or holds a field out of range.
int64_t VideoTimecodeFrames(const char* text, int fps, bool* dropFrame);
