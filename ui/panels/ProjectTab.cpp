// The Project tab's decisions: bus editing, the bus summary and the timeline,
// sample-rate and scale settings. Drawing is in ProjectTabDraw.cpp.
#include "ui/panels/ProjectTab.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CacheSync.h"
#include "audio/output/AudioOutput.h"
#include "audio/output/ReverbUnit.h"
#include "dsp/ScaleType.h"
#include "export/DeliveryPreview.h"
#include "export/FitPlan.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/PictureServices.h"
#include "model/UIState.h"
#include "picture/VideoPlayer.h"
#include "ui/widgets/MainWindowUtils.h"
#include "platform/NumText.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>

// Edits the session's buses, timeline and scale, and builds the texts that show them, without
// drawing anything. A bus is an array index with a stable busId beside it: display order, mixer
// arrays and lane flags go by index, while shape homes and event choices hold ids, so each bus
// edit has to keep both in step. The bus edits work on the layout and sides passed in and leave
// the undo step to the caller. The timeline, rate and scale edits write the globals eng and ui,
// returning early on input they cannot use; the sample-rate and scale choices also ask for a cache
// rebuild.
const float kProjectFpsValues[10] = {23.976f, 24.0f, 25.0f, 29.97f, 30.0f, 48.0f, 50.0f, 59.94f, 60.0f, 120.0f};
// Pairs with kProjectFpsValues by index. FrameRateLabel and the frame-rate combo walk the tables
// with a fixed count of 10, so a new rate needs an entry at the same place in both and wider
// loops.
const char* const kProjectFpsLabels[10] = {"23.976", "24", "25", "29.97", "30", "48", "50", "59.94", "60", "120"};
// ScaleType values in menu order. The combo draws its separator at Maj7, so entries before and
// after it must stay on their side.
const int kVisibleScales[7] = {0, 1, 2, 10, 11, 12, 16};

namespace {

constexpr int kProjectMaxBuses = TrackLayout::kMaxBuses;

// A stored count outside 0 to kMaxBuses is clamped here, which keeps the loops over buses and
// busOrder inside their arrays.
int ProjectBusCount(const TrackLayout& l) { return std::clamp(l.busCount, 0, kProjectMaxBuses); }

// The bus shown at display position p (its own position when the entry names no bus).
int ProjectBusAt(const TrackLayout& l, int p)
{
    const int n = ProjectBusCount(l);
    const int b = l.busOrder[p];
    // With 3 buses and busOrder[1] = 7, position 1 shows bus 1. The caller has to keep p inside
    // busOrder.
    return b >= 0 && b < n ? b : p;
}

int ProjectBusOfId(const TrackLayout& l, int32_t id)
{
    const int n = ProjectBusCount(l);
    // A negative id matches nothing, so an event with groupOverride -1 gives -1 and RemoveBus goes
    // on to the shape's home.
    for (int b = 0; id >= 0 && b < n; b++)
        if (l.buses[b].busId == id)
            return b;
    return -1;
}

// A record as a new bus starts: targets, groups and ids at their defaults.
void ResetBusRecord(TrackLayout::Bus& bus)
{
    bus = TrackLayout::Bus();
    bus.colorIdx = 0;
}

// Fills slot b of the arrays beside the layout. The loudness target comes from the bus record, so
// the mixer's copy starts out equal to the layout's.
void NewBusSides(BusSides& s, int b, float lufs)
{
    AudioMixerState& m = s.mix;
    m.busGain[b] = 1.0f;
    m.busMute[b] = false;
    m.busSolo[b] = false;
    m.busTargetLUFS[b] = lufs;
    m.busReverbSend[b] = 0.2f;
    s.lanes[b] = true;
}

} // namespace

