/*
 * Renders one stereo buffer by summing the cached audio blocks that overlap its time window.
 * Render takes the cache lock, BeginMixPass fixes the window and the seek, MixBlock adds each
 * audible block through the shared MixPass, and then come master gain, reverb return, transport
 * fade and monitoring. Blocks are positioned in absolute seconds and turned into frame ranges, so
 * a block resumes at the right sample whatever the buffer size. Per-block state such as resume
 * gain, live crossfade and page cursor is carried from one buffer to the next, which relies on the
 * lock being held while blocks are mixed.
 */
#include "audio/cache/AudioMixerState.h"

#include "audio/cache/MixBlock.h"
#include "audio/stream/PagedCounters.h"
#include "audio/output/PitchWin.h"
#include "dsp/SimdLanes.h"
#include "platform/Denormals.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstring>

namespace Paged {
std::atomic<int32_t> AudioInside{0};
std::atomic<uint64_t> AudioEpoch{0};
// Counts frames per block, not events: two blocks that each miss 256 frames in the same buffer add
// 512.
std::atomic<uint64_t> Underruns{0};
} // namespace Paged

namespace {


// Cheap polynomial for an equal-power fade: 0 at x = 0, 1 at x = 1, and about 0.703 at x = 0.5,
// near the ideal 0.707. A fade in against a fade out of this shape therefore keeps roughly
// constant power.
inline float FadeInShape(float x)
{
    const float h = x * (1.0f - x);
    const float g = x + h * (1.0f + 1.4196f * h);
    return g * g;
}

// Curve value at v (0..points-1) with linear interpolation.
inline float CurveAt(const float* curve, int points, float v)
{
    int j = (int)v;
    // Stopping at points - 2 keeps curve[j + 1] inside the array. With 128 points and v = 127, j
    // becomes 126 and the fraction 1, which yields the last point exactly.
    j = std::clamp(j, 0, std::max(points - 2, 0));
    const float a = curve[j];
    const float b = points > 1 ? curve[j + 1] : a;
    return a + (b - a) * (v - (float)j);
}

// Fade lengths of a block of length L from the requested fi and fo.
void BlockFades(const CachedAudio& b, float L, float fi, float fo, float& fadeIn, float& fadeOut, bool scaleOnlyWhenPositive)
{
    // Neither fade normally takes more than 45% of the block; the floors below can exceed that on
    // very short blocks, and the scaling at the end corrects it.
    const float c = 0.45f * L;
    float floorIn = 0.015f;
    float capIn = c;
    // A synchronised block may fade in over as little as 1.5 ms instead of 15 ms, since a longer
    // ramp would soften the attack.
    if (b.syncTransient) {
        floorIn = 0.0015f;
        // The fade-in ends before the synchronised attack.
        capIn = std::min(c, std::max(b.audioSyncOffset, 0.0015f));
    }
    // A NaN or too small request becomes the floor. The cap is itself raised to the floor, so the
    // upper limit cannot fall below the lower one.
    fadeIn = (std::isnan(fi) || fi < floorIn) ? floorIn : std::min(fi, std::max(floorIn, capIn));
    fadeOut = (std::isnan(fo) || fo < 0.015f) ? 0.015f : std::min(fo, std::max(0.015f, c));
    const float sum = fadeIn + fadeOut;
    // Keeps at least a tenth of the block free of fades. For L = 0.02 both fades sit at their
    // 0.015 floor, the sum 0.03 exceeds 0.018, and k = 0.6 brings each to 0.009. With L = 0 both
    // become 0, so EnvGainAt does not divide by them for t >= 0.
    if (sum > 0.9f * L && (!scaleOnlyWhenPositive || sum > 0.0f)) {
        const float k = sum > 0.0f ? 0.9f * L / sum : 0.0f;
        fadeIn *= k;
        fadeOut *= k;
    }
}

// Frames the fast mix of a streamed block takes at a time.
constexpr int kMixSpan = 256;

// The pan and send gains of one block.
struct SpanGains {
    // The first letter after the l or r is the output: lR is the source left into the output
    // right. A mono block uses just lL and lR, and inR is then not read.
    float lL, lR, rL, rR; // source channel to output channel
    float send;
    bool stereo;
};

// Pans `count` frames of a block into the outputs (and the sends, when
// given) and raises the peaks: the general loop's operations frame by frame,
// four frames to a lane group. Each lane rounds as the scalar operation and
// the peak keeps the largest (a NaN never wins, as with std::max), so the
// bits are the scalar loop's.
void MixSpanInto(const SpanGains& g, const float* inL, const float* inR, int count, float* left, float* right,
                 float* sendL, float* sendR, float& peakL, float& peakR)
{
    using namespace Lanes;
    // Shared by both loops: the lanes take whole groups of four and the scalar loop the remainder,
    // so count = 10 gives frames 0 to 7 in lanes and 8 and 9 one at a time. A count of 0 changes
    // nothing.
    int k = 0;
    if (count >= 4) {
        const F4 gLL = F4Splat(g.lL), gLR = F4Splat(g.lR), gRL = F4Splat(g.rL), gRR = F4Splat(g.rR);
        const F4 send = F4Splat(g.send);
        F4 pL = F4Splat(peakL), pR = F4Splat(peakR);
        for (; k + 4 <= count; k += 4) {
            const F4 l = F4Load(inL + k);
            F4 oL, oR;
            if (g.stereo) {
                const F4 r = F4Load(inR + k);
                oL = l * gLL + r * gRL;
                oR = l * gLR + r * gRR;
            } else {
                oL = l * gLL;
                oR = l * gLR;
            }
            F4Store(left + k, F4Load(left + k) + oL);
            F4Store(right + k, F4Load(right + k) + oR);
            const F4 aL = Abs(oL), aR = Abs(oR);
            pL = Select(aL > pL, aL, pL);
            pR = Select(aR > pR, aR, pR);
            // The sends receive the signal after panning. A null sendL turns off both sends, so
            // the two pointers must be given or omitted together.
            if (sendL) {
                F4Store(sendL + k, F4Load(sendL + k) + oL * send);
                F4Store(sendR + k, F4Load(sendR + k) + oR * send);
            }
        }
        float lanes[4];
        F4Store(lanes, pL);
        for (float v : lanes)
            peakL = std::max(peakL, v);
        F4Store(lanes, pR);
        for (float v : lanes)
            peakR = std::max(peakR, v);
    }
    for (; k < count; k++) {
        const float oL = g.stereo ? inL[k] * g.lL + inR[k] * g.rL : inL[k] * g.lL;
        const float oR = g.stereo ? inL[k] * g.lR + inR[k] * g.rR : inL[k] * g.lR;
        left[k] += oL;
        right[k] += oR;
        peakL = std::max(peakL, std::fabs(oL));
        peakR = std::max(peakR, std::fabs(oR));
        if (sendL) {
            sendL[k] += oL * g.send;
            sendR[k] += oR * g.send;
        }
    }
}

// One target of a live block as the frame loop reads it.
struct LiveTargetState {
    // Source frames advanced per output frame; 2.0 reads the samples twice as fast.
    double ratio = 1.0;
    // Seconds from the block's start, possibly negative, so a live edit can begin before the block
    // does.
    double offset = 0.0;
    float length = 0.0f;
};

} // namespace

