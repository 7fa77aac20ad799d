#include "export/ReverbStem.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "dsp/FDNReverb.h"
#include "dsp/Spatial.h"
#include "export/BlockEnvelope.h"
#include "export/ExportBlockStream.h"
#include "export/OfflineRender.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>

void (*g_reverbStemChunkSeen)(int frames) = nullptr;

namespace {

constexpr int kStemChunk = 2048;
constexpr int kStemExtra = 8;
constexpr double kStemDegToRad = 3.14159265358979323846 / 180.0;

// The eight per-line returns as virtual sources around the listener, in the
// network's output order.
constexpr float kStemTapAzimuthDeg[kStemExtra] = {22.5f, -22.5f, 67.5f, -67.5f, 112.5f, -112.5f, 157.5f, -157.5f};
constexpr float kStemTapElevationDeg[kStemExtra] = {12.0f, 28.0f, 12.0f, 28.0f, 12.0f, 28.0f, 12.0f, 28.0f};

// Nominal azimuth (degrees, positive to the left) of the speaker roles the
// diffuse bed feeds; LFE and unknown roles have none.
bool StemRoleAzimuth(Downmix::Role role, float& degrees)
{
    static constexpr float kDeg[Downmix::kSpeakerRoleCount] = {30.0f,  -30.0f, 0.0f,  0.0f,  110.0f, -110.0f,
                                                               150.0f, -150.0f, 45.0f, -45.0f, 135.0f, -135.0f};
    if (role < 0 || role >= Downmix::kSpeakerRoleCount || role == Downmix::LFE)
        return false;
    degrees = kDeg[role];
    return true;
}

// One Schroeder all-pass stage with gain 0.6 over a line of `length` floats.
struct StemAllPass {
    std::vector<float> line;
    size_t pos = 0;

