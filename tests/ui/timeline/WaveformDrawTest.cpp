/*
 * Checks how a block's peaks become drawn columns, opacities and colour weights. The column tests
 * call WaveformColumns through ColumnsOf and compare pixel values worked out by hand. The drawing
 * tests fill in a Block, draw it inside an ImGuiHarness frame and look among the drawn vertices
 * for exact colours, so an alpha value stands for a part of the picture. The BlockColour tests
 * need no frame: they put files in sfxLib and events in eng, both global, and ask
 * BlockColorWeight, while the fixture resets that state around each test.
 */
#include "ui/timeline/WaveformDraw.h"

#include "library/LibraryState.h"
#include "model/Engine.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"
#include "ui/widgets/DrawMemo.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Theme.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Entries from w on hold no result and are not initialised, so loops must stop at w.
struct Columns {
    int w = 0;
    float x0[kWaveMaxColumns], amp[kWaveMaxColumns];
};

Columns ColumnsOf(const std::vector<float>& peaks, ImVec2 size, float fadeIn = 0, float fadeOut = 0,
                  float visStart = 0, float visEnd = 1)
{
    Columns c;
    c.w = WaveformColumns(peaks.data(), (int)peaks.size(), size, fadeIn, fadeOut, visStart, visEnd, c.x0, c.amp);
    return c;
}

// With alpha at 1 and the block not muted, 100 is the body's fill, 130 its outline, 50 a fade
// slope and 20 the centre line.
ImU32 White(int a) { return IM_COL32(255, 255, 255, a); }

const ImU32 kTint = IM_COL32(40, 90, 160, 255);

// One DrawWaveform call with workable defaults, of which a test changes just the fields it is
// about. Draw needs a current ImGui window, so it has to run inside ImGuiHarness::Frame.
struct Block {
    ImVec2 pos{100, 100}, size{400, 48};
    std::vector<float> peaks = std::vector<float>(64, 0.6f);
    float fadeIn = 0, fadeOut = 0;
    bool muted = false, selected = false;
    float visStart = 0, visEnd = 1, alpha = 1;
    uint64_t key = 0;
    void Draw() const
    {
        DrawWaveform(ImGui::GetWindowDrawList(), pos, size, kTint, peaks.empty() ? nullptr : peaks.data(),
                     (int)peaks.size(), fadeIn, fadeOut, muted, visStart, visEnd, selected, alpha, key);
    }
};

} // namespace

TEST(WaveformDraw, ColumnCountFollowsLaneHeightWithinTwoTo2048)
{
    struct Case {
        float width, height;
        int columns;
    };
    // From 48 px up there is one column per pixel. Below that the density falls with height / 48,
    // but not under a third: 24 px gives 100 * 24 / 48 = 50, 16 px gives 33, and 4 px still gives
    // 33. The count is then held within 2..2048, as the 1 px and 5000 px widths show.
    const Case cases[] = {
        {100, 48, 100},  {100, 200, 100}, {100, 24, 50}, {100, 16, 33},
        {100, 4, 33},    {3, 48, 3},      {1, 48, 2},    {5000, 48, 2048},
    };
    const std::vector<float> peaks(10, 0.5f);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        Columns col = ColumnsOf(peaks, ImVec2(c.width, c.height));
        EXPECT_EQ(col.w, c.columns);
        EXPECT_FLOAT_EQ(col.x0[col.w - 1], c.width / (float)c.columns * (float)(col.w - 1));
    }
}

TEST(WaveformDraw, ZoomedInColumnsBlendNeighbouringPeaksZoomedOutTakeTheLargest)
{
    const float full = 0.44f * 48.0f;
    // Four peaks over 400 columns: a smooth envelope, no staircase.
    Columns in = ColumnsOf({0.1f, 0.9f, 0.1f, 0.5f}, ImVec2(400, 48));
    float top = 0, jump = 0;
    for (int i = 0; i < in.w; i++) {
        top = std::max(top, in.amp[i]);
        if (i > 0) jump = std::max(jump, std::fabs(in.amp[i] - in.amp[i - 1]));
    }
    EXPECT_NEAR(top, 0.9f * full, 0.01f * full);
    // Neighbouring peaks differ by 0.8 at most and 400 columns share 4 peaks, so one column
    // advances 0.01 of a peak and may change by 0.008 of full height. The 1.01 leaves room for
    // rounding.
    EXPECT_LT(jump, 0.8f * 4 / 400 * full * 1.01f);
    // A single loud peak among 1000 shows in the one column that covers it.
    std::vector<float> spike(1000, 0.1f);
    spike[505] = 1.0f;
    Columns out = ColumnsOf(spike, ImVec2(100, 48));
    for (int i = 0; i < out.w; i++) EXPECT_FLOAT_EQ(out.amp[i], (i == 50 ? 1.0f : 0.1f) * full) << i;
    // Only the visible half is spread over the columns.
    Columns half = ColumnsOf(spike, ImVec2(100, 48), 0, 0, 0.5f, 1.0f);
    // Now 500 peaks share 100 columns, five each: column 0 covers 500..504 and column 1 covers
    // 505..509, where the spike is.
    EXPECT_FLOAT_EQ(half.amp[1], full);
    EXPECT_FLOAT_EQ(half.amp[0], 0.1f * full);
}

