// The whole plan from returned sessions made of real deliveries: each row
// brings one print back changed as a mix would and compares the print item's
// placements, the clip items and the counters; and the plan comes out the
// same on two runs and at any thread count.
#include "conform/reconform/ReconformPlan.h"

#include "conform/reconform/AAFSession.h"
#include "conform/reconform/ProToolsSessionInfo.h"

#include "documents/presets/LedgerStore.h"
#include "platform/NumText.h"
#include "tests/conform/support/ExportedReturn.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using ReturnedSession::Change;
using ReturnedSession::kRate;

// Everything a plan holds that the landing shows or applies, as text.
std::string WpText(const ReconformPlan& plan)
{
    std::string t;
    for (const ReconformItem& item : plan.items) {
        t += Num::CFormat("item %d %s track %s extra %d start %.9f len %.9f fades %.6f %.6f pieces %d src %d\n",
                          item.kind, item.clip.clipName.c_str(), item.clip.trackName.c_str(), item.extraClips,
                          item.start, item.length, item.fadeIn, item.fadeOut, item.absorbedPieces,
                          item.provenance.source);
        for (const ReconformPlacement& p : item.placements) {
            uint32_t bits;
            std::memcpy(&bits, &p.move, 4);
            t += Num::CFormat("  place %d %08x %s", p.eventIndex, bits, p.track.c_str());
            for (const std::string& f : p.layerFiles)
                t += " " + f;
            t += "\n";
        }
    }
    t += Num::CFormat("counts %d %d %d %d %d %d %d %d %d %d %d %d %d\n", plan.fromManifest, plan.fromRecipe,
                      plan.unreadProvenance, plan.noProvenance, plan.foundWithoutToken, plan.placementCount,
                      plan.movesExact, plan.movesCorrelated, plan.movesFromEdges, plan.approximateLists,
                      plan.piecesAttached, plan.piecesKept, plan.reverbStemsSkipped);
    for (const std::string& s : plan.warnings)
        t += "warn " + s + "\n";
    for (const std::string& s : plan.report)
        t += "report " + s + "\n";
    for (const std::string& s : plan.notRestored)
        t += "lost " + s + "\n";
    return t;
}

Change WpMoved(int clip, int64_t move, int64_t trimHead = 0)
{
    Change c;
    c.clip = clip;
    c.move = move;
    c.trimHead = trimHead;
    return c;
}

class ReconformWholePlan : public testing::Test {
protected:
    SeamPins::Clocks clocks{1715932800.0};
    void SetUp() override
    {
        std::error_code ec;
        fs::remove_all(LedgerDir(), ec);
    }
};

} // namespace

