/*
 * Checks the bus layout menu on two levels: the functions that name, match, save, delete, apply
 * and import bus layouts, and the popup drawn through ImGuiHarness frames. The tests work on
 * shared globals (g_busTemplates, g_defaultBusTemplate, g_lastAppliedBusTemplate, eng.trackLayout
 * and ui), which the fixture empties on both sides of a test. Named builds a template and LayoutOf
 * installs the engine's current layout, so a test sets up both sides of a comparison by bus names.
 * Store writes and undo steps are counted as differences from a value read inside the test, so
 * earlier tests do not matter.
 */
#include "ui/panels/BusTemplateMenu.h"

#include "model/Engine.h"
#include "model/TrackLayout.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct BusTemplateMenuTest : ::testing::Test {
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    static void Clear()
    {
        // The session reset comes first; the template list, the two remembered names and the
        // status line are then emptied by hand. A leftover last-applied name would change which of
        // two equal templates counts as the match.
        ResetSessionForTest();
        g_busTemplates.clear();
        g_defaultBusTemplate.clear();
        g_lastAppliedBusTemplate.clear();
        ui.statusText.clear();
        ui.statusSeconds = 0.0f;
    }
};

BusTemplate Named(const std::string& name, std::vector<const char*> buses = {"Dialog", "Music", "Effects"})
{
    // Only the name, the count and the bus names are set. busOrder keeps BusTemplate's default,
    // which the match test relies on being the natural order.
    BusTemplate t;
    t.name = name;
    t.busCount = (int)buses.size();
    for (int b = 0; b < t.busCount; b++)
        SetFixedText(t.buses[b].name, buses[(size_t)b]);
    return t;
}

void LayoutOf(std::vector<const char*> names)
{
    TrackLayout& l = eng.trackLayout;
    // Starts from a fresh TrackLayout, so slots, order or ids of an earlier layout cannot leak
    // into the new one.
    l = TrackLayout();
    l.busCount = (int)names.size();
    for (int b = 0; b < l.busCount; b++) {
        SetFixedText(l.buses[b].name, names[(size_t)b]);
        // Ids start at 20 so that an id cannot be mistaken for an index: three names get 20, 21
        // and 22, and nextBusId becomes 23. Tests that pin an event write these ids into
        // groupOverride.
        l.buses[b].busId = 20 + b;
        l.busOrder[b] = b;
    }
    l.nextBusId = 20 + l.busCount;
}

TEST(BusTemplateMenuNames, ProposesTheSmallestFreeLayoutNumber)
{
    struct Case {
        std::vector<std::string> taken;
        const char* expect;
    };
    // A gap is filled before the numbering goes on: with only "Layout 2" taken the proposal is
    // "Layout 1", and with 1 and 2 taken it is "Layout 3".
    const Case cases[] = {
        {{}, "Layout 1"},
        {{"Layout 1", "Layout 2"}, "Layout 3"},
        {{"Layout 2"}, "Layout 1"},
        {{"layout 1", "Layout 1 "}, "Layout 1"}, // byte for byte
    };
    for (const Case& c : cases) {
        std::vector<BusTemplate> list;
        for (const std::string& n : c.taken)
            list.push_back(Named(n));
        EXPECT_EQ(BusTemplateMenu::ProposeName(list), c.expect);
    }
    // The numbering has an end. With 1 to 998 all taken the proposal is the bare word, not "Layout
    // 999".
    std::vector<BusTemplate> full;
    for (int n = 1; n <= 998; n++)
        full.push_back(Named("Layout " + std::to_string(n)));
    EXPECT_EQ(BusTemplateMenu::ProposeName(full), "Layout");
}

