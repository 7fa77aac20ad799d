// Scans of generated folders on the real scan and worker threads: totals,
// reuse of unchanged files, stops and checkpoints, worker counts, old library
// files and folders of unreadable files.
#include "library/AnalyzeAudioFile.h"
#include "library/LibraryFile.h"
#include "library/LibraryState.h"
#include "platform/Seams.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// While this is null the hook lets scans run to their end. These globals are atomic because the
// hook and the seams can be called from scan and worker threads while the test thread holds the
// other end.
std::atomic<LibraryState*> g_stopState{nullptr};
std::atomic<int32_t> g_stopAt{0};
std::atomic<unsigned> g_hw{8};
// Guards g_ids, which several workers may add to at the same moment.
std::mutex g_idsMutex;
std::set<std::thread::id> g_ids;
std::atomic<double> g_fakeNow{1000.0};

unsigned FakeHardware() { return g_hw.load(); }
// Each reading is a minute and a second after the last one.
double SteppingClock() { return g_fakeNow.fetch_add(61.0) + 61.0; }

// Runs on the thread that handled the file, which is why recording the current thread id shows who
// did the work. Clearing scanning is the stop request. The count is compared for equality, so the
// request is made at one exact file; tests that rely on it set g_hw to 1, so that no other worker
// is still finishing a file.
void OnFileProcessed(int32_t processed)
{
    {
        std::lock_guard<std::mutex> lock(g_idsMutex);
        g_ids.insert(std::this_thread::get_id());
    }
    LibraryState* st = g_stopState.load();
    if (st && processed == g_stopAt.load())
        st->scanning.store(false);
}

// Gives each test a new data folder and a sound folder named "Sounds", which decides the name of
// the library file. The hooks are process-wide, so they are installed in SetUp and removed in
// TearDown, which also runs after a failed assertion.
struct ScanFixture : ::testing::Test {
    LibraryState st;
    std::string folder;

    void SetUp() override
    {
        st.dataDir = TestEnv::MakeScratchDir("data");
        folder = TestEnv::MakeScratchDir("scan") + "/Sounds";
        fs::create_directories(folder);
        LibraryScan::g_fileProcessed = OnFileProcessed;
        Seams::g_hardwareThreads = FakeHardware;
        // Some tests change this global, so it is put back before each one.
        g_hw = 8;
        std::lock_guard<std::mutex> lock(g_idsMutex);
        g_ids.clear();
    }
    void TearDown() override
    {
        // The threads must end first: they may still call the hooks cleared below, and they use
        // st, which is destroyed after TearDown.
        st.StopWorkers();
        LibraryScan::g_fileProcessed = nullptr;
        Seams::g_hardwareThreads = nullptr;
        Seams::g_monoSeconds = nullptr;
        g_stopState = nullptr;
        g_stopAt = 0;
    }

    // Writes 4800 frames, 0.1 seconds at 48 kHz, which is the duration the tests look for later.
    // The content is WAV whatever extension rel carries, and missing parent folders are created.
    std::string WriteWav(const std::string& rel, double freq = 440.0)
    {
        WavFixture::Spec spec;
        spec.frames = 4800;
        spec.gen = WavFixture::Sine(freq, 48000.0);
        const std::string path = folder + "/" + rel;
        fs::create_directories(fs::path(path).parent_path());
        EXPECT_TRUE(WavFixture::Write(path, spec));
        return path;
    }

    // Runs one scan to its end on the real threads.
    void Scan(bool reanalyse = false)
    {
        st.StartScan(folder, true, -1, reanalyse);
        ASSERT_TRUE(st.scanWorker.Joinable());
        // After the join the outcome fields and the files on disk are final, but the new library
        // is still waiting; it enters st.libraries when the test calls PollPending.
        st.scanWorker.Join();
        EXPECT_FALSE(st.scanning.load());
    }

