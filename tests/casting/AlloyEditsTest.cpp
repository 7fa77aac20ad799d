/*
 * Checks the edits that turn existing layers into an alloy and back, and those that change the
 * parts of one. Events and layers are put together by hand, without a render, so keys, sizes and
 * positions in the results are known. AlloyFromLayers merges an event's layers into one block and
 * stores the originals in the event's preAlloy, which AlloyOff needs to bring them back. The event
 * also holds the shape file and the last seed, so many checks compare the block with its event
 * after an edit.
 */
#include "library/AudioFileInfo.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "tests/casting/CastFixtures.h"
#include "tests/support/SyntheticLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using CastFixtures::Event;
using CastFixtures::LayersOf;

namespace {

// A layer of event 0 named after its file, with its key (srcW) and size
// (duration, gain 1).
ResultBlock Layer(const std::string& name, float key, float duration, float start = 2.0f, float offset = 0.0f)
{
    // The default start of 2 s is the start of event 0 in OneEvent, so a layer begins with its
    // event unless a test says otherwise.
    ResultBlock r;
    r.eventIdx = 0;
    r.name = name;
    r.filepath = "/lib/" + name + ".wav";
    r.fileId = name + "-id";
    r.srcW = key;
    r.startTime = start;
    r.duration = duration;
    r.sourceOffset = offset;
    return r;
}

// Leaves the foreign layer at index 0 and the layers of event 0 from index 1 on, in the given
// order. Tests rely on this when they read results[1]. The list is taken by value so that its
// blocks can be moved out.
void OneEvent(Engine& e, LayerList layers)
{
    e.events.push_back(Event(ShapeType::Bloom, 2.0f, 3.0f, 0.6f, 0.5f, "boom"));
    ResultBlock other = Layer("other", 0.5f, 1.0f);
    other.eventIdx = 1;
    e.events.push_back(Event(ShapeType::Spot, 0.5f, 1.0f, 0.6f, 0.5f));
    e.results.push_back(other); // a layer of another event comes first
    for (ResultBlock& r : layers)
        e.results.push_back(std::move(r));
}

// Call it after an edit that is known to have succeeded. The reference leads into e.results and
// ends with the next edit that removes or moves the block.
const ResultBlock& AlloyOf(const Engine& e)
{
    const auto layers = LayersOf(e, 0);
    EXPECT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0]->procMode, ProcMode::Alloy);
    return *layers[0];
}

// Undoes the path made by Layer: 5 characters of "/lib/" in front and 4 of ".wav" behind, 9
// together. "/lib/A.wav" has 10 characters, so one is taken from position 5: "A". Other paths do
// not fit.
std::string Stem(const std::string& path) { return path.substr(5, path.size() - 9); }

TEST(AlloyEdits, PartsFromTheLayersByKeyAndSize)
{
    // In each row the longest layer becomes env, since all gains are equal. The keys then decide
    // which layers serve as low, mid and high.
    const struct {
        LayerList layers;
        const char *low, *mid, *high, *env;
    } cases[] = {
        // The larger B leads and stands in the middle.
        {{Layer("A", 0.2f, 1.0f), Layer("B", 0.7f, 2.0f)}, "A", "B", "B", "B"},
        // Three others: those three, light to heavy.
        {{Layer("M", 0.5f, 5.0f), Layer("H", 0.9f, 1.0f), Layer("L", 0.1f, 1.0f), Layer("C", 0.4f, 1.0f)},
         "L", "C", "H", "M"},
        // Four others: lightest, the larger of the two between, heaviest.
        {{Layer("A", 0.1f, 1.0f), Layer("B", 0.3f, 1.0f), Layer("C", 0.5f, 1.5f), Layer("D", 0.8f, 1.0f),
          Layer("M", 0.6f, 4.0f)},
         "A", "C", "D", "M"},
        // Two others and the main layer, by key.
        {{Layer("X", 0.9f, 1.0f), Layer("M", 0.5f, 3.0f), Layer("Y", 0.1f, 1.0f)}, "Y", "M", "X", "M"},
    };
    for (const auto& c : cases) {
        Engine e;
        OneEvent(e, c.layers);
        // No library is needed here: with two or more usable layers, the parts come from the
        // layers alone.
        ASSERT_TRUE(e.AlloyFromLayers(0, nullptr)) << c.env;
        const ResultBlock& b = AlloyOf(e);
        EXPECT_EQ(Stem(b.filepath), c.low);
        EXPECT_EQ(Stem(b.alloyMid().filepath), c.mid);
        EXPECT_EQ(Stem(b.alloyHigh().filepath), c.high);
        EXPECT_EQ(Stem(b.alloyEnv().filepath), c.env);
        // The event remembers the shape file too, because a later cast reads it from there and not
        // from the block.
        EXPECT_EQ(e.events[0].alloyShapeFile, b.alloyEnv().filepath);
        EXPECT_TRUE(e.events[0].alloy);
        EXPECT_TRUE(e.events[0].locked);
        EXPECT_EQ(e.results[1].uid, b.uid); // where the event's first layer was
        ASSERT_TRUE(e.events[0].preAlloy);
        // Every layer is kept for the way back, including those that got no part, such as B in the
        // row with five layers.
        EXPECT_EQ(e.events[0].preAlloy->size(), c.layers.size());
    }
}

