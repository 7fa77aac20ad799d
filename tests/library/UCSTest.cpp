/*
 * Checks the catalog table first and then the functions that rest on it, from single words up to
 * finished names. Text is split into lower-case words, tokenScore rates one word against one row,
 * match adds up the scores and picks a row or the default, and the naming functions join that row
 * with descriptive words. The scoring and the synonym lookup depend on the table's text format, so
 * a failure in the table tests can explain later ones.
 */
#include "library/UCS.h"
#include "library/UCSSynonyms.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using V = std::vector<std::string>;

TEST(UCSCatalog, HoldsThePublishedList)
{
    ASSERT_EQ(kUCSCatalogSize, 753);
    EXPECT_STREQ(kUCSCatalog[0].catID, "AIRBlow");
    EXPECT_STREQ(kUCSCatalog[kUCSCatalogSize - 1].catID, "WOODTonl");
    // The ids are lowered before they go into the set because lookup ignores case: two rows
    // differing only in case could not both be found.
    std::set<std::string> categories, ids;
    for (int i = 0; i < kUCSCatalogSize; ++i) {
        categories.insert(kUCSCatalog[i].category);
        std::string id = kUCSCatalog[i].catID;
        for (char& c : id) c = (char)std::tolower((unsigned char)c);
        EXPECT_TRUE(ids.insert(id).second) << "duplicate CatID " << id;
    }
    EXPECT_EQ(categories.size(), 82u);
    EXPECT_EQ(categories.count("archived"), 1u);
    EXPECT_EQ(categories.count("user interface"), 1u);
    EXPECT_EQ(categories.count("dirt & sand"), 1u);

    // The archived rows are their own groups.
    V archived;
    for (int i = 0; i < kUCSCatalogSize; ++i)
        if (std::string(kUCSCatalog[i].category) == "archived") {
            // Rows are collected in table order, so the comparison below fixes their order as well
            // as their number.
            archived.push_back(kUCSCatalog[i].catID);
            EXPECT_STREQ(kUCSCatalog[i].catShort, kUCSCatalog[i].catID);
        }
    EXPECT_EQ(archived, (V{"ADR", "ASSET", "BNCE", "IR", "LPGRP", "MIX", "PFX", "PROD", "RAW", "REF", "SCNE",
                           "TEST", "TMARK", "WIP", "WTF"}));
    // UI is the CatShort of rows such as UIAlert, not a CatID, and lookup takes full CatIDs only.
    EXPECT_EQ(UCS::findCatID("UI"), nullptr);
    EXPECT_STREQ(UCS::findCatID("UIAlert")->catShort, "UI");
    EXPECT_STREQ(UCS::findCatID("AERODoor")->catShort, "AERO");
    EXPECT_STREQ(UCS::findCatID("AMBPubl")->subCategory, "public place");
    EXPECT_STREQ(UCS::findCatID("HAIL")->category, "weather");
    EXPECT_STREQ(UCS::findCatID("HAIL")->catShort, "HAIL");
}

TEST(UCSCatalog, EveryRowSatisfiesTheTextInvariants)
{
    for (int i = 0; i < kUCSCatalogSize; ++i) {
        const UCSEntry& e = kUCSCatalog[i];
        std::string id = e.catID, shortCode = e.catShort, cat = e.category, sub = e.subCategory, syn = e.synonyms;
        SCOPED_TRACE(id);
        EXPECT_GE(id.size(), 2u);
        EXPECT_LE(id.size(), 11u);
        for (char c : id) EXPECT_TRUE(std::isalpha((unsigned char)c));
        EXPECT_FALSE(shortCode.empty());
        for (char c : shortCode) EXPECT_TRUE(std::isupper((unsigned char)c));
        EXPECT_EQ(id.compare(0, shortCode.size(), shortCode), 0); // CatID starts with its CatShort
        // Category and subcategory are stored in lower case, as are the words that addWords
        // produces, so the two can be compared directly.
        for (char c : cat + sub) EXPECT_FALSE(std::isupper((unsigned char)c));

        // Three characters is the shortest list, one letter between two bars. With a bar at both
        // ends and no empty entry, every synonym has a bar on each side and can be searched for as
        // a whole entry.
        ASSERT_GE(syn.size(), 3u);
        EXPECT_EQ(syn.front(), '|');
        EXPECT_EQ(syn.back(), '|');
        EXPECT_EQ(syn.find("||"), std::string::npos);
        for (char c : syn) EXPECT_FALSE(std::isupper((unsigned char)c));
        // Category words, then subcategory words, lead the list.
        V lead;
        UCS::addWords(cat, lead);
        // The lambda returns its vector by value, and the loop keeps that temporary alive until it
        // ends. Words already given by the category are skipped, so a shared word is expected
        // once.
        for (const std::string& w : [&] { V s; UCS::addWords(sub, s); return s; }())
            if (std::find(lead.begin(), lead.end(), w) == lead.end())
                lead.push_back(w);
        std::string prefix = "|";
        for (const std::string& w : lead) prefix += w + "|";
        EXPECT_EQ(syn.compare(0, prefix.size(), prefix), 0) << syn.substr(0, 80);
        // Lookup refuses ids under three letters, so a row like IR cannot be found this way. For
        // the others the pointer itself is compared, which shows that lookup returns the table row
        // and not a copy.
        if (id.size() >= 3) {
            EXPECT_EQ(UCS::findCatID(id), &e);
        }
    }
    EXPECT_EQ(std::string(UCS::findCatID("AIRBlow")->synonyms).substr(0, 25), "|air|blow|aerate|aerosol|");
    std::string airBlow = UCS::findCatID("AIRBlow")->synonyms;
    EXPECT_EQ(airBlow.substr(airBlow.size() - 12), "|waft|whiff|");
}

