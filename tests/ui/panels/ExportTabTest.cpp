// The Export tab: when the button may start and what it reads, the channel
// line, the session-format and preview rules, the EQ default, the work area,
// the existence check over real folders, the replace question, the job's
// snapshot, the completion report, and a fake job on a real thread through
// the window's start and landing with the tab drawn every frame.
#include "ui/panels/ExportTab.h"

#include "audio/cache/AudioMixerState.h"
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "export/NeverClip.h"
#include "model/Engine.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "platform/Worker.h"
#include "tests/support/ImGuiHarness.h"
#include "ui/widgets/StyleScopes.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "ui/MainWindow.h"
#include "ui/jobs/Activity.h"
#include "ui/project/StartupSteps.h"
#include "ui/jobs/ExportRun.h"
#include "ui/window/MainLayout.h"
#include "ui/project/ProjectCommands.h"
#include "ui/widgets/Palette.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts the calls that would store the preferences. SetUp puts it back to 0, so tests can compare
// exact totals.
int s_saves = 0;
// Installed by SetUp in place of SavePrefs, so a setter that stores preferences raises a counter
// instead. It reports success to its caller.
bool ExportTabTestSave()
{
    s_saves++;
    return true;
}

// A session the button accepts: one result, the save hook, AAF on.
void ExportReadySession(const std::string& chosen)
{
    // The reset must come first, as it would otherwise undo the settings made below.
    ResetSessionForTest();
    LayerList results(1);
    results[0].name = "Layer";
    eng.results = results;
    // The path is captured by value: the hook stays in ui after this function returns, when a
    // reference to the parameter could dangle.
    ui.exportSavePanelHook = [chosen]() { return chosen; };
    ui.exportFormatAAF = true;
    ui.exportFormatWAV = false;
    ui.exportSessionREAPER = ui.exportSessionPTX = false;
    ui.exportWavMixdown = true;
    ui.exportWavStems = ui.exportWavTracks = ui.exportWavClips = false;
    ui.exportReverbStem = false;
    // An export with WAV on is refused until the cache is built, so this lets a test switch WAV on
    // without building one.
    mixer.cacheReady = true;
}

// Swaps the tab's outside effects for test ones and puts them back afterwards. The replace
// question and the hooks are process-wide, so a test that ends early on a failed assertion must
// not hand them to the next; that is why the cleanup sits in TearDown and not at the end of the
// tests.
struct ExportTabTest : ::testing::Test {
    void SetUp() override
    {
        ResetSessionForTest();
        ExportTab::Replace() = ExportTab::ReplaceState{};
        s_saves = 0;
        g_exportTabSavePrefs = ExportTabTestSave;
        g_exportTabEqScans = 0;
    }
    void TearDown() override
    {
        // The worker is stopped before anything else is put back, since its job writes the reveal
        // path, the status and the progress that the lines below and the session reset clear.
        g_exportWorker.Stop();
        g_exportTabSavePrefs = SavePrefs;
        g_exportJobRun = ExportJob;
        g_exportThreadStart = BgThread::Start;
        // Several tests give these hooks lambdas that refer to their own local variables. Left in
        // place, a later call would reach variables that no longer exist.
        ui.exportSavePanelHook = nullptr;
        ui.quitHook = nullptr;
        ui.quitAfterExport = false;
        ui.quitRequested = false;
        ExportTab::Replace() = ExportTab::ReplaceState{};
        g_exportRevealPath.clear();
        g_exportPTXNote.clear();
        g_exportLiftNote.clear();
        g_exportCancelled.store(false);
        ResetSessionForTest();
    }
};

// Describes a panel that fills the 720 by 520 display the harness is given. It reads the current
// font size, so it has to be called while a frame is being drawn.
UILayout ExportTabLayout()
{
    UILayout l;
    l.width = 720, l.height = 520;
    l.panelW = 720, l.topH = 520;
    l.fontSize = ImGui::GetFontSize();
    return l;
}

// The form of the tab that can be passed to Frame and Click. It draws into the current window's
// list and therefore works only inside a frame.
void DrawTab()
{
    DrawExportTab(ImGui::GetWindowDrawList(), ExportTabLayout());
}

std::string StatusOfExport()
{
    // The job's thread writes this text while the test reads it. The returned copy is made before
    // the lock is released.
    std::lock_guard<std::mutex> lock(ui.exportStatusMutex);
    return ui.exportStatus;
}

} // namespace

TEST_F(ExportTabTest, ButtonIsEnabledOnlyWhenEveryConditionHolds)
{
    // The base of the table: an AAF export with results, a save hook and a built cache. Each row
    // changes a fresh copy of it, so a row's result comes from its own change alone.
    ExportTab::EnableInput ready;
    ready.haveResults = ready.haveSaveHook = ready.aaf = true;
    ready.cacheBuilt = true;
    struct Case {
        const char* what;
        void (*change)(ExportTab::EnableInput&);
        bool enabled;
    };
    // WAV brings two demands of its own: at least one kind of file switched on, and a built cache.
    // AAF alone needs neither, which is why the row without a cache is still enabled.
    const Case cases[] = {
        {"ready", [](ExportTab::EnableInput&) {}, true},
        {"no results", [](ExportTab::EnableInput& in) { in.haveResults = false; }, false},
        {"no save hook", [](ExportTab::EnableInput& in) { in.haveSaveHook = false; }, false},
        {"neither format", [](ExportTab::EnableInput& in) { in.aaf = false; }, false},
        {"WAV without a kind", [](ExportTab::EnableInput& in) { in.wav = true; }, false},
        {"WAV with Clips", [](ExportTab::EnableInput& in) { in.wav = true, in.clips = true; }, true},
        {"WAV alone with Stems", [](ExportTab::EnableInput& in) { in.aaf = false, in.wav = true, in.stems = true; }, true},
        {"WAV before the cache",
         [](ExportTab::EnableInput& in) { in.wav = true, in.mix = true, in.cacheBuilt = false; }, false},
        {"AAF alone before the cache", [](ExportTab::EnableInput& in) { in.cacheBuilt = false; }, true},
        {"an export running", [](ExportTab::EnableInput& in) { in.running = true; }, false},
    };
    for (const Case& c : cases) {
        ExportTab::EnableInput in = ready;
        c.change(in);
        EXPECT_EQ(ExportTab::ExportEnabled(in), c.enabled) << c.what;
    }
    // The session's own state reaches the table.
    ExportReadySession("/tmp/x");
    EXPECT_TRUE(ExportTab::ExportEnabled(ExportTab::EnableInputNow()));
    // Removing the results is the one change here, so the refusal below shows that EnableInputNow
    // reads the engine and does not keep an earlier answer.
    eng.results.clear();
    EXPECT_FALSE(ExportTab::ExportEnabled(ExportTab::EnableInputNow()));
}

