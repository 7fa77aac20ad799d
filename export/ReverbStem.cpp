/*
 * Builds the reverb of a whole mix and spreads reverb over speaker beds. ReverbStemStream's Open
 * sorts the unmuted blocks by start frame; each Render call opens the blocks that have begun, sums
 * their gained samples into a stereo send and runs it through the network, whose state carries
 * over, so pieces have to follow one another from frame 0. RenderReverbStem does this in one
 * piece. AccumulateReverbBed places the eight per-line returns at fixed directions, and
 * DiffuseBedStream decorrelates a stereo halo with all-pass chains, one per seat with an azimuth,
 * or two for an ambisonic target.
 */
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

// When set, called with the length of each chunk just before it enters the network.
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

// x - lowpass(x): the part of the halo above 250 Hz, in place; state holds
// the filter's two values from one piece to the next.
void StemHighComplement(float* x, int64_t frames, int rate, double* state)
{
    if (!x || rate <= 0)
        return;
    // A second-order Butterworth low-pass (alpha is sin(w0) / 2Q with Q = 1/sqrt(2)). Its gain at
    // 0 Hz is 1, since b0 + b1 + b2 and 1 + a1 + a2 both come to (2 - 2 cos w0) / a0, so
    // subtracting its output removes a constant offset.
    const double w0 = 2.0 * 3.14159265358979323846 * 250.0 / (double)rate;
    const double alpha = std::sin(w0) / std::sqrt(2.0);
    const double a0 = 1.0 + alpha;
    const double b0 = (1.0 - std::cos(w0)) / 2.0 / a0, b1 = (1.0 - std::cos(w0)) / a0, b2 = b0;
    const double a1 = -2.0 * std::cos(w0) / a0, a2 = (1.0 - alpha) / a0;
    double s1 = state[0], s2 = state[1];
    for (int64_t i = 0; i < frames; i++) {
        const double in = x[i];
        const double y = b0 * in + s1;
        s1 = b1 * in - a1 * y + s2;
        s2 = b2 * in - a2 * y;
        x[i] = (float)(in - y);
    }
    state[0] = s1;
    state[1] = s2;
}

// The gain of block frame i on its way into the send bus: the fades and the
// gain curves of the envelope without the intensity contour.
float StemSendGainAt(const CachedAudio& b, float fadeIn, float fadeOut, float level, double invRate, int64_t i)
{
    const double t = (double)i * invRate;
    const float d = b.duration;
    float g = level;
    if (fadeIn > 0.0f && t < (double)fadeIn) {
        // Halfway through, x is 0.5, h 0.25 and s about 0.839, so the gain is about 0.703, close
        // to 1/sqrt(2): a fade in crossing a fade out of the same shape keeps about the same power
        // at the midpoint.
        const float x = (float)(t / (double)fadeIn);
        const float h = x * (1.0f - x);
        const float s = x + h + 1.4196f * h * h;
        g *= s * s;
    }
    if (fadeOut > 0.0f && (double)d - t < (double)fadeOut) {
        // Frames past the duration clamp to y = 0 and stay silent. Halfway through, the crossfade
        // shape gives 0.703 but the plain one 0.5^4 = 0.0625.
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
            // Stopping k at n - 2 keeps c[k + 1] inside the curve: at the end of a 256-point curve
            // v is 255, k 254 and the fraction 1, which reads the last point. Later times hold
            // that point.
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
    // One NaN would spoil the summed bus for every block sounding in that frame.
    return std::isnan(g) ? 0.0f : g;
}

} // namespace

ReverbStemStream::ReverbStemStream() = default;
ReverbStemStream::~ReverbStemStream() = default;

