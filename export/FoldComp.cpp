/*
 * Mixes the cached blocks of each fold's members into one comp block and writes the outcome back
 * into the plan. BuildFoldComp finds the members' blocks, spans them, renders them on top of each
 * other, shapes the sum to the comp's format and levels it. RenderFoldComps runs it group by
 * group, then either stores the comp and updates its result or returns the members to unfolded.
 * The member records point into the mixer's block list, so that list must not change during a
 * build.
 */
#include "export/FoldComp.h"

#include "audio/cache/AudioMixerState.h"
#include "export/DeliveryFit.h"
#include "export/OfflineRender.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace {

constexpr float kFoldCompLfe = 0.31622779f; // -10 dB

struct FoldCompMem {
    const CachedAudio* block = nullptr;
    int cacheIndex = -1;
    bool atStart = false;
    bool atEnd = false;
};

float FoldCompCurveAt(const float* curve, int points, double v)
{
    // The lower point stops at points - 2 so that k + 1 exists. With 256 points and v = 255, k is
    // 254 and the fraction 1, which gives the last point exactly. A single point gives a constant.
    const int last = std::max(points - 2, 0);
    v = std::min(v, (double)std::max(points - 1, 0));
    const int k = std::clamp((int)v, 0, last);
    const float a = curve[k];
    const float b = points > 1 ? curve[k + 1] : a;
    return a + (b - a) * (float)(v - (double)k);
}

// 0 none, 1 the event's contour, 2 the block's own intGain copy.
int FoldCompAutomationKind(const CachedAudio& b)
{
    if (b.automation && b.automationCount >= 2 && b.duration > 0.0f)
        return 1;
    if (b.hasIntensity && b.duration > 0.0f)
        return 2;
    return 0;
}

// Whether every member carries the first member's level automation exactly,
// so the comp can carry it as one curve. Fills curve when it does.
bool FoldCompSharedAutomation(const std::vector<FoldCompMem>& mems, double half, float (&curve)[256])
{
    const CachedAudio& a = *mems[0].block;
    const int kind = FoldCompAutomationKind(a);
    if (kind == 0 || a.eventIndex < 0)
        return false;
    for (size_t i = 1; i < mems.size(); i++) {
        // The curve is laid over the block's length, so one curve fits all members only if they
        // also start within half a sample of each other and have equal lengths.
        const CachedAudio& b = *mems[i].block;
        if (b.eventIndex != a.eventIndex || std::fabs((double)b.start - (double)a.start) > half ||
            b.frames != a.frames || b.duration != a.duration || FoldCompAutomationKind(b) != kind)
            return false;
        // Contours are compared by address, so two equal contours stored in different places count
        // as not shared.
        if (kind == 1 && (b.automation != a.automation || b.automationCount != a.automationCount ||
                          b.automationScale != a.automationScale || b.automationFullRange != a.automationFullRange))
            return false;
        if (kind == 2 && !std::equal(a.intensityCurve, a.intensityCurve + 256, b.intensityCurve))
            return false;
    }
    // Resamples the curve to 256 points. With a contour of 5 points, i = 51 gives x = 0.2 and
    // reads position 0.8, between the first two points. Unless the contour is full range, the
    // value is lifted to 0.3..1, so 0.5 becomes 0.65; NaN counts as 0 before that.
    for (int i = 0; i < 256; i++) {
        const double x = (double)i / 255.0;
        if (kind == 1) {
            const int n = a.automationCount;
            float u = FoldCompCurveAt(a.automation, n, x * (double)(n - 1)) * a.automationScale;
            u = std::isnan(u) ? 0.0f : std::clamp(u, 0.0f, 1.0f);
            curve[i] = a.automationFullRange ? u : 0.3f + 0.7f * u;
        } else {
            curve[i] = FoldCompCurveAt(a.intensityCurve, 256, x * 255.0);
        }
    }
    return true;
}

} // namespace

