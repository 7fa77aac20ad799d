/*
 * Checks the way from a REAPER project or a plain track list to a bus template. Project builds
 * project text from short specs and Read turns it into RppTrack entries; RppFoldersToDecls then
 * makes bus declarations from these, asking a callback for each lane's format. DeclsToTemplate is
 * tested on declarations made by hand, and ReadTrackListFile runs the reading steps on files in
 * scratch folders. The last test repeats the folder rules on real projects and is skipped unless
 * an environment variable names their folder.
 */
#include "export/interchange/TrackListImport.h"

#include "model/TrackLayout.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A REAPER project text of tracks given as (name, ISBUS depth change, NCHAN,
// source kind, file); kind empty for no item.
struct TrackSpec {
    const char* name;
    int depth;
    int chans;
    // Null and empty both mean that the track has no item, and file is then not read.
    const char* kind;
    const char* file;
};

std::string Project(const std::vector<TrackSpec>& tracks)
{
    // The notes block holds a line with the word TRACK and its own closing ">", so a reader that
    // mistakes note text for structure or loses count of blocks fails in the tests using this
    // text.
    std::string s = "<REAPER_PROJECT 0.1 \"7.0/linux\" 1700000000\n  RIPPLE 0\n  <NOTES 0 2\n    |TRACK notes\n  >\n";
    for (const TrackSpec& t : tracks) {
        s += "  <TRACK {0}\n    NAME \"" + std::string(t.name) + "\"\n";
        // The second number is the change in folder depth, and that is what the tests expect in
        // folderDepth: 1 opens a folder, -1 closes one after this track.
        s += "    ISBUS " + std::string(t.depth ? "1 " : "0 ") + std::to_string(t.depth) + "\n";
        s += "    NCHAN " + std::to_string(t.chans) + "\n";
        if (t.kind && *t.kind) {
            // The item gets a NAME of its own so that a reader letting it replace the track's name
            // is caught.
            s += "    <ITEM\n      POSITION 0\n      NAME \"clip\"\n      <SOURCE " + std::string(t.kind) + "\n";
            s += "        FILE \"" + std::string(t.file) + "\" 1\n      >\n    >\n";
        }
        s += "  >\n";
    }
    s += ">\n";
    return s;
}

// A failed read is recorded but does not stop the test, and the list may then be short, so callers
// should assert the size before indexing.
std::vector<RppTrack> Read(const std::string& text)
{
    std::vector<RppTrack> t;
    EXPECT_TRUE(ReadRppTracks(text, t));
    return t;
}

// Chooses a lane format from the channel count alone, without opening files: 3 from eight channels
// up, 2 for six or seven, 1 below that. Mono gives 1 too, so format 0 needs another callback.
int StereoLanes(const RppTrack& t) { return t.channels > 7 ? 3 : t.channels >= 6 ? 2 : 1; }