    // Same size and modification time, other bytes: only an analysis notices.
    static void ScrambleKeepingTime(const std::string& path)
    {
        // The time is read before the write, which would change it, and put back afterwards. The
        // new bytes are no audio format, so a file that does get analysed shows up in
        // unreadableFiles.
        const auto when = fs::last_write_time(path);
        const std::string bytes(fs::file_size(path), 'x');
        ASSERT_TRUE(TestEnv::WriteBytes(path, bytes));
        fs::last_write_time(path, when);
    }

    std::string LibFile() const { return st.dataDir + "/Sounds.twlib"; }
};

TEST_F(ScanFixture, ScanTakesSupportedFilesAndRescanReusesUnchanged)
{
    const std::string a = WriteWav("a.wav", 300.0);
    const std::string b = WriteWav("b.wav", 500.0);
    const std::string c = WriteWav("C.WAV", 700.0);
    const std::string d = WriteWav("sub/d.wav", 900.0);
    // The MP3 is there to be ignored. It needs ffmpeg, so the test goes on without it and the
    // expected totals are the same either way.
    bool mp3 = false;
    if (TestShell::HaveTool("ffmpeg")) {
        const std::string cmd = "ffmpeg -loglevel error -y -i '" + a + "' '" + folder + "/e.mp3'";
        mp3 = TestShell::Status(cmd) == 0 && fs::exists(folder + "/e.mp3");
    }

    Scan();
    // The upper-case extension and the subfolder both count, which makes four; the MP3, if
    // present, does not.
    EXPECT_EQ(st.scanTotal.load(), 4);
    EXPECT_EQ(st.scanDone.load(), 4);
    EXPECT_FLOAT_EQ(st.scanProgress.load(), 1.0f);
    EXPECT_STREQ(st.scanMessage, "");
    EXPECT_TRUE(st.unreadableFiles.empty());
    EXPECT_STREQ(st.scanFolderLabel, fs::path(folder).filename().c_str());
    ASSERT_TRUE(fs::exists(LibFile()));
    // The checkpoint is removed once the finished library has been written.
    EXPECT_FALSE(fs::exists(LibFile() + ".scanning"));

    st.PollPending(0.0);
    ASSERT_EQ(st.libraries.size(), 1u);
    ASSERT_EQ(st.mergedScans.size(), 1u);
    EXPECT_EQ(st.mergedScans[0].first, "Sounds");
    EXPECT_EQ(st.mergedScans[0].second, 4);
    const SFXLibrary& lib = st.libraries[0];
    ASSERT_EQ(lib.files.size(), 4u);
    // Byte order: upper case sorts first.
    EXPECT_EQ(lib.files[0].path, c);
    EXPECT_EQ(lib.files[1].path, a);
    EXPECT_EQ(lib.files[2].path, b);
    EXPECT_EQ(lib.files[3].path, d);
    EXPECT_GT(lib.scanned, 0);

    // Every file now unreadable but unchanged by size and time: nothing is opened.
    for (const std::string& p : {a, b, c, d})
        ScrambleKeepingTime(p);
    Scan();
    // An empty list proves that the records were reused, since opening any of the scrambled files
    // would have failed.
    EXPECT_TRUE(st.unreadableFiles.empty());
    st.PollPending(0.0);
    ASSERT_EQ(st.libraries.size(), 1u);
    ASSERT_EQ(st.libraries[0].files.size(), 4u);
    for (const AudioFileInfo& f : st.libraries[0].files)
        EXPECT_NEAR(f.duration, 0.1f, 1e-4f) << f.path;

    // A new modification time alone makes that one file analysed again.
    fs::last_write_time(b, fs::last_write_time(b) + std::chrono::seconds(10));
    Scan();
    // b.wav has been scrambled since the second scan, but only now does its changed time lead to a
    // new analysis. That fails, and the file leaves the library, so three remain.
    ASSERT_EQ(st.unreadableFiles.size(), 1u);
    EXPECT_EQ(st.unreadableFiles[0], "b.wav");
    st.PollPending(0.0);
    ASSERT_EQ(st.libraries.size(), 1u);
    EXPECT_EQ(st.libraries[0].files.size(), 3u);

    // Asked to re-analyse, every scrambled file is read again and fails.
    Scan(true);
    // b.wav is counted again: it has no record any more, but it is still in the folder.
    EXPECT_EQ(st.unreadableFiles.size(), 4u);
    // Placed last so that the other checks have already run; the skip just reports that the MP3
    // case was not covered.
    if (!mp3)
        GTEST_SKIP() << "ffmpeg could not make an MP3; the MP3 file was not part of the tree";
}

