/*
 * Turns a clip's gain and its automation curve into a short list of breakpoints in dB, and stores
 * such a list in a session. PtxGainLine works on numbers alone: it converts the curve to dB, thins
 * it with GlReduce and cuts it to the placed part. SetClipGainImpl checks the points, the gain
 * table and the clip's record before it builds any bytes, then hands its three edits to
 * ApplySplices together. A new line goes at the end of the table, so the indices other clips
 * already hold stay valid.
 */
#include "export/protools/PtxClipGain.h"

#include "export/protools/PtxAudioFile.h"
#include "export/protools/PtxSplices.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// Linear factor to dB within -144 to +36, the range SetClipGainImpl accepts. The negated test also
// sends NaN to the floor; 0.5 gives about -6.02.
static double GlLevel(double h)
{
    if (!(h > 1e-7))
        return -144.0;
    const double db = 20.0 * std::log10(h);
    return db < -144.0 ? -144.0 : db > 36.0 ? 36.0 : db;
}

// Keeps inside points of (l, r) where the straight line misses the curve by
// more than a quarter dB; below -60 dB the ear no longer tells them apart.
static void GlReduce(const double* db, int l, int r, bool* keep)
{
    if (r - l < 2)
        return;
    double worst = 0;
    int at = -1;
    for (int k = l + 1; k < r; k++) {
        const double t = (double)(k - l) / (double)(r - l);
        const double line = (1 - t) * db[l] + t * db[r];
        // Both levels are raised to -60 first: -90 against a line at -70 counts as no error, while
        // -58 against -70 counts as 2 dB.
        const double err = std::fabs(std::max(db[k], -60.0) - std::max(line, -60.0));
        if (err > worst) {
            worst = err;
            at = k;
        }
    }
    if (worst <= 0.25 || at < 0)
        return;
    keep[at] = true;
    // The split point lies strictly between l and r, so both halves are shorter and the recursion
    // ends.
    GlReduce(db, l, at, keep);
    GlReduce(db, at, r, keep);
}

std::vector<Ptx::GainPoint> PtxGainLine(float gain, const AAFClipAutomation* automation, int64_t clipLength,
                                        int64_t offset, int64_t length)
{
    constexpr int n = AAFClipAutomation::kPoints;
    // The negated comparison makes a NaN factor count as shaped; further down it fails f > 0 and
    // becomes silence.
    bool shaped = false;
    if (automation && automation->present)
        for (int i = 0; i < n; i++)
            if (!(std::fabs((double)automation->factors[i] - 1.0) <= 0.0006))
                shaped = true;
    if (length <= 0)
        return {};
    const double g = gain < 0 ? 0.0 : (double)gain;
    std::vector<Ptx::GainPoint> out;
    if (clipLength >= 2 && shaped) {
        double db[n];
        for (int i = 0; i < n; i++) {
            const double f = automation->factors[i];
            // Gain and curve multiply as linear factors before the conversion, so the line carries
            // both: 0.5 times 0.5 is 0.25, about -12.04 dB.
            db[i] = GlLevel((f > 0 ? f : 0.0) * g);
        }
        bool keep[n] = {};
        // GlReduce marks inside points only, so the two ends are kept here.
        keep[0] = keep[n - 1] = true;
        GlReduce(db, 0, n - 1, keep);
        // Level at frame p of the whole clip, with point 63 at clipLength. Half way through, u is
        // 31.5, midway between points 31 and 32. Capping j at 62 keeps db[j + 1] inside the array
        // when u is 63.
        auto value = [&](double p) {
            double u = p * 63.0 / (double)clipLength;
            u = u < 0 ? 0 : u > 63 ? 63 : u;
            const int j = std::min((int)std::floor(u), 62);
            return db[j] + (u - j) * (db[j + 1] - db[j]);
        };
        const uint32_t last = length >= 0xFFFFFFFFll ? 0xFFFFFFFEu : (uint32_t)(length - 1);
        out.push_back({0, (float)value((double)offset)});
        for (int i = 0; i < n; i++) {
            if (!keep[i])
                continue;
            // From clip time to part time: with clipLength 6300 and offset 1000, point 20 lies at
            // frame 2000 and lands at 1000. Points on or beyond the part's ends are dropped, as
            // the ends get interpolated values of their own.
            const double d = (double)i * (double)clipLength / 63.0 - (double)offset;
            if (!(d > 0 && d < (double)last))
                continue;
            // Rounding can put two points on one frame, or the first on frame 0. Skipping those
            // keeps positions strictly rising, as SetClipGainImpl demands.
            const uint32_t pos = (uint32_t)std::llround(d);
            if (pos > out.back().position)
                out.push_back({pos, (float)db[i]});
        }
        if (out.back().position < last)
            out.push_back({last, (float)value((double)offset + (double)last)});
        return out;
    }
    if (std::fabs((double)gain - 1.0) > 0.0006)
        out.push_back({0, (float)GlLevel(g)});
    return out;
}

