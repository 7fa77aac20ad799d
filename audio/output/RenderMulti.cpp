// The multichannel monitor render: the block cache mixed onto the monitor
// speaker layout (5.1, 7.1, 7.1.4 or AmbiX), each block routed by its kind,
// with the halo bus, the reverb taps around the listener, previews and the
// monitor post-processing. Device thread; allocates nothing once the monitor
// state exists and never waits on a lock.
#include "audio/cache/AudioMixerState.h"

#include "audio/cache/MixBlock.h"
#include "audio/output/PreviewWalk.h"
#include "platform/Denormals.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr int kLayoutMax = AudioMixerState::kMeterChannels;
constexpr int kMaxStems = 30;
constexpr float kDegToRad = 0.017453292519943295f;
// Positive azimuth is to the left, as with the +30 degree left reference in ProxyDecodeGains. Left
// and right taps alternate, the left ones at 12 degrees and the right ones at 28.
constexpr float kTapAz[8] = {22.5f, -22.5f, 67.5f, -67.5f, 112.5f, -112.5f, 157.5f, -157.5f};
constexpr float kTapEl[8] = {12.0f, 28.0f, 12.0f, 28.0f, 12.0f, 28.0f, 12.0f, 28.0f};

bool HasHeight(const Downmix::TargetLayout& layout)
{
    for (Downmix::Role r : layout.roles)
        if (r >= Downmix::Ltf && r <= Downmix::Rtr)
            return true;
    return false;
}

// Searches just the first `count` layout channels, so a role the device is too narrow to carry
// counts as missing. Returns -1 then.
int FindRole(const Downmix::TargetLayout& layout, int count, int role)
{
    int found = -1;
    for (int i = 0; i < count && i < (int)layout.roles.size(); i++)
        if (layout.roles[(size_t)i] == role)
            found = i; // the last match wins
    return found;
}

// Routes one block's frames onto the layout buffers: by gain rows for native,
// B-format and stem blocks, by left and right gain vectors otherwise; feeds
// the reverb sends, the halo bus and the bus level.
struct MultiSink final : BlockSink {
    enum Kind { kProxy, kRows };
    Kind kind = kProxy;
    const CachedAudio* b = nullptr;
    float* buffers = nullptr; // layout channel c at buffers + c * kRenderChunk
    int nch = 0;
    int n = 0;
    bool stereo = false;
    // kProxy
    const float* gl = nullptr;
    const float* gr = nullptr;
    int active[kLayoutMax] = {};
    int activeCount = 0;
    // kRows: one row per native channel, ramping from old to new for stems
    int rowCount = 0;
    // Fixed arrays inside the sink, so routing a block on the device thread needs no allocation. A
    // row is indexed by layout channel.
    float rows[kMaxStems][kLayoutMax] = {};
    float oldRows[kMaxStems][kLayoutMax] = {};
    float stepRows[kMaxStems][kLayoutMax] = {}; // (new - old) / n: the ramp's step per frame
    bool ramp = false;
    // Layout channels with a gain worth mixing, packed at the front, so the inner loop of Frame
    // skips silent speakers.
    uint8_t rowActive[kMaxStems][kLayoutMax] = {};
    int rowActiveCount[kMaxStems] = {};
    // sends and halo
    float send = 0.0f, sendCos = 0.0f, sendSin = 0.0f;
    float halo = 0.0f;
    float* sendL = nullptr;
    float* sendR = nullptr;
    float* diffL = nullptr;
    float* diffR = nullptr;
    float peak = 0.0f;

    // Adds frame k of one block to the layout buffers. The proxy kind pans the L and R it is
    // handed; the rows kind reads the block's native channels again at the voices' positions and
    // weights. In both kinds L and R still drive the sends, the halo and the bus peak.
    void Frame(int k, float L, float R, const BlockVoices& v) override
    {
        float* out = buffers;
        if (kind == kProxy) {
            for (int a = 0; a < activeCount; a++) {
                const int c = active[a];
                out[(size_t)c * AudioMixerState::kRenderChunk + (size_t)k] += stereo ? L * gl[c] + R * gr[c] : L * gl[c];
            }
        } else {
            // Counting from k + 1 makes the last frame land on the new row, so the next buffer can
            // start its ramp there. From 0.2 to 0.6 over 4 frames the step is 0.1: frame 0 gets
            // 0.3 and frame 3 gets 0.6.
            const float steps = (float)(k + 1);
            CachedAudio& blk = const_cast<CachedAudio&>(*b);
            for (int i = 0; i < rowCount; i++) {
                const std::vector<float>& ch = blk.nativeChannels[(size_t)i];
                const float* data = ch.data();
                const int64_t last = (int64_t)ch.size() - 1;
                float x = 0.0f;
                for (int j = 0; j < v.count; j++) {
                    const double pos = v.pos[j];
                    // The negated test also drops a NaN position. An empty channel has last = -1,
                    // so each position is skipped and no data is read.
                    if (!(pos >= 0.0) || (int64_t)pos > last)
                        continue;
                    x += (v.cubic ? ReadCatmullRom(data, last, pos) : ReadLinear(data, last, pos)) * v.weight[j];
                }
                // The EQ is called before the test for silence, so it also gets the zero samples.
                // Skipping them would leave gaps in the signal it sees. Native channel i uses EQ
                // index i + 2, which leaves indexes 0 and 1 out of this path.
                if (v.eq)
                    x = blk.EQSample(i + 2, x);
                if (x == 0.0f)
                    continue;
                const uint8_t* act = rowActive[i];
                const int count = rowActiveCount[i];
                float* dst = out + (size_t)k;
                if (ramp) {
                    for (int a = 0; a < count; a++) {
                        const int c = act[a];
                        dst[(size_t)c * AudioMixerState::kRenderChunk] += x * (oldRows[i][c] + stepRows[i][c] * steps);
                    }
                } else {
                    for (int a = 0; a < count; a++) {
                        const int c = act[a];
                        dst[(size_t)c * AudioMixerState::kRenderChunk] += x * rows[i][c];
                    }
                }
            }
        }
        // The send and halo buffers are addressed by the frame within the chunk. A stereo block
        // feeds the two sends directly; a mono one is spread over them by the pan pair sendCos and
        // sendSin.
        if (k < AudioMixerState::kRenderChunk) {
            if (stereo) {
                sendL[k] += send * L;
                sendR[k] += send * R;
            } else {
                sendL[k] += send * L * sendCos;
                sendR[k] += send * L * sendSin;
            }
            if (halo > 0.0f) {
                diffL[k] += halo * L;
                diffR[k] += halo * (stereo ? R : L);
            }
        }
        // Measured on L and R ahead of speaker routing and master gain. RenderMulti loads the
        // bus's running peak before a block and takes it back afterwards, so the maximum builds up
        // over the blocks of that bus.
        peak = std::max(peak, std::max(std::fabs(L), std::fabs(R)));
    }
};

} // namespace

