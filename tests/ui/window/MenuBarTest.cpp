// The menu bar: the menus as data, the list submenus, the drawn bar leaving
// its number, and the key equivalents.
#include "tests/support/ImGuiHarness.h"

#include "model/UIState.h"
#include "ui/window/MenuBar.h"
#include "ui/widgets/Palette.h"

#include <gtest/gtest.h>

#include <map>

using namespace Menus;

namespace {

const Item* FindItem(const char* title)
{
    for (const Menu& m : Bar())
        for (const Item& it : m.items)
            if (std::string(it.title) == title)
                return &it;
    return nullptr;
}

} // namespace

TEST(MenuBar, MenusItemsTagsAndKeys)
{
    std::vector<std::string> titles;
    for (const Menu& m : Bar())
        titles.push_back(m.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Tarnwell", "File", "Edit", "Composition", "View", "Help"}));

    struct Row {
        const char* title;
        int32_t tag;
        const char* keys;
    };
    const Row rows[] = {
        {"About Tarnwell", 46, ""}, {"Settings\xE2\x80\xA6", 45, "Ctrl+,"},
        {"New", 40, "Ctrl+N"}, {"Open\xE2\x80\xA6", 41, "Ctrl+O"}, {"Project Launcher\xE2\x80\xA6", 48, ""},
        {"Import AAF Session\xE2\x80\xA6", 53, ""}, {"Save", 10, "Ctrl+S"}, {"Save As\xE2\x80\xA6", 42, "Ctrl+Shift+S"},
        {"Export\xE2\x80\xA6", 43, "Ctrl+Shift+E"}, {"Close", 44, "Ctrl+W"},
        {"Undo", 3, "Ctrl+Z"}, {"Redo", 4, "Ctrl+Shift+Z"}, {"Delete", 8, ""}, {"Find Sound\xE2\x80\xA6", 50, "Ctrl+F"},
        {"Ungroup", 24, "Ctrl+Shift+G"}, {"Lock / Unlock", 30, "Ctrl+L"},
        {"Build", 25, ""}, {"Create Scatter", 35, ""}, {"Rename Scene", 72, "Ctrl+R"},
        {"Bounce Selection to Clip", 67, ""},
        {"Zoom In", 16, "Ctrl+="}, {"Zoom to Fit", 49, "Ctrl+0"}, {"Picture on External Display", 68, ""},
        {"Events", 54, "Ctrl+1"}, {"Settings", 59, "Ctrl+7"}, {"User Guide", 47, "Ctrl+?"},
    };
    for (const Row& r : rows) {
        const Item* it = FindItem(r.title);
        ASSERT_NE(it, nullptr) << r.title;
        EXPECT_EQ(it->tag, r.tag) << r.title;
        EXPECT_EQ(KeyText(*it), r.keys) << r.title;
    }

    // Every numbered item has its own number, and none carries 64 (the
    // frame loop's full-screen toggle).
    std::map<int32_t, int> seen;
    for (const Menu& m : Bar())
        for (const Item& it : m.items)
            if (it.kind == ItemKind::Command)
                EXPECT_EQ(seen[it.tag]++, 0) << it.title;
    EXPECT_EQ(seen.count(64), 0u);
    // Separators as the File menu has them: after Launcher, AAF, Save As, Export.
    const Menu& file = Bar()[1];
    std::string shape;
    for (const Item& it : file.items)
        shape += it.kind == ItemKind::Separator ? '-' : 'x';
    EXPECT_EQ(shape, "xxxx-xxx-xx-x-x");
}

TEST(MenuBar, KeyEquivalentsTellShiftApart)
{
    EXPECT_EQ(CommandForKey('S', false), 10);
    EXPECT_EQ(CommandForKey('S', true), 42);
    EXPECT_EQ(CommandForKey('E', true), 43);
    EXPECT_EQ(CommandForKey('E', false), 0);
    EXPECT_EQ(CommandForKey('Z', false), 3);
    EXPECT_EQ(CommandForKey('Z', true), 4);
    EXPECT_EQ(CommandForKey('/', true), 47);
    EXPECT_EQ(CommandForKey('/', false), 47);
    EXPECT_EQ(CommandForKey('Q', false), 0); // the shell's quit rule, not a command
    EXPECT_EQ(CommandForKey('K', false), 0);
}

TEST(MenuBar, RecentRowsKeepTenThenClearMenu)
{
    std::vector<std::string> recents;
    for (int i = 0; i < 12; i++)
        recents.push_back("/home/me/Projects/Reel " + std::to_string(i) + ".twproj");
    std::vector<ListRow> rows = RecentRows(recents);
    ASSERT_EQ(rows.size(), 12u);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(rows[i].kind, ListRow::Entry);
        EXPECT_EQ(rows[i].title, "Reel " + std::to_string(i));
        EXPECT_EQ(rows[i].tooltip, recents[i]);
        EXPECT_EQ(rows[i].command, 1000 + i);
    }
    EXPECT_EQ(rows[10].kind, ListRow::Separator);
    EXPECT_EQ(rows[11].kind, ListRow::ClearMenu);
    EXPECT_EQ(rows[11].title, "Clear Menu");

    EXPECT_TRUE(RecentRows({}).empty());

    // Unshowable entries are left out; the ones after keep their index, and
    // Clear Menu stays even when nothing could be shown.
    rows = RecentRows({"/a/\xFF\xFE.twproj", "/", "/a/Kept.twproj"});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].title, "Kept");
    EXPECT_EQ(rows[0].command, 1002);
    rows = RecentRows({"/"});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].kind, ListRow::ClearMenu);
}

