// Trace entries into events: folder names, the energy window (index against
// scan), the gain curve, region markers, scenes, recipe choice, the button
// and selection plans, and the plan applied to the session.
#include "ui/panels/TraceImport.h"

#include "audio/cache/AudioMixerState.h"
#include "documents/EventPreset.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/SyncEvent.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "ui/panels/TraceTab.h"
#include "tests/support/StandInAudio.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

// Most tests here call the TraceImport functions with rows, candidates and markers built in place,
// so they need no session. The `TraceImportTest` cases instead fill the globals `ui`, `eng`,
// `video`, `mixer` and `g_eventPresets`, run an import and read the result back from `eng`. The
// path is the same in both: entries go through `ImportPlan` or `MarkerPlan`, which choose entries
// and work out values, and planned events then land in the session. Since that state outlives a
// test, the fixture resets it before and after each case.
extern Engine eng;
extern AudioMixerState mixer;

namespace {

// Rows every `step` seconds from 0 with the given composite energies.
std::vector<FrameAnalysis> Rows(const std::vector<float>& energy, float step = 0.1f)
{
    // Column 0 is the row's time in seconds and `kComposite` its energy, the two values these
    // tests vary. With the default step, row 150 stands at 15 s.
    std::vector<FrameAnalysis> rows(energy.size());
    for (size_t i = 0; i < energy.size(); i++) {
        rows[i].features[0] = (float)i * step;
        rows[i].features[FrameAnalysis::kComposite] = energy[i];
    }
    return rows;
}

// A candidate that passes the tests' line of 0.5, since its slice height is 1. Tests that want it
// left out lower `sliceHeight` or clear `accepted` afterwards. An empty `recipe` means the entry
// names none of its own.
VideoDetectedEvent Cand(float time, const char* keywords = "", const char* recipe = "")
{
    VideoDetectedEvent e;
    e.time = time;
    e.sliceHeight = 1.0f;
    e.suggestedDuration = 1.0f;
    e.suggestedSyncOffset = 0.2f;
    std::snprintf(e.keywords, sizeof e.keywords, "%s", keywords);
    std::snprintf(e.presetName, sizeof e.presetName, "%s", recipe);
    return e;
}

// Fixture for the cases that go through the global session. `Trace` replaces the picture and
// marker lists, so a test calls it first and then adjusts single entries.
class TraceImportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetSessionForTest();
        TraceImport::ResetForTests();
    }
    void TearDown() override
    {
        // The trace, marker and recipe lists are emptied here by hand, so that a later test in the
        // same process does not import entries left by this one.
        g_eventPresets.clear();
        ui.opticalValid.store(false);
        ui.optical = PictureTrace{};
        ui.importedMarkerRows.clear();
        ui.importedScenes.clear();
        ui.markerFilePath.clear();
        ui.traceSource = 2;
        // A work area of -1 on both ends means none is set, so imports take entries at any time.
        ui.workAreaIn = ui.workAreaOut = -1.0f;
        TraceImport::ResetForTests();
        ResetSessionForTest();
    }
    // A picture trace of 60 s (rows 0.1 s apart, energy 1) with candidates at
    // the given times, and markers at the given times, both sources counting.
    static void Trace(const std::vector<float>& candidates, const std::vector<float>& markers)
    {
        // 601 rows at 0.1 s cover 0 to 60 s with both ends included. The flat energy of 1 keeps
        // energy from separating one candidate from another.
        ui.optical.frames = Rows(std::vector<float>(601, 1.0f));
        ui.optical.events.clear();
        for (float t : candidates)
            ui.optical.events.push_back(Cand(t));
        // The line sits at 0.5: candidates from `Cand`, with height 1, lie above it, and a test
        // that sets 0.1 puts one below.
        ui.opticalDetail = 0.5f;
        ui.traceKeepAbove = true;
        // Raised after the rows and candidates are in place, so the flag never announces a
        // half-filled trace.
        ui.opticalValid.store(true);
        ui.importedMarkerRows.clear();
        for (float t : markers) {
            ParsedImportMarker m;
            m.time = t;
            ui.importedMarkerRows.push_back(m);
        }
        ui.traceSource = TraceTab::kBothSources;
    }
};

