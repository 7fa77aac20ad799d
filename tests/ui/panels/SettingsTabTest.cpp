// The Settings tab: monitor formats, buffer sizes, device changes and routing
// over the scripted audio back end; the settings' intervals, drags and saves;
// the export history over a temporary ledger; the update block; demo content.
#include "ui/panels/SettingsTab.h"

#include "app/Preferences.h"
#include "app/UpdateCheck.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/output/AudioOutput.h"
#include "export/DeliverySwitches.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "platform/FakeAudioBackend.h"
#include "platform/Seams.h"
#include "platform/UserDirs.h"
#include "ui/jobs/ConditionNotes.h"
#include "ui/jobs/ExportRun.h"
#include "ui/window/MainLayout.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Theme.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using SettingsTab::MonitorFormat;

// Builds a scripted output device that offers 48000 Hz as its single rate.
Platform::FakeAudioBackend::Device SetTestDevice(unsigned id, const char* name, unsigned channels)
{
    Platform::FakeAudioBackend::Device d;
    d.id = id;
    d.info.name = name;
    d.info.outputChannels = channels;
    d.info.sampleRates = {48000};
    return d;
}

// The factory is a free function and can't see the fixture, so the device list reaches it through
// this global. s_setTestFake is a borrowed pointer to the back end made last; the audio output
// owns that object, so the pointer is of use only while the output keeps it.
std::vector<Platform::FakeAudioBackend::Device> s_setTestDevices;
Platform::FakeAudioBackend* s_setTestFake = nullptr;
std::unique_ptr<Platform::AudioBackend> SetTestMakeFake(int)
{
    auto f = std::make_unique<Platform::FakeAudioBackend>();
    f->api = Platform::kApiAlsa;
    f->devices = s_setTestDevices;
    f->defaultDevice = s_setTestDevices.empty() ? 0 : s_setTestDevices[0].id;
    // The raw pointer is taken before the return hands ownership to the caller.
    s_setTestFake = f.get();
    return f;
}

// Picks the channel map lines out of the preferences text, so a test can compare stored routings
// without reading a file. A line shorter than the prefix simply compares unequal.
std::string ChmapLines()
{
    std::istringstream in(Prefs::BuildText());
    std::string line, out;
    while (std::getline(in, line))
        if (line.compare(0, 6, "chmap.") == 0)
            out += line + "\n";
    return out;
}

// Tests run against the global ui, mixer and g_audioOutput, so SetUp and TearDown both bring these
// to a known state. Open puts the audio output on a scripted back end; tests that need no device
// skip it and just draw the tab or call its functions.
struct SettingsTabTest : ::testing::Test {
    // Static, so that the address given to the audio output stays valid beyond any single fixture
    // object.
    static std::atomic<bool> s_playing;
    int saves = 0;

    void SetUp() override
    {
        ResetSessionForTest();
        SettingsTab::ResetForTests();
        // Saves made through this hook are counted and not written. The lambda holds the fixture's
        // address, so TearDown has to replace it before the fixture is destroyed.
        SettingsTab::g_savePrefs = [this] {
            saves++;
            return true;
        };
        g_audioOutput.monitorChannelMaps.clear();
        mixer.identifyRequest.store(-1);
        mixer.monitorLayout.store(0);
        mixer.monitorBinaural.store(false);
        // Row k plays on output k, the plain routing that the tests start from.
        for (int k = 0; k < AudioMixerState::kMeterChannels; k++)
            mixer.monitorChannelMap[k].store(k);
        ui.monitorLayout = 0;
        ui.updateInfo.reset();
        ui.dismissedUpdateVersion.clear();
        ui.lastUpdateCheck = 0;
        g_updateCheckInFlight.store(false);
    }
    void TearDown() override
    {
        g_audioOutput.DestroyApi();
        g_audioOutput.devices.clear();
        g_audioOutput.monitorChannelMaps.clear();
        Platform::g_audioBackendFactory = nullptr;
        SettingsTab::g_savePrefs = [] { return SavePrefs(); };
        SettingsTab::ResetForTests();
        mixer.identifyRequest.store(-1);
        mixer.monitorLayout.store(0);
        mixer.monitorBinaural.store(false);
        ResetSessionForTest();
    }
    // Opens the output over a fake holding these devices, on the first one.
    void Open(std::vector<Platform::FakeAudioBackend::Device> devices)
    {
        // The list and the factory must be in place before Init, because the fake copies the list
        // when it is made.
        s_setTestDevices = std::move(devices);
        Platform::g_audioBackendFactory = &SetTestMakeFake;
        g_audioOutput.monitorChannels = 2;
        g_audioOutput.requestedBufferFrames = 512;
        g_audioOutput.Init([](float*, float*, int) {}, &s_playing, 48000, nullptr);
        // A failed ASSERT here returns from Open only; the calling test goes on to its next line.
        ASSERT_TRUE(g_audioOutput.rt);
        ASSERT_EQ(g_audioOutput.deviceIndex, 0);
    }
};
std::atomic<bool> SettingsTabTest::s_playing{false};