// Fills one gain per layout channel for the left and right signals of a block. Blocks that are not
// scatter mixes use the point panner; scatter mixes are placed on the speaker rings by azimuth and
// elevation and scaled to the power of a front reference. For a mono block `right` is all zeros.
void AudioMixerState::ProxyDecodeGains(const CachedAudio& block, bool stereo, const Downmix::TargetLayout& layout,
                                       float blend, std::vector<float>& left, std::vector<float>& right)
{
    const size_t n = layout.roles.size();
    if (!block.isScatterMix) {
        if (stereo) {
            // The two sides sit one unit either way from the block's pan, clamped to the field:
            // panX 0.3 puts left at -0.7 and right at 1.0 instead of 1.3.
            Spatial::PanPointSpeakerGains(std::clamp(block.panX - 1.0f, -1.0f, 1.0f), block.panY, block.elevation,
                                          layout, left);
            Spatial::PanPointSpeakerGains(std::clamp(block.panX + 1.0f, -1.0f, 1.0f), block.panY, block.elevation,
                                          layout, right);
        } else {
            Spatial::PanPointSpeakerGains(block.panX, block.panY, block.elevation, layout, left);
            right.assign(n, 0.0f);
        }
        return;
    }
    constexpr float kHalfPi = 1.5707963267948966f;
    // A manual pan keeps the ring placement flat and applies its elevation afterwards as a tilt.
    // Using the elevation in both places would count it twice.
    const float e = std::clamp(block.panManual ? 0.0f : block.elevation, 0.0f, kHalfPi);
    const bool tilt = block.panManual && block.elevation > 1e-4f;
    const bool height = HasHeight(layout);
    // Sine and cosine split the signal between the upper and lower rings with s*s + c*c = 1. A
    // layout without height speakers gets s = 0 and c = 1, so nothing is lost to a ring that is
    // not there.
    const float s = height ? std::sin(e) : 0.0f;
    const float c = height ? std::cos(e) : 1.0f;
    // Blends the placed gains toward the reference, clamps at 0 and matches
    // the reference's power.
    auto place = [&](float az, float refAz, std::vector<float>& ref, std::vector<float>& pos, std::vector<float>& out) {
        ref.assign(n, 0.0f);
        pos.assign(n, 0.0f);
        Spatial::PanRing(refAz, layout, false, 1.0f, ref);
        Spatial::PanRing(az, layout, false, c, pos);
        Spatial::PanRing(az, layout, true, s, pos);
        out.assign(n, 0.0f);
        float refPow = 0.0f, outPow = 0.0f;
        for (size_t i = 0; i < n; i++) {
            out[i] = std::max(0.0f, ref[i] * (1.0f - blend) + pos[i] * blend);
            refPow += ref[i] * ref[i];
            outPow += out[i] * out[i];
        }
        // With a reference power of 1 and a placed power of 0.5 the gains grow by sqrt(2).
        // Near-zero power is left alone, which avoids a division by zero.
        if (outPow > 1e-9f) {
            const float k = std::sqrt(refPow / outPow);
            for (size_t i = 0; i < n; i++)
                out[i] *= k;
        }
        if (tilt)
            Spatial::ApplyElevationTilt(out, az, block.elevation, layout);
    };
    if (stereo) {
        // Spread is added for the left side and subtracted for the right, because azimuth grows to
        // the left.
        place(block.azimuth + block.spread, 30.0f * kDegToRad, proxyRefL, proxyPosL, left);
        place(block.azimuth - block.spread, -30.0f * kDegToRad, proxyRefR, proxyPosR, right);
    } else {
        place(block.azimuth, 0.0f, proxyRefL, proxyPosL, left);
        right.assign(n, 0.0f);
    }
}

