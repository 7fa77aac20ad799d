// Scatter fields in space: the cloud rendered as stems on a 5 x 3 grid over
// the block's placement (and a raised layer with height), the stems routed to
// a speaker layout by their grid points, and whole spatial renders kept in
// g_scatterCache by placement and layout.
#include "audio/cache/AudioMixerState.h"

#include "dsp/Spatial.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kGridStems = 15; // one layer: 5 columns x 3 rows
constexpr float kHalfPi = 1.5707963267948966f;
// The 64-bit FNV prime. LoadAudioScatterSpace multiplies by it after each xor, which makes the key
// depend on the order of the words.
constexpr uint64_t kSpaceHashPrime = 0x100000001b3ull;

// Decides which speakers share the sound near the listener in ScatterStemRouteN. The count and the
// later distribution must use this same test, or the shares would no longer add up to constant
// power.
bool EarLevel(int role)
{
    return role == Downmix::L || role == Downmix::R || role == Downmix::C || role == Downmix::Ls ||
           role == Downmix::Rs || role == Downmix::Lrs || role == Downmix::Rrs;
}

// A hit's position shared out over the grid: bilinear over the four stems
// around (a, b), split between the layers by the elevation c with height.
// The weights of one call sum to 1.
void StemWeights(bool height, float a, float b, float c, float* gains)
{
    // Expects room for 30 gains with height and 15 without.
    std::fill(gains, gains + (height ? 2 * kGridStems : kGridStems), 0.0f);
    const float col = a > -1.0f ? (std::min(a, 1.0f) + 1.0f) * 0.5f * 4.0f : 0.0f;
    // Stopping at column 3 keeps the right neighbour on the grid, so a = 1 becomes column 3 with
    // fc = 1. For a = 0.25 and b = 0, col is 2.5 and row is 1, which gives stems 7 and 8 half
    // each.
    const int ci = std::min((int)col, 3);
    const float fc = col - (float)ci;
    const float row = b > -1.0f ? (std::min(b, 1.0f) + 1.0f) * 0.5f * 2.0f : 0.0f;
    const int ri = std::min((int)row, 1);
    const float fr = row - (float)ri;
    const int at[4] = {ri * 5 + ci, ri * 5 + ci + 1, (ri + 1) * 5 + ci, (ri + 1) * 5 + ci + 1};
    const float w[4] = {(1 - fr) * (1 - fc), (1 - fr) * fc, fr * (1 - fc), fr * fc};
    // The upper layer takes over fully at 0.8, the same elevation that ScatterStemRouteN adds for
    // its stems. At c = 0.4 both layers get half.
    const float k = height ? std::clamp(c / 0.8f, 0.0f, 1.0f) : 0.0f;
    for (int q = 0; q < 4; q++) {
        gains[at[q]] += w[q] * (1.0f - k);
        if (height)
            gains[at[q] + kGridStems] += w[q] * k;
    }
}

} // namespace

// Renders the hits once into position stems that do not yet depend on a speaker layout. The stems
// are cleared first, so a false return leaves them empty.
bool AudioMixerState::LoadAudioScatterStems(const ResultBlock& result, int rate, bool height, ScaleType scale,
                                            int root, std::vector<std::vector<float>>& stems)
{
    stems.clear();
    const int frames = Num::ToInt<int>((float)rate * result.duration);
    if (frames < 1 || result.scatterSources().empty())
        return false;
    CachedAudio mix;
    // The ordinary mix is loaded for its level alone. Applying that level to the stems at the end
    // gives them the same gain as the mix.
    if (!LoadAudioScatter(result, rate, true, mix, scale, root))
        return false;
    const float s = mix.scatterMixLevel;

    Scatter::SliceMap slices;
    std::vector<ScatterHit> hits;
    ScatterPrepare(result, rate, scale, root, slices, hits);
    Scatter::SpaceOut space;
    space.channels = height ? 2 * kGridStems : kGridStems;
    space.stemGains = [height](float a, float b, float c, float* gains) { StemWeights(height, a, b, c, gains); };
    stems.assign((size_t)std::min(space.channels, Scatter::kMaxStems), std::vector<float>((size_t)frames, 0.0f));
    Scatter::MixCore(hits, frames, (double)rate, true, Scatter::MapLookup(slices), nullptr, nullptr, &space,
                     &stems);
    if (s != 1.0f)
        for (std::vector<float>& stem : stems)
            for (float& v : stem)
                v *= s;
    return true;
}

