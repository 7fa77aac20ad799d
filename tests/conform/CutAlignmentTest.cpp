/*
 * Checks the search for the frame shift that lines up an EDL's record edits with the cuts of a
 * picture. The first test gives AlignScore hand-written edits and cuts to settle what counts as a
 * hit. The second builds inputs whose score at each shift is known beforehand, then runs them
 * through AlignEdits, which returns one shift, and AlignEditsAll, which returns a ranked list
 * whose first entry must be that same shift.
 */
#include "conform/EdlConform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using EdlConform::AlignEdits;
using EdlConform::AlignEditsAll;

namespace {

struct AlignCase {
    std::vector<int64_t> edits;
    std::vector<int32_t> cuts;
};

// Cuts far apart (further than any radius used here), each with one edit
// that lands on it under shift t: that cut scores for shifts t-1..t+1 and
// nowhere else, so scores are sums of such windows.
void AddWindow(AlignCase& c, int64_t t, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        // The position follows from the cuts already in the case, so repeated calls never share
        // one. With t = -5 the first cut, 10000, gets edit 10005.
        const int32_t cut = 10000 + 1000 * (int32_t)c.cuts.size();
        c.cuts.push_back(cut);
        c.edits.push_back(cut - t);
    }
}

// A peak of the given height at t whose neighbours score at most about half.
void AddPeak(AlignCase& c, int64_t t, int32_t height)
{
    // The two outer windows overlap only at t, and an odd height adds one window there. Height 9
    // gives 4 + 4 + 1 = 9 at t, 5 one frame away and 4 two frames away.
    AddWindow(c, t - 1, height / 2);
    AddWindow(c, t + 1, height / 2);
    AddWindow(c, t, height % 2);
}

} // namespace

