// [SECTION] row packing and glyphs
// [SECTION] gestures: the reducer
// [SECTION] gestures: the executor
// [SECTION] drawing
#include "ui/timeline/EventsLane.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/ClipWaveform.h"
#include "model/Engine.h"
#include "model/GeneratorServices.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "picture/VideoPlayer.h"
#include "platform/NumConv.h"
#include "ui/events/ClipGeom.h"
#include "ui/events/DragUndo.h"
#include "ui/events/EventContextMenu.h"
#include "ui/events/TimelineOrder.h"
#include "ui/timeline/ConformBadge.h"
#include "ui/timeline/EventOrder.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/MainWindowServices.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/TextFit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

// The Scatter event whose length the current drag changed, or -1. ResizeEvent sets it on each
// change, while EndDrag clears it and calls ScatterAfterPhysicsEdit, so that work runs once per
// drag and not once per frame.
int32_t g_scatterResizedEv = -1;

namespace {

std::vector<uint8_t> s_dragSel; // the events the current move frame moved
float s_pressX = 0.0f;          // pointer x of the last left press

float StartOf(const SyncEvent& ev) { return ev.time - ev.syncOffset; }

// Without a row height the answer is row 0. The row can also be negative or past the last one; in
// an expanded lane InRow then matches no event.
int PointerRow(const EventsLaneGeometry& g, float y)
{
    // A pointer outside the window (-FLT_MAX) must not overflow the cast.
    return g.rowHeight > 0.0f ? Num::ToInt<int>((double)((y - g.laneTop) / g.rowHeight)) : 0;
}

bool InRow(const EventsLaneGeometry& g, int i, int row)
{
    if (!g.expanded)
        return true;
    // An index the row table does not cover lies in no row, so a table shorter than the event list
    // is not read past its end.
    return g.rowOf && i >= 0 && i < (int)g.rowOf->size() && (*g.rowOf)[(size_t)i] == row;
}

bool SpanHolds(const TimelineView& v, const SyncEvent& ev, float x)
{
    const float s = StartOf(ev);
    return TimeToX(v, s) <= x && x <= TimeToX(v, s + ev.duration);
}

bool EndEdgeCandidate(const UIState& st, const std::vector<SyncEvent>& events, int i)
{
    // The range check comes first because the selection holds plain indices that need not fit the
    // event list.
    return i >= 0 && i < (int)events.size() && !events[(size_t)i].muted && !st.IsGroupLinked(events[(size_t)i].folder);
}

// The selected, unmuted, unlinked event whose end is nearest x (< 6 px).
int PickEndEdge(const EventsLaneGeometry& g, const std::vector<SyncEvent>& events, const UIState& st, float x, int row)
{
    int best = -1;
    // The limit and the search for the nearest share one strict comparison: an end exactly 6 px
    // away misses, and on a tie the event met first stays.
    float bestD = 6.0f;
    for (int i : st.selectedEvents) {
        if (!EndEdgeCandidate(st, events, i) || !InRow(g, i, row))
            continue;
        const SyncEvent& ev = events[(size_t)i];
        const float d = std::fabs(x - TimeToX(g.view, StartOf(ev) + ev.duration));
        if (d < bestD) {
            bestD = d;
            best = i;
        }
    }
    return best;
}

// Nearest sync marker within 10 px; else (left press only) the anchor under
// the pointer; else the highest-index event whose span holds x.
int PickEvent(const EventsLaneGeometry& g, const std::vector<SyncEvent>& events, const UIState& st, float x, int row,
              bool anchorRule)
{
    const int n = (int)events.size();
    int best = -1;
    // Starting at 10 makes the reach part of the search; two markers equally near give the lower
    // index.
    float bestD = 10.0f;
    for (int i = 0; i < n; i++) {
        if (!InRow(g, i, row))
            continue;
        const float d = std::fabs(x - TimeToX(g.view, events[(size_t)i].time));
        if (d < bestD) {
            bestD = d;
            best = i;
        }
    }
    if (best >= 0)
        return best;
    const int a = st.selectionAnchor;
    // Where events overlap, a left press inside the anchor's span stays with the anchor, so a drag
    // does not switch to another event that covers the same place.
    if (anchorRule && a >= 0 && a < n && InRow(g, a, row) && SpanHolds(g.view, events[(size_t)a], x))
        return a;
    for (int i = n - 1; i >= 0; i--)
        if (InRow(g, i, row) && SpanHolds(g.view, events[(size_t)i], x))
            return i;
    return -1;
}

// What a and b mean depends on the kind: the new end for ResizeTo, the shift for MoveBy, the time
// for Playhead, both ends of the band for BandSelect. The flag carries the Alt key for the
// selecting kinds.
void Emit(EventsLaneOutput& out, LaneCommandKind kind, int event = -1, float a = 0.0f, float b = 0.0f, bool flag = false)
{
    LaneCommand c;
    c.kind = kind;
    c.event = event;
    c.a = a;
    c.b = b;
    c.flag = flag;
    out.commands.push_back(std::move(c));
}

float SnapAt(float t, float fps)
{
    // Rounds to the nearest step of 1 / r: at a rate of 25, 1.03 s is 25.75 steps, so it becomes
    // 26 steps or 1.04 s.
    const float r = SnapRate(fps);
    return std::round(t * r) / r;
}

} // namespace

// [SECTION] row packing and glyphs

namespace {

// First-fit packing over any copy of the spans: startOf(i) and spanOf(i)
// give event i's start and duration.
template <class StartOf_, class SpanOf_>
int PackRowsBy(size_t count, const std::vector<int>& order, std::vector<int>& rowOf, StartOf_ startOf, SpanOf_ spanOf)
{
    // Events that `order` leaves out keep row 0.
    rowOf.assign(count, 0);
    std::vector<float> rowEnd;
    for (int i : order) {
        if (i < 0 || i >= (int)count)
            continue;
        const float s = startOf((size_t)i);
        // A negative span counts as empty, so a row's end does not fall before the start of its
        // latest event.
        const float e = s + std::max(0.0f, spanOf((size_t)i));
        int row = -1;
        // A row remembers only the end of its latest event, so the result depends on the order
        // given. The 0.0001 s slack lets events that just touch share a row: spans 0-2, 1-3 and
        // 2-4 go to rows 0, 1 and 0, and the lane needs 2 rows.
        for (size_t r = 0; r < rowEnd.size(); r++)
            if (rowEnd[r] <= s + 0.0001f) {
                row = (int)r;
                break;
            }
        if (row < 0) {
            row = (int)rowEnd.size();
            rowEnd.push_back(e);
        } else {
            rowEnd[(size_t)row] = e;
        }
        rowOf[(size_t)i] = row;
    }
    return (int)rowEnd.size();
}

} // namespace

