#include "casting/ScoreFile.h"

#include "casting/CastMath.h"
#include "library/AudioFileInfo.h"

#include <algorithm>
#include <cmath>


static const float kBandCentres[5] = {0.1f, 0.3f, 0.5f, 0.7f, 0.9f};

// One body for full records and compact copies, so both give the same bits.
template <class Record>
static float ToneOfRecord(const Record& f)
{
    return CastClamp01(0.5f - 0.35f * f.harmonicity + 0.3f * f.flatness + 0.15f * CastClamp01(f.zeroCross) -
                   (f.pitchConfidence > 0.5f ? 0.1f : 0.0f));
}

float ToneOf(const AudioFileInfo& f)
{
    return ToneOfRecord(f);
}

ScoreFields ScoreFieldsOf(const AudioFileInfo& f, const CharCalibration& cal)
{
    ScoreFields s;
    s.weight = f.weight;
    float sum = 0.0f;
    for (int j = 0; j < 5; j++) {
        s.bandEnergy[j] = f.bandEnergy[j];
        sum += f.bandEnergy[j];
    }
    for (int j = 0; j < 5; j++)
        s.share[j] = sum > 0.01f ? f.bandEnergy[j] / sum : 0.2f;
    s.duration = f.duration;

    const float Q = cal.valid ? CalibrationRank(cal.crest, cal.crestIndex, f.crestDb) : CastClamp01(f.crestDb / 18.0f);
    float U = 1.0f;
    if (f.attackTime > 0.0f)
        U = (cal.valid && cal.attackValid) ? CalibrationRank(cal.attack, cal.attackIndex, f.attackTime)
                                           : CastClamp01(5.0f * f.attackTime);
    const float V = cal.valid ? CalibrationRank(cal.flux, cal.fluxIndex, f.flux) : CastClamp01(2.5f * f.flux);
    s.high = 0.4f * Q + 0.3f * (1.0f - U) + 0.3f * V;
    s.low = 0.4f * (1.0f - Q) + 0.2f * U + 0.2f * (1.0f - V) + 0.2f * (1.0f - 2.0f * std::fabs(f.timeCentroid - 0.5f));
    s.tone = ToneOfRecord(f);

    const float e = 1.0f - 3.0f * std::fabs(f.timeCentroid - 0.5f);
    s.spotAttack = 5.0f * CastClamp01(1.0f - 3.0f * f.attackTime);
    s.bloom = 5.0f * CastClamp01(2.0f * f.zeroCross) + 5.0f * CastClamp01(1.0f - f.crestDb / 20.0f) + 5.0f * e;
    s.fill[0] = 3.0f * CastClamp01(1.0f - f.crestDb / 20.0f);
    s.fill[1] = 3.0f * CastClamp01(1.0f - 3.0f * f.flux);
    s.fill[2] = 2.0f * CastClamp01(2.0f * f.zeroCross);
    s.fill[3] = 2.0f * e;
    s.scatter = 10.0f * CastClamp01(2.0f * f.flux) + 5.0f * CastClamp01(f.crestDb / 15.0f);
    s.silent = IsDigitalSilence(f);
    return s;
}

ScoreQuery MakeScoreQuery(float weightTarget, float duration, ShapeType shape, const std::vector<KeywordToken>& tokens,
                          float intensity, const float* profile, float toneTarget, int chosen)
{
    ScoreQuery q;
    q.weightTarget = weightTarget;
    q.duration = duration;
    q.shape = shape;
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
    q.kw = q.positiveWords ? 30.0f : 50.0f;
    q.floor = q.positiveWords ? 0.1f : 0.01f;
    q.hasTarget = weightTarget >= 0.0f;
    q.centre = 0.8f * weightTarget + 0.1f;
    const float r = q.hasTarget ? q.centre : 0.5f;
    float g = 0.0f;
    for (int j = 0; j < 5; j++) {
        const float d = kBandCentres[j] - r;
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
        q.hasFill = pm > 0.01f;
        for (int j = 0; q.hasFill && j < 5; j++) {
            const float u = (!q.hasTarget || q.targetMax < 0.0001f) ? 1.0f : q.target[j] / q.targetMax;
            const float qj = q.profile[j] / pm;
            q.fillKeep[j] = 1.0f - CastClamp01(qj);
            q.fillU[j] = u;
            q.clashes[j] = qj > 0.5f;
            q.clashSq[j] = (2.0f * (qj - 0.5f)) * (2.0f * (qj - 0.5f));
            q.clashV[j] = q.hasTarget ? 1.0f - 0.7f * u : 1.0f;
        }
    }
    q.calib = g_charCalib.Load();
    return q;
}

