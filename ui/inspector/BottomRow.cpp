// [SECTION] bus
// [SECTION] fields
// [SECTION] scatter sounds
// [SECTION] clip
// [SECTION] the row
#include "ui/inspector/BottomRow.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CacheSync.h"
#include "audio/cache/ClipRecache.h"
#include "audio/cache/ClipWaveform.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/GeneratorServices.h"
#include "model/RenderCacheServices.h"
#include "model/TrackLayout.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/widgets/BusColor.h"
#include "ui/events/DragUndo.h"
#include "ui/inspector/EventEQUI.h"
#include "ui/inspector/PanToggle.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/TextFit.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

// Draws one strip of controls for a single event along the bottom of the inspector and carries out
// the edits made there. DrawBottomRow fills up to three cells from the left according to the
// event's shape, then the panner, EQ and bus buttons at the right edge. The value fields follow
// one pattern: arm the undo on activation, record it before the first change, end it on
// deactivation, and leave slow work such as a job or a clip re-cache for the release. Edits write
// to eng.events and then bring results or cached blocks in line. Hover flags, the pitch base, the
// Reverse memo and the last header read live in file statics between frames, so all but the
// scatter job belongs to the UI thread.
BottomRowFrame g_bottomRowFrame;

// [SECTION] bus

namespace {

// Bus ids and slots are different numbers: events and shape homes store ids, while t.buses is
// indexed by slot. Returns the first slot with the id, or -1.
int BottomRowSlotOfId(const TrackLayout& t, int id)
{
    // The clamp keeps a bad busCount from running the loop past the array.
    const int n = std::clamp(t.busCount, 0, TrackLayout::kMaxBuses);
    for (int i = 0; i < n; i++)
        if (t.buses[i].busId == id)
            return i;
    return -1;
}

} // namespace

// With four buses, no home and busOrder {2, 0, 3, 1}, a Fill or Bed takes the last entry, slot 1,
// and other shapes take the first, slot 2.
int AutomaticBusSlot(const TrackLayout& t, ShapeType shape)
{
    const int n = std::clamp(t.busCount, 0, TrackLayout::kMaxBuses);
    if (n <= 0)
        return -1;
    const int si = (int)shape;
    // shapeHome holds a bus id, so a home that no slot carries any more falls through to the
    // display order.
    if (si >= 0 && si < kShapeCount && t.shapeHome[si] >= 0) {
        const int home = BottomRowSlotOfId(t, t.shapeHome[si]);
        if (home >= 0)
            return home;
    }
    const bool last = shape == ShapeType::Fill || shape == ShapeType::Bed;
    const int entry = t.busOrder[last ? n - 1 : 0];
    const int slot = (entry >= 0 && entry < n) ? entry : (last ? n - 1 : 0);
    return std::clamp(slot, 0, n - 1);
}

// An override whose bus is gone is passed over here but stays stored in the event, so it takes
// effect again if a bus with that id returns.
int EffectiveBusSlot(const TrackLayout& t, const SyncEvent& ev)
{
    if (ev.groupOverride >= 0) {
        const int s = BottomRowSlotOfId(t, ev.groupOverride);
        if (s >= 0)
            return s;
    }
    return AutomaticBusSlot(t, ev.shape);
}

void SetEventBus(int ei, int busId)
{
    if (!Commands::ValidEvent(ei))
        return;
    // Recorded before the write, so the undo step holds the old routing.
    PushUndo();
    SyncEvent& ev = eng.events[(size_t)ei];
    ev.groupOverride = busId < 0 ? -1 : busId;
    ev.locked = false;
    // Runs last, because the resync has to see the new override.
    ResyncCacheToLayout();
}

// [SECTION] fields

float GainFieldDb(float gain) { return gain > 0.001f ? 20.0f * std::log10(gain) : -24.0f; }

// Examples: -6 dB stores about 0.501, and +3 dB comes to 1.41 and is held at 1. The field's lowest
// stop, -24 dB, stores about 0.063, which is quiet but not silent.
float GainFromFieldDb(float db)
{
    const float g = std::pow(10.0f, db / 20.0f);
    // NaN is tested first because std::clamp would hand it through unchanged.
    return std::isnan(g) ? 0.0f : std::clamp(g, 0.0f, 1.0f);
}

