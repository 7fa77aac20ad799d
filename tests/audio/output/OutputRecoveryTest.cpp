// Changing the output while it runs and bringing sound back after a device
// is lost, against scripted back ends (a new one for every back end the
// output creates).
#include "audio/cache/AudioMixerState.h"
#include "audio/output/AudioOutput.h"
#include "platform/FakeAudioBackend.h"
#include "tests/support/SeamPins.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Platform::FakeAudioBackend;

FakeAudioBackend::Device Dev(unsigned id, const char* name, unsigned channels = 2,
                             std::vector<unsigned> rates = {44100, 48000, 96000})
{
    FakeAudioBackend::Device d;
    d.id = id;
    d.info.name = name;
    d.info.outputChannels = channels;
    d.info.sampleRates = std::move(rates);
    return d;
}

// Each back end the output creates is a fresh fake set up by g_script for
// the API asked for; g_last is the newest (owned by the output).
std::function<void(FakeAudioBackend&, int api)> g_script;
FakeAudioBackend* g_last = nullptr;
int g_created = 0;
std::unique_ptr<Platform::AudioBackend> MakeFake(int api)
{
    auto f = std::make_unique<FakeAudioBackend>();
    f->api = api == Platform::kApiUnspecified ? Platform::kApiAlsa : api;
    if (g_script)
        g_script(*f, api);
    g_last = f.get();
    g_created++;
    return f;
}

struct RecoveryTest : testing::Test {
    std::unique_ptr<AudioOutput> out = std::make_unique<AudioOutput>();
    std::atomic<bool> playing{true};
    SeamPins::Clocks clocks;

    void SetUp() override
    {
        g_created = 0;
        g_last = nullptr;
        Platform::g_audioBackendFactory = &MakeFake;
    }
    void TearDown() override
    {
        out->DestroyApi();
        Platform::g_audioBackendFactory = nullptr;
        g_script = nullptr;
    }
    void Start(std::vector<FakeAudioBackend::Device> devices, unsigned def)
    {
        g_script = [devices, def](FakeAudioBackend& f, int) {
            f.devices = devices;
            f.defaultDevice = def;
        };
        out->Init([](float* l, float* r, int n) {
            for (int i = 0; i < n; i++)
                l[i] = r[i] = 0.0f;
        }, &playing, 48000, nullptr);
    }
    // Runs UI frames of 1/60 s for `seconds`; returns every message shown.
    std::vector<std::string> Frames(double seconds)
    {
        std::vector<std::string> shown;
        const int n = (int)(seconds * 60.0 + 0.5);
        for (int i = 0; i < n; i++) {
            clocks.Advance(1.0 / 60.0);
            const std::string m = out->PollHealth(1.0f / 60.0f);
            if (!m.empty())
                shown.push_back(m);
        }
        return shown;
    }
};

using Msgs = std::vector<std::string>;

} // namespace

TEST_F(RecoveryTest, UnpluggedDeviceFallsOverToTheDefaultAndDoesNotSwitchBack)
{
    Start({Dev(0, "Speakers"), Dev(1, "USB DAC")}, 1);
    ASSERT_TRUE(out->running);
    ASSERT_EQ(out->CurrentDeviceName(), "USB DAC");
    FakeAudioBackend* fake = g_last;
    fake->Unplug(1);
    fake->defaultDevice = 0;
    EXPECT_EQ(Frames(2.55), Msgs{"\"USB DAC\" is gone - now playing through \"Speakers\""});
    EXPECT_TRUE(out->running);
    EXPECT_EQ(fake->openDevice, 0u);
    EXPECT_TRUE(playing.load()) << "the transport is left as it was";

    // Back again: listed after a rescan, but the output stays where it is
    // until the user picks it.
    fake->devices.push_back(Dev(1, "USB DAC"));
    out->RescanDevices();
    EXPECT_EQ(Frames(3.0), Msgs{});
    EXPECT_EQ(out->CurrentDeviceName(), "Speakers");
    out->ChangeDevice(1);
    EXPECT_EQ(out->CurrentDeviceName(), "USB DAC");
    EXPECT_EQ(fake->openDevice, 1u);
    EXPECT_EQ(Frames(0.1), Msgs{});
}

TEST_F(RecoveryTest, DeviceIsRefoundByNameWhenPositionsShift)
{
    // RtAudio 5 ids are list positions: a device plugged in ahead of the one
    // in use moves it to the next id.
    Start({Dev(0, "Speakers"), Dev(1, "USB DAC")}, 1);
    FakeAudioBackend* fake = g_last;
    fake->devices = {Dev(0, "Headphones"), Dev(1, "Speakers"), Dev(2, "USB DAC")};
    out->RescanDevices();
    EXPECT_EQ(out->deviceIndex, 2);
    EXPECT_EQ(out->deviceId, 2u);
    EXPECT_EQ(out->CurrentDeviceName(), "USB DAC");
    // Choosing the device in use does nothing; choosing another reopens.
    const int opens = fake->opens;
    out->ChangeDevice(2);
    EXPECT_EQ(fake->opens, opens);
    out->ChangeDevice(0);
    EXPECT_EQ(fake->openDevice, 0u);
    EXPECT_EQ(out->CurrentDeviceName(), "Headphones");
}

