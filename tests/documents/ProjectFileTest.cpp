/*
 * Saves sessions through SaveProject and checks the JSON document, its number format and its
 * behaviour on disk. Given a string, SaveProject puts the document there and writes no project
 * file; given null, it writes the file, and the two must agree byte for byte. Most tests take the
 * text through the Text helper and parse it or compare it with a golden document. The file
 * registry, the locale and the fault hook are process-wide, so tests that depend on them set them
 * up or put them back themselves.
 */
#include "platform/FileOps.h"
#include "documents/ProjectFile.h"
#include "documents/ProjectSpatial.h"
#include "model/AtomicWriteFile.h"
#include "model/FileResolver.h"
#include "tests/documents/DocFixtures.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/TestShell.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// Returns the document without writing it. A failed save is recorded but does not stop the test,
// so the caller may then go on with an empty string.
std::string Text(const ProjectSaveParams& p)
{
    std::string text;
    EXPECT_TRUE(SaveProject(TestEnv::MakeScratchDir("text") + "/p.twproj", p, &text));
    return text;
}

// What the rich session's callers would hand in.
ProjectSaveParams RichParams(const Engine& e)
{
    ProjectSaveParams p(e);
    p.videoPath = "/cut/reel1.mov";
    p.videoStartTime = 3600.0f;
    p.libraryPaths = {"/sfx/Doors", "/sfx/Amb"};
    // The quotes have to come out escaped, so the golden document covers string escaping as well.
    p.projectDescription = "Reel 1 \"temp\"";
    p.handleDuration = 2.0f;
    p.fadeInDuration = 0.01f;
    p.fadeOutDuration = 0.02f;
    p.exportFormatWAV = true;
    p.exportWavStems = true;
    p.reverb.size = 0.25f;
    p.groupSends[1] = 0.5f;
    p.workAreaIn = 2.0f;
    p.workAreaOut = 20.0f;
    p.spatialAmount = 0.75f;
    p.spatialDiffuse = 0.25f;
    p.linkedGroups = {"doors", "steps"};
    p.masterGain = 0.9f;
    p.refGain = 0.5f;
    p.groupGain[2] = 0.7f;
    return p;
}

} // namespace

TEST(ProjectFile, RichSessionMatchesTheGoldenDocument)
{
    // The document's file references come from the process-wide registry:
    // only what this test registers.
    ForgetKnownFilesForTest();
    Engine e;
    DocFixtures::BuildRichSession(e);
    // Fixed uids so the document does not depend on test order.
    for (size_t i = 0; i < e.results.size(); i++)
        e.results[i].uid = 101 + (int32_t)i;
    PictureTrace trace;
    trace.duration = 60.0f;
    trace.numFrames = 2;
    trace.maxCompositeEnergy = 3.5f;
    trace.frames.resize(2);
    for (int k = 0; k < FrameAnalysis::kFeatures; k++) {
        // Multiples of 0.125 are exact in binary and decimal, while the thirds in the other frame
        // have to be rounded.
        trace.frames[0].features[k] = 0.125f * (float)k;
        trace.frames[1].features[k] = 1.0f / 3.0f; // written with four digits except the time
    }
    VideoDetectedEvent suggestion;
    suggestion.time = 2.5f;
    suggestion.type = 1;
    CopyText(suggestion.keywords, "door");
    trace.events = {suggestion};
    ProjectSaveParams p = RichParams(e);
    // Stored as a pointer, so trace has to stay alive until the text has been made.
    p.optical = &trace;
    // A known file reference carries its content key.
    FileRef ref;
    ref.id = "00000000000000a1";
    ref.path = "/sfx/Doors/door slam.wav";
    ref.hash = 0x0123456789abcdefull;
    ref.size = 123456;
    // Must come before the save, since the writer looks up paths and content keys in the registry
    // at that moment.
    GetFileResolver().RegisterKnown(ref);

    const std::string text = Text(p);
    DocFixtures::ExpectGolden("rich_project.json", text);

    const JsonValue doc = ParseJsonDocument(text);
    ASSERT_TRUE(doc.IsObject());
    // Pins the order of the top-level keys at both ends, which access by name would not notice.
    EXPECT_EQ(doc.members[0].first, "format");
    EXPECT_EQ(doc.members.back().first, "optical");
    EXPECT_EQ(doc["events"].items.size(), 5u);
    EXPECT_EQ(doc["results"].items.size(), 5u);
    // Frames are one flat list and not a list per frame: 22 entries for 2 frames are 11 each.
    EXPECT_EQ(doc["optical"]["frames"].items.size(), 22u);
    EXPECT_EQ(text.substr(text.size() - 2), "\n}");

    // Every document the writer makes is JSON to other programs too.
    const std::string path = TestEnv::MakeScratchDir("jq") + "/rich.twproj";
    ASSERT_TRUE(TestEnv::WriteBytes(path, text));
    int status = -1;
    // With -e a null or false result also gives a nonzero exit status, and 2>&1 puts a parse error
    // into the failure message. The test needs jq to be installed.
    const std::string out = TestShell::Run("jq -e '.events | length' < '" + path + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "5\n");
}