int PickNewColour(const TrackLayout& layout, int nextBusId)
{
    const int n = ProjectBusCount(layout);
    if (n == 0)
        return 102;
    bool used[16] = {};
    // Marks the mapped colour rather than the raw colorIdx, so two values that show the same
    // colour count as one.
    for (int b = 0; b < n; b++)
        used[Col::PickedBusColorInOrder(layout.buses[b].colorIdx)] = true;
    for (int k = 0; k < 16; k++) {
        const int c = Col::PickedBusColorInOrder(k);
        // A picked colour is stored as 100 plus its number, the form the colour popup stores too.
        if (!used[c])
            return 100 + c;
    }
    // No colour is free, so the id picks one. Adding 16 keeps a negative id in range: 37 gives 5,
    // and -3 gives 13.
    const int m = ((nextBusId % 16) + 16) % 16;
    return 100 + Col::PickedBusColorInOrder(m);
}

bool AddBus(TrackLayout& layout, BusSides sides)
{
    const int n = ProjectBusCount(layout);
    if (n >= kProjectMaxBuses)
        return false;
    TrackLayout::Bus& bus = layout.buses[n];
    ResetBusRecord(bus);
    snprintf(bus.name, sizeof(bus.name), "Bus %d", n + 1);
    bus.busId = layout.nextBusId++;
    // The id is already taken: with nextBusId 5 the bus gets 5 and the colour search sees 6.
    // busCount still leaves the new bus out, so its own record does not count as a used colour.
    bus.colorIdx = PickNewColour(layout, layout.nextBusId);
    NewBusSides(sides, n, bus.targetLUFS);
    layout.busOrder[n] = n;
    layout.busCount = n + 1;
    return true;
}

bool DuplicateBus(TrackLayout& layout, int d, BusSides sides)
{
    const int n = ProjectBusCount(layout);
    if (n >= kProjectMaxBuses || d < 0 || d >= n)
        return false;
    TrackLayout::Bus& bus = layout.buses[n];
    // Copies the whole record, track groups included; the name, tracks, id and colour are then set
    // anew. Since d is below n, source and copy are different slots.
    bus = layout.buses[d];
    char name[sizeof(bus.name) + 8];
    snprintf(name, sizeof(name), "%.24s copy", layout.buses[d].name);
    CopyText(bus.name, name);
    bus.tracks = 0;
    bus.busId = layout.nextBusId++;
    bus.colorIdx = PickNewColour(layout, layout.nextBusId);
    AudioMixerState& m = sides.mix;
    m.busGain[n] = m.busGain[d];
    m.busTargetLUFS[n] = m.busTargetLUFS[d];
    m.busReverbSend[n] = m.busReverbSend[d];
    m.busMute[n] = false;
    m.busSolo[n] = false;
    sides.lanes[n] = true;
    layout.busOrder[n] = n;
    layout.busCount = n + 1;
    return true;
}