TEST(TraceImportPure, FolderNames)
{
    // With no events the pointer may be null, as the count of 0 goes with it.
    EXPECT_EQ(TraceImport::PictureFolder(nullptr, 0), "Picture: Import 1");
    std::vector<SyncEvent> evs(4);
    std::snprintf(evs[0].folder, sizeof evs[0].folder, "Picture: Import 1");
    std::snprintf(evs[1].folder, sizeof evs[1].folder, "Picture: Import 2");
    std::snprintf(evs[2].folder, sizeof evs[2].folder, "Picture: Import 1");
    std::snprintf(evs[3].folder, sizeof evs[3].folder, "Markers");
    // Three events share two picture folders, so the next number is 3. Counting events rather than
    // folders would give 4, and the marker folder must not add to it.
    EXPECT_EQ(TraceImport::PictureFolder(evs.data(), evs.size()), "Picture: Import 3");

    // The folder takes the last path part, after either kind of slash, without its last extension:
    // `reel1.edl.txt` keeps `reel1.edl`. In `/a.b/noext` the dot belongs to a directory and must
    // not cut the name. An empty path gives the bare folder.
    const struct {
        const char* path;
        const char* folder;
    } cases[] = {
        {"", "Markers"},
        {"/a/b/reel1.edl.txt", "Markers: reel1.edl"},
        {"C:\\cues\\spot.csv", "Markers: spot"},
        {"/a.b/noext", "Markers: noext"},
        {"plain", "Markers: plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TraceImport::MarkerFolder(c.path), c.folder) << c.path;
}

// `LocalEnergy` finds its rows by index and `LocalEnergyScan` looks through them. The scan is the
// reference, and the two must agree exactly, not nearly, at every time tried.
TEST(TraceImportPure, LocalEnergyByIndexMatchesTheScan)
{
    // No rows at all counts as full energy, 1. That differs from rows that exist but lie outside
    // the window, which give 0 further down.
    EXPECT_EQ(TraceImport::LocalEnergy({}, 3.0f), 1.0f);
    EXPECT_EQ(TraceImport::LocalEnergyScan({}, 3.0f), 1.0f);

    // The values step through 101 different levels before they repeat, so neighbouring rows differ
    // and an index off by one row is likely to show.
    std::vector<float> energy(600);
    for (size_t i = 0; i < energy.size(); i++)
        energy[i] = (float)((i * 7919) % 101) / 10.0f;
    // The last step, 0.5 s, is wider than the window, so many times have no row near them. 1/24
    // has no exact float value, which tests the rounding in the index.
    for (float step : {0.1f, 1.0f / 24.0f, 0.04f, 0.5f}) {
        const std::vector<FrameAnalysis> rows = Rows(energy, step);
        // Starts before the first row and ends past the last one, at row 599. The odd increment
        // keeps the times from falling regularly on the rows.
        for (float t = -1.0f; t < step * 610.0f; t += 0.0137f)
            ASSERT_EQ(TraceImport::LocalEnergy(rows, t), TraceImport::LocalEnergyScan(rows, t))
                << "step " << step << " t " << t;
        // Exactly on a window edge.
        ASSERT_EQ(TraceImport::LocalEnergy(rows, step * 10.0f + 0.15f),
                  TraceImport::LocalEnergyScan(rows, step * 10.0f + 0.15f));
    }
    // No row within the window; one row only.
    EXPECT_EQ(TraceImport::LocalEnergy(Rows({5, 6}, 1.0f), 0.5f), 0.0f);
    // The single row at 0 s lies 0.1 s from the time asked for, inside the window, so its 5 comes
    // back.
    EXPECT_EQ(TraceImport::LocalEnergy(Rows({5}), 0.1f), 5.0f);
}

TEST(TraceImportPure, GainCurve)
{
    // The arguments after the rows are the event's time, sync offset and duration. The stretch
    // starts at time minus sync offset, here 0.75 - 0.25 = 0.5 s, and lasts 1 s.
    Curve c{};
    // Rows 0.25 s apart: energy i at row i. An event 0.5..1.5 s reads rows 2..6.
    std::vector<float> ramp(40);
    for (size_t i = 0; i < ramp.size(); i++)
        ramp[i] = (float)i;
    ASSERT_TRUE(TraceImport::GainCurve(Rows(ramp, 0.25f), 0.75f, 0.25f, 1.0f, c));
    // The largest energy in the stretch is 6, at row 6, and each point is divided by it. The first
    // point reads row 2, giving 2/6.
    EXPECT_FLOAT_EQ(c[0], 2.0f / 6.0f);
    // Point 128 falls at about 1.0 s, which is row 4. The expected 4/6 is a whole row's value,
    // with no blending between rows.
    EXPECT_FLOAT_EQ(c[128], 4.0f / 6.0f);
    EXPECT_FLOAT_EQ(c[255], 1.0f);

    // The index is clamped past the last row and before the first.
    ASSERT_TRUE(TraceImport::GainCurve(Rows({1, 2, 4}), 10.0f, 0.0f, 2.0f, c));
    // The stretch starts at 10 s, long after the last row at 0.2 s, so both ends read that row: 4
    // over a largest value of 4.
    EXPECT_FLOAT_EQ(c[0], 1.0f);
    EXPECT_FLOAT_EQ(c[255], 1.0f);
    ASSERT_TRUE(TraceImport::GainCurve(Rows({2, 4}, 0.25f), 0.0f, 5.0f, 0.0f, c)); // start 0, span 0.001
    // The point reads row 0, energy 2, and still gives 1. The divisor is therefore the largest
    // value in the stretch, not the 4 that follows it in the trace.
    EXPECT_FLOAT_EQ(c[255], 1.0f);

    // Fewer than two rows: all 1.
    Curve ones{};
    ASSERT_TRUE(TraceImport::GainCurve(Rows({0.0f}), 1.0f, 0.0f, 1.0f, ones));
    // The one row has energy 0, yet the call succeeds: the test for too few rows comes before the
    // test for a quiet stretch.
    EXPECT_EQ(ones[0], 1.0f);
    EXPECT_EQ(ones[255], 1.0f);

    // A quiet stretch leaves the curve off and untouched.
    Curve keep{};
    // 7 is a marker value: a curve divided by its own largest energy does not exceed 1, so a
    // surviving 7 shows that nothing was written.
    keep.fill(7.0f);
    EXPECT_FALSE(TraceImport::GainCurve(Rows({0.0005f, 0.0f, 0.0f}), 0.1f, 0.0f, 0.2f, keep));
    EXPECT_EQ(keep[0], 7.0f);
}

// A region sets the block's length, and the sync offset scales with it so that the sync point
// stays at the same fraction. The time then moves so that the block starts where the region does.
TEST(TraceImportPure, RegionAdjustKeepsTheSyncFraction)
{
    float time = 10.0f, duration = 2.0f, sync = 0.5f; // the recipe's 25 %
    // The fraction is 0.5 / 2 = 0.25. Over 4 s that makes a sync offset of 1 s, and the time
    // becomes 10 + 1 = 11 so the block begins at 10 s.
    TraceImport::RegionAdjust(10.0f, 4.0f, time, duration, sync);
    EXPECT_FLOAT_EQ(duration, 4.0f);
    EXPECT_FLOAT_EQ(sync, 1.0f);
    EXPECT_FLOAT_EQ(time, 11.0f);

    // A duration of 0 has no fraction to keep. The sync offset becomes 0 and the time stays on the
    // marker, with no division by zero.
    time = 3.0f, duration = 0.0f, sync = 0.5f;
    TraceImport::RegionAdjust(3.0f, 2.0f, time, duration, sync);
    EXPECT_FLOAT_EQ(sync, 0.0f);
    EXPECT_FLOAT_EQ(time, 3.0f);

    time = 3.0f, duration = 2.0f, sync = 0.5f; // a plain marker
    // A negative region length means the marker has no region, so the values keep what they held.
    TraceImport::RegionAdjust(3.0f, -1.0f, time, duration, sync);
    EXPECT_FLOAT_EQ(duration, 2.0f);
    EXPECT_FLOAT_EQ(time, 3.0f);
}

// Each scene ends where the next one in sorted order starts, and the last ends at the total
// duration. Any comparison with NaN is false, so a plain less-than sort would have no consistent
// order for it.
TEST(TraceImportPure, ScenesRunToTheNextStartNaNLast)
{
    std::vector<ParsedImportScene> in(3);
    // The input is out of order on purpose, with the NaN between the two real times, so the result
    // cannot come out right without sorting.
    in[0].time = 30.0f;
    std::snprintf(in[0].name, sizeof in[0].name, "B");
    in[1].time = std::numeric_limits<float>::quiet_NaN();
    std::snprintf(in[1].name, sizeof in[1].name, "X");
    in[2].time = 5.0f;
    std::snprintf(in[2].name, sizeof in[2].name, "A");
    std::snprintf(in[2].note, sizeof in[2].note, "rain");
    const std::vector<Scene> out = TraceImport::ScenesFromImported(in, 60.0f);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_STREQ(out[0].name, "A");
    // An imported scene's note becomes the scene's keywords.
    EXPECT_STREQ(out[0].keywords, "rain");
    EXPECT_EQ(out[0].inTime, 5.0f);
    EXPECT_EQ(out[0].outTime, 30.0f);
    EXPECT_STREQ(out[1].name, "B");
    EXPECT_TRUE(std::isnan(out[1].outTime)); // runs to the next start, which is not a number
    EXPECT_STREQ(out[2].name, "X");
    EXPECT_EQ(out[2].outTime, 60.0f);
}

TEST(TraceImportPure, RecipeChoice)
{
    // Two recipes share the name "Hit", so the first case can tell the first match, index 1, from
    // the last, index 2.
    std::vector<EventPreset> presets(3);
    std::snprintf(presets[0].name, sizeof presets[0].name, "Door");
    std::snprintf(presets[1].name, sizeof presets[1].name, "Hit");
    std::snprintf(presets[2].name, sizeof presets[2].name, "Hit");
    const struct {
        const char* entry;
        int32_t selected;
        int32_t want;
    } cases[] = {
        {"Hit", 0, 1},    // own name first, first found
        {"hit", 0, 0},    // exact match only: falls back to the combo
        {"Gone", -1, -1}, // no match, no combo
        {"", 2, 2},
        {"", 3, -1}, // an index past a shrunk list counts as none
    };
    for (const auto& c : cases)
        EXPECT_EQ(TraceImport::RecipeFor(c.entry, c.selected, presets), c.want) << c.entry << " " << c.selected;
}

TEST(TraceImportPure, ButtonAndSelectionPlans)
{
    // Rows 0.1 s apart over 0..30 s; energy 2 everywhere except silence past 20 s.
    std::vector<float> energy(301, 2.0f);
    // Silence begins at row 201, or 20.1 s. The row at 20 s still has energy 2.
    for (size_t i = 201; i < energy.size(); i++)
        energy[i] = 0.0f;
    energy[150] = 4.0f; // 15 s
    const std::vector<FrameAnalysis> rows = Rows(energy);
    // Each entry fails a different test or none: 9.9 s lies just before the work area, 19 s will
    // be under the line, 12 s will be unaccepted, and 25 s lies in silence. The order is not by
    // time, so `entry` shows which one was planned.
    std::vector<VideoDetectedEvent> c = {Cand(9.9f, "", "R"), Cand(15.0f, "door"), Cand(19.0f), Cand(25.0f),
                                         Cand(12.0f)};
    c[2].sliceHeight = 0.1f; // below the line
    c[4].accepted = false;

    // `traceKeywords` is the fallback for entries without keywords of their own: "door" survives
    // below, while the entry at 25 s takes "combo".
    TraceImport::ImportOptions o;
    o.line = 0.5f;
    o.traceKeywords = "combo";
    o.workAreaIn = 10.0f;
    o.workAreaOut = 30.0f;
    std::vector<TraceImport::PlannedEvent> p = TraceImport::ImportPlan(c, o, rows);
    ASSERT_EQ(p.size(), 2u); // 9.9 outside, 19 under the line, 12 not accepted
    EXPECT_EQ(p[0].entry, 1);
    // An entry's gain is its local energy over the largest one found. The entry at 15 s holds that
    // largest value, so it gets 1.
    EXPECT_FLOAT_EQ(p[0].gain, 1.0f);
    EXPECT_EQ(p[0].keywords, "door");
    EXPECT_TRUE(p[0].hasTraceGain);
    EXPECT_EQ(p[1].entry, 3);
    EXPECT_FLOAT_EQ(p[1].gain, TraceImport::kGainFloor); // no energy near 25 s
    EXPECT_EQ(p[1].keywords, "combo");
    EXPECT_EQ(p[1].shape, ShapeType::Spot);

    // The movie's offset moves both the test and the time.
    o.movieOffset = 0.2f;
    // 9.9 + 0.2 = 10.1 s now lies inside the work area starting at 10, so the first entry joins
    // the other two. The planned time includes the offset too.
    p = TraceImport::ImportPlan(c, o, rows);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_FLOAT_EQ(p[0].time, 10.1f);
    EXPECT_EQ(p[0].recipeName, "R");

    // From the timeline: no line or work-area test, accepted only, a silent
    // window counts as full energy, keywords from the entry only.
    o.movieOffset = 0.0f;
    o.fromSelection = true;
    // Indices come unsorted, with a duplicate 3 and with 99 and -1 out of range. The plan holds 0,
    // 2 and 3 once each in ascending order, and 4 drops out because it is not accepted.
    o.selected = {4, 3, 0, 2, 99, -1, 3};
    p = TraceImport::ImportPlan(c, o, rows);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].entry, 0);
    EXPECT_EQ(p[1].entry, 2);
    EXPECT_EQ(p[2].entry, 3);
    EXPECT_FLOAT_EQ(p[2].gain, 0.5f); // counted as 1, over the largest energy 2
    // The energy of 4 at 15 s is not among the selected entries, so the divisor is 2 and the 9.9 s
    // entry reaches full gain.
    EXPECT_FLOAT_EQ(p[0].gain, 1.0f);
    EXPECT_TRUE(p[2].keywords.empty());

    // A non-Spot recipe: Bloom, no energy gain, no trace gain, own curve.
    c[1].hasIntensityCurve = true;
    // One value throughout, so any index of the planned curve can stand for the whole.
    c[1].intensityCurve.fill(0.25f);
    o = TraceImport::ImportOptions{};
    o.bloom = true;
    // Fresh options also drop the work area and the selection, which leaves the accepted entries 0
    // to 3. Entry 4 is still kept out.
    p = TraceImport::ImportPlan(c, o, rows); // no line set: the low one passes too
    ASSERT_EQ(p.size(), 4u);
    for (const TraceImport::PlannedEvent& e : p) {
        EXPECT_EQ(e.shape, ShapeType::Bloom);
        // With energy gain the entry at 9.9 s would get 2/4 = 0.5. An exact 1 shows that the Bloom
        // path does not use it.
        EXPECT_EQ(e.gain, 1.0f);
        EXPECT_FALSE(e.hasTraceGain);
    }
    EXPECT_TRUE(p[1].hasIntensity);
    EXPECT_EQ(p[1].intensity[9], 0.25f);
    EXPECT_FALSE(p[0].hasIntensity);

    // Every entry's energy below 0.001: the global maximum counts as 1.
    std::vector<VideoDetectedEvent> quietOnes = {Cand(25.0f)};
    // Local energy is 0 here, and 0 over the substitute maximum of 1 is raised to the floor.
    // Without that substitute the division would be 0 by 0.
    EXPECT_FLOAT_EQ(TraceImport::ImportPlan(quietOnes, TraceImport::ImportOptions{}, rows)[0].gain,
                    TraceImport::kGainFloor);
    // No rows at all: every local energy is 1.
    EXPECT_FLOAT_EQ(TraceImport::ImportPlan(quietOnes, TraceImport::ImportOptions{}, {})[0].gain, 1.0f);
}

