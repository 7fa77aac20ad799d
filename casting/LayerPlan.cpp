/*
 * Turns an event's intensity and weight curves into a casting plan on 256 equal samples.
 * PlanCurvesOf must run first, since the other steps take their sample length and time limits from
 * it. Intensity alone decides the slots, while weight yields a level list and the runs that index
 * into it. ActiveLevels keeps that list's length and order and only marks entries off, so one
 * level index fits both lists. AddBridgeRuns changes run numbering, so crossfades have to be
 * computed after it; SplitSlotIntoPieces then looks them up by run index.
 */
#include "casting/LayerPlan.h"

#include "casting/CastMath.h"
#include "casting/CastRandom.h"
#include "model/SyncEvent.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cmath>

namespace {


// The curve read at a fraction of the event.
float At(const Curve& c, float f) { return CurveAt(c, 255.0f * f); }

// Rounds up to at least one sample, so a limit in seconds never becomes zero. A 2 s event has dt
// 0.0078, so 0.1 s is 12.8 and gives 13.
int Samples(float seconds, float dt) { return std::max(1, Num::CeilToInt<int>(seconds / dt)); }

// Index of the level nearest to w, the lower index on ties.
int Nearest(const std::vector<float>& levels, float w)
{
    // Index 0 is also the answer for an empty list or a NaN weight, because no comparison succeeds
    // then.
    int best = 0;
    float bestD = INFINITY;
    for (size_t l = 0; l < levels.size(); l++) {
        // A level at kLevelOff is at least 10 away from a weight in 0..1, so it loses to any
        // active level.
        const float d = std::fabs(w - levels[l]);
        if (d < bestD) {
            bestD = d;
            best = (int)l;
        }
    }
    return best;
}

// The mean weight over a run; an empty run returns the caller's fallback instead of dividing by
// zero.
float MeanW(const PlanCurves& pc, const PathRun& r, float empty)
{
    if (r.end <= r.first)
        return empty;
    double s = 0.0;
    for (int i = r.first; i < r.end; i++)
        s += pc.W[i];
    return (float)(s / (r.end - r.first));
}

// Neighbouring runs at one level become one, scanning from the end.
void JoinEqualRuns(std::vector<PathRun>& runs)
{
    // Going backwards, an erase shifts only runs already visited, and a chain of equal runs
    // collapses in one pass. With fewer than two runs the body is never entered.
    for (size_t r = runs.size(); r-- > 1;)
        if (runs[r].level == runs[r - 1].level) {
            runs[r - 1].end = runs[r].end;
            runs.erase(runs.begin() + (long)r);
        }
}

// Whether a run shorter than h samples should go into a neighbour.
bool MergeCandidate(const PlanCurves& pc, const std::vector<PathRun>& runs, const std::vector<float>& L, size_t r,
                    int v)
{
    const PathRun& run = runs[r];
    const int len = run.end - run.first;
    const bool inner = r > 0 && r + 1 < runs.size();
    // A short run whose level lies strictly between its neighbours' is a step on a slope, such as
    // 0.5 between 0.2 and 0.8, and goes whatever its length.
    if (inner) {
        const float a = L[(size_t)runs[r - 1].level], b = L[(size_t)runs[r + 1].level], x = L[(size_t)run.level];
        if (std::min(a, b) < x && x < std::max(a, b))
            return true;
    }
    if (len < v)
        return true;
    const float own = L[(size_t)run.level];
    const float m = MeanW(pc, run, 0.5f);
    float G;
    // Reading runs[1] needs at least two runs, which the merging loop in BuildPathRuns guarantees.
    if (r == 0)
        G = L[(size_t)runs[1].level];
    else if (r + 1 == runs.size())
        G = L[(size_t)runs[r - 1].level];
    else {
        // G is the neighbouring level closer to what the curve does inside this run; a tie takes
        // the previous one.
        const float p = L[(size_t)runs[r - 1].level], n = L[(size_t)runs[r + 1].level];
        G = std::fabs(n - m) < std::fabs(p - m) ? n : p;
    }
    if (std::fabs(G - m) <= 0.15f)
        return true;
    // Besides keeping the run, this guards the division by own - G below.
    if (std::fabs(own - G) < 0.001f)
        return false;
    if (len <= 0)
        return true;
    // How far the curve gets from the neighbour's level towards the run's own. With G 0.2 and own
    // 0.8, a highest weight of 0.6 reaches 0.67 and the run merges; 0.7 reaches 0.83 and it stays.
    float most = 0.0f;
    for (int i = run.first; i < run.end; i++)
        most = std::max(most, (pc.W[i] - G) / (own - G));
    return !(most >= 0.75f);
}

} // namespace

