// Weight coverage built from a made-up library: sampling, keyword rules,
// settling while keywords are typed (clock pinned, builds counted), the
// least-recently-used cache and the discard after a scan.
#include "tests/support/SeamPins.h"
#include "tests/support/SyntheticLibrary.h"
#include "tests/support/TestSession.h"

#include "casting/KeywordQuery.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/events/WeightCoverage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Each test fills sfxLib with libraries made in memory, asks WeightCoverageFor about an event, and
// judges the answer by the returned record, by the running build count and, for the cache, by
// g_coverage itself. A null answer means there is no coverage to show. Library, cache, build count
// and ui flags are all global, so they are put back before and after each test. Time moves only
// through clocks.Advance, which lets the settling tests step exact fractions of a second.
struct WeightCoverageTest : ::testing::Test {
    SeamPins::Clocks clocks;

    void SetUp() override
    {
        ResetSessionForTest();
        ResetWeightCoverage();
        sfxLib.libraries.clear();
    }
    void TearDown() override
    {
        // A failed ASSERT leaves a test body at once, so the flags it raised may still be up when
        // this runs.
        sfxLib.scanning = false;
        ui.traceRunning = false;
        sfxLib.libraries.clear();
        ResetWeightCoverage();
        ResetSessionForTest();
    }
    // Files named "<word> <k>" with keywords word and weights spread evenly.
    static void AddLibrary(const char* word, size_t count)
    {
        SyntheticLibrary::Builder b(std::string("lib_") + word);
        for (size_t k = 0; k < count; k++) {
            AudioFileInfo& f = b.Add(std::string(word) + "_" + std::to_string(k), word);
            // Files 0 and 1 weigh 0.1, files 2 and 3 about 0.12, and so on up to 0.9 for files 78
            // and 79, after which the round starts again. Visiting every second file then still
            // meets all 40 weights; with k % 40 alone it would meet only the 20 even ones.
            f.weight = 0.1f + 0.8f * (float)((k / 2) % 40) / 39.0f; // pairs: sampling keeps every band
        }
        sfxLib.libraries.push_back(b.Build());
    }
    // Held on the heap so that an event keeps its address when its pointer is moved, for example
    // while a vector of events grows. Fill is the default because Clip and Bed get no coverage at
    // all.
    static std::unique_ptr<SyncEvent> Event(const char* keywords, ShapeType shape = ShapeType::Fill)
    {
        auto ev = std::make_unique<SyncEvent>();
        ev->shape = shape;
        ev->time = 1.0f;
        ev->duration = 2.0f;
        std::snprintf(ev->keywords, sizeof(ev->keywords), "%s", keywords);
        return ev;
    }
};

TEST_F(WeightCoverageTest, ALargePoolIsSampledAndItsCountScaledUp)
{
    // 45,000 / 20,000 is 2 in whole numbers, so the step is 2. Below 40,000 files the step would
    // be 1 and no count would be scaled.
    AddLibrary("door", 45000);
    auto ev = Event("door");
    const WeightCoverage* c = WeightCoverageFor(*ev);
    ASSERT_NE(c, nullptr);
    // Every second file is visited: 22,500 pass, reported as twice that.
    EXPECT_EQ(c->matchedFiles, 45000);
    EXPECT_EQ(WeightCoverageBuildCount(), 1);
    // The weights are spread evenly over the bands: every band is full.
    for (float v : c->values)
        EXPECT_NEAR(v, 1.0f, 0.1f);
}

