#include "bench/DenseSession.h"
#include "audio/stream/PagedCache.h"
#include "dsp/Lanczos16.h"
#include "tests/support/WavFixture.h"

#include <cmath>
#include <string>
#include <unistd.h>
#include <vector>

// The audio thread's stereo render of a dense session: every block sounds at
// the playhead (the worst case), a quarter with EQ, half stereo, all sending
// to the reverb. share_of_period is render time over the 512-frame buffer's
// duration.
static void BM_RenderStereo512(benchmark::State& state)
{
    using namespace DenseSession;
    auto m = Mixer();
    DeconEQ::Settings eq;
    eq.lowCut = 120.0f;
    const DeconEQ::SvfSet designed = DeconEQ::DesignSvf(eq, kRate);
    AddBlocks(*m, (int)state.range(0), 0.01f, [&](CachedAudio& b, int i) {
        if (i % 4 == 0) {
            b.eqStates.resize(CachedAudio::kEQChannels);
            b.eqTarget = designed;
            b.eqTargetGen = 1;
        }
    });
    std::vector<float> l(kBuffer), r(kBuffer);
    Play(state, *m, [&] {
        m->Render(l.data(), r.data(), kBuffer);
        return l.data();
    });
}
BENCHMARK(BM_RenderStereo512)->Arg(64)->Arg(256)->Arg(512);

// The same render with every block streamed from resident pages (2 s chunks
// joined by 50 ms crossfades over one 60 s stereo file, half the blocks
// stereo), played plain or at a varispeed ratio: a pitched streamed block is
// what going live makes of a pitched Bed or Fill layer.
static void BM_RenderStereoStreamed512(benchmark::State& state, double ratio)
{
    using namespace DenseSession;
    static Paged::Cache* s_cache = nullptr;
    static std::shared_ptr<Paged::Source> s_src;
    if (!s_cache) {
        char dir[] = "/tmp/tw_bench_renderXXXXXX";
        WavFixture::Spec spec;
        spec.channels = 2;
        spec.rate = kRate;
        spec.bits = 24;
        spec.frames = 60 * (int64_t)kRate;
        spec.gen = WavFixture::Sine(330.0, kRate, 0.01);
        const std::string path = mkdtemp(dir) ? std::string(dir) + "/streamed.wav" : "";
        s_cache = new Paged::Cache();
        if (!path.empty() && WavFixture::Write(path, spec))
            s_src = s_cache->Acquire(path, kRate, true, Paged::Mix, 0);
        if (s_src)
            for (int32_t p = 0; p < s_src->pageCount; p++)
                s_cache->GetSync(s_src, p, true);
    }
    if (!s_src) {
        state.SkipWithError("could not write the source");
        return;
    }
    auto m = Mixer();
    AddBlocks(*m, (int)state.range(0), 0.01f, [&](CachedAudio& b, int i) {
        std::vector<float>().swap(b.left);
        std::vector<float>().swap(b.right);
        for (int k = 0; k < 25; k++)
            b.AddFillChunk(((k * 37 + i) % 25) * 96000, 96000, k ? 2400 : 0);
        b.VIndex();
        b.planFrames = 25 * 96000 - 24 * 2400;
        b.SetVarispeed(ratio);
        b.playFrames = (int32_t)((double)b.planFrames / ratio);
        b.streamed = true;
        b.stream = s_src;
    });
    std::vector<float> l(kBuffer), r(kBuffer);
    const uint64_t misses = Paged::Underruns.load();
    Play(state, *m, [&] {
        m->Render(l.data(), r.data(), kBuffer);
        return l.data();
    });
    // Frames played silent for want of a page: 0, or the figure flatters.
    state.counters["underruns"] = (double)(Paged::Underruns.load() - misses);
}
BENCHMARK_CAPTURE(BM_RenderStereoStreamed512, plain, 1.0)->Arg(64)->Arg(256);
BENCHMARK_CAPTURE(BM_RenderStereoStreamed512, down_semitone, 0.9438743126816935)->Arg(64)->Arg(256);
BENCHMARK_CAPTURE(BM_RenderStereoStreamed512, up_semitone, 1.0594630943592953)->Arg(64)->Arg(256);
BENCHMARK_CAPTURE(BM_RenderStereoStreamed512, up_fifth, 1.4983070768766815)->Arg(64)->Arg(256);

// The fifth up with the 4-lane sums a processor without AVX runs (the same
// output bits), beside the row above for the gain of the 8-lane form.
static void BM_RenderStereoStreamed512FourLanes(benchmark::State& state, double ratio)
{
    const bool wide = Lanczos16::g_variWideLanes.exchange(false);
    BM_RenderStereoStreamed512(state, ratio);
    Lanczos16::g_variWideLanes = wide;
}
BENCHMARK_CAPTURE(BM_RenderStereoStreamed512FourLanes, up_fifth, 1.4983070768766815)->Arg(64)->Arg(256);
