// Reading a streamed block: an ordered list of chunks cut from one source and
// joined by equal-power crossfades, optionally played at a varispeed ratio.
// The frame readers run on the audio thread and only ever look at published
// pages; the materialisers run on workers and decode what is missing
// privately.
#include "audio/cache/CachedAudio.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/stream/PageHold.h"

#include "audio/cache/DecodedAudioCache.h"
#include "audio/stream/PagedCache.h"
#include "audio/output/PitchWin.h"
#include "dsp/Lanczos16.h"
#include "dsp/XfGains.h"

#include <algorithm>
#include <cmath>

namespace {

// n frames of silence on the left, and on the right only for a stereo block.
void ZeroedChannels(std::vector<float>& left, std::vector<float>& right, size_t n, bool stereo)
{
    left.assign(n, 0.0f);
    if (stereo)
        right.assign(n, 0.0f);
    else
        right.clear();
}

} // namespace

namespace {

// Plan frames the varispeed kernel reaches on each side at ratio r.
int64_t VariReach(double r) { return (int64_t)std::ceil(std::max(r, 1.0) * Lanczos16::Vari().halfWidth); }

// Plan frames [p0, p1) that output frames [begin, end) read at ratio r.
void VariPlanRange(int64_t begin, int64_t end, double r, int64_t planFrames, int64_t& p0, int64_t& p1)
{
    // Output frame f is centred on plan position f * r, and its taps run from floor(f * r) - w + 1
    // to floor(f * r) + w. If w were 16, output [100, 110) at ratio 1.5 would centre on 150 to 163
    // and need plan frames [135, 180).
    const int64_t w = VariReach(r);
    p0 = std::max<int64_t>(0, (int64_t)((double)begin * r) - w + 1);
    p1 = std::min<int64_t>((int64_t)((double)(end - 1) * r) + w + 1, planFrames);
    // When the output lies past the plan's end, p1 is clipped below p0. Raising it again gives an
    // empty range, so callers can use p1 - p0 as a length.
    p1 = std::max(p1, p0);
}

// The incoming chunk's crossfade position; one expression shared by the
// readers and the materialisers so both give the same bits.
inline void Gains(int64_t j, int32_t x, float& gIn, float& gOut) { XfGains((float)j / (float)x, gIn, gOut); }

// A page source sample on the audio thread: resident pages only.
inline float LiveSample(const Paged::Source& s, int64_t i, int c)
{
    const Paged::Page* p = s.Live((int32_t)(i >> Paged::kPageShift));
    if (!p) {
        // One count per sample, so a stereo frame on a missing page adds two. VFrames counts whole
        // runs on the same scale.
        Paged::Underruns.fetch_add(1, std::memory_order_relaxed);
        return 0.0f;
    }
    // The page is planar: all frames of channel 0 come first, and channel c begins c * kPageFrames
    // floats in.
    return p->data[(size_t)c * Paged::kPageFrames + (size_t)(i & Paged::kPageMask)];
}

// Frames an in-memory read holds in its left channel.
inline int64_t MemFrames(const RawAudioEntry& e) { return std::min<int64_t>(e.frames, (int64_t)e.left.size()); }

// Shared page memo of the materialisers (both channels use one page).
struct Memo {
    // The shared pointer keeps the last page alive between samples, and -1 matches no page index,
    // so a new memo starts empty.
    std::shared_ptr<const Paged::Page> page;
    int index = -1;
};

} // namespace

// Appends without touching chunkStarts. Until VIndex runs again the two sizes differ, and the
// frame readers take that as an unusable plan and give silence.
void CachedAudio::AddFillChunk(int32_t s, int32_t l, int32_t x)
{
    chunks.push_back({s, l, x});
    chunkCount = (int32_t)chunks.size();
}

// The ratio and the kernel built for it are set together. PitchWin::Fill still compares the
// kernel's own ratio with varispeed before using it.
void CachedAudio::SetVarispeed(double ratio)
{
    varispeed = ratio;
    variKernel = Lanczos16::VariKernelFor(ratio);
}

// Gives each chunk its plan position, starting it x frames before the previous one ends. Chunks (l
// 1000, x 0), (l 500, x 100) and (l 300, x 50) start at 0, 900 and 1350, and the plan ends at
// 1650. The searches over chunkStarts need ascending values, so a chunk's x must not exceed the
// length of the chunk before it.
void CachedAudio::VIndex()
{
    chunkStarts.resize(chunks.size());
    int64_t pos = 0;
    for (size_t i = 0; i < chunks.size(); i++) {
        chunkStarts[i] = pos - chunks[i].x;
        pos += (int64_t)chunks[i].l - chunks[i].x;
    }
}

