/*
 * Checks that the view is framed around events, that tab labels shorten to their glyph, and that a
 * timecode field filters its input. The framing tests fill the global engine with events, set a
 * selection, run the command and read the resulting view start and span back from the global UI
 * state. Because that state outlives a test, the fixture resets it on both sides. The text tests
 * need no session: they call the function directly, or hand it a callback record filled in by
 * hand.
 */
#include "ui/widgets/MainWindowUtils.h"

#include "model/Engine.h"
#include "model/UIState.h"
#include "tests/support/TestSession.h"
#include "ui/window/Commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct FitViewTest : testing::Test {
    // The reset runs before and after the test because eng and ui are globals: leftover events or
    // a leftover selection would change what the next test frames.
    void SetUp() override { ResetSessionForTest(); }
    void TearDown() override { ResetSessionForTest(); }
    // Returns the index of the new event, which is what ui.selectedEvents holds. The index goes
    // stale once the event list is cut below it.
    static int Add(float time, float duration, float syncOffset = 0.0f)
    {
        SyncEvent ev;
        ev.shape = ShapeType::Spot;
        ev.time = time;
        ev.duration = duration;
        ev.syncOffset = syncOffset;
        eng.events.push_back(ev);
        return (int)eng.events.size() - 1;
    }
};

TEST_F(FitViewTest, FramesTheSelectionWithItsMargin)
{
    eng.totalDuration = 60.0f;
    Add(1.0f, 2.0f); // not selected: ignored while something is
    const struct {
        // Expected values follow from a margin of 0.15 s or 8 % of the length, whichever is
        // larger, on both sides. For 2 s that is 0.16, so the view runs from 9.84 for 2 + 0.32 =
        // 2.32. In the last case 58.85 + 1.3 would pass the end at 60, so the start moves back to
        // 60 - 1.3 = 58.7.
        float time, duration, syncOffset, start, span;
    } cases[] = {
        {10.0f, 1.0f, 0.0f, 9.85f, 1.3f},  // margin 0.15
        {10.0f, 2.0f, 0.0f, 9.84f, 2.32f}, // margin 8 % of 2 s
        {10.5f, 1.0f, 0.5f, 9.85f, 1.3f},  // placed by its start, not its sync point
        {0.05f, 0.1f, 0.0f, 0.0f, 0.5f},   // the smallest span, clamped to the start
        {59.0f, 1.0f, 0.0f, 58.7f, 1.3f},  // clamped to the end
    };
    for (const auto& c : cases) {
        // Keeps the unselected event at index 0 and drops the one from the previous case, so the
        // selected event is at index 1 in each round.
        eng.events.resize(1);
        const int e = Add(c.time, c.duration, c.syncOffset);
        ui.selectedEvents = {e};
        ASSERT_TRUE(Commands::FitViewToEvents()) << c.time;
        EXPECT_NEAR(ui.viewStart, c.start, 1e-4) << c.time;
        EXPECT_NEAR(ui.viewSpan, c.span, 1e-4) << c.time;
    }
}

TEST_F(FitViewTest, AllEventsWithoutASelectionAndNothingWithoutEvents)
{
    eng.totalDuration = 60.0f;
    ui.viewStart = 3.0f;
    ui.viewSpan = 7.0f;
    // With no events the command reports false and must leave the view alone, which is why start
    // and span were given recognisable values first.
    EXPECT_FALSE(Commands::FitViewToEvents());
    Commands::ZoomToFit();
    EXPECT_EQ(ui.viewStart, 3.0f);
    EXPECT_EQ(ui.viewSpan, 7.0f);

    Add(10.0f, 0.0f); // zero length: nothing to frame
    EXPECT_FALSE(Commands::FitViewToEvents());
    // The zero-length event now counts as the left edge: the range is 10 to 25, so 15 s with a
    // margin of 1.2 gives a start of 8.8 and a span of 17.4.
    Add(20.0f, 5.0f);
    Commands::ZoomToFit();
    const float margin = 0.08f * 15.0f;
    EXPECT_NEAR(ui.viewStart, 10.0f - margin, 1e-4);
    EXPECT_NEAR(ui.viewSpan, 15.0f + 2.0f * margin, 1e-4);
}

