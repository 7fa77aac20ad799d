/*
 * Adds markers to a session by cloning one marker block of a template and changing its number,
 * identifier, name and position. AddMarkers runs AddMarkersImpl under Atomically. The latter
 * locates and checks the donor, then the session's marker list, selection and flag, and builds the
 * clones in a buffer of its own. The offsets gathered on the way go into four splices that one
 * ApplySplices call carries out, so until then session bytes are read in their old state.
 */
#include "export/protools/PtxMarkers.h"

#include "export/protools/PtxAudioFile.h"
#include "export/protools/PtxSplices.h"

#include <cstring>

namespace Ptx {

constexpr uint16_t kMarkerList = 0x2030;
constexpr uint16_t kMarkerBlock = 0x2077;
constexpr uint16_t kMarkerSelection = 0x201F;
constexpr uint16_t kMarkerSelectionChild = 0x2011;
constexpr uint16_t kMarkerFlag = 0x251C;

static bool MkFail(File& f, const std::string& why)
{
    f.error = why;
    return false;
}

// Appends the low n bytes of v, lowest first: 300 in 4 bytes gives 2C 01 00 00.
static void MkLe(std::vector<uint8_t>& out, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        out.push_back((uint8_t)(v >> (8 * i)));
}

bool AddMarkers(File& session, const File& markerTemplate, const std::vector<Marker>& markers, std::mt19937& rng,
                std::string* note)
{
    return Atomically(session, [&] { return AddMarkersImpl(session, markerTemplate, markers, rng, note); });
}

bool AddMarkersImpl(File& session, const File& markerTemplate, const std::vector<Marker>& markers,
                    std::mt19937& rng, std::string* note)
{
    // With nothing to add the call succeeds before the donor or the session is looked at, and note
    // stays as it was.
    if (markers.empty())
        return true;

    // Donor.
    const Block* donor = nullptr;
    for (const Block& top : markerTemplate.blocks) {
        if (top.contentType != kMarkerList)
            continue;
        for (const Block& c : top.children)
            if (c.contentType == kMarkerBlock) {
                donor = &c;
                break;
            }
        if (donor)
            break;
    }
    if (!donor || donor->children.empty())
        return MkFail(session, "no marker to copy");
    const std::vector<uint8_t>& tb = markerTemplate.bytes;
    const uint64_t d = donor->offset;
    const uint64_t f = donor->children.front().offset;
    // The name length at d + 15 takes four bytes, so the first child must start at d + 19 or later
    // before that length may be read.
    if (d + 19 > f)
        return MkFail(session, "donor marker not as expected");
    const uint32_t donorLen = Get32(tb, (size_t)d + 15);
    // Two 8-byte positions follow the donor's name, so number, name and positions reach d +
    // donorLen + 35 (19 + 16); the first child may not start before that.
    if (donorLen > 255 || f < d + donorLen + 35)
        return MkFail(session, "donor marker not as expected");
    for (uint64_t i = f - 12; i < f; i++)
        if (tb[(size_t)i] != 0xFF)
            return MkFail(session, "donor marker ID not where expected");
    // The 16 identifier bytes lie at f - 28 to f - 13, with two 0xFF bytes before them and twelve
    // behind. They must also begin after the positions, or writing one would overwrite the other.
    if (tb[(size_t)f - 29] != 0xFF || f - 28 < d + donorLen + 35 || tb[(size_t)f - 30] != 0xFF)
        return MkFail(session, "donor marker ID not where expected");

    // The session's list.
    const Block* list = nullptr;
    for (const Block& top : session.blocks)
        if (top.contentType == kMarkerList) {
            if (list)
                return MkFail(session, "two marker lists");
            list = &top;
        }
    if (!list)
        return MkFail(session, "no marker list");
    const std::vector<uint8_t>& sb = session.bytes;
    // New numbers continue from the highest one found, not from the count, which could repeat a
    // number when the list has gaps: with 1, 2 and 5 present the next is 6, not 4.
    uint32_t highest = 0;
    for (const Block& c : list->children) {
        if (c.contentType != kMarkerBlock || c.End() < (uint64_t)c.offset + 11)
            return MkFail(session, "marker list not as expected");
        const uint32_t number = Get16(sb, c.offset + 9);
        if (number > highest)
            highest = number;
    }
    // The list holds its count at byte 9, the markers from byte 13 and 8 closing bytes. New
    // markers go in front of those closing bytes; in an empty list that is byte 13.
    const uint64_t contentEnd = list->children.empty() ? (uint64_t)list->offset + 13 : list->children.back().End();
    if (list->End() < (uint64_t)list->offset + 13 || Get32(sb, list->offset + 9) != list->children.size() ||
        list->End() != contentEnd + 8)
        return MkFail(session, "marker list not as expected");
    const uint32_t count = (uint32_t)list->children.size();

    // Selection and flag.
    const Block* sel = nullptr;
    for (const Block& top : session.blocks)
        if (top.contentType == kMarkerSelection)
            sel = &top;
    const Block* flag = nullptr;
    Walk(session.blocks, [&](const Block& b, int) {
        if (!flag && b.contentType == kMarkerFlag)
            flag = &b;
    });
    if (!sel || sel->children.size() != 1 || sel->children[0].contentType != kMarkerSelectionChild)
        return MkFail(session, "marker selection or flag not as expected");
    const uint64_t e = sel->children[0].End();
    if (e + 37 > sel->End())
        return MkFail(session, "marker selection or flag not as expected");
    // The selection is a zero-based index into the list, so it must be below count; 0xFFFFFFFF is
    // accepted as well.
    const uint32_t selected = Get32(sb, (size_t)e + 33);
    if ((selected != 0xFFFFFFFFu && selected >= count) || !flag || flag->End() < (uint64_t)flag->offset + 16 ||
        sb[flag->offset + 15] > 1)
        return MkFail(session, "marker selection or flag not as expected");

    // The new blocks.
    const std::vector<uint8_t> copy(tb.begin() + (long)d, tb.begin() + (long)donor->End());
    const size_t idAt = (size_t)(f - 28 - d);
    std::vector<uint8_t> blocks;
    for (size_t k = 0; k < markers.size(); k++) {
        const Marker& m = markers[k];
        if (m.name.empty() || m.name.size() > 255)
            return MkFail(session, "bad marker name");
        std::vector<uint8_t> b = copy;
        const uint16_t number = (uint16_t)(highest + 1 + k);
        b[9] = (uint8_t)number;
        b[10] = (uint8_t)(number >> 8);
        for (size_t i = 0; i < 16; i++)
            b[idAt + i] = IdByte(rng);
        for (int i = 0; i < 8; i++) {
            b[19 + donorLen + (size_t)i] = (uint8_t)((uint64_t)m.position >> (8 * i));
            b[27 + donorLen + (size_t)i] = (uint8_t)((uint64_t)m.position >> (8 * i));
        }
        // The edits above use the donor's offsets, so the name is exchanged only now: 15 bytes of
        // head, the new length and name, then all that followed the old name.
        std::vector<uint8_t> out(b.begin(), b.begin() + 15);
        MkLe(out, m.name.size(), 4);
        out.insert(out.end(), m.name.begin(), m.name.end());
        out.insert(out.end(), b.begin() + 19 + donorLen, b.end());
        // The size field changes by the difference of the names: a 5-byte name in place of an
        // 8-byte one makes it 3 smaller.
        Put32(out, 3, (uint32_t)(donor->size - donorLen + m.name.size()));
        blocks.insert(blocks.end(), out.begin(), out.end());
    }

    const uint32_t n = (uint32_t)markers.size();
    std::vector<Splice> splices;
    std::vector<uint8_t> v;
    MkLe(v, count + n, 4);
    splices.push_back(Splice{list->offset + 9, 4, v, 0});
    splices.push_back(Splice{(uint32_t)contentEnd, 0, blocks, list->offset});
    v.clear();
    // The index of the last marker added: with 3 present and 2 new ones the count becomes 5 and
    // the selection 4.
    MkLe(v, count + n - 1, 4);
    splices.push_back(Splice{(uint32_t)e + 33, 4, v, 0});
    splices.push_back(Splice{flag->offset + 15, 1, {1}, 0});
    if (!ApplySplices(session, splices, (int)n))
        return false;
    if (note)
        *note = std::to_string(n) + " marker(s) added";
    return true;
}

} // namespace Ptx
