#include "model/Undo.h"

#include "model/InitOrder.h"
#include "model/MainWindowHooks.h"
#include "model/PictureServices.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>

std::deque<UndoSnapshot> g_undoStack TW_INIT_ORDER(TW_INIT_UNDO);
std::deque<UndoSnapshot> g_redoStack TW_INIT_ORDER(TW_INIT_UNDO);
std::atomic<int32_t> g_eventsGen{0};
std::atomic<int32_t> g_eventEQGen{0};
bool g_pictureUndoSwap = false;

// ---------------------------------------------------------------------------
// Shared copies and what they weigh.
//
// Every copy a step makes is counted here while it lives, so memory shared by
// many steps is counted once, and freed memory stops counting the moment the
// last step holding it goes.

static std::atomic<int64_t> s_sharedBytes{0};

// A heap block of a std::string, 0 while the text fits inside the string.
static int64_t TextBytes(const std::string& s)
{
    return s.capacity() > 15 ? (int64_t)s.capacity() + 1 : 0;
}

static int64_t TextsBytes(const std::vector<std::string>& v)
{
    int64_t n = (int64_t)(v.capacity() * sizeof(std::string));
    for (const std::string& s : v)
        n += TextBytes(s);
    return n;
}

static int64_t EventHeapBytes(const SyncEvent& ev)
{
    int64_t n = TextBytes(ev.alloyShapeFile) + TextBytes(ev.alloyShapeId) + TextBytes(ev.pinnedFileId);
    n += (int64_t)(ev.shapeMemory.capacity() * sizeof(ev.shapeMemory[0]));
    n += TextsBytes(ev.pinnedFiles) + TextsBytes(ev.pinnedFileIds);
    n += (int64_t)(ev.bedLayerLoop.capacity() + ev.bedLayerWeight.capacity() * sizeof(float));
    n += (int64_t)(ev.bounceSource.capacity() * sizeof(SyncEvent));
    for (const SyncEvent& b : ev.bounceSource)
        n += EventHeapBytes(b);
    return n;
}

static int64_t AlloySourceBytes(const ResultBlock::AlloySource& a)
{
    return TextBytes(a.filepath) + TextBytes(a.fileId) + TextBytes(a.name);
}

template <int N>
static int64_t CurveBytes(const LayerCurve<N>& c)
{
    return c.Stored() ? (int64_t)LayerCurve<N>::Bytes() : 0;
}

static int64_t LayerHeapBytes(const ResultBlock& r)
{
    int64_t n = TextBytes(r.name) + TextBytes(r.filepath) + TextBytes(r.fileId);
    if (r.alloySources.Stored())
        n += (int64_t)sizeof(ResultBlock::AlloySources) + AlloySourceBytes(r.alloyMid()) +
             AlloySourceBytes(r.alloyHigh()) + AlloySourceBytes(r.alloyEnv());
    if (r.scatterParts.Stored())
        n += (int64_t)(sizeof(ResultBlock::ScatterParts) + r.scatterSources().capacity() * sizeof(ScatterSource) +
                       r.scatterSlices().capacity() * sizeof(Scatter::Slice) +
                       r.scatterHits().capacity() * sizeof(ScatterHit));
    n += (int64_t)(r.fillChunks.capacity() * sizeof(ResultBlock::FillChunkInfo) +
                   r.history.capacity() * sizeof(ResultBlock::LayerSnapshot));
    n += CurveBytes(r.fillGain) + CurveBytes(r.deconGain) + CurveBytes(r.intGain) + CurveBytes(r.alloyW) +
         CurveBytes(r.densityGain) + CurveBytes(r.heroGain);
    for (const ScatterSource& s : r.scatterSources())
        n += TextBytes(s.filepath) + TextBytes(s.fileId) + TextBytes(s.name);
    for (const ResultBlock::LayerSnapshot& h : r.history)
        n += TextBytes(h.name) + TextBytes(h.filepath) + TextBytes(h.fileId);
    return n;
}

// The shared pointer's own bookkeeping block, allocated beside the copy.
constexpr int64_t kShareBlockBytes = 32;

static int64_t CopyBytes(const SyncEvent& ev) { return (int64_t)sizeof(SyncEvent) + EventHeapBytes(ev); }
static int64_t CopyBytes(const ResultBlock& r) { return (int64_t)sizeof(ResultBlock) + LayerHeapBytes(r); }
static int64_t CopyBytes(const std::vector<std::string>& v) { return (int64_t)sizeof(v) + TextsBytes(v); }
template <class T>
static int64_t CopyBytes(const std::vector<T>& v)
{
    return (int64_t)(sizeof(v) + v.capacity() * sizeof(T));
}

// An immutable copy whose bytes count toward the undo memory until the last
// holder lets go.
template <class T>
static std::shared_ptr<const T> ShareCopy(const T& value, int64_t& added)
{
    T* copy = new T(value);
    const int64_t bytes = CopyBytes(*copy) + kShareBlockBytes;
    s_sharedBytes.fetch_add(bytes, std::memory_order_relaxed);
    added += bytes;
    return std::shared_ptr<const T>(copy, [bytes](const T* p) {
        s_sharedBytes.fetch_sub(bytes, std::memory_order_relaxed);
        delete p;
    });
}

