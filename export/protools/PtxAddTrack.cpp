/*
 * Copies one track, an audio track or a basic folder, from a donor session into another session
 * held in memory. AddTrackImpl reads both track lists, settles the new object ID, then lets the
 * Copy steps build altered copies of the donor's blocks inside AddCtx. CopySplices, JoinFolder and
 * the Extend steps for groups, markers and rows queue edits against the unchanged session bytes,
 * so these steps must all run before ApplySplices changes the layout. RenameCopies and ExtendIndex
 * follow and look the new blocks up again in the edited session. The steps check the expected
 * layout as they go and stop with a message in the session's error text when it differs.
 */
#include "export/protools/PtxAddTrack.h"

#include "export/protools/PtxIndex.h"
#include "export/protools/PtxSplices.h"

#include <algorithm>
#include <map>
#include <cstdio>
#include <cstring>
#include <set>

namespace Ptx {

// Names here are file-local but live in a namespace of their own, so no
// other file of the folder can collide with them in a unity batch.
namespace AddTrackLocal {

using Bytes = std::vector<uint8_t>;

// Content types the steps search for. The list types are looked up among the top-level blocks
// through FirstTopOf, while pools, view records, groups, markers and rows are found by walking
// down the tree.
constexpr uint16_t kRecordList = 0x1015;
constexpr uint16_t kRecord = 0x1014;
constexpr uint16_t kLaneList = 0x1054;
constexpr uint16_t kLane = 0x1052;
constexpr uint16_t kPlaylistList = 0x2107;
constexpr uint16_t kPlaylist = 0x210B;
constexpr uint16_t kSubtreeList = 0x2624;
constexpr uint16_t kAudioSubtree = 0x261C;
constexpr uint16_t kFolderSubtree = 0x263B;
constexpr uint16_t kPool = 0x261B;
constexpr uint16_t kViewRecord = 0x2015;
constexpr uint16_t kViewMiddle = 0x2434;
constexpr uint16_t kViewSide = 0x2038;
constexpr uint16_t kViewTail = 0x2580;
constexpr uint16_t kFolderTable = 0x210C;
constexpr uint16_t kGroup = 0x202A;
constexpr uint16_t kMarkerRecord = 0x2077;
constexpr uint16_t kMarkerEntry = 0x2506;
constexpr uint16_t kEditWindow = 0x2587;
constexpr uint16_t kRows = 0x258A;
constexpr uint16_t kRowsFirst = 0x2581;
constexpr uint16_t kRowKey = 0x2589;
// First and last own position of the ten 32-bit numbers in a pool block, counted as OwnOffset
// counts: 43 to 82 is 40 bytes, or 10 numbers of 4 bytes.
constexpr uint32_t kPoolFirstOwn = 43;
constexpr uint32_t kPoolLastOwn = 82;
// Upper bounds for the counts read from a track record. A larger count is taken as a sign that the
// record has another layout, and ReadTrackRecord refuses it.
constexpr uint32_t kMaxRecordLanes = 8;
constexpr uint32_t kMaxRecordExtra = 64;

// Returns false so that a step can set the message and leave in one statement. The message goes to
// the session, also when the donor is what did not fit.
static bool Fail(File& f, const char* why)
{
    f.error = why;
    return false;
}

static Bytes Le32(uint32_t v)
{
    return Bytes{(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}

// Writes low byte first and does not grow the buffer, so both bytes at the position must exist
// already.
static void Poke16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}

// Takes the first part by value, so the caller's own bytes stay as they are and calls can be
// nested to join several parts in order.
static Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The copy starts at the block's offset, so a file offset becomes a position in the copy by
// subtracting that offset. CopySubtree relies on this for its edits.
static Bytes CopyOf(const File& f, const Block& b)
{
    return Bytes(f.bytes.begin() + b.offset, f.bytes.begin() + (long)b.End());
}

// A length-prefixed name at a block offset; one that does not fit reads as "".
static std::string NameIn(const std::vector<uint8_t>& bytes, const Block& b, uint32_t at)
{
    // The sums are kept in 64 bits so that a large length or offset cannot wrap round and pass the
    // bounds check.
    const uint64_t pos = (uint64_t)b.offset + at;
    if (pos + 4 > b.End())
        return "";
    const uint32_t len = Get32(bytes, (size_t)pos);
    if (len >= 256 || pos + 4 + len > b.End())
        return "";
    return std::string((const char*)bytes.data() + pos + 4, len);
}

// Every occurrence overwritten, scanning on after each; the count is returned.
static int ReplaceId(Bytes& v, const ObjectId& from, const ObjectId& to)
{
    int count = 0;
    // After a hit the scan jumps past all 8 bytes, so the ID just written is not searched again.
    // This matters when the old and new IDs are equal, as with keepId: the count still comes out
    // right.
    for (size_t i = 0; i + 8 <= v.size();) {
        if (std::memcmp(v.data() + i, from.data(), 8) == 0) {
            std::memcpy(v.data() + i, to.data(), 8);
            count++;
            i += 8;
        } else {
            i++;
        }
    }
    return count;
}

// Looks at direct children and keeps file order, so an index into the result can serve as a lane,
// record or playlist number. The pointers are good only while the block tree stays unchanged.
static std::vector<const Block*> KidsOf(const Block& b, uint16_t ct)
{
    std::vector<const Block*> out;
    for (const Block& c : b.children)
        if (c.contentType == ct)
            out.push_back(&c);
    return out;
}

// File offset of a block's own position, or -1 when a child stands there or
// the block ends first.
static int64_t OwnOffset(const Block& b, uint32_t own)
{
    // Counting starts behind the block header, and a whole child counts as one position whatever
    // its length. With 5 plain bytes and then a 30-byte child, position 4 is the last of those
    // bytes, 5 gives -1, and 6 is the first byte behind the child.
    uint64_t pos = (uint64_t)b.offset + kBlockHeader;
    uint32_t k = 0;
    size_t c = 0;
    while (pos < b.End()) {
        if (c < b.children.size() && b.children[c].offset == pos) {
            if (k == own)
                return -1;
            pos = b.children[c].End();
            c++;
        } else {
            if (k == own)
                return (int64_t)pos;
            pos++;
        }
        k++;
    }
    return -1;
}

static bool PoolNumbersAt(const Block& b, uint32_t& at)
{
    const int64_t first = OwnOffset(b, kPoolFirstOwn);
    const int64_t last = OwnOffset(b, kPoolLastOwn);
    // Both ends must be plain bytes exactly 39 apart in the file. A child between them would take
    // one position but more than one byte, so the distance shows that the ten numbers lie in one
    // unbroken run.
    if (first < 0 || last < 0 || last != first + 39)
        return false;
    at = (uint32_t)first;
    return true;
}

static bool HasAncestorOf(const std::vector<const Block*>& chain, uint16_t ct)
{
    for (const Block* b : chain)
        if (b->contentType == ct)
            return true;
    return false;
}

// A rows block of the edit window holding T row keys.
struct Rows {
    const Block* block = nullptr;
    // True when an edit window block encloses this one at some depth. It is used to choose when
    // more than one block has the right layout.
    bool inWindow = false;
};

// Expects a first child, then a 32-bit track count, then one key block per track, with the first
// key directly behind the count. Further children after the keys are accepted. ExtendRows can
// therefore index children 1 to T without more checks.
static bool RowsLayout(const std::vector<uint8_t>& bytes, const Block& b, uint32_t tracks)
{
    const std::vector<Block>& kids = b.children;
    if (kids.empty() || kids[0].contentType != kRowsFirst || kids[0].End() + 4 > b.End())
        return false;
    const uint32_t t = Get32(bytes, (size_t)kids[0].End());
    if (t != tracks || kids.size() < (size_t)t + 1)
        return false;
    // A key holds its 16-bit row number at +9, so it needs at least 11 bytes before that number
    // may be read.
    for (uint32_t i = 1; i <= t; i++)
        if (kids[i].contentType != kRowKey || (uint64_t)kids[i].offset + 11 > kids[i].End())
            return false;
    return t == 0 || kids[1].offset == kids[0].End() + 4;
}

// The chain holds the ancestors of the blocks being looked at. It is pushed before going down and
// popped after, so it is back to its former state when the call returns.
static void FindRows(const std::vector<uint8_t>& bytes, const std::vector<Block>& blocks, uint32_t tracks,
                     std::vector<const Block*>& chain, std::vector<Rows>& out)
{
    for (const Block& b : blocks) {
        if (b.contentType == kRows && RowsLayout(bytes, b, tracks))
            out.push_back(Rows{&b, HasAncestorOf(chain, kEditWindow)});
        chain.push_back(&b);
        FindRows(bytes, b.children, tracks, chain, out);
        chain.pop_back();
    }
}

static const Block* OneRowsBlock(const File& f, uint32_t tracks)
{
    std::vector<Rows> found;
    std::vector<const Block*> chain;
    FindRows(f.bytes, f.blocks, tracks, chain, found);
    // A single candidate is accepted wherever it stands. Only when there are several does the edit
    // window decide, and unless exactly one is left the result is null, which ExtendRows reports
    // as a failure.
    if (found.size() > 1)
        found.erase(std::remove_if(found.begin(), found.end(), [](const Rows& r) { return !r.inWindow; }),
                    found.end());
    return found.size() == 1 ? found[0].block : nullptr;
}

// The lane-number fields of a track record, as positions in the record.
struct RecordFields {
    // Positions of the 16-bit and 32-bit lane numbers. They are kept as positions, not values, so
    // that CopyLanesAndRecord can first check the numbers and then shift them in place.
    std::vector<uint32_t> u16s, u32s;
    // Where the record's 8-byte object ID starts, just behind its marker. CopyLanesAndRecord
    // writes the new track's second ID there.
    uint32_t idAt = 0;
};

// Walks the record from front to back, since each count decides where the next field lies. For a
// 7-byte name, 2 lanes and no extras, the lane count is at 21, the ID at 37, the extra count at
// 48, the 32-bit numbers at 52 and the last count at 61; the record must then be 66 bytes long.
static bool ReadTrackRecord(const Bytes& rec, RecordFields& out)
{
    const uint64_t size = rec.size();
    auto has = [&](uint64_t at, uint64_t n) { return at + n <= size; };
    if (!has(9, 4))
        return false;
    const uint32_t nameLen = Get32(rec, 9);
    if (nameLen > 255 || !has(13 + (uint64_t)nameLen, 5))
        return false;
    // One byte stands between the end of the name and the lane count, hence 14 and not 13.
    const uint64_t cAt = 14 + (uint64_t)nameLen;
    const uint32_t c = Get32(rec, cAt);
    if (c < 1 || c > kMaxRecordLanes)
        return false;
    const uint64_t r = cAt + 4 + 2ull * c;
    if (!has(r, 23) || Get32(rec, r) != 0 || Get32(rec, r + 4) != kObjectMarker)
        return false;
    const uint32_t e = Get32(rec, r + 19);
    if (e > kMaxRecordExtra)
        return false;
    // The 32-bit numbers follow the second run of 16-bit ones, and there must be one for each
    // number of both runs. One more byte and another count come after them, which the bounds check
    // includes.
    const uint64_t q = r + 23 + 2ull * e;
    const uint64_t ce = (uint64_t)c + e;
    if (!has(q, 4 * ce + 1 + 4))
        return false;
    for (uint32_t i = 0; i < c; i++)
        out.u16s.push_back((uint32_t)(cAt + 4 + 2 * i));
    for (uint32_t i = 0; i < e; i++)
        out.u16s.push_back((uint32_t)(r + 23 + 2 * i));
    for (uint64_t i = 0; i < ce; i++) {
        out.u32s.push_back((uint32_t)(q + 4 * i));
        // The 32-bit run must repeat the 16-bit values in the same order. This holds the positions
        // to the layout and lets the caller shift both runs by the same amount.
        if (Get32(rec, q + 4 * i) != Get16(rec, out.u16s[i]))
            return false;
    }
    const uint64_t gAt = q + 4 * ce + 1;
    const uint32_t g = Get32(rec, gAt);
    if (g > kMaxRecordExtra)
        return false;
    const uint64_t last = gAt + 4 + 4ull * g;
    // The record must end in a single zero byte exactly where the counts say. The size is compared
    // first, so the read of that byte stays inside the buffer.
    if (last + 1 != size || rec[last] != 0)
        return false;
    // This last run has no 16-bit twin, so its values are checked later, when the caller requires
    // all numbers to be lanes of the donor track.
    for (uint32_t i = 0; i < g; i++)
        out.u32s.push_back((uint32_t)(gAt + 4 + 4 * i));
    out.idAt = (uint32_t)(r + 8);
    return true;
}

// Compares n bytes but skips those flagged in the second table, which are the ones that may differ
// between donors. The caller must make sure that n bytes are present at the position.
static bool Matches(const Bytes& v, size_t at, const uint8_t* form, const bool* any, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (!any[i] && v[at + i] != form[i])
            return false;
    return true;
}

static void PoolsBelow(const std::vector<Block>& blocks, std::vector<const Block*>& out)
{
    for (const Block& b : blocks) {
        if (b.contentType == kPool)
            out.push_back(&b);
        PoolsBelow(b.children, out);
    }
}

static void ViewsBelow(const std::vector<Block>& blocks, std::vector<const Block*>& out)
{
    for (const Block& b : blocks) {
        if (b.contentType == kViewRecord)
            out.push_back(&b);
        ViewsBelow(b.children, out);
    }
}

static void BlocksOfType(const std::vector<Block>& blocks, uint16_t ct, std::vector<const Block*>& out)
{
    for (const Block& b : blocks) {
        if (b.contentType == ct)
            out.push_back(&b);
        BlocksOfType(b.children, ct, out);
    }
}

// Overwrites four bytes with four, so the length stays the same and no parent block is named.
static Splice Count(uint32_t pos, uint32_t value)
{
    return Splice{pos, 4, Le32(value), 0};
}

// Removes nothing and adds bytes before the position. The parent's offset goes along because the
// insertion makes that block longer.
static Splice Insert(uint32_t pos, Bytes bytes, const Block& parent)
{
    return Splice{pos, 0, std::move(bytes), parent.offset};
}

// Where a copy goes in a list: after its last child of the type, else at its
// first child, else right after the count at +9.
static uint32_t ListEnd(const Block& list, uint16_t ct)
{
    const std::vector<const Block*> kids = KidsOf(list, ct);
    if (!kids.empty())
        return (uint32_t)kids.back()->End();
    if (!list.children.empty())
        return list.children[0].offset;
    // The count takes the four bytes from +9 to +12, so in an empty list the first copy starts at
    // +13.
    return list.offset + 13;
}

// Steps 5 to 12, with what steps 1 to 4 found.
struct AddCtx {
    // Holds references, so both files must outlive the context. Block pointers found in the
    // session describe it as it was before ApplySplices; those into the donor stay usable because
    // the donor is const here.
    AddCtx(File& session, const File& donor) : s(session), d(donor) {}
    File& s;
    const File& d;
    TrackList sl, dl;
    // Track counts of session and donor, then the donor track's zero-based row. As the new track
    // goes last, the session's count is also its zero-based row there.
    uint32_t n = 0, b = 0, k = 0;
    bool folder = false;
    const Entry* donorEntry = nullptr;
    // A track has two IDs, the second made by SecondId. The track list, playlist and subtree
    // copies are given the first; the track record gets the second.
    ObjectId donorId{}, donorId2{}, newId{}, newId2{};
    bool hasColour = false;
    int16_t colour = 0;
    std::string donorName, folderName;
    // Edits collected against the session's present offsets. They are not applied one at a time,
    // since the first insertion would make the later positions wrong.
    std::vector<Splice> splices;
    // Blocks added so far, handed to ApplySplices with the edits. A copied playlist or subtree
    // counts as one, whatever it holds inside.
    int blocks = 0;

    Bytes entry, row1, row2;
    const Block *sLanes = nullptr, *sRecords = nullptr, *dLanes = nullptr, *dRecords = nullptr;
    // Lanes and track records the session has now, and the lanes being added. The first two become
    // the zero-based numbers of the new track's first lane and of its record.
    uint32_t m = 0, r = 0, lanes = 0;
    Bytes record, laneCopies;
    // Zero-based place of the donor's record among the donor's track records. The donor subtree
    // refers to it by that number, which CopySubtree checks.
    size_t donorRecordAt = 0;
    const Block *sPlaylists = nullptr, *dPlaylists = nullptr, *donorPlaylist = nullptr;
    // Playlists in the session before the copy. The view record counts from one, so the new
    // track's number there is this plus one.
    uint32_t p = 0;
    Bytes playlist;
    const Block* sSubtrees = nullptr;
    Bytes subtree;
    // Highest number in use in the session's element pools; the new pool is numbered from the next
    // one up.
    uint32_t poolTop = 0;
    const Block* donorRecord = nullptr;
    const Block* donorSubtree = nullptr;
    // The donor's lanes in file order. ExtendIndex pairs them with the last lanes of the edited
    // session, which were inserted in the same order.
    std::vector<const Block*> donorLanes;
};

static bool CopyTrackListRows(AddCtx& c)
{
    const Entry& e = *c.donorEntry;
    c.entry.assign(c.d.bytes.begin() + e.start, c.d.bytes.begin() + e.end);
    // The entry's ID position points at the 4-byte object marker, so the ID itself starts 4 bytes
    // later.
    std::memcpy(c.entry.data() + (e.idPos - e.start) + 4, c.newId.data(), 8);
    // The row number counts from one and takes the two bytes before the entry's final byte. In a
    // session of 3 tracks the new entry gets 4.
    Poke16(c.entry, c.entry.size() - 3, (uint16_t)(c.n + 1));

    const Block& list = *c.dl.block;
    const Block& first = list.children[c.k];
    // The track list holds two runs of row blocks, each in track order. With 5 donor tracks and
    // row 2, the track's blocks are children 2 and 7.
    const Block& second = list.children[c.b + c.k];
    // Both blocks are picked by place alone, so their names are compared to make sure that they
    // belong to the donor track.
    if (NameIn(c.d.bytes, first, 11) != c.donorName || NameIn(c.d.bytes, second, 11) != c.donorName)
        return Fail(c.s, "the donor's track list entries are not in row order");
    c.row1 = CopyOf(c.d, first);
    c.row2 = CopyOf(c.d, second);
    if (ReplaceId(c.row1, c.donorId, c.newId) != 2 || ReplaceId(c.row2, c.donorId, c.newId) != 2)
        return Fail(c.s, "donor 0x251A IDs not as expected");
    if (c.hasColour) {
        // The colour is the last two bytes of both row blocks. Without a requested colour the
        // donor's own bytes stay in the copy.
        Poke16(c.row1, c.row1.size() - 2, (uint16_t)c.colour);
        Poke16(c.row2, c.row2.size() - 2, (uint16_t)c.colour);
    }
    return true;
}

static bool CopyLanesAndRecord(AddCtx& c)
{
    c.sLanes = FirstTopOf(c.s, kLaneList);
    c.sRecords = FirstTopOf(c.s, kRecordList);
    c.dLanes = FirstTopOf(c.d, kLaneList);
    c.dRecords = FirstTopOf(c.d, kRecordList);
    if (!c.sLanes || !c.sRecords || !c.dLanes || !c.dRecords || c.sLanes->End() < c.sLanes->offset + 13ull ||
        c.sRecords->End() < c.sRecords->offset + 13ull)
        return Fail(c.s, "no channel or track record list");
    c.m = Get32(c.s.bytes, c.sLanes->offset + 9);
    // The stored count numbers the new lanes, so it has to agree with the lane blocks really
    // present.
    if (KidsOf(*c.sLanes, kLane).size() != c.m)
        return Fail(c.s, "the session's lane count disagrees");

    // A folder brings no track record and no lanes. Its lane count stays zero, and CopySplices
    // leaves both lists alone.
    if (!c.folder) {
        const std::vector<const Block*> records = KidsOf(*c.dRecords, kRecord);
        const Block* donorRecord = nullptr;
        for (size_t i = 0; i < records.size(); i++)
            if (NameIn(c.d.bytes, *records[i], 9) == c.donorName) {
                donorRecord = records[i];
                c.donorRecordAt = i;
            }
        if (!donorRecord)
            return Fail(c.s, "no donor track record");
        c.donorRecord = donorRecord;
        c.record = CopyOf(c.d, *donorRecord);
        RecordFields fields;
        if (!ReadTrackRecord(c.record, fields))
            return Fail(c.s, "donor track record not as expected");

        const std::vector<const Block*> all = KidsOf(*c.dLanes, kLane);
        std::vector<uint32_t> positions;
        for (size_t i = 0; i < all.size(); i++) {
            if (NameIn(c.d.bytes, *all[i], 9) != c.donorName)
                continue;
            // A lane with child blocks holds content. That is refused, so the donor must be an
            // empty track.
            if (!all[i]->children.empty())
                return Fail(c.s, "the donor track is not empty");
            positions.push_back((uint32_t)i);
            c.donorLanes.push_back(all[i]);
            const Bytes lane = CopyOf(c.d, *all[i]);
            c.laneCopies.insert(c.laneCopies.end(), lane.begin(), lane.end());
        }
        c.lanes = (uint32_t)positions.size();
        // The set drops repeats, as the same lane number stands in several fields of the record.
        std::set<uint32_t> values;
        for (uint32_t at : fields.u16s)
            values.insert(Get16(c.record, at));
        for (uint32_t at : fields.u32s)
            values.insert(Get32(c.record, at));
        // The record's numbers must be one gapless run equal to the lane blocks' places in the
        // list. Lanes 4 and 5 give the values 4 and 5, and 5 - 4 + 1 is 2, the number of lanes.
        // Without this a single shift could not renumber them all.
        if (c.lanes == 0 || values.size() != c.lanes || *values.begin() != positions.front() ||
            *values.rbegin() != positions.back() || *values.rbegin() - *values.begin() + 1 != c.lanes)
            return Fail(c.s, "donor lanes disagree with its record");
        // The new lanes go behind the session's. If the donor's first lane is 4 and the session
        // has 10 lanes, the shift is 6, and lanes 4 and 5 become 10 and 11.
        const int64_t shift = (int64_t)c.m - positions.front();
        for (uint32_t at : fields.u16s) {
            const int64_t v = Get16(c.record, at) + shift;
            // Part of the lane numbers are stored in 16 bits, so 65535 is the highest the record
            // can hold.
            if (v >= 65536)
                return Fail(c.s, "too many lanes");
            Poke16(c.record, at, (uint16_t)v);
        }
        for (uint32_t at : fields.u32s)
            Put32(c.record, at, (uint32_t)(Get32(c.record, at) + shift));
        std::memcpy(c.record.data() + fields.idAt, c.newId2.data(), 8);
    }
    c.r = Get32(c.s.bytes, c.sRecords->offset + 9);
    if (KidsOf(*c.sRecords, kRecord).size() != c.r)
        return Fail(c.s, "the session's track record count disagrees");
    return true;
}

static bool CopyPlaylist(AddCtx& c)
{
    c.sPlaylists = FirstTopOf(c.s, kPlaylistList);
    c.dPlaylists = FirstTopOf(c.d, kPlaylistList);
    if (!c.sPlaylists || !c.dPlaylists)
        return Fail(c.s, "no playlist list");
    // The playlist is found by name, like the record, and the last one of that name is taken.
    for (const Block* pl : KidsOf(*c.dPlaylists, kPlaylist))
        if (NameIn(c.d.bytes, *pl, 13) == c.donorName)
            c.donorPlaylist = pl;
    const Block& list = *c.sPlaylists;
    if (!c.donorPlaylist || list.End() < list.offset + 22ull)
        return Fail(c.s, "playlist list not as expected");
    c.p = Get32(c.s.bytes, list.offset + 18);
    const size_t have = KidsOf(list, kPlaylist).size();
    // An empty list must have the one expected size and no children, because CopySplices then puts
    // the first playlist at the very end of the block.
    if (c.p != have || (have == 0 && (!list.children.empty() || list.size != 15)))
        return Fail(c.s, "playlist list not as expected");
    c.playlist = CopyOf(c.d, *c.donorPlaylist);
    // The count shows that the copy had exactly one ID to change; another number means that the
    // playlist has a different layout.
    if (ReplaceId(c.playlist, c.donorId, c.newId) != 1)
        return Fail(c.s, "donor playlist ID not as expected");
    return true;
}

// Has no fixed position for the colour, so it looks for the bytes around it and demands exactly
// one match. With none or several it fails, as a wrong guess would overwrite other data.
static bool ColourSubtree(AddCtx& c)
{
    Bytes& v = c.subtree;
    const uint8_t lo = (uint8_t)c.colour, hi = (uint8_t)((uint16_t)c.colour >> 8);
    if (!c.folder) {
        static const uint8_t kWindow[12] = {0, 0, 0, 1, 0, 0, 1, 0x80, 0, 0, 0, 0};
        // True marks the two colour bytes themselves, whose value in the donor may be anything.
        static const bool kAnyW[12] = {false, false, false, false, true,  true,
                                       false, false, false, false, false, false};
        std::vector<size_t> at;
        for (size_t i = 0; i + 12 <= v.size(); i++)
            if (Matches(v, i, kWindow, kAnyW, 12))
                at.push_back(i);
        if (at.size() != 1)
            return Fail(c.s, "donor track colour not found");
        v[at[0] + 4] = lo;
        v[at[0] + 5] = hi;
        return true;
    }
    static const uint8_t kShown[10] = {0x37, 0x20, 0, 0, 1, 0, 0, 0, 0, 0x5C};
    static const bool kAnyS[10] = {false, false, false, true, false, false, false, false, false, false};
    static const uint8_t kColour[10] = {0xE0, 0x3F, 0, 0, 0, 0, 1, 0, 9, 0x3D};
    static const bool kAnyC[10] = {false, false, false, false, true, true, false, false, false, false};
    std::vector<size_t> shown, colour;
    // q stands at the seventh byte of both patterns, 6 bytes in, and 4 bytes from there on must
    // exist for all 10 to fit.
    for (size_t q = 6; q + 4 <= v.size(); q++) {
        if (Matches(v, q - 6, kShown, kAnyS, 10))
            shown.push_back(q);
        if (Matches(v, q - 6, kColour, kAnyC, 10))
            colour.push_back(q);
    }
    if (shown.size() != 1 || colour.size() != 1)
        return Fail(c.s, "donor folder colour not found");
    // The pattern requires a zero here and it is set to one. The colour goes into the two bytes
    // before the seventh byte of the other pattern, its low byte first.
    v[shown[0]] = 0x01;
    v[colour[0] - 2] = lo;
    v[colour[0] - 1] = hi;
    return true;
}

// Builds the subtree copy and changes it in place without altering its length, so positions taken
// from the donor's blocks stay right throughout. It needs the record count from CopyLanesAndRecord
// and the playlists from CopyPlaylist, and therefore runs after both.
static bool CopySubtree(AddCtx& c)
{
    c.sSubtrees = FirstTopOf(c.s, kSubtreeList);
    const Block* dSubtrees = FirstTopOf(c.d, kSubtreeList);
    // An empty list must have the expected size, since the copy then goes directly behind its
    // count at +13.
    if (!c.sSubtrees || !dSubtrees || c.sSubtrees->End() < c.sSubtrees->offset + 13ull ||
        Get32(c.s.bytes, c.sSubtrees->offset + 9) != c.sSubtrees->children.size() ||
        (c.sSubtrees->children.empty() && c.sSubtrees->size != 6))
        return Fail(c.s, "track subtree list not as expected");

    const uint16_t want = c.folder ? kFolderSubtree : kAudioSubtree;
    const Block* tree = nullptr;
    for (const Block& t : dSubtrees->children) {
        if (t.contentType != want)
            continue;
        const Bytes bytes = CopyOf(c.d, t);
        // The subtree is picked by the ID and not by a name. A second one with the same ID is
        // refused because the choice would be open.
        if (!BytesContain(bytes, c.donorId.data(), 8))
            continue;
        if (tree)
            return Fail(c.s, "two donor subtrees");
        tree = &t;
    }
    if (!tree)
        return Fail(c.s, "no donor track subtree");
    c.donorSubtree = tree;
    c.subtree = CopyOf(c.d, *tree);
    Bytes& v = c.subtree;
    const uint32_t base = tree->offset;
    if (ReplaceId(v, c.donorId, c.newId) != 3)
        return Fail(c.s, "donor subtree IDs not as expected");
    if (c.hasColour && !ColourSubtree(c))
        return false;

    // Looks at the 8 bytes behind each object marker in the copy. They must be one of the new
    // track's own IDs, which the session need not hold yet, or an ID found somewhere in the
    // session. Otherwise the track would refer to an object that does not exist there.
    for (size_t i = 0; i + 12 <= v.size(); i++) {
        if (Get32(v, i) != kObjectMarker)
            continue;
        const uint8_t* id = v.data() + i + 4;
        if (std::memcmp(id, c.newId.data(), 8) != 0 && std::memcmp(id, c.newId2.data(), 8) != 0 &&
            !BytesContain(c.s.bytes, id, 8))
            return Fail(c.s, "the donor track uses an object this session lacks (its output?)");
    }

    std::vector<const Block*> pools;
    PoolsBelow(c.s.blocks, pools);
    // A session without pools leaves this at zero, and the new pool is then numbered 1 to 10.
    uint32_t top = 0;
    for (const Block* pool : pools) {
        uint32_t at = 0;
        if (!PoolNumbersAt(*pool, at))
            return Fail(c.s, "an element pool is not where expected");
        for (int i = 0; i < 10; i++)
            top = std::max(top, Get32(c.s.bytes, at + 4 * i));
    }
    c.poolTop = top;
    std::vector<const Block*> mine;
    PoolsBelow(tree->children, mine);
    // An audio track must have exactly one pool and a folder none.
    if (mine.size() != (c.folder ? 0u : 1u))
        return Fail(c.s, "donor element pool not as expected");
    for (const Block* pool : mine) {
        uint32_t at = 0;
        if (!PoolNumbersAt(*pool, at))
            return Fail(c.s, "donor element pool not as expected");
        // Turns the position in the donor file into one in the copy.
        at -= base;
        const uint32_t first = Get32(v, at);
        for (uint32_t i = 0; i < 10; i++) {
            // The donor's numbers must rise by one, so giving out a new rising run keeps their
            // order. If the session's highest is 120, the new pool gets 121 to 130.
            if (Get32(v, at + 4 * i) != first + i)
                return Fail(c.s, "donor element pool not as expected");
            Put32(v, at + 4 * i, top + 1 + i);
        }
    }

    const std::vector<const Block*> playlists = KidsOf(*c.dPlaylists, kPlaylist);
    // Compares addresses, which works because both lists of pointers come from the same donor
    // block. The place found is the playlist's zero-based number.
    auto found = std::find(playlists.begin(), playlists.end(), c.donorPlaylist);
    if (found == playlists.end() || tree->children.empty())
        return Fail(c.s, "donor playlist not as expected");
    const uint32_t donorP = (uint32_t)(found - playlists.begin());

    if (!c.folder) {
        const uint64_t at = tree->children[0].End() - base;
        const uint32_t d = (uint32_t)c.donorRecordAt;
        // Behind the first child stand the record number, a 1, the record number again and 0xFFFF,
        // 12 bytes in all. Both numbers must be the donor record's place before they are replaced.
        if (at + 12 > v.size() || Get32(v, at) != d || Get16(v, at + 4) != 1 || Get32(v, at + 6) != d ||
            Get16(v, at + 10) != 0xFFFF)
            return Fail(c.s, "donor playlist ownership not as expected");
        // The record is appended, so its zero-based number is the session's present record count.
        Put32(v, at, c.r);
        Put32(v, at + 6, c.r);
    }

    std::vector<const Block*> views;
    ViewsBelow(tree->children, views);
    if (views.size() != 1)
        return Fail(c.s, "donor track view record not as expected");
    const Block& view = *views[0];
    const std::vector<Block>& kids = view.children;
    size_t middle = 0, middles = 0;
    for (size_t i = 0; i < kids.size(); i++)
        if (kids[i].contentType == kViewMiddle) {
            middle = i;
            middles++;
        }
    // The view record must begin with a side block and have one middle block, followed by a 4-byte
    // playlist number and another side block. That number is the donor playlist's place plus one:
    // for the third playlist it is 3. The byte behind the first side block must be 0 or 1, as it
    // is reset below.
    if (middles != 1 || middle + 1 >= kids.size() || kids[0].contentType != kViewSide ||
        kids[middle + 1].contentType != kViewSide || kids[middle + 1].offset != kids[middle].End() + 4 ||
        Get32(c.d.bytes, (size_t)kids[middle].End()) != donorP + 1 || kids[0].End() >= view.End() ||
        c.d.bytes[kids[0].End()] > 1)
        return Fail(c.s, "donor track view record not as expected");
    // The tail block must be the last child, two places behind the middle one. A folder may lack
    // it, but an audio track may not.
    const bool trailing = kids.size() >= 5 && kids.back().contentType == kViewTail && middle + 3 == kids.size();
    if (!c.folder && !trailing)
        return Fail(c.s, "donor track view record not as expected");
    if (trailing) {
        // The flag comes 4 bytes behind the tail block and takes 4 bytes. It is read from the
        // donor but cleared in the copy.
        const uint64_t flag = kids.back().End() + 4;
        if (flag + 4 > view.End() || Get32(c.d.bytes, flag) > 1)
            return Fail(c.s, "donor track view record not as expected");
        Put32(v, flag - base, 0);
    }
    // The new playlist goes last, so its number counted from one is the session's playlist count
    // plus one.
    Put32(v, kids[middle].End() - base, c.p + 1);
    v[kids[0].End() - base] = 0;
    return true;
}

// Queues the edits for the lists every new track needs, plus record and lanes for an audio track.
// It cannot fail, since the Copy steps have already checked the positions it uses.
static void CopySplices(AddCtx& c)
{
    const Block& list = *c.sl.block;
    c.splices.push_back(Count(c.sl.countPos, c.n + 1));
    if (c.n > 0) {
        // The entries stand before the first row block, so inserting there puts the new entry
        // last.
        c.splices.push_back(Insert(list.children[0].offset, c.entry, list));
        // The second count lies between the two runs of row blocks. The edit replaces its 4 bytes
        // with the new row block and the raised count, which keeps the count behind the first run.
        c.splices.push_back(
            Splice{(uint32_t)list.children[c.n - 1].End(), 4, Cat(c.row1, Le32(c.n + 1)), list.offset});
        c.splices.push_back(Insert((uint32_t)list.children[2 * c.n - 1].End(), c.row2, list));
    } else {
        // An empty track list has four zero bytes in place of the second count, as ReadTrackList
        // has checked. They are replaced by the entry, the first row block, a count of 1 and the
        // second row block.
        Bytes all = Cat(Cat(Cat(c.entry, c.row1), Le32(1)), c.row2);
        c.splices.push_back(Splice{c.sl.countPos + 4, 4, std::move(all), list.offset});
    }
    c.blocks += 2;
    if (!c.folder) {
        c.splices.push_back(Count(c.sRecords->offset + 9, c.r + 1));
        c.splices.push_back(Insert(ListEnd(*c.sRecords, kRecord), c.record, *c.sRecords));
        c.splices.push_back(Count(c.sLanes->offset + 9, c.m + c.lanes));
        c.splices.push_back(Insert(ListEnd(*c.sLanes, kLane), c.laneCopies, *c.sLanes));
        c.blocks += 1 + (int)c.lanes;
    }
    const std::vector<const Block*> playlists = KidsOf(*c.sPlaylists, kPlaylist);
    c.splices.push_back(Count(c.sPlaylists->offset + 18, c.p + 1));
    c.splices.push_back(Insert(playlists.empty() ? (uint32_t)c.sPlaylists->End() : (uint32_t)playlists.back()->End(),
                               c.playlist, *c.sPlaylists));
    const Block& subtrees = *c.sSubtrees;
    c.splices.push_back(Count(subtrees.offset + 9, (uint32_t)subtrees.children.size() + 1));
    const uint32_t subtreeAt =
        subtrees.children.empty() ? subtrees.offset + 13 : (uint32_t)subtrees.children.back().End();
    c.splices.push_back(Insert(subtreeAt, c.subtree, subtrees));
    c.blocks += 2;
}

// The table holds a count at +9 and then records, each made of 5 bytes, a marker, the folder's ID,
// a member count and the members. A record without members takes 21 bytes, and each member adds
// 17: 5 bytes, the marker and an ID.
static bool JoinFolder(AddCtx& c)
{
    const Block* table = FirstTopOf(c.s, kFolderTable);
    if (!table || !table->children.empty() || table->End() < table->offset + 13ull)
        return Fail(c.s, "folder table not as expected");
    const Entry* holder = nullptr;
    size_t holderRow = 0;
    for (size_t i = 0; i < c.sl.entries.size(); i++)
        if (c.sl.entries[i].name == c.folderName) {
            holder = &c.sl.entries[i];
            holderRow = i;
        }
    if (c.n == 0 || !holder || (holder->kind != kKindFolderHolder && holder->kind != kKindBasicFolder))
        return Fail(c.s, "no such folder");
    // Points into the session's bytes, which is possible because nothing changes them until
    // AddTrackImpl applies the splices.
    const uint8_t* folderId = c.s.bytes.data() + holder->idPos + 4;

    const std::vector<uint8_t>& by = c.s.bytes;
    const uint64_t end = table->End();
    const uint32_t records = Get32(by, table->offset + 9);
    uint64_t pos = table->offset + 13;
    int64_t countAt = -1, recordEnd = -1;
    std::set<std::string> members;
    for (uint32_t i = 0; i < records; i++) {
        if (pos + 21 > end || Get32(by, pos + 5) != kObjectMarker)
            return Fail(c.s, "folder table not as expected");
        const bool ours = std::memcmp(by.data() + pos + 9, folderId, 8) == 0;
        const uint32_t count = Get32(by, pos + 17);
        const uint64_t countPos = pos + 17;
        pos += 21;
        // Checks in 64 bits that the members fit before reading them, so a huge count stops here
        // and not in the loop.
        if ((uint64_t)count * 17 > end - pos)
            return Fail(c.s, "folder table not as expected");
        for (uint32_t j = 0; j < count; j++, pos += 17) {
            if (Get32(by, pos + 5) != kObjectMarker)
                return Fail(c.s, "folder table not as expected");
            if (ours)
                members.insert(std::string((const char*)by.data() + pos + 9, 8));
        }
        if (ours) {
            countAt = (int64_t)countPos;
            recordEnd = (int64_t)pos;
        }
    }
    // The new track goes to the end of the track list, so it follows the folder's content only if
    // each later row is listed as a member of this folder. A track listed under a nested folder
    // instead is not found here and causes a failure.
    for (size_t i = holderRow + 1; i < c.sl.entries.size(); i++)
        if (!members.count(std::string((const char*)by.data() + c.sl.entries[i].idPos + 4, 8)))
            return Fail(c.s, "the folder is not the last thing in the session");

    Bytes member(5, 0);
    member = Cat(Cat(member, Le32(kObjectMarker)), Bytes(c.newId.begin(), c.newId.end()));
    // The folder has a record already: raise its member count and add the member at the record's
    // end.
    if (countAt >= 0) {
        c.splices.push_back(Count((uint32_t)countAt, Get32(by, (size_t)countAt) + 1));
        c.splices.push_back(Insert((uint32_t)recordEnd, member, *table));
    } else {
        // The folder has no record yet. A new one of 38 bytes, 21 plus one member of 17, goes
        // behind the last record, where the loop left off.
        Bytes record = Cat(Bytes(5, 0), Le32(kObjectMarker));
        record.insert(record.end(), folderId, folderId + 8);
        record = Cat(Cat(record, Le32(1)), member);
        c.splices.push_back(Count(table->offset + 9, records + 1));
        c.splices.push_back(Insert((uint32_t)pos, record, *table));
    }
    return true;
}

static bool ExtendGroups(AddCtx& c)
{
    std::vector<const Block*> groups;
    BlocksOfType(c.s.blocks, kGroup, groups);
    int passed = 0;
    for (const Block* g : groups) {
        // Groups with other names keep their members; the new track joins just the group of this
        // name.
        if (NameIn(c.s.bytes, *g, 9) != "<ALL>")
            continue;
        bool ok = (uint64_t)g->offset + 29 + 2ull * c.n <= g->End() && Get32(c.s.bytes, g->offset + 25) == c.n;
        // The group must list the tracks 0 to n - 1 in order. With 3 tracks that is 0, 1, 2, and
        // the new member 3 is added at +35.
        for (uint32_t i = 0; ok && i < c.n; i++)
            ok = Get16(c.s.bytes, g->offset + 29 + 2 * i) == i;
        if (!ok)
            return Fail(c.s, "<ALL> group not as expected");
        c.splices.push_back(Count(g->offset + 25, c.n + 1));
        c.splices.push_back(Insert(g->offset + 29 + 2 * c.n, Bytes{(uint8_t)c.n, (uint8_t)(c.n >> 8)}, *g));
        passed++;
    }
    // At least one such group is required, so a session without it is refused.
    if (passed == 0)
        return Fail(c.s, "<ALL> group not as expected");
    return true;
}

// A marker record has one byte and one entry block per track, each with its own count, and all
// four places must grow together. A session without marker records passes unchanged; one that has
// them must already hold a track, because the new entry is copied from the last one.
static bool ExtendMarkers(AddCtx& c)
{
    static const uint8_t kLastEntry[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    std::vector<const Block*> markers;
    BlocksOfType(c.s.blocks, kMarkerRecord, markers);
    const std::vector<uint8_t>& by = c.s.bytes;
    for (const Block* mk : markers) {
        const uint64_t o = mk->offset;
        const uint32_t n = c.n;
        bool ok = n > 0 && o + 19 <= mk->End();
        const uint32_t sLen = ok ? Get32(by, o + 15) : 0;
        // The text at +19 moves everything behind it. With 4 bytes of text and 3 tracks, the count
        // is at +89, the per-track bytes at +93 to +95, and the new byte goes in at +96.
        ok = ok && sLen <= 255 && o + 89 + sLen + n <= mk->End() && Get32(by, o + 81 + sLen) == 0xFFFFFFFFu &&
             Get32(by, o + 85 + sLen) == n && mk->children.size() >= n;
        // The count before the first child must not overlap the per-track bytes.
        ok = ok && mk->children[0].offset >= o + 93 + sLen + n && Get32(by, mk->children[0].offset - 4) == n;
        // The first n children must be entries and the later ones must not, so the copy can be
        // placed directly behind child n - 1.
        for (size_t i = 0; ok && i < mk->children.size(); i++)
            ok = (mk->children[i].contentType == kMarkerEntry) == (i < n);
        const Block* last = ok ? &mk->children[n - 1] : nullptr;
        // The last entry is copied unchanged for the new track, so it must hold exactly this
        // neutral content and not something that belongs to one track.
        ok = ok && last->size == 10 && std::memcmp(by.data() + last->offset + 9, kLastEntry, 8) == 0;
        if (!ok)
            return Fail(c.s, "a marker record is not as expected");
        c.splices.push_back(Count((uint32_t)(o + 85 + sLen), n + 1));
        c.splices.push_back(Insert((uint32_t)(o + 89 + sLen + n), Bytes{0}, *mk));
        c.splices.push_back(Count(mk->children[0].offset - 4, n + 1));
        c.splices.push_back(Insert((uint32_t)last->End(), CopyOf(c.s, *last), *mk));
        c.blocks++;
    }
    return true;
}

static bool ExtendRows(AddCtx& c)
{
    const Block* mine = OneRowsBlock(c.s, c.n);
    const Block* theirs = OneRowsBlock(c.d, c.b);
    if (!mine || !theirs)
        return Fail(c.s, "edit window rows not as expected");
    const Block* key = nullptr;
    // The keys need not stand in track order, so the donor's is found by the row number inside it.
    for (uint32_t i = 1; i <= c.b; i++)
        if (Get16(c.d.bytes, theirs->children[i].offset + 9) == c.k)
            key = &theirs->children[i];
    std::set<uint16_t> rows;
    for (uint32_t i = 1; i <= c.n; i++)
        rows.insert(Get16(c.s.bytes, mine->children[i].offset + 9));
    // A set of n different numbers whose highest is n - 1 can only be 0 to n - 1. This makes n
    // free for the new track.
    if (!key || rows.size() != c.n || (c.n > 0 && *rows.rbegin() != c.n - 1))
        return Fail(c.s, "edit window row keys not as expected");
    Bytes copy = CopyOf(c.d, *key);
    Poke16(copy, 9, (uint16_t)c.n);
    const uint32_t after = (uint32_t)mine->children[0].End();
    c.splices.push_back(Count(after, c.n + 1));
    // Child 0 is not a key, so child n is the last of n keys. Without keys the copy goes behind
    // the 4-byte count.
    c.splices.push_back(Insert(c.n > 0 ? (uint32_t)mine->children[c.n].End() : after + 4, copy, *mine));
    c.blocks++;
    return true;
}

// The copies carry the donor's name; only occurrences inside blocks of the
// new track are rewritten, so a session track of the donor's name keeps it.
static bool RenameCopies(File& s, const std::string& donorName, const std::string& name, const ObjectId& id,
                         const ObjectId& id2, uint32_t lanes, bool folder)
{
    std::set<uint32_t> newLanes;
    if (const Block* list = FirstTopOf(s, kLaneList)) {
        const std::vector<const Block*> all = KidsOf(*list, kLane);
        // The new lanes were appended, so they are the last ones in the list. With 12 lanes and 2
        // added, these are lanes 10 and 11; for a folder the loop does not run.
        for (size_t i = all.size() >= lanes ? all.size() - lanes : 0; i < all.size(); i++)
            newLanes.insert(all[i]->offset);
    }
    const std::set<uint16_t>& carriers = TrackNameBlocks();
    const uint64_t len = donorName.size();
    // The length prefix is replaced together with the name, as the two names may differ in length.
    Bytes renamed = Cat(Le32((uint32_t)name.size()), Bytes(name.begin(), name.end()));
    std::vector<Splice> splices;
    Walk(s.blocks, [&](const Block& b, int) {
        if (!carriers.count(b.contentType))
            return;
        const std::vector<uint32_t> found = FindNameInOwnBytes(s, b, donorName);
        if (found.empty())
            return;
        const Bytes bytes = CopyOf(s, b);
        const bool hasId = BytesContain(bytes, id.data(), 8);
        for (uint32_t x : found) {
            bool ours = false;
            // Each block type needs its own proof that it belongs to the new track. A record
            // carries the second ID, and a lane is known by its place. The track list block holds
            // the entries of all tracks, so there the ID behind this one name is compared.
            if (b.contentType == kRecord)
                ours = BytesContain(bytes, id2.data(), 8);
            else if (b.contentType == kLane)
                ours = newLanes.count(b.offset) > 0;
            else if (b.contentType == kTrackList)
                ours = x + 22 + len <= b.End() && Get32(s.bytes, x + 10 + len) == kObjectMarker &&
                       std::memcmp(s.bytes.data() + x + 14 + len, id.data(), 8) == 0;
            else
                ours = hasId;
            if (ours)
                splices.push_back(Splice{x, (uint32_t)(4 + len), renamed, 0});
        }
    });
    // A folder has 5 places for its name; an audio track adds its record and its lanes, so a
    // stereo track has 8. Another number means that a place was missed or a foreign one was hit,
    // and nothing is renamed.
    const size_t expected = folder ? 5 : lanes + 6;
    if (splices.size() != expected) {
        s.error = "the new track's name was found " + std::to_string(splices.size()) + " times, not " +
                  std::to_string(expected);
        return false;
    }
    // Applied after the walk, so blocks do not move while they are being visited. A rename adds no
    // blocks, hence the zero.
    return ApplySplices(s, std::move(splices), 0);
}

// Donor block -> the session block that copies it, pairwise down the tree.
static bool MatchBlocks(const Block& d, const Block& s, std::map<uint32_t, uint32_t>& m)
{
    // The two trees must agree in type and number of children at each level. Otherwise children
    // would be paired wrongly and the index would point at the wrong blocks.
    if (d.contentType != s.contentType || d.children.size() != s.children.size())
        return false;
    m[d.offset] = s.offset;
    for (size_t i = 0; i < d.children.size(); i++)
        if (!MatchBlocks(d.children[i], s.children[i], m))
            return false;
    return true;
}

// Element records whose second step has one of these types keep their number when ExtendIndex
// renumbers the session's last element.
constexpr uint16_t kKeepValueA = 0x4828;
constexpr uint16_t kKeepValueB = 0x4829;

// Index records are told apart by their steps: a single step is a list record, while two or more
// are an element record when the first has kind 1 and an array record when it has kind 0.
static bool IsElementRecord(const IxRecord& r) { return r.steps.size() >= 2 && r.steps[0].kind == 1; }
static bool IsArrayRecord(const IxRecord& r) { return r.steps.size() >= 2 && r.steps[0].kind == 0; }

// The donor's index records of the donor track, pointed at the new blocks and
// merged into the session's index.
static bool ExtendIndex(AddCtx& c)
{
    File& s = c.s;
    const uint16_t lists[5] = {kTrackList, kRecordList, kLaneList, kPlaylistList, kSubtreeList};
    const Block* sl[5];
    for (int i = 0; i < 5; i++)
        if (!(sl[i] = FirstTopOf(s, lists[i])))
            return Fail(s, "index: the new blocks do not match the donor's");
    std::map<uint32_t, uint32_t> m;
    const Block& dList = *c.dl.block;
    const Block& sList = *sl[0];
    // The new row blocks are the last of each run. If the session had 3 tracks it now has 8 row
    // blocks, and the new ones are children 3 and 7.
    bool ok = sList.children.size() >= 2ull * (c.n + 1) &&
              MatchBlocks(dList.children[c.k], sList.children[c.n], m) &&
              MatchBlocks(dList.children[c.b + c.k], sList.children[2 * c.n + 1], m);
    if (ok && !c.folder) {
        const std::vector<const Block*> recs = KidsOf(*sl[1], kRecord);
        ok = !recs.empty() && MatchBlocks(*c.donorRecord, *recs.back(), m);
    }
    const std::vector<const Block*> pls = KidsOf(*sl[3], kPlaylist);
    ok = ok && !pls.empty() && MatchBlocks(*c.donorPlaylist, *pls.back(), m);
    ok = ok && !sl[4]->children.empty() && MatchBlocks(*c.donorSubtree, sl[4]->children.back(), m);
    if (ok && !c.folder) {
        const std::vector<const Block*> lanes = KidsOf(*sl[2], kLane);
        ok = lanes.size() >= c.donorLanes.size();
        for (size_t i = 0; ok && i < c.donorLanes.size(); i++)
            ok = MatchBlocks(*c.donorLanes[i], *lanes[lanes.size() - c.donorLanes.size() + i], m);
    }
    if (!ok)
        return Fail(s, "index: the new blocks do not match the donor's");

    // The top-level lists are not copied but exist in both files, so they get a map of their own.
    // A record's steps may name them, but they do not mark a record as the donor track's.
    std::map<uint32_t, uint32_t> t;
    for (int i = 0; i < 5; i++)
        if (const Block* d = FirstTopOf(c.d, lists[i]))
            t[d->offset] = sl[i]->offset;
    auto inD = [&](int64_t x) { return x >= 0 && m.count((uint32_t)x) > 0; };
    // Tries the copied blocks first and then the top-level lists. A false result means that the
    // block belongs to something that was not copied.
    auto remap = [&](int64_t x, uint32_t& out) {
        if (x < 0)
            return false;
        auto a = m.find((uint32_t)x);
        if (a != m.end()) {
            out = a->second;
            return true;
        }
        auto b = t.find((uint32_t)x);
        if (b == t.end())
            return false;
        out = b->second;
        return true;
    };

    std::vector<IxRecord> S, donorRecords;
    if (!ParseIndex(s, S) || !ParseIndex(c.d, donorRecords))
        return Fail(s, "an index does not parse");
    std::vector<const IxRecord*> used;
    // A record is kept when a step after the first or a listed block belongs to the donor track.
    // This may include array records that list other tracks too; those entries are filtered out
    // below.
    for (const IxRecord& r : donorRecords) {
        bool refers = false;
        for (size_t i = 1; i < r.steps.size() && !refers; i++)
            refers = inD(r.steps[i].parent);
        for (const std::vector<uint32_t>& l : r.lists)
            for (uint32_t v : l)
                refers = refers || inD(v);
        if (refers)
            used.push_back(&r);
    }

    // List records: the track's lists, appended per content type.
    std::map<uint16_t, std::vector<std::vector<uint32_t>>> newLists;
    std::map<std::pair<uint16_t, uint32_t>, uint32_t> newPos;
    for (const IxRecord* r : used) {
        if (r->steps.size() != 1)
            continue;
        const uint16_t ct = r->steps[0].contentType;
        for (size_t j = 0; j < r->lists.size(); j++) {
            size_t ours = 0;
            for (uint32_t v : r->lists[j])
                ours += inD(v);
            if (ours == 0)
                continue;
            // An element is taken whole or not at all. One with blocks of two tracks could not be
            // copied without naming a block that the session does not have.
            if (ours != r->lists[j].size())
                return Fail(s, "index: a donor list element mixes tracks");
            std::vector<uint32_t> mapped;
            for (uint32_t v : r->lists[j])
                mapped.push_back(m[v]);
            // Remembers where donor element j lands among the added ones. Together with the old
            // size of the session's list this gives its final number.
            newPos[{ct, (uint32_t)j}] = (uint32_t)newLists[ct].size();
            newLists[ct].push_back(std::move(mapped));
        }
    }
    std::map<uint16_t, uint32_t> base;
    std::set<size_t> moved;
    for (auto& [ct, added] : newLists) {
        IxRecord* home = nullptr;
        for (IxRecord& r : S)
            if (r.steps.size() == 1 && r.steps[0].contentType == ct) {
                if (home)
                    return Fail(s, "index: two lists of one type");
                home = &r;
            }
        if (!home || home->lists.empty())
            return Fail(s, "index: the session lacks a list the track needs");
        // The size before the additions is the number of the first added element.
        const uint32_t k = (uint32_t)home->lists.size();
        base[ct] = k;
        const uint32_t first = added[0].empty() ? 0 : added[0][0];
        for (size_t i = 0; i < S.size(); i++) {
            IxRecord& r = S[i];
            if (!IsElementRecord(r) || r.steps[0].contentType != ct || (uint32_t)r.steps[0].value != k - 1 ||
                r.steps[1].contentType == kKeepValueA || r.steps[1].contentType == kKeepValueB)
                continue;
            // Finds one block to show where the record belongs: the first listed block when there
            // are two steps, else the parent named in the third step.
            uint32_t ref = 0;
            if (r.steps.size() == 2) {
                if (r.lists.empty() || r.lists[0].empty())
                    continue;
                ref = r.lists[0][0];
            } else {
                ref = (uint32_t)r.steps[2].parent;
            }
            // Records numbered as the last element that refer to a block behind the new track's
            // first one move to the new end. With 5 elements and 2 added, their number changes
            // from 4 to 6.
            if (ref > first) {
                r.steps[0].value = (int32_t)(k - 1 + added.size());
                moved.insert(i);
            }
        }
        home->lists.insert(home->lists.end(), added.begin(), added.end());
    }

    // Array records: the track's entries joined to the session's array.
    for (const IxRecord* r : used) {
        if (!IsArrayRecord(*r))
            continue;
        IxRecord* match = nullptr;
        for (IxRecord& q : S) {
            // A session array matches when its steps are equal once the donor's parents are mapped
            // to session blocks. Two matches are refused, as it would be unclear which one to
            // extend.
            if (q.steps.size() != r->steps.size() || q.lists.size() != r->lists.size() || q.steps[0].parent != -1 ||
                q.steps[0].contentType != r->steps[0].contentType || q.steps[0].kind != r->steps[0].kind ||
                q.steps[0].value != r->steps[0].value)
                continue;
            bool same = true;
            for (size_t i = 1; i < r->steps.size() && same; i++) {
                uint32_t p = 0;
                if (!remap(r->steps[i].parent, p))
                    return Fail(s, "index: a donor array names an unknown block");
                same = q.steps[i].contentType == r->steps[i].contentType && q.steps[i].kind == r->steps[i].kind &&
                       q.steps[i].value == r->steps[i].value && (uint32_t)q.steps[i].parent == p;
            }
            if (!same)
                continue;
            if (match)
                return Fail(s, "index: two matching arrays");
            match = &q;
        }
        if (match) {
            // Goes list by list, as both records have equally many, and adds the donor track's
            // entries behind the session's own.
            for (size_t j = 0; j < r->lists.size(); j++)
                for (uint32_t v : r->lists[j])
                    if (inD(v))
                        match->lists[j].push_back(m[v]);
            continue;
        }
        // Only a session that had no tracks may lack the array. It then gets the donor's record,
        // cut down to the entries of this track.
        if (c.n > 0)
            return Fail(s, "index: the session lacks an array the track needs");
        IxRecord fresh = *r;
        for (size_t i = 1; i < fresh.steps.size(); i++) {
            uint32_t p = 0;
            if (!remap(fresh.steps[i].parent, p))
                return Fail(s, "index: a donor array names an unknown block");
            fresh.steps[i].parent = (int32_t)p;
        }
        for (std::vector<uint32_t>& l : fresh.lists) {
            std::vector<uint32_t> kept;
            for (uint32_t v : l)
                if (inD(v))
                    kept.push_back(m[v]);
            if (kept.empty())
                return Fail(s, "index: a donor array element has no entry of the track");
            l = std::move(kept);
        }
        // The new array goes directly behind the list record of the same type.
        size_t at = SIZE_MAX;
        for (size_t i = 0; i < S.size(); i++)
            if (S[i].steps.size() == 1 && S[i].steps[0].contentType == fresh.steps[0].contentType)
                at = i;
        if (at == SIZE_MAX)
            return Fail(s, "index: nowhere to put the track list's array");
        S.insert(S.begin() + (long)at + 1, std::move(fresh));
        // The moved set holds places in S, so those behind the insertion must go up by one to keep
        // naming the same records.
        std::set<size_t> shifted;
        for (size_t i : moved)
            shifted.insert(i > at ? i + 1 : i);
        moved = std::move(shifted);
    }

    // Element records: copies renumbered to the new list positions.
    std::map<uint16_t, std::vector<IxRecord>> copies;
    for (const IxRecord* r : used) {
        if (!IsElementRecord(*r))
            continue;
        IxRecord copy = *r;
        const uint16_t ct = copy.steps[0].contentType;
        auto pos = newPos.find({ct, (uint32_t)copy.steps[0].value});
        if (pos == newPos.end())
            return Fail(s, "index: a donor record names another track");
        // Number within the added elements plus the old list size. If the session had 5 elements
        // and this is the second one added, the value is 1 + 5 = 6.
        copy.steps[0].value = (int32_t)(pos->second + base[ct]);
        for (size_t i = 1; i < copy.steps.size(); i++) {
            uint32_t p = 0;
            if (!remap(copy.steps[i].parent, p))
                return Fail(s, "index: a donor record names an unknown block");
            copy.steps[i].parent = (int32_t)p;
        }
        for (std::vector<uint32_t>& l : copy.lists)
            for (uint32_t& v : l) {
                // Unlike an array, an element record may list nothing but the track's own blocks,
                // so a foreign entry fails and is not dropped.
                if (!inD(v))
                    return Fail(s, "index: a donor record names another block");
                v = m[v];
            }
        copies[ct].push_back(std::move(copy));
    }
    // The copies go behind the last record of the same type that still has an old number, and
    // before those renumbered to the end. If there is no such record, the order cannot be worked
    // out and the step fails.
    for (auto& [ct, recs] : copies) {
        size_t at = SIZE_MAX;
        for (size_t i = 0; i < S.size(); i++)
            if (IsElementRecord(S[i]) && S[i].steps[0].contentType == ct && (uint32_t)S[i].steps[0].value < base[ct] &&
                !moved.count(i))
                at = i;
        if (at == SIZE_MAX)
            return Fail(s, "index: nowhere to put the track's records");
        S.insert(S.begin() + (long)at + 1, recs.begin(), recs.end());
        std::set<size_t> shifted;
        for (size_t i : moved)
            shifted.insert(i > at ? i + recs.size() : i);
        moved = std::move(shifted);
    }
    return ReplaceIndex(s, S);
}

} // namespace AddTrackLocal


// Returns the first match at the top level, or null. The pointer goes into the file's block tree
// and must be fetched again after the tree changes.
const Block* FirstTopOf(const File& f, uint16_t contentType)
{
    for (const Block& b : f.blocks)
        if (b.contentType == contentType)
            return &b;
    return nullptr;
}

// Clears the result first, then checks each field before trusting its place. It succeeds only if
// the entries end exactly at the first child and both runs of row blocks have the stated length,
// which later steps use without checking again.
bool ReadTrackList(const File& f, TrackList& out)
{
    out = TrackList{};
    const Block* list = FirstTopOf(f, kTrackList);
    if (!list)
        return false;
    const std::vector<uint8_t>& by = f.bytes;
    const uint64_t o = list->offset, end = list->End();
    if (o + 23 > end)
        return false;
    const uint32_t a = Get32(by, o + 19);
    if (a > 4096 || o + 27 + 2ull * a > end)
        return false;
    // The count follows a run of 16-bit values whose number is at +19. With two such values it is
    // at +27.
    const uint32_t countPos = (uint32_t)(o + 23 + 2ull * a);
    const uint32_t n = Get32(by, countPos);
    const std::vector<Block>& kids = list->children;
    if (kids.size() < 2ull * n)
        return false;
    out.block = list;
    out.countPos = countPos;
    if (n == 0) {
        // With no tracks the second count must be zero and no row block may come first.
        // CopySplices replaces those four zero bytes.
        if ((uint64_t)countPos + 8 > end || Get32(by, countPos + 4) != 0)
            return false;
        return kids.empty() || (kids[0].offset >= (uint64_t)countPos + 8 && kids[0].contentType != kTrackListRow);
    }
    const uint64_t first = kids[0].offset;
    uint64_t s = countPos + 4;
    for (uint32_t row = 1; row <= n; row++) {
        if (s + 6 > first)
            return false;
        Entry e;
        e.kind = Get16(by, s);
        const uint32_t len = Get32(by, s + 2);
        // An entry is 27 bytes plus its name. For a 5-byte name that is 32 bytes, with the marker
        // at 17, the ID at 21 and the row number at 29. The row number must count up from one.
        if (len < 1 || len > 255 || s + 27 + len > first || Get32(by, s + 12 + len) != kObjectMarker ||
            Get16(by, s + 24 + len) != row)
            return false;
        e.start = (uint32_t)s;
        e.end = (uint32_t)(s + 27 + len);
        e.idPos = (uint32_t)(s + 12 + len);
        e.name.assign((const char*)by.data() + s + 6, len);
        out.entries.push_back(std::move(e));
        s += 27 + len;
    }
    if (s != first)
        return false;
    for (uint32_t i = 0; i < 2 * n; i++)
        if (kids[i].contentType != kTrackListRow)
            return false;
    // The count stands again between the two runs of row blocks, with nothing else beside it.
    const uint64_t half = kids[n - 1].End();
    return Get32(by, half) == n && kids[n].offset == half + 4;
}

// Reads the last four bytes as a number, low byte first, and adds one. The ending FE 01 01 01
// becomes FF 01 01 01. The first four bytes stay the same.
ObjectId SecondId(const ObjectId& id)
{
    ObjectId out = id;
    const uint32_t v = ((uint32_t)id[4] | (uint32_t)id[5] << 8 | (uint32_t)id[6] << 16 | (uint32_t)id[7] << 24) + 1;
    for (int i = 0; i < 4; i++)
        out[4 + i] = (uint8_t)(v >> (8 * i));
    return out;
}

ObjectId MakeObjectId(uint32_t stamp, uint32_t t1, uint32_t t2)
{
    ObjectId id;
    for (int i = 0; i < 4; i++)
        id[i] = (uint8_t)(stamp >> (8 * i));
    // The low bit is cleared so that adding one in SecondId changes this byte alone and does not
    // carry. The other three bytes cannot be zero: for t2 = 0x1235 and t1 = 0xAB40 the four bytes
    // are 34 13 41 AB.
    id[4] = (uint8_t)(t2 & 0xFE);
    id[5] = (uint8_t)(((t2 >> 8) & 0x7F) + 1);
    id[6] = (uint8_t)((t1 & 0xFF) | 1);
    id[7] = (uint8_t)(((t1 >> 8) & 0xFF) | 1);
    return id;
}

// Types of the blocks in which RenameCopies looks for the donor's name. The number of hits it
// expects depends on this set.
const std::set<uint16_t>& TrackNameBlocks()
{
    static const std::set<uint16_t> s_types = {0x2519, 0x251A, 0x1014, 0x1052, 0x2619, 0x210B};
    return s_types;
}

// Returns the offsets of the length prefixes, not of the text. Places that overlap a child are
// skipped, since the child is searched in its own turn and would otherwise be counted twice.
std::vector<uint32_t> FindNameInOwnBytes(const File& file, const Block& block, const std::string& name)
{
    std::vector<uint32_t> out;
    const uint64_t len = name.size();
    size_t c = 0;
    for (uint64_t x = (uint64_t)block.offset + kBlockHeader; x + 4 + len <= block.End(); x++) {
        // Both x and the children run forward, so the child index never has to go back.
        while (c < block.children.size() && block.children[c].End() <= x)
            c++;
        if (c < block.children.size() && block.children[c].offset < x + 4 + len)
            continue;
        if (Get32(file.bytes, x) == len && std::memcmp(file.bytes.data() + x + 4, name.data(), len) == 0)
            out.push_back((uint32_t)x);
    }
    return out;
}

bool BytesContain(const std::vector<uint8_t>& bytes, const uint8_t* seq, size_t n)
{
    return std::search(bytes.begin(), bytes.end(), seq, seq + n) != bytes.end();
}

// IDs with this byte value are not used, so a new ID brings no further marker byte into the file.
static bool HoldsMarkerByte(const ObjectId& id)
{
    return std::find(id.begin(), id.end(), kMarker) != id.end();
}

bool AddTrackImpl(File& session, const File& donor, const std::string& donorName, const std::string& name,
                  const std::string& folder, bool hasColour, int16_t colour, std::mt19937& rng, uint32_t stamp,
                  bool keepId, std::string* note)
{
    if (name.empty() || name.size() > 255)
        return AddTrackLocal::Fail(session, "bad name");
    AddTrackLocal::AddCtx c(session, donor);
    if (!ReadTrackList(session, c.sl))
        return AddTrackLocal::Fail(session, "the session's track list is not as expected");
    if (!ReadTrackList(donor, c.dl))
        return AddTrackLocal::Fail(session, "the donor's track list is not as expected");
    c.n = (uint32_t)c.sl.entries.size();
    c.b = (uint32_t)c.dl.entries.size();

    // Names must be unique in the session because the steps find tracks and folders by name.
    for (const Entry& e : c.sl.entries)
        if (e.name == name) {
            session.error = "the session already has a track called " + name;
            return false;
        }
    for (size_t i = 0; i < c.dl.entries.size(); i++) {
        if (c.dl.entries[i].name != donorName)
            continue;
        if (c.donorEntry)
            return AddTrackLocal::Fail(session, "two donor tracks of that name");
        c.donorEntry = &c.dl.entries[i];
        c.k = (uint32_t)i;
    }
    if (!c.donorEntry)
        return AddTrackLocal::Fail(session, "no such donor track");
    if (c.donorEntry->kind != kKindAudio && c.donorEntry->kind != kKindBasicFolder)
        return AddTrackLocal::Fail(session, "the donor track is neither an audio track nor a basic folder");
    c.folder = c.donorEntry->kind == kKindBasicFolder;

    std::memcpy(c.donorId.data(), donor.bytes.data() + c.donorEntry->idPos + 4, 8);
    c.donorId2 = SecondId(c.donorId);
    if (keepId) {
        // A kept ID must be new to the session in both forms, or two tracks would share it.
        if (BytesContain(session.bytes, c.donorId.data(), 8) || BytesContain(session.bytes, c.donorId2.data(), 8))
            return AddTrackLocal::Fail(session, "the session already has the donor's ID");
        c.newId = c.donorId;
        c.newId2 = c.donorId2;
    } else {
        bool found = false;
        for (int attempt = 0; attempt < kIdAttempts && !found; attempt++) {
            // Two separate statements fix the order of the draws, so the same generator state
            // gives the same ID.
            const uint32_t t1 = rng();
            const uint32_t t2 = rng();
            const ObjectId id = MakeObjectId(stamp, t1, t2);
            const ObjectId id2 = SecondId(id);
            // The stamp goes into the ID unchanged, so a stamp that contains the marker byte uses
            // up all attempts and the call fails.
            if (HoldsMarkerByte(id) || HoldsMarkerByte(id2))
                continue;
            if (BytesContain(session.bytes, id.data(), 8) || BytesContain(session.bytes, id2.data(), 8) ||
                BytesContain(donor.bytes, id.data(), 8) || BytesContain(donor.bytes, id2.data(), 8))
                continue;
            c.newId = id;
            c.newId2 = id2;
            found = true;
        }
        if (!found)
            return AddTrackLocal::Fail(session, "no free object ID");
    }
    c.hasColour = hasColour;
    c.colour = colour;
    c.donorName = donorName;
    c.folderName = folder;

    // The order matters: record and playlist counts found by the earlier steps go into the subtree
    // copy. So far the session's bytes are only read.
    if (!AddTrackLocal::CopyTrackListRows(c) || !AddTrackLocal::CopyLanesAndRecord(c) ||
        !AddTrackLocal::CopyPlaylist(c) || !AddTrackLocal::CopySubtree(c))
        return false;
    AddTrackLocal::CopySplices(c);
    if (!folder.empty() && !AddTrackLocal::JoinFolder(c))
        return false;
    if (!AddTrackLocal::ExtendGroups(c) || !AddTrackLocal::ExtendMarkers(c) || !AddTrackLocal::ExtendRows(c))
        return false;
    const size_t before = session.bytes.size();
    // From here on the session is changed, and block pointers taken from it earlier are out of
    // date.
    if (!ApplySplices(session, std::move(c.splices), c.blocks))
        return false;
    // If the names are equal, the copies are already right and the rename is skipped.
    if (name != donorName &&
        !AddTrackLocal::RenameCopies(session, donorName, name, c.newId, c.newId2, c.lanes, c.folder))
        return false;
    if (!AddTrackLocal::ExtendIndex(c))
        return false;
    if (note) {
        // Sixteen hex digits and the closing zero. Each call writes two digits and a zero, which
        // the next call overwrites.
        char hex[17];
        for (int i = 0; i < 8; i++)
            std::snprintf(hex + 2 * i, 3, "%02x", c.newId[(size_t)i]);
        char line[256];
        std::snprintf(line, sizeof line, "added %s (%u ch, from %s), %u blocks, ID %s pool %u; %zu -> %zu bytes",
                      name.c_str(), c.lanes, donorName.c_str(), (unsigned)c.blocks, hex, c.poolTop + 1, before,
                      session.bytes.size());
        *note = line;
    }
    return true;
}

bool AddTrack(File& session, const File& donor, const std::string& donorName, const std::string& name,
              const std::string& folder, std::optional<int16_t> colour, std::mt19937& rng, uint32_t stamp,
              std::string* note, bool keepId)
{
    // RenameCopies and ExtendIndex can still fail after the session's bytes have changed, so the
    // whole run goes through Atomically. Without a colour the zero passed on is not used.
    return Atomically(session, [&] {
        return AddTrackImpl(session, donor, donorName, name, folder, colour.has_value(), colour.value_or(0), rng,
                            stamp, keepId, note);
    });
}

} // namespace Ptx
