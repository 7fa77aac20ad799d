/*
 * Applies the last monitor steps to a stereo buffer (gain, limiter, mute) and mixes in previews
 * and the video reference. Previews pass from PlayPreviewMulti to MixPreviewInto without a lock:
 * the writer fills a slot that is neither published nor in use, publishes it, and stores
 * previewEnd last to open playback. ClaimPreviewSlot is the reader's half of that handshake.
 * InitMonitor sizes scratch buffers ahead of rendering.
 */
#include "audio/cache/AudioMixerState.h"

#include "audio/cache/MixBlock.h"
#include "audio/output/PreviewWalk.h"

#include "dsp/LUFSMeter.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cmath>
#include <cstring>

std::atomic<VideoRefAudioMixFn> g_videoRefAudioMix{nullptr};

namespace {

// Left and right gains of one preview channel by its role (before the preview gain).
void PreviewRoleGains(int role, float& gl, float& gr)
{
    // Minus 3 dB, so a centre sent to both sides keeps its power: 0.5 + 0.5 = 1.
    const float h = 0.70710678f;
    gl = gr = 0.0f;
    switch (role) {
    case Downmix::L: gl = 1.0f; break;
    case Downmix::R: gr = 1.0f; break;
    case Downmix::C: gl = gr = h; break;
    case Downmix::LFE: break;
    case Downmix::Ls: case Downmix::Lrs: case Downmix::Ltf: case Downmix::Ltr: gl = h; break;
    case Downmix::Rs: case Downmix::Rrs: case Downmix::Rtf: case Downmix::Rtr: gr = h; break;
    default: gl = gr = 0.5f; break;
    }
}

} // namespace

void AudioMixerState::InitMonitor()
{
    // Scratch the audio thread uses is sized here and in the constructor, so
    // the device thread never grows anything.
    for (std::vector<float>& slot : previewSlots)
        slot.reserve(48000 * 2);
    for (int k = 0; k < kMeterChannels; k++)
        monitorChannelMap[k].store(k, std::memory_order_relaxed);
    // Four all-pass stages per monitor channel, of lengths that differ from
    // channel to channel so the halo bus decorrelates.
    uint32_t x = 2654435761u;
    for (int c = 0; c < kMeterChannels; c++, x += 2246822519u) {
        // Each stage draws 5 bits of x, giving ranges of 43-74, 74-105, 111-142 and 152-183
        // samples; channel 0 gets 60, 87, 141 and 166.
        const int lengths[Spatial::Decorrelator::kStages] = {(int)(x & 31) + 43, (int)((x >> 5) & 31) + 74,
                                                             (int)((x >> 10) & 31) + 111, (int)((x >> 15) & 31) + 152};
        for (int s = 0; s < Spatial::Decorrelator::kStages; s++) {
            decorrelators[c].stage[s].assign((size_t)lengths[s], 0.0f);
            decorrelators[c].writePos[s] = 0;
        }
    }
    for (std::vector<float>* v : {&proxyRefL, &proxyRefR, &proxyPosL, &proxyPosR, &gainsL, &gainsR})
        v->reserve(kMeterChannels);
    stemScratch.reserve(32);
    foaDecode.reserve(48);
    binauralScratch.assign((size_t)kMeterChannels * kRenderChunk, 0.0f);
    monitorReady = true;
}

void AudioMixerState::ApplyStereoMonitorPost(float* left, float* right, int n)
{
    if (n <= 0)
        return;
    const float mg = monitorGain;
    if (mg != 1.0f)
        for (int i = 0; i < n; i++) {
            left[i] *= mg;
            right[i] *= mg;
        }
    // Has to precede the limiter: one NaN or infinity would enter the envelope and spoil the rest
    // of the buffer.
    for (int i = 0; i < n; i++) {
        if (!std::isfinite(left[i])) left[i] = 0.0f;
        if (!std::isfinite(right[i])) right[i] = 0.0f;
    }
    // A build resets the envelope from its own thread: when that lands while
    // this buffer runs, the reset wins over the envelope computed here.
    const float begun = limiterEnv.load(std::memory_order_relaxed);
    float env = std::isfinite(begun) ? begun : 0.0f;
    const float threshold = limiterThreshold;
    const float attack = limiterAttack.load(std::memory_order_relaxed);
    const float release = limiterRelease.load(std::memory_order_relaxed);
    float minGain = 1.0f;
    for (int i = 0; i < n; i++) {
        const float p = std::max(std::fabs(left[i]), std::fabs(right[i]));
        // Moves a fraction of the way to the peak, by attack when rising and release when falling:
        // from 0.2 towards 1.0 with an attack of 0.5 gives 0.6.
        env += (p - env) * (env < p ? attack : release);
        // Stops a decaying envelope from sinking into slow denormal numbers.
        if (env < 1e-15f)
            env = 0.0f;
        // With a threshold of 0.5 and an envelope of 1.0 the gain is 0.5. SoftClip then takes the
        // peaks that arrive before the envelope has risen.
        const float g = env > threshold ? threshold / env : 1.0f;
        minGain = std::min(minGain, g);
        left[i] = SoftClip(left[i] * g);
        right[i] = SoftClip(right[i] * g);
    }
    float expected = begun;
    // The comparison is by bits, so a NaN read at the start still matches and is replaced.
    limiterEnv.compare_exchange_strong(expected, env, std::memory_order_relaxed);
    limiterReduction.store(1.0f - minGain, std::memory_order_relaxed);
    // Muting after the limiter lets the envelope keep following the signal while nothing is heard.
    if (masterMuted || monitorMuted) {
        std::memset(left, 0, sizeof(float) * (size_t)n);
        std::memset(right, 0, sizeof(float) * (size_t)n);
    }
}

