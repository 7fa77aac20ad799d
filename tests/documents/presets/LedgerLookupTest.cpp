// Finding a delivered file's print again: each link of the chain (token in a
// hint or name, broadcast extension, content key, decoded audio, sidecar),
// the narrowing of several matches, and turning the record into a manifest.
#include "documents/PrintLedger.h"
#include "documents/presets/EmbeddedManifest.h"
#include "documents/presets/LedgerLookup.h"
#include "documents/presets/LedgerStore.h"

#include "model/FileResolver.h"
#include "model/RecipeServices.h"
#include "platform/Files.h"
#include "platform/NumText.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Turns one number into the three forms of a print's identity, so a test can tell prints apart by
// n alone. The id is written in hex and the token and reference in decimal: 11 gives an id ending
// in 0b, the token ~TW00000011, and a reference of TW00000011 followed by eighteen zeros.
PrintIdentity LookupIdentity(unsigned n)
{
    PrintIdentity id;
    id.printId = Num::CFormat("%032x", n);
    id.printToken = Num::CFormat("~TW%08u", n);
    id.printRef = Num::CFormat("TW%08u", n) + std::string(18, '0');
    return id;
}

// A 24-bit stereo file whose samples depend on seed; extra chunks optional.
std::string WriteTake(const std::string& path, int seed, std::vector<WavFixture::Chunk> chunks = {})
{
    WavFixture::Spec spec;
    spec.channels = 2;
    spec.bits = 24;
    spec.frames = 4800;
    // The seed sets the step between frames, so two seeds give different audio and one seed always
    // gives the same samples, whatever chunks are added. Seed 5, frame 100, channel 1 is (100 * 8
    // + 17) % 500 = 317, a sample of 0.317; the modulo keeps samples from 0 to 0.499.
    spec.gen = [seed](int64_t f, int c) { return 0.001f * (float)((f * (seed + 3) + c * 17) % 500); };
    spec.chunks = std::move(chunks);
    return WavFixture::WriteChecked(path, spec);
}

// Two events with one result each. The second result starts at 12.5, half a second after its event
// at 12, so a check can tell a result's own start from the time of the event it belongs to.
struct LookupFixture {
    std::vector<SyncEvent> events;
    LayerList results;
    LookupFixture()
    {
        events.resize(2);
        events[0].time = 10.0f;
        events[1].time = 12.0f;
        results.resize(2);
        results[0].eventIdx = 0;
        results[0].startTime = 10.0f;
        results[1].eventIdx = 1;
        results[1].startTime = 12.5f;
    }
};

// Records one print of the fixture and returns what LedgerRecordPrint gives; the tests treat an
// empty string as a failure. The input only points at fx's events and results, so fx must live
// through the call. When shareable is given, it receives the record text that the tests put into
// sidecars.
std::string Record(const PrintIdentity& id, const std::string& path, const LookupFixture& fx,
                   const std::string& operation = "export_wav", float t0 = 10.0f, bool local = true,
                   std::string* shareable = nullptr)
{
    PrintRecordInput in;
    in.operation = operation;
    in.outputPath = path;
    in.outputName = Files::StemName(path);
    in.t0 = t0;
    in.blockEventIdxLocal = local;
    in.events = &fx.events;
    in.results = &fx.results;
    return LedgerRecordPrint(id, in, shareable);
}

// Wraps finished record texts in the sidecar envelope. Each record goes in byte for byte, without
// escaping, so the caller must pass a complete JSON object; that also lets a test compare what is
// cut out with what was put in.
std::string Sidecar(const std::vector<std::string>& records)
{
    std::string s = "{\n\"tw_prints_sidecar\": 1,\n\"app\": \"Tarnwell\",\n\"createdUTC\": \"2024-05-17T08:00:00Z\",\n"
                    "\"records\": [\n";
    for (size_t i = 0; i < records.size(); i++) {
        // The comma goes before each record but the first, because JSON allows none after the
        // last.
        if (i)
            s += ",\n";
        s += records[i];
    }
    return s + "]\n}\n";
}

// Gives each test an empty ledger and a scratch delivery folder. The pinned clock settles the year
// and month folders, which is why tests can spell out paths such as sessions/2024/05/ in full.
class LedgerLookup : public testing::Test {
protected:
    SeamPins::Clocks clocks{1715932800.0};
    std::string dir;
    LookupFixture fx;
    void SetUp() override
    {
        std::error_code ec;
        // The ledger folder is shared by the tests, so rows left by an earlier one could match
        // here or make a match ambiguous. The error code overload keeps a removal that fails from
        // throwing.
        std::filesystem::remove_all(LedgerDir(), ec);
        dir = TestEnv::MakeScratchDir("delivery");
    }
    // Empties the ledger in the middle of a test but leaves the delivery folder alone, so the
    // audio and sidecars written there are still present for the next lookup.
    void WipeLedger()
    {
        std::error_code ec;
        std::filesystem::remove_all(LedgerDir(), ec);
    }
};

} // namespace

