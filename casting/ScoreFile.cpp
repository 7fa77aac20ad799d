/*
 * Rates how well a sound file suits a request, as one float made from keywords, weight, spectrum,
 * length, intensity, shape and tone. The request is folded once into a ScoreQuery and each file
 * into a ScoreFields; together they give WeightTerms, from which the final score is built. The
 * same arithmetic runs for one file, four or eight at a time and must give the same bits, so a
 * formula changed here has to change in the lane code as well. The eight-wide entry points pick
 * their path by one atomic flag and otherwise work as two fours.
 */
#include "casting/ScoreFile.h"

#include "casting/CastMath.h"
#include "library/AudioFileInfo.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif


// Positions of the five bands on the same 0 to 1 scale as the weight, which lets a wanted weight
// be turned into wanted band shares.
static const float kBandCentres[5] = {0.1f, 0.3f, 0.5f, 0.7f, 0.9f};

// One body for full records and compact copies, so both give the same bits.
template <class Record>
static float ToneOfRecord(const Record& f)
{
    // Runs from tonal (low) to noisy (high). Harmonicity 1 with a confident pitch and no flatness
    // or zero crossings gives 0.5 - 0.35 - 0.1 = 0.05; flatness 1 and zero crossings 1 with no
    // harmonicity give 0.95.
    return CastClamp01(0.5f - 0.35f * f.harmonicity + 0.3f * f.flatness + 0.15f * CastClamp01(f.zeroCross) -
                   (f.pitchConfidence > 0.5f ? 0.1f : 0.0f));
}

float ToneOf(const AudioFileInfo& f)
{
    return ToneOfRecord(f);
}

// Works out every part of the score that depends on the file alone, so that one copy can serve
// many queries. Ranks come from the calibration passed in, so copies made with different
// calibrations are not comparable.
ScoreFields ScoreFieldsOf(const AudioFileInfo& f, const CharCalibration& cal)
{
    ScoreFields s;
    s.weight = f.weight;
    float sum = 0.0f;
    for (int j = 0; j < 5; j++) {
        s.bandEnergy[j] = f.bandEnergy[j];
        sum += f.bandEnergy[j];
    }
    // A nearly silent file has no usable spectrum and gets even shares of 0.2 instead of a
    // division by almost zero.
    for (int j = 0; j < 5; j++)
        s.share[j] = sum > 0.01f ? f.bandEnergy[j] / sum : 0.2f;
    s.duration = f.duration;

    // With a calibration, the crest is ranked against its table; without one, 18 dB counts as
    // full, so 9 dB gives 0.5.
    const float Q = cal.valid ? CalibrationRank(cal.crest, cal.crestIndex, f.crestDb) : CastClamp01(f.crestDb / 18.0f);
    // An attack time of zero or less keeps U at 1, the value of the slowest attack. Otherwise the
    // rank needs the calibration's separate attack flag, and the fallback reaches 1 at 0.2.
    float U = 1.0f;
    if (f.attackTime > 0.0f)
        U = (cal.valid && cal.attackValid) ? CalibrationRank(cal.attack, cal.attackIndex, f.attackTime)
                                           : CastClamp01(5.0f * f.attackTime);
    const float V = cal.valid ? CalibrationRank(cal.flux, cal.fluxIndex, f.flux) : CastClamp01(2.5f * f.flux);
    // `high` favours strong crest, quick attack and high flux, `low` the opposite plus energy
    // centred in time. The factors of each sum to 1, so they can be blended by intensity without
    // changing scale.
    s.high = 0.4f * Q + 0.3f * (1.0f - U) + 0.3f * V;
    s.low = 0.4f * (1.0f - Q) + 0.2f * U + 0.2f * (1.0f - V) + 0.2f * (1.0f - 2.0f * std::fabs(f.timeCentroid - 0.5f));
    s.tone = ToneOfRecord(f);

    // Not clamped, so off-centre energy costs points: a centroid of 0.5 gives 1, while 0 or 1
    // gives -0.5.
    const float e = 1.0f - 3.0f * std::fabs(f.timeCentroid - 0.5f);
    s.spotAttack = 5.0f * CastClamp01(1.0f - 3.0f * f.attackTime);
    s.bloom = 5.0f * CastClamp01(2.0f * f.zeroCross) + 5.0f * CastClamp01(1.0f - f.crestDb / 20.0f) + 5.0f * e;
    // The four parts stay separate because the score adds them one by one; summing them here first
    // could round differently.
    s.fill[0] = 3.0f * CastClamp01(1.0f - f.crestDb / 20.0f);
    s.fill[1] = 3.0f * CastClamp01(1.0f - 3.0f * f.flux);
    s.fill[2] = 2.0f * CastClamp01(2.0f * f.zeroCross);
    s.fill[3] = 2.0f * e;
    s.scatter = 10.0f * CastClamp01(2.0f * f.flux) + 5.0f * CastClamp01(f.crestDb / 15.0f);
    s.silent = IsDigitalSilence(f);
    return s;
}