// The order of steps matters. Shape homes move while the old order and records are intact, the
// bus's mixer values are remembered, the records shift down, and then events and layers are routed
// on the new indices. Layers hold a bus index, not an id, so they have to be worked out again.
bool RemoveBus(Engine& engine, int r, BusSides sides)
{
    TrackLayout& l = engine.trackLayout;
    const int n = ProjectBusCount(l);
    if (n < 2 || r < 0 || r >= n)
        return false;
    // Read before the shift, after which buses[r] is another record.
    const int32_t id = l.buses[r].busId;

    // Shapes that lived on the bus: beds and fills to the bottom of the
    // order, the rest to the top.
    for (int s = 0; s < kShapeCount; s++) {
        if (l.shapeHome[s] != id)
            continue;
        const bool last = s == (int)ShapeType::Fill || s == (int)ShapeType::Bed;
        int to = -1;
        // Fill and Bed let the loop run on and keep the last bus found, the other shapes stop at
        // the first. With A, B, C on screen and A removed, Fill goes to C and a shape of the other
        // kind to B.
        for (int p = 0; p < n; p++) {
            const int b = ProjectBusAt(l, p);
            if (l.buses[b].busId == id)
                continue;
            to = b;
            if (!last)
                break;
        }
        if (to >= 0)
            l.shapeHome[s] = l.buses[to].busId;
    }

    AudioMixerState& m = sides.mix;
    // Has to run before the shift, which overwrites the values in slot r.
    RememberRemovedBus({id, m.busGain[r], m.busReverbSend[r], m.busTargetLUFS[r], m.busMute[r], m.busSolo[r],
                        sides.lanes[r]});
    // Records and side arrays shift together so that one index still means the same bus in all of
    // them: removing bus 1 of 4 moves 2 to 1 and 3 to 2.
    for (int b = r; b + 1 < kProjectMaxBuses; b++) {
        l.buses[b] = l.buses[b + 1];
        m.busGain[b] = m.busGain[b + 1];
        m.busMute[b] = m.busMute[b + 1];
        m.busSolo[b] = m.busSolo[b + 1];
        m.busTargetLUFS[b] = m.busTargetLUFS[b + 1];
        m.busReverbSend[b] = m.busReverbSend[b + 1];
        sides.lanes[b] = sides.lanes[b + 1];
    }
    // Slot n - 1 now lies past the remaining buses. With all 16 in use the shift leaves a second
    // copy of the last bus there, which this clears.
    ResetBusRecord(l.buses[n - 1]);
    l.UnregisterRemovedBus(r);

    for (size_t e = 0; e < engine.events.size(); e++)
        if (engine.events.View()[e].groupOverride == id)
            engine.events[e].groupOverride = -1;

    // Every layer's bus by the routing chain: the event's choice, its shape's
    // home, then the top or bottom of the order.
    const int left = ProjectBusCount(l);
    for (size_t i = 0; i < engine.results.size(); i++) {
        const int ei = engine.results.View()[i].eventIdx;
        if (ei < 0 || ei >= (int)engine.events.size())
            continue;
        const SyncEvent& ev = engine.events.View()[(size_t)ei];
        // Turns ids into indices of the shifted records, so it must follow the shift and
        // UnregisterRemovedBus.
        int bus = ProjectBusOfId(l, ev.groupOverride);
        const int shape = (int)ev.shape;
        if (bus < 0 && shape >= 0 && shape < kShapeCount)
            bus = ProjectBusOfId(l, l.shapeHome[shape]);
        if (bus < 0) {
            // Neither the event nor its shape names an existing bus. With 3 buses left, Fill and
            // Bed take position 2 and the others position 0; an order entry out of range falls
            // back to that same number as the index.
            const bool last = ev.shape == ShapeType::Fill || ev.shape == ShapeType::Bed;
            const int p = last ? left - 1 : 0;
            const int v = p >= 0 ? l.busOrder[p] : -1;
            bus = v >= 0 && v < left ? v : (last ? std::max(left - 1, 0) : 0);
        }
        if (engine.results.View()[i].group != bus)
            engine.results[i].group = bus;
    }
    return true;
}

bool MoveOrder(TrackLayout& layout, int from, int to)
{
    const int n = ProjectBusCount(layout);
    if (from < 0 || from >= n || to < 0 || to >= n || from == to)
        return false;
    // Moving 0 to 2 turns A B C D into B C A D. Only the display order changes; indices and ids
    // stay, so the mixer arrays need no shift.
    const int v = layout.busOrder[from];
    if (from < to)
        for (int p = from; p < to; p++)
            layout.busOrder[p] = layout.busOrder[p + 1];
    else
        for (int p = from; p > to; p--)
            layout.busOrder[p] = layout.busOrder[p - 1];
    layout.busOrder[to] = v;
    return true;
}

// Gives 0 above the first middle and rows below the last, one slot more than there are rows.
// Middles 10, 30 and 50 with the mouse at 35 give slot 2.
int DropSlot(const float* rowMiddles, int rows, float mouseY)
{
    int slot = 0;
    for (int i = 0; i < rows; i++)
        if (rowMiddles[i] < mouseY)
            slot++;
    return slot;
}

