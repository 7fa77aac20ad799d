/*
 * Checks the library text search, the ranking of its hits against a selected event, the pool of
 * files an event may draw from, and the scoring of a single file. The code under test works on
 * globals, so a search test fills sfxLib, optionally adds an event to eng and selects it through
 * ui, writes the query and runs the search, then reads the hit list, the total and the selection
 * back. The helpers build files with neutral values so that a test changes just the field it is
 * about. Library order matters, because some tests address libraries, files and events by index.
 */
#include "casting/Find.h"
#include "casting/ScoreFile.h"
#include "library/LibraryState.h"
#include "library/MultiMono.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "tests/support/TestEnv.h"

#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// The name goes into the path as well as the name field, so a word in the name can be found
// through both. The weight of 0.5 sits in the middle of the range; tests of weight rejection
// overwrite it.
AudioFileInfo File(const std::string& name, const std::string& folder = "/lib",
                   const std::string& keywords = "", const std::string& description = "")
{
    AudioFileInfo f;
    f.path = folder + "/" + name + ".wav";
    f.name = name;
    f.keywords = keywords;
    f.description = description;
    f.channels = 1;
    f.sampleRate = 48000.0f;
    f.duration = 1.0f;
    f.weight = 0.5f;
    return f;
}

// The returned reference points into the sfxLib.libraries vector, so adding another library may
// invalidate it. Callers either use it in the same statement, as in setting bus or include, or add
// no further library while they hold it.
SFXLibrary& AddLibrary(const std::string& name, std::vector<AudioFileInfo> files)
{
    SFXLibrary lib;
    lib.name = name;
    lib.folder = "/" + name;
    lib.files = std::move(files);
    sfxLib.libraries.push_back(std::move(lib));
    return sfxLib.libraries.back();
}

// Runs the search directly instead of waiting for something else to notice the pending flag. The
// flag is set first, as a pending request, and the first test checks that the run clears it. A
// query longer than the buffer would be cut by snprintf.
void Search(const char* query)
{
    std::snprintf(g_findQuery, sizeof(g_findQuery), "%s", query);
    g_findSearchPending = true;
    FindRunSearch();
}

// Keeps the order of the hit list, so comparing the result with a vector checks ranking as well as
// content.
std::vector<std::string> HitNames()
{
    std::vector<std::string> names;
    for (const FindHit& h : g_findHits)
        names.push_back(h.name);
    return names;
}

// Searches read and write global state, so the session is reset on both sides of a test: before
// it, to drop what an earlier test left, and after it, so that tests without this fixture don't
// inherit its libraries or events.
struct FindTest : ::testing::Test {
    void SetUp() override
    {
        ResetSessionForTest();
    }
    void TearDown() override { ResetSessionForTest(); }
};

} // namespace

TEST_F(FindTest, QueryWordsIgnoreCaseBlanksAndPlusSign)
{
    // Five of the six files contain the word: three in the name, "gate" in its keywords and
    // "hinge" through its folder. "car" is the one that must stay out.
    AddLibrary("A", {File("door slam 01"), File("Woodpecker door"), File("door"), File("car"),
                     File("gate", "/lib", "wooden door"), File("hinge", "/lib/door")});
    Search("  Door  ");
    EXPECT_FALSE(g_findSearchPending);
    std::vector<std::string> plain = HitNames();
    EXPECT_EQ(plain.size(), 5u);
    EXPECT_EQ(g_findTotal, 5);
    std::vector<float> scores;
    for (const FindHit& h : g_findHits) scores.push_back(h.textScore);

    // A leading plus must change neither the order nor the scores, so both are compared with the
    // results of the plain query.
    Search("+door");
    EXPECT_EQ(HitNames(), plain);
    for (size_t i = 0; i < g_findHits.size(); i++)
        EXPECT_FLOAT_EQ(g_findHits[i].textScore, scores[i]);

    Search("door -wood"); // substring anywhere: also Woodpecker and "wooden"
    EXPECT_EQ(HitNames(), (std::vector<std::string>{"door", "door slam 01", "hinge"}));

    Search("-door"); // only exclude words: every other file, by name length
    EXPECT_EQ(HitNames(), (std::vector<std::string>{"car"}));
    // With no word to score, only the length penalty is left: 0.02 for each of the three
    // characters of "car".
    EXPECT_FLOAT_EQ(g_findHits[0].textScore, -0.02f * 3);

    // A query without any word gives no hits, rather than matching every file as an empty filter
    // might.
    for (const char* q : {"", "   ", "\t"}) {
        Search(q);
        EXPECT_TRUE(g_findHits.empty());
        EXPECT_EQ(g_findTotal, 0);
    }
}

