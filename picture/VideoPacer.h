#pragma once
// The docked movie's display pacer and audio-clock following.
//
// The pacer is a thread ticking at the refresh rate of the monitor that holds
// the main window. While the movie plays it picks, for every refresh, the
// frame due on the display, and wakes the UI thread when that frame changes
// (or every 0.05 s while it stays): the thread raises a flag and calls
// WakeUI(); the UI thread's VideoPaceDeliver turns the flag into the
// frame-due call. Each arming starts a new generation, so refreshes and due
// frames of an older arming are ignored.
//
// Audio-clock following feeds the player's estimator with the audio output's
// sample position, so the movie can be shown where the sound is heard.
#include <cstdint>
#include <utility>
#include <vector>

struct VideoPlayer;
struct VideoImplLinux;
namespace Platform {
struct PlayedClock;
}

// The UI-thread function called when a new frame is due (null: none).
void VideoSetFrameDueHandler(void (*handler)());
// The pacer runs (its thread, or the test drive): the draw loop then waits
// for frame-due wake-ups instead of drawing continuously.
bool VideoPacing();
// The display the main window is on; 0 = not known. A change re-reads the
// refresh rate for a running pacer.
void VideoPaceSetDisplay(uint32_t displayId);
// True, with the due frame and its refresh time, while the pacer runs and the
// due frame belongs to the current arming.
bool VideoPaceDue(int64_t* frame, double* hostTime);
// Host seconds: the monotonic clock every pacer and clock time is in.
double VideoHostNow();
double VideoPaceRefreshPeriod();
// Installs (null removes) a record of every pick: (host seconds, frame). It
// stops growing at 100,000 entries. The vector must outlive its install.
void VideoPaceTrace(std::vector<std::pair<double, int64_t>>* trace);
// Refreshes come from VideoPaceTestRefresh instead of the thread; switching
// it off disarms the pacer.
void VideoPaceTestDrive(bool on);
void VideoPaceTestRefresh(double hostTime, double period);

// UI thread, every frame (from VideoUpdate): arms, re-anchors or disarms the
// pacer from the player's state.
void PaceUpdate(VideoPlayer& v, VideoImplLinux* impl);
// UI thread: disarms and stops the thread without waiting for it.
void VideoPaceDisarm();
// UI thread, once per turn of the event loop: calls the frame-due handler
// when the pacer posted since the last call.
void VideoPaceDeliver();
// Clean exit: disarms and joins the pacer thread.
void VideoPaceStop();
// Tests: whether the pacer is armed.
bool VideoPaceArmed();
// Tests: when set and returning false, the pacer thread "cannot start".
extern bool (*g_videoPaceThreadSeam)();

// The output device's played clock (null: none). While it has a sample, the
// docked picture follows its counter rather than the position it is given.
void VideoSetPlayedClock(const Platform::PlayedClock* clock);
// One audio-clock observation: the playhead's sample position, the rate it
// counts in, and the latency to subtract (output latency plus the sync offset
// setting, seconds). Nothing without a movie or for a rate of 0.
void VideoFollowClock(VideoPlayer& v, int64_t samplePos, double sampleRate, double latency);
// The movie time the audio clock expects at host time `now` (audio seconds
// less the latency and the movie's offset). False when there is no fresh
// observation (none, older than 0.5 s, or no rate).
bool VideoClockExpected(const VideoImplLinux* impl, float offset, double now, double* movieSeconds);
