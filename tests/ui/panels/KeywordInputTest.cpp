// The keyword field: the word and replacement rules on a plain buffer, and
// scripted headless frames over a small index (completion list, keys the list
// takes from the field, focus, clicks, the claims the shortcut scan honours).
#include "ui/panels/KeywordInput.h"

#include "library/KeywordIndex.h"
#include "model/UIState.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"
#include "ui/window/Shortcuts.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>

namespace {

// [SECTION] the word at the cursor and its replacement

struct ReplaceCase {
    const char* text;
    int cursor;
    int bufSize;
    const char* suggestion;
    const char* expect;
    int expectCursor;
    bool applied;
};

TEST(KeywordWord, ReplacesTheWordAtTheCursor)
{
    const ReplaceCase cases[] = {
        // the tail goes, the leading "-" stays, one space follows
        {"rain -wind", 8, 64, "wind", "rain -wind ", 11, true},
        {"rain -wi", 8, 64, "wind", "rain -wind ", 11, true},
        // a space already follows: no second one
        {"rain wi dust", 7, 64, "wind", "rain wind dust", 9, true},
        {"+wi", 3, 64, "Wind", "+Wind ", 6, true},
        {"wi", 2, 64, "window", "window ", 7, true},
        // "rain wind " needs 10 bytes and the terminator
        {"rain wi", 7, 11, "wind", "rain wind ", 10, true},
        // does not fit: the typed word is kept as it was
        {"rain wi", 7, 10, "wind", "rain wi", 7, false},
        {"rain wi", 7, 8, "windscreen", "rain wi", 7, false},
    };
    for (const ReplaceCase& c : cases) {
        char buf[64] = {};
        std::snprintf(buf, sizeof(buf), "%s", c.text);
        ImGuiInputTextCallbackData data;
        data.Buf = buf;
        data.BufTextLen = (int)std::strlen(buf);
        data.BufSize = c.bufSize;
        data.CursorPos = data.SelectionStart = data.SelectionEnd = c.cursor;
        EXPECT_EQ(KeywordCompleteWord(&data, c.suggestion), c.applied) << c.text << " + " << c.suggestion;
        EXPECT_STREQ(buf, c.expect) << c.text << " + " << c.suggestion;
        EXPECT_EQ(data.CursorPos, c.expectCursor) << c.text << " + " << c.suggestion;
        EXPECT_EQ(data.BufTextLen, (int)std::strlen(buf));
        EXPECT_EQ(data.BufDirty, c.applied);
    }
}

TEST(KeywordWord, FindsPrefixAndTailBetweenSeparators)
{
    struct Case {
        const char* text;
        int cursor, start, prefix, tail;
    } cases[] = {
        {"rain -wind", 8, 6, 2, 2}, {"rain+wi", 7, 5, 2, 0}, {"wind", 0, 0, 0, 4},
        {"a b", 2, 2, 0, 1},        {"ab", 50, 0, 2, 0},     {"", 3, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const KeywordWord w = KeywordWordAt(c.text, c.cursor);
        EXPECT_EQ(w.start, c.start) << c.text;
        EXPECT_EQ(w.prefixLen, c.prefix) << c.text;
        EXPECT_EQ(w.tailLen, c.tail) << c.text;
    }
}

// [SECTION] scripted frames

// The program's back end stores keys by GLFW code; the claims use the same codes.
void UseGlfwKeyMap()
{
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Tab] = GLFW_KEY_TAB;
    io.KeyMap[ImGuiKey_LeftArrow] = GLFW_KEY_LEFT;
    io.KeyMap[ImGuiKey_RightArrow] = GLFW_KEY_RIGHT;
    io.KeyMap[ImGuiKey_UpArrow] = GLFW_KEY_UP;
    io.KeyMap[ImGuiKey_DownArrow] = GLFW_KEY_DOWN;
    io.KeyMap[ImGuiKey_PageUp] = GLFW_KEY_PAGE_UP;
    io.KeyMap[ImGuiKey_PageDown] = GLFW_KEY_PAGE_DOWN;
    io.KeyMap[ImGuiKey_Home] = GLFW_KEY_HOME;
    io.KeyMap[ImGuiKey_End] = GLFW_KEY_END;
    io.KeyMap[ImGuiKey_Insert] = GLFW_KEY_INSERT;
    io.KeyMap[ImGuiKey_Delete] = GLFW_KEY_DELETE;
    io.KeyMap[ImGuiKey_Backspace] = GLFW_KEY_BACKSPACE;
    io.KeyMap[ImGuiKey_Space] = GLFW_KEY_SPACE;
    io.KeyMap[ImGuiKey_Enter] = GLFW_KEY_ENTER;
    io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
    io.KeyMap[ImGuiKey_KeyPadEnter] = GLFW_KEY_KP_ENTER;
    io.KeyMap[ImGuiKey_A] = GLFW_KEY_A;
    io.KeyMap[ImGuiKey_C] = GLFW_KEY_C;
    io.KeyMap[ImGuiKey_V] = GLFW_KEY_V;
    io.KeyMap[ImGuiKey_X] = GLFW_KEY_X;
    io.KeyMap[ImGuiKey_Y] = GLFW_KEY_Y;
    io.KeyMap[ImGuiKey_Z] = GLFW_KEY_Z;
}

// Twenty-one words; ten begin with "wi", so the list is cut at eight by count.
KeywordIndex TwentyWords()
{
    const struct {
        const char* form;
        int count;
    } words[] = {
        {"door", 9},  {"glass", 8}, {"gravel", 7}, {"metal", 6},  {"rain", 12}, {"step", 5},  {"thunder", 4},
        {"water", 3}, {"whoosh", 2}, {"Whooshy", 15}, {"wick", 1},  {"wild", 30},  {"Wind", 90}, {"wing", 40}, {"winter", 50},
        {"wipe", 20}, {"wire", 60}, {"wisp", 10}, {"witch", 70}, {"wizard", 80}, {"wood", 11},
    };
    KeywordIndex idx;
    for (const auto& w : words) {
        KeywordIndex::Entry e;
        e.form = w.form;
        e.key = w.form;
        for (char& c : e.key)
            c = (char)std::tolower((unsigned char)c);
        e.count = w.count;
        idx.entries.push_back(e);
    }
    std::sort(idx.entries.begin(), idx.entries.end(),
              [](const KeywordIndex::Entry& a, const KeywordIndex::Entry& b) { return a.key < b.key; });
    idx.dirty = false;
    return idx;
}

struct KeywordField : ::testing::Test {
    ImGuiHarness h;
    KeywordIndex index = TwentyWords();
    char buf[64] = {};
    char second[64] = {};
    ImGuiInputTextFlags flags = 0;
    bool result = false;
    bool autocomplete = false;
    int suggestionCount = 0;
    std::vector<std::string> shown;
    ImVec4 listRect;
    ImGuiID fieldId = 0, secondId = 0;

