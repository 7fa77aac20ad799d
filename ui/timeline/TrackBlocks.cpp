// [SECTION] look and maths
// [SECTION] automation-weighted peaks
// [SECTION] result-to-cache map
// [SECTION] drawing
#include "ui/timeline/TrackBlocks.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/ClipWaveform.h"
#include "export/DeliveryPreview.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "platform/Seams.h"
#include "ui/widgets/BusColor.h"
#include "ui/widgets/DrawMemo.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TrackArea.h"
#include "ui/timeline/WaveformDraw.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/WeightColors.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

// Draws the result blocks in the rows DrawTrackArea hands over and records them in its frame.
// DrawTrackBlocks refreshes the map from results to cache entries, advances the glide between
// layouts and prepares the preview's composites before it walks the results, because the walk uses
// all three. TrackBlockLookOf picks a block's colour and body; its peaks come from the cache
// entry, a gain-weighted copy or a composite overview. The file's caches outlive the frame without
// a lock, so they belong to the UI thread, and ResetTrackBlockCaches empties them. Composite fades
// and queued outlines follow the walk, so no block covers them.
int64_t g_autoWaveGainCalls = 0;

namespace {

const ImU32 kTrkGrey = IM_COL32(142, 142, 142, 200);

ImU32 TrkWhite(int alpha) { return IM_COL32(255, 255, 255, alpha); }

// One block's overview after its gain curves: `key` tells which inputs it was made from,
// `lastFrame` when it was last asked for, so that unused ones can be dropped.
struct AutoWf {
    uint64_t key = 0;
    int lastFrame = 0;
    std::vector<float> peaks, rms;
};
std::unordered_map<int32_t, AutoWf> s_autoWfCache;

// Indexed by result, holding the position in `mixer.blocks` or -1. The generation and count below
// record the cache state it was built from.
std::vector<int> s_wfMapFlat;
int32_t s_wfMapGen = -1, s_wfMapBlockCount = -1;
bool s_wfMapReady = false;

// The glide's block rows: where each block was last drawn, and where it was
// when the layout switched, by result index with the block's uid (a block
// that moved to another index while gliding lands at once).
struct TrkRowY {
    int32_t uid = -1;
    float y = 0.0f;
};
std::vector<TrkRowY> s_wfYPrev, s_wfYFrom;
// 1 means at rest; a layout switch sets it to 0.
float s_wfGlideT = 1.0f;
bool s_wfPrevPreviewOn = false;

// The preview's composites and their overviews, for one monitor build.
std::vector<CompositeSpan> s_compFade;
// All composites in one array: bucket j of composite k is at k * kOverviewBuckets + j.
std::vector<float> s_compWfPeak, s_compWfRms;
uint64_t s_compWfStamp = 0;
// -1 says that no overviews are held, which differs from a preview with 0 composites.
int s_compWfCount = -1;

// A selection outline kept back in the preview until the composite fades are drawn, which would
// otherwise paint over it.
struct SelRect {
    ImVec2 min, max;
    ImU32 colour;
};
std::vector<SelRect> s_selRects;

constexpr uint64_t kKeyP = 0x100000001b3ull, kKeyM = 0x22bfeb334b90d7afull, kKeyS = 0x14650fb0739d0383ull,
                   kKeyK = 0x8a5276090cd77f92ull;

uint64_t KeyFold(uint64_t x, const uint8_t b[4])
{
    // Xor and multiply byte by byte, so the order of the bytes counts as well as their values.
    x = ((((x ^ b[0]) * kKeyP ^ b[1]) * kKeyP ^ b[2]) * kKeyP ^ b[3]) * kKeyM;
    return x;
}
uint64_t KeyFoldFloat(uint64_t x, float v)
{
    // Hashes the bit pattern, not the value: 0 and -0 give different keys, and a NaN matches its
    // own bits, so it does not force a rebuild each time.
    uint8_t b[4];
    memcpy(b, &v, 4);
    return KeyFold(x, b);
}

bool TrkIsFillOrBed(ShapeType s) { return s == ShapeType::Fill || s == ShapeType::Bed; }

} // namespace

// [SECTION] look and maths

TrackBlockLook TrackBlockLookOf(const ResultBlock& b, const SyncEvent& ev, const TrackLayout& layout, int bus,
                                bool colorByWeight, bool casting, bool caching, bool hasEntry, bool mapCurrent,
                                bool readable, float widthPx)
{
    // Colour is settled first, then the body by the first rule that fits. The build states come
    // before the block's own, so a silent block shows as a grey bar while its entry is still
    // pending.
    TrackBlockLook k;
    if (colorByWeight) {
        // A negative weight means there is none to show, hence the grey.
        const float w = BlockColorWeight(b);
        k.colour = w >= 0.0f ? (ImU32)Col::WeightColor(w) : kTrkGrey;
    } else if (ev.shape == ShapeType::Clip) {
        k.colour = kTrkGrey;
    } else {
        k.colour = bus >= 0 && bus < TrackLayout::kMaxBuses ? BusColor(layout.buses[bus].colorIdx) : kTrkGrey;
    }
    k.muted = b.muted || ev.muted;
    // Muting replaces whichever colour was picked above, weight colours included.
    if (k.muted)
        k.colour = Col::MutedTint;
    // While a job may swap the cache nothing of it is read: blocks are grey
    // bars until it ends.
    if (!readable || (casting && !hasEntry) || (caching && !mapCurrent)) {
        k.colour = Col::WithAlpha(Col::TextDim, 120);
        k.body = TrackBlockBody::Building;
        return k;
    }
    // The map is current here, so a missing entry is really missing and not just unseen; the block
    // stays out until it is cached.
    if (caching && !hasEntry) {
        k.body = TrackBlockBody::Hidden;
        return k;
    }
    // Silence goes before width, so a silent block keeps its own look even at 4 px or less.
    if (b.silent)
        k.body = TrackBlockBody::Empty;
    else if (widthPx <= 4.0f)
        k.body = TrackBlockBody::Solid;
    else if (ev.shape == ShapeType::Clip)
        k.body = TrackBlockBody::Clip;
    else
        k.body = TrackBlockBody::Waveform;
    return k;
}