// Writes the test noise for one device channel and returns true when it has taken over the whole
// buffer, in which case the callers mix nothing else. A request of 0 or more ramps the tone up; a
// negative one ramps it down on the last channel. On false, `out` is untouched.
bool AudioMixerState::RenderIdentifyTone(float* out, int channels, int frames)
{
    int target;
    const int request = identifyRequest.load(std::memory_order_relaxed);
    if (request >= 0) {
        identifyChannel = request;
        target = 1;
    } else if (identifyChannel < 0 || identifyGain <= 1e-4f) {
        identifyGain = 0.0f;
        identifyChannel = -1;
        return false;
    } else {
        target = 0; // fading out on the last channel
    }
    if (sampleRate <= 0) {
        identifyGain = 0.0f;
        identifyChannel = -1;
        return false;
    }
    const int c = std::max(channels, 0);
    const int n = std::max(frames, 0);
    std::memset(out, 0, sizeof(float) * (size_t)c * (size_t)n);
    // A full ramp takes 15 ms: 720 frames at 48 kHz. The max keeps the step at 1 or below for very
    // low rates.
    const float step = 1.0f / std::max((float)sampleRate * 0.015f, 1.0f);
    float g = identifyGain;
    float b0 = identifyPink[0], b1 = identifyPink[1], b2 = identifyPink[2];
    uint32_t x = identifyNoise;
    // A channel the device does not have gives a silent buffer, but the gain and noise state still
    // advance and the result is still true.
    const bool audible = identifyChannel < c;
    for (int i = 0; i < n; i++) {
        // The min and max stop the gain exactly at its target, so it cannot overshoot and
        // oscillate.
        g = g < (float)target ? std::min(g + step, (float)target) : std::max(g - step, (float)target);
        // Unsigned overflow wraps by definition, so the generator steps modulo 2^32. Read as a
        // signed value and scaled, it gives white noise between -1 and 1.
        x = x * 1664525u + 1013904223u;
        const float w = (float)(int32_t)x * 4.656612873077392578125e-10f; // 2^-31
        // Three one-pole low-passes with different corners, summed with a little white noise, give
        // roughly pink noise. Their state is kept across buffers so the tone has no seams.
        b0 = 0.99765f * b0 + 0.0990460f * w;
        b1 = 0.963f * b1 + 0.2965164f * w;
        b2 = 0.57f * b2 + 1.0526913f * w;
        if (audible)
            out[(size_t)i * (size_t)c + (size_t)identifyChannel] = (b0 + b1 + b2 + 0.1848f * w) * 0.03f * g;
    }
    identifyGain = g;
    identifyPink[0] = b0;
    identifyPink[1] = b1;
    identifyPink[2] = b2;
    identifyNoise = x;
    // Dropping the channel once the fade is done makes the next call return false, which lets the
    // normal mix resume.
    if (target == 0 && g <= 1e-4f)
        identifyChannel = -1;
    return true;
}

// Adds the preview to the layout buffers, so they must already be zeroed or hold the mix. A
// preview with fewer than two channels goes through MixPreviewInto; a wider one is routed by role
// here, and its cursor is advanced at the end.
void AudioMixerState::MixPreviewIntoMulti(const Downmix::TargetLayout& layout, int channels, int frames)
{
    const int c = std::min(channels, (int)layout.roles.size());
    float* buf = layoutBuffers.get();
    auto chan = [&](int i) { return buf + (size_t)i * kRenderChunk; };
    const int slot = ClaimPreviewSlot();
    if (slot < 0)
        return;
    const int k0 = previewChannels[slot];
    if (k0 < 2) {
        const int l = FindRole(layout, c, Downmix::L), r = FindRole(layout, c, Downmix::R);
        if (l >= 0 && r >= 0) {
            MixPreviewInto(chan(l), chan(r), frames);
            return;
        }
        // Without a full front pair the preview goes to one channel: the centre if there is one,
        // else left, else right, else channel 0.
        int one = FindRole(layout, c, Downmix::C);
        if (one < 0) one = l;
        if (one < 0) one = r;
        if (one < 0) one = 0;
        if (c > 0 || channels > 0)
            MixPreviewInto(chan(one), nullptr, frames);
        return;
    }
    // The serial is read before the cursor and compared again after mixing, which tells whether
    // another preview was started in between.
    const int serial = previewSerial.load(std::memory_order_acquire);
    int pos = previewPos.load(std::memory_order_relaxed);
    const int end = previewEnd.load(std::memory_order_acquire);
    const std::vector<float>& samples = previewSlots[slot];
    const int k = std::min(k0, kPreviewMaxChannels);
    // The channel count is checked again because k0 was read earlier and serves as the stride; a
    // slot refilled with another width would be read out of step.
    if (frames <= 0 || pos >= end || samples.empty() || previewChannels[slot] != k0)
        return;
    // Frames are k0 floats apart even when just the first k channels are routed. 9600 samples at 6
    // channels make 1600 frames.
    const int64_t slotFrames = (int64_t)samples.size() / k0;
    if (slotFrames < 1)
        return;

    // Up to two targets per preview channel.
    constexpr float h = 0.7071f;
    int tgt[kPreviewMaxChannels][2];
    float tg[kPreviewMaxChannels][2];
    auto has = [&](int role) { return FindRole(layout, c, role); };
    for (int ch = 0; ch < k; ch++) {
        tgt[ch][0] = tgt[ch][1] = -1;
        tg[ch][0] = tg[ch][1] = 0.0f;
        const int role = previewRoles[slot][ch];
        // LFE and unknown roles keep target -1 and stay silent, also when the layout has an LFE
        // channel.
        if (role < 0 || role >= Downmix::kSpeakerRoleCount || role == Downmix::LFE)
            continue;
        // A role the layout has goes to its own channel at full gain; the fallbacks below are for
        // missing roles.
        const int own = has(role);
        if (own >= 0) {
            tgt[ch][0] = own;
            tg[ch][0] = 1.0f;
            continue;
        }
        // Last resort for a role on one side: the front speaker of that side, then the centre.
        auto side = [&](bool left) {
            int t = has(left ? Downmix::L : Downmix::R);
            if (t < 0) t = has(Downmix::C);
            return t;
        };
        int t = -1;
        switch (role) {
        // A missing rear left, for example, goes to Ls at 0.7071, else to L, else to C. The right
        // side mirrors this.
        case Downmix::Lrs: t = has(Downmix::Ls); if (t < 0) t = side(true); break;
        case Downmix::Rrs: t = has(Downmix::Rs); if (t < 0) t = side(false); break;
        case Downmix::Ltr: t = has(Downmix::Ls); if (t < 0) t = has(Downmix::L); if (t < 0) t = side(true); break;
        case Downmix::Rtr: t = has(Downmix::Rs); if (t < 0) t = has(Downmix::R); if (t < 0) t = side(false); break;
        case Downmix::Ltf: t = has(Downmix::L); if (t < 0) t = side(true); break;
        case Downmix::Rtf: t = has(Downmix::R); if (t < 0) t = side(false); break;
        case Downmix::Ls: t = side(true); break;
        case Downmix::Rs: t = side(false); break;
        case Downmix::L: case Downmix::R: t = has(Downmix::C); break;
        // A missing centre is split over L and R at 0.7071 each, which keeps its power: 0.5 + 0.5
        // = 1. It needs both speakers.
        case Downmix::C: {
            const int l = has(Downmix::L), r = has(Downmix::R);
            if (l >= 0 && r >= 0) {
                tgt[ch][0] = l;
                tgt[ch][1] = r;
                tg[ch][0] = tg[ch][1] = h;
            }
            continue;
        }
        default: break;
        }
        if (t >= 0) {
            tgt[ch][0] = t;
            tg[ch][0] = h;
        }
    }
    const float v = PreviewWalk::Gain(*this);
    // Each channel added straight into its one or two layout channels.
    pos = PreviewWalk::Run(samples.data(), k0, slotFrames, PreviewWalk::Step(*this), pos, end, frames,
                           [&](int j, const float* a, const float* b, float f) {
                               for (int ch = 0; ch < k; ch++) {
                                   if (tgt[ch][0] < 0)
                                       continue;
                                   // Linear interpolation between neighbouring source frames; on
                                   // the last frame b equals a, so the value holds instead of
                                   // reading past the end.
                                   const float x = (a[ch] + (b[ch] - a[ch]) * f) * v;
                                   chan(tgt[ch][0])[j] += x * tg[ch][0];
                                   if (tgt[ch][1] >= 0)
                                       chan(tgt[ch][1])[j] += x * tg[ch][1];
                               }
                           });
    // If the serial changed while mixing, this cursor belongs to an older preview, and storing it
    // would move the new one to a wrong position.
    if (previewSerial.load(std::memory_order_acquire) == serial)
        previewPos.store(pos, std::memory_order_relaxed);
}

