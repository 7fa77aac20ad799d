// Variations and bounces of a small cast session over a generated library
// of UCS-named files, read back by the outside readers.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/ClipWaveform.h"
#include "documents/EventPreset.h"
#include "documents/presets/LedgerStore.h"
#include "export/BounceJob.h"
#include "export/DeliveryWav.h"
#include "export/ExportVariations.h"
#include "library/LibraryState.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/JsonValue.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"
#include "tests/export/CastAirSession.h"
#include "tests/export/delivery/DeliveryWavSupport.h"
#include "tests/export/delivery/LoudnessOracle.h"
#include "tests/support/SeamPins.h"
#include "tests/support/SyntheticLibrary.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/TestShell.h"
#include "tests/support/WavChunks.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <sndfile.h>

namespace {

bool Has(const std::string& out, const std::string& what) { return out.find(what) != std::string::npos; }

// What a session's results are, for "unchanged" checks.
std::string ResultsKey()
{
    // Results are joined in order, so a reordering counts as a change too. Times go through
    // std::to_string, which keeps six decimals, and fields not listed here are not compared.
    std::string k;
    for (const ResultBlock& r : eng.results)
        k += std::to_string(r.uid) + "|" + r.filepath + "|" + std::to_string(r.startTime) + "|" +
             std::to_string(r.duration) + "|" + std::to_string(r.eventIdx) + ";";
    return k;
}

// Names of the .wav files directly in dir, without its subfolders. They are sorted because a
// directory is listed in no fixed order; with zero-padded numbers, name order is then take order.
std::vector<std::string> WavsIn(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".wav")
            out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The bytes of the data chunk alone, so audio can be compared while the other chunks differ. The 8
// bytes skipped are the chunk's ID and size fields. Without a data chunk the result is empty.
std::string DataOf(const std::string& path)
{
    const std::string b = TestEnv::ReadBytes(path);
    const WavChunks::Walk w = WavChunks::Read(b);
    const WavChunks::Chunk* d = w.Find("data");
    return d ? b.substr((size_t)d->offset + 8, (size_t)d->size) : std::string();
}

// The ledger's rows for files in folder (the ledger outlives a test when
// tests share a process).
std::vector<PrintIndexRow> RowsIn(const std::string& folder)
{
    // The slash added to the folder keeps a sibling out: rows of "/t/var10" would otherwise match
    // "/t/var1".
    std::vector<PrintIndexRow> rows, out;
    LedgerLoadIndex(rows);
    for (const PrintIndexRow& r : rows)
        if (r.outputPath.rfind(folder + "/", 0) == 0)
            out.push_back(r);
    return out;
}

// Gives each test a freshly cast session under pinned clocks and a known set of export settings in
// the global ui. Tests change the settings they are about, call Run, then read the folder, the ui
// results and the ledger rows.
struct VariationsRun : ::testing::Test {
    SeamPins::Clocks clocks{1700000000.0};
    std::string lib = TestEnv::MakeScratchDir("varlib");

