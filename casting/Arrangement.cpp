// Arrangement passes that shape a cast session for listening: silent gaps kept
// silent, crowded passages levelled, room cleared around hero hits, and layers
// that start together spread apart. They also run on the UI thread whenever
// the declutter settings change, so each is linear in the layers (times the
// few heroes or windows a layer covers), and every array sized from a time is
// bounded by the timeline's length.
#include "model/Engine.h"

#include "dsp/SimdLanes.h"
#include "platform/FloatOrder.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kCurve = 32;

bool ValidEvent(const std::vector<SyncEvent>& events, int32_t idx)
{
    return idx >= 0 && idx < (int)events.size();
}

// A corrupt gain must not turn sums and curves into NaN for every layer it
// shares a window with: a level that is not a finite number counts as silent.
float Level(const ResultBlock& r)
{
    return Num::Finitef(r.layerGain * r.userVolume, 0.0f);
}

float Mean(const float* g, int from, int to)
{
    float sum = 0.0f;
    for (int k = from; k <= to; k++)
        sum += g[k];
    return sum / (float)(to - from + 1);
}

// Moving mean of radius r over the 32 points, the window cut at both ends.
// Points whose window is whole are summed and divided four at a time (each
// lane rounds as Mean does); the window is cut only near the ends.
void Smooth(const float* in, int r, float* out)
{
    const int inner = kCurve - r; // points r..inner-1 have a whole window
    const Lanes::F4 width = Lanes::F4Splat((float)(2 * r + 1));
    auto four = [&](int k) {
        Lanes::F4 sum = Lanes::F4Zero();
        for (int j = -r; j <= r; j++)
            sum = sum + Lanes::F4Load(in + k + j);
        Lanes::F4Store(out + k, sum / width);
    };
    int k = r;
    for (; k + 4 <= inner; k += 4)
        four(k);
    if (k < inner)
        four(inner - 4); // overlaps points already done, with the same values
    for (k = 0; k < r; k++)
        out[k] = Mean(in, 0, k + r);
    for (k = inner; k < kCurve; k++)
        out[k] = Mean(in, k - r, kCurve - 1);
}

// The 32 points' distances from the block's start, dur x k / 31, four at a
// time.
void PointOffsets(float dur, float* q)
{
    static constexpr float kIndex[kCurve] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                             16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    const Lanes::F4 d = Lanes::F4Splat(dur), n = Lanes::F4Splat(31.0f);
    for (int k = 0; k < kCurve; k += 4)
        Lanes::F4Store(q + k, Lanes::F4Load(kIndex + k) * d / n);
}

bool AnyBelow(const float* g)
{
    for (int k = 0; k < kCurve; k++)
        if (g[k] < 0.99f)
            return true;
    return false;
}

// Duck amount 0..1 at t of a hero hit at h with a ramp of lead seconds.
float Duck(float t, float h, float lead)
{
    if (t <= h - lead || t >= h + 0.5f)
        return 0.0f;
    if (t < h) {
        const float x = (t - (h - lead)) / lead;
        return x * x * (3.0f - 2.0f * x);
    }
    if (t <= h + 0.1f)
        return 1.0f;
    const float x = (t - h - 0.1f) / 0.4f;
    return 1.0f - x * x * (3.0f - 2.0f * x);
}

constexpr int kBands = 5;
constexpr float kBandFactor[kBands] = {1.4f, 0.7f, 0.5f, 1.0f, 1.4f};

// The block's level spread over five bands around its weight.
void BandShares(float weight, float* share)
{
    const float c = (std::isnan(weight) ? 0.0f : weight) * 0.8f + 0.1f;
    float sum = 0.0f;
    for (int b = 0; b < kBands; b++) {
        const float x = 0.1f + 0.2f * (float)b;
        share[b] = 0.97f * std::exp(-16.0f * (x - c) * (x - c)) + 0.03f;
        sum += share[b];
    }
    if (sum > 0.0f)
        for (int b = 0; b < kBands; b++)
            share[b] /= sum;
}

