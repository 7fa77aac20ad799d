/*
 * Edits events, their bus and row layout, and scenes, while keeping everything that refers to them
 * by index or pointer in step. Deleting an event renumbers the layers in eng and the indices held
 * in ui, and brings the mixer cache up to date under its lock. RepackAllTracks works out each
 * layer's bus, row and track again and raises layoutGen when the layout's hash changes. Scene cuts
 * insert a scene, then renumber the default names and copy them to the folders of linked events.
 */
#include "model/EditCommands.h"

#include "model/CastingServices.h"
#include "model/Engine.h"
#include "model/RenderCacheServices.h"
#include "model/SceneEdits.h"
#include "model/UIState.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

// ---------------------------------------------------------------------------
// Events

EventsPushGuard::EventsPushGuard() { LockMixerCache(); }

// Adding events can move their storage, so the mixer blocks get their event pointers renewed
// before the lock is released; a reader let in earlier could follow an old pointer.
EventsPushGuard::~EventsPushGuard()
{
    RepointMixerBlockEventPointers(eng.events);
    UnlockMixerCache();
}

// Holds the same lock without renewing pointers: writing into a curve leaves the events where they
// are.
CurveWriteGuard::CurveWriteGuard() { LockMixerCache(); }
CurveWriteGuard::~CurveWriteGuard() { UnlockMixerCache(); }

int Engine::AddEvent(float time, ShapeType shape, float weightCenter)
{
    SyncEvent ev;
    ev.time = time;
    ev.ApplyShape(shape, weightCenter);
    events.push_back(std::move(ev));
    return (int)events.size() - 1;
}

// Removes the event's layers and lowers the event index of later ones: after deleting 2, the
// layers of event 3 belong to 2. The mixer cache and the indices in ui are not touched here;
// DeleteEventsAndSync takes care of both.
void Engine::DeleteEvent(int i)
{
    if (i < 0 || i >= (int)events.size())
        return;
    std::lock_guard<std::recursive_mutex> lock(resultsMutex);
    results.erase(std::remove_if(results.begin(), results.end(),
                                 [i](const ResultBlock& r) { return r.eventIdx == i; }),
                  results.end());
    for (ResultBlock& r : results)
        if (r.eventIdx > i)
            r.eventIdx--;
    events.erase(events.begin() + i);
}

// Applies one deletion to the indices ui holds: an entry equal to i goes away or becomes -1, and a
// higher one drops by one. Selection {1, 3, 5} with 3 deleted becomes {1, 4}. It must run once per
// deleted event, right after it, since a second deletion counts from the already shifted indices.
void UIState::OnEventDeleted(int i)
{
    std::set<int32_t> sel;
    for (int32_t x : selectedEvents) {
        if (x == i) continue;
        sel.insert(x > i ? x - 1 : x);
    }
    selectedEvents.swap(sel);
    std::set<int32_t> focus;
    for (int32_t x : audioFocusEvents)
        if (x != i)
            focus.insert(x > i ? x - 1 : x);
    audioFocusEvents.swap(focus);
    auditionLayer = -1; // result indices of later events move
    auto shift = [i](int32_t& x) {
        if (x == i) x = -1;
        else if (x > i) x--;
    };
    shift(selectionAnchor);
    shift(secondaryEvent);
    shift(pendingRecacheEvent);
    shift(pendingEventRemoval);
    if (fillRepick.eventIdx == i)
        fillRepick = FillRepickMemo();
    else if (fillRepick.eventIdx > i)
        fillRepick.eventIdx--;
    if (pendingBuildEvent == i) {
        pendingBuildEvent = -1;
        if (pendingBuild == BuildRequest::OneEvent) pendingBuild = BuildRequest::None;
    } else if (pendingBuildEvent > i) {
        pendingBuildEvent--;
    }
    const bool hadList = !pendingBuildEvents.empty();
    std::vector<int32_t> list;
    for (int32_t x : pendingBuildEvents) {
        if (x == i) continue;
        list.push_back(x > i ? x - 1 : x);
    }
    pendingBuildEvents.swap(list);
    // A list request is withdrawn only when this deletion emptied its list; one that was empty
    // before is left as it is.
    if (hadList && pendingBuildEvents.empty() && pendingBuild == BuildRequest::EventList)
        pendingBuild = BuildRequest::None;
}

