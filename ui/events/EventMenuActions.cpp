// The event context menu's commands over the selection. Each records its undo
// step first; the render cache follows through the menu's services.
#include "ui/events/EventContextMenu.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CacheSync.h"
#include "audio/generators/FillRepick.h"
#include "casting/NamingTokens.h"
#include "documents/PresetPlacing.h"
#include "documents/presets/ManifestForClip.h"
#include "library/AudioTraceFile.h"
#include "library/UCS.h"
#include "model/AlloyToggle.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "model/GeneratorServices.h"
#include "model/InspectorServices.h"
#include "model/MainWindowHooks.h"
#include "model/RecipeServices.h"
#include "model/RenderCacheServices.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/Files.h"
#include "ui/jobs/MainWindowJobs.h"
#include "ui/picture/TraceSound.h"
#include "ui/widgets/MainWindowServices.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace EventMenu {

// The static is built on the first call and shared from then on. The wrappers below fetch it anew
// on each call, so a field that a test sets or clears takes effect at the next command.
Services& GetServices()
{
    static Services s_services;
    return s_services;
}

namespace {

// [SECTION] services with their defaults

void EmRecache(int i)
{
    auto& s = GetServices();
    s.recache ? s.recache(i) : IncrementalCacheEvent(i);
}

void EmValidate()
{
    auto& s = GetServices();
    s.validateCache ? s.validateCache() : ValidateAndRepairCache();
}

void EmReseek()
{
    auto& s = GetServices();
    s.reseek ? s.reseek() : ReseatMixerPlayhead(ui.playhead);
}

void EmDelete(const std::vector<int>& order)
{
    auto& s = GetServices();
    if (s.deleteEvents)
        s.deleteEvents(order);
    else
        DeleteEventsAndSync(order);
}

bool EmSavePrefs()
{
    auto& s = GetServices();
    return s.savePrefs ? s.savePrefs() : SavePrefs();
}

// UnbounceToSource hands this to PlanUnbounce as its presence test, so the plan itself never
// touches the disk.
bool EmUsable(const std::string& path)
{
    auto& s = GetServices();
    return s.fileUsable ? s.fileUsable(path) : Files::IsRegularFile(path);
}

// The selection holds plain indices, which can outlive the events they named. The loops in this
// file test each index here before using it on eng.events.
bool EmValid(int i) { return i >= 0 && i < (int)eng.events.size(); }

// snprintf cuts at size - 1 bytes and still writes the terminator, so a long name is shortened
// instead of overrunning the fixed field.
void EmCopyText(char* dst, size_t size, const std::string& src)
{
    snprintf(dst, size, "%s", src.c_str());
}

void EmSay(const std::string& text, float seconds)
{
    ui.statusText = text;
    ui.statusSeconds = seconds;
}

// The selection's events afterwards become the given ones, the first the anchor.
void EmSelectOnly(const std::vector<int>& events)
{
    ui.selectedEvents.clear();
    for (int i : events)
        ui.selectedEvents.insert(i);
    // The anchor is an event index, with -1 for none. An empty list therefore clears both the
    // selection and the anchor.
    ui.selectionAnchor = events.empty() ? -1 : events.front();
    ui.selectionChanged = true;
}

// Only ever lengthens the timeline, and leaves one second of room after the new end: with a total
// of 10, an end of 12.5 gives 13.5, while 9.8 changes nothing. The finite test keeps an infinite
// end from becoming the session's length.
void EmGrowTimelineTo(float end)
{
    if (std::isfinite(end) && end > eng.totalDuration)
        eng.totalDuration = end + 1.0f;
}

// Deletes the clip an unbounce replaces (the caller recorded the undo step).
void EmDeleteClip(int ei) { EmDelete({ei}); }

// Marks the project unsaved and signals that the events may differ. The commands call it last,
// once their edits are in place.
void EmSessionChanged()
{
    ui.projectModified = true;
    g_eventsMayHaveChanged = true;
}

} // namespace

// [SECTION] snapshot

