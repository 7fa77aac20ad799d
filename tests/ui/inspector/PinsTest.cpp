// The pins button and its popup: the build check, the pin states, the name
// cuts, unpinning and the rate of the file existence checks.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"

#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/window/MainLayout.h"
#include "ui/MainWindow.h"
#include "ui/inspector/EventList.h"
#include "ui/inspector/EventsTab.h"
#include "ui/inspector/PinsButton.h"
#include "ui/widgets/TextFit.h"

#include "tests/ui/inspector/InspectorLayout.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the pins of an event from the plain rules up to real clicks in the popup. The rule tests
// pass hand-made layers, pins and names straight to the functions that compare, label and shorten
// them. The fixture tests put events into the shared session, draw the tab and read what the
// button recorded in g_pinsFrame, including the rectangles that the next click aims at. A frame
// therefore has to be drawn before each look at that record, and the fixed frame time lets a count
// of frames stand for elapsed seconds.
ResultBlock LayerFor(int ev, const char* path)
{
    ResultBlock r;
    r.eventIdx = ev;
    r.filepath = path;
    return r;
}

// Adds each pin with an id made from its path, so the lists of files and ids fill together and the
// unpin tests can check that both are emptied.
SyncEvent PinnedEvent(std::vector<std::string> pins)
{
    SyncEvent ev;
    ev.shape = ShapeType::Spot;
    ev.time = 1.0f;
    ev.duration = 2.0f;
    for (const std::string& p : pins)
        ev.AddPin(p, "id-" + p);
    return ev;
}

// [SECTION] rules

TEST(PinsRules, BuildCheckCountsPinsNoResultOfTheEventUses)
{
    LayerList rs;
    rs.push_back(LayerFor(0, "/s/a.wav"));
    // The layer's own path is not among the pins. Only the env source inside it matches one, so
    // the check has to look into the alloy's sources.
    ResultBlock alloy = LayerFor(0, "/s/low.wav");
    alloy.alloySources.Edit().env.filepath = "/s/env.wav";
    rs.push_back(alloy);
    ResultBlock scatter = LayerFor(0, "/s/lane.wav");
    scatter.scatterParts.Edit().sources.push_back({"/s/grain.wav", "", "grain"});
    rs.push_back(scatter);
    rs.push_back(LayerFor(1, "/s/elsewhere.wav")); // another event's layer

    const std::vector<std::string> pins = {"/s/a.wav", "/s/env.wav", "/s/grain.wav", "/s/elsewhere.wav", "/S/A.wav"};
    // Pins 0 to 2 are found as a layer path, an alloy source and a scatter source. Pin 3 is used
    // only by event 1, and pin 4 differs from pin 0 in case alone, so these two are flagged and
    // counted.
    const PinsBuildCheck c = CheckPinsInBuild(0, pins, rs);
    EXPECT_TRUE(c.applied);
    EXPECT_EQ(c.flags, (std::vector<uint8_t>{0, 0, 0, 1, 1})) << "a scatter source counts; comparison is exact";
    EXPECT_EQ(c.notInBuild, 2);

    // An event without results: no check, nothing flagged.
    const PinsBuildCheck none = CheckPinsInBuild(2, pins, rs);
    EXPECT_FALSE(none.applied);
    EXPECT_EQ(none.notInBuild, 0);
}

TEST(PinsRules, StatePrecedenceBannedThenMissingThenNotInBuild)
{
    struct Case {
        bool banned, missing, notInBuild;
        int state;
        const char* text;
    } cases[] = {
        {true, true, true, 0, "Banned"},
        {false, true, true, 1, "File missing"},
        {false, false, true, 2, "Not in this build"},
        {false, false, false, -1, ""},
    };
    // Each row clears the strongest flag of the row before, which shows the next one taking over.
    // With no flag left the state is -1 and its text is empty.
    for (const Case& c : cases) {
        EXPECT_EQ(PinState(c.banned, c.missing, c.notInBuild), c.state);
        EXPECT_STREQ(PinStateText(c.state), c.text);
    }
}