// Returns the published slot once it is announced as in use, or -1 when none is published or the
// writer moved on meanwhile; the caller then leaves the preview out of this buffer.
int AudioMixerState::ClaimPreviewSlot()
{
    int slot = previewReadSlot.load(std::memory_order_acquire);
    for (;;) {
        const int again = previewReadSlot.load(std::memory_order_acquire);
        if (again == slot)
            break;
        slot = again;
    }
    if (slot < 0 || slot >= kPreviewSlots)
        return -1;
    previewSlotInUse.store(slot); // seq_cst with the writer's publish: one of us sees the other
    // Re-check after announcing the slot: a writer that chose this slot before
    // the announcement has published another one since.
    if (previewReadSlot.load() != slot)
        return -1;
    return slot;
}

void AudioMixerState::MixPreviewInto(float* left, float* right, int n)
{
    const int slot = ClaimPreviewSlot();
    if (slot < 0)
        return;
    // Read before the position, so a preview started from here on is noticed at the end.
    const int serial = previewSerial.load(std::memory_order_acquire);
    int pos = previewPos.load(std::memory_order_relaxed);
    const int end = previewEnd.load(std::memory_order_acquire);
    const std::vector<float>& samples = previewSlots[slot];
    if (n <= 0 || pos >= end || samples.empty())
        return;

    const int c = std::clamp(previewChannels[slot], 1, kPreviewMaxChannels);
    const int64_t slotFrames = (int64_t)samples.size() / c;
    if (slotFrames < 1)
        return;
    const float v = PreviewWalk::Gain(*this);
    float gl[kPreviewMaxChannels], gr[kPreviewMaxChannels];
    for (int ch = 0; ch < c; ch++) {
        // A mono preview ignores its role and plays at full preview gain on both sides.
        if (c == 1) {
            gl[ch] = v;
            gr[ch] = right ? v : 0.0f;
            continue;
        }
        PreviewRoleGains(previewRoles[slot][ch], gl[ch], gr[ch]);
        // A null right means a mono output, so both gains fold into left: L gives 0.707 and C
        // gives (0.707 + 0.707) * 0.707 = 1.
        if (!right) {
            const int role = previewRoles[slot][ch];
            gl[ch] = role >= Downmix::kSpeakerRoleCount ? 0.70710678f : (gl[ch] + gr[ch]) * 0.70710678f;
            gr[ch] = 0.0f;
        }
        gl[ch] *= v;
        gr[ch] *= v;
    }

    // Every channel summed into the pair, then added once per frame.
    pos = PreviewWalk::Run(samples.data(), c, slotFrames, PreviewWalk::Step(*this), pos, end, n,
                           [&](int j, const float* a, const float* b, float f) {
                               float sl = 0.0f, sr = 0.0f;
                               for (int ch = 0; ch < c; ch++) {
                                   const float x = a[ch] + (b[ch] - a[ch]) * f;
                                   sl += x * gl[ch];
                                   sr += x * gr[ch];
                               }
                               left[j] += sl;
                               if (right)
                                   right[j] += sr;
                           });
    // A preview started during this call begins at 0, not where the old one was.
    if (previewSerial.load(std::memory_order_acquire) == serial)
        previewPos.store(pos, std::memory_order_relaxed);
}