bool ClipHasManifest(const std::string& path)
{
    if (path.empty())
        return false;
    // Failed reads are remembered as false too, so a path is looked up in its file once for as
    // long as its entry stays in the memo.
    auto it = g_clipManifestMemo.find(path);
    if (it != g_clipManifestMemo.end())
        return it->second;
    RenderManifest manifest;
    auto& s = GetServices();
    const bool found = (s.readManifest ? s.readManifest(path, manifest) : ReadManifestForClip(path, manifest)) &&
                       !manifest.events.empty();
    g_clipManifestMemo[path] = found;
    return found;
}

// Copies plain values out of the session so that BuildModel can work without the engine. Stale
// indices are skipped, so the snapshot may list fewer events than the UI selection holds.
Snapshot TakeSnapshot(Popup popup)
{
    Snapshot s;
    s.popup = popup;
    s.built = eng.built;
    s.busy = ui.busyRunning.load(std::memory_order_relaxed);
    s.exporting = ui.exportRunning.load(std::memory_order_relaxed);
    const std::vector<SyncEvent>& events = eng.events.View();
    for (int i : ui.selectedEvents) {
        if (!EmValid(i))
            continue;
        const SyncEvent& ev = events[(size_t)i];
        SelectedEvent e;
        e.shape = ev.shape;
        e.conformFlags = ev.conformFlags;
        e.locked = ev.locked;
        e.hero = ev.hero;
        e.alloy = ev.alloy;
        e.hasFile = ev.pinnedFile[0] != 0;
        e.hasFolder = ev.folder[0] != 0;
        e.hasBounceSource = !ev.bounceSource.empty();
        s.selected.push_back(e);
    }
    // Only the Unbounce to Source row asks about a manifest, and it needs exactly one Clip. Larger
    // selections are spared the file read.
    if (s.selected.size() == 1 && s.selected[0].shape == ShapeType::Clip && s.selected[0].hasFile)
        s.selected[0].hasManifest = ClipHasManifest(events[(size_t)*ui.selectedEvents.begin()].pinnedFile);
    // A blocking job owns the layers: the re-pick item is not offered then.
    if (popup == Popup::Waveform && !s.busy) {
        const LayerList& rs = eng.results.View();
        const int b = ui.menuFillBlock, c = ui.menuFillChunk;
        if (b >= 0 && b < (int)rs.size()) {
            const ResultBlock& r = rs[(size_t)b];
            // The offer needs a Fill layer that does not loop, a chunk index inside it, and an
            // owning event that is part of the selection. If one of these fails, the snapshot
            // keeps its defaults and the row stays hidden.
            if (r.procMode == ProcMode::Fill && !r.fillLoop && c >= 0 && c < (int)r.fillChunks.size() &&
                ui.selectedEvents.count(r.eventIdx) && EmValid(r.eventIdx)) {
                s.fillChunkOffered = true;
                s.fillEventLocked = events[(size_t)r.eventIdx].locked;
                // The label counts from one: chunk index 0 of 4 is shown as 1 of 4.
                s.chunkNumber = c + 1;
                s.chunkCount = (int32_t)r.fillChunks.size();
            }
        }
    }
    return s;
}

// [SECTION] commands

void MarkOK()
{
    PushUndo();
    for (int i : ui.selectedEvents)
        if (EmValid(i)) {
            // BuildModel counts an event as flagged while conformFlags is not zero, so clearing it
            // also takes the Mark OK and Fit to Cut rows away for these events.
            eng.events[(size_t)i].conformFlags = 0;
            eng.events[(size_t)i].conformSig = 0;
        }
    EmSessionChanged();
}

// On for every selected event unless all have it already, then off: one step.
static void EmToggleFlag(bool SyncEvent::*flag)
{
    // The target state is settled before the first write, because the second loop changes the very
    // flags it is read from. With locks {on, off}, all is false and both become on; a second call
    // finds both on and turns both off.
    bool all = !ui.selectedEvents.empty();
    for (int i : ui.selectedEvents)
        if (EmValid(i))
            all &= eng.events.View()[(size_t)i].*flag;
    PushUndo();
    for (int i : ui.selectedEvents)
        if (EmValid(i))
            eng.events[(size_t)i].*flag = !all;
}

void ToggleLock()
{
    EmToggleFlag(&SyncEvent::locked);
    EmSessionChanged();
}