// Position and width share an index in two parallel arrays, so both must be pushed together.
void CachedAudio::AddSplice(float at, float width)
{
    spliceAt.push_back(at);
    spliceWidth.push_back(width);
    spliceCount = (int32_t)spliceAt.size();
}

// Tells whether the readers may fetch channel 1. For an in-memory source the right channel must be
// at least as long as the frames read from the left, because the sample reads index it with no
// bounds check of their own.
bool CachedAudio::SrcStereo() const
{
    if (!stereo)
        return false;
    if (stream)
        return stream->outChannels > 1;
    if (memStream)
        return (int64_t)memStream->right.size() >= MemFrames(*memStream);
    return false;
}

// Reads one plan frame, with k being the last chunk that starts at or before it. The loop moves to
// earlier chunks while the current one has no source frame to offer, and a crossfade calls the
// method again for the chunks beneath it, so stacked fades resolve from the oldest chunk upwards.
void CachedAudio::VChunk(int32_t k, int64_t frame, float& l, float& r) const
{
    l = r = 0.0f;
    const bool two = SrcStereo();
    const Paged::Source* ps = stream.get();
    const RawAudioEntry* ms = ps ? nullptr : memStream.get();
    if (!ps && !ms)
        return;
    const int64_t srcEnd = ps ? ps->frames : MemFrames(*ms);
    auto sample = [&](int64_t i, int c) -> float {
        if (ps)
            return c < ps->outChannels ? LiveSample(*ps, i, c) : 0.0f;
        return c == 0 ? ms->left[(size_t)i] : ms->right[(size_t)i];
    };
    for (; k >= 0; k--) {
        const FillChunk& c = chunks[(size_t)k];
        const int64_t d = frame - chunkStarts[(size_t)k];
        if (d < 0)
            continue;
        // Past the end of this chunk the search stops with silence. In the nested call for a
        // crossfade this means that the incoming chunk fades in from silence when the earlier one
        // has already ended.
        if (d >= c.l)
            return;
        const int64_t i = (int64_t)c.s + d;
        const bool inside = i >= 0 && i < srcEnd;
        if (d < c.x) {
            float pl, pr;
            VChunk(k - 1, frame, pl, pr);
            // With no incoming sample, the earlier chunk passes at full level instead of being
            // faded down. WriteChunk does the same by leaving such frames as they are, so both
            // paths agree.
            if (!inside) {
                l = pl;
                r = pr;
                return;
            }
            float gIn, gOut;
            // With x = 100, offset 25 is at fade position 0.25 and the last faded offset, 99, at
            // 0.99. Offset 100 is already the chunk's body and is copied without gains.
            Gains(d, c.x, gIn, gOut);
            l = sample(i, 0) * gIn + pl * gOut;
            r = two ? sample(i, 1) * gIn + pr * gOut : 0.0f;
            return;
        }
        if (inside) {
            l = sample(i, 0);
            r = two ? sample(i, 1) : 0.0f;
            return;
        }
        // Outside the source: the chunk before may still cover this frame.
    }
}

namespace {

// Moves `cursor` to the last chunk starting at or before `frame`: a binary
// search after a jump back, a few steps while playing forward.
inline void Seek(const std::vector<int64_t>& starts, int64_t frame, int32_t& cursor)
{
    const int32_t n = (int32_t)starts.size();
    // The cursor is only a hint, so a stale or out-of-range value is repaired here. For starts 0,
    // 900, 1350 and frame 1000, upper_bound returns index 2 and the cursor becomes 1. A frame
    // before the first start yields 0, which the callers then see as a negative offset.
    if (cursor < 0 || cursor >= n || frame < starts[(size_t)cursor]) {
        auto it = std::upper_bound(starts.begin(), starts.end(), frame);
        cursor = std::max<int32_t>(0, (int32_t)(it - starts.begin()) - 1);
    }
    while (cursor + 1 < n && starts[(size_t)cursor + 1] <= frame)
        cursor++;
}

} // namespace

// Plays one frame, or silence when it is outside the plan or the index does not match the chunks.
// The cursor is the caller's and should be kept between calls, so that forward playback finds its
// chunk in a few steps.
void CachedAudio::VFrame(int32_t frame, float& l, float& r, int32_t& cursor) const
{
    l = r = 0.0f;
    if ((!stream && !memStream) || chunks.empty() || frame < 0 || chunkStarts.size() != chunks.size() ||
        frame >= planFrames)
        return;
    Seek(chunkStarts, frame, cursor);
    VChunk(cursor, frame, l, r);
}

