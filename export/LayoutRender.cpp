// Render of one block into a delivery layout.
#include "export/LayoutRender.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "dsp/DeconEQ.h"
#include "dsp/Spatial.h"
#include "export/BlockEnvelope.h"
#include "export/ExportBlockStream.h"
#include "export/OfflineRender.h"
#include "export/SourceRegion.h"
#include "model/ResultBlock.h"

#include <algorithm>
#include <cmath>
#include <memory>

// Mixes one block into the seats of a delivery layout, or into W Y Z X for an ambisonic target.
// Open settles where the samples come from, then builds a gain row for each source channel with
// LayoutGainMatrix; Add multiplies samples, envelope and gains and sums them into the caller's
// buffers. Open has to succeed before Add does anything, and Add has to move forward through the
// output because windows and filter state are not rewound. AccumulateBlockToTarget runs both over
// the whole output at once. The kind of source chosen is left in a per-thread variable, so
// parallel jobs don't overwrite each other's answer.
static thread_local LayoutSourceKind t_lastLayoutSource = LayoutSourceKind::None;
LayoutSourceKind& LastLayoutSourceForThisThread() { return t_lastLayoutSource; }

namespace {

constexpr double kLayoutPi = 3.14159265358979323846;
constexpr double kLayoutDeg = kLayoutPi / 180.0;

// A point of the pan square (x right, y front) as an azimuth in radians,
// positive to the left: the square's edge maps onto the speaker ring.
double LayoutSquareAzimuth(double x, double y, double& r)
{
    // The larger coordinate is the radius, so points of equal r lie on a square, not a circle. The
    // caller gets r back to scale directionality.
    r = std::max(std::fabs(x), std::fabs(y));
    // At the centre no direction exists and the divisions below would be by about zero, so the
    // angle is 0 and r stays tiny.
    if (r <= 1e-5)
        return 0.0;
    x /= r;
    y /= r;
    double deg = 0.0;
    // After the division the point lies on the edge of the square. The front edge spans 30 to -30
    // degrees, each side 30 to 110, and the back edge the rest. For example (0.5, 0) becomes (1,
    // 0), giving 30 + 40 = 70, negated to -70 because it is on the right.
    if (std::fabs(y) >= std::fabs(x)) {
        if (y >= 0.0) {
            deg = -x * 30.0;
        } else {
            // Runs from 110 at the back left corner through 180 at the middle to 250 at the back
            // right, which the wrap turns into -110. Both corners so agree with the values the
            // side edges reach.
            deg = 110.0 + (x + 1.0) * 70.0;
            if (deg > 180.0)
                deg -= 360.0;
        }
    } else {
        deg = 30.0 + (1.0 - y) * 40.0;
        if (x >= 0.0)
            deg = -deg;
    }
    return deg * kLayoutDeg;
}

void LayoutEncodeRole(Downmix::Role role, std::vector<float>& row)
{
    // The order is W Y Z X. W is 1 for every role, and Z stays 0, so even a height role gets no
    // elevation here. A left channel at 30 degrees gives about {1, 0.5, 0, 0.866}.
    row.assign(4, 0.0f);
    row[0] = 1.0f;
    double deg = 0.0;
    switch (role) {
    case Downmix::L: deg = 30.0; break;
    case Downmix::R: deg = -30.0; break;
    case Downmix::C: deg = 0.0; break;
    case Downmix::Ls: deg = 110.0; break;
    case Downmix::Rs: deg = -110.0; break;
    case Downmix::Lrs: deg = 150.0; break;
    case Downmix::Rrs: deg = -150.0; break;
    default: return; // LFE, height and unknown roles: omni only
    }
    row[1] = (float)std::sin(deg * kLayoutDeg);
    row[3] = (float)std::cos(deg * kLayoutDeg);
}

} // namespace

