// The REAPER project writer's text from in-memory items: header lines, track
// layout under bus folders, fades from the blocks, crossfades and regions,
// read back with our own project tokenizer.
#include "export/interchange/ReaperMarkers.h"
#include "export/interchange/RppGuidMaker.h"
#include "export/interchange/RppWriter.h"
#include "export/interchange/TrackListImport.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Sample rate handed to the writer by Layout. The PROJOFFS and SAMPLERATE expectations are worked
// out from it, so changing it means changing those lines too.
constexpr int kRate = 48000;

// getline drops the line end and adds no empty entry after the last one, so back() is the closing
// ">" although the text ends in a newline. A blank line in the middle is kept as an empty string,
// which ExpectWellFormed rejects.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Lines whose first token is key, without indentation.
std::vector<std::string> Keyed(const std::string& text, const std::string& key)
{
    std::vector<std::string> out;
    for (const std::string& line : Lines(text)) {
        const auto tokens = RppTokens(line);
        // The whole first token must match, so a block is asked for with its bracket, as "<TRACK".
        // A line with a token has a non-space character, so the substr start is always found.
        if (!tokens.empty() && tokens[0] == key)
            out.push_back(line.substr(line.find_first_not_of(' ')));
    }
    return out;
}

// Owns the lists and the channel plan that L only points to. Tests fill the lists after
// construction, which works because assigning to a vector keeps the vector object's address. Don't
// copy a Layout: the copy's L would still point into the original.
struct Layout {
    std::vector<std::string> trackNames;
    std::vector<int32_t> trackBuses;
    std::vector<std::string> busNames;
    AAFMultichannelPlan plan;
    RppProjectLayout L;
    Layout()
    {
        L.trackNames = &trackNames;
        L.trackBuses = &trackBuses;
        L.busNames = &busNames;
        L.plan = &plan;
        L.sampleRate = kRate;
        // A fixed time keeps the project's first line constant; NoClipsGivesMinimalProject
        // compares it in full.
        L.now = 1700000000;
    }
};

// Builds a fresh GUID maker with the same seed on each call, so equal input gives equal text.
// Items go to the writer as given: a test that wants them sorted or crossfaded must call
// RppOrderAndCrossfade first.
std::string Text(const std::vector<RppItem>& items, const Layout& lay, const std::vector<RppRegion>& regions = {},
                 const RPPSessionExtras& extras = {})
{
    RppGuidMaker guids(7u);
    return RppProjectText(items, regions, lay.L, extras, guids);
}

// Position and length are in seconds and track counts from zero, so track 7 is the eighth track.
// Block is an index into the list given to RppFadesFromBlocks; -1 means no block, and that call
// then clears the fades.
RppItem Item(int32_t track, double position, double length, int32_t block = -1)
{
    RppItem it;
    it.track = track;
    it.position = position;
    it.length = length;
    it.file = "Audio Files/a.wav";
    it.name = "a";
    it.block = block;
    return it;
}

// Every line cuts into tokens and the block depth comes back to zero.
void ExpectWellFormed(const std::string& text)
{
    int depth = 0;
    for (const std::string& line : Lines(text)) {
        const auto tokens = RppTokens(line);
        ASSERT_FALSE(tokens.empty()) << line;
        // The first token may be an empty quoted one; indexing an empty std::string at 0 yields a
        // NUL, so this test stays defined.
        if (tokens[0][0] == '<')
            ++depth;
        else if (tokens[0] == ">")
            --depth;
        // Checked on each line because the final sum alone would miss a close before its open: ">"
        // followed by "<X" also ends at zero. A failed ASSERT leaves only this helper, and the
        // calling test goes on.
        ASSERT_GE(depth, 0);
    }
    EXPECT_EQ(depth, 0);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
}

TEST(RppWriterText, NoClipsGivesMinimalProject)
{
    Layout lay;
    const std::string text = Text({}, lay);
    ExpectWellFormed(text);
    EXPECT_EQ(Lines(text)[0], "<REAPER_PROJECT 0.1 \"7.0/Tarnwell\" 1700000000 0");
    // With no tracks and no channel plan the master still gets two channels.
    EXPECT_EQ(Keyed(text, "MASTER_NCH"), std::vector<std::string>{"MASTER_NCH 2 2"});
    EXPECT_EQ(Keyed(text, "MASTER_VOLUME"), std::vector<std::string>{"MASTER_VOLUME 1 0 -1 -1 1"});
    EXPECT_TRUE(Keyed(text, "<TRACK").empty());
    EXPECT_TRUE(Keyed(text, "MARKER").empty());
    EXPECT_EQ(Lines(text).back(), ">");
}