float TrackFadeFraction(float fade, float duration)
{
    if (!(duration > 0.0f))
        return 0.0f;
    // The cap keeps the two fades of a block apart, as together they take at most 0.9 of it. 0.5 s
    // of 2 s gives 0.25; 3 s of 4 s would be 0.75 and gives 0.45.
    const float f = fade / duration;
    return std::isnan(f) ? 0.0f : std::clamp(f, 0.0f, 0.45f);
}

int AuditionPulseAlpha(double seconds)
{
    // Swings between 105 and 255, so the result always fits an alpha byte; one pulse lasts about
    // 1.57 s.
    return (int)(std::sin(4.0 * seconds) * 75.0 + 180.0);
}

ImU32 TrackSelectionColour(ImU32 c)
{
    float ch[3] = {(float)(c & 0xFF), (float)((c >> 8) & 0xFF), (float)((c >> 16) & 0xFF)};
    // The least value of 1 avoids a division by zero for black.
    const float top = std::max({ch[0], ch[1], ch[2], 1.0f});
    float mean = 0.0f;
    for (float& v : ch) {
        v = v * 240.0f / top;
        mean += v / 3.0f;
    }
    int o[3];
    // Each channel is brightened until the largest is 240, then moved 15% towards the mean. (100,
    // 50, 0) becomes (240, 120, 0) with mean 120, then (222, 120, 18). Alpha is full, and the
    // caller sets its own.
    for (int i = 0; i < 3; i++)
        o[i] = std::clamp((int)(ch[i] + (mean - ch[i]) * 0.15f + 0.5f), 0, 255);
    return IM_COL32(o[0], o[1], o[2], 255);
}

uint64_t AutoWaveVersionKey(const CachedAudio& c, bool useDecon)
{
    // Tells AutoWeightedPeaks whether its stored copy still holds. Whatever else AutomationGainAt
    // comes to depend on must be mixed in here too, or the old shape would stay on screen.
    const uint8_t flags[4] = {(uint8_t)c.fillLoop, (uint8_t)c.hasFillGain, (uint8_t)c.hasIntensity,
                              (uint8_t)c.hasDeconGain};
    const uint64_t h1 = KeyFold(kKeyS, flags);
    const uint64_t h2 = KeyFoldFloat(kKeyK ^ h1, c.duration) ^ h1;
    // Mixed in even for a block without such a gain, so switching the bypass gives it a new key as
    // well.
    const uint64_t u = useDecon ? 1 : 0;
    const uint64_t a = ((u ^ kKeyS ^ h2) * kKeyM) ^ h2;
    const uint64_t z = KeyFoldFloat((kKeyK + 5) ^ a, c.automationScale) ^ a;
    uint64_t key = z ^ kKeyK ^ (((kKeyS + 3) ^ (uint64_t)c.automationFullRange ^ z) * kKeyM);
    // An automation curve takes precedence over the intensity curve; the latter is hashed only
    // where the former is absent.
    if (c.automation && c.automationCount > 0)
        key = HashMixBytes(key, c.automation, 4 * (size_t)c.automationCount);
    else if (c.hasIntensity)
        key = HashMixBytes(key, c.intensityCurve, sizeof c.intensityCurve);
    // The curve's span goes in with its values, since the same values over another span are
    // another gain.
    if (c.hasFillGain) {
        key = HashMixBytes(key, c.fillGainCurve, sizeof c.fillGainCurve);
        key = key ^ 0x9e3779b97f4a7c11ull ^ KeyFoldFloat(key, c.fillGainSpan);
    }
    // With the gain bypassed its curve has no effect, so changes to it do not cause a rebuild.
    if (useDecon && c.hasDeconGain)
        key = HashMixBytes(key, c.deconGainCurve, sizeof c.deconGainCurve);
    return key;
}

// [SECTION] automation-weighted peaks

