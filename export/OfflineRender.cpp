#include "export/OfflineRender.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "dsp/Spatial.h"
#include "export/BlockEnvelope.h"
#include "export/ExportBlockStream.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kOfflinePi = 3.14159265358979323846;

// Constant-power law: q = -1 hard left, 0 the centre at -3 dB, 1 hard right.
void OfflinePanLaw(float q, float& toLeft, float& toRight)
{
    const double theta = (1.0 + (double)std::clamp(q, -1.0f, 1.0f)) * kOfflinePi / 4.0;
    toLeft = (float)std::cos(theta);
    toRight = (float)std::sin(theta);
}

// Walks the block's frames that land in [0, outFrames) window by window and
// calls add(o, i, left, right, env) for each (right null when the window has
// no right channel). Without EQ the frames before the output are skipped;
// with EQ the filters see the block from frame 0.
template <class Add>
void OfflineWalkBlockFrames(const CachedAudio& block, const BlockEnvPrep& prep, ExportBlockStream& stream, int64_t outFrames,
                     Add&& add)
{
    const int64_t e = std::max<int64_t>(0, std::min<int64_t>(stream.frames, (int64_t)block.frames));
    int64_t s = 0;
    if (!stream.eqOn && prep.startOffset < 0)
        s = std::min(-prep.startOffset, e);
    // The last block frame that still lands inside the output.
    const int64_t stop = std::min(e, outFrames - prep.startOffset);
    for (int64_t w = s; w < stop;) {
        const int n = stream.Window(w);
        if (n <= 0)
            break;
        const int64_t wEnd = std::min<int64_t>(w + n, stop);
        const int64_t first = std::max<int64_t>(w, -prep.startOffset);
        for (int64_t i = first; i < wEnd; i++) {
            const float env = BlockEnvelopeAt(block, prep, i);
            const size_t k = (size_t)(i - w);
            add(prep.startOffset + i, stream.left[k], stream.right ? stream.right[k] : 0.0f, env);
        }
        w += n;
    }
}

bool OfflineLayoutLFESeat(const Downmix::TargetLayout& layout, size_t& seat)
{
    for (size_t k = 0; k < layout.roles.size(); k++)
        if (layout.roles[k] == Downmix::LFE) {
            seat = k;
            return true;
        }
    return false;
}

} // namespace

float BlockPanPosition(const CachedAudio& block)
{
    // A B-format set that nothing labelled (ambisonic roles are never
    // "known") has no trustworthy left and right to pan.
    if (block.nativeLoaded && block.nativeAmbiX && !block.nativeLabelled)
        return 0.0f;
    return block.panX;
}

void BlockStereoMixGains(const CachedAudio& block, bool stereo, float& leftToLeft, float& leftToRight,
                         float& rightToLeft, float& rightToRight)
{
    const float p = BlockPanPosition(block);
    if (stereo) {
        OfflinePanLaw(std::clamp(p - 1.0f, -1.0f, 1.0f), leftToLeft, leftToRight);
        OfflinePanLaw(std::clamp(p + 1.0f, -1.0f, 1.0f), rightToLeft, rightToRight);
    } else {
        OfflinePanLaw(std::clamp(p, -1.0f, 1.0f), leftToLeft, leftToRight);
        rightToLeft = rightToRight = 0.0f;
    }
}

void BlendPointPlacementIntoMatrix(std::vector<std::vector<float>>& rows, const CachedAudio& block,
                                   int sourceChannels, int seats, const Downmix::TargetLayout& layout,
                                   float heightAngle, bool usePlacement, float)
{
    if (!usePlacement)
        return;
    const int n = std::min<int>(sourceChannels, (int)rows.size());
    seats = std::max(seats, 0);
    auto angleOf = [&](int r) {
        if (n < 2)
            return block.azimuth;
        return r == 0 ? block.azimuth + block.elevation : block.azimuth - block.elevation;
    };
    std::vector<float> g;
    if (!block.isScatterMix) {
        for (int r = 0; r < n; r++) {
            float x = block.panX;
            if (n >= 2)
                x = std::clamp(block.panX + (r == 0 ? -1.0f : 1.0f), -1.0f, 1.0f);
            Spatial::PanPointSpeakerGains(x, block.panY, heightAngle, layout, g);
            std::vector<float>& row = rows[(size_t)r];
            row.assign((size_t)seats, 0.0f);
            for (int k = 0; k < seats && k < (int)g.size(); k++)
                row[(size_t)k] = g[(size_t)k];
        }
        return;
    }
    // Scatter: a ring around the listener at the routed energy.
    const float tilt = block.panManual ? 0.0f : heightAngle;
    float earGain = 1.0f, heightGain = 0.0f;
    if (Downmix::HasHeightRole(layout)) {
        const float t = std::isnan(tilt) ? 0.0f : std::clamp(tilt, 0.0f, (float)(kOfflinePi / 2.0));
        earGain = std::cos(t);
        heightGain = std::sin(t);
    }
    for (int r = 0; r < n; r++) {
        const float angle = angleOf(r);
        g.assign(layout.roles.size(), 0.0f);
        Spatial::PanRing(angle, layout, false, earGain, g);
        Spatial::PanRing(angle, layout, true, heightGain, g);
        std::vector<float>& row = rows[(size_t)r];
        double oldEnergy = 0.0, newEnergy = 0.0;
        for (float v : row)
            oldEnergy += (double)v * v;
        row.assign((size_t)seats, 0.0f);
        for (int k = 0; k < seats && k < (int)g.size(); k++) {
            row[(size_t)k] = std::max(0.0f, g[(size_t)k]);
            newEnergy += (double)row[(size_t)k] * row[(size_t)k];
        }
        if (newEnergy > 1e-9 && oldEnergy > 1e-9) {
            const float k = (float)std::sqrt(oldEnergy / newEnergy);
            for (float& v : row)
                v *= k;
        }
    }
    if (heightAngle > 1e-4f && block.panManual)
        for (int r = 0; r < n; r++)
            Spatial::ApplyElevationTilt(rows[(size_t)r], angleOf(r), heightAngle, layout);
}

