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
    const int64_t hi = (int64_t)(v >> 64);
    const uint64_t lo = (uint64_t)v;
    return (double)hi * 18446744073709551616.0 + (double)lo;
}

void AmNoteMax(std::atomic<int64_t>& slot, int64_t v)
{
    int64_t cur = slot.load(std::memory_order_relaxed);
    while (v > cur && !slot.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

struct Peak {
    int64_t lag = 0;
    double peak = kNoScore;
    double second = kNoScore;
};

constexpr float kAmFullScale = 1.0f / 2147483648.0f;

void AmFreePlans(Workspace& ws)
{
    if (ws.forward)
        kiss_fftr_free((kiss_fftr_cfg)ws.forward);
    if (ws.inverse)
        kiss_fftr_free((kiss_fftr_cfg)ws.inverse);
    ws.forward = ws.inverse = nullptr;
    ws.size = 0;
}

// Plans and buffers for transforms of size n, kept when the last clip's were
// the same size and made afresh (the old ones freed first) otherwise.
bool AmPrepare(Workspace& ws, int64_t n)
{
    if (ws.size == n && ws.forward && ws.inverse)
        return true;
    AmFreePlans(ws);
    std::vector<float>().swap(ws.time);
    std::vector<float>().swap(ws.windowSpec);
    std::vector<float>().swap(ws.probeSpec);
    try {
        ws.forward = kiss_fftr_alloc((int)n, 0, nullptr, nullptr);
        ws.inverse = kiss_fftr_alloc((int)n, 1, nullptr, nullptr);
        if (!ws.forward || !ws.inverse) {
            AmFreePlans(ws);
            return false;
        }
        ws.time.resize((size_t)n);
        ws.windowSpec.resize((size_t)(n + 2)); // n / 2 + 1 complex bins
        ws.probeSpec.resize((size_t)(n + 2));
    } catch (const std::bad_alloc&) {
        AmFreePlans(ws);
        std::vector<float>().swap(ws.time);
        std::vector<float>().swap(ws.windowSpec);
        std::vector<float>().swap(ws.probeSpec);
        return false;
    }
    ws.size = n;
    return true;
}

} // namespace

Workspace::~Workspace() { AmFreePlans(*this); }

int64_t ToCompareRate(int64_t count, double clipRate, int64_t rate)
{
    if (!(clipRate > 0.0))
        return count;
    return AmRoundWide((long double)count * (long double)rate / (long double)clipRate);
}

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
        if (!zero && (int64_t)hi - (int64_t)lo > kExactMinSpan)
            return w;
    }
    return -1;
}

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
        if (d.data[p] != win[0] || std::memcmp(d.data + p, win, winBytes) != 0)
            continue;
        ++out.candidates;
        const int64_t offset = p - out.window;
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

void SearchWindow(const Clip& c, int64_t dCount, int64_t usedStart, int64_t usedEnd, int64_t& start, int64_t& end)
{
    const __int128 pad = (__int128)kSearchPadSeconds * c.rate;
    start = AmSat(std::max<__int128>(0, (__int128)c.deliveredSrc - c.clipLen - pad));
    end = AmSat(std::min<__int128>(dCount, (__int128)c.deliveredSrc + c.deliveredLen + c.clipLen + pad +
                                               ((__int128)usedEnd - usedStart)));
}

