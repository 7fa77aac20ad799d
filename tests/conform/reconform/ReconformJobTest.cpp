// The reconform's start, job and landing through the frame step: the probe
// that picks the reader from the file's first bytes (and reads no more), the
// media folders, what each reader lands, requests that wait for other work,
// the files a reconform writes, and the audio thread reading live curves
// while it all runs.
#include "conform/reconform/ReconformJob.h"

#include "audio/cache/AudioMixerState.h"
#include "conform/reconform/ReconformApply.h"
#include "documents/presets/LedgerStore.h"
#include "export/interchange/ImportText.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"
#include "tests/conform/support/ReturnedAudio.h"
#include "tests/conform/support/ReturnedSession.h"
#include "tests/support/AAFFixtureBuilder.h"
#include "tests/support/SeamPins.h"
#include "tests/support/StandInAudio.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using ReturnedSession::kRate;

// Bytes this process has read through read() and its kin so far.
int64_t RjBytesRead()
{
    // The kernel lists one "name: value" pair a line, so the stream reads key and number in turn
    // until it meets the wanted key. Without that file or key the result is -1.
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

// A file of size bytes that begins with head; the rest is a hole.
void RjSparse(const std::string& path, const std::string& head, int64_t size)
{
    // Extending a file with truncate makes the added part read as zeros, so the first NUL comes
    // right after head. The assertion leaves only this helper when it fails, not the calling test.
    TestEnv::WriteBytes(path, head);
    ASSERT_EQ(::truncate(path.c_str(), (off_t)size), 0);
}

// Every file below the folders with its size and modification time.
std::map<std::string, std::pair<int64_t, int64_t>> RjFiles(const std::vector<std::string>& folders)
{
    // Keys are canonical paths, so a file reached through two of the folders, or through a link,
    // has one entry. A folder that can't be opened adds nothing, because the error code ends its
    // loop.
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    for (const std::string& folder : folders) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            int64_t size = 0, mtime = 0;
            if (Files::StatFile(it->path().string(), &size, &mtime))
                out[fs::weakly_canonical(it->path()).string()] = {size, mtime};
        }
    }
    return out;
}

// What StartBusyWork was handed, with the job kept to run by hand.
struct RjHeldJob {
    std::string label;
    bool cancellable = true;
    float progress = 0.0f;
    // Nothing runs this by itself. The test calls it on its own thread, which lets it look at the
    // state between start, job and landing.
    BusyJob job;
    int starts = 0;

    // The hook captures this object, so it must stay alive for as long as the hook is set; the
    // destructor takes the hook away again. The lambda leaves ui.busyRunning alone, so a landing
    // can follow as soon as the held job returns.
    RjHeldJob()
    {
        GetMainWindowHooks().startBusyWork = [this](const char* l, BusyJob j, bool c, float p) {
            label = l;
            cancellable = c;
            progress = p;
            job = std::move(j);
            starts++;
        };
    }
    ~RjHeldJob() { GetMainWindowHooks().startBusyWork = nullptr; }
};

class ReconformJob : public testing::Test {
protected:
    std::string dir;
    SeamPins::Clocks clocks{1715932800.0};

    void SetUp() override
    {
        ResetSessionForTest();
        std::error_code ec;
        // Ledger records outlive a session reset, so they are removed here; otherwise a print
        // delivered by an earlier test could still be found.
        fs::remove_all(LedgerDir(), ec);
        dir = TestEnv::MakeScratchDir("reconform-job");
    }
    void TearDown() override { ResetSessionForTest(); }

    // Start, job and landing as the window's frames run them; the standard
    // output of the landing.
    std::string RunFrames(const std::string& path)
    {
        // The first frame step takes the path and starts the job, and the second one lands the
        // result once the job has finished. Output is captured around the second step only, so
        // whatever the start or the job prints is not in the returned string. It needs the real
        // busy work, not RjHeldJob, since it expects busyRunning to be set.
        ui.pendingReconformPath = path;
        ReconformFrameStep();
        EXPECT_TRUE(ui.pendingReconformPath.empty());
        EXPECT_TRUE(ui.busyRunning.load());
        FinishBusyJobForTest();
        testing::internal::CaptureStdout();
        ReconformFrameStep();
        return testing::internal::GetCapturedStdout();
    }
};

