/*
 * Builds small conform maps by hand and checks how frames of the old picture are carried to the
 * new one. MapRegion makes a region, MapTables derives the per-frame table and the removed ranges
 * from a map's regions, and MapEvent is then asked where an event lands and which flags it earns.
 * Lengths and regions must be set before MapTables runs, as it sizes and fills from them. Other
 * tests cover the identity check, moving a map, an ordering that copes with NaN, and the default
 * parameters.
 */
#include "conform/ConformMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace PictureConform;

namespace {

// Matched and same-timing regions shift by one constant: new 162 from old 200 gives offset -38. A
// retimed region has no single shift and a new one no old frames, so both get 0.
Region MapRegion(int32_t type, int32_t n0, int32_t n1, int32_t o0, int32_t o1, bool primary = true)
{
    Region r;
    r.type = type;
    r.newStart = n0, r.newEnd = n1, r.oldStart = o0, r.oldEnd = o1;
    r.offset = type == Region::Matched || type == Region::ReplacedSameTiming ? n0 - o0 : 0;
    r.primary = primary;
    return r;
}

// Fills the old-frame table from the regions (the later region wins), marks
// removed what none maps.
void MapTables(ConformMap& m)
{
    m.oldFrameRegion.assign((size_t)m.oldMovie.frames, -1);
    m.oldFrameReused.assign((size_t)m.oldMovie.frames, 0);
    for (size_t i = 0; i < m.regions.size(); ++i) {
        const Region& r = m.regions[i];
        // New picture has no old frames to claim, and a matched region that is not primary does
        // not claim its own. Frames covered by nothing else stay at -1 and end up in removed.
        if (r.type == Region::New || (r.type == Region::Matched && !r.primary))
            continue;
        for (int32_t o = r.oldStart; o < r.oldEnd; ++o)
            m.oldFrameRegion[(size_t)o] = (int32_t)i;
    }
    for (int32_t o = 0; o < m.oldMovie.frames;) {
        if (m.oldFrameRegion[(size_t)o] >= 0) {
            ++o;
            continue;
        }
        // Frame o is unmapped here, so e advances at least once and the outer loop ends. Ranges
        // are half open: the sample's gap becomes {100, 150}.
        int32_t e = o;
        while (e < m.oldMovie.frames && m.oldFrameRegion[(size_t)e] < 0)
            ++e;
        m.removed.push_back({o, e});
        o = e;
    }
}

// Old 0..300: old [0,100) moved to new [12,112) behind 12 new frames, old
// [100,150) removed, old [150,250) kept at offset -38 in two touching pieces,
// old [250,260) retimed to 30 frames, then old [260,300) at offset +2.
ConformMap MapSample()
{
    ConformMap m;
    m.oldMovie.frames = 300;
    m.newMovie.frames = 12 + 100 + 100 + 30 + 40;
    m.regions = {MapRegion(Region::New, 0, 12, 0, 0),
                 MapRegion(Region::Matched, 12, 112, 0, 100),
                 MapRegion(Region::Matched, 112, 162, 150, 200),
                 MapRegion(Region::ReplacedSameTiming, 162, 212, 200, 250),
                 MapRegion(Region::ReplacedRetimed, 212, 242, 250, 260),
                 MapRegion(Region::Matched, 242, 282, 260, 300)};
    MapTables(m);
    return m;
}

} // namespace