TEST(ProjectFile, EmptySessionWritesEmptyListsAndLeavesOutOptionalKeys)
{
    Engine e;
    e.trackLayout.busCount = 3;
    ProjectSaveParams p(e);
    const std::string text = Text(p);
    DocFixtures::ExpectGolden("empty_project.json", text);
    const JsonValue doc = ParseJsonDocument(text);
    for (const char* key : {"events", "results", "scenes", "userShapes", "libraryPaths", "bannedFiles"}) {
        EXPECT_TRUE(doc[key].IsArray()) << key;
        EXPECT_TRUE(doc[key].items.empty()) << key;
    }
    for (const char* key : {"bannedFileIds", "fileRefs", "linkedGroups", "pictureEdl", "conformHistory", "optical",
                            "projectDescription", "exportEQ", "exportEQDecided"})
        EXPECT_TRUE(doc[key].IsNull()) << key;
    // Parsing cannot tell how an empty list is laid out, so the line break between its brackets is
    // checked in the raw text.
    EXPECT_NE(text.find("\"libraryPaths\": [\n]"), std::string::npos);
    // Three buses: three gains and three bus objects, but sends for every slot.
    for (int i = 0; i < 16; i++) {
        const std::string gain = "groupGain" + std::to_string(i), bus = "group" + std::to_string(i);
        // Checks both directions: keys 0 to 2 must be there, and 3 to 15 must be missing.
        EXPECT_EQ(doc[gain].IsNumber(), i < 3) << gain;
        EXPECT_EQ(doc["trackLayout"][bus].IsObject(), i < 3) << bus;
    }
    EXPECT_EQ(doc["trackLayout"]["busOrder"].items.size(), 3u);
    EXPECT_EQ(doc["trackLayout"]["shapeHome"].items.size(), 7u);
    EXPECT_EQ(doc["reverb"]["groupSends"].items.size(), 16u);
}

TEST(ProjectFile, FileRefsOfUnknownIdsHaveAnEmptyPath)
{
    Engine e;
    SyncEvent ev;
    // This path is not what ends up in fileRefs; with an id the registry does not know, the entry
    // is kept but its path is empty.
    ev.pinnedFiles = {"/nowhere/a.wav"};
    ev.pinnedFileIds = {"ffffffffffff0001"};
    e.events = std::vector<SyncEvent>{ev};
    e.bannedFiles = {"/nowhere/b.wav"};
    e.bannedFileIds = {"ffffffffffff0000"};
    const JsonValue refs = ParseJsonDocument(Text(ProjectSaveParams(e)))["fileRefs"];
    ASSERT_EQ(refs.items.size(), 2u);
    // References from events and from the ban list are merged and sorted by id, so the banned file
    // comes first here.
    EXPECT_EQ(refs.items[0]["id"].text, "ffffffffffff0000"); // ascending byte order
    EXPECT_EQ(refs.items[1]["id"].text, "ffffffffffff0001");
    for (const JsonValue& r : refs.items) {
        EXPECT_EQ(r["path"].text, "");
        EXPECT_TRUE(r["hash"].IsNull());
        EXPECT_TRUE(r["size"].IsNull());
    }
}