// A delivered print's clips and its returned mix as AAFs that carry their
// audio inside them, the delivery's written where its ledger record points.
struct RjEmbedded {
    ReturnedSession::Print print;
    std::string returned;

    static std::vector<uint8_t> Bytes(const std::string& path)
    {
        const std::string b = TestEnv::ReadBytes(path);
        return std::vector<uint8_t>(b.begin(), b.end());
    }

    // One track of clips, each at its start with its own file's bytes.
    static void Write(const std::string& path, const std::vector<std::string>& names,
                      const std::vector<std::string>& files, const std::vector<int64_t>& starts, int64_t length)
    {
        AAFFixture::Builder b;
        std::vector<AAFFile::ObjectId> parts;
        int64_t at = 0;
        for (size_t k = 0; k < names.size(); k++) {
            const std::vector<uint8_t> wav = Bytes(files[k]);
            // Takes the file as a 44-byte header followed by mono 24-bit samples: 144044 bytes
            // give (144044 - 44) / 3 = 48000 samples. Another header size or sample format would
            // give a wrong length.
            const int64_t fileLength = (int64_t)(wav.size() - 44) / 3;
            const AAFFile::ObjectId src = b.Source(names[k], "PCMDescriptor", fileLength, {}, &wav, 1);
            const AAFFile::ObjectId m = b.Master(names[k], src, fileLength);
            // A sequence holds its parts end to end, so a gap before a clip has to be filled
            // explicitly. The starts must therefore ascend without overlapping: a clip that starts
            // before the end of the last one would simply follow it.
            if (starts[k] > at)
                parts.push_back(b.Filler(starts[k] - at));
            parts.push_back(b.Clip(length, m, 1, 0));
            at = starts[k] + length;
        }
        const AAFFile::ObjectId comp = b.Mob("CompositionMob", "Mix");
        b.Slot(comp, 1, "FX", {(int32_t)kRate, 1}, b.Sequence(parts));
        b.Write(path);
    }

    // Delivers a print with two events, then writes two AAFs from the same clip files: one over
    // the delivered session at the print's own starts, and one under "returned" with each start
    // shifted by move samples. With a move of kRate / 2 the mix comes back half a second later.
    // Any folder that returnedName passes through must already exist.
    RjEmbedded(const std::string& dir, unsigned number, const std::string& returnedName, int64_t move)
    {
        print = ReturnedSession::Deliver(dir + "/sent", number, {1.0, 3.0}, 1.0);
        std::vector<std::string> names, files;
        std::vector<int64_t> moved;
        for (const AafImportClip& c : print.delivered.clips) {
            names.push_back(c.clipName);
            files.push_back(c.path);
            moved.push_back(c.start + move);
        }
        Write(print.sessionPath, names, files, print.starts, print.length);
        fs::create_directories(dir + "/returned");
        returned = dir + "/returned/" + returnedName;
        Write(returned, names, files, moved, print.length);
    }
};

} // namespace

