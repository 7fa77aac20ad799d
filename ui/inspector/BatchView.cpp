/*
 * Shows one inspector for a multiple selection and applies each edit made there to all the events
 * it concerns. DrawBatchView lays out buttons, fields and popups every frame and passes clicks and
 * drags to the Batch functions, which read ui.selectedEvents afresh and write into eng.events.
 * Toggles take their direction from BatchStateNow: a flag is set on the whole selection unless
 * every event already has it. Clicks push their undo step before the first write, while the gain
 * and pitch setters and the pan moves push none themselves. Rebuilds are only requested here,
 * through ui.pendingBuild and ui.pendingBuildEvents.
 */
#include "ui/inspector/BatchView.h"

#include "ui/events/DragUndo.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CacheSync.h"
#include "documents/EventPreset.h"
#include "model/EditCommands.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/GeneratorServices.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/TrackLayout.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/widgets/BusColor.h"
#include "ui/inspector/BottomRow.h"
#include "ui/inspector/EventEQUI.h"
#include "ui/inspector/InspectorRows.h"
#include "ui/inspector/PanPad.h"
#include "ui/inspector/PanToggle.h"
#include "ui/panels/KeywordInput.h"
#include "ui/panels/LibraryFilterButton.h"
#include "ui/inspector/Panner.h"
#include "ui/inspector/RecipesPanel.h"
#include "ui/inspector/ToolColumn.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/TextFit.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

// Where the last DrawBatchView call put its controls, mostly in screen coordinates. It is cleared
// at the start of each call, so a control that was not drawn keeps its default values.
BatchViewFrame g_batchViewFrame;

namespace {

// Writing access to one event. The index is not checked, so it must come from BatchSelectedEvents;
// plain reads go through Commands::Events() instead.
SyncEvent& BatchEv(int i) { return eng.events[(size_t)i]; }

// The lock covers only the size check. The answer can be out of date once it returns, so it suits
// a decision such as whether a retune is worth starting, not access to a result.
bool BatchAnyResults()
{
    std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
    return eng.results.size() > 0;
}

// Undoes what ImGui's cursor position includes: window position added, scroll taken off. A window
// at x 100 scrolled by 10 puts local x 30 at screen x 120.
ImVec2 BatchToScreen(ImVec2 p)
{
    const ImVec2 w = ImGui::GetWindowPos();
    return ImVec2(w.x + p.x - ImGui::GetScrollX(), w.y + p.y - ImGui::GetScrollY());
}

// The id brings its own "##", so only the icon is visible and the rest serves to tell the buttons
// apart.
bool BatchIconButton(const char* icon, const char* id, float bs)
{
    char label[64];
    std::snprintf(label, sizeof(label), "%s%s", icon, id);
    return Kit::Button(label, ImVec2(bs, bs));
}

// Called after the whole selection has been written, so the cache receives final pan values, and
// the project is marked modified once.
void BatchAfterPanChange()
{
    for (int i : BatchSelectedEvents())
        PushEventPanToCache(i);
    ui.projectModified = true;
}

void DrawBatchBusButton(const std::vector<int>& sel, ImVec2 pos, float bs)
{
    const TrackLayout& t = eng.trackLayout;
    // A negative value means the events disagree or share no slot. The button then takes its
    // colour from the first selected event, which is why sel must not be empty, and falls back to
    // a neutral colour if that event has no slot either.
    const int common = BatchCommonBusSlot();
    const int slot = common >= 0 ? common : EffectiveBusSlot(t, Commands::Events()[(size_t)sel.front()]);
    const ImU32 rgb = slot >= 0 ? BusColor(t.buses[slot].colorIdx) : Col::FrameHover;
    ImGui::SetCursorPos(pos);
    ImGui::PushStyleColor(ImGuiCol_Button, Col::WithAlpha(rgb, (int)std::lround(255.0f * 0.55f)));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Col::WithAlpha(rgb, (int)std::lround(255.0f * 0.75f)));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, Col::WithAlpha(rgb, (int)std::lround(255.0f * 0.45f)));
    const bool open = Kit::Button("##batchbusmenu", ImVec2(bs, bs));
    ImGui::PopStyleColor(3);
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    g_batchViewFrame.busMin = a;
    g_batchViewFrame.busMax = b;
    g_batchViewFrame.busMixed = common < 0;
    char tag[8] = {};
    if (common < 0)
        std::snprintf(tag, sizeof(tag), "%s", "\xe2\x80\x94");
    else
        BusAbbrev(t.buses[common].name, tag, 4);
    DrawTextInkCentered(ImGui::GetWindowDrawList(), ImGui::GetFont(), ImGui::GetFontSize() * 0.9f, a, b, tag,
                        Col::Text);
    if (open)
        ImGui::OpenPopup("##batchbuspick");
    PopupStyle popupStyle;
    if (!ImGui::BeginPopup("##batchbuspick"))
        return;
    // The count is clamped so that a bad layout cannot index past the bus arrays.
    const int n = std::clamp(t.busCount, 0, TrackLayout::kMaxBuses);
    for (int p = 0; p < n; p++) {
        // An order entry outside the range falls back to its own position: with 4 buses, an entry
        // of 7 at position 2 lists bus 2.
        const int s = (t.busOrder[p] >= 0 && t.busOrder[p] < n) ? t.busOrder[p] : p;
        // The ID comes from the list position, so two buses with the same name remain separate
        // menu items.
        ImGui::PushID(p);
        if (ImGui::MenuItem(t.buses[s].name[0] ? t.buses[s].name : "Bus", nullptr, s == common))
            BatchSetBus(t.buses[s].busId);
        ImGui::PopID();
    }
    // An override of 0 or more is a bus chosen by hand. The way back to automatic is offered only
    // when at least one selected event has one.
    bool anyOverride = false;
    for (int i : sel)
        anyOverride = anyOverride || Commands::Events()[(size_t)i].groupOverride >= 0;
    if (anyOverride) {
        ImGui::Separator();
        if (ImGui::MenuItem("Auto (by shape)"))
            BatchSetBus(-1);
    }
    ImGui::EndPopup();
}

} // namespace

