// Conform history entries: the writer against golden texts byte for byte, the
// reader's defaults, the round trip, the trim to three, and entries a project
// file could hold that must not reach fit to cut or the review.
#include "conform/ConformHistory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace PictureConform;

namespace {

// Takes the new range before the old one. Ranges exclude their end, so neighbours share a number:
// 0 to 48 is followed by 48 to 96.
Region Rg(int32_t type, int32_t ns, int32_t ne, int32_t os, int32_t oe)
{
    Region r;
    r.type = type;
    r.newStart = ns;
    r.newEnd = ne;
    r.oldStart = os;
    r.oldEnd = oe;
    return r;
}

// Each region type, a removed range, an edit and a removal, two warnings.
ConformMap SmallMap()
{
    ConformMap m;
    m.fps = {24, 1};
    // One short content id and one that fills 16 hex digits, so the golden text shows the padding
    // with zeros as well as the full width.
    m.oldMovie = {240, 0xab, "old.mov", "01:00:00:00"};
    m.newMovie = {264, 0x1234567890abcdefULL, "new.mov", ""};
    Region a = Rg(Region::Matched, 0, 48, 0, 48);
    a.strongFrames = 40;
    // This value, 0.75 and the coverage of 0.8125 are exact in binary and fit in four decimals, so
    // the golden text doesn't depend on rounding.
    a.meanNcc = 0.25;
    Region b = Rg(Region::ReplacedSameTiming, 48, 96, 48, 96);
    b.large = true;
    Region c = Rg(Region::ReplacedRetimed, 96, 120, 120, 150);
    c.offset = 5; // not kept for a retimed replacement
    Region d = Rg(Region::New, 120, 168, 0, 0);
    Region e = Rg(Region::Matched, 168, 264, 144, 240);
    // The offset is the new frame minus the old one: old 144 shows at new 168.
    e.offset = 24;
    // The flags are the reverse of those of the first region, so both values of each are written
    // and read.
    e.primary = false;
    e.ambiguous = true;
    e.suspect = true;
    e.strongFrames = 3;
    e.meanNcc = 0.75;
    m.regions = {a, b, c, d, e};
    // Kept in a list of its own in the map, but written as one more entry at the end of "regions",
    // with an old range and no new one.
    m.removed = {{96, 120}};
    // The fields are the new frame, whether picture was removed there, and the removed old range.
    // An edit has no range, and none is written for it.
    m.changePoints = {{48, false, 0, 0}, {120, true, 96, 120}};
    m.stats.coverage = 0.8125;
    m.stats.passes = 2;
    m.stats.maskPixels = 10;
    m.stats.irregularFrames = 1;
    m.stats.warnings = {"low coverage", "odd \"frames\""};
    return m;
}

// The offsets have six decimals, the coverage and correlation four. Which members a region gets
// depends on its type: "large" belongs to a replacement with the same timing, and a retimed one
// gets no offset although SmallMap sets it to 5.
const char* const kSmallGolden =
    "{ \"off\": 12.500000, \"oldOff\": 2.250000, \"when\": \"2026-12-18 10:30\", \"map\": {\n"
    "  \"version\": 1,\n"
    "  \"fps\": { \"num\": 24, \"den\": 1 },\n"
    "  \"old\": { \"frames\": 240, \"contentId\": \"00000000000000ab\", \"file\": \"old.mov\", \"startTimecode\": \"01:00:00:00\" },\n"
    "  \"new\": { \"frames\": 264, \"contentId\": \"1234567890abcdef\", \"file\": \"new.mov\", \"startTimecode\": \"\" },\n"
    "  \"regions\": [\n"
    "    { \"type\": \"matched\", \"new\": [0, 48], \"old\": [0, 48], \"offset\": 0, \"primary\": true, \"ambiguous\": false, \"suspect\": false, \"strongFrames\": 40, \"meanNcc\": 0.2500 },\n"
    "    { \"type\": \"replaced_same_timing\", \"new\": [48, 96], \"old\": [48, 96], \"offset\": 0, \"large\": true },\n"
    "    { \"type\": \"replaced_retimed\", \"new\": [96, 120], \"old\": [120, 150] },\n"
    "    { \"type\": \"new\", \"new\": [120, 168] },\n"
    "    { \"type\": \"matched\", \"new\": [168, 264], \"old\": [144, 240], \"offset\": 24, \"primary\": false, \"ambiguous\": true, \"suspect\": true, \"strongFrames\": 3, \"meanNcc\": 0.7500 },\n"
    "    { \"type\": \"removed\", \"old\": [96, 120] }\n"
    "  ],\n"
    "  \"changePoints\": [ { \"newFrame\": 48, \"kind\": \"edit\" }, { \"newFrame\": 120, \"kind\": \"removed\", \"oldRange\": [96, 120] } ],\n"
    "  \"stats\": { \"coverage\": 0.8125, \"passes\": 2, \"maskPixels\": 10, \"irregularFrames\": 1, \"warnings\": [\"low coverage\", \"odd \\\"frames\\\"\"] }\n"
    "}\n"
    "}";

// Fixes the spacing of empty lists: a blank line inside "regions", one space inside "changePoints"
// and nothing inside "warnings".
const char* const kEmptyGolden =
    "{ \"off\": 0.000000, \"oldOff\": 0.000000, \"when\": \"\", \"map\": {\n"
    "  \"version\": 1,\n"
    "  \"fps\": { \"num\": 25, \"den\": 1 },\n"
    "  \"old\": { \"frames\": 0, \"contentId\": \"0000000000000000\", \"file\": \"\", \"startTimecode\": \"\" },\n"
    "  \"new\": { \"frames\": 0, \"contentId\": \"0000000000000000\", \"file\": \"\", \"startTimecode\": \"\" },\n"
    "  \"regions\": [\n"
    "\n"
    "  ],\n"
    "  \"changePoints\": [ ],\n"
    "  \"stats\": { \"coverage\": 0.0000, \"passes\": 0, \"maskPixels\": 0, \"irregularFrames\": 0, \"warnings\": [] }\n"
    "}\n"
    "}";

TEST(ConformHistory, WritesTheGoldenTextsByteForByte)
{
    // The new offset comes before the old one in the call, as in the text. They differ here so
    // that a swap would show.
    EXPECT_EQ(ConformHistoryText(SmallMap(), 12.5, 2.25, "2026-12-18 10:30"), kSmallGolden);
    ConformMap empty;
    empty.fps = {25, 1};
    EXPECT_EQ(ConformHistoryText(empty, 0.0, 0.0, ""), kEmptyGolden);
}

TEST(ConformHistory, AnOldOffsetThatIsNoNumberIsWrittenAsTheNewOne)
{
    // NaN has no form in JSON, so printing it as it is would leave an entry that isn't valid.
    const std::string t = ConformHistoryText(ConformMap(), 3.5, std::nan(""), "");
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(t.rfind("{ \"off\": 3.500000, \"oldOff\": 3.500000, \"when\"", 0), 0u) << t;
}

TEST(ConformHistory, NamesAreEscapedAndReadBackUnchanged)
{
    EXPECT_EQ(JsonEsc("a\"b\\c\td\x01\x1f\xc3\xa9"), "a\\\"b\\\\c\\u0009d\\u0001\\u001f\xc3\xa9");
    ConformMap m;
    m.fps = {24, 1};
    m.newMovie.file = "cut \"final\" \\v2\t.mov";
    // 0x80 on its own is not valid UTF-8. It still has to come back as the same byte, since a name
    // is kept as it was given.
    m.oldMovie.startTimecode = "\x7f\x80 raw";
    const std::string t = ConformHistoryText(m, 0.0, 0.0, "");
    EXPECT_NE(t.find("\"file\": \"cut \\\"final\\\" \\\\v2\\u0009.mov\""), std::string::npos) << t;
    ConformMap back;
    double off = 0.0, old = 0.0;
    ASSERT_TRUE(ConformFromHistory(t, back, off, &old));
    EXPECT_EQ(back.newMovie.file, m.newMovie.file);
    EXPECT_EQ(back.oldMovie.startTimecode, m.oldMovie.startTimecode);
}

TEST(ConformHistory, RoundTripGivesTheRegionsRangesAndChangePoints)
{
    const ConformMap m = SmallMap();
    ConformMap back;
    back.stats.passes = 9; // the reader starts from a fresh map
    // Start values that the entry doesn't contain, so an offset the reader failed to set would
    // show.
    double off = -1.0, old = -1.0;
    ASSERT_TRUE(ConformFromHistory(ConformHistoryText(m, 12.5, 2.25, "x"), back, off, &old));
    // Compared exactly, which works because 12.5 and 2.25 lose nothing in six decimals or in a
    // float.
    EXPECT_EQ(off, 12.5);
    EXPECT_EQ(old, 2.25);
    EXPECT_EQ(back.fps.num, 24);
    EXPECT_EQ(back.fps.den, 1);
    EXPECT_EQ(back.oldMovie.frames, 240);
    EXPECT_EQ(back.newMovie.frames, 264);
    EXPECT_EQ(back.oldMovie.file, "old.mov");
    EXPECT_EQ(back.oldMovie.startTimecode, "01:00:00:00");
    EXPECT_EQ(back.newMovie.file, "new.mov");
    EXPECT_EQ(back.oldMovie.contentId, 0u); // not read back
    EXPECT_EQ(back.stats.passes, 0);
    EXPECT_TRUE(back.stats.warnings.empty());
    EXPECT_EQ(back.status, ConformMap::Ok);
    // Five regions, although the text lists six: the "removed" entry goes back into the list of
    // removed ranges.
    ASSERT_EQ(back.regions.size(), m.regions.size());
    for (size_t i = 0; i < m.regions.size(); i++) {
        SCOPED_TRACE(i);
        const Region &a = m.regions[i], &b = back.regions[i];
        EXPECT_EQ(b.type, a.type);
        EXPECT_EQ(b.newStart, a.newStart);
        EXPECT_EQ(b.newEnd, a.newEnd);
        EXPECT_EQ(b.oldStart, a.oldStart);
        EXPECT_EQ(b.oldEnd, a.oldEnd);
        // The 5 of the retimed region was not written, so it comes back as the default 0.
        EXPECT_EQ(b.offset, a.type == Region::ReplacedRetimed ? 0 : a.offset);
        // For types whose text has no such member this compares the reader's default with that of
        // a fresh Region.
        EXPECT_EQ(b.primary, a.primary);
        EXPECT_EQ(b.ambiguous, a.ambiguous);
        EXPECT_EQ(b.suspect, a.suspect);
        EXPECT_EQ(b.large, a.large);
        // The strong frame count and the correlation are in the text, but the reader leaves them
        // at zero, as it does the statistics.
        EXPECT_EQ(b.strongFrames, 0);
        EXPECT_EQ(b.meanNcc, 0.0);
    }
    ASSERT_EQ(back.removed.size(), 1u);
    EXPECT_EQ(back.removed[0].oldStart, 96);
    EXPECT_EQ(back.removed[0].oldEnd, 120);
    ASSERT_EQ(back.changePoints.size(), 2u);
    EXPECT_EQ(back.changePoints[0].newFrame, 48);
    EXPECT_FALSE(back.changePoints[0].removed);
    EXPECT_EQ(back.changePoints[1].newFrame, 120);
    EXPECT_TRUE(back.changePoints[1].removed);
    EXPECT_EQ(back.changePoints[1].oldStart, 96);
    EXPECT_EQ(back.changePoints[1].oldEnd, 120);

    ConformMap none;
    ConformMap emptyBack;
    none.fps = {25, 1};
    ASSERT_TRUE(ConformFromHistory(ConformHistoryText(none, 0.0, 0.0, ""), emptyBack, off, &old));
    // The empty lists of the golden text, blank line included, must read as empty and not as one
    // default element.
    EXPECT_TRUE(emptyBack.regions.empty() && emptyBack.removed.empty() && emptyBack.changePoints.empty());
}

// An entry around a map body; frames default to 100 on both sides.
std::string Entry(const std::string& top, const std::string& body,
                  const std::string& movies = "\"old\": {\"frames\": 100}, \"new\": {\"frames\": 100}")
{
    // The top part stands before "map" and has to bring its own trailing comma, as in "\"off\":
    // 1.5, ". The body gets its comma here, and none when it is empty.
    return "{" + top + "\"map\": {\"fps\": {\"num\": 24, \"den\": 1}, " + movies + (body.empty() ? "" : ", ") + body +
           "}}";
}

TEST(ConformHistory, MissingAndMalformedMembersTakeTheirDefaults)
{
    ConformMap m;
    double off = 0.0, old = 0.0;

    ASSERT_TRUE(ConformFromHistory(Entry("\"off\": 1.5, ", ""), m, off, &old));
    EXPECT_EQ(off, 1.5);
    EXPECT_EQ(old, 1.5); // no "oldOff": the new offset
    ASSERT_TRUE(ConformFromHistory(Entry("\"off\": 1.5, \"oldOff\": null, ", ""), m, off, &old));
    // A null counts as a missing member and so takes the new offset.
    EXPECT_EQ(old, 1.5);
    ASSERT_TRUE(ConformFromHistory(Entry("\"off\": 1.5, \"oldOff\": \"x\", ", ""), m, off, &old));
    // A string, unlike null, counts as present but reads as 0, so the new offset is not used.
    EXPECT_EQ(old, 0.0);
    ASSERT_TRUE(ConformFromHistory(Entry("\"off\": \"1.5\", ", ""), m, off, &old));
    // Text that looks like a number is not converted either.
    EXPECT_EQ(off, 0.0);
    ASSERT_TRUE(ConformFromHistory(Entry("\"off\": 0.1234567890123456789, ", ""), m, off, &old));
    // The offset is read through a float, so code that compares it with another offset has to
    // allow for float precision. The next line makes sure the double value isn't what comes back.
    EXPECT_EQ(off, (double)0.1234567890123456789f);
    EXPECT_NE(off, 0.1234567890123456789);

    // Region defaults: unknown and missing types are new picture, "primary" true.
    ASSERT_TRUE(ConformFromHistory(Entry("", "\"regions\": [{\"type\": \"sideways\", \"new\": [0, 10], \"old\": [5, 9]}, "
                                             "{\"new\": [10, 20]}, {\"type\": \"matched\", \"new\": [20, 30], "
                                             "\"old\": [20, 30], \"offset\": 0, \"primary\": 1}, "
                                             "{\"type\": \"replaced_retimed\", \"new\": [30, 40], \"old\": [1, 2], "
                                             "\"offset\": 7}]"),
                                   m, off, &old));
    ASSERT_EQ(m.regions.size(), 4u);
    // A type the reader doesn't know doesn't fail the entry. The region turns into new picture,
    // yet the old range it came with, 5 to 9, is kept.
    EXPECT_EQ(m.regions[0].type, Region::New);
    EXPECT_EQ(m.regions[0].oldStart, 5);
    EXPECT_EQ(m.regions[0].oldEnd, 9);
    EXPECT_EQ(m.regions[1].type, Region::New);
    EXPECT_EQ(m.regions[1].oldStart, 0);
    EXPECT_EQ(m.regions[1].oldEnd, 0);
    EXPECT_TRUE(m.regions[1].primary);
    EXPECT_EQ(m.regions[2].type, Region::Matched);
    EXPECT_TRUE(m.regions[2].primary); // not a boolean
    EXPECT_FALSE(m.regions[2].ambiguous);
    EXPECT_EQ(m.regions[3].type, Region::ReplacedRetimed);
    // Leaving out the offset of a retimed region is up to the writer. The reader takes one if the
    // text has it.
    EXPECT_EQ(m.regions[3].offset, 7); // as the text says

    // Change points: a kind other than "removed" is an edit with no range.
    ASSERT_TRUE(ConformFromHistory(Entry("", "\"changePoints\": [{\"newFrame\": 4, \"kind\": \"removed\", "
                                             "\"oldRange\": [2, 6]}, {\"newFrame\": 8, \"kind\": \"x\", "
                                             "\"oldRange\": [2, 6]}, {}]"),
                                   m, off, &old));
    // The empty object counts too: it becomes an edit at frame 0.
    ASSERT_EQ(m.changePoints.size(), 3u);
    EXPECT_TRUE(m.changePoints[0].removed);
    EXPECT_EQ(m.changePoints[0].oldEnd, 6);
    EXPECT_FALSE(m.changePoints[1].removed);
    // The range 2 to 6 in the text is ignored, because the kind isn't "removed".
    EXPECT_EQ(m.changePoints[1].oldStart, 0);
    EXPECT_EQ(m.changePoints[2].newFrame, 0);
}

TEST(ConformHistory, FrameRateAndShapeOfTheText)
{
    struct Case {
        const char* text;
        bool ok;
        int64_t num, den;
    };
    // A missing denominator is 1, but numerator and denominator must each be above zero: -24 over
    // -1 is refused although the quotient is 24. Without a usable rate the whole entry fails, as
    // it does when the top level or "map" isn't an object.
    const Case cases[] = {
        {"{\"map\": {\"fps\": {\"num\": 24}}}", true, 24, 1},
        {"{\"map\": {\"fps\": {\"num\": 30000, \"den\": 1001}}}", true, 30000, 1001},
        {"{\"map\": {\"fps\": {\"num\": 0, \"den\": 1}}}", false, 0, 0},
        {"{\"map\": {\"fps\": {\"num\": 24, \"den\": 0}}}", false, 0, 0},
        {"{\"map\": {\"fps\": {\"num\": -24, \"den\": -1}}}", false, 0, 0},
        {"{\"map\": {\"fps\": {\"num\": \"24\"}}}", false, 0, 0},
        {"{\"map\": {}}", false, 0, 0},
        {"{\"map\": [1]}", false, 0, 0},
        {"{\"off\": 1}", false, 0, 0},
        {"[{\"map\": {\"fps\": {\"num\": 24}}}]", false, 0, 0},
        {"", false, 0, 0},
        {"{\"map\": {\"fps\": {\"num\": 24}", true, 24, 1}, // cut short: the tolerant parser keeps what it read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ConformMap m;
        double off = 0.0, old = 0.0;
        const bool ok = ConformFromHistory(c.text, m, off, &old);
        EXPECT_EQ(ok, c.ok);
        // The rate is compared only if the entry was read and was meant to be, so one wrong
        // verdict doesn't bring two more failures with it.
        if (ok && c.ok) {
            EXPECT_EQ(m.fps.num, c.num);
            EXPECT_EQ(m.fps.den, c.den);
        }
    }
}

TEST(ConformHistory, AFourthEntryDropsTheOldest)
{
    std::vector<std::string> h;
    for (const char* e : {"1", "2", "3"})
        ConformHistoryAppend(h, e);
    // Three entries are still within the limit, so nothing is dropped yet and the newest stands
    // last.
    EXPECT_EQ(h, (std::vector<std::string>{"1", "2", "3"}));
    ConformHistoryAppend(h, "4");
    EXPECT_EQ(h, (std::vector<std::string>{"2", "3", "4"}));
    // A longer list (an older project) is cut to the newest three too.
    h = {"a", "b", "c", "d", "e"};
    // Six entries after the append, so three go from the front. Dropping a single one per append
    // would leave five.
    ConformHistoryAppend(h, "f");
    EXPECT_EQ(h, (std::vector<std::string>{"d", "e", "f"}));
}

TEST(ConformHistory, HostileEntriesFailOrAreClamped)
{
    const std::string frames100 = "\"old\": {\"frames\": 100}, \"new\": {\"frames\": 100}";
    struct Case {
        const char* name;
        std::string movies, body;
    };
    // In each case one bad number fails the entry as a whole, not just its region. The overlap is
    // a single frame, 19 against an end of 20, and the end 101 is one past a movie of 100 frames.
    // Values such as 1e300 must be caught before they become an int32_t, since converting a number
    // out of range is undefined in C++.
    const std::vector<Case> failing = {
        {"old frame count of 2e9", "\"old\": {\"frames\": 2e9}, \"new\": {\"frames\": 10}", ""},
        {"new frame count of 1e300", "\"old\": {\"frames\": 10}, \"new\": {\"frames\": 1e300}", ""},
        {"frame count one past the cap", "\"old\": {\"frames\": 50000001}, \"new\": {\"frames\": 1}", ""},
        {"negative frame count", "\"old\": {\"frames\": -5}, \"new\": {\"frames\": 10}", ""},
        {"regions out of order", frames100,
         "\"regions\": [{\"type\": \"new\", \"new\": [50, 60]}, {\"type\": \"new\", \"new\": [0, 10]}]"},
        {"overlapping regions", frames100,
         "\"regions\": [{\"type\": \"new\", \"new\": [0, 20]}, {\"type\": \"new\", \"new\": [19, 30]}]"},
        {"region past the new movie", frames100, "\"regions\": [{\"type\": \"new\", \"new\": [90, 101]}]"},
        {"reversed new range", frames100, "\"regions\": [{\"type\": \"new\", \"new\": [20, 10]}]"},
        {"negative start", frames100, "\"regions\": [{\"type\": \"new\", \"new\": [-10, 10]}]"},
        {"reversed old range", frames100,
         "\"regions\": [{\"type\": \"matched\", \"new\": [0, 10], \"old\": [30, 20]}]"},
        {"old range past the old movie", frames100,
         "\"regions\": [{\"type\": \"matched\", \"new\": [0, 10], \"old\": [95, 1e300]}]"},
        {"removed range past the old movie", frames100, "\"regions\": [{\"type\": \"removed\", \"old\": [50, 200]}]"},
        {"reversed removed range", frames100, "\"regions\": [{\"type\": \"removed\", \"old\": [50, 40]}]"},
        {"change point past the new movie", frames100, "\"changePoints\": [{\"newFrame\": 2e9}]"},
        {"reversed removal", frames100,
         "\"changePoints\": [{\"newFrame\": 5, \"kind\": \"removed\", \"oldRange\": [9, -1e300]}]"},
    };
    for (const Case& c : failing) {
        SCOPED_TRACE(c.name);
        ConformMap m;
        double off = 0.0, old = 0.0;
        EXPECT_FALSE(ConformFromHistory(Entry("", c.body, c.movies), m, off, &old));
    }

    // At the limits, and numbers that are only clamped.
    ConformMap m;
    double off = 0.0, old = 0.0;
    // The limits themselves are allowed: 50000000 frames, a region that ends exactly there, an
    // empty region at that point and a change point on it.
    ASSERT_TRUE(ConformFromHistory(
        Entry("\"off\": 1e300, \"oldOff\": -1e300, ",
              "\"regions\": [{\"type\": \"matched\", \"new\": [0, 50000000], \"old\": [0, 50000000], "
              "\"offset\": 1e300}, {\"type\": \"new\", \"new\": [50000000, 50000000], \"offset\": -1e300}], "
              "\"changePoints\": [{\"newFrame\": 50000000}]",
              "\"old\": {\"frames\": 50000000}, \"new\": {\"frames\": 50000000}"),
        m, off, &old));
    // 1e300 doesn't fit a float, so the offset is held at a finite value of float size rather than
    // turning into infinity.
    EXPECT_TRUE(std::isfinite(off) && off > 1e38);
    EXPECT_TRUE(std::isfinite(old) && old < -1e38);
    ASSERT_EQ(m.regions.size(), 2u);
    // A region's offset is not checked against the length of a movie, so it is held at the ends of
    // int32_t where a bad range would fail the entry.
    EXPECT_EQ(m.regions[0].offset, INT32_MAX);
    EXPECT_EQ(m.regions[1].offset, INT32_MIN);
    EXPECT_TRUE(m.oldFrameRegion.empty()); // nothing sized by a frame count
    ASSERT_TRUE(ConformFromHistory(Entry("\"off\": 1e999, ", ""), m, off, &old));
    // 1e999 is too large even for a double and would become infinity in a plain conversion. That
    // has to be limited as well, or the infinity would spread into each time worked out from the
    // offset.
    EXPECT_TRUE(std::isfinite(off));
}

} // namespace
