// The AAF writer's file and mob chains over small clip tables, read back
// every way and held to the strict rules over essence written at the
// table's lengths; the summary, URL and wide-text forms; opening and every
// failure the writer reports.
#include "export/aaf/AAFWriter.h"

#include "export/aaf/AAFFile.h"
#include "platform/FileOps.h"
#include "tests/export/aaf/AAFTestFile.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace {

// The class id that WtDescriptors hands to AAFTestFile::FindObject to pick out source mobs in a
// graph that has been read back.
const char* const kWtSourceMob = "{0d010101-0101-3700-060e-2b3402060101}";

// One clip of a test table. The two lengths are separate because a chain must carry the file's
// length: a row of 2400 on the timeline over a WAV of 4800 frames is expected to give a chain of
// 4800.
struct WtRow {
    const char* file; // under "Audio Files" beside the AAF; "/..." lies outside it
    const char* name;
    int64_t length;     // on the timeline
    int64_t fileLength; // frames the WAV holds
};

// A source mob reduced to what the tests compare, used both for the expected values and for what
// was read back. The defaulted equality covers all three fields, so whole vectors can go straight
// into EXPECT_EQ.
struct WtChain {
    std::string name;
    int64_t length = 0;
    std::string url;
    bool operator==(const WtChain&) const = default;
};

// The table's columns as the driver hands them over.
struct WtTable {
    // Parallel columns: index i means the same clip in each of them, so a new column has to be
    // filled in the same loop of WtPrepare.
    std::vector<std::string> files, clipNames;
    std::vector<int64_t> starts, lengths, offsets, fileLengths;
    std::vector<int32_t> tracks, fades;
};

// Hex text of the expected summary, so that WtDescriptors can compare it with the property's raw
// bytes.
std::string WtSummaryHex(int64_t frames, int32_t rate)
{
    const std::array<uint8_t, 44> s = AAFWaveSummary(frames, rate);
    return AAFTestFile::Hex(std::vector<uint8_t>(s.begin(), s.end()));
}

// Writes the WAVs of rows beside path (an "outside" row gets its file in
// outside) and fills the table, its first clip at the session start of
// WtWrite.
WtTable WtPrepare(const std::string& path, const std::vector<WtRow>& rows, const std::string& outside)
{
    const std::string dir = fs::path(path).parent_path().string();
    fs::create_directories(dir + "/Audio Files");
    WtTable t;
    // One hour at 48000 gives 172800000 samples, which has to agree with the 3600.0f and 48000
    // that WtWrite passes.
    int64_t at = 3600 * 48000;
    for (const WtRow& r : rows) {
        WavFixture::Spec spec;
        spec.bits = 24;
        spec.frames = r.fileLength;
        spec.gen = WavFixture::Sine(440, 48000, 0.25);
        // A leading slash already separates the folder from the name, so "/elsewhere.wav" is
        // simply appended to outside.
        std::string file = r.file[0] == '/' ? outside + r.file : dir + "/Audio Files/" + r.file;
        // A file that is there already is kept, so rows sharing a path write it once, with the
        // first row's fileLength. A file left by an earlier run would be kept as well, which is
        // why tests in the shared folder remove theirs before calling this.
        if (!fs::exists(file)) {
            EXPECT_TRUE(WavFixture::Write(file, spec)) << file;
        }
        t.files.push_back(file);
        t.clipNames.push_back(r.name);
        t.starts.push_back(at);
        t.lengths.push_back(r.length);
        t.offsets.push_back(0);
        t.fileLengths.push_back(r.fileLength);
        t.tracks.push_back(0);
        t.fades.push_back(0);
        // Clips lie end to end on the timeline; a row of length 0 leaves the next clip at the same
        // start.
        at += r.length;
    }
    return t;
}

// Sends one table to either writer with the same rate, plan and session start, so differences in
// the result come from the writer. The offsets and fades columns reach the file only with handles,
// where the single fades column serves for both fade arguments.
bool WtWrite(const std::string& path, const WtTable& t, bool handles, const std::vector<AAFMarker>& markers = {})
{
    const AAFMultichannelPlan plan;
    if (handles)
        return BuildAAFFileWithHandles(path, t.files, t.clipNames, t.starts, t.lengths, t.offsets, t.fileLengths,
                                       t.tracks, {}, 48000, t.fades, t.fades, markers, {}, {}, &plan, 24.0f, 3600.0f,
                                       false);
    return BuildAAFFile(path, t.files, t.clipNames, t.starts, t.lengths, t.fileLengths, t.tracks, {}, 48000, markers,
                        {}, {}, &plan, 24.0f, 3600.0f, false);
}

