/*
 * Applies a set of byte replacements to a session file and keeps its block tree and index in step.
 * The splices are sorted and checked against the old tree, the new bytes are built beside the old
 * ones, and block sizes, the index pointer and the stored offsets are patched through one
 * SpliceShift. Then the tree is moved in place, given the inserted blocks and compared with the
 * new bytes. Failures before the tree moves simply return; later ones must go through the
 * rollback. file.bytes is replaced last.
 */
#include "export/protools/PtxSplices.h"

#include "export/protools/PtxIndex.h"

#include <algorithm>

namespace Ptx {

constexpr size_t kSpliceInOrderReserve = 16384;
constexpr size_t kSpliceSlack = 4096;

// For one splice at 100 that removes 4 bytes and inserts 10, ends is {104} and upTo is {0, 6}, so
// 103 stays where it is and 104 lands on 110. The leading 0 answers for positions before the first
// end and makes upTo one longer than ends.
SpliceShift::SpliceShift(const std::vector<Splice>& sorted)
{
    ends.reserve(sorted.size());
    upTo.reserve(sorted.size() + 1);
    upTo.push_back(0);
    for (const Splice& s : sorted) {
        ends.push_back((uint64_t)s.pos + s.removed);
        upTo.push_back(upTo.back() + (int64_t)s.inserted.size() - (int64_t)s.removed);
    }
}

int64_t SpliceShift::Of(uint64_t oldPos) const
{
    const size_t k = (size_t)(std::upper_bound(ends.begin(), ends.end(), oldPos) - ends.begin());
    return upTo[k];
}

// Size changes are keyed by old offsets, so a block's offset may be shifted only after its lookup.
// A block that starts exactly at an insertion moves behind the new bytes.
void ShiftTree(std::vector<Block>& blocks, const SpliceShift& shift, const std::map<uint32_t, int64_t>& sizeChanges)
{
    for (Block& b : blocks) {
        auto it = sizeChanges.find(b.offset);
        if (it != sizeChanges.end())
            b.size = (uint32_t)((int64_t)b.size + it->second);
        ShiftTree(b.children, shift, sizeChanges);
        b.offset = (uint32_t)((int64_t)b.offset + shift.Of(b.offset));
    }
}

// The old position of a position of the new file: the splices' inserted
// bytes end in ascending order in the new file, so the first splice whose
// inserted bytes end after the position is found by binary search.
static uint32_t SpliceOldPos(uint32_t newPos, const std::vector<Splice>& sorted, const std::vector<int64_t>& upTo)
{
    // With a splice at 100 that removes 4 bytes and inserts 10, newEnd is 110: position 110 gives
    // lo = 1 and 110 - 6 = 104, while 99 gives lo = 0 and stays. A position inside inserted bytes
    // has no old counterpart, so callers must not ask for one.
    size_t lo = 0, hi = sorted.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const int64_t newEnd = (int64_t)sorted[mid].pos + upTo[mid] + (int64_t)sorted[mid].inserted.size();
        if ((int64_t)newPos < newEnd)
            hi = mid;
        else
            lo = mid + 1;
    }
    return (uint32_t)((int64_t)newPos - upTo[lo]);
}

// The reverse order of ShiftTree: the offset goes back first, because the size lookup needs the
// old one.
static void UnshiftWith(std::vector<Block>& blocks, const std::vector<Splice>& sorted, const std::vector<int64_t>& upTo,
                        const std::map<uint32_t, int64_t>& sizeChanges)
{
    for (Block& b : blocks) {
        b.offset = SpliceOldPos(b.offset, sorted, upTo);
        auto it = sizeChanges.find(b.offset);
        if (it != sizeChanges.end())
            b.size = (uint32_t)((int64_t)b.size - it->second);
        UnshiftWith(b.children, sorted, upTo, sizeChanges);
    }
}

void UnshiftTree(std::vector<Block>& blocks, const std::vector<Splice>& sorted,
                 const std::map<uint32_t, int64_t>& sizeChanges)
{
    const SpliceShift shift(sorted);
    UnshiftWith(blocks, sorted, shift.upTo, sizeChanges);
}

static bool SpliceFail(File& file, const std::string& why)
{
    file.error = why;
    return false;
}

static bool HasChildOf(const Block& b, uint16_t ct)
{
    for (const Block& c : b.children)
        if (c.contentType == ct)
            return true;
    return false;
}

// Relies on the blocks being in ascending order of offset; end() when none starts exactly there.
static std::vector<Block>::iterator TopAt(std::vector<Block>& blocks, uint32_t offset)
{
    auto it = std::lower_bound(blocks.begin(), blocks.end(), offset,
                               [](const Block& b, uint32_t o) { return b.offset < o; });
    return it != blocks.end() && it->offset == offset ? it : blocks.end();
}

