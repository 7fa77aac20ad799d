// Transport, view and mode commands: play and stop, the Escape cascade, the
// draw, spatial and EQ modes, nudges, focus and its follow, and the Trace
// review.
#include "ui/window/Commands.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/output/AudioOutput.h"
#include "conform/ConformJob.h"
#include "documents/ProjectRequests.h"
#include "export/DeliveryPreview.h"
#include "model/Engine.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "ui/events/DrawMode.h"
#include "ui/inspector/FindActions.h"
#include "ui/window/Shortcuts.h"
#include "ui/events/TimelineOrder.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace Commands {

// Runs the transport, the Escape key's cascade, the editing modes, nudging and the focus view, and
// marks Trace rows for placing. The commands mostly flip flags and positions in ui, then carry the
// change over to the video player and the mixer, whose block list is touched under its cache
// mutex. Focus spans two calls: FocusCommand saves the view and zooms, and FocusFollow later
// adapts or ends it when the selection has changed.
float OutputLatency()
{
    AudioOutput& out = g_audioOutput;
    std::lock_guard<std::mutex> lock(out.mutex); // the stream fields
    // A rate that is not set falls back to 48000, which also avoids dividing by zero. At that rate
    // 480 frames give 0.01 s.
    const int rate = out.deviceRate > 0 ? out.deviceRate : 48000;
    return out.latencyFrames >= 1 ? (float)out.latencyFrames / (float)rate : 0.0f;
}

namespace {

void StopPreview()
{
    mixer.previewEnd.store(0, std::memory_order_relaxed);
}

// Without a running output nothing reads these; set them anyway, so an
// output that opens later starts in step with the transport.
void SetMixerPlaying(bool playing)
{
    // The position is set before the playing flag, so that playback is meant to begin at the
    // playhead.
    ReseatMixerPlayhead(ui.playhead);
    mixer.playing.store(playing, std::memory_order_relaxed);
}

void EndFocus()
{
    ui.viewStart = ui.focusSavedStart;
    ui.viewSpan = ui.focusSavedSpan;
    ui.focusActive = false;
    ui.focusSelection.clear();
}

// When the zoom finds nothing to show, the focus state stays as it was.
void FocusZoom()
{
    if (ZoomToSelection()) {
        ui.focusActive = true;
        ui.focusSelection = ui.selectedEvents;
    }
}

} // namespace

void PlayStop()
{
    // While Find has the focus, the key works on the found sounds: it stops a running preview or
    // plays the chosen hit. With no hits it falls through to the transport.
    if (ui.findOpen && ui.activeTab == 0 && g_materialFocus) {
        if (mixer.PreviewActive()) {
            StopPreview();
            return;
        }
        if (!g_findHits.empty()) {
            // The stored choice can lie past the end of a newer, shorter hit list.
            const int sel = std::clamp(g_findSel, 0, (int)g_findHits.size() - 1);
            FindAudition(g_findHits[(size_t)sel]);
            return;
        }
    }
    StopPreview();
    ui.playing = !ui.playing;
    if (video.loaded) {
        // The movie covers only its own stretch of the timeline. With offset 10 and duration 30 it
        // plays from 10 to 40 s, and elsewhere it is paused while the sound goes on.
        const bool inside = ui.playhead >= video.offset && ui.playhead <= video.offset + video.duration;
        if (ui.playing && inside) {
            // The picture starts behind the playhead by the time the sound needs to come out, plus
            // the user's offset. A latency of 0.02 s and an offset of 40 ms seek 0.06 s earlier.
            VideoSeek(video, ui.playhead - (OutputLatency() + ui.avSyncOffsetMs * 0.001f));
            VideoPlay(video);
        } else {
            VideoPause(video);
        }
    }
    SetMixerPlaying(ui.playing);
}

