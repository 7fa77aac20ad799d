/*
 * Packs picture fingerprints into a compact byte format, reads them back, and keeps them as files
 * in the user's cache folder. Store and Cached both reach a movie's file through KeyOf and
 * CacheFile, which hash its path, size and modification time into the name, so a changed movie
 * leads to another name. Store encodes, writes, renames into place and then trims; Cached reads,
 * decodes and refreshes the file's time, the same time by which Trim picks what to delete first.
 * The Put writers and the Rd reader must mirror each other field by field.
 */
#include "conform/FingerprintCache.h"

#include "platform/Files.h"
#include "platform/ForkJoin.h"
#include "platform/UserDirs.h"

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace PictureConform::io {

void PutU16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back((uint8_t)v);
    out.push_back((uint8_t)(v >> 8));
}

// Lowest byte first by shifting, so the file is the same whatever the machine's byte order: 0x0102
// becomes 02 01 00 00.
void PutU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back((uint8_t)(v >> (8 * i)));
}

void PutU64(std::vector<uint8_t>& out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back((uint8_t)(v >> (8 * i)));
}

// A 32-bit byte count, then the bytes without a terminator; Rd::S expects exactly this.
void PutS(std::vector<uint8_t>& out, const std::string& s)
{
    PutU32(out, (uint32_t)s.size());
    out.insert(out.end(), s.begin(), s.end());
}

// The other readers all take their bytes here. A failure is sticky: once ok is false each later
// read yields null, zero or an empty string, so a caller can read a run of fields and test ok once
// at the end.
const uint8_t* Rd::Bytes(size_t n)
{
    // Compared with what is left rather than as pos + n, which could wrap for a huge n. With size
    // 10 and pos 8, a request for 4 exceeds the remaining 2 and fails without moving pos.
    if (!ok || n > size - pos) {
        ok = false;
        return nullptr;
    }
    const uint8_t* p = data + pos;
    pos += n;
    return p;
}

uint8_t Rd::U8()
{
    const uint8_t* p = Bytes(1);
    return p ? p[0] : 0;
}

uint16_t Rd::U16()
{
    const uint8_t* p = Bytes(2);
    return p ? (uint16_t)(p[0] | (p[1] << 8)) : 0;
}