void SetEventGainDb(int ei, float db)
{
    if (!Commands::ValidEvent(ei))
        return;
    const float g = GainFromFieldDb(db);
    eng.events[(size_t)ei].gain = g;
    ui.projectModified = true;
    // Heard at once: the blocks take the level without a re-render.
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    // An event can have several cached blocks, so the loop does not stop at the first match.
    for (CachedAudio& b : mixer.blocks)
        if (b.eventIndex == ei)
            b.eventGain = g;
}

void SetEventPitchVariation(int ei, float semitones)
{
    if (!Commands::ValidEvent(ei))
        return;
    SyncEvent& ev = eng.events[(size_t)ei];
    // Stored as a fraction of 24 semitones: 6 semitones become 0.25.
    const float v = semitones / 24.0f;
    ev.pitchVariation = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
    // A Scatter keeps its lock here; its field calls ScatterAfterPhysicsEdit on release instead.
    if (ev.shape != ShapeType::Scatter)
        ev.locked = false;
    ui.projectModified = true;
}

// [SECTION] scatter sounds

int ShownScatterSounds(const SyncEvent& ev)
{
    if (ev.scatterSounds >= 1)
        return ev.scatterSounds;
    // With no stored count the number comes from the pinned files, held to 12, the top of the
    // field's range.
    return ev.pinnedFiles.empty() ? 3 : (int)std::min<size_t>(ev.pinnedFiles.size(), 12);
}

// Differs from ShownScatterSounds only in the cap: with 20 pinned files and no stored count the
// field shows 12, but the target is 20. The cap here just keeps the size within an int.
int TargetScatterSounds(const SyncEvent& ev)
{
    if (ev.scatterSounds >= 1)
        return ev.scatterSounds;
    return ev.pinnedFiles.empty() ? 3 : (int)std::min<size_t>(ev.pinnedFiles.size(), 1 << 20);
}

// Compares the number of scattered results that have sources with the target count and picks the
// cheapest way to make them agree. The new count is already in the event by now, so the project is
// marked modified whatever the outcome.
ScatterSoundsRelease FinishScatterSoundsEdit(int ei)
{
    if (!Commands::ValidEvent(ei))
        return ScatterSoundsRelease::Nothing;
    int count = 0;
    {
        // Held only for the count. The job takes the same mutex on its own thread, so it must be
        // free again before the job is started.
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        for (const ResultBlock& r : eng.results.View())
            if (r.eventIdx == ei && r.procMode == ProcMode::Scatter && !r.scatterSources().empty())
                count++;
    }
    const int target = TargetScatterSounds(Commands::Events()[(size_t)ei]);
    ui.projectModified = true;
    // Tested before the busy check, so a build request is recorded even while other work is
    // running.
    if (count == 0) {
        ui.pendingBuild = BuildRequest::OneEvent;
        ui.pendingBuildEvent = ei;
        return ScatterSoundsRelease::BuildRequested;
    }
    if (count == target || ui.busyRunning.load() || ui.exportRunning)
        return ScatterSoundsRelease::Nothing;
    StartBusyWork("Changing layers\u2026", ChangeScatterSoundsJob(ei, target), false, -1.0f);
    return ScatterSoundsRelease::JobStarted;
}

ScatterSoundsJobSteps g_scatterSoundsJobSteps;

BusyJob ChangeScatterSoundsJob(int eventIndex, int count)
{
    // Captured now: the job's thread must not read ui.
    const float playhead = ui.playhead;
    return [eventIndex, count, playhead]() {
        const ScatterSoundsJobSteps& s = g_scatterSoundsJobSteps;
        std::exception_ptr failure;
        try {
            std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
            // Checked again under the lock, since the event list may have changed between making
            // the job and running it.
            const bool valid = eventIndex >= 0 && (size_t)eventIndex < eng.events.size();
            const bool changed =
                valid && (s.setCount ? s.setCount(eventIndex, count) : eng.SetScatterSoundCount(eventIndex, count, sfxLib));
            // An unchanged count leaves the cached audio as it is.
            if (changed) {
                if (s.recache)
                    s.recache(eventIndex);
                else
                    IncrementalCacheEvent(eventIndex);
            }
        } catch (...) {
            // A count change cut short may have left some layers changed:
            // the cache is still checked before the failure is reported.
            failure = std::current_exception();
        }
        // The results mutex was released at the end of the try block, so the cache check runs
        // without this job's hold on it.
        if (s.validate)
            s.validate();
        else
            ValidateAndRepairCache();
        ReseatPlayhead(playhead);
        // Rethrown last, so a failed count change still gets the cache check and the playhead put
        // back.
        if (failure)
            std::rethrow_exception(failure);
    };
}

