/*
 * Checks the JSON text written for event recipes and chains, the reading of such text, and the way
 * pinned audio files are found again through the shared file resolver. Writer tests compare whole
 * strings assembled from the line helpers, reader tests feed small literals and inspect fields,
 * and a seeded random round trip joins both directions. Since the resolver outlives a test, the
 * base fixture forgets its known files before and after, and registers two made-up ones. The
 * rewrite tests build on that fixture with scratch folders and the global preset lists; reading
 * raw files needs no fixture.
 */
#include "documents/presets/RecipeFiles.h"

#include "documents/PresetPlacing.h"
#include "documents/presets/PresetFolders.h"
#include "model/FileResolver.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// [SECTION] expected texts, written out by hand

// One member line of the expected text.
std::string RecipeFilesCurveLine(int indent, const char* key, const std::vector<std::string>& values, bool last)
{
    // With indent 2, key "weight", values 0.1235 and 0 and last false, the result is two spaces
    // followed by "weight": [0.1235,0], on a single line. The samples have no space after their
    // commas.
    std::string s(indent, ' ');
    s += "\"";
    s += key;
    s += "\": [";
    for (size_t i = 0; i < values.size(); i++) {
        // The comma goes in front of an element, except the first, so a list without values gives
        // [] and no stray separator.
        if (i)
            s += ",";
        s += values[i];
    }
    // JSON allows no comma after an object's final member. The curves close a recipe or event, so
    // the callers pass false for weight and true for intensity.
    s += last ? "]" : "],";
    return s;
}

// The sample stays text instead of a number, so the digits being compared are those typed in the
// test and no formatter can hide a difference.
std::vector<std::string> RecipeFilesRepeat(const char* v, size_t n) { return std::vector<std::string>(n, v); }

// Newlines go between lines and not after the final one. An expected text therefore ends at its
// closing brace, and a writer that added a newline there would fail the comparison.
std::string RecipeFilesJoin(const std::vector<std::string>& lines)
{
    std::string s;
    for (size_t i = 0; i < lines.size(); i++) {
        if (i)
            s += "\n";
        s += lines[i];
    }
    return s;
}

// The thirteen scatter members at their initial values.
void RecipeFilesDefaultScatter(std::vector<std::string>& lines, const std::string& in)
{
    // The width shows how scalars are printed: the float nearest to 0.7 comes out with nine
    // significant digits as 0.699999988. The caller supplies the indent, two spaces for a recipe
    // and six for an event inside a chain.
    for (const char* line : {"\"scatterDensity\": 20,", "\"scatterThrow\": 1,", "\"scatterBounce\": 0,",
                             "\"scatterFloat\": 0,", "\"scatterSwarmFloat\": 1,", "\"scatterWidth\": 0.699999988,",
                             "\"scatterLength\": 0.5,", "\"scatterVoice\": 0,", "\"scatterSounds\": 0,",
                             "\"scatterRhythm\": 0,", "\"scatterLife\": 0.5,", "\"scatterSpeed\": 0.5,",
                             "\"scatterAttack\": 0,"})
        lines.push_back(in + line);
}

// A fixed, known file: id, hash and size the resolver holds without any file.
constexpr const char* kRecipeFilesClipId = "00000000000000c1";
// Registered with hash 0xabc and size 12, which the bed text must show as "0000000000000abc" and
// "12". The short hash proves the padding to sixteen digits.
constexpr const char* kRecipeFilesBedId = "00000000000000b1";
// SetUp does not register this id, so a lookup has nothing to offer for it. Tests use it where the
// writer or the pin check meets an id without an entry.
constexpr const char* kRecipeFilesUnknownId = "00000000000000b2";

// Tests that need real audio add their own entries on top of the two registered here. The ids are
// fixed, so anything left over from another test could answer for them.
struct RecipeFilesTest : ::testing::Test {
    void SetUp() override
    {
        // Clearing comes before registering; the other way round the two entries would be lost
        // again.
        ForgetKnownFilesForTest();
        FileResolver& r = GetFileResolver();
        // Hash and size are handed over directly, so the expected texts can contain exact values:
        // the hash becomes sixteen hex digits and 4242 becomes quoted decimal text.
        r.RegisterKnown(FileRef{kRecipeFilesClipId, "/sfx/door.wav", 0x0123456789abcdefull, 4242});
        r.RegisterKnown(FileRef{kRecipeFilesBedId, "/sfx/rain.wav", 0xabcull, 12});
    }
    void TearDown() override { ForgetKnownFilesForTest(); }
};

// A clip with its optional members switched on. The golden texts use it as it is or turn parts
// off, and the conditional key table changes one rule at a time from this starting point.
EventPreset RecipeFilesClipRecipe()
{
    EventPreset p;
    CopyText(p.name, "Door");
    CopyText(p.keywords, "door slam");
    p.shape = ShapeType::Clip;
    p.intensityMode = IntensityMode::Drawn;
    p.duration = 1.5f;
    p.syncOffset = 0.25f;
    // JSON has no form for a number that is not one. The recipe text is expected to hold 0 here.
    p.weightOffset = std::numeric_limits<float>::quiet_NaN();
    p.weightAny = true;
    p.pitchVariation = 0.5f;
    p.fillLayers = 3;
    p.groupOverride = 2;
    p.fmtOverride = 1;
    CopyText(p.pinnedFile, "/sfx/door.wav");
    p.pinnedFileId = kRecipeFilesClipId;
    p.clipSourceOffset = 0.5f;
    p.clipSourceDuration = 1.25f;
    p.clipFadeIn = 0.125f;
    p.clipPitchRate = 2.0f;
    p.clipReverse = true;
    p.clipWeight = 0.75f;
    CopyText(p.libFilter, "Doors");
    p.gain = 0.5f; // recipes never store it
    p.weight.fill(0.5f);
    // Curve samples are printed shorter than scalars: this one is expected as 0.1235, while a
    // scalar such as spread keeps its nine digits.
    p.weight[0] = 0.123456f;
    // Infinity cannot be written in JSON either, so the second sample is expected as 0.
    p.weight[1] = std::numeric_limits<float>::infinity();
    p.intensity.fill(1.0f);
    return p;
}

// Comparing the whole string fixes member order, spacing and digits together. It also shows that
// the pinned file loses its folder, that a fade out of -1 is still written, and that gain is left
// out although it was set to 0.5.
TEST_F(RecipeFilesTest, ClipRecipeTextIsByteExact)
{
    // A curve has 256 samples. The first two differ from the fill value because the recipe puts a
    // long fraction and an infinity there.
    std::vector<std::string> w = RecipeFilesRepeat("0.5", 256);
    w[0] = "0.1235";
    w[1] = "0";
    std::vector<std::string> lines = {
        "{",
        "  \"format\": \"TarnwellRecipe\",",
        "  \"formatVersion\": 1,",
        "  \"createdBy\": \"0.1.0\",",
        "  \"name\": \"Door\",",
        "  \"keywords\": \"door slam\",",
        "  \"shape\": 5,",
        "  \"intensityMode\": 2,",
        "  \"duration\": 1.5,",
        "  \"syncOffset\": 0.25,",
        "  \"spread\": 0.300000012,",
        "  \"weightCenter\": 0.5,",
        "  \"intensityScale\": 1,",
        "  \"weightOffset\": 0,",
        "  \"weightAny\": true,",
        "  \"alloyMorph\": 1,",
        "  \"pitchVariation\": 0.5,",
        "  \"reverbSend\": -1,",
        "  \"fillLayers\": 3,",
    };
    // The scatter members stand between fillLayers and groupOverride, so the expected list is
    // built in pieces around this call. Moving the call would change the member order being
    // tested.
    RecipeFilesDefaultScatter(lines, "  ");
    for (const char* line : {
             "  \"groupOverride\": 2,",
             "  \"fmtOverride\": 1,",
             "  \"pinnedFile\": \"door.wav\",",
             "  \"pinnedFileId\": \"00000000000000c1\",",
             "  \"pinnedFileHash\": \"0123456789abcdef\",",
             "  \"pinnedFileSize\": \"4242\",",
             "  \"clipSourceOffset\": 0.5,",
             "  \"clipSourceDuration\": 1.25,",
             "  \"clipFadeIn\": 0.125,",
             "  \"clipFadeOut\": -1,",
             "  \"clipPitchRate\": 2,",
             "  \"clipReverse\": true,",
             "  \"clipWeight\": 0.75,",
             "  \"libFilter\": \"Doors\",",
         })
        lines.push_back(line);
    lines.push_back(RecipeFilesCurveLine(2, "weight", w, false));
    lines.push_back(RecipeFilesCurveLine(2, "intensity", RecipeFilesRepeat("1", 256), true));
    lines.push_back("}");
    EXPECT_EQ(BuildEventPresetJSON(RecipeFilesClipRecipe()), RecipeFilesJoin(lines));
}

