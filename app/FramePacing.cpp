/*
 * Decides when the next frame may be drawn, how long the loop may sleep, and how large the
 * interface is. The caller passes the time in and keeps the state, so no clock is read here. A
 * redraw request goes through Gate, which draws or defers; KeepAlive then judges the finished
 * frame and says whether another must follow. WaitSeconds turns that wish and the TimerList into
 * the length of the event wait.
 */
#include "app/FramePacing.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace FramePacing {

double Interval(double now, double lastInteractionTime, bool pictureDue)
{
    if (now - lastInteractionTime < kInteractionWindow || pictureDue)
        return kFastInterval;
    return kSlowInterval;
}

GateResult Gate(GateState& gate, double now, double lastInteractionTime, bool pictureDue)
{
    GateResult r;
    const double interval = Interval(now, lastInteractionTime, pictureDue);
    // The 5 % slack lets a slightly early request draw at once: at 1/30 s the limit is about 31.7
    // ms. A request 10 ms after the last frame waits the remaining 23.3 ms.
    if (now - gate.lastDrawTime < 0.95 * interval) {
        if (!gate.timerPending) {
            gate.timerPending = true;
            r.schedule = true;
            // Whole nanoseconds, truncated; anything up to 1 ms waits 1 ms.
            double ns = std::floor(std::max(0.001, gate.lastDrawTime + interval - now) * 1e9);
            if (ns < 1000001.0)
                ns = 1000000.0;
            r.delay = ns / 1e9;
        }
        return r;
    }
    gate.lastDrawTime = now;
    r.draw = true;
    return r;
}

bool KeepAlive(KeepAliveState& state, const KeepAliveInputs& in)
{
    bool busy = in.playingWithoutPicturePacer || in.busyJobActive || in.traceRunning || in.animating ||
                in.libraryScanRunning || in.exportRunning;
    if (!busy)
        busy = in.redrawOnce || in.pictureLoading || in.timelineDrag || in.dropHover;
    // An item held with the mouse counts as input; a text field holding the
    // keyboard does not, or the window would never settle while typing.
    const bool held = in.itemActive && !in.wantTextInput;
    if (held || in.tookInput || in.anyMouseDown || in.mouseMoved || in.wheelMoved || in.timelineDrag || in.dropHover)
        state.lastInteractionTime = in.now;
    // Input is a reason to draw too: hover and focus changes show one frame
    // late in an immediate-mode GUI, so the settling frames follow it.
    if (busy || held || in.popupOpen || in.tookInput) {
        state.extraFrames = kSettleFrames;
        return true;
    }
    // Exactly kSettleFrames frames follow the last frame with a reason.
    if (state.extraFrames > 0)
        state.extraFrames--;
    // After a reason sets 4, the next calls leave 3, 2, 1 and 0; the last returns false, so four
    // frames follow.
    return state.extraFrames > 0;
}

bool CaretTick(int& blinkTick, bool typing)
{
    if (!typing)
        return false;
    const int before = blinkTick++;
    return (before & 3) == 3;
}

bool PeriodDue(double& lastAt, double now, double period)
{
    if (now - lastAt < period)
        return false;
    // Counts on from now, not from the missed deadline, so a late call causes no burst of catch-up
    // runs.
    lastAt = now;
    return true;
}

// A display of 597 x 336 mm and 2560 x 1440 points measures 27 inches at 109 points per inch. The
// distance is then about 70.5, z about 1.248, and rounding to twentieths gives 1.25. The negated
// tests also send NaN sizes to 1.
float AutoZoom(float widthMM, float heightMM, float widthPts, float heightPts)
{
    if (!(widthMM >= 50.0f && heightMM >= 30.0f) || !(widthPts > 0.0f && heightPts > 0.0f))
        return 1.0f;
    const double inches = std::hypot((double)widthMM, (double)heightMM) / 25.4;
    const double density = std::hypot((double)widthPts, (double)heightPts) / inches;
    if (!(density > 20.0 && density < 600.0 && inches > 8.0 && inches < 100.0))
        return 1.0f;
    const double distance = std::clamp(1.5 * inches + 30.0, 45.0, 90.0);
    const double z = distance * density / 6150.0;
    if (z < 1.08)
        return 1.0f;
    return (float)std::min(2.0, std::round(20.0 * z) / 20.0);
}

float EffectiveZoom(int32_t interfaceSizePct, float autoZoom)
{
    if (interfaceSizePct > 0)
        return (float)std::clamp(interfaceSizePct, 50, 250) / 100.0f;
    return std::isfinite(autoZoom) && autoZoom > 0.0f ? autoZoom : 1.0f;
}

void MinWindowSize(float zoom, float visibleWidth, float visibleHeight, int& width, int& height)
{
    // On a small screen the 90 % limit wins: at zoom 2 with 1440 x 900 visible, the result is 1296
    // x 810, not 1920 x 1080.
    const float w = std::min(0.9f * visibleWidth, 960.0f * zoom);
    const float h = std::min(0.9f * visibleHeight, 540.0f * zoom);
    width = std::max(1, (int)std::lround(std::isfinite(w) ? w : 960.0f));
    height = std::max(1, (int)std::lround(std::isfinite(h) ? h : 540.0f));
}

void TimerList::Schedule(TimerId id, double deadline)
{
    Cancel(id);
    auto at = std::upper_bound(entries.begin(), entries.end(), deadline,
                               [](double d, const Entry& e) { return d < e.deadline; });
    entries.insert(at, Entry{deadline, id});
}

void TimerList::Cancel(TimerId id)
{
    entries.erase(std::remove_if(entries.begin(), entries.end(), [id](const Entry& e) { return e.id == id; }),
                  entries.end());
}

bool TimerList::Pending(TimerId id) const
{
    return std::any_of(entries.begin(), entries.end(), [id](const Entry& e) { return e.id == id; });
}

double TimerList::NextDeadline() const
{
    return entries.empty() ? std::numeric_limits<double>::infinity() : entries.front().deadline;
}

// Takes one timer per call, so draining all due timers means repeating it until it returns false.
bool TimerList::PopDue(double now, TimerId& id)
{
    if (entries.empty() || entries.front().deadline > now)
        return false;
    id = entries.front().id;
    entries.erase(entries.begin());
    return true;
}

double WaitSeconds(const TimerList& timers, double now, bool frameWanted)
{
    if (frameWanted)
        return 0.0;
    const double next = timers.NextDeadline();
    // With no timer the wait would be infinite, so it is held to 0.1 s.
    if (!std::isfinite(next))
        return kTimerPeriod;
    return std::max(0.0, next - now);
}

} // namespace FramePacing
