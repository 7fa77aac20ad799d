#pragma once
// The picture output run end to end under a virtual display for a while: the
// test display, a jittered tick driver standing for the monitor's refresh, a
// fake audio counter running a little fast in device-sized bursts, and either
// a real movie through the output's decoder or a ring of blank frames (the
// clock following alone). The presenter's trace is read back into per-refresh
// figures; screenshots of the output read the frame number the movie carries
// in its picture. Shared by the soak test and the soak benchmarks.
//
// The caller has opened a window on an Xvfb display (tests/support/XvfbDisplay.h).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pe { struct State; }

namespace PictureSoak {

// Gives the ring a 24 fps 4:2:0 picture of the given size and frame count and
// `slots` free slots. The caller holds the ring lock.
void SetRingFormat(pe::State& s, int width, int height, int64_t frames, size_t slots);

// A 1920 x 1080 (or, with uhd, 3840 x 2160) H.264 movie at 24 fps whose
// frames carry their index as 16 bands across the picture, least significant
// bit at the left: white for 1, black for 0. Made once per length by the
// ffmpeg tool; empty when it cannot.
std::string FrameIndexMovie(int seconds, bool uhd = false);
// Reads the index from an RGBA screen image whose output window (640 x 360,
// 16:9, so unboxed) sits at the origin; -1 when a band is neither black nor
// white.
int64_t FrameIndexFromScreen(const std::vector<uint8_t>& rgba, int width, int height);

struct Options {
    std::string movie;       // empty: a ring of blank frames, no decoder
    double seconds = 3.0;
    double refreshHz = 60.0;
    double jitter = 0.0005;  // seconds either way
    double ppm = 100.0;      // the counter runs this much fast
    int64_t burst = 512;     // samples per counter step
    unsigned hardwareThreads = 4; // the decoder then runs two threads
    std::vector<double> shotsAt;  // seconds into the run
    std::string shotPrefix;       // PNGs as prefix + "_N.png"
};

struct Shot {
    std::string png;
    int64_t number = -1;  // read from the screen
    bool presented = false; // the refresh on screen during the capture drew that frame
};

struct Result {
    std::string error;          // empty when the run happened
    bool ringDecoded = false;   // the decoder filled the ring
    bool keptUp = false;        // the presenter drew at least 90 % of the refreshes while playing
    int64_t presented = 0, late = 0, seeks = 0, decoded = 0, queued = 0;
    double maxRingWaitMs = 0.0, maxUploadMs = 0.0;
    int64_t running = 0;        // timed refreshes following the clock
    int64_t notExact = 0;       // of those, refreshes that did not show the wanted frame
    int64_t indexOff = 0;       // of those, refreshes whose index stepped back or strayed from the media time
    std::vector<double> syncError;  // per clock refresh: media time - the fake audio's time (s)
    std::vector<double> frameError; // per clock refresh: frame shown's time - the fake audio's time (s)
    std::vector<double> lags;       // presented - aimed at (s)
    double presentLatency = 0.0;
    int ringMin = 1 << 30, ringMax = 0;
    std::vector<Shot> shots;
    // CPU seconds of the output's threads over the run, by thread name.
    std::vector<std::pair<std::string, double>> cpu;
};

Result Run(const Options& options);

// The value at fraction q (0..1) of the sorted absolute values.
double Quantile(std::vector<double> values, double q, bool absolute = true);

} // namespace PictureSoak