// Indices in the selection may no longer name an event, so they are filtered here. The result is a
// copy, and callers can index eng.events with it as long as the event list keeps its size.
std::vector<int> BatchSelectedEvents()
{
    std::vector<int> out;
    for (int i : ui.selectedEvents) // std::set: ascending
        if (Commands::ValidEvent(i))
            out.push_back(i);
    return out;
}

// The anchor wins while it is both selected and valid; otherwise the lowest selected index stands
// in, and -1 means there is nothing to act on.
int BatchPrimary()
{
    if (ui.selectedEvents.count(ui.selectionAnchor) && Commands::ValidEvent(ui.selectionAnchor))
        return ui.selectionAnchor;
    const std::vector<int> sel = BatchSelectedEvents();
    return sel.empty() ? -1 : sel.front();
}

BatchState BatchStateNow()
{
    BatchState s;
    const std::vector<int> sel = BatchSelectedEvents();
    s.any = !sel.empty();
    // Starting from any instead of true keeps an empty selection from reading as "all muted". One
    // event without the flag is enough to clear it: of three events with two muted, allMuted is
    // false, so a click mutes the third.
    s.allMuted = s.allLocked = s.allHero = s.allClip = s.any;
    for (int i : sel) {
        const SyncEvent& ev = Commands::Events()[(size_t)i];
        s.allMuted = s.allMuted && ev.muted;
        s.allLocked = s.allLocked && ev.locked;
        s.allHero = s.allHero && ev.hero;
        s.allClip = s.allClip && ev.shape == ShapeType::Clip;
    }
    s.rebuildEnabled = eng.built && !ui.busyRunning.load() && !s.allClip;
    return s;
}

// The state is read once before the loop, so every event gets the same value and a mixed selection
// becomes fully muted. The cache is told in a second loop, when all flags and mixGeneration
// already hold their new values.
void BatchMuteAllClick()
{
    const BatchState s = BatchStateNow();
    if (!s.any)
        return;
    PushUndo();
    const std::vector<int> sel = BatchSelectedEvents();
    for (int i : sel)
        BatchEv(i).muted = !s.allMuted;
    eng.mixGeneration++;
    ui.projectModified = true;
    for (int i : sel)
        PushEventMuteToCache(i);
}

// Follows the same rule as mute: a mixed selection ends up locked, and only a fully locked one is
// unlocked.
void BatchLockAllClick()
{
    const BatchState s = BatchStateNow();
    if (!s.any)
        return;
    PushUndo();
    for (int i : BatchSelectedEvents())
        BatchEv(i).locked = !s.allLocked;
}

