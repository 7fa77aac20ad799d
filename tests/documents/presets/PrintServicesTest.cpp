// The pieces a print record is made of: the session block in both record
// forms, the source rows, the ledger's line appends, the recipe-only iXML
// document, and finding the manifest of a clip file (its own iXML first, the
// ledger after).
#include "documents/PrintLedger.h"
#include "documents/presets/EmbeddedManifest.h"
#include "documents/presets/LedgerStore.h"
#include "documents/presets/ManifestForClip.h"
#include "documents/presets/PrintServices.h"

#include "export/DeliveryWav.h"
#include "model/FileResolver.h"
#include "model/JsonValue.h"
#include "model/JsonWriter.h"
#include "platform/Files.h"
#include "platform/NumText.h"
#include "tests/documents/DocFixtures.h"
#include "tests/documents/presets/EmbedFixtures.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>

namespace {

// Every optional member present, with non-finite values where the writer
// must put 0 and a slot format no name exists for.
PrintSessionInfo FullSession()
{
    // Starts from the defaults, so whatever is not set below also ends up in the stored text with
    // its default value.
    PrintSessionInfo s;
    s.scaleType = 2;
    s.scaleRoot = 5;
    s.pitchShiftProb = 30;
    s.freqShiftIntensity = 10;
    s.reverseProb = 5;
    s.normalizeLUFS = true;
    s.maxEventDuration = 4.25f;
    s.alloyAlgorithm = 1;
    // More digits than a float can hold, so the stored text fixes how many of them the writer
    // prints.
    s.alloyTransferDepth = 0.123456789f;
    s.alloyAttackGraft = NAN;
    s.alloyMicroPitch = INFINITY;
    s.alloyFilterBands = 8;
    s.masterGain = 0.70794578f;
    s.spatialAmount = 0.5f;
    s.spatialDiffuse = 0.25f;
    s.spatialTargetLayout = 2;
    // The last gain is not a number but keeps its place. Dropping it would shift the meaning of
    // the positions, and a test below counts three gains.
    s.groupGains = {1.0f, 0.123456789f, NAN};
    // The quotes in the second path must be escaped, or the document stops being valid JSON.
    s.libraryRoots = {"/sfx/Foley", "/sfx/Amb \"wet\""};
    PrintReverbInfo rv;
    rv.params.enabled = false;
    rv.params.size = 0.8f;
    rv.params.preDelay = -INFINITY;
    rv.macro = 0.3f;
    // Only the first and fourth sends are set, so a writer that skips or reorders sends would show
    // in the stored text. One third has no exact form and checks the rounding again.
    rv.groupSends[0] = 0.2f;
    rv.groupSends[3] = 1.0f / 3.0f;
    s.reverb = rv;
    // Template empty, report filled: one of the two is enough for the delivery block to be
    // written, and the empty one is then kept as an empty string.
    s.deliveryTemplate = "";
    s.deliveryReport = "Session 5 tracks -> delivery 2 tracks";
    s.sourceTracks = 5;
    s.deliveredTracks = 2;
    s.folds = 1;
    s.deferred = 0;
    TrackLayout t;
    t.busCount = 2;
    // One above the highest bus id used below, so the next bus would not share an id with these
    // two.
    t.nextBusId = 10;
    // The order is the reverse of how the buses are stored, so the two cannot be mixed up
    // unnoticed.
    t.busOrder[0] = 1;
    t.busOrder[1] = 0;
    // These are bus ids, matching the 4 and 9 given below, and not positions in the bus array. The
    // copy size comes from this local array, so its length has to stay that of the layout's own.
    const int32_t homes[kShapeCount] = {4, 9, 9, 4, 4, 4, 9};
    std::memcpy(t.shapeHome, homes, sizeof(homes));
    // The name ends in a two-byte UTF-8 letter, which must come through the writer unharmed.
    std::snprintf(t.buses[0].name, sizeof(t.buses[0].name), "Dialog \xc3\xa9");
    t.buses[0].busId = 4;
    t.buses[0].colorIdx = 101;
    t.buses[0].targetLUFS = -23.5f;
    // The count has to agree with the slots filled in below it.
    t.buses[0].slotCount = 2;
    t.buses[0].slots[0] = {2, 1, {}};
    t.buses[0].slots[1] = {6, 7, {}};
    std::snprintf(t.buses[1].name, sizeof(t.buses[1].name), "FX");
    t.buses[1].busId = 9;
    t.buses[1].targetLUFS = NAN;
    t.buses[1].slotCount = 2;
    t.buses[1].slots[0] = {1, 0, {}};
    t.buses[1].slots[1] = {8, 3, {}};
    s.trackLayout = t;
    return s;
}

std::string SessionText(const PrintSessionInfo& s)
{
    // WritePrintSession writes a member and not a whole document, so the object around it is
    // needed to make the text valid JSON on its own.
    JsonWriter w;
    w.BeginObject();
    WritePrintSession(w, s);
    w.EndObject();
    return w.out;
}

// jq's verdict on a document: empty when it reads it as an object.
std::string JqComplaint(const std::string& text)
{
    const std::string path = TestEnv::MakeScratchDir("print-jq") + "/doc.json";
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(TestEnv::WriteBytes(path, text));
    int status = 0;
    // With -e the exit status is nonzero when the filter yields false as well as when parsing
    // fails. The order of the redirections matters: standard error goes to the captured output
    // first, and only then is standard output thrown away.
    const std::string out = TestShell::Run("jq -e 'type == \"object\"' '" + path + "' 2>&1 >/dev/null", &status);
    // The status is part of the complaint because a valid document of the wrong type, such as an
    // array, prints no error. The text would otherwise be empty and read as success.
    return status == 0 ? std::string() : out + " (status " + std::to_string(status) + ")";
}

} // namespace