    void SetUp() override
    {
        ResetSessionForTest();
        Shortcuts::ClearClaims();
        UseGlfwKeyMap();
        h.Frame([] {});
    }
    void TearDown() override { Shortcuts::ClearClaims(); }

    // One frame as the main window runs it: the flag cleared at the top, the
    // field, then a second field drawn after it, the claims emptied at the end
    // as the next frame's intake does.
    void Frame(const std::function<void()>& after = {})
    {
        h.Frame([&] {
            g_AutocompleteActive = false;
            ImGui::SetCursorPos(ImVec2(10, 10));
            result = KeywordInput("##kw", "keywords", buf, sizeof(buf), &index, 300.0f, flags);
            const std::vector<std::string>* s = KeywordInputSuggestions("##kw", &listRect);
            shown = s ? *s : std::vector<std::string>();
            fieldId = ImGui::GetID("##kw");
            ImGui::SetCursorPos(ImVec2(10, 400));
            ImGui::SetNextItemWidth(300.0f);
            ImGui::InputText("##second", second, sizeof(second));
            secondId = ImGui::GetID("##second");
            if (after)
                after();
            autocomplete = g_AutocompleteActive;
        });
        Shortcuts::ClearClaims();
    }
    void Press(int key, const std::function<void()>& after = {})
    {
        h.KeyDown(key);
        Frame(after);
        h.KeyUp(key);
    }
    void Type(const char* text)
    {
        h.Type(text);
        Frame();
    }
    bool FieldActive() const { return GImGui->ActiveId == fieldId; }
    int Caret() const
    {
        const ImGuiInputTextState* s = ImGui::GetInputTextState(fieldId);
        return s ? s->Stb.cursor : -1;
    }
    void Activate()
    {
        h.MoveMouse(30, 20);
        h.MouseDown();
        Frame();
        h.MouseUp();
        Frame();
        ASSERT_TRUE(FieldActive());
    }
};

TEST_F(KeywordField, TwoBytesOpenAtMostEightByCountOneByteNone)
{
    Activate();
    Type("w");
    EXPECT_TRUE(shown.empty());
    EXPECT_FALSE(autocomplete);
    Type("i");
    const std::vector<std::string> expect = {"Wind", "wizard", "witch", "wire", "winter", "wing", "wild", "wipe"};
    EXPECT_EQ(shown, expect);
    EXPECT_TRUE(autocomplete);
    // The list window stands in front of the later field's window.
    Frame();
    ImGuiWindow* list = ImGui::FindWindowByName("##ac_##kw");
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->Active);
    EXPECT_EQ(GImGui->Windows.back(), list);
}

