/*
 * Checks how lower-case name words are taken from an event and from a selection of events. For one
 * event the keywords come first, then the pinned files, then the names of its layers, which are
 * read from the global eng. A selection yields two lists, the words of all its events and those
 * they share, and UCS builds names from the two.
 */
#include "casting/NamingTokens.h"

#include "library/UCS.h"
#include "model/Engine.h"
#include "model/SyncEvent.h"

#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <cstring>

using V = std::vector<std::string>;

namespace {

SyncEvent Event(const char* keywords, ShapeType shape = ShapeType::Spot)
{
    SyncEvent e;
    e.shape = shape;
    // keywords is a fixed array, so snprintf cuts a longer text and still ends it with a zero.
    std::snprintf(e.keywords, sizeof e.keywords, "%s", keywords);
    return e;
}

ResultBlock Layer(int eventIdx, const std::string& name, const std::string& path = "", bool muted = false)
{
    ResultBlock r;
    r.eventIdx = eventIdx;
    r.name = name;
    r.filepath = path;
    r.muted = muted;
    return r;
}

// eng is shared by the whole test program, so it is reset before the test, and again after it even
// when an assertion ends the test early.
struct EngGuard {
    EngGuard() { ResetSessionForTest(); }
    ~EngGuard() { ResetSessionForTest(); }
};

} // namespace

TEST(NamingTokens, FromOneEvent)
{
    EngGuard guard;
    EXPECT_EQ(CollectNamingTokens(Event("metal door -wood +creak"), -1), (V{"metal", "door", "creak"}));
    // Underscore, comma, semicolon and tab all split words. The second "door" and the one-letter
    // "x" are dropped.
    EXPECT_EQ(CollectNamingTokens(Event("Door_Slam, door;HEAVY\tx"), -1), (V{"door", "slam", "heavy"}));

    // Keywords that give nothing fall through to the clip file.
    SyncEvent clip = Event("-wood a b", ShapeType::Clip);
    std::snprintf(clip.pinnedFile, sizeof clip.pinnedFile, "%s", "/lib/Glass Break.v2.wav");
    // Only the last extension is cut off: "Glass Break.v2.wav" keeps "v2" as a word.
    EXPECT_EQ(CollectNamingTokens(clip, -1), (V{"glass", "break", "v2"}));

    SyncEvent bed = Event("", ShapeType::Bed);
    bed.pinnedFiles = {"/a/Rain_Roof.wav", "/b/rain-gutter.flac", "/c/x"};
    EXPECT_EQ(CollectNamingTokens(bed, -1), (V{"rain", "roof", "gutter"}));

    // A clip without a file and a scatter event read their layers: at most four
    // unmuted ones, in result order, without repeats.
    eng.events = {Event("", ShapeType::Scatter), Event("", ShapeType::Clip)};
    eng.results = {Layer(0, "Debris Small"), Layer(1, "Other"), Layer(0, "Debris Large", "", true),
                   Layer(0, "", "/x/Glass Tinkle.wav"), Layer(0, "debris_metal.wav"), Layer(0, "Wood Crack"),
                   Layer(0, "Fifth Layer")};
    // Results 0, 3, 4 and 5 are the four that count: the muted one takes no place, and "Fifth
    // Layer" comes too late. The layer without a name lends its file name.
    EXPECT_EQ(CollectNamingTokens(eng.events[0], 0), (V{"debris", "small", "glass", "tinkle", "metal", "wood", "crack"}));
    EXPECT_EQ(CollectNamingTokens(eng.events[1], 1), (V{"other"}));
    // Without an event index there is no way to find the layers.
    EXPECT_TRUE(CollectNamingTokens(eng.events[0], -1).empty());
}

TEST(NamingTokens, FromASelection)
{
    EngGuard guard;
    eng.events = {Event("door wood"), Event("door metal"), Event("glass shatter"), Event("door")};
    V all, shared;
    CollectSelectionNamingTokens({0, 1}, all, shared);
    EXPECT_EQ(all, (V{"door", "wood", "metal"}));
    EXPECT_EQ(shared, (V{"door"}));

    CollectSelectionNamingTokens({1, 0, 3, 99, -2}, all, shared);
    // Words follow the order of the events, not of the selection, or "metal" would come before
    // "wood" here. 99 and -2 are skipped and do not empty the shared list.
    EXPECT_EQ(all, (V{"door", "wood", "metal"}));
    EXPECT_EQ(shared, (V{"door"}));

    // A hero among three: only the hero counts and all its tokens are shared.
    eng.events[2].hero = true;
    CollectSelectionNamingTokens({0, 1, 2}, all, shared);
    EXPECT_EQ(all, (V{"glass", "shatter"}));
    EXPECT_EQ(shared, (V{"glass", "shatter"}));

    all = {"stale"};
    shared = {"stale"};
    CollectSelectionNamingTokens({}, all, shared);
    EXPECT_TRUE(all.empty());
    EXPECT_TRUE(shared.empty());

    // The chain/variation callers: names from the collected tokens.
    eng.events[2].hero = false;
    CollectSelectionNamingTokens({0, 1}, all, shared);
    EXPECT_EQ(UCS::variationBaseFrom(all, shared), "door");
    EXPECT_EQ(UCS::recipeNameFrom(all, shared), "Door");
}
