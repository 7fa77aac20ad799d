/*
 * Draws the scene context menu and the inline name field, both working on shared UI state. The
 * menu acts on ui.activeScene, which the lane sets when a press lands on a scene before it opens
 * the popup. The name field lives as long as ui.sceneRenameIndex names a scene; a commit or a
 * scene scrolled out of view sets it back to -1. Committing the name of a newly made scene goes on
 * to request its background popup.
 */
#include "ui/timeline/SceneMenu.h"

#include "model/Engine.h"
#include "model/SceneEdits.h"
#include "model/UIState.h"
#include "ui/timeline/Timeline.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"

#include <algorithm>
#include <cmath>

namespace {

bool MenuSceneValid(int s) { return s >= 0 && s < (int)eng.scenes.size(); }

} // namespace

// The field gets the scene's visible width less 4 px, but at least 160 px if the track allows. On
// a track from 100 to 900 px, a scene at 850 to 890 gets 160 px; that would end at 1012, so x0
// slides to 738 and the field ends at 900.
SceneRenameBox SceneRenameFieldBox(const TimelineView& v, float inTime, float outTime)
{
    const float left = v.trackLeft, right = v.trackLeft + v.trackWidth;
    SceneRenameBox b;
    const float x0 = std::max(left, TimeToX(v, inTime));
    const float x1 = std::min(right, TimeToX(v, outTime));
    b.width = std::max(std::min(v.trackWidth - 4.0f, 160.0f), x1 - x0 - 4.0f);
    b.x0 = x0;
    if (b.x0 + 2.0f + b.width > right)
        b.x0 = std::max(right - 2.0f - b.width, left);
    // A scene wholly right of the view is abandoned like one left of it.
    b.abandon = !(x1 >= left) || b.width <= 20.0f || x0 > right;
    return b;
}

void DrawSceneRenameField(TimelineFrame& f)
{
    const int s = ui.sceneRenameIndex;
    if (!MenuSceneValid(s))
        return;
    const Scene& sc = eng.scenes[(size_t)s];
    const SceneRenameBox box = SceneRenameFieldBox(f.view, sc.inTime, sc.outTime);
    // Leaving the track drops the typed text without renaming.
    if (box.abandon) {
        ui.sceneRenameIndex = -1;
        return;
    }
    if (ui.smallFont)
        ImGui::PushFont(ui.smallFont);
    const float fontSize = ImGui::GetFontSize();
    ImGui::SetCursorScreenPos(ImVec2(box.x0 + 2.0f, f.sceneLaneTop + 1.0f));
    ImGui::SetNextItemWidth(box.width);
    // The padding makes the field 2 px lower than the lane: a 22 px lane with a 14 px font gives 3
    // px above and below, so 20 px in all.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2.0f, (f.sceneLaneHeight - fontSize) / 2.0f - 1.0f));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 128));
    ImGui::PushStyleColor(ImGuiCol_Text, Col::Text);
    // Focus is asked for again each frame until the field becomes active, but not while a popup is
    // open. The call applies to the next widget, so it has to stay right before InputText.
    if (ui.sceneRenameFocus && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) {
        ImGui::SetKeyboardFocusHere();
        ui.textInputActive = true;
    }
    const bool enter = ImGui::InputText("##sceneNameInline", ui.sceneRenameText, sizeof(ui.sceneRenameText),
                                        ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
    const bool active = ImGui::IsItemActive();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar();
    if (ui.smallFont)
        ImGui::PopFont();
    if (active) {
        ui.sceneRenameFocus = false;
        ui.textInputActive = true;
    }
    // The focus flag protects a field that has not been active yet; without it the first inactive
    // frame would commit at once. Once the field was active the flag is cleared, and losing
    // activity commits.
    if (enter || (!active && !ui.sceneRenameFocus)) {
        // An empty text closes the field and keeps the old name.
        if (ui.sceneRenameText[0]) {
            eng.RenameScene(s, ui.sceneRenameText);
            ui.projectModified = true;
        }
        ui.sceneRenameIndex = -1;
        ui.sceneRenameFocus = false;
        ui.textInputActive = false;
        if (ui.sceneRenameIsNew) {
            ui.sceneRenameIsNew = false;
            ui.sceneBackgroundFor = s;
        }
    }
}

void DrawSceneMenu(TimelineFrame& f)
{
    PopupStyle style;
    if (!ImGui::BeginPopup("##sceneCtx", ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                             ImGuiWindowFlags_NoSavedSettings))
        return;
    const bool free = !ui.busyRunning.load(std::memory_order_relaxed) && !ui.exportRunning;
    const int s = ui.activeScene;
    const bool valid = MenuSceneValid(s);
    const bool workArea = ui.workAreaIn >= 0.0f && ui.workAreaOut >= 0.0f && ui.workAreaIn < ui.workAreaOut;
    bool canSplit = false;
    if (valid) {
        // The playhead must lie more than the margin inside both edges, so neither part of a split
        // becomes too short.
        const float m = SceneSplitMargin(eng.fps);
        canSplit = ui.playhead > eng.scenes[(size_t)s].inTime + m && ui.playhead < eng.scenes[(size_t)s].outTime - m;
    }
    if (ImGui::MenuItem("New Scene from Work Area", nullptr, false, workArea && free))
        MakeSceneFromWorkArea();
    if (ImGui::MenuItem("Split Scene at Playhead", nullptr, false, valid && canSplit && free))
        SplitSceneAtPlayhead(s);
    // The one edit entry that stays enabled during a job or an export.
    if (ImGui::MenuItem("Rename", nullptr, false, valid))
        OpenSceneNameField(s, false);
    if (ImGui::MenuItem("Set Background\u2026", nullptr, false, valid && free))
        ui.sceneBackgroundFor = s;
    ImGui::Separator();
    bool remove;
    {
        DestructiveStyle red;
        remove = ImGui::MenuItem("Delete Scene", nullptr, false, valid && free);
    }
    // Deleting backgrounds can shrink the results, so the frame's count is lowered to keep later
    // drawing within the list.
    if (remove && DeleteSceneWithBackgrounds(s))
        f.drawnResultCount = std::min(f.drawnResultCount, (int32_t)eng.results.size());
    ImGui::EndPopup();
}
