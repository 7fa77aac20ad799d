/*
 * Turns the live settings into preference text, reads such text back, and checks both directions
 * along with the saved file and the output device. The settings are process-wide objects such as
 * ui, mixer, eng and g_audioOutput, so a value left by one test is seen by the next. The fixture
 * therefore takes the default text before anything is changed and reloads it around each of its
 * tests. Tests either load a short text and inspect the objects, or move the objects and inspect
 * what Prefs::BuildText writes. File tests go through SavePrefs and LoadPrefs, and the last test
 * puts a fake audio backend behind the output.
 */
#include "platform/FileOps.h"
#include "app/Preferences.h"
#include "app/Version.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/output/AudioOutput.h"
#include "platform/FakeAudioBackend.h"
#include "audio/output/ReverbUnit.h"
#include "dsp/DeconEQSpectrum.h"
#include "dsp/Spatial.h"
#include "export/DeliverySwitches.h"
#include "library/ChannelInterpretation.h"
#include "library/LibPref.h"
#include "model/AtomicWriteFile.h"
#include "model/Engine.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "platform/UserDirs.h"
#include "tests/support/TestEnv.h"
#include "ui/widgets/Theme.h"
#include "ui/widgets/WeightColors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <unistd.h>

namespace {

// The file as the defaults write it, taken once before any test changes them.
const std::string& DefaultText()
{
    // A function-local static is built on the first call only, so later calls return the same text
    // whatever the settings have become by then.
    static const std::string s_text = Prefs::BuildText();
    return s_text;
}

// Back to the defaults: the scalar keys from the default text, the lists by hand.
void ResetPrefs()
{
    // The default text has no recentProject or libraryEx line, so loading it gives these lists
    // nothing to replace. They are emptied before the load.
    ui.recentProjects.clear();
    g_audioOutput.monitorChannelMaps.clear();
    ui.updateInfo.reset();
    // The default text says tm_valid=0 and carries no tm_totalSpots, so the whole model is
    // replaced rather than left to the load.
    ui.trainedModel = VideoTrainedModel();
    g_deferredLibPaths.clear();
    // Texts written only when set.
    ui.pictureEngineDisabled = false;
    ui.audioApi.clear();
    ui.audioDevice.clear();
    ui.dismissedUpdateVersion.clear();
    Prefs::LoadText(DefaultText());
    // Cleared after the load, so that a true seen later comes from the text a test loads itself.
    // The round-trip test relies on this.
    ui.recentMenuDirty = false;
}

// Splits at line feeds only: a closing line feed adds no empty last entry, empty text gives an
// empty list, and a carriage return stays in its line.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// For "chmap.Desk|2=1,0" this gives "chmap.Desk|2". Without a "=", find returns npos and the whole
// line comes back as the key.
std::string KeyOf(const std::string& line) { return line.substr(0, line.find('=')); }

// Resets on both sides of a test: before, because plain tests and earlier code may have touched
// the globals, and after, because the globals outlive the test.
struct PrefsTest : ::testing::Test {
    void SetUp() override
    {
        // Called for its side effect. ResetPrefs changes settings before it asks for the default
        // text, so the first capture has to happen ahead of it.
        DefaultText();
        ResetPrefs();
    }
    void TearDown() override { ResetPrefs(); }
};

// Every key moved off its default.
void MoveEveryKey()
{
    // Values here must differ from the defaults, lie inside the range the reader accepts, and
    // survive the decimals the writer keeps. For example 2.5 is stored as 2.50, while 2.505 would
    // not read back to the same number.
    ui.handleDuration = 2.5f;
    ui.handleFullSource = false;
    ui.avSyncOffsetMs = -12.25f;
    ui.pictureOnExternalDisplay = true;
    // The largest 64-bit unsigned value, which a detour through a signed integer or a double would
    // not preserve.
    ui.pictureDisplayId = 18446744073709551615ull;
    ui.pictureQuality = 1;
    ui.pictureOutputOffsetMs = 40.5f;
    ui.pictureEngineDisabled = true;
    ui.fadeInDuration = 0.125f;
    ui.fadeOutDuration = 1.5f;
    ui.exportAAFMarkers = true;
    ui.exportAAFVolAuto = false;
    ui.exportAAFSourceChannels = true;
    ui.exportAAFMultichannelTracks = false;
    ui.exportSessionREAPER = true;
    ui.exportSessionPTX = true;
    ui.exportFormatAAF = false;
    ui.exportFormatWAV = true;
    ui.exportWavMixdown = false;
    ui.exportWavStems = true;
    ui.exportWavLayout = 3;
    ui.exportWavLUFSIndex = 4;
    ui.audioApi = "pulse";
    ui.audioDevice = "Speakers (USB)";
    ui.audioBufferFrames = 1024;
    ui.monitorLayout = 2;
    mixer.monitorBinaural = true;
    mixer.monitorGain = 2.5f;
    mixer.previewTrimDb = -6.5f;
    // The key is the device name, a bar and the channel count. The list is a reordering of the
    // channel indices, here with the last two of six swapped.
    g_audioOutput.monitorChannelMaps["default|6"] = {0, 1, 2, 3, 5, 4};
    g_audioOutput.monitorChannelMaps["Speakers (USB)|2"] = {1, 0};
    ui.exportWavTracks = true;
    ui.exportWavClips = true;
    ui.exportReverbStem = true;
    ui.varCount = 999;
    ui.varChannels = 12;
    ui.varSampleRate = 96000;
    ui.varBitDepth = 16;
    ui.varReverb = true;
    ui.varLoop = true;
    ui.varShowAdvanced = true;
    ui.varNameStyle = 1;
    ui.varNormalize = false;
    ui.varNormalizeDb = -24;
    ui.projectSampleRate = 96000;
    eng.maxEventDuration = 120.5f;
    ui.protectSilence = false;
    ui.chainsImportAsGroup = false;
    ui.embedPrintToken = true;
    ui.writeProvenanceFile = true;
    ui.confidentialDelivery = true;
    ui.extendShortSources = false;
    Downmix::g_fallbackOrder = 2;
    eng.scaleType = 16;
    eng.scaleRoot = 11;
    eng.pitchShiftProb = 100;
    eng.freqShiftIntensity = 55;
    eng.reverseProb = 3;
    ui.fontPreset = 2;
    ui.fontSizeAuto = false;
    ui.interfaceSizePct = 250;
    ui.boldFonts = false;
    // Goes through the function rather than setting g_currentTheme, and 6 is also the highest
    // theme the reader lets through.
    ApplyTheme(6);
    ui.colorByWeight = false;
    ui.showAdvancedInspector = true;
    ui.lastIntensityMode = 2;
    ui.autoSaveEnabled = false;
    ui.audioFocusLatched = true;
    ui.systemFileDialogs = false;
    ui.autoSaveInterval = 1800.0f;
    // Red sits in the lowest byte, so this colour is stored as #010203. Its three bytes differ, so
    // exchanging red and blue on either path would show.
    g_weightLow = 0xFF030201u;
    g_weightMid = 0xFFCCBBAAu;
    g_weightHigh = 0xFF00FF00u;
    ReverbParams r;
    r.enabled = false;
    r.size = 0.25f;
    r.decay = 0.875f;
    r.damping = 0.5f;
    r.preDelay = 0.0125f;
    r.diffusion = 0.5f;
    r.modulation = 0.25f;
    // The parameters are filled in a local copy and stored as one set, so the reverb unit is not
    // handed a half-changed mixture.
    mixer.reverbUnit->params.Store(r);
    mixer.reverbMacro = 0.5f;
    mixer.busReverbSend[0] = 0.75f;
    mixer.busReverbSend[1] = 0.5f;
    mixer.busReverbSend[2] = 1.0f;
    VideoTrainedModel& m = ui.trainedModel;
    m.tm_valid = true;
    m.tm_totalSpots = 42;
    // Each index gets its own number, so entries read into the wrong slot are noticed: tm_w runs
    // 0.1 to 0.5, tm_posMean 0.5 to 1.5 and tm_negMean -1.0 to -1.5.
    for (int i = 0; i < 5; i++) {
        m.tm_w[i] = 0.1f * (float)(i + 1);
        m.tm_posMean[i] = 0.25f * (float)i + 0.5f;
        m.tm_negMean[i] = -0.125f * (float)i - 1.0f;
    }
    m.tm_defaultCompositeMean = 0.3f;
    m.tm_thresholdScale = 1.25f;
    m.tm_subtleScale = 0.5f;
    m.tm_spotCutoff = 0.75f;
    m.tm_gainA = 0.5f;
    m.tm_gainB = 0.25f;
    m.tm_weightBias = -0.1f;
    m.tm_spotDurScale = 2.0f;
    m.tm_sweepDurScale = 0.5f;
    m.tm_minGap = 0.25f;
    m.tm_posCount = 7;
    m.tm_negCount = 9;
    ui.showLauncherOnStartup = false;
    ui.updateCheckEnabled = false;
    ui.dismissedUpdateVersion = "3.1";
    ui.lastUpdateCheck = 1767225600;
    // The version has to be newer than the running one, because loading drops a notice that is
    // not, and the round trip would then lose these lines.
    ui.updateInfo = UIState::UpdateInfo{"99.0.1", "https://example.org/r", "2027-01-02", {"Faster scans", "A new theme"}};
    ui.recentProjects = {"/work/b/B.twproj", "/work/a/A.twproj"};
    // The two entries cover both include flags, one with a real bus and one with -1, the value a
    // library has when its line names no bus.
    g_deferredLibPaths = {{"/libs/Foley", false, 2}, {"/libs/Ambience", true, -1}};
}

} // namespace