TEST(WaveformDraw, SilenceKeepsATwoPercentEnvelopeAndFadesShapeIt)
{
    const float full = 0.44f * 48.0f;
    Columns silent = ColumnsOf(std::vector<float>(50, 0.0f), ImVec2(200, 48));
    for (int i = 0; i < silent.w; i++) EXPECT_FLOAT_EQ(silent.amp[i], 0.02f * full);
    // Fades of a fifth each over 1000 columns: column i's middle is (i + 0.5)/1000.
    Columns faded = ColumnsOf(std::vector<float>(50, 1.0f), ImVec2(1000, 48), 0.2f, 0.2f);
    struct Case {
        int column;
        float gain;
    };
    // The 2% floor applies to the peak and not to the faded result, so column 0 can go below it:
    // 0.0005 / 0.2 = 0.0025. Column 899 has its middle at 0.8995, which gives (0.1005 / 0.2)^2,
    // about 0.2525.
    const Case cases[] = {
        {0, 0.0025f},   {100, 0.5025f},          // linear fade-in
        {500, 1.0f},                              // between the fades
        {899, 0.2525f}, {949, 0.0637563f},        // quadratic fade-out: ((1 - mid)/0.2)^2
    };
    for (const Case& c : cases) EXPECT_NEAR(faded.amp[c.column], c.gain * full, 1e-4f * full) << c.column;
}

TEST(WaveformDraw, OpacitiesScaleWithAlphaAndFollowMuteAndSelection)
{
    EXPECT_EQ(WaveScaledAlpha(230, 1.0f), 230);
    EXPECT_EQ(WaveScaledAlpha(230, 0.9995f), 230);
    EXPECT_EQ(WaveScaledAlpha(25, 0.5f), 13); // 12.5 rounds up
    EXPECT_EQ(WaveScaledAlpha(230, 0.001f), 0);
    EXPECT_EQ(WaveScaledAlpha(100, 3.0f), 100); // full or more: unchanged
    EXPECT_EQ(WaveScaledAlpha(255, 0.998f), 254);
    // NaN has to end as 0 explicitly, since converting it to an integer is undefined in C++.
    EXPECT_EQ(WaveScaledAlpha(100, std::nanf("")), 0);

    ImGuiHarness h;
    struct Case {
        bool muted, selected;
        float alpha;
        int background, fill, outline; // -1: not drawn
    };
    // Mute wins over selection: a block that is both gets 40, not 255. Half alpha halves all three
    // opacities, and at 0.001 the background rounds to 0 and is left out.
    const Case cases[] = {
        {false, false, 1.0f, 230, 100, 130}, {false, true, 1.0f, 255, 100, 130}, {true, true, 1.0f, 40, 25, 35},
        {false, false, 0.5f, 115, 50, 65},   {false, false, 0.001f, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.muted << c.selected << c.alpha);
        Block b;
        b.muted = c.muted;
        b.selected = c.selected;
        b.alpha = c.alpha;
        h.Frame([&] { b.Draw(); });
        if (c.background >= 0) {
            ImVec4 bg = h.BoundsOf(Col::WithAlpha(kTint, c.background));
            EXPECT_EQ(bg.x, 100.0f);
            EXPECT_EQ(bg.w, 148.0f);
        } else {
            EXPECT_EQ(h.CountVertices(Col::WithAlpha(kTint, 0)), 0);
        }
        if (c.fill >= 0) {
            EXPECT_TRUE(h.HasColour(White(c.fill)));
            EXPECT_TRUE(h.HasColour(White(c.outline)));
        }
        EXPECT_TRUE(h.HasColour(White(20))); // the centre line is never dimmed
    }
}