void DeleteEventsAndSync(std::vector<int> indices)
{
    // Highest first, so a deletion never shifts an index still to come: for {2, 5}, deleting 2
    // first would make 5 mean the old event 6. It also keeps the entries of deleted valid as
    // indices into the old event list. Duplicates go, because the second pass would remove the
    // neighbour that moved into the slot.
    std::sort(indices.begin(), indices.end(), [](int a, int b) { return a > b; });
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    std::vector<int> deleted;
    // Results before the cache mutex, the order build threads take them in.
    std::lock_guard<std::recursive_mutex> results(eng.resultsMutex);
    const int oldEventCount = (int)eng.events.size();
    LockMixerCache();
    for (int i : indices) {
        if (i < 0 || i >= (int)eng.events.size())
            continue;
        eng.DeleteEvent(i);
        ui.OnEventDeleted(i);
        deleted.push_back(i);
    }
    SyncMixerAfterDeleteLocked(deleted, oldEventCount);
    UnlockMixerCache();
    FinishMixerAfterDelete();
    ValidateAndRepairCache();
}

// ---------------------------------------------------------------------------
// Bus routing and packing

static bool BusInUse(const TrackLayout& tl, int busId, int& index)
{
    const int n = std::clamp(tl.busCount, 0, TrackLayout::kMaxBuses);
    for (int b = 0; b < n; b++)
        if (tl.buses[b].busId == busId) {
            index = b;
            return true;
        }
    return false;
}

// Returns a position in buses, not a bus id: with ids {10, 20, 30}, an override of 30 gives 2. The
// event's own override is tried first, then the home of its shape; an id no longer in use falls
// through to the next choice. After that, Fill and Bed go to the last bus in display order and
// other shapes to the first.
int Engine::BusForEvent(const SyncEvent& ev) const
{
    const TrackLayout& tl = trackLayout;
    const int n = std::clamp(tl.busCount, 0, TrackLayout::kMaxBuses);
    if (n == 0)
        return 0;
    int b = 0;
    if (ev.groupOverride >= 0 && BusInUse(tl, ev.groupOverride, b))
        return b;
    const int s = (int)ev.shape;
    if (s >= 0 && s < kShapeCount && tl.shapeHome[s] >= 0 && BusInUse(tl, tl.shapeHome[s], b))
        return b;
    if (ev.shape == ShapeType::Fill || ev.shape == ShapeType::Bed) {
        const int last = tl.busOrder[n - 1];
        return last >= 0 && last < n ? last : n - 1;
    }
    const int first = tl.busOrder[0];
    return first >= 0 && first < n ? first : 0;
}

// A time in milliseconds as the layout hash takes it: truncated, through a
// signed 64-bit integer so negative times are defined, then cut to 32 bits.
static uint32_t HashMillis(float seconds)
{
    // -0.25 s becomes -250 and then 4294967046. Changes that stay within the same millisecond do
    // not alter the hash.
    return (uint32_t)Num::ToInt<int64_t>((double)(seconds * 1000.0f));
}

