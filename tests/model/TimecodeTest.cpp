/*
 * Converts between seconds, frame counts and HH:MM:SS:FF labels, and checks the results against
 * worked examples, FFmpeg and its own inverse. A Rate built from the frames per second drives the
 * rest: nominal is the whole number of frames a label counts per second, fractional marks rates
 * such as 29.97 that run slightly slower, and dropFrame marks those that skip labels to keep up
 * with the clock. Labels wrap after 24 hours.
 */
#include "model/Timecode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

extern "C" {
#include <libavutil/timecode.h>
}

using Timecode::Rate;

static std::string Fmt(double seconds, double fps, bool drop)
{
    char buf[32];
    Timecode::FormatSeconds(seconds, fps, drop, buf, sizeof(buf));
    return buf;
}

TEST(Timecode, FormatsTheDocumentedExamples)
{
    const double inf = std::numeric_limits<double>::infinity();
    // 60.06 s at 29.97 is frame 1800. Without dropping, 1800 / 30 gives 00:01:00:00; with
    // dropping, the minute starts at label 02. One frame before zero wraps to the last label of
    // the day. An unusable rate counts as 24, so 1.5 s is 36 frames, or one second and 12 frames.
    // At 25 the drop request has no effect and the separator stays a colon.
    struct Case { double s, fps; bool drop; const char* want; } cases[] = {
        {3600, 24, false, "01:00:00:00"},
        {-1.0 / 24, 24, false, "23:59:59:23"},
        {90000, 24, false, "01:00:00:00"},
        {60.06, 29.97, true, "00:01:00;02"},
        {60.06, 29.97, false, "00:01:00:00"},
        {0, 25, true, "00:00:00:00"},
        {NAN, 24, false, "00:00:00:00"},
        {inf, 24, false, "00:00:00:00"},
        {-inf, 29.97, true, "00:00:00;00"},
        {1.5, NAN, false, "00:00:01:12"},
    };
    for (auto& c : cases)
        EXPECT_EQ(Fmt(c.s, c.fps, c.drop), c.want) << c.s << " @" << c.fps;
}

TEST(Timecode, HugeFiniteTimesWrapInsteadOfOverflowing)
{
    // 9.3e18 is just past the int64 limit of about 9.22e18, and the largest double times 24 is
    // infinite. Converting such a product to an integer unreduced would be undefined behaviour.
    for (double s : {1e15, -1e15, 1e300, -1e300, 9.3e18, std::numeric_limits<double>::max()}) {
        for (double fps : {24.0, 29.97, 59.94}) {
            std::string l = Fmt(s, fps, true);
            ASSERT_EQ(l.size(), 11u) << s;
            Rate r = Timecode::RateFromFps(fps, true);
            Timecode::Label lab = Timecode::LabelOfSeconds(s, r);
            EXPECT_TRUE(lab.hours >= 0 && lab.hours < 24 && lab.frames >= 0 && lab.frames < r.nominal) << l;
        }
    }
    // A whole number of days later gives the same label.
    EXPECT_EQ(Fmt(86400.0 * 1000 + 3.5, 25, false), Fmt(3.5, 25, false));
}

TEST(Timecode, FormatTruncatesToTheBuffer)
{
    // Five characters and the terminator fit, so 01:00:00:00 is cut to 01:00.
    char buf[6] = "zzzzz";
    Timecode::FormatSeconds(3600, 24, false, buf, sizeof(buf));
    EXPECT_STREQ(buf, "01:00");
    Timecode::FormatSeconds(3600, 24, false, buf, 0); // nothing written
    EXPECT_STREQ(buf, "01:00");
}