// Gives each print one route of its own: a by the hint, b by the file's name, c by the bext
// reference and d by the coding history. A wrong or missing id in the table below therefore points
// at the link that broke.
TEST_F(LedgerLookup, TokensFromHintNameAndBroadcastExtension)
{
    const PrintIdentity a = LookupIdentity(1), b = LookupIdentity(2), c = LookupIdentity(3), d = LookupIdentity(4);
    const std::string named = WriteTake(dir + "/FX " + b.printToken + ".wav", 1);
    // No file was written at this path, so there is no audio to match and the token in the hint is
    // the one way to reach this print.
    ASSERT_FALSE(Record(a, dir + "/gone.wav", fx).empty());
    ASSERT_FALSE(Record(b, named, fx).empty());
    // The reference names c; the coding history names d (its reference blanked).
    const std::string withRef =
        WriteTake(dir + "/stamped.wav", 3, {{"bext", WavFixture::Bext("fx", "Tarnwell", c.printRef)}});
    ASSERT_FALSE(Record(c, withRef, fx).empty());
    // The reference argument is empty, so the token must be read out of the coding history, where
    // it follows other text: "A=PCM,T=Tarnwell ~TW00000004".
    const std::string withHistory = WriteTake(
        dir + "/history.wav", 4, {{"bext", WavFixture::Bext("fx", "Tarnwell", "", "", "", 0, "A=PCM,T=Tarnwell " + d.printToken + "\r\n")}});
    ASSERT_FALSE(Record(d, withHistory, fx).empty());
    // Renamed after delivery: the content key would still find them, so break
    // that link by changing the audio too.
    const std::string renamedRef = dir + "/renamed ref.wav";
    // Seed 30 replaces seed 3, a step of 33 instead of 6, so the decoded samples differ as well as
    // the bytes. The file name holds no token either, which leaves the bext reference alone.
    WriteTake(renamedRef, 30, {{"bext", WavFixture::Bext("fx", "Tarnwell", c.printRef)}});
    const std::string renamedHistory = dir + "/renamed history.wav";
    WriteTake(renamedHistory, 40,
              {{"bext", WavFixture::Bext("fx", "Tarnwell", "", "", "", 0, "T=Tarnwell " + d.printToken + "\r\n")}});

    // An empty printId marks a case that must find nothing. The first and third cases pass no
    // path, so the hint is all the lookup has to go on.
    const struct {
        std::string path, hint, printId;
    } cases[] = {
        {"", "clip " + a.printToken, a.printId},
        {named, "", b.printId},
        {"", "no token", ""},
        {renamedRef, "", c.printId},
        {renamedHistory, "", d.printId},
    };
    for (const auto& t : cases) {
        RenderManifest m;
        const bool found = LedgerManifestForFile(t.path, m, t.hint);
        EXPECT_EQ(found, !t.printId.empty()) << t.path << t.hint;
        // This runs for failed lookups too: a manifest that starts empty must still have no print
        // id after a miss.
        EXPECT_EQ(m.printId, t.printId) << t.path << t.hint;
        if (found) {
            EXPECT_EQ(m.results.size(), 2u);
            EXPECT_EQ(m.t0, 10.0);
            EXPECT_FLOAT_EQ(m.events[1].time, 2.0f); // rebased to the print's start
            EXPECT_FLOAT_EQ(m.results[1].startTime, 12.5f); // results keep session times
        }
    }
    RenderManifest none;
    // With neither a path nor a hint there is nothing to search by, and the ledger's existing rows
    // must not be offered.
    EXPECT_FALSE(LedgerManifestForFile("", none, ""));
}

// Neither the file name nor its chunks carry a token here, so the lookup has to go by the audio
// file itself: first by its fingerprint, then, once the bytes have changed, by its decoded
// samples.
TEST_F(LedgerLookup, ContentKeyThenDecodedAudioFindAConfidentialDelivery)
{
    const PrintIdentity id = LookupIdentity(5);
    const std::string path = WriteTake(dir + "/confidential.wav", 5);
    ASSERT_FALSE(Record(id, path, fx).empty());
    RenderManifest byKey;
    ASSERT_TRUE(LedgerManifestForFile(path, byKey, ""));
    EXPECT_EQ(byKey.printId, id.printId);

    // Another tool adds a bext chunk: the bytes change, the audio does not.
    uint64_t before = 0, after = 0, size = 0;
    ASSERT_TRUE(ComputeFileFingerprint(path, before, size));
    // Writing over the same path with the same seed repeats the samples exactly and adds only the
    // chunk.
    WriteTake(path, 5, {{"bext", WavFixture::Bext("retitled", "Other Tool")}});
    ASSERT_TRUE(ComputeFileFingerprint(path, after, size));
    // This has to hold for the next lookup to mean anything: with equal fingerprints the content
    // key would find the print and the decoded audio would not be tried.
    ASSERT_NE(before, after);
    RenderManifest byPcm;
    ASSERT_TRUE(LedgerManifestForFile(path, byPcm, ""));
    EXPECT_EQ(byPcm.printId, id.printId);

    WriteTake(path, 6); // other audio: nothing
    RenderManifest none;
    EXPECT_FALSE(LedgerManifestForFile(path, none, ""));
}

