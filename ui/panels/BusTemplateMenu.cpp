/*
 * Turns the list of stored bus templates and the session's track layout into decisions (which name
 * to propose, which template matches, what the default entry offers) and carries those out from a
 * popup. The helpers that take the list as an argument change nothing; the ones that store, delete
 * or pick the default edit g_busTemplates and g_defaultBusTemplate and then write the store.
 * Applying goes through ApplyBusTemplateAsStep, whose count of re-flowed events becomes the status
 * text. The popup keeps its mode in a few statics that are reset when it opens, and an open
 * requested from outside waits there until the next draw.
 */
#include "ui/panels/BusTemplateMenu.h"

#include "export/interchange/TrackListImport.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/TrackLayout.h"
#include "model/UIState.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace BusTemplateMenu {

std::string ProposeName(const std::vector<BusTemplate>& templates)
{
    char buf[32];
    // The smallest free number wins, so a gap is filled before the numbers grow: with "Layout 1"
    // and "Layout 3" stored, n = 1 is found, n = 2 is not, and "Layout 2" is returned.
    for (int n = 1; n <= 998; n++) {
        snprintf(buf, sizeof(buf), "Layout %d", n);
        if (FindByName(templates, buf) < 0)
            return buf;
    }
    return "Layout";
}

int FindByName(const std::vector<BusTemplate>& templates, const std::string& name)
{
    // Where two templates share a name the earlier one answers for both. DefaultEntryFor and the
    // "(Default)" tag rely on that to single out one row.
    for (size_t i = 0; i < templates.size(); i++)
        if (templates[i].name == name)
            return (int)i;
    return -1;
}

bool Matches(const BusTemplate& t, const TrackLayout& layout)
{
    // The range is tested on t alone; being equal, the layout's count is then in range too, which
    // bounds the indices below. Two sides without buses match, as the loop does not run.
    if (t.busCount != layout.busCount || t.busCount < 0 || t.busCount > BusTemplate::kMaxBuses)
        return false;
    const int n = t.busCount;
    for (int p = 0; p < n; p++) {
        // Buses are compared in shown order, not storage order. Order {2, 0, 1} over buses A, B, C
        // shows C, A, B and so matches a layout that stores C, A, B with order {0, 1, 2}.
        int tb = t.busOrder[p];
        if (tb < 0 || tb >= n)
            tb = p;
        int lb = layout.busOrder[p];
        if (lb < 0 || lb >= n)
            lb = p;
        // The length limit lets a name that fills its whole array be compared without a
        // terminating zero.
        if (std::strncmp(t.buses[tb].name, layout.buses[lb].name, sizeof(t.buses[tb].name)) != 0)
            return false;
    }
    return true;
}

int FindMatch(const std::vector<BusTemplate>& templates, const TrackLayout& layout, const std::string& lastApplied)
{
    // Keeps the earliest match while the scan goes on looking for the last applied name. With
    // matches at 1 and 4 the result is 4 when template 4 bears that name, otherwise 1.
    int first = -1;
    for (size_t i = 0; i < templates.size(); i++) {
        if (!Matches(templates[i], layout))
            continue;
        if (templates[i].name == lastApplied)
            return (int)i;
        if (first < 0)
            first = (int)i;
    }
    return first;
}

DefaultEntry DefaultEntryFor(const std::vector<BusTemplate>& templates, const TrackLayout& layout,
                             const std::string& defaultName, const std::string& lastApplied)
{
    const int match = FindMatch(templates, layout, lastApplied);
    if (match < 0)
        return DefaultEntry::Unavailable;
    // Only the first template of the default's name is the default.
    if (!defaultName.empty() && FindByName(templates, defaultName) == match)
        return DefaultEntry::Clear;
    // Also reached when the match bears the default's name but stands later in the list: with "A"
    // at 0 and 3 and the match at 3, FindByName gives 0, so the entry does not offer to clear.
    return DefaultEntry::Set;
}

bool ChooseDefaultEntry()
{
    const DefaultEntry e = DefaultEntryFor(g_busTemplates, eng.trackLayout, g_defaultBusTemplate, g_lastAppliedBusTemplate);
    if (e == DefaultEntry::Unavailable)
        return false;
    // The last branch may index without a check: FindMatch gets the same arguments as inside
    // DefaultEntryFor, which has already ruled out -1.
    if (e == DefaultEntry::Clear)
        g_defaultBusTemplate.clear();
    else
        g_defaultBusTemplate = g_busTemplates[(size_t)FindMatch(g_busTemplates, eng.trackLayout, g_lastAppliedBusTemplate)].name;
    SaveBusTemplates();
    return true;
}