TEST(AlloyEdits, BlockFields)
{
    Engine e;
    ResultBlock a = Layer("A", 0.2f, 1.0f, 2.5f, 2.0f); // started 0.5 s late, 2 s into its file
    // Q would be both the largest and the heaviest layer. That B still gives mid and srcW below
    // shows that muted layers take no part.
    ResultBlock muted = Layer("Q", 0.9f, 9.0f);
    muted.muted = true;
    OneEvent(e, {a, Layer("B", 0.8f, 2.0f), muted});
    e.events[0].lastAlloySeed = 4242;
    ASSERT_TRUE(e.AlloyFromLayers(0, nullptr));
    const ResultBlock& b = AlloyOf(e);
    EXPECT_EQ(b.sourceOffset, 1.5f); // the source position at the event start
    // The length of the event, not the 1 s of layer A, which supplies the file.
    EXPECT_EQ(b.sourceDuration, 3.0f);
    EXPECT_EQ(b.alloyMid().name, "B");
    EXPECT_EQ(b.srcW, 0.8f);
    // The shape part B has key 0.8 against an event weight of 0.5: 2 x (0.5 - 0.8) = -0.6.
    EXPECT_NEAR(b.alloyTilt, -0.6f, 1e-6f);
    // A seed already stored in the event is taken over instead of a new one, so an alloy made
    // again can sound the same.
    EXPECT_EQ(b.alloySeed, 4242);
    EXPECT_EQ(b.weight, 0.5f);
    EXPECT_EQ(b.layerGain, 1.41f);
    EXPECT_EQ(b.fadeIn, 0.005f);
    EXPECT_EQ(b.fadeOut, 0.05f);
    EXPECT_TRUE(b.hasAlloyW);
    EXPECT_TRUE(b.alloyIntLead); // a Bloom
    EXPECT_EQ(b.name, "EXPL_Boom_01");
    EXPECT_EQ(e.events[0].preAlloy->size(), 3u); // the muted layer is kept too
}