TEST_F(RecoveryTest, LastDeviceLostThenReconnected)
{
    for (const char* name : {"Speakers", ""}) {
        SCOPED_TRACE(name);
        out = std::make_unique<AudioOutput>();
        Start({Dev(0, name)}, 0);
        FakeAudioBackend* fake = g_last;
        fake->Unplug(0);
        const std::string quoted = *name ? "\"Speakers\"" : "the audio device";
        EXPECT_EQ(Frames(2.55), Msgs{quoted + " was lost - no output device to switch to"});
        EXPECT_FALSE(out->running);
        // Nothing more is said while nothing is there.
        EXPECT_EQ(Frames(12.0), Msgs{});
        fake->devices = {Dev(0, name)};
        const Msgs back = Frames(7.5);
        EXPECT_EQ(back, Msgs{"Audio output restarted on " + quoted});
        EXPECT_TRUE(out->running);
        out->DestroyApi();
    }
}

TEST_F(RecoveryTest, NoBackEndAtStartIsFoundLater)
{
    Start({}, 0);
    EXPECT_FALSE(out->rt);
    EXPECT_EQ(out->status, "Could not open audio device");
    EXPECT_EQ(Frames(0.1), Msgs{"Could not open audio device"});
    g_script = [](FakeAudioBackend& f, int) { f.devices = {Dev(4, "Interface")}; f.defaultDevice = 4; };
    const int before = g_created;
    const Msgs shown = Frames(7.5);
    EXPECT_EQ(shown, Msgs{"Audio output found - now playing through \"Interface\""});
    EXPECT_EQ(g_created, before + 1) << "one new back end, not one per frame";
    EXPECT_TRUE(out->running);
    // At quit nothing is retried.
    out->DestroyApi();
    out->shuttingDown = true;
    EXPECT_EQ(Frames(10.0), Msgs{});
    EXPECT_FALSE(out->rt);
}

TEST_F(RecoveryTest, BufferRequestsSnapAndRefusalsKeepTheOldSetting)
{
    Start({Dev(0, "Card")}, 0);
    FakeAudioBackend* fake = g_last;
    int opens = fake->opens;
    out->SetBufferFrames(100);
    EXPECT_EQ(out->requestedBufferFrames, 128);
    EXPECT_EQ(fake->openFrames, 128u);
    EXPECT_EQ(fake->opens, opens + 1);
    out->SetBufferFrames(120); // also 128: nothing to do
    EXPECT_EQ(fake->opens, opens + 1);

    // A refused buffer size: back on the old one, said so.
    fake->refuseAll = true;
    out->SetBufferFrames(1000);
    fake->refuseAll = false;
    EXPECT_EQ(out->requestedBufferFrames, 128);
    EXPECT_EQ(out->status, "The audio device refused this buffer size");

    // A refused rate: the stream stays at the old rate, the transport resumes.
    out->status.clear();
    out->SetBufferFrames(128); // reopens what the refusal closed
    fake->refusedRates = {96000};
    opens = fake->opens;
    out->ChangeSampleRate(96000);
    EXPECT_EQ(out->status, "The audio device refused this sample rate");
    EXPECT_EQ(out->mixRate, 48000);
    EXPECT_EQ(fake->openRate, 48000u);
    EXPECT_TRUE(out->running);
    EXPECT_TRUE(playing.load());
    out->status.clear();
    out->ChangeSampleRate(44100);
    EXPECT_EQ(out->mixRate, 44100);
    EXPECT_EQ(fake->openRate, 44100u);
    EXPECT_EQ(out->status, "");
    opens = fake->opens;
    out->ChangeSampleRate(44100);
    EXPECT_EQ(fake->opens, opens);
}

TEST_F(RecoveryTest, RefusedDeviceAndMonitorFormatSayWhy)
{
    Start({Dev(0, "Speakers"), Dev(1, "Broken", 2, {22050})}, 0);
    FakeAudioBackend* fake = g_last;
    fake->refusedRates = {22050};
    out->ChangeDevice(1);
    EXPECT_EQ(out->status, "Could not open \"Broken\" - staying on the previous device");
    EXPECT_EQ(fake->openDevice, 0u);
    EXPECT_TRUE(out->running);

    // A device another program holds says so before what happened next.
    fake->errorMessage = "RtApiAlsa::probeDeviceOpen: pcm device (hw:1,0) won't open for output, Device or resource busy.";
    out->ChangeDevice(1);
    EXPECT_EQ(out->status,
              "Could not open \"Broken\" - another application may be using it - staying on the previous device");
    EXPECT_TRUE(DeviceBusyText("Audio device IN USE"));
    EXPECT_FALSE(DeviceBusyText("pcm device won't open"));
    fake->errorMessage.clear();

    fake->refuseAll = true;
    EXPECT_EQ(out->SetMonitorChannels(6), 2);
    EXPECT_EQ(out->status, "Could not reopen the audio device for this monitor format");
    EXPECT_EQ(out->monitorChannels, 6);
    EXPECT_FALSE(out->running);
}

