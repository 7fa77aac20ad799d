#pragma once
// Undo and redo by session snapshots: every undoable edit calls PushUndo()
// once before it changes anything; undo and redo swap the session with stored
// steps. A step keeps every event and layer as an immutable shared copy, and a
// record that did not change since the step before is the same copy, so a step
// costs what changed, not the whole session. Both stacks are bounded by count
// and by memory. UI thread only.
#include "model/Engine.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

// Read-only copies shared by every step that holds the same value.
using UndoEventRef = std::shared_ptr<const SyncEvent>;
using UndoLayerRef = std::shared_ptr<const ResultBlock>;
template <class T>
using UndoShared = std::shared_ptr<const T>;

struct UndoSnapshot {
    std::vector<UndoEventRef> events; // shape memories shared, not copied
    std::vector<UndoLayerRef> results;
    UndoShared<std::vector<UserShape>> userShapes;
    UndoShared<std::vector<std::string>> bannedFiles;
    UndoShared<std::vector<std::string>> bannedFileIds;
    UndoShared<std::vector<Scene>> scenes;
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
    // Any event holds shape memories (their audio counts toward the cap).
    bool holdsShapeMemory = false;
    // What the step holds alone: the record, its lists of references and the
    // picture part. The shared copies are counted once for all steps by
    // UndoSharedBytes().
    int64_t bytes = 0;
    // Bytes of the copies this step made when it was taken (the records that
    // had changed since the step before); what the step added to memory.
    int64_t newBytes = 0;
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
// The session as a step. Records equal to the last captured or restored state
// are shared with it; the others are copied.
UndoSnapshot CaptureSnapshot(bool withPicture);
// Drops the oldest undo steps beyond the count limit, and beyond the memory
// limit while at least kUndoMinKeep remain; then the same for the redo steps
// farthest from the present. The memory counted is that of both stacks.
void TrimUndo();
// Bytes of the shared copies alive (events, layers and lists of the steps and
// of the state last captured or restored), each counted once.
int64_t UndoSharedBytes();
// Memory both stacks hold: their steps, the shared copies and shape audio.
int64_t UndoHeldBytes();
// Bytes of audio held by shape memories in both stacks, each counted once.
int64_t UndoShapeAudioBytes();
// Makes the session equal to the snapshot, rewriting only the records that
// differ from it.
void RestoreSnapshot(const UndoSnapshot& snapshot);

// The Undo and Redo commands; false when nothing was done (a job runs or the
// stack is empty).
bool Undo();
bool Redo();
// Empties both stacks (a new or opened project).
void ClearUndoHistory();

// Tests set it: every capture also compares the records the session did not
// mark as written and stops the program when one of them changed, which
// finds code that writes through a reference kept across a step.
extern bool g_undoCheckMarks;