TEST(AlloyEdits, RefusalsAndTheRoundTrip)
{
    {
        Engine e;
        OneEvent(e, {Layer("A", 0.2f, 1.0f)});
        EXPECT_FALSE(e.AlloyFromLayers(0, nullptr)); // one layer needs a library
        EXPECT_FALSE(e.AlloyFromLayers(5, nullptr));
        // A and B alone would be enough for an alloy, so the refusal comes from the scatter layer
        // between them.
        ResultBlock scatter = Layer("S", 0.5f, 1.0f);
        scatter.procMode = ProcMode::Scatter;
        e.results.push_back(scatter);
        e.results.push_back(Layer("B", 0.4f, 1.0f));
        EXPECT_FALSE(e.AlloyFromLayers(0, nullptr));
        EXPECT_FALSE(e.events[0].alloy);
    }
    Engine e;
    OneEvent(e, {Layer("A", 0.2f, 1.0f), Layer("B", 0.7f, 2.0f)});
    const int32_t uidA = e.results[1].uid;
    ASSERT_TRUE(e.AlloyFromLayers(0, nullptr));
    // Copied by value, because AlloyOff removes the block it comes from.
    const int32_t seed = AlloyOf(e).alloySeed;
    EXPECT_NE(seed, 0);

    // Lengthened since: the alloy stays.
    e.events[0].duration += 0.01f;
    // The stored layers belong to the old length, so 10 ms more is enough to refuse. A move in
    // time is no obstacle, as they can be shifted along.
    EXPECT_FALSE(e.AlloyOff(0));
    e.events[0].duration -= 0.01f;

    // Moved by a second: the layers come back shifted, with new uids, in
    // the alloy's place.
    e.events[0].time += 1.0f;
    ASSERT_TRUE(e.AlloyOff(0));
    // The foreign layer plus A and B; the alloy block itself is gone.
    ASSERT_EQ(e.results.size(), 3u);
    EXPECT_EQ(e.results[1].name, "A");
    EXPECT_EQ(e.results[2].name, "B");
    EXPECT_EQ(e.results[1].startTime, 3.0f);
    EXPECT_NE(e.results[1].uid, uidA);
    EXPECT_FALSE(e.events[0].alloy);
    EXPECT_TRUE(e.events[0].alloyShapeFile.empty());
    EXPECT_FALSE(e.events[0].preAlloy);
    // The stored layers were used up by the first call, so there is nothing left to restore.
    EXPECT_FALSE(e.AlloyOff(0));

    // Alloying again brings the same seed back.
    ASSERT_TRUE(e.AlloyFromLayers(0, nullptr));
    EXPECT_EQ(AlloyOf(e).alloySeed, seed);
}

TEST(AlloyEdits, OneLayerGetsLowAndHighPartsOfItsOwn)
{
    LibraryState lib;
    SyntheticLibrary::Builder b("Booms");
    CastFixtures::AddFiles(b, "boom", 8, "boom");
    lib.libraries.push_back(b.Build());
    Engine e;
    ResultBlock only = Layer("boom3", 0.4f, 3.0f);
    // Points the layer at a real library file, so the test can tell whether the search for other
    // parts picks the same file again.
    only.filepath = lib.libraries[0].files[3].path;
    OneEvent(e, {only});
    ASSERT_TRUE(e.AlloyFromLayers(0, &lib));
    const ResultBlock& r = AlloyOf(e);
    EXPECT_EQ(r.alloyMid().filepath, only.filepath);
    EXPECT_EQ(r.alloyEnv().filepath, only.filepath);
    // Env is left out of the set because the single layer serves as both mid and env. The other
    // two bands must come from the library and differ from it.
    const std::set<std::string> parts = {r.filepath, r.alloyMid().filepath, r.alloyHigh().filepath};
    EXPECT_EQ(parts.size(), 3u);
    EXPECT_FALSE(r.filepath.empty());
    EXPECT_FALSE(r.alloyHigh().filepath.empty());

    // Re-casting the shape part clears the event's chosen shape file.
    ASSERT_FALSE(e.events[0].alloyShapeFile.empty());
    int idx = -1;
    // ReCastAlloyPart takes a position in e.results, so the block is found by its address.
    for (size_t i = 0; i < e.results.size(); i++)
        if (&e.results.View()[i] == &r)
            idx = (int)i;
    ASSERT_GE(idx, 0);
    ASSERT_TRUE(e.ReCastAlloyPart(idx, 3, lib));
    EXPECT_TRUE(e.events[0].alloyShapeFile.empty());
    EXPECT_NE(e.results[(size_t)idx].alloyEnv().filepath, only.filepath);
    EXPECT_FALSE(e.ReCastAlloyPart(0, 1, lib)); // not an alloy block
}

