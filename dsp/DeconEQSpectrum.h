#pragma once
// Third-octave spectrum of a block over time, for the masking-reduction EQ: 31
// band levels per frame and one tonality figure per band. Measured
// incrementally (pieces of any size) so a streamed source costs about one FFT
// window of memory per channel. A Spectrum is immutable once made and shared
// by reference.
#include "dsp/DeconEQ.h"

#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

struct kiss_fftr_state;

namespace DeconEQ {

constexpr float kNoLevel = -200.0f;   // a band with nothing in it

// Measurement runs only while this is on. Off at start-up; the preference
// loader sets it off again and nothing turns it on.
extern std::atomic<bool> g_measureSpectra;

struct Spectrum {
    float hop = 0.1f;                   // seconds between frames: 0.1, 0.25 or 1
    int32_t frames = 0;
    std::vector<float> levels;          // frames x 31 dB, frame by frame; -200 = nothing
    float tonality[kBandCount] = {}; // 0 noise-like .. 1 tonal, over the whole block

    float Level(int frame, int band) const { return levels[(size_t)frame * kBandCount + band]; }
};

struct BandBin {
    int32_t bin = 0;
    float weight = 0.0f;
};

// One measurement: Begin, then feed (Feed, or append to channelBuffers and
// bufferEnd yourself) and Drain(false) any number of times, then Finish. The
// caller feeds samples from index bufferEnd on (after Begin that is
// max(0, bufferStart): a resumed measurement skips the audio it already knows).
struct Measurer {
    bool valid = false;
    int32_t channels = 0;
    int32_t rate = 0;
    int32_t hopFrames = 0;
    int32_t fftSize = 0;
    int32_t bins = 0;
    int32_t frameCount = 0;
    int32_t resumeFrames = 0;
    int32_t nextFrame = 0;
    int64_t totalFrames = 0;
    int64_t bufferStart = 0;
    int64_t bufferEnd = 0;
    float hopSeconds = 0.1f;
    double powerScale = 0.0;
    std::vector<float> window;
    std::vector<float> fftInput;
    std::vector<float> levels;
    std::vector<BandBin> bandBins[kBandCount];
    std::vector<std::vector<float>> channelBuffers;
    std::vector<std::complex<float>> fftOutput;
    std::vector<double> power;
    double tonalSum[kBandCount] = {};
    double powerSum[kBandCount] = {};
    kiss_fftr_state* fft = nullptr;

    Measurer() = default;
    Measurer(const Measurer&) = delete;
    Measurer& operator=(const Measurer&) = delete;
    ~Measurer();

    // False (and invalid) for a rate outside 8000..768000, channels outside
    // 1..64, no frames, too many frames or a failed allocation.
    bool Begin(int channels, int64_t frames, int rate, int resumeFrames);
    // Appends n samples of every channel and drains what is complete.
    void Feed(const float* const* samples, int64_t n);
    void Drain(bool final);
    void Compute(int frame, int64_t windowStart);
    // Out is the empty spectrum on failure: nothing begun, or a resume without
    // a previous spectrum of the same hop.
    bool Finish(Spectrum& out, const Spectrum* previous);

    int64_t WindowStart(int frame) const { return (int64_t)frame * hopFrames + hopFrames / 2 - fftSize / 2; }

private:
    void Release();
    void DropBefore(int64_t sample);
};

// Measures whole channel buffers (n samples each) in pieces of 65 536.
bool MeasureChannels(const float* const* samples, int channels, int64_t n, int rate, Spectrum& out);

// The compact stored form: hop (0 = none), levels and tonality in hundredths,
// int16 each.
struct SpectrumCompact {
    float hop = 0.0f;
    std::vector<int16_t> levels;
    std::vector<int16_t> tonality;
};

int16_t CompactValue(float v);
void SpectrumToCompact(const Spectrum* spectrum, SpectrumCompact& out);
// Null for anything inconsistent: hop not above 0, no levels, a level count
// not a multiple of 31, or a tonality list that is not exactly 31 long.
std::shared_ptr<Spectrum> SpectrumFromCompact(float hop, const int16_t* levels, size_t levelCount,
                                              const int16_t* tonality, size_t tonalityCount);

} // namespace DeconEQ
