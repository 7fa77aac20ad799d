#include "documents/EventPreset.h"

#include <algorithm>
#include <cstring>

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

EventPresetStore g_eventPresetStore;

EventPreset PresetFromEvent(const SyncEvent& event)
{
    EventPreset recipe;
    CopyText(recipe.name, event.presetName);
    recipe.shape = event.shape;
    recipe.settings = event;
    return recipe;
}

bool SaveEventPreset(const EventPreset& recipe)
{
    return g_eventPresetStore.save && g_eventPresetStore.save(recipe);
}

void RefreshEventPresets()
{
    g_eventPresets = g_eventPresetStore.load ? g_eventPresetStore.load() : std::vector<EventPreset>();
    std::stable_sort(g_eventPresets.begin(), g_eventPresets.end(),
                     [](const EventPreset& a, const EventPreset& b) { return std::strcmp(a.name, b.name) < 0; });
}

std::string GetRecipePreviewPath(const EventPreset&)
{
    return std::string();
}
