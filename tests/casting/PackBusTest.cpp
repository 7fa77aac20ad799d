#include "casting/PackBus.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"

#include <gtest/gtest.h>

namespace {

ResultBlock Block(int ev, float start, float dur, int packRow = -1, float gain = 1.0f)
{
    ResultBlock r;
    r.eventIdx = ev;
    r.startTime = start;
    r.duration = dur;
    r.packRow = (int16_t)packRow;
    r.layerGain = gain;
    r.track = 5;
    return r;
}

TEST(PackBus, EmptyBusAndTouchingBlocks)
{
    std::vector<SyncEvent> events(1);
    std::vector<ResultBlock> results = {Block(0, 0, 1)};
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
    struct Case { float overlap; int rows; } cases[] = {{0.002f, 2}, {0.0005f, 1}};
    for (const Case& c : cases) {
        std::vector<ResultBlock> results = {Block(0, 0, 1), Block(0, 1 - c.overlap, 1)};
        EXPECT_EQ(PackBus(events, results, 0), c.rows) << c.overlap;
    }
}

TEST(PackBus, HeroAndLayerCountOrder)
{
    std::vector<SyncEvent> events(2);
    events[0].hero = true;
    std::vector<ResultBlock> results;
    for (int i = 0; i < 5; i++) results.push_back(Block(1, 0, 1));
    for (int i = 0; i < 2; i++) results.push_back(Block(0, 0, 1));
    EXPECT_EQ(PackBus(events, results, 0), 7);
    EXPECT_EQ(results[5].groupTrack, 0);
    EXPECT_EQ(results[6].groupTrack, 1);
    for (int i = 0; i < 5; i++) EXPECT_EQ(results[i].groupTrack, 2 + i);
}

TEST(PackBus, EarlierStartThenLowerIndex)
{
    std::vector<SyncEvent> events(3);
    std::vector<ResultBlock> results = {Block(2, 0.5f, 1), Block(1, 0.2f, 1), Block(0, 0.5f, 1)};
    EXPECT_EQ(PackBus(events, results, 0), 3);
    EXPECT_EQ(results[1].groupTrack, 0);
    EXPECT_EQ(results[2].groupTrack, 1);
    EXPECT_EQ(results[0].groupTrack, 2);
}

TEST(PackBus, StoredRowsStayTogether)
{
    std::vector<SyncEvent> events(1);
    std::vector<ResultBlock> results = {Block(0, 0, 1, 4), Block(0, 2, 1, 4), Block(0, 4, 1, 7)};
    EXPECT_EQ(PackBus(events, results, 0), 2);
    EXPECT_EQ(results[0].groupTrack, results[1].groupTrack);
    EXPECT_NE(results[2].groupTrack, results[0].groupTrack);
}

} // namespace