// As large as the window the tests give ImGuiHarness, and tall enough that the controls they click
// lie inside it.
UILayout SetTestLayout()
{
    UILayout l;
    l.width = 900, l.height = 1900, l.panelW = 860, l.topH = 1880;
    return l;
}

// Harness frames and clicks take this as their drawing callback; it needs a current ImGui window.
void DrawTab() { DrawSettingsTab(ImGui::GetWindowDrawList(), SetTestLayout()); }

// Rects are left, top, right, bottom. A control that wasn't drawn has a rect of zeros, so its
// centre is 0 and the tests' ASSERT_GT on x stops them before they click on nothing.
ImVec2 Centre(const std::array<float, 4>& r) { return ImVec2((r[0] + r[2]) * 0.5f, (r[1] + r[3]) * 0.5f); }

} // namespace

// [SECTION] audio: plain decisions

TEST(SettingsFormat, ItemsFollowTheDeviceOutputs)
{
    // Items are in the order stereo, 5.1, 7.1.4, headphones. Enabled depends on the number of
    // outputs, selected on the current state, so a single output leaves stereo selected though it
    // is disabled. In the last case binaural wins over layout 2, and headphones are the selected
    // item.
    struct Case {
        int channels, state;
        bool binaural;
        bool enabled[4], selected[4];
    } cases[] = {
        {2, 0, false, {true, false, false, true}, {true, false, false, false}},
        {1, 0, false, {false, false, false, true}, {true, false, false, false}},
        {6, 1, false, {true, true, false, true}, {false, true, false, false}},
        {16, 2, false, {true, true, true, true}, {false, false, true, false}},
        {12, 2, true, {true, true, true, true}, {false, false, false, true}},
    };
    for (const Case& c : cases) {
        const auto items = SettingsTab::FormatItems(c.channels, c.state, c.binaural);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(items[(size_t)i].enabled, c.enabled[i]) << c.channels << " outputs, item " << i;
            EXPECT_EQ(items[(size_t)i].selected, c.selected[i]) << c.channels << " outputs, item " << i;
        }
    }
    EXPECT_STREQ(SettingsTab::FormatPreview(2, true), "Headphones (binaural)");
    EXPECT_STREQ(SettingsTab::FormatPreview(1, false), "5.1");
    // A layout number with no item of its own reads as stereo.
    EXPECT_STREQ(SettingsTab::FormatPreview(4, false), "Stereo");
    // Stereo and headphones ask for the device's outputs, at most 12.
    EXPECT_EQ(SettingsTab::FormatRequestChannels(MonitorFormat::Stereo, 16), 12);
    // Two channels is the floor even on a device with one output, while 5.1 asks for its own six
    // however many there are.
    EXPECT_EQ(SettingsTab::FormatRequestChannels(MonitorFormat::Headphones, 1), 2);
    EXPECT_EQ(SettingsTab::FormatRequestChannels(MonitorFormat::Surround51, 16), 6);
}

TEST(SettingsFormat, BufferItemsAndWarning)
{
    // The time is frames / rate: 512 / 48000 is 10.67 ms, shown to one decimal. An unknown rate of
    // 0 is taken as 48000, which also avoids a division by zero.
    EXPECT_EQ(SettingsTab::BufferItemText(512, 48000), "512  (10.7 ms)");
    EXPECT_EQ(SettingsTab::BufferItemText(512, 0), "512  (10.7 ms)");
    EXPECT_EQ(SettingsTab::BufferItemText(2048, 44100), "2048  (46.4 ms)");
    EXPECT_EQ(SettingsTab::BufferMismatchText(256, 512), "device is using 256 samples, not 512");
    EXPECT_EQ(SettingsTab::BufferMismatchText(512, 512), "");
    // Zero frames in use means there is nothing to compare yet, so no warning is made.
    EXPECT_EQ(SettingsTab::BufferMismatchText(0, 512), "");
}