TEST(TraceImportPure, MarkerPlan)
{
    std::vector<ParsedImportMarker> m(4);
    m[0].time = 12.0f;
    // A negative gain or spread means the file gave none. Gain then becomes 1, while spread is
    // reported as missing so that the event can keep its own.
    m[0].gain = -1.0f;
    m[0].spread = -1.0f;
    m[0].syncFraction = 0.5f;
    m[0].duration = 2.0f;
    m[0].shape = ShapeType::Contour;
    m[1].time = 14.0f;
    m[1].gain = 0.3f;
    m[1].spread = 0.7f;
    CopyText(m[1].recipe, "Door");
    std::snprintf(m[1].keywords, sizeof m[1].keywords, "wood");
    m[2].time = 5.0f; // outside the work area
    m[3].time = 15.0f;
    m[3].include = false;

    TraceImport::ImportOptions o;
    o.workAreaIn = 10.0f;
    o.workAreaOut = 20.0f;
    o.traceKeywords = "combo";
    std::vector<TraceImport::PlannedEvent> p = TraceImport::MarkerPlan(m, o);
    // Entry 2 at 5 s lies outside the work area and entry 3 is not included, which leaves 0 and 1.
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].gain, 1.0f);
    EXPECT_FALSE(p[0].hasSpread);
    EXPECT_TRUE(p[0].hasSyncOffset);
    // The marker's fraction becomes seconds: 0.5 of 2 s is 1 s. The second marker sets no
    // fraction, so it plans no sync offset.
    EXPECT_FLOAT_EQ(p[0].syncOffset, 1.0f);
    EXPECT_EQ(p[0].shape, ShapeType::Contour);
    EXPECT_EQ(p[0].keywords, "combo");
    EXPECT_FLOAT_EQ(p[1].gain, 0.3f);
    EXPECT_FLOAT_EQ(p[1].spread, 0.7f);
    EXPECT_FALSE(p[1].hasSyncOffset);
    EXPECT_EQ(p[1].keywords, "wood");
    EXPECT_EQ(p[1].recipeName, "Door");

    o.fromSelection = true;
    // As with candidates, the plan comes back in list order, not selection order. The shape from
    // `bloom` replaces the marker's own Contour, and the fallback keywords are not used.
    o.selected = {3, 2, 0};
    o.bloom = true;
    p = TraceImport::MarkerPlan(m, o);
    ASSERT_EQ(p.size(), 2u); // the unticked one is skipped, the work area is not tested
    EXPECT_EQ(p[0].entry, 0);
    EXPECT_EQ(p[1].entry, 2);
    EXPECT_EQ(p[0].shape, ShapeType::Bloom);
    EXPECT_TRUE(p[0].keywords.empty());
}