// Turns the requested live edit into values the frame loop can use without checks. A rate that is
// not finite or not positive becomes 1, others are held to 0.25..4, so 8.0 plays as 4.0. A missing
// or non-positive length falls back to the block's duration.
void AudioMixerState::LiveTarget(const CachedAudio& block, double& ratio, double& offset, float& length)
{
    const float r = block.liveRate;
    ratio = (std::isfinite(r) && r > 0.0f) ? std::clamp((double)r, 0.25, 4.0) : 1.0;
    offset = std::isfinite(block.liveOffset) ? std::clamp(block.liveOffset, -1000000.0, 1000000.0) : 0.0;
    length = (std::isfinite(block.liveLength) && block.liveLength > 0.0f) ? block.liveLength : block.duration;
}

// Uses the block's own automation curve. MixBlock calls the other overload, because a published
// placement may bring a different curve.
AudioMixerState::LiveEnv AudioMixerState::MakeLiveEnv(const CachedAudio& block, float length, float fadeIn,
                                                      float fadeOut, bool deconBypass)
{
    return MakeLiveEnv(block, block.automation, length, fadeIn, fadeOut, deconBypass);
}

// Settles once what the per-frame gain would otherwise test on every frame. The automation is kept
// as a pointer, so the curve has to outlive the returned value.
AudioMixerState::LiveEnv AudioMixerState::MakeLiveEnv(const CachedAudio& block, const float* automation, float length,
                                                      float fadeIn, float fadeOut, bool deconBypass)
{
    LiveEnv e;
    e.length = std::isfinite(length) ? std::max(length, 0.0f) : 0.0f;
    // Zero for an empty block, which avoids a division by zero; the curves that use it are
    // switched off by `some` as well.
    e.invLength = e.length > 0.0f ? 1.0f / e.length : 0.0f;
    BlockFades(block, e.length, fadeIn, fadeOut, e.fadeIn, e.fadeOut, true);
    const bool some = e.length > 0.0f;
    e.automation = automation;
    // Automation needs two points or more to interpolate between, and it replaces the intensity
    // curve instead of multiplying with it.
    e.useAutomation = some && automation && block.automationCount >= 2;
    e.useIntensity = !e.useAutomation && some && block.hasIntensity;
    e.useFillGain = some && block.hasFillGain;
    e.useDeconGain = some && block.hasDeconGain && !deconBypass;
    return e;
}

namespace {

// LiveEnvGain, inlined into the per-frame loops.
[[gnu::always_inline]] inline float EnvGainAt(const CachedAudio& block, const AudioMixerState::LiveEnv& env, float t)
{
    float g = 1.0f;
    if (t < env.fadeIn)
        g = FadeInShape(t / env.fadeIn);
    // The fade out is measured back from the end and multiplies the fade in, so overlapping fades
    // combine. Halfway through, a crossfading block is at about 0.703 while the fourth-power curve
    // is already at 0.0625.
    const float rest = env.length - t;
    if (rest < env.fadeOut) {
        const float x = rest / env.fadeOut;
        g *= block.xfadeOut ? FadeInShape(x) : x * x * x * x;
    }
    if (env.useAutomation) {
        const int P = block.automationCount;
        // Stretches the curve over the block's length: with 5 points, a length of 2 s and t = 0.5,
        // the position is 4 * 0.5 * 0.5 = 1, the second point.
        float v = CurveAt(env.automation, P, (float)(P - 1) * t * env.invLength) * block.automationScale;
        // NaN is tested first because std::clamp would pass it through. Without the full range the
        // result is then lifted to 0.3..1, so v = 0.5 gives 0.65 and zero automation still leaves
        // the block audible.
        v = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
        if (!block.automationFullRange)
            v = 0.3f + 0.7f * v;
        g *= v;
    } else if (env.useIntensity) {
        g *= CurveAt(block.intensityCurve, 256, 255.0f * t * env.invLength);
    }
    if (env.useFillGain) {
        // The fill curve may cover a span shorter than the block; past that span the min holds it
        // at its last point.
        const float span = block.fillGainSpan > 0.0f ? block.fillGainSpan : env.length;
        g *= CurveAt(block.fillGainCurve, 128, std::min(t / span, 1.0f) * 127.0f);
    }
    if (env.useDeconGain)
        g *= CurveAt(block.deconGainCurve, 32, 31.0f * t * env.invLength);
    // A NaN here would spread into the output and the sends, so it becomes silence.
    return std::isnan(g) ? 0.0f : g;
}

} // namespace

