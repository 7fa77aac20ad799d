// The composition over small clip tables: the components of each track as
// a reader places them, the sync of every clip over seeded random tables,
// clip gain and automation, timecode, combined tracks, the definitions and
// the markers. Files go through the AAF test helper and stay for the
// maintainers.
#include "export/aaf/AAFComposition.h"

#include "export/ExportAAF.h"
#include "export/aaf/AAFWriter.h"
#include "platform/Files.h"
#include "tests/export/aaf/AAFTestFile.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <stdlib.h>

namespace fs = std::filesystem;

namespace {

// Class ids as a read graph holds them. CtTracks uses the first to find the composition and the
// second to walk the master mobs that give each clip its row.
const char* const kCtComposition = "{0d010101-0101-3500-060e-2b3402060101}";
const char* const kCtMaster = "{0d010101-0101-3600-060e-2b3402060101}";

// One clip of a test table, in samples at 48000. The cases fill it by position, so the field order
// counts: {0, 1000, 1000, 0, 100} is track 0, start 1000, length 1000, offset 0, fade-in 100.
struct CtRow {
    int32_t track = 0;
    int64_t start = 0, length = 0, offset = 0;
    int32_t fadeIn = 0, fadeOut = 0;
    float gain = 1.0f;
};

// What CtWrite hands to BuildAAFFileWithHandles, apart from the file columns it makes itself. The
// defaults give a session of 24 fps from 0, and a table is mono unless the test sets plan.enabled.
struct CtTable {
    std::vector<CtRow> rows;
    std::vector<std::string> trackNames;
    std::vector<AAFClipAutomation> automation;
    std::vector<AAFMarker> markers;
    AAFMultichannelPlan plan;
    float fps = 24.0f, start = 0.0f;
    bool dropFrame = false;
};

// Writes the table with one essence file per row ("r<i>.wav", long enough
// for its clip) beside path, through BuildAAFFileWithHandles. Gives the log.
std::string CtWrite(const std::string& path, const CtTable& t, bool writeEssence, bool* ok = nullptr)
{
    // The essence folder is made beside the output file; create_directories is no error when it
    // exists already.
    const std::string dir = fs::path(path).parent_path().string();
    fs::create_directories(dir + "/Audio Files");
    // Removed first, so that a write that fails cannot leave an older file to be read back as this
    // one's result.
    fs::remove(path);
    std::vector<std::string> files, names;
    std::vector<int64_t> starts, lengths, offsets, fileLengths;
    std::vector<int32_t> tracks, fadeIns, fadeOuts;
    std::vector<float> gains;
    // The stem keeps the essence files of different cases apart, and the "-r<i>" after it is what
    // CtTracks reads the row number from.
    const std::string stem = fs::path(path).stem().string();
    for (size_t i = 0; i < t.rows.size(); i++) {
        const CtRow& r = t.rows[i];
        names.push_back(stem + "-r" + std::to_string(i) + ".wav");
        files.push_back(dir + "/Audio Files/" + names.back());
        starts.push_back(r.start);
        lengths.push_back(r.length);
        offsets.push_back(r.offset);
        // The file ends just where its clip ends, so there is no spare material behind it: offset
        // 50 and length 1000 make 1050 frames. The floor of 0 keeps a negative sum out of the
        // table.
        fileLengths.push_back(std::max<int64_t>(0, r.offset + r.length));
        tracks.push_back(r.track);
        fadeIns.push_back(r.fadeIn);
        fadeOuts.push_back(r.fadeOut);
        gains.push_back(r.gain);
        // Without essence the table still names the files and their lengths. That is enough for
        // tests that only read the structure back.
        if (writeEssence) {
            WavFixture::Spec spec;
            spec.bits = 24;
            spec.frames = fileLengths.back();
            EXPECT_TRUE(WavFixture::Write(files.back(), spec));
        }
    }
    // The export's log goes to stdout. gtest allows one capture at a time, so nothing may return
    // between here and GetCapturedStdout.
    testing::internal::CaptureStdout();
    const bool wrote = BuildAAFFileWithHandles(path, files, names, starts, lengths, offsets, fileLengths, tracks,
                                               t.trackNames, 48000, fadeIns, fadeOuts, t.markers, t.automation, gains,
                                               &t.plan, t.fps, t.start, t.dropFrame);
    const std::string log = testing::internal::GetCapturedStdout();
    // EXPECT and not ASSERT, which would need a function returning void. A caller that must stop
    // on failure asks for ok.
    EXPECT_TRUE(wrote) << log;
    if (ok)
        *ok = wrote;
    return log;
}

// One component of a track as a reader places it.
struct CtPlaced {
    std::string kind; // "clip", "fill", "tr", "comb"
    // Position is where the component begins on the track, counted from the sequence's start. The
    // cut is set for transitions only, and sourceStart for components with a source clip in them.
    int64_t length = 0, position = 0, sourceStart = 0, cut = 0;
    int row = -1; // the clip's row, from its master mob's name
};

// One slot of the composition whose segment is a sequence, its components in stored order.
struct CtTrack {
    uint32_t slotID = 0;
    std::string name;
    std::vector<CtPlaced> items;
};

// Reads an 8-byte integer property. A missing property or one of another size gives 0, so a test
// that expects 0 cannot tell it from an absent value. memcpy is used because the byte vector
// promises no alignment for an int64_t.
int64_t CtI64(const AAFObjects::Graph& g, int o, uint16_t pid)
{
    const AAFObjects::ReadProperty* p = AAFTestFile::Prop(g, o, pid);
    int64_t v = 0;
    if (p && p->value.size() == 8)
        memcpy(&v, p->value.data(), 8);
    return v;
}

// The objects a property holds, in their stored order, or an empty list when the property is
// absent, so callers can loop over the result unchecked.
std::vector<int> CtKids(const AAFObjects::Graph& g, int o, uint16_t pid)
{
    const AAFObjects::ReadProperty* p = AAFTestFile::Prop(g, o, pid);
    return p ? p->objects : std::vector<int>();
}

// Compares the exact class id; an object of a derived class does not match. The test for o >= 0
// comes first, so a -1 from a failed search never indexes the graph.
bool CtIs(const AAFObjects::Graph& g, int o, const char* cls)
{
    AAFStored::AUID id;
    AAFStored::ParseAUID(cls, id);
    return o >= 0 && g.objects[(size_t)o].classId == id;
}

// The first source clip at or under o.
int CtClipUnder(const AAFObjects::Graph& g, int o)
{
    // Depth first through property 0x0B02, so gain groups nested in each other lead to the one
    // clip inside. For a combiner it is the first seat that has a clip; fillers before it give -1
    // and are passed over.
    if (CtIs(g, o, "{0d010101-0101-1100-060e-2b3402060101}"))
        return o;
    for (int k : CtKids(g, o, 0x0B02))
        if (int c = CtClipUnder(g, k); c >= 0)
            return c;
    return -1;
}

// The composition's timeline tracks read back by our reader.
std::vector<CtTrack> CtTracks(const AAFObjects::Graph& g)
{
    // From a master mob's id bytes to the row its name ends in. Source clips refer to their master
    // mob by that id, which is how a placed clip is traced back to its row.
    std::map<std::vector<uint8_t>, int> rowOf;
    for (int k = 0;; k++) {
        const int m = AAFTestFile::FindObject(g, kCtMaster, k);
        if (m < 0)
            break;
        const std::string name = AAFTestFile::Text(AAFTestFile::Prop(g, m, 0x4402));
        // The last "-r" is the one wanted, since the stem may hold another:
        // "composition-random-0-r3.wav" has one in "-random". atoi then reads "3.wav" as 3.
        const size_t at = name.rfind("-r");
        const AAFObjects::ReadProperty* id = AAFTestFile::Prop(g, m, 0x4401);
        if (id && at != std::string::npos)
            rowOf[id->value] = std::atoi(name.c_str() + at + 2);
    }
    std::vector<CtTrack> out;
    const int comp = AAFTestFile::FindObject(g, kCtComposition);
    for (int slot : CtKids(g, comp, 0x4403)) {
        const AAFObjects::ReadProperty* idp = AAFTestFile::Prop(g, slot, 0x4801);
        CtTrack t;
        // The size is checked before the copy; an id of another size leaves slotID at 0.
        if (idp && idp->value.size() == 4)
            memcpy(&t.slotID, idp->value.data(), 4);
        t.name = AAFTestFile::Text(AAFTestFile::Prop(g, slot, 0x4802));
        const std::vector<int> seg = CtKids(g, slot, 0x4803);
        // Keeps slots whose segment is a sequence. The timecode slot holds its Timecode directly
        // and drops out here, which the tests that count tracks rely on.
        if (seg.empty() || !CtIs(g, seg[0], "{0d010101-0101-0f00-060e-2b3402060101}"))
            continue;
        // The running position on the track, where the next component would begin if no transition
        // came between.
        int64_t at = 0;
        for (int c : CtKids(g, seg[0], 0x1001)) {
            CtPlaced p;
            p.length = CtI64(g, c, 0x0202);
            if (CtIs(g, c, "{0d010101-0101-1700-060e-2b3402060101}")) {
                p.kind = "tr";
                p.cut = CtI64(g, c, 0x1802);
                // A transition overlaps the components on both sides, so it steps back by its
                // length and does not move forward again. After a clip of 1000, a transition of
                // 400 begins at 600, and so does the clip that follows it.
                at -= p.length;
                p.position = at;
                t.items.push_back(p);
                continue;
            }
            p.position = at;
            at += p.length;
            if (CtIs(g, c, "{0d010101-0101-0900-060e-2b3402060101}")) {
                p.kind = "fill";
            } else {
                const int clip = CtClipUnder(g, c);
                // A bare source clip is "clip"; anything else that is neither transition nor
                // filler is "group", whether or not a clip is found under it.
                p.kind = clip == c ? "clip" : "group";
                if (clip >= 0) {
                    p.sourceStart = CtI64(g, clip, 0x1201);
                    const AAFObjects::ReadProperty* sid = AAFTestFile::Prop(g, clip, 0x1101);
                    // count() comes first because operator[] would insert an unknown id as row 0.
                    // An id without a master mob leaves row at -1, which the random test catches.
                    if (sid && rowOf.count(sid->value))
                        p.row = rowOf[sid->value];
                }
            }
            t.items.push_back(p);
        }
        out.push_back(t);
    }
    return out;
}

// "clip 1000 @0 <0" (length, position, source start), "fill 1100",
// "tr 100 /0" (length, cut), joined by " | ".
std::string CtText(const CtTrack& t)
{
    // The row is not in the text, so the expected strings tell clips apart by length, position and
    // source start alone.
    std::string s;
    for (const CtPlaced& p : t.items) {
        if (!s.empty())
            s += " | ";
        s += p.kind + " " + std::to_string(p.length);
        if (p.kind == "tr")
            s += " /" + std::to_string(p.cut);
        else if (p.kind != "fill")
            s += " @" + std::to_string(p.position) + " <" + std::to_string(p.sourceStart);
    }
    return s;
}

// Runs the helper's checks and expects an empty failure text. The readings come back even after a
// failure, so the test can go on to show what the file holds.
AAFTestFile::Readings CtCheck(const std::string& path)
{
    const AAFTestFile::Readings r = AAFTestFile::Check(path);
    EXPECT_EQ(r.failure, "");
    return r;
}

// The prefix becomes part of the stem, and CtWrite builds the essence names from that. This is why
// the expected trees name "composition-<case>-r<i>.wav".
std::string CtPath(const std::string& name)
{
    return AAFTestFile::OutPath("composition-" + name + ".aaf");
}

} // namespace