// Carries a marker plan through `AddPlanned`, where the recipe, the region and the arguments
// shared by the batch meet on the new events.
TEST_F(TraceImportTest, PlannedEventsLandInTheSession)
{
    g_eventPresets.resize(1);
    EventPreset& r = g_eventPresets[0];
    std::snprintf(r.name, sizeof r.name, "Quarter");
    r.shape = ShapeType::Fill;
    r.duration = 2.0f;
    r.syncOffset = 0.5f; // 25 %

    eng.totalDuration = 10.0f;
    std::vector<ParsedImportMarker> m(2);
    m[0].time = 20.0f;
    m[0].regionLength = 4.0f;
    // The recipe is found by this name: the last argument of `AddPlanned` below is -1, so no combo
    // choice could supply it.
    CopyText(m[0].recipe, "Quarter");
    m[1].time = 3.0f;
    m[1].spread = -1.0f;
    m[1].gain = -1.0f;
    const std::vector<TraceImport::PlannedEvent> plan = TraceImport::MarkerPlan(m, TraceImport::ImportOptions{});
    const size_t before = eng.events.size();
    EXPECT_EQ(TraceImport::AddPlanned(eng, plan, "Markers: cues", "lib", 2, -1), 2);
    ASSERT_EQ(eng.events.size(), before + 2);
    // Taken after the import is finished, because a reference into the list may not survive the
    // list growing.
    const SyncEvent& a = eng.events[before];
    // The region of 4 s replaces the recipe's 2 s, and the 25 % sync becomes 1 s. The event's time
    // is therefore 20 + 1 = 21, with its start at 20 s.
    EXPECT_FLOAT_EQ(a.duration, 4.0f);
    EXPECT_FLOAT_EQ(a.syncOffset, 1.0f);
    EXPECT_FLOAT_EQ(a.time, 21.0f);
    EXPECT_STREQ(a.folder, "Markers: cues");
    const SyncEvent& b = eng.events[before + 1];
    EXPECT_EQ(b.gain, 1.0f);
    EXPECT_STREQ(b.libFilter, "lib");
    EXPECT_EQ(b.groupOverride, 2);
    EXPECT_FLOAT_EQ(b.time, 3.0f);

    // The spread AddEvent gave is kept for a marker without one.
    SyncEvent fresh;
    fresh.ApplyShape(ShapeType::Spot, 0.5f);
    EXPECT_FLOAT_EQ(b.spread, fresh.spread);

    TraceImport::GrowOverEvents(eng);
    // The first event runs from 20 to 24 s, past the old length of 10 s. The session grows to 26
    // s, which leaves 2 s after that event's end.
    EXPECT_FLOAT_EQ(eng.totalDuration, 26.0f);
}

