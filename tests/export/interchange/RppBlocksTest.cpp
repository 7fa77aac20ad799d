// The REAPER track and item blocks: byte for byte against golden texts with
// a pinned GUID seed (GUIDs from mt64_guids.py 0x12345678), the clip-gain
// thinning, and reading the blocks back with our own project tokenizer.
#include "export/interchange/RPPSessionExtras.h"
#include "export/interchange/RppBlocks.h"
#include "export/interchange/RppGuidMaker.h"
#include "export/interchange/RppText.h"
#include "export/interchange/TrackListImport.h"
#include "platform/NumText.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <map>
#include <random>
#include <sstream>

namespace {

// Checks the text that the track, item and picture-track writers append to a string. Small
// builders make items with known values; the writers turn them into REAPER text, which is compared
// whole, searched for fragments, or cut back into fields by the tokenizer. The GUID maker and the
// running item number pass through each call by reference, so the order of calls decides which
// GUID and which IID a block gets. Thinning is tested on bare gain arrays as well as through the
// envelope an item ends up with. The last test repeats the texts under a comma-decimal locale.
constexpr uint32_t kSeed = 0x12345678u;
constexpr int kRate = 48000;

// Sets both fades, a source offset and a colour but no automation, so its block has a COLOR line
// and no VOLENV. Gain is left at its default, which the golden text shows as VOLPAN 1.
RppItem DoorItem()
{
    RppItem it;
    it.position = 1.5;
    it.length = 0.75;
    it.sourceOffset = 0.25;
    it.file = "Audio Files/Door slam_01.wav";
    it.name = "Door slam_01";
    it.fadeIn = 0.01;
    it.fadeOut = 0.02;
    // The three bytes differ, so any swap of red, green and blue changes the number written.
    it.color = 0xFF8000;
    return it;
}

// Gain falling evenly from 1 to 0.5 over the item.
RppItem StepsItem()
{
    RppItem it;
    // A third has no finite decimal form, so the golden text also fixes how many digits are kept:
    // 0.3333333333.
    it.position = 1.0 / 3.0;
    it.length = 1.26;
    it.file = "Audio Files/Steps.wav";
    it.name = "Steps";
    it.gain = 0.8f;
    // The factors count for nothing without this mark; ThinningTable checks that clearing it drops
    // the envelope.
    it.automation.present = true;
    // Dividing by 63, the last index, makes the ends exact: k = 0 gives 1 and k = 63 gives 1 - 0.5
    // = 0.5. Over 1.26 s the points stand 0.02 s apart.
    for (int k = 0; k < AAFClipAutomation::kPoints; k++)
        it.automation.factors[k] = 1.0f - 0.5f * (float)k / 63.0f;
    return it;
}

// The maker is the caller's, so the caller decides whether its GUIDs come from pinned random bytes
// or from an explicit seed.
std::string TwoItemTrack(RppGuidMaker& guids)
{
    std::string out;
    int32_t iid = 1;
    // The track comes first because it takes the first GUID and its block must enclose the items.
    // The last three arguments show up as ISBUS 1 1 and NCHAN 2.
    RppTrackBlock(out, guids, "Door slam", 0.5f, false, 0xFF8000, 1, 1, 2);
    // iid is passed by reference and moves on with each item: this one is written as IID 1, the
    // next as IID 2, and 3 is left over.
    RppItemBlock(out, kRate, guids, iid, DoorItem());
    RppItemBlock(out, kRate, guids, iid, StepsItem());
    // RppTrackBlock leaves its block open so that items can follow; the caller has to close it.
    // RppPictureTrack closes its own.
    out += "  >\n";
    return out;
}

// Gives one token list per line, in file order. The newline that ends the text adds no extra empty
// entry, so a caller may insist that no list is empty.
std::vector<std::vector<std::string>> TokenLines(const std::string& text)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(RppTokens(line));
    return out;
}

// Returns the indices that survive thinning, not the gains. The input must hold at least kPoints
// values, since the copy reads that many without checking the size.
std::vector<int> Kept(const std::vector<float>& g)
{
    float gains[AAFClipAutomation::kPoints];
    for (int i = 0; i < AAFClipAutomation::kPoints; i++)
        gains[i] = g[(size_t)i];
    return RppThinGainPoints(gains);
}

} // namespace