TEST_F(ExportTabTest, ButtonLabels)
{
    struct Case {
        bool running, aaf, wav, reaper, ptx;
        const char* label;
    };
    // A running export overrides all the switches. A session format takes the place of the word
    // AAF, and only while AAF is on: with AAF off, WAV and REAPER give "Export WAV", and with no
    // format at all the label is the bare verb.
    const Case cases[] = {
        {false, true, false, false, false, "Export AAF"},
        {false, true, true, false, false, "Export AAF + WAV"},
        {false, true, false, true, false, "Export REAPER"},
        {false, true, true, true, false, "Export REAPER + WAV"},
        {false, true, false, false, true, "Export Pro Tools"},
        {false, true, true, false, true, "Export Pro Tools + WAV"},
        {false, false, true, true, false, "Export WAV"},
        {false, false, false, false, false, "Export"},
        {true, true, true, false, false, "Exporting\xE2\x80\xA6"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExportTab::ExportLabel(c.running, c.aaf, c.wav, c.reaper, c.ptx), c.label);
}

TEST_F(ExportTabTest, ChannelLines)
{
    // Layout 0 has no line of its own to show, while a number outside the known ones, such as 5 or
    // -1, reads as plain stereo.
    const std::pair<int, const char*> cases[] = {
        {0, ""},
        {1, "L R C LFE Ls Rs"},
        {2, "L R C LFE Ls Rs Lrs Rrs Ltf Rtf Ltr Rtr"},
        {3, "W Y Z X (ACN / SN3D)"},
        {4, "L R C LFE Ls Rs Lrs Rrs"},
        {5, "L R"},
        {-1, "L R"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExportTab::ChannelLine(c.first), c.second) << c.first;
    // Roles index the twelve speaker names of the longest line above, so 0 is L and 11 is Rtr. 12
    // and -1 lie outside and become question marks, which keeps one entry per channel.
    const int32_t roles[] = {0, 11, 12, -1};
    EXPECT_EQ(ExportTab::RoleLine(roles, 4), "L Rtr ? ?");
}

TEST_F(ExportTabTest, SessionFormatTracksChannelsAndLoudness)
{
    // Starts with the stored value at false, so that the Multichannel shown for REAPER can be told
    // apart from a change to the setting itself.
    ui.exportAAFMultichannelTracks = false;
    ExportTab::SetSessionFormat(1);
    EXPECT_TRUE(ui.exportSessionREAPER);
    EXPECT_FALSE(ui.exportSessionPTX);
    EXPECT_EQ(ExportTab::SessionFormatIndex(), 1);
    EXPECT_EQ(ExportTab::TracksShownIndex(), 1) << "REAPER shows Multichannel";
    EXPECT_FALSE(ExportTab::TracksEnabled());
    EXPECT_FALSE(ui.exportAAFMultichannelTracks) << "the stored value is untouched";
    // Choosing another format must also drop the REAPER flag, or the index would not read 2. The
    // tracks combo then goes back to showing the stored value, 0.
    ExportTab::SetSessionFormat(2);
    EXPECT_EQ(ExportTab::SessionFormatIndex(), 2);
    EXPECT_EQ(ExportTab::TracksShownIndex(), 0);
    ExportTab::SetSessionFormat(0);
    EXPECT_FALSE(ui.exportSessionREAPER || ui.exportSessionPTX);
    EXPECT_EQ(ExportTab::TracksShownIndex(), 0);
    EXPECT_TRUE(ExportTab::TracksEnabled());

    // Tracks and Channels make the preview fit again; only loudness saves.
    ui.fitPreviewHash = 1234;
    // The hash is set to an arbitrary number beforehand and must come back as -1, the value that
    // makes the preview fit again.
    ExportTab::SetTracksLayout(1);
    EXPECT_TRUE(ui.exportAAFMultichannelTracks);
    EXPECT_EQ(ui.fitPreviewHash, -1);
    ui.fitPreviewHash = 1234;
    ExportTab::SetChannelMode(1);
    EXPECT_TRUE(ui.exportAAFSourceChannels);
    EXPECT_EQ(ui.fitPreviewHash, -1);
    ExportTab::SetSessionFormat(1);
    // Out-of-range choices are pulled to the nearest end: 9 becomes layout 3, and further down
    // loudness 7 becomes 4 and -3 becomes 0.
    ExportTab::SetWavLayout(9);
    EXPECT_EQ(ui.exportWavLayout, 3);
    ExportTab::EqClicked(true);
    // Tracks, channels, session format, WAV layout and the EQ switch have all been set by now, and
    // none of them stored the preferences. The loudness setter does so on both of its calls.
    EXPECT_EQ(s_saves, 0);
    ExportTab::SetLoudness(7);
    EXPECT_EQ(ui.exportWavLUFSIndex, 4);
    EXPECT_EQ(s_saves, 1);
    ExportTab::SetLoudness(-3);
    EXPECT_EQ(ui.exportWavLUFSIndex, 0);
    EXPECT_EQ(s_saves, 2);

    // Drawing the tab in every section state saves nothing and leaves the
    // style stacks as it found them.
    ImGuiHarness h(ImVec2(720, 520));
    // The two low bits choose the sections: 0 draws neither, 1 AAF, 2 WAV and 3 both, with the
    // four WAV layouts passing by on the way.
    for (int state = 0; state < 4; state++) {
        ui.exportFormatAAF = state & 1;
        ui.exportFormatWAV = state & 2;
        ui.exportWavLayout = state;
        h.Frame(DrawTab);
    }
    EXPECT_EQ(s_saves, 2);
}

// Each loudness target shows whole in its combo, beside the arrow.
TEST_F(ExportTabTest, EveryLoudnessTargetFitsItsCombo)
{
    ui.exportFormatWAV = true;
    ImGuiHarness h(ImVec2(720, 520));
    float padX = 0.0f;
    float textW[5] = {};
    // Measured inside a frame and under ComboStyle, because text width and padding depend on the
    // font and style in force when the combo is drawn.
    h.Frame([&] {
        ComboStyle style;
        padX = ImGui::GetStyle().FramePadding.x;
        for (int i = 0; i < 5; i++)
            textW[i] = ImGui::CalcTextSize(ExportTab::kLUFSLabels[i]).x;
    });
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(ExportTab::kLUFSLabels[i]);
        ui.exportWavLUFSIndex = i;
        h.Frame(DrawTab);
        const float* box = ExportTab::LastDrawn().loudnessCombo;
        // The arrow is a square at the right end, so its width equals the box's height. A box 100
        // wide and 20 high with a padding of 4 would leave 100 - 20 - 8 = 72 for the text.
        const float boxW = box[2] - box[0], arrowW = box[3] - box[1];
        ASSERT_GT(boxW, 0.0f) << "the combo was not drawn";
        EXPECT_LE(textW[i], boxW - arrowW - 2.0f * padX);
    }
}

TEST_F(ExportTabTest, EqDefaultDecidesOnceThenStopsScanning)
{
    // Event 1 has a low cut but is bypassed, and event 3 has a bell gain. Event 3 is thus the one
    // that turns the default on.
    std::vector<SyncEvent> events(4);
    events[1].eq.lowCut = 80.0f;
    events[1].eq.bypass = true; // bypassed: does not count
    events[3].eq.bell2.gain = -3.0f;
    bool on = false, decided = false;
    EXPECT_TRUE(ExportTab::EqDefault(events, on, decided));
    EXPECT_TRUE(on);
    EXPECT_TRUE(decided);
    EXPECT_EQ(g_exportTabEqScans, 1);
    on = false; // decided stays decided
    // on was set back by hand to see whether a decided default is worked out again. It is not: the
    // call returns false, leaves the value alone and adds no scan.
    EXPECT_FALSE(ExportTab::EqDefault(events, on, decided));
    EXPECT_FALSE(on);
    EXPECT_EQ(g_exportTabEqScans, 1) << "no scan once decided";

    // No qualifying event: nothing changes, and the tab scans every frame.
    events[3].eq.bell2.gain = 0.0f;
    // With the bell gain at zero, just the bypassed event is left, and that does not qualify.
    eng.events = events;
    ImGuiHarness h(ImVec2(720, 520));
    g_exportTabEqScans = 0;
    for (int f = 0; f < 3; f++)
        h.Frame(DrawTab);
    EXPECT_EQ(g_exportTabEqScans, 3);
    EXPECT_FALSE(eng.exportEQ || eng.exportEQDecided);
    // Once one qualifies the next frame decides, and the scans stop.
    events[2].eq.highCut = 12000.0f;
    eng.events = events;
    // Three frames add a single scan to the three before: the first frame finds the high cut and
    // decides, and the other two have no reason to look.
    for (int f = 0; f < 3; f++)
        h.Frame(DrawTab);
    EXPECT_EQ(g_exportTabEqScans, 4);
    EXPECT_TRUE(eng.exportEQ && eng.exportEQDecided);

    // The user's click decides and marks the project modified.
    ResetSessionForTest();
    // Switching off is a decision too. The separate decided flag is what tells "off by choice"
    // from "not looked at yet", so the default cannot turn the EQ back on afterwards.
    ExportTab::EqClicked(false);
    EXPECT_TRUE(eng.exportEQDecided);
    EXPECT_FALSE(eng.exportEQ);
    EXPECT_TRUE(ui.projectModified);
}

TEST_F(ExportTabTest, WorkAreaLabelAndItsSnapshot)
{
    // The session start of 3600 s is added to both ends, so 10 s reads 01:00:10:00. In the last
    // case below, 1 - 10 and 2 - 10 are both negative, and both ends read as zero.
    EXPECT_EQ(ExportTab::WorkAreaLabel(10.0f, 20.0f, 3600.0f, 25.0f, false), "01:00:10:00 - 01:00:20:00");
    EXPECT_EQ(ExportTab::WorkAreaLabel(-1.0f, -1.0f, 3600.0f, 25.0f, false), "");
    EXPECT_EQ(ExportTab::WorkAreaLabel(20.0f, 20.0f, 3600.0f, 25.0f, false), "");
    EXPECT_EQ(ExportTab::WorkAreaLabel(20.0f, 10.0f, 3600.0f, 25.0f, false), "");
    // A negative start counts as 0; a frame rate below 1 as 1.
    EXPECT_EQ(ExportTab::WorkAreaLabel(1.0f, 2.0f, -10.0f, 0.0f, false), "00:00:00:00 - 00:00:00:00");

    // An out point before the in point is no work area, and the snapshot passes -1 for both ends
    // instead of the reversed pair.
    ui.workAreaIn = 20.0f, ui.workAreaOut = 10.0f;
    ExportJobSettings s = ExportTab::BuildSnapshot("/out/Reel");
    EXPECT_EQ(s.rangeStart, -1.0f);
    EXPECT_EQ(s.rangeEnd, -1.0f);
    ui.workAreaIn = 10.0f, ui.workAreaOut = 20.0f;
    s = ExportTab::BuildSnapshot("/out/Reel");
    EXPECT_EQ(s.rangeStart, 10.0f);
    EXPECT_EQ(s.rangeEnd, 20.0f);
}

TEST_F(ExportTabTest, ExistingDeliveryItemsOverRealFolders)
{
    // One folder to build and the answer expected for it. The six switches stand in the order in
    // which ExistingDeliveryItems takes them.
    struct Case {
        const char* what;
        std::vector<std::string> files; // relative to the folder; a trailing '/' makes a folder
        bool aaf, mix, stems, tracks, clips, wet;
        int count;
        const char* first;
    };
    // The first name follows the order of the checks, not of the files: the session folder, then
    // the mix, then the scans. So Clips/Name - c1.wav, Name.wav and Name/ count 3 and report
    // "Name". The wet stem is counted once even when its own test and the stems scan could both
    // find it.
    const Case cases[] = {
        {"nothing there", {"Other - Stem.wav"}, true, true, true, true, true, true, 0, ""},
        {"a stem", {"Name - Stem.wav"}, false, false, true, false, false, false, 1, "Name - Stem.wav"},
        {"a track under its prefix", {"Tracks/Name - 01.wav"}, false, false, false, true, false, false, 1,
         "Tracks/Name - 01.wav"},
        {"ASCII case folded, stored name shown", {"NAME - dry.WAV"}, false, false, true, false, false, false, 1,
         "NAME - dry.WAV"},
        {"nothing between prefix and extension", {"Name - .wav"}, false, false, true, false, false, false, 0, ""},
        {"the wet stem by its own test", {"Name - Reverb.wav"}, false, false, false, true, false, true, 1,
         "Name - Reverb.wav"},
        {"the wet stem found by the stems scan", {"Name - Reverb.wav"}, false, false, true, true, false, true, 1,
         "Name - Reverb.wav"},
        {"the session folder", {"Name/"}, true, false, false, false, false, false, 1, "Name"},
        {"first found in step order", {"Clips/Name - c1.wav", "Name.wav", "Name/"}, true, true, false, false, true,
         false, 3, "Name"},
        {"mix before the scans", {"Name - a.wav", "Name.wav"}, false, true, true, false, false, false, 2, "Name.wav"},
        {"Tracks that is a file cannot be listed", {"Tracks"}, false, false, false, true, false, false, 0, ""},
        {"switched-off kinds are not looked at", {"Name.wav", "Tracks/Name - 01.wav"}, true, false, false, false,
         false, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A case counts what lies in the folder, so it needs an empty one: files left by the case
        // before would raise the number.
        const std::string dir = TestEnv::MakeScratchDir("existing");
        for (const std::string& f : c.files) {
            if (f.back() == '/') {
                ASSERT_TRUE(Files::MakeDirs(dir + "/" + f.substr(0, f.size() - 1)));
                continue;
            }
            // The subfolder has to exist before the file can be written. One level is enough for
            // the table, so only the part before the first slash is made.
            const size_t slash = f.find('/');
            if (slash != std::string::npos) {
                ASSERT_TRUE(Files::MakeDirs(dir + "/" + f.substr(0, slash)));
            }
            ASSERT_TRUE(TestEnv::WriteBytes(dir + "/" + f, "x"));
        }
        // A marker text: when nothing is found the function must leave the caller's string as it
        // was, not empty it.
        std::string first = "untouched";
        const int n =
            ExportTab::ExistingDeliveryItems(dir, "Name", c.aaf, c.mix, c.stems, c.tracks, c.clips, c.wet, first);
        EXPECT_EQ(n, c.count);
        EXPECT_EQ(first, c.count ? std::string(c.first) : std::string("untouched"));
    }
    // A folder that cannot be listed counts as empty even when the seam says so.
    ExportTab::FileSystem broken;
    // With exists answering false throughout, the listing is the one way left for an item to be
    // counted.
    broken.exists = [](const std::string&) { return false; };
    // The name handed over would match the scans. The false return has to discard it, so the count
    // stays 0 and first stays empty.
    broken.list = [](const std::string&, std::vector<std::string>& names) {
        names.push_back("Name - 1.wav"); // half a listing, then an error
        return false;
    };
    std::string first;
    EXPECT_EQ(ExportTab::ExistingDeliveryItems("/x", "Name", true, true, true, true, true, true, first, broken), 0);
    EXPECT_TRUE(first.empty());
}

// Walks one question through its answers by calling ExportButtonFrame directly. Its first argument
// says whether the button was clicked and its second whether it is enabled. The start callback
// records the settings and writes no files, so the stem made at the top keeps causing the question
// in later steps.
TEST_F(ExportTabTest, ReplaceQuestionScripted)
{
    const std::string dir = TestEnv::MakeScratchDir("replace");
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/Name - Stem.wav", "x"));
    ExportReadySession(dir + "/Name");
    // Stems are the only output switched on, which makes the existing stem file the one item the
    // check can find.
    ui.exportFormatAAF = false;
    ui.exportFormatWAV = true;
    ui.exportWavMixdown = false;
    ui.exportWavStems = true;
    int asks = 0;
    std::string chosen = dir + "/Name";
    // chosen is captured by reference, so later steps can change the panel's answer by assigning
    // to it.
    ui.exportSavePanelHook = [&]() {
        asks++;
        return chosen;
    };
    std::vector<ExportJobSettings> started;
    auto start = [&](const ExportJobSettings& s) {
        started.push_back(s);
        return true;
    };
    // A reference to the live state, not a copy. The test reads the pending question through it
    // and also answers by setting goNext, as the Replace button would.
    ExportTab::ReplaceState& r = ExportTab::Replace();

    // A click that finds an existing item asks instead of starting.
    EXPECT_FALSE(ExportTab::ExportButtonFrame(true, true, ExportTab::RealFileSystem(), start));
    EXPECT_EQ(asks, 1);
    EXPECT_EQ(r.path, dir + "/Name");
    EXPECT_EQ(r.what, "Name - Stem.wav");
    EXPECT_TRUE(started.empty());
    // Replace answered, then a frame with the button disabled: consumed, the
    // question stays, nothing starts.
    r.goNext = true;
    // The answer is used up even though the button is disabled, so it cannot start an export by
    // itself once the button is enabled again.
    EXPECT_FALSE(ExportTab::ExportButtonFrame(false, false, ExportTab::RealFileSystem(), start));
    EXPECT_FALSE(r.goNext);
    EXPECT_EQ(r.path, dir + "/Name");
    EXPECT_TRUE(started.empty());
    // Replace again on an enabled frame: starts without asking the panel.
    r.goNext = true;
    // The path was kept with the question, so the start needs no second visit to the save panel.
    // Starting also removes the question.
    EXPECT_TRUE(ExportTab::ExportButtonFrame(false, true, ExportTab::RealFileSystem(), start));
    EXPECT_EQ(asks, 1);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].outputDir, dir);
    EXPECT_EQ(started[0].sessionName, "Name");
    EXPECT_TRUE(r.path.empty());

    // Keep clears the question.
    ExportTab::ExportButtonFrame(true, true, ExportTab::RealFileSystem(), start);
    // The stem still exists, so another click asks again. After the path is cleared, an idle frame
    // has nothing to act on and the number of starts stays at one.
    EXPECT_FALSE(r.path.empty());
    r.path.clear(); // what "Keep" does
    EXPECT_FALSE(ExportTab::ExportButtonFrame(false, true, ExportTab::RealFileSystem(), start));
    EXPECT_EQ(started.size(), 1u);

    // A new click cancelled in the panel drops a pending question.
    ExportTab::ExportButtonFrame(true, true, ExportTab::RealFileSystem(), start);
    ASSERT_FALSE(r.path.empty());
    // An empty path is how the panel reports that it was cancelled.
    chosen.clear();
    EXPECT_FALSE(ExportTab::ExportButtonFrame(true, true, ExportTab::RealFileSystem(), start));
    EXPECT_TRUE(r.path.empty());
    EXPECT_EQ(started.size(), 1u);

    // A click whose destination holds nothing starts at once.
    chosen = dir + "/Fresh";
    EXPECT_TRUE(ExportTab::ExportButtonFrame(true, true, ExportTab::RealFileSystem(), start));
    EXPECT_EQ(started.size(), 2u);
    // One for each click: the first question, the one that was kept, the one left pending, the
    // cancelled one and the fresh name. Answering Replace added none.
    EXPECT_EQ(asks, 5);
}

