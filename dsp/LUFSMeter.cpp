#include "dsp/LUFSMeter.h"

#include "dsp/SimdLanes.h"

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace LUFSMeter {

namespace {

constexpr double kHalfPi = 1.57079632679489661923;

bool Finite(const Biquad& s)
{
    return std::isfinite(s.b0) && std::isfinite(s.b1) && std::isfinite(s.b2) && std::isfinite(s.a1) &&
           std::isfinite(s.a2);
}

} // namespace

// False when a prototype corner lies at or above the Nyquist frequency: the
// bilinear design is then meaningless (tan passes its pole), so the meter
// reports no measurement instead of filtering with non-finite coefficients.
bool DesignKWeighting(double fs, Biquad& shelf, Biquad& highPass)
{
    const double angle1 = 5284.078578647628 / fs; // pi x 1681.97 Hz / fs
    const double angle2 = 119.8061151453059 / fs; // pi x 38.135 Hz / fs
    if (!(angle1 < kHalfPi) || !(angle2 < kHalfPi))
        return false;

    double K = std::tan(angle1);
    double Q = 0.7071752369554196;
    const double Vh = 1.58489319246111, Vb = 1.25872093023786;
    double a0 = 1.0 + K / Q + K * K;
    shelf.b0 = (Vh + Vb * K / Q + K * K) / a0;
    shelf.b1 = 2.0 * (K * K - Vh) / a0;
    shelf.b2 = (Vh - Vb * K / Q + K * K) / a0;
    shelf.a1 = 2.0 * (K * K - 1.0) / a0;
    shelf.a2 = (1.0 - K / Q + K * K) / a0;

    // The high-pass numerator stays 1, -2, 1 as in the BS.1770 reference
    // coefficients: dividing it by a0 too would read every signal about
    // 0.04 LU low at 48 kHz against conforming meters.
    K = std::tan(angle2);
    Q = 0.5003270373238773;
    a0 = 1.0 + K / Q + K * K;
    highPass.b0 = 1.0;
    highPass.b1 = -2.0;
    highPass.b2 = 1.0;
    highPass.a1 = 2.0 * (K * K - 1.0) / a0;
    highPass.a2 = (1.0 - K / Q + K * K) / a0;
    return Finite(shelf) && Finite(highPass);
}

// Named, not anonymous: Stream::Impl, a type other files can name, holds
// these filters.
namespace detail {

// Transposed direct form II in double, left and right in the two lanes of
// one register: the recursions are latency bound, so the second channel costs
// almost nothing. The first stage's output is rounded to single precision
// before the second stage, and the second stage's output is squared as the
// single-precision sample it would be stored as.
struct KWeighting
{
    Lanes::D2 b0, b1, b2, a1, a2; // shelf
    Lanes::D2 c1, c2;             // high-pass feedback; its numerator is 1, -2, 1
    Lanes::D2 z1, z2, w1, w2;

    KWeighting(const Biquad& shelf, const Biquad& highPass)
    {
        using namespace Lanes;
        b0 = D2Splat(shelf.b0), b1 = D2Splat(shelf.b1), b2 = D2Splat(shelf.b2);
        a1 = D2Splat(shelf.a1), a2 = D2Splat(shelf.a2);
        c1 = D2Splat(highPass.a1), c2 = D2Splat(highPass.a2);
        z1 = z2 = w1 = w2 = D2Splat(0.0);
    }

    // Runs frames begin..end-1 through the filters and returns the sums of
    // the squared weighted samples of the two lanes. A mono input runs zeros
    // in the right lane, which stay exactly zero.
    template <bool Stereo>
    Lanes::D2 Run(const float* left, const float* right, int64_t begin, int64_t end, Lanes::D2 acc)
    {
        using namespace Lanes;
        const D2 two = D2Splat(2.0);
        for (int64_t i = begin; i < end; i++) {
            const D2 x = D2Set((double)left[i], Stereo ? (double)right[i] : 0.0);
            const D2 y = b0 * x + z1;
            // Feedback term last: it is the only one waiting for y.
            z1 = (b1 * x + z2) - a1 * y;
            z2 = b2 * x - a2 * y;
            const D2 x2 = RoundToFloat(y);
            const D2 y2 = x2 + w1;
            w1 = (w2 - two * x2) - c1 * y2;
            w2 = x2 - c2 * y2;
            const D2 o = RoundToFloat(y2);
            acc = acc + o * o;
        }
        return acc;
    }

    // acc: the sums so far of the range the frames belong to, so a range
    // may be run in pieces.
    Lanes::D2 Run(const float* left, const float* right, int64_t begin, int64_t end,
                  Lanes::D2 acc = Lanes::D2Splat(0.0))
    {
        return right ? Run<true>(left, right, begin, end, acc) : Run<false>(left, nullptr, begin, end, acc);
    }
};

// The gates over the block powers.
float GatedLoudness(const std::vector<double>& powers)
{
    double sum = 0.0;
    int64_t kept = 0;
    for (double z : powers)
        if (z > kAbsoluteGate)
            sum += z, kept++;
    if (kept == 0)
        return kNoMeasurement;
    const double relative = sum / (double)kept / 10.0;
    sum = 0.0;
    kept = 0;
    for (double z : powers)
        if (z > kAbsoluteGate && z > relative)
            sum += z, kept++;
    if (kept == 0)
        return kNoMeasurement;
    const double lufs = -0.691 + 10.0 * std::log10(sum / (double)kept);
    // Non-finite input can make the power infinite: no measurement then.
    return std::isfinite(lufs) ? (float)lufs : kNoMeasurement;
}

// The blocks and gates over a signal whose weighted squares `segment`
// sums over frames begin..end-1; it is called over consecutive ranges from 0
// to n, each frame once, so the filters run as one stream.
template <class Segment>
float IntegrateGated(Segment&& segment, int64_t n, double fs)
{
    int64_t B = (int64_t)(0.4 * fs), H = (int64_t)(0.1 * fs);
    if (B < 2)
        B = 1;
    if (H < 2)
        H = 1;

    // One pass: each weighted sample is squared straight into the sum of its
    // 100 ms hop, and a 400 ms block is four hop sums plus the first r
    // samples of the hop after them. 0.4 is exactly 4 x 0.1 in binary, so
    // B - 4H is 0..3 (and H is hundreds of samples at any rate the filters
    // accept). Memory is one power per block, never a copy of the input.
    std::vector<double> powers;
    if (n < B) {
        powers.push_back(segment(0, n) / (double)n);
    } else {
        const int64_t blocks = (n - B) / H + 1;
        const int64_t r = B - 4 * H;
        powers.reserve((size_t)blocks);
        double hop[4] = {};
        for (int64_t j = 0;; j++) {
            const int64_t at = j * H;
            const double head = segment(at, at + r);
            if (j >= 4)
                powers.push_back((hop[(j - 4) & 3] + hop[(j - 3) & 3] + hop[(j - 2) & 3] + hop[(j - 1) & 3] + head) /
                                 (double)B);
            if (j == blocks + 3)
                break;
            hop[j & 3] = head + segment(at + r, at + H);
        }
    }

    return GatedLoudness(powers);
}

} // namespace detail
using namespace detail;

float Measure(const float* left, const float* right, int frameCount, int sampleRate)
{
    if (frameCount <= 0 || sampleRate <= 0 || !left)
        return kNoMeasurement;
    const double fs = (double)sampleRate;
    Biquad shelf, highPass;
    if (!DesignKWeighting(fs, shelf, highPass))
        return kNoMeasurement;
    KWeighting k(shelf, highPass);
    return IntegrateGated(
        [&](int64_t begin, int64_t end) {
            const Lanes::D2 acc = k.Run(left, right, begin, end);
            return Lanes::Lane0(acc) + Lanes::Lane1(acc);
        },
        frameCount, fs);
}

float ChannelWeight(int role)
{
    switch (role) {
    case 3: // LFE
        return 0.0f;
    case 4: case 5: case 6: case 7: // Ls, Rs, Lrs, Rrs
    case 10: case 11:               // Ltr, Rtr
        return 1.41f;
    default:
        return 1.0f;
    }
}

float MeasureWeighted(const float* const* channels, const float* weights, int count, int64_t frameCount,
                      int sampleRate)
{
    if (!channels || !weights || count <= 0 || frameCount <= 0 || sampleRate <= 0)
        return kNoMeasurement;
    const double fs = (double)sampleRate;
    Biquad shelf, highPass;
    if (!DesignKWeighting(fs, shelf, highPass))
        return kNoMeasurement;

    // Weighted channels run two to a filter (the second lane of the last one
    // empty when their number is odd).
    struct Pair {
        const float* a;
        const float* b;
        double wa, wb;
    };
    std::vector<Pair> pairs;
    std::vector<KWeighting> filters;
    for (int c = 0; c < count; c++) {
        const double w = weights[c];
        if (!(w > 0.0) || !channels[c])
            continue;
        if (!pairs.empty() && !pairs.back().b) {
            pairs.back().b = channels[c];
            pairs.back().wb = w;
        } else {
            pairs.push_back({channels[c], nullptr, w, 0.0});
            filters.emplace_back(shelf, highPass);
        }
    }
    if (pairs.empty())
        return kNoMeasurement;
    return IntegrateGated(
        [&](int64_t begin, int64_t end) {
            double sum = 0.0;
            for (size_t p = 0; p < pairs.size(); p++) {
                const Lanes::D2 acc = filters[p].Run(pairs[p].a, pairs[p].b, begin, end);
                sum += pairs[p].wa * Lanes::Lane0(acc) + pairs[p].wb * Lanes::Lane1(acc);
            }
            return sum;
        },
        frameCount, fs);
}

// [SECTION] Stream

// The ranges IntegrateGated sums, in its order: with n < B the whole input;
// else for hop j the head [jH, jH + r) and, but for the last, the rest of
// the hop [jH + r, (j + 1)H).
struct Stream::Impl {
    struct Pair {
        int a = -1, b = -1;
        double wa = 0.0, wb = 0.0;
    };
    std::vector<Pair> pairs;
    std::vector<KWeighting> filters;
    std::vector<Lanes::D2> acc; // per pair, the sums of the open range
    int64_t n = 0, B = 1, H = 1, r = 0, blocks = 0;
    int64_t at = 0;       // frames taken
    int64_t rangeEnd = 0; // end of the open range; at >= total when done
    int64_t j = 0;
    bool inHead = true;
    bool done = false;
    double head = 0.0;
    double hop[4] = {};
    std::vector<double> powers;

    // The open range's sum over the pairs, as IntegrateGated's segment gives it.
    double CloseRange()
    {
        double sum = 0.0;
        for (size_t p = 0; p < pairs.size(); p++) {
            sum += pairs[p].wa * Lanes::Lane0(acc[p]) + pairs[p].wb * Lanes::Lane1(acc[p]);
            acc[p] = Lanes::D2Splat(0.0);
        }
        return sum;
    }

    void NextRange()
    {
        const double sum = CloseRange();
        if (n < B) {
            powers.push_back(sum / (double)n);
            done = true;
            return;
        }
        if (inHead) {
            head = sum;
            if (j >= 4)
                powers.push_back((hop[(j - 4) & 3] + hop[(j - 3) & 3] + hop[(j - 2) & 3] + hop[(j - 1) & 3] + head) /
                                 (double)B);
            if (j == blocks + 3) {
                done = true;
                return;
            }
            inHead = false;
            rangeEnd = j * H + H;
        } else {
            hop[j & 3] = head + sum;
            j++;
            inHead = true;
            rangeEnd = j * H + r;
        }
    }
};

Stream::Stream() = default;
Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

bool Stream::Begin(const float* weights, int count, int64_t frameCount, int sampleRate)
{
    impl.reset();
    if (!weights || count <= 0 || frameCount <= 0 || sampleRate <= 0)
        return false;
    const double fs = (double)sampleRate;
    Biquad shelf, highPass;
    if (!DesignKWeighting(fs, shelf, highPass))
        return false;
    std::unique_ptr<Impl> m = std::make_unique<Impl>();
    for (int c = 0; c < count; c++) {
        const double w = weights[c];
        if (!(w > 0.0))
            continue;
        if (!m->pairs.empty() && m->pairs.back().b < 0) {
            m->pairs.back().b = c;
            m->pairs.back().wb = w;
        } else {
            m->pairs.push_back({c, -1, w, 0.0});
            m->filters.emplace_back(shelf, highPass);
        }
    }
    if (m->pairs.empty())
        return false;
    m->acc.assign(m->pairs.size(), Lanes::D2Splat(0.0));
    m->n = frameCount;
    m->B = (int64_t)(0.4 * fs);
    m->H = (int64_t)(0.1 * fs);
    if (m->B < 2)
        m->B = 1;
    if (m->H < 2)
        m->H = 1;
    m->r = m->B - 4 * m->H;
    m->blocks = m->n < m->B ? 0 : (m->n - m->B) / m->H + 1;
    m->rangeEnd = m->n < m->B ? m->n : m->r;
    // A zero-length first head (r = 0) closes before any frame.
    while (!m->done && m->rangeEnd <= 0)
        m->NextRange();
    impl = std::move(m);
    return true;
}

void Stream::Add(const float* const* channels, int64_t frames)
{
    if (!impl || !channels)
        return;
    Impl& m = *impl;
    int64_t i = 0;
    while (i < frames && !m.done) {
        const int64_t take = std::min(frames - i, m.rangeEnd - m.at);
        for (size_t p = 0; p < m.pairs.size(); p++) {
            const float* a = channels[m.pairs[p].a];
            const float* b = m.pairs[p].b >= 0 ? channels[m.pairs[p].b] : nullptr;
            if (!a)
                continue;
            m.acc[p] = m.filters[p].Run(a, b, i, i + take, m.acc[p]);
        }
        i += take;
        m.at += take;
        while (!m.done && m.at >= m.rangeEnd)
            m.NextRange();
    }
}

float Stream::Result() const
{
    if (!impl || !impl->done)
        return kNoMeasurement;
    return GatedLoudness(impl->powers);
}

} // namespace LUFSMeter