TEST(RppWriterText, HeaderTimeModeAndOffset)
{
    struct Case {
        float fps;
        bool drop;
        const char* line;
    };
    // The second number after the keyword is the mode and the fourth is the rate rounded to whole
    // frames, so 23.976 gives 24. The drop flag alone separates modes 3 and 4 at 29.97. A rate of
    // 0 falls back to mode 1 with 24, while 48 has no mode of its own here: it takes mode 1 but
    // keeps its 48.
    const Case cases[] = {
        {23.976f, false, "TIMEMODE 1 0 -1 24 0 0 -1 0"}, {24.0f, false, "TIMEMODE 1 1 -1 24 0 0 -1 0"},
        {25.0f, false, "TIMEMODE 1 2 -1 25 0 0 -1 0"},   {29.97f, true, "TIMEMODE 1 3 -1 30 0 0 -1 0"},
        {29.97f, false, "TIMEMODE 1 4 -1 30 0 0 -1 0"},  {30.0f, false, "TIMEMODE 1 5 -1 30 0 0 -1 0"},
        {50.0f, false, "TIMEMODE 1 8 -1 50 0 0 -1 0"},   {60.0f, false, "TIMEMODE 1 9 -1 60 0 0 -1 0"},
        {0.0f, false, "TIMEMODE 1 1 -1 24 0 0 -1 0"},    {48.0f, false, "TIMEMODE 1 1 -1 48 0 0 -1 0"},
    };
    for (const Case& c : cases) {
        Layout lay;
        lay.L.fps = c.fps;
        lay.L.dropFrame = c.drop;
        EXPECT_EQ(Keyed(Text({}, lay), "TIMEMODE"), std::vector<std::string>{c.line}) << c.fps;
    }
    Layout lay;
    // The offset is counted in samples: 3600 * 48000 + 24000 = 172824000, and divided by the rate
    // that is 3600.5 seconds.
    lay.L.startOffset = (int64_t)kRate * 3600 + 24000;
    EXPECT_EQ(Keyed(Text({}, lay), "PROJOFFS"), std::vector<std::string>{"PROJOFFS 3600.5 0 0"});
    EXPECT_EQ(Keyed(Text({}, lay), "SAMPLERATE"), std::vector<std::string>{"SAMPLERATE 48000 1 0"});
}

TEST(RppWriterText, TracksNamedAndCountedFromItems)
{
    Layout lay;
    lay.trackNames = {"Hits", "", "Air"};
    // Only three names are given but the item lies on track 7, so the writer has to add tracks
    // until there are eight.
    const std::string text = Text({Item(7, 1.0, 0.5)}, lay);
    ExpectWellFormed(text);
    // An empty name and a missing one both become "Track n", counted from one. The last entry is
    // the item's own NAME, because Keyed looks at lines of any depth.
    EXPECT_EQ(Keyed(text, "NAME"), (std::vector<std::string>{"NAME Hits", "NAME \"Track 2\"", "NAME Air",
                                                                 "NAME \"Track 4\"", "NAME \"Track 5\"",
                                                                 "NAME \"Track 6\"", "NAME \"Track 7\"",
                                                                 "NAME \"Track 8\"", "NAME a"}));
    EXPECT_EQ(Keyed(text, "<ITEM").size(), 1u);
    // The item sits inside the eighth track's block.
    const std::string last = text.substr(text.find("NAME \"Track 8\""));
    EXPECT_NE(last.find("<ITEM"), std::string::npos);
}

