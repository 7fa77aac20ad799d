/*
 * Checks how EDL text becomes a sorted list of picture events with frame numbers, working up from
 * timecodes and text helpers to whole lists. Most tests walk a table of inputs and expected
 * results; one runs every drop-frame label of two hours there and back. The fixture test goes the
 * other way round: it builds a cut, has CutFixture::EdlText write it out in many dialects, parses
 * that text and compares the events with the cut's own segments. Each test makes its own data, so
 * they can run in any order, though the sibling-file checks write into a scratch folder.
 */
#include "conform/ConformIntake.h"
#include "conform/EdlConform.h"
#include "tests/conform/support/CutDescription.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using EdlConform::Edl;
using EdlConform::Event;
using PictureConform::TimecodeToFrames;

TEST(EdlReader, TimecodeToFrames)
{
    // On rows with ok false the frames column is not compared, since the loop then expects the
    // output to keep its starting value.
    struct Case {
        const char* text;
        int fps;
        bool ok;
        int64_t frames;
    };
    // A separator of ; . or , before the frames selects drop-frame counting at 30 and 60: each
    // minute skips 2 or 4 labels, except every tenth minute. One hour at 30 is 108000 - 2 * (60 -
    // 6) = 107892, and 00:01:00;02 is 1802 - 2 = 1800. At 25 nothing is skipped, so the same label
    // gives 1502. Hours may have up to five digits, while minutes, seconds and frames must be two
    // digits and within range.
    const Case cases[] = {
        {"01:00:00;00", 30, true, 107892},
        {"01:00:00:00", 30, true, 108000},
        {"00:01:00;02", 30, true, 1800},
        {"00:01:00;02", 25, true, 1502},
        {"00:01:00.02", 30, true, 1800},
        {"00:01:00,02", 30, true, 1800},
        {"00:01:00;04", 60, true, 3600},
        {"00:10:00;00", 30, true, 17982},
        {"01:00:00:00", 24, true, 86400},
        {"00:00:00:23", 24, true, 23},
        {"00:00:00:24", 24, false, 0},
        {"00:60:00:00", 24, false, 0},
        {"00:00:60:00", 24, false, 0},
        {"00:00:00:0", 24, false, 0},          // ten characters
        {"01:00:00:00 trailing", 24, true, 86400}, // what follows the frames is ignored
        {"-1:00:00:00", 24, false, 0},
        {"99999:00:00:00", 24, true, 99999LL * 86400},
        {"100000:00:00:00", 24, false, 0},
        {"123456789:00:00:00", 24, false, 0},   // hours of nine digits
        {"99999999999999999999:00:00:00", 24, false, 0},
        {"01:00:00:00", 0, false, 0},
        {"01-00-00-00", 24, false, 0},
        {"ab:cd:ef:gh", 24, false, 0},
    };
    for (const Case& c : cases) {
        // A starting value that no row expects shows that a refused timecode leaves the caller's
        // number untouched.
        int64_t frames = -7;
        EXPECT_EQ(TimecodeToFrames(c.text, c.fps, frames), c.ok) << c.text << " at " << c.fps;
        EXPECT_EQ(frames, c.ok ? c.frames : -7) << c.text;
    }
}

TEST(EdlReader, DropFrameLabelsRoundTripForTwoHours)
{
    // Walking every frame reaches each minute boundary, both those that skip labels and the tenth
    // minutes that don't, which is where the two conversions could drift apart.
    for (const int fps : {30, 60}) {
        // Of 120 minutes, the 12 divisible by ten skip nothing, so 108 skip fps / 15 labels each.
        // At 30 that leaves 216000 - 216 = 215784 frames, at 60 it leaves 432000 - 432 = 431568.
        const int64_t hours2 = (int64_t)fps * 7200 - (int64_t)(fps / 15) * (120 - 12);
        for (int64_t f = 0; f < hours2; ++f) {
            const std::string text = PictureConform::FramesToTimecode(f, fps, true);
            int64_t back = -1;
            if (!TimecodeToFrames(text, fps, back) || back != f) {
                ADD_FAILURE() << fps << " fps frame " << f << " " << text << " -> " << back;
                // One mismatch usually means that later frames are off too, so the first is
                // reported and the next rate is tried.
                break;
            }
        }
    }
}

