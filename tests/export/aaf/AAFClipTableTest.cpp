// The clip table's invariant checker over the faults it exists to catch:
// a short column, a negative track, a clip past its file, and the groups of
// a combined track (shared start, length and offset; every seat filled once
// the layout has run).
#include "export/aaf/AAFClipTable.h"

#include <gtest/gtest.h>

#include <array>

namespace {

// Rows: {track, start, length, offset, fileLength}.
AAFClipTable CtTable(std::initializer_list<std::array<int64_t, 5>> rows)
{
    AAFClipTable t;
    int n = 0;
    for (const auto& r : rows) {
        t.files.push_back("/s/Audio Files/c" + std::to_string(n) + ".wav");
        t.clipNames.push_back("c" + std::to_string(n++) + ".wav");
        t.tracks.push_back((int32_t)r[0]);
        t.starts.push_back(r[1]);
        t.lengths.push_back(r[2]);
        t.sourceOffsets.push_back(r[3]);
        t.fileLengths.push_back(r[4]);
    }
    return t;
}

std::string CtJoin(const std::vector<std::string>& faults)
{
    std::string s;
    for (const std::string& f : faults)
        s += f + "\n";
    return s;
}

} // namespace

TEST(AAFClipTable, RowsKeepTheirColumnsTracksAndFiles)
{
    const struct {
        const char* what;
        AAFClipTable table;
        const char* faults;
    } cases[] = {
        {"inside", CtTable({{0, 0, 900, 100, 1000}, {3, 50, 1000, 0, 1000}}), ""},
        {"one frame of slack", CtTable({{0, 0, 901, 100, 1000}}), ""},
        {"length 0 at the file's end", CtTable({{0, 0, 0, 1000, 1000}}), ""},
        {"past its file", CtTable({{0, 0, 902, 100, 1000}}),
         "row 0: clip past its file (offset 100, length 902, file 1000)\n"},
        {"negative offset", CtTable({{0, 0, 10, -1, 1000}}),
         "row 0: clip past its file (offset -1, length 10, file 1000)\n"},
        {"negative track", CtTable({{0, 0, 10, 0, 10}, {-1, 0, 10, 0, 10}}), "row 1: track -1\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CtJoin(AAFClipTableFaults(c.table, nullptr, true)), c.faults) << c.what;

    // A short required column is named and stops the row checks, which
    // would read past it.
    AAFClipTable t = CtTable({{0, 0, 10, 0, 10}, {-1, 0, 10, 0, 10}});
    t.fileLengths.pop_back();
    t.clipNames.push_back("extra.wav");
    EXPECT_EQ(CtJoin(AAFClipTableFaults(t, nullptr, false)),
              "clipNames has 3 entries for 2 rows\nfileLengths has 1 entries for 2 rows\n");
    // The optional columns may be short: the writers fill them in.
    t = CtTable({{0, 0, 10, 0, 10}});
    t.gains = {};
    t.fadeIns = {5, 5, 5};
    EXPECT_EQ(CtJoin(AAFClipTableFaults(t, nullptr, false)), "");
}

TEST(AAFClipTable, GroupsOnACombinedTrackAreOneClipWithEverySeat)
{
    // Track 1 is stereo. Block 0 on it: two seats; track 0 holds block 0's
    // mono row at another time, which is no fault.
    const int64_t k0 = int64_t(0) << 20, k1 = int64_t(1) << 20;
    AAFMultichannelPlan plan;
    plan.trackChannels = {{1, 2}};
    plan.enabled = true;
    const struct {
        const char* what;
        AAFClipTable table;
        std::vector<int64_t> keys;
        std::vector<int32_t> seats;
        const char* afterClipLoop;
        const char* afterLayout;
    } cases[] = {
        {"whole", CtTable({{1, 100, 50, 0, 50}, {1, 100, 50, 0, 50}, {0, 900, 10, 0, 10}}), {k0, k0, k0}, {0, 1, 0},
         "", ""},
        {"a seat still to be filled by the layout", CtTable({{1, 100, 50, 0, 50}, {1, 300, 20, 0, 20}}), {k0, k1},
         {1, 0}, "", "track 1, key 0: seat 0 has no row\ntrack 1, key 1048576: seat 1 has no row\n"},
        {"rows of one group apart", CtTable({{1, 100, 50, 0, 50}, {1, 101, 50, 0, 60}, {1, 100, 49, 0, 50},
                                              {1, 100, 50, 1, 60}}),
         {k1, k1, k1, k1}, {0, 1, 1, 0},
         "row 1: start, length or source offset unlike row 0 of its group\n"
         "row 2: start, length or source offset unlike row 0 of its group\n"
         "row 3: start, length or source offset unlike row 0 of its group\n",
         "row 1: start, length or source offset unlike row 0 of its group\n"
         "row 2: start, length or source offset unlike row 0 of its group\n"
         "row 3: start, length or source offset unlike row 0 of its group\n"},
        {"a seat outside the track", CtTable({{1, 0, 5, 0, 5}, {1, 0, 5, 0, 5}, {1, 0, 5, 0, 5}}), {k0, k0, k0},
         {0, 1, 2}, "row 2: seat 2 outside its track's 2 channels\n",
         "row 2: seat 2 outside its track's 2 channels\n"},
        // Claimed twice is only reported by the layout; the writer settles it.
        {"a seat claimed twice", CtTable({{1, 0, 5, 0, 5}, {1, 0, 5, 0, 5}, {1, 0, 5, 0, 5}}), {k0, k0, k0},
         {0, 1, 1}, "", ""},
        // Ungrouped rows and reverb rows past the plan's end are no group.
        {"ungrouped", CtTable({{1, 0, 5, 0, 5}, {1, 7, 5, 0, 5}, {1, 9, 5, 0, 5}}), {-1, -2}, {0}, "", ""},
        {"more keys than rows", CtTable({{0, 0, 5, 0, 5}}), {-1, -1}, {0}, "the plan has more keys or seats than the table has rows\n",
         "the plan has more keys or seats than the table has rows\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plan.groupKeys = c.keys;
        plan.seats = c.seats;
        EXPECT_EQ(CtJoin(AAFClipTableFaults(c.table, &plan, false)), c.afterClipLoop);
        EXPECT_EQ(CtJoin(AAFClipTableFaults(c.table, &plan, true)), c.afterLayout);
    }
}
