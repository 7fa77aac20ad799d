/*
 * Turns pad positions and angles into per-channel gains for a speaker layout. A pad point becomes
 * an azimuth and a distance from the centre; the ring panner places the direct part, an even share
 * fills in towards the centre, and the sum is normalised before any elevation tilt. The tilt runs
 * the same ring panner on the height speakers. The ambisonic matrix, halo gain, low-pass setup and
 * polar conversion stand apart from that path. Azimuths are in radians, positive to the left.
 */
#include "dsp/Spatial.h"

#include <algorithm>
#include <cmath>

namespace Spatial {

std::atomic<float> g_amount{0.0f};
std::atomic<float> g_diffuse{0.0f};

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kHalfPi = 1.57079632679490f;
constexpr float kDeg30 = 0.52359879f;
constexpr float kDeg110 = 1.9198622f;

// The range test must come first wherever a role indexes the Downmix tables; LFE is never panned
// to.
bool IsSpeaker(int role) { return role >= 0 && role < Downmix::kSpeakerRoleCount && role != Downmix::LFE; }
bool IsEarLevel(int role) { return IsSpeaker(role) && !Downmix::kRoleIsHeight[role]; }

float Clamp(float v, float lo, float hi)
{
    if (!(v >= lo)) return lo; // NaN too
    return v > hi ? hi : v;
}

} // namespace

float WrapPi(float a)
{
    if (!std::isfinite(a)) return 0.0f;
    // Picks the nearest multiple of the full turn, so 270 degrees becomes -90.
    float w = std::remainder(a, 2.0f * kPi);
    return w;
}

void PanRing(float azimuth, const Downmix::TargetLayout& target, bool heightRing, float gain,
             std::vector<float>& gains)
{
    if (!(gain > 1e-6f))
        return;
    const int n = (int)std::min(target.roles.size(), gains.size());
    int upper = -1, lower = -1;
    float upperU = 0.0f, lowerU = 0.0f;
    for (int i = 0; i < n; i++) {
        const int role = target.roles[i];
        if (!IsSpeaker(role) || Downmix::kRoleIsHeight[role] != heightRing)
            continue;
        // Signed angle from the source to the speaker; the smallest on each side wins, and an
        // exact hit counts as upper.
        const float u = WrapPi(Downmix::kRoleAzimuth[role] - azimuth);
        if (u >= 0.0f) {
            if (upper < 0 || u < upperU) { upper = i; upperU = u; }
        } else {
            if (lower < 0 || u > lowerU) { lower = i; lowerU = u; }
        }
    }
    if (upper >= 0 && lower >= 0) {
        const float azUp = Downmix::kRoleAzimuth[target.roles[upper]];
        const float azLo = Downmix::kRoleAzimuth[target.roles[lower]];
        const float span = WrapPi(azUp - azLo);
        // Position between the pair, 0 at lower and 1 at upper: speakers at -30 and 30 degrees
        // with azimuth 0 give 0.5, so each gets about 0.707 of the gain. Coincident speakers would
        // divide by zero and are split evenly instead.
        float t = std::fabs(span) <= 1e-6f ? 0.5f : WrapPi(azimuth - azLo) / span;
        t = Clamp(t, 0.0f, 1.0f);
        gains[lower] += gain * std::cos(t * kHalfPi);
        gains[upper] += gain * std::sin(t * kHalfPi);
    } else if (upper >= 0) {
        gains[upper] += gain;
    } else if (lower >= 0) {
        gains[lower] += gain;
    }
}

