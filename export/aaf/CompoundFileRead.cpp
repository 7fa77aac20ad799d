/*
 * Turns the bytes of a compound file into an Entry tree, in two passes over the same buffer.
 * ReadFile loads a regular file and hands it to ReadMemory, which runs Walk first and opens the
 * bytes with libgsf only when that succeeds. The walk goes from header to allocation table to
 * directory to streams, since each stage needs the tables built before it, and one ownership map
 * spans those stages. Failures come back as false with a reason, to which the outer callers add
 * their own prefix.
 */
#include "export/aaf/CompoundFile.h"

#include "export/ExportJob.h"
#include "platform/FileOps.h"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-utils.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace CompoundFile {

// Table values from here up to the next constant are markers, not sector numbers: this one ends a
// chain, and the next means no entry or an unused slot.
static constexpr uint32_t kCfrEnd = 0xFFFFFFFEu;
static constexpr uint32_t kCfrNone = 0xFFFFFFFFu;
static constexpr uint32_t kCfrMaxSector = 0xFFFFFFFAu;
// What one frame of libgsf's directory reader takes on the stack, with room
// to spare (about 230 bytes measured on x86-64).
static constexpr uint32_t kCfrFrameBytes = 512;

// The result scales with the stack constant: a 1 MiB stack would give 1048576 / 2 / 512 = 1024
// links.
uint32_t MaxLinkDepth()
{
    // Half the worker's stack: the caller's own frames and the rest of the
    // reading need the other half.
    return (uint32_t)(kExportStackBytes / 2 / kCfrFrameBytes);
}

