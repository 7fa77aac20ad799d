#include "documents/EventPreset.h"

#include "documents/PresetPlacing.h"
#include "documents/presets/PresetFolders.h"
#include "model/AtomicWriteFile.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

std::vector<EventPreset> g_eventPresets;

void ApplyPresetToEvent(SyncEvent& event, const EventPreset& recipe)
{
    const float time = event.time;
    event = recipe.settings;
    event.time = time;
    event.shape = recipe.shape;
    CopyText(event.presetName, recipe.name);
    event.locked = recipe.shape == ShapeType::Clip;
}

EventPreset PresetFromEvent(const SyncEvent& event)
{
    EventPreset recipe;
    CopyText(recipe.name, event.presetName);
    recipe.shape = event.shape;
    recipe.settings = event;
    return recipe;
}

// The recipe's file name: the folder is shared with previews and temp files,
// so a name never carries a separator or a leading '-' or dot.
static std::string RecipeFileStem(const char* name)
{
    std::string s;
    for (const char* p = name; *p; p++) {
        const char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
            c == '_')
            s += c;
    }
    const size_t a = s.find_first_not_of(" -");
    if (a == std::string::npos)
        return "recipe";
    s.erase(0, a);
    s.erase(s.find_last_not_of(' ') + 1);
    return s.empty() ? "recipe" : s;
}

bool SaveEventPreset(const EventPreset& recipe)
{
    const std::string dir = GetPresetsDir();
    if (dir.empty() || !recipe.name[0])
        return false;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    EventPreset saved = recipe;
    saved.path = dir + "/" + RecipeFileStem(recipe.name) + ".twrecipe";
    const PresetCodec codec = g_presetCodec.buildRecipe ? g_presetCodec : DefaultPresetCodec();
    return AtomicWriteFile(saved.path, codec.buildRecipe(saved));
}

std::string GetRecipePreviewPath(const EventPreset& recipe)
{
    const std::string dir = GetPresetsDir();
    return dir.empty() ? std::string() : dir + "/" + PresetPreviewName(recipe.name) + ".wav";
}