void PanPointSpeakerGains(float x, float y, float elevation, const Downmix::TargetLayout& target,
                          std::vector<float>& gains)
{
    const int n = (int)target.roles.size();
    gains.assign(n, 0.0f);

    // The widest ear-level azimuth becomes the direction of the pad's rear corners.
    float anchor = 0.0f;
    int earCount = 0;
    for (int i = 0; i < n; i++) {
        const int role = target.roles[i];
        if (!IsEarLevel(role)) continue;
        anchor = std::max(anchor, std::fabs(Downmix::kRoleAzimuth[role]));
        earCount++;
    }
    // With nothing wider than a front pair at about 30 degrees, the rear corners fall back to 110
    // degrees.
    if (!(anchor > 0.524598777f))
        anchor = kDeg110;

    x = std::isfinite(x) ? Clamp(x, -1.0f, 1.0f) : 0.0f;
    y = std::isfinite(y) ? Clamp(y, -1.0f, 1.0f) : 0.0f;
    // Distance in the square sense: 1 along the whole edge of the pad, corners included.
    const float r = std::max(std::fabs(x), std::fabs(y));
    float azimuth = 0.0f;
    if (r > 1e-5f) {
        const float ex = x / r, ey = y / r;
        if (std::fabs(ex) > std::fabs(ey)) {
            // Side edges run from 30 degrees at the front corner to the anchor at the rear one;
            // with an anchor of 110, the middle of the side is 70. The front and rear edges meet
            // these values at the corners.
            const float a = kDeg30 + (1.0f - ey) / 2.0f * (anchor - kDeg30);
            azimuth = ex < 0.0f ? a : -a;
        } else if (ey >= 0.0f) {
            azimuth = -ex * kDeg30;
        } else {
            // Sweeps the rear edge from left to right through 180 degrees, passing pi on the right
            // half, hence the wrap below.
            azimuth = anchor + (kPi - anchor) * (ex + 1.0f);
            if (azimuth > kPi) azimuth -= 2.0f * kPi;
        }
    }

    const float s = std::sin(r * kHalfPi), c = std::cos(r * kHalfPi);
    if (s > 1e-6f)
        PanRing(azimuth, target, false, s, gains);
    if (c > 1e-6f && earCount > 0) {
        // Dividing by the root of the count makes the shares' total power c squared, whatever the
        // number of speakers.
        const float share = c / std::sqrt((float)earCount);
        for (int i = 0; i < n; i++)
            if (IsEarLevel(target.roles[i])) gains[i] += share;
    }

    // The pan and the even share add in amplitude on the same speakers, so their combined power
    // can exceed 1 and is scaled back here.
    float power = 0.0f;
    for (float g : gains) power += g * g;
    if (power > 1e-12f) {
        const float inv = 1.0f / std::sqrt(power);
        for (float& g : gains) g *= inv;
    }

    if (elevation > 1e-4f)
        ApplyElevationTilt(gains, azimuth, elevation, target);
}

void ApplyElevationTilt(std::vector<float>& gains, float azimuth, float elevation,
                        const Downmix::TargetLayout& target)
{
    const float e = Clamp(elevation, 0.0f, kHalfPi);
    if (e < 1e-4f)
        return;
    // One per thread: the audio thread, export and workers tilt at once.
    thread_local std::vector<float> s_height;
    s_height.assign(target.roles.size(), 0.0f);
    PanRing(azimuth, target, true, 1.0f, s_height);

    const size_t n = std::min(gains.size(), s_height.size());
    float hp = 0.0f, gp = 0.0f;
    for (float h : s_height) hp += h * h;
    for (float g : gains) gp += g * g;
    // No height speakers, or silent gains: return before the division and leave the gains alone.
    if (hp < 1e-9f || gp < 1e-12f)
        return;
    // Scales the height pan to the power of the incoming gains. With cosine and sine weights the
    // total then stays the same, provided the incoming gains hold nothing on height speakers; at
    // 45 degrees each ring carries half.
    const float k = std::sqrt(gp / hp);
    const float ce = std::cos(e), se = std::sin(e);
    for (size_t i = 0; i < n; i++)
        gains[i] = gains[i] * ce + s_height[i] * k * se;
}