void Engine::RepackAllTracks()
{
    std::lock_guard<std::recursive_mutex> lock(resultsMutex);
    TrackLayout& tl = trackLayout;
    const int n = std::clamp(tl.busCount, 0, TrackLayout::kMaxBuses);

    // A layer is kilobytes and a long reel holds tens of thousands: the
    // layers are read in one pass (healing, re-routing and every bus's
    // packing input at once), and written only where a value changes, so a
    // repack after a one-event edit marks a few layers for undo, not all.
    const std::vector<SyncEvent>& evs = events.View();
    bool heal = false;
    std::vector<int> busOf(evs.size());
    for (size_t e = 0; e < evs.size(); e++) {
        const SyncEvent& ev = evs[e];
        heal |= !std::isfinite(ev.time) || !std::isfinite(ev.duration) || ev.duration < 0.0f ||
                !std::isfinite(ev.syncOffset);
        busOf[e] = BusForEvent(ev);
    }

    // The few values of a layer that the later passes need, copied so that they don't have to go
    // back to the large blocks.
    struct Seen {
        float start, duration;
        int32_t group, groupTrack, track;
    };
    const LayerList& seen = results.View();
    const size_t count = seen.size();
    std::vector<Seen> layer(count);
    std::vector<PackInput> ofBus[TrackLayout::kMaxBuses];
    int rerouted = 0;
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < count; i++) {
        if (i + kAhead < count) {
            __builtin_prefetch(&seen[i + kAhead].startTime);
            __builtin_prefetch(&seen[i + kAhead].group);
            __builtin_prefetch(&seen[i + kAhead].layerGain);
        }
        const ResultBlock& r = seen[i];
        heal |= !std::isfinite(r.startTime) || !std::isfinite(r.duration) || r.duration < 0.0f ||
                !std::isfinite(r.sourceOffset) || !std::isfinite(r.fadeIn) || !std::isfinite(r.fadeOut);
        int32_t group = r.group;
        const int e = r.eventIdx;
        // A layer whose event index is out of range keeps the bus it has.
        if (e >= 0 && e < (int)evs.size() && group != busOf[(size_t)e]) {
            group = busOf[(size_t)e];
            results[i].group = group;
            rerouted++;
        }
        layer[i] = Seen{r.startTime, r.duration, group, r.groupTrack, r.track};
        if (group >= 0 && group < n)
            ofBus[group].push_back(PackInput{r.startTime, r.duration, r.layerGain, e, (int32_t)i, r.packRow});
    }
    // Non-finite times are rare (a damaged document): heal them and take the
    // healed times again.
    if (heal) {
        SanitizeResultTimes();
        // at counts how far each bus's list has been walked. The lists were filled in results
        // order, so going through the layers in that order again meets each entry at its own
        // layer.
        size_t at[TrackLayout::kMaxBuses] = {};
        for (size_t i = 0; i < count; i++) {
            layer[i].start = seen[i].startTime;
            layer[i].duration = seen[i].duration;
            const int32_t g = layer[i].group;
            if (g >= 0 && g < n) {
                PackInput& p = ofBus[g][at[g]++];
                p.start = layer[i].start;
                p.duration = layer[i].duration;
            }
        }
    }
    if (rerouted > 0)
        printf("[Layout] re-routed %d block(s) whose bus had gone stale\n", rerouted);

    std::vector<int32_t> rowOf(count, -1); // -1: the layer's bus is not packed
    std::vector<PackedLayer> placed;
    for (int b = 0; b < n; b++) {
        tl.buses[b].tracks = PackLayerRows(evs, ofBus[b], placed);
        for (const PackedLayer& p : placed)
            rowOf[(size_t)p.index] = p.row;
    }

    // Taken after the loop above has set the row count of each bus. A layer in row 2 of a bus
    // whose first track is 3 gets track 5.
    int firstTrack[TrackLayout::kMaxBuses];
    tl.FirstTracks(firstTrack);
    for (size_t i = 0; i < count; i++) {
        Seen& l = layer[i];
        const int32_t row = rowOf[i] >= 0 ? rowOf[i] : l.groupTrack;
        const int32_t track = l.group >= 0 && l.group < n ? firstTrack[l.group] + row : -1;
        if (l.groupTrack != row || l.track != track) {
            ResultBlock& w = results[i];
            w.groupTrack = row;
            w.track = track;
            // The copy follows the block, because the hash below reads the rows from it.
            l.groupTrack = row;
        }
    }

    uint64_t h = 0x14650fb0739d0383ULL;
    auto mix = [&h](uint32_t v) { h = (h ^ v) * 0x100000001b3ULL; };
    mix((uint32_t)count);
    for (const Seen& l : layer) {
        // Adding 1 turns the -1 of an unassigned bus or row into 0.
        mix((uint32_t)(l.group + 1));
        mix((uint32_t)(l.groupTrack + 1));
        mix(HashMillis(l.start));
        mix(HashMillis(l.duration));
    }
    if (h != layoutHash) {
        layoutHash = h;
        layoutGen++;
    }
}