// Gives callers outside the frame loops the same gain that the mix applies, through the same
// function.
float AudioMixerState::LiveEnvGain(const CachedAudio& block, const LiveEnv& env, float t)
{
    return EnvGainAt(block, env, t);
}

// Spins on try_lock instead of blocking, because the audio thread must not wait on another thread
// without a limit. Returns false with the lock not held once the time is used up, and the caller
// must then leave the blocks alone.
bool AudioMixerState::AcquireCacheLockRT(std::unique_lock<std::mutex>& lock, int frames)
{
    if (lock.owns_lock())
        return true;
    const double rate = std::max(sampleRate.load(std::memory_order_relaxed), 1);
    // A quarter of the buffer's duration, at most 1 ms. At 48000 Hz, 64 frames allow about 0.33
    // ms, while 256 frames would allow 1.33 ms and are cut to 1 ms.
    const double budget = std::min(0.25 * (double)frames / rate, 0.001);
    const uint64_t begin = Seams::MonoNanos();
    for (int tries = 1;; tries++) {
        if (lock.try_lock())
            return true;
        // The clock is read once in 64 tries, so the wait can run slightly past the budget.
        if (tries % 64 == 0 && (double)(Seams::MonoNanos() - begin) * 1e-9 > budget)
            return false;
    }
}

// Feeds the reverb at 1/16 of the level and multiplies its outputs by 16. Both factors are powers
// of two, so the scaling itself adds no rounding in the normal float range. The send buffers are
// scaled in place and no longer hold the original sends afterwards.
void AudioMixerState::ReverbProcessWithHeadroom(int frames, float* const* extraOut, int extraCount)
{
    frames = std::clamp(frames, 0, kRenderChunk);
    float* sl = sendL.get();
    float* sr = sendR.get();
    for (int i = 0; i < frames; i++) {
        sl[i] *= 0.0625f;
        sr[i] *= 0.0625f;
    }
    ProcessReverbUnit(*reverbUnit, sl, sr, reverbOutL.get(), reverbOutR.get(), frames, extraOut, extraCount);
    float* rl = reverbOutL.get();
    float* rr = reverbOutR.get();
    for (int i = 0; i < frames; i++) {
        rl[i] *= 16.0f;
        rr[i] *= 16.0f;
    }
    // Extra outputs need the same factor as the main pair or they would come out 24 dB too quiet.
    // Null entries are skipped.
    const int extras = extraOut ? std::clamp(extraCount, 0, FDNReverb::kMaxExtraOut) : 0;
    for (int e = 0; e < extras; e++)
        if (float* x = extraOut[e])
            for (int i = 0; i < frames; i++)
                x[i] *= 16.0f;
}

