// The marker-name grammar, one marker text into one record, and the
// dispatcher's choice of reader.
#include "export/interchange/MarkerFileReader.h"

#include "model/Engine.h"
#include "platform/Utf8.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks how marker texts become marker or scene records, how a path selects a reader, and that
// the readers clear the caller's lists. ParseMarkerName fills the shape, weight, keywords and
// recipe of one record, while AddImportedMarkerName first decides between a scene and a marker and
// then appends to the matching list. The file tests go through the dispatcher and then call the
// readers directly. These words are the recipe heads the texts can match, and the tests leave them
// unchanged.
const std::vector<std::string> kWords = {"Door Heavy", "Glass Shatter"};

struct GrammarCase {
    const char* text;
    ShapeType shape;
    float weight;
    const char* keywords;
    const char* recipe;
};

// The first shape word and the first weight word are taken out and the rest become keywords. In
// "bloom high rain on glass", bloom sets the shape, high sets 0.7, and "rain on glass" remains. In
// "air SUB Scatter" air has already set 0.9, so SUB stays as a keyword in its own case. With
// neither kind of word, the result is Spot at 0.3.
TEST(MarkerName, GrammarTable)
{
    const GrammarCase cases[] = {
        // The five examples, the last as a marker because no scenes are wanted here.
        {"bloom high rain on glass", ShapeType::Bloom, 0.7f, "rain on glass", ""},
        {"door heavy, low wood", ShapeType::Spot, 0.3f, "wood", "Door Heavy"},
        {"Door heavy, bloom", ShapeType::Spot, 0.3f, "bloom", "Door Heavy"},
        {"clip bloom thud", ShapeType::Spot, 0.3f, "bloom thud", ""},
        {"scene, A", ShapeType::Spot, 0.3f, "scene A", ""},
        // Second words of a kind are keywords.
        {"bloom spot", ShapeType::Bloom, 0.3f, "spot", ""},
        {"low high", ShapeType::Spot, 0.3f, "high", ""},
        {"air SUB Scatter", ShapeType::Scatter, 0.9f, "SUB", ""},
        // The recipe head matches only after lower-casing, and only whole.
        {"DOOR HEAVY", ShapeType::Spot, 0.3f, "", "Door Heavy"},
        {"  door heavy  ,  mid  ", ShapeType::Spot, 0.5f, "", "Door Heavy"},
        {"door heavy wood", ShapeType::Spot, 0.3f, "door heavy wood", ""},
        // Recipe form: tokens split at blanks only, no shape words.
        {"door heavy, high, wood", ShapeType::Spot, 0.3f, "high, wood", "Door Heavy"},
        {"door heavy, scatter air low", ShapeType::Spot, 0.9f, "scatter low", "Door Heavy"},
        // Free form splits at commas too.
        {"bloom,high", ShapeType::Bloom, 0.7f, "", ""},
        {"scene opening", ShapeType::Spot, 0.3f, "scene opening", ""},
        {" \t\r\n", ShapeType::Spot, 0.3f, "", ""},
        {"", ShapeType::Spot, 0.3f, "", ""},
    };
    for (const GrammarCase& c : cases) {
        SCOPED_TRACE(c.text);
        ParsedImportMarker m;
        // The starting shape and weight match no row of the table, so a parser that left them
        // alone would fail.
        m.shape = ShapeType::Fill; // reset by the grammar
        m.weightCenter = 0.0f;
        m.duration = 7.0f;         // left alone
        Engine::ParseMarkerName(c.text, kWords, m);
        EXPECT_EQ(m.shape, c.shape);
        EXPECT_FLOAT_EQ(m.weightCenter, c.weight);
        EXPECT_STREQ(m.keywords, c.keywords);
        EXPECT_STREQ(m.recipe, c.recipe);
        EXPECT_EQ(m.duration, 7.0f);
    }
    // A null text is accepted and leaves the keywords empty.
    ParsedImportMarker m;
    Engine::ParseMarkerName(nullptr, kWords, m);
    EXPECT_EQ(m.keywords[0], 0);
}