uint32_t Rd::U32()
{
    const uint8_t* p = Bytes(4);
    if (!p)
        return 0;
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uint64_t Rd::U64()
{
    const uint8_t* p = Bytes(8);
    if (!p)
        return 0;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// An empty result is either an empty string or a failure; only ok tells them apart. The limit is
// tested before any bytes are taken.
std::string Rd::S(uint32_t maxBytes)
{
    const uint32_t n = U32();
    if (!ok)
        return {};
    if (n > maxBytes) {
        ok = false;
        return {};
    }
    const uint8_t* p = Bytes(n);
    return p ? std::string((const char*)p, n) : std::string();
}

} // namespace PictureConform::io

namespace PictureFingerprint {

namespace io = PictureConform::io;

std::atomic<int64_t> g_fingerprintCacheCap{kCacheCapBytes};

static const char kCacheMagic[4] = {'T', 'W', 'F', 'P'};

// Resolving the path lets different spellings of it, and symbolic links, share one cache entry. If
// resolving fails the path is used as given; the result only tells whether size and time could be
// read.
bool KeyOf(const std::string& path, FileKey& key)
{
    key = FileKey();
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec);
    if (!ec)
        p = std::filesystem::weakly_canonical(p, ec);
    key.path = !ec && !p.empty() ? U8(p) : path;
    return Files::StatFile(path, &key.size, &key.mtime);
}

std::filesystem::path Dir()
{
    // The cache folder follows UserDirs; with neither variable set there is
    // no user to keep files for.
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_CACHE_HOME does not count. The empty path returned without a usable variable
    // turns caching off: CacheFile passes it on, and Cached, Store and Trim then do nothing.
    const bool have = (xdg && xdg[0] == '/') || (home && *home);
    if (!have)
        return {};
    return std::filesystem::path(UserDirs::CacheDir()) / "PictureFingerprints";
}

std::filesystem::path CacheFile(const FileKey& key)
{
    const std::filesystem::path dir = Dir();
    if (dir.empty())
        return {};
    // The path's hash is carried into a second pass over size, time and a fixed number. Changing
    // any of these bytes renames every entry, so existing files would no longer be found and would
    // stay until Trim removes them.
    uint64_t h = PictureConform::Fnv1a(key.path.data(), key.path.size());
    uint8_t tail[20];
    for (int i = 0; i < 8; ++i)
        tail[i] = (uint8_t)((uint64_t)key.size >> (8 * i));
    for (int i = 0; i < 8; ++i)
        tail[8 + i] = (uint8_t)((uint64_t)key.mtime >> (8 * i));
    tail[16] = 2, tail[17] = 0, tail[18] = 0, tail[19] = 0;
    h = PictureConform::Fnv1a(tail, sizeof tail, h);
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.twfp", (unsigned long long)h);
    return dir / name;
}

// Returns an empty vector when compression fails. The fields must be written in the order
// DecodeCacheFile reads them.
std::vector<uint8_t> EncodeCacheFile(const PictureConform::Fingerprint& fp, bool zlibBlocks)
{
    const uint32_t frames = (uint32_t)fp.filled.size();
    std::vector<uint8_t> out;
    out.insert(out.end(), kCacheMagic, kCacheMagic + 4);
    io::PutU16(out, kCacheVersion);
    io::PutU16(out, PictureConform::kThumbWidth);
    io::PutU16(out, PictureConform::kThumbHeight);
    io::PutU32(out, (uint32_t)fp.fps.num);
    io::PutU32(out, (uint32_t)fp.fps.den);
    io::PutU32(out, frames);
    io::PutS(out, fp.startTimecode);
    io::PutS(out, fp.file);
    io::PutU64(out, (uint64_t)fp.fileSize);
    io::PutU64(out, (uint64_t)fp.fileTime);
    io::PutU64(out, fp.contentId);
    io::PutS(out, fp.stream);
    // Rounds up so a partly filled last block counts: with 1024 frames a block, 2500 frames give 3
    // blocks.
    const uint32_t blocks = (frames + kCacheBlockFrames - 1) / kCacheBlockFrames;
    io::PutU32(out, blocks);
    out.push_back(zlibBlocks ? 1 : 0);

    // Each block packed on its own, the blocks split over two threads when
    // there are several: zlib on a six-minute reel took a fortieth of the
    // whole fingerprint, all of it on one core.
    std::vector<std::vector<uint8_t>> packed(blocks);
    // Takes every tasks-th block starting at task, so two tasks split into even and odd blocks.
    // Each writes only its own elements of packed, which already has its full size, so no lock is
    // needed.
    const auto pack = [&](uint32_t task, uint32_t tasks) {
        std::vector<uint8_t> raw;
        for (uint32_t k = task; k < blocks; k += tasks) {
            const uint32_t first = k * kCacheBlockFrames;
            // The last block may be short: of 2500 frames, block 2 starts at 2048 and holds 452.
            const uint32_t n = std::min(kCacheBlockFrames, frames - first);
            raw.resize((size_t)n * kCacheRecordBytes);
            for (uint32_t i = 0; i < n; ++i) {
                uint8_t* rec = raw.data() + (size_t)i * kCacheRecordBytes;
                rec[0] = fp.filled[first + i];
                std::memcpy(rec + 1, fp.Thumb((int32_t)(first + i)), PictureConform::kThumbBytes);
            }
            std::vector<uint8_t>& block = packed[k];
            if (!zlibBlocks) {
                block.swap(raw);
                continue;
            }
            // Room for the worst case; compress2 replaces packedSize with the real length, and the
            // second resize cuts the block to it.
            uLongf packedSize = compressBound((uLong)raw.size());
            block.resize(packedSize);
            if (compress2(block.data(), &packedSize, raw.data(), (uLong)raw.size(), 6) != Z_OK)
                return false;
            block.resize(packedSize);
        }
        return true;
    };
    bool ok = true;
    if (zlibBlocks && blocks > 1) {
        bool taskOk[2] = {true, true};
        ForkJoin(2, [&](size_t task) { taskOk[task] = pack((uint32_t)task, 2); });
        ok = taskOk[0] && taskOk[1];
    } else {
        ok = pack(0, 1);
    }
    if (!ok)
        return {};
    // Joined in block order after both tasks are done, so the bytes do not depend on which
    // finished first. The length before each block lets the reader find the next one.
    for (const std::vector<uint8_t>& block : packed) {
        io::PutU32(out, (uint32_t)block.size());
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

// A null key skips the comparison with the movie's size and time. Once the header matches, out is
// reset and filled as reading goes on, so after a false result its contents must not be used.
bool DecodeCacheFile(const uint8_t* data, size_t size, const FileKey* key, PictureConform::Fingerprint& out)
{
    // Ten bytes are the magic and the three 16-bit fields after it; the reader then starts at
    // offset 4, past the magic.
    if (!data || size < 10 || std::memcmp(data, kCacheMagic, 4) != 0)
        return false;
    io::Rd rd{data, size, 4, true};
    const uint16_t version = rd.U16();
    const uint16_t width = rd.U16();
    const uint16_t height = rd.U16();
    if (!rd.ok || version != kCacheVersion || width != PictureConform::kThumbWidth ||
        height != PictureConform::kThumbHeight)
        return false;

    out = PictureConform::Fingerprint();
    out.fps.num = rd.U32();
    out.fps.den = rd.U32();
    const uint32_t frames = rd.U32();
    out.startTimecode = rd.S(kCacheMaxText);
    out.file = rd.S(kCacheMaxText);
    out.fileSize = rd.I64();
    out.fileTime = rd.I64();
    out.contentId = rd.U64();
    out.stream = rd.S(kCacheMaxText);
    const uint32_t blocks = rd.U32();
    const uint8_t coding = rd.U8();
    if (!rd.ok || frames > kCacheMaxFrames || out.fps.num == 0 || out.fps.den == 0)
        return false;
    // Every block but the last holds a full 1024 frames, so the count must agree.
    if (blocks != (frames + kCacheBlockFrames - 1) / kCacheBlockFrames)
        return false;

    // Grown one block at a time as blocks check out: the stored count alone
    // never reserves memory.
    std::vector<uint8_t> raw;
    for (uint32_t k = 0; k < blocks; ++k) {
        const uint32_t n = std::min(kCacheBlockFrames, frames - k * kCacheBlockFrames);
        const size_t expect = (size_t)n * kCacheRecordBytes;
        const uint32_t m = rd.U32();
        const uint8_t* stored = rd.Bytes(m);
        if (!stored)
            return false;
        const uint8_t* records = stored;
        if (coding == 1) {
            raw.resize(expect);
            // Passes the buffer's capacity in and gets the unpacked length back, so a block that
            // unpacks to more or fewer bytes than its frames need is refused.
            uLongf got = (uLongf)expect;
            if (uncompress(raw.data(), &got, stored, (uLong)m) != Z_OK || got != expect)
                return false;
            records = raw.data();
        } else if (m != expect) {
            return false;
        }
        const size_t at = out.thumbs.size();
        out.thumbs.resize(at + (size_t)n * PictureConform::kThumbBytes);
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* rec = records + (size_t)i * kCacheRecordBytes;
            out.filled.push_back(rec[0]);
            std::memcpy(out.thumbs.data() + at + (size_t)i * PictureConform::kThumbBytes, rec + 1,
                        PictureConform::kThumbBytes);
        }
    }
    if (out.filled.size() != frames)
        return false;
    // The file name is only a hash, so size and time are checked against the stored ones. Store
    // writes those held in the fingerprint but names the file from a fresh look at the movie; if
    // the movie changed in between, the entry is refused here.
    if (key && (out.fileSize != key->size || out.fileTime != key->mtime))
        return false;
    out.irregularFrames = 0;
    return true;
}

// The whole of a regular file, in 64 KiB pieces.
static bool CacheReadAll(const std::string& path, std::vector<uint8_t>& bytes)
{
    const int fd = Files::OpenInputFd(path);
    if (fd < 0)
        return false;
    bytes.clear();
    uint8_t piece[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), piece, piece + n);
    }
    ::close(fd);
    return ok;
}

