// The product's render settings end to end: the start-up preferences switch
// live blocks, paged streaming and eviction during the build on; a session
// built with them through the full build, kept fed by the frame's page
// prefetch and pump and played through the output device's callback sounds
// the same as the session built with them off.
#include "app/Preferences.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/output/AudioOutput.h"
#include "audio/stream/PagedCache.h"
#include "audio/output/ReverbUnit.h"
#include "model/Engine.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "platform/FakeAudioBackend.h"
#include "platform/UserDirs.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"
#include "ui/window/FrameUpkeep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>

namespace {

constexpr int kRate = 48000;

Platform::FakeAudioBackend* g_device = nullptr;

std::unique_ptr<Platform::AudioBackend> MakeDevice(int)
{
    auto f = std::make_unique<Platform::FakeAudioBackend>();
    f->api = Platform::kApiAlsa;
    Platform::FakeAudioBackend::Device d;
    d.id = 0;
    d.info.name = "Built-in";
    d.info.outputChannels = 2;
    d.info.sampleRates = {kRate};
    f->devices = {d};
    g_device = f.get();
    return f;
}

// Swelling tones, different per file, so a misplaced chunk or frame shows.
WavFixture::Gen Tones(double base)
{
    return [base](int64_t f, int c) {
        const double t = (double)f / kRate;
        const double swell = 0.6 + 0.4 * std::sin(2.0 * M_PI * 0.37 * t);
        return (float)(swell * (0.12 * std::sin(2.0 * M_PI * base * t + c) +
                                0.04 * std::sin(2.0 * M_PI * 7.9 * base * t)));
    };
}

void AddLayer(ShapeType shape, const std::string& path, float at, float seconds, ProcMode mode)
{
    SyncEvent ev;
    ev.shape = shape;
    ev.time = at;
    ev.duration = seconds;
    std::fill(ev.intensity.begin(), ev.intensity.end(), 1.0f);
    eng.events.push_back(ev);
    ResultBlock r;
    r.filepath = path;
    r.procMode = mode;
    r.fmt = 1;
    r.startTime = at;
    r.duration = seconds;
    r.sourceDuration = seconds;
    if (mode != ProcMode::Fill)
        r.sourceOffset = 0.5f;
    r.eventIdx = (int)eng.events.size() - 1;
    eng.results.push_back(r);
}

// Plays `frames` frames from the start through the device callback, one UI
// frame's upkeep (prefetch, page pump, eviction pass) between every two
// buffers, with the page requests served before the next buffer as the
// readers would.
std::vector<float> Play(int frames)
{
    constexpr int kBuffer = 512;
    ui.playhead = 0.0f;
    ui.playing = true;
    ReseatMixerPlayhead(0.0f);
    mixer.playing.store(true);
    std::vector<float> out;
    out.reserve((size_t)frames * 2);
    double now = 100.0;
    for (int at = 0; at < frames; at += kBuffer) {
        if ((at / kBuffer) % 2 == 0) {
            FrameUpkeep::CacheUpkeep(now += 1.0 / 60.0);
            while (Paged::Cache::Get().ServeOne()) {
            }
        }
        const std::vector<float> got = g_device->Pull(kBuffer);
        out.insert(out.end(), got.begin(), got.end());
    }
    // Stopped, the device runs on and the transport fades out.
    mixer.playing.store(false);
    ui.playing = false;
    for (int k = 0; k < 8; k++)
        g_device->Pull(kBuffer);
    return out;
}

} // namespace

TEST(ProductStreaming, TheStartUpSettingsPlayLikeTheSessionInMemory)
{
    ResetSessionForTest();
    unlink(GetPrefsPath().c_str());
    LoadPrefs(); // no file: the settings of a first start
    ASSERT_TRUE(mixer.liveBlocks && mixer.pagedStreaming && mixer.evictDuringBuild);
    ASSERT_FALSE(mixer.deconEQOn);

    // The pages are served between buffers below, in request order.
    Paged::Cache::Get().readerCount = 0;
    Platform::g_audioBackendFactory = &MakeDevice;
    mixer.sampleRate = kRate;
    InitReverbUnit(*mixer.reverbUnit, kRate);
    mixer.reverbUnit->params.enabled.store(false); // the blocks are compared, not the room
    mixer.InitMonitor();
    g_audioOutput.Init([](float* left, float* right, int frames) { mixer.Render(left, right, frames); },
                       &mixer.playing, kRate,
                       [](float* out, int channels, int frames) { mixer.RenderMonitor(out, channels, frames); });
    ASSERT_TRUE(g_device && g_device->open);
    ASSERT_EQ(g_device->openChannels, 2u);

    const std::string dir = TestEnv::MakeScratchDir("product");
    const std::string bed = WavFixture::WriteFloat(dir + "/bed.wav", 2, kRate, 40.0, Tones(220.0));
    const std::string fill = WavFixture::WriteFloat(dir + "/fill.wav", 2, kRate, 20.0, Tones(330.0));
    const std::string region = WavFixture::WriteFloat(dir + "/region.wav", 2, kRate, 3.0, Tones(495.0));
    AddLayer(ShapeType::Bed, bed, 0.0f, 12.0f, ProcMode::Fill);
    AddLayer(ShapeType::Fill, fill, 2.0f, 4.0f, ProcMode::Fill);
    AddLayer(ShapeType::Spot, region, 1.0f, 1.5f, ProcMode::Plain);

    RebuildCache();
    ASSERT_EQ(mixer.blocks.size(), 3u);
    const CachedAudio& b0 = mixer.blocks[0];
    EXPECT_TRUE(b0.streamed && b0.stream && b0.left.empty()) << "the long bed plays from pages";
    EXPECT_TRUE(mixer.blocks[1].streamed) << "the fill plays from its plan";
    EXPECT_FALSE(mixer.blocks[2].streamed);
    const uint64_t missed = Paged::Underruns.load();
    const int frames = 13 * kRate;
    const std::vector<float> live = Play(frames);
    EXPECT_EQ(Paged::Underruns.load(), missed);

    // The same session with the options off: every block holds its samples,
    // made from the maps the first build stored.
    mixer.liveBlocks = mixer.pagedStreaming = mixer.evictDuringBuild = false;
    RebuildCache();
    ASSERT_EQ(mixer.blocks.size(), 3u);
    for (const CachedAudio& b : mixer.blocks)
        EXPECT_FALSE(b.streamed);
    const std::vector<float> held = Play(frames);

    ASSERT_EQ(live.size(), held.size());
    double worst = 0.0, level = 0.0;
    size_t at = 0;
    for (size_t i = 0; i < live.size(); i++) {
        const double d = std::fabs((double)live[i] - (double)held[i]);
        if (d > worst) {
            worst = d;
            at = i;
        }
        level = std::max(level, (double)std::fabs(held[i]));
    }
    EXPECT_GT(level, 0.05);
    EXPECT_LE(worst, 1e-6) << "at frame " << at / 2;

    g_audioOutput.DestroyApi();
    Platform::g_audioBackendFactory = nullptr;
    ResetSessionForTest();
}
