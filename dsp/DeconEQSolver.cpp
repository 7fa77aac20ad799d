/*
 * Picks a small EQ per clip so that clips of lower priority, those with the higher role number,
 * leave room for the ones they cover. The Evaluator's constructor samples the timeline into slots
 * and lists the clips sounding in each; Excite turns their band levels into masking power, and
 * Frame compares a clip with its maskers and charges a shortfall to the masker bands behind it.
 * Compute collects these demands, DesignClip shapes them into cuts within Limits, and Clearance
 * then decides which EQs stay. Demands come from the unfiltered levels, pruning from the designed
 * responses, so that order matters.
 */
#include "dsp/DeconEQSolver.h"

#include "platform/FloatOrder.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

namespace DeconEQ {

// [SECTION] Tables
namespace {

constexpr int kIsoCount = 29; // 20 Hz .. 12.5 kHz, bands 0..28 of the grid

// ISO 226:2003, Table 1.
constexpr double kIsoAlpha[kIsoCount] = {0.532, 0.506, 0.480, 0.455, 0.432, 0.409, 0.387, 0.367, 0.349, 0.330,
                                         0.315, 0.301, 0.288, 0.276, 0.267, 0.259, 0.253, 0.250, 0.246, 0.244,
                                         0.243, 0.243, 0.243, 0.242, 0.242, 0.245, 0.254, 0.271, 0.301};
constexpr double kIsoLU[kIsoCount] = {-31.6, -27.2, -23.0, -19.1, -15.9, -13.0, -10.3, -8.1, -6.2, -4.5,
                                      -3.1,  -2.0,  -1.1,  -0.4,  0.0,   0.3,   0.5,   0.0,  -2.7, -4.1,
                                      -1.0,  1.7,   2.5,   1.2,   -2.1,  -7.1,  -11.2, -10.7, -3.1};
constexpr double kIsoTf[kIsoCount] = {78.5, 68.7, 59.5, 51.1, 44.0, 37.5, 31.5, 26.5, 22.1, 17.9,
                                      14.4, 11.4, 8.6,  6.2,  4.4,  3.0,  2.2,  2.4,  3.5,  1.7,
                                      -1.3, -4.2, -6.0, -5.4, -1.5, 6.0,  12.6, 13.9, 12.3};

// 10^(dB/10); exp is markedly cheaper than pow on the solver's inner loops.
inline double DbToPower(double db) { return std::exp(db * 0.23025850929940458); }

// Band centres on the Bark scale, kept in a table because the spreading loops look them up
// constantly; band 17 at 1000 Hz comes to about 8.51 Bark.
const std::array<double, kBandCount>& BarkTable()
{
    static const std::array<double, kBandCount> s_bark = [] {
        std::array<double, kBandCount> t{};
        for (int b = 0; b < kBandCount; ++b) {
            const double fc = ExactCentre(b);
            t[b] = 13.0 * std::atan(0.00076 * fc) + 3.5 * std::atan((fc / 7500.0) * (fc / 7500.0));
        }
        return t;
    }();
    return s_bark;
}

} // namespace

// Level at which a tone in band i sounds as loud as a 1 kHz tone of phon dB, by the standard's
// formula. An index outside the table is clamped; band 17 with 60 phon gives about 60 back, a
// quick check on the constants.
double Iso226Spl(int i, double phon)
{
    i = std::clamp(i, 0, kIsoCount - 1);
    const double af = 4.47e-3 * (std::pow(10.0, 0.025 * phon) - 1.15)
                      + std::pow(0.4 * std::pow(10.0, (kIsoTf[i] + kIsoLU[i]) / 10.0 - 9.0), kIsoAlpha[i]);
    return 10.0 / kIsoAlpha[i] * std::log10(af) - kIsoLU[i] + 94.0;
}

double BandBark(int band) { return BarkTable()[std::clamp(band, 0, kBandCount - 1)]; }

const HearingTable& HearingTables()
{
    static const HearingTable s_table = [] {
        HearingTable t{};
        for (int b = 0; b < kIsoCount; ++b) {
            t.thresholdDb[b] = kIsoTf[b];
            t.phon60Db[b] = Iso226Spl(b, 60.0);
        }
        // The standard's table ends at band 28, so the top two bands are filled in by hand; their
        // phon60Db builds on band 28 and so must follow the loop.
        t.thresholdDb[29] = 22.3;
        t.thresholdDb[30] = 52.3;
        t.phon60Db[29] = t.phon60Db[28] + 8.0;
        t.phon60Db[30] = t.phon60Db[28] + 30.0;
        // Adding this weight to a level gives a rough loudness level: it is near 0 at 1 kHz and
        // about -49.5 dB at 20 Hz, where 60 phon needs about 109.5 dB.
        for (int b = 0; b < kBandCount; ++b)
            t.weightDb[b] = 60.0 - t.phon60Db[b];
        return t;
    }();
    return s_table;
}

namespace detail {

// [SECTION] Levels and masking
bool LevelsAt(const Clip& clip, double time, float* levels)
{
    const Spectrum* sp = clip.spectrum.get();
    // The level table must hold kBandCount values per frame, and a NaN or zero hop fails the
    // negated test before it is used as a divisor.
    if (!sp || sp->frames <= 0 || sp->levels.size() < (size_t)sp->frames * kBandCount || !(sp->hop > 0.0f))
        return false;
    if (!(time >= clip.start && time < clip.start + clip.length))
        return false;
    const int frame = Num::ClampToInt<int32_t>(std::floor((time - clip.start) / sp->hop), 0, sp->frames - 1);
    const float g = (size_t)frame < clip.gainDb.size() ? clip.gainDb[(size_t)frame] : 0.0f;
    if (!std::isfinite(g) || g < -150.0f)
        return false;
    bool sounding = false;
    for (int b = 0; b < kBandCount; ++b) {
        // Brings the stored level onto the scale of the hearing tables, against which callers
        // compare it: -60 with a gain of -5 becomes 40.
        float v = sp->Level(frame, b) + g + 105.0f;
        if (!std::isfinite(v))
            v = kNoLevel;
        levels[b] = v;
        sounding |= v > 0.0f;
    }
    return sounding;
}

double Spread(int m, double level, double tonality, int k)
{
    const std::array<double, kBandCount>& z = BarkTable();
    const double dz = z[k] - z[m];
    // Masking falls off at 27 dB per Bark towards lower bands, and upwards more gently the louder
    // the masker: 80 dB at 1 kHz gives 24 + 0.23 - 16, about 8.2 dB per Bark. The floor of 3 keeps
    // a very loud masker from spreading without decay.
    const double slope = dz >= 0.0 ? -std::max(3.0, 24.0 + 230.0 / ExactCentre(m) - 0.2 * level) : 27.0;
    // A tonal masker hides less than a noisy one: at tonality 1 the masking lies z + 14.5 dB below
    // the spread level, at 0 just 5.5 dB.
    const double offset = tonality * (z[k] + 14.5) + (1.0 - tonality) * 5.5;
    return DbToPower(level + dz * slope - offset);
}

namespace {

int32_t NormalRole(int32_t role)
{
    if (role > kRoleBed)
        return kRoleBed;
    // An unknown low value is treated like an ordinary block, never as a hero.
    if (role < kRoleHero)
        return kRoleNormal;
    return role;
}

bool TakesPart(const Clip& c)
{
    const Spectrum* sp = c.spectrum.get();
    return sp && sp->frames > 0 && std::isfinite(c.start) && std::isfinite(c.length) && c.length > 0.0;
}

double Tonality(const Clip& c, int band)
{
    const double t = c.spectrum->tonality[band];
    return std::isfinite(t) ? std::clamp(t, 0.0, 1.0) : 0.5;
}

} // namespace

// [SECTION] Evaluator
Evaluator::Evaluator(const std::vector<Clip>& clipList, const Params& p) : clips(clipList), params(p)
{
    const int n = (int)clips.size();
    role.resize(n);
    // -1 marks a clip that sounds in no slot; the loops from first to last then run over an empty
    // range.
    first.assign(n, -1);
    last.assign(n, -1);
    double lo = INFINITY, hi = -INFINITY;
    for (int i = 0; i < n; ++i) {
        role[i] = NormalRole(clips[i].role);
        if (!TakesPart(clips[i]))
            continue;
        lo = std::min(lo, clips[i].start);
        hi = std::max(hi, clips[i].start + clips[i].length);
    }
    if (!(lo < hi) || !std::isfinite(hi - lo))
        return;
    const double maxSlots = p.maxSlots >= 1.0 && p.maxSlots <= 1e7 ? p.maxSlots : 20000.0;
    const double span = hi - lo;
    slotStart = lo;
    // Slots are 0.1 long until that would exceed maxSlots; then they stretch. With 20000 slots
    // allowed, a span of 60 gives about 600 slots of 0.1 and a span of 4000 gives 20000 of 0.2.
    slotLength = std::max(0.1, span / maxSlots);
    slotCount = Num::ClampToInt<int32_t>(std::ceil(span / slotLength), 0, (int32_t)std::ceil(maxSlots));
    slots.resize(slotCount);

    const HearingTable& h = HearingTables();
    Active a;
    for (int c = 0; c < n; ++c) {
        const Clip& clip = clips[c];
        if (!TakesPart(clip))
            continue;
        // The index range may reach a slot too far at either end; LevelsAt rejects a midpoint
        // outside the clip.
        const int i0 = std::max(0, Num::FloorToInt<int32_t>((clip.start - slotStart) / slotLength));
        const int i1 = std::min(slotCount - 1, Num::CeilToInt<int32_t>((clip.start + clip.length - slotStart) / slotLength));
        for (int i = i0; i <= i1; ++i) {
            const double t = slotStart + (i + 0.5) * slotLength;
            if (!LevelsAt(clip, t, a.levels))
                continue;
            a.clip = c;
            // Loudness-weighted power of the audible bands before any EQ; Frame hands it out as
            // the weight of this clip in the slot.
            a.power = 0.0;
            for (int b = 0; b < kBandCount; ++b)
                if (a.levels[b] > h.thresholdDb[b])
                    a.power += DbToPower(a.levels[b] + h.weightDb[b]);
            slots[i].push_back(a);
            if (first[c] < 0)
                first[c] = i;
            last[c] = i;
        }
    }
}

bool Evaluator::Masks(int masker, int target) const
{
    // A masker needs a strictly higher role number, so clips of equal role do not count against
    // each other, nor do clips that share a non-negative eventIdx.
    if (masker == target || role[masker] <= role[target])
        return false;
    return clips[target].eventIdx < 0 || clips[masker].eventIdx != clips[target].eventIdx;
}

bool Evaluator::HasMasker(const std::vector<Active>& actives, int a) const
{
    for (int o = 0; o < (int)actives.size(); ++o)
        if (o != a && Masks(actives[o].clip, actives[a].clip))
            return true;
    return false;
}

void Evaluator::Excite(const std::vector<Active>& actives, const double* responses, std::vector<double>& out) const
{
    const std::array<double, kBandCount>& z = BarkTable();
    out.assign(actives.size() * kBandCount, 0.0);
    for (size_t a = 0; a < actives.size(); ++a) {
        const Active& act = actives[a];
        const Clip& clip = clips[act.clip];
        double* row = &out[a * kBandCount];
        for (int m = 0; m < kBandCount; ++m) {
            const double L = act.levels[m] + (responses ? responses[act.clip * kBandCount + m] : 0.0);
            if (!(L > 0.0))
                continue;
            const double t = Tonality(clip, m);
            // Spreading is limited to 14 bands up and 6 down, the latter also to 3 Bark. Frame
            // searches the same window from the masked side, so the two must change together.
            const int k1 = std::min(kBandCount - 1, m + 14);
            for (int k = std::max(0, m - 6); k <= k1; ++k) {
                if (k < m && z[k] < z[m] - 3.0)
                    continue;
                row[k] += Spread(m, L, t, k);
            }
        }
    }
}

double Evaluator::Frame(const std::vector<Active>& actives, int a, const std::vector<double>& excitation,
                        const double* responses, float* demand, std::vector<char>* blamed, double& weightOut) const
{
    weightOut = 0.0;
    const HearingTable& h = HearingTables();
    const std::array<double, kBandCount>& z = BarkTable();
    const Active& act = actives[a];
    const int c = act.clip;
    double L[kBandCount];
    double gmax = -INFINITY;
    bool any = false;
    for (int b = 0; b < kBandCount; ++b) {
        L[b] = act.levels[b] + (responses ? responses[c * kBandCount + b] : 0.0);
        if (L[b] > h.thresholdDb[b]) {
            gmax = std::max(gmax, L[b] + h.weightDb[b]);
            any = true;
        }
    }
    if (!any)
        return 0.0;

    struct Contribution {
        double n;
        int active;
        int band;
    };
    std::vector<Contribution> contributions;
    double sum = 0.0, weight = 0.0;
    for (int hb = 0; hb < kBandCount; ++hb) {
        if (!(L[hb] > h.thresholdDb[hb]))
            continue;
        const double v = L[hb] + h.weightDb[hb];
        // Bands too far below the clip's own loudest weighted band are passed over, so they
        // neither count in the mean nor raise demands.
        if (v < gmax - params.audibleRangeDb)
            continue;
        double M = 0.0;
        for (int o = 0; o < (int)actives.size(); ++o)
            if (o != a && Masks(actives[o].clip, c))
                M += excitation[(size_t)o * kBandCount + hb];
        const double A = M > 0.0 ? 10.0 * std::log10(M) : -200.0;
        // What stands out above the higher of hearing threshold and masking: a level of 60 with
        // threshold 5 and masking 52 has a clearance of 8 dB.
        const double clearance = L[hb] - std::max(h.thresholdDb[hb], A);
        const double w = DbToPower(v);
        sum += std::min(params.clearanceCapDb, clearance) * w;
        weight += w;

        if (!demand)
            continue;
        // Shortfall against the clearance the band would have unmasked, up to the cap. For level
        // 60, threshold 5, masking 52 and a cap of 10 this is min(55, 10) - 8 = 2 dB.
        const double deficit = std::min(L[hb] - h.thresholdDb[hb], params.clearanceCapDb) - (L[hb] - A);
        if (!(deficit > 0.0) || !(M > 0.0))
            continue;
        contributions.clear();
        double total = 0.0;
        for (int o = 0; o < (int)actives.size(); ++o) {
            if (o == a || !Masks(actives[o].clip, c))
                continue;
            const Active& other = actives[o];
            // Mirror of the window in Excite: seen from band hb, the sources lie from 14 bands
            // below to 6 above. Bark values rise with the band, so the first one out of reach ends
            // the search.
            const int m1 = std::min(kBandCount - 1, hb + 6);
            for (int m = std::max(0, hb - 14); m <= m1; ++m) {
                if (m > hb && z[m] > z[hb] + 3.0)
                    break;
                const double Lm = other.levels[m] + (responses ? responses[other.clip * kBandCount + m] : 0.0);
                if (!(Lm > 0.0))
                    continue; // silent masker bands excite nothing
                const double n = Spread(m, Lm, Tonality(clips[other.clip], m), hb);
                if (n > 0.0) {
                    contributions.push_back({n, o, m});
                    total += n;
                }
            }
        }
        // Strongest first, so the demand falls on the bands doing most of the masking. With
        // contributions of 70, 20 and 10 and a blameShare of 0.8, the first two are charged and
        // the third is spared.
        std::stable_sort(contributions.begin(), contributions.end(),
                         [](const Contribution& x, const Contribution& y) { return Num::GreaterNanLast(x.n, y.n); });
        double running = 0.0;
        for (const Contribution& x : contributions) {
            float& d = demand[(size_t)x.active * kBandCount + x.band];
            d = std::max(d, (float)deficit);
            if (blamed)
                (*blamed)[x.active] = 1;
            running += x.n;
            if (running >= params.blameShare * total)
                break;
        }
    }
    if (!(weight > 0.0))
        return 0.0;
    // Taken from the unfiltered levels, so an EQ that leaves the clip audible does not change the
    // weight it is averaged with.
    weightOut = act.power;
    return sum / weight;
}

double Evaluator::Clearance(const double* responses, int from, int to, int focus) const
{
    from = std::max(0, from);
    to = std::min(slotCount - 1, to);
    std::vector<double> excitation;
    std::vector<int> eligible;
    double num = 0.0, den = 0.0;
    for (int s = from; s <= to; ++s) {
        const std::vector<Active>& actives = slots[s];
        if (actives.size() < 2)
            continue;
        eligible.clear();
        for (int a = 0; a < (int)actives.size(); ++a) {
            const int c = actives[a].clip;
            if (!HasMasker(actives, a))
                continue;
            // With a focus, the clip itself counts as well as those it can mask, so an EQ is
            // judged by what it does to both.
            if (focus == -1 || c == focus || Masks(focus, c))
                eligible.push_back(a);
        }
        if (eligible.empty())
            continue;
        Excite(actives, responses, excitation);
        for (int a : eligible) {
            double w = 0.0;
            const double clearance = Frame(actives, a, excitation, responses, nullptr, nullptr, w);
            num += clearance * w;
            den += w;
        }
    }
    return den > 0.0 ? num / den : 0.0;
}

} // namespace detail

// [SECTION] Compute
namespace {

using detail::Active;
using detail::FrameNeed;
using detail::Region;

// High enough for the whole grid: the 20000 Hz nominal centre passes the 0.45 x rate test (43200
// Hz), which it would fail at 44100 (19845 Hz).
constexpr double kMeasureRate = 96000.0;

struct Bell {
    float freq = 1000.0f;
    float gainDb = 0.0f;
    float q = 1.0f;
};

// Bells are ordered by frequency, not by the score order in which they were found; scale touches
// their gains and leaves the low cut alone.
Settings MakeSettings(float lowCut, const std::vector<Bell>& bells, float scale = 1.0f)
{
    Settings s;
    s.lowCut = lowCut;
    std::vector<Bell> sorted = bells;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Bell& a, const Bell& b) { return Num::LessNanLast(a.freq, b.freq); });
    s.bandCount = (int32_t)std::min<size_t>(2, sorted.size());
    for (int i = 0; i < s.bandCount; ++i)
        s.bands[i] = {sorted[i].freq, sorted[i].gainDb * scale, sorted[i].q};
    return s;
}