void BuildFoldComp(const LayerList& results, const FoldGroup& group, const AudioMixerState& mixer,
                   int32_t sampleRate, int32_t fmt, float lfeAmount, bool clipGain, FoldCompAudio& out)
{
    // The caller reuses one FoldCompAudio for all groups, so the last group's outcome is cleared
    // here. intGain is left alone and means something only when sharedAutomation is true. Each
    // early return below leaves frames at 0, which the caller takes as no audio.
    out.block = CachedAudio();
    out.fadeIn = out.fadeOut = 0.0f;
    out.sharedAutomation = false;
    out.missing.clear();
    if (sampleRate <= 0 || group.members.empty())
        return;

    std::vector<FoldCompMem> mems;
    mems.reserve(group.members.size());
    double t0 = 1e30, t1 = -1e30;
    const double rate = (double)sampleRate;
    for (int32_t m : group.members) {
        int found = -1;
        // The first block of the result that has frames is used. A member without one is listed as
        // missing and the others still make the comp.
        for (size_t i = 0; i < mixer.blocks.size(); i++) {
            if (mixer.blocks[i].resultIndex == m && mixer.blocks[i].frames > 0) {
                found = (int)i;
                break;
            }
        }
        if (found < 0) {
            out.missing.push_back(m);
            continue;
        }
        const CachedAudio& b = mixer.blocks[(size_t)found];
        FoldCompMem mem;
        mem.block = &b;
        mem.cacheIndex = found;
        mems.push_back(mem);
        t0 = std::min(t0, (double)b.start);
        t1 = std::max(t1, (double)b.start + (double)b.frames / rate);
    }
    if (mems.empty() || t0 >= t1)
        return;
    (void)results;

    // Half a sample of tolerance, about 10 microseconds at 48 kHz, so that rounding of the float
    // times does not stop a member from counting as being at the comp's edge.
    const double half = 0.5 / rate;
    for (FoldCompMem& m : mems) {
        const double s = (double)m.block->start;
        m.atStart = t0 + half >= s;
        m.atEnd = s + (double)m.block->frames / rate >= t1 - half;
    }
    const bool shared = clipGain && FoldCompSharedAutomation(mems, half, out.intGain);

    // Rounded to the nearest frame. The upper limit is there because CachedAudio holds its frame
    // count in 32 bits.
    const int64_t frames = (int64_t)((t1 - t0) * rate + 0.5);
    if (frames < 1 || frames > (int64_t)INT32_MAX)
        return;

    std::vector<float> L((size_t)frames, 0.0f), R((size_t)frames, 0.0f);
    float* pair[2] = {L.data(), R.data()};
    for (const FoldCompMem& m : mems) {
        // Members at an edge report their fade, and the comp takes the longest: 0.2 s and 0.5 s at
        // the start give a fade in of 0.5 s. t0 is one of the members' float starts, so narrowing
        // it loses nothing.
        float fi = 0.0f, fo = 0.0f;
        RenderBlockToBufferN(*m.block, m.cacheIndex, mixer, pair, 2, frames, sampleRate, 1.0f, (double)(float)t0,
                             0.0f, 0, 0.0f, m.atStart, m.atEnd, &fi, &fo, shared);
        if (m.atStart)
            out.fadeIn = std::max(out.fadeIn, fi);
        if (m.atEnd)
            out.fadeOut = std::max(out.fadeOut, fo);
    }

    CachedAudio& c = out.block;
    c.frames = (int32_t)frames;
    c.start = c.nominalStart = (float)t0;
    c.duration = (float)(t1 - t0);
    const int f = std::clamp(fmt, 0, 3);
    // Format 0 folds the pair to mono at -3 dB per side, so 0.5 in both channels becomes about
    // 0.707. The other formats keep the pair, and 2 and 3 add a bed of 6 or 8 channels to it.
    if (f == 0) {
        for (int64_t j = 0; j < frames; j++)
            L[(size_t)j] = (L[(size_t)j] + R[(size_t)j]) * 0.70710677f;
        c.left = std::move(L);
        c.stereo = false;
    } else {
        c.left = std::move(L);
        c.right = std::move(R);
        c.stereo = true;
    }
    if (f >= 2) {
        const int seats = f == 2 ? 6 : 8;
        std::vector<std::vector<float>> bed((size_t)seats, std::vector<float>((size_t)frames, 0.0f));
        std::unique_ptr<float*[]> ptrs(new float*[(size_t)seats]);
        for (int k = 0; k < seats; k++)
            ptrs[(size_t)k] = bed[(size_t)k].data();
        // A second render of the members straight into the bed, not an upmix of the pair. The
        // fades were collected in the first pass, hence the null pointers; the LFE amount matters
        // only here.
        for (const FoldCompMem& m : mems)
            RenderBlockToBufferN(*m.block, m.cacheIndex, mixer, ptrs.get(), seats, frames, sampleRate, 1.0f,
                                 (double)(float)t0, lfeAmount, 0, 0.0f, m.atStart, m.atEnd, nullptr, nullptr, shared);
        c.nativeChannels = std::move(bed);
        c.nativeRoles.clear();
        // Seat k gets the role whose enum value is k, so the enum's order has to match the seat
        // order of the render.
        for (int k = 0; k < seats; k++)
            c.nativeRoles.push_back((Downmix::Role)k);
        c.nativeLoaded = true;
    }

    // Level: use the headroom up to -1 dBFS and give it back in the block gain.
    c.gain = c.levelGain = c.eventGain = 1.0f;
    // One peak over the pair and the bed gives one gain, which keeps their balance. A peak of 0.25
    // is scaled by 3.565 and the block gain becomes 0.2805; a peak of 2 is scaled down by 0.4457
    // with a block gain of 2.244. The boost stops at 15.85 (24 dB), and near silence is left as it
    // is.
    float peak = 0.0f;
    auto scan = [&peak](const std::vector<float>& v) {
        for (float s : v)
            peak = std::max(peak, std::fabs(s));
    };
    scan(c.left);
    scan(c.right);
    for (const std::vector<float>& ch : c.nativeChannels)
        scan(ch);
    if (peak > 1e-6f) {
        const float g = std::min(15.85f, 0.8913f / peak);
        if (std::fabs(g - 1.0f) > 0.0001f) {
            auto scale = [g](std::vector<float>& v) {
                for (float& s : v)
                    s *= g;
            };
            scale(c.left);
            scale(c.right);
            for (std::vector<float>& ch : c.nativeChannels)
                scale(ch);
            c.gain = 1.0f / g;
        }
    }
    // The block itself carries no level curve; a shared one travels in out.intGain and reaches the
    // comp's result in RenderFoldComps.
    c.hasFillGain = c.hasIntensity = c.hasDeconGain = false;
    c.automation = nullptr;
    c.automationCount = 0;
    c.BuildWaveformOverview();
    out.sharedAutomation = shared;
}