// Covers both outcomes when several rows match: the lookup refuses when the output hash settles
// nothing, and takes one row when the hash belongs to just that row.
TEST_F(LedgerLookup, TheSameAudioDeliveredTwiceIsNarrowedByTheOutputHash)
{
    // Both files come from seed 7, so they share their decoded audio, while the bext chunk gives
    // the second different bytes. Their rows therefore agree on the PCM hash and differ in the
    // output hash.
    const std::string first = WriteTake(dir + "/first.wav", 7);
    const std::string second = WriteTake(dir + "/second.wav", 7, {{"bext", WavFixture::Bext("second")}});
    ASSERT_FALSE(Record(LookupIdentity(7), first, fx).empty());
    ASSERT_FALSE(Record(LookupIdentity(8), second, fx).empty());
    // A third copy, rewritten by another tool: both rows match by PCM hash and
    // neither by output hash.
    const std::string third = WriteTake(dir + "/third.wav", 7, {{"bext", WavFixture::Bext("third")}});
    // The refusal shows only as a false result, so the printed line is captured to prove that the
    // reason was two matches and not none.
    testing::internal::CaptureStdout();
    RenderManifest m;
    EXPECT_FALSE(LedgerManifestForFile(third, m, ""));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Ledger] 2 prints match  - ambiguous, not guessing"), std::string::npos) << out;
    // Two rows share a token; the one whose output hash is this file's is taken.
    const std::string both = dir + "/both.wav";
    // A byte for byte copy has the same output hash as second.wav, which is what singles out print
    // 8 below.
    std::filesystem::copy_file(second, both);
    PrintIdentity dup = LookupIdentity(9);
    // Print 9 borrows the token of print 8, so the hint alone gives two rows. Print 9 is recorded
    // against a file that was not written, so its row cannot hold this file's hash.
    dup.printToken = LookupIdentity(8).printToken;
    ASSERT_FALSE(Record(dup, dir + "/elsewhere.wav", fx).empty());
    RenderManifest picked;
    EXPECT_TRUE(LedgerManifestForFile(both, picked, LookupIdentity(8).printToken));
    EXPECT_EQ(picked.printId, LookupIdentity(8).printId);
}

// Three prints are recorded for one file and only their shareable texts are kept. After the wipe
// the sidecars are the one source left, and the print id that comes back shows which sidecar was
// read.
TEST_F(LedgerLookup, SidecarsImportIntoAnEmptyLedgerInTheirFolderOrder)
{
    const std::string reel = dir + "/reel";
    const std::string audio = reel + "/Audio Files";
    ASSERT_TRUE(Files::MakeDirs(audio));
    const std::string path = WriteTake(reel + "/delivered.wav", 11);
    LookupFixture tricky;
    PrintRecordInput in;
    std::string rec11, rec12, rec13;
    // The three records describe the same audio, so any of them would match the file. Only the
    // order of the folders and the sidecar names decides which is imported.
    ASSERT_FALSE(Record(LookupIdentity(11), path, fx, "export_wav", 10.0f, true, &rec11).empty());
    ASSERT_FALSE(Record(LookupIdentity(12), path, fx, "export_wav", 10.0f, true, &rec12).empty());
    ASSERT_FALSE(Record(LookupIdentity(13), path, fx, "export_wav", 10.0f, true, &rec13).empty());
    WipeLedger();
    // A sidecar is read without the ledger that made it, so the shareable text itself must still
    // hold the output hash of the delivered file.
    ASSERT_NE(rec11.find("\"outputHash\""), std::string::npos);
    // Texts holding braces, a bracket and an escaped quote must not cut the record short.
    const std::string odd = "{\"printId\": \"x\", \"outputName\": \"a } ] { \\\" b\"}";
    // ".twprints.json" alone is not a sidecar name; the parent comes before "Audio Files".
    ASSERT_TRUE(TestEnv::WriteBytes(reel + "/.twprints.json", Sidecar({rec13})));
    // The sidecar beside the file has a proper name but only a record that does not match, so the
    // search has to go on to other folders instead of stopping at the first sidecar it finds.
    ASSERT_TRUE(TestEnv::WriteBytes(reel + "/a.twprints.json", Sidecar({odd})));
    // Print 13 is the decoy. Getting it back would mean that the bare ".twprints.json" was
    // accepted, or that "Audio Files" was read before the parent folder.
    ASSERT_TRUE(TestEnv::WriteBytes(audio + "/b.twprints.json", Sidecar({rec13})));
    // The parent folder's sidecar holds the match as its second record. The odd record ahead of it
    // must be cut at its true end, or print 12 would be lost with it.
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/z.twprints.json", Sidecar({odd, rec12})));

    RenderManifest m;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(LedgerManifestForFile(path, m, ""));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(m.printId, LookupIdentity(12).printId);
    EXPECT_NE(out.find("[Ledger] imported print " + LookupIdentity(12).printId + " from sidecar z.twprints.json"),
              std::string::npos)
        << out;
    // The import files the record in the ledger by year and month, under its print id, as if it
    // had been recorded here.
    EXPECT_TRUE(Files::IsRegularFile(LedgerDir() + "/records/2024/05/" + LookupIdentity(12).printId + ".json"));
    EXPECT_EQ(m.outputPath, "delivered.wav"); // the shareable form's bare name

    // Found again without importing; a sidecar with two matches is refused.
    RenderManifest again;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(LedgerManifestForFile(path, again, ""));
    // The first lookup stored the print, so the second must be answered from the ledger; another
    // import line would mean the sidecar had been read and copied again.
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("imported"), std::string::npos);
    // The ledger is emptied again so that the two records in the new sidecar are what the lookup
    // sees, and not the print imported above.
    WipeLedger();
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/z.twprints.json", Sidecar({rec11, rec12})));
    testing::internal::CaptureStdout();
    RenderManifest twice;
    EXPECT_FALSE(LedgerManifestForFile(path, twice, ""));
    const std::string refused = testing::internal::GetCapturedStdout();
    EXPECT_NE(refused.find("[Ledger] sidecar z.twprints.json: 2 records match - ambiguous, not guessing"),
              std::string::npos)
        << refused;
    // A refused sidecar must leave no trace: if either record had been stored, the next lookup
    // would find that one and the ambiguity would be hidden.
    EXPECT_FALSE(Files::Exists(LedgerDir() + "/records"));

    // The cutter must return each record's exact text. The nested object in the second counts as
    // part of its parent, so the result is two records and not three.
    const std::vector<std::string> cut = LedgerCutSidecarRecords(Sidecar({odd, "{\"a\": {\"b\": 1}}"}));
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0], odd);
    EXPECT_EQ(cut[1], "{\"a\": {\"b\": 1}}");
}

