// The Project tab: bus adding, duplicating, removing (with undo), ordering,
// track groups and the usage summary; the timeline's timecode rules, sample
// rate, scale and the modified flag; and the cards on headless frames.
#include "ui/panels/ProjectTab.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/output/AudioOutput.h"
#include "export/FitPlan.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "platform/FakeAudioBackend.h"
#include "audio/cache/CacheSync.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/StandInAudio.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Theme.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

// Runs over all kMaxBuses entries and not just up to busCount, so a value a test leaves in an
// unused entry cannot show up when a later AddBus takes that entry. The values are the ones the
// tests below expect of a new bus.
void ResetBusSides()
{
    for (int b = 0; b < AudioMixerState::kMaxBuses; b++) {
        mixer.busGain[b] = 1.0f;
        mixer.busMute[b] = mixer.busSolo[b] = false;
        mixer.busReverbSend[b] = 0.2f;
        mixer.busTargetLUFS[b] = -24.0f;
        ui.busShown[b] = true;
    }
}

// Bundles the per-bus state kept outside TrackLayout, for the calls that add, copy or remove a
// bus. The tests read mixer and ui straight after such a call, so edits made through it have to
// land in those globals.
BusSides Sides() { return BusSides{mixer, ui.busShown}; }

// Counts the blocking jobs asked for instead of running them.
struct CountedJobs {
    int started = 0;
    std::string label;
    // The hook captures this, so the object must stay alive and in place while a panel call can
    // start a job. The BusyJob argument is dropped unrun: the cache is not rebuilt while one of
    // these exists.
    CountedJobs()
    {
        GetMainWindowHooks().startBusyWork = [this](const char* l, BusyJob, bool, float) {
            started++;
            label = l;
        };
    }
    // Clears the hook rather than putting an earlier one back; left set, it would point at a dead
    // object.
    ~CountedJobs() { GetMainWindowHooks().startBusyWork = nullptr; }
};

// The engine, mixer, ui and video are globals, so they are reset both before and after each test.
// Tests may then leave buses, faders or a loaded picture behind.
class ProjectTab : public testing::Test {
protected:
    void SetUp() override
    {
        ResetSessionForTest();
        ResetBusSides();
        video = VideoPlayer();
    }
    void TearDown() override
    {
        ResetSessionForTest();
        ResetBusSides();
        video = VideoPlayer();
    }
    // One event per shape choice, each with one layer on bus 0.
    static void AddEvent(ShapeType shape, int32_t groupOverride)
    {
        // The event goes in first because the result takes its index from the new size. Called on
        // an empty session, this keeps events[i] and results[i] paired, which the tests rely on.
        // groupOverride is a bus id, with -1 for the shape's home bus; the result's group is an
        // array index and keeps its default here.
        SyncEvent ev;
        ev.shape = shape;
        ev.groupOverride = groupOverride;
        eng.events.push_back(ev);
        ResultBlock r;
        r.eventIdx = (int32_t)eng.events.size() - 1;
        r.filepath = "a.wav";
        eng.results.push_back(r);
    }
};

TEST_F(ProjectTab, AddingBusesStopsAtSixteenWithDistinctColoursAndNewBusValues)
{
    TrackLayout& l = eng.trackLayout;
    // A fresh layout has three buses, so index 3 is the entry the first AddBus takes. It is
    // dirtied here to show that adding a bus resets it.
    mixer.busGain[3] = 0.3f; // left over from a removed bus
    mixer.busMute[3] = true;
    ui.busShown[3] = false;
    std::set<int> colours;
    // Seeds the set with the colours of the three starting buses, passed through the mapping so
    // that stored values and palette entries compare alike.
    for (int b = 0; b < 3; b++)
        colours.insert(Col::PickedBusColorInOrder(l.buses[b].colorIdx));
    while (l.busCount < 16) {
        // Both are read before the call: the new bus lands at the old busCount and takes the old
        // nextBusId, which then moves on by one.
        const int b = l.busCount;
        const int id = l.nextBusId;
        ASSERT_TRUE(AddBus(l, Sides()));
        EXPECT_EQ(l.buses[b].busId, id);
        EXPECT_EQ(l.nextBusId, id + 1);
        EXPECT_EQ(l.busOrder[b], b);
        EXPECT_EQ(std::string(l.buses[b].name), "Bus " + std::to_string(b + 1));
        EXPECT_FLOAT_EQ(l.buses[b].targetLUFS, -24.0f);
        EXPECT_EQ(l.buses[b].slotCount, 0);
        // insert() reports false in second for a colour already present, so this fails on the
        // first repeat. Three seeds and thirteen additions need sixteen different colours.
        EXPECT_TRUE(colours.insert(Col::PickedBusColorInOrder(l.buses[b].colorIdx)).second) << b;
    }
    EXPECT_FLOAT_EQ(mixer.busGain[3], 1.0f);
    EXPECT_FALSE(mixer.busMute[3]);
    EXPECT_FLOAT_EQ(mixer.busReverbSend[3], 0.2f);
    EXPECT_TRUE(ui.busShown[3]);
    // A refused add must change nothing at all, nextBusId included, hence the comparison of the
    // whole struct.
    const TrackLayout before = l;
    EXPECT_FALSE(AddBus(l, Sides()));
    EXPECT_EQ(0, memcmp(&before, &l, sizeof(l)));
}

