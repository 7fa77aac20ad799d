/*
 * Renders the click train and reads it back from a PulseAudio source to tell when each counter
 * value was heard. Start connects and polls until the stream is ready; from then on OnRead, on the
 * libpulse thread, appends samples to left_ and a heard time per chunk to timings_. Stop ends that
 * thread, and only then may Clicks read both, since they have no lock of their own. Clicks fits a
 * line through the timings, decodes the markers and dates them by that line. HeardCounterAt and
 * HeardTimeOf interpolate in its result, one in each direction.
 */
#include "tests/support/PulseMonitor.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace ClickTrain {

// Works from the counter alone and keeps no state, so buffers of any size join up. Counter 6000 is
// click 3: 6000 gets 1.0, 6001 to 6014 get 0.25 for the zero bits, 6015 and 6016 get 0.75, and the
// rest up to 7999 is silent.
void Render(float* left, float* right, int n, int64_t counter)
{
    for (int i = 0; i < n; i++) {
        const int64_t c = counter + i;
        // Division truncates toward zero, so counter -1 would land in click 0; -1 keeps everything
        // before the start silent.
        const int64_t click = c >= 0 ? c / kPeriod : -1;
        const int64_t at = c - click * kPeriod; // 0 on the marker
        float v = 0.0f;
        if (click >= 0 && at == 0)
            v = 1.0f;
        else if (click >= 0 && at >= 1 && at <= kCodeBits)
            v = ((click >> (kCodeBits - at)) & 1) ? 0.75f : 0.25f;
        left[i] = v;
        if (right)
            right[i] = v;
    }
}

} // namespace ClickTrain

namespace {

double MonitorNow()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void MonitorContextState(pa_context* c, void* user)
{
    (void)c;
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(user), 0);
}

void MonitorStreamState(pa_stream* s, void* user) { static_cast<PulseMonitor*>(user)->OnState(s); }

void MonitorStreamRead(pa_stream* s, size_t bytes, void* user) { static_cast<PulseMonitor*>(user)->OnRead(s, bytes); }

} // namespace

PulseMonitor::~PulseMonitor() { Stop(); }

// On failure the objects made so far stay in the members, and Stop or the destructor releases
// them.
bool PulseMonitor::Start(const std::string& source, double timeoutSeconds)
{
    loop_ = pa_threaded_mainloop_new();
    if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) {
        error = "no libpulse main loop";
        return false;
    }
    // The loop thread runs from here on, so libpulse objects may only be touched under its lock.
    pa_threaded_mainloop_lock(loop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Tarnwell test monitor");
    bool ok = context_ != nullptr;
    if (ok) {
        pa_context_set_state_callback(context_, &MonitorContextState, loop_);
        ok = pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    }
    // One deadline covers both waits, the context's and the stream's.
    const double deadline = MonitorNow() + timeoutSeconds;
    while (ok) {
        const pa_context_state_t st = pa_context_get_state(context_);
        if (st == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(st) || MonitorNow() > deadline) {
            ok = false;
            break;
        }
        // The lock is let go while sleeping, or the libpulse thread could not process the server's
        // answer and the state would never move.
        pa_threaded_mainloop_unlock(loop_);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pa_threaded_mainloop_lock(loop_);
    }
    if (!ok) {
        error = "the PulseAudio server does not answer";
        pa_threaded_mainloop_unlock(loop_);
        return false;
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    stream_ = pa_stream_new(context_, "Tarnwell monitor record", &spec, nullptr);
    if (stream_) {
        pa_stream_set_state_callback(stream_, &MonitorStreamState, this);
        pa_stream_set_read_callback(stream_, &MonitorStreamRead, this);
        pa_buffer_attr attr;
        // All bits set is libpulse's mark for a server default; only the fragment size is chosen,
        // 10 ms or 3840 bytes at 48000 frames of 8 bytes.
        std::memset(&attr, 0xff, sizeof attr);
        attr.fragsize = (uint32_t)pa_usec_to_bytes(10000, &spec);
        // The timing flags keep the latency that OnRead asks for up to date between server
        // reports.
        const pa_stream_flags_t flags = (pa_stream_flags_t)(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                                            PA_STREAM_ADJUST_LATENCY);
        ok = pa_stream_connect_record(stream_, source.c_str(), &attr, flags) >= 0;
    } else {
        ok = false;
    }
    pa_threaded_mainloop_unlock(loop_);
    // Needs no loop lock: OnState writes the atomic state_. If it is still 0 at the deadline, the
    // check below fails the start.
    while (ok && state_.load() == 0) {
        if (MonitorNow() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ok || state_.load() != 1) {
        error = "the server does not record " + source;
        return false;
    }
    return true;
}

void PulseMonitor::OnState(pa_stream* s)
{
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY)
        state_.store(1);
    else if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)
        state_.store(-1);
}

