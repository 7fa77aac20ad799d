/*
 * Turns the path of a new session file into a Location, then rewrites a session so that its volume
 * entry, file node list and path records name that location. Relocation first reads the old layout
 * and refuses shapes it does not recognise, gathering the old names and a list of splices as it
 * goes. The bytes stay untouched until the splices go in together, so the offsets in the block
 * tree hold for the whole reading phase. Afterwards the new bytes are searched for leftover old
 * names, and a hit makes the relocation fail.
 */
#include "export/protools/PtxLocation.h"

#include "export/protools/PtxSplices.h"
#include "platform/Volumes.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace Ptx {

constexpr uint32_t kMacEpochOffset = 2082844800u; // seconds from 1904 to 1970
// Content types the relocation looks for. Volume entries and path records are sought through the
// whole block tree, the file node list only as a direct child of a top-level kFileNodeOwner block.
constexpr uint16_t kVolumeEntry = 0x0F3C;
constexpr uint16_t kFileNodeOwner = 0x1004;
constexpr uint16_t kFileNodeList = 0x103A;
constexpr uint16_t kSessionPath = 0x2067;
constexpr uint16_t kTrackPath = 0x200B;
constexpr uint16_t kBouncePath = 0x204B;
constexpr uint16_t kOtherPath = 0x2058;
// Tries at a free session identifier before relocation gives up.
constexpr int kIdDraws = 102;

std::string Utf8Cut(std::string text, size_t limit)
{
    // From here on text[limit] exists, so the loop below can look at the first byte that would be
    // dropped.
    if (text.size() <= limit)
        return text;
    // If the first dropped byte is a continuation byte (10xxxxxx), the cut falls inside a
    // character and moves back to its lead byte, which is dropped too. For bytes 61 C3 A9 and
    // limit 2, text[2] is A9, so i becomes 1 and only "a" is left.
    size_t i = limit;
    while (i > 0 && ((unsigned char)text[i] & 0xC0) == 0x80)
        i--;
    text.resize(i);
    return text;
}

bool MacLocation(const std::string& path, Location& location, std::string& error)
{
    // Clears backslash too, so a caller that wants it must set it after this call. On failure the
    // location may be partly filled.
    location = Location{};
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        error = "give the full path of the new session";
        return false;
    }
    // Only the folder is resolved, since the session file need not exist yet. Resolving links and
    // relative parts gives an absolute path that can be compared with the mount point.
    char resolved[PATH_MAX];
    if (!::realpath(path.substr(0, slash).c_str(), resolved)) {
        error = "the session folder must exist";
        return false;
    }
    const std::string folder = resolved;
    location.fileName = path.substr(slash + 1);
    Volumes::Mount mount;
    if (!Volumes::MountOf(folder, mount)) {
        error = "cannot read the volume";
        return false;
    }
    location.mountPath = mount.point;
    const std::string name = Volumes::VolumeName(mount);
    if (name.empty()) {
        error = "cannot read the volume name";
        return false;
    }
    location.volume = name;
    location.volumeName = name;
    // The sum is made in 64 bits and its low 32 kept. 1,700,000,000 seconds since 1970 become
    // 3,782,844,800 since 1904, which still fits.
    location.volumeDate = (uint32_t)((uint64_t)Volumes::VolumeSeconds(mount.point) + kMacEpochOffset);
    // For the root mount the prefix is empty, so that the leading slash is handled like the one
    // that follows any other mount point.
    const std::string prefix = location.mountPath == "/" ? "" : location.mountPath;
    if (folder.compare(0, prefix.size(), prefix) != 0) {
        error = "the folder is not on its volume's mount";
        return false;
    }
    // Splits the rest of the path at slashes and skips empty pieces. With mount /Volumes/Disk and
    // folder /Volumes/Disk/Songs/A, at starts on the slash at 13, and the result is "Songs", "A".
    // A session right at the mount point gets no folders, which RelocateImpl refuses.
    size_t at = prefix.size();
    while (at < folder.size()) {
        size_t next = folder.find('/', at);
        if (next == std::string::npos)
            next = folder.size();
        if (next > at)
            location.folders.push_back(folder.substr(at, next - at));
        at = next + 1;
    }
    return true;
}