TEST_F(FindTest, ScoresFieldsAndExactNames)
{
    // Each file meets the word in a different place. The path of "door" contains the word too, yet
    // its expected score has no folder part, so a name match is not added to a path match.
    AddLibrary("A", {File("door slam 01"), File("door"), File("door.old"), File("x", "/lib/door"),
                     File("y", "/lib", "door"), File("z", "/lib", "", "a door")});
    Search("door");
    ASSERT_EQ(g_findHits.size(), 6u);
    // Looks a score up by name so that the checks don't depend on rank. The fallback is far below
    // any real score, so a missing file fails its comparison.
    auto score = [](const std::string& name) {
        for (const FindHit& h : g_findHits)
            if (h.name == name) return h.textScore;
        return -1e9f;
    };
    // 100 for the word in the name, 50 more when the name begins with it and 80 more when it is
    // the whole name, less 0.02 per character: 230 - 0.08 = 229.92.
    EXPECT_FLOAT_EQ(score("door"), 100 + 50 + 80 - 0.02f * 4);
    // The whole-name bonus still applies when the rest of the name is a dot suffix. The longer
    // name costs 0.16 instead of 0.08, which puts it just behind "door".
    EXPECT_FLOAT_EQ(score("door.old"), 100 + 50 + 80 - 0.02f * 8);
    EXPECT_FLOAT_EQ(score("door slam 01"), 100 + 50 - 0.02f * 12);
    // A match in the folder alone gives 60, and one in the keywords or the description gives 30,
    // each less 0.02 for the one-letter name.
    EXPECT_FLOAT_EQ(score("x"), 60 - 0.02f);
    EXPECT_FLOAT_EQ(score("y"), 30 - 0.02f);
    EXPECT_FLOAT_EQ(score("z"), 30 - 0.02f);
    EXPECT_EQ(g_findHits[0].name, "door");
    EXPECT_EQ(g_findHits[1].name, "door.old");
    EXPECT_EQ(g_findHits[2].name, "door slam 01");
    // Equal scores order by name.
    EXPECT_EQ(g_findHits[4].name, "y");
    EXPECT_EQ(g_findHits[5].name, "z");
}

TEST_F(FindTest, ThousandMatchesGiveTotalAndTwoHundredHits)
{
    std::vector<AudioFileInfo> files;
    for (int i = 0; i < 1000; i++)
        files.push_back(File("rain " + std::to_string(i)));
    files.push_back(File("thunder"));
    AddLibrary("A", files);
    // Its file matches "rain" as well, so a total of 1001 would mean that a library with include
    // off was searched.
    AddLibrary("Off", {File("rain off")}).include = false;
    // A leftover selection must go back to the first hit when a new search runs, since the old
    // index refers to the previous list.
    g_findSel = 7;
    Search("rain");
    EXPECT_EQ(g_findTotal, 1000);
    // The list is cut to 200 hits while g_findTotal still counts every match.
    EXPECT_EQ(g_findHits.size(), 200u);
    EXPECT_EQ(g_findSel, 0);
    for (size_t i = 1; i < g_findHits.size(); i++)
        EXPECT_GE(g_findHits[i - 1].textScore, g_findHits[i].textScore);
}