int LayerAllowance(float x)
{
    if (x >= 1.0f) return 5;
    if (x >= 0.75f) return 4;
    if (x >= 0.5f) return 3;
    if (x >= 0.25f) return 2;
    return 1; // NaN too
}

PlanCurves PlanCurvesOf(const SyncEvent& ev)
{
    PlanCurves pc;
    pc.duration = ev.duration;
    // The floor keeps dt above zero for the divisions by it; a NaN duration fails the test and
    // gets the floor too.
    pc.dur = ev.duration > 0.001f ? ev.duration : 0.001f;
    pc.dt = pc.dur / 256.0f;
    for (int i = 0; i < 256; i++) {
        // Samples are read at the middle of their cell, so neither end of the curve is hit
        // exactly.
        const float f = ((float)i + 0.5f) / 256.0f;
        pc.W[i] = CastClamp01(At(ev.weight, f) + ev.weightOffset);
        pc.I[i] = At(ev.intensity, f) * ev.intensityScale;
    }
    float top = 0.0f;
    for (float v : ev.intensity)
        top = std::max(top, v);
    const float peak = ev.intensityScale * top;
    pc.peak = peak > 0.0f ? peak : 0.0f;
    pc.peakPos = ev.duration > 0.0f ? CastClamp01(ev.syncOffset / ev.duration) : 0.5f;
    // A NaN duration would otherwise keep the 0.5 chosen for a zero length.
    if (std::isnan(ev.duration))
        pc.peakPos = 0.0f;
    pc.quiet = std::max(0.05f * pc.peak, 0.001f);
    // Both limits grow with the event: 4 s gives a minRun of 0.4 s and a hardMin of 0.2 s. Their
    // clamps meet at 0.25, so hardMin never exceeds minRun.
    pc.minRun = std::clamp(0.1f * pc.dur, 0.25f, 1.0f);
    pc.hardMin = std::clamp(0.05f * pc.dur, 0.06f, 0.25f);
    pc.levelCount = Num::ClampToInt<int>(0.5 * pc.dur + 2.0, 2, 4);
    pc.weightAny = ev.weightAny;
    return pc;
}