TEST_F(ScanFixture, RecordWithoutTimeIsAlwaysAnalysed)
{
    const std::string a = WriteWav("a.wav");
    Scan();
    st.PollPending(0.0);
    ASSERT_EQ(st.libraries.size(), 1u);
    // This is a copy, so the altered values reach the scan only through the saved file. A duration
    // of 42 would survive if the record were reused, although size and path still match; the time
    // of 0 has to prevent that.
    SFXLibrary stored = st.libraries[0];
    stored.files[0].mtime = 0;
    stored.files[0].duration = 42.0f;
    ASSERT_TRUE(SaveLibrary(stored, LibFile()));
    Scan();
    st.PollPending(0.0);
    EXPECT_NEAR(st.libraries[0].files[0].duration, 0.1f, 1e-4f);
}

TEST_F(ScanFixture, StoppedScanKeepsCheckpointAndNextScanResumes)
{
    g_hw = 1; // one worker on the scan thread: files finish in path order
    std::vector<std::string> paths;
    for (int i = 0; i < 6; i++)
        paths.push_back(WriteWav("f" + std::to_string(i) + ".wav", 200.0 + 100.0 * i));
    g_stopState = &st;
    g_stopAt = 3;
    Scan();
    EXPECT_STREQ(st.scanMessage, "Scan stopped after 3 of 6 files - library not added. Scan again to resume.");
    st.PollPending(0.0);
    // A first scan that is stopped leaves neither a library nor an index file, just the checkpoint
    // with the three finished records.
    EXPECT_TRUE(st.libraries.empty());
    EXPECT_FALSE(fs::exists(LibFile()));
    SFXLibrary cp;
    ASSERT_TRUE(LoadLibrary(LibFile() + ".scanning", cp));
    ASSERT_EQ(cp.files.size(), 3u);
    EXPECT_EQ(cp.folder, folder);

    // The finished files come from the checkpoint, not from a new analysis.
    for (int i = 0; i < 3; i++)
        ScrambleKeepingTime(paths[i]);
    // With the stop removed this scan runs to its end. f0 to f2 are scrambled and would be
    // reported as unreadable if they were analysed again; f3 to f5 are analysed now.
    g_stopState = nullptr;
    Scan();
    EXPECT_STREQ(st.scanMessage, "");
    EXPECT_TRUE(st.unreadableFiles.empty());
    st.PollPending(0.0);
    ASSERT_EQ(st.libraries.size(), 1u);
    EXPECT_EQ(st.libraries[0].files.size(), 6u);
    EXPECT_FALSE(fs::exists(LibFile() + ".scanning"));

    // With an index on disk, a stop keeps it.
    g_stopState = &st;
    // f0.wav is still scrambled, so the one file counted here could not be read: the number in the
    // message is of files handled, not of files added.
    g_stopAt = 1;
    Scan(true);
    EXPECT_STREQ(st.scanMessage, "Scan stopped after 1 of 6 files - previous index kept. Rescan to resume.");
    EXPECT_TRUE(fs::exists(LibFile()));
}