TEST(SettingsRouting, RowsKeysAndOutOfRangeEntries)
{
    // Binaural gives two rows whatever the layout is, as the last case shows with layout 2. Layout
    // 3 has four rows without speaker names, so they read as question marks.
    struct Case {
        int state;
        bool binaural;
        size_t rows;
        const char* last;
    } cases[] = {{0, false, 2, "R"}, {1, false, 6, "Rs"}, {2, false, 12, "Rtr"},
                 {3, false, 4, "?"}, {4, false, 8, "Rrs"}, {2, true, 2, "R"}};
    for (const Case& c : cases) {
        const std::vector<const char*> rows = SettingsTab::RoutingRows(c.state, c.binaural);
        ASSERT_EQ(rows.size(), c.rows) << "state " << c.state;
        EXPECT_STREQ(rows.back(), c.last) << "state " << c.state;
    }
    EXPECT_STREQ(SettingsTab::RoutingRows(3, false)[0], "?");
    // A key is the device name and the channel count. An empty name becomes "default", and a count
    // below two is raised to 2.
    EXPECT_EQ(SettingsTab::ChmapKey("", 6), "default|6");
    EXPECT_EQ(SettingsTab::ChmapKey("Desk", 1), "Desk|2");
    // Arguments are the map entry, the row and the output count. Entry 9 doesn't fit six outputs,
    // so row 4 falls back to output 4; a negative entry falls back in the same way.
    EXPECT_EQ(SettingsTab::RoutedOutput(3, 0, 6), 3);
    EXPECT_EQ(SettingsTab::RoutedOutput(9, 4, 6), 4);
    EXPECT_EQ(SettingsTab::RoutedOutput(-2, 1, 6), 1);
}

// [SECTION] audio over the fake back end

TEST_F(SettingsTabTest, DeviceChangeStoresTheDeviceInUseAndAppliesItsMap)
{
    Open({SetTestDevice(0, "Desk", 2), SetTestDevice(1, "Studio", 2), SetTestDevice(2, "Gone", 2)});
    // A swapped stereo map under Studio's key, so the check on entry 0 can tell it from the plain
    // routing.
    g_audioOutput.monitorChannelMaps["Studio|2"] = {1, 0};
    SettingsTab::ChooseDevice(1);
    EXPECT_EQ(ui.audioDevice, "Studio");
    EXPECT_EQ(mixer.monitorChannelMap[0].load(), 1);
    EXPECT_EQ(saves, 1);

    // A device that no longer opens: the output stays, and that is stored.
    s_setTestFake->Unplug(2);
    SettingsTab::ChooseDevice(2);
    // The stored name is that of the device in use, not the one asked for; otherwise the next
    // start would look for a device that failed to open.
    EXPECT_EQ(ui.audioDevice, "Studio");
    // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
    // the message is free to vary.
    EXPECT_EQ(g_audioOutput.status.rfind("Could not open \"Gone\"", 0), 0u) << g_audioOutput.status;
    EXPECT_EQ(saves, 2);
}

TEST_F(SettingsTabTest, BufferChoiceStoresTheSnappedSizeAndWarnsOnMismatch)
{
    Open({SetTestDevice(0, "Desk", 2)});
    // 700 isn't an offered size; it snaps to 512, and the snapped value is what gets stored.
    SettingsTab::ChooseBufferFrames(700);
    EXPECT_EQ(ui.audioBufferFrames, 512);
    // The fake now grants 256 frames whatever is asked. The preference keeps the requested 1024,
    // and the warning compares it with the size in use.
    s_setTestFake->grantFrames = 256;
    SettingsTab::ChooseBufferFrames(1024);
    EXPECT_EQ(ui.audioBufferFrames, 1024);
    EXPECT_EQ(SettingsTab::BufferMismatchText(g_audioOutput.bufferFrames, g_audioOutput.openedBufferFrames),
              "device is using 256 samples, not 1024");

    ImGuiHarness h(ImVec2(900, 1900));
    ApplyTheme(1);
    h.Frame(DrawTab);
    // Entry 2 is the right edge, which is nonzero only if the control was drawn.
    EXPECT_NE(SettingsTab::LastRect("warning")[2], 0.0f);
    EXPECT_TRUE(h.HasColour(Col::Warning));

    // The rate follows the project: its combo shows the stream rate and never opens.
    const ImVec2 rate = Centre(SettingsTab::LastRect("rate"));
    ASSERT_GT(rate.x, 0.0f);
    h.Click(rate.x, rate.y, DrawTab);
    bool open = true;
    // The popup state can be asked for only inside a frame, hence the lambda. The flag starts as
    // true, so the check would fail if the callback didn't run.
    h.Frame([&] {
        DrawTab();
        open = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
    });
    EXPECT_FALSE(open);
}

