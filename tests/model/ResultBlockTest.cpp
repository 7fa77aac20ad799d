#include "model/Engine.h"
#include "model/ResultBlock.h"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ResultBlock, NewLayerDefaultsAndUids)
{
    ResultBlock a, b;
    EXPECT_NE(a.uid, b.uid);
    EXPECT_EQ(a.weight, 0.5f);
    EXPECT_EQ(a.fadeIn, 0.01f);
    EXPECT_EQ(a.fadeOut, 0.05f);
    EXPECT_EQ(a.continuity, 0.3f);
    EXPECT_EQ(a.packRow, -1);
    EXPECT_EQ(a.srcFmt, -1);
    EXPECT_EQ(a.foldTarget, -1);
    EXPECT_EQ(a.srcW, -1.0f);
    EXPECT_EQ(a.regionPitchNote, -1);
    EXPECT_EQ(a.historyPos, -1);
    EXPECT_EQ(a.alloyParams.algorithm, 2);
    EXPECT_EQ(a.alloyParams.filterBands, 10);
    ResultBlock c = a; // copies keep the identity
    EXPECT_EQ(c.uid, a.uid);
}

ResultBlock Named(int i)
{
    ResultBlock r;
    r.name = "take" + std::to_string(i);
    r.filepath = "/lib/take" + std::to_string(i) + ".wav";
    r.sourceOffset = (float)i;
    return r;
}

TEST(ResultBlock, PushHistoryKeepsTwentyNewest)
{
    ResultBlock r;
    for (int i = 0; i < 21; i++) {
        r.name = "take" + std::to_string(i);
        r.sourceOffset = (float)i;
        r.PushHistory();
    }
    ASSERT_EQ(r.history.size(), 20u);
    EXPECT_EQ(r.history.front().name, "take1");
    EXPECT_EQ(r.history.back().name, "take20");
    EXPECT_EQ(r.historyPos, -1);
}

TEST(ResultBlock, PushHistoryAfterSteppingBackDropsLaterChoices)
{
    ResultBlock r;
    for (int i = 0; i < 6; i++) {
        r.name = "take" + std::to_string(i);
        r.PushHistory();
    }
    r.historyPos = 3;
    r.name = "new";
    r.PushHistory();
    ASSERT_EQ(r.history.size(), 4u);
    EXPECT_EQ(r.history[2].name, "take2");
    EXPECT_EQ(r.history[3].name, "new");
    EXPECT_EQ(r.historyPos, -1);

    r.historyPos = 99; // outside the list: nothing dropped
    r.PushHistory();
    EXPECT_EQ(r.history.size(), 5u);
}

TEST(ResultBlock, ApplySnapshot)
{
    ResultBlock r = Named(1);
    r.fillChunks = {{0, 100, 0}, {50, 100, 10}};
    r.muted = true;
    r.PushHistory();
    ResultBlock::LayerSnapshot same = r.history.back();
    same.fadeIn = 0.2f;
    r.ApplySnapshot(same);
    EXPECT_EQ(r.fillChunks.size(), 2u);
    EXPECT_EQ(r.fadeIn, 0.2f);
    EXPECT_FALSE(r.muted);

    ResultBlock::LayerSnapshot moved = same;
    moved.sourceOffset = 7.0f;
    moved.srcW = 0.9f;
    r.ApplySnapshot(moved);
    EXPECT_TRUE(r.fillChunks.empty());
    EXPECT_EQ(r.sourceOffset, 7.0f);
    EXPECT_EQ(r.srcW, 0.9f);

    r.fillChunks = {{0, 100, 0}};
    ResultBlock::LayerSnapshot other = moved;
    other.filepath = "/elsewhere.wav";
    r.ApplySnapshot(other);
    EXPECT_TRUE(r.fillChunks.empty());
    EXPECT_EQ(r.filepath, "/elsewhere.wav");
}

