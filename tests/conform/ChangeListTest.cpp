/*
 * Runs the change-list reader, its detector and its conversion to a pair of edit lists on small
 * texts and hand-made changes. ParseChangeList turns numbered rows into ChangeEvents with a record
 * frame and a length, and ChangeListToEdls lays such events over the old picture to give an old
 * and a new list whose source frames line up. Record positions belong to the new cut, so earlier
 * changes shift where a later one falls in the old picture. The last test feeds an oversized file,
 * a pipe and random bytes, which must yield nothing and must not hang.
 */
#include "conform/ConformIntake.h"
#include "conform/EdlConform.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using EdlConform::ChangeEvent;

namespace {

struct ChangeRow {
    int32_t number;
    bool inserts;
    int64_t recordIn;
    int64_t length;
};

// The ASSERT on the sizes keeps the loop inside both vectors, but it leaves only this helper; the
// calling test goes on after a mismatch.
void ExpectChanges(const std::vector<ChangeEvent>& got, const std::vector<ChangeRow>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].number, want[i].number);
        EXPECT_EQ(got[i].inserts, want[i].inserts);
        EXPECT_EQ(got[i].recordIn, want[i].recordIn);
        EXPECT_EQ(got[i].length, want[i].length);
    }
}

// The frame number of 01:00:00:00 at 24 frames a second, 3600 * 24; 01:00:10:00 is therefore
// kHour24 + 240.
constexpr int64_t kHour24 = 86400;

} // namespace

