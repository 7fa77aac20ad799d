#include "export/aaf/CompoundFile.h"

#include "export/ExportCleanup.h"
#include "export/ExportWriteFailures.h"
#include "platform/ForkJoin.h"
#include "platform/Memory.h"
#include "platform/Seams.h"

#include <glib.h>
#include <gsf/gsf-utils.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

namespace CompoundFile {

void Startup()
{
    gsf_init();
}

void Shutdown()
{
    gsf_shutdown();
}

// The simple upper-case mapping of one unit: ASCII by itself, the rest by
// glib's table when it stays one unit; surrogate halves have no case.
static uint32_t CfwUpper(uint32_t x)
{
    if (x < 0x80)
        return x >= 'a' && x <= 'z' ? x - 32 : x;
    if (x >= 0xD800 && x <= 0xDFFF)
        return x;
    const uint32_t u = g_unichar_toupper(x);
    return u <= 0xFFFF ? u : x;
}

static int CfwCompareUnits(const char16_t* a, size_t an, const char16_t* b, size_t bn)
{
    if (an != bn)
        return an < bn ? -1 : 1;
    // The names of one storage's many children share most of their units
    // ("Components-1001{1f}"): the equal start is passed four units at a
    // time.
    size_t i = 0;
    for (uint64_t x, y; i + 4 <= an; i += 4) {
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y)
            break;
    }
    for (; i < an; i++) {
        uint32_t x = a[i], y = b[i];
        if (x == y)
            continue;
        x = CfwUpper(x);
        y = CfwUpper(y);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

int CompareNames(const std::u16string& a, const std::u16string& b)
{
    return CfwCompareUnits(a.data(), a.size(), b.data(), b.size());
}

bool ToUtf16(const std::string& text, std::u16string& out)
{
    const unsigned char* s = (const unsigned char*)text.data();
    const size_t n = text.size();
    // Names and values are nearly always ASCII: widened unit for unit.
    size_t ascii = 0;
    while (ascii < n && s[ascii] < 0x80)
        ascii++;
    out.resize(ascii);
    for (size_t k = 0; k < ascii; k++)
        out[k] = (char16_t)s[k];
    size_t i = ascii;
    while (i < n) {
        uint32_t c = s[i];
        int more = 0;
        uint32_t least = 0;
        if (c < 0x80) {
            more = 0;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1, c &= 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, c &= 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, c &= 0x07, least = 0x10000;
        } else {
            return false;
        }
        for (int k = 1; k <= more; k++) {
            if (i + (size_t)k >= n || (s[i + k] & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (s[i + k] & 0x3F);
        }
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        i += (size_t)more + 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back((char16_t)(0xD800 + (c >> 10)));
            out.push_back((char16_t)(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back((char16_t)c);
        }
    }
    return true;
}

// "a/b/c" of an entry for reasons.
static std::string CfwPath(const std::vector<const Entry*>& chain, const Entry& e)
{
    std::string p;
    for (size_t i = 1; i < chain.size(); i++)
        p += chain[i]->name + "/";
    return p + e.name;
}

bool CheckTree(const Entry& root, std::string& reason)
{
    if (!root.storage) {
        reason = "compound file not written: its root is not a storage";
        return false;
    }
    // Depth-first over storages without recursion; the chain names each
    // refused entry by its whole path.
    struct Frame {
        const Entry* storage;
        std::vector<const Entry*> chain;
    };
    std::vector<Frame> stack;
    stack.push_back({&root, {&root}});
    std::vector<std::pair<std::u16string, const Entry*>> names;
    while (!stack.empty()) {
        Frame fr = std::move(stack.back());
        stack.pop_back();
        names.clear();
        for (const Entry& c : fr.storage->children) {
            std::u16string u;
            if (!ToUtf16(c.name, u)) {
                reason = "compound file not written: the name \"" + CfwPath(fr.chain, c) + "\" is not valid UTF-8";
                return false;
            }
            if (u.empty()) {
                reason = "compound file not written: an entry under \"" + CfwPath(fr.chain, *fr.storage) +
                         "\" has an empty name";
                return false;
            }
            if ((int)u.size() > kMaxNameUnits) {
                char n[32];
                std::snprintf(n, sizeof(n), "%zu", u.size());
                reason = "compound file not written: the name \"" + CfwPath(fr.chain, c) + "\" is " + n +
                         " UTF-16 units long (at most 31)";
                return false;
            }
            for (char16_t ch : u)
                if (ch == u'/' || ch == u'\\' || ch == u':' || ch == u'!') {
                    reason = "compound file not written: the name \"" + CfwPath(fr.chain, c) +
                             "\" holds one of / \\ : !";
                    return false;
                }
            names.emplace_back(std::move(u), &c);
            if (c.storage) {
                Frame next{&c, fr.chain};
                next.chain.push_back(&c);
                stack.push_back(std::move(next));
            }
        }
        std::sort(names.begin(), names.end(),
                  [](const auto& a, const auto& b) { return CompareNames(a.first, b.first) < 0; });
        for (size_t i = 1; i < names.size(); i++)
            if (CompareNames(names[i - 1].first, names[i].first) == 0) {
                reason = "compound file not written: \"" + CfwPath(fr.chain, *names[i - 1].second) + "\" and \"" +
                         CfwPath(fr.chain, *names[i].second) + "\" differ only in case";
                return false;
            }
    }
    return true;
}

static void CfwPut32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8), p[2] = (uint8_t)(v >> 16), p[3] = (uint8_t)(v >> 24);
}

struct CfwRange {
    uint32_t lo, hi, level;
};

// sorted (entry indexes in name order) linked as a balanced tree through
// their directory entries (at(e) gives entry e's bytes); returns the root.
// Each range writes its middle's links; the parent already points at it.
template <class At>
static uint32_t CfwLinkSorted(const uint32_t* sorted, uint32_t n, At at, std::vector<CfwRange>& stack)
{
    const uint32_t kNoEntry = 0xFFFFFFFFu;
    // Levels 0 .. height-1; a tree short of perfect has its last level red,
    // which keeps every path's black count equal.
    uint32_t height = 0;
    while (height < 32 && ((uint64_t)1 << height) - 1 < n)
        height++;
    const bool perfect = ((uint64_t)1 << height) - 1 == n;
    stack.clear();
    stack.push_back({0, n, 0});
    uint32_t rootIndex = kNoEntry;
    while (!stack.empty()) {
        const CfwRange r = stack.back();
        stack.pop_back();
        const uint32_t mid = r.lo + (r.hi - r.lo) / 2;
        uint8_t* p = at(sorted[mid]);
        if (r.level == 0)
            rootIndex = sorted[mid];
        p[0x43] = (!perfect && r.level + 1 == height) ? 0 : 1;
        CfwPut32(p + 0x44, mid > r.lo ? sorted[r.lo + (mid - r.lo) / 2] : kNoEntry);
        CfwPut32(p + 0x48, mid + 1 < r.hi ? sorted[mid + 1 + (r.hi - mid - 1) / 2] : kNoEntry);
        if (mid > r.lo)
            stack.push_back({r.lo, mid, r.level + 1});
        if (mid + 1 < r.hi)
            stack.push_back({mid + 1, r.hi, r.level + 1});
    }
    return rootIndex;
}

// Walks without the depth limit: the directory as libgsf wrote it is not yet
// a tree, which is what the balancing below makes it.
bool WalkUnbounded(const uint8_t* data, size_t size, Layout& out, std::string& reason);

// Each storage's children (entry indexes) as a balanced tree; layout gives
// the entries' names and places, children which entries each storage holds.
static void CfwBalance(std::vector<uint8_t>& bytes, const Layout& layout,
                       const std::vector<std::vector<uint32_t>>& children)
{
    const uint32_t kNone = 0xFFFFFFFFu;
    std::vector<CfwRange> stack;
    std::vector<uint32_t> sorted;
    for (size_t s = 0; s < layout.entries.size(); s++) {
        static const std::vector<uint32_t> s_none;
        const std::vector<uint32_t>& kids = s < children.size() ? children[s] : s_none;
        uint8_t* storage = bytes.data() + layout.entries[s].offset;
        if (kids.empty()) {
            if (layout.entries[s].type == 1 || layout.entries[s].type == 5)
                CfwPut32(storage + 0x4C, kNone);
            continue;
        }
        sorted = kids;
        std::sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) {
            return CompareNames(layout.entries[a].name, layout.entries[b].name) < 0;
        });
        const uint32_t rootIndex = CfwLinkSorted(
            sorted.data(), (uint32_t)sorted.size(), [&](uint32_t e) { return bytes.data() + layout.entries[e].offset; },
            stack);
        CfwPut32(storage + 0x4C, rootIndex);
    }
}

bool BalanceDirectory(std::vector<uint8_t>& bytes, std::string& reason)
{
    Layout layout;
    if (!WalkUnbounded(bytes.data(), bytes.size(), layout, reason))
        return false;
    CfwBalance(bytes, layout, layout.children);
    return true;
}

// [SECTION] the writer
//
// The file is laid out as libgsf's writer lays out the tree the export used
// to hand it (entries numbered in depth-first order from the root, each
// storage's children in their order; streams of 4,096 bytes or more in that
// order from the first sector; then the mini stream, its table, the
// directory and the allocation tables), with each storage's children in a
// balanced tree: the bytes are the ones that writer and the balancing after
// it gave, built in one pass without searching or rewriting a table.

namespace {

constexpr uint32_t kCfwEnd = 0xFFFFFFFEu;  // end of a chain
constexpr uint32_t kCfwFree = 0xFFFFFFFFu; // an unused table slot, or no entry
constexpr uint32_t kCfwFatSector = 0xFFFFFFFDu;
constexpr uint32_t kCfwDifatSector = 0xFFFFFFFCu;
constexpr uint32_t kCfwHeaderBytes = 512;
constexpr uint32_t kCfwHeaderDifat = 109; // table sectors the header lists
constexpr uint32_t kCfwMiniCutoff = 4096;
constexpr uint32_t kCfwMiniShift = 6;

struct CfwOut {
    std::vector<uint8_t>& bytes;
    uint32_t shift;
    uint32_t sector;

