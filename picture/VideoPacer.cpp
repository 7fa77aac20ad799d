/*
 * Chooses which movie frame is due at each display refresh and estimates where the sound is in the
 * movie. PaceUpdate, run on the UI thread each frame, writes a pair of anchors (movie time, host
 * time) under the mutex; the pacer thread's PaceOnRefresh reads them, picks a frame, stores it as
 * due and wakes the UI thread, where VideoPaceDeliver calls the handler. VideoFollowClock feeds
 * the audio estimate that VideoClockExpected reads back, and PaceUpdate prefers that answer as its
 * anchor. Arming must come before ticks count: a tick on a disarmed pacer returns at once.
 */
#include "picture/VideoPacer.h"

#include "model/ShellServices.h"
#include "picture/FramePicker.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPlayer.h"
#include "platform/PlayedClock.h"
#include "platform/Seams.h"
#include "platform/Window.h"
#include "platform/Worker.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <mutex>

bool (*g_videoPaceThreadSeam)() = nullptr;

namespace {

// At 24 fps the pick changes after about 0.042 s, so this repeat matters below 20 fps or when the
// pick stays put.
constexpr double kPaceRepostSeconds = 0.05;
constexpr size_t kPaceTraceMax = 100000;
// Used on both sides: past this age VideoClockExpected stops answering, and the next observation
// starts a new estimate.
constexpr double kFollowClockStaleSeconds = 0.5;
// Seconds between predicted and observed position that count as a jump: 2880 samples at 48000 Hz.
constexpr double kFollowClockResetError = 0.06;

// Not owned: the clock must stay alive while it is installed, since every observation may read
// through it.
std::atomic<const Platform::PlayedClock*> g_videoPlayedClock{nullptr};

// State shared by the UI thread and the pacer thread. `generation` moves when PaceUpdate arms,
// `pickerGeneration` catches up at the next refresh, and a due frame counts only while both agree
// with `dueGeneration`.
struct DockedPacer {
    std::mutex mutex; // guards armed .. dueTime
    bool armed = false;
    int64_t generation = 0;
    double mediaAnchor = 0.0;
    double hostAnchor = 0.0;
    picture::FrameRate rate{24, 1};
    int64_t frameCount = 0;
    picture::FramePicker picker;
    int64_t pickerGeneration = -1;
    int64_t lastPosted = -2;
    double lastPostTime = 0.0;
    double refreshPeriod = 1.0 / 60.0;
    std::vector<std::pair<double, int64_t>>* trace = nullptr;
    int64_t dueFrame = -1;
    int64_t dueGeneration = 0;
    double dueTime = 0.0;

    // Raised by a tick, lowered by VideoPaceDeliver; while it is up, further ticks do not wake the
    // UI thread again.
    std::atomic<bool> postPending{false};
    std::atomic<int64_t> periodNs{16666667}; // the thread's tick
    // UI thread only.
    bool running = false;
    uint32_t display = 0;
    bool testDriven = false;
    void (*frameDue)() = nullptr;
    Worker thread{"video pacer"};
};

DockedPacer& DockedPacerState()
{
    static DockedPacer s_pacer;
    return s_pacer;
}

// The monitor's refresh period; 60 Hz when it reports none (or without a window).
double PaceDisplayPeriod()
{
    const Window::DisplayInfo d = Window::CurrentDisplay();
    return (d.valid && d.refreshHz > 0) ? 1.0 / d.refreshHz : 1.0 / 60.0;
}

// Handles one refresh, from the pacer thread or the test drive. Host time becomes movie time
// through the anchors: with host anchor 100.0, movie anchor 10.0 and a refresh at 100.5, the
// picker is asked for 10.5.
void PaceOnRefresh(double hostTime, double period)
{
    DockedPacer& p = DockedPacerState();
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (!p.armed)
            return;
        // First refresh of a new arming: the picker forgets the previous run, and the zeroed post
        // time makes this tick post even if the frame number is unchanged.
        if (p.generation != p.pickerGeneration) {
            p.picker.Reset();
            p.pickerGeneration = p.generation;
            p.lastPosted = -2;
            p.lastPostTime = 0.0;
        }
        if (period > 0.0)
            p.refreshPeriod = period;
        const double t = hostTime - p.hostAnchor + p.mediaAnchor;
        const int64_t n = p.picker.Pick(t, p.refreshPeriod, p.rate, p.frameCount, false);
        if (p.trace && p.trace->size() < kPaceTraceMax)
            p.trace->emplace_back(hostTime, n);
        if (n != p.lastPosted || hostTime - p.lastPostTime >= kPaceRepostSeconds) {
            p.lastPosted = n;
            p.lastPostTime = hostTime;
            p.dueFrame = n;
            p.dueTime = hostTime;
            p.dueGeneration = p.generation;
            post = true;
        }
    }
    // Done after the lock is released; only the tick that finds the flag down wakes the UI thread.
    if (post && !p.postPending.exchange(true, std::memory_order_acq_rel))
        WakeUI();
}