// The per-block mix: places, shapes, EQs, taps and pans one block into the
// pass (or hands each frame to the pass's sink).
void MixBlock(MixPass& p, CachedAudio& b, float fi, float fo, bool mainBlock, const AudioMixerState::BlockPlace* at)
{
    AudioMixerState& m = *p.m;
    const double rate = p.rate;
    const int n = p.n;
    // The declutter bypass plays blocks at their nominal start. When a published placement is
    // given, its values are used here in place of the block's own fields.
    const double T0 = p.bypass ? (at ? at->nominalStart : b.nominalStart) : (at ? at->start : b.start);
    const float L = at ? at->duration : b.duration;
    const bool live = mainBlock && b.liveEdit;

    LiveTargetState req, cur, prev;
    if (live) {
        // The first live pass starts from the block as it normally plays, so the first edit
        // crossfades from that sound instead of jumping.
        if (!b.liveInit) {
            b.liveInit = true;
            b.liveCurRatio = 1.0;
            b.liveCurOffset = 0.0;
            b.liveCurLength = L;
            b.liveXfade = 0;
        }
        AudioMixerState::LiveTarget(b, req.ratio, req.offset, req.length);
        // Three targets are in play: req is what is wanted now, cur is what is sounding, and prev
        // is what is fading out.
        cur = {b.liveCurRatio, b.liveCurOffset, b.liveCurLength};
        prev = {b.livePrevRatio, b.livePrevOffset, b.livePrevLength};
    }
    double winStart = T0, winEnd = T0 + (double)L;
    if (live) {
        // The window covers every target that may sound in this buffer. Using just the current one
        // would cut off a target that starts earlier or ends later.
        double lo = std::min(cur.offset, req.offset);
        double hi = std::max(cur.offset + cur.length, req.offset + req.length);
        if (b.liveXfade > 0) {
            lo = std::min(lo, prev.offset);
            hi = std::max(hi, prev.offset + prev.length);
        }
        winStart = T0 + lo;
        winEnd = T0 + hi;
    }
    // Merely touching the buffer's edge counts as outside. Returning here also leaves a running
    // live crossfade where it stood.
    if (winEnd <= p.t0 || winStart >= p.t1)
        return;

    int k0 = 0, k1 = n;
    // Rounds to the nearest frame: a start 48.48 frames into the buffer gives k0 = 48. The source
    // position there is -0.48, which is why the loops below check pos >= 0 before reading.
    if (winStart > p.t0)
        k0 = (int)std::clamp((winStart - p.t0) * rate + 0.5, 0.0, (double)n);
    if (winEnd < p.t1)
        k1 = (int)std::clamp((winEnd - p.t0) * rate + 0.5, (double)k0, (double)n);
    if (k1 <= k0)
        return;

    const int bus = std::clamp(at ? at->bus : b.bus, 0, AudioMixerState::kMaxBuses - 1);
    const float G = (at ? at->gain : b.gain) * b.levelGain * (at ? at->eventGain : b.eventGain) * m.busGain[bus];
    // A streamed block reads its plan from resident pages; live edits read
    // in-memory samples only, so a streamed block being live-edited plays
    // nothing rather than reading outside its memory.
    const bool streamedPlay = b.streamed && !live;
    // Limited by the samples actually held, since the vector may be shorter than the stated frame
    // count.
    const int64_t usable =
        streamedPlay ? (int64_t)b.playFrames : std::min<int64_t>(b.frames, (int64_t)b.left.size());
    const bool stereo = streamedPlay ? b.SrcStereo() && usable > 0
                                     : b.stereo && (int64_t)b.right.size() >= (int64_t)b.frames && usable > 0;
    const float pan = (b.nativeLoaded && !b.nativeAmbiX && !b.scatterStems) ? 0.0f : b.panX;
    float gLL, gLR, gRL, gRR;
    if (stereo) {
        // Each source channel is panned on its own, one step either side of the block's pan. Pan 0
        // puts them at -1 and +1; pan 0.5 puts them at -0.5 and +1, so the image narrows toward
        // one side instead of losing a channel.
        PanLaw(std::clamp(pan - 1.0f, -1.0f, 1.0f), gLL, gLR);
        PanLaw(std::clamp(pan + 1.0f, -1.0f, 1.0f), gRL, gRR);
    } else {
        PanLaw(pan, gLL, gLR);
        gRL = gRR = 0.0f;
    }
    const float reverbSend = at ? at->reverbSend : b.reverbSend;
    // A negative send on the block means the bus decides: -1 with a bus send of 0.3 gives 0.15
    // after the halving.
    const float send = (reverbSend >= 0.0f ? reverbSend : m.busReverbSend[bus]) * 0.5f;

    // Position in source frames, kept in double because a float could not hold a fraction at large
    // frame numbers. It advances by exactly 1 per output frame.
    double pos = (double)(p.s + k0) - T0 * rate;

    // A streamed block whose pages are not all resident sits this buffer
    // out and fades back in once they are.
    float resume = 1.0f;
    if (streamedPlay) {
        // One frame of margin before and two after, so the neighbour needed for interpolating the
        // last frame is covered too.
        const int64_t from = (int64_t)std::floor(pos) - 1;
        const int64_t to = (int64_t)std::floor(pos + (double)(k1 - k0)) + 2;
        if (!b.PlayPagesReady(from, to, false)) {
            b.resumeGain = 0.0f;
            Paged::Underruns.fetch_add((uint64_t)(k1 - k0), std::memory_order_relaxed);
            return;
        }
        resume = b.resumeGain;
    }
    // A 5 ms linear ramp, 240 frames at 48000 Hz. It starts from the zero stored when the block
    // sat out, which avoids a click on return.
    const float resumeStep = 1.0f / (float)std::max(0.005 * rate, 1.0);
    const bool pitched = streamedPlay && b.varispeed != 1.0;
    AudioMixerState::PitchWin& pw = *m.pitchWin;
    int32_t cursor = b.chunkCursor;
    // The two frames the last streamed read interpolated between, so
    // consecutive output frames need one new read.
    int64_t ia = INT64_MIN, ib = INT64_MIN;
    float la = 0.0f, ra = 0.0f, lb = 0.0f, rb = 0.0f;
    auto streamFrame = [&](int64_t j, int k, float& l, float& r) {
        if (!pitched) {
            b.VFrame((int32_t)j, l, r, cursor);
            return;
        }
        // Fills from j for the rest of the buffer plus two frames, so that later reads can be
        // served from the window. If the frame is still not held after that, it plays as silence.
        if (!pw.Holds(b, j))
            pw.Fill(b, j, k1 - k + 2, cursor);
        if (pw.Holds(b, j)) {
            l = pw.outL[(size_t)(j - pw.start)];
            r = pw.outR[(size_t)(j - pw.start)];
        } else {
            l = r = 0.0f;
        }
    };
    double t = (double)(p.s + k0) / rate - T0;
    const double dt = 1.0 / rate;

    bool eqOn = false;
    if (mainBlock) {
        // The EQ window scales with the sample rate: 1024 frames at 48000 Hz, 941 at 44100 Hz, and
        // no fewer than 256.
        const int w = rate < 1.0 ? 1024 : std::max(256, (int)(rate * 1024.0 / 48000.0 + 0.5));
        eqOn = b.EQPrepare(p.s + k0, w);
    }

    AudioMixerState::LiveEnv envCur, envPrev;
    const float* automation = at ? at->automation : b.automation;
    const AudioMixerState::LiveEnv env = AudioMixerState::MakeLiveEnv(b, automation, L, fi, fo, p.bypass);
    int xfadeN = 1;
    if (live) {
        envCur = AudioMixerState::MakeLiveEnv(b, automation, cur.length, fi, fo, p.bypass);
        envPrev = AudioMixerState::MakeLiveEnv(b, automation, prev.length, fi, fo, p.bypass);
        // A 25 ms live crossfade, 1200 frames at 48000 Hz.
        xfadeN = std::max(1, (int)(rate * 0.025));
    }
    const bool tap = p.tapOn && mainBlock && (at ? at->eventIndex : b.eventIndex) == p.tapEvent;
    const int64_t tailF = (int64_t)b.tailLeft.size();
    const bool tailOn = b.tailStartFrame >= 0 && tailF >= 1;
    // Falls back to the left tail when the block is mono or the right tail differs in length, so
    // one index is valid for both.
    const float* tailR = (stereo && (int64_t)b.tailRight.size() == tailF) ? b.tailRight.data() : b.tailLeft.data();
    const float* srcL = b.left.data();
    const float* srcR = stereo ? b.right.data() : srcL;
    const int64_t last = usable - 1;
    float* tapL = m.tapL.get();
    float* tapR = m.tapR.get();
    const int64_t tapBase = p.tapBase;
    float* sendL = m.sendL.get();
    float* sendR = m.sendR.get();
    // Worked on as locals and stored back after the loops, continuing from the peak that earlier
    // blocks on this bus have reached.
    float peakL = p.busPeak[bus][0], peakR = p.busPeak[bus][1];
    BlockVoices voices;
    voices.cubic = live;
    voices.eq = eqOn;

    // A streamed block with none of the per-frame extras (a live edit, a
    // tail, the EQ, the tap, a sink), which is most of a dense playback:
    // the general loop's arithmetic without its other cases, a span's
    // samples first and then their mix in lanes. Its frame step repeats the
    // general loop's on purpose: shared through a lambda, the loop's state
    // left the registers and the pitched voices slowed by a fifth.
    int from = k0;
    if (streamedPlay && !tailOn && !eqOn && !tap && !p.sink) {
        float spanL[kMixSpan], spanR[kMixSpan];
        for (int k = k0; k < k1;) {
            const int e = std::min(k1, k + kMixSpan);
            // Shared by the two loops below. If the window loop runs, j reaches e and the second
            // loop has nothing left; otherwise that loop handles the whole span.
            int j = k;
            // A pitched span whose frames and the one after all lie inside
            // the block and in the window (filled here if need be): the
            // same arithmetic reading the window's frames straight, without
            // the memo of the two frames last read and a window check each.
            // A window's frames do not depend on where it starts.
            if (pitched && pos >= 0.0 && resume >= 1.0f) {
                const int64_t iFirst = (int64_t)pos, iLast = (int64_t)(pos + (double)(e - 1 - k));
                // Frame iLast + 1 is read as well, so it must exist. With 1000 usable frames,
                // iLast may be at most 998.
                if (iLast + 1 <= last && iLast < usable) {
                    if (!pw.Holds(b, iFirst) || !pw.Holds(b, iLast + 1))
                        pw.Fill(b, iFirst, k1 - k + 2, cursor);
                    if (pw.Holds(b, iFirst) && pw.Holds(b, iLast + 1)) {
                        const float* wl = pw.outL.get();
                        const float* wr = pw.outR.get();
                        const int64_t w0 = pw.start;
                        // Past the fade in and before the fade out with no
                        // curve, EnvGainAt gives exactly 1.
                        const bool flat =
                            !env.useAutomation && !env.useIntensity && !env.useFillGain && !env.useDeconGain;
                        for (; j < e; j++, pos += 1.0, t += dt) {
                            const float ft = (float)t;
                            const float w1 = flat && !(ft < env.fadeIn) && !(env.length - ft < env.fadeOut)
                                                 ? G
                                                 : G * EnvGainAt(b, env, ft);
                            const int64_t i = (int64_t)pos;
                            const size_t at = (size_t)(i - w0);
                            const float fl = wl[at], fr = wr[at], gl = wl[at + 1], gr = wr[at + 1];
                            const float f = (float)(pos - (double)i);
                            const float outL = (fl + (gl - fl) * f) * w1 * resume;
                            spanL[j - k] = outL;
                            spanR[j - k] = stereo ? (fr + (gr - fr) * f) * w1 * resume : outL;
                        }
                        // Leaves the two-frame memo as the slower loop would have, so a following
                        // span that takes that loop continues from the right pair.
                        ia = iLast, la = wl[iLast - w0], ra = wr[iLast - w0];
                        ib = iLast + 1, lb = wl[iLast + 1 - w0], rb = wr[iLast + 1 - w0];
                    }
                }
            }
            for (; j < e; j++, pos += 1.0, t += dt) {
                float outL = 0.0f, outR = 0.0f;
                const float w1 = G * EnvGainAt(b, env, (float)t);
                if (pos >= 0.0 && (int64_t)pos < usable) {
                    const int64_t i = (int64_t)pos;
                    const int64_t i1 = std::min(i + 1, last);
                    // Stepping from frames 10 and 11 to 11 and 12, the old right neighbour becomes
                    // the left one and just frame 12 is read. The copy must come before lb and rb
                    // are overwritten.
                    if (i == ib) {
                        ia = ib, la = lb, ra = rb;
                    } else if (i != ia) {
                        streamFrame(i, j, la, ra);
                        ia = i;
                    }
                    // At the last usable frame there is no right neighbour, so both ends are the
                    // same and the fraction has no effect.
                    if (i1 == i) {
                        ib = ia, lb = la, rb = ra;
                    } else if (i1 != ib) {
                        streamFrame(i1, j, lb, rb);
                        ib = i1;
                    }
                    const float f = (float)(pos - (double)i);
                    // Advances just on frames that have source samples, so the ramp is not used up
                    // during silence before the block.
                    if (resume < 1.0f)
                        resume = std::min(1.0f, resume + resumeStep);
                    outL = (la + (lb - la) * f) * w1 * resume;
                    outR = stereo ? (ra + (rb - ra) * f) * w1 * resume : outL;
                }
                spanL[j - k] = outL;
                spanR[j - k] = outR;
            }
            const SpanGains g{gLL, gLR, gRL, gRR, send, stereo};
            // Splits the span where the send buffers end. With sendFrames = 1000 and a span of 768
            // to 1023, 232 frames are mixed with sends and the last 24 without.
            const int sent = std::clamp(p.sendFrames - k, 0, e - k);
            MixSpanInto(g, spanL, spanR, sent, p.left + k, p.right + k, sendL + k, sendR + k, peakL, peakR);
            MixSpanInto(g, spanL + sent, spanR + sent, e - k - sent, p.left + k + sent, p.right + k + sent, nullptr,
                        nullptr, peakL, peakR);
            k = e;
        }
        // Makes the general loop below start at its own end, so these frames are not mixed twice.
        from = k1;
    }
    for (int k = from; k < k1; k++, pos += 1.0, t += dt) {
        float outL = 0.0f, outR = 0.0f, w1 = 0.0f;
        voices.count = 0;
        if (!live) {
            w1 = G * EnvGainAt(b, env, (float)t);
            if (pos >= 0.0 && (int64_t)pos < usable) {
                if (streamedPlay) {
                    const int64_t i = (int64_t)pos;
                    const int64_t i1 = std::min(i + 1, last);
                    if (i == ib) {
                        ia = ib, la = lb, ra = rb;
                    } else if (i != ia) {
                        streamFrame(i, k, la, ra);
                        ia = i;
                    }
                    if (i1 == i) {
                        ib = ia, lb = la, rb = ra;
                    } else if (i1 != ib) {
                        streamFrame(i1, k, lb, rb);
                        ib = i1;
                    }
                    const float f = (float)(pos - (double)i);
                    if (resume < 1.0f)
                        resume = std::min(1.0f, resume + resumeStep);
                    outL = (la + (lb - la) * f) * w1 * resume;
                    outR = stereo ? (ra + (rb - ra) * f) * w1 * resume : outL;
                } else {
                    outL = ReadLinear(srcL, last, pos) * w1;
                    outR = stereo ? ReadLinear(srcR, last, pos) * w1 : outL;
                }
                voices.pos[0] = pos;
                voices.weight[0] = w1;
                voices.count = 1;
            }
        } else {
            // A new target is taken up only when no crossfade is running; changes that arrive
            // during one wait for it to finish. The old target has to be saved to prev before cur
            // is replaced.
            if (b.liveXfade <= 0 && (req.ratio != cur.ratio || req.offset != cur.offset || req.length != cur.length)) {
                prev = cur;
                envPrev = envCur;
                cur = req;
                envCur = AudioMixerState::MakeLiveEnv(b, automation, cur.length, fi, fo, p.bypass);
                b.liveXfade = xfadeN;
            }
            // Raised cosine driven by the countdown. With 300 of 1200 frames left, c is about
            // 0.854 and the old target gets the remaining 0.146, so the weights always add up to
            // 1.
            const float c = b.liveXfade >= 1
                                ? (float)(0.5 - 0.5 * std::cos((1.0 - (double)b.liveXfade / xfadeN) * std::numbers::pi))
                                : 1.0f;
            auto add = [&](const LiveTargetState& target, const AudioMixerState::LiveEnv& e, float weight,
                           bool first) {
                const double u = t - target.offset;
                // Written as a negated range test so that a NaN position also returns.
                if (!(u >= 0.0 && u < (double)e.length))
                    return;
                const float wEnv = G * EnvGainAt(b, e, (float)u);
                // Set before the source range is checked, because the tail below needs the current
                // target's gain even where its samples have run out.
                if (first)
                    w1 = wEnv;
                const double q = rate * u * target.ratio;
                if (!(q >= 0.0 && q < (double)(usable - 1)))
                    return;
                voices.pos[voices.count] = q;
                voices.weight[voices.count++] = wEnv * weight;
                const float l = ReadCatmullRom(srcL, last, q) * wEnv * weight;
                outL += l;
                outR += stereo ? ReadCatmullRom(srcR, last, q) * wEnv * weight : l;
            };
            add(cur, envCur, c, true);
            if (b.liveXfade >= 1) {
                add(prev, envPrev, 1.0f - c, false);
                b.liveXfade--;
            }
        }
        if (tailOn) {
            const int64_t j = p.s + k - b.tailStartFrame;
            if (j >= 0 && j < tailF) {
                // Blends from the saved tail to the new sound. For 100 tail frames the new sound
                // has weight 0.005 at the first and 0.995 at the last. The tail is multiplied by
                // w1 here because outL already includes it.
                const float a = ((float)j + 0.5f) / (float)tailF;
                outL = (1.0f - a) * b.tailLeft[(size_t)j] * w1 + a * outL;
                outR = (1.0f - a) * tailR[j] * w1 + a * outR;
            }
        }
        if (eqOn) {
            b.eqRun.Step();
            outL = b.EQSample(0, outL);
            outR = stereo ? b.EQSample(1, outR) : outL;
        }
        if (tap) {
            // Wraps by masking, which requires kTapSize to be a power of two. The tap takes the
            // signal before panning, and a mono block adds to the left side alone.
            const size_t slot = (size_t)((tapBase + k) & (AudioMixerState::kTapSize - 1));
            tapL[slot] += outL;
            if (stereo && outR != 0.0f)
                tapR[slot] += outR;
        }
        // A sink gets the frame before panning, with the read positions and weights behind it.
        // Panning, bus peaks and sends are skipped here.
        if (p.sink) {
            p.sink->Frame(k, outL, outR, voices);
            continue;
        }
        const float oL = stereo ? outL * gLL + outR * gRL : outL * gLL;
        const float oR = stereo ? outL * gLR + outR * gRR : outL * gLR;
        p.left[k] += oL;
        p.right[k] += oR;
        peakL = std::max(peakL, std::fabs(oL));
        peakR = std::max(peakR, std::fabs(oR));
        if (k < p.sendFrames) {
            sendL[k] += oL * send;
            sendR[k] += oR * send;
        }
    }
    p.busPeak[bus][0] = peakL;
    p.busPeak[bus][1] = peakR;

    // The crossfade can span several buffers, so both targets are stored for the next call; the
    // countdown was already updated on the block itself.
    if (live) {
        b.liveCurRatio = cur.ratio;
        b.liveCurOffset = cur.offset;
        b.liveCurLength = cur.length;
        b.livePrevRatio = prev.ratio;
        b.livePrevOffset = prev.offset;
        b.livePrevLength = prev.length;
    }
    if (streamedPlay) {
        b.chunkCursor = cursor;
        b.resumeGain = resume;
    }
    b.eqNextFrame = p.s + k1;
    if (b.eqActive)
        for (DeconEQ::SvfState& st : b.eqStates)
            st.Tidy();
    // The tail is retired once it has been played through, or when mixing began before its start.
    // A tail from 1000 to 1240 is done after a pass that reaches frame 1240.
    if (tailOn && (b.tailStartFrame + tailF <= p.s + k1 || b.tailStartFrame > p.s + k0))
        b.tailStartFrame = -1; // the samples are freed by the UI thread
}

