// The second half of the planning run on hand-built runs: moves finished from
// clip edges, the layers each print clip carries, layer moves grouped into
// placements by tolerance, print items with their report lines and counters,
// reverb stems left out, clip items folded by identity, and the identity keys
// against an FNV-1a computed here from the listed bytes.
#include "conform/reconform/ReconformRun.h"

#include "documents/presets/EmbeddedManifest.h"
#include "export/DeliveryWav.h"
#include "platform/Files.h"
#include "tests/conform/support/ReturnedAudio.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Drives the later planning steps on sessions built in memory and compares the resulting plan
// field by field. Most tests fill a session, one provenance per clip and one anchor per clip,
// matched by index, and hand them to PlPlace, which runs the steps in their required order and
// returns the plan. Two tests go beneath that: one calls the grouping function directly with layer
// moves, the other recomputes the event signature byte by byte. Sample positions are counted at 48
// kHz, while moves in the plan are in seconds.
constexpr int64_t kR = 48000;

// Words longer than the keywords field are cut to fit and stay terminated. Trailing spaces are
// kept here: "door  " goes in with two, and the plan is expected to list it as "door @ 1.250 s".
SyncEvent PlEvent(float time, const char* words)
{
    SyncEvent e;
    e.time = time;
    e.duration = 0.5f;
    std::snprintf(e.keywords, sizeof e.keywords, "%s", words);
    return e;
}

// eventIdx is an index into the events of the same provenance, so a layer has meaning only beside
// the event list it was made for.
ResultBlock PlLayer(int32_t eventIdx, float start, const std::string& file)
{
    ResultBlock r;
    r.eventIdx = eventIdx;
    r.startTime = start;
    r.filepath = file;
    return r;
}

// A print of two events: "impact" at 1 s with five layers, "door" at
// 1.25 s with none delivered on any clip of the tests.
ReconformProvenance PlPrint()
{
    ReconformProvenance p;
    p.source = 0;
    p.aafExport = true;
    p.printId = "print-a";
    p.events = {PlEvent(1.0f, "impact"), PlEvent(1.25f, "door  ")};
    // All five layers belong to event 0, so whichever clip returns, "door" has nothing to restore
    // and shows up in notRestored.
    for (int k = 0; k < 5; k++)
        p.results.push_back(PlLayer(0, 1.0f, "/lib/l" + std::to_string(k) + ".wav"));
    // The values are indexes into results. FX_a and FX_b split the event 3 + 2, which lets a test
    // tell two partial placements from one whole event; the two keys after them carry all five
    // layers on a single clip.
    p.deliveredClips["FX_a-t000001000"] = {0, 1, 2};
    p.deliveredClips["FX_b-t000001000"] = {3, 4};
    p.deliveredClips["FX_all-t000001000"] = {0, 1, 2, 3, 4};
    p.deliveredClips["Print ~TW0000000A"] = {0, 1, 2, 3, 4};
    return p;
}

bool PlNoLoader(const std::string&, AafImportSession&) { return false; }

// One returned print clip and the anchor the matching left it.
struct PlClip {
    std::string name;
    std::string track;
    int64_t start;
    // 0 is measured from the clip's edges, 1 an exact audio match, 2 located by correlation. The
    // reversed test below uses 3.
    int32_t kind;
    // In samples, and left at 0 for edge-measured clips, whose move has to come from start,
    // session start and printPos.
    int64_t move;
    // Where the clip sat in the print, in samples. The default of 1 s is where "impact" and its
    // layers start; -1 stands for a position that is not known.
    int64_t printPos;
    double score;
    std::string note;
    PlClip(std::string name_, std::string track_, int64_t start_, int32_t kind_, int64_t move_,
           int64_t printPos_ = kR, double score_ = 1.0, std::string note_ = {})
        : name(std::move(name_)), track(std::move(track_)), start(start_), kind(kind_), move(move_),
          printPos(printPos_), score(score_), note(std::move(note_))
    {
    }
};

struct PlPlacement {
    int32_t event;
    float move;
    // Empty means the whole event, not that no layer was found: a placement that covers every
    // layer lists no files.
    std::vector<std::string> files;
    std::string track;
};