// The tree the Python reading should give for these chains, in order.
std::string WtTree(const std::vector<WtChain>& chains)
{
    std::string s;
    for (const WtChain& c : chains) {
        const std::string len = std::to_string(c.length);
        // The source mob ends the chain: its clip refers to slot 0 and to no mob. The URL does not
        // appear in this tree, so callers that compare trees alone may leave it empty.
        s += "SourceMob name=\"" + c.name + "\"\n  TimelineMobSlot id=1 name=\"Audio\" rate=48000/1\n" +
            "    SourceClip len=" + len + " start=0 slot=0 ref=\"\"\n";
        // The master mob's clip points at slot 1 of the source mob, which bears the same name, so
        // the reference prints as c.name.
        s += "MasterMob name=\"" + c.name + "\"\n  TimelineMobSlot id=1 name=\"Audio\" rate=48000/1\n" +
            "    SourceClip len=" + len + " start=0 slot=1 ref=\"" + c.name + "\"\n";
    }
    return s;
}

// Each source mob's descriptor as our reader found it; the rate, summary and
// locator count are checked on the way.
std::vector<WtChain> WtDescriptors(const AAFObjects::Graph& g)
{
    std::vector<WtChain> out;
    // Asks for the k-th source mob until a negative index says there are no more, so the chains
    // come out in the order FindObject counts them.
    for (int k = 0;; k++) {
        const int mob = AAFTestFile::FindObject(g, kWtSourceMob, k);
        if (mob < 0)
            break;
        WtChain c;
        c.name = AAFTestFile::Text(AAFTestFile::Prop(g, mob, 0x4402));
        const AAFObjects::ReadProperty* desc = AAFTestFile::Prop(g, mob, 0x4701);
        // A mob without exactly one descriptor is reported and left out, so the caller's
        // comparison of the chains comes up short too and the remaining mobs are still read.
        if (!desc || desc->objects.size() != 1) {
            ADD_FAILURE() << c.name << ": no essence descriptor";
            continue;
        }
        const int d = desc->objects[0];
        const AAFObjects::ReadProperty* rate = AAFTestFile::Prop(g, d, 0x3001);
        const AAFObjects::ReadProperty* length = AAFTestFile::Prop(g, d, 0x3002);
        const AAFObjects::ReadProperty* summary = AAFTestFile::Prop(g, d, 0x3801);
        const AAFObjects::ReadProperty* locators = AAFTestFile::Prop(g, d, 0x2F01);
        // The rate is two little-endian 32-bit numbers: 80bb0000 is 0xBB80, that is 48000, and
        // 01000000 is the denominator 1.
        EXPECT_TRUE(rate && AAFTestFile::Hex(rate->value) == "80bb000001000000") << c.name;
        // The size is checked before the copy; a missing or odd-sized length leaves c.length at 0.
        if (length && length->value.size() == 8)
            memcpy(&c.length, length->value.data(), 8);
        // The expected summary is built from the length just read, so the descriptor's length and
        // its embedded WAVE header are held to each other. The table's own length is compared
        // later, by the caller.
        EXPECT_TRUE(summary && AAFTestFile::Hex(summary->value) == WtSummaryHex(c.length, 48000)) << c.name;
        EXPECT_TRUE(locators && locators->objects.size() == 1) << c.name;
        if (locators && !locators->objects.empty())
            c.url = AAFTestFile::Text(AAFTestFile::Prop(g, locators->objects[0], 0x4001));
        out.push_back(c);
    }
    return out;
}

} // namespace

