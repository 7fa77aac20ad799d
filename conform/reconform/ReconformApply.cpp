/*
 * Applies a reconform plan to the open project: recorded events come back as moved session events
 * or as new ones, and returned clips without a record come in as clip events. ApplyReconformPlan
 * drives the work: ReconformFindOwnEvents pairs recorded events with the session's, RaEventCount
 * sizes the additions, and ReconformCreateEvents then adds, routes and moves. The pairing has to
 * come before the first change, because its indexes and its -1 and -2 marks steer both the count
 * and the creation. After that the timeline, cache, build request, status and selection are
 * brought into line. The code works on the shared eng, ui and mixer, taking the cache mutex for
 * short stretches while events are added or cached blocks shift.
 */
#include "conform/reconform/ReconformApply.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "conform/reconform/ReconformNames.h"
#include "export/interchange/ImportText.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/SyncEvent.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/Files.h"
#include "platform/NumText.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

// Milliseconds the cache mutex was held in the latest apply, as a sum and as the longest single
// hold. ApplyReconformPlan zeroes both at its start and RaCountHold adds to them after the list
// swap and after each added event.
double g_reconformLockedMs = 0.0;
double g_reconformLongestLockMs = 0.0;

namespace {

// A named empty list, so that ByTrackName has an object to pass when a track has no recorded
// formats. A bus made with it gets no slots added.
const ReconformSlots kNoSlots;

// Bounds the stored count, so loops over the buses and the bus order stay inside their fixed
// arrays even when the layout holds a bad number; -1 reads as 0.
int RaBusCount(const TrackLayout& layout) { return std::clamp(layout.busCount, 0, TrackLayout::kMaxBuses); }

// A name that fills its whole array has no terminator, so the length is bounded by the array size.
std::string RaBusName(const TrackLayout::Bus& bus) { return std::string(bus.name, strnlen(bus.name, sizeof bus.name)); }

// A time on the timeline from a recorded time and a move: never before 0,
// and 0 for a sum that is not a number.
float RaPlacedTime(double time, double move)
{
    // Example: a time of 2.0 with a move of -3.5 gives -1.5 and lands at 0. NaN fails the
    // comparison with 0, while positive infinity passes it and is stopped by isfinite.
    const double t = time + move;
    return t > 0.0 && std::isfinite(t) ? (float)t : 0.0f;
}

// The non-empty file paths of the results of one event, each once, in
// result order.
std::vector<std::string> RaLayerFiles(const ReconformProvenance& provenance, int32_t eventIndex)
{
    std::vector<std::string> files;
    // Searching the list built so far drops repeats without disturbing result order, which a
    // sorted set would lose.
    for (const ResultBlock& r : provenance.results)
        if (r.eventIdx == eventIndex && !r.filepath.empty() &&
            std::find(files.begin(), files.end(), r.filepath) == files.end())
            files.push_back(r.filepath);
    return files;
}

// Replaces the event's pins as a whole. The ids are cleared because they belonged to the old
// paths; callers run SyncPinIds once the event stands in the list. An empty file list leaves the
// event unpinned, with exactLayers off as well.
void RaPin(SyncEvent& e, std::vector<std::string> files)
{
    e.pinnedFiles = std::move(files);
    e.pinnedFileIds.clear();
    e.pinned = e.exactLayers = !e.pinnedFiles.empty();
}

// The bus index that is the project's own home for a shape: its home bus
// when a bus has that identity, else the end of the bus order for fills and
// beds and its start for the rest. -1 without buses.
int RaProjectHome(const TrackLayout& layout, int shape)
{
    // shapeHome holds a bus id, not a position, hence the walk over the buses. Example with four
    // buses and no home set: a Bed takes busOrder[3] and a Clip takes busOrder[0]. If that order
    // entry is out of range, the position itself is used, which is a valid index because the count
    // is above 0.
    const int n = RaBusCount(layout);
    if (n == 0)
        return -1;
    if (shape >= 0 && shape < kShapeCount && layout.shapeHome[shape] >= 0)
        for (int b = 0; b < n; b++)
            if (layout.buses[b].busId == layout.shapeHome[shape])
                return b;
    const bool last = shape == (int)ShapeType::Fill || shape == (int)ShapeType::Bed;
    const int p = last ? n - 1 : 0;
    const int b = layout.busOrder[p];
    return b >= 0 && b < n ? b : p;
}

// Looks up a bus as the recorded layout numbered it; those ids mean nothing in this project. The
// pointer reaches into the provenance and is good only as long as that is, and null means no such
// bus was recorded.
const RenderManifest::OriginBus* RaOriginBus(const ReconformProvenance& provenance, int32_t busId)
{
    if (busId < 0)
        return nullptr;
    for (const RenderManifest::OriginBus& bus : provenance.originBuses)
        if (bus.busId == busId)
            return &bus;
    return nullptr;
}

// Chooses the bus for each restored or imported event and keeps the tallies for the report. Its
// methods return a bus id of this project for groupOverride, or -1 to leave the event on the
// project's home for its shape. It may add buses to the layout on the way, so two events naming
// the same missing bus share the one made for the first.
struct RaRouter {
    TrackLayout& layout;
    const ReconformPlan& plan;
    ReconformRouting& routing;

    int32_t ByTrackName(const std::string& track)
    {
        // A track without a name, or one the plan lists as generated, says nothing about a bus the
        // user chose, so no bus is looked up or made for it.
        if (track.empty() || plan.generatedTracks.count(track))
            return -1;
        const std::string base = ReconformTrackBaseName(track);
        const auto formats = plan.trackFormats.find(base);
        return ReconformBusNamed(layout, base, formats == plan.trackFormats.end() ? kNoSlots : formats->second,
                                 -24.0f, routing.createdBuses);
    }

