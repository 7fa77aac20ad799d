// The docked picture against the sound as the listener hears it: a scripted
// device that asks for sound in bursts a fifth of a second apart, as a sound
// server does, the output's played clock, and the picture's clock follow.
// Everything runs on one injected clock; nothing sleeps.
#include "audio/output/AudioOutput.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPacer.h"
#include "picture/VideoPlayer.h"
#include "platform/FakeAudioBackend.h"
#include "platform/PlayedClock.h"
#include "platform/Seams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <vector>

namespace {

using Platform::FakeAudioBackend;

double s_now = 1000.0;
double PinnedNow() { return s_now; }

FakeAudioBackend* s_nextFake = nullptr;
std::unique_ptr<Platform::AudioBackend> HandOverFake(int)
{
    std::unique_ptr<Platform::AudioBackend> b(s_nextFake);
    s_nextFake = nullptr;
    return b;
}

// A device behind a sound server: the speaker plays the server's queue at
// the stream's rate; whenever the queue falls to `low` seconds the server
// asks for `burst` seconds more, in callbacks of the stream's buffer size,
// all at once and a little late. It reports as its latency either its whole
// buffer beyond the stream's (as a driver does) or its queue as it stands
// (as PulseAudio does). What the listener hears at any time is looked up in
// the record of what each callback handed over.
//
// With `tick` set it paces as a PulseAudio server with a null sink does:
// every `tick` seconds it asks for as many whole blocks of `block` frames as
// bring its queue back to `low` + `burst` seconds. At 105.1 ms and 1024
// frames that is 5120 frames thirteen times and then 4096, over and over:
// the requests stand up to a block off any straight line of frames against
// time, though the speaker plays evenly.
struct BurstDevice {
    struct Handed {
        int64_t deviceStart = 0, counterStart = 0;
        unsigned frames = 0;
    };
    FakeAudioBackend* fake = nullptr;
    AudioOutput* out = nullptr;
    std::atomic<int64_t>* counter = nullptr;
    double low = 0.05, burst = 0.192;
    double streamStart = 0.0; // host time device frame 0 plays
    double pausedAt = -1.0;   // host time the device stopped; -1 running
    int64_t written = 0;      // device frames handed over on this stream
    std::deque<Handed> handed;
    uint32_t jitterSeed = 12345;
    bool reportLatency = true;
    // Reports its queue as it stands, as a PulseAudio server does, rather
    // than its mean.
    bool instantQueue = false;
    double tick = 0.0;    // s between a pacing server's requests; 0: it asks when the queue runs low
    unsigned block = 1024; // frames a pacing server asks for at a time
    double nextTick = 0.0; // host time of its next request

    double Rate() const { return (double)fake->openRate; }
    double PlayedFrames(double t) const { return (t - streamStart) * Rate(); }
    long BufferLatency(double rate) const { return std::lround((low + burst) * rate) - (long)fake->openFrames; }

    // A new stream: nothing queued, the speaker starts with the first burst.
    void NewStream(double t)
    {
        streamStart = t;
        nextTick = t;
        written = 0;
        handed.clear();
        fake->latency = reportLatency ? BufferLatency(Rate()) : 0;
    }
    void Report()
    {
        if (instantQueue && reportLatency)
            fake->latency = std::max(0L, (long)std::lround((double)written - PlayedFrames(s_now)));
        else if (!reportLatency)
            fake->latency = 0;
    }
    // Runs the server up to host time t in 1 ms steps.
    void RunTo(double t)
    {
        while (s_now + 0.001 <= t + 1e-12) {
            s_now += 0.001;
            Report();
            if (pausedAt >= 0.0 || !fake->running || !fake->callback)
                continue;
            double target = PlayedFrames(s_now) + (low + burst) * Rate();
            if (tick > 0.0) {
                if (s_now + 1e-9 < nextTick)
                    continue;
                nextTick += tick;
                const double blocks = std::ceil((target - (double)written) / (double)block);
                target = (double)written + std::max(blocks, 0.0) * (double)block;
            } else if ((double)written - PlayedFrames(s_now) > low * Rate()) {
                continue;
            }
            // Woken a little late, then asks for the whole burst at once.
            jitterSeed = jitterSeed * 1664525u + 1013904223u;
            const double late = (double)(jitterSeed >> 8) / (double)(1u << 24) * (tick > 0.0 ? 0.001 : 0.003);
            double at = s_now + late;
            const double saved = s_now;
            while ((double)written < target) {
                s_now = at;
                const unsigned n = fake->openFrames;
                const int64_t before = counter->load();
                fake->Pull(n);
                handed.push_back({written, before, n});
                written += n;
                at += 0.00002;
            }
            s_now = saved;
            Report();
        }
        while (handed.size() > 2 && (double)(handed[1].deviceStart) < PlayedFrames(s_now) - Rate())
            handed.pop_front();
    }
    // The counter value the listener hears at host time t; false in silence.
    bool HeardCounter(double t, double* c) const
    {
        const double d = PlayedFrames(t);
        for (const Handed& h : handed)
            if (d >= (double)h.deviceStart && d < (double)h.deviceStart + h.frames) {
                *c = (double)h.counterStart + (d - (double)h.deviceStart) * (double)out->mixRate / Rate();
                return true;
            }
        return false;
    }
    // The device stops asking and stops playing; Resume picks up where it stood.
    void Pause() { pausedAt = s_now; }
    void Resume()
    {
        streamStart += s_now - pausedAt;
        nextTick += s_now - pausedAt;
        pausedAt = -1.0;
    }
};

struct Stats {
    std::vector<double> err;
    int worstFrames = 0;
    double quietFrom = 1e18; // from this host time on, count ...
    int restarts = 0;        // ... the times the picture's clock estimate started over
    double P(double q) const
    {
        if (err.empty())
            return 0.0;
        std::vector<double> s = err;
        std::sort(s.begin(), s.end());
        return s[std::min(s.size() - 1, (size_t)std::floor(q * (double)s.size()))];
    }
    double Max() const { return err.empty() ? 0.0 : *std::max_element(err.begin(), err.end()); }
};

struct PictureSoundRig {
    FakeAudioBackend* fake = new FakeAudioBackend();
    std::unique_ptr<AudioOutput> out = std::make_unique<AudioOutput>();
    std::atomic<int64_t> counter{0};
    std::atomic<bool> playing{true};
    BurstDevice dev;
    VideoPlayer v;
    VideoImplLinux impl;
    double fps = 24.0;

