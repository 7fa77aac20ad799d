/*
 * Tests how a single event is turned into JSON and back, and fixes the rules for old, odd or
 * damaged input. Small helpers wrap the reader and writer: some tests feed hand-written JSON to
 * the reader, others inspect the parsed output of the writer, and the rest send an event through
 * both. Larger comparisons come from DocFixtures. The tests share no event, but reading kept
 * layers advances a global uid counter, so uid checks are relative to its value beforehand.
 */
#include "documents/EventFields.h"
#include "tests/documents/DocFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

// Starts from a default event and reads with an empty path map. By default the input counts as
// current, not legacy, and the user shape index has no upper limit.
SyncEvent Read(const std::string& json, bool legacy = false, int shapeLimit = kNoShapeLimit)
{
    SyncEvent e;
    ReadEventFields(e, ParseJsonDocument(json), PathMap(), legacy, shapeLimit);
    return e;
}

// WriteEventFields adds members to an object that is already open, so the caller has to begin and
// end it. Without the pair the output would not be a complete JSON document.
std::string Written(const SyncEvent& e, const PathMap& map = PathMap())
{
    JsonWriter w;
    w.BeginObject();
    WriteEventFields(w, e, map);
    w.EndObject();
    return w.out;
}

// Passes an empty path map on both sides and no shape limit, so differences come from the event
// fields and not from mapped paths or a missing user shape.
SyncEvent RoundTrip(const SyncEvent& e)
{
    SyncEvent back;
    ReadEventFields(back, ParseJsonDocument(Written(e)), PathMap(), false, kNoShapeLimit);
    return back;
}

} // namespace

// Pins down what an absent key means. The writer leaves out many defaults, so changing a default
// here changes what existing documents read as.
TEST(EventFields, EmptyObjectGivesTheDefaults)
{
    const SyncEvent e = Read("{}");
    EXPECT_EQ(e.time, 0.0f);
    EXPECT_EQ(e.duration, 1.0f);
    EXPECT_EQ(e.spread, 0.3f);
    EXPECT_EQ(e.weightCenter, 0.3f);
    EXPECT_EQ(e.shape, ShapeType::Spot);
    EXPECT_EQ(e.gain, 1.0f);
    EXPECT_EQ(e.userShapeIdx, -1);
    EXPECT_EQ(e.fmtOverride, -1);
    EXPECT_EQ(e.panX, 0.0f);
    EXPECT_EQ(e.panY, 1.0f);
    EXPECT_EQ(e.panZ, 0.0f);
    EXPECT_FALSE(e.pinned);
    EXPECT_TRUE(e.pinnedFiles.empty());
    EXPECT_EQ(e.scatterSeed, 1u);
    EXPECT_FALSE(e.legacyScatterSeed);
    EXPECT_EQ(e.clipFadeIn, -1.0f);
    EXPECT_EQ(e.clipPitchRate, 1.0f);
    // ASSERT stops at the first wrong point, which avoids a separate failure for each remaining
    // point of the curve.
    for (float v : e.weight)
        ASSERT_EQ(v, 0.5f);
    for (float v : e.intensity)
        ASSERT_EQ(v, 0.5f);
}