// Built byte by byte, so it works at any alignment and on any host byte order. The caller must
// have checked that both bytes lie inside the buffer.
static uint16_t CfrGet16(const uint8_t* p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

static uint32_t CfrGet32(const uint8_t* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static std::string CfrNum(uint64_t v)
{
    // The largest 64-bit value has 20 digits, so 32 bytes hold it with its terminator.
    char b[32];
    std::snprintf(b, sizeof(b), "%llu", (unsigned long long)v);
    return b;
}

namespace {
// The file's sectors and which chain owns each, so a sector reached twice
// (a loop, or two chains sharing it) is refused.
struct CfrFile {
    // Borrowed from the caller, who keeps the bytes alive for the whole walk.
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint32_t shift = 9;
    uint32_t ss = 512;
    uint64_t sectors = 0; // sectors that start inside the file
    // One flag per sector, set by the tables, the directory, the mini stream and the large streams
    // alike, so an overlap between two different kinds of data is caught as well.
    std::vector<uint8_t> owned;

    // The sector's bytes when the whole sector lies inside the file.
    const uint8_t* Whole(uint32_t sid) const
    {
        // The header fills the first sector's place, hence the + 1: with 512-byte sectors, sector
        // 2 starts at 3 << 9 = 1536. Widening to 64 bits before the shift keeps a large sector
        // number from wrapping.
        const uint64_t at = ((uint64_t)sid + 1) << shift;
        // The last counted sector may be cut short by the end of the file, so its start being
        // inside is not enough for callers that read every byte of it.
        if (sid >= sectors || at + ss > size)
            return nullptr;
        return data + at;
    }
};
} // namespace

// Follows the table from start and lists the sectors in order. It must end, because each step
// claims a sector that was free before. A start equal to the end marker gives an empty list and
// true, so callers that need data test for that. Sectors claimed before a failure stay claimed,
// and a listed sector may still be cut short at the end of the file.
static bool CfrChain(CfrFile& file, const std::vector<uint32_t>& fat, uint32_t start, std::vector<uint32_t>& out,
                     const std::string& what, std::string& reason)
{
    out.clear();
    uint32_t cur = start;
    while (cur != kCfrEnd) {
        // Tested before cur indexes owned and fat. The table may cover fewer sectors than the file
        // holds, so both sizes matter.
        if (cur > kCfrMaxSector || cur >= file.sectors || cur >= fat.size()) {
            reason = "the chain of " + what + " leaves the file at sector " + CfrNum(cur);
            return false;
        }
        if (file.owned[cur]) {
            reason = "the chain of " + what + " loops or shares sector " + CfrNum(cur);
            return false;
        }
        file.owned[cur] = 1;
        out.push_back(cur);
        cur = fat[cur];
    }
    return true;
}

// The shared walk behind both depth policies. out is filled as the walk goes, so after false it
// may hold a partial directory and must not be used.
static bool CfrWalk(const uint8_t* data, size_t size, Layout& out, std::string& reason, uint32_t maxDepth)
{
    out = Layout{};
    if (!data || size < 512) {
        reason = "not a compound file: shorter than its header";
        return false;
    }
    static const uint8_t kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (std::memcmp(data, kMagic, 8) != 0) {
        reason = "not a compound file: no compound-file signature";
        return false;
    }
    const uint16_t major = CfrGet16(data + 0x1A);
    const uint16_t order = CfrGet16(data + 0x1C);
    const uint16_t sectorShift = CfrGet16(data + 0x1E);
    const uint16_t miniShift = CfrGet16(data + 0x20);
    if (order != 0xFFFE) {
        reason = "not a compound file: wrong byte-order mark";
        return false;
    }
    // The two accepted pairs are version 3 with 1 << 9 = 512 bytes and version 4 with 1 << 12 =
    // 4,096. Later code relies on the sector size being one of these.
    if (!((major == 3 && sectorShift == 9) || (major == 4 && sectorShift == 12))) {
        reason = "unsupported compound file: version " + CfrNum(major) + " with sector shift " + CfrNum(sectorShift);
        return false;
    }
    if (miniShift != 6 || CfrGet32(data + 0x38) != 4096) {
        reason = "unsupported compound file: mini sectors other than 64 bytes below 4,096";
        return false;
    }
    CfrFile file;
    file.data = data;
    file.size = size;
    file.shift = sectorShift;
    file.ss = 1u << sectorShift;
    // The first test only ensured 512 bytes, but a version 4 header takes a whole 4,096-byte
    // sector. Without this the subtraction below would wrap.
    if (size < file.ss) {
        reason = "damaged compound file: shorter than its first sector";
        return false;
    }
    // Rounds up so that a cut last sector counts: 1,300 bytes with 512-byte sectors leave 788
    // after the header, which gives 2 sectors, the second holding 276 bytes.
    file.sectors = (size - file.ss + file.ss - 1) / file.ss;
    // Sector numbers above the largest regular one are markers.
    file.sectors = std::min<uint64_t>(file.sectors, (uint64_t)kCfrMaxSector + 1);
    file.owned.assign((size_t)file.sectors, 0);

    const uint32_t numFat = CfrGet32(data + 0x2C);
    const uint32_t firstDir = CfrGet32(data + 0x30);
    const uint32_t firstMiniFat = CfrGet32(data + 0x3C);
    const uint32_t numMiniFat = CfrGet32(data + 0x40);
    const uint32_t firstDifat = CfrGet32(data + 0x44);
    const uint32_t numDifat = CfrGet32(data + 0x48);
    // Bounds the counts before they size a reservation or a loop.
    if (numFat > file.sectors || numDifat > file.sectors || numMiniFat > file.sectors) {
        reason = "damaged compound file: its header counts more sectors than the file holds";
        return false;
    }

    // The FAT's own sectors: 109 in the header, the rest in the DIFAT chain.
    std::vector<uint32_t> fatSectors;
    fatSectors.reserve(numFat);
    for (uint32_t i = 0; i < 109 && fatSectors.size() < numFat; i++)
        fatSectors.push_back(CfrGet32(data + 0x4C + 4 * i));
    uint32_t difat = firstDifat;
    // The last slot of a DIFAT sector links to the next one, leaving 127 FAT sector numbers in 512
    // bytes or 1,023 in 4,096.
    const uint32_t perDifat = file.ss / 4 - 1;
    // Stops once the header's count is reached. With 512-byte sectors, 300 FAT sectors take 109
    // from the header, 127 from the first DIFAT sector and 64 from the second.
    for (uint32_t k = 0; fatSectors.size() < numFat; k++) {
        if (k >= numDifat) {
            reason = "damaged compound file: the DIFAT ends before listing every FAT sector";
            return false;
        }
        const uint8_t* p = file.Whole(difat);
        // Whole rejects numbers past the sector count, so it has to come before owned is indexed.
        if (!p || file.owned[difat]) {
            reason = "damaged compound file: the DIFAT chain leaves the file or loops";
            return false;
        }
        file.owned[difat] = 1;
        for (uint32_t i = 0; i < perDifat && fatSectors.size() < numFat; i++)
            fatSectors.push_back(CfrGet32(p + 4 * i));
        difat = CfrGet32(p + 4 * perDifat);
    }
    std::vector<uint32_t> fat;
    fat.reserve((size_t)numFat * (file.ss / 4));
    // The sectors are joined in listed order, which makes fat[n] the sector that follows sector n.
    // A different order would break every chain.
    for (uint32_t sid : fatSectors) {
        const uint8_t* p = file.Whole(sid);
        if (!p || file.owned[sid]) {
            reason = "damaged compound file: a FAT sector lies outside the file or is listed twice";
            return false;
        }
        file.owned[sid] = 1;
        for (uint32_t i = 0; i < file.ss / 4; i++)
            fat.push_back(CfrGet32(p + 4 * i));
    }

    // The directory.
    std::vector<uint32_t> chain;
    if (!CfrChain(file, fat, firstDir, chain, "the directory", reason)) {
        reason = "damaged compound file: " + reason;
        return false;
    }
    // Happens when the header's directory start is itself the end marker. Entry 0 is read
    // unconditionally further down.
    if (chain.empty()) {
        reason = "damaged compound file: no directory";
        return false;
    }
    const uint32_t perSector = file.ss / 128;
    // Sized once and not resized again, so the references taken into entries below stay valid. A
    // sector holds 4 entries of 128 bytes, or 32 in version 4.
    out.entries.resize((size_t)chain.size() * perSector);
    for (size_t c = 0; c < chain.size(); c++) {
        // The chain check lets a cut last sector through, but here every entry of the sector is
        // parsed.
        const uint8_t* sec = file.Whole(chain[c]);
        if (!sec) {
            reason = "damaged compound file: a directory sector is cut short";
            return false;
        }
        for (uint32_t j = 0; j < perSector; j++) {
            const uint8_t* p = sec + 128 * j;
            DirEntry& d = out.entries[c * perSector + j];
            // Kept so that balancing can rewrite an entry's links in place in the file's bytes.
            d.offset = (size_t)(p - data);
            d.type = p[0x42];
            d.colour = p[0x43];
            d.left = CfrGet32(p + 0x44);
            d.right = CfrGet32(p + 0x48);
            d.child = CfrGet32(p + 0x4C);
            std::memcpy(d.classId, p + 0x50, 16);
            d.start = CfrGet32(p + 0x74);
            d.size = CfrGet32(p + 0x78);
            // Version 3 writers may leave the high half undefined.
            if (major == 4)
                d.size |= (uint64_t)CfrGet32(p + 0x7C) << 32;
            // At most 64 bytes: 32 units with the terminator included. Unused entries, type 0, may
            // hold anything here and are not checked.
            const uint16_t nameBytes = CfrGet16(p + 0x40);
            if (d.type != 0) {
                if (nameBytes > 64 || (nameBytes & 1)) {
                    reason = "damaged compound file: directory entry " + CfrNum(c * perSector + j) +
                             " has a name length of " + CfrNum(nameBytes) + " bytes";
                    return false;
                }
                // The units the length gives, up to the first null: a writer
                // that leaves the terminator out of the length, or a null
                // inside it, reads as libgsf reads it.
                for (uint32_t u = 0; u < nameBytes / 2u; u++) {
                    const char16_t unit = (char16_t)CfrGet16(p + 2 * u);
                    if (unit == 0)
                        break;
                    d.name.push_back(unit);
                }
            }
        }
    }
    DirEntry& root = out.entries[0];
    if (root.type != 5) {
        reason = "damaged compound file: its first directory entry is not the root";
        return false;
    }

    // The mini FAT and the mini stream the root holds.
    std::vector<uint32_t> miniFat;
    // A zero count together with a start of end or none means there is no mini FAT. If either one
    // says otherwise the chain is followed, and its own length, not the header's count, decides
    // how much is read.
    if (numMiniFat > 0 || (firstMiniFat != kCfrEnd && firstMiniFat != kCfrNone)) {
        if (!CfrChain(file, fat, firstMiniFat, chain, "the mini FAT", reason)) {
            reason = "damaged compound file: " + reason;
            return false;
        }
        for (uint32_t sid : chain) {
            const uint8_t* p = file.Whole(sid);
            if (!p) {
                reason = "damaged compound file: a mini FAT sector is cut short";
                return false;
            }
            for (uint32_t i = 0; i < file.ss / 4; i++)
                miniFat.push_back(CfrGet32(p + 4 * i));
        }
    }
    uint64_t miniSectors = 0;
    // For the root, start and size describe the mini stream, which holds the streams below 4,096
    // bytes. Testing the size against the file also bounds the ownership map allocated after it.
    if (root.size > 0) {
        if (root.size > size) {
            reason = "damaged compound file: the mini stream is larger than the file";
            return false;
        }
        if (!CfrChain(file, fat, root.start, chain, "the mini stream", reason)) {
            reason = "damaged compound file: " + reason;
            return false;
        }
        if ((uint64_t)chain.size() * file.ss < root.size) {
            reason = "damaged compound file: the mini stream's chain is shorter than its size";
            return false;
        }
        // Rounds down to whole mini sectors: a mini stream of 200 bytes gives 3.
        miniSectors = root.size / 64;
    }
    std::vector<uint8_t> miniOwned((size_t)miniSectors, 0);

    // The tree, iteratively: each entry reached once, each link one level.
    struct Visit {
        // storage is the entry whose child list this one joins. Sibling links keep it, while a
        // child link replaces it with the entry just visited.
        uint32_t entry, depth, storage;
    };
    std::vector<uint8_t> seen(out.entries.size(), 0);
    out.children.assign(out.entries.size(), {});
    std::vector<Visit> stack;
    // Marking the root first makes a link back to it count as reached twice.
    seen[0] = 1;
    if (root.child != kCfrNone)
        stack.push_back({root.child, 1, 0});
    std::vector<uint32_t> streams;
    // Each entry can be taken once, so the loop is bounded by the directory's size. Depth counts
    // sibling and child links alike: the root's child is 1, that entry's left sibling 2, and that
    // sibling's child 3.
    while (!stack.empty()) {
        const Visit v = stack.back();
        stack.pop_back();
        if (v.entry >= out.entries.size()) {
            reason = "damaged compound file: a directory link points past the directory";
            return false;
        }
        if (seen[v.entry]) {
            reason = "damaged compound file: directory entry " + CfrNum(v.entry) + " is reached twice";
            return false;
        }
        seen[v.entry] = 1;
        const DirEntry& d = out.entries[v.entry];
        if (d.type != 1 && d.type != 2) {
            reason = "damaged compound file: directory entry " + CfrNum(v.entry) + " is linked but not in use";
            return false;
        }
        // Checked before this entry's own links are pushed, so nothing below the limit is
        // explored.
        if (v.depth > maxDepth) {
            reason = "compound file too deep to read: its directory needs more than " + CfrNum(maxDepth) +
                     " nested links";
            return false;
        }
        out.linkDepth = std::max(out.linkDepth, v.depth);
        out.children[v.storage].push_back(v.entry);
        if (d.left != kCfrNone)
            stack.push_back({d.left, v.depth + 1, v.storage});
        if (d.right != kCfrNone)
            stack.push_back({d.right, v.depth + 1, v.storage});
        if (d.type == 1 && d.child != kCfrNone)
            stack.push_back({d.child, v.depth + 1, v.entry});
        // Empty streams have no chain to check, and their start field is not looked at.
        if (d.type == 2 && d.size > 0)
            streams.push_back(v.entry);
    }
    // The stack yields siblings in no useful order, so each list is sorted by name here. This does
    // not depend on how the file itself arranged its sibling links.
    for (std::vector<uint32_t>& kids : out.children)
        std::sort(kids.begin(), kids.end(), [&](uint32_t a, uint32_t b) {
            return CompareNames(out.entries[a].name, out.entries[b].name) < 0;
        });

    // Every stream's chain covers its size, inside the file, owned by it alone.
    for (uint32_t s : streams) {
        const DirEntry& d = out.entries[s];
        if (d.size > size) {
            reason = "damaged compound file: stream entry " + CfrNum(s) + " is larger than the file";
            return false;
        }
        // Small streams chain through the mini FAT in 64-byte units, so 100 bytes need (100 + 63)
        // / 64 = 2. A chain longer than needed is accepted, a shorter one is not.
        if (d.size < 4096) {
            const uint64_t need = (d.size + 63) / 64;
            uint32_t cur = d.start;
            uint64_t got = 0;
            while (cur != kCfrEnd) {
                // The bounds also catch marker values other than the end, since those exceed the
                // number of mini sectors. They come first because miniOwned and miniFat are
                // indexed by cur.
                if (cur >= miniSectors || cur >= miniFat.size() || miniOwned[cur]) {
                    reason = "damaged compound file: the mini chain of stream entry " + CfrNum(s) +
                             " leaves the mini stream, loops or is shared";
                    return false;
                }
                miniOwned[cur] = 1;
                got++;
                cur = miniFat[cur];
            }
            if (got < need) {
                reason = "damaged compound file: the mini chain of stream entry " + CfrNum(s) +
                         " is shorter than its size";
                return false;
            }
        } else {
            if (!CfrChain(file, fat, d.start, chain, "stream entry " + CfrNum(s), reason)) {
                reason = "damaged compound file: " + reason;
                return false;
            }
            // Also guarantees that the index of the last used sector, computed next, lies inside
            // chain.
            if ((uint64_t)chain.size() * file.ss < d.size) {
                reason = "damaged compound file: the chain of stream entry " + CfrNum(s) + " is shorter than its size";
                return false;
            }
            // The last sector may be cut short; its data must still be there.
            const uint64_t lastAt = ((uint64_t)chain[(size_t)((d.size - 1) / file.ss)] + 1) << file.shift;
            // Always between 1 and a full sector: 5,000 bytes in 512-byte sectors end in the
            // chain's tenth sector, with 5000 - 9 * 512 = 392 bytes used.
            const uint64_t lastBytes = d.size - (d.size - 1) / file.ss * file.ss;
            if (lastAt + lastBytes > size) {
                reason = "damaged compound file: stream entry " + CfrNum(s) + " runs past the end of the file";
                return false;
            }
        }
    }
    out.major = major;
    out.sectorBytes = file.ss;
    out.miniSectorBytes = 64;
    return true;
}

// The form to use before handing bytes to libgsf, whose directory reader recurses once per link.
bool Walk(const uint8_t* data, size_t size, Layout& out, std::string& reason)
{
    return CfrWalk(data, size, out, reason, MaxLinkDepth());
}

// The largest 32-bit value lifts the depth limit. This walk keeps its own stack on the heap, so a
// long sibling list costs memory, not call frames. Bytes that pass only this check must not go to
// libgsf's reader.
bool WalkUnbounded(const uint8_t* data, size_t size, Layout& out, std::string& reason)
{
    return CfrWalk(data, size, out, reason, 0xFFFFFFFFu);
}

// data is read in place and must stay valid until the return. root is cleared first and again on a
// fault, so a caller gets a whole tree or an empty one.
bool ReadMemory(const uint8_t* data, size_t size, Entry& root, std::string& reason)
{
    root = Entry{};
    root.storage = true;
    Layout layout;
    if (!Walk(data, size, layout, reason))
        return false;
    // FALSE leaves the buffer with the caller; libgsf must not free it.
    GsfInput* input = gsf_input_memory_new(data, (gsf_off_t)size, FALSE);
    GError* err = nullptr;
    GsfInfile* ole = gsf_infile_msole_new(input, &err);
    // Drops this function's own reference whether or not the open succeeded; an opened file keeps
    // what it needs itself.
    g_object_unref(input);
    if (!ole) {
        reason = std::string("damaged compound file: ") + (err && err->message ? err->message : "libgsf refused it");
        if (err)
            g_error_free(err);
        return false;
    }
    gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(ole), root.classId);
    // Storage by storage without recursion; the depth is bounded above, but the
    // tree's own nesting need not cost frames here.
    struct Open {
        // Each stack item owns one reference to dir, released after its children are read. entry
        // points into the parent's children, which is sized before such pointers are taken and
        // left alone afterwards.
        GsfInfile* dir;
        Entry* entry;
    };
    std::vector<Open> stack;
    stack.push_back({ole, &root});
    bool ok = true;
    while (!stack.empty()) {
        const Open o = stack.back();
        stack.pop_back();
        // After a fault the count is taken as 0, so the storages still waiting are only popped and
        // released.
        const int n = ok ? gsf_infile_num_children(o.dir) : 0;
        if (n > 0)
            o.entry->children.resize((size_t)n);
        for (int i = 0; ok && i < n; i++) {
            GsfInput* child = gsf_infile_child_by_index(o.dir, i);
            Entry& e = o.entry->children[(size_t)i];
            if (!child) {
                reason = "damaged compound file: an entry under a storage cannot be opened";
                ok = false;
                break;
            }
            const char* name = gsf_input_name(child);
            e.name = name ? name : "";
            // libgsf's type for a child does not tell a stream from a storage, but its child count
            // does: -1 for a stream, 0 or more for a storage, so an empty storage is kept as one.
            if (GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0) {
                e.storage = true;
                gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(child), e.classId);
                // The child's reference passes to the stack, so the continue must skip the release
                // at the end of the loop.
                stack.push_back({GSF_INFILE(child), &e});
                continue;
            }
            // Compared with the file's size before the buffer is allocated.
            const gsf_off_t n = gsf_input_size(child);
            if (n < 0 || (uint64_t)n > size) {
                reason = "damaged compound file: the stream \"" + e.name + "\" is larger than the file";
                ok = false;
            } else if (n > 0) {
                e.data.resize((size_t)n);
                if (!gsf_input_read(child, (size_t)n, e.data.data())) {
                    reason = "damaged compound file: the stream \"" + e.name + "\" cannot be read whole";
                    ok = false;
                }
            }
            g_object_unref(child);
        }
        g_object_unref(o.dir);
    }
    for (const Open& o : stack)
        g_object_unref(o.dir);
    if (!ok)
        root = Entry{};
    return ok;
}