struct PlRow {
    const char* what;
    std::vector<PlClip> clips;
    double sessionStart;
    std::vector<PlPlacement> placements;
    std::vector<std::string> report;
    std::vector<std::string> warnings;
    std::vector<std::string> notRestored;
    int32_t exact, correlated, edges, approximate, extraClips;
    // Has a default so that rows which expect nothing here can leave it out.
    std::vector<std::string> notPlaced = {};
};

// Runs the placement half over a run whose earlier steps are filled by hand.
ReconformPlan PlPlace(AafImportSession& session, const std::vector<ReconformProvenance>& prov,
                      const std::vector<Anchor>& anchors,
                      const std::map<int32_t, std::vector<int32_t>>& attachments = {})
{
    // Static, so the loader outlives the run that is handed it.
    static const ReconformSessionLoader s_loader = PlNoLoader;
    ReconformRun run;
    ReconformStartRun(run, session, s_loader);
    // prov must hold at least one entry per clip. Clips that give the same key share one entry,
    // and the last one written stands, so they should be given the same provenance.
    for (size_t i = 0; i < session.clips.size(); i++)
        run.provenance[ReturnedClipKey(session.clips[i])] = prov[i];
    // Needs the provenance filled in above, and must come before the anchors, because the loop
    // below reads clipClass.
    ReconformClassifyClips(run);
    // Anchors of clips not classed as print clips are dropped, so callers can pass default ones
    // for those just to keep the indexes aligned.
    for (size_t i = 0; i < anchors.size(); i++)
        if (run.clipClass[i] == kReconformPrintClip)
            run.anchors[(int32_t)i] = anchors[i];
    // Maps a clip's index to the indexes of the host pieces attached to it: {0, {1}} ties clip 1
    // to clip 0. It has to be set before the moves are finished, since a reversed clip's span
    // takes its pieces in.
    run.attachments = attachments;
    ReconformFinishMoves(run);
    ReconformAddPrintItems(run);
    ReconformAddClipItems(run);
    // The plan is a member of a local, which a plain return would copy, so the move is spelled
    // out.
    return std::move(run.plan);
}

} // namespace