int PackEventRows(const std::vector<SyncEvent>& events, const std::vector<int>& order, std::vector<int>& rowOf)
{
    // Reads the events themselves; PackLaneRows runs the same packing over the lane's compact
    // copy.
    return PackRowsBy(
        events.size(), order, rowOf, [&](size_t i) { return StartOf(events[i]); },
        [&](size_t i) { return events[i].duration; });
}

// [SECTION] gestures: the reducer

void ReduceEventsLane(const EventsLaneInput& in, const EventsLaneGeometry& g, const std::vector<SyncEvent>& events,
                      UIState& st, EventsLaneOutput& out)
{
    // The reducer itself changes only the gesture fields of `st` and s_pressX; changes to events,
    // selection and playhead leave as commands for ApplyEventsLane. It handles a left press, a
    // right press, the held button and the release in that order. A left press returns at once, so
    // a drag's first step comes a frame later, when the press's commands have been carried out.
    const int n = (int)events.size();
    const TimelineView& v = g.view;
    const int row = PointerRow(g, in.y);
    const float fps = SnapRate(v.fps);

    // Previews the resize cursor with the same candidates and the same 6 px reach as PickEndEdge,
    // so it shows where a press would take hold of an end.
    if (in.hovered && !in.active && st.eventResizeIndex < 0 && !st.eventMoveArmed)
        for (int i = 0; i < n; i++)
            if (st.selectedEvents.count(i) && EndEdgeCandidate(st, events, i) && InRow(g, i, row) &&
                std::fabs(in.x - TimeToX(v, StartOf(events[(size_t)i]) + events[(size_t)i].duration)) < 6.0f) {
                out.cursor = ImGuiMouseCursor_ResizeEW;
                break;
            }

    if (in.leftPressed) {
        st.eventPressTime = XToTime(v, in.x);
        s_pressX = in.x;
        // Ends are tried before markers and spans, so a press near a selected event's end resizes
        // it even when another event's sync marker is closer.
        const int edge = PickEndEdge(g, events, st, in.x, row);
        if (edge >= 0) {
            // The refusal does not return: the press goes on to the selection below, so events can
            // still be picked while work is running. When both states hold, the export message is
            // the one shown.
            if (in.busy || in.exporting) {
                LaneCommand c;
                c.kind = LaneCommandKind::Refuse;
                c.text = in.exporting ? "Export in progress - edits wait until it finishes"
                                      : "Busy - try again in a moment";
                out.commands.push_back(std::move(c));
            } else {
                st.eventResizeIndex = edge;
                st.eventMoveArmed = false;
                st.eventMoveStarted = false;
                Emit(out, LaneCommandKind::StartResize, edge);
                return;
            }
        }
        st.eventResizeIndex = -1;
        const int e = PickEvent(g, events, st, in.x, row, true);
        if (e < 0) {
            // A press on empty ground starts a band. bandInTracks = false marks it as this lane's
            // own, and the release below finishes only such a band.
            st.bandActive = true;
            st.bandInTracks = false;
            st.bandStartX = st.bandEndX = in.x;
            st.bandStartY = st.bandEndY = in.y;
            st.eventMoveArmed = false;
        } else if (in.shift) {
            Emit(out, LaneCommandKind::SelectRange, e);
        } else if (in.ctrl) {
            Emit(out, LaneCommandKind::ToggleSelect, e);
        } else if (!st.selectedEvents.count(e)) {
            Emit(out, LaneCommandKind::SelectOnlyWithGroup, e, 0.0f, 0.0f, in.alt);
        } else {
            // Only a press on an event that is already selected arms a move, so the first press
            // selects and a second one drags.
            Emit(out, LaneCommandKind::SetAnchor, e);
            // Keeps the distance between pointer and sync time, so the event does not jump under
            // the pointer. Pressed at 10.4 s on an event at 10.0 s the offset is 0.4, and dragging
            // to 12.4 s aims at 12.0 s.
            st.eventGrabOffset = st.eventPressTime - events[(size_t)e].time;
            st.eventMoveArmed = true;
            st.eventMoveStarted = false;
            Emit(out, LaneCommandKind::ArmMove, e);
        }
        return; // the drag starts with the next frame
    }

    if (in.rightPressed && in.hovered) {
        // The anchor rule is off here: where spans overlap away from a marker, the menu goes to
        // the highest index and not to the anchor.
        const int e = PickEvent(g, events, st, in.x, row, false);
        if (e >= 0) {
            // A right press inside the selection leaves it whole and only moves the anchor. The
            // selecting command is queued ahead of OpenMenu, so the menu opens on the new
            // selection.
            if (!st.selectedEvents.count(e))
                Emit(out, LaneCommandKind::SelectOnlyWithGroup, e, 0.0f, 0.0f, in.alt);
            else
                Emit(out, LaneCommandKind::SetAnchor, e);
            Emit(out, LaneCommandKind::OpenMenu, e);
        }
    }

    if (in.active) {
        if (st.bandActive) {
            st.bandEndX = in.x;
            st.bandEndY = in.y;
        }
        const int r = st.eventResizeIndex;
        if (r >= 0 && r < n) {
            const SyncEvent& ev = events[(size_t)r];
            // The length of an event linked to a scene does not follow the drag, though the press
            // has already made it the only selected one.
            if (ev.sceneLink >= 0) {
                out.cursor = ImGuiMouseCursor_Arrow; // no not-allowed cursor in GLFW 3.3
                return;
            }
            out.cursor = ImGuiMouseCursor_ResizeEW;
            if (in.x == s_pressX)
                return; // a press that has not moved changes nothing
            const float start = StartOf(ev);
            // One snap step is the shortest length. The max on the next line keeps the clamp's
            // bounds in order when the event starts at or past the end of the session.
            const float minEnd = start + 1.0f / fps;
            const float maxEnd = std::max(v.totalDuration, minEnd);
            float req = XToTimeRaw(v, in.x);
            // A NaN request would come through the clamp, so it falls back to the shortest length.
            // With a start of 1.0 s at a rate of 25, a pointer at 1.01 s is raised to 1.04 s.
            req = std::isnan(req) ? minEnd : std::clamp(req, minEnd, maxEnd);
            const float end = SnapAt(req, fps);
            Emit(out, LaneCommandKind::ResizeTo, r, end);
            // The playhead shows the new end while stopped; during playback it is left to run.
            if (!in.playing)
                Emit(out, LaneCommandKind::Playhead, -1, end);
            return;
        }
        const int a = st.selectionAnchor;
        if (r < 0 && st.eventMoveArmed && a >= 0 && a < n) {
            // The selection moves by one common delta, so a single scene-linked event in it holds
            // back the whole move.
            for (int i : st.selectedEvents)
                if (i >= 0 && i < n && events[(size_t)i].sceneLink >= 0) {
                    out.cursor = ImGuiMouseCursor_Arrow;
                    return;
                }
            const float t = XToTime(v, in.x);
            if (!st.eventMoveStarted) {
                // A dead zone of 3 px keeps a plain click from moving events. Once it is passed,
                // eventMoveStarted keeps the drag live even when the pointer comes back to where
                // it was pressed.
                if (std::fabs(in.x - TimeToX(v, st.eventPressTime)) <= 3.0f)
                    return;
                st.eventMoveStarted = true;
            }
            const float target = SnapAt(t - st.eventGrabOffset, fps);
            // Only the anchor lands on a snap step; the others take the same delta and keep their
            // spacing. It is measured from the anchor's present time, which earlier frames have
            // moved, so a skipped frame is made up by the next one.
            float delta = target - events[(size_t)a].time;
            // Trims the shared delta so that sync times stay within the session: with events at 2
            // s and 10 s, a delta of -3 becomes -2 for both.
            for (int i : st.selectedEvents) {
                if (i < 0 || i >= n)
                    continue;
                const float time = events[(size_t)i].time;
                if (time + delta < 0.0f)
                    delta = -time;
                if (time + delta > v.totalDuration)
                    delta = v.totalDuration - time;
            }
            // A pointer at rest gives no delta, and the undo, shifting and repacking work is then
            // skipped.
            if (std::fabs(delta) > 0.0001f)
                Emit(out, LaneCommandKind::MoveBy, -1, delta);
            // The trim above changes delta and not target, so the playhead's time is clamped on
            // its own.
            if (!in.playing)
                Emit(out, LaneCommandKind::Playhead, -1, ClampToTimeline(target, v.totalDuration));
        }
        return;
    }

    // Not held: the release.
    if (st.bandActive && !st.bandInTracks) {
        // The band may be dragged either way, so its ends are put in order. A width of 5 px or
        // less counts as a click on empty ground and clears the selection.
        const float x0 = std::min(st.bandStartX, st.bandEndX), x1 = std::max(st.bandStartX, st.bandEndX);
        if (x1 - x0 > 5.0f)
            Emit(out, LaneCommandKind::BandSelect, -1, XToTimeRaw(v, x0), XToTimeRaw(v, x1), in.alt);
        else
            Emit(out, LaneCommandKind::ClearSelection);
        st.bandActive = false;
    }
    // The pending Scatter index is tested too, so its closing work still runs when no resize or
    // move is flagged any more. On idle frames none of the three holds and no command is sent.
    if (st.eventResizeIndex >= 0 || st.eventMoveArmed || g_scatterResizedEv >= 0)
        Emit(out, LaneCommandKind::EndDrag);
    st.eventResizeIndex = -1;
    st.eventMoveArmed = false;
    st.eventMoveStarted = false;
}