TEST(MenuBar, PresetRowsCapAtThirtyAndKeepIndexes)
{
    std::vector<ListRow> rows = PresetRows({}, kRecipeBase, "No Recipes Saved");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, ListRow::Placeholder);
    EXPECT_EQ(rows[0].title, "No Recipes Saved");

    std::vector<std::string> names;
    for (int i = 0; i < 31; i++)
        names.push_back("Recipe " + std::to_string(i));
    rows = PresetRows(names, kRecipeBase, "No Recipes Saved");
    ASSERT_EQ(rows.size(), 30u);
    EXPECT_EQ(rows.back().command, 2029);

    rows = PresetRows({"", "Whoosh"}, kChainBase, "No Chains Saved");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].command, 3001);
}

namespace {

struct MenuFixture : ::testing::Test {
    ImGuiHarness h{ImVec2(1280, 720)};
    const ImVec2 origin{20, 6};
    void SetUp() override { ui.pendingMenuTag = 0; }
    void Draw()
    {
        ImGui::SetCursorScreenPos(origin);
        DrawMenuBar();
    }
    // The centre of menu title i, as the bar lays titles out.
    ImVec2 TitleCentre(int index)
    {
        ImVec2 c;
        h.Frame([&] {
            float x = origin.x;
            const float gap = ImGui::GetStyle().ItemSpacing.x * 2.0f;
            for (int i = 0; i < index; i++)
                x += ImGui::CalcTextSize(Bar()[i].title).x + gap;
            c = ImVec2(x + ImGui::CalcTextSize(Bar()[index].title).x * 0.5f, origin.y + ImGui::GetFontSize() * 0.5f);
            Draw();
        });
        return c;
    }
};

} // namespace

TEST_F(MenuFixture, ClickingFileNewLeavesItsNumber)
{
    const ImVec2 file = TitleCentre(1);
    h.Click(file.x, file.y, [&] { Draw(); });
    h.Frame([&] { Draw(); }); // the menu is open and laid out
    EXPECT_EQ(ui.pendingMenuTag, 0);
    // The first item sits one menu padding inside the popup under the title;
    // the popup is opaque, so nothing under it shows between its items.
    EXPECT_TRUE(h.HasColour(Col::PopupBg | IM_COL32_A_MASK));
    EXPECT_FALSE(h.HasColour(Col::PopupBg)) << "a see-through menu";
    const float top = origin.y + ImGui::GetFrameHeight();
    h.Click(file.x + kPopupPadX + 4, top + kPopupPadY + ImGui::GetFontSize() * 0.5f, [&] { Draw(); });
    EXPECT_EQ(ui.pendingMenuTag, 40);
    h.Frame([&] { Draw(); });
    EXPECT_FALSE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel));
}

TEST_F(MenuFixture, CtrlShiftSLeavesSaveAsAndALaterChoiceWins)
{
    h.Modifiers(true, true, false);
    h.KeyDown((ImGuiKey)'S');
    h.Frame([&] { ScanKeyEquivalents(); });
    EXPECT_EQ(ui.pendingMenuTag, 42);
    h.KeyUp((ImGuiKey)'S');
    h.Modifiers(true, false, false);
    h.KeyDown((ImGuiKey)'N');
    h.Frame([&] { ScanKeyEquivalents(); });
    EXPECT_EQ(ui.pendingMenuTag, 40); // the second choice before anyone acted
    h.KeyUp((ImGuiKey)'N');
    h.Modifiers(false, false, false);
}
