/*
 * Reads, checks and rewrites the session's index, a block of records that each hold a path of
 * steps and then lists of block offsets. ReadIndex is the strict parser and SerializeIndex its
 * inverse; ReplaceIndex uses the pair to prove a new index before it touches the file. IndexRefsOf
 * reports where block offsets are stored in the index, and falls back on a pattern scan when the
 * strict parse fails. Offsets are looked up by binary search in pre-order lists, so the tree must
 * be one that TreeHolds accepts.
 */
#include "export/protools/PtxIndex.h"

#include <algorithm>
#include <cstdio>

namespace Ptx {

// ReadIndex refuses counts above these limits. SerializeIndex does not test them, so ReplaceIndex
// learns of an excess when it reads the new index back.
constexpr uint32_t kMaxRecords = 100000;
constexpr uint32_t kMaxSteps = 16;
constexpr uint32_t kMaxLists = 1000000;
// Content type 2, parent 4, kind 1 and value 4 bytes.
constexpr size_t kStepBytes = 11;
constexpr size_t kInOrderReserve = 16384;

// Follows the pointer at kIndexPointerAt and accepts only a top-level block that starts exactly
// there and has the index's type. The result points into blocks and is stale once that vector
// changes.
const Block* IndexBlockOf(const std::vector<uint8_t>& bytes, const std::vector<Block>& blocks)
{
    if (bytes.size() < kIndexPointerAt + 4)
        return nullptr;
    const uint32_t at = Get32(bytes, kIndexPointerAt);
    auto it = std::lower_bound(blocks.begin(), blocks.end(), at,
                               [](const Block& b, uint32_t o) { return b.offset < o; });
    if (it == blocks.end() || it->offset != at || it->contentType != kIndexContentType)
        return nullptr;
    return &*it;
}

const Block* IndexBlock(const File& file)
{
    return IndexBlockOf(file.bytes, file.blocks);
}

// Reads the records and, when asked, where each step's parent and each list
// value lie in the file. Every count is checked against the bytes left, so a
// damaged index costs no more than its own length.
static bool ReadIndex(const std::vector<uint8_t>& bytes, const Block& ix, std::vector<IxRecord>& records,
                      std::vector<uint32_t>* parentAt, std::vector<uint32_t>* valueAt)
{
    // After a failure the records read so far remain, so callers may use them only when the result
    // is true.
    records.clear();
    const uint64_t end = ix.End();
    uint64_t p = (uint64_t)ix.offset + kBlockHeader;
    if (end > bytes.size() || p + 4 > end)
        return false;
    const uint32_t count = Get32(bytes, p);
    p += 4;
    if (count > kMaxRecords)
        return false;
    for (uint32_t r = 0; r < count; r++) {
        IxRecord rec;
        if (p + 4 > end)
            return false;
        const uint32_t steps = Get32(bytes, p);
        p += 4;
        if (steps < 1 || steps > kMaxSteps)
            return false;
        for (uint32_t s = 0; s < steps; s++) {
            if (p + kStepBytes > end)
                return false;
            IxStep st;
            st.contentType = Get16(bytes, p);
            st.parent = (int32_t)Get32(bytes, p + 2);
            st.kind = bytes[p + 6];
            st.value = (int32_t)Get32(bytes, p + 7);
            // The parent is read as signed, so four 0xFF bytes give -1. The first step must have
            // that value and no later step may.
            if (st.kind > 1 || (st.parent == -1) != (s == 0))
                return false;
            // The first step has no parent block and gets no entry. GrammarRefs counts on this
            // when it pairs positions with steps from the second on.
            if (parentAt && s > 0)
                parentAt->push_back((uint32_t)(p + 2));
            rec.steps.push_back(st);
            p += kStepBytes;
        }
        if (p + 4 > end)
            return false;
        const uint32_t lists = Get32(bytes, p);
        p += 4;
        if (lists > kMaxLists)
            return false;
        for (uint32_t l = 0; l < lists; l++) {
            if (p + 5 > end || bytes[p] != 0x01)
                return false;
            const uint32_t byteLen = Get16(bytes, p + 1);
            const uint32_t n = Get16(bytes, p + 3);
            // A list is the byte 0x01, a byte length, a count, the values and six zero bytes, so
            // three values take 5 + 12 + 6 = 23 bytes. The length must be four times the count,
            // which limits a list to 16383 values.
            if (byteLen != 4 * n || p + 5 + 4ull * n + 6 > end)
                return false;
            p += 5;
            std::vector<uint32_t> values(n);
            for (uint32_t v = 0; v < n; v++) {
                values[v] = Get32(bytes, p);
                if (valueAt)
                    valueAt->push_back((uint32_t)p);
                p += 4;
            }
            for (int z = 0; z < 6; z++)
                if (bytes[p + (uint64_t)z] != 0)
                    return false;
            p += 6;
            rec.lists.push_back(std::move(values));
        }
        records.push_back(std::move(rec));
    }
    // Leftover bytes are a failure as well: SerializeIndex would drop them without notice.
    return p == end;
}

bool ParseIndexOf(const std::vector<uint8_t>& bytes, const std::vector<Block>& blocks, std::vector<IxRecord>& records)
{
    records.clear();
    const Block* ix = IndexBlockOf(bytes, blocks);
    return ix && ReadIndex(bytes, *ix, records, nullptr, nullptr);
}

bool ParseIndex(const File& file, std::vector<IxRecord>& records)
{
    return ParseIndexOf(file.bytes, file.blocks, records);
}

static void Add16(std::vector<uint8_t>& b, uint32_t v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

static void Add32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}

// Writes the layout ReadIndex accepts, without checking the records.
std::vector<uint8_t> SerializeIndex(const std::vector<IxRecord>& records)
{
    std::vector<uint8_t> b;
    Add32(b, (uint32_t)records.size());
    for (const IxRecord& r : records) {
        Add32(b, (uint32_t)r.steps.size());
        for (const IxStep& s : r.steps) {
            Add16(b, s.contentType);
            Add32(b, (uint32_t)s.parent);
            b.push_back(s.kind);
            Add32(b, (uint32_t)s.value);
        }
        Add32(b, (uint32_t)r.lists.size());
        for (const std::vector<uint32_t>& l : r.lists) {
            b.push_back(0x01);
            // Both fields hold 16 bits. A list of 16384 values would get length 0 beside count
            // 16384, which ReadIndex refuses, so ReplaceIndex fails instead of storing it.
            Add16(b, (uint32_t)(4 * l.size()) & 0xFFFF);
            Add16(b, (uint32_t)l.size() & 0xFFFF);
            for (uint32_t v : l)
                Add32(b, v);
            b.insert(b.end(), 6, 0);
        }
    }
    return b;
}

// Every block by offset with its parent's offset (0 at the top level).
struct PlacedBlock {
    const Block* block;
    uint32_t parentOffset;
    // An index and not a pointer, because the vector may move its elements while Place fills it.
    size_t parentIdx; // SIZE_MAX at the top level
};

// A parent is added before its children, so the list ascends by offset, as FindPlaced needs, and
// each parentIdx refers to an entry already there.
static void Place(const std::vector<Block>& blocks, uint32_t parentOffset, size_t parentIdx,
                  std::vector<PlacedBlock>& out)
{
    for (const Block& b : blocks) {
        const size_t me = out.size();
        out.push_back(PlacedBlock{&b, parentOffset, parentIdx});
        Place(b.children, b.offset, me, out);
    }
}

static const PlacedBlock* FindPlaced(const std::vector<PlacedBlock>& placed, uint32_t offset)
{
    auto it = std::lower_bound(placed.begin(), placed.end(), offset,
                               [](const PlacedBlock& p, uint32_t o) { return p.block->offset < o; });
    return it != placed.end() && it->block->offset == offset ? &*it : nullptr;
}

// Checks records against the file's present tree, so blocks the records name must be in the tree
// before the index is replaced.
bool IndexRecordsHold(const File& file, const std::vector<IxRecord>& records, std::string& why)
{
    std::vector<PlacedBlock> placed;
    placed.reserve(kInOrderReserve);
    Place(file.blocks, 0, SIZE_MAX, placed);
    for (const IxRecord& r : records) {
        if (r.steps.empty()) {
            why = "an element is not under its record's parent";
            return false;
        }
        for (size_t s = 1; s < r.steps.size(); s++) {
            const PlacedBlock* p = FindPlaced(placed, (uint32_t)r.steps[s].parent);
            if (!p || p->block->contentType != r.steps[s - 1].contentType) {
                why = "a step's parent is not a block of the previous step's type";
                return false;
            }
        }
        const IxStep& last = r.steps.back();
        for (const std::vector<uint32_t>& list : r.lists) {
            bool counted = false;
            for (uint32_t e : list) {
                const PlacedBlock* p = FindPlaced(placed, e);
                if (!p) {
                    why = "an element is not a block";
                    return false;
                }
                // Climbs from the element itself through its parents to the nearest block of the
                // last step's type; the element may be that block.
                const PlacedBlock* near = p;
                while (near && near->block->contentType != last.contentType)
                    near = near->parentIdx == SIZE_MAX ? nullptr : &placed[near->parentIdx];
                if (!near) {
                    char text[128];
                    std::snprintf(text, sizeof text, "an element (%06x ct %04x) is not inside a %04x block", e,
                                  p->block->contentType, last.contentType);
                    why = text;
                    return false;
                }
                // With two or more steps, the block found must sit directly under the last step's
                // parent; with one step, at the top level. One such element per list is enough,
                // and the others need only be inside a block of the right type. An empty list
                // never sets counted and is refused.
                if (r.steps.size() >= 2 ? near->parentOffset == (uint32_t)last.parent : near->parentOffset == 0)
                    counted = true;
            }
            if (!counted) {
                why = "an element is not under its record's parent";
                return false;
            }
        }
    }
    return true;
}

bool ReplaceIndex(File& file, const std::vector<IxRecord>& records)
{
    const Block* ix = IndexBlock(file);
    // Only the index changes length here and no other offset is adjusted, so nothing may follow
    // it.
    if (!ix || ix->End() != file.bytes.size()) {
        file.error = "the index is not the last block";
        return false;
    }
    std::string why;
    if (!IndexRecordsHold(file, records, why)) {
        file.error = "new index: " + why;
        return false;
    }
    const std::vector<uint8_t> body = SerializeIndex(records);
    const uint32_t at = ix->offset;
    if ((uint64_t)at + kBlockHeader + body.size() > 0xFFFFFFFFull || body.size() + 2 > 0x7FFFFFFFull) {
        file.error = "the new index does not read back";
        return false;
    }
    // Everything up to the end of the index's header is copied. The index keeps its offset, so the
    // pointer to it stays right.
    std::vector<uint8_t> nb(file.bytes.begin(), file.bytes.begin() + at + kBlockHeader);
    nb.insert(nb.end(), body.begin(), body.end());
    // The size field also counts the two content type bytes: a body of 100 bytes is stored as 102.
    Put32(nb, at + 3, (uint32_t)(body.size() + 2));

    // The tree with the index block parsed again from the new bytes, then
    // the whole of it checked, and the new index read back to the same bytes.
    std::vector<Block> tree = file.blocks;
    // ix points into the old tree, so the same block is looked up again in the copy.
    auto it = std::lower_bound(tree.begin(), tree.end(), at, [](const Block& b, uint32_t o) { return b.offset < o; });
    Block fresh;
    bool ok = it != tree.end() && it->offset == at && ParseAt(nb, at, nb.size(), fresh, 0);
    if (ok) {
        *it = std::move(fresh);
        ok = TreeHolds(nb, tree, 0, nb.size(), why);
    }
    std::vector<IxRecord> back;
    // Comparing bytes, and not just parsing, catches counts that were cut to 16 bits on writing.
    ok = ok && ParseIndexOf(nb, tree, back) && SerializeIndex(back) == body;
    if (!ok) {
        file.error = "the new index does not read back";
        return false;
    }
    // The first change to the file; every failure above leaves bytes and blocks as they were. ix
    // is not valid past this point.
    file.bytes = std::move(nb);
    file.blocks = std::move(tree);
    return true;
}

// Pairs each offset in the index with the place it is stored, in file order. A step's parent is
// listed with the step's content type, a list value with 0. When the index does not parse, refs
// stays empty.
static bool GrammarRefs(const std::vector<uint8_t>& bytes, const std::vector<Block>& blocks,
                        const std::vector<const Block*>& inOrder, std::vector<IndexRef>& refs)
{
    refs.clear();
    const Block* ix = IndexBlockOf(bytes, blocks);
    if (!ix)
        return false;
    std::vector<IxRecord> records;
    std::vector<uint32_t> parentAt, valueAt;
    if (!ReadIndex(bytes, *ix, records, &parentAt, &valueAt))
        return false;
    // The record layout visits parents and values in file order; merge the two
    // position lists the same way.
    size_t pi = 0, vi = 0;
    for (const IxRecord& r : records) {
        for (size_t s = 1; s < r.steps.size(); s++)
            refs.push_back(IndexRef{parentAt[pi++], (uint32_t)r.steps[s].parent, r.steps[s].contentType});
        for (const std::vector<uint32_t>& l : r.lists)
            for (uint32_t v : l) {
                // The position is consumed even when the value is no block, or all later values
                // would be paired with the wrong places.
                const uint32_t where = valueAt[vi++];
                // Step parents are listed without this test; list values that match no block are
                // left out.
                if (FindInOrder(inOrder, v))
                    refs.push_back(IndexRef{where, v, 0});
            }
    }
    return true;
}

bool IndexRefsByGrammar(const File& file, std::vector<IndexRef>& refs)
{
    std::vector<const Block*> inOrder;
    inOrder.reserve(kInOrderReserve);
    BlocksInOrder(file.blocks, inOrder);
    return GrammarRefs(file.bytes, file.blocks, inOrder, refs);
}

static bool HasChildOfType(const Block& b, uint16_t ct)
{
    for (const Block& c : b.children)
        if (c.contentType == ct)
            return true;
    return false;
}

std::vector<IndexRef> IndexRefs(const File& file)
{
    return IndexRefsOf(file.bytes, file.blocks);
}

std::vector<IndexRef> IndexRefsOf(const std::vector<uint8_t>& b, const std::vector<Block>& blocks)
{
    std::vector<IndexRef> refs;
    std::vector<const Block*> inOrder;
    inOrder.reserve(kInOrderReserve);
    BlocksInOrder(blocks, inOrder);
    if (GrammarRefs(b, blocks, inOrder, refs))
        return refs;
    refs.clear();
    const Block* ix = IndexBlockOf(b, blocks);
    if (!ix)
        return refs;
    const uint64_t start = (uint64_t)ix->offset + kBlockHeader;
    const uint64_t end = std::min<uint64_t>(ix->End(), b.size());
    // One flag per body byte, set for values found in runs so that the second pass does not start
    // on them. An index without a body gives an empty vector.
    std::vector<uint8_t> taken(end > start ? (size_t)(end - start) : 0, 0);

    // Runs that look like offset lists, every value a block.
    for (uint64_t l = start; l + 5 <= end;) {
        const uint32_t n = b[l] == 0x01 ? Get16(b, l + 3) : 0;
        // Looser than ReadIndex: the six zero bytes after the values are not asked for, but every
        // value has to be the offset of a block.
        bool run = n != 0 && Get16(b, l + 1) == 4 * n && l + 5 + 4ull * n <= end;
        for (uint32_t v = 0; run && v < n; v++) {
            const uint32_t t = Get32(b, l + 5 + 4ull * v);
            run = t >= 32 && FindInOrder(inOrder, t);
        }
        if (!run) {
            // In an index that did not parse, nothing says where the next list starts, so every
            // byte is tried.
            l++;
            continue;
        }
        for (uint32_t v = 0; v < n; v++) {
            const uint64_t at = l + 5 + 4ull * v;
            refs.push_back(IndexRef{(uint32_t)at, Get32(b, at), 0});
            std::fill(taken.begin() + (long)(at - start), taken.begin() + (long)(at - start + 4), 1);
        }
        l += 5 + 4ull * n;
    }
    // Single values: a block offset just after the content type of one of
    // that block's children, as a step's parent stands.
    for (uint64_t i = start + 2; i + 4 <= end; i++) {
        if (taken[i - start])
            continue;
        const uint32_t t = Get32(b, i);
        if (t < 32)
            continue;
        const Block* blk = FindInOrder(inOrder, t);
        // Example: a value of 500 counts when a block starts at 500 and one of its children has
        // the type held in the two bytes before the value.
        if (blk && HasChildOfType(*blk, Get16(b, i - 2)))
            refs.push_back(IndexRef{(uint32_t)i, t, Get16(b, i - 2)});
    }
    // The two passes append one after the other; sorting restores the file order that GrammarRefs
    // gives by itself.
    std::sort(refs.begin(), refs.end(), [](const IndexRef& x, const IndexRef& y) { return x.where < y.where; });
    return refs;
}

} // namespace Ptx
