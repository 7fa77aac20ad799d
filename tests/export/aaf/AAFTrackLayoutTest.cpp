// The session export's track layout over small clip tables whose essence the
// tests write themselves, as the clip loop would: silent seats read back by
// the outside readers, the layout log, markers, reverb returns, the
// transaction's record of every file, the never-clip lift and its
// components, and a lift killed in the middle of a rescale.
#include "export/aaf/AAFTrackLayout.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "audio/output/ReverbUnit.h"
#include "export/DeliveryWav.h"
#include "export/ExportCleanup.h"
#include "export/ExportRunJournal.h"
#include "export/ExportWriteFailures.h"
#include "export/NeverClip.h"
#include "model/Engine.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "platform/FileOps.h"
#include "platform/Files.h"
#include "tests/export/delivery/DeliveryWavSupport.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kTlRate = 48000;

using TlTree = std::map<std::string, std::string>; // relative path -> size and hash ("/" ends a folder)

// Gives "size:hash", the hash being 64-bit FNV-1a with the product wrapping, so two snapshots can
// be compared without keeping the files' bytes in memory.
std::string TlDigest(const std::string& bytes)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
    return std::to_string(bytes.size()) + ":" + std::to_string(h);
}

// Walks depth first, with rel growing as "/name/name" so that root + rel can be opened at every
// level. A folder gets a key of its own, so an empty one left behind by a rollback still shows as
// a difference. A folder that cannot be opened adds nothing.
void TlListTree(const std::string& root, const std::string& rel, TlTree& out)
{
    DIR* d = opendir((root + rel).c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string r = rel + "/" + name;
        if (Files::IsDirectory(root + r)) {
            out[r + "/"] = "";
            TlListTree(root, r, out);
        } else {
            out[r] = TlDigest(TestEnv::ReadBytes(root + r));
        }
    }
    closedir(d);
}

// The map is sorted by path, so comparing two snapshots does not depend on the order in which
// readdir lists the names.
TlTree TlSnapshot(const std::string& root)
{
    TlTree t;
    TlListTree(root, "", t);
    return t;
}

std::string TlNames(const TlTree& t)
{
    std::string s;
    for (const auto& e : t) s += e.first + " ";
    return s;
}

struct TlSamples {
    bool ok = false;
    std::vector<float> data;
    SF_BROADCAST_INFO bext{};
    bool hasBext = false;
};

TlSamples TlRead(const std::string& path)
{
    TlSamples s;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return s;
    s.data.resize((size_t)info.frames * (size_t)info.channels);
    // Only a mono file read to its last frame counts as ok. The samples stay in data either way,
    // so a test looks at ok before it trusts them.
    s.ok = sf_readf_float(f, s.data.data(), info.frames) == info.frames && info.channels == 1;
    s.hasBext = sf_command(f, SFC_GET_BROADCAST_INFO, &s.bext, sizeof(s.bext)) == SF_TRUE;
    sf_close(f);
    return s;
}

// A file that cannot be opened has no samples and gives 0, the same as a silent one.
float TlPeak(const std::string& path)
{
    const TlSamples s = TlRead(path);
    float p = 0.0f;
    for (float v : s.data) p = std::max(p, std::fabs(v));
    return p;
}

// Fails every operation s_tlFailOp (an open unless told) on a file whose path
// holds s_tlFailPath.
std::string s_tlFailPath;
FileOps::Op s_tlFailOp = FileOps::Op::Open;
// Matches by substring, so a bare file name or a piece such as ".rescale" is enough. The test for
// an empty s_tlFailPath is needed because every path contains the empty string, and the hook would
// otherwise fail every operation of that kind.
bool TlFail(FileOps::Op op, const std::string& path)
{
    return op == s_tlFailOp && !s_tlFailPath.empty() && path.find(s_tlFailPath) != std::string::npos;
}

// One scratch folder, one export run and one open transaction for each test. The three paths build
// on each other, so their order of declaration matters. run points at the members beside it, and a
// test fills run.table through Row, calls Layout and looks at what was added. Destroying cleanup
// without a Commit rolls back what the run wrote, and the tests compare the folder with before to
// see that.
struct TrackLayoutTest : ::testing::Test {
    std::string out = TestEnv::MakeScratchDir("tracklay");
    std::string session = out + "/Doors";
    std::string audio = session + "/Audio Files";
    LayerList blocks = LayerList(3);
    std::vector<SyncEvent> events;
    std::vector<UserShape> shapes;
    std::unique_ptr<AudioMixerState> mixer = std::make_unique<AudioMixerState>();
    AAFExportRun run;
    TlTree before;
    std::unique_ptr<ExportCleanup> cleanup;

    // The lift state, the notes and the fault hook live outside the fixture, so whatever an
    // earlier test left in them has to go first. The snapshot is taken after earlier.txt and
    // before the session folders are made: a full rollback must take the folders away again and
    // leave that file as it was.
    void SetUp() override
    {
        LiftRoleForThisThread() = 0;
        LiftRunForThisThread() = ExportLiftRun{};
        g_exportFailReason.clear();
        g_exportLiftNote.clear();
        g_exportClipRecipeIXML = nullptr;
        FileOps::g_faultHook = nullptr;
        s_tlFailPath.clear();
        s_tlFailOp = FileOps::Op::Open;
        TestEnv::WriteBytes(out + "/earlier.txt", "an earlier delivery");
        before = TlSnapshot(out);
        cleanup = std::make_unique<ExportCleanup>();
        ASSERT_TRUE(ExportMakeDir(session));
        ASSERT_TRUE(ExportMakeDir(audio));
        run.blocks = &blocks;
        run.events = &events;
        run.userShapes = &shapes;
        run.mixer = mixer.get();
        run.sampleRate = kTlRate;
        run.sessionDir = session;
        run.audioFilesDir = audio;
        run.trackNames = {"FX 1", "FX 2", "FX 3"};
    }
    // The hook comes off before the transaction is destroyed, so that no injected failure can
    // reach the rollback.
    void TearDown() override
    {
        FileOps::g_faultHook = nullptr;
        cleanup.reset();
        Clear();
    }
    // Resets the lift state and the messages only. The fault hook, the table and the transaction
    // are left to the caller, which is why a test with several cases resets those itself.
    void Clear()
    {
        LiftRoleForThisThread() = 0;
        LiftRunForThisThread() = ExportLiftRun{};
        g_exportFailReason.clear();
        g_exportLiftNote.clear();
        g_exportClipRecipeIXML = nullptr;
    }

