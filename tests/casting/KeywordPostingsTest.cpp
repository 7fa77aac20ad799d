#include "casting/KeywordPostings.h"
#include "library/AudioFileInfo.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "tests/casting/CastFixtures.h"
#include "tests/support/SeamPins.h"
#include "tests/support/SyntheticLibrary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<float> ScannedValues(const std::vector<const AudioFileInfo*>& pool, const std::vector<KeywordToken>& tokens)
{
    std::vector<float> out;
    for (const AudioFileInfo* f : pool)
        out.push_back(KeywordValue(KeywordFields{f->name, f->path, f->description, f->keywords}, tokens));
    return out;
}

// Texts where a word's ends touch digits, underscores, other punctuation,
// non-ASCII bytes, other letters, or where a word is cut by a digit.
void AddAwkwardRecords(SyntheticLibrary::Builder& b)
{
    b.Add("DOOR_slam01", "door2 metal;heavy", "a Door, creaking");
    b.Add("doorway", "doors", "backdoor");
    b.Add("Metal\xC3\xA9glass", "caf\xC3\xA9 glass", "");
    b.Add("wood-door", "", "HEAVY metal door");
    b.Add("x", "do or", "d oor");
    b.Add("Heavy Heavy heavy", "heavy", "heavy");
    // Words beside the bytes just outside the letters ('@' '[' '`' '{'),
    // bytes that are letters but for their top bit, long runs of other
    // characters, a word that ends its text.
    b.Add("@door[metal`glass{wood", "Z@a`Door{\xC1\xE1", "\xC1" "door" "\xDA\xFA" "\xC4oor");
    b.Add(std::string(60, '-') + "door", std::string(14, '.') + "doorway" + std::string(40, ' ') + "metalglass",
          std::string(62, '_') + "heavymetal" + std::string(60, '9') + "Wood");
}

} // namespace

// The index's values are those of a scan over every query shape the index
// takes: plain, required and excluded words, case, repeats, short words, a
// query matching nothing, and texts whose words touch other characters.
TEST(KeywordPostings, SameValuesAsTheTextScan)
{
    SyntheticLibrary::Builder a("Gen");
    AddAwkwardRecords(a);
    a.Generate(3000, 5);
    SyntheticLibrary::Builder b("Other", "/other");
    b.Generate(500, 9);
    AddAwkwardRecords(b);
    LibraryState lib;
    lib.libraries.push_back(a.Build());
    lib.libraries.push_back(b.Build());

    // Both libraries, out of order and with gaps, as bus and folder pools are.
    std::vector<const AudioFileInfo*> pool;
    for (size_t i = 0; i < lib.libraries[1].files.size(); i += 2)
        pool.push_back(&lib.libraries[1].files[i]);
    for (size_t i = 0; i < lib.libraries[0].files.size(); i++)
        if (i % 7 != 3)
            pool.push_back(&lib.libraries[0].files[i]);

    const char* queries[] = {
        "door",           "DOOR slam",        "+door -wood",      "metal -glass",   "+heavy +metal",
        "door door",      "a door",           "+a door",          "-a door",        "nothingmatches",
        "+nothingmatches door", "-nothingmatches", "glass caf",  "do or",           "slam heavy wood -interior",
        "Whoosh;Close,big", "heavymetal wood", "+metalglass doorway", "oor",
    };
    for (const char* q : queries) {
        const std::vector<KeywordToken> tokens = TokenizeKeywords(q);
        ASSERT_TRUE(KeywordPostings::CanAnswer(tokens)) << q;
        std::vector<float> got;
        ASSERT_TRUE(KeywordPostings::Fill(lib, pool, tokens, got)) << q;
        EXPECT_EQ(got, ScannedValues(pool, tokens)) << q;
    }
}

