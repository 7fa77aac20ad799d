/*
 * Builds the audio just before and just after a comp for use as clip handles, and holds the source
 * readers and channel fold that this needs. BuildCompHandles picks the blocks that touch an edge
 * of the comp, reads their files with extra material on both sides, applies pitch, level and
 * channel gains, and sums the result into a head and a tail. ReadStereoRegion and ReadMonoRegion
 * load a whole region and convert its rate, while AAFRegionChannel serves one side of a region
 * piece by piece and has to be opened first. All three fold files of three or more channels
 * through FoldMultichannelLikeMonitor. NoteDeliveredClip separately keeps a global list of clip
 * keys and their indices.
 */
#include "export/aaf/CompHandles.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "dsp/Lanczos16.h"
#include "export/BlockEnvelope.h"
#include "export/DeliveredClipKey.h"
#include "export/ExportJob.h"
#include "export/OfflineRender.h"
#include "export/SourceRegion.h"
#include "model/ResultBlock.h"

#include <algorithm>
#include <cmath>

namespace {

// The square root of one half, about -3 dB: two equal-power parts scaled by it and summed keep
// their power when they are uncorrelated.
constexpr float kCompHandleHalfPower = 0.70710677f;

// A frame count at the file's rate converted by the region's plan.
int CompHandleToRate(const AAFRegion& region, int64_t frames)
{
    // A region without a plan is already at the wanted rate. With phases 160 and step 147 (44100
    // to 48000), 441 frames become 480; the integer division drops any remainder.
    if (region.plan && region.plan->step > 0)
        return (int)(frames * region.plan->phases / region.plan->step);
    return (int)frames;
}

// Samples of channel c of the interleaved region.
void CompHandleChannel(const AAFRegion& region, int c, std::vector<float>& out)
{
    out.resize((size_t)region.frames);
    const size_t n = (size_t)region.channels;
    for (int64_t i = 0; i < region.frames; i++)
        out[(size_t)i] = region.samples[(size_t)i * n + (size_t)c];
}

// The comp's channel format (0 mono, 1 stereo, 2 5.1, 3 7.1) from its render.
int CompHandleFormat(const CachedAudio& comp)
{
    // Tested from the largest down, so six or seven native channels count as 5.1, and fewer than
    // six leave the choice to the stereo flag.
    if (comp.nativeChannels.size() >= 8)
        return 3;
    if (comp.nativeChannels.size() >= 6)
        return 2;
    return comp.stereo ? 1 : 0;
}

} // namespace

// Called by BuildCompHandles with the file path just before each source read; null means no call.
void (*g_compHandlesReadHook)(const std::string& path) = nullptr;

// Returns true when both sides were filled. On false the whole result is in left and right stays
// empty, so callers must check the return value before they index right.
bool FoldMultichannelLikeMonitor(const float* frames, int64_t frameCount, int channels, const Downmix::Layout& layout,
                                 std::vector<float>& left, std::vector<float>& right)
{
    left.clear();
    right.clear();
    // Left still gets the requested number of silent frames, or none for a negative count, so its
    // length can be relied on here too.
    if (!frames || frameCount <= 0 || channels <= 0) {
        left.assign((size_t)std::max<int64_t>(frameCount, 0), 0.0f);
        return false;
    }
    const size_t n = (size_t)channels;
    left.assign((size_t)frameCount, 0.0f);
    // Without usable speaker roles the channels are averaged into left, except that ambisonic
    // material with at least two channels is decoded to stereo below.
    if (!layout.known || layout.ambisonic || layout.discrete) {
        if (!layout.ambisonic || channels < 2) {
            const float inv = 1.0f / (float)channels;
            for (int64_t i = 0; i < frameCount; i++) {
                float sum = 0.0f;
                for (size_t c = 0; c < n; c++)
                    sum += frames[(size_t)i * n + c];
                left[(size_t)i] = sum * inv;
            }
            return false;
        }
        right.assign((size_t)frameCount, 0.0f);
        for (int64_t i = 0; i < frameCount; i++) {
            // Only the first two channels take part. With w = 0.5 and y = 0.5, left is about 0.707
            // and right is 0; a negative y turns the sound to the right.
            const float w = frames[(size_t)i * n], y = frames[(size_t)i * n + 1];
            left[(size_t)i] = (w + y) * kCompHandleHalfPower;
            right[(size_t)i] = (w - y) * kCompHandleHalfPower;
        }
        return true;
    }
    right.assign((size_t)frameCount, 0.0f);
    for (size_t c = 0; c < n; c++) {
        // A channel beyond the end of the roles list counts as Other and so goes to both sides at
        // full gain. LFE keeps zero gains and is skipped. For example, L at 0.5 and C at 0.5 give
        // a left of about 0.854 and a right of about 0.354.
        const Downmix::Role role = c < layout.roles.size() ? layout.roles[c] : Downmix::Other;
        float gl = 0.0f, gr = 0.0f;
        switch (role) {
        case Downmix::L: gl = 1.0f; break;
        case Downmix::R: gr = 1.0f; break;
        case Downmix::C: gl = gr = kCompHandleHalfPower; break;
        case Downmix::LFE: break;
        case Downmix::Ls:
        case Downmix::Lrs:
        case Downmix::Ltf:
        case Downmix::Ltr: gl = kCompHandleHalfPower; break;
        case Downmix::Rs:
        case Downmix::Rrs:
        case Downmix::Rtf:
        case Downmix::Rtr: gr = kCompHandleHalfPower; break;
        default: gl = gr = 1.0f; break;
        }
        if (gl == 0.0f && gr == 0.0f)
            continue;
        for (int64_t i = 0; i < frameCount; i++) {
            const float s = frames[(size_t)i * n + c];
            left[(size_t)i] += gl * s;
            right[(size_t)i] += gr * s;
        }
    }
    return true;
}