// [SECTION] gestures: the executor

namespace {

bool Valid(int i) { return i >= 0 && i < (int)eng.events.size(); }

// Shifts the selected events and what is already placed for them: their results and their cached
// audio blocks, then has the tracks packed again. Results and blocks name their event by index, so
// s_dragSel holds one mark per event and each lookup is a single read.
void MoveSelection(float delta)
{
    // The frame normally holds the session lock already; when a worker holds
    // it, this frame moves nothing and the next one catches up (the delta is
    // worked out afresh from the anchor).
    std::unique_lock<std::recursive_mutex> results(eng.resultsMutex, std::try_to_lock);
    if (!results.owns_lock())
        return;
    // Runs only once the lock is held, so a skipped frame leaves the undo state alone, and before
    // the first time is written.
    DragUndoBeforeChange();
    const int n = (int)eng.events.size();
    s_dragSel.assign((size_t)n, 0);
    for (int i : ui.selectedEvents)
        if (Valid(i)) {
            s_dragSel[(size_t)i] = 1;
            eng.events[(size_t)i].time += delta;
        }
    // Results and blocks carry event indices of their own, so the index is checked against the
    // marks before it is used.
    auto marked = [](int i) { return i >= 0 && i < (int)s_dragSel.size() && s_dragSel[(size_t)i]; };
    for (size_t r = 0; r < eng.results.size(); r++)
        if (marked(eng.results.View()[r].eventIdx))
            eng.results[r].startTime += delta;
    eng.resultsGen++;
    {
        // The audio thread reads the block starts.
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        for (size_t i = 0; i < mixer.blocks.size(); i++) {
            CachedAudio& b = mixer.blocks[i];
            if (marked(b.eventIndex)) {
                // Both starts move by the same amount, which keeps any difference between them.
                // The block is reported as moved while cacheMutex is still held.
                b.start += delta;
                b.nominalStart += delta;
                mixer.NoteBlockMovedLocked(i);
            }
        }
    }
    // cacheMutex is released by now and was held only for the shifting loop; the results lock
    // stays until the repacking is done.
    eng.RepackAllTracks();
    results.unlock();
}

void ResizeEvent(int e, float end)
{
    if (!Valid(e))
        return;
    const SyncEvent& cur = eng.events.View()[(size_t)e];
    // Copied up front because the event is written through a second reference below, and the old
    // length is still needed after that.
    const float oldDur = cur.duration;
    if (cur.shape == ShapeType::Clip) {
        float fileLength = 0.0f;
        // Without a waveform entry for the file the length stays 0, and the geometry and the trim
        // are given that.
        auto it = g_clipWaveforms.find(cur.pinnedFile);
        if (it != g_clipWaveforms.end())
            fileLength = it->second.seconds;
        const ClipGeom g = ClipGeomOf(cur, fileLength);
        // The present end is the start plus the source length over the speed: from 2 s, 6 s of
        // source at speed 2 ends at 5 s, so a wanted end of 5.5 s gives a delta of 0.5.
        const float delta = end - (g.timelineStart + g.sourceLength / g.speed);
        // Negated so that a NaN delta returns too, before the undo state is touched.
        if (!(std::fabs(delta) > 1e-6f))
            return;
        DragUndoBeforeChange();
        SyncEvent& ev = eng.events[(size_t)e];
        ClipTrimEdge(ev, g, ev.syncOffset, false, delta, fileLength, eng.totalDuration);
        ev.locked = false;
        return;
    }
    const float newDur = end - StartOf(cur);
    if (newDur == oldDur)
        return;
    DragUndoBeforeChange();
    SyncEvent& ev = eng.events[(size_t)e];
    // The sync point keeps its relative place: an offset of 1 s in 4 s becomes 1.5 s in 6 s. A
    // length of 1 ms or less is not scaled, since dividing by it would give a huge or undefined
    // offset.
    if (oldDur > 0.001f) {
        const float s = ev.syncOffset * newDur / oldDur;
        ev.syncOffset = std::isnan(s) ? 0.0f : std::clamp(s, 0.0f, newDur);
    }
    ev.duration = newDur;
    // For a Scatter event only the index is noted here and the rest waits for the release; other
    // shapes lose their lock at once.
    if (ev.shape == ShapeType::Scatter) {
        if (std::fabs(newDur - oldDur) > 0.000001f)
            g_scatterResizedEv = e;
    } else {
        ev.locked = false;
    }
}

void BandSelect(float t0, float t1, bool alt)
{
    ui.selectedEvents.clear();
    const std::vector<SyncEvent>& events = eng.events.View();
    for (int i = 0; i < (int)events.size(); i++) {
        const float s = StartOf(events[(size_t)i]);
        // Touching is enough: an event that ends exactly where the band begins is selected.
        if (s <= t1 && s + events[(size_t)i].duration >= t0)
            ui.selectedEvents.insert(i);
    }
    // Alt keeps the selection to the events the band met. The anchor is picked after this step, so
    // it can be a group member outside the band.
    if (!alt)
        ui.ExpandSelectionToGroups(events);
    if (!ui.selectedEvents.empty()) {
        ui.selectionAnchor = *ui.selectedEvents.begin();
        ui.selectionChanged = true;
    } else {
        ui.selectionAnchor = -1;
    }
}

} // namespace

