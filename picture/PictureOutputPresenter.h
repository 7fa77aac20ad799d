#pragma once
// The output's refresh follower, presenter and sampler: which movie frame is
// on screen when each refresh of the output display becomes visible.
//
// The refresh follower stands where a display link would: it reports each
// coming refresh (its output time and period) through LinkCallback. Its
// source is, best first: a test driver; the driver's retrace counter
// (GLX_OML_sync_control) where it really works; the return of the presenter's
// own vsync-blocking swap plus the period; a timer at the display's rate.
//
// The presenter turns the refresh time into a media time, picks a frame from
// the ring, draws it and measures how late the picture really appears. The
// sampler reads the audio sample counter every millisecond and keeps the
// estimate of where the audio is at any host time. Each thread's work is one
// pass function over its own locals, so tests run passes with pinned times.
#include "picture/AudioClockEstimator.h"
#include "picture/FramePicker.h"
#include "picture/PictureOutputRing.h"
#include "picture/PictureOutputUniforms.h"

#include <cstdint>
#include <memory>

namespace pe {

enum class TickSource : int32_t { Timer = 0, Swap = 1, SyncControl = 2, Driver = 3 };

// Tests: a refresh driver in place of the display's. With a period, the
// follower ticks on that grid, each tick fired up to `jitter` seconds early
// or late (uniform, from `seed`), its output time one period after the grid
// point. Manual: the follower stays quiet and the test calls LinkCallback.
struct TickDriver {
    double period = 1.0 / 60.0;
    double jitter = 0.0;
    uint32_t seed = 1;
    bool manual = false;
};
// Read by the follower when it starts (PE_Show); null for the display's own.
extern const TickDriver* g_tickDriverForTests;

// One coming refresh: its host time on screen and the refresh period (0 when
// not known). Wakes the presenter.
void LinkCallback(double outputTime, double period);
// The follower's body (the "picture refresh" worker).
void TickMain();
// The source the follower uses now.
TickSource CurrentTickSource();

// The presenter's locals, kept across refreshes.
struct PresenterLocals {
    uint64_t lastTicks = 0;
    int64_t ticksTaken = 0;
    uint64_t lastGeneration = ~0ull; // so the first transport differs
    int64_t lastLateIndex = -1;
    double defaultPeriod = 1.0 / 60.0;
    int32_t drawableWidth = 0, drawableHeight = 0;
    picture::FramePicker picker;
};

// The locals for the output as shown now (its rate and drawable).
PresenterLocals NewPresenterLocals();

// What one refresh decided.
struct PresenterPass {
    double now = 0.0;
    double target = 0.0;   // the refresh aimed at
    double onScreen = 0.0; // target plus the measured presentation lag
    double media = 0.0;    // movie seconds
    bool running = false;
    int64_t index = -1;
    double frameTime = -1.0;
    bool exact = false;
    bool black = true;
    Uniforms uniforms;
    std::shared_ptr<Frame> frame;
};

// 1 a new refresh was reported, 0 none within 100 ms, -1 the presenter is
// stopping. `untimed` is set for a time-out and for the first two refreshes.
int WaitForTick(PresenterLocals& l, bool& untimed);
// Chooses the target, the media time and the frame at host time `now`;
// publishes targetTime and targetPlaying and counts late frames.
void ChooseFrame(PresenterLocals& l, bool untimed, double now, PresenterPass& pass);
// A drawn refresh became visible at `presentedTime`: traces it and keeps
// the lag; every 30 lags the median (clamped to 0..0.25 s) becomes
// presentLatency.
void Presented(double onScreen, double target, double presentedTime);
// The presenter's body (the "picture presenter" worker). Its GL work runs on
// the output context, current on its thread for the thread's life.
void PresenterMain();

// Tests: the presenter draws into an offscreen image of the drawable's size
// instead of the window, and keeps the last one (LastImageForTests).
extern bool g_presenterOffscreenForTests;
bool LastImageForTests(std::vector<uint8_t>& rgba, int& width, int& height);

// The sampler's locals.
struct SamplerLocals {
    picture::AudioClockEstimator estimator;
    uint64_t lastGeneration = ~0ull;
    bool lastPlaying = false;
    double lastRate = 48000.0;
    uint64_t lastEpoch = 0; // of the played clock's line
};

// One pass at host time `now`, reading the counter once. False when skipped
// (no transport or no counter); otherwise the clock sample is stored.
bool SamplerPass(SamplerLocals& l, double now);
// The sampler's body (the "picture sampler" worker): a pass every 1 ms.
void SamplerMain();

} // namespace pe