// [SECTION] session block

TEST(PrintSession, GoldenTextsOfAFullAndABareSnapshot)
{
    const std::string full = SessionText(FullSession());
    DocFixtures::ExpectGolden("print_session_full.json", full);
    // The bare snapshot fixes what is written when no optional member is set.
    DocFixtures::ExpectGolden("print_session_bare.json", SessionText(PrintSessionInfo()));

    const JsonValue doc = ParseJsonDocument(full);
    ASSERT_TRUE(doc["session"].IsObject()) << full;
    // A format without a name is written as a question mark, so a reader still finds the member in
    // its place.
    EXPECT_EQ(doc["session"]["trackLayout"]["groups"].items[0]["slots"].items[1]["fmtName"].text, "?");
    EXPECT_EQ(doc["session"]["delivery"]["template"].text, "");
    if (!TestShell::HaveTool("jq"))
        GTEST_SKIP() << "jq not installed";
    EXPECT_EQ(JqComplaint(full), "");
}

TEST(PrintSession, OptionalMembersFollowTheSnapshotInBothRecordForms)
{
    PrintIdentity id;
    id.printId = std::string(32, 'e');
    // Delivery is expected when the template or the report has text. In the last case both are
    // empty and the block must go, although the track counts in the snapshot are still set.
    const struct {
        const char* name;
        std::vector<std::string> roots;
        std::string deliveryTemplate, report;
        bool libraryRoots; // in the full form; the shareable one never has them
        bool delivery;
    } cases[] = {
        {"libraries and a report only", {"/sfx"}, "", "fitted", true, true},
        {"no libraries, template only", {}, "bus declarations", "", false, true},
        {"no note", {"/a", "/b"}, "", "", true, false},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so only the three fields set below differ between them.
        PrintSessionInfo s = FullSession();
        s.libraryRoots = c.roots;
        s.deliveryTemplate = c.deliveryTemplate;
        s.deliveryReport = c.report;
        PrintRecordInput in;
        in.operation = "export_wav";
        in.session = &s;
        for (bool shareable : {false, true}) {
            const std::string text = BuildPrintRecordJSON(id, in, "2024-05-17T08:00:00Z", 1, 2, "", shareable);
            const JsonValue rec = ParseJsonDocument(text);
            const JsonValue& session = rec["session"];
            ASSERT_TRUE(session.IsObject()) << c.name << "\n" << text;
            // Two conditions have to hold: the snapshot lists at least one root, and the form is
            // not the shareable one.
            EXPECT_EQ(session["libraryRoots"].IsArray(), c.libraryRoots && !shareable) << c.name << shareable;
            EXPECT_EQ(session["delivery"].IsObject(), c.delivery) << c.name << shareable;
            if (c.delivery) {
                // Checked in both forms, so the note about the delivery is not treated as private.
                EXPECT_EQ(session["delivery"]["template"].text, c.deliveryTemplate) << c.name;
                EXPECT_EQ(session["delivery"]["report"].text, c.report) << c.name;
            }
            // Everything else is the same snapshot in both forms.
            EXPECT_EQ(session["trackLayout"]["groups"].items.size(), 2u) << c.name;
            EXPECT_EQ(session["groupGains"].items.size(), 3u) << c.name;
            if (TestShell::HaveTool("jq")) {
                EXPECT_EQ(JqComplaint(text), "") << c.name << shareable;
            }
        }
    }
}

