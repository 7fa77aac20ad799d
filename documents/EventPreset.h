#pragma once
// Recipes: saved event settings placed as new events or applied to existing
// ones (the scene backgrounds, the inspector's recipes, the event list).
// RefreshEventPresets (documents/presets/PresetFolders.h) loads the list.
// Stand-in: the recipe file format is not built, so a recipe holds its
// settings as a whole event, and applying it copies that event's fields
// instead of the recipe keys one by one.
#include "model/ShapeType.h"
#include "model/SyncEvent.h"

#include <atomic>
#include <string>
#include <vector>

struct EventPreset {
    char name[64] = {};
    ShapeType shape = ShapeType::Fill;
    std::string path;   // the recipe file; empty for a recipe not saved
    SyncEvent settings; // every setting the recipe carries; its time is not used
};

// The recipes, sorted by name.
extern std::vector<EventPreset> g_eventPresets;

// Copies the recipe onto the event: its settings (keywords, shape, intensity
// mode, timing, curves and the rest), presetName = the recipe's name, locked
// for a Clip recipe and cleared for every other. The event's time stays.
// Curves are written: hold a CurveWriteGuard for an event of the session.
void ApplyPresetToEvent(SyncEvent& event, const EventPreset& recipe);

// What a recipe or chain parser tells about the file besides its records:
// its format version, and whether it names any of its files with folders
// (files of old versions did; they are rewritten to bare names when that
// loses nothing).
struct PresetTextInfo {
    int version = 0;
    bool namesFolders = false;
};

// The whole file as text; empty when it cannot be read.
std::string ReadPresetText(const std::string& path);
// Stand-in: reads the recipe as BuildEventPresetJSON writes it (name, shape,
// "version" and the recipe fields of an event) rather than the recipe file's
// own keys. False for text that is not a JSON object; `out` then keeps the
// defaults and `path`.
bool ParseEventPresetText(const std::string& text, const std::string& path, EventPreset& out,
                          PresetTextInfo& info);
// Stand-in: the recipe as a JSON object of its name, shape, version 2 and the
// event's recipe fields (files by bare name).
std::string BuildEventPresetJSON(const EventPreset& recipe);
// Whether every pinned file of the recipe is named without folders and known
// to the file resolver by fingerprint. Stand-in: always false, so no file is
// rewritten until the resolver's fingerprints are asked.
bool PresetPinsFingerprinted(const EventPreset& recipe);

// Set while a recipe preview renders in the background: the folder tidy
// then deletes nothing.
extern std::atomic<bool> g_previewBaking;

// The recipe of the event as it stands: its settings, shape and presetName.
EventPreset PresetFromEvent(const SyncEvent& event);
// Writes the recipe into the recipes folder as "<name>.twrecipe" (the name
// keeping only letters, digits, space, '-' and '_'), replacing a recipe of
// that file name. False with no folder or when the write fails; nothing half
// written is left under the name. RefreshEventPresets then lists it.
bool SaveEventPreset(const EventPreset& recipe);
// Where the recipe's preview would be ("<folder>/<name>_preview.wav"); empty
// without a recipes folder. The file exists only once a preview rendered.
std::string GetRecipePreviewPath(const EventPreset& recipe);