TEST_F(ReconformJob, TheProbeReadsTheStartOfTheFileOnly)
{
    const std::string header = "CHANNEL \tEVENT   \tCLIP NAME\tSTART TIME\tEND TIME\tDURATION\tSTATE\n";
    const std::string listing = "T R A C K  L I S T I N G\nTRACK NAME:\tFX\n" + header +
                                "1\t1\tDoor\t00:00:01:00\t00:00:02:00\t00:00:01:00\tUnmuted\n";
    struct Row {
        const char* what;
        std::string bytes;
        ReconformFileKind kind;
    };
    // A file that opens with SESSION NAME is a session text even without clips, but when the name
    // comes later the clip listing is needed too. Everything else falls to the AAF reader. Strings
    // that hold NULs are given their length, since a plain literal would be cut at the first one.
    const Row rows[] = {
        {"an AAF's compound file", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0'),
         ReconformFileKind::Aaf},
        {"a session text that gives no clip", "SESSION NAME:\tReel 1 Mix\nSAMPLE RATE:\t48000\n",
         ReconformFileKind::SessionText},
        {"a session text whose name comes later, with a clip", "\n\nSESSION NAME:\tReel 1\n" + listing,
         ReconformFileKind::SessionText},
        {"a session text whose name comes later, without clips", "\n\nSESSION NAME:\tReel 1\n",
         ReconformFileKind::Aaf},
        {"plain text", "Notes for the mix\nSESSION NAME is below\n", ReconformFileKind::Aaf},
        {"a name past the probe", std::string(70000, 'x') + "\nSESSION NAME:\tLate\n" + listing,
         ReconformFileKind::Aaf},
        {"UTF-16 text", std::string("S\0E\0S\0S\0I\0O\0N\0", 14), ReconformFileKind::Aaf},
        {"an empty file", "", ReconformFileKind::Aaf},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row reuses the same .txt name, so the answer can only come from the bytes and not
        // from the extension.
        const std::string path = dir + "/probe.txt";
        TestEnv::WriteBytes(path, row.bytes);
        EXPECT_EQ(ReconformProbe(path), row.kind);
    }
    // What is not a regular file goes to the AAF reader to say so; a FIFO
    // is never opened, so the probe does not block on it.
    EXPECT_EQ(ReconformProbe(dir + "/missing.aaf"), ReconformFileKind::Aaf);
    EXPECT_EQ(ReconformProbe(dir), ReconformFileKind::Aaf);
    ASSERT_EQ(::mkfifo((dir + "/fifo.aaf").c_str(), 0600), 0);
    EXPECT_EQ(ReconformProbe(dir + "/fifo.aaf"), ReconformFileKind::Aaf);

    // 500 MB files: an AAF stops at its first NUL, a text at the probe's end.
    const int64_t big = 500ll * 1000 * 1000;
    // The first file meets a NUL at its ninth byte. The second has none within the whole probe
    // length, so only the probe's own limit can stop the reading there.
    RjSparse(dir + "/big.aaf", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), big);
    RjSparse(dir + "/big.txt", std::string(ImportText::kBinaryProbeBytes, 'x'), big);
    int64_t was = RjBytesRead();
    EXPECT_EQ(ReconformProbe(dir + "/big.aaf"), ReconformFileKind::Aaf);
    // The count also includes the reading of /proc/self/io by the helper itself, so the bound
    // leaves some room above what the probe reads. It is still tiny beside 500 MB.
    EXPECT_LE(RjBytesRead() - was, 8192);
    was = RjBytesRead();
    EXPECT_EQ(ReconformProbe(dir + "/big.txt"), ReconformFileKind::Aaf);
    EXPECT_LE(RjBytesRead() - was, (int64_t)ImportText::kBinaryProbeBytes + 8192);
}

