#pragma once
// What a PulseAudio sink really played, and when: the output renders a
// click train whose every click names the counter value it stands at, a
// record stream on the sink's monitor source takes the clicks back, and the
// server's timing of that record stream says at what monotonic time each
// recorded sample was heard. Tests and benches read off it, for any moment,
// which counter value the listener heard.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace ClickTrain {

// One click every kPeriod counter values (a 24 fps frame at 48 kHz): a
// marker sample of 1.0 at the counter value, then its index (counter /
// kPeriod, 16 bits, highest first) as 0.25 or 0.75 samples, silence else.
constexpr int64_t kPeriod = 2000;
constexpr int kCodeBits = 16;

// The train's samples for counter values counter .. counter + n - 1, into
// both channels.
void Render(float* left, float* right, int n, int64_t counter);

} // namespace ClickTrain

// A record stream on a source of the server PULSE_RUNTIME_PATH names (the
// private one's monitor), on its own libpulse thread.
struct PulseMonitor {
    // The first sample of a chunk read: its index in the recording and the
    // monotonic second the server's timing says it was heard.
    struct Timing {
        int64_t index = 0;
        double heard = 0.0;
    };
    // A click found in the recording: the counter value it names and the
    // monotonic second it was heard (through the fitted timing line).
    struct Click {
        int64_t counter = 0;
        double heard = 0.0;
    };

    std::string error;

    PulseMonitor() = default;
    ~PulseMonitor();
    PulseMonitor(const PulseMonitor&) = delete;
    PulseMonitor& operator=(const PulseMonitor&) = delete;

    // Starts recording `source` (48 kHz stereo float, chunks of about 10 ms).
    // False with `error` set when the server does not take the stream.
    bool Start(const std::string& source, double timeoutSeconds = 5.0);
    // Stops the stream and its thread; the recording stays for the calls below.
    void Stop();
    // Samples recorded so far (any thread).
    int64_t Recorded() const { return recorded_.load(); }

    // After Stop: the clicks of the recording with their heard times, in
    // recording order, from a straight line fitted through the chunk
    // timings (readings more than 3 ms off it left out). `fitRms` gets the
    // remaining readings' spread about the line, in seconds.
    std::vector<Click> Clicks(double* fitRms = nullptr) const;
    const std::vector<Timing>& Timings() const { return timings_; }

    // Called on the libpulse thread.
    void OnRead(pa_stream* s, size_t bytes);
    void OnState(pa_stream* s);

private:
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::vector<int16_t> left_; // the left channel, as 16-bit samples
    std::vector<Timing> timings_;
    int64_t nextIndex_ = 0;
    std::atomic<int64_t> recorded_{0};
    std::atomic<int> state_{0}; // 0 connecting, 1 ready, -1 failed
};

// The counter value heard at monotonic second t: interpolated between the
// clicks heard on either side. False outside the clicks or across a gap of
// more than two periods (a click lost).
bool HeardCounterAt(const std::vector<PulseMonitor::Click>& clicks, double t, double* counter);
// The monotonic second at which the counter value `counter` was heard: the
// inverse of HeardCounterAt, with the same limits.
bool HeardTimeOf(const std::vector<PulseMonitor::Click>& clicks, double counter, double* t);