    // One essence row as the clip loop leaves it; the file is written with
    // `level` when level > 0, else the row names a file that is not needed.
    size_t Row(const std::string& name, int32_t track, int64_t key, int32_t seat, float level = 0.25f,
               int64_t start = 96000, int64_t length = 4800, int64_t offset = 480, int64_t fileLength = 5760,
               float gain = 1.0f)
    {
        // A path already in the table gets a further row but no second file, which is how a test
        // puts one file on two rows. The default lengths fit together: 480 frames before the clip,
        // 4800 in it and 480 after make the 5760 of the file.
        const std::string path = audio + "/" + name;
        if (level > 0.0f && std::find(run.table.files.begin(), run.table.files.end(), path) == run.table.files.end()) {
            std::vector<float> s((size_t)fileLength);
            // The sine comes within a millionth of its top at i = 157, where 0.01 * i is 1.57, so
            // TlPeak of the file is close to level.
            for (size_t i = 0; i < s.size(); i++) s[i] = level * (float)std::sin(0.01 * (double)i);
            EXPECT_TRUE(WriteBWFClipMono(path, s.data(), (int)fileLength, kTlRate, 1.0, "Door"));
            run.essencePaths.push_back(path);
        }
        // The table is a set of parallel columns, so each one must grow by one here or the later
        // rows would read their neighbour's values. The fades of 48 and 96 and the 0.5 factor are
        // told apart from the defaults, so a test can see whether an added row copied them.
        AAFClipTable& t = run.table;
        t.files.push_back(path);
        t.clipNames.push_back(name);
        t.starts.push_back(start);
        t.lengths.push_back(length);
        t.sourceOffsets.push_back(offset);
        t.fileLengths.push_back(fileLength);
        t.tracks.push_back(track);
        t.fadeIns.push_back(48);
        t.fadeOuts.push_back(96);
        AAFClipAutomation a;
        a.present = true;
        a.factors[3] = 0.5f;
        t.automation.push_back(a);
        t.gains.push_back(gain);
        run.multichannel.groupKeys.push_back(key);
        run.multichannel.seats.push_back(seat);
        return t.Rows() - 1;
    }

    // Holds back what the layout prints and hands it over as the log. GoogleTest allows one
    // capture of stdout at a time, so this must not be called while another is open.
    bool Layout(std::string* log = nullptr)
    {
        testing::internal::CaptureStdout();
        const bool ok = AAFTrackLayout(run);
        const std::string text = testing::internal::GetCapturedStdout();
        if (log) *log = text;
        return ok;
    }

    // A cached block that sends to the reverb, so the stem is heard.
    void SendingBlock(double start)
    {
        // The 4800 frames at 48000 Hz make the 0.1 s duration. Each call adds one more block, so a
        // test with several cases calls it once, ahead of its loop.
        mixer->sampleRate = kTlRate;
        mixer->cacheReady = true;
        CachedAudio b;
        b.start = (float)start;
        b.frames = 4800;
        b.duration = 0.1f;
        b.left.resize(4800);
        for (int i = 0; i < 4800; i++) b.left[(size_t)i] = 0.5f * (float)std::sin(0.05 * i);
        b.reverbSend = 0.6f;
        mixer->blocks.push_back(b);
    }
};

std::string Line(const std::string& log, const std::string& start)
{
    const size_t at = log.find(start);
    if (at == std::string::npos) return "<none>";
    return log.substr(at, log.find('\n', at) - at);
}

} // namespace

// [SECTION] silent seats

