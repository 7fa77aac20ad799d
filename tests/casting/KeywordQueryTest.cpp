#include "casting/KeywordQuery.h"
#include "library/AnalyzeAudioFile.h"
#include "library/AudioFileInfo.h"
#include "model/Engine.h"

#include <gtest/gtest.h>

TEST(TokenizeKeywords, SplitsSignsAndKeepsCase)
{
    auto t = TokenizeKeywords("  +metal,-rain;;door  ");
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].text, "metal"); EXPECT_EQ(t[0].kind, 1);
    EXPECT_EQ(t[1].text, "rain");  EXPECT_EQ(t[1].kind, 2);
    EXPECT_EQ(t[2].text, "door");  EXPECT_EQ(t[2].kind, 0);

    auto lone = TokenizeKeywords("+ -\tGlass");
    ASSERT_EQ(lone.size(), 3u);
    EXPECT_EQ(lone[0].text, "+"); EXPECT_EQ(lone[0].kind, 0);
    EXPECT_EQ(lone[1].text, "-"); EXPECT_EQ(lone[1].kind, 0);
    EXPECT_EQ(lone[2].text, "Glass");

    auto odd = TokenizeKeywords("+-ab");
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd[0].text, "-ab"); EXPECT_EQ(odd[0].kind, 1);

    EXPECT_TRUE(TokenizeKeywords(nullptr).empty());
    EXPECT_TRUE(TokenizeKeywords(" ,; ").empty());
}

TEST(MatchWordCI, WholeWordsWithStarsAndAsciiFolding)
{
    struct Case { const char* text; const char* word; bool want; } cases[] = {
        {"Door_Slam_01", "slam", true},
        {"Doorslam", "slam", false},
        {"Doorslam", "*slam", true},
        {"Slammed", "slam*", true},
        {"Slammed", "slam", false},
        {"anything", "*a*", false},
        {"xaay", "*aa*", true},
        {"a", "a", false},
        {"DOOR", "door", true},
        {"\xC3\x84pfel", "\xC3\xA4pfel", false}, // non-ASCII letters are not folded
        {"door", "", false},
        {"do", "door", false},
        {"3door4", "door", true},
    };
    for (auto& c : cases)
        EXPECT_EQ(MatchWordCI(c.text, c.word), c.want) << c.text << " / " << c.word;
}

TEST(KeywordValue, WeighsFieldsAndHonoursRequiredAndExcluded)
{
    KeywordFields f{"Door Slam", "/lib/doors/Door Slam.wav", "heavy wooden", "DOORS"};
    auto v = [&](const char* q) { return KeywordValue(f, TokenizeKeywords(q)); };
    EXPECT_FLOAT_EQ(v(""), 0.0f);
    EXPECT_FLOAT_EQ(v("door slam"), 50.0f);          // both in the name
    EXPECT_FLOAT_EQ(v("wooden"), 50.0f * 2.0f / 3.0f); // description only
    EXPECT_FLOAT_EQ(v("doors"), 50.0f * 2.0f / 3.0f);  // path before keywords, same value
    EXPECT_FLOAT_EQ(v("door glass"), 25.0f);           // 3 of 6
    EXPECT_FLOAT_EQ(v("-glass"), 0.0f);                // only excluded words: n = 0
    EXPECT_FLOAT_EQ(v("-wooden door"), -1.0f);
    EXPECT_FLOAT_EQ(v("+glass door"), -1.0f);
    EXPECT_FLOAT_EQ(v("+x"), -1.0f);                   // required one-letter word
    EXPECT_FLOAT_EQ(v("x door"), 50.0f);               // short plain word skipped
    EXPECT_FLOAT_EQ(v("*a door"), 25.0f);              // long but never matches: counts in n
    EXPECT_FLOAT_EQ(v("+*a door"), -1.0f);
}