// [SECTION] source rows

TEST(PrintSources, OneRowPerFileAndRoleInCollectionOrder)
{
    // The resolver is shared by the whole process. What is registered here outlives this test, so
    // an id used elsewhere as unknown must not be one of these.
    FileResolver& r = GetFileResolver();
    // The hash is short on purpose: its column must read 00000000000000ab, padded to 16 digits.
    r.RegisterKnown(FileRef{"00000000000000a1", "/sfx/Foley/door.wav", 0x00ab, 4096});
    // A hash of 0 means not known, so its column stays blank while the size of 77 is still
    // written.
    r.RegisterKnown(FileRef{"00000000000000a2", "/sfx/Amb/moved.wav", 0, 77}); // hash not known
    r.RegisterKnown(FileRef{"00000000000000a3", "/sfx/Amb/mid.wav", 3, 30});

    auto block = [](const char* id, const char* path, ProcMode mode = ProcMode::Plain) {
        ResultBlock b;
        b.fileId = id;
        b.filepath = path;
        b.procMode = mode;
        return b;
    };
    auto pinnedEvent = [](const char* id, const char* clip, bool pinned) {
        SyncEvent e;
        e.pinned = pinned;
        e.pinnedFileId = id;
        std::snprintf(e.pinnedFile, sizeof(e.pinnedFile), "%s", clip);
        return e;
    };
    // The block itself has no id but its mid source does. That source's old path must be replaced
    // by the registered /sfx/Amb/mid.wav.
    ResultBlock alloy = block("", "/sfx/Amb/low.wav", ProcMode::Alloy);
    alloy.alloySources.Edit().mid.filepath = "/old/mid.wav";
    alloy.alloySources.Edit().mid.fileId = "00000000000000a3";
    alloy.alloySources.Edit().high.filepath = "/sfx/Amb/high.wav";
    alloy.alloySources.Edit().env.filepath = "/sfx/Amb/env.wav";
    ResultBlock plainWithAlloy = block("00000000000000a1", "/sfx/Foley/door.wav");
    plainWithAlloy.alloySources.Edit().mid.filepath = "/sfx/Amb/high.wav"; // not an alloy block: no alloy rows
    ResultBlock scatter = block("", "/sfx/Grit/g.wav", ProcMode::Scatter);
    // The first and third entries are the same file in the same role, so three entries give two
    // rows.
    scatter.scatterParts.Edit().sources = {{"/sfx/Grit/g1.wav", "00000000000000b1", ""},
                                           {"/sfx/Grit/g2.wav", "00000000000000b2", ""},
                                           {"/sfx/Grit/g1.wav", "00000000000000b1", ""}};
    // The event is pinned but its single clip is empty, so the rows come from the list of pinned
    // files alone.
    SyncEvent pins = pinnedEvent("", "", true); // pinned, but no clip path
    pins.pinnedFiles = {"/sfx/Foley/door.wav", "/p/one.wav", "/p/two.wav"};
    // One id for three files: it belongs to the first, and the other two are listed with a blank
    // id rather than left out.
    pins.pinnedFileIds = {"00000000000000a1"};

    // The leading columns of a registered file, shared by the cases below. They are the same
    // whatever path a block gives, because hash and size come from the registry.
    const std::string a1 = "00000000000000a1\t00000000000000ab\t4096\t";
    // In the first case two blocks name one id with different paths. They give a single row, and
    // it shows the registered path and not /elsewhere/door.wav.
    const struct {
        const char* name;
        LayerList results;
        std::vector<SyncEvent> events;
        std::string rows; // id, hash, size, role, library, path per line
    } cases[] = {
        {"one file as primary of two blocks",
         {block("00000000000000a1", "/sfx/Foley/door.wav"), block("00000000000000a1", "/elsewhere/door.wav")},
         {},
         a1 + "primary\tFoley\t/sfx/Foley/door.wav\n"},
        {"one file as primary and as the clip pin",
         {block("00000000000000a1", "/sfx/Foley/door.wav")},
         {pinnedEvent("00000000000000a1", "/sfx/Foley/door.wav", true)},
         a1 + "primary\tFoley\t/sfx/Foley/door.wav\n" + a1 + "pin\tFoley\t/sfx/Foley/door.wav\n"},
        {"the clip of an unpinned event is no source",
         {},
         {pinnedEvent("00000000000000a1", "/sfx/Foley/door.wav", false)},
         ""},
        {"alloy blocks add their three sources, other blocks none",
         {alloy, plainWithAlloy},
         {},
         "\t\t0\tprimary\tAmb\t/sfx/Amb/low.wav\n"
         "00000000000000a3\t0000000000000003\t30\talloyMid\tAmb\t/sfx/Amb/mid.wav\n"
         "\t\t0\talloyHigh\tAmb\t/sfx/Amb/high.wav\n"
         "\t\t0\talloyEnv\tAmb\t/sfx/Amb/env.wav\n" +
             a1 + "primary\tFoley\t/sfx/Foley/door.wav\n"},
        {"scatter blocks add each source once",
         {scatter},
         {},
         "\t\t0\tprimary\tsfx\t/sfx/Grit/g.wav\n"
         "00000000000000b1\t\t0\tscatter\tsfx\t/sfx/Grit/g1.wav\n"
         "00000000000000b2\t\t0\tscatter\tsfx\t/sfx/Grit/g2.wav\n"},
        {"pinned files, ids shorter than the list",
         {},
         {pins},
         a1 + "pin\tFoley\t/sfx/Foley/door.wav\n"
              "\t\t0\tpin\t\t/p/one.wav\n"
              "\t\t0\tpin\t\t/p/two.wav\n"},
        {"an unknown id keeps the given path; a known one takes the registry's",
         {block("deadbeefdeadbeef", "/x/gone.wav"), block("00000000000000a2", "/sfx/Foley/old.wav")},
         {},
         "deadbeefdeadbeef\t\t0\tprimary\t\t/x/gone.wav\n"
         "00000000000000a2\t\t77\tprimary\tAmb\t/sfx/Amb/moved.wav\n"},
        {"files without ids are told apart by their paths",
         {block("", "/p/one.wav"), block("", "/p/two.wav"), block("", "/p/one.wav")},
         {pinnedEvent("", "/p/one.wav", true)},
         "\t\t0\tprimary\t\t/p/one.wav\n"
         "\t\t0\tprimary\t\t/p/two.wav\n"
         "\t\t0\tpin\t\t/p/one.wav\n"},
        {"neither id nor path", {block("", "")}, {}, ""},
    };
    // The library is the last folder of the closest root: a file in /sfx/Foley gives Foley, one in
    // /sfx/Grit falls back to sfx, and /p/one.wav lies under none and gets a blank. The widest
    // root stands first, so taking the first match would fail.
    const std::vector<std::string> roots = {"/sfx", "/sfx/Foley", "/sfx/Amb"};
    for (const auto& c : cases) {
        // The rows are joined into one text before comparing, so their order counts as well as
        // their content.
        std::string got;
        for (const PrintSourceRow& row : CollectPrintSources(c.results, c.events, roots))
            got += row.fileId + '\t' + row.hash + '\t' + std::to_string(row.size) + '\t' + row.role + '\t' +
                   row.library + '\t' + row.path + '\n';
        EXPECT_EQ(got, c.rows) << c.name;
    }
}

