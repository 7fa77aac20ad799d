/*
 * Adds a clip record to a session's clip list by copying an existing sub-clip and rewriting what
 * must differ. Fields of fixed width are patched while the copy still has the donor's layout; the
 * name and the range, whose lengths vary, are swapped in afterwards. The finished record and the
 * raised clip count then go to ApplySplices as one set. Block pointers taken from the session hold
 * only until that call.
 */
#include "export/protools/PtxSubClip.h"

#include "export/protools/PtxAudioFile.h"
#include "export/protools/PtxClipEQ.h"
#include "export/protools/PtxSplices.h"

#include <cstdio>
#include <cstring>

namespace Ptx {

static int ScWidth(uint64_t v)
{
    int n = 0;
    for (; v; v >>= 8)
        n++;
    return n;
}

static void ScPutLe(std::vector<uint8_t>& out, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        out.push_back((uint8_t)(v >> (8 * i)));
}

// A start of 48000 takes 2 bytes and a length of 96000 takes 3, so the head is 1, 0x20, 0x30,
// 0x22, 8 and the whole is 5 + 2 + 3 + 2 + 2 = 14 bytes. A start of 0 has width 0 and writes no
// bytes, while a length of 0 still takes one.
std::vector<uint8_t> SubClipGeometry(uint64_t start, uint64_t length)
{
    const int s = ScWidth(start);
    const int n = length == 0 ? 1 : ScWidth(length);
    if (s >= 16 || n > 15)
        return {};
    std::vector<uint8_t> g = {1, (uint8_t)(s * 16), (uint8_t)(n * 16), (uint8_t)(s * 16 + s), 8};
    ScPutLe(g, start, s);
    ScPutLe(g, length, n);
    ScPutLe(g, start, s);
    ScPutLe(g, start, s);
    return g;
}

static bool ScFail(File& f, const std::string& why)
{
    f.error = why;
    return false;
}

static const Block* ScLastTop(const File& f, uint16_t ct)
{
    const Block* last = nullptr;
    for (const Block& b : f.blocks)
        if (b.contentType == ct)
            last = &b;
    return last;
}

// The geometry's length when the name record at nr looks like a sub-clip's
// (head, widths and the eight 0xFF bytes after it inside the record), else 0.
static size_t ScGeometryLength(const std::vector<uint8_t>& b, const Block& nr)
{
    const uint64_t end = nr.End();
    if (end < (uint64_t)nr.offset + 13)
        return 0;
    const uint32_t len = Get32(b, nr.offset + 9);
    const uint64_t g = (uint64_t)nr.offset + 13 + len;
    if (len > 255 || g + 5 > end)
        return 0;
    if (b[g] != 1 || b[g + 4] != 8 || (b[g + 1] & 0x0F) != 0 || (b[g + 2] & 0x0F) != 0)
        return 0;
    // The widths are the high halves of head bytes 1 to 3 and the low half of byte 3; a head of 1,
    // 0x20, 0x30, 0x22, 8 gives 14.
    const size_t geoLen = 5 + (b[g + 1] >> 4) + (b[g + 2] >> 4) + (b[g + 3] >> 4) + (b[g + 3] & 0x0F);
    if (g + geoLen + 8 > end)
        return 0;
    for (size_t i = 0; i < 8; i++)
        if (b[g + geoLen + i] != 0xFF)
            return 0;
    return geoLen;
}

struct ScDonor {
    const File* from = nullptr;
    const Block* clip = nullptr;
    const Block* nameRecord = nullptr;
    size_t geoLen = 0;
};

static bool ScFindDonor(const File& f, ScDonor& d)
{
    for (const Block& list : f.blocks) {
        if (list.contentType != kClipList)
            continue;
        for (const Block& clip : list.children) {
            if (clip.contentType != kClipBlock)
                continue;
            for (const Block& nr : clip.children) {
                if (nr.contentType != kClipName)
                    continue;
                const size_t geoLen = ScGeometryLength(f.bytes, nr);
                if (geoLen == 0)
                    continue;
                d = ScDonor{&f, &clip, &nr, geoLen};
                return true;
            }
        }
    }
    return false;
}

bool AddSubClip(File& session, uint32_t fileIndex, uint64_t start, uint64_t length, const std::string& name,
                std::mt19937& rng, uint32_t& clipIndex, std::string* note, const File* parts)
{
    return Atomically(session, [&] {
        return AddSubClipImpl(session, fileIndex, start, length, name, rng, clipIndex, note, parts);
    });
}

bool AddSubClipImpl(File& session, uint32_t fileIndex, uint64_t start, uint64_t length, const std::string& name,
                    std::mt19937& rng, uint32_t& clipIndex, std::string* note, const File* parts)
{
    if (length == 0 || name.empty() || name.size() > 255)
        return ScFail(session, "bad sub-clip");
    const std::vector<uint8_t>& sb = session.bytes;
    const Block* list = ScLastTop(session, kClipList);
    if (!list)
        return ScFail(session, "no clip list");
    std::vector<const Block*> clips;
    for (const Block& c : list->children)
        if (c.contentType == kClipBlock)
            clips.push_back(&c);
    // The stored count becomes the new clip's index, so it has to match the clip blocks really in
    // the list.
    if (list->End() < (uint64_t)list->offset + 13 || Get32(sb, list->offset + 9) != clips.size())
        return ScFail(session, "clip list count disagrees");
    const Block* files = ScLastTop(session, kFileList);
    if (!files || files->End() < (uint64_t)files->offset + 13 || fileIndex >= Get32(sb, files->offset + 9))
        return ScFail(session, "no such file");

    ScDonor donor;
    // A donor in the session is preferred; parts is searched only when the session has no
    // sub-clip, and may be null.
    if (!ScFindDonor(session, donor) && !(parts && ScFindDonor(*parts, donor)))
        return ScFail(session, "no sub-clip to copy (in the session or its parts)");

    const std::vector<uint8_t> geometry = SubClipGeometry(start, length);
    if (geometry.empty())
        return ScFail(session, "sub-clip values too wide");

    const std::vector<uint8_t>& db = donor.from->bytes;
    std::vector<uint8_t> clip(db.begin() + donor.clip->offset, db.begin() + (long)donor.clip->End());
    const size_t nr = donor.nameRecord->offset - donor.clip->offset;
    const size_t nrEnd = (size_t)(donor.nameRecord->End() - donor.clip->offset);
    // The file index stands right after the name record and again 8 bytes before the clip's end.
    // Finding the same value at both places confirms the layout before either is overwritten.
    if (nrEnd + 4 > clip.size() || Get32(clip, nrEnd) != Get32(clip, clip.size() - 8))
        return ScFail(session, "sub-clip file index not where expected");
    Put32(clip, nrEnd, fileIndex);
    Put32(clip, clip.size() - 8, fileIndex);

    const size_t geo = nr + 13 + Get32(clip, nr + 9);
    const size_t ffAt = geo + donor.geoLen;
    // The record's last 22 bytes: gain field, a zero u16, the ID.
    if (nrEnd < 22 || nrEnd - 22 < ffAt + 8 || clip[nrEnd - 18] != 0 || clip[nrEnd - 17] != 0)
        return ScFail(session, "sub-clip gain field not where expected");
    // Overwrites the donor's gain field, so the new clip does not inherit a gain set on the donor.
    Put32(clip, nrEnd - 22, 0xFFFFFFFFu);

    // Nor does it take the donor's clip EQ: a donor from the session may be
    // a clip that has its own. Its link, where it lies as the clip EQ edit
    // reads it, names the default entry again.
    for (const Block& c : donor.clip->children) {
        if (c.contentType != kClipEffectsLink || c.offset < (uint64_t)donor.clip->offset + 43 ||
            db[c.offset - 9] != 0 || db[c.offset - 26] != 0xFF)
            continue;
        // The link is the eight bytes just before the effects block. The donor's offset can be
        // used on the copy because nothing in it has changed length yet.
        const size_t link = c.offset - 8 - donor.clip->offset;
        for (int i = 0; i < 8; i++)
            clip[link + (size_t)i] = (uint8_t)(kDefaultClipEffects >> (8 * i));
    }

    if (!RenewClipId(clip, nrEnd, rng))
        return ScFail(session, "sub-clip ID not found twice");

    if (Get32(clip, clip.size() - 21) != kClipObjectMarker)
        return ScFail(session, "sub-clip object number not where expected");
    const uint32_t largest = LargestClipObject(session, clips);
    // The object number has two bytes, so the largest one in use may be at most 0xFFFE for the
    // next to fit. After 0x01FF comes 0x0200, stored as 00 02.
    if (largest > 0xFFFE)
        return ScFail(session, "more clips than a Pro Tools session holds");
    clip[clip.size() - 13] = (uint8_t)(largest + 1);
    clip[clip.size() - 12] = (uint8_t)((largest + 1) >> 8);

    // From here offsets change. The record is reassembled from its start up to the name's length
    // field, the new length, name and geometry, and the donor's tail from the eight 0xFF bytes on,
    // which already holds the patched fields.
    std::vector<uint8_t> built(clip.begin(), clip.begin() + (long)nr + 9);
    ScPutLe(built, name.size(), 4);
    built.insert(built.end(), name.begin(), name.end());
    built.insert(built.end(), geometry.begin(), geometry.end());
    built.insert(built.end(), clip.begin() + (long)ffAt, clip.end());
    const int64_t delta = (int64_t)built.size() - (int64_t)clip.size();
    // ApplySplices adjusts only the blocks around an insertion, so the sizes inside the record
    // must be right beforehand. A name 5 bytes longer with a geometry 2 bytes shorter adds 3 to
    // both the clip and its name record.
    Put32(built, 3, (uint32_t)((int64_t)Get32(built, 3) + delta));
    Put32(built, nr + 3, (uint32_t)((int64_t)Get32(built, nr + 3) + delta));

    const uint32_t count = (uint32_t)clips.size();
    std::vector<uint8_t> countBytes;
    ScPutLe(countBytes, count + 1, 4);
    std::vector<Splice> splices;
    splices.push_back(Splice{list->offset + 9, 4, countBytes, list->offset});
    // The new clip goes after the last one, or right after the count in an empty list. That place
    // can be the list's very end, so the list is named as parent to make it the block that grows.
    const uint32_t at = clips.empty() ? list->offset + 13 : (uint32_t)clips.back()->End();
    splices.push_back(Splice{at, 0, built, list->offset});
    if (!ApplySplices(session, splices, 1))
        return false;

    clipIndex = count;
    if (note) {
        char text[512];
        std::snprintf(text, sizeof text, "sub-clip '%s' #%u of file %u: %llu samples from %llu", name.c_str(), count,
                      fileIndex, (unsigned long long)length, (unsigned long long)start);
        *note = text;
    }
    return true;
}

} // namespace Ptx