TEST(UCSCatalog, OwnCoarseCategories)
{
    EXPECT_STREQ(kUCSCategories[0].code, "AMBExt");
    EXPECT_STREQ(kUCSCategories[14].name, "Wood");
    // These keywords have bars only between entries, unlike the synonym lists above with their
    // outer bars.
    EXPECT_STREQ(kUCSCategories[11].keywords, "scifi|sci-fi|laser|zap|beam|plasma|energy|electric|spark");
    // The entry at index kUCSCategoryCount lies behind the last real category and has empty texts,
    // so it can serve as an end mark.
    EXPECT_STREQ(kUCSCategories[kUCSCategoryCount].code, "");
    EXPECT_STREQ(kUCSCategories[kUCSCategoryCount].keywords, "");
}

TEST(UCS, FindCatIDIgnoresCase)
{
    ASSERT_NE(UCS::findCatID("airblow"), nullptr);
    EXPECT_STREQ(UCS::findCatID("airblow")->catID, "AIRBlow");
    EXPECT_STREQ(UCS::findCatID("AIRBLOW")->catID, "AIRBlow");
    EXPECT_STREQ(UCS::findCatID("adr")->catID, "ADR");
    EXPECT_EQ(UCS::findCatID("IR"), nullptr); // a real 2-letter CatID is still too short
    EXPECT_EQ(UCS::findCatID("ui"), nullptr);
    EXPECT_EQ(UCS::findCatID(""), nullptr);
    // One letter too many or too few must both fail: lookup is neither a prefix search nor a
    // nearest match.
    EXPECT_EQ(UCS::findCatID("AIRBlowX"), nullptr);
    EXPECT_EQ(UCS::findCatID("AIRBlo"), nullptr);
}

