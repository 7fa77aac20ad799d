// Undo, redo and the clipboard; the selection and event edit commands.
#include "ui/window/Commands.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/generators/ShapeAudio.h"
#include "documents/PresetPlacing.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "ui/events/TimelineOrder.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace Commands {

namespace {

// Applies clipboard, selection and event edits to the shared ui, eng and mixer state. A copy fills
// one of two clipboards, either events with their layers and cached audio or the backgrounds of a
// scene, and a paste looks at the backgrounds first. Commands that change events record their undo
// step before the first write, and DeleteSelection leaves that step to its callers. Events, result
// layers and mixer blocks refer to one another by index and uid, so a paste translates both before
// it refreshes the mixer and the tracks.
std::string Plural(int n) { return n == 1 ? "" : "s"; }

// The pastes reset the anchor to -1 first, so the first event they append becomes the anchor and
// later ones only join the selection.
void SelectAppended(int index)
{
    ui.selectedEvents.insert(index);
    if (ui.selectionAnchor < 0)
        ui.selectionAnchor = index;
}

// Copies the selected events with their layers and cached blocks.
void CopyEvents()
{
    UIState::Clipboard& cb = ui.clipboard;
    cb.Clear();
    // PasteCommand prefers backgrounds, so an old background copy left here would hide the events
    // copied now.
    ui.backgroundClipboard.clear();
    ui.backgroundSourceName.clear();
    std::unordered_map<int32_t, size_t> uidOwner; // layer uid -> copied event
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        const LayerList& results = eng.results.View();
        for (int i : ui.selectedEvents) {
            if (!ValidEvent(i))
                continue;
            const SyncEvent& ev = Events()[(size_t)i];
            // The earliest selected time becomes the origin, which PasteEvents puts at the
            // playhead.
            cb.origin = std::min(cb.origin, ev.time);
            cb.events.push_back(ev);
            cb.eventIndices.push_back(i);
            // Each copied event gets an entry, even one without cached blocks, so events,
            // eventIndices and audio stay parallel.
            cb.audio.push_back(std::make_shared<ShapeAudio>());
            for (const ResultBlock& r : results)
                if (r.eventIdx == i) {
                    cb.results.push_back(r);
                    // Blocks know their layer by uid, so this map lets the loop below find the
                    // copied event a block belongs to.
                    uidOwner[r.uid] = cb.events.size() - 1;
                }
        }
    }
    // The UI thread is the only writer of the cache unless a job or an export
    // runs; only then is the lock needed (and copying under it would hold off
    // the audio thread).
    std::unique_lock<std::mutex> lock(mixer.cacheMutex, std::defer_lock);
    if (ui.busyRunning.load(std::memory_order_relaxed) || ui.exportRunning)
        lock.lock();
    for (size_t b = 0; b < mixer.blocks.size(); b++) {
        auto it = uidOwner.find(mixer.blocks[b].uid);
        if (it == uidOwner.end())
            continue;
        ShapeAudio& audio = *cb.audio[it->second];
        audio.blocks.push_back(mixer.blocks[b]);
        // The fade lists can be shorter than the block list. A missing fade counts as 0, which
        // keeps the three lists of the copy equally long.
        audio.fadeIn.push_back(b < mixer.blockFadeIn.size() ? mixer.blockFadeIn[b] : 0.0f);
        audio.fadeOut.push_back(b < mixer.blockFadeOut.size() ? mixer.blockFadeOut[b] : 0.0f);
    }
}

// The events of the target scene (or of the scene at the playhead) as backgrounds.
void CopyBackgrounds()
{
    const int s = TargetScene();
    if (s < 0)
        return;
    const std::string name = eng.scenes[(size_t)s].name;
    std::vector<SyncEvent> found;
    for (const SyncEvent& ev : Events())
        if (ev.sceneLink == s)
            found.push_back(ev);
    // Returning here leaves both clipboards as they were, so a scene without backgrounds does not
    // cost the user an earlier copy.
    if (found.empty()) {
        Say(name + " has no backgrounds to copy", 3.0f);
        return;
    }
    const int n = (int)found.size();
    ui.backgroundClipboard = std::move(found);
    ui.backgroundSourceName = name.substr(0, 63);
    Say("Copied " + std::to_string(n) + " background" + Plural(n) + " from " + name, 3.0f);
}