// One JSON object per rule of the reader, with what it must give.
TEST(EventFields, ReaderRules)
{
    struct Case {
        const char* json;
        std::function<void(const SyncEvent&)> check;
        // Rows that leave this out are read as current documents. The few that end in true show
        // the difference: shape 2 is then an alloy Bloom, not a Contour.
        bool legacy = false;
    };
    // Two parts make a seed: 2147483647 plus 2147483648 for the top bit gives 4294967295, or
    // 0xFFFFFFFF. A scatter event without the second key is marked as legacy, even if the seed
    // itself is fine. Numbers outside a range are clamped, but infinite ones, such as 1e999, take
    // the default: clipPitchRate -1e999 gives 1, not the lower limit 0.25. A number in quotes is
    // not a number, so shape "4" reads as Spot.
    const Case cases[] = {
        // Seeds: the low 31 bits and the top bit are stored apart.
        {R"({"shape": 4, "scatterSeed": 2147483647, "scatterSeedHi": true})",
         [](const SyncEvent& e) { EXPECT_EQ(e.scatterSeed, 0xFFFFFFFFu); EXPECT_FALSE(e.legacyScatterSeed); }},
        {R"({"shape": 4, "scatterSeed": 12})",
         [](const SyncEvent& e) { EXPECT_EQ(e.scatterSeed, 12u); EXPECT_TRUE(e.legacyScatterSeed); }},
        {R"({"shape": 4, "scatterSeed": 12, "scatterSeedHi": false})",
         [](const SyncEvent& e) { EXPECT_FALSE(e.legacyScatterSeed); }},
        {R"({"shape": 0, "scatterSeed": 12})", [](const SyncEvent& e) { EXPECT_FALSE(e.legacyScatterSeed); }},
        {R"({"scatterSeed": 0})", [](const SyncEvent& e) { EXPECT_EQ(e.scatterSeed, 1u); }},
        {R"({"scatterSeed": -5})", [](const SyncEvent& e) { EXPECT_EQ(e.scatterSeed, 1u); }},
        // Shapes.
        {R"({"shape": 9})", [](const SyncEvent& e) { EXPECT_EQ(e.shape, ShapeType::Spot); }},
        {R"({"shape": 2})", [](const SyncEvent& e) { EXPECT_EQ(e.shape, ShapeType::Contour); EXPECT_FALSE(e.alloy); }},
        {R"({"shape": 2})", [](const SyncEvent& e) { EXPECT_EQ(e.shape, ShapeType::Bloom); EXPECT_TRUE(e.alloy); },
         true},
        {R"({"shape": 2, "alloy": false})", [](const SyncEvent& e) { EXPECT_FALSE(e.alloy); }, true},
        {R"({"shape": "4"})", [](const SyncEvent& e) { EXPECT_EQ(e.shape, ShapeType::Spot); EXPECT_EQ(e.scatterAttack, 0); }},
        {R"({"shape": 4})", [](const SyncEvent& e) { EXPECT_EQ(e.scatterAttack, 1); }},
        // Bed layers: 0.5 was the old "unknown".
        {R"({"pinnedFiles": ["/a", "/b", "/c", "/d"], "bedLayerWeight": [0.5, 0.7, -2, "x"]})",
         [](const SyncEvent& e) { EXPECT_EQ(e.bedLayerWeight, (std::vector<float>{-1.0f, 0.7f, -1.0f, -1.0f})); }},
        {R"({"pinnedFiles": ["/a", "/b"], "bedLayerWeight": [0.5, 0.7, -2, "x"], "bedLayerLoop": [1, 0.5, 2, 1]})",
         [](const SyncEvent& e) {
             // Two paths keep two entries of each list. The 0.5 weight becomes -1 and 0.7 stays,
             // while the loop value 0.5 counts as off.
             EXPECT_EQ(e.bedLayerWeight, (std::vector<float>{-1.0f, 0.7f}));
             EXPECT_EQ(e.bedLayerLoop, (std::vector<uint8_t>{1, 0}));
         }},
        {R"({"pinnedFiles": ["/a", "/b", "/c"], "bedLayerWeight": [0.49, 0.51, 1.7]})",
         [](const SyncEvent& e) { EXPECT_EQ(e.bedLayerWeight, (std::vector<float>{0.49f, 0.51f, 1.0f})); }},
        // Pins: ids cut to the paths, empty paths skipped, one pinned file
        // becomes the list except on a clip.
        {R"({"pinnedFiles": ["/a", "", "/b"], "pinnedFileIds": ["1", "2", "3", "4"]})",
         [](const SyncEvent& e) {
             // The empty path drops out and leaves two, so the four ids are cut to the first two.
             EXPECT_EQ(e.pinnedFiles, (std::vector<std::string>{"/a", "/b"}));
             EXPECT_EQ(e.pinnedFileIds, (std::vector<std::string>{"1", "2"}));
             EXPECT_TRUE(e.pinned);
         }},
        {R"({"pinnedFile": "/x.wav", "pinnedFileId": "abc"})",
         [](const SyncEvent& e) {
             // The document has no pinned key; a path that is not empty is what pins the event.
             // The id stays in its own field, even though the path also goes into the list.
             EXPECT_TRUE(e.pinned);
             EXPECT_EQ(e.pinnedFiles, std::vector<std::string>{"/x.wav"});
             EXPECT_EQ(e.pinnedFileId, "abc");
         }},
        {R"({"shape": 5, "pinnedFile": "/x.wav"})",
         [](const SyncEvent& e) { EXPECT_TRUE(e.pinned); EXPECT_TRUE(e.pinnedFiles.empty()); EXPECT_STREQ(e.pinnedFile, "/x.wav"); }},
        {R"({"pinnedFile": "", "pinnedFileId": "abc"})",
         [](const SyncEvent& e) { EXPECT_FALSE(e.pinned); EXPECT_TRUE(e.pinnedFileId.empty()); }},
        // EQ: short bell arrays are ignored, non-numbers take the defaults.
        {R"({"eqBell1": [100, 3]})", [](const SyncEvent& e) { EXPECT_EQ(e.eq.bell1.freq, 250.0f); EXPECT_EQ(e.eq.bell1.gain, 0.0f); }},
        {R"({"eqBell1": [100, "x", 2, 9]})",
         [](const SyncEvent& e) { EXPECT_EQ(e.eq.bell1.freq, 100.0f); EXPECT_EQ(e.eq.bell1.gain, 0.0f); EXPECT_EQ(e.eq.bell1.q, 2.0f); }},
        {R"({"eqBell1": [9000, 1, 1], "eqBell2": [500, 1, 1]})",
         [](const SyncEvent& e) { EXPECT_EQ(e.eq.bell1.freq, 500.0f); EXPECT_EQ(e.eq.bell2.freq, 9000.0f); }},
        {R"({"eqLowCut": 5, "eqHighCut": 99999, "eqBypass": true})",
         [](const SyncEvent& e) { EXPECT_EQ(e.eq.lowCut, 20.0f); EXPECT_EQ(e.eq.highCut, 20000.0f); EXPECT_TRUE(e.eq.bypass); }},
        // Clips: older "place" keys, the new key wins, clean-up.
        {R"({"placeFadeIn": 0.2})", [](const SyncEvent& e) { EXPECT_EQ(e.clipFadeIn, 0.2f); }},
        {R"({"placeFadeIn": 0.2, "clipFadeIn": 0.4})", [](const SyncEvent& e) { EXPECT_EQ(e.clipFadeIn, 0.4f); }},
        {R"({"clipFadeIn": -5, "clipFadeOut": -0.5})", [](const SyncEvent& e) { EXPECT_EQ(e.clipFadeIn, -1.0f); EXPECT_EQ(e.clipFadeOut, -1.0f); }},
        {R"({"clipSourceDuration": "abc", "placeSourceDuration": 2})", [](const SyncEvent& e) { EXPECT_EQ(e.clipSourceDuration, 2.0f); }},
        {R"({"clipSourceOffset": -3, "placeSourceOffset": 4})", [](const SyncEvent& e) { EXPECT_EQ(e.clipSourceOffset, 0.0f); }},
        {R"({"clipSourceOffset": 1e999})", [](const SyncEvent& e) { EXPECT_EQ(e.clipSourceOffset, 0.0f); }},
        // Clamps.
        {R"({"clipPitchRate": 10})", [](const SyncEvent& e) { EXPECT_EQ(e.clipPitchRate, 4.0f); }},
        {R"({"clipPitchRate": 0.1})", [](const SyncEvent& e) { EXPECT_EQ(e.clipPitchRate, 0.25f); }},
        {R"({"clipPitchRate": -1e999})", [](const SyncEvent& e) { EXPECT_EQ(e.clipPitchRate, 1.0f); }},
        {R"({"sceneCrossfade": 500})", [](const SyncEvent& e) { EXPECT_EQ(e.sceneCrossfade, 120); }},
        {R"({"sceneFill": 0.5})", [](const SyncEvent& e) { EXPECT_FALSE(e.sceneFill); }},
        {R"({"sceneFill": 2})", [](const SyncEvent& e) { EXPECT_TRUE(e.sceneFill); }},
        {R"({"gain": 3, "pitchVariation": -1, "fillLayers": 99, "scaleTuneOverride": 7, "intensityMode": 5})",
         [](const SyncEvent& e) {
             // Each value is outside its range and lands on the nearest limit: gain 3 on 1,
             // variation -1 on 0, 99 layers on 24 and tuning 7 on 2.
             EXPECT_EQ(e.gain, 1.0f);
             EXPECT_EQ(e.pitchVariation, 0.0f);
             EXPECT_EQ(e.fillLayers, 24);
             EXPECT_EQ(e.scaleTuneOverride, 2);
             EXPECT_EQ(e.intensityMode, IntensityMode::Drawn);
         }},
        {R"({"fmtOverride": -0.5})", [](const SyncEvent& e) { EXPECT_EQ(e.fmtOverride, 0); }},
        {R"({"fmtOverride": 5})", [](const SyncEvent& e) { EXPECT_EQ(e.fmtOverride, 1); }},
        {R"({"stereo": true})", [](const SyncEvent& e) { EXPECT_EQ(e.fmtOverride, 1); }},
        {R"({"fmtOverride": -1, "stereo": true})", [](const SyncEvent& e) { EXPECT_EQ(e.fmtOverride, -1); }},
        {R"({"conformSig": "ff"})", [](const SyncEvent& e) { EXPECT_EQ(e.conformSig, 0u); }},
        {R"({"conformFlags": 3, "conformSig": "00000000000000ff"})", [](const SyncEvent& e) { EXPECT_EQ(e.conformSig, 255u); }},
        // The scatter amounts of documents older than the swarm amount.
        {R"({"scatterVoice": 1, "scatterFloat": 0.4})",
         [](const SyncEvent& e) { EXPECT_EQ(e.scatterFloat, 0.0f); EXPECT_EQ(e.scatterSwarmFloat, 0.4f); }},
        {R"({"scatterVoice": 0, "scatterFloat": 0.4})",
         [](const SyncEvent& e) { EXPECT_EQ(e.scatterFloat, 0.4f); EXPECT_EQ(e.scatterSwarmFloat, 1.0f); }},
        {R"({"scatterFloat": 3, "scatterSwarmFloat": 0.2, "scatterDensity": 0, "scatterLength": 9})",
         [](const SyncEvent& e) {
             // The swarm key is present, so the float amount is not moved and is merely cut from 3
             // to 1. Density 0 rises to 1 and length 9 falls to 4.
             EXPECT_EQ(e.scatterFloat, 1.0f);
             EXPECT_EQ(e.scatterSwarmFloat, 0.2f);
             EXPECT_EQ(e.scatterDensity, 1.0f);
             EXPECT_EQ(e.scatterLength, 4.0f);
         }},
        // A user shape the session does not have.
        {R"({"userShapeIdx": 1})", [](const SyncEvent& e) { EXPECT_EQ(e.userShapeIdx, 1); }},
        {R"({"userShapeIdx": -7})", [](const SyncEvent& e) { EXPECT_EQ(e.userShapeIdx, -1); }},
        // Curves: short arrays repeat their last value.
        {R"({"weight": [0.2, 0.8], "intensity": [0.1, "x"]})",
         [](const SyncEvent& e) {
             // Points from 1 on take 0.8, the last value given. In the second curve the last entry
             // is no number, so it becomes the default 0.5 and that is repeated, not the 0.1
             // before it.
             EXPECT_EQ(e.weight[0], 0.2f);
             EXPECT_EQ(e.weight[1], 0.8f);
             EXPECT_EQ(e.weight[255], 0.8f);
             EXPECT_EQ(e.intensity[1], 0.5f);
             EXPECT_EQ(e.intensity[255], 0.5f);
         }},
        {R"({"traceGain": [0.1], "hasTraceGain": "yes"})", [](const SyncEvent& e) { EXPECT_FALSE(e.hasTraceGain); EXPECT_EQ(e.traceGain[0], 0.0f); }},
    };
    // The limit of 2 user shapes applies to all rows, so the row with index 1 uses the highest
    // index that is still allowed. The trace prints the JSON, as the checks themselves do not say
    // which row failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        c.check(Read(c.json, c.legacy, 2));
    }
}

