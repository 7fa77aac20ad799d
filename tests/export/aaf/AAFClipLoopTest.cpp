// The clip loop as a phase over the export-run record: small sessions whose
// rendered audio the test builds, planned by the real planning, looped into
// a scratch "Audio Files" folder, then the rows and the files read back.
// Sources encode their frame index in each sample so handles can be checked
// frame by frame.
#include "export/aaf/AAFClipLoop.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "audio/stream/PagedCache.h"
#include "documents/PrintIdentity.h"
#include "export/BwfPrintStamp.h"
#include "export/DeliverySwitches.h"
#include "export/DeliveryWav.h"
#include "export/ExportCleanup.h"
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "export/ExportWriteFailures.h"
#include "export/NeverClip.h"
#include "export/SourceRegion.h"
#include "export/aaf/AAFClipPlan.h"
#include "export/aaf/AAFClipTable.h"
#include "export/aaf/AAFClipWork.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "platform/FileOps.h"
#include "platform/Files.h"
#include "platform/Seams.h"
#include "tests/export/delivery/DeliveryWavSupport.h"
#include "tests/support/FakePages.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"
#include "tests/support/WavChunks.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <set>

namespace {

constexpr int kLpRate = 48000;
// One 24-bit step: what a float sample may move by on its way through a file.
constexpr double kLpLsb = 1.0 / 8388608.0;

// A sample that says which source frame it came from (exact in 24 bits).
float LpFrameValue(int64_t f) { return (float)((double)(f % 1000000) / 1048576.0); }

std::vector<float> LpRead(const std::string& path, int* channels = nullptr)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(ExportCurrentPath(path).c_str(), SFM_READ, &info);
    if (!f)
        return {};
    std::vector<float> out((size_t)(info.frames * info.channels));
    sf_readf_float(f, out.data(), info.frames);
    sf_close(f);
    if (channels)
        *channels = info.channels;
    return out;
}

bool LpExists(const std::string& path) { return Files::IsRegularFile(ExportCurrentPath(path)); }

std::string LpAudioFilesEntries(const std::string& dir)
{
    std::string out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        out += e.path().filename().string() + "|";
    return out;
}

// Fresh globals the loop reads and accumulates.
void LpResetGlobals()
{
    g_exportFailReason.clear();
    g_exportCancel.store(false);
    g_exportCacheFallbackClips.store(0);
    g_exportSlowClips.clear();
    g_exportDeliveredClips.clear();
    g_exportEssenceEQ.store(false);
}

struct LpSession {
    LayerList blocks;
    std::vector<CachedAudio> cache;
    std::vector<std::string> buses{"FX A", "Amb"};
    std::vector<SyncEvent> events;
    std::map<int32_t, std::string> recipesByBlock;
    std::vector<std::string> recipesByEvent;
    AudioMixerState mixer;
    std::string dir;
    AAFExportRun run;
    std::unique_ptr<ExportCleanup> tx;
    std::string out; // what the loop printed

    LpSession()
    {
        LpResetGlobals();
        dir = TestEnv::MakeScratchDir("cliploop");
        FileOps::MkDir(dir + "/Audio Files");
    }
    ~LpSession() { LpResetGlobals(); }

    // A block with a render of `frames` frames: left holds ramp values
    // 0..frames-1 (as frame values), right (stereo) the same negated.
    int Add(const std::string& name, float start, int32_t frames, bool stereo, int track = 0)
    {
        ResultBlock r;
        r.name = name;
        r.filepath = dir + "/missing-source.wav";
        r.startTime = start;
        r.duration = (float)frames / (float)kLpRate;
        r.sourceDuration = r.duration;
        r.track = track;
        r.group = 0;
        r.groupTrack = 0;
        r.fmt = stereo ? 1 : 0;
        r.eventIdx = -1;
        r.fadeIn = 0.01f;
        r.fadeOut = 0.02f;
        blocks.push_back(r);
        CachedAudio ca;
        ca.resultIndex = (int32_t)blocks.size() - 1;
        ca.frames = frames;
        ca.stereo = stereo;
        ca.left.resize((size_t)frames);
        for (int32_t f = 0; f < frames; f++)
            ca.left[(size_t)f] = LpFrameValue(f);
        if (stereo) {
            ca.right.resize((size_t)frames);
            for (int32_t f = 0; f < frames; f++)
                ca.right[(size_t)f] = -LpFrameValue(f);
        }
        cache.push_back(ca);
        return (int)blocks.size() - 1;
    }

    // A source file of `seconds` at the export rate whose samples are their frame values.
    std::string Source(const std::string& name, double seconds, int channels = 1)
    {
        return WavFixture::WriteFloat(dir + "/" + name, channels, kLpRate, seconds, [](int64_t f, int c) {
            return c == 0 ? LpFrameValue(f) : -LpFrameValue(f);
        });
    }

    // Plans and loops; the clip table must keep its invariants whatever happened.
    bool Loop(bool handles = false, float handleLength = 1.0f)
    {
        run = AAFExportRun{};
        run.blocks = &blocks;
        run.cache = &cache;
        run.cacheReady = true;
        run.busNames = &buses;
        run.events = &events;
        run.fillVirtual = true;
        run.resolveSeats = [](const std::string&) { return AAFSourceSeats{}; };
        run.sampleRate = kLpRate;
        run.sessionDir = dir;
        run.audioFilesDir = dir + "/Audio Files";
        run.printToken = "~TW1234ABCD";
        run.handles = handles;
        run.handleLength = handleLength;
        run.mixer = &mixer;
        run.recipesByBlock = &recipesByBlock;
        run.recipesByEvent = &recipesByEvent;
        Configure(run);
        AAFPlanClips(run);
        AfterPlan();
        tx = std::make_unique<ExportCleanup>();
        testing::internal::CaptureStdout();
        const bool ok = AAFClipLoop(run);
        out = testing::internal::GetCapturedStdout();
        const std::vector<std::string> faults = AAFClipTableFaults(run.table, &run.multichannel, false);
        EXPECT_TRUE(faults.empty()) << faults[0];
        EXPECT_EQ(run.multichannel.groupKeys.size(), run.table.Rows());
        EXPECT_EQ(run.multichannel.seats.size(), run.table.Rows());
        return ok;
    }
    std::function<void(AAFExportRun&)> Configure = [](AAFExportRun&) {};
    // Runs between the planning and the loop: what changes under a running export.
    std::function<void()> AfterPlan = []() {};

    std::string Path(const std::string& file) const { return dir + "/Audio Files/" + file; }
    std::string Name(int i, const std::string& suffix, bool src = false) const
    {
        return AAFEssenceFileName(AAFBusLabel(blocks[(size_t)i], buses), i, src,
                                  AAFClipBaseName(blocks[(size_t)i], "~TW1234ABCD"), suffix);
    }
};

bool LpHaveReaders()
{
    for (const char* tool : {"sndfile-info", "ffprobe", "mediainfo", "sox", "python3"})
        if (!TestShell::HaveTool(tool))
            return false;
    return true;
}

