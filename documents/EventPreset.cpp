#include "documents/EventPreset.h"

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