TEST(UCS, WordsSingularStemsAndTitles)
{
    V w;
    UCS::addWords("dirt & sand", w);
    UCS::addWords("A-10 jet", w);
    UCS::addWords("x_y caf\xC3\xA9 DSGN", w);
    // Single letters are dropped, so A, x and y vanish while 10 stays. The two bytes of the
    // accented letter split words like punctuation and leave caf.
    EXPECT_EQ(w, (V{"dirt", "sand", "10", "jet", "caf", "dsgn"}));
    V u{"door"};
    // The vector already holds door, so both new occurrences are skipped and only wood is added.
    UCS::addUniqueWords("Door door-wood", u);
    EXPECT_EQ(u, (V{"door", "wood"}));

    // The ending es goes after ss, sh, ch, zz and x, but axes loses only its s. Words such as bus,
    // axis and debris keep theirs, since they are no plurals, and capitals survive.
    struct S { const char* in; const char* out; } sing[] = {
        {"crashes", "crash"}, {"glasses", "glass"}, {"boxes", "box"}, {"buzzes", "buzz"}, {"doors", "door"},
        {"axes", "axe"}, {"tones", "tone"}, {"bus", "bus"}, {"gas", "gas"}, {"glass", "glass"}, {"axis", "axis"},
        {"debris", "debris"}, {"switches", "switch"}, {"vehicles", "vehicle"}, {"yes", "yes"}, {"", ""},
        {"Doors", "Door"},
    };
    for (const S& s : sing)
        EXPECT_EQ(UCS::singularize(s.in), s.out) << s.in;

    // Order does not matter: door and doors match both ways. Only plural endings are bridged, not
    // doorway or wooded, and two-letter words match only when identical: ab equals ab but not abs.
    struct E { const char* a; const char* b; bool eq; } stems[] = {
        {"door", "doors", true}, {"doors", "door", true}, {"crash", "crashes", true}, {"glass", "glasses", true},
        {"air", "airs", true}, {"ax", "axes", false}, {"door", "doorway", false}, {"door", "door", true},
        {"ab", "ab", true}, {"ab", "abs", false}, {"wood", "woods", true}, {"wood", "wooded", false},
    };
    for (const E& e : stems)
        EXPECT_EQ(UCS::stemEq(e.a, e.b), e.eq) << e.a << "/" << e.b;

    // The flag asks for the singular: vehicles becomes Vehicle, while DOORS without it stays
    // plural and only changes case. Signs are no words, so a phrase made of them gives an empty
    // title.
    EXPECT_EQ(UCS::titlePhrase("vehicles", true), "Vehicle");
    EXPECT_EQ(UCS::titlePhrase("natural disaster", true), "Natural Disaster");
    EXPECT_EQ(UCS::titlePhrase("dirt & sand", true), "Dirt Sand");
    EXPECT_EQ(UCS::titlePhrase("DOORS", false), "Doors");
    EXPECT_EQ(UCS::titlePhrase("", true), "");
    EXPECT_EQ(UCS::titlePhrase("& - !", true), "");
}

TEST(UCS, TokenScore)
{
    const UCSEntry& doorCreak = *UCS::findCatID("DOORCreak");
    // A category word is worth 6, a subcategory word 3 and a synonym 1, and the first two accept
    // plurals. The category here is "doors", which door matches as well.
    EXPECT_EQ(UCS::tokenScore("door", doorCreak), 6);
    EXPECT_EQ(UCS::tokenScore("doors", doorCreak), 6);
    EXPECT_EQ(UCS::tokenScore("creaks", doorCreak), 3);
    EXPECT_EQ(UCS::tokenScore("rusty", doorCreak), 1);
    EXPECT_EQ(UCS::tokenScore("rust", doorCreak), 0); // synonyms match whole entries only
    EXPECT_EQ(UCS::tokenScore("room", *UCS::findCatID("AMBRoom")), 3);
    EXPECT_EQ(UCS::tokenScore("tone", *UCS::findCatID("AMBRoom")), 3);
    // Each word of a category made of several counts in full, so sand scores 6 just like dirt
    // would.
    EXPECT_EQ(UCS::tokenScore("sand", *UCS::findCatID("DIRTDust")), 6);
}

TEST(UCS, MatchDefaultsAndTies)
{
    // The fallback is a complete row with zero score and margin, so callers can use its texts
    // without a check; only matched tells it from a real hit.
    auto isDefault = [](const UCS::Result& r) {
        return r.catID == "DSGNMisc" && r.catShort == "DSGN" && r.category == "designed" &&
               r.subCategory == "misc" && r.score == 0 && r.margin == 0 && !r.matched;
    };
    EXPECT_TRUE(isDefault(UCS::match({})));
    EXPECT_TRUE(isDefault(UCS::match({"the", "sfx", "01", "a"})));
    EXPECT_TRUE(isDefault(UCS::match({"rusty"})));          // a synonym alone scores 1 or 2 at most
    EXPECT_TRUE(isDefault(UCS::match({"impact"})));         // many groups reach 3: a tie
    EXPECT_TRUE(isDefault(UCS::match({"Whoosh"})));         // DSGN and FIRE tie

    UCS::Result door = UCS::match({"door"});
    EXPECT_TRUE(door.matched);
    EXPECT_EQ(door.catID, "DOORAntq"); // first row of the group in table order
    EXPECT_EQ(door.category, "doors");
    EXPECT_EQ(door.score, 6);
    // The margin is measured against the next best row. All rows of the DOOR group get 6 from this
    // word, so it is 0 and the match still stands, because a tie counts against a match only
    // between groups.
    EXPECT_EQ(door.margin, 0);

    UCS::Result heli = UCS::match({"HELICOPTER"});
    EXPECT_EQ(heli.catID, "AEROHeli");
    EXPECT_EQ(heli.score, 3);
    // The word scores 3 as subcategory, and the margin of 2 means the runner-up got 1 from a
    // synonym.
    EXPECT_EQ(heli.margin, 2);
    // Repeated words count each time: 3 x 3 = 9 against 3 x 1 = 3 leaves a margin of 6.
    UCS::Result heli3 = UCS::match({"helicopter", "helicopter", "helicopter"});
    EXPECT_EQ(heli3.catID, "AEROHeli");
    EXPECT_EQ(heli3.score, 9);
    EXPECT_EQ(heli3.margin, 6);

    UCS::Result creak = UCS::match({"door", "metal", "creak"});
    EXPECT_EQ(creak.catID, "DOORCreak");
    // Category 6, synonym 1 for metal and subcategory 3 for creak add up to 10. The creak is what
    // lifts this row above the other door rows.
    EXPECT_EQ(creak.score, 10);
    EXPECT_EQ(creak.catShort, "DOOR");
}