// Covers the list form of pins. Files, ids, hashes, sizes, loops and weights are parallel lists,
// so an unknown id must yield zeros in its place instead of making the later lists shorter.
TEST_F(RecipeFilesTest, BedRecipeTextListsEveryPinWithZerosForAnUnknownId)
{
    EventPreset p;
    CopyText(p.name, "Rain");
    // With a bed, the pins come from the lists. The single pinnedFile set below is expected to
    // leave no key in the text.
    p.shape = ShapeType::Bed;
    p.pitchVariation = 0.001f; // not above the threshold
    p.clipWeight = 0.5f;       // not a clip: no clip keys at all
    CopyText(p.pinnedFile, "/sfx/door.wav");
    // One path uses slashes and the other a drive letter with backslashes. Both must shrink to the
    // bare name, giving rain.wav and wind.wav.
    p.pinnedFiles = {"/sfx/rain.wav", "C:\\sfx\\wind.wav"};
    // Ids belong to files by position. The first is known and gives hash abc and size 12; the
    // second is not and gives sixteen zeros and size 0.
    p.pinnedFileIds = {kRecipeFilesBedId, kRecipeFilesUnknownId};
    p.bedLayerLoop = {1, 0};
    // The -1 marks a layer without a weight of its own and is written out, so that the second
    // weight still lines up with the second file.
    p.bedLayerWeight = {0.25f, -1.0f};
    std::vector<std::string> lines = {
        "{",
        "  \"format\": \"TarnwellRecipe\",",
        "  \"formatVersion\": 1,",
        "  \"createdBy\": \"0.1.0\",",
        "  \"name\": \"Rain\",",
        "  \"keywords\": \"\",",
        "  \"shape\": 6,",
        "  \"intensityMode\": 0,",
        "  \"duration\": 2,",
        "  \"syncOffset\": 0,",
        "  \"spread\": 0.300000012,",
        "  \"weightCenter\": 0.5,",
        "  \"intensityScale\": 1,",
        "  \"weightOffset\": 0,",
        "  \"alloyMorph\": 1,",
        "  \"reverbSend\": -1,",
        "  \"fillLayers\": 0,",
    };
    RecipeFilesDefaultScatter(lines, "  ");
    // Unlike the curves, these lists put one element on a line and open their bracket below the
    // key. The space after the key's colon is part of the expected bytes.
    for (const char* line : {
             "  \"groupOverride\": -1,", "  \"fmtOverride\": -1,",
             "  \"pinnedFiles\": ", "  [", "    \"rain.wav\",", "    \"wind.wav\"", "  ],",
             "  \"pinnedFileIds\": ", "  [", "    \"00000000000000b1\",", "    \"00000000000000b2\"", "  ],",
             "  \"pinnedFileHashes\": ", "  [", "    \"0000000000000abc\",", "    \"0000000000000000\"", "  ],",
             "  \"pinnedFileSizes\": ", "  [", "    \"12\",", "    \"0\"", "  ],",
             "  \"bedLayerLoop\": ", "  [", "    1,", "    0", "  ],",
             "  \"bedLayerWeight\": ", "  [", "    0.25,", "    -1", "  ],",
         })
        lines.push_back(line);
    // The curves of a fresh preset are zeros. That differs from reading a recipe in which the
    // curve is missing, where the samples become 0.5.
    lines.push_back(RecipeFilesCurveLine(2, "weight", RecipeFilesRepeat("0", 256), false));
    lines.push_back(RecipeFilesCurveLine(2, "intensity", RecipeFilesRepeat("0", 256), true));
    lines.push_back("}");
    EXPECT_EQ(BuildEventPresetJSON(p), RecipeFilesJoin(lines));
}

// An event is written by rules of its own: it has a start time, takes syncOffset and weightAny
// from the event and not from the preset, stores gain, and has no name. Two different shapes in
// one chain also check the comma between events.
TEST_F(RecipeFilesTest, ChainTextWritesItsOwnEventsList)
{
    // Begins with the full clip and resets its optional parts. The clip weight stays at 0.75, yet
    // the expected event has no clipWeight key, because chains do not store it.
    GroupPresetEvent clip;
    clip.preset = RecipeFilesClipRecipe();
    clip.preset.intensityMode = IntensityMode::FollowsPeak;
    clip.preset.duration = 2.0f;
    clip.preset.syncOffset = 9.0f; // the event's own offset is written
    clip.preset.weightOffset = 0.0f;
    clip.preset.weightAny = false; // the event's flag is written
    clip.preset.pitchVariation = 0.0f;
    clip.preset.fillLayers = 0;
    clip.preset.groupOverride = -1;
    clip.preset.fmtOverride = -1;
    clip.preset.clipPitchRate = 1.0005f; // within the threshold
    clip.preset.clipReverse = false;
    clip.preset.libFilter[0] = 0;
    clip.preset.weight.fill(0.5f);
    clip.preset.intensity.fill(0.25f);
    // This 0.125 must appear in the text, not the 9 that was put into the preset above.
    clip.syncOffset = 0.125f;
    clip.hero = true;
    clip.weightAny = true;

    GroupPresetEvent bed;
    bed.preset.shape = ShapeType::Bed;
    bed.preset.pinnedFiles = {"/sfx/rain.wav"}; // no ids: empty id lists
    // One loop flag matches the one file. The layer weights stay empty, and the expected text then
    // has no bedLayerWeight key at all.
    bed.preset.bedLayerLoop = {1};
    CopyText(bed.preset.libFilter, "Weather");
    bed.relTime = 1.5f;
    bed.alloy = true;

    // The chain has its own format name, and members inside an event are indented by six spaces.
    // Time and offset come first, before the members shared with recipes.
    std::vector<std::string> lines = {
        "{",
        "  \"format\": \"TarnwellChain\",",
        "  \"formatVersion\": 1,",
        "  \"createdBy\": \"0.1.0\",",
        "  \"name\": \"Doors\",",
        "  \"events\": [",
        "    {",
        "      \"relTime\": 0,",
        "      \"syncOffset\": 0.125,",
        "      \"keywords\": \"door slam\",",
        "      \"shape\": 5,",
        "      \"intensityMode\": 0,",
        "      \"duration\": 2,",
        "      \"spread\": 0.300000012,",
        "      \"weightCenter\": 0.5,",
        "      \"intensityScale\": 1,",
        "      \"weightOffset\": 0,",
        "      \"alloyMorph\": 1,",
        "      \"reverbSend\": -1,",
        "      \"gain\": 0.5,",
        "      \"fillLayers\": 0,",
    };
    RecipeFilesDefaultScatter(lines, "      ");
    for (const char* line : {
             "      \"groupOverride\": -1,",
             "      \"fmtOverride\": -1,",
             "      \"hero\": true,",
             "      \"weightAny\": true,",
             "      \"alloy\": false,",
             "      \"pinnedFile\": \"door.wav\",",
             "      \"pinnedFileId\": \"00000000000000c1\",",
             "      \"pinnedFileHash\": \"0123456789abcdef\",",
             "      \"pinnedFileSize\": \"4242\",",
             "      \"clipSourceOffset\": 0.5,",
             "      \"clipSourceDuration\": 1.25,",
             "      \"clipFadeIn\": 0.125,",
             "      \"clipFadeOut\": -1,",
         })
        lines.push_back(line);
    // With pitch rate near 1, reverse off and no library filter, the curves follow directly after
    // the fade members.
    lines.push_back(RecipeFilesCurveLine(6, "weight", RecipeFilesRepeat("0.5", 256), false));
    lines.push_back(RecipeFilesCurveLine(6, "intensity", RecipeFilesRepeat("0.25", 256), true));
    for (const char* line : {
             "    },",
             "    {",
             "      \"relTime\": 1.5,",
             "      \"syncOffset\": 0,",
             "      \"keywords\": \"\",",
             "      \"shape\": 6,",
             "      \"intensityMode\": 0,",
             "      \"duration\": 2,",
             "      \"spread\": 0.300000012,",
             "      \"weightCenter\": 0.5,",
             "      \"intensityScale\": 1,",
             "      \"weightOffset\": 0,",
             "      \"alloyMorph\": 1,",
             "      \"reverbSend\": -1,",
             "      \"gain\": 1,",
             "      \"fillLayers\": 0,",
         })
        lines.push_back(line);
    RecipeFilesDefaultScatter(lines, "      ");
    // The hero and alloy flags are written even when false, whereas weightAny appears only when
    // true and is therefore absent here. The id, hash and size lists open and close with nothing
    // between them.
    for (const char* line : {
             "      \"groupOverride\": -1,", "      \"fmtOverride\": -1,", "      \"hero\": false,",
             "      \"alloy\": true,",
             "      \"pinnedFiles\": ", "      [", "        \"rain.wav\"", "      ],",
             "      \"pinnedFileIds\": ", "      [", "      ],",
             "      \"pinnedFileHashes\": ", "      [", "      ],",
             "      \"pinnedFileSizes\": ", "      [", "      ],",
             "      \"bedLayerLoop\": ", "      [", "        1", "      ],",
             "      \"libFilter\": \"Weather\",",
         })
        lines.push_back(line);
    lines.push_back(RecipeFilesCurveLine(6, "weight", RecipeFilesRepeat("0", 256), false));
    lines.push_back(RecipeFilesCurveLine(6, "intensity", RecipeFilesRepeat("0", 256), true));
    lines.push_back("    }");
    lines.push_back("  ]");
    lines.push_back("}");
    // The chain's name is passed beside the events; an event's preset name, "Door" in the clip,
    // must not show up.
    EXPECT_EQ(BuildGroupPresetJSON("Doors", {clip, bed}), RecipeFilesJoin(lines));

    // No events: the list still opens on the key's line.
    const std::string empty = BuildGroupPresetJSON("None", {});
    // Matching through to the closing brace also proves that nothing follows the empty list. The
    // text is streamed on failure, since npos alone would say little.
    EXPECT_NE(empty.find("  \"events\": [\n  ]\n}"), std::string::npos) << empty;
    EXPECT_EQ(empty.back(), '}');
}