bool ReverbStemStream::Open(const AudioMixerState& m, const ReverbParams& params, int r, double duration,
                            double start, bool lines)
{
    mixer = &m;
    rate = r;
    renderStart = start;
    withLines = lines;
    heard = false;
    sends.clear();
    byStart.clear();
    nextToOpen = 0;
    if (rate <= 0)
        return false;
    frames = Num::ToInt<int64_t>(duration * (double)rate);
    if (frames <= 0 || frames > (int64_t)std::numeric_limits<int32_t>::max() ||
        !m.cacheReady.load(std::memory_order_acquire))
        return false;
    // The bus enters the network 24 dB down and every return comes back up
    // by the same, as in the live render.
    net = std::make_unique<FDNReverb>();
    net->Init(rate);
    net->UpdateParams(params);
    tapBuf.assign(withLines ? (size_t)kStemExtra * kStemChunk : 0, 0.0f);
    std::vector<int64_t> offsets(m.blocks.size(), 0);
    for (size_t i = 0; i < m.blocks.size(); i++) {
        const CachedAudio& b = m.blocks[i];
        if (b.muted || b.frames <= 0)
            continue;
        offsets[i] = BlockStartFrame((double)b.start, renderStart, rate);
        byStart.push_back(i);
    }
    // Render stops at the first block that starts too late, which works only in start order; equal
    // starts keep cache order. offsets is indexed by cache position, and the zeros of blocks left
    // out are not compared.
    std::stable_sort(byStart.begin(), byStart.end(), [&](size_t a, size_t b) { return offsets[a] < offsets[b]; });
    return true;
}

// Judges by send level and overlap with the output alone, without reading samples, so true still
// allows a silent stem. The send formula and the 1e-6 limit have to stay as in Render, or the two
// would disagree on which blocks send.
bool ReverbStemStream::MaySound() const
{
    if (!net || !mixer)
        return false;
    const AudioMixerState& m = *mixer;
    for (size_t index : byStart) {
        const CachedAudio& b = m.blocks[index];
        const int bus = std::clamp(b.bus, 0, AudioMixerState::kMaxBuses - 1);
        const float send = (b.reverbSend >= 0.0f ? b.reverbSend : m.busReverbSend[bus]) * 0.5f;
        const int64_t offset = BlockStartFrame((double)b.start, renderStart, rate);
        if (send >= 1e-6f && offset < frames && offset + (int64_t)b.frames > 0)
            return true;
    }
    return false;
}