TEST(RppTokens, KeepsQuotedTokensWhole)
{
    struct Case {
        const char* line;
        std::vector<std::string> want;
    };
    // A quote ends only at its own kind, so double quotes survive inside single ones. An unclosed
    // quote runs to the end of the line, and an empty quoted token still counts as a token.
    const Case cases[] = {
        {"NAME \"Dialog Main\"", {"NAME", "Dialog Main"}},
        {"FILE 'a \"b\" c.wav' 1", {"FILE", "a \"b\" c.wav", "1"}},
        {"NAME `it's`", {"NAME", "it's"}},
        {"  ISBUS\t1  -2 ", {"ISBUS", "1", "-2"}},
        {"NAME \"\"", {"NAME", ""}},
        {"NAME \"open", {"NAME", "open"}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RppTokens(c.line), c.want) << c.line;
}

TEST(ReadRppTracks, ReadsNamesDepthsChannelsAndSources)
{
    std::string text = Project({{"Dialog", 1, 2, "", ""},
                                {"Boom", 0, 6, "WAVE", "a.wav"},
                                {"Pic", -1, 2, "VIDEO", "movie.mov"},
                                {"Keys", 0, 2, "MIDI", "x"}});
    const std::vector<RppTrack> t = Read(text);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].name, "Dialog");
    EXPECT_EQ(t[0].folderDepth, 1);
    EXPECT_EQ(t[1].channels, 6);
    EXPECT_EQ(t[1].audioFiles, std::vector<std::string>{"a.wav"});
    EXPECT_EQ(t[1].name, "Boom"); // the item's NAME is not the track's
    // A video source is counted but its file is not listed among the audio files; a MIDI source
    // adds no audio file either.
    EXPECT_EQ(t[2].videoSources, 1);
    EXPECT_TRUE(t[2].audioFiles.empty());
    EXPECT_EQ(t[2].folderDepth, -1);
    EXPECT_TRUE(t[3].audioFiles.empty());

    std::vector<RppTrack> none;
    // Without the project header the read fails and leaves the list empty, even though a complete
    // track block follows.
    EXPECT_FALSE(ReadRppTracks("\n  \n<TRACK\nNAME x\n>\n", none));
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(ReadRppTracks("", none));
    // Blank and CR-ended lines before the header are skipped.
    EXPECT_TRUE(ReadRppTracks("\r\n  <REAPER_PROJECT 0.1\r\n  <TRACK\r\n    NAME \"A\"\r\n  >\r\n>\r\n", none));
    // The same list went through two failed reads before this one, and still ends up with just the
    // one track.
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].name, "A");
}

TEST(RppFoldersToDecls, FoldersBecomeBusesWithGroupedLanes)
{
    // A track's depth change takes effect after the track itself. Wide (-1) is therefore still a
    // child of Dialog, and Last (-2), which closes both Sub and Music, is still a lane of Music.
    const std::vector<RppTrack> t = Read(Project({
        {"Dialog", 1, 2, "", ""},
        {"Dialog -", 0, 2, "", ""}, // named like its folder: no label
        {"Boom", 0, 2, "", ""},
        {"Boom", 0, 2, "", ""},
        {"Surround", 0, 6, "", ""},
        {"Wide", -1, 10, "", ""},
        {"Music", 1, 2, "", ""},
        {"music_", 0, 2, "", ""},
        {"Sub", 1, 2, "", ""}, // a nested folder: its children are Music's lanes
        {"Pic", 0, 2, "VIDEO", "m.mov"}, // video-only child: still a stereo lane
        {"Last", -2, 2, "", ""},
    }));
    const std::vector<ImportedBusDecl> d = RppFoldersToDecls(t, StereoLanes);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].name, "Dialog");
    // Five children make four groups, because neighbours with the same label and format are
    // counted together: the two Booms become one group with n = 2.
    ASSERT_EQ(d[0].groups.size(), 4u);
    struct G {
        int n, fmt;
        const char* label;
    };
    const G want0[] = {{1, 1, ""}, {2, 1, "Boom"}, {1, 2, "Surround"}, {1, 3, "Wide"}};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(d[0].groups[i].n, want0[i].n) << i;
        EXPECT_EQ(d[0].groups[i].fmt, want0[i].fmt) << i;
        // STREQ compares the characters; EXPECT_EQ on C strings would compare their addresses.
        EXPECT_STREQ(d[0].groups[i].label, want0[i].label) << i;
    }
    EXPECT_EQ(d[1].name, "Music");
    // The lanes are music_, Pic and Last. Sub itself gives no lane, being only a folder.
    ASSERT_EQ(d[1].groups.size(), 3u);
    EXPECT_STREQ(d[1].groups[0].label, "");
    EXPECT_STREQ(d[1].groups[1].label, "Pic");
    EXPECT_STREQ(d[1].groups[2].label, "Last");
}