TEST(UCS, NoiseCruftAndDescriptors)
{
    EXPECT_TRUE(UCS::isCruft("sfx"));
    // This check expects lower-case input and does not fold case itself, so callers must lower the
    // word first.
    EXPECT_FALSE(UCS::isCruft("SFX"));
    EXPECT_TRUE(UCS::isNoiseToken("heavy"));
    EXPECT_TRUE(UCS::isNoiseToken("x"));
    // Noise is more than the cruft list: it also takes in vague adjectives, single letters and
    // numbered takes.
    EXPECT_TRUE(UCS::isNoiseToken("take2"));
    EXPECT_TRUE(UCS::isNoiseToken("design"));
    EXPECT_FALSE(UCS::isNoiseToken("creak"));

    UCS::Result doors;
    doors.category = "doors";
    doors.subCategory = "creak";
    // Words come out lowered and once only, without noise and without the category's own word. The
    // third argument decides whether subcategory words go too: creak stays with false and drops
    // out with true.
    EXPECT_EQ(UCS::descriptors({"Metal", "metal", "heavy", "doors", "Creak"}, doors, false, 4), (V{"metal", "creak"}));
    EXPECT_EQ(UCS::descriptors({"Metal", "metal", "heavy", "doors", "Creak"}, doors, true, 4), (V{"metal"}));
    // The last argument caps the list, and the first words in input order win.
    EXPECT_EQ(UCS::descriptors({"wood", "slam", "creak", "hinge"}, doors, false, 2), (V{"wood", "slam"}));
}

TEST(UCSNames, FromKeywords)
{
    // The first list finds the category, the second supplies the descriptors. The category "doors"
    // becomes Door, and door is then left out of the rest so that it does not appear twice.
    EXPECT_EQ(UCS::recipeNameFrom({"door", "metal", "creak"}, {"door", "metal", "creak"}), "Door Metal Creak");
    EXPECT_EQ(UCS::recipeNameFrom({"zzqx"}, {}), "");
    // Without a match there is no category word, and the name rests on descriptors alone; with
    // none of those either, it is empty, as above.
    EXPECT_EQ(UCS::recipeNameFrom({"zzqx"}, {"gritty", "slow"}), "Gritty");
    EXPECT_EQ(UCS::recipeNameFrom({"door"}, {}), "Door");
    // A match in "designed" names no category but falls back to it when nothing else is left.
    EXPECT_EQ(UCS::recipeNameFrom({"designed", "riser"}, {}), "Designed"); // "designed" itself is cruft
    EXPECT_EQ(UCS::recipeNameFrom({"riser", "riser"}, {}), "Designed");
    EXPECT_EQ(UCS::recipeNameFrom({"riser", "riser"}, {"tension", "long"}), "Tension");

    // Weak matches use the short code; strong ones the CatID with subcategory words excluded.
    EXPECT_EQ(UCS::variationBaseFrom({"door"}, {"door", "wood", "slam"}), "door_wood_slam");
    // No match yields the default row, whose short code DSGN is lowered for this kind of name.
    EXPECT_EQ(UCS::variationBaseFrom({"qqq"}, {}), "dsgn");
    // Both door and this pair score 6, so the score alone does not separate weak from strong. Here
    // the runner-up has 2, a margin of 4, while door has 0.
    EXPECT_EQ(UCS::variationBaseFrom({"helicopter", "helicopter"}, {"helicopter", "rotor", "loud"}), "aeroheli_rotor");

    // A known CatID given by the caller, in any case, overrides the one the keywords point to. It
    // is written in its catalog spelling, followed by title-case words without the category's own.
    EXPECT_EQ(UCS::variationTaggedFrom({"creak", "slam"}, {"door", "creak", "slam"}, "doorwood", 4), "DOORWood_Creak_Slam");
    EXPECT_EQ(UCS::variationTaggedFrom({"door", "creak"}, {"door", "creak"}, "", 4), "DOORCreak_Creak");
    // An unknown CatID is treated like an empty one: the match decides, and without a match the
    // default DSGNMisc does. Unlike in variationBaseFrom, subcategory words may follow the CatID.
    EXPECT_EQ(UCS::variationTaggedFrom({"door", "creak"}, {}, "NOPE", 4), "DOORCreak");
    EXPECT_EQ(UCS::variationTaggedFrom({"qqq"}, {"qqq"}, "NOPE", 4), "DSGNMisc_Qqq");
    // The last argument limits the words after the CatID, so three is cut.
    EXPECT_EQ(UCS::variationTaggedFrom({"qqq"}, {"one", "two", "three"}, "", 2), "DSGNMisc_One_Two");
}