TEST(RppBlocks, TrackWithAColouredItemAndAnEnvelopedItem)
{
    // The pin has to exist before the maker, which is built without a seed here and must draw the
    // GUIDs expected below.
    SeamPins::RandomBytes pin(kSeed);
    RppGuidMaker guids;
    // GUIDs are used in the order they are drawn: one for the track, written again as TRACKID,
    // then IGUID and GUID for each item, and EGUID last for the envelope. An extra or reordered
    // draw shifts those after it. The second item has no colour and so no COLOR line, and its 64
    // automation points come out as two PT lines, at 0 and at the item length.
    const std::string want = "  <TRACK {FB4E1965-DCA8-5626-0312-BB92EA5DEDE0}\n"
                             "    NAME \"Door slam\"\n"
                             "    PEAKCOL 16810239\n" // 0x010080FF: red in the low byte
                             "    VOLPAN 0.5 0 -1 -1 1\n"
                             "    MUTESOLO 0 0 0\n"
                             "    ISBUS 1 1\n"
                             "    NCHAN 2\n"
                             "    TRACKID {FB4E1965-DCA8-5626-0312-BB92EA5DEDE0}\n"
                             "    MAINSEND 1 0\n"
                             "    <ITEM\n"
                             "      POSITION 1.5\n"
                             "      SNAPOFFS 0\n"
                             "      LENGTH 0.75\n"
                             "      LOOP 0\n"
                             "      ALLTAKES 0\n"
                             "      FADEIN 5 0.01 0 5 0 -0.5 0\n"
                             "      FADEOUT 0 0.02 0 0 0 -1 0\n"
                             "      MUTE 0 0\n"
                             "      SEL 0\n"
                             "      COLOR 33521664\n" // 0x01FF8000: red stays high
                             "      IGUID {C0C522B0-AFB1-3B5A-5A43-434884FE645C}\n"
                             "      IID 1\n"
                             "      NAME \"Door slam_01\"\n"
                             "      VOLPAN 1 0 1 -1\n"
                             "      SOFFS 0.25\n"
                             "      PLAYRATE 1 1 0 -1 0 0.0025\n"
                             "      CHANMODE 0\n"
                             "      GUID {9E4ED0E5-AE0F-71FD-B12D-B9B762B4280C}\n"
                             "      <SOURCE WAVE\n"
                             "        FILE \"Audio Files/Door slam_01.wav\"\n"
                             "      >\n"
                             "    >\n"
                             "    <ITEM\n"
                             "      POSITION 0.3333333333\n"
                             "      SNAPOFFS 0\n"
                             "      LENGTH 1.26\n"
                             "      LOOP 0\n"
                             "      ALLTAKES 0\n"
                             "      FADEIN 5 0 0 5 0 -0.5 0\n"
                             "      FADEOUT 0 0 0 0 0 -1 0\n"
                             "      MUTE 0 0\n"
                             "      SEL 0\n"
                             "      IGUID {60D9E3A8-E298-61AA-66CA-438447BDE164}\n"
                             "      IID 2\n"
                             "      NAME Steps\n"
                             "      VOLPAN 0.8 0 1 -1\n"
                             "      SOFFS 0\n"
                             "      PLAYRATE 1 1 0 -1 0 0.0025\n"
                             "      CHANMODE 0\n"
                             "      GUID {564101DF-AF03-C177-9541-076EE70CAA03}\n"
                             "      <SOURCE WAVE\n"
                             "        FILE \"Audio Files/Steps.wav\"\n"
                             "      >\n"
                             "      <VOLENV\n"
                             "        EGUID {87846245-6935-C78D-A781-8300839A14C3}\n"
                             "        ACT 1 -1\n"
                             "        VIS 1 1 1\n"
                             "        LANEHEIGHT 0 0\n"
                             "        ARM 0\n"
                             "        DEFSHAPE 0 -1 -1\n"
                             "        PT 0 1 0\n"
                             "        PT 1.26 0.5 0\n"
                             "      >\n"
                             "    >\n"
                             "  >\n";
    // Compares the whole text, so line order, indentation and number format are all fixed here.
    EXPECT_EQ(TwoItemTrack(guids), want);
}