// Gives the same samples as calling VFrame for each frame, but copies a chunk's body in runs. Both
// outputs are written for the full count, with zeros outside the plan, so the caller need not
// clear them. A mono source gets zeros on the right.
void CachedAudio::VFrames(int64_t first, int32_t count, float* l, float* r, int32_t& cursor) const
{
    const Paged::Source* ps = stream.get();
    const RawAudioEntry* ms = ps ? nullptr : memStream.get();
    if ((!ps && !ms) || chunks.empty() || chunkStarts.size() != chunks.size()) {
        std::fill(l, l + count, 0.0f);
        std::fill(r, r + count, 0.0f);
        return;
    }
    const bool two = SrcStereo();
    const int64_t srcEnd = ps ? ps->frames : MemFrames(*ms);
    const int32_t n = (int32_t)chunks.size();
    const int64_t end = first + count;
    for (int64_t f = first; f < end;) {
        float* dl = l + (f - first);
        float* dr = r + (f - first);
        if (f < 0 || f >= planFrames) {
            *dl = *dr = 0.0f;
            f++;
            continue;
        }
        Seek(chunkStarts, f, cursor);
        const FillChunk& c = chunks[(size_t)cursor];
        const int64_t d = f - chunkStarts[(size_t)cursor];
        const int64_t i = (int64_t)c.s + d;
        if (d < c.x || d >= c.l || i < 0 || i >= srcEnd) {
            // Crossfades, gaps and reads outside the source: frame by frame.
            VFrame((int32_t)f, *dl, *dr, cursor);
            f++;
            continue;
        }
        // The rest of this chunk's body: until it ends, the next chunk
        // begins, the source or the plan ends, or (paged) the page ends.
        int64_t run = std::min({end - f, (int64_t)c.l - d, srcEnd - i, (int64_t)planFrames - f});
        // Once the next chunk starts it takes over from this one, even if this one is longer, so
        // the run has to stop there and let Seek advance.
        if (cursor + 1 < n)
            run = std::min(run, chunkStarts[(size_t)cursor + 1] - f);
        if (ps) {
            // Pages are separate allocations to this reader, so a run may not cross into the next
            // one. The expression is the number of frames left in i's page, and it is at least 1,
            // which keeps the loop moving.
            run = std::min(run, (((i >> Paged::kPageShift) + 1) << Paged::kPageShift) - i);
            const Paged::Page* p = ps->Live((int32_t)(i >> Paged::kPageShift));
            if (!p) {
                Paged::Underruns.fetch_add((uint64_t)(run * (two ? 2 : 1)), std::memory_order_relaxed);
                std::fill(dl, dl + run, 0.0f);
                std::fill(dr, dr + run, 0.0f);
            } else {
                const float* from = p->data + (size_t)(i & Paged::kPageMask);
                std::copy(from, from + run, dl);
                if (two)
                    std::copy(from + Paged::kPageFrames, from + Paged::kPageFrames + run, dr);
                else
                    std::fill(dr, dr + run, 0.0f);
            }
        } else {
            std::copy(ms->left.begin() + i, ms->left.begin() + i + run, dl);
            if (two)
                std::copy(ms->right.begin() + i, ms->right.begin() + i + run, dr);
            else
                std::fill(dr, dr + run, 0.0f);
        }
        f += run;
    }
}

// Lends pointers into the source instead of copying. This works when the span lies in one chunk's
// body, past its fade and before the next chunk's start, and inside one page if the source is
// paged. On failure l, r and cursor keep their values, which PitchWin::Fill relies on.
bool CachedAudio::VSpan(int64_t first, int32_t count, const float*& l, const float*& r, int32_t& cursor) const
{
    const Paged::Source* ps = stream.get();
    const RawAudioEntry* ms = ps ? nullptr : memStream.get();
    if ((!ps && !ms) || chunks.empty() || chunkStarts.size() != chunks.size() || count < 1 || first < 0 ||
        first + count > planFrames)
        return false;
    // VFrames' first run, and only when it covers the whole span.
    int32_t at = cursor;
    // Seeks on a copy, so that a refused span leaves the caller's cursor where it was.
    Seek(chunkStarts, first, at);
    const FillChunk& c = chunks[(size_t)at];
    const int64_t d = first - chunkStarts[(size_t)at];
    const int64_t i = (int64_t)c.s + d;
    const int64_t srcEnd = ps ? ps->frames : MemFrames(*ms);
    if (d < c.x || d + count > c.l || i < 0 || i + count > srcEnd)
        return false;
    if (at + 1 < (int32_t)chunks.size() && chunkStarts[(size_t)at + 1] < first + count)
        return false;
    const bool two = SrcStereo();
    if (ps) {
        // The first and last frame must share a page. With pages of 4096 frames, for example, a
        // span of 200 from source frame 4000 ends at 4199 on the next page and is refused.
        if ((i >> Paged::kPageShift) != ((i + count - 1) >> Paged::kPageShift))
            return false;
        const Paged::Page* p = ps->Live((int32_t)(i >> Paged::kPageShift));
        // A missing page is not counted as an underrun here, since the caller's fallback to
        // VFrames counts it.
        if (!p)
            return false;
        l = p->data + (size_t)(i & Paged::kPageMask);
        // For a mono source r repeats the left channel, whereas VFrames writes zeros there. A
        // caller that accepts either result must ask SrcStereo before using r.
        r = two ? l + Paged::kPageFrames : l;
    } else {
        l = ms->left.data() + i;
        r = two ? ms->right.data() + i : l;
    }
    cursor = at;
    return true;
}