TEST_F(SettingsTabTest, FormatChoicesOpenWhatTheDeviceGrants)
{
    Open({SetTestDevice(0, "Desk", 2), SetTestDevice(1, "Six", 6), SetTestDevice(2, "Sixteen", 16)});
    // Headphones on two outputs: two channels, so no routing.
    mixer.identifyRequest.store(1);
    SettingsTab::ChooseFormat(MonitorFormat::Headphones);
    EXPECT_EQ(g_audioOutput.streamChannels, 2);
    EXPECT_TRUE(mixer.monitorBinaural.load());
    // Headphones keep the mix in layout 2 and fold it down to a two-channel stream, so the layout
    // and the stream width differ on purpose.
    EXPECT_EQ(mixer.monitorLayout.load(), 2);
    EXPECT_EQ(ui.monitorLayout, 2);
    // A tone left sounding from the old format is stopped, as its output may not exist in the new
    // stream.
    EXPECT_EQ(mixer.identifyRequest.load(), -1);

    // 5.1 on a six-output device that reopens with only two channels.
    SettingsTab::ChooseDevice(1);
    // The cap makes the fake grant fewer channels than requested. The layout then follows the
    // grant: two channels mean layout 0, in the mixer and in the stored setting alike.
    s_setTestFake->maxChannels = 2;
    mixer.identifyRequest.store(0);
    SettingsTab::ChooseFormat(MonitorFormat::Surround51);
    EXPECT_EQ(g_audioOutput.streamChannels, 2);
    EXPECT_EQ(mixer.monitorLayout.load(), 0);
    EXPECT_EQ(ui.monitorLayout, 0);
    EXPECT_FALSE(mixer.monitorBinaural.load());
    EXPECT_EQ(mixer.identifyRequest.load(), -1);
    // Zero lifts the cap, so the same choice now gets its six channels.
    s_setTestFake->maxChannels = 0;
    SettingsTab::ChooseFormat(MonitorFormat::Surround51);
    EXPECT_EQ(g_audioOutput.streamChannels, 6);
    EXPECT_EQ(ui.monitorLayout, 1);

    // Sixteen outputs in stereo open twelve channels and route two rows.
    SettingsTab::ChooseDevice(2);
    SettingsTab::ChooseFormat(MonitorFormat::Stereo);
    EXPECT_EQ(g_audioOutput.streamChannels, 12);
    EXPECT_EQ(SettingsTab::RoutingRows(mixer.monitorLayout.load(), false).size(), 2u);
    ImGuiHarness h(ImVec2(900, 1900));
    h.Frame(DrawTab);
    // Tone buttons are numbered from 0, so tone1 belongs to the second and last row, and tone2
    // must be missing.
    EXPECT_NE(SettingsTab::LastRect("tone1")[2], 0.0f);
    EXPECT_EQ(SettingsTab::LastRect("tone2")[2], 0.0f);
}

// Rows are speakers and outputs are device channels. The test tone is held as an output number, so
// a row that moves must take the tone along if its old output was the one sounding.
TEST_F(SettingsTabTest, RoutingMovesThePlayingToneAndResetTouchesOneKey)
{
    Open({SetTestDevice(0, "Desk", 16)});
    SettingsTab::ChooseFormat(MonitorFormat::Surround714);
    ASSERT_EQ(g_audioOutput.streamChannels, 12);
    const std::string key = SettingsTab::ChmapKey(g_audioOutput.CurrentDeviceName(), 12);
    // The tab and the audio output build the key separately; if they differed, a stored routing
    // wouldn't be found again.
    EXPECT_EQ(key, g_audioOutput.MonitorChannelMapKey());

    mixer.identifyRequest.store(0);
    SettingsTab::RouteRow(0, 2, 12); // L from output 1 to output 3
    EXPECT_EQ(mixer.identifyRequest.load(), 2);
    SettingsTab::RouteRow(1, 5, 12); // R: the tone is not on it
    // Row 1 was on output 1 while the tone sounds on output 2, so moving the row leaves the tone
    // alone.
    EXPECT_EQ(mixer.identifyRequest.load(), 2);
    // Asking for the output that already sounds turns the tone off, and -1 means no tone.
    SettingsTab::ToggleTone(2);
    EXPECT_EQ(mixer.identifyRequest.load(), -1);
    SettingsTab::ToggleTone(4);
    EXPECT_EQ(mixer.identifyRequest.load(), 4);

    // An entry out of the stream's range routes (and tones) as its own row.
    mixer.monitorChannelMap[3].store(14);
    EXPECT_EQ(SettingsTab::RoutedOutput(mixer.monitorChannelMap[3].load(), 3, 12), 3);

    // Two bystanders: another device, and the same device at another width. Both must come through
    // the reset unchanged.
    g_audioOutput.monitorChannelMaps["Other|6"] = {5, 4, 3, 2, 1, 0};
    g_audioOutput.monitorChannelMaps["Desk|2"] = {1, 0};
    SettingsTab::StoreRouting(key, 12);
    const std::string before = ChmapLines();
    SettingsTab::ResetRouting();
    // The reset changes the live map, and storing it again puts that map under the key, so the
    // text taken next shows the plain order 0 to 11.
    SettingsTab::StoreRouting(key, 12);
    const std::string after = ChmapLines();
    EXPECT_NE(before, after);
    EXPECT_NE(after.find("chmap.Desk|12=0,1,2,3,4,5,6,7,8,9,10,11\n"), std::string::npos) << after;
    EXPECT_NE(after.find("chmap.Other|6=5,4,3,2,1,0\n"), std::string::npos) << after;
    EXPECT_NE(after.find("chmap.Desk|2=1,0\n"), std::string::npos) << after;
}