TEST_F(TraceImportTest, ButtonImportTwiceMakesTwoSetsAndTwoUndoSteps)
{
    Trace({5.0f, 9.9f, 15.0f}, {12.0f});
    ParsedImportScene a, b;
    a.time = 30.0f;
    b.time = 5.0f;
    ui.importedScenes = {a, b};
    ui.markerFilePath = "/cues/reel 2.csv";
    eng.totalDuration = 60.0f;
    std::snprintf(ui.traceKeywords, sizeof ui.traceKeywords, "glass");
    // Any value other than -1 will do; the import must put it back to -1.
    ui.traceSavedView[0] = 3.0f;
    const size_t undo0 = g_undoStack.size();
    const size_t events0 = eng.events.size();

    TraceImport::ButtonImport();
    // Three candidates and one marker. The picture events come first, so the marker's event is at
    // `events0 + 3`.
    ASSERT_EQ(eng.events.size(), events0 + 4);
    EXPECT_STREQ(eng.events[events0].folder, "Picture: Import 1");
    EXPECT_STREQ(eng.events[events0].keywords, "glass");
    EXPECT_STREQ(eng.events[events0 + 3].folder, "Markers: reel 2");
    ASSERT_EQ(eng.scenes.size(), 2u);
    EXPECT_EQ(eng.scenes[0].inTime, 5.0f);
    EXPECT_EQ(eng.scenes[0].outTime, 30.0f);
    EXPECT_EQ(eng.scenes[1].outTime, 60.0f);
    // The button import uses up the scenes and the typed keywords. Because the scene list is
    // empty, the second import adds events but no second set of scenes.
    EXPECT_TRUE(ui.importedScenes.empty());
    EXPECT_EQ(ui.traceKeywords[0], 0);
    EXPECT_EQ(ui.traceSavedView[0], -1.0f);

    TraceImport::ButtonImport();
    ASSERT_EQ(eng.events.size(), events0 + 8);
    EXPECT_STREQ(eng.events[events0 + 4].folder, "Picture: Import 2");
    EXPECT_EQ(eng.scenes.size(), 2u); // the list was emptied
    // Each import is one undo step, although it adds events from two sources.
    EXPECT_EQ(g_undoStack.size(), undo0 + 2);
}