    int32_t ToOriginBus(const RenderManifest::OriginBus& bus)
    {
        // -1 comes back when no bus has that name and the layout is full. The event then falls to
        // its shape's home and is counted there.
        const int32_t id = ReconformBusNamed(layout, bus.name, bus.slots, bus.targetLUFS, routing.createdBuses);
        (id >= 0 ? routing.madeOn : routing.homed)++;
        return id;
    }

    int32_t ByProvenance(ShapeType shape, int32_t originBus, const ReconformProvenance& provenance,
                         const std::string& track)
    {
        // The sources are tried from the most to the least specific. Without recorded buses only
        // the track name is left; with them, the event's own recorded bus comes first and then the
        // recorded home of its shape.
        if (provenance.originBuses.empty()) {
            const int32_t id = ByTrackName(track);
            (id >= 0 ? routing.byTrack : routing.homed)++;
            return id;
        }
        if (const RenderManifest::OriginBus* made = RaOriginBus(provenance, originBus))
            return ToOriginBus(*made);
        const int s = (int)shape;
        const RenderManifest::OriginBus* home =
            s >= 0 && (size_t)s < provenance.shapeHome.size() ? RaOriginBus(provenance, provenance.shapeHome[(size_t)s])
                                                               : nullptr;
        if (!home) {
            routing.homed++;
            return -1;
        }
        // When this project's home for the shape has the recorded home's name, the event is
        // already where it was made, so it gets -1 and keeps following the home. Example: both
        // homes are called "FX", so no override is set; if the project's home is "Beds" instead,
        // "FX" is found or made and set as an override.
        const int own = RaProjectHome(layout, s);
        if (own >= 0 && RaBusName(layout.buses[own]) == home->name) {
            routing.madeOn++;
            return -1;
        }
        return ToOriginBus(*home);
    }
};

// An event added through the callback and overwritten with a recorded one,
// at time.
int32_t RaAddCopy(Engine& engine, const ReconformAddEvent& addEvent, const SyncEvent& copy, float time)
{
    // The index is used rather than a reference kept from before, since an addition can reallocate
    // the list. The copy overwrites the whole event, its time included, so the time has to be set
    // after it.
    const int32_t index = addEvent(time, copy.shape);
    SyncEvent& e = engine.events[(size_t)index];
    e = copy;
    e.time = time;
    return index;
}

// The session's events the return moves, and by how much.
struct RaMoves {
    std::vector<std::pair<int32_t, float>> to; // event, new time
};

void RaPrintItem(Engine& engine, const ReconformItem& item, const std::vector<ReconformOwnMove>& own,
                 const ReconformAddEvent& addEvent, RaRouter& router, std::vector<int32_t>& newEvents, RaMoves& moves)
{
    const ReconformProvenance& provenance = item.provenance;
    for (size_t k = 0; k < item.placements.size(); k++) {
        const ReconformPlacement& placement = item.placements[k];
        if (placement.eventIndex < 0 || (size_t)placement.eventIndex >= provenance.events.size())
            continue;
        // own runs parallel to the placements. An event of 0 or more is a session event to move,
        // -2 is a placement whose event already travels with another placement, and the rest make
        // a new event. A short or empty list falls back to a default entry.
        const ReconformOwnMove mine = k < own.size() ? own[k] : ReconformOwnMove();
        if (mine.event >= 0) {
            moves.to.push_back({mine.event, mine.time});
            continue;
        }
        if (mine.event == -2)
            continue;
        // Pins are changed on a local copy, so the plan's record stays as it was read.
        SyncEvent copy = provenance.events[(size_t)placement.eventIndex];
        const float time = RaPlacedTime(copy.time, placement.move);
        // A placement that names its own layers gets just those, which lets one recorded event
        // come back as several events with different layers. Otherwise the event is pinned to the
        // files recorded for it.
        RaPin(copy, placement.layerFiles.empty() ? RaLayerFiles(provenance, placement.eventIndex)
                                                 : placement.layerFiles);
        const int32_t index = RaAddCopy(engine, addEvent, copy, time);
        SyncEvent& e = engine.events[(size_t)index];
        // The copy still carries the bus id of the recorded layout. It is passed in as the origin
        // and replaced here by an id of this project.
        e.groupOverride = router.ByProvenance(copy.shape, copy.groupOverride, provenance,
                                              placement.track.empty() ? item.clip.trackName : placement.track);
        e.SyncPinIds();
        newEvents.push_back(index);
    }
}

void RaClipItemEvents(Engine& engine, const ReconformItem& item, const std::vector<ReconformOwnMove>& own,
                      const ReconformAddEvent& addEvent, RaRouter& router, std::vector<int32_t>& newEvents,
                      RaMoves& moves)
{
    const ReconformProvenance& provenance = item.provenance;
    for (size_t i = 0; i < provenance.events.size(); i++) {
        // Here own runs parallel to the recorded events, and -2 does not occur because an event of
        // this kind of item has just one entry.
        const ReconformOwnMove mine = i < own.size() ? own[i] : ReconformOwnMove();
        if (mine.event >= 0) {
            moves.to.push_back({mine.event, mine.time});
            continue;
        }
        const SyncEvent& recorded = provenance.events[i];
        const int32_t index = RaAddCopy(engine, addEvent, recorded, RaPlacedTime(recorded.time, item.eventsOffset));
        SyncEvent& e = engine.events[(size_t)index];
        std::vector<std::string> files = RaLayerFiles(provenance, (int32_t)i);
        // Unlike for a print, an event with no recorded layer files keeps whatever pins its record
        // came with.
        if (!files.empty())
            RaPin(e, std::move(files));
        e.groupOverride = router.ByProvenance(recorded.shape, recorded.groupOverride, provenance, item.clip.trackName);
        e.SyncPinIds();
        newEvents.push_back(index);
    }
}

// Moves each event to its new time with its layers and cached blocks by
// the same step; those whose time changed go to moved.
void RaMoveOwn(Engine& engine, const RaMoves& moves, std::vector<int32_t>& moved)
{
    // Per-event tables let one pass over the results and one over the blocks serve the whole set
    // of moves. This needs an event to appear at most once in moves, which the claiming in
    // RaSessionIndex ensures: a second entry would replace the first step, and the audio would
    // shift by less than the event did.
    std::vector<float> delta(engine.events.size(), 0.0f);
    std::vector<uint8_t> marked(engine.events.size(), 0);
    for (const auto& [event, time] : moves.to) {
        if (event < 0 || (size_t)event >= engine.events.size())
            continue;
        const float step = time - engine.events.View()[(size_t)event].time;
        // An exact test is enough, because RaOwnMove hands back the standing time itself for an
        // event that stays in place.
        if (step == 0.0f)
            continue;
        engine.events[(size_t)event].time = time;
        delta[(size_t)event] = step;
        marked[(size_t)event] = 1;
        moved.push_back(event);
    }
    if (moved.empty())
        return;
    auto of = [&](int32_t e) { return e >= 0 && (size_t)e < marked.size() && marked[(size_t)e]; };
    {
        // This lock ends with its block, before the cache mutex is taken, so the two are not held
        // together here.
        std::lock_guard<std::recursive_mutex> lock(engine.resultsMutex);
        for (size_t r = 0; r < engine.results.size(); r++) {
            const int32_t e = engine.results.View()[r].eventIdx;
            if (of(e))
                engine.results[r].startTime += delta[(size_t)e];
        }
        engine.resultsGen++;
    }
    // The audio thread reads the block starts.
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    for (size_t i = 0; i < mixer.blocks.size(); i++) {
        CachedAudio& b = mixer.blocks[i];
        if (of(b.eventIndex)) {
            // Both starts take the same step, which keeps the distance between them. The block is
            // reported as moved while the mutex is still held.
            b.start += delta[(size_t)b.eventIndex];
            b.nominalStart += delta[(size_t)b.eventIndex];
            mixer.NoteBlockMovedLocked(i);
        }
    }
}

void RaClipEvent(Engine& engine, const ReconformItem& item, const ReconformAddEvent& addEvent, RaRouter& router,
                 std::vector<int32_t>& newEvents, std::vector<int32_t>& clipEvents)
{
    // For an item without recorded events: its one media file becomes a locked Clip event at the
    // item's start.
    const int32_t index = addEvent(RaPlacedTime(item.start, 0.0), ShapeType::Clip);
    SyncEvent& e = engine.events[(size_t)index];
    // The text is cut to a byte limit at a character border before it goes into the fixed field.
    // The id is then taken from the field as stored, so path and id refer to the same text even
    // after a cut.
    ImportText::CopyField(e.pinnedFile, ImportText::CutUtf8(item.clip.path, kReconformClipPathBytes));
    e.pinnedFileId = GetFileResolver().Acquire(e.pinnedFile).id;
    e.pinned = true;
    e.locked = true;
    e.gain = (float)item.clip.gain;
    e.clipSourceOffset = (float)item.sourceOffset;
    // An unknown length, 0 or less, leaves the value AddEvent gave.
    if (item.length > 0.0)
        e.clipSourceDuration = (float)item.length;
    // A negative fade means none was given and keeps the event's default; 0 is a real value and
    // sets no fade.
    if (item.fadeIn >= 0.0f)
        e.clipFadeIn = item.fadeIn;
    if (item.fadeOut >= 0.0f)
        e.clipFadeOut = item.fadeOut;
    ImportText::CopyField(e.keywords, ImportText::CutUtf8(item.clip.trackName, kReconformKeywordBytes));
    e.groupOverride = router.ByTrackName(item.clip.trackName);
    newEvents.push_back(index);
    clipEvents.push_back(index);
}

std::string RaJoin(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& n : names)
        text += (text.empty() ? "" : ", ") + n;
    return text;
}