// The walk of VChunk for a single channel of the native source, with the same rules for fades,
// gaps and frames outside the source. The channel must already be in range; VNative checks that.
float CachedAudio::VChunkCh(int32_t k, int64_t frame, int32_t channel) const
{
    const Paged::Source* ps = nativeStream.get();
    const NativeAudioEntry* ms = ps ? nullptr : memNative.get();
    if (!ps && !ms)
        return 0.0f;
    // The first channel sets the length for all of them. A shorter channel reads 0 past its own
    // end through the check in the lambda below.
    const int64_t srcEnd = ps ? ps->frames : (ms->channels.empty() ? 0 : (int64_t)ms->channels[0].size());
    auto sample = [&](int64_t i) -> float {
        if (ps)
            return LiveSample(*ps, i, channel);
        const std::vector<float>& ch = ms->channels[(size_t)channel];
        return i < (int64_t)ch.size() ? ch[(size_t)i] : 0.0f;
    };
    for (; k >= 0; k--) {
        const FillChunk& c = chunks[(size_t)k];
        const int64_t d = frame - chunkStarts[(size_t)k];
        if (d < 0)
            continue;
        if (d >= c.l)
            return 0.0f;
        const int64_t i = (int64_t)c.s + d;
        const bool inside = i >= 0 && i < srcEnd;
        if (d < c.x) {
            const float prev = VChunkCh(k - 1, frame, channel);
            if (!inside)
                return prev;
            float gIn, gOut;
            Gains(d, c.x, gIn, gOut);
            return sample(i) * gIn + prev * gOut;
        }
        if (inside)
            return sample(i);
    }
    return 0.0f;
}

// Uses the same chunks and start positions as the stereo readers, so the cursor means the same
// here. With neither native source set, count stays 0 and the channel test rejects the call.
float CachedAudio::VNative(int32_t channel, int32_t frame, int32_t& cursor) const
{
    int32_t count = 0;
    if (nativeStream)
        count = nativeStream->outChannels;
    else if (memNative)
        count = (int32_t)memNative->channels.size();
    if (channel < 0 || channel >= count || chunks.empty() || chunkStarts.size() != chunks.size() || frame < 0 ||
        frame >= planFrames)
        return 0.0f;
    Seek(chunkStarts, frame, cursor);
    return VChunkCh(cursor, frame, channel);
}

// Checks that the pages behind plan frames [begin, end) are resident, without loading them. It
// returns true where there is nothing to wait for: no paged source, an unusable index, or a range
// outside the plan.
bool CachedAudio::StreamPagesReady(int64_t begin, int64_t end, bool native) const
{
    const Paged::Source* s = native ? nativeStream.get() : stream.get();
    if (!s || chunks.empty() || chunkStarts.size() != chunks.size())
        return true;
    const int64_t b = std::max<int64_t>(begin, 0), e = std::min<int64_t>(end, planFrames);
    if (b >= e)
        return true;
    if (!s->opened)
        return false;
    auto it = std::upper_bound(chunkStarts.begin(), chunkStarts.end(), b);
    size_t k = (size_t)std::max<ptrdiff_t>(0, (it - chunkStarts.begin()) - 2); // one earlier for the crossfade tail
    for (; k < chunks.size() && chunkStarts[k] < e; k++) {
        const int64_t cs = chunkStarts[k];
        // The part of the chunk inside the range. A chunk at 900 with length 500, asked for [1000,
        // 1200), gives offsets 100 to 299 from its source start.
        const int64_t lo = std::max(cs, b), hi = std::min(cs + chunks[k].l, e);
        if (lo >= hi)
            continue;
        // Offsets outside the source are clamped to its first or last frame, so page numbers stay
        // valid. A chunk wholly outside still asks for the edge page.
        const int64_t s0 = std::clamp<int64_t>(chunks[k].s + (lo - cs), 0, s->frames - 1);
        const int64_t s1 = std::clamp<int64_t>(chunks[k].s + (hi - 1 - cs), 0, s->frames - 1);
        for (int64_t p = s0 >> Paged::kPageShift; p <= (s1 >> Paged::kPageShift); p++)
            if (!s->Live((int32_t)p))
                return false;
    }
    return true;
}

