#pragma once
// Finished fingerprints kept one file a movie (".twfp") in the user's cache
// folder, found again by the movie's path, size and modification time, fully
// checked before use, and trimmed oldest-read first past 4 GiB. A private
// store: any file that fails a check is a miss and is later replaced. No state
// in memory and no locks: every file is written under a temporary name and
// renamed into place.
#include "conform/PictureFingerprint.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace PictureConform::io {

void PutU16(std::vector<uint8_t>& out, uint32_t v);
void PutU32(std::vector<uint8_t>& out, uint32_t v);
void PutU64(std::vector<uint8_t>& out, uint64_t v);
// A text: its length as 32 bits, then its bytes.
void PutS(std::vector<uint8_t>& out, const std::string& s);

// Little-endian reads that never pass the end: a read that would sets `ok`
// false and yields 0 or empty text, and so does every read after it.
struct Rd {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    bool ok = true;

    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    uint64_t U64();
    int64_t I64() { return (int64_t)U64(); }
    // A text of at most maxBytes; a longer one fails the reader.
    std::string S(uint32_t maxBytes = 1u << 20);
    // The next n bytes, or null (and ok false) when they are not all there.
    const uint8_t* Bytes(size_t n);
};

} // namespace PictureConform::io

namespace PictureFingerprint {

struct FileKey {
    std::string path;  // absolute, weakly canonical, UTF-8
    int64_t size = 0;
    int64_t mtime = 0; // last write, ns since 1970-01-01 UTC
};

inline constexpr uint16_t kCacheVersion = 1;
inline constexpr uint32_t kCacheBlockFrames = 1024;
inline constexpr uint32_t kCacheRecordBytes = 1 + PictureConform::kThumbBytes; // filled, thumbnail
inline constexpr uint32_t kCacheMaxFrames = 50000000;
inline constexpr uint32_t kCacheMaxText = 1u << 20;
inline constexpr int64_t kCacheCapBytes = 4294967296LL;

// False when the file's size or modification time can't be read (or it is
// not a regular file).
bool KeyOf(const std::string& path, FileKey& key);
// The cache folder, empty when there is none (neither XDG_CACHE_HOME nor HOME set).
std::filesystem::path Dir();
// The cache file of a key; empty when there is no cache folder.
std::filesystem::path CacheFile(const FileKey& key);
// True with `out` filled when a valid cache file for the movie exists.
bool Cached(const std::string& path, PictureConform::Fingerprint& out);
// Writes the movie's cache file and trims the folder; failures are silent.
void Store(const std::string& path, const PictureConform::Fingerprint& fp);
// Deletes the least recently read cache files while the folder holds more
// than the cap.
void Trim();

// The file's bytes (each block coded with zlib when `zlibBlocks`); empty when
// zlib fails.
std::vector<uint8_t> EncodeCacheFile(const PictureConform::Fingerprint& fp, bool zlibBlocks = true);
// Reads a cache file's bytes into out; when key is given, its size and time
// must match the stored ones. False on any fault.
bool DecodeCacheFile(const uint8_t* data, size_t size, const FileKey* key, PictureConform::Fingerprint& out);

// Tests lower the trim cap.
extern std::atomic<int64_t> g_fingerprintCacheCap;

} // namespace PictureFingerprint