void RaFitTimeline(const std::vector<int32_t>& newEvents)
{
    // Takes moved events as well as new ones, since a move can also carry an event past the end of
    // the timeline.
    for (int32_t i : newEvents) {
        const SyncEvent& e = eng.events.View()[(size_t)i];
        if (e.shape == ShapeType::Clip) {
            eng.GrowTimelineForClip(i);
            continue;
        }
        // The sync point sits inside the event, so its start lies syncOffset before its time.
        // Example: time 10, offset 2 and duration 5 end at 13; a timeline of 12 grows to 14, which
        // leaves a second after the event.
        const float end = e.time - e.syncOffset + e.duration;
        if (std::isfinite(end) && end > eng.totalDuration)
            eng.totalDuration = end + 1.0f;
    }
}

// Beds and clips are made here; the rest is left for a build.
std::vector<int32_t> RaRender(const std::vector<int32_t>& newEvents)
{
    // Gets new events only: a moved event keeps its audio, which RaMoveOwn has shifted with it.
    std::vector<int32_t> build;
    for (int32_t i : newEvents) {
        const ShapeType shape = eng.events.View()[(size_t)i].shape;
        if (shape == ShapeType::Bed) {
            eng.UpdateBedResult(i);
        } else if (shape == ShapeType::Clip) {
            eng.UpdateClipResult(i);
            eng.TakeClipLayerDuration(i);
        } else {
            build.push_back(i);
        }
    }
    return build;
}