TEST(ChangeList, RowTable)
{
    struct Case {
        const char* what;
        std::string text;
        // Whether the frame at the end timecode belongs to the change. It adds one to a length
        // taken from an end timecode, not to a length written out in the row.
        bool countEnd;
        // The expected return value: true as soon as one change was read, even when another row
        // left an error.
        bool ok;
        std::vector<ChangeRow> changes;
        const char* error;
    };
    // Lengths come from feet of 16 frames, so +2+00 is 32, from a timecode, or from an end on the
    // continuation row. With +1+00 the ends lie 48, 20 and 24 frames after the record, and 20 wins
    // as the nearest to 16. A lone +12 gives MOVE its direction but no length, so that row needs
    // an end: 01:00:21:00 lies 24 frames on, while 01:00:19:00 lies before the record and is
    // passed over.
    const Case cases[] = {
        {"continuation row: nearest end is the record itself, counted",
         "7. INSERT 01:00:10:00\n   01:00:10:00 01:00:12:00\n", true, true, {{7, true, kHour24 + 240, 1}}, ""},
        {"... and not counted: skipped", "7. INSERT 01:00:10:00\n   01:00:10:00 01:00:12:00\n", false, false, {},
         "no changes in this list"},
        {"feet and frames", "8. +2+00 INSERT 01:00:10:00\n", true, true, {{8, true, kHour24 + 240, 32}}, ""},
        {"timecode length, TRIM by sign", "8. -00:00:01:00 TRIM 01:00:10:00\n", true, true,
         {{8, false, kHour24 + 240, 24}}, ""},
        {"MOVE without a sign: no kind", "9. MOVE 01:00:20:00\n", true, false, {}, "no changes in this list"},
        {"MOVE with +12: no length, no end", "9. +12 MOVE 01:00:20:00\n", true, false, {}, "no changes in this list"},
        {"MOVE with +12 and an end", "9. +12 MOVE 01:00:20:00\n  01:00:19:00 01:00:21:00 01:00:25:00\n", false, true,
         {{9, true, kHour24 + 480, 24}}, ""},
        {"signed length picks the nearest end", "9. +1+00 ADD 01:00:20:00\n 01:00:22:00 01:00:20:20 01:00:21:00\n",
         false, true, {{9, true, kHour24 + 480, 20}}, ""},
        {"no record timecode", "9. INSERT somewhere\n", true, false, {}, "event 9: no record timecode"},
        {"underscore numbering", "_ 10. DELETE 01:00:01:00\n   to 01:00:02:00\n", false, true,
         {{10, false, kHour24 + 24, 24}}, ""},
        {"not a number word", "10 DELETE 01:00:01:00\n1.2. DELETE 01:00:01:00\n. DELETE 01:00:01:00\n", true, false,
         {}, "no changes in this list"},
        {"keywords in any case; a length after the keyword is not one",
         "3. Lengthen by +0+08 01:00:00:00\n4. -0+04 shorten 01:00:05:00\n", true, true,
         {{4, false, kHour24 + 120, 4}}, ""},
        {"error kept though changes were read",
         "1. +0+04 INSERT 01:00:00:00\n2. DELETE nothing\n3. -0+02 REMOVE 01:00:05:00\n", true, true,
         {{1, true, kHour24, 4}, {3, false, kHour24 + 120, 2}}, "event 2: no record timecode"},
        {"feet of twenty digits skip the change", "5. +99999999999999999999+00 INSERT 01:00:00:00\n", true, false, {},
         "no changes in this list"},
        {"2^62 frames skip the change", "5. +0+4611686018427387904 INSERT 01:00:00:00\n", true, false, {},
         "no changes in this list"},
        {"hours of nine digits: no record timecode", "5. +0+04 INSERT 123456789:00:00:00\n", true, false, {},
         "event 5: no record timecode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts with two leftover entries, so a parser that appended without clearing would fail
        // the size check.
        std::vector<ChangeEvent> changes(2);
        std::string error;
        EXPECT_EQ(EdlConform::ParseChangeList(c.text, 24, c.countEnd, changes, error), c.ok);
        ExpectChanges(changes, c.changes);
        EXPECT_EQ(error, c.error);
    }
}

TEST(ChangeList, AWholeListAsEditorsWriteIt)
{
    // Mixes CRLF line ends, a tab, header lines, drop-frame semicolons and a stray "shot 12". Row
    // 1 says +1+08, 24 frames, but its end lies 30 frames on and counts itself, so 31 is expected;
    // the other rows have no end and keep their written 12, 10 and 6.
    const std::string text =
        "CHANGE LIST   Reel 2   v12 -> v13\r\n"
        "\r\n"
        "     DO THIS        FOOTAGE    RECORD IN\r\n"
        "1.   +1+08      INSERT         01:00:10;00\r\n"
        "        start 01:00:10;00   end 01:00:11;00\r\n"
        "2.   -0+12      DELETE         01:00:20;00\r\n"
        "_ 3. +00:00:00;10\tEXTEND\tshot 12\t01:00:30;00\r\n"
        "4.   -0+06  TRIM tail 01:00:40;00\r\n";
    EXPECT_TRUE(EdlConform::LooksLikeChangeList(text));
    std::vector<ChangeEvent> changes;
    std::string error;
    ASSERT_TRUE(EdlConform::ParseChangeList(text, 30, true, changes, error)) << error;
    // Record frames are worked out by the timecode reader, because drop-frame numbering makes them
    // differ from a plain 30 frames a second count.
    int64_t at10 = 0, at20 = 0, at30 = 0, at40 = 0;
    ASSERT_TRUE(PictureConform::TimecodeToFrames("01:00:10;00", 30, at10));
    ASSERT_TRUE(PictureConform::TimecodeToFrames("01:00:20;00", 30, at20));
    ASSERT_TRUE(PictureConform::TimecodeToFrames("01:00:30;00", 30, at30));
    ASSERT_TRUE(PictureConform::TimecodeToFrames("01:00:40;00", 30, at40));
    ExpectChanges(changes, {{1, true, at10, 31}, {2, false, at20, 12}, {3, true, at30, 10}, {4, false, at40, 6}});
}

TEST(ChangeList, LooksLikeChangeList)
{
    // The word SHORTEN in an EDL's comment is not enough, while the phrase "change list" in the
    // same place is.
    EXPECT_FALSE(EdlConform::LooksLikeChangeList("TITLE: X\nFCM: NON-DROP FRAME\n* SHORTEN THE TAIL\n"));
    EXPECT_TRUE(EdlConform::LooksLikeChangeList("TITLE: X\nFCM: NON-DROP FRAME\n* change list follows\n"));
    EXPECT_TRUE(EdlConform::LooksLikeChangeList("1. lengthen 01:00:00:00\n"));
    EXPECT_TRUE(EdlConform::LooksLikeChangeList("do this"));
    EXPECT_FALSE(EdlConform::LooksLikeChangeList("001 A V C 01:00:00:00 01:00:01:00 01:00:00:00 01:00:01:00\n"));
    EXPECT_FALSE(EdlConform::LooksLikeChangeList(""));
    // The hint ending at byte 20,000, at byte 20,001, and past the first 20,000 bytes.
    for (const auto& [before, want] : {std::pair{19993, true}, {19994, false}, {20000, false}}) {
        // The word has seven letters, so 19993 + 7 = 20000 just fits; at 19994 its last letter
        // lies outside and it no longer counts.
        std::string text((size_t)before, 'x');
        text.append("SHORTEN");
        EXPECT_EQ(EdlConform::LooksLikeChangeList(text), want) << before;
    }
}

TEST(ChangeList, ToEdls)
{
    EdlConform::Edl oldEdl, newEdl;
    // The removal at new frame 300 comes after 24 inserted frames, so it takes old frames 276 to
    // 286, and the new cut is 1000 + 24 - 10 = 1014 long. The old list is cut at the same places,
    // which makes the removed stretch an event of its own.
    EdlConform::ChangeListToEdls({{1, true, 100, 24}, {2, false, 300, 10}}, 0, 1000, oldEdl, newEdl);
    ASSERT_EQ(newEdl.events.size(), 4u);
    EXPECT_EQ(newEdl.events[0].reel, "OLD");
    EXPECT_EQ(newEdl.events[0].recordOut, 100);
    EXPECT_EQ(newEdl.events[1].reel, "BL");
    EXPECT_TRUE(newEdl.events[1].Black());
    EXPECT_EQ(newEdl.events[1].recordIn, 100);
    EXPECT_EQ(newEdl.events[1].recordOut, 124);
    EXPECT_EQ(newEdl.events[1].sourceOut, 24);
    EXPECT_EQ(newEdl.events[2].recordIn, 124);
    EXPECT_EQ(newEdl.events[2].recordOut, 300);
    EXPECT_EQ(newEdl.events[2].sourceIn, 100);
    EXPECT_EQ(newEdl.events[2].sourceOut, 276);
    EXPECT_EQ(newEdl.events[3].sourceIn, 286);
    EXPECT_EQ(newEdl.events[3].sourceOut, 1000);
    EXPECT_EQ(newEdl.events[3].recordOut, 1014);
    EXPECT_EQ(newEdl.recordStart, 0);
    EXPECT_EQ(newEdl.recordEnd, 1014);
    std::vector<int64_t> cuts;
    for (const EdlConform::Event& e : oldEdl.events) {
        EXPECT_EQ(e.sourceIn, e.recordIn);
        cuts.push_back(e.recordIn);
    }
    EXPECT_EQ(cuts, (std::vector<int64_t>{0, 100, 276, 286}));
    EXPECT_EQ(oldEdl.recordEnd, 1000);

    // With a base: record frames count from it; changes before it are ignored.
    EdlConform::ChangeListToEdls({{1, true, 50, 5}, {2, true, 1100, 24}}, 1000, 200, oldEdl, newEdl);
    ASSERT_EQ(newEdl.events.size(), 3u);
    EXPECT_EQ(newEdl.events[0].sourceIn, 1000);
    EXPECT_EQ(newEdl.events[1].recordIn, 1100);
    EXPECT_EQ(newEdl.events[2].sourceIn, 1100);
    EXPECT_EQ(newEdl.recordEnd, 1224);

    // Past the end: a removal changes nothing, an insertion is appended.
    EdlConform::ChangeListToEdls({{1, false, 2000, 10}}, 0, 1000, oldEdl, newEdl);
    ASSERT_EQ(newEdl.events.size(), 1u);
    EXPECT_EQ(newEdl.recordEnd, 1000);
    EdlConform::ChangeListToEdls({{1, true, 2000, 10}}, 0, 1000, oldEdl, newEdl);
    ASSERT_EQ(newEdl.events.size(), 2u);
    EXPECT_EQ(newEdl.events[1].recordIn, 1000);
    EXPECT_EQ(newEdl.events[1].reel, "BL");

    // Huge lengths neither overflow nor allocate: the change is left out.
    EdlConform::ChangeListToEdls({{1, true, 10, INT64_MAX}, {2, true, 10, INT64_MAX / 2}, {3, true, 10, INT64_MAX / 2},
                                  {4, false, INT64_MIN + 5, 10}},
                                 -5, 100, oldEdl, newEdl);
    // The old picture must survive the refused changes, and an end before its start would show a
    // sum that had wrapped round.
    EXPECT_GE(newEdl.events.size(), 1u);
    for (const EdlConform::Event& e : newEdl.events)
        EXPECT_GE(e.recordOut, e.recordIn);
}

TEST(ChangeList, HostileFiles)
{
    const std::string dir = TestEnv::MakeScratchDir("hostile");
    // Over 64 MiB: refused before reading.
    const std::string big = dir + "/big.edl";
    ASSERT_TRUE(TestEnv::WriteBytes(big, "x"));
    // Extending a one-byte file brings the size to one byte over the limit without building that
    // much data in memory.
    std::filesystem::resize_file(big, 64ull * 1024 * 1024 + 1);
    EXPECT_TRUE(ConformReadText(big).empty());
    // A FIFO: not a regular file, never blocks.
    const std::string fifo = dir + "/pipe.edl";
    // Opening a pipe for reading normally waits for a writer, and none comes here, so a reader
    // that opened it in that way would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(ConformReadText(fifo).empty());
    // Binary bytes: no events, no changes, no crash.
    std::string binary(70000, '\0');
    // A fixed seed gives the same bytes on each run. The unsigned product wraps by definition, and
    // the high bits are used because the low bits of such a generator repeat after a short period.
    uint32_t x = 7;
    for (char& c : binary) {
        x = x * 1103515245u + 12345u;
        c = (char)(x >> 23);
    }
    EdlConform::Edl edl;
    std::string error;
    EXPECT_FALSE(EdlConform::Parse(binary, 24, edl, error));
    EXPECT_EQ(error, "no picture events in this EDL");
    std::vector<ChangeEvent> changes;
    // Emptied so that the text found afterwards must come from ParseChangeList and not from the
    // EDL parse before it.
    error.clear();
    EXPECT_FALSE(EdlConform::ParseChangeList(binary, 24, true, changes, error));
    EXPECT_FALSE(error.empty());
    // Nine-digit hours and twenty-digit fields skip their lines.
    EXPECT_FALSE(EdlConform::Parse("001 A V C 123456789:00:00:00 10:00:01:00 01:00:00:00 01:00:01:00\n"
                                   "002 A V C 10:00:00:00 10:00:01:00 01:00:00:00 99999999999999999999:00:00:00\n",
                                   24, edl, error));
}
