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

// Whether a record holds shape memories, whose audio counts toward the
// memory cap: the lists note it per chunk and segment, so the count reads
// only the chunks that hold some.
inline bool UndoHoldsShapeMemory(const SyncEvent& ev) { return !ev.shapeMemory.empty(); }
template <class T>
inline bool UndoHoldsShapeMemory(const T&)
{
    return false;
}

// A step's list of references, kept in read-only chunks of up to
// kUndoChunk references, and the chunks in read-only segments of up to
// kUndoSegment chunks; steps share both. A step that changes a few records,
// or inserts and erases some, makes new chunks and segments only around them
// and holds the others of the step before, so what it makes and copies does
// not grow with the session. The list of segments is shared too: a copy of a
// list (the base and the step it was taken as, a list that did not change) is
// one reference.
constexpr size_t kUndoChunk = 64;
constexpr size_t kUndoSegment = 32;

template <class T>
class UndoRefList {
public:
    using Ref = std::shared_ptr<const T>;
    using Chunk = std::vector<Ref>;
    using ChunkRef = std::shared_ptr<const Chunk>;
    // Chunks in order, one past the last record of each (counted from the
    // segment's start), and which of them hold a record with shape memories.
    struct Segment {
        std::vector<ChunkRef> chunks;
        std::vector<size_t> ends;
        std::vector<uint8_t> holds;

        size_t size() const { return ends.empty() ? 0 : ends.back(); }
        void Append(ChunkRef c, size_t count, bool holdsShapes)
        {
            ends.push_back(size() + count);
            chunks.push_back(std::move(c));
            holds.push_back(holdsShapes ? 1 : 0);
        }
        int64_t Bytes() const
        {
            return (int64_t)(sizeof(Segment) + chunks.capacity() * sizeof(ChunkRef) +
                             ends.capacity() * sizeof(size_t) + holds.capacity());
        }
    };
    using SegmentRef = std::shared_ptr<const Segment>;
    // The segments in order, one past the last record and the last chunk of
    // each, and which hold a chunk with shape memories.
    struct Body {
        std::vector<SegmentRef> segments;
        std::vector<size_t> ends;
        std::vector<size_t> chunkEnds;
        std::vector<uint8_t> holds;
        size_t holding = 0; // segments with holds set

        void Append(SegmentRef g, size_t count, size_t chunks, bool holdsShapes)
        {
            ends.push_back((ends.empty() ? 0 : ends.back()) + count);
            chunkEnds.push_back((chunkEnds.empty() ? 0 : chunkEnds.back()) + chunks);
            segments.push_back(std::move(g));
            holds.push_back(holdsShapes ? 1 : 0);
            holding += holdsShapes ? 1 : 0;
        }
        void Reserve(size_t n)
        {
            segments.reserve(n);
            ends.reserve(n);
            chunkEnds.reserve(n);
            holds.reserve(n);
        }
        int64_t Bytes() const
        {
            return (int64_t)(sizeof(Body) + segments.capacity() * sizeof(SegmentRef) +
                             (ends.capacity() + chunkEnds.capacity()) * sizeof(size_t) + holds.capacity());
        }
    };
    using BodyRef = std::shared_ptr<const Body>;
    // A chunk's place: its segment and its index there. Past the end (or
    // before the start) when seg is not below SegmentCount().
    struct Pos {
        size_t seg = 0;
        size_t chunk = 0;
    };

    UndoRefList() = default;
    explicit UndoRefList(BodyRef body) : body_(std::move(body)) {}
    UndoRefList(std::initializer_list<Ref> refs)
    {
        if (!refs.size())
            return;
        bool holds = false;
        for (const Ref& r : refs)
            holds = holds || UndoHoldsShapeMemory(*r);
        auto g = std::make_shared<Segment>();
        g->Append(std::make_shared<const Chunk>(refs), refs.size(), holds);
        auto body = std::make_shared<Body>();
        body->Append(std::move(g), refs.size(), 1, holds);
        body_ = std::move(body);
    }

    size_t size() const { return body_ && !body_->ends.empty() ? body_->ends.back() : 0; }
    bool empty() const { return size() == 0; }
    // The i-th reference (a search; walks keep a Pos).
    const Ref& operator[](size_t i) const
    {
        const Pos p = Find(i, Pos{});
        return (*ChunkAt(p))[i - Start(p)];
    }
    // The same list of segments: the same records in the same places.
    bool SameBody(const UndoRefList& o) const { return body_ == o.body_; }