// What the three level passes read of one block. Blocks are kilobytes apart
// and the passes run together on every declutter change: each block is read
// once, in order and fetched ahead, into this list, which all three work on;
// the blocks are touched once more only to write the curves.
struct DeclutterItem {
    float start, dur, off, weight, level;
    int32_t event;
    bool muted, scatter;
    bool valid; // eventIdx names an event
    bool hero;  // a layer of a hero event
    bool bed;   // a layer of a Fill or Bed event
};

enum DeclutterPassBits : uint32_t {
    kDeclutterDensity = 1,
    kDeclutterHero = 2,
    kDeclutterDecon = 4,
};

constexpr int kDeclutterAhead = 12;

template <int Write>
void PrefetchBlockBytes(const void* from, size_t bytes)
{
    const char* p = (const char*)from;
    for (size_t k = 0; k < bytes; k += 64)
        __builtin_prefetch(p + k, Write);
    __builtin_prefetch(p + bytes - 1, Write);
}

// Num::ClampToInt(v, 0, hi) for a curve point's bin or window, inline: it
// runs for every point of every block.
inline int CurvePointIndex(float v, int hi)
{
    if (!(v >= 0.0f))
        return 0;
    if ((double)v > (double)hi)
        return hi;
    return (int)v;
}

// pow(10, x) remembering the last x: neighbouring curve points and windows
// often give the same exponent, and the same x gives the same bits.
struct TenPowMemo {
    float x = 0.0f, value = 1.0f;
    float operator()(float nx)
    {
        if (!(nx == x)) {
            x = nx;
            value = std::pow(10.0f, nx);
        }
        return value;
    }
};

// Lets go of a working array kept between runs when it is far larger than
// the present reel needs.
template <class T>
void FitScratch(std::vector<T>& v, size_t need)
{
    if (v.capacity() > 4 * need + 4096)
        std::vector<T>().swap(v);
}

struct DensityBins {
    bool active = false;
    int n = 0;
    std::vector<int32_t> count;
    std::vector<float> levels;
    std::vector<int64_t> running; // running sums of count
    // Mean count over up to nine bins around b.
    float Smoothed(int b) const
    {
        const int lo = std::max(b - 4, 0), hi = std::min(b + 4, n);
        return (float)(running[(size_t)hi + 1] - running[(size_t)lo]) / (float)(hi - lo + 1);
    }
};

void FillDensityBins(const std::vector<DeclutterItem>& items, float latestEnd, float maxSpan, DensityBins& d)
{
    const float T = std::min(latestEnd, maxSpan);
    if (!(T > 0.0f))
        return;
    d.active = true;
    const int n = d.n = Num::ToI32(T * 4.0f);
    FitScratch(d.count, (size_t)n + 1);
    FitScratch(d.levels, (size_t)n + 1);
    FitScratch(d.running, (size_t)n + 2);
    d.count.assign((size_t)n + 1, 0);
    d.levels.assign((size_t)n + 1, 0.0f);
    for (const DeclutterItem& r : items) {
        if (r.muted || std::isnan(r.start) || std::isnan(r.dur))
            continue;
        const int first = std::max(Num::ToI32(r.start * 4.0f), 0);
        const int last = std::min(Num::ToI32((r.start + r.dur) * 4.0f), n);
        for (int b = first; b <= last; b++) {
            d.count[(size_t)b]++;
            d.levels[(size_t)b] += r.level;
        }
    }
    d.running.assign((size_t)n + 2, 0);
    for (int b = 0; b <= n; b++)
        d.running[(size_t)b + 1] = d.running[(size_t)b] + d.count[(size_t)b];
}