TEST_F(ProjectTab, NewColourIsFirstUnusedThenByIdThen102)
{
    TrackLayout l; // 102, 105, 103 in use: palette 2, 5, 3; next in order is 1
    // Stored colours are 100 plus the palette number, so palette 1 comes back as 101. The id 4
    // plays no part while a colour is still free.
    EXPECT_EQ(PickNewColour(l, 4), 101);
    TrackLayout none;
    // With no bus in use, the first colour of the order is free, and that is palette 2.
    none.busCount = 0;
    EXPECT_EQ(PickNewColour(none, 7), 102);
    TrackLayout full;
    full.busCount = 16;
    // Uses up all sixteen colours, so the choice falls to the id modulo 16: 16 gives 0, 21 gives 5
    // and 35 gives 3, each then passed through the mapping.
    for (int b = 0; b < 16; b++)
        full.buses[b].colorIdx = 100 + b;
    for (int next : {16, 21, 35})
        EXPECT_EQ(PickNewColour(full, next), 100 + Col::PickedBusColorInOrder(next % 16)) << next;
    // A colour out of 100..115 counts through the mapping.
    l.buses[0].colorIdx = 3; // maps to palette 1
    // The first bus now counts as palette 1 instead of 2. That frees palette 2, which comes first
    // in the order, so the answer changes from 101 to 102.
    EXPECT_EQ(PickNewColour(l, 4), 102);
}

TEST_F(ProjectTab, DuplicateCutsTheNameAndCopiesLevelsButNotMuteOrFit)
{
    TrackLayout& l = eng.trackLayout;
    CopyText(l.buses[1].name, "abcdefghijklmnopqrstuvwxyz1234"); // 30 characters
    // tracks is set to a non-zero value to show that the copy starts again at 0, while the track
    // group set on the next line is carried over.
    l.buses[1].tracks = 5;
    l.buses[1].slotCount = 1;
    mixer.busGain[1] = 0.5f;
    mixer.busMute[1] = mixer.busSolo[1] = true;
    mixer.busReverbSend[1] = 0.7f;
    mixer.busTargetLUFS[1] = -30.0f;
    ASSERT_TRUE(DuplicateBus(l, 1, Sides()));
    EXPECT_EQ(l.busCount, 4);
    // The first 24 characters are kept and the five of " copy" added, 29 in all, so the suffix
    // survives the cut.
    EXPECT_STREQ(l.buses[3].name, "abcdefghijklmnopqrstuvwx copy");
    EXPECT_EQ(l.buses[3].tracks, 0);
    EXPECT_EQ(l.buses[3].slotCount, 1);
    // The copy gets a fresh id from the counter, not that of its source; homes and event overrides
    // refer to buses by id, so a shared one would be ambiguous.
    EXPECT_EQ(l.buses[3].busId, 3);
    EXPECT_NE(l.buses[3].colorIdx, l.buses[1].colorIdx);
    EXPECT_FLOAT_EQ(mixer.busGain[3], 0.5f);
    EXPECT_FLOAT_EQ(mixer.busReverbSend[3], 0.7f);
    EXPECT_FLOAT_EQ(mixer.busTargetLUFS[3], -30.0f);
    EXPECT_FALSE(mixer.busMute[3] || mixer.busSolo[3]);

    while (l.busCount < 16)
        AddBus(l, Sides());
    const TrackLayout full = l;
    EXPECT_FALSE(DuplicateBus(l, 0, Sides()));
    EXPECT_EQ(0, memcmp(&full, &l, sizeof(l)));
}

TEST_F(ProjectTab, RemovingAHomeBusMovesHomesEventsAndLayers)
{
    TrackLayout& l = eng.trackLayout;
    AddBus(l, Sides()); // four buses, ids 0..3
    // Display order differs from array order on purpose: the new homes are picked by display
    // order, and with the two alike a mix-up would not show.
    l.busOrder[0] = 3; // shown 3, 1, 0, 2
    l.busOrder[1] = 1;
    l.busOrder[2] = 0;
    l.busOrder[3] = 2;
    const int32_t gone = l.buses[1].busId;
    l.shapeHome[(int)ShapeType::Spot] = gone;
    l.shapeHome[(int)ShapeType::Fill] = gone;
    l.shapeHome[(int)ShapeType::Bloom] = l.buses[3].busId;
    AddEvent(ShapeType::Spot, gone);               // chose the bus: falls back to Spot's new home
    AddEvent(ShapeType::Bloom, l.buses[2].busId);   // chose another bus: stays
    AddEvent(ShapeType::Fill, -1);                  // by home
    // Marks the two buses behind the removed one, so the shift of their faders to indexes 1 and 2
    // can be told apart.
    mixer.busGain[2] = 0.25f;
    mixer.busGain[3] = 0.5f;

    ASSERT_TRUE(RemoveBus(eng, 1, Sides()));
    EXPECT_EQ(l.busCount, 3);
    // Old buses 2 and 3 now sit at 1 and 2, their faders with them.
    EXPECT_EQ(l.buses[1].busId, 2);
    EXPECT_EQ(l.buses[2].busId, 3);
    // The entry freed at the end of the array is cleared to id -1, so a search by id cannot find
    // the last bus twice.
    EXPECT_EQ(l.buses[3].busId, -1);
    EXPECT_FLOAT_EQ(mixer.busGain[1], 0.25f);
    EXPECT_FLOAT_EQ(mixer.busGain[2], 0.5f);
    // Display order 3, 0, 2 by id: Spot goes to the first (id 3), Fill to the last (id 2).
    EXPECT_EQ(l.shapeHome[(int)ShapeType::Spot], 3);
    EXPECT_EQ(l.shapeHome[(int)ShapeType::Fill], 2);
    // An override naming the removed bus is dropped to -1, while the Bloom event's override holds
    // id 2 and stays valid although that bus has moved from index 2 to index 1.
    EXPECT_EQ(eng.events[0].groupOverride, -1);
    EXPECT_EQ(eng.events[1].groupOverride, 2);
    // group is an index where overrides and homes are ids. After the removal id 2 sits at index 1
    // and id 3 at index 2, which gives the three values here.
    EXPECT_EQ(eng.results[0].group, 2); // id 3
    EXPECT_EQ(eng.results[1].group, 1); // id 2
    EXPECT_EQ(eng.results[2].group, 1); // id 2

    // The last bus stays.
    ASSERT_TRUE(RemoveBus(eng, 0, Sides()));
    // Three buses are left after the first removal; taking index 0 twice more brings the count to
    // one, where the next call is refused.
    ASSERT_TRUE(RemoveBus(eng, 0, Sides()));
    ASSERT_EQ(l.busCount, 1);
    EXPECT_FALSE(RemoveBus(eng, 0, Sides()));
    EXPECT_EQ(l.busCount, 1);
}