// Takes played frames, which equal plan frames only at ratio 1. At other ratios the range is
// widened to the frames the kernel reads, because a missing page under an outer tap would also be
// heard.
bool CachedAudio::PlayPagesReady(int64_t begin, int64_t end, bool native) const
{
    if (varispeed == 1.0)
        return StreamPagesReady(begin, end, native);
    const int64_t b = std::max<int64_t>(begin, 0), e = std::min<int64_t>(end, playFrames);
    if (b >= e)
        return true;
    int64_t p0, p1;
    VariPlanRange(b, e, varispeed, planFrames, p0, p1);
    return StreamPagesReady(p0, p1, native);
}

namespace {

// Chunk k's frames within output [lo, hi): source frame s + j at output
// chunkStart + j - base, faded in over its first x frames.
template <class Get>
void WriteChunk(const CachedAudio::FillChunk& c, int64_t chunkStart, int64_t base, int64_t lo, int64_t hi,
                int64_t srcFrames, bool withRight, float* left, float* right, Get&& get)
{
    // Mixes into what earlier chunks left in the buffer, so chunks must be written in plan order
    // over a zeroed buffer. That order gives the result VChunk reaches by recursion.
    const int64_t j0 = std::max<int64_t>(0, lo - chunkStart), j1 = std::min<int64_t>(c.l, hi - chunkStart);
    for (int64_t j = j0; j < j1; j++) {
        const int64_t i = (int64_t)c.s + j;
        if (i < 0 || i >= srcFrames)
            continue;
        // base is the plan frame held at index 0. With chunkStart 900 and base 1000, offset 100
        // lands at index 0, and the bound j0 keeps smaller offsets out.
        const size_t o = (size_t)(chunkStart + j - base);
        const float l = get(i, 0);
        const float r = withRight ? get(i, 1) : 0.0f;
        if (j < c.x) {
            float gIn, gOut;
            Gains(j, c.x, gIn, gOut);
            left[o] = l * gIn + left[o] * gOut;
            if (withRight)
                right[o] = r * gIn + right[o] * gOut;
        } else {
            // Past the fade the chunk overwrites the buffer, which drops whatever a longer earlier
            // chunk had written there.
            left[o] = l;
            if (withRight)
                right[o] = r;
        }
    }
}

} // namespace

void CachedAudio::MaterializePlanInto(std::vector<float>& outL, std::vector<float>& outR, int32_t maxFrames) const
{
    const int32_t n = std::max(0, std::min(planFrames, maxFrames));
    ZeroedChannels(outL, outR, (size_t)n, stereo);
    if (n == 0)
        return;
    if (stream) {
        // Chunks replayed in order from the positions their lengths give.
        const bool withRight = stereo && stream->outChannels > 1;
        // A stream may carry its own cache; otherwise the process-wide one is used. AtSync takes
        // the memo by reference, so neighbouring samples can share a page.
        Paged::Cache& cache = stream->cache ? *stream->cache : Paged::Cache::Get();
        Memo memo;
        auto get = [&](int64_t i, int c) { return cache.AtSync(stream, c, i, memo.page, memo.index); };
        // b is the end of the plan so far and follows the same sums as VIndex. This branch
        // therefore works without chunkStarts, while the in-memory branch below goes through
        // VFrame and is silent until the plan is indexed.
        int64_t b = 0;
        for (const FillChunk& c : chunks) {
            const int64_t at = b - c.x;
            if (at >= n)
                break;
            WriteChunk(c, at, 0, 0, n, stream->frames, withRight, outL.data(), withRight ? outR.data() : nullptr, get);
            b += (int64_t)c.l - c.x;
        }
        return;
    }
    int32_t cursor = 0;
    float l, r;
    for (int32_t f = 0; f < n; f++) {
        VFrame(f, l, r, cursor);
        outL[(size_t)f] = l;
        if (stereo)
            outR[(size_t)f] = r;
    }
}