void DecodeFOA(const Downmix::TargetLayout& target, std::vector<float>& matrix)
{
    const int channels = (int)target.roles.size();
    matrix.assign((size_t)channels * 4, 0.0f);
    int n = 0;
    for (int i = 0; i < channels; i++)
        if (IsSpeaker(target.roles[i])) n++;
    // Keeps the divisions below finite for a layout without usable speakers.
    n = std::max(n, 1);
    const float w = 1.0f / (float)n, d = 2.0f / (float)n;
    for (int i = 0; i < channels; i++) {
        const int role = target.roles[i];
        if (!IsSpeaker(role)) continue;
        const float th = Downmix::kRoleAzimuth[role], ph = Downmix::kRoleElevation[role];
        float* row = &matrix[(size_t)i * 4];
        row[0] = w;
        row[1] = d * std::sin(th) * std::cos(ph);
        row[2] = d * std::sin(ph);
        row[3] = d * std::cos(th) * std::cos(ph);
    }
}

float DiffuseHaloGain(float diffuse, float p, float q)
{
    diffuse = Clamp(diffuse, 0.0f, 1.0f);
    p = Clamp(p, 0.0f, 1.0f);
    q = Clamp(q, 0.0f, 1.0f);
    if (diffuse <= 0.0f)
        return 0.0f;
    // Full inputs give 0.72, which the cap lowers to 0.67; with diffuse 1 and both placements 0
    // the result is about 0.343.
    const float g = 0.72f * diffuse * (0.68f + 0.32f * p) * (0.7f + 0.3f * q);
    return std::min(g, 0.67f);
}

void Xover2::setLP(float frequency, float sampleRate)
{
    s1 = s2 = 0.0f;
    // The negated tests also send NaN to the pass-through.
    if (!(sampleRate > 0.0f) || !(frequency > 0.0f) || !(frequency < 0.5f * sampleRate)) {
        b0 = 1.0f;
        b1 = b2 = a1 = a2 = 0.0f;
        return;
    }
    const float w = 2.0f * kPi * frequency / sampleRate;
    const float cw = std::cos(w);
    const float alpha = std::sin(w) / 1.4142135f;
    // Every coefficient is divided by a0 because process() assumes it is 1; the gain at 0 Hz comes
    // out as exactly 1 in theory.
    const float a0 = 1.0f + alpha;
    b0 = (1.0f - cw) / 2.0f / a0;
    b1 = (1.0f - cw) / a0;
    b2 = b0;
    a1 = -2.0f * cw / a0;
    a2 = (1.0f - alpha) / a0;
}

void PanFromPolarLaw(float& x, float& y)
{
    if (!std::isfinite(x) || !std::isfinite(y)) {
        x = 0.0f;
        y = 1.0f;
        return;
    }
    x = Clamp(x, -1.0f, 1.0f);
    y = Clamp(y, -1.0f, 1.0f);
    // The corners and the front centre mean the same under both laws.
    static const float kFixed[5][2] = {{-1, 1}, {0, 1}, {1, 1}, {-1, -1}, {1, -1}};
    // These points must skip the conversion: (1, 1) lies at 45 degrees and would otherwise become
    // (1, 0.625).
    for (const auto& f : kFixed)
        if (std::fabs(x - f[0]) <= 1e-4f && std::fabs(y - f[1]) <= 1e-4f)
            return;
    const float r = std::min(std::sqrt(x * x + y * y), 1.0f);
    if (r < 1e-4f) {
        x = 0.0f;
        y = 1.0f;
        return;
    }
    // Works on the unsigned angle and puts the side back through s.
    const float g = std::fabs(WrapPi(std::atan2(-x, y)));
    const float s = x > 0.0f ? 1.0f : -1.0f;
    float nx, ny;
    if (g <= kDeg30) {
        nx = s * g / kDeg30;
        ny = 1.0f;
    } else if (g <= kDeg110) {
        nx = s;
        // The divisor is the 80 degrees between 30 and 110; the rear branch likewise divides by
        // the remaining 70.
        ny = 1.0f - 2.0f * (g - kDeg30) / 1.3962634f;
    } else {
        nx = s * (kPi - g) / 1.2217306f;
        ny = -1.0f;
    }
    x = nx * r;
    // Shrinking radius pulls the point towards front centre, not the pad's middle: (0.5, 0) is at
    // 90 degrees, giving nx 1 and ny -0.5, and ends at (0.5, 0.25).
    y = ny * r + (1.0f - r);
}

} // namespace Spatial
