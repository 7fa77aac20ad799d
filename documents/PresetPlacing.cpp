/*
 * Turns saved recipes and chains into timeline events at the playhead, and does the reverse step
 * of making a chain event from a timeline event. Both placing functions copy their preset out of
 * its global list, push an undo step, grow eng.events under a guard, and then have layer results
 * and caches made for pinned clips. The new indices reach the selection in ui, and the project is
 * marked as modified. Group naming and the two folder lookups stand apart from that path and
 * change nothing.
 */
#include "documents/PresetPlacing.h"

#include "audio/cache/AudioMixerState.h"
#include "casting/NamingTokens.h"
#include "library/LibraryState.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/KnownLocations.h"
#include "model/RenderCacheServices.h"
#include "model/Undo.h"
#include "documents/EventPreset.h"
#include "library/UCS.h"
#include "model/UIState.h"
#include "model/MainWindowHooks.h"
#include "platform/UserDirs.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>

std::string g_groupPresetsDirOverride;
std::string g_presetsDirOverride;

namespace {

// The first library's analysed weight of a pinned bed file (by id, else by
// path), clamped to 0..1 with NaN as 0; -1 when no library knows the file.
float PresetPlacingLibraryWeight(const std::string& fileId, const std::string& path)
{
    for (const SFXLibrary& lib : sfxLib.libraries) {
        const int i = lib.FindFileIndex(fileId, path);
        // A library that gives no index, or one outside its list, is passed over and the next one
        // is asked. The first usable hit decides, even when its weight is 0.
        if (i < 0 || i >= (int)lib.files.size())
            continue;
        const float w = lib.files[(size_t)i].weight;
        return std::isnan(w) ? 0.0f : std::clamp(w, 0.0f, 1.0f);
    }
    return -1.0f;
}

// The duration of the first layer of event ei, else `fallback`.
float PresetPlacingClipDuration(int ei, float fallback)
{
    // Held until the return, so the layers cannot be swapped by another holder of the mutex while
    // they are walked.
    std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
    for (const ResultBlock& r : eng.results.View())
        if (r.eventIdx == ei)
            return r.duration;
    // Both callers pass the event's present duration, so an event without a layer keeps the length
    // it has.
    return fallback;
}

// A chain event as a new event at `time` in `group`: the recipe's settings,
// the event's own sync offset, flags and gain.
SyncEvent PresetPlacingChainEvent(const GroupPresetEvent& ce, float time, const std::string& group)
{
    const EventPreset& r = ce.preset;
    SyncEvent e;
    e.time = time;
    e.syncOffset = ce.syncOffset;
    e.hero = ce.hero;
    e.alloy = ce.alloy;
    e.duration = r.duration;
    CopyText(e.keywords, r.keywords);
    e.shape = r.shape;
    e.intensityMode = r.intensityMode;
    e.spread = r.spread;
    e.weightCenter = r.weightCenter;
    e.intensityScale = r.intensityScale;
    e.weightOffset = r.weightOffset;
    e.weightAny = r.weightAny;
    e.alloyMorph = r.alloyMorph;
    e.pitchVariation = r.pitchVariation;
    e.reverbSend = r.reverbSend;
    e.gain = r.gain;
    e.fillLayers = r.fillLayers;
    e.scatterDensity = r.scatterDensity;
    e.scatterThrow = r.scatterThrow;
    e.scatterLength = r.scatterLength;
    e.scatterBounce = r.scatterBounce;
    e.scatterFloat = r.scatterFloat;
    e.scatterSwarmFloat = r.scatterSwarmFloat;
    e.scatterWidth = r.scatterWidth;
    e.scatterVoice = r.scatterVoice;
    e.scatterRhythm = r.scatterRhythm;
    e.scatterLife = r.scatterLife;
    e.scatterSpeed = r.scatterSpeed;
    e.scatterAttack = r.scatterAttack;
    e.scatterSounds = r.scatterSounds;
    e.groupOverride = r.groupOverride;
    e.fmtOverride = r.fmtOverride;
    CopyText(e.libFilter, r.libFilter);
    e.weight = r.weight;
    e.intensity = r.intensity;
    CopyText(e.folder, group.c_str());
    e.muted = false;
    e.locked = false;
    if (r.shape == ShapeType::Clip) {
        // The clip weight stays the default: a chain places the clip as cast.
        CopyText(e.pinnedFile, r.pinnedFile);
        e.pinnedFileId = r.pinnedFileId;
        // The pinned name and id have to be in e before this call, since e is all that it is given
        // to work on.
        ResolveExportedEventPaths(e);
        e.pinned = true;
        e.locked = true;
        e.clipSourceOffset = r.clipSourceOffset;
        e.clipSourceDuration = r.clipSourceDuration;
        e.clipFadeIn = r.clipFadeIn;
        e.clipFadeOut = r.clipFadeOut;
        e.clipPitchRate = r.clipPitchRate;
        e.clipReverse = r.clipReverse;
    } else if (r.shape == ShapeType::Bed && !r.pinnedFiles.empty()) {
        e.pinnedFiles = r.pinnedFiles;
        e.pinnedFileIds = r.pinnedFileIds;
        e.bedLayerLoop = r.bedLayerLoop;
        e.bedLayerWeight = r.bedLayerWeight;
        ResolveExportedEventPaths(e);
        e.SyncPinIds();
        e.pinned = true;
    }
    return e;
}

} // namespace