// Last stage of both the full mix and the preview-only paths: monitor gain, limiter, then the copy
// of each layout channel to its device channel with its peak. Returns whether the monitor is
// muted, so the caller can zero the bus meters as well.
bool AudioMixerState::ApplyMultiMonitorPost(float* out, int channels, int frames, float* overallPeak)
{
    // Layout buffers are written into `channels`-wide interleaved device
    // frames; at most kLayoutMax of them carry the layout.
    const int lc = std::min(channels, kLayoutMax);
    const int n = std::clamp(frames, 0, kRenderChunk);
    float* buf = layoutBuffers.get();
    auto chan = [&](int i) { return buf + (size_t)i * kRenderChunk; };
    const float mg = monitorGain;
    if (mg != 1.0f)
        for (int c = 0; c < lc; c++)
            for (int i = 0; i < n; i++)
                chan(c)[i] *= mg;
    const bool binauralOut = monitorBinaural.load(std::memory_order_relaxed);
    // For headphones the limiter waits until after the fold, in RenderBinaural. Here non-finite
    // samples are just removed, so they cannot spread through the fold.
    if (binauralOut) {
        for (int c = 0; c < lc; c++)
            for (int i = 0; i < n; i++)
                if (!std::isfinite(chan(c)[i]))
                    chan(c)[i] = 0.0f;
    } else {
        // As in the stereo stage: a build's reset landing meanwhile wins.
        const float begun = limiterEnv.load(std::memory_order_relaxed);
        float env = std::isfinite(begun) ? begun : 0.0f, minGain = 1.0f;
        const float threshold = limiterThreshold;
        const float attack = limiterAttack.load(std::memory_order_relaxed);
        const float release = limiterRelease.load(std::memory_order_relaxed);
        for (int i = 0; i < n; i++) {
            // The envelope follows the loudest channel of the frame and the same gain is applied
            // to all of them, so limiting one loud speaker does not shift the image.
            float p = 0.0f;
            for (int c = 0; c < lc; c++) {
                float& x = chan(c)[i];
                if (!std::isfinite(x))
                    x = 0.0f;
                p = std::max(p, std::fabs(x));
            }
            env += (p - env) * (p > env ? attack : release);
            if (env < 1e-15f)
                env = 0.0f;
            // With a threshold of 0.8 and an envelope of 1.0 the gain is 0.8, and a full reduction
            // of 1 - 0.8 = 0.2 is published. SoftClip then bounds what the attack was too slow to
            // catch.
            const float g = env > threshold ? threshold / env : 1.0f;
            minGain = std::min(minGain, g);
            for (int c = 0; c < lc; c++)
                chan(c)[i] = SoftClip(chan(c)[i] * g);
        }
        float expected = begun;
        // The store succeeds just when the envelope still holds the value read at the start. The
        // exchange compares bits, so a NaN found there matches itself and is replaced.
        limiterEnv.compare_exchange_strong(expected, env, std::memory_order_relaxed);
        limiterReduction.store(1.0f - minGain, std::memory_order_relaxed);
    }

    const bool muted = masterMuted || monitorMuted;
    const bool mapped = monitorReady;
    float peaks[kLayoutMax] = {};
    float overall = 0.0f;
    for (int l = 0; l < lc; l++) {
        int d = l;
        if (mapped) {
            // A map entry the device cannot carry falls back to the layout index. Samples are
            // assigned, not added, so if two layout channels map to one device channel the later
            // one wins.
            const int m = monitorChannelMap[l].load(std::memory_order_relaxed);
            d = m >= 0 && m < channels ? m : l;
        }
        const float* src = chan(l);
        // Muting comes after the limiter, so its envelope keeps following the signal and is
        // current when the sound returns. The peaks of muted channels stay 0.
        if (muted) {
            for (int i = 0; i < n; i++)
                out[(size_t)i * (size_t)channels + (size_t)d] = 0.0f;
            continue;
        }
        float pk = 0.0f;
        for (int i = 0; i < n; i++) {
            out[(size_t)i * (size_t)channels + (size_t)d] = src[i];
            pk = std::max(pk, std::fabs(src[i]));
        }
        peaks[l] = pk;
        overall = std::max(overall, pk);
    }
    // In binaural mode the levels come from the folded pair, so storing speaker levels here would
    // show the wrong signal.
    if (!binauralOut) {
        outPeakL.store(overall, std::memory_order_relaxed);
        outPeakR.store(overall, std::memory_order_relaxed);
        for (int l = 0; l < kLayoutMax; l++)
            meterPeak[l].store(l < lc ? peaks[l] : 0.0f, std::memory_order_relaxed);
        meterChannels.store(lc, std::memory_order_relaxed);
    }
    if (overallPeak)
        *overallPeak = overall;
    return muted;
}