// The block's 32 density gains; false when none is below 0.99.
bool DensityGains(const DensityBins& d, const DeclutterItem& r, const float* q, TenPowMemo& pow10, float* gains)
{
    // Neighbouring points mostly share a bin: compute each bin's gain once.
    int lastBin = -1;
    float lastGain = 1.0f;
    for (int k = 0; k < kCurve; k++) {
        const float t = r.start + q[k];
        const int b = CurvePointIndex(t * 4.0f, d.n);
        if (b != lastBin) {
            lastBin = b;
            lastGain = 1.0f;
            const float D = d.Smoothed(b);
            if (D > 4.0f) {
                const float A = 4.0f * std::clamp((D - 4.0f) / 4.0f, 0.0f, 1.0f);
                const int c = d.count[(size_t)b];
                const float L = c > 0 ? d.levels[(size_t)b] / (float)c : 1.0f;
                float E = L > 0.001f ? 1.3f - r.level / L : 0.3f;
                E = std::isnan(E) ? 0.3f : std::clamp(E, 0.3f, 1.0f);
                lastGain = pow10(-A * E / 20.0f);
            }
        }
        gains[k] = lastGain;
    }
    return AnyBelow(gains);
}

struct HeroHits {
    bool active = false;
    std::vector<float> hits; // sorted hit times of hero events
    float lead = 0.02f;
    float depthDb = 0.0f;
};

// h.hits holds the hit times of hero events (none while clearance is off).
void PrepareHeroHits(const Engine& e, HeroHits& h)
{
    if (h.hits.empty())
        return;
    std::sort(h.hits.begin(), h.hits.end());
    h.lead = std::isfinite(e.heroClearanceLead) ? std::clamp(e.heroClearanceLead, 0.02f, e.MaxSpan()) : 0.02f;
    h.depthDb = e.heroClearanceDb;
    h.active = true;
}

// The block's 32 clearance gains; false when it is not ducked below 0.99.
bool HeroGains(const HeroHits& h, const DeclutterItem& r, const float* q, TenPowMemo& pow10, float* gains)
{
    if (r.muted || !(r.dur > 0.0f) || !r.valid || r.hero)
        return false;
    const float depth = h.depthDb * (r.bed ? 1.0f : 0.7f);
    if (!(depth > 0.01f))
        return false;
    // Only hits within reach of the block can duck it.
    const float end = r.start + r.dur;
    auto from = std::upper_bound(h.hits.begin(), h.hits.end(), r.start - 0.5f);
    auto to = std::lower_bound(from, h.hits.end(), end + h.lead);
    if (from == to)
        return false;
    for (int k = 0; k < kCurve; k++) {
        const float t = r.start + q[k];
        float u = 0.0f;
        for (auto it = from; it != to; ++it)
            u = std::max(u, Duck(t, *it, h.lead));
        gains[k] = pow10(-u * depth / 20.0f);
    }
    return AnyBelow(gains);
}

// Per 50 ms window: band sums, and the dominant block of each band with its
// energy and whether it is a hero's (heroes keep the bands they take).
struct WindowInfo {
    // The band sums while the windows fill; then, what a block that does not
    // own the band loses there per unit of its share.
    float band[kBands] = {};
    int32_t owner[kBands] = {-1, -1, -1, -1, -1};
    float ownerEnergy[kBands] = {};
    int32_t count = 0;
    int32_t ownerHero[kBands] = {}; // 1 when the owner is a hero's block
};

struct StartGroup {
    int32_t event = 0;
    float start = 0.0f;
    int32_t first = -1, last = -1, size = 0; // members chained through nextMember
    int32_t nextOfEvent = -1;                // the event's next group, in opening order
};

struct CrowdWindows {
    bool active = false;
    int W = 0;
    std::vector<WindowInfo> windows;
    std::vector<float> shares; // per block and band
};

