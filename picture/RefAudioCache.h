#pragma once
// The per-user disk cache of decoded reference audio: one ".twpcm" file per
// movie file as it is on disk (path, size, modification time), stereo 16-bit
// samples behind a 44-byte "TWRA" header. Best effort throughout: a failed
// read means the movie is decoded again, a failed write that nothing is kept.
// Runs on the reference-audio loader only (one load at a time, no locking).
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace RefAudioCache {

struct Key {
    std::string path; // the movie path exactly as given
    uint64_t size = 0;
    int64_t mtime = 0; // nanoseconds since 1970
};

inline constexpr uint32_t kHeaderBytes = 44;
inline constexpr int32_t kRate = 48000;        // the only rate the loader writes
inline constexpr int64_t kMaxSeconds = 3660;   // frames above rate x this are refused
inline constexpr uint64_t kFreeMargin = 4ull << 30; // left free on the disk after a write
inline constexpr size_t kReadChunk = 4194304;   // sample values per read (8 MiB)

// False for an empty path or a file whose size and time cannot be read.
bool MakeKey(const char* path, Key& out);
// $XDG_CACHE_HOME/tarnwell/RefAudioCache (HOME/.cache/... by default); empty
// when neither HOME nor XDG_CACHE_HOME is set, and then nothing is done.
std::string Dir();
// "%016llx.twpcm" of the key's FNV-1a hash inside Dir(); empty without Dir().
std::string FileName(const Key& key);
std::string FileFor(const Key& key);

// Reads the track stored for key. The header is checked against the key and
// against the file's size before anything is allocated. cancel (read before
// each 8 MiB chunk) and progress (0..1) may be null. On failure samples is
// empty with its memory released.
bool Read(const Key& key, std::vector<int16_t>& samples, int32_t& rate, bool& capped,
          const std::atomic<bool>* cancel = nullptr, std::atomic<float>* progress = nullptr);
// Stores a track under a temporary name and renames it into place, after
// pruning the folder so it stays within the limit with the new file. Nothing
// is written for a file above the limit or with less than its size plus 4 GiB
// free on the disk.
void Write(const Key& key, const int16_t* samples, int64_t frames, int32_t rate, bool capped);
// Deletes ".tmp" files, then the oldest ".twpcm" files until those left total
// at most maxBytes. Other files are neither counted nor touched.
void Prune(uint64_t maxBytes);

// Tests: the largest file and folder total (2^31 bytes), and the free-space
// query (false when it fails; null asks statvfs).
extern uint64_t g_limitBytes;
extern bool (*g_freeSpaceSeam)(const std::string& dir, uint64_t* bytes);

} // namespace RefAudioCache