    // How the device asks for sound.
    enum Kind { kWholeBuffer, kQueueAsItStands, kPacedBlocks };
    static const char* Name(Kind k)
    {
        return k == kWholeBuffer       ? "whole buffer"
               : k == kQueueAsItStands ? "queue as it stands"
                                       : "paced 1024-frame blocks";
    }

    explicit PictureSoundRig(Kind kind = kWholeBuffer, unsigned bufferFrames = 512)
    {
        const bool pulseLike = kind != kWholeBuffer;
        s_now = 1000.0;
        Seams::g_monoSeconds = &PinnedNow;
        s_nextFake = fake;
        Platform::g_audioBackendFactory = &HandOverFake;
        FakeAudioBackend::Device d;
        d.id = 0;
        d.info.name = "Null Output";
        d.info.outputChannels = 2;
        d.info.sampleRates = {44100, 48000};
        fake->devices.push_back(d);
        fake->grantFrames = bufferFrames;
        if (pulseLike) {
            fake->api = Platform::kApiPulse;
            dev.instantQueue = true;
        }
        if (kind == kPacedBlocks) {
            // A null sink's pace through its server, as measured: a request
            // every 105.1 ms, a queue of about a quarter second.
            dev.tick = 0.1051;
            dev.low = 0.0;
            dev.burst = 0.2;
        }
        dev.fake = fake;
        dev.out = out.get();
        dev.counter = &counter;
        out->requestedBufferFrames = (int)bufferFrames;
        out->counter = &counter;
        // Before the open: the first open already reports the server's share.
        fake->latency = std::lround((dev.low + dev.burst) * 48000.0) - (long)bufferFrames;
        out->Init(
            [this](float* l, float* r, int n) {
                std::fill(l, l + n, 0.0f);
                std::fill(r, r + n, 0.0f);
                if (playing.load())
                    counter.fetch_add(n);
            },
            &playing, 48000, {});
        dev.NewStream(s_now);
        VideoSetPlayedClock(&out->played);
        v.loaded = true;
        v.impl = &impl;
        v.duration = 3600.0f;
    }
    ~PictureSoundRig()
    {
        v.impl = nullptr;
        VideoSetPlayedClock(nullptr);
        out->DestroyApi();
        Platform::g_audioBackendFactory = nullptr;
        delete s_nextFake;
        s_nextFake = nullptr;
        Seams::g_monoSeconds = nullptr;
    }
    double Latency() const
    {
        std::lock_guard<std::mutex> lock(out->mutex);
        return (double)out->latencyFrames / (double)out->streamRate;
    }
    // Plays until host time `until`, drawing at 60 Hz as the docked picture
    // does; from `measureFrom` on, each draw's movie time is compared with
    // what the listener hears.
    void Play(double until, double measureFrom, Stats& st)
    {
        while (s_now < until) {
            dev.RunTo(s_now + 1.0 / 60.0);
            out->PollHealth(1.0f / 60.0f);
            const double rate = (double)out->mixRate;
            const double estimateFrom = impl.clock.startTime;
            VideoFollowClock(v, counter.load(), rate, Latency());
            if (s_now >= st.quietFrom && impl.clock.startTime != estimateFrom)
                st.restarts++;
            double shown = 0.0, heard = 0.0;
            if (!VideoClockExpected(&impl, v.offset, s_now, &shown) || !dev.HeardCounter(s_now, &heard))
                continue;
            if (s_now < measureFrom)
                continue;
            const double truth = heard / rate - (double)v.offset;
            st.err.push_back(std::fabs(shown - truth));
            const int frames = (int)std::abs((int64_t)std::floor(shown * fps) - (int64_t)std::floor(truth * fps));
            st.worstFrames = std::max(st.worstFrames, frames);
        }
    }
};

} // namespace

