#pragma once
// Bringing the block cache back in line with the session after edits that
// keep what blocks sound like (the rest of this family is declared for the
// session model in model/RenderCacheServices.h). UI thread or a blocking job.
#include <cstdint>
#include <functional>
#include <vector>

// Updates a Bed event's blocks in place (moved, re-faded, or lengthened within
// the plan they hold); whatever cannot be done in place becomes a background
// re-render of the whole event. Leaves an event the clip recache worker holds.
void SyncBedBlocks(int eventIndex);
// Removes the blocks of deleted events (indices before any deletion, out of
// oldEventCount), renumbers the rest and balances the gains; the callers
// validate afterwards.
void SyncMixerAfterDelete(const std::vector<int>& deletedEvents, int oldEventCount);
// The re-sync of a landing (a conform of a built session), published rather
// than done in place, so the audio thread never waits for more than a
// pointer swap: where every block plays (SyncCacheAfterStateRestore's rule,
// gains balanced) is worked out without the cache mutex and swapped in as
// the mixer's placements, which the render reads while the blocks' own
// fields are written outside the mutex; then the list is withdrawn. A block
// whose layer is gone is not played from then on and stays in the list,
// left, until its event's re-render (queued here) takes it out. Only clips
// whose live edit changes are written under the mutex. whilePublished runs
// while the list is published: the curves of events whose blocks all left
// may be written then without the mutex. UI thread, no job running.
// Returns the longest hold of the cache mutex, ms.
double SyncCacheAfterLanding(const std::function<void()>& whilePublished);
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