TEST(Timecode, RateFromFps)
{
    // The nominal rate is rounded and never below 1, so 0.3 gives 1. Zero, negative and NaN rates
    // fall back to 24. A drop request is honoured for 29.97 and 59.94 but ignored at 25, at a true
    // 30 and at 47.952.
    struct Case { double fps; bool drop; int nominal; bool fractional, dropFrame; } cases[] = {
        {0, false, 24, false, false}, {NAN, true, 24, false, false}, {-25, false, 24, false, false},
        {29.97, true, 30, true, true}, {29.97, false, 30, true, false}, {25, true, 25, false, false},
        {30, true, 30, false, false}, {23.976, false, 24, true, false}, {59.94, true, 60, true, true},
        {0.3, false, 1, true, false}, {1.2, false, 1, true, false}, {47.952, true, 48, true, false},
    };
    for (auto& c : cases) {
        Rate r = Timecode::RateFromFps(c.fps, c.drop);
        EXPECT_EQ(r.nominal, c.nominal) << c.fps;
        EXPECT_EQ(r.fractional, c.fractional) << c.fps;
        EXPECT_EQ(r.dropFrame, c.dropFrame) << c.fps;
    }
}

TEST(Timecode, ParseReadsClampsAndRejects)
{
    Rate r25 = Timecode::RateFromFps(25, false);
    Rate df = Timecode::RateFromFps(29.97, true);
    // Fields too large are clamped: 99:99:99:99 reads as 23:59:59:24, and six digits of hours
    // become 23, but a seventh digit is an error. Spaces are ignored even inside a number, so "0
    // 1" is 1. The frames field may be missing and one separator may trail. The label 00:01:00;00
    // does not exist in drop frame and reads as ;02, frame 1800. After ten minutes nine of the
    // minutes have dropped two labels each: 18000 - 18 = 17982.
    struct Case { const char* text; Rate rate; bool ok; int64_t frames; bool semi; } cases[] = {
        {"01:00:00:00", r25, true, 90000, false},
        {"1:2:3", r25, true, 25 * 3723, false},
        {"1:2:3:", r25, true, 25 * 3723, false},
        {"00:00:00:30", r25, true, 24, false},
        {"99:99:99:99", r25, true, 25 * 86399 + 24, false},
        {" 0 1 : 00.00;05 ", r25, true, 25 * 3600 + 5, true},
        {"00:01:00;00", df, true, 1800, true},
        {"00:01:00;02", df, true, 1800, true},
        {"00:01:00:00", df, true, 1800, false},
        {"00:10:00;00", df, true, 17982, true},
        {"999999:0:0", r25, true, 25 * 23 * 3600, false},
        {"1000000:0:0", r25, false, 0, false},
        {"10,00,00,00", r25, false, 0, false},
        {"00:00", r25, false, 0, false},
        {":00:00:00", r25, false, 0, false},
        {"00::00:00", r25, false, 0, false},
        {"1:2:3:4:5", r25, false, 0, false},
        {"1:2:3:4:", r25, true, 25 * 3723 + 4, false},
        {"", r25, false, 0, false},
        {"1:2:x3", r25, false, 0, false},
    };
    for (auto& c : cases) {
        // A value no case expects, so the check below shows that a failed parse leaves the output
        // alone.
        int64_t frames = -7;
        bool semi = false;
        EXPECT_EQ(Timecode::Parse(c.text, c.rate, frames, &semi), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(frames, c.frames) << c.text;
            EXPECT_EQ(semi, c.semi) << c.text;
        } else {
            EXPECT_EQ(frames, -7) << c.text;
        }
    }
    int64_t f = 0;
    EXPECT_FALSE(Timecode::Parse(nullptr, r25, f, nullptr));
    // The separator flag is optional, and a null pointer for it must be accepted.
    EXPECT_TRUE(Timecode::Parse("1:0:0:0", r25, f, nullptr));
}

TEST(Timecode, RetimeKeepsTheLabel)
{
    Rate r24 = Timecode::RateFromFps(24, false);
    Rate r23 = Timecode::RateFromFps(23.976, false);
    Rate df = Timecode::RateFromFps(29.97, true);
    Rate r30 = Timecode::RateFromFps(30, false);
    // 3600 s at 24 is label 01:00:00:00, frame 86400. At 23.976 that frame falls at 86400 * 1001 /
    // 24000 = 3603.6 s.
    EXPECT_NEAR(Timecode::RetimeKeepingLabel(3600, r24, r23), 3603.6, 1e-9);
    // 00:01:00;02 in drop frame is 00:01:00:02 at 30.
    EXPECT_NEAR(Timecode::RetimeKeepingLabel(60.06, df, r30), 60 + 2.0 / 30, 1e-9);
    // Frames past the target's range are clamped.
    Rate r25 = Timecode::RateFromFps(25, false);
    // 29 frames into the second has no counterpart at 25, where the highest frame number is 24.
    EXPECT_NEAR(Timecode::RetimeKeepingLabel(1 + 29.0 / 30, r30, r25), 1 + 24.0 / 25, 1e-9);
}