// Refits each copied background to the target scene rather than keeping its old timing. For a
// scene from 12 to 20 s, each copy gets time 12 and duration 8.
void PasteBackgrounds()
{
    const int s = TargetScene();
    if (s < 0) {
        Say("Put the playhead in a scene to paste its backgrounds", 3.0f);
        return;
    }
    PushUndo("Paste");
    // A scene that still has a default name takes over the source scene's name. The fills already
    // linked to it get the same folder text, so that old and pasted fills share one folder.
    if (IsDefaultSceneName(eng.scenes[(size_t)s].name) && !IsDefaultSceneName(ui.backgroundSourceName.c_str())) {
        CopyText(eng.scenes[(size_t)s].name, ui.backgroundSourceName.c_str());
        for (int i = 0; i < (int)eng.events.size(); i++)
            if (Events()[(size_t)i].sceneFill && Events()[(size_t)i].sceneLink == s)
                CopyText(eng.events[(size_t)i].folder, ui.backgroundSourceName.c_str());
    }
    // Copied only after the renaming, because the pasted fills take their folder from this name.
    const Scene scene = eng.scenes[(size_t)s];
    ui.selectedEvents.clear();
    ui.selectionAnchor = -1;
    {
        EventsPushGuard guard;
        for (SyncEvent ev : ui.backgroundClipboard) {
            ev.time = scene.inTime;
            // An event starts at its time minus its sync offset, so a leftover offset would shift
            // the background off the scene's In point.
            ev.syncOffset = 0.0f;
            ev.duration = scene.outTime - scene.inTime;
            ev.sceneLink = s;
            // The copied lock state is replaced: a Bed arrives locked, other shapes unlocked.
            ev.locked = ev.shape == ShapeType::Bed;
            if (ev.sceneFill)
                CopyText(ev.folder, scene.name);
            eng.events.push_back(std::move(ev));
            SelectAppended((int)eng.events.size() - 1);
        }
    }
    const int n = (int)ui.backgroundClipboard.size();
    Say("Pasted " + std::to_string(n) + " background" + Plural(n) + " into " + scene.name, 3.0f);
}

void PasteEvents()
{
    const UIState::Clipboard& cb = ui.clipboard;
    PushUndo("Paste");
    // One offset moves the whole group and keeps its spacing. Events at 4 and 6 s with the
    // playhead at 10 get an offset of 6 and land at 10 and 12.
    const float offset = ui.playhead - cb.origin;
    const float length = TimelineLength();
    ui.selectedEvents.clear();
    ui.selectionAnchor = -1;
    std::unordered_map<int32_t, int32_t> newIndex; // copied event's old index -> new
    {
        EventsPushGuard guard;
        for (size_t k = 0; k < cb.events.size(); k++) {
            SyncEvent ev = cb.events[k];
            const float t = ev.time + offset;
            // Only the event's time is held inside the timeline; its layers and audio below move
            // by the full offset. A time that is not finite becomes 0, since clamp would let NaN
            // through.
            ev.time = std::isfinite(t) ? std::clamp(t, 0.0f, length) : 0.0f;
            eng.events.push_back(std::move(ev));
            const int i = (int)eng.events.size() - 1;
            // Maps the index at copy time to the new one. The layers and the audio below are both
            // matched through it.
            if (k < cb.eventIndices.size())
                newIndex[cb.eventIndices[k]] = i;
            SelectAppended(i);
        }
    }
    std::unordered_map<int32_t, int32_t> newUid;
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        for (const ResultBlock& r : cb.results) {
            auto it = newIndex.find(r.eventIdx);
            if (it == newIndex.end())
                continue;
            ResultBlock copy = r;
            copy.eventIdx = it->second;
            copy.startTime += offset;
            // A fresh uid for each paste keeps the new layers apart from the originals and from
            // earlier pastes of the same clipboard. newUid records the change so that the cached
            // blocks can follow.
            copy.uid = g_nextResultUid.fetch_add(1, std::memory_order_relaxed);
            newUid[r.uid] = copy.uid;
            eng.results.push_back(std::move(copy));
        }
        // Layers stay in start order, as casting keeps them.
        eng.SortResultByStart();
        eng.resultCount.store((int32_t)eng.results.size(), std::memory_order_relaxed);
        eng.resultsGen++;
    }
    // The copied blocks make the pasted events sound without rendering.
    for (size_t k = 0; k < cb.audio.size() && k < cb.eventIndices.size(); k++) {
        // The audio moves by the same offset as the layers and receives the uid map, so it has to
        // come after the layer loop that fills the map.
        auto ei = newIndex.find(cb.eventIndices[k]);
        if (cb.audio[k] && ei != newIndex.end())
            PutEventAudio(ei->second, *cb.audio[k], offset, &newUid);
    }
    // Mixer blocks refer to layers by position, and the sort above may have changed the positions,
    // so this has to follow it.
    RemapMixerResultIndices();
    mixer.cacheGen++;
    eng.RepackAllTracks();
    RecountBusRows();
    ValidateAndRepairCache();
    ReseatMixerPlayhead(ui.playhead);
}

