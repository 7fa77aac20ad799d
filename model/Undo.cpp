#include "model/Undo.h"

#include "model/InitOrder.h"
#include "model/MainWindowHooks.h"
#include "model/PictureServices.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"

#include <unordered_set>
#include <utility>

std::deque<UndoSnapshot> g_undoStack TW_INIT_ORDER(TW_INIT_UNDO);
std::deque<UndoSnapshot> g_redoStack TW_INIT_ORDER(TW_INIT_UNDO);
std::atomic<int32_t> g_eventsGen{0};
std::atomic<int32_t> g_eventEQGen{0};
bool g_pictureUndoSwap = false;

static int64_t EventBytes(const SyncEvent& ev)
{
    int64_t n = 0;
    for (const SyncEvent& b : ev.bounceSource)
        n += (int64_t)sizeof(SyncEvent) + EventBytes(b);
    return n;
}

static int64_t ResultExtraBytes(const ResultBlock& r)
{
    return (int64_t)(r.fillChunks.size() * sizeof(ResultBlock::FillChunkInfo) +
                     r.scatterSources.size() * sizeof(ScatterSource) +
                     r.scatterSlices.size() * sizeof(Scatter::Slice) +
                     r.scatterHits.size() * sizeof(ScatterHit) +
                     r.history.size() * sizeof(ResultBlock::LayerSnapshot));
}

static std::string CurrentPicturePath()
{
    return ui.pictureSwapPath.empty() ? ui.videoPath : ui.pictureSwapPath;
}

UndoSnapshot CaptureSnapshot(bool withPicture)
{
    UndoSnapshot s;
    s.events = eng.events;
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        s.results = eng.results;
    }
    s.userShapes = eng.userShapes;
    s.bannedFiles = eng.bannedFiles;
    s.bannedFileIds = eng.bannedFileIds;
    s.scenes = eng.scenes;
    s.trackLayout = eng.trackLayout;
    s.built = eng.built;
    if (withPicture) {
        s.hasPicture = true;
        s.picturePath = CurrentPicturePath();
        if (!ui.pictureSwapPath.empty())
            s.pictureStart = ui.pictureSwapStart;
        else
            s.pictureStart = PictureLoaded() ? PictureOffset() : 0.0f;
        s.workAreaIn = ui.workAreaIn;
        s.workAreaOut = ui.workAreaOut;
        s.totalDuration = eng.totalDuration;
        s.conformHistory = eng.conformHistory;
        s.pictureEdl = eng.pictureEdl;
    }

    int64_t bytes = (int64_t)sizeof(UndoSnapshot);
    bytes += (int64_t)(s.events.size() * sizeof(SyncEvent) + s.results.size() * sizeof(ResultBlock) +
                       s.scenes.size() * sizeof(Scene) + s.userShapes.size() * sizeof(UserShape));
    for (const SyncEvent& ev : s.events)
        bytes += EventBytes(ev);
    for (const ResultBlock& r : s.results)
        bytes += ResultExtraBytes(r);
    s.bytes = bytes;
    return s;
}

int64_t UndoShapeAudioBytes()
{
    std::unordered_set<const ShapeAudio*> seen;
    int64_t total = 0;
    for (const auto* stack : {&g_undoStack, &g_redoStack})
        for (const UndoSnapshot& s : *stack)
            for (const SyncEvent& ev : s.events)
                for (const auto& mem : ev.shapeMemory) {
                    if (!mem || !mem->audio)
                        continue;
                    if (seen.insert(mem->audio.get()).second)
                        total += ShapeAudioBytes(*mem->audio);
                }
    return total;
}

static bool UndoHoldsShapeMemory()
{
    for (const UndoSnapshot& s : g_undoStack)
        for (const SyncEvent& ev : s.events)
            if (!ev.shapeMemory.empty())
                return true;
    return false;
}

