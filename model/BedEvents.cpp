// Bed events: one fill layer per file of the event's layer list, each playing
// for the whole event and overlapping the neighbours by a short crossfade.
#include "model/Engine.h"

#include "model/EditCommands.h"
#include "model/FileResolver.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/SoundFile.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/Files.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <mutex>

// Sizes the lists that run parallel to pinnedFiles, so one index serves all of them. A new layer
// gets an empty id, no loop and weight -1, which means not yet known; surplus entries at the end
// are dropped.
void KeepBedListsInStep(SyncEvent& ev)
{
    const size_t n = ev.pinnedFiles.size();
    ev.pinnedFileIds.resize(n);
    ev.bedLayerLoop.resize(n, 0);
    ev.bedLayerWeight.resize(n, -1.0f);
}

// 1 for a file of two or more channels, 0 for mono or a file that does not open.
static int32_t FileFormat(const std::string& path)
{
    SoundFileReader f(path);
    return f.sf && f.info.channels >= 2 ? 1 : 0;
}

// Brings the event's result blocks in line with its layer list: strays go, missing layers are
// added, timing is updated and the order restored. Blocks that still match are kept, and with them
// their other settings. Returns true when something changed that needs a repack; weights and fades
// are written without counting as a change.
bool Engine::UpdateBedResult(int eventIndex)
{
    if (eventIndex < 0 || (size_t)eventIndex >= events.size())
        return false;
    SyncEvent& ev = events[(size_t)eventIndex];
    if (ev.shape != ShapeType::Bed)
        return false;
    KeepBedListsInStep(ev);
    const size_t layers = ev.pinnedFiles.size();
    ev.pinned = layers > 0;

    for (size_t k = 0; k < layers; k++) {
        if (ev.pinnedFileIds[k].empty())
            continue;
        // A file may have moved since it was pinned; the id finds its present path, and the old
        // path stays when nothing is found.
        std::string now = GetFileResolver().ResolveWithHint(ev.pinnedFileIds[k], ev.pinnedFiles[k]);
        if (!now.empty())
            ev.pinnedFiles[k] = now;
    }

    const float frame = fps > 0.0f ? 1.0f / fps : 0.04f;
    // A corrupt crossfade or length (a billion frames) must not make layers
    // of years: both stay within the timeline plus its margin.
    const float maxSpan = MaxSpan();
    // A scene-linked bed fades over its own number of frames, any other over one. At 25 fps, 6
    // frames give 0.24 s; a negative count is taken as 0.
    const float xf = std::min(ev.sceneLink >= 0 ? (float)std::max(ev.sceneCrossfade, 0) * frame : frame, maxSpan);
    float span = std::min(ev.duration + xf, maxSpan);
    // Written as a negated test so that a NaN length also ends up at 0.05 s.
    if (!(span >= 0.05f))
        span = 0.05f;
    const float start = ev.time - ev.syncOffset;

    std::lock_guard<std::recursive_mutex> lock(resultsMutex);
    bool changed = false;

    // An empty id never matches, so blocks without an id are judged by their path alone.
    auto isLayerId = [&](const std::string& id) {
        return !id.empty() && std::find(ev.pinnedFileIds.begin(), ev.pinnedFileIds.end(), id) != ev.pinnedFileIds.end();
    };
    auto isLayerPath = [&](const std::string& p) {
        return std::find(ev.pinnedFiles.begin(), ev.pinnedFiles.end(), p) != ev.pinnedFiles.end();
    };
    const size_t before = results.size();
    results.erase(std::remove_if(results.begin(), results.end(), [&](const ResultBlock& r) {
        return r.eventIdx == eventIndex && !isLayerId(r.fileId) && !isLayerPath(r.filepath);
    }), results.end());
    changed |= results.size() != before;

    auto findBlock = [&](size_t k) -> int {
        const std::string& id = ev.pinnedFileIds[k];
        const std::string& path = ev.pinnedFiles[k];
        for (size_t j = 0; j < results.size(); j++) {
            const ResultBlock& r = results[j];
            if (r.eventIdx == eventIndex && ((!id.empty() && r.fileId == id) || r.filepath == path))
                return (int)j;
        }
        return -1;
    };

    for (size_t k = 0; k < layers; k++) {
        int j = findBlock(k);
        if (j < 0) {
            ResultBlock nb;
            nb.eventIdx = eventIndex;
            nb.track = (int32_t)k;
            nb.procMode = ProcMode::Fill;
            nb.group = BusForEvent(ev);
            nb.name = Files::BaseName(ev.pinnedFiles[k]);
            nb.filepath = ev.pinnedFiles[k];
            nb.fileId = ev.pinnedFileIds[k];
            nb.sourceOffset = 0.0f;
            // The file is opened to count its channels only when the event doesn't dictate the
            // format.
            nb.fmt = (ev.fmtOverride == 0 || ev.fmtOverride == 1) ? ev.fmtOverride : FileFormat(nb.filepath);
            results.push_back(std::move(nb));
            j = (int)results.size() - 1;
            changed = true;
        }
        // Taken only now, because the push_back above may move the blocks in memory.
        ResultBlock& r = results[(size_t)j];
        const bool loop = ev.bedLayerLoop[k] != 0;
        // A muted block without a length is brought back; one that has a length keeps its mute.
        if (r.muted && !(r.duration > 0.0f)) {
            r.muted = false;
            changed = true;
        }
        // The negated comparison also replaces a NaN duration. Chunks laid out for the other loop
        // setting are no longer valid and are dropped.
        if (!(std::fabs(r.duration - span) <= 0.001f) || r.fillLoop != loop) {
            if (r.fillLoop != loop)
                r.fillChunks.clear();
            r.duration = span;
            r.fillLoop = loop;
            changed = true;
        }
        if (!(std::fabs(r.startTime - start) <= 0.0001f)) {
            r.startTime = start;
            changed = true;
        }
        // An unknown weight counts as 0.5 until PollWeightMeasure supplies one and calls this
        // method again.
        r.weight = ev.bedLayerWeight[k] >= 0.0f ? ev.bedLayerWeight[k] : 0.5f;
        r.fadeIn = xf;
        r.fadeOut = xf;
    }

    // Layer order within the positions the event's blocks hold.
    std::vector<size_t> slots;
    // Only these positions are rewritten, so blocks of other events stay where they are. With
    // slots 2, 5, 7 and the first two layers swapped, wanted becomes 5, 2, 7.
    for (size_t j = 0; j < results.size(); j++)
        if (results[j].eventIdx == eventIndex)
            slots.push_back(j);
    std::vector<size_t> wanted;
    std::vector<bool> taken(results.size(), false);
    for (size_t k = 0; k < layers; k++) {
        const int j = findBlock(k);
        // Two layers naming the same file find the same block; taken lists it once, so it isn't
        // moved from twice.
        if (j >= 0 && !taken[(size_t)j]) {
            taken[(size_t)j] = true;
            wanted.push_back((size_t)j);
        }
    }
    // Blocks that no layer claimed follow in their old order, which keeps wanted a permutation of
    // slots with the same length.
    for (size_t j : slots)
        if (!taken[j])
            wanted.push_back(j);
    if (wanted != slots) {
        LayerList moved;
        moved.reserve(wanted.size());
        // All blocks are moved out before any is put back; writing straight into the slots would
        // overwrite blocks still to be moved.
        for (size_t j : wanted)
            moved.push_back(std::move(results[j]));
        for (size_t s = 0; s < slots.size(); s++)
            results[slots[s]] = std::move(moved[s]);
        changed = true;
    }

    // An unchanged bed leaves resultsGen alone, so repeated calls are cheap for whatever watches
    // it.
    if (!changed)
        return false;
    RepackAllTracks();
    resultsGen++;
    built = !results.empty();
    return true;
}