    void SetUp() override
    {
        ResetSessionForTest();
        CastAirSession::Make(lib);
        // The takes are made from events 0 and 1, the same two LoopTakesSpanTheEvents measures.
        ui.varSelection = {0, 1};
        snprintf(ui.varName, sizeof(ui.varName), "gusts");
        ui.varCount = 3;
        ui.varChannels = 2;
        ui.varSampleRate = 48000;
        ui.varBitDepth = 24;
        // Style 1 names files from the UCS category, style 0 from the typed name. Tests that
        // compare whole file names switch to 0.
        ui.varNameStyle = 1;
        ui.varNormalize = true;
        ui.varNormalizeDb = -3;
        // Off by default, so that file names can be predicted to the last character.
        ui.embedPrintToken = false;
        ui.confidentialDelivery = false;
    }
    // The hook and the cancel flag are globals which the cancel test sets. Left set, they would
    // stop the runs of later tests in the same process.
    void TearDown() override
    {
        g_wavBlockHook = nullptr;
        ui.busyCancel.store(false);
    }
    // Points ui.varOutputFolder at a scratch folder, runs the export on the calling thread and
    // returns the sorted takes. A second call replaces the folder in ui, so a test that still
    // needs the first must keep a copy.
    std::vector<std::string> Run(const std::string& hint)
    {
        ui.varOutputFolder = TestEnv::MakeScratchDir(hint);
        RunExportVariations();
        return WavsIn(ui.varOutputFolder);
    }
};

TEST_F(VariationsRun, TakesAreWrittenRecordedAndLeaveTheSessionAlone)
{
    // With nothing cast, the "unchanged" comparison below would only compare two empty strings.
    ASSERT_FALSE(eng.results.empty()) << "the library cast nothing";
    const std::string before = ResultsKey();
    const std::vector<std::string> files = Run("var1");
    EXPECT_EQ(ResultsKey(), before) << "the session's results are as they were";
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(ui.varWrittenCount, 3);
    EXPECT_EQ(ui.varFirstPath, ui.varOutputFolder + "/" + files[0]);
    for (int k = 1; k <= 3; k++) {
        // Takes count from 1 and the sorted list from 0, so take k is found at k - 1.
        const std::string& f = files[(size_t)k - 1];
        EXPECT_EQ(f.rfind("AIRBlow_", 0), 0u) << f;
        EXPECT_TRUE(Has(f, "_TW_0" + std::to_string(k) + ".wav")) << f;
    }

    // One record per take, each its own print.
    const std::vector<PrintIndexRow> rows = RowsIn(ui.varOutputFolder);
    ASSERT_EQ(rows.size(), 3u);
    std::set<std::string> ids;
    for (const PrintIndexRow& r : rows) {
        ids.insert(r.printId);
        EXPECT_EQ(r.operation, "variation");
        EXPECT_EQ(r.channels, 2);
        std::string text;
        // The index row holds the record's path relative to the ledger folder. The depth and
        // layout are read from that record.
        ASSERT_TRUE(Files::ReadFile(LedgerDir() + "/" + r.recordPath, text, 1 << 24));
        const JsonValue rec = ParseJsonDocument(text);
        EXPECT_EQ(rec["bitDepth"].NumberOr(0), 24) << "the depth written, not the setting";
        EXPECT_EQ(rec["channelLayout"].TextOr(std::string()), "stereo");
    }
    // A set drops duplicates, so three entries mean that no two takes share a print ID.
    EXPECT_EQ(ids.size(), 3u);

    // The outside readers look at the second take. A missing tool skips the rest of the test, but
    // only after the session, names and ledger have been checked.
    const std::string p = ui.varOutputFolder + "/" + files[1];
    for (const char* tool : {"sndfile-info", "ffprobe", "mediainfo", "sox", "python3"})
        if (!TestShell::HaveTool(tool))
            GTEST_SKIP() << tool << " not installed";
    EXPECT_TRUE(Has(TestShell::Run("sndfile-info '" + p + "'"), "Channels      : 2")) << p;
    EXPECT_TRUE(Has(TestShell::Run("ffprobe -v error -show_streams '" + p + "'"), "channels=2"));
    EXPECT_TRUE(Has(TestShell::Run("mediainfo '" + p + "'"), "24 bits"));
    EXPECT_TRUE(Has(TestShell::Run("sox --i -b '" + p + "'"), "24"));
    const auto m = DeliveryTest::Check(p);
    EXPECT_EQ(DeliveryTest::First(m, "fmt.bits"), "24");
    EXPECT_EQ(DeliveryTest::First(m, "bext.version"), "1");
    EXPECT_EQ(DeliveryTest::First(m, "bext.description").rfind("Tarnwell variation, AIRBlow", 0), 0u);
    // The iXML parses, with the USER fields and both embedded elements.
    const std::string py =
        "import sys,struct,xml.etree.ElementTree as E\n"
        "b=open(sys.argv[1],'rb').read();p=12\n"
        "while p+8<=len(b):\n"
        " i=b[p:p+4];n=struct.unpack_from('<I',b,p+4)[0]\n"
        " if i==b'iXML':\n"
        "  r=E.fromstring(b[p+8:p+8+n].rstrip(b'\\0'));u=r.find('USER')\n"
        "  print(u.find('CatID').text,u.find('Category').text,u.find('SubCategory').text,"
        "r.find('TARNWELL_RECIPE') is not None,r.find('TARNWELL_MANIFEST') is not None)\n"
        " p+=8+n+(n&1)\n";
    // The script walks the chunks from byte 12, past "RIFF", the size and "WAVE". It steps by 8 +
    // n + (n&1), since odd chunks carry a pad byte: a chunk of 5 bytes takes 14. It prints only
    // when it meets an iXML chunk, so a file without one fails the comparison below.
    const std::string script = ui.varOutputFolder + "/../ixml.py";
    ASSERT_TRUE(TestEnv::WriteBytes(script, py));
    EXPECT_EQ(TestShell::Run("python3 '" + script + "' '" + p + "'"), "AIRBlow AIR BLOW True True\n");
    // Normalised to -3 dBFS.
    SF_INFO info{};
    SNDFILE* sf = sf_open(p.c_str(), SFM_READ, &info);
    ASSERT_TRUE(sf);
    // libsndfile counts a frame as one sample per channel, so the interleaved buffer needs frames
    // * channels floats.
    std::vector<float> s((size_t)(info.frames * info.channels));
    sf_readf_float(sf, s.data(), info.frames);
    sf_close(sf);
    float peak = 0.0f;
    for (float v : s)
        peak = std::max(peak, std::fabs(v));
    // -3 dB is about 0.708 of full scale. The tolerance is two steps of 24-bit audio, about
    // 0.00000024, which leaves room for rounding on the way through the file.
    EXPECT_NEAR(peak, std::pow(10.0f, -3.0f / 20.0f), 1.0f / 8388608.0f * 2.0f);
}

TEST_F(VariationsRun, PinnedSeamsGiveTheSameTakesAndCancelKeepsTheTakeUnderWay)
{
    ASSERT_FALSE(eng.results.empty());
    ui.varNameStyle = 0;
    const std::vector<std::string> a = Run("runa");
    // Kept because the next Run points ui.varOutputFolder elsewhere.
    const std::string dirA = ui.varOutputFolder;
    const std::vector<std::string> b = Run("runb");
    ASSERT_EQ(a, b);
    ASSERT_EQ(a, (std::vector<std::string>{"gusts_01.wav", "gusts_02.wav", "gusts_03.wav"}));
    for (const std::string& f : a)
        EXPECT_TRUE(DataOf(dirA + "/" + f) == DataOf(ui.varOutputFolder + "/" + f)) << f;

    // Cancelled while take 2 is written: takes 1 and 2 stay, 3 never starts.
    g_wavBlockHook = [](int64_t) {
        // One take of three is 0.333 of the run, so a threshold of 0.3 lets the first take pass
        // and trips during the second.
        if (ui.busyProgress.load() > 0.3f)
            ui.busyCancel.store(true);
    };
    // The runs above leave their progress behind. A stale value over 0.3 would make the hook
    // cancel during the first take.
    ui.busyProgress.store(0.0f);
    EXPECT_EQ(Run("cancel"), (std::vector<std::string>{"gusts_01.wav", "gusts_02.wav"}));
    EXPECT_EQ(ui.varWrittenCount, 2);
}

TEST_F(VariationsRun, NothingAskedWritesNothing)
{
    // The fixture's name style 1 is still on, so an empty typed name stops the run even where
    // files are named from the category.
    ui.varName[0] = 0;
    EXPECT_TRUE(Run("noname").empty());
    EXPECT_EQ(ui.varWrittenCount, 0);
    EXPECT_TRUE(ui.varFirstPath.empty());
}

// The print token goes into names only outside confidential delivery; the
// record gives the depth and layout written.
TEST_F(VariationsRun, TokensLayoutsAndDepthsOfTheFilesWritten)
{
    ASSERT_FALSE(eng.results.empty());
    ui.varNameStyle = 0;
    ui.varCount = 1;
    // channels and bits are what is asked for, fileChannels and depth what must be written. They
    // part in one case: 32 bits asked gives a 24-bit file, and the record has to say 24.
    struct Case {
        int channels, bits;
        bool token, confidential;
        int fileChannels, depth;
        const char* layout;
        const char* mask; // fmt.mask as the checker reads it
    } cases[] = {
        {1, 16, true, false, 1, 16, "mono", "<none>"},
        {2, 32, true, true, 2, 24, "stereo", "<none>"},
        {6, 24, false, false, 6, 24, "5.1", "63"},
        {8, 16, false, false, 8, 16, "7.1", "1599"},
        {4, 24, false, false, 4, 24, "AmbiX", "<none>"},
        {12, 24, false, false, 12, 24, "7.1.4", "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        ui.varChannels = c.channels;
        ui.varBitDepth = c.bits;
        ui.embedPrintToken = c.token;
        ui.confidentialDelivery = c.confidential;
        const std::vector<std::string> files = Run("forms");
        ASSERT_EQ(files.size(), 1u);
        const std::string& f = files[0];
        // The token's eight characters are not known beforehand, so the name is checked by its
        // start and its length, 24 bytes. With confidential delivery on, the plain name is wanted
        // even though the token is switched on.
        if (c.token && !c.confidential) {
            ASSERT_EQ(f.size(), std::string("gusts_01 ~TW12345678.wav").size()) << f;
            EXPECT_EQ(f.rfind("gusts_01 ~TW", 0), 0u) << f;
        } else {
            EXPECT_EQ(f, "gusts_01.wav");
        }
        const std::vector<PrintIndexRow> rows = RowsIn(ui.varOutputFolder);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].channels, c.fileChannels);
        std::string text;
        ASSERT_TRUE(Files::ReadFile(LedgerDir() + "/" + rows[0].recordPath, text, 1 << 24));
        const JsonValue rec = ParseJsonDocument(text);
        EXPECT_EQ(rec["bitDepth"].NumberOr(0), c.depth);
        EXPECT_EQ(rec["channelLayout"].TextOr(std::string()), c.layout);
        // Only the file check needs python3. Going on to the next case, instead of skipping the
        // test, keeps the name and ledger checks for the remaining layouts.
        if (!TestShell::HaveTool("python3"))
            continue;
        const auto m = DeliveryTest::Check(ui.varOutputFolder + "/" + f);
        EXPECT_EQ(DeliveryTest::First(m, "fmt.channels"), std::to_string(c.fileChannels));
        EXPECT_EQ(DeliveryTest::First(m, "fmt.bits"), std::to_string(c.depth));
        EXPECT_EQ(DeliveryTest::First(m, "fmt.mask"), c.mask);
    }
}