void ReverbStemStream::Render(int64_t at, int64_t count, float* sendL, float* sendR, float* const* lines)
{
    if (!net || count <= 0)
        return;
    std::fill(sendL, sendL + count, 0.0f);
    std::fill(sendR, sendR + count, 0.0f);
    const AudioMixerState& m = *mixer;

    // Blocks whose first frame lands before the piece's end start sending.
    while (nextToOpen < byStart.size()) {
        const size_t index = byStart[nextToOpen];
        const CachedAudio& b = m.blocks[index];
        const int64_t offset = BlockStartFrame((double)b.start, renderStart, rate);
        if (offset >= at + count)
            break;
        nextToOpen++;
        const int bus = std::clamp(b.bus, 0, AudioMixerState::kMaxBuses - 1);
        Send s;
        s.index = index;
        s.send = (b.reverbSend >= 0.0f ? b.reverbSend : m.busReverbSend[bus]) * 0.5f;
        // Written as a negation so that a NaN send is left out too.
        if (!(s.send >= 1e-6f))
            continue;
        s.walk.stream = std::make_unique<ExportBlockStream>(b, rate, OfflineRenderWithEQ());
        const ExportBlockStream& stream = *s.walk.stream;
        float requestIn, requestOut;
        BlockFadeRequests(m, (int)index, requestIn, requestOut);
        BlockFadeLengths(b, b.duration, requestIn, requestOut, s.fadeIn, s.fadeOut);
        s.level = b.gain * b.levelGain * b.eventGain * m.busGain[bus];
        // A right channel shorter than the block is ignored and the block is sent as mono.
        s.two = b.stereo && stream.rightFrames >= (int64_t)b.frames;
        BlockStereoMixGains(b, s.two, s.ll, s.lr, s.rl, s.rr);
        s.offset = offset;
        const int64_t e = std::max<int64_t>(0, std::min<int64_t>(stream.frames, (int64_t)b.frames));
        int64_t first = 0;
        // With the equaliser on, the filters need the frames before the output starts to run as in
        // one pass, so the walk begins at block frame 0. For a long block at offset -4800 without
        // EQ it begins at 4800; in both cases s.first is 4800, the first frame summed.
        if (!stream.eqOn && offset < 0)
            first = std::min(-offset, e);
        s.walk.next = first;
        s.walk.stop = std::min(e, frames - offset);
        s.first = std::max(first, -offset);
        // Cache order, as the whole render sums the sends.
        auto it = std::lower_bound(sends.begin(), sends.end(), index,
                                   [](const Send& a, size_t i) { return a.index < i; });
        // Float sums depend on their order, so a block of index 5 that starts after one of index 9
        // is still put before it; where pieces are cut then does not change the order of summing.
        sends.insert(it, std::move(s));
    }

    const double invRate = 1.0 / (double)rate;
    for (size_t k = 0; k < sends.size();) {
        Send& s = sends[k];
        const CachedAudio& b = m.blocks[s.index];
        // Limits the loop to block frames that fall in this piece: with offset 3000, at 2048 and
        // count 2048 they run from 0 up to 1096, and block frame 0 lands at sample 952 of the
        // send.
        const int64_t i1 = std::min(s.walk.stop, at + count - s.offset);
        for (int64_t i = std::max(s.first, at - s.offset); i < i1;) {
            if (!s.walk.Reach(i))
                break;
            const ExportBlockStream& st = *s.walk.stream;
            const int64_t ws = st.windowStart;
            const int64_t wEnd = std::min<int64_t>(ws + st.windowLength, i1);
            const int64_t to = s.offset - at;
            for (; i < wEnd; i++) {
                const float g = StemSendGainAt(b, s.fadeIn, s.fadeOut, s.level, invRate, i) * s.send;
                const float l = st.left[i - ws] * g;
                const float r = s.two && st.right ? st.right[i - ws] * g : 0.0f;
                sendL[to + i] += l * s.ll + r * s.rl;
                sendR[to + i] += l * s.lr + r * s.rr;
            }
        }
        // A finished block gives up its stream here, so memory follows the blocks still sounding;
        // k stays put because erase moves the next send into its place.
        if (s.offset + s.walk.stop <= at + count || s.walk.ended)
            sends.erase(sends.begin() + (std::ptrdiff_t)k);
        else
            k++;
    }

    // Each chunk of the send is read before its return is written, so the
    // return takes the send's place.
    float inL[kStemChunk], inR[kStemChunk], wetL[kStemChunk], wetR[kStemChunk];
    float* taps[kStemExtra] = {};
    for (int k = 0; withLines && k < kStemExtra; k++)
        taps[k] = tapBuf.data() + (size_t)k * kStemChunk;
    // Runs even when no block is sending, so that tails ring on through pieces without new input.
    // A count of 5000 makes chunks of 2048, 2048 and 904.
    for (int64_t c = 0; c < count; c += kStemChunk) {
        const int n = (int)std::min<int64_t>(kStemChunk, count - c);
        if (g_reverbStemChunkSeen)
            g_reverbStemChunkSeen(n);
        float* sl = sendL + c;
        float* sr = sendR + c;
        for (int i = 0; i < n; i++) {
            // 1/16 here and 16 on the way back are powers of two, so at ordinary levels the
            // scaling itself adds no rounding.
            inL[i] = sl[i] * 0.0625f;
            inR[i] = sr[i] * 0.0625f;
        }
        net->Process(inL, inR, wetL, wetR, n, withLines ? taps : nullptr, withLines ? kStemExtra : 0);
        for (int i = 0; i < n; i++) {
            sl[i] = wetL[i] * 16.0f;
            sr[i] = wetR[i] * 16.0f;
            heard = heard || sl[i] != 0.0f || sr[i] != 0.0f;
        }
        for (int k = 0; withLines && k < kStemExtra; k++) {
            float* line = lines && lines[k] ? lines[k] + c : nullptr;
            for (int i = 0; i < n; i++) {
                const float v = taps[k][i] * 16.0f;
                if (line)
                    line[i] = v;
                heard = heard || v != 0.0f;
            }
        }
    }
}

