// The REAPER session extras gathered from the layout, the mixer, the colour
// settings, the events and the movie.
#include "ui/panels/ReaperSessionExtras.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "picture/VideoPlayer.h"
#include "tests/support/TestSession.h"
#include "ui/widgets/WeightColors.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Each test sets the global session (layout, mixer, events, results, movie), calls
// BuildRPPSessionExtras once or more and checks the plain values it returns. The fixture swaps the
// global weight colours for known ones. The members below take the old colours and the old switch
// while the fixture is constructed, which is before SetUp overwrites them, and TearDown puts them
// back.
class ReaperSessionExtrasTest : public ::testing::Test {
protected:
    uint32_t low_ = g_weightLow, mid_ = g_weightMid, high_ = g_weightHigh;
    bool byWeight_ = ui.colorByWeight;
    void SetUp() override
    {
        ResetSessionForTest();
        // Packed red in the low byte; odd steps from low to mid so a half is
        // never a whole number and truncation shows.
        g_weightLow = 0xFF302010u;  // 10 20 30
        // Each channel lies 65 above the low colour, for example 0x51 - 0x10, so the halfway value
        // is 32.5 steps up.
        g_weightMid = 0xFF716151u;  // 51 61 71
        g_weightHigh = 0xFFD0E0F0u; // F0 E0 D0
    }
    void TearDown() override
    {
        g_weightLow = low_;
        g_weightMid = mid_;
        g_weightHigh = high_;
        ui.colorByWeight = byWeight_;
        ResetSessionForTest();
    }
};

// strncpy gets one byte less than the buffer, so the last byte keeps what SyncEvent's own
// construction put there.
SyncEvent Event(ShapeType shape, const char* keywords, const char* preset = "")
{
    SyncEvent ev;
    ev.shape = shape;
    std::strncpy(ev.keywords, keywords, sizeof(ev.keywords) - 1);
    std::strncpy(ev.presetName, preset, sizeof(ev.presetName) - 1);
    return ev;
}

// A negative srcW marks the source as unmeasured; group is the index of the bus the block sits on.
ResultBlock Block(int eventIdx, int group, float weight)
{
    ResultBlock b;
    b.eventIdx = eventIdx;
    b.group = group;
    b.weight = weight; // unmeasured source: the block's own weight is its colour weight
    b.srcW = -1.0f;
    return b;
}

} // namespace

// With no buses, results or events the lists come back empty, and both volumes are unity rather
// than zero.
TEST_F(ReaperSessionExtrasTest, NoBusesGiveEmptyBusListsAndDefaults)
{
    eng.trackLayout.busCount = 0;
    const RPPSessionExtras x = BuildRPPSessionExtras();
    EXPECT_TRUE(x.busGains.empty());
    EXPECT_TRUE(x.busMutes.empty());
    EXPECT_TRUE(x.busColors.empty());
    EXPECT_TRUE(x.blockColors.empty());
    EXPECT_TRUE(x.eventNames.empty());
    EXPECT_EQ(x.masterVolume, 1.0f);
    EXPECT_TRUE(x.videoName.empty());
    EXPECT_EQ(x.videoVolume, 1.0f);
    EXPECT_FALSE(x.videoMute);
}

TEST_F(ReaperSessionExtrasTest, BusesTakeTheMixerAndPaletteUpToSixteen)
{
    TrackLayout& L = eng.trackLayout;
    L.busCount = 20; // more than a layout holds: only the first 16 count
    for (int k = 0; k < TrackLayout::kMaxBuses; k++) {
        // The numbers run backwards, 115 for bus 0 down to 100 for bus 15, so a colour taken by
        // bus index instead of colorIdx would show.
        L.buses[k].colorIdx = 100 + (15 - k);
        mixer.busGain[k] = 0.05f * (float)k;
        mixer.busMute[k] = k % 3 == 0;
    }
    // Numbers outside 100..115 go through the order table.
    L.buses[0].colorIdx = 0;  // order[0] = 2
    L.buses[1].colorIdx = 9;  // order[1] + 8 = 13
    L.buses[2].colorIdx = 23; // order[7] + 0 = 7
    mixer.masterGain = 0.7f;
    const RPPSessionExtras x = BuildRPPSessionExtras();
    // The sizes are asserted first because the checks below index up to entry 15.
    ASSERT_EQ(x.busGains.size(), 16u);
    ASSERT_EQ(x.busMutes.size(), 16u);
    ASSERT_EQ(x.busColors.size(), 16u);
    EXPECT_FLOAT_EQ(x.busGains[3], 0.15f);
    EXPECT_EQ(x.busMutes[3], 1);
    EXPECT_EQ(x.busMutes[4], 0);
    EXPECT_EQ(x.masterVolume, 0.7f);
    EXPECT_EQ(x.busColors[0], 0xF6D732u);
    EXPECT_EQ(x.busColors[1], 0x0E6BCCu);
    EXPECT_EQ(x.busColors[2], 0xED65B9u);
    EXPECT_EQ(x.busColors[3], 0x117F7Cu);  // 112: entry 12
    EXPECT_EQ(x.busColors[15], 0xF45A56u); // 100: entry 0
}

