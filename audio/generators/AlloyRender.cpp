// Alloy layers: up to three library sounds band-split and fused under the
// loudness contour of a fourth, rendered by the stages of dsp/AlloyDSP.h and
// kept whole in g_alloyCache.
#include "audio/generators/AlloyOutputCache.h"
#include "audio/cache/AudioMixerState.h"

#include "dsp/AlloyDSP.h"
#include "model/ResultBlock.h"
#include "platform/CityHash.h"
#include "platform/NumConv.h"
#include "platform/NumText.h"

#include <algorithm>
#include <cmath>

namespace {

// The path is borrowed from the ResultBlock, so a PartRef must not outlive the block it was taken
// from.
struct PartRef {
    const std::string* path;
    float offset;
    float duration;
};

// Parts 0 to 2 are the bands and 3, like any other index, is the shape. Part 0 is the block's own
// source, which is why it reads the source fields instead of an alloy part.
PartRef PartOf(const ResultBlock& r, int k)
{
    switch (k) {
    case 0: return {&r.filepath, r.sourceOffset, r.sourceDuration};
    case 1: return {&r.alloyMid().filepath, r.alloyMid().offset, r.alloyMid().duration};
    case 2: return {&r.alloyHigh().filepath, r.alloyHigh().offset, r.alloyHigh().duration};
    default: return {&r.alloyEnv().filepath, r.alloyEnv().offset, r.alloyEnv().duration};
    }
}

float CurveMean(const ResultBlock& r)
{
    if (!r.hasAlloyW)
        return -1.0f;
    float sum = 0.0f;
    for (float v : r.alloyW)
        sum += v;
    return sum * 0.03125f;
}

// Reads one part with up to 0.25 s of pre-roll and brings it to the frames
// the render needs (band parts looped; a shape part padded with silence
// unless the shape leads by intensity, when it loops too).
bool ReadPart(const ResultBlock& r, int k, float ratio, int32_t N, int rate, bool stereo, AlloyDSP::Source& s)
{
    const PartRef p = PartOf(r, k);
    const float offset = (float)Num::Finite(p.offset);
    // The pre-roll cannot reach back past the start of the file: an offset of 0.1 s allows 0.1 s,
    // an offset of 2 s the full 0.25 s.
    const float pre = std::min(std::max(offset, 0.0f), 0.25f);
    float L = 0.0f;
    float length;
    if (k < 3) {
        // A band needs source in proportion to its pitch ratio. With a ratio of 2, a 3 s block
        // asks for 6.6 s after the pre-roll, plus 0.25 s of tail.
        L = ratio * r.duration + 0.6f;
        length = pre + L + 0.25f;
    } else {
        length = pre + std::max((float)Num::Finite(p.duration), 0.01f) + 0.25f;
    }
    int32_t gotRate = 0;
    bool gotStereo = false;
    if (!AudioMixerState::ReadResampled(*p.path, offset - pre, length, rate, stereo, s.samplesL, s.samplesR, gotRate,
                                        gotStereo, nullptr) ||
        s.samplesL.empty())
        return false;
    // An empty samplesR stands for mono. The right channel is kept only at the same length as the
    // left, so both can be padded or looped by the same counts below.
    if (!(stereo && gotStereo && s.samplesR.size() == s.samplesL.size()))
        s.samplesR.clear();
    const int32_t frames = Num::ToInt<int32_t>((double)s.samplesL.size());
    // A read shorter than the pre-roll must not leave the skip pointing past its samples.
    s.skipFrames = std::min(Num::RoundToInt<int32_t>((double)pre * rate), frames);
    const int32_t body = k < 3 ? Num::ToInt<int32_t>((double)(L * (float)rate)) : N;
    // At 48000 Hz, a shape part with 0.25 s of pre-roll and N of 96000 needs 12000 + 96000 + 12000
    // = 120000 frames.
    const int64_t needed = (int64_t)std::trunc(0.25 * rate) + body + s.skipFrames;
    if ((int64_t)frames < needed) {
        const int32_t want = Num::ToInt<int32_t>((double)needed);
        if (k == 3 && !r.alloyIntLead) {
            s.samplesL.resize((size_t)want, 0.0f);
            if (!s.samplesR.empty())
                s.samplesR.resize((size_t)want, 0.0f);
        } else {
            // Only the frames after the pre-roll repeat. The pre-roll stays once at the front, so
            // skipFrames still marks where the part begins.
            auto loop = [&](std::vector<float>& v) {
                std::vector<float> rest(v.begin() + s.skipFrames, v.end());
                AudioMixerState::AlloyLoopFill(rest, want - s.skipFrames, rate);
                v.resize((size_t)s.skipFrames);
                v.insert(v.end(), rest.begin(), rest.end());
            };
            loop(s.samplesL);
            if (!s.samplesR.empty())
                loop(s.samplesR);
        }
    }
    s.loaded = true;
    return true;
}

} // namespace

// A stored seed wins. Otherwise the four paths decide it, so the same set of sounds gets the same
// draws each time. A hash of 0 becomes 1, because 0 in alloySeed means that no seed is stored.
uint32_t AudioMixerState::AlloySeedOf(const ResultBlock& r)
{
    if (r.alloySeed != 0)
        return (uint32_t)r.alloySeed;
    const std::string text = r.filepath + "|" + r.alloyMid().filepath + "|" + r.alloyHigh().filepath + "|" +
                             r.alloyEnv().filepath;
    const uint32_t h = (uint32_t)CityHash::Hash64(text);
    return h < 2 ? 1u : h;
}

