/*
 * Mixes one cached audio block into an output buffer, adding to what is already there. Opening a
 * BlockRenderCursor prepares the envelope, the source stream and the gains: four pan gains for
 * fewer than three channels, otherwise a matrix from source channels to speaker seats. Add then
 * maps output frames to block frames, has BlockWalk pull the stream forward window by window, and
 * sums each sample times envelope and gain. The stream only moves forward, so successive Add calls
 * must cover rising output ranges.
 */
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
    // The squares of the two gains add up to 1. At q = 0.5 the angle is 3/8 pi, giving 0.383 left
    // and 0.924 right.
    const double theta = (1.0 + (double)std::clamp(q, -1.0f, 1.0f)) * kOfflinePi / 4.0;
    toLeft = (float)std::cos(theta);
    toRight = (float)std::sin(theta);
}

// Finds the first LFE seat; seat is left untouched when there is none.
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

// Pans the two source channels separately, one step to either side of the block's position. At 0
// left stays fully left and right fully right; at 0.5 left moves to -0.5 (0.924 and 0.383) while
// right is clamped at 1. A mono block is panned as a single point.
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

// Replaces the routed rows rather than mixing with them. A plain block gets point-pan gains; a
// scatter block gets a ring of gains that takes over only the energy of its routed row.
void BlendPointPlacementIntoMatrix(std::vector<std::vector<float>>& rows, const CachedAudio& block,
                                   int sourceChannels, int seats, const Downmix::TargetLayout& layout,
                                   float heightAngle, bool usePlacement, float)
{
    if (!usePlacement)
        return;
    const int n = std::min<int>(sourceChannels, (int)rows.size());
    seats = std::max(seats, 0);
    // block.elevation acts here as an offset around the azimuth: 0.2 and 0.5 give 0.7 for the
    // first channel and -0.3 for the second.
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
    // Splits the ring between ear and height seats at constant power: a tilt of 30 degrees gives
    // 0.866 and 0.5. Without height seats everything stays at ear level.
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
        // The routed energy has to be summed before assign clears the row. If the row held 1 and
        // the ring gives 4, the gains are scaled by sqrt(1/4) = 0.5. When either energy is near 0
        // the ring gains stay unscaled, which also avoids dividing by 0.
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
    // Manually panned blocks had their tilt held at 0 above, so their height is applied here,
    // after the rescale.
    if (heightAngle > 1e-4f && block.panManual)
        for (int r = 0; r < n; r++)
            Spatial::ApplyElevationTilt(rows[(size_t)r], angleOf(r), heightAngle, layout);
}

// Returns one row per source channel and one column per seat. A mono block is routed as a centre
// channel.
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
    // Added after the placement, which would have overwritten it. The amount is divided among the
    // source channels: 0.5 becomes 0.25 each for stereo, so two identical channels sum to the mono
    // level.
    size_t lfe = 0;
    if (lfeAmount > 0.0f && OfflineLayoutLFESeat(layout, lfe))
        for (std::vector<float>& row : rows)
            if (lfe < row.size())
                row[lfe] += lfeAmount / (float)n;
    return rows;
}

BlockWalk::BlockWalk() = default;
BlockWalk::~BlockWalk() = default;
BlockWalk::BlockWalk(BlockWalk&&) noexcept = default;
BlockWalk& BlockWalk::operator=(BlockWalk&&) noexcept = default;

// Fetches windows until one holds frame i. Windows already passed are not fetched again, so frames
// must be asked for in rising order. Once the stream runs dry, ended makes later requests beyond
// the held window fail at once.
bool BlockWalk::Reach(int64_t i)
{
    if (!stream)
        return false;
    while (!stream->Holds(i)) {
        if (ended || next >= stop)
            return false;
        const int n = stream->Window(next);
        if (n <= 0) {
            ended = true;
            return false;
        }
        next += n;
    }
    return true;
}