// The pacer thread: sleeps to absolute deadlines one refresh apart, so its
// ticks do not drift with the time each one takes.
void PaceThreadBody()
{
    DockedPacer& p = DockedPacerState();
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!p.thread.Cancelled()) {
        const int64_t ns = p.periodNs.load(std::memory_order_relaxed);
        int64_t at = (int64_t)next.tv_sec * 1000000000LL + next.tv_nsec + ns;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t nowNs = (int64_t)now.tv_sec * 1000000000LL + now.tv_nsec;
        // A deadline up to one period late is kept, so its sleep returns at once and the cadence
        // holds; a later one is moved to a full period from now.
        if (at < nowNs - ns)
            at = nowNs + ns; // fell behind (suspended, overloaded): no burst of catch-up ticks
        next.tv_sec = at / 1000000000LL;
        next.tv_nsec = at % 1000000000LL;
        // The deadline is absolute, so a sleep interrupted by a signal is simply repeated without
        // growing longer.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        if (p.thread.Cancelled())
            break;
        PaceOnRefresh(VideoHostNow(), (double)ns * 1e-9);
    }
}

// Disarms before stopping, so a tick that comes late finds `armed` false and posts nothing.
void PaceStopRunning(bool wait)
{
    DockedPacer& p = DockedPacerState();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.armed = false;
    }
    // The mutex must be free here: the thread may need it to finish its tick, and joining while
    // holding it would deadlock.
    if (wait)
        p.thread.Stop();
    else
        p.thread.RequestStop();
    p.running = false;
}

} // namespace

void VideoSetFrameDueHandler(void (*handler)()) { DockedPacerState().frameDue = handler; }

bool VideoPacing() { return DockedPacerState().running; }

void VideoPaceSetDisplay(uint32_t displayId)
{
    DockedPacer& p = DockedPacerState();
    if (displayId == p.display)
        return;
    p.display = displayId;
    // A pacer that is not running needs no update, as PaceUpdate reads the period again before it
    // starts the thread.
    if (displayId != 0 && p.running && !p.testDriven)
        p.periodNs.store((int64_t)std::llround(PaceDisplayPeriod() * 1e9), std::memory_order_relaxed);
}

bool VideoPaceDue(int64_t* frame, double* hostTime)
{
    DockedPacer& p = DockedPacerState();
    if (!p.running)
        return false;
    std::lock_guard<std::mutex> lock(p.mutex);
    // Between an arming and its first refresh the stored frame still belongs to the previous run,
    // so it is refused and the outputs stay untouched.
    if (!p.armed || p.dueGeneration != p.generation || p.pickerGeneration != p.generation)
        return false;
    if (frame)
        *frame = p.dueFrame;
    if (hostTime)
        *hostTime = p.dueTime;
    return true;
}

double VideoHostNow() { return Seams::MonoSeconds(); }

double VideoPaceRefreshPeriod()
{
    DockedPacer& p = DockedPacerState();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.refreshPeriod;
}

// Picks are recorded under the same lock, so once this returns the previous vector is no longer
// written and may be freed.
void VideoPaceTrace(std::vector<std::pair<double, int64_t>>* trace)
{
    DockedPacer& p = DockedPacerState();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.trace = trace;
}

void VideoPaceTestDrive(bool on)
{
    DockedPacer& p = DockedPacerState();
    if (on && !p.testDriven && p.running)
        PaceStopRunning(true); // the thread's ticks would mix with the driven ones
    p.testDriven = on;
    if (!on)
        PaceStopRunning(true);
}

void VideoPaceTestRefresh(double hostTime, double period)
{
    if (DockedPacerState().testDriven)
        PaceOnRefresh(hostTime, period);
}