// Renders from played frame 0, limited by maxFrames. At ratio 1 the plan is the result; otherwise
// the plan is first rendered up to the last frame the kernel reaches and then resampled.
void CachedAudio::MaterializeInto(std::vector<float>& outL, std::vector<float>& outR, int32_t maxFrames) const
{
    if (varispeed == 1.0) {
        MaterializePlanInto(outL, outR, maxFrames);
        return;
    }
    const int32_t n = std::max(0, std::min(playFrames, maxFrames));
    ZeroedChannels(outL, outR, (size_t)n, stereo);
    if (n == 0)
        return;
    int64_t p0, p1;
    VariPlanRange(0, n, varispeed, planFrames, p0, p1);
    std::vector<float> sl, sr;
    MaterializePlanInto(sl, sr, (int32_t)p1);
    const bool two = stereo && sr.size() == sl.size();
    Lanczos16::VariOut(varispeed, (int64_t)sl.size(), sl.data(), two ? sr.data() : nullptr, 0, (int64_t)sl.size(), 0,
                       n, outL.data(), stereo ? outR.data() : nullptr);
}

// Fills exactly count frames, with index 0 standing for plan frame first. Parts before frame 0 or
// past the plan stay zero, and outR may be null when no right channel is wanted.
void CachedAudio::MaterializePlanRange(float* outL, float* outR, int64_t first, int32_t count) const
{
    if (count < 1)
        return;
    std::fill(outL, outL + count, 0.0f);
    if (outR)
        std::fill(outR, outR + count, 0.0f);
    const int64_t lo = std::max<int64_t>(first, 0), hi = std::min<int64_t>(first + count, planFrames);
    if (lo >= hi)
        return;
    if (stream) {
        if (chunks.empty() || chunkStarts.size() != chunks.size())
            return;
        const bool withRight = outR && stream->outChannels > 1;
        Paged::Cache& cache = stream->cache ? *stream->cache : Paged::Cache::Get();
        Memo memo;
        auto get = [&](int64_t i, int c) { return cache.AtSync(stream, c, i, memo.page, memo.index); };
        // The last chunk starting at or before lo, then back while lo is
        // still inside the chunk before (its tail under a crossfade).
        auto it = std::upper_bound(chunkStarts.begin(), chunkStarts.end(), lo);
        size_t k = (size_t)std::max<ptrdiff_t>(0, (it - chunkStarts.begin()) - 1);
        // With starts 0, 900, 1350 and a first chunk of length 1000, lo = 950 finds chunk 1, but
        // chunk 0 still sounds until 1000, so k steps back to 0. Without this the fade would mix
        // with zeros.
        while (k > 0 && lo < chunkStarts[k - 1] + chunks[k - 1].l)
            k--;
        for (; k < chunks.size() && chunkStarts[k] < hi; k++)
            WriteChunk(chunks[k], chunkStarts[k], first, lo, hi, stream->frames, withRight, outL,
                       withRight ? outR : nullptr, get);
        return;
    }
    int32_t cursor = 0;
    float l, r;
    for (int64_t f = lo; f < hi; f++) {
        VFrame((int32_t)f, l, r, cursor);
        outL[f - first] = l;
        if (outR)
            outR[f - first] = r;
    }
}

// Like MaterializePlanRange but in played frames. The scratch vectors hold the plan frames under
// the kernel and belong to the caller, so repeated calls can reuse their storage. They are left
// untouched at ratio 1.
void CachedAudio::MaterializeRange(float* outL, float* outR, int64_t first, int32_t count,
                                   std::vector<float>& scratchL, std::vector<float>& scratchR) const
{
    if (count < 1)
        return;
    if (varispeed == 1.0) {
        MaterializePlanRange(outL, outR, first, count);
        return;
    }
    std::fill(outL, outL + count, 0.0f);
    if (outR)
        std::fill(outR, outR + count, 0.0f);
    const int64_t lo = std::max<int64_t>(first, 0), hi = std::min<int64_t>(first + count, playFrames);
    if (lo >= hi)
        return;
    int64_t p0, p1;
    VariPlanRange(lo, hi, varispeed, planFrames, p0, p1);
    if (p0 >= p1)
        return;
    scratchL.resize((size_t)(p1 - p0));
    if (outR)
        scratchR.resize((size_t)(p1 - p0));
    MaterializePlanRange(scratchL.data(), outR ? scratchR.data() : nullptr, p0, (int32_t)(p1 - p0));
    // The scratch starts at plan frame p0, so p0 goes along to place it. The output is shifted by
    // lo - first: with first = -10, lo is 0 and writing starts at index 10, after ten zeros.
    Lanczos16::VariOut(varispeed, planFrames, scratchL.data(), outR ? scratchR.data() : nullptr, p0, p1 - p0, lo, hi,
                       outL + (lo - first), outR ? outR + (lo - first) : nullptr);
}

