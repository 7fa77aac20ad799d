/*
 * Computes content keys, mints ids and answers where a registered file is now. Acquire hashes a
 * file before taking the mutex, then reuses the entry with the same key or adds one; RegisterKnown
 * does the like with keys stored in documents, turning a second id for known content into an
 * alias. Resolve follows the alias and reuses the last verdict while the entry's checkedEpoch
 * equals epoch, else it tests the current path and then the other locations on disk. A rising
 * epoch thus makes all earlier verdicts stale at once.
 */
#include "model/FileResolver.h"

#include "platform/Files.h"
#include "platform/Seams.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <unistd.h>

void randombytes(void* buffer, size_t count)
{
    Seams::RandomBytes(buffer, count);
}

std::string MintFileId()
{
    uint8_t bytes[8];
    randombytes(bytes, sizeof(bytes));
    static const char kHex[] = "0123456789abcdef";
    std::string id(16, '0');
    // The high half of each byte comes first: 0xA7 gives 'a', then '7'.
    for (int i = 0; i < 8; i++) {
        id[i * 2] = kHex[bytes[i] >> 4];
        id[i * 2 + 1] = kHex[bytes[i] & 15];
    }
    return id;
}

// pread may return fewer bytes than asked, so it is repeated until n are in. End of file before
// that counts as failure; n = 0 succeeds without a read, as for an empty file.
static bool ReadAt(int fd, uint8_t* buf, size_t n, uint64_t offset)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, buf + got, n - got, (off_t)(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += (size_t)r;
    }
    return true;
}

static uint64_t HashBytes(uint64_t h, const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * kFingerprintPrime;
    return h;
}

bool ComputeFileFingerprint(const std::string& path, uint64_t& hash, uint64_t& size)
{
    // One window buffer per thread, freed when the thread ends.
    static thread_local std::unique_ptr<uint8_t[]> t_window;
    int64_t fileSize = 0;
    if (!Files::StatFile(path, &fileSize, nullptr) || fileSize < 0)
        return false;
    int fd = Files::OpenInputFd(path);
    if (fd < 0)
        return false;
    if (!t_window)
        t_window.reset(new uint8_t[kFingerprintWindow]);
    uint8_t* buf = t_window.get();
    const uint64_t total = (uint64_t)fileSize;
    uint64_t h = kFingerprintStart;
    // A 100,000-byte file has its first 65,536 bytes hashed, then those from 34,464 on; one of
    // 65,536 bytes or fewer is read once, whole.
    size_t first = total < kFingerprintWindow ? (size_t)total : kFingerprintWindow;
    bool ok = ReadAt(fd, buf, first, 0);
    if (ok) {
        h = HashBytes(h, buf, first);
        // Between 65,537 and 131,071 bytes the windows overlap and the shared
        // bytes are hashed twice; stored keys depend on it.
        if (total > kFingerprintWindow) {
            ok = ReadAt(fd, buf, kFingerprintWindow, total - kFingerprintWindow);
            if (ok) h = HashBytes(h, buf, kFingerprintWindow);
        }
    }
    close(fd);
    if (!ok)
        return false;
    // Lowest byte first whatever the machine's byte order, so stored keys agree everywhere: 258
    // gives 2, 1 and six zeros.
    uint8_t sizeBytes[8];
    for (int i = 0; i < 8; i++)
        sizeBytes[i] = (uint8_t)(total >> (8 * i));
    h = HashBytes(h, sizeBytes, 8);
    // 0 means no content key, so a real hash of 0 becomes 1. The outputs are written only here, on
    // success.
    hash = h == 0 ? 1 : h;
    size = total;
    return true;
}

FileResolver::FileResolver()
{
    lastEpochTime = Seams::MonoSeconds();
}

FileResolver& GetFileResolver()
{
    // Never destroyed: workers that other globals stop while the process
    // exits may still ask it for paths.
    static FileResolver* s_resolver = new FileResolver;
    return *s_resolver;
}

bool FileResolver::IsLocation(const std::string& path)
{
    return !path.empty() && path[0] == '/';
}

// Path -> its size, or -1 when it is not there; set while a FileCheckScope lives.
static thread_local std::unordered_map<std::string, int64_t>* t_fileChecks = nullptr;

FileCheckScope::FileCheckScope()
{
    if (t_fileChecks)
        return;
    t_fileChecks = new std::unordered_map<std::string, int64_t>;
    owner = true;
}