TEST_F(ExportTabTest, ReplaceQuestionOnDrawnFrames)
{
    const std::string dir = TestEnv::MakeScratchDir("replace-drawn");
    // AAF is on in the ready session, so an existing folder named like the session is enough to
    // raise the question.
    ASSERT_TRUE(Files::MakeDirs(dir + "/Reel"));
    ExportReadySession(dir + "/Reel");
    ImGuiHarness h(ImVec2(720, 520));
    h.Frame(DrawTab);
    // A box that was not drawn is left at zero, so a right edge of 0 means there is no question on
    // screen.
    EXPECT_EQ(ExportTab::LastDrawn().question[2], 0.0f);
    // Only raises the question, which the next frame then draws. The callback has to be given but
    // is not reached, because the folder exists.
    ExportTab::ExportButtonFrame(true, true, ExportTab::RealFileSystem(),
                                 [](const ExportJobSettings&) { return true; });
    h.Frame(DrawTab);
    const ExportTab::DrawnBoxes& b = ExportTab::LastDrawn();
    EXPECT_GT(b.question[2], b.question[0]) << "the question is drawn";
    EXPECT_TRUE(h.HasColour(Col::Warning));
    // The question is on the button's line, right of it.
    EXPECT_GT(b.question[1], 520.0f - 80.0f);
    EXPECT_GT(b.question[0], 40.0f);

    // The drawn Keep removes the question.
    const ExportTab::DrawnBoxes keepAt = ExportTab::LastDrawn();
    // The position was copied beforehand, since Click draws frames of its own and LastDrawn
    // changes with them.
    h.Click(0.5f * (keepAt.keepButton[0] + keepAt.keepButton[2]), 0.5f * (keepAt.keepButton[1] + keepAt.keepButton[3]),
            DrawTab);
    h.Frame(DrawTab);
    EXPECT_TRUE(ExportTab::Replace().path.empty());
    EXPECT_EQ(ExportTab::LastDrawn().question[2], 0.0f);
}