    explicit StemAllPass(int length) : line((size_t)std::max(length, 1), 0.0f) {}
    float Tick(float x)
    {
        const float d = line[pos];
        const float y = d - 0.6f * x;
        line[pos] = x + 0.6f * y;
        if (++pos == line.size())
            pos = 0;
        return y;
    }
};

struct StemAllPassChain {
    StemAllPass a, b, c, d;
    StemAllPassChain(int la, int lb, int lc, int ld) : a(la), b(lb), c(lc), d(ld) {}
    float Tick(float x) { return d.Tick(c.Tick(b.Tick(a.Tick(x)))); }
};

// x - lowpass(x): the part of the halo above 250 Hz, in place.
void StemHighComplement(float* x, int64_t frames, int rate)
{
    if (!x || rate <= 0)
        return;
    const double w0 = 2.0 * 3.14159265358979323846 * 250.0 / (double)rate;
    const double alpha = std::sin(w0) / std::sqrt(2.0);
    const double a0 = 1.0 + alpha;
    const double b0 = (1.0 - std::cos(w0)) / 2.0 / a0, b1 = (1.0 - std::cos(w0)) / a0, b2 = b0;
    const double a1 = -2.0 * std::cos(w0) / a0, a2 = (1.0 - alpha) / a0;
    double s1 = 0.0, s2 = 0.0;
    for (int64_t i = 0; i < frames; i++) {
        const double in = x[i];
        const double y = b0 * in + s1;
        s1 = b1 * in - a1 * y + s2;
        s2 = b2 * in - a2 * y;
        x[i] = (float)(in - y);
    }
}

// The gain of block frame i on its way into the send bus: the fades and the
// gain curves of the envelope without the intensity contour.
float StemSendGainAt(const CachedAudio& b, float fadeIn, float fadeOut, float level, double invRate, int64_t i)
{
    const double t = (double)i * invRate;
    const float d = b.duration;
    float g = level;
    if (fadeIn > 0.0f && t < (double)fadeIn) {
        const float x = (float)(t / (double)fadeIn);
        const float h = x * (1.0f - x);
        const float s = x + h + 1.4196f * h * h;
        g *= s * s;
    }
    if (fadeOut > 0.0f && (double)d - t < (double)fadeOut) {
        const float y = std::max(0.0f, (float)(((double)d - t) / (double)fadeOut));
        if (b.xfadeOut) {
            const float h = y * (1.0f - y);
            const float s = y + h + 1.4196f * h * h;
            g *= s * s;
        } else {
            g *= y * y * y * y;
        }
    }
    if (d > 0.0f) {
        auto at = [](const float* c, int n, double v) {
            v = std::min(v, (double)(n - 1));
            const int k = std::clamp(Num::ToInt<int>(v), 0, n - 2);
            return c[k] + (c[k + 1] - c[k]) * (float)(v - (double)k);
        };
        const double u = t / (double)d;
        if (b.hasIntensity)
            g *= at(b.intensityCurve, 256, u * 255.0);
        if (b.hasFillGain)
            g *= at(b.fillGainCurve, 128, u * 127.0);
        if (b.hasDeconGain)
            g *= at(b.deconGainCurve, 32, u * 31.0);
    }
    return std::isnan(g) ? 0.0f : g;
}

// Adds one block's send into the two send buffers.
void StemAddBlock(const AudioMixerState& mixer, const CachedAudio& b, int index, int rate, double renderStart,
                  float* sendL, float* sendR, int64_t frames, const float* busSends)
{
    const int bus = std::clamp(b.bus, 0, AudioMixerState::kMaxBuses - 1);
    const float send = (b.reverbSend >= 0.0f ? b.reverbSend : busSends[bus]) * 0.5f;
    if (!(send >= 1e-6f))
        return;
    ExportBlockStream stream(b, rate, OfflineRenderWithEQ());
    float requestIn, requestOut, fadeIn, fadeOut;
    BlockFadeRequests(mixer, index, requestIn, requestOut);
    BlockFadeLengths(b, b.duration, requestIn, requestOut, fadeIn, fadeOut);
    const float level = b.gain * b.levelGain * b.eventGain * mixer.busGain[bus];
    const double invRate = 1.0 / (double)rate;
    const bool two = b.stereo && stream.rightFrames >= (int64_t)b.frames;
    float ll, lr, rl, rr;
    BlockStereoMixGains(b, two, ll, lr, rl, rr);
    const int64_t offset = BlockStartFrame((double)b.start, renderStart, rate);
    const int64_t e = std::max<int64_t>(0, std::min<int64_t>(stream.frames, (int64_t)b.frames));
    int64_t s = 0;
    if (!stream.eqOn && offset < 0)
        s = std::min(-offset, e);
    const int64_t stop = std::min(e, frames - offset);
    for (int64_t w = s; w < stop;) {
        const int n = stream.Window(w);
        if (n <= 0)
            break;
        const int64_t wEnd = std::min<int64_t>(w + n, stop);
        for (int64_t i = std::max<int64_t>(w, -offset); i < wEnd; i++) {
            const float g = StemSendGainAt(b, fadeIn, fadeOut, level, invRate, i) * send;
            const size_t k = (size_t)(i - w);
            const float l = stream.left[k] * g;
            const float r = two && stream.right ? stream.right[k] * g : 0.0f;
            sendL[offset + i] += l * ll + r * rl;
            sendR[offset + i] += l * lr + r * rr;
        }
        w += n;
    }
}

} // namespace

