#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "export/OfflineRender.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

// The offline stereo render of a delivery: a 10-minute, 48 kHz session of
// 150 in-memory mono blocks of 48 s each (about 12 sounding at once, each
// with its own gain, pan and fades), rendered and written as a 24-bit WAV.
// Beside it, the same blocks pre-rendered to stereo 24-bit WAV files with
// their envelopes and pans baked in, mixed at the same offsets and gains by
// sox -m (pad and -v per input) and by ffmpeg (adelay, volume,
// amix=normalize=0), each writing 24-bit WAV: real-time factors and the
// tools' time over ours (above 1: we are faster).

namespace {

constexpr int kOffRate = 48000;
constexpr int kOffBlocks = 150;
constexpr double kOffBlockSeconds = 48.0;
constexpr double kOffSessionSeconds = 600.0;
constexpr int64_t kOffFrames = (int64_t)(kOffSessionSeconds * kOffRate);

struct OffSession {
    std::unique_ptr<AudioMixerState> m = std::make_unique<AudioMixerState>();
    std::vector<double> starts; // exact start of each block in seconds
};

OffSession& Session()
{
    static OffSession* s_session = nullptr;
    if (s_session)
        return *s_session;
    s_session = new OffSession();
    AudioMixerState& m = *s_session->m;
    m.sampleRate = kOffRate;
    m.cacheReady = true;
    const int frames = (int)(kOffBlockSeconds * kOffRate);
    uint32_t seed = 0x9E3779B9u;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return (float)(seed >> 8) / 16777216.0f;
    };
    for (int k = 0; k < kOffBlocks; k++) {
        CachedAudio b;
        // Multiples of 1/16 s: whole frames that a float start holds exactly,
        // so every mixer places the block on the same frame.
        const double start = std::floor((kOffSessionSeconds - kOffBlockSeconds) * k / (kOffBlocks - 1) * 16.0) / 16.0;
        b.start = (float)start;
        b.frames = frames;
        b.duration = (float)kOffBlockSeconds;
        b.gain = 0.3f + 0.6f * next();
        b.panX = -0.8f + 1.6f * next();
        b.left.resize((size_t)frames);
        const double f = 80.0 + 900.0 * next();
        for (int i = 0; i < frames; i++)
            b.left[(size_t)i] = 0.07f * (float)std::sin(2.0 * 3.14159265358979 * f * i / kOffRate) +
                                0.01f * (next() - 0.5f);
        m.blocks.push_back(std::move(b));
        s_session->starts.push_back(start);
    }
    m.blockFadeIn.assign(kOffBlocks, 0.5f);
    m.blockFadeOut.assign(kOffBlocks, 2.0f);
    m.blockCount = kOffBlocks;
    return *s_session;
}

double OffNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool WriteStereo24(const std::string& path, const std::vector<float>& l, const std::vector<float>& r)
{
    SF_INFO info = {};
    info.samplerate = kOffRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return false;
    std::vector<float> inter(2 * 65536);
    bool ok = true;
    for (size_t at = 0; at < l.size() && ok; at += 65536) {
        const size_t n = std::min<size_t>(65536, l.size() - at);
        for (size_t i = 0; i < n; i++) {
            inter[2 * i] = l[at + i];
            inter[2 * i + 1] = r[at + i];
        }
        ok = sf_writef_float(f, inter.data(), (sf_count_t)n) == (sf_count_t)n;
    }
    return sf_close(f) == 0 && ok;
}

// Largest difference between two stereo WAV files, over the shorter one.
double MaxDiff(const std::string& a, const std::string& b)
{
    SF_INFO ia = {}, ib = {};
    SNDFILE* fa = sf_open(a.c_str(), SFM_READ, &ia);
    SNDFILE* fb = sf_open(b.c_str(), SFM_READ, &ib);
    double worst = -1.0;
    if (fa && fb && ia.channels == 2 && ib.channels == 2) {
        worst = 0.0;
        std::vector<float> x(2 * 65536), y(2 * 65536);
        for (;;) {
            const sf_count_t na = sf_readf_float(fa, x.data(), 65536);
            const sf_count_t nb = sf_readf_float(fb, y.data(), 65536);
            const sf_count_t n = std::min(na, nb);
            for (sf_count_t i = 0; i < 2 * n; i++)
                worst = std::max(worst, (double)std::fabs(x[(size_t)i] - y[(size_t)i]));
            if (n < 65536)
                break;
        }
    }
    if (fa)
        sf_close(fa);
    if (fb)
        sf_close(fb);
    return worst;
}

double RenderSessionToWav(const std::string& path)
{
    OffSession& s = Session();
    const double t0 = OffNow();
    std::vector<float> l((size_t)kOffFrames, 0.0f), r((size_t)kOffFrames, 0.0f);
    float* out[2] = {l.data(), r.data()};
    for (size_t i = 0; i < s.m->blocks.size(); i++)
        RenderBlockToBufferN(s.m->blocks[i], (int)i, *s.m, out, 2, kOffFrames, kOffRate, 1.0f, 0.0, 0.0f, 0, 0.0f,
                             false, false, nullptr, nullptr, false);
    if (!WriteStereo24(path, l, r))
        return -1.0;
    return OffNow() - t0;
}