bool PeakAccepted(double peak, double second)
{
    return peak >= kPeakMin && peak - std::max(second, 0.0) >= kMarginMin;
}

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

    const int64_t N = 2 * (int64_t)kiss_fft_next_fast_size((int)((S + P + 1) / 2));
    const int64_t bins = N / 2 + 1;
    const int32_t* window = d.data + searchStart;

    // The window's spectrum serves both passes; it is made by the first pass
    // that has a probe worth correlating.
    Workspace local;
    Workspace& ws = space ? *space : local;
    bool ready = false, setupFailed = false;
    auto setup = [&]() -> bool {
        if (ready)
            return true;
        if (setupFailed || !AmPrepare(ws, N)) {
            setupFailed = true;
            return false;
        }
        ready = true;
        float* time = ws.time.data();
        for (int64_t i = 0; i < S; ++i)
            time[i] = (float)window[i] * kAmFullScale;
        std::fill(time + S, time + N, 0.0f);
        kiss_fftr((kiss_fftr_cfg)ws.forward, time, (kiss_fft_cpx*)ws.windowSpec.data());
        g_transformStats.transforms.fetch_add(1, std::memory_order_relaxed);
        AmNoteMax(g_transformStats.largestSize, N);
        AmNoteMax(g_transformStats.largestWindow, S);
        return true;
    };

    // The window's spread at every lag from exact integer running sums: no
    // drift over hundreds of millions of samples, so a silent stretch inside
    // loud audio stays silent.
    const int64_t lags = S - P + 1;
    const double vScale = 1.0 / (double)P / 4611686018427387904.0; // 2^62: both samples at full scale 2^31
    auto scan = [&](auto&& visit) {
        int64_t sum = 0;
        __int128 sumSq = 0;
        for (int64_t i = 0; i < P; ++i) {
            sum += window[i];
            sumSq += (__int128)((int64_t)window[i] * window[i]);
        }
        for (int64_t lag = 0; lag < lags; ++lag) {
            if (lag > 0) {
                const int64_t gone = window[lag - 1], come = window[lag + P - 1];
                sum += come - gone;
                sumSq += (__int128)(come * come) - (__int128)(gone * gone);
            }
            const __int128 spreadP = sumSq * P - (__int128)sum * sum;
            visit(lag, AmWideToDouble(spreadP) * vScale);
        }
    };

    bool accepted = false;
    for (int pass = 0; pass < 2; ++pass) {
        const bool reversed = pass == 1;
        double mean = 0.0;
        for (int64_t k = 0; k < P; ++k)
            mean += (double)((float)r.data[reversed ? usedEnd - 1 - k : usedStart + k] * kAmFullScale);
        mean /= (double)P;
        double E = 0.0;
        for (int64_t k = 0; k < P; ++k) {
            const double v =
                (double)((float)r.data[reversed ? usedEnd - 1 - k : usedStart + k] * kAmFullScale) - mean;
            E += (double)(float)v * (double)(float)v;
        }
        if (E <= 1e-20 || !setup())
            continue;

        float* time = ws.time.data();
        kiss_fft_cpx* probeSpec = (kiss_fft_cpx*)ws.probeSpec.data();
        const kiss_fft_cpx* windowSpec = (const kiss_fft_cpx*)ws.windowSpec.data();
        for (int64_t k = 0; k < P; ++k)
            time[k] =
                (float)((double)((float)r.data[reversed ? usedEnd - 1 - k : usedStart + k] * kAmFullScale) - mean);
        std::fill(time + P, time + N, 0.0f);
        kiss_fftr((kiss_fftr_cfg)ws.forward, time, probeSpec);
        for (int64_t b = 0; b < bins; ++b) {
            const kiss_fft_cpx w = windowSpec[b], p = probeSpec[b];
            probeSpec[b].r = w.r * p.r + w.i * p.i;
            probeSpec[b].i = w.i * p.r - w.r * p.i;
        }
        kiss_fftri((kiss_fftr_cfg)ws.inverse, probeSpec, time);
        g_transformStats.transforms.fetch_add(2, std::memory_order_relaxed);
        AmNoteMax(g_transformStats.largestProbe, P);
        out.transformSize = N;

        const double scale = 1.0 / (double)N;
        auto ncc = [&](int64_t lag, double V) {
            return V > 1e-20 ? (double)time[lag] * scale / std::sqrt(V * E) : 0.0;
        };
        // One pass over the lags finds the peak and leaves every lag's value
        // in place of its correlation, so the rival is found without
        // computing the spreads again.
        Peak pk;
        bool any = false;
        scan([&](int64_t lag, double V) {
            const double v = ncc(lag, V);
            time[lag] = (float)v;
            if (!any || v > pk.peak) {
                pk.peak = v;
                pk.lag = lag;
                any = true;
            }
        });
        float rival = -std::numeric_limits<float>::infinity();
        for (int64_t lag = 0; lag < lags; ++lag) {
            if (lag > pk.lag - kSecondPeakGap && lag < pk.lag + kSecondPeakGap) {
                lag = pk.lag + kSecondPeakGap - 1;
                continue;
            }
            rival = std::max(rival, time[lag]);
        }
        if (rival != -std::numeric_limits<float>::infinity())
            pk.second = (double)rival;
        (reversed ? out.reversed : out.forward) = pk.peak;
        (reversed ? out.reversedSecond : out.forwardSecond) = pk.second;
        if (PeakAccepted(pk.peak, pk.second) && !(accepted && out.score >= pk.peak)) {
            accepted = true;
            out.found = true;
            out.isReversed = reversed;
            out.score = pk.peak;
            out.lag = reversed ? pk.lag + searchStart : pk.lag + searchStart - usedStart;
        }
    }
    return out;
}

int64_t CorrelationSize(const Clip& c, int64_t rCount, int64_t dCount)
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
    return 2 * (int64_t)kiss_fft_next_fast_size((int)((S + P + 1) / 2));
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

Outcome MatchClip(const Clip& c, Samples r, Samples d, Workspace* space)
{
    Outcome o;
    const int64_t usedStart = UsedStart(c);
    const int64_t usedEnd = UsedEnd(c, r.count);
    const __int128 sessionStartAt = (__int128)c.clipStart + c.sessionZero;

    if (usedStart <= usedEnd && usedEnd - usedStart >= kExactWindow) {
        o.exact = FindExact(r, d, usedStart, usedEnd, AmSat((__int128)c.deliveredSrc - c.clipSrc));
        if (o.exact.found) {
            o.kind = 1;
            o.found = true;
            o.score = 1.0;
            o.noteSet = true;
            o.note.clear();
            o.deliveredZero = AmSat(sessionStartAt - o.exact.offset - c.clipSrc);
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