// Sets the offsets of the layers that start together (items' off) and fills
// the windows.
void SpreadAndFillWindows(const Engine& e, std::vector<DeclutterItem>& items, float latestEnd, CrowdWindows& cw)
{
    const float T = std::min(latestEnd, e.MaxSpan());
    if (!(T > 0.0f))
        return;
    cw.active = true;
    const int count = (int)items.size();

    // Start groups: layers of one event starting within 15 ms of the layer
    // that opened the group, found through each event's chain of groups.
    std::vector<StartGroup> groups;
    std::vector<int32_t> nextMember((size_t)count, -1);
    std::vector<int32_t> firstOfEvent(e.events.size(), -1);
    std::unordered_map<int32_t, int32_t> firstOfStray; // eventIdx outside the list
    for (int i = 0; i < count; i++) {
        DeclutterItem& r = items[(size_t)i];
        if (r.muted)
            continue;
        r.off = 0.0f;
        if (r.scatter)
            continue;
        int32_t* head = r.valid ? &firstOfEvent[(size_t)r.event] : &firstOfStray.try_emplace(r.event, -1).first->second;
        int32_t g = *head, tail = -1;
        for (; g >= 0; g = groups[(size_t)g].nextOfEvent) {
            if (std::fabs(groups[(size_t)g].start - r.start) < 0.015f)
                break;
            tail = g;
        }
        if (g >= 0) {
            StartGroup& sg = groups[(size_t)g];
            nextMember[(size_t)sg.last] = i;
            sg.last = i;
            sg.size++;
        } else {
            const int32_t made = (int32_t)groups.size();
            groups.push_back(StartGroup{r.event, r.start, i, i, 1, -1});
            if (tail < 0)
                *head = made;
            else
                groups[(size_t)tail].nextOfEvent = made;
        }
    }

    // Spread: the loudest stays, the others alternate later and earlier,
    // a quieter layer further.
    std::vector<int32_t> members;
    for (const StartGroup& g : groups) {
        if (g.size < 2)
            continue;
        if (e.heroCoincident && ValidEvent(e.events, g.event) && e.events[(size_t)g.event].hero)
            continue;
        members.clear();
        for (int32_t m = g.first; m >= 0; m = nextMember[(size_t)m])
            members.push_back(m);
        std::stable_sort(members.begin(), members.end(), [&](int32_t a, int32_t b) {
            return items[(size_t)a].level > items[(size_t)b].level;
        });
        const int n = (int)members.size();
        const float L0 = items[(size_t)members[0]].level;
        for (int k = 1; k < n; k++) {
            DeclutterItem& r = items[(size_t)members[(size_t)k]];
            float off = (float)k / (float)n * 0.01f + 0.005f;
            if (L0 > 0.001f)
                off += (1.0f - r.level / L0) * 0.015f;
            r.off = (k % 2 == 1) ? off : -0.6f * off;
        }
    }

    // Band energy and the dominant block of each band per 50 ms window.
    const int W = cw.W = Num::ToI32(T / 0.05f);
    FitScratch(cw.windows, (size_t)W + 1);
    cw.windows.assign((size_t)W + 1, WindowInfo{});
    FitScratch(cw.shares, (size_t)count * kBands);
    cw.shares.assign((size_t)count * kBands, 0.0f);
    for (int i = 0; i < count; i++) {
        const DeclutterItem& r = items[(size_t)i];
        if (r.muted)
            continue;
        float* share = &cw.shares[(size_t)i * kBands];
        BandShares(r.weight, share);
        const float s = r.start + r.off;
        const float e = s + r.dur;
        if (std::isnan(s) || std::isnan(e))
            continue;
        const int first = std::max(Num::ToI32(s / 0.05f), 0);
        const int last = std::min(Num::ToI32(e / 0.05f), W);
        float energy[kBands];
        for (int b = 0; b < kBands; b++)
            energy[b] = share[b] * r.level;
        // A hero takes a band unless a louder hero holds it; any other block
        // only takes it from a quieter block that is not a hero's.
        if (r.hero) {
            for (int w = first; w <= last; w++) {
                WindowInfo& win = cw.windows[(size_t)w];
                win.count++;
                for (int b = 0; b < kBands; b++) {
                    win.band[b] += energy[b];
                    if (energy[b] > win.ownerEnergy[b] || !win.ownerHero[b]) {
                        win.owner[b] = i;
                        win.ownerEnergy[b] = energy[b];
                        win.ownerHero[b] = 1;
                    }
                }
            }
        } else {
            // Most blocks take this way through many windows: the first four
            // bands go as lanes, without branches (which block is louder is
            // anybody's guess), the fifth on its own.
            static_assert(kBands == 5);
            const Lanes::F4 e4 = Lanes::F4Load(energy);
            const Lanes::I4 me = Lanes::I4Splat(i);
            for (int w = first; w <= last; w++) {
                WindowInfo& win = cw.windows[(size_t)w];
                win.count++;
                Lanes::F4Store(win.band, Lanes::F4Load(win.band) + e4);
                const Lanes::F4 held = Lanes::F4Load(win.ownerEnergy);
                const Lanes::M4 take = (e4 > held) & Lanes::I4IsZero(Lanes::I4Load(win.ownerHero));
                Lanes::I4Store(win.owner, Lanes::Select(take, me, Lanes::I4Load(win.owner)));
                Lanes::F4Store(win.ownerEnergy, Lanes::Select(take, e4, held));
                win.band[4] += energy[4];
                if (energy[4] > win.ownerEnergy[4] && !win.ownerHero[4]) {
                    win.owner[4] = i;
                    win.ownerEnergy[4] = energy[4];
                }
            }
        }
    }

    // What a layer that does not own a band loses there per unit of its
    // share, once per window and band rather than once per curve point.
    for (WindowInfo& win : cw.windows) {
        for (int b = 0; b < kBands; b++) {
            float loss = 0.0f;
            if (!(win.owner[b] < 0 || win.band[b] < 0.01f)) {
                const float ratio = win.band[b] / std::max(0.01f, win.ownerEnergy[b]);
                if (ratio > 1.5f)
                    loss = std::min(1.0f, (ratio - 1.5f) * 0.5f) * 6.0f * kBandFactor[b];
            }
            win.band[b] = loss;
        }
    }
}