TEST(ResultBlock, FillChunkGeometry)
{
    ResultBlock r;
    r.fillChunks = {{0, 1000, 0}, {0, 1000, 200}, {0, 1000, 200}};
    float s = -1, e = -1;
    ASSERT_TRUE(r.FillChunkSpan(0, s, e));
    EXPECT_FLOAT_EQ(s, 0.0f);
    EXPECT_FLOAT_EQ(e, 900.0f / 2600.0f);
    ASSERT_TRUE(r.FillChunkSpan(1, s, e));
    EXPECT_FLOAT_EQ(s, 900.0f / 2600.0f);
    EXPECT_FLOAT_EQ(e, 1700.0f / 2600.0f);
    ASSERT_TRUE(r.FillChunkSpan(2, s, e));
    EXPECT_FLOAT_EQ(e, 1.0f);
    EXPECT_FALSE(r.FillChunkSpan(3, s, e));
    EXPECT_FALSE(r.FillChunkSpan(-1, s, e));

    struct Case { float t; int chunk; };
    const Case cases[] = {{0.5f, 1}, {0.0f, 0}, {-3.0f, 0}, {std::numeric_limits<float>::quiet_NaN(), 0},
                          {899.0f / 2600.0f, 0}, {901.0f / 2600.0f, 1}, {0.99f, 2}, {1.0f, 2}, {7.0f, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(r.FillChunkAt(c.t), c.chunk) << c.t;
    float cs = -1, ce = -1;
    EXPECT_EQ(r.FillChunkAt(0.5f, &cs, &ce), 1);
    EXPECT_FLOAT_EQ(cs, 900.0f / 2600.0f);
    EXPECT_FLOAT_EQ(ce, 1700.0f / 2600.0f);
}

TEST(ResultBlock, FillChunkDegenerate)
{
    ResultBlock r;
    float s, e;
    EXPECT_EQ(r.FillChunkAt(0.5f), -1);
    EXPECT_FALSE(r.FillChunkSpan(0, s, e));
    r.fillChunks = {{0, 1, 0}, {0, 0, 0}}; // total below 1
    r.fillChunks[0].l = 0;
    EXPECT_FALSE(r.FillChunkSpan(0, s, e));
    EXPECT_EQ(r.FillChunkAt(0.5f), -1);
    r.fillChunks = {{0, 10, 20}}; // negative total
    EXPECT_EQ(r.FillChunkAt(0.5f), -1);
    // Extreme values must not overflow.
    r.fillChunks = {{0, INT32_MAX, INT32_MIN}, {0, INT32_MAX, INT32_MIN}};
    EXPECT_TRUE(r.FillChunkSpan(1, s, e));
    EXPECT_GE(r.FillChunkAt(0.75f), 0);
}

TEST(ResultBlock, FillAlloyCurve)
{
    SyncEvent ev;
    ev.time = 10.0f;
    ev.syncOffset = 1.0f; // the event starts at 9
    ev.duration = 4.0f;
    for (int k = 0; k < 256; k++)
        ev.weight[k] = k / 255.0f;
    ev.weightOffset = 0.1f;
    ev.shape = ShapeType::Bloom;

    ResultBlock r;
    r.startTime = 8.0f; // starts a second before the event
    r.duration = 4.0f;
    Engine::FillAlloyCurve(ev, r);
    EXPECT_TRUE(r.hasAlloyW);
    EXPECT_TRUE(r.alloyIntLead);
    EXPECT_FLOAT_EQ(r.alloyW[0], 0.1f); // clamped to the first value plus the offset
    EXPECT_FLOAT_EQ(r.alloyW[31], 0.85f); // u = 3/4 -> 0.75 + 0.1
    for (int i = 1; i < 32; i++)
        EXPECT_GE(r.alloyW[i], r.alloyW[i - 1]);

    ev.shape = ShapeType::Spot;
    ev.weightOffset = 0.5f;
    r.startTime = 9.0f;
    Engine::FillAlloyCurve(ev, r);
    EXPECT_FALSE(r.alloyIntLead);
    EXPECT_EQ(r.alloyW[31], 1.0f); // clamped to 1

    ev.duration = 0.0f; // u runs over the curve unscaled
    ev.weightOffset = 0.0f;
    Engine::FillAlloyCurve(ev, r);
    EXPECT_FLOAT_EQ(r.alloyW[31], 1.0f);
    EXPECT_FLOAT_EQ(r.alloyW[0], 0.0f);

    ev.duration = 4.0f;
    r.startTime = std::numeric_limits<float>::quiet_NaN();
    Engine::FillAlloyCurve(ev, r);
    EXPECT_FLOAT_EQ(r.alloyW[5], 0.0f); // NaN position samples the start
}

} // namespace

// The gain curves live out of line: copies must not share storage, an
// assignment from a curve never written must clear the values (an undo
// restore writes layers this way), and a reader's pointer must survive an
// assignment, as it did with the inline arrays.
TEST(ResultBlock, CurvesCopyDeepAndAssignInPlace)
{
    struct Case {
        const char* what;
        bool fromStored, intoStored;
    };
    const Case cases[] = {
        {"stored into stored", true, true},
        {"stored into never written", true, false},
        {"never written into stored", false, true},
        {"never written into never written", false, false},
    };
    for (const Case& c : cases) {
        ResultBlock from, into;
        if (c.fromStored)
            from.intGain[255] = 0.25f;
        if (c.intoStored)
            into.intGain[0] = 0.75f;
        const float* reader = static_cast<const ResultBlock&>(into).intGain;
        into = from;
        const ResultBlock& got = into;
        EXPECT_EQ(got.intGain[0], 0.0f) << c.what;
        EXPECT_EQ(got.intGain[255], c.fromStored ? 0.25f : 0.0f) << c.what;
        if (c.intoStored) {
            EXPECT_EQ(got.intGain.data(), reader) << c.what;
        }
        into.intGain[255] = 0.5f; // the copy is its own
        EXPECT_EQ(static_cast<const ResultBlock&>(from).intGain[255], c.fromStored ? 0.25f : 0.0f) << c.what;
        ResultBlock copied(from);
        copied.intGain[1] = 1.0f;
        EXPECT_EQ(static_cast<const ResultBlock&>(from).intGain[1], 0.0f) << c.what;
    }

    // A list that shifts keeps every layer's curves with its layer; the layer
    // moved out of reads as never written.
    LayerList list(6);
    for (size_t i = 0; i < list.size(); i++) {
        list[i].fillGain[127] = (float)i;
        list[i].heroGain[0] = (float)i;
    }
    list.erase(list.begin() + 1, list.begin() + 3);
    list.insert(list.begin() + 1, ResultBlock());
    const float want[] = {0, 0, 3, 4, 5};
    ASSERT_EQ(list.size(), std::size(want));
    for (size_t i = 0; i < list.size(); i++) {
        const ResultBlock& r = list[i];
        EXPECT_EQ(r.fillGain[127], want[i]) << i;
        EXPECT_EQ(r.heroGain[0], want[i]) << i;
    }
    ResultBlock gone = std::move(list[4]);
    EXPECT_EQ(static_cast<const ResultBlock&>(list[4]).fillGain[127], 0.0f);
    EXPECT_EQ(static_cast<const ResultBlock&>(gone).fillGain[127], 5.0f);
}

// Render workers and the UI thread read the same layers through non-const
// references; the first read of a never-written curve allocates, and two
// such reads at once must end on one storage (run under ThreadSanitizer).
TEST(ResultBlock, FirstReadsOfACurveFromTwoThreadsShareOneStorage)
{
    for (int round = 0; round < 200; round++) {
        ResultBlock layer;
        float* seen[2] = {};
        std::thread other([&] { seen[1] = layer.deconGain.data(); });
        seen[0] = layer.deconGain.data();
        other.join();
        ASSERT_EQ(seen[0], seen[1]) << round;
        EXPECT_EQ(seen[0][31], 0.0f);
    }
}

// The alloy parts live out of line as well: reading a layer never written
// allocates nothing, copies are deep, an assignment from a layer without
// parts clears them in place (an undo restore writes layers this way), and a
// list that shifts keeps each layer's parts with it.
TEST(ResultBlock, AlloySourcesCopyDeepAndMoveWithTheirLayer)
{
    ResultBlock plain;
    EXPECT_TRUE(plain.alloyMid().filepath.empty());
    EXPECT_EQ(plain.alloyEnv().duration, 0.0f);
    EXPECT_FALSE(plain.alloySources.Stored());

    ResultBlock alloy;
    alloy.alloySources.Edit().mid = {"/s/mid.wav", "00000000000000a1", 0.5f, 1.0f, "mid"};
    alloy.alloySources.Edit().env.filepath = "/s/env.wav";
    ResultBlock copied(alloy);
    copied.alloySources.Edit().mid.filepath = "/s/other.wav";
    EXPECT_EQ(alloy.alloyMid().filepath, "/s/mid.wav");
    EXPECT_EQ(copied.alloyEnv().filepath, "/s/env.wav");

    const ResultBlock::AlloySource& reader = copied.alloyMid();
    copied = plain;
    EXPECT_EQ(&copied.alloyMid(), &reader); // cleared in place
    EXPECT_TRUE(copied.alloyMid().filepath.empty());
    EXPECT_EQ(copied.alloyMid().offset, 0.0f);
    EXPECT_TRUE(copied.alloyEnv().filepath.empty());
    copied = alloy;
    EXPECT_EQ(copied.alloyMid().name, "mid");

    LayerList list(6);
    for (size_t i = 0; i < list.size(); i++)
        list[i].alloySources.Edit().high.name = std::to_string(i);
    list.erase(list.begin() + 1, list.begin() + 3);
    list.insert(list.begin() + 1, ResultBlock());
    const char* const want[] = {"0", "", "3", "4", "5"};
    ASSERT_EQ(list.size(), std::size(want));
    for (size_t i = 0; i < list.size(); i++)
        EXPECT_EQ(list[i].alloyHigh().name, want[i]) << i;
    ResultBlock gone = std::move(list[4]);
    EXPECT_TRUE(list[4].alloyHigh().name.empty());
    EXPECT_EQ(gone.alloyHigh().name, "5");
}
