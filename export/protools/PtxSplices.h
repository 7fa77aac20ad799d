#pragma once
// Every change to a session is a set of splices, byte ranges of the file as
// it stands replaced by new bytes, applied as one step: block sizes around
// them, the index pointer and every offset the index stores move with them,
// and the result is checked from several sides before it replaces the file.
// A refused set leaves bytes and tree exactly as they were.
#include "export/protools/PtxFile.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Ptx {

// Splices never start before the index pointer's high half.
constexpr uint32_t kFirstSplicePos = 29;

struct Splice {
    uint32_t pos = 0;     // in the file before the set
    uint32_t removed = 0; // 0 for a pure insertion
    std::vector<uint8_t> inserted;
    uint32_t parent = 0; // the block that must hold the splice, 0 to go by position
};

// Sorted by pos; splices at one position keep the order they were given in.
// expectedBlocks: how many whole blocks the inserted bytes hold (0: they are
// not searched for blocks).
bool ApplySplices(File& file, std::vector<Splice> splices, int expectedBlocks);

// Where positions of the old file land in the new one.
// The shift of an old position P is the sum of the changes of the splices
// with pos + removed <= P, so bytes inserted at a block's start go before it.
struct SpliceShift {
    std::vector<uint64_t> ends; // pos + removed, ascending (splices do not overlap)
    std::vector<int64_t> upTo;  // upTo[k]: the changes of the first k splices summed
    explicit SpliceShift(const std::vector<Splice>& sorted);
    int64_t Of(uint64_t oldPos) const;
};

void ShiftTree(std::vector<Block>& blocks, const SpliceShift& shift, const std::map<uint32_t, int64_t>& sizeChanges);
void UnshiftTree(std::vector<Block>& blocks, const std::vector<Splice>& sorted,
                 const std::map<uint32_t, int64_t>& sizeChanges);

// Runs impl (an editing operation's body); when the file's atomic flag is set
// and impl fails, the file's bytes, tree and flag are put back and impl's
// error text kept. With the flag clear nothing is copied.
template <class Impl>
bool Atomically(File& file, Impl&& impl)
{
    if (!file.atomic)
        return impl();
    File copy = file;
    if (impl())
        return true;
    std::string error = std::move(file.error);
    file.bytes = std::move(copy.bytes);
    file.blocks = std::move(copy.blocks);
    file.atomic = copy.atomic;
    file.error = std::move(error);
    return false;
}

} // namespace Ptx