// Does the work that is the same for every file, so one query should be built per request and
// reused over the files.
ScoreQuery MakeScoreQuery(float weightTarget, float duration, ShapeType shape, const std::vector<KeywordToken>& tokens,
                          float intensity, const float* profile, float toneTarget, int chosen)
{
    ScoreQuery q;
    q.weightTarget = weightTarget;
    q.duration = duration;
    q.shape = shape;
    // Held by pointer, so the caller's token list must outlive the query and stay unchanged while
    // it is in use.
    q.tokens = &tokens;
    q.intensity = intensity;
    if (profile) {
        q.hasProfile = true;
        std::copy(profile, profile + 5, q.profile);
    }
    q.toneTarget = toneTarget;
    q.chosen = chosen;

    for (const KeywordToken& t : tokens)
        if (t.kind != 2 && IsLongToken(t))
            q.positiveWords = true;
    // Once there are words to match, closeness in weight counts for less (30 points instead of 50)
    // and a poor match is cut less hard (down to 0.1 instead of 0.01).
    q.kw = q.positiveWords ? 30.0f : 50.0f;
    q.floor = q.positiveWords ? 0.1f : 0.01f;
    q.hasTarget = weightTarget >= 0.0f;
    // Maps a target of 0 to 1 onto 0.1 to 0.9, the span of the band centres. A negative target
    // means none; the shares are then built around 0.5.
    q.centre = 0.8f * weightTarget + 0.1f;
    const float r = q.hasTarget ? q.centre : 0.5f;
    float g = 0.0f;
    for (int j = 0; j < 5; j++) {
        const float d = kBandCentres[j] - r;
        // A bell around r with a floor of 0.03, so no band is wanted at zero. For r = 0.5 the raw
        // values are about 0.105, 0.541, 1, 0.541, 0.105, which the next loop scales to shares of
        // 0.046, 0.236, 0.436, 0.236, 0.046.
        q.target[j] = 0.97f * std::exp(-16.0f * d * d) + 0.03f;
        g += q.target[j];
    }
    for (int j = 0; j < 5; j++) {
        q.target[j] /= g;
        q.targetMax = std::max(q.targetMax, q.target[j]);
    }
    if (q.hasProfile) {
        float pm = 0.0f;
        for (int j = 0; j < 5; j++)
            pm = std::max(pm, q.profile[j]);
        // A profile whose peak is 0.01 or less counts as empty; this also keeps the division by pm
        // below away from zero.
        q.hasFill = pm > 0.01f;
        for (int j = 0; q.hasFill && j < 5; j++) {
            const float u = (!q.hasTarget || q.targetMax < 0.0001f) ? 1.0f : q.target[j] / q.targetMax;
            const float qj = q.profile[j] / pm;
            // Bands the profile leaves empty keep full value for filling, its peak band keeps
            // none.
            q.fillKeep[j] = 1.0f - CastClamp01(qj);
            q.fillU[j] = u;
            q.clashes[j] = qj > 0.5f;
            // Clashing starts above half the profile's peak and grows as a square: 0.75 of the
            // peak gives 0.25, the peak itself gives 1.
            q.clashSq[j] = (2.0f * (qj - 0.5f)) * (2.0f * (qj - 0.5f));
            // The band the target wants most has its clash cut to 0.3; less wanted bands are
            // charged closer to full.
            q.clashV[j] = q.hasTarget ? 1.0f - 0.7f * u : 1.0f;
        }
    }
    // Loaded once per query, so all files that ScoreFileFor folds for this query are ranked by the
    // same calibration.
    q.calib = g_charCalib.Load();
    return q;
}

// Queries with equal keys get equal WeightTerms for the same file, so terms may be reused between
// them. If WeightTermsOf starts to read another query field, that field has to enter the key too.
uint64_t ScoreTermsKey(const ScoreQuery& q)
{
    // The wanted band shares follow from the centre (or its absence).
    uint32_t centre = 0;
    // Without a target the centre stays 0 here, since different negative targets all lead to the
    // same shares and should share a key.
    if (q.hasTarget)
        std::memcpy(&centre, &q.centre, sizeof(centre));
    // The centre's float bits sit above the low byte and three flags below them. A query with
    // neither target nor tokens has the key 4.
    return ((uint64_t)centre << 8) | (q.hasTarget ? 1u : 0u) | (q.positiveWords ? 2u : 0u) |
           (q.tokens->empty() ? 4u : 0u);
}

