/*
 * Checks the track layout's defaults, colour order, row totals and bus removal, then the engine's
 * healing of bad times, its event labels and its density figure. Each test builds its own layouts
 * or engine and writes public fields directly before calling the method under test, so no state
 * passes from one test to the next. The healing test also pins the exact text printed to stdout,
 * so rewording a message there breaks it.
 */
#include "model/Engine.h"
#include "model/TrackLayout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace {

// NaN fails every ordered comparison, so a check such as x < 0 lets it through; the healing test
// needs it beside infinity and plain negatives.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(TrackLayout, Defaults)
{
    TrackLayout t;
    EXPECT_EQ(t.busCount, 3);
    // Ids 0 to 2 belong to the default buses, so the next new id is 3.
    EXPECT_EQ(t.nextBusId, 3);
    EXPECT_STREQ(t.buses[0].name, "FX A");
    EXPECT_STREQ(t.buses[1].name, "FX B");
    EXPECT_STREQ(t.buses[2].name, "FX C");
    EXPECT_EQ(t.buses[0].targetLUFS, -16.0f);
    EXPECT_EQ(t.buses[1].targetLUFS, -25.0f);
    EXPECT_EQ(t.buses[2].targetLUFS, -48.0f);
    EXPECT_EQ(t.buses[5].targetLUFS, -24.0f);
    // Index 5 lies past busCount, yet its fields are still defined: the id is -1 rather than the
    // index.
    EXPECT_EQ(t.buses[5].busId, -1);
    EXPECT_EQ(t.buses[2].busId, 2);
    EXPECT_EQ(t.buses[0].slots[3].n, 2);
    EXPECT_EQ(t.buses[0].slots[3].fmt, 1);
    const int homes[7] = {0, 1, 1, 2, 0, 0, 2};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(t.shapeHome[i], homes[i]);
    // The order fills all 16 places, not just the three in use, and starts as the identity.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(t.busOrder[i], i);
    // The default buses are yellow, blue and green.
    EXPECT_EQ(Col::PickedBusColor(t.buses[0].colorIdx), 0xF6D732u);
    EXPECT_EQ(Col::PickedBusColor(t.buses[1].colorIdx), 0x4999FBu);
    EXPECT_EQ(Col::PickedBusColor(t.buses[2].colorIdx), 0x5ACE63u);
}

TEST(TrackLayout, BusColorOrder)
{
    const int want[] = {2, 5, 3, 1, 6, 0, 4, 7, 10, 13, 11, 9, 14, 8, 12, 15};
    for (int c = 0; c < 16; c++)
        EXPECT_EQ(Col::PickedBusColorInOrder(c), want[c]) << c;
    // 115 is not simply wrapped: 115 % 16 is 3, whose entry is 1, yet the result is 15. 16 does
    // act like a wrap and gives the entry for 0, which is 2.
    EXPECT_EQ(Col::PickedBusColorInOrder(115), 15);
    EXPECT_EQ(Col::PickedBusColorInOrder(16), 2);
    // The cast turns a negative result into a huge unsigned number, so one comparison checks both
    // ends of 0 to 15.
    for (int c : {-1, -9, 99, 116, 1000000})
        EXPECT_LT((unsigned)Col::PickedBusColorInOrder(c), 16u) << c;
}

TEST(TrackLayout, TotalTracks)
{
    TrackLayout t;
    EXPECT_EQ(t.TotalTracks(), 0);
    t.buses[0].tracks = 2;
    t.buses[0].slotCount = 2;
    t.buses[0].slots[0].n = 2;
    t.buses[0].slots[1].n = 4;
    // Slots replace the bus's row count instead of adding to it: tracks is 2, but the total is 2 +
    // 4 = 6.
    EXPECT_EQ(t.TotalTracks(), 6);
    t.buses[1].tracks = 3; // no slots: its rows
    EXPECT_EQ(t.TotalTracks(), 9);
    t.buses[2].slotCount = 1; // slots without rows count nothing
    t.buses[2].slots[0].n = 8;
    EXPECT_EQ(t.TotalTracks(), 9);
    t.buses[3].tracks = 5; // beyond busCount
    EXPECT_EQ(t.TotalTracks(), 9);
    // Bus 3 with its 5 rows now falls inside the count and bus 0 may gain further slots, so the
    // test asks for at least 9, not an exact total.
    t.busCount = 99;
    t.buses[0].slotCount = 99;
    EXPECT_GE(t.TotalTracks(), 9); // out-of-range counts stay bounded
}

