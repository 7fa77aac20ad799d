/*
 * Keeps a layer's earlier source choices and maps a fill's overlapping chunks onto a 0..1 scale.
 * PushHistory stores the same fields that ApplySnapshot writes back, so the two lists must stay in
 * step. The chunk queries share two helpers, one summing the fill's net length and one placing the
 * boundaries; dividing the second by the first gives the fractions.
 */
#include "model/ResultBlock.h"

#include <cmath>

std::atomic<int32_t> g_nextResultUid{1};

void ResultBlock::PushHistory()
{
    // With historyPos inside the list, that entry and the later ones are dropped: of 5 entries at
    // historyPos 2, entries 0 and 1 remain.
    if (historyPos >= 0 && historyPos < (int)history.size())
        history.erase(history.begin() + historyPos, history.end());
    historyPos = -1;
    LayerSnapshot s;
    s.name = name;
    s.filepath = filepath;
    s.fileId = fileId;
    s.sourceOffset = sourceOffset;
    s.sourceDuration = sourceDuration;
    s.fadeIn = fadeIn;
    s.fadeOut = fadeOut;
    s.audioSyncOffset = audioSyncOffset;
    s.srcW = srcW;
    if ((int)history.size() >= kMaxHistory)
        history.erase(history.begin());
    history.push_back(std::move(s));
}

void ResultBlock::ApplySnapshot(const LayerSnapshot& s)
{
    // The chunks described the old region.
    if (s.filepath != filepath || s.sourceOffset != sourceOffset)
        fillChunks.clear();
    name = s.name;
    filepath = s.filepath;
    fileId = s.fileId;
    sourceOffset = s.sourceOffset;
    sourceDuration = s.sourceDuration;
    fadeIn = s.fadeIn;
    fadeOut = s.fadeOut;
    audioSyncOffset = s.audioSyncOffset;
    srcW = s.srcW;
    muted = false;
}

// Boundary after chunk k: the middle of the next crossfade; the last one is T.
// Sums run in 64 bits so corrupt chunk values cannot overflow.
static double ChunkBoundary(const std::vector<ResultBlock::FillChunkInfo>& c, int k, double total)
{
    const int n = (int)c.size();
    if (k >= n - 1)
        return total;
    // Lengths 100 and 100 with x 0 and 20 overlap from 80 to 100: the total is 180 and the
    // boundary after chunk 0 is 100 - 20 / 2 = 90.
    double sum = 0.0;
    for (int i = 0; i <= k; i++)
        sum += (double)c[i].l - (double)c[i].x;
    return sum - (double)c[k + 1].x * 0.5;
}

static double ChunkTotal(const std::vector<ResultBlock::FillChunkInfo>& c)
{
    double t = 0.0;
    for (const auto& ch : c)
        t += (double)ch.l - (double)ch.x;
    return t;
}

bool ResultBlock::FillChunkSpan(int k, float& start, float& end) const
{
    const int n = (int)fillChunks.size();
    if (k < 0 || k >= n)
        return false;
    const double total = ChunkTotal(fillChunks);
    // Chunk values are integers, so a total below 1 is zero or negative and cannot serve as a
    // divisor.
    if (total < 1.0)
        return false;
    start = k == 0 ? 0.0f : (float)(ChunkBoundary(fillChunks, k - 1, total) / total);
    end = (float)(std::fmin(total, ChunkBoundary(fillChunks, k, total)) / total);
    return true;
}

int ResultBlock::FillChunkAt(float t, float* start, float* end) const
{
    const int n = (int)fillChunks.size();
    if (n == 0)
        return -1;
    const double total = ChunkTotal(fillChunks);
    if (!(total > 0.0))
        return -1;
    double u = std::isnan(t) ? 0.0 : (double)t;
    u = u < 0.0 ? 0.0 : (u > 1.0 ? 1.0 : u);
    const double pos = u * total;
    int k = n - 1;
    double sum = 0.0;
    for (int i = 0; i < n; i++) {
        sum += (double)fillChunks[i].l - (double)fillChunks[i].x;
        const double b = i == n - 1 ? total : sum - (double)fillChunks[i + 1].x * 0.5;
        // The strict test gives a position exactly on a boundary to the next chunk; at t = 1
        // ordinary chunks give no match and k stays at the last one.
        if (b > pos) {
            k = i;
            break;
        }
    }
    if (start || end) {
        const double s = k == 0 ? 0.0 : ChunkBoundary(fillChunks, k - 1, total) / total;
        const double e = std::fmin(total, ChunkBoundary(fillChunks, k, total)) / total;
        if (start) *start = (float)s;
        if (end) *end = (float)e;
    }
    return k;
}
