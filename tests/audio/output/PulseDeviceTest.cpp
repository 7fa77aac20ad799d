// Playback through a real device: a private PulseAudio server with a null
// sink, RtAudio's PulseAudio API, and the sink's monitor recorded by parec.
#include "audio/cache/AudioMixerState.h"
#include "audio/output/AudioOutput.h"

#include "platform/PulseLatency.h"
#include "platform/ThreadPriority.h"
#include "platform/Seams.h"
#include "tests/support/PrivatePulse.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

TEST(PulseDevice, PlaysTheSessionThroughANullSink)
{
    PrivatePulse pulse;
    if (!pulse.skip.empty())
        GTEST_SKIP() << pulse.skip;
    const std::string raw = pulse.dir + "/monitor.raw";
    const pid_t rec = SpawnChild({"parec", "-d", "tw_null.monitor", "--format=float32le", "--rate=48000", "--channels=2",
                             "--raw"},
                            raw);
    if (rec <= 0)
        GTEST_SKIP() << "parec (pulseaudio-utils) is needed to record the sink";

    // A one-second 1 kHz tone of 0.5, mono at the centre: 0.3536 on each side.
    auto m = std::make_unique<AudioMixerState>();
    m->sampleRate = 48000;
    CachedAudio b;
    b.duration = 1.0f;
    b.frames = 48000;
    b.left.resize(48000);
    for (int i = 0; i < 48000; i++)
        b.left[(size_t)i] = 0.5f * (float)std::sin(2.0 * M_PI * 1000.0 * i / 48000.0);
    b.start = b.nominalStart = 0.2f;
    m->blocks.push_back(std::move(b));
    m->cacheReady = true;
    std::atomic<int64_t> rendered{0};
    std::atomic<int> realtime{-1};
    AudioMixerState* mp = m.get();

    AudioOutput out;
    out.renderStereo = [mp, &rendered, &realtime](float* l, float* r, int n) {
        if (realtime.load() < 0)
            realtime = ThreadPriority::CurrentIsRealtime() ? 1 : 0;
        mp->Render(l, r, n);
        rendered += n;
    };
    out.playing = &m->playing;
    out.CreateApi(Platform::kApiPulse);
    out.RefreshDevices();
    ASSERT_FALSE(out.devices.empty()) << "the null sink is listed";
    m->playing = true;
    ASSERT_TRUE(out.OpenDefaultDevice(48000)) << out.status;
    EXPECT_TRUE(WaitUntil(10.0, [&] { return rendered.load() > 48000 * 3 / 2; }));
    m->playing = false;
    out.DestroyApi();
    StopChild(rec);
    // The device thread runs at real-time priority wherever this process may
    // set one (a thread of the test's own tells).
    bool allowed = false;
    std::thread([&] { allowed = ThreadPriority::RaiseToAudioRealtime(); }).join();
    if (allowed) {
        EXPECT_EQ(realtime.load(), 1) << "the device thread was left at normal priority";
    }

    const std::string bytes = TestEnv::ReadBytes(raw);
    std::vector<float> x(bytes.size() / sizeof(float));
    memcpy(x.data(), bytes.data(), x.size() * sizeof(float));
    // The loudest 0.5 s of the left channel: level and pitch of the tone.
    const size_t frames = x.size() / 2, win = 24000;
    ASSERT_GT(frames, win) << "the monitor recorded nothing";
    size_t best = 0;
    double bestSum = -1.0, sum = 0.0;
    for (size_t i = 0; i < frames; i++) {
        sum += (double)x[2 * i] * x[2 * i];
        if (i >= win)
            sum -= (double)x[2 * (i - win)] * x[2 * (i - win)];
        if (i + 1 >= win && sum > bestSum) {
            bestSum = sum;
            best = i + 1 - win;
        }
    }
    const double rms = std::sqrt(bestSum / (double)win);
    int crossings = 0;
    for (size_t i = best + 1; i < best + win; i++)
        crossings += (x[2 * (i - 1)] < 0.0f) != (x[2 * i] < 0.0f);
    EXPECT_NEAR(rms, 0.5 * 0.70710678 * 0.70710678, 0.02) << "level at the sink";
    EXPECT_NEAR(crossings / 2.0 / (win / 48000.0), 1000.0, 5.0) << "pitch at the sink";
}

