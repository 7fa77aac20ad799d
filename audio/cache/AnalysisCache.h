#pragma once
// The on-disk analysis cache: analyses that take a full pass over a long
// source (overviews, envelopes, levels, spectra, the fill walk's region and
// features) kept between sessions, one ".twan" file per analysis named by a
// 128-bit hash of its key, in the per-user cache folder. Only an
// accelerator: every failure reads as a miss, writes go through a temporary
// file and a rename so readers see the old file or the new one, never half
// of one, and the folder is pruned to a byte budget.
#include "audio/cache/CachedAudio.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace AnalysisCache {

constexpr uint32_t kVersion = 4;
constexpr uint32_t kMaxBlob = 33554432;    // 32 MiB; also the longest stored text
constexpr uint64_t kMinFreeBytes = 1ull << 30; // stores are skipped below 1 GiB free
constexpr uint64_t kPruneBudget = 234881024;   // 224 MiB
constexpr double kStaleTempSeconds = 60.0;

// The full key text and its two hashes.
struct Key {
    std::string text;
    uint64_t hash1 = 0, hash2 = 0;
    // Hashes `text` (call after completing it).
    void Hash();
};

// The version, kind ('L' streamed-block analyses, 'S' source walks), path,
// stamp and extra text that begin every key.
std::string KeyHead(char kind, const std::string& path, uint64_t size, int64_t modTime, const std::string& extra);
// A source-walk key; false (no key) for an empty path or an unstamped file.
bool MakeSourceKey(const std::string& path, uint64_t size, int64_t modTime, const std::string& extra,
                   int32_t frames, Key& key);

// A streamed plan's analysis key ('L'): the source, rate, channel and loop
// flags, frame counts, every chunk and, unless it is exactly 1, the varispeed
// ratio. False (no key) for an empty path, an unstamped file or rate <= 0.
bool MakeKey(const std::string& path, uint64_t size, int64_t modTime, int32_t rate, bool stereo, bool fillLoop,
             int32_t total, int32_t analysed, const std::vector<CachedAudio::FillChunk>& chunks, Key& key,
             double ratio);

// The cache folder, or empty when there is no home folder (the cache is off).
std::string Dir();
std::string FileFor(const Key& key);

void StoreBlob(const Key& key, const std::string& blob);
bool LoadBlob(const Key& key, std::string& blob);

// The record of a streamed block's analysis.
struct Analysis {
    std::vector<float> finePeak; // largest |sample| per 256 frames
    std::vector<float> fineMs;   // mean square per 256 frames
    std::vector<float> overviewPeak;
    std::vector<float> overviewRms;
    float loudness = 0.0f;
    float peak = 0.0f;
    std::vector<double> measures; // gating-block loudness values of a resumable analysis
    std::string extra;            // its resume points
    // Masking-reduction spectrum in its compact form: hop in seconds (0 =
    // none), levels in hundredths of a dB (31 per frame, frame by frame) and
    // tonality in hundredths (exactly 31 when present).
    float spectrumHop = 0.0f;
    std::vector<int16_t> spectrumLevels;
    std::vector<int16_t> spectrumTonality;
};
// Store writes nothing unless each envelope pair has one length. Load wants
// `a` fine values and `b` overview values; anything else is a miss.
bool Store(const Key& key, const Analysis& a);
bool Load(const Key& key, size_t a, size_t b, Analysis& out);

// The paged fill walk's region and tile features of one source.
struct SourceWalk {
    struct Feature { // 20 bytes on disk
        int32_t start = 0;
        float rms = 0.0f, centroid = 0.0f, highRatio = 0.0f, zcr = 0.0f;
    };
    int32_t regionStart = 0, regionEnd = 0;
    uint8_t flag = 0;
    int32_t value0 = 0, value1 = 0;
    std::vector<Feature> features;
};
constexpr uint32_t kMaxFeatures = 1677722; // exclusive
bool StoreSource(const Key& key, const SourceWalk& walk);
bool LoadSource(const Key& key, SourceWalk& walk);

// Removes ".tmp" files older than a minute and the least recently used
// ".twan" files until the folder holds at most `budgetBytes`.
void Prune(uint64_t budgetBytes);

// Successful Loads in this process.
std::atomic<uint64_t>& Hits();

// Little-endian cursor over a loaded blob; once a read fails every later one
// fails too.
struct Reader {
    const std::string& b;
    size_t pos = 0;
    bool ok = true;
    explicit Reader(const std::string& blob) : b(blob) {}
    Reader(std::string&&) = delete; // the cursor keeps a reference
    bool Bytes(void* out, size_t n);
    uint32_t U32();
    int32_t I32();
    float F32();
    std::string GetStr(uint32_t maxLength);
    bool AtEnd() const { return ok && pos == b.size(); }
};

// Tests: the free-space query (bytes available on the folder's volume; false
// when it cannot be read) and the store counter.
extern bool (*g_freeSpace)(const std::string& dir, uint64_t& bytes);
void ResetStoreCounter();

} // namespace AnalysisCache
