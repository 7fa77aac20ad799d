#pragma once
// Generated source files for the region and fade analyses: signals described
// by a function of time, written as 32-bit float WAV so levels are exact.
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace SourceFixtures {

constexpr int kRate = 48000;

// A file of seconds at rate whose channel c at time t is fn(t, c).
inline std::string Write(const std::string& name, double seconds, const std::function<double(double t, int c)>& fn,
                         int channels = 1, int rate = kRate, uint32_t mask = 0)
{
    static const std::string dir = TestEnv::MakeScratchDir("sources");
    WavFixture::Spec s = WavFixture::FloatSpec(channels, rate, (int64_t)std::llround(seconds * rate),
                                               [fn, rate](int64_t f, int c) { return (float)fn((double)f / rate, c); });
    if (mask) {
        s.container = WavFixture::Container::WavEx;
        s.channelMask = mask;
    }
    return WavFixture::WriteChecked(dir + "/" + name + ".wav", s);
}

inline double Tone(double t, double freq = 440.0, double amp = 0.5) { return amp * std::sin(2.0 * M_PI * freq * t); }
inline bool Within(double t, double a, double b) { return t >= a && t < b; }

} // namespace SourceFixtures
