// Recording a print: the record's text in its two forms, the hashes as an
// outside reader computes them over a file the WAV writer made, the index and
// source rows, and the bounce and variation entry point.
#include "documents/PrintLedger.h"
#include "documents/presets/LedgerStore.h"

#include "export/DeliveryWav.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "model/JsonValue.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "platform/NumText.h"
#include "platform/Seams.h"
#include "tests/documents/DocFixtures.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/TestShell.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// Gives the same bytes on each call: 0x40, 0x47, 0x4e and so on, cut to 8 bits. Returning n
// reports a full buffer. Identities minted under this seam therefore share their random bytes, so
// a test that needs two different ones has to set the id by hand.
size_t RecordTestRandom(void* buf, size_t n)
{
    for (size_t i = 0; i < n; i++)
        ((uint8_t*)buf)[i] = (uint8_t)(0x40 + i * 7);
    return n;
}

// The full record form must show this name as its machine, and the shareable form is searched for
// it, so it has to be a string that turns up nowhere else in a record.
std::string RecordTestHost() { return "studio-7"; }

// Puts a test into a known state: fixed time, random bytes, host, user and an empty ledger. The
// constructor sets each of these anew, so a test that changes USER does not disturb the next one
// that declares its pins first.
struct PrintRecordPins {
    // The month folder of a record follows from this moment too, which is why the paths below hold
    // records/2024/05.
    SeamPins::Clocks clocks{1715932800.0}; // 2024-05-17T08:00:00Z
    PrintRecordPins()
    {
        Seams::g_randomBytes = RecordTestRandom;
        g_ledgerHostName = RecordTestHost;
        setenv("USER", "mira", 1);
        // With an error code the removal does not throw, so a failure to clear the folder does not
        // end the test here.
        std::error_code ec;
        // Tests below expect exactly one index row, and a row left by an earlier test would break
        // that count.
        std::filesystem::remove_all(LedgerDir(), ec);
    }
    ~PrintRecordPins() { Seams::g_randomBytes = nullptr; }
};

// The Python side: content key over the first and last 64 KiB and the size,
// PCM hash over the data chunk's 24-bit samples as the 32-bit integers a
// decoder gives (0, b0, b1, b2), then the frame and channel counts.
const char* kHashScript = R"PY(
import struct, sys
data = open(sys.argv[1], 'rb').read()
P, M = 0x100000001b3, (1 << 64) - 1
def fnv(h, bs):
    for b in bs:
        h = ((h ^ b) * P) & M
    return h
W = 65536
h = fnv(0x14650fb0739d0383, data[:W])
if len(data) > W:
    h = fnv(h, data[-W:])
h = fnv(h, struct.pack('<Q', len(data))) or 1
assert data[:4] == b'RIFF' and data[8:12] == b'WAVE'
pos, ch, bits, pcm = 12, 0, 0, None
while pos + 8 <= len(data):
    cid, size = data[pos:pos + 4], struct.unpack('<I', data[pos + 4:pos + 8])[0]
    body = data[pos + 8:pos + 8 + size]
    if cid == b'fmt ':
        ch, bits = struct.unpack('<H', body[2:4])[0], struct.unpack('<H', body[14:16])[0]
    if cid == b'data':
        pcm = body
    pos += 8 + size + (size & 1)
assert bits == 24 and pcm is not None
p = 0x14650fb0739d0383
samples = len(pcm) // 3
for i in range(samples):
    p = fnv(p, b'\0' + pcm[3 * i:3 * i + 3])
p = fnv(p, struct.pack('<Q', samples // ch))
p = fnv(p, struct.pack('<I', ch)) or 1
print('%016x %016x' % (h, p))
)PY";

// The index stores record paths relative to the ledger folder, so the folder has to be put in
// front before reading.
std::string ReadRecord(const PrintIndexRow& row)
{
    return TestEnv::ReadBytes(LedgerDir() + "/" + row.recordPath);
}

} // namespace