void ToggleHero()
{
    EmToggleFlag(&SyncEvent::hero);
    // The hero flag also asks for a rearranging build, which the lock flag does not need here.
    ui.pendingBuild = BuildRequest::Rearrange;
    EmSessionChanged();
}

void Rebuild()
{
    // Splits the selection in two: Clips are refreshed right here, the other shapes are left to a
    // build requested at the end. A selection of both kinds goes through both paths under one undo
    // step.
    const RebuildPlan plan = PlanRebuild(eng.events.View(), ui.selectedEvents);
    PushUndo("Rebuild");
    for (int i : plan.clips) {
        eng.UpdateClipResult(i);
        // The lock is taken after UpdateClipResult and only while the list is searched. The first
        // layer belonging to the event gives its duration; if there is none, the old duration
        // stays.
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        for (const ResultBlock& r : eng.results.View())
            if (r.eventIdx == i) {
                eng.events[(size_t)i].duration = r.duration;
                break;
            }
    }
    for (int i : plan.others) {
        SyncEvent& ev = eng.events[(size_t)i];
        // Rebuild overrides the lock for the shapes that will be built again, and they stay
        // unlocked afterwards.
        ev.locked = false;
        if (ev.shape == ShapeType::Scatter)
            ev.scatterSeed = 0; // the next build draws a new seed
    }
    // The cache work runs after all Clips have their new layers and durations: each event is
    // cached again, then the cache as a whole is checked, and last the mixer is moved back to the
    // playhead.
    if (!plan.clips.empty()) {
        for (int i : plan.clips)
            EmRecache(i);
        EmValidate();
        EmReseek();
    }
    // The kinds come from PlanRebuild. Kinds 3 and 4 imply that others is not empty, so front()
    // has an element; kind 0 leaves any pending build request as it was.
    if (plan.buildKind == 3) {
        ui.pendingBuild = BuildRequest::OneEvent;
        ui.pendingBuildEvent = plan.others.front();
    } else if (plan.buildKind == 4) {
        ui.pendingBuild = BuildRequest::EventList;
        ui.pendingBuildEvents = plan.others;
    }
    EmSessionChanged();
}

void ToggleAlloy(bool wasChecked)
{
    // The set is copied into a vector, the form the service takes. The tick means that every
    // eligible event has alloy, so a mixed selection arrives unticked and is switched on as a
    // whole.
    const std::vector<int> events(ui.selectedEvents.begin(), ui.selectedEvents.end());
    auto& s = GetServices();
    if (s.toggleAlloy)
        s.toggleAlloy(events, !wasChecked);
    else
        ToggleAlloyFor(events, !wasChecked);
}

bool TraceIntoNewEvent()
{
    if (ui.selectedEvents.size() != 1)
        return false;
    const int ci = *ui.selectedEvents.begin();
    if (!EmValid(ci) || eng.events.View()[(size_t)ci].shape != ShapeType::Clip)
        return false;
    // The event is copied by value because the callback runs later, when the original may have
    // been edited, moved or deleted. The placing below uses the time, offset and folder from the
    // moment of the command.
    const SyncEvent clip = eng.events.View()[(size_t)ci];
    const std::string path = clip.pinnedFile;
    // A negative offset would start before the file, so it is clamped to 0. A source duration of 0
    // or less counts as unset, and the event's length on the timeline is traced instead.
    const float start = std::max(0.0f, clip.clipSourceOffset);
    const float length = clip.clipSourceDuration > 0.0f ? clip.clipSourceDuration : clip.duration;
    const auto& s = GetServices();
    // The file is read on the trace worker; the frame places the Contour and
    // silences the clip when it lands, in the order the menu did at once.
    return StartTraceSound(path, start, length, s.traceFile, [ci, clip](const AudioTrace::Result& r) {
        // The index was valid at the start of the trace, but the user could go on editing since.
        // It must still be in range and still name a Clip before anything is placed or muted.
        if (!EmValid(ci) || eng.events.View()[(size_t)ci].shape != ShapeType::Clip) {
            EmSay("The session changed while tracing: trace again", 4.0f);
            return;
        }
        if (!r.valid) {
            EmSay("Nothing to trace in this Clip", 4.0f);
            return;
        }
        // time - syncOffset is the Clip's left edge, and the traced start is added to it. A Clip
        // at 10 with a sync offset of 0.5 and a traced start of 0.2 places the Contour at 9.7.
        const float at = clip.time - clip.syncOffset + r.start;
        // The placing needs the traced start, so it takes this trace rather
        // than reading the file a second time.
        auto& services = GetServices();
        const int made = services.traceIntoContour ? services.traceIntoContour(r, at, false, clip.folder)
                                                   : TraceResultIntoNewContour(r, at, false, clip.folder);
        // A negative index means no Contour was made, so the Clip must stay audible.
        if (made < 0)
            return;
        // The new Contour takes over from the clip: silence the clip at once.
        eng.events[(size_t)ci].muted = true;
        {
            // The mixer's cached blocks carry their own muted flag, so muting the event alone
            // would leave the cached audio playing. The inner scope releases the cache mutex
            // before the counters are raised.
            std::lock_guard<std::mutex> lock(mixer.cacheMutex);
            for (CachedAudio& b : mixer.blocks)
                if (b.eventIndex == ci)
                    b.muted = true;
        }
        eng.resultsGen++;
        eng.mixGeneration++;
        EmSessionChanged();
    });
}