TEST_F(ExportTabTest, SnapshotOfTheSettings)
{
    ExportReadySession("/out/Reel");
    // Full source is set together with a duration of 2.5 to show which of them wins: the snapshot
    // carries -1, and 2.5 comes through once full source is off.
    ui.handleFullSource = true;
    ui.handleDuration = 2.5f;
    ui.exportFormatWAV = false;
    ui.exportWavStems = true; // off with WAV off
    ui.resourcePath = "/res";
    eng.trackLayout.busCount = 2;
    snprintf(eng.trackLayout.buses[0].name, 32, "%s", "DX");
    snprintf(eng.trackLayout.buses[1].name, 32, "%s", "FX");
    // The display order is reversed while the slots stay DX, FX. Bus names must follow the slots,
    // or they would be attached to the wrong buses.
    eng.trackLayout.busOrder[0] = 1;
    eng.trackLayout.busOrder[1] = 0;
    std::vector<SyncEvent> events(2);
    events[1].eq.lowCut = 100.0f;
    eng.events = events;
    // Reset here so that the check after the snapshot counts the snapshot's own scan. The tab has
    // not been drawn, so the EQ default must be worked out while the snapshot is built.
    g_exportTabEqScans = 0;

    ExportJobSettings s = ExportTab::BuildSnapshot("/out/Reel");
    EXPECT_EQ(s.outputDir, "/out");
    EXPECT_EQ(s.sessionName, "Reel");
    EXPECT_EQ(s.handleDuration, -1.0f) << "Full source";
    EXPECT_EQ(g_exportTabEqScans, 1) << "the EQ default runs once more";
    EXPECT_TRUE(s.eventEQ);
    EXPECT_FALSE(s.exportWavStems);
    ASSERT_EQ(s.busNames.size(), 2u);
    EXPECT_EQ(s.busNames[0], "DX") << "slot order, not display order";
    EXPECT_EQ(s.busNames[1], "FX");
    EXPECT_TRUE(s.withHandles);
    EXPECT_FALSE(s.snapToFrames);
    EXPECT_TRUE(s.fillVirtual);
    EXPECT_FALSE(s.reaperExtras);
    EXPECT_FALSE(s.ptxOptions);

    ui.handleFullSource = false;
    ui.exportSessionPTX = true;
    // A trailing slash leaves no last component, so the session takes a built-in name instead of
    // an empty one.
    s = ExportTab::BuildSnapshot("/out/");
    EXPECT_EQ(s.handleDuration, 2.5f);
    EXPECT_EQ(s.sessionName, "Tarnwell") << "an empty last component";
    ASSERT_TRUE(s.ptxOptions);
    EXPECT_EQ(s.ptxOptions->templatesFolder, "/res/ProTools");
    EXPECT_EQ(s.ptxOptions->clipEQFlag, 1);
    ui.exportSessionREAPER = true; // REAPER wins over Pro Tools
    // There is no slash to split at, so the whole text is used as the folder.
    s = ExportTab::BuildSnapshot("Reel");
    EXPECT_EQ(s.outputDir, "Reel") << "no parent: the path itself";
    ASSERT_TRUE(s.reaperExtras);
    EXPECT_EQ(s.reaperExtras->busGains.size(), 2u) << "the extras are gathered, not left empty";
    EXPECT_FALSE(s.ptxOptions);
    // REAPER and Pro Tools are forms of the AAF delivery. With AAF off both flags are still set,
    // yet neither kind of extras is gathered.
    ui.exportFormatAAF = false; // no session, no extras
    s = ExportTab::BuildSnapshot("/out/Reel");
    EXPECT_FALSE(s.reaperExtras || s.ptxOptions);
}

