// The cached event order, the visible events of a view, scene colours and
// scene joins.
#include "tests/support/TestSession.h"

#include "model/Engine.h"
#include "model/TrackLayout.h"
#include "model/UIState.h"
#include "ui/window/Commands.h"
#include "ui/MainWindow.h"
#include "ui/timeline/EventOrder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

struct EventOrderTest : ::testing::Test {
    void SetUp() override
    {
        ResetSessionForTest();
        g_eventsMayHaveChanged = true;
    }
    void TearDown() override
    {
        ResetSessionForTest();
        g_eventsMayHaveChanged = true;
    }
    static int Add(float time, float duration = 1.0f, float syncOffset = 0.0f)
    {
        SyncEvent ev;
        ev.time = time;
        ev.duration = duration;
        ev.syncOffset = syncOffset;
        eng.events.push_back(ev);
        return (int)eng.events.size() - 1;
    }
};

TEST_F(EventOrderTest, SortsByStartNanLastAndResortsOnlyWhenStartsChange)
{
    EXPECT_TRUE(EventsByTime().empty());
    Add(5.0f);
    Add(std::numeric_limits<float>::quiet_NaN());
    Add(3.0f, 1.0f, 0.0f);
    Add(4.0f, 2.0f, 2.0f); // starts at 2
    Add(3.0f);             // ties with event 2: by index
    EXPECT_EQ(EventsByTime(), (std::vector<int>{3, 2, 4, 0, 1}));

    const int64_t sorts = EventsByTimeSorts();
    g_eventsMayHaveChanged = false;
    EventsByTime();
    EXPECT_EQ(EventsByTimeSorts(), sorts) << "nothing may have changed";

    g_eventsMayHaveChanged = true;
    eng.events[0].gain = 0.5f;
    EventsByTime();
    EXPECT_EQ(EventsByTimeSorts(), sorts) << "a gain change keeps the order";

    eng.events[0].time = 1.0f;
    EXPECT_EQ(EventsByTime(), (std::vector<int>{0, 3, 2, 4, 1}));
    EXPECT_EQ(EventsByTimeSorts(), sorts + 1);

    eng.events[0].syncOffset = -5.0f; // start 6: the sync offset counts too
    EXPECT_EQ(EventsByTime().back(), 1);
    EXPECT_EQ(EventsByTime()[3], 0);

    // A new event changes the count even while the flag is clear.
    g_eventsMayHaveChanged = false;
    Add(0.0f);
    EXPECT_EQ(EventsByTime().front(), 5);
}

// The order after edits matches a fresh sort, whether one start moved (the
// mending pass) or every start did (past its budget, a full sort).
TEST_F(EventOrderTest, MendedOrderMatchesAFreshSort)
{
    uint32_t x = 5;
    auto next = [&x] {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        return (float)(x % 100000) / 1000.0f;
    };
    for (int i = 0; i < 500; i++)
        Add(next(), 1.0f, (i % 3) ? 0.0f : 0.5f);
    eng.events[7].time = std::numeric_limits<float>::quiet_NaN();
    auto fresh = [] {
        const std::vector<SyncEvent>& ev = eng.events.View();
        std::vector<int> o(ev.size());
        for (size_t i = 0; i < o.size(); i++)
            o[i] = (int)i;
        std::stable_sort(o.begin(), o.end(), [&](int a, int b) {
            const float sa = ev[(size_t)a].time - ev[(size_t)a].syncOffset;
            const float sb = ev[(size_t)b].time - ev[(size_t)b].syncOffset;
            return std::isnan(sb) ? !std::isnan(sa) : (!std::isnan(sa) && sa < sb);
        });
        return o;
    };
    EXPECT_EQ(EventsByTime(), fresh());
    for (int round = 0; round < 20; round++) {
        eng.events[(size_t)(round * 37 % 500)].time = next(); // one start moves
        EXPECT_EQ(EventsByTime(), fresh()) << round;
    }
    for (int i = 0; i < 500; i++)
        eng.events[(size_t)i].time = 100.0f - eng.events.View()[(size_t)i].time; // every start moves
    EXPECT_EQ(EventsByTime(), fresh());
}

TEST_F(EventOrderTest, StepEventFollowsTheCachedOrder)
{
    Add(8.0f);
    Add(2.0f);
    Add(5.0f);
    Commands::StepEvent(1);
    EXPECT_EQ(ui.selectionAnchor, 1);
    Commands::StepEvent(1);
    EXPECT_EQ(ui.selectionAnchor, 2);
    eng.events[0].time = 3.0f; // now second
    Commands::StepEvent(-1);
    EXPECT_EQ(ui.selectionAnchor, 0);
}

