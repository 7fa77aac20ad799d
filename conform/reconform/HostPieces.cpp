/*
 * Compares a host's rendered piece of audio with the clips on either side of it. OwnReference and
 * DeliveredReference lay a neighbour's file out under the piece, so that entry k of the vector
 * belongs to piece sample k; Verdict then counts matching signs, and MixTest fits both references
 * to the piece at once. An empty vector stands for no reference, and both tests then decline to
 * answer. FadeLength works instead from the ratio of piece to clip at shared timeline positions.
 * No state is kept between calls.
 */
#include "conform/reconform/HostPieces.h"

#include "platform/FloatOrder.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace HostPieces {

namespace {

// Brings full scale to 1.0, the scale of the mix thresholds: kMixMinEnergy over a block of 128
// samples is a mean square of 1e-9.
constexpr double kHpScale = 1.0 / 2147483648.0;

// Widened before the minus sign, because INT32_MIN has no positive counterpart in 32 bits.
int64_t HpMagnitude(int32_t v) { return v < 0 ? -(int64_t)v : (int64_t)v; }

} // namespace

std::vector<int32_t> OwnReference(int64_t pieceCount, int64_t piecePos, Audio file, int64_t filePos)
{
    std::vector<int32_t> ref;
    if (pieceCount <= 0 || file.count <= 0)
        return ref;
    // File index of piece sample k is k + shift; the part of the piece the
    // file covers is k in [max(0, -shift), min(pieceCount, count - shift)).
    const __int128 shift = (__int128)piecePos - filePos;
    // With a piece of 300 at 1000 and a file of 500 at 1200, shift is -200, lo 200 and hi 300, so
    // entries 200 to 299 take file samples 0 to 99.
    const __int128 lo = std::max<__int128>(0, -shift);
    const __int128 hi = std::min<__int128>(pieceCount, (__int128)file.count - shift);
    if (lo >= hi)
        return ref;
    ref.assign((size_t)pieceCount, 0);
    for (int64_t k = (int64_t)lo; k < (int64_t)hi; ++k)
        ref[(size_t)k] = file.data[(int64_t)(k + shift)];
    return ref;
}

bool LocatedUsable(const Located& at)
{
    return at.kind == 1 || at.kind == 3 || (at.kind == 2 && at.found && at.score >= 0.9);
}

std::vector<int32_t> DeliveredReference(int64_t pieceCount, int64_t piecePos, const Located& at, Audio delivered)
{
    std::vector<int32_t> ref;
    if (pieceCount <= 0 || delivered.count <= 0 || !LocatedUsable(at))
        return ref;
    bool any = false;
    std::vector<int32_t> out((size_t)pieceCount, 0);
    for (int64_t k = 0; k < pieceCount; ++k) {
        const __int128 t = (__int128)piecePos + k;
        __int128 idx;
        // Kind 1 needs one offset; kind 2 goes through the returned file's index, t -
        // returnedZero, and adds lag. Kind 3 runs backwards: with usedEnd 100, returnedZero 1000
        // and lag 50, t = 1099 reads index 50 and t = 1098 reads 51.
        if (at.kind == 1)
            idx = t - at.deliveredZero;
        else if (at.kind == 2)
            idx = (__int128)at.lag + t - at.returnedZero;
        else
            idx = (__int128)at.usedEnd + at.returnedZero + at.lag - t - 1;
        if (idx < 0 || idx >= delivered.count)
            continue;
        out[(size_t)k] = delivered.data[(int64_t)idx];
        any = true;
    }
    if (any)
        ref = std::move(out);
    return ref;
}

int Verdict(Audio piece, const std::vector<int32_t>& reference)
{
    if (reference.empty() || piece.count <= 0)
        return -1;
    const int64_t inside = std::min<int64_t>(piece.count, (int64_t)reference.size());
    bool audible = false;
    int64_t counted = 0, agreeing = 0;
    for (int64_t k = 0; k < piece.count; ++k) {
        const int32_t p = piece.data[k];
        if (p == 0)
            continue;
        // Set before the range check, so sound beyond the reference's end still keeps the piece
        // from passing as silent.
        audible = true;
        if (k >= inside)
            continue;
        const int32_t r = reference[(size_t)k];
        if (HpMagnitude(r) < kVerdictMinReference)
            continue;
        ++counted;
        if ((p > 0) == (r > 0))
            ++agreeing;
    }
    if (!audible)
        return 1;
    if (counted < kVerdictMinCounted)
        return -1;
    // Cross-multiplied to stay in integers: of 50 counted samples 49 must agree, since 4900 >=
    // 4900, while 48 give 4800.
    return agreeing * 100 >= counted * kVerdictAgreePercent ? 1 : 0;
}