bool RenderReverbStem(const AudioMixerState& mixer, const ReverbParams& params, int rate, double duration,
                      double renderStart, std::vector<float>& left, std::vector<float>& right,
                      std::vector<std::vector<float>>* extra)
{
    if (rate <= 0)
        return false;
    const int64_t frames = Num::ToInt<int64_t>(duration * (double)rate);
    if (frames <= 0 || frames > (int64_t)std::numeric_limits<int32_t>::max() ||
        !mixer.cacheReady.load(std::memory_order_acquire))
        return false;
    try {
        float busSends[AudioMixerState::kMaxBuses];
        for (int k = 0; k < AudioMixerState::kMaxBuses; k++)
            busSends[k] = mixer.busReverbSend[k];
        std::vector<float> sendL((size_t)frames, 0.0f), sendR((size_t)frames, 0.0f);
        for (size_t i = 0; i < mixer.blocks.size(); i++) {
            const CachedAudio& b = mixer.blocks[i];
            if (b.muted || b.frames <= 0)
                continue;
            StemAddBlock(mixer, b, (int)i, rate, renderStart, sendL.data(), sendR.data(), frames,
                         busSends);
        }
        // The bus enters the network 24 dB down and every return comes back
        // up by the same, as in the live render. Each chunk of the send is
        // read before its return is written, so the return takes the send's
        // place: no second pair of session-long buffers.
        std::unique_ptr<FDNReverb> net = std::make_unique<FDNReverb>();
        net->Init(rate);
        net->UpdateParams(params);
        std::vector<std::vector<float>> lines;
        if (extra)
            lines.assign(kStemExtra, std::vector<float>());
        for (std::vector<float>& line : lines)
            line.resize((size_t)frames);
        float inL[kStemChunk], inR[kStemChunk], wetL[kStemChunk], wetR[kStemChunk];
        std::vector<float> tapBuf(extra ? (size_t)kStemExtra * kStemChunk : 0);
        float* taps[kStemExtra] = {};
        for (int k = 0; extra && k < kStemExtra; k++)
            taps[k] = tapBuf.data() + (size_t)k * kStemChunk;
        for (int64_t at = 0; at < frames; at += kStemChunk) {
            const int n = (int)std::min<int64_t>(kStemChunk, frames - at);
            if (g_reverbStemChunkSeen)
                g_reverbStemChunkSeen(n);
            float* sl = sendL.data() + at;
            float* sr = sendR.data() + at;
            for (int i = 0; i < n; i++) {
                inL[i] = sl[i] * 0.0625f;
                inR[i] = sr[i] * 0.0625f;
            }
            net->Process(inL, inR, wetL, wetR, n, extra ? taps : nullptr, extra ? kStemExtra : 0);
            for (int i = 0; i < n; i++) {
                sl[i] = wetL[i] * 16.0f;
                sr[i] = wetR[i] * 16.0f;
            }
            for (int k = 0; extra && k < kStemExtra; k++) {
                float* line = lines[(size_t)k].data() + at;
                for (int i = 0; i < n; i++)
                    line[i] = taps[k][i] * 16.0f;
            }
        }
        // No send reached the network (every send at 0, or only silence
        // sent): a stem of zeros is empty and is not delivered.
        bool heard = false;
        for (int64_t i = 0; i < frames && !heard; i++)
            heard = sendL[(size_t)i] != 0.0f || sendR[(size_t)i] != 0.0f;
        for (size_t k = 0; k < lines.size() && !heard; k++)
            for (float v : lines[k])
                if (v != 0.0f) {
                    heard = true;
                    break;
                }
        if (!heard)
            return false;
        left = std::move(sendL);
        right = std::move(sendR);
        if (extra)
            *extra = std::move(lines);
    } catch (const std::bad_alloc&) {
        fprintf(stdout, "[Export] Not enough memory for a %.1f s reverb stem\n", duration);
        return false;
    }
    return true;
}