TEST_F(FindTest, StereoSetIsOneHitWithMembers)
{
    // The right channel is listed first on purpose: the expected members, path and id then show
    // that the set is ordered by role and not by file order.
    std::vector<AudioFileInfo> files = {File("Wind.R", "/amb"), File("Wind.L", "/amb"), File("Wind gust", "/amb")};
    files[0].fileId = "00000000000000aa";
    files[1].fileId = "00000000000000bb";
    // Grouping has to run before the files are copied into the library, because the search result
    // depends on the mmGroup values set here.
    MultiMono::DetectGroups(files);
    ASSERT_NE(files[0].mmGroup, 0u);
    AddLibrary("A", files);
    Search("wind");
    EXPECT_EQ(g_findTotal, 2);
    ASSERT_EQ(g_findHits.size(), 2u);
    // The set and the single file both match, and the test doesn't rely on which ranks first. Only
    // the set has members, which is how it is told apart.
    const FindHit* set = g_findHits[0].members.empty() ? &g_findHits[1] : &g_findHits[0];
    EXPECT_EQ(set->name, "Wind");
    EXPECT_EQ(set->channels, 2);
    ASSERT_EQ(set->members.size(), 2u);
    EXPECT_EQ(set->members[0].role, 0);
    EXPECT_EQ(set->members[1].role, 1);
    // The hit stands for the whole set but carries the path and id of its first member, the left
    // channel.
    EXPECT_EQ(set->path, "/amb/Wind.L.wav");
    EXPECT_EQ(set->fileId, "00000000000000bb");
}

TEST_F(FindTest, EventContextRanksByFitAndGivesReasons)
{
    // Each file is set up for a different outcome: "door close" fits, one is banned by id, one
    // contains the excluded "wood", and "door slam" has a weight far from the wanted one. "door
    // other" sits in a library that the event's filter leaves out.
    std::vector<AudioFileInfo> files = {File("door close"), File("door banned"), File("door creak wood"),
                                        File("door slam")};
    files[1].fileId = "0000000000000001";
    files[3].weight = 0.05f;
    AddLibrary("Foley", files);
    AddLibrary("Other", {File("door other", "/other")});
    eng.bannedFileIds.push_back("0000000000000001");

    SyncEvent ev;
    ev.shape = ShapeType::Spot;
    ev.duration = 1.0f;
    ev.weight.fill(0.5f);
    ev.intensity.fill(0.5f);
    std::snprintf(ev.libFilter, sizeof(ev.libFilter), "Foley");
    std::snprintf(ev.keywords, sizeof(ev.keywords), "door -wood");
    eng.events.push_back(ev);
    // Selects the event just added, at index 0, which gives the search a context to rank against.
    ui.selectionAnchor = 0;

    Search("door");
    // All five files are still listed: the event affects order and reason but removes no text
    // match.
    ASSERT_EQ(g_findHits.size(), 5u);
    for (size_t i = 0; i + 1 < g_findHits.size(); i++)
        EXPECT_GE(g_findHits[i].fitScore, g_findHits[i + 1].fitScore);
    // Set once the zero-fit hit "door other" has been passed. A positive fit after that point
    // would mean the list is not sorted by fit.
    bool pastPositive = false;
    for (const FindHit& h : g_findHits) {
        if (h.fitScore > 0.0f) {
            EXPECT_FALSE(pastPositive) << h.name;
        }
        if (h.name == "door other") {
            pastPositive = true;
            EXPECT_EQ(h.reason, "Not in palette");
            EXPECT_EQ(h.fitScore, 0.0f);
        }
        if (h.name == "door banned") {
            EXPECT_EQ(h.reason, "Banned");
        }
        if (h.name == "door creak wood") {
            EXPECT_EQ(h.reason, "-wood");
            EXPECT_EQ(h.fitScore, 0.0f);
        }
        if (h.name == "door close") {
            EXPECT_EQ(h.reason, "");
        }
    }
    EXPECT_TRUE(pastPositive);

    // The event was copied into eng.events, so later changes go through that element; editing ev
    // would have no effect on the search.
    std::snprintf(eng.events[0].keywords, sizeof(ev.keywords), "+metal");
    Search("door");
    for (const FindHit& h : g_findHits) {
        if (h.name == "door close") {
            EXPECT_EQ(h.reason, "Needs +metal");
        }
    }

    // Emptying the keywords leaves no positive words, and then the weight limit decides: 0.05 is
    // 0.45 away from 0.5, more than the 0.4 allowed.
    eng.events[0].keywords[0] = 0;
    Search("door");
    for (const FindHit& h : g_findHits) {
        if (h.name == "door slam") {
            EXPECT_EQ(h.reason, "Wrong weight"); // 0.05 against 0.8 x 0.5 + 0.1
        }
        if (h.name == "door close") {
            EXPECT_EQ(h.reason, "");
        }
    }

    // For these shapes even the banned file and the one outside the filter get no reason and a fit
    // of zero, so the casting rules don't apply to them.
    for (ShapeType s : {ShapeType::Clip, ShapeType::Bed}) {
        eng.events[0].shape = s;
        Search("door");
        for (const FindHit& h : g_findHits) {
            EXPECT_EQ(h.reason, "");
            EXPECT_EQ(h.fitScore, 0.0f);
        }
    }
}