TEST(ProjectFile, StartTimecodeFields)
{
    // frames is start times rate, rounded, and keeps its sign; label is the time the timecode
    // shows, within one day. 10.5 s at 25 is 262.5, so 263 frames and a label of 263 / 25 = 10.52.
    // -1 s stays at -24 frames but shows 86400 - 1 = 86399. Drop-frame skips 108 numbers an hour,
    // so 108000 - 108 = 107892 frames still show a full hour.
    struct Case { double start, fps; bool drop; int64_t frames; double label; };
    const Case cases[] = {
        {3600.0, 29.97, true, 107892, 3600.0},     // 01:00:00;00
        {3600.0, 24.0, false, 86400, 3600.0},
        {-1.0, 24.0, false, -24, 86399.0},          // wraps within the day: 23:59:59:00
        {10.5, 25.0, false, 263, 10.52},            // 00:00:10:13
        {std::numeric_limits<double>::quiet_NaN(), 24.0, false, 0, 0.0},
        {1.0, 0.0, false, 24, 1.0},                 // no rate: 24
    };
    for (const Case& c : cases) {
        const StoredStartTC tc = StartTCForDocument(c.start, c.fps, c.drop);
        EXPECT_EQ(tc.frames, c.frames) << c.start << " at " << c.fps;
        EXPECT_NEAR(tc.labelSeconds, c.label, 1e-9) << c.start << " at " << c.fps;
    }
}

TEST(ProjectFile, NonFiniteNumbersAreWrittenAsZero)
{
    Engine e;
    e.totalDuration = std::numeric_limits<float>::infinity();
    SyncEvent ev;
    ev.time = std::numeric_limits<float>::quiet_NaN();
    // A value inside an array, to show that list elements are treated like single fields.
    ev.weight[3] = std::numeric_limits<float>::quiet_NaN();
    e.events = std::vector<SyncEvent>{ev};
    ProjectSaveParams p(e);
    p.masterGain = -std::numeric_limits<float>::infinity();
    const std::string text = Text(p);
    // Searches the whole document, names included: a new key or text containing "nan" or "inf",
    // such as "info", would fail here although the numbers are fine.
    EXPECT_EQ(text.find("nan"), std::string::npos);
    EXPECT_EQ(text.find("inf"), std::string::npos);
    const JsonValue doc = ParseJsonDocument(text);
    EXPECT_EQ(doc["totalDuration"].number, 0.0);
    EXPECT_EQ(doc["masterGain"].number, 0.0);
    EXPECT_EQ(doc["events"].items[0]["time"].number, 0.0);
    EXPECT_EQ(doc["events"].items[0]["weight"].items[3].number, 0.0);
}

TEST(ProjectFile, NumbersAreWrittenInTheCLocale)
{
    Engine e;
    DocFixtures::BuildRichSession(e);
    // Taken before the locale changes, as the reference for the second save.
    const std::string want = Text(RichParams(e));
    if (!TestEnv::UseCommaLocale())
        GTEST_SKIP() << "no comma-decimal locale could be made";
    const std::string got = Text(RichParams(e));
    // The locale belongs to the whole process, so it goes back to C as soon as the text is made.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(got, want);
    EXPECT_NE(got.find("\"maxEventDuration\": 20,"), std::string::npos);
    // Nine significant digits are enough to read the same float back, which is why 0.4f appears as
    // 0.400000006, while a whole value such as 20 has no decimals.
    EXPECT_NE(got.find("\"alloyTransferDepth\": 0.400000006"), std::string::npos);
}

TEST(ProjectFile, SaveWritesAtomicallyAndAFailedRenameKeepsTheOldFile)
{
    Engine e;
    DocFixtures::BuildRichSession(e);
    const std::string dir = TestEnv::MakeScratchDir("save");
    // Neither of the two folders exists yet, so the save has to create both.
    const std::string path = dir + "/deep/er/Reel 1.twproj";

    // Text only: nothing on disk but the folder.
    std::string text;
    ASSERT_TRUE(SaveProject(path, RichParams(e), &text));
    EXPECT_TRUE(TestEnv::ReadBytes(path).empty());

    ASSERT_TRUE(SaveProject(path, RichParams(e), nullptr));
    EXPECT_EQ(TestEnv::ReadBytes(path), text);

    // Makes the next document differ from the saved one; otherwise a file that had been
    // overwritten would still compare equal.
    e.totalDuration = 99.0f;
    // Returning true makes that step fail. Failing just the rename lets the new content be written
    // first, the point where a leftover temporary or a damaged old file would show.
    FileOps::g_faultHook = [](FileOps::Op step, const std::string&) {
        return step == FileOps::Op::Rename;
    };
    const bool saved = SaveProject(path, RichParams(e), nullptr);
    // Cleared before any check, so later file operations run normally again.
    FileOps::g_faultHook = nullptr;
    EXPECT_FALSE(saved);
    EXPECT_EQ(TestEnv::ReadBytes(path), text);
    int status = -1;
    EXPECT_EQ(TestShell::Run("ls -A '" + dir + "/deep/er'", &status), "Reel 1.twproj\n"); // no temporary left

    // A folder that cannot be made fails without touching anything.
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/file", "x"));
    // A regular file stands where a parent folder would be needed, so creating the path must fail.
    EXPECT_FALSE(SaveProject(dir + "/file/sub/p.twproj", RichParams(e), nullptr));
}