TEST(RppWriterText, BusRunsBecomeFolders)
{
    Layout lay;
    lay.trackNames = {"A", "B", "C", "D"};
    lay.trackBuses = {0, 0, 1}; // D has no bus entry: a track of its own
    lay.busNames = {"Foley"};
    RPPSessionExtras extras;
    // The two lists have different lengths: bus 0 has a gain but no mute entry reaches past bus 1,
    // and bus 1 has no gain entry and no name, so it is written as "Bus 2".
    extras.busGains = {0.5f};
    extras.busMutes = {0, 1};
    const std::string text = Text({}, lay, {}, extras);
    ExpectWellFormed(text);
    EXPECT_EQ(Keyed(text, "NAME"),
              (std::vector<std::string>{"NAME Foley", "NAME A", "NAME B", "NAME \"Bus 2\"", "NAME C", "NAME D"}));
    // In row order: Foley opens, A is plain, B closes as the last of its run, Bus 2 opens, C
    // closes at once as its only child, and D stays at the top level.
    EXPECT_EQ(Keyed(text, "ISBUS"), (std::vector<std::string>{"ISBUS 1 1", "ISBUS 0 0", "ISBUS 2 -1", "ISBUS 1 1",
                                                                "ISBUS 2 -1", "ISBUS 0 0"}));
    EXPECT_EQ(Keyed(text, "VOLPAN")[0], "VOLPAN 0.5 0 -1 -1 1");
    // Row 3 is the "Bus 2" folder: folder rows are counted along with the tracks.
    EXPECT_EQ(Keyed(text, "MUTESOLO")[3], "MUTESOLO 1 0 0");
}

TEST(RppWriterText, ChannelCountsRoundUpToEven)
{
    Layout lay;
    lay.trackNames = {"mono", "six", "three"};
    lay.trackBuses = {-1, 0, 0};
    // Each entry pairs a track index with a channel count. Track 0 has no entry and gets 2, and
    // track 2 goes from 3 to 4. The master takes the largest count, 6.
    lay.plan.trackChannels = {{1, 6}, {2, 3}};
    const std::string text = Text({}, lay);
    EXPECT_EQ(Keyed(text, "NCHAN"),
              (std::vector<std::string>{"NCHAN 2", "NCHAN 6", "NCHAN 6", "NCHAN 4"})); // folder takes its largest
    EXPECT_EQ(Keyed(text, "MASTER_NCH"), std::vector<std::string>{"MASTER_NCH 6 2"});
}

// Sets the block fields the fade tests vary. The rest keep their defaults, so a test that needs
// xfadeOut sets it afterwards.
ResultBlock Block(float duration, ProcMode mode, bool transient = false, float syncOffset = 0.0f)
{
    ResultBlock b;
    b.duration = duration;
    b.procMode = mode;
    b.syncTransient = transient;
    b.audioSyncOffset = syncOffset;
    return b;
}

TEST(RppWriterFades, FromTheBlocks)
{
    struct Case {
        const char* what;
        ResultBlock block;
        double fadeIn, fadeOut, length;
        double wantIn, wantOut;
    };
    // Plain blocks raise a fade to 0.015, then cap it at 0.45 of the block's duration, then at the
    // item's length. So 0.02 s gives 0.45 * 0.02 = 0.009, and a 0.01 s item of a 2 s block gives
    // 0.01, not 0.0045. A synced transient changes the fade-in only: at least 0.0015, at most the
    // sync offset when that is larger, here 0.004. NaN counts as zero.
    const Case cases[] = {
        {"fill keeps zero", Block(2.0f, ProcMode::Fill), 0.0, 0.0, 2.0, 0.0, 0.0},
        {"plain raises zero", Block(2.0f, ProcMode::Plain), 0.0, 0.0, 2.0, 0.015, 0.015},
        {"synced transient floor", Block(2.0f, ProcMode::Plain, true, 0.0f), 0.0, 0.0, 2.0, 0.0015, 0.015},
        {"transient ceiling", Block(2.0f, ProcMode::Plain, true, 0.004f), 0.5, 0.0, 2.0, 0.004, 0.015},
        {"short block scales", Block(0.02f, ProcMode::Plain), 0.0, 0.0, 0.02, 0.009, 0.009},
        {"capped at 0.45 D", Block(1.0f, ProcMode::Plain), 0.8, 0.8, 1.0, 0.45, 0.45},
        {"limited to length", Block(2.0f, ProcMode::Plain), 0.5, 0.0, 0.01, 0.01, 0.01},
        {"nan fades", Block(2.0f, ProcMode::Plain), NAN, NAN, 2.0, 0.015, 0.015},
    };
    for (const Case& c : cases) {
        std::vector<RppItem> items{Item(0, 0.0, c.length, 0)};
        items[0].fadeIn = c.fadeIn;
        items[0].fadeOut = c.fadeOut;
        RppFadesFromBlocks(items, {c.block});
        // The tolerance is needed because block durations and offsets are floats: 0.02f is not
        // exactly 0.02 as a double.
        EXPECT_NEAR(items[0].fadeIn, c.wantIn, 1e-6) << c.what;
        EXPECT_NEAR(items[0].fadeOut, c.wantOut, 1e-6) << c.what;
    }
    // No block: no fades; xfadeOut picks the fade-out shape.
    std::vector<RppItem> items{Item(0, 0.0, 1.0), Item(0, 2.0, 1.0, 0)};
    // Set beforehand so the check below proves that an item without a block has its fade
    // overwritten with zero, not just left alone.
    items[0].fadeIn = 0.2;
    ResultBlock x = Block(1.0f, ProcMode::Plain);
    x.xfadeOut = true;
    RppFadesFromBlocks(items, {x});
    EXPECT_EQ(items[0].fadeIn, 0.0);
    EXPECT_EQ(items[1].fadeOutShape, 5);
    EXPECT_EQ(items[1].fadeOutCurve, 0.5);
}

