#include "casting/CastPass.h"
#include "casting/CastReasons.h"

#include "library/LibraryState.h"
#include "model/Engine.h"
#include "tests/casting/CastFixtures.h"
#include "tests/support/SeamPins.h"
#include "tests/support/SyntheticLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using CastFixtures::LayersOf;

namespace {

// The keyword tier of a library file for a query.
uint8_t TierOf(const AudioFileInfo& f, const std::vector<KeywordToken>& tokens)
{
    const KeywordMatch m = MatchKeywords(KeywordFields{f.name, f.path, f.description, f.keywords}, tokens);
    return m.value < 0.0f ? 0 : m.tier;
}

int PositiveWords(const std::vector<KeywordToken>& tokens)
{
    int n = 0;
    for (const KeywordToken& t : tokens)
        n += t.kind != 2 && IsLongToken(t);
    return n;
}

const AudioFileInfo* FileOf(const LibraryState& lib, const std::string& path)
{
    for (const SFXLibrary& l : lib.libraries)
        for (const AudioFileInfo& f : l.files)
            if (f.path == path)
                return &f;
    return nullptr;
}

enum class Drawn { Default, Low, High, Ramp };

SyncEvent TierEvent(ShapeType shape, const char* words, Drawn drawn)
{
    const float duration = shape == ShapeType::Spot ? 1.0f : 4.0f;
    SyncEvent ev = CastFixtures::Event(shape, 2.0f, duration, 0.8f, 0.5f, words);
    for (int i = 0; i < kCurvePoints; i++) {
        const float x = (float)i / (float)(kCurvePoints - 1);
        ev.weight[(size_t)i] = drawn == Drawn::Low    ? 0.15f
                               : drawn == Drawn::High ? 0.85f
                               : drawn == Drawn::Ramp ? 0.1f + 0.8f * x
                                                      : 0.5f;
    }
    return ev;
}

struct Cast {
    std::vector<const ResultBlock*> keyword; // layers chosen from the words
    std::vector<const ResultBlock*> support;
};

Cast Layers(const Engine& e)
{
    Cast c;
    for (const ResultBlock* r : LayersOf(e, 0)) {
        if (r->support)
            c.support.push_back(r);
        else if (!r->sketch && !r->filepath.empty())
            c.keyword.push_back(r);
    }
    return c;
}

// The tier rule over a cast: a layer's file is of a lower tier than some
// file the layer could have taken only when every file of the higher tiers
// is out of reach (banned, or played by the event already). Returns the
// first layer that breaks it, empty when none does.
std::string FirstLayerBelowItsTier(const Engine& e, const LibraryState& lib, const Cast& c,
                                   const std::vector<KeywordToken>& tokens)
{
    std::set<std::string> used;
    for (const ResultBlock* r : LayersOf(e, 0))
        used.insert(r->filepath);
    for (const ResultBlock* r : c.keyword) {
        const AudioFileInfo* f = FileOf(lib, r->filepath);
        if (!f)
            return r->filepath + " (not in the library)";
        const uint8_t mine = TierOf(*f, tokens);
        for (const SFXLibrary& l : lib.libraries)
            for (const AudioFileInfo& o : l.files)
                if (TierOf(o, tokens) > mine && !used.count(o.path) && !e.IsBannedInfo(o))
                    return r->name + " (tier " + std::to_string(mine) + ") while " + o.name + " (tier " +
                           std::to_string(TierOf(o, tokens)) + ") was left";
    }
    return std::string();
}

} // namespace

