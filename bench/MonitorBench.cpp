#include "bench/DenseSession.h"

#include <vector>

// The multichannel monitor render of a dense session on 7.1.4: every block
// sounds at the playhead, a mix of point-panned mono and stereo, scatter
// fields, native 5.1 files, B-format and scatter stems, all sending to the
// reverb with its eight taps and the halo bus on. share_of_period is render
// time over the 512-frame buffer's duration.
static void BM_RenderMulti714(benchmark::State& state)
{
    using namespace DenseSession;
    auto m = Mixer();
    m->InitMonitor();
    m->monitorLayout = Downmix::kTarget714;
    Spatial::g_diffuse = 0.3f;
    const std::vector<Downmix::Role> r51 = {Downmix::L, Downmix::R, Downmix::C, Downmix::LFE, Downmix::Ls, Downmix::Rs};
    AddBlocks(*m, (int)state.range(0), 0.005f, [&](CachedAudio& b, int i) {
        b.haloFactor = i % 3 == 0 ? 1.0f : 0.0f;
        switch (i % 8) {
        case 1: b.isScatterMix = true; b.spread = 0.5f; break;
        case 3: // a native 5.1 file
            b.nativeChannels.assign(6, b.left);
            b.nativeRoles = r51;
            b.nativeLoaded = true;
            break;
        case 5: // B-format
            b.nativeChannels.assign(4, b.left);
            b.nativeLoaded = b.nativeAmbiX = true;
            break;
        case 7: // scatter stems
            b.nativeChannels.assign(15, b.left);
            b.nativeRoles.assign(15, Downmix::Other);
            b.nativeLoaded = b.scatterStems = true;
            b.stemGains.assign(30 * 12, 0.0f);
            break;
        default: break;
        }
    });
    std::vector<float> out((size_t)12 * kBuffer);
    Play(state, *m, [&] {
        m->RenderMulti(out.data(), 12, kBuffer);
        return out.data();
    });
    Spatial::g_diffuse = 0.0f;
}
BENCHMARK(BM_RenderMulti714)->Arg(256);
