// The output stream against a scripted back end, and against the real
// RtAudio where this machine has no audio device.
#include "audio/output/AudioOutput.h"
#include "platform/FakeAudioBackend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using Platform::FakeAudioBackend;

FakeAudioBackend::Device Dev(unsigned id, const char* name, unsigned channels, std::vector<unsigned> rates = {48000},
                             unsigned preferred = 0)
{
    FakeAudioBackend::Device d;
    d.id = id;
    d.info.name = name;
    d.info.outputChannels = channels;
    d.info.sampleRates = std::move(rates);
    d.info.preferredSampleRate = preferred;
    return d;
}

// The fake the next CreateApi hands over; the test keeps a pointer to it.
FakeAudioBackend* g_next = nullptr;
std::unique_ptr<Platform::AudioBackend> NextFake(int)
{
    std::unique_ptr<Platform::AudioBackend> b(g_next);
    g_next = nullptr;
    return b;
}

struct OutputTest : testing::Test {
    std::unique_ptr<AudioOutput> out = std::make_unique<AudioOutput>();
    FakeAudioBackend* fake = new FakeAudioBackend();
    std::atomic<bool> playing{false};
    // The render: a stereo sine of `hz` at the mix rate, phase-continuous.
    double hz = 1000.0, phase = 0.0;
    std::vector<int> chunks;

    void SetUp() override
    {
        g_next = fake;
        Platform::g_audioBackendFactory = &NextFake;
    }
    void TearDown() override
    {
        Platform::g_audioBackendFactory = nullptr;
        delete g_next; // not handed over
        g_next = nullptr;
    }
    // A fresh fake for the next open; one never handed over is freed.
    void NextDevice()
    {
        delete g_next;
        fake = new FakeAudioBackend();
        g_next = fake;
    }
    void Start(int mixRate, int monitorChannels = 2)
    {
        out->monitorChannels = monitorChannels;
        out->Init(
            [this, mixRate](float* l, float* r, int n) {
                chunks.push_back(n);
                for (int i = 0; i < n; i++) {
                    l[i] = 0.5f * (float)std::sin(phase);
                    r[i] = -l[i];
                    phase += 2.0 * M_PI * hz / mixRate;
                }
            },
            &playing, mixRate,
            [this](float* x, int c, int n) {
                chunks.push_back(n);
                for (int i = 0; i < n * c; i++)
                    x[i] = 0.25f;
            });
    }
};

} // namespace

TEST(AudioOutputSnap, BufferSizeTable)
{
    const int cases[][2] = {{0, 32},     {-5, 32},    {32, 32},     {48, 32},     {49, 64},   {96, 64},
                            {97, 128},   {512, 512},  {700, 512},   {1536, 1024}, {1537, 2048}, {3000, 2048},
                            {2048, 2048}};
    for (const auto& c : cases)
        EXPECT_EQ(AudioOutput::SnapBufferFrames(c[0]), c[1]) << c[0];
}

TEST_F(OutputTest, DuplicateNamesAreMadeUnique)
{
    fake->devices = {Dev(3, "Speakers", 2), Dev(5, "USB Audio", 2), Dev(6, "Mono only", 1), Dev(7, "Speakers", 2),
                     Dev(8, "USB Audio", 6),  Dev(9, "Speakers 2", 2), Dev(10, "Speakers", 2)};
    fake->defaultDevice = 5;
    Start(48000);
    std::vector<std::string> names;
    for (const AudioDevice& d : out->devices)
        names.push_back(d.name);
    // The mono device is left out; "Speakers 2" is taken by a real device.
    const std::vector<std::string> want = {"Speakers", "USB Audio", "Speakers 3", "USB Audio 2", "Speakers 2",
                                           "Speakers 4"};
    EXPECT_EQ(names, want);
    EXPECT_EQ(out->deviceIndex, 1);
    EXPECT_TRUE(out->devices[1].isDefault);
    EXPECT_EQ(out->devices[3].outputChannels, 6);
}