TEST_F(WeightCoverageTest, BandsFollowTheFilesWeights)
{
    struct Case {
        float weight;
        int band;
    };
    // The expected numbers fit bands 0.02 wide starting at 0.1: (0.5 - 0.1) / 0.02 = 20. Weights
    // below or above the range go to the first or last band, and NaN goes to band 0 instead of
    // giving an index out of range.
    const Case cases[] = {{0.0f, 0}, {0.1f, 0}, {0.5f, 20}, {0.9f, 39}, {1.0f, 39}, {NAN, 0}, {-INFINITY, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(CoverageBandOf(c.weight), c.band) << c.weight;
    SyntheticLibrary::Builder b("lib");
    b.Add("door_heavy", "door").weight = 0.9f;
    b.Add("door_heavy2", "door").weight = 0.95f;
    b.Add("door_light", "door").weight = 0.1f;
    b.Add("glass", "glass").weight = 0.5f;
    sfxLib.libraries.push_back(b.Build());
    auto ev = Event("door");
    const WeightCoverage* c = WeightCoverageFor(*ev);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->matchedFiles, 3);
    // Bands are relative to the fullest one. 0.9 and 0.95 both land in band 39, which makes 2 / 2
    // = 1, and the single light door in band 0 makes 1 / 2 = 0.5.
    EXPECT_FLOAT_EQ(c->values[39], 1.0f);
    EXPECT_FLOAT_EQ(c->values[0], 0.5f);
    // The glass file weighs 0.5 and would fill band 20, so a zero here shows that files failing
    // the keywords are not counted.
    EXPECT_FLOAT_EQ(c->values[20], 0.0f);
}

TEST_F(WeightCoverageTest, KeywordRules)
{
    SyntheticLibrary::Builder b("lib");
    b.Add("door_slam", "door slam").weight = 0.5f;
    b.Add("door_creak", "door creak").weight = 0.5f;
    b.Add("glass", "glass").weight = 0.5f;
    sfxLib.libraries.push_back(b.Build());
    struct Case {
        const char* keywords;
        int matched; // 0: no coverage
    };
    // Plain words are alternatives, so "door glass" takes 2 + 1 files, while every word with a
    // plus must be found, so "+door +creak" leaves one. No keywords at all pass the whole library.
    const Case cases[] = {
        {"door", 2}, {"door -slam", 1}, {"+door +creak", 1}, {"door glass", 3}, {"", 3},
        {"+x door", 0}, // a required word of one letter fails every file
        {"-x door", 2}, // an excluded one is ignored
        {"wood", 0},
    };
    // Each query its own event (the memo knows events by address).
    std::vector<std::unique_ptr<SyncEvent>> events;
    for (const Case& c : cases) {
        events.push_back(Event(c.keywords));
        const WeightCoverage* cov = WeightCoverageFor(*events.back());
        if (c.matched == 0) {
            EXPECT_EQ(cov, nullptr) << c.keywords;
        } else {
            ASSERT_NE(cov, nullptr) << c.keywords;
            EXPECT_EQ(cov->matchedFiles, c.matched) << c.keywords;
        }
    }
}

TEST_F(WeightCoverageTest, NoneForClipAndBed)
{
    AddLibrary("door", 10);
    for (ShapeType s : {ShapeType::Clip, ShapeType::Bed}) {
        auto ev = Event("door", s);
        EXPECT_EQ(WeightCoverageFor(*ev), nullptr) << (int)s;
    }
    // A null answer could also come from a build that matched nothing. The zero count shows that
    // the shape is turned down before any build.
    EXPECT_EQ(WeightCoverageBuildCount(), 0);
}

TEST_F(WeightCoverageTest, NoBuildWhileTheKeywordsAreTyped)
{
    AddLibrary("door", 10);
    AddLibrary("glass", 20);
    auto ev = Event("door");
    // The first request of an event builds at once; the settling delay applies only when the
    // keywords of a known event change.
    const WeightCoverage* c = WeightCoverageFor(*ev);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->keywords, "door");
    EXPECT_EQ(WeightCoverageBuildCount(), 1);
    // Typing "glass" a letter every 0.1 s: the door coverage stays up.
    const char* typed[] = {"g", "gl", "gla", "glas", "glass"};
    for (const char* t : typed) {
        // The text is changed inside the same event, as typing does. A new event for each letter
        // would count as a first request and build straight away.
        std::snprintf(ev->keywords, sizeof(ev->keywords), "%s", t);
        // Lowered before each call, so that the check below proves this very call asked for the
        // frame. Without further frames nothing would notice that the typing has stopped.
        ui.requestFrame = false;
        c = WeightCoverageFor(*ev);
        ASSERT_NE(c, nullptr) << t;
        EXPECT_EQ(c->keywords, "door") << t;
        EXPECT_TRUE(ui.requestFrame) << "another frame is asked for";
        // The clock moves after the call, so "glass" is first seen at 0.4 s and has already stood
        // for 0.1 s when the loop ends.
        clocks.Advance(0.1);
    }
    EXPECT_EQ(WeightCoverageBuildCount(), 1);
    clocks.Advance(0.2); // 0.3 s after the last change
    c = WeightCoverageFor(*ev);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->keywords, "glass");
    EXPECT_EQ(c->matchedFiles, 20);
    EXPECT_EQ(WeightCoverageBuildCount(), 2);
    // Back to "door" (cached): shown at once, still no build.
    std::snprintf(ev->keywords, sizeof(ev->keywords), "door");
    c = WeightCoverageFor(*ev);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->keywords, "door");
    EXPECT_EQ(WeightCoverageBuildCount(), 2);
}

