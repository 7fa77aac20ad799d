#include "bench/DenseSession.h"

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
