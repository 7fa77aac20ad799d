// Alloy edits: an event's ordinary layers folded into one alloy layer and
// back, and one part of an alloy cast again.
#include "casting/AlloyCast.h"
#include "casting/CastPass.h"
#include "casting/CharCalibration.h"
#include "casting/KeywordQuery.h"
#include "library/AudioFileInfo.h"
#include "library/LibraryState.h"
#include "library/MultiMonoAssembly.h"
#include "model/CastingServices.h"
#include "model/Engine.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

namespace {

bool IsAlloyOrScatter(const ResultBlock& r) { return r.procMode == ProcMode::Alloy || r.procMode == ProcMode::Scatter; }

// The layer's spectral weight: its file's when known.
float KeyOf(const ResultBlock& r) { return r.srcW >= 0.0f ? r.srcW : r.weight; }

// Loudness times length, so a quiet long layer can outrank a loud short one: 0.5 over 4 s gives 2,
// 1.5 over 1 s gives 1.5.
float SizeOf(const ResultBlock& r) { return r.layerGain * r.userVolume * r.duration; }

// Mean of the event's 256 weight points, offset added and clamped (NaN 0).
float MeanWeight(const SyncEvent& ev)
{
    float sum = 0.0f;
    for (float w : ev.weight)
        sum += CastClamp01(w + ev.weightOffset);
    return sum / 256.0f;
}

} // namespace

