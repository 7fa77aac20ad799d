/*
 * Loads a session into memory, unscrambles and parses it, and saves a scrambled copy under a new
 * name. Load reads the bytes and passes them to LoadBytes, which runs XorBody, ParseAll and
 * TreeHolds in that order, since parsing needs unscrambled bytes and the check needs the tree.
 * Blocks hold offsets into the bytes and no data of their own, so bytes and blocks must change
 * together. The position queries rely on what TreeHolds checks: blocks on one level ascend and do
 * not overlap, and children lie inside their parent.
 */
#include "export/protools/PtxFile.h"

#include "platform/FileOps.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace Ptx {

// ParseAt does not look for children in these types, so marker bytes in their bodies are not taken
// for blocks.
bool IsLeafType(uint16_t ct)
{
    return ct == 0x1001 || ct == 0x1014 || ct == 0x103A || ct == 0x104F || ct == 0x2628;
}

// Finds the step with mul * step equal to key modulo 256, by trial. Type 1 with key 53 gives step
// 1 and factor 1; type 5 with key 22 gives step 2 and the negated factor 254. For other types the
// outputs stay untouched.
bool CipherFactor(uint8_t type, uint8_t key, uint8_t* step, uint8_t* factor)
{
    uint32_t mul;
    if (type == 1)
        mul = 53;
    else if (type == 5)
        mul = 11;
    else
        return false;
    // Both multipliers are odd, so exactly one step fits.
    uint32_t s = 0;
    while (s < 256 && ((mul * s) & 0xFF) != key)
        s++;
    *step = (uint8_t)s;
    *factor = type == 1 ? (uint8_t)s : (uint8_t)((256 - s) & 0xFF);
    return true;
}

bool XorBody(std::vector<uint8_t>& bytes)
{
    if (bytes.size() < kBodyStart)
        return false;
    // Type and key lie before kBodyStart and are not changed here, so a second call finds the same
    // cipher and undoes the first.
    uint8_t step = 0, factor = 0;
    const uint8_t type = bytes[18];
    if (!CipherFactor(type, bytes[19], &step, &factor))
        return false;
    uint8_t table[256];
    for (uint32_t k = 0; k < 256; k++)
        table[k] = (uint8_t)((factor * k) & 0xFF);
    const size_t n = bytes.size();
    uint8_t* p = bytes.data();
    // Both forms index by position in the file, not in the body. Type 1 takes a new entry for each
    // byte and repeats after 256 bytes; type 5 repeats after 256 * 4,096 bytes, or 1 MiB.
    if (type == 1) {
        for (size_t i = kBodyStart; i < n; i++)
            p[i] ^= table[i & 0xFF];
    } else {
        // One table entry covers 4,096 consecutive bytes.
        for (size_t i = kBodyStart; i < n; i++)
            p[i] ^= table[(i >> 12) & 0xFF];
    }
    return true;
}

bool File::Load(const std::string& path)
{
    FileOps::File f;
    // Non-blocking so a FIFO planted under a session's name cannot stall the
    // export; only a regular file is read.
    if (!FileOps::Open(f, path, O_RDONLY | O_NONBLOCK)) {
        error = "cannot open " + path;
        return false;
    }
    struct stat st;
    // Asks about the opened descriptor and not the path, so the answer holds for the very file
    // that is read.
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        FileOps::Close(f);
        error = "cannot open " + path;
        return false;
    }
    const int64_t len = FileOps::Seek(f, 0, SEEK_END);
    if (len < 0 || FileOps::Seek(f, 0, SEEK_SET) != 0) {
        FileOps::Close(f);
        error = "cannot open " + path;
        return false;
    }
    if (len <= 28) {
        FileOps::Close(f);
        error = "too short";
        return false;
    }
    // Block offsets are 32-bit; a larger file cannot be a session.
    if ((uint64_t)len > 0xFFFFFFFFull) {
        FileOps::Close(f);
        error = "too large";
        return false;
    }
    std::vector<uint8_t> data((size_t)len);
    size_t got = 0;
    while (got < data.size()) {
        const int64_t r = FileOps::Read(f, data.data() + got, data.size() - got);
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    FileOps::Close(f);
    // A file that shrinks while being read ends up here. The bytes kept are still scrambled, and
    // the blocks are cleared because the old tree does not describe them.
    if (got != data.size()) {
        bytes = std::move(data);
        bytes.resize(got);
        blocks.clear();
        error = "short read";
        return false;
    }
    return LoadBytes(std::move(data));
}