WeightTerms WeightTermsOf(const ScoreQuery& q, const ScoreFields& file)
{
    WeightTerms w;
    // Distance to the wanted weight first: without positive words a far file
    // is out before any spectral work.
    float J = 0.0f;
    if (q.hasTarget) {
        J = std::fabs(file.weight - q.centre);
        // With a centre of 0.5, a file of weight 0.95 is 0.45 away and drops out. ScoreFileFor
        // repeats this test before folding, so the two limits must stay equal.
        if (!q.positiveWords && J > 0.4f) {
            w.out = true;
            return w;
        }
        // Words make the fall-off gentler: at a distance of 0.2, K is about 0.55 with them and
        // 0.45 without.
        w.K = std::exp((q.positiveWords ? -3.0f : -4.0f) * J);
    }

    const float* t = q.target;
    // Differences in the lowest and highest band count most, in the middle band least.
    static const float kBandW[5] = {1.4f, 0.8f, 0.6f, 1.0f, 1.4f};
    float dist = 0.0f;
    for (int j = 0; j < 5; j++) {
        const float f = file.share[j];
        dist += kBandW[j] * (f - t[j]) * (f - t[j]);
    }
    // An exact spectral match gives 1, and S falls towards 0 as the weighted distance grows.
    w.S = std::exp(-2.5f * std::sqrt(dist));
    if (q.hasTarget) {
        // The geometric mean of S and K, so a poor value in either pulls R down. R and E are set
        // for queries with a target, the case in which the score reads them.
        w.R = std::sqrt(std::max(w.S, 0.0f) * std::max(w.K, 0.0f));
        if (!q.tokens->empty())
            w.E = std::exp(-2.5f * J);
    }
    return w;
}

#if defined(__SSE2__)
// std::exp of four floats in lanes. Each lane does the C library's own steps
// for a float exponential (in double: a scaled argument split into a table
// index and a remainder, a cubic, the table's power of two), operation by
// operation and without fused multiply-adds, so it gives the same bits as
// std::exp. The library has two builds of those steps, with and without
// fused multiply-adds; over every float from -60 to 30 they agree with each
// other and with these lanes (checked over all of them), so the bits are the
// same on machines with and without them. Scores pass arguments from about
// -10 to 0; a lane outside -60..30, or not a number, takes std::exp.
static const uint64_t kExpTable[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};

// Splits x into k / 32 powers of two plus a remainder. For x = -1, z is about -46.17, so k = -46,
// r is about -0.17 and the table index is 18.
static inline __attribute__((always_inline)) __m128d ScoreExpPair(__m128d xd)
{
    const __m128d shift = _mm_set1_pd(0x1.8p+52);
    const __m128d z = _mm_mul_pd(_mm_set1_pd(0x1.71547652b82fep+5), xd);
    // Adding 1.5 * 2^52 rounds z to a whole number and leaves k in the low bits of the double;
    // subtracting it again gives k as a double. Compiler options that reorder floating-point maths
    // would break this.
    __m128d kd = _mm_add_pd(z, shift);
    const __m128i ki = _mm_castpd_si128(kd);
    kd = _mm_sub_pd(kd, shift);
    const __m128d r = _mm_sub_pd(z, kd);
    const uint64_t k0 = (uint64_t)_mm_cvtsi128_si64(ki), k1 = (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(ki, ki));
    __m128i t = _mm_set_epi64x((long long)kExpTable[k1 % 32], (long long)kExpTable[k0 % 32]);
    // The shift by 47 lines the bits of k above its low five up with the exponent field at bit 52,
    // so an integer add scales by a whole power of two. The bits of the rounding constant fall off
    // the top.
    t = _mm_add_epi64(t, _mm_slli_epi64(ki, 47));
    const __m128d s = _mm_castsi128_pd(t);
    const __m128d c = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(0x1.c6af84b912394p-20), r), _mm_set1_pd(0x1.ebfce50fac4f3p-13));
    const __m128d r2 = _mm_mul_pd(r, r);
    // The order of these products and sums is part of the result: another grouping of the cubic
    // can change the last bit.
    __m128d y = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(0x1.62e42ff0c52d6p-6), r), _mm_set1_pd(1.0));
    y = _mm_add_pd(_mm_mul_pd(c, r2), y);
    return _mm_mul_pd(y, s);
}

static inline __attribute__((always_inline)) __m128 ScoreExpLanes(__m128 x)
{
    // Comparisons with NaN are false, so NaN lanes count as outside and reach std::exp along with
    // the out-of-range ones.
    const __m128 inside = _mm_and_ps(_mm_cmpge_ps(x, _mm_set1_ps(-60.0f)), _mm_cmple_ps(x, _mm_set1_ps(30.0f)));
    const __m128d lo = ScoreExpPair(_mm_cvtps_pd(x));
    // The doubles hold two lanes per register, so the upper pair is moved down and run separately.
    const __m128d hi = ScoreExpPair(_mm_cvtps_pd(_mm_movehl_ps(x, x)));
    __m128 y = _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
    const int ok = _mm_movemask_ps(inside);
    // 15 means all four lanes were in range. Otherwise the lanes that were not are replaced one by
    // one and the others keep their values.
    if (ok != 15) {
        alignas(16) float xs[4], ys[4];
        _mm_store_ps(xs, x);
        _mm_store_ps(ys, y);
        for (int l = 0; l < 4; l++)
            if (!((ok >> l) & 1))
                ys[l] = std::exp(xs[l]);
        y = _mm_load_ps(ys);
    }
    return y;
}

void ScoreExp4(const float x[4], float out[4])
{
    _mm_storeu_ps(out, ScoreExpLanes(_mm_loadu_ps(x)));
}

#else
void ScoreExp4(const float x[4], float out[4])
{
    for (int l = 0; l < 4; l++)
        out[l] = std::exp(x[l]);
}
#endif