TEST(WaveformDraw, NarrowBlocksAndMissingPeaks)
{
    ImGuiHarness h;
    // Under 2 px nothing at all.
    Block thin;
    thin.size.x = 1.9f;
    thin.fadeIn = 0.3f;
    h.Frame([&] { thin.Draw(); });
    EXPECT_FALSE(h.HasColour(Col::WithAlpha(kTint, 230)));
    EXPECT_FALSE(h.HasColour(White(20)));
    // No peaks: background and fade slopes only.
    Block empty;
    empty.peaks.clear();
    empty.fadeIn = 0.3f;
    h.Frame([&] { empty.Draw(); });
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(kTint, 230)));
    // With alpha at 1 the body would use 100 and 130, so white at 50 can only come from the fade.
    EXPECT_TRUE(h.HasColour(White(50)));
    EXPECT_FALSE(h.HasColour(White(100)));
    EXPECT_FALSE(h.HasColour(White(20)));
}

TEST(WaveformDraw, FadeSlopesShadeTheLaneAboveTheRampAndSkipSubPixelFades)
{
    ImGuiHarness h;
    ApplyTheme(0);
    ASSERT_NE(Col::Lane >> 24, 0u);
    ImGui::GetStyle().AntiAliasedFill = false; // triangles keep their corners exactly
    Block b;
    b.fadeIn = 0.25f; // 100 px
    b.fadeOut = 0.0005f; // 0.2 px, 0.4 px zoomed in: no slope
    h.Frame([&] { b.Draw(); });
    ImVec4 shade = h.BoundsOf(Col::Lane);
    EXPECT_EQ(shade.x, 98.5f); // starts just left of the block
    EXPECT_EQ(shade.z, 200.0f); // ends where the fade-in does
    EXPECT_EQ(h.CountVertices(Col::Lane), 3); // the fade-out's is under 0.75 px
    // Seen from inside the fade-in half way along: the block's left quarter.
    b.visStart = 0.125f;
    b.visEnd = 0.625f; // 800 px per block
    h.Frame([&] { b.Draw(); });
    shade = h.BoundsOf(Col::Lane);
    // Half the block fills 400 px, so its left end lies at 100 - 0.125 * 800 = 0 and the fade ends
    // at 0 + 0.25 * 800 = 200. The slope is not cut at the visible edge, hence the -1.5.
    EXPECT_EQ(shade.x, -1.5f);
    EXPECT_EQ(shade.z, 200.0f);
}

TEST(WaveformDraw, BodyIsReplayedUntilThemePositionOrPeaksChange)
{
    ImGuiHarness h;
    Block b;
    b.pos = ImVec2(137, 211);
    struct Step {
        const char* what;
        bool replays;
    };
    // A state has to be drawn in two frames before the third can replay it. Steps apply their
    // change by name: "theme again" and "moved again" change nothing, and the repeated "versioned"
    // and "narrow" steps set the value already there. At 7.5 px wide the block is not replayed
    // even on its third unchanged frame.
    const Step steps[] = {{"first", false},    {"second", false},   {"third", true},  {"theme", false},
                          {"theme again", false}, {"settled", true}, {"moved", false}, {"moved again", false},
                          {"settled", true},   {"peak changed", false}, {"versioned", false}, {"versioned", false},
                          {"versioned", true}, {"narrow", false},   {"narrow", false}, {"narrow", false}};
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << i << " " << s.what);
        const std::string what = s.what;
        if (what == "theme") g_themeGen++;
        if (what == "moved") b.pos.y += 30;
        if (what == "peak changed") b.peaks[10] = 0.1f;
        if (what == "versioned") b.key = 77;
        if (what == "narrow") b.size.x = 7.5f;
        // The counter is global and keeps growing, so only the difference over this one frame
        // counts.
        const uint64_t before = g_drawMemoReplays;
        h.Frame([&] { b.Draw(); });
        EXPECT_EQ(g_drawMemoReplays - before, s.replays ? 1u : 0u);
        // Replayed or not, the body is there.
        EXPECT_TRUE(h.HasColour(White(100)));
        i++;
    }
}

class BlockColour : public testing::Test {
protected:
    void SetUp() override { ResetSessionForTest(); }
    void TearDown() override
    {
        ResetSessionForTest();
        // The weight distribution must be built afresh after this, or one made from the test's
        // library could serve later tests.
        sfxLib.weightDistDirty = true;
    }

