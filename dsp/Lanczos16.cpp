#include "dsp/Lanczos16.h"

#include "dsp/SimdLanes.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TW_VARI_WIDE_LANES 1
#endif

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <numeric>
#include <unordered_map>
#include <utility>

namespace Lanczos16 {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kMaxTaps = 512;
constexpr int kPrecomputeMaxPhases = 4096;

// Run works through interior outputs kRunChunk at a time. A decimating plan
// splits the chunk's source into its `step` phases in a stack scratch of
// kFoldScratch floats: step x (kRunChunk + the taps' reach in steps), at most
// 8 x 256 + 2 x 256 + 16 for the largest plan that folds.
constexpr int kRunChunk = 256;
constexpr int kFoldMaxStep = 8;
constexpr int kFoldScratch = kFoldMaxStep * kRunChunk + 2 * 256 + 2 * kFoldMaxStep;

int64_t FloorDiv(int64_t a, int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Modified Bessel function of the first kind, order 0, by its power series.
double BesselI0(double z)
{
    const double half = z / 2.0;
    double sum = 1.0, term = 1.0;
    for (int k = 1; k <= 64; k++) {
        term *= half / k;
        const double t2 = term * term;
        sum += t2;
        if (t2 < 1e-17 * sum)
            break;
    }
    return sum;
}

double Sinc(double x)
{
    const double px = kPi * x;
    return std::fabs(px) < 1e-12 ? 1.0 : std::sin(px) / px;
}

} // namespace

// [SECTION] Fixed-ratio plans

Plan::Plan(int sourceRate, int targetRate)
{
    int64_t a = sourceRate, b = targetRate;
    if (a < 1 || b < 1)
        a = b = 1;
    const int64_t h = std::gcd(a, b);
    step = a / h;
    phases = b / h;
    downsampling = b < a;
    if (a == b) {
        tapsPerSide = 8;
        halfWidth = 8.0;
        cutoff = 0.5;
        beta = 0.0;
    } else {
        const double m = (double)std::min(a, b);
        const double edge = std::min(0.45 * m, 20000.0);
        const double df = m - 2.0 * edge;
        halfWidth = std::max(1.0, 92.0 / (2.285 * 2.0 * kPi * df / (double)a) / 2.0);
        beta = kBeta;
        cutoff = m / 2.0 / (double)a;
        const double c = std::ceil(halfWidth);
        tapsPerSide = c < 255.0 ? (int32_t)c + 1 : 256;
    }
    taps = 2 * tapsPerSide;
    precomputed = phases <= kPrecomputeMaxPhases;
    if (precomputed) {
        weights.resize((size_t)(phases * taps));
        weightSums.resize((size_t)phases);
        for (int64_t p = 0; p < phases; p++) {
            double* row = &weights[(size_t)(p * taps)];
            Weights((double)p / (double)phases, row);
            double s = 0.0;
            for (int i = 0; i < taps; i++)
                s += row[i];
            weightSums[(size_t)p] = s;
        }
        BuildRunTables();
    }
}

void Plan::BuildRunTables()
{
    runWeights.assign((size_t)(phases * taps), 0.0f);
    for (int64_t p = 0; p < phases; p++) {
        const double sum = weightSums[(size_t)p];
        if (!(sum > 1e-12))
            continue;
        for (int i = 0; i < taps; i++)
            runWeights[(size_t)(p * taps + i)] = (float)(weights[(size_t)(p * taps + i)] / sum);
    }

    // Whole-number decimation: one row, symmetric about offset 0 (the
    // kernel is even), and for 2:1 and 4:1 every second or fourth tap is a
    // zero of the sinc. Offsets d run from 1 - tapsPerSide to tapsPerSide.
    if (phases != 1 || step > kFoldMaxStep || !(weightSums[0] > 1e-12))
        return;
    const int64_t M = step;
    const int tps = tapsPerSide;
    const int64_t qFirst = FloorDiv(1 - tps, M), qLast = FloorDiv(tps, M);
    const int64_t stride = kRunChunk + (qLast - qFirst);
    if (M > 1 && M * stride > kFoldScratch)
        return;
    const double sum = weightSums[0];
    auto w = [&](int d) { return weights[(size_t)(d + tps - 1)]; };
    auto offset = [&](int d) {
        const int64_t q = FloorDiv(d, M), r = d - q * M;
        return (int32_t)(r * stride + (q - qFirst));
    };
    // Mirror pairs from the outermost in, then the unpaired taps (the centre
    // last): small products are summed before large ones.
    std::vector<FoldedTap> single;
    auto live = [&](int d) { return std::fabs(w(d)) > 1e-10 * std::fabs(sum); };
    for (int d = tps; d >= 0; d--) {
        const bool mirrored = d > 0 && d < tps && w(-d) == w(d);
        if (mirrored) {
            if (live(d))
                folded.push_back(FoldedTap{(float)(w(d) / sum), offset(d), offset(-d)});
            continue;
        }
        if (live(d))
            single.push_back(FoldedTap{(float)(w(d) / sum), offset(d), -1});
        if (d > 0 && d < tps && live(-d))
            single.push_back(FoldedTap{(float)(w(-d) / sum), offset(-d), -1});
    }
    foldedPairs = (int32_t)folded.size();
    folded.insert(folded.end(), single.begin(), single.end());
    foldStride = (int32_t)stride;
    foldFirst = (int32_t)qFirst;
}

void Plan::Weights(double fraction, double* out) const
{
    if (beta == 0.0) {
        // Equal rates: Lanczos kernel, a = 8.
        for (int i = 0; i < taps; i++) {
            const double d = (double)(i - tapsPerSide + 1) - fraction;
            out[i] = std::fabs(d) < 1e-9 ? 1.0 : Sinc(d) * Sinc(d / 8.0);
        }
        return;
    }
    const double i0Beta = BesselI0(beta);
    for (int i = 0; i < taps; i++) {
        const double d = (double)(i - tapsPerSide + 1) - fraction;
        if (std::fabs(d) >= halfWidth) {
            out[i] = 0.0;
            continue;
        }
        const double r = d / halfWidth;
        const double angle = 2.0 * kPi * cutoff * d;
        const double s = std::fabs(angle) < 1e-12 ? 1.0 : std::sin(angle) / angle;
        out[i] = s * BesselI0(beta * std::sqrt(1.0 - r * r)) / i0Beta;
    }
}

float Plan::At(const float* src, int64_t srcBase, int64_t srcEnd, int64_t outIndex) const
{
    if (outIndex < 0)
        return 0.0f;
    const int64_t pos = outIndex * step;
    const int64_t g = pos / phases;
    const int64_t p = pos % phases;

    double local[kMaxTaps];
    const double* w;
    double wsum;
    if (precomputed) {
        w = &weights[(size_t)(p * taps)];
        wsum = weightSums[(size_t)p];
    } else {
        Weights((double)p / (double)phases, local);
        w = local;
        wsum = 0.0;
        for (int i = 0; i < taps; i++)
            wsum += local[i];
    }

    const int64_t first = g - tapsPerSide + 1;
    const int64_t last = g + tapsPerSide;
    double acc = 0.0;
    if (first >= 0 && last <= srcEnd - 1) {
        // Four partial sums in a fixed order: no add latency chain, and the
        // same bits on every machine. taps is always even.
        const float* s = src + (first - srcBase);
        double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
        int i = 0;
        for (; i + 4 <= taps; i += 4) {
            a0 += w[i] * (double)s[i];
            a1 += w[i + 1] * (double)s[i + 1];
            a2 += w[i + 2] * (double)s[i + 2];
            a3 += w[i + 3] * (double)s[i + 3];
        }
        for (; i < taps; i++)
            a0 += w[i] * (double)s[i];
        acc = (a0 + a1) + (a2 + a3);
    } else {
        // Near the ends only the taps inside the source count; renormalised,
        // not zero-padded, so a constant keeps its value up to the edge.
        wsum = 0.0;
        const int iBegin = (int)std::max<int64_t>(0, -first);
        const int iEnd = (int)std::min<int64_t>(taps, srcEnd - first);
        for (int i = iBegin; i < iEnd; i++) {
            acc += w[i] * (double)src[first + i - srcBase];
            wsum += w[i];
        }
    }
    return wsum > 1e-12 ? (float)(acc / wsum) : 0.0f;
}

void Plan::SourceSpan(int64_t outBegin, int64_t outEnd, int64_t srcEnd, int64_t& first, int64_t& end) const
{
    first = end = 0;
    outBegin = std::max<int64_t>(outBegin, 0);
    if (outEnd <= outBegin || srcEnd <= 0)
        return;
    first = std::clamp<int64_t>(outBegin * step / phases - tapsPerSide + 1, 0, srcEnd);
    end = std::clamp<int64_t>((outEnd - 1) * step / phases + tapsPerSide + 1, first, srcEnd);
}

namespace {

// Interior outputs of a plan with stored rows: taps in lanes, four at a
// time into four running sums (short add chains), added lane by lane, then
// the lanes and the odd pair of taps in double.
void RunLanes(const Plan& plan, const float* src, int64_t srcBase, int64_t outBegin, int64_t outEnd, float* out)
{
    using namespace Lanes;
    const int taps = plan.taps;
    const int64_t stepWhole = plan.step / plan.phases, stepRest = plan.step % plan.phases;
    int64_t g = outBegin * plan.step / plan.phases;
    int64_t p = outBegin * plan.step % plan.phases;
    const float* rows = plan.runWeights.data();
    for (int64_t o = outBegin; o < outEnd; o++) {
        const float* w = rows + p * taps;
        const float* x = src + (g - plan.tapsPerSide + 1 - srcBase);
        F4 a0 = F4Zero(), a1 = F4Zero(), a2 = F4Zero(), a3 = F4Zero();
        int i = 0;
        for (; i + 16 <= taps; i += 16) {
            a0 = a0 + F4Load(w + i) * F4Load(x + i);
            a1 = a1 + F4Load(w + i + 4) * F4Load(x + i + 4);
            a2 = a2 + F4Load(w + i + 8) * F4Load(x + i + 8);
            a3 = a3 + F4Load(w + i + 12) * F4Load(x + i + 12);
        }
        if (i + 8 <= taps) {
            a0 = a0 + F4Load(w + i) * F4Load(x + i);
            a1 = a1 + F4Load(w + i + 4) * F4Load(x + i + 4);
            i += 8;
        }
        if (i + 4 <= taps) {
            a2 = a2 + F4Load(w + i) * F4Load(x + i);
            i += 4;
        }
        float t = 0.0f;
        for (; i < taps; i++)
            t = t + w[i] * x[i];
        const F4 a = (a0 + a1) + (a2 + a3);
        const D2 sum = F4Low(a) + F4High(a);
        out[o - outBegin] = (float)((Lane0(sum) + Lane1(sum)) + (double)t);
        g += stepWhole;
        p += stepRest;
        if (p >= plan.phases)
            p -= plan.phases, g++;
    }
}

// One folded output in scalar arithmetic, in the order the lanes use, so a
// run's last few outputs have the same bits as they would inside a lane.
float FoldedOne(const Plan& plan, const float* base)
{
    float acc = 0.0f;
    const Plan::FoldedTap* t = plan.folded.data();
    const int pairs = plan.foldedPairs, all = (int)plan.folded.size();
    for (int i = 0; i < pairs; i++)
        acc = acc + t[i].w * (base[t[i].a] + base[t[i].b]);
    for (int i = pairs; i < all; i++)
        acc = acc + t[i].w * base[t[i].a];
    return acc;
}

// Interior outputs of a whole-number decimator: outputs in lanes, sixteen at
// a time, each summing the folded taps in order over the source split into
// `step` phases (phase r holds source samples r, r + step, ...), so every
// tap of four neighbouring outputs is four neighbouring floats.
void RunFolded(const Plan& plan, const float* src, int64_t srcBase, int64_t outBegin, int64_t outEnd, float* out)
{
    using namespace Lanes;
    const int64_t M = plan.step;
    const int tps = plan.tapsPerSide;
    float scratch[kFoldScratch];
    for (int64_t n0 = outBegin; n0 < outEnd; n0 += kRunChunk) {
        const int64_t count = std::min<int64_t>(kRunChunk, outEnd - n0);
        const float* base;
        if (M == 1) {
            base = src + (n0 + plan.foldFirst - srcBase);
        } else {
            // Only samples some tap of this chunk reaches are read; the
            // rest of the rectangle is never touched by a tap.
            const int64_t lo = n0 * M - tps + 1, hi = (n0 + count - 1) * M + tps;
            const int64_t span = count + (plan.foldStride - kRunChunk);
            const int64_t origin = (n0 + plan.foldFirst) * M; // source index of phase 0, j = 0
            for (int64_t r = 0; r < M; r++) {
                // Entries j with lo <= origin + j * M + r <= hi.
                const int64_t jBegin = std::clamp<int64_t>(-FloorDiv(origin + r - lo, M), 0, span);
                const int64_t jEnd = std::clamp<int64_t>(FloorDiv(hi - origin - r, M) + 1, jBegin, span);
                float* dst = scratch + r * plan.foldStride;
                const float* from = src + (origin + r - srcBase);
                std::fill(dst, dst + jBegin, 0.0f);
                for (int64_t j = jBegin; j < jEnd; j++)
                    dst[j] = from[j * M];
                std::fill(dst + jEnd, dst + span, 0.0f);
            }
            base = scratch;
        }
        float* dst = out + (n0 - outBegin);
        const Plan::FoldedTap* taps = plan.folded.data();
        const int pairs = plan.foldedPairs, all = (int)plan.folded.size();
        int64_t k = 0;
        for (; k + 16 <= count; k += 16) {
            F4 acc0 = F4Zero(), acc1 = F4Zero(), acc2 = F4Zero(), acc3 = F4Zero();
            const float* b = base + k;
            for (int i = 0; i < pairs; i++) {
                const F4 w = F4Splat(taps[i].w);
                const float* pa = b + taps[i].a;
                const float* pb = b + taps[i].b;
                acc0 = acc0 + w * (F4Load(pa) + F4Load(pb));
                acc1 = acc1 + w * (F4Load(pa + 4) + F4Load(pb + 4));
                acc2 = acc2 + w * (F4Load(pa + 8) + F4Load(pb + 8));
                acc3 = acc3 + w * (F4Load(pa + 12) + F4Load(pb + 12));
            }
            for (int i = pairs; i < all; i++) {
                const F4 w = F4Splat(taps[i].w);
                const float* pa = b + taps[i].a;
                acc0 = acc0 + w * F4Load(pa);
                acc1 = acc1 + w * F4Load(pa + 4);
                acc2 = acc2 + w * F4Load(pa + 8);
                acc3 = acc3 + w * F4Load(pa + 12);
            }
            F4Store(dst + k, acc0);
            F4Store(dst + k + 4, acc1);
            F4Store(dst + k + 8, acc2);
            F4Store(dst + k + 12, acc3);
        }
        for (; k < count; k++)
            dst[k] = FoldedOne(plan, base + k);
    }
}

} // namespace

void Plan::Run(const float* src, int64_t srcBase, int64_t srcEnd, int64_t outBegin, int64_t outEnd, float* out) const
{
    if (outEnd <= outBegin)
        return;
    // Interior outputs have every tap inside 0..srcEnd-1: g >= tapsPerSide - 1
    // and g <= srcEnd - 1 - tapsPerSide, with g = o * step / phases.
    int64_t lo = outEnd, hi = outEnd;
    if (precomputed && srcEnd - tapsPerSide >= 1) {
        const int64_t first = ((int64_t)(tapsPerSide - 1) * phases + step - 1) / step;
        const int64_t last = ((srcEnd - tapsPerSide) * phases - 1) / step;
        lo = std::clamp(first, outBegin, outEnd);
        hi = std::clamp(last + 1, lo, outEnd);
    }
    for (int64_t o = outBegin; o < lo; o++)
        out[o - outBegin] = At(src, srcBase, srcEnd, o);
    if (hi > lo) {
        if (!folded.empty())
            RunFolded(*this, src, srcBase, lo, hi, out + (lo - outBegin));
        else
            RunLanes(*this, src, srcBase, lo, hi, out + (lo - outBegin));
    }
    for (int64_t o = hi; o < outEnd; o++)
        out[o - outBegin] = At(src, srcBase, srcEnd, o);
}

int64_t Plan::OutputLength(int64_t sourceLength) const
{
    if (sourceLength <= 0)
        return 0;
    // n*phases/step without overflowing for long sources.
    const int64_t whole = sourceLength / step, rest = sourceLength % step;
    return whole * phases + rest * phases / step;
}

const Plan* PlanFor(int sourceRate, int targetRate)
{
    static std::mutex m;
    // Never freed: returned plans stay valid for the life of the process.
    static std::map<std::pair<int, int>, Plan*>* s_plans = nullptr;
    std::lock_guard<std::mutex> lock(m);
    if (!s_plans)
        s_plans = new std::map<std::pair<int, int>, Plan*>();
    Plan*& slot = (*s_plans)[{sourceRate, targetRate}];
    if (!slot)
        slot = new Plan(sourceRate, targetRate);
    return slot;
}

// [SECTION] Varispeed

VariTable::VariTable()
{
    const double i0Beta = BesselI0(kBeta);
    table.resize(kSize);
    for (int j = 0; j < kSize; j++) {
        const double x = (double)(j - kCentre) / kSteps;
        if (std::fabs(x) >= halfWidth) {
            table[j] = 0.0;
            continue;
        }
        const double r = x / halfWidth;
        table[j] = Sinc(x) * BesselI0(kBeta * std::sqrt(1.0 - r * r)) / i0Beta;
    }
    phaseTable.assign((size_t)(kSteps + 1) * kStride, 0.0);
    for (int k = 0; k <= kSteps; k++)
        for (int g = 0; g < kStride; g++) {
            const int j = g * kSteps + k;
            phaseTable[(size_t)k * kStride + g] = j < kSize ? table[j] : 0.0;
        }
}

const VariTable& Vari()
{
    static const VariTable t;
    return t;
}

// Built during static initialisation so that no audio-thread caller builds it.
const VariTable* g_variTableAtStart = &Vari();

void VariOut(double ratio, int64_t sourceLength, const float* srcL, const float* srcR, int64_t srcBase,
             int64_t srcCount, int64_t outBegin, int64_t outEnd, float* outL, float* outR)
{
    if (outEnd <= outBegin)
        return;
    const int64_t n = outEnd - outBegin;
    auto silence = [&]() {
        if (outL)
            std::fill(outL, outL + n, 0.0f);
        if (outR)
            std::fill(outR, outR + n, 0.0f);
    };
    if (!(ratio > 0.0) || ratio > 4.0 || !srcL) {
        silence();
        return;
    }
    const VariTable& T = Vari();
    const double D = std::max(ratio, 1.0);
    const int E = (int)std::ceil(D * T.halfWidth);
    if (E > VariTable::kMaxTapsPerSide) {
        silence();
        return;
    }
    const bool stereo = srcR != nullptr;
    const int64_t lo = std::max<int64_t>(srcBase, 0);
    const int64_t hi = std::min<int64_t>(srcBase + srcCount, sourceLength); // exclusive
    const double scale = (double)VariTable::kSteps / D;
    const double* table = T.table.data();
    const double* phase = T.phaseTable.data();
    double w[2 * VariTable::kMaxTapsPerSide];

    const double reach = T.halfWidth * D; // taps with |t| at or beyond this weigh 0
    for (int64_t i = outBegin; i < outEnd; i++) {
        const double x = (double)i * ratio;
        const int64_t P = (int64_t)x;
        const double f = x - (double)P;
        const int64_t s0 = P + 1 - E;
        // Tap j sits at offset t = (j + 1 - E) - f. Keep the taps inside the
        // available source and with |t| < reach, so the loops below need no
        // per-tap tests.
        int64_t jLo = std::max<int64_t>(lo - s0, (int64_t)std::floor(f - reach) + E);
        int64_t jHi = std::min<int64_t>(hi - s0, (int64_t)std::ceil(f + reach) + E - 1);
        jLo = std::clamp<int64_t>(jLo, 0, 2 * E);
        jHi = std::clamp<int64_t>(jHi, 0, 2 * E);

        if (D == 1.0) {
            // Phase-major rows: every tap shares one table phase, so both
            // interpolation rows are read column by column.
            const double u = (double)VariTable::kCentre - f * VariTable::kSteps;
            const double uf = std::floor(u);
            const double fr = u - uf;
            const int ui = (int)uf;
            const int k = ui % VariTable::kSteps;
            const int colShift = ui / VariTable::kSteps + 1 - E; // column of tap j is j + colShift
            jLo = std::max<int64_t>(jLo, -colShift);
            jHi = std::min<int64_t>(jHi, VariTable::kStride - colShift);
            const int64_t row0 = (int64_t)k * VariTable::kStride + colShift;
            const int64_t row1 = row0 + VariTable::kStride;
            for (int64_t j = jLo; j < jHi; j++)
                w[j] = phase[row0 + j] + fr * (phase[row1 + j] - phase[row0 + j]);
        } else {
            const double c0 = ((double)(1 - E) - f) * scale + (double)VariTable::kCentre;
            for (int64_t j = jLo; j < jHi; j++) {
                // |t| < reach keeps c inside the table: 0.7 < c < kSize - 2.
                const double c = c0 + (double)j * scale;
                const int ci = (int)c;
                w[j] = table[ci] + (c - (double)ci) * (table[ci + 1] - table[ci]);
            }
        }
        const int jBegin = (int)jLo, jEnd = (int)std::max(jLo, jHi);

        // Two partial sums per channel break the add latency chain; the order
        // is fixed, so results stay the same on every machine.
        double sw0 = 0.0, sw1 = 0.0, sl0 = 0.0, sl1 = 0.0, sr0 = 0.0, sr1 = 0.0;
        const float* pl = srcL + (s0 - srcBase + jBegin);
        const double* pw = w + jBegin;
        const int count = jEnd - jBegin;
        int j = 0;
        if (stereo) {
            const float* pr = srcR + (s0 - srcBase + jBegin);
            for (; j + 2 <= count; j += 2) {
                sw0 += pw[j], sw1 += pw[j + 1];
                sl0 += pw[j] * (double)pl[j], sl1 += pw[j + 1] * (double)pl[j + 1];
                sr0 += pw[j] * (double)pr[j], sr1 += pw[j + 1] * (double)pr[j + 1];
            }
            if (j < count)
                sw0 += pw[j], sl0 += pw[j] * (double)pl[j], sr0 += pw[j] * (double)pr[j];
        } else {
            for (; j + 2 <= count; j += 2) {
                sw0 += pw[j], sw1 += pw[j + 1];
                sl0 += pw[j] * (double)pl[j], sl1 += pw[j + 1] * (double)pl[j + 1];
            }
            if (j < count)
                sw0 += pw[j], sl0 += pw[j] * (double)pl[j];
        }
        const double sw = sw0 + sw1, sl = sl0 + sl1, sr = sr0 + sr1;
        const int64_t o = i - outBegin;
        const bool ok = sw > 1e-12;
        if (outL)
            outL[o] = ok ? (float)(sl / sw) : 0.0f;
        if (outR)
            outR[o] = (ok && stereo) ? (float)(sr / sw) : 0.0f;
    }
}

// [SECTION] Varispeed at one ratio

namespace {

// Two floats into the low half, the high half zero: an 8-byte load that
// asks for no alignment, as a load through a double pointer would.
inline __m128 VariTwo(const float* p)
{
    return _mm_castsi128_ps(_mm_loadl_epi64((const __m128i_u*)p));
}

// Rows of the kernel widened by D (the ratio, at least 1): see VariKernel.
std::vector<float> VariKernelRows(double D, int E, int stride)
{
    const double halfWidth = Vari().halfWidth, reach = halfWidth * D;
    const double i0Beta = BesselI0(kBeta);
    const int steps = VariKernel::kSteps;
    std::vector<float> rows((size_t)(steps + 1) * stride, 0.0f);
    std::vector<double> w((size_t)2 * E);
    for (int k = 0; k <= steps; k++) {
        const double f = (double)k / steps;
        double sum = 0.0;
        for (int j = 0; j < 2 * E; j++) {
            const double t = (double)(j + 1 - E) - f;
            w[(size_t)j] = 0.0;
            if (std::fabs(t) >= reach)
                continue;
            const double x = t / D, r = x / halfWidth;
            w[(size_t)j] = Sinc(x) * BesselI0(kBeta * std::sqrt(1.0 - r * r)) / i0Beta;
            sum += w[(size_t)j];
        }
        for (int j = 0; j < 2 * E; j++)
            rows[(size_t)k * stride + j] = (float)(w[(size_t)j] / sum);
    }
    return rows;
}

// The four lanes' sum and the taps past the last whole lane group, in
// double in a fixed order.
inline float VariLaneSum(Lanes::F4 a, float rest)
{
    const Lanes::D2 s = Lanes::F4Low(a) + Lanes::F4High(a);
    return (float)((Lanes::Lane0(s) + Lanes::Lane1(s)) + (double)rest);
}

// Where one output reads: its row (the next row follows `stride` floats on),
// its fraction between the two rows, and its first source frame.
struct VariTapsOf {
    const float* w;
    const float* pl;
    const float* pr;
    float fr;
};

// Fills `t` for output i; false when some of its taps fall outside the
// source given, so VariOut must do it.
inline bool VariTapsFor(const VariKernel& kernel, const float* srcL, const float* srcR, int64_t srcBase,
                        int64_t lo, int64_t hi, int64_t i, VariTapsOf& t)
{
    const double x = (double)i * kernel.ratio;
    const int64_t P = (int64_t)x;
    const int64_t s0 = P + 1 - kernel.tapsPerSide;
    if (!(x >= 0.0) || s0 < lo || s0 + 2 * kernel.tapsPerSide > hi)
        return false;
    const double u = (x - (double)P) * VariKernel::kSteps;
    const int k = std::min((int)u, VariKernel::kSteps - 1);
    t.fr = (float)(u - (double)k);
    t.w = kernel.rows->data() + (size_t)k * kernel.stride;
    t.pl = srcL + (s0 - srcBase);
    t.pr = srcR ? srcR + (s0 - srcBase) : nullptr;
    return true;
}

// VariTapsFor of an output known to be whole, without the checks; firstTap
// is 1 - E - srcBase.
inline void VariTapsWhole(const VariKernel& kernel, const float* rows, const float* srcL, const float* srcR,
                          int64_t firstTap, int64_t i, VariTapsOf& t)
{
    const double x = (double)i * kernel.ratio;
    const int64_t P = (int64_t)x;
    const double u = (x - (double)P) * VariKernel::kSteps;
    const int k = std::min((int)u, VariKernel::kSteps - 1);
    t.fr = (float)(u - (double)k);
    t.w = rows + (size_t)k * kernel.stride;
    t.pl = srcL + (P + firstTap);
    t.pr = srcR ? srcR + (P + firstTap) : nullptr;
}

// Renders through VariOut the outputs before the first whole one and after
// the last, and narrows [i, end) to the whole ones between. Whether an
// output's taps fit only grows and then only shrinks with i (its first tap
// never moves back), so the two walks inward find them.
inline void VariEdgesOut(const VariKernel& kernel, int64_t sourceLength, const float* srcL, const float* srcR,
                         int64_t srcBase, int64_t srcCount, int64_t outBegin, float* outL, float* outR, int64_t& i,
                         int64_t& end)
{
    const int64_t lo = std::max<int64_t>(srcBase, 0);
    const int64_t hi = std::min<int64_t>(srcBase + srcCount, sourceLength); // exclusive
    VariTapsOf t;
    auto edge = [&](int64_t at) {
        const int64_t o = at - outBegin;
        VariOut(kernel.ratio, sourceLength, srcL, srcR, srcBase, srcCount, at, at + 1, outL ? outL + o : nullptr,
                outR ? outR + o : nullptr);
    };
    for (; i < end && !VariTapsFor(kernel, srcL, srcR, srcBase, lo, hi, i, t); i++)
        edge(i);
    for (; end > i && !VariTapsFor(kernel, srcL, srcR, srcBase, lo, hi, end - 1, t); end--)
        edge(end - 1);
}

// The sums of one output in 4-lane groups: two running sums per channel
// (groups 0, 2, 4.. and 1, 3, 5..), one more group into the first when
// their count is odd, then the last taps when 2E is not a multiple of 4, so
// no load reaches past tap 2E - 1 and a caller's window of exactly the taps
// an output needs suffices. Each weight is row k's plus the fraction times
// the step to row k + 1. The wide form below keeps to this order exactly.
template <bool kStereo, int kOuts>
inline void VariSumsFourLanes(const VariTapsOf* t, int stride, int taps, float* l, float* r)
{
    using namespace Lanes;
    const int groups = taps / 4, rest = taps % 4, t0 = 4 * groups;
#pragma GCC unroll 2
    for (int n = 0; n < kOuts; n++) {
        const F4 fr = F4Splat(t[n].fr);
        const float* w = t[n].w;
        const float* v = w + stride;
        const float* pl = t[n].pl;
        const float* pr = t[n].pr;
        F4 l0 = F4Zero(), l1 = F4Zero(), r0 = F4Zero(), r1 = F4Zero();
        float lRest = 0.0f, rRest = 0.0f;
        int g = 0;
        for (; g + 2 <= groups; g += 2) {
            const F4 a0 = F4Load(w + 4 * g), a1 = F4Load(w + 4 * g + 4);
            const F4 wa = a0 + fr * (F4Load(v + 4 * g) - a0);
            const F4 wb = a1 + fr * (F4Load(v + 4 * g + 4) - a1);
            l0 = l0 + wa * F4Load(pl + 4 * g);
            l1 = l1 + wb * F4Load(pl + 4 * g + 4);
            if (kStereo) {
                r0 = r0 + wa * F4Load(pr + 4 * g);
                r1 = r1 + wb * F4Load(pr + 4 * g + 4);
            }
        }
        if (g < groups) {
            const F4 a0 = F4Load(w + 4 * g);
            const F4 wa = a0 + fr * (F4Load(v + 4 * g) - a0);
            l0 = l0 + wa * F4Load(pl + 4 * g);
            if (kStereo)
                r0 = r0 + wa * F4Load(pr + 4 * g);
        }
        for (int j = 0; j < rest; j++) {
            const float wj = w[t0 + j] + t[n].fr * (v[t0 + j] - w[t0 + j]);
            lRest = lRest + wj * pl[t0 + j];
            if (kStereo)
                rRest = rRest + wj * pr[t0 + j];
        }
        l[n] = VariLaneSum(l0 + l1, lRest);
        r[n] = kStereo ? VariLaneSum(r0 + r1, rRest) : 0.0f;
    }
}

#if defined(TW_VARI_WIDE_LANES)
// VariSumsFourLanes<kStereo, 2> with the two outputs' running sums side by
// side in one loop, so the four adds of a step do not wait on one another,
// and their final sums in double across the pair. Plain SSE2, the same
// operations per output in the same order. The taps come in pairs (2E), so
// the last are 0 or 2: two are read with one 64-bit load, none past the
// taps; the caller sends any other count to VariSumsFourLanes.
template <bool kStereo>
inline void VariSumsFourLanesPair(const VariTapsOf* t, int stride, int taps, float* outL, float* outR)
{
    const int groups = taps / 4, rest = taps % 4, t0 = 4 * groups;
    const __m128 fa = _mm_set1_ps(t[0].fr), fb = _mm_set1_ps(t[1].fr);
    const float* wa = t[0].w;
    const float* wb = t[1].w;
    const float* pa = t[0].pl;
    const float* pb = t[1].pl;
    const float* qa = kStereo ? t[0].pr : pa;
    const float* qb = kStereo ? t[1].pr : pb;
    __m128 la0 = _mm_setzero_ps(), la1 = la0, lb0 = la0, lb1 = la0;
    __m128 ra0 = la0, ra1 = la0, rb0 = la0, rb1 = la0;
    int g = 0;
    for (; g + 2 <= groups; g += 2) {
        const int j = 4 * g;
        {
            const __m128 a0 = _mm_loadu_ps(wa + j), a1 = _mm_loadu_ps(wa + j + 4);
            const __m128 x0 = _mm_add_ps(a0, _mm_mul_ps(fa, _mm_sub_ps(_mm_loadu_ps(wa + stride + j), a0)));
            const __m128 x1 = _mm_add_ps(a1, _mm_mul_ps(fa, _mm_sub_ps(_mm_loadu_ps(wa + stride + j + 4), a1)));
            la0 = _mm_add_ps(la0, _mm_mul_ps(x0, _mm_loadu_ps(pa + j)));
            la1 = _mm_add_ps(la1, _mm_mul_ps(x1, _mm_loadu_ps(pa + j + 4)));
            if (kStereo) {
                ra0 = _mm_add_ps(ra0, _mm_mul_ps(x0, _mm_loadu_ps(qa + j)));
                ra1 = _mm_add_ps(ra1, _mm_mul_ps(x1, _mm_loadu_ps(qa + j + 4)));
            }
        }
        {
            const __m128 a0 = _mm_loadu_ps(wb + j), a1 = _mm_loadu_ps(wb + j + 4);
            const __m128 x0 = _mm_add_ps(a0, _mm_mul_ps(fb, _mm_sub_ps(_mm_loadu_ps(wb + stride + j), a0)));
            const __m128 x1 = _mm_add_ps(a1, _mm_mul_ps(fb, _mm_sub_ps(_mm_loadu_ps(wb + stride + j + 4), a1)));
            lb0 = _mm_add_ps(lb0, _mm_mul_ps(x0, _mm_loadu_ps(pb + j)));
            lb1 = _mm_add_ps(lb1, _mm_mul_ps(x1, _mm_loadu_ps(pb + j + 4)));
            if (kStereo) {
                rb0 = _mm_add_ps(rb0, _mm_mul_ps(x0, _mm_loadu_ps(qb + j)));
                rb1 = _mm_add_ps(rb1, _mm_mul_ps(x1, _mm_loadu_ps(qb + j + 4)));
            }
        }
    }
    if (g < groups) {
        const int j = 4 * g;
        const __m128 a0 = _mm_loadu_ps(wa + j), b0 = _mm_loadu_ps(wb + j);
        const __m128 x0 = _mm_add_ps(a0, _mm_mul_ps(fa, _mm_sub_ps(_mm_loadu_ps(wa + stride + j), a0)));
        const __m128 y0 = _mm_add_ps(b0, _mm_mul_ps(fb, _mm_sub_ps(_mm_loadu_ps(wb + stride + j), b0)));
        la0 = _mm_add_ps(la0, _mm_mul_ps(x0, _mm_loadu_ps(pa + j)));
        lb0 = _mm_add_ps(lb0, _mm_mul_ps(y0, _mm_loadu_ps(pb + j)));
        if (kStereo) {
            ra0 = _mm_add_ps(ra0, _mm_mul_ps(x0, _mm_loadu_ps(qa + j)));
            rb0 = _mm_add_ps(rb0, _mm_mul_ps(y0, _mm_loadu_ps(qb + j)));
        }
    }
    // Both outputs' last two taps: weights from whole lane groups (the rows
    // run to a multiple of four), the source through 64-bit loads.
    __m128 tailL = _mm_setzero_ps(), tailR = _mm_setzero_ps();
    if (rest) {
        auto two = [](const float* p) { return VariTwo(p); };
        const __m128 a = _mm_loadu_ps(wa + t0), b = _mm_loadu_ps(wb + t0);
        const __m128 x = _mm_add_ps(a, _mm_mul_ps(fa, _mm_sub_ps(_mm_loadu_ps(wa + stride + t0), a)));
        const __m128 y = _mm_add_ps(b, _mm_mul_ps(fb, _mm_sub_ps(_mm_loadu_ps(wb + stride + t0), b)));
        // (a0 b0 a1 b1): tap 0 of both, then tap 1 of both.
        const __m128 pl = _mm_unpacklo_ps(_mm_mul_ps(x, two(pa + t0)), _mm_mul_ps(y, two(pb + t0)));
        tailL = _mm_add_ps(_mm_add_ps(tailL, pl), _mm_movehl_ps(pl, pl));
        if (kStereo) {
            const __m128 pr = _mm_unpacklo_ps(_mm_mul_ps(x, two(qa + t0)), _mm_mul_ps(y, two(qb + t0)));
            tailR = _mm_add_ps(_mm_add_ps(tailR, pr), _mm_movehl_ps(pr, pr));
        }
    }
    // VariLaneSum for both: lane j of the pair side by side in double.
    auto finish = [](__m128 qa, __m128 qb, __m128 tail, float* out) {
        const __m128 lo = _mm_unpacklo_ps(qa, qb), hi = _mm_unpackhi_ps(qa, qb);
        const __m128d s0 = _mm_add_pd(_mm_cvtps_pd(lo), _mm_cvtps_pd(hi));
        const __m128d s1 = _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(lo, lo)), _mm_cvtps_pd(_mm_movehl_ps(hi, hi)));
        _mm_storel_pi((__m64*)out, _mm_cvtpd_ps(_mm_add_pd(_mm_add_pd(s0, s1), _mm_cvtps_pd(tail))));
    };
    finish(_mm_add_ps(la0, la1), _mm_add_ps(lb0, lb1), tailL, outL);
    if (kStereo)
        finish(_mm_add_ps(ra0, ra1), _mm_add_ps(rb0, rb1), tailR, outR);
    else
        _mm_storel_pi((__m64*)outR, _mm_setzero_ps());
}
#endif