// [SECTION] clip

namespace {

// A memo of one header read: the path, the length found (0 while unknown) and the time of the
// attempt.
std::string s_hdrPath;
float s_hdrDur = 0.0f;
double s_hdrAt = -1000.0;

// The clip's state when a pitch drag began and the event it belongs to; -1 means no base is held.
ClipBase s_pitchBase;
int s_pitchBaseEi = -1;
// The last Reverse click: its event, and the play state before and after it. -1 means there is
// nothing to restore.
int s_revEi = -1;
ClipPlay s_revBefore, s_revAfter;

// Whether each field was hovered in the last frame. The text colour is pushed before the field is
// drawn, when this frame's hover is not yet known. The two pitch cells can share s_pitHov because
// a shape shows only one of them.
bool s_volHov = false, s_pitHov = false, s_layHov = false, s_scLayHov = false;

bool BottomRowClipGuard()
{
    // Says why on the status line itself.
    return EditBlockedByWorker();
}

} // namespace

float InspectorClipFileLength(const SyncEvent& ev)
{
    if (!ev.pinnedFile[0])
        return 0.0f;
    const std::string path = ev.pinnedFile;
    auto it = g_clipWaveforms.find(path);
    if (it != g_clipWaveforms.end() && it->second.seconds > 0.0f)
        return it->second.seconds;
    // Without a GUI context the clock stands at 0, so after one failed read the same path is not
    // tried again until the memo is reset.
    const double now = ImGui::GetCurrentContext() ? ImGui::GetTime() : 0.0;
    // This is asked on each frame a clip's row is drawn, so a file that cannot be read is retried
    // at intervals and not every frame.
    if (path != s_hdrPath || (s_hdrDur <= 0.0f && now - s_hdrAt > 2.0)) {
        if (path != s_hdrPath)
            s_hdrDur = 0.0f;
        s_hdrPath = path;
        s_hdrAt = now;
        Engine::ClipHeader h;
        // 96000 frames at 48000 Hz give 2 s. The checks above zero also keep the division valid.
        if (Engine::ReadClipHeaderCached(path, h) && h.sampleRate > 0 && h.frames > 0)
            s_hdrDur = (float)((double)h.frames / (double)h.sampleRate);
    }
    return s_hdrDur;
}

// The first click notes the play state, flips the direction and notes the state that results. If
// the next click finds the same event still in that state, the noted one is put back, so nothing
// is lost to a second conversion; after any other edit it flips afresh.
bool ClipReverseClick(int ei, float fileLength)
{
    // The guard comes last because it writes to the status line, which an invalid event or unknown
    // length should not do. The negated comparison also refuses a NaN length.
    if (!Commands::ValidEvent(ei) || !(fileLength > 0.0f) || BottomRowClipGuard())
        return false;
    PushUndo();
    SyncEvent& ev = eng.events[(size_t)ei];
    if (s_revEi == ei && ClipPlayOf(ev) == s_revAfter) {
        ApplyClipPlay(ev, s_revBefore);
        // The memo is spent, so a third click flips and notes the state again.
        s_revEi = -1;
    } else {
        s_revBefore = ClipPlayOf(ev);
        ClipSetPlayback(ev, fileLength, ClipSpeed(ev.clipPitchRate), !ev.clipReverse, nullptr);
        s_revEi = ei;
        // Read back from the event, so the comparison includes whatever ClipSetPlayback actually
        // stored.
        s_revAfter = ClipPlayOf(eng.events[(size_t)ei]);
    }
    // The result is updated before the clip is cached again, so the new audio matches the edit.
    eng.UpdateClipResult(ei);
    RecacheClipEdit(ei);
    ui.projectModified = true;
    return true;
}

// Clearing the two event indices is enough for the stored states and the base, which are read only
// when their index matches.
void ResetClipButtonMemo()
{
    s_revEi = -1;
    s_pitchBaseEi = -1;
    s_hdrPath.clear();
    s_hdrDur = 0.0f;
    s_hdrAt = -1000.0;
}

// [SECTION] the row