// Every outside reader, the delivered-file checker and the chunk walker take
// the file as a mono 24-bit WAV of `frames` frames at the export rate.
void LpExpectDelivered(const std::string& path, int64_t frames)
{
    SCOPED_TRACE(path);
    const std::string fr = std::to_string(frames);
    const std::string info = TestShell::Run("sndfile-info '" + path + "'");
    EXPECT_NE(info.find("Channels    : 1"), std::string::npos) << info;
    EXPECT_NE(info.find("Sample Rate : 48000"), std::string::npos) << info;
    EXPECT_NE(info.find("Frames      : " + fr), std::string::npos) << info;
    const std::string ff = TestShell::Run("ffprobe -v error -show_streams '" + path + "'");
    EXPECT_NE(ff.find("\nchannels=1\n"), std::string::npos) << ff;
    EXPECT_NE(ff.find("\nsample_rate=48000\n"), std::string::npos) << ff;
    EXPECT_NE(ff.find("bits_per_sample=24"), std::string::npos) << ff;
    EXPECT_NE(ff.find("duration_ts=" + fr + "\n"), std::string::npos) << ff;
    const std::string mi = TestShell::Run("mediainfo --Output=JSON '" + path + "'");
    EXPECT_NE(mi.find("\"BitDepth\": \"24\""), std::string::npos) << mi;
    EXPECT_NE(mi.find("\"SamplingRate\": \"48000\""), std::string::npos) << mi;
    EXPECT_NE(mi.find("\"SamplingCount\": \"" + fr + "\""), std::string::npos) << mi;
    const std::string sox = TestShell::Run("sox --i '" + path + "'");
    EXPECT_NE(sox.find("Channels       : 1"), std::string::npos) << sox;
    EXPECT_NE(sox.find("Sample Rate    : 48000"), std::string::npos) << sox;
    EXPECT_NE(sox.find("Precision      : 24-bit"), std::string::npos) << sox;
    EXPECT_EQ(TestShell::Run("sox --i -s '" + path + "'"), fr + "\n");
    const auto m = DeliveryTest::Check(path);
    ASSERT_FALSE(m.empty()) << "wavcheck refused the file";
    EXPECT_EQ(DeliveryTest::First(m, "fmt.channels"), "1");
    EXPECT_EQ(DeliveryTest::First(m, "fmt.rate"), "48000");
    EXPECT_EQ(DeliveryTest::First(m, "fmt.bits"), "24");
    EXPECT_EQ(DeliveryTest::First(m, "data.bytes"), std::to_string(frames * 3));
    const std::string bytes = TestEnv::ReadBytes(path);
    const WavChunks::Walk w = WavChunks::Read(bytes);
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_EQ(w.container, "RIFF");
    EXPECT_EQ((uint64_t)w.size32 + 8, (uint64_t)bytes.size());
    for (const char* id : {"fmt ", "bext", "data"})
        EXPECT_NE(w.Find(id), nullptr) << id;
    if (const WavChunks::Chunk* d = w.Find("data"))
        EXPECT_EQ(d->size, (uint64_t)frames * 3);
}

} // namespace

// [SECTION] pure rules

TEST(AAFClipLoopRules, SeatTargetsOfEveryKindOfTrack)
{
    using namespace Downmix;
    auto combined = [](int w) {
        LaneOut l;
        l.firstTrack = 4;
        l.combined = true;
        l.width = w;
        return l;
    };
    auto split = [](std::vector<Role> roles) {
        LaneOut l;
        l.firstTrack = 2;
        l.roles = roles;
        return l;
    };
    struct Case {
        const char* what;
        LaneOut lane;
        int role;
        bool mono;
        std::string want; // "track:seat" joined by spaces
    };
    const Case cases[] = {
        {"combined 2, mono source", combined(2), -1, true, "4:0 4:1"},
        {"combined 6, mono source", combined(6), -1, true, "4:1"},
        {"combined 8, mono source", combined(8), -1, true, "4:1"},
        {"combined 4, mono source", combined(4), -1, true, "4:0"},
        {"combined 2, R", combined(2), R, false, "4:1"},
        {"combined 2, C", combined(2), C, false, ""},
        {"combined 6, R", combined(6), R, false, "4:2"},
        {"combined 6, LFE", combined(6), LFE, false, "4:5"},
        {"combined 6, Rs", combined(6), Rs, false, "4:4"},
        {"combined 6, Lrs", combined(6), Lrs, false, ""},
        {"combined 8, Lrs", combined(8), Lrs, false, "4:5"},
        {"combined 8, LFE", combined(8), LFE, false, "4:7"},
        {"combined 8, Ltf", combined(8), Ltf, false, ""},
        {"split L R, R", split({L, R}), R, false, "3:1"},
        {"split L R, C absent", split({L, R}), C, false, ""},
        {"split none, mono source", split({}), -1, true, "2:0"},
        {"split L C R, mono source", split({L, C, R}), -1, true, "3:1"},
        {"split L R, mono source", split({L, R}), -1, true, "2:0 3:1"},
        {"split L Ls, mono source", split({L, Ls}), -1, true, "2:0"},
    };
    for (const Case& c : cases) {
        std::string got;
        for (const AAFSeatTarget& t : AAFSeatTargets(&c.lane, c.role, c.mono))
            got += (got.empty() ? "" : " ") + std::to_string(t.track) + ":" + std::to_string(t.seat);
        EXPECT_EQ(got, c.want) << c.what;
    }
    EXPECT_TRUE(AAFSeatTargets(nullptr, L, false).empty());
    EXPECT_TRUE(AAFSeatTargets(nullptr, -1, true).empty());

    // Without a target the default falls back to the k-th track, or the k-th seat of a combined one.
    AAFClipWork clip;
    clip.firstTrack = 7;
    EXPECT_EQ(AAFDefaultTarget(clip, 1, false).track, 8);
    EXPECT_EQ(AAFDefaultTarget(clip, 1, false).seat, 1);
    clip.combined = true;
    EXPECT_EQ(AAFDefaultTarget(clip, 1, false).track, 7);

    EXPECT_EQ(AAFSeatSuffix({L, R, C, LFE, Ls, Rs}, 3), ".LFE");
    EXPECT_EQ(AAFSeatSuffix({L, Rtr}, 1), ".Rtr");
    EXPECT_EQ(AAFSeatSuffix({L, Other}, 1), ".2");
    EXPECT_EQ(AAFSeatSuffix({L, R}, 5), ".6");
    EXPECT_EQ(AAFSeatSuffix({C}, 0), "");
}

// [SECTION] the loop

