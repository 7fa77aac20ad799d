// Derived session state kept in line every frame without a command: the
// mixer's focused bus, the active scene, scene-linked events, bed blocks, and
// the one-event delete request.
#include "ui/project/SessionUpkeep.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CacheSync.h"
#include "model/Engine.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/widgets/MainWindowServices.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Playhead of the last ActiveScene pass, compared to tell whether it has moved.
float s_lastPlayhead = -1.0f;
// One stamp per event index, holding the bed state as it was after its last update.
std::vector<uint64_t> s_bedStamp;
// Negative until the first sweep, which then counts no elapsed time.
double s_bedSweepAt = -1.0;
// Where the next rolling window starts. It may lie past the end of the list and is wrapped when
// used.
size_t s_bedSweepNext = 0;
std::vector<int> s_bedsToSync;
int s_lastBedWindow = 0;


// A running 64-bit hash: each byte is xored in and the result multiplied, so the order of the
// values matters as well as their content.
struct Fnv {
    uint64_t h = 0x14650fb0739d0383ull;
    void Bytes(const void* p, size_t n)
    {
        const unsigned char* b = (const unsigned char*)p;
        for (size_t i = 0; i < n; i++)
            h = (h ^ b[i]) * 0x100000001b3ull;
    }
    template <class T>
    void Value(const T& v)
    {
        // Hashes the raw bytes of the value, so it suits plain numbers and enums; a struct with
        // padding could hash differently for equal contents.
        Bytes(&v, sizeof(v));
    }
    void Text(const std::string& s)
    {
        // The length goes in first, so "ab" then "c" does not feed the same bytes as "a" then
        // "bc".
        Value(s.size());
        Bytes(s.data(), s.size());
    }
};

// A change detector over what a bed's layers depend on.
uint64_t BedStamp(int index, const SyncEvent& ev, size_t resultCount)
{
    Fnv f;
    // With the index in the hash, a bed that shifts to another slot after an insert or delete
    // reads as changed.
    f.Value(index);
    f.Value(ev.time);
    f.Value(ev.duration);
    f.Value(ev.syncOffset);
    f.Value(ev.shape);
    f.Value(ev.sceneLink);
    f.Value(ev.pinnedFiles.size());
    for (const std::string& p : ev.pinnedFiles)
        f.Text(p);
    for (const std::string& id : ev.pinnedFileIds)
        f.Text(id);
    f.Value(ev.bedLayerLoop.size());
    if (!ev.bedLayerLoop.empty())
        f.Bytes(ev.bedLayerLoop.data(), ev.bedLayerLoop.size());
    f.Value(ev.bedLayerWeight.size());
    if (!ev.bedLayerWeight.empty())
        f.Bytes(ev.bedLayerWeight.data(), ev.bedLayerWeight.size() * sizeof(float));
    // Adding or removing results changes every bed's stamp, even though the events themselves did
    // not change.
    f.Value(resultCount);
    return f.h;
}

} // namespace