// A file save hands the text on in pieces as it is built, and a text save
// reuses the string it is given: neither may change a byte.
TEST(ProjectFile, PiecewiseFileSavesAndReusedTextsHoldTheSameBytes)
{
    Engine big;
    DocFixtures::BuildRichSession(big);
    // Copied first, because the loops append to big.events and big.results and could not walk
    // those lists while they grow.
    const std::vector<SyncEvent> events = big.events;
    const LayerList results = big.results;
    // The original counts as copy 0, so the five events and five results of the rich session
    // become 2000 of each.
    for (int copy = 1; copy < 400; copy++) {
        for (const SyncEvent& ev : events) {
            big.events.push_back(ev);
            big.events.back().time += (float)copy * 0.37f;
        }
        for (const ResultBlock& r : results) {
            big.results.push_back(r);
            // Moves each result to the event of its own copy: with five events per copy, the
            // results of copy 2 point at events 10 to 14.
            big.results.back().eventIdx += copy * (int)events.size();
            big.results.back().startTime += (float)copy * 0.37f;
        }
    }
    const std::string dir = TestEnv::MakeScratchDir("pieces");
    std::string text;
    ASSERT_TRUE(SaveProject(dir + "/big.twproj", RichParams(big), &text));
    ASSERT_GT(text.size(), 3u << 20); // several pieces
    ASSERT_TRUE(SaveProject(dir + "/big.twproj", RichParams(big), nullptr));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of several
    // megabytes.
    EXPECT_TRUE(TestEnv::ReadBytes(dir + "/big.twproj") == text);

    // The big text's string again, for a small session: only the small text.
    Engine small;
    DocFixtures::BuildRichSession(small);
    std::string fresh;
    ASSERT_TRUE(SaveProject(dir + "/small.twproj", RichParams(small), &fresh));
    // text still holds the big document here, so content left over from it would make the result
    // longer than fresh.
    ASSERT_TRUE(SaveProject(dir + "/small.twproj", RichParams(small), &text));
    EXPECT_TRUE(text == fresh);
    ASSERT_TRUE(SaveProject(dir + "/small.twproj", RichParams(small), nullptr));
    EXPECT_TRUE(TestEnv::ReadBytes(dir + "/small.twproj") == fresh);
}

TEST(ProjectFile, MoviePathIsRelativeOnlyWhenCollectingAndInside)
{
    // A null want means that the path is expected exactly as it was passed in.
    struct Case { const char* movie; bool collect; const char* want; };
    const std::string dir = TestEnv::MakeScratchDir("movie");
    const std::string inside = dir + "/Picture/reel.mov";
    const Case cases[] = {
        {"Picture/reel.mov", true, "Picture/reel.mov"},
        {"Picture/reel.mov", false, nullptr},
        {"/elsewhere/reel.mov", true, nullptr},
        {"", true, nullptr}, // the folder itself is not inside it
    };
    Engine e;
    for (const Case& c : cases) {
        ProjectSaveParams p(e);
        // An empty movie stands for the project folder itself, a leading slash keeps the path as
        // it is, and anything else is placed below the project folder.
        p.videoPath = c.movie[0] ? (c.movie[0] == '/' ? std::string(c.movie) : dir + "/" + c.movie) : dir;
        p.collectAudio = c.collect;
        std::string text;
        ASSERT_TRUE(SaveProject(dir + "/p.twproj", p, &text));
        // Relative means relative to the folder of the project file, so dir + "/Picture/reel.mov"
        // is stored as "Picture/reel.mov" when collecting.
        EXPECT_EQ(ParseJsonDocument(text)["videoPath"].text, c.want ? std::string(c.want) : p.videoPath) << c.movie;
    }
}