// Loads the file whole before parsing, since both passes need it in memory. root is left empty on
// failure.
bool ReadFile(const std::string& path, Entry& root, std::string& reason)
{
    root = Entry{};
    FileOps::File f;
    // Non-blocking so a FIFO named here cannot hang the open; refused below.
    if (!FileOps::Open(f, path, O_RDONLY | O_NONBLOCK)) {
        reason = "cannot open " + path + " (" + std::strerror(errno) + ")";
        return false;
    }
    struct stat st{};
    // Asks the open descriptor rather than the path, so the file tested is the one read even if
    // the name is replaced meanwhile.
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        FileOps::Close(f);
        reason = path + " is not a regular file";
        return false;
    }
    // Exactly 2 GB still passes. The test precedes the allocation of the same size.
    if ((uint64_t)st.st_size > kMaxReadBytes) {
        FileOps::Close(f);
        reason = path + " is larger than 2 GB, more than a compound file read here may be";
        return false;
    }
    std::vector<uint8_t> bytes((size_t)st.st_size);
    size_t have = 0;
    // A read may return fewer bytes than asked for, so it repeats until the buffer is full. An
    // error or an early end, as when the file shrinks after its size was taken, stops it and is
    // reported below.
    while (have < bytes.size()) {
        const int64_t got = FileOps::Read(f, bytes.data() + have, bytes.size() - have);
        if (got <= 0)
            break;
        have += (size_t)got;
    }
    FileOps::Close(f);
    if (have != bytes.size()) {
        reason = "cannot read " + path + " whole";
        return false;
    }
    if (!ReadMemory(bytes.data(), bytes.size(), root, reason)) {
        reason = path + ": " + reason;
        return false;
    }
    return true;
}

} // namespace CompoundFile