// The score past the keywords, kwScore the file's keyword value (0 without
// tokens).
static float ScoreAfterWords(const ScoreQuery& q, const ScoreFields& file, float kwScore, const WeightTerms& w)
{
    const std::vector<KeywordToken>& tokens = *q.tokens;
    // An `out` file scores 0 before K and S are read, as WeightTermsOf returns early without
    // setting them.
    if (w.out)
        return 0.0f;
    const float K = w.K, S = w.S;

    float score, Sp = 1.0f, G = 1.0f;
    if (q.hasTarget) {
        // The three factors sum to 1, so a perfect match earns all of q.kw. With S = 0.5, K = 0.8
        // and no words it is 50 * 0.54 = 27 points.
        score = kwScore + q.kw * (0.5f * S * K + 0.3f * K + 0.2f * S);
        Sp = S;
        // Squaring K makes the fill and tone points fade faster with weight distance than the main
        // part. Without a target, Sp and G stay 1 and nothing fades.
        G = K * K;
    } else {
        score = kwScore;
    }

    // A file whose spectrum is far from the wanted one neither gains by filling gaps nor pays for
    // clashes.
    if (q.hasFill && Sp > 0.1f) {
        static const float kClash[5] = {1.5f, 0.8f, 0.6f, 1.2f, 1.5f};
        float fill = 0.0f, clash = 0.0f;
        for (int j = 0; j < 5; j++) {
            fill += file.bandEnergy[j] * q.fillKeep[j] * q.fillU[j];
            if (q.clashes[j])
                clash += q.clashSq[j] * file.bandEnergy[j] * kClash[j] * q.clashV[j];
        }
        // Filling adds up to 15 and clashing takes up to 10; the result is held at 1 or more, so a
        // clash alone cannot bring the score to zero.
        score = std::max(1.0f, score + 15.0f * Sp * G * CastClamp01(2.0f * fill) - 10.0f * Sp * G * CastClamp01(clash));
    }

    const float L = file.duration;
    const float D = q.duration;
    if (L >= D) {
        // Full points up to twice the asked length, then less: for a length of 2, a file of 4 gets
        // 15 and one of 8 gets 7.5.
        score += 15.0f * CastClamp01(2.0f * D / L);
    } else {
        const float x = L / D;
        score += 7.5f * x;
        // Bloom and Contour suffer from files that are too short: at half the length the score
        // gathered so far is halved. The points added further down are not scaled, so this step
        // cannot be moved freely.
        if ((q.shape == ShapeType::Bloom || q.shape == ShapeType::Contour) && x < 0.85f)
            score *= x;
    }

    const float a = CastClamp01(q.intensity);
    // Worth up to 22 points, sliding from the `low` value at intensity 0 to the `high` value at 1.
    score += 22.0f * (a * file.high + (1.0f - a) * file.low);

    switch (q.shape) {
    case ShapeType::Spot:
        if (D > 0.0f && L >= 0.8f * D)
            score += 10.0f * (1.0f - 2.0f * std::fabs(std::min(2.0f * D, L) / (2.0f * D) - 0.5f));
        score += file.spotAttack;
        break;
    case ShapeType::Bloom:
    case ShapeType::Contour:
        score += file.bloom;
        break;
    case ShapeType::Fill:
        // The divisor is at least 1, so a zero duration is harmless and requests below 1 are
        // measured against 1.
        score += 5.0f * CastClamp01(L / std::max(1.0f, D)) + file.fill[0] + file.fill[1] + file.fill[2] + file.fill[3];
        break;
    case ShapeType::Scatter:
        score += file.scatter;
        break;
    case ShapeType::Clip:
    case ShapeType::Bed:
        score += 7.5f;
        break;
    }

    // Rewards contrast with the tone target once something has been chosen: full points from a
    // difference of 0.5. From the second choice on, a difference below 0.15 also costs 30 percent
    // of the score.
    if (q.toneTarget >= 0.0f && q.chosen >= 1) {
        const float d = std::fabs(file.tone - q.toneTarget);
        score += 12.0f * G * CastClamp01(2.0f * d);
        if (d < 0.15f && q.chosen >= 2)
            score *= 0.7f;
    }

    if (!q.hasTarget)
        return score;
    // Scales the whole score by closeness, between the floor and 1: without words, R = 0.5 gives
    // 0.01 + 0.99 * 0.5 = 0.505. With tokens, E caps it, so strong keywords cannot carry a file
    // far from the wanted weight; at a distance of 0.4 the cap is about 0.37.
    float m = q.floor + (1.0f - q.floor) * w.R;
    if (!tokens.empty())
        m = std::min(m, w.E);
    return score * m;
}