// Relocation -------------------------------------------------------------------

static void LocLe32(std::vector<uint8_t>& b, uint32_t v)
{
    // Lowest byte first: 0x0102 is stored as 02 01 00 00.
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}

static void LocText(std::vector<uint8_t>& b, const std::string& t)
{
    // The length counts bytes, not characters, and has no terminator after it.
    LocLe32(b, (uint32_t)t.size());
    b.insert(b.end(), t.begin(), t.end());
}

static std::vector<uint8_t> LocPath(const std::vector<std::string>& components)
{
    std::vector<uint8_t> b;
    // A count, then that many length-prefixed texts, the form LocReadPath reads back.
    LocLe32(b, (uint32_t)components.size());
    for (const std::string& c : components)
        LocText(b, c);
    return b;
}

// Case-sensitive, and needs at least one byte before the extension, so callers can cut off the
// last four bytes and still have a name.
static bool EndsPtx(const std::string& t)
{
    return t.size() >= 5 && t.compare(t.size() - 4, 4, ".ptx") == 0;
}

// A length-prefixed text of lo to hi bytes at p, inside [.., end).
static bool LocReadText(const std::vector<uint8_t>& b, uint64_t p, uint64_t end, uint32_t lo, uint32_t hi,
                        std::string& text, uint64_t& next)
{
    if (p + 4 > end)
        return false;
    const uint32_t n = Get32(b, p);
    // p is 64 bits wide, so adding a large 32-bit length cannot wrap past the end check.
    if (n < lo || n > hi || p + 4 + n > end)
        return false;
    text.assign((const char*)b.data() + p + 4, n);
    // Set on success only. Callers pass the same variable for p and next, which works because p is
    // a copy.
    next = p + 4 + n;
    return true;
}

// A path at g: a count of 1 to 64 and that many texts of 1 to 255 bytes.
static bool LocReadPath(const std::vector<uint8_t>& b, uint64_t g, uint64_t end, std::vector<std::string>& parts,
                        uint64_t& next)
{
    // On failure parts may hold the texts read so far, while next is unchanged.
    parts.clear();
    if (g + 4 > end)
        return false;
    const uint32_t c = Get32(b, g);
    if (c < 1 || c > 64)
        return false;
    uint64_t p = g + 4;
    std::string t;
    for (uint32_t i = 0; i < c; i++) {
        if (!LocReadText(b, p, end, 1, 255, t, p))
            return false;
        parts.push_back(t);
    }
    next = p;
    return true;
}

// True when [lo, hi) shares a byte with a direct child. Ranges that only touch do not count.
static bool InsideChild(const Block& blk, uint64_t lo, uint64_t hi)
{
    for (const Block& c : blk.children)
        if (lo < c.End() && c.offset < hi)
            return true;
    return false;
}

// The content type of the innermost block whose bytes hold position p, 0 for none.
static uint16_t HolderType(const std::vector<Block>& blocks, uint64_t p)
{
    // Goes down one level for each holder found, so the type returned is that of the deepest one.
    const std::vector<Block>* level = &blocks;
    uint16_t ct = 0;
    for (;;) {
        const Block* in = nullptr;
        for (const Block& b : *level)
            if (b.offset <= p && p < b.End()) {
                in = &b;
                break;
            }
        if (!in)
            return ct;
        ct = in->contentType;
        level = &in->children;
    }
}

// True when a planned splice touches [lo, hi). One that removes nothing counts as one byte wide,
// so an insertion point inside the range is noticed. A splice at 100 removing 4 overlaps [103,
// 110) but not [104, 110).
static bool Overlaps(const std::vector<Splice>& splices, uint64_t lo, uint64_t hi)
{
    for (const Splice& s : splices)
        if (lo < (uint64_t)s.pos + std::max<uint32_t>(s.removed, 1) && s.pos < hi)
            return true;
    return false;
}