// Works from the channel roles and the block's placement alone and touches no samples. There are
// three routes: native ambisonic sources, ambisonic targets, and speaker targets. A source with no
// channels gives an empty matrix.
std::vector<std::vector<float>> LayoutGainMatrix(const CachedAudio& block, const LayoutSourceInfo& source,
                                                 const Downmix::TargetLayout& target)
{
    const int n = std::max(source.channels, 0);
    const int seatCount = (int)target.roles.size();
    std::vector<std::vector<float>> rows((size_t)n);
    if (source.nativeAmbisonic) {
        if (target.ambisonic) {
            for (int c = 0; c < n; c++) {
                rows[(size_t)c].assign(4, 0.0f);
                // Ambisonic to ambisonic is a straight copy of the first four channels. Further
                // channels keep a row of zeros and so add nothing.
                if (c < 4)
                    rows[(size_t)c][(size_t)c] = 1.0f;
            }
        } else {
            std::vector<float> D;
            Spatial::DecodeFOA(target, D);
            for (int c = 0; c < n; c++) {
                rows[(size_t)c].assign((size_t)seatCount, 0.0f);
                if (c < 4)
                    for (int s = 0; s < seatCount && (size_t)(4 * s + c) < D.size(); s++)
                        rows[(size_t)c][(size_t)s] = D[(size_t)(4 * s + c)];
            }
        }
        return rows;
    }
    if (target.ambisonic) {
        const float height = block.spread;
        if (source.simple && !block.isScatterMix) {
            for (int c = 0; c < n; c++) {
                double x = block.panX, y = block.panY;
                if (n >= 2)
                    x = c == 0 ? block.panX - 1.0 : block.panX + 1.0;
                x = std::clamp(x, -1.0, 1.0);
                y = std::clamp(y, -1.0, 1.0);
                double r = 0.0;
                const double az = LayoutSquareAzimuth(x, y, r);
                // Directionality grows with the distance from the centre: s is 0 at r = 0, leaving
                // W alone, about 0.707 at r = 0.5, and 1 at the edge.
                const double s = std::sin(kLayoutPi * r / 2.0);
                std::vector<float>& row = rows[(size_t)c];
                row = {1.0f, (float)(std::sin(az) * s), 0.0f, (float)(std::cos(az) * s)};
                // Elevation is capped at a quarter turn. The horizontal parts shrink by the cosine
                // as Z takes the sine, so at the cap the source points straight up.
                if (height > 1e-4f) {
                    const double e = std::min((double)height, kLayoutPi / 2.0);
                    row[2] = (float)std::sin(e);
                    row[1] *= (float)std::cos(e);
                    row[3] *= (float)std::cos(e);
                }
            }
        } else if (source.simple) {
            // With panManual set the tilt is left at zero here because the step after this chain
            // applies the height. Using it in both places would raise the block twice.
            const double tilt = block.panManual ? 0.0 : (double)height;
            for (int c = 0; c < n; c++) {
                double angle = block.azimuth;
                if (n >= 2)
                    angle = c == 0 ? block.azimuth + block.elevation : block.azimuth - block.elevation;
                rows[(size_t)c] = {1.0f, (float)(std::sin(angle) * std::cos(tilt)), (float)std::sin(tilt),
                                   (float)(std::cos(angle) * std::cos(tilt))};
            }
        } else {
            for (int c = 0; c < n; c++)
                LayoutEncodeRole(c < (int)source.layout.roles.size() ? source.layout.roles[(size_t)c] : Downmix::Other,
                                 rows[(size_t)c]);
        }
        if (source.simple && block.isScatterMix && block.panManual && height > 1e-4f) {
            const double h = std::min((double)height, kLayoutPi / 2.0);
            for (std::vector<float>& row : rows) {
                row[2] = row[0] * (float)std::sin(h);
                row[1] *= (float)std::cos(h);
                row[3] *= (float)std::cos(h);
            }
        }
        return rows;
    }
    for (int c = 0; c < n; c++)
        Downmix::RouteRole(c < (int)source.layout.roles.size() ? source.layout.roles[(size_t)c] : Downmix::Other, target,
                           rows[(size_t)c]);
    // Has to follow the role routing, since it works on the rows already filled in.
    BlendPointPlacementIntoMatrix(rows, block, n, seatCount, target, block.spread, source.simple);
    return rows;
}

// Defined here and not in the header, where ExportBlockStream is only forward declared: destroying
// the unique_ptr needs the complete type.
LayoutBlockCursor::LayoutBlockCursor() = default;
LayoutBlockCursor::~LayoutBlockCursor() = default;