TEST(CutAlignment, ScoresCutsWithinOneFrameOfAnEdit)
{
    struct Row {
        const char* what;
        std::vector<int64_t> edits;
        int64_t base;
        std::vector<int32_t> cuts;
        int64_t shift;
        int32_t score;
    };
    // An edit stands at edit - base + shift: 1100 with base 1000 and shift 3 gives 103, too far
    // from cut 100, while 1097 gives 100. Cuts are counted, not edits, so three edits near one cut
    // score 1 and a cut listed twice scores 2.
    const std::vector<Row> rows = {
        {"on the cut", {100}, 0, {100}, 0, 1},
        {"one frame after", {101}, 0, {100}, 0, 1},
        {"one frame before", {99}, 0, {100}, 0, 1},
        {"two frames after", {102}, 0, {100}, 0, 0},
        {"two frames before", {98}, 0, {100}, 0, 0},
        {"relative to the base", {1100}, 1000, {100}, 0, 1},
        {"the shift moves the edit", {1100}, 1000, {100}, 3, 0},
        {"the shift brings it back", {1097}, 1000, {100}, 3, 1},
        {"three edits near one cut", {99, 100, 101}, 0, {100}, 0, 1},
        {"two cuts near one edit", {100}, 0, {99, 101}, 0, 2},
        {"duplicated edits", {100, 100, 100, 200}, 0, {100, 200}, 0, 2},
        {"a cut listed twice", {100}, 0, {100, 100}, 0, 2},
        {"edits in any order", {300, 100, 200}, 0, {201, 99}, 0, 2},
        {"no edits", {}, 0, {100}, 0, 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(EdlConform::detail::AlignScore(row.edits, row.base, row.cuts, row.shift), row.score) << row.what;
}

TEST(CutAlignment, ChoosesTheBestShiftsInTheirOrder)
{
    struct Row {
        const char* what;
        AlignCase input;
        int32_t radius;
        int64_t best;
        // Ordered by score, then by distance from 0, then negative before positive; empty when
        // nothing scores.
        std::vector<int64_t> all;
    };
    std::vector<Row> rows;
    {
        AlignCase c;
        c.edits = {10100};
        rows.push_back({"one region: no cuts", c, 100, 0, {}});
    }
    {
        AlignCase c;
        rows.push_back({"no edits", {{}, {100}}, 100, 0, {}});
    }
    // Best is 0 in this row and the next; only the list tells a scoring shift 0 from no score at
    // all.
    rows.push_back({"radius 0, scoring", {{100}, {100}}, 0, 0, {0}});
    rows.push_back({"radius 0, not scoring", {{110}, {100}}, 0, 0, {}});
    rows.push_back({"negative radius", {{100}, {105}}, -1, 0, {}});
    rows.push_back({"nothing scores", {{100}, {500}}, 50, 0, {}});
    {
        AlignCase c;
        AddPeak(c, -5, 2);
        AddPeak(c, 2, 2);
        rows.push_back({"-5 and +2 tied", c, 100, 2, {2, -5}});
    }
    {
        AlignCase c;
        AddPeak(c, -3, 2);
        AddPeak(c, 3, 2);
        rows.push_back({"-3 and +3 tied", c, 100, -3, {-3, 3}});
    }
    {
        AlignCase c;
        AddPeak(c, 0, 10);
        AddPeak(c, 50, 9);
        AddPeak(c, -80, 8);
        rows.push_back({"best 10 takes 9, not 8", c, 100, 0, {0, 50}});
    }
    {
        AlignCase c;
        AddPeak(c, 0, 19);
        AddPeak(c, 50, 18);
        AddPeak(c, -80, 17);
        // A shift needs 90 % of the best score: 0.9 * 19 = 17.1, so 18 is in and 17 is out.
        rows.push_back({"best 19 takes 18, not 17", c, 100, 0, {0, 50}});
    }
    {
        // Every scoring shift qualifies; only the 3-frame spacing thins them.
        AlignCase c;
        for (int64_t t : {0, 10, 20, 30})
            AddWindow(c, t, 1);
        // Shifts 9, 10 and 11 all score 1; 9 is nearest to 0 and is kept, and the other two are
        // less than three frames from it.
        rows.push_back({"best 1 takes every scoring shift", c, 100, 0, {0, 9, 19, 29}});
    }
    {
        // 100 scores 20, 97 to 103 score 18 (90 %), 96 and 104 score 16.
        AlignCase c;
        const int32_t counts[] = {4, 12, 2, 4, 12, 4, 2, 12, 4}; // windows at 96..104
        for (int32_t i = 0; i < 9; ++i)
            AddWindow(c, 96 + i, counts[i]);
        // 97 and 103 are exactly three frames from 100 and stay; 98, 99, 101 and 102 score the
        // same 18 but are nearer.
        rows.push_back({"near the chosen 100 skipped", c, 300, 100, {100, 97, 103}});
        for (int64_t s = 97; s <= 103; ++s)
            EXPECT_EQ(EdlConform::detail::AlignScore(c.edits, 0, c.cuts, s), s == 100 ? 20 : 18) << s;
    }
    {
        AlignCase c;
        for (int64_t t : {10, 20, 30, 40, 50})
            AddPeak(c, t, 2), AddPeak(c, -t, 2);
        // Ten peaks tie at 2 and the list stops at eight, so -50 and 50 are left out.
        rows.push_back({"more than eight", c, 100, -10, {-10, 10, -20, 20, -30, 30, -40, 40}});
    }
    for (const Row& row : rows) {
        EXPECT_EQ(AlignEdits(row.input.edits, 0, row.input.cuts, row.radius), row.best) << row.what;
        const std::vector<int64_t> all = AlignEditsAll(row.input.edits, 0, row.input.cuts, row.radius);
        EXPECT_EQ(all, row.all) << row.what;
        if (!all.empty()) {
            EXPECT_EQ(all.front(), row.best) << row.what;
        }
        // The same edits on another record timeline give the same shifts.
        std::vector<int64_t> moved = row.input.edits;
        for (int64_t& e : moved)
            e += 86400;
        EXPECT_EQ(AlignEditsAll(moved, 86400, row.input.cuts, row.radius), row.all) << row.what;
    }
}