// Each record here names the right audio but has an id that is not fit to be a file name. The
// lookup must fail and the ledger must stay without a records folder.
TEST_F(LedgerLookup, ACraftedSidecarWritesNothingOutsideTheLedger)
{
    const std::string path = WriteTake(dir + "/crafted.wav", 21);
    uint64_t hash = 0, size = 0;
    ASSERT_TRUE(ComputeFileFingerprint(path, hash, size));
    // The file's own fingerprint goes into outputHash as sixteen hex digits, so a refusal has to
    // rest on the id and not on a hash of other audio.
    const std::string key = Num::CFormat("%016llx", (unsigned long long)hash);
    // The ids are a climbing relative path, 32 hex digits of which the last is a capital, and an
    // absolute path. The second shows that the right length is not enough: the ids made by
    // LookupIdentity are in lower case.
    const struct {
        const char* id;
        const char* created;
    } cases[] = {{"../../../../escaped", "2024-05-17"}, {"0123456789abcdef0123456789abcdeF", "2024-05"},
                 {"/tmp/abs", "x"}};
    for (const auto& c : cases) {
        WipeLedger();
        ASSERT_TRUE(TestEnv::WriteBytes(dir + "/x.twprints.json",
                                        Sidecar({std::string("{\"printId\": \"") + c.id + "\", \"createdUTC\": \"" +
                                                 c.created + "\", \"outputHash\": \"" + key + "\"}"})));
        RenderManifest m;
        EXPECT_FALSE(LedgerManifestForFile(path, m, "")) << c.id;
        EXPECT_FALSE(Files::Exists(LedgerDir() + "/records")) << c.id;
    }
    // From records/2024/05/, four steps up pass the year folder, records and the ledger folder, so
    // joining this id to the path unchecked would put the file in the folder that holds the
    // ledger.
    EXPECT_FALSE(Files::Exists(TestEnv::Home() + "/escaped.json"));
    // The year and month are used only when they read as digits in their places. Otherwise the
    // record still gets a path, under unknown/00, so a bad date costs the sorting by month but not
    // the import.
    const struct {
        const char* created;
        const char* rel;
    } paths[] = {{"2024-05-17T08:00:00Z", "records/2024/05/"},
                 {"../-..", "records/unknown/00/"},
                 {"", "records/unknown/00/"},
                 {"20a4-0b", "records/unknown/00/"}};
    const std::string id(32, 'a');
    for (const auto& p : paths)
        EXPECT_EQ(LedgerImportRelPath(id, p.created), p.rel + id + ".json") << p.created;
    // "../" and 29 letters make 32 characters, the length of a proper id, so this fails on its
    // characters. An empty path is the sign that the id was refused.
    EXPECT_EQ(LedgerImportRelPath("../" + id.substr(3), "2024-05"), "");
}

// Starts from a real row and its real record and changes only recordPath, so the token, the hashes
// and the record's content are all valid and the path is the one reason left to skip the row.
TEST_F(LedgerLookup, AnIndexRowWhoseRecordLiesOutsideTheRecordsFolderIsSkipped)
{
    const PrintIdentity id = LookupIdentity(41);
    const std::string take = WriteTake(dir + "/outside.wav", 41);
    const std::string record = Record(id, take, fx);
    ASSERT_FALSE(record.empty());
    std::vector<PrintIndexRow> rows;
    ASSERT_TRUE(LedgerLoadIndex(rows));
    ASSERT_EQ(rows.size(), 1u);
    const PrintIndexRow good = rows[0];
    const std::string goodRecord = TestEnv::ReadBytes(LedgerDir() + "/" + good.recordPath);
    ASSERT_FALSE(goodRecord.empty());
    // Replaces the whole index with the given rows below the usual header. The assertion inside
    // returns from this lambda only, so after a failed write the test itself carries on.
    auto writeIndex = [](const std::vector<PrintIndexRow>& list) {
        std::string text = std::string(kLedgerIndexHeader) + "\n";
        for (const PrintIndexRow& r : list)
            text += LedgerIndexLine(r) + "\n";
        ASSERT_TRUE(TestEnv::WriteBytes(LedgerDir() + "/index.tsv", text));
    };
    // A check that the path begins with "records/" would let three of these through. In
    // "records/2024/../../../outside_record.json" the first step up returns to records, the second
    // to the ledger folder and the third leaves it. The last two entries name the records folder
    // itself, not a file in it.
    const char* const hostile[] = {"../../outside_record.json", "records/../../outside_record.json",
                                   "records/2024/../../../outside_record.json", "records//x/../../../outside_record.json",
                                   "records", "records/"};
    for (const char* rel : hostile) {
        // The record the row points at is there and readable: only its place
        // keeps it out.
        const std::string target = std::filesystem::path(LedgerDir() + "/" + rel).lexically_normal().string();
        // The entries without "outside" point at the folder itself, where no file can be written.
        if (std::string(rel).find("outside") != std::string::npos) {
            std::filesystem::create_directories(std::filesystem::path(target).parent_path());
            ASSERT_TRUE(TestEnv::WriteBytes(target, goodRecord)) << target;
        }
        PrintIndexRow bad = good;
        bad.recordPath = rel;
        writeIndex({bad});
        testing::internal::CaptureStdout();
        RenderManifest alone;
        // The path is empty, so the token in the hint is the only way in and the row under test is
        // the one it leads to.
        EXPECT_FALSE(LedgerManifestForFile("", alone, id.printToken)) << rel;
        EXPECT_TRUE(alone.results.empty()) << rel;
        EXPECT_NE(testing::internal::GetCapturedStdout().find("its record path is outside the records folder"),
                  std::string::npos)
            << rel;
        // Beside a good row it neither hides it nor makes the match ambiguous.
        writeIndex({bad, good});
        RenderManifest beside;
        EXPECT_TRUE(LedgerManifestForFile("", beside, id.printToken)) << rel;
        EXPECT_EQ(beside.printId, id.printId) << rel;
    }
}

