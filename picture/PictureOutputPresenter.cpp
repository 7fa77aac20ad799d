// The refresh follower and the presenter.
#include "picture/PictureOutputPresenter.h"

#include "picture/PictureOutputEngine.h"
#include "platform/FloatOrder.h"
#include "platform/PictureOutputWindow.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

namespace pe {

const TickDriver* g_tickDriverForTests = nullptr;
bool g_presenterOffscreenForTests = false;

namespace {

std::mutex s_presImageLock;
std::vector<uint8_t> s_presImage; // s_presImageLock
int s_presImageW = 0, s_presImageH = 0;

// Sleeps on the refresh condition until host time `until`; false when the
// follower is told to stop meanwhile.
bool TickSleepUntil(double until)
{
    State& s = S();
    std::unique_lock<std::mutex> lock(s.linkLock);
    for (;;) {
        if (s.linkThread.Cancelled())
            return false;
        const double wait = until - HostSec();
        if (wait <= 0.0)
            return true;
        s.linkCond.wait_for(lock, std::chrono::duration<double>(std::min(wait, 0.05)));
    }
}

// Ticks on a grid of `period`, each fired up to `jitter` early or late. A
// timer (no jitter) stays quiet while the presenter's swaps report refreshes.
void TickOnGrid(double period, double jitter, uint32_t seed, bool timer)
{
    State& s = S();
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> spread(-jitter, jitter);
    double grid = HostSec() + period;
    while (!s.linkThread.Cancelled()) {
        const double fireAt = jitter > 0.0 ? grid + spread(rng) : grid;
        if (!TickSleepUntil(fireAt))
            return;
        const bool swapsReport = timer && s.swapPaced.load(std::memory_order_relaxed) &&
                                 HostSec() - s.lastSwapTick.load(std::memory_order_relaxed) < 1.5 * period;
        if (!swapsReport)
            LinkCallback(grid + period, period);
        s.tickSource.store((int32_t)(timer ? (swapsReport ? TickSource::Swap : TickSource::Timer) : TickSource::Driver),
                           std::memory_order_relaxed);
        grid += period;
        // After a stall, tick from now rather than catching up in a burst.
        const double now = HostSec();
        if (grid < now)
            grid = now + period;
    }
}

// Follows the driver's retrace counter while it works. False at once when
// the driver lacks it, or when its counter does not move or is not on our
// clock (some drivers list the extension over a fake counter); false later
// when it stops answering. True when told to stop.
bool TickBySyncControl(double& period)
{
    State& s = S();
    int64_t ust0 = 0, msc0 = 0, ust1 = 0, msc1 = 0;
    if (!OutputWindow::SyncValues(ust0, msc0))
        return false;
    if (!TickSleepUntil(HostSec() + 2.5 * period))
        return true;
    if (!OutputWindow::SyncValues(ust1, msc1))
        return false;
    if (msc1 <= msc0 || ust1 <= ust0 || std::fabs((double)ust1 * 1e-6 - HostSec()) > 1.0)
        return false;
    const double measured = (double)(ust1 - ust0) * 1e-6 / (double)(msc1 - msc0);
    if (measured > 0.5 * period && measured < 2.0 * period)
        period = measured;
    s.tickSource.store((int32_t)TickSource::SyncControl, std::memory_order_relaxed);
    int64_t lastMsc = msc0;
    double retrace = (double)ust1 * 1e-6;
    while (!s.linkThread.Cancelled()) {
        int64_t ust = 0, msc = 0;
        if (!OutputWindow::SyncValues(ust, msc))
            return false;
        if (msc != lastMsc) {
            lastMsc = msc;
            retrace = (double)ust * 1e-6;
            // The retrace just passed; what is drawn now shows at the next.
            LinkCallback(retrace + period, period);
        }
        const double now = HostSec();
        double wake = retrace + period + 0.0005;
        while (wake < now + 0.0005)
            wake += period;
        if (!TickSleepUntil(wake))
            return true;
    }
    return true;
}

// Black swaps back to back. Swaps that wait for the retrace come back a
// period apart once the driver's queue is full; swaps that do not come back
// as fast as the drawing allows, which is rarely that steady.
bool PresSwapsBlock(int width, int height, double period)
{
    const Uniforms black = BlackUniforms();
    const uint32_t none[3] = {};
    double returns[8];
    for (double& r : returns) {
        OutputWindow::Draw((const float(*)[4])&black, none, width, height);
        OutputWindow::Swap();
        OutputWindow::Finish();
        r = HostSec();
    }
    for (int i = 3; i < 8; i++) {
        const double interval = returns[i] - returns[i - 1];
        if (interval < 0.85 * period || interval > 1.15 * period)
            return false;
    }
    return true;
}

} // namespace

void LinkCallback(double outputTime, double period)
{
    State& s = S();
    {
        std::lock_guard<std::mutex> lock(s.linkLock);
        s.linkOutputTime = outputTime;
        s.linkPeriod = period > 0.0 ? period : 0.0;
        s.linkTicks++;
    }
    // The follower sleeps on the same condition: wake both.
    s.linkCond.notify_all();
}

TickSource CurrentTickSource() { return (TickSource)S().tickSource.load(std::memory_order_relaxed); }

void TickMain()
{
    State& s = S();
    double period;
    {
        std::lock_guard<std::mutex> lock(s.linkLock);
        period = s.linkPeriod > 0.0 ? s.linkPeriod : 1.0 / 60.0;
    }
    if (const TickDriver* driver = g_tickDriverForTests) {
        s.tickSource.store((int32_t)TickSource::Driver, std::memory_order_relaxed);
        if (driver->manual) {
            while (TickSleepUntil(HostSec() + 1.0)) {
            }
            return;
        }
        TickOnGrid(driver->period > 0.0 ? driver->period : period, std::max(driver->jitter, 0.0), driver->seed,
                   false);
        return;
    }
    if (TickBySyncControl(period) || s.linkThread.Cancelled())
        return;
    s.tickSource.store((int32_t)TickSource::Timer, std::memory_order_relaxed);
    TickOnGrid(period, 0.0, 0, true);
}

PresenterLocals NewPresenterLocals()
{
    State& s = S();
    PresenterLocals l;
    l.defaultPeriod = s.refreshHz > 1.0 ? 1.0 / s.refreshHz : 1.0 / 60.0;
    l.drawableWidth = s.drawableWidth;
    l.drawableHeight = s.drawableHeight;
    return l;
}

int WaitForTick(PresenterLocals& l, bool& untimed)
{
    State& s = S();
    std::unique_lock<std::mutex> lock(s.linkLock);
    const bool ticked = s.linkCond.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(100),
                                              [&] { return s.presenterThread.Cancelled() || s.linkTicks != l.lastTicks; });
    if (s.presenterThread.Cancelled())
        return -1;
    if (!ticked) {
        untimed = true;
        return 0;
    }
    // The first refreshes after a show come before any timing is known.
    untimed = l.ticksTaken < 2;
    l.lastTicks = s.linkTicks;
    l.ticksTaken++;
    return 1;
}