namespace {

// Pushes the field look for one item and pops it at the end of the scope. The pop counts must
// match the pushes in the constructor, and copying is deleted because a copy would pop twice.
struct BottomRowFieldStyle {
    explicit BottomRowFieldStyle(bool hovered)
    {
        ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
        ImGui::PushStyleColor(ImGuiCol_FrameBg, Col::FrameHover);
        ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, Col::FrameActive);
        ImGui::PushStyleColor(ImGuiCol_FrameBgActive, Col::FrameActive);
        ImGui::PushStyleColor(ImGuiCol_Text, hovered ? Col::Text : Col::TextMid);
    }
    ~BottomRowFieldStyle()
    {
        ImGui::PopStyleColor(4);
        ImGui::PopStyleVar();
    }
    BottomRowFieldStyle(const BottomRowFieldStyle&) = delete;
    BottomRowFieldStyle& operator=(const BottomRowFieldStyle&) = delete;
};

// The field works on a dB copy and writes back only on a change, so a gain of 0, shown as -24 dB,
// stays 0 until the user moves it.
void DrawGainCell(int ei)
{
    float db = GainFieldDb(Commands::Events()[(size_t)ei].gain);
    bool changed;
    {
        BottomRowFieldStyle style(s_volHov);
        changed = Kit::DragFloat("##evgain", &db, 0.1f, -24.0f, 0.0f, "%.1f dB", ImGuiSliderFlags_AlwaysClamp);
    }
    s_volHov = ImGui::IsItemHovered();
    // One undo step per drag or typed entry, so Ctrl+Z takes back the level
    // and not the edit before it.
    if (ImGui::IsItemActivated())
        DragUndoArm();
    if (changed) {
        DragUndoBeforeChange();
        SetEventGainDb(ei, db);
    }
    if (ImGui::IsItemDeactivated())
        DragUndoEnd();
}

void DrawPitchVariationCell(int ei)
{
    float semis = Commands::Events()[(size_t)ei].pitchVariation * 24.0f;
    bool changed;
    {
        BottomRowFieldStyle style(s_pitHov);
        changed = Kit::DragFloat("##evpitch", &semis, 0.5f, 0.0f, 24.0f, "\u00b1%.0f semi", ImGuiSliderFlags_AlwaysClamp);
    }
    s_pitHov = ImGui::IsItemHovered();
    if (ImGui::IsItemActivated())
        DragUndoArm();
    if (changed) {
        DragUndoBeforeChange();
        SetEventPitchVariation(ei, semis);
    }
    if (ImGui::IsItemDeactivated()) {
        // Asked before DragUndoEnd closes the drag. A click that changed nothing recorded no step
        // and so starts no follow-up.
        const bool edited = DragUndoPushed();
        DragUndoEnd();
        if (edited && Commands::ValidEvent(ei) && Commands::Events()[(size_t)ei].shape == ShapeType::Scatter)
            ScatterAfterPhysicsEdit(ei);
    }
}

void DrawFillLayersCell(int ei)
{
    const int stored = Commands::Events()[(size_t)ei].fillLayers;
    // An unset count shows as 3 but stays unset in the event until the number is changed.
    int shown = stored < 1 ? 3 : stored;
    bool changed;
    {
        BottomRowFieldStyle style(s_layHov);
        changed = Kit::DragInt("##layers", &shown, 0.15f, 1, 24, shown == 1 ? "%d layer" : "%d layers",
                               ImGuiSliderFlags_AlwaysClamp);
    }
    s_layHov = ImGui::IsItemHovered();
    if (ImGui::IsItemActivated())
        DragUndoArm();
    if (changed && shown != stored) {
        DragUndoBeforeChange();
        SyncEvent& ev = eng.events[(size_t)ei];
        ev.fillLayers = shown;
        ev.locked = false;
    }
    if (ImGui::IsItemDeactivated())
        DragUndoEnd();
}