// Scores from the full record. A null kwValue means the keyword value is worked out here from the
// file's texts; a negative one, given or computed, rules the file out.
float ScoreFileFor(const ScoreQuery& q, const AudioFileInfo& file, const float* kwValue)
{
    const std::vector<KeywordToken>& tokens = *q.tokens;
    float kwScore = 0.0f;
    if (!tokens.empty()) {
        if (kwValue) {
            if (*kwValue < 0.0f)
                return 0.0f;
            kwScore = *kwValue;
        } else {
            kwScore = KeywordValue(KeywordFields{file.name, file.path, file.description, file.keywords}, tokens);
            if (kwScore < 0.0f)
                return 0.0f;
        }
        // When there are words to find, a value below 0.01 counts as no match and the file is
        // dropped.
        if (q.positiveWords && kwScore < 0.01f)
            return 0.0f;
    }
    // A file far from the wanted weight is out before its values are folded.
    if (q.hasTarget && !q.positiveWords && std::fabs(file.weight - q.centre) > 0.4f)
        return 0.0f;
    const ScoreFields fields = ScoreFieldsOf(file, *q.calib);
    return ScoreAfterWords(q, fields, kwScore, WeightTermsOf(q, fields));
}

// The keyword part of a score from the word index's value: false when the
// words rule the file out.
static bool ScoreFieldsKeywordPart(const ScoreQuery& q, float kwValue, float* kwScore)
{
    *kwScore = 0.0f;
    // Without tokens the incoming value is ignored, even a negative one. The other rules match
    // those in ScoreFileFor, so both routes reject the same files.
    if (q.tokens->empty())
        return true;
    if (kwValue < 0.0f)
        return false;
    *kwScore = kwValue;
    return !(q.positiveWords && kwValue < 0.01f);
}

float ScoreFieldsFor(const ScoreQuery& q, const ScoreFields& file, float kwValue)
{
    float kwScore;
    if (!ScoreFieldsKeywordPart(q, kwValue, &kwScore))
        return 0.0f;
    return ScoreAfterWords(q, file, kwScore, WeightTermsOf(q, file));
}

// Takes terms worked out earlier. They must belong to this same file and to a query with the same
// ScoreTermsKey, since nothing here checks it.
float ScoreFieldsFor(const ScoreQuery& q, const ScoreFields& file, float kwValue, const WeightTerms& terms)
{
    float kwScore;
    if (!ScoreFieldsKeywordPart(q, kwValue, &kwScore))
        return 0.0f;
    return ScoreAfterWords(q, file, kwScore, terms);
}

// Columns are read from a copy by float index, so moving or adding a field in ScoreFields without
// ScoreColumn would silently mix up values. `silent` must directly follow the last float.
static_assert(offsetof(ScoreFields, share) == ScoreColumn::Share * sizeof(float) &&
                  offsetof(ScoreFields, duration) == ScoreColumn::Duration * sizeof(float) &&
                  offsetof(ScoreFields, tone) == ScoreColumn::Tone * sizeof(float) &&
                  offsetof(ScoreFields, fill) == ScoreColumn::Fill * sizeof(float) &&
                  offsetof(ScoreFields, silent) == ScoreColumn::Count * sizeof(float),
              "the columns are the copy's floats in order");

// Column c of a copy (its floats in column order).
static inline float ScoreColumnOf(const ScoreFields* f, int c)
{
    float v;
    // Copies the bytes instead of casting the struct to a float array, which would break the
    // aliasing rules.
    std::memcpy(&v, (const char*)f + (size_t)c * sizeof(float), sizeof(v));
    return v;
}

void ScoreColumnsPut(float* cols, size_t k, const ScoreFields& f)
{
    for (int c = 0; c < ScoreColumn::Count; c++)
        cols[ScoreColumnAt(k, c)] = ScoreColumnOf(&f, c);
}

#if defined(__SSE2__)
// ScoreLanes.inc is written in terms of these macros and included once per lane width, each time
// in its own namespace. The undef include afterwards clears the names for the next set.
#define LANES_N 4
#define LANES_TARGET
#define LANES_SET(x) _mm_set1_ps(x)
#define LANES_ZERO() _mm_setzero_ps()
#define LANES_ADD(a, b) _mm_add_ps(a, b)
#define LANES_SUB(a, b) _mm_sub_ps(a, b)
#define LANES_MUL(a, b) _mm_mul_ps(a, b)
#define LANES_DIV(a, b) _mm_div_ps(a, b)
#define LANES_SQRT(a) _mm_sqrt_ps(a)
// The instruction returns its second operand when either is NaN, so the order of a and b matters
// for matching results.
#define LANES_MIN(a, b) _mm_min_ps(a, b)
#define LANES_MAX(a, b) _mm_max_ps(a, b)
#define LANES_AND(a, b) _mm_and_ps(a, b)
// Inverts the first operand, not the second: (~a) & b.
#define LANES_ANDNOT(a, b) _mm_andnot_ps(a, b)
#define LANES_OR(a, b) _mm_or_ps(a, b)
// Clears the sign bit, which is how a float's absolute value is taken without a branch.
#define LANES_ABS(a) _mm_and_ps(a, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)))
#define LANES_GT(a, b) _mm_cmpgt_ps(a, b)
#define LANES_GE(a, b) _mm_cmpge_ps(a, b)
#define LANES_LT(a, b) _mm_cmplt_ps(a, b)
#define LANES_MOVEMASK(a) _mm_movemask_ps(a)
#define LANES_EXP(a) ScoreExpLanes(a)
#define LANES_FIELD(p, m) _mm_setr_ps(p[0]->m, p[1]->m, p[2]->m, p[3]->m)
#define LANES_GATHER(p, c) _mm_setr_ps(ScoreColumnOf(p[0], c), ScoreColumnOf(p[1], c), ScoreColumnOf(p[2], c), ScoreColumnOf(p[3], c))
#define LANES_LOADU(p) _mm_loadu_ps(p)
#define LANES_INLINE inline __attribute__((always_inline))
// The aligned load and store need a 16-byte aligned address and fault on others; LANES_LOADU and
// LANES_STOREU take any.
#define LANES_LOADMASK(p) _mm_castsi128_ps(_mm_load_si128((const __m128i*)(p)))
#define LANES_STORE(p, v) _mm_store_ps(p, v)
#define LANES_STOREU(p, v) _mm_storeu_ps(p, v)
namespace ScoreLanes4 {
using LanesF = __m128;
#include "casting/ScoreLanes.inc"
} // namespace ScoreLanes4
#include "casting/ScoreLanesUndef.inc"