void ChooseFrame(PresenterLocals& l, bool untimed, double now, PresenterPass& pass)
{
    State& s = S();
    pass = PresenterPass();
    pass.now = now;
    pass.uniforms = BlackUniforms();

    double outputTime, linkPeriod;
    {
        std::lock_guard<std::mutex> lock(s.linkLock);
        outputTime = s.linkOutputTime;
        linkPeriod = s.linkPeriod;
    }
    const double period = linkPeriod > 0.0 ? linkPeriod : l.defaultPeriod;
    double target = outputTime;
    if (untimed || !(outputTime > 0.0) || outputTime < now - 1.0)
        target = now + period;
    while (target < now + 0.002)
        target += period;
    pass.target = target;
    pass.onScreen = target + s.presentLatency.load(std::memory_order_relaxed);

    PictureTransport t;
    bool valid;
    {
        std::lock_guard<std::mutex> lock(s.transportLock);
        t = s.transport;
        valid = s.transportValid;
    }
    ClockSample c;
    {
        std::lock_guard<std::mutex> lock(s.clockLock);
        c = s.clockSample;
    }

    double timeline = 0.0;
    bool running = false;
    if (valid && !t.playing) {
        timeline = t.playhead;
    } else if (valid) {
        // The sample's age at this moment: a stalled counter or a stalled sampler both age it.
        const double age = c.age + std::max(now - c.hostTime, 0.0);
        if (c.valid && c.generation == t.generation && age < 0.3) {
            if (c.settled) {
                const double rate = t.sampleRate > 0 ? (double)t.sampleRate : 48000.0;
                timeline = ((t.outputOffset + pass.onScreen - c.hostTime) * c.rate + c.position) / rate -
                           t.outputLatency;
                running = true;
            } else {
                timeline = t.playhead; // held while the estimate settles
            }
        } else {
            timeline = t.playhead + (pass.onScreen - t.hostTime);
            running = true;
        }
    }
    pass.media = valid ? timeline - t.pictureOffset : 0.0;
    pass.running = running;
    if (valid) {
        s.targetTime.store(pass.media, std::memory_order_relaxed);
        s.targetPlaying.store(running, std::memory_order_relaxed);
    }
    if (t.generation != l.lastGeneration) {
        l.picker.Reset();
        l.lastGeneration = t.generation;
    }
    if (!valid || untimed)
        return;

    const double waitStart = HostSec();
    std::lock_guard<std::mutex> lock(s.ringLock);
    RaiseCounterMax(PictureCounter::MaxRingWaitMs, (HostSec() - waitStart) * 1000.0);
    int show = -1;
    if (s.formatValid) {
        const picture::FrameRate rate = s.format.frameRate;
        const double d = rate.num > 0 ? (double)rate.den / (double)rate.num : 0.0;
        pass.index = l.picker.Pick(pass.media, period, rate, s.format.frameCount, !running);
        if (pass.index >= 0) {
            const double wanted = ((double)pass.index + 0.5) * d;
            const int best = RingBestSlot(s, wanted);
            if (best >= 0 && s.slots[(size_t)best].time > wanted - d) {
                show = best;
                pass.exact = true;
            } else {
                // Counted once per frame, however many refreshes it is missed on.
                if (running && pass.index != l.lastLateIndex) {
                    AddCounter(PictureCounter::FramesLate, 1);
                    l.lastLateIndex = pass.index;
                }
                const int held = RingSlotAt(s, s.shownTime);
                show = best >= 0 && running ? best : held;
            }
        }
    }
    pass.frame = RingShow(s, show);
    if (pass.frame) {
        pass.frameTime = s.slots[(size_t)show].time;
        pass.black = false;
        pass.uniforms = ComputeUniforms(s.format, l.drawableWidth, l.drawableHeight, t.quality);
    } else {
        pass.exact = false;
    }
}