TEST_F(ScanFixture, CheckpointWrittenOncePerMinuteOfClock)
{
    g_hw = 1;
    for (int i = 0; i < 4; i++)
        WriteWav("f" + std::to_string(i) + ".wav");
    Seams::g_monoSeconds = SteppingClock;
    // The lambda below captures nothing, so whatever it shares with the test has to be static.
    // s_cp is set before the scan starts and only read by the hook.
    static std::atomic<size_t> s_seen{0};
    static std::string s_cp;
    s_cp = LibFile() + ".scanning";
    // Takes the place of OnFileProcessed for this test; TearDown clears it.
    LibraryScan::g_fileProcessed = [](int32_t processed) {
        // The hook for file 3 comes before any checkpoint that includes that file, so the one on
        // disk holds files 1 and 2. With a single worker the count and the order are fixed.
        if (processed == 3) {
            SFXLibrary cp;
            s_seen = LoadLibrary(s_cp, cp) ? cp.files.size() : 0;
        }
    };
    Scan();
    // Each clock reading is past the minute: after files 1 and 2 a checkpoint each.
    EXPECT_EQ(s_seen.load(), 2u);
    EXPECT_FALSE(fs::exists(s_cp));
    st.PollPending(0.0);
    ASSERT_EQ(st.libraries.size(), 1u);
}

TEST_F(ScanFixture, OldSchemaLibraryKeepsSettingsAndReanalyses)
{
    const std::string a = WriteWav("a.wav");
    // The file has settings but no file records, so the values checked at the end can only have
    // been carried over from this header.
    const std::string text = "# Tarnwell SFX Library v10\n# folder: " + folder +
                             "\n# files: 0\n# paletteInterpret: 2\n# mmDisableGrouping: 1\n# previousName: Older\n";
    ASSERT_TRUE(TestEnv::WriteBytes(LibFile(), text));
    st.LoadAll(); // as at start-up: the folder's library is known by name
    ASSERT_EQ(st.libraries.size(), 1u);
    // The capture covers the whole process and so catches what the scan thread prints. It starts
    // right before the scan and is read straight after, so that output from the checks is not
    // swallowed.
    testing::internal::CaptureStdout();
    Scan();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Library] Sounds was written by schema v10 (current v11) - re-analysing every file.\n"),
              std::string::npos)
        << out;
    st.PollPending(0.0);
    ASSERT_EQ(st.libraries.size(), 1u);
    const SFXLibrary& lib = st.libraries[0];
    // Settings of the library survive the change of schema; the per-file results are made anew.
    EXPECT_EQ(lib.paletteInterpret, 2);
    EXPECT_TRUE(lib.mmDisableGrouping);
    ASSERT_EQ(lib.previousNames.size(), 1u);
    EXPECT_EQ(lib.previousNames[0], "Older");
    ASSERT_EQ(lib.files.size(), 1u);
    EXPECT_NEAR(lib.files[0].duration, 0.1f, 1e-4f);
}

TEST_F(ScanFixture, FolderOfUnreadableFilesAddsNothing)
{
    // Three ways to be unreadable: a bare tag of four bytes, a block of zeros under an AIFF name,
    // and a WAV cut to 60 bytes, far too few for its 4800 frames.
    ASSERT_TRUE(TestEnv::WriteBytes(folder + "/one.wav", "RIFF"));
    ASSERT_TRUE(TestEnv::WriteBytes(folder + "/two.aiff", std::string(5000, '\0')));
    WavFixture::Spec truncated;
    truncated.frames = 4800;
    truncated.truncateData = true;
    truncated.gen = WavFixture::Sine(440.0, 48000.0);
    std::string bytes = WavFixture::Build(truncated);
    bytes.resize(60);
    ASSERT_TRUE(TestEnv::WriteBytes(folder + "/three.wav", bytes));
    Scan();
    EXPECT_EQ(st.scanTotal.load(), 3);
    // Unreadable files do not count as an interrupted scan, so the message stays empty and the
    // names are listed instead.
    EXPECT_STREQ(st.scanMessage, "");
    // Compared as a set because three files may be spread over several workers and finish in any
    // order.
    std::set<std::string> names(st.unreadableFiles.begin(), st.unreadableFiles.end());
    EXPECT_EQ(names, (std::set<std::string>{"one.wav", "two.aiff", "three.wav"}));
    st.PollPending(0.0);
    EXPECT_TRUE(st.libraries.empty());
    EXPECT_TRUE(st.mergedScans.empty());
    EXPECT_FALSE(fs::exists(LibFile()));
}

