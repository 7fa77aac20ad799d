/*
 * Builds the menus once as constant data, then draws them and matches key presses against that
 * same data, so a shortcut and its menu item cannot drift apart. Both routes end in a number
 * written to the shared UI state; Quit sets a flag there instead, and Clear Menu acts on the spot.
 * What changes at run time, such as undo step names, recent projects and presets, is read while a
 * menu is drawn and is not stored in the bar. List rows are worked out by functions that draw
 * nothing, and a separate pass turns them into widgets.
 */
#include "ui/window/MenuBar.h"

#include "documents/EventPreset.h"
#include "documents/PresetPlacing.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/Utf8.h"
#include "ui/window/Shortcuts.h"

#include <imgui.h>

#include <cctype>
#include <filesystem>

namespace Menus {

std::vector<std::string> g_recipeNames;
std::vector<std::string> g_chainNames;

namespace {

// Starts at -10 so that MenuShownLastFrame cannot match before a menu has been drawn, even at
// frame 0.
int s_menuDrawnFrame = -10; // the frame that last drew an open menu

using K = ItemKind;
constexpr Item Sep{K::Separator};

// The case of `key` carries no meaning, since display and matching both capitalise it. Shift
// counts only through `shift`: 'S' without it would show and match Ctrl+S.
Item Cmd(const char* title, int32_t tag, char key = 0, bool shift = false)
{
    return Item{K::Command, title, tag, key, shift};
}

// Command tags must stay below 1000, where the numbers of the list submenus begin, and must not be
// 0, which CommandForKey returns for no match.
std::vector<Menu> BuildBar()
{
    std::vector<Menu> bar;
    bar.push_back({"Tarnwell",
                   {Cmd("About Tarnwell", 46), Sep, Cmd("Settings\xE2\x80\xA6", 45, ','), Sep,
                    Item{K::Quit, "Quit Tarnwell", 0, 'q'}}});
    bar.push_back({"File",
                   {Cmd("New", 40, 'n'), Cmd("Open\xE2\x80\xA6", 41, 'o'), Item{K::RecentList, "Open Recent"},
                    Cmd("Project Launcher\xE2\x80\xA6", 48), Sep, Cmd("Import Video\xE2\x80\xA6", 51),
                    Cmd("Import Markers\xE2\x80\xA6", 52), Cmd("Import AAF Session\xE2\x80\xA6", 53), Sep,
                    Cmd("Save", 10, 's'), Cmd("Save As\xE2\x80\xA6", 42, 'S', true), Sep,
                    Cmd("Export\xE2\x80\xA6", 43, 'e', true), Sep, Cmd("Close", 44, 'w')}});
    bar.push_back({"Edit",
                   {Cmd("Undo", kUndoTag, 'z'), Cmd("Redo", kRedoTag, 'Z', true), Sep, Cmd("Cut", 5, 'x'), Cmd("Copy", 6, 'c'),
                    Cmd("Paste", 7, 'v'), Cmd("Delete", 8), Sep, Cmd("Select All", 9, 'a'), Sep,
                    Cmd("Find Sound\xE2\x80\xA6", 50, 'f'), Sep, Cmd("Group", 23, 'g'), Cmd("Ungroup", 24, 'G', true),
                    Cmd("Lock / Unlock", 30, 'l')}});
    bar.push_back({"Composition",
                   {Cmd("Build", 25), Sep, Cmd("Create Spot", 31), Cmd("Create Bloom", 32), Cmd("Create Contour", 33),
                    Cmd("Create Fill", 34), Cmd("Create Scatter", 35), Sep, Cmd("Place Clip\xE2\x80\xA6", 65),
                    Cmd("Place Bed", 66), Item{K::RecipeList, "Place Recipe"}, Item{K::ChainList, "Place Chain"}, Sep,
                    Cmd("Set In Point", 26), Cmd("Set Out Point", 27), Cmd("Clear Work Area", 28),
                    Cmd("Save Scene", 29), Cmd("Rename Scene", 72, 'r'), Sep, Cmd("Draw Mode", 11),
                    Cmd("Mute / Unmute", 22), Cmd("Bounce Selection to Clip", 67)}});
    bar.push_back({"View",
                   {Cmd("Zoom In", 16, '='), Cmd("Zoom Out", 17, '-'), Cmd("Zoom to Fit", 49, '0'),
                    Cmd("Picture on External Display", kPictureOnExternalDisplay), Sep, Cmd("Events", 54, '1'),
                    Cmd("Project", 60, '2'), Cmd("Trace", 55, '3'), Cmd("Mixer", 57, '4'), Cmd("Library", 56, '5'),
                    Cmd("Export", 58, '6'), Cmd("Settings", 59, '7')}});
    bar.push_back({"Help", {Cmd("User Guide", 47, '?')}});
    return bar;
}

// The GLFW code of the key that types `c`: letters by their capital, '?' on
// the '/' key (Shift is part of typing it, so it does not count).
int KeyCodeOf(char c) { return c == '?' ? '/' : std::toupper((unsigned char)c); }

} // namespace

// Built on the first call and unchanged afterwards, so the reference and the items in it stay
// valid until the program ends.
const std::vector<Menu>& Bar()
{
    static const std::vector<Menu> s_bar = BuildBar();
    return s_bar;
}

// The help key reads "Ctrl+?" without Shift, because its item leaves `shift` unset although typing
// '?' needs it.
std::string KeyText(const Item& item)
{
    if (!item.key)
        return {};
    std::string s = item.shift ? "Ctrl+Shift+" : "Ctrl+";
    s += (char)std::toupper((unsigned char)item.key);
    return s;
}

std::string ItemTitle(const Item& item)
{
    if (item.kind != K::Command || (item.tag != kUndoTag && item.tag != kRedoTag))
        return item.title;
    const std::string& step = item.tag == kUndoTag ? UndoStepName() : RedoStepName();
    return step.empty() ? std::string(item.title) : std::string(item.title) + " " + step;
}

std::vector<ListRow> RecentRows(const std::vector<std::string>& recents)
{
    std::vector<ListRow> rows;
    const int n = (int)std::min(recents.size(), (size_t)kMaxRecents);
    for (int i = 0; i < n; i++) {
        const std::string& path = recents[i];
        if (!Utf8Text::IsValid(path))
            continue;
        // "/jobs/Harbour.v2.ext" gives "Harbour.v2": only the last extension goes. A path ending
        // in a slash has an empty stem and is skipped.
        std::string title = std::filesystem::path(path).stem().string();
        if (title.empty())
            continue;
        // The number uses the index in `recents`, not the row: if the second of three paths is
        // skipped, the rows carry 1000 and 1002.
        rows.push_back({ListRow::Entry, title, path, kRecentBase + i});
    }
    // Tests the stored list, not the rows, so a list in which no path has a usable title can still
    // be cleared.
    if (!recents.empty()) {
        rows.push_back({ListRow::Separator});
        rows.push_back({ListRow::ClearMenu, "Clear Menu"});
    }
    return rows;
}

std::vector<ListRow> PresetRows(const std::vector<std::string>& names, int32_t base, const char* placeholder)
{
    std::vector<ListRow> rows;
    const int n = (int)std::min(names.size(), (size_t)kMaxPresets);
    for (int i = 0; i < n; i++)
        if (!names[i].empty() && Utf8Text::IsValid(names[i]))
            rows.push_back({ListRow::Entry, names[i], {}, base + i});
    // Also reached when names exist but each one was left out, so the submenu is never blank.
    if (rows.empty())
        rows.push_back({ListRow::Placeholder, placeholder});
    return rows;
}

int32_t CommandForKey(int glfwKey, bool shift)
{
    for (const Menu& m : Bar())
        for (const Item& it : m.items) {
            // Quit has a key but is not a Command, so Ctrl+Q finds nothing here.
            if (it.kind != K::Command || !it.key || KeyCodeOf(it.key) != glfwKey)
                continue;
            // Shift separates items that share a letter: Z gives 3 alone and 4 with Shift. The '/'
            // key gives 47 either way.
            if (it.key == '?' || it.shift == shift)
                return it.tag;
        }
    return 0;
}

namespace {

// Can run in the middle of DrawListRows, because the rows being walked are copies and not views
// into the list emptied here.
void ClearRecents()
{
    ui.recentProjects.clear();
    SavePrefs(); // so the list stays empty after a restart
}

void DrawListRows(const std::vector<ListRow>& rows)
{
    for (const ListRow& r : rows) {
        // The command number sets the id apart, so two projects of the same name in different
        // folders remain separate items to ImGui.
        ImGui::PushID(r.command);
        switch (r.kind) {
        case ListRow::Entry:
            if (ImGui::MenuItem(r.title.c_str()))
                ui.pendingMenuTag = r.command;
            if (!r.tooltip.empty() && ImGui::IsItemHovered())
                ImGui::SetTooltip("%s", r.tooltip.c_str());
            break;
        case ListRow::Separator:
            ImGui::Separator();
            break;
        case ListRow::ClearMenu:
            if (ImGui::MenuItem(r.title.c_str()))
                ClearRecents();
            break;
        case ListRow::Placeholder:
            ImGui::MenuItem(r.title.c_str(), nullptr, false, false);
            break;
        }
        ImGui::PopID();
    }
}

void DrawItems(const std::vector<Item>& items)
{
    for (const Item& it : items) {
        switch (it.kind) {
        case K::Separator:
            ImGui::Separator();
            break;
        case K::Command: {
            const std::string keys = KeyText(it);
            const bool check = it.tag == kPictureOnExternalDisplay && ui.pictureOnExternalDisplay;
            // Undo and Redo keep their id while the step's name changes.
            const std::string title = ItemTitle(it);
            // ImGui shows the text before "###" and takes the id from there on, so "Undo Create
            // Spot###Undo" and "Undo Cut###Undo" are the same item.
            const std::string label = title == it.title ? title : title + "###" + it.title;
            if (ImGui::MenuItem(label.c_str(), keys.empty() ? nullptr : keys.c_str(), check))
                ui.pendingMenuTag = it.tag;
            break;
        }
        case K::Quit:
            // The key text is only a label; ImGui does not act on it.
            if (ImGui::MenuItem(it.title, "Ctrl+Q"))
                ui.quitItemChosen = true;
            break;
        case K::RecentList:
            // An empty recent list still opens, as an empty submenu.
            if (ImGui::BeginMenu(it.title)) {
                DrawListRows(RecentRows(ui.recentProjects));
                ImGui::EndMenu();
            }
            break;
        case K::RecipeList:
            if (ImGui::BeginMenu(it.title)) {
                // The lists change on every refresh; the names follow them
                // here instead of through a rebuild flag.
                g_recipeNames.clear();
                for (const EventPreset& r : g_eventPresets)
                    g_recipeNames.emplace_back(r.name);
                DrawListRows(PresetRows(g_recipeNames, kRecipeBase, "No Recipes Saved"));
                ImGui::EndMenu();
            }
            break;
        case K::ChainList:
            if (ImGui::BeginMenu(it.title)) {
                g_chainNames.clear();
                for (const GroupPreset& c : g_groupPresets)
                    g_chainNames.push_back(c.name);
                DrawListRows(PresetRows(g_chainNames, kChainBase, "No Chains Saved"));
                ImGui::EndMenu();
            }
            break;
        }
    }
}

} // namespace

float DrawMenuBar()
{
    // Menus laid out in a row, as a bar does, without the library's own
    // menu-bar window (the bar lives inside the drawn title band).
    const float x0 = ImGui::GetCursorPosX();
    const ImGuiStyle& st = ImGui::GetStyle();
    // Stays pushed while the popups are drawn, so the doubled horizontal spacing applies inside
    // the menus too.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(st.ItemSpacing.x * 2.0f, st.ItemSpacing.y));
    ImGui::BeginGroup();
    bool first = true;
    for (const Menu& m : Bar()) {
        if (!first)
            ImGui::SameLine();
        first = false;
        const ImVec2 size(ImGui::CalcTextSize(m.title).x + st.FramePadding.x * 2.0f, ImGui::GetFrameHeight());
        // Read before the title is drawn, since that moves the cursor; the popup is placed one
        // frame height below this point.
        const ImVec2 at = ImGui::GetCursorScreenPos();
        // Every menu uses the same popup name, and this id scope keeps them apart. Asking, opening
        // and beginning the popup must all happen inside it.
        ImGui::PushID(m.title);
        const bool open = ImGui::IsPopupOpen("##menu");
        if (ImGui::Selectable(m.title, open, ImGuiSelectableFlags_None, ImVec2(size.x - st.FramePadding.x * 2.0f, 0)))
            ImGui::OpenPopup("##menu");
        // Moving over another title while a menu is open switches to it, as a bar does.
        if (!open && ImGui::IsItemHovered() && ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel))
            ImGui::OpenPopup("##menu");
        // Set on each pass, open or not: BeginPopup uses up the position even when it returns
        // false, so it does not leak to the next window.
        ImGui::SetNextWindowPos(ImVec2(at.x, at.y + size.y));
        // The window's own padding is 0; a menu and its submenus get room.
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kPopupPadX, kPopupPadY));
        if (ImGui::BeginPopup("##menu")) {
            s_menuDrawnFrame = ImGui::GetFrameCount();
            DrawItems(m.items);
            ImGui::EndPopup();
        }
        ImGui::PopStyleVar();
        ImGui::PopID();
    }
    ImGui::EndGroup();
    ImGui::PopStyleVar();
    // The group's right edge is in screen coordinates while x0 is relative to the window, so the
    // window position comes off first: edge 412, window at 100 and x0 of 12 give 300.
    return ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x - x0;
}

// Ask before DrawMenuBar runs in the frame. With a menu drawn in frames 41 and 42, asking in 42
// gives true before the draw and false after it, as the stamp is then 42.
bool MenuShownLastFrame() { return s_menuDrawnFrame == ImGui::GetFrameCount() - 1; }

void ScanKeyEquivalents()
{
    const ImGuiIO& io = ImGui::GetIO();
    // Alt is excluded because AltGr, which types characters on many layouts, commonly arrives as
    // Ctrl+Alt.
    if (!io.KeyCtrl || io.KeyAlt || io.WantTextInput)
        return;
    // A key missing from this string is never looked up, so a menu item with a new punctuation key
    // needs its code added here. '?' is covered by '/'.
    static const char kKeys[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789,=-/";
    for (const char* k = kKeys; *k; k++) {
        // The false turns off key repeat, so holding Ctrl+V pastes once.
        if (Shortcuts::KeyClaimed(*k) || !ImGui::IsKeyPressed(*k, false))
            continue;
        // A key without an item leaves an earlier choice in place; if two match in one frame, the
        // later one in the string wins.
        if (const int32_t cmd = CommandForKey(*k, io.KeyShift))
            ui.pendingMenuTag = cmd;
    }
}

} // namespace Menus