// Dragging only stores the number; FinishScatterSoundsEdit runs once on release, so a sweep from 3
// to 9 starts at most one job.
void DrawScatterSoundsCell(int ei)
{
    const int before = ShownScatterSounds(Commands::Events()[(size_t)ei]);
    int shown = before;
    bool changed;
    {
        BottomRowFieldStyle style(s_scLayHov);
        changed = Kit::DragInt("##scsounds", &shown, 0.15f, 1, 12, shown == 1 ? "%d layer" : "%d layers",
                               ImGuiSliderFlags_AlwaysClamp);
    }
    s_scLayHov = ImGui::IsItemHovered();
    if (ImGui::IsItemActivated())
        DragUndoArm();
    if (changed && shown != before) {
        DragUndoBeforeChange();
        eng.events[(size_t)ei].scatterSounds = shown;
    }
    if (ImGui::IsItemDeactivated()) {
        const bool edited = DragUndoPushed();
        DragUndoEnd();
        if (edited)
            FinishScatterSoundsEdit(ei);
    }
}

void DrawClipPitchCell(int ei, float fileLength)
{
    const SyncEvent& ev = Commands::Events()[(size_t)ei];
    const float r = ClipSpeed(ev.clipPitchRate);
    // Twelve semitones per doubling: speed 2 shows +12, speed 0.5 shows -12.
    float semis = 12.0f * std::log2(r);
    // Keeps rounding noise at the original speed from showing as -0.0.
    if (std::fabs(semis) < 0.005f)
        semis = 0.0f;
    bool changed;
    {
        BottomRowFieldStyle style(s_pitHov);
        changed = Kit::DragFloat("##clippitch", &semis, 0.05f, -24.0f, 24.0f, "%+.1f semi",
                                 ImGuiSliderFlags_AlwaysClamp);
    }
    s_pitHov = ImGui::IsItemHovered();
    const ImGuiID id = ImGui::GetItemID();
    const bool active = ImGui::IsItemActive();
    if (ImGui::IsItemActivated()) {
        DragUndoArm();
        // Taken before the first change of the drag. Each later frame computes from this base and
        // not from the frame before, so limits and rounding do not build up as the mouse moves
        // back and forth.
        s_pitchBase = ClipBaseOf(ev, fileLength);
        s_pitchBaseEi = ei;
    }
    // The guard is again last, so its message appears only when there is a real change to refuse.
    if (changed && std::isfinite(semis) && fileLength > 0.0f && !BottomRowClipGuard()) {
        DragUndoBeforeChange();
        SyncEvent& w = eng.events[(size_t)ei];
        const float rate = ClipSpeed(std::exp2(semis / 12.0f));
        // The base counts only while the field is held and only for the event it was taken from.
        const bool useBase = active && s_pitchBaseEi == ei;
        ClipSetPlayback(w, fileLength, rate, w.clipReverse, useBase ? &s_pitchBase : nullptr);
        eng.UpdateClipResult(ei);
        // While the field is held the new rate is passed on as a live pitch; the clip is cached
        // again only on release.
        if (active) {
            g_clipLiveItem = id;
            ClipLivePitch(ei, rate);
        }
        ui.projectModified = true;
    }
    if (ImGui::IsItemDeactivated()) {
        const bool edited = DragUndoPushed();
        DragUndoEnd();
        if (edited) {
            // The live pitch is ended before the final audio is cached.
            g_clipLiveEi = -1;
            RecacheClipEdit(ei);
        }
    }
}

void DrawReverseCell(int ei, float width, float fileLength)
{
    const bool reversed = Commands::Events()[(size_t)ei].clipReverse;
    const bool savedLatch = g_capLatched;
    // g_capLatched is global, so it is put back after this button; otherwise later caps would be
    // drawn latched too.
    g_capLatched = reversed;
    if (!reversed)
        ImGui::PushStyleColor(ImGuiCol_Text, Col::WithAlpha(Col::TextDim, 0xAA));
    const bool clicked = Kit::Button("Reverse##clipreverse", ImVec2(width, ImGui::GetFrameHeight()));
    if (!reversed)
        ImGui::PopStyleColor();
    g_capLatched = savedLatch;
    g_bottomRowFrame.reverseMin = ImGui::GetItemRectMin();
    g_bottomRowFrame.reverseMax = ImGui::GetItemRectMax();
    g_bottomRowFrame.reverseLatched = reversed;
    // Handled after the frame record is filled, so reverseLatched tells what was drawn and not the
    // state after the click.
    if (clicked)
        ClipReverseClick(ei, fileLength);
}

