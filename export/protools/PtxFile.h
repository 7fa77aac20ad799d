#pragma once
// One Pro Tools session file in memory: its bytes (body unscrambled), the tree
// of blocks parsed from them, and the small tree queries every edit uses.
// Every operation returns false on failure and leaves the reason in
// File::error; nothing throws or prints.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Ptx {

// Bytes 0 to 19 are never scrambled; the first block starts at 20.
constexpr uint32_t kBodyStart = 20;
// The index pointer sits over the first block's content type and two body bytes.
constexpr uint32_t kIndexPointerAt = 27;
constexpr uint32_t kBlockHeader = 9; // marker, type, size, content type
constexpr uint8_t kMarker = 0x5A;
constexpr int kMaxDepth = 64;

struct Block {
    uint32_t offset = 0; // of the marker, in the file
    uint16_t type = 0;
    uint32_t size = 0; // bytes after the first 7: content type and body
    uint16_t contentType = 0; // 0 for the top-level block at offset 20
    std::vector<Block> children;

    uint64_t End() const { return (uint64_t)offset + 7 + size; }
};

struct File {
    std::vector<uint8_t> bytes; // bytes 0 to 19 as read, the rest unscrambled
    std::vector<Block> blocks;  // top-level blocks in file order
    std::string error;
    bool atomic = true; // editing operations put the file back when they fail

    // Reads and unscrambles a session; on failure bytes may hold what was read.
    bool Load(const std::string& path);
    // Load's work on bytes already in memory (the bytes as they lie on disk).
    // A file whose parsed tree does not hold (TreeHolds) is refused with the
    // reason TreeHolds gives.
    bool LoadBytes(std::vector<uint8_t> onDisk);
    // Writes a scrambled copy to path, which must not exist, through
    // SavePartialPath(path). Leaves the file as it was and no temporary behind.
    bool Save(const std::string& path);
    static void RemoveUtf8(const std::string& path);
};

// The name File::Save writes under before renaming to path.
inline std::string SavePartialPath(const std::string& path) { return path + ".tw-partial"; }

bool IsLeafType(uint16_t contentType);

// The cipher of a scrambling type and key byte: false for a type other than
// 1 and 5.
bool CipherFactor(uint8_t type, uint8_t key, uint8_t* step, uint8_t* factor);
// XORs bytes 20 on with the cipher named by bytes 18 and 19; its own inverse.
bool XorBody(std::vector<uint8_t>& bytes);

std::vector<Block> ParseAll(const std::vector<uint8_t>& bytes);
bool ParseAt(const std::vector<uint8_t>& bytes, uint64_t pos, uint64_t limit, Block& block, int depth);

// Pre-order, file order; depth grows by one per level.
template <class Fn>
void Walk(const std::vector<Block>& blocks, Fn&& fn, int depth = 0)
{
    for (const Block& b : blocks) {
        fn(b, depth);
        Walk(b.children, fn, depth + 1);
    }
}

// Every block in pre-order, which is ascending offset order for a tree that
// holds, so callers binary-search it by offset.
void BlocksInOrder(const std::vector<Block>& blocks, std::vector<const Block*>& out);
// The block in an offset-ordered list that starts at offset, or nullptr.
const Block* FindInOrder(const std::vector<const Block*>& inOrder, uint32_t offset);

const Block* BlockAtPos(const std::vector<Block>& blocks, uint32_t pos);
Block* BlockAtPos(std::vector<Block>& blocks, uint32_t pos);
bool ChainTo(const std::vector<Block>& blocks, uint32_t pos, std::vector<const Block*>& chain);
void ChainAt(const std::vector<Block>& blocks, uint32_t from, uint32_t to, std::vector<const Block*>& chain);

bool TreeHolds(const std::vector<uint8_t>& bytes, const std::vector<Block>& blocks, uint64_t lo, uint64_t hi,
               std::string& why);

// Little-endian reads of bytes known to be there.
inline uint16_t Get16(const std::vector<uint8_t>& b, size_t at) { return (uint16_t)(b[at] | b[at + 1] << 8); }
inline uint32_t Get32(const std::vector<uint8_t>& b, size_t at)
{
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
    b[at + 2] = (uint8_t)(v >> 16);
    b[at + 3] = (uint8_t)(v >> 24);
}

} // namespace Ptx