TEST_F(ExportTabTest, CompletionReports)
{
    using Via = ExportTab::CompletionReport::Via;
    // What the job left behind, and what is to be made of it. ReportCompletion takes a state and
    // returns a report, so the table needs no export and no window.
    struct Case {
        const char* what;
        ExportTab::CompletionState st;
        Via via;
        const char* status;
        float seconds;
        bool note;
        const char* detail;
        bool reveal, replaceLinks;
    };
    // Builds a state from its parts. The three texts at the end default to empty, so a row names
    // just what it is about.
    auto S = [](bool cancelled, bool failed, const char* msg, const char* reveal = "", const char* ptx = "",
                const char* lift = "") {
        ExportTab::CompletionState st;
        st.cancelled = cancelled, st.failed = failed, st.message = msg;
        st.revealPath = reveal, st.ptxNote = ptx, st.liftNote = lift;
        return st;
    };
    // Cancelled goes before failed, and failed before anything the message says. A job both
    // cancelled and failed gets the cancelled text but the 20 seconds of a failure. Success turns
    // into Attention when the message names a shortfall or when a session or lift note is present.
    // The note's detail is the part between "Exported " and the first comma, here "Reel"; with no
    // such part the rest of the text is kept.
    const Case cases[] = {
        {"cancelled", S(true, false, "Exported Reel, 2 files", "/out"), Via::Plain, "Export cancelled - no files kept",
         8.0f, false, "", false, false},
        {"cancelled and failed", S(true, true, "x"), Via::Plain, "Export cancelled - no files kept", 20.0f, false, "",
         false, false},
        {"failed, no message", S(false, true, ""), Via::Attention, "Export failed", 20.0f, false, "", false, false},
        {"failed with a message", S(false, true, "Export failed - disk full", "/out"), Via::Attention,
         "Export failed - disk full", 20.0f, false, "", false, false},
        {"did not fit", S(false, false, "Exported Reel, 3 files - 1 layer did not fit", "/out"), Via::Attention,
         "Exported Reel, 3 files - 1 layer did not fit", 8.0f, false, "", true, true},
        {"without provenance", S(false, false, "Exported Reel, 3 files - 2 files without provenance"), Via::Attention,
         "Exported Reel, 3 files - 2 files without provenance", 8.0f, false, "", false, false},
        {"no session templates",
         S(false, false, "Exported Reel, 3 files - Pro Tools session not written (no session templates)", "/out"),
         Via::Attention, "Exported Reel, 3 files - Pro Tools session not written (no session templates)", 8.0f, false,
         "", true, true},
        {"a session note", S(false, false, "Exported Reel, 3 files", "", "session note"), Via::Attention,
         "Exported Reel, 3 files", 8.0f, false, "", false, false},
        {"the lift note", S(false, false, "Exported Reel, 3 files", "", "", "2 clips lower than an AAF carries"),
         Via::Attention, "Exported Reel, 3 files", 8.0f, false, "", false, false},
        {"done", S(false, false, "Exported Reel, 3 files, 4 \xE2\x86\x92 2 tracks", "/out/Reel"), Via::Done,
         "Exported Reel, 3 files, 4 \xE2\x86\x92 2 tracks", 8.0f, true, "Reel", true, false},
        {"done without a reveal path", S(false, false, "AAF + essence"), Via::Done, "AAF + essence", 8.0f, true,
         "AAF + essence", false, false},
        {"done, nothing before the comma", S(false, false, "Exported , 3 files"), Via::Done, "Exported , 3 files",
         8.0f, true, ", 3 files", false, false},
        {"done, no message", S(false, false, ""), Via::Done, "Export complete", 8.0f, true, "Export complete", false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ExportTab::CompletionReport r = ExportTab::ReportCompletion(c.st);
        EXPECT_EQ(r.via, c.via);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.seconds, c.seconds);
        EXPECT_EQ(r.postNote, c.note);
        // Detail and extra are compared only where the report asks for a note of its own. The
        // extra is then the full status line.
        if (c.note) {
            EXPECT_EQ(r.noteDetail, c.detail);
            EXPECT_EQ(r.noteExtra, c.status);
        }
        EXPECT_EQ(r.revealLink, c.reveal);
        // Links are replaced on the newest row for attention outcomes with a path to reveal. A
        // finished export has its own note for the link, so nothing needs replacing there.
        EXPECT_EQ(r.replaceNewestLinks, c.replaceLinks);
    }
}

