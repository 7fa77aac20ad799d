#pragma once
// All sample-rate conversion: a fixed-ratio polyphase resampler (Plan, shared
// per rate pair through PlanFor; Plan::Run for runs of outputs, Plan::At for
// one) and a variable-ratio reader (VariOut) over one kernel table built at
// start-up, with a faster form for one fixed ratio (VariKernel) that the
// audio thread plays pitched streams through.
//
// Resampling a whole channel at the plan's rates:
//   const Lanczos16::Plan* plan = Lanczos16::PlanFor(fileRate, mixRate);
//   std::vector<float> out((size_t)plan->OutputLength(n));
//   plan->Run(in.data(), 0, n, 0, (int64_t)out.size(), out.data());
// A reader working through a long file in pieces asks SourceSpan which source
// samples the next outputs need, reads them and calls Run with their srcBase. Both are pure computations over caller
// buffers: they read no files, allocate nothing per sample and take no lock
// (only PlanFor locks, for its lookup).
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace Lanczos16 {

constexpr double kBeta = 10.06126; // Kaiser beta, about 100 dB stop band

// Immutable after construction.
struct Plan
{
    int64_t step = 1;       // source samples advanced per `phases` outputs
    int64_t phases = 1;     // distinct fractional positions
    bool downsampling = false;
    double cutoff = 0.5;    // cycles per source sample
    double halfWidth = 8.0; // Kaiser half-length in source samples
    double beta = 0.0;      // 0 for equal rates (plain Lanczos kernel)
    int32_t tapsPerSide = 8;
    int32_t taps = 16;
    bool precomputed = false;
    std::vector<double> weights;    // phases x taps, when precomputed
    std::vector<double> weightSums; // one per phase, when precomputed

    // For Run, when precomputed: each row divided by its sum, in single
    // precision (a zero row where the sum is not above 1e-12, as At gives 0).
    std::vector<float> runWeights;
    // Whole-number decimation by step 1..8 (phases 1): the taps of the one
    // row, near-zero taps dropped; first foldedPairs mirror pairs (outer
    // first), then unpaired taps (b < 0). a and b are offsets into the source
    // split into `step` phases; see Run.
    struct FoldedTap
    {
        float w;
        int32_t a, b;
    };
    std::vector<FoldedTap> folded;
    int32_t foldedPairs = 0;
    int32_t foldStride = 0; // floats per source phase in Run's scratch
    int32_t foldFirst = 0;  // offset (in steps) of the earliest tap, <= 0

    Plan(int sourceRate, int targetRate);

    // `taps` weights for fractional source position 0 <= fraction < 1.
    void Weights(double fraction, double* out) const;

    // Output sample outIndex. src[0] is absolute source sample srcBase; srcEnd
    // is the absolute source length. Taps outside 0..srcEnd-1 do not count
    // (the rest are renormalised). n source samples give n*phases/step outputs.
    float At(const float* src, int64_t srcBase, int64_t srcEnd, int64_t outIndex) const;

    int64_t OutputLength(int64_t sourceLength) const;

    // Outputs outBegin..outEnd-1 into out[0 .. outEnd - outBegin), for
    // callers that resample runs of samples (whole sources, long regions).
    // Same contract as At: src[0] is absolute source sample srcBase, srcEnd
    // the source length, and the caller provides every source sample that a
    // tap inside 0..srcEnd-1 can reach (SourceSpan says which). Each output
    // equals At's within 1e-6 of full scale; outputs near either end of the
    // source are At's. The result does not depend on how a run is split into
    // calls, and is the same on every machine (fixed summation order in SSE2
    // lanes). Allocates nothing; uses about 10 KB of stack. One channel per
    // call: run each channel of a planar buffer in turn.
    void Run(const float* src, int64_t srcBase, int64_t srcEnd, int64_t outBegin, int64_t outEnd, float* out) const;

    // The absolute source samples [first, end) that outputs outBegin..outEnd-1
    // read, clipped to 0..srcEnd: what a caller must provide to At or Run.
    void SourceSpan(int64_t outBegin, int64_t outEnd, int64_t srcEnd, int64_t& first, int64_t& end) const;

private:
    void BuildRunTables();
};

// The shared plan of a rate pair, built on first request; valid for the life
// of the process.
const Plan* PlanFor(int sourceRate, int targetRate);

// The shared varispeed kernel: h(x) = sinc(x) * Kaiser, sampled every 1/1024.
struct VariTable
{
    static constexpr int kSteps = 1024;
    static constexpr int kSize = 39374;
    static constexpr int kCentre = 19686;
    static constexpr int kStride = 40;
    static constexpr int kMaxTapsPerSide = 96;

    double halfWidth = 19.223966867992615;
    std::vector<double> table;      // kSize entries, entry j = h((j - kCentre) / 1024)
    std::vector<double> phaseTable; // (kSteps + 1) x kStride: row k, column g = table[g*1024 + k]

    VariTable();
};

const VariTable& Vari();
extern const VariTable* g_variTableAtStart;

// Writes outputs outBegin..outEnd-1 of a source played at `ratio` source
// samples per output sample into outL[i - outBegin] (and outR when given).
// srcL/srcR hold srcCount samples from absolute index srcBase (srcR may be
// null: mono, and outR then receives zeros). A ratio not above 0 or above 4
// writes silence.
void VariOut(double ratio, int64_t sourceLength, const float* srcL, const float* srcR, int64_t srcBase,
             int64_t srcCount, int64_t outBegin, int64_t outEnd, float* outL, float* outR);

// VariOut's kernel laid out for one ratio, so an output costs one pass of
// single-precision lanes over its taps instead of a table interpolation per
// tap in double: the audio thread's reader of pitched streams. Row k holds
// the taps' weights at fraction k / kSteps, worked out directly from the
// kernel and scaled to sum to 1; a fraction between rows interpolates the
// two. Outputs agree with VariOut within 5e-6 of full scale (the
// single-precision sums) and as closely with libsoxr.
// Immutable after construction.
struct VariKernel
{
    static constexpr int kSteps = 1024;

    double ratio = 1.0;
    int32_t tapsPerSide = 0; // VariOut's E: output at P + f reads P + 1 - E .. P + E
    int32_t stride = 0;      // taps stored per row: 2E rounded up to whole lanes (the extra ones weigh 0)
    // kSteps + 1 rows of stride weights; an output reads row k and row k + 1
    // right after it, so the steps between rows take no room of their own
    // (a fifth up's rows fit in 250 KB). Shared by the kernels of one
    // widening (every ratio up to 1 shares one).
    std::shared_ptr<const std::vector<float>> rows;

    // VariOut's contract and arguments. Outputs whose taps reach past the
    // source given (near either end) are VariOut's own. Allocates nothing,
    // takes no lock; the same bits on every machine (fixed summation order).
    void Run(int64_t sourceLength, const float* srcL, const float* srcR, int64_t srcBase, int64_t srcCount,
             int64_t outBegin, int64_t outEnd, float* outL, float* outR) const;
};

// Whether VariKernel::Run sums in 8-lane (AVX) registers: set at start-up
// where the processor has them. Each lane does the 4-lane form's operations
// in the same order, so the output bits do not depend on it; tests turn it
// off to check exactly that.
extern std::atomic<bool> g_variWideLanes;

// The kernel of a ratio in (0, 4], shared while anyone holds it; null for a
// ratio of 1 or one VariOut rejects. A new width's rows take a few ms and
// 160-640 KB to build. Locks and may allocate: never on the audio thread.
std::shared_ptr<const VariKernel> VariKernelFor(double ratio);

} // namespace Lanczos16