// Both writers over one table of cases: every chain, checked against the
// table through the three container readers, both readings and the strict
// rules.
TEST(AAFWriter, BothWritersDescribeEveryEssenceFileAsAChain)
{
    // The rows go in and the chains are what must come out. The URLs are kept short here and
    // completed in the loop, once the folders are known.
    struct Case {
        const char* name;
        bool handles;
        std::vector<WtRow> rows;
        std::vector<WtChain> chains;
    };
    // The two writers differ in how they treat a repeated path. Without handles each row gets its
    // own chain, so three rows over fx.wav give three. With handles each distinct path gets one
    // chain, named after its first row, so the same three files give just "first.wav". Chain
    // lengths come from the file, even where the timeline length is 0.
    const Case cases[] = {
        {"three-rows-one-path",
         false,
         {{"fx.wav", "fx.wav", 4800, 4800}, {"fx.wav", "other.wav", 2400, 4800}, {"fx.wav", "fx.wav", 100, 4800}},
         {{"fx.wav", 4800, "Audio%20Files/fx.wav"},
          {"other.wav", 4800, "Audio%20Files/fx.wav"},
          {"fx.wav", 4800, "Audio%20Files/fx.wav"}}},
        {"three-rows-one-path-handles",
         true,
         {{"fx.wav", "first.wav", 4800, 4800}, {"fx.wav", "second.wav", 2400, 4800}, {"fx.wav", "fx.wav", 100, 4800}},
         {{"first.wav", 4800, "Audio%20Files/fx.wav"}}},
        {"length-zero-rows",
         false,
         {{"Door Slam.L.wav", "Door Slam.L.wav", 0, 2400}, {"empty.wav", "empty.wav", 0, 0}},
         {{"Door Slam.L.wav", 2400, "Audio%20Files/Door%20Slam.L.wav"},
          {"empty.wav", 0, "Audio%20Files/empty.wav"}}},
        {"distinct-paths-handles",
         true,
         {{"a b.wav", "a b.wav", 1000, 1200},
          {"Caf\xc3\xa9.wav", "Caf\xc3\xa9.wav", 900, 960},
          {"a b.wav", "a b.wav", 200, 1200},
          {"/elsewhere.wav", "elsewhere.wav", 480, 480}},
         {{"a b.wav", 1200, "Audio%20Files/a%20b.wav"},
          {"Caf\xc3\xa9.wav", 960, "Audio%20Files/Caf%C3%A9.wav"},
          {"elsewhere.wav", 480, "/elsewhere.wav"}}},
    };
    // The URLs above name the file under the AAF's folder, or ("/...") in
    // the outside folder; both folders' paths need no escapes.
    const std::string outside = TestEnv::MakeScratchDir("aaf-writer-outside");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = AAFTestFile::OutPath(std::string("writer-") + c.name + ".aaf");
        fs::remove(path);
        // Per case its own essence names beside the AAF in the shared folder.
        std::vector<WtRow> rows = c.rows;
        std::vector<std::string> files;
        // The case name goes in front of the file name and a leading slash stays in front of both:
        // "/elsewhere.wav" becomes "/distinct-paths-handles-elsewhere.wav". Adding the
        // comparison's result to the pointer steps over the original slash.
        for (const WtRow& r : rows)
            files.push_back((r.file[0] == '/' ? "/" : "") + std::string(c.name) + "-" + (r.file + (r.file[0] == '/')));
        // WtRow holds bare pointers, so they are taken once files is complete. Taken during the
        // loop above they could dangle, since a growing vector moves its strings. files must also
        // outlive rows.
        for (size_t i = 0; i < rows.size(); i++)
            rows[i].file = files[i].c_str();
        // WtPrepare keeps a file it finds, so leftovers go first; otherwise an old WAV of another
        // length could stand in for the row's.
        for (const std::string& f : files)
            fs::remove(AAFTestFile::OutPath("Audio Files/" + f));
        const WtTable t = WtPrepare(path, rows, outside);
        std::vector<WtChain> chains = c.chains;
        const std::string folder = fs::absolute(path).parent_path().lexically_normal().string();
        for (WtChain& ch : chains) {
            // Puts the same case prefix into the expected URL, after its last slash:
            // "Audio%20Files/fx.wav" becomes "Audio%20Files/three-rows-one-path-fx.wav". A URL
            // that starts with a slash is then completed with the outside folder, the others with
            // the AAF's folder.
            const size_t slash = ch.url.rfind('/');
            const std::string named = ch.url.substr(0, slash + 1) + std::string(c.name) + "-" + ch.url.substr(slash + 1);
            ch.url = "file://" + (named[0] == '/' ? outside + named : folder + "/" + named);
        }
        // The count is taken before the write and compared after it, so a file the writer leaves
        // open shows up even if others were open already.
        const size_t opened = AAFInterfaces::OpenFiles();
        ASSERT_TRUE(WtWrite(path, t, c.handles));
        EXPECT_EQ(AAFInterfaces::OpenFiles(), opened);
        const AAFTestFile::Readings r = AAFTestFile::Check(path);
        EXPECT_EQ(r.failure, "");
        const std::string tree = AAFTestFile::Tree(path);
        // Only the part ahead of the composition is compared; the chains must come first in the
        // tree and in table order.
        EXPECT_EQ(tree.substr(0, tree.find("CompositionMob")), WtTree(chains));
        EXPECT_EQ(WtDescriptors(r.graph), chains);
    }
}