void PulseMonitor::OnRead(pa_stream* s, size_t)
{
    for (;;) {
        const void* data = nullptr;
        size_t bytes = 0;
        // Zero bytes means the buffer is empty and there is nothing to drop. Null data with a byte
        // count is a hole, which still has to be counted and dropped.
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
            return;
        const int64_t frames = (int64_t)(bytes / (2 * sizeof(float)));
        // The index of the chunk's first sample as the server counts it: a
        // gap (a hole, an overrun) keeps later samples at their place.
        int64_t index = nextIndex_;
        if (const pa_timing_info* ti = pa_stream_get_timing_info(s); ti && !ti->read_index_corrupt)
            index = ti->read_index / (int64_t)(2 * sizeof(float));
        pa_usec_t latency = 0;
        int negative = 0;
        const double now = MonitorNow();
        // Heard time is now minus the latency. A monitor can deliver sound before the sink has
        // played it, which libpulse reports as negative: 20 ms negative gives now + 0.02 s. Holes
        // yield no reading.
        if (data && pa_stream_get_latency(s, &latency, &negative) == 0) {
            const double l = (negative ? -1.0 : 1.0) * (double)latency * 1e-6;
            timings_.push_back(Timing{index, now - l});
        }
        // Silence fills a jump forward, so a position in left_ stays equal to the server's frame
        // index.
        if (index > (int64_t)left_.size())
            left_.resize((size_t)index, 0);
        if (index < (int64_t)left_.size())
            left_.resize((size_t)index); // the server went back: its count holds
        const float* f = static_cast<const float*>(data);
        // Full scale becomes 32767, 0.75 becomes 24575 and 0.25 becomes 8192; the thresholds in
        // Clicks lie between these. A hole is stored as zeros.
        for (int64_t i = 0; i < frames; i++)
            left_.push_back(f ? (int16_t)std::lround(std::clamp(f[2 * i], -1.0f, 1.0f) * 32767.0f) : (int16_t)0);
        nextIndex_ = index + frames;
        recorded_.store((int64_t)left_.size());
        // The data pointer is valid only until the drop, so this comes after the copy.
        pa_stream_drop(s);
    }
}

