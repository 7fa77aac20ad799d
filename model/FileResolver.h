#pragma once
// Stable identities for the audio files the program uses, and the one
// process-wide registry that finds them again after they moved. Every file
// gets a random id and a content key (a hash of its first and last 64 KiB and
// its size); the registry knows, per id, the current path, other places the
// same file was seen and its content key. Nothing here reports errors:
// unreadable files get no id, unknown ids resolve to an empty path.
#include "model/FileRef.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Fixed by stored documents and the known-locations file: never change them.
constexpr uint64_t kFingerprintStart = 0x14650fb0739d0383ULL;
constexpr uint64_t kFingerprintPrime = 0x100000001b3ULL;
constexpr size_t kFingerprintWindow = 65536;
constexpr size_t kMaxFileLocations = 8;
// A verdict on a path is reused until this many seconds have passed.
constexpr double kFileCheckInterval = 10.0;

// Content key of a regular file; false when it cannot be read in full.
bool ComputeFileFingerprint(const std::string& path, uint64_t& hash, uint64_t& size);
// A new random file id: 16 lower-case hexadecimal digits.
std::string MintFileId();
// Fills buffer from the system's random source (through the test seam).
void randombytes(void* buffer, size_t count);

// While one lives on a thread, the resolver's checks made on that thread
// look at each path once and reuse the answer: a project's layers name the
// same files and the same other places thousands of times, and a document
// is read in far less time than it takes anyone to move a file. Scopes nest;
// the outermost one forgets the answers.
struct FileCheckScope {
    FileCheckScope();
    ~FileCheckScope();
    FileCheckScope(const FileCheckScope&) = delete;
    FileCheckScope& operator=(const FileCheckScope&) = delete;

private:
    bool owner = false;
};

struct FileResolver {
    struct Entry {
        std::string path;                    // current path
        std::vector<std::string> locations;  // other absolute paths seen, at most kMaxFileLocations
        uint64_t hash = 0;                   // 0 = no content key
        uint64_t size = 0;                   // 0 = not recorded (any size passes)
        int32_t checkedEpoch = -1;           // -1 = never checked
        bool found = false;                  // result of the last check
    };

    // Everything below is guarded by mutex. The registry only grows.
    std::unordered_map<std::string, Entry> entries;
    std::unordered_map<std::string, std::string> aliases;  // id met in a document -> id of the same content
    std::unordered_map<uint64_t, std::vector<std::pair<uint64_t, std::string>>> contentIndex;  // hash -> (size, id)
    std::mutex mutex;
    int32_t epoch = 0;
    double lastEpochTime = 0.0;  // monotonic seconds when epoch last advanced by the clock

    FileResolver();
    FileResolver(const FileResolver&) = delete;
    FileResolver& operator=(const FileResolver&) = delete;

    // Id and content key of a file the user brings in. An unreadable file
    // gives an empty id and registers nothing.
    FileRef Acquire(const std::string& path);
    FileRef AcquireWithFingerprint(const std::string& path, uint64_t hash, uint64_t size);
    // Makes a reference read from a document known (empty ids are ignored).
    void RegisterKnown(const FileRef& ref);
    // Copies the entry (canonical id, current path, content key) into ref.
    bool Lookup(const std::string& id, FileRef& ref);
    // Where the file is now; empty when missing or never registered.
    std::string Resolve(const std::string& id);
    // As Resolve, but an id never seen is first entered with hint as its path.
    std::string ResolveWithHint(const std::string& id, const std::string& hint);

    // Relinking of missing files. Results of Relink and RelinkForce:
    enum RelinkResult { kRelinkDone = 0, kRelinkOtherContent = 1, kRelinkUnreadable = 2, kRelinkUnknownId = 3 };
    // Checks every entry again; the number that were missing at their last
    // check and are found now.
    int RelinkAll();
    // Points an entry at newPath when the content key agrees (or the entry
    // has none).
    int Relink(const std::string& id, const std::string& newPath);
    // Points an entry at newPath whatever it holds; forgets other locations.
    int RelinkForce(const std::string& id, const std::string& newPath);
    // Walks folder (never through folder links) for the files of missing
    // entries, by content key or, without one, by exact file name. accept, when
    // given, tests a lower-cased extension with its dot (".wav"). Returns the
    // number of entries healed. Safe on a background thread. The kernel's
    // pseudo-file systems (proc, sys, dev) are passed over; a raised cancel
    // stops the walk and keeps what was healed so far.
    int RelinkFolder(const std::string& folder, bool (*accept)(const std::string& ext) = nullptr,
                     const std::atomic<bool>* cancel = nullptr);

    // The existence test of every check: absolute, a regular file, and of
    // the given size unless size is 0.
    static bool LocationValid(const std::string& path, uint64_t size);
    static bool IsLocation(const std::string& path);

    // With mutex held.
    std::string CanonicalIdLocked(const std::string& id) const;
    void NoteLocationLocked(Entry& entry, const std::string& path);
    std::string FindByContentLocked(uint64_t hash, uint64_t size) const;
    std::string ResolveEntryLocked(Entry& entry);
    std::string ApplyVerdictLocked(Entry& entry, int verdict);
    void AdvanceEpochByClockLocked();
    std::string MintUnusedIdLocked() const;
};

// The one registry of the process, made on first use.
FileResolver& GetFileResolver();