TEST_F(ReconformWholePlan, ReturnsOfARealDelivery)
{
    enum Where { kInPlace, kMoved, kMissing };
    struct Placed {
        int32_t event;
        int64_t move;  // samples
    };
    struct Row {
        const char* what;
        std::vector<Change> changes;
        Where where = kInPlace;
        double sessionStart = 0.0;  // of the delivery, and so of the mix
        bool stereo = false;        // every clip two channel files
        int extraFiles = 0;
        int64_t extraFade = 0;
        std::vector<Placed> placed;
        int64_t slack = 0;  // samples a move may miss by
        int32_t exact = 0, correlated = 0, edges = 0, attached = 0, withoutToken = 0, unread = 0;
        size_t items = 1;
    };
    const Change moved[3] = {WpMoved(0, kRate), WpMoved(1, kRate / 2), WpMoved(2, -kRate / 4)};
    auto with = [&](std::vector<Change> c, auto&& edit) {
        edit(c);
        return c;
    };
    const std::vector<Change> plain(moved, moved + 3);
    const std::vector<Placed> all = {{0, kRate}, {1, kRate / 2}, {2, -kRate / 4}};
    const Row rows[] = {
        {.what = "untouched clips moved", .changes = plain, .placed = all, .exact = 3},
        {.what = "a delivery starting at one hour", .changes = plain, .sessionStart = 3600.0, .placed = all,
         .exact = 3},
        {.what = "gain and EQ",
         .changes = with(plain, [](auto& c) { for (Change& x : c) x.processed = true; }),
         .placed = all,
         .slack = 2,
         .correlated = 3},
        {.what = "one reversed",
         .changes = with(plain, [](auto& c) { c[1].reversed = true; }),
         .placed = all,
         .slack = 2,
         .exact = 2,
         .correlated = 1},
        {.what = "one trimmed at the head", .changes = {WpMoved(0, kRate, kRate / 4)}, .placed = {{0, kRate}},
         .exact = 1},
        {.what = "a host fade after a clip",
         .changes = with(plain, [](auto& c) { c[2].fade = kRate / 4; }),
         .placed = all,
         .exact = 3,
         .attached = 1},
        // The host wrote the clip anew under a name without the print token:
        // only the ledger, through the token in the clip's name, knows it.
        {.what = "a returned file renamed without its token",
         .changes = with(plain, [](auto& c) { c[0].fileName = "renamed.wav"; c[0].rewritten = true; c[0].track = "FX 2"; }),
         .placed = all,
         .exact = 3,
         .withoutToken = 1},
        {.what = "a file never delivered", .changes = plain, .extraFiles = 1, .placed = all, .exact = 3, .unread = 1,
         .items = 2},
        {.what = "a host fade over a file never delivered",
         .changes = plain,
         .extraFiles = 1,
         .extraFade = kRate / 4,
         .placed = all,
         .exact = 3,
         .attached = 1,
         .unread = 1,
         .items = 2},
        {.what = "the delivery moved to another folder", .changes = plain, .where = kMoved, .placed = all,
         .exact = 3},
        {.what = "the delivery missing", .changes = plain, .where = kMissing, .placed = all, .edges = 3},
        {.what = "the delivery missing, at one hour", .changes = plain, .where = kMissing, .sessionStart = 3600.0,
         .placed = all, .edges = 3},
        {.what = "stereo clips moved", .changes = plain, .stereo = true, .placed = all, .exact = 3},
        {.what = "stereo clips with gain and EQ, one with a host fade",
         .changes = with(plain, [](auto& c) { for (Change& x : c) x.processed = true; c[0].fade = kRate / 4; }),
         .stereo = true,
         .placed = all,
         .slack = 2,
         .correlated = 3,
         .attached = 1},
    };
    unsigned number = 80;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string dir = TestEnv::MakeScratchDir("whole-plan");
        const ReturnedSession::Exported print =
            ReturnedSession::Export(dir + "/sent", number++, {1.0, 3.0, 5.0}, 1.0, row.sessionStart, row.stereo);
        const int32_t legs = row.stereo ? 2 : 1;
        ASSERT_EQ(print.delivered.clips.size(), 3u * legs);
        // Delivered with handles: each clip plays from a second into its file.
        EXPECT_EQ(print.delivered.clips[0].sourceOffset, ReturnedSession::kExportHandle);
        const AafImportSession returned =
            ReturnedSession::ReturnExported(print, dir + "/returned", row.changes, row.extraFiles, row.extraFade);
        if (row.where == kMoved) {
            // Two levels below the returned session's parent, where the look-up reaches.
            fs::rename(dir + "/sent", dir + "/moved");
        } else if (row.where == kMissing) {
            fs::remove_all(dir + "/sent");
        }
        const ReconformPlan plan = BuildReconformPlan(returned, ReturnedSession::ExportedLoader(print));
        SCOPED_TRACE(WpText(plan));

        ASSERT_EQ(plan.items.size(), row.items);
        const ReconformItem& item = plan.items[0];
        EXPECT_EQ(item.kind, 1);
        EXPECT_EQ(item.provenance.printId, print.id.printId);
        EXPECT_TRUE(item.provenance.aafExport);
        // Every channel file of every clip of the print folds into its item.
        EXPECT_EQ(item.extraClips, legs * (int32_t)row.changes.size() - 1);
        ASSERT_EQ(item.placements.size(), row.placed.size());
        for (size_t k = 0; k < row.placed.size(); k++) {
            SCOPED_TRACE(k);
            EXPECT_EQ(item.placements[k].eventIndex, row.placed[k].event);
            EXPECT_NEAR(item.placements[k].move, (double)row.placed[k].move / kRate, (row.slack + 0.01) / kRate);
            // One layer per event, all of it carried: the whole event moves.
            EXPECT_TRUE(item.placements[k].layerFiles.empty());
            EXPECT_EQ(item.placements[k].track, row.changes[(size_t)row.placed[k].event].track);
        }
        EXPECT_EQ(plan.sessionStart, row.sessionStart);
        if (row.stereo) {
            const std::vector<std::pair<int32_t, int32_t>> oneStereo = {{1, 1}};
            EXPECT_EQ(plan.trackFormats.at("FX"), oneStereo);
        }
        EXPECT_EQ(plan.movesExact, row.exact);
        EXPECT_EQ(plan.movesCorrelated, row.correlated);
        EXPECT_EQ(plan.movesFromEdges, row.edges);
        EXPECT_EQ(plan.piecesAttached, row.attached);
        EXPECT_EQ(plan.piecesKept, 0);
        EXPECT_EQ(plan.foundWithoutToken, row.withoutToken);
        EXPECT_EQ(plan.unreadProvenance, row.unread);
        EXPECT_EQ(plan.noProvenance, 0);
        EXPECT_EQ(plan.fromManifest, 1);
        EXPECT_EQ(plan.approximateLists, 0);
        EXPECT_EQ(plan.placementCount, (int32_t)row.placed.size());
        // An editor session's record keeps its events at their session times
        // (its start, t0, is the first layer's), as the apply moves them.
        EXPECT_EQ(print.t0, 1.0);
        std::vector<std::string> lost;
        for (size_t e = row.placed.size(); e < 3; e++)
            lost.push_back(Num::CFormat("fx%zu @ %.3f s", e, 1.0 + 2.0 * (double)e));
        EXPECT_EQ(plan.notRestored, lost);
        if (row.where == kMissing) {
            const std::vector<std::string> want = {"the original delivery was not found (" + print.sessionPath +
                                                   ") - moves measured from clip edges"};
            EXPECT_EQ(plan.warnings, want);
        } else {
            EXPECT_TRUE(plan.warnings.empty());
        }
        if (row.extraFiles > 0) {
            const ReconformItem& clip = plan.items[1];
            EXPECT_EQ(clip.kind, 0);
            EXPECT_EQ(clip.clip.clipName, "steps 0.wav");
            EXPECT_EQ(clip.start, 2.0);
            EXPECT_EQ(clip.eventsOffset, 2.0);
            EXPECT_EQ(clip.provenance.source, 2);
            if (row.extraFade > 0) {
                // Grown over the piece; its ramp falls under 98 % of its settled
                // gain about 2.5 % of the way down.
                EXPECT_EQ(clip.absorbedPieces, 1);
                EXPECT_NEAR(clip.length, 1.0 + (double)row.extraFade / kRate, 0.001);
                EXPECT_EQ(clip.fadeIn, 0.0f);
                EXPECT_NEAR(clip.fadeOut, 0.975 * (double)row.extraFade / kRate, 0.002);
            } else {
                EXPECT_EQ(clip.absorbedPieces, 0);
                EXPECT_EQ(clip.length, 1.0);
                EXPECT_EQ(clip.fadeOut, -1.0f);
            }
        }
    }
}

