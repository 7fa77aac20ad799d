#pragma once
// The rules that decide when the window draws, as pure functions over plain
// state so tests can drive them with their own clock: the pacing gate (1/120 s
// while the user gives input or a picture frame is due, 1/30 s otherwise),
// the keep-alive frames after the last reason to draw, the caret blink and
// upkeep ticks of the 100 ms timer, the interface zoom from the display's
// physical size, and the one deadline-ordered timer list the loop waits on.
#include <cstdint>
#include <string>
#include <vector>

namespace FramePacing {

constexpr double kFastInterval = 1.0 / 120.0;
constexpr double kSlowInterval = 1.0 / 30.0;
constexpr double kInteractionWindow = 0.25; // input this recent keeps the fast rate
constexpr int kSettleFrames = 4;            // frames after the last reason to draw
constexpr double kTimerPeriod = 0.1;        // the redraw and upkeep timer
constexpr double kAudioUpkeepPeriod = 0.25;
constexpr double kCacheTrimPeriod = 2.0;
constexpr double kCacheIdleSeconds = 120.0;

// [SECTION] pacing gate

struct GateState {
    double lastDrawTime = -1.0e9;
    bool timerPending = false; // a deferred redraw is scheduled
};

struct GateResult {
    bool draw = false;
    bool schedule = false;     // schedule one deferred redraw after delay
    double delay = 0.0;        // seconds, whole nanoseconds, at least 1 ms
};

// 1/120 s when the last input is under 0.25 s old or a picture frame is due,
// else 1/30 s.
double Interval(double now, double lastInteractionTime, bool pictureDue);
// One redraw request at `now`. Draws when at least 95 % of the interval has
// passed since the last frame (and records it); otherwise schedules one
// deferred redraw for the rest of the interval unless one is pending. The
// caller clears timerPending when the deferred redraw fires.
GateResult Gate(GateState& gate, double now, double lastInteractionTime, bool pictureDue);

// [SECTION] keep-alive

// What the frame that just ended tells about the frames to come.
struct KeepAliveInputs {
    double now = 0.0;
    // Reasons that keep frames coming.
    bool redrawOnce = false;
    bool playingWithoutPicturePacer = false;
    bool busyJobActive = false;
    bool traceRunning = false;
    bool animating = false;
    bool libraryScanRunning = false;
    bool exportRunning = false;
    bool pictureLoading = false;
    bool timelineDrag = false;
    bool dropHover = false;
    // The GUI's state after the frame.
    bool tookInput = false;      // input events reached this frame
    bool itemActive = false;
    bool wantTextInput = false;
    bool anyMouseDown = false;
    bool mouseMoved = false;
    bool wheelMoved = false;
    bool popupOpen = false;
};

struct KeepAliveState {
    int extraFrames = kSettleFrames;
    double lastInteractionTime = -1.0e9;
};

// Updates the last interaction time and the settle count; true when another
// frame must follow.
bool KeepAlive(KeepAliveState& state, const KeepAliveInputs& in);

// [SECTION] the 100 ms timer

// The caret blink: true on every fourth tick while a text field has the keyboard.
bool CaretTick(int& blinkTick, bool typing);
// True at most once per `period` seconds; records now when it is.
bool PeriodDue(double& lastAt, double now, double period);

// [SECTION] interface zoom

// The automatic zoom for a display of the given physical size (millimetres)
// and size in points: 1 unless the display is dense and large enough to be
// read from further away, then in steps of 0.05 up to 2.
float AutoZoom(float widthMM, float heightMM, float widthPts, float heightPts);
// The zoom in effect: the preference's percentage (clamped to 50..250) when
// set, else the automatic zoom.
float EffectiveZoom(int32_t interfaceSizePct, float autoZoom);
// The window's minimum size at a zoom, never above 90 % of the visible screen.
void MinWindowSize(float zoom, float visibleWidth, float visibleHeight, int& width, int& height);

// [SECTION] timers

enum class TimerId : int32_t {
    Upkeep = 0,  // the repeating 100 ms timer
    Gate = 1,    // the pacing gate's deferred redraw
    COUNT
};

// Timers ordered by deadline; one entry per id (scheduling again moves it).
struct TimerList {
    struct Entry {
        double deadline;
        TimerId id;
    };
    std::vector<Entry> entries; // ascending deadline; ties keep scheduling order

    void Schedule(TimerId id, double deadline);
    void Cancel(TimerId id);
    bool Pending(TimerId id) const;
    // The earliest deadline, or +infinity when none.
    double NextDeadline() const;
    // Removes and returns the earliest timer due at now; false when none is.
    bool PopDue(double now, TimerId& id);
};

// How long the loop may wait for events: 0 when a frame is wanted now, else
// until the next timer (never negative).
double WaitSeconds(const TimerList& timers, double now, bool frameWanted);

} // namespace FramePacing