bool VariWideLanesSupported()
{
#if defined(TW_VARI_WIDE_LANES)
    __builtin_cpu_init(); // may run before libgcc's own start-up
    return __builtin_cpu_supports("avx");
#else
    return false;
#endif
}

#if defined(TW_VARI_WIDE_LANES)
// VariSumsFourLanes for kOuts outputs at once, each pair of 4-lane groups in
// one 8-lane register: the low half is the first running sum, the high half
// the second, so every lane sees the same operations in the same order (no
// FMA: plain AVX) and the bits are the 4-lane form's. Outputs side by side
// give the processor independent add chains to overlap: one output's chain
// of dependent adds, not the arithmetic, was what bounded it.
template <bool kStereo, int kOuts>
__attribute__((target("avx"), always_inline)) inline void VariSumsWide(const VariTapsOf* t, int stride, int taps,
                                                                       float* l, float* r)
{
    using namespace Lanes;
    const int groups = taps / 4, rest = taps % 4, t0 = 4 * groups;
    __m256 accL[kOuts], accR[kOuts], fr8[kOuts];
#pragma GCC unroll 4
    for (int n = 0; n < kOuts; n++) {
        accL[n] = _mm256_setzero_ps();
        accR[n] = _mm256_setzero_ps();
        fr8[n] = _mm256_set1_ps(t[n].fr);
    }
    int g = 0;
    for (; g + 2 <= groups; g += 2) {
#pragma GCC unroll 4
        for (int n = 0; n < kOuts; n++) {
            const float* w = t[n].w + 4 * g;
            const __m256 a = _mm256_loadu_ps(w);
            const __m256 wt = _mm256_add_ps(a, _mm256_mul_ps(fr8[n], _mm256_sub_ps(_mm256_loadu_ps(w + stride), a)));
            accL[n] = _mm256_add_ps(accL[n], _mm256_mul_ps(wt, _mm256_loadu_ps(t[n].pl + 4 * g)));
            if (kStereo)
                accR[n] = _mm256_add_ps(accR[n], _mm256_mul_ps(wt, _mm256_loadu_ps(t[n].pr + 4 * g)));
        }
    }
#pragma GCC unroll 4
    for (int n = 0; n < kOuts; n++) {
        const F4 fr = F4Splat(t[n].fr);
        const float* w = t[n].w;
        const float* v = w + stride;
        F4 l0 = {_mm256_castps256_ps128(accL[n])}, l1 = {_mm256_extractf128_ps(accL[n], 1)};
        F4 r0 = {_mm256_castps256_ps128(accR[n])}, r1 = {_mm256_extractf128_ps(accR[n], 1)};
        if (g < groups) {
            const F4 a0 = F4Load(w + 4 * g);
            const F4 wa = a0 + fr * (F4Load(v + 4 * g) - a0);
            l0 = l0 + wa * F4Load(t[n].pl + 4 * g);
            if (kStereo)
                r0 = r0 + wa * F4Load(t[n].pr + 4 * g);
        }
        float lRest = 0.0f, rRest = 0.0f;
        for (int j = 0; j < rest; j++) {
            const float wj = w[t0 + j] + t[n].fr * (v[t0 + j] - w[t0 + j]);
            lRest = lRest + wj * t[n].pl[t0 + j];
            if (kStereo)
                rRest = rRest + wj * t[n].pr[t0 + j];
        }
        l[n] = VariLaneSum(l0 + l1, lRest);
        r[n] = kStereo ? VariLaneSum(r0 + r1, rRest) : 0.0f;
    }
}