// Renders one device buffer. Blocks are summed into layoutBuffers through a MultiSink, followed by
// master gain, halo, reverb, transport fade and preview; ApplyMultiMonitorPost then writes the
// result to `out`. An identify tone replaces all of that, and a stopped transport or a missed lock
// leaves at most the preview.
void AudioMixerState::RenderMulti(float* out, int channels, int frames)
{
    RenderInside inside;
    if (channels < 1 || frames <= 0)
        return;
    // Clearing the whole buffer first makes each early return below silent, and also the frames
    // past kRenderChunk, which are not mixed.
    std::memset(out, 0, sizeof(float) * (size_t)channels * (size_t)frames);
    if (sampleRate < 1)
        return;
    if (!Platform::FlushDenormalsEnabled())
        Platform::EnableFlushDenormals(); // stays set on the audio thread
    const int oc = std::min(channels, kLayoutMax);
    if (RenderIdentifyTone(out, channels, frames))
        return; // the session waits while the tone sounds

    const int n = std::min(frames, kRenderChunk);
    const Downmix::TargetLayout& layout = Downmix::TargetRef(monitorLayout.load(std::memory_order_relaxed));
    float* buf = layoutBuffers.get();
    auto chan = [&](int i) { return buf + (size_t)i * kRenderChunk; };
    auto zeroChannels = [&](int count) {
        for (int c = 0; c < count; c++)
            std::memset(chan(c), 0, sizeof(float) * (size_t)n);
    };
    auto clearLevels = [&] {
        for (auto& x : meterPeak) x.store(0.0f, std::memory_order_relaxed);
        for (auto& x : busPeakL) x.store(0.0f, std::memory_order_relaxed);
        for (auto& x : busPeakR) x.store(0.0f, std::memory_order_relaxed);
        outPeakL.store(0.0f, std::memory_order_relaxed);
        outPeakR.store(0.0f, std::memory_order_relaxed);
        limiterReduction.store(0.0f, std::memory_order_relaxed);
    };

    const bool isPlaying = playing.load(std::memory_order_acquire);
    // After a stop the mix keeps running until the transport gain has faded to almost 0; cutting
    // it off at once would click. Previews play on while the transport is idle.
    if (!cacheReady || (!isPlaying && transportGain <= 0.0001f)) {
        if (!isPlaying)
            transportGain = 0.0f;
        // Must come before the preview is mixed: the post stage then publishes the preview's own
        // peaks, which a later clear would wipe.
        clearLevels();
        if (PreviewActive()) {
            zeroChannels(oc);
            MixPreviewIntoMulti(layout, oc, n);
            ApplyMultiMonitorPost(out, channels, n, nullptr);
        }
        return;
    }

    // Done ahead of the lock, because the dropout path below mixes the preview into these same
    // buffers.
    zeroChannels(oc);
    std::memset(sendL.get(), 0, sizeof(float) * (size_t)n);
    std::memset(sendR.get(), 0, sizeof(float) * (size_t)n);
    // Growing the scratch vectors once up front lets later assigns of up to kLayoutMax gains reuse
    // the storage.
    for (std::vector<float>* v : {&proxyRefL, &proxyRefR, &proxyPosL, &proxyPosR, &gainsL, &gainsR})
        if (v->capacity() < (size_t)kLayoutMax)
            v->reserve(kLayoutMax);
    if (stemScratch.capacity() < 32)
        stemScratch.reserve(32);
    if (foaDecode.capacity() < (size_t)kLayoutMax * 4)
        foaDecode.reserve((size_t)kLayoutMax * 4);

    renderCalls.fetch_add(1, std::memory_order_relaxed);
    // The lock is tried, not waited for; if that fails, AcquireCacheLockRT gets one more chance.
    // Without the lock the block list must not be read, so the buffer counts as a dropout and
    // holds the preview at most.
    std::unique_lock<std::mutex> lock(cacheMutex, std::try_to_lock);
    if (!lock.owns_lock() && !AcquireCacheLockRT(lock, frames)) {
        renderDropouts.fetch_add(1, std::memory_order_relaxed);
        transportGain = 0.0f; // the next mixed buffer ramps in again
        if (PreviewActive()) {
            MixPreviewIntoMulti(layout, oc, n);
            ApplyMultiMonitorPost(out, channels, n, nullptr);
        }
        return;
    }

    // Blocks are routed just to channels that have a role in the layout. On a wider device the
    // remaining channels up to oc stay zero.
    const int nch = std::min(oc, (int)layout.roles.size());
    Spatial::DecodeFOA(layout, foaDecode);
    const int roleL = FindRole(layout, nch, Downmix::L), roleR = FindRole(layout, nch, Downmix::R);

    MixPass p;
    p.m = this;
    p.n = n;
    p.sendFrames = n;
    p.rate = (double)sampleRate;
    // The code below reads p.t0, p.t1, p.s, p.bypass and the tap fields, which are not set in this
    // function, so the pass has to begin before the block loop.
    BeginMixPass(p, isPlaying, true); // n is at most kRenderChunk here
    const float diffuse = Spatial::g_diffuse.load(std::memory_order_relaxed);
    // The same threshold guards the halo sends and the halo bus further down, so these buffers are
    // not read in a pass that did not clear them.
    if (diffuse > 0.001f) {
        std::memset(diffuseL.get(), 0, sizeof(float) * (size_t)n);
        std::memset(diffuseR.get(), 0, sizeof(float) * (size_t)n);
    }
    float busPeak[kMaxBuses] = {};
    bool diffuseFed = false;
    // One sink serves all blocks of the pass, so the loop has to set again whatever depends on the
    // block: kind, ramp, rows, halo, sends and peak.
    MultiSink sink;
    sink.buffers = buf;
    sink.nch = nch;
    sink.n = n;
    sink.sendL = sendL.get();
    sink.sendR = sendR.get();
    sink.diffL = diffuseL.get();
    sink.diffR = diffuseR.get();
    p.sink = &sink;

    const int solo = soloBlock;
    const int count = (int)blocks.size();
    // A landing's published placements stand in for the fields it is writing.
    const std::vector<BlockPlace>* placed = placements && placements->size() >= blocks.size() ? placements : nullptr;
    // The blocks this buffer can reach, in list order, when the index can
    // say. Under the declutter bypass every block is routed, played or not
    // (its stem rows kept current), so every block is visited then.
    const int32_t* near = nullptr;
    int32_t visits = count;
    const bool indexed = !p.bypass && blockIndex && blockIndex->Gather(p.t0, p.t1, count, near, visits);
    for (int32_t v = 0; v < visits; v++) {
        const int i = indexed ? near[v] : v;
        CachedAudio& b = blocks[(size_t)i];
        const BlockPlace* at = placed ? &(*placed)[(size_t)i] : nullptr;
        // With a solo block the others are skipped, and the solo block plays even if it is muted;
        // an evicted one is still skipped.
        if (solo >= 0 && i != solo)
            continue;
        if (at && at->dropped)
            continue;
        if ((solo < 0 && (at ? at->muted : b.muted)) || b.evicted)
            continue;
        if (b.streamed && !b.stream && !b.memStream)
            continue;
        const int bus = std::clamp(at ? at->bus : b.bus, 0, kMaxBuses - 1);
        // Mute wins over solo: a bus that is both muted and soloed stays silent.
        if (busMute[bus] || (p.busSoloOn && !busSolo[bus]))
            continue;
        // Fades come from the landing's placement, else from the per-block lists, else from
        // defaults of 0.04 and 0.05 when the lists are shorter than the block list.
        const float fi = at ? at->fadeIn : (size_t)i < blockFadeIn.size() ? blockFadeIn[(size_t)i] : 0.04f;
        const float fo = at ? at->fadeOut : (size_t)i < blockFadeOut.size() ? blockFadeOut[(size_t)i] : 0.05f;
        // Skip quickly what this buffer does not reach (MixBlock decides exactly).
        const double start = at ? at->start : b.start, duration = at ? at->duration : b.duration;
        // Both spans are half open: a block from 1.0 to 1.5 is skipped by a buffer that starts at
        // 1.5. Live edits are exempt, as their stored times do not decide here.
        if (!b.liveEdit && (start + duration <= p.t0 || start >= p.t1) && !p.bypass)
            continue;

        // Routing by kind.
        const bool nativeResident = b.nativeLoaded && !b.nativeChannels.empty() &&
                                    (int64_t)b.nativeChannels[0].size() >= (int64_t)b.frames;
        // A live block plays its plan in both channels of its source
        // (unless a live edit runs, which plays held samples only).
        const bool streamedPlay = b.streamed && !b.liveEdit;
        const int64_t usable = std::min<int64_t>(b.frames, (int64_t)b.left.size());
        // A stereo proxy counts as resident when its right side is complete; otherwise the block
        // is treated as mono, so a short right channel is not used.
        const bool resident = usable > 0 && (!b.stereo || (int64_t)b.right.size() >= (int64_t)b.frames);
        const bool twoChannels = streamedPlay ? b.SrcStereo() && b.playFrames > 0 : b.stereo && resident;
        sink.b = &b;
        sink.stereo = twoChannels;
        sink.kind = MultiSink::kProxy;
        sink.ramp = false;
        bool routedNative = false, stemBlock = false;
        // Stems are tested first, so a stem block does not fall into the routing by speaker role
        // even if its role list matches.
        if (nativeResident && b.scatterStems) {
            stemBlock = true;
            const int stems = std::min((int)b.nativeChannels.size(), kMaxStems);
            ScatterStemRouteN(b, layout, nch, stems, &sink.rows[0][0], kLayoutMax, stemScratch);
            // The previous buffer's gains are a valid ramp start just when they were stored for
            // the same number of channels. Otherwise, as on a block's first buffer, the new gains
            // apply at once.
            const bool haveOld = b.stemGainsValid && b.stemGainsChannels == nch &&
                                 b.stemGains.size() >= (size_t)stems * kLayoutMax;
            sink.ramp = haveOld;
            for (int s = 0; s < stems; s++) {
                if (haveOld) {
                    std::memcpy(sink.oldRows[s], b.stemGains.data() + (size_t)s * kLayoutMax, sizeof(float) * kLayoutMax);
                    for (int c = 0; c < kLayoutMax; c++)
                        sink.stepRows[s][c] = (sink.rows[s][c] - sink.oldRows[s][c]) / (float)std::max(n, 1);
                }
                // A channel whose new gain is 0 but whose old one was not stays in the list, so
                // that its ramp down to 0 is still played.
                int a = 0;
                for (int c = 0; c < nch; c++)
                    if (sink.rows[s][c] != 0.0f || (haveOld && sink.oldRows[s][c] != 0.0f))
                        sink.rowActive[s][a++] = (uint8_t)c;
                sink.rowActiveCount[s] = a;
            }
            // Keeps the new rows as the next buffer's ramp start. The vector has to be sized
            // beforehand: it is not grown here, and while it is too small the stems play without a
            // ramp.
            if (b.stemGains.size() >= (size_t)kMaxStems * kLayoutMax) {
                for (int s = 0; s < stems; s++)
                    std::memcpy(b.stemGains.data() + (size_t)s * kLayoutMax, sink.rows[s], sizeof(float) * kLayoutMax);
                b.stemGainsValid = true;
                b.stemGainsChannels = nch;
            }
            sink.rowCount = stems;
            sink.kind = MultiSink::kRows;
        } else if (nativeResident && (b.nativeAmbiX || b.nativeRoles.size() == b.nativeChannels.size())) {
            // One row per native channel: B-format through the decode matrix
            // (channels past W, Y, Z, X silent), speaker files by role.
            routedNative = true;
            const int rc = std::min((int)b.nativeChannels.size(), kLayoutMax);
            for (int i2 = 0; i2 < rc; i2++) {
                // gainsL is scratch here, overwritten for each native channel, so its values are
                // copied into the row before the next pass.
                if (!b.nativeAmbiX)
                    Downmix::RouteRole(b.nativeRoles[(size_t)i2], layout, gainsL);
                int a = 0;
                for (int c = 0; c < kLayoutMax; c++) {
                    float g = 0.0f;
                    // The decode matrix holds four coefficients per speaker: speaker 2, component
                    // 3 is at 2 * 4 + 3 = 11.
                    if (c < nch && b.nativeAmbiX)
                        g = i2 < 4 && (size_t)(c * 4 + i2) < foaDecode.size() ? foaDecode[(size_t)(c * 4 + i2)] : 0.0f;
                    else if (c < nch)
                        g = (size_t)c < gainsL.size() ? gainsL[(size_t)c] : 0.0f;
                    sink.rows[i2][c] = g;
                    if (g != 0.0f)
                        sink.rowActive[i2][a++] = (uint8_t)c;
                }
                sink.rowActiveCount[i2] = a;
            }
            sink.rowCount = rc;
            sink.kind = MultiSink::kRows;
        } else {
            // A blend of 1 uses the placed position alone; the front reference then just sets the
            // power.
            ProxyDecodeGains(b, sink.stereo, layout, 1.0f, gainsL, gainsR);
            const int lim = std::min({nch, kLayoutMax, (int)gainsL.size()});
            int a = 0;
            for (int c = 0; c < lim; c++)
                if (gainsL[(size_t)c] != 0.0f || (sink.stereo && (size_t)c < gainsR.size() && gainsR[(size_t)c] != 0.0f))
                    sink.active[a++] = c;
            sink.activeCount = a;
            // The sink keeps pointers into the gain vectors, so these must not be resized or
            // refilled until MixBlock has returned.
            sink.gl = gainsL.data();
            sink.gr = gainsR.size() >= gainsL.size() ? gainsR.data() : gainsL.data();
        }
        if (sink.kind == MultiSink::kRows)
            sink.stereo = twoChannels;

        sink.halo = 0.0f;
        // Halo is fed just by proxy-routed blocks; stems and native files already have their own
        // spread over the speakers.
        if (!routedNative && !stemBlock && diffuse > 0.001f) {
            sink.halo = Spatial::DiffuseHaloGain(diffuse, b.weight, b.haloFactor);
            diffuseFed = diffuseFed || sink.halo > 0.0f;
        }
        const float reverbSend = at ? at->reverbSend : b.reverbSend;
        // A negative block send means that the bus's send applies. Either one is halved: a bus
        // send of 0.6 gives 0.3.
        sink.send = 0.5f * (reverbSend >= 0.0f ? reverbSend : busReverbSend[bus]);
        // Native speaker files feed the reverb from the centre, as their position is already in
        // their channels; other blocks use their pan.
        const float sp = (b.nativeLoaded && !b.nativeAmbiX && !b.scatterStems) ? 0.0f : b.panX;
        PanLaw(sp, sink.sendCos, sink.sendSin);
        sink.peak = busPeak[bus];
        MixBlock(p, b, fi, fo, true, at);
        busPeak[bus] = sink.peak;
    }
    // Release order makes the tap samples written before it visible to a reader that loads this
    // position with acquire.
    if (p.tapOn)
        tapWritePos.store(p.tapBase + n, std::memory_order_release);
    // Applied before halo, reverb and preview are added, because each of those brings the master
    // gain itself; scaling later would apply it twice.
    const float mg = masterGain;
    for (int c = 0; c < nch; c++)
        for (int k = 0; k < n; k++)
            chan(c)[k] *= mg;

    // Halo bus: the high band of the diffuse sends, decorrelated per speaker.
    if (diffuse > 0.001f && diffuseFed && monitorReady) {
        // The crossover is set up again just when the sample rate changes, as its coefficients
        // depend on it.
        if (diffuseXoverRate != sampleRate) {
            diffuseXover[0].setLP(250.0f, (float)sampleRate);
            diffuseXover[1].setLP(250.0f, (float)sampleRate);
            diffuseXoverRate = sampleRate;
        }
        float* dl = diffuseL.get();
        float* dr = diffuseR.get();
        for (int k = 0; k < n; k++) {
            // Subtracting the low-passed signal from itself leaves the part above about 250 Hz, so
            // the halo adds no bass.
            dl[k] -= diffuseXover[0].process(dl[k]);
            dr[k] -= diffuseXover[1].process(dr[k]);
        }
        int speakers = 0;
        for (int c = 0; c < (int)layout.roles.size(); c++) {
            const int r = layout.roles[(size_t)c];
            speakers += r < Downmix::kSpeakerRoleCount && r != Downmix::LFE;
        }
        // Decorrelated signals add by power, so N speakers get sqrt(1/N) each to keep the total
        // constant: 4 speakers get 0.5. LFE is not counted.
        const float g = (speakers > 0 ? std::sqrt(1.0f / (float)speakers) : 1.0f) * mg;
        for (int c = 0; c < nch; c++) {
            const int r = layout.roles[(size_t)c];
            if (r >= Downmix::kSpeakerRoleCount || r == Downmix::LFE)
                continue;
            // Weights the two halo sends by speaker side: straight ahead takes half of each, and
            // 30 degrees to the left gives 0.75 left and 0.25 right.
            const float w = 0.5f + 0.5f * std::sin(Downmix::kRoleAzimuth[r]);
            Spatial::Decorrelator& dc = decorrelators[c];
            float* dst = chan(c);
            for (int k = 0; k < n; k++) {
                float x = w * dl[k] + (1.0f - w) * dr[k];
                for (int st = 0; st < Spatial::Decorrelator::kStages; st++) {
                    std::vector<float>& line = dc.stage[st];
                    if (line.empty())
                        continue;
                    int& wp = dc.writePos[st];
                    // One all-pass stage: the level stays the same at all frequencies and just the
                    // phase changes. The delay is the length of the line, which the write position
                    // circles; the old sample must be read before it is replaced.
                    const float y = line[(size_t)wp] - decorrelatorCoef * x;
                    line[(size_t)wp] = x + decorrelatorCoef * y;
                    x = y;
                    if (++wp >= (int)line.size())
                        wp = 0;
                }
                dst[k] += g * x;
            }
        }
    } else {
        // With the halo idle the filter memory is cleared, so that old state does not leak into
        // the next buffer that uses it.
        for (Spatial::Xover2& x : diffuseXover)
            x.s1 = x.s2 = 0.0f;
    }

    // Reverb returns: eight taps around the listener, or the stereo pair
    // before the monitor state exists.
    if (reverbUnit && reverbUnit->params.enabled.load(std::memory_order_relaxed)) {
        // The exchange takes the request and clears it in one step, so a reset runs once, before
        // the unit processes this buffer.
        if (reverbReset.exchange(false))
            ResetReverbUnit(*reverbUnit);
        if (monitorReady) {
            float* taps[8];
            for (int t = 0; t < 8; t++)
                taps[t] = reverbTaps.get() + (size_t)t * kRenderChunk;
            ReverbProcessWithHeadroom(n, taps, 8);
            const float tapGain = 0.5f * mg;
            const bool height = HasHeight(layout);
            for (int t = 0; t < 8; t++) {
                // The block loop is over, so gainsL is free to be reused as the gains of one tap.
                gainsL.assign(layout.roles.size(), 0.0f);
                const float el = std::clamp(kTapEl[t] * kDegToRad, 0.0f, 1.5707963267948966f);
                // Same split between the rings as in ProxyDecodeGains: without height speakers a
                // tap stays at full gain on the lower ring.
                const float s = height ? std::sin(el) : 0.0f;
                const float c = height ? std::cos(el) : 1.0f;
                Spatial::PanRing(kTapAz[t] * kDegToRad, layout, false, c, gainsL);
                Spatial::PanRing(kTapAz[t] * kDegToRad, layout, true, s, gainsL);
                for (int ch = 0; ch < nch && ch < (int)gainsL.size(); ch++) {
                    const float g = gainsL[(size_t)ch] * tapGain;
                    if (g <= 1e-6f)
                        continue;
                    float* dst = chan(ch);
                    for (int k = 0; k < n; k++)
                        dst[k] += taps[t][k] * g;
                }
            }
        } else {
            ReverbProcessWithHeadroom(n, nullptr, 0);
            const float* rl = reverbOutL.get();
            const float* rr = reverbOutR.get();
            for (int k = 0; k < n; k++) {
                if (roleL >= 0) chan(roleL)[k] += rl[k] * mg;
                if (roleR >= 0) chan(roleR)[k] += rr[k] * mg;
            }
        }
    }

    float* faded[kLayoutMax];
    for (int c = 0; c < oc; c++)
        faded[c] = chan(c);
    // Fading after halo and reverb takes their tails down along with the blocks on a stop. The
    // preview is added afterwards, so it keeps its level.
    ApplyTransportFade(*this, isPlaying, faded, oc, n);

    MixPreviewIntoMulti(layout, oc, n);
    const bool muted = ApplyMultiMonitorPost(out, channels, n, nullptr);
    for (int b = 0; b < kMaxBuses; b++) {
        // The bus peaks were taken before the master gain, so it is applied here. Both sides get
        // the same value, as the sink tracks one peak per bus.
        const float x = muted ? 0.0f : busPeak[b] * mg;
        busPeakL[b].store(x, std::memory_order_relaxed);
        busPeakR[b].store(x, std::memory_order_relaxed);
    }

    // Advances by the device's full frame count, not by n, so the timeline keeps pace with the
    // device when a buffer exceeds kRenderChunk.
    renderEndFrame = p.s + frames;
    // While a stop is still fading out, the playhead stays where it is; it moves on once the gain
    // has reached almost 0.
    if (isPlaying || transportGain <= 0.0001f)
        playhead = p.s + frames;
}