// Own loudness of a clip per band, the protected bands and the limits on what
// an EQ may take away from it.
struct Limits {
    double own[kBandCount] = {};
    double total = 0.0;
    bool isProtected[kBandCount] = {};
    const Params* params = nullptr;

    double ProtectedCut(const Settings& s) const
    {
        double worst = -INFINITY;
        for (int b = 0; b < kBandCount; ++b)
            if (isProtected[b])
                worst = std::max(worst, -BandResponseDb(s, b, kMeasureRate));
        return worst;
    }
    // Loss of the clip's total loudness power: 100 with 80 kept is about 0.97 dB. If nothing is
    // kept, the fixed 99 avoids a division by zero.
    double LoudnessLoss(const Settings& s) const
    {
        double kept = 0.0;
        for (int b = 0; b < kBandCount; ++b)
            kept += own[b] * DbToPower(BandResponseDb(s, b, kMeasureRate));
        if (!(kept > 0.0))
            return 99.0;
        return 10.0 * std::log10(total / kept);
    }
    bool Within(const Settings& s, double protectedSlack, double lossSlack) const
    {
        return ProtectedCut(s) <= params->maxProtectedCutDb + protectedSlack
               && LoudnessLoss(s) <= params->maxLoudnessLossDb + lossSlack;
    }
};

