#pragma once
// Locates a returned print clip's audio inside the delivered file it came
// from: sample for sample when the mix left it untouched, by normalised
// cross-correlation (forward, then played backwards) when it was processed,
// and otherwise not at all, so the clip is placed from its edges. Pure
// functions over first-channel samples (full scale 2^31); no file access, no
// globals written but the transform counters. Never throws; any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace AudioMatch {

// A window of R is distinctive when it holds no zero and spans more than
// this (its largest sample minus its smallest).
constexpr int64_t kExactWindow = 64;
constexpr int64_t kExactStep = 16;
constexpr int64_t kExactMinSpan = 262144;
constexpr int kExactMaxCandidates = 64;

constexpr int64_t kProbeMax = 480000;
constexpr int64_t kProbeMin = 2048;
constexpr int64_t kSearchPadSeconds = 10;
// Search window and probe together: bounds the correlation's buffers.
constexpr int64_t kCorrelationMaxSamples = int64_t(1) << 28;
constexpr double kPeakMin = 0.5;
constexpr double kMarginMin = 0.15;
// Lags this close to the peak belong to the peak, not to a rival.
constexpr int64_t kSecondPeakGap = 97;
constexpr double kNoScore = -2.0;
// The window is transformed whole or in blocks of one of these sizes (at
// least twice the probe), whichever transforms the fewest points in all:
// two to four times the longest probe.
constexpr int64_t kBlockSizes[] = {int64_t(1) << 20, int64_t(1) << 21};
// Print clips are matched on up to this many threads, those whose window
// and probe together are no longer than kParallelSamples (8 bytes a lag:
// about 130 MB).
constexpr size_t kMatchThreads = 2;
constexpr int64_t kParallelSamples = int64_t(1) << 24;

// A count in a clip's own rate at the comparison rate, halves away from
// zero; taken as it is when clipRate is not above 0.
int64_t ToCompareRate(int64_t count, double clipRate, int64_t rate);

// One comparison, every count in samples at the comparison rate.
struct Clip {
    int64_t rate = 48000;
    int64_t sessionZero = 0;   // rate x the session's start, rounded
    int64_t clipStart = 0;     // on the project timeline (session time - sessionZero)
    int64_t clipSrc = 0;       // offset of the clip in R
    int64_t clipLen = 0;
    int64_t deliveredSrc = 0;  // offset of the delivered clip in D
    int64_t deliveredLen = 0;
    int64_t printPos = -1;     // where the delivered clip began on the print; -1 unknown
};

struct Samples {
    const int32_t* data = nullptr;
    int64_t count = 0;
};

// Sums of clip positions read from a returned session, clamped rather than
// overflowing when the session is corrupt.
inline int64_t AddClamped(int64_t a, int64_t b)
{
    int64_t out = 0;
    if (!__builtin_add_overflow(a, b, &out))
        return out;
    return b > 0 ? INT64_MAX : INT64_MIN;
}
inline int64_t SubClamped(int64_t a, int64_t b)
{
    int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out))
        return out;
    return b < 0 ? INT64_MAX : INT64_MIN;
}

// The used span of R: [usedStart, usedEnd).
inline int64_t UsedStart(const Clip& c) { return c.clipSrc > 0 ? c.clipSrc : 0; }
inline int64_t UsedEnd(const Clip& c, int64_t rCount)
{
    const int64_t end = AddClamped(c.clipSrc, c.clipLen);
    return end < rCount ? end : rCount;
}

// The exact match. offset = D index - R index; verified over the whole used
// span; among verified offsets the one nearest `expected` wins (the first on
// equal distance). candidates counts the window's places examined in D.
struct Exact {
    bool found = false;
    int64_t offset = 0;
    int64_t window = -1;   // R index of the distinctive window; -1 none
    int candidates = 0;
};
// The first distinctive window of R in [usedStart, usedEnd); -1 when none.
int64_t FindDistinctiveWindow(Samples r, int64_t usedStart, int64_t usedEnd);
Exact FindExact(Samples r, Samples d, int64_t usedStart, int64_t usedEnd, int64_t expected);