// Block 3 "Door" on bus "FX A" at 12.5 s, stereo, handles off: a pair of
// files of the rendered length, head 0, read back by every outside reader.
TEST(AAFClipLoop, StereoDoorShipsAPairThatEveryReaderReads)
{
    LpSession s;
    for (int k = 0; k < 3; k++)
        s.blocks.push_back(ResultBlock{}); // not clips: no source
    s.cache.clear();
    const int door = s.Add("Door", 12.5f, 4800, true);
    s.recipesByBlock[door] = "<BWFXML><DOOR/></BWFXML>";
    PrintIdentity id;
    id.printId = std::string(32, '0');
    id.printRef = "TW" + std::string(26, '7');
    id.printToken = "~TW1234ABCD";
    g_bwfStampPrints.store(true);
    SetBwfPrintStamp(id, "aaf essence", "1.0", kLpRate, 1);
    s.Configure = [](AAFExportRun& run) { run.startSamples = 48000 * 3600, run.startSeconds = 3600.0; };
    ASSERT_TRUE(s.Loop());
    ClearBwfPrintStamp();

    const AAFClipTable& t = s.run.table;
    ASSERT_EQ(t.Rows(), 2u);
    EXPECT_EQ(t.clipNames[0], "FX A1_003_Door ~TW1234ABCD-t000012500.L.wav");
    EXPECT_EQ(t.clipNames[1], "FX A1_003_Door ~TW1234ABCD-t000012500.R.wav");
    EXPECT_EQ(s.out.find("could not be re-read"), std::string::npos);
    EXPECT_EQ(g_exportCacheFallbackClips.load(), 0);
    for (size_t row = 0; row < 2; row++) {
        EXPECT_EQ(t.files[row], s.Path(t.clipNames[row]));
        EXPECT_EQ(t.starts[row], 48000ll * 3600 + 600000);
        EXPECT_EQ(t.lengths[row], 4800);
        EXPECT_EQ(t.fileLengths[row], 4800);
        EXPECT_EQ(t.sourceOffsets[row], 0);
        EXPECT_EQ(t.tracks[row], (int32_t)row);
        EXPECT_EQ(t.fadeIns[row], 480);
        EXPECT_EQ(t.fadeOuts[row], 960);
        EXPECT_FLOAT_EQ(t.gains[row], 1.0f);
        EXPECT_EQ(s.run.multichannel.groupKeys[row], (int64_t)door << 20);
    }
    EXPECT_EQ(g_exportDeliveredClips.size(), 1u);

    // The essence itself: the render's samples, nothing of the clip gain.
    const std::vector<float> l = LpRead(t.files[0]), r = LpRead(t.files[1]);
    ASSERT_EQ(l.size(), 4800u);
    ASSERT_EQ(r.size(), 4800u);
    for (size_t f = 0; f < l.size(); f += 97) {
        EXPECT_NEAR(l[f], LpFrameValue((int64_t)f), kLpLsb);
        EXPECT_NEAR(r[f], -LpFrameValue((int64_t)f), kLpLsb);
    }

    ASSERT_TRUE(s.tx->Commit());
    if (!LpHaveReaders())
        GTEST_SKIP() << "the outside readers are not installed";
    for (const std::string& p : t.files) {
        SCOPED_TRACE(p);
        LpExpectDelivered(p, 4800);
        // 3600 s + 12.5 s at 48 kHz.
        const std::string ref = "173400000";
        const std::string ff = TestShell::Run("ffprobe -v error -show_format '" + p + "'");
        EXPECT_NE(ff.find("TAG:time_reference=" + ref), std::string::npos) << ff;
        const auto m = DeliveryTest::Check(p);
        EXPECT_EQ(DeliveryTest::First(m, "bext.time_reference"), ref);
        EXPECT_EQ(DeliveryTest::First(m, "bext.originator_reference"), id.printRef);
        EXPECT_EQ(DeliveryTest::First(m, "ixml"), "<BWFXML><DOOR/></BWFXML>");
        EXPECT_NE(DeliveryTest::First(m, "bext.description"), "Door");
    }
}

// Which recipe text, description and EQ each file carries.
TEST(AAFClipLoop, RecipeDescriptionAndEQFollowTheClip)
{
    LpSession s;
    const int plain = s.Add("Plain", 1.0f, 4800, false);
    const int alloy = s.Add("Brass", 2.0f, 4800, false);
    const int byEvent = s.Add("Evented", 3.0f, 4800, false);
    const int scatter = s.Add("Gravel", 4.0f, 4800, false);
    s.Add("Flat", 5.0f, 4800, false);
    s.blocks[(size_t)alloy].procMode = ProcMode::Alloy;
    s.blocks[(size_t)scatter].procMode = ProcMode::Scatter;
    s.blocks[(size_t)byEvent].eventIdx = 1;
    s.blocks[(size_t)plain].eventIdx = 0;
    s.recipesByEvent = {"<EV0/>", "<EV1/>"};
    s.recipesByBlock[plain] = "<BLOCK/>";
    s.recipesByBlock[alloy] = ""; // empty entries give way
    // A 100 Hz sine under a 4 kHz high-pass: the EQ, when applied, takes it away.
    // "Flat" keeps the default settings: no EQ that could be applied.
    for (CachedAudio& ca : s.cache) {
        for (size_t f = 0; f < ca.left.size(); f++)
            ca.left[f] = 0.5f * (float)std::sin(2.0 * M_PI * 100.0 * (double)f / kLpRate);
        if (s.blocks[(size_t)ca.resultIndex].name != "Flat")
            ca.eqSettings.lowCut = 4000.0f;
    }
    for (bool eq : {false, true}) {
        SCOPED_TRACE(eq ? "essence EQ" : "no essence EQ");
        s.run = AAFExportRun{};
        LpResetGlobals();
        g_exportEssenceEQ.store(eq);
        ASSERT_TRUE(s.Loop());
        ASSERT_EQ(s.run.table.Rows(), 5u);
        const char* wantIXML[5] = {"<BLOCK/>", "<none>", "<EV1/>", "<none>", "<none>"};
        for (size_t row = 0; row < 5; row++) {
            const auto m = DeliveryTest::Check(ExportCurrentPath(s.run.table.files[row]));
            EXPECT_EQ(DeliveryTest::First(m, "ixml"), wantIXML[row]) << row;
            // Alloys and scatters are named in their description; others keep the writer's.
            if (row == 1 || row == 3)
                EXPECT_EQ(DeliveryTest::First(m, "bext.description"), s.blocks[row].name);
            else
                EXPECT_NE(DeliveryTest::First(m, "bext.description"), s.blocks[row].name);
            const std::vector<float> x = LpRead(s.run.table.files[row]);
            double peak = 0.0;
            for (size_t f = 2400; f < x.size(); f++)
                peak = std::max(peak, (double)std::fabs(x[f]));
            if (eq && row != 4)
                EXPECT_LT(peak, 0.05) << row;
            else
                EXPECT_NEAR(peak, 0.5, 0.001) << row;
        }
        EXPECT_EQ(g_exportClipRecipeIXML, nullptr);
        EXPECT_FALSE(g_exportClipEQ.Active());
        s.tx.reset();
    }
}

// A mono block on a stereo track ships equal .L and .R at -3 dB each,
// whether it comes from the source (handles) or the render.
TEST(AAFClipLoop, MonoBlockOnAStereoTrackShipsAnEqualPair)
{
    for (bool handles : {false, true}) {
        SCOPED_TRACE(handles ? "source with handles" : "render");
        LpSession s;
        s.Add("Wide", 1.0f, 4800, true); // makes the track a pair
        const int mono = s.Add("Door", 2.0f, 4800, false);
        s.blocks[0].filepath = s.Source("wide.wav", 2.0, 2);
        s.blocks[(size_t)mono].filepath = s.Source("door.wav", 2.0);
        s.blocks[(size_t)mono].sourceOffset = 0.5f;
        ASSERT_TRUE(s.Loop(handles, 0.25f));
        const AAFClipTable& t = s.run.table;
        ASSERT_EQ(t.Rows(), 4u);
        EXPECT_EQ(t.clipNames[2], s.Name(mono, ".L.wav"));
        EXPECT_EQ(t.clipNames[3], s.Name(mono, ".R.wav"));
        EXPECT_EQ(t.tracks[2], 0);
        EXPECT_EQ(t.tracks[3], 1);
        EXPECT_FLOAT_EQ(t.gains[2], 0.70710677f);
        EXPECT_FLOAT_EQ(t.gains[3], 0.70710677f);
        EXPECT_FLOAT_EQ(t.gains[0], 1.0f);
        EXPECT_EQ(LpRead(t.files[2]), LpRead(t.files[3]));
        EXPECT_EQ(t.sourceOffsets[2], handles ? 12000 : 0);
    }
}

