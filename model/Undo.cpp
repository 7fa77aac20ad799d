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

static int64_t LayerHeapBytes(const ResultBlock& r)
{
    int64_t n = TextBytes(r.name) + TextBytes(r.filepath) + TextBytes(r.fileId);
    n += AlloySourceBytes(r.alloyMid) + AlloySourceBytes(r.alloyHigh) + AlloySourceBytes(r.alloyEnv);
    n += (int64_t)(r.fillChunks.capacity() * sizeof(ResultBlock::FillChunkInfo) +
                   r.scatterSources.capacity() * sizeof(ScatterSource) +
                   r.scatterSlices.capacity() * sizeof(Scatter::Slice) +
                   r.scatterHits.capacity() * sizeof(ScatterHit) +
                   r.history.capacity() * sizeof(ResultBlock::LayerSnapshot));
    for (const ScatterSource& s : r.scatterSources)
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
static_assert(sizeof(ResultBlock) == 2832 && sizeof(ResultBlock::AlloySource) == 104 &&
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
           TW_SAME(userShapeIdx) && TW_SAME(locked) && a.shapeMemory == b.shapeMemory && TW_SAME(muted) &&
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
           PodsEqual(a.fillChunks, b.fillChunks) && SameAlloySource(a.alloyMid, b.alloyMid) &&
           SameAlloySource(a.alloyHigh, b.alloyHigh) && SameAlloySource(a.alloyEnv, b.alloyEnv) &&
           TW_SAME(alloyTilt) && TW_SAME(alloySeed) && TW_SAME(alloyIntLead) && TW_SAME(scatterLane) &&
           SameScatterSources(a.scatterSources, b.scatterSources) && PodsEqual(a.scatterSlices, b.scatterSlices) &&
           TW_SAME(scatterSliceLen) && TW_SAME(scatterAttack) && SameHits(a.scatterHits, b.scatterHits) &&
           TW_SAME(alloyW) && TW_SAME(hasAlloyW) && TW_SAME(alloyParams) && SameHistory(a.history, b.history) &&
           TW_SAME(historyPos) && TW_SAME(sketch) && TW_SAME(silent) && TW_SAME(scaleCorrection) &&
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
static_assert(sizeof(Engine) == 5832,
              "Engine changed: add the new field to the undo step (UndoSnapshot, CaptureSnapshot, "
              "RestoreSnapshot) when undo must bring it back, then update this size");

struct UndoBase {
    std::vector<UndoEventRef> events;
    std::vector<UndoLayerRef> results;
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

// The records before `stop` stayed in place since the base was taken: a
// record not marked is the base's, a marked one is compared with the base's.
// From `stop` on records may have moved: the walk below matches them.
static void CaptureEvents(UndoSnapshot& s, int64_t& added, const std::vector<uint64_t>& marks, size_t from)
{
    const std::vector<UndoEventRef>& base = s_base.events;
    const std::vector<SyncEvent>& live = eng.events.View();
    s.events.reserve(live.size());
    const size_t stop = std::min({from, base.size(), live.size()});
    for (size_t i = 0; i < stop; i++) {
        const bool marked = TrackedVector<SyncEvent>::Marked(marks, from, i);
        if (marked ? SameEvent(live[i], *base[i]) : !g_undoCheckMarks || SameEvent(live[i], *base[i]))
            s.events.push_back(base[i]);
        else if (!marked)
            UnmarkedWrite("event", i);
        else
            s.events.push_back(ShareCopy(live[i], added));
    }
    size_t j = stop; // where the walk expects the next event in base
    for (size_t i = stop; i < live.size(); i++) {
        const SyncEvent& ev = live[i];
        UndoEventRef ref;
        for (int d = 0; d <= kMatchLookahead && !ref; d++)
            if (j + d < base.size() && SameEvent(ev, *base[j + d])) {
                ref = base[j + d];
                j += d;
            }
        // An inserted event leaves the walk one ahead: look one back too.
        if (!ref && j > 0 && j - 1 < base.size() && SameEvent(ev, *base[j - 1])) {
            ref = base[j - 1];
            j--;
        }
        if (!ref)
            ref = ShareCopy(ev, added);
        s.events.push_back(std::move(ref));
        j++;
    }
}

static void CaptureResults(UndoSnapshot& s, int64_t& added, const std::vector<uint64_t>& marks, size_t from)
{
    const std::vector<UndoLayerRef>& base = s_base.results;
    const std::vector<ResultBlock>& live = eng.results.View();
    s.results.reserve(live.size());
    const size_t stop = std::min({from, base.size(), live.size()});
    for (size_t i = 0; i < stop; i++) {
        const bool marked = TrackedVector<ResultBlock>::Marked(marks, from, i);
        if (marked ? SameLayer(live[i], *base[i]) : !g_undoCheckMarks || SameLayer(live[i], *base[i]))
            s.results.push_back(base[i]);
        else if (!marked)
            UnmarkedWrite("layer", i);
        else
            s.results.push_back(ShareCopy(live[i], added));
    }
    std::unordered_map<int32_t, size_t> byUid; // built only when the walk loses its way
    size_t j = stop;
    for (size_t i = stop; i < live.size(); i++) {
        const ResultBlock& r = live[i];
        size_t at = base.size();
        for (int d = 0; d <= kMatchLookahead && at == base.size(); d++)
            if (j + d < base.size() && base[j + d]->uid == r.uid)
                at = j + d;
        if (at == base.size() && !base.empty()) {
            if (byUid.empty()) {
                byUid.reserve(base.size());
                for (size_t k = 0; k < base.size(); k++)
                    byUid.emplace(base[k]->uid, k);
            }
            auto it = byUid.find(r.uid);
            if (it != byUid.end())
                at = it->second;
        }
        if (at < base.size()) {
            j = at + 1;
            if (SameLayer(r, *base[at])) {
                s.results.push_back(base[at]);
                continue;
            }
        }
        s.results.push_back(ShareCopy(r, added));
    }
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
    std::vector<uint64_t> marks;
    const size_t eventsFrom = eng.events.TakeMarks(marks);
    CaptureEvents(s, added, marks, eventsFrom);
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        const size_t resultsFrom = eng.results.TakeMarks(marks);
        CaptureResults(s, added, marks, resultsFrom);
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
    s.bytes = (int64_t)(sizeof(UndoSnapshot) + s.events.capacity() * sizeof(UndoEventRef) +
                        s.results.capacity() * sizeof(UndoLayerRef)) +
              TextBytes(s.picturePath) + TextsBytes(s.conformHistory) + TextBytes(s.pictureEdl);
    s.newBytes = added;
    RememberAsBase(s);
    return s;
}

// ---------------------------------------------------------------------------
// Memory limits.

// Calls fn on every event copy both stacks hold, skipping a copy the step
// before holds at the same place (it was visited there); stops when fn
// returns false.
template <class Fn>
static void ForEachStepEvent(Fn&& fn)
{
    for (const auto* stack : {&g_undoStack, &g_redoStack}) {
        const UndoSnapshot* prev = nullptr;
        for (const UndoSnapshot& s : *stack) {
            for (size_t i = 0; i < s.events.size(); i++) {
                if (prev && i < prev->events.size() && prev->events[i] == s.events[i])
                    continue;
                if (!fn(*s.events[i]))
                    return;
            }
            prev = &s;
        }
    }
}

int64_t UndoShapeAudioBytes()
{
    std::unordered_set<const ShapeAudio*> seen;
    int64_t total = 0;
    ForEachStepEvent([&](const SyncEvent& ev) {
        for (const auto& mem : ev.shapeMemory)
            if (mem && mem->audio && seen.insert(mem->audio.get()).second)
                total += ShapeAudioBytes(*mem->audio);
        return true;
    });
    return total;
}

static bool StacksHoldShapeMemory()
{
    bool any = false;
    ForEachStepEvent([&](const SyncEvent& ev) {
        any = !ev.shapeMemory.empty();
        return !any;
    });
    return any;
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

void PushUndoSnapshot(UndoSnapshot&& snapshot)
{
    g_undoStack.push_back(std::move(snapshot));
    g_eventsGen.fetch_add(1);
    g_redoStack.clear();
    TrimUndo();
    ui.projectModified = true;
}

void PushUndo()
{
    PushUndoSnapshot(CaptureSnapshot(false));
}

// ---------------------------------------------------------------------------
// Restoring.

// Above this many events to rewrite, the new event list is built aside and
// swapped in, so the audio thread never waits on the cache mutex for long.
constexpr size_t kInPlaceEventWrites = 256;

// Brings `live` (equal to `from`, record for record) to `to`, rewriting only
// what differs: the records between the common start and the common end are
// assigned in place, and the surplus is erased or appended.
template <class T, class Ref>
static void Rewrite(TrackedVector<T>& live, const std::vector<Ref>& from, const std::vector<Ref>& to)
{
    if (live.size() != from.size()) { // not the state captured: write it all
        live.clear();
        live.reserve(to.size());
        for (const Ref& r : to)
            live.push_back(*r);
        return;
    }
    size_t head = 0;
    while (head < from.size() && head < to.size() && from[head] == to[head])
        head++;
    size_t tail = 0;
    while (tail < from.size() - head && tail < to.size() - head &&
           from[from.size() - 1 - tail] == to[to.size() - 1 - tail])
        tail++;
    const size_t oldMid = from.size() - head - tail;
    const size_t newMid = to.size() - head - tail;
    const size_t both = oldMid < newMid ? oldMid : newMid;
    for (size_t k = head; k < head + both; k++)
        if (from[k] != to[k])
            live[k] = *to[k];
    if (oldMid > newMid) {
        live.erase(live.begin() + (ptrdiff_t)(head + newMid), live.begin() + (ptrdiff_t)(head + oldMid));
    } else if (newMid > oldMid) {
        std::vector<T> extra;
        extra.reserve(newMid - oldMid);
        for (size_t k = head + oldMid; k < head + newMid; k++)
            extra.push_back(*to[k]);
        live.insert(live.begin() + (ptrdiff_t)(head + oldMid), std::make_move_iterator(extra.begin()),
                    std::make_move_iterator(extra.end()));
    }
}

static size_t Differing(const std::vector<UndoEventRef>& from, const std::vector<UndoEventRef>& to)
{
    size_t n = from.size() > to.size() ? from.size() - to.size() : to.size() - from.size();
    const size_t both = from.size() < to.size() ? from.size() : to.size();
    for (size_t i = 0; i < both; i++)
        n += from[i] != to[i];
    return n;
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
    if (Differing(s_base.events, s.events) <= kInPlaceEventWrites) {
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
        std::vector<SyncEvent> events;
        events.reserve(s.events.size());
        for (size_t i = 0; i < s.events.size(); i++) {
            if (i < s_base.events.size() && i < eng.events.size() && s_base.events[i] == s.events[i])
                events.push_back(eng.events[i]);
            else
                events.push_back(*s.events[i]);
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
    {
        // The capture leaves the base equal to the session; no layer may
        // change before the restore (results before the cache mutex, as
        // everywhere).
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        to.push_back(CaptureSnapshot(from.back().hasPicture));
        RestoreFromBase(from.back());
    }
    from.pop_back();
    // Undo fills the redo stack, which the memory limit bounds as well.
    if (&to == &g_redoStack)
        TrimUndo();
    ui.projectModified = true;
    ui.selectedEvents.clear();
    ui.selectionAnchor = -1;
    ui.secondaryEvent = -1;
    if (eng.built)
        SyncCacheAfterStateRestore();
    StatusDone(label);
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
}