// A first field of "scene", in either case, makes a scene when a scene list is passed; other
// non-empty texts become markers. A length of -1 stands for no region.
TEST(MarkerName, OneTextIntoOneRecord)
{
    std::vector<ParsedImportMarker> markers;
    std::vector<ParsedImportScene> scenes;
    Engine::AddImportedMarkerName("", 1.0f, -1.0f, kWords, markers, &scenes);
    EXPECT_TRUE(markers.empty() && scenes.empty()) << "an empty text adds nothing";

    // The field after "scene" is the name, and the remaining fields are trimmed and joined with
    // spaces into the note.
    Engine::AddImportedMarkerName("scene, Harbour, night, rain", 4.0f, 9.0f, kWords, markers, &scenes);
    Engine::AddImportedMarkerName("Scene", 5.0f, -1.0f, kWords, markers, &scenes);
    // The name is A. The empty field before b adds nothing because the note is still empty; after
    // b, the blank field adds a space and c adds another, giving "b", two spaces, "c".
    Engine::AddImportedMarkerName("scene,A,,b, ,c", 6.0f, -1.0f, kWords, markers, &scenes);
    Engine::AddImportedMarkerName("scene,,,x", 7.0f, -1.0f, kWords, markers, &scenes);
    ASSERT_EQ(scenes.size(), 4u);
    EXPECT_EQ(scenes[0].time, 4.0f);
    EXPECT_STREQ(scenes[0].name, "Harbour");
    EXPECT_STREQ(scenes[0].note, "night rain");
    EXPECT_STREQ(scenes[1].name, "");
    EXPECT_STREQ(scenes[1].note, "");
    EXPECT_STREQ(scenes[2].note, "b  c") << "empty fields keep their spaces once the note has begun";
    EXPECT_STREQ(scenes[3].note, "x") << "no space while the note is empty";
    EXPECT_TRUE(markers.empty());

    // Blanks only: a default marker whose name is the blanks. Lengths above 0 only.
    const struct {
        const char* text;
        float length;
        float region;
    } rows[] = {{"  ", -1.0f, -1.0f}, {"a", 0.0f, -1.0f}, {"b", 2.5f, 2.5f}};
    // A length of 0 is stored as -1, the same as no region, while 2.5 is kept.
    for (const auto& r : rows)
        Engine::AddImportedMarkerName(r.text, 3.0f, r.length, kWords, markers, &scenes);
    ASSERT_EQ(markers.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_STREQ(markers[i].name, rows[i].text);
        EXPECT_EQ(markers[i].regionLength, rows[i].region);
        EXPECT_EQ(markers[i].time, 3.0f);
        EXPECT_TRUE(markers[i].include);
        // The duration is 3.0 in all three rows, also for the one with a 2.5 region, so the region
        // length does not set it.
        EXPECT_EQ(markers[i].duration, 3.0f);
        EXPECT_EQ(markers[i].gain, -1.0f);
    }
}

// Every fixed field is cut to its size less one, never inside a character.
TEST(MarkerName, LongTextsAreCutOnCharacterBoundaries)
{
    std::string longText;
    for (int i = 0; i < 100; i++)
        longText += "\xC3\xA9"; // é, two bytes
    std::vector<ParsedImportMarker> markers;
    std::vector<ParsedImportScene> scenes;
    // The long text is itself a recipe head, so the first marker fills its recipe as well as its
    // keywords and name.
    const std::vector<std::string> words = {longText};
    Engine::AddImportedMarkerName(longText + ", " + longText, 1.0f, -1.0f, words, markers, &scenes);
    Engine::AddImportedMarkerName("scene, " + longText + ", " + longText, 1.0f, -1.0f, words, markers, &scenes);
    Engine::AddImportedMarkerName("x " + std::string(300, 'k'), 1.0f, -1.0f, {}, markers, &scenes);
    ASSERT_EQ(markers.size(), 2u);
    ASSERT_EQ(scenes.size(), 1u);
    EXPECT_EQ(std::string(markers[0].recipe), longText.substr(0, 62));
    // 127 bytes would end inside the 64th two-byte character, so the cut falls back to 126, which
    // is 63 whole ones. The shorter recipe and scene name hold 31 characters, or 62 bytes.
    EXPECT_EQ(std::string(markers[0].keywords), longText.substr(0, 126));
    EXPECT_EQ(std::string(markers[0].name), longText.substr(0, 126));
    EXPECT_EQ(std::string(scenes[0].name), longText.substr(0, 62));
    EXPECT_EQ(std::string(scenes[0].note), longText.substr(0, 126));
    // With one-byte characters nothing is lost to the boundary: 2 + 125 = 127.
    EXPECT_EQ(std::string(markers[1].keywords), "x " + std::string(125, 'k')) << "ASCII fills all 127 bytes";
    EXPECT_EQ(std::string(markers[1].name).size(), 127u);
    for (const char* s : {markers[0].recipe, markers[0].keywords, markers[0].name, scenes[0].name, scenes[0].note})
        EXPECT_TRUE(Utf8Text::IsValid(s));
}