// Names in the UCS way put their category's synonyms into the keywords; a
// word found only there is weaker, for the index as for the scan. Values and
// tiers match for plain pools, pools holding a record twice, and records
// changed in place (category words found through the synonyms count full).
TEST(KeywordPostings, SynonymWordsWeighTheSameAsInTheTextScan)
{
    SyntheticLibrary::Builder a("Gen");
    a.Generate(400, 17);
    AddAwkwardRecords(a);
    LibraryState lib;
    lib.libraries.push_back(SyntheticLibrary::UcsLibrary());
    lib.libraries.push_back(a.Build());
    std::vector<const AudioFileInfo*> pool;
    for (const SFXLibrary& l : lib.libraries)
        for (const AudioFileInfo& f : l.files)
            pool.push_back(&f);
    std::vector<const AudioFileInfo*> twice = pool;
    twice.push_back(pool[1]);
    twice.push_back(pool[8]);

    const char* queries[] = {"door slam", "slam", "metal impact", "glass break", "wind", "door", "+slam -metal",
                             "doors", "impact glass", "window", "slam door heavy", "Clang"};
    for (int round = 0; round < 2; round++) {
        for (const char* q : queries) {
            const std::vector<KeywordToken> tokens = TokenizeKeywords(q);
            for (const auto* p : {&pool, &twice}) {
                std::vector<float> got;
                PoolTiers tiers;
                ASSERT_TRUE(KeywordPostings::Fill(lib, *p, tokens, got, &tiers)) << q;
                TierSpread spread;
                for (size_t i = 0; i < p->size(); i++) {
                    const AudioFileInfo& f = *(*p)[i];
                    const KeywordMatch m = MatchKeywords(KeywordFields{f.name, f.path, f.description, f.keywords}, tokens);
                    EXPECT_EQ(got[i], m.value) << q << " " << f.name << " round " << round;
                    spread.See(m.value, m.tier);
                    if (tiers.mixed) {
                        ASSERT_EQ(tiers.of.size(), p->size());
                        EXPECT_EQ(tiers.of[i], m.tier) << q << " " << f.name << " round " << round;
                    }
                }
                EXPECT_EQ(tiers.mixed, spread.mixed) << q;
                if (std::strcmp(q, "door slam") == 0 || std::strcmp(q, "slam") == 0) {
                    EXPECT_TRUE(tiers.mixed) << q; // own words and synonyms
                }
            }
        }
        // The metal plate gains "slam" of its own, the pipe loses its name.
        SFXLibrary& u = lib.libraries[0];
        for (uint32_t r = 0; r < u.files.size(); r++) {
            AudioFileInfo& f = u.files[r];
            if (f.name == "METLImpt_Metal Impact Heavy Plate") {
                f.description = "slam";
                u.RecordChanged(r);
            } else if (f.name == "METLImpt_Metal Clang Pipe Hit") {
                f.name = "Pipe";
                u.RecordChanged(r);
            }
        }
    }
    KeywordPostings::Clear();
}

// Words the index does not hold leave the query to the scan: wildcards, digits,
// punctuation inside a word; so do files that belong to no library given.
TEST(KeywordPostings, LeavesToTheScanWhatItCannotAnswer)
{
    SyntheticLibrary::Builder a("Gen");
    AddAwkwardRecords(a);
    LibraryState lib;
    lib.libraries.push_back(a.Build());
    std::vector<const AudioFileInfo*> pool = {&lib.libraries[0].files[0], &lib.libraries[0].files[1]};

    for (const char* q : {"door*", "*door", "door2", "door_slam", "caf\xC3\xA9", "+a1 door"}) {
        std::vector<float> out = {7.0f};
        const std::vector<KeywordToken> tokens = TokenizeKeywords(q);
        EXPECT_FALSE(KeywordPostings::Fill(lib, pool, tokens, out)) << q;
        EXPECT_EQ(out, std::vector<float>{7.0f}) << q;
    }
    std::string many;
    for (int i = 0; i < 16; i++)
        many += std::string("word") + (char)('a' + i) + " ";
    EXPECT_FALSE(KeywordPostings::CanAnswer(TokenizeKeywords(many.c_str())));

    AudioFileInfo stray = SyntheticLibrary::Record("/x", "door");
    pool.push_back(&stray);
    std::vector<float> out;
    EXPECT_FALSE(KeywordPostings::Fill(lib, pool, TokenizeKeywords("door"), out));
}