std::vector<ClipSlot> PlanLayerSlots(const SyncEvent& ev, const PlanCurves& pc, int n)
{
    std::vector<ClipSlot> slots;
    if (n < 1)
        return slots;
    const float D = pc.duration;
    // The event is cut into 128 cells. Capacity is how many layers a cell may hold, the smaller of
    // the budget and the allowance at its intensity: with n 3, intensity 0.3 allows 2 layers and
    // 0.6 allows 3.
    int capacity[128], occupancy[128] = {};
    for (int s = 0; s < 128; s++)
        capacity[s] = std::min(n, LayerAllowance(At(ev.intensity, ((float)s + 0.5f) / 128.0f) * ev.intensityScale));

    // Widened before multiplying so a huge budget cannot overflow. With n at least 1 there are at
    // least 4 steps, so steps - 1 is never zero.
    const int64_t steps = 4 * (int64_t)n;
    for (int64_t k = 0; k < steps && (int)slots.size() < kMaxClipSlots; k++) {
        // Thresholds climb evenly from 3 % to 92 % of the peak; with n 2 and peak 1 there are
        // eight, about 0.127 apart.
        const float t = 0.03f * pc.peak + (float)k / (float)(steps - 1) * (0.92f * pc.peak - 0.03f * pc.peak);
        if (t > pc.peak)
            break;
        int j = 0;
        while (j <= 256 && (int)slots.size() < kMaxClipSlots) {
            // Position 256 reads as zero intensity and closes a stretch that lasts to the event's
            // end. On an all-zero curve t is 0 as well, so the stretch never closes and no slot
            // comes out.
            auto above = [&](int p) { return (p < 256 ? ev.intensityScale * ev.intensity[(size_t)p] : 0.0f) >= t; };
            while (j <= 256 && !above(j))
                j++;
            if (j > 256)
                break;
            const int first = j;
            while (j <= 256 && above(j))
                j++;
            if (j > 256)
                break; // never ended
            const float a = (float)first / 256.0f, b = (float)j / 256.0f;
            // Stretches under 80 ms are dropped; the negated test drops a NaN length too. j
            // already stands past the stretch, so continue moves on.
            if (!((b - a) * D >= 0.08f))
                continue;
            const int c0 = Num::ClampToInt<int>(128.0f * a, 0, 127);
            // The small subtraction keeps a stretch ending exactly on a cell edge out of the next
            // cell: b 0.5 gives cell 63, not 64.
            const int c1 = std::max(c0, Num::ClampToInt<int>(128.0f * b - 0.001f, 0, 127));
            // Full cells split the stretch, so one threshold can open several slots around a
            // crowded part.
            for (int u = c0; u <= c1 && (int)slots.size() < kMaxClipSlots;) {
                if (occupancy[u] >= capacity[u]) {
                    u++;
                    continue;
                }
                int v = u;
                while (v <= c1 && occupancy[v] < capacity[v])
                    v++;
                // Only a span that is kept takes up room; cells of one that is too short stay free
                // for higher thresholds.
                if ((float)(v - u) / 128.0f * D >= 0.08f) {
                    ClipSlot s;
                    s.start = (float)u / 128.0f;
                    s.end = (float)v / 128.0f;
                    s.threshold = t;
                    s.centre = 0.5f * (s.start + s.end);
                    slots.push_back(s);
                    for (int c = u; c < v; c++)
                        occupancy[c]++;
                }
                u = v;
            }
        }
    }

    for (ClipSlot& s : slots) {
        // Widens each slot by a fifth of its length, at most 5 % of the event: a span of 0.2 gains
        // 0.04 on each side. Occupancy is already settled, so padded slots may overlap beyond a
        // cell's capacity.
        const float pad = std::min(0.05f, 0.2f * (s.end - s.start));
        s.start = std::max(0.0f, s.start - pad);
        s.end = std::min(1.0f, s.end + pad);
        s.centre = 0.5f * (s.start + s.end);
    }
    if (!slots.empty()) {
        // Among the slots within 1 % of the lowest threshold, the earliest is stretched to the
        // event's start and the latest to its end, so the bottom layer reaches both edges.
        float lowest = slots[0].threshold;
        for (const ClipSlot& s : slots)
            lowest = std::min(lowest, s.threshold);
        int first = -1, last = -1;
        for (size_t i = 0; i < slots.size(); i++) {
            if (!(slots[i].threshold <= 1.01f * lowest))
                continue;
            if (first < 0 || slots[i].start < slots[(size_t)first].start)
                first = (int)i;
            if (last < 0 || slots[i].end > slots[(size_t)last].end)
                last = (int)i;
        }
        if (first >= 0) {
            slots[(size_t)first].start = 0.0f;
            slots[(size_t)first].centre = slots[(size_t)first].end / 2.0f;
        }
        if (last >= 0) {
            slots[(size_t)last].end = 1.0f;
            // When one slot is both first and last, its start is already 0 here and the centre
            // becomes 0.5.
            slots[(size_t)last].centre = (slots[(size_t)last].start + 1.0f) / 2.0f;
        }
    }
    return slots;
}