    // A library of count files weighing 0, 1/(count-1), ..., 1.
    static void Library(int count)
    {
        SFXLibrary lib;
        for (int i = 0; i < count; i++) {
            AudioFileInfo f;
            // Needs at least two files: with one, this would be 0 / 0.
            f.weight = (float)i / (float)(count - 1);
            lib.files.push_back(f);
        }
        sfxLib.libraries.clear();
        sfxLib.libraries.push_back(std::move(lib));
        sfxLib.weightDistDirty = true;
    }

    static int AddEvent(ShapeType shape)
    {
        SyncEvent e;
        e.shape = shape;
        eng.events.push_back(e);
        return (int)eng.events.size() - 1;
    }
};

TEST_F(BlockColour, MeasuredWeightsBecomePercentilesFromThirtyTwoLibraryFiles)
{
    ResultBlock b;
    b.eventIdx = 99; // no such event
    b.srcW = 0.3f;
    b.weight = 0.7f;
    Library(31);
    EXPECT_FLOAT_EQ(BlockColorWeight(b), 0.3f);
    Library(32); // weights i/31
    EXPECT_FLOAT_EQ(BlockColorWeight(b), 10.0f / 31.0f); // 0/31 .. 9/31 lie below 0.3
    b.srcW = 5.0f;
    // The divisor is count - 1, so a weight above all 32 files comes out just over 1 and is not
    // clamped.
    EXPECT_FLOAT_EQ(BlockColorWeight(b), 32.0f / 31.0f);
    b.srcW = -1.0f; // not measured: the layer's own weight unchanged
    EXPECT_FLOAT_EQ(BlockColorWeight(b), 0.7f);

    const float dist[3] = {0.1f, 0.2f, 0.3f};
    // Below 32 entries the value comes back unchanged. A percentile would have been 2 / 2 = 1.
    EXPECT_FLOAT_EQ(WeightPercentileIn(dist, 3, 0.25f), 0.25f);
}

TEST_F(BlockColour, ClipAndBedEventsColourByTheirOwnMeasurements)
{
    Library(32);
    const int clip = AddEvent(ShapeType::Clip);
    const int bed = AddEvent(ShapeType::Bed);
    const int bloom = AddEvent(ShapeType::Bloom);
    {
        SyncEvent& e = eng.events[(size_t)bed];
        e.pinnedFiles = {"/a.wav", "/b.wav", "/c.wav"};
        // The third layer has no id, so it can be found only by its path.
        e.pinnedFileIds = {"id-a", "id-b"};
        e.bedLayerWeight = {0.3f, -1.0f, 0.9f};
    }
    struct Case {
        const char* what;
        int event;
        float clipWeight;
        const char* path;
        const char* id;
        float want;
    };
    // Clip and Bed answer -1 when there is no usable measurement and do not fall back to the
    // block's own weight of 0.5, as the Bloom does. An id match holds even when the path has
    // changed. 0.9 * 31 = 27.9, so the 28 weights 0/31 .. 27/31 lie below it.
    const Case cases[] = {
        {"clip measured", clip, 0.3f, "", "", 10.0f / 31.0f},
        {"clip unmeasured", clip, -1.0f, "", "", -1.0f},
        {"clip not a number", clip, std::nanf(""), "", "", -1.0f},
        {"bed layer by id", bed, 0, "/moved/a.wav", "id-a", 10.0f / 31.0f},
        {"bed layer by path", bed, 0, "/c.wav", "", 28.0f / 31.0f},
        {"bed layer unmeasured", bed, 0, "/b.wav", "", -1.0f},
        {"no longer a layer", bed, 0, "/gone.wav", "id-gone", -1.0f},
        {"other shape", bloom, 0, "/a.wav", "id-a", 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        eng.events[(size_t)clip].clipWeight = c.clipWeight;
        ResultBlock b;
        b.eventIdx = c.event;
        b.filepath = c.path;
        b.fileId = c.id;
        b.srcW = -1.0f;
        b.weight = 0.5f;
        EXPECT_FLOAT_EQ(BlockColorWeight(b), c.want);
    }
    // A bed with no pinned files has no layer to match.
    eng.events[(size_t)bed].pinnedFiles.clear();
    ResultBlock b;
    b.eventIdx = bed;
    b.filepath = "/a.wav";
    EXPECT_EQ(BlockColorWeight(b), -1.0f);
}
