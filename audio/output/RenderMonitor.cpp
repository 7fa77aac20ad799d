// The multichannel device callback and headphone monitoring: which render a
// device buffer gets, the stereo render written into the chosen pair of a
// wider device, and the headphone fold with its look-ahead limiter. Device
// thread; nothing here allocates or waits.
#include "audio/cache/AudioMixerState.h"

#include "audio/cache/MixBlock.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int kLookAhead = 48; // frames of the headphone limiter's delay

} // namespace

void AudioMixerState::RenderMonitor(float* out, int channels, int frames)
{
    if (channels < 1 || frames <= 0)
        return;
    // RenderMulti checks for the identify tone itself, so just the stereo path below has to call
    // RenderIdentifyTone.
    if (!monitorBinaural.load(std::memory_order_relaxed) && monitorLayout.load(std::memory_order_relaxed) != 0) {
        RenderMulti(out, channels, frames);
        return;
    }
    if (RenderIdentifyTone(out, channels, frames))
        return;
    // Render gets at most kRenderChunk frames. The memset below still covers the whole buffer, so
    // the rest of a longer one is silence.
    const int n = std::min(frames, kRenderChunk);
    float* l = monitorPair.get();
    float* r = l + kRenderChunk;
    Render(l, r, n);
    int li = 0, ri = 1;
    if (monitorReady) {
        li = monitorChannelMap[0].load(std::memory_order_relaxed);
        ri = monitorChannelMap[1].load(std::memory_order_relaxed);
    }
    // A mapped channel the device does not have falls back to the first pair; with one channel
    // both sides land on channel 0.
    if (li < 0 || li >= channels)
        li = 0;
    if (ri < 0 || ri >= channels)
        ri = channels >= 2 ? 1 : 0;
    std::memset(out, 0, sizeof(float) * (size_t)channels * (size_t)frames);
    for (int i = 0; i < n; i++) {
        float* f = out + (size_t)i * (size_t)channels;
        f[li] = l[i];
        f[ri] = r[i]; // second: on a one-channel device the right side wins
    }
}

void AudioMixerState::RenderBinaural(float* left, float* right, int frames)
{
    const int n = std::clamp(frames, 0, kRenderChunk);
    const int c = binaural.channels.load(std::memory_order_relaxed);
    // The scratch must hold n frames for c channels. It is not grown here, since that would
    // allocate on the device thread.
    if (c < 1 || binauralScratch.size() < (size_t)c * (size_t)n) {
        std::memset(left, 0, sizeof(float) * (size_t)n);
        std::memset(right, 0, sizeof(float) * (size_t)n);
        return;
    }
    if (n < 1) {
        limiterReduction.store(0.0f, std::memory_order_relaxed);
        return;
    }
    // While monitorBinaural is set, RenderMulti's post stage skips its limiter and meters; both
    // are done below on the folded pair.
    RenderMulti(binauralScratch.data(), c, n);
    // A pass that races a reconfiguration of the folder is silent.
    RenderBinauralMonitor(binaural, binauralScratch.data(), n, left, right);

    if (!std::isfinite(binauralLimiterEnv))
        binauralLimiterEnv = 0.0f;
    const float h = (float)std::max(sampleRate.load(std::memory_order_relaxed), 1);
    // One-pole coefficients for a 0.6 ms attack and a 120 ms release; at 48 kHz the attack is 1 -
    // exp(-1/28.8), about 0.034.
    const float attack = 1.0f - std::exp(-1.0f / (0.0006f * h));
    const float release = 1.0f - std::exp(-1.0f / (0.12f * h));
    const float threshold = limiterThreshold;
    float env = binauralLimiterEnv, minGain = 1.0f, peakL = 0.0f, peakR = 0.0f;
    int pos = std::clamp(binauralDelayPos, 0, kLookAhead - 1);
    for (int i = 0; i < n; i++) {
        float a = left[i] * 0.70710677f, b = right[i] * 0.70710677f;
        if (!std::isfinite(a)) a = 0.0f;
        if (!std::isfinite(b)) b = 0.0f;
        const float p = std::max(std::fabs(a), std::fabs(b));
        // The envelope follows the louder ear and one gain serves both, so limiting does not shift
        // the image.
        env += (p - env) * (env < p ? attack : release);
        if (env < 1e-15f)
            env = 0.0f;
        const float g = env > threshold ? threshold / env : 1.0f;
        // The slot is read before it is overwritten, so the output is 48 frames old while g comes
        // from the current input. The envelope thus has 1 ms at 48 kHz to rise before a peak
        // leaves the delay.
        const float dl = binauralDelayL[pos], dr = binauralDelayR[pos];
        binauralDelayL[pos] = a;
        binauralDelayR[pos] = b;
        pos = pos + 1 == kLookAhead ? 0 : pos + 1;
        left[i] = SoftClip(dl * g);
        right[i] = SoftClip(dr * g);
        minGain = std::min(minGain, g);
        peakL = std::max(peakL, std::fabs(left[i]));
        peakR = std::max(peakR, std::fabs(right[i]));
    }
    binauralLimiterEnv = env;
    binauralDelayPos = pos;
    limiterReduction.store(1.0f - minGain, std::memory_order_relaxed);
    outPeakL.store(peakL, std::memory_order_relaxed);
    outPeakR.store(peakR, std::memory_order_relaxed);
    // Channels from 2 up are zeroed so that levels from an earlier wide render do not linger.
    for (int k = 0; k < kMeterChannels; k++)
        meterPeak[k].store(k == 0 ? peakL : k == 1 ? peakR : 0.0f, std::memory_order_relaxed);
    meterChannels.store(2, std::memory_order_relaxed);
}