// The end of VariLaneSum for four outputs: q their running sums' lanes,
// last the last taps' products (`rest` of them), four outputs stored. The
// transposes put lane j of every output in one register, so each output's
// sums in double keep their order.
__attribute__((target("avx"), always_inline)) inline void VariFinish4(__m128* q, __m128* last, int rest, float* out)
{
    _MM_TRANSPOSE4_PS(q[0], q[1], q[2], q[3]);
    __m128 tail = _mm_setzero_ps();
    if (rest == 2) {
        // The taps come in pairs, so this is the case there is: lanes 0
        // and 1 of the four side by side take four shuffles, not eight.
        const __m128 a = _mm_unpacklo_ps(last[0], last[1]), b = _mm_unpacklo_ps(last[2], last[3]);
        tail = _mm_add_ps(_mm_add_ps(tail, _mm_movelh_ps(a, b)), _mm_movehl_ps(b, a));
    } else if (rest) {
        _MM_TRANSPOSE4_PS(last[0], last[1], last[2], last[3]);
        for (int j = 0; j < rest; j++)
            tail = _mm_add_ps(tail, last[j]);
    }
    const __m256d s0 = _mm256_add_pd(_mm256_cvtps_pd(q[0]), _mm256_cvtps_pd(q[2]));
    const __m256d s1 = _mm256_add_pd(_mm256_cvtps_pd(q[1]), _mm256_cvtps_pd(q[3]));
    _mm_storeu_ps(out, _mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_cvtps_pd(tail))));
}