// [SECTION] pitched window of the render

void AudioMixerState::PitchWin::Fill(const CachedAudio& b, int64_t frame, int frames, int32_t& cursor)
{
    // The window is recorded as empty first, so every early return below leaves count at 0. count
    // is set again at the end, once the output is written.
    block = &b;
    start = frame;
    count = 0;
    const double r = b.varispeed;
    // Written as a negated range test so that a NaN ratio is refused too.
    if (frame < 0 || frame >= b.playFrames || !(r > 0.0 && r <= 4.0))
        return;
    // Requests under 3 become 2 and large ones are cut to kMaxOut. Near the end of the block the
    // next line can still shorten the window to a single frame.
    frames = frames < 3 ? 2 : std::min(frames, kMaxOut);
    const int64_t e = std::min<int64_t>(frame + frames, b.playFrames);
    int64_t p0, p1;
    VariPlanRange(frame, e, r, b.planFrames, p0, p1);
    if (p1 - p0 > kMaxSrc)
        return;
    // Read in place where the frames lie in one run, else copied.
    const float* sl = srcL.get();
    const float* sr = srcR.get();
    // If VSpan refuses, sl and sr still point at the scratch buffers, which VFrames then fills.
    // Either way they hold plan frames from p0 on.
    if (!b.VSpan(p0, (int32_t)(p1 - p0), sl, sr, cursor))
        b.VFrames(p0, (int32_t)(p1 - p0), srcL.get(), srcR.get(), cursor);
    // A mono plan's right channel reads 0: skip its taps.
    const float* right = b.SrcStereo() ? sr : nullptr;
    const Lanczos16::VariKernel* k = b.variKernel.get();
    // The prepared kernel fits one exact ratio. If it is absent or was built for another, VariOut
    // does the work from the ratio itself.
    if (k && k->ratio == r)
        k->Run(b.planFrames, sl, right, p0, p1 - p0, frame, e, outL.get(), outR.get());
    else
        Lanczos16::VariOut(r, b.planFrames, sl, right, p0, p1 - p0, frame, e, outL.get(), outR.get());
    count = (int32_t)(e - frame);
}

// [SECTION] windows of a plan for workers (analysis, pitch, going live)

long long AudioMixerState::PlanSourceFrames(const CachedAudio& b)
{
    if (b.stream)
        return b.stream->frames;
    if (b.memStream)
        return MemFrames(*b.memStream);
    return 0;
}