TEST(ReconformPlacement, PrintItemsFromHandBuiltRuns)
{
    // Five samples at 48 kHz are about 0.104 ms, which the report prints as +1.00010. The division
    // is done in double and then narrowed, because the placement's float is compared for exact
    // equality.
    const float tenth = (float)((double)(kR + 5) / kR); // 1 s and a tenth of a millisecond
    const std::string a = "FX_a-t000001000.wav", b = "FX_b-t000001000.wav";
    const std::vector<std::string> aFiles = {"/lib/l0.wav", "/lib/l1.wav", "/lib/l2.wav"};
    const std::vector<std::string> bFiles = {"/lib/l3.wav", "/lib/l4.wav"};
    const std::string door = "door @ 1.250 s";
    // Rows one and three use the same two moves, 48000 and 48005 samples. Matched audio keeps them
    // apart as two partial placements; edge measurement joins them, and 3 + 2 layers make the
    // whole event, hence the empty file list. With a session start, 12 s - 10 s - 1 s gives +1 s.
    // Where printPos is -1, the name "FX_l2" leads to layer 2, whose own start of 1 s gives 1.5 s
    // - 1 s = +0.5 s. An unlisted key falls back to the layers at printPos: five at 1 s, none at 3
    // s.
    const PlRow rows[] = {
        {"exact moves a tenth of a millisecond apart stay apart",
         {{a, "FX 1", 2 * kR, 1, kR}, {b, "FX 2", 2 * kR, 1, kR + 5}},
         0.0,
         {{0, 1.0f, aFiles, "FX 1"}, {0, tenth, bFiles, "FX 2"}},
         {"FX_a-t000001000 on \"FX 1\": audio matched exactly, moved +1.00000 s, carries 3 layer(s)",
          "FX_b-t000001000 on \"FX 2\": audio matched exactly, moved +1.00010 s, carries 2 layer(s)"},
         {},
         {door},
         2, 0, 0, 0, 1},
        {"correlated moves a tenth of a millisecond apart stay apart",
         {{a, "FX 1", 2 * kR, 2, kR, kR, 0.971}, {b, "FX 2", 2 * kR, 2, kR + 5, kR, 0.9}},
         0.0,
         {{0, 1.0f, aFiles, "FX 1"}, {0, tenth, bFiles, "FX 2"}},
         {"FX_a-t000001000 on \"FX 1\": processed audio located by correlation (0.97), moved +1.00000 s, carries 3 "
          "layer(s)",
          "FX_b-t000001000 on \"FX 2\": processed audio located by correlation (0.90), moved +1.00010 s, carries 2 "
          "layer(s)"},
         {},
         {door},
         0, 2, 0, 0, 1},
        {"edge-measured moves a tenth of a millisecond apart are one placement",
         {{a, "FX 1", 2 * kR, 0, 0, kR, 0.0, "its delivered clip is not in the original delivery"},
          {b, "FX 2", 2 * kR + 5, 0, 0, kR}},
         0.0,
         {{0, 1.0f, {}, "FX 1"}},
         {"FX_a-t000001000 on \"FX 1\": measured from its edges, moved +1.00000 s, carries 3 layer(s) - its "
          "delivered clip is not in the original delivery",
          "FX_b-t000001000 on \"FX 2\": measured from its edges, moved +1.00010 s, carries 2 layer(s)"},
         {},
         {door},
         0, 0, 2, 0, 1},
        {"edge moves count from the session's start",
         {{"FX_all-t000001000.wav", "FX", 12 * kR, 0, 0, kR}},
         10.0,
         {{0, 1.0f, {}, "FX"}},
         {"FX_all-t000001000 on \"FX\": measured from its edges, moved +1.00000 s, carries 5 layer(s)"},
         {},
         {door},
         0, 0, 1, 0, 0},
        {"all layers on one clip: one placement of the whole event",
         {{"FX_all-t000001000.wav", "FX", 2 * kR, 1, -kR / 2}},
         0.0,
         {{0, -0.5f, {}, "FX"}},
         {"FX_all-t000001000 on \"FX\": audio matched exactly, moved -0.50000 s, carries 5 layer(s)"},
         {},
         {door},
         1, 0, 0, 0, 0},
        // Nothing is put where it cannot be placed: no placement, the event
        // listed as left as it is.
        {"a start that cannot be read leaves the events as they are",
         {{"Print ~TW0000000A.wav", "FX", 7 * kR, 0, 0, -1}},
         0.0,
         {},
         {"Print ~TW0000000A on \"FX\": measured from its edges, moved +0.00000 s, carries 5 layer(s)"},
         {"where \"Print ~TW0000000A\" started cannot be read - its events are left as they are"},
         {door},
         0, 0, 1, 0, 0,
         {"impact @ 1.000 s"}},
        {"the print position read from a layer's name, the layer by name",
         {{"FX_l2 ~TW0000000A.wav", "FX", kR + kR / 2, 0, 0, -1}},
         0.0,
         {{0, 0.5f, {"/lib/l2.wav"}, "FX"}},
         {"FX_l2 ~TW0000000A on \"FX\": measured from its edges, moved +0.50000 s, carries 1 layer(s)"},
         {},
         {door},
         0, 0, 1, 0, 0},
        {"layers by time when the key names none",
         {{"Other-t000002000.wav", "FX", 2 * kR, 1, kR}},
         0.0,
         {{0, 1.0f, {}, "FX"}},
         {"Other-t000002000 on \"FX\": audio matched exactly, moved +1.00000 s, carries 5 layer(s) (list "
          "approximate)"},
         {},
         {door},
         1, 0, 0, 1, 0},
        {"a clip carrying no layer restores nothing",
         {{"Lost-t000003000.wav", "FX", 2 * kR, 1, kR, 3 * kR}},
         0.0,
         {},
         {"Lost-t000003000 on \"FX\": audio matched exactly, moved +1.00000 s, carries 0 layer(s) (list "
          "approximate)"},
         {"no layers identified for returned clip \"Lost-t000003000\""},
         {"impact @ 1.000 s", door},
         1, 0, 0, 1, 0},
    };
    for (const PlRow& row : rows) {
        SCOPED_TRACE(row.what);
        AafImportSession session;
        session.startSeconds = row.sessionStart;
        std::vector<Anchor> anchors;
        for (const PlClip& c : row.clips) {
            AafImportClip clip;
            clip.clipName = c.name;
            clip.trackName = c.track;
            clip.start = c.start;
            clip.length = kR;
            session.clips.push_back(clip);
            Anchor an;
            an.kind = c.kind;
            // An edge-measured clip is one whose audio was not found, so kind 0 and found go
            // together.
            an.found = c.kind != 0;
            an.score = c.score;
            an.move = c.move;
            an.printPos = c.printPos;
            an.note = c.note;
            anchors.push_back(an);
        }
        // Every clip in a row gets the same print, which is what makes two returned clips end up
        // in one item.
        const ReconformPlan plan =
            PlPlace(session, std::vector<ReconformProvenance>(row.clips.size(), PlPrint()), anchors);

        // One item per print, even when no placement could be made. It is an ASSERT because
        // items[0] is read next.
        ASSERT_EQ(plan.items.size(), 1u);
        const ReconformItem& item = plan.items[0];
        EXPECT_EQ(item.kind, 1);
        EXPECT_EQ(item.clip.clipName, row.clips[0].name);
        EXPECT_EQ(item.provenance.printId, "print-a");
        // A print item has no start of its own: it stays at 0 wherever its clips lie, and the
        // shifts are held by the placements.
        EXPECT_EQ(item.start, 0.0);
        EXPECT_EQ(item.fadeIn, -1.0f);
        // Counts the returned clips of the print after the first, so 1 in the two-clip rows and 0
        // in the others.
        EXPECT_EQ(item.extraClips, row.extraClips);
        ASSERT_EQ(item.placements.size(), row.placements.size());
        for (size_t k = 0; k < row.placements.size(); k++) {
            SCOPED_TRACE(k);
            EXPECT_EQ(item.placements[k].eventIndex, row.placements[k].event);
            // Exact equality on purpose: a tolerance here could hide the tenth of a millisecond
            // that the first two rows are about.
            EXPECT_EQ(item.placements[k].move, row.placements[k].move);
            EXPECT_EQ(item.placements[k].layerFiles, row.placements[k].files);
            EXPECT_EQ(item.placements[k].track, row.placements[k].track);
        }
        EXPECT_EQ(plan.report, row.report);
        EXPECT_EQ(plan.warnings, row.warnings);
        EXPECT_EQ(plan.notRestored, row.notRestored);
        EXPECT_EQ(plan.notPlaced, row.notPlaced);
        EXPECT_EQ(plan.movesExact, row.exact);
        EXPECT_EQ(plan.movesCorrelated, row.correlated);
        EXPECT_EQ(plan.movesFromEdges, row.edges);
        EXPECT_EQ(plan.approximateLists, row.approximate);
        EXPECT_EQ(plan.placementCount, (int32_t)row.placements.size());
        // Counted once per print and not per clip, so the two-clip rows expect 1 as well.
        EXPECT_EQ(plan.fromManifest, 1);
        EXPECT_EQ(plan.noProvenance, 0);
    }
}

