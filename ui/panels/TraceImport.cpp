// Trace entries into session events: the plans are plain data so the rules
// are tested without a session; AddPlanned is the only part that edits it.
#include "ui/panels/TraceImport.h"

#include "audio/cache/AudioMixerState.h"
#include "documents/EventPreset.h"
#include "model/SoundFile.h"
#include "model/EditCommands.h"
#include "model/PictureServices.h"
#include "model/SceneEdits.h"
#include "model/Engine.h"
#include "model/SyncEvent.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/NumConv.h"
#include "ui/panels/TraceTab.h"
#include "ui/widgets/Fonts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <sys/stat.h>

namespace TraceImport {

// Turns accepted picture detections and imported markers into session events. ImportPlan and
// MarkerPlan choose the entries and work out times, gains and curves without touching the session;
// AddPlanned then creates the events, applies recipes and fits regions. ButtonImport and
// SelectionImport drive this from the shared ui and g_bar state: they push one undo step, build
// and add each plan, and finally let GrowOverEvents lengthen the timeline. ChooseRecipe fills the
// batch settings those imports read, and the last functions find, decode and play a recipe's
// preview sound.
static float TraceImportRowTime(const FrameAnalysis& row) { return row.features[0]; }
static float TraceImportRowEnergy(const FrameAnalysis& row) { return row.features[FrameAnalysis::kComposite]; }

std::string PictureFolder(const SyncEvent* events, size_t count)
{
    std::set<std::string> names;
    for (size_t i = 0; i < count; i++) {
        const char* f = events[i].folder;
        // The length is bounded by the field size, so a folder name that fills its array without a
        // terminator is still read correctly.
        const size_t n = strnlen(f, sizeof(events[i].folder));
        if (n >= 8 && memcmp(f, "Picture:", 8) == 0)
            names.insert(std::string(f, n));
    }
    char buf[64];
    // The number is the count of distinct picture folder names plus one: five events spread over
    // two such folders give "Picture: Import 3".
    snprintf(buf, sizeof(buf), "Picture: Import %d", (int)names.size() + 1);
    return buf;
}

std::string MarkerFolder(const std::string& path)
{
    if (path.empty())
        return "Markers";
    const size_t slash = path.find_last_of("/\\");
    std::string stem = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only the last extension is removed, and only from the file name, so "/cuts/reel.v2.edl"
    // gives "Markers: reel.v2". A dot in a directory name has no effect.
    const size_t dot = stem.rfind('.');
    if (dot != std::string::npos)
        stem.resize(dot);
    return "Markers: " + stem;
}

// The plain form of the lookup, and the fallback for rows without a usable step. No rows at all
// give 1, the neutral level; rows with none inside the window give 0, which ImportPlan tells
// apart.
float LocalEnergyScan(const std::vector<FrameAnalysis>& rows, float time)
{
    if (rows.empty())
        return 1.0f;
    float best = 0.0f;
    for (const FrameAnalysis& r : rows)
        if (TraceImportRowTime(r) >= time - kEnergyWindow && TraceImportRowTime(r) <= time + kEnergyWindow)
            best = std::max(best, TraceImportRowEnergy(r));
    return best;
}

float LocalEnergy(const std::vector<FrameAnalysis>& rows, float time)
{
    if (rows.size() < 2)
        return LocalEnergyScan(rows, time);
    // The step between the first two rows stands for the whole list: row k is expected near k
    // times the step, which lets the code jump to the window without visiting every row.
    const float step = TraceImportRowTime(rows[1]) - TraceImportRowTime(rows[0]);
    if (!(step > 0.0f) || !std::isfinite(time))
        return LocalEnergyScan(rows, time);
    // The index range is widened by one row each side and every row in it is
    // tested as the scan tests it, so float rounding of the row times cannot
    // make the two disagree.
    const float lo = time - kEnergyWindow, hi = time + kEnergyWindow;
    const int64_t last = (int64_t)rows.size() - 1;
    // Clamping to the valid rows covers times before the start or past the end. There the range
    // shrinks to an edge row, which fails the window test, and the result is 0.
    const int64_t first = Num::ClampToInt<int64_t>(std::floor(lo / step) - 1.0, 0, last);
    const int64_t end = Num::ClampToInt<int64_t>(std::ceil(hi / step) + 1.0, 0, last);
    float best = 0.0f;
    for (int64_t k = first; k <= end; k++) {
        const FrameAnalysis& r = rows[(size_t)k];
        if (TraceImportRowTime(r) >= lo && TraceImportRowTime(r) <= hi)
            best = std::max(best, TraceImportRowEnergy(r));
    }
    return best;
}

// Samples the row energy across the event's span and scales it so the highest point is 1. Returns
// false when the peak is 0.001 or less, and then leaves out untouched.
bool GainCurve(const std::vector<FrameAnalysis>& rows, float time, float syncOffset, float duration, Curve& out)
{
    Curve values;
    const float step = rows.size() >= 2 ? TraceImportRowTime(rows[1]) - TraceImportRowTime(rows[0]) : 0.0f;
    if (rows.size() < 2 || !(step > 0.0f)) {
        // Without two rows and a positive step there is nothing to sample, so the curve is flat at
        // 1 and the call still succeeds.
        values.fill(1.0f);
    } else {
        // The span begins ahead of the event time by the sync offset, but not before 0. Time 2,
        // offset 0.5 and duration 1 sample from 1.5 to 2.5, both ends included; with a step of 0.5
        // these are rows 3 to 5.
        const float start = std::max(0.0f, time - syncOffset);
        const float span = std::max(0.001f, duration);
        const int64_t last = (int64_t)rows.size() - 1;
        for (int i = 0; i < kCurvePoints; i++) {
            const float t = start + (float)i / (float)(kCurvePoints - 1) * span;
            const int64_t row = Num::ClampToInt<int64_t>(std::floor(t / step), 0, last);
            values[(size_t)i] = TraceImportRowEnergy(rows[(size_t)row]);
        }
    }
    float peak = 0.0f;
    for (float v : values)
        peak = std::max(peak, v);
    if (!(peak > 0.001f))
        return false;
    // Energies of 0.2, 0.4 and 0.1 become 0.5, 1 and 0.25. The overall loudness is dropped here
    // and carried by the event's gain instead.
    for (int i = 0; i < kCurvePoints; i++)
        out[(size_t)i] = values[(size_t)i] / peak;
    return true;
}

void RegionAdjust(float markerTime, float regionLength, float& time, float& duration, float& syncOffset)
{
    if (!(regionLength > 0.0f))
        return;
    // Keeps the sync point at the same fraction of the event. Duration 2 with offset 0.5 on a
    // region of 4 at marker time 10 becomes duration 4, offset 1 and time 11, so time minus offset
    // lands on the marker.
    const float f = duration > 0.0f ? syncOffset / duration : 0.0f;
    duration = regionLength;
    syncOffset = f * regionLength;
    time = markerTime + syncOffset;
}

std::vector<Scene> ScenesFromImported(const std::vector<ParsedImportScene>& scenes, float timelineLength)
{
    // Sorts pointers, so the caller's list keeps its order and no scene is copied just for
    // sorting.
    std::vector<const ParsedImportScene*> order;
    order.reserve(scenes.size());
    for (const ParsedImportScene& s : scenes)
        order.push_back(&s);
    std::stable_sort(order.begin(), order.end(), [](const ParsedImportScene* a, const ParsedImportScene* b) {
        // NaN times are ordered after all others. A bare less-than would not give the sort a
        // consistent order once a NaN is present.
        if (std::isnan(a->time) || std::isnan(b->time))
            return !std::isnan(a->time) && std::isnan(b->time);
        return a->time < b->time;
    });
    std::vector<Scene> out(order.size());
    for (size_t i = 0; i < order.size(); i++) {
        Scene& s = out[i];
        snprintf(s.name, sizeof(s.name), "%.*s", (int)sizeof(order[i]->name), order[i]->name);
        snprintf(s.keywords, sizeof(s.keywords), "%.*s", (int)sizeof(order[i]->note), order[i]->note);
        s.inTime = order[i]->time;
        // Each scene ends where the next begins, and the last at the timeline's length: starts of
        // 8 and 2 on a timeline of 20 give 2 to 8 and 8 to 20.
        s.outTime = i + 1 < order.size() ? order[i + 1]->time : timelineLength;
    }
    return out;
}

// The entry's own recipe name wins, and the first preset with that name is taken. An empty or
// unknown name falls back to the selected preset, and -1 means no recipe is applied.
int32_t RecipeFor(const char* entryRecipe, int32_t selectedPreset, const std::vector<EventPreset>& presets)
{
    if (entryRecipe && entryRecipe[0])
        for (size_t i = 0; i < presets.size(); i++)
            if (strncmp(presets[i].name, entryRecipe, sizeof(presets[i].name)) == 0)
                return (int32_t)i;
    if (selectedPreset >= 0 && (size_t)selectedPreset < presets.size())
        return selectedPreset;
    return -1;
}

// A negative start, or an end not after the start, means no work area is set, and then every time
// passes the filter. With one set, both ends are included.
bool WorkAreaSet(float in, float out) { return in >= 0.0f && out > in; }

static bool TraceImportInWorkArea(const ImportOptions& o, float t)
{
    return !WorkAreaSet(o.workAreaIn, o.workAreaOut) || (t >= o.workAreaIn && t <= o.workAreaOut);
}

static bool TraceImportTicked(const VideoDetectedEvent& e) { return e.accepted; }
static bool TraceImportTicked(const ParsedImportMarker& m) { return m.include; }

// The accepted entries among the selected indices, each once, in order.
template <class T>
static std::vector<int32_t> TraceImportPickSelected(std::vector<int32_t> selected, const std::vector<T>& items)
{
    // Sorting first is what lets unique drop repeated indices, since it only compares neighbours.
    // Indices out of range, for instance after the list got shorter, are skipped.
    std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    std::vector<int32_t> picked;
    for (int32_t i : selected)
        if (i >= 0 && (size_t)i < items.size() && TraceImportTicked(items[(size_t)i]))
            picked.push_back(i);
    return picked;
}

static std::string TraceImportText(const char* s, size_t cap) { return std::string(s, strnlen(s, cap)); }

std::vector<PlannedEvent> ImportPlan(const std::vector<VideoDetectedEvent>& entries, const ImportOptions& options,
                                     const std::vector<FrameAnalysis>& frames)
{
    std::vector<int32_t> picked;
    if (options.fromSelection)
        picked = TraceImportPickSelected(options.selected, entries);
    else {
        for (size_t i = 0; i < entries.size(); i++) {
            const VideoDetectedEvent& e = entries[i];
            // The work area is in timeline time and the entry in movie time, so the offset is
            // added before the test: an entry at 5 with an offset of 10 is tested as 15. A
            // selection import skips both this test and the line.
            if (e.accepted && TraceTab::PassesLine(e.sliceHeight, options.line, options.keepAbove) &&
                TraceImportInWorkArea(options, e.time + options.movieOffset))
                picked.push_back((int32_t)i);
        }
    }

    std::vector<float> energy(picked.size(), 1.0f);
    float globalMax = 1.0f;
    if (!options.bloom) {
        globalMax = 0.0f;
        for (size_t k = 0; k < picked.size(); k++) {
            // Uses the entry's time without the movie offset, because the analysis rows are in
            // movie time too. The same holds for GainCurve further down.
            float en = LocalEnergy(frames, entries[(size_t)picked[k]].time);
            // From the timeline the user chose the marks by hand: one with no
            // row near it is not silenced to the floor.
            if (options.fromSelection && en == 0.0f)
                en = 1.0f;
            energy[k] = en;
            globalMax = std::max(globalMax, en);
        }
        // When everything picked is practically silent, dividing by the maximum would blow up
        // noise, so 1 is used and the gains end up near zero or at the floor.
        if (globalMax < 0.001f)
            globalMax = 1.0f;
    }

    std::vector<PlannedEvent> plan;
    plan.reserve(picked.size());
    for (size_t k = 0; k < picked.size(); k++) {
        const VideoDetectedEvent& e = entries[(size_t)picked[k]];
        PlannedEvent p;
        p.entry = picked[k];
        p.time = e.time + options.movieOffset;
        p.shape = options.bloom ? ShapeType::Bloom : ShapeType::Spot;
        p.duration = e.suggestedDuration;
        p.syncOffset = e.suggestedSyncOffset;
        p.gain = 1.0f;
        if (!options.bloom) {
            // Gains are relative to the loudest picked entry: energies of 0.2 and 0.8 give 0.25
            // and 1, unless the floor is higher. The same mark can therefore get another gain when
            // different marks are imported with it.
            p.gain = std::max(kGainFloor, energy[k] / globalMax);
            p.hasTraceGain = GainCurve(frames, e.time, e.suggestedSyncOffset, e.suggestedDuration, p.traceGain);
        }
        p.spread = e.suggestedSpread;
        p.weightCenter = e.suggestedWeightCenter;
        // A detected intensity curve is carried over only for Bloom; Spot entries get the gain
        // curve above instead.
        if (options.bloom && e.hasIntensityCurve) {
            p.hasIntensity = true;
            p.intensity = e.intensityCurve;
        }
        p.keywords = TraceImportText(e.keywords, sizeof(e.keywords));
        // The keywords typed in the bar only fill in for an entry that has none, and only on a
        // button import.
        if (p.keywords.empty() && !options.fromSelection)
            p.keywords = options.traceKeywords;
        p.recipeName = TraceImportText(e.presetName, sizeof(e.presetName));
        plan.push_back(std::move(p));
    }
    return plan;
}

std::vector<PlannedEvent> MarkerPlan(const std::vector<ParsedImportMarker>& markers, const ImportOptions& options)
{
    std::vector<int32_t> picked;
    if (options.fromSelection)
        picked = TraceImportPickSelected(options.selected, markers);
    else {
        for (size_t i = 0; i < markers.size(); i++)
            if (markers[i].include && TraceImportInWorkArea(options, markers[i].time))
                picked.push_back((int32_t)i);
    }
    std::vector<PlannedEvent> plan;
    plan.reserve(picked.size());
    for (int32_t i : picked) {
        const ParsedImportMarker& m = markers[(size_t)i];
        PlannedEvent p;
        p.entry = i;
        // Marker times are used as they stand; the movie offset applies to picture detections
        // only.
        p.time = m.time;
        p.shape = options.bloom ? ShapeType::Bloom : m.shape;
        p.duration = m.duration;
        // A negative gain, spread or sync fraction in a marker means it was not given. Gain then
        // becomes 1, while the other two clear their flag, so AddPlanned leaves the new event's
        // own value alone.
        p.gain = m.gain >= 0.0f ? m.gain : 1.0f;
        p.weightCenter = m.weightCenter;
        p.hasSpread = m.spread >= 0.0f;
        p.spread = m.spread;
        p.hasSyncOffset = m.syncFraction >= 0.0f;
        // The marker stores the sync point as a fraction: 0.25 of a 4 second event gives 1 second.
        p.syncOffset = m.syncFraction * m.duration;
        p.keywords = TraceImportText(m.keywords, sizeof(m.keywords));
        if (p.keywords.empty() && !options.fromSelection)
            p.keywords = options.traceKeywords;
        p.recipeName = TraceImportText(m.recipe, sizeof(m.recipe));
        p.regionLength = m.regionLength;
        plan.push_back(std::move(p));
    }
    return plan;
}

int32_t AddPlanned(Engine& eng, const std::vector<PlannedEvent>& plan, const std::string& folder,
                   const std::string& libFilter, int32_t groupOverride, int32_t selectedPreset)
{
    int32_t added = 0;
    for (const PlannedEvent& p : plan) {
        int index = -1;
        {
            // The inner braces release this guard as soon as the event is added, before the curve
            // guard further down is taken.
            EventsPushGuard guard;
            index = eng.AddEvent(p.time, p.shape, 0.5f);
        }
        // An entry that could not be added is skipped and not counted, and the rest of the plan
        // goes on.
        if (index < 0 || (size_t)index >= eng.events.size())
            continue;
        const int32_t recipe = RecipeFor(p.recipeName.c_str(), selectedPreset, g_eventPresets);
        // Curves of a session event are written under the cache mutex.
        CurveWriteGuard curves;
        // Looked up by index for each entry, because a later AddEvent can move the stored events
        // and would leave an older reference dangling.
        SyncEvent& ev = eng.events[(size_t)index];
        snprintf(ev.folder, sizeof(ev.folder), "%s", folder.c_str());
        ev.duration = p.duration;
        if (p.hasSyncOffset)
            ev.syncOffset = p.syncOffset;
        ev.gain = p.gain;
        if (p.hasTraceGain) {
            ev.hasTraceGain = true;
            ev.traceGain = p.traceGain;
        }
        if (p.hasSpread)
            ev.spread = p.spread;
        ev.weightCenter = p.weightCenter;
        if (!libFilter.empty())
            snprintf(ev.libFilter, sizeof(ev.libFilter), "%s", libFilter.c_str());
        if (groupOverride >= 0)
            ev.groupOverride = groupOverride;
        if (!p.keywords.empty())
            snprintf(ev.keywords, sizeof(ev.keywords), "%s", p.keywords.c_str());
        // The peak is the sync point as a fraction of the duration, so offset 0.5 in 2 seconds
        // gives 0.25. Without a duration the middle is used.
        const float peak = ev.duration > 0.0f ? ev.syncOffset / ev.duration : 0.5f;
        BuildShapeCurves(p.shape, ev.weightCenter, peak, ev.weight, ev.intensity);
        // Has to follow BuildShapeCurves, which would otherwise overwrite the detected curve with
        // the generated one.
        if (p.hasIntensity)
            ev.intensity = p.intensity;
        if (recipe >= 0) {
            // The recipe stand-in copies a whole event: the import's folder
            // is not a recipe setting, so it is kept along with the time.
            const float t = ev.time;
            char keepFolder[sizeof(ev.folder)];
            memcpy(keepFolder, ev.folder, sizeof(keepFolder));
            ApplyPresetToEvent(ev, g_eventPresets[(size_t)recipe]);
            ev.time = t;
            memcpy(ev.folder, keepFolder, sizeof(keepFolder));
        }
        float time = ev.time, duration = ev.duration, syncOffset = ev.syncOffset;
        // Comes after the recipe so that a region's length wins over a duration the recipe brought
        // in. Without a region length the three values pass through unchanged.
        RegionAdjust(p.time, p.regionLength, time, duration, syncOffset);
        ev.time = time;
        ev.duration = duration;
        ev.syncOffset = syncOffset;
        added++;
    }
    return added;
}

void GrowOverEvents(Engine& eng)
{
    for (const SyncEvent& ev : eng.events) {
        const float end = ev.time + ev.duration;
        // The length only grows, by one second past the event that exceeds it. From 60, ends of
        // 62.5 and then 63 give 63.5, because the second already fits. An end that is not finite
        // is ignored.
        if (std::isfinite(end) && end > eng.totalDuration)
            eng.totalDuration = end + 1.0f;
    }
}

} // namespace TraceImport