void WeightTermsOf4(const ScoreQuery& q, const ScoreFields* const files[4], WeightTerms out[4])
{
    ScoreLanes4::Terms(q, files, out);
}

void ScoreFieldsFor4(const ScoreQuery& q, const ScoreFields* const files[4], const float kwValue[4],
                     const WeightTerms* const terms[4], float out[4])
{
    ScoreLanes4::Scores(q, files, kwValue, terms, out);
}

static void ScoreColumnsFor4(const ScoreQuery& q, const float* cols, const float* kwValue, size_t n, float* out,
                             float* kept, uint8_t* keptOut, bool known)
{
    ScoreLanes4::ColumnScores(q, cols, kwValue, n, out, kept, keptOut, known);
}
#else
void WeightTermsOf4(const ScoreQuery& q, const ScoreFields* const files[4], WeightTerms out[4])
{
    for (int l = 0; l < 4; l++)
        out[l] = WeightTermsOf(q, *files[l]);
}

void ScoreFieldsFor4(const ScoreQuery& q, const ScoreFields* const files[4], const float kwValue[4],
                     const WeightTerms* const terms[4], float out[4])
{
    for (int l = 0; l < 4; l++)
        out[l] = ScoreFieldsFor(q, *files[l], kwValue[l], *terms[l]);
}

// One file of the columns back as a copy.
static ScoreFields ScoreColumnsGet(const float* cols, size_t k)
{
    // `silent` is not one of the columns and is not restored; the scoring code here does not read
    // it.
    ScoreFields f;
    for (int c = 0; c < ScoreColumn::Count; c++)
        std::memcpy((char*)&f + (size_t)c * sizeof(float), &cols[ScoreColumnAt(k, c)], sizeof(float));
    return f;
}

// Without lanes the terms are worked out afresh for each file, so the kept buffers and the `known`
// flag are neither read nor written.
static void ScoreColumnsFor4(const ScoreQuery& q, const float* cols, const float* kwValue, size_t n, float* out,
                             float*, uint8_t*, bool)
{
    for (size_t k = 0; k < n; k++)
        out[k] = ScoreFieldsFor(q, ScoreColumnsGet(cols, k), kwValue[k]);
}
#endif

#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
// Set where the compiler can build single functions for AVX2 and ask the processor about it, so
// the rest of the program needs no AVX2.
#define TW_SCORE_EIGHT_LANES 1
// The eight-lane forms below: plain AVX2 (no fused multiply-adds), each lane
// the four-lane forms' operations in the same order, so the same bits.
#define SCORE_TARGET __attribute__((target("avx2")))
#define SCORE_SET8(x) _mm256_set1_ps(x)
#define SCORE_FIELD8(p, m) _mm256_setr_ps(p[0]->m, p[1]->m, p[2]->m, p[3]->m, p[4]->m, p[5]->m, p[6]->m, p[7]->m)

SCORE_TARGET static inline __attribute__((always_inline)) __m256d ScoreExpQuad(__m256d xd)
{
    const __m256d shift = _mm256_set1_pd(0x1.8p+52);
    const __m256d z = _mm256_mul_pd(_mm256_set1_pd(0x1.71547652b82fep+5), xd);
    __m256d kd = _mm256_add_pd(z, shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    const __m256d r = _mm256_sub_pd(z, kd);
    // The four table indices pass through memory, and the lookups are then done one by one in lane
    // order.
    alignas(32) uint64_t kk[4];
    _mm256_store_si256((__m256i*)kk, ki);
    __m256i t = _mm256_setr_epi64x((long long)kExpTable[kk[0] % 32], (long long)kExpTable[kk[1] % 32],
                                   (long long)kExpTable[kk[2] % 32], (long long)kExpTable[kk[3] % 32]);
    t = _mm256_add_epi64(t, _mm256_slli_epi64(ki, 47));
    const __m256d s = _mm256_castsi256_pd(t);
    const __m256d c = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(0x1.c6af84b912394p-20), r), _mm256_set1_pd(0x1.ebfce50fac4f3p-13));
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d y = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(0x1.62e42ff0c52d6p-6), r), _mm256_set1_pd(1.0));
    y = _mm256_add_pd(_mm256_mul_pd(c, r2), y);
    return _mm256_mul_pd(y, s);
}