TEST(RppWriterFades, CrossfadeOnlyBetweenFillPieces)
{
    for (ProcMode mode : {ProcMode::Fill, ProcMode::Plain, ProcMode::Scatter}) {
        // Given out of order: the sort puts them in place first.
        std::vector<RppItem> items{Item(0, 1.75, 2.0, 0), Item(0, 0.0, 2.0, 0), Item(1, 1.0, 1.0, 0)};
        RppFadesFromBlocks(items, {Block(4.0f, mode)});
        // This call is given the items and no blocks, so the fades must be set from the blocks
        // first. For Fill it then replaces them with the overlap: the first piece ends at 2.0 and
        // the next starts at 1.75, giving 0.25.
        RppOrderAndCrossfade(items);
        ASSERT_EQ(items[0].position, 0.0);
        // The track is compared before the position: the item on track 1 starts at 1.0, yet it
        // comes after the one at 1.75 on track 0.
        ASSERT_EQ(items[1].position, 1.75);
        if (mode == ProcMode::Fill) {
            EXPECT_NEAR(items[0].fadeOut, 0.25, 1e-9);
            EXPECT_EQ(items[0].fadeOutShape, 5);
            EXPECT_EQ(items[0].fadeOutCurve, 0.5);
            EXPECT_NEAR(items[1].fadeIn, 0.25, 1e-9);
            EXPECT_EQ(items[1].fadeInShape, 5);
            EXPECT_EQ(items[1].fadeInCurve, -0.5);
            EXPECT_EQ(items[2].fadeIn, 0.0); // other track: untouched
        } else {
            // Plain and Scatter pieces overlap just as much but keep the 0.015 fades from their
            // blocks.
            EXPECT_NEAR(items[0].fadeOut, 0.015, 1e-9);
            EXPECT_EQ(items[0].fadeOutShape, 0);
            EXPECT_NEAR(items[1].fadeIn, 0.015, 1e-9);
        }
    }
    // NaN positions sort last; equal positions keep their order.
    std::vector<RppItem> items{Item(0, NAN, 1.0), Item(0, 1.0, 1.0), Item(0, 1.0, 2.0)};
    RppOrderAndCrossfade(items);
    EXPECT_EQ(items[0].length, 1.0);
    EXPECT_EQ(items[1].length, 2.0);
    // The NaN item has length 1.0 as well, so the length checks alone could not tell it from the
    // first item.
    EXPECT_TRUE(std::isnan(items[2].position));
}

