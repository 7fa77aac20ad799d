/*
 * Finds where a returned clip's audio lies in the delivered audio and turns that into timeline
 * positions. MatchClip drives it: FindExact looks for a sample-for-sample copy, and only when that
 * fails does SearchWindow pick a stretch of the delivered audio for Correlate, which scores the
 * clip forward and reversed through FFTs. If neither succeeds, the outcome carries just a note
 * with both scores. Transform plans and buffers live in a Workspace that can be passed from clip
 * to clip, and a set of process-wide atomic counters records the transform work.
 */
#include "conform/reconform/AudioMatch.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace AudioMatch {

// Shared by every caller. The updates are relaxed because the counters are only tallies and order
// no other memory.
TransformStats g_transformStats;

void ResetTransformStats()
{
    g_transformStats.transforms.store(0, std::memory_order_relaxed);
    g_transformStats.largestSize.store(0, std::memory_order_relaxed);
    g_transformStats.largestProbe.store(0, std::memory_order_relaxed);
    g_transformStats.largestWindow.store(0, std::memory_order_relaxed);
}

namespace {

// Clip positions come from a returned session file: sums of them are formed
// wide and clamped, so a corrupt start cannot overflow into a plausible move.
int64_t AmSat(__int128 v)
{
    if (v > (__int128)std::numeric_limits<int64_t>::max())
        return std::numeric_limits<int64_t>::max();
    if (v < (__int128)std::numeric_limits<int64_t>::min())
        return std::numeric_limits<int64_t>::min();
    return (int64_t)v;
}

// Rounds halves away from zero and turns NaN into 0. The limits are tested before the cast because
// converting an out-of-range floating value to int64_t is undefined.
int64_t AmRoundWide(long double v)
{
    if (std::isnan(v))
        return 0;
    v = std::round(v);
    if (v >= 9.2233720368547758e18L)
        return std::numeric_limits<int64_t>::max();
    if (v <= -9.2233720368547758e18L)
        return std::numeric_limits<int64_t>::min();
    return (int64_t)v;
}

// Exact to within one rounding, without the library call a plain
// conversion of a 128-bit integer costs on every lag.
double AmWideToDouble(__int128 v)
{
    // The high half keeps the sign and the low half is unsigned, so the value is hi * 2^64 + lo.
    const int64_t hi = (int64_t)(v >> 64);
    const uint64_t lo = (uint64_t)v;
    return (double)hi * 18446744073709551616.0 + (double)lo;
}

// Raises slot to v and never lowers it. A failed exchange reloads cur, so the loop tests again
// against whatever another thread stored and stops once that is at least v.
void AmNoteMax(std::atomic<int64_t>& slot, int64_t v)
{
    int64_t cur = slot.load(std::memory_order_relaxed);
    while (v > cur && !slot.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

// Best score of one pass. lag counts from the start of the search window, not of the delivered
// audio; second keeps kNoScore when no lag lies far enough from the best.
struct Peak {
    int64_t lag = 0;
    double peak = kNoScore;
    double second = kNoScore;
};

// Brings 32-bit integer samples into -1.0 to 1.0 by dividing by 2^31.
constexpr float kAmFullScale = 1.0f / 2147483648.0f;

void AmFreePlans(Workspace& ws)
{
    if (ws.forward)
        kiss_fftr_free((kiss_fftr_cfg)ws.forward);
    if (ws.inverse)
        kiss_fftr_free((kiss_fftr_cfg)ws.inverse);
    // Cleared pointers and a zero size keep AmPrepare from reusing freed plans and the destructor
    // from freeing them twice.
    ws.forward = ws.inverse = nullptr;
    ws.size = 0;
}

// Swapping with an empty vector gives the memory back, which clear() would not. ncc and spread are
// left alone, as Correlate sizes them itself.
void AmFreeBuffers(Workspace& ws)
{
    std::vector<float>().swap(ws.time);
    std::vector<float>().swap(ws.windowSpec);
    std::vector<float>().swap(ws.probeSpec[0]);
    std::vector<float>().swap(ws.probeSpec[1]);
    std::vector<float>().swap(ws.product);
}

// Plans and buffers for transforms of size n, kept when the last clip's were
// the same size and made afresh (the old ones freed first) otherwise.
bool AmPrepare(Workspace& ws, int64_t n)
{
    if (ws.size == n && ws.forward && ws.inverse)
        return true;
    AmFreePlans(ws);
    AmFreeBuffers(ws);
    try {
        ws.forward = kiss_fftr_alloc((int)n, 0, nullptr, nullptr);
        ws.inverse = kiss_fftr_alloc((int)n, 1, nullptr, nullptr);
        if (!ws.forward || !ws.inverse) {
            AmFreePlans(ws);
            return false;
        }
        ws.time.resize((size_t)n);
        ws.windowSpec.resize((size_t)(n + 2)); // n / 2 + 1 complex bins
        ws.probeSpec[0].resize((size_t)(n + 2));
        ws.probeSpec[1].resize((size_t)(n + 2));
        ws.product.resize((size_t)(n + 2));
    } catch (const std::bad_alloc&) {
        AmFreePlans(ws);
        AmFreeBuffers(ws);
        return false;
    }
    // Set last, so a size is only recorded once both plans and all the buffers exist.
    ws.size = n;
    return true;
}

} // namespace

// Only the plans are raw allocations; the vectors release themselves.
Workspace::~Workspace() { AmFreePlans(*this); }

// Converts a count at clipRate to the same duration at rate: 1000 samples at 44100 become 1088 at
// 48000 (1088.4 rounded). A rate that is zero, negative or NaN returns the count unchanged.
int64_t ToCompareRate(int64_t count, double clipRate, int64_t rate)
{
    if (!(clipRate > 0.0))
        return count;
    return AmRoundWide((long double)count * (long double)rate / (long double)clipRate);
}

// Returns the first position in r, stepping by kExactStep, whose kExactWindow samples hold no zero
// and span more than kExactMinSpan; -1 when there is none. Silence and near-constant stretches,
// which would match in many places, are thereby passed over.
int64_t FindDistinctiveWindow(Samples r, int64_t usedStart, int64_t usedEnd)
{
    if (usedStart < 0 || usedEnd > r.count)
        return -1;
    for (int64_t w = usedStart; w + kExactWindow <= usedEnd; w += kExactStep) {
        const int32_t* s = r.data + w;
        int32_t lo = s[0], hi = s[0];
        bool zero = false;
        for (int64_t i = 0; i < kExactWindow; ++i) {
            if (s[i] == 0) {
                zero = true;
                break;
            }
            lo = std::min(lo, s[i]);
            hi = std::max(hi, s[i]);
        }
        // Widened first, since the difference of two int32_t values can overflow 32 bits.
        if (!zero && (int64_t)hi - (int64_t)lo > kExactMinSpan)
            return w;
    }
    return -1;
}

// Looks for the distinctive window at each delivered position and, on a hit, compares the whole
// used range. offset is delivered position minus returned position: a window at 1000 found at 5000
// gives 4000, so used samples 200 to 9000 are compared with 4200 to 13000. Among several full
// matches the one nearest expected wins, the earlier on a tie.
Exact FindExact(Samples r, Samples d, int64_t usedStart, int64_t usedEnd, int64_t expected)
{
    Exact out;
    if (usedStart < 0 || usedStart > usedEnd || usedEnd > r.count || usedEnd - usedStart < kExactWindow)
        return out;
    out.window = FindDistinctiveWindow(r, usedStart, usedEnd);
    if (out.window < 0)
        return out;
    const int32_t* win = r.data + out.window;
    const size_t winBytes = sizeof(int32_t) * (size_t)kExactWindow;
    const size_t usedBytes = sizeof(int32_t) * (size_t)(usedEnd - usedStart);
    __int128 bestDistance = 0;
    for (int64_t p = 0; p + kExactWindow <= d.count && out.candidates < kExactMaxCandidates; ++p) {
        // Comparing one sample first spares most positions the memcmp call.
        if (d.data[p] != win[0] || std::memcmp(d.data + p, win, winBytes) != 0)
            continue;
        // Counted before the full comparison, so the cap bounds the costly range compares in
        // repetitive audio, even when none has matched.
        ++out.candidates;
        const int64_t offset = p - out.window;
        // The shifted range must lie wholly inside the delivered audio, or the compare below would
        // read outside it.
        if (offset < -usedStart || usedEnd + offset > d.count)
            continue;
        if (std::memcmp(r.data + usedStart, d.data + usedStart + offset, usedBytes) != 0)
            continue;
        const __int128 distance = offset > expected ? (__int128)offset - expected : (__int128)expected - offset;
        if (!out.found || distance < bestDistance) {
            out.found = true;
            out.offset = offset;
            bestDistance = distance;
        }
    }
    return out;
}

// Spans the delivered clip widened on both sides by the returned clip's length and the pad, plus
// the used length at the end, clamped to the audio. With deliveredSrc beyond dCount, start can
// come out after end; Correlate then refuses the negative length.
void SearchWindow(const Clip& c, int64_t dCount, int64_t usedStart, int64_t usedEnd, int64_t& start, int64_t& end)
{
    const __int128 pad = (__int128)kSearchPadSeconds * c.rate;
    start = AmSat(std::max<__int128>(0, (__int128)c.deliveredSrc - c.clipLen - pad));
    end = AmSat(std::min<__int128>(dCount, (__int128)c.deliveredSrc + c.deliveredLen + c.clipLen + pad +
                                               ((__int128)usedEnd - usedStart)));
}

bool PeakAccepted(double peak, double second)
{
    // A negative or absent runner-up counts as 0, so it cannot widen the margin and let a weak
    // peak through.
    return peak >= kPeakMin && peak - std::max(second, 0.0) >= kMarginMin;
}

// Normalised cross-correlation of a probe against the search window, with one score per lag from
// about -1 to 1. Pass 0 takes the first P used samples in order, pass 1 the last P read backwards.
// ran means the lengths were acceptable, not that a match was found. A Workspace passed in is
// overwritten, so concurrent calls need one each.
Correlation Correlate(Samples r, Samples d, int64_t usedStart, int64_t usedEnd, int64_t searchStart,
                      int64_t searchEnd, Workspace* space)
{
    Correlation out;
    if (usedStart < 0 || usedStart > usedEnd || usedEnd > r.count || searchStart < 0 || searchEnd > d.count)
        return out;
    const int64_t P = std::min(usedStart + kProbeMax, usedEnd) - usedStart;
    const int64_t S = searchEnd - searchStart;
    if (P < kProbeMin || S < P || S + P > kCorrelationMaxSamples)
        return out;
    out.ran = true;
    out.probe = P;
    out.searchStart = searchStart;
    out.searchLen = S;

    const int64_t B = TransformSize(S, P);
    const int64_t bins = B / 2 + 1;
    const int64_t lags = S - P + 1;
    const int64_t perBlock = B - P + 1; // lags one block of the window gives without wrapping round
    const int32_t* window = d.data + searchStart;

    double mean[2] = {0.0, 0.0}, E[2] = {0.0, 0.0};
    bool active[2] = {false, false};
    for (int pass = 0; pass < 2; ++pass) {
        const bool reversed = pass == 1;
        for (int64_t k = 0; k < P; ++k)
            mean[pass] += (double)((float)r.data[reversed ? usedEnd - 1 - k : usedStart + k] * kAmFullScale);
        mean[pass] /= (double)P;
        for (int64_t k = 0; k < P; ++k) {
            const double v =
                (double)((float)r.data[reversed ? usedEnd - 1 - k : usedStart + k] * kAmFullScale) - mean[pass];
            // Summed from the float-rounded values because those are what the transform receives.
            E[pass] += (double)(float)v * (double)(float)v;
        }
        // A flat probe has no shape to match and would bring a division by almost zero below, so
        // its pass is skipped.
        active[pass] = E[pass] > 1e-20;
    }
    Workspace local;
    Workspace& ws = space ? *space : local;
    if ((!active[0] && !active[1]) || !AmPrepare(ws, B))
        return out;
    try {
        for (int pass = 0; pass < 2; ++pass) {
            if (active[pass])
                ws.ncc[pass].resize((size_t)lags);
        }
        ws.spread.resize((size_t)std::min(perBlock, lags));
    } catch (const std::bad_alloc&) {
        return out;
    }
    out.transformSize = B;
    AmNoteMax(g_transformStats.largestSize, B);
    AmNoteMax(g_transformStats.largestWindow, S);
    AmNoteMax(g_transformStats.largestProbe, P);

    float* time = ws.time.data();
    kiss_fft_cpx* windowSpec = (kiss_fft_cpx*)ws.windowSpec.data();
    kiss_fft_cpx* product = (kiss_fft_cpx*)ws.product.data();
    for (int pass = 0; pass < 2; ++pass) {
        if (!active[pass])
            continue;
        const bool reversed = pass == 1;
        for (int64_t k = 0; k < P; ++k)
            time[k] = (float)((double)((float)r.data[reversed ? usedEnd - 1 - k : usedStart + k] * kAmFullScale) -
                              mean[pass]);
        std::fill(time + P, time + B, 0.0f);
        kiss_fftr((kiss_fftr_cfg)ws.forward, time, (kiss_fft_cpx*)ws.probeSpec[pass].data());
        g_transformStats.transforms.fetch_add(1, std::memory_order_relaxed);
    }

    // The window is correlated a block at a time (overlap-save): blocks of
    // two to four times the probe stay far smaller than one transform over
    // a long window, each repeats only the probe's length of the one before,
    // and each block's spectrum serves both passes. The window's
    // spread at every lag comes from exact integer running sums: no drift
    // over hundreds of millions of samples, so a silent stretch inside loud
    // audio stays silent.
    const double vScale = 1.0 / (double)P / 4611686018427387904.0; // 2^62: both samples at full scale 2^31
    // kiss_fft's inverse is unscaled and returns B times the true value.
    const double scale = 1.0 / (double)B;
    int64_t sum = 0;
    __int128 sumSq = 0;
    for (int64_t i = 0; i < P; ++i) {
        sum += window[i];
        sumSq += (__int128)((int64_t)window[i] * window[i]);
    }
    Peak pk[2];
    for (int64_t lag0 = 0; lag0 < lags; lag0 += perBlock) {
        const int64_t n = std::min(perBlock, lags - lag0);
        // n lags need n + P - 1 samples; in the last block this ends exactly at the window's last
        // sample.
        const int64_t count = n + P - 1;
        for (int64_t i = 0; i < count; ++i)
            time[i] = (float)window[lag0 + i] * kAmFullScale;
        // Clears what the previous inverse transform left in time; a full block has count equal to
        // B and nothing to clear.
        std::fill(time + count, time + B, 0.0f);
        kiss_fftr((kiss_fftr_cfg)ws.forward, time, windowSpec);
        g_transformStats.transforms.fetch_add(1, std::memory_order_relaxed);
        double* spread = ws.spread.data();
        for (int64_t m = 0; m < n; ++m) {
            const int64_t lag = lag0 + m;
            // The sums carry over from block to block, so lags must be visited in order without
            // gaps.
            if (lag > 0) {
                const int64_t gone = window[lag - 1], come = window[lag + P - 1];
                sum += come - gone;
                sumSq += (__int128)(come * come) - (__int128)(gone * gone);
            }
            // P times the sum of squares minus the squared sum, over P, is the energy around the
            // mean: samples 1 and 3 give (2 * 10 - 16) / 2 = 2. It is never negative.
            spread[m] = AmWideToDouble(sumSq * P - (__int128)sum * sum) * vScale;
        }
        for (int pass = 0; pass < 2; ++pass) {
            if (!active[pass])
                continue;
            const kiss_fft_cpx* probeSpec = (const kiss_fft_cpx*)ws.probeSpec[pass].data();
            for (int64_t b = 0; b < bins; ++b) {
                const kiss_fft_cpx w = windowSpec[b], p = probeSpec[b];
                // Window times the conjugate of the probe, which makes the inverse a correlation
                // rather than a convolution. The window's mean need not be removed, since the
                // probe sums to zero and cancels it.
                product[b].r = w.r * p.r + w.i * p.i;
                product[b].i = w.i * p.r - w.r * p.i;
            }
            kiss_fftri((kiss_fftr_cfg)ws.inverse, product, time);
            g_transformStats.transforms.fetch_add(1, std::memory_order_relaxed);
            float* ncc = ws.ncc[pass].data();
            Peak& best = pk[pass];
            for (int64_t m = 0; m < n; ++m) {
                const double V = spread[m];
                const double v = V > 1e-20 ? (double)time[m] * scale / std::sqrt(V * E[pass]) : 0.0;
                ncc[lag0 + m] = (float)v;
                // The first lag always sets the peak, even a negative one; later ties keep the
                // earlier lag.
                if (lag0 + m == 0 || v > best.peak) {
                    best.peak = v;
                    best.lag = lag0 + m;
                }
            }
        }
    }

    bool accepted = false;
    for (int pass = 0; pass < 2; ++pass) {
        if (!active[pass])
            continue;
        const bool reversed = pass == 1;
        const float* ncc = ws.ncc[pass].data();
        Peak& best = pk[pass];
        float rival = -std::numeric_limits<float>::infinity();
        // The runner-up can only be sought once the best lag is final, which is why all scores are
        // kept.
        for (int64_t lag = 0; lag < lags; ++lag) {
            if (lag > best.lag - kSecondPeakGap && lag < best.lag + kSecondPeakGap) {
                // Jumps over the peak's own shoulders: with a best lag of 500 and a gap of 100,
                // lags 401 to 599 are skipped and the scan resumes at 600.
                lag = best.lag + kSecondPeakGap - 1;
                continue;
            }
            rival = std::max(rival, ncc[lag]);
        }
        if (rival != -std::numeric_limits<float>::infinity())
            best.second = (double)rival;
        (reversed ? out.reversed : out.forward) = best.peak;
        (reversed ? out.reversedSecond : out.forwardSecond) = best.second;
        // The reversed pass replaces an accepted forward one only with a strictly higher score.
        if (PeakAccepted(best.peak, best.second) && !(accepted && out.score >= best.peak)) {
            accepted = true;
            out.found = true;
            out.isReversed = reversed;
            out.score = best.peak;
            // Forward, lag is an offset like FindExact's, delivered minus returned position.
            // Reversed, it is the delivered position where the backwards probe begins.
            out.lag = reversed ? best.lag + searchStart : best.lag + searchStart - usedStart;
        }
    }
    return out;
}

// Samples Correlate would work on for this clip, or 0 when it would decline. The length limits
// repeat those in Correlate, so the two must change together.
int64_t CorrelationSamples(const Clip& c, int64_t rCount, int64_t dCount)
{
    const int64_t usedStart = UsedStart(c), usedEnd = UsedEnd(c, rCount);
    if (usedStart > usedEnd)
        return 0;
    int64_t start = 0, end = 0;
    SearchWindow(c, dCount, usedStart, usedEnd, start, end);
    const int64_t P = std::min(usedStart + kProbeMax, usedEnd) - usedStart;
    const int64_t S = end - start;
    if (P < kProbeMin || S < P || S + P > kCorrelationMaxSamples)
        return 0;
    return S + P;
}

// Picks the transform length costing the fewest points: two probe transforms plus three per block
// (one window, two inverse). For S = 1199 and P = 200 the whole window needs 1440, or 7200 points;
// a block of 512 yields 313 lags, so the 1000 lags take 4 blocks and 14 * 512 = 7168 points, and
// wins. The result is always even, as kiss_fftr requires.
int64_t TransformSize(int64_t S, int64_t P)
{
    const int64_t whole = 2 * (int64_t)kiss_fft_next_fast_size((int)((S + P + 1) / 2));
    const int64_t lags = std::max<int64_t>(S - P + 1, 1);
    int64_t best = whole;
    __int128 bestPoints = (__int128)5 * whole;
    for (const int64_t size : kBlockSizes) {
        const int64_t block = 2 * (int64_t)kiss_fft_next_fast_size((int)(std::max<int64_t>(size, 2 * P) / 2));
        if (block >= whole)
            break;
        const int64_t blocks = (lags + (block - P)) / (block - P + 1);
        const __int128 points = (__int128)(2 + 3 * blocks) * block;
        if (points < bestPoints) {
            best = block;
            bestPoints = points;
        }
    }
    return best;
}

std::string EdgesNote(double forward, double reversed)
{
    char buf[220];
    std::snprintf(buf, sizeof buf,
                  "processed beyond a waveform match (forward %.2f, reversed %.2f) - placed by its edges, exact "
                  "unless its head was trimmed downstream",
                  forward, reversed);
    return buf;
}

// Sets kind to 1 for an exact copy, 2 for a forward correlation and 3 for a reversed one.
// Positions are summed in 128 bits and clamped by AmSat.
Outcome MatchClip(const Clip& c, Samples r, Samples d, Workspace* space)
{
    Outcome o;
    const int64_t usedStart = UsedStart(c);
    const int64_t usedEnd = UsedEnd(c, r.count);
    const __int128 sessionStartAt = (__int128)c.clipStart + c.sessionZero;

    if (usedStart <= usedEnd && usedEnd - usedStart >= kExactWindow) {
        // The expected offset is the one that puts the clip's first sample on the delivered clip's
        // first sample.
        o.exact = FindExact(r, d, usedStart, usedEnd, AmSat((__int128)c.deliveredSrc - c.clipSrc));
        if (o.exact.found) {
            o.kind = 1;
            o.found = true;
            o.score = 1.0;
            o.noteSet = true;
            o.note.clear();
            o.deliveredZero = AmSat(sessionStartAt - o.exact.offset - c.clipSrc);
            // The clip's new start minus where the same delivered sample sat before, printPos +
            // clipSrc + offset - deliveredSrc. With clipStart 10000, deliveredSrc 500, offset 300,
            // printPos 9000 and clipSrc 200 the move is 1000.
            o.move = AmSat((__int128)c.clipStart + c.deliveredSrc - o.exact.offset - c.printPos - c.clipSrc);
            return o;
        }
    }

    int64_t searchStart = 0, searchEnd = 0;
    SearchWindow(c, d.count, usedStart, usedEnd, searchStart, searchEnd);
    o.correlation = Correlate(r, d, usedStart, usedEnd, searchStart, searchEnd, space);
    const Correlation& cr = o.correlation;
    if (cr.found) {
        o.kind = cr.isReversed ? 3 : 2;
        o.found = true;
        o.score = cr.score;
        o.lag = cr.lag;
        o.returnedZero = AmSat(sessionStartAt - c.clipSrc);
        o.usedEnd = AmSat((__int128)c.clipSrc + c.clipLen);
        o.deliveredOffset = c.deliveredSrc;
        // A reversed lag is a position rather than an offset, so the forward formula does not
        // apply and the move stays 0.
        o.move = cr.isReversed
                     ? 0
                     : AmSat((__int128)c.clipStart - c.clipSrc + c.deliveredSrc - c.printPos - cr.lag);
        return o;
    }
    o.noteSet = true;
    o.note = EdgesNote(cr.forward, cr.reversed);
    return o;
}

} // namespace AudioMatch
