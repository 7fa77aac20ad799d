#include "audio/cache/BlockIndex.h"

#include <algorithm>
#include <cmath>

BlockIndex::Span BlockIndex::SpanOf(float start, float nominalStart, float duration, bool live)
{
    Span s;
    const double a = (double)start, c = (double)nominalStart, L = (double)duration;
    // A negative length reaches back from the start; both ends count.
    s.lo = std::min(std::min(a, a + L), std::min(c, c + L));
    s.hi = std::max(std::max(a, a + L), std::max(c, c + L));
    s.always = live || !std::isfinite(s.lo) || !std::isfinite(s.hi);
    return s;
}

int32_t BlockIndex::BucketOf(double t) const
{
    // Never decreasing in t, so a span that overlaps a buffer shares a
    // bucket with it whatever the rounding.
    const double v = std::floor((t - origin) * invWidth);
    if (!(v >= 0.0))
        return 0;
    if (v >= (double)(buckets - 1))
        return buckets - 1;
    return (int32_t)v;
}

std::unique_ptr<BlockIndex> BlockIndex::Build(const std::vector<Span>& spans)
{
    auto x = std::make_unique<BlockIndex>();
    const size_t n = spans.size();
    x->count = (int32_t)n;
    x->first.assign(n, -1);
    x->last.assign(n, -1);
    x->isMoved.assign(n, 0);
    x->moved.reserve((size_t)kMovedCapacity);

    double lo = 0.0, hi = 0.0, lengths = 0.0;
    size_t placed = 0;
    for (size_t i = 0; i < n; i++) {
        const Span& s = spans[i];
        if (s.always) {
            x->always.push_back((int32_t)i);
            continue;
        }
        lo = placed ? std::min(lo, s.lo) : s.lo;
        hi = placed ? std::max(hi, s.hi) : s.hi;
        lengths += s.hi - s.lo;
        placed++;
    }
    // Wide enough that the entries stay within a few per block and the
    // buckets within a few per block over the session's length.
    double width = kMinWidth;
    if (placed) {
        width = std::max(width, lengths / (3.0 * (double)placed));
        width = std::max(width, (hi - lo) / (4.0 * (double)placed + 1024.0));
    }
    if (!std::isfinite(width) || !(width > 0.0))
        width = kMinWidth;
    x->origin = placed ? lo : 0.0;
    x->invWidth = 1.0 / width;
    const double spanBuckets = placed ? std::floor((hi - lo) * x->invWidth) + 1.0 : 1.0;
    x->buckets = (int32_t)std::clamp(spanBuckets, 1.0, 4.0 * (double)placed + 1025.0);

    std::vector<int32_t> sizes((size_t)x->buckets, 0);
    int32_t* sz = sizes.data();
    for (size_t i = 0; i < n; i++) {
        const Span& s = spans[i];
        if (s.always)
            continue;
        const int32_t a = x->BucketOf(s.lo), z = x->BucketOf(s.hi);
        x->first[i] = a;
        x->last[i] = z;
        for (int32_t k = a; k <= z; k++)
            sz[k]++;
    }
    x->offsets.assign((size_t)x->buckets + 1, 0);
    for (int32_t k = 0; k < x->buckets; k++) {
        x->offsets[(size_t)k + 1] = x->offsets[(size_t)k] + sizes[(size_t)k];
        x->widest = std::max(x->widest, sizes[(size_t)k]);
    }
    x->entries.resize((size_t)x->offsets.back());
    // Filled in block order, so each bucket's entries come out ascending.
    std::vector<int32_t> fill(x->offsets.begin(), x->offsets.end() - 1);
    int32_t* at = fill.data();
    int32_t* out = x->entries.data();
    for (size_t i = 0; i < n; i++) {
        const int32_t a = x->first[i], z = x->last[i];
        for (int32_t k = a; k >= 0 && k <= z; k++)
            out[at[k]++] = (int32_t)i;
    }

    x->scratch.resize((size_t)kMaxBuckets * (size_t)x->widest + x->always.size() + (size_t)kMovedCapacity +
                      (size_t)kTailCapacity);
    return x;
}

bool BlockIndex::Covers(int32_t i, const Span& span) const
{
    if (i < 0 || i >= count || first[(size_t)i] < 0 || isMoved[(size_t)i])
        return true; // appended since, always visited, or noted
    return !span.always && BucketOf(span.lo) >= first[(size_t)i] && BucketOf(span.hi) <= last[(size_t)i];
}

bool BlockIndex::NoteMoved(int32_t i, const Span& span)
{
    if (Covers(i, span))
        return true;
    if ((int32_t)moved.size() >= kMovedCapacity)
        return false;
    moved.push_back(i);
    isMoved[(size_t)i] = 1;
    return true;
}

bool BlockIndex::Gather(double t0, double t1, int32_t blockCount, const int32_t*& out, int32_t& n)
{
    const int32_t tail = blockCount - count;
    if (tail < 0 || tail > kTailCapacity)
        return false;
    const int32_t b0 = BucketOf(t0), b1 = BucketOf(t1);
    if (b1 - b0 >= kMaxBuckets)
        return false;
    int32_t* w = scratch.data();
    int32_t k = 0;
    for (int32_t b = b0; b <= b1; b++)
        for (int32_t e = offsets[(size_t)b]; e < offsets[(size_t)b + 1]; e++)
            w[k++] = entries[(size_t)e];
    for (int32_t i : always)
        w[k++] = i;
    for (int32_t i : moved)
        w[k++] = i;
    // One bucket alone is in order already; anything more is merged by a
    // sort in place (a few hundred entries) and duplicates dropped.
    if (b1 > b0 || !always.empty() || !moved.empty()) {
        std::sort(w, w + k);
        k = (int32_t)(std::unique(w, w + k) - w);
    }
    for (int32_t i = count; i < blockCount; i++)
        w[k++] = i;
    out = w;
    n = k;
    return true;
}

bool BlockIndex::Crowded(int32_t blockCount) const
{
    return (int32_t)moved.size() > kMovedCapacity / 2 || blockCount - count > kTailCapacity / 2 ||
           blockCount < count;
}