// Each press handles the first state that applies and returns, so the order of the tests is the
// order in which things close.
void EscapeCascade()
{
    // A running picture update stops first; once it has been asked to, the
    // next press goes on down the cascade.
    if (g_conformJob.state.load() == ConformJob::Running && !g_conformJob.cancel.load()) {
        g_conformJob.cancel.store(true);
        return;
    }
    if (mixer.deliveryMonitorOn) {
        AudioMixerState::DeliveryMonitorAudio taken;
        {
            std::lock_guard<std::mutex> lock(mixer.cacheMutex);
            taken = mixer.TakeDeliveryMonitorLocked();
        } // its audio is freed after the lock is released
        g_deliveryMonitorStamp = -1;
        return;
    }
    if (ui.spaceMode) {
        ui.spaceMode = false;
        return;
    }
    if (ui.eqMode) {
        ui.eqMode = false;
        return;
    }
    if (ui.eventsLaneExpanded) {
        ui.eventsLaneExpanded = false;
        return;
    }
    if (ui.unsavedConfirm >= 1) {
        // As the strip's cross: the held quit or open is dropped with it.
        ConfirmUnsavedClose();
        return;
    }
    if (Shortcuts::InTraceReview() && (!ui.traceSelCandidates.empty() || !ui.traceSelMarkers.empty())) {
        ui.traceSelCandidates.clear();
        ui.traceSelMarkers.clear();
        ui.traceFocusKind = -1;
        ui.traceFocusIndex = -1;
        return;
    }
    if (ui.drawMode) {
        EndDrawMode();
        return;
    }
    // A selected scene is dropped before the events: with both selected, the first press clears
    // the scene and the next one the events.
    if (ui.activeScene < 0) {
        if (!ui.selectedEvents.empty()) {
            ui.selectedEvents.clear();
            ui.selectionAnchor = -1;
        }
        return;
    }
    ui.activeScene = -1;
    ui.sceneHighlight[0] = ui.sceneHighlight[1] = -1.0f;
}

void DrawModeCommand() { ToggleDrawMode(); }

void ToggleSpatialOrEq(bool spatial)
{
    if (ui.selectedEvents.empty())
        return;
    bool audible = false;
    for (int i : ui.selectedEvents)
        if (ValidEvent(i) && !Events()[(size_t)i].muted)
            audible = true;
    bool& mode = spatial ? ui.spaceMode : ui.eqMode;
    bool& other = spatial ? ui.eqMode : ui.spaceMode;
    // A selection in which every event is muted can only switch the mode off.
    if (!audible) {
        mode = false;
        return;
    }
    // The two modes exclude each other, so turning one on turns the other off, while turning one
    // off leaves the other alone.
    mode = !mode;
    if (mode)
        other = false;
}

void Nudge(int direction, double now)
{
    // Playback stops first, so the transport does not move the playhead while it is being nudged.
    if (ui.playing) {
        ui.playing = false;
        mixer.playing.store(false, std::memory_order_relaxed);
        VideoPause(video);
    }
    const float step = (float)direction * FrameSeconds();
    const float length = TimelineLength();
    if (!ui.selectedEvents.empty()) {
        // A run of nudges is one undo step.
        if (now - ui.lastNudgeTime > 0.5)
            PushUndo("Nudge");
        // Updated on each nudge, so the half second counts from the last press, not the first.
        // Presses at 0, 0.4 and 0.8 s share one undo step.
        ui.lastNudgeTime = now;
        std::set<int> moved;
        for (int i : ui.selectedEvents) {
            if (!ValidEvent(i))
                continue;
            const float t = Events()[(size_t)i].time + step;
            eng.events[(size_t)i].time = std::isfinite(t) ? std::clamp(t, 0.0f, length) : 0.0f;
            moved.insert(i);
        }
        {
            // Layers and blocks move by the full step, even where the event's
            // time was held at an end.
            std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
            for (size_t r = 0; r < eng.results.size(); r++)
                if (moved.count(eng.results.View()[r].eventIdx))
                    eng.results[r].startTime += step;
            eng.resultsGen++;
        }
        {
            // Taken only after resultsMutex is released, so the two locks are never held together
            // here.
            std::lock_guard<std::mutex> lock(mixer.cacheMutex);
            for (size_t i = 0; i < mixer.blocks.size(); i++) {
                CachedAudio& b = mixer.blocks[i];
                if (moved.count(b.eventIndex)) {
                    // Both starts shift by the same step, which keeps the distance between them,
                    // and the mixer is told of the move while the lock is still held.
                    b.start += step;
                    b.nominalStart += step;
                    mixer.NoteBlockMovedLocked(i);
                }
            }
        }
        // The playhead goes to the anchor's new time, which may have been held at an end of the
        // timeline. Without a valid anchor it stays put.
        if (ValidEvent(ui.selectionAnchor))
            ui.playhead = Events()[(size_t)ui.selectionAnchor].time;
    } else {
        const float t = ui.playhead + step;
        ui.playhead = std::isfinite(t) ? std::clamp(t, 0.0f, length) : 0.0f;
    }
    FollowPlayhead();
}

void FocusCommand()
{
    // The view is saved only on entering focus. Zooming again to another selection keeps the first
    // saved view, so leaving returns to where the user began.
    if (!ui.focusActive) {
        ui.focusSavedStart = ui.viewStart;
        ui.focusSavedSpan = ui.viewSpan;
        FocusZoom();
    } else if (ui.selectedEvents == ui.focusSelection) {
        EndFocus();
    } else {
        FocusZoom();
    }
}

