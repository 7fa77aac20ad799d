/*
 * Checks PackBus, which puts the blocks of one bus into as few rows as its first-fit rules give,
 * so that blocks in a row do not overlap. Small cases pin down single rules: the order of events,
 * the 1 ms tolerance and stored rows. QuadraticPackBus follows the same rules in the plainest way,
 * and seeded random sessions compare the two block by block. Both packers write groupTrack and
 * track into the blocks they are given, so each gets its own copy of the input.
 */
#include "casting/PackBus.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace {

ResultBlock Block(int ev, float start, float dur, int packRow = -1, float gain = 1.0f)
{
    ResultBlock r;
    r.eventIdx = ev;
    r.startTime = start;
    r.duration = dur;
    r.packRow = (int16_t)packRow;
    r.layerGain = gain;
    // A packed block ends with track -1, so a 5 left behind shows that the packer did not touch
    // it.
    r.track = 5;
    return r;
}

// The packing as first written: every fit test walks its row from the
// start. Quadratic in the layers of a bus, but plainly right; the packing
// must place every block exactly as it does.

struct RefSpan {
    float start;
    float end;
};

using RefRow = std::vector<RefSpan>; // ascending start

bool RefFits(const RefRow& row, float s, float e)
{
    // Two spans may overlap by up to 1 ms. With 0 to 1 s in the row, a block from 0.9995 fits, as
    // 1 is not above 1.0005, but one from 0.998 does not, as 1 is above 0.999.
    for (const RefSpan& sp : row) {
        // This test has to come before the one on the end: a span that starts after the block
        // always ends after its start too, and would wrongly count as an overlap.
        if (sp.start >= e - 0.001f)
            return true;
        if (sp.end > s + 0.001f)
            return false;
    }
    return true;
}

void RefInsert(RefRow& row, float s, float e)
{
    // A new span goes in front of those with the same start.
    auto it = std::find_if(row.begin(), row.end(), [s](const RefSpan& sp) { return !(sp.start < s); });
    row.insert(it, RefSpan{s, e});
}