    uint32_t Block() const { return (uint32_t)((bytes.size() - kCfwHeaderBytes) >> shift); }
    size_t Left() const
    {
        const size_t r = bytes.size() % sector;
        return r ? sector - r : 0;
    }
    void PadZero() { bytes.resize(bytes.size() + Left(), 0); }
    void Put32(uint32_t v)
    {
        const size_t at = bytes.size();
        bytes.resize(at + 4);
        CfwPut32(bytes.data() + at, v);
    }
    // A chain over blocks consecutive sectors from block.
    void Chain(uint32_t block, uint32_t blocks)
    {
        if (blocks == 0) {
            Put32(kCfwEnd);
            return;
        }
        const size_t at = bytes.size();
        bytes.resize(at + 4 * (size_t)blocks);
        uint8_t* p = bytes.data() + at;
        for (uint32_t k = 1; k < blocks; k++, p += 4)
            CfwPut32(p, block + k);
        CfwPut32(p, kCfwEnd);
    }
    void Repeat(uint32_t v, size_t n)
    {
        const size_t at = bytes.size();
        bytes.resize(at + 4 * n);
        for (uint8_t* p = bytes.data() + at; n-- > 0; p += 4)
            CfwPut32(p, v);
    }
    void PadUnused(size_t residual) { Repeat(kCfwFree, Left() / 4 - residual); }
};

// Each storage's children as the balanced tree CfwBalance makes.
// Trees of this many entries or more are laid out on a few threads.
constexpr size_t kCfwParallelFrom = 16384;

// fn(lo, hi) over [0, n) in blocks, on threads threads; each entry's bytes
// are its own, so the blocks need no order.
void CfwParallel(size_t n, size_t threads, const std::function<void(size_t, size_t)>& fn)
{
    if (threads <= 1 || n < 2) {
        fn(0, n);
        return;
    }
    const size_t block = std::max<size_t>(n / (threads * 8), 1);
    std::atomic<size_t> next{0};
    ForkJoin(threads, [&](size_t) {
        for (size_t lo; (lo = next.fetch_add(block)) < n;)
            fn(lo, std::min(lo + block, n));
    });
}

// Each storage's children as the balanced tree CfwBalance makes. Every entry
// has one storage, so each storage writes entries of its own.
void CfwLink(std::vector<uint8_t>& bytes, size_t dirAt, const Flat& flat, size_t threads)
{
    auto at = [&](uint32_t e) { return bytes.data() + dirAt + (size_t)e * 128; };
    CfwParallel(flat.entries.size(), threads, [&](size_t lo, size_t hi) {
        std::vector<CfwRange> stack;
        for (size_t s = lo; s < hi; s++) {
            const FlatEntry& node = flat.entries[s];
            if (!node.storage || node.kidCount == 0)
                continue;
            // The children come sorted by name.
            const uint32_t rootIndex = CfwLinkSorted(flat.kids.data() + node.kidsAt, node.kidCount, at, stack);
            CfwPut32(at((uint32_t)s) + 0x4C, rootIndex);
        }
    });
}

} // namespace

bool WriteMemory(const Entry& root, std::vector<uint8_t>& out, std::string& reason, uint32_t sectorBytes)
{
    out.clear();
    if (sectorBytes != 512 && sectorBytes != 4096) {
        reason = "compound file not written: sectors are 512 or 4,096 bytes";
        return false;
    }
    if (!root.storage)
        return CheckTree(root, reason);

    // Entries in depth-first order, the root first; each name converted
    // once. A tree with any fault goes to CheckTree, whose reason names the
    // first.
    Flat flat;
    std::u16string name;
    // (entry, its place in the kids array)
    std::vector<std::pair<const Entry*, uint32_t>> stack;
    stack.push_back({&root, kCfwFree});
    bool sound = true;
    while (!stack.empty()) {
        const auto [e, slot] = stack.back();
        stack.pop_back();
        const uint32_t index = (uint32_t)flat.entries.size();
        flat.entries.emplace_back();
        FlatEntry& node = flat.entries.back();
        node.storage = e->storage;
        if (e->storage)
            std::memcpy(node.classId, e->classId, 16);
        if (e != &root) {
            if (!ToUtf16(e->name, name)) {
                sound = false;
                name.clear();
            }
            node.nameAt = (uint32_t)flat.names.size();
            node.nameUnits = (uint32_t)name.size();
            flat.names.insert(flat.names.end(), name.begin(), name.end());
        }
        if (slot != kCfwFree)
            flat.kids[slot] = index;
        if (!e->storage) {
            // Past 2 GB the file is refused below; the size is kept whole
            // until then.
            const size_t size = e->data.size();
            node.size = size >= (1ull << 31) ? 0x80000000u : (uint32_t)size;
            if (size >= kCfwMiniCutoff) {
                node.dataAt = (uint32_t)flat.bigs.size();
                flat.bigs.push_back(e->data.data());
            } else if (size > 0) {
                node.dataAt = (uint32_t)flat.mini.size();
                flat.mini.insert(flat.mini.end(), e->data.begin(), e->data.end());
                flat.mini.resize(flat.mini.size() + ((size + 63) / 64 * 64 - size), 0);
            }
        } else {
            node.kidsAt = (uint32_t)flat.kids.size();
            node.kidCount = (uint32_t)e->children.size();
            flat.kids.resize(flat.kids.size() + e->children.size());
            for (size_t k = e->children.size(); k-- > 0;)
                stack.push_back({&e->children[k], node.kidsAt + (uint32_t)k});
        }
    }
    std::string why;
    if (sound && WriteFlat(flat, out, why, sectorBytes))
        return true;
    if (sound && !why.empty()) {
        reason = why;
        return false;
    }
    if (!CheckTree(root, reason))
        return false;
    reason = "compound file not written: a name of the tree cannot be stored";
    return false;
}

bool WriteFlat(Flat& flat, std::vector<uint8_t>& out, std::string& reason, uint32_t sectorBytes)
{
    out.clear();
    reason.clear();
    if (sectorBytes != 512 && sectorBytes != 4096) {
        reason = "compound file not written: sectors are 512 or 4,096 bytes";
        return false;
    }
    std::vector<FlatEntry>& nodes = flat.entries;
    const std::vector<char16_t>& names = flat.names;
    std::vector<uint32_t>& kids = flat.kids;
    // Every name stored, and each storage's children sorted once: for the
    // check of names that differ only in case, and for the balanced trees.
    // A large tree's entries are shared among a few threads.
    const size_t threads = nodes.size() >= kCfwParallelFrom ? std::min<size_t>(std::max(Seams::HardwareThreads(), 1u), 6) : 1;
    const auto compare = [&](uint32_t a, uint32_t b) {
        return CfwCompareUnits(names.data() + nodes[a].nameAt, nodes[a].nameUnits, names.data() + nodes[b].nameAt,
                               nodes[b].nameUnits);
    };
    std::atomic<bool> sound{true};
    CfwParallel(nodes.size(), threads, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi && sound.load(std::memory_order_relaxed); i++) {
            FlatEntry& node = nodes[i];
            if (i > 0) {
                bool good = node.nameUnits > 0 && node.nameUnits <= (uint32_t)kMaxNameUnits;
                const char16_t* u = names.data() + node.nameAt;
                for (uint32_t k = 0; good && k < node.nameUnits; k++)
                    good = u[k] != u'/' && u[k] != u'\\' && u[k] != u':' && u[k] != u'!';
                if (!good) {
                    sound = false;
                    return;
                }
            }
            if (!node.storage || node.kidCount == 0)
                continue;
            uint32_t* k0 = kids.data() + node.kidsAt;
            std::sort(k0, k0 + node.kidCount, [&](uint32_t a, uint32_t b) { return compare(a, b) < 0; });
            for (size_t k = 1; k < node.kidCount; k++)
                if (compare(k0[k - 1], k0[k]) == 0) {
                    sound = false;
                    return;
                }
        }
    });
    if (!sound)
        return false;
    uint64_t total = 0;
    for (const FlatEntry& node : nodes)
        total += node.size + 128;
    // Every count in the file is 32 bits; far past any AAF.
    if (total >= (1ull << 31)) {
        reason = "compound file not written: it would be past 2 GB";
        return false;
    }
    // The bytes the streams and the directory take once padded, with the
    // mini stream's table; the allocation table takes 4 bytes a sector, its
    // extension and each region's last sector a few more.
    uint64_t room = flat.mini.size() + flat.mini.size() / 16 + 128 * (uint64_t)nodes.size();
    for (const FlatEntry& node : nodes)
        if (!node.storage && node.size >= kCfwMiniCutoff)
            room += (node.size + sectorBytes - 1) / sectorBytes * sectorBytes;
    out.reserve((size_t)(room + room / 64) + 16 * (size_t)sectorBytes);
    // Tens of megabytes written once: in 4 KiB pages their faults are a
    // good part of the layout's time.
    Memory::PreferLargePagesFor(out);

    const uint32_t shift = sectorBytes == 4096 ? 12 : 9;
    CfwOut o{out, shift, sectorBytes};

    // The header, its table fields filled at the end.
    out.assign(kCfwHeaderBytes, 0xFF);
    std::memset(out.data(), 0, 0x3C);
    static const uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(out.data(), kSignature, 8);
    out[0x18] = 0x3E;
    out[0x1A] = sectorBytes == 4096 ? 4 : 3;
    out[0x1C] = 0xFE;
    out[0x1D] = 0xFF;
    out[0x1E] = (uint8_t)shift;
    out[0x20] = (uint8_t)kCfwMiniShift;
    CfwPut32(out.data() + 0x30, kCfwFree);
    CfwPut32(out.data() + 0x38, kCfwMiniCutoff);
    o.PadZero();

    // Large streams, each from a sector of its own: where each starts and
    // how many sectors it takes.
    std::vector<std::pair<uint32_t, uint32_t>> bigAt(flat.bigs.size());
    for (FlatEntry& node : nodes) {
        if (node.storage || node.size < kCfwMiniCutoff)
            continue;
        const uint32_t first = o.Block();
        const uint8_t* data = flat.bigs[node.dataAt];
        out.insert(out.end(), data, data + node.size);
        o.PadZero();
        bigAt[node.dataAt] = {first, o.Block() - first};
    }

    // The mini stream: every small stream in 64-byte mini sectors, laid
    // already.
    const uint32_t miniStart = o.Block();
    const size_t miniAt = out.size();
    out.resize(miniAt + flat.mini.size());
    CfwParallel(flat.mini.size() / 4096 + 1, threads, [&](size_t lo, size_t hi) {
        const size_t from = lo * 4096, to = std::min(hi * 4096, flat.mini.size());
        if (from < to)
            std::memcpy(out.data() + miniAt + from, flat.mini.data() + from, to - from);
    });
    const uint32_t miniBytes = (uint32_t)flat.mini.size();
    o.PadZero();
    const uint32_t miniSectors = o.Block() - miniStart;

    // The mini stream's table.
    const uint32_t miniFatStart = o.Block();
    for (const FlatEntry& node : nodes)
        if (!node.storage && node.size > 0 && node.size < kCfwMiniCutoff)
            o.Chain(node.dataAt >> kCfwMiniShift, ((node.size - 1) >> kCfwMiniShift) + 1);
    o.PadUnused(0);
    const uint32_t miniFatSectors = o.Block() - miniFatStart;

    // The directory.
    const uint32_t dirStart = o.Block();
    const size_t dirAt = out.size();
    out.resize(dirAt + nodes.size() * 128, 0);
    static const std::u16string s_rootName = u"Root Entry";
    CfwParallel(nodes.size(), threads, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; i++) {
        const FlatEntry& node = nodes[i];
        uint8_t* p = out.data() + dirAt + i * 128;
        const char16_t* units = i == 0 ? s_rootName.data() : names.data() + node.nameAt;
        const size_t unitCount = i == 0 ? s_rootName.size() : node.nameUnits;
        for (size_t k = 0; k < unitCount; k++) {
            p[2 * k] = (uint8_t)units[k];
            p[2 * k + 1] = (uint8_t)(units[k] >> 8);
        }
        const uint32_t nameBytes = (uint32_t)(unitCount + 1) * 2;
        p[0x40] = (uint8_t)nameBytes;
        p[0x41] = (uint8_t)(nameBytes >> 8);
        p[0x43] = 1;
        CfwPut32(p + 0x44, kCfwFree);
        CfwPut32(p + 0x48, kCfwFree);
        CfwPut32(p + 0x4C, kCfwFree);
        if (i == 0) {
            p[0x42] = 5;
            CfwPut32(p + 0x74, miniBytes > 0 ? miniStart : kCfwEnd);
            CfwPut32(p + 0x78, miniBytes);
            std::memcpy(p + 0x50, node.classId, 16);
        } else if (node.storage) {
            p[0x42] = 1;
            CfwPut32(p + 0x74, kCfwEnd);
            std::memcpy(p + 0x50, node.classId, 16);
        } else {
            p[0x42] = 2;
            const uint32_t first = node.size >= kCfwMiniCutoff ? bigAt[node.dataAt].first
                : node.size > 0                                ? node.dataAt >> kCfwMiniShift
                                                               : kCfwEnd;
            CfwPut32(p + 0x74, first);
            CfwPut32(p + 0x78, node.size);
        }
    }
    });
    CfwLink(out, dirAt, flat, threads);
    o.PadZero();
    const uint32_t dirSectors = o.Block() - dirStart;

    // The allocation table: every chain, then its own sectors and those of
    // its extension, grown until they cover themselves. (libgsf counts from
    // a 512-byte header here whatever the sector size, so with 4,096-byte
    // sectors it can list a table sector past the file's end; that file
    // would be refused, so the count here is from the whole first sector.)
    const uint32_t fatStart = o.Block();
    for (const auto& [first, blocks] : bigAt)
        o.Chain(first, blocks);
    if (miniSectors > 0)
        o.Chain(miniStart, miniSectors);
    if (miniFatSectors > 0)
        o.Chain(miniFatStart, miniFatSectors);
    o.Chain(dirStart, dirSectors);
    const uint32_t perDifat = sectorBytes / 4 - 1;
    uint32_t fatSectors = 0, difatSectors = 0;
    for (;;) {
        const uint32_t f =
            (uint32_t)(((out.size() + 4ull * (fatSectors + difatSectors) - sectorBytes - 1) >> shift) + 1) -
            fatStart;
        if (f != fatSectors) {
            fatSectors = f;
            continue;
        }
        const uint32_t d = fatSectors > kCfwHeaderDifat ? 1 + (fatSectors - kCfwHeaderDifat - 1) / perDifat : 0;
        if (d != difatSectors) {
            difatSectors = d;
            continue;
        }
        break;
    }
    o.Repeat(kCfwFatSector, fatSectors);
    o.Repeat(kCfwDifatSector, difatSectors);
    o.PadUnused(0);

    uint32_t difatAt = kCfwEnd, listed = fatSectors;
    if (difatSectors > 0) {
        difatAt = o.Block();
        listed = kCfwHeaderDifat;
    }
    uint8_t* h = out.data();
    if (sectorBytes == 4096)
        CfwPut32(h + 0x28, dirSectors);
    CfwPut32(h + 0x2C, fatSectors);
    CfwPut32(h + 0x30, dirStart);
    CfwPut32(h + 0x3C, miniFatSectors > 0 ? miniFatStart : kCfwEnd);
    CfwPut32(h + 0x40, miniFatSectors);
    CfwPut32(h + 0x44, difatAt);
    CfwPut32(h + 0x48, difatSectors);
    for (uint32_t i = 0; i < listed; i++)
        CfwPut32(h + 0x4C + 4 * i, fatStart + i);

    // The extension lists the table's sectors past the header's 109.
    uint32_t first = fatStart, left = fatSectors, blocks = listed;
    for (uint32_t i = 1; i <= difatSectors; i++) {
        first += blocks;
        left -= blocks;
        blocks = std::min(left, perDifat);
        for (uint32_t j = 0; j < blocks; j++)
            o.Put32(first + j);
        if (i == difatSectors) {
            o.PadUnused(1);
            o.Put32(kCfwEnd);
        } else {
            o.Put32(++difatAt);
        }
    }
    return true;
}