TEST_F(BusTemplateMenuTest, MatchGoesByNamesAtOrderPositionsLastAppliedWinning)
{
    LayoutOf({"A", "B", "C"});
    eng.trackLayout.busOrder[0] = 2; // shown C, B, A
    eng.trackLayout.busOrder[2] = 0;
    // Both this one and Reordered show C, B, A: here the names are stored that way, there the
    // order {2, 1, 0} turns A, B, C round. Other has the same names but shows A, B, C, and Fewer
    // has one bus less.
    BusTemplate same = Named("Same", {"C", "B", "A"}); // natural order, same names shown
    BusTemplate reordered = Named("Reordered", {"A", "B", "C"});
    reordered.busOrder[0] = 2;
    reordered.busOrder[2] = 0;
    BusTemplate other = Named("Other", {"A", "B", "C"});
    BusTemplate fewer = Named("Fewer", {"C", "B"});
    const std::vector<BusTemplate> list = {other, fewer, same, reordered};

    EXPECT_FALSE(BusTemplateMenu::Matches(other, eng.trackLayout));
    EXPECT_FALSE(BusTemplateMenu::Matches(fewer, eng.trackLayout));
    // Indexes 2 and 3 both match, and without a last-applied name the first in the list wins.
    // Naming Reordered moves the answer to 3.
    EXPECT_EQ(BusTemplateMenu::FindMatch(list, eng.trackLayout, ""), 2);
    EXPECT_EQ(BusTemplateMenu::FindMatch(list, eng.trackLayout, "Reordered"), 3);
    EXPECT_EQ(BusTemplateMenu::FindMatch(list, eng.trackLayout, "Other"), 2); // not a match: ignored

    // Order entries out of range stand for their own position.
    eng.trackLayout.busOrder[0] = 99;
    eng.trackLayout.busOrder[2] = -1;
    // The order {99, 1, -1} reads as 0, 1, 2, so the layout now shows A, B, C and Other at index 0
    // is the match.
    EXPECT_EQ(BusTemplateMenu::FindMatch(list, eng.trackLayout, ""), 0);
    EXPECT_EQ(BusTemplateMenu::FindMatch({}, eng.trackLayout, ""), -1);
}

TEST_F(BusTemplateMenuTest, DefaultEntryFollowsTheMatch)
{
    LayoutOf({"A", "B"});
    // X comes first and does not match, so an answer that merely took the first entry would fail.
    // One and Two are equal on purpose.
    g_busTemplates = {Named("X", {"Q"}), Named("One", {"A", "B"}), Named("Two", {"A", "B"})};
    using E = BusTemplateMenu::DefaultEntry;
    const int writes = g_busTemplateStoreWrites;

    EXPECT_EQ(BusTemplateMenu::DefaultEntryFor(g_busTemplates, eng.trackLayout, "", ""), E::Set);
    // DefaultEntryFor only judges the values it is handed, while ChooseDefaultEntry reads the
    // globals and acts on them. With no default set it stores the matching template's name.
    ASSERT_TRUE(BusTemplateMenu::ChooseDefaultEntry());
    EXPECT_EQ(g_defaultBusTemplate, "One");
    EXPECT_EQ(BusTemplateMenu::DefaultEntryFor(g_busTemplates, eng.trackLayout, g_defaultBusTemplate, ""), E::Clear);
    // Two identical layouts: the last applied one is the match, so "One" is not it.
    EXPECT_EQ(BusTemplateMenu::DefaultEntryFor(g_busTemplates, eng.trackLayout, "One", "Two"), E::Set);
    // "Two" was passed above as an argument only. The global last-applied name is still empty, so
    // One is both match and default, and choosing the entry again clears it.
    ASSERT_TRUE(BusTemplateMenu::ChooseDefaultEntry());
    EXPECT_TRUE(g_defaultBusTemplate.empty());
    EXPECT_EQ(g_busTemplateStoreWrites, writes + 2);

    // No template shows A, Z, so the entry is unavailable even though a default name is given, and
    // a refused choice does not touch the store.
    LayoutOf({"A", "Z"});
    EXPECT_EQ(BusTemplateMenu::DefaultEntryFor(g_busTemplates, eng.trackLayout, "One", "One"), E::Unavailable);
    EXPECT_FALSE(BusTemplateMenu::ChooseDefaultEntry());
    EXPECT_EQ(g_busTemplateStoreWrites, writes + 2);
}