const float* AutoWeightedPeaks(const CachedAudio& c, bool useDecon, int frame, uint64_t* keyOut)
{
    // The pointer returned leads into the cache. It holds until the same uid is refilled under
    // another key, swept out or reset, so callers should use it at once and not keep it.
    const int n = CachedAudio::kOverviewBuckets;
    const uint64_t key = AutoWaveVersionKey(c, useDecon);
    // A new uid gets an empty entry here; its vectors fail the size test below, so it is filled at
    // once, whatever its key.
    AutoWf& w = s_autoWfCache[c.uid];
    if (w.key != key || (int)w.peaks.size() != n || (int)w.rms.size() != n) {
        w.key = key;
        w.peaks.assign((size_t)n, 0.0f);
        w.rms.assign((size_t)n, 0.0f);
        // An overview shorter than the bucket count is not read and leaves a flat line of zeros.
        const bool full = (int)c.overviewPeak.size() >= n && (int)c.overviewRms.size() >= n;
        for (int j = 0; j < n && full; j++) {
            // The gain is taken at the bucket's middle: with 100 buckets over 2 s, bucket 0 asks
            // for 0.01 s.
            const float g = c.AutomationGainAt(((float)j + 0.5f) / (float)n * c.duration, useDecon);
            g_autoWaveGainCalls++;
            // A gain above 1 can push a peak past full scale, so it is cut to 1.
            w.peaks[(size_t)j] = std::min(1.0f, c.overviewPeak[(size_t)j] * g);
            w.rms[(size_t)j] = std::min(1.0f, c.overviewRms[(size_t)j] * g);
        }
    }
    w.lastFrame = frame;
    // Every 600 frames, entries not used for more than 600 frames go. `lastFrame` has to be set
    // before this, or the entry being returned could be erased.
    if (frame % 600 == 0)
        for (auto it = s_autoWfCache.begin(); it != s_autoWfCache.end();)
            it = frame - it->second.lastFrame > 600 ? s_autoWfCache.erase(it) : std::next(it);
    *keyOut = key ? key : 1;
    // The entry for this uid survives the sweep: it was used this frame.
    return s_autoWfCache[c.uid].peaks.data();
}

void ResetTrackBlockCaches()
{
    // Puts everything back to its starting state. The map is marked not ready, so the next
    // readable frame rebuilds it even if generation and count happen to match.
    s_autoWfCache.clear();
    s_wfMapFlat.clear();
    s_wfMapGen = s_wfMapBlockCount = -1;
    s_wfMapReady = false;
    s_wfYPrev.clear();
    s_wfYFrom.clear();
    s_wfGlideT = 1.0f;
    s_wfPrevPreviewOn = false;
    s_compFade.clear();
    s_compWfPeak.clear();
    s_compWfRms.clear();
    s_compWfStamp = 0;
    s_compWfCount = -1;
}

float TrackGlideProgress() { return s_wfGlideT; }

void PrepareCompositeSpans(const LayerList& results, const std::vector<int32_t>& blockComposite,
                           int count, std::vector<CompositeSpan>& out)
{
    out.assign((size_t)std::max(count, 0), CompositeSpan());
    const size_t n = std::min(results.size(), blockComposite.size());
    for (size_t i = 0; i < n; i++) {
        const int k = blockComposite[i];
        // A value outside the range means the block belongs to no composite.
        if (k < 0 || k >= count)
            continue;
        const ResultBlock& b = results[i];
        CompositeSpan& c = out[(size_t)k];
        // The span runs from the earliest start to the latest end and takes each fade from the
        // block at that edge. Members at 1..3 s and 2..4 s give 1..4 s, with the first one's
        // fade-in and the second's fade-out. On a tie the lower index wins.
        if (b.startTime < c.start) {
            c.start = b.startTime;
            c.fadeIn = b.fadeIn;
        }
        if (b.startTime + b.duration > c.end) {
            c.end = b.startTime + b.duration;
            c.fadeOut = b.fadeOut;
        }
        // The lowest index, not the earliest start. DrawTrackBlocks draws the whole composite when
        // it reaches this member.
        if (c.first < 0)
            c.first = (int)i;
    }
}

void BuildCompositeOverviews(const LayerList& results, const std::vector<int32_t>& blockComposite,
                             const std::vector<CompositeSpan>& spans, const std::vector<int>& entryOf,
                             const std::vector<CachedAudio>& blocks, std::vector<float>& peak, std::vector<float>& rms)
{
    const int nb = CachedAudio::kOverviewBuckets;
    peak.assign(spans.size() * (size_t)nb, 0.0f);
    rms.assign(spans.size() * (size_t)nb, 0.0f);
    // The cache map reaches only to the highest cached result, so it can be shorter than the
    // results.
    const size_t n = std::min({results.size(), blockComposite.size(), entryOf.size()});
    for (size_t i = 0; i < n; i++) {
        const int k = blockComposite[i], e = entryOf[i];
        if (k < 0 || k >= (int)spans.size() || e < 0 || e >= (int)blocks.size())
            continue;
        const ResultBlock& b = results[i];
        const CachedAudio& c = blocks[(size_t)e];
        const CompositeSpan& sp = spans[(size_t)k];
        const float len = sp.end - sp.start;
        // A member without length or with a short overview adds nothing; the others still build
        // the composite.
        if (!(b.duration > 0.0001f) || !(len > 0.0f) || (int)c.overviewPeak.size() < nb || (int)c.overviewRms.size() < nb)
            continue;
        float* pk = &peak[(size_t)k * (size_t)nb];
        float* rm = &rms[(size_t)k * (size_t)nb];
        for (int j = 0; j < nb; j++) {
            // Carries the middle of a member's bucket over to the composite's buckets. With 100
            // buckets, a member at 2..4 s of a 0..4 s composite puts its bucket 0 at 2.01 / 4 *
            // 100 = 50.25, so into bucket 50.
            const float at = (((float)j + 0.5f) / (float)nb * b.duration + b.startTime - sp.start) / len * (float)nb;
            // The test also drops NaN, and it must come before the conversion to int, which is
            // undefined for such values.
            if (!(at >= 0.0f && at < (float)nb))
                continue;
            const int q = (int)at;
            const float p = c.overviewPeak[(size_t)j], r = c.overviewRms[(size_t)j];
            // Squares are summed and the root is taken at the end, so layers add as powers: 0.6
            // and 0.8 give 1.0, where a plain sum would give 1.4.
            pk[q] += p * p;
            rm[q] += r * r;
        }
    }
    for (float& v : peak)
        v = std::min(1.0f, std::sqrt(v));
    for (float& v : rms)
        v = std::min(1.0f, std::sqrt(v));
}