// The inputs are longer than the fields: 300 characters for the keywords and folder, and 601 for
// the path with its slash. The expected lengths leave room for the ending zero, so too long a text
// is cut, not rejected.
TEST(EventFields, KeywordsAndTextFieldsAreCutToTheirFields)
{
    const std::string longText(300, 'k');
    const SyncEvent e = Read("{\"keywords\": \"" + longText + "\", \"folder\": \"" + longText + "\", \"pinnedFile\": \"/" +
                             std::string(600, 'p') + "\"}");
    EXPECT_EQ(strlen(e.keywords), 255u);
    EXPECT_EQ(strlen(e.folder), 63u);
    EXPECT_EQ(strlen(e.pinnedFile), 511u);
}

// Without a panLaw key, or with 1, the position is converted on reading. Law 2 and scatter events
// are taken as they stand. With panManual off, the stored numbers are ignored and the defaults 0
// and 1 apply.
TEST(EventFields, PanLawConversionPerShape)
{
    struct Case { const char* json; float x, y; };
    // panX 3 is clamped to 1 before the conversion: the polar law takes
    // (1, 0) to (1, -0.5) in the square law.
    const Case cases[] = {
        {R"({"panManual": true, "panX": 3, "panY": 0})", 1.0f, -0.5f},
        {R"({"panManual": true, "panX": 3, "panY": 0, "panLaw": 1})", 1.0f, -0.5f},
        {R"({"panManual": true, "panX": 3, "panY": 0, "panLaw": 2})", 1.0f, 0.0f},
        {R"({"panManual": true, "panX": 3, "panY": 0, "shape": 4})", 1.0f, 0.0f},
        {R"({"panManual": true, "panX": 0.5, "panY": 1e999, "panLaw": 2})", 0.5f, 1.0f},
        {R"({"panManual": false, "panX": 0.5, "panY": 0.2, "panZ": 1})", 0.0f, 1.0f},
    };
    // A small tolerance is needed because the conversion goes through rounded float arithmetic.
    for (const Case& c : cases) {
        const SyncEvent e = Read(c.json);
        EXPECT_NEAR(e.panX, c.x, 1e-5f) << c.json;
        EXPECT_NEAR(e.panY, c.y, 1e-5f) << c.json;
    }
    // What the writer stores needs no conversion on reading.
    SyncEvent e;
    // The shape is the default Spot, which would be converted if no law were stored. Exact
    // equality therefore shows that the writer marks its values as already converted.
    e.panManual = true;
    e.panX = 0.3f;
    e.panY = -0.2f;
    const SyncEvent back = RoundTrip(e);
    EXPECT_EQ(back.panX, 0.3f);
    EXPECT_EQ(back.panY, -0.2f);
}