TEST_F(ReaperSessionExtrasTest, BlockColoursByWeight)
{
    ui.colorByWeight = true;
    eng.events.push_back(Event(ShapeType::Spot, "door"));
    struct Case {
        float weight;
        uint32_t want; // 0x00RRGGBB
    };
    // At 0.3 the red byte is 0x10 + 32.5, cut to 0x30; rounding would give 0x31. Weights outside
    // the ramp hold the end colours, and a negative weight gives 0, which stands for no colour.
    const Case cases[] = {
        {0.3f, 0x304050},  // halfway from low to mid, each byte truncated
        {0.05f, 0x102030}, // low
        {0.1f, 0x102030},
        {0.95f, 0xF0E0D0}, // high
        {1.5f, 0xF0E0D0},
        {-1.0f, 0},        // no weight
    };
    for (const Case& c : cases)
        eng.results.push_back(Block(0, 0, c.weight));
    const RPPSessionExtras x = BuildRPPSessionExtras();
    ASSERT_EQ(x.blockColors.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(x.blockColors[i], cases[i].want) << "weight " << cases[i].weight;
}

TEST_F(ReaperSessionExtrasTest, BlockColoursByBus)
{
    ui.colorByWeight = false;
    TrackLayout& L = eng.trackLayout;
    L.busCount = 2;
    // 100 and 103 name palette entries 0 and 3 directly, without the order table.
    L.buses[0].colorIdx = 100;
    L.buses[1].colorIdx = 103;
    eng.events.push_back(Event(ShapeType::Spot, "door"));
    eng.events.push_back(Event(ShapeType::Clip, "dialogue"));
    eng.results.push_back(Block(0, 1, 0.5f));  // bus 1
    eng.results.push_back(Block(1, 1, 0.5f));  // a clip: its own look
    eng.results.push_back(Block(0, 2, 0.5f));  // no such bus
    eng.results.push_back(Block(0, -1, 0.5f));
    eng.results.push_back(Block(7, 0, 0.5f));  // no such event: the bus counts
    const RPPSessionExtras x = BuildRPPSessionExtras();
    // The zeros are the clip, group 2 with just two buses, and group -1. The last block's event
    // index 7 doesn't exist, yet its group 0 still gives bus 0's colour.
    EXPECT_EQ(x.blockColors, (std::vector<uint32_t>{0x5ACE63, 0, 0, 0, 0xF45A56}));
}

// The name falls back in steps: the preset name, then the display name made from the keywords,
// then the name of the shape.
TEST_F(ReaperSessionExtrasTest, EventNamesPreferThePresetName)
{
    eng.events.push_back(Event(ShapeType::Spot, "door slam", "Big Door"));
    eng.events.push_back(Event(ShapeType::Spot, "door slam"));
    eng.events.push_back(Event(ShapeType::Bloom, ""));
    const RPPSessionExtras x = BuildRPPSessionExtras();
    ASSERT_EQ(x.eventNames.size(), 3u);
    EXPECT_EQ(x.eventNames[0], "Big Door");
    EXPECT_EQ(x.eventNames[1], eng.DisplayName(eng.events.View()[1]));
    // The literal pins the capitalised form as well, since the line above would also pass if
    // DisplayName itself changed.
    EXPECT_EQ(x.eventNames[1], "Door Slam");
    EXPECT_EQ(x.eventNames[2], ShapeName(ShapeType::Bloom));
}

TEST_F(ReaperSessionExtrasTest, MovieFactsOnlyWithALoadedMovieAndAPath)
{
    // Loaded flag and path are both needed; the test takes away first one and then the other.
    video.loaded = true;
    video.offset = 3600.0f;
    video.duration = 90.5f;
    mixer.refGain = 0.5f;
    mixer.refMuted = true;
    ui.videoPath = "/cut/Reel 1.mov";
    RPPSessionExtras x = BuildRPPSessionExtras();
    EXPECT_EQ(x.videoName, "Reel 1.mov");
    EXPECT_EQ(x.videoPath, "/cut/Reel 1.mov") << "the writer names the movie where it lies";
    EXPECT_EQ(x.videoStart, 3600.0);
    EXPECT_EQ(x.videoLength, 90.5);
    EXPECT_EQ(x.videoVolume, 0.5f);
    EXPECT_TRUE(x.videoMute);

    // The mixer still holds gain 0.5 and the mute here, so the defaults below show that those are
    // passed on only together with a movie.
    ui.videoPath.clear();
    x = BuildRPPSessionExtras();
    EXPECT_TRUE(x.videoName.empty());
    EXPECT_TRUE(x.videoPath.empty());
    EXPECT_FALSE(x.videoMute);
    EXPECT_EQ(x.videoVolume, 1.0f);

    ui.videoPath = "/cut/Reel 1.mov";
    video.loaded = false;
    EXPECT_TRUE(BuildRPPSessionExtras().videoName.empty());
}