// Mend: the per-bus arrays are not part of undo; they follow their buses by id.
TEST_F(ProjectTab, UndoAfterRemoveRestoresEachBusWithItsOwnFader)
{
    TrackLayout& l = eng.trackLayout;
    AddBus(l, Sides());
    // Four different gains, with sends 0.5 above them, so a fader that returns to the wrong bus
    // cannot match by chance.
    const float gains[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    for (int b = 0; b < 4; b++) {
        mixer.busGain[b] = gains[b];
        mixer.busReverbSend[b] = gains[b] + 0.5f;
    }
    mixer.busMute[2] = true;
    mixer.busSolo[3] = true;
    AddEvent(ShapeType::Spot, l.buses[1].busId);
    const TrackLayout before = l;

    // The snapshot has to be taken before the removal, since Undo goes back to the state at this
    // call.
    PushUndo();
    ASSERT_TRUE(RemoveBus(eng, 1, Sides()));
    ASSERT_TRUE(Undo());
    EXPECT_EQ(0, memcmp(&before, &l, sizeof(l)));
    EXPECT_EQ(eng.events[0].groupOverride, 1);
    EXPECT_EQ(eng.results[0].group, 0); // as it was before the removal
    for (int b = 0; b < 4; b++) {
        EXPECT_FLOAT_EQ(mixer.busGain[b], gains[b]) << b;
        EXPECT_FLOAT_EQ(mixer.busReverbSend[b], gains[b] + 0.5f) << b;
    }
    EXPECT_TRUE(mixer.busMute[2]);
    EXPECT_TRUE(mixer.busSolo[3]);
    // The flags must come back on their own buses only: mute on bus 2, solo on bus 3, with nothing
    // spread to the entries they passed through while bus 1 was gone.
    EXPECT_FALSE(mixer.busMute[1] || mixer.busSolo[1] || mixer.busMute[3]);

    // Redo removes it again, and the others keep their faders.
    ASSERT_TRUE(Redo());
    // Old buses 2 and 3 are at indexes 1 and 2 again, so their gains 0.3 and 0.4 and the mute of
    // old bus 2 move down by one.
    EXPECT_FLOAT_EQ(mixer.busGain[1], 0.3f);
    EXPECT_FLOAT_EQ(mixer.busGain[2], 0.4f);
    EXPECT_TRUE(mixer.busMute[1]);
}

TEST_F(ProjectTab, ReorderMovesOneEntryAndDropsOnItselfDoNothing)
{
    struct Case {
        int drop, drag, target;
    } cases[] = {
        {0, 0, -1}, {1, 0, -1}, // its own slot and the one just below
        {2, 0, 1},  {3, 0, 2},  {0, 2, 0}, {1, 2, 1}, {3, 2, -1}, {4, 0, -1},
    };
    // drop is a gap between cards, from 0 above the first to 3 below the last, and target is the
    // final position. A gap below the dragged card loses one because the card leaves its place
    // first: gap 3 with card 0 gives 2, while gap 0 with card 2 stays 0. Gap 4 lies past the end
    // and gives -1.
    for (const Case& c : cases)
        EXPECT_EQ(DropTarget(c.drop, c.drag, 3), c.target) << c.drop << " " << c.drag;

    const float middles[3] = {10, 30, 50};
    // The slot is the number of card middles above the mouse: none above 5, two (10 and 30) above
    // 31, all three above 99.
    EXPECT_EQ(DropSlot(middles, 3, 5), 0);
    EXPECT_EQ(DropSlot(middles, 3, 31), 2);
    EXPECT_EQ(DropSlot(middles, 3, 99), 3);

    TrackLayout l;
    // The layout is local, but Sides() still refers to the global mixer and ui, so entry 3 of
    // those is written too; TearDown resets it.
    AddBus(l, Sides());
    // The entry is taken out and put back at its final position: 0 1 2 3 becomes 1 2 0 3. The next
    // move takes the 3 at the end to the front, giving 3 1 2 0.
    ASSERT_TRUE(MoveOrder(l, 0, 2));
    EXPECT_EQ(std::vector<int>(l.busOrder, l.busOrder + 4), (std::vector<int>{1, 2, 0, 3}));
    ASSERT_TRUE(MoveOrder(l, 3, 0));
    EXPECT_EQ(std::vector<int>(l.busOrder, l.busOrder + 4), (std::vector<int>{3, 1, 2, 0}));
    EXPECT_FALSE(MoveOrder(l, 1, 1));
    // Four entries have positions 0 to 3, so 4 is refused and not clamped to the last.
    EXPECT_FALSE(MoveOrder(l, 1, 4));
}

TEST_F(ProjectTab, TrackGroupsClampCopyTheLastAndRemove)
{
    for (auto [in, out] : {std::pair{0, 1}, {1, 1}, {32, 32}, {33, 32}, {-5, 1}})
        EXPECT_EQ(ClampGroupCount(in), out);
    TrackLayout::Bus bus;
    // With no group to copy, the first one gets the defaults of count 2 and format 1, which the
    // summary shows as "2 x stereo".
    ASSERT_TRUE(AddTrackGroup(bus));
    EXPECT_EQ(bus.slots[0].n, 2);
    EXPECT_EQ(bus.slots[0].fmt, 1);
    bus.slots[0].n = 5;
    bus.slots[0].fmt = 2;
    CopyText(bus.slots[0].label, "dialog");
    ASSERT_TRUE(AddTrackGroup(bus));
    EXPECT_EQ(bus.slots[1].n, 5);
    EXPECT_EQ(bus.slots[1].fmt, 2);
    EXPECT_STREQ(bus.slots[1].label, "dialog");
    while (bus.slotCount < 8)
        AddTrackGroup(bus);
    EXPECT_FALSE(AddTrackGroup(bus));
    // Marks the second group, so its move into entry 0 is visible after the first is removed.
    bus.slots[1].n = 9;
    ASSERT_TRUE(RemoveTrackGroup(bus, 0));
    EXPECT_EQ(bus.slotCount, 7);
    EXPECT_EQ(bus.slots[0].n, 9);
    EXPECT_EQ(bus.slots[7].n, 2); // the freed group is back at its defaults
    // Index 7 still lies inside the array but is past the seven groups in use, so there is nothing
    // to remove.
    EXPECT_FALSE(RemoveTrackGroup(bus, 7));
}

TEST_F(ProjectTab, SummaryReadsGroupsAndUsage)
{
    TrackLayout l;
    // A bus without track groups reads "Auto" with an empty tooltip. A null plan is allowed, and
    // once there are groups it counts as 0 used.
    EXPECT_EQ(BusSummary(l, 0, nullptr).text, "Auto");
    EXPECT_EQ(BusSummary(l, 0, nullptr).tooltip, "");

    l.buses[0].slotCount = 1;
    EXPECT_EQ(BusSummary(l, 0, nullptr).text, "2 x stereo,  0 used");

    TrackLayout::Bus& b = l.buses[1];
    b.slotCount = 3;
    // The fields are count, format and label; formats 0, 1 and 2 read as mono, stereo and 5.1.
    b.slots[0] = {1, 0, ""};
    b.slots[1] = {2, 1, ""};
    CopyText(b.slots[1].label, "crowd");
    b.slots[2] = {1, 2, ""};
    BusSummaryText s = BusSummary(l, 1, nullptr);
    EXPECT_EQ(s.text, "1 x mono, 2 x stereo, 1 x 5.1,  0 used");
    EXPECT_EQ(s.tooltip, "1 x mono\n2 x stereo,  crowd\n1 x 5.1");

    // Eight groups with long counts (as a damaged document may hold) and
    // long labels: the short text stops once it reaches 159 bytes, the
    // tooltip at 287, each after a whole part.
    TrackLayout::Bus& c = l.buses[2];
    c.slotCount = 8;
    for (int k = 0; k < 8; k++) {
        c.slots[k] = {-2000000000, 1, ""};
        CopyText(c.slots[k].label, "a label of twenty-three");
    }
    s = BusSummary(l, 2, nullptr);
    // Groups are joined by a comma and one space, the usage by a comma and two, so the first
    // double space marks the end of the groups.
    const std::string groups = s.text.substr(0, s.text.find(",  "));
    const std::string part = "-2000000000 x stereo";
    // One part is 20 bytes, 22 with its separator. Seven parts make 152 bytes, still under 159, so
    // an eighth is added and the text ends at 174. The remainder check, 174 % 22 = 20, shows that
    // the last part is whole.
    EXPECT_GE(groups.size(), kBusSummaryStop);
    EXPECT_LT(groups.size() - (part.size() + 2), kBusSummaryStop);
    EXPECT_EQ(groups.size() % (part.size() + 2), part.size());
    const std::string line = part + ",  a label of twenty-three";
    // A line is 46 bytes, 47 with its break. Six lines make 281 bytes, under 287, so a seventh is
    // added for 328 and the eighth group is left out.
    EXPECT_GE(s.tooltip.size(), kBusTooltipStop);
    EXPECT_LT(s.tooltip.size() - (line.size() + 1), kBusTooltipStop);
}

TEST_F(ProjectTab, SummaryCountsUsedFoldsAndOutFromThePreview)
{
    TrackLayout l;
    l.buses[0].slotCount = 1;
    FitPlan plan;
    // Adds one result to the preview plan. Track and role decide whether it counts as used; the
    // defaults give a layer that has a file and is not muted.
    auto add = [&](int group, int track, uint8_t role, bool file = true, bool muted = false) {
        ResultBlock r;
        r.group = group;
        r.groupTrack = track;
        r.fitRole = role;
        r.muted = muted;
        if (file)
            r.filepath = "x.wav";
        plan.results.push_back(r);
    };
    add(0, 0, 0);
    add(0, 0, 0);              // same track: counted once
    add(0, 1, 0, false);       // no file
    add(0, 2, 0, true, true);  // muted
    add(0, 3, 1);              // folded member
    add(1, 4, 0);              // another bus
    // Set after the six plain layers, so the fold comp added below has an index at or past
    // layerCount.
    plan.layerCount = (int32_t)plan.results.size();
    // Only track 0 is left to count: the other results have no file, are muted, are folded away or
    // belong to another bus.
    EXPECT_EQ(BusSummary(l, 0, &plan).text, "2 x stereo,  1 used");

    add(0, 5, 2); // a fold comp with members
    FoldGroup f;
    f.compIndex = (int32_t)plan.results.size() - 1;
    // Members are indexes into plan.results; 4 is the folded member added fifth above.
    f.members = {4};
    plan.foldGroups.push_back(f);
    FoldGroup empty; // emptied by a merge: not counted
    empty.compIndex = f.compIndex;
    plan.foldGroups.push_back(empty);
    BusSummaryText s = BusSummary(l, 0, &plan);
    // The comp's own track 5 counts as used beside track 0, which gives two used and one fold.
    EXPECT_EQ(s.text, "2 x stereo,  2 used \xe2\x86\x92 1 fold");
    EXPECT_EQ(s.folds, 1);

    // Both results on track 0 are now left out, so the fold comp's track is the one still used.
    // OUT counts results and not tracks, hence 2 for a single shared track.
    plan.results[0].fitRole = 3; // left out
    plan.results[1].fitRole = 3;
    s = BusSummary(l, 0, &plan);
    EXPECT_EQ(s.text, "2 x stereo,  1 used \xe2\x86\x92 1 fold, 2 OUT");
    EXPECT_EQ(s.out, 2);
}

TEST_F(ProjectTab, ProjectRateRules)
{
    struct Case {
        float fps;
        bool drop;
        int nominal;
        bool fractional, dropFrame;
    } cases[] = {
        {29.97f, true, 30, true, true},  {29.97f, false, 30, true, false}, {59.94f, true, 60, true, true},
        {23.976f, true, 24, true, false}, {30.0f, true, 30, false, false},  {0.0f, false, 25, false, false},
        {-3.0f, false, 25, false, false}, {NAN, false, 24, false, false},
    };
    // The drop-frame wish holds only for the 30 and 60 families at their fractional rates: 23.976
    // and an exact 30 ignore it. Zero and negative rates fall back to 25, NaN to 24.
    for (const Case& c : cases) {
        const Timecode::Rate r = ProjectRate(c.fps, c.drop);
        EXPECT_EQ(r.nominal, c.nominal) << c.fps;
        EXPECT_EQ(r.fractional, c.fractional) << c.fps;
        EXPECT_EQ(r.dropFrame, c.dropFrame) << c.fps;
    }
}

TEST_F(ProjectTab, FrameRateAndDropFrameKeepTheStartLabel)
{
    char text[32];
    eng.fps = 29.97f;
    eng.dropFrame = true;
    ASSERT_TRUE(SetStartTimecodeText("01:00:00;00"));
    FormatProjectTimecode(eng.startTC, ProjectRate(eng.fps, eng.dropFrame), text, sizeof(text));
    EXPECT_STREQ(text, "01:00:00;00");
    // startTC is in seconds, so the same label stands for a different time once the counting
    // changes; this keeps the old time for the comparison below.
    const float dropSeconds = eng.startTC;

    ASSERT_TRUE(SetProjectDropFrame(false));
    FormatProjectTimecode(eng.startTC, ProjectRate(eng.fps, eng.dropFrame), text, sizeof(text));
    EXPECT_STREQ(text, "01:00:00:00");
    // Drop-frame skips two labels a minute except in every tenth minute, so one hour skips 2 x 54
    // = 108. At 29.97 frames a second that is about 3.6 s, above the 3 s asked for.
    EXPECT_GT(std::fabs(eng.startTC - dropSeconds), 3.0f); // 108 frames apart

    eng.fps = 24.0f;
    ASSERT_TRUE(SetStartTimecodeText("00:10:00:12"));
    // At 24 the label stands for 600.5 s and at 25 for 600.48 s; the seconds are adjusted so that
    // the label stays as typed.
    ASSERT_TRUE(SetProjectFrameRate(25.0f));
    EXPECT_EQ(eng.fps, 25.0f);
    FormatProjectTimecode(eng.startTC, ProjectRate(eng.fps, eng.dropFrame), text, sizeof(text));
    EXPECT_STREQ(text, "00:10:00:12");
}

TEST_F(ProjectTab, TimecodeFieldsFilterLettersAndIgnoreWhatDoesNotParse)
{
    ImGuiInputTextCallbackData d{};
    d.EventFlag = ImGuiInputTextFlags_CallbackCharFilter;
    for (ImWchar c : {(ImWchar)'0', (ImWchar)'9', (ImWchar)':', (ImWchar)';'}) {
        d.EventChar = c;
        // Dear ImGui keeps the character when the callback returns 0 and discards it on 1.
        EXPECT_EQ(CallbackCharFilter(&d), 0) << (char)c;
    }
    for (ImWchar c : {(ImWchar)'a', (ImWchar)'.', (ImWchar)' ', (ImWchar)0x00E9}) {
        d.EventChar = c;
        EXPECT_EQ(CallbackCharFilter(&d), 1) << (int)c;
    }

    eng.startTC = 5.0f;
    eng.totalDuration = 30.0f;
    ui.projectModified = false;
    // Each text is rejected by both fields, and the checks after the loop show that neither the
    // values nor the modified flag were touched.
    for (const char* bad : {"", "12", "ab:cd:ef:gh", "1:2"}) {
        EXPECT_FALSE(SetStartTimecodeText(bad)) << bad;
        EXPECT_FALSE(SetTimelineDurationText(bad)) << bad;
    }
    EXPECT_EQ(eng.startTC, 5.0f);
    EXPECT_EQ(eng.totalDuration, 30.0f);
    EXPECT_FALSE(ui.projectModified);

    ASSERT_TRUE(SetTimelineDurationText("00:00:00:00"));
    // Zero parses, so the edit is accepted, but the length is raised to one second: the timeline
    // cannot be empty.
    EXPECT_EQ(eng.totalDuration, 1.0f);
}

TEST_F(ProjectTab, PictureStartPastTheEndExtendsTheTimeline)
{
    eng.fps = 25.0f;
    eng.totalDuration = 60.0f;
    EXPECT_FALSE(SetPictureStartText("00:00:10:00")); // no picture
    video.loaded = true;
    video.duration = 40.0f;
    // The picture now runs from 90 s to 90 + 40 = 130 s, past the 60 s end, so the timeline grows
    // to 130. At a start of 5 s it would end at 45, which needs no change.
    ASSERT_TRUE(SetPictureStartText("00:01:30:00"));
    EXPECT_FLOAT_EQ(video.offset, 90.0f);
    EXPECT_FLOAT_EQ(eng.totalDuration, 130.0f);
    ASSERT_TRUE(SetPictureStartText("00:00:05:00")); // earlier: the timeline stays
    EXPECT_FLOAT_EQ(eng.totalDuration, 130.0f);
}

TEST_F(ProjectTab, ComboLabelsForStoredValuesNotOffered)
{
    // A value outside the offered list gets a fixed fallback label and not the nearest entry:
    // 22050 reads as 48000 Hz, and 29.9 as 24 although 29.97 is close by.
    EXPECT_STREQ(SampleRateLabel(22050), "48000 Hz");
    EXPECT_STREQ(SampleRateLabel(96000), "96000 Hz");
    EXPECT_STREQ(FrameRateLabel(29.97f), "29.97");
    EXPECT_STREQ(FrameRateLabel(29.9f), "24");
}

TEST_F(ProjectTab, ScaleRebuildsWithResultsWaitsForAJobAndIsRefusedInExport)
{
    CountedJobs jobs;
    ChooseScale(0); // no results: nothing to rebuild
    EXPECT_EQ(jobs.started, 0);
    AddEvent(ShapeType::Spot, -1);
    ChooseScale(eng.scaleType); // the current one still rebuilds
    EXPECT_EQ(jobs.started, 1);
    EXPECT_EQ(jobs.label, "Applying musical scale\xe2\x80\xa6");

    // While another job runs, the new root is stored at once and the rebuild is left as a pending
    // request instead of a second job.
    ui.busyRunning = true;
    ChooseScaleRoot(4);
    EXPECT_EQ(eng.scaleRoot, 4);
    EXPECT_EQ(jobs.started, 1);
    EXPECT_TRUE(ui.pendingCacheRebuild);
    ui.busyRunning = false;
    ui.pendingCacheRebuild = false;

    // During an export the choice is stored too, but no job is started and none is left pending.
    ui.exportRunning = true;
    ChooseScale(2);
    EXPECT_EQ(eng.scaleType, 2);
    EXPECT_EQ(jobs.started, 1);
    EXPECT_FALSE(ui.pendingCacheRebuild);
    ui.exportRunning = false;
}

TEST_F(ProjectTab, EveryStoredSettingMarksTheProjectModified)
{
    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to plain function pointers and act on the
        // globals alone. They share one session, so later cases run on the values earlier ones
        // set.
        void (*edit)();
    } cases[] = {
        {"frame rate", [] { SetProjectFrameRate(25.0f); }},
        {"drop frame", [] { eng.fps = 29.97f; SetProjectDropFrame(true); }},
        {"start", [] { SetStartTimecodeText("00:00:01:00"); }},
        {"duration", [] { SetTimelineDurationText("00:01:00:00"); }},
        {"picture start", [] { video.loaded = true; SetPictureStartText("00:00:01:00"); }},
        {"scale", [] { ChooseScale(1); }},
        {"root", [] { ChooseScaleRoot(3); }},
        {"sample rate", [] { ChooseProjectSampleRate(44100); }},
    };
    for (const Case& c : cases) {
        ui.projectModified = false;
        c.edit();
        EXPECT_TRUE(ui.projectModified) << c.name;
    }
    // The last case asked for 44100, and g_audioOutput is a global that outlives this test.
    g_audioOutput.mixRate = 48000;
}

