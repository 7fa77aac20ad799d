#pragma once
// The menu bar: six menus as data, drawn by the window in its title band.
// No item acts directly: a choice leaves its command number in
// `ui.pendingMenuTag` (a later choice in the same frame replaces it) and the
// main window acts on it in its next frame. Open Recent, Place Recipe and
// Place Chain leave 1000 + i, 2000 + i and 3000 + i.
#include <cstdint>
#include <string>
#include <vector>

namespace Menus {

inline constexpr int32_t kRecentBase = 1000;
inline constexpr int32_t kRecipeBase = 2000;
inline constexpr int32_t kChainBase = 3000;
inline constexpr int kMaxRecents = 10;
inline constexpr int kMaxPresets = 30;
inline constexpr int32_t kPictureOnExternalDisplay = 68;
inline constexpr int32_t kUndoTag = 3;
inline constexpr int32_t kRedoTag = 4;
// The room between a menu's edge and its items.
inline constexpr float kPopupPadX = 8.0f;
inline constexpr float kPopupPadY = 6.0f;

enum class ItemKind : uint8_t { Command, Separator, Quit, RecentList, RecipeList, ChainList };

struct Item {
    ItemKind kind = ItemKind::Command;
    const char* title = "";
    int32_t tag = 0;
    char key = 0;       // the key equivalent as typed ('n', 'S', ','), 0 = none
    bool shift = false; // with Ctrl (the Command key) always; Shift too when set
};

struct Menu {
    const char* title;
    std::vector<Item> items;
};

// The whole bar, left to right.
const std::vector<Menu>& Bar();

// The item's text as the menu shows it: Undo and Redo name the step they
// take ("Undo Create Spot"), plain "Undo" when it has no name.
std::string ItemTitle(const Item& item);

// "Ctrl+N", "Ctrl+Shift+S"; empty without a key.
std::string KeyText(const Item& item);

// One row of a list submenu: an item with its tag and tooltip, a separator,
// "Clear Menu", or a disabled placeholder.
struct ListRow {
    enum Kind : uint8_t { Entry, Separator, ClearMenu, Placeholder } kind = Entry;
    std::string title{};
    std::string tooltip{};
    int32_t command = 0; // the number the choice leaves (base + index)
};

// Open Recent: the first ten paths titled by file name without extension
// (a path without a usable title is left out, later indexes unchanged), then
// a separator and "Clear Menu" whenever the list is not empty.
std::vector<ListRow> RecentRows(const std::vector<std::string>& recents);
// Place Recipe / Place Chain: the first thirty names (empty or invalid text
// left out, later indexes unchanged), or the disabled placeholder.
std::vector<ListRow> PresetRows(const std::vector<std::string>& names, int32_t base, const char* placeholder);

// The command of a Ctrl key equivalent: `glfwKey` is the pressed key's code
// (a letter's is its capital, digits and punctuation their character);
// 0 when no item carries it.
int32_t CommandForKey(int glfwKey, bool shift);

// The recipe and chain names the Place submenus list, taken from the loaded
// recipe and chain lists whenever a submenu opens.
extern std::vector<std::string> g_recipeNames;
extern std::vector<std::string> g_chainNames;

// Draws the bar as menus in the current window at the cursor (the title
// band's left inset); returns its width. Choosing "Clear Menu" empties the
// recent projects and saves the preferences at once.
float DrawMenuBar();

// Whether the frame before this one drew an open menu (the screen still
// shows it).
bool MenuShownLastFrame();

// Scans the GUI's keys for the menus' key equivalents (not while a text
// field has the keyboard) and leaves the command in `ui.pendingMenuTag`.
// Keys claimed for the frame (ui/window/Shortcuts.h) belong to their owner.
void ScanKeyEquivalents();

} // namespace Menus