void PaceUpdate(VideoPlayer& v, VideoImplLinux* impl)
{
    DockedPacer& p = DockedPacerState();
    bool anchored = false;
    double media = 0.0, host = 0.0;
    if (impl && !g_videoDockedSuspended.load(std::memory_order_relaxed) && impl->ffPlaying) {
        const double now = VideoHostNow();
        double expected = 0.0;
        // With the sound followed, the anchor is the expected movie time right now; otherwise it
        // is the fixed pair that VideoPlay or VideoSeek left.
        if (VideoClockExpected(impl, v.offset, now, &expected)) {
            // Following the sound: re-anchored on every frame.
            media = expected;
            host = now;
        } else {
            media = impl->ffStartPos;
            host = impl->ffHostStart;
        }
        anchored = true;
    }
    if (!anchored) {
        if (p.running || p.armed)
            PaceStopRunning(false);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        // Only the step from disarmed to armed starts a generation. Re-anchoring while armed keeps
        // it, so the picker's state survives from frame to frame.
        if (!p.armed)
            ++p.generation;
        p.armed = true;
        p.mediaAnchor = media;
        p.hostAnchor = host;
        p.rate = picture::FrameRate::FromFps(v.fps);
        // The small addition keeps a product just under a whole number, such as 239.9999999 for 10
        // s at 24 fps, from losing its last frame.
        p.frameCount = p.rate.den > 0 ? (int64_t)std::floor((double)v.duration * (double)p.rate.num /
                                                                (double)p.rate.den + 1e-6)
                                      : 0;
    }
    if (p.testDriven) {
        p.running = true;
        return;
    }
    if (p.running)
        return;
    if (g_videoPaceThreadSeam && !g_videoPaceThreadSeam())
        return; // armed, but nothing ticks: the draw loop keeps drawing
    p.periodNs.store((int64_t)std::llround(PaceDisplayPeriod() * 1e9), std::memory_order_relaxed);
    // If the thread does not start, `running` stays false: the draw loop keeps drawing and the
    // next PaceUpdate tries again.
    p.running = p.thread.Start(&PaceThreadBody);
}

bool VideoPaceArmed()
{
    DockedPacer& p = DockedPacerState();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.armed;
}

void VideoPaceDisarm() { PaceStopRunning(false); }

void VideoPaceStop() { PaceStopRunning(true); }

void VideoPaceDeliver()
{
    DockedPacer& p = DockedPacerState();
    // The flag is lowered before the handler runs, so a tick posting meanwhile raises it again and
    // is not lost.
    if (p.postPending.exchange(false, std::memory_order_acq_rel) && p.frameDue)
        p.frameDue();
}

void VideoFollowClock(VideoPlayer& v, int64_t samplePos, double sampleRate, double latency)
{
    VideoImplLinux* impl = v.impl;
    if (!v.loaded || !impl || !(sampleRate > 0.0) || !std::isfinite(sampleRate))
        return;
    const double now = VideoHostNow();
    // The device's line where it has one: the position handed in moves in
    // the device's bursts (up to a fifth of a second through a sound
    // server), which the estimator would take for jumps.
    uint64_t epoch = 0;
    double smooth = 0.0;
    const Platform::PlayedClock* played = g_videoPlayedClock.load(std::memory_order_relaxed);
    if (played && played->CounterAt(now, &smooth, &epoch) && std::isfinite(smooth))
        samplePos = (int64_t)std::llround(smooth);
    else
        epoch = 0;
    // A gap, another rate or another line of the played clock makes earlier observations useless
    // for prediction.
    bool reset = impl->clockObservedAt < 0.0 || now - impl->clockObservedAt > kFollowClockStaleSeconds ||
                 sampleRate != impl->clockRate || epoch != impl->clockEpoch;
    // At 48000 Hz with 10.00 s predicted, sample 481920 (10.04 s) continues the estimate, while
    // 484800 (10.10 s) is a jump and restarts it.
    if (!reset && impl->clock.started) {
        const double predicted = impl->clock.SamplesAt(now) / impl->clock.rate;
        reset = std::fabs((double)samplePos / sampleRate - predicted) > kFollowClockResetError;
    }
    if (reset)
        impl->clock.Reset(sampleRate);
    impl->clock.Observe(now, samplePos);
    impl->clockRate = sampleRate;
    impl->clockLatency = std::isfinite(latency) ? latency : 0.0;
    impl->clockObservedAt = now;
    impl->clockSamplePos = samplePos;
    impl->clockEpoch = epoch;
}

void VideoSetPlayedClock(const Platform::PlayedClock* clock) { g_videoPlayedClock.store(clock); }

bool VideoClockExpected(const VideoImplLinux* impl, float offset, double now, double* movieSeconds)
{
    if (!impl || impl->clockObservedAt < 0.0 || now - impl->clockObservedAt > kFollowClockStaleSeconds ||
        !(impl->clockRate > 0.0))
        return false;
    // Until the estimator has settled, the last observation is carried forward at real-time speed:
    // sample 480000 at 48000 Hz, seen 0.02 s ago, gives 10.02 s.
    const double audio = impl->clock.Settled(now)
                             ? impl->clock.SamplesAt(now) / impl->clock.rate
                             : (now - impl->clockObservedAt) + (double)impl->clockSamplePos / impl->clockRate;
    // Continuing that example, a latency of 0.05 s and an offset of 2 s give 7.97 s. The result is
    // not clamped and is negative while the sound is still before the movie's start.
    if (movieSeconds)
        *movieSeconds = audio - impl->clockLatency - (double)offset;
    return true;
}