int64_t UndoSharedBytes() { return s_sharedBytes.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Record equality. A step reuses the copy of the step before only when the
// session's record is the same value bit for bit, so what a restore puts back
// is exactly what was there (a NaN, a -0 or a byte after a text's end included).
//
// Every field takes part. When one of these records gains a field, the size
// checks below stop the build: add the field to the comparison next to them
// (and to the byte count above when it owns heap memory), then update the size.

static_assert(sizeof(SyncEvent) == 5016 && sizeof(SyncEvent::EventEQ) == 36,
              "SyncEvent changed: compare the new field in SameEvent and count its heap bytes "
              "in EventHeapBytes, then update this size");
static_assert(sizeof(ResultBlock) == 496 && sizeof(ResultBlock::AlloySources) == 3 * 104 &&
                  sizeof(ResultBlock::ScatterParts) == 88 &&
                  sizeof(ResultBlock::LayerSnapshot) == 120 && sizeof(ScatterSource) == 96 &&
                  sizeof(ScatterHit) == 56 && sizeof(ResultBlock::AlloyParams) == 24,
              "ResultBlock changed: compare the new field in SameLayer and count its heap bytes "
              "in LayerHeapBytes, then update this size");
// Compared as raw bytes: these must stay free of padding.
static_assert(sizeof(ResultBlock::FillChunkInfo) == 12 && sizeof(Scatter::Slice) == 16 &&
                  sizeof(SyncEvent::EventEQ::Bell) == 12 && sizeof(UserShape) == 64 + 256 + 6 * 4 + 2 * 1024 + 0 &&
                  sizeof(Scene) == 64 + 4 + 4 + 128,
              "a record compared byte for byte gained a field or padding: compare it field by field");

template <class T>
static bool Bits(const T& a, const T& b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// A curve compares by its values (one never written reads as zeros).
template <int N>
static bool Bits(const LayerCurve<N>& a, const LayerCurve<N>& b)
{
    return std::memcmp(a.data(), b.data(), LayerCurve<N>::Bytes()) == 0;
}

template <class T>
static bool PodsEqual(const std::vector<T>& a, const std::vector<T>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

static bool SameEQ(const SyncEvent::EventEQ& a, const SyncEvent::EventEQ& b)
{
    return Bits(a.lowCut, b.lowCut) && Bits(a.highCut, b.highCut) && Bits(a.bell1, b.bell1) &&
           Bits(a.bell2, b.bell2) && a.bypass == b.bypass;
}

static bool SameEvent(const SyncEvent& a, const SyncEvent& b);

static bool SameEvents(const std::vector<SyncEvent>& a, const std::vector<SyncEvent>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (!SameEvent(a[i], b[i]))
            return false;
    return true;
}

#define TW_SAME(f) Bits(a.f, b.f)
static bool SameEvent(const SyncEvent& a, const SyncEvent& b)
{
    return TW_SAME(time) && TW_SAME(duration) && TW_SAME(spread) && TW_SAME(weightCenter) &&
           TW_SAME(intensityScale) && TW_SAME(weightOffset) && TW_SAME(syncOffset) && TW_SAME(shape) &&
           TW_SAME(userShapeIdx) && TW_SAME(locked) && TW_SAME(relockMark) && a.shapeMemory == b.shapeMemory && TW_SAME(muted) &&
           TW_SAME(fmtOverride) && TW_SAME(hero) && TW_SAME(weightAny) && TW_SAME(gain) && TW_SAME(alloy) &&
           TW_SAME(alloyMorph) && a.alloyShapeFile == b.alloyShapeFile && a.alloyShapeId == b.alloyShapeId &&
           TW_SAME(alloyShapeOffset) && a.preAlloy == b.preAlloy && TW_SAME(preAlloyStart) &&
           TW_SAME(preAlloyDur) && TW_SAME(lastAlloySeed) && TW_SAME(pitchVariation) &&
           TW_SAME(scaleTuneOverride) && TW_SAME(reverbSend) && TW_SAME(fillLayers) && TW_SAME(scatterDensity) &&
           TW_SAME(scatterThrow) && TW_SAME(scatterLength) && TW_SAME(scatterBounce) && TW_SAME(scatterFloat) &&
           TW_SAME(scatterSwarmFloat) && TW_SAME(scatterWidth) && TW_SAME(scatterSeed) &&
           TW_SAME(legacyScatterSeed) && TW_SAME(scatterVoice) && TW_SAME(scatterRhythm) && TW_SAME(scatterLife) &&
           TW_SAME(scatterSpeed) && TW_SAME(scatterAttack) && TW_SAME(scatterSounds) && TW_SAME(groupOverride) &&
           TW_SAME(panManual) && TW_SAME(panX) && TW_SAME(panY) && TW_SAME(panZ) && SameEQ(a.eq, b.eq) &&
           TW_SAME(sceneLink) && TW_SAME(sceneCrossfade) && TW_SAME(sceneFill) && TW_SAME(keywords) &&
           TW_SAME(pinnedFile) && a.pinnedFileId == b.pinnedFileId && TW_SAME(pinned) && TW_SAME(exactLayers) &&
           TW_SAME(conformFlags) && TW_SAME(conformSig) && a.pinnedFiles == b.pinnedFiles &&
           a.pinnedFileIds == b.pinnedFileIds && a.bedLayerLoop == b.bedLayerLoop &&
           PodsEqual(a.bedLayerWeight, b.bedLayerWeight) && TW_SAME(clipSourceOffset) &&
           TW_SAME(clipSourceDuration) && TW_SAME(clipFadeIn) && TW_SAME(clipFadeOut) && TW_SAME(clipPitchRate) &&
           TW_SAME(clipReverse) && TW_SAME(clipWeight) && SameEvents(a.bounceSource, b.bounceSource) &&
           TW_SAME(folder) && TW_SAME(libFilter) && TW_SAME(presetName) && TW_SAME(intensityMode) &&
           TW_SAME(weight) && TW_SAME(intensity) && TW_SAME(traceGain) && TW_SAME(hasTraceGain);
}

static bool SameAlloySource(const ResultBlock::AlloySource& a, const ResultBlock::AlloySource& b)
{
    return a.filepath == b.filepath && a.fileId == b.fileId && TW_SAME(offset) && TW_SAME(duration) &&
           a.name == b.name;
}

static bool SameScatterSources(const std::vector<ScatterSource>& x, const std::vector<ScatterSource>& y)
{
    if (x.size() != y.size())
        return false;
    for (size_t i = 0; i < x.size(); i++)
        if (x[i].filepath != y[i].filepath || x[i].fileId != y[i].fileId || x[i].name != y[i].name)
            return false;
    return true;
}

static bool SameHits(const std::vector<ScatterHit>& x, const std::vector<ScatterHit>& y)
{
    if (x.size() != y.size())
        return false;
    for (size_t i = 0; i < x.size(); i++) {
        const ScatterHit& a = x[i];
        const ScatterHit& b = y[i];
        if (!(TW_SAME(time) && TW_SAME(sliceStart) && TW_SAME(sliceLen) && TW_SAME(gain) && TW_SAME(rate) &&
              TW_SAME(pan) && TW_SAME(panEnd) && TW_SAME(source) && TW_SAME(depth) && TW_SAME(lateral) &&
              TW_SAME(lateralEnd) && TW_SAME(height) && TW_SAME(attackTime) && TW_SAME(densityDuck)))
            return false;
    }
    return true;
}

static bool SameHistory(const std::vector<ResultBlock::LayerSnapshot>& x,
                        const std::vector<ResultBlock::LayerSnapshot>& y)
{
    if (x.size() != y.size())
        return false;
    for (size_t i = 0; i < x.size(); i++) {
        const ResultBlock::LayerSnapshot& a = x[i];
        const ResultBlock::LayerSnapshot& b = y[i];
        if (!(a.name == b.name && a.filepath == b.filepath && a.fileId == b.fileId && TW_SAME(sourceOffset) &&
              TW_SAME(sourceDuration) && TW_SAME(fadeIn) && TW_SAME(fadeOut) && TW_SAME(audioSyncOffset) &&
              TW_SAME(srcW)))
            return false;
    }
    return true;
}

static bool SameLayer(const ResultBlock& a, const ResultBlock& b)
{
    return TW_SAME(uid) && a.name == b.name && a.filepath == b.filepath && a.fileId == b.fileId &&
           TW_SAME(sourceOffset) && TW_SAME(sourceDuration) && TW_SAME(startTime) && TW_SAME(duration) &&
           TW_SAME(weight) && TW_SAME(bands) && TW_SAME(eventIdx) && TW_SAME(track) && TW_SAME(group) &&
           TW_SAME(groupTrack) && TW_SAME(procMode) && TW_SAME(fadeIn) && TW_SAME(fadeOut) &&
           TW_SAME(continuity) && TW_SAME(audioSyncOffset) && TW_SAME(syncTransient) && TW_SAME(legacyTransient) &&
           TW_SAME(xfadeOut) && TW_SAME(packRow) && TW_SAME(fmt) && TW_SAME(srcFmt) && TW_SAME(muted) &&
           TW_SAME(sourceMissing) && TW_SAME(foldPin) && TW_SAME(foldTarget) && TW_SAME(srcW) &&
           TW_SAME(support) && TW_SAME(layerGain) && TW_SAME(userVolume) && TW_SAME(normGain) &&
           TW_SAME(fillGain) && TW_SAME(hasFillGain) && TW_SAME(deconGain) && TW_SAME(hasDeconGain) &&
           TW_SAME(deconOffset) && TW_SAME(intGain) && TW_SAME(hasIntGain) && TW_SAME(pitchShift) &&
           TW_SAME(pitchVarShift) && TW_SAME(reversed) && TW_SAME(regionPitchHz) && TW_SAME(regionPitchNote) &&
           TW_SAME(regionPitchCents) && TW_SAME(regionPitchConfidence) && TW_SAME(fillLoop) &&
           PodsEqual(a.fillChunks, b.fillChunks) && SameAlloySource(a.alloyMid(), b.alloyMid()) &&
           SameAlloySource(a.alloyHigh(), b.alloyHigh()) && SameAlloySource(a.alloyEnv(), b.alloyEnv()) &&
           TW_SAME(alloyTilt) && TW_SAME(alloySeed) && TW_SAME(alloyIntLead) && TW_SAME(scatterLane()) &&
           SameScatterSources(a.scatterSources(), b.scatterSources()) &&
           PodsEqual(a.scatterSlices(), b.scatterSlices()) && TW_SAME(scatterSliceLen()) &&
           TW_SAME(scatterAttack()) && SameHits(a.scatterHits(), b.scatterHits()) &&
           TW_SAME(alloyW) && TW_SAME(hasAlloyW) && TW_SAME(alloyParams) && SameHistory(a.history, b.history) &&
           TW_SAME(historyPos) && TW_SAME(sketch) && TW_SAME(silent) && TW_SAME(scaleCorrection) &&
           TW_SAME(bandWeights) && TW_SAME(fitRole) && TW_SAME(fitComp) &&
           TW_SAME(densityGain) && TW_SAME(hasDensityGain) && TW_SAME(heroGain) && TW_SAME(hasHeroGain);
}
#undef TW_SAME

static bool SameList(const std::vector<UserShape>& a, const std::vector<UserShape>& b) { return PodsEqual(a, b); }
static bool SameList(const std::vector<Scene>& a, const std::vector<Scene>& b) { return PodsEqual(a, b); }
static bool SameList(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

// ---------------------------------------------------------------------------
// The state last captured or restored: the session as shared copies. Equal to
// the session right after a capture or a restore; the next capture compares
// against it and shares what is still equal.

// Every field of the session a step holds. When Engine gains a field, this
// stops the build: decide whether undo brings it back; if it does, add it to
// UndoSnapshot, CaptureSnapshot and RestoreSnapshot, then update the size.
static_assert(sizeof(Engine) == 5992,
              "Engine changed: add the new field to the undo step (UndoSnapshot, CaptureSnapshot, "
              "RestoreSnapshot) when undo must bring it back, then update this size");

struct UndoBase {
    UndoRefList<SyncEvent> events;
    UndoRefList<ResultBlock> results;
    UndoShared<std::vector<UserShape>> userShapes;
    UndoShared<std::vector<std::string>> bannedFiles;
    UndoShared<std::vector<std::string>> bannedFileIds;
    UndoShared<std::vector<Scene>> scenes;
};
static UndoBase s_base TW_INIT_ORDER(TW_INIT_UNDO);

// How far the walk looks ahead for a record when records were added or
// removed in between. Further moves fall back to a lookup by layer uid (for
// events: to a copy).
constexpr int kMatchLookahead = 16;

bool g_undoCheckMarks = false;

// A record the session did not mark differs from the base: some code wrote it
// through a reference kept across a step. Only checked when g_undoCheckMarks.
[[noreturn]] static void UnmarkedWrite(const char* what, size_t i)
{
    fprintf(stderr, "undo: %s %zu changed without being marked (a reference kept across a step?)\n", what, i);
    abort();
}

static bool SameRecord(const SyncEvent& a, const SyncEvent& b) { return SameEvent(a, b); }
// The uid first: it tells most different layers apart without reading them.
static bool SameRecord(const ResultBlock& a, const ResultBlock& b) { return a.uid == b.uid && SameLayer(a, b); }

// The reference at index i, for walks one index at a time (hint: the place
// of the index before).
template <class T>
static const std::shared_ptr<const T>& UndoRefAt(const UndoRefList<T>& list, size_t i,
                                                 typename UndoRefList<T>::Pos& hint)
{
    hint = list.Find(i, hint);
    return (*list.ChunkAt(hint))[i - list.Start(hint)];
}

// A part of a list made new, counted toward the undo memory while it lives.
template <class P>
static std::shared_ptr<const P> UndoSharePart(P* part, int64_t bytes, int64_t& added)
{
    s_sharedBytes.fetch_add(bytes, std::memory_order_relaxed);
    added += bytes;
    return std::shared_ptr<const P>(part, [bytes](const P* p) {
        s_sharedBytes.fetch_sub(bytes, std::memory_order_relaxed);
        delete p;
    });
}

// A new chunk of references (refs is left empty).
template <class T>
static typename UndoRefList<T>::ChunkRef UndoShareChunk(typename UndoRefList<T>::Chunk& refs, int64_t& added)
{
    using Chunk = typename UndoRefList<T>::Chunk;
    Chunk* chunk = new Chunk(std::make_move_iterator(refs.begin()), std::make_move_iterator(refs.end()));
    refs.clear();
    const int64_t bytes =
        (int64_t)(sizeof(Chunk) + chunk->capacity() * sizeof(std::shared_ptr<const T>)) + kShareBlockBytes;
    return UndoSharePart(chunk, bytes, added);
}

// Builds a step's list: segments and chunks of the base that hold still are
// taken whole, the references around changes are gathered into new chunks
// and those into new segments.
template <class T>
struct UndoListBuilder {
    using List = UndoRefList<T>;
    using Ref = std::shared_ptr<const T>;
    using Segment = typename List::Segment;
    std::unique_ptr<typename List::Body> out = std::make_unique<typename List::Body>();
    std::unique_ptr<Segment> segment = std::make_unique<Segment>(); // being filled
    bool segmentHolds = false;
    typename List::Chunk loose; // references of the chunk being filled
    int64_t listAdded = 0;

    void Add(Ref r)
    {
        if (loose.empty())
            loose.reserve(kUndoChunk);
        loose.push_back(std::move(r));
        if (loose.size() == kUndoChunk)
            Flush();
    }
    void Flush()
    {
        if (loose.empty())
            return;
        bool holds = false;
        for (const Ref& r : loose)
            holds = holds || UndoHoldsShapeMemory(*r);
        const size_t count = loose.size();
        Put(UndoShareChunk<T>(loose, listAdded), count, holds);
    }
    void Put(typename List::ChunkRef c, size_t count, bool holds)
    {
        if (segment->chunks.empty()) {
            segment->chunks.reserve(kUndoSegment);
            segment->ends.reserve(kUndoSegment);
            segment->holds.reserve(kUndoSegment);
        }
        segment->Append(std::move(c), count, holds);
        segmentHolds = segmentHolds || holds;
        if (segment->chunks.size() == kUndoSegment)
            FlushSegment();
    }
    void FlushSegment()
    {
        if (segment->chunks.empty())
            return;
        const size_t count = segment->size(), chunks = segment->chunks.size();
        const int64_t bytes = segment->Bytes() + kShareBlockBytes;
        out->Append(UndoSharePart<Segment>(segment.release(), bytes, listAdded), count, chunks, segmentHolds);
        segment = std::make_unique<Segment>();
        segmentHolds = false;
    }
    // The chunk at p of `list`, whole. Its size and flag come from the
    // segment, so a chunk taken as it is costs no read of the chunk itself.
    void AddChunk(const List& list, typename List::Pos p)
    {
        const size_t count = list.End(p) - list.Start(p);
        // A chunk beside new references joins them when both fit in one:
        // chunks split by earlier edits grow back together.
        if (!loose.empty() && loose.size() + count <= kUndoChunk) {
            for (const Ref& r : *list.ChunkAt(p))
                Add(r);
            return;
        }
        Flush();
        Put(list.ChunkAt(p), count, list.ChunkHolds(p));
    }
    // Segment s of `list`, whole: one reference, whatever it holds. Beside
    // chunks gathered anew it joins them when both fit in one segment.
    void AddSegment(const List& list, size_t s)
    {
        Flush();
        const size_t chunks = list.SegChunks(s);
        if (!segment->chunks.empty() && segment->chunks.size() + chunks <= kUndoSegment) {
            for (typename List::Pos p{s, 0}; p.chunk < chunks; p.chunk++)
                Put(list.ChunkAt(p), list.End(p) - list.Start(p), list.ChunkHolds(p));
            return;
        }
        FlushSegment();
        out->Append(list.SegmentAt(s), list.SegEnd(s) - list.SegStart(s), chunks, list.SegHolds(s));
    }
    List Finish()
    {
        Flush();
        FlushSegment();
        if (out->segments.empty())
            return List();
        const int64_t bytes = out->Bytes() + kShareBlockBytes;
        return List(UndoSharePart<typename List::Body>(out.release(), bytes, listAdded));
    }
};

// A stretch of the present list: `len` records of the base from `base` on,
// or `len` records put in since (fresh).
struct UndoRun {
    size_t len;
    size_t base;
    bool fresh;
};

// Makes a run start at index `at`; false when `at` lies past the list.
static bool UndoSplitRuns(std::vector<UndoRun>& runs, size_t at, size_t& index)
{
    size_t pos = 0;
    for (size_t r = 0; r < runs.size(); r++) {
        if (pos == at) {
            index = r;
            return true;
        }
        if (at < pos + runs[r].len) {
            UndoRun tail = runs[r];
            const size_t cut = at - pos;
            runs[r].len = cut;
            tail.len -= cut;
            tail.base += cut;
            runs.insert(runs.begin() + (ptrdiff_t)r + 1, tail);
            index = r + 1;
            return true;
        }
        pos += runs[r].len;
    }
    index = runs.size();
    return pos == at;
}

// The present list as runs, from the base's size and the shifts made since;
// false when the shifts do not fit the base (it was dropped meanwhile).
static bool UndoRunsFromShifts(size_t baseSize, const std::vector<TrackedShift>& shifts, std::vector<UndoRun>& runs)
{
    runs.clear();
    if (baseSize)
        runs.push_back({baseSize, 0, false});
    for (const TrackedShift& sh : shifts) {
        size_t a = 0, b = 0;
        if (!UndoSplitRuns(runs, sh.at, a) || !UndoSplitRuns(runs, sh.at + sh.removed, b))
            return false;
        runs.erase(runs.begin() + (ptrdiff_t)a, runs.begin() + (ptrdiff_t)b);
        if (sh.added)
            runs.insert(runs.begin() + (ptrdiff_t)a, UndoRun{sh.added, 0, true});
    }
    return true;
}

// Whether any bit in [lo, hi) is set; bits past the words count as set (the
// marks say so for elements beyond what was taken).
static bool UndoAnyMarked(const std::vector<uint64_t>& words, size_t lo, size_t hi)
{
    for (size_t i = lo; i < hi;) {
        const size_t k = i >> 6;
        if (k >= words.size())
            return true;
        const size_t n = std::min<size_t>(64 - (i & 63), hi - i);
        uint64_t bits = words[k] >> (i & 63);
        if (n < 64)
            bits &= (uint64_t(1) << n) - 1;
        if (bits)
            return true;
        i += n;
    }
    return false;
}

// Whether the base's chunk at p, all of it inside [b0, b1) and now at live0 +
// (its index - b0) on in the session, holds still: unmarked records are the
// base's, marked ones are compared.
template <class T, class L>
static bool UndoChunkHoldsStill(const UndoRefList<T>& base, typename UndoRefList<T>::Pos p,
                                const L& live, const std::vector<uint64_t>& marks, size_t from,
                                size_t b0, size_t live0, const char* what)
{
    const size_t s = base.Start(p), e = base.End(p);
    if (!g_undoCheckMarks && !UndoAnyMarked(marks, live0 + s - b0, live0 + e - b0))
        return true;
    const typename UndoRefList<T>::Chunk& refs = *base.ChunkAt(p);
    for (size_t i = s; i < e; i++) {
        const size_t li = live0 + i - b0;
        const bool marked = TrackedVector<T>::Marked(marks, from, li);
        if ((marked || g_undoCheckMarks) && !SameRecord(live[li], *refs[i - s])) {
            if (!marked)
                UnmarkedWrite(what, li);
            return false;
        }
    }
    return true;
}

// Base records [b0, b1), now at live0 on in the session: unmarked ones are the
// base's, marked ones are compared. A whole segment or chunk with no change
// is shared.
template <class T, class L>
static void UndoAddBaseRange(UndoListBuilder<T>& out, const UndoRefList<T>& base, const L& live,
                             const std::vector<uint64_t>& marks, size_t from, size_t b0, size_t b1, size_t live0,
                             const char* what, int64_t& added)
{
    using Pos = typename UndoRefList<T>::Pos;
    if (b0 >= b1)
        return;
    bool still[kUndoSegment];
    for (size_t g = base.Find(b0, Pos{}).seg; g < base.SegmentCount() && base.SegStart(g) < b1; g++) {
        const size_t chunks = base.SegChunks(g);
        const bool whole = base.SegStart(g) >= b0 && base.SegEnd(g) <= b1;
        if (whole) {
            if (!g_undoCheckMarks &&
                !UndoAnyMarked(marks, live0 + base.SegStart(g) - b0, live0 + base.SegEnd(g) - b0)) {
                out.AddSegment(base, g);
                continue;
            }
            bool all = true;
            for (Pos p{g, 0}; p.chunk < chunks; p.chunk++)
                all = (still[p.chunk] = UndoChunkHoldsStill(base, p, live, marks, from, b0, live0, what)) && all;
            if (all) {
                out.AddSegment(base, g);
                continue;
            }
        }
        for (Pos p{g, whole ? 0 : base.Find(std::max(b0, base.SegStart(g)), Pos{g, 0}).chunk};
             p.chunk < chunks && base.Start(p) < b1; p.chunk++) {
            const size_t s = base.Start(p), e = base.End(p);
            const size_t lo = std::max(s, b0), hi = std::min(e, b1);
            if (lo == s && hi == e &&
                (whole ? still[p.chunk] : UndoChunkHoldsStill(base, p, live, marks, from, b0, live0, what))) {
                out.AddChunk(base, p);
                continue;
            }
            const typename UndoRefList<T>::Chunk& refs = *base.ChunkAt(p);
            for (size_t i = lo; i < hi; i++) {
                const size_t li = live0 + i - b0;
                const bool marked = TrackedVector<T>::Marked(marks, from, li);
                if (marked ? SameRecord(live[li], *refs[i - s])
                           : !g_undoCheckMarks || SameRecord(live[li], *refs[i - s]))
                    out.Add(refs[i - s]);
                else if (!marked)
                    UnmarkedWrite(what, li);
                else
                    out.Add(ShareCopy(live[li], added));
            }
        }
    }
}

// When the walk stands at the start of a base chunk and the session holds that
// chunk's records next, in order, the chunk is shared whole; at a segment's
// start, as many of its chunks as the session holds next, and the whole
// segment when it holds them all.
template <class T, class L>
static bool UndoTakeWholeChunk(UndoListBuilder<T>& out, const UndoRefList<T>& base, const L& live,
                               size_t& i, size_t& j, typename UndoRefList<T>::Pos& hint)
{
    using Pos = typename UndoRefList<T>::Pos;
    if (j >= base.size())
        return false;
    hint = base.Find(j, hint);
    if (base.Start(hint) != j)
        return false;
    const size_t chunks = hint.chunk == 0 ? base.SegChunks(hint.seg) : 1;
    size_t same = 0, n = 0;
    for (Pos p = hint; same < chunks; p.chunk++, same++) {
        const typename UndoRefList<T>::Chunk& refs = *base.ChunkAt(p);
        if (i + n + refs.size() > live.size())
            break;
        size_t d = 0;
        while (d < refs.size() && SameRecord(live[i + n + d], *refs[d]))
            d++;
        if (d < refs.size())
            break;
        n += refs.size();
    }
    if (!same)
        return false;
    if (hint.chunk == 0 && same == chunks)
        out.AddSegment(base, hint.seg);
    else
        for (Pos p = hint; p.chunk < hint.chunk + same; p.chunk++)
            out.AddChunk(base, p);
    i += n;
    j += n;
    return true;
}

// From index i on, records may have moved anywhere: match each with the base
// by a walk that expects the next record at base index j.
static void UndoWalk(UndoListBuilder<SyncEvent>& out, const UndoRefList<SyncEvent>& base,
                     const std::vector<SyncEvent>& live, size_t i, size_t j, int64_t& added)
{
    UndoRefList<SyncEvent>::Pos hint;
    while (i < live.size()) {
        if (UndoTakeWholeChunk(out, base, live, i, j, hint))
            continue;
        const SyncEvent& ev = live[i];
        UndoEventRef ref;
        for (int d = 0; d <= kMatchLookahead && !ref; d++)
            if (j + d < base.size() && SameEvent(ev, *UndoRefAt(base, j + d, hint))) {
                ref = UndoRefAt(base, j + d, hint);
                j += d;
            }
        // An inserted event leaves the walk one ahead: look one back too.
        if (!ref && j > 0 && j - 1 < base.size() && SameEvent(ev, *UndoRefAt(base, j - 1, hint))) {
            ref = UndoRefAt(base, j - 1, hint);
            j--;
        }
        if (!ref)
            ref = ShareCopy(ev, added);
        out.Add(std::move(ref));
        i++;
        j++;
    }
}

static void UndoWalk(UndoListBuilder<ResultBlock>& out, const UndoRefList<ResultBlock>& base,
                     const LayerList& live, size_t i, size_t j, int64_t& added)
{
    // Past the base's end nothing of it is left to find (a record appended
    // twice is copied, not looked up).
    const bool lookup = j < base.size();
    std::unordered_map<int32_t, size_t> byUid; // built only when the walk loses its way
    UndoRefList<ResultBlock>::Pos hint;
    while (i < live.size()) {
        if (UndoTakeWholeChunk(out, base, live, i, j, hint))
            continue;
        const ResultBlock& r = live[i];
        size_t at = base.size();
        for (int d = 0; d <= kMatchLookahead && at == base.size(); d++)
            if (j + d < base.size() && UndoRefAt(base, j + d, hint)->uid == r.uid)
                at = j + d;
        if (at == base.size() && lookup) {
            if (byUid.empty()) {
                byUid.reserve(base.size());
                for (auto p = base.First(); base.Valid(p); p = base.Next(p))
                    for (size_t k = base.Start(p); k < base.End(p); k++)
                        byUid.emplace((*base.ChunkAt(p))[k - base.Start(p)]->uid, k);
            }
            auto it = byUid.find(r.uid);
            if (it != byUid.end())
                at = it->second;
        }
        i++;
        if (at < base.size()) {
            j = at + 1;
            const UndoLayerRef& ref = UndoRefAt(base, at, hint);
            if (SameLayer(r, *ref)) {
                out.Add(ref);
                continue;
            }
        }
        out.Add(ShareCopy(r, added));
    }
}

// The step's list of one kind of record. Before `from`, records stayed in
// their places or moved with the recorded shifts: an unmarked one is the
// base's, a marked one is compared, one put in by a shift is copied. From
// `from` on they may have moved anywhere: the walk matches them.
template <class T, class L>
static UndoRefList<T> CaptureRecords(const UndoRefList<T>& base, const L& live,
                                     const std::vector<uint64_t>& marks, size_t from,
                                     const std::vector<TrackedShift>& shifts, const char* what, int64_t& added,
                                     int64_t& listAdded)
{
    // Nothing written, put in or taken out since the base: the base's list
    // is this step's as it stands.
    if (!g_undoCheckMarks && shifts.empty() && from >= live.size() && live.size() == base.size() &&
        !UndoAnyMarked(marks, 0, live.size()))
        return base;
    UndoListBuilder<T> out;
    // Most steps keep the base's segments; a few more for the splits.
    out.out->Reserve(std::max(base.SegmentCount(), live.size() / (kUndoChunk * kUndoSegment)) + 8);
    std::vector<UndoRun> runs;
    size_t limit = std::min(from, live.size());
    if (!UndoRunsFromShifts(base.size(), shifts, runs))
        limit = 0;
    size_t cur = 0, nextBase = 0;
    for (const UndoRun& run : runs) {
        if (cur >= limit)
            break;
        const size_t len = std::min(run.len, limit - cur);
        if (run.fresh) {
            for (size_t i = cur; i < cur + len; i++)
                out.Add(ShareCopy(live[i], added));
        } else {
            UndoAddBaseRange(out, base, live, marks, from, run.base, run.base + len, cur, what, added);
            nextBase = run.base + len;
        }
        cur += len;
    }
    UndoWalk(out, base, live, cur, nextBase, added);
    UndoRefList<T> list = out.Finish();
    listAdded += out.listAdded;
    return list;
}

template <class T>
static UndoShared<T> CaptureList(const T& now, const UndoShared<T>& base, int64_t& added)
{
    if (base && SameList(now, *base))
        return base;
    return ShareCopy(now, added);
}

static void RememberAsBase(const UndoSnapshot& s)
{
    s_base.events = s.events;
    s_base.results = s.results;
    s_base.userShapes = s.userShapes;
    s_base.bannedFiles = s.bannedFiles;
    s_base.bannedFileIds = s.bannedFileIds;
    s_base.scenes = s.scenes;
}

static std::string CurrentPicturePath()
{
    return ui.pictureSwapPath.empty() ? ui.videoPath : ui.pictureSwapPath;
}

UndoSnapshot CaptureSnapshot(bool withPicture)
{
    UndoSnapshot s;
    int64_t added = 0;
    int64_t listAdded = 0;
    std::vector<uint64_t> marks;
    std::vector<TrackedShift> shifts;
    const size_t eventsFrom = eng.events.TakeMarks(marks, shifts);
    s.events = CaptureRecords(s_base.events, eng.events.View(), marks, eventsFrom, shifts, "event", added, listAdded);
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        const size_t resultsFrom = eng.results.TakeMarks(marks, shifts);
        s.results = CaptureRecords(s_base.results, eng.results.View(), marks, resultsFrom, shifts, "layer", added,
                                   listAdded);
    }
    s.userShapes = CaptureList(eng.userShapes, s_base.userShapes, added);
    s.bannedFiles = CaptureList(eng.bannedFiles, s_base.bannedFiles, added);
    s.bannedFileIds = CaptureList(eng.bannedFileIds, s_base.bannedFileIds, added);
    s.scenes = CaptureList(eng.scenes, s_base.scenes, added);
    s.trackLayout = eng.trackLayout;
    s.built = eng.built;
    if (withPicture) {
        s.hasPicture = true;
        s.picturePath = CurrentPicturePath();
        if (!ui.pictureSwapPath.empty())
            s.pictureStart = ui.pictureSwapStart;
        else
            s.pictureStart = PictureLoaded() ? PictureOffset() : 0.0f;
        s.workAreaIn = ui.workAreaIn;
        s.workAreaOut = ui.workAreaOut;
        s.totalDuration = eng.totalDuration;
        s.conformHistory = eng.conformHistory;
        s.pictureEdl = eng.pictureEdl;
    }
    s.bytes = (int64_t)sizeof(UndoSnapshot) + TextBytes(s.picturePath) + TextsBytes(s.conformHistory) +
              TextBytes(s.pictureEdl);
    s.newBytes = added;
    s.newListBytes = listAdded;
    RememberAsBase(s);
    return s;
}

// ---------------------------------------------------------------------------
// Memory limits.

// Calls fn on every event copy both stacks hold in a chunk with shape
// memories (the others hold none), visiting each segment and chunk once
// however many steps share it; stops when fn returns false.
template <class Fn>
static void ForEachShapeMemoryEvent(Fn&& fn)
{
    std::unordered_set<const void*> segments, chunks;
    for (const auto* stack : {&g_undoStack, &g_redoStack})
        for (const UndoSnapshot& s : *stack) {
            if (!s.events.HoldingSegments())
                continue;
            for (size_t g = 0; g < s.events.SegmentCount(); g++) {
                if (!s.events.SegHolds(g) || !segments.insert(s.events.SegmentAt(g).get()).second)
                    continue;
                const UndoRefList<SyncEvent>::Segment& segment = *s.events.SegmentAt(g);
                for (size_t c = 0; c < segment.chunks.size(); c++) {
                    if (!segment.holds[c] || !chunks.insert(segment.chunks[c].get()).second)
                        continue;
                    for (const UndoEventRef& ev : *segment.chunks[c])
                        if (!fn(*ev))
                            return;
                }
            }
        }
}

int64_t UndoShapeAudioBytes()
{
    std::unordered_set<const ShapeAudio*> seen;
    int64_t total = 0;
    ForEachShapeMemoryEvent([&](const SyncEvent& ev) {
        for (const auto& mem : ev.shapeMemory)
            if (mem && mem->audio && seen.insert(mem->audio.get()).second)
                total += ShapeAudioBytes(*mem->audio);
        return true;
    });
    return total;
}

static bool StacksHoldShapeMemory()
{
    for (const auto* stack : {&g_undoStack, &g_redoStack})
        for (const UndoSnapshot& s : *stack)
            if (s.events.HoldingSegments())
                return true;
    return false;
}

static int64_t StepBytes(const std::deque<UndoSnapshot>& stack)
{
    int64_t t = 0;
    for (const UndoSnapshot& s : stack)
        t += s.bytes;
    return t;
}

int64_t UndoHeldBytes()
{
    return StepBytes(g_undoStack) + StepBytes(g_redoStack) + UndoSharedBytes() +
           (StacksHoldShapeMemory() ? UndoShapeAudioBytes() : 0);
}

// Drops steps from one end of a stack while it is over the count limit, or
// over the memory limit with kUndoMinKeep or more steps.
static void TrimStack(std::deque<UndoSnapshot>& stack, bool fromFront)
{
    const bool shapes = StacksHoldShapeMemory();
    int64_t steps = StepBytes(g_undoStack) + StepBytes(g_redoStack);
    // Copies shared with the dropped step may still be held by others; the
    // shared count already knows.
    auto total = [&]() { return steps + UndoSharedBytes() + (shapes ? UndoShapeAudioBytes() : 0); };
    while (!stack.empty() && ((int)stack.size() > kUndoMaxSnapshots ||
                              ((int)stack.size() >= kUndoMinKeep && total() > kUndoMaxBytes))) {
        if (fromFront) {
            steps -= stack.front().bytes;
            stack.pop_front();
        } else {
            steps -= stack.back().bytes;
            stack.pop_back();
        }
    }
}

void TrimUndo()
{
    TrimStack(g_undoStack, true);
    // The redo step taken first is the farthest from the present.
    TrimStack(g_redoStack, true);
}

void PushUndoSnapshot(UndoSnapshot&& snapshot, const char* name)
{
    if (name)
        snapshot.name = name;
    g_undoStack.push_back(std::move(snapshot));
    g_eventsGen.fetch_add(1);
    g_redoStack.clear();
    TrimUndo();
    ui.projectModified = true;
}

void PushUndo(const char* name)
{
    PushUndoSnapshot(CaptureSnapshot(false), name);
}

static const std::string& NameOfLast(const std::deque<UndoSnapshot>& stack)
{
    static const std::string s_none;
    return stack.empty() ? s_none : stack.back().name;
}

const std::string& UndoStepName() { return NameOfLast(g_undoStack); }
const std::string& RedoStepName() { return NameOfLast(g_redoStack); }

// ---------------------------------------------------------------------------
// Restoring.

// Above this many events to rewrite, the new event list is built aside and
// swapped in, so the audio thread never waits on the cache mutex for long.
constexpr size_t kInPlaceEventWrites = 256;

// Where two lists part: `head` references from the start and `tail` from the
// end are the same in both. Shared segments and chunks are skipped whole.
template <class T>
static void UndoCommonEnds(const UndoRefList<T>& from, const UndoRefList<T>& to, size_t& head, size_t& tail)
{
    using Pos = typename UndoRefList<T>::Pos;
    const size_t n = std::min(from.size(), to.size());
    head = 0;
    tail = 0;
    if (from.SameBody(to)) {
        head = n;
        return;
    }
    // From the front: whole segments, then chunks, then references. The two
    // places stand at the same index throughout.
    size_t g = 0;
    while (g < from.SegmentCount() && g < to.SegmentCount() && from.SegmentAt(g) == to.SegmentAt(g))
        head = from.SegEnd(g++);
    Pos pf = from.FirstOf(g), pt = to.FirstOf(g);
    while (from.Valid(pf) && to.Valid(pt) && from.ChunkAt(pf) == to.ChunkAt(pt)) {
        head = from.End(pf);
        pf = from.Next(pf);
        pt = to.Next(pt);
    }
    while (head < n && UndoRefAt(from, head, pf) == UndoRefAt(to, head, pt))
        head++;
    // From the back, within what the front left.
    size_t gf = from.SegmentCount(), gt = to.SegmentCount();
    while (gf > 0 && gt > 0 && from.SegmentAt(gf - 1) == to.SegmentAt(gt - 1) &&
           tail + (from.SegEnd(gf - 1) - from.SegStart(gf - 1)) <= n - head) {
        tail += from.SegEnd(gf - 1) - from.SegStart(gf - 1);
        gf--;
        gt--;
    }
    pf = from.LastBefore(gf);
    pt = to.LastBefore(gt);
    while (from.Valid(pf) && to.Valid(pt) && from.ChunkAt(pf) == to.ChunkAt(pt) &&
           tail + (from.End(pf) - from.Start(pf)) <= n - head) {
        tail += from.End(pf) - from.Start(pf);
        pf = from.Prev(pf);
        pt = to.Prev(pt);
    }
    while (tail < n - head && UndoRefAt(from, from.size() - 1 - tail, pf) == UndoRefAt(to, to.size() - 1 - tail, pt))
        tail++;
}

// Brings `live` (equal to `from`, record for record) to `to`, rewriting only
// what differs: the records between the common start and the common end are
// assigned in place, and the surplus is erased or inserted.
template <class T, class V>
static void Rewrite(TrackedVector<T, V>& live, const UndoRefList<T>& from, const UndoRefList<T>& to)
{
    if (live.size() != from.size()) { // not the state captured: write it all
        live.clear();
        live.reserve(to.size());
        for (auto p = to.First(); to.Valid(p); p = to.Next(p))
            for (const std::shared_ptr<const T>& r : *to.ChunkAt(p))
                live.push_back(*r);
        return;
    }
    size_t head = 0, tail = 0;
    UndoCommonEnds(from, to, head, tail);
    const size_t oldMid = from.size() - head - tail;
    const size_t newMid = to.size() - head - tail;
    const size_t both = oldMid < newMid ? oldMid : newMid;
    typename UndoRefList<T>::Pos hf, ht;
    for (size_t k = head; k < head + both; k++) {
        const std::shared_ptr<const T>& r = UndoRefAt(to, k, ht);
        if (UndoRefAt(from, k, hf) != r)
            live[k] = *r;
    }
    if (oldMid > newMid) {
        live.erase(live.begin() + (ptrdiff_t)(head + newMid), live.begin() + (ptrdiff_t)(head + oldMid));
    } else if (newMid > oldMid) {
        std::vector<T> extra;
        extra.reserve(newMid - oldMid);
        for (size_t k = head + oldMid; k < head + newMid; k++)
            extra.push_back(*UndoRefAt(to, k, ht));
        live.insert(live.begin() + (ptrdiff_t)(head + oldMid), std::make_move_iterator(extra.begin()),
                    std::make_move_iterator(extra.end()));
    }
}

template <class T>
static void RestoreList(std::vector<T>& live, const UndoShared<std::vector<T>>& from,
                        const UndoShared<std::vector<T>>& to)
{
    if (from == to && from)
        return;
    if (to)
        live = *to;
    else
        live.clear();
}

// The session equals s_base: rewrite what differs from the snapshot.
static void RestoreFromBase(const UndoSnapshot& s)
{
    size_t head = 0, tail = 0;
    UndoCommonEnds(s_base.events, s.events, head, tail);
    const size_t oldMid = s_base.events.size() - head - tail;
    const size_t newMid = s.events.size() - head - tail;
    const bool inSync = eng.events.size() == s_base.events.size();
    if (inSync && std::max(oldMid, newMid) <= kInPlaceEventWrites) {
        // Few writes: in place, under the mutex, since the blocks point into
        // these events.
        LockMixerCache();
        ClearMixerBlockEventPointers();
        Rewrite(eng.events, s_base.events, s.events);
        g_eventEQGen.fetch_add(1);
        g_eventsGen.fetch_add(1);
        UnlockMixerCache();
    } else {
        // Many: build the list aside from the session's own records and the
        // step's, hold the mutex only for the swap, free the old list after.
        const std::vector<SyncEvent>& now = eng.events.View();
        std::vector<SyncEvent> events;
        events.reserve(s.events.size());
        if (inSync) {
            events.insert(events.end(), now.begin(), now.begin() + (ptrdiff_t)head);
            const size_t both = std::min(oldMid, newMid);
            UndoRefList<SyncEvent>::Pos hf, ht;
            for (size_t k = head; k < head + newMid; k++) {
                const UndoEventRef& r = UndoRefAt(s.events, k, ht);
                events.push_back(k < head + both && UndoRefAt(s_base.events, k, hf) == r ? now[k] : *r);
            }
            events.insert(events.end(), now.end() - (ptrdiff_t)tail, now.end());
        } else { // not the state captured: all from the step
            for (auto p = s.events.First(); s.events.Valid(p); p = s.events.Next(p))
                for (const UndoEventRef& r : *s.events.ChunkAt(p))
                    events.push_back(*r);
        }
        LockMixerCache();
        eng.events.swap(events);
        g_eventEQGen.fetch_add(1);
        g_eventsGen.fetch_add(1);
        ClearMixerBlockEventPointers();
        UnlockMixerCache();
    }

    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        Rewrite(eng.results, s_base.results, s.results);
    }
    RestoreList(eng.userShapes, s_base.userShapes, s.userShapes);
    {
        std::lock_guard<std::mutex> lock(eng.banMutex); // casting jobs read the bans
        RestoreList(eng.bannedFiles, s_base.bannedFiles, s.bannedFiles);
        RestoreList(eng.bannedFileIds, s_base.bannedFileIds, s.bannedFileIds);
    }
    RestoreList(eng.scenes, s_base.scenes, s.scenes);
    eng.trackLayout = s.trackLayout;
    eng.built = s.built;
    RememberAsBase(s);
    // The session now holds exactly the step's records: nothing is written
    // since the base.
    eng.events.ClearMarks();
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        eng.results.ClearMarks();
    }

    if (!s.hasPicture)
        return;
    ui.workAreaIn = s.workAreaIn;
    ui.workAreaOut = s.workAreaOut;
    eng.totalDuration = s.totalDuration;
    eng.conformHistory = s.conformHistory;
    eng.pictureEdl = s.pictureEdl;
    if (s.picturePath == CurrentPicturePath()) {
        if (PictureLoaded())
            SetPictureOffset(s.pictureStart);
    } else {
        ui.pictureSwapPath = s.picturePath;
        ui.pictureSwapStart = s.pictureStart;
        g_pictureUndoSwap = true;
    }
}

void RestoreSnapshot(const UndoSnapshot& s)
{
    // The session may have changed since the last capture: bring the base up
    // to date first, so only what differs is rewritten. No layer may change
    // in between.
    std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
    CaptureSnapshot(false);
    RestoreFromBase(s);
}

// Work queued against the state being left behind no longer applies.
static void CancelPendingWork()
{
    if (ui.pendingBuild == BuildRequest::OneEvent || ui.pendingBuild == BuildRequest::EventList)
        ui.pendingBuild = BuildRequest::None;
    ui.pendingBuildEvent = -1;
    ui.pendingBuildEvents.clear();
    ResetTimelineDrag();
    CancelPendingEventCache();
}

static bool Step(std::deque<UndoSnapshot>& from, std::deque<UndoSnapshot>& to, const char* label)
{
    if (from.empty() || EditBlockedByWorker())
        return false;
    CancelPendingWork();
    const TrackLayout was = eng.trackLayout;
    {
        // The capture leaves the base equal to the session; no layer may
        // change before the restore (results before the cache mutex, as
        // everywhere).
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        to.push_back(CaptureSnapshot(from.back().hasPicture));
        // The step moves to the other stack under its own name.
        to.back().name = from.back().name;
        RestoreFromBase(from.back());
    }
    const std::string said = from.back().name.empty() ? std::string(label) : std::string(label) + " " + from.back().name;
    from.pop_back();
    FollowBusesAfterRestore(was);
    // Undo fills the redo stack, which the memory limit bounds as well.
    if (&to == &g_redoStack)
        TrimUndo();
    ui.projectModified = true;
    ui.selectedEvents.clear();
    ui.selectionAnchor = -1;
    ui.secondaryEvent = -1;
    if (eng.built)
        SyncCacheAfterStateRestore();
    StatusDone(said);
    ui.statusSeconds = 1.5f;
    return true;
}

bool Undo() { return Step(g_undoStack, g_redoStack, "Undo"); }
bool Redo() { return Step(g_redoStack, g_undoStack, "Redo"); }

void ClearUndoHistory()
{
    g_undoStack.clear();
    g_redoStack.clear();
    s_base = UndoBase();
    // A fresh history is a fresh session: work begun on the old one sees it.
    g_eventsGen.fetch_add(1);
}
