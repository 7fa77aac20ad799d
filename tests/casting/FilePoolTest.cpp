#include "casting/Candidates.h"
#include "casting/CharCalibration.h"
#include "casting/ScoreFile.h"
#include "library/LibraryState.h"
#include "library/MultiMonoAssembly.h"
#include "model/Engine.h"
#include "platform/FloatOrder.h"
#include "tests/support/SyntheticLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::vector<std::string> Names(const std::vector<const AudioFileInfo*>& pool)
{
    std::vector<std::string> out;
    for (const AudioFileInfo* f : pool)
        out.push_back(f->name);
    return out;
}

struct FilePoolTest : ::testing::Test {
    void TearDown() override
    {
        sfxLib.libraries.clear();
        MultiMonoAssembly::Reg().byPath.clear();
        g_charCalib.Publish(std::make_shared<CharCalibration>());
    }
};

} // namespace

TEST_F(FilePoolTest, FiltersBusesEarlierNamesAndOneEntryPerSet)
{
    SyntheticLibrary::Builder foley("Foley");
    foley.AddSet("Rain Roof", 6).Add("Step");
    foley.Bus(1);
    SyntheticLibrary::Builder amb("Ambience");
    amb.Add("Wind");
    SyntheticLibrary::Builder renamed("New");
    renamed.Add("Hum");
    renamed.PreviousName("Old");
    SyntheticLibrary::Builder off("Off");
    off.Add("Never");
    off.Include(false);
    sfxLib.libraries.push_back(foley.Build());
    sfxLib.libraries.push_back(amb.Build());
    sfxLib.libraries.push_back(renamed.Build());
    sfxLib.libraries.push_back(off.Build());

    struct Case { int bus; const char* filter; std::vector<std::string> want; } cases[] = {
        {-1, nullptr, {"Rain Roof.L", "Step", "Wind", "Hum"}},
        {-1, "", {"Rain Roof.L", "Step", "Wind", "Hum"}},
        {1, " Foley , ,Ambience", {"Rain Roof.L", "Step", "Wind"}},
        {0, "Foley", {}},                // Foley belongs to bus 1
        {-1, "Old", {"Hum"}},            // a name before the rename still matches
        {-1, "foley", {}},               // names compare with case
        {-1, "  ,", {}},                 // only blanks and empty items
        {-1, "Off", {}},                 // not included
        {-1, "~none~", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Names(Engine::BuildFilePool(sfxLib, c.bus, c.filter)), c.want)
            << c.bus << " / " << (c.filter ? c.filter : "(none)");
}

// A set is one sound: banning a member bans and mutes all of it, unbanning
// any member lifts all of it, and mutes stay until the user lifts them.
TEST_F(FilePoolTest, BansCoverTheWholeMultichannelSet)
{
    SyntheticLibrary::Builder b("Foley");
    b.AddSet("Rain Roof", 6).Add("Step");
    sfxLib.libraries.push_back(b.Build());
    const std::vector<AudioFileInfo>& files = sfxLib.libraries[0].files;

    Engine e;
    for (int i : {0, 3, 6}) {
        ResultBlock r;
        r.filepath = files[(size_t)i].path;
        e.results.push_back(r);
    }
    e.BanFile(files[2].path, "00000000000000aa");
    ASSERT_EQ(e.bannedFiles.size(), 6u);
    EXPECT_EQ(e.bannedFileIds.size(), 6u);
    EXPECT_EQ(e.bannedFiles[0], files[2].path);
    EXPECT_EQ(e.bannedFileIds[0], "00000000000000aa");
    for (int i = 0; i < 6; i++)
        EXPECT_TRUE(e.IsBannedInfo(files[(size_t)i])) << i;
    EXPECT_FALSE(e.IsBannedInfo(files[6]));
    EXPECT_TRUE(e.results[0].muted);
    EXPECT_TRUE(e.results[1].muted);
    EXPECT_FALSE(e.results[2].muted);

    e.BanFile(files[4].path, ""); // already banned through its set: nothing added
    EXPECT_EQ(e.bannedFiles.size(), 6u);

    e.UnbanFile(files[5].path);
    EXPECT_TRUE(e.bannedFiles.empty());
    EXPECT_TRUE(e.bannedFileIds.empty());
    EXPECT_FALSE(e.IsBannedInfo(files[0]));
    EXPECT_TRUE(e.results[0].muted);

    // A banned id matches a file under any path; an empty id matches nothing.
    AudioFileInfo moved = files[6];
    e.bannedFiles = {"/elsewhere.wav", "/other.wav"};
    e.bannedFileIds = {"", "0123456789abcdef"};
    EXPECT_FALSE(e.IsBannedInfo(moved));
    moved.fileId = "0123456789abcdef";
    EXPECT_TRUE(e.IsBannedInfo(moved));
}

TEST_F(FilePoolTest, CalibrationNeedsEnoughFilesAndFollowsTheLibrarySet)
{
    auto library = [](const char* name, int files, int withAttack) {
        SyntheticLibrary::Builder b(name);
        for (int i = 0; i < files; i++) {
            AudioFileInfo& f = b.Add("f" + std::to_string(i));
            f.crestDb = (float)i;
            f.flux = 0.01f * (float)i;
            f.attackTime = i < withAttack ? 0.001f * (float)(i + 1) : 0.0f;
        }
        return b.Build();
    };
    std::vector<SFXLibrary> libs;
    libs.push_back(library("A", 63, 63));
    BuildCharCalibration(libs);
    auto c = g_charCalib.Load();
    EXPECT_FALSE(c->valid);
    EXPECT_FALSE(c->attackValid);
    EXPECT_NE(c->signature, 0u);

    libs[0] = library("A", 64, 63);
    BuildCharCalibration(libs);
    c = g_charCalib.Load();
    EXPECT_TRUE(c->valid);
    EXPECT_FALSE(c->attackValid);
    EXPECT_EQ(c->crest[0], 0.0f);
    EXPECT_EQ(c->crest[128], 63.0f);
    EXPECT_EQ(c->crest[64], 31.0f); // int(64 / 128 * 63)
    EXPECT_EQ(c->attack[128], 0.0f);

    libs[0] = library("A", 64, 64);
    BuildCharCalibration(libs);
    EXPECT_EQ(g_charCalib.Load(), c); // same names and counts: tables kept
    libs[0].name = "B";
    BuildCharCalibration(libs);
    c = g_charCalib.Load();
    EXPECT_TRUE(c->attackValid);
    EXPECT_FLOAT_EQ(c->attack[128], 0.064f);

    // An excluded library does not count.
    libs[0].include = false;
    libs.push_back(library("C", 10, 10));
    BuildCharCalibration(libs);
    EXPECT_FALSE(g_charCalib.Load()->valid);

    // Ranks against the table.
    float t[129];
    for (int i = 0; i < 129; i++) t[i] = (float)i;
    struct Case { float x, want; } cases[] = {
        {-5.0f, 0.0f}, {0.0f, 0.0f}, {0.5f, 1.0f / 128.0f}, {64.0f, 0.5f}, {128.0f, 1.0f}, {1e9f, 1.0f},
        {NAN, 0.0f},
    };
    for (const Case& cs : cases)
        EXPECT_FLOAT_EQ(CalibrationRank(t, cs.x), cs.want) << cs.x;

    // The indexed rank must equal the plain one on spread, clustered and
    // repeated tables, for values on, between and outside the entries.
    uint32_t s = 3;
    auto next = [&s] { s = s * 1664525u + 1013904223u; return (float)(s >> 8) / 16777216.0f; };
    for (int shape = 0; shape < 4; shape++) {
        std::vector<float> v(129);
        for (float& x : v) {
            const float u = next();
            x = shape == 0 ? 30.0f * u : shape == 1 ? u * u * u * u : shape == 2 ? std::floor(4.0f * u) : 1e-3f * u;
        }
        std::sort(v.begin(), v.end());
        CharCalibration::Index index;
        BuildCalibrationIndex(v.data(), index);
        for (int k = 0; k < 5000; k++) {
            float x = k < 129 ? v[(size_t)k] : v[0] + (v[128] - v[0]) * (1.2f * next() - 0.1f);
            ASSERT_EQ(CalibrationRank(v.data(), index, x), CalibrationRank(v.data(), x)) << shape << " " << x;
        }
    }
}

// A file whose crest factor is low for this library, though high on the
// fixed scale, reads as soft once the library is calibrated.
TEST_F(FilePoolTest, CalibrationChangesTheCharacterScore)
{
    SyntheticLibrary::Builder b("Loud");
    for (int i = 0; i < 100; i++) {
        AudioFileInfo& f = b.Add("f" + std::to_string(i));
        f.crestDb = 20.0f + 0.2f * (float)i;
        f.flux = 0.0f; // rank 0 either way
    }
    std::vector<SFXLibrary> libs;
    libs.push_back(b.Build());
    AudioFileInfo probe = libs[0].files[0];
    const float loudFixed = ScoreFile(probe, -1.0f, 1.0f, ShapeType::Spot, {}, 1.0f, nullptr, -1.0f, 0, nullptr);
    BuildCharCalibration(libs);
    const float loudCalibrated = ScoreFile(probe, -1.0f, 1.0f, ShapeType::Spot, {}, 1.0f, nullptr, -1.0f, 0, nullptr);
    EXPECT_NEAR(loudFixed - loudCalibrated, 22.0f * 0.4f, 0.01f); // Q from 1 to 0
}

// The search reads bans and the calibration on the UI thread while a cast
// on a job thread replaces them; under ThreadSanitizer this shows the guards.
TEST_F(FilePoolTest, BansAndCalibrationChangeWhileAnotherThreadScores)
{
    SyntheticLibrary::Builder b("Gen");
    sfxLib.libraries.push_back(b.Generate(300, 5).Build());
    const std::vector<const AudioFileInfo*> pool = Engine::BuildFilePool(sfxLib, -1, nullptr);
    Engine e;
    std::atomic<bool> stop{false};
    std::thread caster([&] {
        while (!stop.load()) {
            BuildCharCalibration(sfxLib.libraries);
            g_charCalib.Publish(std::make_shared<CharCalibration>());
            (void)e.FindCandidates(pool, 0.5f, 1.0f, ShapeType::Spot, {}, 16, 0.5f, nullptr, -1.0f, 0);
        }
    });
    for (int i = 0; i < 200; i++) {
        const AudioFileInfo& f = *pool[(size_t)i % pool.size()];
        e.BanFile(f.path, f.fileId);
        (void)ScoreFile(f, -1.0f, 1.0f, ShapeType::Spot, {}, 0.5f, nullptr, -1.0f, 0, nullptr);
        EXPECT_TRUE(e.IsBannedInfo(f));
        e.UnbanFile(f.path);
    }
    stop.store(true);
    caster.join();
    EXPECT_TRUE(e.bannedFiles.empty());
}

TEST_F(FilePoolTest, ResultsSortByStartWithNanLast)
{
    Engine e;
    for (float t : {2.0f, NAN, 1.0f, 3.0f}) {
        ResultBlock r;
        r.startTime = t;
        e.results.push_back(r);
    }
    e.SortResultByStart();
    EXPECT_EQ(e.results[0].startTime, 1.0f);
    EXPECT_EQ(e.results[2].startTime, 3.0f);
    EXPECT_TRUE(std::isnan(e.results[3].startTime));
}

// Many layers, starts repeated and NaN, uids out of order and repeated, in
// several shuffles: the order is the stable sort's by start then uid, and
// every layer keeps its own fields.
TEST_F(FilePoolTest, ResultsSortByStartMovesEachLayerToTheStableSortsPlace)
{
    const float starts[] = {4.0f, 1.0f, NAN, 1.0f, 0.0f, -0.0f, 2.5f, 4.0f, INFINITY, 1.0f};
    for (uint32_t seed : {1u, 7u, 12345u}) {
        Engine e;
        uint32_t r = seed;
        auto next = [&r] { return (r = r * 1664525u + 1013904223u) >> 8; };
        for (int i = 0; i < 300; i++) {
            ResultBlock b;
            b.startTime = starts[next() % std::size(starts)];
            b.uid = (int32_t)(next() % 40); // repeats: equal keys keep their order
            b.name = "layer " + std::to_string(i);
            b.eventIdx = i;
            e.results.push_back(b);
        }
        LayerList want(e.results.begin(), e.results.end());
        std::stable_sort(want.begin(), want.end(), [](const ResultBlock& a, const ResultBlock& b) {
            if (Num::LessNanLast(a.startTime, b.startTime))
                return true;
            if (Num::LessNanLast(b.startTime, a.startTime))
                return false;
            return a.uid < b.uid;
        });
        const ResultBlock* storage = &e.results.View()[0];
        e.SortResultByStart();
        EXPECT_EQ(&e.results.View()[0], storage) << seed;
        ASSERT_EQ(e.results.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(e.results[i].name, want[i].name) << seed << " #" << i;
            EXPECT_EQ(e.results[i].eventIdx, want[i].eventIdx) << seed << " #" << i;
        }
    }
}
