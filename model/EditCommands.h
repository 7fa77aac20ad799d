#pragma once
// Edit commands over the global session that touch the render cache too.
// The Engine members in Engine.h change the model only.
#include <string>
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

// The one rule for writing an event's curves: cached blocks read their event's
// intensity curve through a pointer on the audio thread, under the cache mutex
// (which that thread only tries). So every write of an event's curves, by any
// command, the timeline's curve drawing included, happens while this guard
// holds that mutex. Keep the scope to the copies themselves: never take the
// results mutex or do I/O inside it (results first, then the cache mutex).
struct CurveWriteGuard {
    CurveWriteGuard();
    ~CurveWriteGuard();
    CurveWriteGuard(const CurveWriteGuard&) = delete;
    CurveWriteGuard& operator=(const CurveWriteGuard&) = delete;
};

// Deletes events of `eng` (any order, duplicates and bad indices ignored):
// descending, each followed by ui.OnEventDeleted, then the cache follows. The
// cache mutex is held across the deletions and the cache update, because
// blocks read their events' curves. The caller records the undo step.
void DeleteEventsAndSync(std::vector<int> indices);

// A scene name as the scene commands make them: "Scene " and digits only.
bool IsDefaultSceneName(const char* name);

// Menu command: asks for an audio file and places it as a Clip event at the
// playhead.
void PlaceClipAtPlayhead();
// A locked Clip event playing the file from time, its layer made and its
// overview started; the tracks are not repacked. -1 (nothing added) when the
// file is not a readable sound file. No undo step.
int AddClipForFile(const std::string& path, float time);
// Renders the selected events into one new clip file that replaces them.
void BounceSelectionToClip();