TEST_F(OutputTest, OpensAtTheMixRateWhenListed)
{
    fake->devices = {Dev(1, "Card", 2, {44100, 48000}, 44100)};
    fake->defaultDevice = 1;
    fake->latency = 100;
    Start(48000);
    EXPECT_TRUE(out->running);
    EXPECT_EQ(out->status, "");
    EXPECT_EQ(fake->openRate, 48000u);
    EXPECT_EQ(fake->openName, "Tarnwell");
    EXPECT_EQ(fake->openFrames, 512u);
    EXPECT_EQ(out->latencyFrames, 612);
}

TEST_F(OutputTest, DeviceOnlyAt441KeepsA1kHzSineAt1kHz)
{
    fake->devices = {Dev(1, "Old card", 2, {44100})};
    fake->defaultDevice = 1;
    Start(48000);
    ASSERT_TRUE(out->running);
    EXPECT_EQ(out->streamRate, 44100);
    // One second of device frames in the device's own buffer size.
    std::vector<float> left;
    for (int i = 0; i < 44100 / 441; i++) {
        std::vector<float> buf = fake->Pull(441);
        for (int k = 0; k < 441; k++)
            left.push_back(buf[(size_t)k * 2]);
    }
    int crossings = 0;
    float peak = 0.0f;
    for (size_t i = 1000; i < left.size(); i++) {
        crossings += (left[i - 1] < 0.0f) != (left[i] < 0.0f);
        peak = std::max(peak, std::fabs(left[i]));
    }
    const double seconds = (double)(left.size() - 1000) / 44100.0;
    EXPECT_NEAR(crossings / 2.0 / seconds, 1000.0, 2.0);
    EXPECT_NEAR(peak, 0.5f, 0.01f);
    EXPECT_EQ(out->framesOut.load(), 44100u);
    // The resampler renders its kernel's reach (under 40 mix frames) ahead.
    EXPECT_NEAR((double)out->mixFramesRendered.load(), 48000.0 + 20.0, 24.0);
}

// A 48 kHz mix on a device that only runs at 44.1 kHz: the conversion must
// stay clean enough for a monitor path (a cubic interpolator left its error
// only about 45 dB under a 1 kHz tone and 24 dB under one near 12 kHz).
TEST_F(OutputTest, RateConversionIsCleanAcrossTheBand)
{
    for (double tone : {1000.0, 10000.0}) {
        SCOPED_TRACE(tone);
        out = std::make_unique<AudioOutput>();
        NextDevice();
        fake->devices = {Dev(1, "Old card", 2, {44100})};
        fake->defaultDevice = 1;
        hz = tone;
        phase = 0.0;
        Start(48000);
        ASSERT_EQ(out->streamRate, 44100);
        std::vector<float> frames;
        for (int i = 0; i < 50; i++) { // odd buffer sizes, so pieces join anywhere
            const std::vector<float> buf = fake->Pull(441 + 37 * (i % 5));
            frames.insert(frames.end(), buf.begin(), buf.end());
        }
        // Device frame j sounds mix time j / 44100 exactly; the first frames
        // see the kernel cut at the stream start and are left out.
        double signal = 0.0, error = 0.0;
        for (size_t j = 200; j < frames.size() / 2; j++) {
            const double want = 0.5 * std::sin(2.0 * M_PI * tone * (double)j / 44100.0);
            const double gotL = frames[2 * j], gotR = frames[2 * j + 1];
            signal += 2.0 * want * want;
            error += (gotL - want) * (gotL - want) + (gotR + want) * (gotR + want);
        }
        const double snr = 10.0 * std::log10(signal / std::max(error, 1e-30));
        EXPECT_GE(snr, 100.0);
    }
}

TEST_F(OutputTest, RateMismatchIsReported)
{
    fake->devices = {Dev(1, "Card", 2, {48000})};
    fake->defaultDevice = 1;
    fake->reportedRate = 44100;
    Start(48000);
    EXPECT_TRUE(out->running);
    EXPECT_EQ(out->deviceRate, 44100);
    EXPECT_EQ(out->status, "Device is running at 44100 Hz, not 48000 Hz - the system is resampling. Set the device to "
                           "48000 Hz for a clean path.");
}