// Refusing device: the project stays with the stream, no rebuild, and says so.
TEST_F(ProjectTab, RefusedSampleRateKeepsTheProjectWithTheStream)
{
    CountedJobs jobs;
    // A result must exist, or an accepted rate would start no rebuild and the job counts below
    // would show nothing.
    AddEvent(ShapeType::Spot, -1);
    // Static so that the factory lambda can set it without a capture. It does not own the backend,
    // which goes to the caller as a unique_ptr, so it must not be used after DestroyApi.
    static Platform::FakeAudioBackend* s_fake = nullptr;
    auto savedFactory = Platform::g_audioBackendFactory;
    Platform::g_audioBackendFactory = [](int api) -> std::unique_ptr<Platform::AudioBackend> {
        auto f = std::make_unique<Platform::FakeAudioBackend>();
        f->api = api == Platform::kApiUnspecified ? Platform::kApiAlsa : api;
        Platform::FakeAudioBackend::Device d;
        d.id = 0;
        d.info.name = "Speakers";
        d.info.outputChannels = 2;
        // 96000 is listed as supported and yet refused below, so the refusal comes when the stream
        // is opened and cannot be foreseen from the device list.
        d.info.sampleRates = {44100, 48000, 96000};
        f->devices = {d};
        f->refusedRates = {96000};
        s_fake = f.get();
        return f;
    };
    std::atomic<bool> playing{false};
    g_audioOutput.Init([](float* l, float* r, int n) {
        for (int i = 0; i < n; i++)
            l[i] = r[i] = 0.0f;
    }, &playing, 48000, nullptr);
    ASSERT_TRUE(g_audioOutput.running);
    ui.projectSampleRate = 48000;
    ui.projectModified = false;

    EXPECT_FALSE(ChooseProjectSampleRate(96000));
    EXPECT_EQ(ui.projectSampleRate, 48000);
    EXPECT_EQ(mixer.sampleRate.load(), 48000);
    // The backend's open rate shows that a stream at the old rate is in place after the refusal,
    // not merely that the project's number was kept.
    EXPECT_EQ(s_fake->openRate, 48000u);
    EXPECT_EQ(jobs.started, 0);
    EXPECT_FALSE(ui.projectModified);
    EXPECT_EQ(ui.statusText, "The audio device refused 96000 Hz - the project stays at 48000 Hz");
    EXPECT_EQ(g_audioOutput.status, ""); // one message, not two

    EXPECT_TRUE(ChooseProjectSampleRate(44100));
    EXPECT_EQ(ui.projectSampleRate, 44100);
    EXPECT_EQ(mixer.sampleRate.load(), 44100);
    EXPECT_EQ(jobs.started, 1);
    EXPECT_EQ(jobs.label, "Changing sample rate\xe2\x80\xa6");
    EXPECT_FALSE(ChooseProjectSampleRate(44100)); // the rate shown: nothing
    EXPECT_EQ(jobs.started, 1);

    // The stream is closed and the pointer to the local playing flag cleared before this function
    // returns, since the global output would otherwise keep an address on a dead stack frame.
    g_audioOutput.DestroyApi();
    g_audioOutput.playing = nullptr;
    Platform::g_audioBackendFactory = savedFactory;

    // No stream: the rate is simply taken; no results, no rebuild.
    eng.results.clear();
    EXPECT_TRUE(ChooseProjectSampleRate(96000));
    EXPECT_EQ(ui.projectSampleRate, 96000);
    EXPECT_EQ(mixer.sampleRate.load(), 96000);
    // Still the one job from 44100: with the results cleared there is nothing to rebuild.
    EXPECT_EQ(jobs.started, 1);
    g_audioOutput.mixRate = 48000;
    mixer.sampleRate = 48000;
}

} // namespace

