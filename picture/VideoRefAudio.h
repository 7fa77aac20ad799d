#pragma once
// The movie's own sound as the guide track: decoded once on a background
// worker to stereo 16-bit at 48 kHz (kept in the disk cache for the next
// opening), published as the active reference audio, and added into the
// output by the audio thread at the movie's place on the timeline.
//
// A published record is immutable and shared. The audio thread reads it
// through a plain pointer published beside the owning reference (no
// reference counting, no lock); every record the UI thread lets go of waits
// in a retired list until the renders (Paged::AudioEpoch) have moved past
// it, so it is never freed while a render may read it, nor on the audio thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct VideoPlayer;

struct VideoRefAudio {
    std::vector<int16_t> samples; // interleaved left, right; sample 0 at movie time 0
    int64_t frames = 0;           // samples / 2
    int32_t rate = 48000;
};

// The record the audio output mixes; null when none. Read it freely; change
// it only through VideoSetActiveRefAudio (or Activate, Poll and Close).
extern std::atomic<std::shared_ptr<const VideoRefAudio>> g_videoRefAudio;
// The reference volume 0..1 (VideoSetVolume of the live player); 0 at start.
extern std::atomic<float> g_videoRefVolume;
// The live movie's timeline offset as the audio thread reads it (seconds).
extern std::atomic<float> g_videoRefOffset;

// UI thread. Starts the loader of a loaded movie that has no reference audio
// and none loading; otherwise does nothing.
void VideoBeginRefAudio(VideoPlayer& v);
// UI thread, every frame while a movie is loaded: once the loader has
// finished, installs its result (also as the active audio) and answers
// whether there is one; false before, after a cancel and on later calls.
// Also releases retired records the audio thread has moved past.
bool VideoPollRefAudio(VideoPlayer& v);
// 0..1 while the loader runs; -1 otherwise.
float VideoRefAudioProgress(const VideoPlayer& v);
// UI thread: makes this movie's audio (or silence, when it has none) the
// active reference audio. False without a loaded movie.
bool VideoActivate(VideoPlayer& v);
// UI thread: makes a (null: none) the audio the output mixes; the record it
// replaces is retired.
void VideoSetActiveRefAudio(std::shared_ptr<const VideoRefAudio> a);
// The platform player plays the movie's sound itself: never on Linux.
bool VideoDrivesReferenceAudio(const VideoPlayer& v);
// Called by VideoClose: stops and joins the loader, drops its result and this
// movie's audio, and clears the active audio when it was this movie's.
void VideoCloseRefAudio(VideoPlayer& v);
// UI thread: frees retired records once no render can still hold them.
void VideoReleaseRetiredRefAudio();
// Retired records not yet released (tests).
size_t VideoRetiredRefAudioCount();

// Audio thread: adds the active audio at movie time `seconds` into n frames
// of an output at outputRate Hz, scaled by the volume. Never allocates, never
// frees, never waits.
void VideoMixRefAudio(float* left, float* right, int n, double seconds, int outputRate);
// The reference-audio hook the shell installs into the audio output: the
// block's timeline time minus the picture offset, then VideoMixRefAudio.
void VideoRefAudioMixHook(float* left, float* right, int frames, int rate, double startSeconds);

// The loader's body: the cache, else a decode of the movie's best audio
// stream (then written to the cache). None when the movie has no sound, the
// load was cancelled or memory ran out; `capped` says the sound was cut at
// 60 minutes. One console line per outcome that has something to say.
std::shared_ptr<VideoRefAudio> LoadRefAudio(const char* path, bool& capped, const std::atomic<bool>& cancel,
                                            std::atomic<float>& progress);

// Tests: the frame count at which decoding stops (60 minutes at 48 kHz), and
// a hook called before the record's samples grow to `values` (may throw
// std::bad_alloc).
extern int64_t g_refAudioCapFrames;
extern void (*g_refAudioGrowSeam)(size_t values);
