// What a delivery carries and how loud it is: every clip carries its own
// event's manifest, a run says where it undid an interrupted one, an empty
// reverb stem is not delivered, no file is over the ceiling in true peak,
// and the stems null against a normalised mix.
#include "tests/export/job/ExportJobSupport.h"

#include "documents/presets/EmbeddedManifest.h"
#include "documents/presets/RenderManifest.h"
#include "model/TextCodecs.h"
#include "tests/export/delivery/LoudnessOracle.h"

#include <sndfile.h>

#include <cstdlib>

using namespace JobTest;

namespace {

std::string ClipIXML(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return std::string();
    std::string text = ReadIXMLChunk(f);
    sf_close(f);
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

// Every sample of a file as floats, one vector per channel, and its largest
// 24-bit integer magnitude.
bool ReadPlanes(const std::string& path, std::vector<std::vector<float>>& planes, int& rate, int32_t& largest)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return false;
    std::vector<int32_t> ints((size_t)info.frames * (size_t)info.channels);
    const sf_count_t got = sf_readf_int(f, ints.data(), info.frames);
    sf_close(f);
    if (got != info.frames)
        return false;
    rate = info.samplerate;
    planes.assign((size_t)info.channels, std::vector<float>((size_t)info.frames));
    largest = 0;
    for (sf_count_t i = 0; i < info.frames; i++)
        for (int c = 0; c < info.channels; c++) {
            const int32_t v = ints[(size_t)i * (size_t)info.channels + (size_t)c] >> 8;
            largest = std::max(largest, std::abs(v));
            planes[(size_t)c][(size_t)i] = (float)v / 8388608.0f;
        }
    return true;
}

std::vector<std::string> WavsIn(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.path().extension() == ".wav")
            out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

// [SECTION] traceable

TEST_F(ExportJobRun, EveryClipCarriesItsOwnEventsManifest)
{
    MakeSession(false);
    mixer.blocks.clear();
    static const char* kNames[8] = {"Door", "Slam", "Rain", "Step", "Creak", "Wind", "Bell", "Drip"};
    std::vector<SyncEvent> events(8);
    LayerList results;
    for (int i = 0; i < 8; i++) {
        events[(size_t)i].time = 0.5f + (float)i;
        events[(size_t)i].duration = 0.5f;
        AddLayer(results, i % 2, -1, 0.5 + i, 0.5, 0.1f, i, kNames[i]);
    }
    eng.events = events;
    eng.results = results;
    eng.totalDuration = 9.0f;
    const std::string dir = TestEnv::MakeScratchDir("job-clip-manifest");
    ExportJobSettings s = Settings(dir);
    s.sessionLength = eng.totalDuration;
    s.exportFormatAAF = false;
    s.exportWavMixdown = s.exportWavStems = s.exportWavTracks = false;
    RunJob(s);
    ASSERT_FALSE(ui.exportFailed.load()) << Status();
    const bool haveXmllint = TestShell::HaveTool("xmllint");
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE(kNames[i]);
        const std::string path = dir + "/Clips/Reel - " + kNames[i] + ".wav";
        ASSERT_TRUE(Files::Exists(path));
        const std::string ixml = ClipIXML(path);
        ASSERT_NE(ixml.find("<TARNWELL_MANIFEST"), std::string::npos) << ixml.substr(0, 400);
        RenderManifest m;
        ASSERT_TRUE(ParseManifestFromIXML(ixml, m));
        ASSERT_EQ(m.results.size(), 1u);
        EXPECT_EQ(m.results[0].name, kNames[i]);
        EXPECT_NEAR(m.results[0].startTime, 0.5 + i, 1e-4);
        EXPECT_EQ(m.results[0].eventIdx, 0) << "a position in the clip's own event list";
        ASSERT_EQ(m.events.size(), 1u);
        // The event at its own time from t0, as its layer is: the file alone
        // says where its print was.
        EXPECT_NEAR(m.events[0].time + m.t0, 0.5 + i, 1e-5);
        if (haveXmllint) {
            const std::string x = dir + "/clip.xml";
            TestEnv::WriteBytes(x, ixml);
            int status = 0;
            const std::string out = TestShell::Run("xmllint --xpath 'string(//TARNWELL_MANIFEST)' '" + x + "' 2>&1",
                                                   &status);
            EXPECT_EQ(status, 0) << out;
            EXPECT_FALSE(out.empty());
            std::remove(x.c_str());
        }
    }
}

