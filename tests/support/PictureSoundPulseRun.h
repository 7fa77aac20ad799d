#pragma once
// The docked picture played against a session through a private PulseAudio
// server's null sink, measured against the sink's monitor source: the
// output renders the click train (ClickTrain), the picture follows the
// output's played clock as the main window's frame does, and every drawn
// frame's movie time is set against the movie time of the sample the
// monitor says was heard at that moment, and every frame's first drawing
// against the moment its first sound was heard. Optionally on a busy machine
// (tests/support/BusyMachine.h) from just before play. Shared by the test and the bench;
// header-only, since it runs the program's audio and picture code that the
// support library itself does not link.
#include "audio/output/AudioOutput.h"
#include "picture/VideoDecodeWorker.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPacer.h"
#include "picture/VideoPlayer.h"
#include "platform/Seams.h"
#include "platform/Window.h"
#include "tests/support/BusyMachine.h"
#include "tests/support/PrivatePulse.h"
#include "tests/support/PulseMonitor.h"
#include "tests/support/XvfbDisplay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct PictureSoundPulseResult {
    std::string skip;          // why nothing was measured; empty when it was
    std::vector<double> error; // seconds, per drawn frame: |clock's movie time - heard movie time|
    std::vector<double> shownError; // the same for the start of the frame on the texture
    double bias = 0.0;         // mean of the clock's movie time less the heard one, seconds
    int worstFrames = 0;       // the largest difference of the frame shown from the frame heard
    int offByOne = 0;          // drawn frames whose frame shown is one off the frame heard
    // The same largest difference over the frames drawn on time (less than
    // two display frames behind the loop's schedule), and how many were
    // not: a loop the busy machine held up for 100 ms, or catching up on
    // one, shows what the decoder, held up as well, had ready.
    int worstFramesOnTime = 0;
    int lateDrawn = 0;
    int twoOffOnTime = 0;      // frames drawn on time whose frame shown is two or more off
    int onTime = 0;            // measured frames drawn on time
    // Of the frames drawn on time, those whose clock was right (within half
    // a frame of the sound heard), and of those the ones whose frame shown
    // is two or more off the frame heard: late by the picture's own path,
    // whatever the sound did (a busy machine may hold up the sound too).
    int clockRightOnTime = 0;
    int twoOffClockRight = 0;
    // Per movie frame whose first sound was heard while the loop drew: its
    // first drawing less that moment, seconds (the nearest frame is shown,
    // so a frame on time appears up to half a frame before its sound); and
    // the frames never drawn at all.
    std::vector<double> firstDrawLag;
    int neverShown = 0;
    // Of those, the frames that a drawing on time could have shown: one fell
    // within half a frame of their first sound. The others were missed by a
    // loop the busy machine held up, which no decoder helps.
    int neverShownOnTime = 0;
    int64_t busyBuilds = -1;   // cache builds the busy machine finished; -1 not busy
    int busySpinners = 0;
    // The largest difference of the frame the picture's clock asks for from
    // the frame heard: what the clock alone decides.
    int clockWorstFrames = 0;
    size_t drawn = 0, clicks = 0;
    double fitRms = 0.0;       // the monitor timing line's spread, seconds
    double wall = 0.0;         // seconds the drawing loop took
    int64_t clockResets = 0;   // times the picture's clock estimate started over (its first start too)
    int64_t lineMoves = 0;     // times the played clock's line moved (its epoch changed)

    double Percentile(double q) const { return PercentileOf(error, q); }
    // The first drawings' percentile with the frames never drawn counted as
    // infinitely late: all of them, or only those a drawing on time could
    // have shown.
    double FirstDrawPercentile(double q, bool onTimeOnly = false) const
    {
        std::vector<double> all = firstDrawLag;
        all.insert(all.end(), (size_t)(onTimeOnly ? neverShownOnTime : neverShown), INFINITY);
        return PercentileOf(all, q);
    }
    static double PercentileOf(const std::vector<double>& v, double q)
    {
        if (v.empty())
            return 0.0;
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        return s[std::min(s.size() - 1, (size_t)std::floor(q * (double)s.size()))];
    }
};