// A record rewritten in place and reported is read as it stands now; a new
// file list builds a new index.
TEST(KeywordPostings, SeesRecordsChangedAfterTheIndexWasBuilt)
{
    SyntheticLibrary::Builder a("Gen");
    a.Generate(200, 3);
    LibraryState lib;
    lib.libraries.push_back(a.Build());
    SFXLibrary& l = lib.libraries[0];
    auto poolOf = [&l] {
        std::vector<const AudioFileInfo*> pool;
        for (const AudioFileInfo& f : l.files)
            pool.push_back(&f);
        return pool;
    };
    const std::vector<KeywordToken> tokens = TokenizeKeywords("zeppelin -glass");
    std::vector<float> out;
    ASSERT_TRUE(KeywordPostings::Fill(lib, poolOf(), tokens, out));
    EXPECT_EQ(out, ScannedValues(poolOf(), tokens));

    l.files[10].name = "Blimp";
    l.files[10].path = "/gen/Blimp.wav";
    l.files[10].description.clear();
    l.files[10].keywords = "zeppelin";
    l.files[11].name = "Glass zeppelin";
    l.RecordChanged(10);
    l.RecordChanged(11);
    ASSERT_TRUE(KeywordPostings::Fill(lib, poolOf(), tokens, out));
    EXPECT_EQ(out[10], 50.0f * (2.0f / 3.0f));
    EXPECT_EQ(out[11], -1.0f);
    EXPECT_EQ(out, ScannedValues(poolOf(), tokens));

    l.files.push_back(SyntheticLibrary::Record("/gen", "zeppelin landing"));
    l.FilesChanged();
    ASSERT_TRUE(KeywordPostings::Fill(lib, poolOf(), tokens, out));
    EXPECT_EQ(out.back(), 50.0f);
    EXPECT_EQ(out, ScannedValues(poolOf(), tokens));
    KeywordPostings::Clear();
}

// A whole pass chooses the same files with the same
// offsets and gains whether the masks come from the index or from the texts.
TEST(KeywordPostings, CastPassesChooseTheSameLayersEitherWay)
{
    SyntheticLibrary::Builder a("Gen");
    AddAwkwardRecords(a);
    a.Generate(6000, 21);
    LibraryState lib;
    lib.libraries.push_back(a.Build());

    const ShapeType shapes[] = {ShapeType::Spot, ShapeType::Bloom, ShapeType::Contour, ShapeType::Fill,
                                ShapeType::Scatter};
    const char* words[] = {"door",       "metal -glass", "+heavy slam", "wind -wind", "*oor -metal",
                           "crowd fire", "DOOR",         "zeppelin",    "+a door",    "gravel2"};
    struct Layer {
        std::string path;
        float offset, start, gain;
    };
    std::vector<Layer> runs[2];
    for (int scan = 0; scan < 2; scan++) {
        SeamPins::Clocks clocks;
        KeywordPostings::Clear();
        KeywordPostings::g_declineAll = scan == 1;
        Engine e;
        e.variationSeed = 77;
        e.totalDuration = 200.0f;
        for (int i = 0; i < 40; i++) {
            SyncEvent ev = CastFixtures::Event(shapes[i % 5], 1.0f + 1.5f * (float)i, 2.0f, 0.9f,
                                               (float)(i % 7) / 6.0f, words[i % 10]);
            ev.spread = (float)(i % 3) / 2.0f;
            e.events.push_back(ev);
        }
        e.Render(lib, -1, -1.0f, -1.0f, false, false, 0);
        for (const ResultBlock& r : e.results) {
            runs[scan].push_back({r.filepath, r.sourceOffset, r.startTime, r.layerGain});
            for (const ScatterSource& s : r.scatterSources())
                runs[scan].push_back({s.filepath, 0.0f, 0.0f, 0.0f});
        }
    }
    KeywordPostings::g_declineAll = false;
    KeywordPostings::Clear();
    ASSERT_GT(runs[0].size(), 80u);
    ASSERT_EQ(runs[0].size(), runs[1].size());
    for (size_t i = 0; i < runs[0].size(); i++) {
        const Layer &x = runs[0][i], &y = runs[1][i];
        EXPECT_EQ(x.path, y.path) << "layer " << i;
        EXPECT_EQ(std::memcmp(&x.offset, &y.offset, sizeof(float)), 0) << "layer " << i;
        EXPECT_EQ(std::memcmp(&x.start, &y.start, sizeof(float)), 0) << "layer " << i;
        EXPECT_EQ(std::memcmp(&x.gain, &y.gain, sizeof(float)), 0) << "layer " << i;
    }
}