TEST_F(ScanFixture, MissingFolderAndEmptyFolder)
{
    const std::string gone = folder + "/nothing-here";
    st.StartScan(gone, true, -1, false);
    st.scanWorker.Join();
    // Only the start and the end of the message are checked, since the reason in between is not
    // fixed here; rfind with position 0 tests for a prefix.
    EXPECT_EQ(std::string(st.scanMessage).rfind("Scan interrupted: ", 0), 0u) << st.scanMessage;
    EXPECT_NE(std::string(st.scanMessage).find(" - nothing was changed"), std::string::npos);

    // The content is a valid WAV, so a total of 0 shows that files are picked by extension and not
    // by what they hold.
    WriteWav("notes.txt");
    Scan();
    EXPECT_STREQ(st.scanMessage, "");
    EXPECT_EQ(st.scanTotal.load(), 0);
    st.PollPending(0.0);
    EXPECT_TRUE(st.libraries.empty());
}

TEST_F(ScanFixture, WorkerCountFollowsHardware)
{
    // The expected count is the smallest of hardware threads, limit and files. Two zeros are
    // special: unknown hardware counts as 4, as in {0, 16, 100, 4}, and a limit of 0 sets no cap,
    // so {8, 0, 100} gives 8.
    struct Case {
        unsigned hw;
        int32_t limit;
        int32_t files;
        int expected;
    };
    const Case cases[] = {
        {32, 16, 100, 16}, {8, 16, 100, 8}, {0, 16, 100, 4}, {8, 16, 3, 3},
        {8, 16, 1, 1},     {8, 0, 100, 8},  {8, 2, 100, 2},  {1, 16, 100, 1},
    };
    for (const Case& c : cases) {
        g_hw = c.hw;
        st.scanThreads = c.limit;
        EXPECT_EQ(st.ScanWorkerCount(c.files), c.expected) << c.hw << " " << c.limit << " " << c.files;
    }
    // The last case left a limit of 16 as well, but the scans below should not depend on the order
    // of the table.
    st.scanThreads = 16;

    // A single file is analysed on the scan thread itself.
    g_hw = 8;
    WriteWav("only.wav");
    st.StartScan(folder, true, -1, false);
    const std::thread::id scanId = st.scanWorker.ThreadId();
    st.scanWorker.Join();
    {
        std::lock_guard<std::mutex> lock(g_idsMutex);
        EXPECT_EQ(g_ids, std::set<std::thread::id>{scanId});
        // Emptied so that the second scan is judged by its own threads alone.
        g_ids.clear();
    }
    // Several files go to worker threads.
    for (int i = 0; i < 5; i++)
        WriteWav("w" + std::to_string(i) + ".wav");
    // Re-analysis is requested so that only.wav, already indexed by the first scan, is read again
    // along with the five new files.
    st.StartScan(folder, true, -1, true);
    const std::thread::id scanId2 = st.scanWorker.ThreadId();
    st.scanWorker.Join();
    std::lock_guard<std::mutex> lock(g_idsMutex);
    EXPECT_FALSE(g_ids.empty());
    // The scan thread handled no file itself once there were several workers.
    EXPECT_EQ(g_ids.count(scanId2), 0u);
}

TEST(LibraryScanExt, SupportedExtensions)
{
    // The extension must include its dot and match as a whole, in any letter case: "wav" and
    // ".wave" are both refused. The compressed formats in the second list are refused too, which
    // is why the MP3 in the rescan test never adds to the total.
    for (const char* e : {".wav", ".WAV", ".Aiff", ".aif", ".caf", ".w64", ".rf64", ".snd", ".au", ".raw", ".sd2",
                          ".paf", ".iff", ".svx"})
        EXPECT_TRUE(IsSupportedAudioExt(e)) << e;
    for (const char* e : {".mp3", ".flac", ".ogg", "wav", "", ".wave", ".txt"})
        EXPECT_FALSE(IsSupportedAudioExt(e)) << e;
}

} // namespace