// Every frame of a day at 29.97 and 59.94 drop frame: our label equals
// FFmpeg's, and parsing it gives the frame back.
static void CompareWholeDayWithFfmpeg(int num, double fps)
{
    AVTimecode tc;
    // The start frame is 0, so the loop's frame number can be passed to FFmpeg unchanged.
    ASSERT_EQ(av_timecode_init(&tc, AVRational{num, 1001}, AV_TIMECODE_FLAG_DROPFRAME | AV_TIMECODE_FLAG_24HOURSMAX,
                               0, nullptr), 0);
    Rate rate = Timecode::RateFromFps(fps, true);
    ASSERT_TRUE(rate.dropFrame);
    // A minute drops nominal / 15 labels, 2 at 30 and 4 at 60, except in every tenth minute. That
    // leaves 1440 - 144 = 1296 dropping minutes a day, so 29.97 has 2592000 - 2592 = 2589408
    // frames.
    const int perDay = rate.nominal * 86400 - rate.nominal / 15 * 1296;
    int mismatches = 0, parseFailures = 0;
    char ours[32], theirs[AV_TIMECODE_STR_SIZE];
    for (int f = 0; f < perDay; f++) {
        // The frame passes through seconds as a double, so a product landing just under a whole
        // frame would show up here as the previous label.
        double seconds = Timecode::FramesToSeconds(f, rate);
        Timecode::FormatSeconds(seconds, fps, true, ours, sizeof(ours));
        av_timecode_make_string(&tc, theirs, f);
        // The counter rises only on a mismatch and keeps counting, but only the first five are
        // printed, so a systematic error doesn't flood the log.
        if (strcmp(ours, theirs) != 0 && mismatches++ < 5)
            ADD_FAILURE() << "frame " << f << ": " << ours << " vs " << theirs;
        int64_t back = -1;
        if ((!Timecode::Parse(ours, rate, back, nullptr) || back != f) && parseFailures++ < 5)
            ADD_FAILURE() << "frame " << f << ": " << ours << " parsed as " << back;
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(parseFailures, 0);
    // The day wraps to its start.
    Timecode::FormatSeconds(Timecode::FramesToSeconds(perDay, rate), fps, true, ours, sizeof(ours));
    EXPECT_STREQ(ours, "00:00:00;00");
}

TEST(Timecode, MatchesFfmpegForEveryFrameOfADayAt2997DropFrame) { CompareWholeDayWithFfmpeg(30000, 29.97); }
TEST(Timecode, MatchesFfmpegForEveryFrameOfADayAt5994DropFrame) { CompareWholeDayWithFfmpeg(60000, 59.94); }

TEST(Timecode, ParseOfFormatIsIdentityAtNonDropRates)
{
    for (double fps : {23.976, 24.0, 25.0, 30.0, 50.0}) {
        Rate rate = Timecode::RateFromFps(fps, false);
        const int perDay = rate.nominal * 86400;
        // Seven shares no factor with 24, 25, 30 or 50, so the stride saves time and still lands
        // on every frame number within a second.
        for (int f = 0; f < perDay; f += 7) {
            char buf[32];
            Timecode::FormatSeconds(Timecode::FramesToSeconds(f, rate), fps, false, buf, sizeof(buf));
            int64_t back = -1;
            ASSERT_TRUE(Timecode::Parse(buf, rate, back, nullptr)) << buf;
            ASSERT_EQ(back, f) << buf << " @" << fps;
        }
    }
}