// Records one real WAV and checks the outcome from three sides: the console line, the ledger's
// files on disk, and hashes worked out again in Python without any of the program's own hash code.
TEST(PrintRecord, AWrittenFileIsRecordedWithHashesAnOutsideReaderAgreesWith)
{
    PrintRecordPins pins;
    const std::string dir = TestEnv::MakeScratchDir("prints");
    const std::string wav = dir + "/door take.wav";
    // At two channels of 3 bytes the samples take 144000 * 6 = 864000 bytes, well over 2 * 65536,
    // so the first and last windows of the content key do not overlap and the middle belongs to
    // neither.
    const int frames = 48000 * 3; // past two fingerprint windows
    std::vector<float> l(frames), r(frames);
    // The channels differ in level, sign and frequency, so swapped or doubled channels would
    // change the PCM hash.
    for (int i = 0; i < frames; i++) {
        l[i] = 0.5f * std::sin(0.01f * (float)i);
        r[i] = -0.25f * std::sin(0.013f * (float)i);
    }
    ASSERT_TRUE(WriteBWFStereo(wav, l.data(), r.data(), frames, 48000, 0.0, "door", nullptr));

    // Minting comes after the pins, because it is to draw on the pinned clock and random bytes.
    const PrintIdentity id = MintPrintIdentity();
    ASSERT_TRUE(id.Valid());
    PrintRecordInput in;
    in.operation = "export_wav";
    in.outputPath = wav;
    in.outputName = "door take";
    in.durationSec = 3.0f;
    in.frames = frames;
    testing::internal::CaptureStdout();
    // The return value is the print id on success and an empty string on refusal, as the last test
    // of this file shows.
    EXPECT_EQ(LedgerRecordPrint(id, in), id.printId);
    const std::string out = testing::internal::GetCapturedStdout();
    // The escaped bytes are a UTF-8 arrow. The count is 0 sources because the input carries
    // neither events nor results.
    EXPECT_NE(out.find("[Ledger] recorded " + id.printToken + " (export_wav) - 0 sources \xe2\x86\x92 records/2024/05/"),
              std::string::npos)
        << out;

    const std::string recordPath = LedgerDir() + "/records/2024/05/" + id.printId + ".json";
    ASSERT_TRUE(Files::IsRegularFile(recordPath));
    const std::string index = TestEnv::ReadBytes(LedgerDir() + "/index.tsv");
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with check: the header must be the first line.
    ASSERT_EQ(index.rfind(std::string(kLedgerIndexHeader) + "\n", 0), 0u);
    const std::string line = index.substr(index.find('\n') + 1);
    // Sixteen tabs mean seventeen columns. A tab or line feed let through from a name would raise
    // one of these two counts and shift the columns for a reader.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 16);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    // A print without sources still leaves a sources file behind, holding its header and nothing
    // more.
    EXPECT_EQ(TestEnv::ReadBytes(LedgerDir() + "/sources.tsv"), std::string(kLedgerSourcesHeader) + "\n");

    std::vector<PrintIndexRow> rows;
    ASSERT_TRUE(LedgerLoadIndex(rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].recordPath, "records/2024/05/" + id.printId + ".json");
    EXPECT_EQ(rows[0].createdUTC, "2024-05-17T08:00:00Z");
    const JsonValue rec = ParseJsonDocument(TestEnv::ReadBytes(recordPath));
    // The row and the record hold the same hash text, so either can be used to find the other.
    EXPECT_EQ(rec["outputHash"].text, rows[0].outputHash);
    EXPECT_EQ(rec["audioFingerprint"]["pcmHash"].text, rows[0].pcmHash);
    EXPECT_EQ(rec["outputSize"].text, std::to_string(std::filesystem::file_size(wav)));

    // The skip returns from the whole test, so without python3 the jq checks further down do not
    // run either. The ledger checks above have already counted by then.
    if (!TestShell::HaveTool("python3"))
        GTEST_SKIP() << "python3 missing";
    const std::string script = dir + "/hash.py";
    ASSERT_TRUE(TestEnv::WriteBytes(script, kHashScript));
    int status = 0;
    // The quotes are needed because the file name contains a space. Standard error is merged in so
    // that a failed assert in the script shows up in the message below.
    const std::string hashes = TestShell::Run(TestShell::Python() + " '" + script + "' '" + wav + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << hashes;
    // The script prints the content key first and the PCM hash second, each as 16 lower-case hex
    // digits with leading zeros, so the index must use that same spelling.
    EXPECT_EQ(hashes, rows[0].outputHash + " " + rows[0].pcmHash + "\n");

    if (TestShell::HaveTool("jq")) {
        const std::string types =
            TestShell::Run("jq -r '[.frames, .outputSize, .sampleRate] | map(type) | join(\",\")' '" + recordPath + "'");
        // Frame count and file size travel as strings, which spares them the rounding that a
        // reader holding numbers as doubles applies to integers above 2^53. The sample rate stays
        // a plain number.
        EXPECT_EQ(types, "string,string,number\n");
        EXPECT_EQ(TestShell::Run("jq -r .frames '" + recordPath + "'"), "144000\n");
    }
}

// The order matters here: fingerprint the temporary file, build the sidecar text, rename, then
// record with the fingerprint handed in.
TEST(PrintRecord, AFingerprintTakenBeforeTheFileIsInPlaceIsWhatGetsRecorded)
{
    // A delivery fingerprints its files under their temporary names, writes the
    // shareable records into its sidecar, puts everything in place and only
    // then records: the record must carry the same time and hashes as the
    // sidecar, and name the final path.
    PrintRecordPins pins;
    const std::string dir = TestEnv::MakeScratchDir("prints-taken");
    const std::string wav = dir + "/mix.wav";
    const std::string temp = wav + ".tw-partial";
    const int frames = 48000;
    std::vector<float> l(frames), r(frames);
    for (int i = 0; i < frames; i++)
        l[i] = r[i] = 0.25f * std::sin(0.02f * (float)i);
    // The samples go to the temporary name, while the input further down already names the final
    // path. At this point nothing exists under the final name.
    ASSERT_TRUE(WriteBWFStereo(temp, l.data(), r.data(), frames, 48000, 0.0, "mix", nullptr));

    PrintFingerprint fp;
    ASSERT_TRUE(LedgerFingerprintPrint(temp, fp));
    EXPECT_EQ(fp.createdUTC, "2024-05-17T08:00:00Z");
    EXPECT_NE(fp.outputHash, 0u);
    EXPECT_EQ(fp.outputSize, (uint64_t)std::filesystem::file_size(temp));
    // A 64-bit hash written as hex takes 16 digits, leading zeros included.
    EXPECT_EQ(fp.pcmHashText.size(), 16u);
    const PrintIdentity id = MintPrintIdentity();
    PrintRecordInput in;
    in.operation = "export_mixdown";
    in.outputPath = wav;
    in.outputName = "mix";
    in.durationSec = 1.0f;
    in.frames = frames;
    // The last argument asks for the shareable form. Time, hashes and size come from the
    // fingerprint, so this text is complete before the file has its final name.
    const std::string sidecarRecord =
        BuildPrintRecordJSON(id, in, fp.createdUTC, fp.outputHash, fp.outputSize, fp.pcmHashText, true);

    // A rename leaves the bytes alone, so the hashes taken under the old name still describe the
    // file.
    std::filesystem::rename(temp, wav);
    // The clock now reads 08:01:30. A record that took its own time instead of the fingerprint's
    // would show that here and in the index row below.
    pins.clocks.Advance(90.0); // the keep and the other records took a while
    testing::internal::CaptureStdout();
    std::string shareable;
    // The third argument receives the shareable text and the fourth supplies the facts already
    // taken. The text must equal the sidecar's byte for byte.
    EXPECT_EQ(LedgerRecordPrint(id, in, &shareable, &fp), id.printId);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(shareable, sidecarRecord);

    // The same facts as recording the file in place at the fingerprint's time.
    std::vector<PrintIndexRow> rows;
    ASSERT_TRUE(LedgerLoadIndex(rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].createdUTC, "2024-05-17T08:00:00Z");
    EXPECT_EQ(rows[0].outputPath, wav);
    uint64_t hash = 0, size = 0;
    // Hashing the renamed file afresh shows that the values carried over from the temporary are
    // those of the file now in place.
    ASSERT_TRUE(ComputeFileFingerprint(wav, hash, size));
    EXPECT_EQ(rows[0].outputHash, Num::CFormat("%016llx", (unsigned long long)hash));
    EXPECT_EQ(rows[0].pcmHash, Num::CFormat("%016llx", (unsigned long long)ComputePcmHash(wav)));

    // A temporary that is gone gives zero hashes, as a missing file always did.
    ASSERT_TRUE(LedgerFingerprintPrint(dir + "/gone.wav.tw-partial", fp));
    EXPECT_EQ(fp.outputHash, 0u);
    EXPECT_EQ(fp.outputSize, 0u);
    EXPECT_TRUE(fp.pcmHashText.empty());
}

// The identity is written by hand rather than minted, so the stored texts do not change when the
// way ids are made does.
TEST(PrintRecord, GoldenRecordsWithEveryOptionalMemberAndWithNone)
{
    PrintRecordPins pins;
    PrintIdentity id;
    id.printId = "0123456789abcdef0123456789abcdef";
    id.printRef = "TW0000000000000000000000000A";
    id.printToken = "~TW0000000A";

    // The fields are id, path, hash and size. Registering them first lets the record look up the
    // file behind the id that the layer below carries.
    GetFileResolver().RegisterKnown(FileRef{"a1b2c3d4e5f60718", "/sfx/Doors/door.wav", 0x1122334455667788ULL, 4096});
    std::vector<SyncEvent> events(1);
    events[0].time = 2.0f;
    LayerList results(1);
    results[0].uid = 7;
    results[0].fileId = "a1b2c3d4e5f60718";
    results[0].filepath = "/sfx/Doors/door.wav";
    results[0].startTime = 2.0f;
    PrintSessionInfo session;
    session.libraryRoots = {"/sfx"};
    session.groupGains = {1.0f, 0.5f};
    // This id is not registered here, so the stored text also covers an extra file that has an id
    // and nothing else known about it.
    const std::vector<std::string> extra = {"ffffffffffffffff"};
    const std::vector<std::pair<std::string, std::vector<int32_t>>> clips = {{"FX 1", {0}}};

    PrintRecordInput all;
    all.operation = "export_wav";
    all.outputPath = "/deliveries/reel1/FX ~TW0000000A.wav";
    all.outputName = "FX ~TW0000000A";
    all.startTC = 3600.0f;
    all.fps = 24.0f;
    all.durationSec = 12.5f;
    all.t0 = 0.0f; // a t0 of 0 is written
    all.blockEventIdxLocal = true;
    all.frames = 600000;
    all.parentPrintId = "fedcba9876543210fedcba9876543210";
    all.projectName = "Reel 1";
    all.projectPath = "/projects/Reel 1.tarnwell";
    all.videoPath = "/pictures/reel1.mov";
    all.videoStartTime = 1.5f;
    // The input holds plain pointers into the locals above. They must outlive both builds below,
    // and a change made to them between the builds would show in the second text.
    all.events = &events;
    all.results = &results;
    all.extraFileIds = &extra;
    all.session = &session;
    all.deliveredClips = &clips;
    DocFixtures::ExpectGolden("print_record_all.json",
                              BuildPrintRecordJSON(id, all, "2024-05-17T08:00:00Z", 0xabcdef, 123456, "0000000000000042",
                                                   false));
    DocFixtures::ExpectGolden("print_record_all_shareable.json",
                              BuildPrintRecordJSON(id, all, "2024-05-17T08:00:00Z", 0xabcdef, 123456, "0000000000000042",
                                                   true));

    PrintRecordInput none; // t0 NaN, no flag, no key, no session, no lists
    none.operation = "bounce";
    // JSON has no way to write infinity, so the stored text fixes what stands in its place.
    none.durationSec = INFINITY;
    DocFixtures::ExpectGolden("print_record_none.json",
                              BuildPrintRecordJSON(id, none, "2024-05-17T08:00:00Z", 0, 0, "", false));
}

// One input is built in both forms. The private folder reaches it by several routes (output,
// project, video, layer, registered file and library root), and each has to be closed in the
// shareable form.
TEST(PrintRecord, TheShareableFormNamesNoPeopleMachinesOrFolders)
{
    PrintRecordPins pins;
    PrintIdentity id;
    id.printId = std::string(32, 'b');
    GetFileResolver().RegisterKnown(FileRef{"0000aaaa0000aaaa", "/home/mira/sfx/Rain/rain.wav", 5, 6});
    LayerList results(1);
    results[0].fileId = "0000aaaa0000aaaa";
    results[0].filepath = "/home/mira/sfx/Rain/rain.wav";
    std::vector<SyncEvent> events(1);
    PrintSessionInfo session;
    session.libraryRoots = {"/home/mira/sfx"};
    // A layout is set so that the session still has something to show once its library roots are
    // dropped.
    session.trackLayout = TrackLayout();
    PrintRecordInput in;
    in.outputPath = "/home/mira/out/rain.wav";
    in.projectName = "Secret";
    in.projectPath = "/home/mira/Secret.tarnwell";
    in.videoPath = "/home/mira/pic.mov";
    in.events = &events;
    in.results = &results;
    in.session = &session;

    // The full form is checked first, because the absence of these names further down means little
    // unless they were there to begin with.
    const JsonValue full = ParseJsonDocument(BuildPrintRecordJSON(id, in, "t", 1, 2, "", false));
    EXPECT_EQ(full["operator"].text, "mira");
    EXPECT_EQ(full["machine"].text, "studio-7");
    EXPECT_EQ(full["platform"].text, "linux");
    EXPECT_EQ(full["session"]["libraryRoots"].items.size(), 1u);
    EXPECT_EQ(full["fileRefs"].items[0]["path"].text, "/home/mira/sfx/Rain/rain.wav");

    const std::string text = BuildPrintRecordJSON(id, in, "t", 1, 2, "", true);
    // Searching the raw text also covers members this test does not name, so a new member that
    // leaks the folder fails here as well.
    EXPECT_EQ(text.find("/home/mira"), std::string::npos) << text;
    EXPECT_EQ(text.find("mira"), std::string::npos);
    EXPECT_EQ(text.find("studio-7"), std::string::npos);
    const JsonValue share = ParseJsonDocument(text);
    EXPECT_TRUE(share["operator"].IsNull());
    EXPECT_TRUE(share["machine"].IsNull());
    // Paths are cut to the file name, which keeps the record readable without telling where the
    // file lives. The project's name and paths are emptied altogether.
    EXPECT_EQ(share["outputPath"].text, "rain.wav");
    EXPECT_EQ(share["project"]["name"].text, "");
    EXPECT_EQ(share["project"]["path"].text, "");
    EXPECT_EQ(share["project"]["videoPath"].text, "");
    EXPECT_TRUE(share["session"].IsObject());
    EXPECT_TRUE(share["session"]["libraryRoots"].IsNull());
    EXPECT_TRUE(share["session"]["trackLayout"].IsObject());
    EXPECT_EQ(share["fileRefs"].items[0]["path"].text, "rain.wav");
    EXPECT_EQ(share["results"].items[0]["filepath"].text, "rain.wav");
}

// USER wins when both are set, LOGNAME counts when USER is unset, and with neither the operator is
// empty.
TEST(PrintRecord, OperatorComesFromUserElseLognameElseNothing)
{
    PrintRecordPins pins;
    PrintIdentity id;
    id.printId = std::string(32, 'c');
    PrintRecordInput in;
    const struct {
        const char* user;
        const char* logname;
        const char* expected;
    } cases[] = {{"ana", "bo", "ana"}, {nullptr, "bo", "bo"}, {nullptr, nullptr, ""}};
    for (const auto& c : cases) {
        // The pins have set USER already, so each case must set or unset both variables. The last
        // case leaves both unset when the test ends.
        c.user ? setenv("USER", c.user, 1) : unsetenv("USER");
        c.logname ? setenv("LOGNAME", c.logname, 1) : unsetenv("LOGNAME");
        const JsonValue rec = ParseJsonDocument(BuildPrintRecordJSON(id, in, "t", 0, 0, "", false));
        // Checked before the text, since the full form must give an empty string here and not the
        // null of the shareable form.
        ASSERT_TRUE(rec["operator"].IsString());
        EXPECT_EQ(rec["operator"].text, c.expected);
    }
}

// A source is identified by its id, or by its path when it has none, together with its role. The
// expected rows follow the order of the layers, with the events' pins after them.
TEST(PrintRecord, SourcesAreListedOncePerFileAndRole)
{
    PrintRecordPins pins;
    LayerList results(3);
    results[0].procMode = ProcMode::Scatter;
    results[0].filepath = "/sfx/Gravel/g0.wav";
    // The ids come out as 0000000000000001 to 0000000000000003. The first path is also the block's
    // own file, and it gets two rows because primary and scatter are different roles.
    for (int i = 0; i < 3; i++)
        results[0].scatterParts.Edit().sources.push_back(
            {Num::CFormat("/sfx/Gravel/g%d.wav", i), Num::CFormat("%016d", i + 1), ""});
    results[1].procMode = ProcMode::Plain; // scatter sources of another mode are not sources
    results[1].filepath = "/sfx/Gravel/plain.wav";
    results[1].scatterParts.Edit().sources.push_back({"/sfx/x.wav", "0000000000000009", ""});
    results[2].procMode = ProcMode::Alloy;
    results[2].filepath = "/sfx/Gravel/plain.wav"; // no id, same path and role: listed once
    // One file in two roles gives an alloyMid row and an alloyHigh row. The env source is left
    // empty and gives no row.
    results[2].alloySources.Edit().mid = {"/sfx/Mid/m.wav", ""};
    results[2].alloySources.Edit().high = {"/sfx/Mid/m.wav", ""};
    std::vector<SyncEvent> events(1);
    events[0].pinned = true;
    std::strcpy(events[0].pinnedFile, "/sfx/Pins/p.wav");
    events[0].pinnedFiles = {"/sfx/Pins/q.wav", "/sfx/Pins/r.wav"};
    // Ids pair with the pinned files by position, so q.wav takes this one and r.wav is left
    // without.
    events[0].pinnedFileIds = {"00000000000000aa"};
    PrintSessionInfo session;
    // The roots nest with the wider one first. A pin under /sfx/Pins must still be credited to
    // Pins, so the closest root decides and not the first that matches.
    session.libraryRoots = {"/sfx", "/sfx/Pins"};
    PrintRecordInput in;
    in.operation = "variation";
    in.events = &events;
    in.results = &results;
    in.session = &session;
    PrintIdentity id;
    id.printId = std::string(32, 'd');
    ASSERT_FALSE(LedgerRecordPrint(id, in).empty());

    const std::string sources = TestEnv::ReadBytes(LedgerDir() + "/sources.tsv");
    // After the print id come file id, hash, size, role, library and path. Hash is blank and size
    // 0 because the resolver was told nothing about these files.
    const std::string p = id.printId + "\t";
    const std::string expected = std::string(kLedgerSourcesHeader) + "\n" +
        p + "\t\t0\tprimary\tsfx\t/sfx/Gravel/g0.wav\n" +
        p + "0000000000000001\t\t0\tscatter\tsfx\t/sfx/Gravel/g0.wav\n" +
        p + "0000000000000002\t\t0\tscatter\tsfx\t/sfx/Gravel/g1.wav\n" +
        p + "0000000000000003\t\t0\tscatter\tsfx\t/sfx/Gravel/g2.wav\n" +
        p + "\t\t0\tprimary\tsfx\t/sfx/Gravel/plain.wav\n" +
        p + "\t\t0\talloyMid\tsfx\t/sfx/Mid/m.wav\n" +
        p + "\t\t0\talloyHigh\tsfx\t/sfx/Mid/m.wav\n" +
        p + "\t\t0\tpin\tPins\t/sfx/Pins/p.wav\n" +
        p + "00000000000000aa\t\t0\tpin\tPins\t/sfx/Pins/q.wav\n" +
        p + "\t\t0\tpin\tPins\t/sfx/Pins/r.wav\n"; // no id: told apart by its path
    EXPECT_EQ(sources, expected);
}

// The last argument lists the original indices of the kept events. Results of other events are
// dropped, and the rest are numbered by the position of their event in that list.
TEST(PrintRecord, SinglePrintsKeepTheResultsOfKeptEventsRenumbered)
{
    PrintRecordPins pins;
    ResetSessionForTest();
    // Without a project path the record falls back to the name Untitled, which is checked below.
    ui.projectPath.clear();
    std::vector<SyncEvent> events(2);
    LayerList results(3);
    // With {3, 7} kept, event 7 becomes 1, event 3 becomes 0, and the layer of event 5 disappears.
    results[0].eventIdx = 7;
    results[1].eventIdx = 3;
    results[2].eventIdx = 5;
    PrintIdentity id;
    id.printId = std::string(32, 'e');
    // An empty output path is refused even with a valid identity. The next call is the reverse, a
    // path with an empty identity, and is refused too.
    EXPECT_TRUE(RecordSinglePrint(id, "", "bounce", events, results, 48000, 2, 24, 1.0, "", 0.0f, {3, 7}).empty());
    EXPECT_TRUE(RecordSinglePrint(PrintIdentity(), "/x.wav", "bounce", events, results, 48000, 2, 24, 1.0, "", 0.0f,
                                  {3, 7})
                    .empty());
    // The file does not exist, yet the print is recorded: a file that cannot be read costs the
    // hashes and not the record.
    ASSERT_EQ(RecordSinglePrint(id, "/gone/var 1.wav", "variation", events, results, 44100, 1, 16, 0.5, "p", 1.25f,
                                {3, 7}),
              id.printId);
    std::vector<PrintIndexRow> rows;
    ASSERT_TRUE(LedgerLoadIndex(rows));
    // One row in total also shows that the two refused calls above wrote nothing to the index.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].projectName, "Untitled");
    EXPECT_EQ(rows[0].outputName, "var 1");
    EXPECT_EQ(rows[0].channelLayout, "mono");
    EXPECT_EQ(rows[0].outputHash, ""); // the file cannot be read
    EXPECT_EQ(rows[0].pcmHash, "");
    const JsonValue rec = ParseJsonDocument(ReadRecord(rows[0]));
    ASSERT_EQ(rec["results"].items.size(), 2u);
    // The results keep their given order and are not sorted by event, so the one renumbered to 1
    // comes first.
    EXPECT_EQ(rec["results"].items[0]["eventIdx"].number, 1.0); // event 7
    EXPECT_EQ(rec["results"].items[1]["eventIdx"].number, 0.0); // event 3
    // With no file to count, the frames follow from duration and rate: 0.5 s * 44100 = 22050.
    EXPECT_EQ(rec["frames"].text, "22050");
    EXPECT_EQ(rec["outputSize"].text, "0");
    // An unknown hash is null in the record but an empty column in the index.
    EXPECT_TRUE(rec["outputHash"].IsNull());
    EXPECT_EQ(rec["t0"].number, 1.25);
    EXPECT_TRUE(rec["blockEventIdxLocal"].boolean);
    // The caller passes no session, so RecordSinglePrint attaches the snapshot itself.
    EXPECT_TRUE(rec["session"].IsObject());
    EXPECT_TRUE(rec["session"]["delivery"].IsNull()); // no export ran
}

TEST(PrintRecord, NothingIsRecordedWithoutIdentityOrDataFolder)
{
    PrintRecordPins pins;
    PrintRecordInput in;
    testing::internal::CaptureStdout();
    // This refusal happens while the data folder is still available, so the identity alone is the
    // cause.
    EXPECT_TRUE(LedgerRecordPrint(PrintIdentity(), in).empty());
    const char* home = getenv("HOME");
    // Copied at once, because the pointer from getenv may stop being valid when the environment
    // changes.
    const std::string saved = home ? home : "";
    const char* data = getenv("XDG_DATA_HOME");
    const std::string savedData = data ? data : "";
    // Both must go, since the data folder can be found through either variable.
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    PrintIdentity id;
    id.printId = std::string(32, 'f');
    EXPECT_TRUE(LedgerRecordPrint(id, in).empty());
    PrintFingerprint fp;
    // A missing file alone would still give true, as an earlier test shows. The false comes from
    // the missing data folder and tells a delivery not to write a record into its sidecar.
    EXPECT_FALSE(LedgerFingerprintPrint("/nonexistent.wav", fp)) << "a sidecar record the ledger cannot take";
    // No ASSERT stands between the unset and this line. One that failed would return early and
    // leave the following tests without a home folder.
    setenv("HOME", saved.c_str(), 1);
    if (!savedData.empty())
        setenv("XDG_DATA_HOME", savedData.c_str(), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Ledger] refusing to record: invalid print identity"), std::string::npos);
    EXPECT_NE(out.find("[Ledger] no app data dir - print not recorded"), std::string::npos);
}