// Every refusal comes before the first change, so false means the event and its results are as
// they were. The library may be null when at least two layers can be used. The mutex must be
// recursive, because ReCastAlloyPart locks it again from in here.
bool Engine::AlloyFromLayers(int eventIndex, const LibraryState* library)
{
    std::lock_guard<std::recursive_mutex> lock(resultsMutex);
    if (eventIndex < 0 || (size_t)eventIndex >= events.size() || results.empty())
        return false;
    SyncEvent& ev = events[(size_t)eventIndex];
    std::vector<const ResultBlock*> layers;
    for (const ResultBlock& r : results) {
        if (r.eventIdx != eventIndex)
            continue;
        // One alloy or scatter layer refuses the whole event, even when that layer is muted.
        if (IsAlloyOrScatter(r))
            return false;
        // Muted, sketch and fileless layers supply no part, yet they are stored with the rest
        // below and return with AlloyOff.
        if (!r.muted && !r.sketch && !r.filepath.empty())
            layers.push_back(&r);
    }
    // A lone layer needs the library, since its low and high parts are cast from it at the end.
    if (layers.empty() || (!library && layers.size() < 2))
        return false;

    // The largest layer leads (and shapes the alloy); the others, from light
    // to heavy, supply the band parts.
    const ResultBlock* main = layers[0];
    // The strict comparison lets the first of equally large layers lead.
    for (const ResultBlock* r : layers)
        if (SizeOf(*r) > SizeOf(*main))
            main = r;
    std::vector<const ResultBlock*> others;
    for (const ResultBlock* r : layers)
        if (r != main)
            others.push_back(r);
    auto byKey = [](const ResultBlock* a, const ResultBlock* b) { return KeyOf(*a) < KeyOf(*b); };
    std::stable_sort(others.begin(), others.end(), byKey);
    std::vector<const ResultBlock*> parts;
    // With four or more others the lightest and heaviest take the outer bands and the largest of
    // those between takes the middle. For five others, the middle is chosen among indices 1 to 3.
    if (others.size() >= 4) {
        const ResultBlock* middle = others[1];
        for (size_t i = 2; i + 1 < others.size(); i++)
            if (SizeOf(*others[i]) > SizeOf(*middle))
                middle = others[i];
        parts = {others.front(), middle, others.back()};
    } else if (others.size() == 3) {
        parts = others;
    } else {
        // With fewer than three others the leading layer takes a band too, placed by its weight,
        // besides shaping the alloy.
        parts = others;
        parts.push_back(main);
        std::stable_sort(parts.begin(), parts.end(), byKey);
    }
    const ResultBlock* slot[3];
    if (parts.size() == 3) {
        slot[0] = parts[0], slot[1] = parts[1], slot[2] = parts[2];
    } else if (parts.size() == 2) {
        // Two layers: the lighter goes low, the heavier high, and the leading one also fills the
        // middle, so its file is used twice there.
        slot[0] = parts[0], slot[1] = main, slot[2] = parts[1];
    } else {
        slot[0] = slot[1] = slot[2] = main;
    }

    const float start = ev.time - ev.syncOffset;
    const float m = MeanWeight(ev);
    ResultBlock b;
    b.startTime = start;
    b.duration = ev.duration;
    b.weight = m;
    b.eventIdx = eventIndex;
    b.group = main->group;
    b.procMode = ProcMode::Alloy;
    // Each part from where its layer sounded at the event start.
    auto fill = [&](const ResultBlock& layer) {
        ResultBlock::AlloySource s;
        s.filepath = layer.filepath;
        s.fileId = layer.fileId;
        s.name = layer.name;
        // For an event starting at 10 s, a layer that starts at 10.2 from source offset 3 gives
        // 2.8, and one that starts at 9.5 gives 3.5. A layer too late for its file to reach back
        // to the event start gets 0.
        s.offset = std::max(0.0f, layer.sourceOffset - (layer.startTime + layer.deconOffset - start));
        s.duration = std::max(0.05f, ev.duration);
        return s;
    };
    const ResultBlock::AlloySource low = fill(*slot[0]);
    b.filepath = low.filepath;
    b.fileId = low.fileId;
    b.sourceOffset = low.offset;
    b.sourceDuration = low.duration;
    ResultBlock::AlloySources& alloy = b.alloySources.Edit();
    alloy.mid = fill(*slot[1]);
    alloy.high = fill(*slot[2]);
    alloy.env = fill(*main);
    b.srcW = CastClamp01(KeyOf(*main));
    b.alloyTilt = AlloyTiltOf(m, b.srcW);
    // The seed AlloyOff saved is used again; 0 means there is none yet.
    b.alloySeed = ev.lastAlloySeed != 0 ? ev.lastAlloySeed : (int32_t)NewAlloySeed();
    FillAlloyCurve(ev, b);
    std::copy(std::begin(main->bands), std::end(main->bands), std::begin(b.bands));
    b.name = BuildAlloyCName(TokenizeKeywords(ev.keywords), main->name, b.alloyMid().name, 1);
    b.fadeIn = 0.005f;
    b.fadeOut = std::min(0.1f * ev.duration, 0.05f);
    b.fmt = CastFormat(ev, b.filepath);
    b.layerGain = 1.41f;
    ComputeIntensityGain(ev, b);

    ev.alloy = true;
    // Later casts of this event look for this file as the shape part. It must be read now, before
    // the leading layer is moved out of the results.
    ev.alloyShapeFile = main->filepath;
    ev.alloyShapeId = main->fileId;
    ev.alloyShapeOffset = main->sourceOffset;
    const bool single = parts.size() == 1;
    layers.clear(); // the pointers go with the moved results

    // Every result of the event is kept, in order, for AlloyOff.
    auto kept = std::make_shared<LayerList>();
    // Finds the event's first result, where the alloy will go. No earlier entry is removed, so the
    // index holds after the erase: for events 0, 1, 0, 1 and event 1, it is 1 and the list becomes
    // 0, alloy, 0.
    size_t at = results.size();
    for (size_t i = 0; i < results.size(); i++) {
        if (results[i].eventIdx != eventIndex)
            continue;
        at = std::min(at, i);
        kept->push_back(std::move(results[i]));
    }
    // Still finds the moved-out results by eventIdx, so moving a ResultBlock must leave that field
    // intact.
    results.erase(std::remove_if(results.begin(), results.end(),
                                 [&](const ResultBlock& r) { return r.eventIdx == eventIndex; }),
                  results.end());
    at = std::min(at, results.size());
    results.insert(results.begin() + (std::ptrdiff_t)at, std::move(b));
    resultCount.store((int32_t)results.size());
    ev.preAlloy = std::move(kept);
    // AlloyOff uses the start to shift the layers if the event has moved, and the duration to
    // refuse if its length has changed.
    ev.preAlloyStart = start;
    ev.preAlloyDur = ev.duration;

    // One layer gave all three bands: the low and high parts get files of
    // their own.
    if (single) {
        // Runs after the insert because it works on the block by index. If a recast finds no other
        // file, the part simply keeps the lone layer's file; the middle part keeps it in any case.
        ReCastAlloyPart((int)at, 0, *library);
        ReCastAlloyPart((int)at, 2, *library);
    }
    ev.locked = true;
    resultsGen++;
    return true;
}

