#include "export/interchange/TrackListImport.h"

#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Fixture(const char* name) { return std::string(TW_TRACKLIST_FIXTURES) + "/" + name; }

// "Name: n x fmt [label], ... | Next: ..." so a whole result compares as one string.
std::string Summary(const std::vector<ImportedBusDecl>& decls)
{
    std::string s;
    for (const ImportedBusDecl& d : decls) {
        if (!s.empty())
            s += " | ";
        s += d.name + ":";
        for (size_t k = 0; k < d.groups.size(); k++) {
            s += (k ? ", " : " ") + std::to_string(d.groups[k].n) + "x" + std::to_string(d.groups[k].fmt);
            if (d.groups[k].label[0])
                s += " [" + std::string(d.groups[k].label) + "]";
        }
    }
    return s;
}

std::string FromLines(const std::vector<std::string>& lines, bool* foundOut = nullptr)
{
    bool found = false;
    const std::string s = Summary(TrackListFromLines(lines, found));
    EXPECT_EQ(found, !s.empty());
    if (foundOut)
        *foundOut = found;
    return s;
}

TEST(TrackListFromLines, PlainListRules)
{
    struct Case {
        std::vector<std::string> lines;
        const char* want;
    };
    const Case cases[] = {
        {{"Dialog 1", "Dialog 2", "Music (stereo)"}, "Dialog: 2x0 | Music: 1x1"},
        // Multi-mono: the distance to the first channel's return sets the width.
        {{"FX.L", "FX.R", "FX.L", "FX.R"}, "FX: 2x1"},
        {{"W.L", "W.R", "W.C", "W.Lfe", "W.Ls", "W.Rs"}, "W: 1x2"},
        {{"W.l", "W.r", "W.c", "W.lfe", "W.ls", "W.rs", "W.lrs", "W.rrs"}, "W: 1x3"},
        {{"S.L", "S.R", "S.C"}, "S: 3x0"},
        {{"S.L", "S.R", "S.L"}, "S: 3x0"}, // odd count: not a stereo set
        {{"X.L"}, "X: 1x0"},
        {{".L"}, ".L: 1x0"},                   // nothing in front: not a suffix
        {{"FX.L\tstereo", "FX.R\tstereo"}, "FX: 2x1"}, // a format wins over multi-mono
        // Parentheses: a format word sets the format, anything else stays in the name.
        {{"Amb (quad)"}, "Amb: 1x2"},
        {{"Amb (binaural)"}, "Amb (binaural): 1x0"},
        {{"Amb ( 7.1.4 )"}, "Amb: 1x3"},
        {{"(5.1)"}, "(5.1): 1x0"}, // '(' at the first byte
        // The format field after a tab; without a tab the word is part of the name.
        {{"Dialog\tstereo"}, "Dialog: 1x1"},
        {{"Dialog  \t  STEREO  \r"}, "Dialog: 1x1"},
        {{"Dialog stereo"}, "Dialog stereo: 1x0"},
        {{"Dialog mono"}, "Dialog: 1x0"},
        {{"Dialog_-stereo\tstereo"}, "Dialog: 1x1"},
        {{"Dialog\tquad"}, "Dialog: 1x0"}, // the field knows four words only
        {{"Stereo"}, "Stereo: 1x0"},       // a lone word is not a last word
        {{"--mono", "_ mono"}, "--mono: 1x0 | _ mono: 1x0"}, // nothing would be left of the name
        // Keys and lanes.
        {{"BG 1 Birds", "BG 1 Traffic", "BG 2 Birds"}, "BG 1: 1x0 [Birds], 1x0 [Traffic] | BG 2: 1x0 [Birds]"},
        {{"Foley 1 Feet and cloth movement all", "Foley 1 Feet and cloth movement all"},
         "Foley 1: 2x0 [Feet and cloth movement]"}, // label cut to 23 bytes
        {{"DX 1", "Music", "DX 2"}, "DX: 1x0 | Music: 1x0 | DX: 1x0"},
        {{"12"}, "12: 1x0"},
        // A name that is a number all through has no lane number to lose.
        {{"5.50", "5.50", "1-2", "5.1"}, "5.50: 2x0 | 1-2: 1x0 | 5.1: 1x0"},
        {{"Dialog 1\tmono", "Dialog 2\tstereo", "Dialog 3\tstereo"}, "Dialog: 1x0, 2x1"},
        // Skipped lines.
        {{"# stems", "", "  \t ", "\r", "#Dialog\tstereo"}, ""},
        {{"\tstereo", "Dialog"}, "Dialog: 1x0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FromLines(c.lines), c.want) << c.lines[0];

    // A bus keeps its first 8 slots.
    std::vector<std::string> many;
    for (int i = 0; i < 10; i++)
        many.push_back("FX " + std::to_string(i % 2) + "\t" + (i % 2 ? "stereo" : "mono"));
    EXPECT_EQ(FromLines(many), "FX: 1x0, 1x1, 1x0, 1x1, 1x0, 1x1, 1x0, 1x1");
}

TEST(TrackListFromLines, ProToolsListingOnly)
{
    // A listing with a track line reads only those lines; outside it nothing.
    const std::vector<std::string> lines = {
        "SESSION NAME:\tReel",          "Dialog\tstereo",
        "T R A C K  L I S T I N G",     "TRACK NAME:\tFX 1",
        "COMMENTS:\tTRACK NAME: no",    "  track name:  FX 2 \r",
        "CHANNEL \tEVENT",              "1\t1\tclip\t01:00:00:00",
        "M A R K E R S  L I S T I N G", "TRACK NAME:\tMarker",
    };
    EXPECT_EQ(FromLines(lines), "FX: 2x0");
    // A listing without track lines: every line of the file is read plainly.
    EXPECT_EQ(FromLines({"Music\tstereo", "TRACK LISTING", "Dialog"}), "Music: 1x1 | TRACK LISTING: 1x0 | Dialog: 1x0");
    // Track lines before a listing's start do not count.
    EXPECT_EQ(FromLines({"TRACK NAME:\tEarly", "TRACKLISTING", "TRACK NAME:\tLate"}), "Late: 1x0");
}

TEST(TrackListFromLines, SessionTextWithoutTrackNamesGivesNoBusses)
{
    // A session text is known by its first line; without track lines in its
    // listing it yields nothing, never its header lines as busses.
    const std::vector<std::string> header = {
        "\xEF\xBB\xBF", "SESSION NAME:\tReel 2\r", "SAMPLE RATE:\t48000.000000\r", "# OF AUDIO TRACKS:\t2\r", "",
    };
    auto with = [&](std::vector<std::string> rest) {
        std::vector<std::string> lines(header.begin() + 1, header.end());
        lines.insert(lines.end(), rest.begin(), rest.end());
        return lines;
    };
    const struct {
        const char* what;
        std::vector<std::string> lines;
        const char* want;
    } cases[] = {
        {"empty listing", with({"T R A C K  L I S T I N G", "", "M A R K E R S  L I S T I N G", "1\t2"}), ""},
        {"cut before the listing", with({"O N L I N E  F I L E S  I N  S E S S I O N", "Filename\tLocation",
                                         "dx_01.wav\tReel2:Audio Files:"}),
         ""},
        {"header only", with({}), ""},
        {"track names", with({"T R A C K  L I S T I N G", "TRACK NAME:\tDX 1", "COMMENTS:\t", "TRACK NAME:\tDX 2",
                              "TRACK NAME:\tMusic (stereo)"}),
         "DX: 2x0 | Music: 1x1"},
        // A plain list whose first line merely mentions a session stays plain.
        {"plain list", {"Session notes", "Dialog"}, "Session notes: 1x0 | Dialog: 1x0"},
    };
    for (const auto& c : cases) {
        bool found = true;
        EXPECT_EQ(FromLines(c.lines, &found), c.want) << c.what;
        EXPECT_EQ(found, c.want[0] != '\0') << c.what;
    }
    // Through the file reader, with a byte order mark before the first line.
    const std::string dir = TestEnv::MakeScratchDir("tracklines");
    std::string text = header[0];
    for (size_t i = 1; i < header.size(); i++)
        text += header[i] + "\n";
    TestEnv::WriteBytes(dir + "/cut.txt", text);
    EXPECT_TRUE(ReadTrackListFile(dir + "/cut.txt").empty());
}

TEST(TrackListFromLines, FixtureFiles)
{
    struct Case {
        const char* file;
        const char* want;
    };
    const Case cases[] = {
        {"protools_session.txt", "DX: 3x0 | Music: 1x1 | VO: 1x0 | Spot: 1x1"},
        {"plain_crlf_bom.txt",
         "Dialog: 2x0 | Music: 1x1 | Amb: 1x2 | Amb (binaural): 1x0 | FX: 2x1 | Wide: 1x2 | "
         "Backgrounds and atmospheres long name: 1x1 | BG 1: 1x0 [Birds and distant traff], 1x0 [Traffic] | "
         "Crowd stereo: 1x0 | Door: 1x0"},
        {"plain_macroman.txt", "Caf\xC3\xA9: 1x0, 1x1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Summary(ReadTrackListFile(Fixture(c.file))), c.want) << c.file;
    // Only comments: no bus, so the panel says it found no track names.
    const std::string dir = TestEnv::MakeScratchDir("tracklines");
    TestEnv::WriteBytes(dir + "/comments.txt", "# a\n\n# b\r\n");
    EXPECT_TRUE(ReadTrackListFile(dir + "/comments.txt").empty());
}

// The folder fixture with its WAVs generated beside it; the absolute FILE
// line is filled in here.
std::string ReaperFixtureIn(const std::string& dir)
{
    std::filesystem::create_directories(dir + "/Audio Files");
    WavFixture::WriteFloat(dir + "/Audio Files/mono.wav", 1, 48000, 0.01, WavFixture::Sine(440, 48000));
    WavFixture::WriteFloat(dir + "/Audio Files/stereo.wav", 2, 48000, 0.01, WavFixture::Sine(440, 48000));
    std::string text = TestEnv::ReadBytes(Fixture("reaper_folders.rpp"));
    const std::string token = "ABSOLUTE_STEREO";
    text.replace(text.find(token), token.size(), dir + "/Audio Files/stereo.wav");
    const std::string path = dir + "/reel.rpp";
    TestEnv::WriteBytes(path, text);
    return path;
}

TEST(ImportReaperTrackList, FoldersLanesAndFileFormats)
{
    const std::string path = ReaperFixtureIn(TestEnv::MakeScratchDir("rppfolders"));
    bool found = false;
    int probed = -1;
    const std::vector<ImportedBusDecl> d = ImportReaperTrackList(path, found, &probed);
    EXPECT_TRUE(found);
    // DX 1 and DX 2 open mono WAVs (the MIDI source's FILE is not audio),
    // Boom's file is missing so it counts as stereo, the nested folder adds
    // no lane, the unnamed folder is "Bus", the video-only track is left out.
    EXPECT_EQ(Summary(d), "DX: 2x0, 1x1 [Boom], 1x2 [Boom 2 \"wide\"], 1x3 [Wild] | Bus: 1x1 [Amb] | Music: 1x1");
    EXPECT_EQ(probed, 5);
    EXPECT_EQ(Summary(ReadTrackListFile(path)), Summary(d));

    const std::string dir = TestEnv::MakeScratchDir("rppnot");
    TestEnv::WriteBytes(dir + "/list.rpp", "Dialog\tstereo\n");
    found = true;
    EXPECT_TRUE(ImportReaperTrackList(dir + "/list.rpp", found).empty());
    EXPECT_FALSE(found);
    found = true;
    EXPECT_TRUE(ImportReaperTrackList(dir + "/missing.rpp", found).empty());
    EXPECT_FALSE(found);
}

// Runs f on its own thread; false when it has not finished after 10 s (the
// thread is left behind so the test fails instead of hanging).
template <class F>
bool FinishesSoon(F f)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> fut = done->get_future();
    std::thread([f, done]() {
        f();
        done->set_value();
    }).detach();
    return fut.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

TEST(ImportReaperTrackList, FifoIsNotCountedAndProbesAreBounded)
{
    const std::string dir = TestEnv::MakeScratchDir("rppfifo");
    ASSERT_EQ(mkfifo((dir + "/pipe.wav").c_str(), 0600), 0);
    TestEnv::WriteBytes(dir + "/fifo.rpp", "<REAPER_PROJECT\n<TRACK\nNAME V\n<ITEM\n<SOURCE WAVE\nFILE pipe.wav\n>\n>\n>\n>\n");
    auto fifoResult = std::make_shared<std::string>();
    auto fifoProbed = std::make_shared<int>(-1);
    ASSERT_TRUE(FinishesSoon([=]() {
        bool found = false;
        *fifoResult = Summary(ImportReaperTrackList(dir + "/fifo.rpp", found, fifoProbed.get()));
    }));
    EXPECT_EQ(*fifoResult, "V: 1x1"); // not counted: no file opened, so stereo
    EXPECT_EQ(*fifoProbed, 1);

    // 10,000 tracks in one folder, each naming a missing file: 4,096 tries,
    // the rest by channel count alone.
    std::string text = "<REAPER_PROJECT\n<TRACK\nNAME Big\nISBUS 1 1\n>\n";
    for (int i = 0; i < 10000; i++)
        text += "<TRACK\nNAME t\n<ITEM\n<SOURCE WAVE\nFILE missing" + std::to_string(i) + ".wav\n>\n>\n>\n";
    text += ">\n";
    TestEnv::WriteBytes(dir + "/big.rpp", text);
    auto bigProbed = std::make_shared<int>(-1);
    auto bigResult = std::make_shared<std::string>();
    ASSERT_TRUE(FinishesSoon([=]() {
        bool found = false;
        *bigResult = Summary(ImportReaperTrackList(dir + "/big.rpp", found, bigProbed.get()));
    }));
    EXPECT_EQ(*bigProbed, kRppMaxFileProbes);
    EXPECT_EQ(*bigResult, "Big: 10000x1 [t]");
}

// Real track lists, session texts and projects kept outside the repository:
// every file at any depth below the folder named by TW_TRACKLIST_DIR is
// imported and its buses printed; none may crash or hang.
TEST(ReadTrackListFile, RealListsFromAFolder)
{
    const char* dir = std::getenv("TW_TRACKLIST_DIR");
    if (!dir || !*dir)
        GTEST_SKIP() << "TW_TRACKLIST_DIR is not set (a folder of track lists, session texts and projects)";
    for (const std::string& path : TestEnv::FilesBelow(dir)) {
        auto out = std::make_shared<std::string>();
        EXPECT_TRUE(FinishesSoon([path, out]() { *out = Summary(ReadTrackListFile(path)); })) << path;
        std::cout << path << ": " << (out->empty() ? "(no buses)" : *out) << "\n";
    }
}

} // namespace