TEST_F(ExportTabTest, CompletionOnTheStatusLineAndNotes)
{
    std::vector<std::string> revealed;
    ui.revealInFinder = [&](const std::string& p) { revealed.push_back(p); };
    // Done: a plain-result note whose Reveal link reveals the path.
    ExportTab::CompletionState st;
    st.message = "Exported Reel, 3 files";
    st.revealPath = "/out/Reel";
    // Set beforehand so that the check after landing can see it being cleared.
    ui.exportCancellable = true;
    ExportTab::ApplyCompletion(ExportTab::ReportCompletion(st), st.revealPath);
    EXPECT_FALSE(ui.exportCancellable);
    EXPECT_EQ(ui.statusText, "Exported Reel, 3 files");
    EXPECT_EQ(ui.statusSeconds, 8.0f);
    ASSERT_EQ(ui.notes.size(), 1u);
    const UIState::Note& n = ui.notes.front();
    EXPECT_EQ(n.title, "Export complete");
    // Compares only the start of the key, since the rest is what makes one export's row differ
    // from another's.
    EXPECT_EQ(n.key.rfind("export:", 0), 0u) << n.key;
    EXPECT_TRUE(n.clearable);
    EXPECT_EQ(n.detail, "Reel");
    EXPECT_EQ(n.extra, "Exported Reel, 3 files");
    ASSERT_EQ(n.links.size(), 1u);
    EXPECT_EQ(n.links[0].label, "Reveal");
    // Runs the link as a click would, to prove that it hands over the path given at completion.
    n.links[0].action();
    EXPECT_EQ(revealed, std::vector<std::string>{"/out/Reel"});

    // Attention: the newest note (the attention note just posted) gets the link.
    ui.notes.clear();
    st.message = "Exported Reel, 3 files - 1 layer did not fit";
    // The attention message has already posted a row, so the count must stay at one: the Reveal
    // link goes onto that row.
    ExportTab::ApplyCompletion(ExportTab::ReportCompletion(st), st.revealPath);
    EXPECT_EQ(ui.attentionText, st.message);
    ASSERT_EQ(ui.notes.size(), 1u);
    EXPECT_EQ(ui.notes.front().kind, NoteKind::Attention);
    ASSERT_EQ(ui.notes.front().links.size(), 1u);
    EXPECT_EQ(ui.notes.front().links[0].label, "Reveal");
    // The link was made while the hook was set. That it now does nothing shows the hook is looked
    // up at the click and was not stored in the link.
    ui.revealInFinder = nullptr;
    ui.notes.front().links[0].action(); // no hook: nothing happens
    EXPECT_EQ(revealed.size(), 1u);

    // Cancelled: a plain row that says so.
    ui.notes.clear();
    // The message and the reveal path are still those of the finished export. The cancelled flag
    // has to override both.
    st.cancelled = true;
    ExportTab::ApplyCompletion(ExportTab::ReportCompletion(st), st.revealPath);
    EXPECT_EQ(ui.statusText, "Export cancelled - no files kept");
    ASSERT_EQ(ui.notes.size(), 1u);
    EXPECT_EQ(ui.notes.front().title, "Export cancelled");
    EXPECT_EQ(ui.notes.front().kind, NoteKind::Information);
}

// Each export's outcome keeps a row of its own, whichever way it ended, and
// none is said twice: the status line's mirror into the notes adds nothing.
TEST_F(ExportTabTest, EveryOutcomeIsOneRowBesideTheEarlierOnes)
{
    // A clean result, one needing attention and another clean one, so the rows differ in kind as
    // well as in text.
    const char* messages[] = {"Exported Reel, 12 files", "Exported Reel, 45 files - 1 clip dropped for overlap, "
                                                         "Pro Tools session not written",
                              "Exported Reel, 3 files, 4 \xE2\x86\x92 2 tracks"};
    for (const char* m : messages) {
        ExportTab::CompletionState st;
        st.message = m;
        st.revealPath = "/out/Reel";
        ExportTab::ApplyCompletion(ExportTab::ReportCompletion(st), st.revealPath);
        // Called after each landing. The outcome is on the status line and in the notes already,
        // so mirroring the line must not make a second row.
        MirrorStatusIntoNotes();
    }
    ASSERT_EQ(ui.notes.size(), 3u);
    // Newest first, each with the whole line to show.
    EXPECT_EQ(ui.notes[0].extra, messages[2]);
    EXPECT_EQ(ui.notes[1].extra, messages[1]);
    EXPECT_EQ(ui.notes[1].kind, NoteKind::Attention);
    // For an attention row the title is the text before " - ", while the full line stays in extra.
    EXPECT_EQ(ui.notes[1].title, "Exported Reel, 45 files");
    EXPECT_EQ(ui.notes[2].extra, messages[0]);
    // Both are ordinary finished exports. With the same key the later one could take the place of
    // the earlier row.
    EXPECT_NE(ui.notes[0].key, ui.notes[2].key);
    ui.notes.clear();
}

