#pragma once
// Bringing the block cache back in line with the session after edits that
// keep what blocks sound like (the rest of this family is declared for the
// session model in model/RenderCacheServices.h). UI thread or a blocking job.
#include <cstdint>
#include <vector>

// Updates a Bed event's blocks in place (moved, re-faded, or lengthened within
// the plan they hold); whatever cannot be done in place becomes a background
// re-render of the whole event. Leaves an event the clip recache worker holds.
void SyncBedBlocks(int eventIndex);
// Removes the blocks of deleted events (indices before any deletion, out of
// oldEventCount), renumbers the rest and balances the gains; the callers
// validate afterwards.
void SyncMixerAfterDelete(const std::vector<int>& deletedEvents, int oldEventCount);
// A declutter-only rebuild: recomputes the arrangement curves and offsets
// and pushes them into the cached blocks, rebalancing the gains, without
// rendering anything.
void ReapplyDeclutter();
// After a layout change (buses reordered, re-routed, their targets changed):
// repacks the rows, gives every layer its global track again and moves each
// cached block onto its layer's bus and loudness target, without rendering.
void ResyncCacheToLayout();

// The per-bus values of a bus leaving the layout (a removal, or a step undone
// or redone away), kept by busId so an undo that brings the bus back gives
// them back (FollowBusesAfterRestore). The newest 64 are kept.
struct RemovedBusSides {
    int32_t busId = -1;
    float gain = 1.0f, send = 0.2f, lufs = -24.0f;
    bool mute = false, solo = false, shown = true;
};
void RememberRemovedBus(const RemovedBusSides& sides);