// Sets the pass's time window and per-pass flags. The caller must already have filled in the
// mixer, the rate and the frame count, and must call this before any MixBlock.
void BeginMixPass(MixPass& p, bool isPlaying, bool tapAllowed)
{
    AudioMixerState& m = *p.m;
    if (isPlaying) {
        // The lowest value stands for no pending seek. The exchange takes the request and clears
        // it in one step, so a seek is applied once and one posted meanwhile is not lost.
        const int64_t seek = m.pendingSeek.exchange(std::numeric_limits<int64_t>::lowest());
        if (seek != std::numeric_limits<int64_t>::lowest()) {
            m.playhead = seek;
            m.positionChanged.store(false, std::memory_order_release);
        }
        p.s = m.playhead;
    } else {
        p.s = m.renderEndFrame; // a seek waits until playback resumes
    }
    p.t0 = (double)p.s / p.rate;
    p.t1 = (double)(p.s + p.n) / p.rate;
    p.tapEvent = m.tapEvent.load(std::memory_order_acquire);
    p.tapBase = m.tapWritePos.load(std::memory_order_relaxed); // only this thread writes it
    p.tapOn = tapAllowed && p.tapEvent >= 0;
    // MixBlock adds into these slots, so whatever an earlier trip around the ring left there must
    // be cleared first.
    if (p.tapOn)
        for (int k = 0; k < p.n; k++) {
            const size_t slot = (size_t)((p.tapBase + k) & (AudioMixerState::kTapSize - 1));
            m.tapL[slot] = 0.0f;
            m.tapR[slot] = 0.0f;
        }
    for (int b = 0; b < AudioMixerState::kMaxBuses; b++)
        p.busSoloOn = p.busSoloOn || m.busSolo[b];
    // Read once per pass, so all blocks of a buffer agree on it even though ApplyTransportFade may
    // switch it afterwards.
    p.bypass = m.deconBypass;
}