// VariSumsWide<kStereo, 4> with the work around the sums done for the four
// outputs at once, each output's operations and their order unchanged: the
// running sums walk pointers (a row's next row and the right channel are
// fixed offsets, so the loop holds eight pointers, not twelve, and nothing
// spills), the last taps are multiplied in lanes (a 64-bit or masked load
// keeps the source reads inside the taps) and the final sums in double run
// across the outputs after a transpose, stored four at a time.
template <bool kStereo>
__attribute__((target("avx"), always_inline)) inline void VariSumsWide4(const VariTapsOf* t, int stride, int taps,
                                                                        float* outL, float* outR)
{
    const int groups = taps / 4, rest = taps % 4, t0 = 4 * groups;
    const intptr_t next = (intptr_t)stride * (intptr_t)sizeof(float);
    const intptr_t right = kStereo ? (intptr_t)t[0].pr - (intptr_t)t[0].pl : 0;
    const char* w[4];
    const char* p[4];
    __m256 accL[4], accR[4], fr8[4];
#pragma GCC unroll 4
    for (int n = 0; n < 4; n++) {
        w[n] = (const char*)t[n].w;
        p[n] = (const char*)t[n].pl;
        accL[n] = _mm256_setzero_ps();
        accR[n] = _mm256_setzero_ps();
        fr8[n] = _mm256_set1_ps(t[n].fr);
    }
    const int pairs = groups / 2;
    for (int g = 0; g < pairs; g++) {
#pragma GCC unroll 4
        for (int n = 0; n < 4; n++) {
            const __m256 a = _mm256_loadu_ps((const float*)w[n]);
            const __m256 wt =
                _mm256_add_ps(a, _mm256_mul_ps(fr8[n], _mm256_sub_ps(_mm256_loadu_ps((const float*)(w[n] + next)), a)));
            accL[n] = _mm256_add_ps(accL[n], _mm256_mul_ps(wt, _mm256_loadu_ps((const float*)p[n])));
            if (kStereo)
                accR[n] = _mm256_add_ps(accR[n], _mm256_mul_ps(wt, _mm256_loadu_ps((const float*)(p[n] + right))));
            w[n] += 8 * sizeof(float);
            p[n] += 8 * sizeof(float);
        }
    }
    // The odd group into the low half, then each output's two halves.
    __m128 qL[4], qR[4], restL[4], restR[4];
    const __m128i mask = _mm_cmpgt_epi32(_mm_set1_epi32(rest), _mm_setr_epi32(0, 1, 2, 3));
#pragma GCC unroll 4
    for (int n = 0; n < 4; n++) {
        const __m128 fr = _mm_set1_ps(t[n].fr);
        const float* wn = t[n].w;
        const float* pl = t[n].pl;
        const float* pr = (const float*)((const char*)pl + right);
        __m128 l0 = _mm256_castps256_ps128(accL[n]), l1 = _mm256_extractf128_ps(accL[n], 1);
        __m128 r0 = _mm256_castps256_ps128(accR[n]), r1 = _mm256_extractf128_ps(accR[n], 1);
        if (2 * pairs < groups) {
            const int g = 2 * pairs;
            const __m128 a0 = _mm_loadu_ps(wn + 4 * g);
            const __m128 wa = _mm_add_ps(a0, _mm_mul_ps(fr, _mm_sub_ps(_mm_loadu_ps(wn + stride + 4 * g), a0)));
            l0 = _mm_add_ps(l0, _mm_mul_ps(wa, _mm_loadu_ps(pl + 4 * g)));
            if (kStereo)
                r0 = _mm_add_ps(r0, _mm_mul_ps(wa, _mm_loadu_ps(pr + 4 * g)));
        }
        qL[n] = _mm_add_ps(l0, l1);
        qR[n] = _mm_add_ps(r0, r1);
        // The rows run to a whole lane group (stride), so the weights' loads
        // stay in the row; the source's read the taps only. Without a rest
        // nothing is loaded: t0 is then the row's end, the last row's the
        // table's.
        restL[n] = _mm_setzero_ps();
        restR[n] = _mm_setzero_ps();
        if (rest) {
            const __m128 a = _mm_loadu_ps(wn + t0);
            const __m128 wt = _mm_add_ps(a, _mm_mul_ps(fr, _mm_sub_ps(_mm_loadu_ps(wn + stride + t0), a)));
            if (rest == 2) {
                restL[n] = _mm_mul_ps(wt, VariTwo(pl + t0));
                if (kStereo)
                    restR[n] = _mm_mul_ps(wt, VariTwo(pr + t0));
            } else {
                restL[n] = _mm_mul_ps(wt, _mm_maskload_ps(pl + t0, mask));
                if (kStereo)
                    restR[n] = _mm_mul_ps(wt, _mm_maskload_ps(pr + t0, mask));
            }
        }
    }
    float l[4], r[4];
    VariFinish4(qL, restL, rest, outL ? outL : l);
    if (kStereo)
        VariFinish4(qR, restR, rest, outR ? outR : r);
    else if (outR)
        _mm_storeu_ps(outR, _mm_setzero_ps());
}