namespace {

// After a bus removal the cache's blocks match what a full build gives, with
// an audio thread stand-in reading the cache throughout.
TEST_F(ProjectTab, LayoutResyncAfterRemovalMatchesAFreshBuild)
{
    const std::string dir = TestEnv::MakeScratchDir("projbus");
    const std::string a = WavFixture::WriteFloat(dir + "/a.wav", 1, 48000, 0.5, WavFixture::Sine(330.0, 48000, 0.3));
    const std::string b = WavFixture::WriteFloat(dir + "/b.wav", 1, 48000, 0.5, WavFixture::Sine(550.0, 48000, 0.05));
    TrackLayout& l = eng.trackLayout;
    AddBus(l, Sides());
    // Puts bus 3 first and bus 0 last on screen, so display order and array order differ during
    // the removal.
    l.busOrder[0] = 3;
    l.busOrder[3] = 0;
    // With normalising on and a target of -18 on one bus, each block's level gain depends on its
    // bus as well as its file, so a block left with the wrong bus's level would show up.
    eng.normalizeLUFS = true;
    l.buses[3].targetLUFS = -18.0f;
    // Ids are copied out because events refer to buses by id, while the results below take the
    // index.
    const int32_t ids[4] = {l.buses[0].busId, l.buses[1].busId, l.buses[2].busId, l.buses[3].busId};
    for (int e = 0; e < 4; e++) {
        AddEvent(e == 2 ? ShapeType::Fill : ShapeType::Spot, ids[e]);
        ResultBlock& r = eng.results[(size_t)e];
        r.filepath = e % 2 ? b : a;
        r.sourceDuration = r.duration = 0.2f;
        r.startTime = 0.1f * (float)e;
        r.group = e;
    }
    RebuildCache();
    ASSERT_EQ(mixer.blocks.size(), 4u);

    StandInAudioThread audio;
    audio.WaitForPass();
    ASSERT_TRUE(RemoveBus(eng, 1, Sides()));
    ResyncCacheToLayout();
    audio.WaitForPass();
    audio.Stop();
    EXPECT_EQ(audio.bad.load(), 0);

    struct Heard {
        int bus, track;
        float levelGain, gain;
    };
    // Keyed by uid, so the comparison does not depend on the order of blocks in the rebuilt cache.
    // The copy is needed because RebuildCache replaces what is being compared.
    std::map<int32_t, Heard> synced;
    for (const CachedAudio& c : mixer.blocks)
        synced[c.uid] = {c.bus, c.track, c.levelGain, c.gain};
    RebuildCache();
    ASSERT_EQ(mixer.blocks.size(), 4u);
    for (const CachedAudio& c : mixer.blocks) {
        SCOPED_TRACE(c.uid);
        // Has to stop the test here: operator[] below would insert a zeroed entry for an unknown
        // uid and compare against that.
        ASSERT_EQ(synced.count(c.uid), 1u);
        EXPECT_EQ(synced[c.uid].bus, c.bus);
        EXPECT_EQ(synced[c.uid].track, c.track);
        EXPECT_NEAR(synced[c.uid].levelGain, c.levelGain, 1e-6f);
        EXPECT_NEAR(synced[c.uid].gain, c.gain, 1e-6f);
    }
    EXPECT_EQ(eng.results[1].group, 0); // its bus went: Spot's home (id 0)
}

// The cards on headless frames. Geometry: the header line, then closed cards
// of one line each.
struct ProjectCards {
    ImGuiHarness h{ImVec2(900, 900)};
    float lineH = 0, sx = 0, sy = 0;
    std::function<void()> body = [] { DrawProjectSettingsBody(860.0f, 18.0f); };