namespace {

// [SECTION] result-to-cache map

// Only when entries may be read: rebuilt when the cache changed.
void TrkUpdateCacheMap(bool unblocked)
{
    // The old map stays as it is; DrawTrackBlocks does not look anything up in it while the cache
    // is unreadable.
    if (!unblocked)
        return;
    const bool current = mixer.cacheReady.load(std::memory_order_relaxed);
    const int32_t count = mixer.blockCount;
    // Two triggers: a finished cache with a new generation, or, while blocks are still arriving, a
    // count that has moved.
    const bool changed = (current && mixer.cacheGen != s_wfMapGen) || (count > 0 && count != s_wfMapBlockCount);
    if (!changed && s_wfMapReady)
        return;
    // Until the cache is ready, entries beyond the published count are left unread.
    const size_t entries = current ? mixer.blocks.size()
                                   : std::min(mixer.blocks.size(), (size_t)std::max<int32_t>(count, 0));
    int m = -1;
    for (size_t i = 0; i < entries; i++)
        m = std::max(m, mixer.blocks[i].resultIndex);
    // Sized by the highest result index; with no entries the map is empty. Results without an
    // entry keep -1.
    s_wfMapFlat.assign((size_t)(m + 1), -1);
    for (size_t i = 0; i < entries; i++) {
        const int r = mixer.blocks[i].resultIndex;
        if (r >= 0)
            s_wfMapFlat[(size_t)r] = (int)i;
    }
    // The generation is noted only for a finished cache, so a map made halfway is not mistaken for
    // the final one.
    if (current)
        s_wfMapGen = mixer.cacheGen;
    s_wfMapBlockCount = count;
    s_wfMapReady = true;
}

// A clip block's own file overview, one column per pixel.
void TrkClipBody(ImDrawList* dl, const ResultBlock& b, const SyncEvent& ev, ImVec2 bmin, ImVec2 bmax, float x0,
                 float x1, bool muted, ImU32 colour)
{
    // Static, to keep 64,000 bytes per array off the stack and avoid an allocation for each clip.
    // Each array holds 4000 points, the limit the column count is cut to below.
    static float s_wfPkT[4000 * 2], s_wfPkB[4000 * 2];
    const float h = bmax.y - bmin.y, cy = bmin.y + 0.5f * h;
    auto it = g_clipWaveforms.find(ev.pinnedFile);
    const bool has = it != g_clipWaveforms.end() && !it->second.peak.empty() && it->second.seconds > 0.0f;
    // Without a usable overview the clip shows a thin centre line in place of its shape.
    if (!has || !(x1 - x0 > 0.0f)) {
        dl->AddRectFilled(ImVec2(bmin.x, cy - 1.0f), ImVec2(bmax.x, cy + 1.0f), Col::WithAlpha(colour, muted ? 60 : 180));
        return;
    }
    const ClipWaveform& cw = it->second;
    const int nb = (int)cw.peak.size();
    // The envelope's ink keeps its contrast over a light block (a heavy
    // clip's yellow) as over the layer blocks' colours.
    const ImU32 fill = WaveInkOver(colour, muted ? 25 : 100), line = WaveInkOver(colour, muted ? 35 : 130);
    const int c0 = (int)bmin.x, c1 = std::min((int)bmax.x, c0 + 4000);
    // Fades of 1 ms or less count as none, which also keeps tiny divisors out of the gain below.
    const float dur = b.duration, fi = b.fadeIn > 0.001f ? b.fadeIn : 0.0f, fo = b.fadeOut > 0.001f ? b.fadeOut : 0.0f;
    int pts = 0;
    for (int px = c0; px < c1; px++) {
        // Fractions refer to the block's true edges, not the visible ones, so the shape does not
        // shift when the block is partly scrolled out.
        float f0 = ((float)px - x0) / (x1 - x0), f1 = ((float)px + 1.0f - x0) / (x1 - x0);
        // Taken before the mirroring below: fades follow the time in which the block plays, even
        // when its source runs backwards.
        const float tm = 0.5f * (f0 + f1) * dur;
        if (b.reversed) {
            // Mirrors the column and swaps its ends so the range still ascends: 0.2..0.3 becomes
            // 0.7..0.8.
            const float r0 = 1.0f - f1, r1 = 1.0f - f0;
            f0 = r0;
            f1 = r1;
        }
        const float s0 = b.sourceOffset + f0 * b.sourceDuration, s1 = b.sourceOffset + f1 * b.sourceDuration;
        // The source range becomes a range of overview columns, at least one wide. In a 10 s file
        // with 1000 columns, 2.000..2.004 s gives columns 200..201, which reads column 200.
        const int i0 = std::clamp((int)std::floor(s0 / cw.seconds * (float)nb), 0, nb - 1);
        const int i1 = std::clamp((int)std::ceil(s1 / cw.seconds * (float)nb), i0 + 1, nb);
        float v = 0.0f;
        // The largest value is kept, so a short hit still shows when one pixel covers many
        // columns.
        for (int k = i0; k < i1; k++)
            v = std::max(v, cw.peak[(size_t)k]);
        // Where the two fades overlap the lower gain counts; they are not multiplied.
        float g = 1.0f;
        if (fi > 0.0f && tm < fi)
            g = tm / fi;
        if (fo > 0.0f && tm > dur - fo)
            g = std::min(g, (dur - tm) / fo);
        // At least 2% stays visible so that silence reads as a line, and a full peak reaches 0.44
        // of the height each way, leaving a margin above and below.
        const float amp = std::max(0.02f, std::isnan(v * g) ? 0.0f : v * g) * 0.44f * h;
        const float xm = (float)px + 0.5f;
        s_wfPkT[2 * pts] = xm, s_wfPkT[2 * pts + 1] = cy - amp;
        s_wfPkB[2 * pts] = xm, s_wfPkB[2 * pts + 1] = cy + amp;
        dl->AddRectFilled(ImVec2((float)px, cy - amp), ImVec2((float)px + 1.0f, cy + amp), fill);
        pts++;
    }
    if (pts >= 2) {
        dl->AddPolyline((const ImVec2*)s_wfPkT, pts, line, 0, 0.8f);
        dl->AddPolyline((const ImVec2*)s_wfPkB, pts, line, 0, 0.8f);
    }
}

// The fade handles of a clip block, faint unless its event is selected.
void TrkClipFades(ImDrawList* dl, const ResultBlock& b, ImVec2 bmin, ImVec2 bmax, float x0, float x1, bool selected)
{
    const float k = selected ? 1.0f : 0.5f;
    // Measured over the unclipped edges, so a fade keeps its length while the block is partly
    // outside the well.
    const float pxPerSec = b.duration > 0.0f ? (x1 - x0) / b.duration : 0.0f;
    if (b.fadeIn > 0.01f && pxPerSec > 0.0f) {
        const float xe = x0 + b.fadeIn * pxPerSec;
        // Covers the corner above the ramp with the lane's colour, so the block looks cut away. It
        // reaches 1.5 px beyond the block to leave no thin rim of it.
        dl->AddTriangleFilled(ImVec2(x0 - 1.5f, bmin.y - 1.5f), ImVec2(xe, bmin.y), ImVec2(x0 - 1.5f, bmax.y),
                              Col::WithAlpha(Col::Lane, (int)(150 * k)));
        dl->AddLine(ImVec2(x0, bmax.y), ImVec2(xe, bmin.y), TrkWhite((int)(80 * k)));
        dl->AddLine(ImVec2(xe, bmin.y), ImVec2(xe, bmax.y), TrkWhite((int)(200 * k)));
    }
    if (b.fadeOut > 0.01f && pxPerSec > 0.0f) {
        const float xs = x1 - b.fadeOut * pxPerSec;
        dl->AddTriangleFilled(ImVec2(x1 + 1.5f, bmin.y - 1.5f), ImVec2(x1 + 1.5f, bmax.y), ImVec2(xs, bmin.y),
                              Col::WithAlpha(Col::Lane, (int)(150 * k)));
        dl->AddLine(ImVec2(xs, bmin.y), ImVec2(x1, bmax.y), TrkWhite((int)(80 * k)));
        dl->AddLine(ImVec2(xs, bmin.y), ImVec2(xs, bmax.y), TrkWhite((int)(200 * k)));
    }
}

void TrkSplices(ImDrawList* dl, const CachedAudio& c, bool fillLike, ImVec2 bmin, ImVec2 bmax, float x0, float x1,
                bool muted, bool selected)
{
    // The count and the two arrays are separate values, so the smallest of them bounds the loop.
    const int n = std::min({c.spliceCount, (int)c.spliceAt.size(), (int)c.spliceWidth.size()});
    const float w = x1 - x0;
    if (n <= 0 || bmax.x - bmin.x <= 20.0f || !(w > 0.0f))
        return;
    const float leftFrac = (bmin.x - x0) / w;
    // Skips the splices left of the visible part by binary search. This, and stopping at the right
    // edge below, needs `spliceAt` in ascending order.
    int i = (int)(std::lower_bound(c.spliceAt.begin(), c.spliceAt.begin() + n, leftFrac) - c.spliceAt.begin());
    if (fillLike) {
        // Crosses fade out as they crowd: at 4 px per section they are gone, at 16 px full. 9
        // splices over 100 px make 10 px each, so k = 0.5.
        const float k = std::clamp(((bmax.x - bmin.x) / (float)(n + 1) - 4.0f) / 12.0f, 0.0f, 1.0f);
        if (!(k > 0.0f))
            return;
        const ImU32 col = Col::WithAlpha(Col::Splice, (int)((muted ? 35 : selected ? 170 : 90) * k));
        for (; i < n; i++) {
            const float x = x0 + c.spliceAt[(size_t)i] * w;
            if (x > bmax.x)
                break;
            // The cross is as wide as the splice but never under 6 px in all, so a very short one
            // can still be seen.
            const float half = std::max(3.0f, 0.5f * c.spliceWidth[(size_t)i] * w);
            dl->AddLine(ImVec2(x - half, bmin.y), ImVec2(x + half, bmax.y), col);
            dl->AddLine(ImVec2(x - half, bmax.y), ImVec2(x + half, bmin.y), col);
        }
        return;
    }
    const ImU32 col = Col::WithAlpha(Col::Splice, muted ? 30 : 70);
    for (; i < n; i++) {
        // Other shapes get a hairline on a whole pixel with a small notch at the top, whatever the
        // splice's width.
        const float x = std::floor(x0 + c.spliceAt[(size_t)i] * w);
        if (x > bmax.x)
            break;
        dl->AddRectFilled(ImVec2(x, bmin.y + 1.0f), ImVec2(x + 1.0f, bmax.y - 1.0f), col);
        dl->AddTriangleFilled(ImVec2(x - 2.0f, bmin.y + 1.0f), ImVec2(x + 2.0f, bmin.y + 1.0f),
                              ImVec2(x, bmin.y + 4.0f), col);
    }
}

} // namespace