int DropTarget(int dropSlot, int dragSlot, int busCount)
{
    if (dragSlot < 0 || dropSlot == dragSlot || dropSlot == dragSlot + 1)
        return -1;
    // Slots are counted with the dragged row still in place, so a drop below it lands one position
    // earlier: row 1 dropped at slot 3 goes to position 2, at slot 0 to position 0.
    const int target = dropSlot > dragSlot ? dropSlot - 1 : dropSlot;
    return target != dragSlot && target >= 0 && target < busCount ? target : -1;
}

int ClampGroupCount(int n) { return std::clamp(n, 1, 32); }

bool AddTrackGroup(TrackLayout::Bus& bus)
{
    const int k = std::clamp(bus.slotCount, 0, TrackLayout::kMaxSlots);
    if (k >= TrackLayout::kMaxSlots)
        return false;
    bus.slots[k] = k > 0 ? bus.slots[k - 1] : TrackLayout::Slot();
    bus.slotCount = k + 1;
    return true;
}

bool RemoveTrackGroup(TrackLayout::Bus& bus, int k)
{
    const int n = std::clamp(bus.slotCount, 0, TrackLayout::kMaxSlots);
    if (k < 0 || k >= n)
        return false;
    // Removing group 0 of 3 moves 1 and 2 up, and slot 2 then goes back to its defaults.
    for (int s = k; s + 1 < n; s++)
        bus.slots[s] = bus.slots[s + 1];
    bus.slots[n - 1] = TrackLayout::Slot();
    bus.slotCount = n - 1;
    return true;
}

BusSummaryText BusSummary(const TrackLayout& layout, int b, const FitPlan* plan)
{
    static const char* const kFormats[4] = {"mono", "stereo", "5.1", "7.1"};
    BusSummaryText s;
    if (b < 0 || b >= kProjectMaxBuses)
        return s;
    const TrackLayout::Bus& bus = layout.buses[b];
    const int groups = std::clamp(bus.slotCount, 0, TrackLayout::kMaxSlots);
    // Returns before the plan is looked at, so an Auto bus shows no usage and its counts stay 0.
    if (groups == 0) {
        s.text = "Auto";
        return s;
    }
    char part[96];
    for (int k = 0; k < groups; k++) {
        const TrackLayout::Slot& g = bus.slots[k];
        const char* fmt = kFormats[std::clamp(g.fmt, 0, 3)];
        // The length is tested before a group is added, so the text can pass the stop by one group
        // but no group is cut in half. The usage is added afterwards at any length.
        if (s.text.size() < kBusSummaryStop) {
            snprintf(part, sizeof(part), "%d x %s", g.n, fmt);
            if (k)
                s.text += ", ";
            s.text += part;
        }
        if (s.tooltip.size() < kBusTooltipStop) {
            // strnlen and the %.*s precision keep the read inside label even if it fills its array
            // without a terminating null.
            const size_t len = strnlen(g.label, sizeof(g.label));
            snprintf(part, sizeof(part), "%d x %s%s%.*s", g.n, fmt, len ? ",  " : "", (int)len, g.label);
            if (k)
                s.tooltip += "\n";
            s.tooltip += part;
        }
    }

    if (plan) {
        // A set, because several blocks can share a groupTrack: blocks on tracks 0, 0 and 1 count
        // as 2 used.
        std::set<int32_t> tracks;
        const int sessionBlocks = plan->layerCount;
        for (size_t i = 0; i < plan->results.size(); i++) {
            const ResultBlock& r = plan->results[i];
            if (r.group != b)
                continue;
            // Counted ahead of the filter below, so a block with fitRole 3 raises out but not
            // used.
            if (r.fitRole == 3)
                s.out++;
            // From index layerCount on, a block counts only with fitRole 2: with layerCount 10,
            // block 12 counts in role 2 but not in role 0.
            const bool own = (int)i < sessionBlocks || r.fitRole == 2;
            if (own && !r.filepath.empty() && !r.muted && r.fitRole != 1 && r.fitRole != 3)
                tracks.insert(r.groupTrack);
        }
        s.used = (int)tracks.size();
        // A fold belongs to the bus of the block at compIndex; one without members or with an
        // index outside results is skipped.
        for (const FoldGroup& f : plan->foldGroups)
            if (f.compIndex >= 0 && f.compIndex < (int)plan->results.size() && !f.members.empty() &&
                plan->results[(size_t)f.compIndex].group == b)
                s.folds++;
    }
    // OUT comes first and then shows the fold count even at zero, as in "0 folds, 2 OUT". Without
    // a plan the text ends in "0 used".
    if (s.out >= 1)
        snprintf(part, sizeof(part), ",  %d used \xe2\x86\x92 %d fold%s, %d OUT", s.used, s.folds,
                 s.folds == 1 ? "" : "s", s.out);
    else if (s.folds >= 1)
        snprintf(part, sizeof(part), ",  %d used \xe2\x86\x92 %d fold%s", s.used, s.folds, s.folds == 1 ? "" : "s");
    else
        snprintf(part, sizeof(part), ",  %d used", s.used);
    s.text += part;
    return s;
}

