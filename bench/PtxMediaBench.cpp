// Audio files and sub-clips added to a builder session, as the Pro Tools
// writer does for a large delivery: each operation copies the session for its
// all-or-nothing guard and runs one splice set over the whole file, so its
// cost grows with the session. The Whole cases add 2,000 files then 2,000
// sub-clips from a parts-only start; the Grow cases time 100 more operations
// on a session that already holds range(0) files or clips, to show the growth.
// Measured on the 8-core CI machine under load: 1.3 ms per operation over the
// whole 4,000, growing linearly with the session (0.04 ms per file at 1 KB,
// 0.43 ms at 870 KB). Goal to calibrate: under a millisecond per operation at
// 2,000 files.
#include "export/protools/PtxAudioFile.h"
#include "export/protools/PtxFile.h"
#include "export/protools/PtxSubClip.h"
#include "tests/support/PtxBuilder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// 2,100 mono 24-bit 48 kHz WAV headers with a UMID in bext; the audio is
// only claimed by the data chunk's size, never written.
const std::vector<std::string>& PtxBenchWavs()
{
    static std::vector<std::string> s_paths;
    if (!s_paths.empty())
        return s_paths;
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("tw-ptx-media-bench-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    std::vector<uint8_t> b;
    auto le = [&](uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            b.push_back((uint8_t)(v >> (8 * i)));
    };
    auto tag = [&](const char* t) {
        for (int i = 0; i < 4; i++)
            b.push_back((uint8_t)t[i]);
    };
    for (int i = 0; i < 2100; i++) {
        b.clear();
        tag("RIFF");
        le(0, 4);
        tag("WAVE");
        tag("fmt ");
        le(16, 4);
        le(1, 2), le(1, 2), le(48000, 4), le(144000, 4), le(3, 2), le(24, 2);
        tag("bext");
        le(602, 4);
        std::vector<uint8_t> bext(602, 0x20);
        const std::vector<uint8_t> umid = PtxBuild::Umid((uint32_t)i + 10);
        std::copy(umid.begin(), umid.end(), bext.begin() + 348);
        for (uint8_t v : bext)
            b.push_back(v);
        tag("data");
        le(3u * (48000u + (uint32_t)i), 4);
        const std::string path = dir + "/clip " + std::to_string(i) + ".wav";
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f)
            return s_paths;
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
        s_paths.push_back(path);
    }
    return s_paths;
}

struct PtxBenchStart {
    Ptx::File parts, session;
    Ptx::Location place;
};

PtxBenchStart PtxBenchEmpty()
{
    PtxBenchStart s;
    s.parts.LoadBytes(PtxBuild::Build(PtxBuild::PartsTemplate()).scrambled);
    PtxBuild::MediaDesc empty;
    s.session.LoadBytes(PtxBuild::Build(PtxBuild::MediaSession(empty)).scrambled);
    s.place.volume = s.place.volumeName = "Work";
    s.place.mountPath = "/mnt/work";
    s.place.folders = {"Projects", "Reel 1"};
    s.place.volumeDate = 0xD0D1D2D3;
    return s;
}

bool PtxBenchAddFiles(PtxBenchStart& s, size_t from, size_t to, std::mt19937& rng, benchmark::State& state)
{
    const std::vector<std::string>& wavs = PtxBenchWavs();
    uint32_t clip = 0;
    for (size_t i = from; i < to; i++)
        if (!Ptx::AddAudioFile(s.session, wavs[i], rng, clip, nullptr, &s.parts, &s.place, true)) {
            state.SkipWithError(s.session.error.c_str());
            return false;
        }
    return true;
}

bool PtxBenchAddSubClips(PtxBenchStart& s, size_t from, size_t to, size_t files, std::mt19937& rng,
                         benchmark::State& state)
{
    uint32_t clip = 0;
    for (size_t i = from; i < to; i++)
        if (!Ptx::AddSubClip(s.session, (uint32_t)(i % files), 100 + i, 4800 + i, "Cue " + std::to_string(i), rng,
                             clip, nullptr, &s.parts)) {
            state.SkipWithError(s.session.error.c_str());
            return false;
        }
    return true;
}

void BM_PtxWhole2000FilesThenSubClips(benchmark::State& state)
{
    PtxBenchWavs();
    const PtxBenchStart start = PtxBenchEmpty();
    PtxBenchStart s;
    std::mt19937 rng(2000);
    for (auto _ : state) {
        state.PauseTiming();
        s = start;
        state.ResumeTiming();
        if (!PtxBenchAddFiles(s, 0, 2000, rng, state) || !PtxBenchAddSubClips(s, 0, 2000, 2000, rng, state))
            break;
    }
    state.counters["s/op"] =
        benchmark::Counter(4000, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["KB"] = (double)s.session.bytes.size() / 1e3;
}
BENCHMARK(BM_PtxWhole2000FilesThenSubClips)->Iterations(1)->Unit(benchmark::kMillisecond);

// 100 files added to a session of range(0) files.
void BM_PtxGrowFiles(benchmark::State& state)
{
    const size_t n = (size_t)state.range(0);
    PtxBenchStart start = PtxBenchEmpty();
    std::mt19937 rng(7);
    if (!PtxBenchAddFiles(start, 0, n, rng, state))
        return;
    PtxBenchStart s;
    for (auto _ : state) {
        state.PauseTiming();
        s = start;
        state.ResumeTiming();
        if (!PtxBenchAddFiles(s, n, n + 100, rng, state))
            break;
    }
    state.counters["s/op"] =
        benchmark::Counter(100, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["KB"] = (double)start.session.bytes.size() / 1e3;
}
BENCHMARK(BM_PtxGrowFiles)->Arg(1)->Arg(500)->Arg(1000)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond);

// 100 sub-clips added to a session of 100 files and range(0) sub-clips.
void BM_PtxGrowSubClips(benchmark::State& state)
{
    const size_t n = (size_t)state.range(0);
    PtxBenchStart start = PtxBenchEmpty();
    std::mt19937 rng(8);
    if (!PtxBenchAddFiles(start, 0, 100, rng, state) || !PtxBenchAddSubClips(start, 0, n, 100, rng, state))
        return;
    PtxBenchStart s;
    for (auto _ : state) {
        state.PauseTiming();
        s = start;
        state.ResumeTiming();
        if (!PtxBenchAddSubClips(s, n, n + 100, 100, rng, state))
            break;
    }
    state.counters["s/op"] =
        benchmark::Counter(100, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["KB"] = (double)start.session.bytes.size() / 1e3;
}
BENCHMARK(BM_PtxGrowSubClips)->Arg(0)->Arg(500)->Arg(1000)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