// A loop take is as long as the events' span, with one loop over all of it.
TEST_F(VariationsRun, LoopTakesSpanTheEvents)
{
    ASSERT_FALSE(eng.results.empty());
    if (!TestShell::HaveTool("python3"))
        GTEST_SKIP() << "python3 not installed";
    ui.varNameStyle = 0;
    ui.varCount = 1;
    ui.varLoop = true;
    const std::vector<std::string> files = Run("loop");
    ASSERT_EQ(files, std::vector<std::string>{"gusts_loop_01.wav"});
    double a = 1e9, b = -1e9;
    for (int i : {0, 1}) {
        // An event starts syncOffset before its time and lasts for its duration. The span runs
        // from the earliest start to the latest end of the two selected events.
        const SyncEvent& ev = eng.events[(size_t)i];
        a = std::min(a, (double)ev.time - ev.syncOffset);
        b = std::max(b, (double)ev.time - ev.syncOffset + ev.duration);
    }
    // A start before zero is taken as zero, and the span is rounded to whole frames. A span of 2.5
    // s gives 120000 frames, hence 720000 bytes of stereo 24-bit audio and a loop from 0 to
    // 119999.
    const int64_t p = std::llround((b - std::max(a, 0.0)) * 48000.0);
    const auto m = DeliveryTest::Check(ui.varOutputFolder + "/" + files[0]);
    EXPECT_EQ(DeliveryTest::First(m, "data.bytes"), std::to_string(p * 2 * 3));
    EXPECT_EQ(DeliveryTest::First(m, "smpl.loop0"), "0 0 " + std::to_string(p - 1));
    // SetUp does not set this flag among its settings, so it is put back here.
    ui.varLoop = false;
}