TEST_F(OutputTest, ChannelsFollowTheDevice)
{
    struct Case {
        const char* name;
        unsigned deviceChannels;
        int monitor;
        unsigned maxChannels;
        unsigned wantChannels;
    } cases[] = {
        {"stereo device, 5.1 layout", 2, 6, 0, 2},
        {"surround device, 5.1 layout", 8, 6, 0, 6},
        {"refused in 6: retried in stereo", 8, 6, 2, 2},
        {"stereo layout on a big device", 8, 2, 0, 2},
    };
    for (const Case& c : cases) {
        out = std::make_unique<AudioOutput>();
        NextDevice();
        fake->devices = {Dev(0, "Dev", c.deviceChannels)};
        fake->maxChannels = c.maxChannels;
        Start(48000, c.monitor);
        EXPECT_TRUE(out->running) << c.name;
        EXPECT_EQ(fake->openChannels, c.wantChannels) << c.name;
        EXPECT_EQ(out->streamChannels, (int)c.wantChannels) << c.name;
    }
    // Multichannel streams use the multichannel render.
    std::vector<float> buf = fake->Pull(64);
    EXPECT_EQ(buf[1], -buf[0]) << "stereo render";
    out = std::make_unique<AudioOutput>();
    NextDevice();
    fake->devices = {Dev(0, "Dev", 8)};
    Start(48000, 6);
    buf = fake->Pull(64);
    ASSERT_EQ(buf.size(), 64u * 6u);
    EXPECT_EQ(buf[5], 0.25f);

    // ... and convert the rate on every channel.
    out = std::make_unique<AudioOutput>();
    NextDevice();
    fake->devices = {Dev(0, "Dev", 8, {44100})};
    Start(48000, 6);
    ASSERT_EQ(out->streamRate, 44100);
    buf = fake->Pull(512);
    for (int ch = 0; ch < 6; ch++)
        EXPECT_NEAR(buf[(size_t)(100 * 6 + ch)], 0.25f, 1e-6f) << ch;
    EXPECT_EQ(out->framesOut.load(), 512u);
}

TEST_F(OutputTest, LargeCallbacksRenderInPieces)
{
    fake->devices = {Dev(0, "Dev", 2)};
    fake->grantFrames = 2048; // capacity 4096 + 7
    Start(48000);
    chunks.clear();
    std::vector<float> buf = fake->Pull(8192);
    EXPECT_EQ(chunks, (std::vector<int>{4096, 4096}));
    for (float x : buf)
        ASSERT_NE(x, -9.0f) << "every frame written";
}

TEST_F(OutputTest, FailuresCloseAndReport)
{
    struct Case {
        const char* name;
        unsigned grant;
        bool failStart;
    } cases[] = {{"granted 0 frames", ~0u, false}, {"does not start", 0, true}};
    for (const Case& c : cases) {
        out = std::make_unique<AudioOutput>();
        NextDevice();
        fake->devices = {Dev(0, "Dev", 2)};
        fake->grantFrames = c.grant;
        fake->failStart = c.failStart;
        Start(48000);
        EXPECT_FALSE(out->running) << c.name;
        EXPECT_FALSE(fake->open) << c.name;
        EXPECT_EQ(out->status, "Could not open audio device") << c.name;
    }
    // No usable device: the back end goes and the program runs silent.
    out = std::make_unique<AudioOutput>();
    NextDevice();
    fake->devices = {Dev(0, "Mono", 1)};
    Start(48000);
    EXPECT_FALSE(out->rt);
    EXPECT_EQ(out->status, "Could not open audio device");
    // A callback with nothing installed is silence.
    AudioOutput bare;
    bare.streamChannels = 0;
    float x[4] = {1, 1, 1, 1};
    EXPECT_EQ(AudioOutput::AudioCallback(x, nullptr, 4, 0.0, 0, &bare), 0);
    EXPECT_EQ(x[3], 0.0f);
}

TEST(AudioOutputReal, NoDeviceReportsAndDoesNotCrash)
{
    // Whatever this machine offers, start-up either runs or says why.
    AudioOutput out;
    std::atomic<bool> playing{false};
    out.Init([](float* l, float* r, int n) {
        for (int i = 0; i < n; i++)
            l[i] = r[i] = 0.0f;
    }, &playing, 48000, nullptr);
    if (out.running) {
        GTEST_SKIP() << "this machine has an audio device; the no-device path was not exercised";
    }
    EXPECT_EQ(out.status, "Could not open audio device");
    out.DestroyApi();
    EXPECT_FALSE(out.rt);
}
