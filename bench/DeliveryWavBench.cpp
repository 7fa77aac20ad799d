// Write throughput of delivered files beside dd writing the same bytes of
// zeros into the same folder (4 MiB blocks, conv=fdatasync) in the same run:
// a 10-minute stereo file, an eight-channel file of the same size, the
// multichannel finaliser and a never-clip rescale. Counters: MB/s and the
// ratio to dd (goal: the write at half of dd or better).
#include "export/DeliveryWav.h"
#include "export/NeverClip.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string DeliveryBenchDir()
{
    static std::string s_dir = [] {
        char tmpl[] = "/tmp/tw-bench-delivery-XXXXXX";
        const char* d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return s_dir;
}

// Seconds dd takes to write bytes of zeros (rounded up to 4 MiB blocks).
double DeliveryBenchDd(uint64_t bytes)
{
    const std::string path = DeliveryBenchDir() + "/dd.bin";
    const uint64_t blocks = (bytes + (4u << 20) - 1) / (4u << 20);
    const std::string cmd = "dd if=/dev/zero of='" + path + "' bs=4M count=" + std::to_string(blocks) +
                            " conv=fdatasync status=none";
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    unlink(path.c_str());
    return rc == 0 ? s * (double)bytes / (double)(blocks * (4u << 20)) : NAN;
}

std::vector<std::vector<float>> DeliveryBenchAudio(int channels, int64_t frames)
{
    std::vector<std::vector<float>> ch(channels, std::vector<float>((size_t)frames));
    for (int c = 0; c < channels; c++)
        for (int64_t i = 0; i < frames; i++)
            ch[c][i] = 0.5f * std::sin(0.001f * (float)(i % 100000) * (float)(c + 1));
    return ch;
}

void DeliveryBenchReport(benchmark::State& state, uint64_t bytes, double seconds)
{
    const double dd = DeliveryBenchDd(bytes);
    state.counters["MB/s"] = (double)bytes / 1e6 / seconds;
    state.counters["dd MB/s"] = (double)bytes / 1e6 / dd;
    state.counters["ratio to dd"] = dd / seconds;
}

// 10 minutes of stereo at 48 kHz: 172.8 MB.
void BM_DeliveryWriteStereo(benchmark::State& state)
{
    const int64_t frames = 48000LL * 600;
    const auto audio = DeliveryBenchAudio(2, frames);
    const std::string path = DeliveryBenchDir() + "/stereo.wav";
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(
            WriteBWFStereo(path, audio[0].data(), audio[1].data(), frames, 48000, 0.0, nullptr, nullptr));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);
    }
    DeliveryBenchReport(state, (uint64_t)frames * 6, seconds);
    unlink(path.c_str());
}
BENCHMARK(BM_DeliveryWriteStereo)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// Eight channels of the same byte count (2.5 minutes), so the float input
// stays under 200 MB.
void BM_DeliveryWriteEightChannels(benchmark::State& state)
{
    const int64_t frames = 48000LL * 150;
    const auto audio = DeliveryBenchAudio(8, frames);
    const std::string path = DeliveryBenchDir() + "/eight.wav";
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(WriteBWFMulti(path, audio, 1599, 48000, 0.0, nullptr, false, true, nullptr));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);
    }
    DeliveryBenchReport(state, (uint64_t)frames * 24, seconds);
    unlink(path.c_str());
}
BENCHMARK(BM_DeliveryWriteEightChannels)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The finaliser and a rescale over the eight-channel file.
void BM_DeliveryFinaliseAndRescale(benchmark::State& state)
{
    const int64_t frames = 48000LL * 150;
    const std::string path = DeliveryBenchDir() + "/fin.wav";
    {
        const auto audio = DeliveryBenchAudio(8, frames);
        WriteBWFMulti(path, audio, 1599, 48000, 0.0, nullptr, false, true, nullptr);
    }
    const bool rescale = state.range(0) == 1;
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(rescale ? ExportRescaleWav(path, 0.9) : FinalizeMultichannelWav(path, 1599));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);
    }
    state.SetLabel(rescale ? "rescale" : "finalise");
    DeliveryBenchReport(state, (uint64_t)frames * 24, seconds);
    unlink(path.c_str());
}
BENCHMARK(BM_DeliveryFinaliseAndRescale)->Arg(0)->Arg(1)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