// Writes the moved settings, returns to the defaults, loads the moved text and writes again. Equal
// text means that no key was lost, rounded or misread on the way.
TEST_F(PrefsTest, EveryKeyReadsBackToTheSameFile)
{
    MoveEveryKey();
    const std::string moved = Prefs::BuildText();

    // Every line of the default file changed, except the version stamp.
    std::map<std::string, std::string> defaults;
    // Indexed by key because the two texts differ in length: keys written only when set appear in
    // the moved text and have no default line to compare with.
    for (const std::string& line : Lines(DefaultText()))
        defaults[KeyOf(line)] = line;
    // Fails when a default key is missing from MoveEveryKey. Besides the stamp, four keys are
    // exempt because MoveEveryKey leaves them alone; loading resets them anyway, as the end of
    // this test shows.
    for (const std::string& line : Lines(moved))
        if (defaults.count(KeyOf(line)) && KeyOf(line) != "lastRunVersion" && KeyOf(line) != "exportSpatialMode" &&
            KeyOf(line) != "spatialAmount" && KeyOf(line) != "spatialDiffuse" && KeyOf(line) != "showSpectralHeatmap")
            EXPECT_NE(line, defaults[KeyOf(line)]);

    // Proves that the reset undoes each change visible in the text. Otherwise values left over
    // from MoveEveryKey could pass for values read from the file.
    ResetPrefs();
    EXPECT_EQ(Prefs::BuildText(), DefaultText());
    Prefs::LoadText(moved);
    EXPECT_EQ(Prefs::BuildText(), moved);
    // MoveEveryKey sets only the ui fields, so these switches show that loading also passes the
    // settings on: confidentialDelivery turns off the first two, and extendShortSources=0 the
    // third.
    EXPECT_FALSE(g_embedSourceData.load());
    EXPECT_FALSE(g_bwfStampPrints.load());
    EXPECT_FALSE(g_extendShortSources.load());
    EXPECT_TRUE(ui.recentMenuDirty);

    // The lines the end of loading always resets.
    Spatial::g_amount = 0.5f;
    Spatial::g_diffuse = 0.25f;
    ui.showSpectralHeatmap = true;
    // The writer stores the live values, so the text really holds 0.5 and 0.25. The zeros after
    // loading it come from the reader.
    const std::string live = Prefs::BuildText();
    EXPECT_NE(live.find("exportSpatialMode=2\nspatialAmount=0.5000\nspatialDiffuse=0.2500\n"), std::string::npos);
    EXPECT_NE(live.find("showSpectralHeatmap=1\n"), std::string::npos);
    Prefs::LoadText(live);
    EXPECT_EQ(Spatial::g_amount.load(), 0.0f);
    EXPECT_EQ(Spatial::g_diffuse.load(), 0.0f);
    EXPECT_FALSE(ui.showSpectralHeatmap);
    // With those values reset again, the text must equal the moved one, so the reset at the end of
    // loading disturbs no other stored key.
    EXPECT_EQ(Prefs::BuildText(), moved);
}

