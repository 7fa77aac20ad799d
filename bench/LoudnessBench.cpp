#include "dsp/LUFSMeter.h"

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

// Integrated loudness of 48 kHz stereo, ten minutes and two hours, beside
// libebur128 on the same samples. Items are frames: compare ns per frame.
//
// Two hours of stereo float is 2.8 GB. The long case maps the same ten
// minutes twelve times in a row into one address range, so the meter reads
// two hours of contiguous samples while the machine holds ten minutes.

namespace {

constexpr int kRate = 48000;
constexpr int64_t kTenMinutes = (int64_t)kRate * 600; // 115.2 MB per channel, a whole number of pages
constexpr int kRepeats = 12;

void Fill(float* out, int64_t n, uint32_t seed)
{
    for (int64_t i = 0; i < n; i++) {
        seed = seed * 1664525u + 1013904223u;
        const double env = 0.3 + 0.25 * std::sin((double)i * 2e-5);
        out[i] = (float)(env * ((seed >> 8) / 16777216.0 - 0.5));
    }
}

struct Source
{
    const float* channel[2] = {nullptr, nullptr};
    int64_t frames = 0;
};

// Ten minutes, or the same ten minutes mapped kRepeats times; built once.
const Source& Input(bool twoHours)
{
    static Source s_short, s_long;
    static std::vector<float> s_data[2];
    if (s_data[0].empty())
        for (int c = 0; c < 2; c++) {
            s_data[c].resize((size_t)kTenMinutes);
            Fill(s_data[c].data(), kTenMinutes, 11 + c);
            s_short.channel[c] = s_data[c].data();
        }
    s_short.frames = kTenMinutes;
    if (twoHours && !s_long.frames) {
        const size_t bytes = (size_t)kTenMinutes * sizeof(float);
        for (int c = 0; c < 2; c++) {
            const int fd = memfd_create("loudness-bench", 0);
            if (fd < 0 || ftruncate(fd, (off_t)bytes) != 0)
                return s_short;
            void* one = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            char* range = (char*)mmap(nullptr, bytes * kRepeats, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (one == MAP_FAILED || range == MAP_FAILED)
                return s_short;
            std::memcpy(one, s_data[c].data(), bytes);
            munmap(one, bytes);
            for (int k = 0; k < kRepeats; k++)
                if (mmap(range + bytes * k, bytes, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED)
                    return s_short;
            close(fd);
            s_long.channel[c] = (const float*)range;
        }
        s_long.frames = kTenMinutes * kRepeats;
    }
    return twoHours ? s_long : s_short;
}

void Ours(benchmark::State& state, bool twoHours)
{
    const Source& in = Input(twoHours);
    if (twoHours && in.frames != kTenMinutes * kRepeats) {
        state.SkipWithError("could not map two hours");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(LUFSMeter::Measure(in.channel[0], in.channel[1], (int)in.frames, kRate));
    state.SetItemsProcessed(state.iterations() * in.frames);
}

// libebur128 takes interleaved frames: the ten minutes are interleaved once
// and fed kRepeats times for two hours.
void Ebur128(benchmark::State& state, bool twoHours)
{
    const Source& in = Input(false);
    std::vector<float> inter((size_t)in.frames * 2);
    for (int64_t i = 0; i < in.frames; i++)
        inter[2 * (size_t)i] = in.channel[0][i], inter[2 * (size_t)i + 1] = in.channel[1][i];
    const int repeats = twoHours ? kRepeats : 1;
    for (auto _ : state) {
        ebur128_state* st = ebur128_init(2, kRate, EBUR128_MODE_I);
        for (int k = 0; k < repeats; k++)
            ebur128_add_frames_float(st, inter.data(), (size_t)in.frames);
        double out = 0.0;
        ebur128_loudness_global(st, &out);
        benchmark::DoNotOptimize(out);
        ebur128_destroy(&st);
    }
    state.SetItemsProcessed(state.iterations() * in.frames * repeats);
}

} // namespace

static void BM_LUFSMeter_10min_stereo(benchmark::State& s) { Ours(s, false); }
static void BM_Ebur128_10min_stereo(benchmark::State& s) { Ebur128(s, false); }
static void BM_LUFSMeter_2h_stereo(benchmark::State& s) { Ours(s, true); }
static void BM_Ebur128_2h_stereo(benchmark::State& s) { Ebur128(s, true); }
BENCHMARK(BM_LUFSMeter_10min_stereo)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Ebur128_10min_stereo)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LUFSMeter_2h_stereo)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Ebur128_2h_stereo)->Unit(benchmark::kMillisecond)->Iterations(1);