FileCheckScope::~FileCheckScope()
{
    if (!owner)
        return;
    delete t_fileChecks;
    t_fileChecks = nullptr;
}

bool FileResolver::LocationValid(const std::string& path, uint64_t size)
{
    if (!IsLocation(path))
        return false;
    int64_t actual = 0;
    // The cache holds sizes rather than verdicts, so one answer serves callers that expect
    // different sizes. A missing path is kept as -1 and not looked up again within the scope.
    if (t_fileChecks) {
        auto it = t_fileChecks->find(path);
        if (it == t_fileChecks->end())
            it = t_fileChecks->emplace(path, Files::StatFile(path, &actual, nullptr) ? actual : -1).first;
        actual = it->second;
        if (actual < 0)
            return false;
    } else if (!Files::StatFile(path, &actual, nullptr)) {
        return false;
    }
    return size == 0 || (uint64_t)actual == size;
}

// One step is enough: an alias is made only to an id in entries, and only for an id that has no
// entry itself, so aliases never chain.
std::string FileResolver::CanonicalIdLocked(const std::string& id) const
{
    auto it = aliases.find(id);
    return it == aliases.end() ? id : it->second;
}

void FileResolver::NoteLocationLocked(Entry& entry, const std::string& path)
{
    if (path.empty() || path == entry.path || !IsLocation(path))
        return;
    for (const std::string& l : entry.locations)
        if (l == path)
            return;
    if (entry.locations.size() < kMaxFileLocations)
        entry.locations.push_back(path);
}

std::string FileResolver::FindByContentLocked(uint64_t hash, uint64_t size) const
{
    if (hash == 0)
        return std::string();
    auto it = contentIndex.find(hash);
    if (it == contentIndex.end())
        return std::string();
    for (const auto& pair : it->second)
        if (pair.first == size && entries.count(pair.second))
            return pair.second;
    return std::string();
}

void FileResolver::AdvanceEpochByClockLocked()
{
    // epoch rises by one however long the gap: with 100.0 stored, 109.9 changes nothing and 110.0
    // advances it.
    double now = Seams::MonoSeconds();
    if (now - lastEpochTime >= kFileCheckInterval) {
        lastEpochTime = now;
        epoch++;
    }
}

std::string FileResolver::ApplyVerdictLocked(Entry& entry, int verdict)
{
    if (verdict == -1) {
        entry.found = true;
        return entry.path;
    }
    if (verdict >= 0 && (size_t)verdict < entry.locations.size()) {
        // Copied before the erase, which then leaves a free slot for the old path even in a full
        // list. Path /A with locations /B, /C and verdict 1 becomes path /C with /B, /A.
        std::string newPath = entry.locations[(size_t)verdict];
        entry.locations.erase(entry.locations.begin() + verdict);
        std::string oldPath = entry.path;
        entry.path = newPath;
        NoteLocationLocked(entry, oldPath);
        entry.found = true;
        return entry.path;
    }
    // The path and locations stay, so a later check finds the file if it comes back.
    entry.found = false;
    return std::string();
}

// Returns -1 for the current path, the index of the first valid other location, or -2 for none. It
// reads no registry state, so Resolve can call it without the mutex.
static int Verdict(const std::string& path, const std::vector<std::string>& locations, uint64_t size)
{
    if (FileResolver::LocationValid(path, size))
        return -1;
    for (size_t i = 0; i < locations.size(); i++)
        if (FileResolver::LocationValid(locations[i], size))
            return (int)i;
    return -2;
}

std::string FileResolver::ResolveEntryLocked(Entry& entry)
{
    AdvanceEpochByClockLocked();
    if (entry.checkedEpoch == epoch)
        return entry.found ? entry.path : std::string();
    entry.checkedEpoch = epoch;
    return ApplyVerdictLocked(entry, Verdict(entry.path, entry.locations, entry.size));
}

std::string FileResolver::MintUnusedIdLocked() const
{
    for (;;) {
        std::string id = MintFileId();
        // An id already used as an alias must be refused too, since lookups would be sent to the
        // other entry.
        if (!entries.count(id) && !aliases.count(id))
            return id;
    }
}

