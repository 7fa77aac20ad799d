/*
 * Picks the stretch of a file that a layer plays and returns it as offset, length, sync point and
 * fades. ChooseSourceRegion branches on the shape: a file no longer than the layer is used whole,
 * fills and failed fits take a random start, Bloom and Contour go through FitContour, and the
 * remaining shapes go through FromDetectedRegions. FitContour builds a target contour and a
 * scoring function, which SearchContourStart evaluates over possible starts. Apart from the fill,
 * results pass through Finish, which derives the fades from the stretch already chosen. The only
 * state carried between calls is the caller's seed, which advances on random draws alone.
 */
#include "casting/SourceRegion.h"

#include "casting/AudioEvents.h"
#include "casting/CastRandom.h"
#include "casting/Candidates.h"
#include "casting/SourceAnalysis.h"
#include "library/AudioFileInfo.h"
#include "library/MultiMonoAssembly.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cmath>

namespace {

// Number of points in a contour. A profile handed to FitContour must hold at least this many
// floats, because they are copied without a length check.
constexpr int kProfile = 16;
constexpr float kMaxEnergySeconds = 300.0f;

// The region from start for len seconds with its sync point p (from the
// region start) and the fades its ends suggest.
SourceRegion Finish(const std::string& path, float start, float len, float p)
{
    SourceRegion r;
    r.offset = start;
    r.length = len;
    r.syncPoint = p;
    // The onset is analysed up to the sync point. When that lies within 10 ms of the start there
    // is too little before it to look at, so the whole length is used.
    r.fadeIn = AnalyzeOnset(path, start, p > 0.01f ? p : len);
    r.fadeOut = AnalyzeDecay(path, start, len, p);
    return r;
}

float LimitSync(float p, float len)
{
    // NaN needs its own test because std::clamp would pass it through. The max on the next step
    // keeps the upper bound from dropping below 0, which clamp does not allow.
    if (std::isnan(p))
        return 0.0f;
    return std::clamp(p, 0.0f, std::max(0.0f, len));
}

// Region-based shapes: one of the detected sound regions, drawn by level.
SourceRegion FromDetectedRegions(const AudioFileInfo& file, float C, ShapeType shape, uint32_t& seed,
                                 const std::vector<UsedSegment>* used)
{
    const std::string& path = file.path;
    const float D = file.duration;
    // Longest stretch to take: the layer plus 15 percent, with the extra capped at 0.4 s. A 2 s
    // layer may take 2.3 s, a 4 s layer 4.4 s.
    const float H = C + std::min(0.4f, 0.15f * C);
    std::vector<AudioEventRegion> regions = DetectAudioEvents(path, D);
    if (regions.empty()) {
        const float L = std::min(H, D);
        return Finish(path, 0.0f, L, FindLoudestPoint(path, 0.0f, L));
    }
    std::vector<float> weights(regions.size());
    for (size_t i = 0; i < regions.size(); i++)
        weights[i] = regions[i].level;
    if (used && !used->empty()) {
        // A region already cast from this sound (or another member of its
        // multichannel set) is kept only as a last resort.
        const std::string id = MultiMonoAssembly::SetIdentity(path);
        for (size_t i = 0; i < regions.size(); i++)
            for (const UsedSegment& seg : *used) {
                if (seg.identity != id)
                    continue;
                // Shared time in seconds, negative when the two are apart. Up to 30 ms in common
                // is tolerated.
                const float overlap = std::min(seg.offset + seg.length, regions[i].end) - std::max(seg.offset, regions[i].start);
                if (overlap > 0.03f) {
                    // The break makes this apply once per region however many segments overlap it:
                    // a level of 0.5 drops to 0.01. The weight stays above zero, so a file whose
                    // regions have all been used can still be cast.
                    weights[i] *= 0.02f;
                    break;
                }
            }
    }
    // The first region stands when it is the only one or when the weights sum to nothing; the seed
    // is not advanced then.
    size_t pick = 0;
    if (regions.size() >= 2) {
        double sum = 0.0;
        for (float w : weights)
            sum += w;
        if (sum > 0.0) {
            // Draw in proportion to weight. With weights 0.5, 0.3, 0.2 and a target of 0.6 the
            // running sum goes 0.5, 0.8 and stops at index 1.
            const double target = CastRandom(seed) * sum;
            double run = 0.0;
            for (size_t i = 0; i < weights.size(); i++) {
                run += weights[i];
                if (run >= target) {
                    pick = i;
                    break;
                }
            }
        }
    }
    const float a = regions[pick].start, b = regions[pick].end, span = b - a;
    float start = a, len;
    // A region at most 10 percent longer than H is played from its own start; only a longer one
    // has room worth placing a window in.
    if (span > 1.1f * H) {
        // Start 0.4 of the layer before the region's loudest point.
        const float q = RegionLoudestPoint(path, a, span);
        const float k = a + q - 0.4f * C;
        const float latest = std::max(a, b - H);
        // Keeps the window inside the region. With C 2, H 2.3, a region from 10 to 20 and its
        // loudest point 5 s in, k is 14.2 and latest 17.7, so the start is 14.2. A NaN point falls
        // back to the region start.
        start = (k < a || std::isnan(k)) ? a : std::min(latest, k);
        len = std::min(b - start, H);
    } else {
        len = std::min(H, span);
    }
    start = std::max(start, 0.0f);
    // Cut at the file's end first, then raised to 40 ms; the minimum wins over the file end.
    len = std::max(std::min(D - start, len), 0.04f);
    const float p = shape == ShapeType::Spot ? FindTransientOnset(path, start, len) : FindLoudestPoint(path, start, len);
    return Finish(path, start, len, LimitSync(p, len));
}

// Index of the first largest value (values below 0 count as 0 when floor0).
int FirstLargest(const float* v, bool floor0)
{
    int k = 0;
    float top = floor0 ? std::max(0.0f, v[0]) : v[0];
    for (int i = 1; i < kProfile; i++) {
        const float x = floor0 ? std::max(0.0f, v[i]) : v[i];
        // The strict comparison keeps the earliest of equal values.
        if (x > top) {
            top = x;
            k = i;
        }
    }
    return k;
}

// Pearson correlation of two contours, mapped from -1..1 to 0..1 so that it can be blended with
// the peak term of the score. Opposite contours give 0, unrelated ones 0.5. The variance test also
// prevents a division by zero.
double Correlation(const float* a, const float* b)
{
    double ma = 0.0, mb = 0.0;
    for (int i = 0; i < kProfile; i++) {
        ma += a[i];
        mb += b[i];
    }
    ma /= kProfile;
    mb /= kProfile;
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (int i = 0; i < kProfile; i++) {
        const double da = a[i] - ma, db = b[i] - mb;
        sab += da * db;
        saa += da * da;
        sbb += db * db;
    }
    if (saa < 1e-9 || sbb < 1e-9)
        return 0.5; // a flat side says nothing about the shape
    const double c = sab / std::sqrt(saa * sbb);
    const double v = (c + 1.0) / 2.0;
    return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
}

// Bloom and Contour: the start whose energy contour best matches the target;
// false when there is nothing to fit against.
bool FitContour(const AudioFileInfo& file, float C, float scale, const Curve* curve, float fallbackPeak,
                const float* profile, float& bestStart)
{
    const std::string& path = file.path;
    const float D = file.duration;
    float free = D - C;
    // Written as a negated comparison so that a NaN span is refused too.
    if ((!curve && !profile) || !(free > 0.01f))
        return false;
    float target[kProfile];
    if (profile) {
        std::copy(profile, profile + kProfile, target);
    } else {
        float top = -INFINITY;
        for (int i = 0; i < kProfile; i++) {
            // Samples the curve at the middle of 16 equal bins on its 0..255 axis: bin 0 reads
            // near 8, bin 15 near 247.
            target[i] = CurveAt(*curve, (i + 0.5f) / kProfile * 255.0f) * scale;
            top = std::max(top, target[i]);
        }
        // Scales the largest value to 1. Correlation ignores a positive factor, but its flatness
        // threshold does not, so a quiet curve would otherwise count as flat. A curve with nothing
        // above zero is left alone.
        if (top > 1e-8f)
            for (float& v : target)
                v /= top;
    }
    const std::vector<float> env = ComputeFileEnergy(path);
    if (env.empty())
        return false;
    const float V = std::min(D, kMaxEnergySeconds);
    // Keeps candidate windows within the first 300 s. For a 400 s file and a 10 s layer the free
    // span becomes 290 instead of 390.
    if (D > kMaxEnergySeconds)
        free = std::max(0.0f, kMaxEnergySeconds - C);
    bool anyAbove = false;
    for (float v : target)
        anyAbove |= v > -1.0f;
    // Wanted peak as a fraction of the window, taken at the bin's middle: bin 4 gives 4.5 / 16,
    // about 0.28.
    const float P = anyAbove ? ((float)FirstLargest(target, false) + 0.5f) / kProfile : fallbackPeak;
    const float w = profile ? 0.25f : 0.3f;
    auto score = [&](float t) -> double {
        float cand[kProfile];
        ExtractProfile(env, V, t, C, cand, kProfile);
        const double corr = Correlation(cand, target);
        const float Q = ((float)FirstLargest(cand, true) + 0.5f) / kProfile;
        // Peak distance and contour match, both 0..1. With w 0.3, peaks 0.25 apart and a
        // correlation of 0.8 the score is 0.3 * 0.75 + 0.7 * 0.8 = 0.785.
        return w * (1.0 - std::fabs(Q - P)) + (1.0 - w) * corr;
    };
    bestStart = SearchContourStart(free, score);
    return true;
}

} // namespace