// The plan does not depend on the run or on how many threads matched clips.
TEST_F(ReconformWholePlan, SamePlanOnEveryRunAndThreadCount)
{
    const std::string dir = TestEnv::MakeScratchDir("whole-plan-same");
    const ReturnedSession::Exported print =
        ReturnedSession::Export(dir + "/sent", 90, {1.0, 2.5, 4.0, 5.5, 7.0}, 1.0);
    std::vector<Change> changes;
    for (int k = 0; k < 5; k++) {
        Change c;
        c.clip = k;
        c.move = 4800 * (k - 2) + 7 * k;
        c.processed = k % 2 == 1;
        c.reversed = k == 4;
        c.fade = k == 2 ? kRate / 8 : 0;
        c.track = k < 3 ? "FX" : "FX 2";
        changes.push_back(c);
    }
    const AafImportSession returned = ReturnedSession::ReturnExported(print, dir + "/returned", changes, 1);
    std::vector<std::string> seen;
    for (unsigned threads : {1u, 1u, 3u, 8u}) {
        SeamPins::HardwareThreads pin(threads);
        seen.push_back(WpText(BuildReconformPlan(returned, ReturnedSession::ExportedLoader(print))));
    }
    EXPECT_NE(seen[0].find("counts 1 0 1 0 0 5 2 3 0 0 1 0 0"), std::string::npos) << seen[0];
    for (size_t k = 1; k < seen.size(); k++)
        EXPECT_EQ(seen[k], seen[0]) << k;
}

