/*
 * Tests the reader that fills an AafImportSession from a session's exported text listing, by
 * building such texts and comparing the resulting tracks, clips, times and messages. SiRow and
 * kTableHeader produce the clip table that the fixtures share, and a row counts only once a track
 * and its table header have been seen. ReadText is given a text directly, while
 * ReadProToolsSessionInfo is given a path and is tested through scratch files for line ends, name
 * encoding and refusals. The field and line helpers are also tested alone. Expected times come
 * from SiDf and SiSamples, which do their own arithmetic instead of calling the reader's timecode
 * code.
 */
#include "conform/reconform/ProToolsSessionInfo.h"

#include "platform/NumText.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace SessionInfoText;

// One line of a clip table as the export pads it: fixed-width columns each
// followed by a tab.
std::string SiRow(const std::string& ch, const std::string& ev, const std::string& name, const std::string& start,
                  const std::string& end, const std::string& dur)
{
    // Pads to a least width and never cuts, so a long clip name pushes the later columns to the
    // right. The tab, not the character position, is what separates the fields.
    auto pad = [](std::string s, size_t w) {
        // The guard matters because the subtraction is unsigned: for text longer than w it would
        // wrap to a huge count.
        if (s.size() < w)
            s.append(w - s.size(), ' ');
        return s + "\t";
    };
    return pad(ch, 8) + pad(ev, 8) + pad(name, 30) + pad(start, 14) + pad(end, 14) + pad(dur, 14) + "Unmuted\n";
}

// A reader of the table has to meet this line before it accepts rows; the fixture's "Too Early"
// row, placed before it, must yield no clip.
const char* const kTableHeader =
    "CHANNEL \tEVENT   \tCLIP NAME                     \tSTART TIME    \tEND TIME      \tDURATION      \tSTATE\n";

// A mix's return: three tracks at 29.97 drop frame, a stereo event, a
// 5.1 event, fades and the traps the reader must step over.
std::string SiMixFixture()
{
    // Twelve rows are expected to survive: four on DX (one mono, two of a stereo event,
    // "Backwards"), six on FX 5.1 and two on MX. The two fade rows and "Too Early" must not be
    // counted.
    std::string t;
    t += "SESSION NAME:\tReel 2 Mix\n";
    t += "SAMPLE RATE:\t48000.000000\n";
    t += "BIT DEPTH:\t24-bit\n";
    t += "SESSION START TIMECODE:\t00:59:50;00\n";
    t += "TIMECODE FORMAT:\t29.97 Drop Frame\n";
    t += "# OF AUDIO TRACKS:\t3\n\n";
    t += "TRACK NAME:\tNot A Track\n"; // before the listing: opens nothing
    t += "O N L I N E  F I L E S  I N  S E S S I O N\n";
    t += "Filename\tLocation\n\n";
    t += "T R A C K  L I S T I N G\n";
    t += "TRACK NAME:\tDX\n";
    t += "COMMENTS:\t\n";
    t += SiRow("1", "9", "Too Early", "01:00:00;00", "01:00:01;00", "00:00:01;00"); // before CHANNEL
    t += kTableHeader;
    t += SiRow("1", "1", "Line 12 Take 3", "01:00:00;00", "01:00:02;00", "00:00:02;00");
    t += SiRow("1", "2", "(fade in)", "01:00:02;00", "01:00:02;10", "00:00:00;10");
    // Two rows with the same event number and channels 1 and 2 form one stereo event, so they
    // become two clips sharing a group.
    t += SiRow("1", "3", "Stereo Walla", "01:00:04;00", "01:00:06;00", "00:00:02;00");
    t += SiRow("2", "3", "Stereo Walla", "01:00:04;00", "01:00:06;00", "00:00:02;00");
    // Neither a blank line nor an unreadable one ends the table: the row after them is still
    // expected as a clip of DX.
    t += "\n";
    t += "garbage line in the table\n";
    // With the end before the start, the difference would be negative, so the length has to come
    // from the duration column: 3 s of labels, 90 frames.
    t += SiRow("1", "4", "Backwards", "01:00:10;00", "01:00:09;00", "00:00:03;00"); // end before start
    t += "\nTRACK NAME:\tFX 5.1\n";
    t += kTableHeader;
    // The event number 1 was already used on DX. Reusing it here shows that grouping restarts with
    // each track.
    for (int ch = 1; ch <= 6; ch++)
        t += SiRow(std::to_string(ch), "1", "Explosion", "01:00:20;00", "01:00:21;00", "00:00:01;00");
    // The capitals differ from the earlier "(fade in)", so the fade test must ignore case.
    t += SiRow("1", "2", "(Fade Out)", "01:00:21;00", "01:00:21;05", "00:00:00;05");
    t += "TRACK NAME:\tMX\n";
    t += kTableHeader;
    // Odd widths and no padding at all.
    t += "1\t1\tCue 1M1\t01:00:30;00\t01:01:30;00\t00:01:00;00\tUnmuted\n";
    // Spaces stand on both sides of the tabs and the row stops after the duration, so fields need
    // trimming and the state column may be absent.
    t += "1  \t 2 \t  Cue 1M2  \t 01:01:30;00 \t 01:02:00;00 \t00:00:30;00\n";
    t += "\nM A R K E R S  L I S T I N G\n";
    t += "TRACK NAME:\tAfter Listing\n"; // another section: opens nothing
    t += "#   \tLOCATION     \tTIME REFERENCE    \tUNITS    \tNAME\n";
    return t;
}