// A word a file's keywords hold only among the UCS synonyms of its name's
// category counts 1 of 3; its own texts, and the category's own words (also
// where only the synonym list spells them), count as before. The tier counts
// own words first, then synonym-only words.
TEST(KeywordValue, SynonymOnlyWordsCountWeaker)
{
    AudioFileInfo metal;
    metal.name = "METLImpt_Metal Clang Pipe Hit";
    metal.path = "/lib/Metal/" + metal.name + ".wav";
    AddUcsFromName(metal);
    AudioFileInfo door;
    door.name = "DOORWood_Wood Door Slam Heavy";
    door.path = "/lib/Doors/" + door.name + ".wav";
    AddUcsFromName(door);
    AudioFileInfo metalDoor;
    metalDoor.name = "DOORMetl_Heavy Latch";
    metalDoor.keywords = "iron";
    metalDoor.path = "/lib/x.wav";
    AddUcsFromName(metalDoor);
    AudioFileInfo plain;
    plain.name = "Pipe Hit";
    plain.path = "/lib/Pipe Hit.wav";
    plain.keywords = "metal impact slam";

    struct Case {
        const AudioFileInfo* file;
        const char* query;
        float value;
        int own, synonyms;
    };
    const float third = 50.0f / 3.0f;
    const Case cases[] = {
        {&metal, "door slam", 50.0f * 1.0f / 6.0f, 0, 1}, // slam only as a synonym of METLImpt
        {&metal, "slam", third, 0, 1},
        {&metal, "metal impact", 50.0f * 5.0f / 6.0f, 2, 0}, // metal in the name, impact its subcategory
        {&metal, "clang", 50.0f, 1, 0},
        {&door, "door slam", 50.0f, 2, 0},
        {&door, "doors", 2.0f * third, 1, 0},
        {&metalDoor, "door", 2.0f * third, 1, 0},  // "door" of the category "doors"
        {&metalDoor, "metal", 2.0f * third, 1, 0}, // its subcategory
        {&metalDoor, "hatch", third, 0, 1},
        {&metalDoor, "iron hatch", 50.0f * 3.0f / 6.0f, 1, 1},
        {&plain, "door slam", 50.0f * 2.0f / 6.0f, 1, 0}, // no CatID: keywords are its own
        {&metal, "+slam", third, 0, 1},                   // a synonym still satisfies a required word
        {&metal, "-slam pipe", -1.0f, 0, 0},              // and still excludes
    };
    for (const Case& c : cases) {
        const AudioFileInfo& f = *c.file;
        const KeywordMatch m = MatchKeywords(KeywordFields{f.name, f.path, f.description, f.keywords},
                                             TokenizeKeywords(c.query));
        EXPECT_FLOAT_EQ(m.value, c.value) << f.name << " / " << c.query;
        EXPECT_EQ(TierOwnWords(m.tier), c.own) << f.name << " / " << c.query;
        EXPECT_EQ(TierSynonymWords(m.tier), c.synonyms) << f.name << " / " << c.query;
    }
    // More own words rank first, then more synonym words.
    KeywordFold a, b;
    a.strong = 1;
    b.weak = 3;
    EXPECT_GT(KeywordTierOf(a), KeywordTierOf(b));
    b.strong = 1;
    EXPECT_GT(KeywordTierOf(b), KeywordTierOf(a));
}

TEST(KwKey, DependsOnOrderAndKind)
{
    auto a = Engine::KwKey(TokenizeKeywords("door slam"));
    auto b = Engine::KwKey(TokenizeKeywords("slam door"));
    auto c = Engine::KwKey(TokenizeKeywords("+door slam"));
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a, std::string("0door\x1f" "0slam\x1f"));
}

// The matcher skips ahead to the word's first letter; it must agree with the
// rules read plainly on texts full of near misses, case changes and bytes
// above 127.
TEST(MatchWordCI, AgreesWithAPlainReadingOfTheRules)
{
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c; };
    auto plain = [&](const std::string& text, const std::string& word) {
        if (word.empty())
            return false;
        const bool pre = word[0] == '*';
        std::string core = word.substr(pre ? 1 : 0);
        const bool post = !core.empty() && core.back() == '*';
        if (post)
            core.pop_back();
        if (core.size() < 2)
            return false;
        for (size_t at = 0; at + core.size() <= text.size(); at++) {
            bool same = true;
            for (size_t i = 0; i < core.size(); i++)
                same = same && fold(text[at + i]) == fold(core[i]);
            if (!same)
                continue;
            if (!pre && at > 0 && letter(text[at - 1]))
                continue;
            if (!post && at + core.size() < text.size() && letter(text[at + core.size()]))
                continue;
            return true;
        }
        return false;
    };
    const char alphabet[] = {'a', 'A', 'b', 'B', '_', '1', ' ', '\xC3', '\xA4', 'z'};
    uint32_t s = 12345;
    auto next = [&s] { s = s * 1664525u + 1013904223u; return s >> 8; };
    for (int n = 0; n < 20000; n++) {
        std::string text, word;
        for (uint32_t i = 0, len = next() % 12; i < len; i++) text += alphabet[next() % 10];
        if (next() % 3 == 0) word += '*';
        for (uint32_t i = 0, len = next() % 4; i < len; i++) word += alphabet[next() % 10];
        if (next() % 3 == 0) word += '*';
        ASSERT_EQ(MatchWordCI(text, word), plain(text, word)) << "[" << text << "] [" << word << "]";
    }
}