// Chooses the source in order of preference, with the block's cached audio as the fallback
// whenever a read-back fails. Only the block's address is kept, so the block must outlive the
// cursor.
bool LayoutBlockCursor::Open(const CachedAudio& b, int blockIndex, const AudioMixerState& mixer,
                             const LayerList& results, const Downmix::TargetLayout& target,
                             int64_t outLength, int rate, float gain, double renderStart, int order, float haloAmount,
                             bool withHalo)
{
    const CachedAudio& block = b;
    this->block = &b;
    outFrames = outLength;
    // Cleared first so that a block which adds nothing reports None and not the kind left by the
    // previous block.
    t_lastLayoutSource = LayoutSourceKind::None;
    prep = PrepareBlockEnvelope(block, blockIndex, mixer, gain, rate, renderStart);
    if (!prep.active || block.frames <= 0 || outFrames <= 0) {
        // Add tests this flag, so calling it after a failed Open does nothing.
        prep.active = false;
        return false;
    }
    frames = block.frames;
    seatCount = (int)target.roles.size();

    // [SECTION] choose the source
    bool readBack = false;
    const ResultBlock* result = nullptr;
    // An index outside the list leaves result null, and the block is then rendered from its cached
    // audio.
    if (block.resultIndex >= 0 && block.resultIndex < (int)results.size())
        result = &results[(size_t)block.resultIndex];
    LayoutSourceKind kind = LayoutSourceKind::Cached;
    if (result) {
        // With two seats or fewer the scatter is not rendered again and the cached audio serves.
        if (result->procMode == ProcMode::Scatter && (seatCount > 2 || target.ambisonic)) {
            bool ambi = false;
            if (AudioMixerState::LoadAudioScatterSpace(*result, rate, target, block.scatterCentreX,
                                                       block.scatterCentreY, block.scatterHalfWidth,
                                                       block.scatterHalfDepth, block.elevation,
                                                       (ScaleType)block.scatterScale, block.scatterRoot, native,
                                                       ambi) &&
                !native.empty()) {
                // The scatter is rendered straight for the target, so its channels take the seats'
                // own roles. For an ambisonic target the flag makes the matrix pass them through
                // unchanged.
                src.layout.roles = target.roles;
                src.layout.ambisonic = target.ambisonic;
                src.layout.known = !target.ambisonic;
                readBack = true;
                kind = LayoutSourceKind::Scatter;
            } else {
                native.clear();
            }
        }
        // These results are not read back below. Scatter is among them, so a scatter whose spatial
        // render failed goes to the cache.
        const bool cachedOnly = result->procMode == ProcMode::Alloy || result->procMode == ProcMode::Scatter ||
                                result->filepath.empty();
        if (!readBack && !cachedOnly) {
            if (result->procMode == ProcMode::Fill) {
                const bool hasChunks = block.chunkCount > 0 && !block.fillChunks.empty();
                // Pitch and reversal are applied further down to complete buffers, so such a fill
                // must be rebuilt whole. Otherwise it can be opened for window by window reading.
                if (hasChunks && (std::fabs(result->pitchShift) > 0.01f || result->reversed)) {
                    readBack = ReconstructFillNative(*result, block, rate, order, native, src.layout);
                    kind = LayoutSourceKind::FillWhole;
                } else if (hasChunks && fill.Open(*result, block, rate, order, src.layout)) {
                    kind = LayoutSourceKind::FillWindows;
                }
            } else {
                readBack = ReadRegionNative(*result, rate, order, native, src.layout);
                kind = LayoutSourceKind::Region;
            }
            // Undoes a failed attempt: partial samples are dropped and the kind set above goes
            // back to Cached.
            if (!readBack && !fill.active) {
                native.clear();
                kind = LayoutSourceKind::Cached;
            }
        }
    }

    // Pitch and direction of read-back channels (fill windows are read as stored).
    if (readBack && result) {
        if (std::fabs(result->pitchShift) > 0.01f)
            for (std::vector<float>& ch : native)
                SincVarispeed(ch, std::exp2((double)result->pitchShift / 12.0));
        if (result->reversed)
            for (std::vector<float>& ch : native)
                std::reverse(ch.begin(), ch.end());
    }

    withEQ = OfflineRenderWithEQ() && block.eqSettings.Active();
    cachedMode = kind == LayoutSourceKind::Cached;
    if (cachedMode) {
        native.clear();
        readBack = false;
        stream = std::make_unique<ExportBlockStream>(block, rate, false);
        // The stream must exist by now, because a block marked stereo still counts as mono when
        // the stream reports no right frames.
        const bool mono = !block.stereo || (!block.streamed && block.right.empty()) || stream->rightFrames <= 0;
        // Starts from a fresh layout, since a failed read-back may have written into this one.
        src.layout = Downmix::Layout{};
        if (mono)
            src.layout.roles = {Downmix::C};
        else
            src.layout.roles = {Downmix::L, Downmix::R};
        src.layout.known = true;
        src.channels = (int)src.layout.roles.size();
    } else if (fill.active) {
        src.channels = fill.channels;
    } else {
        src.channels = (int)native.size();
    }
    t_lastLayoutSource = kind;
    src.nativeAmbisonic = (readBack || fill.active) && src.layout.ambisonic;
    const int n = src.channels;
    // Simple means one channel or a plain left and right pair, which can be placed as a point or
    // pair. Two channels labelled as anything else, such as Ls and Rs, are routed by role. Two
    // channels without exactly two roles still count as simple.
    src.simple = n <= 2 && (n == 1 || src.layout.roles.size() != 2 ||
                            (src.layout.roles[0] == Downmix::L && src.layout.roles[1] == Downmix::R));

    // Read-back channels at the block's length, filtered whole.
    if (readBack)
        for (std::vector<float>& ch : native) {
            // Trims or pads with silence to the block length. Add points straight into these
            // buffers, so they must cover every block frame. The filter runs after this, so its
            // tail can ring into the padding.
            ch.resize((size_t)frames, 0.0f);
            if (withEQ)
                DeconEQ::ProcessBuffer(block.eqSettings, (double)rate, ch.data(), frames);
        }

    rows = LayoutGainMatrix(block, src, target);

    // The send stays at zero for multichannel and ambisonic sources.
    halo = 0.0f;
    if (withHalo && src.simple && !src.nativeAmbisonic) {
        const float a = std::clamp(haloAmount, 0.0f, 1.0f);
        if (a > 0.001f) {
            const float d = block.haloFactor, w = block.weight;
            // Negative values give the same factor as 0. With both negative and a = 1 the send is
            // 0.72 * 0.7 * 0.68, about 0.34; with both at 1 it would be 0.72 and is capped at
            // 0.67.
            const float dk = d < 0.0f ? 0.7f : 0.7f + 0.3f * std::min(d, 1.0f);
            const float wk = w < 0.0f ? 0.68f : 0.68f + 0.32f * std::min(w, 1.0f);
            halo = std::min(0.67f, a * 0.72f * dk * wk);
        }
    }

    // [SECTION] windows
    windowed = cachedMode || fill.active;
    if (windowed) {
        buffers.assign((size_t)n, std::vector<float>(ExportBlockStream::kWindow, 0.0f));
        if (withEQ) {
            // One filter per channel, kept between windows so that the filtering runs on across
            // window boundaries. Whole buffers were filtered above and need none.
            filters.resize((size_t)n);
            for (DeconEQ::StreamFilter& f : filters)
                f.Begin(block.eqSettings, (double)rate);
        }
    }
    env.assign(ExportBlockStream::kWindow, 0.0f);
    source.assign((size_t)n, nullptr);
    int64_t first = 0;
    // When the block starts before the output, the unheard windows can be skipped, but not with
    // EQ, whose filters must run from frame 0 to reach the right state. The start is rounded down
    // to a window boundary: were kWindow 4096, an offset of -10000 would start at 8192.
    if (!withEQ && prep.startOffset < 0)
        first = std::min(-prep.startOffset, frames);
    nextWindow = first - first % ExportBlockStream::kWindow;
    // A negative start marks that no window is loaded yet.
    windowStart = -1;
    windowLength = 0;
    return true;
}