float SearchContourStart(float free, const std::function<double(float start)>& score)
{
    // A span of 3 s gives 60 starts about 51 ms apart. The lower bound of 12 also keeps the
    // divisor n - 1 above zero.
    const int n = std::clamp(Num::ToI32(20.0f * free), 12, 240);
    const float step = free / (float)(n - 1);
    double best = -1.0;
    float bestT = 0.0f;
    for (int i = 0; i < n; i++) {
        const float t = (float)i * step;
        const double s = score(t);
        if (s > best) {
            best = s;
            bestT = t;
        }
    }
    // Probes at quarter steps between the grid points. The offsets count from the current best, so
    // a better probe moves the ones after it; clamping keeps them within the span.
    if (step > 0.01f)
        for (float off : {-0.75f, -0.5f, -0.25f, 0.25f, 0.5f, 0.75f}) {
            const float t = std::clamp(bestT + off * step, 0.0f, free);
            const double s = score(t);
            if (s > best) {
                best = s;
                bestT = t;
            }
        }
    return bestT;
}

SourceRegion ChooseSourceRegion(const AudioFileInfo& file, float length, ShapeType shape, float scale,
                                uint32_t& seed, const Curve* curve, float fallbackPeak,
                                const std::vector<UsedSegment>* usedSegments, const float* profile)
{
    const std::string& path = file.path;
    const float D = file.duration;
    const float C = length;
    const float tail = std::min(0.3f, 0.12f * C);

    // Nothing is drawn here, so the seed is left as it was.
    if (C >= D) {
        const float p = shape == ShapeType::Spot ? FindTransientOnset(path, 0.0f, D) : FindLoudestPoint(path, 0.0f, D);
        return Finish(path, 0.0f, D, p);
    }
    switch (shape) {
    case ShapeType::Fill: {
        const float o = CastRandom(seed) * (D - C);
        SourceRegion r;
        r.offset = o;
        r.length = C;
        r.syncPoint = 0.0f;
        r.fadeIn = AnalyzeOnset(path, o, C);
        // A fill has no sync point, so the decay analysis gets the middle of the stretch in its
        // place.
        r.fadeOut = AnalyzeDecay(path, o, C, 0.5f * C);
        return r;
    }
    case ShapeType::Bloom:
    case ShapeType::Contour: {
        float start = 0.0f;
        // The random start is drawn only when the fit fails, so a successful fit leaves the seed
        // untouched for later draws.
        if (!FitContour(file, C, scale, curve, fallbackPeak, profile, start))
            start = CastRandom(seed) * std::max(0.0f, D - C);
        // Adds a tail of 12 percent, at most 0.3 s, beyond the fitted window where the file has
        // room: a 2 s layer asks for 2.24 s.
        const float len = std::min(C + tail, D - start);
        return Finish(path, start, len, LimitSync(FindLoudestPoint(path, start, len), len));
    }
    default:
        return FromDetectedRegions(file, C, shape, seed, usedSegments);
    }
}