// Returns the number of rows used, 0 for a bus without blocks. Times and gains must not be NaN:
// the comparisons below order by "not equal, then less", which is no valid order once NaN is among
// the values. Infinite values are fine.
int QuadraticPackBus(const std::vector<SyncEvent>& events, LayerList& results, int bus)
{
    std::map<int, std::vector<int>> byEvent;
    // Blocks of other buses are never looked at again and keep their rows.
    for (int i = 0; i < (int)results.size(); i++)
        if (results[i].group == bus)
            byEvent[results[i].eventIdx].push_back(i);
    if (byEvent.empty())
        return 0;

    struct EventOrder {
        int event;
        bool hero;
        size_t count;
        float earliest;
    };
    std::vector<EventOrder> order;
    order.reserve(byEvent.size());
    for (const auto& kv : byEvent) {
        EventOrder o{kv.first, false, kv.second.size(), results[kv.second[0]].startTime};
        // Blocks can name an event that does not exist, such as -1. They are packed too, but never
        // as a hero.
        o.hero = kv.first >= 0 && kv.first < (int)events.size() && events[kv.first].hero;
        for (int i : kv.second)
            o.earliest = std::min(o.earliest, results[i].startTime);
        order.push_back(o);
    }
    // Heroes go first and so get the lowest rows, then events with more layers, then earlier ones.
    // The event index is unique here and settles each tie, so the result does not hang on the
    // sort.
    std::sort(order.begin(), order.end(), [](const EventOrder& a, const EventOrder& b) {
        if (a.hero != b.hero) return a.hero;
        if (a.count != b.count) return a.count > b.count;
        if (a.earliest != b.earliest) return a.earliest < b.earliest;
        return a.event < b.event;
    });

    std::vector<RefRow> rows;
    int rowsUsed = 0;
    auto place = [&](int i, int row) {
        ResultBlock& r = results[i];
        // The callers pass rows.size() to ask for a new row.
        if (row == (int)rows.size())
            rows.emplace_back();
        RefInsert(rows[row], r.startTime, r.startTime + r.duration);
        r.groupTrack = row;
        r.track = -1;
        rowsUsed = std::max(rowsUsed, row + 1);
    };

    for (const EventOrder& o : order) {
        std::vector<int> list = byEvent[o.event];
        std::sort(list.begin(), list.end(), [&](int a, int b) {
            const ResultBlock& x = results[a];
            const ResultBlock& y = results[b];
            // Louder layers are placed first and so get the lower rows. The block index settles
            // the last tie.
            if (x.layerGain != y.layerGain) return x.layerGain > y.layerGain;
            if (x.startTime != y.startTime) return x.startTime < y.startTime;
            return a < b;
        });
        std::vector<int> stored, free;
        // Blocks with a stored row are placed before the free ones, which then fill the gaps that
        // remain.
        for (int i : list)
            (results[i].packRow >= 0 ? stored : free).push_back(i);
        std::stable_sort(stored.begin(), stored.end(), [&](int a, int b) {
            const ResultBlock& x = results[a];
            const ResultBlock& y = results[b];
            if (x.packRow != y.packRow) return x.packRow < y.packRow;
            if (x.startTime != y.startTime) return x.startTime < y.startTime;
            return a < b;
        });

        // remap leads from a stored row number to the row it got in this packing. usedByEvent
        // marks the rows that stored blocks of this event already hold. Both start empty for each
        // event, so the same packRow in two events need not end in the same row.
        std::map<int, int> remap;
        std::vector<char> usedByEvent;
        for (int i : stored) {
            const ResultBlock& r = results[i];
            const float s = r.startTime, e = r.startTime + r.duration;
            int row = -1;
            auto it = remap.find(r.packRow);
            if (it != remap.end() && RefFits(rows[it->second], s, e))
                row = it->second;
            if (row < 0) {
                // Rows already held by this event are passed over even when the time is free, so
                // that two stored rows do not merge. In StoredRowsStayTogether packRow 4 takes row
                // 0, and packRow 7 gets row 1 although 4 to 5 s is free in row 0.
                for (int k = 0; k < (int)rows.size() && row < 0; k++)
                    if (!(k < (int)usedByEvent.size() && usedByEvent[k]) && RefFits(rows[k], s, e))
                        row = k;
                if (row < 0)
                    row = (int)rows.size();
            }
            // The first block of a stored row decides where the row goes. A later one that does
            // not fit there moves elsewhere, but the ones after it still try the first choice.
            if (it == remap.end())
                remap[r.packRow] = row;
            if ((int)usedByEvent.size() <= row)
                usedByEvent.resize(row + 1, 0);
            usedByEvent[row] = 1;
            place(i, row);
        }
        for (int i : free) {
            const ResultBlock& r = results[i];
            const float s = r.startTime, e = r.startTime + r.duration;
            int row = -1;
            // Free blocks take the lowest row with room, also one that stored blocks of the same
            // event hold.
            for (int k = 0; k < (int)rows.size() && row < 0; k++)
                if (RefFits(rows[k], s, e))
                    row = k;
            place(i, row < 0 ? (int)rows.size() : row);
        }
    }
    return rowsUsed;
}

TEST(PackBus, EmptyBusAndTouchingBlocks)
{
    std::vector<SyncEvent> events(1);
    LayerList results = {Block(0, 0, 1)};
    // The only block is on bus 1, so bus 0 is empty: the result is 0 and the block keeps its
    // track.
    results[0].group = 1;
    EXPECT_EQ(PackBus(events, results, 0), 0);
    EXPECT_EQ(results[0].track, 5);

    results = {Block(0, 0, 1), Block(0, 1, 1)};
    EXPECT_EQ(PackBus(events, results, 0), 1);
    EXPECT_EQ(results[0].groupTrack, 0);
    EXPECT_EQ(results[1].groupTrack, 0);
    EXPECT_EQ(results[0].track, -1);
    EXPECT_EQ(results[1].track, -1);
}

TEST(PackBus, OverlapTolerance)
{
    std::vector<SyncEvent> events(1);
    // One overlap lies on each side of the 1 ms limit.
    struct Case { float overlap; int rows; } cases[] = {{0.002f, 2}, {0.0005f, 1}};
    for (const Case& c : cases) {
        LayerList results = {Block(0, 0, 1), Block(0, 1 - c.overlap, 1)};
        EXPECT_EQ(PackBus(events, results, 0), c.rows) << c.overlap;
    }
}