void BatchRebuildClick()
{
    // The condition that greys out the button is tested again here, so a call from elsewhere obeys
    // it too.
    if (!BatchStateNow().rebuildEnabled)
        return;
    PushUndo();
    // The list is replaced, not extended: events queued by an earlier request that has not been
    // picked up are dropped.
    ui.pendingBuildEvents.clear();
    // Clips stay out of the list and keep their lock. The others are unlocked, after the undo step
    // has recorded the locks they had.
    for (int i : BatchSelectedEvents())
        if (Commands::Events()[(size_t)i].shape != ShapeType::Clip) {
            BatchEv(i).locked = false;
            ui.pendingBuildEvents.push_back(i);
        }
    ui.pendingBuild = ui.pendingBuildEvents.empty() ? BuildRequest::None : BuildRequest::EventList;
}

// Hero status asks for a Rearrange, which needs no event list, so pendingBuildEvents and the locks
// are left alone.
void BatchHeroClick()
{
    const BatchState s = BatchStateNow();
    if (!s.any)
        return;
    PushUndo();
    for (int i : BatchSelectedEvents())
        BatchEv(i).hero = !s.allHero;
    ui.pendingBuild = BuildRequest::Rearrange;
}

// A majority vote among the events that are not Clips: 0 counts as following, 2 as off, and 1
// counts for neither. Values 0, 0, 2 read as following; a tie, or a selection of Clips only, reads
// as off. Out-of-range values are clamped first, so -1 votes as 0 and 5 as 2.
bool BatchScaleTuneFollowing()
{
    int zero = 0, off = 0;
    for (int i : BatchSelectedEvents()) {
        const SyncEvent& ev = Commands::Events()[(size_t)i];
        if (ev.shape == ShapeType::Clip)
            continue;
        const int v = std::clamp(ev.scaleTuneOverride, 0, 2);
        zero += v == 0;
        off += v == 2;
    }
    return off < zero;
}

void BatchScaleTuneClick()
{
    // The vote must be taken before the loop changes the values it counts. From 0, 0, 2 a click
    // writes 2 everywhere, and the next click writes 0 everywhere.
    const int value = BatchScaleTuneFollowing() ? 2 : 0;
    PushUndo();
    for (int i : BatchSelectedEvents())
        if (Commands::Events()[(size_t)i].shape != ShapeType::Clip)
            BatchEv(i).scaleTuneOverride = value;
    ui.projectModified = true;
    // Without results there is nothing to retune, so the new setting is simply stored.
    if (!BatchAnyResults())
        return;
    // While a worker runs, the retune is left as a flag instead of starting a second job beside
    // it.
    if (ui.busyRunning.load())
        ui.pendingRetune = true;
    else
        RebuildCacheAsync("Retuning\xe2\x80\xa6", false);
}

// The stored gains are averaged first and the mean is converted once, so this is not the average
// of the dB values: gains of 1.0 and 0.5 show the dB figure of 0.75. An empty selection shows 0.
float BatchGainShownDb()
{
    const std::vector<int> sel = BatchSelectedEvents();
    if (sel.empty())
        return 0.0f;
    double sum = 0.0;
    for (int i : sel)
        sum += Commands::Events()[(size_t)i].gain;
    return GainFieldDb((float)(sum / (double)sel.size()));
}

// Moves every event by the same number of dB, so their differences survive until one meets a
// limit. With -6 shown and -4 entered, an event at -10 goes to -8 and one at -1 stops at 0. The
// delta is fixed before the loop because each write shifts the average it is measured from; a NaN
// or infinite delta changes nothing.
void BatchSetGainDb(float newDb)
{
    const float delta = newDb - BatchGainShownDb();
    if (!std::isfinite(delta))
        return;
    for (int i : BatchSelectedEvents()) {
        const float own = GainFieldDb(Commands::Events()[(size_t)i].gain);
        SetEventGainDb(i, std::clamp(own + delta, -24.0f, 0.0f));
    }
}

// The stored value is a fraction of 24 semitones, so an average of 0.25 shows as 6.
float BatchPitchShownSemitones()
{
    const std::vector<int> sel = BatchSelectedEvents();
    if (sel.empty())
        return 0.0f;
    double sum = 0.0;
    for (int i : sel)
        sum += Commands::Events()[(size_t)i].pitchVariation;
    return (float)(sum / (double)sel.size()) * 24.0f;
}

// Unlike gain this is absolute: after one edit all selected events have the same variation and
// their earlier differences are gone.
void BatchSetPitchSemitones(float semitones)
{
    for (int i : BatchSelectedEvents())
        SetEventPitchVariation(i, semitones);
}