// Carries out the commands in the order the reducer queued them. Event indices are checked again
// before use, because an earlier command of the same list may have changed the events. Returns
// true when a menu was opened.
bool ApplyEventsLane(const EventsLaneOutput& out)
{
    bool opened = false;
    for (const LaneCommand& c : out.commands) {
        switch (c.kind) {
        case LaneCommandKind::SelectOnlyWithGroup:
            if (Valid(c.event))
                ui.SelectOnlyWithGroup(c.event, eng.events.View(), c.flag);
            break;
        case LaneCommandKind::SelectRange:
            // The range runs through the events in time order and not by index.
            if (Valid(c.event))
                ui.SelectRange(c.event, EventsByTime());
            break;
        case LaneCommandKind::ToggleSelect:
            if (Valid(c.event))
                ui.ToggleSelect(c.event);
            break;
        case LaneCommandKind::SetAnchor:
            if (Valid(c.event))
                ui.selectionAnchor = c.event;
            break;
        case LaneCommandKind::StartResize:
            // The reducer has already entered the resize in eventResizeIndex, so an index that is
            // no longer good has to be taken back here.
            if (!Valid(c.event)) {
                ui.eventResizeIndex = -1;
                break;
            }
            DragUndoArm();
            // A resize works on one event: the selection shrinks to it and its group is not added.
            ui.selectedEvents.clear();
            ui.selectedEvents.insert(c.event);
            ui.activeTab = 0;
            ui.selectionAnchor = c.event;
            ui.selectionChanged = true;
            break;
        case LaneCommandKind::ArmMove:
            // Takes back the arming done by the reducer, so while a worker blocks edits the held
            // button moves nothing until a new press.
            if (EditBlockedByWorker())
                ui.eventMoveArmed = false;
            else
                DragUndoArm();
            break;
        case LaneCommandKind::ResizeTo:
            ResizeEvent(c.event, c.a);
            break;
        case LaneCommandKind::MoveBy:
            MoveSelection(c.a);
            break;
        case LaneCommandKind::Playhead:
            ui.playhead = c.a;
            if (video.loaded)
                VideoSeek(video, c.a);
            break;
        case LaneCommandKind::BandSelect:
            BandSelect(c.a, c.b, c.flag);
            break;
        case LaneCommandKind::ClearSelection:
            ui.selectedEvents.clear();
            ui.selectionAnchor = -1;
            break;
        case LaneCommandKind::OpenMenu:
            ImGui::OpenPopup("##tlEventCtx");
            opened = true;
            break;
        case LaneCommandKind::Refuse:
            ui.statusText = c.text;
            ui.statusSeconds = 3.0f;
            break;
        case LaneCommandKind::EndDrag:
            if (g_scatterResizedEv >= 0) {
                // The index is taken and cleared before the call, so the work runs once;
                // DragUndoEnd comes after it, when that edit is done.
                const int e = g_scatterResizedEv;
                g_scatterResizedEv = -1;
                if (Valid(e))
                    ScatterAfterPhysicsEdit(e);
            }
            s_dragSel.clear();
            DragUndoEnd();
            break;
        }
    }
    return opened;
}

// Drops a drag instead of finishing it: a noted Scatter resize is forgotten here, while EndDrag
// would act on it.
void ResetEventsLaneDrag()
{
    ui.eventResizeIndex = -1;
    ui.eventMoveArmed = false;
    ui.eventMoveStarted = false;
    ui.bandActive = false;
    g_scatterResizedEv = -1;
    s_dragSel.clear();
    DragUndoEnd();
}