void DropShallowBells(std::vector<Bell>& bells, double minCutDb)
{
    bells.erase(std::remove_if(bells.begin(), bells.end(), [&](const Bell& b) { return !(b.gainDb <= -minCutDb); }),
                bells.end());
}

// Designs one clip's EQ from its needs; flat when nothing is worth doing.
Settings DesignClip(const detail::Evaluator& ev, int c, const std::vector<FrameNeed>& needs, double share)
{
    const Params& p = ev.params;
    const HearingTable& h = HearingTables();
    const std::array<float, kBandCount>& nominal = NominalCentres();

    // Target cut per band: a weighted percentile of the slots' demands.
    double target[kBandCount];
    double totalImportance = 0.0;
    for (const FrameNeed& n : needs)
        totalImportance += n.importance;
    std::vector<std::pair<float, double>> pairs(needs.size());
    for (int b = 0; b < kBandCount; ++b) {
        for (size_t i = 0; i < needs.size(); ++i)
            pairs[i] = {needs[i].demand[b], needs[i].importance};
        // Sorted by demand, the importances are added up until they reach the wanted fraction.
        // Demands 2, 4 and 8 with importances 1, 1 and 2 at a percentile of 0.5 need a running sum
        // of 2 and give 4; a share of 0.5 then makes the target 2 dB.
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const auto& x, const auto& y) { return Num::LessNanLast(x.first, y.first); });
        double running = 0.0, value = 0.0;
        for (const auto& pr : pairs) {
            running += pr.second;
            value = pr.first;
            if (running >= p.demandPercentile * totalImportance)
                break;
        }
        target[b] = (std::isfinite(value) ? value : 0.0) * share;
    }

    Limits lim;
    lim.params = &p;
    for (int s = std::max(0, ev.first[c]); s <= ev.last[c] && s >= 0; ++s)
        for (const Active& a : ev.slots[s]) {
            if (a.clip != c)
                continue;
            for (int b = 0; b < kBandCount; ++b)
                if (a.levels[b] > h.thresholdDb[b])
                    lim.own[b] += DbToPower(a.levels[b] + h.weightDb[b]);
        }
    for (double v : lim.own)
        lim.total += v;
    if (!(lim.total > 0.0))
        return Settings();

    int order[kBandCount];
    std::iota(order, order + kBandCount, 0);
    std::stable_sort(order, order + kBandCount, [&](int x, int y) { return Num::GreaterNanLast(lim.own[x], lim.own[y]); });
    // The loudest band is protected in any case, then further ones until protectedShare is
    // reached: loudness shares of 50, 30, 15 and 5 percent with a protectedShare of 0.7 protect
    // the first two.
    double protectedSum = lim.own[order[0]];
    lim.isProtected[order[0]] = true;
    for (int i = 1; i < kBandCount && protectedSum < p.protectedShare * lim.total; ++i) {
        lim.isProtected[order[i]] = true;
        protectedSum += lim.own[order[i]];
    }

    const int role = ev.role[c];
    const double maxCut = role >= kRoleBed ? p.maxCutBedDb : (role == kRoleSupport ? p.maxCutSupportDb : p.maxCutNormalDb);

    float lowCut = 0.0f;
    // Tried from the top, so the highest permitted corner that qualifies wins. The n bands below
    // it must carry little loudness, hold no protected band and want at least minCutDb on average.
    for (int n = kBandCount - 1; n >= 1; --n) {
        if (!(nominal[n] <= p.maxLowCutHz))
            continue;
        double below = 0.0, targetSum = 0.0;
        bool anyProtected = false;
        for (int b = 0; b < n; ++b) {
            below += lim.own[b];
            targetSum += target[b];
            anyProtected |= lim.isProtected[b];
        }
        if (below < p.maxLowCutShare * lim.total && !anyProtected && targetSum / n >= p.minCutDb) {
            lowCut = nominal[n];
            // The low cut now serves these bands, so no bell is built for them as well.
            for (int b = 0; b < n; ++b)
                target[b] = 0.0;
            break;
        }
    }

    // Runs of bands worth cutting, split into parts of at most 6 bands.
    std::vector<Region> regions;
    for (int b = 0; b < kBandCount; ++b) {
        if (!(target[b] >= p.minCutDb))
            continue;
        // One band short of the minimum may be bridged: bands 10 and 12 join, 10 and 13 do not.
        if (!regions.empty() && b - regions.back().hi <= 2)
            regions.back().hi = b;
        else
            regions.push_back({b, b, 0.0});
    }
    std::vector<Region> parts;
    for (const Region& r : regions) {
        const int width = r.hi - r.lo + 1;
        // Integer division spreads the width evenly: 7 bands become 3 + 4, and 13 become 4 + 4 +
        // 5.
        const int count = width > 6 ? (width + 5) / 6 : 1;
        for (int w = 0; w < count; ++w) {
            Region part{r.lo + w * width / count, r.lo + (w + 1) * width / count - 1, 0.0};
            for (int b = part.lo; b <= part.hi; ++b)
                part.score += target[b] * lim.own[b] / lim.total;
            parts.push_back(part);
        }
    }
    std::stable_sort(parts.begin(), parts.end(),
                     [](const Region& x, const Region& y) { return Num::GreaterNanLast(x.score, y.score); });
    if (parts.size() > 2)
        parts.resize(2);

    std::vector<Bell> bells;
    for (const Region& part : parts) {
        std::vector<double> cuts;
        double logSum = 0.0, weightSum = 0.0;
        for (int b = part.lo; b <= part.hi; ++b) {
            if (!(target[b] >= p.minCutDb))
                continue;
            cuts.push_back(target[b]);
            logSum += target[b] * std::log(ExactCentre(b));
            weightSum += target[b];
        }
        if (cuts.empty())
            continue;
        const double centre = logSum / weightSum; // in ln Hz
        int nearest = 0;
        double best = INFINITY;
        for (int b = 0; b < kBandCount; ++b) {
            const double d = std::fabs(std::log(ExactCentre(b)) - centre);
            if (d < best) {
                best = d;
                nearest = b;
            }
        }
        std::sort(cuts.begin(), cuts.end(), Num::LessNanLast<double>);
        // With an even number of cuts this takes the upper of the middle two, so 3 and 5 give 5.
        const double median = cuts[cuts.size() / 2];
        const double width = ExactCentre(part.hi) * std::pow(10.0, 1.0 / 20.0) - ExactCentre(part.lo) * std::pow(10.0, -1.0 / 20.0);
        // Q is the centre over the width between the outer band edges. Bands 16 to 18 span about
        // 708 to 1413 Hz, which gives 1000 / 705, rounded to 1.4; a single band would come to 4.3
        // and is held at 3.
        double q = std::clamp(ExactCentre(nearest) / std::max(1.0, width), 0.7, 3.0);
        q = std::round(q * 10.0) / 10.0;
        bells.push_back({nominal[nearest], (float)-std::min(median, maxCut), (float)q});
    }

    // The low cut alone must respect the limits; then the bells are scaled
    // back as far as needed.
    if (lowCut > 0.0f && !lim.Within(MakeSettings(lowCut, {}), 0.0, 0.0))
        lowCut = 0.0f;
    if (!lim.Within(MakeSettings(lowCut, bells), 1e-6, 0.0)) {
        // Bisection on a common gain scale, which keeps the ratio between the bells. lo moves up
        // just to scales that passed, starting from 0, where the already checked low cut stands
        // alone.
        double lo = 0.0, hi = 1.0;
        for (int i = 0; i < 24; ++i) {
            const double mid = 0.5 * (lo + hi);
            if (lim.Within(MakeSettings(lowCut, bells, (float)mid), 1e-6, 0.0))
                lo = mid;
            else
                hi = mid;
        }
        for (Bell& b : bells)
            b.gainDb = (float)(b.gainDb * lo);
    }

    // Half-dB steps, then relax until the rounded settings fit.
    for (Bell& b : bells)
        b.gainDb = (float)(std::round(b.gainDb * 2.0) / 2.0);
    // Rounding may deepen a cut, -3.3 to -3.5 for example, which is why the limits are tested once
    // more below.
    DropShallowBells(bells, p.minCutDb);
    for (Settings s = MakeSettings(lowCut, bells); s.Active(); s = MakeSettings(lowCut, bells)) {
        // Looser than before, to leave room for the rounding. A miss raises the bells deeper than
        // -0.5 dB by half a decibel, and the low cut goes when no bell can be raised.
        if (lim.Within(s, 0.25, 0.1))
            break;
        if (bells.empty()) {
            lowCut = 0.0f;
            break;
        }
        bool raised = false;
        for (Bell& b : bells)
            if (b.gainDb < -0.5f) {
                b.gainDb += 0.5f;
                raised = true;
            }
        DropShallowBells(bells, p.minCutDb);
        if (!raised) {
            lowCut = 0.0f;
            if (bells.empty())
                break;
        }
    }
    const Settings s = MakeSettings(lowCut, bells);
    return s.Active() ? s : Settings();
}