TEST_F(SettingsTabTest, ToneButtonLatchesAndTogglesOnItsOutput)
{
    Open({SetTestDevice(0, "Desk", 6)});
    SettingsTab::ChooseFormat(MonitorFormat::Surround51);
    // Row and output differ here, so the click must request output index 4 and not row index 1.
    mixer.monitorChannelMap[1].store(4); // R plays on output 5
    ImGuiHarness h(ImVec2(900, 1900));
    // One frame has to be drawn before LastRect can say where the button is.
    h.Frame(DrawTab);
    const ImVec2 r = Centre(SettingsTab::LastRect("tone1"));
    ASSERT_GT(r.x, 0.0f);
    h.Click(r.x, r.y, DrawTab);
    EXPECT_EQ(mixer.identifyRequest.load(), 4);
    h.Click(r.x, r.y, DrawTab);
    EXPECT_EQ(mixer.identifyRequest.load(), -1);
}

// A stand-in device thread reads what the routing, tone and format controls
// write, as the render does once per buffer.
TEST_F(SettingsTabTest, ControlsRaceNoAudioThreadReads)
{
    Open({SetTestDevice(0, "Desk", 16)});
    std::atomic<bool> stop{false};
    std::atomic<int64_t> sum{0};
    // The reader loads the same atomics in a loop while the main thread changes them. Adding the
    // values up and storing the sum gives the loads a use.
    std::thread reader([&] {
        int64_t s = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            for (int k = 0; k < AudioMixerState::kMeterChannels; k++)
                s += mixer.monitorChannelMap[k].load(std::memory_order_relaxed);
            s += mixer.identifyRequest.load(std::memory_order_relaxed);
            s += mixer.monitorBinaural.load(std::memory_order_relaxed) ? 1 : 0;
            s += mixer.monitorLayout.load(std::memory_order_relaxed);
        }
        sum.store(s);
    });
    for (int i = 0; i < 20; i++) {
        SettingsTab::ChooseFormat(i % 2 ? MonitorFormat::Surround714 : MonitorFormat::Headphones);
        // Stepping by 5 modulo 12 moves each row to a varying output, for example row 1 to output
        // 5 and row 2 to output 10.
        SettingsTab::RouteRow(i % 12, (i * 5) % 12, 12);
        SettingsTab::ToggleTone(i % 12);
        SettingsTab::ResetRouting();
    }
    // The reader must be joined before stop and sum go out of scope, since it holds references to
    // both.
    stop.store(true);
    reader.join();
    // The last pass has i = 19, which is odd and so chooses 7.1.4, layout 2.
    EXPECT_EQ(mixer.monitorLayout.load(), 2);
}

// [SECTION] settings

TEST_F(SettingsTabTest, AutoSaveIntervalShowsNearestAndChangesSaveNothing)
{
    // An interval that isn't in the list shows as a nearby item: 600.5 seconds has the index 3.
    EXPECT_EQ(SettingsTab::IntervalIndex(450.0f), 2);
    EXPECT_EQ(SettingsTab::IntervalIndex(600.5f), 3);
    EXPECT_EQ(SettingsTab::IntervalIndex(60.0f), 0);
    ui.autoSaveInterval = 450.0f;
    ui.secondsSinceSave = 200.0;
    ImGuiHarness h(ImVec2(900, 1900));
    h.Frame(DrawTab);
    EXPECT_EQ(ui.autoSaveInterval, 450.0f); // drawing keeps it
    // Switching autosave off or choosing another interval restarts the count, so the time already
    // passed doesn't trigger a save right after the change.
    SettingsTab::SetAutoSave(false, ui.autoSaveInterval);
    EXPECT_EQ(ui.secondsSinceSave, 0.0);
    ui.secondsSinceSave = 20.0;
    SettingsTab::SetAutoSave(true, 1800.0f);
    EXPECT_EQ(ui.secondsSinceSave, 0.0);
    EXPECT_EQ(saves, 0);
}