bool EventsLaneInteract(const EventsLaneGeometry& g)
{
    // InvisibleButton asserts on a zero size, so a collapsed or not yet laid out lane still gets 1
    // px.
    const float w = std::max(g.view.trackWidth, 1.0f), h = std::max(g.laneHeight, 1.0f);
    ImGui::SetCursorScreenPos(ImVec2(g.view.trackLeft, g.laneTop));
    ImGui::InvisibleButton("##markerlane", ImVec2(w, h));
    const ImGuiIO& io = ImGui::GetIO();
    EventsLaneInput in;
    in.x = io.MousePos.x;
    in.y = io.MousePos.y;
    in.hovered = ImGui::IsItemHovered();
    in.active = ImGui::IsItemActive();
    // True only in the frame in which the button goes down, while IsItemActive stays true as long
    // as it is held. The reducer treats a frame with neither as the release.
    in.leftPressed = ImGui::IsItemActivated();
    in.rightPressed = in.hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right);
    in.shift = io.KeyShift;
    in.ctrl = io.KeyCtrl;
    in.alt = io.KeyAlt;
    // Read once into the input, so one pass of the reducer works with a single value even if the
    // flag changes meanwhile.
    in.busy = ui.busyRunning.load(std::memory_order_relaxed);
    in.exporting = ui.exportRunning;
    in.playing = ui.playing;
    EventsLaneOutput out;
    // The reducer works on a reference to the event list, so the commands that change events run
    // only after it has returned.
    ReduceEventsLane(in, g, eng.events.View(), ui, out);
    ApplyEventsLane(out);
    if (out.cursor >= 0)
        ImGui::SetMouseCursor(out.cursor);
    // Called each frame, since ImGui popups have to be submitted again to stay open. The ID has to
    // match the one OpenMenu opens, in the same ImGui ID scope.
    return EventContextMenu("##tlEventCtx");
}

// [SECTION] drawing

namespace {

// What the lane draws of one event. Events are kilobytes apart and the lane
// walks them in time order, so reading the events themselves costs a cache
// and TLB miss per marker; the lane reads these small copies instead.
struct LaneMarker {
    int32_t index = 0;
    float time = 0.0f, syncOffset = 0.0f, duration = 0.0f;
    int32_t conformFlags = 0;
    uint8_t shape = 0; // already clamped to a glyph
    bool muted = false, locked = false, sceneLinked = false, named = false;
};

// A marker's label text as the engine names the event, made when the label
// is first drawn (its length -1 until then). A label made from the keywords'
// words depends on nothing else: it is kept with a copy of the keywords while
// they stay the same. Other labels (the shape's name) are made again whenever
// the lane's copy is refreshed or the markers are rebuilt.
struct LaneMarkerName {
    char text[64] = {};
};
struct LaneKeywordsCopy {
    char text[64] = {};
};

// By event index; refreshed by RefreshLaneEvents in one pass over the events.
std::vector<LaneMarker> s_laneCopy;
// These arrays run parallel to s_laneCopy and are resized with it in RefreshLaneEvents, so one
// index check covers them all.
std::vector<LaneMarkerName> s_laneNames;
std::vector<LaneKeywordsCopy> s_laneKeywords;
std::vector<int16_t> s_laneNameLength;
std::vector<uint8_t> s_laneNameKept; // made from the words of s_laneKeywords
std::vector<uint8_t> s_laneShown;    // in the marker list of the last build
std::vector<uint8_t> s_laneFresh;    // all fields read since the events may have changed
const void* s_laneCopyData = nullptr;
int64_t s_laneCopyGen = 0;  // any copied field or label changed
int64_t s_laneSpansGen = 0; // a start or a span changed

// The on-screen markers in drawing order, rebuilt from the copy when it or
// the view changed, with their labels as made so far (read in order while
// drawing: the labels by event index are scattered).
std::vector<LaneMarker> s_laneMarkers;
// Parallel to s_laneMarkers and indexed by position in that list, not by event.
std::vector<LaneMarkerName> s_laneMarkerNames;
std::vector<int16_t> s_laneMarkerNameLength;
// Starts at -1 while s_laneCopyGen starts at 0, so the first draw builds the list.
int64_t s_laneMarkersGen = -1;
std::vector<uint8_t> s_laneLabelShown; // by marker: its label is drawn this frame
float s_laneMarkersKey[4] = {};

// Compares bits, so a NaN field does not count as changed on each refresh.
bool SameBits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

// Whether the keywords alone make the label: shorter than the copy, and the
// first word one the label shows.
bool LaneLabelFromKeywordsOnly(const char* keywords, size_t size)
{
    // Longer keywords would be cut in the copy, and a change past the cut would go unnoticed, so
    // their label is not kept.
    if (strnlen(keywords, size) >= sizeof(LaneKeywordsCopy::text))
        return false;
    const char* p = keywords;
    while (*p == ' ' || *p == '\t' || *p == ',')
        p++;
    // After the separators are skipped, ", rain" qualifies; an empty list or one that begins with
    // "-wind" does not.
    return *p && *p != '+' && *p != '-';
}

// The fields besides the span lie on other cache lines of the event: the
// refresh reads them only for the events on screen, and the rest are read
// when they come on screen. Returns whether anything the lane draws changed.
bool RefreshLaneDetails(const SyncEvent& ev, size_t i)
{
    LaneMarker& m = s_laneCopy[i];
    // The drawing uses this value as an index into its glyph tables, so a shape outside the known
    // range is pulled back into it.
    const uint8_t shape = (uint8_t)std::clamp((int)ev.shape, 0, kShapeCount - 1);
    const bool sceneLinked = ev.sceneLink >= 0, named = ev.keywords[0] != 0;
    bool changed = false;
    if (m.conformFlags != ev.conformFlags || m.shape != shape || m.muted != ev.muted || m.locked != ev.locked ||
        m.sceneLinked != sceneLinked || m.named != named) {
        changed = true;
        m.conformFlags = ev.conformFlags;
        m.shape = shape;
        m.muted = ev.muted;
        m.locked = ev.locked;
        m.sceneLinked = sceneLinked;
        m.named = named;
    }
    // A label survives only if it was made from the keywords and they still match the copy.
    // Dropping one counts as a change, so the markers are rebuilt and the text is made again when
    // it is drawn.
    if (s_laneNameLength[i] >= 0 &&
        !(s_laneNameKept[i] && strncmp(ev.keywords, s_laneKeywords[i].text, sizeof s_laneKeywords[i].text) == 0)) {
        s_laneNameLength[i] = -1;
        changed = true;
    }
    s_laneFresh[i] = 1;
    return changed;
}

} // namespace

