#include "conform/reconform/ReconformApply.h"

#include "audio/cache/AudioMixerState.h"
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
#include "platform/NumText.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

double g_reconformLockedMs = 0.0;
double g_reconformLongestLockMs = 0.0;

namespace {

const ReconformSlots kNoSlots;

int RaBusCount(const TrackLayout& layout) { return std::clamp(layout.busCount, 0, TrackLayout::kMaxBuses); }

std::string RaBusName(const TrackLayout::Bus& bus) { return std::string(bus.name, strnlen(bus.name, sizeof bus.name)); }

// A time on the timeline from a recorded time and a move: never before 0,
// and 0 for a sum that is not a number.
float RaPlacedTime(double time, double move)
{
    const double t = time + move;
    return t > 0.0 && std::isfinite(t) ? (float)t : 0.0f;
}

// The non-empty file paths of the results of one event, each once, in
// result order.
std::vector<std::string> RaLayerFiles(const ReconformProvenance& provenance, int32_t eventIndex)
{
    std::vector<std::string> files;
    for (const ResultBlock& r : provenance.results)
        if (r.eventIdx == eventIndex && !r.filepath.empty() &&
            std::find(files.begin(), files.end(), r.filepath) == files.end())
            files.push_back(r.filepath);
    return files;
}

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

const RenderManifest::OriginBus* RaOriginBus(const ReconformProvenance& provenance, int32_t busId)
{
    if (busId < 0)
        return nullptr;
    for (const RenderManifest::OriginBus& bus : provenance.originBuses)
        if (bus.busId == busId)
            return &bus;
    return nullptr;
}

struct RaRouter {
    TrackLayout& layout;
    const ReconformPlan& plan;
    ReconformRouting& routing;

    int32_t ByTrackName(const std::string& track)
    {
        if (track.empty() || plan.generatedTracks.count(track))
            return -1;
        const std::string base = ReconformTrackBaseName(track);
        const auto formats = plan.trackFormats.find(base);
        return ReconformBusNamed(layout, base, formats == plan.trackFormats.end() ? kNoSlots : formats->second,
                                 -24.0f, routing.createdBuses);
    }

    int32_t ToOriginBus(const RenderManifest::OriginBus& bus)
    {
        const int32_t id = ReconformBusNamed(layout, bus.name, bus.slots, bus.targetLUFS, routing.createdBuses);
        (id >= 0 ? routing.madeOn : routing.homed)++;
        return id;
    }