// Leaving out defaults is safe for the reader because it fills in the same values. JSON has no NaN
// or infinity, so writing them unchanged would give a document that cannot be parsed.
TEST(EventFields, WriterLeavesOutDefaultsAndWritesNonFiniteAsZero)
{
    SyncEvent e;
    e.shape = ShapeType::Spot;
    e.eq.bypass = true; // bypassing an EQ that does nothing is not stored
    e.time = std::numeric_limits<float>::quiet_NaN();
    e.duration = std::numeric_limits<float>::infinity();
    const std::string text = Written(e);
    const JsonValue doc = ParseJsonDocument(text);
    // Looking up an absent key gives a null value, so this list passes when the writer has not
    // stored the key. Add a key here when a new field is left out at its default.
    for (const char* key : {"muted", "weightAny", "conformFlags", "preAlloy", "pitchVariation", "scatterSeed",
                            "reverbSend", "panManual", "eqBell1", "eqBell2", "eqBypass", "sceneLink", "sceneFill",
                            "pinnedFile", "pinnedFiles", "clipSourceOffset", "folder", "hasTraceGain", "bounceSource"})
        EXPECT_TRUE(doc[key].IsNull()) << key;
    EXPECT_EQ(doc["time"].number, 0.0);
    EXPECT_EQ(doc["duration"].number, 0.0);
    // Keywords are the exception in this group: they are written as text even when empty.
    EXPECT_TRUE(doc["keywords"].IsString());
    EXPECT_EQ(RoundTrip(e).time, 0.0f);

    // Scatter events state their seed in two parts and the top bit.
    SyncEvent s;
    s.shape = ShapeType::Scatter;
    s.scatterSeed = 0xFFFFFFFFu;
    const JsonValue sd = ParseJsonDocument(Written(s));
    EXPECT_EQ(sd["scatterSeed"].number, 2147483647.0);
    EXPECT_TRUE(sd["scatterSeedHi"].boolean);
    EXPECT_EQ(RoundTrip(s).scatterSeed, 0xFFFFFFFFu);
    // Zero is not a valid seed for the reader, which returns 1 instead, so this value does not
    // survive a round trip.
    s.scatterSeed = 0;
    EXPECT_EQ(RoundTrip(s).scatterSeed, 1u);
}

