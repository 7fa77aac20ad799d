// [SECTION] handle maths
// [SECTION] trim and fade drags
// [SECTION] hover, press, clicks and the block menu
// [SECTION] rubber band
#include "ui/timeline/TrackGestures.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/ClipRecache.h"
#include "audio/cache/ClipWaveform.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "ui/events/ClipGeom.h"
#include "ui/events/DragUndo.h"
#include "ui/events/EventContextMenu.h"
#include "ui/events/TimelineOrder.h"
#include "ui/timeline/ScenesLane.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TrackArea.h"
#include "ui/widgets/Palette.h"

#include <algorithm>
#include <cmath>
#include <mutex>

// [SECTION] handle maths

ClipHandle ClipHandleAt(float px, float py, float x0, float x1, float top, float rowH, float fadeIn, float fadeOut,
                        float duration, bool* hint)
{
    if (hint)
        *hint = false;
    // The floor keeps the divisions below finite for a clip without a duration.
    const float w = x1 - x0, d = std::max(0.0001f, duration);
    // Fade lengths in pixels: a 1 s fade on a 4 s clip drawn 200 px wide gives 50 px. Fades of 1
    // ms or less count as none.
    const float wi = fadeIn > 0.001f ? fadeIn / d * w : 0.0f;
    const float wo = fadeOut > 0.001f ? fadeOut / d * w : 0.0f;
    const bool upper = py < top + 0.45f * rowH;
    // A fade of 14 px or more is grabbed at its inner end, within 4 px and at any height. A
    // shorter one has no usable end, so the outer 10 px of the row's upper 45 % stand in for it:
    // with top 100 and height 40, that is above y 118.
    const bool in = wi >= 14.0f ? std::fabs(px - (x0 + wi)) <= 4.0f : upper && px >= x0 && px <= x0 + 10.0f;
    const bool out = wo >= 14.0f ? std::fabs(px - (x1 - wo)) <= 4.0f : upper && px >= x1 - 10.0f && px <= x1;
    // Fades go before the trim edges, so with a short fade the top corner sets the fade and the
    // lower part of the same edge trims. Where both fades match, the fade-in wins.
    if (in || out) {
        if (hint)
            *hint = in ? wi < 14.0f : wo < 14.0f;
        return in ? ClipHandle::FadeIn : ClipHandle::FadeOut;
    }
    if (std::fabs(px - x0) < 5.0f)
        return ClipHandle::TrimLeft;
    if (std::fabs(px - x1) < 5.0f)
        return ClipHandle::TrimRight;
    return ClipHandle::None;
}

float ClipFadeDragValue(float v, float duration)
{
    // Tested first because std::clamp would hand a NaN straight through.
    if (std::isnan(v))
        return 0.0f;
    // At 0.45 a side the two fades can never meet: a 2 s clip allows 0.9 s each. The max with 0
    // below keeps the upper bound from falling under the lower one, which std::clamp requires.
    const float hi = 0.45f * duration;
    return std::clamp(v, 0.0f, std::isnan(hi) ? 0.0f : std::max(0.0f, hi));
}