// ---------------------------------------------------------------------------
// Scenes

void Engine::RenameScene(int s, const char* name)
{
    if (s < 0 || !name || s >= (int)scenes.size())
        return;
    CopyText(scenes[s].name, name);
    // Linked events take the name as the scene stored it, so folder and scene start from the same
    // text even if the copy above shortened it.
    for (SyncEvent& ev : events)
        if (ev.sceneFill && ev.sceneLink == s)
            CopyText(ev.folder, scenes[s].name);
}

// True for "Scene " followed by digits alone: "Scene 12" passes, while "Scene ", "Scene 2b" and
// "Intro" do not. The cast to unsigned char is needed because isdigit is undefined for negative
// values.
bool IsDefaultSceneName(const char* name)
{
    if (strncmp(name, "Scene ", 6) != 0)
        return false;
    const char* p = name + 6;
    if (!*p)
        return false;
    for (; *p; p++)
        if (!isdigit((unsigned char)*p))
            return false;
    return true;
}

// Numbers follow the position in the list, and scenes with other names count too: "Scene 1",
// "Intro", "Scene 2" becomes "Scene 1", "Intro", "Scene 3".
void Engine::RenumberDefaultScenes()
{
    for (int i = 0; i < (int)scenes.size(); i++) {
        if (!IsDefaultSceneName(scenes[i].name))
            continue;
        char name[64];
        snprintf(name, sizeof(name), "Scene %d", i + 1);
        if (strcmp(name, scenes[i].name) == 0)
            continue;
        CopyText(scenes[i].name, name);
        for (SyncEvent& ev : events)
            if (ev.sceneFill && ev.sceneLink == i)
                CopyText(ev.folder, name);
    }
}

// Returns the index of the new scene, or -1 if the cut is refused: t is negative or NaN, lies
// within margin of the end, or is closer than margin to a scene's edge.
int Engine::CutSceneAt(float t, float margin)
{
    if (!(t >= 0.0f) || t > totalDuration - margin)
        return -1;
    for (const Scene& sc : scenes)
        if (std::fabs(t - sc.inTime) < margin || std::fabs(t - sc.outTime) < margin)
            return -1;

    char name[64];
    snprintf(name, sizeof(name), "Scene %d", (int)scenes.size() + 1);
    int split = -1;
    // Strictly inside a scene the cut splits it; where scenes overlap, the last match is the one
    // split.
    for (int g = 0; g < (int)scenes.size(); g++)
        if (scenes[g].inTime < t && t < scenes[g].outTime)
            split = g;
    int at;
    if (split >= 0) {
        at = SplitScene(*this, split, t, name);
    } else {
        Scene cut;
        CopyText(cut.name, name);
        cut.inTime = t;
        float end = totalDuration;
        bool any = false;
        // In a gap, the new scene runs to the next scene's start, or to the end of the timeline if
        // none follows: with scenes 0 to 4 and 8 to 12, a cut at 5 gives 5 to 8.
        for (const Scene& sc : scenes)
            if (sc.inTime > t && (!any || sc.inTime < end)) {
                end = sc.inTime;
                any = true;
            }
        cut.outTime = end;
        at = InsertSceneSorted(*this, cut);
    }
    // The name given above was just the count plus one; the scene's place in the list decides its
    // final number. Renaming moves no scene, so at stays valid.
    RenumberDefaultScenes();
    return at;
}