TEST(PlayedClockTest, LoopGivesASmoothLineThroughBursts)
{
    // Requests of 18 callbacks of 512 frames every 192 ms, each late by up
    // to 3 ms: once locked, the counter after each request stands on one
    // line at the device's rate within a millisecond.
    Platform::PlayedClock c;
    c.Restart(48000.0, 48000.0);
    int64_t counter = 0;
    uint32_t seed = 7;
    double worst = 0.0;
    for (int b = 0; b < 100; b++) {
        seed = seed * 1664525u + 1013904223u;
        const double t = 10.0 + b * 0.192 + (double)(seed >> 8) / (double)(1u << 24) * 0.003;
        for (int k = 0; k < 18; k++) {
            counter += 512;
            c.Callback(t + k * 1e-5, 512, counter);
        }
        Platform::ClockSample s;
        const bool any = c.Read(&s);
        if (b < 2) {
            EXPECT_FALSE(any) << "nothing before the loop has locked";
            continue;
        }
        if (b < 30)
            continue;
        ASSERT_TRUE(any);
        EXPECT_NEAR(s.rate, 48000.0, 96.0); // the loop follows jitter of 3 ms within 0.2 %
        EXPECT_EQ(s.epoch, 1u) << "one line from the lock on";
        // Request b-1 ended at counter b * 9216 and began at 10 + (b-1) * 0.192 s.
        double at = 0.0;
        ASSERT_TRUE(c.CounterAt(10.0 + (b - 1) * 0.192 + 0.0015, &at));
        worst = std::max(worst, std::fabs(at - (double)b * 9216.0) / 48000.0);
    }
    EXPECT_LT(worst, 0.002);
}

// The measurement of the picture against what is heard, through a device
// that asks for 192 ms at a time, over 20 s at 24 frames per second.
// Once the line has settled (3 s after the stream opened) the picture's
// estimate never starts over: an odd request is no stall.
TEST(PlayedClockTest, PictureStaysOnTheHeardSoundThroughBursts)
{
    for (PictureSoundRig::Kind kind :
         {PictureSoundRig::kWholeBuffer, PictureSoundRig::kQueueAsItStands, PictureSoundRig::kPacedBlocks}) {
        SCOPED_TRACE(PictureSoundRig::Name(kind));
        PictureSoundRig rig(kind);
        Stats st;
        st.quietFrom = s_now + 3.0;
        rig.Play(s_now + 20.0, s_now + 1.0, st);
        ASSERT_GT(st.err.size(), 1000u);
        printf("[picture-sound] fake %s: p50 %.2f ms p95 %.2f ms max %.2f ms, worst %d frame(s), %d restart(s) "
               "after 3 s\n",
               kind == PictureSoundRig::kPacedBlocks ? "server, paced 1024-frame blocks"
               : kind == PictureSoundRig::kQueueAsItStands ? "192 ms bursts, queue as it stands"
                                                            : "192 ms bursts, whole buffer",
               st.P(0.5) * 1e3, st.P(0.95) * 1e3, st.Max() * 1e3, st.worstFrames, st.restarts);
        EXPECT_LT(st.P(0.95), 0.5 / 24.0);
        EXPECT_LE(st.worstFrames, 1);
        EXPECT_EQ(st.restarts, 0);
    }
}