TEST(RppBlocks, PictureTrackCarriesTheMovie)
{
    SeamPins::RandomBytes pin(kSeed);
    RppGuidMaker guids;
    RPPSessionExtras x;
    // The one name serves as both the item's NAME and the source's FILE, and is quoted in both
    // places because of the space.
    x.videoName = "Reel 1.mov";
    x.videoStart = 10.0;
    x.videoLength = 0.0; // never shorter than a millisecond
    // Volume and mute belong to the item: expect VOLPAN 0.5 and MUTE 1 on it, while the track
    // keeps VOLPAN 1 and MUTESOLO 0.
    x.videoVolume = 0.5f;
    x.videoMute = true;
    std::string out;
    int32_t iid = 1;
    RppPictureTrack(out, kRate, guids, iid, x);
    EXPECT_EQ(out, "  <TRACK {FB4E1965-DCA8-5626-0312-BB92EA5DEDE0}\n"
                   "    NAME Picture\n"
                   "    PEAKCOL 16576\n"
                   "    VOLPAN 1 0 -1 -1 1\n"
                   "    MUTESOLO 0 0 0\n"
                   "    ISBUS 0 0\n"
                   "    NCHAN 2\n"
                   "    TRACKID {FB4E1965-DCA8-5626-0312-BB92EA5DEDE0}\n"
                   "    MAINSEND 1 0\n"
                   "    <ITEM\n"
                   "      POSITION 10\n"
                   "      SNAPOFFS 0\n"
                   "      LENGTH 0.001\n"
                   "      LOOP 0\n"
                   "      ALLTAKES 0\n"
                   "      MUTE 1 0\n"
                   "      SEL 0\n"
                   "      IGUID {C0C522B0-AFB1-3B5A-5A43-434884FE645C}\n"
                   "      IID 1\n"
                   "      NAME \"Reel 1.mov\"\n"
                   "      VOLPAN 0.5 0 1 -1\n"
                   "      SOFFS 0\n"
                   "      PLAYRATE 1 1 0 -1 0 0.0025\n"
                   "      CHANMODE 0\n"
                   "      GUID {9E4ED0E5-AE0F-71FD-B12D-B9B762B4280C}\n"
                   "      <SOURCE VIDEO\n"
                   "        FILE \"Reel 1.mov\"\n"
                   "      >\n"
                   "    >\n"
                   "  >\n");
    // One item was written, so the caller's counter has moved from 1 to 2, ready for the next
    // block.
    EXPECT_EQ(iid, 2);

    // Not muted, and a real length.
    x.videoMute = false;
    x.videoLength = 90.5;
    out.clear();
    // The maker and iid carry on from the first call, so the GUIDs differ this time and the item
    // is IID 2. That is why single lines are searched for instead of the whole text.
    RppPictureTrack(out, kRate, guids, iid, x);
    EXPECT_NE(out.find("      MUTE 0 0\n"), std::string::npos);
    EXPECT_NE(out.find("      LENGTH 90.5\n"), std::string::npos);
    EXPECT_NE(out.find("      IID 2\n"), std::string::npos);
}

TEST(RppBlocks, PeakColourTable)
{
    struct Case {
        uint32_t color;
        const char* peak;
    };
    // A non-zero colour has red and blue exchanged and 0x01000000 added: 0x0000FF becomes
    // 0x01FF0000, which is 33488896. Colour 0 does not follow that rule and gives 16576, the same
    // value the picture track has. The newline in each fragment keeps a longer number from
    // matching.
    const Case cases[] = {
        {0, "PEAKCOL 16576\n"}, {0xFF8000, "PEAKCOL 16810239\n"}, {0x0000FF, "PEAKCOL 33488896\n"}, {0xFF0000, "PEAKCOL 16777471\n"},
    };
    for (const Case& c : cases) {
        RppGuidMaker guids(1);
        std::string out;
        RppTrackBlock(out, guids, "t", 1.0f, true, c.color, 0, 0, 2);
        EXPECT_NE(out.find(c.peak), std::string::npos) << std::hex << c.color << "\n" << out;
        // The mute argument is true in this table, the opposite of the golden track, so both
        // values of the first MUTESOLO field are covered.
        EXPECT_NE(out.find("MUTESOLO 1 0 0\n"), std::string::npos);
    }
}