// A delivery of a range counts its manifest from the range's start: each
// event sits at its session time less that start, once.
TEST_F(ExportJobRun, ARangedDeliverysManifestHoldsItsEventsAtTheirTimes)
{
    MakeSession(false);
    const std::string dir = TestEnv::MakeScratchDir("job-range-manifest");
    ExportJobSettings s = Settings(dir);
    s.exportFormatAAF = false;
    s.exportWavStems = s.exportWavTracks = s.exportWavClips = false;
    s.rangeStart = 2.0f;
    s.rangeEnd = 6.0f;
    RunJob(s);
    ASSERT_FALSE(ui.exportFailed.load()) << Status();
    RenderManifest m;
    ASSERT_TRUE(ParseManifestFromIXML(ClipIXML(dir + "/Reel.wav"), m));
    EXPECT_EQ(m.t0, 2.0);
    // The events at 1, 3 and 5 s each reach into the range.
    ASSERT_EQ(m.events.size(), 3u);
    for (size_t k = 0; k < 3; k++)
        EXPECT_NEAR(m.events[k].time + m.t0, 1.0 + 2.0 * (double)k, 1e-5) << k;
}

TEST_F(ExportJobRun, ARunThatUndidAnInterruptedOneSaysWhere)
{
    MakeSession(false);
    const std::string dir = TestEnv::MakeScratchDir("job-undid");
    ExportJobSettings s = Settings(dir);
    s.exportFormatAAF = false;
    s.exportWavStems = s.exportWavTracks = s.exportWavClips = false;
    RunJob(s);
    ASSERT_FALSE(ui.exportFailed.load()) << Status();
    EXPECT_TRUE(g_exportUndoneEarlierRun.empty()) << "nothing was interrupted";

    // A run cut short by a crash: its log names a temporary it made.
    const std::string temp = dir + "/Reel - FX.wav" + ".tw-partial";
    TestEnv::WriteBytes(temp, "half a stem");
    TestEnv::WriteBytes(dir + "/.tw-export-journal", "tarnwell-export-journal 1\nT\t" + temp + "\n");
    RunJob(s);
    ASSERT_FALSE(ui.exportFailed.load()) << Status();
    EXPECT_EQ(g_exportUndoneEarlierRun, dir);
    EXPECT_FALSE(Files::Exists(temp));
    EXPECT_FALSE(Files::Exists(dir + "/.tw-export-journal"));

    RunJob(s);
    EXPECT_TRUE(g_exportUndoneEarlierRun.empty()) << "one note per undone run";
}

// [SECTION] nothing empty delivered

TEST_F(ExportJobRun, AllSendsAtZeroDeliverNoReverbStem)
{
    MakeSession(false);
    for (CachedAudio& b : mixer.blocks)
        b.reverbSend = 0.0f;
    for (auto& send : mixer.busReverbSend)
        send = 0.0f;
    const std::string dir = TestEnv::MakeScratchDir("job-no-reverb");
    ExportJobSettings s = Settings(dir);
    s.exportFormatAAF = false;
    s.exportWavTracks = false;
    s.exportReverbStem = true;
    RunJob(s);
    ASSERT_FALSE(ui.exportFailed.load()) << Status();
    EXPECT_FALSE(Files::Exists(dir + "/Reel - Reverb.wav"));
    EXPECT_TRUE(Files::Exists(dir + "/Reel - FX.wav"));
    const std::string sidecar = TestEnv::ReadBytes(dir + "/Reel.twprints.json");
    EXPECT_NE(sidecar.find("export_stem"), std::string::npos) << sidecar.substr(0, 300);
    EXPECT_EQ(sidecar.find("export_reverb"), std::string::npos) << "no print of a reverb stem";
    std::vector<PrintIndexRow> rows;
    ASSERT_TRUE(LedgerLoadIndex(rows));
    for (const PrintIndexRow& r : rows)
        EXPECT_EQ(r.outputPath.find("Reverb"), std::string::npos) << r.outputPath;
}

// [SECTION] no file clips on the mix stage

