// The session-wide records: sample rate and the counts that follow it, the
// start record with its drop-frame texts, and the creator record. Each edit
// must give the builder's session with the new values, byte for byte; each
// refusal must leave bytes and tree as they were.
#include "export/protools/PtxSampleRate.h"
#include "export/protools/PtxSessionStart.h"
#include "tests/export/protools/PtxTestTrees.h"
#include "tests/support/PtxBuilder.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

using namespace PtxBuild;
using PtxTest::SameTree;
using PtxTest::TreeDiff;

namespace {

// The values the edits can change, with defaults that form a valid 48 kHz session. A test case
// alters a copy to what an edit should give and builds the expected session from it, so no
// expected bytes are written out by hand.
struct RecordValues {
    uint32_t rate = 48000;
    uint64_t a = 7, b = 480000, c = 96000;
    std::vector<double> doubles = {48000.0};
    int32_t code = 1;
    uint32_t frame = 3600 * 24;
    const char* startText = "01:00:00:00";
    std::string product = "Pro Tools", version = "2019.6", platform = "MacOS";
    uint8_t flag = 0;
    // One child with texts and one without: SetSessionStart accepts this for drop frame, while two
    // children with texts are refused.
    std::vector<std::vector<std::string>> tcChildren = {{"01:00:00:00", "01:00:10:00"}, {}};
    std::vector<std::string> counterA = {"01:00:00:00.00", "01:00:05:00.00"};
    std::vector<std::string> counterB = {"00:59:00:00.00", "00:59:01:00.00", "00:59:02:00.00"};
};

// A session holding every record these operations edit: rate records at the
// top level, doubles nested in a track, displays inside a window block.
Session RecordSession(const RecordValues& v)
{
    // The tests reach into top by position, so this order must stay: 0 the first block, 1 creator,
    // 2 rate, 3 and 4 the view records, 5 start, 6 track, 7 window.
    Session s;
    Node first = Block(3, 0, 1);
    first.Raw({0, 0}).Raw({1, 2, 3, 4});
    s.top.push_back(first);
    s.top.push_back(CreatorRecord(v.product, v.version, v.platform, v.flag));
    s.top.push_back(RateRecord(v.rate));
    s.top.push_back(ViewRecordA(v.a, v.b));
    s.top.push_back(ViewRecordB(v.c));
    s.top.push_back(StartRecord(v.code, v.frame, v.startText));
    Node track = Block(0x10, 0x1052, 10);
    track.Raw({9, 9});
    // Each double sits in a 0x1003 block inside the track, so the rate edit has to search below
    // the top level.
    for (double d : v.doubles)
        track.Add(Block(0x11, 0x1003).Raw({1}).Add(RateDouble(d)));
    s.top.push_back(track);
    Node window = Block(0x12, 0x2000, 20);
    window.Raw({5}).Add(TimecodeDisplay(v.tcChildren)).Add(CounterDisplay(0x2530, v.counterA));
    window.Add(CounterDisplay(0x2066, v.counterB)).Raw({6});
    s.top.push_back(window);
    // The index records point at the track and the window through the tags 10 and 20 given above.
    // Both lie behind the creator record, so when an edit changes that record's length the
    // expected bytes hold moved offsets, and the comparison catches an index that was not updated.
    Record r;
    r.steps = {Step{0x1052, Plain(-1), 0, 0}};
    r.lists = {{At(10)}};
    Record w;
    w.steps = {Step{0x2000, Plain(-1), 0, 0}};
    w.lists = {{At(20)}};
    s.records = {r, w};
    return s;
}

// Bytes and tree are compared separately, because a refused edit could leave one as it was and the
// other altered.
void ExpectUntouched(const Ptx::File& f, const Built& b)
{
    EXPECT_EQ(f.bytes, b.plain);
    EXPECT_EQ(TreeDiff(f.blocks, b.tree), "");
}

} // namespace