void Release(Entry& root)
{
    // Storages with this many children or more free them on workers.
    const size_t kBig = 256;
    std::vector<std::vector<Entry>*> big;
    std::vector<size_t> ends; // running count of big children
    std::vector<Entry*> stack = {&root};
    while (!stack.empty()) {
        Entry* e = stack.back();
        stack.pop_back();
        if (e->children.size() >= kBig) {
            big.push_back(&e->children);
            ends.push_back((ends.empty() ? 0 : ends.back()) + e->children.size());
            continue;
        }
        for (Entry& c : e->children)
            stack.push_back(&c);
    }
    if (!big.empty()) {
        const size_t n = ends.back();
        std::atomic<size_t> next{0};
        ForkJoin(std::min<size_t>(std::max(Seams::HardwareThreads(), 1u), 6), [&](size_t) {
            for (size_t j; (j = next.fetch_add(1)) < n;) {
                const size_t b = (size_t)(std::upper_bound(ends.begin(), ends.end(), j) - ends.begin());
                (*big[b])[j - (b ? ends[b - 1] : 0)] = Entry();
            }
        });
    }
    root = Entry();
}

bool Save(const Entry& root, const std::string& path, std::string& reason, uint32_t sectorBytes)
{
    std::vector<uint8_t> bytes;
    if (!WriteMemory(root, bytes, reason, sectorBytes)) {
        NoteExportFailReason(reason);
        printf("[Export] %s - %s\n", reason.c_str(), path.c_str());
        return false;
    }
    return SaveBytes(bytes, path, reason);
}