// Which optional keys each writer puts down, beyond the golden texts.
TEST_F(RecipeFilesTest, ConditionalKeysAppearOnlyWhenTheirRuleHolds)
{
    // The quotes and the colon belong to the search, so pinnedFile does not match pinnedFiles or
    // pinnedFileId, and a value that happens to equal a key name does not count.
    auto has = [](const std::string& text, const char* key) {
        return text.find(std::string("\"") + key + "\":") != std::string::npos;
    };
    // One change to the full clip recipe, the key to look for, and whether that key should be
    // present in the recipe text and in the event text.
    struct Case {
        const char* label;
        std::function<void(EventPreset&)> edit;
        const char* key;
        // The two answers differ where the formats do. A clip weight of 0 is stored in a recipe
        // but not in a chain, and with gain it is the other way round.
        bool inRecipe, inChain;
    };
    // The rules are probed on both sides of their limits: a pitch variation of 0.001 is dropped
    // and 0.0011 is kept; a clip weight of -1 is dropped and 0 is kept. Pins on a Spot appear in a
    // recipe but not in a chain. Pins without ids leave the id list out of a recipe, while a chain
    // writes it empty. Layer lists need pins beside them in both formats.
    const Case cases[] = {
        {"weightAny off", [](EventPreset& p) { p.weightAny = false; }, "weightAny", false, false},
        {"pitch at the threshold", [](EventPreset& p) { p.pitchVariation = 0.001f; }, "pitchVariation", false, false},
        {"pitch above it", [](EventPreset& p) { p.pitchVariation = 0.0011f; }, "pitchVariation", true, true},
        {"clip without a file", [](EventPreset& p) { p.pinnedFile[0] = 0; }, "clipSourceOffset", false, false},
        {"clip file, no id", [](EventPreset& p) { p.pinnedFileId.clear(); }, "pinnedFileId", false, false},
        {"clip id the resolver lacks", [](EventPreset& p) { p.pinnedFileId = kRecipeFilesUnknownId; },
         "pinnedFileHash", false, false},
        {"clip rate 1", [](EventPreset& p) { p.clipPitchRate = 1.0f; }, "clipPitchRate", false, false},
        {"clip rate 0.9", [](EventPreset& p) { p.clipPitchRate = 0.9f; }, "clipPitchRate", true, true},
        {"clip forwards", [](EventPreset& p) { p.clipReverse = false; }, "clipReverse", false, false},
        {"clip weight unset", [](EventPreset& p) { p.clipWeight = -1.0f; }, "clipWeight", false, false},
        {"clip weight 0", [](EventPreset& p) { p.clipWeight = 0.0f; }, "clipWeight", true, false},
        {"a Spot keeps no clip keys", [](EventPreset& p) { p.shape = ShapeType::Spot; }, "pinnedFile", false, false},
        {"no library filter", [](EventPreset& p) { p.libFilter[0] = 0; }, "libFilter", false, false},
        {"pins on a Spot", [](EventPreset& p) { p.shape = ShapeType::Spot; p.pinnedFiles = {"a.wav"}; },
         "pinnedFiles", true, false},
        {"pins without ids", [](EventPreset& p) { p.shape = ShapeType::Bed; p.pinnedFiles = {"a.wav"}; },
         "pinnedFileIds", false, true},
        {"bed lists without pins", [](EventPreset& p) { p.shape = ShapeType::Bed; p.bedLayerLoop = {1}; },
         "bedLayerLoop", false, false},
        {"bed weights with pins",
         [](EventPreset& p) { p.shape = ShapeType::Bed; p.pinnedFiles = {"a.wav"}; p.bedLayerWeight = {0.3f}; },
         "bedLayerWeight", true, true},
        {"gain", [](EventPreset&) {}, "gain", false, true},
        {"no recipe name in a chain", [](EventPreset&) {}, "name", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Building the recipe anew keeps one case's edit from leaking into the next.
        EventPreset p = RecipeFilesClipRecipe();
        c.edit(p);
        const std::string recipe = BuildEventPresetJSON(p);
        EXPECT_EQ(has(recipe, c.key), c.inRecipe) << "recipe";
        GroupPresetEvent ce;
        ce.preset = p;
        // The chain writer looks at the event's flag, so an edit made to the preset's flag has to
        // be carried over before the chain is built.
        ce.weightAny = p.weightAny;
        const std::string events = BuildGroupPresetJSON("C", {ce});
        // Cuts off the head of the chain, whose own "name" key would otherwise be found in the
        // case that expects no recipe name. If "events" were absent, substr would throw.
        const std::string eventPart = events.substr(events.find("\"events\""));
        EXPECT_EQ(has(eventPart, c.key), c.inChain) << "chain";
    }
}

// [SECTION] reading

struct RecipeReadCase {
    const char* label;
    const char* text;
    // Runs after the checks shared by the whole table. It is a lambda, so an ASSERT inside it
    // would leave the lambda and not the test.
    std::function<void(const EventPreset&)> check;
};

// The reader has no error result: text that cannot be parsed gives the same defaults as an empty
// object. A value of the wrong type counts as missing, while a number out of range is clamped or
// replaced.
TEST_F(RecipeFilesTest, RecipeReaderTakesDefaultsClampsAndOlderKeys)
{
    // A shape number outside the range, 9 or -1, becomes Spot, but a missing shape becomes Bloom.
    // For the format override, 5 is clamped to 1, -3 to -1, and 0.7 is cut to 0. The older
    // "stereo" key counts when fmtOverride is absent: true gives 1 and false gives -1.
    const RecipeReadCase cases[] = {
        {"shape 9", R"({"shape": 9})", [](const EventPreset& p) { EXPECT_EQ(p.shape, ShapeType::Spot); }},
        {"shape -1", R"({"shape": -1})", [](const EventPreset& p) { EXPECT_EQ(p.shape, ShapeType::Spot); }},
        {"shape missing", R"({})",
         [](const EventPreset& p) {
             EXPECT_EQ(p.shape, ShapeType::Bloom);
             EXPECT_FLOAT_EQ(p.duration, 2.0f);
             // Without its own key the offset is half the duration: 2 gives 1 here, and the later
             // case with duration 4 gives 2.
             EXPECT_FLOAT_EQ(p.syncOffset, 1.0f);
             // Here a missing key does not give the value of a fresh preset: the golden texts show
             // 1 for an untouched alloyMorph, but the reader fills in 0.35.
             EXPECT_FLOAT_EQ(p.alloyMorph, 0.35f);
             EXPECT_FLOAT_EQ(p.reverbSend, -1.0f);
             EXPECT_FLOAT_EQ(p.gain, 1.0f);
             EXPECT_EQ(p.groupOverride, -1);
             EXPECT_EQ(p.fmtOverride, -1);
             EXPECT_FLOAT_EQ(p.scatterDensity, 20.0f);
             EXPECT_FLOAT_EQ(p.scatterWidth, 0.7f);
             EXPECT_FLOAT_EQ(p.clipFadeIn, -1.0f);
             EXPECT_FLOAT_EQ(p.clipWeight, -1.0f);
             EXPECT_FLOAT_EQ(p.weight[0], 0.5f); // a missing curve is flat at one half
             EXPECT_TRUE(p.pinnedFiles.empty());
         }},
        {"fmtOverride 5", R"({"fmtOverride": 5})", [](const EventPreset& p) { EXPECT_EQ(p.fmtOverride, 1); }},
        {"fmtOverride -3", R"({"fmtOverride": -3})", [](const EventPreset& p) { EXPECT_EQ(p.fmtOverride, -1); }},
        {"fmtOverride 0.7", R"({"fmtOverride": 0.7, "stereo": true})",
         [](const EventPreset& p) { EXPECT_EQ(p.fmtOverride, 0); }},
        {"stereo false alone", R"({"stereo": false})", [](const EventPreset& p) { EXPECT_EQ(p.fmtOverride, -1); }},
        {"stereo true alone", R"({"stereo": true})", [](const EventPreset& p) { EXPECT_EQ(p.fmtOverride, 1); }},
        {"duration 4 without syncOffset", R"({"duration": 4})",
         [](const EventPreset& p) { EXPECT_FLOAT_EQ(p.syncOffset, 2.0f); }},
        {"clamps",
         R"({"intensityMode": 7, "fillLayers": 30, "pitchVariation": 2, "scatterDensity": 0, "scatterLength": 9,
             "scatterSounds": -4, "scatterAttack": 5, "scatterVoice": 3, "scatterBounce": 1})",
         [](const EventPreset& p) {
             // Mode 7 is clamped to the highest mode, which is 2. This differs from shape, where a
             // number out of range falls back to Spot.
             EXPECT_EQ(p.intensityMode, IntensityMode::Drawn);
             // These limits matter for the random recipes further down. A value drawn outside them
             // would be changed by reading, and the second text would no longer equal the first.
             EXPECT_EQ(p.fillLayers, 24);
             EXPECT_FLOAT_EQ(p.pitchVariation, 1.0f);
             EXPECT_FLOAT_EQ(p.scatterDensity, 1.0f);
             EXPECT_FLOAT_EQ(p.scatterLength, 4.0f);
             EXPECT_EQ(p.scatterSounds, 0);
             EXPECT_EQ(p.scatterAttack, 2);
             EXPECT_EQ(p.scatterVoice, 1);
             EXPECT_FLOAT_EQ(p.scatterBounce, 0.9f);
         }},
        {"scatterFloat alone, plain voice", R"({"scatterFloat": 0.4, "scatterVoice": 0})",
         [](const EventPreset& p) {
             // With scatterFloat alone, the voice decides where the number goes. A plain voice
             // keeps it and the swarm value stays at its default of 1.
             EXPECT_FLOAT_EQ(p.scatterFloat, 0.4f);
             EXPECT_FLOAT_EQ(p.scatterSwarmFloat, 1.0f);
         }},
        {"scatterFloat alone, swarm voice", R"({"scatterFloat": 0.4, "scatterVoice": 1})",
         [](const EventPreset& p) {
             // With voice 1 the lone 0.4 moves to scatterSwarmFloat, and scatterFloat itself goes
             // to 0.
             EXPECT_FLOAT_EQ(p.scatterFloat, 0.0f);
             EXPECT_FLOAT_EQ(p.scatterSwarmFloat, 0.4f);
         }},
        {"both floats", R"({"scatterFloat": 3, "scatterSwarmFloat": 0.2, "scatterVoice": 1})",
         [](const EventPreset& p) {
             // When both keys are present nothing moves, even with voice 1; the 3 is merely
             // clamped to 1.
             EXPECT_FLOAT_EQ(p.scatterFloat, 1.0f);
             EXPECT_FLOAT_EQ(p.scatterSwarmFloat, 0.2f);
         }},
        {"values of the wrong type",
         R"({"name": 5, "keywords": ["a"], "shape": "5", "duration": "long", "weightAny": 1, "stereo": "true",
             "libFilter": {}, "pinnedFiles": "a.wav", "weight": 3, "scatterVoice": true})",
         [](const EventPreset& p) {
             // No conversion between types takes place. The text "5" is not shape 5, the number 1
             // is not the boolean true, and true is not voice 1.
             EXPECT_STREQ(p.name, "");
             EXPECT_STREQ(p.keywords, "");
             EXPECT_EQ(p.shape, ShapeType::Bloom);
             EXPECT_FLOAT_EQ(p.duration, 2.0f);
             EXPECT_FALSE(p.weightAny);
             EXPECT_EQ(p.fmtOverride, -1);
             EXPECT_STREQ(p.libFilter, "");
             EXPECT_TRUE(p.pinnedFiles.empty());
             // Looking at the last sample shows that the flat fallback reaches the end of the
             // curve.
             EXPECT_FLOAT_EQ(p.weight[255], 0.5f);
             EXPECT_EQ(p.scatterVoice, 0);
         }},
        {"not an object", "[1, 2, 3]", [](const EventPreset& p) { EXPECT_EQ(p.shape, ShapeType::Bloom); }},
        {"not JSON at all", "\x01\xff{{", [](const EventPreset& p) { EXPECT_FLOAT_EQ(p.syncOffset, 1.0f); }},
        {"older clip keys alone",
         R"({"shape": 5, "pinnedFile": "x.wav", "placeSourceOffset": 1, "placeSourceDuration": 2,
             "placeFadeIn": 0.5, "placeFadeOut": 0.25})",
         [](const EventPreset& p) {
             // The older place... names are accepted as substitutes for the four clip members.
             EXPECT_FLOAT_EQ(p.clipSourceOffset, 1.0f);
             EXPECT_FLOAT_EQ(p.clipSourceDuration, 2.0f);
             EXPECT_FLOAT_EQ(p.clipFadeIn, 0.5f);
             EXPECT_FLOAT_EQ(p.clipFadeOut, 0.25f);
         }},
        {"older clip keys beside the new ones",
         R"({"shape": 5, "placeSourceOffset": 1, "clipSourceOffset": 3, "placeFadeIn": 0.5, "clipFadeIn": "x"})",
         [](const EventPreset& p) {
             // The newer key wins, so 3 is taken and not 1.
             EXPECT_FLOAT_EQ(p.clipSourceOffset, 3.0f);
             // The newer key is present but holds text, which counts as missing, so the older 0.5
             // is still used.
             EXPECT_FLOAT_EQ(p.clipFadeIn, 0.5f);
         }},
        {"clip keys of another shape", R"({"shape": 1, "pinnedFile": "x.wav", "clipWeight": 0.5})",
         [](const EventPreset& p) {
             // Shape 1 is not a clip. Clip members in such a recipe are ignored and keep their
             // defaults.
             EXPECT_STREQ(p.pinnedFile, "");
             EXPECT_FLOAT_EQ(p.clipWeight, -1.0f);
         }},
        {"bed weights",
         R"({"shape": 6, "pinnedFiles": ["a", "b", "c", "d", "e", "f"],
             "bedLayerWeight": [0.5, 0.4999, 0.5001, -0.2, "x", 2]})",
         [](const EventPreset& p) {
             // Exactly 0.5 reads as an unknown weight and becomes -1, while 0.4999 and 0.5001 are
             // kept. The negative number and the text also become -1, and 2 is clamped to 1.
             EXPECT_EQ(p.bedLayerWeight, (std::vector<float>{-1.0f, 0.4999f, 0.5001f, -1.0f, -1.0f, 1.0f}));
         }},
        {"lists of unequal lengths",
         R"({"shape": 6, "pinnedFiles": ["", "a.wav", 7, "b.wav"], "pinnedFileIds": ["00000000000000e1", "", "x", "y"],
             "bedLayerLoop": [1, 0.5, 2, 0, 1], "bedLayerWeight": [0.25]})",
         [](const EventPreset& p) {
             // Empty and non-text names drop out; ids pair by position.
             EXPECT_EQ(p.pinnedFiles, (std::vector<std::string>{"a.wav", "b.wav"}));
             // The pairing uses positions after the bad names are gone. Names "", a.wav, 7, b.wav
             // shrink to a.wav and b.wav, which then take the first two ids, the one ending in e1
             // and the empty one.
             EXPECT_EQ(p.pinnedFileIds, (std::vector<std::string>{"00000000000000e1", ""}));
             // Five flags are cut to the two remaining files, and 0.5 counts as 0.
             EXPECT_EQ(p.bedLayerLoop, (std::vector<uint8_t>{1, 0}));
             // A list that is too short is not filled up; one weight stays one weight.
             EXPECT_EQ(p.bedLayerWeight, (std::vector<float>{0.25f}));
         }},
        {"more ids than files", R"({"pinnedFiles": ["a.wav"], "pinnedFileIds": ["00000000000000e2", "00000000000000e3"]})",
         [](const EventPreset& p) { EXPECT_EQ(p.pinnedFileIds, (std::vector<std::string>{"00000000000000e2"})); }},
        {"bed lists without pins", R"({"bedLayerLoop": [1, 1], "bedLayerWeight": [0.3]})",
         [](const EventPreset& p) {
             // Layer settings describe pinned files, so without files both lists are dropped.
             EXPECT_TRUE(p.bedLayerLoop.empty());
             EXPECT_TRUE(p.bedLayerWeight.empty());
         }},
    };
    for (const RecipeReadCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Both outputs start with values the cases do not expect, which shows that the reader
        // writes them. None of these texts names a folder or carries a version.
        bool folders = true;
        int version = -7;
        const EventPreset p = ParseEventPresetText(c.text, "/r/x.twrecipe", &folders, &version);
        // The path is just recorded on the result; the content comes from the text argument.
        EXPECT_EQ(p.sourcePath, "/r/x.twrecipe");
        EXPECT_FALSE(folders);
        EXPECT_EQ(version, 0);
        c.check(p);
    }
}

