// Re-enumerating the output devices, as the Settings tab's device combo does
// when it opens and every 3 s while it stays open: over the scripted back end
// (the list handling alone) and over RtAudio's PulseAudio API on a private
// null sink, where the library probes each device.
#include "audio/output/AudioOutput.h"
#include "platform/FakeAudioBackend.h"

#include "tests/support/PrivatePulse.h"

#include <benchmark/benchmark.h>

#include <string>

static void BM_DeviceRefreshFake(benchmark::State& state)
{
    auto fake = std::make_unique<Platform::FakeAudioBackend>();
    for (int i = 0; i < (int)state.range(0); i++) {
        Platform::FakeAudioBackend::Device d;
        d.id = (unsigned)i;
        d.info.name = i % 4 == 0 ? std::string("USB Audio") : "Output " + std::to_string(i);
        d.info.outputChannels = 2 + 2 * (i % 8);
        d.info.sampleRates = {44100, 48000, 96000};
        fake->devices.push_back(d);
    }
    AudioOutput out;
    out.rt = std::move(fake);
    for (auto _ : state) {
        out.RefreshDevices();
        benchmark::DoNotOptimize(out.devices.data());
    }
    state.counters["devices"] = (double)out.devices.size();
    out.rt.reset();
}
BENCHMARK(BM_DeviceRefreshFake)->Arg(4)->Arg(32)->Unit(benchmark::kMicrosecond);

static void BM_DeviceRefreshPulse(benchmark::State& state)
{
    PrivatePulse pulse;
    if (!pulse.skip.empty()) {
        state.SkipWithError(pulse.skip.c_str());
        return;
    }
    AudioOutput out;
    out.CreateApi(Platform::kApiPulse);
    if (!out.rt) {
        state.SkipWithError("RtAudio has no PulseAudio API here");
        return;
    }
    for (auto _ : state) {
        out.RefreshDevices();
        benchmark::DoNotOptimize(out.devices.data());
    }
    state.counters["devices"] = (double)out.devices.size();
    out.DestroyApi();
}
BENCHMARK(BM_DeviceRefreshPulse)->Unit(benchmark::kMillisecond)->Iterations(20);