// Imported scenes join the session's in start order, and an event linked to
// a scene before the import still names that scene after it.
TEST_F(TraceImportTest, ImportedScenesKeepTheSessionsLinks)
{
    Trace({}, {12.0f});
    Scene late;
    CopyText(late.name, "Late");
    late.inTime = 40.0f;
    late.outTime = 50.0f;
    eng.scenes.push_back(late);
    SyncEvent linked;
    linked.time = 41.0f;
    // The link is an index into the scene list, so it has to change when other scenes are placed
    // before the linked one.
    linked.sceneLink = 0;
    eng.events.push_back(linked);
    ParsedImportScene a, b;
    a.time = 30.0f;
    b.time = 5.0f;
    ui.importedScenes = {a, b};
    ui.markerFilePath = "/cues/reel 3.csv";
    eng.totalDuration = 60.0f;
    TraceImport::ButtonImport();
    ASSERT_EQ(eng.scenes.size(), 3u);
    EXPECT_EQ(eng.scenes[0].inTime, 5.0f);
    EXPECT_EQ(eng.scenes[1].inTime, 30.0f);
    EXPECT_STREQ(eng.scenes[2].name, "Late");
    // The scenes at 5 and 30 s go before "Late" at 40 s, moving it from index 0 to 2, and the link
    // must follow.
    EXPECT_EQ(eng.events[0].sceneLink, 2);
}

TEST_F(TraceImportTest, CandidatesLandAtTheMovieOffset)
{
    Trace({5.0f}, {});
    eng.totalDuration = 60.0f;
    video.loaded = true;
    video.offset = 10.0f;
    const size_t events0 = eng.events.size();
    TraceImport::ButtonImport();
    // Put back before the assertions, as a failing `ASSERT_EQ` leaves the test at once and would
    // skip the lines after it.
    video.loaded = false;
    video.offset = 0.0f;
    ASSERT_EQ(eng.events.size(), events0 + 1);
    EXPECT_FLOAT_EQ(eng.events[events0].time, 15.0f);
}

