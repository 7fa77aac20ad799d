/*
 * Keeps 16-bit audio samples on disk, to be found again while the source file's path, size and
 * modification time stay the same. MakeKey collects those three, FileName hashes them into a name,
 * and Read and Write share one layout: a little-endian header, the path's bytes, then two samples
 * a frame. Write checks the limits, prunes the folder, fills a temporary file and renames it into
 * place. Read compares header, length and path with the key before it loads samples, then renews
 * the file's time, so Prune removes the least recently used files first. Write reports no failure;
 * the entry is simply not there next time.
 */
#include "picture/RefAudioCache.h"

#include "platform/Files.h"
#include "platform/UserDirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Samples go to and from the file as the machine's own int16.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the cache file is little-endian");

namespace RefAudioCache {

// Bounds a single file and, through Prune, the folder: 1ull << 31 is 2147483648 bytes, or 2 GiB.
uint64_t g_limitBytes = 1ull << 31;
bool (*g_freeSpaceSeam)(const std::string& dir, uint64_t* bytes) = nullptr;

namespace {

// File names are derived from these two numbers, so changing either makes Read miss the files
// already stored.
constexpr uint64_t kRefCacheFnvStart = 0x14650fb0739d0383ull;
constexpr uint64_t kRefCacheFnvPrime = 0x100000001b3ull;

// The running hash comes in as h, so FileName can hash the path and then the numbers as if they
// were one block.
uint64_t RefCacheFnv(uint64_t h, const void* data, size_t n)
{
    const uint8_t* p = (const uint8_t*)data;
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * kRefCacheFnvPrime;
    return h;
}

// The lowest byte goes first: 0x0102 in 4 bytes becomes 02 01 00 00.
void RefCachePutLE(uint8_t* p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

uint64_t RefCacheGetLE(const uint8_t* p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= (uint64_t)p[i] << (8 * i);
    return v;
}

// Reads exactly n bytes at offset; false on an error or a short file.
bool RefCachePreadAll(int fd, void* dst, size_t n, uint64_t offset)
{
    uint8_t* p = (uint8_t*)dst;
    while (n > 0) {
        // A signal may interrupt the call before it reads anything, which is retried; a result of
        // 0 means the file ended too soon.
        const ssize_t got = ::pread(fd, p, n, (off_t)offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= (size_t)got;
        offset += (uint64_t)got;
    }
    return true;
}

bool RefCacheWriteAll(int fd, const void* src, size_t n)
{
    const uint8_t* p = (const uint8_t*)src;
    while (n > 0) {
        // write may take only part of the data, so the loop goes on from where it stopped.
        const ssize_t put = ::write(fd, p, n);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        p += put;
        n -= (size_t)put;
    }
    return true;
}

bool RefCacheFreeSpace(const std::string& dir, uint64_t* bytes)
{
    if (g_freeSpaceSeam)
        return g_freeSpaceSeam(dir, bytes);
    // f_bavail leaves out the blocks reserved for the superuser, and f_frsize is the unit it is
    // counted in.
    struct statvfs vfs;
    if (::statvfs(dir.c_str(), &vfs) != 0)
        return false;
    *bytes = (uint64_t)vfs.f_bavail * (uint64_t)vfs.f_frsize;
    return true;
}

bool RefCacheEndsWith(const char* name, const char* ext)
{
    const size_t n = std::strlen(name), e = std::strlen(ext);
    // The strict comparison keeps the subtraction from wrapping and refuses a name that is nothing
    // but the extension.
    return n > e && std::memcmp(name + n - e, ext, e) == 0;
}

void RefCacheDropSamples(std::vector<int16_t>& samples)
{
    // clear alone keeps the memory allocated; the second call asks for it to be given back.
    samples.clear();
    samples.shrink_to_fit();
}

} // namespace

bool MakeKey(const char* path, Key& out)
{
    if (!path || !*path)
        return false;
    int64_t size = 0, mtime = 0;
    // A negative size would become a huge unsigned one, so it is refused; out is untouched on
    // failure.
    if (!Files::StatFile(path, &size, &mtime) || size < 0)
        return false;
    out.path = path;
    out.size = (uint64_t)size;
    out.mtime = mtime;
    return true;
}

std::string Dir()
{
    // The folder exists only for a user: without HOME (and no explicit cache
    // folder) nothing is read or written.
    const char* home = std::getenv("HOME");
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME does not count, as the XDG rules say to ignore one.
    if (!(home && *home) && !(xdg && xdg[0] == '/'))
        return std::string();
    return UserDirs::CacheDir() + "/RefAudioCache";
}

std::string FileName(const Key& key)
{
    // Size and time are part of the name, so a changed source file gets a new entry and the old
    // one waits for Prune.
    uint8_t tail[20];
    RefCachePutLE(tail, key.size, 8);
    RefCachePutLE(tail + 8, (uint64_t)key.mtime, 8);
    RefCachePutLE(tail + 16, 1, 4);
    uint64_t h = RefCacheFnv(kRefCacheFnvStart, key.path.data(), key.path.size());
    h = RefCacheFnv(h, tail, sizeof(tail));
    char name[32];
    std::snprintf(name, sizeof(name), "%016" PRIx64 ".twpcm", h);
    return name;
}

std::string FileFor(const Key& key)
{
    const std::string dir = Dir();
    if (dir.empty())
        return std::string();
    return dir + "/" + FileName(key);
}

// Returns true only with all samples loaded. Otherwise samples is left empty, and rate and capped
// keep the values they had.
bool Read(const Key& key, std::vector<int16_t>& samples, int32_t& rate, bool& capped, const std::atomic<bool>* cancel,
          std::atomic<float>* progress)
{
    RefCacheDropSamples(samples);
    const std::string name = FileFor(key);
    if (name.empty())
        return false;
    const int fd = Files::OpenInputFd(name);
    if (fd < 0)
        return false;
    struct RefCacheFd {
        int fd;
        ~RefCacheFd() { ::close(fd); }
    } closer{fd};

    struct stat st;
    uint8_t h[kHeaderBytes];
    if (::fstat(fd, &st) != 0 || !RefCachePreadAll(fd, h, sizeof(h), 0))
        return false;
    const uint32_t version = (uint32_t)RefCacheGetLE(h + 4, 4);
    const uint32_t storedRate = (uint32_t)RefCacheGetLE(h + 8, 4);
    const uint32_t flags = (uint32_t)RefCacheGetLE(h + 12, 4);
    const int64_t frames = (int64_t)RefCacheGetLE(h + 16, 8);
    const uint64_t size = RefCacheGetLE(h + 24, 8);
    const int64_t mtime = (int64_t)RefCacheGetLE(h + 32, 8);
    const uint32_t pathLen = (uint32_t)RefCacheGetLE(h + 40, 4);
    // A stored count with its top bit set turns negative as int64 and is refused; the upper bound
    // keeps the size computed from it small enough not to wrap.
    if (std::memcmp(h, "TWRA", 4) != 0 || version != 1 || size != key.size || mtime != key.mtime ||
        pathLen != key.path.size() || storedRate != (uint32_t)kRate || frames <= 0 ||
        frames > (int64_t)kRate * kMaxSeconds)
        return false;
    // The file must be exactly what its header says before the header's
    // frame count sizes anything.
    const uint64_t expected = kHeaderBytes + (uint64_t)pathLen + (uint64_t)frames * 4;
    if ((uint64_t)st.st_size != expected)
        return false;

    // The name is only a 64-bit hash, so two paths could share it; comparing the stored path
    // settles it. A path of 300 bytes is compared as 256, then 44.
    char part[256];
    for (uint32_t done = 0; done < pathLen;) {
        const uint32_t n = std::min<uint32_t>(pathLen - done, (uint32_t)sizeof(part));
        if (!RefCachePreadAll(fd, part, n, kHeaderBytes + done) || std::memcmp(part, key.path.data() + done, n) != 0)
            return false;
        done += n;
    }

    // A frame is two samples of two bytes: 48000 frames make 96000 samples, or 192000 bytes.
    const size_t total = (size_t)frames * 2;
    try {
        samples.resize(total);
    } catch (const std::bad_alloc&) {
        RefCacheDropSamples(samples);
        return false;
    }
    uint64_t at = kHeaderBytes + pathLen;
    for (size_t done = 0; done < total;) {
        // The cancel is polled once a chunk, so kReadChunk, counted in samples, sets how long a
        // stop can take.
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            RefCacheDropSamples(samples);
            return false;
        }
        const size_t n = std::min(total - done, kReadChunk);
        if (!RefCachePreadAll(fd, samples.data() + done, n * 2, at)) {
            RefCacheDropSamples(samples);
            return false;
        }
        done += n;
        at += (uint64_t)n * 2;
        if (progress)
            progress->store((float)((double)done / (double)total), std::memory_order_relaxed);
    }
    rate = (int32_t)storedRate;
    capped = (flags & 1u) != 0;
    // Marks the file as recently used for Prune.
    ::futimens(fd, nullptr);
    return true;
}

void Write(const Key& key, const int16_t* samples, int64_t frames, int32_t rate, bool capped)
{
    if (rate <= 0 || frames <= 0 || !samples)
        return;
    const uint64_t limit = g_limitBytes;
    const uint64_t head = kHeaderBytes + (uint64_t)key.path.size();
    // Dividing the room left avoids overflow in frames * 4. With a 100-byte head and the 2 GiB
    // limit, up to 536870887 frames pass.
    if (head > limit || (uint64_t)frames > (limit - head) / 4)
        return;
    const uint64_t total = head + (uint64_t)frames * 4;
    const std::string name = FileFor(key);
    if (name.empty())
        return;
    const std::string dir = Dir();
    Files::MakeDirs(dir);
    uint64_t avail = 0;
    if (!RefCacheFreeSpace(dir, &avail) || avail < total + kFreeMargin)
        return;
    // Makes room for the new file within the limit; the check above keeps this subtraction from
    // wrapping. It must come before the open below, because Prune deletes ".tmp" files.
    Prune(limit - total);

    const std::string tmp = name + ".tmp";
    // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, so no other file is
    // truncated through it.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    uint8_t h[kHeaderBytes];
    std::memcpy(h, "TWRA", 4);
    RefCachePutLE(h + 4, 1, 4);
    RefCachePutLE(h + 8, (uint32_t)rate, 4);
    RefCachePutLE(h + 12, capped ? 1 : 0, 4);
    RefCachePutLE(h + 16, (uint64_t)frames, 8);
    RefCachePutLE(h + 24, key.size, 8);
    RefCachePutLE(h + 32, (uint64_t)key.mtime, 8);
    RefCachePutLE(h + 40, (uint32_t)key.path.size(), 4);
    bool ok = RefCacheWriteAll(fd, h, sizeof(h)) && RefCacheWriteAll(fd, key.path.data(), key.path.size());
    ok = ok && RefCacheWriteAll(fd, samples, (size_t)frames * 4);
    // close comes first in the expression so that it runs even after a failed write; it can itself
    // report a late write error.
    ok = (::close(fd) == 0) && ok;
    // The rename swaps the finished file in at once, so Read never opens a half-written one under
    // the final name.
    if (!ok || ::rename(tmp.c_str(), name.c_str()) != 0)
        ::unlink(tmp.c_str());
}

void Prune(uint64_t maxBytes)
{
    const std::string dir = Dir();
    if (dir.empty() || !Files::IsDirectory(dir))
        return;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return;
    struct RefCacheEntry {
        std::string path;
        uint64_t size;
        int64_t mtime;
    };
    std::vector<RefCacheEntry> files;
    uint64_t total = 0;
    while (struct dirent* e = ::readdir(d)) {
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        // lstat does not follow links, so symbolic links and folders are passed over.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (RefCacheEndsWith(e->d_name, ".tmp")) {
            ::unlink(path.c_str());
        } else if (RefCacheEndsWith(e->d_name, ".twpcm")) {
            const int64_t mtime = (int64_t)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
            files.push_back({path, (uint64_t)st.st_size, mtime});
            total += (uint64_t)st.st_size;
        }
    }
    ::closedir(d);
    // Oldest first. With files of 5, 3 and 4 bytes in that order and maxBytes 6, the total falls
    // from 12 to 7 to 4 and the newest stays.
    std::sort(files.begin(), files.end(),
              [](const RefCacheEntry& a, const RefCacheEntry& b) { return a.mtime < b.mtime; });
    // A file that cannot be deleted still counts toward the total, so the loop goes on to the next
    // oldest.
    for (size_t i = 0; i < files.size() && total > maxBytes; i++)
        if (::unlink(files[i].path.c_str()) == 0)
            total -= files[i].size;
}

} // namespace RefAudioCache
