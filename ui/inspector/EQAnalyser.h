#pragma once
// The live third-octave spectrum behind the EQ curve: reads the newest
// samples of the mixer's EQ tap, runs a real FFT per channel, sums the bins
// into 31 bands and smooths them like a meter. UI thread only; the audio side
// writes the rings and publishes the write count, this side only reads.
#include <cstdint>
#include <vector>

struct kiss_fftr_state;

namespace EQAnalyser {

constexpr int kBands = 31;
constexpr float kFloorDb = -100.0f;
constexpr double kHoldSeconds = 0.3;
constexpr float kFallDbPerSecond = 36.0f;

// What the analyser sees of the tap: frames written so far and the two rings
// of `size` floats (a power of two) indexed by the count modulo size.
struct TapView
{
    int64_t count = 0;
    const float* left = nullptr;
    const float* right = nullptr;
    int size = 0;
};

struct BinWeight
{
    int bin = 0;
    float weight = 0.0f;
};

struct Analyzer
{
    int event = -1;
    int n = 0;
    int rate = 0;
    int64_t readPos = 0;
    double lastSignal = -1e9;
    float levels[kBands];
    kiss_fftr_state* plan = nullptr;
    std::vector<float> left, right, window, scratch;
    std::vector<float> spectrum; // N/2 + 1 complex values, interleaved
    std::vector<double> power;
    std::vector<BinWeight> bandBins[kBands];
    double norm = 0.0;
    int fftRuns = 0; // FFTs run by the last Analyse (a silent channel runs none)

    Analyzer();
    ~Analyzer();
    Analyzer(const Analyzer&) = delete;
    Analyzer& operator=(const Analyzer&) = delete;
};

// FFT size for a rate: 4096 up to 64 kHz, 8192 above, 0 below 8 kHz.
int SizeForRate(int rate);
// Centre of band j, 10^(1.3 + j/10) Hz.
double BandCentre(int j);
// Rebuilds the plan, window and band-bin table when N or the rate changed;
// false when the rate is too low or the plan cannot be made.
bool Prepare(Analyzer& a, int rate);
void ResetLevels(Analyzer& a);
// Takes `event` as the analysed event: a new one resets the levels and skips
// every sample written before now.
void Claim(Analyzer& a, int event, int64_t tapCount);
// Analyses the newest N samples when the tap moved on by a whole window.
// Writes the band levels in dB to measured; true when there was new data.
bool Analyse(Analyzer& a, const TapView& tap, double now, float measured[kBands]);
// Meter ballistics; returns true while any level is above the floor (the
// caller keeps frames coming).
bool Ballistics(float levels[kBands], const float measured[kBands], bool fresh, double lastSignal, double dt,
                double now);
// Frequency to a sound weight 0..1 (20 Hz 0.1 .. 6 kHz 0.9); NaN gives 0.
float WeightOfHz(float hz);

} // namespace EQAnalyser