namespace {

// The pointer x of the press: a drag changes nothing until the pointer has
// moved from it, so a click on a handle leaves the clip as it was.
float s_trkPressX = 0.0f;
// Timeline seconds between the pointer and the trimmed edge at the press, so
// the edge moves with the pointer instead of jumping to it.
float s_trkTrimGrab = 0.0f;

bool TrkValidBlock(int i) { return i >= 0 && (size_t)i < eng.results.size(); }

// Event index of a clip block, or -1 if the block, its event or the Clip shape is gone. The drags
// call this every frame, since the indices they keep may outlive what they point at.
int TrkClipEventOf(int block)
{
    if (!TrkValidBlock(block))
        return -1;
    const int e = eng.results.View()[(size_t)block].eventIdx;
    if (e < 0 || (size_t)e >= eng.events.size() || eng.events.View()[(size_t)e].shape != ShapeType::Clip)
        return -1;
    return e;
}

// Gives 0 when the file has no entry in g_clipWaveforms.
float TrkFileLength(const SyncEvent& ev)
{
    auto it = g_clipWaveforms.find(ev.pinnedFile);
    return it != g_clipWaveforms.end() ? it->second.seconds : 0.0f;
}

// Source seconds are divided by the speed to get timeline seconds: 3 s of source at speed 2 ends
// 1.5 s after the start.
float TrkEdgeTime(const SyncEvent& ev, bool left)
{
    const ClipGeom g = ClipGeomOf(ev, TrkFileLength(ev));
    return left ? g.timelineStart : g.timelineStart + g.sourceLength / ClipSpeed(g.speed);
}

// Closes the undo drag as well, so whoever needs the block index or DragUndoPushed must read them
// before this call.
void TrkEndDrags()
{
    ui.clipFadeBlock = ui.clipTrimBlock = -1;
    ui.clipFadeWhich = ui.clipTrimEdge = 0;
    DragUndoEnd();
}

// [SECTION] trim and fade drags

void TrkFadeUpdate(const TimelineFrame& f, float px)
{
    const int bi = ui.clipFadeBlock, e = TrkClipEventOf(bi);
    if (e < 0)
        return;
    ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    // Once something has changed, the press position counts like any other, so that dragging back
    // to it restores the value there.
    if (px == s_trkPressX && !DragUndoPushed())
        return;
    const ResultBlock& b = eng.results.View()[(size_t)bi];
    const float t = XToTimeRaw(f.view, px);
    const bool in = ui.clipFadeWhich == 1;
    // The fade is the distance from the pointer to the block's own edge. For a block from 2 s to 6
    // s, a pointer at 3 s gives a fade-in of 1 s, and one at 5 s a fade-out of 1 s; the cap is 1.8
    // s.
    const float v = ClipFadeDragValue(in ? t - b.startTime : b.startTime + b.duration - t, b.duration);
    if (v == (in ? b.fadeIn : b.fadeOut))
        return;
    // Comes before either write, so the undo step holds the old values.
    DragUndoBeforeChange();
    // Event and block are written together: the event keeps the setting, while the block's copy is
    // what the handle test and the next drag step read.
    SyncEvent& ev = eng.events[(size_t)e];
    ResultBlock& w = eng.results[(size_t)bi];
    (in ? ev.clipFadeIn : ev.clipFadeOut) = v;
    (in ? w.fadeIn : w.fadeOut) = v;
}

void TrkTrimUpdate(const TimelineFrame& f, float px)
{
    const int bi = ui.clipTrimBlock, e = TrkClipEventOf(bi);
    if (e < 0)
        return;
    ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    if (px == s_trkPressX && !DragUndoPushed())
        return;
    const SyncEvent& cur = eng.events.View()[(size_t)e];
    const float fileLength = TrkFileLength(cur);
    const ClipGeom g = ClipGeomOf(cur, fileLength);
    const bool left = ui.clipTrimEdge == 1;
    // With the edge at 4.00 s and the press at 4.03 s, the grab offset is 0.03 s, so a pointer at
    // 5.03 s puts the edge at 5.00 s.
    const float target = ClampToTimeline(XToTimeRaw(f.view, px) - s_trkTrimGrab, f.view.totalDuration);
    const float delta = target - TrkEdgeTime(cur, left);
    // Written as a negated comparison so that a NaN delta also returns here.
    if (!(std::fabs(delta) > 1e-6f))
        return;
    const float before[5] = {cur.clipSourceOffset, cur.clipSourceDuration, cur.duration, cur.syncOffset, cur.time};
    // The trim is tried on a copy. If the limits leave all five fields as they were, the real
    // event stays untouched and no undo step is made.
    SyncEvent probe = cur;
    ClipTrimEdge(probe, g, probe.syncOffset, left, delta, fileLength, f.view.totalDuration);
    if (probe.clipSourceOffset == before[0] && probe.clipSourceDuration == before[1] && probe.duration == before[2] &&
        probe.syncOffset == before[3] && probe.time == before[4])
        return; // held at a limit
    DragUndoBeforeChange();
    SyncEvent& ev = eng.events[(size_t)e];
    ev = std::move(probe);
    ev.locked = false;
    // The block follows the event at once; the render follows on release.
    ResultBlock& b = eng.results[(size_t)bi];
    const float dur = ev.duration;
    // An event at 5 s with a sync offset of 0.5 s has its block start at 4.5 s.
    b.startTime = ev.time - ev.syncOffset;
    b.sourceOffset = ev.clipSourceOffset;
    b.sourceDuration = ev.clipSourceDuration;
    b.duration = dur;
    // A negative fade means the clip sets none, and a short default scaled to the length applies:
    // a 0.2 s clip gets 4 ms in and 10 ms out, a clip of 1 s or more the full 10 ms and 50 ms.
    b.fadeIn = ev.clipFadeIn >= 0.0f ? ev.clipFadeIn : std::min(0.02f * dur, 0.01f);
    b.fadeOut = ev.clipFadeOut >= 0.0f ? ev.clipFadeOut : std::min(0.05f * dur, 0.05f);
    // The block's span has changed, so the generation moves on and the rows are packed again at
    // every step of the drag.
    eng.resultsGen++;
    eng.RepackAllTracks();
}

void TrkDrags(const TimelineFrame& f, bool held, float px)
{
    if (!f.locked)
        return; // pending until a frame holds the lock
    const bool fade = ui.clipFadeBlock >= 0;
    if (held) {
        if (fade)
            TrkFadeUpdate(f, px);
        else
            TrkTrimUpdate(f, px);
        return;
    }
    // Release: a stale drag ends without touching anything; an unchanged one
    // has nothing to commit.
    const int bi = fade ? ui.clipFadeBlock : ui.clipTrimBlock, e = TrkClipEventOf(bi);
    // Read before TrkEndDrags, which closes the undo drag; the block and event indices are copied
    // above for the same reason.
    const bool changed = DragUndoPushed();
    TrkEndDrags();
    if (e < 0 || !changed)
        return;
    eng.UpdateClipResult(e);
    if (fade)
        SyncClipFadesToMixer(e); // heard at once, without a re-render
    else
        RecacheClipEdit(e);
}

// [SECTION] hover, press, clicks and the block menu

// The first drawn block under the pointer (result index), -1 none.
int TrkBlockAt(const TrackAreaFrame& a, ImVec2 p)
{
    // The list was recorded when the blocks were drawn, so each index is checked against the
    // current results before it is handed out.
    for (const TrackDrawnBlock& d : a.blocks)
        if (p.x >= d.min.x && p.x <= d.max.x && p.y >= d.min.y && p.y <= d.max.y && TrkValidBlock(d.index))
            return d.index;
    return -1;
}

// Hover and press over the clip handles; true when a drag started.
bool TrkHandles(ImDrawList* dl, const TimelineFrame& f, const TrackAreaFrame& a, ImVec2 p, bool pressed)
{
    const auto& results = eng.results.View();
    for (const TrackDrawnBlock& d : a.blocks) {
        if (!(p.x >= d.min.x && p.x <= d.max.x && p.y >= d.min.y && p.y <= d.max.y) || TrkClipEventOf(d.index) < 0)
            continue;
        const ResultBlock& b = results[(size_t)d.index];
        // The handles sit at the block's times, the same scale the drags work in; the drawn
        // rectangle only decides whether the pointer is over the block.
        const float x0 = TimeToX(f.view, b.startTime), x1 = TimeToX(f.view, b.startTime + b.duration);
        const float top = d.min.y, rowH = a.rows.rowHeight;
        bool hint = false;
        const ClipHandle h = ClipHandleAt(p.x, p.y, x0, x1, top, rowH, b.fadeIn, b.fadeOut, b.duration, &hint);
        if (h == ClipHandle::None)
            continue;
        if (hint) {
            // The marker is 9 px, or 45 % of a row lower than 20 px, which keeps it inside the
            // upper zone where the handle can be grabbed.
            const float s = std::min(9.0f, 0.45f * rowH);
            const ImU32 c = Col::WithAlpha(Col::AccentBright, 230);
            dl->PushClipRect(a.innerMin, a.innerMax, true);
            if (h == ClipHandle::FadeIn)
                dl->AddTriangleFilled(ImVec2(x0, top), ImVec2(x0 + s, top), ImVec2(x0, top + s), c);
            else
                dl->AddTriangleFilled(ImVec2(x1, top), ImVec2(x1 - s, top), ImVec2(x1, top + s), c);
            dl->PopClipRect();
        }
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
        // While a worker blocks edits the handle still shows on hover, but a press returns false
        // and so goes on to TrkClick as an ordinary click.
        if (!pressed || EditBlockedByWorker())
            return false;
        const int e = b.eventIdx;
        // Only armed here: the undo step comes with the first real change, so a click on a handle
        // leaves none behind.
        DragUndoArm();
        ui.SelectOnly(e);
        s_trkPressX = p.x;
        if (h == ClipHandle::FadeIn || h == ClipHandle::FadeOut) {
            ui.clipFadeBlock = d.index;
            ui.clipFadeWhich = h == ClipHandle::FadeIn ? 1 : 2;
            ui.clipFadeStart = h == ClipHandle::FadeIn ? b.fadeIn : b.fadeOut;
        } else {
            const bool left = h == ClipHandle::TrimLeft;
            ui.clipTrimBlock = d.index;
            ui.clipTrimEdge = left ? 1 : 2;
            ui.clipTrimPress[0] = p.x;
            ui.clipTrimPress[1] = p.y;
            // A non-finite offset would spoil every target of the drag, so it is replaced by 0 and
            // the edge then goes to the pointer itself.
            s_trkTrimGrab = XToTimeRaw(f.view, p.x) - TrkEdgeTime(eng.events.View()[(size_t)e], left);
            if (!std::isfinite(s_trkTrimGrab))
                s_trkTrimGrab = 0.0f;
        }
        return true;
    }
    return false;
}

// Plays the block alone from its start, or ends its audition.
void TrkAudition(int block)
{
    const ResultBlock& b = eng.results.View()[(size_t)block];
    if (ui.auditionLayer == block) {
        {
            std::lock_guard<std::mutex> lock(mixer.cacheMutex);
            mixer.soloBlock = -1;
        }
        ui.auditionLayer = -1;
        ui.lastAuditionLayer = block;
        return;
    }
    int entry = -1;
    {
        // The audio thread reads the solo block under this mutex.
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        // Cache entries have their own order, so the entry is searched by its result index.
        // Setting the solo under the same lock keeps the found position valid.
        for (size_t k = 0; k < mixer.blocks.size() && entry < 0; k++)
            if (mixer.blocks[k].resultIndex == block)
                entry = (int)k;
        if (entry >= 0)
            mixer.soloBlock = entry;
    }
    // Without a cache entry there is nothing to play, and an audition already running is left as
    // it is.
    if (entry < 0)
        return;
    ui.auditionLayer = ui.lastAuditionLayer = block;
    ui.playhead = b.startTime;
    ReseatMixerPlayhead(b.startTime);
    if (!ui.playing) {
        ui.playing = true;
        mixer.playing.store(true, std::memory_order_relaxed);
    }
    ui.expandedEvent = b.eventIdx;
    ui.revealLayer = block;
}

void TrkClick(const TrackAreaFrame& a, ImVec2 p)
{
    const int bi = TrkBlockAt(a, p);
    const int e = bi >= 0 ? eng.results.View()[(size_t)bi].eventIdx : -1;
    if (bi < 0 || e < 0 || (size_t)e >= eng.events.size()) {
        // A press on no block, or on one without a valid event, opens a band of zero size. The
        // selection stays until the release, where TrkBandResolve clears it.
        ui.bandActive = ui.bandInTracks = true;
        ui.bandStartX = ui.bandEndX = p.x;
        ui.bandStartY = ui.bandEndY = p.y;
        return;
    }
    const ImGuiIO& io = ImGui::GetIO();
    // Auditioning needs the finished cache; until then a double click acts as a plain or Shift
    // click.
    if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) && mixer.cacheReady.load(std::memory_order_relaxed)) {
        ui.SelectOnly(e);
        TrkAudition(bi);
    } else if (io.KeyShift) {
        ui.SelectRange(e, EventsByTime());
    } else {
        ui.SelectOnlyWithGroup(e, eng.events.View(), io.KeyAlt);
    }
}