TEST(RppFoldersToDecls, MoreThanEightRunsRegroupByFormatThenCut)
{
    // Nine children alternating mono and stereo, all named alike: nine runs
    // either way, so the first eight remain.
    std::vector<TrackSpec> spec = {{"FX", 1, 2, "", ""}};
    // Even children have one channel and odd ones two, so no two neighbours share a format. The
    // ninth closes the folder.
    for (int i = 0; i < 9; i++)
        spec.push_back({"fx", i == 8 ? -1 : 0, i % 2 ? 2 : 1, "", ""});
    // Unlike StereoLanes, this tells mono apart, which is what keeps the nine runs from merging.
    auto monoOne = [](const RppTrack& tr) { return tr.channels == 1 ? 0 : 1; };
    std::vector<ImportedBusDecl> d = RppFoldersToDecls(Read(Project(spec)), monoOne);
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0].groups.size(), 8u);
    EXPECT_EQ(d[0].groups[0].fmt, 0);
    EXPECT_EQ(d[0].groups[1].fmt, 1);

    // Nine differently named stereo children: labels dropped, one group of nine.
    std::vector<TrackSpec> named = {{"", 1, 2, "", ""}};
    const char* names[9] = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
    for (int i = 0; i < 9; i++)
        named.push_back({names[i], i == 8 ? -1 : 0, 2, "", ""});
    d = RppFoldersToDecls(Read(Project(named)), StereoLanes);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].name, "Bus");
    ASSERT_EQ(d[0].groups.size(), 1u);
    // The limit of eight applies to the groups and not to the lanes in one group. The folder has
    // no name, so the bus is called "Bus".
    EXPECT_EQ(d[0].groups[0].n, 9);
    EXPECT_STREQ(d[0].groups[0].label, "");
}

TEST(RppFoldersToDecls, TopLevelTracksPassThroughThePlainListInOrder)
{
    const std::vector<ImportedBusDecl> d = RppFoldersToDecls(Read(Project({
        {"VO", 0, 1, "", ""},
        {"Picture", 0, 2, "VIDEO", "m.mov"}, // video-only: ignored
        {"", 0, 2, "", ""},                  // no name: ignored
        {"Dialog", 1, 2, "", ""},
        {"d1", -1, 2, "", ""},
        {"Atmos", 0, 8, "", ""},
    })), StereoLanes);
    // Of the five top-level entries, the video-only track and the unnamed one declare nothing.
    // Atmos comes after the folder and stays after it in the result.
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].name, "VO"); // flushed before the folder opened
    ASSERT_EQ(d[0].groups.size(), 1u);
    // VO has a single channel, for which StereoLanes also answers 1.
    EXPECT_EQ(d[0].groups[0].fmt, 1);
    EXPECT_EQ(d[1].name, "Dialog");
    EXPECT_EQ(d[2].name, "Atmos");
    ASSERT_EQ(d[2].groups.size(), 1u);
    EXPECT_EQ(d[2].groups[0].fmt, 3);
}

TEST(RppLaneFormat, OpensRelativeFilesUntilOneIsNotMono)
{
    const std::string dir = TestEnv::MakeScratchDir("rpplane");
    WavFixture::WriteFloat(dir + "/m.wav", 1, 48000, 0.01, WavFixture::Sine(440, 48000));
    WavFixture::WriteFloat(dir + "/s.wav", 2, 48000, 0.01, WavFixture::Sine(440, 48000));
    TestEnv::WriteBytes(dir + "/bad.wav", "not a wave");
    // A folder with a wave file's name: it exists but cannot be read as audio.
    std::filesystem::create_directories(dir + "/folder.wav");
    struct Case {
        int chans;
        std::vector<std::string> files;
        int want;
    };
    // Below six channels the files decide: 0 needs at least one readable file and no readable one
    // with more than a single channel. Files that cannot be read are passed over, so m.wav with
    // three bad ones is still 0, while bad.wav alone or no file gives 1. From six channels up the
    // count decides, and a mono file changes nothing.
    const Case cases[] = {
        {2, {"m.wav"}, 0},
        {2, {"m.wav", "bad.wav", "missing.wav", "folder.wav"}, 0},
        {2, {"m.wav", "s.wav"}, 1},
        {2, {dir + "/m.wav"}, 0},
        {2, {"bad.wav"}, 1},
        {2, {}, 1},
        {6, {"m.wav"}, 2},
        {7, {}, 2},
        {8, {"m.wav"}, 3},
    };
    for (const Case& c : cases) {
        RppTrack t;
        t.channels = c.chans;
        t.audioFiles = c.files;
        EXPECT_EQ(RppLaneFormat(t, dir), c.want) << c.chans << " " << c.files.size();
    }
}

