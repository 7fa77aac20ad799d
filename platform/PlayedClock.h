#pragma once
// Which value of the mix's sample counter is handed to the device at which
// monotonic time (Seams::MonoSeconds), as a smooth line rather than the
// bursts in which the device asks for sound. A sound server may ask for
// 200 ms at once and then nothing: read raw, the counter jumps in steps and
// anything following it lurches. The device callback feeds every period's
// time and size to a second-order delay-locked loop whose bandwidth is far
// below the burst rate; the published line follows the loop's line without
// ever jumping, so readers only start over when the timing truly changed (a
// new stream, a device that stalled, a counter that jumped). Readers
// extrapolate the latest sample at its rate.
//
// One writer (the device callback, or the thread that opens the stream while
// no callback runs); any number of readers on any thread, lock-free.
#include <atomic>
#include <cstdint>

namespace Platform {

// The loop of F. Adriaensen, "Using a DLL to filter time" (2005), with the
// period counted in frames so that periods of different sizes fit. A sound
// server asks for many buffers at once: callbacks that follow the previous
// one far sooner than its buffer lasts belong to its request, and the loop
// sees each request as one period of all their frames.
//
// A server that asks at a steady pace but hands over whole blocks (5120
// frames mostly, 4096 now and then) puts the requests up to a block off any
// straight line of frames against time; the bandwidth is set well under the
// pace at which that pattern repeats. A request far off the line is held
// until the next one confirms it (a device that stalled moves its timing for
// good; a late wake-up does not), then taken as a step of phase alone.
struct CallbackDll {
    double start = 0.0;       // loop time of the current request
    double frames = 0.0;      // frames of the current request so far
    double secPerFrame = 0.0; // filtered seconds per device frame
    double nominal = 0.0;     // 1 / the stream's rate
    double started = 0.0;     // time the line began: the request after the first
    double lastCall = 0.0;    // time of the last callback
    double lastFrames = 0.0;  // its frames
    double error = 0.0;       // the last request's distance from the prediction, s
    double doneFrames = 0.0;  // frames of the request the last new one completed
    double requestAt = 0.0;   // time of the current request's first callback
    double suspect = 0.0;     // the last held request's distance from the line
    int held = 0;             // requests held in a row
    bool stepped = false;     // the last new request moved the loop's phase by a confirmed step
    int64_t count = 0;        // requests the loop has followed since Reset
    bool running = false;

    static constexpr double kSplitSeconds = 0.025; // a pause within a request, at most
    static constexpr int kMaxHeld = 3;             // requests held in a row before one is taken

    // Forgets everything; rate is the stream's frames per second.
    void Reset(double rate);
    // One callback at host time now handing over `frames` frames; returns
    // true when it began a new request (`error` then holds its distance from
    // the loop's prediction). bandwidth in Hz; a request more than
    // stepSeconds off the line waits for the next to confirm it.
    bool Update(double now, unsigned frames, double bandwidth, double stepSeconds);
};

struct ClockSample {
    int64_t position = 0; // mix frames handed over ...
    double hostTime = 0.0; // ... at this host time
    double rate = 0.0;     // mix frames per host second from there on; 0 while the counter stands
    uint64_t epoch = 0;    // changes when the line may have moved (a new stream, a stall, a jump of the counter)
    int64_t deviceFrames = 0;  // device frames handed over since the stream opened, at hostTime
    double deviceRate = 0.0;   // device frames per host second
};

struct PlayedClock {
    // Tuning, the same for every instance.
    static constexpr double kLockSeconds = 0.5;  // callbacks before the first sample of a stream
    static constexpr double kBandwidthHz = 0.03; // far under the pace of a server's request pattern (0.7 Hz and up)
    static constexpr double kRelockError = 0.5;  // seconds off the prediction: the device stalled
    static constexpr double kStepSeconds = 0.04; // a request this far off the line may be a stall
    static constexpr double kRebaseSeconds = 0.003; // the counter moved this far off the line: readers start over
    static constexpr double kMaxDrift = 0.002;   // a device's rate is this close to nominal
    static constexpr double kSettleSeconds = 2.0; // after locking, the line still jumps to the loop's
    static constexpr double kFollowSeconds = 1.0; // the line closes on the loop's over this long ...
    static constexpr double kMaxSlew = 2e-4;      // ... at this many seconds per second at most
    static constexpr double kMaxLag = 0.015;      // the line this far from the loop's: take the loop's
    static constexpr int kLockRequests = 64;      // requests whose lengths set the line's lead

    // A new stream (or the same one restarted): the loop starts over; the
    // last published sample stays until the new loop has locked. No callback
    // may run meanwhile.
    void Restart(double streamRate, double mixRate);
    // The device callback, after its render: `now` is when it was called,
    // `frames` the device frames it handed over, counterAfter the mix
    // counter once they were rendered.
    void Callback(double now, unsigned frames, int64_t counterAfter);

    // The latest sample; false when none was ever published.
    bool Read(ClockSample* out) const;
    // The counter at host time now, extrapolated from the latest sample.
    bool CounterAt(double now, double* counter, uint64_t* epoch = nullptr) const;
    // The same line in the device frames of the stream open now; false
    // before this stream's loop has locked.
    bool DeviceFramesAt(double now, double* frames) const;
    // Counts the lines published: a reading taken against the line (the
    // server's queue) is stale once this moved on.
    uint64_t Lines() const { return lines_.load(std::memory_order_relaxed); }

    // Writer's state.
    CallbackDll dll;
    double streamRate = 48000.0, mixRate = 48000.0;
    int64_t lastCounter = 0;
    int64_t requestCounter = 0; // the counter before the current request
    int64_t handed = 0; // device frames since Restart
    double lockFrames[kLockRequests] = {}; // lengths of the requests before the lock, device frames
    int lockRequests = 0;
    double lead = 0.0;       // device frames the line stands ahead of the last request's start
    double lockedAt = 0.0;   // host time of this stream's first sample
    bool haveCounter = false;
    bool locked = false;
    ClockSample last;        // the sample published last
    double lastSecPerFrame = 0.0; // its seconds per device frame

private:
    double LockLead() const;
    void Publish(const ClockSample& s);
    std::atomic<uint32_t> seq_{0};
    std::atomic<int64_t> position_{0};
    std::atomic<double> hostTime_{0.0};
    std::atomic<double> rate_{0.0};
    std::atomic<uint64_t> epoch_{0};
    std::atomic<int64_t> deviceFrames_{0};
    std::atomic<double> deviceRate_{0.0};
    std::atomic<bool> streamLocked_{false};
    std::atomic<uint64_t> lines_{0};
};

} // namespace Platform