// The crowding gains of a non-muted block that is not a hero's; false when
// none is below 0.99 (always for scatter blocks, which are never turned down).
bool CrowdGains(const CrowdWindows& cw, const DeclutterItem& l, int i, const float* q, TenPowMemo& pow10,
                float* gains)
{
    if (l.scatter)
        return false;
    const float* share = &cw.shares[(size_t)i * kBands];
    const float s = l.start + l.off;
    int lastWindow = -1;
    float lastGain = 1.0f;
    for (int k = 0; k < kCurve; k++) {
        const float t = s + q[k];
        const int w = CurvePointIndex(t / 0.05f, cw.W);
        if (w != lastWindow) {
            lastWindow = w;
            lastGain = 1.0f;
            const WindowInfo& win = cw.windows[(size_t)w];
            if (win.count >= 2) {
                float R = 0.0f;
                for (int b = 0; b < kBands; b++)
                    if (share[b] >= 0.05f && win.owner[b] != i)
                        R += share[b] * win.band[b];
                if (R > 0.0f)
                    lastGain = pow10(-std::min(R, 9.0f) / 20.0f);
            }
        }
        gains[k] = lastGain;
    }
    return AnyBelow(gains);
}

// The working arrays stay with the thread between runs: on a long reel a
// declutter change would otherwise fault in megabytes of fresh pages every
// time. A run writes every element it reads.
struct DeclutterScratch {
    std::vector<DeclutterItem> items;
    DensityBins bins;
    CrowdWindows windows;
};


