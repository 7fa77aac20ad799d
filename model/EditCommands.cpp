#include "model/EditCommands.h"

#include "model/CastingServices.h"
#include "model/Engine.h"
#include "model/RenderCacheServices.h"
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

EventsPushGuard::~EventsPushGuard()
{
    RepointMixerBlockEventPointers(eng.events);
    UnlockMixerCache();
}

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

void UIState::OnEventDeleted(int i)
{
    std::set<int32_t> sel;
    for (int32_t x : selectedEvents) {
        if (x == i) continue;
        sel.insert(x > i ? x - 1 : x);
    }
    selectedEvents.swap(sel);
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
    if (hadList && pendingBuildEvents.empty() && pendingBuild == BuildRequest::EventList)
        pendingBuild = BuildRequest::None;
}

void DeleteEventsAndSync(std::vector<int> indices)
{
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
    return (uint32_t)Num::ToInt<int64_t>((double)(seconds * 1000.0f));
}

void Engine::RepackAllTracks()
{
    std::lock_guard<std::recursive_mutex> lock(resultsMutex);
    SanitizeResultTimes();
    TrackLayout& tl = trackLayout;
    const int n = std::clamp(tl.busCount, 0, TrackLayout::kMaxBuses);

    // Layers are read through the const view and written only where a value
    // changes: a repack after a one-event edit then marks a few layers for
    // undo, not all of them.
    const std::vector<ResultBlock>& seen = results.View();
    int rerouted = 0;
    for (size_t i = 0; i < seen.size(); i++) {
        const int e = seen[i].eventIdx;
        if (e < 0 || e >= (int)events.size())
            continue;
        const int bus = BusForEvent(events.View()[(size_t)e]);
        if (seen[i].group != bus) {
            results[i].group = bus;
            rerouted++;
        }
    }
    if (rerouted > 0)
        printf("[Layout] re-routed %d block(s) whose bus had gone stale\n", rerouted);

    std::vector<int32_t> rowOf(seen.size(), -1); // -1: the layer's bus is not packed
    std::vector<PackedLayer> placed;
    for (int b = 0; b < n; b++) {
        tl.buses[b].tracks = PackBusRows(events, seen, b, placed);
        for (const PackedLayer& p : placed)
            rowOf[(size_t)p.index] = p.row;
    }

    int firstTrack[TrackLayout::kMaxBuses];
    tl.FirstTracks(firstTrack);
    for (size_t i = 0; i < seen.size(); i++) {
        const ResultBlock& r = seen[i];
        const int32_t row = rowOf[i] >= 0 ? rowOf[i] : r.groupTrack;
        const int32_t track = r.group >= 0 && r.group < n ? firstTrack[r.group] + row : -1;
        if (r.groupTrack != row || r.track != track) {
            ResultBlock& w = results[i];
            w.groupTrack = row;
            w.track = track;
        }
    }

    uint64_t h = 0x14650fb0739d0383ULL;
    auto mix = [&h](uint32_t v) { h = (h ^ v) * 0x100000001b3ULL; };
    mix((uint32_t)seen.size());
    for (const ResultBlock& r : seen) {
        mix((uint32_t)(r.group + 1));
        mix((uint32_t)(r.groupTrack + 1));
        mix(HashMillis(r.startTime));
        mix(HashMillis(r.duration));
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
    for (SyncEvent& ev : events)
        if (ev.sceneFill && ev.sceneLink == s)
            CopyText(ev.folder, scenes[s].name);
}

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

int Engine::CutSceneAt(float t, float margin)
{
    if (!(t >= 0.0f) || t > totalDuration - margin)
        return -1;
    for (const Scene& sc : scenes)
        if (std::fabs(t - sc.inTime) < margin || std::fabs(t - sc.outTime) < margin)
            return -1;

    Scene cut;
    cut.inTime = t;
    int split = -1;
    for (int g = 0; g < (int)scenes.size(); g++)
        if (scenes[g].inTime < t && t < scenes[g].outTime)
            split = g;
    if (split >= 0) {
        cut.outTime = scenes[split].outTime;
        CopyText(cut.keywords, scenes[split].keywords);
        scenes[split].outTime = t;
    } else {
        float end = totalDuration;
        bool any = false;
        for (const Scene& sc : scenes)
            if (sc.inTime > t && (!any || sc.inTime < end)) {
                end = sc.inTime;
                any = true;
            }
        cut.outTime = end;
    }
    snprintf(cut.name, sizeof(cut.name), "Scene %d", (int)scenes.size() + 1);

    int at = (int)scenes.size();
    for (int g = 0; g < (int)scenes.size(); g++)
        if (scenes[g].inTime > t || std::isnan(scenes[g].inTime)) {
            at = g;
            break;
        }
    scenes.insert(scenes.begin() + at, cut);
    for (SyncEvent& ev : events)
        if (ev.sceneLink >= at)
            ev.sceneLink++;
    RenumberDefaultScenes();
    return at;
}