// Splits or folds the region to one or two channels first and converts the rate last, so at most
// two channels are resampled. A mono file leaves right empty and isStereo false. headFrames and
// bodyFrames count frames at the target rate, ready to index left and right.
bool ReadStereoRegion(const std::string& path, float start, float length, float head, float tail, int rate,
                      std::vector<float>& left, std::vector<float>& right, int& headFrames, bool& isStereo,
                      int* bodyFrames)
{
    AAFRegion region;
    if (!AAFReadRegionRaw(path, start, length, head, tail, rate, region) || region.channels <= 0)
        return false;
    std::vector<float> l, r;
    bool stereo = false;
    if (region.channels >= 3) {
        stereo = FoldMultichannelLikeMonitor(region.samples.data(), region.frames, region.channels, region.layout, l, r);
    } else if (region.channels == 2) {
        CompHandleChannel(region, 0, l);
        CompHandleChannel(region, 1, r);
        stereo = true;
    } else {
        // One channel needs no deinterleaving, so the buffer is moved instead of copied; the
        // resize makes its length exactly region.frames.
        l = std::move(region.samples);
        l.resize((size_t)region.frames);
    }
    // Swapping with an empty vector releases the interleaved samples before the resampler
    // allocates its output, which keeps peak memory down on long regions.
    std::vector<float>().swap(region.samples);
    AAFResampleTo(l, region, left);
    if (stereo)
        AAFResampleTo(r, region, right);
    else
        right.clear();
    isStereo = stereo;
    headFrames = CompHandleToRate(region, region.head);
    if (bodyFrames)
        *bodyFrames = CompHandleToRate(region, region.body);
    return !left.empty();
}

// A two-channel file is averaged, while a folded multichannel file is summed at half power. With
// both sides at 0.5 the first gives 0.5 and the second about 0.707.
bool ReadMonoRegion(const std::string& path, float start, float length, float head, float tail, int rate,
                    std::vector<float>& mono, int& headFrames, int* bodyFrames)
{
    AAFRegion region;
    if (!AAFReadRegionRaw(path, start, length, head, tail, rate, region) || region.channels <= 0)
        return false;
    std::vector<float> m;
    if (region.channels >= 3) {
        std::vector<float> l, r;
        if (FoldMultichannelLikeMonitor(region.samples.data(), region.frames, region.channels, region.layout, l, r)) {
            for (size_t i = 0; i < l.size(); i++)
                l[i] = (l[i] + r[i]) * kCompHandleHalfPower;
        }
        // When the fold returned false, l already holds the average of the channels and is taken
        // as it is.
        m = std::move(l);
    } else if (region.channels == 2) {
        m.resize((size_t)region.frames);
        for (int64_t i = 0; i < region.frames; i++)
            m[(size_t)i] = (region.samples[(size_t)i * 2] + region.samples[(size_t)i * 2 + 1]) * 0.5f;
    } else {
        m = std::move(region.samples);
        m.resize((size_t)region.frames);
    }
    std::vector<float>().swap(region.samples);
    AAFResampleTo(m, region, mono);
    headFrames = CompHandleToRate(region, region.head);
    if (bodyFrames)
        *bodyFrames = CompHandleToRate(region, region.body);
    return !mono.empty();
}