bool ApplySplices(File& file, std::vector<Splice> splices, int expectedBlocks)
{
    const std::vector<uint8_t>& old = file.bytes;
    const uint64_t len = old.size();
    // Position alone is the key; splices at one position stay in the order given.
    std::stable_sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.pos < b.pos; });

    // The sums are widened to 64 bits so that pos + removed cannot wrap. Insertions at one
    // position do not count as overlapping, nor does a splice that starts where the previous
    // removal ends.
    for (size_t i = 0; i < splices.size(); i++) {
        const Splice& s = splices[i];
        if (s.pos < kFirstSplicePos || (uint64_t)s.pos + s.removed > len)
            return SpliceFail(file, "splice out of range");
        if (i > 0 && (uint64_t)s.pos < (uint64_t)splices[i - 1].pos + splices[i - 1].removed)
            return SpliceFail(file, "overlapping splices");
    }

    // The blocks around each splice, and what each one's size gains.
    std::map<uint32_t, int64_t> sizeChanges;
    std::vector<uint32_t> innermost(splices.size());
    std::vector<const Block*> chain;
    int64_t growth = 0;
    for (size_t i = 0; i < splices.size(); i++) {
        const Splice& s = splices[i];
        const uint64_t to = (uint64_t)s.pos + s.removed;
        chain.clear();
        // A position on the edge of a block can be read as inside or outside it, so a caller that
        // means a certain block names it as parent and the chain ends there. With no parent the
        // chain follows from the range alone.
        if (s.parent != 0) {
            if (!ChainTo(file.blocks, s.parent, chain))
                return SpliceFail(file, "splice parent is not a block");
            const Block* p = chain.back();
            if (s.pos < (uint64_t)p->offset + kBlockHeader || to > p->End())
                return SpliceFail(file, "splice outside its parent");
        } else {
            ChainAt(file.blocks, s.pos, (uint32_t)to, chain);
        }
        if (chain.empty())
            return SpliceFail(file, "splice outside every block");
        const Block* b = chain.back();
        if (s.pos < (uint64_t)b->offset + kBlockHeader)
            return SpliceFail(file, "splice touches a block header");
        // Touching a child is allowed: with a child from 200 to 250, insertions at 200 and at 250
        // pass, while an insertion at 201 or a removal from 190 to 201 is refused.
        for (const Block& c : b->children)
            if (s.pos < c.End() && c.offset < to)
                return SpliceFail(file, "splice crosses a child block");
        const int64_t delta = (int64_t)s.inserted.size() - (int64_t)s.removed;
        for (const Block* e : chain)
            sizeChanges[e->offset] += delta;
        innermost[i] = b->offset;
        growth += delta;
    }
    if ((int64_t)len + growth > (int64_t)0xFFFFFFFFll)
        return SpliceFail(file, "a block size would go out of range");

    const std::vector<IndexRef> refs = IndexRefs(file);
    const SpliceShift shift(splices);

    // The new bytes in one pass.
    std::vector<uint8_t> nb;
    nb.reserve(std::max<size_t>(len + kSpliceSlack, (size_t)((int64_t)len + growth)));
    uint64_t from = 0;
    for (const Splice& s : splices) {
        nb.insert(nb.end(), old.begin() + (long)from, old.begin() + s.pos);
        nb.insert(nb.end(), s.inserted.begin(), s.inserted.end());
        from = (uint64_t)s.pos + s.removed;
    }
    nb.insert(nb.end(), old.begin() + (long)from, old.end());

    // The size is the four bytes at offset 3 of a block. It is read from the old bytes and written
    // at the block's new place, with the changes of several splices in one block already summed.
    for (const auto& [off, change] : sizeChanges) {
        if ((uint64_t)off + 7 > len)
            return SpliceFail(file, "a block size would go out of range");
        const int64_t size = (int64_t)Get32(old, off + 3) + change;
        if (size < 2 || size > 0x7FFFFFFF)
            return SpliceFail(file, "a block size would go out of range");
        Put32(nb, (size_t)((int64_t)off + shift.Of(off) + 3), (uint32_t)size);
    }
    uint32_t oldPointer = 0;
    if (len >= kIndexPointerAt + 4 && nb.size() >= kIndexPointerAt + 4) {
        oldPointer = Get32(old, kIndexPointerAt);
        Put32(nb, kIndexPointerAt, (uint32_t)((int64_t)oldPointer + shift.Of(oldPointer)));
    }
    for (const IndexRef& r : refs) {
        const int64_t at = (int64_t)r.where + shift.Of(r.where);
        if (at < 0 || (uint64_t)at + 4 > nb.size())
            return SpliceFail(file, "an index entry lost its block");
        Put32(nb, (size_t)at, (uint32_t)((int64_t)r.target + shift.Of(r.target)));
    }

    // The old index against the old tree, remembering what each names.
    std::vector<uint16_t> refTypes;
    refTypes.reserve(refs.size());
    {
        std::vector<const Block*> inOrder;
        inOrder.reserve(kSpliceInOrderReserve);
        BlocksInOrder(file.blocks, inOrder);
        for (const IndexRef& r : refs) {
            const Block* t = FindInOrder(inOrder, r.target);
            if (!t)
                return SpliceFail(file, "an index entry lost its block");
            // Kept so that after the edit an entry must name a block of the same type as before,
            // not just any block.
            refTypes.push_back(t->contentType);
        }
    }
    // A copy, because the index block in the tree is parsed anew below and the rollback needs the
    // old one.
    Block keptIndex;
    const Block* oldIndex = IndexBlock(file);
    const bool hadIndex = oldIndex != nullptr;
    if (hadIndex)
        keptIndex = *oldIndex;

    // From here the tree changes in place; every failure puts it back.
    ShiftTree(file.blocks, shift, sizeChanges);
    std::vector<std::pair<uint32_t, uint32_t>> added; // (child, parent), new offsets
    // The order matters: added blocks are found by their new offsets and have no old position, so
    // they go before the offsets are moved back; the kept index is found by its old offset, so it
    // returns last.
    auto rollback = [&](const std::string& why) {
        for (auto it = added.rbegin(); it != added.rend(); ++it) {
            Block* p = BlockAtPos(file.blocks, it->second);
            if (!p)
                continue;
            auto& kids = p->children;
            kids.erase(std::remove_if(kids.begin(), kids.end(), [&](const Block& c) { return c.offset == it->first; }),
                       kids.end());
        }
        UnshiftWith(file.blocks, splices, shift.upTo, sizeChanges);
        if (hadIndex) {
            auto ix = TopAt(file.blocks, keptIndex.offset);
            if (ix != file.blocks.end())
                *ix = keptIndex;
        }
        return SpliceFail(file, why);
    };

    const uint32_t newPointer = nb.size() >= kIndexPointerAt + 4 ? Get32(nb, kIndexPointerAt) : 0;
    if (hadIndex) {
        auto ix = TopAt(file.blocks, newPointer);
        if (ix != file.blocks.end() && ix->contentType == kIndexContentType) {
            Block fresh;
            if (!ParseAt(nb, newPointer, nb.size(), fresh, 0))
                return rollback("the index is not where the pointer says");
            *ix = std::move(fresh);
        }
    }

    int found = 0;
    if (expectedBlocks > 0) {
        // d sums the changes of the splices before this one, which gives the place of its inserted
        // bytes in the new file: two insertions of 10 bytes at 100 start at 100 and 110.
        int64_t d = 0;
        for (size_t i = 0; i < splices.size(); i++) {
            const Splice& s = splices[i];
            const int64_t start = (int64_t)s.pos + d;
            d += (int64_t)s.inserted.size() - (int64_t)s.removed;
            if (s.inserted.empty())
                continue;
            const uint32_t at = (uint32_t)((int64_t)innermost[i] + shift.Of(innermost[i]));
            Block* b = BlockAtPos(file.blocks, at);
            if (!b)
                return rollback("the edited block went missing");
            if (IsLeafType(b->contentType))
                continue;
            const uint64_t end = (uint64_t)start + s.inserted.size();
            // Counts outermost blocks only: after a successful parse q skips the whole block,
            // nested ones included, and otherwise moves on by one byte. Passing end as the limit
            // keeps a block from running past the inserted bytes.
            for (uint64_t q = (uint64_t)start; q < end;) {
                Block nbk;
                if (!ParseAt(nb, q, end, nbk, 0)) {
                    q++;
                    continue;
                }
                q += 7 + (uint64_t)nbk.size;
                auto place = std::lower_bound(b->children.begin(), b->children.end(), nbk.offset,
                                              [](const Block& c, uint32_t o) { return c.offset < o; });
                added.push_back({nbk.offset, b->offset});
                b->children.insert(place, std::move(nbk));
                found++;
            }
        }
        if (found != expectedBlocks)
            return rollback("the inserted blocks did not parse as blocks");
    }

    std::string why;
    // The tree was shifted and extended rather than parsed from the new bytes, so the two are
    // compared before either is accepted.
    if (!TreeHolds(nb, file.blocks, 0, nb.size(), why))
        return rollback("the edited file is not the same tree (" + why + ")");

    if (!IndexBlockOf(nb, file.blocks))
        return rollback("the index is not where the pointer says");
    {
        std::vector<const Block*> inOrder;
        inOrder.reserve(kSpliceInOrderReserve);
        BlocksInOrder(file.blocks, inOrder);
        for (size_t i = 0; i < refs.size(); i++) {
            const IndexRef& r = refs[i];
            const uint32_t v = Get32(nb, (size_t)((int64_t)r.where + shift.Of(r.where)));
            const Block* t = FindInOrder(inOrder, v);
            if (!t || t->contentType != refTypes[i])
                return rollback("an index entry lost its block");
            if (r.childType != 0 && !HasChildOf(*t, r.childType))
                return rollback("an index parent entry lost its child");
        }
    }
    // Reads the entries afresh from the new bytes, since the loop above only follows the old ones
    // and would not notice an extra entry.
    if (IndexRefsOf(nb, file.blocks).size() != refs.size())
        return rollback("the index has a different number of offsets after the edit");

    // old refers to file.bytes, so nothing may read the old content through it after this move.
    file.bytes = std::move(nb);
    return true;
}

} // namespace Ptx