TEST(ConformMap, MapEventTable)
{
    const Params params;
    const ConformMap m = MapSample();
    ASSERT_EQ(m.removed.size(), 1u);

    struct Case {
        const char* what;
        double frame, start, end;
        bool outside;
        double newFrame;
        int32_t flags;
        int32_t region;
        int32_t removedIndex;
    };
    // Outside the movie the end region's offset is extended: -3 + 12 = 9 and 300 - 18 = 282. A
    // retimed frame is scaled: 212 + (255 - 250) * 30 / 10 = 227. Regions 2 and 3 touch and share
    // offset -38, so they form one run over old [150,250), and a start at 143 is 7 frames ahead of
    // it, one more than tolerated. The last row overshoots by 100 frames without a flag, as both
    // pictures end there.
    const Case cases[] = {
        {"before the movie: earliest usable region", -3, -3, 5, false, 9, Extrapolated, 1, -1},
        {"at the end: latest region", 300, 300, 310, false, 282, Extrapolated, 5, -1},
        {"past the end", 400.5, 400, 410, false, 382.5, Extrapolated, 5, -1},
        {"removed picture", 120, 118, 125, true, 0, 0, -1, 0},
        {"matched, inside its run", 50.5, 40, 60, false, 62.5, 0, 1, -1},
        {"run start 6 frames early: tolerated", 20, -6, 30, false, 32, 0, 1, -1},
        {"run start 7 frames early: crosses", 20, -7, 30, false, 32, CrossesEdit, 1, -1},
        {"tail 6 frames past the run end", 90, 80, 106, false, 102, 0, 1, -1},
        {"tail 7 frames past the run end", 90, 80, 107, false, 102, CrossesEdit, 1, -1},
        {"same-timing replacement joins the run", 210, 160, 250, false, 172, Replaced, 3, -1},
        {"run of two pieces: head before the first", 160, 143, 170, false, 122, CrossesEdit, 2, -1},
        {"retimed: alone, scaled", 255, 255, 256, false, 227, Retimed, 4, -1},
        {"last run ends with both movies: no tail flag", 280, 270, 400, false, 262, 0, 5, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EventMapping e = MapEvent(m, c.frame, c.start, c.end, params);
        EXPECT_EQ(e.outside, c.outside);
        EXPECT_DOUBLE_EQ(e.newFrame, c.newFrame);
        EXPECT_DOUBLE_EQ(e.delta, c.outside ? 0.0 : c.newFrame - c.frame);
        EXPECT_EQ(e.flags, c.flags);
        EXPECT_EQ(e.region, c.region);
        EXPECT_EQ(e.removedIndex, c.removedIndex);
    }
}

TEST(ConformMap, MapEventRegionFlags)
{
    const Params params;
    ConformMap m;
    m.oldMovie.frames = m.newMovie.frames = 100;
    // Both pieces keep offset 0 and touch, so they are one run and no CrossesEdit mixes with the
    // flags under test.
    m.regions = {MapRegion(Region::Matched, 0, 50, 0, 50), MapRegion(Region::Matched, 50, 100, 50, 100)};
    MapTables(m);
    m.oldFrameReused[10] = 1;

    struct Case {
        const char* what;
        bool ambiguous, suspect;
        uint8_t reasons;
        int32_t flags;
    };
    // The EDL reason is reported apart: alone it gives EdlSuspect in place of Suspect, together
    // with another reason both are set. A suspect region without a reason still gives Suspect.
    const Case cases[] = {
        {"plain", false, false, 0, 0},
        {"ambiguous", true, false, 0, Ambiguous},
        {"suspect, no reason", false, true, 0, Suspect},
        {"suspect for the EDL alone", false, true, kReasonEdlFlagged, EdlSuspect},
        {"suspect for the EDL and more", false, true, kReasonEdlFlagged | 0x01, EdlSuspect | Suspect},
        {"suspect for another reason", false, true, 0x02, Suspect},
        {"ambiguous and suspect", true, true, 0x04, Ambiguous | Suspect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m.regions[0].ambiguous = c.ambiguous;
        m.regions[0].suspect = c.suspect;
        m.regions[0].reasons = c.reasons;
        EXPECT_EQ(MapEvent(m, 20, 15, 25, params).flags, c.flags);
        EXPECT_EQ(MapEvent(m, 10, 5, 15, params).flags, c.flags | Reused);
    }
}

TEST(ConformMap, MapEventRunsAndDegenerateRegions)
{
    const Params params;
    // A retimed region with a one-frame old range divides by 1.
    ConformMap m;
    m.oldMovie.frames = 60;
    m.newMovie.frames = 63;
    m.regions = {MapRegion(Region::Matched, 0, 30, 0, 30), MapRegion(Region::ReplacedRetimed, 30, 34, 30, 31),
                 MapRegion(Region::Matched, 34, 63, 31, 60)};
    MapTables(m);
    EventMapping e = MapEvent(m, 30.5, 30, 31, params);
    EXPECT_EQ(e.flags & Retimed, Retimed);
    EXPECT_DOUBLE_EQ(e.newFrame, 30 + 4 * 0.5);
    EXPECT_TRUE(std::isfinite(e.delta));

    // A non-primary matched region is a run by itself even beside its neighbours.
    ConformMap n;
    n.oldMovie.frames = n.newMovie.frames = 90;
    n.regions = {MapRegion(Region::Matched, 0, 30, 0, 30), MapRegion(Region::Matched, 30, 60, 30, 60, false),
                 MapRegion(Region::Matched, 60, 90, 60, 90)};
    MapTables(n);
    // MapTables left old [30,60) at -1, as region 1 is not primary. With this entry MapEvent finds
    // it, and the start at 20 is 10 frames ahead of its run.
    n.oldFrameRegion[40] = 1; // the table may point at it
    e = MapEvent(n, 40, 20, 45, params);
    EXPECT_EQ(e.region, 1);
    EXPECT_EQ(e.flags & CrossesEdit, CrossesEdit);
    // With both neighbours primary the run is the whole movie.
    n.regions[1].primary = true;
    // The event reaches 20 and 30 frames beyond the run, but the run begins and ends with both
    // movies, so there is no edit to cross.
    EXPECT_EQ(MapEvent(n, 40, -20, 120, params).flags, 0);

    // No regions at all: every frame is outside; NaN too.
    ConformMap empty;
    // The tables stay empty while the movie claims 10 frames, so frame 5 has no entry to read.
    empty.oldMovie.frames = 10;
    EXPECT_TRUE(MapEvent(empty, -1, -1, 0, params).outside);
    EXPECT_TRUE(MapEvent(empty, 5, 5, 6, params).outside);
    EXPECT_TRUE(MapEvent(empty, 50, 50, 51, params).outside);
    // NaN fails every ordered comparison and has no valid conversion to an index, so it needs its
    // own check even on a fully covered map.
    EXPECT_TRUE(MapEvent(n, std::nan(""), 0, 1, params).outside);
}

// Once the map is an identity, one condition is broken at a time and restored before the next, so
// each failure has a single cause.
TEST(ConformMap, Identity)
{
    ConformMap m;
    m.oldMovie.frames = m.newMovie.frames = 100;
    EXPECT_FALSE(m.Identity()) << "no regions";
    m.regions = {MapRegion(Region::Matched, 0, 50, 0, 50), MapRegion(Region::Matched, 50, 100, 50, 100)};
    EXPECT_TRUE(m.Identity());
    m.removed.push_back({100, 120});
    EXPECT_FALSE(m.Identity()) << "a removed range";
    m.removed.clear();
    m.regions[1].offset = 1;
    EXPECT_FALSE(m.Identity()) << "an offset";
    m.regions[1].offset = 0;
    m.regions[1].type = Region::ReplacedSameTiming;
    EXPECT_FALSE(m.Identity()) << "a replacement";
    m.regions[1].type = Region::Matched;
    m.status = ConformMap::NotANewVersion;
    EXPECT_FALSE(m.Identity()) << "a failed match";
}

TEST(ConformMap, MovedFromMapKeepsNumbersAndEmptiesLists)
{
    ConformMap m;
    m.status = ConformMap::Ok;
    m.oldMovie.frames = 7;
    m.oldMovie.file = "a.mov";
    m.regions = {MapRegion(Region::Matched, 0, 7, 0, 7)};
    m.stats.warnings = {"w"};
    const ConformMap copy = m;
    // If this fell back to copying, the source's lists would still be full. Plain numbers are
    // copied by a move, so the source keeps its frame count.
    ConformMap moved = std::move(m);
    EXPECT_EQ(moved.regions.size(), 1u);
    EXPECT_EQ(copy.oldMovie.file, "a.mov");
    EXPECT_EQ(m.oldMovie.frames, 7);
    EXPECT_TRUE(m.regions.empty());
    EXPECT_TRUE(m.oldMovie.file.empty());
    EXPECT_TRUE(m.stats.warnings.empty());
}

TEST(ConformMap, SortLessPutsNanLast)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // With NaN present a plain < is no valid order and std::sort has undefined behaviour. Ranking
    // NaN last puts the five numbers at 0 to 4 and the two NaNs behind them.
    std::vector<double> v = {3.0, nan, -1.0, nan, 2.0, -std::numeric_limits<double>::infinity(), 0.5};
    std::sort(v.begin(), v.end(), SortLess);
    EXPECT_EQ(v[0], -std::numeric_limits<double>::infinity());
    EXPECT_EQ(v[1], -1.0);
    EXPECT_EQ(v[4], 3.0);
    EXPECT_TRUE(std::isnan(v[5]) && std::isnan(v[6]));
    EXPECT_FALSE(SortLess(nan, 1.0));
    EXPECT_TRUE(SortLess(1.0, nan));
    EXPECT_FALSE(SortLess(nan, nan));
    // A median over values holding NaNs is taken among the numbers first.
    std::vector<double> w = {nan, 5.0, 1.0, nan, 3.0};
    // Three numbers have their median at index 1, which is 3. Index 2, the middle of all five
    // values, would give 5.
    std::nth_element(w.begin(), w.begin() + 1, w.end(), SortLess);
    EXPECT_EQ(w[1], 3.0);
}

TEST(ConformMap, ParamsDefaults)
{
    const Params p;
    EXPECT_EQ(p.darkLuma, 20);
    EXPECT_FLOAT_EQ(p.candidateNcc, 0.88f);
    EXPECT_EQ(p.runMargin, 48);
    EXPECT_FLOAT_EQ(p.looseNcc, 0.5f);
    EXPECT_DOUBLE_EQ(p.fpsTolerance, 0.0001);
    // The 6 and 7 frame rows of MapEventTable sit on either side of this value and have to move
    // with it.
    EXPECT_EQ(p.editTolerance, 6);
    EXPECT_EQ(p.threads, 0);
}