TEST(FilePool, FiltersBusesAndSets)
{
    // This test doesn't use the fixture, so it clears the libraries itself at the start and again
    // at the end.
    sfxLib.libraries.clear();
    std::vector<AudioFileInfo> files = {File("x.L", "/s"), File("x.R", "/s"), File("solo", "/s")};
    MultiMono::DetectGroups(files);
    // Sets are registered after detection and before the files are copied into a library, so the
    // copies carry the group values. The pool then offers "x.L" for the set and leaves out "x.R".
    MultiMonoAssembly::RegisterSets(files);
    AddLibrary("Foley", files).bus = 1;
    AddLibrary("Ambience", {File("a", "/amb")});
    AddLibrary("New", {File("n", "/new")}).previousNames = {"Old"};

    auto names = [](const std::vector<const AudioFileInfo*>& pool) {
        std::vector<std::string> out;
        for (const AudioFileInfo* f : pool) out.push_back(f->name);
        return out;
    };
    // A bus of -1 accepts every bus, and a null filter accepts every library.
    EXPECT_EQ(names(Engine::BuildFilePool(sfxLib, -1, nullptr)),
              (std::vector<std::string>{"x.L", "solo", "a", "n"}));
    EXPECT_EQ(names(Engine::BuildFilePool(sfxLib, 0, "")), (std::vector<std::string>{"a", "n"}));
    // The filter is a comma-separated list: blanks around a name are trimmed and the empty entry
    // between the commas is ignored. Bus 1 does not keep out "a", whose library has another bus.
    EXPECT_EQ(names(Engine::BuildFilePool(sfxLib, 1, " Foley , ,Ambience")),
              (std::vector<std::string>{"x.L", "solo", "a"}));
    // A filter that still holds a library's former name keeps finding it through previousNames.
    EXPECT_EQ(names(Engine::BuildFilePool(sfxLib, -1, "Old")), (std::vector<std::string>{"n"}));
    EXPECT_TRUE(Engine::BuildFilePool(sfxLib, -1, "~none~").empty());
    // Library names are compared with case, unlike search words.
    EXPECT_FALSE(Engine::LibNameMatchesFilter("foley", "Foley"));
    EXPECT_FALSE(Engine::LibNameMatchesFilter("x", "  ,"));

    Engine e;
    AudioFileInfo f = File("b");
    EXPECT_FALSE(e.IsBannedInfo(f));
    // A ban can be held by path or by file id. The path list is cleared afterwards so that the
    // later checks depend on the ids alone.
    e.bannedFiles.push_back(f.path);
    EXPECT_TRUE(e.IsBannedInfo(f));
    e.bannedFiles.clear();
    e.bannedFileIds.push_back("");
    EXPECT_FALSE(e.IsBannedInfo(f)); // an empty id never matches
    f.fileId = "abc";
    e.bannedFileIds.push_back("abc");
    EXPECT_TRUE(e.IsBannedInfo(f));
    sfxLib.libraries.clear();
}