namespace FrameUpkeep {

// Picks the bus in three tries: the event's own override, the home bus of its shape, then one end
// of the bus order. With no valid selection the mixer keeps the bus it had.
void FocusedBus()
{
    // A blocking job owns the session until it ends (it may add events).
    if (ui.busyRunning.load())
        return;
    const int ei = ui.selectionAnchor;
    if (ei < 0 || ei >= (int)eng.events.size())
        return;
    const SyncEvent& ev = eng.events.View()[(size_t)ei];
    const TrackLayout& l = eng.trackLayout;
    const int count = std::clamp(l.busCount, 0, TrackLayout::kMaxBuses);
    // Turns a stored bus id into its current position. An id that is no longer in the layout gives
    // -1, which sends the choice on to the next try.
    auto byId = [&](int32_t id) {
        for (int b = 0; b < count; b++)
            if (l.buses[b].busId == id)
                return b;
        return -1;
    };
    int bus = ev.groupOverride >= 0 ? byId(ev.groupOverride) : -1;
    const int shape = (int)ev.shape;
    if (bus < 0 && shape >= 0 && shape < kShapeCount)
        bus = byId(l.shapeHome[shape]);
    if (bus < 0 && count > 0) {
        // Beds and fills sit at the bottom of the order, everything else on top.
        const bool last = ev.shape == ShapeType::Fill || ev.shape == ShapeType::Bed;
        // With 4 buses a bed takes busOrder[3] and a hit-like shape busOrder[0]. An entry outside
        // 0 to 3 falls back to position 3 or 0 itself.
        const int v = l.busOrder[last ? count - 1 : 0];
        bus = v >= 0 && v < count ? v : (last ? count - 1 : 0);
    }
    if (bus < 0 || bus >= count || bus >= 16)
        return;
    mixer.focusedBus.store(bus, std::memory_order_relaxed);
    mixer.focusedBusTargetLUFS = mixer.focusedBusUsesBusTarget ? l.buses[bus].targetLUFS : -20.0f;
}

void ActiveScene()
{
    const float ph = ui.playhead;
    if (ui.busyRunning.load())
        return;
    // The scene is let go when the playhead moves while stopped, not merely for being outside. A
    // scene activated with the playhead elsewhere therefore stays active until the next move.
    if (!mixer.playing.load(std::memory_order_relaxed) && ph != s_lastPlayhead && ui.activeScene >= 0 &&
        ui.activeScene < (int)eng.scenes.size()) {
        // Half a frame of slack, so rounding at a scene edge does not drop it. At 25 fps that is
        // 0.02 s: with an out time of 4.0, 4.01 stays and 4.03 leaves.
        const float tol = eng.fps > 0.0f ? 0.5f / eng.fps : 0.02f;
        const Scene& sc = eng.scenes[(size_t)ui.activeScene];
        if (ph < sc.inTime - tol || ph > sc.outTime + tol) {
            ui.activeScene = -1;
            ui.activeSceneSpan[0] = ui.activeSceneSpan[1] = -1.0f;
        }
    }
    // Recorded during playback too, so stopping does not itself count as a move. The busy return
    // above skips this, so a move made under a job is noticed afterwards.
    s_lastPlayhead = ph;
}

void SceneLinkedEvents()
{
    if (BlockingWorkRuns() || !g_eventsMayHaveChanged)
        return;
    const int scenes = (int)eng.scenes.size();
    for (size_t i = 0; i < eng.events.size(); i++) {
        const int32_t link = eng.events.View()[i].sceneLink;
        if (link < 0)
            continue;
        // The linked scene is gone: the event is unlinked but keeps its last time and length.
        if (link >= scenes) {
            eng.events[i].sceneLink = -1;
            continue;
        }
        const Scene& sc = eng.scenes[(size_t)link];
        const SyncEvent& cur = eng.events.View()[i];
        const float len = sc.outTime - sc.inTime;
        // Exact comparison works because the values were copied from these same expressions. A
        // scene from 12.0 to 15.5 gives time 12.0, offset 0 and duration 3.5, and the next pass
        // finds them equal and writes nothing.
        if (cur.time == sc.inTime && cur.syncOffset == 0.0f && cur.duration == len)
            continue;
        SyncEvent& ev = eng.events[i];
        ev.time = sc.inTime;
        ev.syncOffset = 0.0f;
        ev.duration = len;
    }
}

// Updates beds whose stamp changed, and re-checks a small rolling window of events even with equal
// stamps, to catch changes the stamp does not cover.
void BedSweep(double now)
{
    s_lastBedWindow = 0;
    // A drag on a widget (an event being moved or trimmed) holds the sweep
    // back; the bed follows on release. A press on empty space does not.
    if (ImGui::GetCurrentContext() && ImGui::IsMouseDown(0) && ImGui::IsAnyItemActive())
        return;
    if (BlockingWorkRuns())
        return;
    const size_t n = eng.events.size();
    // New slots start at 0, which a real stamp practically never equals, so a new bed is updated
    // on its first visit.
    s_bedStamp.resize(n, 0);
    const double dt = s_bedSweepAt < 0.0 ? 0.0 : now - s_bedSweepAt;
    s_bedSweepAt = now;
    if (n == 0)
        return;
    const double step = std::max(0.0, std::min(dt, 0.1));
    // Covers half the list per second, so a full round takes about two seconds. With 200 events a
    // 0.016 s frame checks ceil(1.6) = 2; the 0.1 s cap limits a long pause to 10.
    const size_t window = std::min(n, (size_t)std::ceil(step * (double)n * 0.5));
    const size_t first = s_bedSweepNext % n;
    s_bedSweepNext = first + window;
    s_lastBedWindow = (int)window;

    s_bedsToSync.clear();
    const bool all = g_eventsMayHaveChanged || window >= n;
    // Wraps round the end: with n = 10, first = 8 and window = 3 it accepts 8, 9 and 0, since (0 +
    // 10 - 8) % 10 = 2, and refuses 1.
    auto inWindow = [&](size_t i) { return window > 0 && ((i + n - first) % n) < window; };
    auto visit = [&](size_t i) {
        if (eng.events.View()[i].shape != ShapeType::Bed)
            return;
        const uint64_t stamp = BedStamp((int)i, eng.events.View()[i], eng.results.size());
        if (stamp != s_bedStamp[i]) {
            eng.UpdateBedResult((int)i);
            // The update may have written back into the event (weights).
            s_bedStamp[i] = BedStamp((int)i, eng.events.View()[i], eng.results.size());
            // A changed stamp syncs the bed's blocks whatever UpdateBedResult returned, because
            // time or length may have changed while the result did not.
            s_bedsToSync.push_back((int)i);
        } else if (inWindow(i)) {
            const bool changed = eng.UpdateBedResult((int)i);
            // Whatever the update wrote back is the state now remembered.
            s_bedStamp[i] = BedStamp((int)i, eng.events.View()[i], eng.results.size());
            if (changed)
                s_bedsToSync.push_back((int)i);
        }
    };
    if (all) {
        for (size_t i = 0; i < n; i++)
            visit(i);
    } else {
        for (size_t k = 0; k < window; k++)
            visit((first + k) % n);
    }
    if (s_bedsToSync.empty())
        return;
    // Reached when at least one bed needs syncing. The generation and the flag announce the
    // change, and the mixer's result indices are remapped once before the blocks of the collected
    // beds are synced.
    g_eventsGen.fetch_add(1);
    g_eventsMayHaveChanged = true;
    RemapMixerResultIndices();
    for (int i : s_bedsToSync)
        SyncBedBlocks(i);
}

// A request made during blocking work stays pending and is carried out on the first free frame.
void DeleteRequest()
{
    if (ui.pendingEventRemoval < 0 || BlockingWorkRuns())
        return;
    const int i = ui.pendingEventRemoval;
    // Taken before the range check, so a stale index is dropped instead of being tried again each
    // frame.
    ui.pendingEventRemoval = -1;
    if (i >= (int)eng.events.size())
        return;
    const int before = (int)eng.events.size();
    // The undo step has to hold the event, and the UI is told while the index still refers to it.
    // The mixer sync afterwards gets the count from before the removal.
    PushUndo();
    ui.OnEventDeleted(i);
    eng.DeleteEvent(i);
    SyncMixerAfterDelete({i}, before);
    ValidateAndRepairCache();
    ui.projectModified = true;
}

int LastBedWindow() { return s_lastBedWindow; }

void ResetSessionUpkeepForTests()
{
    s_lastPlayhead = -1.0f;
    s_bedStamp.clear();
    s_bedSweepAt = -1.0;
    s_bedSweepNext = 0;
    s_bedsToSync.clear();
    s_lastBedWindow = 0;
}

} // namespace FrameUpkeep