void Group()
{
    PushUndo("Group");
    // The set gathers the folder names in use, so the suggestion can take them into account.
    // Events without a folder are left out.
    std::set<std::string> names;
    for (const SyncEvent& ev : eng.events.View())
        if (ev.folder[0])
            names.insert(ev.folder);
    const std::set<int> selection(ui.selectedEvents.begin(), ui.selectedEvents.end());
    std::string name = SuggestGroupName(selection, names);
    // The name goes through the 64-byte buffer first and is read back, so a long suggestion is cut
    // once. The events, the collapsed list and both rename fields then start from the same text
    // and still match each other.
    char folder[64];
    EmCopyText(folder, sizeof(folder), name);
    name = folder;
    for (int i : ui.selectedEvents)
        if (EmValid(i))
            EmCopyText(eng.events[(size_t)i].folder, sizeof(eng.events[(size_t)i].folder), name);
    // The new folder is listed open with its name field focused, so a better
    // name can be typed at once.
    ui.collapsedGroups.erase(name);
    ui.folderEditName = name;
    EmCopyText(ui.folderEditBuffer, sizeof(ui.folderEditBuffer), name);
    ui.folderEditOpen = true;
    ui.renamingGroup = name;
    EmCopyText(ui.groupRenameBuffer, sizeof(ui.groupRenameBuffer), name);
    ui.groupRenameFocus = true;
    EmSessionChanged();
}

void Ungroup()
{
    PushUndo("Ungroup");
    // An empty first character is what the snapshot and Group read as "no folder", so the rest of
    // the buffer need not be cleared.
    for (int i : ui.selectedEvents)
        if (EmValid(i))
            eng.events[(size_t)i].folder[0] = '\0';
    EmSessionChanged();
}

void DeleteSelected()
{
    // The highest index goes first, because each removal shifts the events behind it. With 8
    // events and the selection {2, 5, 9} the order is 5, 2: the stale 9 is dropped, and removing 5
    // leaves 2 where it was.
    const std::vector<int32_t> order = DeleteOrder(ui.selectedEvents, (int32_t)eng.events.size());
    PushUndo("Delete");
    EmDelete(std::vector<int>(order.begin(), order.end()));
    const int n = (int)eng.events.size();
    // The anchor may now point past the end, so it is pulled back to the last event: 7 with five
    // events left becomes 4. An anchor of -1 stays -1.
    ui.selectionAnchor = n == 0 ? -1 : std::min(ui.selectionAnchor, n - 1);
    EmValidate();
    EmReseek();
    EmSessionChanged();
}

// Only raises a request and edits nothing here, so this command records no undo step of its own.
void FitToCut() { g_conformFitRequest = true; }

// [SECTION] unbounce