// Returns -1 for an empty selection, for events on different buses, and for events that share the
// lack of a slot. Because -1 can itself be the first event's slot, a separate flag marks the first
// pass instead of testing common.
int BatchCommonBusSlot()
{
    int common = -1;
    bool first = true;
    for (int i : BatchSelectedEvents()) {
        const int slot = EffectiveBusSlot(eng.trackLayout, Commands::Events()[(size_t)i]);
        if (first)
            common = slot;
        else if (slot != common)
            return -1;
        first = false;
    }
    return common;
}

// Takes a bus id, not a slot; any negative id is stored as -1 and removes the override. The events
// are also unlocked, and the cache is brought in line once, after the last write.
void BatchSetBus(int busId)
{
    const std::vector<int> sel = BatchSelectedEvents();
    if (sel.empty())
        return;
    PushUndo();
    for (int i : sel) {
        BatchEv(i).groupOverride = busId < 0 ? -1 : busId;
        BatchEv(i).locked = false;
    }
    ResyncCacheToLayout();
}

bool BatchApplyRecipe(int r)
{
    if (r < 0 || (size_t)r >= g_eventPresets.size())
        return false;
    // Tested before the undo step, so a refused recipe leaves no empty entry in the undo history.
    if (EditBlockedByWorker())
        return false;
    PushUndo();
    // Copied, so what is applied to the last event is the same as to the first, whatever happens
    // to the recipe list meanwhile.
    const EventPreset recipe = g_eventPresets[(size_t)r];
    const std::vector<int> sel = BatchSelectedEvents();
    std::vector<int> clips;
    bool other = false;
    {
        // The inner block ends the guard's life as soon as the events are written, before clips
        // are recast or a build is requested.
        CurveWriteGuard guard;
        for (int i : sel) {
            SyncEvent& ev = BatchEv(i);
            // A recipe must not move an event on the timeline, so its time is put back after the
            // recipe has been applied.
            const float time = ev.time;
            ApplyPresetToEvent(ev, recipe);
            ev.time = time;
            // The shape is tested after the recipe, which may have changed it, so the new shape
            // decides the route: Clips with a pinned file are recast at once, other shapes go to
            // the next build, and a Clip without a file needs neither.
            if (ev.shape == ShapeType::Clip) {
                if (ev.pinnedFile[0])
                    clips.push_back(i);
            } else {
                other = true;
            }
        }
    }
    ui.projectModified = true;
    RecastClipsNow(clips);
    if (other) {
        ui.pendingBuildEvents.clear();
        for (int i : sel)
            if (Commands::Events()[(size_t)i].shape != ShapeType::Clip)
                ui.pendingBuildEvents.push_back(i);
        if (!ui.pendingBuildEvents.empty())
            ui.pendingBuild = BuildRequest::EventList;
    }
    return true;
}

// Replaces the old keywords instead of adding to them, Clips included, and unlocks each event. No
// build is queued here.
void BatchSetKeywords(const char* words)
{
    const std::vector<int> sel = BatchSelectedEvents();
    if (sel.empty())
        return;
    PushUndo("Edit Keywords");
    for (int i : sel) {
        CopyText(BatchEv(i).keywords, words);
        BatchEv(i).locked = false;
    }
    ui.projectModified = true;
}

// Clips keep their filter, and no event's lock is touched.
void BatchSetLibFilter(const char* filter)
{
    PushUndo();
    for (int i : BatchSelectedEvents())
        if (Commands::Events()[(size_t)i].shape != ShapeType::Clip)
            CopyText(BatchEv(i).libFilter, filter);
    ui.projectModified = true;
}

// With reset set, x and y are ignored and the events return to automatic pan at 0, 1 with no
// height. Otherwise they become manual at x, y. No undo step is pushed here; OnBatchPanReset
// pushes one before it calls.
void ApplyBatchPan(bool reset, float x, float y)
{
    for (int i : BatchSelectedEvents()) {
        SyncEvent& ev = BatchEv(i);
        if (reset) {
            ev.panManual = false;
            ev.panX = 0.0f;
            ev.panY = 1.0f;
            ev.panZ = 0.0f;
            continue;
        }
        // Must come before panManual is set. An event that was automatic may hold an old height,
        // which would otherwise appear with its first manual position; one already manual keeps
        // its height.
        if (!ev.panManual)
            ev.panZ = 0.0f;
        ev.panManual = true;
        ev.panX = x;
        ev.panY = y;
    }
    BatchAfterPanChange();
}