TEST_F(ReconformJob, MediaGoesToAFolderNamedAfterTheFileInsideTheApplicationData)
{
    const std::string media = GetAppDataDir() + "/Reconform Media/";
    ASSERT_FALSE(GetAppDataDir().empty());
    struct Row {
        const char* path;
        const char* folder;
    };
    // Only the last path component counts, and only its last extension is dropped. Leading dots
    // and dashes go, and a colon or backslash becomes an underscore. For "...aaf" the stem is
    // "..", which leaves nothing once the dots are gone, so the fallback name is used, as it is
    // for a path that ends in a slash.
    const Row rows[] = {
        {"/mix/Final Mix.aaf", "Final Mix"},
        {"/mix/Reel 1.session.txt", "Reel 1.session"},
        {"/mix/...aaf", "Returned session"},
        {"/mix/a/../b.aaf", "b"},
        {"/mix/-rf.aaf", "rf"},
        {"/mix/.hidden.aaf", "hidden"},
        {"/mix/a:b\\c.aaf", "a_b_c"},
        {"/mix/", "Returned session"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(ReconformMediaFolder(row.path), media + row.folder);
    }
    // Without a home folder, the system's temporary folder stands in.
    const std::string home = std::getenv("HOME");
    ::unsetenv("HOME");
    // The result is kept and HOME put back before anything is checked, so a failed expectation
    // can't leave later tests without a home folder.
    const std::string tmp = ReconformMediaFolder("/mix/Final Mix.aaf");
    ::setenv("HOME", home.c_str(), 1);
    std::error_code ec;
    EXPECT_EQ(tmp, fs::temp_directory_path(ec).string() + "/Reconform Media/Final Mix");
}

TEST_F(ReconformJob, EachReaderLandsWhatItRead)
{
    // With the job held, the test can check the label and the options of the start before any
    // reading is done.
    RjHeldJob held;
    // A text that is not a session-info export goes to the AAF reader.
    const std::string notes = dir + "/notes.txt";
    TestEnv::WriteBytes(notes, "Notes for the mix\n");
    g_reconformReady.store(true); // left from a landing that never came
    ui.pendingReconformPath = notes;
    ReconformFrameStep();
    EXPECT_TRUE(ui.pendingReconformPath.empty());
    EXPECT_EQ(held.starts, 1);
    EXPECT_EQ(held.label, "Reading AAF\u2026");
    EXPECT_FALSE(held.cancellable);
    EXPECT_FLOAT_EQ(held.progress, -1.0f);
    EXPECT_EQ(g_reconformName, "notes.txt");
    g_reconformPlan.items.resize(1); // what the job must clear first
    held.job();
    // The job itself sets this progress and the ready flag; landing is left to the next frame
    // step, which runs where the session may be changed.
    EXPECT_FLOAT_EQ(ui.busyProgress.load(), 0.6f);
    EXPECT_TRUE(g_reconformReady.load());
    testing::internal::CaptureStdout();
    ReconformFrameStep();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Reconform] could not open AAF: " + notes + "\n");
    EXPECT_EQ(ui.statusText, "Reconform: nothing importable (no clips found in the file - could not open AAF: " +
                                 notes + ")");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 10.0f);
    // A landing that imports nothing must not leave an undo step behind.
    EXPECT_TRUE(g_undoStack.empty());

    // A session-info export in bars|beats: the reader's reason, not the AAF's.
    const std::string bars = dir + "/Reel 1.txt";
    // The times are in bars and beats, so the reader counts the track but keeps no clip. The file
    // still opens with SESSION NAME, which is why the session reader is chosen and its reason is
    // the one shown.
    TestEnv::WriteBytes(bars, "SESSION NAME:\tReel 1\nSAMPLE RATE:\t48000.000000\nTIMECODE FORMAT:\t24 Frame\n\n"
                              "T R A C K  L I S T I N G\nTRACK NAME:\tFX\n"
                              "CHANNEL \tEVENT   \tCLIP NAME\tSTART TIME\tEND TIME\tDURATION\tSTATE\n"
                              "1\t1\tDoor\t  2| 1| 000\t  3| 1| 000\t  1| 0| 000\tUnmuted\n");
    ui.pendingReconformPath = bars;
    ReconformFrameStep();
    EXPECT_EQ(held.label, "Reading session info\u2026");
    held.job();
    testing::internal::CaptureStdout();
    ReconformFrameStep();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[Reconform] session info: clip times are not timecode - export the session info with Time Code as the "
              "time format\n"
              "[Reconform] session info: 1 track(s), 0 clip(s), 24 fps\n");
    EXPECT_EQ(ui.statusText, "Reconform: nothing importable (no clips found in the file - session info: clip times "
                             "are not timecode - export the session info with Time Code as the time format)");

    // A session text the whole-file reader refuses still says why.
    const std::string huge = dir + "/huge.txt";
    // One byte over the size limit makes the whole-file reader refuse. The run of x covers the
    // rest of the probe, so the probe finds no NUL and still calls it a session text. Most of the
    // file is a hole and takes hardly any disk space.
    RjSparse(huge, "SESSION NAME:\tHuge\n" + std::string(ImportText::kBinaryProbeBytes, 'x'),
             (int64_t)ImportText::kMaxFileBytes + 1);
    ui.pendingReconformPath = huge;
    ReconformFrameStep();
    EXPECT_EQ(held.label, "Reading session info\u2026");
    held.job();
    testing::internal::CaptureStdout();
    ReconformFrameStep();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ui.statusText, "Reconform: nothing importable (no clips found in the file - could not read session "
                             "info: " + huge + ")");
}