TEST(AAFWriter, TheSummaryIsAMono24BitHeaderOfTheFileLength)
{
    struct Case {
        int64_t frames;
        int32_t rate;
        // Three bytes per frame fix all of these: 48000 frames are 144000 bytes of data, the RIFF
        // size adds 36 to make 144036, and the byte rate is three times the sample rate.
        uint32_t riff, bytesPerSecond, data;
    };
    // The edges are chosen around the clamp. 0x55555555 frames times 3 is exactly 0xFFFFFFFF, so
    // the data size still fits while the RIFF size, 36 larger, is clamped. One frame less gives
    // 0xFFFFFFFC, again with only the RIFF size clamped. A negative count is treated as 0, and an
    // odd data size gets no padding byte in the RIFF size: 3 gives 39.
    const Case cases[] = {
        {0, 48000, 36, 144000, 0},
        {48000, 48000, 144036, 144000, 144000},
        {1, 44100, 39, 132300, 3},
        // Past 32 bits of data both sizes stop at the largest value.
        {0x55555555, 48000, 0xFFFFFFFFu, 144000, 0xFFFFFFFFu},
        {0x55555554, 96000, 0xFFFFFFFFu, 288000, 0xFFFFFFFCu},
        {int64_t(1) << 40, 48000, 0xFFFFFFFFu, 144000, 0xFFFFFFFFu},
        {-5, 48000, 36, 144000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        const std::array<uint8_t, 44> s = AAFWaveSummary(c.frames, c.rate);
        // Assembled byte by byte, so the check for little-endian order does not depend on the
        // host. The casts come before the shifts, because a byte promoted to int could overflow
        // when shifted by 24.
        auto u32 = [&](int at) {
            return (uint32_t)s[at] | (uint32_t)s[at + 1] << 8 | (uint32_t)s[at + 2] << 16 | (uint32_t)s[at + 3] << 24;
        };
        auto u16 = [&](int at) { return (uint32_t)s[at] | (uint32_t)s[at + 1] << 8; };
        EXPECT_EQ(std::string((const char*)s.data(), 4), "RIFF");
        EXPECT_EQ(u32(4), c.riff);
        EXPECT_EQ(std::string((const char*)s.data() + 8, 8), "WAVEfmt ");
        EXPECT_EQ(u32(16), 16u);
        // Format tag 1 is PCM; the next field is the channel count.
        EXPECT_EQ(u16(20), 1u);
        EXPECT_EQ(u16(22), 1u);
        EXPECT_EQ(u32(24), (uint32_t)c.rate);
        EXPECT_EQ(u32(28), c.bytesPerSecond);
        // The block size is that of one mono frame, 24 bits in 3 bytes.
        EXPECT_EQ(u16(32), 3u);
        EXPECT_EQ(u16(34), 24u);
        EXPECT_EQ(std::string((const char*)s.data() + 36, 4), "data");
        EXPECT_EQ(u32(40), c.data);
    }
}

// The locator is the essence's absolute file URL: relative paths from the
// working folder, every byte outside the unreserved set and "/" escaped, so
// an RFC 8089 reader gets the path back byte for byte.
TEST(AAFWriter, TheLocatorIsTheEssencesAbsoluteFileURL)
{
    // The expected URLs for relative paths contain this folder as it stands, so the test has to
    // run from a folder whose path needs no escapes.
    const std::string cwd = fs::current_path().lexically_normal().string();
    // Escaping works on bytes, not characters: the two UTF-8 bytes c3 a9 become %C3%A9 and a
    // four-byte character becomes four escapes. In normalizing, "/x/a/." keeps a trailing slash
    // and "/x/a/.." climbs to "/x/", while names that merely contain dots, such as "..dots", stay.
    const struct {
        std::string essence;
        std::string url;
    } cases[] = {
        {"/x/Audio Files/a b.wav", "file:///x/Audio%20Files/a%20b.wav"},
        {"/y/a b.wav", "file:///y/a%20b.wav"},
        {"/x/Audio Files/Caf\xc3\xa9.wav", "file:///x/Audio%20Files/Caf%C3%A9.wav"},
        {"/x/Audio Files/\xf0\x9f\x9a\xaa.wav", "file:///x/Audio%20Files/%F0%9F%9A%AA.wav"},
        {"/x/keep-._~/A9z%#?+&;[].wav", "file:///x/keep-._~/A9z%25%23%3F%2B%26%3B%5B%5D.wav"},
        // A backslash is a character of the name on this system, not a separator.
        {"/x/a\\b.wav", "file:///x/a%5Cb.wav"},
        {"/x/./Audio Files/../Audio Files/a.wav", "file:///x/Audio%20Files/a.wav"},
        // An absolute path already normal is taken as it is; any other is normalized.
        {"/x/..dots/.a/a..wav", "file:///x/..dots/.a/a..wav"},
        {"/", "file:///"},
        {"/x//a.wav", "file:///x/a.wav"},
        {"/x/a/", "file:///x/a/"},
        {"/x/a/.", "file:///x/a/"},
        {"/x/a/..", "file:///x/"},
        {"a.wav", "file://" + cwd + "/a.wav"},
        {"Audio Files/a.wav", "file://" + cwd + "/Audio%20Files/a.wav"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AAFLocatorURL(c.essence), c.url) << c.essence;
}

TEST(AAFWriter, WideTextTakesUTF8AsTheSDKsCharacters)
{
    // A well-formed four-byte character becomes a single '?', whereas malformed input gives one
    // '?' per bad byte, so "\xe2\x82" yields two. The literal before "b" is split because the b
    // would otherwise be read as another digit of the \xaa escape.
    const struct {
        const char* utf8;
        std::wstring wide;
    } cases[] = {
        {"Door 1", L"Door 1"},
        {"Caf\xc3\xa9", L"Caf\u00e9"},
        {"\xe2\x82\xac!", L"\u20ac!"},
        {"a\xf0\x9f\x9a\xaa" "b", L"a?b"},
        // Cut off by the end: the lead byte alone is a '?', then what follows.
        {"a\xc3", L"a?"},
        {"\xe2\x82", L"??"},
        {"\xf0\x9f\x9a", L"???"},
        {"\x80x\xbf", L"?x?"},
        {"\xff\xfe", L"??"},
        {"", L""},
    };
    for (const auto& c : cases) {
        const std::wstring w = ToWide(c.utf8);
        EXPECT_EQ(w, c.wide) << c.utf8;
        EXPECT_EQ(w.c_str()[w.size()], L'\0');
    }
}

namespace {

// The names of the hooked calls in the order they were made, since the last WtHooks was
// constructed or a test cleared the list.
std::vector<std::string> g_wtCalls;
// The name of the call that is to fail; a test leaves it empty when the failure comes from
// elsewhere or none is wanted.
std::string g_wtFail;
AAFRESULT g_wtFailWith = 0;

// Records the call before deciding its result, so a call made to fail is counted by WtCount as
// well. A result of 0 lets the call go ahead.
AAFRESULT WtHook(const char* call)
{
    g_wtCalls.push_back(call);
    return g_wtFail == call ? g_wtFailWith : 0;
}

// Installs the call hook for one scope. The constructor resets the globals, so g_wtFail and
// g_wtFailWith must be set after it.
struct WtHooks {
    WtHooks()
    {
        g_wtCalls.clear();
        g_wtFail.clear();
        g_wtFailWith = 0;
        g_aafCallHook = WtHook;
    }
    // Also clears the load and fault hooks, which the tests set themselves, so a test that leaves
    // early through an ASSERT does not pass its failure on to the next one.
    ~WtHooks()
    {
        g_aafCallHook = nullptr;
        AAFInterfaces::g_loadResultHook = 0;
        FileOps::g_faultHook = nullptr;
    }
};

int WtCount(const std::string& call)
{
    int n = 0;
    for (const std::string& c : g_wtCalls)
        n += c == call;
    return n;
}

// The log less the composition's line of clip counts, which comes before a
// save's line.
std::string WtWithoutCountLine(const std::string& log)
{
    std::string out;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        // end is one past the newline, or the end of the log for a last line without one, so each
        // turn moves forward and the kept lines retain their newlines.
        end = end == std::string::npos ? log.size() : end + 1;
        // A line is dropped if it starts with the tag and holds the clip count text. The search
        // may run on into a later line or find nothing; both give a position at or past end, and
        // the line is kept.
        if (log.compare(at, 6, "[AAF] ") != 0 || log.find(" clip segment(s): ", at) >= end)
            out += log.substr(at, end - at);
        at = end;
    }
    return out;
}

// A fault hook that answers true whatever the operation or path, so that a save fails at the file
// level and not through WtHook.
bool WtFailWrites(FileOps::Op, const std::string&)
{
    return true;
}

} // namespace

TEST(AAFWriter, TheSDKIsLoadedOnceAndAlreadyLoadedCountsAsLoaded)
{
    WtHooks hooks;
    const std::string dir = TestEnv::MakeScratchDir("aaf-writer-load");
    const WtTable t = WtPrepare(dir + "/a.aaf", {{"a.wav", "a.wav", 480, 480}}, dir);

    // Cleared by hand because an earlier test in the same process may already have loaded the SDK,
    // and then the load result set below would never be asked for.
    g_aafInited = false;
    AAFInterfaces::g_loadResultHook = (AAFRESULT)0x80004005u;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(WtWrite(dir + "/a.aaf", t, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[AAF] AAFLoad FAILED hr=0x80004005\n");
    // The flag stays false after a failed load, so the next write tries again; the write below
    // depends on that.
    EXPECT_FALSE(g_aafInited);
    EXPECT_FALSE(fs::exists(dir + "/a.aaf"));

    AAFInterfaces::g_loadResultHook = AAFRESULT_ALREADY_LOADED;
    EXPECT_TRUE(WtWrite(dir + "/a.aaf", t, false));
    EXPECT_TRUE(g_aafInited);
    AAFInterfaces::g_loadResultHook = 0;

    // A later write does not load again.
    g_wtCalls.clear();
    EXPECT_TRUE(WtWrite(dir + "/b.aaf", t, true));
    EXPECT_TRUE(WtWrite(dir + "/c.aaf", t, false));
    EXPECT_EQ(WtCount("AAFLoad"), 0);
    EXPECT_EQ(WtCount("OpenNewModifyEx"), 2);
    // With the flag cleared the next write has to load again, which shows that the flag is what
    // spared the two writes above.
    g_aafInited = false;
    EXPECT_TRUE(WtWrite(dir + "/d.aaf", t, false));
    EXPECT_EQ(WtCount("AAFLoad"), 1);
    for (const char* f : {"a.aaf", "b.aaf", "c.aaf", "d.aaf"})
        EXPECT_TRUE(fs::exists(dir + "/" + f)) << f;
}

// Every failure the writer checks: its log line, false, and what is left on
// disk; a failed chain neither saves nor closes.
TEST(AAFWriter, EachCheckedFailureLogsItsLineAndReturnsFalse)
{
    struct Case {
        const char* call; // the failing call, through the hook; "" for a real failure
        const char* log;  // with {path} for the AAF path
        bool onDisk;
        void (*setup)(const std::string& path);
    };
    // The rows follow the writer's order of calls, and onDisk changes with it. Up to and including
    // Save a failure leaves no file, while a failing Close comes after the save and leaves one. In
    // the row with an "earlier" file, opening refuses the existing path and must leave its bytes
    // alone. A failed chain logs nothing of its own.
    const Case cases[] = {
        {"OpenNewModifyEx", "[AAF] OpenNewModifyEx FAILED hr=0x80120032 path='{path}'\n", false, nullptr},
        {"", "[AAF] OpenNewModifyEx FAILED hr=0x80120028 path='{path}'\n", true,
         [](const std::string& path) { TestEnv::WriteBytes(path, "earlier"); }},
        {"GetHeader", "[AAF] GetHeader FAILED hr=0x80120032\n", false, nullptr},
        {"GetDictionary", "[AAF] GetDictionary FAILED hr=0x80120032\n", false, nullptr},
        {"LookupDataDef", "[AAF] LookupDataDef FAILED hr=0x80120032\n", false, nullptr},
        {"SourceMob", "", false, nullptr},
        {"MasterMob", "", false, nullptr},
        {"Save", "[AAF] Save FAILED hr=0x80120032\n", false, nullptr},
        {"", "[AAF] Save FAILED hr=0x80120032\n", false,
         [](const std::string&) { FileOps::g_faultHook = WtFailWrites; }},
        {"Close", "[AAF] Close FAILED hr=0x80120032\n", true, nullptr},
    };
    const std::string dir = TestEnv::MakeScratchDir("aaf-writer-fail");
    const WtTable t = WtPrepare(dir + "/x.aaf", {{"a.wav", "a.wav", 480, 480}, {"b.wav", "b.wav", 240, 240}}, dir);
    // Each run gets a path of its own, since a file left by a previous run would make the opening
    // fail first. Ten rows with two writers use fail-0 to fail-19.
    int n = 0;
    for (const Case& c : cases) {
        for (bool handles : {false, true}) {
            SCOPED_TRACE(std::string(c.call) + (handles ? " with handles" : "") + " " + c.log);
            // Made anew for each run and before g_wtFail is set, as its constructor clears both
            // the name to fail and the recorded calls.
            WtHooks hooks;
            g_wtFail = c.call;
            g_wtFailWith = AAFRESULT_WRITE_FAILURE;
            const std::string path = dir + "/fail-" + std::to_string(n++) + ".aaf";
            if (c.setup)
                c.setup(path);
            const std::string before = TestEnv::ReadBytes(path);
            testing::internal::CaptureStdout();
            const bool ok = WtWrite(path, t, handles);
            const std::string log = WtWithoutCountLine(testing::internal::GetCapturedStdout());
            // Taken off as soon as the write is over, so the fault covers the write and not the
            // checks that follow.
            FileOps::g_faultHook = nullptr;
            EXPECT_FALSE(ok);
            std::string want = c.log;
            if (const size_t at = want.find("{path}"); at != std::string::npos)
                want.replace(at, 6, path);
            // A real save failure is told by the transaction first.
            if (c.setup == nullptr || c.onDisk)
                EXPECT_EQ(log, want);
            else
                EXPECT_TRUE(log.size() >= want.size() && log.compare(log.size() - want.size(), want.size(), want) == 0)
                    << log;
            EXPECT_EQ(fs::exists(path), c.onDisk);
            if (c.setup && c.onDisk)
                EXPECT_EQ(TestEnv::ReadBytes(path), before);
            // The file is absent after a failed chain as after a failed Save, so the disk alone
            // cannot tell them apart; the recorded calls show that the writer gave up before
            // trying either step.
            const bool chain = std::string(c.call) == "SourceMob" || std::string(c.call) == "MasterMob";
            if (chain) {
                EXPECT_EQ(WtCount("Save"), 0);
                EXPECT_EQ(WtCount("Close"), 0);
            }
        }
    }
}

// A composition that cannot be made takes its markers with it; the file is
// still saved whole with its chains.
TEST(AAFWriter, WithoutACompositionTheFileIsSavedWithItsChainsOnly)
{
    WtHooks hooks;
    g_wtFail = "CompositionMob";
    g_wtFailWith = AAFRESULT_WRITE_FAILURE;
    const std::string path = AAFTestFile::OutPath("writer-markers-no-composition.aaf");
    fs::remove(path);
    // Removed for the same reason as in the chain test: WtPrepare would keep an old file whatever
    // its length.
    fs::remove(AAFTestFile::OutPath("Audio Files/markers-m.wav"));
    const WtTable t = WtPrepare(path, {{"markers-m.wav", "m.wav", 960, 960}}, "");
    // The markers, one of them at a negative position, are passed although no composition will
    // exist to hold them; the write must still succeed.
    ASSERT_TRUE(WtWrite(path, t, true, {{0, "start"}, {-1, "skipped"}, {480, "mid"}}));
    const AAFTestFile::Readings r = AAFTestFile::Check(path, WtTree({{"m.wav", 960, ""}}), 1);
    EXPECT_EQ(r.failure, "");
    // The missing composition must be the only rule broken, so the chains themselves still meet
    // the strict rules.
    EXPECT_EQ(AAFTestFile::Rules(path), "rule 1: 0 composition mobs\n");
}

namespace {

// Gives another interface of the same object, for calls declared on a more general type: a source
// clip is passed to AppendNewTimelineSlot as an IAAFSegment.
template <class To, class From> To WtAs(const From& from)
{
    To to;
    from.QueryInterface(&to);
    return to;
}

// A mob chain made call by call through the interface, as a program using
// the SDK makes one: the reference the writer's own records are held to.
void WtChainByCalls(const AAFContext& c, const std::string& path, const std::string& name, int64_t length)
{
    const aafRational_t rate = {48000, 1};
    const std::wstring wname = ToWide(name);
    // The order of creation matters, because the test compares objects by position. It gives
    // source mob 0, descriptor 1, locator 2, end clip 3 and slot 4, then master mob 5, its clip 6
    // and its slot 7.
    IAAFSourceMob source = AAFTestFile::NewInstance<IAAFSourceMob>(c.dictionary, AUID_AAFSourceMob);
    IAAFMob sourceMob = WtAs<IAAFMob>(source);
    sourceMob.SetName(wname.c_str());
    IAAFWAVEDescriptor wave = AAFTestFile::NewInstance<IAAFWAVEDescriptor>(c.dictionary, AUID_AAFWAVEDescriptor);
    IAAFFileDescriptor fileDesc = WtAs<IAAFFileDescriptor>(wave);
    fileDesc.SetSampleRate(rate);
    fileDesc.SetLength(length);
    const std::array<uint8_t, 44> summary = AAFWaveSummary(length, 48000);
    wave.SetSummary((aafUInt32)summary.size(), summary.data());
    IAAFNetworkLocator network = AAFTestFile::NewInstance<IAAFNetworkLocator>(c.dictionary, AUID_AAFNetworkLocator);
    IAAFLocator locator = WtAs<IAAFLocator>(network);
    locator.SetPath(ToWide(AAFLocatorURL(path)).c_str());
    IAAFEssenceDescriptor essence = WtAs<IAAFEssenceDescriptor>(wave);
    essence.AppendLocator(locator);
    source.SetEssenceDescriptor(essence);
    IAAFSourceClip endClip = AAFTestFile::NewInstance<IAAFSourceClip>(c.dictionary, AUID_AAFSourceClip);
    // A default source reference names no mob, which ends the chain here.
    endClip.Initialize(c.soundDef, length, aafSourceRef_t());
    sourceMob.AppendNewTimelineSlot(rate, WtAs<IAAFSegment>(endClip), 1, L"Audio", 0, nullptr);
    aafMobID_t fileID;
    // The ID is fetched now because the master mob's clip refers to the source mob by it.
    sourceMob.GetMobID(&fileID);
    c.header.AddMob(sourceMob);

    IAAFMasterMob master = AAFTestFile::NewInstance<IAAFMasterMob>(c.dictionary, AUID_AAFMasterMob);
    IAAFMob mob = WtAs<IAAFMob>(master);
    mob.SetName(wname.c_str());
    IAAFSourceClip clip = AAFTestFile::NewInstance<IAAFSourceClip>(c.dictionary, AUID_AAFSourceClip);
    aafSourceRef_t ref;
    ref.sourceID = fileID;
    // Matches the slot ID 1 given to the source mob's slot above.
    ref.sourceSlotID = 1;
    clip.Initialize(c.soundDef, length, ref);
    mob.AppendNewTimelineSlot(rate, WtAs<IAAFSegment>(clip), 1, L"Audio", 0, nullptr);
    c.header.AddMob(mob);
}

} // namespace

// The writer makes each chain's records itself: they are the records the
// interface calls make, object for object and value for value, but for the
// MobIDs each mob draws. Names and paths outside ASCII, and a relative path,
// take the long roads.
TEST(AAFWriter, AChainsRecordsAreTheOnesTheInterfaceCallsMake)
{
    // Set up before anything is made: values are compared byte for byte, so a time that moved
    // between the two chains would count as a difference.
    SeamPins::Clocks clocks;
    const std::string dir = TestEnv::MakeScratchDir("aaf-writer-records");
    AAFContext c;
    ASSERT_TRUE(c.Open(dir + "/never-saved.aaf", 48000));
    // The test looks at the file's object table in memory, so nothing has to be saved.
    AAFFile::File& f = *AAFInterfaces::FileOf(c.file.h);
    // The cases include a relative path with "..", characters beyond ASCII, an invalid byte, an
    // empty name and a zero length. The name with a NUL in it is given its size, 9, so the whole
    // string reaches both sides; the interface calls take a C string and see just "cut".
    const struct {
        std::string path, name;
        int64_t length;
    } cases[] = {
        {"/abs/Door slam.wav", "Door slam", 48000},
        {"rel/dir/../T\xc3\xbcr.wav", "T\xc3\xbcr \xe2\x80\x93 zu \xf0\x9f\x94\x94 \xff", 7},
        {"/x/y.wav", std::string("cut\0short", 9), 0},
        {"/x/z.wav", "", 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Object ids are indexes into f.objects, so the size before a chain is made is the id of
        // its first object. The reference chain fills a to a + 7 and the writer's chain b to b +
        // 7.
        const AAFFile::ObjectId a = (AAFFile::ObjectId)f.objects.size();
        WtChainByCalls(c, k.path, k.name, k.length);
        const AAFFile::ObjectId b = (AAFFile::ObjectId)f.objects.size();
        ASSERT_EQ(b - a, 8u);
        aafMobID_t id;
        IAAFMob master;
        ASSERT_TRUE(CreateMobChain(c.header, c.dictionary, c.soundDef, k.path, k.name, k.length, 48000, &id, &master));
        ASSERT_EQ(f.objects.size(), (size_t)b + 8);
        aafMobID_t masterID;
        ASSERT_EQ(master.GetMobID(&masterID), AAFRESULT_SUCCESS);
        // The ID returned through id is the master mob's, not the source mob's.
        EXPECT_EQ(AAFFile::BytesMobID(masterID), AAFFile::BytesMobID(id));
        master.Release();

        // The two mobs' IDs stand for each other wherever they appear.
        std::map<std::vector<uint8_t>, std::vector<uint8_t>> ids;
        // Positions 0 and 5 are the source and master mobs. The map leads from the reference
        // chain's IDs to those of the writer's chain.
        for (AAFFile::ObjectId m : {0u, 5u})
            ids[AAFFile::Find(f, a + m, "MobID")->data] = AAFFile::Find(f, b + m, "MobID")->data;
        // Two references agree if both are none, both are the content object, or both sit at the
        // same place in their own chain. With a = 10 and b = 18, object 13 must be matched by 21.
        // A link from one chain into the other therefore fails.
        auto same = [&](AAFFile::ObjectId x, AAFFile::ObjectId y) {
            return (x == AAFFile::kNone && y == AAFFile::kNone) || (x == f.content && y == f.content) ||
                (x >= a && x < b && y == x - a + b);
        };
        for (uint32_t o = 0; o < 8; o++) {
            SCOPED_TRACE("object " + std::to_string(o));
            // These references into f.objects are taken after both chains exist, since adding
            // objects can move the vector's contents.
            const AAFFile::Object& want = f.objects[a + o];
            const AAFFile::Object& got = f.objects[b + o];
            EXPECT_EQ(got.cls, want.cls);
            EXPECT_TRUE(same(want.owner, got.owner));
            ASSERT_EQ(got.values.size(), want.values.size());
            for (size_t v = 0; v < want.values.size(); v++) {
                const AAFFile::Value& w = want.values[v];
                const AAFFile::Value& g = got.values[v];
                EXPECT_EQ(g.pid, w.pid);
                // A value whose bytes are one of the reference chain's MobIDs is expected to hold
                // the counterpart's ID, wherever it occurs; other values must be identical.
                const auto swapped = ids.find(w.data);
                EXPECT_EQ(g.data, swapped != ids.end() ? swapped->second : w.data) << "pid " << w.pid;
                ASSERT_EQ(g.objects.size(), w.objects.size());
                for (size_t e = 0; e < w.objects.size(); e++)
                    EXPECT_TRUE(same(w.objects[e], g.objects[e]));
                EXPECT_EQ(g.keys, w.keys);
            }
        }
        const AAFFile::Value* mobs = AAFFile::Find(f, f.content, "Mobs");
        // Checked first because stepping back four from the end is valid only with four entries.
        ASSERT_GE(mobs->objects.size(), 4u);
        // Both ways of making a chain must add the source mob before the master mob, and at the
        // end of the list.
        EXPECT_EQ(std::vector<AAFFile::ObjectId>(mobs->objects.end() - 4, mobs->objects.end()),
                  (std::vector<AAFFile::ObjectId>{a, a + 5, b, b + 5}));
        EXPECT_EQ(AAFFile::FindMob(f, masterID), b + 5);
    }
    c.Release();
}