// The text fields are fixed buffers with room for a terminator: 63 usable bytes for names, 255 for
// keywords, 511 for the pinned file and the library filter. Longer input is cut, not rejected.
TEST_F(RecipeFilesTest, NamesAndTextsAreCutToTheirFields)
{
    const std::string longName(100, 'n');
    // With its leading slash this is 601 characters, so the cut must fall inside the run of
    // letters.
    const std::string longPath = "/" + std::string(600, 'p');
    const std::string text = "{\"name\": \"" + longName + "\", \"keywords\": \"" + std::string(300, 'k') +
                             "\", \"shape\": 5, \"pinnedFile\": \"" + longPath + "\", \"libFilter\": \"" +
                             std::string(600, 'f') + "\"}";
    // The two output pointers may be null when a caller wants neither answer.
    const EventPreset p = ParseEventPresetText(text, "", nullptr, nullptr);
    EXPECT_EQ(std::string(p.name), longName.substr(0, 63));
    EXPECT_EQ(std::string(p.keywords).size(), 255u);
    EXPECT_EQ(std::string(p.pinnedFile), longPath.substr(0, 511));
    EXPECT_EQ(std::string(p.libFilter).size(), 511u);
    const GroupPreset c = ParseGroupPresetText("{\"name\": \"" + longName + "\"}", "", nullptr, nullptr);
    EXPECT_EQ(std::string(c.name), longName.substr(0, 63));
}

