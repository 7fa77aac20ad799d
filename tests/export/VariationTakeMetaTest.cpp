/*
 * Checks how the metadata of a rendered variation is gathered, written out and shortened. Each
 * gathering case builds an event, its layers and sometimes a library in the global session, then
 * compares tokens, CatID, description and keywords with fixed texts. Because eng and sfxLib are
 * shared, the session is reset before each setup, and the library has to be in place before the
 * gathering call. The XML and shortening tests work on plain strings and need no session.
 */
#include "export/VariationTakeMeta.h"

#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/ResultBlock.h"
#include "tests/support/SyntheticLibrary.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

namespace {

struct MetaCase {
    const char* what;
    // Since "=" copies the block before it, it cannot come first.
    std::vector<std::string> stems; // one block per stem; "=" repeats the previous file
    std::string libraryText;        // the first file's library description
    std::string keywords;           // of the selected event
    std::vector<std::string> tokens;
    std::string fileCatID, catID, description, keywordsOut;
};

TEST(VariationTakeMeta, GatheredFromFileNamesLibraryTextsAndKeywords)
{
    // A CatID used by both files wins, while a tie leaves fileCatID empty yet keeps both names in
    // the description and keywords. Numbers and take marks stay in the tokens of
    // "Metal_Hit_03_Take2" but drop out of its description. A library text replaces the file name,
    // and a keyword with a minus sign is left out.
    const MetaCase cases[] = {
        {"one CatID twice", {"AIRBlow_Big Gust 01", "AIRBlow-gust"}, "", "", {"big", "gust", "01"}, "AIRBlow",
         "AIRBlow", "Tarnwell variation, AIRBlow, Big Gust, gust", "AIRBlow, Big, Gust"},
        {"tied CatIDs", {"AIRBlow_soft", "WINDGust_hard"}, "", "", {"soft", "hard"}, "", "",
         "Tarnwell variation, AIRBlow, WINDGust, soft, hard", "AIRBlow, WINDGust, Soft, Hard"},
        {"one file in three blocks", {"Metal_Hit_03_Take2", "=", "="}, "", "", {"metal", "hit", "03", "take2"}, "", "",
         "Tarnwell variation, Metal Hit", "Metal, Hit"},
        {"library text", {"x"}, "Door slam, heavy oak, 3 takes", "", {"door", "slam", "heavy", "oak", "takes"}, "", "",
         "Tarnwell variation, Door slam, heavy oak, takes", "Door, Slam, Heavy, Oak, Takes"},
        {"event keywords", {}, "", "+glass -plastic shatter", {"glass", "shatter"}, "", "", "Tarnwell variation",
         "Glass, Shatter"},
        {"a phrase again in another case", {"Door Slam", "door slam"}, "", "", {"door", "slam"}, "", "",
         "Tarnwell variation, Door Slam", "Door, Slam"},
    };
    for (const MetaCase& c : cases) {
        SCOPED_TRACE(c.what);
        ResetSessionForTest();
        const int ev = eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
        snprintf(eng.events[(size_t)ev].keywords, sizeof(eng.events[0].keywords), "%s", c.keywords.c_str());
        LayerList blocks;
        for (size_t i = 0; i < c.stems.size(); i++) {
            ResultBlock b;
            b.eventIdx = ev;
            if (c.stems[i] == "=") {
                // The copy includes the file id, so three blocks stand for one file and its words
                // must appear only once.
                b = blocks.back();
            } else {
                b.name = c.stems[i] + ".wav";
                b.filepath = "/lib/" + b.name;
                b.fileId = "00000000000000a" + std::to_string(i);
            }
            blocks.push_back(b);
        }
        // The muted layer has a name and id of its own, so if it were not skipped, WINDGust would
        // show up in the results. With no stems it is the only layer, and the event's keywords
        // have to supply everything.
        ResultBlock muted = blocks.empty() ? ResultBlock() : blocks[0];
        muted.muted = true; // a muted layer says nothing
        muted.name = "WINDGust_ignored.wav";
        muted.fileId = "ffffffffffffffff";
        blocks.push_back(muted);
        if (!c.libraryText.empty()) {
            SyntheticLibrary::Builder lib("Lib", "/lib");
            AudioFileInfo& f = lib.Add("x");
            // Sharing the first block's id ties the description to that layer.
            f.fileId = blocks[0].fileId;
            f.description = c.libraryText;
            sfxLib.libraries.push_back(lib.Build());
        }
        const VarTakeMeta m = GatherVariationTakeMeta(blocks, {ev});
        EXPECT_EQ(m.tokens, c.tokens);
        EXPECT_EQ(m.fileCatID, c.fileCatID);
        EXPECT_EQ(m.description, c.description);
        EXPECT_EQ(m.keywords, c.keywordsOut);
        // When the file names settle the CatID, the catalogue only adds its category names, in
        // lower case here; the XML writer raises them.
        if (!c.fileCatID.empty()) {
            EXPECT_EQ(m.catID, c.fileCatID);
            EXPECT_EQ(m.category, "air");
            EXPECT_EQ(m.subCategory, "blow");
        } else {
            EXPECT_FALSE(m.catID.empty()); // from the catalogue match
        }
    }
    // While a scan runs the library texts are not read.
    ResetSessionForTest();
    const int ev = eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
    SyntheticLibrary::Builder lib("Lib", "/lib");
    lib.Add("x").fileId = "00000000000000b1";
    lib.lib.files.back().description = "Glass shatter";
    sfxLib.libraries.push_back(lib.Build());
    ResultBlock b;
    b.eventIdx = ev;
    b.name = "Door_x.wav";
    // The block has no path and its name differs from the library entry's, so the shared id is
    // what links them.
    b.fileId = "00000000000000b1";
    // The same block is gathered twice and only this flag changes: during the scan the file name
    // gives "Door x", afterwards the library text takes its place.
    sfxLib.scanning = true;
    EXPECT_EQ(GatherVariationTakeMeta({b}, {ev}).description, "Tarnwell variation, Door x");
    sfxLib.scanning = false;
    EXPECT_EQ(GatherVariationTakeMeta({b}, {ev}).description, "Tarnwell variation, Glass shatter");
    // Nothing at all: the catalogue's default row.
    const VarTakeMeta none = GatherVariationTakeMeta({}, {ev});
    EXPECT_EQ(none.description, "Tarnwell variation");
    EXPECT_EQ(none.catID, "DSGNMisc");
}

TEST(VariationTakeMeta, IXMLHasItsThirteenLinesEscapedAndUpperCased)
{
    // The description holds all five characters that XML escapes. An ampersand must not be escaped
    // again after the others, or "&lt;" would turn into "&amp;lt;".
    const std::string x = BuildVariationIXML("Tom & \"Jerry\" <big> it's", "Door, Slam", "AIRBlow", "air", "blow");
    EXPECT_EQ(x, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<BWFXML>\n"
                 "  <IXML_VERSION>1.5</IXML_VERSION>\n"
                 "  <PROJECT>Tarnwell</PROJECT>\n"
                 "  <USER>\n"
                 "    <Description>Tom &amp; &quot;Jerry&quot; &lt;big&gt; it&apos;s</Description>\n"
                 "    <Keywords>Door, Slam</Keywords>\n"
                 "    <CatID>AIRBlow</CatID>\n"
                 "    <Category>AIR</Category>\n"
                 "    <SubCategory>BLOW</SubCategory>\n"
                 "    <Designer>Tarnwell</Designer>\n"
                 "  </USER>\n"
                 "</BWFXML>\n");
    // Empty fields leave their lines out.
    const std::string bare = BuildVariationIXML("Tarnwell variation", "", "", "", "");
    // Looking for the opening tag shows that the whole line is gone, not merely left empty.
    EXPECT_EQ(bare.find("<Keywords>"), std::string::npos);
    EXPECT_EQ(bare.find("<CatID>"), std::string::npos);
    EXPECT_EQ(bare.find("<Category>"), std::string::npos);
}

TEST(VariationTakeMeta, LongDescriptionIsCutAtAKeywordBoundary)
{
    // Starts at 18 bytes and appends keywords numbered by the current length, so each one is
    // distinct. The text ends at 310 bytes, and the last boundary that fits within 255 is at byte
    // 250.
    std::string d = "Tarnwell variation";
    while (d.size() < 300)
        d += ", keyword" + std::to_string(d.size());
    ASSERT_GE(d.size(), 300u);
    const std::string cut = CutTakeDescription(d);
    EXPECT_LE(cut.size(), 255u);
    EXPECT_EQ(d.compare(0, cut.size(), cut), 0);
    // The removed part has to begin with the separator, so the kept text ends on a whole keyword
    // with no trailing comma.
    EXPECT_EQ(d.compare(cut.size(), 2, ", "), 0) << "cut where a keyword begins";
    // No ", " past byte 32: a plain cut at 255 bytes.
    EXPECT_EQ(CutTakeDescription(std::string(300, 'a')).size(), 255u);
    EXPECT_EQ(CutTakeDescription("short"), "short");
    // Exactly 255 bytes is still allowed and must not be shortened.
    EXPECT_EQ(CutTakeDescription(std::string(255, 'b')).size(), 255u);
}

} // namespace