bool SaveCurrentAs(const std::string& name)
{
    if (name.empty())
        return false;
    BusTemplate t = BusTemplateFromLayout(eng.trackLayout, name);
    // Several templates can match one layout. With the name recorded here, FindMatch prefers the
    // template just saved, so the default entry that follows speaks of this one.
    g_lastAppliedBusTemplate = name;
    const int at = FindByName(g_busTemplates, name);
    // Overwriting in place keeps the template's row in the popup and its rank among equal names.
    // The default is held by name, so it now stands for the new content.
    if (at >= 0)
        g_busTemplates[(size_t)at] = t;
    else
        g_busTemplates.push_back(t);
    SaveBusTemplates();
    return true;
}

bool DeleteAt(int i)
{
    if (i < 0 || i >= (int)g_busTemplates.size())
        return false;
    // Must come before the erase, while position i still holds the template being deleted.
    if (g_busTemplates[(size_t)i].name == g_defaultBusTemplate)
        g_defaultBusTemplate.clear();
    g_busTemplates.erase(g_busTemplates.begin() + i);
    SaveBusTemplates();
    return true;
}

std::string ReflowMessage(int n)
{
    if (n < 1)
        return std::string();
    // One event gives "1 pinned sound re-flowed", three give "3 pinned sounds re-flowed".
    char buf[160];
    snprintf(buf, sizeof(buf), "%d pinned sound%s re-flowed to Auto (bus name not in this layout) - Undo restores everything",
             n, n == 1 ? "" : "s");
    return buf;
}

int Apply(const BusTemplate& t)
{
    const int n = ApplyBusTemplateAsStep(t);
    // Zero fallbacks and a refused edit (-1) both pass without a message here; the caller tells
    // them apart by the returned value.
    if (n >= 1)
        Commands::Say(ReflowMessage(n), 6.0f);
    return n;
}

int ApplyDefault()
{
    // The template is built on the spot from a default-constructed layout, so it needs no entry in
    // the store and cannot be edited or deleted there.
    return Apply(BusTemplateFromLayout(TrackLayout(), "Default"));
}

int ImportTrackList(const std::string& path)
{
    const std::vector<ImportedBusDecl> decls = ReadTrackListFile(path);
    if (decls.empty()) {
        StatusAttention("No track names found in that file");
        // Set after the message call so that five seconds is the time that stands.
        ui.statusSeconds = 5.0f;
        return -1;
    }
    // Checked before the conversion, so DeclsToTemplate is not handed more buses than a template
    // holds: 17 declarations stop here.
    if (decls.size() > (size_t)BusTemplate::kMaxBuses) {
        StatusAttention("Track list needs " + std::to_string(decls.size()) + " busses - the maximum is " +
                        std::to_string(BusTemplate::kMaxBuses));
        ui.statusSeconds = 5.0f;
        return -1;
    }
    // "/shows/Scene4.txt" gives a template named "Scene4".
    const BusTemplate t = DeclsToTemplate(decls, std::filesystem::path(path).stem().string());
    // An import is no stored template: the last-applied name stays.
    const std::string lastApplied = g_lastAppliedBusTemplate;
    // Calls the step directly rather than through Apply, because the fallback count goes into the
    // import's own message instead of the ReflowMessage text.
    const int n = ApplyBusTemplateAsStep(t);
    // Restored ahead of the refusal check, so both outcomes leave the name as it was.
    g_lastAppliedBusTemplate = lastApplied;
    if (n < 0)
        return -1;
    std::string text = "Imported " + std::to_string(decls.size()) + " busses from the track list - declarations included";
    if (n >= 1)
        text += " (" + std::to_string(n) + " pinned re-flowed - Undo restores)";
    Commands::Say(text, 5.0f);
    return n;
}

} // namespace BusTemplateMenu

// [SECTION] popup

namespace {
bool s_tplSaving = false;     // the name row is shown
bool s_tplFocus = false;      // give the name field focus once
bool s_tplEditMode = false;   // the list deletes instead of applying
int s_tplOpenRequest = -1;    // OpenBusTemplateMenuNextFrame's mode
} // namespace

BusTemplateMenuMarks g_busTemplateMenuMarks;