// A long folder: names that fit are written each under its own number; a
// name that would be cut is refused before anything is rendered.
TEST_F(VariationsRun, ATakeNameThatDoesNotFitIsRefusedBeforeRendering)
{
    ASSERT_FALSE(eng.results.empty());
    ui.varNameStyle = 0;
    std::string folder = TestEnv::MakeScratchDir("long");
    // Components of 61 bytes, slash included, bring the path to at least 330, and the last one
    // fills it up to exactly 400. Built in parts, no single folder name gets longer than file
    // systems usually allow.
    while (folder.size() < 330)
        folder += "/" + std::string(60, 'd');
    folder += "/" + std::string(400 - folder.size() - 1, 'e');
    ASSERT_TRUE(Files::MakeDirs(folder));
    ui.varOutputFolder = folder;

    // 400 bytes of folder, a slash and the 12 of "gusts_01.wav" make 413, within the 511 allowed.
    RunExportVariations();
    const std::vector<std::string> fits = WavsIn(folder);
    EXPECT_EQ(fits, (std::vector<std::string>{"gusts_01.wav", "gusts_02.wav", "gusts_03.wav"}));
    EXPECT_EQ(ui.varWrittenCount, 3);
    EXPECT_TRUE(ui.varRefusal.empty());
    for (const std::string& f : fits)
        std::filesystem::remove(folder + "/" + f);
    // Deleting the files leaves their ledger rows. These three are the baseline that shows the
    // refused run added none.
    const size_t rows = RowsIn(folder).size();
    EXPECT_EQ(rows, 3u);

    // 400 + 1 + 120 + 7 for "_01.wav" makes 528, over the limit. In this folder 104 letters would
    // already be one too many.
    snprintf(ui.varName, sizeof(ui.varName), "%s", std::string(120, 'n').c_str());
    testing::internal::CaptureStdout();
    RunExportVariations();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(WavsIn(folder).empty());
    // The parent folder is searched as well, in case a shortened path put a file one level up.
    EXPECT_TRUE(WavsIn(Files::DirName(folder)).empty());
    EXPECT_EQ(ui.varWrittenCount, 0);
    EXPECT_TRUE(ui.varFirstPath.empty());
    EXPECT_EQ(RowsIn(folder).size(), rows) << "nothing recorded";
    EXPECT_EQ(ui.varRefusal.rfind("Can't export variations - the take names would be longer than 511 bytes in " +
                                  folder, 0),
              0u)
        << ui.varRefusal;
    EXPECT_TRUE(Has(out, "take 1 refused")) << out;
}

