// The plan's own records: the track formats made from the returned tracks,
// and clip items placed on the project's timeline.
#include "conform/reconform/ReconformPlan.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Builds small sessions in memory and checks what the plan says about them without any returned
// file to read. Two tests go through the whole planner with a loader that refuses every request,
// and one calls the track format step directly. Track formats are pairs of format and number of
// tracks, collected under the track's base name; clip times are turned from samples into seconds
// counted from the session's start.
AafImportClip PlanClip(const std::string& track, int32_t channel, int64_t group = -1)
{
    AafImportClip c;
    c.trackName = track;
    c.channel = channel;
    c.group = group;
    c.length = 48000;
    return c;
}

bool PlanNoLoader(const std::string&, AafImportSession&) { return false; }

} // namespace

TEST(ReconformPlan, NoClipsGivesNoItemsAndMonoTracks)
{
    AafImportSession s;
    // The .L and .R legs share the base "FX A" and count as two tracks of format 0. "Audio 7" is
    // also listed as generated, so it gets no format entry.
    s.tracks = {"FX A.L", "FX A.R", "Dialog 2", "Music", "Audio 7"};
    s.generatedTracks = {"Audio 7"};
    const ReconformPlan plan = BuildReconformPlan(s, PlanNoLoader);
    EXPECT_TRUE(plan.items.empty());
    const int32_t counters[] = {plan.fromManifest,    plan.fromRecipe,       plan.unreadProvenance,
                                plan.noProvenance,    plan.foundWithoutToken, plan.placementCount,
                                plan.movesExact,      plan.movesCorrelated,  plan.movesFromEdges,
                                plan.approximateLists, plan.piecesAttached,  plan.piecesKept,
                                plan.reverbStemsSkipped};
    for (int32_t c : counters)
        EXPECT_EQ(c, 0);
    EXPECT_TRUE(plan.warnings.empty());
    using Pairs = std::vector<std::pair<int32_t, int32_t>>;
    const std::map<std::string, Pairs> want = {{"FX A", {{0, 2}}}, {"Dialog", {{0, 1}}}, {"Music", {{0, 1}}}};
    EXPECT_EQ(plan.trackFormats, want);
    EXPECT_EQ(plan.generatedTracks, s.generatedTracks);
}

TEST(ReconformPlan, TrackFormatsFollowTheHighestChannel)
{
    AafImportSession s;
    s.tracks = {"Bed 1", "Bed 2", "Bed 3", "Bed 4", "Bed 5", "Bed 6"};
    // A track's highest channel index plus one is its channel count: Bed 2 has 5 and then 0, and
    // stays at six channels. The largest int32 has no successor in its type and must still land in
    // the widest format.
    s.clips = {PlanClip("Bed 1", 1),  PlanClip("Bed 2", 5), PlanClip("Bed 2", 0),        PlanClip("Bed 3", 7),
               PlanClip("Bed 4", -1), PlanClip("Bed 5", 4), PlanClip("Bed 6", INT32_MAX)};
    ReconformPlan plan;
    ReconformFillTrackFormats(s, plan);
    using Pairs = std::vector<std::pair<int32_t, int32_t>>;
    // In order of first appearance: Bed 1 and 5 give format 1, Bed 2 format 2, Bed 3 and 6 format
    // 3, Bed 4 format 0.
    const Pairs want = {{1, 2}, {2, 1}, {3, 2}, {0, 1}};
    EXPECT_EQ(plan.trackFormats["Bed"], want);

    const struct {
        int32_t channels, format;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {5, 1}, {6, 2}, {7, 2}, {8, 3}, {16, 3}};
    for (const auto& c : cases)
        EXPECT_EQ(ReconformChannelFormat(c.channels), c.format) << c.channels;
}

TEST(ReconformPlan, ClipItemsStartOnTheProjectTimelineNeverBeforeIt)
{
    AafImportSession s;
    s.startSeconds = 10.0;
    s.tracks = {"FX"};
    AafImportClip early = PlanClip("FX", -1);
    early.clipName = "Early";
    // Five seconds before the session starts: the start is held at 0, while the length stays a
    // full second.
    early.start = 5 * 48000;
    AafImportClip late = PlanClip("FX", -1);
    late.clipName = "Late";
    late.rate = 0.0; // an unknown rate counts as 48 kHz
    late.start = 12 * 48000;
    late.sourceOffset = 24000;
    late.length = 0;
    s.clips = {early, late};

    const ReconformPlan plan = BuildReconformPlan(s, PlanNoLoader);
    // Neither clip has anything to be identified by, and they are still kept as two items, not
    // folded into one.
    ASSERT_EQ(plan.items.size(), 2u);
    EXPECT_EQ(plan.items[0].kind, 0);
    EXPECT_EQ(plan.items[0].start, 0.0);
    EXPECT_EQ(plan.items[0].eventsOffset, 0.0);
    EXPECT_DOUBLE_EQ(plan.items[0].length, 1.0);
    EXPECT_DOUBLE_EQ(plan.items[1].start, 2.0);
    EXPECT_DOUBLE_EQ(plan.items[1].eventsOffset, 2.0);
    EXPECT_DOUBLE_EQ(plan.items[1].sourceOffset, 0.5);
    EXPECT_EQ(plan.items[1].length, 0.0);
    // No file and no ledger record: no provenance.
    EXPECT_EQ(plan.items[0].provenance.source, 3);
    EXPECT_EQ(plan.noProvenance, 2);
    EXPECT_EQ(plan.sessionStart, 10.0);
}