TEST_F(PrefsTest, DefaultsAreWrittenInTheStoredFormats)
{
    // The searched lines include their line feed, which pins the number of decimals:
    // "handleDuration=1.00" followed by a line feed would not match 1.000.
    const std::string& t = DefaultText();
    for (const char* line : {"handleDuration=1.00\n", "fadeOutDuration=0.050\n", "monitorGain=1.0000\n",
                             "varNormalizeDb=-1\n", "maxEventDuration=30.0\n", "autoSaveInterval=300\n",
                             "weightColorLow=#440154\n", "weightColorMid=#21918C\n", "weightColorHigh=#FDE725\n",
                             "reverbPreDelay=0.0150\n", "reverbSend2=0.200\n", "tm_valid=0\n", "pictureDisplayId=0\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line;
    // These are matched as bare pieces of text, so "updateAvailable" rules out the version line
    // and the note lines together.
    for (const char* absent : {"pictureEngineDisabled", "audioApi=", "tm_totalSpots", "updateAvailable", "recentProject",
                               "libraryEx", "dismissedUpdateVersion"})
        EXPECT_EQ(t.find(absent), std::string::npos) << absent;
    EXPECT_NE(t.find(std::string("lastRunVersion=") + kAppVersion + "\n"), std::string::npos);
    // Keys in the stored order: the first, one from the middle, the last written.
    EXPECT_EQ(t.rfind("handleDuration=", 0), 0u);
    // Compares positions in the text. A key missing on the left would give npos, the largest
    // position, and fail the comparison.
    EXPECT_LT(t.find("channelOrderFallback="), t.find("theme="));
    EXPECT_LT(t.find("tm_valid="), t.find("showLauncherOnStartup="));
}

// One row per rule: a file's text and what it must leave behind.
TEST_F(PrefsTest, ReadRules)
{
    struct Row {
        std::string text;
        std::function<bool()> holds;
    };
    // Out-of-range numbers go to the nearer limit, so autoSaveInterval=5 becomes 30 and 1e9
    // becomes 3600. For these ranged settings nan ends at the lower limit, and "abc" counts as 0
    // before limiting, which makes handleDuration 0.01. Settings with a fixed set of choices fall
    // back instead: projectSampleRate=192000 gives 48000.
    const Row rows[] = {
        {"theme=9\n", [] { return g_currentTheme == 6; }},
        {"theme=-3\n", [] { return g_currentTheme == 0; }},
        {"projectSampleRate=192000\n", [] { return ui.projectSampleRate == 48000; }},
        {"projectSampleRate=88200\n", [] { return ui.projectSampleRate == 88200; }},
        {"autoSaveInterval=5\n", [] { return ui.autoSaveInterval == 30.0f; }},
        {"autoSaveInterval=nan\n", [] { return ui.autoSaveInterval == 30.0f; }},
        {"autoSaveInterval=1e9\n", [] { return ui.autoSaveInterval == 3600.0f; }},
        {"handleDuration=abc\n", [] { return ui.handleDuration == 0.01f; }},
        {"handleDuration=inf\n", [] { return ui.handleDuration == 60.0f; }},
        {"avSyncOffsetMs=nan\n", [] { return ui.avSyncOffsetMs == -500.0f; }},
        {"monitorGain=-nan\n", [] { return mixer.monitorGain == 0.0f; }},
        {"previewTrimDb=99\n", [] { return mixer.previewTrimDb == 12.0f; }},
        {"maxEventDuration=nan\n", [] { return eng.maxEventDuration == 0.1f; }},
        {"maxEventDuration=9000\n", [] { return eng.maxEventDuration == 600.0f; }},
        {"weightColorLow=#00ff00\n", [] { return g_weightLow == 0xFF00FF00u; }},
        {"weightColorLow=green\n", [] { return g_weightLow == 0xFF540144u; }},
        {"weightColorMid=#12\n", [] { return g_weightMid == 0xFF8C9121u; }},
        {"interfaceSizePct=10\n", [] { return ui.interfaceSizePct == 50; }},
        {"interfaceSizePct=0\n", [] { return ui.interfaceSizePct == 0; }},
        {"interfaceSizePct=900\n", [] { return ui.interfaceSizePct == 250; }},
        {"varChannels=3\n", [] { return ui.varChannels == 1; }},
        {"varChannels=6\n", [] { return ui.varChannels == 6; }},
        {"varBitDepth=32\n", [] { return ui.varBitDepth == 24; }},
        {"varSampleRate=22050\n", [] { return ui.varSampleRate == 48000; }},
        {"varCount=0\n", [] { return ui.varCount == 1; }},
        {"varNameStyle=2\n", [] { return ui.varNameStyle == 0; }},
        {"exportWavLayout=99999999999999999999\n", [] { return ui.exportWavLayout == 3; }},
        {"pictureQuality=5\n", [] { return ui.pictureQuality == 1; }},
        {"pictureQuality=-5\n", [] { return ui.pictureQuality == 0; }},
        {"pictureDisplayId=18446744073709551615\n", [] { return ui.pictureDisplayId == 18446744073709551615ull; }},
        {"audioBufferFrames=700\n", [] { return ui.audioBufferFrames == 512; }},
        {"audioBufferFrames=100000\n", [] { return ui.audioBufferFrames == 2048; }},
        {"channelOrderFallback=7\n", [] { return Downmix::g_fallbackOrder.load() == 2; }},
        {"confidentialDelivery=1\n", [] { return !g_embedSourceData.load() && !g_bwfStampPrints.load(); }},
        {"confidentialDelivery=0\n", [] { return g_embedSourceData.load() && g_bwfStampPrints.load(); }},
        {"reverbSize=huge\nreverbDecay=nan\nreverbPreDelay=5\n",
         [] {
             // Loaded once so that the three checks look at the same set. Unreadable size and nan
             // decay end at 0, and a pre-delay of 5 is held to 0.2.
             const ReverbParams p = mixer.reverbUnit->params.Load();
             return p.size == 0.0f && p.decay == 0.0f && p.preDelay == 0.2f;
         }},
        {"reverbSend1=2\n", [] { return mixer.busReverbSend[1] == 1.0f; }},
        {"spatialAmount=0.8\nspatialDiffuse=0.4\nexportSpatialMode=7\n",
         [] { return Spatial::g_amount.load() == 0.0f && ui.exportSpatialMode == 2; }},
        {"tm_w0=nan\ntm_minGap=inf\ntm_totalSpots=-4\ntm_w1=0.25\n",
         [] {
             // Model numbers follow another rule than the ranged settings: nan and inf are not
             // pulled to a limit but leave 0.6 and 0.5 in place. The negative count becomes 0, and
             // the valid 0.25 is taken.
             const VideoTrainedModel& m = ui.trainedModel;
             return m.tm_w[0] == 0.6f && m.tm_minGap == 0.5f && m.tm_totalSpots == 0 && m.tm_w[1] == 0.25f;
         }},
        // A carriage return stays part of a value; numbers read past it.
        {"audioDevice=Desk\r\ntheme=3\r\n", [] { return ui.audioDevice == "Desk\r" && g_currentTheme == 3; }},
        {"recentProject=NoFolder.twproj\nrecentProject=/a/B.twproj\nrecentProject=/a/B.twproj\n",
         [] { return ui.recentProjects == std::vector<std::string>{"/a/B.twproj"}; }},
        {"chmap.Desk|2=1,,0\nchmap.Desk|6=\n",
         [] {
             // The empty item in "1,,0" is skipped, and a map with no items makes no entry. The
             // size is checked first because operator[] would itself add a missing key.
             return g_audioOutput.monitorChannelMaps.size() == 1 && g_audioOutput.monitorChannelMaps["Desk|2"] == std::vector<int>{1, 0};
         }},
        // An unloaded library goes to the deferred list with its flag and bus.
        {"libraryEx=/libs/Rain|0|2\nlibraryEx=/libs/Wind|0\nlibrary=/libs/Old\nlibraryEx=/libs/Bare\n",
         [] {
             // The size check guards the indexing after it. With two fields after the path, they
             // are the include flag and the bus; with a single field, as in "/libs/Wind|0", the
             // library stays included and the bus stays -1.
             return g_deferredLibPaths.size() == 4 && g_deferredLibPaths[0].path == "/libs/Rain" &&
                    !g_deferredLibPaths[0].include && g_deferredLibPaths[0].bus == 2 &&
                    g_deferredLibPaths[1].path == "/libs/Wind" && g_deferredLibPaths[1].include &&
                    g_deferredLibPaths[1].bus == -1 && g_deferredLibPaths[2].path == "/libs/Old" &&
                    g_deferredLibPaths[3].path == "/libs/Bare";
         }},
        // Update notices: only one newer than the running version stays.
        {"updateAvailableVersion=0.0.9\n", [] { return !ui.updateInfo; }},
        {std::string("updateAvailableVersion=") + kAppVersion + "\n", [] { return !ui.updateInfo; }},
        {"updateAvailableVersion=50.1\nupdateAvailableNote=a\nupdateAvailableNote=b\n",
         [] { return ui.updateInfo && ui.updateInfo->notes.size() == 2; }},
        // Without this version's stamp the update check runs again.
        {"lastUpdateCheck=1700000000\nlastRunVersion=0.0.1\n", [] { return ui.lastUpdateCheck == 0; }},
        {std::string("lastUpdateCheck=1700000000\nlastRunVersion=") + kAppVersion + "\n",
         [] { return ui.lastUpdateCheck == 1700000000; }},
        {"fontSizePreset=0\nfontSizeAuto=1\n", [] { return ui.fontPreset == 1; }},
        {"fontSizePreset=0\nfontSizeAuto=0\n", [] { return ui.fontPreset == 0; }},
        {"showSpectralHeatmap=1\n", [] { return !ui.showSpectralHeatmap; }},
        // Ignored legacy keys, unknown keys, lines without "=", keys in another case.
        {"maxBackups=3\nexportDeconEQ=1\nnoSuchKey=1\ntheme 4\nTHEME=4\n=5\n", [] { return g_currentTheme == 0; }},
    };
    int i = 0;
    for (const Row& row : rows) {
        // Every row starts from the defaults, so rows can be added or reordered freely and a row
        // may expect the default where its text is to be ignored.
        ResetPrefs();
        Prefs::LoadText(row.text);
        EXPECT_TRUE(row.holds()) << "row " << i << ": " << row.text;
        i++;
    }
}

// "audioDevice=" takes 12 bytes and the padding 1011, which fills one piece of 1023 exactly.
// "theme=5" then opens the next piece and is read as a key although no line feed precedes it.
TEST_F(PrefsTest, LongLinesAreReadInPieces)
{
    // The 1023-byte piece ends inside the padding; the rest starts a new
    // piece of its own, which here is a whole key.
    const std::string text = "audioDevice=" + std::string(1023 - 12, 'x') + "theme=5\n";
    Prefs::LoadText(text);
    EXPECT_EQ(ui.audioDevice.size(), 1023u - 12);
    EXPECT_EQ(g_currentTheme, 5);
}

TEST_F(PrefsTest, UnusableTextsAreNotWritten)
{
    // A "=" or a line feed in a stored text would change how the file splits into keys and lines.
    // Device, interface, project and channel-map entries with one are left out, while update texts
    // are kept with line feeds turned into spaces.
    ui.audioDevice = "Bad=Name";
    ui.audioApi = "alsa\n";
    ui.recentProjects = {"/ok/A.twproj", "bad\nline/B.twproj"};
    g_audioOutput.monitorChannelMaps["x=y|2"] = {1, 0};
    ui.updateInfo = UIState::UpdateInfo{"9.0\nlastRunVersion=x", "", "", {"one\ntwo"}};
    testing::internal::CaptureStdout();
    const std::string t = Prefs::BuildText();
    const std::string said = testing::internal::GetCapturedStdout();
    // The number is the zero-based place in the list, so the second project is entry 1. Comparing
    // the whole output also shows that the other entries are dropped without a message.
    EXPECT_EQ(said, "[SavePrefs] Skipping unusable recent project entry 1\n");
    EXPECT_EQ(t.find("audioDevice"), std::string::npos);
    EXPECT_EQ(t.find("audioApi"), std::string::npos);
    EXPECT_EQ(t.find("chmap."), std::string::npos);
    EXPECT_NE(t.find("updateAvailableVersion=9.0 lastRunVersion=x\n"), std::string::npos);
    EXPECT_NE(t.find("updateAvailableNote=one two\n"), std::string::npos);
    // A line feed that slipped through would leave a fragment such as "line/B.twproj" on a line
    // without "=".
    for (const std::string& line : Lines(t))
        EXPECT_NE(line.find('='), std::string::npos) << line;
}

TEST_F(PrefsTest, SaveReplacesTheFileAndAFailedSaveKeepsIt)
{
    const std::string path = GetPrefsPath();
    ASSERT_EQ(path, TestEnv::Home() + "/.config/tarnwell/com.tarnwell.prefs");
    ASSERT_TRUE(SavePrefs());
    EXPECT_EQ(TestEnv::ReadBytes(path), Prefs::BuildText());

    ui.varCount = 77;
    // Returning true makes that step fail, so only the write is hit. The hook is global and has to
    // be cleared before the next save below.
    FileOps::g_faultHook = [](FileOps::Op step, const std::string&) { return step == FileOps::Op::Write; };
    testing::internal::CaptureStdout();
    EXPECT_FALSE(SavePrefs());
    const std::string said = testing::internal::GetCapturedStdout();
    FileOps::g_faultHook = nullptr;
    EXPECT_EQ(said, "[SavePrefs] write failed - kept the previous prefs file\n");
    // The file still holds 8 from the first save, although the setting was already 77 when the
    // second one failed.
    EXPECT_NE(TestEnv::ReadBytes(path).find("varCount=8\n"), std::string::npos);

    ASSERT_TRUE(SavePrefs());
    // Set away from 77 first, so that the 77 checked below can only have come from the file.
    ui.varCount = 8;
    LoadPrefs();
    EXPECT_EQ(ui.varCount, 77);
}

TEST(PrefsPath, FollowsXdgAndHome)
{
    // Copied into strings because the pointers from getenv may not stay valid once the environment
    // changes. Both variables must be set, since a string cannot be built from null.
    const std::string home = getenv("HOME");
    const std::string xdg = getenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(GetPrefsPath(), home + "/.config/tarnwell/com.tarnwell.prefs");
    unsetenv("HOME");
    EXPECT_EQ(GetPrefsPath(), "");
    // No HOME but an XDG folder: the XDG folder holds the file.
    setenv("XDG_CONFIG_HOME", "/somewhere/config", 1);
    EXPECT_EQ(GetPrefsPath(), "/somewhere/config/tarnwell/com.tarnwell.prefs");
    setenv("XDG_CONFIG_HOME", "relative/config", 1); // not absolute: ignored
    EXPECT_EQ(GetPrefsPath(), "");
    // No path: nothing read, nothing written, and loading still finishes.
    EXPECT_TRUE(SavePrefs());
    LoadPrefs();
    // The environment belongs to the whole process, so both variables go back for the tests that
    // build paths from them afterwards.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
}

// Loading sets the render options the file does not keep, whether or not a
// file is there: blocks go live and stream from pages, a full build evicts
// as it goes, and the masking-reduction EQ starts off.
TEST_F(PrefsTest, LoadingSetsTheRenderOptionsTheFileDoesNotKeep)
{
    const std::string path = GetPrefsPath();
    for (bool withFile : {false, true}) {
        SCOPED_TRACE(withFile);
        if (withFile)
            ASSERT_TRUE(TestEnv::WriteBytes(path, DefaultText()));
        else
            unlink(path.c_str());
        // Each option starts at the opposite of what is expected, so a load that leaves one
        // untouched fails in either round.
        mixer.liveBlocks = mixer.pagedStreaming = mixer.evictDuringBuild = false;
        mixer.deconEQOn = mixer.deconBypassWanted = true;
        DeconEQ::g_measureSpectra = true;
        LoadPrefs();
        EXPECT_TRUE(mixer.liveBlocks);
        EXPECT_TRUE(mixer.pagedStreaming);
        EXPECT_TRUE(mixer.evictDuringBuild);
        EXPECT_FALSE(mixer.deconEQOn);
        EXPECT_FALSE(mixer.deconBypassWanted);
        EXPECT_FALSE(DeconEQ::g_measureSpectra.load());
    }
    // Removes the file so that a later LoadPrefs does not pick it up, then puts back by hand the
    // options that ResetPrefs does not name.
    unlink(path.c_str());
    mixer.liveBlocks = mixer.pagedStreaming = mixer.evictDuringBuild = false;
}

TEST_F(PrefsTest, OversizedOrRandomFilesLoadDefaultsQuickly)
{
    const std::string path = GetPrefsPath();
    // The text stays at the head of the file when it is enlarged to 104857600 bytes. Reading even
    // the first line would give theme 4, so the 0 expected below shows that nothing was read.
    ASSERT_TRUE(TestEnv::WriteBytes(path, "theme=4\n"));
    // A 100 MB file (sparse) is not read at all.
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 100ll << 20), 0);
    close(fd);
    const auto t0 = std::chrono::steady_clock::now();
    LoadPrefs();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(g_currentTheme, 0);
    EXPECT_LT(seconds, 1.0);

    // The fixed seed gives the same bytes on each run, so a failing round can be repeated.
    std::mt19937 rng(49);
    for (int round = 0; round < 50; round++) {
        std::string bytes(1 + rng() % 4096, '\0');
        for (char& c : bytes) c = (char)(rng() & 0xFF);
        // On odd rounds every seventh byte is replaced in the order line feed, "=", "=", starting
        // at index 0, which yields many short lines with a key part.
        if (round % 2) // plenty of "=" and line feeds so keys are hit
            for (size_t i = 0; i < bytes.size(); i += 7) bytes[i] = (i / 7) % 3 ? '=' : '\n';
        Prefs::LoadText(bytes);
    }
    // The random loads have no checks of their own beyond finishing. This confirms that whatever
    // they left in the settings can still be reset to the exact defaults.
    ResetPrefs();
    EXPECT_EQ(Prefs::BuildText(), DefaultText());
}

