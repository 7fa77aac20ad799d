#pragma once
// Recipes: an event's reusable settings without its place on the timeline,
// one ".twrecipe" file each in the recipes folder, placed as new events or
// applied to existing ones (the scene backgrounds, the inspector's recipes,
// the event list). RefreshEventPresets (documents/presets/PresetFolders.h)
// loads the list; the file codec lives in documents/presets/RecipeFiles.cpp.
#include "model/Curve.h"
#include "model/ShapeType.h"
#include "model/SyncEvent.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Every field but name, gain and sourcePath carries the event setting of the
// same name. The four pinned lists have one entry per pinned file when the
// program fills them; a file read from outside may leave the bed lists short.
struct EventPreset {
    char name[64] = {};
    char keywords[256] = {};
    ShapeType shape = ShapeType::Bloom;
    IntensityMode intensityMode = IntensityMode::FollowsPeak;
    float duration = 2.0f;
    float syncOffset = 0.0f;
    float spread = 0.3f;
    float weightCenter = 0.5f;
    float intensityScale = 1.0f;
    float weightOffset = 0.0f;
    bool weightAny = false;
    float alloyMorph = 1.0f;
    float pitchVariation = 0.0f;
    float reverbSend = -1.0f;
    float gain = 1.0f; // linear; only chain files store it
    int32_t fillLayers = 0;
    float scatterDensity = 20.0f;
    float scatterThrow = 1.0f;
    float scatterBounce = 0.0f;
    float scatterFloat = 0.0f;
    float scatterSwarmFloat = 1.0f;
    float scatterWidth = 0.7f;
    float scatterLength = 0.5f;
    int32_t scatterVoice = 0;
    int32_t scatterSounds = 0;
    float scatterRhythm = 0.0f;
    float scatterLife = 0.5f;
    float scatterSpeed = 0.5f;
    int32_t scatterAttack = 0;
    int32_t groupOverride = -1;
    int8_t fmtOverride = -1; // -1 automatic, 0 mono, 1 stereo
    char pinnedFile[512] = {};
    std::string pinnedFileId;
    char libFilter[512] = {};
    std::vector<std::string> pinnedFiles;
    std::vector<std::string> pinnedFileIds;
    std::vector<uint8_t> bedLayerLoop;
    std::vector<float> bedLayerWeight; // 0..1, -1 = unknown
    float clipSourceOffset = 0.0f;
    float clipSourceDuration = 0.0f;
    float clipFadeIn = -1.0f; // -1 = default fade
    float clipFadeOut = -1.0f;
    float clipPitchRate = 1.0f;
    bool clipReverse = false;
    float clipWeight = -1.0f; // negative = unset
    Curve weight{};
    Curve intensity{};
    std::string sourcePath; // the file it was read from; empty for a recipe made in memory
};

// The recipes, sorted by name.
extern std::vector<EventPreset> g_eventPresets;

// Copies the recipe's settings onto the event: presetName = the recipe's
// name, the pinned lists, curves and clip settings, locked for a Clip recipe
// and unlocked for every other. The event's time, gain, mute, hero and alloy
// switches, seeds, panner, EQ and scene link stay. Curves are written: hold a
// CurveWriteGuard for an event of the session.
void ApplyPresetToEvent(SyncEvent& event, const EventPreset& recipe);

// The whole file as text; empty when it cannot be opened, is not a regular
// file, is empty or is larger than kPresetTextMaxBytes.
constexpr uint64_t kPresetTextMaxBytes = 64ull * 1024 * 1024;
std::string ReadPresetText(const std::string& path);
// Any text gives a recipe: what is missing or of the wrong type takes its
// default. pinsHaveFolders (may be null) says whether the file named any
// pinned file with folders; fileVersion (may be null) receives its version.
// Pinned files are registered with the file resolver and their paths
// replaced by where the resolver finds them now.
EventPreset ParseEventPresetText(const std::string& text, const std::string& path, bool* pinsHaveFolders,
                                 int* fileVersion);
// The recipe file's text: pinned files by bare name with id, hash and size.
std::string BuildEventPresetJSON(const EventPreset& recipe);
// Whether every pinned file of the recipe is known to the file resolver by
// content. May relink an id to the absolute path stored in the file when the
// entry has no content key yet and that file can be read.
bool PresetPinsFingerprinted(const EventPreset& recipe);
// The file ids the recipe pins: pinnedFileId first, then every non-empty
// entry of pinnedFileIds (duplicates kept).
std::vector<std::string> PresetPinIds(const EventPreset& recipe);

// Set while a recipe preview renders in the background: the folder tidy
// then deletes nothing.
extern std::atomic<bool> g_previewBaking;

// The recipe of the event as it stands; its name stays empty, its gain 1.
EventPreset PresetFromEvent(const SyncEvent& event);
// Writes the recipe into the recipes folder as "<safe name>.twrecipe"
// (PresetSafeName), replacing the file of that name only when it holds a
// recipe of the same name, else under the next free name ("<safe name> 2"...,
// PresetSaveBase); records where its pinned files are now and starts its
// preview render (after waiting for the previous one;
// documents/presets/RecipePreview.h). False with no folder, which starts no
// preview, when no name is free or when the write fails; nothing half written
// is left under the name. RefreshEventPresets then lists it. UI thread only.
bool SaveEventPreset(const EventPreset& recipe);
// Where the recipe's preview is: "<base>_preview.wav" (PresetFileBase) beside
// the file the recipe was read from, else in the recipes folder; empty
// without one.
// The file exists only once a preview rendered.
std::string GetRecipePreviewPath(const EventPreset& recipe);