// A clip played backwards moves by its audible span, which attached host
// pieces would widen, less where the correlation found it.
TEST(ReconformPlacement, ReversedMoveFromTheSpan)
{
    AafImportSession session;
    session.startSeconds = 2.0;
    AafImportClip clip;
    clip.clipName = "FX_all-t000001000.wav";
    clip.trackName = "FX";
    clip.start = 10 * kR;
    clip.length = kR;
    session.clips.push_back(clip);
    // The anchor's move is left unset, as for a reversed clip it is worked out from the fields
    // below.
    Anchor an;
    an.kind = 3;
    an.found = true;
    an.score = 0.93;
    an.printPos = kR;
    // Offset and lag are equal, and the expected move is exactly 7 s with no trace of the 1000
    // samples. To test a shift from the correlation, make the two differ.
    an.deliveredOffset = 1000;
    an.lag = 1000;
    an.usedEnd = kR;
    an.returnedZero = 10 * kR;
    const ReconformPlan plan = PlPlace(session, {PlPrint()}, {an});
    ASSERT_EQ(plan.items.size(), 1u);
    ASSERT_EQ(plan.items[0].placements.size(), 1u);
    // Played from 10 s to 11 s on a timeline starting at 2 s; delivered at 1 s.
    EXPECT_EQ(plan.items[0].placements[0].move, 7.0f);
    ASSERT_EQ(plan.report.size(), 1u);
    EXPECT_EQ(plan.report[0],
              "FX_all-t000001000 on \"FX\": reversed audio located by correlation (0.93), moved +7.00000 s, carries 5 "
              "layer(s)");
    // Reversed clips have no counter of their own and are added to the correlated ones.
    EXPECT_EQ(plan.movesCorrelated, 1);

    // A host piece before it whose sound begins 0.2 s in: the audible span
    // starts 0.3 s before the clip, and the move is that much smaller.
    const std::string dir = TestEnv::MakeScratchDir("reversed-span");
    // Half a second long, silent for the first 9600 samples. Placed at 9.5 s, it is first heard at
    // 9.7 s, 0.3 s before the main clip.
    std::vector<float> piece(kR / 2, 0.0f);
    for (size_t i = (size_t)(kR / 5); i < piece.size(); i++)
        piece[i] = 0.25f;
    AafImportClip fade;
    fade.clipName = "Fade 1";
    fade.trackName = "FX";
    fade.path = dir + "/Fade 1.wav";
    // The piece must exist as real audio, since the silence at its head can be found only in its
    // samples.
    ASSERT_TRUE(ReturnedAudio::Write(fade.path, piece));
    fade.start = 10 * kR - kR / 2;
    fade.length = kR / 2;
    session.clips.push_back(fade);
    ReconformProvenance none;
    // Source 3 is no provenance, so the fade is tied to the print by its attachment alone.
    none.source = 3;
    const ReconformPlan widened = PlPlace(session, {PlPrint(), none}, {an, Anchor()}, {{0, {1}}});
    // How many items the fade leads to is left open here; what matters is that the print item
    // comes first.
    ASSERT_GE(widened.items.size(), 1u);
    ASSERT_EQ(widened.items[0].placements.size(), 1u);
    EXPECT_EQ(widened.items[0].placements[0].move, (float)(7.0 - 0.3));
}

