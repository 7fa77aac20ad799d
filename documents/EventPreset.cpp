/*
 * Moves settings between events and reusable recipes, and saves recipes to disk with a rendered
 * preview. Applying and capturing share the same two copy templates, so both directions carry the
 * same fields, while each caller handles the pinned file and the flags itself. Saving picks a file
 * name, writes the encoded recipe, records the locations of its pins and starts the preview, which
 * GetRecipePreviewPath locates from the recipe.
 */
#include "documents/EventPreset.h"

#include "documents/PresetPlacing.h"
#include "documents/presets/PresetFolders.h"
#include "documents/presets/RecipePreview.h"
#include "model/AtomicWriteFile.h"
#include "model/KnownLocations.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

std::vector<EventPreset> g_eventPresets;

// The settings a recipe and an event share, copied one way or the other;
// the clip settings and the pinned flag have rules of their own.
template <class From, class To>
static void EventPresetCopyShared(const From& f, To& t)
{
    // A field missing from this list is lost in both directions. Time, gain, pan and equaliser are
    // not copied, so an event keeps its own.
    CopyText(t.keywords, f.keywords);
    t.shape = f.shape;
    t.intensityMode = f.intensityMode;
    t.duration = f.duration;
    t.syncOffset = f.syncOffset;
    t.spread = f.spread;
    t.weightCenter = f.weightCenter;
    t.intensityScale = f.intensityScale;
    t.weightOffset = f.weightOffset;
    t.weightAny = f.weightAny;
    t.alloyMorph = f.alloyMorph;
    t.pitchVariation = f.pitchVariation;
    t.reverbSend = f.reverbSend;
    t.fillLayers = f.fillLayers;
    t.scatterDensity = f.scatterDensity;
    t.scatterThrow = f.scatterThrow;
    t.scatterBounce = f.scatterBounce;
    t.scatterFloat = f.scatterFloat;
    t.scatterSwarmFloat = f.scatterSwarmFloat;
    t.scatterWidth = f.scatterWidth;
    t.scatterLength = f.scatterLength;
    t.scatterVoice = f.scatterVoice;
    t.scatterSounds = f.scatterSounds;
    t.scatterRhythm = f.scatterRhythm;
    t.scatterLife = f.scatterLife;
    t.scatterSpeed = f.scatterSpeed;
    t.scatterAttack = f.scatterAttack;
    t.groupOverride = f.groupOverride;
    t.fmtOverride = f.fmtOverride;
    CopyText(t.libFilter, f.libFilter);
    t.pinnedFiles = f.pinnedFiles;
    t.pinnedFileIds = f.pinnedFileIds;
    t.bedLayerLoop = f.bedLayerLoop;
    t.bedLayerWeight = f.bedLayerWeight;
    t.weight = f.weight;
    t.intensity = f.intensity;
}

template <class From, class To>
static void EventPresetCopyClip(const From& f, To& t)
{
    // Both callers come here only for a Clip, so other shapes leave the target's clip values
    // alone.
    t.clipSourceOffset = f.clipSourceOffset;
    t.clipSourceDuration = f.clipSourceDuration;
    t.clipFadeIn = f.clipFadeIn;
    t.clipFadeOut = f.clipFadeOut;
    t.clipPitchRate = f.clipPitchRate;
    t.clipReverse = f.clipReverse;
    t.clipWeight = f.clipWeight;
}

void ApplyPresetToEvent(SyncEvent& event, const EventPreset& recipe)
{
    CopyText(event.presetName, recipe.name);
    EventPresetCopyShared(recipe, event);
    // The lists were just replaced, so the ids are matched to them again before the pinned flag is
    // derived.
    event.SyncPinIds();
    event.pinned = !event.pinnedFiles.empty();
    if (recipe.shape == ShapeType::Clip) {
        // A clip recipe without a file leaves the event's own pinned file in place, yet the event
        // is still marked pinned and locked.
        if (recipe.pinnedFile[0]) {
            CopyText(event.pinnedFile, recipe.pinnedFile);
            event.pinnedFileId = recipe.pinnedFileId;
        }
        event.pinned = true;
        event.locked = true;
        EventPresetCopyClip(recipe, event);
    } else {
        // Applying any other shape unlocks the event, even if it was locked before.
        event.locked = false;
    }
    // Runs last, when all path fields have their final text.
    ResolveExportedEventPaths(event);
}

EventPreset PresetFromEvent(const SyncEvent& event)
{
    // The name and source path stay at their defaults, for the caller to fill in.
    EventPreset recipe;
    EventPresetCopyShared(event, recipe);
    if (event.shape == ShapeType::Clip && event.pinnedFile[0]) {
        CopyText(recipe.pinnedFile, event.pinnedFile);
        recipe.pinnedFileId = event.pinnedFileId;
        EventPresetCopyClip(event, recipe);
    }
    return recipe;
}

bool SaveEventPreset(const EventPreset& recipe)
{
    const std::string dir = GetPresetsDir();
    if (dir.empty())
        return false;
    std::error_code ec;
    // The error code keeps this from throwing; its value is not checked, and the result rests on
    // the write below.
    std::filesystem::create_directories(dir, ec);
    const std::string base = PresetSaveBase(dir, recipe);
    EventPreset saved = recipe;
    // An empty base means no free name was found. The fallback name then only serves the preview,
    // as nothing is written.
    saved.sourcePath = dir + "/" + (base.empty() ? PresetSafeName(recipe.name) : base) + ".twrecipe";
    // The installed codec is used only if it can build recipes.
    const PresetCodec codec = g_presetCodec.buildRecipe ? g_presetCodec : DefaultPresetCodec();
    const bool written = !base.empty() && AtomicWriteFile(saved.sourcePath, codec.buildRecipe(recipe));
    if (base.empty())
        printf("[Presets] no free file name for the recipe \"%s\" - not saved\n", recipe.name);
    RememberLocations(PresetPinIds(recipe));
    // The audition renders even when the file could not be written: it
    // depends on the recipe alone. It is named after the file.
    RecipePreview::Start(saved);
    return written;
}

std::string GetRecipePreviewPath(const EventPreset& recipe)
{
    // A recipe read from elsewhere keeps its preview beside its file.
    const std::string preview = PresetFileBase(recipe) + "_preview.wav";
    if (!recipe.sourcePath.empty()) {
        const size_t slash = recipe.sourcePath.find_last_of('/');
        // Without a slash the preview goes in the current directory; "/a/b.twrecipe" puts it in
        // "/a/".
        return (slash == std::string::npos ? std::string(".") : recipe.sourcePath.substr(0, slash)) + "/" + preview;
    }
    const std::string dir = GetPresetsDir();
    return dir.empty() ? std::string() : dir + "/" + preview;
}