// A drag changes the value on many frames, and saving waits for the release so that the
// preferences aren't written on each of them.
TEST_F(SettingsTabTest, SyncOffsetClampsAndSavesOnceOnRelease)
{
    ImGuiHarness h(ImVec2(900, 1900));
    h.Frame(DrawTab);
    const ImVec2 c = Centre(SettingsTab::LastRect("avsync"));
    ASSERT_GT(c.x, 0.0f);
    h.MoveMouse(c.x, c.y);
    h.Frame(DrawTab);
    h.MouseDown();
    h.Frame(DrawTab);
    // The pointer ends 2400 pixels right of the start, far past the end of the range, so the value
    // stops at its limit of 500.
    for (int i = 1; i <= 8; i++) {
        h.MoveMouse(c.x + 300.0f * i, c.y);
        h.Frame(DrawTab);
    }
    EXPECT_EQ(ui.avSyncOffsetMs, 500.0f);
    EXPECT_EQ(saves, 0);
    h.MouseUp();
    h.Frame(DrawTab);
    // A further frame after the release shows that the save isn't repeated.
    h.Frame(DrawTab);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(SettingsTab::ClampWhole(-900.4f, -500, 500), -500);
    // NaN passes through ordinary comparisons, so it needs a case of its own and becomes 0; other
    // values are rounded and then held within the range.
    EXPECT_EQ(SettingsTab::ClampWhole(NAN, -250, 250), 0);
    EXPECT_EQ(SettingsTab::ClampWhole(12.6f, -250, 250), 13);
}

TEST_F(SettingsTabTest, ConfidentialDeliveryKeepsTheSourceSwitches)
{
    // The user's own switch stays on while confidential delivery overrides it, so the choice is
    // still there when the override ends.
    ui.writeProvenanceFile = true;
    ui.embedPrintToken = false;
    ui.confidentialDelivery = true;
    g_embedSourceData.store(true);
    ImGuiHarness h(ImVec2(900, 1900));
    h.Frame(DrawTab);
    const ImVec2 c = Centre(SettingsTab::LastRect("prov"));
    ASSERT_GT(c.x, 0.0f);
    h.Click(c.x, c.y, DrawTab); // disabled: nothing changes
    EXPECT_TRUE(ui.writeProvenanceFile);
    EXPECT_EQ(saves, 0);

    // This acts on the global export switches and writes the real preferences file, which is why
    // the text is read from disk. It doesn't go through g_savePrefs: the count at the end is 1,
    // from the click alone.
    SetConfidentialDelivery(true);
    EXPECT_FALSE(g_embedSourceData.load());
    EXPECT_FALSE(g_bwfStampPrints.load());
    EXPECT_NE(TestEnv::ReadBytes(GetPrefsPath()).find("confidentialDelivery=1"), std::string::npos);
    EXPECT_TRUE(ui.writeProvenanceFile);
    SetConfidentialDelivery(false);
    EXPECT_TRUE(g_embedSourceData.load());
    EXPECT_TRUE(g_bwfStampPrints.load());

    ui.confidentialDelivery = false;
    h.Frame(DrawTab);
    // The same point that did nothing while the box was disabled now toggles it.
    h.Click(c.x, c.y, DrawTab);
    EXPECT_FALSE(ui.writeProvenanceFile);
    EXPECT_EQ(saves, 1);
}

TEST_F(SettingsTabTest, SystemFileChooserSwitchSavesAtOnce)
{
    ui.systemFileDialogs = true;
    ImGuiHarness h(ImVec2(900, 1900));
    h.Frame(DrawTab);
    const ImVec2 c = Centre(SettingsTab::LastRect("sysdlg"));
    ASSERT_GT(c.x, 0.0f);
    h.Click(c.x, c.y, DrawTab);
    EXPECT_FALSE(ui.systemFileDialogs);
    EXPECT_EQ(saves, 1);
}