    // Segments.
    size_t SegmentCount() const { return body_ ? body_->segments.size() : 0; }
    const SegmentRef& SegmentAt(size_t s) const { return body_->segments[s]; }
    size_t SegStart(size_t s) const { return s ? body_->ends[s - 1] : 0; }
    size_t SegEnd(size_t s) const { return body_->ends[s]; }
    size_t SegChunks(size_t s) const { return body_->chunkEnds[s] - (s ? body_->chunkEnds[s - 1] : 0); }
    bool SegHolds(size_t s) const { return body_->holds[s] != 0; }
    size_t HoldingSegments() const { return body_ ? body_->holding : 0; }

    // Chunks, by place.
    bool Valid(Pos p) const { return p.seg < SegmentCount(); }
    const ChunkRef& ChunkAt(Pos p) const { return body_->segments[p.seg]->chunks[p.chunk]; }
    size_t Start(Pos p) const { return SegStart(p.seg) + (p.chunk ? body_->segments[p.seg]->ends[p.chunk - 1] : 0); }
    size_t End(Pos p) const { return SegStart(p.seg) + body_->segments[p.seg]->ends[p.chunk]; }
    bool ChunkHolds(Pos p) const { return body_->segments[p.seg]->holds[p.chunk] != 0; }
    // The first chunk of segment s (none past the last segment).
    Pos FirstOf(size_t s) const { return Pos{s < SegmentCount() ? s : kNoPlace, 0}; }
    Pos First() const { return FirstOf(0); }
    // The last chunk of the segments before s (none when s is 0).
    Pos LastBefore(size_t s) const { return s ? Pos{s - 1, SegChunks(s - 1) - 1} : Pos{kNoPlace, 0}; }
    Pos Next(Pos p) const
    {
        if (p.chunk + 1 < SegChunks(p.seg))
            return Pos{p.seg, p.chunk + 1};
        return Pos{p.seg + 1 < SegmentCount() ? p.seg + 1 : kNoPlace, 0};
    }
    Pos Prev(Pos p) const { return p.chunk ? Pos{p.seg, p.chunk - 1} : LastBefore(p.seg); }
    // The chunk holding index i (< size()); `hint` is a place to try first,
    // so a walk one index at a time costs nothing per step.
    Pos Find(size_t i, Pos hint) const
    {
        const std::vector<size_t>& ends = body_->ends;
        const size_t n = ends.size();
        size_t s = hint.seg;
        if (!(s < n && i >= SegStart(s) && i < ends[s])) {
            if (s < n && s + 1 < n && i >= ends[s] && i < ends[s + 1])
                s++;
            else if (s < n && s > 0 && i < SegStart(s) && i >= SegStart(s - 1))
                s--;
            else
                s = (size_t)(std::upper_bound(ends.begin(), ends.end(), i) - ends.begin());
            hint.chunk = s > hint.seg || hint.seg >= n ? 0 : SegChunks(s) - 1;
        }
        const std::vector<size_t>& local = body_->segments[s]->ends;
        const size_t at = i - SegStart(s);
        size_t c = std::min(hint.chunk, local.size() - 1);
        auto begins = [&](size_t k) { return k ? local[k - 1] : 0; };
        if (at >= begins(c) && at < local[c])
            return Pos{s, c};
        if (c + 1 < local.size() && at >= local[c] && at < local[c + 1])
            return Pos{s, c + 1};
        if (c > 0 && at < begins(c) && at >= begins(c - 1))
            return Pos{s, c - 1};
        return Pos{s, (size_t)(std::upper_bound(local.begin(), local.end(), at) - local.begin())};
    }

private:
    static constexpr size_t kNoPlace = ~size_t(0);
    BodyRef body_;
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
    // What the step holds alone: the record and the picture part. The shared
    // copies and lists are counted once for all steps by UndoSharedBytes().
    int64_t bytes = 0;
    // Bytes of the records this step copied when it was taken (those that
    // had changed since the step before).
    int64_t newBytes = 0;
    // Bytes of the new chunks and lists of references it made; with
    // newBytes, what the step added to memory.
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
