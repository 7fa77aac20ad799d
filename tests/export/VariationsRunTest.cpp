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
#include <filesystem>
#include <sndfile.h>

namespace {

bool Has(const std::string& out, const std::string& what) { return out.find(what) != std::string::npos; }

// What a session's results are, for "unchanged" checks.
std::string ResultsKey()
{
    std::string k;
    for (const ResultBlock& r : eng.results)
        k += std::to_string(r.uid) + "|" + r.filepath + "|" + std::to_string(r.startTime) + "|" +
             std::to_string(r.duration) + "|" + std::to_string(r.eventIdx) + ";";
    return k;
}

std::vector<std::string> WavsIn(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".wav")
            out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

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
    std::vector<PrintIndexRow> rows, out;
    LedgerLoadIndex(rows);
    for (const PrintIndexRow& r : rows)
        if (r.outputPath.rfind(folder + "/", 0) == 0)
            out.push_back(r);
    return out;
}

struct VariationsRun : ::testing::Test {
    SeamPins::Clocks clocks{1700000000.0};
    std::string lib = TestEnv::MakeScratchDir("varlib");

    void SetUp() override
    {
        ResetSessionForTest();
        CastAirSession::Make(lib);
        ui.varSelection = {0, 1};
        snprintf(ui.varName, sizeof(ui.varName), "gusts");
        ui.varCount = 3;
        ui.varChannels = 2;
        ui.varSampleRate = 48000;
        ui.varBitDepth = 24;
        ui.varNameStyle = 1;
        ui.varNormalize = true;
        ui.varNormalizeDb = -3;
        ui.embedPrintToken = false;
        ui.confidentialDelivery = false;
    }
    void TearDown() override
    {
        g_wavBlockHook = nullptr;
        ui.busyCancel.store(false);
    }
    std::vector<std::string> Run(const std::string& hint)
    {
        ui.varOutputFolder = TestEnv::MakeScratchDir(hint);
        RunExportVariations();
        return WavsIn(ui.varOutputFolder);
    }
};

TEST_F(VariationsRun, TakesAreWrittenRecordedAndLeaveTheSessionAlone)
{
    ASSERT_FALSE(eng.results.empty()) << "the library cast nothing";
    const std::string before = ResultsKey();
    const std::vector<std::string> files = Run("var1");
    EXPECT_EQ(ResultsKey(), before) << "the session's results are as they were";
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(ui.varWrittenCount, 3);
    EXPECT_EQ(ui.varFirstPath, ui.varOutputFolder + "/" + files[0]);
    for (int k = 1; k <= 3; k++) {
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
        ASSERT_TRUE(Files::ReadFile(LedgerDir() + "/" + r.recordPath, text, 1 << 24));
        const JsonValue rec = ParseJsonDocument(text);
        EXPECT_EQ(rec["bitDepth"].NumberOr(0), 24) << "the depth written, not the setting";
        EXPECT_EQ(rec["channelLayout"].TextOr(std::string()), "stereo");
    }
    EXPECT_EQ(ids.size(), 3u);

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
    const std::string script = ui.varOutputFolder + "/../ixml.py";
    ASSERT_TRUE(TestEnv::WriteBytes(script, py));
    EXPECT_EQ(TestShell::Run("python3 '" + script + "' '" + p + "'"), "AIRBlow AIR BLOW True True\n");
    // Normalised to -3 dBFS.
    SF_INFO info{};
    SNDFILE* sf = sf_open(p.c_str(), SFM_READ, &info);
    ASSERT_TRUE(sf);
    std::vector<float> s((size_t)(info.frames * info.channels));
    sf_readf_float(sf, s.data(), info.frames);
    sf_close(sf);
    float peak = 0.0f;
    for (float v : s)
        peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, std::pow(10.0f, -3.0f / 20.0f), 1.0f / 8388608.0f * 2.0f);
}

TEST_F(VariationsRun, PinnedSeamsGiveTheSameTakesAndCancelKeepsTheTakeUnderWay)
{
    ASSERT_FALSE(eng.results.empty());
    ui.varNameStyle = 0;
    const std::vector<std::string> a = Run("runa");
    const std::string dirA = ui.varOutputFolder;
    const std::vector<std::string> b = Run("runb");
    ASSERT_EQ(a, b);
    ASSERT_EQ(a, (std::vector<std::string>{"gusts_01.wav", "gusts_02.wav", "gusts_03.wav"}));
    for (const std::string& f : a)
        EXPECT_TRUE(DataOf(dirA + "/" + f) == DataOf(ui.varOutputFolder + "/" + f)) << f;

    // Cancelled while take 2 is written: takes 1 and 2 stay, 3 never starts.
    g_wavBlockHook = [](int64_t) {
        if (ui.busyProgress.load() > 0.3f)
            ui.busyCancel.store(true);
    };
    ui.busyProgress.store(0.0f);
    EXPECT_EQ(Run("cancel"), (std::vector<std::string>{"gusts_01.wav", "gusts_02.wav"}));
    EXPECT_EQ(ui.varWrittenCount, 2);
}

TEST_F(VariationsRun, NothingAskedWritesNothing)
{
    ui.varName[0] = 0;
    EXPECT_TRUE(Run("noname").empty());
    EXPECT_EQ(ui.varWrittenCount, 0);
    EXPECT_TRUE(ui.varFirstPath.empty());
}

} // namespace
