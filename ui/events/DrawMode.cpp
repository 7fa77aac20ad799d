/*
 * Switching on copies the current view and lane mode into ui and then frames the selected events;
 * switching off copies them back. The drawModeViewSaved flag links the two, so a mode started
 * without a selection has nothing to give back when it ends.
 */
#include "ui/events/DrawMode.h"

#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/events/TimelineOrder.h"

#include <algorithm>
#include <cmath>

namespace {

float DrawModeTimelineLength()
{
    // A non-finite or negative duration counts as 0, which leaves FrameSpan its 0.5 s minimum.
    return std::isfinite(eng.totalDuration) ? std::max(eng.totalDuration, 0.0f) : 0.0f;
}

void EnterDrawMode()
{
    ui.drawMode = true;
    ui.drawModeSavedStart = ui.viewStart;
    ui.drawModeSavedSpan = ui.viewSpan;
    ui.drawModeSavedLaneMode = ui.timelineLaneMode;
    ui.timelineLaneMode = 2;
    // Starts as an inverted span: if no selected index is valid it stays inverted, and FrameSpan
    // then leaves the view as it was.
    float s0 = 1e9f, s1 = -1e9f;
    const std::vector<SyncEvent>& events = eng.events.View();
    for (int i : ui.selectedEvents) {
        if (i < 0 || i >= (int)events.size())
            continue;
        const SyncEvent& ev = events[(size_t)i];
        const float a = ev.time - ev.syncOffset;
        s0 = std::min(s0, a);
        s1 = std::max(s1, a + ev.duration);
    }
    ui.drawModeRange[0] = s0;
    ui.drawModeRange[1] = s1;
    FrameSpan(s0, s1, DrawModeTimelineLength(), &ui.viewStart, &ui.viewSpan);
    ui.drawModeViewSaved = true;
}

} // namespace

bool FrameSpan(float s0, float s1, float length, float* viewStart, float* viewSpan)
{
    // Written as a negation so that a NaN at either end is refused too.
    if (!(s1 > s0))
        return false;
    const float d = s1 - s0;
    // A span of 10..20 s on a 60 s timeline starts the view at 9.5 s and shows 11 s, leaving 0.5 s
    // free on both sides.
    const float span = 1.1f * d;
    *viewStart = std::max(0.0f, s0 - 0.05f * d);
    *viewSpan = std::isnan(span) ? 0.5f : std::clamp(span, 0.5f, std::max(0.5f, length));
    return true;
}

bool DrawModeAllowed()
{
    if (ui.selectedEvents.size() != 1)
        return false;
    const int a = ui.selectionAnchor;
    if (a < 0 || a >= (int)eng.events.size())
        return false;
    return EventHasDrawableCurve(eng.events.View()[(size_t)a]);
}

void EndDrawMode()
{
    ui.drawMode = false;
    if (ui.drawModeViewSaved) {
        ui.viewStart = ui.drawModeSavedStart;
        ui.viewSpan = ui.drawModeSavedSpan;
        ui.timelineLaneMode = ui.drawModeSavedLaneMode;
        ui.drawModeViewSaved = false;
    }
}

void ToggleDrawMode()
{
    if (ui.drawMode)
        EndDrawMode();
    else if (DrawModeAllowed())
        EnterDrawMode();
}

void StartDrawModeOnSelection()
{
    if (ui.selectedEvents.empty())
        ui.drawMode = true;
    else
        EnterDrawMode();
}

void FrameDrawModeSelection()
{
    FrameSpan(ui.drawModeRange[0], ui.drawModeRange[1], DrawModeTimelineLength(), &ui.viewStart, &ui.viewSpan);
}
