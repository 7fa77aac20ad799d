/*
 * Checks how an event marked as alloy is cast into a single block of four parts: low in the block
 * itself, then mid, high and the shape part (env). Most tests build a small synthetic library,
 * push events into an Engine, run one render and read back the block it left for the event. The
 * rules behind the cast (role weights, names, seeds, source regions) are also called directly with
 * tables of inputs. Files land in parts by choice of the cast, so the checks state relations
 * between parts rather than fixed files.
 */
#include "casting/AlloyCast.h"

#include "casting/CastPass.h"
#include "casting/KeywordQuery.h"
#include "library/AudioFileInfo.h"
#include "library/LibraryState.h"
#include "library/MultiMonoAssembly.h"
#include "model/Engine.h"
#include "tests/casting/CastFixtures.h"
#include "tests/casting/SourceFixtures.h"
#include "tests/support/SeamPins.h"
#include "tests/support/SyntheticLibrary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

using CastFixtures::Event;
using CastFixtures::LayersOf;

namespace {

void CastAll(Engine& e, const LibraryState& lib) { e.Render(lib, -1, -1.0f, -1.0f, false, false, 0); }

// The alloy flag is what separates this event from an ordinary Spot. The default keyword matches
// the one BoomLibrary gives its files, so a test without keywords of its own finds material.
SyncEvent AlloyEvent(float time, float duration, float weight, const char* keywords = "boom")
{
    SyncEvent ev = Event(ShapeType::Spot, time, duration, 0.6f, weight, keywords);
    ev.alloy = true;
    return ev;
}

// count "boom" records at weights spread over 0..1; edit changes them first.
void BoomLibrary(LibraryState& lib, int count, const std::function<void(SFXLibrary&)>& edit = nullptr)
{
    SyntheticLibrary::Builder b("Booms");
    CastFixtures::AddFiles(b, "boom", count, "boom");
    // Runs on the builder's library before Build, so changed durations and groups are in place
    // when the library is finished. An empty std::function must be skipped, because calling it
    // throws.
    if (edit)
        edit(b.lib);
    lib.libraries.push_back(b.Build());
}

// Null means a wrong layer count or another mode. The count uses EXPECT because ASSERT cannot
// return from a function with a result; callers stop on the null pointer instead. The pointer
// leads into the engine's own results, so use it before they change.
const ResultBlock* OnlyAlloy(const Engine& e, int event)
{
    const auto layers = LayersOf(e, event);
    EXPECT_EQ(layers.size(), 1u);
    return layers.size() == 1 && layers[0]->procMode == ProcMode::Alloy ? layers[0] : nullptr;
}

TEST(AlloyCast, RoleTargetsForFlatAndRampedCurves)
{
    SyncEvent flat = Event(ShapeType::Spot, 0.0f, 1.0f, 0.5f, 0.5f);
    SyncEvent ramp = flat;
    for (int i = 0; i < 256; i++)
        ramp.weight[(size_t)i] = (float)i / 255.0f;
    // The offset is added to every point of the curve: 0.3 + 0.1 gives an event weight of 0.4.
    SyncEvent offset = flat;
    offset.weight.fill(0.3f);
    offset.weightOffset = 0.1f;
    EXPECT_NEAR(Engine::AlloyEventWeight(flat), 0.5f, 1e-6f);
    EXPECT_NEAR(Engine::AlloyEventWeight(ramp), 0.5f, 1e-4f);
    EXPECT_NEAR(Engine::AlloyEventWeight(offset), 0.4f, 1e-6f);

    // The rows fit low as the smaller of the 10th sorted point and w - 0.1, and high as the larger
    // of the 55th and w + 0.1, at most 1. The flat curve at 0.5 gives 0.4 and 0.6; the ramp keeps
    // 0.143 and 0.857, which lie further out. A NaN weight reaches only mid.
    const struct {
        const SyncEvent* ev;
        float w, low, mid, high;
    } cases[] = {
        {&flat, 0.5f, 0.4f, 0.5f, 0.6f},
        {&ramp, 0.5f, 9.0f / 63.0f, 0.5f, 54.0f / 63.0f}, // the 10th and 55th of 64 sorted points
        {&flat, 1.2f, 0.5f, 1.2f, 1.0f},                  // mid is not clamped; low no higher than the curve
        {&flat, NAN, 0.0f, NAN, 0.5f},
    };
    for (const auto& c : cases) {
        float out[3];
        Engine::AlloyRoleWeightsFor(*c.ev, c.w, out);
        EXPECT_NEAR(out[0], c.low, 1e-5f) << c.w;
        // NaN differs from everything, itself included, so EXPECT_NEAR would fail even on the
        // right result.
        if (std::isnan(c.mid))
            EXPECT_TRUE(std::isnan(out[1]));
        else
            EXPECT_NEAR(out[1], c.mid, 1e-6f);
        EXPECT_NEAR(out[2], c.high, 1e-5f) << c.w;
    }
}

TEST(AlloyCast, Names)
{
    // Wanted keywords name the block; excluded ones ("-glass") do not. Without a wanted one, the
    // first word of each file name is used with "Designed" added, and "Sound" if no word is found.
    // A repeated word is dropped only when its case matches too: "door" and "Door" both stay.
    // Numbers are padded to two digits, so 1 becomes 01 while 123 stays whole.
    const struct {
        const char* keywords;
        const char* first;
        const char* second;
        int number;
        const char* want;
    } cases[] = {
        {"glass +break", "", "", 1, "CRASH_Glass Break_01"},
        {"-glass metal", "", "", 1, "META_Metal_01"},
        {"", "thunder_roll_02", "Rumble-Low", 1, "DSGNMisc_thunder Rumble Designed_01"},
        {"", "door_slam", "Door.Knock", 1, "DSGNMisc_door Door Designed_01"},
        {"", "door_slam", "door-knock", 1, "DSGNMisc_door Designed_01"},
        {"", "__--", "", 1, "DSGNMisc_Sound Designed_01"},
        {"-metal", "_whoosh", "", 12, "DSGNMisc_whoosh Designed_12"},
        {"zzz", "", "", 123, "DSGNMisc_Zzz_123"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BuildAlloyCName(TokenizeKeywords(c.keywords), c.first, c.second, c.number), c.want) << c.keywords;
}

TEST(AlloyCast, SeedsDifferWithinOneSecond)
{
    // With the clocks stopped, time cannot tell two seeds apart, so the 1000 calls must differ by
    // other means. Zero is excluded because a block without a seed holds 0.
    SeamPins::Clocks clocks; // calendar and monotonic clocks stand still
    std::set<uint32_t> seen;
    for (int i = 0; i < 1000; i++) {
        const uint32_t s = Engine::NewAlloySeed();
        EXPECT_NE(s, 0u);
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 1000u);

    LibraryState lib;
    BoomLibrary(lib, 10);
    Engine e;
    e.events.push_back(AlloyEvent(1.0f, 1.0f, 0.5f));
    e.events.push_back(AlloyEvent(5.0f, 1.0f, 0.5f));
    CastAll(e, lib);
    const ResultBlock* a = OnlyAlloy(e, 0);
    const ResultBlock* c = OnlyAlloy(e, 1);
    ASSERT_TRUE(a && c);
    EXPECT_NE(a->alloySeed, 0);
    EXPECT_NE(a->alloySeed, c->alloySeed);
}

TEST(AlloyCast, FourDistinctSoundsAndTheLayerFields)
{
    // Five files, two of them one multichannel set: exactly four sounds.
    LibraryState lib;
    // Files 1 and 2 share a group and count as one sound, which leaves file 0, one of the pair,
    // file 3 and file 4. That is just enough for four parts, so one repeated or wasted sound fails
    // the test.
    BoomLibrary(lib, 5, [](SFXLibrary& l) { l.files[1].mmGroup = l.files[2].mmGroup = 0xABCDu; });
    const std::string set1 = lib.libraries[0].files[1].path, set2 = lib.libraries[0].files[2].path;
    for (int round = 0; round < 20; round++) {
        Engine e;
        e.events.push_back(AlloyEvent(2.0f, 4.0f, 0.5f));
        e.events[0].shape = round % 2 ? ShapeType::Bloom : ShapeType::Spot;
        CastAll(e, lib);
        const ResultBlock* r = OnlyAlloy(e, 0);
        ASSERT_TRUE(r);
        const std::string parts[4] = {r->filepath, r->alloyMid().filepath, r->alloyHigh().filepath,
                                      r->alloyEnv().filepath};
        // The set drops duplicates, so a size of 4 proves that no two parts share a file.
        std::set<std::string> distinct(parts, parts + 4);
        EXPECT_EQ(distinct.size(), 4u);
        EXPECT_FALSE(distinct.count(set1) && distinct.count(set2));
        for (const std::string& p : parts)
            EXPECT_FALSE(p.empty());
        EXPECT_EQ(r->startTime, 2.0f);
        EXPECT_EQ(r->duration, 4.0f);
        EXPECT_EQ(r->weight, 0.5f);
        EXPECT_EQ(r->fadeIn, 0.005f);
        EXPECT_EQ(r->fadeOut, 0.05f);
        EXPECT_NE(r->alloySeed, 0);
        EXPECT_TRUE(r->hasAlloyW);
        EXPECT_EQ(r->alloyIntLead, round % 2 == 1);
        EXPECT_EQ(r->layerGain, 1.41f);
        // The shape file's weight sets srcW and the tilt.
        const AudioFileInfo* shape = nullptr;
        // Which file became the shape part is not known beforehand, so it is found by path to get
        // at its weight.
        for (const AudioFileInfo& f : lib.libraries[0].files)
            if (f.path == r->alloyEnv().filepath)
                shape = &f;
        ASSERT_TRUE(shape);
        EXPECT_EQ(r->srcW, shape->weight);
        // A shape file lighter than the event tilts up, a heavier one down: weight 0.3 under an
        // event of 0.5 gives 2 x 0.2 = 0.4.
        EXPECT_NEAR(r->alloyTilt, std::clamp(2.0f * (0.5f - shape->weight), -1.0f, 1.0f), 1e-6f);
        EXPECT_EQ(r->name, "EXPL_Boom_01");
        EXPECT_EQ(r->alloyMid().duration, 1.0f); // files of 1 s for a 4 s event are used whole
        EXPECT_EQ(r->alloyMid().offset, 0.0f);
    }
}

TEST(AlloyCast, ShapeFileOffsetIsKeptInsideTheFile)
{
    LibraryState lib;
    BoomLibrary(lib, 6, [](SFXLibrary& l) { l.files[3].duration = 20.0f; });
    const AudioFileInfo& shape = lib.libraries[0].files[3];
    // The 20 s file leaves 20 - 5 = 15 s as the last start at which a 5 s event still fits. So 100
    // becomes 15, negative and NaN offsets become 0, and 7.5 passes unchanged.
    const struct {
        float offset, want;
    } cases[] = {{100.0f, 15.0f}, {-3.0f, 0.0f}, {NAN, 0.0f}, {7.5f, 7.5f}};
    for (const auto& c : cases) {
        Engine e;
        e.events.push_back(AlloyEvent(1.0f, 5.0f, 0.5f));
        e.events[0].alloyShapeFile = shape.path;
        e.events[0].alloyShapeOffset = c.offset;
        CastAll(e, lib);
        const ResultBlock* r = OnlyAlloy(e, 0);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->alloyEnv().filepath, shape.path);
        EXPECT_EQ(r->alloyEnv().offset, c.want) << c.offset;
        EXPECT_EQ(r->alloyEnv().duration, 5.0f);
        // A shape file chosen by the event is also kept out of the three band parts.
        for (const std::string* p : {&r->filepath, &r->alloyMid().filepath, &r->alloyHigh().filepath})
            EXPECT_NE(*p, shape.path);
    }
    // A shape file that is not in the pool is ignored and one is picked.
    Engine e;
    e.events.push_back(AlloyEvent(1.0f, 5.0f, 0.5f));
    e.events[0].alloyShapeFile = "/elsewhere/shape.wav";
    CastAll(e, lib);
    const ResultBlock* r = OnlyAlloy(e, 0);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->alloyEnv().filepath.empty());
    EXPECT_NE(r->alloyEnv().filepath, "/elsewhere/shape.wav");
}