TEST(EdlReader, TextHelpers)
{
    // Only ASCII letters change case; the two bytes of the accented letter must come through as
    // they are, or the UTF-8 would break.
    EXPECT_EQ(EdlConform::Upper("From clip name: caf\xc3\xa9"), "FROM CLIP NAME: CAF\xc3\xa9");
    EXPECT_EQ(EdlConform::Trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(EdlConform::Trim(" \t\r\n"), "");
    // IsTc is stricter than TimecodeToFrames: exactly two digits in each field, hours included,
    // and nothing before them. The alternative separators are allowed only in front of the frames,
    // so 01;00:00:00 is refused.
    for (const char* yes : {"01:00:00:00", "01:00:00;00", "01:00:00.00", "01:00:00,00"})
        EXPECT_TRUE(EdlConform::IsTc(yes)) << yes;
    for (const char* no : {"1:00:00:00", "001:00:00:00", "01:00:00:0", "+1:00:00:00", "01:00:00-00", " 1:00:00:00",
                           "01;00:00:00", ""})
        EXPECT_FALSE(EdlConform::IsTc(no)) << no;
    // LF, CR LF and a lone CR each end one line. After d, the first CR ends that line and the CR
    // LF that follows ends an empty one, which gives six lines in all.
    const std::vector<std::string_view> lines = EdlConform::SplitLines("a\nb\r\nc\rd\r\r\ne");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], "c");
    EXPECT_EQ(lines[3], "d");
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "e");

    // Only the last extension goes, so dots within the name stay.
    EXPECT_EQ(ConformStem("/films/reel2_v3.mov"), "reel2_v3");
    EXPECT_EQ(ConformStem("reel2.v3.mov"), "reel2.v3");
    const std::string dir = TestEnv::MakeScratchDir("sibling");
    // With no EDL beside the movie the result is an empty string, not a guessed path. The files
    // are then added one by one, so the order of these checks matters: upper-case .EDL is found
    // while alone, and lower-case .edl wins once both are there.
    EXPECT_EQ(ConformSiblingEdl(dir + "/cut.mov"), "");
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/cut.EDL", "x"));
    EXPECT_EQ(ConformSiblingEdl(dir + "/cut.mov"), dir + "/cut.EDL");
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/cut.edl", "x"));
    EXPECT_EQ(ConformSiblingEdl(dir + "/cut.mov"), dir + "/cut.edl");
    std::filesystem::create_directory(dir + "/other.edl");
    EXPECT_EQ(ConformSiblingEdl(dir + "/other.mov"), "") << "a folder is no EDL";
}