TEST(PtxSampleRate, RatesAndCountsTable)
{
    struct Case {
        std::string name;
        std::function<void(Session&)> shape; // the session as given
        uint32_t rate;
        std::string error; // "" when it applies
        RecordValues after; // the values written when it applies
    };
    // From 48,000 to 44,100 the counts scale by 0.91875: 480000 gives 441000, 96000 gives 88200,
    // and 7 gives 6.43, expected as 6.
    RecordValues to441;
    to441.rate = 44100;
    to441.a = 6;
    to441.b = 441000;
    to441.c = 88200;
    to441.doubles = {44100.0};
    RecordValues from441 = to441;
    from441.a = 1;
    from441.b = 44100;
    // Scaling up, 44100 gives 48000, 88200 gives 96000, and 1 gives 1.09, expected as 1.
    RecordValues to48 = from441;
    to48.rate = 48000;
    to48.a = 1;
    to48.b = 48000;
    to48.c = 96000;
    to48.doubles = {48000.0};
    // A double that is not exactly the old rate is no error as long as another one matches it.
    RecordValues half;
    half.doubles = {48000.5, 48000.0};
    RecordValues halfTo441 = to441;
    halfTo441.doubles = {48000.5, 44100.0};
    RecordValues big;
    // This is the largest count accepted. Doubling it for 96,000 goes past 2^40, so the limit is
    // on the count read, not on the result.
    big.b = (1ull << 40) - 1;
    RecordValues bigTo96 = big;
    bigTo96.rate = 96000;
    bigTo96.a = 14;
    bigTo96.b = ((1ull << 40) - 1) * 2;
    bigTo96.c = 192000;
    bigTo96.doubles = {96000.0};
    // Captures v by value, because the shapes run in the loop below, when a temporary RecordValues
    // passed here is gone.
    auto values = [](const RecordValues& v) { return [v](Session& s) { s = RecordSession(v); }; };
    const std::vector<Case> cases = {
        {"48,000 to 44,100", values(RecordValues{}), 44100, "", to441},
        {"44,100 to 48,000", values(from441), 48000, "", to48},
        {"a count just under 2^40", values(big), 96000, "", bigTo96},
        {"48,000.5 is left alone", values(half), 44100, "", halfTo441},
        {"88,200", values(RecordValues{}), 88200, "sample rate not supported", {}},
        {"a session at 32,000",
         [](Session& s) {
             // 48,000 is a supported target, so this refusal comes from the rate the session
             // already has.
             RecordValues v;
             v.rate = 32000;
             s = RecordSession(v);
         },
         48000, "the session's sample rate is not as expected", {}},
        {"no rate record", [](Session& s) { s.top.erase(s.top.begin() + 2); }, 48000,
         "the session's sample rate is not as expected", {}},
        {"three view records at the same rate", [](Session& s) { s.top.push_back(ViewRecordB(5)); }, 48000,
         "the session's rate records are not as expected", {}},
        {"one view record", [](Session& s) { s.top.erase(s.top.begin() + 3); }, 44100,
         "the session's rate records are not as expected", {}},
        {"a count of 2^40",
         [](Session& s) {
             RecordValues v;
             // Scaled to 44,100 this count would fall below 2^40, yet the given value alone gets
             // the session refused.
             v.b = 1ull << 40;
             s = RecordSession(v);
         },
         44100, "view record not as expected", {}},
        {"a view record too short", [](Session& s) { s.top[4] = Leaf(0x32, 0x206E, Bytes(19, 1)); }, 44100,
         "view record not as expected", {}},
        {"only 48,000.5",
         [](Session& s) {
             RecordValues v;
             // With no double equal to the session's rate there is nothing to convert, and that is
             // refused, not passed over.
             v.doubles = {48000.5};
             s = RecordSession(v);
         },
         44100, "the session's rate records are not as expected", {}},
        {"two rate records beginning with 3", [](Session& s) { s.top.push_back(RateRecord(48000)); }, 44100,
         "the session's rate records are not as expected", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s = RecordSession(RecordValues{});
        c.shape(s);
        const Built b = Build(s);
        Ptx::File f = PtxTest::Loaded(b);
        // The marker text shows that a refused edit does not write to note.
        std::string note = "untouched";
        const bool ok = Ptx::SetSampleRate(f, c.rate, &note);
        if (!c.error.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(f.error, c.error);
            EXPECT_EQ(note, "untouched");
            ExpectUntouched(f, b);
            continue;
        }
        ASSERT_TRUE(ok) << f.error;
        // The expected session is built from scratch with the new values, so lengths, offsets and
        // index must agree as well as the edited fields.
        const Built want = Build(RecordSession(c.after));
        EXPECT_EQ(f.bytes, want.plain);
        EXPECT_EQ(TreeDiff(f.blocks, want.tree), "");
        EXPECT_EQ(Ptx::SessionSampleRate(f), c.rate);
        // f already holds the new rate, so the old one is read from a fresh load of the same
        // input.
        EXPECT_EQ(note, "sample rate " + std::to_string(Ptx::SessionSampleRate(PtxTest::Loaded(b))) + " -> " +
                            std::to_string(c.rate));
    }
}

TEST(PtxSampleRate, TheSameRateChangesNothingAndWritesNoNote)
{
    const Built b = Build(RecordSession(RecordValues{}));
    // Fuzz seeds: these records, and with the records of a session's place too.
    PtxTest::WriteFileBytes(PtxTest::SeedDir("seeds-records") + "/records.bin", b.plain);
    Session both = RecordSession(RecordValues{});
    for (const Node& n : PlaceBlocks(Place{}))
        both.top.push_back(n);
    PtxTest::WriteFileBytes(PtxTest::SeedDir("seeds-records") + "/both.bin", Build(both).plain);
    Ptx::File f = PtxTest::Loaded(b);
    std::string note;
    // Asking for the present rate is a success, not a refusal. The record checks still apply, as
    // the table's case with three view records at 48,000 shows.
    EXPECT_TRUE(Ptx::SetSampleRate(f, 48000, &note)) << f.error;
    EXPECT_TRUE(note.empty());
    ExpectUntouched(f, b);
}

// The first complete record counts: one too short or not beginning with 3 is
// passed over.
TEST(PtxSampleRate, ReadingTheRate)
{
    Session s = RecordSession(RecordValues{});
    // The payload is 4 bytes where the leading 3, 0 and a 4-byte rate need 6. Only the rate's low
    // half, 0xAC44 or 44100, is there, and it must not be taken as the rate.
    s.top.insert(s.top.begin() + 2, Leaf(0x30, 0x1028, {3, 0, 0x44, 0xAC})); // size 6: too short
    // Inserted at the same position, this lands in front of the short record, so both stand before
    // the real one.
    s.top.insert(s.top.begin() + 2, RateRecord(96000, 2));                   // not a rate record
    EXPECT_EQ(Ptx::SessionSampleRate(PtxTest::Loaded(Build(s))), 48000u);
    Session none = RecordSession(RecordValues{});
    none.top.erase(none.top.begin() + 2);
    EXPECT_EQ(Ptx::SessionSampleRate(PtxTest::Loaded(Build(none))), 0u);
}

TEST(PtxSessionStart, StartFrameAndDropFrameTable)
{
    struct Case {
        std::string name;
        RecordValues given;
        int32_t code;
        bool drop;
        uint32_t frame;
        std::string error;
        std::function<void(RecordValues&)> after; // the values written when it applies
    };
    // These inputs break what is checked before a drop-frame rewrite: how many display children
    // have texts, how many texts the counters hold, whether those are timecodes, and whether the
    // start text still has its colon.
    RecordValues twoChildren;
    twoChildren.tcChildren = {{"01:00:00:00"}, {"02:00:00:00"}};
    RecordValues oneEach;
    oneEach.counterA = {"01:00:00:00.00"};
    oneEach.counterB = {"01:00:00:00.00"};
    RecordValues dropped;
    dropped.startText = "01:00:00;00";
    RecordValues badText;
    // The first text is well formed, so a check of only the text that gets rewritten would miss
    // this.
    badText.counterA = {"01:00:00:00.00", "01:00:0x:00.00"}; // the second is no timecode
    badText.counterB = {"01:00:00:00.00"};
    const std::vector<Case> cases = {
        {"86,400 frames at code 2", RecordValues{}, 2, false, 86400, "",
         [](RecordValues& v) {
             // The default frame is 86,400 already, so only the rate code changes in the bytes.
             v.code = 2;
             v.frame = 86400;
         }},
        {"drop frame at code 5", RecordValues{}, 5, true, 107892, "",
         [](RecordValues& v) {
             // An hour counted at 30 frames is 108,000 frames. Drop frame skips 2 numbers in 54 of
             // the 60 minutes, so the hour mark is frame 108,000 - 108 = 107,892.
             v.code = 5;
             v.frame = 107892;
             v.startText = "01:00:00;00";
             // Only the first text of the display and of each counter gets the semicolon; the
             // later ones must keep their colons.
             v.tcChildren[0][0] = "01:00:00;00";
             v.counterA[0] = "01:00:00;00.00";
             v.counterB[0] = "00:59:00;00.00";
         }},
        {"two display children with texts", twoChildren, 5, true, 1, "drop frame: the display's timecode strings are not as expected", {}},
        {"counters with one text each", oneEach, 5, true, 1, "drop frame: the display's timecode strings are not as expected", {}},
        {"a counter's second text not a timecode", badText, 5, true, 1,
         "drop frame: the display's timecode strings are not as expected", {}},
        {"drop frame already", dropped, 5, true, 1, "session start record not as expected (already drop frame?)", {}},
        {"drop frame already, set without it", dropped, 2, false, 1,
         "session start record not as expected (already drop frame?)", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Built b = Build(RecordSession(c.given));
        Ptx::File f = PtxTest::Loaded(b);
        std::string note = "untouched";
        const bool ok = Ptx::SetSessionStart(f, c.code, c.drop, c.frame, &note);
        if (!c.error.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(f.error, c.error);
            EXPECT_EQ(note, "untouched");
            ExpectUntouched(f, b);
            continue;
        }
        ASSERT_TRUE(ok) << f.error;
        // The expectation starts from given, so a value that after does not name must come through
        // the edit unchanged.
        RecordValues want = c.given;
        c.after(want);
        const Built w = Build(RecordSession(want));
        EXPECT_EQ(f.bytes, w.plain);
        EXPECT_EQ(TreeDiff(f.blocks, w.tree), "");
        EXPECT_EQ(note, "session starts at frame " + std::to_string(c.frame) + " (rate code " + std::to_string(c.code) +
                            (c.drop ? ", drop frame)" : ")"));
    }
}

TEST(PtxSessionStart, RecordsThatAreNotAsExpected)
{
    // raw holds what follows the 9-byte block header, so offset 53 is raw[53 - 9]. A good record
    // has 67 such bytes, or size 69 with the 2-byte content type. The text's length is at offset
    // 61, and its 11 characters fill the record to the end: 52 + 4 + 11 = 67.
    const struct {
        const char* name;
        std::function<void(Session&)> shape;
        const char* error;
    } cases[] = {
        {"size 70", [](Session& s) { s.top[5].body[0].raw.push_back(0); }, "session start record not as expected"},
        {"no record", [](Session& s) { s.top.erase(s.top.begin() + 5); }, "session start record not as expected"},
        {"two records", [](Session& s) { s.top.push_back(StartRecord(1, 86400)); }, "two session start records"},
        {"copies that differ", [](Session& s) { s.top[5].body[0].raw[53 - 9] ^= 1; }, "session start record not as expected"},
        {"a text length not 11", [](Session& s) { s.top[5].body[0].raw[61 - 9] = 12; },
         "session start record not as expected (already drop frame?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s = RecordSession(RecordValues{});
        c.shape(s);
        const Built b = Build(s);
        Ptx::File f = PtxTest::Loaded(b);
        EXPECT_FALSE(Ptx::SetSessionStart(f, 2, false, 5));
        EXPECT_EQ(f.error, c.error);
        ExpectUntouched(f, b);
    }
    // A second drop-frame start is refused.
    const Built b = Build(RecordSession(RecordValues{}));
    Ptx::File f = PtxTest::Loaded(b);
    ASSERT_TRUE(Ptx::SetSessionStart(f, 5, true, 10)) << f.error;
    // Taken after the first edit, since that is the state the refused second one must leave. The
    // first edit put a semicolon in the start text, and the second is refused because of it.
    const std::vector<uint8_t> once = f.bytes;
    EXPECT_FALSE(Ptx::SetSessionStart(f, 5, true, 10));
    EXPECT_EQ(f.error, "session start record not as expected (already drop frame?)");
    EXPECT_EQ(f.bytes, once);
}

TEST(PtxCreator, CreatorTable)
{
    struct Case {
        std::string name;
        RecordValues given;
        std::string product, version, platform;
        std::string error;
    };
    // The flag must match the platform, 1 for Windows and 0 for MacOS, so a valid Windows session
    // sets both fields.
    RecordValues windows;
    windows.platform = "Windows";
    windows.flag = 1;
    RecordValues wrongFlag;
    wrongFlag.flag = 1; // "MacOS" with the Windows flag
    // The lengths sit on both sides of the limits: 64 bytes of product and 32 of version pass, 65
    // and 33 do not. Platform names are matched with their case, so "macos" fails.
    const std::vector<Case> cases = {
        {"MacOS over MacOS", RecordValues{}, "Tarnwell", "1.4.2", "MacOS", ""},
        {"Windows over MacOS", RecordValues{}, "Tarnwell", "1.4.2", "Windows", ""},
        {"MacOS over Windows", windows, "T", std::string(32, 'v'), "MacOS", ""},
        {"longer product", RecordValues{}, std::string(64, 'p'), "1", "MacOS", ""},
        {"platform macos", RecordValues{}, "Tarnwell", "1", "macos", "platform is MacOS or Windows"},
        {"platform Linux", RecordValues{}, "Tarnwell", "1", "Linux", "platform is MacOS or Windows"},
        {"a 33-byte version", RecordValues{}, "Tarnwell", std::string(33, 'v'), "MacOS", "bad product or version"},
        {"an empty product", RecordValues{}, "", "1", "MacOS", "bad product or version"},
        {"a 65-byte product", RecordValues{}, std::string(65, 'p'), "1", "MacOS", "bad product or version"},
        {"flag and platform disagree", wrongFlag, "Tarnwell", "1", "MacOS", "creator record not as expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Built b = Build(RecordSession(c.given));
        Ptx::File f = PtxTest::Loaded(b);
        std::string note = "untouched";
        const bool ok = Ptx::SetCreator(f, c.product, c.version, c.platform, &note);
        if (!c.error.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(f.error, c.error);
            ExpectUntouched(f, b);
            continue;
        }
        ASSERT_TRUE(ok) << f.error;
        RecordValues want = c.given;
        want.product = c.product;
        want.version = c.version;
        want.platform = c.platform;
        want.flag = c.platform == "Windows" ? 1 : 0;
        const Built w = Build(RecordSession(want));
        EXPECT_EQ(f.bytes, w.plain);
        EXPECT_EQ(TreeDiff(f.blocks, w.tree), "");
        EXPECT_EQ(note, "created by: " + c.product + "/" + c.platform + " " + c.version + " (was " + c.given.product +
                            "/" + c.given.platform + " " + c.given.version + ")");
    }
    // "Windows" over "MacOS" grows the record by 2 and sets the flag.
    const Built b = Build(RecordSession(RecordValues{}));
    Ptx::File f = PtxTest::Loaded(b);
    ASSERT_TRUE(Ptx::SetCreator(f, "Pro Tools", "2019.6", "Windows")) << f.error;
    // Product and version are the same as before, so the 2 bytes are the 7 letters of "Windows"
    // less the 5 of "MacOS". The creator record is the second top-level block, hence index 1
    // below.
    EXPECT_EQ(f.bytes.size(), b.plain.size() + 2);
    EXPECT_EQ(f.blocks[1].size, b.tree[1].size + 2);
}

TEST(PtxCreator, RecordsThatAreNotAsExpected)
{
    // The index sum in the "not Release" case walks the record: 1 byte, the product (4 + 9), 16
    // fixed bytes, the version (4 + 1), 1 byte and the next length (4). That lands on raw[40], the
    // first letter of the text. A 0x0003 block with a child does not count as a creator record, so
    // that case reports none.
    const struct {
        const char* name;
        std::function<void(Session&)> shape;
        const char* error;
    } cases[] = {
        {"a text length of 256",
         [](Session& s) {
             // The product's length is 4 bytes from raw[1], lowest first, so 0 and 1 in its low
             // bytes turn 9 into 0x0100, or 256.
             Bytes& raw = s.top[1].body[0].raw;
             raw[1] = 0;
             raw[2] = 1; // product length 256
         },
         "creator record not as expected"},
        {"not Release", [](Session& s) { s.top[1] = CreatorRecord("Pro Tools", "1", "MacOS", 0); s.top[1].body[0].raw[1 + 4 + 9 + 4 + 12 + 4 + 1 + 1 + 4] = 'r'; },
         "creator record not as expected"},
        {"two records", [](Session& s) { s.top.push_back(CreatorRecord("A", "1", "MacOS", 0)); }, "two creator records"},
        {"none", [](Session& s) { s.top.erase(s.top.begin() + 1); }, "no creator record"},
        {"one with a child", [](Session& s) { s.top[1] = Block(0x35, 0x0003).Raw({0}).Add(Leaf(1, 0x1001, {1})); },
         "no creator record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s = RecordSession(RecordValues{});
        c.shape(s);
        const Built b = Build(s);
        Ptx::File f = PtxTest::Loaded(b);
        EXPECT_FALSE(Ptx::SetCreator(f, "Tarnwell", "1", "MacOS"));
        EXPECT_EQ(f.error, c.error);
        ExpectUntouched(f, b);
    }
}

// Sessions written by the receiving application (folder named by an
// environment variable): a session at 44.1 kHz set to 48 kHz, saved to the
// test output for the maintainers' outside reader.
TEST(PtxSampleRate, RealSessionsFrom44100To48000)
{
    const char* dir = std::getenv("TW_PTX_SESSIONS");
    if (!dir || !*dir)
        GTEST_SKIP() << "TW_PTX_SESSIONS is not set: no folder of real Pro Tools sessions to edit";
    const std::string out = PtxTest::SeedDir("real-48k");
    int edited = 0;
    for (const std::string& found : TestEnv::FilesBelow(dir, {".ptx"})) {
        const std::filesystem::path e(found);
        Ptx::File f;
        // Files that fail to load are passed over without a failure, as are those at another rate.
        if (!f.Load(found) || Ptx::SessionSampleRate(f) != 44100)
            continue;
        SCOPED_TRACE(found);
        std::string note;
        ASSERT_TRUE(Ptx::SetSampleRate(f, 48000, &note)) << f.error;
        EXPECT_EQ(Ptx::SessionSampleRate(f), 48000u);
        const std::string saved = out + "/" + e.filename().string();
        // Clears what an earlier run left, so the file loaded back below can only come from this
        // Save.
        std::filesystem::remove(saved);
        ASSERT_TRUE(f.Save(saved)) << f.error;
        Ptx::File back;
        ASSERT_TRUE(back.Load(saved)) << back.error;
        EXPECT_EQ(Ptx::SessionSampleRate(back), 48000u);
        std::printf("%s: %s\n", e.filename().c_str(), note.c_str());
        edited++;
    }
    // Without this, a folder with no matching session would count as a pass.
    if (edited == 0)
        GTEST_SKIP() << "no session at 44,100 Hz in " << dir;
}
