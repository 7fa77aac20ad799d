#pragma once
// The session's reference movie, docked in the main window: the player record,
// opening a movie (on the loader's worker) and closing it. One live instance,
// the global `video`; a load fills a pending player that nobody else touches
// until its worker is joined, and the UI thread then moves it into `video`.
#include <atomic>
#include <cstdint>
#include <string>

struct VideoImplLinux;

// A plain value: moving a loaded player passes `impl` with it (the source is
// then reset without being closed, see VideoTakePending).
struct VideoPlayer {
    bool loaded = false;     // a movie is open
    float duration = 0.0f;   // seconds
    float fps = 24.0f;       // nominal; 24 when the file gives none
    int32_t width = 0;       // displayed size, longer side at most 1280
    int32_t height = 0;
    float offset = 0.0f;     // timeline time at which movie time 0 sits, seconds
    void* texture = nullptr; // GUI texture drawn: black after loading, then the latest frame
    float position = -1.0f;  // movie time of the frame shown or of the last seek; -1 none
    bool failureReported = false;
    bool hasAudio = false;
    bool refAudioCapped = false;
    void* device = nullptr;  // the main window's GL context; survives every close
    VideoImplLinux* impl = nullptr; // owned; null when nothing is loaded
    bool playing = false;
    float volume = 1.0f; // of the movie's own sound, 0..1
    // The movie is open but no decoder takes its picture stream (kept for its
    // sound and timing, the picture black); the main window warns once per
    // path.
    bool codecUndecodable = false;
};

extern VideoPlayer video;

// Progress 0..1 of the running load, and its cancel request (both atomics:
// the loader writes progress and reads cancel).
extern std::atomic<float> g_videoLoadProgress;
extern std::atomic<bool> g_videoLoadCancel;

// Opens the movie at path into v (closing what v held first). Runs on the
// loader's worker and touches only v and the two load globals. False, with v
// empty and one line on standard output, when the movie cannot be decoded or
// the load was cancelled; v.device must be set. A picture stream no decoder
// takes still loads, with codecUndecodable set and no frame.
bool VideoLoad(VideoPlayer& v, const char* path);
// Closes whatever v holds, keeping `device`. Safe on an empty player. UI
// thread, or the loader on its own pending player (which has no textures).
void VideoClose(VideoPlayer& v);

float VideoLoadProgress();
void VideoCancelLoad();
void VideoResetLoadCancel();
bool VideoLoadCancelRequested();

// UI thread: moves a loaded pending player into live (closing what live held,
// after stopping the picture trace that reads it), resets pending, and makes
// the black and frame textures on the window's context; live shows black
// until VideoUploadFrame. False, with both closed, when no texture can be made.
bool VideoTakePending(VideoPlayer& live, VideoPlayer& pending);
// UI thread: puts a decoded frame that waits in the player onto its texture.
void VideoUploadFrame(VideoPlayer& v);

// The main window's background load: one worker and one pending player.
// States: 0 idle, 1 running, 2 loaded, 3 failed.
// UI thread: prepares the pending player (device copied from `video`), clears
// the cancel request and starts the worker. False when a load still runs.
bool VideoStartLoad(const std::string& path);
// UI thread: the state; once the worker has finished, joins it first.
int32_t VideoPollLoad();
// The pending player (read once VideoPollLoad reports 2 or 3).
VideoPlayer& VideoPendingPlayer();
// A load is running (keeps the window drawing).
bool VideoLoading();
// Clean exit and session resets: cancels the load, joins its worker and
// closes the pending player. Returns promptly; safe when none ran.
void VideoStopLoad();

// Tests: replaces the stream's guessed frame rate (numerator, denominator).
extern void (*g_videoGuessedRateSeam)(int* num, int* den);

// Set by the main window while the picture output shows the movie on another
// display: the docked player then pulls no frames and defers its seeks.
extern std::atomic<bool> g_videoDockedSuspended;
// g_videoRefVolume (the movie's own sound level) is declared in picture/VideoRefAudio.h.

// Shows the frame under timeline time `seconds` (the offset subtracted,
// clamped to the movie, snapped to a frame): the decoder thread goes there and
// a later VideoUpdate shows it. A seek within half a frame of `position` does
// nothing, unless a suspension deferred one; while suspended a seek only
// records the position.
void VideoSeek(VideoPlayer& player, float seconds);
// Starts playback from `position`.
void VideoPlay(VideoPlayer& player);
// Stops playback and the pacer.
void VideoPause(VideoPlayer& player);
// Once per drawn frame, playing or not: shows the newest decoded frame, keeps
// the pacer armed, and while playing asks for the frame due now (the audio
// clock's time when it is followed, else the monotonic clock's). Never waits
// for a decode. Returns the timeline time of the picture shown.
float VideoUpdate(VideoPlayer& player);
// How far the docked picture stood from the sound while it followed it: the
// mean, over the updates since the last call, of the shown frame's middle
// less the movie time the sound was at, in milliseconds. False when no update
// followed the sound since the last call. UI thread.
bool VideoTakePictureSoundError(double* meanMs);
// Sets the movie's volume, clamped to 0..1 (non-finite: 0); with a movie
// loaded also g_videoRefVolume.
void VideoSetVolume(VideoPlayer& player, float volume);
// Clean exit: stops the pacer and the docked decoder thread.
void VideoStopDocked();

// Internal steps, also for the frame readers: hands the decoder thread a
// movie time (the position follows when the frame lands), and uploads the
// newest landed frame to the player's texture.
void FFSeekTo(VideoPlayer& v, VideoImplLinux* impl, float movieSeconds);
void FFUploadCurrent(VideoPlayer& v, VideoImplLinux* impl);

// Open panel for one movie (through ui.openFileDialog: mov, mp4, m4v, mxf):
// a newly allocated path the caller releases with free(), or null when
// cancelled or no panel is installed.
char* VideoOpenFileDialog();