void PlaceRecipeAtPlayhead(int n)
{
    if (EditBlockedByWorker())
        return;
    if (n < 0 || n >= (int)g_eventPresets.size())
        return;
    const EventPreset recipe = g_eventPresets[(size_t)n];
    // Read once, so that the event's time and the later mixer reseat use the same position.
    const float p = ui.playhead;
    PushUndo("Place Recipe");
    int ei;
    {
        // The guard spans only the growth of eng.events. It is released before the fields are
        // written under the curve guard below.
        EventsPushGuard guard;
        ei = eng.AddEvent(p, recipe.shape, 0.5f);
    }
    {
        CurveWriteGuard curves;
        ApplyPresetToEvent(eng.events[(size_t)ei], recipe);
        // Set again after the recipe was applied, so the event sits at the playhead whatever the
        // recipe wrote.
        eng.events[(size_t)ei].time = p;
    }
    ui.SelectOnly(ei);
    ui.projectModified = true;
    SyncEvent& ev = eng.events[(size_t)ei];
    if (ev.shape == ShapeType::Bed && !ev.pinnedFiles.empty()) {
        // Weights that came with the recipe are kept; only an empty list is filled. With three
        // pinned files and one id, the first is looked up by id and path, the other two by path
        // alone.
        if (ev.bedLayerWeight.empty()) {
            ev.bedLayerWeight.resize(ev.pinnedFiles.size());
            for (size_t i = 0; i < ev.pinnedFiles.size(); i++)
                ev.bedLayerWeight[i] = PresetPlacingLibraryWeight(
                    i < ev.pinnedFileIds.size() ? ev.pinnedFileIds[i] : std::string(), ev.pinnedFiles[i]);
        }
        ev.locked = true;
        eng.UpdateBedResult(ei);
        // A bed only leaves its index here for a later recache, while the clip branch below caches
        // before it returns.
        ui.pendingRecacheEvent = ei;
    } else if (ev.shape == ShapeType::Clip && ev.pinnedFile[0]) {
        eng.UpdateClipResult(ei);
        CacheClipWaveform(eng.events[(size_t)ei].pinnedFile);
        // Has to follow UpdateClipResult, whose layer supplies the length: a recipe saying 1 s
        // whose layer lasts 2.4 s ends up as a 2.4 s event. The event is fetched by index again,
        // which stays valid even if the vector's storage moved.
        eng.events[(size_t)ei].duration = PresetPlacingClipDuration(ei, eng.events[(size_t)ei].duration);
        IncrementalCacheEvent(ei);
        ValidateAndRepairCache();
        ReseatMixerPlayhead(p);
    }
}

