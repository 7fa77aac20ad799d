#include "casting/ScoreFile.h"

#include "library/AudioFileInfo.h"

#include <algorithm>
#include <cmath>

static float Clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// Without a library-wide calibration the character values use fixed scales.
static float ToneOf(const AudioFileInfo& f) { return Clamp01(f.centroid); }

float ScoreFile(const AudioFileInfo& file, float weightTarget, float duration, ShapeType shape,
                const std::vector<KeywordToken>& tokens, float intensity, const float* profile,
                float toneTarget, int chosen, const float* kwValue)
{
    bool positive = false;
    for (const KeywordToken& t : tokens)
        if (t.kind != 2 && t.text.size() >= 2)
            positive = true;
    const float kw = positive ? 30.0f : 50.0f;
    const float floor = positive ? 0.1f : 0.01f;
    float kwScore = 0.0f;
    if (!tokens.empty()) {
        if (kwValue) {
            if (*kwValue < 0.0f)
                return 0.0f;
            kwScore = *kwValue;
        } else {
            KeywordFields fields{file.name, file.path, file.description, file.keywords};
            kwScore = KeywordValue(fields, tokens);
            if (kwScore < 0.0f)
                return 0.0f;
        }
        if (positive && kwScore < 0.01f)
            return 0.0f;
    }

    const bool hasTarget = weightTarget >= 0.0f;
    const float c = 0.8f * weightTarget + 0.1f;
    const float r = hasTarget ? c : 0.5f;
    static const float kCentres[5] = {0.1f, 0.3f, 0.5f, 0.7f, 0.9f};
    float t[5], g = 0.0f;
    for (int j = 0; j < 5; j++) {
        const float d = kCentres[j] - r;
        t[j] = 0.97f * std::exp(-16.0f * d * d) + 0.03f;
        g += t[j];
    }
    for (int j = 0; j < 5; j++)
        t[j] /= g;
    float sum = 0.0f;
    for (int j = 0; j < 5; j++)
        sum += file.bandEnergy[j];
    float f[5];
    for (int j = 0; j < 5; j++)
        f[j] = sum > 0.01f ? file.bandEnergy[j] / sum : 0.2f;
    static const float kBandW[5] = {1.4f, 0.8f, 0.6f, 1.0f, 1.4f};
    float dist = 0.0f;
    for (int j = 0; j < 5; j++)
        dist += kBandW[j] * (f[j] - t[j]) * (f[j] - t[j]);
    const float S = std::exp(-2.5f * std::sqrt(dist));

    float score, K = 1.0f, Sp = 1.0f, G = 1.0f, J = 0.0f;
    if (hasTarget) {
        J = std::fabs(file.weight - c);
        if (!positive && J > 0.4f)
            return 0.0f;
        K = std::exp((positive ? -3.0f : -4.0f) * J);
        score = kwScore + kw * (0.5f * S * K + 0.3f * K + 0.2f * S);
        Sp = S;
        G = K * K;
    } else {
        score = kwScore;
    }

    if (profile && Sp > 0.1f) {
        float pm = 0.0f;
        for (int j = 0; j < 5; j++)
            pm = std::max(pm, profile[j]);
        if (pm > 0.01f) {
            float tm = 0.0f;
            for (int j = 0; j < 5; j++)
                tm = std::max(tm, t[j]);
            static const float kClash[5] = {1.5f, 0.8f, 0.6f, 1.2f, 1.5f};
            float fill = 0.0f, clash = 0.0f;
            for (int j = 0; j < 5; j++) {
                const float u = (!hasTarget || tm < 0.0001f) ? 1.0f : t[j] / tm;
                const float q = profile[j] / pm;
                fill += file.bandEnergy[j] * (1.0f - Clamp01(q)) * u;
                if (q > 0.5f) {
                    const float v = hasTarget ? 1.0f - 0.7f * u : 1.0f;
                    clash += (2.0f * (q - 0.5f)) * (2.0f * (q - 0.5f)) * file.bandEnergy[j] * kClash[j] * v;
                }
            }
            score = std::max(1.0f, score + 15.0f * Sp * G * Clamp01(2.0f * fill) - 10.0f * Sp * G * Clamp01(clash));
        }
    }

    const float L = file.duration;
    const float D = duration;
    if (L >= D) {
        score += 15.0f * Clamp01(L > 0.0f ? 2.0f * D / L : 1.0f);
    } else {
        const float x = D > 0.0f ? L / D : 1.0f;
        score += 7.5f * x;
        if ((shape == ShapeType::Bloom || shape == ShapeType::Contour) && x < 0.85f)
            score *= x;
    }

    const float a = Clamp01(intensity);
    const float Q = Clamp01(file.crestDb / 18.0f);
    const float U = file.attackTime <= 0.0f ? 1.0f : Clamp01(5.0f * file.attackTime);
    const float V = Clamp01(2.5f * file.flux);
    const float high = 0.4f * Q + 0.3f * (1.0f - U) + 0.3f * V;
    const float low = 0.4f * (1.0f - Q) + 0.2f * U + 0.2f * (1.0f - V) +
                      0.2f * (1.0f - 2.0f * std::fabs(file.timeCentroid - 0.5f));
    score += 22.0f * (a * high + (1.0f - a) * low);

    const float e = 1.0f - 3.0f * std::fabs(file.timeCentroid - 0.5f);
    switch (shape) {
    case ShapeType::Spot:
        if (D > 0.0f && L >= 0.8f * D)
            score += 10.0f * (1.0f - 2.0f * std::fabs(std::min(2.0f * D, L) / (2.0f * D) - 0.5f));
        score += 5.0f * Clamp01(1.0f - 3.0f * file.attackTime);
        break;
    case ShapeType::Bloom:
    case ShapeType::Contour:
        score += 5.0f * Clamp01(2.0f * file.flatness) + 5.0f * Clamp01(1.0f - file.crestDb / 20.0f) + 5.0f * e;
        break;
    case ShapeType::Fill:
        score += 5.0f * Clamp01(L / std::max(1.0f, D)) + 3.0f * Clamp01(1.0f - file.crestDb / 20.0f) +
                 3.0f * Clamp01(1.0f - 3.0f * file.flux) + 2.0f * Clamp01(2.0f * file.flatness) + 2.0f * e;
        break;
    case ShapeType::Scatter:
        score += 10.0f * Clamp01(2.0f * file.flux) + 5.0f * Clamp01(file.crestDb / 15.0f);
        break;
    case ShapeType::Clip:
    case ShapeType::Bed:
        score += 7.5f;
        break;
    }

    if (toneTarget >= 0.0f && chosen >= 1) {
        const float d = std::fabs(ToneOf(file) - toneTarget);
        score += 12.0f * G * Clamp01(2.0f * d);
        if (d < 0.15f && chosen >= 2)
            score *= 0.7f;
    }

    if (!hasTarget)
        return score;
    float m = floor + (1.0f - floor) * std::sqrt(std::max(S, 0.0f) * std::max(K, 0.0f));
    if (!tokens.empty())
        m = std::min(m, std::exp(-2.5f * J));
    return score * m;
}