// Anything that changes the full render has to go into this text, or the cache would hand back a
// render made with other settings. The drawn semitones and crossovers need no entry of their own,
// since they follow from the seed and the curve, which are both here.
uint64_t AudioMixerState::AlloyKey(const ResultBlock& r, int rate, bool stereo)
{
    std::string text = Num::CFormat("a4|%d|%d|%.6f|%.4f|%u|", rate, stereo ? 1 : 0, (double)r.duration,
                                    (double)r.alloyTilt, AlloySeedOf(r));
    for (int k = 0; k < 4; k++) {
        const PartRef p = PartOf(r, k);
        text += *p.path;
        text += Num::CFormat("|%.6f|%.6f|", (double)p.offset, (double)p.duration);
    }
    if (r.alloyIntLead)
        text += "|int";
    if (r.hasAlloyW)
        for (float v : r.alloyW)
            text += Num::CFormat("%.3f,", (double)v);
    return CityHash::Hash64(text);
}

// Lengthens v by appending copies of itself, each crossfaded over the end of the one before. Empty
// input, or input already long enough, is left as it is.
void AudioMixerState::AlloyLoopFill(std::vector<float>& v, int32_t target, int rate)
{
    const int32_t n = Num::ToInt<int32_t>((double)v.size());
    if (n <= 0 || n >= target)
        return;
    // The fade is a quarter of the loop, at most 1/20 s and at least 64 frames, but never over
    // half the loop, so each pass adds frames. At 48000 Hz, 48000 frames give a fade of 2400 and
    // 45600 new frames per pass; 100 frames give a fade of 50.
    const int32_t xf = std::min(n / 2, std::max(64, std::min(n / 4, rate / 20)));
    // The loop overwrites the tail of v, so the repeats are taken from an untouched copy.
    const std::vector<float> orig = v;
    v.reserve((size_t)target + (size_t)n);
    while ((int32_t)v.size() < target) {
        // The last xf frames fade into the first xf of the copy, and only the frames after those
        // are appended.
        const size_t at = v.size() - (size_t)xf;
        for (int32_t i = 0; i < xf; i++) {
            const float t = (float)i / (float)xf;
            v[at + (size_t)i] = v[at + (size_t)i] * (1.0f - t) + orig[(size_t)i] * t;
        }
        v.insert(v.end(), orig.begin() + xf, orig.end());
    }
    v.resize((size_t)target);
}

// A negative part renders the whole layer through the cache; 0 to 2 render one band alone, still
// with the shape part. It fails when no band can be read, while a missing shape part does not stop
// the render.
bool AudioMixerState::LoadAudioAlloy(const ResultBlock& result, int rate, bool stereo, CachedAudio& block, int part)
{
    const int32_t N = Num::ToInt<int32_t>((double)(result.duration * (float)rate));
    if (N < 1 || rate < 1)
        return false;

    uint64_t key = 0;
    if (part < 0) {
        key = AlloyKey(result, rate, stereo);
        AlloyCacheEntry hit;
        if (g_alloyCache.Find(key, hit)) {
            block.left = std::move(hit.left);
            block.right = std::move(hit.right);
            block.stereo = hit.stereo;
            block.frames = hit.frames;
            block.SetAlloyCrossovers(hit.lower, hit.upper);
            return hit.frames > 0;
        }
    }

    // The draws don't depend on part, so a band rendered alone has the same pitch and crossovers
    // as in the whole layer.
    const AlloyDSP::Draws draws = AlloyDSP::SeedDraws(AlloySeedOf(result), CurveMean(result));
    AlloyDSP::Source parts[4];
    bool anyBand = false;
    for (int k = 0; k < 4; k++) {
        if (PartOf(result, k).path->empty() || !(k == 3 || part < 0 || k == part))
            continue;
        const float ratio = k < 3 ? (float)std::exp2((double)draws.semitones[k] / 12.0) : 1.0f;
        if (!ReadPart(result, k, ratio, N, rate, stereo, parts[k]))
            continue;
        if (k < 3) {
            const int32_t start = AlloyDSP::LeadInStart(parts[k], rate);
            AlloyDSP::PrepareDrawer(parts[k], rate, ratio, start, N);
            anyBand = true;
        }
    }
    if (!anyBand)
        return false;

    AlloyDSP::RenderInput in;
    // The render input only points at the parts and the curve, so both must stay alive until
    // Render returns. Parts that were not read are passed too, with loaded not set by ReadPart.
    for (int k = 0; k < 4; k++)
        in.parts[k] = &parts[k];
    in.frames = N;
    in.rate = rate;
    in.stereo = stereo;
    in.lower = draws.lower;
    in.upper = draws.upper;
    in.curve = result.hasAlloyW ? result.alloyW.data() : nullptr;
    in.tilt = result.alloyTilt;
    in.intLead = result.alloyIntLead;
    std::vector<float> left, right;
    AlloyDSP::Render(in, left, right);

    block.left = std::move(left);
    block.right = std::move(right);
    block.stereo = stereo;
    block.frames = N;
    block.SetAlloyCrossovers(draws.lower, draws.upper);
    // The key does not include part. A single band stored here would later be returned as the
    // whole layer.
    if (part < 0) {
        AlloyCacheEntry entry;
        entry.left = block.left;
        entry.right = block.right;
        entry.stereo = stereo;
        entry.frames = N;
        entry.lower = draws.lower;
        entry.upper = draws.upper;
        g_alloyCache.Store(key, std::move(entry));
    }
    return true;
}