std::vector<float> FindWeightLevels(const SyncEvent& ev, const PlanCurves& pc)
{
    std::vector<float> levels;
    if (!pc.weightAny) {
        bool taken[256];
        // Quiet samples count as taken from the outset, so weights nobody would hear cannot form a
        // level.
        for (int i = 0; i < 256; i++)
            taken[i] = pc.I[i] < pc.quiet;
        for (int r = 0; r < pc.levelCount; r++) {
            float best = 0.0f, bestT = 0.0f;
            bool found = false;
            // Each round tries 41 weights, 0.025 apart, and scores the time the curve stays within
            // 0.12 of them.
            for (int c = 0; c <= 40; c++) {
                const float t = (float)c / 40.0f;
                float score = 0.0f;
                for (int i = 0; i < 256;) {
                    if (taken[i] || !(std::fabs(pc.W[i] - t) <= 0.12f)) {
                        i++;
                        continue;
                    }
                    int j = i;
                    float part = 0.0f;
                    for (; j < 256 && !taken[j] && std::fabs(pc.W[j] - t) <= 0.12f; j++) {
                        if (r == 0)
                            continue;
                        float d = 1.0f;
                        for (float L : levels)
                            d = std::min(d, std::fabs(pc.W[j] - L));
                        // After the first round, time counts for more the further it lies from the
                        // levels already found: at distance 0.5 a sample is worth 1 + 4 x 0.38 =
                        // 2.52 times its length.
                        part += pc.dt * (1.0f + 4.0f * std::max(0.0f, d - 0.12f));
                    }
                    // Passing through the window for less than hardMin earns nothing, so a fast
                    // ramp is not mistaken for a level.
                    if ((float)(j - i) * pc.dt >= pc.hardMin)
                        score += r == 0 ? (float)(j - i) * pc.dt : part;
                    i = j;
                }
                // The margin leaves near ties with the lower weight, which was tried first.
                if (score > best + 0.0001f) {
                    best = score;
                    bestT = t;
                    found = true;
                }
            }
            if (!found || (r > 0 && best < pc.hardMin))
                break;
            // The level moves from the coarse candidate to the mean of the free samples around it.
            double sum = 0.0;
            int count = 0;
            for (int i = 0; i < 256; i++)
                if (!taken[i] && std::fabs(pc.W[i] - bestT) <= 0.12f) {
                    sum += pc.W[i];
                    count++;
                }
            const float level = count > 0 ? (float)(sum / count) : bestT;
            levels.push_back(level);
            // Both windows are closed, since the mean can lie off the candidate. Each round thus
            // uses up the samples it scored and the next must find others.
            for (int i = 0; i < 256; i++)
                if (std::fabs(pc.W[i] - level) <= 0.12f || std::fabs(pc.W[i] - bestT) <= 0.12f)
                    taken[i] = true;
        }
        // Averaging pulls the outer levels inwards, so with two or more they are moved to within
        // 0.05 of the audible extremes: a lowest level of 0.28 over a minimum of 0.2 becomes 0.25.
        if (levels.size() >= 2) {
            float lo = 1.0f, hi = 0.0f;
            for (int i = 0; i < 256; i++)
                if (!(pc.I[i] < pc.quiet)) {
                    lo = std::min(lo, pc.W[i]);
                    hi = std::max(hi, pc.W[i]);
                }
            size_t low = 0, high = 0;
            for (size_t l = 1; l < levels.size(); l++) {
                if (levels[l] < levels[low])
                    low = l;
                if (levels[l] > levels[high])
                    high = l;
            }
            if (levels[low] > lo + 0.05f)
                levels[low] = lo + 0.05f;
            if (levels[high] < hi - 0.05f)
                levels[high] = hi - 0.05f;
        }
        if (!levels.empty())
            return levels;
    }
    // Reached with weightAny or when no level was found: one level, the mean weight with loud
    // samples counting more.
    double sumI = 0.0, sumIW = 0.0;
    for (int i = 0; i < 256; i++) {
        sumI += pc.I[i];
        sumIW += (double)pc.I[i] * pc.W[i];
    }
    if (sumI > 0.0)
        levels.push_back((float)(sumIW / sumI));
    else
        levels.push_back(CastClamp01(0.5f * (ev.weight[127] + ev.weight[128]) + ev.weightOffset));
    return levels;
}

