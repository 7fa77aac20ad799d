// The three marker readers over small texts shaped like real exports (the
// fixtures folder), their cutters, and their bounds on hostile files.
#include "export/interchange/ImportText.h"
#include "export/interchange/MarkerFileReader.h"
#include "export/interchange/ProToolsMarkers.h"
#include "export/interchange/ReaperMarkerCsv.h"
#include "export/interchange/ReaperMarkers.h"
#include "export/interchange/RppTokens.h"

#include "model/Engine.h"
#include "platform/Utf8.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> kWords = {"Door Heavy"};

std::string Fixture(const char* name) { return std::string(TW_MARKER_FIXTURES) + "/" + name; }

struct Read {
    std::vector<ParsedImportMarker> markers;
    std::vector<ParsedImportScene> scenes;
    std::vector<std::string> Names() const
    {
        std::vector<std::string> out;
        for (const ParsedImportMarker& m : markers)
            out.emplace_back(m.name);
        return out;
    }
};

Read ReadFile(const std::string& path, float fps = 25.0f, float start = 0.0f)
{
    Read r;
    Engine::ParseMarkerFile(path, fps, start, r.markers, &r.scenes, kWords);
    return r;
}

// [SECTION] REAPER projects

TEST(RppTokens, CutsTheTable)
{
    const struct {
        const char* line;
        std::vector<std::string> want;
    } cases[] = {
        {"  MARKER 1\t2.5  ", {"MARKER", "1", "2.5"}},
        {"\"a b\" 'c \"d\"' `e 'f'`", {"a b", "c \"d\"", "e 'f'"}},
        {"\"\" x", {"", "x"}},
        {"\"open quote runs on", {"open quote runs on"}},
        {"\"ab\"cd", {"ab", "cd"}},
        {"a\"b c", {"a\"b", "c"}},
        {"", {}},
        {" \r\n", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RppTokens(c.line), c.want) << c.line;
}

TEST(ReaperMarkers, Version4Project)
{
    const Read r = ReadFile(Fixture("reaper_v4.rpp"));
    // Sorted by start: the two at 3 s keep file order; the nested and the
    // post-project lines are not read.
    EXPECT_EQ(r.Names(), (std::vector<std::string>{"bloom high rain on glass", "clip", "door heavy, low wood"}));
    ASSERT_EQ(r.markers.size(), 3u);
    EXPECT_EQ(r.markers[0].shape, ShapeType::Bloom);
    EXPECT_FLOAT_EQ(r.markers[2].time, 12.5f);
    EXPECT_STREQ(r.markers[2].recipe, "Door Heavy");
    EXPECT_STREQ(r.markers[2].keywords, "wood");
    ASSERT_EQ(r.scenes.size(), 1u);
    EXPECT_FLOAT_EQ(r.scenes[0].time, 20.0f);
    EXPECT_STREQ(r.scenes[0].name, "Harbour");
    EXPECT_STREQ(r.scenes[0].note, "night rain");
}

TEST(ReaperMarkers, Version7ProjectWithTailsQuotesAndRegions)
{
    std::vector<RppMarker> raw;
    ASSERT_TRUE(ReadRppMarkers(Fixture("reaper_v7.rpp"), raw));
    Read r;
    ASSERT_TRUE(Engine::ParseReaperMarkers(Fixture("reaper_v7.rpp"), r.markers, &r.scenes, kWords));
    const std::vector<std::string> want = {
        "a",                          // 1 s: the quote right after "a" ends the token
        "scatter sub debris, falling", // 2 s, colour and GUID tail ignored
        "it's a \"door\"",            // 15 s, back-quoted
        "same time, later in file",   // 15 s, after it in file order
        "He said \"hush\"",           // region 30..33, single-quoted
        "region never closed",        // 50 s, a point
        "ends before start",          // 60 s, end row earlier: a point
        "unclosed quote rest of line 0",
        "Z\xC3\xBCrich caf\xC3\xA9",
        "not a number",               // NaN start sorts last
    };
    EXPECT_EQ(r.Names(), want);
    ASSERT_EQ(r.markers.size(), want.size());
    EXPECT_EQ(r.markers[1].shape, ShapeType::Scatter);
    EXPECT_FLOAT_EQ(r.markers[1].weightCenter, 0.1f);
    EXPECT_FLOAT_EQ(r.markers[4].regionLength, 3.0f);
    EXPECT_FLOAT_EQ(r.markers[4].time, 30.0f);
    EXPECT_EQ(r.markers[5].regionLength, -1.0f);
    EXPECT_EQ(r.markers[6].regionLength, -1.0f);
    EXPECT_TRUE(std::isnan(r.markers[9].time));
    // Region 3 used twice: 10..25 (a scene), then 30..33.
    ASSERT_EQ(r.scenes.size(), 1u);
    EXPECT_FLOAT_EQ(r.scenes[0].time, 10.0f);
    EXPECT_STREQ(r.scenes[0].name, "Harbour");
    bool sawFirstRegion = false;
    for (const RppMarker& m : raw)
        if (m.id == 3 && m.start == 10.0) {
            sawFirstRegion = true;
            EXPECT_EQ(m.end, 25.0);
        }
    EXPECT_TRUE(sawFirstRegion);
}

TEST(ReaperMarkers, HeaderMustBeTheFirstNonBlankLine)
{
    std::vector<RppMarker> raw;
    EXPECT_FALSE(ReadRppMarkers(Fixture("reaper_late_header.rpp"), raw));
    EXPECT_TRUE(raw.empty());
    EXPECT_TRUE(ReadRppMarkersText("\n \t \n\t<REAPER_PROJECT 0.1\n>\n", raw)) << "leading blanks accepted";
    EXPECT_FALSE(ReadRppMarkersText("", raw));
    EXPECT_FALSE(ReadRppMarkersText(" \n\r\n", raw));
    // Nesting goes on from where it is: a stray ">" lifts later lines out.
    EXPECT_TRUE(ReadRppMarkersText("<REAPER_PROJECT\n>\n>\nMARKER 1 1 x 0\n<X\nMARKER 2 2 y 0\n", raw));
    ASSERT_EQ(raw.size(), 0u);
    EXPECT_TRUE(ReadRppMarkersText("<REAPER_PROJECT\nMARKER 1 2\nMARKER 2 3 x 1\nMARKER 2 4 y 1\nMARKER 2 5 z 1\n", raw));
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(raw[0].name, "") << "three tokens: a point with no name";
    EXPECT_TRUE(raw[1].region);
    EXPECT_EQ(raw[1].end, 4.0);
    EXPECT_TRUE(raw[2].region) << "the id is open again after its region closed";
    EXPECT_EQ(raw[2].end, 5.0);
}

// [SECTION] REAPER marker lists (CSV)

TEST(ReaperMarkerCsv, TimeTable)
{
    const struct {
        const char* text;
        float fps;
        double want;
    } cases[] = {
        {"12.5", 25, 12.5},          {"1:30.5", 25, 90.5},         {"0:01:02.5", 25, 62.5},
        {"00:00:10:12", 24, 10.5},   {"00:00:01:12", 0, 1.48},     {"5.1.00", 25, -1},
        {"01:00:00;12", 25, -1},     {"1 500", 25, -1},            {"48000", 25, 48000},
        {"  7  ", 25, 7},            {"", 25, -1},                 {"   ", 25, -1},
        {"1e3", 25, -1},             {"+5", 25, -1},               {"\t5", 25, -1},
        {"1:2:3:4:5", 25, 13403045},   {":30", 25, 30},              {"00:00:01:12", 29.97f, 1.0 + 12.0 / 29.97f},
        // A leading "-" negates the whole time; anywhere else it is no time.
        {"-3", 25, -3},              {"-1:30", 25, -90},           {"1:-30", 25, -1},
        {"5-", 25, -1},              {"-", 25, -1},                {"--5", 25, -1},
        {"-00:00:01:00", 25, -1.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(ParseCsvTime(c.text, c.fps), c.want, 1e-6) << c.text;
}

TEST(ReaperMarkerCsv, SplitTable)
{
    const struct {
        const char* line;
        std::vector<std::string> want;
    } cases[] = {
        {"a,b,c", {"a", "b", "c"}},
        {"a,\"b, c\",d\r", {"a", "b, c", "d"}},
        {"\"say \"\"hi\"\"\",x", {"say \"hi\"", "x"}},
        {"a,", {"a", ""}},
        {"", {""}},
        {"x\"y,z\"w", {"xy,zw"}},
        {"\"open, runs\r", {"open, runs\r"}},
        {" a ,\tb", {" a ", "\tb"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitCsvLine(c.line), c.want) << c.line;
}

TEST(ReaperMarkerCsv, ExportWithTitleAndEveryTimeForm)
{
    const Read r = ReadFile(Fixture("reaper_markers.csv"));
    const std::vector<std::string> want = {
        "door heavy, low wood", "bloom high", "region no end", "spot mid equal ends", "marker with end after",
        "empty id becomes region", "negative end", "sample count", "Z\xC3\xBCrich caf\xC3\xA9",
    };
    // The quoted field broken over two lines gives two lines of too few fields.
    EXPECT_EQ(r.Names(), want);
    ASSERT_EQ(r.markers.size(), want.size());
    EXPECT_FLOAT_EQ(r.markers[0].time, 12.5f);
    EXPECT_STREQ(r.markers[0].recipe, "Door Heavy");
    EXPECT_FLOAT_EQ(r.markers[1].time, 90.5f);
    EXPECT_EQ(r.markers[1].regionLength, -1.0f);
    // R7 without an end: a region of length 0, so a point.
    EXPECT_FLOAT_EQ(r.markers[2].time, 10.48f);
    EXPECT_EQ(r.markers[2].regionLength, -1.0f);
    EXPECT_EQ(r.markers[3].regionLength, -1.0f) << "M3 whose end equals its start";
    EXPECT_FLOAT_EQ(r.markers[4].regionLength, 2.5f) << "M3 whose end is later: a region";
    EXPECT_FLOAT_EQ(r.markers[5].regionLength, 1.0f);
    EXPECT_EQ(r.markers[6].regionLength, -1.0f) << "a negative end is no end";
    EXPECT_FLOAT_EQ(r.markers[7].time, 48000.0f);
    ASSERT_EQ(r.scenes.size(), 1u);
    EXPECT_FLOAT_EQ(r.scenes[0].time, 62.5f);
    EXPECT_STREQ(r.scenes[0].name, "Harbour");
    EXPECT_STREQ(r.scenes[0].note, "\"the\" dock");
}

TEST(ReaperMarkerCsv, LineEndsMarksAndEncodings)
{
    Read r;
    // CR LF reads as LF; the title line is optional.
    EXPECT_TRUE(Engine::ParseReaperMarkerCSV(Fixture("reaper_markers_crlf.csv"), 25.0f, 0.0f, r.markers, &r.scenes, kWords));
    EXPECT_EQ(r.Names(), (std::vector<std::string>{"door heavy, low wood"}));
    EXPECT_EQ(r.scenes.size(), 1u);
    // CR alone: one line, a header and no rows.
    EXPECT_TRUE(Engine::ParseReaperMarkerCSV(Fixture("reaper_markers_cr.csv"), 25.0f, 0.0f, r.markers, &r.scenes, kWords));
    EXPECT_TRUE(r.markers.empty());
    // A byte-order mark changes nothing.
    EXPECT_TRUE(Engine::ParseReaperMarkerCSV(Fixture("reaper_markers_bom.csv"), 25.0f, 0.0f, r.markers, &r.scenes, kWords));
    EXPECT_EQ(r.Names(), (std::vector<std::string>{"first"}));
    // UTF-16 holds no header: false, nothing.
    EXPECT_FALSE(Engine::ParseReaperMarkerCSV(Fixture("reaper_markers_utf16.csv"), 25.0f, 0.0f, r.markers, &r.scenes, kWords));
    EXPECT_TRUE(r.markers.empty() && r.scenes.empty());
    // Semicolons: a header in capitals, but no line splits into three fields.
    EXPECT_TRUE(Engine::ParseReaperMarkerCSV(Fixture("reaper_markers_semicolon.csv"), 25.0f, 0.0f, r.markers, &r.scenes, kWords));
    EXPECT_TRUE(r.markers.empty());
}

TEST(ReaperMarkerCsv, StartOffsetAppliesToAllRowsOrNone)
{
    const std::string dir = TestEnv::MakeScratchDir("csvoffset");
    const std::string all = dir + "/all.csv", some = dir + "/some.csv", empty = dir + "/empty.csv";
    ASSERT_TRUE(TestEnv::WriteBytes(all, "#,Name,Start\nM1,a,10.5\nM2,b,20\nM3,c,10\n"));
    ASSERT_TRUE(TestEnv::WriteBytes(some, "#,Name,Start\nM1,a,10.5\nM2,b,20\nM3,c,5\n"));
    ASSERT_TRUE(TestEnv::WriteBytes(empty, "Name,Start\n"));
    const struct {
        const std::string& path;
        float offset;
        std::vector<float> times;
    } cases[] = {
        {all, 10.0f, {0.5f, 10.0f, 0.0f}},
        {some, 10.0f, {10.5f, 20.0f, 5.0f}},
        {all, 0.0f, {10.5f, 20.0f, 10.0f}},
        {empty, 10.0f, {}},
    };
    for (const auto& c : cases) {
        Read r;
        EXPECT_TRUE(Engine::ParseReaperMarkerCSV(c.path, 25.0f, c.offset, r.markers, &r.scenes, kWords));
        std::vector<float> times;
        for (const ParsedImportMarker& m : r.markers)
            times.push_back(m.time);
        EXPECT_EQ(times, c.times) << c.path << " at " << c.offset;
    }
}

// [SECTION] Pro Tools session texts

TEST(ProToolsMarkers, EightColumnsAt2997DropFrame)
{
    // A project starting where the session does, at 01:00:00;00 drop frame.
    const float start = (float)(107892.0 * 1001.0 / 30000.0);
    const Read r = ReadFile(Fixture("protools_48k_2997df_8col.txt"), 29.97f, start);
    // The row before the header row, the unnamed row and everything after the
    // track listing are not read.
    EXPECT_EQ(r.Names(), (std::vector<std::string>{"bloom high, rain", "drop frame fallback"}));
    ASSERT_EQ(r.markers.size(), 2u);
    EXPECT_NEAR(r.markers[0].time, 2.0f, 1e-3) << "96000 samples at 48 kHz";
    EXPECT_EQ(r.markers[0].shape, ShapeType::Bloom);
    EXPECT_STREQ(r.markers[0].keywords, "rain wet street");
    // 01:00:02;12 after a 01:00:00;00 start keeps its 12 frames: 72 frames.
    EXPECT_NEAR(r.markers[1].time, 72.0 * 1001.0 / 30000.0, 1e-3);
    ASSERT_EQ(r.scenes.size(), 1u);
    EXPECT_NEAR(r.scenes[0].time, 3.0f, 1e-3);
    EXPECT_STREQ(r.scenes[0].name, "Harbour");
    EXPECT_STREQ(r.scenes[0].note, "dawn");
}

TEST(ProToolsMarkers, SixColumnsAt25WithSessionStart)
{
    std::vector<ParsedImportMarker> markers;
    std::vector<ParsedImportScene> scenes;
    int skipped = -1;
    Engine::ParseMarkerFile(Fixture("protools_25_6col.txt"), 30.0f, 3600.0f, markers, &scenes, kWords, &skipped);
    Read r{markers, scenes};
    // The marker before the project's start has no place on its timeline.
    EXPECT_EQ(r.Names(), (std::vector<std::string>{"bloom high, rain", "location only", "unreadable location",
                                                    "second section"}));
    EXPECT_EQ(skipped, 1);
    ASSERT_EQ(r.markers.size(), 4u);
    EXPECT_STREQ(r.markers[0].keywords, "rain wet street") << "the six-column comment is read";
    EXPECT_NEAR(r.markers[1].time, 2.48f, 1e-4) << "01:00:02:12 in a project starting 01:00:00:00, at 25 fps";
    EXPECT_EQ(r.markers[2].time, 0.0f);
    EXPECT_FLOAT_EQ(r.markers[3].time, 8.0f);
    ASSERT_EQ(r.scenes.size(), 1u);
    EXPECT_STREQ(r.scenes[0].note, "dawn");
    // Without scenes wanted the scene row is a marker with the comment; in a
    // project starting at 0 every location lands at its own timecode.
    Engine::ParseProToolsPreview(Fixture("protools_25_6col.txt"), 25.0f, 0.0f, markers, nullptr, kWords);
    ASSERT_EQ(markers.size(), 6u);
    EXPECT_STREQ(markers[1].keywords, "scene Harbour dawn");
    EXPECT_NEAR(markers[2].time, 3602.48f, 1e-3);
    EXPECT_FLOAT_EQ(markers[3].time, 3599.0f);
}

// A session text in the export's layout: its start, rate and format, then
// one eight-column row per line given ("LOCATION\tTIME REFERENCE\tUNITS\tNAME"
// plus the rest).
std::string PtSessionText(const char* start, const char* format, const std::vector<std::string>& rows)
{
    std::string t = "SESSION NAME:\tReel 1\nSAMPLE RATE:\t48000.000000\nBIT DEPTH:\t24-bit\n";
    t += std::string("SESSION START TIMECODE:\t") + start + "\nTIMECODE FORMAT:\t" + format + "\n";
    t += "# OF AUDIO TRACKS:\t0\n\n\nM A R K E R S  L I S T I N G\n";
    t += "#   \tLOCATION     \tTIME REFERENCE    \tUNITS    \tNAME                             \tTRACK NAME    "
         "\tTRACK TYPE   \tCOMMENTS\n";
    int n = 1;
    for (const std::string& r : rows)
        t += std::to_string(n++) + "   \t" + r + "\n";
    t += "\n\nT R A C K  L I S T I N G\n";
    return t;
}

double PtSeconds(int h, int m, int s, int f, double fps) { return h * 3600.0 + m * 60.0 + s + f / fps; }

TEST(ProToolsMarkers, MarkersLandAtTheirTimecodeWhateverTheSessionStart)
{
    // Sample counts run from the session's start; each marker must land at
    // its LOCATION's timecode in the project, whichever start each side has.
    const struct {
        const char* start;
        double startSeconds;
        int hours, minutes; // of the markers: at -5 s, +0 s, +12.5 s and +1 min 7 s 5 frames
    } sessions[] = {
        {"00:59:50:00", PtSeconds(0, 59, 50, 0, 25), 1, 0},
        {"00:59:00:00", PtSeconds(0, 59, 0, 0, 25), 1, 0},
        {"23:57:00:00", PtSeconds(23, 57, 0, 0, 25), 23, 58},
        {"00:00:00:00", 0.0, 1, 0},
    };
    const double offsets[] = {-5.0, 0.0, 12.5, 67.2};
    const float projectStarts[] = {3600.0f, 0.0f};
    const std::string dir = TestEnv::MakeScratchDir("ptstart");
    for (const auto& s : sessions) {
        std::vector<std::string> rows;
        std::vector<double> at;
        for (double o : offsets) {
            const double tc = PtSeconds(s.hours, s.minutes, 0, 0, 25) + o;
            const int frames = (int)std::lround((tc - std::floor(tc)) * 25.0);
            char label[32];
            std::snprintf(label, sizeof label, "%02d:%02d:%02d:%02d", (int)tc / 3600, (int)tc / 60 % 60, (int)tc % 60,
                          frames);
            const long long samples = std::llround((tc - s.startSeconds) * 48000.0);
            rows.push_back(std::string(label) + "  \t" + std::to_string(samples) + "  \tSamples  \tmarker " +
                           std::to_string(rows.size()) + "  \tMarkers  \tRuler  \t");
            at.push_back(tc);
        }
        const std::string path = dir + "/session.txt";
        TestEnv::WriteBytes(path, PtSessionText(s.start, "25 Frame", rows));
        for (float projectStart : projectStarts) {
            std::vector<ParsedImportMarker> markers;
            int skipped = -1;
            Engine::ParseMarkerFile(path, 25.0f, projectStart, markers, nullptr, kWords, &skipped);
            // Markers before a project's start have nowhere to land.
            size_t want = 0;
            for (double tc : at)
                want += tc >= projectStart ? 1 : 0;
            ASSERT_EQ(markers.size(), want) << s.start << " in a project at " << projectStart;
            EXPECT_EQ(skipped, (int)(at.size() - want)) << s.start;
            for (size_t i = 0, k = 0; i < at.size(); i++) {
                if (at[i] < projectStart)
                    continue;
                // Times are 32-bit floats: a day's seconds hold to some ms.
                const double want = at[i] - projectStart;
                EXPECT_NEAR(markers[k].time, want, 2e-3 + want * 6e-8) << s.start << " marker " << i;
                k++;
            }
        }
    }
}

TEST(ProToolsMarkers, BarsBeatsRowsTakeTheirLocation)
{
    // A marker on a bars|beats ruler gives "58|4" as its time reference; its
    // location in the main counter's format places it, or it is skipped.
    const struct {
        const char* location;
        const char* reference;
        float want; // seconds in a project starting 01:00:00:00; < 0 skipped
    } cases[] = {
        {"01:00:02:12", "58|4", 2.48f},      // timecode: absolute
        {"0:12.500", "3|3", 12.5f},          // minutes:seconds from the session start
        {"1:02.250", "3|3", 62.25f},
        {"96000", "3|3", 2.0f},              // samples from the session start
        {"  58|  4| 000", "58|4", -1.0f},    // bars|beats: no time
        {"12+08", "3|3", -1.0f},             // feet+frames: no time
        {"", "3|3", -1.0f},
        {"00:59:58:00", "3|3", -1.0f},       // before the project's start
    };
    std::vector<std::string> rows;
    for (const auto& c : cases)
        rows.push_back(std::string(c.location) + "\t" + c.reference + "\tTicks\tbeat " + std::to_string(rows.size()) +
                       "\tMarkers\tRuler\t");
    rows.push_back("01:00:04:00\t96000\tSamples\tsamples row\tMarkers\tRuler\t");
    const std::string dir = TestEnv::MakeScratchDir("ptticks");
    TestEnv::WriteBytes(dir + "/ticks.txt", PtSessionText("01:00:00:00", "25 Frame", rows));
    std::vector<ParsedImportMarker> markers;
    int skipped = 0;
    Engine::ParseMarkerFile(dir + "/ticks.txt", 25.0f, 3600.0f, markers, nullptr, kWords, &skipped);
    size_t k = 0;
    int wantSkipped = 0;
    for (size_t i = 0; i < std::size(cases); i++) {
        if (cases[i].want < 0.0f) {
            wantSkipped++;
            continue;
        }
        ASSERT_LT(k, markers.size());
        EXPECT_EQ(std::string(markers[k].name), "beat " + std::to_string(i)) << cases[i].location;
        EXPECT_NEAR(markers[k].time, cases[i].want, 1e-3) << cases[i].location;
        k++;
    }
    ASSERT_EQ(markers.size(), k + 1);
    EXPECT_NEAR(markers[k].time, 2.0f, 1e-3) << "a samples row keeps its time reference";
    EXPECT_EQ(skipped, wantSkipped);
}

TEST(ProToolsMarkers, NamesKeepTheirTabsAndLineFeeds)
{
    // The header's column count shows which tabs and line feeds are the name's.
    const std::vector<std::string> rows = {
        "01:00:01:00\t48000\tSamples\tdoor\tslam\tMarkers\tRuler\tloud",
        "01:00:02:00\t96000\tSamples\tfirst line\nsecond line\tMarkers\tRuler\tnote",
        "01:00:03:00\t144000\tSamples\tthree\nline\nname\tMarkers\tRuler\t",
        "01:00:04:00\t192000\tSamples\tplain\tMarkers\tRuler\twith comment",
        "01:00:05:00\t240000\tSamples\ttrailing tabs\tMarkers\tRuler\tc\t\t",
        "01:00:06:00\t288000\tSamples\tshort row",
        "01:00:07:00\t336000\tSamples\tafter short\tMarkers\tRuler\t",
    };
    const std::string dir = TestEnv::MakeScratchDir("ptnames");
    TestEnv::WriteBytes(dir + "/names.txt", PtSessionText("01:00:00:00", "25 Frame", rows));
    const Read r = ReadFile(dir + "/names.txt", 25.0f, 3600.0f);
    EXPECT_EQ(r.Names(), (std::vector<std::string>{"door\tslam", "first line\nsecond line", "three\nline\nname", "plain",
                                                    "trailing tabs", "short row", "after short"}));
    ASSERT_EQ(r.markers.size(), 7u);
    const char* keywords[] = {"door slam loud", "first line\nsecond line note", "three\nline\nname",
                              "plain with comment", "trailing tabs c", "short row", "after short"};
    for (size_t i = 0; i < r.markers.size(); i++) {
        EXPECT_STREQ(r.markers[i].keywords, keywords[i]) << i;
        EXPECT_NEAR(r.markers[i].time, (float)(i + 1), 1e-4) << i;
    }
}

// A session text as Pro Tools 2023 writes it: six columns, every field but
// the comment padded to its column's width, tabs and line feeds kept inside
// names and comments (a comment's line feed goes on in a row of blank
// fields). The padding tells where a name ends, whatever it holds.
TEST(ProToolsMarkers, PaddedNamesAndCommentsKeepTheirTabsAndLineFeeds)
{
    const Read r = ReadFile(Fixture("protools_2023_tabs_6col.txt"), 25.0f, 3600.0f);
    const struct {
        const char* name;
        const char* comment;
    } want[] = {
        {"door slam\nhard", ""},
        {"rain on glass", "heavy\nthen light"},
        {"footsteps gravel\nleft to right long", "slow walk\nstops at door"},
        {"wind gust", ""},
        {"glass\tbreak", ""},
        {"car pass", "doppler\tfast"},
        {"metal\tcreak", "rusty\thinge"},
        {"thunder\trumble far\taway distant", ""},
        {"engine idle", "low\trough\tsteady"},
        {"crowd\tmurmur indoors\tlarge hall echo", "dense\tno words\tbed"},
        {"dog\tbark\nsecond", ""},
        {"bird song", "morning\tchorus\nsparse"},
    };
    ASSERT_EQ(r.markers.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); i++) {
        EXPECT_STREQ(r.markers[i].name, want[i].name) << "marker " << i + 1;
        // The comment joins the keywords the name gives.
        ParsedImportMarker fromName;
        Engine::ParseMarkerName(want[i].name, kWords, fromName);
        std::string keywords = fromName.keywords;
        if (*want[i].comment)
            keywords += (keywords.empty() ? "" : " ") + std::string(want[i].comment);
        EXPECT_EQ(std::string(r.markers[i].keywords), keywords) << "marker " << i + 1;
        EXPECT_NEAR(r.markers[i].time, (float)(i + 1), 1e-4) << "marker " << i + 1;
    }
    EXPECT_TRUE(r.scenes.empty());
}

TEST(ProToolsMarkers, MacRomanNamesArriveAsUtf8)
{
    const Read r = ReadFile(Fixture("protools_23976_macroman.txt"));
    ASSERT_EQ(r.markers.size(), 1u);
    EXPECT_STREQ(r.markers[0].name, "Caf\xC3\xA9 door");
    EXPECT_STREQ(r.markers[0].keywords, "Caf\xC3\xA9 door r\xC3\xA9sum\xC3\xA9");
    EXPECT_FLOAT_EQ(r.markers[0].time, 1.0f);
}

TEST(ProToolsMarkers, LocationLabels)
{
    const struct {
        const char* label;
        float fps;
        bool drop;
        bool ok;
        int64_t frames;
    } cases[] = {
        {"00:00:02:12", 25, false, true, 62},  {"00:00:02;12", 29.97f, true, true, 72},
        {"00:00:02.12", 25, false, true, 62},  {"00:00:02,12", 25, false, true, 62},
        {"00:01:00;00", 29.97f, true, true, 1800}, // no label 00:01:00;00 in drop frame: raised to ;02
        {"00:00:02", 25, false, true, 50},     {"00:02", 25, false, false, 0},
        {"00;00;02;12", 25, false, false, 0},  {"", 25, false, false, 0},
    };
    for (const auto& c : cases) {
        int64_t frames = -1;
        EXPECT_EQ(ProToolsMarkers::LocationFrames(c.label, c.fps, c.drop, frames), c.ok) << c.label;
        if (c.ok)
            EXPECT_EQ(frames, c.frames) << c.label;
    }
}

// [SECTION] every fixture's names are valid UTF-8

TEST(MarkerReaders, EveryNameOfEveryFixtureIsValidUtf8)
{
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(TW_MARKER_FIXTURES)) {
        const Read r = ReadFile(entry.path().string());
        files++;
        for (const ParsedImportMarker& m : r.markers)
            for (const char* s : {m.name, m.keywords, m.recipe})
                EXPECT_TRUE(Utf8Text::IsValid(s)) << entry.path() << ": " << s;
        for (const ParsedImportScene& s : r.scenes)
            EXPECT_TRUE(Utf8Text::IsValid(s.name) && Utf8Text::IsValid(s.note)) << entry.path();
    }
    EXPECT_GT(files, 0);
    // Broken bytes in a REAPER or CSV name become U+FFFD.
    const std::string dir = TestEnv::MakeScratchDir("utf8");
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/bad.csv", "#,Name,Start\nM1,caf\xE9 \xC3,1\n"));
    const Read r = ReadFile(dir + "/bad.csv");
    ASSERT_EQ(r.markers.size(), 1u);
    EXPECT_STREQ(r.markers[0].name, "caf\xEF\xBF\xBD \xEF\xBF\xBD");
}

TEST(ImportText, Utf8RepairsAndMacRoman)
{
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"plain", "plain"},
        {"\xF0\x9F\x8E\xAC clap", "\xF0\x9F\x8E\xAC clap"},      // four bytes, kept
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // above U+10FFFF
        {"end \xE2\x82", "end \xEF\xBF\xBD\xEF\xBF\xBD"},         // cut short
    };
    for (const auto& c : cases)
        EXPECT_EQ(ImportText::ValidUtf8(c.in), c.want) << c.in;
    EXPECT_EQ(ImportText::MacRomanToUtf8("\x8E\xA5\xDB\xF0 a"), "\xC3\xA9\xE2\x80\xA2\xE2\x82\xAC\xEF\xA3\xBF a");
    EXPECT_EQ(ImportText::CutUtf8("a\xC3\xA9", 2), "a");
    EXPECT_EQ(ImportText::CutUtf8("a\xC3\xA9", 3), "a\xC3\xA9");
}

// [SECTION] bounds

double ReadSeconds(const std::string& path)
{
    const auto t0 = std::chrono::steady_clock::now();
    Read r = ReadFile(path);
    EXPECT_TRUE(r.markers.empty()) << path;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Oversized, binary and special files are refused without reading them whole
// or blocking (a FIFO with no writer would hang a plain open). The timing
// guard only catches a hang; the speeds are measured in bench/.
TEST(MarkerReaders, HostileFilesReturnAtOnce)
{
    const std::string dir = TestEnv::MakeScratchDir("hostile");
    for (const char* ext : {".rpp", ".csv", ".txt"}) {
        const std::string big = dir + "/big" + ext;
        std::filesystem::resize_file((TestEnv::WriteBytes(big, "x"), big), 100ull * 1000 * 1000); // sparse
        EXPECT_LT(ReadSeconds(big), 2.0);

        const std::string fifo = dir + "/fifo" + ext;
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        EXPECT_LT(ReadSeconds(fifo), 2.0);

        std::string binary(4096, '\0');
        for (size_t i = 0; i < binary.size(); i++)
            binary[i] = (char)(i * 7);
        const std::string bin = dir + "/binary" + ext;
        ASSERT_TRUE(TestEnv::WriteBytes(bin, binary));
        EXPECT_LT(ReadSeconds(bin), 2.0);
        EXPECT_LT(ReadSeconds(dir), 2.0);
    }
    std::string text;
    EXPECT_FALSE(ImportText::Read(dir + "/big.csv", text));
    EXPECT_TRUE(text.empty());
}

// A 10 MB line is cut at 1 MiB: a marker name on it still reads, cut.
TEST(MarkerReaders, LongLinesAreCut)
{
    const std::string dir = TestEnv::MakeScratchDir("longline");
    const std::string path = dir + "/long.rpp";
    ASSERT_TRUE(TestEnv::WriteBytes(path, "<REAPER_PROJECT\nMARKER 1 2 \"" + std::string(10u << 20, 'n') + "\" 0\nMARKER 2 3 after 0\n>\n"));
    std::string text;
    ASSERT_TRUE(ImportText::Read(path, text));
    ImportText::LineCursor cursor{text};
    std::string_view line;
    ASSERT_TRUE(cursor.Next(line));
    ASSERT_TRUE(cursor.Next(line));
    EXPECT_EQ(line.size(), ImportText::kMaxLineBytes);
    ASSERT_TRUE(cursor.Next(line));
    EXPECT_EQ(line, "MARKER 2 3 after 0") << "the cut line's rest is skipped, not read as lines";
    const Read r = ReadFile(path);
    ASSERT_EQ(r.markers.size(), 2u);
    EXPECT_EQ(std::string(r.markers[0].name), std::string(127, 'n'));
}

// Real exports kept outside the repository: every file of the folder named by
// TW_MARKER_SAMPLES reads without a crash or hang, and gives valid UTF-8.
TEST(MarkerReaders, RealExportsFolder)
{
    const char* folder = std::getenv("TW_MARKER_SAMPLES");
    if (!folder || !*folder)
        GTEST_SKIP() << "TW_MARKER_SAMPLES is not set (a folder of real REAPER and Pro Tools exports)";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        const Read r = ReadFile(entry.path().string());
        for (const ParsedImportMarker& m : r.markers)
            EXPECT_TRUE(Utf8Text::IsValid(m.name) && Utf8Text::IsValid(m.keywords)) << entry.path();
        std::printf("%s: %zu markers, %zu scenes\n", entry.path().c_str(), r.markers.size(), r.scenes.size());
    }
}

} // namespace