SCORE_TARGET static inline __attribute__((always_inline)) __m256 ScoreExpLanes8(__m256 x)
{
    // The ordered comparisons are false for NaN, as in the four-lane form, so the same lanes go to
    // std::exp.
    const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(x, SCORE_SET8(-60.0f), _CMP_GE_OQ), _mm256_cmp_ps(x, SCORE_SET8(30.0f), _CMP_LE_OQ));
    const __m256d lo = ScoreExpQuad(_mm256_cvtps_pd(_mm256_castps256_ps128(x)));
    const __m256d hi = ScoreExpQuad(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)));
    __m256 y = _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
    const int ok = _mm256_movemask_ps(inside);
    if (ok != 255) {
        alignas(32) float xs[8], ys[8];
        _mm256_store_ps(xs, x);
        _mm256_store_ps(ys, y);
        for (int l = 0; l < 8; l++)
            if (!((ok >> l) & 1))
                ys[l] = std::exp(xs[l]);
        y = _mm256_load_ps(ys);
    }
    return y;
}

// Eight copies' floats into the columns, eight rows at a time turned into
// eight columns in registers: three blocks of eight floats (the last block
// overlaps the second, to stay inside the copy).
SCORE_TARGET static void ScoreColumnsPut8Wide(float* cols, size_t k, const ScoreFields* const f[8])
{
    // These blocks cover up to 24 columns; with more, some between the second and last block would
    // be missed and a further block would be needed. Columns in the overlap are written twice with
    // the same values.
    static const int kFirst[3] = {0, 8, ScoreColumn::Count - 8};
    for (int b = 0; b < 3; b++) {
        const int c0 = kFirst[b];
        __m256 r[8];
        for (int l = 0; l < 8; l++)
            r[l] = _mm256_loadu_ps((const float*)(const void*)f[l] + c0);
        const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
        const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
        const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
        const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
        // 0x44 joins the lower pairs of two registers and 0xEE the upper pairs, so each half of u0
        // to u7 then holds one column for four files.
        const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
        const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
        // Each column's eight values are stored side by side and the next column starts 8 floats
        // on, so k must be the first file of a group of eight.
        float* at = cols + ScoreColumnAt(k, c0);
        _mm256_storeu_ps(at, _mm256_permute2f128_ps(u0, u4, 0x20));
        _mm256_storeu_ps(at + 8, _mm256_permute2f128_ps(u1, u5, 0x20));
        _mm256_storeu_ps(at + 16, _mm256_permute2f128_ps(u2, u6, 0x20));
        _mm256_storeu_ps(at + 24, _mm256_permute2f128_ps(u3, u7, 0x20));
        // The low halves gave the block's first four columns; 0x31 picks the high halves, which
        // hold the other four.
        _mm256_storeu_ps(at + 32, _mm256_permute2f128_ps(u0, u4, 0x31));
        _mm256_storeu_ps(at + 40, _mm256_permute2f128_ps(u1, u5, 0x31));
        _mm256_storeu_ps(at + 48, _mm256_permute2f128_ps(u2, u6, 0x31));
        _mm256_storeu_ps(at + 56, _mm256_permute2f128_ps(u3, u7, 0x31));
    }
}

SCORE_TARGET static void ScoreExp8Wide(const float x[8], float out[8])
{
    _mm256_storeu_ps(out, ScoreExpLanes8(_mm256_loadu_ps(x)));
}

#define LANES_N 8
#define LANES_TARGET SCORE_TARGET
#define LANES_SET(x) _mm256_set1_ps(x)
#define LANES_ZERO() _mm256_setzero_ps()
#define LANES_ADD(a, b) _mm256_add_ps(a, b)
#define LANES_SUB(a, b) _mm256_sub_ps(a, b)
#define LANES_MUL(a, b) _mm256_mul_ps(a, b)
#define LANES_DIV(a, b) _mm256_div_ps(a, b)
#define LANES_SQRT(a) _mm256_sqrt_ps(a)
#define LANES_MIN(a, b) _mm256_min_ps(a, b)
#define LANES_MAX(a, b) _mm256_max_ps(a, b)
#define LANES_AND(a, b) _mm256_and_ps(a, b)
#define LANES_ANDNOT(a, b) _mm256_andnot_ps(a, b)
#define LANES_OR(a, b) _mm256_or_ps(a, b)
#define LANES_ABS(a) _mm256_and_ps(a, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)))
// The ordered, quiet predicates keep NaN comparisons false, matching the four-lane macros.
#define LANES_GT(a, b) _mm256_cmp_ps(a, b, _CMP_GT_OQ)
#define LANES_GE(a, b) _mm256_cmp_ps(a, b, _CMP_GE_OQ)
#define LANES_LT(a, b) _mm256_cmp_ps(a, b, _CMP_LT_OQ)
#define LANES_MOVEMASK(a) _mm256_movemask_ps(a)
#define LANES_EXP(a) ScoreExpLanes8(a)
#define LANES_FIELD(p, m) SCORE_FIELD8(p, m)
#define LANES_GATHER(p, c)                                                                                          \
    _mm256_setr_ps(ScoreColumnOf(p[0], c), ScoreColumnOf(p[1], c), ScoreColumnOf(p[2], c), ScoreColumnOf(p[3], c), \
                   ScoreColumnOf(p[4], c), ScoreColumnOf(p[5], c), ScoreColumnOf(p[6], c), ScoreColumnOf(p[7], c))