// Follows the details of turning a record into a manifest: whether times are rebased, how block
// indices are renumbered, and which entries of a hand-written record are kept, defaulted or
// dropped.
TEST_F(LedgerLookup, RecordsBecomeManifests)
{
    // export_aaf keeps event times; a bounce without the local flag is renumbered.
    const std::string aaf = WriteTake(dir + "/aaf.wav", 31);
    ASSERT_FALSE(Record(LookupIdentity(31), aaf, fx, "export_aaf").empty());
    RenderManifest m;
    ASSERT_TRUE(LedgerManifestForFile(aaf, m, ""));
    EXPECT_EQ(m.operation, "export_aaf");
    EXPECT_FLOAT_EQ(m.events[0].time, 10.0f);

    LookupFixture session = fx;
    // 12 and 40 stand for places in a larger session and lie outside a list of two events. They
    // must come back as 0 and 1.
    session.results[0].eventIdx = 12;
    session.results[1].eventIdx = 40;
    const std::string bounce = WriteTake(dir + "/bounce.wav", 32);
    // NAN stands for a print without a start time, and the false flag says that the indices are
    // not local to the block, which is what calls for the renumbering.
    ASSERT_FALSE(Record(LookupIdentity(32), bounce, session, "bounce", NAN, false).empty());
    RenderManifest b;
    ASSERT_TRUE(LedgerManifestForFile(bounce, b, ""));
    EXPECT_EQ(b.results[0].eventIdx, 0);
    EXPECT_EQ(b.results[1].eventIdx, 1);
    EXPECT_EQ(b.t0, 10.0); // no "t0": the earliest unmuted start

    // With three events each index goes to the nearest event still leaving room.
    std::vector<SyncEvent> three(3);
    three[0].time = 1.0f;
    three[1].time = 5.0f;
    three[2].time = 9.0f;
    three[2].syncOffset = 0.5f;
    LayerList rs(3);
    rs[0].eventIdx = 12;
    rs[0].startTime = 8.4f; // nearest is event 2, but 40 still needs a later one
    rs[1].eventIdx = 40;
    rs[1].startTime = 8.5f;
    rs[2].eventIdx = -1;
    // Distinct indices keep their order and take different events. 12 comes before 40, so it must
    // leave one event free and can reach event 1 at most; of events 0 and 1 the nearer to 8.4 is
    // event 1 at 5.0. That leaves event 2 for 40. A negative index means no event and stays as it
    // is.
    LedgerLocalBlockIdx(three, rs);
    EXPECT_EQ(rs[0].eventIdx, 1);
    EXPECT_EQ(rs[1].eventIdx, 2);
    EXPECT_EQ(rs[2].eventIdx, -1);
    LayerList many(1);
    many[0].eventIdx = 3;
    LedgerLocalBlockIdx({}, many); // more indices than events: unchanged
    EXPECT_EQ(many[0].eventIdx, 3);

    // Origin buses, shape homes and delivered clips come from the record.
    const std::string rich = dir + "/rich.wav";
    WriteTake(rich, 33);
    // The record goes where the ledger would file it, so that the rebuild can find it.
    const std::string rel = LedgerRecordRelPath(LookupIdentity(33).printId, "2024-05-17T08:00:00Z");
    // Written by hand to hold entries the reader must repair or drop: a repeated and an empty clip
    // key, text where a number belongs, a bus with a negative id, one without a name, and slots
    // with a zero count or an unknown format.
    std::string text = "{\"printId\": \"" + LookupIdentity(33).printId + "\", \"printToken\": \"" +
                       LookupIdentity(33).printToken +
                       "\", \"operation\": \"export_wav\", \"t0\": 0, \"events\": [{}], \"results\": [{}],"
                       " \"deliveredClips\": [{\"key\": \"FX 1\", \"results\": [0, \"x\", 2.9]}, {\"key\": \"\", "
                       "\"results\": [1]}, {\"key\": \"FX 1\", \"results\": [5]}],"
                       " \"session\": {\"trackLayout\": {\"shapeHome\": [0, 1, \"x\"], \"groups\": ["
                       "{\"busId\": 2, \"name\": \"FX\", \"targetLUFS\": -20, \"slots\": [{\"n\": 2, \"fmt\": 0, "
                       "\"fmtName\": \"stereo\"}, {\"n\": 0, \"fmt\": 1}, {\"n\": 6, \"fmt\": 7}, {\"n\": 6, \"fmt\": 2}]},"
                       " {\"busId\": -1, \"name\": \"Gone\"}, {\"busId\": 3, \"name\": \"\"}, {\"busId\": 4, \"name\": "
                       "\"Amb\"}]}}, \"outputPath\": \"" + rich + "\"}";
    ASSERT_TRUE(TestEnv::WriteBytes(LedgerDir() + "/" + rel, text));
    // The file was written without passing through the ledger, so the index does not list it until
    // it is rebuilt. The count is prints 31, 32 and 33.
    ASSERT_EQ(LedgerRebuildIndex(), 3);
    RenderManifest r;
    ASSERT_TRUE(LedgerManifestForFile("", r, LookupIdentity(33).printToken));
    ASSERT_EQ(r.deliveredClips.size(), 1u);
    // The key "FX 1" occurs twice and the later list replaces the earlier one, so only 5 is left;
    // the entry with the empty key is gone.
    EXPECT_EQ(r.deliveredClips["FX 1"], (std::vector<int32_t>{5}));
    // A value that is not a number becomes -1 instead of being removed, so the values after it
    // would keep their positions.
    EXPECT_EQ(r.shapeHome, (std::vector<int32_t>{0, 1, -1}));
    ASSERT_EQ(r.originBuses.size(), 2u);
    EXPECT_EQ(r.originBuses[0].busId, 2);
    EXPECT_EQ(r.originBuses[0].targetLUFS, -20.0f);
    // Each pair is the format, then the count. The first slot says format 0 but is named "stereo",
    // and the name wins, giving {1, 2}. The slot with count 0 and the one with format 7 are
    // dropped, and the last gives {2, 6}.
    EXPECT_EQ(r.originBuses[0].slots, (std::vector<std::pair<int32_t, int32_t>>{{1, 2}, {2, 6}}));
    EXPECT_EQ(r.originBuses[1].name, "Amb");
    // This bus has no targetLUFS in the record, so it takes the default.
    EXPECT_EQ(r.originBuses[1].targetLUFS, -24.0f);
    EXPECT_EQ(r.version, 1);

    // An index row whose record is gone.
    ASSERT_EQ(unlink((LedgerDir() + "/" + rel).c_str()), 0);
    testing::internal::CaptureStdout();
    RenderManifest lost;
    EXPECT_FALSE(LedgerManifestForFile("", lost, LookupIdentity(33).printToken));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[Ledger] index row found but its record is unreadable ("),
              std::string::npos);
}