// The result takes its colour from the three weight colours but has its own alpha of 200, so the
// stored alpha is masked off before comparing. A weight of nan counts as 0, and 0.95 already shows
// the pure high colour.
TEST(WeightColor, BlendsThroughTheThreeColours)
{
    EXPECT_EQ(Col::WeightColor(0.0f), (g_weightLow & 0x00FFFFFFu) | (200u << 24));
    EXPECT_EQ(Col::WeightColor(NAN), Col::WeightColor(0.0f));
    EXPECT_EQ(Col::WeightColor(0.95f), (g_weightHigh & 0x00FFFFFFu) | (200u << 24));
    EXPECT_EQ(Col::WeightColor(0.5f), (g_weightMid & 0x00FFFFFFu) | (200u << 24));
    // About halfway from low (0x44, 0x01, 0x54) to mid (0x21, 0x91, 0x8C),
    // each channel truncated.
    const uint32_t c = Col::WeightColor(0.3f);
    // Red goes from 68 to 33, with 50.5 halfway; green from 1 to 145, with 73; blue from 84 to
    // 140, with 112. The tolerance of 1 absorbs the truncation. These numbers assume the default
    // colours.
    EXPECT_NEAR((double)(c & 0xFF), 51.0, 1.0);
    EXPECT_NEAR((double)((c >> 8) & 0xFF), 72.5, 1.0);
    EXPECT_NEAR((double)((c >> 16) & 0xFF), 112.0, 1.0);
    EXPECT_EQ(c >> 24, 200u);
}