TEST(EdlReader, LineTable)
{
    // The extra blanks around the title are deliberate: the loop expects exactly "My Cut". Rows
    // that don't use this head must carry the same title if they expect events.
    const std::string head = "TITLE:  My Cut \nFCM: NON-DROP FRAME\n";
    // firstReel, firstClip, black and speed describe the first event left after parsing, which
    // need not come from the first event line: in the dissolve row the zero-length A001 line is
    // dropped and A002 comes first. Reels and clip names are expected in upper case.
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        size_t events;
        const char* firstReel;
        const char* firstClip;
        bool black, speed;
    };
    // A TO CLIP NAME wins on a dissolve whichever comment comes first, and FROM CLIP NAME serves
    // when it stands alone. Speed is flagged either by unequal lengths, such as 48 source frames
    // on 24 record frames, or by an M2 line with the same reel and a timecode within the event's
    // source, its out point included. A malformed event line is skipped without failing the list;
    // parsing fails only when no picture event remains.
    const Case cases[] = {
        {"black reel BL", head + "003  BL       V     C        00:00:00:00 00:00:02:00 01:00:10:00 01:00:12:00\n", true,
         1, "BL", "", true, false},
        {"black reel BLACK", head + "003  black V C 00:00:00:00 00:00:02:00 01:00:10:00 01:00:12:00\n", true, 1,
         "BLACK", "", true, false},
        {"black reel BLK", head + "003 BLK V C 00:00:00:00 00:00:02:00 01:00:10:00 01:00:12:00\n", true, 1, "BLK", "",
         true, false},
        {"BLK2 is a reel", head + "003 BLK2 V C 00:00:00:00 00:00:02:00 01:00:10:00 01:00:12:00\n", true, 1, "BLK2",
         "", false, false},
        {"clip name attaches", head + "001 A001 V C 10:00:00:00 10:00:01:00 01:00:00:00 01:00:01:00\n"
                                      "* from clip name:  shot a.mov \n", true, 1, "A001", "SHOT A.MOV", false, false},
        {"a dissolve takes the incoming clip's name",
         head + "002 A001 V C        10:00:01:00 10:00:01:00 01:00:00:00 01:00:00:00\n"
                "002 A002 V D    012 20:00:00:00 20:00:02:00 01:00:00:00 01:00:02:00\n"
                "* FROM CLIP NAME: Outgoing.mov\n"
                "* TO CLIP NAME: Incoming.mov\n", true, 1, "A002", "INCOMING.MOV", false, false},
        {"TO CLIP NAME before FROM CLIP NAME",
         head + "002 A002 V D    012 20:00:00:00 20:00:02:00 01:00:00:00 01:00:02:00\n"
                "*TO CLIP NAME:  Incoming.mov\n"
                "* FROM CLIP NAME: Outgoing.mov\n", true, 1, "A002", "INCOMING.MOV", false, false},
        {"a dissolve with FROM CLIP NAME alone",
         head + "002 A002 V D    012 20:00:00:00 20:00:02:00 01:00:00:00 01:00:02:00\n"
                "* FROM CLIP NAME: Outgoing.mov\n", true, 1, "A002", "OUTGOING.MOV", false, false},
        {"sound-only line cuts the clip-name link",
         head + "001 A001 V C 10:00:00:00 10:00:01:00 01:00:00:00 01:00:01:00\n"
                "001 A001 A C 10:00:00:00 10:00:01:00 01:00:00:00 01:00:01:00\n"
                "* FROM CLIP NAME: SOUND.WAV\n", true, 1, "A001", "", false, false},
        {"record out = in dropped", head + "001 A001 V C 10:00:00:00 10:00:00:00 01:00:00:00 01:00:00:00\n"
                                           "002 A002 V C 10:00:00:00 10:00:01:00 01:00:00:00 01:00:01:00\n", true, 1,
         "A002", "", false, false},
        {"48 source frames on 24 record", head + "001 A001 V C 10:00:00:00 10:00:02:00 01:00:00:00 01:00:01:00\n", true,
         1, "A001", "", false, true},
        {"M2 at the source out", head + "001 A001 V C 10:00:00:00 10:00:01:00 01:00:00:00 01:00:01:00\n"
                                        "M2   A001       048.0                10:00:01:00\n", true, 1, "A001", "", false,
         true},
        {"M2 of another reel", head + "001 A001 V C 10:00:00:00 10:00:01:00 01:00:00:00 01:00:01:00\n"
                                      "M2   A002       048.0                10:00:00:10\n", true, 1, "A001", "", false,
         false},
        {"tracks B, AA/V and V2 are picture", head + "001 A B C 10:00:00:00 10:00:01:00 01:00:00:00 01:00:01:00\n"
                                                      "002 A AA/V C 10:00:00:00 10:00:01:00 01:00:01:00 01:00:02:00\n"
                                                      "003 A V2 C 10:00:00:00 10:00:01:00 01:00:02:00 01:00:03:00\n"
                                                      "004 A AA C 10:00:00:00 10:00:01:00 01:00:03:00 01:00:04:00\n"
                                                      "005 A NONE C 10:00:00:00 10:00:01:00 01:00:04:00 01:00:05:00\n",
         true, 3, "A", "", false, false},
        {"only title, FCM and comments", head + "* just a comment\n", false, 0, "", "", false, false},
        {"empty text", "", false, 0, "", "", false, false},
        {"CR LF lines", "TITLE: My Cut\r\n\r\n001 A001 V C 10:00:00:00 10:00:01:00 01:00:00:00 01:00:01:00\r\n"
                        "* FROM CLIP NAME: X\r\n", true, 1, "A001", "X", false, false},
        {"CR alone ends lines", "TITLE: My Cut\r001 A001 V C 10:00:00:00 10:00:01:00 01:00:00:00 01:00:01:00\r"
                                "* FROM CLIP NAME: X\r", true, 1, "A001", "X", false, false},
        {"malformed event among good ones", head + "001 A001 V C 10:00:00:00 10:00:01:00 01:00:00:00 01:00:01:00\n"
                                                   "002 A002 V C 10:00:00:00 10:00:01:00 01:00:01:00 01:00:01:0x\n"
                                                   "003 A003 V C 10:00:00:00 10:00:01:00 01:00:02:00 01:00:03:00\n",
         true, 2, "A001", "", false, false},
        {"event number too long to be one", head + "99999999999999999999 A V C 10:00:00:00 10:00:01:00 01:00:00:00 "
                                                   "01:00:01:00\n", false, 0, "", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Edl edl;
        // The output starts out filled so that leftovers would show: Parse has to replace the old
        // title and events rather than add to them, and must leave the error text alone when it
        // succeeds.
        edl.title = "stale";
        edl.events.resize(3);
        std::string error = "before";
        EXPECT_EQ(EdlConform::Parse(c.text, 24, edl, error), c.ok);
        EXPECT_EQ(error, c.ok ? "before" : "no picture events in this EDL");
        ASSERT_EQ(edl.events.size(), c.events);
        // Rows without events have no first event to look at, and indexing the empty list would be
        // undefined.
        if (!c.events)
            continue;
        EXPECT_EQ(edl.title, "My Cut");
        EXPECT_EQ(edl.events[0].reel, c.firstReel);
        EXPECT_EQ(edl.events[0].clipName, c.firstClip);
        EXPECT_EQ(edl.events[0].Black(), c.black);
        EXPECT_EQ(edl.events[0].speedChanged, c.speed);
        // The key joins reel and clip name with a bar and keeps the bar when the name is empty, as
        // in "BL|".
        EXPECT_EQ(edl.events[0].Key(), std::string(c.firstReel) + "|" + c.firstClip);
    }

    // FCM flags. Labels with a drop-frame separator count drop frame under
    // any FCM line; a drop-frame FCM line makes colons count it too, at 30
    // and 60 only.
    struct FcmRow {
        const char* fcm;
        const char* record;
        int fps;
        bool drop;
        int64_t recordIn;
    };
    // The drop flag follows the FCM line alone, while the count also depends on the label:
    // 01:00:00;00 under NON-DROP FRAME gives 107892 with the flag off. At 24 the flag is set but
    // no labels are skipped, so the hour stays 86400. At 60 the hour is 216000 - 4 * 54 = 215784.
    for (const FcmRow& row : {FcmRow{"FCM: NON-DROP FRAME", "01:00:00;00", 30, false, 107892},
                              FcmRow{"FCM: DROP FRAME", "01:00:00;00", 30, true, 107892},
                              FcmRow{"fcm: drop frame", "01:00:00;00", 30, true, 107892},
                              FcmRow{"FCM: 25", "01:00:00;00", 30, false, 107892},
                              FcmRow{"FCM: NON-DROP FRAME", "01:00:00:00", 30, false, 108000},
                              FcmRow{"FCM: DROP FRAME", "01:00:00:00", 30, true, 107892},
                              FcmRow{"FCM: DROP FRAME", "01:00:00:00", 60, true, 215784},
                              FcmRow{"FCM: DROP FRAME", "01:00:00:00", 24, true, 86400},
                              FcmRow{"TITLE: no FCM", "01:00:00:00", 30, false, 108000}}) {
        SCOPED_TRACE(std::string(row.fcm) + " " + row.record + " at " + std::to_string(row.fps));
        Edl edl;
        std::string error;
        // The record out has a semicolon in every row, so it counts drop frame whatever the FCM
        // line says. Ten seconds are enough to keep it after the record in: at 30 it is 108192,
        // still above the non-drop 108000. A shorter span could give an event of no length, which
        // would be dropped.
        ASSERT_TRUE(EdlConform::Parse(std::string(row.fcm) + "\n001 A V C 10:00:00:00 10:00:01:00 " + row.record +
                                          " 01:00:10;00\n",
                                      row.fps, edl, error));
        EXPECT_EQ(edl.dropFrame, row.drop);
        EXPECT_EQ(edl.events[0].recordIn, row.recordIn);
    }
    // Each FCM line rules the lines after it, motion lines too.
    {
        Edl edl;
        std::string error;
        ASSERT_TRUE(EdlConform::Parse("FCM: NON-DROP FRAME\n"
                                      "001 A V C 10:00:00:00 10:00:02:00 01:00:00:00 01:00:01:00\n"
                                      "M2 A 015.0 10:00:00:00\n"
                                      "FCM: DROP FRAME\n"
                                      "002 B V C 10:00:00:00 10:00:01:00 01:00:10:00 01:00:11:00\n"
                                      "M2 B 030.0 10:00:01:00\n",
                                      30, edl, error));
        ASSERT_EQ(edl.events.size(), 2u);
        EXPECT_EQ(edl.events[0].recordIn, 108000);
        EXPECT_EQ(edl.events[0].sourceIn, 1080000);
        // Under the second FCM line the same colons count drop frame: the hour is 107892 and ten
        // seconds add 300. The source in at ten hours loses 10 * 108 = 1080 frames against the
        // first event's.
        EXPECT_EQ(edl.events[1].recordIn, 107892 + 300);
        EXPECT_EQ(edl.events[1].sourceIn, 1080000 - 1080);
        // B's motion line names its source out, counted as B's source is.
        EXPECT_TRUE(edl.events[1].speedChanged);
        // The flag belongs to the whole list, and one drop-frame FCM line sets it even though the
        // first event was counted without it.
        EXPECT_TRUE(edl.dropFrame);
    }

    // Sorted by record in, stable; start and end span everything.
    Edl edl;
    std::string error;
    // Events 3 and 4 share a record in, so their order in the text must survive the sort. Event 3
    // also ends later, at nine seconds against six, so the record end has to be the largest record
    // out and not that of the last event.
    ASSERT_TRUE(EdlConform::Parse("003 C V C 10:00:00:00 10:00:01:00 01:00:05:00 01:00:09:00\n"
                                  "001 A V C 10:00:00:00 10:00:01:00 01:00:00:00 01:00:01:00\n"
                                  "004 D V C 10:00:00:00 10:00:01:00 01:00:05:00 01:00:06:00\n"
                                  "002 B V C 10:00:00:00 10:00:01:00 01:00:01:00 01:00:02:00\n",
                                  24, edl, error));
    ASSERT_EQ(edl.events.size(), 4u);
    EXPECT_EQ(edl.events[0].number, 1);
    EXPECT_EQ(edl.events[1].number, 2);
    EXPECT_EQ(edl.events[2].number, 3);
    EXPECT_EQ(edl.events[3].number, 4);
    EXPECT_EQ(edl.recordStart, 86400);
    EXPECT_EQ(edl.recordEnd, 86400 + 9 * 24);
}