TEST_F(RecipeFilesTest, VersionsAndTheNewerVersionMessage)
{
    // A version stored as text is ignored, so "2" gives 0, or the older "version" key if there is
    // one, where 1.9 is cut to 1. If both are numbers, formatVersion wins: 3 over 1. The message
    // is due when the result exceeds 1.
    const struct {
        const char* text;
        int version;
        bool message;
    } cases[] = {
        {R"({"formatVersion": 1})", 1, false},
        {R"({"formatVersion": "2"})", 0, false},
        {R"({"formatVersion": "2", "version": 1.9})", 1, false},
        {R"({"version": 3})", 3, true},
        {R"({"formatVersion": 3, "version": 1, "name": "New", "duration": 3})", 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ::testing::internal::CaptureStderr();
        int version = -1;
        const EventPreset p = ParseEventPresetText(c.text, "/r/new.twrecipe", nullptr, &version);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(version, c.version);
        const std::string message = "Recipe '/r/new.twrecipe' was saved by a newer version (format " +
                                    std::to_string(c.version) +
                                    ", this build supports 1). Loading what we can.\n";
        // The whole captured output is compared, so the cases without a message also prove that
        // reading prints nothing to stderr.
        EXPECT_EQ(err, c.message ? message : std::string());

        ::testing::internal::CaptureStderr();
        // Reset, so that the recipe reader's answer cannot pass for the chain reader's.
        version = -1;
        ParseGroupPresetText(c.text, "/c/new.twchain", nullptr, &version);
        const std::string chainErr = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(version, c.version);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The expected outcome is the case's flag, so silence is checked as well.
        EXPECT_EQ(chainErr.rfind("Chain '/c/new.twchain' was saved by a newer version", 0) == 0, c.message) << chainErr;
    }
    // A newer file still loads everything this build knows.
    ::testing::internal::CaptureStderr();
    // The unknown "future" member is skipped without harm to its neighbours. Stderr is captured
    // because version 3 triggers the message.
    const EventPreset p = ParseEventPresetText(R"({"formatVersion": 3, "name": "New", "duration": 3, "future": 1})",
                                               "", nullptr, nullptr);
    ::testing::internal::GetCapturedStderr();
    EXPECT_STREQ(p.name, "New");
    EXPECT_FLOAT_EQ(p.duration, 3.0f);
}

// Chain events share much of the recipe reader's behaviour but not its older clip keys, its id
// lookup for readable files, or its default sync offset. The five events each take up one of these
// differences or an odd input.
TEST_F(RecipeFilesTest, ChainReaderKeepsEventFlagsAndReadsOnlyItsShapesPins)
{
    const std::string dir = TestEnv::MakeScratchDir("chainpins");
    const std::string wav = dir + "/rain.wav";
    ASSERT_TRUE(TestEnv::WriteBytes(wav, std::string(300, 'r')));
    // The raw string is interrupted to insert the real path, the one pin here with a folder. The
    // bare 7 at the end is deliberate: an entry that is not an object.
    const std::string text = R"({"name": "Doors", "events": [
        {"relTime": 1.5, "duration": 4, "weightAny": true, "hero": true, "alloy": 1, "gain": 0.5},
        {"shape": 6, "pinnedFiles": [")" + wav + R"(", "b.wav"], "pinnedFileIds": [], "bedLayerLoop": [1, 1, 1]},
        {"shape": 0, "pinnedFiles": ["a.wav"]},
        {"shape": 5, "pinnedFile": "c.wav", "placeSourceOffset": 2, "clipWeight": 0.9, "clipFadeOut": 0.5},
        7
    ]})";
    // Starts false because this text does name a folder and the reader has to report it.
    bool folders = false;
    const GroupPreset c = ParseGroupPresetText(text, "/c/d.twchain", &folders, nullptr);
    EXPECT_STREQ(c.name, "Doors");
    EXPECT_EQ(c.sourcePath, "/c/d.twchain");
    EXPECT_TRUE(folders);
    // The 7 is counted too. Dropping it would shift the positions of any events after it.
    ASSERT_EQ(c.events.size(), 5u);
    const GroupPresetEvent& first = c.events[0];
    EXPECT_FLOAT_EQ(first.relTime, 1.5f);
    EXPECT_FLOAT_EQ(first.syncOffset, 0.0f) << "a chain event without syncOffset starts at its start";
    EXPECT_TRUE(first.weightAny);
    // The flag is stored on the event and on its preset, so code that looks at either sees the
    // same answer.
    EXPECT_TRUE(first.preset.weightAny);
    EXPECT_TRUE(first.hero);
    EXPECT_FALSE(first.alloy) << "only the boolean true counts";
    EXPECT_FLOAT_EQ(first.preset.gain, 0.5f);
    EXPECT_STREQ(first.preset.name, "");
    EXPECT_TRUE(first.preset.sourcePath.empty());

    const EventPreset& bed = c.events[1].preset;
    EXPECT_EQ(bed.pinnedFiles.size(), 2u);
    // The first file exists and could be given an id, as the recipe reader does. Here both stay
    // empty, but the list still has one entry per file.
    EXPECT_EQ(bed.pinnedFileIds, (std::vector<std::string>{"", ""})) << "a chain acquires no ids";
    EXPECT_EQ(bed.bedLayerLoop.size(), 2u);
    EXPECT_TRUE(c.events[2].preset.pinnedFiles.empty()) << "pins of a Spot event are not read";
    const EventPreset& clip = c.events[3].preset;
    EXPECT_STREQ(clip.pinnedFile, "c.wav");
    EXPECT_FLOAT_EQ(clip.clipSourceOffset, 0.0f) << "no older keys in chains";
    // The 0.9 in the text is ignored, which matches the chain writer leaving clipWeight out.
    EXPECT_FLOAT_EQ(clip.clipWeight, -1.0f);
    EXPECT_FLOAT_EQ(clip.clipFadeOut, 0.5f);
    // An entry that is not an object reads like an empty one, with Bloom as its shape.
    EXPECT_EQ(c.events[4].preset.shape, ShapeType::Bloom);

    // An events member that is not a list, an empty text and a top-level list all give a chain
    // without events.
    for (const char* odd : {R"({"events": {"a": 1}})", R"({"events": "x"})", "", "[]"}) {
        const GroupPreset none = ParseGroupPresetText(odd, "", nullptr, nullptr);
        EXPECT_TRUE(none.events.empty()) << odd;
    }
}