// VariTapsFor of outputs i .. i + 3, all known to be whole, in double lanes:
// the same operations on each (a product, truncations, a difference and a
// scaling, all exact but the product and the last rounding), so the same
// rows, fractions and frames. Plan positions below 2^31 (int32 lanes).
__attribute__((target("avx"), always_inline)) inline void VariTapsFor4(const VariKernel& kernel, const float* rows,
                                                                       const float* srcL, const float* srcR,
                                                                       int64_t firstTap, int64_t i, VariTapsOf* t)
{
    const __m256d x = _mm256_mul_pd(_mm256_add_pd(_mm256_set1_pd((double)i), _mm256_setr_pd(0.0, 1.0, 2.0, 3.0)),
                                    _mm256_set1_pd(kernel.ratio));
    const __m128i P = _mm256_cvttpd_epi32(x);
    const __m256d u = _mm256_mul_pd(_mm256_sub_pd(x, _mm256_cvtepi32_pd(P)), _mm256_set1_pd((double)VariKernel::kSteps));
    const __m128i k = _mm_min_epi32(_mm256_cvttpd_epi32(u), _mm_set1_epi32(VariKernel::kSteps - 1));
    alignas(16) int32_t pv[4], kv[4];
    alignas(16) float fv[4];
    _mm_store_si128((__m128i*)pv, P);
    _mm_store_si128((__m128i*)kv, k);
    _mm_store_ps(fv, _mm256_cvtpd_ps(_mm256_sub_pd(u, _mm256_cvtepi32_pd(k))));
#pragma GCC unroll 4
    for (int n = 0; n < 4; n++) {
        t[n].fr = fv[n];
        t[n].w = rows + (size_t)kv[n] * kernel.stride;
        t[n].pl = srcL + (pv[n] + firstTap);
        t[n].pr = srcR ? srcR + (pv[n] + firstTap) : nullptr;
    }
}