// [SECTION] ledger lines

TEST(LedgerLines, HeaderOnlyForAMissingFileAndOneLineFeedPerAppend)
{
    const std::string dir = TestEnv::MakeScratchDir("ledger-lines");
    const std::string fresh = dir + "/index.tsv", empty = dir + "/empty.tsv", rows = dir + "/rows.tsv";
    // This file exists with no content, to tell a missing file from an empty one.
    ASSERT_TRUE(TestEnv::WriteBytes(empty, ""));
    ASSERT_TRUE(TestEnv::WriteBytes(rows, "#h\tv1\nrow\n"));
    LedgerEnsureHeader(fresh, "#tw_print_index\tv1");
    // The second call finds the file there and must leave it alone, or the header would appear
    // twice.
    LedgerEnsureHeader(fresh, "#tw_print_index\tv1");
    LedgerEnsureHeader(empty, "#tw_print_index\tv1");
    LedgerEnsureHeader(rows, "#tw_print_index\tv1");
    EXPECT_EQ(TestEnv::ReadBytes(fresh), "#tw_print_index\tv1\n");
    EXPECT_TRUE(Files::Exists(empty));
    // What counts is whether the file exists and not what it holds, so an empty file gets no
    // header.
    EXPECT_EQ(TestEnv::ReadBytes(empty), "");
    // A file that starts with another header keeps it; the text is not compared or replaced.
    EXPECT_EQ(TestEnv::ReadBytes(rows), "#h\tv1\nrow\n");

    EXPECT_TRUE(LedgerAppendLine(rows, "a\tb"));
    // Even an empty line gets its line feed, which is why the text below ends in two of them.
    EXPECT_TRUE(LedgerAppendLine(rows, ""));
    EXPECT_EQ(TestEnv::ReadBytes(rows), "#h\tv1\nrow\na\tb\n\n");
    // A line torn by a killed writer is ended before the next one lands.
    ASSERT_TRUE(TestEnv::WriteBytes(rows, "row\ntorn"));
    // The append looks at how the file ends. After "torn" there is no line feed, so one is added
    // first; without it the two would merge into a single broken row.
    EXPECT_TRUE(LedgerAppendLine(rows, "next"));
    EXPECT_EQ(TestEnv::ReadBytes(rows), "row\ntorn\nnext\n");

    const std::string missing = dir + "/no/such/folder/sources.tsv";
    // Neither call creates folders. The append reports failure, and the header call, whose result
    // is not looked at here, must leave nothing behind.
    EXPECT_FALSE(LedgerAppendLine(missing, "x"));
    LedgerEnsureHeader(missing, "#tw_print_sources\tv1");
    EXPECT_FALSE(Files::Exists(dir + "/no"));
}