namespace {

// The restored events' work after their layers are in: scatter takes, tracks,
// the cache, the selection.
void EmLandRestored(const std::vector<int>& added)
{
    // Expects session indices of events whose layers are already in eng.results and sorted. An
    // empty list is allowed and leaves nothing selected.
    RestoreScatterTakes(added);
    eng.RepackAllTracks();
    RecountBusRows();
    EmValidate();
    for (int i : added)
        EmRecache(i);
    EmReseek();
    ui.pendingCacheRebuild.store(true);
    EmSelectOnly(added);
    EmSessionChanged();
}

// Adds the events (times already placed) under the push guard; their indices.
std::vector<int> EmAddEvents(const std::vector<SyncEvent>& events, bool lock)
{
    std::vector<int> added;
    // The guard covers the whole loop, so it holds across every AddEvent and the overwrite that
    // follows it.
    EventsPushGuard guard;
    for (const SyncEvent& src : events) {
        // AddEvent is used to obtain a slot; its 0.5 is a placeholder that the assignment below
        // replaces along with every other field. A negative index means no event was added, and it
        // is left out of the returned list.
        const int i = eng.AddEvent(src.time, src.shape, 0.5f);
        if (i < 0)
            continue;
        SyncEvent& ev = eng.events[(size_t)i];
        ev = src;
        // The lock is set after the copy, which would otherwise overwrite it. The pin ids are
        // synced last, so they are worked out from the copied fields.
        if (lock)
            ev.locked = true;
        ev.SyncPinIds();
        added.push_back(i);
    }
    return added;
}

// True means the caller must stop. Both Unbounce commands ask before their undo step, so a refusal
// leaves the session and its history alone.
bool EmRefuseWhileBusy()
{
    if (!ui.busyRunning.load() && !ui.exportRunning.load())
        return false;
    SayEditBlocked();
    return true;
}

// Returns -1 for an empty or multiple selection, a stale index or another shape, so callers need
// only one test.
int EmOneClip()
{
    if (ui.selectedEvents.size() != 1)
        return -1;
    const int ci = *ui.selectedEvents.begin();
    return EmValid(ci) && eng.events.View()[(size_t)ci].shape == ShapeType::Clip ? ci : -1;
}

void EmAddMissingRow(const std::string& path)
{
    if (path.empty())
        return; // counted as missing, but there is no file to list
    // Rows are keyed by path. Three layers that lack the same unlisted file give one row with an
    // event count of 3, since each layer reports a path once.
    for (UIState::MissingSourceRow& row : ui.missingSourceRows)
        if (row.lastPath == path) {
            row.eventCount++;
            return;
        }
    UIState::MissingSourceRow row;
    row.lastPath = path;
    row.name = Files::BaseName(path);
    row.eventCount = 1;
    ui.missingSourceRows.push_back(row);
}

} // namespace