TEST(DeclsToTemplate, NamesColoursAndHomes)
{
    std::vector<ImportedBusDecl> decls(3);
    decls[0].name = "Dialog";
    decls[1].name = std::string(40, 'x');
    decls[2].name = "FX";
    // Ten groups, two more than a bus in the template takes; slotCount below shows the cut to
    // eight.
    for (int k = 0; k < 10; k++)
        decls[2].groups.push_back(TrackSlot());
    const BusTemplate t = DeclsToTemplate(decls, "reel1");
    EXPECT_EQ(t.name, "reel1");
    EXPECT_EQ(t.busCount, 3);
    // The 40-character name is cut to 31 characters.
    EXPECT_EQ(std::string(t.buses[1].name).size(), 31u);
    EXPECT_EQ(t.buses[2].slotCount, 8);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(t.busOrder[i], i);
        EXPECT_FLOAT_EQ(t.buses[i].targetLUFS, -24.0f);
        // Both sides go through the colour lookup, so this compares the resulting colours and not
        // the stored index with i.
        EXPECT_EQ(Col::PickedBusColorInOrder(t.buses[i].colorIdx), Col::PickedBusColorInOrder(i));
    }
    // Each entry is the index of the bus that a shape goes to, so it must stay below busCount.
    const int homes[BusTemplate::kShapes] = {0, 1, 1, 2, 0, 0, 2};
    for (int s = 0; s < BusTemplate::kShapes; s++)
        EXPECT_EQ(t.shapeHome[s], homes[s]) << s;

    const BusTemplate one = DeclsToTemplate({decls[0]}, "one");
    // With a single bus, 0 is the only index left for any shape.
    for (int s = 0; s < BusTemplate::kShapes; s++)
        EXPECT_EQ(one.shapeHome[s], 0) << s;
}

TEST(ReadTrackListFile, ReadsRegularRppFilesOnly)
{
    const std::string dir = TestEnv::MakeScratchDir("tracklist");
    const std::string text = Project({{"Dialog", 1, 2, "", ""}, {"d", -1, 2, "", ""}});
    // Upper case on purpose: the files further down use ".rpp", and both spellings have to be read
    // as projects.
    TestEnv::WriteBytes(dir + "/reel.RPP", text);
    const std::vector<ImportedBusDecl> d = ReadTrackListFile(dir + "/reel.RPP");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].name, "Dialog");
    std::filesystem::create_directories(dir + "/dir.rpp");
    EXPECT_TRUE(ReadTrackListFile(dir + "/dir.rpp").empty());
    EXPECT_TRUE(ReadTrackListFile(dir + "/missing.rpp").empty());
    // Has a proper track block but no project header. The result must be empty, not the lines read
    // as a plain list.
    TestEnv::WriteBytes(dir + "/noheader.rpp", "<TRACK\nNAME \"Dialog\"\nISBUS 1 1\n>\n");
    EXPECT_TRUE(ReadTrackListFile(dir + "/noheader.rpp").empty());

    // A tab parts the name from the format, and the last line has no line end but still counts.
    // "5.1" becomes format 2.
    TestEnv::WriteBytes(dir + "/list.txt", "Dialog\tstereo\nMusic\t5.1");
    const std::vector<ImportedBusDecl> plain = ReadTrackListFile(dir + "/list.txt");
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[1].name, "Music");
    EXPECT_EQ(plain[1].groups[0].fmt, 2);
    // A UTF-16 list (NUL bytes) is not text: nothing is declared.
    TestEnv::WriteBytes(dir + "/utf16.txt", std::string("D\0i\0a\0l\0\n\0", 10));
    EXPECT_TRUE(ReadTrackListFile(dir + "/utf16.txt").empty());
}