TEST_F(RecoveryTest, ApiTokensAndSwitching)
{
    const struct {
        const char* token;
        int api;
    } tokens[] = {{"alsa", Platform::kApiAlsa}, {"pulse", Platform::kApiPulse}, {"jack", Platform::kApiJack},
                  {"ALSA", 0},                  {"coreaudio", 0},                 {"", 0}};
    for (const auto& t : tokens)
        EXPECT_EQ(AudioOutput::ApiFromToken(t.token), t.api) << t.token;

    // Pulse offers nothing here: back on ALSA, said so.
    g_script = [](FakeAudioBackend& f, int api) {
        if (api != Platform::kApiPulse)
            f.devices = {Dev(0, "hw:0"), Dev(1, "hw:1")};
    };
    out->Init([](float*, float*, int) {}, &playing, 48000, nullptr);
    out->SwitchApi(Platform::kApiAlsa);
    ASSERT_EQ(out->api, Platform::kApiAlsa);
    EXPECT_FALSE(out->SwitchApi(Platform::kApiPulse));
    EXPECT_EQ(out->status, "No usable output on " + Platform::AudioApiDisplayName(Platform::kApiPulse) +
                               " - staying on " + Platform::AudioApiDisplayName(Platform::kApiAlsa));
    EXPECT_EQ(out->api, Platform::kApiAlsa);
    EXPECT_TRUE(out->running);
    EXPECT_TRUE(playing.load());

    // The preferences: an API that works and a device by name.
    g_script = [](FakeAudioBackend& f, int) { f.devices = {Dev(0, "hw:0"), Dev(1, "hw:1")}; };
    out->ApplyPreferredDevice("jack", "hw:1");
    EXPECT_EQ(out->api, Platform::kApiJack);
    EXPECT_EQ(out->CurrentDeviceName(), "hw:1");
    out->ApplyPreferredDevice("jack", "not there");
    EXPECT_EQ(out->CurrentDeviceName(), "hw:1");
}

TEST_F(RecoveryTest, ChannelMapsAreKeyedByDeviceAndChannels)
{
    AudioOutput& g = g_audioOutput;
    g_script = [](FakeAudioBackend& f, int) { f.devices = {Dev(0, "Studio Out", 8)}; };
    g.monitorChannels = 6;
    g.Init([](float*, float*, int) {}, &playing, 48000, [](float*, int, int) {});
    g.monitorChannelMaps["Studio Out|6"] = {2, 3, 0, 1};
    g.monitorChannelMaps["Studio Out|2"] = {1, 0};
    EXPECT_EQ(g.MonitorChannelMapKey(), "Studio Out|6");
    ApplyMonitorChannelMap();
    const int want6[12] = {2, 3, 0, 1, 4, 5, 6, 7, 8, 9, 10, 11};
    for (int k = 0; k < 12; k++)
        EXPECT_EQ(mixer.monitorChannelMap[k].load(), want6[k]) << k;
    g.SetMonitorChannels(2);
    EXPECT_EQ(g.MonitorChannelMapKey(), "Studio Out|2");
    ApplyMonitorChannelMap();
    EXPECT_EQ(mixer.monitorChannelMap[0].load(), 1);
    EXPECT_EQ(mixer.monitorChannelMap[1].load(), 0);
    EXPECT_EQ(mixer.monitorChannelMap[2].load(), 2);
    g.monitorChannelMaps.clear();
    ApplyMonitorChannelMap();
    EXPECT_EQ(mixer.monitorChannelMap[0].load(), 0);
    g.DestroyApi();
    EXPECT_EQ(g.MonitorChannelMapKey(), "default|2");
    g.monitorChannels = 2;
}

namespace {

// The mixer's rate and reverb change inside the reopen, never while the
// callback may run: on a taken rate, and twice (new, then old) on a refusal.
// The stream is closed, not only stopped, at the hand-over: RtAudio's
// stopStream returns while a callback under way still renders.
TEST_F(RecoveryTest, SampleRateHandOverRunsWhileTheStreamIsClosed)
{
    Start({Dev(0, "Card")}, 0);
    FakeAudioBackend* fake = g_last;
    ASSERT_TRUE(out->running);
    std::vector<std::pair<int, bool>> calls; // rate, stream open at the call
    auto hand = [&](int rate) { calls.push_back({rate, fake->open}); };

    EXPECT_TRUE(out->ChangeSampleRate(44100, hand));
    EXPECT_EQ(calls, (std::vector<std::pair<int, bool>>{{44100, false}}));
    EXPECT_TRUE(fake->running);

    calls.clear();
    fake->refusedRates = {96000};
    EXPECT_FALSE(out->ChangeSampleRate(96000, hand));
    EXPECT_EQ(calls, (std::vector<std::pair<int, bool>>{{96000, false}, {44100, false}}));
    EXPECT_EQ(out->mixRate, 44100);
    EXPECT_TRUE(fake->running);
}

} // namespace