void RaRequestBuild(const std::vector<int32_t>& build)
{
    // With nothing to build, a request already pending must stay as it is.
    if (build.empty())
        return;
    // A list already asked for this frame is built with this one.
    if (ui.pendingBuild != BuildRequest::EventList)
        ui.pendingBuildEvents.clear();
    for (int32_t i : build)
        if (std::find(ui.pendingBuildEvents.begin(), ui.pendingBuildEvents.end(), i) == ui.pendingBuildEvents.end())
            ui.pendingBuildEvents.push_back(i);
    ui.pendingBuild = BuildRequest::EventList;
}

// A hold of the cache mutex that began at from (monotonic seconds) and has
// just ended.
void RaCountHold(double from)
{
    // Callers read from after they have the mutex, so the wait for it is left out, and call this
    // after letting go, so the bookkeeping does not lengthen the hold.
    const double ms = (Seams::MonoSeconds() - from) * 1000.0;
    g_reconformLockedMs += ms;
    g_reconformLongestLockMs = std::max(g_reconformLongestLockMs, ms);
}

// How many events the apply makes: those the session does not hold.
size_t RaEventCount(const ReconformPlan& plan, const ReconformOwnEvents& own)
{
    // Has to follow the same branches as RaPrintItem, RaClipItemEvents and RaClipEvent. The result
    // is the room reserved before the additions, and 0 together with no moves ends the apply
    // before the undo step, so a count that is too low would bring back list copies under the
    // mutex or skip work.
    size_t n = 0;
    for (size_t i = 0; i < plan.items.size(); i++) {
        const ReconformItem& item = plan.items[i];
        if (!ReconformItemImportable(item))
            continue;
        const std::vector<ReconformOwnMove>* mine = i < own.of.size() ? &own.of[i] : nullptr;
        // An entry missing from the list counts as one to make, as it does in creation. Example:
        // three placements marked 4, -2 and -1 move one event, skip one and make one, so they add
        // 1.
        auto made = [&](size_t k) { return !mine || k >= mine->size() || (*mine)[k].event == -1; };
        if (item.kind == 1) {
            for (size_t k = 0; k < item.placements.size(); k++) {
                const ReconformPlacement& p = item.placements[k];
                n += p.eventIndex >= 0 && (size_t)p.eventIndex < item.provenance.events.size() && made(k) ? 1 : 0;
            }
        } else if (item.provenance.events.empty()) {
            n++;
        } else {
            for (size_t k = 0; k < item.provenance.events.size(); k++)
                n += made(k) ? 1 : 0;
        }
    }
    return n;
}

// The event list grown to hold extra more before any is added: copied while
// the audio thread may still read the old one (nothing else writes it), so
// only the swap holds the cache mutex and no addition under it copies the
// whole list.
void RaMakeRoom(size_t extra)
{
    const size_t need = eng.events.size() + extra;
    if (eng.events.capacity() >= need)
        return;
    std::vector<SyncEvent> room;
    room.reserve(need);
    room.insert(room.end(), eng.events.View().begin(), eng.events.View().end());
    double from = 0.0;
    {
        // After the swap the old storage belongs to room and is freed when the function returns,
        // outside the guard.
        EventsPushGuard guard;
        from = Seams::MonoSeconds();
        eng.events.swap(room);
    }
    RaCountHold(from);
}

void RaSelect(const std::vector<int32_t>& restored, const std::vector<int32_t>& clipEvents)
{
    // Imported clips take the selection when there are some, as the summary tells the user;
    // otherwise the restored events do. With neither, the present selection stays.
    const std::vector<int32_t>& chosen = clipEvents.empty() ? restored : clipEvents;
    if (chosen.empty())
        return;
    ui.selectedEvents.clear();
    ui.selectedEvents.insert(chosen.begin(), chosen.end());
    ui.selectionAnchor = chosen.front();
    ui.selectionChanged = true;
    ui.activeTab = 0; // the Events tab shows the first of them
}

} // namespace

int32_t ReconformBusNamed(TrackLayout& layout, const std::string& name, const ReconformSlots& slots,
                          float targetLUFS, std::vector<std::string>& createdBuses)
{
    // The name is cut before the comparison, because stored names were cut the same way. Comparing
    // the full text would miss a bus made earlier from a long name and add another one on each
    // call.
    const std::string kept(ImportText::CutUtf8(name, kReconformBusNameBytes));
    const int n = RaBusCount(layout);
    // A bus found by name is used as it stands: the given slots and loudness apply only to a bus
    // made here.
    for (int b = 0; b < n; b++)
        if (RaBusName(layout.buses[b]) == kept)
            return layout.buses[b].busId;
    if (n >= TrackLayout::kMaxBuses)
        return -1;
    // The entry past the last bus may still hold a removed bus's values, so it is reset before it
    // is filled. The target is held to -60 to -6: +3 becomes -6, and NaN becomes -24.
    TrackLayout::Bus& bus = layout.buses[n];
    bus = TrackLayout::Bus();
    ImportText::CopyField(bus.name, kept);
    // A delivery's record is outside input: its values keep the bounds a
    // project's own layout is read with.
    bus.targetLUFS = std::isfinite(targetLUFS) ? std::clamp(targetLUFS, -60.0f, -6.0f) : -24.0f;
    // The id comes from the layout's running counter and is not the position; events refer to
    // buses by this id.
    bus.busId = layout.nextBusId++;
    bus.colorIdx = n;
    // Formats are held to 0 to 3 and counts to 1 to 32, so a recorded pair (7, 0) becomes (3, 1).
    // Pairs beyond the slot limit are dropped.
    for (const auto& [format, count] : slots) {
        if (bus.slotCount >= TrackLayout::kMaxSlots)
            break;
        TrackLayout::Slot& slot = bus.slots[bus.slotCount++];
        slot.fmt = std::clamp(format, 0, 3);
        slot.n = std::clamp(count, 1, 32);
    }
    // The new bus goes last in the order, at the position equal to the old count.
    // ApplyReconformPlan relies on this appending to tell new buses from old ones.
    layout.busOrder[n] = n;
    layout.busCount = n + 1;
    createdBuses.push_back(kept);
    return bus.busId;
}