TEST(ReadTrackListFile, PlainTracksBeforeTheFirstFolderComeFirstUnderTheirOwnNames)
{
    const std::string dir = TestEnv::MakeScratchDir("tracklistmixed");
    // The first name looks like a number and must come through unchanged. Music 1 and Music 2
    // follow the folder as plain tracks; they share a name apart from the number and become one
    // bus of two lanes.
    TestEnv::WriteBytes(dir + "/mixed.rpp", Project({
        {"5.50", 0, 2, "", ""},
        {"Dialog", 1, 2, "", ""},
        {"Dialog 1", 0, 2, "", ""},
        {"Dialog 2", -1, 2, "", ""},
        {"Music 1", 0, 2, "", ""},
        {"Music 2", 0, 2, "", ""},
    }));
    const std::vector<ImportedBusDecl> d = ReadTrackListFile(dir + "/mixed.rpp");
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].name, "5.50");
    EXPECT_EQ(d[1].name, "Dialog");
    EXPECT_EQ(d[2].name, "Music");
    ASSERT_EQ(d[2].groups.size(), 1u);
    EXPECT_EQ(d[2].groups[0].n, 2);
}

// Real editor projects kept outside the repository: every .rpp at any depth
// below the folder named by TW_RPP_DIR imports, its top-level folders
// becoming busses in file order, after any plain tracks that come before them.
TEST(ReadTrackListFile, RealProjectsFromAFolder)
{
    const char* dir = std::getenv("TW_RPP_DIR");
    // An unset and an empty variable are treated alike: the test is skipped, not failed.
    if (!dir || !*dir)
        GTEST_SKIP() << "TW_RPP_DIR is not set (a folder of REAPER projects)";
    int seen = 0;
    for (const std::string& path : TestEnv::FilesBelow(dir, {".rpp"})) {
        seen++;
        const std::string text = TestEnv::ReadBytes(path);
        std::vector<RppTrack> tracks;
        // Stops the whole test at the first project that cannot be read, so later ones are not
        // looked at.
        ASSERT_TRUE(ReadRppTracks(text, tracks)) << path;
        // Top-level folders in order, and whether a plain track comes first.
        std::vector<std::string> folders;
        // Set when a named track with more than video stands before the first folder. The first
        // declaration then belongs to that track, and comparing it with folders[0] would be wrong.
        bool plainFirst = false;
        long depth = 0;
        for (const RppTrack& t : tracks) {
            // The depth here is the one before this track's own change, so zero means the track
            // stands at the top level.
            if (depth == 0) {
                const bool videoOnly = t.videoSources > 0 && t.audioFiles.empty();
                if (t.folderDepth >= 1)
                    folders.push_back(t.name.empty() ? "Bus" : t.name);
                else if (folders.empty() && !t.name.empty() && !videoOnly)
                    plainFirst = true;
            }
            // Held at zero so that a project closing more folders than it opened does not go
            // negative, which would hide later top-level tracks from the test above. The 0L
            // matches the type of depth, as std::max needs.
            depth = std::max(0L, depth + t.folderDepth);
        }
        const std::vector<ImportedBusDecl> d = ReadTrackListFile(path);
        for (const ImportedBusDecl& decl : d)
            EXPECT_FALSE(decl.name.empty()) << path;
        // A project without folders has no order to check; its declarations were only tested for
        // having names.
        if (folders.empty())
            continue;
        ASSERT_FALSE(d.empty()) << path;
        if (!plainFirst)
            EXPECT_EQ(d[0].name, folders[0]) << path;
        // Every top-level folder is a bus, in file order.
        size_t k = 0;
        // Walks both lists and moves k on only when the next expected folder turns up. Busses from
        // plain tracks in between are passed over, while a missing or misplaced folder leaves k
        // short of the end.
        for (const ImportedBusDecl& decl : d)
            if (k < folders.size() && decl.name == folders[k])
                k++;
        EXPECT_EQ(k, folders.size()) << path << ": folder \"" << folders[std::min(k, folders.size() - 1)]
                                     << "\" is missing or out of order";
    }
    // A folder without any project fails here; otherwise the loop would run zero times and the
    // test would pass without checking anything.
    EXPECT_GT(seen, 0) << "no .rpp file below " << dir;
}

} // namespace