// A library named the UCS way, where "slam" is a synonym of the metal,
// rock, wood, plastic and latch categories, and the door slams are light.
// Spot, Bloom, Contour and Fill events with the words of a user, at the
// default weight and drawn light, heavy and as a ramp: every layer cast from
// the words is a file that matches every one of them while such a file is
// left; support layers are counted apart.
TEST(KeywordTiers, LayersComeFromFilesMatchingEveryWord)
{
    SeamPins::Clocks clocks;
    LibraryState lib;
    lib.libraries.push_back(SyntheticLibrary::UcsLibrary());
    const ShapeType shapes[] = {ShapeType::Spot, ShapeType::Bloom, ShapeType::Contour, ShapeType::Fill};
    const char* queries[] = {"door slam", "glass break", "metal impact", "wind"};
    const Drawn weights[] = {Drawn::Default, Drawn::Low, Drawn::High, Drawn::Ramp};
    int supportSeen = 0, casts = 0;
    for (ShapeType shape : shapes)
        for (const char* q : queries)
            for (Drawn drawn : weights) {
                const std::string what = std::string(ShapeName(shape)) + " '" + q + "' weight " +
                                         std::to_string((int)drawn);
                Engine e;
                e.variationSeed = 5;
                e.totalDuration = 20.0f;
                e.events.push_back(TierEvent(shape, q, drawn));
                e.Render(lib, -1, -1.0f, -1.0f, false, true, 0);
                const Cast c = Layers(e);
                const std::vector<KeywordToken> tokens = TokenizeKeywords(q);
                ASSERT_FALSE(c.keyword.empty()) << what;
                // The first layer is always of the full tier: the library holds such files.
                const AudioFileInfo* first = FileOf(lib, c.keyword[0]->filepath);
                ASSERT_NE(first, nullptr) << what;
                EXPECT_EQ(TierOwnWords(TierOf(*first, tokens)), PositiveWords(tokens)) << what << ": " << first->name;
                EXPECT_EQ(FirstLayerBelowItsTier(e, lib, c, tokens), "") << what;
                if (!c.support.empty()) {
                    EXPECT_EQ(shape, ShapeType::Spot) << what; // only Spot events get support layers
                }
                supportSeen += (int)c.support.size();
                casts++;
            }
    EXPECT_EQ(casts, 64);
    EXPECT_GT(supportSeen, 0); // the light door slams leave the default weight to a support layer
}

// The same casts repeat for the same seed.
TEST(KeywordTiers, ACastRepeatsForItsSeed)
{
    LibraryState lib;
    lib.libraries.push_back(SyntheticLibrary::UcsLibrary());
    auto cast = [&lib](ShapeType shape) {
        SeamPins::Clocks clocks;
        Engine e;
        e.variationSeed = 9;
        e.totalDuration = 20.0f;
        e.events.push_back(TierEvent(shape, "door slam", Drawn::Default));
        e.Render(lib, -1, -1.0f, -1.0f, false, true, 0);
        std::vector<std::string> paths;
        for (const ResultBlock* r : LayersOf(e, 0))
            paths.push_back(r->filepath + "@" + std::to_string(r->sourceOffset));
        return paths;
    };
    for (ShapeType shape : {ShapeType::Spot, ShapeType::Bloom, ShapeType::Fill}) {
        EXPECT_EQ(cast(shape), cast(shape)) << ShapeName(shape);
    }
}

// With no file of the full tier left (all banned), a layer takes the next
// tier: the files matching one of the words in their own texts before those
// matching it only as a UCS synonym. With no file matching any word, the
// widened searches without the words still cast every layer, and a Fill's
// layers stay without a file, as before.
TEST(KeywordTiers, WithoutTheBestTierTheNextOneAndThenTheWidenedSearch)
{
    LibraryState lib;
    lib.libraries.push_back(SyntheticLibrary::UcsLibrary());
    const std::vector<KeywordToken> tokens = TokenizeKeywords("door slam");
    struct Case {
        ShapeType shape;
        const char* words;
        int banFrom; // ban files whose own words reach this many (0 bans none)
    };
    const Case cases[] = {
        {ShapeType::Spot, "door slam", 2},    {ShapeType::Bloom, "door slam", 2}, {ShapeType::Fill, "door slam", 2},
        {ShapeType::Spot, "door slam", 1},    {ShapeType::Contour, "door slam", 1},
        {ShapeType::Spot, "zeppelin", 0},     {ShapeType::Bloom, "zeppelin", 0},  {ShapeType::Fill, "zeppelin", 0},
    };
    for (const Case& c : cases) {
        SeamPins::Clocks clocks;
        const std::string what = std::string(ShapeName(c.shape)) + " '" + c.words + "' ban " + std::to_string(c.banFrom);
        Engine e;
        e.variationSeed = 3;
        e.totalDuration = 20.0f;
        const std::vector<KeywordToken> query = TokenizeKeywords(c.words);
        if (c.banFrom > 0)
            for (const AudioFileInfo& f : lib.libraries[0].files)
                if (TierOwnWords(TierOf(f, query)) >= c.banFrom)
                    e.BanFile(f.path, f.fileId);
        e.events.push_back(TierEvent(c.shape, c.words, Drawn::Default));
        e.Render(lib, -1, -1.0f, -1.0f, false, true, 0);
        const Cast cast = Layers(e);
        if (c.banFrom == 0 && c.shape == ShapeType::Fill) {
            // A Fill has no widened search: its layers stay without a file.
            ASSERT_FALSE(LayersOf(e, 0).empty()) << what;
            for (const ResultBlock* r : LayersOf(e, 0)) {
                EXPECT_EQ(r->name, "(no match)") << what;
            }
            continue;
        }
        ASSERT_FALSE(cast.keyword.empty()) << what;
        for (const ResultBlock* r : cast.keyword) {
            EXPECT_FALSE(e.IsBannedInfo(*FileOf(lib, r->filepath))) << what << ": " << r->name;
        }
        if (c.banFrom > 0) {
            EXPECT_EQ(FirstLayerBelowItsTier(e, lib, cast, query), "") << what;
        }
        if (c.banFrom == 2) {
            // Doors that do not slam before the metal impacts that slam only as a synonym.
            const AudioFileInfo* first = FileOf(lib, cast.keyword[0]->filepath);
            EXPECT_EQ(TierOf(*first, query), 0x10) << what << ": " << first->name;
        }
        if (c.shape == ShapeType::Spot) {
            EXPECT_EQ(cast.keyword.size(), 3u) << what; // peak 0.8: three layers, each found
        }
    }
}