Mix MixTest(Audio piece, const std::vector<int32_t>& before, const std::vector<int32_t>& after)
{
    Mix out;
    if (before.empty() || after.empty())
        return out;
    const int64_t n = std::min({piece.count, (int64_t)before.size(), (int64_t)after.size()});
    if (n < kMixBlock)
        return out;
    std::vector<double> scores;
    scores.reserve((size_t)(n / kMixBlock));
    for (int64_t b = 0; b + kMixBlock <= n; b += kMixBlock) {
        double yy = 0, x1x1 = 0, x2x2 = 0, x1x2 = 0, x1y = 0, x2y = 0;
        for (int64_t k = b; k < b + kMixBlock; ++k) {
            const double y = piece.data[k] * kHpScale;
            const double x1 = after[(size_t)k] * kHpScale;
            const double x2 = before[(size_t)k] * kHpScale;
            yy += y * y;
            x1x1 += x1 * x1;
            x2x2 += x2 * x2;
            x1x2 += x1 * x2;
            x1y += x1 * y;
            x2y += x2 * y;
        }
        if (yy < kMixMinEnergy)
            continue;
        double a1 = 0, a2 = 0;
        // Least squares for two gains through the 2 x 2 normal equations. The determinant nears
        // zero when the references are proportional or one is silent; a single gain is then
        // fitted, trying the before reference first.
        const double det = x1x1 * x2x2 - x1x2 * x1x2;
        if (det > kMixMinDeterminant || det < -kMixMinDeterminant) {
            a1 = (x1y * x2x2 - x2y * x1x2) / det;
            a2 = (x2y * x1x1 - x1y * x1x2) / det;
        } else if (x2x2 > kMixMinDeterminant) {
            a2 = x2y / x2x2;
        } else if (x1x1 > kMixMinDeterminant) {
            a1 = x1y / x1x1;
        } else {
            continue;
        }
        // Scored 0 rather than skipped, so a block that needs a clearly negative gain pulls the
        // median down.
        if (a1 < kMixNegativeGain || a2 < kMixNegativeGain) {
            scores.push_back(0.0);
            continue;
        }
        double residual = 0;
        for (int64_t k = b; k < b + kMixBlock; ++k) {
            const double e = piece.data[k] * kHpScale - a1 * (after[(size_t)k] * kHpScale) -
                             a2 * (before[(size_t)k] * kHpScale);
            residual += e * e;
        }
        scores.push_back(1.0 - std::max(residual, 0.0) / yy);
    }
    out.blocks = (int64_t)scores.size();
    if (scores.size() < 2)
        return out;
    std::sort(scores.begin(), scores.end(), [](double a, double b) { return Num::LessNanLast(a, b); });
    out.checked = true;
    out.median = scores[scores.size() / 2];
    out.isMix = out.median >= kMixMinScore;
    return out;
}

bool AudibleSpan(Audio piece, int64_t& first, int64_t& end)
{
    int64_t i = 0;
    while (i < piece.count && piece.data[i] == 0)
        ++i;
    // Also taken for an empty piece, leaving first and end untouched. Past this point a non-zero
    // sample exists, so the backward scan needs no bound.
    if (i == piece.count)
        return false;
    int64_t j = piece.count;
    while (piece.data[j - 1] == 0)
        --j;
    first = i;
    end = j;
    return true;
}

int64_t FadeLength(const std::vector<PieceAt>& pieces, Audio clip, int64_t clipPos, bool head, int64_t earliest,
                   int64_t latest)
{
    std::vector<std::pair<int64_t, double>> pairs;
    for (const PieceAt& p : pieces) {
        for (int64_t k = 0; k < p.audio.count; ++k) {
            const int32_t ps = p.audio.data[k];
            if (HpMagnitude(ps) < kFadeMinMagnitude)
                continue;
            const __int128 idx = (__int128)p.pos + k - clipPos;
            if (idx < 0 || idx >= clip.count)
                continue;
            const int32_t cs = clip.data[(int64_t)idx];
            if (HpMagnitude(cs) < kFadeMinMagnitude)
                continue;
            pairs.emplace_back(p.pos + k, (double)ps / (double)cs);
        }
    }
    if (pairs.empty())
        return 0;
    if (pairs.size() < kFadeMinPairs)
        return -1;
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first)
            return a.first < b.first;
        return Num::LessNanLast(a.second, b.second);
    });
    // The quarter of the pairs farthest from the fade, at most 128 of them, gives the settled gain
    // by its median: 32 pairs give m = 9, 508 or more give 128.
    const size_t m = std::min(pairs.size() / 4, kFadeMaxSettled) + 1;
    std::vector<double> settled;
    settled.reserve(m);
    for (size_t i = 0; i < m; ++i)
        settled.push_back(head ? pairs[pairs.size() - m + i].second : pairs[i].second);
    std::sort(settled.begin(), settled.end(), [](double a, double b) { return Num::LessNanLast(a, b); });
    const double g = settled[m / 2];
    // Written as a negation so that NaN is refused along with zero and negative gains.
    if (!(g > 0.0))
        return -1;
    const double below = kFadeSettledFraction * g;
    if (head) {
        // The fade-in ends one past the last sample below the limit: with earliest 1000 and that
        // sample at 1479 the length is 480.
        for (size_t i = pairs.size(); i-- > 0;) {
            if (pairs[i].second < below)
                return std::max<int64_t>(pairs[i].first + 1 - earliest, 0);
        }
        return 0;
    }
    // The fade-out starts at the first sample below the limit: with latest 5000 and that sample at
    // 4760 the length is 240.
    for (const auto& pr : pairs) {
        if (pr.second < below)
            return std::max<int64_t>(latest - pr.first, 0);
    }
    return 0;
}

const char* VerdictText(int verdict, bool hasNeighbour)
{
    if (!hasNeighbour)
        return "no clip";
    if (verdict == 1)
        return "same audio";
    if (verdict == 0)
        return "different audio";
    return "cannot tell";
}

std::string KeptLine(const std::string& clipName, double startSeconds, const std::string& trackName,
                     const char* before, const char* after, int mix)
{
    const char* suffix = mix == 1 ? "; not a mix of the two" : mix == 2 ? "; a mix cannot be checked" : "";
    // snprintf cuts a line longer than 479 characters and still terminates it.
    char buf[480];
    std::snprintf(buf, sizeof buf, "kept \"%s\" at %.4f s on \"%s\" as a clip - the clip before it: %s; after it: %s%s",
                  clipName.c_str(), startSeconds, trackName.c_str(), before, after, suffix);
    return buf;
}

std::string NotCoveredLine(const std::string& clipName)
{
    return "kept the host pieces of \"" + clipName + "\" as clips - its essence does not cover them";
}

} // namespace HostPieces