TEST_F(BusTemplateMenuTest, SavingReplacesInPlaceOrAppendsAndWritesOnce)
{
    LayoutOf({"Dia", "Mus"});
    g_busTemplates = {Named("Layout 1"), Named("Layout 2")};
    int writes = g_busTemplateStoreWrites;

    // An empty name is refused before anything changes: same list, no store write.
    EXPECT_FALSE(BusTemplateMenu::SaveCurrentAs(""));
    EXPECT_EQ(g_busTemplates.size(), 2u);
    EXPECT_EQ(g_busTemplateStoreWrites, writes);

    // Named gave "Layout 1" three buses, so a count of 2 afterwards proves that the contents were
    // replaced and not just the name kept. Saving also records the name as last applied.
    ASSERT_TRUE(BusTemplateMenu::SaveCurrentAs("Layout 1"));
    ASSERT_EQ(g_busTemplates.size(), 2u);
    EXPECT_EQ(g_busTemplates[0].name, "Layout 1");
    EXPECT_EQ(g_busTemplates[0].busCount, 2);
    EXPECT_STREQ(g_busTemplates[0].buses[1].name, "Mus");
    EXPECT_EQ(g_lastAppliedBusTemplate, "Layout 1");
    EXPECT_EQ(g_busTemplateStoreWrites, writes + 1);

    // An unknown name goes to the end. Layout 1 and Stems now hold the same two buses, so it takes
    // the last-applied name to make the match below 2 instead of 0.
    ASSERT_TRUE(BusTemplateMenu::SaveCurrentAs("Stems"));
    ASSERT_EQ(g_busTemplates.size(), 3u);
    EXPECT_EQ(g_busTemplates[2].name, "Stems");
    EXPECT_EQ(g_busTemplateStoreWrites, writes + 2);
    // The saved layout is now the match, so it can become the default.
    EXPECT_EQ(BusTemplateMenu::FindMatch(g_busTemplates, eng.trackLayout, g_lastAppliedBusTemplate), 2);
}

TEST_F(BusTemplateMenuTest, DeletingTheDefaultClearsIt)
{
    g_busTemplates = {Named("A"), Named("B")};
    g_defaultBusTemplate = "B";
    const int writes = g_busTemplateStoreWrites;

    // Valid indexes are 0 and 1 here. One past the end and -1 are both refused, and neither adds
    // to the write count checked at the end.
    EXPECT_FALSE(BusTemplateMenu::DeleteAt(2));
    EXPECT_FALSE(BusTemplateMenu::DeleteAt(-1));
    // Removing A moves B from index 1 to 0. The default is kept by name, so it survives the shift,
    // and the next DeleteAt(0) removes B and the default with it in a single write.
    ASSERT_TRUE(BusTemplateMenu::DeleteAt(0));
    EXPECT_EQ(g_defaultBusTemplate, "B");
    ASSERT_TRUE(BusTemplateMenu::DeleteAt(0));
    EXPECT_TRUE(g_defaultBusTemplate.empty());
    EXPECT_TRUE(g_busTemplates.empty());
    EXPECT_EQ(g_busTemplateStoreWrites, writes + 2);
}

TEST(BusTemplateMenuNames, ReflowMessageSingularAndPlural)
{
    // No re-flowed sounds means an empty message, which agrees with the apply test below, where
    // such an apply leaves the status line blank.
    EXPECT_EQ(BusTemplateMenu::ReflowMessage(0), "");
    EXPECT_EQ(BusTemplateMenu::ReflowMessage(1),
              "1 pinned sound re-flowed to Auto (bus name not in this layout) - Undo restores everything");
    EXPECT_EQ(BusTemplateMenu::ReflowMessage(2),
              "2 pinned sounds re-flowed to Auto (bus name not in this layout) - Undo restores everything");
}