// Works in two halves. Everything that can refuse (a running job, no single Clip, no manifest) is
// settled first, and the plan is made while the Clip still exists. Only then come the undo step,
// the removal of the Clip and the insertion of events and layers.
bool UnbounceToSource()
{
    if (EmRefuseWhileBusy())
        return false;
    const int ci = EmOneClip();
    if (ci < 0)
        return false;
    const std::string path = eng.events.View()[(size_t)ci].pinnedFile;
    RenderManifest manifest;
    auto& s = GetServices();
    if (!(s.readManifest ? s.readManifest(path, manifest) : ReadManifestForClip(path, manifest)) ||
        manifest.events.empty())
        return false;
    // The time is read now because deleting the Clip shifts the indices: afterwards ci names
    // another event or none.
    const float t = eng.events.View()[(size_t)ci].time;
    FileResolver& resolver = GetFileResolver();
    const UnbouncePlan plan = PlanUnbounce(
        manifest, t, [&](const std::string& id) { return resolver.Resolve(id); }, EmUsable);

    PushUndo("Unbounce");
    EmDeleteClip(ci);
    const std::vector<int> added = EmAddEvents(plan.events, true);
    int layers = 0, missingLayers = 0;
    float end = -1.0f;
    // The manifest's uids may be the session's own: every restored layer gets
    // a new one, and fold members follow their target.
    std::unordered_map<int32_t, int32_t> newUid;
    // All new uids are handed out before any layer is added, since a fold target may come later in
    // the list than its member. If the manifest has uids 7 and 9 and the counter stands at 100,
    // they become 100 and 101, and a fold target of 7 turns into 100.
    for (const UnbounceLayer& l : plan.layers)
        newUid[l.result.uid] = g_nextResultUid.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        for (const UnbounceLayer& l : plan.layers) {
            if ((size_t)l.result.eventIdx >= added.size())
                continue;
            ResultBlock r = l.result;
            r.eventIdx = added[(size_t)l.result.eventIdx];
            r.uid = newUid[l.result.uid];
            if (r.foldTarget >= 0) {
                auto it = newUid.find(r.foldTarget);
                // A target that is not among the restored layers would point at nothing or at a
                // stranger in the session, so the link is dropped with -1.
                r.foldTarget = it != newUid.end() ? it->second : -1;
            }
            r.sourceMissing = !l.missing.empty();
            // A layer lacking a source is still added, but muted and marked, so its place on the
            // timeline is kept. It counts towards missingLayers and not towards layers.
            if (l.missing.empty()) {
                CacheClipWaveform(r.filepath);
                layers++;
            } else {
                r.muted = true;
                missingLayers++;
                for (const std::string& m : l.missing)
                    EmAddMissingRow(m);
            }
            end = std::max(end, r.startTime + r.duration);
            eng.results.push_back(std::move(r));
        }
        // Sorting, the published count and the built flag follow under the same lock as the
        // insertions, so a thread that takes the mutex sees them in agreement.
        eng.SortResultByStart();
        eng.resultCount.store((int32_t)eng.results.size(), std::memory_order_relaxed);
        eng.resultsGen++;
        eng.built = !eng.results.empty();
    }
    // An event can reach beyond its layers, or have none, so the events are measured as well
    // before the timeline grows.
    for (int i : added) {
        const SyncEvent& ev = eng.events.View()[(size_t)i];
        end = std::max(end, ev.time - ev.syncOffset + ev.duration);
    }
    EmGrowTimelineTo(end);
    EmLandRestored(added);
    const std::string message = UnbounceMessage((int)added.size(), layers, missingLayers, plan.layoutNote);
    if (missingLayers > 0)
        StatusAttention(message);
    else
        ui.statusText = message;
    ui.statusSeconds = 6.0f;
    return true;
}

// Restores the events stored in the Clip and has their sound made again, where UnbounceToSource
// brings back the rendered layers themselves.
bool UnbounceToRecipe()
{
    if (EmRefuseWhileBusy())
        return false;
    const int ci = EmOneClip();
    if (ci < 0)
        return false;
    // A Clip that carries no recipe gets one attempt to take it from its own file. The second test
    // decides whether that worked.
    if (eng.events.View()[(size_t)ci].bounceSource.empty())
        TryAttachEmbeddedRecipe(eng.events[(size_t)ci], eng.events.View()[(size_t)ci].pinnedFile);
    if (eng.events.View()[(size_t)ci].bounceSource.empty())
        return false;
    const float t = eng.events.View()[(size_t)ci].time;
    // A copy, because the stored recipe goes away with the Clip. Its times count from the Clip: an
    // event at 0.5 in a Clip at 12 lands at 12.5.
    std::vector<SyncEvent> recipe = eng.events.View()[(size_t)ci].bounceSource;
    for (SyncEvent& e : recipe)
        e.time += t;
    PushUndo("Unbounce");
    EmDeleteClip(ci);
    // The events keep the lock state they were stored with, since most shapes still have to be
    // cast.
    const std::vector<int> added = EmAddEvents(recipe, false);
    // Bed and Clip events get their layers at once in the loop below; the other shapes are
    // collected here for one build request.
    std::vector<int32_t> toCast;
    for (int i : added) {
        const SyncEvent& ev = eng.events.View()[(size_t)i];
        EmGrowTimelineTo(ev.time - ev.syncOffset + ev.duration);
        if (ev.shape == ShapeType::Bed) {
            eng.UpdateBedResult(i);
        } else if (ev.shape == ShapeType::Clip) {
            eng.GrowTimelineForClip(i);
            eng.UpdateClipResult(i);
            eng.TakeClipLayerDuration(i);
        } else {
            toCast.push_back(i);
        }
    }
    // A separate pass, so that caching starts only after every Bed and Clip layer has been
    // updated.
    for (int i : added)
        if (eng.events.View()[(size_t)i].shape == ShapeType::Clip)
            EmRecache(i);
    eng.RepackAllTracks();
    EmValidate();
    if (!toCast.empty()) {
        ui.pendingBuild = BuildRequest::EventList;
        ui.pendingBuildEvents = toCast;
    }
    EmReseek();
    ui.pendingCacheRebuild.store(true);
    EmSelectOnly(added);
    EmSessionChanged();
    return true;
}