// Runs the chosen passes in their order (density, clearance, deconflict)
// over one list of the blocks; the same as running each pass on its own.
void RunDeclutterPasses(Engine& e, uint32_t passes)
{
    if (e.results.empty())
        return;
    // Every block may be written (the curve flags are cleared on all): mark
    // them all for undo at once rather than one by one.
    LayerList& results = e.results.Edit();
    const bool density = passes & kDeclutterDensity, hero = passes & kDeclutterHero, decon = passes & kDeclutterDecon;

    // Per event: 1 a hero, 2 a Fill or Bed; and the hero hits. Events are
    // kilobytes apart too: one walk over them.
    const size_t events = e.events.size();
    std::vector<uint8_t> kind(events);
    HeroHits hits;
    const bool wantHits = hero && e.heroClearance;
    for (size_t j = 0; j < events; j++) {
        if (j + kDeclutterAhead < events) {
            const SyncEvent& a = e.events[j + kDeclutterAhead];
            PrefetchBlockBytes<0>(&a.time, sizeof a.time);
            PrefetchBlockBytes<0>(&a.hero, sizeof a.hero);
        }
        const SyncEvent& ev = e.events[j];
        kind[j] = (uint8_t)((ev.hero ? 1 : 0) | (ev.shape == ShapeType::Fill || ev.shape == ShapeType::Bed ? 2 : 0));
        if (wantHits && ev.hero && !std::isnan(ev.time))
            hits.hits.push_back(ev.time);
    }

    const int count = (int)results.size();
    thread_local DeclutterScratch s_scratch;
    std::vector<DeclutterItem>& items = s_scratch.items;
    FitScratch(items, (size_t)count);
    items.resize((size_t)count);
    float densityEnd = 0.0f, deconEnd = 0.0f;
    for (int i = 0; i < count; i++) {
        if (i + kDeclutterAhead < count) {
            const ResultBlock& a = results[(size_t)(i + kDeclutterAhead)];
            PrefetchBlockBytes<0>(&a.startTime, (size_t)((const char*)(&a.userVolume + 1) - (const char*)&a.startTime));
            __builtin_prefetch(&a.deconOffset);
        }
        const ResultBlock& r = results[(size_t)i];
        DeclutterItem& it = items[(size_t)i];
        it.start = r.startTime;
        it.dur = r.duration;
        it.off = r.deconOffset;
        it.weight = r.weight;
        it.level = Level(r);
        it.event = r.eventIdx;
        it.muted = r.muted;
        it.scatter = r.procMode == ProcMode::Scatter;
        it.valid = ValidEvent(e.events, r.eventIdx);
        const uint8_t k = it.valid ? kind[(size_t)r.eventIdx] : 0;
        it.hero = k & 1;
        it.bed = k & 2;
        if (!r.muted) {
            const float end = r.startTime + r.duration;
            if (end > densityEnd)
                densityEnd = end;
            const float shifted = r.startTime + r.deconOffset + r.duration;
            if (shifted > deconEnd)
                deconEnd = shifted;
        }
    }

    DensityBins& bins = s_scratch.bins;
    bins.active = false;
    if (density)
        FillDensityBins(items, densityEnd, e.MaxSpan(), bins);
    if (hero)
        PrepareHeroHits(e, hits);
    CrowdWindows& cw = s_scratch.windows;
    cw.active = false;
    if (decon)
        SpreadAndFillWindows(e, items, deconEnd, cw);
    // Deconflict on its own over a timeline that ends at 0 writes nothing.
    if (!density && !hero && !cw.active)
        return;

    TenPowMemo densityPow, heroPow, crowdPow;
    float gains[kCurve], crowd[kCurve], q[kCurve];
    for (int i = 0; i < count; i++) {
        if (i + kDeclutterAhead < count) {
            const ResultBlock& a = results[(size_t)(i + kDeclutterAhead)];
            // The curves' values are kept apart from the block: fetch both.
            if (density || hero) {
                PrefetchBlockBytes<1>(&a.densityGain, (size_t)((const char*)(&a.hasHeroGain + 1) - (const char*)&a.densityGain));
                PrefetchBlockBytes<1>(a.densityGain.data(), a.densityGain.Bytes());
                PrefetchBlockBytes<1>(a.heroGain.data(), a.heroGain.Bytes());
            }
            if (cw.active && !items[(size_t)(i + kDeclutterAhead)].muted) {
                PrefetchBlockBytes<1>(&a.deconGain, (size_t)((const char*)(&a.deconOffset + 1) - (const char*)&a.deconGain));
                PrefetchBlockBytes<1>(a.deconGain.data(), a.deconGain.Bytes());
            }
        }
        const DeclutterItem& it = items[(size_t)i];
        ResultBlock& r = results[(size_t)i];
        PointOffsets(it.dur, q);
        if (density) {
            r.hasDensityGain = false;
            if (bins.active && !it.muted && !it.hero && DensityGains(bins, it, q, densityPow, gains)) {
                Smooth(gains, 2, r.densityGain);
                r.hasDensityGain = true;
            }
        }
        if (hero) {
            r.hasHeroGain = false;
            if (hits.active && HeroGains(hits, it, q, heroPow, gains)) {
                Smooth(gains, 1, r.heroGain);
                r.hasHeroGain = true;
            }
        }
        // Muted blocks keep their offset and curve as they were.
        if (!cw.active || it.muted)
            continue;
        r.deconOffset = it.off;
        if (it.hero) {
            r.hasDeconGain = false;
            continue;
        }
        const bool crowded = CrowdGains(cw, it, i, q, crowdPow, gains);
        if (crowded)
            Smooth(gains, 1, crowd);
        if (!crowded && !r.hasDensityGain && !r.hasHeroGain) {
            r.hasDeconGain = false;
            continue;
        }
        for (int k = 0; k < kCurve; k++) {
            float g = crowded ? crowd[k] : 1.0f;
            if (r.hasDensityGain)
                g *= r.densityGain[k];
            if (r.hasHeroGain)
                g *= r.heroGain[k];
            r.deconGain[k] = g;
        }
        r.hasDeconGain = true;
    }
}

} // namespace