TEST(LedgerLines, ALineIsOnDiskWhenTheAppendReturns)
{
    const std::string path = TestEnv::MakeScratchDir("ledger-kill") + "/sources.tsv";
    // The append runs in a child process, so that process can be killed while this one lives on to
    // look at the file.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Killed at once: nothing the process would still do on its way out runs.
        if (LedgerAppendLine(path, "0123\tprimary"))
            kill(getpid(), SIGKILL);
        // Reached when the append fails. A plain return would let the child run the remaining
        // tests as a second copy of the program.
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Death by this signal is the proof that the append returned true, since the child kills
    // itself only then.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the append failed";
    EXPECT_EQ(TestEnv::ReadBytes(path), "0123\tprimary\n");
}

// [SECTION] recipe iXML document

TEST(RecipeIXML, ExactTextWithTheDescriptionEscapedOnce)
{
    std::vector<SyncEvent> events(1);
    events[0].time = 1.5f;
    std::snprintf(events[0].keywords, sizeof(events[0].keywords), "door");
    // Holds the five characters XML escapes, plus a ready-made &amp; that must be treated as plain
    // text. Its ampersand is escaped like the others and becomes &amp;amp;.
    const std::string description = "Door & \"Slam\" <1> 'take' &amp; caf\xc3\xa9";

    EmbedFixtures::EmbedSetting on(true);
    // Built separately so that the comparison covers the document around the element without
    // repeating the element's own content here.
    const std::string element = BuildRecipeElement(events);
    ASSERT_FALSE(element.empty());
    const std::string doc = BuildRecipeIXML(events, description);
    EXPECT_EQ(doc, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BWFXML>\n"
                   "  <IXML_VERSION>1.5</IXML_VERSION>\n"
                   "  <PROJECT>Tarnwell</PROJECT>\n"
                   "  <USER>\n"
                   "    <Description>Door &amp; &quot;Slam&quot; &lt;1&gt; &apos;take&apos; &amp;amp; caf\xc3\xa9"
                   "</Description>\n"
                   "    <Designer>Tarnwell</Designer>\n"
                   "  </USER>\n"
                   "  " + element + "\n"
                   "</BWFXML>\n");
    // Without events there is no recipe, and the result is an empty string rather than a document
    // with an empty part.
    EXPECT_EQ(BuildRecipeIXML({}, description), "");

    if (TestShell::HaveTool("python3")) {
        const std::string path = TestEnv::MakeScratchDir("recipe-ixml") + "/doc.xml";
        ASSERT_TRUE(TestEnv::WriteBytes(path, doc));
        // An XML parser undoes the escaping once, so the description must come back exactly as it
        // went in. The script writes bytes, so the outcome does not depend on the terminal's
        // encoding.
        const std::string got = TestShell::Run(
            "python3 -c \"import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); "
            "sys.stdout.buffer.write((r.tag + '|' + r.find('USER/Description').text + '|' + "
            "r.find('USER/Designer').text + '|' + r.find('TARNWELL_RECIPE').tag).encode())\" '" + path + "' 2>&1");
        EXPECT_EQ(got, "BWFXML|" + description + "|Tarnwell|TARNWELL_RECIPE");
    }

    // From here on embedding is off, and the same events that gave a document above must give
    // none.
    EmbedFixtures::EmbedSetting off(false);
    EXPECT_EQ(BuildRecipeIXML(events, description), "");
}