// The transforms' plans and buffers, kept from one clip to the next while
// the transform size stays the same: a run of clips sets them up once. One
// per thread.
struct Workspace {
    int64_t size = 0;
    void* forward = nullptr;        // kiss_fftr_cfg
    void* inverse = nullptr;
    std::vector<float> time;        // size
    std::vector<float> windowSpec;  // size / 2 + 1 complex bins, interleaved
    std::vector<float> probeSpec[2]; // forward, reversed
    std::vector<float> product;
    std::vector<double> spread;     // the window's spread at each lag of a block
    std::vector<float> ncc[2];      // every lag's value, per pass
    Workspace() = default;
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
};

// The correlation over D[searchStart, searchEnd) of the probe of R. space
// may be null (plans made for this call alone).
struct Correlation {
    bool ran = false;          // false: gave up before any pass (too short, window too small or too big)
    double forward = kNoScore; // each pass's peak; kNoScore when it did not run
    double reversed = kNoScore;
    double forwardSecond = kNoScore;
    double reversedSecond = kNoScore;
    bool found = false;
    bool isReversed = false;
    double score = 0.0;
    int64_t lag = 0;           // forward: D index - R index; reversed: D index of R[usedEnd - 1]
    int64_t probe = 0;         // P
    int64_t searchStart = 0;
    int64_t searchLen = 0;     // S
    int64_t transformSize = 0; // of one block; 0 when no pass transformed
};
void SearchWindow(const Clip& c, int64_t dCount, int64_t usedStart, int64_t usedEnd, int64_t& start, int64_t& end);
Correlation Correlate(Samples r, Samples d, int64_t usedStart, int64_t usedEnd, int64_t searchStart,
                      int64_t searchEnd, Workspace* space = nullptr);

// A pass's peak against the best rival at least kSecondPeakGap lags away
// (kNoScore when there is none).
bool PeakAccepted(double peak, double second);

// What the three methods give for one clip, named as the plan's anchor names
// them. kind: 0 from its edges, 1 exact, 2 correlated, 3 correlated reversed.
struct Outcome {
    int32_t kind = 0;
    bool found = false;
    double score = 0.0;
    int64_t move = 0;
    int64_t deliveredZero = 0;
    int64_t returnedZero = 0;
    int64_t lag = 0;
    int64_t usedEnd = 0;
    int64_t deliveredOffset = 0;
    bool noteSet = false;      // note replaces the anchor's note; cleared on an exact match
    std::string note;
    Exact exact;
    Correlation correlation;
};
Outcome MatchClip(const Clip& c, Samples r, Samples d, Workspace* space = nullptr);
// The window and probe the clip's correlation would hold (S + P); 0 when it
// would give up before transforming.
int64_t CorrelationSamples(const Clip& c, int64_t rCount, int64_t dCount);
// The size of the transforms for a window of S and a probe of P: the whole
// window in one, or blocks of a size of kBlockSizes, whichever transforms
// the fewest points (two probe transforms, then per block one of the
// window and one inverse per pass).
int64_t TransformSize(int64_t S, int64_t P);

// The text a clip not located in audio carries into its report line.
std::string EdgesNote(double forward, double reversed);

// Counters of the correlation's transforms, for the tests' bounds and the
// bench's figures. Written by whichever thread correlates.
struct TransformStats {
    std::atomic<int64_t> transforms{0};   // forward and inverse transforms run
    std::atomic<int64_t> largestSize{0};  // largest N met
    std::atomic<int64_t> largestProbe{0};
    std::atomic<int64_t> largestWindow{0};
};
extern TransformStats g_transformStats;
void ResetTransformStats();

} // namespace AudioMatch