template <bool kStereo>
__attribute__((target("avx"))) void VariKernelRunWide(const VariKernel& kernel, int64_t sourceLength,
                                                      const float* srcL, const float* srcR, int64_t srcBase,
                                                      int64_t srcCount, int64_t outBegin, int64_t outEnd, float* outL,
                                                      float* outR)
{
    const int64_t lo = std::max<int64_t>(srcBase, 0);
    const int64_t hi = std::min<int64_t>(srcBase + srcCount, sourceLength);
    const int taps = 2 * kernel.tapsPerSide, stride = kernel.stride;
    VariTapsOf t[4];
    float l[4], r[4];
    int64_t i = outBegin, end = outEnd;
    VariEdgesOut(kernel, sourceLength, srcL, srcR, srcBase, srcCount, outBegin, outL, outR, i, end);
    const float* rows = kernel.rows->data();
    const int64_t firstTap = 1 - kernel.tapsPerSide - srcBase;
    if (end > i && (double)(end - 1) * kernel.ratio < 2.0e9)
        for (; i + 4 <= end; i += 4) {
            VariTapsFor4(kernel, rows, srcL, srcR, firstTap, i, t);
            const int64_t o = i - outBegin;
            VariSumsWide4<kStereo>(t, stride, taps, outL ? outL + o : nullptr, outR ? outR + o : nullptr);
        }
    while (i < end) {
        const int64_t o = i - outBegin;
        int n = 0;
        while (n < 4 && i + n < end && VariTapsFor(kernel, srcL, srcR, srcBase, lo, hi, i + n, t[n]))
            n++;
        if (n == 4) {
            VariSumsWide4<kStereo>(t, stride, taps, outL ? outL + o : nullptr, outR ? outR + o : nullptr);
            i += 4;
            continue;
        }
        if (n >= 2) {
            VariSumsWide<kStereo, 2>(t, stride, taps, l, r);
            n = 2;
        } else
            VariSumsWide<kStereo, 1>(t, stride, taps, l, r);
        for (int j = 0; j < n; j++) {
            if (outL)
                outL[o + j] = l[j];
            if (outR)
                outR[o + j] = r[j];
        }
        i += n;
    }
}
#endif