bool File::LoadBytes(std::vector<uint8_t> onDisk)
{
    if (onDisk.size() <= 28) {
        error = "too short";
        return false;
    }
    if (onDisk.size() > 0xFFFFFFFFull) {
        error = "too large";
        return false;
    }
    // From here on the former content is gone: a later failure leaves the new bytes in place with
    // no blocks.
    bytes = std::move(onDisk);
    blocks.clear();
    if (bytes[0] != 0x03) {
        error = "not a Pro Tools session (byte 0 is not 0x03)";
        return false;
    }
    if (!XorBody(bytes)) {
        error = "unknown cipher type";
        return false;
    }
    blocks = ParseAll(bytes);
    if (blocks.empty()) {
        error = "no blocks";
        return false;
    }
    // The scan can take a child out of its parent's header bytes; every edit
    // checks the tree afterwards and would refuse such a file only then.
    std::string why;
    if (!TreeHolds(bytes, blocks, 0, bytes.size(), why)) {
        blocks.clear();
        error = why;
        return false;
    }
    return true;
}

void File::RemoveUtf8(const std::string& path)
{
    FileOps::Unlink(path);
}

bool File::Save(const std::string& path)
{
    // An existing session (or anything else under that name, a dangling link
    // included) is never replaced.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        error = "refusing to overwrite " + path;
        return false;
    }
    // With at least 20 bytes and a known type XorBody cannot fail, so its result is not tested
    // below.
    if (bytes.size() <= 19 || (bytes[18] != 1 && bytes[18] != 5)) {
        error = "cipher";
        return false;
    }
    std::vector<uint8_t> out = bytes;
    XorBody(out);

    // The temporary's name is predictable: a stale file or a planted link of
    // that name is removed, and the new one is created exclusively without
    // following links, so the write cannot be sent elsewhere.
    const std::string tmp = SavePartialPath(path);
    FileOps::Unlink(tmp);
    FileOps::File f;
    if (!FileOps::Open(f, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666)) {
        error = "cannot create " + path;
        return false;
    }
    bool ok = FileOps::Write(f, out.data(), out.size());
    // The data is synced before the rename, so the final name is not given to a file whose content
    // has yet to reach the disk. Close runs even after a failed write, and its own failure counts
    // as one too.
    ok = ok && FileOps::Sync(f);
    const bool closed = FileOps::Close(f);
    if (!ok || !closed) {
        RemoveUtf8(tmp);
        error = "write failed";
        return false;
    }
    if (!FileOps::Rename(tmp, path)) {
        // Removing the temporary may change errno, so the rename's reason is saved first.
        const int e = errno;
        RemoveUtf8(tmp);
        error = std::string("write failed (") + std::strerror(e) + ")";
        return false;
    }
    return true;
}

bool ParseAt(const std::vector<uint8_t>& bytes, uint64_t pos, uint64_t limit, Block& block, int depth)
{
    if (depth > kMaxDepth)
        return false;
    if (limit > bytes.size())
        limit = bytes.size();
    if (pos + kBlockHeader > limit || bytes[pos] != kMarker)
        return false;
    const uint16_t type = Get16(bytes, pos + 1);
    const uint32_t size = Get32(bytes, pos + 3);
    const uint16_t ct = Get16(bytes, pos + 7);
    // 64-bit sum: pos + 7 + size never wraps.
    if (size < 2 || pos + 7 + (uint64_t)size > limit)
        return false;
    if ((type >> 8) != 0)
        return false;
    block.offset = (uint32_t)pos;
    block.type = type;
    block.size = size;
    block.contentType = ct;
    block.children.clear();
    if (IsLeafType(ct))
        return true;
    const uint64_t end = pos + 7 + (uint64_t)size;
    uint64_t r = 1;
    // r counts from the marker, while the block ends at 7 + size. A child needs nine bytes, so it
    // can start at size - 2 at the latest and the loop misses none: with size 20 the last possible
    // start is 18.
    while (r < size) {
        Block child;
        if (ParseAt(bytes, pos + r, end, child, depth + 1)) {
            // A found child is skipped whole, so siblings cannot overlap. Where none parses,
            // nesting beyond kMaxDepth included, the scan moves on by one byte.
            r += 7 + (uint64_t)child.size;
            block.children.push_back(std::move(child));
        } else {
            r++;
        }
    }
    return true;
}

