// The hit mixer of scatter layers (see ScatterMix.h).
#include "audio/generators/ScatterMix.h"

#include "platform/FloatOrder.h"
#include "platform/ForkJoin.h"
#include "platform/NumConv.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace Scatter {

namespace {

// Turns scatter hits into audio by adding each one onto buffers the caller owns. MixAll sorts the
// hits by time and either mixes them straight into the output or, for a long cloud, mixes
// consecutive groups into private buffers and then sums those. Hits pass through MixSlice, which
// works out rate, length and start and renders flat hits itself, while hits with a depth go on to
// MixInWorld. Both read the slice through KernelAt, shape it with Envelope and take stem weights
// from HitGains. Gains move in steps of 32 frames counted from the start of the hit, not of the
// buffer.
constexpr int kGainEvery = 32; // frames between pan, Doppler and stem updates

// The kernel-weighted value of the slice at source position x, read with
// the kernel scaled by n (1, or below 1 when read faster than real time) and
// reaching h frames either side. Taps outside the slice do not count.
inline float KernelAt(const float* slice, int64_t c, double x, double n, int h, const float* t)
{
    // The caller must keep x at or above zero and its whole part below c, since the leftward walk
    // begins by reading slice[p]. The far ends are cut to the slice here: x = 2.5 with h = 6 gives
    // taps 0 to 8 instead of -3 to 8.
    const int64_t p = (int64_t)x;
    const int64_t s0 = std::max<int64_t>(p - h, -1) + 1;
    const int64_t s1 = std::min<int64_t>(p + h, c - 1);
    // Distances are measured in table steps. With n = 1, x = 10.25 starts the left walk at 0.25 *
    // 512 = 128 and the right one at 384, and each further tap adds 512; n = 0.5 adds 256, which
    // stretches the kernel over twice as many taps.
    const double scale = n * (double)SincTable::kSteps;
    const double frac = x - (double)p;
    double sum = 0.0, sumW = 0.0;
    // Outward from x on each side, so the table position only grows and the
    // walk stops where the kernel ends.
    auto walk = [&](int64_t s, int64_t end, int64_t dir, double d) {
        for (; dir < 0 ? s > end : s < end; s += dir, d += scale) {
            const int k = (int)d;
            // The interpolation reads t[k + 1], so k must not pass 3071.
            if (k > SincTable::kSize - 2)
                break;
            const double w = (double)t[k] + ((double)t[k + 1] - (double)t[k]) * (d - (double)k);
            sumW += w;
            sum += w * (double)slice[s];
        }
    };
    walk(p, s0 - 1, -1, frac * scale);
    walk(p + 1, s1 + 1, 1, (1.0 - frac) * scale);
    // Dividing by the weights actually used keeps the level steady when taps are cut off at a
    // slice end or the kernel is stretched. A sum near zero gives silence rather than a huge
    // quotient.
    return sumW > 1e-6 ? (float)(sum / sumW) : 0.0f;
}

// A hit the mixer can place: its numbers are finite (a corrupt document may
// hold NaN, which would poison the whole mix).
bool Playable(const ScatterHit& h)
{
    return std::isfinite(h.time) && std::isfinite(h.gain) && std::isfinite(h.rate) && std::isfinite(h.sliceLen) &&
           std::isfinite(h.pan) && std::isfinite(h.depth) && std::isfinite(h.lateral) &&
           std::isfinite(h.lateralEnd) && std::isfinite(h.height);
}

// The envelope of a hit at frame i of its E frames (or, in the world, with
// `remaining` source frames left of fadeOut).
inline double Envelope(bool soft, int i, int fadeIn, double remaining, double fadeOut)
{
    // Soft fades follow a quarter sine; hard ones rise in a line and fall with a square, so
    // halfway through the fade-out a soft hit is at 0.71 and a hard one at 0.25. The two factors
    // multiply, which lets the fades overlap in a short hit. Both fade lengths are divisors and
    // must be above zero.
    double e;
    if (soft) {
        e = i < fadeIn ? std::sin((double)i * (std::numbers::pi / 2) / fadeIn) : 1.0;
        if (remaining < fadeOut)
            e *= std::sin(std::max(remaining, 0.0) * (std::numbers::pi / 2) / fadeOut);
    } else {
        e = i < fadeIn ? (double)i / fadeIn : 1.0;
        if (remaining < fadeOut) {
            const double q = remaining / fadeOut;
            e *= q * q;
        }
    }
    return e;
}

// The fade-in in output frames, at least 1 because Envelope divides by it. A soft attack is held
// to half the played length: 0.5 s at 48000 wants 24000 frames, but a hit of 20000 frames gets
// 10000. Without an attack time there is still a ramp of 1 ms, 48 frames at 48000.
int FadeInFrames(const ScatterHit& hit, int outFrames, double rate)
{
    if (hit.attackTime > 0.0f)
        return std::max(std::min(outFrames / 2, Num::ToInt<int>((double)hit.attackTime * rate)), 1);
    return std::max(Num::ToInt<int>(0.001 * rate), 1);
}

} // namespace

