/*
 * Checks the delivery report word for word. Each test builds layers, events and a per-bus track
 * layout with the fixture, passes them to Fit and compares the text in the returned plan, so
 * spacing, plurals and blank lines all count. The tests share no state; Pad rebuilds the report's
 * columns and kFoldsParagraph holds the fixed text that closes the folds section.
 */
#include "tests/export/DeliveryFitFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace FitFixture;

// A string already at or past the width comes back whole, never cut, so a long name pushes the
// later columns right.
std::string Pad(const std::string& s, size_t width) { return s.size() >= width ? s : s + std::string(width - s.size(), ' '); }

// The leading newline makes the blank line after the last member, whose own line normally ends in
// a newline too.
const char* const kFoldsParagraph = "\nEvery folded clip carries the record of its members, so Unbounce to\nSource opens it back "
                                    "into them - in the project, or from\nthe exported BWAV after a round trip through "
                                    "Pro Tools.\n";

TEST(DeliveryReport, OneBusNoFolds)
{
    const FitPlan p = Fit({Layer(0, 1, 0)}, Events(1), Layout({{2, {{2, 1}}}}));
    EXPECT_EQ(p.report, "Delivery: 1 bus declares tracks\n"
                        "Session 2 tracks -> delivery 2 tracks, 0 folds\n\n"
                        "Busses\n"
                        "  Bus 0                declares 2 stereo                  1 used\n");
}

// Session tracks are 4 + 1 + 0 = 5. Delivery tracks are 2 declared on bus 0, 1 kept by the free
// bus 1 and 1 declared on bus 2, so 4.
TEST(DeliveryReport, PluralFoldsAndWarning)
{
    // Bus 0 folds two layers onto its one stereo track; bus 1 declares
    // nothing; bus 2 has one track for three pinned overlapping layers.
    TrackLayout l = Layout({{4, {{1, 1}, {1, 0}}}, {1, {}}, {0, {{1, 1}}}});
    LayerList r = {Layer(1, 3, 0, 0, 1, "Door slam"), Layer(2, 1.5f, 1, 0, 1, "Door creak"),
                                  Layer(0, 2, 2, 2, 1, "Wind"), Layer(0.5f, 2, 3, 2, 1, "Rain"),
                                  Layer(1, 2, 4, 2, 1, "Hail")};
    // The two Door layers stay unpinned so that they can fold; the three on bus 2 cannot, so one
    // takes the track and two are left over.
    for (size_t i = 2; i < r.size(); i++)
        r[i].foldPin = 1;
    const FitPlan p = Fit(r, Events(5), l);
    ASSERT_EQ(p.notPlaced, 2);
    const std::string want = "Delivery: 2 busses declare tracks\n"
                             "Session 5 tracks -> delivery 4 tracks, 1 fold\n\n"
                             "Busses\n"
                             "  " + Pad("Bus 0", 20) + " declares " + Pad("1 stereo + 1 mono", 24) + "  1 used\n"
                             "  " + Pad("Bus 1", 20) + " free  (1 track, as the session)\n"
                             "  " + Pad("Bus 2", 20) + " declares " + Pad("1 stereo", 24) + "  1 used\n"
                             "\nFolds\n"
                             "  Door slam +1  (spectral merge, 2 layers)\n"
                             "      " + Pad("Door slam", 40) + "     1.00s   3.00s\n"
                             "      " + Pad("Door creak", 40) + "     2.00s   1.50s\n" +
                             kFoldsParagraph +
                             "\n*** WARNING: 2 layers could not be placed and are NOT in this\n"
                             "delivery. Raise the declaration on the bus that is full, or bounce\n"
                             "events together on the timeline.\n";
    EXPECT_EQ(p.report, want);
}

TEST(DeliveryReport, SingularWarningAndFreeBusPlural)
{
    TrackLayout l = Layout({{1, {{1, 0}}}, {3, {}}});
    LayerList r = {Layer(0, 2, 0, 0, 0, "A"), Layer(1, 2, 1, 0, 0, "B")};
    // One pin is enough to stop the fold: A runs 0 to 2 s and B 1 to 3 s, so they cannot share the
    // single mono track and one is left out.
    r[0].foldPin = 1;
    const FitPlan p = Fit(r, Events(2), l);
    EXPECT_EQ(p.report, "Delivery: 1 bus declares tracks\n"
                        "Session 4 tracks -> delivery 4 tracks, 0 folds\n\n"
                        "Busses\n"
                        "  " + Pad("Bus 0", 20) + " declares " + Pad("1 mono", 24) + "  1 used\n"
                        "  " + Pad("Bus 1", 20) + " free  (3 tracks, as the session)\n"
                        "\n*** WARNING: 1 layer could not be placed and are NOT in this\n"
                        "delivery. Raise the declaration on the bus that is full, or bounce\n"
                        "events together on the timeline.\n");
}

TEST(DeliveryReport, LongLinesAreCutAt511Bytes)
{
    const std::string longName(600, 'x');
    // The short name comes first because the fold's heading uses the first layer's name, which
    // keeps the long one to its member line.
    LayerList r = {Layer(0, 4, 0, 0, 1, "y"), Layer(1, 4, 1, 0, 1, longName.c_str())};
    TrackLayout l = Layout({{1, {{1, 1}}}});
    memset(l.buses[0].name, 'B', sizeof l.buses[0].name); // no terminator: read to the field's end
    const FitPlan p = Fit(r, Events(2), l);
    ASSERT_EQ(p.foldGroups.size(), 1u);
    // Six spaces of indent and 505 characters make 511 bytes. The cut takes the line's own newline
    // as well, so the paragraph's leading newline follows the last x directly.
    const std::string cut = "      " + std::string(505, 'x');
    EXPECT_NE(p.report.find(cut + kFoldsParagraph), std::string::npos) << "the member line lost its end";
    EXPECT_EQ(p.report.find(cut + "x"), std::string::npos);
    // 32 characters overrun the 20-wide name column, so a single space comes before "declares".
    EXPECT_NE(p.report.find("  " + std::string(32, 'B') + " declares 1 stereo"), std::string::npos);
    EXPECT_EQ(p.busNames[0], std::string(32, 'B'));
}

} // namespace