std::vector<Block> ParseAll(const std::vector<uint8_t>& bytes)
{
    std::vector<Block> out;
    uint64_t pos = kBodyStart;
    const uint64_t n = bytes.size();
    while (pos < n) {
        Block b;
        if (ParseAt(bytes, pos, n, b, 0)) {
            if (b.offset == kBodyStart)
                b.contentType = 0; // its content type bytes hold the index pointer
            pos += 7 + (uint64_t)b.size;
            out.push_back(std::move(b));
        } else {
            pos++;
        }
    }
    return out;
}

void BlocksInOrder(const std::vector<Block>& blocks, std::vector<const Block*>& out)
{
    for (const Block& b : blocks) {
        out.push_back(&b);
        BlocksInOrder(b.children, out);
    }
}

const Block* FindInOrder(const std::vector<const Block*>& inOrder, uint32_t offset)
{
    auto it = std::lower_bound(inOrder.begin(), inOrder.end(), offset,
                               [](const Block* b, uint32_t o) { return b->offset < o; });
    return it != inOrder.end() && (*it)->offset == offset ? *it : nullptr;
}

const Block* BlockAtPos(const std::vector<Block>& blocks, uint32_t pos)
{
    for (const Block& b : blocks) {
        if (b.offset == pos)
            return &b;
        // Siblings do not overlap, so the block that contains pos decides alone. A position inside
        // a block that is not the start of one gives nullptr.
        if (b.offset < pos && pos < b.End())
            return BlockAtPos(b.children, pos);
    }
    return nullptr;
}

Block* BlockAtPos(std::vector<Block>& blocks, uint32_t pos)
{
    // The cast to const picks the other overload; without it the function would call itself.
    // Dropping const again is fine, as the caller's vector is not const.
    return const_cast<Block*>(BlockAtPos((const std::vector<Block>&)blocks, pos));
}

// Appends the path from the outermost block down to the one starting at pos. On failure the chain
// is cut back to the length it came with.
bool ChainTo(const std::vector<Block>& blocks, uint32_t pos, std::vector<const Block*>& chain)
{
    for (const Block& b : blocks) {
        if (b.offset == pos) {
            chain.push_back(&b);
            return true;
        }
        if (b.offset < pos && pos < b.End()) {
            const size_t keep = chain.size();
            chain.push_back(&b);
            if (ChainTo(b.children, pos, chain))
                return true;
            chain.resize(keep);
            return false;
        }
    }
    return false;
}

void ChainAt(const std::vector<Block>& blocks, uint32_t from, uint32_t to, std::vector<const Block*>& chain)
{
    const std::vector<Block>* level = &blocks;
    for (;;) {
        const Block* found = nullptr;
        for (const Block& b : *level) {
            const uint64_t end = b.End();
            // An empty range must lie strictly inside a block: for one from 100 to 150, position
            // 120 qualifies, 100 and 150 do not. Any other range must fit whole, and 100 to 150
            // does.
            const bool qualifies = from == to ? (b.offset < from && from < end)
                                              : (b.offset <= from && to <= end && from < end);
            if (qualifies) {
                found = &b;
                break;
            }
        }
        if (!found)
            return;
        chain.push_back(found);
        level = &found->children;
    }
}

bool TreeHolds(const std::vector<uint8_t>& bytes, const std::vector<Block>& blocks, uint64_t lo, uint64_t hi,
               std::string& why)
{
    if (hi > bytes.size())
        hi = bytes.size();
    for (const Block& b : blocks) {
        const uint64_t end = b.End();
        // lo is the end of the previous sibling, or the end of the parent's header for a first
        // child, so overlaps and children cut from header bytes are both caught.
        if (b.offset < lo || (uint64_t)b.offset + kBlockHeader > hi || b.size < 2 || end > hi) {
            why = "a block is out of place";
            return false;
        }
        if (bytes[b.offset] != kMarker || Get16(bytes, b.offset + 1) != b.type || Get32(bytes, b.offset + 3) != b.size) {
            why = "a block's header disagrees";
            return false;
        }
        // ParseAll sets the first block's content type to 0, so the bytes there, part of the index
        // pointer, cannot match it.
        if (b.offset != kBodyStart && Get16(bytes, b.offset + 7) != b.contentType) {
            why = "a block's content type disagrees";
            return false;
        }
        if (!b.children.empty() && !TreeHolds(bytes, b.children, (uint64_t)b.offset + kBlockHeader, end, why))
            return false;
        lo = end;
    }
    return true;
}

} // namespace Ptx