TEST_F(ReconformJob, ARequestWaitsForOtherWorkAndTheNewestWins)
{
    RjHeldJob held;
    struct Blocker {
        const char* what;
        // A reference, so storing through a Blocker, or through a copy of one, sets the real flag
        // in ui.
        std::atomic<bool>& flag;
    };
    const Blocker blockers[] = {{"a blocking job", ui.busyRunning}, {"an export", ui.exportRunning},
                                {"the picture analysis", ui.traceRunning}};
    for (const Blocker& b : blockers) {
        SCOPED_TRACE(b.what);
        b.flag.store(true);
        // There is one pending path and no queue: while the flag is set each frame step leaves the
        // path in place, and a later request overwrites it.
        ui.pendingReconformPath = dir + "/first.aaf";
        ReconformFrameStep();
        ui.pendingReconformPath = dir + "/second.aaf"; // a newer request replaces it
        ReconformFrameStep();
        EXPECT_EQ(held.starts, 0);
        EXPECT_EQ(ui.pendingReconformPath, dir + "/second.aaf");
        b.flag.store(false);
    }
    ReconformFrameStep();
    // Six requests were made, two for each blocker, yet one job starts, and it is for the newest
    // path.
    EXPECT_EQ(held.starts, 1);
    EXPECT_EQ(g_reconformName, "second.aaf");
    EXPECT_TRUE(ui.pendingReconformPath.empty());

    // A finished job lands only once nothing holds the session.
    held.job();
    ASSERT_TRUE(g_reconformReady.load());
    // While either flag is set the finished result has to stay ready, so that a later frame can
    // still land it. Only the step after both are cleared may take it and reset the ready flag.
    for (const Blocker& b : {blockers[0], blockers[1]}) {
        SCOPED_TRACE(b.what);
        b.flag.store(true);
        ReconformFrameStep();
        EXPECT_TRUE(g_reconformReady.load());
        b.flag.store(false);
    }
    testing::internal::CaptureStdout();
    ReconformFrameStep();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(g_reconformReady.load());
    EXPECT_EQ(ui.statusText,
              "Reconform: nothing importable (no clips found in the file - could not open AAF: " + dir + "/second.aaf)");
}

TEST_F(ReconformJob, AReconformWritesOnlyInsideItsMediaFolder)
{
    struct Row {
        const char* name;
        const char* folder;
    };
    const Row rows[] = {{"Final Mix.aaf", "Final Mix"}, {"...aaf", "Returned session"}, {"a/../b.aaf", "b"}};
    // Each row delivers under a number of its own, because the ledger folder is removed in SetUp
    // and not between rows.
    unsigned number = 150;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ResetSessionForTest();
        const std::string here = TestEnv::MakeScratchDir("reconform-media");
        // The name "a/../b.aaf" passes through this folder, and the system can resolve the path
        // only if it exists.
        fs::create_directories(here + "/returned/a");
        const RjEmbedded e(here, number++, row.name, kRate / 2);
        const std::string media = GetAppDataDir() + "/Reconform Media/" + row.folder;
        std::error_code ec;
        // Has to come before the snapshot: media left by an earlier run could otherwise pass for
        // unchanged files, and the counts of two would not be reached.
        fs::remove_all(media, ec);
        // Taken after both AAFs are written, so that what differs later was written by the
        // reconform and not by the delivery.
        const auto before = RjFiles({TestEnv::Home(), here});

        const std::string out = RunFrames(e.returned);
        SCOPED_TRACE(out);
        // The mix's essence in its folder, the delivery's in "Original".
        int mine = 0, original = 0;
        // The keys from RjFiles are canonical, so the prefix must be as well. The closing slash
        // keeps a sibling such as "Final Mix 2" from counting as inside.
        const std::string inside = fs::weakly_canonical(media).string() + "/";
        for (const auto& [path, stamp] : RjFiles({TestEnv::Home(), here})) {
            const auto was = before.find(path);
            // The same size and modification time mean the file was not touched; new and rewritten
            // files go on to the check.
            if (was != before.end() && was->second == stamp)
                continue;
            ASSERT_EQ(path.rfind(inside, 0), 0u) << path << " lies outside " << inside;
            (path.rfind(inside + "Original/", 0) == 0 ? original : mine)++;
        }
        // The print has two clips, and each AAF carries the audio of both, hence two files on
        // either side.
        EXPECT_EQ(mine, 2);
        EXPECT_EQ(original, 2);
        // Both events of the print back, half a second later.
        ASSERT_EQ(eng.events.size(), 2u) << ui.statusText;
        EXPECT_FLOAT_EQ(eng.events.View()[0].time, 1.5f);
        EXPECT_FLOAT_EQ(eng.events.View()[1].time, 3.5f);
        EXPECT_EQ(ui.statusText, "AAF: 2 event(s) restored, Undo reverses");
    }
}