void RefreshLaneEvents()
{
    const std::vector<SyncEvent>& events = eng.events.View();
    const size_t n = events.size();
    // An event list that has moved in memory is read again even when the change flag is not set.
    if (!g_eventsMayHaveChanged && n == s_laneCopy.size() && events.data() == s_laneCopyData)
        return;
    s_laneCopyData = events.data();
    bool changed = false, spans = false;
    // After a change of count an index may name a different event, so labels and marks start
    // afresh; the copied spans are corrected by the comparison below.
    if (n != s_laneCopy.size()) {
        changed = spans = true;
        s_laneCopy.resize(n);
        s_laneNames.resize(n);
        s_laneKeywords.resize(n);
        s_laneNameLength.assign(n, -1);
        s_laneNameKept.assign(n, 0);
        s_laneShown.assign(n, 0);
        s_laneFresh.assign(n, 0);
    }
    for (size_t i = 0; i < n; i++) {
        const SyncEvent& ev = events[i];
        LaneMarker& m = s_laneCopy[i];
        m.index = (int32_t)i;
        // Spans are compared for on-screen and off-screen events alike, since a changed span can
        // bring an event into view.
        if (!SameBits(m.time, ev.time) || !SameBits(m.syncOffset, ev.syncOffset) || !SameBits(m.duration, ev.duration)) {
            spans = changed = true;
            m.time = ev.time;
            m.syncOffset = ev.syncOffset;
            m.duration = ev.duration;
        }
        // The call stands first in the `||` on purpose: the other way round, a change already
        // found would skip the refresh of the remaining events. Off-screen events only lose their
        // fresh mark, and BuildLaneMarkers reads their details when they come into view.
        if (s_laneShown[i])
            changed = RefreshLaneDetails(ev, i) || changed;
        else
            s_laneFresh[i] = 0;
    }
    // Goes up by at most one per refresh, however many events changed.
    s_laneCopyGen += changed ? 1 : 0;
    s_laneSpansGen += spans ? 1 : 0;
}

// Packed rows can be kept while this number stands still; changes of label, lock or mute alone do
// not raise it.
int64_t LaneSpansGeneration() { return s_laneSpansGen; }

// Works from the lane's copy, so RefreshLaneEvents has to run first for the rows to match the
// current events.
int PackLaneRows(const std::vector<int>& order, std::vector<int>& rowOf)
{
    return PackRowsBy(
        s_laneCopy.size(), order, rowOf,
        [](size_t i) { return s_laneCopy[i].time - s_laneCopy[i].syncOffset; },
        [](size_t i) { return s_laneCopy[i].duration; });
}

namespace {

void BuildLaneMarkers(const std::vector<SyncEvent>& events, const std::vector<int>& order, const TimelineView& v,
                      float left, float width)
{
    // Clears the marks through the old marker list, which is shorter than a sweep over all events.
    // The index check covers a list that has shrunk since then.
    for (const LaneMarker& m : s_laneMarkers)
        if (m.index >= 0 && m.index < (int)s_laneShown.size())
            s_laneShown[(size_t)m.index] = 0;
    s_laneMarkers.clear();
    s_laneMarkerNameLength.clear();
    const float right = left + width;
    const int count = (int)std::min(s_laneCopy.size(), events.size());
    for (int i : order) {
        if (i < 0 || i >= count)
            continue;
        const LaneMarker& m = s_laneCopy[(size_t)i];
        const float s = m.time - m.syncOffset;
        const float e = s + m.duration;
        if (TimeToX(v, e) < left || TimeToX(v, s) > right)
            continue;
        // `m` refers into s_laneCopy, so refreshing the details here also updates what is pushed
        // below.
        if (!s_laneFresh[(size_t)i])
            RefreshLaneDetails(events[(size_t)i], (size_t)i);
        s_laneShown[(size_t)i] = 1;
        s_laneMarkers.push_back(m);
        // A label that does not come from the keywords alone can depend on other things, so it is
        // made again after each rebuild.
        if (!s_laneNameKept[(size_t)i])
            s_laneNameLength[(size_t)i] = -1;
        s_laneMarkerNameLength.push_back(s_laneNameLength[(size_t)i]);
    }
    s_laneMarkerNames.resize(s_laneMarkers.size());
    // Labels already made are brought into drawing order; the extra byte is the terminating zero.
    for (size_t k = 0; k < s_laneMarkers.size(); k++)
        if (s_laneMarkerNameLength[k] >= 0)
            memcpy(s_laneMarkerNames[k].text, s_laneNames[(size_t)s_laneMarkers[k].index].text,
                   (size_t)s_laneMarkerNameLength[k] + 1);
}

} // namespace