// Fills one row of speaker gains per stem, stride floats apart, so rows must hold stems * stride
// values. The stems are placed by the block's centre and half extents, and the rows are then used
// as a mixing matrix.
void AudioMixerState::ScatterStemRouteN(const CachedAudio& block, const Downmix::TargetLayout& layout, int channels,
                                        int stems, float* rows, int stride, std::vector<float>& scratch)
{
    const int N = channels;
    const int roles = (int)layout.roles.size();
    int bed = 0;
    for (int j = 0; j < std::min(N, roles); j++)
        if (EarLevel(layout.roles[(size_t)j]))
            bed++;
    // Equal-power share for each ear-level speaker: five of them get 0.447 each, and the squares
    // sum to 1.
    const float d = bed > 0 ? 1.0f / std::sqrt((float)bed) : 0.0f;
    const bool heightRing = Downmix::HasHeightRole(layout);
    for (int i = 0; i < stems; i++) {
        const float el = std::min((i >= kGridStems ? 0.8f : 0.0f) + block.elevation, kHalfPi);
        const float A = std::max(el, 0.0f);
        const int column = i % 5, row = (i / 5) % 3;
        const float gx = ((float)column * 0.5f - 1.0f) * block.scatterHalfWidth + block.scatterCentreX;
        const float gy = (float)(row - 1) * block.scatterHalfDepth + block.scatterCentreY;
        const float r = std::sqrt(gx * gx + gy * gy);
        // Zero is straight ahead and positive angles turn left, since negative gx lies to the
        // left. Very close to the centre the direction is meaningless and is set to the front.
        const float az = r > 1e-5f ? std::atan2(-gx, gy) : 0.0f;
        // Within 0.35 of the listener the direction dissolves into an even spread. At r = 0.175, s
        // and c are both 0.707, so the power stays constant across the fade.
        const float f = std::min(r / 0.35f, 1.0f);
        const float s = std::sin(f * kHalfPi), c = std::cos(f * kHalfPi);
        float* row0 = rows + (size_t)i * (size_t)stride;
        std::fill(row0, row0 + stride, 0.0f);
        if (layout.ambisonic) {
            // First-order components in the order omni, left, up, front. At the centre s is 0 and
            // only the omni part remains.
            const float g[4] = {1.0f, std::sin(az) * std::cos(A) * s, std::sin(A) * s, std::cos(az) * std::cos(A) * s};
            for (int j = 0; j < std::min({N, 4, stride}); j++)
                row0[j] = g[j];
            continue;
        }
        if (scratch.size() < (size_t)roles)
            scratch.resize((size_t)roles);
        std::fill(scratch.begin(), scratch.begin() + roles, 0.0f);
        float ear = 1.0f, top = 0.0f;
        // Splits the power between the two rings by elevation: 0.8 rad gives 0.697 at ear level
        // and 0.717 above. Without height speakers the ear ring keeps everything and the elevation
        // has no effect.
        if (heightRing) {
            const float lift = std::min(kHalfPi, A);
            ear = std::cos(lift);
            top = std::sin(lift);
        }
        Spatial::PanRing(az, layout, false, ear, scratch);
        Spatial::PanRing(az, layout, true, top, scratch);
        for (int j = 0; j < std::min(N, stride); j++) {
            float g = (j < roles ? scratch[(size_t)j] : 0.0f) * s;
            // At f = 1 the single-precision cosine is a tiny negative number.
            if (c > 0.0f && j < roles && EarLevel(layout.roles[(size_t)j]))
                g += d * c;
            row0[j] = g;
        }
    }
}