// Adds a locked Bed that spans the scene and returns its index, or -1 for a bad scene index. It
// sets no layer files and makes no blocks. A scene from 10 s to 14 s gives a duration of 4 s; the
// one-frame crossfade is added later, in UpdateBedResult.
int Engine::CreateSceneBed(int sceneIndex)
{
    if (sceneIndex < 0 || (size_t)sceneIndex >= scenes.size())
        return -1;
    const Scene& sc = scenes[(size_t)sceneIndex];
    const int i = AddEvent(sc.inTime, ShapeType::Bed, 0.5f);
    // Fetched after AddEvent, since adding an event may move the others in memory.
    SyncEvent& ev = events[(size_t)i];
    ev.sceneLink = sceneIndex;
    ev.sceneFill = true;
    ev.sceneCrossfade = 1;
    ev.duration = sc.outTime - sc.inTime;
    ev.syncOffset = 0.0f;
    ev.locked = true;
    ev.intensity.fill(1.0f);
    CopyText(ev.folder, sc.name);
    return i;
}

void PlaceBedAtPlayhead()
{
    if (EditBlockedByWorker())
        return;
    // Taken before the event is added, so undo removes the bed again.
    PushUndo("Place Bed");
    int i;
    {
        // The guard covers only the insertion and ends before the new event is edited.
        EventsPushGuard guard;
        i = eng.AddEvent(ui.playhead, ShapeType::Bed, 0.5f);
    }
    eng.events[(size_t)i].locked = true;
    ui.selectedEvents.clear();
    ui.selectedEvents.insert(i);
    ui.selectionAnchor = i;
    ui.selectionChanged = true;
    ui.panelFocus = 0;
    ui.projectModified = true;
}