TEST_F(BusTemplateMenuTest, ApplyingShowsTheReflowAndNeverWritesTheStore)
{
    LayoutOf({"A", "B", "C"});
    eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
    // The override holds a bus id, not an index: LayoutOf gave the third bus 20 + 2 = 22.
    eng.events[0].groupOverride = 22; // chose C
    g_busTemplates = {Named("AB", {"A", "B"})};
    const int writes = g_busTemplateStoreWrites;
    const size_t steps = g_undoStack.size();

    // The return value counts the events that lost their bus. AB has no C, so the one pinned event
    // re-flows, and layout and event change together in one undo step.
    EXPECT_EQ(BusTemplateMenu::Apply(g_busTemplates[0]), 1);
    EXPECT_EQ(g_lastAppliedBusTemplate, "AB");
    EXPECT_EQ(ui.statusText, BusTemplateMenu::ReflowMessage(1));
    EXPECT_FLOAT_EQ(ui.statusSeconds, 6.0f);
    EXPECT_EQ(g_undoStack.size(), steps + 1);

    // Emptied first, so that the check below shows ApplyDefault wrote no message. The event
    // already lost its pin in the apply before, hence the 0.
    ui.statusText.clear();
    EXPECT_EQ(BusTemplateMenu::ApplyDefault(), 0);
    EXPECT_TRUE(ui.statusText.empty());
    EXPECT_EQ(g_lastAppliedBusTemplate, "Default");
    const TrackLayout fresh;
    ASSERT_EQ(eng.trackLayout.busCount, fresh.busCount);
    for (int b = 0; b < fresh.busCount; b++)
        EXPECT_STREQ(eng.trackLayout.buses[b].name, fresh.buses[b].name);
    EXPECT_EQ(g_busTemplateStoreWrites, writes);

    // One step back undoes only ApplyDefault, which leaves the two buses of AB.
    ASSERT_TRUE(Undo());
    EXPECT_EQ(eng.trackLayout.busCount, 2);
}

TEST_F(BusTemplateMenuTest, EditModeDeletesOneRowPerClickAndEndsWithTheList)
{
    ImGuiHarness h;
    g_busTemplates = {Named("A"), Named("B")};
    g_defaultBusTemplate = "A";
    const auto draw = [] { DrawBusTemplateMenu(false); };
    // firstRow is a rectangle stored as left, top, right, bottom, and the click goes to its
    // middle. It must be read again after the list changes.
    const auto rowCentre = [] {
        const float* r = g_busTemplateMenuMarks.firstRow;
        return ImVec2((r[0] + r[2]) * 0.5f, (r[1] + r[3]) * 0.5f);
    };
    // The argument 1 opens the popup in edit mode; the name row test passes 2 for the name field.
    // The request takes effect in a drawn frame.
    OpenBusTemplateMenuNextFrame(1);
    h.Frame(draw);
    h.Frame(draw);
    ASSERT_TRUE(BusTemplateMenuEditMode());
    ImVec2 c = rowCentre();
    ASSERT_GT(c.x, 0.0f);
    const int writes = g_busTemplateStoreWrites;
    h.Click(c.x, c.y, draw);
    ASSERT_EQ(g_busTemplates.size(), 1u);
    EXPECT_EQ(g_busTemplates[0].name, "B");
    EXPECT_TRUE(g_defaultBusTemplate.empty());
    EXPECT_TRUE(BusTemplateMenuEditMode()); // the popup stays open
    // Draws the shortened list before measuring, so that the rectangle belongs to B, which has
    // moved up to the first row.
    h.Frame(draw);
    c = rowCentre();
    h.Click(c.x, c.y, draw);
    EXPECT_TRUE(g_busTemplates.empty());
    EXPECT_FALSE(BusTemplateMenuEditMode());
    EXPECT_EQ(g_busTemplateStoreWrites, writes + 2);

    // Edit mode ends whenever the popup is closed.
    g_busTemplates = {Named("A")};
    OpenBusTemplateMenuNextFrame(1);
    h.Frame(draw);
    ASSERT_TRUE(BusTemplateMenuEditMode());
    // Press and release get a frame apiece. Escape closes the popup, and the remaining template
    // must survive that.
    h.KeyDown(ImGuiKey_Escape);
    h.Frame(draw);
    h.KeyUp(ImGuiKey_Escape);
    h.Frame(draw);
    EXPECT_FALSE(BusTemplateMenuEditMode());
    EXPECT_EQ(g_busTemplates.size(), 1u);
}