    // Measures the line height and spacings inside a frame, where the style and font are valid,
    // and draws the cards once so that they exist before the first click.
    ProjectCards()
    {
        h.Frame([&] {
            lineH = ImGui::GetFrameHeight();
            sx = ImGui::GetStyle().ItemSpacing.x;
            sy = ImGui::GetStyle().ItemSpacing.y;
            body();
        });
    }
    // Takes a position on screen, not a bus index, and holds only while the cards above are
    // closed. With lineH 20 and sy 4 the tops are 24, 56 and 88. Position busCount gives the row
    // below the last card.
    float CardTop(int p) const { return lineH + sy + (float)p * (lineH + 2 * sy + 4); }
    ImVec2 Grip(int p) const { return ImVec2(7, CardTop(p) + lineH * 0.5f); }
    // Skips the 14 px grip and one spacing, then aims at the middle of a square one line high.
    // Name goes one square and one more spacing further, and 6 px into the text.
    ImVec2 Arrow(int p) const { return ImVec2(14 + sx + lineH * 0.5f, CardTop(p) + lineH * 0.5f); }
    ImVec2 Name(int p) const { return ImVec2(14 + 2 * sx + lineH + 6, CardTop(p) + lineH * 0.5f); }
    // Reads the flag from Dear ImGui's storage under the ids the card uses, so the ID pushed and
    // the "open" key must match the panel's. It is read before the body is drawn, so it shows the
    // state the previous frame left; a card never opened reads false.
    bool Open(int bus)
    {
        bool open = false;
        h.Frame([&] {
            ImGui::PushID(bus);
            open = ImGui::GetStateStorage()->GetBool(ImGui::GetID("open"), false);
            ImGui::PopID();
            body();
        });
        return open;
    }
    // Checked after the body, so a popup opened in this very frame counts. Any open popup gives
    // true, not just the colour one.
    bool ColoursOpen()
    {
        bool open = false;
        h.Frame([&] {
            body();
            open = !ImGui::GetCurrentContext()->OpenPopupStack.empty();
        });
        return open;
    }
};

TEST_F(ProjectTab, GripClickOpensColoursAndADragReorders)
{
    ApplyTheme(1);
    ProjectCards c;
    // A click that moves under 3 px opens the colour popup.
    c.h.MoveMouse(c.Grip(0).x, c.Grip(0).y);
    c.h.MouseDown();
    c.h.Frame(c.body);
    // One pixel each way is about 1.4 px, under the 3 px limit, and the button is released in the
    // same frame, so this remains a click.
    c.h.MoveMouse(c.Grip(0).x + 1, c.Grip(0).y + 1);
    c.h.MouseUp();
    c.h.Frame(c.body);
    EXPECT_TRUE(c.ColoursOpen());
    EXPECT_EQ(g_undoStack.size(), 0u);
    c.h.KeyDown(ImGuiKey_Escape);
    c.h.Frame(c.body);
    c.h.KeyUp(ImGuiKey_Escape);
    c.h.Frame(c.body);
    ASSERT_FALSE(c.ColoursOpen());

    // A longer move drags: the accent line shows, the release reorders.
    c.h.MoveMouse(c.Grip(0).x, c.Grip(0).y);
    c.h.Frame(c.body);
    // Counted with the mouse already on the grip, so accent drawn while idle is in the baseline
    // and the increase during the drag comes from the drop line.
    const int accentIdle = c.h.CountVertices(Col::Accent);
    c.h.MouseDown();
    c.h.Frame(c.body);
    // One line below the middle of the third card lies past every middle: slot 3, which for card 0
    // means position 2, and the order becomes 1, 2, 0.
    c.h.MoveMouse(c.Grip(2).x, c.Grip(2).y + c.lineH);
    c.h.Frame(c.body);
    EXPECT_GT(c.h.CountVertices(Col::Accent), accentIdle);
    c.h.MouseUp();
    c.h.Frame(c.body);
    const TrackLayout& l = eng.trackLayout;
    EXPECT_EQ(std::vector<int>(l.busOrder, l.busOrder + 3), (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(g_undoStack.size(), 1u);
    EXPECT_FALSE(c.ColoursOpen());

    // Dropping just below its own slot records nothing.
    c.h.MoveMouse(c.Grip(0).x, c.Grip(0).y);
    c.h.MouseDown();
    c.h.Frame(c.body);
    // Just above the middle of the second card, so slot 1, the gap directly below the dragged
    // card, for which DropTarget gives -1.
    c.h.MoveMouse(c.Grip(0).x, c.CardTop(1) + c.lineH * 0.4f);
    c.h.Frame(c.body);
    c.h.MouseUp();
    c.h.Frame(c.body);
    EXPECT_EQ(std::vector<int>(l.busOrder, l.busOrder + 3), (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(g_undoStack.size(), 1u);
}

TEST_F(ProjectTab, ArrowOpenStateFollowsTheBusNotThePosition)
{
    ProjectCards c;
    EXPECT_FALSE(c.Open(0));
    c.h.Click(c.Arrow(0).x, c.Arrow(0).y, c.body);
    EXPECT_TRUE(c.Open(0));
    EXPECT_FALSE(c.Open(1));
    // Reorders the layout directly, so the open flag can follow only through the bus's own ID. Bus
    // 0 is now last, and the bus shown first must still be closed.
    MoveOrder(eng.trackLayout, 0, 2);
    c.h.Frame(c.body);
    EXPECT_TRUE(c.Open(0));
    EXPECT_FALSE(c.Open(eng.trackLayout.busOrder[0]));
}

TEST_F(ProjectTab, DoubleClickRenamesAndAnEmptyTextKeepsTheName)
{
    ProjectCards c;
    const ImVec2 name = c.Name(0);
    // Two clicks at one spot make the double-click; the two frames after it let the text field
    // appear, take the focus and select its text before keys are sent.
    auto startRename = [&] {
        c.h.Click(name.x, name.y, c.body);
        c.h.Click(name.x, name.y, c.body);
        c.h.Frame(c.body);
        c.h.Frame(c.body);
    };
    startRename();
    c.h.Type("Foley");
    c.h.Frame(c.body);
    c.h.KeyDown(ImGuiKey_Enter);
    c.h.Frame(c.body);
    c.h.KeyUp(ImGuiKey_Enter);
    c.h.Frame(c.body);
    EXPECT_STREQ(eng.trackLayout.buses[0].name, "Foley"); // the whole old name was selected
    EXPECT_TRUE(ui.projectModified);
    EXPECT_EQ(g_undoStack.size(), 0u); // renaming records no step

    startRename();
    // The whole name is selected when renaming starts, so a single Backspace empties the field.
    c.h.KeyDown(ImGuiKey_Backspace);
    c.h.Frame(c.body);
    c.h.KeyUp(ImGuiKey_Backspace);
    c.h.Frame(c.body);
    // Focus lost: a click elsewhere stores what was typed (here nothing).
    c.h.Click(600, 880, c.body);
    c.h.Frame(c.body);
    EXPECT_STREQ(eng.trackLayout.buses[0].name, "Foley");
}

TEST_F(ProjectTab, BusesAreInertWhileAJobRunsButTheTimelineIsNot)
{
    ProjectCards c;
    ui.busyRunning = true;
    // Position 3 is the row under the three closed cards, where the control for adding a bus sits.
    const float addY = c.CardTop(3) + c.lineH * 0.5f;
    c.h.Click(30, addY, c.body);
    c.h.Click(c.Grip(0).x, c.Grip(0).y, c.body);
    EXPECT_EQ(eng.trackLayout.busCount, 3);
    EXPECT_FALSE(c.ColoursOpen());
    ui.busyRunning = false;
    // The same click now adds a bus, which proves that the earlier one hit the control and was
    // ignored because of the running job.
    c.h.Click(30, addY, c.body);
    EXPECT_EQ(eng.trackLayout.busCount, 4);
}

} // namespace