TEST(AlloyCast, MissingMaterial)
{
    // Empty pool: the placeholder keeps the default fades and has no seed.
    {
        LibraryState none;
        Engine e;
        e.events.push_back(AlloyEvent(1.0f, 2.0f, 0.5f));
        CastAll(e, none);
        const ResultBlock* r = OnlyAlloy(e, 0);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->name, "[Sketch] Alloy");
        EXPECT_TRUE(r->sketch);
        EXPECT_EQ(r->alloySeed, 0);
        EXPECT_EQ(r->srcW, -1.0f);
        // Compared with a fresh block, not a number, so the test follows the default if it
        // changes.
        EXPECT_EQ(r->fadeIn, ResultBlock().fadeIn);
        EXPECT_TRUE(r->hasAlloyW);
    }
    // One file: it becomes the shape part, no band part is left.
    {
        LibraryState lib;
        BoomLibrary(lib, 1);
        Engine e;
        e.events.push_back(AlloyEvent(1.0f, 2.0f, 0.5f));
        CastAll(e, lib);
        const ResultBlock* r = OnlyAlloy(e, 0);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->name, "(no match)");
        EXPECT_FALSE(r->alloyEnv().filepath.empty());
        EXPECT_TRUE(r->filepath.empty() && r->alloyMid().filepath.empty() && r->alloyHigh().filepath.empty());
        EXPECT_EQ(r->alloySeed, 0);
        EXPECT_EQ(r->alloyTilt, 0.0f);
        // The shape part is filled, yet srcW and the tilt keep their unset values because no band
        // part was found. The fades are already those of an alloy, unlike in the placeholder
        // above.
        EXPECT_EQ(r->srcW, -1.0f);
        EXPECT_EQ(r->fadeIn, 0.005f);
    }
    // Pinned files filling the layer count leave no room for the alloy.
    {
        LibraryState lib;
        BoomLibrary(lib, 6);
        Engine e;
        e.events.push_back(AlloyEvent(1.0f, 2.0f, 0.5f));
        // Six files would be enough for four parts, so the missing alloy is due to the three pins
        // and not to a lack of material.
        for (int i = 0; i < 3; i++)
            e.events[0].pinnedFiles.push_back(lib.libraries[0].files[(size_t)i].path);
        CastAll(e, lib);
        const auto layers = LayersOf(e, 0);
        EXPECT_EQ(layers.size(), 3u);
        for (const ResultBlock* r : layers)
            EXPECT_NE(r->procMode, ProcMode::Alloy);
    }
}