// Why each file was used or passed over by the last cast of a "door slam"
// Spot at the default weight: the door slams it plays, the support layer
// chosen by weight and character, a metal impact that slams only as a
// synonym, a door slam too light for what the layers took, a door that does
// not slam.
TEST(KeywordTiers, ReasonsForEachFile)
{
    SeamPins::Clocks clocks;
    LibraryState lib;
    lib.libraries.push_back(SyntheticLibrary::UcsLibrary());
    Engine e;
    e.variationSeed = 5;
    e.totalDuration = 20.0f;
    SyncEvent ev = TierEvent(ShapeType::Spot, "door slam", Drawn::Default);
    ev.intensity.fill(0.3f); // two layers: one door slam is left over
    e.events.push_back(ev);
    e.Render(lib, -1, -1.0f, -1.0f, false, true, 0);
    const CastReasons reasons = MakeCastReasons(e, lib, 0);
    const Cast cast = Layers(e);
    ASSERT_EQ(cast.keyword.size(), 2u);
    ASSERT_EQ(cast.support.size(), 1u);

    std::set<std::string> used;
    for (const ResultBlock* r : LayersOf(e, 0))
        used.insert(r->filepath);
    const std::pair<const char*, const char*> passedOver[] = {
        {"METLImpt_Metal Clang Pipe Hit", "matches 'slam' only as a UCS synonym of METLImpt"},
        {"WOODImpt_Wood Impact Knock", "matches 'slam' only as a UCS synonym of WOODImpt"},
        {"DOORWood_Wood Door Open Creak", "does not match 'slam'"},
        {"Crowd Murmur Hall", "does not match 'door'"},
    };
    int usedNotes = 0, weightNotes = 0;
    for (const AudioFileInfo& f : lib.libraries[0].files) {
        const CastReasonNote n = CastReasonFor(reasons, f);
        if (used.count(f.path)) {
            EXPECT_TRUE(n.used) << f.name;
            usedNotes++;
            if (f.path == cast.support[0]->filepath) {
                EXPECT_EQ(n.text, "support layer (weight and character)");
            } else {
                EXPECT_EQ(n.text.rfind("used, layer ", 0), 0u) << n.text;
            }
            continue;
        }
        EXPECT_FALSE(n.used) << f.name;
        for (const auto& [name, text] : passedOver)
            if (f.name == name) {
                EXPECT_EQ(n.text, text);
            }
        if (n.text.rfind("Weight ", 0) == 0)
            weightNotes++;
    }
    EXPECT_EQ(usedNotes, 3);
    // The lightest door slam, passed over for one nearer the wanted weight.
    const AudioFileInfo* heavy = nullptr;
    for (const AudioFileInfo& f : lib.libraries[0].files)
        if (f.name == "DOORWood_Wood Door Slam Heavy")
            heavy = &f;
    ASSERT_NE(heavy, nullptr);
    if (!used.count(heavy->path)) {
        char want[64];
        std::snprintf(want, sizeof(want), "Weight %.2f, layer wants 0.50", heavy->weight);
        EXPECT_EQ(CastReasonFor(reasons, *heavy).text, want);
        EXPECT_GE(weightNotes, 1);
    }
}