// Applies both ramps to all channels and carries their positions over to the next buffer. At 48000
// Hz a full ramp takes 288 frames, and halfway up the transport gain is 0.5.
void ApplyTransportFade(AudioMixerState& m, bool isPlaying, float* const* channels, int count, int n)
{
    // Transport ramp (smoothstep) and the declutter switch dip, 6 ms each.
    const float step = 1.0f / std::max(0.006f * (float)m.sampleRate, 1.0f);
    const float target = isPlaying ? 1.0f : 0.0f;
    const float dipTarget = m.deconBypassWanted == m.deconBypass ? 1.0f : 0.0f;
    float v = m.transportGain, dip = m.deconBypassFade;
    for (int k = 0; k < n; k++) {
        v = v < target ? std::min(v + step, target) : std::max(v - step, target);
        dip = dip < dipTarget ? std::min(dip + step, dipTarget) : std::max(dip - step, dipTarget);
        const float g = v * v * (3.0f - 2.0f * v) * dip;
        for (int c = 0; c < count; c++)
            channels[c][k] *= g;
    }
    m.transportGain = v;
    m.deconBypassFade = dip;
    // The bypass moves blocks in time, so it changes only once the dip has reached silence. The
    // next pass mixes with the new setting and the dip rises again.
    if (m.deconBypassWanted != m.deconBypass && dip <= 0.0f)
        m.deconBypass = m.deconBypassWanted;
}

