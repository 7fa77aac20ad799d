/*
 * Renders single Scatter events through the engine and checks the layers that come back: how many,
 * from which sources, in which lanes and with which fields. Each test builds a synthetic library,
 * adds an event to a fresh engine, casts it and reads the layers of event 0. Casting also writes
 * to the event itself, since its scatter seed is stored there and carries over to the next cast.
 * The remaining tests cover pins from outside the library, the two placeholder layers and the life
 * of that seed.
 */
#include "casting/CastPass.h"

#include "library/AudioFileInfo.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "tests/casting/CastFixtures.h"
#include "tests/casting/SourceFixtures.h"
#include "tests/support/SeamPins.h"
#include "tests/support/SyntheticLibrary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using CastFixtures::Event;
using CastFixtures::LayersOf;

namespace {

// count "rock" records (no audio: slices are cut evenly from their length)
// at weights spread over 0..1.
void RockLibrary(LibraryState& lib, int count = 30, float duration = 1.0f)
{
    SyntheticLibrary::Builder b("Rocks");
    CastFixtures::AddFiles(b, "rock", count, "rock stone", duration);
    lib.libraries.push_back(b.Build());
}

SyncEvent ScatterEvent(float weight = 0.5f)
{
    SyncEvent ev = Event(ShapeType::Scatter, 2.0f, 2.0f, 0.5f, weight, "rock");
    // Moves the layers ahead of the event: they are expected to start at 2.0 - 0.25 = 1.75 s.
    ev.syncOffset = 0.25f;
    return ev;
}

// Salt 0 is an ordinary cast, which draws a new seed; a nonzero salt keeps the seed the event
// already has, unless that is 0.
void Cast(Engine& e, const LibraryState& lib, unsigned salt = 0) { e.Render(lib, -1, -1.0f, -1.0f, false, false, salt); }

} // namespace

TEST(ScatterCast, SourceCountsLanesAndLayerFields)
{
    SeamPins::Clocks clocks;
    LibraryState lib;
    RockLibrary(lib);
    // These records have no audio behind them, yet they work as pins because the library lists
    // them.
    const std::string pinA = lib.libraries[0].files[3].path;
    const std::string pinB = lib.libraries[0].files[20].path;
    struct Case {
        int sounds;
        int pins;
        size_t count;
    } cases[] = {{0, 0, 3}, {0, 2, 2}, {20, 0, 12}, {5, 2, 5}, {1, 0, 1}};
    // Zero sounds means automatic: three layers without pins, or just the pins when there are
    // some. A request for 20 is held to 12, and in {5, 2, 5} the two pins count towards the five.
    for (const Case& c : cases) {
        Engine e;
        SyncEvent ev = ScatterEvent();
        ev.scatterSounds = c.sounds;
        // Out of range on purpose: the layers must come back with 2.
        ev.scatterAttack = 7;
        ev.fmtOverride = 2;
        if (c.pins)
            ev.pinnedFiles = {pinA, pinB};
        e.events.push_back(ev);
        Cast(e, lib);
        const auto layers = LayersOf(e, 0);
        // Stops the test on a wrong count, because the lane check below dereferences the last
        // element of a set that must not be empty.
        ASSERT_EQ(layers.size(), c.count) << c.sounds << " sounds, " << c.pins << " pins";
        std::set<std::string> files;
        std::set<int> lanes;
        for (const ResultBlock* r : layers) {
            EXPECT_EQ(r->procMode, ProcMode::Scatter);
            EXPECT_FALSE(r->sketch);
            ASSERT_EQ(r->scatterSources().size(), 1u);
            EXPECT_EQ(r->scatterSources()[0].filepath, r->filepath);
            EXPECT_EQ(r->name, r->scatterSources()[0].name);
            files.insert(r->filepath);
            lanes.insert(r->scatterLane());
            EXPECT_FALSE(r->scatterSlices().empty());
            EXPECT_EQ(r->scatterSliceLen(), ev.scatterLength);
            EXPECT_FALSE(r->scatterHits().empty());
            EXPECT_EQ(r->startTime, 1.75f);
            EXPECT_GE(r->duration, 2.0f);
            EXPECT_EQ(r->fadeIn, 0.003f);
            EXPECT_FLOAT_EQ(r->fadeOut, 0.02f);
            EXPECT_EQ(r->scatterAttack(), 2);
            EXPECT_EQ(r->fmt, 1);
            EXPECT_FALSE(r->hasIntGain);
            EXPECT_EQ(r->weight, r->srcW);
            // The five band shares are normalised, so they add up to 1 within rounding.
            EXPECT_NEAR(r->bands[0] + r->bands[1] + r->bands[2] + r->bands[3] + r->bands[4], 1.0f, 1e-5f);
        }
        EXPECT_EQ(files.size(), c.count);
        EXPECT_EQ((int)*lanes.rbegin(), (int)c.count - 1);
        if (c.pins) {
            std::set<std::string> firstTwo;
            for (const ResultBlock* r : layers)
                if (r->scatterLane() < 2)
                    firstTwo.insert(r->filepath);
            // Pins take the lowest lanes, 0 and 1, ahead of library picks. Comparing sets leaves
            // their order open.
            EXPECT_EQ(firstTwo, (std::set<std::string>{pinA, pinB}));
        }
        if (c.sounds == 0 && c.pins == 0) {
            // Aimed at the mean weight - 0.06, + 0.03 and + 0.12.
            const float targets[3] = {0.44f, 0.53f, 0.62f};
            for (const ResultBlock* r : layers)
                EXPECT_NEAR(r->weight, targets[r->scatterLane()], 0.15f) << r->scatterLane();
        }
    }
}

