#pragma once
// Edit commands over the global session that touch the render cache too.
// The Engine members in Engine.h change the model only.
#include <vector>

// Holds the mixer cache mutex while events are appended: appending may move
// the events, and cached blocks point at their event's intensity curve. The
// destructor points them at the curves again, then unlocks.
struct EventsPushGuard {
    EventsPushGuard();
    ~EventsPushGuard();
    EventsPushGuard(const EventsPushGuard&) = delete;
    EventsPushGuard& operator=(const EventsPushGuard&) = delete;
};

// Deletes events of `eng` (any order, duplicates and bad indices ignored):
// descending, each followed by ui.OnEventDeleted, then the cache follows. The
// cache mutex is held across the deletions and the cache update, because
// blocks read their events' curves. The caller records the undo step.
void DeleteEventsAndSync(std::vector<int> indices);

// Menu command: asks for an audio file and places it as a Clip event at the
// playhead.
void PlaceClipAtPlayhead();
// Renders the selected events into one new clip file that replaces them.
void BounceSelectionToClip();