TEST(AlloyEdits, SwapRotatesThePartsByOnePlace)
{
    LibraryState lib;
    SyntheticLibrary::Builder lb("Parts");
    CastFixtures::AddFiles(lb, "part", 4, "");
    lib.libraries.push_back(lb.Build());
    // Each part gets its own file and offset (0.5, 1, 2 and 3 s), so a swap that moves a file
    // without its offset is caught. The returned reference stays good because the swaps below
    // change the block in place.
    auto alloy = [&](Engine& e) -> ResultBlock& {
        e.events.push_back(Event(ShapeType::Bloom, 2.0f, 3.0f, 0.6f, 0.8f));
        ResultBlock b = Layer("low", 0.2f, 3.0f);
        b.procMode = ProcMode::Alloy;
        b.name = "EXPL_Boom_01";
        b.filepath = lib.libraries[0].files[0].path;
        b.sourceOffset = 0.5f;
        b.alloySources.Edit().mid = {lib.libraries[0].files[1].path, "m", 1.0f, 3.0f, "mid"};
        b.alloySources.Edit().high = {lib.libraries[0].files[2].path, "h", 2.0f, 3.0f, "high"};
        b.alloySources.Edit().env = {lib.libraries[0].files[3].path, "e", 3.0f, 3.0f, "env"};
        e.results.push_back(b);
        return e.results[0];
    };
    {
        Engine e;
        ResultBlock& b = alloy(e);
        const int before = e.resultsGen;
        // Without the shape part, three places turn: low goes to mid, mid to high and high back to
        // low.
        ASSERT_TRUE(e.SwapAlloyParts(0, false, lib));
        EXPECT_EQ(b.filepath, lib.libraries[0].files[2].path); // the high part
        EXPECT_EQ(b.sourceOffset, 2.0f);
        // The low part has no name of its own, as the block's name belongs to the whole alloy. It
        // therefore stays, and the file that moves to mid is named afresh.
        EXPECT_EQ(b.name, "EXPL_Boom_01");
        EXPECT_EQ(b.alloyMid().filepath, lib.libraries[0].files[0].path);
        EXPECT_EQ(b.alloyMid().name, "part0.wav"); // named after its file
        EXPECT_EQ(b.alloyMid().offset, 0.5f);
        EXPECT_EQ(b.alloyHigh().filepath, lib.libraries[0].files[1].path);
        EXPECT_EQ(b.alloyEnv().name, "env"); // untouched
        EXPECT_EQ(e.resultsGen, before + 1);
    }
    {
        Engine e;
        ResultBlock& b = alloy(e);
        // With the shape part, four places turn: high goes to env and env to low. The event's
        // shape file and offset must follow.
        ASSERT_TRUE(e.SwapAlloyParts(0, true, lib));
        EXPECT_EQ(b.filepath, lib.libraries[0].files[3].path); // the old env
        EXPECT_EQ(b.alloyEnv().name, "high");
        EXPECT_EQ(e.events[0].alloyShapeFile, b.alloyEnv().filepath);
        EXPECT_EQ(e.events[0].alloyShapeOffset, 2.0f);
        // The old high file now shapes the alloy, so srcW and the tilt are worked out again from
        // its weight. A weight of 0.5 would give (0.8 - 0.5) x 2 = 0.6.
        const float w = lib.libraries[0].files[2].weight;
        EXPECT_FLOAT_EQ(b.srcW, w);
        EXPECT_NEAR(b.alloyTilt, std::clamp((0.8f - w) * 2.0f, -1.0f, 1.0f), 1e-4f);
    }
    {
        // One part with a file: nothing to swap with.
        Engine e;
        ResultBlock& b = alloy(e);
        b.alloySources.Edit().mid = {};
        b.alloySources.Edit().high = {};
        const ResultBlock copy = b;
        EXPECT_FALSE(e.SwapAlloyParts(0, false, lib));
        EXPECT_EQ(b.filepath, copy.filepath);
        EXPECT_TRUE(b.alloyMid().filepath.empty());
        // With the shape part there are two.
        ASSERT_TRUE(e.SwapAlloyParts(0, true, lib));
        EXPECT_TRUE(b.filepath == lib.libraries[0].files[3].path);
        EXPECT_EQ(b.alloyMid().filepath, copy.filepath);
        EXPECT_TRUE(b.alloyEnv().filepath.empty());
        EXPECT_TRUE(e.events[0].alloyShapeFile.empty());
    }
    Engine e;
    e.events.push_back(Event(ShapeType::Bloom, 2.0f, 3.0f, 0.6f, 0.8f));
    e.results.push_back(Layer("plain", 0.2f, 3.0f));
    EXPECT_FALSE(e.SwapAlloyParts(0, true, lib)); // not an alloy
    // Position 3 lies past the single result, and part 4 below lies past the shape part, which is
    // 3.
    EXPECT_FALSE(e.SwapAlloyParts(3, true, lib));
    EXPECT_FALSE(e.ReCastAlloyPart(0, 1, lib));
    EXPECT_FALSE(e.ReCastAlloyPart(0, 4, lib));
}

} // namespace