// Walks the block frames that fall in this output window, loading source windows as they are
// reached. A window stays loaded between calls, so two output windows may share it without
// filtering it twice. Samples are added to what the buffers already hold.
void LayoutBlockCursor::Add(float* const* seats, int seatsGiven, float* haloLeft, float* haloRight, int64_t o0,
                            int64_t count)
{
    if (!prep.active || !seats)
        return;
    const CachedAudio& block = *this->block;
    const int n = src.channels;
    const int64_t off = prep.startOffset;
    // Block frames that land inside this window of the output and inside the output.
    const int64_t i1 = std::min({frames, o0 + count - off, outFrames - off});
    // Block frame i lands on output frame off + i. With off = 1000, o0 = 4096 and count = 4096 the
    // range is 3096 to 7192, cut further by the ends of the block and the output. An empty range
    // skips the loop.
    for (int64_t i = std::max<int64_t>(0, o0 - off); i < i1;) {
        // This is a loop because windows ahead of i may still have to pass through the filters
        // before the one containing i is reached.
        while (windowStart < 0 || i >= windowStart + windowLength) {
            const int64_t S = nextWindow;
            // Past the end of the block or of the output nothing more can be heard, so no window
            // is loaded.
            if (!(S < frames && off + S < outFrames))
                return;
            const int L = (int)std::min<int64_t>(ExportBlockStream::kWindow, frames - S);
            if (fill.active) {
                for (int c = 0; c < n; c++)
                    fill.Window(c, S, L, buffers[(size_t)c].data());
            } else if (cachedMode) {
                // The stream may deliver fewer frames than the window needs. The rest is zeroed
                // below, or samples of the previous window would be heard again and fed to the
                // filters.
                const int got = std::min(stream->Window(S), L);
                for (int c = 0; c < n; c++) {
                    std::vector<float>& b = buffers[(size_t)c];
                    const float* from = c == 0 ? stream->left : stream->right;
                    int k = 0;
                    if (from && got > 0)
                        for (; k < got; k++)
                            b[(size_t)k] = from[k];
                    std::fill(b.begin() + k, b.begin() + L, 0.0f);
                }
            }
            // Each window passes through once, in order, before any of it is mixed.
            if (windowed && withEQ)
                for (int c = 0; c < n; c++)
                    filters[(size_t)c].Process(buffers[(size_t)c].data(), L);
            // Windowed sources start at the front of their buffer, while whole ones are read in
            // place at offset S. Both are then indexed by k from the start of the window.
            for (int c = 0; c < n; c++)
                source[(size_t)c] = windowed ? buffers[(size_t)c].data() : native[(size_t)c].data() + S;
            // Computed once per window from the frame's position in the block, then shared by all
            // channels, seats and the halo.
            for (int k = 0; k < L; k++)
                env[(size_t)k] = BlockEnvelopeAt(block, prep, S + k);
            windowStart = S;
            windowLength = L;
            nextWindow = S + ExportBlockStream::kWindow;
        }
        const int k0 = (int)(i - windowStart);
        // Stops at the end of the loaded window or of the requested range, whichever comes first.
        const int k1 = (int)(std::min(i1, windowStart + windowLength) - windowStart);
        // Output frame of the window's first frame, relative to this output window.
        const int64_t base = off + windowStart - o0;
        for (int c = 0; c < n && c < (int)rows.size(); c++) {
            const std::vector<float>& row = rows[(size_t)c];
            const float* s = source[(size_t)c];
            // Bounded by the row, the target's seats and the buffers passed in, so a caller that
            // gives fewer buffers gets just those filled.
            for (int j = 0; j < (int)row.size() && j < seatCount && j < seatsGiven; j++) {
                const float g = row[(size_t)j];
                if (g == 0.0f)
                    continue;
                float* o = seats[j];
                for (int k = k0; k < k1; k++)
                    o[base + k] += s[k] * env[(size_t)k] * g;
            }
        }
        // The send takes the filtered, enveloped signal without the seat gains, so panning doesn't
        // alter it. A mono source feeds both sides equally.
        if (halo > 0.0f && n > 0 && haloLeft && haloRight) {
            const float* sl = source[0];
            const float* sr = source[n > 1 ? 1 : 0];
            for (int k = k0; k < k1; k++) {
                haloLeft[base + k] += sl[k] * env[(size_t)k] * halo;
                haloRight[base + k] += sr[k] * env[(size_t)k] * halo;
            }
        }
        // Continues after the part just mixed. If that was the window's end, the next pass loads
        // another.
        i = windowStart + k1;
    }
}

void AccumulateBlockToTarget(const CachedAudio& block, int blockIndex, const AudioMixerState& mixer,
                             const LayerList& results, const Downmix::TargetLayout& target,
                             std::vector<std::vector<float>>& seats, int64_t outFrames, int rate, float gain,
                             double renderStart, int order, float haloAmount, float,
                             std::vector<float>* haloLeft, std::vector<float>* haloRight)
{
    LayoutBlockCursor cursor;
    // Both vectors are needed; with just one given the halo is left out altogether.
    const bool withHalo = haloLeft && haloRight;
    if (!cursor.Open(block, blockIndex, mixer, results, target, outFrames, rate, gain, renderStart, order, haloAmount,
                     withHalo))
        return;
    std::vector<float*> out(seats.size());
    for (size_t j = 0; j < seats.size(); j++)
        out[j] = seats[j].data();
    // The whole output is passed as a single window starting at frame 0, so the source windows are
    // walked within this one call.
    cursor.Add(out.data(), (int)out.size(), withHalo ? haloLeft->data() : nullptr,
               withHalo ? haloRight->data() : nullptr, 0, outFrames);
}
