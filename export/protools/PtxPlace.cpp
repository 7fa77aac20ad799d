/*
 * Appends clips and fades to one channel of a track by copying existing records and overwriting
 * their fields. PlaceOn runs PlaceImpl under Atomically. PlaceImpl finds the fade list, the
 * channel and the donors to copy, builds the new placements and fade records in two buffers, and
 * hands both with the raised counts to a single ApplySplices call. A fade placement refers to its
 * fade record by position in the fade list, so the two buffers must grow in step. The donors point
 * into the session or the parts file and are read before that call.
 */
#include "export/protools/PtxPlace.h"

#include "export/protools/PtxSplices.h"

#include <cstdio>
#include <cstring>

namespace Ptx {

static bool PlFail(File& f, const std::string& why)
{
    f.error = why;
    return false;
}

static void PlPut(std::vector<uint8_t>& b, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}

// Overwrites n bytes in place, lowest first, without growing b; the caller makes sure that at + n
// lies inside.
static void PlPoke(std::vector<uint8_t>& b, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        b[at + i] = (uint8_t)(v >> (8 * i));
}

// The number of bytes v needs: 255 takes 1, 256 takes 2, and 0 takes none, so a zero value leaves
// no bytes in a fade record.
static int PlWidth(uint64_t v)
{
    int n = 0;
    for (; v; v >>= 8)
        n++;
    return n;
}

// The fade's type code lies right after its two values; 0 when that is not
// inside the record.
static uint64_t PlTypeAt(const std::vector<uint8_t>& b, const Block& fade)
{
    // Byte 14 packs the widths of the two values, the first in its low half and the second in its
    // high half, and the values start at byte 17. With 0x22 the type code lies at 17 + 2 + 2 = 21.
    const uint64_t nib = (uint64_t)fade.offset + 14;
    if (nib >= fade.End())
        return 0;
    const uint64_t at = (uint64_t)fade.offset + 17 + (b[nib] & 0x0F) + (b[nib] >> 4);
    // 0 can stand for "none" because a real position is at least 17.
    return at < fade.End() ? at : 0;
}

// A fade to copy and the position of its type code in the bytes of from. It owns nothing: the file
// must stay unchanged while the donor is in use.
struct PlFadeDonor {
    const File* from = nullptr;
    const Block* fade = nullptr;
    uint64_t typeAt = 0;
};

// The array is indexed by type code, 1 to 3; entry 0 stays empty. A filled entry is kept, so
// calling this for the session first and the parts second prefers the session's own fades.
static void PlFadeDonors(const File& f, PlFadeDonor donors[4])
{
    for (const Block& list : f.blocks) {
        if (list.contentType != kFadeList)
            continue;
        for (const Block& fade : list.children) {
            if (fade.contentType != kFadeRecord)
                continue;
            const uint64_t at = PlTypeAt(f.bytes, fade);
            if (at == 0)
                continue;
            const uint8_t code = f.bytes[at];
            if (code >= 1 && code <= 3 && !donors[code].fade)
                donors[code] = PlFadeDonor{&f, &fade, at};
        }
    }
}

// A placement's leaf (its last), or nullptr when it has none or nothing
// follows the leaf inside the placement.
static const Block* PlLeaf(const Block& placement)
{
    const Block* leaf = nullptr;
    for (const Block& c : placement.children)
        if (c.contentType == kPlacementLeaf)
            leaf = &c;
    if (!leaf || leaf->End() >= placement.End())
        return nullptr;
    return leaf;
}

// 27 bytes reach to the end of the two-byte colour at 25, the last leaf field that is written
// here.
static bool PlShort(const Block& leaf) { return leaf.End() - leaf.offset < kPlacementLeafBytes; }

struct PlPlacementDonor {
    const File* from = nullptr;
    const Block* placement = nullptr;
    const Block* leaf = nullptr;
};

// Looks through one channel's placements for the two donors. False when a
// leaf there is too short to tell what it is.
static bool PlDonorsIn(const File& f, const Block& channel, PlPlacementDonor& clip, PlPlacementDonor& fade)
{
    for (const Block& p : channel.children) {
        if (p.contentType != kPlacement)
            continue;
        const Block* leaf = PlLeaf(p);
        if (!leaf)
            continue;
        if (PlShort(*leaf))
            return false;
        // A clip's leaf has kind 3 and is followed by a 0 byte, a fade's has kind 1 and is
        // followed by a 1; other pairs are passed over. PlLeaf has made sure that the byte after
        // the leaf exists.
        const uint8_t kind = f.bytes[leaf->offset + 24];
        const uint8_t after = f.bytes[leaf->End()];
        if (kind == 3 && after == 0 && !clip.placement)
            clip = PlPlacementDonor{&f, &p, leaf};
        if (kind == 1 && after == 1 && !fade.placement)
            fade = PlPlacementDonor{&f, &p, leaf};
    }
    return true;
}

// Stops at the first leaf that is too short; donors found before it stay set, which PlaceImpl
// relies on.
static bool PlDonorsInFile(const File& f, PlPlacementDonor& clip, PlPlacementDonor& fade)
{
    for (const Block& t : f.blocks) {
        if (t.contentType != kTrackBlock)
            continue;
        for (const Block& ch : t.children)
            if (ch.contentType == kChannelRecord && !PlDonorsIn(f, ch, clip, fade))
                return false;
    }
    return true;
}

// The name of a channel record, when it holds one.
static bool PlChannelName(const std::vector<uint8_t>& b, const Block& ch, uint64_t& nameEnd, std::string& name)
{
    // A channel record holds the name's length at byte 9 and the name from byte 13. nameEnd is
    // where the placement count follows.
    const uint64_t at = (uint64_t)ch.offset + 9;
    if (at + 4 > ch.End())
        return false;
    const uint32_t len = Get32(b, at);
    if (at + 4 + len > ch.End())
        return false;
    name.assign((const char*)b.data() + at + 4, len);
    nameEnd = at + 4 + len;
    return true;
}

static std::vector<uint8_t> PlCopy(const File& f, const Block& b)
{
    return std::vector<uint8_t>(f.bytes.begin() + b.offset, f.bytes.begin() + (long)b.End());
}

bool PlaceOn(File& session, const std::string& track, uint32_t channel, const std::vector<PlaceItem>& items,
             std::string* note, const File* parts)
{
    return Atomically(session, [&] { return PlaceImpl(session, track, channel, items, note, parts); });
}

bool PlaceImpl(File& session, const std::string& track, uint32_t channel, const std::vector<PlaceItem>& items,
               std::string* note, const File* parts)
{
    const std::vector<uint8_t>& sb = session.bytes;
    const Block* fades = nullptr;
    for (const Block& b : session.blocks)
        if (b.contentType == kFadeList)
            fades = &b;
    if (!fades)
        return PlFail(session, "no fade list");
    std::vector<const Block*> fadeRecords;
    for (const Block& c : fades->children)
        if (c.contentType == kFadeRecord)
            fadeRecords.push_back(&c);
    // New fades are numbered from this count on, so it has to match the records really present.
    if (fades->End() < (uint64_t)fades->offset + 13 || Get32(sb, fades->offset + 9) != fadeRecords.size())
        return PlFail(session, "fade list count disagrees");

    PlFadeDonor fadeDonors[4];
    PlFadeDonors(session, fadeDonors);
    if (parts)
        PlFadeDonors(*parts, fadeDonors);

    // Channels are counted over all channel records that bear the track's name, in file order. 0
    // picks the first and is refused further down if there is a second one.
    const uint32_t wanted = channel == 0 ? 1 : channel;
    uint32_t matches = 0;
    const Block* target = nullptr;
    uint64_t nameEnd = 0;
    for (const Block& t : session.blocks) {
        if (t.contentType != kTrackBlock)
            continue;
        for (const Block& ch : t.children) {
            std::string name;
            uint64_t end = 0;
            if (ch.contentType != kChannelRecord || !PlChannelName(sb, ch, end, name) || name != track)
                continue;
            if (++matches == wanted) {
                target = &ch;
                nameEnd = end;
            }
        }
    }
    if (!target)
        return PlFail(session, "no such track or channel");
    if (channel == 0 && matches >= 2)
        return PlFail(session, "the track has " + std::to_string(matches) + " channels: say which, as Name#1");

    // The channel's own placements are read for their positions, so each
    // leaf must hold every field before any is read.
    uint64_t last = 0;
    for (const Block& p : target->children) {
        if (p.contentType != kPlacement)
            continue;
        const Block* leaf = PlLeaf(p);
        if (!leaf)
            continue;
        if (PlShort(*leaf))
            return PlFail(session, "a placement on the track is too short to read");
        uint64_t pos = 0;
        std::memcpy(&pos, sb.data() + leaf->offset + 16, 8);
        last = std::max(last, pos);
    }

    PlPlacementDonor clipDonor, fadeDonor;
    // The channel itself is searched first, then the whole session, then the parts, so the copies
    // resemble their neighbours where possible. Both donors are required, even if the items are
    // all clips.
    bool readable = PlDonorsIn(session, *target, clipDonor, fadeDonor) && PlDonorsInFile(session, clipDonor, fadeDonor);
    if (readable && parts && (!clipDonor.placement || !fadeDonor.placement))
        readable = PlDonorsInFile(*parts, clipDonor, fadeDonor);
    // A leaf that is too short ends the search, but it is an error only when a donor is still
    // missing by then.
    if (!readable && (!clipDonor.placement || !fadeDonor.placement))
        return PlFail(session, "a placement to copy is too short to read");
    if (!clipDonor.placement || !fadeDonor.placement)
        return PlFail(session, "no clip and fade placement to copy (in the session or its parts)");

    std::vector<uint8_t> placements, newFades;
    uint32_t fadeCount = 0;
    // Order is checked against the latest position on the channel, then against the item before.
    // Equal positions pass, so a fade and a clip may start at the same frame.
    uint64_t previous = last;
    for (const PlaceItem& it : items) {
        if (it.slope > 2)
            return PlFail(session, "bad slope");
        if (it.kind == 0) {
            const PlPlacementDonor& d = clipDonor;
            std::vector<uint8_t> p = PlCopy(*d.from, *d.placement);
            const size_t leaf = d.leaf->offset - d.placement->offset;
            // The leaf holds the clip's number at 11, its position at 16 and its colour at 25. The
            // cast keeps the bit pattern, so a colour of -2 is stored as 0xFFFE.
            PlPoke(p, leaf + 11, it.clip, 4);
            PlPoke(p, leaf + 16, it.position, 8);
            PlPoke(p, leaf + 25, (uint16_t)it.colour, 2);
            placements.insert(placements.end(), p.begin(), p.end());
        } else {
            const bool cross = it.kind != 1 && it.kind != 2;
            // The type code to look up in the donors: 3 for a fade in, 2 for a fade out, 1 for a
            // crossfade.
            const uint8_t code = it.kind == 1 ? 3 : it.kind == 2 ? 2 : 1;
            const char* missing = cross ? "no crossfade to copy" : "no fade of that kind to copy";
            const PlFadeDonor& d = fadeDonors[code];
            if (!d.fade)
                return PlFail(session, missing);
            const std::vector<uint8_t>& db = d.from->bytes;
            const uint64_t slopeAt = d.typeAt + 1;
            // The slope is the byte behind the type code. It is replaced only if the donor has a 1
            // or 2 there; slope 0 needs no such check, as the donor's byte is then kept.
            if (it.slope != 0 && (slopeAt >= d.fade->End() || (db[slopeAt] != 1 && db[slopeAt] != 2)))
                return PlFail(session, missing);
            // The first value tells where the cut lies in the fade: 0 for a fade in, the full
            // length for a fade out, offset for a crossfade. The second is the length.
            const uint64_t first = it.kind == 1 ? 0 : it.kind == 2 ? (uint64_t)it.length : (uint64_t)it.offset;
            const uint64_t second = (uint64_t)it.length;
            const int a = PlWidth(first), b = PlWidth(second);
            // The 17 head bytes are copied, the values written anew and the donor's tail appended
            // from its type code on. A fade in of 1000 frames has widths 0 and 2, so byte 14
            // becomes 0x20, E8 03 follows, and the type code lands at 19 whatever the donor's
            // widths were.
            std::vector<uint8_t> rec(db.begin() + d.fade->offset, db.begin() + d.fade->offset + 17);
            rec[14] = (uint8_t)(a | b << 4);
            PlPut(rec, first, a);
            PlPut(rec, second, b);
            const size_t typeAt = rec.size();
            rec.insert(rec.end(), db.begin() + (long)d.typeAt, db.begin() + (long)d.fade->End());
            if (it.slope != 0)
                rec[typeAt + 1] = (uint8_t)it.slope;
            // The size field leaves out the record's first 7 bytes and must be set again, since
            // the values may be wider or narrower than the donor's.
            PlPoke(rec, 3, rec.size() - 7, 4);
            newFades.insert(newFades.end(), rec.begin(), rec.end());

            const PlPlacementDonor& pd = fadeDonor;
            std::vector<uint8_t> p = PlCopy(*pd.from, *pd.placement);
            const size_t leaf = pd.leaf->offset - pd.placement->offset;
            // The zero-based position the new record will have in the fade list: with 4 fades
            // present the first new one is 4, the next 5. This holds because the records are
            // appended in the same order.
            PlPoke(p, leaf + 11, (uint64_t)fadeRecords.size() + fadeCount, 4);
            PlPoke(p, leaf + 16, it.position, 8);
            PlPoke(p, leaf + 25, 0xFFFE, 2);
            placements.insert(placements.end(), p.begin(), p.end());
            fadeCount++;
        }
        // Nothing has been written to the session yet, so an item out of order only discards the
        // buffers.
        if (it.position < previous)
            return PlFail(session, "items must come in time order, after the track's last placement");
        previous = it.position;
    }

    uint32_t insertAt = 0;
    if (nameEnd + 4 > target->End())
        return PlFail(session, "the empty channel list is not as expected");
    const uint32_t count = Get32(sb, nameEnd);
    if (target->children.empty()) {
        // An empty channel ends with a count of 0 and a 16-bit 1. The new placements go between
        // the two, keeping the 1 at the end.
        if (count != 0 || nameEnd + 6 != target->End() || Get16(sb, nameEnd + 4) != 1)
            return PlFail(session, "the empty channel list is not as expected");
        insertAt = (uint32_t)nameEnd + 4;
    } else {
        for (const Block& c : target->children)
            if (c.contentType != kPlacement)
                return PlFail(session, "the channel list holds something other than placements");
        insertAt = (uint32_t)target->children.back().End();
    }

    // sb refers to the session's own bytes, so the old size must be taken before the edit for the
    // note.
    const size_t before = sb.size();
    std::vector<Splice> splices;
    std::vector<uint8_t> bytes;
    PlPut(bytes, (uint64_t)count + items.size(), 4);
    splices.push_back(Splice{(uint32_t)nameEnd, 4, bytes, target->offset});
    splices.push_back(Splice{insertAt, 0, placements, target->offset});
    if (fadeCount > 0) {
        bytes.clear();
        PlPut(bytes, (uint64_t)fadeRecords.size() + fadeCount, 4);
        splices.push_back(Splice{fades->offset + 9, 4, bytes, fades->offset});
        // An empty fade list takes its first record right behind the count, at byte 13.
        const uint32_t at = fadeRecords.empty() ? fades->offset + 13 : (uint32_t)fadeRecords.back()->End();
        splices.push_back(Splice{at, 0, newFades, fades->offset});
    }
    if (!ApplySplices(session, splices, (int)(items.size() + fadeCount)))
        return false;
    if (note) {
        char text[512];
        // snprintf cuts a long track name off at the buffer's end.
        std::snprintf(text, sizeof text, "placed %u (of them %u fades) on %s; %zu -> %zu bytes", (unsigned)items.size(),
                      fadeCount, track.c_str(), before, session.bytes.size());
        *note = text;
    }
    return true;
}

} // namespace Ptx