TEST_F(TraceImportTest, WorkAreaAndSelectionImport)
{
    Trace({9.9f, 15.0f}, {});
    ui.workAreaIn = 10.0f;
    ui.workAreaOut = 20.0f;
    EXPECT_EQ(TraceTab::CountsNow().importCount, 2); // the count ignores the work area
    const size_t events0 = eng.events.size();
    TraceImport::ButtonImport();
    ASSERT_EQ(eng.events.size(), events0 + 1);
    EXPECT_FLOAT_EQ(eng.events[events0].time, 15.0f);

    // Everything outside: an undo step, nothing added.
    ui.workAreaIn = 40.0f;
    ui.workAreaOut = 50.0f;
    const size_t undo0 = g_undoStack.size();
    TraceImport::ButtonImport();
    EXPECT_EQ(eng.events.size(), events0 + 1);
    EXPECT_EQ(g_undoStack.size(), undo0 + 1);

    // From the timeline the 9.9 s mark comes in; the request waits for an export.
    ui.tracePlaceCandidates = {0};
    // The request flag and the list of chosen candidates work together: index 0 is the mark at 9.9
    // s. A refused import must leave the flag up so that a later call can still carry it out.
    ui.tracePlaceRequest = true;
    ui.exportRunning = true;
    EXPECT_FALSE(TraceImport::SelectionImport());
    EXPECT_TRUE(ui.tracePlaceRequest);
    ui.exportRunning = false;
    std::snprintf(ui.traceKeywords, sizeof ui.traceKeywords, "kept");
    EXPECT_TRUE(TraceImport::SelectionImport());
    EXPECT_FALSE(ui.tracePlaceRequest);
    ASSERT_EQ(eng.events.size(), events0 + 2);
    EXPECT_FLOAT_EQ(eng.events[events0 + 1].time, 9.9f);
    // Unlike the button, an import from the timeline leaves the typed keywords in place.
    EXPECT_STREQ(ui.traceKeywords, "kept");
}

// Run under ThreadSanitizer: a big import grows the event list (moving every
// event's curve) and writes the recipe's curves while the render reads the
// curve of a playing block on its own thread.
TEST_F(TraceImportTest, FiveHundredCandidatesWhileTheAudioThreadRenders)
{
    // The last time is 0.05 + 0.11 * 499 = 54.94 s, so all 500 candidates fall within the 60 s
    // trace.
    std::vector<float> times;
    for (int i = 0; i < 500; i++)
        times.push_back(0.05f + 0.11f * (float)i);
    Trace(times, {});
    g_eventPresets.resize(1);
    std::snprintf(g_eventPresets[0].name, sizeof g_eventPresets[0].name, "Hit");
    g_eventPresets[0].duration = 0.5f;
    for (float& v : g_eventPresets[0].intensity)
        v = 0.5f;
    TraceImport::ChooseRecipe(0);
    eng.totalDuration = 60.0f;
    {
        // The event must exist before the cached block is built, because the block points into the
        // event's curve. The guard covers just this addition and is released at the end of the
        // scope.
        EventsPushGuard push;
        eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
    }
    {
        CachedAudio c;
        c.eventIndex = (int32_t)eng.events.size() - 1;
        c.start = c.nominalStart = 0.0f;
        c.left.assign(48000 * 4, 0.25f);
        c.frames = 48000 * 4;
        c.duration = 4.0f;
        // A raw pointer into the event's storage. When the import makes the list grow, that
        // storage can move, and the block must then be given the new address.
        c.automation = eng.events.View()[(size_t)c.eventIndex].intensity.data();
        c.automationCount = 256;
        // The render reads these lists too, so they change under the cache mutex. The fades have
        // one entry per block and `blockCount` must agree with them.
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks.push_back(std::move(c));
        mixer.blockFadeIn.push_back(0.0f);
        mixer.blockFadeOut.push_back(0.0f);
        mixer.blockCount = 1;
    }
    // Started once the block is in place, so the render has a curve to read while the import runs.
    RenderingAudioThread audio;
    const size_t events0 = eng.events.size();
    TraceImport::ButtonImport();
    // Waits for render passes after the import, so the curve is also read at its new address
    // before the thread stops.
    audio.WaitPasses(3);
    audio.Stop();
    EXPECT_EQ(eng.events.size(), events0 + 500);
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    // The playing block belongs to the last event from before the import, index `events0 - 1`. Its
    // pointer must match where that event's curve is now.
    EXPECT_EQ(mixer.blocks[0].automation, eng.events.View()[events0 - 1].intensity.data());
}

