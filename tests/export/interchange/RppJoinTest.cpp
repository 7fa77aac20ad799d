// The REAPER writer end to end on disk: mono channel files written through
// the WAV writer, joined into one interleaved file per multichannel clip and
// read back with libsndfile and the chunk walker; the project written
// through the export transaction; join failures.
#include "export/DeliveryWav.h"
#include "export/ExportCleanup.h"
#include "export/ExportRunJournal.h"
#include "export/ExportWriteFailures.h"
#include "export/interchange/RppWriter.h"
#include "export/interchange/TrackListImport.h"
#include "model/ResultBlock.h"
#include "model/SoundFile.h"
#include "platform/FileOps.h"
#include "platform/Files.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"
#include "tests/support/WavChunks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <chrono>
#include <csignal>
#include <cstring>
#include <random>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <map>

namespace {

// Positions and lengths in the clip tables are counted in frames at this rate, so a position of
// kRate is one second and a 4800-frame member lasts 0.1 s.
constexpr int kRate = 48000;
// Indexed by seat number and used here to build member file names, so seat 4 gives
// "Door-t000012345.Ls.wav". Where a seat lands in a joined file is stated by the tables in the
// tests, not by these strings.
const char* const kSeatNames[8] = {"L", "R", "C", "LFE", "Ls", "Rs", "Lb", "Rb"};

// One export's clip table and the folder it writes into.
struct JoinSession {
    std::string dir, essence, rpp;
    // These vectors and the plan's groupKeys and seats run in parallel: entry i of each describes
    // clip i. AddClip pushes to all of them at once, so a clip added any other way would shift the
    // rest out of step.
    std::vector<std::string> paths, files;
    std::vector<int64_t> positions, lengths, offsets;
    std::vector<int32_t> tracks, fadeIns, fadeOuts;
    std::vector<std::string> trackNames;
    std::vector<int32_t> trackBuses;
    std::vector<std::string> busNames;
    AAFMultichannelPlan plan;
    LayerList blocks = LayerList(2);
    RPPSessionExtras extras;

    JoinSession()
    {
        dir = TestEnv::MakeScratchDir("rppjoin");
        // The folder name holds a space, so the FILE text in the project has to be quoted, which
        // the tests look for.
        essence = dir + "/Audio Files";
        rpp = dir + "/Door.RPP";
        Files::MakeDirs(essence);
        for (ResultBlock& b : blocks)
            b.duration = 2.0f;
    }

    // A mono 24-bit BWF channel file at DC level, with a time reference of
    // 2 s, a description and an iXML naming the member.
    std::string WriteMember(const std::string& name, float level, int frames = 4800)
    {
        const std::string path = essence + "/" + name;
        std::vector<float> s((size_t)frames, level);
        const std::string ixml = "<BWFXML><NOTE>" + name + "</NOTE></BWFXML>";
        // The recipe is a global raw pointer into the local string above. The old value has to go
        // back before this function returns, or later writers would read freed memory.
        const char* old = g_exportClipRecipeIXML;
        g_exportClipRecipeIXML = ixml.c_str();
        ExportCleanup c;
        // Commit runs only after a successful write. If the write fails, the cleanup goes out of
        // scope uncommitted and takes the file away again.
        const bool ok = WriteBWFClipMono(path, s.data(), frames, kRate, 2.0, ("desc " + name).c_str()) && c.Commit();
        g_exportClipRecipeIXML = old;
        // A fatal ASSERT cannot be used in a function that returns a value, so a failed write is
        // recorded here and the test carries on with the path.
        EXPECT_TRUE(ok) << name;
        return path;
    }

    // A key of -1 marks a clip that stands alone and plays its own file. Clips on one track that
    // share a key from 0 upwards are the members of one multichannel clip, told apart by seat.
    void AddClip(const std::string& path, int32_t track, int64_t key, int32_t seat, int64_t position = kRate)
    {
        paths.push_back(path);
        files.push_back(Files::BaseName(path));
        positions.push_back(position);
        // The clip length is fixed and does not follow the file: the tests also add files of 2400
        // and 480 frames under this same length.
        lengths.push_back(4800);
        offsets.push_back(0);
        tracks.push_back(track);
        fadeIns.push_back(0);
        fadeOuts.push_back(0);
        plan.groupKeys.push_back(key);
        plan.seats.push_back(seat);
    }

    // Members "Door-t000012345.<seat>.wav" at levels 0.1 * (seat + 1).
    void AddGroup(int channels, const std::vector<int>& seats, int32_t track = 0, int64_t key = 0,
                  const std::vector<int>& frames = {})
    {
        // The track's channel count is set apart from the number of members, so a 6-channel track
        // can hold a group with a single seat filled.
        plan.trackChannels[track] = channels;
        for (size_t i = 0; i < seats.size(); ++i) {
            const int s = seats[i];
            const std::string name = std::string("Door-t000012345.") + kSeatNames[s] + ".wav";
            // A member already on disk is reused, which lets a second AddGroup call describe
            // another clip on the same files. The frames list, when given, runs parallel to seats,
            // and it has no effect on a reused file.
            const std::string path = Files::Exists(essence + "/" + name)
                                         ? essence + "/" + name
                                         : WriteMember(name, 0.1f * (float)(s + 1), frames.empty() ? 4800 : frames[i]);
            AddClip(path, track, key, s);
        }
    }