TEST_F(KeywordField, DownThenTabCompletesOnThatFrameAndTypingGoesOn)
{
    Activate();
    Type("rain wi");
    ASSERT_EQ(shown.size(), 8u);
    Press(GLFW_KEY_DOWN);
    Press(GLFW_KEY_TAB);
    EXPECT_STREQ(buf, "rain wizard ");
    EXPECT_TRUE(FieldActive());
    EXPECT_FALSE(GImGui->ActiveId == secondId);
    EXPECT_EQ(Caret(), (int)std::strlen("rain wizard "));
    Type("g");
    EXPECT_STREQ(buf, "rain wizard g");
    EXPECT_TRUE(FieldActive());
}

TEST_F(KeywordField, TabWithoutMovingTakesTheFirstAndNeverLeavesWhileTheListShows)
{
    Activate();
    Type("wi");
    Press(GLFW_KEY_TAB);
    EXPECT_STREQ(buf, "Wind ");
    Frame();
    EXPECT_TRUE(FieldActive());
    EXPECT_TRUE(shown.empty());
    // With the list closed Tab is the field's own and moves to the next field.
    Press(GLFW_KEY_TAB);
    Frame();
    EXPECT_EQ(GImGui->ActiveId, secondId);
}

TEST_F(KeywordField, EscapeClosesOnlyTheListAndTypingOpensItAgain)
{
    Activate();
    Type("wi");
    ASSERT_FALSE(shown.empty());
    Press(GLFW_KEY_ESCAPE);
    EXPECT_TRUE(shown.empty());
    EXPECT_FALSE(autocomplete);
    Frame();
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(FieldActive());
    EXPECT_STREQ(buf, "wi");
    Type("n");
    const std::vector<std::string> expect = {"Wind", "winter", "wing"};
    EXPECT_EQ(shown, expect);
}

TEST_F(KeywordField, AClickOnARowKeepsTheFieldAndCompletesOnTheNextFrame)
{
    Activate();
    Type("wi");
    Frame();
    ASSERT_GT(listRect.w, listRect.y);
    // Row 2: padding 4, rows of font size + 1 with one pixel between them.
    const float rowH = ImGui::GetFontSize() + 1.0f;
    h.MoveMouse(listRect.x + 20.0f, listRect.y + 4.0f + (rowH + 1.0f) + 0.5f * rowH);
    h.MouseDown();
    Frame();
    EXPECT_TRUE(FieldActive());
    EXPECT_STREQ(buf, "wi");
    h.MouseUp();
    Frame();
    EXPECT_TRUE(FieldActive());
    EXPECT_STREQ(buf, "wizard ");
}