bool SaveBytes(const std::vector<uint8_t>& bytes, const std::string& path, std::string& reason)
{
    // A save called on its own is its own transaction; under a caller's the
    // caller commits.
    std::unique_ptr<ExportCleanup> own;
    if (!g_exportCleanup)
        own.reset(new ExportCleanup());
    const std::string partial = ExportPartialPath(path);
    FileOps::File f;
    if (!ExportOpenPartial(path, f)) {
        const int err = errno;
        if (f.IsOpen())
            FileOps::Close(f);
        reason = DescribeWriteFailure(path, "could not create " + path + " (" + std::strerror(err) + ")");
        NoteExportFailReason(reason);
        printf("[Export] %s\n", reason.c_str());
        return false;
    }
    const bool wrote = FileOps::Write(f, bytes.data(), bytes.size());
    int err = errno;
    // The keep flushes it with every other file of the delivery.
    const bool closed = ExportClosePartialForKeep(f);
    if (wrote)
        err = errno;
    if (!wrote || !closed) {
        FileOps::Unlink(partial);
        reason = DescribeWriteFailure(path, "could not write " + path + " (" + std::strerror(err) + ")");
        NoteExportFailReason(reason);
        printf("[Export] %s\n", reason.c_str());
        return false;
    }
    if (own && !own->Commit()) {
        reason = DescribeWriteFailure(path, "could not put " + path + " in place");
        NoteExportFailReason(reason);
        printf("[Export] %s\n", reason.c_str());
        return false;
    }
    return true;
}

} // namespace CompoundFile