int RampSamples(const PlanCurves& pc, const PathRun& a, const PathRun& b, float La, float Lb)
{
    if (!(std::fabs(Lb - La) > 0.001f))
        return 0;
    // Progress from La (0) to Lb (1), the same for rising and falling steps. From 0.2 to 0.8 the
    // ramp spans weights 0.26 to 0.74.
    auto q = [&](int i) { return (pc.W[i] - La) / (Lb - La); };
    int start = a.first;
    // Looks back from the boundary for the last sample still at a's level; if there is none, the
    // ramp takes in all of run a.
    for (int i = b.first - 1; i >= a.first; i--)
        if (q(i) <= 0.1f) {
            start = i + 1;
            break;
        }
    int end = b.first;
    while (end < b.end - 1 && q(end) < 0.9f)
        end++;
    return std::max(0, end - start);
}

void AddBridgeLevels(const PlanCurves& pc, std::vector<float>& levels)
{
    // The runs are built once, before anything is added. New levels go to the end of the list, so
    // the indices in the runs stay valid.
    const std::vector<PathRun> runs = BuildPathRuns(pc, levels);
    // The test comes before the push, so the list can end up one longer than levelCount.
    for (size_t r = 0; r + 1 < runs.size() && (int)levels.size() <= pc.levelCount; r++) {
        const float La = levels[(size_t)runs[r].level], Lb = levels[(size_t)runs[r + 1].level];
        if (!(std::fabs(La - Lb) >= 0.4f))
            continue;
        if ((float)RampSamples(pc, runs[r], runs[r + 1], La, Lb) * pc.dt > 0.35f)
            continue;
        // From 0.2 to 0.8 any level in 0.35..0.65 already serves as a bridge. The midpoint added
        // below falls in that range, so the same step is not bridged twice.
        const float lo = std::min(La, Lb) + 0.15f, hi = std::max(La, Lb) - 0.15f;
        if (std::any_of(levels.begin(), levels.end(), [&](float L) { return L >= lo && L <= hi; }))
            continue;
        levels.push_back(0.5f * (La + Lb));
    }
}

std::vector<PathRun> BuildPathRuns(const PlanCurves& pc, const std::vector<float>& L)
{
    std::vector<PathRun> runs;
    if (L.empty()) {
        runs.push_back({0, 0, 256});
        return runs;
    }
    auto quiet = [&](int i) { return pc.I[i] < pc.quiet; };
    // The first audible sample sets the opening level, so a quiet lead-in joins it; an entirely
    // quiet event uses its last sample.
    int start = 255;
    for (int i = 0; i < 256; i++)
        if (!quiet(i)) {
            start = i;
            break;
        }
    int b = Nearest(L, pc.W[start]);
    for (int j = 0; j < 256; j++) {
        // Quiet samples keep the level in force and never start a run.
        if (!quiet(j)) {
            const int g = Nearest(L, pc.W[j]);
            // The 0.05 margin stops flicker halfway between levels: with 0.3 and 0.7 the curve
            // must pass 0.525 to go up and 0.475 to come down.
            if (g != b && std::fabs(pc.W[j] - L[(size_t)b]) > std::fabs(pc.W[j] - L[(size_t)g]) + 0.05f)
                b = g;
        }
        if (!runs.empty() && runs.back().level == b)
            runs.back().end = j + 1;
        else
            runs.push_back({b, j, j + 1});
    }

    // Every round removes one run, so the merging ends.
    const int h = Samples(pc.minRun, pc.dt), v = Samples(pc.hardMin, pc.dt);
    // The shortest candidate goes first, the earlier on ties, and all runs are judged afresh each
    // round because a merge changes lengths and neighbours.
    while (runs.size() >= 2) {
        int pick = -1, pickLen = 0;
        for (size_t r = 0; r < runs.size(); r++) {
            const int len = runs[r].end - runs[r].first;
            if (len >= h || !MergeCandidate(pc, runs, L, r, v))
                continue;
            if (pick < 0 || len < pickLen) {
                pick = (int)r;
                pickLen = len;
            }
        }
        if (pick < 0)
            break;
        const size_t r = (size_t)pick;
        const float u = MeanW(pc, runs[r], 0.5f);
        bool toNext = r == 0;
        // An inner run joins the neighbour whose level is closer to its mean weight; the first and
        // last runs have only one choice.
        if (r > 0 && r + 1 < runs.size())
            toNext = std::fabs(L[(size_t)runs[r + 1].level] - u) < std::fabs(L[(size_t)runs[r - 1].level] - u);
        if (toNext)
            runs[r + 1].first = runs[r].first;
        else
            runs[r - 1].end = runs[r].end;
        // The neighbour has already taken over the samples, so the runs still cover 0..256 without
        // gaps. Removing this one may leave two equal levels side by side, hence the join.
        runs.erase(runs.begin() + (long)r);
        JoinEqualRuns(runs);
    }
    return runs;
}