SincTable::SincTable()
{
    for (int i = 0; i < kSize; i++) {
        const double x = (double)i / kSteps;
        // The formula is 0 / 0 at x = 0, where its limit is 1.
        if (x <= 1e-9) {
            v[i] = 1.0f;
            continue;
        }
        const double a = std::numbers::pi * x, b = std::numbers::pi * x / 6.0;
        v[i] = (float)((std::sin(a) / a) * (std::sin(b) / b));
    }
}

const SincTable& Sinc()
{
    // A function-local static is initialised once even when several mixing threads arrive
    // together, so no lock is needed.
    static const SincTable s_table;
    return s_table;
}

std::pair<int32_t, int64_t> SliceKeyOf(const ScatterHit& hit)
{
    // Starts that round to the same millisecond share a slice: 1.2341 s and 1.2344 s both give
    // 1234. ScatterPrepare files slices under this same key, so a change here affects both sides.
    return {(int32_t)hit.source, Num::RoundToInt<int64_t>((double)hit.sliceStart * 1000.0)};
}

void HitGains(const ScatterHit& hit, float progress, const SpaceOut& space, float* gains)
{
    float a, b, c;
    if (hit.depth > 0.0f) {
        const float x = hit.lateral + (hit.lateralEnd - hit.lateral) * progress;
        // A lateral of 10 gives 0.5, and anything beyond 20 either way stays at the edge.
        a = std::clamp(x / 20.0f, -1.0f, 1.0f);
        // A repeatable scatter of the depth over -1..1: it depends on hit.depth alone, so it holds
        // still for the whole life of a hit and is the same in each render.
        const float r = std::sin(127.1f * hit.depth + 311.7f) * 43758.547f;
        b = (r - std::floor(r)) * 2.0f - 1.0f;
        // The elevation angle in radians above a height of 1.2; lower hits count as level.
        c = std::max(std::atan2(hit.height - 1.2f, std::hypot(x, hit.depth)), 0.0f);
    } else {
        // A panEnd below -1.5 lies outside the pan range and marks a hit without an end position,
        // which then stays at pan.
        const float end = hit.panEnd < -1.5f ? hit.pan : hit.panEnd;
        a = hit.pan + (end - hit.pan) * progress;
        b = 0.0f;
        c = 0.0f;
    }
    if (space.stemGains)
        space.stemGains(a, b, c, gains);
}