// The source read with handles: head, body and tail are the source's own
// frames; a reversed block leads with what followed its region; -1 reaches
// the whole source; varispeed scales the head and resamples the ramp.
TEST(AAFClipLoop, HandlesCarryTheSourceFrames)
{
    struct Case {
        const char* what;
        float handle;
        bool reversed;
        float pitch;
        int64_t wantHead, wantFile;
    };
    // Source of 10 s; the region is 2 s .. 9.5 s (7.5 s).
    const Case cases[] = {
        {"1 s handles (0.5 s after the region)", 1.0f, false, 0.0f, 48000, 9 * 48000},
        {"reversed, 3 s handle", 3.0f, true, 0.0f, 24000, 10 * 48000},
        {"whole source", -1.0f, false, 0.0f, 2 * 48000, 10 * 48000},
        {"varispeed x1.5", 1.0f, false, 12.0f * std::log2(1.5f), 32000, -1},
    };
    // The varispeed case resamples 288,000 frames: the resampler's workers run on any machine.
    SeamPins::HardwareThreads pin(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LpSession s;
        // The render carries the varispeed: 7.5 s of source play in 5 s.
        const int b = s.Add("Hit", 1.5f, c.pitch != 0.0f ? 5 * 48000 : 7 * 48000 + 24000, false);
        ResultBlock& r = s.blocks[(size_t)b];
        r.filepath = s.Source("ramp.wav", 10.0);
        r.sourceOffset = 2.0f;
        r.sourceDuration = 7.5f;
        r.reversed = c.reversed;
        r.pitchShift = c.pitch;
        ASSERT_TRUE(s.Loop(true, c.handle));
        const AAFClipTable& t = s.run.table;
        ASSERT_EQ(t.Rows(), 1u);
        EXPECT_EQ(t.clipNames[0], s.Name(b, ".wav"));
        EXPECT_EQ(t.sourceOffsets[0], c.wantHead);
        const std::vector<float> x = LpRead(t.files[0]);
        EXPECT_EQ(t.fileLengths[0], (int64_t)x.size());
        if (c.wantFile >= 0) {
            EXPECT_EQ((int64_t)x.size(), c.wantFile);
        }
        const auto m = DeliveryTest::Check(ExportCurrentPath(t.files[0]));
        // 1.5 s on the timeline less the head, never before zero.
        EXPECT_EQ(DeliveryTest::First(m, "bext.time_reference"),
                  std::to_string(std::max<int64_t>(72000 - c.wantHead, 0)));
        if (c.pitch != 0.0f) {
            // A ramp read 1.5 times as fast: each frame 1.5 source frames on.
            for (int64_t f = 1000; f < (int64_t)x.size() - 1000; f += 4999)
                EXPECT_NEAR((double)x[(size_t)f], (double)LpFrameValue(48000) + 1.5 * f / 1048576.0, 4e-5) << f;
            continue;
        }
        const int64_t first = c.handle < 0 ? 0 : (int64_t)(2.0f - c.handle) * 48000;
        for (int64_t f = 0; f < (int64_t)x.size(); f += 1237) {
            const int64_t src = c.reversed ? 10 * 48000 - 1 - f : first + f;
            ASSERT_NEAR((double)x[(size_t)f], (double)LpFrameValue(src), kLpLsb) << f;
        }
    }
}

// A source gone after planning: the render ships without handles, counted
// and said so.
TEST(AAFClipLoop, LostSourceFallsBackToTheRender)
{
    LpSession s;
    const int b = s.Add("Gone", 1.0f, 4800, false);
    const std::string source = s.Source("gone.wav", 2.0);
    s.blocks[(size_t)b].filepath = source;
    s.AfterPlan = [&]() { ASSERT_TRUE(FileOps::Unlink(source)); };
    ASSERT_TRUE(s.Loop(true, 1.0f));
    EXPECT_EQ(g_exportCacheFallbackClips.load(), 1);
    EXPECT_NE(s.out.find("[Export] AAF: source 'gone.wav' could not be re-read for handles - clip 0 "
                         "ships its cached render (no handles)\n"),
              std::string::npos)
        << s.out;
    const AAFClipTable& t = s.run.table;
    ASSERT_EQ(t.Rows(), 1u);
    EXPECT_EQ(t.clipNames[0], s.Name(b, ".wav"));
    EXPECT_EQ(t.sourceOffsets[0], 0);
    EXPECT_EQ(t.fileLengths[0], 4800);
    EXPECT_EQ(LpRead(t.files[0]).size(), 4800u);
}

// A fill of three chunks shipped as its whole source: one file, three rows.
TEST(AAFClipLoop, FillVirtualShipsTheSourceWithARowPerChunk)
{
    for (bool stereo : {false, true}) {
        SCOPED_TRACE(stereo ? "stereo: a file per channel" : "mono");
        LpSession s;
        const int b = s.Add("Rain", 2.0f, 30000, stereo);
        ResultBlock& r = s.blocks[(size_t)b];
        r.procMode = ProcMode::Fill;
        r.filepath = s.Source("rain.wav", 0.5, stereo ? 2 : 1);
        r.deconOffset = 0.25f; // files of the whole source are placed without it
        r.hasDeconGain = true;
        for (int k = 0; k < 32; k++)
            r.deconGain[k] = (float)k / 31.0f;
        CachedAudio& ca = s.cache[(size_t)b];
        ca.fillChunks = {{0, 12000, 0}, {4000, 10000, 1000}, {2000, 10000, 1000}};
        ASSERT_TRUE(s.Loop(true, 1.0f));
        const AAFClipTable& t = s.run.table;
        const size_t files = stereo ? 2 : 1;
        ASSERT_EQ(t.Rows(), 3u * files);
        ASSERT_EQ(s.run.essencePaths.size(), files);
        const int64_t p0 = 2 * 48000;
        const int64_t wantStart[3] = {p0, p0 + 12000 - 1000, p0 + 12000 + 9000 - 1000};
        const int64_t wantLength[3] = {12000, 10000, p0 + 30000 - wantStart[2]};
        const int64_t wantOffset[3] = {0, 4000, 2000};
        const char* wantSuffix[2] = {stereo ? ".L.wav" : ".wav", ".R.wav"};
        for (size_t file = 0; file < files; file++) {
            for (size_t c = 0; c < 3; c++) {
                const size_t row = file * 3 + c;
                EXPECT_EQ(t.clipNames[row], s.Name(b, wantSuffix[file], true));
                EXPECT_EQ(t.tracks[row], (int32_t)file);
                EXPECT_EQ(t.fileLengths[row], 24000);
                EXPECT_EQ(t.starts[row], wantStart[c]) << row;
                EXPECT_EQ(t.lengths[row], wantLength[c]) << row;
                EXPECT_EQ(t.sourceOffsets[row], wantOffset[c]) << row;
                EXPECT_EQ(t.fadeIns[row], c == 0 ? 480 : 0);
                EXPECT_EQ(t.fadeOuts[row], c == 2 ? 960 : 0);
                EXPECT_EQ(s.run.multichannel.groupKeys[row], ((int64_t)b << 20) + (int64_t)c);
                ASSERT_TRUE(t.automation[row].present);
            }
            EXPECT_EQ(t.starts[file * 3 + 2] + t.lengths[file * 3 + 2], p0 + 30000);
            // The clip's rising curve cut per chunk: each row starts where its chunk sits.
            EXPECT_NEAR(t.automation[file * 3].factors[0], 0.0f, 1e-6f);
            EXPECT_NEAR(t.automation[file * 3 + 1].factors[0], 11000.0f / 30000.0f, 1e-3f);
            EXPECT_NEAR(t.automation[file * 3 + 1].factors[63], 21000.0f / 30000.0f, 1e-3f);
            const std::vector<float> x = LpRead(t.files[file * 3]);
            ASSERT_EQ(x.size(), 24000u);
            EXPECT_NEAR(x[23999], (file == 0 ? 1.0f : -1.0f) * LpFrameValue(23999), kLpLsb);
            const auto m = DeliveryTest::Check(ExportCurrentPath(t.files[file * 3]));
            EXPECT_EQ(DeliveryTest::First(m, "bext.time_reference"), std::to_string(p0));
        }
    }
}