TEST_F(WeightCoverageTest, TheSixtyFifthKeyEvictsTheLeastRecentlyReturned)
{
    AddLibrary("door", 4);
    std::vector<std::unique_ptr<SyncEvent>> events;
    // The second word only makes the key different. Plain words are alternatives, so "door" alone
    // lets all four files pass and every event gets a record.
    for (int k = 0; k < 65; k++)
        events.push_back(Event(("door k" + std::to_string(k)).c_str()));
    for (int k = 0; k < 64; k++)
        ASSERT_NE(WeightCoverageFor(*events[(size_t)k]), nullptr);
    EXPECT_EQ(g_coverage.size(), 64u);
    // The order of last return is now 1, 2, ... 63, 0. If eviction went by age of build instead,
    // record 0 would be the one to go.
    WeightCoverageFor(*events[0]); // now record 1 is the least recently returned
    WeightCoverageFor(*events[64]);
    EXPECT_EQ(g_coverage.size(), 64u);
    // Looks into the cache directly, because asking WeightCoverageFor would build a missing record
    // and change the order being checked.
    auto has = [](const char* key) {
        for (const WeightCoverage& c : g_coverage)
            if (c.keywords == key) return true;
        return false;
    };
    EXPECT_TRUE(has("door k0"));
    EXPECT_FALSE(has("door k1"));
    EXPECT_TRUE(has("door k2"));
    EXPECT_TRUE(has("door k64"));
    // 64 first builds and one for k64: the second request for k0 was answered from the cache.
    EXPECT_EQ(WeightCoverageBuildCount(), 65);
}

TEST_F(WeightCoverageTest, RecordsAreRebuiltAfterAScanOrATrace)
{
    AddLibrary("door", 10);
    auto ev = Event("door");
    ASSERT_NE(WeightCoverageFor(*ev), nullptr);
    ASSERT_NE(WeightCoverageFor(*ev), nullptr);
    EXPECT_EQ(WeightCoverageBuildCount(), 1);
    // Pass 0 raises the scan flag and pass 1 the trace flag. The second pass starts from the
    // record rebuilt in the first, so each flag has to cause a rebuild by itself.
    for (int which = 0; which < 2; which++) {
        (which == 0 ? (void)(sfxLib.scanning = true) : (void)(ui.traceRunning = true));
        ASSERT_NE(WeightCoverageFor(*ev), nullptr); // fresh enough while it runs
        sfxLib.scanning = false;
        ui.traceRunning = false;
        // Read after the flag has dropped, so only a build made by the next call can raise the
        // count.
        const int64_t before = WeightCoverageBuildCount();
        ASSERT_NE(WeightCoverageFor(*ev), nullptr);
        EXPECT_EQ(WeightCoverageBuildCount(), before + 1) << which;
    }
}