void TrkRightClick(const TimelineFrame& f, const TrackAreaFrame& a, ImVec2 p)
{
    // Cleared on every right click, so the menu never sees the chunk of an earlier block.
    ui.menuFillBlock = -1;
    const int bi = TrkBlockAt(a, p);
    if (bi < 0)
        return;
    const ResultBlock& b = eng.results.View()[(size_t)bi];
    const float x0 = TimeToX(f.view, b.startTime), x1 = TimeToX(f.view, b.startTime + b.duration);
    // The width test guards the division below, which turns the pointer into a share of the block:
    // x 150 on a block from 100 to 300 gives 0.25.
    if (b.procMode == ProcMode::Fill && !b.fillLoop && !b.fillChunks.empty() && x1 - x0 > 1.0f) {
        ui.menuFillBlock = bi;
        ui.menuFillChunk = b.FillChunkAt((p.x - x0) / (x1 - x0));
    }
    const int e = b.eventIdx;
    if (e >= 0 && (size_t)e < eng.events.size()) {
        // A right click inside the selection keeps it whole, and only the anchor moves; elsewhere
        // the clicked event becomes the selection.
        if (ui.selectedEvents.count(e))
            ui.selectionAnchor = e;
        else
            ui.SelectOnlyWithGroup(e, eng.events.View(), ImGui::GetIO().KeyAlt);
    }
    ImGui::OpenPopup("##wfEventCtx");
}