// The 4-lane form of VariKernel::Run: the ends as the 8-lane form finds
// them, the whole outputs in pairs for their independent add chains.
template <bool kStereo>
void VariKernelRunFour(const VariKernel& kernel, int64_t sourceLength, const float* srcL, const float* srcR,
                       int64_t srcBase, int64_t srcCount, int64_t outBegin, int64_t outEnd, float* outL, float* outR)
{
    const int taps = 2 * kernel.tapsPerSide, stride = kernel.stride;
    VariTapsOf t[2];
    float l[2], r[2];
    // Near an end some taps fall outside the source: VariOut renormalises
    // over the rest.
    int64_t i = outBegin, end = outEnd;
    VariEdgesOut(kernel, sourceLength, srcL, srcR, srcBase, srcCount, outBegin, outL, outR, i, end);
    const float* rows = kernel.rows->data();
    const int64_t firstTap = 1 - kernel.tapsPerSide - srcBase;
    for (; i < end;) {
        const int64_t o = i - outBegin;
        const int n = i + 1 < end ? 2 : 1;
        VariTapsWhole(kernel, rows, srcL, srcR, firstTap, i, t[0]);
        if (n == 2)
            VariTapsWhole(kernel, rows, srcL, srcR, firstTap, i + 1, t[1]);
#if defined(TW_VARI_WIDE_LANES)
        if (n == 2 && taps % 4 != 1 && taps % 4 != 3) {
            VariSumsFourLanesPair<kStereo>(t, stride, taps, outL ? outL + o : l, outR ? outR + o : r);
            i += 2;
            continue;
        }
#endif
        n == 2 ? VariSumsFourLanes<kStereo, 2>(t, stride, taps, l, r) : VariSumsFourLanes<kStereo, 1>(t, stride, taps, l, r);
        for (int j = 0; j < n; j++) {
            if (outL)
                outL[o + j] = l[j];
            if (outR)
                outR[o + j] = r[j];
        }
        i += n;
    }
}

} // namespace