// A fill under varispeed: the whole source is resampled by the ratio and
// every chunk's source start, length and crossfade are scaled by its
// inverse, each rounded half away from zero.
TEST(AAFClipLoop, FillVirtualUnderVarispeedScalesItsChunks)
{
    LpSession s;
    // The render carries the varispeed: 30,000 source frames play in 20,000.
    const int b = s.Add("Rain", 2.0f, 20000, false);
    ResultBlock& r = s.blocks[(size_t)b];
    r.procMode = ProcMode::Fill;
    r.pitchShift = 12.0f * std::log2(1.5f);
    r.filepath = s.Source("rain.wav", 0.5);
    s.cache[(size_t)b].fillChunks = {{0, 12000, 0}, {4000, 10000, 1000}, {2000, 10000, 1000}};
    ASSERT_TRUE(s.Loop());
    const AAFClipTable& t = s.run.table;
    ASSERT_EQ(t.Rows(), 3u);
    const int64_t p0 = 2 * 48000;
    // Scaled by 1/1.5: lengths 8000, 6667, 6667; crossfades 667; starts 0, 2667, 1333.
    const int64_t wantStart[3] = {p0, p0 + 8000 - 667, p0 + 8000 + 6000 - 667};
    const int64_t wantLength[3] = {8000, 6667, 20000 - (8000 + 6000 - 667)};
    const int64_t wantOffset[3] = {0, 2667, 1333};
    for (size_t c = 0; c < 3; c++) {
        SCOPED_TRACE(c);
        EXPECT_EQ(t.fileLengths[c], 16000);
        EXPECT_EQ(t.starts[c], wantStart[c]);
        EXPECT_EQ(t.lengths[c], wantLength[c]);
        EXPECT_EQ(t.sourceOffsets[c], wantOffset[c]);
    }
    EXPECT_EQ(t.starts[2] + t.lengths[2], p0 + 20000);
    const std::vector<float> x = LpRead(t.files[0]);
    ASSERT_EQ(x.size(), 16000u);
    // The source's ramp read 1.5 times as fast.
    for (int64_t f = 1000; f < 15000; f += 997)
        EXPECT_NEAR((double)x[(size_t)f], 1.5 * (double)f / 1048576.0, 4e-5) << f;
}

// Files of every road, read back by every outside reader: a stereo fill
// shipped as its whole source, a reversed source read with handles, an
// equal pair from a mono source and an alloy's render.
TEST(AAFClipLoop, EveryRoadsFilesReadBackInTheOutsideReaders)
{
    if (!LpHaveReaders())
        GTEST_SKIP() << "the outside readers are not installed";
    LpSession s;
    const int rain = s.Add("Rain", 1.0f, 30000, true);
    s.blocks[(size_t)rain].procMode = ProcMode::Fill;
    s.blocks[(size_t)rain].filepath = s.Source("rain.wav", 0.5, 2);
    s.cache[(size_t)rain].fillChunks = {{0, 12000, 0}, {4000, 10000, 1000}, {2000, 10000, 1000}};
    const int door = s.Add("Door", 2.0f, 4800, false); // on the stereo track: a pair
    s.blocks[(size_t)door].filepath = s.Source("door.wav", 1.0);
    s.blocks[(size_t)door].sourceOffset = 0.5f;
    const int hit = s.Add("Hit", 3.0f, 4800, false, 1);
    s.blocks[(size_t)hit].filepath = s.Source("hit.wav", 1.0);
    s.blocks[(size_t)hit].sourceOffset = 0.25f;
    s.blocks[(size_t)hit].reversed = true;
    const int brass = s.Add("Brass", 4.0f, 4800, false, 1);
    s.blocks[(size_t)brass].procMode = ProcMode::Alloy;
    ASSERT_TRUE(s.Loop(true, 0.125f));
    ASSERT_TRUE(s.tx->Commit());
    const AAFClipTable& t = s.run.table;
    ASSERT_EQ(t.Rows(), 6u + 2u + 1u + 1u);
    std::set<std::string> seen;
    for (size_t row = 0; row < t.Rows(); row++)
        if (seen.insert(t.files[row]).second)
            LpExpectDelivered(t.files[row], t.fileLengths[row]);
    EXPECT_EQ(seen.size(), 6u);
    const auto m = DeliveryTest::Check(t.files.back());
    EXPECT_EQ(DeliveryTest::First(m, "bext.description"), "Brass");
}

// Placement: fades, start and length to whole frames, after the session start.
TEST(AAFClipLoop, SnapRoundsToWholeFrames)
{
    struct Case {
        float fps;
        int64_t start, length, fadeIn, fadeOut;
    };
    // start 1.015625 s = 48750 frames after 1,000,000, render 4100 frames,
    // fades 10 and 20 ms; frames of 2000, 1920 and 1602 samples. A length
    // rounded past the file's end stops at the end.
    const Case cases[] = {
        {0.0f, 1048750, 4100, 480, 960},
        {24.0f, 1048000, 4000, 0, 0},
        {25.0f, 1048320, 3840, 0, 1920},
        {29.97f, 1049310, 4100, 0, 1602},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fps);
        LpSession s;
        s.Add("Tick", 1.015625f, 4100, false);
        s.Configure = [&](AAFExportRun& run) {
            run.startSamples = 1000000;
            run.snapToFrames = c.fps > 0.0f;
            run.frameLength = c.fps > 0.0f ? kLpRate / (double)c.fps : 0.0;
        };
        ASSERT_TRUE(s.Loop());
        const AAFClipTable& t = s.run.table;
        ASSERT_EQ(t.Rows(), 1u);
        EXPECT_EQ(t.starts[0], c.start);
        EXPECT_EQ(t.lengths[0], c.length);
        EXPECT_EQ(t.fadeIns[0], c.fadeIn);
        EXPECT_EQ(t.fadeOuts[0], c.fadeOut);
    }
}