// Only the last extension of the last path component counts, in either case, and whatever is not
// recognised goes to the Pro Tools reader. In "dir.rpp\file" the backslash is a separator too, so
// the dot belongs to the folder and the file has no extension.
TEST(MarkerFileDispatch, ExtensionPicksTheReader)
{
    using MarkerFileReader::Kind;
    const struct {
        const char* path;
        Kind kind;
    } cases[] = {
        {"a.b/c", Kind::ProToolsText}, {"noext", Kind::ProToolsText}, {"X.RPP", Kind::ReaperProject},
        {"y.Csv", Kind::ReaperCsv},    {"s.txt", Kind::ProToolsText}, {"dir.rpp\\file", Kind::ProToolsText},
        {"/a/b.csv.txt", Kind::ProToolsText},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MarkerFileReader::KindOfPath(c.path), c.kind) << c.path;
}

// Whatever the file, the lists the caller held come back emptied first.
TEST(MarkerFileDispatch, EveryReaderEmptiesBothListsFirst)
{
    const std::string dir = TestEnv::MakeScratchDir("dispatch");
    const std::string bad = dir + "/nothing.bin";
    // The length is given because the zero byte would otherwise end the string after one byte.
    ASSERT_TRUE(TestEnv::WriteBytes(bad, std::string("\x01\x00\x02", 3)));
    const std::string missing = dir + "/missing";
    for (const std::string& base : {bad, missing}) {
        for (const char* ext : {"", ".rpp", ".csv", ".txt"}) {
            const std::string path = base + ext;
            // The path without an extension stays as it is, so one round reads the three raw bytes
            // and another a file that does not exist; the other rounds read the garbage text.
            if (*ext)
                ASSERT_TRUE(TestEnv::WriteBytes(path, "garbage without a header\n"));
            // The lists start with default records, so an empty list afterwards shows that the
            // reader cleared it and added nothing. They are filled again before the later calls
            // for the same reason.
            std::vector<ParsedImportMarker> markers(3);
            std::vector<ParsedImportScene> scenes(2);
            Engine::ParseMarkerFile(path, 25.0f, 0.0f, markers, &scenes, kWords);
            EXPECT_TRUE(markers.empty() && scenes.empty()) << path;
            markers.resize(3);
            scenes.resize(2);
            // The CSV reader runs only when the project reader has returned false, so a false
            // result means that both refused the file.
            const bool known = Engine::ParseReaperMarkers(path, markers, &scenes, kWords) ||
                               Engine::ParseReaperMarkerCSV(path, 25.0f, 0.0f, markers, &scenes, kWords);
            EXPECT_FALSE(known) << path;
            EXPECT_TRUE(markers.empty() && scenes.empty()) << path;
            markers.resize(3);
            scenes.resize(2);
            Engine::ParseProToolsPreview(path, 25.0f, 0.0f, markers, &scenes, kWords);
            EXPECT_TRUE(markers.empty() && scenes.empty()) << path;
        }
    }
}

} // namespace