TEST_F(TrackLayoutTest, SilentSeats)
{
    struct Given {
        std::string name;
        int64_t key;
        int32_t seat;
    };
    struct Want {
        std::string name;
        int64_t key;
        int32_t seat;
    };
    struct Case {
        const char* what;
        int32_t channels;
        std::vector<Given> rows;       // on the combined track 0
        std::string otherRow;          // a row on track 1, not combined
        std::vector<Want> silent;      // the rows added, in order
        int files;                     // distinct silent files
    };
    // Keys lie 1 << 20 apart. Rows with the same key belong to one group, and each group on a
    // combined track needs every seat from 0 to channels - 1.
    const int64_t g1 = 1ll << 20, g2 = 2ll << 20;
    // With six channels the given seats 0 to 4 leave seat 5, named LFE. A name already in use gets
    // the seat number after it, so the second case wants LFE-5, and in the four-channel case seat
    // 3 finds Amb.x.wav just taken by seat 2 and becomes Amb.x-3.wav. ".final cut" holds a space
    // and is kept as part of the name, where ".L" is replaced. In the last case two groups lead to
    // one name, so two rows are added but only one file.
    const Case cases[] = {
        {"5.1 without LFE", 6,
         {{"Door.L.wav", g1, 0}, {"Door.C.wav", g1, 1}, {"Door.R.wav", g1, 2}, {"Door.Ls.wav", g1, 3},
          {"Door.Rs.wav", g1, 4}},
         "", {{"Door.LFE.wav", g1, 5}}, 1},
        {"the silent name is taken", 6,
         {{"Door.L.wav", g1, 0}, {"Door.C.wav", g1, 1}, {"Door.R.wav", g1, 2}, {"Door.Ls.wav", g1, 3},
          {"Door.Rs.wav", g1, 4}},
         "Door.LFE.wav", {{"Door.LFE-5.wav", g1, 5}}, 1},
        {"no seat suffix", 2, {{"Door.wav", g1, 1}}, "", {{"Door.L.wav", g1, 0}}, 1},
        {"a last dot part with a space", 2, {{"Take 2.final cut.wav", g1, 0}}, "",
         {{"Take 2.final cut.R.wav", g1, 1}}, 1},
        {"four channels", 4, {{"Amb.1.wav", g1, 0}, {"Amb.2.wav", g1, 1}}, "",
         {{"Amb.x.wav", g1, 2}, {"Amb.x-3.wav", g1, 3}}, 2},
        {"two groups share a first file", 2, {{"Hit.L.wav", g1, 0}, {"Hit.L.wav", g2, 0}}, "",
         {{"Hit.R.wav", g1, 1}, {"Hit.R.wav", g2, 1}}, 1},
    };
    const bool readers = TestShell::HaveTool("sndfile-info") && TestShell::HaveTool("ffprobe") &&
                         TestShell::HaveTool("mediainfo") && TestShell::HaveTool("sox") &&
                         TestShell::HaveTool("python3");
    if (!readers) printf("outside readers missing: the silent files are read by libsndfile only\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The table and the plan start afresh, but files from earlier cases stay on disk. The
        // third case wants plain Door.L.wav although the first one wrote a file of that name, so a
        // name counts as taken by this run's rows and not by what lies in the folder.
        run.table = AAFClipTable{};
        run.multichannel = AAFMultichannelPlan{};
        run.multichannel.trackChannels[0] = c.channels;
        run.multichannel.enabled = true;
        run.essencePaths.clear();
        const std::string recipe = "<BWFXML><RECIPE>left from the clip loop</RECIPE></BWFXML>";
        // The global points into recipe, so the string must live until the layout has run. The
        // layout has to set it to null before it writes a silent file, or that file would carry
        // the recipe of the last clip. If an ASSERT leaves the test early, TearDown clears the
        // pointer.
        g_exportClipRecipeIXML = recipe.c_str();
        for (const Given& g : c.rows) Row(g.name, 0, g.key, g.seat);
        if (!c.otherRow.empty()) Row(c.otherRow, 1, -1, 0);
        // Added rows go after the given ones, so the silent seats are found from this index on.
        const size_t given = run.table.Rows();
        // The plan may come short of rows; padding keeps the added seats aligned.
        run.multichannel.groupKeys.resize(c.rows.size());
        run.multichannel.seats.resize(c.rows.size());

        std::string log;
        ASSERT_TRUE(Layout(&log));
        EXPECT_EQ(Line(log, "[AAF] tracklay"),
                  "[AAF] tracklay: 3 track(s), 1 combined; " + std::to_string(c.files) + " silent seat file(s)");
        EXPECT_EQ(g_exportClipRecipeIXML, nullptr);
        const AAFClipTable& t = run.table;
        ASSERT_EQ(t.Rows(), given + c.silent.size());
        EXPECT_TRUE(AAFClipTableFaults(t, &run.multichannel, true).empty());
        if (!c.otherRow.empty()) {
            // The resize above cut this row off the plan. The layout has to pad it with key -1 and
            // seat 0, or the first silent seat's entry would land on this row.
            EXPECT_EQ(run.multichannel.groupKeys[given - 1], -1);
            EXPECT_EQ(run.multichannel.seats[given - 1], 0);
        }
        // Apart from the name, the key and the seat, a silent row must match the group's first
        // row, so that the seats of a combined clip start, end, fade and automate together.
        for (size_t k = 0; k < c.silent.size(); k++) {
            const size_t n = given + k;
            const Want& w = c.silent[k];
            SCOPED_TRACE(w.name);
            EXPECT_EQ(t.clipNames[n], w.name);
            EXPECT_EQ(t.files[n], audio + "/" + w.name);
            EXPECT_EQ(run.multichannel.groupKeys[n], w.key);
            EXPECT_EQ(run.multichannel.seats[n], w.seat);
            EXPECT_EQ(t.tracks[n], 0);
            EXPECT_EQ(t.starts[n], 96000);
            EXPECT_EQ(t.lengths[n], 4800);
            EXPECT_EQ(t.sourceOffsets[n], 480);
            EXPECT_EQ(t.fileLengths[n], 5760);
            EXPECT_EQ(t.fadeIns[n], 48);
            EXPECT_EQ(t.fadeOuts[n], 96);
            EXPECT_TRUE(t.automation[n].present);
            EXPECT_EQ(t.automation[n].factors[3], 0.5f);
            EXPECT_EQ(t.gains[n], 1.0f);
            // A silent file must be listed with the run's essence as well as in the table.
            EXPECT_NE(std::find(run.essencePaths.begin(), run.essencePaths.end(), t.files[n]), run.essencePaths.end());

            const std::string p = ExportCurrentPath(t.files[n]);
            const TlSamples s = TlRead(p);
            ASSERT_TRUE(s.ok);
            EXPECT_EQ(s.data.size(), 5760u);
            EXPECT_TRUE(std::all_of(s.data.begin(), s.data.end(), [](float v) { return v == 0.0f; }));
            ASSERT_TRUE(s.hasBext);
            EXPECT_STREQ(s.bext.description, "Tarnwell silent seat");
            // (96000 - 480) / 48000 s
            EXPECT_EQ(s.bext.time_reference_low, 95520u);
            if (!readers) continue;

            // The tools show the same start in their own forms: 0x17520 is 95520 samples, and
            // 95520 / 48000 is 1.99 s.
            const std::string info = TestShell::Run("sndfile-info --broadcast '" + p + "'");
            EXPECT_NE(info.find("Description              : Tarnwell silent seat"), std::string::npos) << info;
            EXPECT_NE(info.find("Time ref                 : 0x000017520 (1.990000 seconds)"), std::string::npos) << info;
            const std::string ff = TestShell::Run("ffprobe -v error -show_format -show_streams '" + p + "'");
            EXPECT_NE(ff.find("TAG:comment=Tarnwell silent seat"), std::string::npos) << ff;
            EXPECT_NE(ff.find("TAG:time_reference=95520"), std::string::npos);
            EXPECT_NE(ff.find("duration_ts=5760"), std::string::npos);
            const std::string mi = TestShell::Run("mediainfo --Output=JSON '" + p + "'");
            EXPECT_NE(mi.find("\"Description\": \"Tarnwell silent seat\""), std::string::npos) << mi;
            EXPECT_NE(mi.find("\"SamplingCount\": \"5760\""), std::string::npos);
            EXPECT_NE(mi.find("\"Delay\": \"1.990000000\""), std::string::npos);
            const std::string sox = TestShell::Run("sox '" + p + "' -n stat 2>&1");
            EXPECT_NE(sox.find("Samples read:              5760"), std::string::npos) << sox;
            EXPECT_NE(sox.find("Maximum amplitude:     0.000000"), std::string::npos) << sox;
            const auto m = DeliveryTest::Check(p);
            ASSERT_FALSE(m.empty());
            EXPECT_EQ(DeliveryTest::First(m, "fmt.channels"), "1");
            // 5760 mono frames at three bytes a sample make 17280 bytes.
            EXPECT_EQ(DeliveryTest::First(m, "data.bytes"), std::to_string(5760 * 3));
            EXPECT_EQ(DeliveryTest::First(m, "bext.description"), "Tarnwell silent seat");
            EXPECT_EQ(DeliveryTest::First(m, "bext.time_reference"), "95520");
            EXPECT_EQ(DeliveryTest::First(m, "ixml"), "<none>");
        }
    }
}