// RtAudio's PulseAudio back end reports a stream latency of 0; the output
// asks the server instead, so the picture clock leaves out neither the
// stream's buffer at the server nor the sink's own delay. pactl, reading the
// same server, is the oracle.
TEST(PulseDevice, ReportedLatencyIncludesTheServer)
{
    PrivatePulse pulse;
    if (!pulse.skip.empty())
        GTEST_SKIP() << pulse.skip;
    std::atomic<int64_t> rendered{0};
    AudioOutput out;
    out.renderStereo = [&rendered](float* l, float* r, int n) {
        for (int i = 0; i < n; i++)
            l[i] = r[i] = 0.0f;
        rendered += n;
    };
    std::atomic<bool> playing{true};
    out.playing = &playing;
    out.CreateApi(Platform::kApiPulse);
    out.RefreshDevices();
    ASSERT_FALSE(out.devices.empty()) << "the null sink is listed";
    ASSERT_TRUE(out.OpenDefaultDevice(48000)) << out.status;
    // Let the server's buffer fill. Its fill swings by about 100 ms as the
    // stream is written in bursts, so both sides are read a few times,
    // interleaved: our middle reading must fall within what pactl sees.
    EXPECT_TRUE(WaitUntil(10.0, [&] { return rendered.load() > 48000; }));
    std::vector<double> ours, theirs;
    for (int k = 0; k < 9; k++) {
        out.RefreshLatency();
        ours.push_back((double)out.latencyFrames); // the server's figure covers the stream's buffer
        const std::string listing = pulse.dir + "/inputs" + std::to_string(k) + ".txt";
        const pid_t pactl = SpawnChild({"pactl", "list", "sink-inputs"}, listing);
        int st = 0;
        if (pactl > 0)
            waitpid(pactl, &st, 0);
        const std::string text = TestEnv::ReadBytes(listing);
        auto usec = [&](const char* label) -> double {
            const size_t at = text.find(label);
            return at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + strlen(label));
        };
        const double buffer = usec("Buffer Latency:"), sink = usec("Sink Latency:");
        if (buffer >= 0.0 && sink >= 0.0)
            theirs.push_back((buffer + sink) * 48000.0 / 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(37));
    }
    out.DestroyApi();
    if (theirs.size() < 3)
        GTEST_SKIP() << "pactl listed no playback stream to compare with";
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    const double reported = ours[ours.size() / 2], expected = theirs[theirs.size() / 2];
    EXPECT_GT(ours.front(), 0.0) << "the server's latency is counted";
    // On a loaded machine our reading and pactl's are tens of milliseconds
    // apart (66 ms seen on a busy CI run), the server's fill swinging between
    // the two calls; leaving the server out (about 200 ms) or counting the
    // stream's buffer twice still falls far outside 80 ms.
    const double margin = 0.080 * 48000.0;
    EXPECT_GE(reported, theirs.front() - margin) << "as the server reports it; pactl's median " << expected;
    EXPECT_LE(reported, theirs.back() + margin) << "as the server reports it; pactl's median " << expected;
}

// The played clock through a real server: at moments spread over eight
// seconds, the counter the picture takes for heard (the played clock's line
// less the output latency) against what the server says is heard then (the
// frames handed over less its queue). The server's queue swings by its whole
// request between two readings; the line must not.
TEST(PulseDevice, PlayedClockStaysOnWhatTheServerPlays)
{
    PrivatePulse pulse;
    if (!pulse.skip.empty())
        GTEST_SKIP() << pulse.skip;
    AudioOutput out;
    out.renderStereo = [](float* l, float* r, int n) {
        for (int i = 0; i < n; i++)
            l[i] = r[i] = 0.0f;
    };
    std::atomic<bool> playing{true};
    out.playing = &playing;
    out.CreateApi(Platform::kApiPulse);
    out.RefreshDevices();
    ASSERT_FALSE(out.devices.empty()) << "the null sink is listed";
    ASSERT_TRUE(out.OpenDefaultDevice(48000)) << out.status;
    // The loop locks, then the window's poll reads the latency against it.
    const double start = Seams::MonoSeconds();
    EXPECT_TRUE(WaitUntil(10.0, [&] {
        out.PollHealth(0.01f);
        return Seams::MonoSeconds() - start > 1.5 && !out.latencyWantsLine && out.latencyFrames > 0;
    }));
    std::vector<double> err;
    while (Seams::MonoSeconds() - start < 9.5) {
        out.PollHealth(0.023f); // the window's health check reads the latency every 2.5 s
        const double t0 = Seams::MonoSeconds();
        const int64_t w0 = out.handedFrames.load();
        const int64_t usec = Platform::PulsePlaybackLatencyUsec(100);
        const int64_t w1 = out.handedFrames.load();
        const double t1 = Seams::MonoSeconds();
        double line = 0.0;
        if (usec > 0 && w0 == w1 && t1 - t0 < 0.008 && out.played.CounterAt(0.5 * (t0 + t1), &line)) {
            const double heard = (double)w0 - (double)usec * 48000.0 / 1e6;
            err.push_back(std::fabs(line - (double)out.latencyFrames - heard) / 48.0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(23));
    }
    out.DestroyApi();
    if (err.size() < 20)
        GTEST_SKIP() << "the server answered too few readings: " << err.size();
    std::sort(err.begin(), err.end());
    const double p50 = err[err.size() / 2], p95 = err[err.size() * 95 / 100], worst = err.back();
    printf("[picture-sound] private PulseAudio null sink, %zu readings: p50 %.2f ms p95 %.2f ms max %.2f ms\n",
           err.size(), p50, p95, worst);
    // Half a frame at 24 fps for most readings. The tail is printed, not
    // checked: the server and this process share a machine whose load (other
    // tests running beside this one) delays a reading now and then by tens of
    // milliseconds, which says nothing of the clock.
    EXPECT_LT(p50, 500.0 / 24.0) << "half a frame at 24 fps";
}