double RunTimed(const std::string& command)
{
    const double t0 = OffNow();
    const int rc = std::system(command.c_str());
    const double t = OffNow() - t0;
    if (rc != 0) {
        fprintf(stderr, "[Bench] failed (%d): %.200s...\n", rc, command.c_str());
        return -1.0;
    }
    return t;
}

} // namespace

// Frames per second of RenderBlockToBufferN alone: one 48 s mono block with
// fades, panned into a stereo pair.
static void BM_RenderBlockToBufferN(benchmark::State& state)
{
    OffSession& s = Session();
    const CachedAudio& b = s.m->blocks[7];
    std::vector<float> l((size_t)b.frames, 0.0f), r((size_t)b.frames, 0.0f);
    float* out[2] = {l.data(), r.data()};
    for (auto _ : state) {
        RenderBlockToBufferN(b, 7, *s.m, out, 2, b.frames, kOffRate, 1.0f, (double)b.start, 0.0f, 0, 0.0f, false,
                             false, nullptr, nullptr, false);
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(state.iterations() * b.frames);
    state.counters["frames_per_s"] =
        benchmark::Counter((double)b.frames * (double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderBlockToBufferN)->Unit(benchmark::kMillisecond);

// The whole session rendered and written, beside sox and ffmpeg mixing the
// same pre-rendered blocks (one iteration: the tools take tens of seconds).
static void BM_OfflineSessionVsSoxFfmpeg(benchmark::State& state)
{
    OffSession& s = Session();
    char dirTemplate[] = "/tmp/tw_bench_offlineXXXXXX";
    if (!mkdtemp(dirTemplate)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string dir = dirTemplate;
    // The blocks as the tools take them: envelope and pan baked, gain not.
    std::string soxCmd = "sox -D -m";
    std::string ffIn, ffGraph, ffMix;
    for (int k = 0; k < kOffBlocks; k++) {
        CachedAudio unit = s.m->blocks[(size_t)k];
        const float gain = unit.gain;
        unit.gain = 1.0f;
        std::vector<float> l((size_t)unit.frames, 0.0f), r((size_t)unit.frames, 0.0f);
        float* out[2] = {l.data(), r.data()};
        RenderBlockToBufferN(unit, k, *s.m, out, 2, unit.frames, kOffRate, 1.0f, (double)unit.start, 0.0f, 0, 0.0f,
                             false, false, nullptr, nullptr, false);
        const std::string path = dir + "/b" + std::to_string(k) + ".wav";
        if (!WriteStereo24(path, l, r)) {
            state.SkipWithError("could not write the pre-rendered blocks");
            return;
        }
        const long long delay = std::llround(s.starts[(size_t)k] * kOffRate);
        char vol[32];
        snprintf(vol, sizeof vol, "%.9g", (double)gain);
        soxCmd += std::string(" -v ") + vol + " \"|sox " + path + " -p pad " + std::to_string(delay) + "s\"";
        ffIn += " -i " + path;
        ffGraph += "[" + std::to_string(k) + ":a]adelay=delays=" + std::to_string(delay) + "S:all=1,volume=" + vol +
                   ":precision=float[a" + std::to_string(k) + "];";
        ffMix += "[a" + std::to_string(k) + "]";
    }
    soxCmd += " -b 24 " + dir + "/sox.wav";
    ffGraph += ffMix + "amix=inputs=" + std::to_string(kOffBlocks) + ":normalize=0:duration=longest[out]";
    const std::string graphPath = dir + "/graph.txt";
    if (FILE* g = fopen(graphPath.c_str(), "w")) {
        fputs(ffGraph.c_str(), g);
        fclose(g);
    }
    const std::string ffCmd = "ffmpeg -nostdin -loglevel error -y" + ffIn + " -filter_complex_script " + graphPath +
                              " -map \"[out]\" -ar 48000 -c:a pcm_s24le " + dir + "/ffmpeg.wav";

    double ours = 0.0, sox = 0.0, ff = 0.0;
    for (auto _ : state) {
        ours = RenderSessionToWav(dir + "/ours.wav");
        sox = RunTimed(soxCmd);
        ff = RunTimed(ffCmd);
    }
    state.counters["rtf_ours"] = ours > 0 ? kOffSessionSeconds / ours : 0.0;
    state.counters["rtf_sox"] = sox > 0 ? kOffSessionSeconds / sox : 0.0;
    state.counters["rtf_ffmpeg"] = ff > 0 ? kOffSessionSeconds / ff : 0.0;
    state.counters["sox_over_ours"] = ours > 0 && sox > 0 ? sox / ours : 0.0;
    state.counters["ffmpeg_over_ours"] = ours > 0 && ff > 0 ? ff / ours : 0.0;
    // The three files hold the same mix, to a few 24-bit steps.
    state.counters["maxdiff_sox"] = MaxDiff(dir + "/ours.wav", dir + "/sox.wav");
    state.counters["maxdiff_ffmpeg"] = MaxDiff(dir + "/ours.wav", dir + "/ffmpeg.wav");
    if (std::system(("rm -rf " + dir).c_str()) != 0)
        fprintf(stderr, "[Bench] could not remove %s\n", dir.c_str());
}
BENCHMARK(BM_OfflineSessionVsSoxFfmpeg)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