// False simply means there is no usable entry, whatever the reason.
bool Cached(const std::string& path, PictureConform::Fingerprint& out)
{
    FileKey key;
    if (!KeyOf(path, key))
        return false;
    const std::filesystem::path file = CacheFile(key);
    if (file.empty())
        return false;
    std::vector<uint8_t> bytes;
    if (!CacheReadAll(file.string(), bytes))
        return false;
    if (!DecodeCacheFile(bytes.data(), bytes.size(), &key, out))
        return false;
    // Read now: the trim keeps it longer.
    ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
    return true;
}

// Failures are silent, as the cache is only a convenience: the movie just stays uncached.
void Store(const std::string& path, const PictureConform::Fingerprint& fp)
{
    FileKey key;
    if (!KeyOf(path, key))
        return;
    const std::filesystem::path file = CacheFile(key);
    if (file.empty())
        return;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);

    const std::vector<uint8_t> bytes = EncodeCacheFile(fp, true);
    if (!bytes.empty()) {
        // Written beside the target and renamed over it, so a reader finds the old file or the
        // complete new one. Trim passes over it meanwhile because its extension is .tmp.
        const std::string tmp = file.string() + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "wb");
        bool ok = f != nullptr;
        if (f) {
            ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
            // Closing flushes buffered data and can fail on a full disk, so its result counts too.
            // It stands before ok in the test so that the file is closed even after a short write.
            ok = std::fclose(f) == 0 && ok;
        }
        if (!ok || std::rename(tmp.c_str(), file.c_str()) != 0)
            ::unlink(tmp.c_str());
    }
    Trim();
}

// Deletes the least recently stored or read entries until the total fits the cap. With a cap of
// 100 and sizes 60, 50 and 30 from oldest to newest, removing the 60 leaves 80 and the loop stops.
void Trim()
{
    const std::filesystem::path dir = Dir();
    std::error_code ec;
    if (dir.empty() || !std::filesystem::is_directory(dir, ec))
        return;
    struct CacheEntry {
        std::filesystem::path path;
        int64_t size;
        int64_t time;
    };
    std::vector<CacheEntry> entries;
    int64_t total = 0;
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::filesystem::path& p = it->path();
        if (p.extension() != ".twfp")
            continue;
        struct stat st;
        if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const int64_t t = (int64_t)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
        entries.push_back({p, (int64_t)st.st_size, t});
        total += (int64_t)st.st_size;
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const CacheEntry& a, const CacheEntry& b) { return a.time < b.time; });
    const int64_t cap = g_fingerprintCacheCap.load(std::memory_order_relaxed);
    for (size_t i = 0; i < entries.size() && total > cap; ++i) {
        std::filesystem::remove(entries[i].path, ec);
        total -= entries[i].size;
    }
}

} // namespace PictureFingerprint