TEST_F(TrackLayoutTest, ASilentSeatThatCannotBeWrittenAbortsAndRollsBack)
{
    // Fails the write of one silent seat in two ways. The reason has to be the writer's own note,
    // so that opening and writing can be told apart in what the user is shown.
    struct Case {
        const char* what;
        FileOps::Op op;
        const char* reason; // as the writer notes it
    };
    const Case cases[] = {
        {"cannot be created", FileOps::Op::Open, "an essence file could not be created"},
        {"cut short", FileOps::Op::Write, "an essence file was cut short mid-write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case runs a transaction of its own: the last one is rolled back, the folder is
        // checked against the starting snapshot, and the session folders are made again inside the
        // new one.
        Clear();
        cleanup.reset();
        ASSERT_EQ(TlSnapshot(out), before);
        cleanup = std::make_unique<ExportCleanup>();
        ASSERT_TRUE(ExportMakeDir(session));
        ASSERT_TRUE(ExportMakeDir(audio));
        run.table = AAFClipTable{};
        run.multichannel = AAFMultichannelPlan{};
        run.essencePaths.clear();
        // Door's 5.1 lacks its LFE; Wind's stereo lacks its right, which is
        // written before the failing seat and must go with the rollback too.
        run.multichannel.trackChannels[0] = 2;
        run.multichannel.trackChannels[3] = 6;
        Row("Wind.L.wav", 0, 4ll << 20, 0);
        for (auto [name, seat] : std::vector<std::pair<const char*, int>>{{"Door.L.wav", 0}, {"Door.C.wav", 1},
                                                                           {"Door.R.wav", 2}, {"Door.Ls.wav", 3},
                                                                           {"Door.Rs.wav", 4}})
            Row(name, 3, 1ll << 20, seat);
        // One file on two rows, which must still be recorded once.
        Row("Rain.wav", 1, 2ll << 20, 0);
        Row("Rain.wav", 2, 3ll << 20, 0);
        cleanup->createdFiles.clear(); // what the writers noted is not counted on
        s_tlFailPath = "Door.LFE.wav";
        // The hook goes in only now, after the rows' own files are written, and comes off before
        // the rollback.
        s_tlFailOp = c.op;
        FileOps::g_faultHook = TlFail;
        std::string log;
        EXPECT_FALSE(Layout(&log));
        FileOps::g_faultHook = nullptr;
        EXPECT_EQ(g_exportFailReason, c.reason);
        EXPECT_EQ(Line(log, "[Export] AAF: aborting"), std::string("[Export] AAF: aborting - ") + c.reason);
        // The summary line belongs to a finished layout, so an aborted one must not print it.
        EXPECT_EQ(Line(log, "[AAF] tracklay"), "<none>");
        // The set folds rows that share a file, leaving one entry for each path. Every path the
        // table names must be in createdFiles exactly once even though the layout failed, because
        // the rollback below has to find the clips and Wind.R.wav there.
        const std::set<std::string> rows(run.table.files.begin(), run.table.files.end());
        EXPECT_EQ(rows.count(audio + "/Wind.R.wav"), 1u) << "the earlier silent seat is a row";
        for (const std::string& p : rows)
            EXPECT_EQ(std::count(cleanup->createdFiles.begin(), cleanup->createdFiles.end(), p), 1) << p;
        // The capture only keeps the rollback's messages out of the test output. The transaction
        // was never committed, so destroying it must bring back the starting tree, folders
        // included.
        testing::internal::CaptureStdout();
        cleanup.reset();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(TlSnapshot(out), before) << TlNames(TlSnapshot(out));
    }
}

// [SECTION] layout log

TEST_F(TrackLayoutTest, LayoutLog)
{
    // Both warnings are only printed: the layout still succeeds, so the test asks for true in
    // every case and then compares the whole line.
    struct Case {
        const char* what;
        bool combined;
        std::vector<int32_t> seats; // rows of one group on track 0
        int64_t offset, length;     // of a row on track 1, in a 1,000-frame file
        const char* line;
    };
    // A clip may reach one frame past its file: 100 + 901 = 1001 passes for a file of 1000 frames,
    // and 100 + 902 = 1002 does not. An offset below 0 is flagged even though -1 + 10 ends well
    // inside. The combined cases fill seats 0 and 1 of a two-channel track, so no silent seat is
    // added and only the repeated seat is reported.
    const Case cases[] = {
        {"no combined tracks", false, {0}, 100, 900, "[AAF] tracklay: 3 track(s), 0 combined; 0 silent seat file(s)"},
        {"a seat claimed twice", true, {0, 1, 0}, 100, 900,
         "[AAF] tracklay: 3 track(s), 1 combined; 0 silent seat file(s)  ** SEAT CLAIMED TWICE **"},
        {"a clip past its file", false, {0}, 100, 902,
         "[AAF] tracklay: 3 track(s), 0 combined; 0 silent seat file(s)  ** CLIP PAST ITS FILE **"},
        {"one frame of slack", false, {0}, 100, 901,
         "[AAF] tracklay: 3 track(s), 0 combined; 0 silent seat file(s)"},
        {"a negative offset", false, {0}, -1, 10,
         "[AAF] tracklay: 3 track(s), 0 combined; 0 silent seat file(s)  ** CLIP PAST ITS FILE **"},
        {"both", true, {1, 1, 0}, 100, 902,
         "[AAF] tracklay: 3 track(s), 1 combined; 0 silent seat file(s)  ** SEAT CLAIMED TWICE **  ** CLIP PAST "
         "ITS FILE **"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run.table = AAFClipTable{};
        run.multichannel = AAFMultichannelPlan{};
        if (c.combined) run.multichannel.trackChannels[0] = 2;
        for (size_t i = 0; i < c.seats.size(); i++)
            Row("Wind." + std::to_string(i) + ".wav", 0, 1ll << 20, c.seats[i], 0.0f);
        // A level of 0 writes no file, so the check must work from the lengths in the table alone.
        Row("Gust.wav", 1, -1, 0, 0.0f, 0, c.length, c.offset, 1000);
        std::string log;
        ASSERT_TRUE(Layout(&log));
        EXPECT_EQ(Line(log, "[AAF] tracklay"), c.line);
    }
}

// [SECTION] markers

TEST_F(TrackLayoutTest, Markers)
{
    UserShape whoosh;
    std::strcpy(whoosh.name, "Whoosh up");
    shapes.push_back(whoosh);
    // Appends one event. The texts are copied into the event's own character arrays, so they need
    // not outlive the call.
    auto event = [&](ShapeType shape, int32_t user, float time, float duration, const char* keywords, bool muted) {
        SyncEvent e;
        e.shape = shape;
        e.userShapeIdx = user;
        e.time = time;
        e.duration = duration;
        std::strcpy(e.keywords, keywords);
        e.muted = muted;
        events.push_back(e);
    };
    event(ShapeType::Spot, -1, 1.01f, 1.5f, "metal door", false);
    event(ShapeType::Bloom, 0, 1.03f, 0.25f, "", false);  // a user shape
    event(ShapeType::Scatter, 1, 2.0f, 3.0f, "rain", true); // its user shape is out of range; muted
    event(ShapeType::Bed, -1, 500.0f, 2.0f, "", false);   // outside the range
    // An hour in: the time and the product are single precision, as the time
    // is stored, which lands 4 samples before the exact 172804804.69.
    event(ShapeType::Clip, -1, 3600.1f, 1.0f, "", false);
    run.rangeStart = 0.0f;
    run.rangeEnd = 10.0f;
    run.startSamples = 3600ll * kTlRate;

    // With run.markers off the events are passed over, so the list must stay empty although five
    // events are there.
    ASSERT_TRUE(Layout());
    EXPECT_TRUE(run.markerList.empty()) << "markers not asked for";

    run.markers = true;
    ASSERT_TRUE(Layout());
    struct Want {
        const char* name;
        int64_t position;
    };
    // A name is the shape, the duration to one decimal and the keywords, the last with their comma
    // only when there are any. 0.25 lies exactly half way and shows as 0.2. User index 1 is past
    // the single user shape, so the built-in name Scatter is used. Being muted or outside the
    // range does not keep an event from getting a marker. Near 172,804,804 single-precision
    // numbers lie 16 apart, so the last position falls on 172804800.
    const Want plain[] = {{"Spot,1.5,metal door", 48480}, {"Whoosh up,0.2", 49440}, {"Scatter,3.0,rain", 96000},
                          {"Bed,2.0", 24000000}, {"Clip,1.0", 172804800}};
    ASSERT_EQ(run.markerList.size(), std::size(plain));
    for (size_t i = 0; i < std::size(plain); i++) {
        EXPECT_EQ(run.markerList[i].name, plain[i].name);
        EXPECT_EQ(run.markerList[i].position, plain[i].position + run.startSamples) << i;
    }

    // 25 frames a second: 25.25 frames round down, 25.75 up.
    run.markerList.clear();
    // The session start is itself on a frame, 172800000 / 1920 = 90000, so snapping moves only the
    // event's own part. 48480 / 1920 = 25.25 goes to frame 25 at 48000, and 49440 / 1920 = 25.75
    // goes to frame 26 at 49920.
    run.snapToFrames = true;
    run.frameLength = 1920.0;
    ASSERT_TRUE(Layout());
    ASSERT_EQ(run.markerList.size(), std::size(plain));
    EXPECT_EQ(run.markerList[0].position, run.startSamples + 48000);
    EXPECT_EQ(run.markerList[1].position, run.startSamples + 49920);
    EXPECT_EQ(run.markerList[2].position, run.startSamples + 96000);
    // 172804800 / 1920 is 90002.5, and a half goes up: 90003 * 1920 = 172805760.
    EXPECT_EQ(run.markerList[4].position, run.startSamples + 172805760) << "90,002.5 frames round up";
}

// [SECTION] reverb returns

TEST_F(TrackLayoutTest, ReverbReturns)
{
    // Either multichannelTracks or reaper alone is enough to put the two returns on one combined
    // track. With neither, each return gets a mono track of its own.
    struct Case {
        const char* what;
        bool multichannel, reaper;
        bool combined;
    };
    const Case cases[] = {
        {"separate tracks", false, false, false},
        {"multichannel tracks", true, false, true},
        {"REAPER extras", false, true, true},
    };
    // The block starts at 0.05 s and lasts 0.1 s, so it lies inside the 0.5 s session and leaves
    // time for the reverb to be heard after it.
    SendingBlock(0.05);
    run.reverbReturns = true;
    run.sessionLength = 0.5f;
    run.startSamples = 10 * kTlRate;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run.table = AAFClipTable{};
        run.multichannel = AAFMultichannelPlan{};
        // The layout adds names for the tracks it makes, so the list has to be set back to three
        // for each case.
        run.trackNames = {"FX 1", "FX 2", "FX 3"};
        run.multichannelTracks = c.multichannel;
        run.reaper = c.reaper;
        Row("Door.wav", 0, 1ll << 20, 0);
        Row("Hit.wav", 2, 2ll << 20, 0);
        std::string log;
        ASSERT_TRUE(Layout(&log));
        EXPECT_EQ(log.find("Reverb"), std::string::npos) << log;
        const AAFClipTable& t = run.table;
        ASSERT_EQ(t.Rows(), 4u);
        EXPECT_EQ(t.clipNames[2], "Reverb.L.wav");
        EXPECT_EQ(t.clipNames[3], "Reverb.R.wav");
        // The returns start on the track after the highest one in use: Hit.wav is on 2, so they
        // take 3, and 4 as well when they are kept apart.
        EXPECT_EQ(t.tracks[2], 3);
        EXPECT_EQ(t.tracks[3], c.combined ? 3 : 4);
        // A return covers the whole session, 0.5 s * 48000 = 24000 frames, from the session start
        // at 480000. It has no fades, no automation and a gain of 1, since it is a finished stem
        // and not a clip that someone has edited.
        for (size_t n : {2, 3}) {
            EXPECT_EQ(t.starts[n], 10 * kTlRate);
            EXPECT_EQ(t.lengths[n], 24000);
            EXPECT_EQ(t.fileLengths[n], 24000);
            EXPECT_EQ(t.sourceOffsets[n], 0);
            EXPECT_EQ(t.fadeIns[n], 0);
            EXPECT_EQ(t.fadeOuts[n], 0);
            EXPECT_FALSE(t.automation[n].present);
            EXPECT_EQ(t.gains[n], 1.0f);
            const TlSamples s = TlRead(ExportCurrentPath(t.files[n]));
            ASSERT_TRUE(s.ok);
            EXPECT_EQ(s.data.size(), 24000u);
            EXPECT_STREQ(s.bext.description, n == 2 ? "Reverb L" : "Reverb R");
            EXPECT_EQ(s.bext.time_reference_low, 10u * kTlRate);
            // The peak shows that the stem holds sound, so a return written as zeros would not
            // pass.
            EXPECT_GT(TlPeak(ExportCurrentPath(t.files[n])), 0.0f);
        }
        if (c.combined) {
            EXPECT_EQ(run.trackNames, (std::vector<std::string>{"FX 1", "FX 2", "FX 3", "Reverb"}));
            EXPECT_EQ(run.multichannel.trackChannels.at(3), 2);
            EXPECT_TRUE(run.multichannel.enabled);
            ASSERT_EQ(run.multichannel.groupKeys.size(), 4u);
            // The key is the number of result blocks plus one, shifted like the others: (3 + 1) <<
            // 20. That keeps the returns out of the groups of the two clips, which use 1 << 20 and
            // 2 << 20.
            EXPECT_EQ(run.multichannel.groupKeys[2], 4ll << 20) << "three result blocks";
            EXPECT_EQ(run.multichannel.groupKeys[3], 4ll << 20);
            EXPECT_EQ(run.multichannel.seats[2], 0);
            EXPECT_EQ(run.multichannel.seats[3], 1);
            EXPECT_TRUE(AAFClipTableFaults(t, &run.multichannel, true).empty());
        } else {
            EXPECT_EQ(run.trackNames, (std::vector<std::string>{"FX 1", "FX 2", "FX 3", "Reverb.L", "Reverb.R"}));
            EXPECT_TRUE(run.multichannel.trackChannels.empty());
            EXPECT_FALSE(run.multichannel.enabled);
        }
    }
}

TEST_F(TrackLayoutTest, ReverbReturnsOverARange)
{
    // The block lies just inside the range from 10 s to 20 s, so the returns have something to
    // render there.
    SendingBlock(10.05);
    run.reverbReturns = true;
    run.sessionLength = 30.0f;
    run.rangeStart = 10.0f;
    run.rangeEnd = 20.0f;
    run.startSamples = 3600ll * kTlRate;
    // Snapping has nothing to move here: the length of 480000 samples is 250 frames of 1920, and
    // the start at 3610 s is frame 90250.
    run.snapToFrames = true;
    run.frameLength = 1920.0;
    ASSERT_TRUE(Layout());
    const AAFClipTable& t = run.table;
    ASSERT_EQ(t.Rows(), 2u);
    // Only the range is rendered, 10 s or 480000 frames, and it is placed at the session start
    // plus the range start, (3600 + 10) * 48000 = 173280000. The BWF time reference is stored as
    // two 32-bit halves, which have to be joined before comparing.
    for (size_t n : {0, 1}) {
        EXPECT_EQ(t.tracks[n], (int32_t)n) << "an empty table puts the returns on track 0";
        EXPECT_EQ(t.lengths[n], 10 * kTlRate);
        EXPECT_EQ(t.starts[n], (3600ll + 10) * kTlRate);
        const TlSamples s = TlRead(ExportCurrentPath(t.files[n]));
        EXPECT_EQ(s.data.size(), 10u * kTlRate);
        EXPECT_EQ(((uint64_t)s.bext.time_reference_high << 32) | s.bext.time_reference_low, (3600ull + 10) * kTlRate);
    }
}

TEST_F(TrackLayoutTest, ReverbReturnsThatCannotBeMade)
{
    // The first part loses one of the two returns on the way to disk and the second part never
    // renders any. The layout succeeds in both, because an export without its returns is still a
    // delivery.
    SendingBlock(0.05);
    run.reverbReturns = true;
    run.sessionLength = 0.5f;
    run.multichannelTracks = true;
    run.trackNames = {"FX 1"};
    Row("Door.wav", 0, 1ll << 20, 0);

    // A return that cannot be written is left out, its reason kept.
    s_tlFailPath = "Reverb.R.wav";
    FileOps::g_faultHook = TlFail;
    ASSERT_TRUE(Layout());
    FileOps::g_faultHook = nullptr;
    ASSERT_EQ(run.table.Rows(), 2u);
    EXPECT_EQ(run.table.clipNames[1], "Reverb.L.wav");
    EXPECT_EQ(run.table.tracks[1], 1);
    // The track for the right return keeps its place in the names, but with an empty name.
    EXPECT_EQ(run.trackNames, (std::vector<std::string>{"FX 1", "Reverb.L", ""}));
    EXPECT_TRUE(run.multichannel.trackChannels.empty()) << "a lone return is not combined";
    // The reason is set even though the layout returned true, so a caller cannot take a non-empty
    // reason to mean that the export failed.
    EXPECT_FALSE(g_exportFailReason.empty());

    // Nothing rendered, nothing added or said.
    struct Refusal {
        const char* what;
        bool cacheReady, enabled, asked;
        float sessionLength;
    };
    // Each case breaks exactly one of the four conditions and keeps the other three, so a
    // condition that is no longer checked shows up under its own name.
    const Refusal refusals[] = {
        {"the cache is not ready", false, true, true, 0.5f},
        {"the reverb is off", true, false, true, 0.5f},
        {"returns not asked for", true, true, false, 0.5f},
        {"an empty session", true, true, true, 0.0f},
    };
    // The unit is made here so that the loop has parameters to store into.
    mixer->reverbUnit = std::make_unique<ReverbUnit>();
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        // The first part left a reason behind, which would otherwise fail the last check of the
        // loop.
        g_exportFailReason.clear();
        run.table = AAFClipTable{};
        run.multichannel = AAFMultichannelPlan{};
        run.trackNames = {"FX 1"};
        Row("Door.wav", 0, 1ll << 20, 0);
        mixer->cacheReady = r.cacheReady;
        ReverbParams p;
        p.enabled = r.enabled;
        mixer->reverbUnit->params.Store(p);
        run.reverbReturns = r.asked;
        run.sessionLength = r.sessionLength;
        std::string log;
        ASSERT_TRUE(Layout(&log));
        EXPECT_EQ(run.table.Rows(), 1u);
        EXPECT_EQ(run.trackNames.size(), 1u);
        // Without its first letter the word is found both as "Reverb" and as "reverb".
        EXPECT_EQ(log.find("everb"), std::string::npos) << log;
        EXPECT_EQ(g_exportFailReason, "");
    }
}