// Reading a recipe has a side effect on the resolver: ids in the text are registered with the hash
// and size stored beside them. Later lookups by content depend on that.
TEST_F(RecipeFilesTest, PinnedFilesAreRegisteredWithTheirContentKeys)
{
    const std::string dir = TestEnv::MakeScratchDir("pins");
    const std::string a = dir + "/a.wav";
    ASSERT_TRUE(TestEnv::WriteBytes(a, std::string(1000, 'a')));
    // Just a.wav exists on disk. The remaining entries vary the stored keys: a size with letters
    // behind it, a size without digits, and an empty hash.
    const std::string text = R"({"shape": 5, "pinnedFile": "door.wav", "pinnedFileId": "00000000000000f1",
        "pinnedFileHash": "00000000000abcde", "pinnedFileSize": "12ab",
        "pinnedFiles": [")" + a + R"(", "gone.wav", "x.wav", "y.wav"],
        "pinnedFileIds": ["", "", "00000000000000f2", "00000000000000f3"],
        "pinnedFileHashes": ["0", "0", "1f", ""], "pinnedFileSizes": ["0", "0", "ab", "77"]})";
    bool folders = false;
    const EventPreset p = ParseEventPresetText(text, "", &folders, nullptr);
    EXPECT_TRUE(folders);
    FileResolver& r = GetFileResolver();
    FileRef ref;
    ASSERT_TRUE(r.Lookup("00000000000000f1", ref));
    EXPECT_EQ(ref.hash, 0xabcdeull);
    EXPECT_EQ(ref.size, 12u) << "\"12ab\" reads as 12";
    ASSERT_TRUE(r.Lookup("00000000000000f2", ref));
    EXPECT_EQ(ref.hash, 0x1full);
    EXPECT_EQ(ref.size, 0u) << "\"ab\" reads as 0";
    ASSERT_TRUE(r.Lookup("00000000000000f3", ref));
    // An empty hash text counts as 0, and the id is registered all the same.
    EXPECT_EQ(ref.hash, 0u);

    // Ids come from the files that can be read; the others stay empty.
    ASSERT_EQ(p.pinnedFileIds.size(), 4u);
    // The text had no id for this file. As it can be read, the reader obtained one; gone.wav
    // cannot be read, so its place stays empty.
    EXPECT_FALSE(p.pinnedFileIds[0].empty());
    EXPECT_TRUE(p.pinnedFileIds[1].empty());
    EXPECT_EQ(p.pinnedFiles[0], a);
    EXPECT_EQ(p.pinnedFiles[1], "gone.wav");

    // A recipe with pins but no ids writes no id lists.
    EventPreset bare;
    bare.pinnedFiles = {a, "gone.wav"};
    const std::string written = BuildEventPresetJSON(bare);
    EXPECT_NE(written.find("\"pinnedFiles\""), std::string::npos);
    EXPECT_EQ(written.find("\"pinnedFileIds\""), std::string::npos);
}

// [SECTION] round trips

float RecipeFilesRandomIn(std::mt19937& rng, float lo, float hi)
{
    return lo + (hi - lo) * std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
}

std::string RecipeFilesRandomText(std::mt19937& rng, size_t maxBytes, bool fileName)
{
    // The order matters: file names draw from the first six pieces, which hold no quote, backslash
    // or control byte. Other texts also get multi-byte characters and a lone 0xff byte, which is
    // not valid UTF-8.
    static const char* const kPieces[] = {"a", "Z", "9", " ", "-", "_", "\"", "\\", "\t", "\xc3\xa9", "\xe2\x82\xac",
                                          "\x01", "\xff", "{", "]", ","};
    std::string s;
    // A file name gets at least one piece, so it cannot consist of the extension alone.
    const size_t n = std::uniform_int_distribution<size_t>(fileName ? 1 : 0, 12)(rng);
    for (size_t i = 0; i < n; i++) {
        const char* piece = kPieces[std::uniform_int_distribution<size_t>(0, fileName ? 5 : 15)(rng)];
        // Stops in front of a piece that would not fit instead of cutting it, so a multi-byte
        // character stays whole. The extension is added afterwards and does not count towards
        // maxBytes.
        if (s.size() + std::strlen(piece) > maxBytes)
            break;
        s += piece;
    }
    return fileName ? s + ".wav" : s;
}

std::string RecipeFilesRandomId(std::mt19937& rng)
{
    // About one id in four is empty, the form a file without an id has.
    if (std::uniform_int_distribution<int>(0, 3)(rng) == 0)
        return std::string();
    // Sixteen hex digits and the terminator.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", (unsigned long long)std::uniform_int_distribution<uint64_t>()(rng));
    return buf;
}

// Draws values that survive reading: members the reader clamps stay inside their limits, the
// others range freely from -1000 to 1000. Optional members are switched by coin flips, so
// different sets of keys come up.
EventPreset RecipeFilesRandomRecipe(std::mt19937& rng)
{
    auto coin = [&] { return std::uniform_int_distribution<int>(0, 1)(rng) == 1; };
    auto any = [&] { return RecipeFilesRandomIn(rng, -1000.0f, 1000.0f); };
    auto unit = [&] { return RecipeFilesRandomIn(rng, 0.0f, 1.0f); };
    EventPreset p;
    CopyText(p.name, RecipeFilesRandomText(rng, 63, false).c_str());
    CopyText(p.keywords, RecipeFilesRandomText(rng, 255, false).c_str());
    p.shape = (ShapeType)std::uniform_int_distribution<int>(0, 6)(rng);
    p.intensityMode = (IntensityMode)std::uniform_int_distribution<int>(0, 2)(rng);
    p.duration = any();
    p.syncOffset = any();
    p.spread = any();
    p.weightCenter = any();
    p.intensityScale = any();
    // Covers the value that is written as 0. Reading gives 0 back, so the second text agrees.
    p.weightOffset = coin() ? any() : std::numeric_limits<float>::quiet_NaN();
    p.weightAny = coin();
    p.alloyMorph = any();
    p.pitchVariation = coin() ? unit() : 0.0f;
    p.reverbSend = any();
    p.gain = any();
    p.fillLayers = std::uniform_int_distribution<int>(0, 24)(rng);
    // The scatter ranges follow the reader's clamps. A density of 0, for instance, would be
    // written as 0, read as 1 and then written as 1.
    p.scatterDensity = RecipeFilesRandomIn(rng, 1.0f, 1000.0f);
    p.scatterThrow = unit();
    p.scatterBounce = RecipeFilesRandomIn(rng, 0.0f, 0.9f);
    p.scatterFloat = unit();
    p.scatterSwarmFloat = unit();
    p.scatterWidth = unit();
    p.scatterLength = RecipeFilesRandomIn(rng, 0.02f, 4.0f);
    p.scatterVoice = coin() ? 1 : 0;
    p.scatterSounds = std::uniform_int_distribution<int>(0, 12)(rng);
    p.scatterRhythm = unit();
    p.scatterLife = unit();
    p.scatterSpeed = unit();
    p.scatterAttack = std::uniform_int_distribution<int>(0, 2)(rng);
    p.groupOverride = std::uniform_int_distribution<int>(-1, 15)(rng);
    p.fmtOverride = (int8_t)std::uniform_int_distribution<int>(-1, 1)(rng);
    // Set for whichever shape was drawn, though just a clip writes it. The folder is there to be
    // stripped: the first text holds the bare name, and so does the second.
    if (coin())
        CopyText(p.pinnedFile, ("/sfx/" + RecipeFilesRandomText(rng, 40, true)).c_str());
    // Drawn independently of the file and unknown to the resolver. Reading such an id back must
    // not invent a content key, or the second text would gain a hash.
    p.pinnedFileId = RecipeFilesRandomId(rng);
    if (coin())
        CopyText(p.libFilter, RecipeFilesRandomText(rng, 511, false).c_str());
    // The lists as the program fills them: one id (maybe empty) per file.
    const int pins = std::uniform_int_distribution<int>(0, 3)(rng);
    for (int i = 0; i < pins; i++) {
        p.pinnedFiles.push_back("/lib/" + RecipeFilesRandomText(rng, 40, true));
        p.pinnedFileIds.push_back(RecipeFilesRandomId(rng));
        p.bedLayerLoop.push_back(coin() ? 1 : 0);
        // Multiples of 1/64 short of one half: "0.5" is how older builds
        // wrote an unknown weight.
        const int step = std::uniform_int_distribution<int>(-1, 63)(rng);
        // Step 16 gives 0.25, exact in a float. Step 32 would be 0.5, which the reader turns into
        // -1, so it becomes -1 here already, as does step -1.
        p.bedLayerWeight.push_back(step < 0 || step == 32 ? -1.0f : (float)step / 64.0f);
    }
    p.clipSourceOffset = any();
    p.clipSourceDuration = any();
    p.clipFadeIn = any();
    p.clipFadeOut = any();
    p.clipPitchRate = coin() ? 1.0f : RecipeFilesRandomIn(rng, 0.25f, 4.0f);
    p.clipReverse = coin();
    p.clipWeight = coin() ? -1.0f : unit();
    for (float& v : p.weight)
        v = unit();
    for (float& v : p.intensity)
        v = any();
    return p;
}

