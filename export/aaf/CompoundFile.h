#pragma once
// The compound file an AAF lives in: a tree of storages, each with a 16-byte
// class id, and streams. The tree is built in memory and written once at save
// into memory in one pass, each storage's children in a balanced tree, and
// the bytes put on disk only through the export transaction. Any compound file (512- or
// 4,096-byte sectors) reads back into the same tree; the directory and every
// chain are walked and checked here first, so libgsf only sees files whose
// sizes, chains and depth are known to be sound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace CompoundFile {

// Longest entry name in UTF-16 units (the 32nd is the terminating null).
inline constexpr int kMaxNameUnits = 31;

struct Entry {
    std::string name; // UTF-8; the root's is not stored
    bool storage = false;
    uint8_t classId[16] = {}; // storages and the root
    std::vector<uint8_t> data; // a stream's bytes
    std::vector<Entry> children; // a storage's, in any order
};

// libgsf's type registration: once on the main thread before any worker
// starts, and its end after every worker is joined.
void Startup();
void Shutdown();

// The container's order of names in one storage: shorter first, then by
// upper-cased UTF-16 units. Negative, zero or positive.
int CompareNames(const std::u16string& a, const std::u16string& b);
// UTF-8 to UTF-16; false when the text is not valid UTF-8.
bool ToUtf16(const std::string& text, std::u16string& out);

// Every name of the tree: non-empty, at most kMaxNameUnits units, none of
// "/\:!", unique within its storage under CompareNames. False with a reason
// naming the first fault.
bool CheckTree(const Entry& root, std::string& reason);

// The whole file in memory: version 3 (512-byte sectors) or version 4 (4,096),
// 64-byte mini sectors, every storage's children in a balanced tree.
bool WriteMemory(const Entry& root, std::vector<uint8_t>& out, std::string& reason, uint32_t sectorBytes = 512);

// The same file written in place by a writer that counts its tree before
// making it: from the counts alone every region's place is known (the large
// streams from the first sector, the mini stream, its table, the directory,
// the allocation tables), so each entry and stream goes straight where it
// lies in the file, on any thread, with no tree between. PlaceFlat, then
// every entry (PutEntry), stream (PutStream) and storage's children
// (LinkChildren), then FinishFlat.
inline constexpr uint32_t kMiniCutoff = 4096; // streams this long or longer are large
struct FlatPlace {
    uint32_t sectorBytes = 512;
    uint32_t entries = 0;     // the root's included
    uint64_t miniBytes = 0;   // the small streams, each padded to 64 bytes
    uint64_t bigBytes = 0;    // the large streams, each padded to a sector
    uint64_t streamBytes = 0; // every stream's own size
    // Set by PlaceFlat: each region's first sector and sectors.
    uint32_t miniStart = 0, miniSectors = 0, miniFatStart = 0, miniFatSectors = 0;
    uint32_t dirStart = 0, dirSectors = 0, fatStart = 0, fatSectors = 0, difatSectors = 0;
    size_t size = 0; // the file's bytes
};
// The room a stream of size bytes takes in its region.
inline uint64_t StreamRoom(uint64_t size, uint32_t sectorBytes)
{
    return size == 0 ? 0 : size < kMiniCutoff ? (size + 63) / 64 * 64 : (size + sectorBytes - 1) / sectorBytes * sectorBytes;
}
// False with a reason past 2 GB or on a bad sector size.
bool PlaceFlat(FlatPlace& place, std::string& reason);
// Entry e's 128 bytes, without links (no siblings, no child). Entry 0 is the
// root, whose name and stream are its own. False when the name cannot be
// stored (empty, too long, holding one of "/\:!").
bool PutEntry(uint8_t* file, const FlatPlace& place, uint32_t e, const char16_t* name, uint32_t units, bool storage,
              const uint8_t* classId, uint32_t start, uint32_t size);
// Room for a stream of size bytes at offset at of its region (the mini
// stream for a small one, the large streams' sectors for a large one), its
// padding and its chain written; its first sector in start. Null for an
// empty stream.
uint8_t* PutStream(uint8_t* file, const FlatPlace& place, uint64_t at, uint32_t size, uint32_t& start);
// Sorts a storage's children (entry indexes, their entries already put) by
// name and links them as a balanced tree under it. False when two names
// differ only in case.
bool LinkChildren(uint8_t* file, const FlatPlace& place, uint32_t storage, uint32_t* kids, uint32_t n);
// The header, the padding and the tables no entry or stream wrote.
void FinishFlat(uint8_t* file, const FlatPlace& place);
// The disk half of Save: bytes put at path through the export transaction.
bool SaveBytes(const std::vector<uint8_t>& bytes, const std::string& path, std::string& reason);

// Frees a tree: the children of its large storages (a file's thousands of
// mobs and components) on a few threads, the rest on this one. root is left
// empty.
void Release(Entry& root);

// Writes path through the export transaction: its temporary name first, put
// in place by Commit outside a run or when the run is kept. Nothing reaches
// the disk when the tree is refused. False with a reason (also noted as the
// run's failure reason).
bool Save(const Entry& root, const std::string& path, std::string& reason, uint32_t sectorBytes = 512);

// One directory entry as stored.
struct DirEntry {
    std::u16string name;
    uint8_t type = 0; // 1 storage, 2 stream, 5 root
    uint8_t colour = 0; // 0 red, 1 black
    uint32_t left = 0xFFFFFFFFu, right = 0xFFFFFFFFu, child = 0xFFFFFFFFu;
    uint8_t classId[16] = {};
    uint32_t start = 0;
    uint64_t size = 0;
    size_t offset = 0; // of the entry's 128 bytes in the file
};

// The checked shape of a compound file.
struct Layout {
    uint16_t major = 0;
    uint32_t sectorBytes = 0;
    uint32_t miniSectorBytes = 0;
    std::vector<DirEntry> entries;
    // Each storage's reachable children (entry indexes) in sibling-tree order;
    // empty for streams.
    std::vector<std::vector<uint32_t>> children;
    // The longest run of links (sibling or child) from the root: what a reader
    // that follows each link with one call needs in frames.
    uint32_t linkDepth = 0;
};

// The most links deep a file may be before libgsf sees it: its reader spends
// one C frame per link, and the export worker's stack bounds the frames.
uint32_t MaxLinkDepth();

// Reads and checks the header, the FAT with its DIFAT, the mini FAT, the
// directory and every stream's chain, iteratively; every count is bounded by
// the file size before anything is allocated, and loops, shared sectors,
// entries reached twice and trees deeper than MaxLinkDepth are refused.
bool Walk(const uint8_t* data, size_t size, Layout& out, std::string& reason);

// Rewrites each storage's children into a balanced red-black tree: sorted by
// CompareNames, the middle of each range as its root, black but for the
// deepest level of an incomplete tree, which is red. Only the left, right,
// child and colour fields change.
bool BalanceDirectory(std::vector<uint8_t>& bytes, std::string& reason);

// Reads a whole compound file into a tree (the root's children, class ids,
// every stream's bytes). False with a reason on any fault.
bool ReadMemory(const uint8_t* data, size_t size, Entry& root, std::string& reason);
// The same from a regular file no larger than kMaxReadBytes.
inline constexpr uint64_t kMaxReadBytes = 1ull << 31;
bool ReadFile(const std::string& path, Entry& root, std::string& reason);

} // namespace CompoundFile