void ToggleDeliveryMonitorFromSummary() { SwitchDeliveryMonitor(!ui.deliveryMonitorOn); }

Timecode::Rate ProjectRate(float fps, bool drop)
{
    double f = fps;
    // Tested first because minus infinity is also below zero and would otherwise count as 25.
    if (!std::isfinite(f))
        f = 24.0;
    else if (f <= 0.0)
        f = 25.0;
    return Timecode::RateFromFps(f, drop);
}

void FormatProjectTimecode(double seconds, const Timecode::Rate& rate, char* buffer, size_t size)
{
    const Timecode::Label l = Timecode::LabelOfSeconds(seconds, rate);
    // At any other rate the separator stays ':' whatever the drop flag says.
    const bool drop = rate.dropFrame && rate.fractional && (rate.nominal == 30 || rate.nominal == 60);
    Num::CFormatTo(buffer, size, "%02d:%02d:%02d%c%02d", l.hours, l.minutes, l.seconds, drop ? ';' : ':', l.frames);
}

bool ParseProjectTimecode(const char* text, const Timecode::Rate& rate, double& seconds)
{
    int64_t frames = 0;
    if (!text || !Timecode::Parse(text, rate, frames, nullptr))
        return false;
    seconds = Timecode::FramesToSeconds(frames, rate);
    return std::isfinite(seconds);
}

// Returning 1 makes ImGui discard the typed character.
int CallbackCharFilter(ImGuiInputTextCallbackData* data)
{
    // The shared timecode filter also takes '.', which these fields do not.
    if (data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter && data->EventChar == '.')
        return 1;
    return TimecodeFieldFilter(data);
}

bool SetProjectFrameRate(float fps)
{
    if (!std::isfinite(fps) || fps <= 0.0f)
        return false;
    // Both rates are worked out before eng.fps changes. The frame label is kept, not the seconds:
    // 00:00:01:12 is 36 frames or 1.5 s at 24, but 37 frames or 1.48 s at 25.
    const Timecode::Rate from = ProjectRate(eng.fps, eng.dropFrame);
    const Timecode::Rate to = ProjectRate(fps, eng.dropFrame);
    eng.startTC = (float)Timecode::RetimeKeepingLabel(eng.startTC, from, to);
    eng.fps = fps;
    ui.projectModified = true;
    return true;
}

bool SetProjectDropFrame(bool drop)
{
    if (drop == eng.dropFrame)
        return false;
    const Timecode::Rate from = ProjectRate(eng.fps, eng.dropFrame);
    const Timecode::Rate to = ProjectRate(eng.fps, drop);
    eng.startTC = (float)Timecode::RetimeKeepingLabel(eng.startTC, from, to);
    eng.dropFrame = drop;
    ui.projectModified = true;
    return true;
}

bool SetStartTimecodeText(const char* text)
{
    double s = 0.0;
    if (!ParseProjectTimecode(text, ProjectRate(eng.fps, eng.dropFrame), s))
        return false;
    eng.startTC = (float)s;
    ui.projectModified = true;
    return true;
}