void MixSlice(const ScatterHit& hit, int offset, int frames, double rate, bool stereo, const float* slice,
              int64_t count, float* left, float* right, const SpaceOut* space, StemBufs stems)
{
    const int64_t c = count;
    if (!slice || c < 2 || !Playable(hit))
        return;
    const double A = std::clamp((double)hit.rate, 0.25, 4.0);
    // At rate 1 or above the whole slice length is read and plays shorter; below 1 less of it is
    // read, so the hit keeps its length. For 1 s at 48000, rate 2 reads 48000 frames into 24000
    // and rate 0.5 reads 24000 into 48000. The slice's own size caps both.
    const double span = std::min(std::min(A, 1.0) * (double)hit.sliceLen * rate, (double)(c - 1));
    const int E = Num::ToInt<int>(span / A);
    if (E < 2)
        return;
    // Negative when the hit begins before the buffers do.
    const int64_t start = Num::RoundToInt<int64_t>((double)hit.time * rate) - offset;
    if (!stereo)
        right = nullptr;
    // The stem count is held to the size of the local weight array and to the buffers given; with
    // none left, sp is null and no weights are computed.
    const int stemCount = space && stems.bufs ? std::min({space->channels, kMaxStems, stems.count}) : 0;
    const SpaceOut* sp = stemCount > 0 ? space : nullptr;

    if (hit.depth > 0.0f) {
        MixInWorld(hit, A, span, E, start, frames, rate, stereo, slice, c, left, right, sp, stems);
        return;
    }

    const bool soft = hit.attackTime > 0.0f;
    const int fadeIn = FadeInFrames(hit, E, rate);
    // A soft hit fades out over 45 percent of its length and a hard one over 30, but no less than
    // 5 ms. A hit shorter than that is already fading at its first frame.
    const int fadeOut = soft ? std::max(Num::ToInt<int>(0.005 * rate), Num::ToInt<int>(0.45 * E))
                             : std::max(Num::ToInt<int>(0.005 * rate), Num::ToInt<int>(0.3 * E));
    // Reading faster than real time would alias, so the kernel is widened to lower its cutoff:
    // rate 2 gives N = 0.5 and 12 frames either side instead of 6.
    const double N = std::min(1.0 / A, 1.0);
    const int h = (int)std::ceil(6.0 / N);
    const float* T = Sinc().v;
    // Equal-power panning: -1..1 maps to a quarter circle, so a centred hit gets 0.71 on each side
    // and the summed power stays the same along the way. Mono takes the plain gain.
    const double th0 = ((double)hit.pan + 1.0) * std::numbers::pi / 4;
    const double th1 = ((double)(hit.panEnd < -1.5f ? hit.pan : hit.panEnd) + 1.0) * std::numbers::pi / 4;
    const bool moving = std::fabs(th1 - th0) > 1e-4;
    const double gain = hit.gain;
    double gL = stereo ? std::cos(th0) * gain : gain;
    double gR = std::sin(th0) * gain;
    float sg[kMaxStems] = {};

    // Frames before the buffers are skipped; the gains start from the last
    // update point before the first frame written.
    const int i0 = (int)std::clamp<int64_t>(-start, 0, E);
    auto update = [&](int i) {
        if (stereo && moving) {
            const double th = (double)i * (th1 - th0) / E + th0;
            gL = std::cos(th) * gain;
            gR = std::sin(th) * gain;
        }
        if (sp) {
            HitGains(hit, (float)i / (float)E, *sp, sg);
            // The hit's gain goes into the weights because y below carries none; MixInWorld has it
            // in y instead.
            for (int q = 0; q < stemCount; q++)
                sg[q] *= hit.gain;
        }
    };
    // Rounding down to the grid gives a window the same gains a full render has there: starting at
    // frame 100 uses the values of frame 96.
    if (i0 < E)
        update(i0 / kGainEvery * kGainEvery);
    for (int i = i0; i < E; i++) {
        const int64_t o = start + i;
        if (o >= frames)
            break;
        // The position comes from i rather than a running sum, so it gathers no error and does not
        // depend on where the window starts.
        const double x = (double)i * A;
        if ((int64_t)x + 1 >= c)
            break;
        if (i % kGainEvery == 0 && i != i0)
            update(i);
        const double value = KernelAt(slice, c, x, N, h, T);
        const double e = Envelope(soft, i, fadeIn, (double)(E - 1 - i), (double)fadeOut);
        const double y = value * e;
        if (left)
            left[o] += (float)(y * gL);
        if (right)
            right[o] += (float)(y * gR);
        for (int q = 0; q < stemCount; q++)
            stems.bufs[q][o] += (float)((double)sg[q] * y);
    }
}