// A chosen recipe's weights go to the entries that would be imported. Those under the line or not
// included keep their 0.3.
TEST_F(TraceImportTest, ChoosingARecipeSetsWeightsAndShape)
{
    Trace({5.0f, 6.0f}, {7.0f, 8.0f});
    ui.optical.events[1].sliceHeight = 0.1f; // under the line
    ui.importedMarkerRows[1].include = false;
    g_eventPresets.resize(2);
    std::snprintf(g_eventPresets[0].name, sizeof g_eventPresets[0].name, "Swell");
    g_eventPresets[0].shape = ShapeType::Bloom;
    g_eventPresets[0].weightCenter = 0.8f;
    std::snprintf(g_eventPresets[0].keywords, sizeof g_eventPresets[0].keywords, "wind");
    std::snprintf(g_eventPresets[0].libFilter, sizeof g_eventPresets[0].libFilter, "lib");
    // Set so that the later check for -1 shows the group being cleared, not merely never set.
    g_eventPresets[0].groupOverride = 3;

    TraceImport::ChooseRecipe(0);
    EXPECT_EQ(TraceImport::g_bar.optShape, 1);
    EXPECT_STREQ(ui.traceKeywords, "wind");
    EXPECT_EQ(TraceImport::g_bar.batchLibFilter, "lib");
    EXPECT_FLOAT_EQ(ui.optical.events[0].suggestedWeightCenter, 0.8f);
    EXPECT_FLOAT_EQ(ui.optical.events[1].suggestedWeightCenter, 0.3f);
    EXPECT_FLOAT_EQ(ui.importedMarkerRows[0].weightCenter, 0.8f);
    EXPECT_FLOAT_EQ(ui.importedMarkerRows[1].weightCenter, 0.3f);

    // Choosing no recipe clears what the recipe had filled in: shape, group and keywords.
    TraceImport::ChooseRecipe(-1);
    EXPECT_EQ(TraceImport::g_bar.optShape, 0);
    EXPECT_EQ(TraceImport::g_bar.selectedPreset, -1);
    EXPECT_EQ(TraceImport::g_bar.batchGroupOverride, -1);
    EXPECT_EQ(ui.traceKeywords[0], 0);

    // A shrunk list leaves no recipe.
    TraceImport::ChooseRecipe(1);
    g_eventPresets.resize(1);
    // The stored choice is still 1, but the list now has one entry, so `ValidPreset` has to check
    // the index against the current size.
    EXPECT_EQ(TraceImport::ValidPreset(), -1);
}

TEST(TraceImportPure, ShapeGlyphs)
{
    // The last three glyphs run backwards: shape 4 takes 0xE806 and shape 6 takes 0xE804, so the
    // glyph cannot be had by adding the shape to 0xE800.
    const uint32_t want[] = {0xE800, 0xE801, 0xE802, 0xE803, 0xE806, 0xE805, 0xE804};
    for (int32_t s = 0; s < 7; s++)
        EXPECT_EQ(TraceImport::ShapeGlyph(s), want[s]) << s;
    // Shapes out of range are clamped to the nearest end: -3 draws as shape 0 and 40 as shape 6.
    EXPECT_EQ(TraceImport::ShapeGlyph(-3), 0xE800u);
    EXPECT_EQ(TraceImport::ShapeGlyph(40), 0xE804u);
}

TEST(TraceImportPure, PreviewReadsSixtySecondsAsMono)
{
    const std::string dir = TestEnv::MakeScratchDir("preview");
    // Each channel has its own level, 0.01 to 0.06, so a wrong mix shows in the sum. The part that
    // repeats every 10 frames shows whether a sample came from the right frame.
    const std::string six = WavFixture::WriteFloat(dir + "/six.wav", 6, 1000, 90.0, [](int64_t frame, int ch) {
        return 0.01f * (float)(ch + 1) + 0.001f * (float)(frame % 10);
    });
    std::vector<float> mono;
    int32_t rate = 0;
    ASSERT_TRUE(TraceImport::ReadPreviewMono(six, mono, rate));
    EXPECT_EQ(rate, 1000);
    // 60 s at 1000 frames per second; the remaining 30 s of the file are not read.
    ASSERT_EQ(mono.size(), 60000u);
    // The mean of the six channel levels: 0.21 / 6 = 0.035.
    EXPECT_NEAR(mono[0], 0.035f, 1e-6f);
    // Frame 59997 adds 0.001 * 7. Checked near the end, where frames lost or shifted along the way
    // would show.
    EXPECT_NEAR(mono[59997], 0.035f + 0.007f, 1e-6f);

    const std::string wide =
        WavFixture::WriteFloat(dir + "/wide.wav", 65, 1000, 1.0, [](int64_t, int) { return 0.1f; });
    // A file with 65 channels is refused, as is one with no frames: the caller gets false, not an
    // empty preview.
    EXPECT_FALSE(TraceImport::ReadPreviewMono(wide, mono, rate));
    const std::string empty = WavFixture::WriteFloat(dir + "/empty.wav", 1, 1000, 0.0, [](int64_t, int) { return 0.1f; });
    EXPECT_FALSE(TraceImport::ReadPreviewMono(empty, mono, rate));
    EXPECT_FALSE(TraceImport::ReadPreviewMono(dir + "/missing.wav", mono, rate));
    EXPECT_FALSE(TraceImport::ReadPreviewMono(dir, mono, rate)); // a folder
}

} // namespace