// Texts are compared, not presets, because the first write loses detail by design: folders go,
// curve samples are rounded, and a value that is not a number becomes 0. Once written, nothing
// more may change.
TEST_F(RecipeFilesTest, WriteReadWriteGivesTheSameText)
{
    // The fixed seed repeats the same sequence under one standard library. The distributions may
    // draw differently under another, so the round number in the trace belongs to that build.
    std::mt19937 rng(20261218);
    for (int i = 0; i < 200; i++) {
        SCOPED_TRACE(i);
        const EventPreset p = RecipeFilesRandomRecipe(rng);
        const std::string first = BuildEventPresetJSON(p);
        const EventPreset again = ParseEventPresetText(first, "", nullptr, nullptr);
        ASSERT_EQ(BuildEventPresetJSON(again), first);

        // Zero to three events, so the empty list takes part in the round trip as well.
        std::vector<GroupPresetEvent> events(std::uniform_int_distribution<int>(0, 3)(rng));
        for (GroupPresetEvent& ce : events) {
            ce.preset = RecipeFilesRandomRecipe(rng);
            // An event's text carries no recipe name, so the name is cleared to match what reading
            // would give.
            ce.preset.name[0] = 0;
            ce.relTime = RecipeFilesRandomIn(rng, 0.0f, 60.0f);
            ce.syncOffset = RecipeFilesRandomIn(rng, -1.0f, 5.0f);
            // The first four rounds already cover the four combinations of hero and alloy: both,
            // neither, hero alone, alloy alone.
            ce.hero = i % 2 == 0;
            ce.alloy = i % 3 == 0;
            ce.weightAny = ce.preset.weightAny;
        }
        const std::string chainName = RecipeFilesRandomText(rng, 63, false);
        const std::string chain = BuildGroupPresetJSON(chainName.c_str(), events);
        const GroupPreset read = ParseGroupPresetText(chain, "", nullptr, nullptr);
        ASSERT_EQ(BuildGroupPresetJSON(read.name, read.events), chain);
    }
}

// [SECTION] pinned files found again

TEST_F(RecipeFilesTest, ARecipeMovedWithItsAudioFindsTheAudioByContent)
{
    // Plays through a folder being moved, with recipe and audio together, to a place where the old
    // paths mean nothing. What links the two sides is the hash and size stored in the recipe.
    const std::string home = TestEnv::MakeScratchDir("moved");
    const std::string before = home + "/before", after = home + "/after";
    // The two files differ in content and length, so a match by content cannot confuse them.
    ASSERT_TRUE(TestEnv::WriteBytes(before + "/door.wav", std::string(5000, 'd')));
    ASSERT_TRUE(TestEnv::WriteBytes(before + "/rain.wav", std::string(7000, 'r')));
    EventPreset p;
    p.shape = ShapeType::Clip;
    CopyText(p.pinnedFile, (before + "/door.wav").c_str());
    p.pinnedFileId = GetFileResolver().Acquire(before + "/door.wav").id;
    p.pinnedFiles = {before + "/rain.wav"};
    p.pinnedFileIds = {GetFileResolver().Acquire(before + "/rain.wav").id};
    ASSERT_FALSE(p.pinnedFileId.empty());
    const std::string text = BuildEventPresetJSON(p);
    EXPECT_EQ(text.find(before), std::string::npos) << "files are named without folders";
    ASSERT_TRUE(TestEnv::WriteBytes(before + "/Door.twrecipe", text));

    // Another machine: the folder arrives elsewhere and its audio is known
    // there under ids of its own (a library scan).
    fs::rename(before, after);
    // Stands in for a new process. Otherwise the resolver would still know the old ids from the
    // first half of the test.
    ForgetKnownFilesForTest();
    const std::string localDoor = GetFileResolver().Acquire(after + "/door.wav").id;
    const std::string localRain = GetFileResolver().Acquire(after + "/rain.wav").id;
    // If the ids were equal, the later checks would pass without a match by content.
    ASSERT_NE(localDoor, p.pinnedFileId);

    // The source path is passed empty, so the reader is not told where the recipe lies and cannot
    // find the audio by looking beside it.
    const EventPreset read = ParseEventPresetText(ReadPresetText(after + "/Door.twrecipe"), "", nullptr, nullptr);
    EXPECT_EQ(std::string(read.pinnedFile), after + "/door.wav");
    EXPECT_EQ(read.pinnedFileId, p.pinnedFileId) << "the file's own id is kept";
    ASSERT_EQ(read.pinnedFiles.size(), 1u);
    EXPECT_EQ(read.pinnedFiles[0], after + "/rain.wav");
    FileRef ref;
    ASSERT_TRUE(GetFileResolver().Lookup(read.pinnedFileId, ref));
    // Looking up the recipe's id returns the entry made locally, under the local id. Both ids now
    // lead to one file.
    EXPECT_EQ(ref.id, localDoor);
    ASSERT_TRUE(GetFileResolver().Lookup(read.pinnedFileIds[0], ref));
    EXPECT_EQ(ref.id, localRain);
}