// [SECTION] the session side

namespace TraceImport {

BarState g_bar;

int32_t ValidPreset()
{
    // The preset list can change after the choice was made, so the stored index is checked on each
    // use and not corrected.
    const int32_t i = g_bar.selectedPreset;
    return i >= 0 && (size_t)i < g_eventPresets.size() ? i : -1;
}

void ChooseRecipe(int32_t index)
{
    // An index outside the list clears the choice. Keywords, filter, group and shape go back to
    // neutral, but batchWeight and the weight centres already given to entries stay.
    if (index < 0 || (size_t)index >= g_eventPresets.size()) {
        g_bar.selectedPreset = -1;
        g_bar.batchLibFilter.clear();
        g_bar.batchGroupOverride = -1;
        ui.traceKeywords[0] = 0;
        g_bar.optShape = 0;
        return;
    }
    const EventPreset& r = g_eventPresets[(size_t)index];
    g_bar.selectedPreset = index;
    snprintf(ui.traceKeywords, sizeof(ui.traceKeywords), "%.*s", (int)sizeof(r.keywords), r.keywords);
    g_bar.batchWeight = r.weightCenter;
    // The bar knows only two shapes, so every recipe shape other than Spot selects Bloom.
    g_bar.optShape = r.shape != ShapeType::Spot ? 1 : 0;
    g_bar.batchLibFilter = std::string(r.libFilter, strnlen(r.libFilter, sizeof(r.libFilter)));
    g_bar.batchGroupOverride = r.groupOverride;
    // The acquire load comes before the events are touched, so whatever another thread wrote
    // before its release store of the flag is visible here. The weight goes only to entries an
    // import would take by acceptance and line.
    if (ui.opticalValid.load(std::memory_order_acquire))
        for (VideoDetectedEvent& e : ui.optical.events)
            if (e.accepted && TraceTab::PassesLine(e.sliceHeight, ui.opticalDetail, ui.traceKeepAbove))
                e.suggestedWeightCenter = g_bar.batchWeight;
    for (ParsedImportMarker& m : ui.importedMarkerRows)
        if (m.include)
            m.weightCenter = g_bar.batchWeight;
}

static ImportOptions TraceImportOptionsNow(bool fromSelection)
{
    ImportOptions o;
    o.fromSelection = fromSelection;
    o.bloom = g_bar.optShape == 1;
    o.line = ui.opticalDetail;
    o.keepAbove = ui.traceKeepAbove;
    // Trace times are movie times; the movie sits at its offset on the timeline.
    o.movieOffset = PictureLoaded() ? PictureOffset() : 0.0f;
    // A selection import leaves the work area and keywords at their defaults: the marks were
    // picked by hand, so neither should filter or relabel them.
    if (!fromSelection) {
        o.workAreaIn = ui.workAreaIn;
        o.workAreaOut = ui.workAreaOut;
        o.traceKeywords = std::string(ui.traceKeywords, strnlen(ui.traceKeywords, sizeof(ui.traceKeywords)));
    }
    return o;
}

static void TraceImportAdd(const std::vector<PlannedEvent>& plan, const std::string& folder)
{
    AddPlanned(eng, plan, folder, g_bar.batchLibFilter, g_bar.batchGroupOverride, ValidPreset());
}

static void TraceImportFinish()
{
    // Called once both kinds of entries are in, so a single pass covers all the new events.
    GrowOverEvents(eng);
    for (float& v : ui.traceSavedView)
        v = -1.0f;
}

void ButtonImport()
{
    // Pushed before anything is added, so one undo takes back picture events, markers and scenes
    // together.
    PushUndo("Import Trace Events");
    const TraceTab::TraceCounts counts = TraceTab::CountsNow();
    if (counts.pictureIncluded && ui.opticalValid.load(std::memory_order_acquire)) {
        // Named before the events are added, since afterwards the new folder would be counted as
        // well.
        const std::string folder = PictureFolder(eng.events.data(), eng.events.size());
        TraceImportAdd(ImportPlan(ui.optical.events, TraceImportOptionsNow(false), ui.optical.frames), folder);
    }
    if (counts.markersIncluded) {
        TraceImportAdd(MarkerPlan(ui.importedMarkerRows, TraceImportOptionsNow(false)), MarkerFolder(ui.markerFilePath));
        // The last scene ends at the timeline length as it stands here, before TraceImportFinish
        // may extend it.
        const std::vector<Scene> scenes = ScenesFromImported(ui.importedScenes, eng.totalDuration);
        eng.scenes.insert(eng.scenes.end(), scenes.begin(), scenes.end());
        // The session keeps its scenes in start order; linked events follow.
        SortScenesByTime(eng);
        // Emptied so that pressing the button again does not add the same scenes twice. The marker
        // rows themselves stay.
        ui.importedScenes.clear();
    }
    TraceImportFinish();
    // Cleared only now, because both plans above read the keywords through TraceImportOptionsNow.
    ui.traceKeywords[0] = 0;
}

bool SelectionImport()
{
    // While blocking work runs the request stays set, so a later call can still carry it out. Once
    // accepted it is cleared before the import, so it runs a single time.
    if (!ui.tracePlaceRequest || BlockingWorkRuns())
        return false;
    ui.tracePlaceRequest = false;
    PushUndo("Import Trace Events");
    if (!ui.tracePlaceCandidates.empty() && ui.opticalValid.load(std::memory_order_acquire)) {
        ImportOptions o = TraceImportOptionsNow(true);
        o.selected = ui.tracePlaceCandidates;
        const std::string folder = PictureFolder(eng.events.data(), eng.events.size());
        TraceImportAdd(ImportPlan(ui.optical.events, o, ui.optical.frames), folder);
    }
    if (!ui.tracePlaceMarkers.empty()) {
        ImportOptions o = TraceImportOptionsNow(true);
        o.selected = ui.tracePlaceMarkers;
        TraceImportAdd(MarkerPlan(ui.importedMarkerRows, o), MarkerFolder(ui.markerFilePath));
    }
    TraceImportFinish();
    return true;
}

uint32_t ShapeGlyph(int32_t shape)
{
    // The glyphs are drawn in the atlas as Spot, Bloom, Contour, Fill, Bed,
    // Clip, Scatter; the shapes count Scatter before Clip and Bed.
    static const uint8_t s_glyphOfShape[kShapeCount] = {0, 1, 2, 3, 6, 5, 4};
    // Clamps first, so an unknown shape number still indexes the table: -1 draws the glyph of
    // shape 0. Shape 4, Scatter, maps to the seventh glyph, offset 6.
    const int32_t s = std::clamp(shape, 0, kShapeCount - 1);
    return kShapeGlyphFirst + s_glyphOfShape[s];
}

// Decodes at most kPreviewSeconds of the file and averages its channels. Returns false for a file
// that cannot be opened, has no frames or too many channels, or yields no samples; mono is emptied
// in any case, while rate keeps its value if the header is refused.
bool ReadPreviewMono(const std::string& path, std::vector<float>& mono, int32_t& rate)
{
    mono.clear();
    SoundFileReader f(path);
    if (!f.sf || f.info.frames <= 0 || f.info.samplerate <= 0 || f.info.channels < 1 ||
        f.info.channels > kPreviewMaxChannels)
        return false;
    // Multiplied in 64 bits, so a high sample rate cannot overflow the frame count.
    const int64_t want = std::min<int64_t>(f.info.frames, (int64_t)f.info.samplerate * kPreviewSeconds);
    const int32_t ch = f.info.channels;
    std::vector<float> block((size_t)4096 * (size_t)ch);
    mono.reserve((size_t)want);
    int64_t done = 0;
    while (done < want) {
        const sf_count_t n = sf_readf_float(f.sf, block.data(), std::min<int64_t>(4096, want - done));
        // A file that ends or fails early stops the loop, and the frames read so far are kept and
        // still count as a preview.
        if (n <= 0)
            break;
        for (sf_count_t i = 0; i < n; i++) {
            float sum = 0.0f;
            for (int32_t c = 0; c < ch; c++)
                sum += block[(size_t)i * (size_t)ch + (size_t)c];
            // Dividing by the channel count keeps the mix within the range of its inputs: 0.5 and
            // -0.1 become 0.2.
            mono.push_back(sum / (float)ch);
        }
        done += n;
    }
    rate = f.info.samplerate;
    return !mono.empty();
}

std::string PreviewPath()
{
    const int32_t i = ValidPreset();
    if (i < 0)
        return {};
    std::string path = GetRecipePreviewPath(g_eventPresets[(size_t)i]);
    struct stat st {};
    // A recipe can name a preview that is not on disk, so the path is returned only when the file
    // exists.
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return {};
    return path;
}

void TogglePreview()
{
    // A running preview is stopped by setting its end to 0, and the call returns without starting
    // another, so the same button starts and stops.
    if (mixer.PreviewActive()) {
        mixer.previewEnd.store(0, std::memory_order_relaxed);
        return;
    }
    const std::string path = PreviewPath();
    if (path.empty())
        return;
    std::vector<float> mono;
    int32_t rate = 0;
    if (ReadPreviewMono(path, mono, rate))
        mixer.PlayPreviewMulti(mono, rate, 1, nullptr);
}



} // namespace TraceImport