TEST(RppWriterRegions, SortedNumberedAndWritten)
{
    std::vector<SyncEvent> events(5);
    for (int e = 0; e < 5; ++e) {
        // Times run backwards, 10, 8, 6, 4, 2, so regions left in event order would fail the
        // checks below.
        events[(size_t)e].time = 10.0f - 2.0f * (float)e;
        events[(size_t)e].duration = 0.5f;
    }
    events[0].syncOffset = 0.25f;
    LayerList blocks(5);
    for (int b = 0; b < 5; ++b)
        blocks[(size_t)b].eventIdx = b;
    // Block b belongs to event b, so the last argument of each Item below is also its event's
    // index.
    RPPSessionExtras extras;
    extras.eventNames = {"Door", "Door", "Hit", "Door", ""};
    // Event 1 has no item; event 4 has no name.
    std::vector<RppItem> items{Item(0, 10.0, 1.0, 0), Item(1, 9.5, 0.25, 0), Item(0, 6.0, 0.2, 2),
                               Item(0, 4.0, 0.2, 3), Item(0, 2.0, 0.2, 4)};
    const auto regions = RppRegionsFor(items, blocks, events.data(), events.size(), extras);
    ASSERT_EQ(regions.size(), 3u);
    // Numbers are given in time order among the regions that remain. Event 1 is gone, so event 3
    // at 4 s is "Door 01" and event 0 is "Door 02". "Hit" occurs once and gets no number.
    EXPECT_EQ(regions[0].name, "Door 01");
    EXPECT_EQ(regions[0].start, 4.0);
    EXPECT_EQ(regions[1].name, "Hit");
    EXPECT_EQ(regions[2].name, "Door 02");
    // The region starts with the earlier of the event's two items, which lie on different tracks,
    // and ends with the later end, 10 + 1 = 11.
    EXPECT_EQ(regions[2].start, 9.5);
    EXPECT_EQ(regions[2].end, 11.0);

    Layout lay;
    const std::string text = Text({}, lay, regions);
    ExpectWellFormed(text);
    const auto markers = Keyed(text, "MARKER");
    ASSERT_EQ(markers.size(), 6u);
    EXPECT_EQ(markers[0].substr(0, 22), "MARKER 1 4 \"Door 01\" 1");
    // The item ends at 4.2 but the event lasts until 4 + 0.5 = 4.5, and the later end counts. The
    // closing line repeats the region's number with an empty name.
    EXPECT_EQ(markers[1], "MARKER 1 4.5 \"\" 1");
    EXPECT_EQ(markers[5], "MARKER 3 11 \"\" 1");
    // A start line has ten tokens, the quoted name counting as one.
    EXPECT_EQ(RppTokens(markers[4]).size(), 10u);

    // The marker import reads the regions back: names, starts and ends.
    std::vector<RppMarker> read;
    ASSERT_TRUE(ReadRppMarkersText(text, read));
    ASSERT_EQ(read.size(), regions.size());
    for (size_t i = 0; i < read.size(); i++) {
        EXPECT_TRUE(read[i].region);
        EXPECT_EQ(read[i].name, regions[i].name);
        EXPECT_DOUBLE_EQ(read[i].start, regions[i].start);
        EXPECT_DOUBLE_EQ(read[i].end, regions[i].end);
    }
}

TEST(RppWriterText, SameSeedSameText)
{
    Layout lay;
    lay.trackBuses = {0, 0};
    std::vector<RppItem> items{Item(0, 1.0, 0.5), Item(1, 2.0, 0.5), Item(1, 0.5, 0.5)};
    // Text does not sort, and track 1's items are given with the later one first.
    RppOrderAndCrossfade(items);
    const std::vector<RppRegion> regions{{0.5, 1.0, "x"}};
    // Holds because each call starts a new GUID maker; one maker shared by both calls would go on
    // to new GUIDs.
    EXPECT_EQ(Text(items, lay, regions), Text(items, lay, regions));
    ExpectWellFormed(Text(items, lay, regions));
}

TEST(RppWriterNames, SeatsAndJoinedNames)
{
    // Indexed by seat, giving the channel's place in the wave file. In both tables the last seat
    // goes to index 3 and the seats from 3 on move up by one.
    const int six[6] = {0, 2, 1, 4, 5, 3};
    const int eight[8] = {0, 2, 1, 4, 5, 6, 7, 3};
    for (int s = 0; s < 8; ++s) {
        // The six-channel table has no entries for seats 6 and 7.
        if (s < 6) {
            EXPECT_EQ(RppSeatToWavIndex(6, s), six[s]);
        }
        EXPECT_EQ(RppSeatToWavIndex(8, s), eight[s]);
        EXPECT_EQ(RppSeatToWavIndex(2, s), s);
    }
    // A seat beyond the layout comes back unchanged.
    EXPECT_EQ(RppSeatToWavIndex(6, 6), 6);
    // Only a known channel suffix directly before the extension is dropped: ".Surround" and ".L-1"
    // stay. The extension comes out as lower-case ".wav", and is added when there is none.
    const std::pair<const char*, const char*> names[] = {
        {"Door-t000012345.L.wav", "Door-t000012345.wav"}, {"Door-t000012345.LFE.wav", "Door-t000012345.wav"},
        {"Door.Rs.wav", "Door.wav"},                      {"Door.Surround.wav", "Door.Surround.wav"},
        {"Door.WAV", "Door.wav"},                          {".wav", ".wav"},
        {"Door.L-1.wav", "Door.L-1.wav"},                  {"Door", "Door.wav"},
    };
    for (const auto& [in, want] : names)
        EXPECT_EQ(RppJoinedName(in), want) << in;
}

} // namespace