namespace {

// Shared between the test and the job's thread, hence atomic. The counter tells whether the job
// ran at all, and the flag below chooses how it ends.
std::atomic<int> s_fakeJobs{0};
std::atomic<bool> s_fakeFail{false};

// Stands for the export job: reports through the same fields, on its thread.
void ExportTabFakeJob(const ExportJobSettings& s)
{
    s_fakeJobs++;
    // Progress goes 0, 0.2, 0.4, 0.6, 0.8 with 2 ms after each, about 10 ms in all, so that the
    // tab is drawn while the job is still at work.
    for (int i = 0; i < 5; i++) {
        g_exportClipsDone.store(i);
        ui.exportProgress.store(i / 5.0f);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    g_exportRevealPath = s.outputDir + "/" + s.sessionName;
    const bool fail = s_fakeFail.load();
    SetExportStatus(fail ? "Export failed - no files were written" : "Exported Reel, 2 files", nullptr);
    ui.exportFailed.store(fail);
    // Has to be the last write. Release order makes the reveal path, the status and the failed
    // flag above visible to a thread that sees true with an acquire load; set earlier, the landing
    // could read a half-written result.
    ui.exportDone.store(true, std::memory_order_release);
}

bool ExportTabNoThread(Worker&, std::function<void()>)
{
    // Reports that no thread could be started. The work is dropped, so the job does not run.
    return false;
}

// A worker whose sized thread could not be made: it starts, runs nothing and
// ends.
bool ExportTabEmptyWorker(Worker& worker, std::function<void()>)
{
    // Succeeds in starting but ignores the work it was given. The job is lost without an error
    // from the start call, and nothing sets exportDone.
    return worker.Start([] {});
}

// Frames of the tab with the window's export landing, 1/60 s apart, until
// the export is over.
void RunTabFrames(ImGuiHarness& h, bool clickFirst)
{
    double t = 1000.0;
    bool first = true;
    // first keeps the loop alive for the opening frame, when a clicked export is not running yet.
    // The limit ends the test if an export does not land: 20000 frames with a 1 ms sleep are at
    // least 20 seconds.
    for (int f = 0; f < 20000 && (first || ui.exportRunning); f++) {
        h.Frame([&] {
            if (first && clickFirst)
                ExportTab::ExportButtonFrame(true, ExportTab::ExportEnabled(ExportTab::EnableInputNow()));
            first = false;
            DrawTab();
            // Comes after the tab in the same frame. This is the call that notices a finished job
            // and lands it, and without it exportRunning would stay set until the limit.
            ExportFrame(t);
            // What the activity centre reads while the job runs.
            (void)StatusOfExport();
            (void)ui.exportProgress.load();
        });
        // The window's clock is simulated and moves on by 1/60 s a frame, however long the frame
        // really took.
        t += 1.0 / 60.0;
        // Gives the job's thread real time to get on; the simulated clock alone would not.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

TEST_F(ExportTabTest, FakeJobOnARealThroughStartAndLanding)
{
    const std::string dir = TestEnv::MakeScratchDir("fake-job");
    struct Case {
        const char* what;
        bool fail;
        int quits;
    };
    // Both cases ask to quit during the export. A failed export must leave the application open,
    // so that its message can be read.
    const Case cases[] = {{"a good export quits after it", false, 1}, {"a failed one does not", true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExportReadySession(dir + "/Reel");
        int quits = 0;
        ui.quitHook = [&] { quits++; };
        g_exportJobRun = ExportTabFakeJob;
        s_fakeFail = c.fail;
        s_fakeJobs = 0;
        // A handler left over from earlier. Starting an export has to replace it, and this one
        // fails the test if it runs.
        ui.exportCompletion = [] { FAIL() << "an earlier handler must not run"; };
        ImGuiHarness h(ImVec2(720, 520));
        double t = 0.0;
        h.Frame([&] {
            // No file system or start function is passed, so the click goes through the defaults
            // and starts a job on a real thread. On failure ASSERT_TRUE leaves just this lambda,
            // not the test.
            ASSERT_TRUE(ExportTab::ExportButtonFrame(true, true));
            DrawTab();
        });
        EXPECT_TRUE(ui.exportRunning);
        EXPECT_TRUE(ui.exportCancellable);
        // A quit asked while it runs waits for the landing.
        ui.quitRequested = true;
        // The request is turned into quitAfterExport while the export runs, and the quit hook must
        // not be called yet.
        ProjectCommands::QuitFrame();
        EXPECT_TRUE(ui.quitAfterExport);
        EXPECT_EQ(quits, 0);
        (void)t;
        RunTabFrames(h, false);
        EXPECT_FALSE(ui.exportRunning);
        EXPECT_EQ(s_fakeJobs.load(), 1);
        // The export has landed, so this call settles the waiting quit: once after a good export,
        // not at all after a failed one.
        ProjectCommands::QuitFrame();
        EXPECT_EQ(quits, c.quits);
        EXPECT_FALSE(ui.exportCompletion) << "the handler is destroyed after running";
        if (c.fail) {
            EXPECT_EQ(ui.statusText, "Export failed - no files were written");
            EXPECT_EQ(ui.statusSeconds, 20.0f);
        } else {
            EXPECT_EQ(ui.statusText, "Exported Reel, 2 files");
            ASSERT_FALSE(ui.notes.empty());
            EXPECT_EQ(ui.notes.front().title, "Export complete");
            EXPECT_EQ(ui.notes.front().links.size(), 1u);
        }
        // Cleared by hand, so that a quit still waiting after this case does not carry over into
        // the next.
        ui.quitAfterExport = false;
        ui.quitRequested = false;
    }
}

TEST_F(ExportTabTest, DrawnReplaceStartsOnTheNextFrameWithoutAskingAgain)
{
    const std::string dir = TestEnv::MakeScratchDir("replace-click");
    // The folder of the same name makes the first click ask instead of start.
    ASSERT_TRUE(Files::MakeDirs(dir + "/Reel"));
    ExportReadySession(dir + "/Reel");
    int asks = 0;
    ui.exportSavePanelHook = [&]() {
        asks++;
        return dir + "/Reel";
    };
    g_exportJobRun = ExportTabFakeJob;
    s_fakeFail = false;
    s_fakeJobs = 0;
    ImGuiHarness h(ImVec2(720, 520));
    h.Frame([] {
        ExportTab::ExportButtonFrame(true, true);
        DrawTab();
    });
    ASSERT_FALSE(ExportTab::Replace().path.empty());
    EXPECT_FALSE(ui.exportRunning);
    // A copy, because the frames drawn during the click overwrite the recorded boxes.
    const ExportTab::DrawnBoxes at = ExportTab::LastDrawn();
    ASSERT_GT(at.replaceButton[2], at.replaceButton[0]);
    h.Click(0.5f * (at.replaceButton[0] + at.replaceButton[2]), 0.5f * (at.replaceButton[1] + at.replaceButton[3]),
            DrawTab);
    // Moves the pointer off the button, so that the next frame acts on the stored answer and not
    // on anything under the mouse.
    h.MoveMouse(1, 1);
    h.Frame(DrawTab); // consumes the answer and starts
    EXPECT_TRUE(ui.exportRunning);
    EXPECT_EQ(asks, 1) << "the panel is not asked again";
    RunTabFrames(h, false);
    EXPECT_EQ(s_fakeJobs.load(), 1);
    // The fake job puts this path together from the settings it was handed, so it shows that
    // folder and name survived the question.
    EXPECT_EQ(g_exportRevealPath, dir + "/Reel");
}

TEST_F(ExportTabTest, NoExportThreadEndsAsAFailedExport)
{
    const std::string dir = TestEnv::MakeScratchDir("no-thread");
    ExportReadySession(dir + "/Reel");
    // Replaces the function that starts the thread, with the rest of the start and landing left as
    // it is. The job is installed too, so a count of 0 proves that it was not run some other way.
    g_exportThreadStart = ExportTabNoThread;
    g_exportJobRun = ExportTabFakeJob;
    s_fakeJobs = 0;
    s_fakeFail = false;
    ImGuiHarness h(ImVec2(720, 520));
    RunTabFrames(h, true);
    EXPECT_FALSE(ui.exportRunning) << "the export returned to idle";
    EXPECT_EQ(s_fakeJobs.load(), 0);
    EXPECT_TRUE(ui.exportFailed.load());
    // The failure goes through the same status text, failed flag and 20 seconds as a job that
    // failed by itself, so the landing needs no separate path for it.
    EXPECT_EQ(StatusOfExport(), "Export failed - could not start the export thread");
    EXPECT_EQ(ui.statusText, "Export failed - could not start the export thread");
    EXPECT_EQ(ui.statusSeconds, 20.0f);
    EXPECT_EQ(ui.attentionText, ui.statusText);
    // A worker that ends without running the job ends the same way.
    g_exportThreadStart = ExportTabEmptyWorker;
    // Here the start succeeds and the worker simply ends. The landing has to notice that it is
    // over although exportDone was not set by a job, or the export would seem to run until the
    // frame limit.
    RunTabFrames(h, true);
    EXPECT_FALSE(ui.exportRunning);
    EXPECT_EQ(s_fakeJobs.load(), 0);
    EXPECT_EQ(StatusOfExport(), "Export failed - could not start the export thread");
    // The next export can start.
    g_exportThreadStart = BgThread::Start;
    // Runs after two failures in the same session. The job count of 1 and a cleared failed flag
    // show that neither failure left anything behind that blocks or marks a later export.
    RunTabFrames(h, true);
    EXPECT_EQ(s_fakeJobs.load(), 1);
    EXPECT_FALSE(ui.exportFailed.load());
}

// The Export tab in the whole window at both sizes the walk used: the
// reverb's wet stem switch, which stems need to null against the mix, is in
// view, or the last visible line says it follows below; a click on that line
// scrolls it into view.
TEST_F(ExportTabTest, TheWetStemSwitchIsInViewOrTheLineSaysItFollows)
{
    // This test draws the complete window, so the startup steps are reset and both lists emptied;
    // none of them should run during the frames below.
    Startup::Reset();
    Startup::g_firstFrame.clear();
    Startup::g_thirdFrame.clear();
    for (const ImVec2 size : {ImVec2(1280, 720), ImVec2(1920, 1080)}) {
        SCOPED_TRACE(size.x);
        ImGuiHarness h(size);
        ui.activeTab = 4;
        // Both sections are switched on, which makes the tab's content longer and puts the wet
        // stem switch further down.
        ui.exportFormatAAF = ui.exportFormatWAV = true;
        auto frame = [] { DrawUI(); };
        h.Frame(frame);
        // The window can be found by name only after it has been drawn once, hence the frame
        // before. The next frame then draws it in front.
        ImGui::BringWindowToDisplayFront(ImGui::FindWindowByName("##main"));
        h.Frame(frame);
        const ExportTab::DrawnBoxes& d = ExportTab::LastDrawn();
        ASSERT_GT(d.content[3], d.content[1]);
        // In view takes three things: the switch has a height, its bottom lies within the content
        // area, and it is not covered by the line saying that more follows. A bottom edge of 0
        // means that this line was not drawn.
        const bool inView = d.wetStem[3] > d.wetStem[1] && d.wetStem[3] <= d.content[3] &&
                            (d.moreBelow[3] == 0.0f || d.wetStem[3] <= d.moreBelow[1]);
        // At a size where the switch is in view there is no line to test, so the loop goes on to
        // the next size.
        if (inView)
            continue;
        ASSERT_GT(d.moreBelow[3], d.moreBelow[1]) << "the switch is below the fold and nothing says so";
        EXPECT_NE(d.moreBelowText.find("Reverb wet stem"), std::string::npos) << d.moreBelowText;
        EXPECT_LE(d.moreBelow[3], d.content[3] + 0.5f) << "the line is itself in view";
        // Worked out before any further frame, since d refers to boxes that later drawing may
        // change.
        const float x = (d.moreBelow[0] + d.moreBelow[2]) * 0.5f, y = (d.moreBelow[1] + d.moreBelow[3]) * 0.5f;
        // The pointer rests on the line for one frame before the click, so the line is already
        // hovered when the button goes down.
        h.MoveMouse(x, y);
        h.Frame(frame);
        h.Click(x, y, frame);
        h.Frame(frame);
        const ExportTab::DrawnBoxes& after = ExportTab::LastDrawn();
        EXPECT_LE(after.wetStem[3], after.content[3]) << "the click scrolled the switch into view";
        // At the end of the scroll nothing is left below, so the line itself must be gone.
        EXPECT_EQ(after.moreBelow[3], 0.0f);
    }
    // Returns to the first tab and resets the startup steps once more, as the fixture's TearDown
    // does not name either of them.
    ui.activeTab = 0;
    Startup::Reset();
}