bool SetTimelineDurationText(const char* text)
{
    double s = 0.0;
    if (!ParseProjectTimecode(text, ProjectRate(eng.fps, eng.dropFrame), s))
        return false;
    eng.totalDuration = (float)std::max(s, 1.0);
    ui.projectModified = true;
    return true;
}

bool SetPictureStartText(const char* text)
{
    double s = 0.0;
    if (!PictureLoaded() || !ParseProjectTimecode(text, ProjectRate(eng.fps, eng.dropFrame), s))
        return false;
    const float offset = (float)std::max(s, 0.0);
    SetPictureOffset(offset);
    // The timeline only grows here: a start of 10 s with a 30 s picture lifts 35 s to 40 s, while
    // 60 s stays.
    const float end = offset + std::max(video.duration, 0.0f);
    if (std::isfinite(end) && eng.totalDuration < end)
        eng.totalDuration = end;
    ui.projectModified = true;
    return true;
}

const char* SampleRateLabel(int rate)
{
    // Must follow the order of UIState::kSampleRates; the static_assert compares only the lengths.
    static const char* const kLabels[5] = {"44100 Hz", "48000 Hz", "88200 Hz", "96000 Hz", "192000 Hz"};
    static_assert(std::size(kLabels) == std::size(UIState::kSampleRates));
    for (size_t i = 0; i < std::size(kLabels); i++)
        if (UIState::kSampleRates[i] == rate)
            return kLabels[i];
    return "48000 Hz";
}

const char* FrameRateLabel(float fps)
{
    // The tolerance absorbs float rounding and still separates the closest entries, 23.976 and 24,
    // which are 0.024 apart.
    for (int i = 0; i < 10; i++)
        if (std::fabs(kProjectFpsValues[i] - fps) <= 0.005f)
            return kProjectFpsLabels[i];
    return "24";
}

bool ChooseProjectSampleRate(int rate)
{
    if (rate <= 0 || rate == ui.projectSampleRate)
        return false;
    // The mixer's rate and the reverb change while no callback runs.
    auto apply = [](int r) {
        mixer.sampleRate.store(r);
        if (mixer.reverbUnit)
            InitReverbUnit(*mixer.reverbUnit, r);
    };
    // The stream goes first and the project follows: the new rate is stored only after the device
    // has taken it.
    if (!g_audioOutput.ChangeSampleRate(rate, apply)) {
        // Rendering at a rate the stream does not run at plays off pitch: the
        // project stays with the stream.
        const int kept = g_audioOutput.mixRate;
        ui.projectSampleRate = kept;
        g_audioOutput.status.clear();
        char msg[128];
        snprintf(msg, sizeof(msg), "The audio device refused %d Hz - the project stays at %d Hz", rate, kept);
        StatusAttention(msg);
        ui.statusSeconds = 5.0f;
        return false;
    }
    ui.projectSampleRate = rate;
    ui.projectModified = true;
    // Cached results were made at the old rate and have to be made again.
    if (!SessionView().results.empty())
        RebuildCacheAsync("Changing sample rate\xe2\x80\xa6", false);
    return true;
}

namespace {

void ProjectScaleRebuild()
{
    if (SessionView().results.empty() || ui.exportRunning.load())
        return;
    // A running job is not interrupted. The flag holds one request however many choices are made
    // meanwhile.
    if (ui.busyRunning.load())
        ui.pendingCacheRebuild = true;
    else
        RebuildCacheAsync("Applying musical scale\xe2\x80\xa6", false);
}

} // namespace

void ChooseScale(int scale)
{
    if (scale < 0 || scale >= (int)ScaleType::COUNT)
        return;
    eng.scaleType = scale;
    ui.projectModified = true;
    ProjectScaleRebuild();
}

void ChooseScaleRoot(int root)
{
    // The twelve semitones, which are also the index range of kNoteNames in the root combo.
    if (root < 0 || root > 11)
        return;
    eng.scaleRoot = root;
    ui.projectModified = true;
    ProjectScaleRebuild();
}