    // Runs the writer and commits in one step. When the writer fails, Commit is skipped and the
    // local cleanup rolls back on return, so a false result should leave no project behind.
    bool Build()
    {
        // Cleared first so that a reason found afterwards belongs to this build and not to an
        // earlier one.
        g_exportFailReason.clear();
        ExportCleanup cleanup;
        const bool ok = BuildRPPFile(rpp, essence, paths, files, positions, lengths, offsets, tracks, trackNames,
                                     trackBuses, busNames, kRate, fadeIns, fadeOuts, {}, {}, plan, blocks, nullptr,
                                     false, 0, 24.0f, false, extras, cleanup);
        return ok && cleanup.Commit();
    }
};

struct Channels {
    int channels = 0;
    int64_t frames = 0;
    std::vector<float> data; // interleaved
    // Samples of one frame lie side by side: frame 100, channel 2 of a 6-channel file is element
    // 602.
    float At(int64_t frame, int c) const { return data[(size_t)(frame * channels + c)]; }
};

Channels ReadAll(const std::string& path)
{
    Channels out;
    SoundFileReader r(path);
    // A file that will not open comes back with 0 channels and 0 frames, which the callers' checks
    // on those counts then catch.
    if (!r.sf)
        return out;
    out.channels = r.info.channels;
    out.frames = r.info.frames;
    out.data.resize((size_t)(out.frames * out.channels));
    // This call counts in frames, not samples, so the buffer needs frames times channels elements.
    sf_readf_float(r.sf, out.data.data(), out.frames);
    return out;
}

// The channel mask of an extensible fmt chunk; 0 for plain PCM.
uint32_t MaskOf(const std::string& path)
{
    const std::string bytes = TestEnv::ReadBytes(path);
    const WavChunks::Walk w = WavChunks::Read(bytes);
    const WavChunks::Chunk* fmt = w.Find("fmt ");
    // The chunk offset points at the 8-byte chunk header, so the format tag is the first field
    // after it; 0xFFFE is the extensible format. The size check makes sure the body reaches the
    // end of the mask, at bytes 20 to 23.
    if (!fmt || fmt->size < 24 || WavChunks::Le16(bytes, fmt->offset + 8) != 0xFFFE)
        return 0;
    return WavChunks::Le32(bytes, fmt->offset + 8 + 20);
}

TEST(RppJoin, ChannelOrderMasksAndMetadata)
{
    struct Case {
        const char* what;
        int channels;
        std::vector<int> seats;
        int fileChannels;
        uint32_t mask;
        // Indexed by file channel, giving the seat expected there. In the 5.1 row file channel 3
        // holds seat 5, so its level must be 0.6. Seat 1 belongs in file channel 2, so alone it
        // makes a 3-channel file whose first two channels are silent.
        std::vector<int> seatInFileChannel; // -1 silent
        const char* ffprobeLayout;          // nullptr: not checked
    };
    // The stereo row adds seat 1 before seat 0 and still expects seat 0 first, which shows that
    // the order comes from the seats and not from the clip table. Masks are expected for the 5.1
    // and 7.1 rows; the other two stay at 0.
    const Case cases[] = {
        {"5.1", 6, {0, 1, 2, 3, 4, 5}, 6, 0x3F, {0, 2, 1, 5, 3, 4}, "channel_layout=5.1"},
        {"7.1", 8, {0, 1, 2, 3, 4, 5, 6, 7}, 8, 0x63F, {0, 2, 1, 7, 3, 4, 5, 6}, "channel_layout=7.1"},
        {"stereo", 2, {1, 0}, 2, 0, {0, 1}, nullptr},
        {"seat 1 alone", 6, {1}, 3, 0, {-1, -1, 1}, nullptr},
    };
    // The layout check is skipped on machines without the tool, while the mask is checked
    // everywhere.
    const bool ffprobe = TestShell::HaveTool("ffprobe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JoinSession s;
        s.AddGroup(c.channels, c.seats);
        ASSERT_TRUE(s.Build()) << g_exportFailReason;
        const std::string joined = s.essence + "/Door-t000012345.wav";
        const Channels got = ReadAll(joined);
        ASSERT_EQ(got.channels, c.fileChannels);
        ASSERT_EQ(got.frames, 4800);
        for (int fc = 0; fc < c.fileChannels; ++fc) {
            const int seat = c.seatInFileChannel[(size_t)fc];
            const float want = seat < 0 ? 0.0f : 0.1f * (float)(seat + 1);
            // Each member is a constant level, so one frame stands for the whole channel. The
            // tolerance leaves room for rounding to 24 bits.
            EXPECT_NEAR(got.At(100, fc), want, 1e-4) << "file channel " << fc;
        }
        EXPECT_EQ(MaskOf(joined), c.mask);
        if (ffprobe && c.ffprobeLayout)
            EXPECT_NE(TestShell::Run("ffprobe -v error -show_streams '" + joined + "'").find(c.ffprobeLayout),
                      std::string::npos);
        // Time reference, description and iXML of the lowest file channel.
        SoundFileReader r(joined);
        SF_BROADCAST_INFO bext{};
        ASSERT_EQ(sf_command(r.sf, SFC_GET_BROADCAST_INFO, &bext, sizeof(bext)), SF_TRUE);
        // Two seconds at 48000 frames per second is 96000, which fits in the low word of the time
        // reference.
        EXPECT_EQ(bext.time_reference_low, 2u * kRate);
        // With several seats the lowest file channel is seat 0, even in the stereo row where seat
        // 1 was added first. The one-seat row has only seat 1 to take its metadata from.
        const std::string first = std::string("Door-t000012345.") + kSeatNames[c.seats.size() == 1 ? 1 : 0] + ".wav";
        // The description is a fixed 256-byte field that need not end in a null, so its length is
        // bounded before a string is made from it.
        EXPECT_EQ(std::string(bext.description, strnlen(bext.description, 256)), "desc " + first);
        EXPECT_NE(TestEnv::ReadBytes(joined).find("<NOTE>" + first + "</NOTE>"), std::string::npos);
        const std::string text = TestEnv::ReadBytes(s.rpp);
        EXPECT_NE(text.find("FILE \"Audio Files/Door-t000012345.wav\""), std::string::npos) << text;
        EXPECT_NE(text.find("NAME Door-t000012345\n"), std::string::npos);
        // The counts describe the last build on this thread, so they have to be read before
        // another build runs.
        EXPECT_EQ(RppLastCountsForThisThread().joined, 1);
        EXPECT_EQ(RppLastCountsForThisThread().items, 1);
        // The joined channel files went when the writer's files were kept.
        for (const std::string& p : s.paths)
            EXPECT_FALSE(Files::Exists(p)) << p;
    }
}

TEST(RppJoin, SingleSeatZeroSharedGroupsAndPadding)
{
    {
        SCOPED_TRACE("one member at seat 0 plays its own file");
        JoinSession s;
        // Seat 0 is the first file channel, so nothing has to be padded in front of it and the
        // mono file can serve as it is, even on a 6-channel track. Seat 1 alone, in the test
        // above, does need a joined file.
        s.AddGroup(6, {0});
        ASSERT_TRUE(s.Build());
        EXPECT_FALSE(Files::Exists(s.essence + "/Door-t000012345.wav"));
        EXPECT_TRUE(Files::Exists(s.essence + "/Door-t000012345.L.wav"));
        EXPECT_NE(TestEnv::ReadBytes(s.rpp).find("Audio Files/Door-t000012345.L.wav"), std::string::npos);
        EXPECT_EQ(RppLastCountsForThisThread().joined, 0);
    }
    {
        SCOPED_TRACE("two clips on the same six files join once");
        JoinSession s;
        s.AddGroup(6, {0, 1, 2, 3, 4, 5}, 0, 0);
        // The different key makes this a second group, although AddGroup finds all six files
        // already there and reuses them.
        s.AddGroup(6, {0, 1, 2, 3, 4, 5}, 0, (int64_t)1 << 20);
        // Entries 6 to 11 are the second group's clips; they move to three seconds so that the two
        // groups lie apart on the timeline.
        for (size_t i = 6; i < 12; ++i)
            s.positions[i] = 3 * kRate;
        ASSERT_TRUE(s.Build());
        EXPECT_EQ(RppLastCountsForThisThread().joined, 1);
        EXPECT_EQ(RppLastCountsForThisThread().items, 2);
        const std::string text = TestEnv::ReadBytes(s.rpp);
        size_t n = 0;
        // Each search starts one character past the previous match, so the loop counts both FILE
        // lines and then ends at npos.
        for (size_t at = 0; (at = text.find("Audio Files/Door-t000012345.wav", at)) != std::string::npos; ++at)
            ++n;
        EXPECT_EQ(n, 2u);
    }
    {
        SCOPED_TRACE("members of different lengths pad with silence");
        JoinSession s;
        // The joined file takes the longest member's length. The short member's last sample is
        // frame 2399, and from frame 2400 its channel must be exactly zero.
        s.AddGroup(2, {0, 1}, 0, 0, {4800, 2400});
        ASSERT_TRUE(s.Build());
        const Channels got = ReadAll(s.essence + "/Door-t000012345.wav");
        ASSERT_EQ(got.frames, 4800);
        EXPECT_NEAR(got.At(2399, 1), 0.2f, 1e-4);
        EXPECT_EQ(got.At(2400, 1), 0.0f);
        EXPECT_NEAR(got.At(4799, 0), 0.1f, 1e-4);
    }
}

TEST(RppJoin, FailuresKeepTheChannelFiles)
{
    struct Case {
        const char* what;
        std::string reason;
    };
    const Case cases[] = {
        {"stereo member", "a channel file could not be read back for joining (Door-t000012345.R.wav)"},
        {"cut short", "a channel file was cut short (Door-t000012345.R.wav)"},
        {"quotes", "a file name holds all three quote characters (a\"b'c`.wav)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JoinSession s;
        // Only the first member is added here. Each branch below makes its own second file and
        // adds it as seat 1, so the group always has two members when Build runs.
        s.AddGroup(2, {0});
        const std::string bad = s.essence + "/Door-t000012345.R.wav";
        if (std::string(c.what) == "stereo member") {
            // Two channels in a file that is listed as a mono member, which the join must refuse.
            std::vector<std::vector<float>> ch(2, std::vector<float>(480, 0.1f));
            ExportCleanup w;
            ASSERT_TRUE(WriteBWFMulti(bad, ch, 0, kRate, 0.0, nullptr, false, false, nullptr) && w.Commit());
            s.AddClip(bad, 0, 0, 1);
        } else if (std::string(c.what) == "cut short") {
            s.WriteMember("Door-t000012345.R.wav", 0.2f);
            std::string bytes = TestEnv::ReadBytes(bad);
            // Taking bytes off the end leaves the sizes written at the start as they were, so the
            // file claims more than it still holds.
            ASSERT_TRUE(TestEnv::WriteBytes(bad, bytes.substr(0, bytes.size() - 3000)));
            s.AddClip(bad, 0, 0, 1);
        } else {
            s.WriteMember("Door-t000012345.R.wav", 0.2f);
            // A project string is wrapped in a quote character it does not contain, so a name
            // holding all three cannot be written. This clip stands alone on track 1, yet it must
            // fail the whole export and leave the group's channel files in place.
            const std::string odd = s.essence + "/a\"b'c`.wav";
            s.WriteMember("a\"b'c`.wav", 0.3f);
            s.AddClip(odd, 1, -1, 0);
            s.AddClip(bad, 0, 0, 1);
        }
        EXPECT_FALSE(s.Build());
        EXPECT_EQ(g_exportFailReason, c.reason);
        EXPECT_FALSE(Files::Exists(s.rpp));
        // The channel files are the only copy of the audio until a joined file is kept, so a
        // failed build must not remove them.
        EXPECT_TRUE(Files::Exists(s.essence + "/Door-t000012345.L.wav"));
        EXPECT_TRUE(Files::Exists(bad));
    }
}

TEST(RppWriteFile, WritesThroughTheTransaction)
{
    JoinSession s;
    s.trackNames = {"Hits"};
    s.AddClip(s.WriteMember("Hit.wav", 0.5f), 0, -1, 0);
    ASSERT_TRUE(s.Build());
    const std::string text = TestEnv::ReadBytes(s.rpp);
    // Searching backwards from position 0 can match only at the start, so this tests that the text
    // begins with the header.
    EXPECT_EQ(text.rfind("<REAPER_PROJECT 0.1 \"7.0/Tarnwell\" ", 0), 0u);
    EXPECT_NE(text.find("FILE \"Audio Files/Hit.wav\""), std::string::npos);
    // The project is written under a partial name first; after the commit nothing may remain under
    // that name.
    EXPECT_FALSE(Files::Exists(ExportPartialPath(s.rpp)));
    EXPECT_EQ(RppLastCountsForThisThread().tracks, 1);

    // One session with one seed writes one text, apart from the header's time.
    auto withoutTime = [](std::string text) { return text.substr(text.find('\n')); };
    std::string first, second;
    for (std::string* out : {&first, &second}) {
        // The seed is set anew in each pass, so both builds draw the same random bytes and their
        // GUIDs can be compared.
        SeamPins::RandomBytes seed(0x1234u);
        ASSERT_TRUE(s.Build());
        *out = withoutTime(TestEnv::ReadBytes(s.rpp));
    }
    EXPECT_EQ(first, second);
    // Shows that the compared texts do contain generated identifiers, so their equality means
    // something.
    EXPECT_NE(first.find("TRACKID {"), std::string::npos);

    // Without a commit the rollback takes the project away again.
    g_exportFailReason.clear();
    const std::string other = s.dir + "/Other.RPP";
    {
        ExportCleanup cleanup;
        // The build succeeds, but the cleanup leaves its scope without a commit, which is the only
        // thing that sends the project away.
        ASSERT_TRUE(BuildRPPFile(other, s.essence, s.paths, s.files, s.positions, s.lengths, s.offsets, s.tracks,
                                 s.trackNames, s.trackBuses, s.busNames, kRate, s.fadeIns, s.fadeOuts, {}, {},
                                 s.plan, s.blocks, nullptr, false, 0, 24.0f, false, s.extras, cleanup));
    }
    EXPECT_FALSE(Files::Exists(other));
    EXPECT_FALSE(Files::Exists(ExportPartialPath(other)));
}

// Fails one kind of operation on paths that end as given.
FileOps::Op g_rjFailOp = FileOps::Op::Open;
// The fault hook receives just an operation and a path, so what to fail is kept in these globals
// and set before each build.
std::string g_rjFailEnd;
bool RjFail(FileOps::Op op, const std::string& path)
{
    // The length check comes first because the subtraction after it is unsigned and would wrap for
    // a path shorter than the ending.
    return op == g_rjFailOp && path.size() >= g_rjFailEnd.size() &&
           path.compare(path.size() - g_rjFailEnd.size(), g_rjFailEnd.size(), g_rjFailEnd) == 0;
}
uint64_t g_rjFree = 0;
bool RjFree(const std::string&, uint64_t* bytes)
{
    *bytes = g_rjFree;
    return true;
}

TEST(RppWriteFile, FailuresGiveTheirReasonAndKeepChannelFiles)
{
    // The partial names are made from bare file names and matched as path endings, because each
    // case gets its own scratch folder.
    const std::string rppTemp = ExportPartialPath("Door.RPP");
    const std::string joinedTemp = ExportPartialPath("Door-t000012345.wav");
    struct Case {
        const char* what;
        FileOps::Op op;
        std::string pathEnd;
        // The same failed write gives two reasons depending on the space left: on the real volume
        // the project was cut short, while with 100 MB reported free (100 shifted left by 20 bits)
        // it is a full disk.
        uint64_t freeBytes; // 0: the real volume
        std::string reason; // empty: the WAV writer's own, checked not to be ours
    };
    const Case cases[] = {
        {"open", FileOps::Op::Open, rppTemp, 0, "the REAPER project could not be created"},
        {"write", FileOps::Op::Write, rppTemp, 0, "the REAPER project was cut short mid-write"},
        {"close", FileOps::Op::Sync, rppTemp, 0, "the REAPER project was cut short mid-write"},
        {"disk full", FileOps::Op::Write, rppTemp, 100ull << 20, "disk full (100 MB free)"},
        {"joined file", FileOps::Op::Open, joinedTemp, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JoinSession s;
        s.AddGroup(2, {0, 1});
        g_rjFailOp = c.op;
        g_rjFailEnd = c.pathEnd;
        g_rjFree = c.freeBytes;
        // The hooks go in after the members are written, so only the build can fail, and come out
        // before any check. No ASSERT stands in between, as its early return would leave them set
        // for later tests.
        FileOps::g_faultHook = RjFail;
        FileOps::g_freeBytesHook = c.freeBytes ? RjFree : nullptr;
        const bool ok = s.Build();
        FileOps::g_faultHook = nullptr;
        FileOps::g_freeBytesHook = nullptr;
        EXPECT_FALSE(ok);
        if (c.reason.empty()) {
            EXPECT_FALSE(g_exportFailReason.empty());
            // A failure of the joined WAV must keep the reason it arose with and not be reported
            // as a failure of the project file.
            EXPECT_EQ(g_exportFailReason.find("REAPER"), std::string::npos) << g_exportFailReason;
        } else {
            EXPECT_EQ(g_exportFailReason, c.reason);
        }
        EXPECT_FALSE(Files::Exists(s.rpp));
        EXPECT_FALSE(Files::Exists(ExportPartialPath(s.rpp)));
        EXPECT_FALSE(Files::Exists(s.essence + "/Door-t000012345.wav"));
        EXPECT_TRUE(Files::Exists(s.essence + "/Door-t000012345.L.wav"));
        EXPECT_TRUE(Files::Exists(s.essence + "/Door-t000012345.R.wav"));
    }
}

// The written project read back by the track-list import: folders come back
// as the buses, lanes take their formats from the joined files.
TEST(RppWriteFile, ReadBackByTheTrackListImport)
{
    JoinSession s;
    s.trackNames = {"Surround", "Spot", "Air"};
    // The third track sits on bus 1, which has no entry in busNames below; the read-back then
    // expects the name "Bus 2" for it.
    s.trackBuses = {0, 0, 1};
    s.busNames = {"Foley"};
    s.AddGroup(6, {0, 1, 2, 3, 4, 5}, 0, 0);
    s.AddClip(s.WriteMember("Spot.wav", 0.5f), 1, -1, 0);
    s.AddClip(s.WriteMember("Air.wav", 0.5f), 2, -1, 0, 2 * kRate);
    ASSERT_TRUE(s.Build());
    // The six members count as one item, and the two single clips bring the total to three.
    EXPECT_EQ(RppLastCountsForThisThread().items, 3);
    EXPECT_EQ(RppLastCountsForThisThread().tracks, 3);
    EXPECT_EQ(RppLastCountsForThisThread().joined, 1);

    std::vector<RppTrack> tracks;
    ASSERT_TRUE(ReadRppTracks(TestEnv::ReadBytes(s.rpp), tracks));
    // The writer counted three tracks, but the project also holds a folder track for each of the
    // two buses, so five are read back.
    ASSERT_EQ(tracks.size(), 5u);
    EXPECT_EQ(tracks[0].name, "Foley");
    EXPECT_EQ(tracks[1].audioFiles, std::vector<std::string>{"Audio Files/Door-t000012345.wav"});
    // The project names its files relative to its own folder, so the folder is passed along for
    // the lane formats to be read from the files.
    const auto decls = RppFoldersToDecls(tracks, [&](const RppTrack& t) { return RppLaneFormat(t, s.dir); });
    ASSERT_EQ(decls.size(), 2u);
    EXPECT_EQ(decls[0].name, "Foley");
    EXPECT_EQ(decls[1].name, "Bus 2");
    ASSERT_EQ(decls[0].groups.size(), 2u);
    EXPECT_EQ(decls[0].groups[0].fmt, 2); // 5.1
    EXPECT_EQ(decls[0].groups[1].fmt, 0); // mono
    ASSERT_EQ(decls[1].groups.size(), 1u);
    EXPECT_EQ(decls[1].groups[0].fmt, 0);
}

// Every file below dir with its bytes; the project by its first line only,
// since its header time and GUIDs differ from run to run.
std::map<std::string, std::string> RjTree(const std::string& dir)
{
    std::map<std::string, std::string> tree;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file())
            continue;
        const std::string path = e.path().string();
        std::string bytes = TestEnv::ReadBytes(path);
        // Only the text before the first space is kept: "<REAPER_PROJECT" for a written project
        // and "earlier" for the planted one. That is enough to tell the two apart and leaves out
        // everything that varies.
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".RPP") == 0)
            bytes = bytes.substr(0, bytes.find(' '));
        // Keys are relative to dir and start with a slash, as in "/Audio Files/Hit.wav".
        tree[path.substr(dir.size())] = bytes;
    }
    return tree;
}