// Returns false so that a caller can record the reason and leave in one statement.
static bool LocFail(File& f, const std::string& why)
{
    f.error = why;
    return false;
}

// Can fail after the splices have been applied, leaving the session changed, so call it under
// Atomically, as Relocate does.
bool RelocateImpl(File& session, const Location& loc, std::mt19937& rng, uint32_t stamp, std::string* note,
                  const std::set<std::string>* keep)
{
    const std::vector<uint8_t>& b = session.bytes;
    if (loc.folders.empty() || !EndsPtx(loc.fileName))
        return LocFail(session, "the session needs a folder and a .ptx name");
    // 255 bytes is also the longest path component LocReadPath accepts, so a longer folder could
    // not be read back by a later relocation.
    for (const std::string& f : loc.folders)
        if (f.empty() || f.size() > 255)
            return LocFail(session, "bad folder name");
    std::vector<std::string> comps = {loc.volume};
    comps.insert(comps.end(), loc.folders.begin(), loc.folders.end());
    const uint32_t folderCount = (uint32_t)loc.folders.size();

    // oldVolumes decides which byte runs count as old paths, by their first component, so it must
    // be complete before the path walk. oldNames collects what must be gone at the end.
    std::set<std::string> oldVolumes, oldNames;
    std::vector<Splice> splices;
    int sessionPaths = 0, trackPaths = 0, otherPaths = 0;

    // Volume entries.
    const Block* vol = nullptr;
    int volumes = 0;
    Walk(session.blocks, [&](const Block& blk, int) {
        if (blk.contentType == kVolumeEntry) {
            volumes++;
            vol = &blk;
        }
    });
    if (volumes >= 2)
        return LocFail(session, "the session lists more than one volume");
    std::string oldVolumeName;
    if (vol) {
        // The body is a name, a 4-byte date and a mount path, both texts length-prefixed. With a
        // 4-byte name the date is at v + 17, the path's length at v + 21 and its text at v + 25,
        // and that text must end exactly at the block's end. A block too short for the first
        // length gets UINT32_MAX and fails the same test as an overlong name.
        const uint64_t v = vol->offset, end = std::min<uint64_t>(vol->End(), b.size());
        const uint32_t n = v + 13 <= end ? Get32(b, v + 9) : UINT32_MAX;
        if (n > 255 || v + n + 21 > end)
            return LocFail(session, "volume table not as expected");
        oldVolumeName.assign((const char*)b.data() + v + 13, n);
        const uint32_t m = Get32(b, v + n + 17);
        if (v + n + 21 + m != end)
            return LocFail(session, "volume table not as expected");
        oldVolumes.insert(oldVolumeName);
    }

    // Session paths at the top level name the old volume too.
    for (const Block& blk : session.blocks) {
        if (blk.contentType != kSessionPath || blk.size < 10)
            continue;
        const uint64_t end = std::min<uint64_t>(blk.End(), b.size());
        // Tries every byte position, as the path has no fixed place in the record. A match is a
        // count of c, then c components and one more text ending in .ptx, which is why the inner
        // loop runs to i <= c.
        for (uint64_t g = (uint64_t)blk.offset + 9; g + 4 <= end; g++) {
            const uint32_t c = Get32(b, g);
            if (c < 1 || c > 64)
                continue;
            uint64_t p = g + 4;
            std::string t, first;
            bool ok = true;
            for (uint32_t i = 0; i <= c && ok; i++) {
                ok = LocReadText(b, p, end, 1, 255, t, p);
                if (i == 0)
                    first = t;
            }
            if (ok && EndsPtx(t))
                oldVolumes.insert(first);
        }
    }

    // The file node list.
    const Block* list = nullptr;
    for (const Block& top : session.blocks) {
        if (top.contentType != kFileNodeOwner)
            continue;
        for (const Block& c : top.children) {
            // Size 6 is the 2-byte content type plus a 4-byte count, so with a count of zero the
            // list is empty and is passed over.
            if (c.contentType != kFileNodeList || (c.size == 6 && Get32(b, c.offset + 9) == 0))
                continue;
            if (list)
                return LocFail(session, "two file trees");
            list = &c;
        }
    }
    if (!list && vol)
        return LocFail(session, "a volume but no files");
    if (list) {
        struct Entry {
            uint64_t start;
            uint8_t kind;
            uint32_t parent;
            std::string name;
        };
        // Each entry is a kind byte, a 4-byte parent index, a length-prefixed name and 4 more
        // bytes, 13 bytes plus the name. The entries must fill the block exactly.
        const uint64_t l = list->offset, end = std::min<uint64_t>(list->End(), b.size());
        const uint32_t n = l + 13 <= end ? Get32(b, l + 9) : 0;
        if (n == 0)
            return LocFail(session, "file tree not as expected");
        std::vector<Entry> entries;
        uint64_t p = l + 13;
        for (uint32_t i = 0; i < n; i++) {
            if (p + 9 > end)
                return LocFail(session, "file tree not as expected");
            Entry e{p, b[p], Get32(b, p + 1), ""};
            const uint32_t len = Get32(b, p + 5);
            if (e.kind > 2 || len > 255 || p + 13 + len > end)
                return LocFail(session, "file tree not as expected");
            e.name.assign((const char*)b.data() + p + 9, len);
            entries.push_back(e);
            p += 13 + len;
        }
        if (p != end)
            return LocFail(session, "file tree not as expected");
        // d becomes the index of the single kind 0 entry, the volume. The rewrite relies on
        // everything from d on being the volume and its folder chain, so that this tail can be
        // replaced without renumbering the entries before it.
        int64_t d = -1;
        for (size_t i = 0; i < entries.size(); i++) {
            if (entries[i].kind != 0)
                continue;
            if (d >= 0)
                return LocFail(session, "files on more than one volume");
            d = (int64_t)i;
        }
        if (d < 0 || entries[(size_t)d].parent != 0xFFFFFFFFu)
            return LocFail(session, "file tree not as expected");
        oldVolumes.insert(entries[(size_t)d].name);
        // Each folder after the volume must have the entry just before it as parent, which makes
        // the last entry the session's own folder.
        for (size_t i = (size_t)d + 1; i < entries.size(); i++)
            if (entries[i].kind != 1 || entries[i].parent != i - 1)
                return LocFail(session, "the folder chain is not the file tree's tail");
        if (d == 0)
            return LocFail(session, "the session needs exactly one Audio Files folder");
        int audioFolders = 0;
        // Before the volume come the audio files (kind 2), whose parent must be an entry named
        // "Audio Files", and that folder itself (kind 1), which must hang from the last entry, n -
        // 1.
        for (size_t i = 0; i < (size_t)d; i++) {
            const Entry& e = entries[i];
            if (e.kind == 2) {
                if (e.parent >= (uint64_t)d || entries[e.parent].name != "Audio Files")
                    return LocFail(session, "file tree not as expected");
            } else if (e.kind == 1) {
                if (e.name != "Audio Files" || e.parent != n - 1)
                    return LocFail(session, "audio outside the session's Audio Files folder");
                audioFolders++;
            } else {
                return LocFail(session, "file tree not as expected");
            }
        }
        if (audioFolders != 1)
            return LocFail(session, "the session needs exactly one Audio Files folder");
        // Only the volume and its folder chain are old names. Entries before d keep theirs.
        for (size_t i = (size_t)d; i < entries.size(); i++)
            oldNames.insert(entries[i].name);

        // With d = 3 and two new folders the list has 3 + 1 + 2 = 6 entries: the volume is number
        // 3 and the folders are 4 and 5.
        std::vector<uint8_t> count;
        LocLe32(count, (uint32_t)d + 1 + folderCount);
        splices.push_back(Splice{(uint32_t)l + 9, 4, count, 0});
        for (size_t i = 0; i < (size_t)d; i++) {
            if (entries[i].kind != 1)
                continue;
            // Audio Files must point at the new last folder, whose index is d + folderCount, 5 in
            // the same example.
            std::vector<uint8_t> parent;
            LocLe32(parent, (uint32_t)d + folderCount);
            splices.push_back(Splice{(uint32_t)entries[i].start + 1, 4, parent, 0});
        }
        // The new tail: the volume with no parent (0xFFFFFFFF) and its date, then each folder with
        // the previous entry as parent, so folder k points at d + k.
        std::vector<uint8_t> tail = {0};
        LocLe32(tail, 0xFFFFFFFFu);
        LocText(tail, loc.volume);
        LocLe32(tail, loc.volumeDate);
        for (uint32_t k = 0; k < folderCount; k++) {
            tail.push_back(1);
            LocLe32(tail, (uint32_t)d + k);
            LocText(tail, loc.folders[k]);
            LocLe32(tail, 0);
        }
        const uint64_t from = entries[(size_t)d].start;
        splices.push_back(Splice{(uint32_t)from, (uint32_t)(end - from), tail, (uint32_t)l});
    }

    if (vol) {
        // Same field order as read above. size counts the 2-byte content type, so size - 2 bytes
        // from offset + 9 are the whole body.
        std::vector<uint8_t> body;
        LocText(body, loc.volumeName);
        LocLe32(body, loc.volumeDate);
        LocText(body, loc.mountPath);
        splices.push_back(Splice{vol->offset + 9, vol->size - 2, body, vol->offset});
        oldNames.insert(oldVolumeName);
    }

    // Paths in the records that carry them.
    std::string failure;
    std::vector<uint8_t> oldId;
    Walk(session.blocks, [&](const Block& blk, int) {
        const uint16_t ct = blk.contentType;
        if (!failure.empty() || (ct != kTrackPath && ct != kBouncePath && ct != kOtherPath && ct != kSessionPath))
            return;
        const uint64_t end = std::min<uint64_t>(blk.End(), b.size());
        std::vector<std::string> parts;
        // g is advanced in the body: by one byte where no old path starts, past the replaced bytes
        // where one does.
        for (uint64_t g = (uint64_t)blk.offset + 9; g + 4 <= end && failure.empty();) {
            uint64_t after = 0;
            // Bytes of child blocks are skipped because the walk visits those blocks on their own;
            // taking them here as well would splice them twice. A path that runs into a child is
            // no match either.
            if (InsideChild(blk, g, g + 1) || oldVolumes.empty() || !LocReadPath(b, g, end, parts, after) ||
                !oldVolumes.count(parts[0]) || InsideChild(blk, g, after)) {
                g++;
                continue;
            }
            for (const std::string& c : parts)
                oldNames.insert(c);
            std::vector<uint8_t> fresh = LocPath(comps);
            uint64_t to = after;
            if (ct == kTrackPath) {
                // The 4 bytes after a track's path are the volume tag. They are replaced together
                // with the path so that they agree with the date in the volume entry.
                if (after + 4 > end) {
                    failure = "a track path has no volume tag after it";
                    break;
                }
                LocLe32(fresh, loc.volumeDate);
                to = after + 4;
                trackPaths++;
            } else if (ct == kBouncePath) {
                // A bounce path is followed by the bounce name. Both are replaced: the folder
                // becomes "Bounced Files" inside the session folder and the name becomes the
                // session's without .ptx, "Song" for "Song.ptx".
                const uint32_t len = after + 4 <= end ? Get32(b, after) : 0;
                if (len < 1 || len > 255 || after + 4 + len > end) {
                    failure = "the bounce folder has no bounce name after it";
                    break;
                }
                oldNames.insert(std::string((const char*)b.data() + after + 4, len));
                std::vector<std::string> bounce = comps;
                bounce.push_back("Bounced Files");
                fresh = LocPath(bounce);
                LocText(fresh, loc.fileName.substr(0, loc.fileName.size() - 4));
                to = after + 4 + len;
                otherPaths++;
            } else if (ct == kOtherPath) {
                // Only the path itself is replaced here; what follows it stays.
                otherPaths++;
            } else {
                // Two forms are accepted. Either the .ptx name follows the folder path as its own
                // text and both are replaced, or the name is the path's last component and a zero
                // length follows, which is left in place.
                const uint32_t len = after + 4 <= end ? Get32(b, after) : UINT32_MAX;
                std::string name;
                uint64_t nameEnd = 0;
                if (len >= 1 && len <= 255 && LocReadText(b, after, end, 1, 255, name, nameEnd) && EndsPtx(name)) {
                    oldNames.insert(name.substr(0, name.size() - 4));
                    LocText(fresh, loc.fileName);
                    to = nameEnd;
                } else if (len == 0 && parts.size() >= 2 && EndsPtx(parts.back())) {
                    oldNames.insert(parts.back().substr(0, parts.back().size() - 4));
                    std::vector<std::string> withName = comps;
                    withName.push_back(loc.fileName);
                    fresh = LocPath(withName);
                } else {
                    failure = "the session path is not followed by its .ptx name";
                    break;
                }
                sessionPaths++;
            }
            splices.push_back(Splice{(uint32_t)g, (uint32_t)(to - g), fresh, 0});
            // Going on after the replaced bytes keeps splices apart and stops text inside this
            // path from matching as another one.
            g = to;
        }
        if (!failure.empty())
            return;
        if (ct == kBouncePath) {
            // Looks for the relative bounce path: "Bounced Files" (13 bytes), a separator and a
            // name, so at least 14 bytes. The first one outside the planned splices is cut to the
            // folder and separator, and the old name, len - 14 bytes, joins the names that must be
            // gone.
            for (uint64_t r = (uint64_t)blk.offset + 9; r + 18 <= end; r++) {
                const uint32_t len = Get32(b, r);
                if (len < 14 || len > 255 || r + 4 + len > end)
                    continue;
                if (std::memcmp(b.data() + r + 4, "Bounced Files", 13) != 0 ||
                    (b[r + 17] != '/' && b[r + 17] != '\\') || Overlaps(splices, r, r + 4 + len))
                    continue;
                oldNames.insert(std::string((const char*)b.data() + r + 18, len - 14));
                std::vector<uint8_t> rel;
                LocText(rel, loc.backslash ? "Bounced Files\\" : "Bounced Files/");
                splices.push_back(Splice{(uint32_t)r, 4 + len, rel, 0});
                break;
            }
        }
        // The identifier is the 8 bytes after the first 32-bit value 42 in a session path record.
        // If none is found, oldId stays empty and the identifier step is skipped.
        if (ct == kSessionPath && oldId.empty()) {
            for (uint64_t r = (uint64_t)blk.offset + 9; r + 12 <= end; r++)
                if (Get32(b, r) == 42) {
                    oldId.assign(b.begin() + (long)r + 4, b.begin() + (long)r + 12);
                    break;
                }
        }
    });
    if (!failure.empty())
        return LocFail(session, "a session or track path is not as expected: " + failure);

    int trackRecords = 0;
    Walk(session.blocks, [&](const Block& blk, int) { trackRecords += blk.contentType == kTrackPath; });
    if (sessionPaths == 0)
        return LocFail(session, "no session path found");
    // Compares totals: a track record without a recognised path would otherwise keep its old place
    // unnoticed.
    if (trackPaths != trackRecords)
        return LocFail(session, "a track's folder path was not found");

    // A new session identifier that the session does not hold anywhere yet.
    if (!oldId.empty()) {
        std::vector<uint8_t> id;
        bool found = false;
        // The first four bytes are the stamp and stay the same in each draw, so a stamp that holds
        // kMarker uses up all draws. The OR makes each random byte odd and so never zero.
        for (int draw = 0; draw < kIdDraws && !found; draw++) {
            id.clear();
            LocLe32(id, stamp);
            LocLe32(id, (uint32_t)rng() | 0x01010101u);
            found = std::find(id.begin(), id.end(), kMarker) == id.end() &&
                    std::search(b.begin(), b.end(), id.begin(), id.end()) == b.end();
        }
        if (!found)
            return LocFail(session, "no free session ID");
        std::vector<Splice> ids;
        // Copies of the old identifier are replaced at any position in the top-level session path
        // blocks, except where a path splice or an earlier copy already covers the bytes. Old and
        // new are both 8 bytes, so nothing moves.
        for (const Block& blk : session.blocks) {
            if (blk.contentType != kSessionPath)
                continue;
            const uint64_t end = std::min<uint64_t>(blk.End(), b.size());
            for (uint64_t j = (uint64_t)blk.offset + 9; j + 8 <= end; j++)
                if (std::equal(oldId.begin(), oldId.end(), b.begin() + (long)j) && !Overlaps(splices, j, j + 8) &&
                    !Overlaps(ids, j, j + 8))
                    ids.push_back(Splice{(uint32_t)j, 8, id, 0});
        }
        splices.insert(splices.end(), ids.begin(), ids.end());
    }

    // Must be read before the splices: b refers to session.bytes itself and shows the new size
    // afterwards.
    const size_t before = b.size();
    if (!ApplySplices(session, std::move(splices), 0))
        return false;

    // Old names that are also part of the new location are bound to be found, so they are not
    // counted as leftovers.
    std::set<std::string> allowed(comps.begin(), comps.end());
    allowed.insert({loc.volumeName, loc.mountPath, loc.fileName, loc.fileName.substr(0, loc.fileName.size() - 4),
                    "Audio Files", "Bounced Files"});
    std::string survivors;
    const std::vector<uint8_t>& nb = session.bytes;
    for (const std::string& name : oldNames) {
        if (name.empty() || allowed.count(name) || (keep && keep->count(name)))
            continue;
        // Searches for the name with its length in front, so "Old" matches as 03 00 00 00 4F 6C 64
        // but not inside a longer text such as "Older".
        std::vector<uint8_t> needle;
        LocText(needle, name);
        std::string places;
        for (auto it = std::search(nb.begin(), nb.end(), needle.begin(), needle.end()); it != nb.end();
             it = std::search(it + 1, nb.end(), needle.begin(), needle.end())) {
            char ct[8];
            // Adds the content type of the block around each hit, such as " 2067", so the error
            // tells which kind of record still holds the name.
            std::snprintf(ct, sizeof ct, " %04x", HolderType(session.blocks, (uint64_t)(it - nb.begin())));
            places += ct;
        }
        if (!places.empty())
            survivors += " \"" + name + "\" in" + places;
    }
    if (!survivors.empty())
        return LocFail(session, "the old location survives (" + std::to_string(sessionPaths) + " session, " +
                                    std::to_string(trackPaths) + " track, " + std::to_string(otherPaths) +
                                    " other paths rewritten):" + survivors);
    if (note) {
        const char sep = loc.backslash ? '\\' : '/';
        std::string where = loc.volume;
        where += sep;
        for (const std::string& f : loc.folders)
            where += f + sep;
        char tail[200];
        // snprintf cuts this part at 199 bytes, so long names shorten the note only.
        std::snprintf(tail, sizeof tail, " (volume \"%s\" at %s, tag %08x); %d session, %d track, %d other paths; %zu -> %zu bytes",
                      loc.volumeName.c_str(), loc.mountPath.c_str(), loc.volumeDate, sessionPaths, trackPaths, otherPaths,
                      before, nb.size());
        *note = "relocated to " + where + loc.fileName + tail;
    }
    return true;
}

bool Relocate(File& session, const Location& location, std::mt19937& rng, uint32_t stamp, std::string* note,
              const std::set<std::string>* keep)
{
    // The check for leftover names runs on bytes already changed, so undoing a failed relocation
    // needs this wrapper.
    return Atomically(session, [&] { return RelocateImpl(session, location, rng, stamp, note, keep); });
}

} // namespace Ptx