// Builds two levels of nesting by hand, from the inside out, because an event is complete before
// it is put into the list of the next one.
TEST(EventFields, RichEventRoundTripsAndNestsBounceSources)
{
    SyncEvent e = DocFixtures::RichEvent();
    SyncEvent inner = DocFixtures::RichEvent();
    // As a clip the inner event keeps its single pinned file. With another shape the reader would
    // move the path into the emptied list and the comparison below would fail.
    inner.shape = ShapeType::Clip;
    inner.pinnedFiles.clear();
    inner.pinnedFileIds.clear();
    inner.pinned = true;
    CopyText(inner.pinnedFile, "/sfx/Clips/inner.wav");
    inner.pinnedFileId = "00000000000000aa";
    SyncEvent deepest;
    deepest.time = 9.0f;
    inner.bounceSource = {deepest};
    // Using the inner event twice checks that the list keeps its length and that the second entry
    // has its own nested source.
    e.bounceSource = {inner, inner};
    const SyncEvent back = RoundTrip(e);
    DocFixtures::ExpectEventsEqual(e, back, "rich event");
    // Looks at the nested result directly, so the test does not rest on the recursion of
    // ExpectEventsEqual alone. The sizes are asserted first because the lines after them index the
    // lists.
    ASSERT_EQ(back.bounceSource.size(), 2u);
    ASSERT_EQ(back.bounceSource[1].bounceSource.size(), 1u);
    EXPECT_EQ(back.bounceSource[1].bounceSource[0].time, 9.0f);
}