// A variation of a layer ("name +2 ~token") carries the layers its own
// file's manifest lists, matched by path and start; a variation whose file
// has no manifest carries nothing, approximately.
TEST(ReconformPlacement, VariationCarriesTheLayersOfItsManifest)
{
    const std::string dir = TestEnv::MakeScratchDir("variation");
    // The print's layers as its record gives them back, paths in the form
    // a manifest stores.
    ReconformProvenance print = PlPrint();
    // The layers are written to iXML and read back so that their paths have the stored form. The
    // variation's manifest goes through the same writer, and the match by path compares like with
    // like.
    RenderManifest recorded;
    ASSERT_TRUE(ParseManifestFromIXML(InjectManifestIntoIXML(kMinimalIXML, print.events, print.results, 0.0,
                                                             "print-a", {}),
                                      recorded));
    ASSERT_EQ(recorded.results.size(), print.results.size());
    print.results = recorded.results;
    // Out of order, with layer 3 twice and one path the print does not know. The result should
    // still be layers 1 and 3, once each and in the print's order.
    LayerList listed = {print.results[3], print.results[1], PlLayer(0, 1.0f, "/lib/elsewhere.wav"),
                                       print.results[3]};
    listed[1].startTime += 0.0004f; // within half a millisecond
    const std::vector<SyncEvent> events = {print.events[0]};
    // The manifest written to the file holds a single event, so each listed layer has to point at
    // index 0.
    for (ResultBlock& r : listed)
        r.eventIdx = 0;
    const std::string with = dir + "/with.wav", without = dir + "/without.wav";
    std::vector<float> audio(480, 0.25f);
    // Global state, cleared before the writes below so that nothing an earlier test set there can
    // reach these files.
    g_exportClipRecipeIXML = nullptr;
    ASSERT_TRUE(WriteBWFClipMono(with, audio.data(), (int)audio.size(), 48000, 0.0, "fx"));
    const std::string ixml = InjectManifestIntoIXML(kMinimalIXML, events, listed, 0.0, "print-a", {});
    // Appended to the first file alone. Both files have the same audio and both clips the same
    // name, so the manifest is the one thing that can make their results differ.
    AppendIXMLChunkToWav(with, ixml.c_str(), ixml.size());
    ASSERT_TRUE(WriteBWFClipMono(without, audio.data(), (int)audio.size(), 48000, 0.0, "fx"));

    AafImportSession session;
    for (const std::string& path : {with, without}) {
        AafImportClip c;
        c.path = path;
        c.clipName = "FX_door +2 ~TW0000000A.wav";
        c.trackName = "FX";
        c.start = 2 * kR;
        c.length = kR;
        session.clips.push_back(c);
    }
    Anchor an;
    an.kind = 1;
    an.found = true;
    an.move = kR;
    const ReconformPlan plan = PlPlace(session, {print, print}, {an, an});
    // Both clips belong to one print and make one item; the second carries no layer and so adds no
    // placement.
    ASSERT_EQ(plan.items.size(), 1u);
    ASSERT_EQ(plan.items[0].placements.size(), 1u);
    const std::vector<std::string> files = {print.results[1].filepath, print.results[3].filepath};
    // Makes sure the round trip left two distinct paths, without which the list comparison below
    // would prove little.
    EXPECT_NE(files[0], files[1]);
    EXPECT_EQ(plan.items[0].placements[0].layerFiles, files);
    const std::vector<std::string> report = {
        "FX_door +2 ~TW0000000A on \"FX\": audio matched exactly, moved +1.00000 s, carries 2 layer(s)",
        "FX_door +2 ~TW0000000A on \"FX\": audio matched exactly, moved +1.00000 s, carries 0 layer(s) (list "
        "approximate)"};
    EXPECT_EQ(plan.report, report);
    const std::vector<std::string> warnings = {"no layers identified for returned clip \"FX_door +2 ~TW0000000A\""};
    EXPECT_EQ(plan.warnings, warnings);
    // Only the file without a manifest counts as approximate; a list read from a manifest is taken
    // as exact.
    EXPECT_EQ(plan.approximateLists, 1);
}

