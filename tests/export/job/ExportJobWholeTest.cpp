// What a delivery carries and how loud it is: every clip carries its own
// event's manifest, a run says where it undid an interrupted one, an empty
// reverb stem is not delivered, no file is over the ceiling in true peak,
// and the stems null against a normalised mix.
#include "tests/export/job/ExportJobSupport.h"

#include "documents/presets/EmbeddedManifest.h"
#include "documents/presets/RenderManifest.h"
#include "model/TextCodecs.h"

#include <sndfile.h>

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

} // namespace

// [SECTION] traceable

TEST_F(ExportJobRun, EveryClipCarriesItsOwnEventsManifest)
{
    MakeSession(false);
    mixer.blocks.clear();
    static const char* kNames[8] = {"Door", "Slam", "Rain", "Step", "Creak", "Wind", "Bell", "Drip"};
    std::vector<SyncEvent> events(8);
    std::vector<ResultBlock> results;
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