int g_rjOps = 0, g_rjFailAt = 0;
// Counts every operation and fails exactly the one numbered g_rjFailAt, starting from 1. The count
// also tells afterwards whether the run got that far.
bool RjFailAtK(FileOps::Op, const std::string&) { return ++g_rjOps == g_rjFailAt; }

// A REAPER export inside a run, into a folder holding an earlier delivery
// under the same names: the joined channel files end as no file when the run
// is kept, and the earlier delivery comes back whole when it is not.
TEST(RppWriteFile, ChannelFilesDroppedOnlyWhenTheRunIsKept)
{
    SeamPins::Clocks clocks; // one date in every file written
    JoinSession s;
    // The first three are the clips that each run writes, in clip order; the last is the joined
    // file that the build makes.
    const std::vector<std::string> names = {"Door-t000012345.L.wav", "Door-t000012345.R.wav", "Hit.wav",
                                            "Door-t000012345.wav"};
    auto writeEarlier = [&] {
        std::filesystem::remove_all(s.dir);
        Files::MakeDirs(s.essence);
        for (const std::string& n : names)
            TestEnv::WriteBytes(s.essence + "/" + n, "earlier " + n);
        TestEnv::WriteBytes(s.rpp, "earlier project");
    };
    // The table is filled by hand because AddGroup would write the members now, while here they
    // have to be written inside each run. Clips 0 and 1 form the pair on track 0, and clip 2
    // stands alone on track 1.
    s.plan.trackChannels[0] = 2;
    for (int i = 0; i < 3; ++i)
        s.AddClip(s.essence + "/" + names[(size_t)i], i < 2 ? 0 : 1, i < 2 ? 0 : -1, i < 2 ? i : 0);
    // One whole export: the channel files are written and committed, then the project is built and
    // committed, and last the journal decides for the run as a whole. The journal is set before
    // the first write so that both cleanups work under it.
    auto run = [&](bool keep) {
        ExportRunJournal journal(s.dir);
        g_exportRun = &journal;
        bool ok;
        {
            ExportCleanup essence;
            ok = true;
            for (int i = 0; i < 3 && ok; ++i) {
                std::vector<float> samples(2400, 0.1f * (float)(i + 1));
                ok = WriteBWFClipMono(s.paths[(size_t)i], samples.data(), 2400, kRate, 0.0, "Door");
            }
            ok = ok && essence.Commit();
        }
        if (ok) {
            ExportCleanup cleanup;
            ok = BuildRPPFile(s.rpp, s.essence, s.paths, s.files, s.positions, s.lengths, s.offsets, s.tracks,
                              s.trackNames, s.trackBuses, s.busNames, kRate, s.fadeIns, s.fadeOuts, {}, {}, s.plan,
                              s.blocks, nullptr, false, 0, 24.0f, false, s.extras, cleanup) &&
                 cleanup.Commit();
        }
        // A failed step or keep being false passes false to Finish, so the earlier delivery is put
        // back even though the inner commits went through. The result is true only if the run was
        // wanted, succeeded and was finished.
        const bool kept = journal.Finish(keep && ok) && keep && ok;
        // The global points at a local journal, so it is cleared before that journal goes out of
        // scope.
        g_exportRun = nullptr;
        // The job drops these from its delivered files and ledger records.
        if (kept)
            for (int i = 0; i < 2; ++i)
                EXPECT_TRUE(journal.removed.count(s.paths[(size_t)i])) << s.paths[(size_t)i];
        return kept;
    };

    writeEarlier();
    const auto earlier = RjTree(s.dir);
    // Everything is written and committed in this run and then turned down at the end, so the
    // folder must match the planted one file for file.
    EXPECT_FALSE(run(false));
    EXPECT_EQ(RjTree(s.dir), earlier);

    ASSERT_TRUE(run(true));
    const auto complete = RjTree(s.dir);
    // The project, the single clip and the joined file. The two channel files are gone, although
    // the earlier delivery had files under their names too.
    EXPECT_EQ(complete.size(), 3u);
    EXPECT_TRUE(complete.count("/Door.RPP"));
    EXPECT_TRUE(complete.count("/Audio Files/Hit.wav"));
    EXPECT_EQ(ReadAll(s.essence + "/Door-t000012345.wav").channels, 2);

    // The WAV writer keeps a file whose late iXML or mask step failed (it
    // logs the loss), so a complete folder is judged by its names and by
    // holding nothing of the earlier delivery.
    auto judgeComplete = [&](const std::map<std::string, std::string>& now) {
        // Equal size plus every name being known means the same set of names. A file whose bytes
        // equal the earlier one marks a mixed folder.
        bool isComplete = now.size() == complete.size();
        for (const auto& [name, bytes] : now)
            isComplete = isComplete && complete.count(name) && !(earlier.count(name) && earlier.at(name) == bytes);
        return isComplete;
    };

    // A failure at every file operation in turn, then the next start's
    // recovery: the earlier delivery or the complete new one.
    testing::internal::CaptureStdout();
    int completed = 0, restored = 0, lastK = 0;
    std::string faults;
    for (int k = 1; k < 400; ++k) {
        writeEarlier();
        g_rjOps = 0;
        g_rjFailAt = k;
        FileOps::g_faultHook = RjFailAtK;
        const bool kept = run(true);
        // The hook is removed before recovery, so recovery itself runs without faults and the
        // operation count covers the run alone.
        FileOps::g_faultHook = nullptr;
        RecoverInterruptedDeliveries();
        const auto now = RjTree(s.dir);
        const bool isComplete = judgeComplete(now);
        if (isComplete)
            ++completed;
        else if (now == earlier)
            ++restored;
        else {
            faults += "mixed folder after a failure at operation " + std::to_string(k) + ":";
            for (const auto& [name, bytes] : now)
                faults += " " + name + (earlier.count(name) && earlier.at(name) == bytes ? "(old)" : "");
            faults += "\n";
        }
        if (kept && !isComplete)
            faults += "kept but not complete at " + std::to_string(k) + "\n";
        lastK = k;
        // In this last pass no fault was injected, so it also serves as one clean run among the
        // completed ones.
        if (g_rjOps < k)
            break; // the run never reached operation k
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(faults, "");
    // Reaching 399 would mean the loop hit its limit before it had gone through all the operations
    // of a run.
    EXPECT_LT(lastK, 399);

    // Killed at random points of a run, then recovered.
    writeEarlier();
    const auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    run(true);
    testing::internal::GetCapturedStdout();
    // The delay range is a fifth longer than one measured run, so that some kills land after the
    // run has finished and both outcomes turn up.
    double spread = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() * 1.2;
    std::mt19937 rng(1234);
    int old = 0, fresh = 0;
    // At least 200 kills, and up to 300 while one of the two outcomes has not been seen.
    for (int i = 0; i < 300 && (i < 200 || old == 0 || fresh == 0); i++) {
        // From the 60th kill on, the range is adjusted every 20 kills: doubled if no run has
        // completed yet, halved if none was caught early enough to leave the earlier delivery.
        if (i >= 60 && i % 20 == 0) {
            if (fresh == 0)
                spread *= 2.0;
            if (old == 0)
                spread *= 0.5;
        }
        writeEarlier();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (!freopen("/dev/null", "w", stdout))
                _exit(2);
            // The child leaves by _exit so that it neither returns into this loop nor runs the
            // test program's exit handlers.
            _exit(run(true) ? 0 : 1);
        }
        std::uniform_real_distribution<double> delay(0.0, spread);
        usleep((useconds_t)delay(rng));
        // A child that has already finished stays a zombie until waitpid, so its process id cannot
        // have been reused and the signal does no harm.
        kill(pid, SIGKILL);
        int status = 0;
        // Recovery may start only once the child is gone, or both could be changing the folder at
        // the same time.
        waitpid(pid, &status, 0);
        testing::internal::CaptureStdout();
        RecoverInterruptedDeliveries();
        testing::internal::GetCapturedStdout();
        const auto now = RjTree(s.dir);
        if (now == earlier)
            ++old;
        else if (judgeComplete(now))
            ++fresh;
        else
            ADD_FAILURE() << "mixed folder after kill " << i;
        // The child exits with 0 only when the run was kept, so if it got that far before the
        // kill, the new delivery must be complete.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            EXPECT_TRUE(judgeComplete(now)) << i;
        // Stops at the first failure instead of repeating it for the remaining kills.
        if (HasFailure())
            return;
    }
    EXPECT_GT(old, 0);
    EXPECT_GT(fresh, 0);
    RecordProperty("kills_earlier", old);
    RecordProperty("kills_complete", fresh);
    // Guards against a loop in which the injected faults hardly ever took effect.
    EXPECT_GT(restored, 10);
    EXPECT_GE(completed, 1);
}

} // namespace