bool BlockRenderCursor::Open(const CachedAudio& b, int blockIndex, const AudioMixerState& mixer, int count,
                             int64_t outFrames, int rate, float gain, double renderStart, float lfeAmount,
                             bool noFadeIn, bool noFadeOut, float* fadeInUsed, float* fadeOutUsed, bool skipIntensity)
{
    block = &b;
    channelCount = count;
    prep = PrepareBlockEnvelope(b, blockIndex, mixer, gain, rate, renderStart);
    // Reported before noFadeIn and noFadeOut clear them, so the caller learns the prepared fades
    // even when they are not applied.
    if (fadeInUsed)
        *fadeInUsed = prep.fadeIn;
    if (fadeOutUsed)
        *fadeOutUsed = prep.fadeOut;
    if (noFadeIn)
        prep.fadeIn = 0.0f;
    if (noFadeOut)
        prep.fadeOut = 0.0f;
    prep.skipIntensity = skipIntensity;
    walk = BlockWalk();
    if (!prep.active || outFrames <= 0) {
        prep.active = false;
        return false;
    }
    walk.stream = std::make_unique<ExportBlockStream>(b, rate, OfflineRenderWithEQ());
    const ExportBlockStream& stream = *walk.stream;
    // A right channel shorter than the block makes it render as mono from the left.
    two = b.stereo && stream.rightFrames >= (int64_t)b.frames;
    bed = channelCount >= 3;
    if (!bed) {
        BlockStereoMixGains(b, two, ll, lr, rl, rr);
    } else {
        // Works on a copy, so clearing ambisonic leaves the shared layout alone. Outputs beyond
        // the layout's seats are not written, and fewer outputs than seats refuse the block.
        Downmix::TargetLayout layout = Downmix::TargetRef(channelCount >= 8 ? 4 : 1);
        layout.ambisonic = false;
        seats = (int)layout.roles.size();
        if (channelCount < seats) {
            prep.active = false;
            return false;
        }
        const std::vector<std::vector<float>> rows = BuildBlockSeatMatrix(b, two, layout, lfeAmount);
        // Seats with a gain of exactly 0 are skipped, per source channel.
        nL = nR = 0;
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
    }
    // Without EQ the frames before the output are skipped; with EQ the
    // filters see the block from frame 0.
    const int64_t e = std::max<int64_t>(0, std::min<int64_t>(stream.frames, (int64_t)b.frames));
    int64_t s = 0;
    if (!stream.eqOn && prep.startOffset < 0)
        s = std::min(-prep.startOffset, e);
    // startOffset is the output frame of block frame 0. With -1000, a block of 5,000 frames and
    // 3,000 output frames, stop is 4000 and first is 1000. Reading starts at 1000 without EQ, but
    // at 0 with it, where frames 0 to 999 only feed the filters.
    walk.next = s;
    // The last block frame that still lands inside the output.
    walk.stop = std::min(e, outFrames - prep.startOffset);
    first = std::max(s, -prep.startOffset);
    return true;
}

// Index 0 of each out pointer stands for output frame o0. With startOffset 200, o0 1000 and count
// 512, block frames 800 to 1311 land on indices 0 to 511. A null pointer among the needed outputs
// skips the whole call.
void BlockRenderCursor::Add(float* const* out, int64_t o0, int64_t count)
{
    if (!prep.active || !out)
        return;
    if (!bed && (!out[0] || !out[1]))
        return;
    for (int k = 0; bed && k < seats; k++)
        if (!out[k])
            return;
    const CachedAudio& b = *block;
    const int64_t off = prep.startOffset;
    const int64_t i1 = std::min(walk.stop, o0 + count - off);
    for (int64_t i = std::max(first, o0 - off); i < i1;) {
        if (!walk.Reach(i))
            return;
        const ExportBlockStream& st = *walk.stream;
        // The inner loops stay inside the held window; the outer loop then reaches for the next
        // one.
        const int64_t wEnd = std::min<int64_t>(st.windowStart + st.windowLength, i1);
        const float* left = st.left;
        const float* right = st.right;
        const int64_t ws = st.windowStart;
        float* const* o = out;
        const int64_t at = off - o0;
        if (!bed && two) {
            for (; i < wEnd; i++) {
                const float env = BlockEnvelopeAt(b, prep, i);
                const float a = left[i - ws] * env, c = (right ? right[i - ws] : 0.0f) * env;
                o[0][at + i] += a * ll + c * rl;
                o[1][at + i] += a * lr + c * rr;
            }
        } else if (!bed) {
            for (; i < wEnd; i++) {
                const float a = left[i - ws] * BlockEnvelopeAt(b, prep, i);
                o[0][at + i] += a * ll;
                o[1][at + i] += a * lr;
            }
        } else {
            for (; i < wEnd; i++) {
                const float env = BlockEnvelopeAt(b, prep, i);
                const float a = left[i - ws] * env;
                for (int j = 0; j < nL; j++)
                    o[seatL[j]][at + i] += gainL[j] * a;
                if (two) {
                    const float c = (right ? right[i - ws] : 0.0f) * env;
                    for (int j = 0; j < nR; j++)
                        o[seatR[j]][at + i] += gainR[j] * c;
                }
            }
        }
    }
}

// Renders the whole range with a cursor of its own. Fewer than three channels take the stereo
// path, so out must hold at least two pointers, and the buffers must be set beforehand because
// samples are added.
void RenderBlockToBufferN(const CachedAudio& block, int blockIndex, const AudioMixerState& mixer, float* const* out,
                          int channelCount, int64_t outFrames, int rate, float gain, double renderStart,
                          float lfeAmount, int, float, bool noFadeIn, bool noFadeOut, float* fadeInUsed,
                          float* fadeOutUsed, bool skipIntensity)
{
    if (!out)
        return;
    BlockRenderCursor cursor;
    if (cursor.Open(block, blockIndex, mixer, channelCount, outFrames, rate, gain, renderStart, lfeAmount, noFadeIn,
                    noFadeOut, fadeInUsed, fadeOutUsed, skipIntensity))
        cursor.Add(out, 0, outFrames);
}
