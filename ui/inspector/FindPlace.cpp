// Placing library search hits on the timeline and onto the selected event.
#include "ui/inspector/FindActions.h"

#include "library/LibraryState.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "model/MainWindowHooks.h"
#include "model/RecipeServices.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/inspector/ToolFileButton.h"

#include <algorithm>
#include <cstdio>

static void SetPinnedFile(SyncEvent& ev, const std::string& path)
{
    // The stored field holds 511 bytes and its terminator.
    snprintf(ev.pinnedFile, sizeof(ev.pinnedFile), "%s", path.c_str());
    // The id is acquired from the stored field and not from path, so the two agree even when a
    // long path was cut.
    ev.pinnedFileId = GetFileResolver().Acquire(ev.pinnedFile).id;
}

// Takes the first result block of the event, or the fallback when it has none.
static float FirstResultDuration(int eventIndex, float fallback)
{
    for (const ResultBlock& r : eng.results)
        if (r.eventIdx == eventIndex)
            return r.duration;
    return fallback;
}

// Adds a Clip of 0.5 s first, then gives it the file and its real length. A negative time becomes
// 0.
void FindPlaceClipAtFile(const FindHit& hit, float time, const std::string& path)
{
    (void)hit;
    if (EditBlockedByWorker())
        return;
    int index;
    {
        EventsPushGuard guard;
        index = eng.AddEvent(std::max(time, 0.0f), ShapeType::Clip, 0.5f);
    }
    if (index < 0 || (size_t)index >= eng.events.size())
        return;
    SyncEvent& ev = eng.events[(size_t)index];
    SetPinnedFile(ev, path);
    ev.pinned = true;
    ev.locked = true;
    // The marks belong to the shown waveform, so they apply only if that is the very file being
    // placed. Marks at 1.0 and 3.5 s give an offset of 1.0, a length of 2.5 and fades of 5 ms.
    if (g_wave.path == path && g_wave.markIn >= 0.0f && g_wave.markOut > g_wave.markIn + 0.002f) {
        ev.clipSourceOffset = std::max(g_wave.markIn, 0.0f);
        ev.clipSourceDuration = std::max(g_wave.markOut - ev.clipSourceOffset, 0.02f);
        ev.clipFadeIn = ev.clipFadeOut = std::min(0.45f * ev.clipSourceDuration, 0.005f);
    }
    TryAttachEmbeddedRecipe(ev, path);
    eng.UpdateClipResult(index);
    CacheClipWaveform(eng.events[(size_t)index].pinnedFile);
    // Looked up again by index after the engine calls above, not through the earlier reference.
    SyncEvent& placed = eng.events[(size_t)index];
    placed.duration = std::max(placed.duration, 0.1f);
    placed.duration = FirstResultDuration(index, placed.duration);
    // Done once the duration is final.
    eng.RepackAllTracks();
    ui.SelectOnly(index);
    ui.pendingCacheRebuild.store(true);
    ui.projectModified = true;
}

// The time is captured by value because the callback may run after this call has returned.
void FindPlaceClipAt(const FindHit& hit, float time)
{
    FindWithFile(hit, [time](const FindHit& h, const std::string& path) { FindPlaceClipAtFile(h, time, path); });
}

void FindActOn(const FindHit& hit)
{
    if (EditBlockedByWorker())
        return;
    const int anchor = ui.selectionAnchor;
    // -1 stands for no usable anchor and leads to placing at the playhead.
    const int target = (anchor >= 0 && (size_t)anchor < eng.events.size()) ? anchor : -1;
    FindWithFile(hit, [target](const FindHit& h, const std::string& path) {
        // Checked a second time because a set's callback runs only after its assembly job, when
        // other work may have begun.
        if (EditBlockedByWorker())
            return;
        // The session may have changed while a set was being assembled.
        if (target >= 0 && (size_t)target >= eng.events.size())
            return;
        // Pushed after the refusals above, so they leave no empty undo step, and before either
        // branch changes an event.
        PushUndo("Place Sound");
        if (target < 0) {
            // The playhead is read when the callback runs, not when the hit was chosen.
            FindPlaceClipAtFile(h, ui.playhead, path);
        } else {
            SyncEvent& ev = eng.events[(size_t)target];
            if (ev.shape == ShapeType::Clip) {
                ReplaceClipAudioFile(target, path);
            } else if (ev.shape == ShapeType::Bed) {
                eng.AddBedFiles(target, {path}, &sfxLib.libraries);
                ui.pendingRecacheEvent = target;
            } else {
                ev.AddPin(path, h.fileId);
                ev.locked = false;
                ui.pendingBuild = BuildRequest::OneEvent;
                ui.pendingBuildEvent = target;
            }
        }
        ui.projectModified = true;
    });
}