void ActiveLevels(const PlanCurves& pc, const std::vector<float>& levels, const std::vector<float>& firstWeight,
                  std::vector<float>& active, std::vector<PathRun>& runs)
{
    active.assign(levels.size(), kLevelOff);
    bool any = false;
    for (size_t l = 0; l < levels.size(); l++) {
        const float w = l < firstWeight.size() ? firstWeight[l] : -1.0f;
        if (!(w >= 0.0f))
            continue;
        bool close = false;
        // Compares the files' weights, not the levels, and only with levels still active. For
        // 0.40, 0.43 and 0.47 the second goes off and the third stays, being 0.07 from the first.
        for (size_t k = 0; k < l && !close; k++)
            close = active[k] != kLevelOff && std::fabs(firstWeight[k] - w) < 0.05f;
        if (close)
            continue;
        active[l] = levels[l];
        any = true;
    }
    runs.clear();
    if (any)
        runs = BuildPathRuns(pc, active);
    // The result is never empty. With no level active the single run names level 0, which is then
    // itself off.
    if (runs.empty())
        runs.push_back({0, 0, 256});
}

void AddBridgeRuns(const PlanCurves& pc, std::vector<PathRun>& runs, const std::vector<float>& active)
{
    const int v = Samples(pc.hardMin, pc.dt);
    const int w = Samples(1.5f * pc.minRun, pc.dt);
    // Backwards, because an insert at r shifts only runs already handled. It also ends the use of
    // a and b, which refer into the vector.
    for (size_t r = runs.size(); r-- > 1;) {
        PathRun& a = runs[r - 1];
        PathRun& b = runs[r];
        const float La = active[(size_t)a.level], Lb = active[(size_t)b.level];
        if (La < -1.0f || Lb < -1.0f || !(std::fabs(La - Lb) >= 0.4f))
            continue;
        if ((float)RampSamples(pc, a, b, La, Lb) * pc.dt > 0.35f)
            continue;
        const int lenA = a.end - a.first, lenB = b.end - b.first;
        if (lenA < w || lenB < w)
            continue;
        const float lo = std::min(La, Lb) + 0.15f, hi = std::max(La, Lb) - 0.15f, mid = 0.5f * (La + Lb);
        int bridge = -1;
        for (size_t l = 0; l < active.size(); l++)
            if (active[l] >= lo && active[l] <= hi &&
                (bridge < 0 || std::fabs(active[l] - mid) < std::fabs(active[(size_t)bridge] - mid)))
                bridge = (int)l;
        if (bridge < 0)
            continue;
        const float lowLen = std::max(0.2f, 1.25f * pc.hardMin);
        // The bridge lasts a fifth of the shorter run within limits. In an 8 s event two runs of
        // 64 samples (2 s) give 0.4 s, or 13 samples, centred on the boundary.
        const float x = std::clamp(0.2f * (float)std::min(lenA, lenB) * pc.dt, lowLen, std::max(lowLen, 0.75f));
        const int n = std::max(Num::RoundToInt<int>(x / pc.dt), v + 1);
        const int start = b.first - n / 2, end = start + n;
        // Both neighbours must keep at least hardMin after giving up their samples.
        if (start - a.first < v || b.end - end < v)
            continue;
        a.end = start;
        b.first = end;
        // BuildPathRuns would merge such a short in-between run away again, so bridges go in only
        // after its merging.
        runs.insert(runs.begin() + (long)r, PathRun{bridge, start, end});
    }
}