// [SECTION] rubber band

void TrkBandResolve(const TrackAreaFrame& a)
{
    ui.selectedEvents.clear();
    // A band of 5 px or less both ways counts as a click on empty space, which leaves the
    // selection empty.
    if (std::fabs(ui.bandEndX - ui.bandStartX) > 5.0f || std::fabs(ui.bandEndY - ui.bandStartY) > 5.0f) {
        const float rx0 = std::min(ui.bandStartX, ui.bandEndX), rx1 = std::max(ui.bandStartX, ui.bandEndX);
        const float ry0 = std::min(ui.bandStartY, ui.bandEndY), ry1 = std::max(ui.bandStartY, ui.bandEndY);
        const auto& results = eng.results.View();
        for (const TrackDrawnBlock& d : a.blocks) {
            // Touching the band is enough; a block need not lie fully inside it.
            if (d.max.x < rx0 || d.min.x > rx1 || d.max.y < ry0 || d.min.y > ry1 || !TrkValidBlock(d.index))
                continue;
            const int e = results[(size_t)d.index].eventIdx;
            if (e >= 0 && (size_t)e < eng.events.size())
                ui.selectedEvents.insert(e);
        }
        if (!ImGui::GetIO().KeyAlt)
            ui.ExpandSelectionToGroups(eng.events.View());
    }
    if (!ui.selectedEvents.empty()) {
        ui.selectionAnchor = *ui.selectedEvents.begin();
        ui.selectionChanged = true;
        ui.activeTab = 0;
    } else {
        ui.selectionAnchor = -1;
    }
    ui.bandActive = ui.bandInTracks = false;
}

} // namespace