namespace {
int g_rjMaskRewrites = 0;
// Returning true makes the rewrite fail, and the count shows how often it was tried.
bool RjMaskRewriteFails(const std::string&)
{
    g_rjMaskRewrites++;
    return true;
}
} // namespace

// A joined 5.1 or 7.1 file whose channel mask cannot be put in place would
// play in the wrong seats: the join fails with its reason, and neither the
// project nor the joined file is left, the channel files are.
TEST(RppJoin, AFailedMaskRewriteFailsTheJoin)
{
    for (int channels : {6, 8}) {
        SCOPED_TRACE(channels);
        JoinSession s;
        std::vector<int> seats;
        for (int k = 0; k < channels; k++)
            seats.push_back(k);
        s.AddGroup(channels, seats);
        g_rjMaskRewrites = 0;
        // Set after the members are written, so the count of one below belongs to the join alone
        // and also shows that it is not retried.
        g_wavMaskRewriteFault = RjMaskRewriteFails;
        testing::internal::CaptureStdout();
        const bool built = s.Build();
        const std::string log = testing::internal::GetCapturedStdout();
        g_wavMaskRewriteFault = nullptr;
        EXPECT_FALSE(built);
        EXPECT_EQ(g_rjMaskRewrites, 1);
        EXPECT_EQ(g_exportFailReason, "the channel layout of a joined file could not be written (Door-t000012345.wav)");
        EXPECT_NE(log.find("WriteBWFMulti: WAV finalize (mask/fact) failed"), std::string::npos) << log;
        EXPECT_FALSE(Files::Exists(s.rpp));
        EXPECT_FALSE(Files::Exists(s.essence + "/Door-t000012345.wav"));
        EXPECT_FALSE(Files::Exists(ExportPartialPath(s.essence + "/Door-t000012345.wav")));
        for (const std::string& p : s.paths)
            EXPECT_TRUE(Files::Exists(p)) << p;
    }

    // A stereo join asks for no mask, and the writers' other multichannel
    // files ship without one as before: only the count says so.
    JoinSession s;
    s.AddGroup(2, {0, 1});
    // The fault stays in force for both writes that follow: the stereo build passes because it
    // never reaches the rewrite, and the 5.1 stem passes although its rewrite fails.
    g_wavMaskRewriteFault = RjMaskRewriteFails;
    ASSERT_TRUE(s.Build()) << g_exportFailReason;
    const std::string other = s.dir + "/Stem.wav";
    // The count keeps growing over the thread's life and already includes the failures above, so
    // only the difference is checked.
    const int before = WavMaskFailuresForThisThread();
    std::vector<std::vector<float>> ch(6, std::vector<float>(480, 0.1f));
    ExportCleanup w;
    testing::internal::CaptureStdout();
    const bool written = WriteBWFMulti(other, ch, 0x3F, kRate, 0.0, nullptr, false, true, nullptr) && w.Commit();
    testing::internal::GetCapturedStdout();
    g_wavMaskRewriteFault = nullptr;
    EXPECT_TRUE(written);
    EXPECT_EQ(WavMaskFailuresForThisThread(), before + 1);
    EXPECT_TRUE(Files::Exists(other));
}