TEST_F(FitViewTest, AShortTimelineKeepsTheSmallestSpan)
{
    // The timeline is shorter than the smallest span of 0.5 s, so the span wins over the
    // timeline's length and the start stays at 0.
    eng.totalDuration = 0.2f;
    Add(0.0f, 0.1f);
    ASSERT_TRUE(Commands::FitViewToEvents());
    EXPECT_EQ(ui.viewStart, 0.0f);
    EXPECT_EQ(ui.viewSpan, 0.5f);
    eng.totalDuration = 0.0f; // an empty timeline: never a zero span
    ASSERT_TRUE(Commands::FitViewToEvents());
    EXPECT_EQ(ui.viewSpan, 0.5f);
}

TEST(TabButtonText, CompactShowsTheGlyphWithTheNameAsTooltip)
{
    const std::string glyph = "\xEF\x97\xBD"; // U+F5FD
    std::string tip;
    // The label is split at the double space: the part before it is the button text, the part
    // after it the tooltip.
    EXPECT_EQ(TabButtonText(glyph + "  Events", true, &tip), glyph);
    EXPECT_EQ(tip, "Events");
    EXPECT_EQ(TabButtonText(glyph + "  Events", false, &tip), glyph + "  Events");
    EXPECT_EQ(TabButtonText("Events", true, &tip), "Events");
    EXPECT_EQ(tip, "Events") << "no double space: the whole label";
    // At most 15 bytes, never half a character.
    const std::string five = glyph + glyph + glyph + glyph + glyph + "x"; // 16 bytes
    EXPECT_EQ(TabButtonText(five + "  Long", true), glyph + glyph + glyph + glyph + glyph);
    // With an x in front, 15 bytes would end two bytes into the fifth glyph, so the cut goes back
    // to 13 bytes: the x and four whole glyphs.
    EXPECT_EQ(TabButtonText("x" + five + "  Long", true), "x" + glyph + glyph + glyph + glyph);
}

// Runs the filter on one typed character as ImGui would. By ImGui's convention 0 lets the
// character through and 1 discards it.
int FilterChar(unsigned c)
{
    ImGuiInputTextCallbackData d; // its constructor zeroes it
    d.EventFlag = ImGuiInputTextFlags_CallbackCharFilter;
    d.EventChar = (ImWchar)c;
    return TimecodeFieldFilter(&d);
}

TEST(TimecodeFieldFilter, AcceptsTimecodeAndSecondsAndRefusesTheRest)
{
    for (const char* text : {"01:02:03;04", "1.5"})
        for (const char* c = text; *c; c++)
            EXPECT_EQ(FilterChar((unsigned char)*c), 0) << text << " at " << *c;
    // The list includes a digit from another script, 0x0660, so a general Unicode digit test would
    // not do for the filter.
    for (unsigned c : {0x61u, 0x5Au, 0x20u, 0x2Du, 0x2Bu, 0x2Cu, 0x2Fu, 0xE9u, 0x0660u, 0x4E00u}) // a Z space - + , / é ٠ 一
        EXPECT_EQ(FilterChar(c), 1) << c;
}

TEST(TimecodeFieldFilter, SelectsTheWholeTextOnceWhenAsked)
{
    char text[] = "01:00:00:00";
    bool selectAll = true;
    ImGuiInputTextCallbackData d; // its constructor zeroes it
    d.EventFlag = ImGuiInputTextFlags_CallbackAlways;
    d.Buf = text;
    d.BufTextLen = (int)std::strlen(text);
    // The cursor starts in the middle, so ending at 11, the length of the text, shows that the
    // callback moved it.
    d.CursorPos = 3;
    d.UserData = &selectAll;
    EXPECT_EQ(TimecodeFieldFilter(&d), 0);
    EXPECT_EQ(d.SelectionStart, 0);
    EXPECT_EQ(d.SelectionEnd, 11);
    EXPECT_EQ(d.CursorPos, 11);
    EXPECT_FALSE(selectAll);
    // The flag was cleared by the first call. Were it still honoured, each later callback would
    // select everything again and the user could not place the cursor.
    d.CursorPos = 4;
    d.SelectionStart = d.SelectionEnd = 4;
    TimecodeFieldFilter(&d);
    EXPECT_EQ(d.CursorPos, 4) << "the request was used up";
    d.UserData = nullptr; // a field without the request
    EXPECT_EQ(TimecodeFieldFilter(&d), 0);
}

} // namespace
