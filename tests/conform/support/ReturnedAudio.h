#pragma once
// Audio for the reconform matching tests: shaped noise made in code, written
// by the delivery's own WAV writer (24-bit mono) and read back as the planner
// reads it, first channel at full scale 2^31.
#include <cstdint>
#include <string>
#include <vector>

namespace ReturnedAudio {

// Deterministic white noise in [-1, 1).
std::vector<float> Noise(int64_t count, uint64_t seed);
// Bursts of noise under raised-cosine envelopes, a bed of quiet noise
// between them so no stretch is digital silence.
std::vector<float> Bursts(int64_t count, uint64_t seed, int64_t burst = 9600, int64_t gap = 2400);
// Zero-phase low-pass (a symmetric three-tap kernel, -6 dB at Nyquist)
// times gain.
std::vector<float> LowPass(const std::vector<float>& in, float gain);

// Writes path through the delivery writer; false when it failed.
bool Write(const std::string& path, const std::vector<float>& samples, int rate = 48000);
// The first channel as the planner compares it; empty when unreadable.
std::vector<int32_t> Read(const std::string& path, int* rate = nullptr);
// Written and read back in one step, under dir.
std::vector<int32_t> Quantised(const std::string& dir, const std::string& name, const std::vector<float>& samples,
                               int rate = 48000);

} // namespace ReturnedAudio