// [SECTION] manifest of a clip file

namespace {

PrintIdentity ClipTestIdentity(unsigned n)
{
    PrintIdentity id;
    // The number alone decides the identity: 1 gives an id of 31 zeros and a 1, and the token
    // ~TW00000001. The reference is the same for every number, so nothing should be looked up by
    // it.
    id.printId = Num::CFormat("%032x", n);
    id.printToken = Num::CFormat("~TW%08X", n);
    id.printRef = "TW" + std::string(26, '0');
    return id;
}

// One event with keywords saying where it was read from, and its layer.
void ClipTestPrint(const char* from, std::vector<SyncEvent>& events, LayerList& results)
{
    // Replaces whatever the vector held, so the print has exactly one event.
    events.assign(1, SyncEvent());
    events[0].time = 2.0f;
    std::snprintf(events[0].keywords, sizeof(events[0].keywords), "%s", from);
    results.assign(1, ResultBlock());
    // The layer belongs to the only event, counted within this print.
    results[0].eventIdx = 0;
    results[0].filepath = "/sfx/door.wav";
    results[0].startTime = 2.0f;
    results[0].duration = 0.5f;
}

bool ClipTestWav(const std::string& path, const std::string& ixml)
{
    // A tenth of a second of constant sound; the content does not matter. An empty text is passed
    // on as null, which asks the writer for a file without iXML.
    std::vector<float> l(4800, 0.1f), r(4800, -0.1f);
    return WriteBWFStereo(path, l.data(), r.data(), (int64_t)l.size(), 48000, 0.0, "clip",
                          ixml.empty() ? nullptr : ixml.c_str());
}

} // namespace