TEST(SettingsTabUpdateLine, TheLatestVersionOnlyAfterACheckAnswered)
{
    // The arguments are the version, whether checks are on, and the time of the last answered
    // check. A time of 0 means no answer so far, so the text makes no claim to be the latest.
    EXPECT_EQ(SettingsTab::UpdateStateText("0.1.0", false, 0), "Automatic update checks are off.");
    EXPECT_EQ(SettingsTab::UpdateStateText("0.1.0", true, 0), "You're on 0.1.0.") << "nothing was asked";
    EXPECT_EQ(SettingsTab::UpdateStateText("0.1.0", true, 1700000000), "You're on 0.1.0 - the latest version.");
}

TEST_F(SettingsTabTest, ExportHistoryCountsTheLedger)
{
    const std::string root = TestEnv::MakeScratchDir("ledger");
    fs::create_directories(root + "/records/2024/05");
    TestEnv::WriteBytes(root + "/records/2024/05/a.json", std::string(1000, 'x'));
    // The index lies outside the records and isn't counted as an export. The thousand bytes round
    // to 0 MB.
    TestEnv::WriteBytes(root + "/index.tsv", "id\n");
    SettingsTab::LedgerFigures f = SettingsTab::LedgerStats(root);
    EXPECT_TRUE(f.valid);
    EXPECT_EQ(f.exports, 1);
    EXPECT_EQ(SettingsTab::ExportHistoryText(f), "Export history: 1 export, 0 MB");

    // A sparse 1.5 GiB file switches to gigabytes.
    {
        // The stream creates an empty file and closes it at the end of the block, before
        // resize_file stretches it.
        std::ofstream big(root + "/records/big.bin");
    }
    // 3 << 29 is 1610612736 bytes, which is 1.5 when a gigabyte is 1024 cubed. The file adds to
    // the size but isn't a .json, so the number of exports grows by b.json only.
    fs::resize_file(root + "/records/big.bin", 3ull << 29);
    TestEnv::WriteBytes(root + "/records/2024/05/b.json", "{}");
    f = SettingsTab::LedgerStats(root);
    EXPECT_EQ(SettingsTab::ExportHistoryText(f), "Export history: 2 exports, 1.5 GB");

    // A linked folder is not walked.
    fs::create_directory_symlink(root + "/records", root + "/again");
    EXPECT_EQ(SettingsTab::LedgerStats(root).exports, 2);

    // A missing or empty root gives invalid figures, and their text is empty, so there is no line
    // to show.
    EXPECT_FALSE(SettingsTab::LedgerStats(root + "/missing").valid);
    EXPECT_EQ(SettingsTab::ExportHistoryText(SettingsTab::LedgerStats(root + "/missing")), "");
    EXPECT_FALSE(SettingsTab::LedgerStats("").valid);
}

TEST_F(SettingsTabTest, ExportHistoryRecountsAtMostOnceAMinute)
{
    const std::string root = TestEnv::MakeScratchDir("ledger");
    fs::create_directories(root + "/records");
    TestEnv::WriteBytes(root + "/records/a.json", "{}");
    // The first call may start a count on a worker, the join waits for it, and the second call
    // takes over the result. Both use the same time, so the second starts no further count.
    auto step = [&](double now) {
        SettingsTab::LedgerHistoryUpkeep(now, root);
        SettingsTab::LedgerJoinForTests();
        SettingsTab::LedgerHistoryUpkeep(now, root);
    };
    step(100.0);
    EXPECT_EQ(SettingsTab::LedgerCountsStarted(), 1);
    EXPECT_EQ(SettingsTab::LedgerHistory().exports, 1);
    TestEnv::WriteBytes(root + "/records/b.json", "{}");
    // 130 and 159 are less than 60 seconds after the count at 100, so b.json stays unseen until
    // 161.
    step(130.0);
    step(159.0);
    EXPECT_EQ(SettingsTab::LedgerCountsStarted(), 1);
    EXPECT_EQ(SettingsTab::LedgerHistory().exports, 1); // the last finished count stays
    step(161.0);
    EXPECT_EQ(SettingsTab::LedgerCountsStarted(), 2);
    EXPECT_EQ(SettingsTab::LedgerHistory().exports, 2);

    // The folder goes: the next count hides the line.
    fs::remove_all(root);
    // 69 seconds after the last count, so the missing folder is noticed.
    step(230.0);
    EXPECT_FALSE(SettingsTab::LedgerHistory().valid);
}