// A rescan replaces a library's records while keeping their number: the
// pool of the last build must not be read again.
TEST_F(WeightCoverageTest, ARescanWithTheSameCountRebuildsThePool)
{
    AddLibrary("door", 10);
    auto ev = Event("door");
    ASSERT_NE(WeightCoverageFor(*ev), nullptr);
    sfxLib.scanning = true;
    WeightCoverageFor(*ev);
    // This frees the records the first build read, so any pointer kept to them would now dangle.
    // The new library also holds 10 files, which means that comparing counts cannot reveal the
    // swap.
    sfxLib.libraries.clear();
    AddLibrary("glass", 10);
    sfxLib.scanning = false;
    std::snprintf(ev->keywords, sizeof(ev->keywords), "glass");
    // No time has passed since the keywords changed, so no build is allowed yet, and the door
    // record that would normally stay up went with the scan.
    EXPECT_EQ(WeightCoverageFor(*ev), nullptr) << "settling, nothing cached for door any more";
    clocks.Advance(1.0);
    const WeightCoverage* c = WeightCoverageFor(*ev);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->matchedFiles, 10);
}

// The build matches a lowered copy of the sampled files' texts. Its answers
// must be those of matching every record's four fields with MatchWordCI:
// checked over a sampled library with awkward texts (case, digits and
// punctuation at word edges, words at field edges, a NUL inside a field, a
// word split across two fields) and queries with wildcards, short words,
// required and excluded words.
TEST_F(WeightCoverageTest, TheSampledBuildMatchesEveryFieldLikeMatchWordCI)
{
    SyntheticLibrary::Builder b("lib", "/Volumes/SFX");
    b.Generate(45000, 7); // sampled every second file
    struct Odd {
        const char* name;
        const char* keywords;
        const char* description;
    };
    const Odd odd[] = {
        {"DOOR2_slam", "", ""},          {"doorway", "Metal-door", ""},
        {"x_DoOr_", "", "the door."},    {"wood", "", "metal"},
        {"glass", "meta", "l door"},     {"Woodwork", "wood*", "*oor"},
        {"24bit hit", "24BIT", "a b"},   {"T\xC3\xBCr creak", "t\xC3\xBCr", "\xC3\xA9t\xC3\xA9"},
        {"Whoosh", "whooshes", "WHOOSH!"}, {"dooR", "Door Door", "door"},
    };
    for (int rep = 0; rep < 40; rep++)
        for (const Odd& o : odd) {
            AudioFileInfo& f = b.Add(o.name, o.keywords, o.description);
            f.weight = 0.1f + 0.02f * (float)rep;
        }
    {
        AudioFileInfo& f = b.Add("nul", "", "");
        // The explicit length of 10 keeps the NUL and the text after it; built from the bare
        // literal, the string would end at "do".
        f.description = std::string("do\0or slam", 10);
        f.weight = 0.3f;
    }
    sfxLib.libraries.push_back(b.Build());

    // The reference answer: each field is tested by itself, so a word pieced together from the end
    // of one field and the start of the next does not count. The path is a field too, which is why
    // queries such as "volumes" and "wav" can match.
    auto found = [](const AudioFileInfo& f, const std::string& w) {
        return MatchWordCI(f.name, w) || MatchWordCI(f.keywords, w) || MatchWordCI(f.path, w) ||
               MatchWordCI(f.description, w);
    };
    // Kind 1 is required, 0 plain and 2 excluded. A required word that is short or not found fails
    // the file, while short plain or excluded words are ignored.
    auto passes = [&](const AudioFileInfo& f, const std::vector<KeywordToken>& tokens) {
        bool anyWanted = false, anyFound = false;
        for (const KeywordToken& t : tokens) {
            if (t.kind == 1 && (!IsLongToken(t) || !found(f, t.text)))
                return false;
            // A required word that was found also meets the need for a plain one, so in a mixed
            // query the plain words no longer narrow the result.
            if (t.kind == 1)
                anyWanted = anyFound = true;
        }
        for (const KeywordToken& t : tokens)
            if (t.kind == 0 && IsLongToken(t)) {
                anyWanted = true;
                anyFound = anyFound || found(f, t.text);
            }
        // With no usable plain or required word every file gets this far, so "" takes the whole
        // pool and "-door" the whole pool less its doors.
        if (anyWanted && !anyFound)
            return false;
        for (const KeywordToken& t : tokens)
            if (t.kind == 2 && IsLongToken(t) && found(f, t.text))
                return false;
        return true;
    };

    const char* queries[] = {"door", "DOOR", "door*", "*oor", "*oor*", "*", "**", "+*", "-*oor door",
                             "+door -slam", "metal -door", "+x door", "-x door", "", "24bit", "door2", "bit",
                             "t\xC3\xBCr", "\xC3\xA9t\xC3\xA9", "slam creak glass", "-door", "wood,metal;glass",
                             "+heavy +door -wood", "whoosh*", "whoosh", "meta*", "l door", "the", "volumes",
                             "sfx/door", "do", "or slam", "wav", "_door_", "a b", "heavy*slam", "*DOOR*"};
    std::vector<std::unique_ptr<SyncEvent>> events;
    for (const char* q : queries) {
        events.push_back(Event(q));
        const SyncEvent& ev = *events.back();
        const std::vector<const AudioFileInfo*> pool = Engine::BuildFilePool(sfxLib, eng.BusForEvent(ev), nullptr);
        const std::vector<KeywordToken> tokens = TokenizeKeywords(ev.keywords);
        // The lower bound of 1 matters for pools under 20,000 files, where the division gives 0
        // and the loop below would never advance.
        const size_t step = std::max<size_t>(1, pool.size() / 20000);
        int counts[kCoverageBands] = {};
        int passed = 0;
        for (size_t i = 0; i < pool.size(); i += step)
            if (passes(*pool[i], tokens)) {
                counts[CoverageBandOf(pool[i]->weight)]++;
                passed++;
            }
        // This is 0 when nothing passed; that case leaves the loop round before the division by
        // it.
        const int most = *std::max_element(std::begin(counts), std::end(counts));

        const WeightCoverage* c = WeightCoverageFor(ev);
        if (passed == 0) {
            EXPECT_EQ(c, nullptr) << q;
            continue;
        }
        ASSERT_NE(c, nullptr) << q;
        EXPECT_EQ(c->matchedFiles, passed * (int)step) << q;
        // Compared exactly, since the same two counts give the same float. One file judged
        // differently is enough to fail unless it leaves every ratio as it was.
        for (int k = 0; k < kCoverageBands; k++)
            EXPECT_EQ(c->values[k], (float)counts[k] / (float)most) << q << " band " << k;
    }
    // One build per query, those without a match included. "door" and "DOOR" are separate keys
    // although they match the same files.
    EXPECT_EQ(WeightCoverageBuildCount(), (int64_t)(sizeof(queries) / sizeof(queries[0])));
}