// [SECTION] recording the essence

TEST_F(TrackLayoutTest, EveryEssenceFileIsRecordedOnceAndRolledBack)
{
    // Brings together the kinds of essence the layout meets: files the clip loop wrote, one of
    // them on two rows, a silent seat and the reverb returns.
    SendingBlock(0.05);
    run.reverbReturns = true;
    run.sessionLength = 0.5f;
    run.multichannel.trackChannels[0] = 2;
    Row("Door.L.wav", 0, 1ll << 20, 0);
    Row("Rain.wav", 1, 2ll << 20, 0);
    Row("Rain.wav", 2, 3ll << 20, 0); // one file on two rows
    cleanup->createdFiles.clear();    // what the writers noted is not counted on
    ASSERT_TRUE(Layout());
    const std::set<std::string> distinct(run.table.files.begin(), run.table.files.end());
    // Six rows come to five files: Door.L, Rain, the silent Door.R and the two returns. Rain.wav
    // is on two rows and counts once.
    EXPECT_EQ(distinct.size(), 5u) << "two essence files, a silent seat and two returns";
    EXPECT_EQ(cleanup->createdFiles.size(), distinct.size());
    for (const std::string& p : distinct) {
        EXPECT_EQ(std::count(cleanup->createdFiles.begin(), cleanup->createdFiles.end(), p), 1) << p;
        // A recorded path has to be a file that exists, or the rollback afterwards would prove
        // nothing about it.
        EXPECT_TRUE(Files::IsRegularFile(ExportCurrentPath(p))) << p;
    }
    testing::internal::CaptureStdout();
    // Destroyed without a Commit, the transaction removes what it recorded. An essence file
    // missing from createdFiles would stay on disk and show in the comparison below.
    cleanup.reset();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(TlSnapshot(out), before) << TlNames(TlSnapshot(out));
}