void Presented(double onScreen, double target, double presentedTime)
{
    if (!(presentedTime > 0.0))
        return;
    Trace("V,%.4f,%.4f", onScreen, presentedTime);
    State& s = S();
    std::lock_guard<std::mutex> lock(s.presentLock);
    s.presentLags.push_back(presentedTime - target);
    if (s.presentLags.size() < 30)
        return;
    std::vector<double> sorted = s.presentLags;
    std::sort(sorted.begin(), sorted.end(), Num::LessNanLast<double>);
    double median = sorted[sorted.size() / 2];
    median = std::isnan(median) ? 0.0 : std::clamp(median, 0.0, 0.25);
    s.presentLatency.store(median, std::memory_order_relaxed);
    s.presentLags.clear();
}

void PresenterMain()
{
    State& s = S();
    PresenterLocals l = NewPresenterLocals();
    const bool offscreen = g_presenterOffscreenForTests;
    if (!OutputWindow::MakeOutputCurrent(true))
        return;
    if (g_tickDriverForTests)
        OutputWindow::SetSwapInterval(0); // the driver stands for the retrace; two clocks would beat
    else if (!offscreen && PresSwapsBlock(l.drawableWidth, l.drawableHeight, l.defaultPeriod))
        s.swapPaced.store(true, std::memory_order_relaxed);
    double lastSwap = 0.0;
    std::vector<uint8_t> image;
    {
        std::lock_guard<std::mutex> lock(s_presImageLock);
        s_presImage.clear();
    }
    for (;;) {
        bool untimed = false;
        if (WaitForTick(l, untimed) < 0)
            break;
        // GL's back buffer is always there: no drawable to wait for.
        const double t0 = HostSec();
        PresenterPass pass;
        ChooseFrame(l, untimed, HostSec(), pass);
        uint32_t planes[3] = {};
        if (pass.frame) {
            // The decoder's upload ran on its own context; sample only after it.
            FrameWaitUploaded(*pass.frame, 100000000ull);
            planes[0] = pass.frame->texY;
            planes[1] = pass.frame->texU;
            planes[2] = pass.frame->texV;
        }
        if (offscreen) {
            OutputWindow::DrawToImage((const float(*)[4])&pass.uniforms, planes, l.drawableWidth, l.drawableHeight,
                                      image);
            std::lock_guard<std::mutex> lock(s_presImageLock);
            s_presImage.swap(image);
            s_presImageW = l.drawableWidth;
            s_presImageH = l.drawableHeight;
        } else {
            OutputWindow::Draw((const float(*)[4])&pass.uniforms, planes, l.drawableWidth, l.drawableHeight);
            OutputWindow::Swap();
        }
        // Waits out the swap and every draw: the picture is up, and nothing on
        // the GPU reads the frame any more, so it may go back to the ring.
        OutputWindow::Finish();
        const double presented = HostSec();
        FrameRelease(pass.frame, nullptr);
        if (s.swapPaced.load(std::memory_order_relaxed) && !offscreen) {
            // A swap that came back at once did not wait for a retrace: the
            // timer reports that refresh instead.
            const double period = l.defaultPeriod;
            if (presented - lastSwap >= 0.5 * period) {
                s.lastSwapTick.store(presented, std::memory_order_relaxed);
                LinkCallback(presented + period, period);
            }
            lastSwap = presented;
        }
        AddCounter(PictureCounter::FramesPresented, 1);
        Trace("P,%.4f,%.4f,%.4f,%d,%lld,%.4f,%d,%.2f", pass.now, pass.onScreen, pass.media, pass.running ? 1 : 0,
              (long long)pass.index, pass.frameTime, pass.exact ? 1 : 0, (HostSec() - t0) * 1000.0);
        Presented(pass.onScreen, pass.target, presented);
    }
    OutputWindow::MakeOutputCurrent(false);
}

bool LastImageForTests(std::vector<uint8_t>& rgba, int& width, int& height)
{
    std::lock_guard<std::mutex> lock(s_presImageLock);
    if (s_presImage.empty())
        return false;
    rgba = s_presImage;
    width = s_presImageW;
    height = s_presImageH;
    return true;
}

} // namespace pe