// Fails when the file needs a rate conversion, since Read hands out the file's frames one for one.
// The frame counts copied here are therefore valid at the requested rate as well.
bool AAFRegionChannel::Open(const std::string& path, float start, float length, float headSeconds,
                            float tailSeconds, int rate, Side which, bool fromEnd)
{
    if (!reader.Open(path, start, length, headSeconds, tailSeconds, rate) || reader.region.plan ||
        reader.region.channels <= 0)
        return false;
    const AAFRegion& r = reader.region;
    side = which;
    reversed = fromEnd;
    frames = r.frames;
    head = r.head;
    body = r.body;
    if (r.channels >= 3) {
        // Whether the fold comes out stereo depends on the layout alone.
        const std::vector<float> silence((size_t)r.channels, 0.0f);
        std::vector<float> l, rr;
        stereo = FoldMultichannelLikeMonitor(silence.data(), 1, r.channels, r.layout, l, rr);
    } else {
        stereo = r.channels == 2;
    }
    return true;
}

// Positions count in playing order, so a reversed region is mapped from its end. With 1000 frames,
// a read of 100 from 0 fetches file frames 900 to 999 and then flips them, making out[0] frame
// 999. A count of zero succeeds without touching out; a negative count fails.
bool AAFRegionChannel::Read(int64_t first, int64_t count, float* out)
{
    if (count <= 0)
        return count == 0;
    const int C = reader.region.channels;
    const int64_t at = reversed ? frames - first - count : first;
    block.resize((size_t)(count * C));
    // A reversed read that runs past the region's end gives a negative position and is refused
    // here.
    if (at < 0 || !reader.Read(at, count, block.data()))
        return false;
    if (C == 1) {
        std::copy_n(block.data(), (size_t)count, out);
    } else if (C == 2) {
        const float* b = block.data();
        for (int64_t i = 0; i < count; i++)
            out[i] = side == Side::Left    ? b[2 * i]
                     : side == Side::Right ? b[2 * i + 1]
                                           : (b[2 * i] + b[2 * i + 1]) * 0.5f;
    } else {
        std::vector<float> l, r;
        // If the fold comes out mono, the left side carries the whole mix, the right side is
        // silent, and the third choice takes the mix without further gain.
        const bool folded = FoldMultichannelLikeMonitor(block.data(), count, C, reader.region.layout, l, r);
        for (int64_t i = 0; i < count; i++)
            out[i] = side == Side::Left                ? l[(size_t)i]
                     : side == Side::Right             ? (folded ? r[(size_t)i] : 0.0f)
                     : folded ? (l[(size_t)i] + r[(size_t)i]) * kCompHandleHalfPower
                              : l[(size_t)i];
    }
    if (reversed)
        std::reverse(out, out + count);
    return true;
}

