#include "dsp/Lanczos16.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <numeric>
#include <utility>

namespace Lanczos16 {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kMaxTaps = 512;
constexpr int kPrecomputeMaxPhases = 4096;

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
    }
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
        const float* s = src + (first - srcBase);
        for (int i = 0; i < taps; i++)
            acc += w[i] * (double)s[i];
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

    for (int64_t i = outBegin; i < outEnd; i++) {
        const double x = (double)i * ratio;
        const int64_t P = (int64_t)x;
        const double f = x - (double)P;
        const int64_t s0 = P + 1 - E;
        const int jBegin = (int)std::clamp<int64_t>(lo - s0, 0, 2 * E);
        const int jEnd = (int)std::clamp<int64_t>(hi - s0, 0, 2 * E);

        if (D == 1.0) {
            // Phase-major rows: every tap shares one table phase, so the two
            // interpolation rows are read side by side.
            const double u = (double)VariTable::kCentre - f * VariTable::kSteps;
            const double uf = std::floor(u);
            const double fr = u - uf;
            const int ui = (int)uf;
            const int k = ui % VariTable::kSteps;
            const int gq = ui / VariTable::kSteps;
            const double* r0 = phase + (size_t)k * VariTable::kStride;
            const double* r1 = r0 + VariTable::kStride;
            for (int j = jBegin; j < jEnd; j++) {
                const double t = (double)(j + 1 - E) - f;
                const int col = gq + j + 1 - E;
                if (std::fabs(t) >= T.halfWidth || col < 0 || col >= VariTable::kStride) {
                    w[j] = 0.0;
                    continue;
                }
                w[j] = r0[col] + fr * (r1[col] - r0[col]);
            }
        } else {
            for (int j = jBegin; j < jEnd; j++) {
                const double t = (double)(j + 1 - E) - f;
                const double c = t * scale + (double)VariTable::kCentre;
                const double cf = std::floor(c);
                if (std::fabs(t / D) >= T.halfWidth || cf < 0.0 || cf + 1.0 >= (double)VariTable::kSize) {
                    w[j] = 0.0;
                    continue;
                }
                const int ci = (int)cf;
                w[j] = table[ci] + (c - cf) * (table[ci + 1] - table[ci]);
            }
        }

        double sw = 0.0, sl = 0.0, sr = 0.0;
        const int64_t off = s0 - srcBase;
        if (stereo) {
            for (int j = jBegin; j < jEnd; j++) {
                sw += w[j];
                sl += w[j] * (double)srcL[off + j];
                sr += w[j] * (double)srcR[off + j];
            }
        } else {
            for (int j = jBegin; j < jEnd; j++) {
                sw += w[j];
                sl += w[j] * (double)srcL[off + j];
            }
        }
        const int64_t o = i - outBegin;
        const bool ok = sw > 1e-12;
        if (outL)
            outL[o] = ok ? (float)(sl / sw) : 0.0f;
        if (outR)
            outR[o] = (ok && stereo) ? (float)(sr / sw) : 0.0f;
    }
}

} // namespace Lanczos16