void OnBatchPanMove(float x, float y) { ApplyBatchPan(false, x, y); }

void OnBatchPanReset()
{
    PushUndo();
    ApplyBatchPan(true, 0.0f, 1.0f);
}

// The counterpart of a move in the plane: an automatic event first gets the default position 0, 1,
// so that an old x and y do not come back with the new height.
void OnBatchPanHeight(float height)
{
    for (int i : BatchSelectedEvents()) {
        SyncEvent& ev = BatchEv(i);
        if (!ev.panManual) {
            ev.panManual = true;
            ev.panX = 0.0f;
            ev.panY = 1.0f;
        }
        ev.panZ = height;
    }
    BatchAfterPanChange();
}

void DrawBatchView(const InspectorMetrics& m, float panelHeight)
{
    BatchViewFrame& f = g_batchViewFrame;
    f = BatchViewFrame();
    const std::vector<int> sel = BatchSelectedEvents();
    if (sel.empty())
        return;
    // Read once for the whole frame. After a click, colours and tooltips show the old state until
    // the next frame, and every conditional push or disable below meets its matching pop or
    // enable.
    const BatchState s = BatchStateNow();
    const float bs = m.bs, gap = m.gap, step = bs + gap;
    // The tool column is one button wide and ends at the right edge of the content: a pad of 8, a
    // content width of 300 and 24-pixel buttons put it at x 284.
    const float colX = m.pad + m.contentWidth - bs;
    const bool views = ui.panViewOpen || ui.eqViewOpen;
    const float y = ImGui::GetStyle().FramePadding.y;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(y, y));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);

    // Row 1: toggles.
    float x = m.pad;
    {
        ImGui::SetCursorPos(ImVec2(x, m.pad));
        const float k0 = s.allMuted ? 0.12f : 0.22f, k1 = s.allMuted ? 0.18f : 0.32f, k2 = s.allMuted ? 0.25f : 0.42f;
        ImGui::PushStyleColor(ImGuiCol_Button, Col::WithAlpha(Col::Accent, (int)std::lround(255.0f * k0)));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Col::WithAlpha(Col::Accent, (int)std::lround(255.0f * k1)));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, Col::WithAlpha(Col::Accent, (int)std::lround(255.0f * k2)));
        ImGui::PushStyleColor(ImGuiCol_Text, s.allMuted ? Col::WithAlpha(Col::TextDim, 0x50)
                                                        : Col::WithAlpha(Col::Accent, 0xC8));
        // Noted before the button is drawn, because drawing it moves the cursor on.
        f.muteMin = BatchToScreen(ImGui::GetCursorPos());
        if (BatchIconButton("\xef\x89\x8d", "##bmute", bs)) // U+F24D
            BatchMuteAllClick();
        ImGui::PopStyleColor(4);
        if (ImGui::IsItemHovered())
            ThemedTooltip("%s", s.allMuted ? "Unmute all" : "Mute all");
        x += step;
    }
    {
        ImGui::SetCursorPos(ImVec2(x, m.pad));
        InspBtnStyle style;
        ImGui::PushStyleColor(ImGuiCol_Text, s.allLocked ? Col::TextMid : Col::TextDim);
        f.lockMin = BatchToScreen(ImGui::GetCursorPos());
        if (BatchIconButton(s.allLocked ? "\xef\x80\xa3" : "\xef\x82\x9c", "##block", bs)) // U+F023 / U+F09C
            BatchLockAllClick();
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered())
            ThemedTooltip("%s", s.allLocked ? "Unlock all" : "Lock all");
        x += step;
    }
    // Rebuild, hero, recipes, keywords, filter and scale tune appear only while neither the panner
    // nor the EQ view is open; those views take over the space.
    if (!views) {
        ImGui::SetCursorPos(ImVec2(x, m.pad));
        {
            InspBtnStyle style;
            f.rebuildMin = BatchToScreen(ImGui::GetCursorPos());
            if (!s.rebuildEnabled)
                ImGui::BeginDisabled();
            if (BatchIconButton("\xef\x80\xa1", "##brevise", bs)) // U+F021
                BatchRebuildClick();
            if (!s.rebuildEnabled)
                ImGui::EndDisabled();
        }
        // ImGui reports no hover on a disabled item unless asked to, and the tooltip should also
        // show when Rebuild is greyed out.
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ThemedTooltip("Rebuild");
        x += step;
        ImGui::SetCursorPos(ImVec2(x, m.pad));
        {
            InspBtnStyle style;
            ImGui::PushStyleColor(ImGuiCol_Text, s.allHero ? Col::Hero : Col::TextDim);
            f.heroMin = BatchToScreen(ImGui::GetCursorPos());
            if (BatchIconButton("\xef\x98\xa1", "##bhero", bs)) // U+F621
                BatchHeroClick();
            ImGui::PopStyleColor();
        }
        if (ImGui::IsItemHovered())
            ThemedTooltip("%s", s.allHero ? "Clear Hero" : "Hero");

        ImGui::SetCursorPos(ImVec2(colX, m.pad));
        bool openRecipes;
        {
            InspBtnStyle style;
            f.recipeMin = BatchToScreen(ImGui::GetCursorPos());
            openRecipes = BatchIconButton("\xef\x9a\x82", "##bpresetdrop", bs); // U+F682
        }
        if (ImGui::IsItemHovered())
            ThemedTooltip("Apply recipe");
        // The width grows with the padding but stays at 200 or more: a pad of 9 gives 240, while a
        // pad of 6 would give 160 and is raised to 200.
        const float popupW = std::max(16.0f * m.pad / 0.6f, 200.0f);
        if (openRecipes) {
            const ImVec2 bmax = ImGui::GetItemRectMax();
            ImGui::SetNextWindowPos(ImVec2(ImGui::GetWindowPos().x + m.pad + m.contentWidth - popupW - 12.0f, bmax.y + 4.0f));
            ImGui::OpenPopup("##batchpresetpanel");
        }
        // Equal minimum and maximum widths fix the width, while the height follows the content up
        // to half the display.
        ImGui::SetNextWindowSizeConstraints(ImVec2(popupW, 0.0f), ImVec2(popupW, ImGui::GetIO().DisplaySize.y * 0.5f));
        PopupStyle popupStyle;
        if (ImGui::BeginPopup("##batchpresetpanel")) {
            f.recipePopupOpen = true;
            ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(Col::TextMid), "Apply recipe to %d events",
                               (int)ui.selectedEvents.size());
            ImGui::Spacing();
            ImGui::Separator();
            ImGui::Spacing();
            if (g_eventPresets.empty())
                ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(Col::TextDim), "No recipes saved");
            for (int i = 0; i < (int)g_eventPresets.size(); i++) {
                ImGui::PushID(i + 6000);
                char label[128];
                std::snprintf(label, sizeof(label), "%s  %s##r%d", RecipeRowGlyphText(g_eventPresets[(size_t)i].shape).c_str(),
                              g_eventPresets[(size_t)i].name, (int)g_eventPresets[(size_t)i].shape);
                const bool chosen = ImGui::Selectable(label, false);
                if (i == 0) {
                    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
                    f.firstRecipeRow = ImVec2((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f);
                }
                ImGui::PopID();
                if (chosen) {
                    BatchApplyRecipe(i);
                    break;
                }
            }
            ImGui::EndPopup();
        }

        // Row 2: keywords, and the library filter in the tool column.
        const float row2 = m.pad + step;
        // These buffers outlive the frame and the selection, and are never filled from the events.
        // The keyword text is cleared once applied; the filter text keeps the last choice.
        static char s_batchKeywords[256] = {};
        static char s_batchLibFilter[512] = {};
        ImGui::SetCursorPos(ImVec2(m.pad, row2));
        ImGui::PushStyleColor(ImGuiCol_FrameBg, Col::Bg);
        // Keywords are applied on Enter, not on each keystroke, so one entry makes one undo step.
        if (KeywordInput("##batchkw", "Set keywords for all\xe2\x80\xa6", s_batchKeywords, sizeof(s_batchKeywords),
                         &sfxLib.keywordIndex, m.contentWidth - bs - gap, ImGuiInputTextFlags_EnterReturnsTrue)) {
            BatchSetKeywords(s_batchKeywords);
            s_batchKeywords[0] = 0;
        }
        ImGui::PopStyleColor();
        ImGui::SetCursorPos(ImVec2(colX, row2));
        if (LibraryFilterButton("##batchlibfilter", s_batchLibFilter, sizeof(s_batchLibFilter), sfxLib.libraries, bs,
                                8500))
            BatchSetLibFilter(s_batchLibFilter);

        // Scale tune one step below the filter.
        if (!s.allClip) {
            // Kept in a constant because the click changes the answer: the number of colours
            // popped below must match the number pushed here.
            const bool following = BatchScaleTuneFollowing();
            ImGui::SetCursorPos(ImVec2(colX, row2 + step));
            InspBtnStyle style;
            ImGui::PushStyleColor(ImGuiCol_Text, following ? Col::Text : Col::TextDim);
            if (!following)
                ImGui::PushStyleColor(ImGuiCol_Button, Col::FrameBg);
            f.scaleTuneMin = BatchToScreen(ImGui::GetCursorPos());
            f.scaleTuneShown = true;
            if (BatchIconButton("\xef\x80\x81", "##batchscaletune", bs)) // U+F001
                BatchScaleTuneClick();
            ImGui::PopStyleColor(following ? 1 : 2);
            if (ImGui::IsItemHovered())
                ThemedTooltip("Tune to scale: %s", following ? "Follow Project" : "Off");
        }
        const float top = row2 + step, bottom = panelHeight - m.pad - bs;
        // The count is drawn only if more than a button's height is free between the tool rows and
        // the bottom row.
        if (bottom - top > bs) {
            char text[64];
            std::snprintf(text, sizeof(text), "%d events selected", (int)ui.selectedEvents.size());
            const ImVec2 ts = ImGui::CalcTextSize(text);
            const ImVec2 p = BatchToScreen(ImVec2(m.pad + std::floor((m.contentWidth - ts.x) * 0.5f),
                                                  top + std::floor((bottom - top - ts.y) * 0.5f)));
            ImGui::GetWindowDrawList()->AddText(p, Col::TextDim, text);
        }
    } else if (ui.panViewOpen) {
        const PanPadArea area = PanPadAreaFor(m, panelHeight);
        const ImVec2 a = BatchToScreen(area.min), b = BatchToScreen(area.max);
        DrawPanCard(ImGui::GetWindowDrawList(), a, b);
        if (area.padShown) {
            // The pad shows the first selected event's position, but its callbacks write to the
            // whole selection.
            const PanPadValues v = PanPadValuesOf(Commands::Events()[(size_t)sel.front()]);
            PanPad(ImVec2((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f), area.radius, "##batchspacepan", v.x, v.y,
                   v.height, OnBatchPanMove, OnBatchPanReset, OnBatchPanHeight, 0);
        }
    } else {
        const int primary = BatchPrimary();
        const ImVec2 a = BatchToScreen(ImVec2(m.pad, m.pad + step));
        // The lower edge is held at least one step below the upper one, so a very short panel
        // cannot turn the EQ area inside out.
        const ImVec2 b = BatchToScreen(ImVec2(colX - gap, std::max(panelHeight - m.pad - bs - gap, m.pad + 2 * step)));
        std::vector<int32_t> events(sel.begin(), sel.end());
        EventEQUI::DrawView(ImGui::GetWindowDrawList(), a, b, events, primary);
        EventEQUI::DrawBypass(BatchToScreen(ImVec2(colX, m.pad + step)), bs, events);
    }

    // The line above the bottom row.
    f.lineY = panelHeight - m.pad - bs - gap;
    {
        // The half-pixel offset centres a one-pixel line on a pixel row, which keeps it sharp.
        const ImVec2 a = BatchToScreen(ImVec2(m.pad, std::floor(f.lineY) + 0.5f));
        ImGui::GetWindowDrawList()->AddLine(a, ImVec2(a.x + m.contentWidth, a.y), Col::WithAlpha(Col::Border, 0x3C),
                                            1.0f);
    }

    // Row 3: gain, pitch, EQ, pan, bus.
    const float rowY = panelHeight - m.pad - bs;
    // Three buttons and their gaps are taken off, and gain and pitch share the rest. A content
    // width of 300 with 24-pixel buttons and a gap of 4 leaves 216, or 106 per field. The minimum
    // keeps the fields usable in a narrow panel.
    const float W = std::max(m.contentWidth - 3.0f * step, 2.0f * bs);
    const float field = (W - gap) * 0.5f;
    // The text colour has to be pushed before a field is drawn, but its hover is known only
    // afterwards, so the previous frame's hover is used.
    static bool s_bVolHov = false, s_bPitHov = false;
    ImGui::PushStyleColor(ImGuiCol_FrameBg, Col::FrameHover);
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, Col::FrameActive);
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, Col::FrameActive);
    ImGui::SetCursorPos(ImVec2(m.pad, rowY));
    ImGui::SetNextItemWidth(field);
    // Taken from the events every frame. BatchSetGainDb computes the same average again, so its
    // delta is just what this frame's drag added.
    float db = BatchGainShownDb();
    ImGui::PushStyleColor(ImGuiCol_Text, s_bVolHov ? Col::Text : Col::TextMid);
    const bool gainChanged =
        Kit::DragFloat("##batchgain", &db, 0.1f, -24.0f, 0.0f, "%.1f dB", ImGuiSliderFlags_AlwaysClamp);
    ImGui::PopStyleColor();
    s_bVolHov = ImGui::IsItemHovered();
    // One undo step per drag over the whole selection.
    if (ImGui::IsItemActivated())
        DragUndoArm();
    if (gainChanged) {
        // Has to run before the setter, so that the undo step holds the values from before the
        // drag.
        DragUndoBeforeChange();
        BatchSetGainDb(db);
    }
    if (ImGui::IsItemDeactivated())
        DragUndoEnd();
    ImGui::SetCursorPos(ImVec2(m.pad + field + gap, rowY));
    ImGui::SetNextItemWidth(field);
    float semis = BatchPitchShownSemitones();
    ImGui::PushStyleColor(ImGuiCol_Text, s_bPitHov ? Col::Text : Col::TextMid);
    const bool pitchChanged =
        Kit::DragFloat("##batchpitch", &semis, 0.5f, 0.0f, 24.0f, "\xc2\xb1%.0f semi", ImGuiSliderFlags_AlwaysClamp);
    ImGui::PopStyleColor();
    s_bPitHov = ImGui::IsItemHovered();
    if (ImGui::IsItemActivated())
        DragUndoArm();
    if (pitchChanged) {
        DragUndoBeforeChange();
        BatchSetPitchSemitones(semis);
    }
    if (ImGui::IsItemDeactivated()) {
        // Read before DragUndoEnd closes the drag. The follow-up for Scatter events runs once on
        // release, and only if the drag changed something, instead of on every frame.
        const bool edited = DragUndoPushed();
        DragUndoEnd();
        if (edited)
            for (int i : sel)
                if (Commands::ValidEvent(i) && Commands::Events()[(size_t)i].shape == ShapeType::Scatter)
                    ScatterAfterPhysicsEdit(i);
    }
    ImGui::PopStyleColor(3);

    const ImVec2 busPos(colX, rowY), panPos(colX - step, rowY), eqPos(colX - 2.0f * step, rowY);
    // The selection is read again because the controls above may have changed it or the event list
    // since sel was taken.
    const std::vector<int> now = BatchSelectedEvents();
    if (!now.empty()) {
        const SyncEvent& first = Commands::Events()[(size_t)now.front()];
        if (PannerToggleButton(BatchToScreen(panPos), first.panManual, first.panX, first.panY)) {
            // Opening one view closes the other. The upper part of the panel follows on the next
            // frame, since views was worked out at the top.
            ui.panViewOpen = !ui.panViewOpen;
            if (ui.panViewOpen)
                ui.eqViewOpen = false;
        }
        if (ImGui::IsItemHovered())
            ThemedTooltip("%s", ui.panViewOpen ? "Close Panner (P)" : "Open Panner (P)");
        PanContextMenu(true, now.front());
        const int primary = BatchPrimary();
        // Points into the event list and is used only for the toggle drawn just below; null when
        // there is no primary event.
        const SyncEvent::EventEQ* eq = primary >= 0 ? &Commands::Events()[(size_t)primary].eq : nullptr;
        std::vector<int32_t> events(now.begin(), now.end());
        if (EventEQUI::DrawToggle(ImGui::GetWindowDrawList(), BatchToScreen(eqPos), eq)) {
            ui.eqViewOpen = !ui.eqViewOpen;
            if (ui.eqViewOpen)
                ui.panViewOpen = false;
        }
        if (ImGui::IsItemHovered())
            ThemedTooltip("%s", ui.eqViewOpen ? "Close EQ (Q)" : "Open EQ (Q)");
        EventEQUI::ContextMenu(events, primary);
    }
    // Checked once more after the context menus, because the bus button reads the first selected
    // event without a test of its own.
    if (!BatchSelectedEvents().empty())
        DrawBatchBusButton(BatchSelectedEvents(), busPos, bs);
    ImGui::PopStyleVar(2);
    // Set last, so it is true only when the whole view was laid out; an empty selection returns
    // earlier and leaves it false.
    f.drawn = true;
}