TEST_F(EventOrderTest, OnScreenKeepsSpansThatReachTheRange)
{
    TimelineView v;
    v.viewStart = 10.0f;
    v.viewSpan = 10.0f;
    v.trackLeft = 0.0f;
    v.trackWidth = 100.0f; // 10 px per second
    v.totalDuration = 100.0f;
    OnScreenEvents cache;
    EXPECT_TRUE(EventsOnScreen(cache, nullptr, v, 0.0f, 100.0f).empty());

    Add(9.0f, 1.0f);   // 0: ends exactly at the left edge: kept
    Add(20.1f, 1.0f);  // 1: starts one pixel right of the range: dropped
    Add(15.0f, 1.0f);  // 2: inside
    Add(5.0f, 20.0f);  // 3: covers the whole view
    Add(30.0f, 1.0f, 25.0f); // 4: starts at 5, ends at 6: dropped
    EXPECT_EQ(EventsOnScreen(cache, nullptr, v, 0.0f, 100.0f), (std::vector<int>{0, 2, 3}));

    // Candidates keep their order; stale indices are skipped.
    const std::vector<int> candidates = {3, 99, 2, -1, 1, 0};
    EXPECT_EQ(EventsOnScreen(cache, &candidates, v, 0.0f, 100.0f), (std::vector<int>{3, 2, 0}));

    // The cache answers an unchanged view without looking at the events.
    g_eventsMayHaveChanged = false;
    eng.events[2].time = 50.0f;
    EXPECT_EQ(EventsOnScreen(cache, &candidates, v, 0.0f, 100.0f), (std::vector<int>{3, 2, 0}));
    v.viewStart = 10.5f; // a changed view refilters: 0 is out, 1 comes in
    EXPECT_EQ(EventsOnScreen(cache, &candidates, v, 0.0f, 100.0f), (std::vector<int>{3, 1}));
}

TEST_F(EventOrderTest, SceneColoursByPositionOrByName)
{
    const uint32_t* pal = Col::PickedBusPalette;
    struct Case {
        const char* name;
        int index;
        uint32_t rgb;
    };
    const Case cases[] = {
        {"Scene 3", 0, pal[2]},  // the position, not the number
        {"Scene 12", 1, pal[5]},
        {"Scene 1", 9, pal[5 + 8]},
        {"", 0, pal[5]},
        {"   ", 2, pal[5]},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SceneColorOf(c.name, c.index), PackedFromRgb(c.rgb)) << c.name;
    // Names share a key when they differ in case, trailing blanks or a short
    // " (n)" tail.
    EXPECT_EQ(SceneColorOf("Night (1)", 0), SceneColorOf("night", 5));
    EXPECT_EQ(SceneColorOf("Chase (2)  ", 0), SceneColorOf("CHASE", 5));
    EXPECT_EQ(SceneColorOf("Scene 3b", 0), SceneColorOf("scene 3b", 7));
    // FNV-1a of "night (12345)": the 8-character tail stays in the key.
    uint32_t h = 0x811c9dc5u;
    for (const char* p = "night (12345)"; *p; p++)
        h = (h ^ (unsigned char)*p) * 16777619u;
    EXPECT_EQ(SceneColorOf("Night (12345)", 0), PackedFromRgb(pal[h & 15u]));
    EXPECT_EQ(PackedFromRgb(0xF45A56), 0xFF565AF4u);
}

TEST_F(EventOrderTest, ScenesJoinWithinHalfAFrame)
{
    auto scene = [](float in, float out) {
        Scene s;
        s.inTime = in;
        s.outTime = out;
        eng.scenes.push_back(s);
    };
    scene(0.0f, 10.0f);
    scene(10.02f, 20.0f);
    scene(20.0f, 30.0f);
    eng.fps = 24.0f;
    EXPECT_EQ(SceneJoinPartner(0, true), 1);
    EXPECT_EQ(SceneJoinPartner(1, false), 0);
    EXPECT_EQ(SceneJoinPartner(1, true), 2);
    EXPECT_EQ(SceneJoinPartner(0, false), -1);
    eng.fps = 0.0f; // 0.02 s: the 0.02 s gap is not joined
    EXPECT_EQ(SceneJoinPartner(0, true), -1);
    EXPECT_EQ(SceneJoinPartner(1, true), 2);
    EXPECT_EQ(SceneJoinPartner(7, true), -1);
}

} // namespace