// Fields compare as numbers, so 2.10 is above 2.9, and a missing field counts as 0, so 2.1 equals
// 2.1.0. A field too long for an integer must still rank above 1.
TEST(Versions, CompareFieldByField)
{
    struct Row { const char* a; const char* b; int sign; };
    const Row rows[] = {{"2.1", "2.1.0", 0}, {"2.10", "2.9", 1}, {"1.2b", "1.69", 1}, {"", "0", 0},
                        {"0.9.9", "1", -1}, {"99999999999999999999999", "1", 1}};
    for (const Row& r : rows) {
        const int c = CompareVersions(r.a, r.b);
        // Reduces the result to -1, 0 or 1, because only its sign matters here and not its size.
        EXPECT_EQ((c > 0) - (c < 0), r.sign) << r.a << " vs " << r.b;
    }
}

namespace {

// Copied into each backend when MakeFake runs, so it has to be filled before the output creates
// one.
std::vector<Platform::FakeAudioBackend::Device> g_fakeDevices;
// Does not own the backend. It points at the one made last and is valid only while the holder of
// the returned pointer keeps it alive.
Platform::FakeAudioBackend* g_fake = nullptr;
std::unique_ptr<Platform::AudioBackend> MakeFake(int api)
{
    auto f = std::make_unique<Platform::FakeAudioBackend>();
    // An unspecified interface becomes ALSA, and any other request is kept, so the output can
    // report back the interface the settings asked for.
    f->api = api == Platform::kApiUnspecified ? Platform::kApiAlsa : api;
    f->devices = g_fakeDevices;
    // The first device in the list is the default, and an empty list gives id 0.
    f->defaultDevice = g_fakeDevices.empty() ? 0 : g_fakeDevices[0].id;
    g_fake = f.get();
    return f;
}

Platform::FakeAudioBackend::Device FakeDevice(unsigned id, const char* name, unsigned channels)
{
    Platform::FakeAudioBackend::Device d;
    d.id = id;
    d.info.name = name;
    d.info.outputChannels = channels;
    // The only rate offered is 48000, the one the test below passes to Init.
    d.info.sampleRates = {48000};
    return d;
}

} // namespace