// The clip's gain automation from its three curves.
TEST(AAFClipLoop, AutomationFromTheBlockCurves)
{
    struct Case {
        const char* what;
        bool volumeAutomation, intGain, fillGain, deconGain, nan;
        bool present;
        float at0, at63, atMid; // factors 0, 63 and 21 (x = 85 of 255)
    };
    // intGain rises 0..1 over 256 points (clamped); fillGain 2.0 flat;
    // deconGain 0.5 flat.
    const Case cases[] = {
        {"nothing", true, false, false, false, false, false, 0.0f, 0.0f, 0.0f},
        {"intGain alone", true, true, false, false, false, true, 0.0f, 1.0f, 85.0f / 255.0f},
        {"intGain off without volume automation", false, true, false, false, false, false, 0.0f, 0.0f, 0.0f},
        {"fillGain multiplied in", true, true, true, false, false, true, 0.0f, 2.0f, 170.0f / 255.0f},
        {"fillGain alone", true, false, true, false, false, true, 2.0f, 2.0f, 2.0f},
        {"deconGain without volume automation", false, true, false, true, false, true, 0.5f, 0.5f, 0.5f},
        {"deconGain on top", true, true, false, true, false, true, 0.0f, 0.5f, 42.5f / 255.0f},
        {"NaN taken as 0", true, true, false, false, true, true, 0.0f, 1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LpSession s;
        const int b = s.Add("Swell", 1.0f, 4800, false);
        ResultBlock& r = s.blocks[(size_t)b];
        r.hasIntGain = c.intGain;
        for (int k = 0; k < 256; k++)
            r.intGain[k] = c.nan && k >= 80 && k <= 90 ? NAN : (float)k / 255.0f;
        r.hasFillGain = c.fillGain;
        for (int k = 0; k < 128; k++)
            r.fillGain[k] = 2.0f;
        r.hasDeconGain = c.deconGain;
        for (int k = 0; k < 32; k++)
            r.deconGain[k] = 0.5f;
        s.Configure = [&](AAFExportRun& run) { run.volumeAutomation = c.volumeAutomation; };
        ASSERT_TRUE(s.Loop());
        const AAFClipAutomation& a = s.run.table.automation[0];
        EXPECT_EQ(a.present, c.present);
        EXPECT_NEAR(a.factors[0], c.at0, 1e-5f);
        EXPECT_NEAR(a.factors[63], c.at63, 1e-5f);
        EXPECT_NEAR(a.factors[21], c.atMid, 1e-5f);
    }
}

// group -1 names the bus "T"; a render claiming more frames than it holds is padded.
TEST(AAFClipLoop, NamesWithoutABusAndShortRendersPadded)
{
    LpSession s;
    const int b = s.Add("Clank", 1.0f, 1000, false);
    s.blocks[(size_t)b].group = -1;
    s.blocks[(size_t)b].groupTrack = 4;
    s.cache[(size_t)b].left.resize(600);
    ASSERT_TRUE(s.Loop());
    const AAFClipTable& t = s.run.table;
    ASSERT_EQ(t.Rows(), 1u);
    EXPECT_EQ(t.clipNames[0], "T5_000_Clank ~TW1234ABCD-t000001000.wav");
    const std::vector<float> x = LpRead(t.files[0]);
    ASSERT_EQ(x.size(), 1000u);
    EXPECT_NEAR(x[599], LpFrameValue(599), kLpLsb);
    EXPECT_EQ(x[600], 0.0f);
    EXPECT_NE(s.out.find("padded with silence"), std::string::npos);
}

// A clip without audio does not stop the next one, but the call ends with
// its reason and the transaction takes every file back.
TEST(AAFClipLoop, NoAudioAbortsAfterTheNextClipAndRollsBack)
{
    LpSession s;
    const int empty = s.Add("Silent", 1.0f, 10, false);
    s.cache[(size_t)empty].frames = 0;
    s.blocks[(size_t)empty].filepath = "/some/where\\odd/source.wav";
    s.Add("Good", 2.0f, 4800, true);
    EXPECT_FALSE(s.Loop());
    EXPECT_EQ(g_exportFailReason, "no audio for 'Silent' (source.wav)");
    EXPECT_NE(s.out.find("[Export] AAF: aborting - no audio for 'Silent' (source.wav)\n"), std::string::npos);
    ASSERT_EQ(s.run.table.Rows(), 2u);
    for (const std::string& f : s.run.table.files)
        EXPECT_TRUE(LpExists(f)) << f;
    s.tx.reset();
    for (const std::string& f : s.run.table.files)
        EXPECT_FALSE(LpExists(f)) << f;
    EXPECT_EQ(LpAudioFilesEntries(s.dir + "/Audio Files"), "");
}

// Cancel pressed while the first clip is written stops before the second.
TEST(AAFClipLoop, CancelStopsBeforeTheNextClip)
{
    LpSession s;
    s.Add("First", 1.0f, 4800, false);
    s.Add("Second", 2.0f, 4800, false);
    g_wavBlockHook = [](int64_t) { g_exportCancel.store(true); };
    const bool ok = s.Loop();
    g_wavBlockHook = nullptr;
    EXPECT_FALSE(ok);
    EXPECT_EQ(g_exportFailReason, "cancelled");
    ASSERT_EQ(s.run.table.Rows(), 1u);
    EXPECT_EQ(g_exportClipsDone.load(), 1);
    EXPECT_EQ(g_exportClipsTotal.load(), 2);
    EXPECT_NE(s.out.find("[Export] AAF: aborting - cancelled\n"), std::string::npos);
}

// Nothing to ship is a failure of its own.
TEST(AAFClipLoop, NothingWrittenFails)
{
    LpSession s;
    const int b = s.Add("Muted", 1.0f, 4800, false);
    s.blocks[(size_t)b].muted = true;
    EXPECT_FALSE(s.Loop());
    EXPECT_EQ(g_exportFailReason, "no clips were written - nothing in range, or every essence write failed");
}

// The right file of a pair cannot be written: the left goes at once, the
// clip has no rows, and an earlier file of the left's name stays.
TEST(AAFClipLoop, HalfAPairIsTakenBackAtOnce)
{
    LpSession s;
    const int b = s.Add("Pair", 1.0f, 4800, true);
    const std::string left = s.Path(s.Name(b, ".L.wav"));
    ASSERT_TRUE(TestEnv::WriteBytes(left, "earlier delivery"));
    FileOps::g_faultHook = [](FileOps::Op op, const std::string& path) {
        return op == FileOps::Op::Open && path.find(".R.wav") != std::string::npos;
    };
    const bool ok = s.Loop();
    FileOps::g_faultHook = nullptr;
    EXPECT_FALSE(ok);
    EXPECT_EQ(s.run.table.Rows(), 0u);
    EXPECT_TRUE(s.run.essencePaths.empty());
    EXPECT_FALSE(Files::IsRegularFile(ExportPartialPath(left)));
    EXPECT_EQ(TestEnv::ReadBytes(left), "earlier delivery");
    EXPECT_TRUE(std::find(s.tx->createdFiles.begin(), s.tx->createdFiles.end(), left) == s.tx->createdFiles.end());
    EXPECT_TRUE(s.tx->replacedFiles.empty());
    s.tx.reset();
    EXPECT_EQ(TestEnv::ReadBytes(left), "earlier delivery");
}

// The slow-clip list: every clip timed on a fake clock, the 8 longest kept.
TEST(AAFClipLoop, SlowClipsKeepTheEightLongest)
{
    LpSession s;
    for (int k = 0; k < 10; k++)
        s.Add("Clip" + std::to_string(k), 1.0f + (float)k, 4800, false);
    s.blocks[3].pitchShift = 0.5f;
    // The clock's first reading in clip k is its start; every later one
    // in the same clip is kSteps[k] ms on.
    static const uint64_t kSteps[10] = {5, 50, 20, 70, 10, 90, 30, 60, 40, 80};
    static int s_clip = -1;
    static uint64_t s_base = 0;
    s_clip = -1;
    Seams::g_monoNanos = []() -> uint64_t {
        const int clip = g_exportClipsDone.load();
        if (clip != s_clip) {
            s_clip = clip;
            s_base += 1000000000000ull;
            return s_base;
        }
        return s_base + kSteps[clip % 10] * 1000000ull;
    };
    const bool ok = s.Loop();
    Seams::g_monoNanos = nullptr;
    ASSERT_TRUE(ok);
    ASSERT_EQ(g_exportSlowClips.size(), 8u);
    const char* wantNames[8] = {"Clip5", "Clip9", "Clip3", "Clip7", "Clip1", "Clip8", "Clip6", "Clip2"};
    for (size_t k = 0; k < 8; k++) {
        EXPECT_EQ(g_exportSlowClips[k].name, wantNames[k]);
        EXPECT_EQ(g_exportSlowClips[k].lengthMs, 100);
    }
    EXPECT_DOUBLE_EQ(g_exportSlowClips[0].renderMs, 90.0);
    EXPECT_TRUE(g_exportSlowClips[2].varispeed);
    EXPECT_FALSE(g_exportSlowClips[0].varispeed);
}

// A block the residency upkeep evicted is rendered again from its source for
// the essence, never shipped as the silence it holds now.
TEST(AAFClipLoop, EvictedRenderIsRenderedAgain)
{
    LpSession s;
    const int b = s.Add("Far", 30.0f, 24000, false);
    ResultBlock& r = s.blocks[(size_t)b];
    r.filepath = s.Source("far.wav", 2.0);
    r.sourceOffset = 1.0f;
    r.sourceDuration = 0.5f;
    CachedAudio& ca = s.cache[(size_t)b];
    ca.evicted = true;
    std::vector<float>().swap(ca.left);
    ASSERT_TRUE(s.Loop());
    const AAFClipTable& t = s.run.table;
    ASSERT_EQ(t.Rows(), 1u);
    EXPECT_EQ(t.fileLengths[0], 24000);
    const std::vector<float> x = LpRead(t.files[0]);
    ASSERT_EQ(x.size(), 24000u);
    for (size_t f = 0; f < x.size(); f += 1999)
        ASSERT_NEAR(x[f], LpFrameValue(48000 + (int64_t)f), kLpLsb) << f;
    EXPECT_TRUE(s.cache[(size_t)b].evicted); // the session's own block stays as it was
}

// A fold comp ships its render between handles rebuilt from its member's
// source; the row and the time reference take the head. A handle length of
// -1, the whole source for every other read, gives a comp 10 s handles.
TEST(AAFClipLoop, FoldCompShipsItsRenderBetweenRebuiltHandles)
{
    struct Case {
        float handle;
        double sourceSeconds;
        float offset;
        int64_t head, tail;
    };
    const Case cases[] = {
        {0.5f, 4.0, 1.0f, 24000, 24000},
        {-1.0f, 13.0, 11.0f, 10 * kLpRate, 0}, // 11 s of source before the region
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle);
        LpSession s;
        s.mixer.sampleRate = kLpRate;
        ResultBlock member;
        member.name = "Member";
        member.filepath = s.Source("member.wav", c.sourceSeconds);
        member.sourceOffset = c.offset;
        member.sourceDuration = 2.0f;
        member.startTime = 12.0f;
        member.duration = 2.0f;
        member.fitRole = 1;
        member.fitComp = 1;
        s.blocks.push_back(member);
        CachedAudio m;
        m.start = m.nominalStart = 12.0f;
        m.frames = 2 * kLpRate;
        m.duration = 2.0f;
        m.left.assign((size_t)m.frames, 0.5f);
        m.resultIndex = 0;
        s.mixer.blocks.push_back(m);
        s.mixer.blockFadeIn.push_back(0.05f);
        s.mixer.blockFadeOut.push_back(0.05f);
        ResultBlock comp;
        comp.name = "Comp";
        comp.filepath = "comp";
        comp.startTime = 12.0f;
        comp.duration = 2.0f;
        comp.fitRole = 2;
        comp.eventIdx = -1;
        s.blocks.push_back(comp);
        std::vector<CachedAudio> comps(1);
        comps[0].start = 12.0f;
        comps[0].frames = 2 * kLpRate;
        comps[0].left.assign((size_t)comps[0].frames, 0.1f);
        comps[0].resultIndex = 1;
        s.Configure = [&](AAFExportRun& run) {
            run.cache = &s.mixer.blocks;
            run.foldComps = &comps;
        };
        ASSERT_TRUE(s.Loop(true, c.handle));
        const AAFClipTable& t = s.run.table;
        ASSERT_EQ(t.Rows(), 1u);
        EXPECT_EQ(t.clipNames[0], s.Name(1, ".wav"));
        EXPECT_EQ(t.sourceOffsets[0], c.head);
        EXPECT_EQ(t.fileLengths[0], c.head + 96000 + c.tail);
        EXPECT_EQ(t.lengths[0], 96000);
        const std::vector<float> x = LpRead(t.files[0]);
        ASSERT_EQ((int64_t)x.size(), c.head + 96000 + c.tail);
        EXPECT_NEAR(x[(size_t)c.head + 5000], 0.1f, kLpLsb);
        EXPECT_GT(std::fabs(x[(size_t)c.head - 1]), 0.0f); // the member's source just before its region
        const auto mm = DeliveryTest::Check(ExportCurrentPath(t.files[0]));
        EXPECT_EQ(DeliveryTest::First(mm, "bext.time_reference"), std::to_string(12 * kLpRate - c.head));
        EXPECT_EQ(g_exportCacheFallbackClips.load(), 0); // road 7 never applies to a comp
    }
}