void DrawTrackBand(ImDrawList* dl, const TimelineFrame& f)
{
    if (!ui.bandActive || !ui.bandInTracks)
        return;
    if (!(std::fabs(ui.bandEndX - ui.bandStartX) > 3.0f || std::fabs(ui.bandEndY - ui.bandStartY) > 3.0f))
        return;
    const TrackAreaFrame& a = g_trackArea;
    const float l = f.view.trackLeft, r = l + f.view.trackWidth;
    // The pointer may leave the area while the button is held, so only the drawing is clamped; the
    // stored corners stay as they are.
    const float x0 = std::clamp(std::min(ui.bandStartX, ui.bandEndX), l, r);
    const float x1 = std::clamp(std::max(ui.bandStartX, ui.bandEndX), l, r);
    const float y0 = std::clamp(std::min(ui.bandStartY, ui.bandEndY), a.innerMin.y, a.innerMax.y);
    const float y1 = std::clamp(std::max(ui.bandStartY, ui.bandEndY), a.innerMin.y, a.innerMax.y);
    dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), Col::WithAlpha(Col::MarkerSel, 20));
    dl->AddRect(ImVec2(x0, y0), ImVec2(x1, y1), Col::WithAlpha(Col::MarkerSel, 80));
}

void RunTrackGestures(ImDrawList* dl, TimelineFrame& f, bool zoneHovered)
{
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 p = io.MousePos;
    // The zone is the last item: a pointer held by any other item is owned elsewhere.
    const bool owned = ImGui::IsAnyItemActive() && !ImGui::IsItemActive();
    // If another item takes the pointer, this turns false, and an open drag or band ends just as
    // on release.
    const bool held = io.MouseDown[ImGuiMouseButton_Left] && !owned;
    const TrackAreaFrame& a = g_trackArea;

    // Runs whether or not the zone is hovered, because a drag has to go on and finish with the
    // pointer outside the rows.
    if (ui.clipFadeBlock >= 0 || ui.clipTrimBlock >= 0)
        TrkDrags(f, held, p.x);

    // Read again because TrkDrags may just have ended the drag, in which case hover and clicks
    // work in this same frame.
    const bool dragging = ui.clipFadeBlock >= 0 || ui.clipTrimBlock >= 0;
    const bool onRows = zoneHovered && f.locked && a.rowsShown && a.rows.rowHeight > 0.0f && p.y >= a.innerMin.y &&
                        p.y <= a.innerMax.y && !f.lane.expanded &&
                        g_scenesLane.draggingSceneEdge < 0; // a scene edge grab took the press
    if (!dragging && onRows) {
        const bool pressed = ImGui::IsMouseClicked(ImGuiMouseButton_Left);
        const bool started = TrkHandles(dl, f, a, p, pressed);
        if (pressed && !started)
            TrkClick(a, p);
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Right))
            TrkRightClick(f, a, p);
    }

    // A menu command can shrink the results, so the count is cut back before anything later in the
    // frame indexes by it.
    if (EventContextMenu("##wfEventCtx"))
        f.drawnResultCount = std::min(f.drawnResultCount, (int32_t)eng.results.size());

    // Comes after the click handling, so a band opened by this frame's press is already followed
    // here.
    if (ui.bandActive && ui.bandInTracks) {
        if (held) {
            ui.bandEndX = p.x;
            ui.bandEndY = p.y;
        } else {
            TrkBandResolve(a);
        }
    }
}

// Drops an open drag without committing it: neither the clip result nor the cache is updated here.
void ResetTrackGestures()
{
    if (ui.clipFadeBlock >= 0 || ui.clipTrimBlock >= 0)
        TrkEndDrags();
    // bandActive is cleared only for a band that belongs to the tracks; one without bandInTracks
    // is left running.
    if (ui.bandInTracks)
        ui.bandActive = ui.bandInTracks = false;
    ui.menuFillBlock = -1;
    ui.menuFillChunk = -1;
    ui.lastAuditionLayer = -1;
}