// The stored device, buffer size and monitor layout go to the output, and
// what it really uses comes back into the settings.
TEST_F(PrefsTest, LoadingAppliesTheStoredOutput)
{
    // Static because the output is given its address and is itself a global that outlives this
    // function.
    static std::atomic<bool> s_playing{false};
    g_fakeDevices = {FakeDevice(0, "Built-in", 2), FakeDevice(1, "Studio 6", 6)};
    // The device list and the factory must both be in place before Init, which obtains its backend
    // through them.
    Platform::g_audioBackendFactory = &MakeFake;
    g_audioOutput.Init([](float*, float*, int) {}, &s_playing, 48000, nullptr);
    ASSERT_TRUE(g_audioOutput.rt);

    // The buffer size of 1000 is not usable as it stands and becomes 1024, both in the request and
    // in the setting. Layout 1 needs the six channels that "Studio 6" offers.
    Prefs::LoadText("audioApi=pulse\naudioDevice=Studio 6\naudioBufferFrames=1000\nmonitorLayout=1\n"
                    "chmap.Studio 6|6=5,4,3,2,1,0\n");
    EXPECT_EQ(g_audioOutput.CurrentDeviceName(), "Studio 6");
    EXPECT_EQ(ui.audioApi, "pulse");
    EXPECT_EQ(ui.audioBufferFrames, 1024);
    EXPECT_EQ(g_audioOutput.requestedBufferFrames, 1024);
    EXPECT_EQ(ui.monitorLayout, 1);
    EXPECT_EQ(g_audioOutput.streamChannels, 6);

    // A surround layout on a stereo device falls back to stereo; a device that
    // is not there leaves the one in use, which is what gets stored.
    Prefs::LoadText("audioDevice=Built-in\nmonitorLayout=2\n");
    EXPECT_EQ(ui.monitorLayout, 0);
    EXPECT_EQ(g_audioOutput.streamChannels, 2);
    Prefs::LoadText("audioDevice=Gone Away\n");
    EXPECT_EQ(ui.audioDevice, "Built-in");

    // Taken down before TearDown loads the default text again, so that load does not act on the
    // fake devices. Clearing the factory keeps later tests from getting the fake.
    g_audioOutput.DestroyApi();
    Platform::g_audioBackendFactory = nullptr;
}