// [SECTION] never-clip lift

TEST_F(TrackLayoutTest, LiftBringsPartnersToOneLevel)
{
    // A lowered file has a factor below 1 in the lift run. Its group must end at one level: the
    // files that were not lowered are scaled by the same factor, and every clip gain in the group
    // is divided by it, so 1.0 / 0.5 = 2 and the sound as played stays the same.
    struct Case {
        const char* what;
        float gain;   // clip gain of the lowered clips and their partners
        int clips;    // lowered clips, each its own group
        bool partner; // each with a stereo partner that was not lowered
        bool reaper;
        float wantGain;
        const char* note;
        int counted;
    };
    // The gain limit of 28 dB is a factor of about 25.1. A gain of 20 is within it, but 20 / 0.5 =
    // 40 is about 32 dB and is not. The table keeps the full 40 all the same, and only the note
    // tells of the limit, which does not hold for the reaper case. The partner case counts two
    // files, the lowered one and the one that had to follow it.
    const Case cases[] = {
        {"a stereo partner", 1.0f, 1, true, false, 2.0f, "", 2},
        {"a gain past the AAF's", 20.0f, 1, false, false, 40.0f,
         "1 clip needs more clip gain than an AAF carries (+28 dB), so it plays quieter there", 1},
        {"two gains past the AAF's", 20.0f, 2, false, false, 40.0f,
         "2 clips need more clip gain than an AAF carries (+28 dB), so they play quieter there", 2},
        {"REAPER carries them", 20.0f, 1, false, true, 40.0f, "", 1},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tag = "Lift" + std::to_string(index++) + "-";
        run.table = AAFClipTable{};
        run.multichannel = AAFMultichannelPlan{};
        run.reaper = c.reaper;
        g_exportLiftNote.clear();
        LiftRunForThisThread() = ExportLiftRun{};
        std::vector<size_t> raised;
        std::vector<std::pair<std::string, std::string>> pairs;
        for (int k = 0; k < c.clips; k++) {
            const int64_t key = (int64_t)(k + 1) << 20;
            // As written: the lowered file at half its level, its partner whole.
            const size_t l = Row(tag + std::to_string(k) + ".L.wav", 0, key, 0, 0.4f, 96000, 4800, 480, 5760, c.gain);
            LiftRunForThisThread().files.push_back({run.table.files[l], 0.5f});
            raised.push_back(l);
            if (!c.partner) continue;
            const size_t r = Row(tag + std::to_string(k) + ".R.wav", 1, key, 0, 0.4f, 96000, 4800, 480, 5760, c.gain);
            LiftRunForThisThread().files.push_back({run.table.files[r], 1.0f});
            raised.push_back(r);
            pairs.push_back({run.table.files[l], run.table.files[r]});
        }
        // A clip with a key and a file of its own shares nothing with the lowered ones, so neither
        // its gain nor its samples may change.
        const size_t alone = Row(tag + "alone.wav", 2, 9ll << 20, 0, 0.4f);
        LiftRunForThisThread().files.push_back({run.table.files[alone], 1.0f});
        std::string log;
        ASSERT_TRUE(Layout(&log));
        for (size_t n : raised) EXPECT_FLOAT_EQ(run.table.gains[n], c.wantGain) << n;
        EXPECT_EQ(run.table.gains[alone], 1.0f);
        for (const auto& e : LiftRunForThisThread().files)
            if (e.second < 1.0f) {
                EXPECT_NEAR(TlPeak(ExportCurrentPath(e.first)), 0.4f, 1e-4f) << "left as written";
            }
        // The files are compared with each other, 0.2 / 0.4 = 0.5, since only the partner was
        // rescaled.
        for (const auto& [l, r] : pairs)
            EXPECT_NEAR(TlPeak(ExportCurrentPath(r)) / TlPeak(ExportCurrentPath(l)), 0.5f, 1e-4f)
                << "the partner follows the lowered file";
        EXPECT_NEAR(TlPeak(ExportCurrentPath(run.table.files[alone])), 0.4f, 1e-4f);
        EXPECT_EQ(Line(log, "[Export] never clips"), "[Export] never clips: " + std::to_string(c.counted) +
                                                         " clip file(s) written lower, their clip gain raised to match");
        EXPECT_EQ(g_exportLiftNote, c.note);
    }
}