TEST(SettingsUpdates, LastCheckedTexts)
{
    // The units are cut, not rounded: 90 seconds is 1 min and 49 hours is 2 days.
    const int64_t now = 1800000000;
    struct Case {
        int64_t ago;
        const char* text;
    } cases[] = {{30, "Last checked just now"},    {90, "Last checked 1 min ago"},
                 {7200, "Last checked 2 h ago"},   {25 * 3600, "Last checked 1 day ago"},
                 {49 * 3600, "Last checked 2 days ago"}};
    for (const Case& c : cases)
        EXPECT_EQ(SettingsTab::LastCheckedText(now, now - c.ago), c.text);
}

TEST_F(SettingsTabTest, UpdateBlockDismissViewAndCheckInFlight)
{
    ui.updateInfo = UIState::UpdateInfo{"2.0", "https://example.org/r/2.0", "", {"Faster scans"}};
    EXPECT_TRUE(SettingsTab::UpdateShown());
    ImGuiHarness h(ImVec2(900, 1900));
    h.Frame(DrawTab);
    EXPECT_NE(SettingsTab::LastRect("viewupdate")[2], 0.0f);
    EXPECT_NE(SettingsTab::LastRect("checknow")[2], 0.0f);

    std::vector<std::string> opened;
    // With no openURL hook set the call must return quietly, and nothing may reach the list
    // checked below.
    SettingsTab::ViewUpdate(); // no hook: nothing
    ui.openURL = [&](const std::string& u) { opened.push_back(u); };
    UpdateDecisions d;
    d.downloadPage = "https://example.org/download";
    // The override points at a local, so it has to be cleared before the test ends; the hook
    // likewise holds a reference to opened.
    g_updateDecisionsOverride = &d;
    SettingsTab::ViewUpdate();
    // A page address that isn't https is passed over, and the download page from the decisions is
    // opened in its place.
    ui.updateInfo->pageUrl = "http://example.org/plain";
    SettingsTab::ViewUpdate();
    g_updateDecisionsOverride = nullptr;
    ui.openURL = nullptr;
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/r/2.0", "https://example.org/download"}));

    SettingsTab::DismissUpdate();
    // Dismissal remembers the version, not a plain yes or no, so 2.1 is shown again further down.
    EXPECT_EQ(ui.dismissedUpdateVersion, "2.0");
    EXPECT_EQ(saves, 1);
    EXPECT_FALSE(SettingsTab::UpdateShown());
    // Clears the recorded rects, so a zero rect after the next frame means the button wasn't drawn
    // in it.
    SettingsTab::ResetForTests();
    h.Frame(DrawTab);
    EXPECT_EQ(SettingsTab::LastRect("viewupdate")[2], 0.0f);
    ui.updateInfo->version = "2.1";
    EXPECT_TRUE(SettingsTab::UpdateShown());

    g_updateCheckInFlight.store(true);
    SettingsTab::ResetForTests();
    h.Frame(DrawTab);
    // While a check runs its progress note takes the place of the button, so a second check can't
    // be started from here.
    EXPECT_NE(SettingsTab::LastRect("checking")[2], 0.0f);
    EXPECT_EQ(SettingsTab::LastRect("checknow")[2], 0.0f);
    g_updateCheckInFlight.store(false);
}

TEST_F(SettingsTabTest, CompensationFromLatencyAndRate)
{
    // Latency in frames over the rate: 1536 / 48000 is 32 ms. A rate of 0 counts as 48000, so 480
    // frames give 10 ms.
    EXPECT_DOUBLE_EQ(SettingsTab::CompensationMs(1536, 48000), 32.0);
    EXPECT_DOUBLE_EQ(SettingsTab::CompensationMs(480, 0), 10.0);
    EXPECT_DOUBLE_EQ(SettingsTab::CompensationMs(0, 48000), 0.0);
}

TEST_F(SettingsTabTest, RestoreDemoContentSaysWhatHappened)
{
    const std::string res = TestEnv::MakeScratchDir("resources");
    ui.resourcePath = res;
    EXPECT_EQ(SettingsTab::RestoreDemoContent(), "No demo content is installed");
    fs::create_directories(res + "/DemoContent/Recipes");
    // A hidden file alone doesn't count as content, so the answer stays the same as with no folder
    // at all.
    TestEnv::WriteBytes(res + "/DemoContent/Recipes/.hidden", "x");
    EXPECT_EQ(SettingsTab::RestoreDemoContent(), "No demo content is installed");
    TestEnv::WriteBytes(res + "/DemoContent/Recipes/Door.json", "{}");
    EXPECT_EQ(SettingsTab::RestoreDemoContent(), "Demo content restored");
    // The file keeps its path below DemoContent when it is copied to the user's folder.
    EXPECT_TRUE(fs::exists(GetUserContentDir() + "/Recipes/Door.json"));
    ui.resourcePath.clear();
}