std::vector<float> RunCrossfades(const PlanCurves& pc, const std::vector<PathRun>& runs,
                                 const std::vector<float>& active, const std::vector<float>& levels)
{
    std::vector<float> xf(runs.size(), 0.0f);
    const float lo = std::clamp(0.08f * pc.dur, 0.25f, 1.5f);
    const size_t last = runs.size() - 1;
    for (size_t r = 0; r + 1 < runs.size(); r++) {
        const PathRun& a = runs[r];
        const PathRun& b = runs[r + 1];
        const int ramp1 = RampSamples(pc, a, b, active[(size_t)a.level], active[(size_t)b.level]);
        const int ramp2 = RampSamples(pc, a, b, levels[(size_t)a.level], levels[(size_t)b.level]);
        // One and a half times the longer ramp plus 0.1 s: a 0.6 s ramp asks for a 1 s fade.
        const float fade = std::clamp(1.5f * (float)std::max(ramp1, ramp2) * pc.dt + 0.1f, lo, std::max(lo, 4.0f));
        // A fade takes at most 55 % of an outer run and 80 % of an inner one. An inner run's two
        // fades can still exceed its length together; SplitSlotIntoPieces limits that per piece.
        const float fb = r + 1 == last ? 0.55f : 0.8f;
        const float fa = r == 0 ? 0.55f : 0.8f;
        xf[r] = std::min({fade, fb * (float)(b.end - b.first) * pc.dt, fa * (float)(a.end - a.first) * pc.dt});
    }
    return xf;
}

bool JitterSlotSpan(const ClipSlot& slot, float duration, uint32_t& seed, float& from, float& to)
{
    // Both values are drawn even when an end stays fixed or the slot is dropped, so the seed
    // always advances by the same amount.
    const float r1 = CastRandom(seed);
    const float r2 = CastRandom(seed);
    // Ends on the event's edges stay there; others move by up to 0.025. Capping from at 0.95
    // leaves room for the minimum span of 0.05 below.
    from = slot.start > 0.001f ? std::clamp(slot.start + (r1 - 0.5f) * 0.05f, 0.0f, 0.95f) : 0.0f;
    to = slot.end >= 0.999f ? 1.0f : std::clamp(slot.end + (r2 - 0.5f) * 0.05f, from + 0.05f, 1.0f);
    return (to - from) * duration >= 0.08f;
}

int SlotDepth(const std::vector<ClipSlot>& slots, size_t s)
{
    int depth = 0;
    for (size_t k = 0; k < s && k < slots.size(); k++)
        if (slots[k].start <= slots[s].centre && slots[s].centre <= slots[k].end)
            depth++;
    return depth;
}