// Sums every edge block into silent buffers of full handle length, then trims the outer silence.
// The result is left empty when the arguments are out of range or the handle is shorter than one
// frame.
CompHandles BuildCompHandles(const LayerList& blocks, int compIndex, const CachedAudio& comp,
                             const AudioMixerState& mixer, int rate, float handleSeconds, float lfeAmount,
                             const std::vector<int32_t>* blockToCache)
{
    CompHandles out;
    // The clip loop always knows its cache entries; guessing one from the
    // result index could mix another take's audio into the handles.
    if (!blockToCache || rate <= 0 || compIndex < 0 || compIndex >= (int)blocks.size() || comp.frames <= 0)
        return out;
    // A negative length asks for the default of 10 seconds; zero and NaN both fail the next test
    // and give no handles.
    const float handle = handleSeconds < 0.0f ? 10.0f : handleSeconds;
    if (!(handle > 0.0f))
        return out;
    // Rounded to the nearest frame and checked as a double, so that the cast to int cannot
    // overflow. Ten seconds at 48000 give 480000 frames.
    const double gd = (double)handle * (double)rate + 0.5;
    if (!(gd >= 1.0) || gd > 2147483647.0)
        return out;
    const int g = (int)gd;

    const int fmt = CompHandleFormat(comp);
    const int channels = fmt == 3 ? 8 : fmt == 2 ? 6 : fmt == 1 ? 2 : 1;
    // The last head frame meets the comp's first frame, and the first tail frame follows its last.
    // All placing and trimming below keeps these two joins fixed.
    out.head.assign((size_t)channels, std::vector<float>((size_t)g, 0.0f));
    out.tail.assign((size_t)channels, std::vector<float>((size_t)g, 0.0f));
    out.headFrames = out.tailFrames = g;

    Downmix::TargetLayout layout;
    if (fmt >= 2)
        layout = Downmix::GetTarget(fmt == 3 ? Downmix::kTarget71 : Downmix::kTarget51);

    // Edges are compared in seconds with a tolerance of two frames, which absorbs rounding in the
    // start times.
    const double cs = (double)comp.start;
    const double ce = cs + (double)comp.frames / (double)rate;
    const double edge = 2.0 / (double)rate;
    const bool contour = blocks[(size_t)compIndex].hasIntGain;

    std::vector<float> left, right;
    for (size_t bi = 0; bi < blocks.size(); bi++) {
        const ResultBlock& b = blocks[bi];
        if (b.fitRole != 1 || b.fitComp != compIndex)
            continue;
        if (b.procMode == ProcMode::Fill || b.procMode == ProcMode::Alloy || b.procMode == ProcMode::Scatter)
            continue;
        // The reads below run forward, with the material before the region going to the head and
        // the material after it to the tail. That does not fit a block played backwards.
        if (b.reversed || b.filepath.empty())
            continue;

        int ci = -1;
        // An index of -1 in the map skips the block without a search. Only blocks beyond the map's
        // end are looked up by result index, where the first render with frames wins.
        if (bi < blockToCache->size()) {
            ci = (*blockToCache)[bi];
        } else {
            for (size_t k = 0; k < mixer.blocks.size(); k++) {
                if (mixer.blocks[k].resultIndex == (int32_t)bi && mixer.blocks[k].frames > 0) {
                    ci = (int)k;
                    break;
                }
            }
        }
        if (ci < 0 || ci >= (int)mixer.blocks.size())
            continue;
        const CachedAudio& render = mixer.blocks[(size_t)ci];

        const double ms = (double)render.start;
        const double me = ms + (double)render.frames / (double)rate;
        // A block that spans the whole comp counts for both ends; one that touches neither edge
        // adds nothing.
        const bool atHead = ms <= cs + edge;
        const bool atTail = me >= ce - edge;
        if (!atHead && !atTail)
            continue;

        BlockEnvPrep env = PrepareBlockEnvelope(render, ci, mixer, 1.0f, rate, cs);
        if (!env.active)
            continue;
        // The fades are cleared after the envelope is prepared and before it is sampled. Otherwise
        // a fade-in could pull down the level at frame 0, which is then held over the whole head.
        env.fadeIn = env.fadeOut = 0.0f;
        env.skipIntensity = contour;
        // One level is taken at each end of the render and held constant across that handle; the
        // max keeps the index at 0 for an empty render.
        const float eHead = BlockEnvelopeAt(render, env, 0);
        const float eTail = BlockEnvelopeAt(render, env, std::max<int64_t>((int64_t)render.frames - 1, 0));

        const bool wantStereo = render.stereo && (int64_t)render.right.size() >= (int64_t)render.frames;
        int h = 0;
        bool ok = false;
        left.clear();
        right.clear();
        if (g_compHandlesReadHook)
            g_compHandlesReadHook(b.filepath);
        if (wantStereo) {
            bool isStereo = false;
            ok = ReadStereoRegion(b.filepath, b.sourceOffset, b.sourceDuration, handle, handle, rate, left, right, h,
                                  isStereo);
            // The render is stereo but the file gave one channel, so both sides get the same
            // samples.
            if (ok && (!isStereo || right.empty()))
                right = left;
        } else {
            ok = ReadMonoRegion(b.filepath, b.sourceOffset, b.sourceDuration, handle, handle, rate, left, h);
        }
        if (!ok || left.empty())
            continue;

        // Pitch is applied as a speed change, so the head length has to shrink or grow with the
        // audio. At +12 semitones the ratio is 2 and a head of 480000 frames becomes 240000, which
        // keeps h on the first frame of the body.
        const double ratio = std::pow(2.0, (double)b.pitchShift / 12.0);
        if (std::fabs(b.pitchShift) > 0.01f && ratio != 1.0) {
            SincVarispeed(left, ratio);
            if (wantStereo)
                SincVarispeed(right, ratio);
            h = (int)((double)h / ratio + 0.5);
        }
        const int64_t count = (int64_t)left.size();
        const int64_t hh = std::clamp<int64_t>(h, 0, count);
        // The body is capped at the render's length, so source beyond it already belongs to the
        // tail. With 1000 frames, a head of 200 and a render of 500, the tail starts at frame 700
        // and has 300 frames.
        const int64_t body = std::min<int64_t>(count - hh, (int64_t)render.frames);
        // Both sides are read with the same index below, so right must be at least as long as
        // left.
        if (wantStereo && (int64_t)right.size() < count)
            right.resize((size_t)count, 0.0f);

        std::vector<std::vector<float>> seats;
        float ll = 0.0f, lr = 0.0f, rl = 0.0f, rr = 0.0f;
        if (fmt >= 2)
            seats = BuildBlockSeatMatrix(render, wantStereo, layout, lfeAmount);
        else
            BlockStereoMixGains(render, wantStereo, ll, lr, rl, rr);

        // Adds one source frame to column x, so blocks that overlap at an edge sum as layers.
        // Surround uses one matrix row per source side, with one gain per output channel; stereo
        // uses four gains, where lr is left into right. Mono output is the stereo result summed at
        // half power.
        auto mix = [&](std::vector<std::vector<float>>& dst, int64_t x, float l, float r, float e) {
            if (fmt >= 2) {
                if (!seats.empty()) {
                    const std::vector<float>& row0 = seats[0];
                    for (size_t s = 0; s < row0.size() && s < dst.size(); s++)
                        if (row0[s] != 0.0f)
                            dst[s][(size_t)x] += row0[s] * l * e;
                }
                if (wantStereo && seats.size() >= 2) {
                    const std::vector<float>& row1 = seats[1];
                    for (size_t s = 0; s < row1.size() && s < dst.size(); s++)
                        if (row1[s] != 0.0f)
                            dst[s][(size_t)x] += row1[s] * r * e;
                }
                return;
            }
            float a = ll * l * e, c = lr * l * e;
            if (wantStereo) {
                a += rl * r * e;
                c += rr * r * e;
            }
            if (fmt == 1) {
                dst[0][(size_t)x] += a;
                dst[1][(size_t)x] += c;
            } else {
                dst[0][(size_t)x] += (a + c) * kCompHandleHalfPower;
            }
        };

        // Aligned to the end of the buffer. With 300 head frames and g = 480, source 0 to 299
        // lands in columns 180 to 479; with 600, the copy starts at source frame 120 so that the
        // frames nearest the comp are kept.
        if (atHead && hh > 0) {
            const int64_t m = std::min<int64_t>(hh, g);
            for (int64_t k = 0; k < m; k++) {
                const int64_t src = hh - m + k;
                mix(out.head, g - m + k, left[(size_t)src], wantStereo ? right[(size_t)src] : 0.0f, eHead);
            }
        }
        if (atTail) {
            const int64_t from = hh + body;
            // Short source gives a short tail: the rest of the buffer stays silent and is trimmed
            // below. The inner max gives zero when nothing follows the body.
            const int64_t m = std::min<int64_t>(std::max<int64_t>(count - from, 0), g);
            for (int64_t k = 0; k < m; k++) {
                const int64_t src = from + k;
                mix(out.tail, k, left[(size_t)src], wantStereo ? right[(size_t)src] : 0.0f, eTail);
            }
        }
    }

    auto columnSounds = [](const std::vector<std::vector<float>>& chans, int64_t x) {
        for (const std::vector<float>& ch : chans)
            if (ch[(size_t)x] != 0.0f)
                return true;
        return false;
    };
    // Only the silence on the far side of the head is removed, in step for all channels; silence
    // next to the comp stays, or the audio would shift in time. If the first 180 of 480 columns
    // are silent, 300 frames remain.
    int64_t first = 0;
    while (first < g && !columnSounds(out.head, first))
        first++;
    if (first >= g) {
        out.headFrames = 0;
        out.head.clear();
    } else if (first > 0) {
        for (std::vector<float>& ch : out.head)
            ch.erase(ch.begin(), ch.begin() + first);
        out.headFrames = g - (int32_t)first;
    }
    // The same from the other end: the tail is cut after its last column with a nonzero sample,
    // and its start never moves.
    int64_t last = (int64_t)g - 1;
    while (last >= 0 && !columnSounds(out.tail, last))
        last--;
    if (last < 0) {
        out.tailFrames = 0;
        out.tail.clear();
    } else {
        for (std::vector<float>& ch : out.tail)
            ch.resize((size_t)(last + 1));
        out.tailFrames = (int32_t)(last + 1);
    }
    return out;
}

// The first index noted for a key wins and later calls with the same key change nothing. A name
// that yields an empty key is not recorded.
void NoteDeliveredClip(const std::string& fileName, int32_t clipIndex)
{
    const std::string key = DeliveredClipKey(fileName);
    if (key.empty())
        return;
    for (const auto& clip : g_exportDeliveredClips)
        if (clip.first == key)
            return;
    g_exportDeliveredClips.emplace_back(key, clipIndex);
}
