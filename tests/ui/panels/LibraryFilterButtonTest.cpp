// The library filter popup: the filter rebuilt at a toggle, the labels, the
// stored cut, and All, None and the right-click on headless frames.
#include "ui/panels/LibraryFilterButton.h"

#include "library/SFXLibrary.h"
#include "model/Engine.h"
#include "platform/Utf8.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

SFXLibrary Lib(const char* name, size_t files, bool include = true, bool missing = false)
{
    SFXLibrary l;
    l.name = name;
    l.files.resize(files);
    l.include = include;
    l.folderMissing = missing;
    return l;
}

// Three listed libraries, one whose folder is gone and one not in the project.
std::vector<SFXLibrary> FiveLibraries()
{
    std::vector<SFXLibrary> libs;
    libs.push_back(Lib("Foley", 1234));
    libs.push_back(Lib("Gone", 3, true, true));
    libs.push_back(Lib("Rain", 999));
    libs.push_back(Lib("Other", 7, false));
    libs.push_back(Lib("Wind", 5));
    return libs;
}

TEST(LibraryFilter, ToggleRebuildsFromTheListedLibraries)
{
    const std::vector<SFXLibrary> libs = FiveLibraries();
    const struct {
        const char* filter;
        size_t toggled;
        bool on;
        const char* expect;
    } cases[] = {
        {"~none~", 2, true, "Rain"},         // from none: that name alone
        {"Rain", 2, false, ""},              // the only checked one off: every library
        {"Foley,Rain", 4, true, ""},         // the last unchecked one on: every library
        {"", 4, false, "Foley,Rain"},        // from every library, one off
        {"Foley, Gone", 2, true, "Foley,Rain"}, // a missing folder drops out
        {"Other,Rain", 0, true, "Foley,Rain"},  // so does a library not in the project
        {" Wind ,Foley", 0, false, "Wind"},     // items are trimmed, order is the list's
    };
    for (const auto& c : cases)
        EXPECT_EQ(LibraryFilterToggled(c.filter, libs, c.toggled, c.on), c.expect) << c.filter;
    // "~none~" matches no library, so every box starts unchecked.
    for (const SFXLibrary& l : libs)
        EXPECT_FALSE(Engine::LibNameMatchesFilter(l.name, "~none~"));
}

TEST(LibraryFilter, LabelsCountFilesInThousandsFromAThousand)
{
    EXPECT_EQ(LibraryFilterLabel(Lib("Foley", 1234)), "Foley  (1.2k)");
    EXPECT_EQ(LibraryFilterLabel(Lib("Rain", 999)), "Rain  (999)");
    EXPECT_EQ(LibraryFilterLabel(Lib("Wind", 1000)), "Wind  (1.0k)");
    EXPECT_FALSE(LibraryFilterListed(Lib("Gone", 1, true, true)));
    EXPECT_FALSE(LibraryFilterListed(Lib("Other", 1, false)));
}

TEST(LibraryFilter, StoredCutFallsOnACharacterBoundary)
{
    // 510 ASCII bytes, then a two-byte character across the 511-byte limit.
    std::string text(510, 'a');
    text += "\xC3\xA9,more";
    char buf[512];
    LibraryFilterStore(buf, sizeof(buf), text);
    EXPECT_EQ(std::strlen(buf), 510u);
    EXPECT_TRUE(Utf8Text::IsValid(buf));
    // 509 bytes then the character: it fits whole.
    text = std::string(509, 'a') + "\xC3\xA9";
    LibraryFilterStore(buf, sizeof(buf), text);
    EXPECT_EQ(std::strlen(buf), 511u);
}

struct FilterPopup : ::testing::Test {
    ImGuiHarness h;
    std::vector<SFXLibrary> libs = FiveLibraries();
    char filter[512] = "Rain";
    bool changed = false;

    void SetUp() override
    {
        ResetSessionForTest();
        h.MoveMouse(600, 600);
        Frame();
    }
    void Frame()
    {
        h.Frame([&] {
            ImGui::SetCursorPos(ImVec2(20, 20));
            changed = LibraryFilterButton("##libfilter", filter, sizeof(filter), libs, 24.0f, 8000);
        });
    }
    void ClickAt(ImVec2 p, int button = 0)
    {
        h.MoveMouse(p.x, p.y);
        h.MouseDown(button);
        Frame();
        const bool pressFrame = changed;
        h.MouseUp(button);
        Frame();
        changed = changed || pressFrame;
    }
    static ImVec2 Centre(ImVec2 a, ImVec2 b) { return ImVec2(0.5f * (a.x + b.x), 0.5f * (a.y + b.y)); }
    void Open()
    {
        ClickAt(ImVec2(30, 30));
        Frame();
        ASSERT_TRUE(g_libraryFilterFrame.open);
    }
};

TEST_F(FilterPopup, AllNoneAndRightClick)
{
    Open();
    EXPECT_EQ(g_libraryFilterFrame.rows.size(), 3u); // Foley, Rain, Wind
    ClickAt(Centre(g_libraryFilterFrame.noneMin, g_libraryFilterFrame.noneMax));
    EXPECT_TRUE(changed);
    EXPECT_STREQ(filter, "~none~");
    // A box of the popup: from none, that name alone.
    const ImVec4 wind = g_libraryFilterFrame.rows[2];
    ClickAt(ImVec2(wind.x + 6.0f, 0.5f * (wind.y + wind.w)));
    EXPECT_TRUE(changed);
    EXPECT_STREQ(filter, "Wind");
    ClickAt(Centre(g_libraryFilterFrame.allMin, g_libraryFilterFrame.allMax));
    EXPECT_TRUE(changed);
    EXPECT_STREQ(filter, "");

    // Closed again, a right-click on the button empties the filter.
    std::snprintf(filter, sizeof(filter), "Foley");
    h.KeyDown(ImGuiKey_Escape);
    Frame();
    h.KeyUp(ImGuiKey_Escape);
    Frame();
    ClickAt(ImVec2(30, 30), 1);
    EXPECT_TRUE(changed);
    EXPECT_STREQ(filter, "");
}

} // namespace