// The placements a reader computes on each track, one case per line of the
// table; the log names what was trimmed or dropped.
TEST(AAFComposition, EachTrackPlacesItsClipsFadesAndCrossfades)
{
    // One file per case: the rows and track names that go in, and the placements, log lines and
    // counter changes expected back.
    struct Case {
        const char* name;
        // Rows need not be in order of time. In "overlap-trimmed" the row at 1200 comes before the
        // one at 1100, and the track still has 1100 first, with a crossfade of 400 into 1200.
        std::vector<CtRow> rows;
        // A name makes its track appear even without rows, as filler. An empty name, or a track
        // past the list's end, gives "Track <n>", counted from 1.
        std::vector<std::string> trackNames;
        // A fade-in is a filler, a transition with its cut at 0, then the clip. For a start of
        // 1000 and a fade of 100, the filler runs to 1100 and the transition steps back to 1000. A
        // fade of 800 on a clip of 1000 is held to half the clip: filler 1500, transition 500, and
        // the clip still at 1000.
        std::vector<std::string> tracks; // "<slot name>: <components>"
        // Clips are numbered here by their row in the table, counted from 0.
        const char* log;                 // the overlap lines
        int trimmed, dropped;
    };
    // In "crossfade-shorter-than-overlap" row 0 is 1000 long and its fade-in takes 500, which
    // leaves 500 for the crossfade. Row 1 overlaps by 900, so 400 come off its head: it lies at
    // 500 from source 400, and 500 - 400 is still its start of 100. In "before-zero" 100 samples
    // fall before the start, so the clip plays from offset 50 + 100 = 150.
    const Case cases[] = {
        {"crossfade",
         {{0, 0, 1000}, {0, 600, 1000}, {1, 0, 1000, 0, 10}},
         {},
         {"Track 1: clip 1000 @0 <0 | tr 400 /200 | clip 1000 @600 <0",
          "Track 2: fill 10 | tr 10 /0 | clip 1000 @0 <0"},
         "",
         0,
         0},
        {"fully-overlapped",
         {{0, 0, 1000}, {0, 0, 500}},
         {},
         {"Track 1: clip 1000 @0 <0"},
         "[AAF] OverlapWarning: clip 1 fully overlapped on its track - dropped (500 samples)\n",
         0,
         1},
        {"ends-inside",
         {{0, 0, 1000}, {0, 500, 400}},
         {},
         {"Track 1: clip 1000 @0 <0"},
         "[AAF] OverlapWarning: clip 1 fully overlapped on its track - dropped (400 samples)\n",
         0,
         1},
        {"ends-after", {{0, 0, 1000}, {0, 500, 800}}, {}, {"Track 1: clip 1000 @0 <0 | tr 500 /250 | clip 800 @500 <0"},
         "", 0, 0},
        {"before-zero", {{0, -100, 1000, 50}}, {}, {"Track 1: clip 900 @0 <150"}, "", 0, 0},
        {"fade-in-first", {{0, 1000, 1000, 0, 100}}, {}, {"Track 1: fill 1100 | tr 100 /0 | clip 1000 @1000 <0"}, "",
         0, 0},
        {"fade-in-limited", {{0, 1000, 1000, 0, 800}}, {}, {"Track 1: fill 1500 | tr 500 /0 | clip 1000 @1000 <0"},
         "", 0, 0},
        {"fade-out", {{0, 0, 1000, 0, 0, 300}}, {}, {"Track 1: clip 1000 @0 <0 | tr 300 /300 | fill 300"}, "", 0, 0},
        // A head trimmed where the crossfade cannot cover the overlap, which
        // else lands late.
        {"overlap-trimmed",
         {{0, 0, 1000}, {0, 1200, 1000}, {0, 1100, 500}},
         {},
         {"Track 1: clip 1000 @0 <0 | fill 100 | clip 500 @1100 <0 | tr 400 /200 | clip 1000 @1200 <0"},
         "",
         0,
         0},
        {"crossfade-shorter-than-overlap",
         {{0, 0, 1000, 0, 800}, {0, 100, 1000}},
         {},
         {"Track 1: fill 500 | tr 500 /0 | clip 1000 @0 <0 | tr 500 /250 | clip 600 @500 <400"},
         "[AAF] OverlapWarning: clip 1 overlaps the previous clip by 400 samples - head trimmed to stay at timecode\n",
         1,
         0},
        {"named-track-without-rows",
         {{0, 0, 1000}},
         {"", "Dialog"},
         {"Track 1: clip 1000 @0 <0", "Dialog: fill 1000"},
         "",
         0,
         0},
        {"no-rows", {}, {"FX"}, {"FX: fill 48000"}, "", 0, 0},
        {"unnamed-track-3", {{3, 0, 100}}, {"A", "B", "C", ""}, {"A: fill 100", "B: fill 100", "C: fill 100",
                                                                  "Track 4: clip 100 @0 <0"}, "", 0, 0},
        {"length-zero-row", {{0, 0, 0}, {0, 10, 100}}, {}, {"Track 1: fill 10 | clip 100 @10 <0"}, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CtTable t;
        t.rows = c.rows;
        t.trackNames = c.trackNames;
        // The counters run on over the whole process, so each case compares the change and not the
        // value.
        const int trimmed = g_aafOverlapTrimmedClips.load(), dropped = g_aafOverlapDroppedClips.load();
        const std::string path = CtPath(c.name);
        const std::string log = CtWrite(path, t, true);
        // Collects the overlap lines, newline included, and leaves the rest of the log aside. An
        // empty expectation means that no such line was logged.
        std::string overlaps;
        for (size_t at = log.find("[AAF] Overlap"); at != std::string::npos; at = log.find("[AAF] Overlap", at + 1))
            overlaps += log.substr(at, log.find('\n', at) + 1 - at);
        EXPECT_EQ(overlaps, c.log);
        EXPECT_EQ(g_aafOverlapTrimmedClips.load() - trimmed, c.trimmed);
        EXPECT_EQ(g_aafOverlapDroppedClips.load() - dropped, c.dropped);
        const AAFTestFile::Readings r = CtCheck(path);
        std::vector<std::string> got;
        for (const CtTrack& tr : CtTracks(r.graph))
            if (tr.name != "TC")
                got.push_back(tr.name + ": " + CtText(tr));
        // The order of tracks is compared too, as is the absence of any track the case does not
        // name.
        EXPECT_EQ(got, c.tracks);
    }
}

// Over seeded random tables of one track, every placed clip plays its
// material at the timecode its row has, and the sequence keeps the layer's
// rules; a few of the files also go through every reader and rule.
TEST(AAFComposition, EveryPlacedClipKeepsItsSyncOverRandomTables)
{
    // Each table is saved and read back, and a save syncs its file: on a
    // memory file system the sync costs nothing, so thousands of tables
    // stay a few seconds.
    std::string dir;
    // mkdtemp writes the directory's real name over the X's, so this must be a writable array and
    // not a pointer to a literal.
    char shm[] = "/dev/shm/tw-aaf-sync-XXXXXX";
    // Where there is no such directory, or none can be made in it, the test runs in an ordinary
    // scratch directory and is only slower.
    if (Files::IsDirectory("/dev/shm") && mkdtemp(shm))
        dir = shm;
    else
        dir = TestEnv::MakeScratchDir("aaf-composition-sync");
    // The fixed seed gives the same tables on each run with one standard library. The
    // distribution's algorithm is left to the library, so another one may give other tables for
    // the same seed.
    std::mt19937 rng(20261218);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int seed = 0; seed < 2000; seed++) {
        SCOPED_TRACE(seed);
        CtTable t;
        // The first row may begin before 0, so rows cut at the start or lying wholly before it
        // occur as well.
        int64_t at = pick(-200, 500);
        const int rows = pick(1, 12);
        for (int i = 0; i < rows; i++) {
            CtRow r;
            // About one row in ten has no length. Such rows must vanish without a clip and without
            // a log line.
            r.length = pick(0, 9) == 0 ? 0 : pick(1, 2000);
            r.start = at;
            r.offset = pick(0, 3) == 0 ? pick(0, 500) : 0;
            // Fades may be longer than their clip, which forces the limits on fades and crossfades
            // into play.
            r.fadeIn = pick(0, 2) == 0 ? pick(1, 1500) : 0;
            r.fadeOut = pick(0, 2) == 0 ? pick(1, 1500) : 0;
            t.rows.push_back(r);
            // The step is counted from the last row's start, not its end. It may go back by up to
            // 1500, so rows overlap, contain each other and come out of order.
            at += pick(-1500, 2000);
        }
        // The first three tables keep files of their own. The rest reuse one path, which CtWrite
        // clears before each write.
        const std::string path = seed < 3 ? CtPath("random-" + std::to_string(seed)) : dir + "/r.aaf";
        // Essence is written for just the tables that go through CtCheck; the others are only
        // parsed.
        const std::string log = CtWrite(path, t, seed < 3);
        AAFTestFile::Readings r;
        if (seed < 3) {
            r = CtCheck(path);
        } else {
            std::string reason;
            // The compound file is read first and the graph built from its root, so the && also
            // keeps ReadGraph from running on a failed read.
            ASSERT_TRUE(CompoundFile::ReadFile(path, r.root, reason) && AAFObjects::ReadGraph(r.root, r.graph, reason))
                << reason;
        }
        const std::vector<CtTrack> tracks = CtTracks(r.graph);
        // One track is expected for any table, even when none of its rows can be placed.
        ASSERT_EQ(tracks.size(), 1u);
        const CtTrack& track = tracks[0];
        int placed = 0;
        for (size_t k = 0; k < track.items.size(); k++) {
            const CtPlaced& p = track.items[k];
            EXPECT_GT(p.length, 0) << CtText(track);
            if (p.kind == "tr") {
                // A transition needs a component on both sides, each at least as long as itself.
                // The k tests come first to keep the indexes in range. A transition right after
                // this one fails when its own turn comes, as it looks at the item before it.
                EXPECT_TRUE(k > 0 && k + 1 < track.items.size() && track.items[k - 1].kind != "tr" &&
                            track.items[k - 1].length >= p.length && track.items[k + 1].length >= p.length)
                    << CtText(track);
                continue;
            }
            if (p.kind == "fill")
                continue;
            placed++;
            // ASSERT, because the row indexes the table on the next line.
            ASSERT_GE(p.row, 0);
            const CtRow& row = t.rows[(size_t)p.row];
            // The sync rule: a sample of the source stays at the same timecode however much of the
            // head was trimmed. A row at 100 with offset 0 that lost 400 samples lies at 500 from
            // source 400, and both sides give 100.
            EXPECT_EQ(p.position - p.sourceStart, row.start - row.offset) << "row " << p.row << ": " << CtText(track);
            // Trimming may only shorten a clip. Together with the next line this keeps it from
            // playing material outside its row.
            EXPECT_GE(p.sourceStart, row.offset);
            EXPECT_LE(p.sourceStart + p.length, row.offset + row.length);
        }
        // Counts the log's mentions of a dropped clip, so the wording of the overlap warning
        // matters to this test.
        int skipped = 0;
        for (size_t at2 = log.find("dropped"); at2 != std::string::npos; at2 = log.find("dropped", at2 + 1))
            skipped++;
        int playable = 0;
        // A row can be heard if it has length and ends after 0. The others are neither placed nor
        // reported, so they stay out of the count.
        for (const CtRow& row : t.rows)
            playable += row.length > 0 && row.start + row.length > 0;
        // No clip may disappear silently: each playable row is either on the track or named in the
        // log as dropped.
        EXPECT_EQ(placed + skipped, playable) << CtText(track) << "\n" << log;
    }
    // rfind from position 0 is a prefix test. It limits the removal to the directory made by
    // mkdtemp above.
    if (dir.rfind("/dev/shm/", 0) == 0)
        fs::remove_all(dir);
}