// Brings the lane's copy and marker list up to date, decides which labels show, paints the markers
// in two passes, and adds the selection band and the header on top. Drawing reads the events
// themselves only to make a missing label.
void DrawEventsLane(ImDrawList* dl, const EventsLaneGeometry& g, float labelX, ImFont* labelFont)
{
    const TimelineView& v = g.view;
    const float left = v.trackLeft, right = v.trackLeft + v.trackWidth;
    const float top = g.laneTop, bottom = g.laneTop + g.laneHeight;
    FillIfVisible(dl, ImVec2(left, top), ImVec2(right, bottom), g.expanded ? Col::TimelineBg : Col::EventLaneBg);

    const std::vector<SyncEvent>& events = eng.events.View();
    const std::vector<int>& order = EventsByTime();
    // Skipped when the caller has already refreshed the copy this frame, as it must before packing
    // rows with PackLaneRows.
    if (!g.eventsRefreshed)
        RefreshLaneEvents();
    const float key[4] = {v.viewStart, v.viewSpan, left, v.trackWidth};
    // The list depends on the copy and on these four view values, so it is reused until one of
    // them differs.
    if (s_laneMarkersGen != s_laneCopyGen || memcmp(key, s_laneMarkersKey, sizeof key) != 0) {
        BuildLaneMarkers(events, order, v, left, v.trackWidth);
        s_laneMarkersGen = s_laneCopyGen;
        memcpy(s_laneMarkersKey, key, sizeof key);
    }

    ImFont* font = ImGui::GetFont();
    const float fontSize = ImGui::GetFontSize();
    ImFont* lf = labelFont ? labelFont : font;
    const float lfSize = labelFont ? labelFont->FontSize : fontSize;
    // Glyph texts and sizes once per frame: thousands of markers draw the same few.
    char lockText[2][5], shapeText[kShapeCount][5], sceneText[5], arrowText[5];
    Utf8Into(0xF09C, lockText[0]);
    Utf8Into(0xF023, lockText[1]);
    for (int k = 0; k < kShapeCount; k++)
        Utf8Into(ShapeGlyph(k), shapeText[k]);
    Utf8Into(0xE131, sceneText);
    Utf8Into(g.expanded ? 0xF0D7 : 0xF0DA, arrowText);
    const float lockSize = lfSize * 0.6f;
    const ImVec2 lockDim[2] = {lf->CalcTextSizeA(lockSize, FLT_MAX, 0.0f, lockText[0]),
                               lf->CalcTextSizeA(lockSize, FLT_MAX, 0.0f, lockText[1])};
    float shapeW[kShapeCount];
    for (int k = 0; k < kShapeCount; k++)
        shapeW[k] = font->CalcTextSizeA(fontSize, FLT_MAX, 0.0f, shapeText[k]).x;
    const float sceneW = font->CalcTextSizeA(fontSize * 0.6f, FLT_MAX, 0.0f, sceneText).x;

    // A marker's label name, made the first time it is needed.
    auto laneName = [&](size_t k, int i) -> const LaneMarkerName& {
        LaneMarkerName& nm = s_laneMarkerNames[k];
        int16_t& length = s_laneMarkerNameLength[k];
        if (length < 0) {
            const SyncEvent& src = events[(size_t)i];
            const int n = snprintf(nm.text, sizeof nm.text, "%s", eng.DisplayName(src));
            // snprintf returns the length it wanted, not the one it wrote: a name of 100 bytes
            // reports 100 while 63 are stored. The clamp gives the stored length and turns an
            // error into an empty label.
            length = (int16_t)std::clamp(n, 0, (int)sizeof nm.text - 1);
            // Also stored by event index, so a kept label outlives the next rebuild of the marker
            // list.
            s_laneNames[(size_t)i] = nm;
            s_laneNameLength[(size_t)i] = length;
            const bool kept = LaneLabelFromKeywordsOnly(src.keywords, sizeof src.keywords);
            s_laneNameKept[(size_t)i] = kept;
            if (kept)
                memcpy(s_laneKeywords[(size_t)i].text, src.keywords, sizeof s_laneKeywords[(size_t)i].text);
        }
        return nm;
    };
    // Collapsed labels never overlap: which labels show is decided once in
    // time order over all markers, selected or not, before either pass draws
    // (the selected pass drawing later must not write over the others).
    s_laneLabelShown.assign(s_laneMarkers.size(), 1);
    if (!g.expanded) {
        // The end of the last label that shows, not of the last marker. If it lies at 160, a label
        // starting at 150 is left out and does not move it, and one starting at 170 shows.
        float prevLabelEnd = -1e30f;
        bool first = true;
        for (size_t k = 0; k < s_laneMarkers.size(); k++) {
            const LaneMarker& ev = s_laneMarkers[k];
            const float s = ev.time - ev.syncOffset;
            const float sx = TimeToX(v, s), ex = TimeToX(v, s + ev.duration), syx = TimeToX(v, ev.time);
            if (ex < left || sx > right)
                continue;
            const float lx = syx + 15.0f;
            if (!first && lx < prevLabelEnd) {
                s_laneLabelShown[k] = 0;
                continue;
            }
            first = false;
            float x = lx + shapeW[ev.shape] + 3.0f;
            if (ev.sceneLinked)
                x += sceneW + 3.0f;
            // Reached only by labels that will show, so no text is made for the ones left out.
            if (ev.named) {
                const LaneMarkerName& nm = laneName(k, ev.index);
                x += font->CalcTextSizeA(fontSize, FLT_MAX, 0.0f, nm.text, nm.text + s_laneMarkerNameLength[k]).x;
            }
            prevLabelEnd = x + 6.0f;
        }
    }

    // The conform badge explains itself only while nothing else holds the pointer.
    bool badgeTips = ImGui::IsWindowHovered() && !ImGui::IsAnyItemActive() && !ImGui::IsMouseDown(ImGuiMouseButton_Left);
    // The first pass draws the unselected markers and the second the selected ones, which
    // therefore lie on top.
    for (int pass = 0; pass < 2; pass++) {
        for (size_t k = 0; k < s_laneMarkers.size(); k++) {
            const LaneMarker& ev = s_laneMarkers[k];
            const int i = ev.index;
            const bool sel = ui.selectedEvents.count(i) != 0;
            if (sel != (pass == 1))
                continue;
            const float s = ev.time - ev.syncOffset;
            const float sx = TimeToX(v, s), ex = TimeToX(v, s + ev.duration), syx = TimeToX(v, ev.time);
            if (ex < left || sx > right)
                continue;
            float bt = top, bb = bottom;
            if (g.expanded) {
                // An event the row table does not cover is drawn in row 0.
                const int row = g.rowOf && i < (int)g.rowOf->size() ? (*g.rowOf)[(size_t)i] : 0;
                bt = top + row * g.rowHeight;
                bb = bt + std::max(2.0f, g.rowHeight - 1.0f);
            }
            const ImU32 base = ev.muted ? Col::MutedTint : Col::TextMid;
            int alpha;
            if (g.expanded)
                alpha = ev.muted ? 30 : sel ? 150 : 60;
            else
                alpha = sel && !ev.muted ? 70 : 15;
            const float cx0 = std::max(sx, left), cx1 = std::min(ex, right);
            FillIfVisible(dl, ImVec2(cx0, bt), ImVec2(cx1, bb), Col::WithAlpha(base, alpha));
            if (g.expanded && sel && !ev.muted)
                dl->AddRect(ImVec2(cx0, bt), ImVec2(cx1, bb), Col::WithAlpha(Col::TextMid, 235), 2.0f, 0, 1.5f);
            if (ev.syncOffset > 0.0f && sx < syx)
                FillIfVisible(dl, ImVec2(std::max(sx, left), bt), ImVec2(std::min(syx, right), bb),
                     Col::WithAlpha(Col::TextMid, 8));
            if (!ev.muted && sx >= left && sx <= right)
                dl->AddLine(ImVec2(sx + 0.5f, bt), ImVec2(sx + 0.5f, bb), Col::WithAlpha(Col::TextMid, sel ? 100 : 20));
            // The bar can reach into view while its sync point lies outside; head, badge, lock and
            // label hang on the sync point and are then left out.
            if (syx < left || syx > right)
                continue;
            ImU32 head;
            if (ev.muted)
                head = Col::WithAlpha(Col::MutedTint, 100);
            else if (sel)
                head = Col::WithAlpha(Col::TextMid, 255);
            else
                head = Col::WithAlpha(Col::TextMid, g.expanded ? 210 : 100);
            dl->AddLine(ImVec2(syx, bt), ImVec2(syx, bb), head);
            dl->AddTriangleFilled(ImVec2(syx - 5.0f, bt), ImVec2(syx + 5.0f, bt), ImVec2(syx, bt + 6.0f), head);
            if (ev.conformFlags != 0) {
                DrawConformBadge(dl, ev.conformFlags, syx, bt, bb);
                if (badgeTips && ConformBadgeHit(ImGui::GetMousePos(), syx, bt, bb)) {
                    const std::string reasons = ConformCheckReasons(ev.conformFlags);
                    ThemedTooltip("Check: %s", reasons.c_str());
                    badgeTips = false; // one tooltip a frame
                }
            }
            // Lock glyph.
            const char* lock = lockText[ev.locked ? 1 : 0];
            // Half the measured glyph size is taken off below, so the open and the closed lock
            // share one centre although their widths may differ.
            const ImVec2 ls = lockDim[ev.locked ? 1 : 0];
            dl->AddText(lf, lockSize, ImVec2(syx + 8.0f - ls.x * 0.5f, bt + 9.0f - ls.y * 0.5f),
                        ev.locked ? Col::WithAlpha(Col::Accent, 140) : Col::WithAlpha(Col::TextDim, 50), lock);
            // Label, unless the label pass left it out.
            const float lx = syx + 15.0f;
            if (!s_laneLabelShown[k])
                continue;
            ImU32 lc;
            if (ev.muted)
                lc = Col::WithAlpha(Col::TextDim, 60);
            else if (sel)
                lc = IM_COL32_WHITE;
            else
                lc = Col::WithAlpha(Col::TextMid, g.expanded ? 200 : 80);
            float x = lx;
            const float ly = bt + 3.0f;
            const int shape = ev.shape;
            dl->AddText(font, fontSize, ImVec2(x, ly), lc, shapeText[shape]);
            // Advances by the same widths as the label pass above; a change to one has to be made
            // in both, or collapsed labels can overlap.
            x += shapeW[shape] + 3.0f;
            if (ev.sceneLinked) {
                dl->AddText(font, fontSize * 0.6f, ImVec2(x, ly + fontSize * 0.2f), Col::WithAlpha(Col::AccentSubtle, 160),
                            sceneText);
                x += sceneW + 3.0f;
            }
            if (ev.named) {
                // In the collapsed lane the label pass has made this text already; in the expanded
                // lane it is made here on first use.
                const LaneMarkerName& nm = laneName(k, i);
                const char* nameEnd = nm.text + s_laneMarkerNameLength[k];
                dl->AddText(font, fontSize, ImVec2(x, ly), lc, nm.text, nameEnd);
                x += font->CalcTextSizeA(fontSize, FLT_MAX, 0.0f, nm.text, nameEnd).x;
            }
            if (ev.muted)
                dl->AddLine(ImVec2(lx, ly + fontSize * 0.5f), ImVec2(x, ly + fontSize * 0.5f),
                            Col::WithAlpha(Col::TextDim, 50));
        }
    }

    if (ui.bandActive && std::fabs(ui.bandEndX - ui.bandStartX) > 3.0f) {
        // The band may end outside the lane or run leftwards, so its ends are ordered and cut to
        // the lane.
        const float x0 = std::clamp(std::min(ui.bandStartX, ui.bandEndX), left, right);
        const float x1 = std::clamp(std::max(ui.bandStartX, ui.bandEndX), left, right);
        FillIfVisible(dl, ImVec2(x0, top), ImVec2(x1, bottom), Col::WithAlpha(Col::MarkerSel, 20));
        dl->AddRect(ImVec2(x0, top), ImVec2(x1, bottom), Col::WithAlpha(Col::MarkerSel, 80));
    }

    // The header in the label column.
    const float hs = lfSize * 0.9f;
    const ImVec2 ts = lf->CalcTextSizeA(hs, FLT_MAX, 0.0f, "Events");
    // Collapsed, the heading is centred in a strip 24 px high; expanded, it stays 4 px below the
    // top.
    const float ty = g.expanded ? top + 4.0f : top + (24.0f - ts.y) * 0.5f;
    dl->AddText(lf, hs, ImVec2(labelX + 4.0f, ty), Col::TextMid, "Events");
    const char* arrow = arrowText;
    const ImVec2 as = font->CalcTextSizeA(fontSize, FLT_MAX, 0.0f, arrow);
    const float ax = labelX + 4.0f + ts.x + 6.0f;
    const float ay = ty + ts.y * 0.5f - as.y * 0.5f;
    const float bh = std::max(fontSize, as.y) + 4.0f;
    // Centred on the heading's middle and slightly larger than the arrow, so the small glyph is
    // easier to hit.
    ImGui::SetCursorScreenPos(ImVec2(ax - 2.0f, ty + ts.y * 0.5f - bh * 0.5f));
    ImGui::InvisibleButton("##evExpand", ImVec2(as.x + 6.0f, bh));
    const bool hover = ImGui::IsItemHovered();
    // This frame goes on with the state in g.expanded; the new one counts once the geometry is
    // worked out again.
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left))
        ui.eventsLaneExpanded = !ui.eventsLaneExpanded;
    if (hover)
        ThemedTooltip("Events lane (E)");
    dl->AddText(font, fontSize, ImVec2(ax, ay), hover ? Col::WithAlpha(Col::TextMid, 200) : Col::WithAlpha(Col::TextDim, 100),
                arrow);
    // The half pixel puts the 1 px line on a pixel centre, so it is not smeared over two rows.
    dl->AddLine(ImVec2(left, bottom + 0.5f), ImVec2(right, bottom + 0.5f), Col::Border);
}