// Plays `seconds` of the movie at `path` after a second to settle, drawing
// at 60 Hz in real time; frames are counted at the movie's own rate. With
// `busy` the machine is made busy from just before play until the drawing
// ends.
inline PictureSoundPulseResult PlayPictureAgainstPulseMonitor(const std::string& path, double seconds,
                                                              bool busy = false)
{
    PictureSoundPulseResult res;
    PrivatePulse pulse;
    if (!pulse.skip.empty()) {
        res.skip = pulse.skip;
        return res;
    }
    XvfbDisplay xvfb;
    std::string error;
    if (!xvfb.ok || !xvfb.OpenWindow("picture", error)) {
        res.skip = "no Xvfb window: " + error;
        return res;
    }
    video.device = Window::GraphicsContext();
    int32_t state = VideoStartLoad(path) ? 1 : 3;
    for (int i = 0; i < 10000 && state == 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        state = VideoPollLoad();
    }
    struct Closing {
        XvfbDisplay& x;
        ~Closing()
        {
            VideoSetPlayedClock(nullptr);
            VideoPaceTestDrive(false);
            VideoClose(video);
            video.device = nullptr;
            x.CloseWindow();
        }
    } closing{xvfb};
    if (state != 2 || !VideoTakePending(video, VideoPendingPlayer())) {
        res.skip = "the movie did not load";
        return res;
    }
    VideoPaceTestDrive(true);

    PulseMonitor monitor;
    if (!monitor.Start("tw_null.monitor")) {
        res.skip = monitor.error;
        return res;
    }
    std::atomic<int64_t> rendered{0};
    AudioOutput out;
    out.renderStereo = [&rendered](float* l, float* r, int n) {
        ClickTrain::Render(l, r, n, rendered.load());
        rendered += n;
    };
    std::atomic<bool> playing{true};
    out.playing = &playing;
    out.counter = &rendered; // the picture follows the session's counter, as the program's does
    out.CreateApi(Platform::kApiPulse);
    out.RefreshDevices();
    if (out.devices.empty() || !out.OpenDefaultDevice(48000)) {
        res.skip = "the null sink does not open: " + out.status;
        return res;
    }
    // The played clock locks and the server's latency is read against it.
    const double opened = Seams::MonoSeconds();
    if (!WaitUntil(10.0, [&] {
            out.PollHealth(0.01f);
            return Seams::MonoSeconds() - opened > 1.5 && !out.latencyWantsLine && out.latencyFrames > 0 &&
                   rendered.load() > 48000 * 5 / 2;
        })) {
        res.skip = "the null sink takes no audio or reports no latency";
        out.DestroyApi();
        return res;
    }
    VideoSetPlayedClock(&out.played);

    // The movie started on a click two seconds before the sound handed over
    // now, so what is heard lies inside it; the picture starts there.
    const int64_t start = (rendered.load() / ClickTrain::kPeriod - 48) * ClickTrain::kPeriod;
    video.offset = (float)((double)start / 48000.0);
    const double offset = (double)video.offset, fps = (double)video.fps;
    std::unique_ptr<BusyMachine> machine;
    if (busy)
        machine = std::make_unique<BusyMachine>();
    VideoSeek(video, video.offset + 1.8f);
    VideoDecodeWaitIdle(video.impl->decode, 10.0);
    VideoUpdate(video);
    VideoPlay(video);

    // Drawn frames at 60 Hz, each step as the main window's frame takes it:
    // the health poll (the latency every 2.5 s), the clock, the update.
    struct Drawn {
        double host, clock, shown;
        bool onTime;
    };
    std::vector<Drawn> drawn;
    drawn.reserve((size_t)(seconds * 61.0) + 64);
    auto next = std::chrono::steady_clock::now();
    const double begin = Seams::MonoSeconds();
    while (Seams::MonoSeconds() - begin < seconds + 1.0 && video.playing) {
        out.PollHealth(1.0f / 60.0f);
        double latency = 0.0;
        {
            std::lock_guard<std::mutex> lock(out.mutex);
            latency = out.streamRate > 0 ? (double)out.latencyFrames / (double)out.streamRate : 0.0;
        }
        const double estimateFrom = video.impl->clock.startTime;
        const uint64_t epochBefore = video.impl->clockEpoch;
        VideoFollowClock(video, rendered.load(), 48000.0, latency);
        res.clockResets += video.impl->clock.startTime != estimateFrom;
        res.lineMoves += video.impl->clockEpoch != epochBefore;
        VideoUpdate(video);
        const double now = VideoHostNow();
        double expected = 0.0;
        if (now - begin > 1.0 && VideoClockExpected(video.impl, video.offset, now, &expected))
            drawn.push_back(Drawn{now, expected, (double)video.position,
                                  std::chrono::steady_clock::now() - next < std::chrono::microseconds(33333)});
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
    }
    res.wall = Seams::MonoSeconds() - begin;
    VideoPause(video);
    if (machine) {
        res.busySpinners = (int)machine->spinners.size();
        res.busyBuilds = machine->builds.load();
        machine.reset();
    }
    // What is still queued at the server reaches the monitor, then stop.
    const int64_t recorded = monitor.Recorded();
    WaitUntil(2.0, [&] { return monitor.Recorded() > recorded + 24000; });
    out.DestroyApi();
    monitor.Stop();

    const std::vector<PulseMonitor::Click> clicks = monitor.Clicks(&res.fitRms);
    // The position is a float: a frame's start may read a little below it.
    auto shownFrame = [fps](double shown) { return (int64_t)std::floor(shown * fps + 1e-3); };
    res.clicks = clicks.size();
    res.drawn = drawn.size();
    for (const Drawn& d : drawn) {
        double counter = 0.0;
        if (!HeardCounterAt(clicks, d.host, &counter))
            continue;
        const double heard = counter / 48000.0 - offset;
        res.error.push_back(std::fabs(d.clock - heard));
        res.shownError.push_back(std::fabs(d.shown - heard));
        res.bias += d.clock - heard;
        const int frames = (int)std::abs(shownFrame(d.shown) - (int64_t)std::floor(heard * fps));
        res.worstFrames = std::max(res.worstFrames, frames);
        res.offByOne += frames == 1;
        if (d.onTime) {
            res.onTime++;
            if (std::fabs(d.clock - heard) < 0.5 / fps) {
                res.clockRightOnTime++;
                res.twoOffClockRight += frames >= 2;
            }
            res.worstFramesOnTime = std::max(res.worstFramesOnTime, frames);
            res.twoOffOnTime += frames >= 2;
        } else {
            res.lateDrawn++;
        }
        const int asked = (int)std::abs((int64_t)std::floor(d.clock * fps) - (int64_t)std::floor(heard * fps));
        res.clockWorstFrames = std::max(res.clockWorstFrames, asked);
    }
    if (!res.error.empty())
        res.bias /= (double)res.error.size();

    // Each frame's first drawing against the moment its first sound was
    // heard, for the frames whose start was heard a tenth of a second or
    // more inside the measured draws.
    std::map<int64_t, double> firstDrawn;
    std::vector<double> onTimeHosts;
    for (const Drawn& d : drawn) {
        firstDrawn.emplace(shownFrame(d.shown), d.host);
        if (d.onTime)
            onTimeHosts.push_back(d.host);
    }
    if (!drawn.empty()) {
        const double from = drawn.front().host + 0.1, to = drawn.back().host - 0.1;
        double c0 = 0.0, c1 = 0.0;
        if (HeardCounterAt(clicks, from, &c0) && HeardCounterAt(clicks, to, &c1)) {
            const int64_t first = (int64_t)std::ceil((c0 / 48000.0 - offset) * fps);
            const int64_t last = (int64_t)std::floor((c1 / 48000.0 - offset) * fps);
            for (int64_t n = first; n <= last; ++n) {
                double heardAt = 0.0;
                if (!HeardTimeOf(clicks, ((double)n / fps + offset) * 48000.0, &heardAt))
                    continue;
                const auto it = firstDrawn.find(n);
                if (it != firstDrawn.end()) {
                    res.firstDrawLag.push_back(it->second - heardAt);
                    continue;
                }
                res.neverShown++;
                const auto near = std::lower_bound(onTimeHosts.begin(), onTimeHosts.end(), heardAt - 0.5 / fps);
                res.neverShownOnTime += near != onTimeHosts.end() && *near < heardAt + 0.5 / fps;
            }
        }
    }
    return res;
}