// Each case writes a clip file, a ledger record, both or neither, and reads the manifest back. The
// ledger answers only when the file has no manifest that can be read.
TEST(ManifestForClip, TheFileFirstThenTheLedger)
{
    std::error_code ec;
    // Records left by other tests could otherwise answer for a clip that should have none.
    std::filesystem::remove_all(LedgerDir(), ec);
    EmbedFixtures::EmbedSetting on(true);
    const std::string dir = TestEnv::MakeScratchDir("manifest-for-clip");
    // Two prints that differ in one word, the keywords "file" or "ledger". That word in the
    // manifest read back tells which place it came from.
    std::vector<SyncEvent> fileEvents, ledgerEvents;
    LayerList fileResults, ledgerResults;
    ClipTestPrint("file", fileEvents, fileResults);
    ClipTestPrint("ledger", ledgerEvents, ledgerResults);
    const std::string withManifest =
        InjectManifestIntoIXML(BuildRecipeIXML(fileEvents, "clip"), fileEvents, fileResults, 0.0, "", {0});
    // The edit below searches for this same tag, so its presence has to be certain before the text
    // is cut at the position found.
    ASSERT_NE(withManifest.find("<TARNWELL_MANIFEST"), std::string::npos);
    std::string corrupt = withManifest;
    // The position just after the opening tag's closing bracket, where the payload begins.
    const size_t payload = corrupt.find('>', corrupt.find("<TARNWELL_MANIFEST")) + 1;
    // Twelve characters are replaced by twelve, so the text keeps its length and the element stays
    // well formed. Only its payload is damaged, which must send the reader on to the ledger.
    corrupt.replace(payload + 8, 12, "!!!!!!!!!!!!");

    const struct {
        const char* name;
        unsigned print; // its ledger record; 0 none
        const char* file; // contents: "wav:" + iXML text, or other bytes; null no file
        std::string ixml;
        const char* from; // keywords of the manifest read; null none found
    } cases[] = {
        {"a valid manifest in the file", 1, "wav", withManifest, "file"},
        {"a manifest that does not decode", 2, "wav", corrupt, "ledger"},
        {"a file with a recipe only", 3, "wav", BuildRecipeIXML(fileEvents, "clip"), "ledger"},
        {"a file without iXML", 4, "wav", "", "ledger"},
        {"a text file holding the element", 5, "text", withManifest, "ledger"},
        {"a missing file", 6, nullptr, "", "ledger"},
        {"a missing file with no record", 0, nullptr, "", nullptr},
        {"a valid manifest and no record", 0, "wav", withManifest, "file"},
    };
    // Cases without a record draw from 100 upwards and so get 100 and 101, clear of the recorded
    // numbers 1 to 6. Their clips must not match any record.
    unsigned n = 100;
    for (const auto& c : cases) {
        const PrintIdentity id = ClipTestIdentity(c.print ? c.print : n++);
        // The file name carries the token, and the record made below gets the same path and stem.
        const std::string path = dir + "/clip " + id.printToken + ".wav";
        if (c.file) {
            // The text case writes the manifest's XML as the bare file. The element is there to be
            // seen, but the file is no WAV, so it must not be accepted.
            const bool wrote = std::strcmp(c.file, "wav") == 0 ? ClipTestWav(path, c.ixml)
                                                               : TestEnv::WriteBytes(path, c.ixml);
            ASSERT_TRUE(wrote) << c.name;
        }
        // The record is made after the file, so an existing clip is recorded with its real hashes.
        // The case with a missing file is recorded as well, and its manifest must still be found.
        if (c.print != 0) {
            PrintRecordInput in;
            in.operation = "bounce";
            in.outputPath = path;
            in.outputName = Files::StemName(path);
            // Tells the record that the layers count their events within this print, as eventIdx 0
            // does here.
            in.blockEventIdxLocal = true;
            in.events = &ledgerEvents;
            in.results = &ledgerResults;
            ASSERT_EQ(LedgerRecordPrint(id, in), id.printId) << c.name;
        }
        // A new one for each case, so a manifest from the case before cannot pass for a result.
        RenderManifest m;
        const bool found = ReadManifestForClip(path, m);
        EXPECT_EQ(found, c.from != nullptr) << c.name;
        // Both are checked because a wrong answer above does not stop the test, and comparing
        // keywords with a null expected text would crash it.
        if (found && c.from) {
            ASSERT_EQ(m.events.size(), 1u) << c.name;
            EXPECT_STREQ(m.events[0].keywords, c.from) << c.name;
            EXPECT_EQ(m.results.size(), 1u) << c.name;
        }
    }

    RenderManifest m;
    // A value no read would leave by chance, so any write to the manifest on the refused path
    // shows up below.
    m.t0 = 7.0;
    EXPECT_FALSE(ReadManifestForClip("", m));
    EXPECT_EQ(m.t0, 7.0); // nothing looked at, nothing filled
}