void Engine::ProtectSilence()
{
    if (events.empty() || results.empty())
        return;

    struct Interval {
        float start, end;
    };
    std::vector<Interval> spans;
    spans.reserve(events.size());
    for (const SyncEvent& ev : events) {
        const float s = ev.time - ev.syncOffset;
        const float e = s + ev.duration;
        // An event without a finite span sounds nowhere.
        if (std::isfinite(s) && std::isfinite(e))
            spans.push_back({s, e});
    }
    std::sort(spans.begin(), spans.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });

    // Gap starts in time order; a gap runs to the next merged span's start.
    std::vector<float> gaps;
    for (size_t i = 0; i < spans.size();) {
        float end = spans[i].end;
        size_t j = i + 1;
        for (; j < spans.size() && !(spans[j].start > end); j++)
            end = std::max(end, spans[j].end);
        if (j < spans.size() && spans[j].start - end > 0.01f)
            gaps.push_back(end);
        i = j;
    }
    if (gaps.empty())
        return;

    for (ResultBlock& r : results) {
        if (r.muted || !ValidEvent(events, r.eventIdx) || r.procMode == ProcMode::Scatter)
            continue;
        const SyncEvent& ev = events[(size_t)r.eventIdx];
        const float eventEnd = ev.time - ev.syncOffset + ev.duration;
        const float end = r.startTime + r.duration;
        if (!(end > r.startTime))
            continue;
        // The first gap starting inside the block and not before its own
        // event has ended.
        auto a = std::upper_bound(gaps.begin(), gaps.end(), r.startTime);
        auto b = std::isnan(eventEnd) ? gaps.end() : std::lower_bound(gaps.begin(), gaps.end(), eventEnd - 0.01f);
        auto it = std::max(a, b);
        if (it == gaps.end() || !(*it < end))
            continue;
        const float len = *it - r.startTime;
        if (len < 0.05f) {
            r.muted = true;
            continue;
        }
        r.duration = len;
        r.fadeIn = std::min(r.fadeIn, 0.45f * len);
        r.fadeOut = std::min(std::max(r.fadeOut, 0.03f), 0.45f * len);
    }
}

void Engine::NarrativeDensityContour() { RunDeclutterPasses(*this, kDeclutterDensity); }

void Engine::HeroClearance() { RunDeclutterPasses(*this, kDeclutterHero); }

void Engine::DeconflictTimeline() { RunDeclutterPasses(*this, kDeclutterDecon); }

void Engine::DeclutterPasses() { RunDeclutterPasses(*this, kDeclutterDensity | kDeclutterHero | kDeclutterDecon); }
