#pragma once
// The picture output engine's one record and its internal operations. The PE_
// functions (picture/PictureOutput.h) are the interface; this header is for
// the engine's own files (the decoder ring and presenter build on it) and for
// tests.
#include "picture/PictureOutput.h"
#include "picture/PictureOutputRing.h"
#include "picture/PictureOutputSource.h"
#include "platform/PlayedClock.h"
#include "platform/Worker.h"

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace pe {

// The reserved id of the test display: "TWTestWI" as eight bytes, most significant first.
inline constexpr uint64_t kTestDisplayId = 0x5457546573745749ull;
// The environment switch that adds the test display (a 640 x 360 window on
// the only monitor, so the output runs under a virtual display).
inline constexpr const char* kTestDisplayEnv = "TW_PICTURE_TEST_DISPLAY";
// The environment switch naming a trace file (one line per engine event).
inline constexpr const char* kTraceEnv = "TW_PICTURE_TRACE";

struct State {
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    bool mainWindowWatched = false; // main thread
    const std::atomic<int64_t>* clock = nullptr; // set once at launch
    // The output device's smoothed counter, preferred to `clock` once it
    // has a sample; set once at launch.
    std::atomic<const Platform::PlayedClock*> played{nullptr};
    std::atomic<bool> displayChanged{true};

    std::mutex transportLock;
    PictureTransport transport;     // transportLock
    bool transportValid = false;    // transportLock

    std::mutex clockLock;
    ClockSample clockSample;        // clockLock

    // The presenter writes, the decoder reads, once per refresh or pass.
    std::atomic<double> targetTime{0.0};
    std::atomic<bool> targetPlaying{false};

    std::mutex statusLock;
    PictureStatus status;           // statusLock; its counter slots stay 0
    bool statusPinned = false;      // statusLock; PE_SetStatus: report `shown` as stored
    std::atomic<uint64_t> counters[(int)PictureCounter::COUNT] = {};

    // The output (main thread): the window layer holds the window, contexts
    // and GL objects; `device` says they are up.
    bool device = false;
    bool window = false;
    uint64_t displayId = 0;
    int32_t drawableWidth = 0, drawableHeight = 0;
    double refreshHz = 60.0;
    PictureDisplay display;         // the record shown

    // The refresh follower standing in for a display link: a thread ticking
    // at the display's rate (no vsync reaches us here).
    Worker linkThread{"picture refresh"};
    std::atomic<bool> linkRunning{false};
    std::mutex linkLock;
    std::condition_variable linkCond;
    uint64_t linkTicks = 0;         // linkLock
    double linkOutputTime = 0.0;    // linkLock
    double linkPeriod = 0.0;        // linkLock

    Worker presenterThread{"picture presenter"};
    std::mutex presentLock;
    std::vector<double> presentLags; // presentLock
    std::atomic<double> presentLatency{0.0};

    // The decoder ring
    std::mutex ringLock;
    SourceFormat format;            // ringLock: the format of the frames in the ring
    bool formatValid = false;       // ringLock: `format` is published
    std::vector<Slot> slots;        // ringLock
    double shownTime = -1.0;        // ringLock: movie time of the slot shown, -1 none
    uint64_t ringGeneration = 0;    // ringLock: bumped by every rebuild

    Worker decoderThread{"picture decoder"};
    std::string moviePath;          // main thread
    std::atomic<bool> restartDecoder{false};
    std::atomic<int64_t> decoderStarts{0}; // runs started (tests)

    Worker samplerThread{"picture sampler"};

    // The presenter and sampler
    std::atomic<int32_t> tickSource{0};     // the refresh follower's TickSource
    std::atomic<bool> swapPaced{false};     // the presenter's swaps wait for the retrace
    std::atomic<double> lastSwapTick{0.0};  // host seconds of the last refresh a swap reported

    std::mutex traceLock;
    FILE* traceFile = nullptr;      // traceLock
};

State& S();
// Host seconds: the monotonic clock.
double HostSec();

// Main thread. Stops and joins the decoder and empties the ring.
void StopDecoder();
// Main thread. Starts the decoder when a movie is set, the output is up and
// no decoder runs.
void StartDecoderIfReady();
// The status's error text (at most 159 bytes).
void SetError(const char* message);
// One trace line when a trace file is open.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Opens the trace file named by TW_PICTURE_TRACE, if set and none is open.
void OpenTraceFromEnvironment();

// Raises a maximum statistic (a double in its bits) while the new value is larger.
void RaiseCounterMax(PictureCounter counter, double value);
void AddCounter(PictureCounter counter, int64_t n);

// The display id of a monitor's identity text (its name and position):
// FNV-1a, never 0 and never the test display's id.
uint64_t DisplayIdFromIdentity(const std::string& identity);
// The id rule applied to a hash: 0 and the test display's id move up by one.
uint64_t DisplayIdFromHash(uint64_t hash);
// Fills display records from the monitors now, the test display last when
// its switch is set; the count filled.
int EnumerateScreens(PictureDisplay* displays, int capacity);

// The threads' bodies; each returns when its stop flag (the Worker's cancel)
// is raised. The decoder is picture/PictureOutputDecoder.h's; the presenter's
// and sampler's are in picture/PictureOutputPresenter.h.
void DecoderMain(const std::string& path, int32_t quality);

// Tests: draws one frame into the output window (letterboxed as the
// presenter would) and shows it, on the calling (main) thread. Planes are
// tightly packed rows of the format's plane sizes, 1 or 2 bytes per sample.
bool PresentFrameForTests(const SourceFormat& format, const void* const planes[3], int32_t quality);
// Tests: replaces the fragment shader's text (null restores it).
extern const char* g_fragmentShaderForTests;

} // namespace pe
