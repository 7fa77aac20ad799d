#pragma once
// Undo and redo by session snapshots: every undoable edit calls PushUndo()
// once before it changes anything; undo and redo swap the session with stored
// steps. A step keeps every event and layer as an immutable shared copy, and a
// record that did not change since the step before is the same copy, so a step
// costs what changed, not the whole session. Both stacks are bounded by count
// and by memory. UI thread only.
#include "model/Engine.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

// Read-only copies shared by every step that holds the same value.
using UndoEventRef = std::shared_ptr<const SyncEvent>;
using UndoLayerRef = std::shared_ptr<const ResultBlock>;
template <class T>
using UndoShared = std::shared_ptr<const T>;

// A step's list of references, kept in read-only chunks of up to
// kUndoChunk references that steps share as well: a step that changes a few
// records, or inserts and erases some, makes new chunks only around them and
// holds the others of the step before.
constexpr size_t kUndoChunk = 64;

template <class T>
class UndoRefList {
public:
    using Ref = std::shared_ptr<const T>;
    using Chunk = std::vector<Ref>;
    using ChunkRef = std::shared_ptr<const Chunk>;

    UndoRefList() = default;
    UndoRefList(std::initializer_list<Ref> refs)
    {
        if (refs.size())
            AppendChunk(std::make_shared<const Chunk>(refs));
    }

    size_t size() const { return ends_.empty() ? 0 : ends_.back(); }
    bool empty() const { return ends_.empty(); }
    // The i-th reference (a search over the chunks; walks use the chunks).
    const Ref& operator[](size_t i) const
    {
        const size_t k = ChunkOf(i, 0);
        return (*chunks_[k])[i - Start(k)];
    }

    size_t ChunkCount() const { return chunks_.size(); }
    const ChunkRef& ChunkAt(size_t k) const { return chunks_[k]; }
    size_t Start(size_t k) const { return k ? ends_[k - 1] : 0; }
    size_t End(size_t k) const { return ends_[k]; }
    // The chunk holding index i (< size()); `hint` is a chunk to try first,
    // so a walk one index at a time costs nothing per step.
    size_t ChunkOf(size_t i, size_t hint) const
    {
        if (hint < chunks_.size() && i >= Start(hint) && i < ends_[hint])
            return hint;
        if (hint + 1 < chunks_.size() && i >= ends_[hint] && i < ends_[hint + 1])
            return hint + 1;
        if (hint > 0 && hint <= chunks_.size() && i < Start(hint) && i >= Start(hint - 1))
            return hint - 1;
        return (size_t)(std::upper_bound(ends_.begin(), ends_.end(), i) - ends_.begin());
    }
    void Reserve(size_t chunks)
    {
        chunks_.reserve(chunks);
        ends_.reserve(chunks);
    }
    void AppendChunk(ChunkRef c)
    {
        if (!c || c->empty())
            return;
        ends_.push_back(size() + c->size());
        chunks_.push_back(std::move(c));
    }
    // What the list itself holds (the chunks are shared and counted apart).
    int64_t OwnBytes() const
    {
        return (int64_t)(chunks_.capacity() * sizeof(ChunkRef) + ends_.capacity() * sizeof(size_t));
    }

private:
    std::vector<ChunkRef> chunks_;
    std::vector<size_t> ends_; // one past the last index of each chunk
};

struct UndoSnapshot {
    UndoRefList<SyncEvent> events; // shape memories shared, not copied
    UndoRefList<ResultBlock> results;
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
    // What the edit after this state did ("Create Spot"), for the Edit menu;
    // empty when the edit gave no name.
    std::string name;
    // What the step holds alone: the record, its lists of references and the
    // picture part. The shared copies are counted once for all steps by
    // UndoSharedBytes().
    int64_t bytes = 0;
    // Bytes of the records this step copied when it was taken (those that
    // had changed since the step before).
    int64_t newBytes = 0;
    // Bytes of the new chunks of references it made; with newBytes, what the
    // step added to memory.
    int64_t newListBytes = 0;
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

// Records a step (without the picture part), empties redo, marks the project
// modified. name says what the edit that follows does ("Create Spot"); the
// Edit menu's Undo and Redo items show it.
void PushUndo(const char* name = nullptr);
// Records a prepared snapshot as a step, as PushUndo does.
void PushUndoSnapshot(UndoSnapshot&& snapshot, const char* name = nullptr);
// The names of the steps Undo and Redo would take next; empty when there is
// none or it has no name.
const std::string& UndoStepName();
const std::string& RedoStepName();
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