TEST(ScoreFileTest, RejectsExcludedAndFarWeights)
{
    AudioFileInfo f = File("door slam");
    f.weight = 0.5f;
    // The same file and settings are scored with three word lists: a matching word gives a
    // positive score, while an excluded word that matches or a positive word that doesn't gives
    // exactly zero.
    EXPECT_GT(ScoreFile(f, 0.5f, 1.0f, ShapeType::Spot, TokenizeKeywords("door"), 0.5f, nullptr, -1.0f, 0, nullptr), 0.0f);
    EXPECT_EQ(ScoreFile(f, 0.5f, 1.0f, ShapeType::Spot, TokenizeKeywords("-door"), 0.5f, nullptr, -1.0f, 0, nullptr), 0.0f);
    EXPECT_EQ(ScoreFile(f, 0.5f, 1.0f, ShapeType::Spot, TokenizeKeywords("glass"), 0.5f, nullptr, -1.0f, 0, nullptr), 0.0f);
    f.weight = 0.95f; // |0.95 - 0.18| > 0.4 without positive words
    EXPECT_EQ(ScoreFile(f, 0.1f, 1.0f, ShapeType::Spot, {}, 0.5f, nullptr, -1.0f, 0, nullptr), 0.0f);
    // A negative wanted weight switches the weight limit off, so the file that was just rejected
    // at 0.95 scores again.
    const float any = ScoreFile(f, -1.0f, 1.0f, ShapeType::Spot, {}, 0.5f, nullptr, -1.0f, 0, nullptr);
    EXPECT_GT(any, 0.0f);
}

// Compares the search total with a simple substring scan written out here, over names with mixed
// case, dots, slashes, underscores and UTF-8 bytes, so that any shortcut in the search must give
// the same count.
TEST_F(FindTest, MatchesEqualAPlainScanForAnyWord)
{
    const char* const names[] = {"Door_Slam.L", "door slam 01", "Glass-Break", "Café Ambience", "x/y", "r_s",
                                 "RAIN on tin", "tin_roof", "a.b.c", "Door.old"};
    std::vector<AudioFileInfo> files;
    // The different divisors mix names, folders, keywords and descriptions in many combinations.
    // The number is added to the name after the path is built, so a digit may be found in the name
    // without being in the path.
    for (int i = 0; i < 40; i++) {
        AudioFileInfo f = File(names[i % 10], i % 3 ? "/Lib/Doors" : "/Lib/Glass_Stuff",
                               i % 4 ? "door, wood" : "glass;metal", i % 5 ? "" : "heavy_rain over café");
        f.name += std::to_string(i);
        files.push_back(f);
    }
    AddLibrary("A", files);
    // Lowers the text byte by byte. The cast to unsigned char is needed because std::tolower is
    // undefined for negative values, which the bytes of "é" would be where char is signed.
    auto contains = [](std::string text, std::string word) {
        for (char& c : text) c = (char)std::tolower((unsigned char)c);
        return text.find(word) != std::string::npos;
    };
    // Besides plain words, these cover parts of words, matches that run across a slash or
    // underscore, single characters, and signs standing alone.
    for (const char* q : {"door", "r_s", "/", "s/d", "o", "ss_st", "café", "afé a", "a.b", "1", "glass -door",
                          "-", "+", "_", "ambience 3", "doors/door", "y/"}) {
        Search(q);
        std::vector<std::string> inc, exc;
        std::string s = q;
        // Splits at blanks. A sign counts as a prefix only when something follows it, so "-" and
        // "+" alone are searched as ordinary text. Moving to e + 1 also ends the loop after the
        // last word.
        for (size_t i = 0; i < s.size();) {
            size_t e = s.find(' ', i);
            if (e == std::string::npos) e = s.size();
            std::string w = s.substr(i, e - i);
            for (char& c : w) c = (char)std::tolower((unsigned char)c);
            i = e + 1;
            if (w.size() >= 2 && w[0] == '-') exc.push_back(w.substr(1));
            else if (w.size() >= 2 && w[0] == '+') inc.push_back(w.substr(1));
            else if (!w.empty()) inc.push_back(w);
        }
        int expected = 0;
        for (const AudioFileInfo& f : files) {
            // The words of a query may match in different fields: each included word needs one
            // field that holds it, and an excluded word must be in none.
            auto any = [&](const std::string& w) {
                return contains(f.name, w) || contains(f.path, w) || contains(f.keywords, w) ||
                       contains(f.description, w);
            };
            bool ok = true;
            for (const std::string& w : inc) ok = ok && any(w);
            for (const std::string& w : exc) ok = ok && !any(w);
            expected += ok ? 1 : 0;
        }
        EXPECT_EQ(g_findTotal, expected) << q;
    }

    // An edit of a record's text is seen by the next search.
    Search("zebra");
    EXPECT_EQ(g_findTotal, 0);
    sfxLib.libraries[0].files[7].keywords += " zebra";
    // The library has to be told about an edit made directly to a record. The first search for
    // "zebra" has already run, so this also shows that its empty result isn't reused.
    sfxLib.libraries[0].RecordChanged(7);
    Search("zebra");
    EXPECT_EQ(g_findTotal, 1);
}

