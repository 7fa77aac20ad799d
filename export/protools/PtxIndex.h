#pragma once
// The session index: the last block of a session, whose records name blocks
// by content type and by the file offset of their parent, and list block
// offsets. Every edit that moves bytes must move the offsets it stores, so
// this reads it, writes it back, and finds every offset in it.
#include "export/protools/PtxFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Ptx {

constexpr uint16_t kIndexContentType = 2;

struct IxStep {
    uint16_t contentType = 0;
    int32_t parent = -1; // -1 in the first step only, else a block's offset
    uint8_t kind = 0;    // carried unchanged
    int32_t value = 0;   // carried unchanged
    bool operator==(const IxStep& o) const
    {
        return contentType == o.contentType && parent == o.parent && kind == o.kind && value == o.value;
    }
};

struct IxRecord {
    std::vector<IxStep> steps;                // 1 to 16
    std::vector<std::vector<uint32_t>> lists; // block offsets
    bool operator==(const IxRecord& o) const { return steps == o.steps && lists == o.lists; }
};

// One offset stored in the index.
struct IndexRef {
    uint32_t where = 0;     // file offset of the stored u32
    uint32_t target = 0;    // the stored value, a block's offset
    uint16_t childType = 0; // a direct child's content type the target must have, 0 for none
    bool operator==(const IndexRef& o) const
    {
        return where == o.where && target == o.target && childType == o.childType;
    }
};

// The top-level block at the index pointer with content type 2, or nullptr.
const Block* IndexBlock(const File& file);

// False when there is no index or it does not read by the record layout.
bool ParseIndex(const File& file, std::vector<IxRecord>& records);
// An index body; u16 fields take the low 16 bits, so a list of more than
// 16,383 offsets does not read back.
std::vector<uint8_t> SerializeIndex(const std::vector<IxRecord>& records);
// Replaces the index block's body; on failure the file is as it was.
bool ReplaceIndex(File& file, const std::vector<IxRecord>& records);
bool IndexRecordsHold(const File& file, const std::vector<IxRecord>& records, std::string& why);

// Every offset the index stores, in file order: by the record layout when the
// index reads that way, else by a scan of its bytes. Empty without an index.
std::vector<IndexRef> IndexRefs(const File& file);
bool IndexRefsByGrammar(const File& file, std::vector<IndexRef>& refs);

// The same on bytes and a tree that are not (yet) a File's.
const Block* IndexBlockOf(const std::vector<uint8_t>& bytes, const std::vector<Block>& blocks);
bool ParseIndexOf(const std::vector<uint8_t>& bytes, const std::vector<Block>& blocks, std::vector<IxRecord>& records);
std::vector<IndexRef> IndexRefsOf(const std::vector<uint8_t>& bytes, const std::vector<Block>& blocks);

} // namespace Ptx