TEST_F(TrackLayoutTest, LiftThatCannotRescaleFails)
{
    // The partner has to be rescaled because it shares the key of the lowered file, and that is
    // the step made to fail here: the hook catches the copy by the ".rescale" in its path.
    const size_t l = Row("Door.L.wav", 0, 1ll << 20, 0);
    const size_t r = Row("Door.R.wav", 1, 1ll << 20, 0);
    LiftRunForThisThread().files = {{run.table.files[l], 0.5f}, {run.table.files[r], 1.0f}};
    s_tlFailPath = ".rescale";
    FileOps::g_faultHook = TlFail;
    std::string log;
    EXPECT_FALSE(Layout(&log));
    FileOps::g_faultHook = nullptr;
    EXPECT_EQ(g_exportFailReason, "a clip could not be written below full scale");
    // The gains must still be 1 after the failure. A raised gain over a file that was not brought
    // down would play too loud.
    EXPECT_EQ(run.table.gains[0], 1.0f);
    EXPECT_EQ(run.table.gains[1], 1.0f);
    EXPECT_EQ(Line(log, "[Export] never clips"), "<none>");

    // No file lowered: nothing to bring level, even when files are listed.
    g_exportFailReason.clear();
    // Being in the list is not enough to start a lift: a factor of 1 means that the file was
    // written whole.
    LiftRunForThisThread().files = {{run.table.files[l], 1.0f}};
    ASSERT_TRUE(Layout(&log));
    EXPECT_EQ(Line(log, "[Export] never clips"), "<none>");
}