// Finding, counting and creating all skip items by this one test, which keeps their views of the
// plan in step. An item passes with a media path or with recorded events.
bool ReconformItemImportable(const ReconformItem& item)
{
    return !item.clip.path.empty() || !item.provenance.events.empty();
}

namespace {

// Two lengths or recorded times this close are one (a millisecond, half of
// one for times).
constexpr double kRaSameLength = 0.001;
constexpr double kRaSameTime = 0.0005;

std::string RaKeyOf(const SyncEvent& e)
{
    // The line break keeps the number apart from the words. Without it, shape 1 with "2x" and
    // shape 12 with "x" would both read "12x".
    return std::to_string((int)e.shape) + "\n" + std::string(e.keywords, strnlen(e.keywords, sizeof e.keywords));
}

std::string RaWords(const SyncEvent& e)
{
    // Text for report lines: trailing blanks are dropped, and an event without keywords is called
    // "event".
    std::string words(e.keywords, strnlen(e.keywords, sizeof e.keywords));
    while (!words.empty() && (words.back() == ' ' || words.back() == '\t'))
        words.pop_back();
    return words.empty() ? std::string("event") : words;
}

// The session's events by shape and keywords, with their layer files, for
// the look-up of the events a return restores.
struct RaSessionIndex {
    // The tables hold positions in the event list as it was at construction, so the index serves
    // only until events are added or removed.
    const Engine& engine;
    std::map<std::string, std::vector<int32_t>> byKey;
    std::vector<std::vector<std::string>> files; // per event: its layers' file names, sorted
    // Marks events already given to a recorded one, so two identical recorded events cannot both
    // take the same session event.
    std::vector<uint8_t> claimed;

    explicit RaSessionIndex(const Engine& e) : engine(e)
    {
        const std::vector<SyncEvent>& events = e.events.View();
        files.resize(events.size());
        claimed.assign(events.size(), 0);
        for (size_t i = 0; i < events.size(); i++)
            byKey[RaKeyOf(events[i])].push_back((int32_t)i);
        // File names without folders are kept, so layers still match when the recorded paths lie
        // elsewhere. Repeats stay in, and sorting makes the comparison independent of layer order.
        for (const ResultBlock& r : e.results.View())
            if (r.eventIdx >= 0 && (size_t)r.eventIdx < files.size() && !r.filepath.empty())
                files[(size_t)r.eventIdx].push_back(Files::BaseName(r.filepath));
        for (std::vector<std::string>& f : files)
            std::sort(f.begin(), f.end());
    }

    // The unclaimed event that is the recorded one: at its recorded time, or
    // holding the same layer files, nearest that time. -1 when none; tier
    // says which way it was found (1 time, 2 layers).
    int32_t Find(const SyncEvent& recorded, double recordedTime, std::vector<std::string> layerFiles, int& tier)
    {
        auto list = byKey.find(RaKeyOf(recorded));
        if (list == byKey.end())
            return -1;
        std::sort(layerFiles.begin(), layerFiles.end());
        int32_t best = -1;
        double bestGap = 0.0;
        int bestTier = 0;
        for (int32_t i : list->second) {
            if (claimed[(size_t)i])
                continue;
            const SyncEvent& e = engine.events.View()[(size_t)i];
            // Written as a negation so that a NaN duration is rejected too.
            if (!(std::fabs((double)e.duration - recorded.duration) <= kRaSameLength))
                continue;
            const double gap = std::fabs((double)e.time - recordedTime);
            // Example: the record says 10.0. A candidate at 10.0003 is tier 1; one at 12.0 with
            // the same files is tier 2; one at 12.0 with other files is no match. An empty layer
            // list cannot match by files, or events without layers would all look alike.
            const int t = gap <= kRaSameTime ? 1 : (!layerFiles.empty() && files[(size_t)i] == layerFiles ? 2 : 0);
            if (t == 0 || !std::isfinite(gap))
                continue;
            // The better tier wins, then the smaller gap. On an equal gap the event earlier in the
            // list stays.
            if (best < 0 || t < bestTier || (t == bestTier && gap < bestGap)) {
                best = i;
                bestGap = gap;
                bestTier = t;
            }
        }
        if (best >= 0)
            claimed[(size_t)best] = 1;
        tier = bestTier;
        return best;
    }
};

std::vector<std::string> RaLayerNames(const ReconformProvenance& provenance, int32_t eventIndex)
{
    // Keeps repeats and takes bare file names, unlike RaLayerFiles, because the result is compared
    // with the index's lists, which are built that way.
    std::vector<std::string> names;
    for (const ResultBlock& r : provenance.results)
        if (r.eventIdx == eventIndex && !r.filepath.empty())
            names.push_back(Files::BaseName(r.filepath));
    return names;
}

// Where a found event goes: moved by move from where it stands when it
// stood at the recorded time, else to the recorded time plus move; in place
// when that is within half a sample of where it stands.
ReconformOwnMove RaOwnMove(const Engine& engine, int32_t event, int tier, double recordedTime, double move,
                           double halfSample, ReconformOwnEvents& own)
{
    // Example for tier 1: recorded 10.0, standing at 10.0003, move 0 gives 10.0003, so the small
    // difference does not turn into a move. Example for tier 2: recorded 10.0, standing at 12.0,
    // move 1.5 gives 11.5, because the event has been shifted since the print and its present
    // place says nothing about the return.
    const float now = engine.events.View()[(size_t)event].time;
    const float to = RaPlacedTime(tier == 1 ? (double)now : recordedTime, move);
    ReconformOwnMove m;
    m.event = event;
    // Staying put returns the standing time itself, which makes the equality test below and the
    // zero-step test in RaMoveOwn exact.
    m.time = std::fabs((double)to - now) < halfSample ? now : to;
    (m.time == now ? own.inPlace : own.moved)++;
    return m;
}

} // namespace