void PlaceChainAtPlayhead(int n)
{
    if (n < 0 || n >= (int)g_groupPresets.size())
        return;
    if (EditBlockedByWorker())
        return;
    const GroupPreset chain = g_groupPresets[(size_t)n];
    const float p = ui.playhead;
    PushUndo("Place Chain");

    std::set<std::string> used;
    for (const SyncEvent& ev : eng.events)
        if (ev.folder[0])
            used.insert(ev.folder);
    const std::string base = std::string(chain.name).substr(0, 63);
    std::string group = base;
    for (int k = 2; used.count(group); k++)
        group = (base + " " + std::to_string(k)).substr(0, 63);

    // New events are appended, so the existing indices stay as they are. With 10 events present
    // and a chain of 3, first is 10 and last is 13, and the loops below visit 10, 11 and 12.
    const int first = (int)eng.events.size();
    {
        EventsPushGuard guard;
        // An event with relTime 1.5 placed at playhead 12 gets time 13.5; its sync offset is
        // carried in its own field and not added here.
        for (const GroupPresetEvent& ce : chain.events)
            eng.events.push_back(PresetPlacingChainEvent(ce, ce.relTime + p, group));
    }
    const int last = (int)eng.events.size();
    if (ui.chainsImportAsGroup)
        ui.linkedGroups.insert(group);

    // Collects the clips that got a layer, so that the tracks are repacked once, after every clip
    // has its final length, and caching starts only after that repack.
    std::vector<int> clips;
    for (int ei = first; ei < last; ei++) {
        if (eng.events[(size_t)ei].shape != ShapeType::Clip || !eng.events[(size_t)ei].pinnedFile[0])
            continue;
        clips.push_back(ei);
        eng.UpdateClipResult(ei);
        CacheClipWaveform(eng.events[(size_t)ei].pinnedFile);
        eng.events[(size_t)ei].duration = PresetPlacingClipDuration(ei, eng.events[(size_t)ei].duration);
    }
    if (!clips.empty()) {
        eng.RepackAllTracks();
        for (int ei : clips)
            IncrementalCacheEvent(ei);
        ValidateAndRepairCache();
        ReseatMixerPlayhead(p);
    }

    // The new events replace the old selection. A chain without events leaves nothing selected and
    // the anchor where it was.
    ui.selectedEvents.clear();
    for (int ei = first; ei < last; ei++)
        ui.selectedEvents.insert(ei);
    if (last > first)
        ui.selectionAnchor = first;
    ui.projectModified = true;
}

std::string SuggestGroupName(const std::set<int>& selection, const std::set<std::string>& existing)
{
    // The tokens come from the UI's selection, which the group commands
    // always name; the argument is kept for the callers.
    (void)selection;
    std::vector<std::string> all, shared;
    CollectSelectionNamingTokens(ui.selectedEvents, all, shared);
    std::string name = UCS::recipeNameFrom(all, shared);
    if (name.empty())
        name = "Group";
    if (!existing.count(name))
        return name;
    // With "Group" and "Group 2" taken this returns "Group 3". A caller cannot rely on a free name
    // once all numbers up to 999 are used.
    for (int k = 2; k <= 999; k++) {
        const std::string next = name + " " + std::to_string(k);
        if (!existing.count(next))
            return next;
    }
    return name;
}

std::string GetGroupPresetsDir()
{
    if (!g_groupPresetsDirOverride.empty())
        return g_groupPresetsDirOverride;
    const std::string content = GetUserContentDir();
    // Without the empty check a missing home would give "/Chains", a folder at the root of the
    // file system.
    return content.empty() ? std::string() : content + "/Chains";
}

std::string GetPresetsDir()
{
    if (!g_presetsDirOverride.empty())
        return g_presetsDirOverride;
    const std::string content = GetUserContentDir();
    return content.empty() ? std::string() : content + "/Recipes";
}

GroupPresetEvent ChainEventFromEvent(const SyncEvent& event, float relTime)
{
    GroupPresetEvent ce;
    ce.preset = PresetFromEvent(event);
    ce.preset.gain = event.gain;
    // Pads a short id list with empty ids and cuts a long one, so that index i means the same file
    // in both lists: three files with one id give three ids, the last two empty.
    ce.preset.pinnedFileIds.resize(ce.preset.pinnedFiles.size());
    ce.relTime = relTime;
    ce.syncOffset = event.syncOffset;
    ce.hero = event.hero;
    ce.alloy = event.alloy;
    ce.weightAny = event.weightAny;
    return ce;
}