// A random source that gives nothing: no take goes out without its print
// identity, and the run says why.
TEST_F(VariationsRun, ADeadRandomSourceWritesNoTakeAndSaysWhy)
{
    ASSERT_FALSE(eng.results.empty());
    std::vector<std::string> written;
    {
        // The failing source lasts only for this block. The printed output is captured and
        // dropped, since the refusal is read from ui below.
        SeamPins::RandomBytes dead(0, true);
        testing::internal::CaptureStdout();
        written = Run("var-dead");
        testing::internal::GetCapturedStdout();
    }
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(ui.varWrittenCount, 0);
    EXPECT_TRUE(RowsIn(ui.varOutputFolder).empty());
    EXPECT_EQ(ui.varRefusal,
              "Can't export variations - the system's random source failed; no print identity can be made");
}

// The job holds the session lock per take only: a stand-in window thread
// that tries it every millisecond gets it between takes, not only at the end.
TEST_F(VariationsRun, TheSessionLockIsHeldOnlyWhileATakeIsCast)
{
    ASSERT_FALSE(eng.results.empty());
    ui.varNameStyle = 0;
    ui.varCount = 4;
    ui.varOutputFolder = TestEnv::MakeScratchDir("lock");
    // Cleared so that a value left by an earlier run is not counted among the progress values
    // seen.
    ui.busyProgress.store(0.0f);
    std::atomic<bool> done{false};
    // The export runs on its own thread while this one plays the window. No ASSERT may stand
    // before the join: it would return from the test, and destroying a thread that is still
    // joinable ends the process.
    std::thread job([&] {
        RunExportVariations();
        done.store(true);
    });
    int gotDuringRun = 0;
    std::set<float> progressSeen;
    while (!done.load()) {
        // try_lock never waits, so a miss costs nothing and the next try comes a millisecond
        // later. On success the lock is held only long enough to note the progress.
        if (eng.resultsMutex.try_lock()) {
            gotDuringRun++;
            progressSeen.insert(ui.busyProgress.load());
            eng.resultsMutex.unlock();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    job.join();
    EXPECT_EQ(ui.varWrittenCount, 4);
    EXPECT_GT(gotDuringRun, 0);
    // Getting the lock once could happen before the first take or after the last. Three different
    // progress values need it to have been free at three separate stages of the run.
    EXPECT_GE(progressSeen.size(), 3u) << "the lock was free during several takes";
}

} // namespace