TEST(PackBus, HeroAndLayerCountOrder)
{
    std::vector<SyncEvent> events(2);
    events[0].hero = true;
    LayerList results;
    for (int i = 0; i < 5; i++) results.push_back(Block(1, 0, 1));
    for (int i = 0; i < 2; i++) results.push_back(Block(0, 0, 1));
    // All seven blocks cover the same second, so each needs its own row. The hero has only two
    // layers but still goes ahead of the five.
    EXPECT_EQ(PackBus(events, results, 0), 7);
    EXPECT_EQ(results[5].groupTrack, 0);
    EXPECT_EQ(results[6].groupTrack, 1);
    for (int i = 0; i < 5; i++) EXPECT_EQ(results[i].groupTrack, 2 + i);
}

TEST(PackBus, EarlierStartThenLowerIndex)
{
    std::vector<SyncEvent> events(3);
    // The block order runs against the event order, so the tie at 0.5 s shows that the event index
    // decides: event 0 gets row 1 although its block is the last.
    LayerList results = {Block(2, 0.5f, 1), Block(1, 0.2f, 1), Block(0, 0.5f, 1)};
    EXPECT_EQ(PackBus(events, results, 0), 3);
    EXPECT_EQ(results[1].groupTrack, 0);
    EXPECT_EQ(results[2].groupTrack, 1);
    EXPECT_EQ(results[0].groupTrack, 2);
}

TEST(PackBus, StoredRowsStayTogether)
{
    std::vector<SyncEvent> events(1);
    LayerList results = {Block(0, 0, 1, 4), Block(0, 2, 1, 4), Block(0, 4, 1, 7)};
    EXPECT_EQ(PackBus(events, results, 0), 2);
    EXPECT_EQ(results[0].groupTrack, results[1].groupTrack);
    EXPECT_NE(results[2].groupTrack, results[0].groupTrack);
}

// Random buses of every shape against the walking packer: ties in start, gain
// and layer count, touching and 1 ms overlaps on a 0.5 ms grid, zero and
// negative durations, stored rows, blocks of other buses, unknown events, and
// buses large enough that rows hold hundreds of spans.
TEST(PackBus, PlacesEveryBlockAsTheWalkingPacker)
{
    uint32_t seed = 2024;
    // A fixed seed gives the same sessions on each run, so a round named in a failure can be
    // repeated. The low 8 bits are shifted out because they repeat after few steps in a generator
    // of this kind. n must not be 0.
    auto next = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 300; round++) {
        const int eventCount = 1 + (int)next(round < 250 ? 12 : 1500);
        std::vector<SyncEvent> events((size_t)eventCount);
        for (SyncEvent& e : events)
            e.hero = next(8) == 0;
        // The first 250 rounds crowd up to 12 events into 4 s. In the large rounds the span grows
        // with the event count: 0.4 s for each event makes many rows, 4 s makes fewer and longer
        // ones.
        const float span = round < 250 ? 4.0f : (round % 2 ? 0.4f : 4.0f) * (float)eventCount;
        LayerList results;
        // The first and last index lie outside events, which brings in blocks of unknown events.
        for (int ev = -1; ev <= eventCount; ev++) {
            const int layers = ev < 0 || ev == eventCount ? (int)next(2) : 1 + (int)next(6);
            const float at = (float)next((uint32_t)(span * 2000.0f)) * 0.0005f;
            for (int l = 0; l < layers; l++) {
                // The factor is 0 in about a third of the cases, so many layers of an event start
                // at exactly the same time.
                const float start = at + (float)next(40) * 0.0005f * (float)next(3);
                const float kinds[] = {0.0f, -0.3f, 0.0005f, 0.001f, 0.0015f, 0.25f, 1.0f, 2.5f};
                const float dur = next(4) ? (float)(1 + next(4000)) * 0.0005f : kinds[next(8)];
                const int packRow = next(3) == 0 ? (int)next(4) : -1;
                const float gains[] = {1.0f, 0.5f, 0.5f, 0.25f};
                ResultBlock r = Block(ev, start, dur, packRow, gains[next(4)]);
                r.group = next(5) == 0 ? 1 : 0;
                results.push_back(r);
            }
        }
        // Shuffle so block indices do not follow events.
        for (size_t i = results.size(); i > 1; i--)
            std::swap(results[i - 1], results[next((uint32_t)i)]);
        for (int bus : {0, 1}) {
            LayerList ours = results, ref = results;
            const int a = PackBus(events, ours, bus), b = QuadraticPackBus(events, ref, bus);
            ASSERT_EQ(a, b) << "round " << round << " bus " << bus;
            for (size_t i = 0; i < results.size(); i++) {
                ASSERT_EQ(ours[i].groupTrack, ref[i].groupTrack) << "round " << round << " block " << i;
                // This also covers the blocks of the other bus, which must keep the 5 from Block.
                ASSERT_EQ(ours[i].track, ref[i].track) << "round " << round << " block " << i;
            }
        }
    }
}

