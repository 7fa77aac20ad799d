// Bed events: one layer per file of the event's layer list.
#include "model/Engine.h"

// Brings the lists parallel to the layer files to their length: new entries
// are an empty id, loop 0 and weight -1 (automatic).
static void KeepBedListsInStep(SyncEvent& ev)
{
    const size_t n = ev.pinnedFiles.size();
    ev.pinnedFileIds.resize(n);
    ev.bedLayerLoop.resize(n, 0);
    ev.bedLayerWeight.resize(n, -1.0f);
}

bool Engine::UpdateBedResult(int eventIndex)
{
    if (eventIndex < 0 || (size_t)eventIndex >= events.size())
        return false;
    SyncEvent& ev = events[(size_t)eventIndex];
    if (ev.shape != ShapeType::Bed)
        return false;
    KeepBedListsInStep(ev);
    // Building the layer blocks comes with the bed editing commands.
    return false;
}