// A streamed render holds its samples in pages, not in left and right: it
// ships both of its channels as they play, without the mono pair's -3 dB.
TEST(AAFClipLoop, StreamedRenderShipsItsPages)
{
    Paged::Cache pages;
    pages.readerCount = 0;
    const int64_t frames = 3 * (int64_t)Paged::kPageFrames;
    auto src = FakePages::Open(frames, 2, kLpRate, [](int64_t f, int c) {
        return c == 0 ? LpFrameValue(f) : -LpFrameValue(f);
    });
    pages.Adopt("cliploop-streamed", src);
    LpSession s;
    const int b = s.Add("Long", 1.0f, 100000, true);
    CachedAudio& ca = s.cache[(size_t)b];
    std::vector<float>().swap(ca.left);
    std::vector<float>().swap(ca.right);
    ca.AddFillChunk(500, 100000, 0);
    ca.VIndex();
    ca.planFrames = ca.playFrames = 100000;
    ca.streamed = true;
    ca.stream = src;
    ASSERT_TRUE(s.Loop());
    const AAFClipTable& t = s.run.table;
    ASSERT_EQ(t.Rows(), 2u);
    EXPECT_FLOAT_EQ(t.gains[0], 1.0f);
    const std::vector<float> l = LpRead(t.files[0]), r = LpRead(t.files[1]);
    ASSERT_EQ(l.size(), 100000u);
    ASSERT_EQ(r.size(), 100000u);
    for (size_t f = 0; f < l.size(); f += 3331) {
        ASSERT_NEAR(l[f], LpFrameValue(500 + (int64_t)f), kLpLsb) << f;
        ASSERT_NEAR(r[f], -LpFrameValue(500 + (int64_t)f), kLpLsb) << f;
    }
}