void MixInWorld(const ScatterHit& hit, double step, double span, int outFrames, int64_t start, int frames,
                double rate, bool stereo, const float* slice, int64_t count, float* left, float* right,
                const SpaceOut* space, StemBufs stems)
{
    const double A = step;
    const int64_t c = count;
    const int stemCount = space && stems.bufs ? std::min({space->channels, kMaxStems, stems.count}) : 0;
    if (!stereo)
        right = nullptr;

    const double lateral = hit.lateral, lateralEnd = hit.lateralEnd, depth = hit.depth;
    // Scales the geometric pan so that the hit starts at the size of its own pan value, on the
    // side of its lateral. With lateral 3, depth 4 and pan 0.3 the scale is 5 * 0.3 / 3 = 0.5, and
    // 3 * 0.5 / 5 gives 0.3 back. The cap at 1 keeps it from going wider than the geometry.
    double panScale = 1.0;
    if (std::fabs(lateral) > 0.001 && std::fabs(hit.pan) > 1e-4)
        panScale = std::min(std::hypot(lateral, depth) * std::fabs((double)hit.pan) / std::fabs(lateral), 1.0);
    const bool soft = hit.attackTime > 0.0f;
    const int fadeIn = FadeInFrames(hit, outFrames, rate);
    // Counted in source frames, unlike the fade-in: Doppler shift changes how many output frames
    // the hit takes, and this way the fade still ends where the read does.
    const double fadeOut = soft ? std::max(0.005 * rate * A, 0.45 * span) : std::max(0.005 * rate * A, 0.3 * span);
    const double dur = (double)outFrames / rate;
    const double vx = (lateralEnd - lateral) / std::max(dur, 0.001);
    const double duck = hit.densityDuck;
    // The exponent of the distance loss, 0.25 to 1: a loss of 0.25 stays 0.25 at exponent 1 but
    // becomes 0.71 at 0.25. Written so that a NaN duck falls to 0.25.
    const double k = duck > 0.25 ? std::min(duck, 1.0) : 0.25;
    const int jEnd = Num::ToInt<int>(1.3 * outFrames) + 7;
    const float* T = Sinc().v;

    double pos = 0.0, lp = 0.0;
    double g = 0.0, ratio = 1.0, a = 0.0, gL = 1.0, gR = 0.0;
    float sg[kMaxStems] = {};
    // Runs from the hit's first frame even when that lies before the buffers, because the read
    // position and the filter state build up frame by frame.
    for (int j = 0; j < jEnd; j++) {
        if (j % kGainEvery == 0) {
            const double t = (double)j / rate;
            // Movement ends with the nominal length; a hit still sounding after it rests at
            // lateralEnd.
            const double tc = std::min(dur, t);
            const double x = lateral + vx * tc;
            const double d = std::hypot(x, depth);
            const double dc = std::max(d, 0.3);
            // The loss is 1 at distance 3 and 0.5 at 6, and levels off at 1.5 from distance 2
            // inward.
            const double loss = d > 0.3 ? std::min(3.0 / d, 1.5) : 1.5;
            g = std::pow(loss, k) * (double)hit.gain;
            // The speed away from the listener, positive when receding. At 34.3 against a speed of
            // sound of 343 the ratio is 0.91; the floor of 85.75 limits an approach to a ratio of
            // 4.
            const double vr = vx * x / dc;
            ratio = t < dur ? 343.0 / std::max(vr + 343.0, 85.75) : 1.0;
            // Distance dulls the sound: the one-pole low-pass sits near 9000 Hz at distance 15,
            // and its cutoff stays below half the mix rate.
            const double fc = std::min(18000.0 / (dc / 15.0 + 1.0), 0.45 * rate);
            a = std::exp(-2.0 * std::numbers::pi * fc / rate);
            const double p = std::min(x * panScale / dc, 1.0);
            const double th = p > -1.0 ? (p + 1.0) * std::numbers::pi / 4 : 0.0;
            gL = stereo ? std::cos(th) : 1.0;
            gR = std::sin(th);
            if (stemCount > 0)
                HitGains(hit, (float)(tc / std::max(dur, 1e-6)), *space, sg);
        }
        if (pos + 1.0 >= span || pos + 1.0 >= (double)c)
            break;
        const double st = A * ratio;
        // The kernel follows the shifted rate, so an approaching hit is filtered harder than its
        // own rate alone would need.
        const double N = std::min(1.0 / st, 1.0);
        const int h = (int)std::ceil(6.0 / N);
        const double value = KernelAt(slice, c, pos, N, h, T);
        const double e = Envelope(soft, j, fadeIn, span - pos, fadeOut);
        lp += (value - lp) * (1.0 - a);
        const int64_t o = start + j;
        if (o >= frames)
            break;
        if (o >= 0) {
            const double y = (e * lp) * g;
            if (left)
                left[o] += (float)(y * gL);
            if (right)
                right[o] += (float)(y * gR);
            for (int q = 0; q < stemCount; q++)
                stems.bufs[q][o] += (float)((double)sg[q] * y);
        }
        pos += st;
    }
}