// Deletes the selection (the caller recorded the undo step); the anchor
// stays on an event when any is left.
void DeleteSelection()
{
    // Remembered before the call, which may clear the anchor along with the deleted events.
    const int anchor = ui.selectionAnchor;
    // The indices go in as a separate vector, so the call does not depend on the live selection
    // while events disappear.
    DeleteEventsAndSync(std::vector<int>(ui.selectedEvents.begin(), ui.selectedEvents.end()));
    // A cleared anchor returns to its old index or the last event, whichever is lower. With an old
    // anchor of 5 and three events left it becomes 2.
    const int n = (int)eng.events.size();
    if (n == 0)
        ui.selectionAnchor = -1;
    else if (ui.selectionAnchor < 0 && anchor >= 0)
        ui.selectionAnchor = std::min(anchor, n - 1);
    else if (ui.selectionAnchor >= n)
        ui.selectionAnchor = n - 1;
    ReseatMixerPlayhead(ui.playhead);
}

// The view follows an event that is not wholly visible, centring its time.
void RevealTime(float t, float from, float to)
{
    if (from >= ui.viewStart && to <= ui.viewStart + ui.viewSpan)
        return;
    const float length = TimelineLength();
    // With a span of 10, time 30 gives a view start of 25, but on a 32 s timeline it is held at
    // 22. The inner max keeps the upper limit from falling below 0 when the view is longer than
    // the timeline.
    ui.viewStart = std::clamp(t - 0.5f * ui.viewSpan, 0.0f, std::max(0.0f, length - ui.viewSpan));
}

} // namespace

// [SECTION] undo, redo, clipboard

void UndoCommand() { Undo(); }
void RedoCommand() { Redo(); }

void CopyCommand()
{
    if (ui.selectedEvents.empty())
        CopyBackgrounds();
    else
        CopyEvents();
}

void CutCommand()
{
    if (ui.selectedEvents.empty())
        return;
    PushUndo("Cut");
    // The copy has to come before the deletion, since it reads the events, layers and blocks that
    // are about to go.
    CopyEvents();
    DeleteSelection();
}

// CopyEvents empties the background clipboard but CopyBackgrounds leaves the event clipboard
// filled, so backgrounds have to be tested first for the newer copy to win.
void PasteCommand()
{
    if (!ui.backgroundClipboard.empty())
        PasteBackgrounds();
    else if (!ui.clipboard.events.empty())
        PasteEvents();
}

// [SECTION] selection and event edits

void DeleteCommand()
{
    if (ui.selectedEvents.empty())
        return;
    PushUndo("Delete");
    DeleteSelection();
}

void SelectAllCommand()
{
    if (eng.events.empty())
        return;
    for (int i = 0; i < (int)eng.events.size(); i++)
        ui.selectedEvents.insert(i);
    if (ui.selectionAnchor < 0)
        ui.selectionAnchor = 0;
}

// Walks the events in time order, not in index order. With the order 2, 0, 1 and the anchor on 0,
// a step of +1 selects event 1, and a further step stays there because the position is clamped.
void StepEvent(int direction)
{
    if (eng.events.empty())
        return;
    const std::vector<int> order = EventsByTime();
    const auto at = std::find(order.begin(), order.end(), ui.selectionAnchor);
    int pos;
    // Without an anchor in the list, stepping forward begins at the first event and stepping back
    // at the last.
    if (at == order.end())
        pos = direction > 0 ? 0 : (int)order.size() - 1;
    else
        pos = std::clamp((int)(at - order.begin()) + direction, 0, (int)order.size() - 1);
    const int i = order[(size_t)pos];
    ui.selectedEvents.clear();
    ui.selectedEvents.insert(i);
    ui.activeTab = 0;
    ui.selectionAnchor = i;
    ui.selectionChanged = true;
    // During playback only the selection moves; the playhead and the view are left to the
    // transport.
    if (ui.playing)
        return;
    const SyncEvent& ev = Events()[(size_t)i];
    ui.playhead = std::isfinite(ev.time) ? std::clamp(ev.time, 0.0f, TimelineLength()) : 0.0f;
    FollowPlayhead();
    // The visible extent begins before the event's time by its sync offset. Time 10, offset 1 and
    // duration 3 cover 9 to 12 s.
    const float from = ev.time - ev.syncOffset;
    RevealTime(ev.time, from, from + ev.duration);
}