    int32_t ByProvenance(ShapeType shape, int32_t originBus, const ReconformProvenance& provenance,
                         const std::string& track)
    {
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
    const int32_t index = addEvent(time, copy.shape);
    SyncEvent& e = engine.events[(size_t)index];
    e = copy;
    e.time = time;
    return index;
}

void RaPrintItem(Engine& engine, const ReconformItem& item, const ReconformAddEvent& addEvent, RaRouter& router,
                 std::vector<int32_t>& newEvents)
{
    const ReconformProvenance& provenance = item.provenance;
    for (const ReconformPlacement& placement : item.placements) {
        if (placement.eventIndex < 0 || (size_t)placement.eventIndex >= provenance.events.size())
            continue;
        SyncEvent copy = provenance.events[(size_t)placement.eventIndex];
        const float time = RaPlacedTime(copy.time, placement.move);
        RaPin(copy, placement.layerFiles.empty() ? RaLayerFiles(provenance, placement.eventIndex)
                                                 : placement.layerFiles);
        const int32_t index = RaAddCopy(engine, addEvent, copy, time);
        SyncEvent& e = engine.events[(size_t)index];
        e.groupOverride = router.ByProvenance(copy.shape, copy.groupOverride, provenance,
                                              placement.track.empty() ? item.clip.trackName : placement.track);
        e.SyncPinIds();
        newEvents.push_back(index);
    }
}

void RaClipItemEvents(Engine& engine, const ReconformItem& item, const ReconformAddEvent& addEvent,
                      RaRouter& router, std::vector<int32_t>& newEvents)
{
    const ReconformProvenance& provenance = item.provenance;
    for (size_t i = 0; i < provenance.events.size(); i++) {
        const SyncEvent& recorded = provenance.events[i];
        const int32_t index = RaAddCopy(engine, addEvent, recorded, RaPlacedTime(recorded.time, item.eventsOffset));
        SyncEvent& e = engine.events[(size_t)index];
        std::vector<std::string> files = RaLayerFiles(provenance, (int32_t)i);
        if (!files.empty())
            RaPin(e, std::move(files));
        e.groupOverride = router.ByProvenance(recorded.shape, recorded.groupOverride, provenance, item.clip.trackName);
        e.SyncPinIds();
        newEvents.push_back(index);
    }
}

void RaClipEvent(Engine& engine, const ReconformItem& item, const ReconformAddEvent& addEvent, RaRouter& router,
                 std::vector<int32_t>& newEvents, std::vector<int32_t>& clipEvents)
{
    const int32_t index = addEvent(RaPlacedTime(item.start, 0.0), ShapeType::Clip);
    SyncEvent& e = engine.events[(size_t)index];
    ImportText::CopyField(e.pinnedFile, ImportText::CutUtf8(item.clip.path, kReconformClipPathBytes));
    e.pinnedFileId = GetFileResolver().Acquire(e.pinnedFile).id;
    e.pinned = true;
    e.locked = true;
    e.gain = (float)item.clip.gain;
    e.clipSourceOffset = (float)item.sourceOffset;
    if (item.length > 0.0)
        e.clipSourceDuration = (float)item.length;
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
    for (int32_t i : newEvents) {
        const SyncEvent& e = eng.events.View()[(size_t)i];
        if (e.shape == ShapeType::Clip) {
            eng.GrowTimelineForClip(i);
            continue;
        }
        const float end = e.time - e.syncOffset + e.duration;
        if (std::isfinite(end) && end > eng.totalDuration)
            eng.totalDuration = end + 1.0f;
    }
}

// Beds and clips are made here; the rest is left for a build.
std::vector<int32_t> RaRender(const std::vector<int32_t>& newEvents)
{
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
    const double ms = (Seams::MonoSeconds() - from) * 1000.0;
    g_reconformLockedMs += ms;
    g_reconformLongestLockMs = std::max(g_reconformLongestLockMs, ms);
}

// How many events the apply makes.
size_t RaEventCount(const ReconformPlan& plan)
{
    size_t n = 0;
    for (const ReconformItem& item : plan.items) {
        if (!ReconformItemImportable(item))
            continue;
        if (item.kind == 1) {
            for (const ReconformPlacement& p : item.placements)
                n += p.eventIndex >= 0 && (size_t)p.eventIndex < item.provenance.events.size() ? 1 : 0;
        } else {
            n += item.provenance.events.empty() ? 1 : item.provenance.events.size();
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
        EventsPushGuard guard;
        from = Seams::MonoSeconds();
        eng.events.swap(room);
    }
    RaCountHold(from);
}

void RaSelect(const std::vector<int32_t>& newEvents, const std::vector<int32_t>& clipEvents)
{
    const std::vector<int32_t>& chosen = clipEvents.empty() ? newEvents : clipEvents;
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
    const std::string kept(ImportText::CutUtf8(name, kReconformBusNameBytes));
    const int n = RaBusCount(layout);
    for (int b = 0; b < n; b++)
        if (RaBusName(layout.buses[b]) == kept)
            return layout.buses[b].busId;
    if (n >= TrackLayout::kMaxBuses)
        return -1;
    TrackLayout::Bus& bus = layout.buses[n];
    bus = TrackLayout::Bus();
    ImportText::CopyField(bus.name, kept);
    // A delivery's record is outside input: its values keep the bounds a
    // project's own layout is read with.
    bus.targetLUFS = std::isfinite(targetLUFS) ? std::clamp(targetLUFS, -60.0f, -6.0f) : -24.0f;
    bus.busId = layout.nextBusId++;
    bus.colorIdx = n;
    for (const auto& [format, count] : slots) {
        if (bus.slotCount >= TrackLayout::kMaxSlots)
            break;
        TrackLayout::Slot& slot = bus.slots[bus.slotCount++];
        slot.fmt = std::clamp(format, 0, 3);
        slot.n = std::clamp(count, 1, 32);
    }
    layout.busOrder[n] = n;
    layout.busCount = n + 1;
    createdBuses.push_back(kept);
    return bus.busId;
}

bool ReconformItemImportable(const ReconformItem& item)
{
    return !item.clip.path.empty() || !item.provenance.events.empty();
}

void ReconformCreateEvents(Engine& engine, const ReconformPlan& plan, const ReconformAddEvent& addEvent,
                           std::vector<int32_t>& newEvents, std::vector<int32_t>& clipEvents,
                           ReconformRouting& routing)
{
    RaRouter router{engine.trackLayout, plan, routing};
    for (const ReconformItem& item : plan.items) {
        if (!ReconformItemImportable(item))
            continue;
        if (item.kind == 1)
            RaPrintItem(engine, item, addEvent, router, newEvents);
        else if (!item.provenance.events.empty())
            RaClipItemEvents(engine, item, addEvent, router, newEvents);
        else
            RaClipEvent(engine, item, addEvent, router, newEvents, clipEvents);
    }
}

std::vector<std::string> ReconformReportLines(const ReconformPlan& plan, const ReconformRouting& routing)
{
    std::vector<std::string> lines;
    lines.push_back(Num::CFormat("[Reconform] busses: %d event(s) on the bus they were made on, %d on this project's "
                                 "home for their shape, %d on their AAF track's bus",
                                 routing.madeOn, routing.homed, routing.byTrack) +
                    (routing.createdBuses.empty() ? std::string() : "; made: " + RaJoin(routing.createdBuses)) +
                    "\n");
    for (const std::string& w : plan.warnings)
        lines.push_back("[Reconform] " + w + "\n");
    for (const std::string& p : plan.notRestored)
        lines.push_back("[Reconform] not in the returned AAF, not restored: " + p + "\n");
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

std::string ReconformSummary(const ReconformPlan& plan, int32_t newEvents, int32_t clipEvents)
{
    std::string text = "AAF: " + std::to_string(newEvents - clipEvents) + " event(s) restored";
    if (!plan.notRestored.empty())
        text += ", " + std::to_string(plan.notRestored.size()) + " not in the returned file";
    if (clipEvents > 0)
        text += ", " + std::to_string(clipEvents) + " imported as clips (selected)";
    if (plan.noProvenance != 0)
        text += ", " + std::to_string(plan.noProvenance) + " unresolved";
    text += ", Undo reverses";
    if (plan.foundWithoutToken != 0)
        text += " - audio was re-authored downstream, so any processing applied there is not in the restored layers";
    return std::string(ImportText::CutUtf8(text, kReconformSummaryBytes));
}

std::string ReconformNothingText(const AafImportSession& session)
{
    std::string reason = session.clips.empty() ? "no clips found in the file" : "media unresolved for every clip";
    if (!session.messages.empty())
        reason += " - " + session.messages.front();
    return "Reconform: nothing importable (" + reason + ")";
}

void ApplyReconformPlan(const AafImportSession& session, const ReconformPlan& plan)
{
    g_reconformLockedMs = 0.0;
    g_reconformLongestLockMs = 0.0;
    if (std::none_of(plan.items.begin(), plan.items.end(), ReconformItemImportable)) {
        StatusAttention(ReconformNothingText(session));
        ui.statusSeconds = 10.0f;
        return;
    }
    PushUndo();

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
    std::vector<int32_t> newEvents, clipEvents;
    ReconformRouting routing;
    const int busesBefore = RaBusCount(eng.trackLayout);
    RaMakeRoom(RaEventCount(plan));
    ReconformCreateEvents(eng, plan, addEvent, newEvents, clipEvents, routing);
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

    for (const std::string& line : ReconformReportLines(plan, routing))
        std::fputs(line.c_str(), stdout);
    std::fflush(stdout);

    RaFitTimeline(newEvents);
    const std::vector<int32_t> build = RaRender(newEvents);
    eng.RepackAllTracks();
    ValidateAndRepairCache();
    RaRequestBuild(build);
    ReseatMixerPlayhead(ui.playhead);
    ui.needsAudioUpdate = true;

    RaSelect(newEvents, clipEvents);
    const std::string summary = ReconformSummary(plan, (int32_t)newEvents.size(), (int32_t)clipEvents.size());
    if (!plan.notRestored.empty() || plan.noProvenance > 0)
        StatusAttention(summary);
    else
        ui.statusText = summary;
    ui.statusSeconds = 8.0f;
    ui.projectModified = true;
}