// Renders plan frames [begin, end) with pages taken from the caller's hold instead of the live
// table. Chunks are laid down in order as in WriteChunk: fades mix with the buffer and bodies
// replace it. sourceFrames can shorten the readable source but not extend it.
void AudioMixerState::ReplayWindow(const CachedAudio& b, PageHold& hold, long long sourceFrames, bool stereo,
                                   long long begin, long long end, std::vector<float>& left,
                                   std::vector<float>& right)
{
    const int64_t n = std::max<int64_t>(0, end - begin);
    ZeroedChannels(left, right, (size_t)n, stereo);
    const Paged::Source* ps = b.stream.get();
    const RawAudioEntry* ms = ps ? nullptr : b.memStream.get();
    if (n == 0 || (!ps && !ms) || b.chunks.empty() || b.chunkStarts.size() != b.chunks.size())
        return;
    // A mono source leaves the right channel silent, as the audio thread plays it.
    const bool two = stereo && (ps ? ps->outChannels > 1 : (int64_t)ms->right.size() >= sourceFrames);
    const int64_t srcEnd = ps ? std::min<int64_t>(sourceFrames, ps->frames)
                              : std::min<int64_t>(sourceFrames, MemFrames(*ms));
    float* outL = left.data();
    float* outR = two ? right.data() : nullptr;
    auto sample = [&](int64_t i, int c) -> float {
        if (!ps)
            return c == 0 ? ms->left[(size_t)i] : ms->right[(size_t)i];
        const Paged::Page* p = hold.Get((int32_t)(i >> Paged::kPageShift));
        // A page the hold cannot give reads as 0, yet its fade gain is still applied to the
        // earlier chunk.
        return p && c < p->channels ? p->Channel(c)[(size_t)(i & Paged::kPageMask)] : 0.0f;
    };

    const std::vector<int64_t>& starts = b.chunkStarts;
    size_t k = 0;
    if (starts.size() >= 2) {
        auto it = std::upper_bound(starts.begin(), starts.end(), (int64_t)begin);
        k = (size_t)std::max<ptrdiff_t>(0, (it - starts.begin()) - 1);
    }
    // Two chunks earlier, so crossfades that reach into the window are mixed.
    k = k >= 2 ? k - 2 : 0;
    for (; k < b.chunks.size() && starts[k] < end; k++) {
        const CachedAudio::FillChunk& c = b.chunks[k];
        const int64_t cs = starts[k];
        if (begin >= cs + c.l)
            continue;
        // Offsets within the chunk that fall in the window. A chunk at 900 of length 500 and the
        // window [1000, 1200) give j0 = 100 and j1 = 300.
        const int64_t j0 = std::max<int64_t>(0, begin - cs);
        const int64_t j1 = std::min<int64_t>(c.l, end - cs);
        // The end of the fade, cut to the window. A negative x counts as no fade.
        const int64_t jx = std::min<int64_t>(std::max<int32_t>(c.x, 0), j1);
        for (int64_t j = j0; j < jx; j++) {
            const int64_t i = (int64_t)c.s + j;
            if (i < 0 || i >= srcEnd)
                continue;
            const size_t o = (size_t)(cs + j - begin);
            float gIn, gOut;
            Gains(j, c.x, gIn, gOut);
            outL[o] = sample(i, 0) * gIn + outL[o] * gOut;
            if (outR)
                outR[o] = sample(i, 1) * gIn + outR[o] * gOut;
        }
        // The rest replaces what is there, one page run at a time.
        int64_t j = std::max(j0, jx);
        while (j < j1) {
            const int64_t i = (int64_t)c.s + j;
            if (i < 0) {
                // Jumps to the offset that reads source frame 0. With s = -30 and j = 10, i is -20
                // and j becomes 30. The skipped frames keep what earlier chunks wrote.
                j = std::min<int64_t>(j1, j - i);
                continue;
            }
            // Source positions only grow with j, so the rest of this chunk has nothing to write
            // and earlier audio stays in place.
            if (i >= srcEnd)
                break;
            const int64_t pageEnd = ((i >> Paged::kPageShift) + 1) << Paged::kPageShift;
            const int64_t run = std::min({j1 - j, pageEnd - i, srcEnd - i});
            const size_t o = (size_t)(cs + j - begin);
            if (ps) {
                const Paged::Page* p = hold.Get((int32_t)(i >> Paged::kPageShift));
                const size_t at = (size_t)(i & Paged::kPageMask);
                // A missing page is written as zeros rather than skipped, so an earlier chunk does
                // not show through the body.
                for (int ch = 0; ch < (outR ? 2 : 1); ch++) {
                    float* dst = (ch == 0 ? outL : outR) + o;
                    if (p && ch < p->channels)
                        std::copy(p->Channel(ch) + at, p->Channel(ch) + at + run, dst);
                    else
                        std::fill(dst, dst + run, 0.0f);
                }
            } else {
                std::copy(ms->left.begin() + i, ms->left.begin() + i + run, outL + o);
                if (outR)
                    std::copy(ms->right.begin() + i, ms->right.begin() + i + run, outR + o);
            }
            j += run;
        }
    }
}

// Like ReplayWindow but in played frames, resampling when the ratio is not 1. Both scratch vectors
// are resized by the inner ReplayWindow call.
void AudioMixerState::PlayedWindow(const CachedAudio& b, PageHold& hold, long long sourceFrames, bool stereo,
                                   long long begin, long long end, std::vector<float>& left,
                                   std::vector<float>& right, std::vector<float>& scratchLeft,
                                   std::vector<float>& scratchRight)
{
    if (b.varispeed == 1.0) {
        ReplayWindow(b, hold, sourceFrames, stereo, begin, end, left, right);
        return;
    }
    const int64_t n = std::max<int64_t>(0, end - begin);
    ZeroedChannels(left, right, (size_t)n, stereo);
    // Must come before VariPlanRange, which takes end - 1 as the last frame and so needs a range
    // that is not empty.
    if (n == 0)
        return;
    int64_t p0, p1;
    VariPlanRange(begin, end, b.varispeed, b.planFrames, p0, p1);
    if (p0 >= p1)
        return;
    // The scratch covers plan frames [p0, p1), already clipped to the plan, and p0 is passed on
    // below so the kernel can line them up with the output.
    ReplayWindow(b, hold, sourceFrames, stereo, p0, p1, scratchLeft, scratchRight);
    Lanczos16::VariOut(b.varispeed, b.planFrames, scratchLeft.data(), stereo ? scratchRight.data() : nullptr, p0,
                       p1 - p0, begin, end, left.data(), stereo ? right.data() : nullptr);
}