TEST_F(BusTemplateMenuTest, NameRowSavesOnEnterOnlyWithAName)
{
    ImGuiHarness h;
    LayoutOf({"Dia", "Mus"});
    g_busTemplates = {Named("Layout 1")};
    const auto draw = [] { DrawBusTemplateMenu(false); };
    // Key down and key up are drawn in separate frames, so ImGui sees a full press and then a
    // release before the next key.
    const auto press = [&](ImGuiKey k) {
        h.KeyDown(k);
        h.Frame(draw);
        h.KeyUp(k);
        h.Frame(draw);
    };
    OpenBusTemplateMenuNextFrame(2);
    h.Frame(draw);
    h.Frame(draw);
    EXPECT_STREQ(ui.busTemplateName, "Layout 2");
    const int writes = g_busTemplateStoreWrites;
    press(ImGuiKey_Backspace); // the proposal is selected: the field empties
    press(ImGuiKey_Enter);
    EXPECT_EQ(g_busTemplates.size(), 1u);
    EXPECT_EQ(g_busTemplateStoreWrites, writes);
    // Enter left the field; open the row again (the proposal selected) and type over it.
    OpenBusTemplateMenuNextFrame(2);
    h.Frame(draw);
    h.Frame(draw);
    // The proposal is selected, so the typed text takes its place; otherwise the saved name would
    // be "Layout 2Stems".
    h.Type("Stems");
    h.Frame(draw);
    press(ImGuiKey_Enter);
    ASSERT_EQ(g_busTemplates.size(), 2u);
    EXPECT_EQ(g_busTemplates[1].name, "Stems");
    EXPECT_EQ(g_busTemplateStoreWrites, writes + 1);
}

// A REAPER project with one folder per name, each with one stereo child.
std::string FoldersProject(int count)
{
    std::string s = "<REAPER_PROJECT 0.1 \"7.0\"\n";
    for (int i = 0; i < count; i++) {
        s += "  <TRACK\n    NAME \"Bus " + std::to_string(i) + "\"\n    ISBUS 1 1\n  >\n";
        // The "2 -1" closes the folder that "1 1" opened, so the folders lie side by side instead
        // of nesting in one another.
        s += "  <TRACK\n    NAME \"child\"\n    ISBUS 2 -1\n  >\n";
    }
    return s + ">\n";
}