// [SECTION] variations

namespace {

// The order is also the button's cycle: 1, 2, 6, 8, 12, 4 and back to 1. The two arrays are
// matched by position, and the assert checks only their lengths, so a new entry must go to the
// same place in both.
constexpr int32_t kChVals[] = {1, 2, 6, 8, 12, 4};
constexpr const char* kChNames[] = {"Mono", "Stereo", "5.1", "7.1", "7.1.4", "AmbiX"};
static_assert(std::size(kChVals) == std::size(kChNames), "one name per channel count");

} // namespace

std::string DefaultVariationName()
{
    std::vector<std::string> all, shared;
    CollectSelectionNamingTokens(ui.selectedEvents, all, shared);
    const std::string base = UCS::variationBaseFrom(all, shared);
    std::string shape;
    // The first selected event supplies the shape name, which VariationName uses only when the
    // shared tokens give no base. A user shape whose index is out of range falls back to the
    // built-in shape's name.
    if (!ui.selectedEvents.empty() && EmValid(*ui.selectedEvents.begin())) {
        const SyncEvent& ev = eng.events.View()[(size_t)*ui.selectedEvents.begin()];
        if (ev.userShapeIdx >= 0 && ev.userShapeIdx < (int)eng.userShapes.size())
            shape = eng.userShapes[(size_t)ev.userShapeIdx].name;
        else
            shape = ShapeName(ev.shape);
    }
    return VariationName(base, shape);
}

bool StartVariations(const char* name)
{
    if (!name || !*name)
        return false;
    // The folder name is cleaned again by the request; "." and ".." never
    // reach it.
    const std::string clean = VariationName(name, "variation");
    auto& s = GetServices();
    return s.requestVariations ? s.requestVariations(clean.c_str())
                               : MainWindowJobs::RequestExportVariations(clean.c_str());
}

// An unknown rate reads as 48 kHz, and the cycle below turns such a rate into 48000, so label and
// setting agree after one press.
const char* VarSampleRateLabel(int rate)
{
    return rate == 44100 ? "44.1 kHz" : rate == 96000 ? "96 kHz" : "48 kHz";
}

const char* VarChannelsLabel(int channels)
{
    for (size_t k = 0; k < std::size(kChVals); k++)
        if (kChVals[k] == channels)
            return kChNames[k];
    return "Stereo";
}

void CycleVarSampleRate()
{
    const int r = ui.varSampleRate;
    ui.varSampleRate = r == 44100 ? 48000 : r == 48000 ? 96000 : r == 96000 ? 44100 : 48000;
    EmSavePrefs();
}

// Any depth other than 16 goes to 16, so an odd stored value is back in the pair after one press.
void CycleVarBitDepth()
{
    ui.varBitDepth = ui.varBitDepth == 16 ? 24 : 16;
    EmSavePrefs();
}

void CycleVarChannels()
{
    size_t k = 1; // an unknown count reads Stereo
    for (size_t j = 0; j < std::size(kChVals); j++)
        if (kChVals[j] == ui.varChannels)
            k = j;
    // The modulo wraps the last entry to the first: from 4 at index 5, (5 + 1) % 6 is 0, which
    // gives 1.
    ui.varChannels = kChVals[(k + 1) % std::size(kChVals)];
    EmSavePrefs();
}

void SaveVarPrefs() { EmSavePrefs(); }

void StepVarCount(int direction)
{
    // The value is clamped before the step, so the sum cannot overflow. At 999, "+" computes 998 +
    // 1 and stays; at 1, "-" computes 2 - 1 and stays. A direction of 0 counts as "-".
    ui.varCount = direction > 0 ? std::min(ui.varCount, 998) + 1 : std::max(ui.varCount, 2) - 1;
    EmSavePrefs();
}

} // namespace EventMenu