// The picture item names the movie by its file name when it lies beside the
// project and by its absolute path anywhere else, so REAPER finds it either
// way; the item's own name stays the file name.
TEST(RppWriteFile, TheMovieIsNamedWhereItLies)
{
    JoinSession s;
    s.AddClip(s.WriteMember("Hit.wav", 0.5f), 0, -1, 0);
    const std::string elsewhere = TestEnv::MakeScratchDir("rppjoin-movie");
    // Both folders hold a movie of the same name, so the name alone cannot tell which one is
    // meant.
    ASSERT_TRUE(TestEnv::WriteBytes(elsewhere + "/Reel 1.mov", "movie"));
    ASSERT_TRUE(TestEnv::WriteBytes(s.dir + "/Reel 1.mov", "movie"));
    // The project's folder through a link is still its folder.
    const std::string linked = elsewhere + "/link";
    std::filesystem::create_directory_symlink(s.dir, linked);
    struct Case {
        const char* what;
        std::string videoPath;
        std::string file; // the FILE text
    };
    // The folder x in the dotted path is never created, so the path has to be tidied without that
    // folder being there. The link row gives the project's own folder another spelling and must
    // still come out as the bare name.
    const Case cases[] = {
        {"elsewhere", elsewhere + "/Reel 1.mov", elsewhere + "/Reel 1.mov"},
        {"elsewhere, spelled with dots", elsewhere + "/./x/../Reel 1.mov", elsewhere + "/Reel 1.mov"},
        {"beside the project", s.dir + "/Reel 1.mov", "Reel 1.mov"},
        {"beside it through a link", linked + "/Reel 1.mov", "Reel 1.mov"},
        {"no path known", "", "Reel 1.mov"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s.extras.videoName = "Reel 1.mov";
        s.extras.videoPath = c.videoPath;
        s.extras.videoLength = 10.0;
        EXPECT_EQ(RppVideoFileText(s.rpp, s.extras), c.file);
        ASSERT_TRUE(s.Build()) << g_exportFailReason;
        const std::string text = TestEnv::ReadBytes(s.rpp);
        const size_t source = text.find("<SOURCE VIDEO\n");
        ASSERT_NE(source, std::string::npos) << text;
        const size_t line = source + std::strlen("<SOURCE VIDEO\n");
        // Takes the one line that follows the source header, without its line break, so the
        // indentation is compared as well.
        const std::string fileLine = text.substr(line, text.find('\n', line) - line);
        EXPECT_EQ(fileLine, "        FILE \"" + c.file + "\"");
        EXPECT_NE(text.find("      NAME \"Reel 1.mov\"\n"), std::string::npos);
        // A relative name is resolved against the project's folder, and the file it leads to must
        // exist.
        const std::string named = c.file[0] == '/' ? c.file : s.dir + "/" + c.file;
        EXPECT_TRUE(Files::Exists(named)) << named;
    }
    // A relative path is taken from the working folder, as the window's own.
    const std::string cwd = std::filesystem::current_path().string();
    // The working folder belongs to the whole process, so it is put back below. The check in
    // between is an EXPECT, which does not return early and skip that.
    std::filesystem::current_path(elsewhere);
    s.extras.videoPath = "Reel 1.mov";
    EXPECT_EQ(RppVideoFileText(s.rpp, s.extras), elsewhere + "/Reel 1.mov");
    std::filesystem::current_path(cwd);
}