// The paced server's requests as the played clock sees them: 5120 frames
// thirteen times, then 4096, each 105.1 ms after the last. The line stays
// one once settled (no new epoch), and once it has closed on the loop's it
// keeps within a millisecond of the speaker's.
TEST(PlayedClockTest, BlockPatternKeepsOneLine)
{
    Platform::PlayedClock c;
    c.Restart(48000.0, 48000.0);
    int64_t written = 0, counter = 0;
    uint32_t seed = 99;
    const double tick = 0.1051, queue = 0.2;
    double lo = 1e300, hi = -1e300;
    uint64_t firstEpoch = 0;
    int sizes[2] = {0, 0};
    for (int k = 0; k < 600; k++) {
        const double t = 20.0 + k * tick;
        // The speaker started at 20 s; the server tops its queue up in whole blocks.
        const double played = (t - 20.0) * 48000.0;
        const int64_t blocks = (int64_t)std::ceil((played + queue * 48000.0 - (double)written) / 1024.0);
        seed = seed * 1664525u + 1013904223u;
        const double late = (double)(seed >> 8) / (double)(1u << 24) * 0.001;
        if (k > 0)
            sizes[blocks == 4 ? 0 : 1] += blocks == 4 || blocks == 5;
        for (int64_t j = 0; j < blocks * 2; j++) {
            written += 512;
            counter += 512;
            c.Callback(t + late + (double)j * 1e-5, 512, counter);
        }
        Platform::ClockSample s;
        if (t < 23.0)
            continue; // settling
        ASSERT_TRUE(c.Read(&s));
        if (firstEpoch == 0)
            firstEpoch = s.epoch;
        EXPECT_EQ(s.epoch, firstEpoch) << "at " << t - 20.0 << " s";
        if (t < 30.0)
            continue;
        // How far the line runs ahead of the speaker, which a latency
        // reading measures now and then: it must not wander.
        double line = 0.0;
        ASSERT_TRUE(c.DeviceFramesAt(t + 0.05, &line));
        const double ahead = (line - (t + 0.05 - 20.0) * 48000.0) / 48000.0;
        lo = std::min(lo, ahead);
        hi = std::max(hi, ahead);
    }
    EXPECT_GT(sizes[0], 30) << "requests of 4096 frames";
    EXPECT_GT(sizes[1], 400) << "requests of 5120 frames";
    EXPECT_LT(hi - lo, 0.001) << "the line's distance ahead of the speaker wanders";
}

// A reopen at another buffer size or rate, a server that stops reporting its
// latency or answers too slowly for its queue to be read against the line,
// and a device that stops calling back: the picture keeps to the last good
// clock and is back within half a frame a second after.
TEST(PlayedClockTest, PictureRecoversWithinASecond)
{
    enum Kind { kBuffer, kRate, kNoLatency, kSlowServer, kStall, kLongStall };
    struct Case {
        const char* name;
        Kind kind;
    };
    const Case cases[] = {
        {"reopened at 256 frames", kBuffer},
        {"reopened at 44.1 kHz", kRate},
        {"server stops reporting its latency", kNoLatency},
        {"server answers in 9 ms", kSlowServer},
        {"device silent for 0.1 s", kStall},
        {"device silent for 0.8 s", kLongStall},
    };
    for (PictureSoundRig::Kind kind :
         {PictureSoundRig::kWholeBuffer, PictureSoundRig::kQueueAsItStands, PictureSoundRig::kPacedBlocks})
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(PictureSoundRig::Name(kind));
        PictureSoundRig rig(kind);
        Stats before, after;
        const double t0 = s_now;
        rig.Play(t0 + 6.0, t0 + 1.0, before);
        const double event = s_now;
        switch (c.kind) {
        case kBuffer:
            rig.fake->grantFrames = 256;
            rig.out->SetBufferFrames(256);
            rig.dev.NewStream(s_now);
            break;
        case kRate:
            rig.fake->latency = rig.dev.BufferLatency(44100.0);
            rig.out->ChangeSampleRate(44100);
            rig.dev.NewStream(s_now);
            break;
        case kNoLatency:
            rig.dev.reportLatency = false;
            rig.fake->latency = 0;
            rig.out->RefreshLatency();
            break;
        case kSlowServer:
            rig.fake->onLatencyQuery = [] { s_now += 0.009; };
            break;
        case kStall:
        case kLongStall:
            rig.dev.Pause();
            rig.dev.RunTo(s_now + (c.kind == kStall ? 0.1 : 0.8));
            rig.dev.Resume();
            break;
        }
        Stats during;
        rig.Play(event + 1.0 + (c.kind == kLongStall ? 0.8 : 0.0), 1e18, during);
        rig.Play(event + 5.0, 0.0, after);
        printf("[picture-sound] %s, %s: before p95 %.2f ms, after p95 %.2f ms max %.2f ms\n", c.name,
               PictureSoundRig::Name(kind), before.P(0.95) * 1e3, after.P(0.95) * 1e3, after.Max() * 1e3);
        EXPECT_LT(before.P(0.95), 0.5 / 24.0);
        ASSERT_GT(after.err.size(), 100u);
        EXPECT_LT(after.P(0.95), 0.5 / 24.0);
        EXPECT_LE(after.worstFrames, 1);
        if (c.kind == kNoLatency)
            EXPECT_GT(rig.out->latencyFrames, rig.out->bufferFrames) << "the last reported share stays";
    }
}