// Does nothing without a loop, so the destructor may follow an explicit call.
void PulseMonitor::Stop()
{
    if (!loop_)
        return;
    pa_threaded_mainloop_lock(loop_);
    if (stream_) {
        // Callbacks go first, under the lock, so that disconnecting cannot call back into this
        // object.
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    // Unlock before stopping: the stop waits for the loop thread, which needs the lock to finish.
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
}

std::vector<PulseMonitor::Click> PulseMonitor::Clicks(double* fitRms) const
{
    std::vector<Click> out;
    if (fitRms)
        *fitRms = 0.0;
    // Without at least three readings the result is empty and the spread 0.
    if (timings_.size() < 3)
        return out;
    // heard = a + b * index, by least squares over the readings within 3 ms
    // of the line, repeated until the readings kept stand still. A reading
    // taken late by a busy machine says the chunk was heard later than it
    // was, and the first second or two (the sink coming out of idle as the
    // output opens) may lie on another line altogether, hundreds of
    // milliseconds off: a first fit through everything would be tilted by
    // them. The first line is the sink's nominal rate through the median
    // reading, which the outliers cannot move.
    const size_t m = timings_.size();
    std::vector<bool> keep(m, true);
    // Index and time are taken relative to the first reading, which keeps the squared sums small
    // enough for doubles to hold the slope.
    const double i0 = (double)timings_.front().index, t0 = timings_.front().heard;
    double b = 1.0 / 48000.0, a = 0.0, rms = 0.0;
    {
        std::vector<double> r(m);
        for (size_t k = 0; k < m; k++)
            r[k] = timings_[k].heard - t0 - b * ((double)timings_[k].index - i0);
        std::nth_element(r.begin(), r.begin() + (ptrdiff_t)(m / 2), r.end());
        a = r[m / 2];
    }
    for (int pass = 0; pass < 50; pass++) {
        bool changed = false;
        double ss = 0.0;
        int kept = 0;
        for (size_t k = 0; k < m; k++) {
            const double r = timings_[k].heard - t0 - (a + b * ((double)timings_[k].index - i0));
            const bool in = std::fabs(r) < 0.003;
            changed |= in != keep[k];
            keep[k] = in;
            if (in) {
                ss += r * r;
                kept++;
            }
        }
        // Measured against the line the pass began with. When the loop ends on an unchanged set,
        // that is also the line used below.
        rms = kept ? std::sqrt(ss / kept) : 0.0;
        // The first pass may not end the loop: even if it drops no reading, the slope is still the
        // nominal one and needs one real fit.
        if (pass > 0 && !changed)
            break;
        double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (size_t k = 0; k < m; k++) {
            if (!keep[k])
                continue;
            const double x = (double)timings_[k].index - i0, y = timings_[k].heard - t0;
            n += 1;
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
        }
        const double d = n * sxx - sx * sx;
        // Too few readings, or all at one index, define no line; no clicks are returned.
        if (n < 3 || d == 0.0)
            return out;
        b = (n * sxy - sx * sy) / d;
        a = (sy - b * sx) / n;
    }
    if (fitRms)
        *fitRms = rms;
    const int64_t n = (int64_t)left_.size();
    // Starts at 1 to look at the sample before, and stops early enough for all code bits to be
    // present.
    for (int64_t i = 1; i + ClickTrain::kCodeBits < n; i++) {
        // A marker is near full scale straight after near silence. A 0.75 code sample, at 24575,
        // stays below the limit and cannot pass for one.
        if (left_[(size_t)i] < 29000 || std::abs((int)left_[(size_t)i - 1]) > 300)
            continue;
        int64_t code = 0;
        bool valid = true;
        for (int k = 1; k <= ClickTrain::kCodeBits && valid; k++) {
            const int v = left_[(size_t)(i + k)];
            valid = v > 3000 && v < 29000;
            code = (code << 1) | (v > 16384 ? 1 : 0);
        }
        if (!valid)
            continue;
        out.push_back(Click{code * ClickTrain::kPeriod, t0 + a + b * ((double)i - i0)});
        // Steps over the code just read; the loop's own increment then moves past its last bit.
        i += ClickTrain::kCodeBits;
    }
    // The code holds 16 bits: a long recording wraps, the order says how often.
    int64_t wraps = 0;
    // 2000 << 16 is 131072000 counter values, about 45 minutes at 48 kHz. After code 65535
    // (131070000) a code of 0 lies more than half a span back, so it counts as a wrap and becomes
    // 131072000. Smaller steps back are kept as they are.
    const int64_t span = ClickTrain::kPeriod << ClickTrain::kCodeBits;
    for (size_t k = 1; k < out.size(); k++) {
        if (out[k].counter + wraps * span < out[k - 1].counter - span / 2)
            wraps++;
        out[k].counter += wraps * span;
    }
    return out;
}

bool HeardCounterAt(const std::vector<PulseMonitor::Click>& clicks, double t, double* counter)
{
    auto after = std::upper_bound(clicks.begin(), clicks.end(), t,
                                  [](double v, const PulseMonitor::Click& c) { return v < c.heard; });
    if (after == clicks.begin() || after == clicks.end())
        return false;
    const PulseMonitor::Click& b = *after;
    const PulseMonitor::Click& a = *(after - 1);
    // Two periods between neighbours still pass. Refusing equal or falling values also keeps the
    // divisor above zero.
    if (b.counter - a.counter > 2 * ClickTrain::kPeriod || b.counter <= a.counter || !(b.heard > a.heard))
        return false;
    *counter = (double)a.counter + (t - a.heard) / (b.heard - a.heard) * (double)(b.counter - a.counter);
    return true;
}

// Searches by counter, so the counters must ascend through the list. In the example above, 4500
// gives back 10.01 s.
bool HeardTimeOf(const std::vector<PulseMonitor::Click>& clicks, double counter, double* t)
{
    auto after = std::upper_bound(clicks.begin(), clicks.end(), counter,
                                  [](double v, const PulseMonitor::Click& c) { return v < (double)c.counter; });
    if (after == clicks.begin() || after == clicks.end())
        return false;
    const PulseMonitor::Click& b = *after;
    const PulseMonitor::Click& a = *(after - 1);
    if (b.counter - a.counter > 2 * ClickTrain::kPeriod || b.counter <= a.counter || !(b.heard > a.heard))
        return false;
    *t = a.heard + (counter - (double)a.counter) / (double)(b.counter - a.counter) * (b.heard - a.heard);
    return true;
}