// Looks the finished render up by placement and layout, and otherwise builds it from stems and a
// gain matrix. The output is cleared and the ambisonic flag set before the first check, so both
// are defined even when the call returns false.
bool AudioMixerState::LoadAudioScatterSpace(const ResultBlock& result, int rate, const Downmix::TargetLayout& layout,
                                            float centreX, float centreY, float extentX, float extentY,
                                            float elevation, ScaleType scale, int root,
                                            std::vector<std::vector<float>>& out, bool& ambisonic)
{
    out.clear();
    ambisonic = layout.ambisonic;
    const int frames = Num::ToInt<int>((float)rate * result.duration);
    const int N = (int)layout.roles.size();
    if (frames < 1 || result.scatterSources().empty() || N < 1 || N > 32)
        return false;
    CachedAudio mix;
    // Has to come before the cache lookup, because its scatterMixKey ties the key to the audio
    // content.
    if (!LoadAudioScatter(result, rate, true, mix, scale, root))
        return false;

    // Rounds to steps of 1/10000, so placements that differ by less than the rounding share one
    // stored render.
    auto word = [](double v) { return (uint64_t)Num::RoundToInt<int64_t>(v * 10000.0); };
    uint64_t h = (word(centreX) ^ mix.scatterMixKey ^ 0x5ca77e85a11ull) * kSpaceHashPrime;
    for (uint64_t v : {word(centreY), word(extentX), word(extentY), word(elevation), word(N),
                       word(layout.ambisonic ? 1 : 0)})
        h = (h ^ v) * kSpaceHashPrime;
    // Roles are hashed in channel order, so the same speakers in another order get their own
    // render with the channels arranged to match.
    for (Downmix::Role r : layout.roles)
        h = (h ^ word((double)r)) * kSpaceHashPrime;
    if (ScatterAudioCache::SpacePtr held = g_scatterCache.FindSpace(h)) {
        out = *held;
        return true;
    }

    // Ambisonic output carries an up component, so it gets the raised layer even without height
    // speakers.
    const bool height = layout.ambisonic || Downmix::HasHeightRole(layout);
    std::vector<std::vector<float>> stems;
    if (!LoadAudioScatterStems(result, rate, height, scale, root, stems) || stems.empty())
        return false;
    const int S = std::min((int)stems.size(), 2 * kGridStems);
    // Used only to carry the five placement fields that ScatterStemRouteN reads; it holds no
    // audio.
    CachedAudio placement;
    placement.scatterCentreX = centreX;
    placement.scatterCentreY = centreY;
    placement.scatterHalfWidth = std::clamp(extentX, 0.0f, 1.0f);
    placement.scatterHalfDepth = std::clamp(extentY, 0.0f, 1.0f);
    placement.elevation = elevation;
    std::vector<float> gains((size_t)S * (size_t)N), scratch;
    ScatterStemRouteN(placement, layout, N, S, gains.data(), N, scratch);

    out.assign((size_t)N, std::vector<float>((size_t)frames, 0.0f));
    for (int i = 0; i < S; i++) {
        const std::vector<float>& stem = stems[(size_t)i];
        const size_t n = std::min(stem.size(), (size_t)frames);
        for (int j = 0; j < N; j++) {
            // Gains are stored stem by stem with N values each, matching the stride passed above.
            // Many are zero because a stem reaches few speakers, and those are skipped.
            const float g = gains[(size_t)i * (size_t)N + (size_t)j];
            if (g == 0.0f)
                continue;
            float* dst = out[(size_t)j].data();
            for (size_t f = 0; f < n; f++)
                dst[f] += stem[f] * g;
        }
    }
    // Stores a separate copy, so the caller may change its output without altering the cached
    // render.
    g_scatterCache.StoreSpace(h, std::make_shared<const std::vector<std::vector<float>>>(out));
    return true;
}