ReconformOwnEvents ReconformFindOwnEvents(const Engine& engine, const ReconformPlan& plan, double rate)
{
    ReconformOwnEvents own;
    // Sized before the early return, so the result has one entry per plan item even for a session
    // without events.
    own.of.resize(plan.items.size());
    if (engine.events.size() == 0)
        return own;
    // At 48000 Hz this is about 0.0000104 s. That rate also stands in when none is given, which
    // avoids a division by 0.
    const double halfSample = 0.5 / (rate > 0.0 ? rate : 48000.0);
    RaSessionIndex index(engine);
    for (size_t i = 0; i < plan.items.size(); i++) {
        const ReconformItem& item = plan.items[i];
        const ReconformProvenance& provenance = item.provenance;
        if (!ReconformItemImportable(item))
            continue;
        std::vector<ReconformOwnMove>& out = own.of[i];
        if (item.kind == 1) {
            // Entries that stay at their default mean "make it anew"; only matches are written
            // below.
            out.resize(item.placements.size());
            // Each event once, by its placement that moved least.
            std::map<int32_t, std::vector<size_t>> ofEvent;
            for (size_t k = 0; k < item.placements.size(); k++) {
                const int32_t e = item.placements[k].eventIndex;
                if (e >= 0 && (size_t)e < provenance.events.size())
                    ofEvent[e].push_back(k);
            }
            for (const auto& [e, ks] : ofEvent) {
                // The lead is the placement with the smallest move in either direction, and the
                // first one wins a tie. Example: moves of 0.25, -0.10 and 0.40 make -0.10 the
                // lead, with a reported range of -0.10 to 0.40.
                size_t lead = ks.front();
                for (size_t k : ks)
                    if (std::fabs(item.placements[k].move) < std::fabs(item.placements[lead].move))
                        lead = k;
                const SyncEvent& recorded = provenance.events[(size_t)e];
                int tier = 0;
                const int32_t found = index.Find(recorded, recorded.time, RaLayerNames(provenance, e), tier);
                // Without a session event to move, the placements keep their defaults, so each
                // becomes an event of its own with its own move.
                if (found < 0)
                    continue;
                out[lead] = RaOwnMove(engine, found, tier, recorded.time, item.placements[lead].move, halfSample, own);
                if (ks.size() < 2)
                    continue;
                float lo = item.placements[lead].move, hi = lo;
                // The other placements are marked -2: the session's event is one piece and can
                // take just the lead's move, so making copies for the rest would double its sound.
                for (size_t k : ks) {
                    if (k != lead)
                        out[k].event = -2;
                    lo = std::min(lo, item.placements[k].move);
                    hi = std::max(hi, item.placements[k].move);
                }
                own.apart.push_back(Num::CFormat("the layers of \"%s\" came back moved apart (%+.5f s to %+.5f s) - "
                                                 "moved as one, by %+.5f s",
                                                 RaWords(recorded).c_str(), (double)lo, (double)hi,
                                                 (double)item.placements[lead].move));
            }
        } else if (!provenance.events.empty() && provenance.source == 0) {
            // Events recorded from a print's start: the session holds them at
            // that start plus their time.
            out.resize(provenance.events.size());
            for (size_t k = 0; k < provenance.events.size(); k++) {
                const SyncEvent& recorded = provenance.events[k];
                // Example: a start of 60 and a recorded time of 2.5 put the event at 62.5 in the
                // session. With an eventsOffset of 75 the move is 15 and the goal 77.5, the same
                // place RaClipItemEvents gives a new copy (2.5 + 75).
                const double at = (double)recorded.time + provenance.t0;
                int tier = 0;
                const int32_t found = index.Find(recorded, at, RaLayerNames(provenance, (int32_t)k), tier);
                if (found >= 0)
                    out[k] = RaOwnMove(engine, found, tier, at, item.eventsOffset - provenance.t0, halfSample, own);
            }
        }
    }
    return own;
}