// Relinking to a folder whose name has the same length rewrites every path in
// place, with the same lengths and often in the same buffers: the search still
// sees every new path.
TEST_F(FindTest, RelinkToSameLengthFolderFindsEveryFile)
{
    const std::string root = TestEnv::MakeScratchDir("relink");
    sfxLib.dataDir.clear();
    std::vector<AudioFileInfo> files;
    for (int i = 0; i < 5; i++) {
        // The records point into Drive_A, while the files on disk are written under Drive_B, so
        // the relink finds its targets there. The folder names differ in one letter and have equal
        // length.
        files.push_back(File("take " + std::to_string(i), root + "/Drive_A"));
        ASSERT_TRUE(TestEnv::WriteBytes(root + "/Drive_B/take " + std::to_string(i) + ".wav", "x"));
    }
    SFXLibrary& lib = AddLibrary("Takes", files);
    // AddLibrary set the folder from the library's name, so it is replaced by the one the paths
    // really use.
    lib.folder = root + "/Drive_A";
    // Searching before the relink matters: it makes the search process the old paths, so text kept
    // from them would show up in the later checks.
    Search("drive_a");
    EXPECT_EQ(g_findTotal, 5);

    const RelinkResult r = sfxLib.RelinkLibrary(0, root + "/Drive_B", false);
    ASSERT_TRUE(r.ok) << r.message;
    Search("drive_b");
    EXPECT_EQ(g_findTotal, 5);
    EXPECT_EQ(g_findHits.size(), 5u);
    // The old folder must no longer match, which fails if any record is still searched by its
    // former path.
    Search("drive_a");
    EXPECT_EQ(g_findTotal, 0);
}

// The weight position of the selected event: syncOffset over duration, 0.5
// without a positive duration and 0 when either is not a number. The position
// shows as the weight casting wants, read from a rising weight curve.
TEST_F(FindTest, WeightPositionOfTheSelectedEvent)
{
    AudioFileInfo f = File("door");
    f.weight = 0.05f; // 0.8 x wanted + 0.1 against 0.05 tells whether the wanted weight is near 0
    AddLibrary("Foley", {f});
    SyncEvent ev;
    ev.shape = ShapeType::Spot;
    // Because the curve rises from 0 to 1, the wanted weight reveals the position. At position 0
    // the target is 0.1, only 0.05 from the file's weight; at 0.5 it is about 0.5, beyond the 0.4
    // limit.
    for (int i = 0; i < 256; i++)
        ev.weight[i] = (float)i / 255.0f;
    ev.intensity.fill(0.5f);
    eng.events.push_back(ev);
    ui.selectionAnchor = 0;

    struct Case {
        float duration, syncOffset;
        const char* reason; // "Wrong weight" when the wanted weight is far from 0
    };
    const float nan = std::nanf("");
    // The two fallbacks are distinct. A duration of -1 with offset 0 would divide to zero and give
    // no reason, so "Wrong weight" proves that 0.5 was used; a duration that is not a number must
    // not take that same path.
    const Case cases[] = {
        {nan, 0.5f, ""},              // not a number: position 0
        {1.0f, nan, ""},              // not a number: position 0
        {0.0f, 0.0f, "Wrong weight"}, // no duration: position 0.5
        {-1.0f, 0.0f, "Wrong weight"},
        {2.0f, 0.0f, ""},             // position 0
        {2.0f, 2.0f, "Wrong weight"}, // position 1
    };
    for (const Case& c : cases) {
        eng.events[0].duration = c.duration;
        eng.events[0].syncOffset = c.syncOffset;
        Search("door");
        ASSERT_EQ(g_findHits.size(), 1u);
        EXPECT_EQ(g_findHits[0].reason, c.reason) << c.duration << " " << c.syncOffset;
    }
}