// A clip with no audio of its own is placed by its session's times, and the
// report says so rather than that audio matched: a session text names no
// files and no source offsets (so a head trim comes back as a move), and an
// AAF's locator may name a file that is no audio at all.
TEST_F(ReconformWholePlan, ClipsWithoutAudioArePlacedFromTheirSessionsTimes)
{
    const std::string dir = TestEnv::MakeScratchDir("whole-plan-times");
    const ReturnedSession::Exported print = ReturnedSession::Export(dir + "/sent", 96, {1.0, 3.0, 5.0}, 1.0);
    const std::vector<Change> changes = {WpMoved(0, kRate / 2), WpMoved(1, 0, kRate / 4), WpMoved(2, -kRate / 4)};
    const AafImportSession returned = ReturnedSession::ReturnExported(print, dir + "/returned", changes);

    // The session text: every clip placed from its times, the trim as a move.
    AafImportSession text;
    ASSERT_TRUE(SessionInfoText::ReadText(ReturnedSession::SessionText(returned), text));
    ASSERT_EQ(text.clips.size(), 3u);
    const ReconformPlan fromText = BuildReconformPlan(text, ReturnedSession::ExportedLoader(print));
    SCOPED_TRACE(WpText(fromText));
    ASSERT_EQ(fromText.items.size(), 1u);
    const std::vector<int64_t> moves = {kRate / 2, kRate / 4, -kRate / 4};
    ASSERT_EQ(fromText.items[0].placements.size(), 3u);
    for (size_t k = 0; k < 3; k++)
        EXPECT_NEAR(fromText.items[0].placements[k].move, (double)moves[k] / kRate, 0.01 / kRate) << k;
    ASSERT_EQ(fromText.report.size(), 3u);
    for (const std::string& line : fromText.report) {
        EXPECT_NE(line.find(": placed from the session text's times, moved "), std::string::npos) << line;
        EXPECT_EQ(line.find("matched"), std::string::npos) << line;
    }
    EXPECT_EQ(fromText.movesExact, 0);
    EXPECT_EQ(fromText.movesFromEdges, 3);

    // The AAF, its second clip's file overwritten with text after it was
    // written: that clip alone is placed from the AAF's times.
    const std::string mix = dir + "/returned/Reel Mix.aaf";
    ASSERT_TRUE(ReturnedSession::WriteAAF(mix, returned));
    ASSERT_TRUE(TestEnv::WriteBytes(returned.clips[1].path, "root:x:0:0:root:/root:/bin/bash\n"));
    AafImportSession read;
    ASSERT_TRUE(ReadAAFSession(mix, dir + "/media", read));
    ASSERT_EQ(read.clips.size(), 3u);
    EXPECT_TRUE(read.clips[1].path.empty());
    EXPECT_NE(std::find(read.messages.begin(), read.messages.end(),
                        "external media for \"" + read.clips[1].sourceName + "\": " + returned.clips[1].path +
                            " is not an audio file - not used"),
              read.messages.end());
    const ReconformPlan fromAAF = BuildReconformPlan(read, ReturnedSession::ExportedLoader(print));
    SCOPED_TRACE(WpText(fromAAF));
    ASSERT_EQ(fromAAF.report.size(), 3u);
    EXPECT_NE(fromAAF.report[0].find(": audio matched exactly, moved +0.50000 s"), std::string::npos);
    EXPECT_NE(fromAAF.report[1].find(": placed from the AAF's times, moved +0.00000 s"), std::string::npos);
    EXPECT_NE(fromAAF.report[2].find(": audio matched exactly, moved -0.25000 s"), std::string::npos);
    EXPECT_EQ(fromAAF.movesExact, 2);
    EXPECT_EQ(fromAAF.movesFromEdges, 1);
}