// Each source gives a different result, so the attached events show where they came from: the
// recipe has one event at 3.0, while the manifest and the ledger record have two, rebased to 0 and
// 2.
TEST_F(LedgerLookup, APlacedClipTakesTheRecipeThenTheManifestThenTheLedger)
{
    g_embedSourceData = true;
    std::vector<SyncEvent> recipeEvents(1);
    recipeEvents[0].time = 3.0f;
    // The recipe goes in just before the closing root tag, and the manifest is then added to that
    // same document, so one file offers both and the order of preference can be seen.
    const std::string ixmlBoth = InjectManifestIntoIXML(
        std::string(kMinimalIXML).insert(std::string(kMinimalIXML).rfind("</BWFXML>"), BuildRecipeElement(recipeEvents)),
        fx.events, fx.results, 10.0, LookupIdentity(41).printId, {0, 1});
    ASSERT_NE(ixmlBoth.find("<TARNWELL_RECIPE>"), std::string::npos);
    ASSERT_NE(ixmlBoth.find("<TARNWELL_MANIFEST"), std::string::npos);
    const std::string both = WriteTake(dir + "/both.wav", 41, {{"iXML", ixmlBoth}});
    // An empty document is accepted as a start, so this file carries a manifest and no recipe.
    const std::string ixmlManifest = InjectManifestIntoIXML("", fx.events, fx.results, 10.0, "", {0, 1});
    const std::string manifestOnly = WriteTake(dir + "/manifest.wav", 42, {{"iXML", ixmlManifest}});
    const std::string plain = WriteTake(dir + "/plain.wav", 43);
    ASSERT_FALSE(Record(LookupIdentity(43), plain, fx).empty());

    SyncEvent a, b, c, d;
    TryAttachEmbeddedRecipe(a, both);
    ASSERT_EQ(a.bounceSource.size(), 1u);
    EXPECT_FLOAT_EQ(a.bounceSource[0].time, 3.0f); // the recipe's, not the manifest's
    TryAttachEmbeddedRecipe(b, manifestOnly);
    ASSERT_EQ(b.bounceSource.size(), 2u);
    EXPECT_FLOAT_EQ(b.bounceSource[1].time, 2.0f);
    TryAttachEmbeddedRecipe(c, plain);
    ASSERT_EQ(c.bounceSource.size(), 2u);
    // The plain file has nothing embedded, so these events come from its ledger record, where 10.0
    // less the print's start of 10.0 gives 0.
    EXPECT_FLOAT_EQ(c.bounceSource[0].time, 0.0f);
    TryAttachEmbeddedRecipe(a, manifestOnly); // holds events: unchanged
    ASSERT_EQ(a.bounceSource.size(), 1u);
    EXPECT_FLOAT_EQ(a.bounceSource[0].time, 3.0f);
    TryAttachEmbeddedRecipe(d, dir + "/missing.wav");
    EXPECT_TRUE(d.bounceSource.empty());
}