// The running maximum of span ends must reach across the whole row: one long
// span, then hundreds of (negative-length) spans that fit inside it in the
// same row, then a block that overlaps only the long span.
TEST(PackBus, LongSpanStillBlocksAfterManySpans)
{
    std::vector<SyncEvent> events(3);
    events[0].hero = true;
    LayerList results = {Block(0, 0.0f, 1000.0f)};
    for (int i = 1; i <= 300; i++)
        results.push_back(Block(1, (float)i, -1.0f - (float)i));
    // The event with this block goes last, after the hero and the event with 300 layers. Its
    // neighbours in row 0 end at -1, so a look at those alone would let it in. Only the first
    // span, which ends at 1000, keeps it out.
    results.push_back(Block(2, 150.25f, 0.5f));
    EXPECT_EQ(PackBus(events, results, 0), 2);
    for (int i = 0; i <= 300; i++)
        ASSERT_EQ(results[(size_t)i].groupTrack, 0) << i;
    EXPECT_EQ(results.back().groupTrack, 1);
    LayerList ref = results;
    QuadraticPackBus(events, ref, 0);
    EXPECT_EQ(ref.back().groupTrack, 1);
}

// A document can carry NaN times or gains: every sort stays a strict weak
// ordering (NaN last) and a block starting at NaN shares the first row, as no
// span can be said to overlap it.
TEST(PackBus, NaNTimesAndGainsPackWithoutFault)
{
    std::vector<SyncEvent> events(40);
    LayerList results;
    for (int ev = 0; ev < 40; ev++) {
        // NaN falls on the start when ev divides by 3 and on the gain when it divides by 4, so
        // event 0 has both. In the second block it falls on the duration when ev divides by 5.
        results.push_back(Block(ev, ev % 3 ? (float)ev * 0.1f : NAN, 1.0f, -1, ev % 4 ? 1.0f : NAN));
        results.push_back(Block(ev, (float)ev * 0.1f, ev % 5 ? 1.0f : NAN));
    }
    // The walking packer is not run here, since its sorts need real numbers. Only the range of the
    // rows is checked, and row 0 for a start at NaN.
    const int rows = PackBus(events, results, 0);
    EXPECT_GT(rows, 0);
    for (const ResultBlock& r : results) {
        EXPECT_GE(r.groupTrack, 0);
        EXPECT_LT(r.groupTrack, rows);
        if (std::isnan(r.startTime)) {
            EXPECT_EQ(r.groupTrack, 0);
        }
    }
}

} // namespace

// Infinite starts and ends compare as numbers: the remembered answers of the
// fit tests must place such blocks exactly as the walking packer does.
TEST(PackBus, InfiniteTimesPlaceAsTheWalkingPacker)
{
    uint32_t seed = 77;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float starts[] = {-inf, inf, 0.0f, 1.0f, 2.0f};
    const float durations[] = {inf, -inf, 0.0f, 0.5f, 1.5f};
    for (int round = 0; round < 200; round++) {
        std::vector<SyncEvent> events(1 + next(40));
        LayerList results;
        for (int ev = 0; ev < (int)events.size(); ev++) {
            const float at = (float)next(400) * 0.25f;
            for (int l = 1 + (int)next(4); l > 0; l--) {
                // About one start and one duration in six come from the tables above. An infinite
                // start with the opposite infinite duration makes an end that is NaN, so the fit
                // tests meet that as well.
                const float start = next(6) == 0 ? starts[next(5)] : at + 0.25f * (float)next(4);
                const float dur = next(6) == 0 ? durations[next(5)] : 0.25f * (float)(1 + next(12));
                results.push_back(Block(ev, start, dur, next(4) == 0 ? (int)next(3) : -1));
            }
        }
        // The gains are all 1, so within an event the order rests on the stored row, the start and
        // the block index.
        LayerList ours = results, ref = results;
        ASSERT_EQ(PackBus(events, ours, 0), QuadraticPackBus(events, ref, 0)) << "round " << round;
        for (size_t i = 0; i < results.size(); i++)
            ASSERT_EQ(ours[i].groupTrack, ref[i].groupTrack) << "round " << round << " block " << i;
    }
}
