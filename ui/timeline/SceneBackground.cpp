/*
 * Creates the Fill and Bed events that lie behind a scene and runs the popup that edits them. Both
 * adding functions record undo first and build the event through one shared helper under the
 * events guard; the recipe route then lays a preset over it and puts the scene-bound fields back.
 * The popup is driven by ui.sceneBackgroundFor: a valid scene index opens it, and closing it sets
 * the index back to -1. Removing a background is only requested here, through
 * ui.pendingEventRemoval.
 */
#include "ui/timeline/SceneBackground.h"

#include "audio/cache/CacheSync.h"
#include "documents/EventPreset.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/timeline/EventsLane.h"
#include "ui/timeline/Timeline.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/TextFit.h"

#include <algorithm>
#include <string>

std::vector<SceneBackgroundRow> g_sceneBackgroundRows;

namespace {

int32_t s_sceneRecipePopupFor = -1; // the scene the popup was last opened for

bool BgSceneValid(int s) { return s >= 0 && s < (int)eng.scenes.size(); }

bool BgBusy() { return ui.busyRunning.load(std::memory_order_relaxed) || ui.exportRunning; }

// Adds the background event; the caller holds the EventsPushGuard, which is
// the cache mutex the curve rule asks for, so the curve is written here.
int BgAddLocked(int s, ShapeType shape)
{
    if (!BgSceneValid(s))
        return -1;
    const Scene& sc = eng.scenes[(size_t)s];
    // Any shape other than Bed becomes a Fill, so a caller cannot create a background of a third
    // kind.
    const int i = eng.AddEvent(sc.inTime, shape == ShapeType::Bed ? ShapeType::Bed : ShapeType::Fill, 0.5f);
    SyncEvent& ev = eng.events[(size_t)i];
    // The span is written over whatever AddEvent set up, so the event covers the scene exactly: a
    // scene from 4 s to 10 s gives time 4 and duration 6.
    ev.time = sc.inTime;
    ev.duration = sc.outTime - sc.inTime;
    ev.syncOffset = 0.0f;
    // The link and the sceneFill flag belong together: the popup lists an event only when both
    // match, so an event that is merely linked to the scene does not show up as its background.
    ev.sceneLink = s;
    ev.sceneFill = true;
    ev.sceneCrossfade = 1;
    ev.intensity.fill(1.0f);
    CopyText(ev.folder, sc.name);
    if (shape == ShapeType::Bed) {
        ev.locked = true;
    } else {
        ev.intensityMode = IntensityMode::EmptyFill;
        // A scene without keywords leaves the event's own keywords as AddEvent made them.
        if (sc.keywords[0])
            CopyText(ev.keywords, sc.keywords);
    }
    return i;
}

// Must directly follow the widget it records, because ImGui's item rectangle is that of the last
// submitted item.
void BgRecordRow(const char* text)
{
    g_sceneBackgroundRows.push_back({text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
}

void BgCloseRequest()
{
    // Both values go back together. If the remembered scene stayed, asking for the same scene
    // again would look like an already opened popup and OpenPopup would not be called.
    ui.sceneBackgroundFor = -1;
    s_sceneRecipePopupFor = -1;
}

// One entry "<glyph>  <text>##r<id>"; true when clicked.
bool BgEntry(uint32_t glyph, const char* text, int id)
{
    char label[160];
    snprintf(label, sizeof(label), "%s  %s##r%d", Utf8(glyph).c_str(), text, id);
    // DontClosePopups keeps the popup up after a click, so several backgrounds can be added in a
    // row.
    const bool clicked = ImGui::Selectable(label, false, ImGuiSelectableFlags_DontClosePopups);
    BgRecordRow(text);
    return clicked;
}

} // namespace

// Makes no busy check of its own; the popup calls it inside its disabled block, which holds the
// entry back during a job or an export.
int AddEmptySceneBackground(int s, ShapeType shape)
{
    PushUndo();
    int i;
    {
        EventsPushGuard guard;
        i = BgAddLocked(s, shape);
    }
    ui.projectModified = true;
    return i;
}

int ApplyBackgroundRecipe(int s, const EventPreset& recipe)
{
    if (BgBusy()) {
        SayEditBlocked();
        return -1;
    }
    PushUndo();
    const bool bed = recipe.shape == ShapeType::Bed;
    int i;
    {
        EventsPushGuard guard;
        i = BgAddLocked(s, bed ? ShapeType::Bed : ShapeType::Fill);
    }
    if (i >= 0) {
        SyncEvent& ev = eng.events[(size_t)i];
        // These fields tie the event to its scene. They are copied out before the preset is
        // applied and written back afterwards, so a recipe cannot move, unlink or refile the
        // background.
        const float time = ev.time, duration = ev.duration;
        const int32_t link = ev.sceneLink, crossfade = ev.sceneCrossfade;
        const bool fill = ev.sceneFill;
        char folder[sizeof(ev.folder)];
        CopyText(folder, ev.folder);
        {
            // The events guard's scope has ended, so the preset goes in under the curve's own
            // guard, together with the restored fields.
            CurveWriteGuard guard;
            ApplyPresetToEvent(ev, recipe);
            ev.time = time;
            ev.duration = duration;
            ev.sceneLink = link;
            ev.sceneCrossfade = crossfade;
            ev.sceneFill = fill;
            CopyText(ev.folder, folder);
            CopyText(ev.presetName, recipe.name);
            // The lock follows the shape and overrides the recipe: a Bed ends up locked, a Fill
            // unlocked.
            ev.locked = bed;
        }
        // Comes after the fields are restored, so the Bed is updated from an event that has its
        // scene span back.
        if (bed) {
            eng.UpdateBedResult(i);
            RemapMixerResultIndices();
            SyncBedBlocks(i);
        }
    }
    ui.projectModified = true;
    return i;
}

void DrawSceneBackgroundPopup(TimelineFrame& f)
{
    // Taken once, so the rest of the frame keeps its scene even when a close request sets the
    // shared index to -1.
    const int s = ui.sceneBackgroundFor;
    if (!BgSceneValid(s)) {
        s_sceneRecipePopupFor = -1;
        g_sceneBackgroundRows.clear();
        return;
    }
    // Opens only when the scene changes. Calling OpenPopup every frame would bring back a popup
    // the user has just dismissed.
    if (s != s_sceneRecipePopupFor) {
        const ImVec2 display = ImGui::GetIO().DisplaySize;
        // With a 16 px font, 17 x 16 = 272 px beats the 220 px minimum; a 1920 px display allows
        // 537 px, so 272 stands. An 800 px display caps it at 224.
        const float w = std::min(0.28f * display.x, std::max(220.0f, 17.0f * ImGui::GetFontSize()));
        ImGui::SetNextWindowPos(ImVec2(std::max(f.view.trackLeft, TimeToX(f.view, eng.scenes[(size_t)s].inTime)),
                                       f.sceneLaneTop + f.sceneLaneHeight + 2.0f),
                                ImGuiCond_Appearing);
        ImGui::SetNextWindowSizeConstraints(ImVec2(w, 0.0f), ImVec2(w, 0.5f * display.y));
        ImGui::OpenPopup("##sceneRecipe");
        s_sceneRecipePopupFor = s;
    }
    PopupStyle style;
    if (ui.smallFont)
        ImGui::PushFont(ui.smallFont);
    const bool open = ImGui::BeginPopup("##sceneRecipe", ImGuiWindowFlags_AlwaysAutoResize |
                                                               ImGuiWindowFlags_NoTitleBar |
                                                               ImGuiWindowFlags_NoSavedSettings);
    // A click outside closes the popup in ImGui, and this branch then withdraws the request.
    // EndPopup may only follow a BeginPopup that returned true, so just the font is popped here.
    if (!open) {
        g_sceneBackgroundRows.clear();
        if (ui.smallFont)
            ImGui::PopFont();
        BgCloseRequest();
        return;
    }
    g_sceneBackgroundRows.clear();
    const Scene& sc = eng.scenes[(size_t)s];
    ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(Col::TextDim), "Background - %s", sc.name);
    const std::string closeLabel = Utf8(0xF00D) + "##closescenerec";
    const float closeW = ImGui::CalcTextSize(Utf8(0xF00D).c_str()).x + 2.0f * ImGui::GetStyle().FramePadding.x;
    // The max keeps the button behind a title too long to leave room at the right edge.
    ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - closeW));
    ImGui::PushStyleColor(ImGuiCol_Text, Col::WithAlpha(Col::TextDim, 120));
    ImGui::PushStyleColor(ImGuiCol_Button, 0);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Col::WithAlpha(Col::TextDim, 40));
    const bool close = ImGui::Button(closeLabel.c_str());
    BgRecordRow("##closescenerec");
    ImGui::PopStyleColor(3);
    if (ImGui::IsItemHovered())
        ThemedTooltip("Done");

    // Read once, so the disabled block and the removal check below agree within the frame.
    const bool busy = BgBusy();
    ImGui::BeginDisabled(busy);
    // A clicked removal is only noted in the loop and handed on after it, so the event list does
    // not change while it is being walked.
    int removal = -1, rows = 0;
    for (int i = 0; i < (int)eng.events.size(); i++) {
        const SyncEvent& ev = eng.events.View()[(size_t)i];
        if (ev.sceneLink != s || !ev.sceneFill)
            continue;
        rows++;
        // The event index goes into the ID because each row's button carries the same "##rmbg"
        // label.
        ImGui::PushID(i);
        ImGui::PushStyleColor(ImGuiCol_Text, Col::WithAlpha(Col::Text, 220));
        const char* name = ev.presetName[0] ? ev.presetName : eng.DisplayName(ev);
        ImGui::Text("%s  %s", Utf8(ShapeGlyph((int32_t)ev.shape)).c_str(), name);
        BgRecordRow((std::string("row:") + name).c_str());
        ImGui::PopStyleColor();
        ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - closeW));
        ImGui::PushStyleColor(ImGuiCol_Text, Col::WithAlpha(Col::TextDim, 140));
        ImGui::PushStyleColor(ImGuiCol_Button, 0);
        if (ImGui::Button((Utf8(0xF00D) + "##rmbg").c_str()))
            removal = i;
        BgRecordRow("##rmbg");
        ImGui::PopStyleColor(2);
        if (ImGui::IsItemHovered())
            ThemedTooltip("Remove background");
        ImGui::PopID();
    }
    if (rows > 0) {
        ImGui::Spacing();
        ImGui::Separator();
        ImGui::Spacing();
    }
    if (BgEntry(0xE803, "Empty Fill", 100))
        AddEmptySceneBackground(s, ShapeType::Fill);
    if (BgEntry(0xE804, "Empty Bed", 101))
        AddEmptySceneBackground(s, ShapeType::Bed);
    // Recipes are copied before use: applying one may not touch the list, but
    // a click must not hold a reference across the edit.
    for (int pass = 0; pass < 2; pass++) {
        const ShapeType want = pass == 0 ? ShapeType::Fill : ShapeType::Bed;
        const bool any = std::any_of(g_eventPresets.begin(), g_eventPresets.end(),
                                     [&](const EventPreset& p) { return p.shape == want; });
        if (!any)
            continue;
        ImGui::Spacing();
        const char* heading = pass == 0 ? "FILL RECIPES" : "BED RECIPES";
        ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(Col::WithAlpha(Col::TextDim, 120)), "%s", heading);
        BgRecordRow(heading);
        for (int i = 0; i < (int)g_eventPresets.size(); i++) {
            if (g_eventPresets[(size_t)i].shape != want)
                continue;
            // Separate ID ranges per pass: preset 3 gets 1003 as a Fill and would get 2003 as a
            // Bed.
            ImGui::PushID((pass == 0 ? 1000 : 2000) + i);
            const bool clicked = BgEntry(pass == 0 ? 0xE803 : 0xE804, g_eventPresets[(size_t)i].name,
                                         (int)g_eventPresets[(size_t)i].shape);
            ImGui::PopID();
            if (clicked) {
                const EventPreset recipe = g_eventPresets[(size_t)i];
                ApplyBackgroundRecipe(s, recipe);
            }
        }
    }
    ImGui::EndDisabled();
    if (!busy && removal >= 0)
        ui.pendingEventRemoval = removal;
    // Acts after the rows are drawn but before EndPopup, since CloseCurrentPopup works on the
    // popup being built.
    if (close || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), true)) {
        BgCloseRequest();
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
    if (ui.smallFont)
        ImGui::PopFont();
}