// [SECTION] session blocks

namespace {

// What a lookup gives for a print, as text: enough to tell two manifests apart.
std::string BlockManifestText(const RenderManifest& m)
{
    // Times are printed to six decimals, so the comparison is by text. Delivered clips add only
    // their key and the length of their list, and buses only their name; a difference elsewhere in
    // those would not show.
    std::string s = m.printId + " " + m.operation + " t0=" + Num::CFormat("%.6f", m.t0) + " results=" +
                    std::to_string(m.results.size()) + " events=" + std::to_string(m.events.size()) + "\n";
    for (const ResultBlock& b : m.results)
        s += b.name + " " + b.filepath + " " + b.fileId + " " + Num::CFormat("%.6f", b.startTime) + " " +
             std::to_string(b.eventIdx) + "\n";
    for (const SyncEvent& e : m.events)
        s += Num::CFormat("%.6f %.6f", e.time, e.duration) + "\n";
    for (const auto& [key, list] : m.deliveredClips)
        s += key + ":" + std::to_string(list.size()) + "\n";
    for (const auto& bus : m.originBuses)
        s += bus.name + "\n";
    return s;
}

// A delivery of several prints that share one session of 60 events and results, large enough for
// the cost of repeating it in each record to show in the ledger's size. It also writes one take
// per print.
struct BlockDelivery {
    std::vector<SyncEvent> events;
    LayerList results;
    PrintSessionInfo session;
    std::vector<std::pair<std::string, std::vector<int32_t>>> delivered{{"FX1_000_Clip0", {0}}};
    std::vector<std::string> paths;

    BlockDelivery(const std::string& dir, int prints)
    {
        for (int k = 0; k < 60; k++) {
            SyncEvent e;
            e.time = 1.0f + (float)k;
            e.duration = 0.5f;
            events.push_back(e);
            ResultBlock r;
            r.name = "Clip" + std::to_string(k);
            r.fileId = Num::CFormat("%016x", 0xa000 + k);
            // The 60 results draw on only seven files, so a source is used by several results.
            r.filepath = "/sfx/Lib/clip" + std::to_string(k % 7) + ".wav";
            r.eventIdx = k;
            r.startTime = e.time;
            results.push_back(r);
        }
        session.libraryRoots = {"/sfx/Lib"};
        TrackLayout layout;
        layout.busCount = 1;
        std::snprintf(layout.buses[0].name, sizeof(layout.buses[0].name), "%s", "FX");
        session.trackLayout = layout;
        // Each print gets its own seed and so its own audio; with a shared seed, a lookup by file
        // would match several prints.
        for (int p = 0; p < prints; p++)
            paths.push_back(WriteTake(dir + "/print" + std::to_string(p) + ".wav", 20 + p));
    }
    // The input points into this object, so the delivery must outlive the recording. Only print 0
    // is an export_aaf with delivered clips; the others are plain clips, so both kinds pass
    // through the shared block.
    PrintRecordInput Input(int p) const
    {
        PrintRecordInput in;
        in.operation = p == 0 ? "export_aaf" : "export_clip";
        in.outputPath = paths[(size_t)p];
        in.outputName = Files::StemName(paths[(size_t)p]);
        in.events = &events;
        in.results = &results;
        in.session = &session;
        if (p == 0)
            in.deliveredClips = &delivered;
        return in;
    }
};

// Adds up the files in the ledger, index and sources included, so that the two layouts are
// compared by their whole cost. With the error code, a missing folder gives 0 instead of an
// exception.
uint64_t BlockLedgerBytes()
{
    uint64_t bytes = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(LedgerDir(), ec))
        if (e.is_regular_file())
            bytes += (uint64_t)e.file_size();
    return bytes;
}

} // namespace