TEST(AAFLiftComponents, MatchAPlainReference)
{
    // The seed is fixed, so a failing round comes back with the same rows each time.
    std::mt19937 rng(20261218);
    for (int round = 0; round < 300; round++) {
        const int rows = 1 + (int)(rng() % 40);
        // Up to 40 rows draw from at most 12 files and 10 keys, so rows often share one and chains
        // form, such as two rows joined only through a third that shares a file with one and a key
        // with the other.
        const int filePool = 1 + (int)(rng() % 12), keyPool = 1 + (int)(rng() % 10);
        std::vector<std::string> files;
        std::vector<int64_t> keys;
        for (int i = 0; i < rows; i++) files.push_back("f" + std::to_string(rng() % filePool));
        const int withKeys = (int)(rng() % (rows + 1)); // the keys may come short
        for (int i = 0; i < withKeys; i++) {
            // The last three values of k stand for a row without a group and become a key from -1
            // to -3. Several negative values are used because none of them may join rows, not even
            // two that are equal.
            const int k = (int)(rng() % (keyPool + 3));
            keys.push_back(k < keyPool ? (int64_t)k << 20 : -(int64_t)(rng() % 3) - 1);
        }
        // Reference: grow each row's set until nothing joins it.
        std::vector<int> comp(rows, -1);
        // Rows are taken in rising order, so each set is labelled with its lowest row. If rows 0
        // and 2 share a file and rows 1 and 2 share a key, all three get label 0.
        for (int s = 0; s < rows; s++) {
            if (comp[s] >= 0) continue;
            comp[s] = s;
            // A pass can add a row whose partners came earlier in the same pass, so passes repeat
            // until one adds nothing.
            for (bool grew = true; grew;) {
                grew = false;
                for (int a = 0; a < rows; a++)
                    for (int b = 0; b < rows; b++) {
                        if (comp[a] != s || comp[b] >= 0) continue;
                        // A row past the end of the keys counts as having none, so it can join
                        // others through its file only.
                        const int64_t ka = a < withKeys ? keys[a] : -1, kb = b < withKeys ? keys[b] : -1;
                        if (files[a] == files[b] || (ka >= 0 && ka == kb)) {
                            comp[b] = s;
                            grew = true;
                        }
                    }
            }
        }
        const std::vector<int32_t> got = AAFLiftComponents(files, keys);
        ASSERT_EQ(got.size(), (size_t)rows);
        // Compares the labels themselves and not just the grouping, so the function must also name
        // each set by its lowest row.
        for (int i = 0; i < rows; i++) ASSERT_EQ(got[i], comp[i]) << "round " << round << " row " << i;
    }
}

// [SECTION] a lift killed in the middle

namespace {

// Counts writes to rescale copies only, since the counter stands last in the && chain. A copy with
// one header write and two sample pieces takes three writes, which makes the fifth the first
// sample piece of the second copy.
int s_tlRescaleWrites = 0;
bool TlKillMidRescale(FileOps::Op op, const std::string& path)
{
    // The second file's copy, after its header and before its samples end.
    if (op == FileOps::Op::Write && path.find(".rescale") != std::string::npos && ++s_tlRescaleWrites == 5)
        raise(SIGKILL);
    // The hook never fails an operation itself. Returning false lets writes other than the fifth
    // go ahead as usual.
    return false;
}

} // namespace

TEST_F(TrackLayoutTest, ALiftKilledMidRescaleLeavesTheEarlierDelivery)
{
    // Rolls back the folders SetUp made, so that the deliveries below start from a folder holding
    // only earlier.txt.
    cleanup.reset(); // each run below has its own
    // Runs one whole export the way a real run nests it: the journal outside, the transaction
    // inside. The inner scope ends first, so the transaction is committed or rolled back before
    // the journal is finished, and g_exportRun is cleared before the journal it points to goes
    // away.
    auto deliver = [&](float level, bool lift) {
        ExportRunJournal journal(out);
        g_exportRun = &journal;
        bool ok = true;
        {
            ExportCleanup c;
            ok = ExportMakeDir(session) && ExportMakeDir(audio);
            run.table = AAFClipTable{};
            run.multichannel = AAFMultichannelPlan{};
            LiftRunForThisThread() = ExportLiftRun{};
            // Long enough that a rescale takes more than one piece.
            const int64_t frames = 3 * kLiftPieceBytes / 3 / 2;
            // The length comes to half of kLiftPieceBytes in frames. At three bytes a frame that
            // is one and a half pieces, so the samples of each copy take two writes. The three
            // files share a key and so belong to one lift group.
            for (const char* name : {"Door.L.wav", "Door.R.wav", "Door.C.wav"})
                Row(name, 0, 1ll << 20, 0, level, 0, frames, 0, frames);
            // Only the left file is lowered, so the other two must be rescaled to follow it. That
            // gives the two copies the hook needs, the first one finished and the second one under
            // way.
            if (lift) LiftRunForThisThread().files = {{run.table.files[0], 0.5f}};
            ok = ok && AAFTrackLayout(run) && c.Commit();
        }
        // Finish is called for a failed run too, so that the journal is closed either way.
        const bool kept = journal.Finish(ok) && ok;
        g_exportRun = nullptr;
        return kept;
    };
    testing::internal::CaptureStdout();
    ASSERT_TRUE(deliver(0.25f, false));
    testing::internal::GetCapturedStdout();
    const TlTree earlier = TlSnapshot(out);
    // Makes sure that the first delivery really left its files in place. Two empty trees would
    // compare equal at the end and prove nothing.
    ASSERT_EQ(earlier.count("/Doors/Audio Files/Door.R.wav"), 1u) << TlNames(earlier);

    // SIGKILL cannot be caught and ends the whole process at once, with no destructors run, so the
    // interrupted export needs a child process. The child starts with a copy of the fixture, and
    // the parent lives on to do the recovery.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        // The counter and the hook are set in the child only, so the parent's own file operations
        // are not touched.
        s_tlRescaleWrites = 0;
        FileOps::g_faultHook = TlKillMidRescale;
        // The level of 0.3 gives the new files other contents than the earlier 0.25, so a file
        // that was not put back shows in the hashes. _exit is reached only when the kill did not
        // happen. It skips the fixture's teardown and the rest of the tests, which belong to the
        // parent.
        _exit(deliver(0.3f, true) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The exact signal is checked, because a child that crashed or returned normally was not
    // stopped in the middle of a copy.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended without its kill: " << status;
    // The interrupted run must have changed the folder, or the comparison after the recovery would
    // hold without any recovery.
    EXPECT_NE(TlSnapshot(out), earlier) << "the killed run left nothing behind to recover";

    testing::internal::CaptureStdout();
    // Runs in the parent, which has no export of its own open, so it has only what the killed
    // child left on disk to work from.
    RecoverInterruptedDeliveries();
    testing::internal::GetCapturedStdout();
    const TlTree now = TlSnapshot(out);
    // The snapshots cover names, sizes and contents, so a leftover rescale copy, an extra folder
    // or a half-replaced file would make them differ.
    EXPECT_EQ(now, earlier) << TlNames(now) << "\nwas\n" << TlNames(earlier);
}