TEST(RppBlocks, ThinningTable)
{
    // Unity gain at all 64 points; each case copies it and changes what it needs.
    std::vector<float> flat(64, 1.0f);
    struct Case {
        const char* what;
        std::vector<float> gains;
        std::vector<int> want;   // exactly these, when not empty
        // Indices that must be among those kept, with others allowed beside them.
        std::vector<int> atLeast;
        // Whether the item block should contain a VOLENV, which is a separate question from which
        // points survive.
        bool envelope;
    };
    std::vector<Case> cases;
    {
        // The gains alternate between 0.9995 and 1.0005, each 0.0005 from 1, which is close enough
        // for the envelope to be left out altogether.
        std::vector<float> g = flat;
        for (int i = 0; i < 64; i++)
            g[(size_t)i] = i % 2 ? 1.0005f : 0.9995f;
        cases.push_back({"all within 0.0006 of 1", g, {}, {}, false});
    }
    {
        std::vector<float> g = flat;
        g[20] = 1.01f;
        cases.push_back({"one point at 1.01", g, {0, 63}, {}, true}); // 0.086 dB: thinned away
    }
    {
        // Every point lies on the straight line in gain between the two ends, so nothing in
        // between has to be kept.
        std::vector<float> g = flat;
        for (int i = 0; i < 64; i++)
            g[(size_t)i] = 1.0f - 0.5f * (float)i / 63.0f;
        cases.push_back({"linear ramp 1 to 0.5", g, {0, 63}, {}, true});
    }
    {
        std::vector<float> g = flat;
        g[32] = 0.0f;
        // Only the dip and the two ends are required; which neighbours stay to shape the dip is
        // left open.
        cases.push_back({"dip to 0 at 32", g, {}, {0, 32, 63}, true});
    }
    {
        // Points 1 and 2 are equally far off; taking 1 leaves 2 on the new line.
        std::vector<float> g = flat;
        g[1] = g[2] = 0.95f;
        // With 1 taken, the line from 1 to 63 is near 0.952 at point 3, where the gain is 1, so 3
        // is kept too. Point 2 is then 0.95 against 0.975 midway between 1 and 3, and is dropped.
        // Had 2 been taken first, the list would hold 2 in place of 1, so the result shows how the
        // tie was broken.
        cases.push_back({"equal errors: lowest index", g, {0, 1, 3, 63}, {}, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<int> kept = Kept(c.gains);
        // An empty list means the case makes no exact claim, not that no points are expected.
        if (!c.want.empty()) {
            EXPECT_EQ(kept, c.want);
        }
        for (int k : c.atLeast)
            EXPECT_NE(std::find(kept.begin(), kept.end(), k), kept.end()) << k;

        RppItem it;
        it.length = 1.26;
        it.automation.present = true;
        for (int i = 0; i < 64; i++)
            it.automation.factors[i] = c.gains[(size_t)i];
        RppGuidMaker guids(1);
        std::string out;
        int32_t iid = 1;
        RppItemBlock(out, kRate, guids, iid, it);
        // The case with one point at 1.01 keeps just the ends, both at gain 1, yet still expects
        // an envelope. The choice to write one therefore can't rest on the thinned points alone.
        EXPECT_EQ(out.find("<VOLENV") != std::string::npos, c.envelope);
        // An absent mark turns the envelope off whatever the gains.
        it.automation.present = false;
        out.clear();
        RppItemBlock(out, kRate, guids, iid, it);
        EXPECT_EQ(out.find("<VOLENV"), std::string::npos);
    }
}

TEST(RppBlocks, NegativeGainIsWrittenAsZeroAndMeasuredAsMinus60Db)
{
    std::vector<float> neg(64, 1.0f), zero(64, 1.0f);
    neg[32] = -0.2f;
    zero[32] = 0.0f;
    // A negative gain has no logarithm, so it must be measured at the same level as 0 for the two
    // lists to agree.
    EXPECT_EQ(Kept(neg), Kept(zero));
    std::vector<float> negEnd(64, 1.0f);
    // The last point is kept by thinning, so a negative value there is sure to reach a PT line, at
    // the item's end of 1.26 s.
    negEnd[63] = -0.2f;
    RppItem it;
    it.length = 1.26;
    it.automation.present = true;
    for (int i = 0; i < 64; i++)
        it.automation.factors[i] = negEnd[(size_t)i];
    RppGuidMaker guids(1);
    std::string out;
    int32_t iid = 1;
    RppItemBlock(out, kRate, guids, iid, it);
    EXPECT_NE(out.find("        PT 1.26 0 0\n"), std::string::npos) << out;
    // The raw value must not appear anywhere in the block, not just be missing from the last
    // point.
    EXPECT_EQ(out.find("-0.2"), std::string::npos);
}

TEST(RppBlocks, WrittenLinesCutBackIntoTheirFields)
{
    RppGuidMaker guids(99);
    std::string out;
    int32_t iid = 1;
    const std::string trackName = "it's a \"loud\" `door`"; // all three quotes
    // Values differ from the golden track's (muted, ISBUS 1 -1, six channels), so a field written
    // as a constant would show up.
    RppTrackBlock(out, guids, trackName, 0.25f, true, 0x123456, 1, -1, 6);
    RppItem it = StepsItem();
    // A leading # and the space both call for quotes; without them the name would not come back as
    // one field.
    it.name = "#hash; name";
    it.file = "Audio Files/'quoted' name.wav";
    // Seven samples past 12 s, or sample 576007 at 48000, a position that needs many decimals.
    it.position = 12.0 + 7.0 / kRate;
    RppItemBlock(out, kRate, guids, iid, it);
    out += "  >\n";

    const std::vector<std::vector<std::string>> lines = TokenLines(out);
    // Returns the first line with this key, or an empty list if there is none. As the track's
    // header is written before the item, NAME and VOLPAN here mean the track's.
    auto find = [&](const std::string& key) -> std::vector<std::string> {
        for (const auto& t : lines)
            if (!t.empty() && t[0] == key)
                return t;
        return {};
    };
    auto number = [](const std::string& s) {
        // Starting from NaN means that a failed parse which leaves v alone can't pass the
        // comparison that follows either.
        double v = std::nan("");
        EXPECT_TRUE(Num::ParseDouble(s, v)) << s;
        return v;
    };
    // The name contains spaces and all three quote characters, so none is free to enclose it. The
    // backticks are written as apostrophes, and this is the one change expected.
    EXPECT_EQ(find("NAME"), (std::vector<std::string>{"NAME", "it's a \"loud\" 'door'"}));
    EXPECT_EQ(find("FILE"), (std::vector<std::string>{"FILE", it.file}));
    EXPECT_EQ(find("ISBUS"), (std::vector<std::string>{"ISBUS", "1", "-1"}));
    EXPECT_EQ(find("NCHAN"), (std::vector<std::string>{"NCHAN", "6"}));
    EXPECT_EQ(find("MUTESOLO"), (std::vector<std::string>{"MUTESOLO", "1", "0", "0"}));
    const auto vol = find("VOLPAN");
    ASSERT_EQ(vol.size(), 6u);
    EXPECT_EQ(number(vol[1]), 0.25);
    EXPECT_EQ(find("<TRACK")[1], find("TRACKID")[1]);
    const auto pos = find("POSITION");
    ASSERT_EQ(pos.size(), 2u);
    // Compares in samples: the digits written must bring the position back to within a
    // ten-thousandth of sample 576007.
    EXPECT_NEAR(number(pos[1]) * kRate, 12.0 * kRate + 7.0, 1e-4);
    const auto fade = find("FADEIN");
    ASSERT_EQ(fade.size(), 8u);
    EXPECT_EQ(number(fade[6]), -0.5);
    // Every line cuts into its key and exactly the fields written for it.
    const std::map<std::string, size_t> fields = {
        {"<TRACK", 2}, {"NAME", 2}, {"PEAKCOL", 2}, {"MUTESOLO", 4}, {"ISBUS", 3}, {"NCHAN", 2},
        {"TRACKID", 2}, {"MAINSEND", 3}, {"<ITEM", 1}, {"POSITION", 2}, {"SNAPOFFS", 2}, {"LENGTH", 2},
        {"LOOP", 2}, {"ALLTAKES", 2}, {"FADEIN", 8}, {"FADEOUT", 8}, {"MUTE", 3}, {"SEL", 2},
        {"IGUID", 2}, {"IID", 2}, {"SOFFS", 2}, {"PLAYRATE", 7}, {"CHANMODE", 2}, {"GUID", 2},
        {"<SOURCE", 2}, {"FILE", 2}, {">", 1}, {"<VOLENV", 1}, {"EGUID", 2}, {"ACT", 3}, {"VIS", 4},
        {"LANEHEIGHT", 3}, {"ARM", 2}, {"DEFSHAPE", 4}, {"PT", 4}};
    for (const auto& t : lines) {
        ASSERT_FALSE(t.empty());
        if (t[0] == "VOLPAN") { // the track's has one field more than the item's
            EXPECT_TRUE(t.size() == 6 || t.size() == 5) << t.size();
            continue;
        }
        const auto f = fields.find(t[0]);
        ASSERT_NE(f, fields.end()) << t[0];
        EXPECT_EQ(t.size(), f->second) << t[0];
    }
    int names = 0, points = 0;
    for (const auto& t : lines) {
        // The counter goes up on NAME lines only, because the key is tested first. The value 1
        // before the increment picks the second NAME, the item's.
        if (t[0] == "NAME" && names++ == 1) {
            EXPECT_EQ(t, (std::vector<std::string>{"NAME", "#hash; name"}));
        }
        if (t[0] == "PT") {
            ASSERT_EQ(t.size(), 4u);
            // The ramp keeps its two ends, so the first PT is compared with factor 0 and a later
            // one with factor 63. The count after the loop catches a surplus point.
            const int k = points++ ? 63 : 0;
            // Point k belongs at k * 0.02 s, and half a sample of rounding is allowed.
            EXPECT_NEAR(number(t[1]), k * 1.26 / 63, 0.5 / kRate);
            EXPECT_NEAR(number(t[2]), it.automation.factors[k], 1e-6);
        }
    }
    EXPECT_EQ(names, 2);
    EXPECT_EQ(points, 2);
}

TEST(RppBlocks, RandomNamesComeBackThroughTheTokenizer)
{
    // Names built from the characters that matter to quoting, and UTF-8.
    const std::vector<std::string> pieces = {"\"", "'", "`", "\t", " ", "#", ";", "a", "Z", "9", "_", ".",
                                             "\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x94\x8A"};
    // A fixed seed with plain remainders gives the same names on every platform, which the
    // standard library's distributions do not promise.
    std::mt19937 rng(20261217);
    for (int n = 0; n < 2000; n++) {
        std::string name;
        // Lengths run from 0 to 11 pieces, so the empty name is tried too; it must come back as an
        // empty second token.
        const int len = (int)(rng() % 12);
        for (int i = 0; i < len; i++)
            name += pieces[rng() % pieces.size()];
        // From here on want is turned into what the quoting should give back. Tabs become spaces
        // first, because the test for quotes below has to see them as spaces.
        std::string want = name;
        for (char& c : want)
            if (c == '\t')
                c = ' ';
        const bool allThree = want.find('"') != std::string::npos && want.find('\'') != std::string::npos &&
                              want.find('`') != std::string::npos;
        // Quotes are expected for an empty name, a space anywhere, or a first character that is a
        // quote, # or ;. The empty test must come first, as want[0] is read last.
        const bool quoted = want.empty() || want.find(' ') != std::string::npos ||
                            std::string("\"'`#;").find(want[0]) != std::string::npos;
        // Backticks are replaced only if the name needs quotes and holds all three kinds. The name
        // a"'` has all three but no space and starts with a letter, so it comes back unchanged.
        if (allThree && quoted)
            for (char& c : want)
                if (c == '`')
                    c = '\'';
        const std::vector<std::string> t = RppTokens("NAME " + RppQuote(name));
        // Stops at the first bad name and prints it; the size has to be checked before t[1] is
        // read.
        ASSERT_EQ(t.size(), 2u) << "[" << name << "] -> " << RppQuote(name);
        ASSERT_EQ(t[1], want) << "[" << name << "] -> " << RppQuote(name);
    }
}

TEST(RppBlocks, TextsDoNotDependOnTheNumericLocale)
{
    // Builds everything afresh on each call, with the maker seeded alike, so two results can
    // differ only through the locale.
    auto texts = [] {
        RppGuidMaker guids(kSeed);
        std::string out = TwoItemTrack(guids);
        RPPSessionExtras x;
        x.videoName = "m.mov";
        x.videoStart = 1.0 / 3.0;
        x.videoLength = 2.5;
        x.videoVolume = 0.75f;
        // Numbering goes on after the two items of TwoItemTrack, which used 1 and 2.
        int32_t iid = 3;
        RppPictureTrack(out, kRate, guids, iid, x);
        // Adds values the blocks lack: a very small gain, a negative number with fixed decimals,
        // and a time of 0.72 samples.
        out += RppGain(1e-5) + " " + RppFixed(-0.5, 3) + " " + RppTime(15e-6, kRate);
        return out;
    };
    // Must be taken before the locale is switched, as it is the reference for the second text.
    const std::string inC = texts();
    if (!TestEnv::UseCommaLocale())
        GTEST_SKIP() << "no comma-decimal locale could be made";
    const std::string inComma = texts();
    // The locale belongs to the whole process, so it is put back before the checks and before
    // other tests run.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(inComma, inC);
    // Equal texts could both be wrong in the same way; this shows that the fraction really was
    // written with a point.
    EXPECT_NE(inC.find("0.3333333333"), std::string::npos);
}