std::vector<std::vector<float>> BuildBlockSeatMatrix(const CachedAudio& block, bool stereo,
                                                     const Downmix::TargetLayout& layout, float lfeAmount, float)
{
    const int n = stereo ? 2 : 1;
    std::vector<std::vector<float>> rows((size_t)n);
    for (int r = 0; r < n; r++) {
        const Downmix::Role role = stereo ? (r == 0 ? Downmix::L : Downmix::R) : Downmix::C;
        Downmix::RouteRole(role, layout, rows[(size_t)r]);
    }
    BlendPointPlacementIntoMatrix(rows, block, n, (int)layout.roles.size(), layout, block.spread, true);
    size_t lfe = 0;
    if (lfeAmount > 0.0f && OfflineLayoutLFESeat(layout, lfe))
        for (std::vector<float>& row : rows)
            if (lfe < row.size())
                row[lfe] += lfeAmount / (float)n;
    return rows;
}

void RenderBlockToBufferN(const CachedAudio& block, int blockIndex, const AudioMixerState& mixer, float* const* out,
                          int channelCount, int64_t outFrames, int rate, float gain, double renderStart,
                          float lfeAmount, int, float, bool noFadeIn, bool noFadeOut, float* fadeInUsed,
                          float* fadeOutUsed, bool skipIntensity)
{
    if (!out)
        return;
    BlockEnvPrep prep = PrepareBlockEnvelope(block, blockIndex, mixer, gain, rate, renderStart);
    if (fadeInUsed)
        *fadeInUsed = prep.fadeIn;
    if (fadeOutUsed)
        *fadeOutUsed = prep.fadeOut;
    if (noFadeIn)
        prep.fadeIn = 0.0f;
    if (noFadeOut)
        prep.fadeOut = 0.0f;
    prep.skipIntensity = skipIntensity;
    if (!prep.active || outFrames <= 0)
        return;
    ExportBlockStream stream(block, rate, OfflineRenderWithEQ());
    const bool two = block.stereo && stream.rightFrames >= (int64_t)block.frames;

    if (channelCount < 3) {
        float* L = out[0];
        float* R = out[1];
        if (!L || !R)
            return;
        float ll, lr, rl, rr;
        BlockStereoMixGains(block, two, ll, lr, rl, rr);
        if (two)
            OfflineWalkBlockFrames(block, prep, stream, outFrames, [&](int64_t o, float l, float r, float env) {
                const float a = l * env, b = r * env;
                L[o] += a * ll + b * rl;
                R[o] += a * lr + b * rr;
            });
        else
            OfflineWalkBlockFrames(block, prep, stream, outFrames, [&](int64_t o, float l, float, float env) {
                const float a = l * env;
                L[o] += a * ll;
                R[o] += a * lr;
            });
        return;
    }

    Downmix::TargetLayout layout = Downmix::TargetRef(channelCount >= 8 ? 4 : 1);
    layout.ambisonic = false;
    const int seats = (int)layout.roles.size();
    if (channelCount < seats)
        return;
    for (int k = 0; k < seats; k++)
        if (!out[k])
            return;
    const std::vector<std::vector<float>> rows = BuildBlockSeatMatrix(block, two, layout, lfeAmount);
    // Seats with a gain of exactly 0 are skipped, per source channel.
    int seatL[Downmix::kSpeakerRoleCount], seatR[Downmix::kSpeakerRoleCount];
    float gainL[Downmix::kSpeakerRoleCount], gainR[Downmix::kSpeakerRoleCount];
    int nL = 0, nR = 0;
    for (int k = 0; k < seats && k < Downmix::kSpeakerRoleCount; k++) {
        if (rows[0][(size_t)k] != 0.0f) {
            seatL[nL] = k;
            gainL[nL++] = rows[0][(size_t)k];
        }
        if (two && rows[1][(size_t)k] != 0.0f) {
            seatR[nR] = k;
            gainR[nR++] = rows[1][(size_t)k];
        }
    }
    OfflineWalkBlockFrames(block, prep, stream, outFrames, [&](int64_t o, float l, float r, float env) {
        const float a = l * env;
        for (int j = 0; j < nL; j++)
            out[seatL[j]][o] += gainL[j] * a;
        if (two) {
            const float b = r * env;
            for (int j = 0; j < nR; j++)
                out[seatR[j]][o] += gainR[j] * b;
        }
    });
}