// Must directly follow its MenuItem, since it reads the rectangle of the last item.
void BottomRowRecordMenuRow(const char* label, bool checked, bool autoShortcut)
{
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    g_bottomRowFrame.busMenu.push_back({label, checked, autoShortcut, ImVec2((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f)});
}

void DrawBusButton(int ei, ImVec2 pos, float bs, bool muted)
{
    const TrackLayout& t = eng.trackLayout;
    const SyncEvent& ev = Commands::Events()[(size_t)ei];
    const int slot = EffectiveBusSlot(t, ev);
    const int autoSlot = AutomaticBusSlot(t, ev.shape);
    // Without any bus the slot is -1 and the button takes a neutral colour.
    const ImU32 rgb = slot >= 0 ? BusColor(t.buses[slot].colorIdx) : Col::FrameHover;
    const float k = muted ? 0.35f : 1.0f;
    // The alpha is 140 at rest and 49 when muted (255 * 0.55 * 0.35).
    const ImU32 face = Col::WithAlpha(rgb, (int)std::lround(255.0f * 0.55f * k));
    ImGui::SetCursorPos(pos);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.y,
                                                          ImGui::GetStyle().FramePadding.y));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    ImGui::PushStyleColor(ImGuiCol_Button, face);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Col::WithAlpha(rgb, (int)std::lround(255.0f * 0.75f * k)));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, Col::WithAlpha(rgb, (int)std::lround(255.0f * 0.45f * k)));
    const bool open = Kit::Button("##busmenu", ImVec2(bs, bs));
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(2);
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    g_bottomRowFrame.busMin = a;
    g_bottomRowFrame.busMax = b;
    g_bottomRowFrame.busFace = face;
    // Room for three characters and the terminator; stays empty without a bus.
    char tag[4] = {};
    if (slot >= 0)
        BusAbbrev(t.buses[slot].name, tag, (int)sizeof(tag));
    ImFont* font = ImGui::GetFont();
    DrawTextInkCentered(ImGui::GetWindowDrawList(), font, ImGui::GetFontSize() * 0.9f, a, b, tag,
                        muted ? Col::WithAlpha(Col::Text, 0x5A) : Col::Text);
    if (open)
        ImGui::OpenPopup("##buspick");
    PopupStyle popupStyle;
    if (!ImGui::BeginPopup("##buspick"))
        return;
    const int n = std::clamp(t.busCount, 0, TrackLayout::kMaxBuses);
    for (int p = 0; p < n; p++) {
        // Rows follow the display order; an entry out of range falls back to the slot at its own
        // position.
        const int s = (t.busOrder[p] >= 0 && t.busOrder[p] < n) ? t.busOrder[p] : p;
        // Keeps rows apart when two buses share a name.
        ImGui::PushID(p);
        // The mark needs a negative override: an event pinned to the same bus that Auto would pick
        // shows the check without it.
        const char* shortcut = (s == slot && ev.groupOverride < 0) ? "Auto" : nullptr;
        const char* busName = t.buses[s].name[0] ? t.buses[s].name : "Bus";
        const bool chosen = ImGui::MenuItem(busName, shortcut, s == slot);
        BottomRowRecordMenuRow(busName, s == slot, shortcut != nullptr);
        if (chosen)
            SetEventBus(ei, t.buses[s].busId);
        ImGui::PopID();
    }
    // Read again, because a row chosen above may just have changed the override.
    if (Commands::ValidEvent(ei) && Commands::Events()[(size_t)ei].groupOverride >= 0) {
        ImGui::Separator();
        char label[64];
        // The name is cut at 47 characters, so the label with its brackets fits the buffer.
        snprintf(label, sizeof(label), "Auto (%.47s)", autoSlot >= 0 ? t.buses[autoSlot].name : "");
        const bool chosen = ImGui::MenuItem(label);
        BottomRowRecordMenuRow(label, false, false);
        if (chosen)
            SetEventBus(ei, -1);
    }
    ImGui::EndPopup();
}