// Enter names what the user typed: a word typed in full is never lengthened
// into the first suggestion; a row moved to with a key or the pointer is taken.
TEST_F(KeywordField, EnterKeepsTheTypedWordUnlessTheUserMovedToASuggestion)
{
    flags = ImGuiInputTextFlags_EnterReturnsTrue;
    const float rowH = ImGui::GetFontSize() + 1.0f;
    struct Case {
        const char* typed;
        int move; // 0 none, 1 Down, 2 the pointer onto row 2
        const char* expect;
        bool fieldsEnter;
    };
    const Case cases[] = {
        {"whoosh", 0, "whoosh", true},
        {"wi", 0, "wi", true},
        {"wi", 1, "wizard ", false},
        {"wi", 2, "wizard ", false},
    };
    for (int key : {GLFW_KEY_ENTER, GLFW_KEY_KP_ENTER}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.typed) + " move " + std::to_string(c.move) + " key " + std::to_string(key));
            // Leave the field for the second one, then start again empty.
            h.MoveMouse(30, 410);
            h.MouseDown();
            Frame();
            h.MouseUp();
            Frame();
            std::memset(buf, 0, sizeof buf);
            Activate();
            Type(c.typed);
            ASSERT_FALSE(shown.empty());
            if (c.move == 1)
                Press(GLFW_KEY_DOWN);
            if (c.move == 2) {
                Frame();
                h.MoveMouse(listRect.x + 20.0f, listRect.y + 4.0f + (rowH + 1.0f) + 0.5f * rowH);
                Frame();
            }
            Press(key);
            Frame();
            EXPECT_STREQ(buf, c.expect);
            if (c.fieldsEnter)
                EXPECT_FALSE(FieldActive()) << "the field took the Enter";
            else
                EXPECT_TRUE(FieldActive());
        }
    }
}

TEST_F(KeywordField, LeavesIoAsItFoundItAndFlagsOnlyFramesWithAList)
{
    Activate();
    Type("wi");
    ASSERT_TRUE(autocomplete);
    // Down, Escape and a click in the list in one frame: all taken, all hidden
    // from the field, all back afterwards.
    h.KeyDown(GLFW_KEY_DOWN);
    h.KeyDown(GLFW_KEY_ESCAPE);
    h.MoveMouse(listRect.x + 10.0f, listRect.y + 6.0f);
    h.MouseDown();
    h.Frame([&] {
        ImGuiIO& io = ImGui::GetIO();
        bool down[512];
        float duration[512];
        std::memcpy(down, io.KeysDown, sizeof(down));
        std::memcpy(duration, io.KeysDownDuration, sizeof(duration));
        const bool clicked = io.MouseClicked[0], held = io.MouseDown[0];
        ASSERT_TRUE(clicked);
        ImGui::SetCursorPos(ImVec2(10, 10));
        KeywordInput("##kw", "keywords", buf, sizeof(buf), &index, 300.0f, 0);
        EXPECT_EQ(std::memcmp(down, io.KeysDown, sizeof(down)), 0);
        EXPECT_EQ(std::memcmp(duration, io.KeysDownDuration, sizeof(duration)), 0);
        EXPECT_EQ(io.MouseClicked[0], clicked);
        EXPECT_EQ(io.MouseDown[0], held);
        EXPECT_TRUE(Shortcuts::KeyClaimed(GLFW_KEY_ESCAPE));
    });
    Shortcuts::ClearClaims();
    h.KeyUp(GLFW_KEY_DOWN);
    h.KeyUp(GLFW_KEY_ESCAPE);
    h.MouseUp();
    Frame();
    EXPECT_TRUE(FieldActive());
    EXPECT_FALSE(autocomplete);
    Type("n");
    EXPECT_TRUE(autocomplete);
}

TEST_F(KeywordField, ADownTheListTookIsClaimedUntilTheScanEmptiesTheClaims)
{
    Activate();
    Type("wi");
    h.KeyDown(GLFW_KEY_DOWN);
    h.Frame([&] {
        ImGui::SetCursorPos(ImVec2(10, 10));
        KeywordInput("##kw", "keywords", buf, sizeof(buf), &index, 300.0f, 0);
        EXPECT_FALSE(KeyPressedUnclaimed(GLFW_KEY_DOWN));
        EXPECT_TRUE(Shortcuts::KeyClaimed(GLFW_KEY_DOWN));
        // The next scan sees no Down: no step to the next event.
        EXPECT_NE(Shortcuts::Scan({false}), 21);
        Shortcuts::ClearClaims();
        EXPECT_TRUE(KeyPressedUnclaimed(GLFW_KEY_DOWN));
    });
    h.KeyUp(GLFW_KEY_DOWN);
    // Without a list the field takes nothing.
    Type(" ");
    h.KeyDown(GLFW_KEY_DOWN);
    h.Frame([&] {
        ImGui::SetCursorPos(ImVec2(10, 10));
        KeywordInput("##kw", "keywords", buf, sizeof(buf), &index, 300.0f, 0);
        EXPECT_TRUE(KeyPressedUnclaimed(GLFW_KEY_DOWN));
    });
    h.KeyUp(GLFW_KEY_DOWN);
}

} // namespace
