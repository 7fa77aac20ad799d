#pragma once
// Which value of the mix's sample counter is handed to the device at which
// monotonic time (Seams::MonoSeconds), as a smooth line rather than the
// bursts in which the device asks for sound. A sound server may ask for
// 200 ms at once and then nothing: read raw, the counter jumps in steps and
// anything following it lurches. The device callback feeds every period's
// time and size to a second-order delay-locked loop whose bandwidth is far
// below the burst rate; the loop's time of each period, with the counter the
// callback left behind, is the published sample. Readers extrapolate it at
// the published rate.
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
struct CallbackDll {
    double start = 0.0;       // loop time of the current request
    double frames = 0.0;      // frames of the current request so far
    double secPerFrame = 0.0; // filtered seconds per device frame
    double nominal = 0.0;     // 1 / the stream's rate
    double started = 0.0;     // time of the first callback
    double lastCall = 0.0;    // time of the last callback
    double lastFrames = 0.0;  // its frames
    double error = 0.0;       // the last request's distance from the prediction, s
    double doneStart = 0.0;   // loop time of the request the last new one completed
    bool running = false;

    // Forgets everything; rate is the stream's frames per second.
    void Reset(double rate);
    // One callback at host time now handing over `frames` frames; returns
    // true when it began a new request (`error` then holds its distance from
    // the loop's prediction). bandwidth in Hz.
    bool Update(double now, unsigned frames, double bandwidth);
};

struct ClockSample {
    int64_t position = 0; // mix frames handed over ...
    double hostTime = 0.0; // ... at this host time
    double rate = 0.0;     // mix frames per host second from there on; 0 while the counter stands
    uint64_t epoch = 0;    // changes when the line may have moved (a new stream, a re-lock)
    int64_t deviceFrames = 0;  // device frames handed over since the stream opened, at hostTime
    double deviceRate = 0.0;   // device frames per host second
};

struct PlayedClock {
    // Tuning, the same for every instance.
    static constexpr double kLockSeconds = 0.5;  // callbacks before the first sample of a stream
    static constexpr double kWideHz = 1.5;       // bandwidth while locking
    static constexpr double kNarrowHz = 0.25;    // bandwidth once locked (bursts come at 5 Hz and up)
    static constexpr double kNarrowAfter = 1.0;  // seconds of callbacks before the loop is fully narrow
    static constexpr double kRelockError = 0.5;  // seconds off the prediction: the device stalled
    static constexpr double kRebaseSeconds = 0.003; // the line moved this far: readers start over on it
    static constexpr double kMaxDrift = 0.002;   // a device's rate is this close to nominal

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

    // Writer's state.
    CallbackDll dll;
    double streamRate = 48000.0, mixRate = 48000.0;
    int64_t lastCounter = 0;
    int64_t requestCounter = 0; // the counter before the current request
    int64_t handed = 0; // device frames since Restart
    bool haveCounter = false;
    bool locked = false;
    ClockSample anchor; // the sample the current epoch began with

private:
    void Publish(const ClockSample& s);
    std::atomic<uint32_t> seq_{0};
    std::atomic<int64_t> position_{0};
    std::atomic<double> hostTime_{0.0};
    std::atomic<double> rate_{0.0};
    std::atomic<uint64_t> epoch_{0};
    std::atomic<int64_t> deviceFrames_{0};
    std::atomic<double> deviceRate_{0.0};
    std::atomic<bool> streamLocked_{false};
};

} // namespace Platform