TEST(TrackLayout, UnregisterRemovedBus)
{
    TrackLayout t;
    t.busCount = 4;
    const int order[16] = {3, 1, 0, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; i++)
        t.busOrder[i] = order[i];
    t.UnregisterRemovedBus(1);
    EXPECT_EQ(t.busCount, 3);
    // Among the four live entries {3, 1, 0, 2} the removed 1 drops out and the rest close up to
    // {3, 0, 2}, while index 3 keeps its old 2. Numbers above 1 then go down by one, which gives
    // {2, 0, 1} and a leftover 1. That repeat lies beyond the new busCount of 3. Entries from
    // index 4 on change in value but not in place.
    const int want[16] = {2, 0, 1, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(t.busOrder[i], want[i]) << i;
}

// Runs the healing with stdout captured and returns what it printed. The flush moves text still in
// the stdio buffer into the capture before it is read.
std::string Sanitize(Engine& e)
{
    testing::internal::CaptureStdout();
    e.SanitizeResultTimes();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(Engine, SanitizeResultTimes)
{
    Engine e;
    ResultBlock ok;
    ok.name = "ok";
    // Zero is a legal block length, so this block must come through without a message.
    ok.duration = 0.0f;
    ResultBlock neg;
    neg.name = "neg";
    neg.duration = -2.0f;
    neg.startTime = 4.0f;
    ResultBlock bad;
    // Four fields are bad here, yet the whole block gets one message, and the good fadeOut must
    // keep its 0.2.
    bad.name = "bad";
    bad.startTime = kNaN;
    bad.duration = kInf;
    bad.sourceOffset = -kInf;
    bad.fadeIn = kNaN;
    bad.fadeOut = 0.2f;
    e.results = {ok, neg, bad};

    SyncEvent evOk;
    evOk.duration = 0.0f;
    evOk.time = 2.0f;
    SyncEvent evNeg;
    evNeg.duration = -2.0f;
    evNeg.syncOffset = 5.0f;
    SyncEvent evNan;
    evNan.time = kNaN;
    // A zero duration passes on its own, as evOk shows, but once the NaN time gets this event
    // healed its duration becomes 1 as well.
    evNan.duration = 0.0f;
    evNan.syncOffset = kInf;
    e.events = {evOk, evNeg, evNan};

    const std::string out = Sanitize(e);
    EXPECT_EQ(out,
              "[Engine] block 'neg' had a non-finite time - healed to 0\n"
              "[Engine] block 'bad' had a non-finite time - healed to 0\n"
              "[Engine] an event had a non-finite time - healed\n"
              "[Engine] an event had a non-finite time - healed\n");
    EXPECT_EQ(e.results[0].duration, 0.0f);
    EXPECT_EQ(e.results[1].duration, 0.0f);
    EXPECT_EQ(e.results[1].startTime, 4.0f);
    EXPECT_EQ(e.results[2].startTime, 0.0f);
    EXPECT_EQ(e.results[2].duration, 0.0f);
    EXPECT_EQ(e.results[2].sourceOffset, 0.0f);
    EXPECT_EQ(e.results[2].fadeIn, 0.0f);
    EXPECT_EQ(e.results[2].fadeOut, 0.2f);

    EXPECT_EQ(e.events[0].duration, 0.0f); // exactly 0 passes
    EXPECT_EQ(e.events[0].time, 2.0f);
    EXPECT_EQ(e.events[1].duration, 1.0f);
    EXPECT_EQ(e.events[1].syncOffset, 1.0f); // clamped into the new length
    EXPECT_EQ(e.events[2].time, 0.0f);
    EXPECT_EQ(e.events[2].duration, 1.0f);
    // An infinite offset goes to 0, unlike the finite 5 above, which is clamped to 1.
    EXPECT_EQ(e.events[2].syncOffset, 0.0f);

    EXPECT_EQ(Sanitize(e), ""); // healed times stay quiet
}

// A label takes up to three plain keywords, split at spaces and commas and capitalised; words
// starting with + or - are passed over. In the first case loud and soft are skipped, and heavy is
// dropped because Door Slam Wood already fills the three places. With no plain word left, a
// default event falls back to Spot.
TEST(Engine, DisplayName)
{
    Engine e;
    struct Case { const char* keywords; const char* want; };
    const Case cases[] = {
        {"+loud door, slam -soft wood heavy", "Door Slam Wood"},
        {"glass", "Glass"},
        {",,  , metal,,crash  ", "Metal Crash"},
        {"+only -modifiers", "Spot"},
        {"", "Spot"},
    };
    for (const Case& c : cases) {
        SyncEvent ev;
        CopyText(ev.keywords, c.keywords);
        EXPECT_STREQ(e.DisplayName(ev), c.want) << c.keywords;
    }

    SyncEvent bed;
    bed.shape = ShapeType::Bed;
    EXPECT_STREQ(e.DisplayName(bed), "Bed");
    UserShape us;
    CopyText(us.name, "My Swell");
    e.userShapes.push_back(us);
    bed.userShapeIdx = 0;
    EXPECT_STREQ(e.DisplayName(bed), "My Swell");
    // Index 5 is past the single user shape, so the label returns to the built-in name.
    bed.userShapeIdx = 5;
    EXPECT_STREQ(e.DisplayName(bed), "Bed");

    // Long words stop at 62 characters; the buffer is never overrun.
    SyncEvent longEv;
    std::string w(200, 'a');
    CopyText(longEv.keywords, w.c_str());
    EXPECT_EQ(strlen(e.DisplayName(longEv)), 62u);
    SyncEvent full; // keywords without a terminating NUL
    memset(full.keywords, 'b', sizeof(full.keywords));
    EXPECT_EQ(strlen(e.DisplayName(full)), 62u);

    // Four labels in a row stay valid.
    SyncEvent a, b, c, d;
    CopyText(a.keywords, "a");
    CopyText(b.keywords, "b");
    CopyText(c.keywords, "c");
    CopyText(d.keywords, "d");
    // The pointers are held across later calls, so these four results cannot share one buffer.
    // Nothing here promises that a fifth call leaves the first label intact.
    const char* la = e.DisplayName(a);
    const char* lb = e.DisplayName(b);
    const char* lc = e.DisplayName(c);
    const char* ld = e.DisplayName(d);
    EXPECT_STREQ(la, "A");
    EXPECT_STREQ(lb, "B");
    EXPECT_STREQ(lc, "C");
    EXPECT_STREQ(ld, "D");
}

TEST(Engine, SpectralDensityAt)
{
    Engine e;
    ResultBlock r;
    r.startTime = 0.0f;
    r.duration = 2.0f;
    r.weight = 0.5f;
    e.results = {r};
    // One block alone gives 0; density needs at least two blocks that overlap in time.
    EXPECT_EQ(e.SpectralDensityAt(1.0f, 2, true), 0.0f);
    e.results.push_back(r);
    EXPECT_FLOAT_EQ(e.SpectralDensityAt(1.0f, 2, true), 1.0f);
    EXPECT_EQ(e.SpectralDensityAt(1.0f, 5, true), 0.0f);
    EXPECT_EQ(e.SpectralDensityAt(1.0f, -1, true), 0.0f);
    EXPECT_EQ(e.SpectralDensityAt(2.0f, 2, true), 0.0f); // end is exclusive
    e.results[1].muted = true;
    EXPECT_EQ(e.SpectralDensityAt(1.0f, 2, true), 0.0f);
    e.results[1].muted = false;

    // The declutter offset and gain count unless plainStart.
    e.results[1].deconOffset = 5.0f;
    // The offset moves the second block from 0 to 5 seconds, away from time 1, which leaves a
    // single block and so 0.
    EXPECT_EQ(e.SpectralDensityAt(1.0f, 2, false), 0.0f);
    EXPECT_FLOAT_EQ(e.SpectralDensityAt(1.0f, 2, true), 1.0f);
    e.results[1].deconOffset = 0.0f;
    e.results[1].hasDeconGain = true;
    for (float& g : e.results[1].deconGain) g = 0.5f;
    // Halving the gain of one block halves the whole density, from 1.0 to 0.5; a plain sum of 0.5
    // and 0.25 would give 0.75.
    EXPECT_FLOAT_EQ(e.SpectralDensityAt(1.0f, 2, false), 0.5f);
    EXPECT_FLOAT_EQ(e.SpectralDensityAt(1.0f, 2, true), 1.0f);

    // Quiet layers count as nothing.
    e.results[0].layerGain = 0.0f;
    e.results[1].layerGain = 0.0f;
    EXPECT_EQ(e.SpectralDensityAt(1.0f, 2, true), 0.0f);
}

TEST(Engine, Defaults)
{
    auto e = std::make_unique<Engine>();
    EXPECT_EQ(e->totalDuration, 30.0f);
    EXPECT_EQ(e->fps, 24.0f);
    EXPECT_EQ(e->maxEventDuration, 30.0f);
    EXPECT_TRUE(e->normalizeLUFS);
    EXPECT_TRUE(e->declutter);
    EXPECT_TRUE(e->heroClearance);
    EXPECT_EQ(e->heroClearanceDb, 4.0f);
    EXPECT_EQ(e->heroClearanceLead, 0.25f);
    EXPECT_EQ(e->alloyAlgorithm, 2);
    EXPECT_EQ(e->alloyFilterBands, 10);
    // Construction alone does not count as a build, and the embedded layout starts with its own
    // three buses.
    EXPECT_FALSE(e->built);
    EXPECT_EQ(e->trackLayout.busCount, 3);
}

} // namespace