namespace Ptx {

static bool GlFail(File& f, const char* why)
{
    f.error = why;
    return false;
}

static void GlPut(std::vector<uint8_t>& b, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}

bool SetClipGain(File& session, uint32_t clipIndex, uint64_t start, const std::vector<GainPoint>& points,
                 std::string* note)
{
    return Atomically(session, [&] { return SetClipGainImpl(session, clipIndex, start, points, note); });
}

bool SetClipGainImpl(File& session, uint32_t clipIndex, uint64_t start, const std::vector<GainPoint>& points,
                     std::string* note)
{
    // The start is stored in four bytes and the last point's index in two, hence these limits.
    if (points.empty() || start >= (1ull << 32) || points.size() > 65535)
        return GlFail(session, "bad gain line");
    for (const GainPoint& p : points)
        if (!std::isfinite(p.gain) || p.gain < -144.0f || p.gain > 36.0f)
            return GlFail(session, "gain out of range");
    for (size_t i = 1; i < points.size(); i++)
        if (points[i].position <= points[i - 1].position)
            return GlFail(session, "gain points must come in time order");

    const std::vector<uint8_t>& b = session.bytes;
    const Block* table = nullptr;
    for (const Block& t : session.blocks)
        if (t.contentType == kGainTable)
            table = &t;
    if (!table)
        return GlFail(session, "no clip gain table");
    const uint64_t tableEnd = table->End();
    if (tableEnd < (uint64_t)table->offset + 13)
        return GlFail(session, "clip gain table not as expected");
    const uint32_t count = Get32(b, table->offset + 9);
    // Each line is a tag, a length and that many bytes. The walk must land exactly on the table's
    // end, or the count would not give the new line's index.
    uint64_t at = (uint64_t)table->offset + 13;
    for (uint32_t i = 0; i < count; i++) {
        // The loop ends at the table's end, so a huge count costs nothing.
        if (at + 8 > tableEnd || Get32(b, at) != kGainLineTag)
            return GlFail(session, "clip gain table not as expected");
        at += 8 + (uint64_t)Get32(b, at + 4);
        if (at > tableEnd)
            return GlFail(session, "clip gain table not as expected");
    }
    if (at != tableEnd)
        return GlFail(session, "clip gain table not as expected");

    const Block* list = nullptr;
    for (const Block& l : session.blocks)
        if (l.contentType == kClipList)
            list = &l;
    if (!list)
        return GlFail(session, "no clip list");
    const Block* clip = nullptr;
    uint32_t seen = 0;
    // clipIndex counts blocks of type kClipBlock only, from 0 in file order.
    for (const Block& c : list->children)
        if (c.contentType == kClipBlock && seen++ == clipIndex)
            clip = &c;
    const Block* nr = nullptr;
    if (clip)
        for (const Block& r : clip->children)
            if (r.contentType == kClipName)
                nr = &r;
    if (!nr)
        return GlFail(session, "no such clip");
    const uint64_t nrEnd = nr->End();
    // The first test keeps the subtraction from wrapping; the second keeps the field clear of the
    // record's nine header bytes.
    if (nrEnd < 22 || nrEnd - 22 < (uint64_t)nr->offset + 9)
        return GlFail(session, "the clip already has gain, or its record is not as expected");
    const uint32_t field = (uint32_t)(nrEnd - 22);
    if (Get32(b, field) != 0xFFFFFFFFu || Get16(b, field + 4) != 0)
        return GlFail(session, "the clip already has gain, or its record is not as expected");

    const uint32_t n = (uint32_t)points.size();
    std::vector<uint8_t> line;
    GlPut(line, kGainLineTag, 4);
    // Counts the bytes after tag and length: 2 + 4 + 2 + 2 + 4 = 14, then 8 per point, so three
    // points give 38.
    GlPut(line, 14 + 8 * (uint64_t)n, 4);
    GlPut(line, 0, 2);
    GlPut(line, n, 4);
    GlPut(line, 4, 2);
    GlPut(line, n - 1, 2);
    GlPut(line, start, 4);
    for (const GainPoint& p : points) {
        uint32_t bits;
        std::memcpy(&bits, &p.gain, 4);
        GlPut(line, p.position, 4);
        GlPut(line, bits, 4);
    }
    std::vector<uint8_t> newCount, index;
    GlPut(newCount, (uint64_t)count + 1, 4);
    // The old count is the new line's zero-based index: a table of two lines gets count 3 and the
    // clip gets 2.
    GlPut(index, count, 4);
    std::vector<Splice> splices;
    splices.push_back(Splice{table->offset + 9, 4, newCount, table->offset});
    splices.push_back(Splice{(uint32_t)tableEnd, 0, line, table->offset});
    splices.push_back(Splice{field, 4, index, 0});
    // The splice offsets all refer to the bytes before the edit. table, clip and nr point into
    // session.blocks, so they must not be used after this call.
    if (!ApplySplices(session, splices, 0))
        return false;
    if (note) {
        char text[160];
        std::snprintf(text, sizeof text, "clip #%u: gain line #%u, %zu point%s from %.2f dB", clipIndex, count,
                      points.size(), points.size() == 1 ? "" : "s", (double)points[0].gain);
        *note = text;
    }
    return true;
}

} // namespace Ptx