TEST(AlloyCast, RegionFollowsTheEventAndShortFilesStartAtZero)
{
    SyncEvent ev = Event(ShapeType::Spot, 0.0f, 5.0f, 1.0f, 0.5f);
    AudioFileInfo f;
    f.path = "/nowhere/short.wav";
    const struct {
        float fileSeconds, offset, duration;
    } cases[] = {{3.0f, 0.0f, 3.0f}, {5.005f, 0.0f, 5.0f}, {40.0f, 0.0f, 5.0f}}; // no envelope: from 0
    for (const auto& c : cases) {
        f.duration = c.fileSeconds;
        // Starting values that no case expects, so an output left unwritten shows up as a failure.
        float o = -1.0f, d = -1.0f;
        Engine::AlloyRegionOf(ev, f, 0.5f, o, d);
        EXPECT_EQ(o, c.offset);
        EXPECT_EQ(d, c.duration);
    }

    // A 10 s file that is quiet but for a swell from 6 to 8 s: an event that
    // swells over its 2 s lands on it.
    f.path = SourceFixtures::Write("swell", 10.0, [](double t, int) {
        // Rises from 0 at 6 s to 1 at 8 s, for instance 0.5 at 7 s, the same shape as the event's
        // intensity below. The 0.01 elsewhere keeps the rest quiet but not silent.
        const double env = SourceFixtures::Within(t, 6.0, 8.0) ? (t - 6.0) / 2.0 : 0.01;
        return SourceFixtures::Tone(t, 300.0, env);
    });
    f.duration = 10.0f;
    SyncEvent swell = Event(ShapeType::Spot, 0.0f, 2.0f, 1.0f, 0.5f);
    for (int i = 0; i < 256; i++)
        swell.intensity[(size_t)i] = (float)i / 255.0f;
    float o = 0.0f, d = 0.0f;
    Engine::AlloyRegionOf(swell, f, 0.5f, o, d);
    EXPECT_EQ(d, 2.0f);
    EXPECT_NEAR(o, 6.0f, 0.3f);
}

} // namespace