TEST(ScatterCast, PinnedFilesOutsideTheLibrary)
{
    SeamPins::Clocks clocks;
    LibraryState lib;
    RockLibrary(lib, 5);
    const std::string outside = SourceFixtures::Write("outside_pin", 1.0, [](double t, int) {
        return SourceFixtures::Tone(t);
    });
    Engine e;
    SyncEvent ev = ScatterEvent(0.3f);
    // The unreadable path is dropped, and the five library rocks add nothing because the pins
    // alone set the count.
    ev.pinnedFiles = {outside, "/no/such/pin.wav", outside}; // twice: one source
    e.events.push_back(ev);
    Cast(e, lib);
    const auto layers = LayersOf(e, 0);
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0]->filepath, outside);
    EXPECT_EQ(layers[0]->name, "outside_pin.wav");
    EXPECT_FLOAT_EQ(layers[0]->srcW, 0.3f); // the event's mean weight
    EXPECT_FALSE(layers[0]->scatterHits().empty());

    // Nothing usable and no library: the sketch.
    LibraryState empty;
    Engine e2;
    SyncEvent ev2 = ScatterEvent();
    ev2.pinnedFiles = {"/no/such/pin.wav"};
    e2.events.push_back(ev2);
    Cast(e2, empty);
    ASSERT_EQ(LayersOf(e2, 0).size(), 1u);
    EXPECT_EQ(LayersOf(e2, 0)[0]->name, "[Sketch] Scatter");
    EXPECT_TRUE(LayersOf(e2, 0)[0]->sketch);
    EXPECT_EQ(LayersOf(e2, 0)[0]->procMode, ProcMode::Scatter);
}

TEST(ScatterCast, TooShortSourcesGiveNoMatch)
{
    SeamPins::Clocks clocks;
    LibraryState lib;
    // Records of 10 ms match the search but are too short to slice, so the result is one "(no
    // match)" layer without sources, unlike the "[Sketch] Scatter" layer of an empty library.
    RockLibrary(lib, 10, 0.01f);
    Engine e;
    e.events.push_back(ScatterEvent());
    Cast(e, lib);
    const auto layers = LayersOf(e, 0);
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0]->name, "(no match)");
    EXPECT_TRUE(layers[0]->sketch);
    EXPECT_TRUE(layers[0]->scatterSources().empty());
    EXPECT_EQ(layers[0]->duration, 2.0f);
}

TEST(ScatterCast, RecastDrawsANewSeedVariationsKeepIt)
{
    SeamPins::Clocks clocks;
    LibraryState lib;
    RockLibrary(lib);
    Engine e;
    e.events.push_back(ScatterEvent());
    Cast(e, lib);
    const uint32_t first = e.events[0].scatterSeed;
    Cast(e, lib);
    const uint32_t second = e.events[0].scatterSeed;
    EXPECT_NE(first, second);
    // Seeds are odd, so a drawn seed can't be 0, the value that counts as not yet drawn.
    EXPECT_EQ(first & 1u, 1u);
    EXPECT_EQ(second & 1u, 1u);

    // An export variation keeps the event's seed.
    Cast(e, lib, 7);
    EXPECT_EQ(e.events[0].scatterSeed, second);
    // A zero seed is replaced even then.
    e.events[0].scatterSeed = 0;
    Cast(e, lib, 7);
    EXPECT_NE(e.events[0].scatterSeed, 0u);
}