void TrimUndo()
{
    auto sumBytes = []() {
        int64_t t = 0;
        for (const UndoSnapshot& s : g_undoStack)
            t += s.bytes;
        return t;
    };
    const bool shapes = UndoHoldsShapeMemory();
    int64_t total = sumBytes() + (shapes ? UndoShapeAudioBytes() : 0);
    while (!g_undoStack.empty() &&
           ((int)g_undoStack.size() > kUndoMaxSnapshots ||
            (total > kUndoMaxBytes && (int)g_undoStack.size() >= kUndoMinKeep))) {
        total -= g_undoStack.front().bytes;
        g_undoStack.pop_front();
        // Audio shared with the dropped step may still be held by others.
        if (shapes)
            total = sumBytes() + UndoShapeAudioBytes();
    }
}

void PushUndoSnapshot(UndoSnapshot&& snapshot)
{
    g_undoStack.push_back(std::move(snapshot));
    g_eventsGen.fetch_add(1);
    TrimUndo();
    g_redoStack.clear();
    ui.projectModified = true;
}

void PushUndo()
{
    PushUndoSnapshot(CaptureSnapshot(false));
}

void RestoreSnapshot(const UndoSnapshot& s)
{
    // Copy outside the cache mutex: the audio thread only tries it, so it is
    // held just for the swap. The old events are freed after unlocking.
    std::vector<SyncEvent> events = s.events;
    LockMixerCache();
    eng.events.swap(events);
    g_eventEQGen.fetch_add(1);
    g_eventsGen.fetch_add(1);
    ClearMixerBlockEventPointers();
    UnlockMixerCache();
    events.clear();

    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        eng.results = s.results;
    }
    eng.userShapes = s.userShapes;
    {
        std::lock_guard<std::mutex> lock(eng.banMutex);
        eng.bannedFiles = s.bannedFiles;
        eng.bannedFileIds = s.bannedFileIds;
    }
    eng.scenes = s.scenes;
    eng.trackLayout = s.trackLayout;
    eng.built = s.built;

    if (!s.hasPicture)
        return;
    ui.workAreaIn = s.workAreaIn;
    ui.workAreaOut = s.workAreaOut;
    eng.totalDuration = s.totalDuration;
    eng.conformHistory = s.conformHistory;
    eng.pictureEdl = s.pictureEdl;
    if (s.picturePath == CurrentPicturePath()) {
        if (PictureLoaded())
            SetPictureOffset(s.pictureStart);
    } else {
        ui.pictureSwapPath = s.picturePath;
        ui.pictureSwapStart = s.pictureStart;
        g_pictureUndoSwap = true;
    }
}

// Work queued against the state being left behind no longer applies.
static void CancelPendingWork()
{
    if (ui.pendingBuild == 3 || ui.pendingBuild == 4)
        ui.pendingBuild = 0;
    ui.pendingBuildEvent = -1;
    ui.pendingBuildEvents.clear();
    ResetTimelineDrag();
    CancelPendingEventCache();
}

static bool Step(std::deque<UndoSnapshot>& from, std::deque<UndoSnapshot>& to, const char* label)
{
    if (from.empty() || EditBlockedByWorker())
        return false;
    CancelPendingWork();
    to.push_back(CaptureSnapshot(from.back().hasPicture));
    RestoreSnapshot(from.back());
    from.pop_back();
    ui.projectModified = true;
    ui.selectedEvents.clear();
    ui.selectionAnchor = -1;
    ui.secondaryEvent = -1;
    if (eng.built)
        SyncCacheAfterStateRestore();
    StatusDone(label);
    ui.statusSeconds = 1.5f;
    return true;
}

bool Undo() { return Step(g_undoStack, g_redoStack, "Undo"); }
bool Redo() { return Step(g_redoStack, g_undoStack, "Redo"); }

void ClearUndoHistory()
{
    g_undoStack.clear();
    g_redoStack.clear();
}