void MixAll(const std::vector<ScatterHit>& hits, int frames, double rate, bool stereo, const SliceLookup& lookup,
            std::vector<float>* left, std::vector<float>* right, const SpaceOut* space,
            std::vector<std::vector<float>>* spaceOut)
{
    const size_t n = hits.size();
    if (n == 0 || frames < 1)
        return;
    // Sorting indices leaves the caller's hits untouched. The stable sort keeps equal times in
    // their given order, which matters because float sums depend on the order of adding.
    std::vector<int32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return Num::LessNanLast(hits[(size_t)a].time, hits[(size_t)b].time); });

    const int stems = space && spaceOut ? std::min(space->channels, (int)std::min<size_t>(spaceOut->size(), kMaxStems)) : 0;
    if (!stereo)
        right = nullptr;
    // Buffers are grown with silence where too short but not cleared, so the mix adds to whatever
    // they hold.
    if (left && left->size() < (size_t)frames)
        left->resize((size_t)frames, 0.0f);
    if (right && right->size() < (size_t)frames)
        right->resize((size_t)frames, 0.0f);
    for (int q = 0; q < stems; q++)
        if ((*spaceOut)[(size_t)q].size() < (size_t)frames)
            (*spaceOut)[(size_t)q].resize((size_t)frames, 0.0f);
    const SpaceOut* sp = stems > 0 ? space : nullptr;

    // Roughly the seconds of sound to render. At 48000, 100 hits of 1 s make 4.8 million frames
    // and are split, while 80 make 3.84 million and are not. A NaN length or rate fails the
    // comparison below and gives the serial mix.
    double cost = 0.0;
    for (const ScatterHit& h : hits)
        cost += (double)h.sliceLen / std::max((double)h.rate, 1.0) * MoveFactor(h);
    // Whether to split, and where, depends on the hits alone: the parts are
    // summed in part order, so every machine renders the same bits whatever
    // its thread count.
    const bool parallel = cost * rate > 4000000.0 && n >= 65;

    // Calls lookup from whichever thread runs the part, so a lookup must bear being called by
    // several at once.
    auto mixRange = [&](size_t first, size_t last, int offset, int window, float* l, float* r, float* const* bufs) {
        for (size_t k = first; k < last; k++) {
            const ScatterHit& h = hits[(size_t)order[k]];
            MixOne(h, offset, window, rate, stereo, lookup, l, r, sp, StemBufs{bufs, stems});
        }
    };

    if (!parallel) {
        std::vector<float*> bufs((size_t)stems);
        for (int q = 0; q < stems; q++)
            bufs[(size_t)q] = (*spaceOut)[(size_t)q].data();
        mixRange(0, n, 0, frames, left ? left->data() : nullptr, right ? right->data() : nullptr, bufs.data());
        return;
    }

    const size_t P = kMixParts;
    std::vector<MixPart> parts;
    for (size_t i = 0; i < P; i++) {
        MixPart part;
        // Even shares that leave no gap: 100 hits split at 0, 12, 25, 37, 50, 62, 75, 87 and 100.
        // The 64-bit product cannot overflow.
        part.first = (int32_t)((uint64_t)n * i / P);
        part.last = (int32_t)((uint64_t)n * (i + 1) / P);
        if (part.first >= part.last)
            continue;
        const double t0 = hits[(size_t)order[(size_t)part.first]].time;
        double tEnd = t0;
        for (int32_t k = part.first; k < part.last; k++) {
            const ScatterHit& h = hits[(size_t)order[(size_t)k]];
            // The same length rule as MixSlice, with the rate held to 1..4 because slower hits do
            // not play longer. A window cut too short would drop the tail of a hit.
            const double e = (double)h.time +
                             (double)h.sliceLen / std::max(std::min((double)h.rate, 4.0), 1.0) * MoveFactor(h);
            if (e > tEnd)
                tEnd = e;
        }
        int64_t offset = Num::FloorToInt<int64_t>(t0 * rate);
        // Starts two frames early, since the mixer rounds a hit's start on its own.
        offset = offset < 3 ? 0 : offset - 2;
        // An in-world hit may run a few frames past its nominal length
        // (its Doppler read stops at 1.3 times it plus 7 frames), so the
        // window keeps 8 frames of margin rather than 2.
        const int64_t end = std::min<int64_t>(Num::CeilToInt<int64_t>(tEnd * rate) + 8, frames);
        const int64_t window = std::max<int64_t>(end - offset, 0);
        if (window <= 0)
            continue;
        part.offset = (int32_t)offset;
        part.frames = (int32_t)window;
        parts.push_back(std::move(part));
    }

    // Each part writes to buffers of its own, so the threads share no output.
    auto mixPart = [&](size_t k) {
        MixPart& part = parts[k];
        const size_t w = (size_t)part.frames;
        if (left)
            part.left.assign(w, 0.0f);
        if (right)
            part.right.assign(w, 0.0f);
        part.space.assign((size_t)stems, std::vector<float>(w, 0.0f));
        std::vector<float*> bufs((size_t)stems);
        for (int q = 0; q < stems; q++)
            bufs[(size_t)q] = part.space[(size_t)q].data();
        mixRange((size_t)part.first, (size_t)part.last, part.offset, part.frames,
                 left ? part.left.data() : nullptr, right ? part.right.data() : nullptr, bufs.data());
    };
    // At most one thread per hardware thread; a thread takes every T-th part.
    const size_t T = std::min<size_t>(std::max(1u, Seams::HardwareThreads()), parts.size());
    ForkJoin(T, [&](size_t t) {
        for (size_t k = t; k < parts.size(); k += T)
            mixPart(k);
    });

    // Windows of neighbouring parts overlap where hits ring on, so they are added on one thread
    // after the join. Buffers not asked for are empty, and their loops do not run.
    for (const MixPart& part : parts) {
        const size_t o = (size_t)part.offset;
        for (size_t f = 0; f < part.left.size(); f++)
            (*left)[o + f] += part.left[f];
        for (size_t f = 0; f < part.right.size(); f++)
            (*right)[o + f] += part.right[f];
        for (int q = 0; q < stems; q++) {
            std::vector<float>& dst = (*spaceOut)[(size_t)q];
            const std::vector<float>& src = part.space[(size_t)q];
            for (size_t f = 0; f < src.size(); f++)
                dst[o + f] += src[f];
        }
    }
}

} // namespace Scatter