// The check asks whether a preset's pins could be found again by content. It may change the
// resolver on the way: an id without a content key can take over the readable file named by the
// pin.
TEST_F(RecipeFilesTest, PinsFingerprintedAndTheRelinkItMayMake)
{
    const std::string dir = TestEnv::MakeScratchDir("fp");
    const std::string wav = dir + "/door.wav", other = dir + "/other.wav";
    ASSERT_TRUE(TestEnv::WriteBytes(wav, std::string(900, 'w')));
    ASSERT_TRUE(TestEnv::WriteBytes(other, std::string(901, 'o')));
    FileResolver& r = GetFileResolver();
    // An id read from a file with a path but no content key yet.
    const std::string bare = "00000000000000a1", bare2 = "00000000000000a2", bare3 = "00000000000000a3";
    // Three ids share a dead path and have hash and size 0, meaning no content key yet. The first
    // is used for the failing cases, the other two for the one that succeeds, so their states can
    // be inspected separately afterwards.
    r.RegisterKnown(FileRef{bare, "/old/door.wav", 0, 0});
    r.RegisterKnown(FileRef{bare2, "/old/door.wav", 0, 0});
    r.RegisterKnown(FileRef{bare3, "/old/door.wav", 0, 0});

    struct Case {
        const char* label;
        std::function<void(EventPreset&)> pins;
        bool pass;
    };
    // An id with a content key passes even with a bare name, as with door.wav. A readable path
    // alone does not pass: without an id, or with an id the resolver lacks, the answer is false.
    // In a list, an empty path is skipped, but a file whose id is missing fails the whole preset.
    const Case cases[] = {
        {"nothing pinned", [](EventPreset&) {}, true},
        {"clip known by content", [](EventPreset& p) { CopyText(p.pinnedFile, "door.wav"); p.pinnedFileId = kRecipeFilesClipId; }, true},
        {"clip without an id", [&](EventPreset& p) { CopyText(p.pinnedFile, wav.c_str()); }, false},
        {"clip pin of another shape is not asked", [&](EventPreset& p) {
             // The same pin fails on a clip in the case before. On a Spot the single pin is not
             // considered.
             p.shape = ShapeType::Spot;
             CopyText(p.pinnedFile, wav.c_str());
         }, true},
        {"no content key, bare name", [&](EventPreset& p) { CopyText(p.pinnedFile, "door.wav"); p.pinnedFileId = bare; }, false},
        {"no content key, path gone", [&](EventPreset& p) {
             CopyText(p.pinnedFile, (dir + "/gone.wav").c_str());
             p.pinnedFileId = bare;
         }, false},
        {"unknown id", [&](EventPreset& p) { CopyText(p.pinnedFile, wav.c_str()); p.pinnedFileId = kRecipeFilesUnknownId; }, false},
        {"list: an empty path passes", [](EventPreset& p) {
             p.shape = ShapeType::Bed;
             p.pinnedFiles = {"", "rain.wav"};
             p.pinnedFileIds = {"", kRecipeFilesBedId};
         }, true},
        {"list: ids shorter than the files", [](EventPreset& p) {
             p.shape = ShapeType::Bed;
             p.pinnedFiles = {"rain.wav", "wind.wav"};
             p.pinnedFileIds = {kRecipeFilesBedId};
         }, false},
        {"readable path adopts its content", [&](EventPreset& p) {
             // The single pin and the list are both filled on a clip, so one call has to relink
             // two ids.
             CopyText(p.pinnedFile, wav.c_str());
             p.pinnedFileId = bare2;
             p.pinnedFiles = {other};
             p.pinnedFileIds = {bare3};
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EventPreset p;
        // Set before the edit, so a case that needs another shape can replace it.
        p.shape = ShapeType::Clip;
        c.pins(p);
        EXPECT_EQ(PresetPinsFingerprinted(p), c.pass);
    }
    FileRef ref;
    ASSERT_TRUE(r.Lookup(bare, ref));
    EXPECT_EQ(ref.hash, 0u) << "a failed check relinks nothing";
    EXPECT_EQ(ref.path, "/old/door.wav");
    ASSERT_TRUE(r.Lookup(bare2, ref));
    // The passing case moved this id from the dead path to the readable file and gave it that
    // file's hash.
    EXPECT_EQ(ref.path, wav);
    EXPECT_NE(ref.hash, 0u);
    ASSERT_TRUE(r.Lookup(bare3, ref));
    EXPECT_EQ(ref.path, other);

    // Once it has a content key the id no longer follows another file.
    EXPECT_EQ(r.Relink(bare2, other), (int)FileResolver::kRelinkOtherContent);
    EventPreset p;
    p.shape = ShapeType::Clip;
    CopyText(p.pinnedFile, other.c_str());
    p.pinnedFileId = bare2;
    // The pin now names a different file, but its id already has a content key. That is enough to
    // pass, and the entry must still point at door.wav afterwards.
    EXPECT_TRUE(PresetPinsFingerprinted(p));
    ASSERT_TRUE(r.Lookup(bare2, ref));
    EXPECT_EQ(ref.path, wav);
}

// Adds real folders to the base fixture, because refreshing works through global paths and fills
// global lists instead of taking arguments.
struct RecipeRewriteTest : RecipeFilesTest {
    std::string recipes, chains, audio;
    void SetUp() override
    {
        RecipeFilesTest::SetUp();
        recipes = TestEnv::MakeScratchDir("Recipes");
        chains = TestEnv::MakeScratchDir("Chains");
        audio = TestEnv::MakeScratchDir("audio");
        // With the overrides set, the refresh calls work on the scratch folders. They have to be
        // in place before the first refresh.
        g_presetsDirOverride = recipes;
        g_groupPresetsDirOverride = chains;
        g_presetCodec = DefaultPresetCodec();
        ASSERT_TRUE(TestEnv::WriteBytes(audio + "/door.wav", std::string(3000, 'd')));
    }
    void TearDown() override
    {
        // These globals outlive the test. Left set, they would send later tests to this test's
        // scratch folders or show them its presets.
        g_presetsDirOverride.clear();
        g_groupPresetsDirOverride.clear();
        g_eventPresets.clear();
        g_groupPresets.clear();
        RecipeFilesTest::TearDown();
    }
};

// Loading may rewrite an old file so that it names its audio without folders. That must not happen
// when something would be lost: members of a newer format, or the path of a file that has no
// content key to find it by.
TEST_F(RecipeRewriteTest, AnOldFileNamingFoldersIsRewrittenOnceWhenNothingIsLost)
{
    const struct {
        const char* label;
        const char* version;
        const char* file; // below the audio folder
        bool rewritten;
    } cases[] = {
        {"version 1, file there", "\"formatVersion\": 1", "door.wav", true},
        {"no version at all", "\"name\": \"Door\"", "door.wav", true},
        {"version as a string", "\"formatVersion\": \"2\"", "door.wav", true},
        {"newer format", "\"formatVersion\": 3", "door.wav", false},
        {"pin that cannot be resolved", "\"formatVersion\": 1", "missing.wav", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Without this, door.wav would still be known by content from the case before, and the id
        // would not have to earn its key.
        ForgetKnownFilesForTest();
        // A prefix of fifteen characters and one digit make a sixteen-character id, so this scheme
        // holds up to nine cases. Recipe and chain of one case share the id.
        const std::string id = "00000000000000d" + std::to_string(++n);
        const std::string path = audio + "/" + c.file;
        // The text has a full path and an id but no hash or size. The content key must come from
        // the file on disk before the folder can be dropped.
        const std::string recipeText = std::string("{") + c.version + ", \"shape\": 5, \"pinnedFile\": \"" + path +
                                       "\", \"pinnedFileId\": \"" + id + "\"}";
        const std::string chainText = std::string("{") + c.version +
                                      ", \"events\": [{\"shape\": 6, \"pinnedFiles\": [\"" + path +
                                      "\"], \"pinnedFileIds\": [\"" + id + "\"]}]}";
        // Removes the files of the previous case, so that the refresh finds a single recipe.
        fs::remove_all(recipes);
        fs::remove_all(chains);
        ASSERT_TRUE(TestEnv::WriteBytes(recipes + "/door.twrecipe", recipeText));
        ASSERT_TRUE(TestEnv::WriteBytes(chains + "/doors.twchain", chainText));

        // The first pass may rewrite; the second loads the result and must stay quiet. A rewrite
        // that left a folder behind would announce itself again here.
        for (int pass = 0; pass < 2; pass++) {
            ::testing::internal::CaptureStdout();
            ::testing::internal::CaptureStderr();
            RefreshEventPresets();
            RefreshGroupPresets();
            const std::string out = ::testing::internal::GetCapturedStdout();
            ::testing::internal::GetCapturedStderr();
            const std::string recipeNow = TestEnv::ReadBytes(recipes + "/door.twrecipe");
            const std::string chainNow = TestEnv::ReadBytes(chains + "/doors.twchain");
            ASSERT_EQ(g_eventPresets.size(), 1u);
            // Holds in both passes. After a rewrite the file says just door.wav, yet the loaded
            // preset has the full path, which the resolver still knows because it is not cleared
            // between passes.
            EXPECT_EQ(std::string(g_eventPresets[0].pinnedFile), path);
            if (c.rewritten && pass == 0) {
                // The file must equal what the writer gives for the loaded preset, which ties the
                // rewrite to the golden texts above.
                EXPECT_EQ(recipeNow, BuildEventPresetJSON(g_eventPresets[0]));
                EXPECT_NE(recipeNow.find("\"pinnedFile\": \"door.wav\""), std::string::npos);
                // The hash has to be stored along with the bare name, as it is what finds the
                // audio after a move.
                EXPECT_NE(recipeNow.find("\"pinnedFileHash\""), std::string::npos);
                EXPECT_EQ(chainNow.find(audio), std::string::npos);
                EXPECT_NE(out.find("[Presets] recipe now names its files without folders: " + recipes +
                                   "/door.twrecipe\n"),
                          std::string::npos)
                    << out;
                EXPECT_NE(out.find("[Presets] chain now names its files without folders: " + chains +
                                   "/doors.twchain\n"),
                          std::string::npos)
                    << out;
            } else {
                // Files left alone are compared byte for byte in both passes. For a rewritten
                // file, the second pass checks that no message appears.
                if (!c.rewritten) {
                    EXPECT_EQ(recipeNow, recipeText);
                    EXPECT_EQ(chainNow, chainText);
                }
                EXPECT_EQ(out.find("now names its files"), std::string::npos) << "pass " << pass;
            }
        }
    }
}

// [SECTION] reading files

TEST(RecipeFilesRead, OnlyRegularFilesUpTo64MiBAreRead)
{
    const std::string dir = TestEnv::MakeScratchDir("readpreset");
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/small.twrecipe", "{\"name\": \"x\"}"));
    EXPECT_EQ(ReadPresetText(dir + "/small.twrecipe"), "{\"name\": \"x\"}");

    const std::string big = dir + "/big.twrecipe";
    ASSERT_TRUE(TestEnv::WriteBytes(big, "{"));
    // Stretches the one-byte file to one byte over the limit without writing that much data. The
    // text still begins with a brace, so a missing size check would give a result that is not
    // empty.
    ASSERT_EQ(truncate(big.c_str(), (off_t)kPresetTextMaxBytes + 1), 0);
    EXPECT_EQ(ReadPresetText(big), "");

    ASSERT_EQ(mkfifo((dir + "/fifo.twrecipe").c_str(), 0600), 0);
    EXPECT_EQ(ReadPresetText(dir + "/fifo.twrecipe"), "") << "a FIFO is never opened (the read would block)";
    // A folder can carry a preset's extension too, so the name alone does not decide what is read.
    fs::create_directories(dir + "/folder.twrecipe");
    EXPECT_EQ(ReadPresetText(dir + "/folder.twrecipe"), "");
    EXPECT_EQ(ReadPresetText(dir + "/missing.twrecipe"), "");
    // A missing file, an empty path and the refused kinds share one answer, the empty text, so a
    // caller cannot tell them apart from an empty file.
    EXPECT_EQ(ReadPresetText(""), "");
}

} // namespace