// Puts a carriage return before each line feed, so both runs of the test hold the same content and
// differ in line ends alone.
std::string SiCrLf(const std::string& lf)
{
    std::string out;
    for (char c : lf) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Rounds to the nearest sample. The start and length checks compare exactly, so rounding down here
// would put some expected values one sample off.
int64_t SiSamples(double seconds, double rate) { return (int64_t)std::llround(seconds * rate); }

// 29.97 drop-frame seconds of a label.
double SiDf(int h, int m, int s, int f)
{
    // Dropping is counted in whole minutes since zero, so hours are folded into minutes first.
    const int64_t mins = h * 60 + m;
    // Two labels are skipped in each minute except every tenth. For 01:00:00;00 that is 60 - 6 =
    // 54 minutes, so 108000 - 108 = 107892 frames.
    const int64_t frames = (mins * 60 + s) * 30 + f - (mins - mins / 10) * 2;
    // A frame lasts 1001/30000 s, so those 107892 frames make 3599.9964 s, slightly less than the
    // hour on the label.
    return frames * 1001.0 / 30000.0;
}

TEST(ProToolsSessionInfo, ReadsTheMixFixtureWithLfOrCrLf)
{
    for (bool crlf : {false, true}) {
        SCOPED_TRACE(crlf ? "CR LF" : "LF");
        const std::string dir = TestEnv::MakeScratchDir("si");
        const std::string path = dir + "/Reel 2 Mix.txt";
        ASSERT_TRUE(TestEnv::WriteBytes(path, crlf ? SiCrLf(SiMixFixture()) : SiMixFixture()));

        AafImportSession s;
        ASSERT_TRUE(ReadProToolsSessionInfo(path, s));
        EXPECT_EQ(s.path, path);
        EXPECT_EQ(s.name, "Reel 2 Mix");
        EXPECT_DOUBLE_EQ(s.startSeconds, SiDf(0, 59, 50, 0));
        EXPECT_EQ(s.tracks, (std::vector<std::string>{"DX", "FX 5.1", "MX"}));
        EXPECT_TRUE(s.generatedTracks.empty());
        // The whole list is compared, so skipped fades and the garbage line must not leave
        // messages of their own.
        ASSERT_EQ(s.messages, (std::vector<std::string>{"session info: 3 track(s), 12 clip(s), 29.97 fps DF"}));
        ASSERT_EQ(s.clips.size(), 12u);

        // DX: mono line, a stereo event, a row whose end is before its start.
        const AafImportClip& line = s.clips[0];
        EXPECT_EQ(line.trackIndex, 0);
        EXPECT_EQ(line.trackName, "DX");
        EXPECT_EQ(line.clipName, "Line 12 Take 3");
        EXPECT_EQ(line.sourceName, "Line 12 Take 3");
        // The frame count is written out rather than taken from SiDf, which keeps this check
        // independent of the helper. It comes to 172799827.2 samples, rounded to 172799827.
        EXPECT_EQ(line.start, SiSamples(107892 * 1001.0 / 30000.0, 48000.0));
        EXPECT_EQ(line.length, SiSamples(SiDf(1, 0, 2, 0) - SiDf(1, 0, 0, 0), 48000.0));
        // An event with a single channel row gets -1 for both channel and group, which sets it
        // apart from channel 0 of a multichannel event.
        EXPECT_EQ(line.channel, -1);
        EXPECT_EQ(line.group, -1);
        // The table has no column for a position in the source, so the zero is accompanied by a
        // flag saying it is not known.
        EXPECT_EQ(line.sourceOffset, 0);
        EXPECT_FALSE(line.sourceOffsetKnown);
        EXPECT_DOUBLE_EQ(line.rate, 48000.0);
        EXPECT_DOUBLE_EQ(line.gain, 1.0);
        EXPECT_TRUE(line.path.empty());
        EXPECT_FALSE(line.embedded);

        EXPECT_EQ(s.clips[1].clipName, "Stereo Walla");
        EXPECT_EQ(s.clips[1].channel, 0);
        EXPECT_EQ(s.clips[2].channel, 1);
        EXPECT_GE(s.clips[1].group, 0);
        // The group number itself is not fixed by the test; what counts is that both channels
        // share it and that it is not negative.
        EXPECT_EQ(s.clips[1].group, s.clips[2].group);

        EXPECT_EQ(s.clips[3].clipName, "Backwards");
        EXPECT_EQ(s.clips[3].length, SiSamples(SiDf(0, 0, 3, 0), 48000.0));
        EXPECT_EQ(s.clips[3].group, -1);

        // FX: event 1 again, but a new track: a new group, channels 0-5.
        for (int ch = 0; ch < 6; ch++) {
            const AafImportClip& c = s.clips[4 + ch];
            EXPECT_EQ(c.trackIndex, 1);
            EXPECT_EQ(c.trackName, "FX 5.1");
            EXPECT_EQ(c.channel, ch);
            EXPECT_EQ(c.group, s.clips[4].group);
        }
        // Both events are number 1 or 3 within their own tracks, but a group must be unique across
        // the session, or channels of different tracks could be joined.
        EXPECT_NE(s.clips[4].group, s.clips[1].group);

        EXPECT_EQ(s.clips[10].clipName, "Cue 1M1");
        EXPECT_EQ(s.clips[11].clipName, "Cue 1M2");
        EXPECT_EQ(s.clips[11].trackName, "MX");
        EXPECT_EQ(s.clips[11].start, SiSamples(SiDf(1, 1, 30, 0), 48000.0));
        // Start and end decide the length, not the duration column. From 01:01:30;00 to
        // 01:02:00;00 two labels are dropped, giving 898 frames, whereas the row's duration of
        // 00:00:30;00 would give 900.
        EXPECT_EQ(s.clips[11].length, SiSamples(SiDf(1, 2, 0, 0) - SiDf(1, 1, 30, 0), 48000.0));
    }
}

// Header lines decide the rate, the frame rate and the drop flag.
TEST(ProToolsSessionInfo, HeadersSetRatesAndDropFrame)
{
    struct Case {
        const char* what;
        std::string headers;
        const char* summary;
        double rate;        // of the clip
        double clipSeconds; // its start
    };
    // Written with colons in every case, so a drop-frame result can come only from the header
    // lines.
    const std::string clipAt = "01:00:00:00";
    // Without usable rate lines the defaults are 48000 Hz and 24 fps, and a zero counts as
    // unusable. Other values are held in range: 100 Hz becomes 8000, and 1e308 becomes 768000 Hz
    // or 240 fps. Drop frame is set by the format line or by a semicolon in the session start, in
    // either order, and a whole rate such as 30 ignores it. At 23.976 the label 01:00:00:00 is
    // 86400 frames of 1001/24000 s, or 3603.6 s.
    const Case cases[] = {
        {"no rate lines", "", "session info: 1 track(s), 1 clip(s), 24 fps", 48000.0, 3600.0},
        {"23.976", "TIMECODE FORMAT:\t23.976 Frame\n", "session info: 1 track(s), 1 clip(s), 23.976 fps",
         48000.0, 3600.0 * 1.001},
        {"25 at 96k", "SAMPLE RATE:\t96000.000000\nTIMECODE FORMAT:\t25 Frame\n",
         "session info: 1 track(s), 1 clip(s), 25 fps", 96000.0, 3600.0},
        {"29.97 drop", "TIMECODE FORMAT:\t29.97 Drop Frame\n", "session info: 1 track(s), 1 clip(s), 29.97 fps DF",
         48000.0, 107892 * 1001.0 / 30000.0},
        {"29.97 non-drop", "TIMECODE FORMAT:\t29.97 Non-Drop Frame\n",
         "session info: 1 track(s), 1 clip(s), 29.97 fps", 48000.0, 3600.0 * 1.001},
        {"non-drop does not clear a drop start", "SESSION START TIMECODE:\t00:59:00;00\nTIMECODE FORMAT:\t29.97 Non-Drop Frame\n",
         "session info: 1 track(s), 1 clip(s), 29.97 fps DF", 48000.0, 107892 * 1001.0 / 30000.0},
        {"semicolon start at 29.97", "TIMECODE FORMAT:\t29.97 Frame\nSESSION START TIMECODE:\t00:59:00;00\n",
         "session info: 1 track(s), 1 clip(s), 29.97 fps DF", 48000.0, 107892 * 1001.0 / 30000.0},
        {"30", "TIMECODE FORMAT:\t30 Frame\n", "session info: 1 track(s), 1 clip(s), 30 fps", 48000.0, 3600.0},
        {"drop asked of a whole rate", "TIMECODE FORMAT:\t30 Drop Frame\n",
         "session info: 1 track(s), 1 clip(s), 30 fps", 48000.0, 3600.0},
        {"huge rates clamped", "SAMPLE RATE:\t1e308\nTIMECODE FORMAT:\t1e308\n",
         "session info: 1 track(s), 1 clip(s), 240 fps", 768000.0, 3600.0},
        {"tiny and zero rates", "SAMPLE RATE:\t0\nTIMECODE FORMAT:\t0\n", "session info: 1 track(s), 1 clip(s), 24 fps",
         48000.0, 3600.0},
        {"low rate raised", "SAMPLE RATE:\t100\n", "session info: 1 track(s), 1 clip(s), 24 fps", 8000.0, 3600.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = "SESSION NAME:\tS\n" + c.headers + "T R A C K  L I S T I N G\nTRACK NAME:\tA\n" +
                                 kTableHeader + SiRow("1", "1", "Clip", clipAt, "01:00:01:00", "00:00:01:00");
        AafImportSession s;
        ASSERT_TRUE(ReadText(text, s));
        ASSERT_EQ(s.messages.size(), 1u);
        EXPECT_EQ(s.messages[0], c.summary);
        ASSERT_EQ(s.clips.size(), 1u);
        EXPECT_DOUBLE_EQ(s.clips[0].rate, c.rate);
        // The start is converted at the clip's own rate, so a wrongly clamped sample rate would
        // show here as well as in the rate check.
        EXPECT_EQ(s.clips[0].start, SiSamples(c.clipSeconds, c.rate));
        EXPECT_GT(s.clips[0].length, 0);
    }
}

TEST(ProToolsSessionInfo, TimecodeToSeconds)
{
    const Timecode::Rate df = Timecode::RateFromFps(29.97, true);
    const Timecode::Rate ndf = Timecode::RateFromFps(29.97, false);
    const Timecode::Rate r25 = Timecode::RateFromFps(25.0, false);
    const Timecode::Rate df60 = Timecode::RateFromFps(59.94, true);
    struct Case {
        const char* text;
        const Timecode::Rate* rate;
        double seconds;
    };
    // A result of -1 means the text was refused. At 29.97 drop, 00:01:00;02 is frame 1800 because
    // labels ;00 and ;01 of that minute do not exist. At 59.94 four labels go per dropped minute,
    // so an hour is 216000 - 216 = 215784 frames. Colons give the same count as a semicolon, since
    // the rate carries the drop flag. Oversized hours are held at 1000000.
    const Case cases[] = {
        {"01:00:00;00", &df, 107892 * 1001.0 / 30000.0},
        {"01:00:00:00", &df, 107892 * 1001.0 / 30000.0},
        {"00:10:00;00", &df, 17982 * 1001.0 / 30000.0},
        {"00:01:00;02", &df, 1800 * 1001.0 / 30000.0},
        {"01:00:00:00", &ndf, 108000 * 1001.0 / 30000.0},
        {"01:00:00;00", &df60, 215784 * 1001.0 / 60000.0},
        {" 00:00:01:12 \r", &r25, 1.48},
        {"00:00:01", &r25, -1.0},            // h:m:s alone is not read
        {"", &r25, -1.0},
        {"48000", &r25, -1.0},              // samples
        {"0:01.500", &r25, -1.0},           // min:sec
        {"12+04", &r25, -1.0},              // feet+frames
        {"1.2.3.4", &r25, -1.0},
        {"99999999999999999999:0:0:0", &r25, 1000000 * 3600.0}, // bounded, no overflow
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Near 3.6e9 s neighbouring doubles lie about 5e-7 apart, so for the bounded row this
        // tolerance amounts to an exact match.
        EXPECT_NEAR(SiTimecodeToSeconds(c.text, *c.rate), c.seconds, 1e-9);
    }
}

TEST(ProToolsSessionInfo, LineHelpers)
{
    std::string v;
    EXPECT_TRUE(SiHeaderValue("SESSION NAME:\t  My Mix \r", "SESSION NAME:", v));
    EXPECT_EQ(v, "My Mix");
    // The value begins after the first tab when there is one, so text between the label and that
    // tab is lost, while later tabs stay in the value.
    EXPECT_TRUE(SiHeaderValue("SESSION NAME: dropped\tKept\tToo", "SESSION NAME:", v));
    EXPECT_EQ(v, "Kept\tToo");
    EXPECT_TRUE(SiHeaderValue("SESSION NAME: no tab", "SESSION NAME:", v));
    EXPECT_EQ(v, "no tab");
    // Labels match by exact case and only at the very start of the line; a leading space is enough
    // to fail.
    EXPECT_FALSE(SiHeaderValue("Session Name:\tx", "SESSION NAME:", v));
    EXPECT_FALSE(SiHeaderValue(" SESSION NAME:\tx", "SESSION NAME:", v));
    // Only white space is trimmed, so the control character \x01 stays and stops the trimming at
    // the end.
    EXPECT_EQ(SiTrim(" \t\r\nab\x01 \n"), "ab\x01");
    EXPECT_EQ(SiTrim(" \t "), "");
    EXPECT_TRUE(SiIsFadeRow("(fade in)"));
    EXPECT_TRUE(SiIsFadeRow("(Cross FADE)"));
    // The opening parenthesis is required as well as the word, so a real clip named "Fade Up" is
    // not lost.
    EXPECT_FALSE(SiIsFadeRow("Fade Up"));
    EXPECT_FALSE(SiIsFadeRow("("));
    EXPECT_FALSE(SiIsFadeRow("(Take 2)"));
}

// One clip's times in each time format the export offers, written from its
// start and length in samples after the session start.
enum class SiForm { Timecode, Subframes, Samples, MinSec, FeetFrames, FeetFramesSubframes };

// The isLength flag affects just the two timecode forms, where a position has the session's
// one-hour start added and a length does not. The other forms count from the session start, so
// both are written alike.
std::string SiWrite(SiForm form, int64_t samples, bool isLength)
{
    const double rate = 48000.0;
    const double seconds = (double)samples / rate;
    switch (form) {
    case SiForm::Timecode:
    case SiForm::Subframes: {
        // 24 fps from a start of 01:00:00:00; lengths count from zero.
        const double frames = seconds * 24.0 + (isLength ? 0.0 : 3600.0 * 24.0);
        // The small addition keeps a product that lands just under a whole frame from being
        // floored to the frame before.
        const int64_t whole = (int64_t)std::floor(frames + 1e-9);
        // At 24 fps an hour is 86400 frames and a minute 1440. A start of 504000 samples is 10.5 s
        // or 252 frames, so whole is 86652 and the text is 01:00:10:12.
        std::string t = Num::CFormat("%02lld:%02lld:%02lld:%02lld", (long long)(whole / 86400),
                                     (long long)(whole / 1440 % 60), (long long)(whole / 24 % 60), (long long)(whole % 24));
        if (form == SiForm::Subframes)
            t += Num::CFormat(".%02d", (int)std::llround((frames - (double)whole) * 100.0));
        return t;
    }
    case SiForm::Samples:
        return std::to_string(samples);
    case SiForm::MinSec:
        return Num::CFormat("%lld:%06.3f", (long long)(seconds / 60.0), std::fmod(seconds, 60.0));
    case SiForm::FeetFrames:
    case SiForm::FeetFramesSubframes: {
        const double frames = seconds * 24.0;
        const int64_t whole = (int64_t)std::floor(frames + 1e-9);
        // Sixteen frames make a foot: 504000 samples are 252 frames, written as 15+12.
        std::string t = Num::CFormat("%lld+%02lld", (long long)(whole / 16), (long long)(whole % 16));
        if (form == SiForm::FeetFramesSubframes)
            t += Num::CFormat(".%02d", (int)std::llround((frames - (double)whole) * 100.0));
        return t;
    }
    }
    return "";
}

// The same session exported in every time format reads to the same times:
// timecode counts from timecode zero, the others from the session start, and
// subframes (hundredths of a frame) are kept. Only bars|beats, which needs the
// session's tempo map, is refused, with its message.
TEST(ProToolsSessionInfo, EveryTimeFormatReadsToTheSameTimes)
{
    struct SiClip {
        int64_t start, length; // samples after the session start
    };
    // Whole frames at 24 fps and whole milliseconds, then one half a frame in.
    const SiClip whole[] = {{504000, 108000}, {966000, 18000}};
    // One frame is 2000 samples here, so this start is 720.5 frames. Formats that write whole
    // frames cannot express it, which is why halfFrame leaves it out for them.
    const SiClip half = {1441000, 2000};
    struct Case {
        const char* what;
        SiForm form;
        bool halfFrame;      // the clip half a frame in is written too
        int64_t tolerance;   // samples the form's resolution may miss by
    };
    const Case cases[] = {
        {"timecode", SiForm::Timecode, false, 0},
        {"timecode with subframes", SiForm::Subframes, true, 0},
        {"samples", SiForm::Samples, true, 0},
        {"min:sec", SiForm::MinSec, true, 24},
        {"feet+frames", SiForm::FeetFrames, false, 0},
        {"feet+frames with subframes", SiForm::FeetFramesSubframes, true, 0},
    };
    // The session start of 01:00:00:00 in samples. It is added to each expected start because
    // clips are stored on the timecode axis even when the text counts from the session start.
    const int64_t zero = 3600 * 48000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<SiClip> clips(std::begin(whole), std::end(whole));
        if (c.halfFrame)
            clips.push_back(half);
        std::string text = "SESSION NAME:\tS\nSAMPLE RATE:\t48000.000000\nSESSION START TIMECODE:\t01:00:00:00.00\n"
                           "TIMECODE FORMAT:\t24 Frame\nT R A C K  L I S T I N G\nTRACK NAME:\tA\n";
        text += kTableHeader;
        int event = 1;
        for (const SiClip& k : clips) {
            // The end is written as a position of its own, not as the printed start plus the
            // printed length, so it has its own rounding.
            text += SiRow("1", std::to_string(event), "Clip " + std::to_string(event), SiWrite(c.form, k.start, false),
                          SiWrite(c.form, k.start + k.length, false), SiWrite(c.form, k.length, true));
            event++;
        }
        AafImportSession s;
        ASSERT_TRUE(ReadText(text, s));
        EXPECT_DOUBLE_EQ(s.startSeconds, 3600.0);
        EXPECT_EQ(s.messages, (std::vector<std::string>{Num::CFormat(
                                  "session info: 1 track(s), %zu clip(s), 24 fps", clips.size())}));
        ASSERT_EQ(s.clips.size(), clips.size());
        for (size_t k = 0; k < clips.size(); k++) {
            SCOPED_TRACE(k);
            EXPECT_NEAR(s.clips[k].start, zero + clips[k].start, c.tolerance);
            // A length is the difference of two rounded ends, so it may miss by twice as much. In
            // min:sec a millisecond is 48 samples, each end may be 24 off and the length 48.
            EXPECT_NEAR(s.clips[k].length, clips[k].length, 2 * c.tolerance);
            EXPECT_FALSE(s.clips[k].sourceOffsetKnown);
        }
    }

    // Bars|beats: no clips, and the reader says why rather than returning an
    // empty session in silence.
    const std::string bars = std::string("SESSION NAME:\tS\nT R A C K  L I S T I N G\nTRACK NAME:\tA\n") +
                             kTableHeader + SiRow("1", "1", "Clip", "  13| 3| 000", "  20| 1| 000", "   6| 2| 000");
    AafImportSession s;
    // Unreadable times do not make the text a failure: the call succeeds, keeps the track, and
    // reports the cause in a message ahead of the summary.
    ASSERT_TRUE(ReadText(bars, s));
    EXPECT_TRUE(s.clips.empty());
    EXPECT_EQ(s.messages, (std::vector<std::string>{
                              "session info: clip times are not timecode - export the session info with Time "
                              "Code as the time format",
                              "session info: 1 track(s), 0 clip(s), 24 fps"}));
    // Fade rows and empty names are not clip rows, so say nothing.
    AafImportSession f;
    const std::string fade = std::string("SESSION NAME:\tS\nT R A C K  L I S T I N G\nTRACK NAME:\tA\n") +
                             kTableHeader + SiRow("1", "1", "(fade in)", "1| 1| 000", "2| 1| 000", "1| 0| 000");
    ASSERT_TRUE(ReadText(fade, f));
    // The one message is the summary. The fade row has bars|beats times too, so it must be skipped
    // before its times are judged.
    EXPECT_EQ(f.messages.size(), 1u);
}

// The forms one field can take, and what is no time at all.
TEST(ProToolsSessionInfo, TimeFields)
{
    const Timecode::Rate r24 = Timecode::RateFromFps(24.0, false);
    const Timecode::Rate df = Timecode::RateFromFps(29.97, true);
    struct Case {
        const char* text;
        const Timecode::Rate* rate;
        bool read;
        double seconds;
        int64_t samples;
        bool fromSessionStart;
    };
    // Sample counts fill samples and leave seconds at 0; other forms fill seconds and leave
    // samples at -1. A fraction is what makes colon fields clock time: 1:15:00.500 reads as 4500.5
    // s, while 00:00:01 and 1:2 are refused. For 37+08.60, 37 * 16 + 8.6 = 600.6 frames, or 25.025
    // s at 24 fps. Signs and trailing letters are refused, and an overlong count is held at 2^50.
    const Case cases[] = {
        {"01:00:00:12", &r24, true, 3600.5, -1, false},
        {"01:00:00:12.50", &r24, true, 3600.5 + 0.5 / 24.0, -1, false},
        {"01:00:00;00.50", &df, true, (107892 + 0.5) * 1001.0 / 30000.0, -1, false},
        {"  2880000 ", &r24, true, 0.0, 2880000, true},
        {"0:25.025", &r24, true, 25.025, -1, true},
        {"75:00.500", &r24, true, 4500.5, -1, true},
        {"1:15:00.500", &r24, true, 4500.5, -1, true},
        {"37+08.60", &r24, true, 600.6 / 24.0, -1, true},
        {"5400+00", &r24, true, 3600.0, -1, true},
        {"13| 3| 000", &r24, false, 0.0, -1, false},
        {"00:00:01", &r24, false, 0.0, -1, false},
        {"12+", &r24, false, 0.0, -1, false},
        {"+12", &r24, false, 0.0, -1, false},
        {"1:2", &r24, false, 0.0, -1, false},
        {"-48000", &r24, false, 0.0, -1, false},
        {"48k", &r24, false, 0.0, -1, false},
        {"", &r24, false, 0.0, -1, false},
        {"99999999999999999999999999", &r24, true, 0.0, (int64_t)1 << 50, true}, // held, no overflow
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SiTime t;
        ASSERT_EQ(SiReadTime(c.text, *c.rate, t), c.read);
        // A refused field has no values to compare; the return value was the whole check.
        if (!c.read)
            continue;
        EXPECT_NEAR(t.seconds, c.seconds, 1e-9);
        EXPECT_EQ(t.samples, c.samples);
        EXPECT_EQ(t.fromSessionStart, c.fromSessionStart);
    }
}

TEST(ProToolsSessionInfo, MacRomanNamesBecomeUtf8)
{
    const std::string dir = TestEnv::MakeScratchDir("si");
    const std::string path = dir + "/mr.txt";
    // 0x8E is e-acute and 0x9A o-umlaut in Mac Roman; neither is valid UTF-8 alone.
    const std::string text = std::string("SESSION NAME:\tCaf\x8E\nT R A C K  L I S T I N G\nTRACK NAME:\tB\x9A") +
                             "se\n" + kTableHeader + SiRow("1", "1", "Fl\x9Ate", "00:00:01:00", "00:00:02:00", "");
    ASSERT_TRUE(TestEnv::WriteBytes(path, text));
    AafImportSession s;
    ASSERT_TRUE(ReadProToolsSessionInfo(path, s));
    EXPECT_EQ(s.name, "Caf\xC3\xA9");
    EXPECT_EQ(s.tracks, (std::vector<std::string>{"B\xC3\xB6se"}));
    ASSERT_EQ(s.clips.size(), 1u);
    // The name column is converted as well as the header and track names, so a name matches
    // whichever of them it is read from.
    EXPECT_EQ(s.clips[0].clipName, "Fl\xC3\xB6te");

    // UTF-8 is kept as it stands.
    const std::string utf8 = dir + "/u8.txt";
    // A session name line alone is enough for the text to be accepted, with no track listing
    // needed.
    ASSERT_TRUE(TestEnv::WriteBytes(utf8, "SESSION NAME:\tCaf\xC3\xA9\n"));
    AafImportSession u;
    ASSERT_TRUE(ReadProToolsSessionInfo(utf8, u));
    EXPECT_EQ(u.name, "Caf\xC3\xA9");
}

// Files that are not session texts: false, and the record gets nothing but
// its path (the caller probes AAFs with this reader).
TEST(ProToolsSessionInfo, FilesThatAreNotSessionTexts)
{
    const std::string dir = TestEnv::MakeScratchDir("si");
    const std::string fifo = dir + "/fifo.txt";
    // Opening a FIFO to read normally blocks until something opens it for writing, and nothing
    // here does, so a reader that opened it in the plain way would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string binary = dir + "/mix.aaf";
    // The length is given because the bytes contain zeros, at which a plain C string would end. A
    // session name label further along does not make the file a session text.
    ASSERT_TRUE(TestEnv::WriteBytes(binary, std::string("\xD0\xCF\x11\xE0\0\0SESSION NAME:\tX\n", 22)));
    const std::string noName = dir + "/noname.txt";
    ASSERT_TRUE(TestEnv::WriteBytes(noName, std::string("T R A C K  L I S T I N G\nTRACK NAME:\tA\n") + kTableHeader +
                                                SiRow("1", "1", "Clip", "00:00:01:00", "00:00:02:00", "")));
    // The directory itself is among the paths. The last file has a full track table but no session
    // name, and that alone must cause the refusal.
    const std::string paths[] = {dir + "/missing.txt", dir, fifo, binary, noName};
    for (const std::string& p : paths) {
        SCOPED_TRACE(p);
        AafImportSession s;
        EXPECT_FALSE(ReadProToolsSessionInfo(p, s));
        EXPECT_EQ(s.path, p);
        EXPECT_TRUE(s.messages.empty());
        EXPECT_TRUE(s.name.empty());
    }
}

TEST(ProToolsSessionInfo, AppendsToARecordThatHoldsData)
{
    AafImportSession s;
    s.tracks = {"Old"};
    s.clips.resize(1);
    s.messages = {"earlier"};
    const std::string text = std::string("SESSION NAME:\tS\nT R A C K  L I S T I N G\nTRACK NAME:\tA\n") + kTableHeader +
                             SiRow("1", "1", "Clip", "00:00:01:00", "00:00:02:00", "");
    ASSERT_TRUE(ReadText(text, s));
    EXPECT_EQ(s.tracks, (std::vector<std::string>{"Old", "A"}));
    ASSERT_EQ(s.clips.size(), 2u);
    // Track indexes count within the record's own list, not within the text: "Old" holds 0, so the
    // text's first track gets 1. Starting again from 0 would assign the clip to the wrong track.
    EXPECT_EQ(s.clips[1].trackIndex, 1);
    // The summary counts what the record holds after the read, so it says two of each although
    // this text added one track and one clip.
    EXPECT_EQ(s.messages.back(), "session info: 2 track(s), 2 clip(s), 24 fps");
}

} // namespace