void RenderFoldComps(FitPlan& plan, const AudioMixerState& mixer, int32_t sampleRate, bool clipGain)
{
    std::unique_ptr<FoldCompAudio> audio = std::make_unique<FoldCompAudio>();
    const int32_t total = (int32_t)plan.results.size();
    for (const FoldGroup& g : plan.foldGroups) {
        // Groups emptied when two comps were merged stay in the list and are passed over here.
        if (g.members.empty() || g.compIndex < 0 || g.compIndex >= total)
            continue;
        ResultBlock& c = plan.results[(size_t)g.compIndex];
        if (c.fitRole != 2)
            continue;
        const int32_t first = g.members[0];
        // The first member stands for the whole fold in deciding whether the bed's LFE is fed.
        const bool sub = first >= 0 && first < total && IsSubLayer(plan.results[(size_t)first]);
        const float lfe = (c.fmt == 2 || c.fmt == 3) && sub ? kFoldCompLfe : 0.0f;
        BuildFoldComp(plan.results, g, mixer, sampleRate, c.fmt, lfe, clipGain, *audio);

        // Back to role 0 with no comp, so the missing member ships by itself while the rest stay
        // folded.
        for (int32_t m : audio->missing) {
            if (m >= 0 && m < total) {
                plan.results[(size_t)m].fitRole = 0;
                plan.results[(size_t)m].fitComp = -1;
            }
            std::printf("[Delivery] fold member %d had no cached audio - shipping it unfolded\n", m);
        }
        ResultBlock& comp = plan.results[(size_t)g.compIndex];
        if (audio->block.frames > 0) {
            CachedAudio& b = audio->block;
            b.resultIndex = g.compIndex;
            b.uid = comp.uid;
            b.bus = comp.group;
            b.track = comp.groupTrack;
            b.eventIndex = comp.eventIdx;
            // The span the fit worked out from the results is replaced by that of the rendered
            // audio.
            comp.startTime = b.start;
            comp.duration = b.duration;
            comp.fadeIn = audio->fadeIn;
            comp.fadeOut = audio->fadeOut;
            if (audio->sharedAutomation) {
                std::copy(audio->intGain, audio->intGain + 256, comp.intGain.begin());
                comp.hasIntGain = true;
            }
            // This empties the shared audio object; the next BuildFoldComp call starts it afresh.
            plan.comps.push_back(std::move(b));
        } else {
            // Role 3 takes the comp out. Only members still in role 1 are put back, as the missing
            // ones were reset above.
            comp.fitRole = 3;
            for (int32_t m : g.members)
                if (m >= 0 && m < total && plan.results[(size_t)m].fitRole == 1) {
                    plan.results[(size_t)m].fitRole = 0;
                    plan.results[(size_t)m].fitComp = -1;
                }
            std::printf("[Delivery] fold comp %d had no audio - %d member(s) reverted to unfolded\n", g.compIndex,
                        (int)g.members.size());
        }
    }
}