SlotPieces SplitSlotIntoPieces(const PlanCurves& pc, float a, float b, const std::vector<PathRun>& runs,
                               const std::vector<float>& active, const std::vector<float>& runXfade)
{
    SlotPieces out;
    std::vector<Piece>& p = out.pieces;
    for (size_t r = 0; r < runs.size(); r++) {
        const float from = std::max(a, (float)runs[r].first * pc.dt);
        // The last run ends at the event's own duration, because dt comes from the floored one.
        const float to = std::min(b, r + 1 == runs.size() ? pc.duration : (float)runs[r].end * pc.dt);
        if (to - from > 0.001f)
            p.push_back({runs[r].level, from, to, (int)r, (int)r});
    }
    if (p.empty())
        p.push_back({runs.empty() ? 0 : runs[0].level, a, b, 0, 0});

    auto level = [&](const Piece& x) { return (size_t)x.level < active.size() ? active[(size_t)x.level] : kLevelOff; };
    // Every round removes one piece, so the merging ends.
    const float shortLen = std::max(0.25f, 0.5f * pc.minRun);
    while (p.size() >= 2) {
        int pick = -1;
        float pickLen = 0.0f;
        for (size_t j = 0; j < p.size(); j++) {
            const float len = p[j].end - p[j].start;
            if (!(len < shortLen))
                continue;
            // A piece is measured against the one before it, the first against the second.
            const Piece& other = j == 0 ? p[1] : p[j - 1];
            if (!(len < pc.hardMin || std::fabs(level(p[j]) - level(other)) <= 0.15f))
                continue;
            if (pick < 0 || len < pickLen) {
                pick = (int)j;
                pickLen = len;
            }
        }
        if (pick < 0)
            break;
        const size_t j = (size_t)pick;
        if (j == 0) {
            p[1].start = p[0].start;
        } else {
            p[j - 1].end = p[j].end;
            // The merged piece takes over the last run index, since its closing crossfade is
            // looked up by that run.
            p[j - 1].lastRun = p[j].lastRun;
        }
        p.erase(p.begin() + (long)j);
        for (size_t k = p.size(); k-- > 1;)
            if (p[k].level == p[k - 1].level) {
                p[k - 1].end = p[k].end;
                p[k - 1].lastRun = p[k].lastRun;
                p.erase(p.begin() + (long)k);
            }
    }

    const size_t m = p.size();
    out.xfade.assign(m > 0 ? m - 1 : 0, 0.0f);
    const int runCount = (int)runXfade.size();
    for (size_t j = 0; j + 1 < m; j++) {
        const int r = std::clamp(p[j].lastRun, 0, std::max(0, runCount - 1));
        const float base = std::max(0.25f, runCount > 0 ? runXfade[(size_t)r] : 0.0f);
        const float fNext = j + 2 == m ? 0.55f : 0.8f;
        const float fThis = j == 0 ? 0.55f : 0.8f;
        out.xfade[j] = std::min({base, fNext * (p[j + 1].end - p[j + 1].start), fThis * (p[j].end - p[j].start)});
    }
    // Holds each fade to 44 % of the piece's length including half of its crossfades. A 1 s piece
    // with two 0.8 s fades gets 0.792; that shortens the piece's reach, so the limit drops again
    // and the pass repeats, six times at most.
    for (int pass = 0; pass < 6 && m >= 2; pass++) {
        bool changed = false;
        for (size_t j = 0; j < m; j++) {
            float* in = j > 0 ? &out.xfade[j - 1] : nullptr;
            float* outX = j + 1 < m ? &out.xfade[j] : nullptr;
            const float limit = 0.44f * (p[j].end - p[j].start + ((in ? *in : 0.0f) + (outX ? *outX : 0.0f)) / 2.0f);
            for (float* x : {in, outX})
                if (x && *x > limit) {
                    *x = limit;
                    changed = true;
                }
        }
        if (!changed)
            break;
    }
    out.lane.resize(m);
    // The first piece takes its lane from its run's parity. The rest alternate by piece, not by
    // run, because merging can skip runs; neighbours that overlap in a crossfade thus never share
    // a lane.
    for (size_t j = 0; j < m; j++)
        out.lane[j] = j == 0 ? ((p[0].firstRun % 2) + 2) % 2 : 1 - out.lane[j - 1];
    return out;
}