// Reacts to a selection that differs from the focused one: it zooms to the new one when focus is
// latched, and otherwise, or when nothing is selected, restores the saved view.
void FocusFollow(int32_t cmd)
{
    if (ui.focusActive && ui.selectedEvents != ui.focusSelection) {
        if (ui.selectedEvents.empty() || !ui.focusLatched)
            EndFocus();
        else
            FocusZoom();
    }
    if (cmd == Cmd::EventsLane)
        ui.eventsLaneExpanded = !ui.eventsLaneExpanded;
}

bool FitViewToEvents()
{
    const auto& events = eng.events.View();
    // Starting from opposite infinities, the range stays reversed until an event is taken, so the
    // later test catches an empty or wholly unusable set.
    float lo = INFINITY, hi = -INFINITY;
    auto take = [&](int i) {
        if (i < 0 || i >= (int)events.size())
            return;
        const SyncEvent& ev = events[(size_t)i];
        const float start = ev.time - ev.syncOffset, end = start + ev.duration;
        if (!std::isfinite(start) || !std::isfinite(end))
            return;
        lo = std::min(lo, start);
        hi = std::max(hi, end);
    };
    if (!ui.selectedEvents.empty())
        for (int i : ui.selectedEvents)
            take(i);
    else
        for (int i = 0; i < (int)events.size(); i++)
            take(i);
    // Also refuses a range without length, and leaves the view unchanged.
    if (!(lo < hi))
        return false;
    const float total = TimelineLength();
    // Events from 10 to 20 s get a margin of 0.8, so on a long enough timeline the view starts at
    // 9.2 and spans 11.6. Very short ranges still get 0.15 on each side.
    const float margin = std::max(0.15f, 0.08f * (hi - lo));
    // Never below the view's smallest span, even on a shorter timeline.
    const float span = std::max(std::min(std::max(hi - lo + 2.0f * margin, 0.5f), total), 0.5f);
    float start = lo - margin;
    // NaN is tested apart because clamp would pass it on. The inner max keeps the upper limit at 0
    // when the span exceeds the timeline.
    start = std::isnan(start) ? 0.0f : std::clamp(start, 0.0f, std::max(total - span, 0.0f));
    ui.viewStart = start;
    ui.viewSpan = span;
    return true;
}

void ZoomToFit() { FitViewToEvents(); }

void TraceCommand(int32_t cmd)
{
    if (cmd == Cmd::TraceSelectAll) {
        ui.traceSelCandidates.clear();
        ui.traceSelMarkers.clear();
        // Source 0 selects only the candidates and source 1 only the imported markers; other
        // values take both.
        if (ui.traceSource != 1 && ui.opticalValid)
            for (int i = 0; i < (int)ui.traceCandidates.size(); i++)
                ui.traceSelCandidates.push_back(i);
        if (ui.traceSource != 0)
            for (int i = 0; i < (int)ui.importedMarkerRows.size(); i++)
                ui.traceSelMarkers.push_back(i);
        return;
    }
    if (cmd == Cmd::TraceAccept || cmd == Cmd::TraceReject) {
        const bool accept = cmd == Cmd::TraceAccept;
        for (int i : ui.traceSelCandidates)
            if (i >= 0 && i < (int)ui.traceCandidates.size())
                ui.traceCandidates[(size_t)i].accepted = accept;
        for (int i : ui.traceSelMarkers)
            if (i >= 0 && i < (int)ui.importedMarkerRows.size())
                ui.importedMarkerRows[(size_t)i].include = accept;
        // The focused row gets the same mark even when it is not part of the selection.
        const int f = ui.traceFocusIndex;
        if (ui.traceFocusKind == 0 && f >= 0 && f < (int)ui.traceCandidates.size())
            ui.traceCandidates[(size_t)f].accepted = accept;
        if (ui.traceFocusKind == 1 && f >= 0 && f < (int)ui.importedMarkerRows.size())
            ui.importedMarkerRows[(size_t)f].include = accept;
        return;
    }
    if (cmd == Cmd::TracePlace && (!ui.traceSelCandidates.empty() || !ui.traceSelMarkers.empty())) {
        // The selections are copied into the request, so later changes to them do not alter what
        // is to be placed.
        ui.tracePlaceCandidates = ui.traceSelCandidates;
        ui.tracePlaceMarkers = ui.traceSelMarkers;
        ui.tracePlaceRequest = true;
    }
}

} // namespace Commands