FileRef FileResolver::AcquireWithFingerprint(const std::string& path, uint64_t hash, uint64_t size)
{
    std::lock_guard<std::mutex> lock(mutex);
    std::string existing = FindByContentLocked(hash, size);
    if (!existing.empty()) {
        Entry& e = entries[existing];
        NoteLocationLocked(e, path);
        // epoch starts at 0 and only rises, so -1 forces the next Resolve to look at the disk, now
        // with the new location.
        e.checkedEpoch = -1;
        return FileRef{existing, e.path, hash, size};
    }
    std::string id = MintUnusedIdLocked();
    Entry e;
    e.path = path;
    e.hash = hash;
    e.size = size;
    entries.emplace(id, std::move(e));
    if (hash != 0)
        contentIndex[hash].emplace_back(size, id);
    return FileRef{id, path, hash, size};
}

FileRef FileResolver::Acquire(const std::string& path)
{
    uint64_t hash = 0, size = 0;
    if (!ComputeFileFingerprint(path, hash, size))
        return FileRef{std::string(), path, 0, 0};
    return AcquireWithFingerprint(path, hash, size);
}

void FileResolver::RegisterKnown(const FileRef& ref)
{
    if (ref.id.empty())
        return;
    std::lock_guard<std::mutex> lock(mutex);
    std::string id = CanonicalIdLocked(ref.id);
    auto it = entries.find(id);
    if (it != entries.end()) {
        Entry& e = it->second;
        // An entry made from a hint has no key; the first reference with one supplies it, and from
        // then on the size is checked as well.
        if (e.hash == 0 && ref.hash != 0) {
            e.hash = ref.hash;
            e.size = ref.size;
            contentIndex[ref.hash].emplace_back(ref.size, id);
        }
        NoteLocationLocked(e, ref.path);
        e.checkedEpoch = -1;
        return;
    }
    std::string same = FindByContentLocked(ref.hash, ref.size);
    if (!same.empty()) {
        // Documents made on different machines converge on one entry per file.
        aliases[ref.id] = same;
        Entry& e = entries[same];
        NoteLocationLocked(e, ref.path);
        e.checkedEpoch = -1;
        return;
    }
    Entry e;
    e.path = ref.path;
    e.hash = ref.hash;
    e.size = ref.size;
    entries.emplace(ref.id, std::move(e));
    if (ref.hash != 0)
        contentIndex[ref.hash].emplace_back(ref.size, ref.id);
}

// Makes no disk check, so the path may be out of date. The id in ref can differ from the one asked
// for, and ref stays untouched on false.
bool FileResolver::Lookup(const std::string& id, FileRef& ref)
{
    if (id.empty())
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    std::string canonical = CanonicalIdLocked(id);
    auto it = entries.find(canonical);
    if (it == entries.end())
        return false;
    ref = FileRef{canonical, it->second.path, it->second.hash, it->second.size};
    return true;
}

std::string FileResolver::Resolve(const std::string& id)
{
    if (id.empty())
        return std::string();
    std::unique_lock<std::mutex> lock(mutex);
    std::string canonical = CanonicalIdLocked(id);
    auto it = entries.find(canonical);
    if (it == entries.end())
        return std::string();
    AdvanceEpochByClockLocked();
    if (it->second.checkedEpoch == epoch)
        return it->second.found ? it->second.path : std::string();
    // Copies, because other threads can change the entry or rehash the map once the lock is gone;
    // for the same reason the entry is looked up again afterwards.
    const std::string path = it->second.path;
    const std::vector<std::string> locations = it->second.locations;
    const uint64_t size = it->second.size;
    const int32_t seenEpoch = epoch;
    lock.unlock();

    // File system checks run without the lock.
    int verdict = Verdict(path, locations, size);

    lock.lock();
    it = entries.find(canonical);
    if (it == entries.end())
        return std::string();
    Entry& e = it->second;
    if (e.checkedEpoch == epoch)
        return e.found ? e.path : std::string();
    // The verdict may be an index into the copied list, so it counts only while list, path and
    // size are the same and epoch has not risen.
    if (epoch == seenEpoch && e.path == path && e.size == size && e.locations == locations) {
        e.checkedEpoch = epoch;
        return ApplyVerdictLocked(e, verdict);
    }
    // The entry changed meanwhile: check it again under the lock.
    return ResolveEntryLocked(e);
}

std::string FileResolver::ResolveWithHint(const std::string& id, const std::string& hint)
{
    if (id.empty())
        return std::string();
    {
        // This block releases the mutex before Resolve locks it, since std::mutex is not
        // recursive.
        std::lock_guard<std::mutex> lock(mutex);
        std::string canonical = CanonicalIdLocked(id);
        if (!entries.count(canonical) && !hint.empty()) {
            Entry e;
            e.path = hint;
            entries.emplace(canonical, std::move(e));
        }
    }
    return Resolve(id);
}