// Gives one clip various gains and compares its whole segment with the expected tree. The cases
// cover a gain held at its limit, one too close to 1 to matter, a silent one, and values that are
// no usable gain.
TEST(AAFComposition, GainsAreClipGainAndAutomationGroups)
{
    AAFClipAutomation ramp;
    ramp.present = true;
    for (int i = 0; i < AAFClipAutomation::kPoints; i++)
        ramp.factors[i] = (float)i / 63.0f * 0.5f + 0.0004f;
    // It has a factor other than the default, but present is not set. The case expects a bare
    // clip, so the flag decides and not the factors.
    AAFClipAutomation ignored;
    ignored.factors[3] = 7.0f;
    // Neither value may reach the file, where the gain is a fraction of integers; both cases
    // expect the clip without a group.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // The gain is stored over 85899345. 30 comes out as 2147483625/85899345, which is 25, the
    // limit; that numerator just fits an int32. Minus 2 gives no group, while minus 0 counts as a
    // gain of 0 and gets one. 1.0005 lies within a thousandth of 1 and is left out.
    const struct {
        const char* name;
        float gain;
        const AAFClipAutomation* automation;
        const char* segment; // the tree of the clip's segment, less its indent
        const char* counts;
    } cases[] = {
        {"gain-30", 30.0f, nullptr,
         "OperationGroup len=100 op=\"Mono Audio Gain\"\n"
         "  OperationGroup len=100 op=\"Mono Audio Gain\"\n"
         "    SourceClip len=100 start=0 slot=1 ref=\"composition-gain-gain-30-r0.wav\"\n"
         "    ConstantValue value=2147483625/85899345 param=\"Amplitude\"\n"
         "  VaryingValue interp=\"LinearInterp\" param=\"Amplitude\"\n",
         "1 clip segment(s): 1 with gain, 1 wrapped\n"},
        {"gain-1.0005", 1.0005f, nullptr, "SourceClip len=100 start=0 slot=1 ref=\"composition-gain-gain-1.0005-r0.wav\"\n",
         "1 clip segment(s): 0 with gain, 0 wrapped\n"},
        {"gain-minus-2", -2.0f, nullptr, "SourceClip len=100 start=0 slot=1 ref=\"composition-gain-gain-minus-2-r0.wav\"\n",
         "1 clip segment(s): 0 with gain, 0 wrapped\n"},
        {"gain-minus-0", -0.0f, nullptr, "OperationGroup len=100 op=\"Mono Audio Gain\"\n"
         "  OperationGroup len=100 op=\"Mono Audio Gain\"\n"
         "    SourceClip len=100 start=0 slot=1 ref=\"composition-gain-gain-minus-0-r0.wav\"\n"
         "    ConstantValue value=0/85899345 param=\"Amplitude\"\n"
         "  VaryingValue interp=\"LinearInterp\" param=\"Amplitude\"\n",
         "1 clip segment(s): 1 with gain, 1 wrapped\n"},
        {"gain-inf", inf, nullptr, "SourceClip len=100 start=0 slot=1 ref=\"composition-gain-gain-inf-r0.wav\"\n",
         "1 clip segment(s): 0 with gain, 0 wrapped\n"},
        {"gain-nan", nan, nullptr, "SourceClip len=100 start=0 slot=1 ref=\"composition-gain-gain-nan-r0.wav\"\n",
         "1 clip segment(s): 0 with gain, 0 wrapped\n"},
        {"not-present", 1.0f, &ignored, "SourceClip len=100 start=0 slot=1 ref=\"composition-gain-not-present-r0.wav\"\n",
         "1 clip segment(s): 0 with gain, 0 wrapped\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CtTable t;
        CtRow row;
        row.length = 100;
        row.gain = c.gain;
        t.rows = {row};
        // Without this the automation list stays empty, shorter than the rows, which the writer
        // accepts.
        if (c.automation)
            t.automation = {*c.automation};
        // Names with a dot are fine here: stem() takes off only the last extension, so
        // "gain-1.0005" stays whole in the essence name.
        const std::string path = CtPath(std::string("gain-") + c.name);
        const std::string log = CtWrite(path, t, true);
        // The count ends in a newline, so a line with a mismatch note after "wrapped" does not
        // match.
        EXPECT_NE(log.find(std::string("[AAF] ") + c.counts), std::string::npos) << log;
        CtCheck(path);
        const std::string tree = AAFTestFile::Tree(path);
        std::string segment;
        const size_t at = tree.find("    Sequence len=100\n");
        // The loop below starts from this position, so the test stops here if the sequence is not
        // found.
        ASSERT_NE(at, std::string::npos) << tree;
        // Takes the lines indented by at least six spaces, which are those under the sequence, and
        // cuts the six off. The first line with less indent ends the segment.
        for (size_t line = tree.find('\n', at) + 1; line < tree.size() && tree.compare(line, 6, "      ") == 0;
             line = tree.find('\n', line) + 1)
            segment += tree.substr(line + 6, tree.find('\n', line) + 1 - line - 6);
        EXPECT_EQ(segment, c.segment);
    }
}

namespace {

// The lines that begin with the given text once their indent is removed, joined in tree order. An
// empty result means there is none. The tree must end in a newline, because the step to the next
// line is taken from the one found.
std::string CtLines(const std::string& tree, const std::string& starting)
{
    std::string out;
    for (size_t at = 0; at < tree.size(); at = tree.find('\n', at) + 1) {
        size_t text = tree.find_first_not_of(' ', at);
        if (tree.compare(text, starting.size(), starting) == 0)
            out += tree.substr(text, tree.find('\n', at) + 1 - text);
    }
    return out;
}

// A call hook that fails one call by name and lets the others through, to show what the writer
// does when it cannot get the gain definition.
AAFRESULT CtWithholdGain(const char* call)
{
    return std::string(call) == "GainDefinition" ? AAFRESULT_OBJECT_NOT_FOUND : AAFRESULT_SUCCESS;
}

} // namespace

// Automation is 64 points at i/63 in thousandths around the clip gain's
// group; a withheld gain definition leaves gains out and says so.
TEST(AAFComposition, AutomationIsSixtyFourPointsAroundTheClipGain)
{
    // The factors run from 0.2501 to 1.0376, stored as 250/1000 to 1038/1000. The same loop writes
    // the expected lines, so both come from one index.
    AAFClipAutomation ramp;
    ramp.present = true;
    std::string points;
    for (int i = 0; i < AAFClipAutomation::kPoints; i++) {
        // Thousandths and a tenth of one: no value near a rounding edge.
        ramp.factors[i] = (float)(0.2501 + 0.0125 * i);
        points += "ControlPoint value=" + std::to_string(std::lround(250.1 + 12.5 * i)) +
            "/1000 time=" + std::to_string(i) + "/63\n";
    }
    CtTable t;
    // Row 0 has a clip gain of 2 and row 1 has none, while both carry the automation. One file
    // thus shows the group nested and alone.
    t.rows = {{0, 0, 100, 0, 0, 0, 2.0f}, {0, 200, 100}};
    t.automation = {ramp, ramp};
    const std::string path = CtPath("automation");
    const std::string log = CtWrite(path, t, true);
    // The log counts clip gains only. Both clips have automation, yet just row 0 is counted.
    EXPECT_NE(log.find("[AAF] 2 clip segment(s): 1 with gain, 1 wrapped\n"), std::string::npos) << log;
    CtCheck(path);
    const std::string tree = AAFTestFile::Tree(path);
    // One full set of points per clip, in row order.
    EXPECT_EQ(CtLines(tree, "ControlPoint"), points + points);
    // The clip gain is the inner group and the automation the outer one, so the automation acts on
    // the signal after the gain. 171798690/85899345 is 2.
    EXPECT_NE(tree.find("      OperationGroup len=100 op=\"Mono Audio Gain\"\n"
                        "        OperationGroup len=100 op=\"Mono Audio Gain\"\n"
                        "          SourceClip len=100 start=0 slot=1 ref=\"composition-automation-r0.wav\"\n"
                        "          ConstantValue value=171798690/85899345 param=\"Amplitude\"\n"
                        "        VaryingValue interp=\"LinearInterp\" param=\"Amplitude\"\n"
                        "          ControlPoint value=250/1000 time=0/63\n"),
              std::string::npos)
        << tree;
    // With a gain of 1 there is no inner group; the automation holds the source clip directly.
    EXPECT_NE(tree.find("      OperationGroup len=100 op=\"Mono Audio Gain\"\n"
                        "        SourceClip len=100 start=0 slot=1 ref=\"composition-automation-r1.wav\"\n"
                        "        VaryingValue interp=\"LinearInterp\" param=\"Amplitude\"\n"
                        "          ControlPoint value=250/1000 time=0/63\n"),
              std::string::npos)
        << tree;

    // The hook is global. It is set for this one write and cleared before anything else is
    // checked, or it would reach into later calls and tests.
    g_aafCallHook = CtWithholdGain;
    const std::string withheld = CtPath("gain-withheld");
    const std::string log2 = CtWrite(withheld, t, true);
    g_aafCallHook = nullptr;
    // The write itself still succeeds, as CtWrite expects. The loss shows in the log, where 1 clip
    // needs gain and 0 got it.
    EXPECT_NE(log2.find("[AAF] 2 clip segment(s): 1 with gain, 0 wrapped  ** MISMATCH **\n"), std::string::npos)
        << log2;
    CtCheck(withheld);
    // The automation is gone as well, since it needs the same definition as the clip gain.
    EXPECT_EQ(CtLines(AAFTestFile::Tree(withheld), "OperationGroup"), "");
}

// Checks the rate and start frame as plain numbers, then their agreement with the export's own
// origin, then the Timecode written to a file.
TEST(AAFComposition, TheTimecodeFollowsTheSessionRateAndStart)
{
    // n is the whole number of frames counted per second. Drop-frame survives for 29.97 and 59.94
    // only. A rate of zero, below zero or not a number falls back to 24, and an infinite start to
    // frame 0. An hour at 23.976 is 3600 * 24000 / 1001 = 86313.69, rounded to 86314. A rate of
    // 0.4 counts as 1, so 2 seconds are frame 2.
    const struct {
        float fps;
        bool drop;
        float start;
        int32_t n, frame;
        bool dropOut;
    } cases[] = {
        {29.97f, true, 0, 30, 0, true},   {29.97f, false, 0, 30, 0, false}, {25.0f, true, 0, 25, 0, false},
        {59.94f, true, 0, 60, 0, true},   {23.976f, true, 0, 24, 0, false}, {0.0f, false, 0, 24, 0, false},
        {-5.0f, false, 0, 24, 0, false},  {std::nanf(""), false, 10, 24, 240, false},
        {23.976f, false, 3600, 24, 86314, false}, {25.0f, false, 3600, 25, 90000, false},
        {24.0f, false, std::numeric_limits<float>::infinity(), 24, 0, false}, {0.4f, false, 2, 1, 2, false},
    };
    for (const auto& c : cases) {
        const AAFTimecodeRate r = AAFTimecodeFor(c.fps, c.drop, c.start);
        EXPECT_EQ(r.n, c.n) << c.fps;
        EXPECT_EQ(r.startFrame, c.frame) << c.fps << " " << c.start;
        EXPECT_EQ(r.drop, c.dropOut) << c.fps;
    }
    // The slot runs at the frame rate; the start frame in samples is where
    // the export's clip table puts the session start.
    const struct {
        float fps;
        aafRational_t rate;
        int64_t frame, samples;
    } origins[] = {
        {23.976f, {24000, 1001}, 86314, 86314LL * 2 * 1001},
        {24.0f, {24, 1}, 86400, 3600LL * 48000},
        {25.0f, {25, 1}, 90000, 3600LL * 48000},
        {29.97f, {30000, 1001}, 107892, (int64_t)std::llround(107892 * 48000.0 * 1001.0 / 30000.0)},
        {0.0f, {24, 1}, 86400, 3600LL * 48000},
    };
    for (const auto& o : origins) {
        const AAFTimecodeRate r = AAFTimecodeFor(o.fps, true, 3600.0f);
        EXPECT_EQ(AAFTimecodeEditRate(r).numerator, o.rate.numerator) << o.fps;
        EXPECT_EQ(AAFTimecodeEditRate(r).denominator, o.rate.denominator) << o.fps;
        EXPECT_EQ(r.startFrame, o.frame) << o.fps;
        EXPECT_EQ(AAFTimecodeStartSamples(r, 48000), o.samples) << o.fps;
        if (o.fps > 0.0f) {
            // The clip table and the timecode compute the session start separately. If they
            // differed, every clip would sit off its timecode by the difference. The fallback rate
            // of 0 is not compared.
            EXPECT_EQ(AAFTimecodeStartSamples(r, 48000), ExportAAFStartSamples(o.fps, 3600.0f, 48000)) << o.fps;
        }
    }
    // In the file: at the frame rate, over whole frames to the end of the
    // composition (which begins at the session start), or a minute without
    // rows.
    CtTable t;
    t.fps = 29.97f;
    t.dropFrame = true;
    t.start = 3600.0f;
    const int64_t origin = AAFTimecodeStartSamples(AAFTimecodeFor(29.97f, true, 3600.0f), 48000);
    // At 29.97 a frame is 1601.6 samples, so 48048 samples are 30 frames. The clip's 4800 add just
    // under 3, and the timecode expected below is rounded up to 33 frames.
    t.rows = {{0, origin + 48048, 4800}}; // 30 frames into the composition
    const std::string path = CtPath("timecode");
    CtWrite(path, t, true);
    CtCheck(path);
    const std::string tree = AAFTestFile::Tree(path);
    EXPECT_NE(tree.find("  TimelineMobSlot id=100 name=\"TC\" rate=30000/1001\n    Timecode len=33 tc=107892 fps=30\n"),
              std::string::npos)
        << tree;
    EXPECT_EQ(CtTracks(AAFTestFile::Read(path).graph).back().items.size(), 2u); // fill 48048, the clip
    // Without rows there is no end to measure, so the length is 60 seconds at 30 counted frames:
    // 1800.
    t.rows.clear();
    t.trackNames = {"FX"};
    const std::string empty = CtPath("timecode-empty");
    CtWrite(empty, t, true);
    CtCheck(empty);
    EXPECT_EQ(CtLines(AAFTestFile::Tree(empty), "Timecode"), "Timecode len=1800 tc=107892 fps=30\n");
}

// A combined track's group under one combiner, its seats in order: a
// missing seat a filler, a second claim the first free seat, a row too many
// left out; the track format by width.
TEST(AAFComposition, CombinedTracksPutEachGroupUnderOneCombiner)
{
    // One table with a group for each situation: a missing seat, a seat claimed twice, a row too
    // many, a width without a format and a mono track among combined ones.
    CtTable t;
    // Rows on different tracks may share a key: row 8 on track 2 has k1 like rows 5 to 7 on track
    // 1, and still makes a group of its own.
    const int64_t k0 = 0, k1 = int64_t(1) << 20;
    // Track 0: 5.1 with no LFE (seat 5). Track 1: stereo, seat 0 twice and
    // a third row. Track 2: four channels, no format. Track 3: mono.
    t.rows = {{0, 0, 100}, {0, 0, 100}, {0, 0, 100}, {0, 0, 100}, {0, 0, 100},
              {1, 50, 80},  {1, 50, 80}, {1, 50, 80}, {2, 0, 60},  {3, 0, 40}};
    t.plan.groupKeys = {k0, k0, k0, k0, k0, k1, k1, k1, k1};
    t.plan.seats = {0, 1, 2, 3, 4, 0, 0, 0, 0};
    // Channels per combined track. Track 3 is not listed, which is what makes it mono.
    t.plan.trackChannels = {{0, 6}, {1, 2}, {2, 4}, {4, 8}};
    // Track 4: eight channels, the row of the mono track 3 between (its key
    // and seat past the plan's end).
    t.plan.groupKeys.push_back(-1);
    // Keys and seats run parallel to the rows, so the mono row 9 needs an entry in both for the
    // rows after it to line up.
    t.plan.seats.push_back(0);
    for (int seat = 0; seat < 8; seat++) {
        t.rows.push_back({4, 0, 30});
        t.plan.groupKeys.push_back(int64_t(2) << 20);
        t.plan.seats.push_back(seat);
    }
    // The plan takes effect only with this set; the end of the test turns it off to show the
    // difference.
    t.plan.enabled = true;
    const std::string path = CtPath("combined");
    CtWrite(path, t, true);
    CtCheck(path);
    const std::string tree = AAFTestFile::Tree(path);
    // The length is left as "%L" because the same row text is used for groups of different
    // lengths; the slot lambda or the caller fills it in.
    auto ref = [](int row) { return "SourceClip len=%L start=0 slot=1 ref=\"composition-combined-r" + std::to_string(row) + ".wav\"\n"; };
    // Builds the expected text of a slot with one group. Seats are listed by row, -1 for a filler,
    // and a null format means that no format tag may be expected.
    auto slot = [&](const char* head, const std::vector<int>& seats, int64_t len, const char* format) {
        std::string s = std::string(head) + "\n    Sequence len=" + std::to_string(len) +
            "\n      OperationGroup len=" + std::to_string(len) + " op=\"Audio Channel Combiner\"\n";
        for (int row : seats) {
            std::string line = row >= 0 ? ref(row) : "Filler len=%L\n";
            line.replace(line.find("%L"), 2, std::to_string(len));
            s += "        " + line;
        }
        s += "        TaggedValue tag=\"_IGNORE_TRACKING\" value=0\n";
        if (format)
            s += std::string("    TaggedValue tag=\"_TRACK_FORMAT\" value=") + format + "\n";
        return s;
    };
    // Rows 0 to 4 take the first five seats and the sixth is a filler of the group's full length,
    // so the channels keep their places.
    EXPECT_NE(tree.find(slot("  TimelineMobSlot id=1 name=\"Track 1\" rate=48000/1", {0, 1, 2, 3, 4, -1}, 100, "3")),
              std::string::npos)
        << tree;
    // The group starts at 50, so the sequence is 130 long with a filler before it. substr(21) cuts
    // the helper's own "\n    Sequence len=80\n", which is 21 characters. Row 6 claims seat 0
    // after row 5 and gets the free seat 1.
    EXPECT_NE(tree.find("  TimelineMobSlot id=2 name=\"Track 2\" rate=48000/1\n    Sequence len=130\n      Filler len=50\n" +
                        slot("", {5, 6}, 80, "2").substr(21)),
              std::string::npos)
        << tree;
    // One row of four: the three empty seats are fillers, and a width of four has no format tag.
    EXPECT_NE(tree.find(slot("  TimelineMobSlot id=3 name=\"Track 3\" rate=48000/1", {8, -1, -1, -1}, 60, nullptr)),
              std::string::npos)
        << tree;
    // On a track outside the plan's list the clip lies directly in the sequence, although the plan
    // is enabled.
    EXPECT_NE(tree.find("  TimelineMobSlot id=4 name=\"Track 4\" rate=48000/1\n    Sequence len=40\n      " + ref(9).replace(ref(9).find("%L"), 2, "40")),
              std::string::npos)
        << tree;
    // In slot order: six channels give 3, two give 2 and eight give 4.
    EXPECT_EQ(CtLines(tree, "TaggedValue tag=\"_TRACK_FORMAT\""),
              "TaggedValue tag=\"_TRACK_FORMAT\" value=3\nTaggedValue tag=\"_TRACK_FORMAT\" value=2\n"
              "TaggedValue tag=\"_TRACK_FORMAT\" value=4\n");
    // One "_IGNORE_TRACKING" per combiner: tracks 1 to 3 and 5.
    std::string ignore;
    for (int k = 0; k < 4; k++)
        ignore += "TaggedValue tag=\"_IGNORE_TRACKING\" value=0\n";
    EXPECT_EQ(CtLines(tree, "TaggedValue tag=\"_IGNORE_TRACKING\""), ignore);
    // Row 7 is left over: only its master mob names it.
    size_t named = 0;
    // Counts how often the essence of row 7 is referred to. A second reference would mean that the
    // row was put on the track after all.
    for (size_t at = tree.find("ref=\"composition-combined-r7.wav\""); at != std::string::npos;
         at = tree.find("ref=\"composition-combined-r7.wav\"", at + 1))
        named++;
    EXPECT_EQ(named, 1u);

    // Without an enabled plan the same rows are mono and nothing registers
    // a combiner.
    t.plan.enabled = false;
    // Rows of one group lie at the same place, so as mono clips the later ones are fully
    // overlapped and dropped. No crossfade arises, and the file has no operation group of any
    // kind.
    const std::string off = CtPath("combined-off");
    CtWrite(off, t, true);
    const AAFTestFile::Readings r = CtCheck(off);
    EXPECT_EQ(CtLines(AAFTestFile::Tree(off), "OperationGroup"), "");
    EXPECT_EQ(r.listing.find("Audio Channel Combiner"), std::string::npos);
}

// Definitions are registered only when the table needs them, in one order.
TEST(AAFComposition, DefinitionsAreRegisteredOnlyWhenNeededInOrder)
{
    // The factors stay at their defaults; being present is enough to need the gain definitions.
    AAFClipAutomation flat;
    flat.present = true;
    // With gain alone the interpolation is registered first, so its set leads. In "all" the
    // dissolve comes first and brings its parameter, so the order of the sets is parameters,
    // operations, interpolations.
    const struct {
        const char* name;
        std::vector<CtRow> rows;
        bool automation, plan;
        const char* defs;
    } cases[] = {
        {"plain", {{0, 0, 100}}, false, false, ""},
        {"fade", {{0, 0, 100, 0, 10}}, false, false, "P Level, O Mono Audio Dissolve"},
        // A crossfade without fades still needs the dissolve.
        {"crossfade", {{0, 0, 100}, {0, 50, 100}}, false, false, "P Level, O Mono Audio Dissolve"},
        {"gain", {{0, 0, 100, 0, 0, 0, 0.5f}}, false, false, "I LinearInterp, P Amplitude, O Mono Audio Gain"},
        {"gain-within-a-thousandth", {{0, 0, 100, 0, 0, 0, 1.0009f}}, false, false, ""},
        {"automation", {{0, 0, 100}}, true, false, "I LinearInterp, P Amplitude, O Mono Audio Gain"},
        {"plan", {{0, 0, 100}}, false, true, "O Audio Channel Combiner"},
        {"all", {{0, 0, 100, 0, 10, 0, 2.0f}}, true, true,
         "P Level, P Amplitude, O Mono Audio Dissolve, O Mono Audio Gain, O Audio Channel Combiner, I LinearInterp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CtTable t;
        t.rows = c.rows;
        if (c.automation)
            t.automation = {flat};
        t.plan.enabled = c.plan;
        // The combined track is number 5, which has no row. The combiner is registered all the
        // same, because the enabled plan decides and not the rows.
        if (c.plan)
            t.plan.trackChannels = {{5, 2}};
        const std::string path = CtPath(std::string("defs-") + c.name);
        CtWrite(path, t, true);
        const AAFTestFile::Readings r = CtCheck(path);
        // The dictionary's definitions as stored: each kind's set comes where
        // its first definition was registered, its elements in order.
        std::string names;
        // Pairs the class of each kind of definition with the letter it has in the expected text.
        const std::pair<const char*, const char*> kinds[] = {{"{0d010101-0101-1d00-060e-2b3402060101}", "P "},
                                                             {"{0d010101-0101-1c00-060e-2b3402060101}", "O "},
                                                             {"{0d010101-0101-2100-060e-2b3402060101}", "I "}};
        // Object order is the order read from the file, and that is what the test compares.
        for (size_t i = 0; i < r.graph.objects.size(); i++)
            for (const auto& [cls, tag] : kinds)
                if (CtIs(r.graph, (int)i, cls))
                    names += (names.empty() ? "" : ", ") + std::string(tag) +
                        AAFTestFile::Text(AAFTestFile::Prop(r.graph, (int)i, 0x1B02));
        EXPECT_EQ(names, c.defs);
    }
}

// Markers are descriptive markers on an event slot of descriptive metadata,
// as picture and sound programs write them, sorted, each counted from the
// session start; those before it are left out.
TEST(AAFComposition, MarkersAreSortedOnAnEventSlotAfterTheTracks)
{
    // The markers are given out of order and partly before the start. The lines show them sorted,
    // with positions counted from the session start.
    const struct {
        const char* name;
        float start;
        std::vector<AAFMarker> markers;
        const char* lines;
    } cases[] = {
        {"markers", 0.0f, {{96000, "Door"}, {-1, "skipped"}, {48000, "Caf\xc3\xa9"}},
         "DescriptiveMarker len=0 pos=48000 comment=\"Caf\xc3\xa9\"\n"
         "DescriptiveMarker len=0 pos=96000 comment=\"Door\"\n"},
        {"markers-all-skipped", 0.0f, {{-1, "a"}, {-5, "b"}}, ""},
        // At 01:00:00:00, 24 fps: a marker at the session start is at 0, one a
        // sample before it is left out.
        {"markers-session-start",
         3600.0f,
         {{3600LL * 48000 + 4800, "late"}, {3600LL * 48000, "start"}, {3600LL * 48000 - 1, "before"}},
         "DescriptiveMarker len=0 pos=0 comment=\"start\"\n"
         "DescriptiveMarker len=0 pos=4800 comment=\"late\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CtTable t;
        t.start = c.start;
        // The rows begin at the session start on two tracks. At 24 fps the hour is exactly
        // 172800000 samples, which a float can hold, so the conversion loses nothing.
        t.rows = {{0, (int64_t)(c.start * 48000), 100}, {1, (int64_t)(c.start * 48000), 100}};
        t.markers = c.markers;
        const std::string path = CtPath(c.name);
        CtWrite(path, t, true);
        const AAFTestFile::Readings r = CtCheck(path);
        const std::string tree = AAFTestFile::Tree(path);
        const std::string lines = c.lines;
        // For an empty text find gives npos, and npos + 1 wraps to 0, so substr returns an empty
        // string.
        const std::string first = lines.substr(0, lines.find('\n') + 1); // "" when none
        // The slot is there even if all its markers were left out, with an empty sequence.
        EXPECT_NE(tree.find("  EventMobSlot id=4 rate=48000/1\n    Sequence len=0\n" +
                            (first.empty() ? std::string() : "      " + first)),
                  std::string::npos)
            << tree;
        EXPECT_EQ(CtLines(tree, "DescriptiveMarker"), lines);
        EXPECT_EQ(CtLines(tree, "CommentMarker"), "");
        // The slot's sequence and every marker on it are descriptive metadata.
        const int slot = AAFTestFile::FindObject(r.graph, "{0d010101-0101-3900-060e-2b3402060101}");
        ASSERT_GE(slot, 0);
        const std::vector<int> seq = CtKids(r.graph, slot, 0x4803);
        ASSERT_EQ(seq.size(), 1u);
        // The sequence is checked together with its markers, since a data definition on one says
        // nothing about the other.
        std::vector<int> kinds = {seq[0]};
        for (int m : CtKids(r.graph, seq[0], 0x1001))
            kinds.push_back(m);
        for (int o : kinds) {
            const AAFObjects::ReadProperty* dd = AAFTestFile::Prop(r.graph, o, 0x0201);
            // The reference must resolve to exactly one object of this file before it is used as
            // an index below.
            ASSERT_TRUE(dd && dd->targets.size() == 1 && dd->targets[0] >= 0);
            EXPECT_EQ(AAFTestFile::Text(AAFTestFile::Prop(r.graph, dd->targets[0], 0x1B02)), "DescriptiveMetadata");
        }
    }
}

// Slot 100 is the timecode's: the hundredth track slot takes 101.
TEST(AAFComposition, TrackSlotIDsSkipTheTimecodesID)
{
    // Just enough tracks to pass the reserved id, named from T0 so that a name equals its index.
    CtTable t;
    for (int k = 0; k < 101; k++)
        t.trackNames.push_back("T" + std::to_string(k));
    // The one row is on the last track, which shows that rows still find their track after the ids
    // have shifted.
    t.rows = {{100, 0, 100}};
    const std::string path = CtPath("hundred-tracks");
    CtWrite(path, t, true);
    const AAFTestFile::Readings r = CtCheck(path);
    const std::vector<CtTrack> tracks = CtTracks(r.graph);
    ASSERT_EQ(tracks.size(), 101u);
    EXPECT_EQ(tracks[98].slotID, 99u);
    EXPECT_EQ(tracks[99].slotID, 101u);
    EXPECT_EQ(tracks[99].name, "T99");
    EXPECT_EQ(tracks[100].slotID, 102u);
    EXPECT_EQ(CtText(tracks[100]), "clip 100 @0 <0");
}

// A composition of many rows makes its chains and its tracks on several
// workers: the file, the log's warnings and the overlaps reported, in track
// order, are the ones a single thread makes. Dropped rows on every track,
// fades, gains and automation give each track a different mix of records.
TEST(AAFComposition, ChainsAndTracksMadeSideBySideAreTheOnesOneThreadMakes)
{
    // Held for the whole test, so that times written into the file cannot make the two runs
    // differ.
    SeamPins::Clocks clocks;
    CtTable t;
    for (int track = 0; track < 8; track++)
        for (int k = 0; k < 160; k++) {
            // Rows of a track are 1000 apart and at most 800 long, so neighbours do not touch.
            // Every seventh row, from k = 3, is moved to 100 after the start of the one before,
            // which is at least 730 long, so its 200 samples lie wholly inside.
            CtRow r;
            r.track = track;
            r.start = (int64_t)k * 1000 + track * 37;
            r.length = 800 - 10 * track;
            if (k % 7 == 3) {
                // Inside the row before it: dropped, and said so.
                r.start = (int64_t)(k - 1) * 1000 + track * 37 + 100;
                r.length = 200;
            }
            r.fadeIn = k % 3 == 0 ? 50 + track : 0;
            r.fadeOut = k % 5 == 0 ? 60 : 0;
            r.gain = k % 4 == 1 ? 0.5f : 1.0f;
            t.rows.push_back(r);
            AAFClipAutomation a;
            a.present = k % 6 == 2;
            for (int i = 0; i < AAFClipAutomation::kPoints; i++)
                a.factors[i] = 0.25f + 0.01f * (float)((i + k + track) % 50);
            t.automation.push_back(a);
        }
    // Both runs write to the same path, because the essence names inside the file come from it.
    const std::string path = CtPath("side-by-side");
    struct Run {
        std::string bytes, log;
        std::vector<AAFOverlapClip> overlaps;
    };
    // Pins the thread count and restarts the random bytes from one seed for each run, so the
    // generated ids are the same in both. The overlaps are copied out before the next write.
    auto write = [&](unsigned threads) {
        SeamPins::HardwareThreads pin(threads);
        SeamPins::RandomBytes random(0x5EED);
        Run run;
        run.log = CtWrite(path, t, false);
        run.bytes = TestEnv::ReadBytes(path);
        run.overlaps = AAFOverlapClipsForThisThread();
        return run;
    };
    const Run one = write(1), six = write(6);
    EXPECT_EQ(one.log, six.log);
    // Row 3 is the first dropped on track 0. Row 1123 is 7 * 160 + 3, the first on the last track,
    // so warnings of both ends are in the log.
    EXPECT_NE(one.log.find("clip 3 fully overlapped"), std::string::npos) << one.log;
    EXPECT_NE(one.log.find("clip 1123 fully overlapped"), std::string::npos) << one.log;
    ASSERT_EQ(one.overlaps.size(), six.overlaps.size());
    // k = 3, 10, ... 157 makes 23 dropped rows on each of 8 tracks.
    EXPECT_EQ(one.overlaps.size(), 8u * 23u);
    for (size_t i = 0; i < one.overlaps.size(); i++) {
        EXPECT_EQ(one.overlaps[i].row, six.overlaps[i].row) << i;
        EXPECT_EQ(one.overlaps[i].dropped, six.overlaps[i].dropped) << i;
        EXPECT_EQ(one.overlaps[i].samples, six.overlaps[i].samples) << i;
    }
    // First and last row together show that the list is in track order, not in the order the
    // workers finished.
    EXPECT_EQ(one.overlaps.front().row, 3u);
    EXPECT_EQ(one.overlaps.back().row, 7u * 160u + 157u);
    // Two empty results would compare equal below, so the file must have content first.
    EXPECT_FALSE(one.bytes.empty());
    // Compared as a bool, so a failure does not print both files.
    EXPECT_TRUE(one.bytes == six.bytes);
}

namespace {

// The object id behind a handle, or kNone when the handle does not resolve, so the result can be
// passed on without a separate error.
AAFFile::ObjectId CtId(const AAFHandle& h)
{
    AAFFile::File* f = nullptr;
    uint32_t id = 0;
    return AAFRESULT_SUCCEEDED(AAFInterfaces::Resolve(h, nullptr, f, id)) ? id : AAFFile::kNone;
}

} // namespace

// The composition's sequences take their components straight in their
// records: each case appends the same components to one sequence through
// AppendComponent and to another directly, and the two take the same ones,
// refusals included, and come to the same length.
TEST(AAFComposition, ASequenceTakesItsComponentsAsAppendComponentDoes)
{
    const std::string dir = TestEnv::MakeScratchDir("aaf-composition-append");
    AAFContext c;
    ASSERT_TRUE(c.Open(dir + "/never-saved.aaf", 48000));
    AAFFile::File& f = *AAFInterfaces::FileOf(c.file.h);
    // Looked up once for the file and used both by the direct append and to read the results back.
    AAFSequenceIds ids;
    ASSERT_TRUE(AAFSequenceIdsOf(f, ids));
    // A data definition other than sound, for the step whose component does not fit the sequence.
    IAAFDataDef timecode;
    ASSERT_EQ(c.dictionary.LookupDataDef(kAAFDataDef_Timecode, &timecode), AAFRESULT_SUCCESS);
    // One component offered to both sequences. Without sound it gets the timecode definition, and
    // held means that another sequence owns it already.
    struct Step {
        char kind; // 'f' filler, 't' transition, 'c' source clip
        int64_t length;
        bool sound = true, held = false;
    };
    // The cases state no expected result. AppendComponent is the reference, so they only need to
    // reach its sums and its refusals.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"fillers and clips add up", {{'f', 100}, {'c', 50}, {'f', 7}}},
        {"a transition overlaps its neighbours", {{'c', 100}, {'t', 40}, {'c', 60}, {'t', 60}, {'f', 80}}},
        {"a transition first", {{'t', 10}, {'c', 20}}},
        {"two transitions in a row", {{'c', 100}, {'t', 10}, {'t', 10}, {'c', 50}}},
        {"a transition longer than the component before it", {{'c', 30}, {'t', 40}, {'c', 50}}},
        {"a component shorter than the transition before it", {{'c', 100}, {'t', 40}, {'c', 39}, {'c', 40}}},
        {"a component of another data definition", {{'c', 10}, {'f', 20, false}, {'c', 30}}},
        {"a component held already", {{'c', 10}, {'f', 20, true, true}, {'t', 5}, {'f', 5}}},
        {"lengths of nothing", {{'c', 0}, {'t', 0}, {'c', 0}}},
    };
    const std::map<char, aafUID_t> classes = {
        {'f', AUID_AAFFiller}, {'t', AUID_AAFTransition}, {'c', AUID_AAFSourceClip}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // One sequence for each way of appending, and a third that owns the components a step
        // marks as held.
        IAAFSequence byCalls = AAFTestFile::NewInstance<IAAFSequence>(c.dictionary, AUID_AAFSequence);
        IAAFSequence direct = AAFTestFile::NewInstance<IAAFSequence>(c.dictionary, AUID_AAFSequence);
        IAAFSequence holder = AAFTestFile::NewInstance<IAAFSequence>(c.dictionary, AUID_AAFSequence);
        for (const IAAFSequence& s : {byCalls, direct, holder})
            ASSERT_EQ(s.Initialize(c.soundDef), AAFRESULT_SUCCESS);
        // Maps both components of a step to the step's number. Their object ids differ, so the two
        // lists can be compared only through it.
        std::map<AAFFile::ObjectId, size_t> stepOf;
        for (size_t i = 0; i < k.steps.size(); i++) {
            const Step& s = k.steps[i];
            // Two alike, because a component taken by one sequence cannot be offered fresh to the
            // other.
            IAAFComponent made[2];
            for (IAAFComponent& m : made) {
                m = AAFTestFile::NewInstance<IAAFComponent>(c.dictionary, classes.at(s.kind));
                ASSERT_EQ(m.SetDataDef(s.sound ? c.soundDef : timecode), AAFRESULT_SUCCESS);
                ASSERT_EQ(m.SetLength(s.length), AAFRESULT_SUCCESS);
                if (s.held) {
                    ASSERT_EQ(holder.AppendComponent(m), AAFRESULT_SUCCESS);
                }
                stepOf[CtId(m.h)] = i;
            }
            // The result is ignored on purpose: a refusal is a valid outcome, and the comparison
            // below shows whether both ways refused.
            byCalls.AppendComponent(made[0]);
            // Lives for this one append and is gone before the next step adds objects to the file.
            AAFFile::Records r(f.objects);
            AAFAppendComponent(ids, r, CtId(direct.h), CtId(made[1].h));
        }
        // The steps whose components were taken, in order. A sequence that took none may have no
        // list at all, which reads as an empty text.
        auto taken = [&](const IAAFSequence& s) {
            const AAFFile::Value* list = AAFFile::Find(f, CtId(s.h), ids.components);
            std::string out;
            for (AAFFile::ObjectId o : list ? list->objects : std::vector<AAFFile::ObjectId>())
                out += std::to_string(stepOf.at(o)) + " ";
            return out;
        };
        EXPECT_EQ(taken(direct), taken(byCalls));
        // The lengths are compared as stored bytes, and must be there even when nothing was taken.
        const AAFFile::Value* want = AAFFile::Find(f, CtId(byCalls.h), ids.length);
        const AAFFile::Value* got = AAFFile::Find(f, CtId(direct.h), ids.length);
        ASSERT_TRUE(want && got);
        EXPECT_EQ(got->data, want->data);
        // The same number of properties on both, so the direct way neither leaves one out nor adds
        // one that the call does not.
        EXPECT_EQ(f.objects[CtId(direct.h)].values.size(), f.objects[CtId(byCalls.h)].values.size());
    }
    c.Release();
}