TEST(PinsRules, SignatureFollowsPinsResultsAndMixGeneration)
{
    const std::vector<std::string> pins = {"/a", "/b"};
    // Each unequal pair below changes a single argument, so every input is shown to count by
    // itself. Swapping the two pins must change the value too, which rules out a sum that ignores
    // order.
    const uint64_t s = PinsSignature(0, pins, 3, 7);
    EXPECT_EQ(s, PinsSignature(0, pins, 3, 7));
    EXPECT_NE(s, PinsSignature(1, pins, 3, 7));
    EXPECT_NE(s, PinsSignature(0, {"/b", "/a"}, 3, 7));
    EXPECT_NE(s, PinsSignature(0, pins, 4, 7));
    EXPECT_NE(s, PinsSignature(0, pins, 3, 8));
}

TEST(PinsRules, NamesAfterTheLastSlashOrBackslashAndTheMiddleCut)
{
    EXPECT_STREQ(PathLeafName("C:\\Sounds\\Doors\\slam.wav"), "slam.wav");
    // Both separators count in one path and the last of either wins, so the backslash in the
    // middle does not end the search.
    EXPECT_STREQ(PathLeafName("/mnt/kit/a\\b/c.wav"), "c.wav");
    EXPECT_STREQ(PathLeafName("plain.wav"), "plain.wav");

    ImGuiHarness h;
    // Text can only be measured with a current font, so these checks run inside a frame. A failed
    // ASSERT leaves just this lambda.
    h.Frame([] {
        const char* name = "abcdefghijklmnopqrstuvwxyz0123.wav"; // 34 characters
        const float full = ImGui::CalcTextSize(name).x;
        EXPECT_EQ(CutNameMiddle(name, full), name);
        // Room for about half: n characters kept, 3n/5 of them in front.
        const std::string cut = CutNameMiddle(name, 0.5f * full);
        const size_t dots = cut.find("\xE2\x80\xA6");
        ASSERT_NE(dots, std::string::npos);
        // The ellipsis takes three bytes in UTF-8. The name is plain ASCII, so the remaining bytes
        // are also the characters kept.
        const int head = (int)dots, tail = (int)(cut.size() - dots - 3);
        const int n = head + tail;
        EXPECT_EQ(head, 3 * n / 5);
        EXPECT_EQ(cut.substr(0, (size_t)head), std::string(name).substr(0, (size_t)head));
        EXPECT_EQ(cut.substr(dots + 3), std::string(name).substr(34 - (size_t)tail));
        EXPECT_LE(ImGui::CalcTextSize(cut.c_str()).x, 0.5f * full);
        // The next longer form would not fit.
        const int head2 = 3 * (n + 1) / 5;
        const std::string longer = std::string(name).substr(0, (size_t)head2) + "\xE2\x80\xA6" +
                                   std::string(name).substr(34 - (size_t)(n + 1 - head2));
        EXPECT_GT(ImGui::CalcTextSize(longer.c_str()).x, 0.5f * full);
        // Nothing fits: four characters kept.
        EXPECT_EQ(CutNameMiddle(name, 1.0f), "ab\xE2\x80\xA6" "av");

        // The layer name cut: a prefix and "…", at most 63 bytes.
        const std::string layer = CutNameToFit(name, 0.5f * full);
        EXPECT_EQ(layer.substr(layer.size() - 3), "\xE2\x80\xA6");
        // A reverse search limited to position 0 succeeds only if the name begins with the kept
        // part.
        EXPECT_EQ(std::string(name).rfind(layer.substr(0, layer.size() - 3), 0), 0u);
        EXPECT_EQ(CutNameToFit("abc", 1.0f), "abc") << "three bytes are never cut";
        EXPECT_EQ(CutNameToFit(name, 1.0f), "a\xE2\x80\xA6");
        // The width is ample here, so it is the byte limit alone that shortens the name.
        EXPECT_EQ(CutNameToFit(std::string(100, 'x').c_str(), 1e6f).size(), 63u);
        // A cut never splits a UTF-8 character.
        const std::string accents = CutNameToFit("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 1.0f);
        // One whole two-byte letter stays in front of the ellipsis, although the width has no room
        // even for that.
        EXPECT_EQ(accents, "\xC3\xA9\xE2\x80\xA6");
    });
}

// [SECTION] unpin and the popup

struct PinsTest : ::testing::Test {
    // Each frame advances the clock by 0.25 s, so eight frames make the two seconds that the
    // existence check test counts on.
    ImGuiHarness h{ImVec2(1280, 800), 0.25f};
    UILayout layout;
    void SetUp() override
    {
        ResetSessionForTest();
        ResetPinsButton();
        ResetEventListSections();
        layout = InspectorTestLayout();
        eng.totalDuration = 60.0f;
        g_eventsMayHaveChanged = true;
    }
    void TearDown() override
    {
        ResetSessionForTest();
        ResetPinsButton();
        g_eventsMayHaveChanged = true;
    }
    void Draw()
    {
        h.Frame([&] { DrawEventsTab(ImGui::GetWindowDrawList(), layout); });
    }
    // Hover, press and release each get their own frame, as an ImGui button needs to react. The
    // rectangle is taken by value because callers pass one from g_pinsFrame, which these same
    // draws rewrite.
    void Click(ImVec4 r)
    {
        h.MoveMouse(0.5f * (r.x + r.z), 0.5f * (r.y + r.w));
        Draw();
        h.MouseDown(0);
        Draw();
        h.MouseUp(0);
        Draw();
    }
};

TEST_F(PinsTest, UnpinAllEmptiesEverySelectedEventARowRemoveOnlyThePrimary)
{
    for (int k = 0; k < 3; k++)
        eng.events.push_back(PinnedEvent({"/s/a.wav", "/s/b.wav"}));
    ui.selectedEvents = {0, 1, 2};
    ui.selectionAnchor = 1;
    const size_t undo = g_undoStack.size();
    // All three events are selected, yet only the one at the given index may lose the pin.
    UnpinFromPrimary(1, "/s/a.wav");
    EXPECT_EQ(eng.events.View()[1].pinnedFiles, (std::vector<std::string>{"/s/b.wav"}));
    EXPECT_EQ(eng.events.View()[0].pinnedFiles.size(), 2u);
    EXPECT_EQ(eng.events.View()[2].pinnedFiles.size(), 2u);
    UnpinAllSelected(1);
    for (int k = 0; k < 3; k++) {
        EXPECT_TRUE(eng.events.View()[(size_t)k].pinnedFiles.empty());
        EXPECT_TRUE(eng.events.View()[(size_t)k].pinnedFileIds.empty());
        EXPECT_FALSE(eng.events.View()[(size_t)k].pinned);
    }
    // One step for the single removal and one for the whole group, however many events it emptied.
    EXPECT_EQ(g_undoStack.size(), undo + 2);
    EXPECT_TRUE(ui.projectModified);
    // With nothing selected the primary alone.
    eng.events[0].AddPin("/s/c.wav", "c");
    eng.events[2].AddPin("/s/c.wav", "c");
    ui.selectedEvents.clear();
    // Events 0 and 2 both hold a new pin. With an empty selection the given index decides alone,
    // so event 2 keeps its pin.
    UnpinAllSelected(0);
    EXPECT_TRUE(eng.events.View()[0].pinnedFiles.empty());
    EXPECT_EQ(eng.events.View()[2].pinnedFiles.size(), 1u);
}

TEST_F(PinsTest, ButtonDotOnlyWithResultsAndStatesInThePopup)
{
    eng.events.push_back(PinnedEvent({"/nowhere/banned.wav", "/nowhere/gone.wav"}));
    ui.selectedEvents = {0};
    ui.selectionAnchor = 0;
    // This file is missing from the disk as well, so the popup has to choose between two states
    // that both apply.
    eng.bannedFiles.push_back("/nowhere/banned.wav");
    Draw();
    ASSERT_TRUE(g_pinsFrame.shown);
    EXPECT_FALSE(g_pinsFrame.dot) << "an event without results shows no dot";
    Click(g_pinsFrame.buttonRect);
    ASSERT_TRUE(g_pinsFrame.popupOpen);
    EXPECT_EQ(g_pinsFrame.names, (std::vector<std::string>{"banned.wav", "gone.wav"}));
    EXPECT_EQ(g_pinsFrame.states, (std::vector<int>{0, 1})) << "banned wins over missing; no build state";

    eng.results.push_back(LayerFor(0, "/nowhere/other.wav"));
    Draw();
    Draw();
    EXPECT_TRUE(g_pinsFrame.dot);
    // Neither pin matches the added layer, so both count here, even though one is banned and the
    // other missing.
    EXPECT_EQ(g_pinsFrame.notInBuild, 2);
    EXPECT_NEAR(g_pinsFrame.dotCentre.x, g_pinsFrame.buttonRect.z - 4.5f, 0.01f);

    // A Clip keeps its source in the pin fields: no button.
    eng.events[0].shape = ShapeType::Clip;
    Draw();
    EXPECT_FALSE(g_pinsFrame.shown);
}

TEST_F(PinsTest, ExistenceChecksAtMostEveryTwoSecondsWhileOpen)
{
    eng.events.push_back(PinnedEvent({"/nowhere/a.wav"}));
    ui.selectedEvents = {0};
    ui.selectionAnchor = 0;
    Draw();
    const int64_t before = g_pinsFrame.existenceChecks;
    // The click is three frames long and opens the popup, and the expected count allows a single
    // check within it.
    Click(g_pinsFrame.buttonRect); // frames at 0.25 s
    ASSERT_TRUE(g_pinsFrame.popupOpen);
    EXPECT_EQ(g_pinsFrame.existenceChecks, before + 1);
    // Six frames reach 1.5 s after the click, still inside the interval. The two draws that follow
    // bring it to 2 s, when the second check is due.
    for (int k = 0; k < 6; k++) // 1.5 s more
        Draw();
    EXPECT_EQ(g_pinsFrame.existenceChecks, before + 1);
    Draw();
    Draw(); // past 2 s
    EXPECT_EQ(g_pinsFrame.existenceChecks, before + 2);
    // A change of pins checks at once.
    eng.events[0].AddPin("/nowhere/b.wav", "b");
    // Only one frame has passed since the last check, so it is the changed pin list and not the
    // clock that triggers this one.
    Draw();
    EXPECT_EQ(g_pinsFrame.existenceChecks, before + 3);
}

TEST_F(PinsTest, PopupRemoveAndUnpinAllThroughClicks)
{
    for (int k = 0; k < 3; k++)
        eng.events.push_back(PinnedEvent({"/s/a.wav", "/s/b.wav"}));
    // Event 1 stays at 1 s and so comes first in time but second by index. Mixing up the two
    // orders would unpin another event, which the checks on events 0 and 2 would show.
    eng.events[0].time = 20.0f;
    eng.events[2].time = 30.0f;
    ui.selectedEvents = {1};
    ui.selectionAnchor = 1;
    Draw();
    Click(g_pinsFrame.buttonRect);
    Draw(); // the popup takes its place once its size is known
    ASSERT_EQ(g_pinsFrame.removeRects.size(), 2u);
    Click(g_pinsFrame.removeRects[0]);
    EXPECT_EQ(eng.events.View()[1].pinnedFiles, (std::vector<std::string>{"/s/b.wav"}));
    ASSERT_TRUE(g_pinsFrame.popupOpen);
    // Renews unpinAllRect now that the list has lost a row, since the next click aims at the
    // recorded place.
    Draw();
    Click(g_pinsFrame.unpinAllRect);
    EXPECT_TRUE(eng.events.View()[1].pinnedFiles.empty());
    EXPECT_EQ(eng.events.View()[0].pinnedFiles.size(), 2u);
    EXPECT_EQ(eng.events.View()[2].pinnedFiles.size(), 2u);
    Draw();
    EXPECT_FALSE(g_pinsFrame.shown) << "no pins left: no button";
}

} // namespace