TEST_F(BusTemplateMenuTest, ImportReplacesTheLayoutInOneStepOrChangesNothing)
{
    const std::string dir = TestEnv::MakeScratchDir("tplimport");
    LayoutOf({"Bus 0", "Gone"});
    eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
    eng.AddEvent(2.0f, ShapeType::Spot, 0.5f);
    eng.events[0].groupOverride = 21; // chose Gone
    const TrackLayout before = eng.trackLayout;
    const size_t steps = g_undoStack.size();

    struct Refused {
        const char* file;
        std::string text;
        const char* message;
    };
    // One text for each way to be refused: tracks without a project header, a list holding only
    // comments and blanks, and 17 folders where 16 buses is the limit.
    const Refused refused[] = {
        {"noheader.rpp", "<TRACK\nNAME \"A\"\nISBUS 1 1\n>\n", "No track names found in that file"},
        {"comments.txt", "# stems\n\n#Dialog\tstereo\r\n", "No track names found in that file"},
        {"many.rpp", FoldersProject(17), "Track list needs 17 busses - the maximum is 16"},
    };
    for (const Refused& r : refused) {
        TestEnv::WriteBytes(dir + "/" + r.file, r.text);
        ui.statusText.clear();
        // A refusal returns -1, because 0 is a valid result meaning that nothing was re-flowed.
        EXPECT_EQ(BusTemplateMenu::ImportTrackList(dir + "/" + r.file), -1) << r.file;
        EXPECT_EQ(ui.statusText, r.message) << r.file;
        EXPECT_FLOAT_EQ(ui.statusSeconds, 5.0f);
        EXPECT_EQ(eng.trackLayout.busCount, before.busCount);
        EXPECT_EQ(g_undoStack.size(), steps);
    }
    EXPECT_EQ(BusTemplateMenu::ImportTrackList(dir + "/missing.rpp"), -1);

    TestEnv::WriteBytes(dir + "/reel 2.rpp", FoldersProject(2));
    // Any value other than -1 will do here; the import must reset it, as the preview was fitted to
    // the old layout.
    ui.fitPreviewHash = 77;
    // The event was pinned to Gone, id 21, and the file has no such bus, so one event goes back to
    // Auto (-1). The children become slots of their folder's bus, not buses.
    EXPECT_EQ(BusTemplateMenu::ImportTrackList(dir + "/reel 2.rpp"), 1);
    EXPECT_EQ(ui.statusText, "Imported 2 busses from the track list - declarations included (1 pinned re-flowed - Undo restores)");
    EXPECT_EQ(g_undoStack.size(), steps + 1);
    EXPECT_EQ(ui.fitPreviewHash, -1);
    const TrackLayout& l = eng.trackLayout;
    ASSERT_EQ(l.busCount, 2);
    EXPECT_STREQ(l.buses[0].name, "Bus 0");
    EXPECT_STREQ(l.buses[1].name, "Bus 1");
    EXPECT_EQ(l.buses[1].slotCount, 1);
    EXPECT_STREQ(l.buses[1].slots[0].label, "child");
    EXPECT_EQ(eng.events[0].groupOverride, -1);

    // Again: nothing re-flows, so no suffix.
    EXPECT_EQ(BusTemplateMenu::ImportTrackList(dir + "/reel 2.rpp"), 0);
    EXPECT_EQ(ui.statusText, "Imported 2 busses from the track list - declarations included");

    // Two imports succeeded, so two steps lead back to the first layout. The pin on Gone returns
    // with it.
    ASSERT_TRUE(Undo());
    ASSERT_TRUE(Undo());
    EXPECT_EQ(eng.trackLayout.busCount, 2);
    EXPECT_STREQ(eng.trackLayout.buses[1].name, "Gone");
    EXPECT_EQ(eng.events[0].groupOverride, 21);

    // A Pro Tools session text: only its track listing declares buses.
    TestEnv::WriteBytes(dir + "/session.txt", "SESSION NAME:\tReel\n\nT R A C K  L I S T I N G\nTRACK NAME:\tDX 1\n"
                                              "TRACK NAME:\tDX 2\nTRACK NAME:\tMusic (Stereo)\n\n"
                                              "M A R K E R S  L I S T I N G\nTRACK NAME:\tMarker\n");
    // DX 1 and DX 2 fold into one bus DX whose slot counts 2, and the Marker line is ignored
    // because it stands under another heading. The message is compared by its start, as a re-flow
    // suffix may follow.
    EXPECT_GE(BusTemplateMenu::ImportTrackList(dir + "/session.txt"), 0);
    EXPECT_EQ(ui.statusText.rfind("Imported 2 busses from the track list - declarations included", 0), 0u) << ui.statusText;
    ASSERT_EQ(eng.trackLayout.busCount, 2);
    EXPECT_STREQ(eng.trackLayout.buses[0].name, "DX");
    EXPECT_EQ(eng.trackLayout.buses[0].slots[0].n, 2);
    EXPECT_EQ(eng.trackLayout.buses[0].slots[0].fmt, 0);
    EXPECT_EQ(eng.trackLayout.buses[1].slots[0].fmt, 1);
}

} // namespace