// [SECTION] clips on workers

namespace {

// Forty clips of every kind the workers take (mono and stereo renders, a
// source re-read with handles, varispeeded, reversed, clips louder than
// full scale for the never-clip levels) and two they leave to the export
// job's thread (a loop fill shipped as its whole source).
void LpWorkerSession(LpSession& s)
{
    const std::string src = s.Source("long.wav", 6.0);
    for (int k = 0; k < 40; k++) {
        const int b = s.Add("Clip" + std::to_string(k), 0.5f + 0.25f * (float)k, 2400 + 97 * k, k % 3 == 1);
        ResultBlock& r = s.blocks[(size_t)b];
        if (k % 4 == 0) {
            r.filepath = src;
            r.sourceOffset = 1.0f + 0.01f * (float)k;
        }
        if (k % 5 == 0)
            r.pitchShift = 1.5f;
        if (k % 7 == 0)
            r.reversed = true;
        if (k % 9 == 0)
            for (float& v : s.cache[(size_t)b].left)
                v *= 2.0f;
    }
    const int fill = s.Add("Fill", 11.0f, 12000, false);
    s.blocks[(size_t)fill].procMode = ProcMode::Fill;
    s.blocks[(size_t)fill].filepath = src;
    s.cache[(size_t)fill].fillChunks = {{0, 6000, 0}, {1000, 7000, 1000}};
}

// Everything the loop leaves in the run and the globals, and every file's bytes.
std::string LpWorkerOutcome(LpSession& s, bool ok)
{
    std::string o = std::string(ok ? "ok" : "failed") + " reason=" + g_exportFailReason + "\n";
    const AAFClipTable& t = s.run.table;
    for (size_t i = 0; i < t.Rows(); i++)
        o += t.clipNames[i] + " " + std::to_string(t.starts[i]) + " " + std::to_string(t.lengths[i]) + " " +
             std::to_string(t.sourceOffsets[i]) + " " + std::to_string(t.fileLengths[i]) + " " +
             std::to_string(t.tracks[i]) + " " + std::to_string(t.gains[i]) + " " +
             std::to_string(s.run.multichannel.groupKeys[i]) + "/" + std::to_string(s.run.multichannel.seats[i]) +
             "\n";
    for (const std::string& p : s.run.essencePaths)
        o += "essence " + p.substr(s.dir.size()) + " " +
             std::to_string(std::hash<std::string>()(TestEnv::ReadBytes(ExportCurrentPath(p)))) + "\n";
    for (const auto& d : g_exportDeliveredClips)
        o += "delivered " + d.first + " " + std::to_string(d.second) + "\n";
    for (const auto& f : LiftRunForThisThread().files)
        o += "lift " + f.first.substr(s.dir.size()) + " " + std::to_string(f.second) + "\n";
    o += "fallbacks " + std::to_string(g_exportCacheFallbackClips.load()) + " slow " +
         std::to_string(g_exportSlowClips.size()) + "\n";
    return o;
}

// The loop on one thread, or with its workers taking every clip they may.
std::string LpWorkerRun(unsigned threads, bool (*fault)(FileOps::Op, const std::string&))
{
    SeamPins::HardwareThreads pin(threads);
    SeamPins::Clocks clocks; // the files' dates
    const int savedMin = g_aafClipLoopParallelMin;
    g_aafClipLoopParallelMin = 1;
    const int32_t savedRole = LiftRoleForThisThread();
    LiftRoleForThisThread() = 1;
    LiftRunForThisThread() = ExportLiftRun{};
    LpSession s;
    LpWorkerSession(s);
    FileOps::g_faultHook = fault;
    const bool ok = s.Loop(true, 0.5f);
    FileOps::g_faultHook = nullptr;
    std::string outcome = LpWorkerOutcome(s, ok);
    if (!ok) {
        // The rollback leaves nothing of the call.
        s.tx.reset();
        outcome += "after rollback: " + LpAudioFilesEntries(s.dir + "/Audio Files") + "\n";
    }
    LiftRunForThisThread() = ExportLiftRun{};
    LiftRoleForThisThread() = savedRole;
    g_aafClipLoopParallelMin = savedMin;
    return outcome;
}

// Clip 12's file cannot be created and clip 30's is cut short: the earlier
// in block order gives the reason, whichever fails first.
bool LpFailTwoClips(FileOps::Op op, const std::string& path)
{
    return (op == FileOps::Op::Open && path.find("_012_Clip12") != std::string::npos) ||
           (op == FileOps::Op::Write && path.find("_030_Clip30") != std::string::npos);
}

} // namespace

// On workers the loop leaves the run as it does one clip after another: the
// same rows in the same order, plan entries, essence files byte for byte,
// delivered clips, never-clip levels and counts; and when clips fail, the
// same first reason in block order and a folder the rollback empties.
TEST(AAFClipLoop, WorkersLeaveTheRunAsOneClipAfterAnother)
{
    const std::string alone = LpWorkerRun(1, nullptr);
    EXPECT_NE(alone.find("ok reason=\n"), std::string::npos) << alone.substr(0, 400);
    EXPECT_NE(alone.find("lift "), std::string::npos);
    EXPECT_EQ(LpWorkerRun(4, nullptr), alone);

    const std::string failedAlone = LpWorkerRun(1, LpFailTwoClips);
    EXPECT_EQ(failedAlone.substr(0, failedAlone.find('\n')), "failed reason=an essence file could not be created");
    EXPECT_NE(failedAlone.find("after rollback: \n"), std::string::npos);
    const std::string failedWorkers = LpWorkerRun(4, LpFailTwoClips);
    EXPECT_EQ(failedWorkers.substr(0, failedWorkers.find('\n')), failedAlone.substr(0, failedAlone.find('\n')));
    EXPECT_NE(failedWorkers.find("after rollback: \n"), std::string::npos) << failedWorkers;
}
