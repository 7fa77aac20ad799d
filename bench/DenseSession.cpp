/*
 * Sets up the mixer in two steps: Mixer prepares the reverb and limiter, then AddBlocks appends
 * the blocks and marks the mixer ready and playing.
 */
#include "bench/DenseSession.h"

#include <cmath>

namespace DenseSession {

std::unique_ptr<AudioMixerState> Mixer()
{
    auto m = std::make_unique<AudioMixerState>();
    m->sampleRate = kRate;
    InitReverbUnit(*m->reverbUnit, kRate);
    // One-pole step per sample for a time constant of 2 ms: 96 samples at 48 kHz give about
    // 0.0104.
    m->limiterAttack = 1.0f - std::exp(-1.0f / (0.002f * kRate));
    m->limiterRelease = 1.0f - std::exp(-1.0f / (0.2f * kRate));
    return m;
}

void AddBlocks(AudioMixerState& m, int blocks, float level, const std::function<void(CachedAudio&, int)>& dress,
               bool samples)
{
    for (int i = 0; i < blocks; i++) {
        CachedAudio b;
        // Starts are 1 ms apart, so up to 1000 blocks have all begun by 1 s.
        b.start = b.nominalStart = 0.001f * (float)i;
        b.duration = 20.0f;
        b.frames = 20 * kRate;
        if (samples) {
            b.left.resize((size_t)b.frames);
            for (int k = 0; k < b.frames; k++)
                b.left[(size_t)k] = level * (float)std::sin(0.003 * (double)k * (1 + i % 7));
        }
        if (i % 2) {
            b.stereo = true;
            b.right = b.left;
        }
        b.panX = (float)(i % 9) * 0.25f - 1.0f;
        b.bus = i % 8;
        b.reverbSend = 0.2f;
        // Runs after the defaults are set, so dress can override them.
        dress(b, i);
        m.blocks.push_back(std::move(b));
    }
    m.cacheReady = true;
    m.playing = true;
}

} // namespace DenseSession