// Puts the stored layers back in place of the alloy. They are shifted but not refitted, so a
// change in duration of 5 ms or more refuses, as does a NaN duration.
bool Engine::AlloyOff(int eventIndex)
{
    std::lock_guard<std::recursive_mutex> lock(resultsMutex);
    if (eventIndex < 0 || (size_t)eventIndex >= events.size())
        return false;
    SyncEvent& ev = events[(size_t)eventIndex];
    if (!ev.alloy || !ev.preAlloy || ev.preAlloy->empty() || !(std::fabs(ev.duration - ev.preAlloyDur) < 0.005f))
        return false;
    // An event moved from 10 s to 12 s gives 2, added to each restored layer's start.
    const float shift = (ev.time - ev.syncOffset) - ev.preAlloyStart;
    size_t at = results.size();
    // Walking backwards keeps the indices still to visit valid across the erases and leaves at on
    // the first alloy block. If none is found, the layers go to the end of the list.
    for (size_t i = results.size(); i-- > 0;) {
        const ResultBlock& r = results[i];
        if (r.eventIdx != eventIndex || r.procMode != ProcMode::Alloy)
            continue;
        // Alloying again brings the same sound back.
        if (r.alloySeed != 0)
            ev.lastAlloySeed = r.alloySeed;
        results.erase(results.begin() + (std::ptrdiff_t)i);
        at = i;
    }
    at = std::min(at, results.size());
    LayerList back;
    back.reserve(ev.preAlloy->size());
    for (const ResultBlock& k : *ev.preAlloy) {
        ResultBlock r = k;
        r.eventIdx = eventIndex;
        r.startTime += shift;
        // Each restored layer gets a new uid, so it does not share one with the stored copy.
        r.uid = g_nextResultUid.fetch_add(1, std::memory_order_relaxed);
        back.push_back(std::move(r));
    }
    results.insert(results.begin() + (std::ptrdiff_t)at, std::make_move_iterator(back.begin()),
                   std::make_move_iterator(back.end()));
    resultCount.store((int32_t)results.size());
    ev.alloy = false;
    ev.alloyShapeFile.clear();
    ev.alloyShapeId.clear();
    ev.alloyShapeOffset = 0.0f;
    // Dropping the stored layers makes a second AlloyOff return false.
    ev.preAlloy.reset();
    ev.locked = true;
    resultsGen++;
    return true;
}

// Part 0 is low, 1 mid, 2 high and 3 the shape part. The block is written only once a file has
// been found, so false leaves it unchanged; its name stays as it was in either case.
bool Engine::ReCastAlloyPart(int blockIndex, int part, const LibraryState& library)
{
    std::lock_guard<std::recursive_mutex> lock(resultsMutex);
    if (blockIndex < 0 || (size_t)blockIndex >= results.size() || part < 0 || part > 3)
        return false;
    ResultBlock& b = results[(size_t)blockIndex];
    if (b.procMode != ProcMode::Alloy || b.eventIdx < 0 || (size_t)b.eventIdx >= events.size())
        return false;
    SyncEvent& ev = events[(size_t)b.eventIdx];

    BuildCharCalibration(library.libraries);
    // This is engine state, not an argument, so it is set from this event before the pick;
    // otherwise the value left by another event would stand.
    castWeightAny = ev.weightAny;
    const std::vector<KeywordToken> tokens = TokenizeKeywords(ev.keywords);
    const std::vector<const AudioFileInfo*> pool = EventFilePool(*this, library, ev);
    if (pool.empty())
        return false;

    // These point into the block itself, so they are read before the writes below replace its
    // parts.
    const std::string* paths[4] = {&b.filepath, &b.alloyMid().filepath, &b.alloyHigh().filepath,
                                   &b.alloyEnv().filepath};
    std::vector<UsedSegment> eventUsed;
    for (int k = 0; k < 4; k++) {
        // The part being replaced is left out: its file is ruled out entirely through the exclude
        // path, while the other three only lower the score of files that repeat them.
        if (k == part || paths[k]->empty())
            continue;
        UsedSegment s;
        s.identity = MultiMonoAssembly::SetIdentity(*paths[k]);
        s.time = b.startTime;
        eventUsed.push_back(std::move(s));
    }
    const float m = MeanWeight(ev);
    float w[3];
    AlloyRoleWeightsFor(ev, m, w);
    // The index and part are mixed in, so recasts of different parts start from different seeds.
    uint32_t seed = NewAlloySeed() ^ ((uint32_t)blockIndex * 0x9E3779B1u) ^ (uint32_t)part;
    const std::string current = *paths[part];
    // The shape part aims at the event's mean weight, the bands at their own targets. The empty
    // session list means that use elsewhere in the session costs nothing here.
    const AudioFileInfo* file = AlloyPick(pool, ev, tokens, part < 3 ? w[part] : m, part < 3 ? part : -1, eventUsed,
                                          {}, b.startTime, seed, current);
    if (!file)
        return false;
    float offset = 0.0f, length = 0.0f;
    AlloyRegionOf(ev, *file, m, offset, length);
    if (part == 0) {
        b.filepath = file->path;
        b.fileId = file->fileId;
        b.sourceOffset = offset;
        b.sourceDuration = length;
    } else {
        ResultBlock::AlloySources& parts = b.alloySources.Edit();
        ResultBlock::AlloySource& s = part == 1 ? parts.mid : part == 2 ? parts.high : parts.env;
        s = {file->path, file->fileId, offset, length, file->name};
    }
    // The event forgets its chosen shape file, so a later cast picks one afresh, and the block's
    // source weight and tilt follow the new file.
    if (part == 3) {
        ev.alloyShapeFile.clear();
        ev.alloyShapeId.clear();
        b.srcW = CastClamp01(file->weight);
        b.alloyTilt = AlloyTiltOf(m, b.srcW);
    }
    resultsGen++;
    return true;
}