TEST_F(ExportJobRun, AHotSessionDeliversNoFileOverTheCeilingInTruePeak)
{
    // Every layer at a quarter of the rate, 45 degrees off its samples: the
    // samples reach 1.5 x full scale, the wave between them 2.1 x.
    MakeSession(true);
    const double amp = 1.5 / std::sqrt(0.5);
    for (CachedAudio& b : mixer.blocks)
        for (int i = 0; i < b.frames; i++) {
            b.left[(size_t)i] = (float)(amp * std::sin(M_PI / 2 * i + M_PI / 4));
            b.right[(size_t)i] = (float)(amp * std::sin(M_PI / 2 * i + 3 * M_PI / 4));
        }
    const std::string dir = TestEnv::MakeScratchDir("job-hot");
    ExportJobSettings s = Settings(dir);
    s.exportFormatAAF = false;
    s.exportReverbStem = true;
    RunJob(s);
    ASSERT_FALSE(ui.exportFailed.load()) << Status();
    const std::vector<std::string> wavs = WavsIn(dir);
    ASSERT_GE(wavs.size(), 8u) << "mix, reverb, two stems, two tracks, three clips";
    // The ceiling is the never-clip target, -1 dBTP; libebur128 reads at or
    // below our meter, FFmpeg's up to 0.06 dB above it.
    const double ceilingDb = LoudnessOracle::Db(kLiftTargetPeak);
    for (const std::string& p : wavs) {
        SCOPED_TRACE(p);
        std::vector<std::vector<float>> planes;
        int rate = 0;
        int32_t largest = 0;
        ASSERT_TRUE(ReadPlanes(p, planes, rate, largest));
        EXPECT_LT(largest, 8388607) << "an integer sample at full scale";
        EXPECT_LE(LoudnessOracle::Db(LoudnessOracle::EburTruePeak(planes, rate)), ceilingDb + 0.01);
    }
    if (!TestShell::HaveTool("ffmpeg"))
        return;
    const auto readings = LoudnessOracle::Ffmpeg(wavs);
    for (size_t i = 0; i < wavs.size(); i++) {
        SCOPED_TRACE(wavs[i]);
        ASSERT_TRUE(readings[i].ok) << readings[i].output;
        EXPECT_LE(LoudnessOracle::Db(readings[i].truePeak), ceilingDb + 0.1);
    }
}

// [SECTION] stems that null against the mix

TEST_F(ExportJobRun, NormalisedStemsAndReverbStemSumToTheMix)
{
    struct Case {
        const char* what;
        int layout;
        bool reverb;
    };
    // The reverb stem is stereo, so the 5.1 delivery is checked without sends.
    const Case cases[] = {{"stereo with reverb", Downmix::kTargetStereo, true},
                          {"5.1", Downmix::kTarget51, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeSession(false);
        if (!c.reverb)
            for (CachedAudio& b : mixer.blocks)
                b.reverbSend = 0.0f;
        const std::string dir = TestEnv::MakeScratchDir("job-null");
        ExportJobSettings s = Settings(dir);
        s.exportFormatAAF = false;
        s.exportWavTracks = s.exportWavClips = false;
        s.exportReverbStem = true;
        s.exportWavLayout = c.layout;
        s.exportWavLUFSIndex = 4; // -23 LUFS: well above this quiet session
        RunJob(s);
        ASSERT_FALSE(ui.exportFailed.load()) << Status();
        EXPECT_EQ(Status().find("lower"), std::string::npos) << "nothing levelled: " << Status();
        std::vector<std::vector<float>> mix, sum;
        int rate = 0;
        int32_t largest = 0;
        ASSERT_TRUE(ReadPlanes(dir + "/Reel.wav", mix, rate, largest));
        std::vector<std::string> parts = {dir + "/Reel - FX.wav", dir + "/Reel - Amb.wav"};
        EXPECT_EQ(Files::Exists(dir + "/Reel - Reverb.wav"), c.reverb);
        if (c.reverb)
            parts.push_back(dir + "/Reel - Reverb.wav");
        sum.assign(mix.size(), std::vector<float>(mix[0].size(), 0.0f));
        for (const std::string& p : parts) {
            std::vector<std::vector<float>> planes;
            ASSERT_TRUE(ReadPlanes(p, planes, rate, largest)) << p;
            ASSERT_EQ(planes.size(), mix.size()) << p;
            for (size_t ch = 0; ch < planes.size(); ch++)
                for (size_t i = 0; i < planes[ch].size() && i < sum[ch].size(); i++)
                    sum[ch][i] += planes[ch][i];
        }
        double mixEnergy = 0.0, residual = 0.0;
        for (size_t ch = 0; ch < mix.size(); ch++)
            for (size_t i = 0; i < mix[ch].size(); i++) {
                mixEnergy += (double)mix[ch][i] * mix[ch][i];
                const double d = (double)sum[ch][i] - mix[ch][i];
                residual += d * d;
            }
        ASSERT_GT(mixEnergy, 0.0);
        EXPECT_LT(10.0 * std::log10(residual / mixEnergy), -100.0);
        // And the mix met its target: the stems were not left behind at
        // their own level.
        EXPECT_NEAR(LoudnessOracle::EburIntegrated(mix, Downmix::TargetRef(c.layout).roles, rate), -23.0, 0.2);
    }
}