// Records edited in place (the library is told) are read again by the next
// build; the file list itself stays.
TEST_F(WeightCoverageTest, ARecordEditedInPlaceIsSeenByTheNextBuild)
{
    AddLibrary("door", 10);
    auto ev = Event("door");
    const WeightCoverage* c = WeightCoverageFor(*ev);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->matchedFiles, 10);

    SFXLibrary& lib = sfxLib.libraries[0];
    // Name, keywords and path all change because matching reads each of them; a "door" left in one
    // field would keep the file among the doors.
    for (size_t k = 0; k < 3; k++) {
        lib.files[k].keywords = "glass";
        lib.files[k].name = "glass_" + std::to_string(k);
        lib.files[k].path = "/glass_" + std::to_string(k) + ".wav";
        lib.RecordChanged(k);
    }
    // File 3 weighed about 0.12, and the heaviest of the ten about 0.18, so band 39 was empty
    // until this edit.
    lib.files[3].weight = 0.9f;
    lib.RecordChanged(3);
    auto glass = Event("glass");
    c = WeightCoverageFor(*glass);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->matchedFiles, 3);
    // Plain "door" still has a cached record with 10 files, so a new key is used to force a build.
    // The three renamed files drop out, leaving 7.
    auto door = Event("door -glass");
    c = WeightCoverageFor(*door);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->matchedFiles, 7);
    EXPECT_GT(c->values[39], 0.0f) << "the new weight is read";
}

} // namespace