#define LANES_LOADU(p) _mm256_loadu_ps(p)
#define LANES_INLINE inline __attribute__((always_inline))
// Here the aligned forms need 32 bytes, twice what the four-lane set asks for, so buffers shared
// by both must meet the larger demand.
#define LANES_LOADMASK(p) _mm256_castsi256_ps(_mm256_load_si256((const __m256i*)(p)))
#define LANES_STORE(p, v) _mm256_store_ps(p, v)
#define LANES_STOREU(p, v) _mm256_storeu_ps(p, v)
namespace ScoreLanes8 {
using LanesF = __m256;
#include "casting/ScoreLanes.inc"
} // namespace ScoreLanes8
#include "casting/ScoreLanesUndef.inc"

#undef SCORE_FIELD8
#undef SCORE_SET8
#undef SCORE_TARGET
#endif

static bool ScoreEightLanesSupported()
{
#if defined(TW_SCORE_EIGHT_LANES)
    __builtin_cpu_init(); // may run before libgcc's own start-up
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// Turning this on where the processor lacks AVX2 would run illegal instructions; turning it off
// selects the four-lane path. It guards no other data, so relaxed loads are enough.
std::atomic<bool> g_scoreEightLanes{ScoreEightLanesSupported()};

void ScoreExp8(const float x[8], float out[8])
{
#if defined(TW_SCORE_EIGHT_LANES)
    if (g_scoreEightLanes.load(std::memory_order_relaxed))
        return ScoreExp8Wide(x, out);
#endif
    ScoreExp4(x, out);
    ScoreExp4(x + 4, out + 4);
}

void WeightTermsOf8(const ScoreQuery& q, const ScoreFields* const files[8], WeightTerms out[8])
{
#if defined(TW_SCORE_EIGHT_LANES)
    if (g_scoreEightLanes.load(std::memory_order_relaxed))
        return ScoreLanes8::Terms(q, files, out);
#endif
    // Files 0 to 3 and 4 to 7 are handled as two separate groups, each writing its own half of
    // `out`.
    WeightTermsOf4(q, files, out);
    WeightTermsOf4(q, files + 4, out + 4);
}

void ScoreFieldsFor8(const ScoreQuery& q, const ScoreFields* const files[8], const float kwValue[8],
                     const WeightTerms* const terms[8], float out[8])
{
#if defined(TW_SCORE_EIGHT_LANES)
    if (g_scoreEightLanes.load(std::memory_order_relaxed))
        return ScoreLanes8::Scores(q, files, kwValue, terms, out);
#endif
    ScoreFieldsFor4(q, files, kwValue, terms, out);
    ScoreFieldsFor4(q, files + 4, kwValue + 4, terms + 4, out + 4);
}

void ScoreColumnsPut8(float* cols, size_t k, const ScoreFields* const f[8])
{
#if defined(TW_SCORE_EIGHT_LANES)
    if (g_scoreEightLanes.load(std::memory_order_relaxed))
        return ScoreColumnsPut8Wide(cols, k, f);
#endif
    for (int l = 0; l < 8; l++)
        ScoreColumnsPut(cols, k + (size_t)l, *f[l]);
}

// The kept buffers and `known` are passed through to the lane code, so callers must supply them as
// if lanes were in use, even though the plain build ignores them.
void ScoreColumnsFor(const ScoreQuery& q, const float* cols, const float* kwValue, size_t n, float* out,
                     float* kept, uint8_t* keptOut, bool known)
{
#if defined(TW_SCORE_EIGHT_LANES)
    if (g_scoreEightLanes.load(std::memory_order_relaxed))
        return ScoreLanes8::ColumnScores(q, cols, kwValue, n, out, kept, keptOut, known);
#endif
    ScoreColumnsFor4(q, cols, kwValue, n, out, kept, keptOut, known);
}

// A one-off form that rebuilds the query, with its exponentials and calibration load, on each
// call. For many files, build one query and call ScoreFileFor instead.
float ScoreFile(const AudioFileInfo& file, float weightTarget, float duration, ShapeType shape,
                const std::vector<KeywordToken>& tokens, float intensity, const float* profile,
                float toneTarget, int chosen, const float* kwValue)
{
    return ScoreFileFor(MakeScoreQuery(weightTarget, duration, shape, tokens, intensity, profile, toneTarget, chosen),
                        file, kwValue);
}