// Wipes whatever was finished, so a cancelled run reports flat settings for all clips instead of a
// partial solution; the vectors keep their length.
Result& Cancelled(Result& r)
{
    std::fill(r.settings.begin(), r.settings.end(), Settings());
    std::fill(r.benefitDb.begin(), r.benefitDb.end(), 0.0f);
    r.clearanceBefore = r.clearanceAfter = 0.0;
    r.eqCount = 0;
    r.cancelled = true;
    return r;
}

} // namespace

Result Compute(const std::vector<Clip>& clips, const Params& params)
{
    Result r;
    const int n = (int)clips.size();
    r.settings.assign(n, Settings());
    r.benefitDb.assign(n, 0.0f);
    if (n < 2)
        return r;
    detail::Evaluator ev(clips, params);
    if (ev.slotCount <= 0)
        return r;
    auto cancelled = [&] { return params.cancel && params.cancel(); };
    if (cancelled())
        return Cancelled(r);

    // Demands: which lower-priority clips mask whom, and by how much.
    std::vector<std::vector<FrameNeed>> needs(n);
    std::vector<double> totalPower(n, 0.0), maskedPower(n, 0.0);
    std::vector<float> demand;
    std::vector<double> importance, excitation;
    std::vector<char> blamed;
    for (int s = 0; s < ev.slotCount; ++s) {
        if (s % 256 == 0 && cancelled())
            return Cancelled(r);
        const std::vector<Active>& actives = ev.slots[s];
        const int na = (int)actives.size();
        // A clip playing alone still adds to its total, so that the share of its power spent
        // masking is not overstated.
        if (na < 2) {
            for (const Active& a : actives)
                totalPower[a.clip] += a.power;
            continue;
        }
        demand.assign((size_t)na * kBandCount, 0.0f);
        importance.assign(na, 0.0);
        ev.Excite(actives, nullptr, excitation);
        for (int a = 0; a < na; ++a) {
            if (!ev.HasMasker(actives, a))
                continue;
            blamed.assign(na, 0);
            double w = 0.0;
            ev.Frame(actives, a, excitation, nullptr, demand.data(), &blamed, w);
            for (int o = 0; o < na; ++o)
                if (blamed[o])
                    importance[o] = std::max(importance[o], actives[a].power);
        }
        for (int a = 0; a < na; ++a) {
            const int c = actives[a].clip;
            totalPower[c] += actives[a].power;
            const float* row = &demand[(size_t)a * kBandCount];
            const float most = *std::max_element(row, row + kBandCount);
            if (importance[a] > 0.0 && most >= 0.5 * params.minCutDb) {
                FrameNeed need;
                std::copy(row, row + kBandCount, need.demand);
                need.importance = importance[a];
                needs[c].push_back(need);
                maskedPower[c] += actives[a].power;
            }
        }
    }

    // Design.
    std::vector<double> responses((size_t)n * kBandCount, 0.0);
    for (int c = 0; c < n; ++c) {
        if (cancelled())
            return Cancelled(r);
        if (needs[c].empty() || !(totalPower[c] > 0.0) || ev.role[c] < kRoleNormal)
            continue;
        // A clip that masks for 40 of its 100 units of power gets a share of 0.4, which turns a 10
        // dB demand into a 4 dB target.
        const double share = std::min(1.0, maskedPower[c] / totalPower[c]);
        r.settings[c] = DesignClip(ev, c, needs[c], share);
        if (r.settings[c].Active())
            for (int b = 0; b < kBandCount; ++b)
                responses[(size_t)c * kBandCount + b] = BandResponseDb(r.settings[c], b, kMeasureRate);
    }

    // Pruning: an EQ stays only where it measurably helps.
    double saved[kBandCount];
    // Dropping one EQ changes what the others achieve, so the survivors are tested again in a
    // second pass.
    for (int pass = 0; pass < 2; ++pass)
        for (int c = 0; c < n; ++c) {
            if (!r.settings[c].Active())
                continue;
            if (cancelled())
                return Cancelled(r);
            double* row = &responses[(size_t)c * kBandCount];
            // Measured with the row in place, then with it zeroed and the other clips' EQs
            // untouched; the slots in which the clip sounds are the ones it can affect.
            const double with = ev.Clearance(responses.data(), ev.first[c], ev.last[c], c);
            std::copy(row, row + kBandCount, saved);
            std::fill(row, row + kBandCount, 0.0);
            const double without = ev.Clearance(responses.data(), ev.first[c], ev.last[c], c);
            const double benefit = with - without;
            if (!(benefit >= params.minBenefitDb)) {
                r.settings[c] = Settings();
                r.benefitDb[c] = 0.0f;
            } else {
                std::copy(saved, saved + kBandCount, row);
                r.benefitDb[c] = (float)benefit;
            }
        }

    if (cancelled())
        return Cancelled(r);
    // Null responses mean no EQ; both figures cover the same slots and clips and can be compared
    // directly.
    r.clearanceBefore = ev.Clearance(nullptr, 0, ev.slotCount - 1, -1);
    r.clearanceAfter = ev.Clearance(responses.data(), 0, ev.slotCount - 1, -1);
    r.eqCount = 0;
    for (const Settings& s : r.settings)
        r.eqCount += s.Active() ? 1 : 0;
    return r;
}

} // namespace DeconEQ