void ReconformCreateEvents(Engine& engine, const ReconformPlan& plan, const ReconformOwnEvents& own,
                           const ReconformAddEvent& addEvent, std::vector<int32_t>& newEvents,
                           std::vector<int32_t>& clipEvents, std::vector<int32_t>& movedEvents,
                           ReconformRouting& routing)
{
    RaRouter router{engine.trackLayout, plan, routing};
    RaMoves moves;
    // Stands in when own has no entry for an item, so the item is treated as having no matches.
    static const std::vector<ReconformOwnMove> s_none;
    for (size_t i = 0; i < plan.items.size(); i++) {
        const ReconformItem& item = plan.items[i];
        if (!ReconformItemImportable(item))
            continue;
        const std::vector<ReconformOwnMove>& mine = i < own.of.size() ? own.of[i] : s_none;
        if (item.kind == 1)
            RaPrintItem(engine, item, mine, addEvent, router, newEvents, moves);
        else if (!item.provenance.events.empty())
            RaClipItemEvents(engine, item, mine, addEvent, router, newEvents, moves);
        else
            RaClipEvent(engine, item, addEvent, router, newEvents, clipEvents);
    }
    // Moves run last, after the additions, so the per-event tables cover the finished list and the
    // results and blocks are walked once for the whole plan.
    RaMoveOwn(engine, moves, movedEvents);
}

std::vector<std::string> ReconformReportLines(const ReconformPlan& plan, const ReconformRouting& routing,
                                              const ReconformOwnEvents& own, int32_t made)
{
    std::vector<std::string> lines;
    // The bus line is written in each report, with zeros when nothing was created; the lines after
    // it appear only when they have something to tell.
    lines.push_back(Num::CFormat("[Reconform] busses: %d event(s) on the bus they were made on, %d on this project's "
                                 "home for their shape, %d on their AAF track's bus",
                                 routing.madeOn, routing.homed, routing.byTrack) +
                    (routing.createdBuses.empty() ? std::string() : "; made: " + RaJoin(routing.createdBuses)) +
                    "\n");
    if (own.inPlace + own.moved > 0) {
        if (own.moved == 0 && made == 0)
            lines.push_back(Num::CFormat("[Reconform] every print matched in place (%d event(s))\n", own.inPlace));
        else
            lines.push_back(Num::CFormat("[Reconform] session events: %d matched in place, %d moved, %d made anew\n",
                                         own.inPlace, own.moved, made));
    }
    for (const std::string& a : own.apart)
        lines.push_back("[Reconform] " + a + "\n");
    for (const std::string& w : plan.warnings)
        lines.push_back("[Reconform] " + w + "\n");
    for (const std::string& p : plan.notRestored)
        lines.push_back("[Reconform] not in the returned AAF, not restored: " + p + "\n");
    for (const std::string& p : plan.notPlaced)
        lines.push_back("[Reconform] where it went cannot be read, left as it is: " + p + "\n");
    if (plan.piecesAttached != 0 || plan.piecesKept != 0 || plan.reverbStemsSkipped != 0)
        lines.push_back(Num::CFormat("[Reconform] host pieces: %d attached to their clips, %d kept as clips; %d "
                                     "reverb stem(s) skipped\n",
                                     plan.piecesAttached, plan.piecesKept, plan.reverbStemsSkipped));
    if (plan.movesExact != 0 || plan.movesCorrelated != 0 || plan.movesFromEdges != 0)
        lines.push_back(Num::CFormat("[Reconform] moves: %d matched exactly, %d located by correlation (processed), "
                                     "%d from clip edges%s\n",
                                     plan.movesExact, plan.movesCorrelated, plan.movesFromEdges,
                                     plan.approximateLists != 0 ? " (some layer lists approximate)" : ""));
    for (const std::string& r : plan.report)
        lines.push_back("[Reconform]   " + r + "\n");
    return lines;
}

std::string ReconformSummary(const ReconformPlan& plan, int32_t newEvents, int32_t clipEvents,
                             const ReconformOwnEvents& own)
{
    // newEvents includes the clips. Example: 5 new with 2 clips, 1 moved and 4 in place gives "8
    // event(s) restored (1 moved, 4 in place, 3 made anew), 2 imported as clips (selected), Undo
    // reverses".
    const int32_t made = newEvents - clipEvents;
    // This case also drops the Undo wording, because the apply took no undo step for it.
    const bool unchanged = made == 0 && clipEvents == 0 && own.moved == 0 && own.inPlace > 0;
    std::string text;
    if (unchanged)
        text = "AAF: every print matched in place (" + std::to_string(own.inPlace) + " event(s)), nothing changed";
    else
        text = "AAF: " + std::to_string(made + own.moved + own.inPlace) + " event(s) restored";
    if (!unchanged && own.moved + own.inPlace > 0)
        text += " (" + std::to_string(own.moved) + " moved, " + std::to_string(own.inPlace) + " in place, " +
                std::to_string(made) + " made anew)";
    if (!plan.notRestored.empty())
        text += ", " + std::to_string(plan.notRestored.size()) + " not in the returned file";
    if (!plan.notPlaced.empty())
        text += ", " + std::to_string(plan.notPlaced.size()) + " not placed";
    if (clipEvents > 0)
        text += ", " + std::to_string(clipEvents) + " imported as clips (selected)";
    if (plan.noProvenance != 0)
        text += ", " + std::to_string(plan.noProvenance) + " unresolved";
    if (plan.untracedPrints != 0)
        text += ", " + std::to_string(plan.untracedPrints) + " untraced";
    if (!unchanged)
        text += ", Undo reverses";
    if (plan.foundWithoutToken != 0)
        text += " - audio was re-authored downstream, so any processing applied there is not in the restored layers";
    // The cut takes from the end, so the counts at the front survive in a text that is too long.
    return std::string(ImportText::CutUtf8(text, kReconformSummaryBytes));
}