// The prints of one delivery keep what they share in one session block:
// every lookup (by token, content key and decoded audio) gives the manifest
// the records holding it all gave, a rebuilt index the same rows and the
// block's sources once, and the ledger grows by a block and a small record
// a print, where the old layout grew by the whole session a print.
TEST_F(LedgerLookup, APrintsSessionBlockReadsAsTheRecordsThatHeldItAll)
{
    constexpr int kPrints = 12;
    const BlockDelivery d(dir, kPrints);
    // Records the same prints under the same ids in either layout, starting from an empty ledger,
    // so what the two runs leave behind can be compared directly. Without a block, sessionBlock
    // stays empty and each record holds the session itself.
    auto recordAll = [&](bool block) {
        WipeLedger();
        std::string rel;
        if (block) {
            // The block is written before the prints because each record stores the path it
            // returns.
            rel = LedgerWriteSessionBlock(d.Input(0), LookupIdentity(99).printId, LedgerNowUTC());
            EXPECT_EQ(rel, "sessions/2024/05/" + LookupIdentity(99).printId + ".json");
        }
        for (int p = 0; p < kPrints; p++) {
            PrintRecordInput in = d.Input(p);
            in.sessionBlock = rel;
            EXPECT_FALSE(LedgerRecordPrint(LookupIdentity(100 + (unsigned)p), in).empty());
        }
    };
    // Looks up each print in two ways and joins the manifests into one text, so a single
    // comparison covers them all.
    auto lookups = [&]() {
        std::string all;
        for (int p = 0; p < kPrints; p++) {
            const PrintIdentity id = LookupIdentity(100 + (unsigned)p);
            for (int way = 0; way < 2; way++) {
                RenderManifest m;
                // By the token of a hint; by the file (its content key) when no name says.
                EXPECT_TRUE(way == 0 ? LedgerManifestForFile(std::string(), m, "x " + id.printToken)
                                     : LedgerManifestForFile(d.paths[(size_t)p], m, std::string()))
                    << p << " " << way;
                all += BlockManifestText(m);
            }
        }
        return all;
    };
    testing::internal::CaptureStdout();
    recordAll(false);
    const uint64_t inlineBytes = BlockLedgerBytes();
    const std::string inlineLookups = lookups();
    // Both layouts are rebuilt before their index is read, so the comparison is between two
    // rebuilt files and not between the order of appends.
    ASSERT_EQ(LedgerRebuildIndex(), kPrints);
    const std::string inlineIndex = TestEnv::ReadBytes(LedgerDir() + "/index.tsv");
    const std::string inlineSources = TestEnv::ReadBytes(LedgerDir() + "/sources.tsv");

    recordAll(true);
    const uint64_t blockBytes = BlockLedgerBytes();
    // Read before the rebuild below replaces it, so that the rows added while recording can be
    // held against the rebuilt ones.
    const std::string blockSourcesAppended = TestEnv::ReadBytes(LedgerDir() + "/sources.tsv");
    const std::string blockLookups = lookups();
    ASSERT_EQ(LedgerRebuildIndex(), kPrints);
    const std::string blockIndex = TestEnv::ReadBytes(LedgerDir() + "/index.tsv");
    const std::string blockSources = TestEnv::ReadBytes(LedgerDir() + "/sources.tsv");
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(blockLookups, inlineLookups);
    // Equal texts alone would also pass if both layouts lost the same content, so these two checks
    // make sure that the session and the delivered clips are really there.
    EXPECT_NE(inlineLookups.find("results=60 events=60"), std::string::npos);
    EXPECT_NE(inlineLookups.find("FX1_000_Clip0:1"), std::string::npos);
    EXPECT_EQ(blockIndex, inlineIndex);
    // The shared sources once, under the block's id, as appended and as rebuilt.
    auto rowsOf = [](const std::string& text) {
        std::vector<std::string> rows;
        for (size_t at = text.find('\n') + 1; at < text.size();) {
            const size_t end = text.find('\n', at);
            rows.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return rows;
    };
    const std::vector<std::string> perPrint = rowsOf(inlineSources);
    const std::vector<std::string> once = rowsOf(blockSources);
    // Each inline record lists the same sources, so the rows divide evenly by the twelve prints,
    // and one print's share is what the block should list.
    ASSERT_EQ(perPrint.size() % kPrints, 0u);
    ASSERT_EQ(once.size(), perPrint.size() / kPrints);
    // A search backwards from position 0 can match only at the start, so this checks that the
    // row's first column is the block's id and not a print's.
    for (const std::string& row : once)
        EXPECT_EQ(row.rfind(LookupIdentity(99).printId + "\t", 0), 0u) << row;
    EXPECT_EQ(rowsOf(blockSourcesAppended), once);
    EXPECT_LT(blockBytes * 4, inlineBytes) << blockBytes << " " << inlineBytes;

    // A delivery undone takes its prints and its block back out at once.
    std::vector<std::pair<std::string, std::string>> all{{LookupIdentity(99).printId, LedgerNowUTC()}};
    for (int p = 0; p < kPrints; p++)
        all.emplace_back(LookupIdentity(100 + (unsigned)p).printId, LedgerNowUTC());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(LedgerForgetPrints(all));
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(Files::Exists(LedgerDir() + "/sessions/2024/05/" + LookupIdentity(99).printId + ".json"));
    EXPECT_TRUE(rowsOf(TestEnv::ReadBytes(LedgerDir() + "/sources.tsv")).empty());
    EXPECT_TRUE(rowsOf(TestEnv::ReadBytes(LedgerDir() + "/index.tsv")).empty());
}

// A record whose session block is gone finds no manifest (and says so);
// the rebuild still lists the record.
TEST_F(LedgerLookup, ARecordWhoseSessionBlockIsGoneFindsNoManifest)
{
    const BlockDelivery d(dir, 2);
    testing::internal::CaptureStdout();
    // The block has the same id as the first print. They do not collide, since blocks are kept
    // under sessions and records under records.
    const std::string rel = LedgerWriteSessionBlock(d.Input(0), LookupIdentity(7).printId, LedgerNowUTC());
    ASSERT_FALSE(rel.empty());
    for (int p = 0; p < 2; p++) {
        PrintRecordInput in = d.Input(p);
        in.sessionBlock = rel;
        ASSERT_FALSE(LedgerRecordPrint(LookupIdentity(7 + (unsigned)p), in).empty());
    }
    // Removed only after both prints were recorded, so the records are whole and still name a
    // block that can no longer be read.
    std::filesystem::remove(LedgerDir() + "/" + rel);
    RenderManifest m;
    EXPECT_FALSE(LedgerManifestForFile(std::string(), m, LookupIdentity(8).printToken));
    // The rebuild counts both records even though neither can give a manifest, so the loss of a
    // block does not take its prints out of the index.
    EXPECT_EQ(LedgerRebuildIndex(), 2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("its session block is unreadable"), std::string::npos) << out;
    EXPECT_NE(out.find("rebuild: the session block of"), std::string::npos) << out;
}