void DrawToggles(int ei, ImVec2 eqPos, ImVec2 panPos)
{
    const SyncEvent& ev = Commands::Events()[(size_t)ei];
    const ImVec2 w = ImGui::GetWindowPos();
    const ImVec2 scroll(ImGui::GetScrollX(), ImGui::GetScrollY());
    // The toggles take screen positions, so the window position is added to the content
    // coordinates and the scroll taken off. Opening either view closes the other.
    if (PannerToggleButton(ImVec2(w.x + panPos.x - scroll.x, w.y + panPos.y - scroll.y), ev.panManual, ev.panX, ev.panY)) {
        ui.panViewOpen = !ui.panViewOpen;
        if (ui.panViewOpen)
            ui.eqViewOpen = false;
    }
    if (ImGui::IsItemHovered())
        ThemedTooltip("%s", ui.panViewOpen ? "Close Panner (P)" : "Open Panner (P)");
    PanContextMenu(false, ei);

    // The event is looked up again, since the panner's menu above may have acted on it.
    const SyncEvent::EventEQ* eq = Commands::ValidEvent(ei) ? &Commands::Events()[(size_t)ei].eq : nullptr;
    if (EventEQUI::DrawToggle(ImGui::GetWindowDrawList(), ImVec2(w.x + eqPos.x - scroll.x, w.y + eqPos.y - scroll.y),
                              eq)) {
        ui.eqViewOpen = !ui.eqViewOpen;
        if (ui.eqViewOpen)
            ui.panViewOpen = false;
    }
    if (ImGui::IsItemHovered())
        ThemedTooltip("%s", ui.eqViewOpen ? "Close EQ (Q)" : "Open EQ (Q)");
    EventEQUI::ContextMenu({ei}, ei);
}

} // namespace

void DrawBottomRow(int ei, const InspectorMetrics& m, float panelHeight, bool muted)
{
    // Cleared first, and drawn is set only at the very end, so a row cut short by an event that
    // vanished reads as not drawn.
    g_bottomRowFrame = BottomRowFrame();
    if (!Commands::ValidEvent(ei))
        return;
    const float bs = m.bs, gap = m.gap;
    const float y = panelHeight - m.pad - bs;
    const float right = m.pad + m.contentWidth;
    const ImVec2 busPos(right - bs, y), panPos(busPos.x - gap - bs, y), eqPos(panPos.x - gap - bs, y);

    const ShapeType shape = Commands::Events()[(size_t)ei].shape;
    // A Bed has only the gain cell but counts as three, which gives its gain the same width as a
    // Clip's, Scatter's or Fill's.
    const bool three = shape == ShapeType::Clip || shape == ShapeType::Scatter || shape == ShapeType::Bed ||
                       shape == ShapeType::Fill;
    // With contentWidth 300, bs 22 and gap 4, W is 300 - 78 = 222: three cells of about 71.3 or
    // two of 109. The floor of two buttons keeps cells from vanishing in a narrow panel.
    const float W = std::max(m.contentWidth - 3.0f * (bs + gap), 2.0f * bs);
    const float cell = three ? (W - 2.0f * gap) / 3.0f : (W - gap) * 0.5f;
    int cells = 0;
    // Call once before each cell: it sets the position and width for the next item and moves on to
    // the next column.
    auto place = [&]() {
        ImGui::SetCursorPos(ImVec2(m.pad + (float)cells * (cell + gap), y));
        ImGui::SetNextItemWidth(cell);
        cells++;
    };

    g_bottomRowFrame.firstCell = ImVec2(ImGui::GetWindowPos().x + m.pad - ImGui::GetScrollX(),
                                        ImGui::GetWindowPos().y + y - ImGui::GetScrollY());
    g_bottomRowFrame.cellStep = cell + gap;
    g_bottomRowFrame.cellWidth = cell;
    place();
    DrawGainCell(ei);
    if (shape == ShapeType::Clip) {
        // Read once, so the pitch and Reverse cells of a frame work with the same length.
        const float fileLength = InspectorClipFileLength(Commands::Events()[(size_t)ei]);
        place();
        DrawClipPitchCell(ei, fileLength);
        place();
        DrawReverseCell(ei, cell, fileLength);
    } else if (shape != ShapeType::Bed) {
        place();
        DrawPitchVariationCell(ei);
        if (shape == ShapeType::Fill) {
            place();
            DrawFillLayersCell(ei);
        } else if (shape == ShapeType::Scatter) {
            place();
            DrawScatterSoundsCell(ei);
        }
    }
    // Checked again after each group, because an edit may have changed the event list and the
    // drawers below index it directly.
    if (!Commands::ValidEvent(ei))
        return;
    DrawToggles(ei, eqPos, panPos);
    if (!Commands::ValidEvent(ei))
        return;
    DrawBusButton(ei, busPos, bs, muted);
    g_bottomRowFrame.cells = cells;
    g_bottomRowFrame.drawn = true;
}