TEST_F(ReconformJob, TheAudioThreadReadsLiveCurvesThroughStartJobAndLanding)
{
    // The session's events play from cached blocks that follow their
    // curves; the list is full, so the first new event moves it.
    for (int k = 0; k < 40; k++) {
        SyncEvent e;
        e.time = 0.5f * (float)k;
        e.duration = 0.5f;
        eng.events.push_back(e);
        ResultBlock r;
        // The index ties the block to the event just added, so results and events have to grow
        // together.
        r.eventIdx = k;
        r.startTime = e.time;
        r.duration = e.duration;
        eng.results.push_back(r);
    }
    eng.events.Edit().shrink_to_fit();
    // Needs the events and results in place, and runs after the shrink, which may itself move the
    // events and their curves.
    CacheBlocksFollowingCurves();

    // A returned mix of clips that trace to nothing: twenty Clip events.
    AafImportSession mix;
    mix.name = "Mix";
    mix.tracks = {"Foley"};
    // Twenty quarter-second clips, one starting each second, each with a seed of its own so that
    // no two share their audio. No print was delivered in this test, so there is nothing for them
    // to trace back to.
    for (int k = 0; k < 20; k++) {
        AafImportClip c;
        c.trackName = "Foley";
        c.clipName = "steps " + std::to_string(k) + ".wav";
        c.path = dir + "/" + c.clipName;
        ASSERT_TRUE(ReturnedAudio::Write(c.path, ReturnedAudio::Bursts(kRate / 4, 300 + (uint64_t)k)));
        c.start = kRate * k;
        c.length = kRate / 4;
        mix.clips.push_back(c);
    }
    ASSERT_TRUE(ReturnedSession::WriteAAF(dir + "/Mix.aaf", mix));

    StandInAudioThread audio;
    // Waiting for a pass before the start and after every stage makes sure the reading thread has
    // really run over the state each stage left.
    audio.WaitForPass();
    ui.pendingReconformPath = dir + "/Mix.aaf";
    ReconformFrameStep();
    audio.WaitForPass();
    FinishBusyJobForTest();
    audio.WaitForPass();
    testing::internal::CaptureStdout();
    ReconformFrameStep();
    testing::internal::GetCapturedStdout();
    audio.WaitForPass();
    // The thread is stopped before the events are looked at, so the checks below don't run beside
    // it.
    audio.Stop();
    EXPECT_EQ(ui.statusText, "AAF: 0 event(s) restored, 20 imported as clips (selected), Undo reverses");
    // The 40 events of the session plus the 20 imported clips.
    EXPECT_EQ(eng.events.size(), 60u);
    EXPECT_EQ(audio.bad.load(), 0);
    // Without this, a thread that never read a curve would also report nothing bad.
    EXPECT_GT(audio.curveReads.load(), 0);
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    for (const CachedAudio& b : mixer.blocks) {
        if (b.automation) {
            // Growing the event list can move the curves, so each cached block must point at the
            // data its event holds now. An address from before the landing would leave the audio
            // thread reading freed memory.
            EXPECT_EQ(b.automation, eng.events.View()[(size_t)b.eventIndex].intensity.data());
        }
    }
}