void AccumulateReverbBed(const std::vector<std::vector<float>>& extra, int64_t frames,
                         const Downmix::TargetLayout& target, std::vector<std::vector<float>>& seats)
{
    const size_t n = extra.size();
    if (n == 0 || seats.empty() || frames <= 0)
        return;
    const float b = std::sqrt(2.0f / (float)n);
    const bool height = Downmix::HasHeightRole(target);
    std::vector<float> gains;
    for (size_t k = 0; k < std::min<size_t>(n, kStemExtra); k++) {
        const std::vector<float>& src = extra[k];
        const int64_t len = std::min<int64_t>((int64_t)src.size(), frames);
        const double az = kStemTapAzimuthDeg[k] * kStemDegToRad;
        const double el = kStemTapElevationDeg[k] * kStemDegToRad;
        if (target.ambisonic) {
            const float w[4] = {b, (float)(b * std::sin(az) * std::cos(el)), (float)(b * std::sin(el)),
                                (float)(b * std::cos(az) * std::cos(el))};
            for (size_t c = 0; c < 4 && c < seats.size(); c++) {
                std::vector<float>& seat = seats[c];
                const int64_t m = std::min<int64_t>(len, (int64_t)seat.size());
                for (int64_t i = 0; i < m; i++)
                    seat[(size_t)i] += w[c] * src[(size_t)i];
            }
            continue;
        }
        gains.assign(target.roles.size(), 0.0f);
        const double e = std::clamp(el, 0.0, 3.14159265358979323846 / 2.0);
        const float earGain = height ? (float)std::cos(e) : 1.0f;
        const float heightGain = height ? (float)std::sin(e) : 0.0f;
        Spatial::PanRing((float)az, target, false, earGain, gains);
        Spatial::PanRing((float)az, target, true, heightGain, gains);
        for (size_t c = 0; c < gains.size() && c < seats.size(); c++) {
            const float g = gains[c] * b;
            if (!(g > 1e-6f))
                continue;
            std::vector<float>& seat = seats[c];
            const int64_t m = std::min<int64_t>(len, (int64_t)seat.size());
            for (int64_t i = 0; i < m; i++)
                seat[(size_t)i] += g * src[(size_t)i];
        }
    }
}

void AccumulateDiffuseBed(float* haloLeft, float* haloRight, int64_t frames, int rate,
                          const Downmix::TargetLayout& target, std::vector<std::vector<float>>& seats)
{
    if (frames < 1 || seats.empty() || !haloLeft || !haloRight)
        return;
    StemHighComplement(haloLeft, frames, rate);
    StemHighComplement(haloRight, frames, rate);
    if (target.ambisonic) {
        // The two sides sit at +90 and -90 degrees, 15 degrees up.
        StemAllPassChain l(60, 87, 141, 166), r(51, 75, 128, 158);
        constexpr float kY = 0.9659258f, kZ = 0.258819f, kX = -4.222196e-8f;
        float* out[4] = {};
        int64_t len[4] = {};
        for (size_t c = 0; c < 4 && c < seats.size(); c++) {
            out[c] = seats[c].data();
            len[c] = std::min<int64_t>(frames, (int64_t)seats[c].size());
        }
        for (int64_t i = 0; i < frames; i++) {
            const float a = l.Tick(haloLeft[i]), b = r.Tick(haloRight[i]);
            const float v[4] = {a + b, kY * (a - b), kZ * (a + b), kX * (a + b)};
            for (int c = 0; c < 4; c++)
                if (out[c] && i < len[c])
                    out[c][i] += v[c];
        }
        return;
    }
    if (target.roles.empty())
        return;
    int m = 0;
    float unused;
    for (Downmix::Role role : target.roles)
        if (StemRoleAzimuth(role, unused))
            m++;
    const float K = m > 0 ? std::sqrt(1.0f / (float)m) : 1.0f;
    const size_t count = std::min(target.roles.size(), seats.size());
    for (size_t j = 0; j < count; j++) {
        float deg;
        if (!StemRoleAzimuth(target.roles[j], deg))
            continue;
        const float p = (float)std::sin(deg * kStemDegToRad) * 0.5f + 0.5f;
        const uint32_t h = (uint32_t)j * 2246822519u + 2654435761u;
        StemAllPassChain chain((int)(h & 31u) + 43, (int)((h >> 5) & 31u) + 74, (int)((h >> 10) & 31u) + 111,
                               (int)((h >> 15) & 31u) + 152);
        std::vector<float>& seat = seats[j];
        const int64_t len = std::min<int64_t>(frames, (int64_t)seat.size());
        for (int64_t i = 0; i < len; i++)
            seat[(size_t)i] += K * chain.Tick((1.0f - p) * haloRight[i] + p * haloLeft[i]);
    }
}