void MuteCommand()
{
    if (ui.selectedEvents.empty())
        return;
    PushUndo("Mute");
    // The selection switches as one: a single unmuted event is enough to mute them all, and only a
    // wholly muted selection is unmuted.
    bool mute = false;
    for (int i : ui.selectedEvents)
        if (ValidEvent(i) && !Events()[(size_t)i].muted)
            mute = true;
    for (int i : ui.selectedEvents)
        if (ValidEvent(i))
            eng.events[(size_t)i].muted = mute;
    // Both locks are held together here, resultsMutex first. Code that needs both must keep this
    // order, or two threads could wait on each other.
    std::lock_guard<std::recursive_mutex> results(eng.resultsMutex);
    const LayerList& rs = eng.results.View();
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    // A block is silent when either its event or its layer is muted, so unmuting an event does not
    // bring back a layer muted on its own. Blocks with a stale event or layer index are skipped.
    for (CachedAudio& b : mixer.blocks)
        if (ValidEvent(b.eventIndex) && b.resultIndex >= 0 && b.resultIndex < (int)rs.size())
            b.muted = Events()[(size_t)b.eventIndex].muted || rs[(size_t)b.resultIndex].muted;
}

void GroupCommand()
{
    if (ui.selectedEvents.empty())
        return;
    PushUndo("Group");
    // The folder names in use are collected so that SuggestGroupName can take them into account.
    std::set<std::string> names;
    for (const SyncEvent& ev : Events())
        if (ev.folder[0])
            names.insert(ev.folder);
    const std::set<int> selection(ui.selectedEvents.begin(), ui.selectedEvents.end());
    std::string name = SuggestGroupName(selection, names);
    // Shortened before its first use, so that the events, the linked groups and the edit field all
    // hold the same text.
    name = name.substr(0, 63);
    for (int i : ui.selectedEvents)
        if (ValidEvent(i))
            CopyText(eng.events[(size_t)i].folder, name.c_str());
    // Selecting one member selects the group; the name field opens at once
    // so a better name can be typed.
    ui.linkedGroups.insert(name);
    ui.folderEditName = name;
    CopyText(ui.folderEditBuffer, name.c_str());
    ui.folderEditOpen = true;
    ui.folderHeaderNames.erase(name);
}

// An empty folder means the event belongs to no group, which is also how GroupCommand reads it.
void UngroupCommand()
{
    if (ui.selectedEvents.empty())
        return;
    PushUndo("Ungroup");
    for (int i : ui.selectedEvents)
        if (ValidEvent(i))
            eng.events[(size_t)i].folder[0] = '\0';
}

// Only leaves a request in ui.pendingBuild. It is refused while a job or an export runs, before an
// undo step is recorded.
void BuildCommand()
{
    if (eng.events.empty() || ui.busyRunning.load(std::memory_order_relaxed) || ui.exportRunning)
        return;
    PushUndo("Build");
    ui.pendingBuild = BuildRequest::Build;
}

void LockCommand()
{
    if (ui.selectedEvents.empty())
        return;
    PushUndo("Lock");
    // Muted events neither count towards the choice nor change. Among the others, one unlocked
    // event locks them all; if all are locked, they are unlocked.
    bool lock = false;
    for (int i : ui.selectedEvents)
        if (ValidEvent(i) && !Events()[(size_t)i].muted && !Events()[(size_t)i].locked)
            lock = true;
    for (int i : ui.selectedEvents)
        if (ValidEvent(i) && !Events()[(size_t)i].muted)
            eng.events[(size_t)i].locked = lock;
}

void CreateCommand(int shape)
{
    // Each created event is a step of its own, as Place, Bed and Clip are.
    const std::string step = std::string("Create ") + ShapeName((ShapeType)shape);
    PushUndo(step.c_str());
    int i;
    {
        EventsPushGuard guard;
        i = eng.AddEvent(ui.playhead, (ShapeType)shape, 0.5f);
    }
    SyncEvent& ev = eng.events[(size_t)i];
    if (ui.newEventKeywords[0])
        CopyText(ev.keywords, ui.newEventKeywords);
    if ((ShapeType)shape == ShapeType::Fill) {
        CurveWriteGuard curves;
        // Mode 1 starts from a flat curve at 0.5; the other modes keep the curve that AddEvent
        // left.
        ev.intensityMode = (IntensityMode)ui.newFillCurveMode;
        if (ui.newFillCurveMode == 1)
            std::fill(std::begin(ev.intensity), std::end(ev.intensity), 0.5f);
    }
    ui.selectedEvents.clear();
    ui.selectedEvents.insert(i);
    ui.activeTab = 0;
    ui.selectionAnchor = i;
    ui.selectionChanged = true;
}

} // namespace Commands
