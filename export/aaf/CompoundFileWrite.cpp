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

// One comparison for names held as units and as a directory entry's
// little-endian bytes: unit(p, i) reads the i-th unit of either.
template <class ReadUnit>
static int CfwCompareRaw(const uint8_t* a, size_t an, const uint8_t* b, size_t bn, ReadUnit unit)
{
    if (an != bn)
        return an < bn ? -1 : 1;
    // The names of one storage's many children share most of their units
    // ("Components-1001{1f}"): the equal start is passed four units at a
    // time.
    size_t i = 0;
    for (uint64_t x, y; i + 4 <= an; i += 4) {
        std::memcpy(&x, a + 2 * i, 8);
        std::memcpy(&y, b + 2 * i, 8);
        if (x != y)
            break;
    }
    for (; i < an; i++) {
        uint32_t x = unit(a, i), y = unit(b, i);
        if (x == y)
            continue;
        x = CfwUpper(x);
        y = CfwUpper(y);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

static int CfwCompareUnits(const char16_t* a, size_t an, const char16_t* b, size_t bn)
{
    return CfwCompareRaw((const uint8_t*)a, an, (const uint8_t*)b, bn, [](const uint8_t* p, size_t i) {
        char16_t u;
        std::memcpy(&u, p + 2 * i, 2);
        return (uint32_t)u;
    });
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

// WriteMemory's tree laid flat: entries in depth-first order from the root
// (entry 0), each storage's children a range of kids, names as UTF-16 units
// in one array, the small streams (under 4,096 bytes) already in mini
// sectors of 64 bytes in entry order, the large ones held elsewhere in entry
// order.
struct FlatEntry {
    uint32_t nameAt = 0, nameUnits = 0; // in names; the root's is not stored
    uint32_t kidsAt = 0, kidCount = 0;  // in kids; storages only
    uint32_t dataAt = 0;                // small streams: offset in mini; large: index in bigs
    uint32_t size = 0;                  // a stream's bytes
    bool storage = false;
    uint8_t classId[16] = {}; // storages and the root
};
struct Flat {
    std::vector<FlatEntry> entries;
    std::vector<char16_t> names;
    std::vector<uint32_t> kids;
    std::vector<uint8_t> mini;
    std::vector<const uint8_t*> bigs; // each large stream's bytes (size in its entry)
};

constexpr uint32_t kCfwEnd = 0xFFFFFFFEu;  // end of a chain
constexpr uint32_t kCfwFree = 0xFFFFFFFFu; // an unused table slot, or no entry
constexpr uint32_t kCfwFatSector = 0xFFFFFFFDu;
constexpr uint32_t kCfwDifatSector = 0xFFFFFFFCu;
constexpr uint32_t kCfwHeaderBytes = 512;
constexpr uint32_t kCfwHeaderDifat = 109; // table sectors the header lists
constexpr uint32_t kCfwMiniCutoff = kMiniCutoff;
constexpr uint32_t kCfwMiniShift = 6;

// Sector k's first byte: the header takes the whole first sector.
size_t CfwAt(const FlatPlace& place, uint32_t sector)
{
    return (size_t)(sector + 1) * place.sectorBytes;
}

// A chain over blocks consecutive sectors from first, its slots at p.
void CfwChain(uint8_t* p, uint32_t first, uint32_t blocks)
{
    for (uint32_t k = 1; k < blocks; k++, p += 4)
        CfwPut32(p, first + k);
    CfwPut32(p, kCfwEnd);
}

// CompareNames over two directory entries' stored names.
int CfwCompareEntries(const uint8_t* a, const uint8_t* b)
{
    const uint32_t an = (uint32_t)(a[0x40] | a[0x41] << 8) / 2 - 1, bn = (uint32_t)(b[0x40] | b[0x41] << 8) / 2 - 1;
    return CfwCompareRaw(a, an, b, bn,
                         [](const uint8_t* p, size_t i) { return (uint32_t)(p[2 * i] | p[2 * i + 1] << 8); });
}

// sorted, the children of storage in name order, as the balanced tree
// CfwBalance makes, in the directory at dir.
void CfwLinkInto(uint8_t* dir, uint32_t storage, const uint32_t* sorted, uint32_t n)
{
    if (n == 0)
        return;
    thread_local std::vector<CfwRange> t_stack;
    const uint32_t rootIndex = CfwLinkSorted(
        sorted, n, [&](uint32_t e) { return dir + (size_t)e * 128; }, t_stack);
    CfwPut32(dir + (size_t)storage * 128 + 0x4C, rootIndex);
}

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

// Each storage's children, sorted already, as balanced trees. Every entry
// has one storage, so each storage writes entries of its own.
void CfwLink(uint8_t* dir, const Flat& flat, size_t threads)
{
    CfwParallel(flat.entries.size(), threads, [&](size_t lo, size_t hi) {
        for (size_t s = lo; s < hi; s++) {
            const FlatEntry& node = flat.entries[s];
            if (node.storage)
                CfwLinkInto(dir, (uint32_t)s, flat.kids.data() + node.kidsAt, node.kidCount);
        }
    });
}

} // namespace

// The bytes WriteMemory gives for the tree flat describes. Each storage's
// kids are sorted here. False when a name cannot be stored (empty, longer
// than kMaxNameUnits, holding one of "/\:!", or two names of one storage
// alike) with reason empty, so the caller finds the fault on its own tree;
// false with a reason past 2 GB or on a bad sector size.
static bool WriteFlat(Flat& flat, std::vector<uint8_t>& out, std::string& reason, uint32_t sectorBytes);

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

bool PlaceFlat(FlatPlace& p, std::string& reason)
{
    if (p.sectorBytes != 512 && p.sectorBytes != 4096) {
        reason = "compound file not written: sectors are 512 or 4,096 bytes";
        return false;
    }
    // Every count in the file is 32 bits; far past any AAF.
    if (p.streamBytes + 128 * (uint64_t)p.entries >= (1ull << 31)) {
        reason = "compound file not written: it would be past 2 GB";
        return false;
    }
    const uint64_t sb = p.sectorBytes;
    const auto sectors = [&](uint64_t bytes) { return (uint32_t)((bytes + sb - 1) / sb); };
    p.miniStart = (uint32_t)(p.bigBytes / sb);
    p.miniSectors = sectors(p.miniBytes);
    p.miniFatStart = p.miniStart + p.miniSectors;
    p.miniFatSectors = sectors(p.miniBytes / 16);
    p.dirStart = p.miniFatStart + p.miniFatSectors;
    p.dirSectors = sectors(128 * (uint64_t)p.entries);
    p.fatStart = p.dirStart + p.dirSectors;
    // The allocation table: a slot for every sector, its own and those of
    // its extension too, grown until they cover themselves. (libgsf counts
    // from a 512-byte header here whatever the sector size, so with 4,096-byte
    // sectors it can list a table sector past the file's end; that file
    // would be refused, so the count here is from the whole first sector.)
    const uint32_t shift = p.sectorBytes == 4096 ? 12 : 9;
    const uint64_t fatAt = CfwAt(p, p.fatStart) + 4ull * p.fatStart;
    const uint32_t perDifat = p.sectorBytes / 4 - 1;
    uint32_t fatSectors = 0, difatSectors = 0;
    for (;;) {
        const uint32_t f =
            (uint32_t)(((fatAt + 4ull * (fatSectors + difatSectors) - p.sectorBytes - 1) >> shift) + 1) - p.fatStart;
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
    p.fatSectors = fatSectors;
    p.difatSectors = difatSectors;
    p.size = CfwAt(p, p.fatStart + fatSectors + difatSectors);
    return true;
}

bool PutEntry(uint8_t* file, const FlatPlace& place, uint32_t e, const char16_t* name, uint32_t units, bool storage,
              const uint8_t* classId, uint32_t start, uint32_t size)
{
    static const char16_t s_rootName[] = u"Root Entry";
    if (e == 0) {
        name = s_rootName;
        units = 10;
    } else if (units == 0 || units > (uint32_t)kMaxNameUnits) {
        return false;
    }
    uint8_t* p = file + CfwAt(place, place.dirStart) + (size_t)e * 128;
    std::memset(p, 0, 128);
    for (uint32_t k = 0; k < units; k++) {
        const char16_t u = name[k];
        if (u == u'/' || u == u'\\' || u == u':' || u == u'!')
            return false;
        p[2 * k] = (uint8_t)u;
        p[2 * k + 1] = (uint8_t)(u >> 8);
    }
    const uint32_t nameBytes = (units + 1) * 2;
    p[0x40] = (uint8_t)nameBytes;
    p[0x41] = (uint8_t)(nameBytes >> 8);
    p[0x43] = 1;
    CfwPut32(p + 0x44, kCfwFree);
    CfwPut32(p + 0x48, kCfwFree);
    CfwPut32(p + 0x4C, kCfwFree);
    if (e == 0) {
        p[0x42] = 5;
        CfwPut32(p + 0x74, place.miniBytes > 0 ? place.miniStart : kCfwEnd);
        CfwPut32(p + 0x78, (uint32_t)place.miniBytes);
        std::memcpy(p + 0x50, classId, 16);
    } else if (storage) {
        p[0x42] = 1;
        CfwPut32(p + 0x74, kCfwEnd);
        std::memcpy(p + 0x50, classId, 16);
    } else {
        p[0x42] = 2;
        CfwPut32(p + 0x74, size > 0 ? start : kCfwEnd);
        CfwPut32(p + 0x78, size);
    }
    return true;
}

uint8_t* PutStream(uint8_t* file, const FlatPlace& place, uint64_t at, uint32_t size, uint32_t& start)
{
    start = kCfwEnd;
    if (size == 0)
        return nullptr;
    const uint64_t room = StreamRoom(size, place.sectorBytes);
    uint8_t* p;
    uint8_t* chain;
    uint32_t blocks;
    if (size < kMiniCutoff) {
        p = file + CfwAt(place, place.miniStart) + at;
        start = (uint32_t)(at >> kCfwMiniShift);
        chain = file + CfwAt(place, place.miniFatStart);
        blocks = (uint32_t)(room >> kCfwMiniShift);
    } else {
        p = file + CfwAt(place, 0) + at;
        start = (uint32_t)(at / place.sectorBytes);
        chain = file + CfwAt(place, place.fatStart);
        blocks = (uint32_t)(room / place.sectorBytes);
    }
    std::memset(p + size, 0, (size_t)(room - size));
    CfwChain(chain + 4 * (size_t)start, start, blocks);
    return p;
}

bool LinkChildren(uint8_t* file, const FlatPlace& place, uint32_t storage, uint32_t* kids, uint32_t n)
{
    uint8_t* dir = file + CfwAt(place, place.dirStart);
    const auto compare = [&](uint32_t a, uint32_t b) { return CfwCompareEntries(dir + (size_t)a * 128, dir + (size_t)b * 128); };
    std::sort(kids, kids + n, [&](uint32_t a, uint32_t b) { return compare(a, b) < 0; });
    for (uint32_t k = 1; k < n; k++)
        if (compare(kids[k - 1], kids[k]) == 0)
            return false;
    CfwLinkInto(dir, storage, kids, n);
    return true;
}

void FinishFlat(uint8_t* file, const FlatPlace& place)
{
    const uint32_t sb = place.sectorBytes;
    const uint32_t shift = sb == 4096 ? 12 : 9;
    // The header; its first sector's rest is zero.
    uint8_t* h = file;
    std::memset(h, 0, sb);
    std::memset(h + 0x4C, 0xFF, kCfwHeaderBytes - 0x4C);
    static const uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(h, kSignature, 8);
    h[0x18] = 0x3E;
    h[0x1A] = sb == 4096 ? 4 : 3;
    h[0x1C] = 0xFE;
    h[0x1D] = 0xFF;
    h[0x1E] = (uint8_t)shift;
    h[0x20] = (uint8_t)kCfwMiniShift;
    CfwPut32(h + 0x34, 0);
    CfwPut32(h + 0x38, kCfwMiniCutoff);
    if (sb == 4096)
        CfwPut32(h + 0x28, place.dirSectors);
    CfwPut32(h + 0x2C, place.fatSectors);
    CfwPut32(h + 0x30, place.dirStart);
    CfwPut32(h + 0x3C, place.miniFatSectors > 0 ? place.miniFatStart : kCfwEnd);
    CfwPut32(h + 0x40, place.miniFatSectors);
    const uint32_t listed = place.difatSectors > 0 ? kCfwHeaderDifat : place.fatSectors;
    const uint32_t difatStart = place.fatStart + place.fatSectors;
    CfwPut32(h + 0x44, place.difatSectors > 0 ? difatStart : kCfwEnd);
    CfwPut32(h + 0x48, place.difatSectors);
    for (uint32_t i = 0; i < listed; i++)
        CfwPut32(h + 0x4C + 4 * i, place.fatStart + i);

    // The regions' ends past their streams and entries.
    const uint64_t miniFatBytes = place.miniBytes / 16, dirBytes = 128 * (uint64_t)place.entries;
    std::memset(file + CfwAt(place, place.miniStart) + place.miniBytes, 0,
                (size_t)((uint64_t)place.miniSectors * sb - place.miniBytes));
    std::memset(file + CfwAt(place, place.miniFatStart) + miniFatBytes, 0xFF,
                (size_t)((uint64_t)place.miniFatSectors * sb - miniFatBytes));
    std::memset(file + CfwAt(place, place.dirStart) + dirBytes, 0,
                (size_t)((uint64_t)place.dirSectors * sb - dirBytes));

    // The allocation table past the large streams' chains: the other
    // regions' chains, its own sectors and its extension's, the rest unused.
    uint8_t* fat = file + CfwAt(place, place.fatStart);
    const uint32_t regions[3][2] = {{place.miniStart, place.miniSectors},
                                    {place.miniFatStart, place.miniFatSectors},
                                    {place.dirStart, place.dirSectors}};
    for (const auto& [first, blocks] : regions)
        if (blocks > 0)
            CfwChain(fat + 4 * (size_t)first, first, blocks);
    uint8_t* p = fat + 4 * (size_t)place.fatStart;
    for (uint32_t i = 0; i < place.fatSectors; i++, p += 4)
        CfwPut32(p, kCfwFatSector);
    for (uint32_t i = 0; i < place.difatSectors; i++, p += 4)
        CfwPut32(p, kCfwDifatSector);
    std::memset(p, 0xFF, (size_t)(file + CfwAt(place, difatStart) - p));

    // The extension lists the table's sectors past the header's 109.
    const uint32_t perDifat = sb / 4 - 1;
    uint32_t first = place.fatStart, left = place.fatSectors, blocks = listed;
    for (uint32_t i = 1; i <= place.difatSectors; i++) {
        uint8_t* d = file + CfwAt(place, difatStart + i - 1);
        first += blocks;
        left -= blocks;
        blocks = std::min(left, perDifat);
        for (uint32_t j = 0; j < blocks; j++)
            CfwPut32(d + 4 * j, first + j);
        std::memset(d + 4 * blocks, 0xFF, 4 * (size_t)(perDifat - blocks));
        CfwPut32(d + 4 * perDifat, i == place.difatSectors ? kCfwEnd : difatStart + i);
    }
}

static bool WriteFlat(Flat& flat, std::vector<uint8_t>& out, std::string& reason, uint32_t sectorBytes)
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
    // Large streams each from a sector of their own, in entry order.
    FlatPlace place;
    place.sectorBytes = sectorBytes;
    place.entries = (uint32_t)nodes.size();
    place.miniBytes = flat.mini.size();
    std::vector<uint64_t> bigAt(flat.bigs.size());
    for (const FlatEntry& node : nodes) {
        place.streamBytes += node.size;
        if (!node.storage && node.size >= kCfwMiniCutoff) {
            bigAt[node.dataAt] = place.bigBytes;
            place.bigBytes += StreamRoom(node.size, sectorBytes);
        }
    }
    if (!PlaceFlat(place, reason))
        return false;
    // Tens of megabytes written once: in 4 KiB pages their faults are a
    // good part of the layout's time.
    out.reserve(place.size);
    Memory::PreferLargePagesFor(out);
    out.resize(place.size);
    uint8_t* file = out.data();
    CfwParallel(nodes.size(), threads, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; i++) {
            const FlatEntry& node = nodes[i];
            uint32_t start = kCfwEnd;
            if (!node.storage && node.size > 0) {
                const bool big = node.size >= kCfwMiniCutoff;
                uint8_t* p = PutStream(file, place, big ? bigAt[node.dataAt] : node.dataAt, node.size, start);
                std::memcpy(p, big ? flat.bigs[node.dataAt] : flat.mini.data() + node.dataAt, node.size);
            }
            PutEntry(file, place, (uint32_t)i, names.data() + node.nameAt, node.nameUnits, node.storage, node.classId,
                     start, node.size);
        }
    });
    CfwLink(file + CfwAt(place, place.dirStart), flat, threads);
    FinishFlat(file, place);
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