void AudioMixerState::Render(float* left, float* right, int frames)
{
    RenderInside inside;
    const int n = std::max(frames, 0);
    if (n == 0)
        return;
    // Later stages add to these buffers, and the early returns below rely on them already being
    // silent.
    std::memset(left, 0, sizeof(float) * (size_t)n);
    std::memset(right, 0, sizeof(float) * (size_t)n);
    if (sampleRate < 1)
        return;
    if (monitorBinaural.load(std::memory_order_relaxed)) {
        RenderBinaural(left, right, n);
        return;
    }
    if (!Platform::FlushDenormalsEnabled())
        Platform::EnableFlushDenormals(); // stays set on the audio thread

    const bool isPlaying = playing.load(std::memory_order_acquire);
    // After a stop, mixing goes on until the transport gain has faded out; ending at once would
    // click.
    const bool mixPath = cacheReady && (isPlaying || transportGain > 0.0001f);
    if (!mixPath) {
        if (!isPlaying)
            transportGain = 0.0f;
        outPeakL.store(0.0f, std::memory_order_relaxed);
        outPeakR.store(0.0f, std::memory_order_relaxed);
        for (auto& x : meterPeak) x.store(0.0f, std::memory_order_relaxed);
        for (auto& x : busPeakL) x.store(0.0f, std::memory_order_relaxed);
        for (auto& x : busPeakR) x.store(0.0f, std::memory_order_relaxed);
        limiterReduction.store(0.0f, std::memory_order_relaxed);
        if (PreviewActive()) {
            MixPreviewInto(left, right, n);
            ApplyStereoMonitorPost(left, right, n);
        }
        // BeginMixPass does not run on this path, so the seek and the playhead are handled here to
        // keep the video reference audio moving while the cache is not ready.
        if (isPlaying && g_videoRefAudioMix.load(std::memory_order_acquire)) {
            const int64_t seek = pendingSeek.exchange(std::numeric_limits<int64_t>::lowest());
            if (seek != std::numeric_limits<int64_t>::lowest()) {
                playhead = seek;
                positionChanged.store(false, std::memory_order_release);
            }
            MixVideoRefMonitored(left, right, n, playhead);
            playhead += n;
        }
        return;
    }

    // Sends and reverb cover at most kRenderChunk frames. In a longer buffer the frames beyond
    // that are mixed dry.
    const int m = std::min(n, kRenderChunk);
    std::memset(sendL.get(), 0, sizeof(float) * (size_t)m);
    std::memset(sendR.get(), 0, sizeof(float) * (size_t)m);
    renderCalls.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(cacheMutex, std::try_to_lock);
    // On failure the buffer has no blocks in it and the playhead stays put, so the next buffer
    // continues from the same position.
    if (!lock.owns_lock() && !AcquireCacheLockRT(lock, n)) {
        renderDropouts.fetch_add(1, std::memory_order_relaxed);
        transportGain = 0.0f; // the next mixed buffer ramps in again
        if (PreviewActive()) {
            MixPreviewInto(left, right, n);
            ApplyStereoMonitorPost(left, right, n);
        }
        return;
    }

    MixPass p;
    p.m = this;
    p.left = left;
    p.right = right;
    p.n = n;
    p.sendFrames = m;
    p.rate = (double)sampleRate;
    BeginMixPass(p, isPlaying, n <= 8192);

    const int solo = soloBlock;
    const int mainCount = (int)blocks.size();
    const bool dmOn = deliveryMonitorOn;
    // A landing's published placements stand in for the fields it is writing.
    const std::vector<BlockPlace>* placed = placements && placements->size() >= blocks.size() ? placements : nullptr;
    // Decides whether a block stays silent. Solo overrides the block's own mute but not a muted
    // bus or an evicted block. With a placement given, its mute and bus count instead of the
    // block's.
    auto skip = [&](const CachedAudio& b, const BlockPlace* at, int i, bool mainBlock) {
        if (solo >= 0 && i != solo)
            return true;
        if (mainBlock && dmOn && (size_t)i < deliveryMonitor.hidden.size() && deliveryMonitor.hidden[(size_t)i])
            return true;
        if (at && at->dropped)
            return true;
        if ((solo < 0 && (at ? at->muted : b.muted)) || b.evicted)
            return true;
        if (b.streamed && !b.stream && !b.memStream)
            return true;
        const int bus = std::clamp(at ? at->bus : b.bus, 0, kMaxBuses - 1);
        if (busMute[bus])
            return true;
        if (p.busSoloOn && !busSolo[bus])
            return true;
        return false;
    };
    // The blocks this buffer can reach, in list order, when the index can
    // say; otherwise every block (the others return at once).
    const int32_t* near = nullptr;
    int32_t visits = mainCount;
    const bool indexed = blockIndex && blockIndex->Gather(p.t0, p.t1, mainCount, near, visits);
    for (int32_t v = 0; v < visits; v++) {
        const int i = indexed ? near[v] : v;
        CachedAudio& b = blocks[(size_t)i];
        const BlockPlace* at = placed ? &(*placed)[(size_t)i] : nullptr;
        if (skip(b, at, i, true))
            continue;
        const float fi = at ? at->fadeIn : (size_t)i < blockFadeIn.size() ? blockFadeIn[(size_t)i] : 0.04f;
        const float fo = at ? at->fadeOut : (size_t)i < blockFadeOut.size() ? blockFadeOut[(size_t)i] : 0.05f;
        MixBlock(p, b, fi, fo, true, at);
    }
    if (dmOn) {
        std::vector<CachedAudio>& dm = deliveryMonitor.blocks;
        for (size_t j = 0; j < dm.size(); j++) {
            // Monitor blocks are numbered after the main ones, so soloing a main block silences
            // them too.
            if (skip(dm[j], nullptr, mainCount + (int)j, false))
                continue;
            const float fi = j < deliveryMonitor.fadeIn.size() ? deliveryMonitor.fadeIn[j] : 0.04f;
            const float fo = j < deliveryMonitor.fadeOut.size() ? deliveryMonitor.fadeOut[j] : 0.05f;
            MixBlock(p, dm[j], fi, fo, false);
        }
    }
    if (p.tapOn)
        tapWritePos.store(p.tapBase + n, std::memory_order_release);
    const float mg = masterGain;
    for (int k = 0; k < n; k++) {
        left[k] *= mg;
        right[k] *= mg;
    }

    // Reverb return after the master gain, not scaled by it.
    if (reverbUnit && reverbUnit->params.enabled.load(std::memory_order_relaxed)) {
        if (reverbReset.exchange(false))
            ResetReverbUnit(*reverbUnit);
        ReverbProcessWithHeadroom(m, nullptr, 0);
        const float* rl = reverbOutL.get();
        const float* rr = reverbOutR.get();
        for (int k = 0; k < m; k++) {
            left[k] += rl[k];
            right[k] += rr[k];
        }
    }

    float* const pair[2] = {left, right};
    // Runs after the reverb return, so stopping fades the reverb along with the blocks. The
    // preview is added later and stays audible while the transport is stopped.
    ApplyTransportFade(*this, isPlaying, pair, 2, n);

    MixPreviewInto(left, right, n);
    ApplyStereoMonitorPost(left, right, n);
    float pl = 0.0f, pr = 0.0f;
    // Measures the sum after monitoring but before the video reference is added, so that audio
    // does not show on the meters. The bus peaks further down are from before master gain and
    // transport fade.
    for (int k = 0; k < n; k++) {
        pl = std::max(pl, std::fabs(left[k]));
        pr = std::max(pr, std::fabs(right[k]));
    }
    outPeakL.store(pl, std::memory_order_relaxed);
    outPeakR.store(pr, std::memory_order_relaxed);
    meterPeak[0].store(pl, std::memory_order_relaxed);
    meterPeak[1].store(pr, std::memory_order_relaxed);
    meterChannels.store(2, std::memory_order_relaxed);
    for (int b = 0; b < kMaxBuses; b++) {
        busPeakL[b].store(p.busPeak[b][0], std::memory_order_relaxed);
        busPeakR[b].store(p.busPeak[b][1], std::memory_order_relaxed);
    }
    MixVideoRefMonitored(left, right, n, p.s);

    // A fade out after a stop continues from here, which keeps the sound unbroken. The playhead
    // follows while playing, or once the fade has ended.
    renderEndFrame = p.s + n;
    if (isPlaying || transportGain <= 0.0001f)
        playhead = p.s + n;
}