bool RenderReverbStem(const AudioMixerState& mixer, const ReverbParams& params, int rate, double duration,
                      double renderStart, std::vector<float>& left, std::vector<float>& right,
                      std::vector<std::vector<float>>* extra)
{
    try {
        ReverbStemStream stream;
        if (!stream.Open(mixer, params, rate, duration, renderStart, extra != nullptr))
            return false;
        const int64_t frames = stream.frames;
        std::vector<float> sendL((size_t)frames), sendR((size_t)frames);
        std::vector<std::vector<float>> lines;
        float* linePtrs[kStemExtra] = {};
        if (extra) {
            lines.assign(kStemExtra, std::vector<float>((size_t)frames));
            for (int k = 0; k < kStemExtra; k++)
                linePtrs[k] = lines[(size_t)k].data();
        }
        stream.Render(0, frames, sendL.data(), sendR.data(), extra ? linePtrs : nullptr);
        // No send reached the network (every send at 0, or only silence
        // sent): a stem of zeros is empty and is not delivered.
        if (!stream.heard)
            return false;
        // Only now are the caller's vectors touched; every failure above leaves them as they were.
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
    // For eight lines b is 0.5, and eight squared gains of 0.25 add up to 2, the power of a stereo
    // pair at full gain.
    const float b = std::sqrt(2.0f / (float)n);
    const bool height = Downmix::HasHeightRole(target);
    std::vector<float> gains;
    for (size_t k = 0; k < std::min<size_t>(n, kStemExtra); k++) {
        const std::vector<float>& src = extra[k];
        const int64_t len = std::min<int64_t>((int64_t)src.size(), frames);
        const double az = kStemTapAzimuthDeg[k] * kStemDegToRad;
        const double el = kStemTapElevationDeg[k] * kStemDegToRad;
        if (target.ambisonic) {
            // Channel order W, Y, Z, X with azimuth counted to the left. The first line, at 22.5
            // and 12 degrees, gets about 0.5, 0.187, 0.104 and 0.452.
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
        // Cosine and sine split each line between the two rings at constant power: 28 degrees
        // gives 0.883 at ear level and 0.469 above. Without height seats the ear ring takes it
        // all.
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

DiffuseAllPass::DiffuseAllPass(int length) : line((size_t)std::max(length, 1), 0.0f) {}

// One Schroeder all-pass stage with gain 0.6.
float DiffuseAllPass::Tick(float x)
{
    const float d = line[pos];
    // The gain is the same at every frequency: a single 1 comes out as -0.6, then after one line
    // length as 0.64, then 0.384 and so on by a factor of 0.6, and the squares add up to 1.
    const float y = d - 0.6f * x;
    line[pos] = x + 0.6f * y;
    if (++pos == line.size())
        pos = 0;
    return y;
}

DiffuseAllPassChain::DiffuseAllPassChain(int la, int lb, int lc, int ld) : a(la), b(lb), c(lc), d(ld) {}

float DiffuseAllPassChain::Tick(float x) { return d.Tick(c.Tick(b.Tick(a.Tick(x)))); }

void DiffuseBedStream::Begin(int r, const Downmix::TargetLayout& t)
{
    rate = r;
    target = t;
    lowLeft[0] = lowLeft[1] = lowRight[0] = lowRight[1] = 0.0;
    chains.clear();
    chainSeat.clear();
    chainPan.clear();
    if (target.ambisonic) {
        // The two sides sit at +90 and -90 degrees, 15 degrees up.
        chains.emplace_back(60, 87, 141, 166);
        chains.emplace_back(51, 75, 128, 158);
        return;
    }
    int m = 0;
    float unused;
    for (Downmix::Role role : target.roles)
        if (StemRoleAzimuth(role, unused))
            m++;
    // Each counted seat gets the same share of power: five seats give K = 0.447, and 5 times K
    // squared is 1. Seats without an azimuth are not counted.
    K = m > 0 ? std::sqrt(1.0f / (float)m) : 1.0f;
    for (size_t j = 0; j < target.roles.size(); j++) {
        float deg;
        if (!StemRoleAzimuth(target.roles[j], deg))
            continue;
        // A hash of the seat index, wrapping at 32 bits, picks the four delays, so they vary
        // between seats but repeat from run to run. Seat 0 gets 17 + 43, 13 + 74, 30 + 111 and 14
        // + 152, that is 60, 87, 141 and 166.
        const uint32_t h = (uint32_t)j * 2246822519u + 2654435761u;
        chains.emplace_back((int)(h & 31u) + 43, (int)((h >> 5) & 31u) + 74, (int)((h >> 10) & 31u) + 111,
                            (int)((h >> 15) & 31u) + 152);
        chainSeat.push_back((int)j);
        // Weight of the left halo: 30 degrees gives 0.75, the centre 0.5, -30 degrees 0.25.
        chainPan.push_back((float)std::sin(deg * kStemDegToRad) * 0.5f + 0.5f);
    }
}

void DiffuseBedStream::Add(float* haloLeft, float* haloRight, int64_t count, float* const* seats, int seatsGiven)
{
    if (count < 1 || seatsGiven <= 0 || !seats || !haloLeft || !haloRight)
        return;
    // Filtered in place, so the caller's halo is changed. lowLeft and lowRight, like the all-pass
    // lines, carry over to the next call, so consecutive pieces join up without a seam.
    StemHighComplement(haloLeft, count, rate, lowLeft);
    StemHighComplement(haloRight, count, rate, lowRight);
    if (target.ambisonic) {
        // cos 15 and sin 15 degrees; the front component is cos 90 times cos 15, zero but for
        // float rounding.
        constexpr float kY = 0.9659258f, kZ = 0.258819f, kX = -4.222196e-8f;
        float* out[4] = {};
        for (int c = 0; c < 4 && c < seatsGiven; c++)
            out[c] = seats[c];
        DiffuseAllPassChain& l = chains[0];
        DiffuseAllPassChain& r = chains[1];
        for (int64_t i = 0; i < count; i++) {
            const float a = l.Tick(haloLeft[i]), b = r.Tick(haloRight[i]);
            const float v[4] = {a + b, kY * (a - b), kZ * (a + b), kX * (a + b)};
            for (int c = 0; c < 4; c++)
                if (out[c])
                    out[c][i] += v[c];
        }
        return;
    }
    for (size_t k = 0; k < chains.size(); k++) {
        const int j = chainSeat[k];
        if (j >= seatsGiven)
            continue;
        const float p = chainPan[k];
        DiffuseAllPassChain& chain = chains[k];
        float* seat = seats[j];
        for (int64_t i = 0; i < count; i++)
            seat[i] += K * chain.Tick((1.0f - p) * haloRight[i] + p * haloLeft[i]);
    }
}

void AccumulateDiffuseBed(float* haloLeft, float* haloRight, int64_t frames, int rate,
                          const Downmix::TargetLayout& target, std::vector<std::vector<float>>& seats)
{
    // One short seat leaves the whole bed out, since Add writes to the seats without looking at
    // their length.
    if (frames < 1 || seats.empty() || !haloLeft || !haloRight)
        return;
    // Every seat holds at least frames samples: a shorter one is left out.
    for (const std::vector<float>& seat : seats)
        if ((int64_t)seat.size() < frames)
            return;
    DiffuseBedStream bed;
    bed.Begin(rate, target);
    std::vector<float*> out(seats.size());
    for (size_t j = 0; j < seats.size(); j++)
        out[j] = seats[j].data();
    bed.Add(haloLeft, haloRight, frames, out.data(), (int)out.size());
}