WeightTerms WeightTermsOf(const ScoreQuery& q, const ScoreFields& file)
{
    WeightTerms w;
    // Distance to the wanted weight first: without positive words a far file
    // is out before any spectral work.
    float J = 0.0f;
    if (q.hasTarget) {
        J = std::fabs(file.weight - q.centre);
        if (!q.positiveWords && J > 0.4f) {
            w.out = true;
            return w;
        }
        w.K = std::exp((q.positiveWords ? -3.0f : -4.0f) * J);
    }

    const float* t = q.target;
    static const float kBandW[5] = {1.4f, 0.8f, 0.6f, 1.0f, 1.4f};
    float dist = 0.0f;
    for (int j = 0; j < 5; j++) {
        const float f = file.share[j];
        dist += kBandW[j] * (f - t[j]) * (f - t[j]);
    }
    w.S = std::exp(-2.5f * std::sqrt(dist));
    if (q.hasTarget) {
        w.R = std::sqrt(std::max(w.S, 0.0f) * std::max(w.K, 0.0f));
        if (!q.tokens->empty())
            w.E = std::exp(-2.5f * J);
    }
    return w;
}

// The score past the keywords, kwScore the file's keyword value (0 without
// tokens).
static float ScoreAfterWords(const ScoreQuery& q, const ScoreFields& file, float kwScore, const WeightTerms& w)
{
    const std::vector<KeywordToken>& tokens = *q.tokens;
    if (w.out)
        return 0.0f;
    const float K = w.K, S = w.S;

    float score, Sp = 1.0f, G = 1.0f;
    if (q.hasTarget) {
        score = kwScore + q.kw * (0.5f * S * K + 0.3f * K + 0.2f * S);
        Sp = S;
        G = K * K;
    } else {
        score = kwScore;
    }

    if (q.hasFill && Sp > 0.1f) {
        static const float kClash[5] = {1.5f, 0.8f, 0.6f, 1.2f, 1.5f};
        float fill = 0.0f, clash = 0.0f;
        for (int j = 0; j < 5; j++) {
            fill += file.bandEnergy[j] * q.fillKeep[j] * q.fillU[j];
            if (q.clashes[j])
                clash += q.clashSq[j] * file.bandEnergy[j] * kClash[j] * q.clashV[j];
        }
        score = std::max(1.0f, score + 15.0f * Sp * G * CastClamp01(2.0f * fill) - 10.0f * Sp * G * CastClamp01(clash));
    }

    const float L = file.duration;
    const float D = q.duration;
    if (L >= D) {
        score += 15.0f * CastClamp01(2.0f * D / L);
    } else {
        const float x = L / D;
        score += 7.5f * x;
        if ((q.shape == ShapeType::Bloom || q.shape == ShapeType::Contour) && x < 0.85f)
            score *= x;
    }

    const float a = CastClamp01(q.intensity);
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

    if (q.toneTarget >= 0.0f && q.chosen >= 1) {
        const float d = std::fabs(file.tone - q.toneTarget);
        score += 12.0f * G * CastClamp01(2.0f * d);
        if (d < 0.15f && q.chosen >= 2)
            score *= 0.7f;
    }

    if (!q.hasTarget)
        return score;
    float m = q.floor + (1.0f - q.floor) * w.R;
    if (!tokens.empty())
        m = std::min(m, w.E);
    return score * m;
}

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

float ScoreFieldsFor(const ScoreQuery& q, const ScoreFields& file, float kwValue, const WeightTerms& terms)
{
    float kwScore;
    if (!ScoreFieldsKeywordPart(q, kwValue, &kwScore))
        return 0.0f;
    return ScoreAfterWords(q, file, kwScore, terms);
}

float ScoreFile(const AudioFileInfo& file, float weightTarget, float duration, ShapeType shape,
                const std::vector<KeywordToken>& tokens, float intensity, const float* profile,
                float toneTarget, int chosen, const float* kwValue)
{
    return ScoreFileFor(MakeScoreQuery(weightTarget, duration, shape, tokens, intensity, profile, toneTarget, chosen),
                        file, kwValue);
}