namespace {

// Takes the frame rate and drop-frame setting from base but replaces its segments. Every fifth
// segment from index 3 gets a dissolve and every seventh from index 4 a record length of half its
// source. Twelve events therefore have dissolves at 3 and 8 and speed changes at 4 and 11; a
// segment with both first appears at index 18, so only the 10,000-event case has one.
CutFixture::Cut EdlFixtureCut(int events, CutFixture::Cut base = {})
{
    CutFixture::Cut c = base;
    c.segments.clear();
    for (int i = 0; i < events; ++i) {
        CutFixture::Segment s = CutFixture::Seg(i, 10 + i % 5, 40 + i % 7);
        if (i % 5 == 3)
            s.dissolve = 6;
        if (i % 7 == 4)
            s.length = (s.out - s.in) / 2; // a speed change
        c.segments.push_back(s);
    }
    return c;
}

} // namespace

TEST(EdlReader, FixtureVariants)
{
    CutFixture::Cut df;
    df.fps = {30000, 1001};
    df.dropFrame = true;
    struct Case {
        const char* what;
        CutFixture::Cut cut;
        // The whole-number rate that timecode counts in, passed to Parse. It differs from the
        // cut's own rate for fractional ones: 30000/1001 is read at 30.
        int fps;
        CutFixture::EdlOptions options;
    };
    std::vector<Case> cases;
    // Each case starts from default options and changes just what its name says. The edit
    // parameter is auto because every lambda passed in has a type of its own.
    const auto add = [&](const char* what, CutFixture::Cut cut, int fps, auto edit) {
        CutFixture::EdlOptions o;
        edit(o);
        cases.push_back({what, cut, fps, o});
    };
    const CutFixture::Cut c24 = EdlFixtureCut(12);
    add("plain", c24, 24, [](auto&) {});
    add("no FCM, no title", c24, 24, [](auto& o) { o.fcm = false, o.titleLine = false; });
    add("FCM before each event", c24, 24, [](auto& o) { o.fcmPerEvent = true; });
    add("4-digit numbers", c24, 24, [](auto& o) { o.numberDigits = 4; });
    add("6-digit numbers", c24, 24, [](auto& o) { o.numberDigits = 6; });
    add("32-character reels", c24, 24, [](auto& o) { o.reelLength = 32; });
    add("8-character reels", c24, 24, [](auto& o) { o.reelLength = 8; });
    add("track B", c24, 24, [](auto& o) { o.track = "B"; });
    add("track AA/V", c24, 24, [](auto& o) { o.track = "AA/V"; });
    add("wipes", c24, 24, [](auto& o) { o.transition = "W001"; });
    add("no transitions", c24, 24, [](auto& o) { o.transitions = false; });
    add("more comments", c24, 24, [](auto& o) { o.moreComments = true; });
    add("sound events between", c24, 24, [](auto& o) { o.soundEvents = true; });
    add("effects and split lines", c24, 24, [](auto& o) { o.effectLines = true; });
    add("all reels AX", c24, 24, [](auto& o) { o.axReels = true; });
    add("tabs and runs of blanks", c24, 24, [](auto& o) { o.tabs = true; });
    add("lower-case keywords", c24, 24, [](auto& o) { o.lowerKeywords = true; });
    add("out of record order", c24, 24, [](auto& o) { o.reverse = true; });
    add("gaps in the record", c24, 24, [](auto& o) { o.recordGap = 5; });
    add("CR LF", c24, 24, [](auto& o) { o.crlf = true; });
    add("CR alone", c24, 24, [](auto& o) { o.crOnly = true; });
    add("byte-order mark", c24, 24, [](auto& o) { o.bom = true; });
    CutFixture::Cut c23 = c24;
    c23.fps = {24000, 1001};
    add("23.976", c23, 24, [](auto&) {});
    CutFixture::Cut c25 = c24;
    c25.fps = {25, 1};
    add("25", c25, 25, [](auto&) {});
    CutFixture::Cut c30 = c24;
    c30.fps = {30, 1};
    add("30", c30, 30, [](auto&) {});
    CutFixture::Cut c50 = c24;
    c50.fps = {50, 1};
    add("50", c50, 50, [](auto&) {});
    CutFixture::Cut c2997 = EdlFixtureCut(12, df);
    add("29.97 drop", c2997, 30, [](auto&) {});
    add("29.97 drop, '.' labels", c2997, 30, [](auto& o) { o.frameSeparator = '.'; });
    add("29.97 drop, ',' labels", c2997, 30, [](auto& o) { o.frameSeparator = ','; });
    // Copied from the 29.97 cut, so it keeps the drop-frame setting and only the rate changes.
    CutFixture::Cut c5994 = c2997;
    c5994.fps = {60000, 1001};
    add("59.94 drop", c5994, 60, [](auto&) {});
    add("10,000 events", EdlFixtureCut(10000), 24, [](auto&) {});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = CutFixture::EdlText(c.cut, c.options);
        Edl edl;
        std::string error;
        // A failed ASSERT leaves the whole test, so the remaining variants don't run; the trace
        // above names the one that stopped it.
        ASSERT_TRUE(EdlConform::Parse(text, c.fps, edl, error)) << error;
        const size_t segments = c.cut.segments.size();
        // A dissolve's zero-length outgoing line makes no event.
        ASSERT_EQ(edl.events.size(), segments) << text.substr(0, 600);
        EXPECT_EQ(edl.title, c.options.titleLine ? c.options.title : "");
        EXPECT_EQ(edl.dropFrame, c.options.fcm && c.cut.dropFrame);
        const int64_t start = CutFixture::StartFrame(c.cut);
        EXPECT_EQ(edl.recordStart, start);
        // A gap lies between neighbouring segments only, hence one fewer than the segments: 12
        // segments with a gap of 5 add 55 frames.
        EXPECT_EQ(edl.recordEnd, start + CutFixture::CutFrames(c.cut) +
                                     (int64_t)c.options.recordGap * ((int64_t)segments - 1));
        int black = 0, speed = 0, named = 0;
        for (const Event& e : edl.events) {
            black += e.Black();
            speed += e.speedChanged;
            named += !e.clipName.empty();
        }
        EXPECT_EQ(black, 0);
        // Retimed events carry M2 lines (with one reel for all, an M2 line may
        // also fall inside another event's source).
        int retimed = 0;
        for (const CutFixture::Segment& s : c.cut.segments)
            retimed += s.Retimed();
        if (!c.options.axReels) {
            EXPECT_EQ(speed, retimed);
        }
        EXPECT_EQ(named, (int)segments) << "the clip name goes with the event just above it";
        // A dissolve is named after its incoming clip.
        for (size_t i = 0; i < segments && i < edl.events.size(); ++i)
            EXPECT_EQ(edl.events[i].clipName, "SHOT " + std::to_string(c.cut.segments[i].shot + 1) + ".MOV") << i;
        for (size_t i = 1; i < edl.events.size(); ++i)
            ASSERT_LE(edl.events[i - 1].recordIn, edl.events[i].recordIn);
    }
}

TEST(EdlReader, ClipNamesInUtf8AndLatin1)
{
    const std::string event = "001 A V C 10:00:00:00 10:00:01:00 01:00:00:00 01:00:01:00\n";
    // A lone 0xE9 is not valid UTF-8, so it is read as Latin-1 and becomes the same two bytes as
    // in the first row. Of two FROM CLIP NAME comments the later one wins. TO CLIP NAME is ignored
    // here because the event is a plain cut, with no incoming clip to name.
    for (const auto& [comment, want] :
         {std::pair<std::string, std::string>{"* FROM CLIP NAME: caf\xc3\xa9 shot\n", "CAF\xc3\xa9 SHOT"},
          {"* FROM CLIP NAME: caf\xe9 shot\n", "CAF\xc3\xa9 SHOT"},
          {"* FROM CLIP NAME: a\n* FROM CLIP NAME: b\n", "B"},
          {"* TO CLIP NAME: other\n", ""}}) {
        EdlConform::Edl edl;
        std::string error;
        ASSERT_TRUE(EdlConform::Parse(event + comment, 24, edl, error));
        EXPECT_EQ(edl.events[0].clipName, want);
    }
}