// Rotates the parts: low to mid, mid to high, and high back to low, or on to the shape part and
// that to low when withSource is set. Each part takes its offset and duration along.
bool Engine::SwapAlloyParts(int blockIndex, bool withSource, LibraryState& library)
{
    std::lock_guard<std::recursive_mutex> lock(resultsMutex);
    if (blockIndex < 0 || (size_t)blockIndex >= results.size())
        return false;
    // Checks and copies go through a const view; the writable access is taken only once the swap
    // is certain to go ahead.
    const ResultBlock& cur = std::as_const(results)[(size_t)blockIndex];
    if (cur.procMode != ProcMode::Alloy || cur.eventIdx < 0 || (size_t)cur.eventIdx >= events.size())
        return false;
    const int n = withSource ? 4 : 3;
    // All parts are copied first, because each write in the rotation overwrites the source of a
    // later one.
    ResultBlock::AlloySource parts[4];
    const size_t slash = cur.filepath.find_last_of("/\\");
    // The low part stores no name of its own, so the one it needs in its next slot comes from the
    // path: "a/b/hit.wav" gives "hit.wav".
    parts[0] = {cur.filepath, cur.fileId, cur.sourceOffset, cur.sourceDuration,
                slash == std::string::npos ? cur.filepath : cur.filepath.substr(slash + 1)};
    parts[1] = cur.alloyMid();
    parts[2] = cur.alloyHigh();
    parts[3] = cur.alloyEnv();
    int filled = 0;
    for (int j = 0; j < n; j++)
        filled += parts[j].filepath.empty() ? 0 : 1;
    if (filled < 2)
        return false;

    // Each part moves one slot up; the block keeps its own name.
    ResultBlock& b = results[(size_t)blockIndex];
    for (int j = 0; j < n; j++) {
        const int to = (j + 1) % n;
        const ResultBlock::AlloySource& p = parts[j];
        if (to == 0) {
            b.filepath = p.filepath;
            b.fileId = p.fileId;
            b.sourceOffset = p.offset;
            b.sourceDuration = p.duration;
        } else {
            ResultBlock::AlloySources& into = b.alloySources.Edit();
            (to == 1 ? into.mid : to == 2 ? into.high : into.env) = p;
        }
    }
    // The shape part has changed, so the event's chosen shape file follows it for later casts. If
    // the library does not know the file, the former source weight and tilt stay.
    if (withSource) {
        SyncEvent& ev = events[(size_t)b.eventIdx];
        ev.alloyShapeFile = b.alloyEnv().filepath;
        ev.alloyShapeId = b.alloyEnv().fileId;
        ev.alloyShapeOffset = b.alloyEnv().offset;
        if (const AudioFileInfo* f = library.FindFileInfo(b.alloyEnv().filepath)) {
            b.srcW = CastClamp01(f->weight);
            b.alloyTilt = AlloyTiltOf(AlloyEventWeight(ev), b.srcW);
        }
    }
    resultsGen++;
    return true;
}

// Always supplies a library, so an event with a single layer can be alloyed as well.
bool AlloyFromSessionLibraries(int eventIndex)
{
    return eng.AlloyFromLayers(eventIndex, &sfxLib);
}