// The row of a name's CatID and the place of its synonyms in the keywords
// the analysis merged, as casting looks for them.
TEST(UCSSynonyms, RowOfTheNameAndPlaceInTheKeywords)
{
    struct Case { const char* name; const char* catID; };
    // The name must begin with a complete CatID, in any case, ended by a separator or the end of
    // the text. DSGNBoom has the look of one but is not in the catalog, and AIRBlowing runs on
    // past the id. A null catID in this table means that no row is expected.
    const Case cases[] = {
        {"METLImpt_Metal Clang", "METLImpt"}, {"metlimpt-clang", "METLImpt"}, {"AIRBlow", "AIRBlow"},
        {"AIRBlow.Gentle", "AIRBlow"},        {"DSGNBoom_Big hit", nullptr},  {"AIRBlowing Gentle", nullptr},
        {"AI-short", nullptr},                {"", nullptr},                  {"Metal Clang", nullptr},
    };
    for (const Case& c : cases) {
        const UCSEntry* row = UCS::rowOfName(c.name);
        if (c.catID) {
            ASSERT_NE(row, nullptr) << c.name;
            EXPECT_STREQ(row->catID, c.catID);
        } else {
            EXPECT_EQ(row, nullptr) << c.name;
        }
    }

    const UCSEntry* metal = UCS::findCatID("METLImpt");
    ASSERT_NE(metal, nullptr);
    // Searching backwards from position 0 can hit only at the very start, so this is a prefix
    // test. The bars have become spaces: one stays in front of the first word, but none is left at
    // the end.
    EXPECT_EQ(UCS::synonymText(*metal).rfind(" metal impact aluminum ", 0), 0u);
    EXPECT_NE(UCS::synonymText(*metal).back(), ' ');
    // The words "metal impact" also stand before the merged block, so a search for the first
    // synonyms alone could settle on the wrong place.
    const std::string keywords = "steel metal impact " + UCS::synonymText(*metal) + " own words";
    const UCSSynonyms s = UCS::synonymsIn("METLImpt_Pipe", keywords);
    ASSERT_TRUE(s.Any());
    // The result is a half-open range of offsets into the keywords, and it must cover the synonym
    // text exactly, without the words around it.
    EXPECT_EQ(keywords.substr(s.begin, s.end - s.begin), UCS::synonymText(*metal));
    EXPECT_FALSE(UCS::synonymsIn("METLImpt_Pipe", "steel metal impact").Any()); // not merged: none
    // The keywords do contain the block, but a name without a CatID gives no row to look for.
    EXPECT_FALSE(UCS::synonymsIn("Pipe", keywords).Any());

    EXPECT_TRUE(UCS::isCategoryWord("Metal", *metal));
    // Subcategory words count as well as category words, and plurals are accepted on either side:
    // impacts for "impact" here, door for "doors" below.
    EXPECT_TRUE(UCS::isCategoryWord("impacts", *metal));
    EXPECT_FALSE(UCS::isCategoryWord("slam", *metal));
    const UCSEntry* door = UCS::findCatID("DOORWood");
    ASSERT_NE(door, nullptr);
    EXPECT_TRUE(UCS::isCategoryWord("door", *door)); // of "doors"
    EXPECT_FALSE(UCS::isCategoryWord("front", *door));
}