// [SECTION] drawing

void DrawTrackBlocks(ImDrawList* dl, const TimelineFrame& f, TrackAreaFrame& a, const TrackBlockRows& rows,
                     float frameSeconds)
{
    static int s_frame = 0;
    s_frame++;
    // Cache entries are read only while nothing may append or swap them.
    const bool readable = !ui.busyRunning.load(std::memory_order_relaxed) && !ui.exportRunning;
    // Has to precede the composite overviews and the block loop, which both find their cache
    // entries through this map.
    TrkUpdateCacheMap(readable && f.workUnblocked);
    const bool mapCurrent = readable && mixer.cacheReady.load(std::memory_order_relaxed);

    // The last drawn positions become the glide's start. They are copied before the loop below
    // writes this frame's positions over them.
    if (rows.preview != s_wfPrevPreviewOn) {
        s_wfYFrom = s_wfYPrev;
        s_wfGlideT = 0.0f;
        s_wfPrevPreviewOn = rows.preview;
    }
    if (s_wfGlideT < 1.0f) {
        s_wfGlideT = TrackGlideStep(s_wfGlideT, frameSeconds);
        if (s_wfGlideT < 1.0f) {
            ui.animating = true;
            // Holds the monitor back until the glide is over plus 0.05 s: halfway through, that is
            // 0.14 + 0.05 = 0.19 s from now.
            ui.deliveryMonitorArmAfter = std::max(ui.deliveryMonitorArmAfter, Seams::MonoSeconds() + (1.0 - s_wfGlideT) * 0.28 + 0.05);
        }
    }
    const float ease = TrackGlideEase(s_wfGlideT);
    const bool gliding = s_wfGlideT < 1.0f;

    // The glide has already moved on by now, so a frame that misses the lock does not slow it; it
    // just draws no blocks.
    if (!f.locked)
        return;
    const auto& results = eng.results.View();
    const auto& events = eng.events.View();
    const DeliveryPreviewPlan& plan = g_deliveryTimelinePlan;
    const TrackLayout& tl = rows.preview ? plan.layout : eng.trackLayout;
    const int count = std::min(f.drawnResultCount, (int)results.size());
    const float left = a.innerMin.x, right = a.innerMax.x;
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const bool windowHovered = ImGui::IsWindowHovered();
    const bool menuOpen = ImGui::IsPopupOpen("##wfEventCtx");
    const bool useDecon = !mixer.deconBypass;
    s_selRects.clear();
    if (rows.preview) {
        // The spans are rebuilt each frame, since they also carry the drawn flag and row; the
        // costlier overviews wait for a new stamp or count.
        PrepareCompositeSpans(results, plan.blockComposite, plan.compositeCount, s_compFade);
        const uint64_t stamp = (uint64_t)(uint32_t)g_deliveryMonitorStamp;
        // While the cache is unreadable the old stamp is kept, so the build is made up for in the
        // first readable frame.
        if (readable && (stamp != s_compWfStamp || plan.compositeCount != s_compWfCount)) {
            BuildCompositeOverviews(results, plan.blockComposite, s_compFade, s_wfMapFlat, mixer.blocks, s_compWfPeak,
                                    s_compWfRms);
            s_compWfStamp = stamp;
            s_compWfCount = plan.compositeCount;
        }
    } else if (s_compWfCount >= 0) {
        s_compFade.clear();
        s_compWfPeak.clear();
        s_compWfRms.clear();
        s_compWfStamp = 0;
        s_compWfCount = -1;
    }
    // When the number of results changes, remembered rows are dropped rather than given to other
    // blocks.
    if (s_wfYPrev.size() != results.size())
        s_wfYPrev.assign(results.size(), TrkRowY());
    a.blocks.reserve(64);

    for (int i = 0; i < count; i++) {
        const ResultBlock& b = results[(size_t)i];
        // In the preview a composite's first member stands for it whole;
        // the others fade out with the glide.
        int comp = -1;
        float alpha = 1.0f;
        float t0 = b.startTime, t1 = b.startTime + b.duration;
        if (rows.preview && (size_t)i < plan.blockComposite.size() && plan.blockComposite[(size_t)i] >= 0 &&
            plan.blockComposite[(size_t)i] < (int)s_compFade.size()) {
            const int k = plan.blockComposite[(size_t)i];
            // The first member takes over the whole span: of members at 1..3 s and 2..4 s, the one
            // with the lower index is drawn over 1..4 s.
            if (s_compFade[(size_t)k].first == i) {
                comp = k;
                t0 = s_compFade[(size_t)k].start;
                t1 = s_compFade[(size_t)k].end;
            } else {
                if (!gliding)
                    continue;
                alpha = 1.0f - ease;
            }
        }
        const float x0 = TimeToX(f.view, t0), x1 = TimeToX(f.view, t1);
        // Negated comparisons, so a NaN edge also skips the block.
        if (!(x1 >= left) || !(x0 <= right))
            continue;
        if (b.eventIdx < 0 || b.eventIdx >= (int)events.size())
            continue;
        const SyncEvent& ev = events[(size_t)b.eventIdx];
        const bool muted = b.muted || ev.muted;
        int bus, row;
        if (rows.preview) {
            // The preview leaves out muted blocks and those the plan gives no bus.
            if ((size_t)i >= plan.blockBus.size() || plan.blockBus[(size_t)i] < 0 || muted)
                continue;
            bus = plan.blockBus[(size_t)i];
            row = (size_t)i < plan.blockLane.size() ? plan.blockLane[(size_t)i] : 0;
        } else {
            bus = eng.BusForEvent(ev);
            row = b.groupTrack;
        }
        if (row < 0 || bus < 0 || bus >= TrackLayout::kMaxBuses || !rows.slotDrawn[bus])
            continue;
        const float target = rows.slotTop[bus] + (float)row * rows.rowPitch + 2.0f;
        float y = target;
        // Moves from the old row to the new by the eased share: from 100 to 200 at ease 0.156
        // gives 115.6. The uid must match, as the index may now belong to another block.
        if (gliding && (size_t)i < s_wfYFrom.size() && s_wfYFrom[(size_t)i].uid == b.uid)
            y = s_wfYFrom[(size_t)i].y + (target - s_wfYFrom[(size_t)i].y) * ease;
        // Stored before the vertical test below, so a block above or below the well still has a
        // start for the next glide.
        s_wfYPrev[(size_t)i] = TrkRowY{b.uid, y};
        if (y > a.innerMax.y || y + rows.rowHeight < a.innerMin.y)
            continue;

        int e = -1;
        if (readable && (size_t)i < s_wfMapFlat.size()) {
            e = s_wfMapFlat[(size_t)i];
            // A map from an earlier cache state may point past the present entries; such a block
            // counts as having none.
            if (e >= (int)mixer.blocks.size())
                e = -1;
        }
        // The box is clipped to the well's sides and widened to whole pixels, while x0 and x1 keep
        // the true edges for the waveform, fades and splices.
        const ImVec2 bmin(std::floor(std::max(left, x0)), std::floor(y));
        const ImVec2 bmax(std::ceil(std::min(right, x1)), std::floor(y) + rows.rowHeight);
        const TrackBlockLook look = TrackBlockLookOf(b, ev, tl, bus, ui.colorByWeight, ui.buildCastingShown,
                                                     ui.buildCachingShown, e >= 0, mapCurrent, readable,
                                                     bmax.x - bmin.x);
        if (look.body == TrackBlockBody::Hidden)
            continue;
        const bool selected = ui.selectedEvents.count(b.eventIdx) > 0;
        const CachedAudio* c = e >= 0 ? &mixer.blocks[(size_t)e] : nullptr;
        const bool fillLike = TrkIsFillOrBed(ev.shape);

        switch (look.body) {
        case TrackBlockBody::Empty: {
            dl->AddRectFilled(bmin, bmax, Col::WithAlpha(Col::MutedTint, selected ? 150 : 95));
            const ImVec2 ts = ImGui::CalcTextSize("Empty");
            if (bmax.x - bmin.x > ts.x + 12.0f && bmax.y - bmin.y > ts.y + 2.0f) {
                dl->PushClipRect(bmin, bmax, true);
                dl->AddText(ImVec2(bmin.x + 6.0f, std::floor(0.5f * (bmin.y + bmax.y - ts.y))),
                            Col::WithAlpha(Col::TextDim, 220), "Empty");
                dl->PopClipRect();
            }
            break;
        }
        case TrackBlockBody::Building:
            dl->AddRectFilled(bmin, bmax, look.colour);
            break;
        case TrackBlockBody::Solid:
            dl->AddRectFilled(bmin, bmax, Col::WithAlpha(look.colour, muted ? 40 : selected ? 255 : 230));
            break;
        case TrackBlockBody::Clip:
            dl->AddRectFilled(bmin, bmax, Col::WithAlpha(look.colour, muted ? 40 : selected ? 255 : 230));
            dl->PushClipRect(bmin, bmax, true);
            TrkClipBody(dl, b, ev, bmin, bmax, x0, x1, muted, look.colour);
            dl->PopClipRect();
            // Outside the clip rectangle on purpose: the fade triangles reach past the block's
            // edges and would be trimmed.
            if (!muted)
                TrkClipFades(dl, b, bmin, bmax, x0, x1, selected);
            break;
        case TrackBlockBody::Waveform: {
            const float* peaks = nullptr;
            int n = 0;
            uint64_t key = 0;
            // A composite uses its mixed overview if there is one, otherwise the block's own.
            // Fills and beds take the gain-weighted copy with its key; for a composite the key
            // stays 0.
            if (comp >= 0 && s_compWfPeak.size() >= (size_t)(comp + 1) * CachedAudio::kOverviewBuckets) {
                n = CachedAudio::kOverviewBuckets;
                peaks = &s_compWfPeak[(size_t)comp * (size_t)n];
            } else if (c && (int)c->overviewPeak.size() >= CachedAudio::kOverviewBuckets) {
                n = CachedAudio::kOverviewBuckets;
                peaks = fillLike ? AutoWeightedPeaks(*c, useDecon, s_frame, &key) : c->overviewPeak.data();
                // A stamped overview versions itself: no need to hash its
                // bytes every frame.
                if (!fillLike && c->waveformGen > 0)
                    key = ((uint64_t)(uint32_t)c->uid << 32) | (uint32_t)c->waveformGen;
            }
            // In the preview no fades are passed on; those of the composites are drawn after the
            // loop over their full span.
            const bool fades = !rows.preview && b.duration > 0.0f;
            const float w = x1 - x0;
            // The visible part as fractions of the whole block: with x0 = -100, x1 = 300 and the
            // well starting at 0, vs = 100 / 400 = 0.25.
            const float vs = w > 0.01f ? (bmin.x - std::floor(x0)) / w : 0.0f;
            const float ve = w > 0.01f ? (bmax.x - std::floor(x0)) / w : 1.0f;
            DrawWaveform(dl, bmin, ImVec2(bmax.x - bmin.x, bmax.y - bmin.y), look.colour, peaks, n,
                         fades ? TrackFadeFraction(b.fadeIn, b.duration) : 0.0f,
                         fades ? TrackFadeFraction(b.fadeOut, b.duration) : 0.0f, ev.muted, vs, ve, selected, alpha,
                         key);
            break;
        }
        default:
            break;
        }

        if (c && look.body != TrackBlockBody::Building)
            TrkSplices(dl, *c, fillLike, bmin, bmax, x0, x1, muted, selected);

        // The fill chunk a menu or the pointer points at.
        if (fillLike && selected && !b.fillLoop && b.fillChunks.size() > 1 && bmax.x - bmin.x > 20.0f &&
            x1 - x0 > 0.0f) {
            float cs = 0.0f, ce = 0.0f;
            bool found = false;
            // The pointer becomes a fraction of the full block, the unit in which the chunk's
            // start and end come back; a negative result means no chunk there.
            if (!menuOpen && windowHovered && mouse.x >= bmin.x && mouse.x < bmax.x && mouse.y >= bmin.y &&
                mouse.y < bmax.y)
                found = b.FillChunkAt((mouse.x - x0) / (x1 - x0), &cs, &ce) >= 0;
            if (found) {
                const ImVec2 cmin(std::max(bmin.x, x0 + cs * (x1 - x0)), bmin.y);
                const ImVec2 cmax(std::min(bmax.x, x0 + ce * (x1 - x0)), bmax.y);
                dl->AddRectFilled(cmin, cmax, TrkWhite(28));
                dl->AddRect(cmin, cmax, TrkWhite(110));
            }
        }

        // The first drawn member sets the row for the composite's fades. One that is never drawn
        // keeps the flag clear and gets no fades.
        if (comp >= 0 && !s_compFade[(size_t)comp].drawn) {
            s_compFade[(size_t)comp].drawn = true;
            s_compFade[(size_t)comp].rowY = bmin.y;
            s_compFade[(size_t)comp].rowH = bmax.y - bmin.y;
        }
        // The auditioned block has its pulsing outline in place of the selection's, not both.
        const bool audition = i == ui.auditionLayer;
        if (selected && !audition) {
            const ImU32 sc = TrackSelectionColour(look.colour);
            if (!rows.preview) {
                dl->AddRect(bmin, bmax, Col::WithAlpha(sc, 220), 0.0f, 0, 1.5f);
            } else {
                // Follows the fade-out of members that leave with the glide; at an alpha of 3 or
                // less the outline is not queued.
                const int sa = (int)(alpha * 220.0f + 0.5f);
                if (sa > 3)
                    s_selRects.push_back(SelRect{bmin, bmax, Col::WithAlpha(sc, sa)});
            }
        }
        if (audition)
            dl->AddRect(bmin, bmax, Col::WithAlpha(Col::Splice, AuditionPulseAlpha(ImGui::GetTime())), 0.0f, 0, 2.0f);
        if (rows.preview && (size_t)i < plan.notFitted.size() && plan.notFitted[(size_t)i]) {
            dl->AddRectFilled(bmin, bmax, Col::WithAlpha(Col::Warning, 70));
            dl->AddRect(bmin, bmax, Col::WithAlpha(Col::Warning, 230), 0.0f, 0, 2.0f);
        }

        TrackDrawnBlock d;
        d.index = i;
        d.min = bmin;
        d.max = bmax;
        d.colour = look.colour;
        d.body = (int)look.body;
        a.blocks.push_back(d);
    }

    // The composites' own fades, then the queued outlines over everything.
    for (const CompositeSpan& c : s_compFade) {
        if (!c.drawn || !(c.end > c.start))
            continue;
        const float cx0 = TimeToX(f.view, c.start), cx1 = TimeToX(f.view, c.end), w = cx1 - cx0;
        if (w < 3.0f || cx1 < left || cx0 > right)
            continue;
        const float len = c.end - c.start, top = c.rowY, bottom = c.rowY + c.rowH;
        // Each fade ends at the middle at the latest, so the two triangles never cross. For 4 s
        // over 200 px, a 1 s fade is 50 px, while 3 s would be 150 and is cut to 100.
        const float wi = std::min(0.5f * w, c.fadeIn / len * w), wo = std::min(0.5f * w, c.fadeOut / len * w);
        if (wi > 0.75f) {
            dl->AddTriangleFilled(ImVec2(cx0 - 1.5f, top), ImVec2(cx0 + wi, top), ImVec2(cx0 - 1.5f, bottom), Col::Lane);
            dl->AddLine(ImVec2(cx0 + wi, top), ImVec2(cx0 - 1.5f, bottom), TrkWhite(50));
        }
        if (wo > 0.75f) {
            dl->AddTriangleFilled(ImVec2(cx1 - wo, top), ImVec2(cx1 + 1.5f, top), ImVec2(cx1 + 1.5f, bottom), Col::Lane);
            dl->AddLine(ImVec2(cx1 - wo, top), ImVec2(cx1 + 1.5f, bottom), TrkWhite(50));
        }
    }
    // Drawn last, so that neither blocks nor fade triangles hide a selection.
    for (const SelRect& r : s_selRects)
        dl->AddRect(r.min, r.max, r.colour, 0.0f, 0, 1.5f);
}