namespace {
// Reads the rectangle of the item submitted last, so it has to follow its widget with no other
// item between them.
void BusTemplateMenuMarkLast(float (&r)[4])
{
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    r[0] = a.x, r[1] = a.y, r[2] = b.x, r[3] = b.y;
}
} // namespace

void OpenBusTemplateMenuNextFrame(int mode)
{
    s_tplOpenRequest = mode;
}

bool BusTemplateMenuEditMode()
{
    return s_tplEditMode;
}

void DrawBusTemplateMenu(bool opened)
{
    // Taken and reset in one go, so a request opens the popup once and is not repeated on later
    // frames.
    const int request = s_tplOpenRequest;
    s_tplOpenRequest = -1;
    // Opening returns to the plain list first; the two mode checks below then switch on what was
    // asked. In the other order the reset would wipe the requested mode.
    if (opened || request >= 0) {
        ImGui::OpenPopup("##busTplMenu");
        s_tplSaving = false;
        s_tplEditMode = false;
    }
    if (request == 1)
        s_tplEditMode = true;
    if (request == 2) {
        SetFixedText(ui.busTemplateName, BusTemplateMenu::ProposeName(g_busTemplates));
        s_tplSaving = true;
        s_tplFocus = true;
    }

    const ImGuiStyle& st = ImGui::GetStyle();
    const float fs = ImGui::GetFontSize();
    const float dfltW = ImGui::CalcTextSize("(Default)").x;
    // Wide enough for every row, the name row (field and "Save") included.
    float w = std::max(ImGui::CalcTextSize("Import track list\xe2\x80\xa6").x,
                       ImGui::CalcTextSize("Save current layout as\xe2\x80\xa6").x);
    // The 150 and the 16 repeat the field width and the extra width of "Save" in the name row
    // below; change them together or the row no longer fits.
    w = std::max(w, 150.0f + st.ItemSpacing.x + ImGui::CalcTextSize("Save").x + 16.0f);
    // Room for the tag is kept beside each name, not just the default's, so choosing another
    // default does not change the popup's width.
    for (const BusTemplate& t : g_busTemplates)
        w = std::max(w, ImGui::CalcTextSize(t.name.c_str()).x + dfltW + 0.6f * fs);
    ImGui::SetNextWindowSize(ImVec2(w + 2.0f * st.WindowPadding.x, 0.0f));
    // Cleared before the popup is tested, so a closed popup leaves zeros instead of the rectangles
    // of an earlier frame.
    g_busTemplateMenuMarks = BusTemplateMenuMarks();
    if (!ImGui::BeginPopup("##busTplMenu")) {
        // Covers a popup dismissed by a click elsewhere, where "Done" was not pressed.
        s_tplEditMode = false;
        return;
    }

    // 1. The default three-bus layout.
    if (ImGui::MenuItem("Default", nullptr, false, !s_tplEditMode))
        BusTemplateMenu::ApplyDefault();

    // 2. The stored templates.
    if (!g_busTemplates.empty()) {
        ImGui::Separator();
        // An empty default name could equal that of an unnamed template, which is why the tag
        // below also tests that the name is not empty.
        const int dflt = BusTemplateMenu::FindByName(g_busTemplates, g_defaultBusTemplate);
        for (int i = 0; i < (int)g_busTemplates.size(); i++) {
            // The position as ID keeps rows with equal names apart for ImGui.
            ImGui::PushID(i);
            if (!s_tplEditMode) {
                // Both values are read before the row is drawn, since drawing it moves the cursor.
                // The tag is right-aligned from them: start 8, width 200 and a tag of 60 put it at
                // 148.
                const float rowX = ImGui::GetCursorPosX();
                const float rowW = ImGui::GetContentRegionAvail().x;
                if (ImGui::MenuItem(g_busTemplates[(size_t)i].name.c_str())) {
                    // A copy, so that what Apply refers to does not depend on the list staying
                    // unchanged during the call.
                    const BusTemplate t = g_busTemplates[(size_t)i];
                    BusTemplateMenu::Apply(t);
                }
                if (i == 0)
                    BusTemplateMenuMarkLast(g_busTemplateMenuMarks.firstRow);
                if (i == dflt && !g_defaultBusTemplate.empty()) {
                    ImGui::SameLine(rowX + rowW - dfltW);
                    ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(Col::TextDim), "(Default)");
                    BusTemplateMenuMarkLast(g_busTemplateMenuMarks.defaultTag);
                }
            } else {
                char label[96];
                std::snprintf(label, sizeof(label), "\xef\x80\x8d  %s", g_busTemplates[(size_t)i].name.c_str()); // U+F00D
                bool clicked;
                {
                    DeleteModeStyle del;
                    clicked = ImGui::Selectable(label, false, ImGuiSelectableFlags_DontClosePopups);
                }
                if (i == 0)
                    BusTemplateMenuMarkLast(g_busTemplateMenuMarks.firstRow);
                if (clicked) {
                    // The break below skips the PopID at the end of the loop, so the ID is popped
                    // here to keep the stack balanced.
                    ImGui::PopID();
                    BusTemplateMenu::DeleteAt(i);
                    // With no rows left the "Done" entry would be disabled, so edit mode ends by
                    // itself.
                    if (g_busTemplates.empty())
                        s_tplEditMode = false;
                    break; // one deletion per frame: the rows moved
                }
            }
            ImGui::PopID();
        }
    }
    ImGui::Separator();

    if (s_tplSaving) {
        // 4. The name row.
        ImGui::SetNextItemWidth(150.0f);
        if (s_tplFocus) {
            // Focus goes to the next widget submitted, so this has to stand directly before the
            // field.
            ImGui::SetKeyboardFocusHere();
            s_tplFocus = false;
        }
        bool save = ImGui::InputText("##nm", ui.busTemplateName, sizeof(ui.busTemplateName),
                                     ImGuiInputTextFlags_AutoSelectAll | ImGuiInputTextFlags_EnterReturnsTrue);
        ImGui::SameLine();
        // The Selectable is the left operand so that it is drawn even in the frame where Enter
        // already set save; the other way round the short circuit would drop it.
        save = ImGui::Selectable("Save", false, ImGuiSelectableFlags_DontClosePopups,
                                 ImVec2(ImGui::CalcTextSize("Save").x + 16.0f, 0.0f)) || save;
        // An empty name is refused by SaveCurrentAs, and the row then stays open for another try.
        if (save && BusTemplateMenu::SaveCurrentAs(ui.busTemplateName)) {
            s_tplSaving = false;
            ImGui::CloseCurrentPopup();
        }
    } else {
        // 5. Edit / Done.
        const bool none = g_busTemplates.empty();
        ImGui::BeginDisabled(none);
        ImGui::PushStyleColor(ImGuiCol_Text, s_tplEditMode ? Col::Accent : Col::TextDim);
        if (ImGui::Selectable(s_tplEditMode ? "Done##le" : "Edit\xe2\x80\xa6##le", false, ImGuiSelectableFlags_DontClosePopups))
            s_tplEditMode = !s_tplEditMode;
        ImGui::PopStyleColor();
        ImGui::EndDisabled();

        // 6. The default entry.
        const BusTemplateMenu::DefaultEntry e = BusTemplateMenu::DefaultEntryFor(
            g_busTemplates, eng.trackLayout, g_defaultBusTemplate, g_lastAppliedBusTemplate);
        // The label and the click agree because ChooseDefaultEntry derives the entry again from
        // the same globals, which nothing has changed in between.
        const bool clear = e == BusTemplateMenu::DefaultEntry::Clear;
        if (ImGui::MenuItem(clear ? "Clear default" : "Set current as default", nullptr, false,
                            e != BusTemplateMenu::DefaultEntry::Unavailable))
            BusTemplateMenu::ChooseDefaultEntry();

        // 7. Save current layout as...
        if (ImGui::Selectable("Save current layout as\xe2\x80\xa6", false, ImGuiSelectableFlags_DontClosePopups)) {
            SetFixedText(ui.busTemplateName, BusTemplateMenu::ProposeName(g_busTemplates));
            s_tplSaving = true;
            s_tplFocus = true;
            // The name row takes the place of the Edit / Done entry, so edit mode could not be
            // left while it is shown.
            s_tplEditMode = false;
        }
    }

    // 8. The track-list import.
    if (ui.openFileDialog && ImGui::Selectable("Import track list\xe2\x80\xa6")) {
        // An empty path means no file was chosen; nothing is imported and no message appears.
        const std::string path = ui.openFileDialog("Import Track List", "txt,rpp");
        if (!path.empty())
            BusTemplateMenu::ImportTrackList(path);
    }
    ImGui::EndPopup();
}