std::string ReconformNothingText(const AafImportSession& session, const ReconformPlan& plan)
{
    // Untraced prints are named first, since they explain the empty result better than missing
    // media does. Otherwise the reason is built from the clip list and the reader's first message,
    // if it left one.
    if (plan.untracedPrints > 0)
        return "Reconform: nothing restored - " + std::to_string(plan.untracedPrints) +
               " returned clip(s) of this program's prints cannot be traced here (no prints ledger record, no "
               "manifest in their files)";
    std::string reason = session.clips.empty() ? "no clips found in the file" : "media unresolved for every clip";
    if (!session.messages.empty())
        reason += " - " + session.messages.front();
    return "Reconform: nothing importable (" + reason + ")";
}

namespace {

void RaPrintLines(const std::vector<std::string>& lines)
{
    for (const std::string& line : lines)
        std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

void ApplyReconformPlan(const AafImportSession& session, const ReconformPlan& plan)
{
    g_reconformLockedMs = 0.0;
    g_reconformLongestLockMs = 0.0;
    // Kept for the out-of-memory path, which puts the flag back after the undo.
    const bool wasModified = ui.projectModified;
    bool pushed = false;
    try {
        // An empty plan passes this test too, and the reason is reported before anything in the
        // project is touched.
        if (std::none_of(plan.items.begin(), plan.items.end(), ReconformItemImportable)) {
            std::vector<std::string> why;
            for (const std::string& w : plan.warnings)
                why.push_back("[Reconform] " + w + "\n");
            RaPrintLines(why);
            StatusAttention(ReconformNothingText(session, plan));
            ui.statusSeconds = 10.0f;
            return;
        }
        // The session's own events are found before anything changes: a
        // return that only names them where they are changes nothing, not
        // even the undo history.
        const ReconformOwnEvents own = ReconformFindOwnEvents(eng, plan, (double)mixer.sampleRate.load());
        // Must be taken from the same pairing that creation uses, and before creation, since the
        // room is reserved from it.
        const size_t toMake = RaEventCount(plan, own);
        // Something left out or not traced asks for the more visible status, even when the rest
        // was applied.
        const bool attention =
            !plan.notRestored.empty() || !plan.notPlaced.empty() || plan.noProvenance > 0 || plan.untracedPrints > 0;
        if (toMake == 0 && own.moved == 0) {
            RaPrintLines(ReconformReportLines(plan, ReconformRouting(), own, 0));
            const std::string summary = ReconformSummary(plan, 0, 0, own);
            if (attention)
                StatusAttention(summary);
            else
                ui.statusText = summary;
            ui.statusSeconds = 8.0f;
            return;
        }
        // Goes before the first change. The flag is set after it, so if taking the step itself
        // runs out of memory, the handler does not undo an earlier edit of the user's.
        PushUndo();
        pushed = true;
        // Each addition takes and releases the guard by itself, so the audio thread waits for one
        // event at most and not for the whole return. The fields are filled in after that.
        const ReconformAddEvent addEvent = [](float time, ShapeType shape) {
            double from = 0.0;
            int32_t index;
            {
                EventsPushGuard guard;
                from = Seams::MonoSeconds();
                index = eng.AddEvent(time, shape, 0.5f);
            }
            RaCountHold(from);
            return index;
        };
        std::vector<int32_t> newEvents, clipEvents, movedEvents;
        ReconformRouting routing;
        // Buses are appended, so the positions from this count on are the ones made during the
        // apply, and the mixer loop below touches no others.
        const int busesBefore = RaBusCount(eng.trackLayout);
        RaMakeRoom(toMake);
        ReconformCreateEvents(eng, plan, own, addEvent, newEvents, clipEvents, movedEvents, routing);
        // A new bus starts at a new bus's mixer values, not at those a removed
        // bus left at its position.
        for (int b = busesBefore; b < RaBusCount(eng.trackLayout); b++) {
            mixer.busGain[b] = 1.0f;
            mixer.busMute[b] = false;
            mixer.busSolo[b] = false;
            mixer.busTargetLUFS[b] = eng.trackLayout.buses[b].targetLUFS;
            mixer.busReverbSend[b] = 0.2f;
            ui.busShown[b] = true;
        }

        RaPrintLines(ReconformReportLines(plan, routing, own, (int32_t)(newEvents.size() - clipEvents.size())));

        // Moved events come first, so without clips the selection anchor is a moved event when
        // there is one.
        std::vector<int32_t> restored = movedEvents;
        restored.insert(restored.end(), newEvents.begin(), newEvents.end());
        RaFitTimeline(restored);
        // Only here do new clips take the duration of their layer, so the repacking of the tracks
        // follows it.
        const std::vector<int32_t> build = RaRender(newEvents);
        eng.RepackAllTracks();
        ValidateAndRepairCache();
        RaRequestBuild(build);
        ReseatMixerPlayhead(ui.playhead);
        ui.needsAudioUpdate = true;

        RaSelect(restored, clipEvents);
        const std::string summary =
            ReconformSummary(plan, (int32_t)newEvents.size(), (int32_t)clipEvents.size(), own);
        if (attention)
            StatusAttention(summary);
        else
            ui.statusText = summary;
        ui.statusSeconds = 8.0f;
        ui.projectModified = true;
    } catch (const std::bad_alloc&) {
        // Whatever was made or moved goes back with the step taken first.
        if (pushed) {
            // The undo puts the unfinished apply on the redo stack. It is removed there, so Redo
            // cannot bring back a half-made state; the check for empty is needed because popping
            // an empty container is undefined.
            Undo();
            if (!g_redoStack.empty())
                g_redoStack.pop_back();
        }
        ui.projectModified = wasModified;
        static const char* const s_text = "Reconform: out of memory while applying the return - the session is unchanged";
        std::printf("[Reconform] %s\n", s_text);
        std::fflush(stdout);
        StatusAttention(s_text);
        ui.statusSeconds = 12.0f;
    }
}
