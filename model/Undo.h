#pragma once
// Undo and redo by whole-session snapshots: every undoable edit calls PushUndo()
// once before it changes anything; undo and redo swap the session with stored
// copies. Both stacks are bounded by count and by memory. UI thread only.
#include "model/Engine.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct UndoSnapshot {
    std::vector<SyncEvent> events; // shape memories shared, not copied
    std::vector<ResultBlock> results;
    std::vector<UserShape> userShapes;
    std::vector<std::string> bannedFiles;
    std::vector<std::string> bannedFileIds;
    std::vector<Scene> scenes;
    TrackLayout trackLayout;
    bool built = false;
    // The picture part, captured only for steps that may change the picture.
    bool hasPicture = false;
    std::string picturePath;
    float pictureStart = 0.0f; // seconds on the timeline
    float workAreaIn = -1.0f;
    float workAreaOut = -1.0f;
    float totalDuration = 0.0f;
    std::vector<std::string> conformHistory;
    std::string pictureEdl;
    int64_t bytes = 0; // size estimate, strings and audio not counted
};

constexpr int kUndoMaxSnapshots = 50;
constexpr int64_t kUndoMaxBytes = 402653184; // 384 MiB
constexpr int kUndoMinKeep = 6;

extern std::deque<UndoSnapshot> g_undoStack; // oldest first
extern std::deque<UndoSnapshot> g_redoStack;
// Bumped when the event list may have changed (every step, undo and redo).
extern std::atomic<int32_t> g_eventsGen;
// Bumped when an event EQ may have changed.
extern std::atomic<int32_t> g_eventEQGen;
// An undo or redo changed the picture: the main window loads
// ui.pictureSwapPath at ui.pictureSwapStart and clears the flag.
extern bool g_pictureUndoSwap;

// Records a step (without the picture part), empties redo, marks the project modified.
void PushUndo();
// Records a prepared snapshot as a step, as PushUndo does.
void PushUndoSnapshot(UndoSnapshot&& snapshot);
UndoSnapshot CaptureSnapshot(bool withPicture);
// Drops the oldest steps beyond the count limit, and beyond the memory limit
// while at least kUndoMinKeep remain.
void TrimUndo();
// Bytes of audio held by shape memories in both stacks, each counted once.
int64_t UndoShapeAudioBytes();
void RestoreSnapshot(const UndoSnapshot& snapshot);

// The Undo and Redo commands; false when nothing was done (a job runs or the
// stack is empty).
bool Undo();
bool Redo();
// Empties both stacks (a new or opened project).
void ClearUndoHistory();