void AudioMixerState::MixVideoRefMonitored(float* left, float* right, int n, long long startFrame)
{
    const VideoRefAudioMixFn hook = g_videoRefAudioMix.load(std::memory_order_acquire);
    const int rate = sampleRate.load(std::memory_order_relaxed);
    if (!hook || rate < 1 || monitorMuted || n <= 0)
        return;
    const float mg = monitorGain;
    float* sl = refScratchL.get();
    float* sr = refScratchR.get();
    // The scratch is filled at most kRenderChunk frames at a time, and each piece asks for the
    // time of its own start: startFrame 48000 with 512 done at 48000 Hz is about 1.0107 s.
    for (int done = 0; done < n;) {
        const int k = std::min(n - done, kRenderChunk);
        std::memset(sl, 0, sizeof(float) * (size_t)k);
        std::memset(sr, 0, sizeof(float) * (size_t)k);
        hook(sl, sr, k, rate, (double)(startFrame + done) / (double)rate);
        // A silent reference must leave the mix untouched, or SoftClip would reshape it for
        // nothing.
        bool any = false;
        for (int i = 0; i < k && !any; i++)
            any = sl[i] != 0.0f || sr[i] != 0.0f;
        if (any)
            for (int i = 0; i < k; i++) {
                // The reference bypasses the master fader and the limiter
                // but never reaches the device unbounded or non-finite.
                const float a = left[done + i] + sl[i] * mg;
                const float b = right[done + i] + sr[i] * mg;
                left[done + i] = std::isfinite(a) ? SoftClip(a) : 0.0f;
                right[done + i] = std::isfinite(b) ? SoftClip(b) : 0.0f;
            }
        done += k;
    }
}

double AudioMixerState::PlayPreviewMulti(const std::vector<float>& samples, int rate, int channels,
                                         const std::vector<Downmix::Role>* map)
{
    previewEnd.store(0, std::memory_order_release); // the running preview stops at once
    const int c = std::clamp(channels, 1, kPreviewMaxChannels);
    if (samples.size() < (size_t)c)
        return 0.0;
    // At most two slots are excluded, so the first free one is 0, 1 or 2; with 0 published and 1
    // in use the search ends at 2.
    const int busy1 = previewReadSlot.load();
    const int busy2 = previewSlotInUse.load();
    int slot = 0;
    while (slot == busy1 || slot == busy2)
        slot++;
    const size_t frames = samples.size() / (size_t)c;
    std::vector<float>& buf = previewSlots[slot];
    buf.assign(samples.begin(), samples.begin() + (ptrdiff_t)(frames * (size_t)c));
    previewChannels[slot] = c;

    // The map must match the unclamped channel count; otherwise the first two channels are L and R
    // and the rest Other.
    const bool mapped = map && map->size() == (size_t)channels;
    for (int ch = 0; ch < kPreviewMaxChannels; ch++) {
        int role = ch == 0 ? Downmix::L : ch == 1 ? Downmix::R : Downmix::Other;
        if (mapped && ch < c)
            role = (*map)[(size_t)ch];
        previewRoles[slot][ch] = role;
    }

    // Loudness of a mono fold (LFE left out), raised by at most 12 dB and
    // never past a peak of 0.891.
    if (rate >= 1 && frames > 0) {
        std::vector<float> fold(frames, 0.0f);
        int folded = 0;
        for (int ch = 0; ch < c; ch++) {
            if (c > 1 && previewRoles[slot][ch] == Downmix::LFE)
                continue;
            folded++;
            for (size_t i = 0; i < frames; i++)
                fold[i] += buf[i * (size_t)c + (size_t)ch];
        }
        if (folded > 1)
            for (float& x : fold)
                x /= (float)folded;
        float peak = 0.0f;
        double sumSq = 0.0;
        for (float x : fold)
            if (std::isfinite(x)) {
                peak = std::max(peak, std::fabs(x));
                sumSq += (double)x * (double)x;
            }
        float gain = 1.0f;
        if (peak >= 1e-6f) {
            float loud = LUFSMeter::Measure(fold.data(), nullptr, (int)std::min<size_t>(frames, INT32_MAX), rate);
            // Written as a negation so that a NaN also falls back to the plain mean square.
            if (!(loud > -70.0f))
                loud = 10.0f * std::log10(std::max(sumSq / (double)frames, 1e-12)) - 0.7f;
            // Turning down has no limit here. For a target of -18 and a loudness of -36 the raise
            // of 18 is cut to 12 dB, a gain of 3.98; a peak of 0.5 then lowers it to 0.891 / 0.5 =
            // 1.78.
            const float raise = std::min(previewTargetLufs - loud, 12.0f);
            gain = std::min(0.891f / peak, std::pow(10.0f, raise / 20.0f));
        }
        if (std::fabs(gain - 1.0f) > 0.0001f)
            for (float& x : buf)
                x *= gain;
    }

    const int mixRate = sampleRate.load(std::memory_order_relaxed);
    double length = (double)frames;
    // Length in frames of the mix: 44100 frames at 44100 Hz last 48000 frames at a 48000 Hz mix.
    if (rate >= 1 && mixRate >= 1)
        length = (double)frames * (double)mixRate / (double)rate;
    // previewEnd has been 0 since the top, so a mixing call that reads it now finds nothing to
    // play until the last store below; the new serial keeps a call already in progress from
    // writing its old position back.
    previewRate.store(rate, std::memory_order_relaxed);
    previewPos.store(0, std::memory_order_relaxed);
    previewReadSlot.store(slot);
    previewSerial.fetch_add(1, std::memory_order_acq_rel);
    const int32_t end = Num::FloorToInt<int32_t>(length);
    previewEnd.store(end, std::memory_order_release);
    return (double)end;
}