// Kept layers are read as new layers: a uid in the document is ignored. A layer that does not
// state syncTransient has it worked out from the event it belongs to.
TEST(EventFields, PreAlloyLayersGetFreshUidsAndSettleTheirTransientFlag)
{
    const char* json = R"({"shape": 0, "alloy": true, "preAlloy": [
        {"uid": 5, "name": "a", "procMode": 2},
        {"name": "b", "procMode": 2, "syncTransient": false}], "preAlloyStart": 2, "preAlloyDur": 1})";
    // Must be read before the event, since reading takes numbers from this counter. A fixed
    // expected uid would depend on which tests ran earlier in the same process.
    const int32_t before = g_nextResultUid.load();
    const SyncEvent e = Read(json);
    // The lines below read through this pointer, so a missing list has to end the test here.
    ASSERT_TRUE(e.preAlloy);
    ASSERT_EQ(e.preAlloy->size(), 2u);
    EXPECT_GE((*e.preAlloy)[0].uid, before);
    EXPECT_NE((*e.preAlloy)[0].uid, 5);
    EXPECT_TRUE((*e.preAlloy)[0].syncTransient); // a Spot event without pins
    EXPECT_FALSE((*e.preAlloy)[0].legacyTransient);
    // The flag stated in the document wins over the one worked out from the event.
    EXPECT_FALSE((*e.preAlloy)[1].syncTransient);
    EXPECT_EQ(e.preAlloyStart, 2.0f);

    // The same kind of layer without the flag, but now the event has a pinned file, and the result
    // turns from true to false.
    const SyncEvent pinned = Read(R"({"shape": 0, "alloy": true, "pinnedFiles": ["/p.wav"],
        "preAlloy": [{"procMode": 2}]})");
    EXPECT_FALSE((*pinned.preAlloy)[0].syncTransient);
    // Without alloy on the kept layers are not read.
    EXPECT_FALSE(Read(R"({"alloy": false, "preAlloy": [{"name": "a"}], "preAlloyStart": 3})").preAlloy);
}

// The map is applied while writing, so the test looks at the parsed JSON and not at an event read
// back.
TEST(EventFields, PathMapAppliesToPathsOnly)
{
    SyncEvent e = DocFixtures::RichEvent();
    e.alloyShapeFile = "/x/shape.wav";
    e.alloyShapeId = "00000000000000b4";
    // Adds a prefix that no real path here has, so a field that went through the map is easy to
    // tell from one that did not. Ids and keywords must come out without it.
    const PathMap upper = [](const std::string& p) { return "mapped:" + p; };
    const JsonValue doc = ParseJsonDocument(Written(e, upper));
    EXPECT_EQ(doc["alloyShapeFile"].text, "mapped:/x/shape.wav");
    EXPECT_EQ(doc["alloyShapeId"].text, "00000000000000b4");
    EXPECT_EQ(doc["pinnedFiles"].items[0].text, "mapped:/sfx/Doors/door slam.wav");
    EXPECT_EQ(doc["pinnedFileIds"].items[0].text, "00000000000000a1");
    EXPECT_EQ(doc["keywords"].text, "door, slam, \"heavy\"");
}