// Grouping compares each move with its group's first, so a chain of small
// steps does not grow one group without end; a move that is not a number
// sorts last and stands alone.
TEST(ReconformPlacement, GroupingByTolerance)
{
    // Four layers with files and no event list: grouping is tested on the layers alone.
    ReconformProvenance p;
    for (int k = 0; k < 4; k++)
        p.results.push_back(PlLayer(0, 1.0f, "/lib/g" + std::to_string(k) + ".wav"));
    auto moveOf = [](int32_t layer, double move, double tolerance, const char* track) {
        ReconformLayerMove m;
        m.layer = layer;
        m.move = move;
        m.tolerance = tolerance;
        m.track = track;
        return m;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In the first row 0.003 is within 0.002 of 0.0015 but not of the group's first move, 0, so it
    // starts a second group. In the second row one tolerance is about 0.01 ms and the other 2 ms;
    // the larger covers the 1.5 ms step. The last row names layer 2 twice, yet still counts as all
    // four layers, so its file list is empty.
    struct Row {
        const char* what;
        std::vector<ReconformLayerMove> moves;
        // The move a group ends up with need not be its first: 0 and 0.0015 are placed at 0.0015.
        std::vector<float> placed;
        std::vector<std::vector<std::string>> files;
        // The track of the group's first move in sorted order. Equal moves keep the order they
        // were given in, which is why the last row expects "D".
        std::vector<std::string> tracks;
    } rows[] = {
        {"a chain of steps within tolerance splits at the first's tolerance",
         {moveOf(2, 0.003, 0.002, "C"), moveOf(0, 0.0, 0.002, "A"), moveOf(1, 0.0015, 0.002, "B")},
         {0.0015f, 0.003f},
         {{"/lib/g0.wav", "/lib/g1.wav"}, {"/lib/g2.wav"}},
         {"A", "C"}},
        {"the larger of two tolerances joins them",
         {moveOf(0, 0.0, 0.5 / kR, "A"), moveOf(1, 0.0015, 0.002, "B")},
         {0.0015f},
         {{"/lib/g0.wav", "/lib/g1.wav"}},
         {"A"}},
        {"a move that is not a number stands alone, last",
         {moveOf(3, nan, 0.002, "N"), moveOf(0, 0.25, 0.002, "A"), moveOf(1, 0.25, 0.002, "B"),
          moveOf(2, 0.25, 0.002, "C")},
         {0.25f, std::numeric_limits<float>::quiet_NaN()},
         {{"/lib/g0.wav", "/lib/g1.wav", "/lib/g2.wav"}, {"/lib/g3.wav"}},
         {"A", "N"}},
        {"one group of every layer with a file is the whole event",
         {moveOf(3, 0.5, 0.002, "D"), moveOf(1, 0.5, 0.002, "B"), moveOf(0, 0.5, 0.002, "A"),
          moveOf(2, 0.5, 0.002, "C"), moveOf(2, 0.5, 0.002, "C2")},
         {0.5f},
         {{}},
         {"D"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<ReconformPlacement> out = ReconformGroupPlacements(0, row.moves, p);
        ASSERT_EQ(out.size(), row.placed.size());
        for (size_t k = 0; k < out.size(); k++) {
            // NaN does not compare equal even to itself, so it needs a check of its own.
            if (std::isnan(row.placed[k]))
                EXPECT_TRUE(std::isnan(out[k].move));
            else
                EXPECT_EQ(out[k].move, row.placed[k]);
            EXPECT_EQ(out[k].layerFiles, row.files[k]);
            EXPECT_EQ(out[k].track, row.tracks[k]);
            EXPECT_EQ(out[k].eventIndex, 0);
        }
    }
}

// Reverb stems of a traced print are left out whole: one count per
// multichannel group, and none of their clips becomes an item.
TEST(ReconformPlacement, OnlyReverbStemsGiveNoItems)
{
    AafImportSession session;
    const char* names[] = {"Reverb.L.wav", "Reverb.R.wav", "Reverb.wav", "Reverb.L.wav", "Reverb.R.wav"};
    // Group 4 counts once, the ungrouped stem (-1) once and group 9 once, which makes the three
    // skipped stems expected below.
    const int64_t groups[] = {4, 4, -1, 9, 9};
    for (int k = 0; k < 5; k++) {
        AafImportClip c;
        c.clipName = names[k];
        c.path = "/returned/stem" + std::to_string(k) + ".wav";
        c.group = groups[k];
        c.trackName = "Reverb";
        session.clips.push_back(c);
    }
    const ReconformPlan plan =
        PlPlace(session, std::vector<ReconformProvenance>(5, PlPrint()), std::vector<Anchor>(5));
    EXPECT_TRUE(plan.items.empty());
    EXPECT_EQ(plan.reverbStemsSkipped, 3);
    // The print has events and none come back, but with no item made for it they are not reported
    // as missing.
    EXPECT_TRUE(plan.notRestored.empty());
}

// Returned clips of one identity are one clip item: the same print and
// start on two tracks, or, without a print id, the same events and start.
TEST(ReconformPlacement, ClipItemsFoldByIdentity)
{
    // Unlike PlPrint, this one does not set aafExport, and its clips come out as clip items (kind
    // 0) and not as one print item.
    ReconformProvenance printed;
    printed.source = 0;
    printed.printId = "wav-print";
    printed.events = {PlEvent(1.0f, "hit")};
    ReconformProvenance recipe;
    recipe.source = 1;
    recipe.events = {PlEvent(3.0f, "whoosh")};
    // The same event but for its intensity scale. Without a print id the events are the identity,
    // so this difference is enough to keep the clip apart.
    ReconformProvenance otherRecipe = recipe;
    otherRecipe.events[0].intensityScale = 0.5f;

    AafImportSession session;
    // The order of the calls is the clip index, and the provenance list passed to PlPlace has to
    // follow it.
    auto add = [&](const char* path, const char* track, int64_t start) {
        AafImportClip c;
        c.path = path;
        c.clipName = Files::BaseName(path);
        c.trackName = track;
        c.start = start;
        c.length = kR;
        session.clips.push_back(c);
    };
    add("/r/print.wav", "A", kR);
    add("/r/print copy.wav", "B", kR);       // same print, same start: folded
    add("/r/print.wav", "C", 3 * kR);        // same print, later: an item of its own
    add("/r/whoosh.wav", "A", 5 * kR);
    add("/r/whoosh 2.wav", "B", 5 * kR);     // same events and start: folded
    add("/r/whoosh 3.wav", "C", 5 * kR);     // other intensity: its own
    const ReconformPlan plan =
        PlPlace(session, {printed, printed, printed, recipe, recipe, otherRecipe}, std::vector<Anchor>(6));

    // Six clips fold to four items: one fold for the print at 1 s and one for the recipe at 5 s.
    ASSERT_EQ(plan.items.size(), 4u);
    const int32_t extra[] = {1, 0, 1, 0};
    // An item keeps the track of the first clip that gave its identity; the folded copies on track
    // B leave no trace but extraClips.
    const char* tracks[] = {"A", "C", "A", "C"};
    const double starts[] = {1.0, 3.0, 5.0, 5.0};
    for (size_t k = 0; k < 4; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(plan.items[k].kind, 0);
        EXPECT_EQ(plan.items[k].extraClips, extra[k]);
        EXPECT_EQ(plan.items[k].clip.trackName, tracks[k]);
        EXPECT_EQ(plan.items[k].start, starts[k]);
    }
    // Items are counted, not clips: three clips came with each kind of provenance, but only two
    // items of each remain.
    EXPECT_EQ(plan.fromManifest, 2);
    EXPECT_EQ(plan.fromRecipe, 2);
}

namespace {

// FNV-1a 64 over bytes, with the planner's start value.
struct PlFnv {
    uint64_t h = 0x14650fb0739d0383ull;
    // XOR first, then multiply: that order is what makes it FNV-1a, and swapping the two gives
    // other hashes. The product wraps modulo 2^64, which is well defined for an unsigned type.
    void Bytes(const void* p, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            h ^= ((const unsigned char*)p)[i];
            h *= 0x100000001b3ull;
        }
    }
    // Bytes go in lowest first by shifting, so the hash does not depend on the byte order of the
    // machine.
    void U32(uint32_t v)
    {
        const unsigned char b[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                                    (unsigned char)(v >> 24)};
        Bytes(b, 4);
    }
    // Hashes the bit pattern and not the value, so 0.0 and -0.0 give different signatures.
    void F32(float f)
    {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        U32(v);
    }
};

} // namespace

TEST(ReconformPlacement, SignatureAndIdentityKeys)
{
    // Covers a negative time, a shape set by number, and the first and last intensity entries, so
    // a hash that stops short of the array's end is noticed.
    std::vector<SyncEvent> events = {PlEvent(1.5f, "a"), PlEvent(-2.25f, "b")};
    events[0].shape = ShapeType::Spot;
    events[1].shape = (ShapeType)3;
    events[1].intensityScale = 0.75f;
    events[1].intensity[0] = 0.125f;
    events[1].intensity[255] = -1.0f;

    PlFnv f;
    // The event count goes in first, then the fields of each event in a fixed order. The words are
    // not part of it: events that differ only in keywords have the same signature.
    f.U32(2);
    for (const SyncEvent& e : events) {
        f.U32((uint32_t)(int32_t)e.shape);
        f.F32(e.time);
        f.F32(e.duration);
        f.F32(e.intensityScale);
        // 1024 bytes are the 256 floats hashed below. If the array changes size, the test stops
        // here instead of failing on an unexplained hash.
        ASSERT_EQ(sizeof e.intensity, 1024u);
        for (int k = 0; k < 256; k++)
            f.F32(e.intensity[(size_t)k]);
    }
    EXPECT_EQ(ReconformEventsSignature(events), f.h);
    PlFnv none;
    // An empty list still hashes its count of zero, so its signature is not the bare start value.
    none.U32(0);
    EXPECT_EQ(ReconformEventsSignature({}), none.h);

    AafImportClip clip;
    clip.start = -96000;
    ReconformProvenance p;
    // With neither a print id nor events there is nothing to identify the clip by, and the key is
    // empty.
    EXPECT_EQ(ClipIdentityKey(clip, p), "");
    p.events = events;
    char sig[64];
    // The signature is padded to 16 hex digits and the start is written in samples with its sign.
    std::snprintf(sig, sizeof sig, "sig%016llx@-96000", (unsigned long long)f.h);
    EXPECT_EQ(ClipIdentityKey(clip, p), sig);
    // The events are still set, so this also shows that a print id takes precedence over the
    // signature.
    p.printId = "0123abcd";
    EXPECT_EQ(ClipIdentityKey(clip, p), "0123abcd@-96000");
}