std::atomic<bool> g_variWideLanes{VariWideLanesSupported()};

std::shared_ptr<const VariKernel> VariKernelFor(double ratio)
{
    if (!(ratio > 0.0) || ratio > 4.0 || ratio == 1.0)
        return nullptr;
    const double D = std::max(ratio, 1.0);
    const int E = (int)std::ceil(D * Vari().halfWidth);
    if (E > VariTable::kMaxTapsPerSide)
        return nullptr;
    static std::mutex m;
    static std::unordered_map<double, std::weak_ptr<const VariKernel>> s_kernels;
    static std::unordered_map<double, std::weak_ptr<const std::vector<float>>> s_rows;
    std::lock_guard<std::mutex> lock(m);
    std::weak_ptr<const VariKernel>& slot = s_kernels[ratio];
    if (std::shared_ptr<const VariKernel> k = slot.lock())
        return k;
    auto k = std::make_shared<VariKernel>();
    k->ratio = ratio;
    k->tapsPerSide = E;
    k->stride = (2 * E + 3) / 4 * 4;
    std::weak_ptr<const std::vector<float>>& rowSlot = s_rows[D];
    k->rows = rowSlot.lock();
    if (!k->rows) {
        k->rows = std::make_shared<const std::vector<float>>(VariKernelRows(D, E, k->stride));
        rowSlot = k->rows;
    }
    slot = k;
    // Forget kernels nobody holds, so pitch edits do not pile them up.
    for (auto it = s_kernels.begin(); it != s_kernels.end();)
        it = it->second.expired() ? s_kernels.erase(it) : std::next(it);
    for (auto it = s_rows.begin(); it != s_rows.end();)
        it = it->second.expired() ? s_rows.erase(it) : std::next(it);
    return k;
}

void VariKernel::Run(int64_t sourceLength, const float* srcL, const float* srcR, int64_t srcBase, int64_t srcCount,
                     int64_t outBegin, int64_t outEnd, float* outL, float* outR) const
{
    if (outEnd <= outBegin)
        return;
    if (!srcL || !rows) {
        VariOut(ratio, sourceLength, srcL, srcR, srcBase, srcCount, outBegin, outEnd, outL, outR);
        return;
    }
#if defined(TW_VARI_WIDE_LANES)
    if (g_variWideLanes.load(std::memory_order_relaxed)) {
        if (srcR)
            VariKernelRunWide<true>(*this, sourceLength, srcL, srcR, srcBase, srcCount, outBegin, outEnd, outL, outR);
        else
            VariKernelRunWide<false>(*this, sourceLength, srcL, srcR, srcBase, srcCount, outBegin, outEnd, outL, outR);
        return;
    }
#endif
    if (srcR)
        VariKernelRunFour<true>(*this, sourceLength, srcL, srcR, srcBase, srcCount, outBegin, outEnd, outL, outR);
    else
        VariKernelRunFour<false>(*this, sourceLength, srcL, srcR, srcBase, srcCount, outBegin, outEnd, outL, outR);
}

} // namespace Lanczos16
