/*
 * Draws a button whose popup lists the recipes in g_eventPresets and lets the user apply, save or
 * delete them. Control enters through DrawRecipesButton, which hands a click to
 * ApplyRecipeToEvent, SaveRecipeFromEvent or DeleteRecipe. Applying changes the event after an
 * undo step and rebuilds the results of beds and clips with a file at once. Saving and deleting
 * work on files and then reload the list, so an index or reference into g_eventPresets must not be
 * used past either call. The edit mode and the name buffer persist between frames.
 */
#include "ui/inspector/RecipesPanel.h"

#include "audio/cache/CacheSync.h"
#include "audio/cache/ClipWaveform.h"
#include "casting/NamingTokens.h"
#include "documents/EventPreset.h"
#include "documents/PresetPlacing.h"
#include "documents/presets/PresetFolders.h"
#include "library/UCS.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/timeline/EventsLane.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/TextFit.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

char g_presetSaveName[64] = {};
RecipesPanelFrame g_recipesPanelFrame;

namespace {

// While set, a click on a row deletes the recipe instead of applying it.
bool s_presetEditMode = false;

bool RecipeNameTaken(const std::string& name, const std::vector<EventPreset>& recipes)
{
    for (const EventPreset& r : recipes)
        if (name == r.name)
            return true;
    return false;
}

// Deletion never reaches outside the Recipes folder, whatever a recipe's
// path says.
bool RecipePathInsideFolder(const std::string& path)
{
    const std::string dir = GetPresetsDir();
    if (path.empty() || dir.empty())
        return false;
    std::error_code ec;
    // Both paths are resolved before they are compared, so ".." parts and links in the existing
    // portion cannot make an outside path look like an inside one.
    const std::filesystem::path root = std::filesystem::weakly_canonical(dir, ec);
    if (ec)
        return false;
    const std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
    if (ec)
        return false;
    const std::filesystem::path rel = p.lexically_relative(root);
    // For a root /r, the path /r/a gives "a" and passes, while /x gives "../x" and is refused. The
    // folder itself gives ".", and a path on another root gives an empty result; both are refused
    // too.
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

void RemoveRecipeFile(const std::string& path)
{
    if (!RecipePathInsideFolder(path))
        return;
    std::error_code ec;
    // Errors are dropped, so a file that is already gone is no problem for the caller.
    std::filesystem::remove(path, ec);
}

ImVec2 RecipesItemCentre()
{
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    return ImVec2((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f);
}

} // namespace

std::string RecipeRowGlyphText(ShapeType shape)
{
    // Clamped because the shape comes from a recipe and selects the glyph.
    const uint32_t c = ShapeGlyph(std::clamp((int32_t)shape, 0, 6));
    char out[8] = {};
    ImTextCharToUtf8(out, c);
    return out;
}

std::string UniqueRecipeName(const std::string& base, const std::vector<EventPreset>& recipes)
{
    if (!RecipeNameTaken(base, recipes))
        return base;
    char text[96];
    // Numbering starts at 2, as the bare name counts as the first: with "Rain" and "Rain 2" taken
    // the result is "Rain 3". If every number up to 999 is taken, the base comes back as it is.
    for (int n = 2; n <= 999; n++) {
        std::snprintf(text, sizeof(text), "%s %d", base.c_str(), n);
        if (!RecipeNameTaken(text, recipes))
            return text;
    }
    return base;
}

std::string SuggestRecipeName(int ei)
{
    if (!Commands::ValidEvent(ei))
        return std::string();
    const SyncEvent& ev = Commands::Events()[(size_t)ei];
    const std::vector<std::string> tokens = CollectNamingTokens(ev, ei);
    std::string name = UCS::recipeNameFrom(tokens, tokens);
    // Without a name from the tokens the user shape's name is used, and without a valid user shape
    // the built-in shape name. The result still goes through UniqueRecipeName.
    if (name.empty()) {
        if (ev.userShapeIdx >= 0 && (size_t)ev.userShapeIdx < eng.userShapes.size())
            name = eng.userShapes[(size_t)ev.userShapeIdx].name;
        else
            name = kShapeNames[std::clamp((int)ev.shape, 0, kShapeCount - 1)];
    }
    return UniqueRecipeName(name, g_eventPresets);
}

// Replaces the results of the given clips: old blocks go first, then each clip is rebuilt and
// takes its duration from its new block, and only then are the caches brought up to date. The
// indices must be valid events, as they are not checked here.
void RecastClipsNow(const std::vector<int>& clips)
{
    if (clips.empty())
        return;
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        eng.results.erase(std::remove_if(eng.results.begin(), eng.results.end(),
                                         [&clips](const ResultBlock& r) {
                                             return std::find(clips.begin(), clips.end(), r.eventIdx) != clips.end();
                                         }),
                          eng.results.end());
    }
    for (int ei : clips) {
        eng.UpdateClipResult(ei);
        CacheClipWaveform(Commands::Events()[(size_t)ei].pinnedFile);
        // Taken anew for each clip and only for the search, so it is not held by this function
        // while the result and the waveform are made.
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        for (const ResultBlock& r : eng.results.View())
            if (r.eventIdx == ei) {
                eng.events[(size_t)ei].duration = r.duration;
                break;
            }
    }
    // A separate loop, so caching starts only when every clip has its new result and duration.
    for (int ei : clips)
        IncrementalCacheEvent(ei);
    ValidateAndRepairCache();
    ReseatMixerPlayhead(ui.playhead);
}

bool ApplyRecipeToEvent(int ei, int r)
{
    if (!Commands::ValidEvent(ei) || r < 0 || (size_t)r >= g_eventPresets.size())
        return false;
    // Both refusals come before PushUndo, so a rejected apply leaves no undo step behind.
    if (EditBlockedByWorker())
        return false;
    PushUndo();
    const EventPreset recipe = g_eventPresets[(size_t)r];
    {
        CurveWriteGuard guard;
        SyncEvent& ev = eng.events[(size_t)ei];
        // A recipe brings its settings, not a position: the event's own time is put back after the
        // preset has been applied.
        const float time = ev.time;
        ApplyPresetToEvent(ev, recipe);
        ev.time = time;
        CopyText(ev.presetName, recipe.name);
    }
    ui.projectModified = true;
    const SyncEvent& ev = Commands::Events()[(size_t)ei];
    // Only beds and clips with a pinned file get new results here; for other shapes just the
    // settings change.
    if (ev.shape == ShapeType::Bed) {
        eng.events[(size_t)ei].locked = true;
        eng.UpdateBedResult(ei);
        // Follows the bed's rebuild, which may change the result list, and precedes the sync of
        // its blocks.
        RemapMixerResultIndices();
        SyncBedBlocks(ei);
    } else if (ev.shape == ShapeType::Clip && ev.pinnedFile[0]) {
        RecastClipsNow({ei});
    }
    return true;
}

bool SaveRecipeFromEvent(int ei, const char* name)
{
    if (!Commands::ValidEvent(ei) || !name || !name[0])
        return false;
    EventPreset recipe = PresetFromEvent(Commands::Events()[(size_t)ei]);
    // Cuts a longer name to the recipe's field. The event below takes this cut name, not the
    // argument, because the popup finds the current row by comparing the two.
    std::snprintf(recipe.name, sizeof(recipe.name), "%s", name);
    const bool saved = SaveEventPreset(recipe);
    // Runs even if saving failed, so the list shows what can actually be loaded.
    RefreshEventPresets();
    CopyText(eng.events[(size_t)ei].presetName, recipe.name);
    ui.projectModified = true;
    return saved;
}

void DeleteRecipe(int r)
{
    if (r < 0 || (size_t)r >= g_eventPresets.size())
        return;
    // A copy, because the reload below replaces the list while the recipe's paths are needed until
    // then.
    const EventPreset recipe = g_eventPresets[(size_t)r];
    const std::string preview = GetRecipePreviewPath(recipe);
    if (!preview.empty())
        RemoveRecipeFile(preview);
    RemoveRecipeFile(recipe.sourcePath);
    RefreshEventPresets();
    // With no recipes the Edit button is disabled, so the mode could not be switched off by hand.
    if (g_eventPresets.empty())
        s_presetEditMode = false;
}

void DrawRecipesButton(int ei, const InspectorMetrics& m)
{
    RecipesPanelFrame& f = g_recipesPanelFrame;
    f = RecipesPanelFrame();
    if (!Commands::ValidEvent(ei))
        return;
    const ImVec2 pos(m.pad + m.contentWidth - m.bs, m.pad);
    ImGui::SetCursorPos(pos);
    bool open;
    {
        InspBtnStyle style;
        f.buttonMin = ImGui::GetCursorScreenPos();
        open = Kit::Button("\xef\x9a\x82##presetdrop", ImVec2(m.bs, m.bs)); // U+F682
    }
    f.buttonDrawn = true;
    if (ImGui::IsItemHovered())
        ThemedTooltip("Recipes");
    const ImVec2 buttonMax = ImGui::GetItemRectMax();
    // The left edge of the inspector's content in screen coordinates; the popup spans from here to
    // the button's right edge.
    const float left = ImGui::GetWindowPos().x + m.pad - ImGui::GetScrollX();
    if (open) {
        // Filled in only at the click that opens the popup, so later frames do not overwrite what
        // the user types.
        std::snprintf(g_presetSaveName, sizeof(g_presetSaveName), "%s", SuggestRecipeName(ei).c_str());
        ImGui::SetNextWindowPos(ImVec2(left, buttonMax.y + 4.0f));
        ImGui::OpenPopup("##presetpanel");
    }
    const float width = std::max(buttonMax.x - left, 160.0f);
    const float maxH = ImGui::GetIO().DisplaySize.y * 0.5f;
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0.0f), ImVec2(width, maxH));
    PopupStyle popupStyle;
    if (!ImGui::BeginPopup("##presetpanel", ImGuiWindowFlags_NoScrollbar)) {
        // Reached on each frame with the popup closed, so it opens in the applying mode, however
        // it was closed before.
        s_presetEditMode = false;
        return;
    }
    f.popupOpen = true;
    const ImGuiStyle& st = ImGui::GetStyle();
    const float fs = ImGui::GetFontSize();
    // What remains of the maximum height after the save row, the separator's spacing and the
    // padding, so that row stays visible and only the list scrolls.
    const float room = maxH - (fs + 2.0f * st.FramePadding.y + 2.0f * st.ItemSpacing.y + 2.0f * st.WindowPadding.y + 5.0f);
    const int n = (int)g_eventPresets.size();
    // Five recipes with a 16 pixel font, spacing 4 and padding 8 need 5 * 20 + 16 + 2 = 118
    // pixels. At least one row is counted, which leaves room for the text of an empty list.
    const float listH = std::min(room, (float)std::max(1, n) * (fs + st.ItemSpacing.y) + 2.0f * st.WindowPadding.y + 2.0f);
    bool close = false;
    ImGui::BeginChild("##reciplist", ImVec2(0.0f, listH), false);
    if (n == 0) {
        ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(Col::TextDim), "No recipes saved yet");
        f.emptyShown = true;
    }
    for (int i = 0; i < (int)g_eventPresets.size(); i++) {
        const EventPreset& r = g_eventPresets[(size_t)i];
        ImGui::PushID(i + 5000);
        if (!s_presetEditMode) {
            char label[128];
            std::snprintf(label, sizeof(label), "%s  %s##r%d", RecipeRowGlyphText(r.shape).c_str(), r.name, (int)r.shape);
            const bool current = Commands::ValidEvent(ei) && std::strcmp(r.name, Commands::Events()[(size_t)ei].presetName) == 0;
            const bool clicked = ImGui::Selectable(label, current);
            if (i == 0)
                f.firstRowCentre = RecipesItemCentre();
            if (clicked) {
                ApplyRecipeToEvent(ei, i);
                // Set whether or not the recipe could be applied, so a refusal also closes the
                // popup.
                close = true;
            }
        } else {
            char label[128];
            std::snprintf(label, sizeof(label), "\xef\x80\x8d  %s", r.name); // U+F00D
            bool clicked;
            {
                DeleteModeStyle del;
                // A selectable normally closes its popup; the flag keeps it open so that several
                // recipes can be deleted in turn.
                clicked = ImGui::Selectable(label, false, ImGuiSelectableFlags_DontClosePopups);
            }
            if (i == 0)
                f.firstRowCentre = RecipesItemCentre();
            if (clicked) {
                // The break skips the PopID at the end of the loop, so the id is popped here. The
                // loop has to stop because the reload invalidates r.
                ImGui::PopID();
                DeleteRecipe(i);
                break;
            }
        }
        ImGui::PopID();
    }
    ImGui::EndChild();

    ImGui::Separator();
    const float saveW = ImGui::CalcTextSize("\xef\x81\xa7 Save").x + 2.0f * st.FramePadding.x;
    // Measured for both labels, so the row does not shift when Edit turns into Done.
    const float editW = std::max(ImGui::CalcTextSize("Edit").x, ImGui::CalcTextSize("Done").x) + 2.0f * st.FramePadding.x;
    ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - saveW - editW - 8.0f, 1.0f));
    bool save = ImGui::InputText("##pname", g_presetSaveName, sizeof(g_presetSaveName),
                                 ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::SameLine(0.0f, 4.0f);
    // The button stands left of the ||, so it is also submitted on the frame in which Enter was
    // pressed.
    save = ImGui::Button("\xef\x81\xa7 Save##ps", ImVec2(saveW, 0.0f)) || save; // U+F067
    f.saveCentre = RecipesItemCentre();
    ImGui::SameLine(0.0f, 4.0f);
    // Read after the list, so a deletion in this frame counts, and kept in a variable so that
    // BeginDisabled and EndDisabled stay paired.
    const bool none = g_eventPresets.empty();
    ImGui::PushStyleColor(ImGuiCol_Text, s_presetEditMode ? Col::Accent : Col::TextDim);
    if (none)
        ImGui::BeginDisabled();
    if (ImGui::Button(s_presetEditMode ? "Done##pe" : "Edit##pe", ImVec2(editW, 0.0f)))
        s_presetEditMode = !s_presetEditMode;
    f.editCentre = RecipesItemCentre();
    if (none)
        ImGui::EndDisabled();
    ImGui::PopStyleColor();
    if (save) {
        SaveRecipeFromEvent(ei, g_presetSaveName);
        close = true;
    }
    f.editMode = s_presetEditMode;
    if (close)
        ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}