// A cast on a worker and a layer recast on the UI thread may both ask for the
// same library's index: each gets the scan's values.
TEST(KeywordPostings, TwoThreadsShareTheKeptIndexes)
{
    KeywordPostings::Clear();
    SyntheticLibrary::Builder a("Gen");
    a.Generate(2000, 13);
    LibraryState lib;
    lib.libraries.push_back(a.Build());
    std::vector<const AudioFileInfo*> pool;
    for (const AudioFileInfo& f : lib.libraries[0].files)
        pool.push_back(&f);
    const char* queries[2][3] = {{"door", "metal -glass", "+heavy wind"}, {"slam", "rain -close", "fire big"}};
    bool ok[2] = {true, true};
    auto run = [&](int t) {
        for (int round = 0; round < 20; round++) {
            if (t == 0 && round % 5 == 0)
                KeywordPostings::Clear();
            for (const char* q : queries[t]) {
                const std::vector<KeywordToken> tokens = TokenizeKeywords(q);
                std::vector<float> got;
                ok[t] = ok[t] && KeywordPostings::Fill(lib, pool, tokens, got) && got == ScannedValues(pool, tokens);
            }
        }
    };
    std::thread other(run, 1);
    run(0);
    other.join();
    EXPECT_TRUE(ok[0]);
    EXPECT_TRUE(ok[1]);
    KeywordPostings::Clear();
}

// Where the pool's files sit is kept per pool: a pool whose storage is reused
// for other files, one that holds a record twice, and the exclusion mask made
// from the files the words touch all give the scan's values.
TEST(KeywordPostings, KeptPoolPlacesFollowThePool)
{
    KeywordPostings::Clear();
    SyntheticLibrary::Builder a("Gen");
    AddAwkwardRecords(a);
    a.Generate(1500, 4);
    LibraryState lib;
    lib.libraries.push_back(a.Build());
    const std::vector<AudioFileInfo>& files = lib.libraries[0].files;
    const std::vector<KeywordToken> tokens = TokenizeKeywords("door -metal heavy");

    auto excludedAsScanned = [&lib](const std::vector<const AudioFileInfo*>& pool,
                                    const std::vector<KeywordToken>& query) {
        Engine e;
        const std::vector<uint8_t>& out = e.EnsureExclusionMask(pool, query, &lib);
        const std::vector<float> scanned = ScannedValues(pool, ExcludedWordsOf(query));
        size_t excluded = 0;
        for (size_t i = 0; i < pool.size(); i++) {
            if ((out[i] != 0) != (scanned[i] < 0.0f))
                return false;
            excluded += out[i];
        }
        return out.size() == pool.size() && excluded > 0;
    };

    std::vector<const AudioFileInfo*> pool;
    for (size_t i = 0; i < files.size(); i += 2)
        pool.push_back(&files[i]);
    std::vector<float> got;
    ASSERT_TRUE(KeywordPostings::Fill(lib, pool, tokens, got));
    EXPECT_EQ(got, ScannedValues(pool, tokens));
    EXPECT_TRUE(excludedAsScanned(pool, tokens));

    // The same storage and size, other files.
    for (size_t k = 0; k < pool.size(); k++)
        pool[k] = &files[2 * k + 1];
    ASSERT_TRUE(KeywordPostings::Fill(lib, pool, tokens, got));
    EXPECT_EQ(got, ScannedValues(pool, tokens));
    EXPECT_TRUE(excludedAsScanned(pool, tokens));

    // A record twice, and one of them changed in place since.
    pool.push_back(pool[3]);
    pool.push_back(&files[0]);
    lib.libraries[0].files[0].keywords = "heavy door metal";
    lib.libraries[0].RecordChanged(0);
    ASSERT_TRUE(KeywordPostings::Fill(lib, pool, tokens, got));
    EXPECT_EQ(got, ScannedValues(pool, tokens));
    EXPECT_TRUE(excludedAsScanned(pool, tokens));
    KeywordPostings::Clear();
}
