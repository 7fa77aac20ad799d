/*
 * Keeps analysis results on disk, one file per key, so that an unchanged source need not be
 * analysed again. MakeKey and MakeSourceKey pack the source's path, size, time and settings into a
 * byte string whose two hashes name the file. Store and StoreSource serialise a record and hand it
 * to StoreBlob; Load and LoadSource go back through LoadBlob and Reader. Anything unreadable or
 * mismatched counts as a miss, and Prune, run from within StoreBlob, holds the folder to a byte
 * budget.
 */
#include "audio/cache/AnalysisCache.h"

#include "platform/Files.h"
#include "platform/Seams.h"
#include "platform/UserDirs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace AnalysisCache {

namespace {

constexpr char kMagic[4] = {'T', 'W', 'A', 'N'};
constexpr size_t kHeader = 32;
// Upper bounds for element counts read from a file, tested before the list is allocated.
constexpr uint32_t kMaxMeasures = 4194304;
constexpr uint32_t kMaxSpectrum = 16777216;
constexpr uint32_t kMaxBands = 64;

void PutBytes(std::string& s, const void* p, size_t n) { s.append((const char*)p, n); }
void PutU32(std::string& s, uint32_t v) { PutBytes(s, &v, 4); } // little-endian hosts only
void PutI32(std::string& s, int32_t v) { PutBytes(s, &v, 4); }
void PutU64(std::string& s, uint64_t v) { PutBytes(s, &v, 8); }
void PutF32(std::string& s, float v) { PutBytes(s, &v, 4); }

// Writes a 32-bit count and then the raw elements, so T must be trivially copyable.
template <class T>
void PutList(std::string& s, const std::vector<T>& v)
{
    PutU32(s, (uint32_t)v.size());
    if (!v.empty())
        PutBytes(s, v.data(), v.size() * sizeof(T));
}

// Checks the count against the bytes left before resizing, so a damaged count cannot cause a huge
// allocation: 1,000 floats need 4,000 bytes and fail with 3,996 left. The product is taken in 64
// bits so it cannot wrap.
template <class T>
bool GetList(Reader& r, uint32_t maxCount, std::vector<T>& out)
{
    const uint32_t n = r.U32();
    if (!r.ok || n > maxCount || (uint64_t)n * sizeof(T) > r.b.size() - r.pos) {
        r.ok = false;
        return false;
    }
    out.resize(n);
    return r.Bytes(out.data(), (size_t)n * sizeof(T));
}

bool DefaultFreeSpace(const std::string& dir, uint64_t& bytes)
{
    struct statvfs st;
    if (statvfs(dir.c_str(), &st) != 0)
        return false;
    bytes = (uint64_t)st.f_bavail * (uint64_t)st.f_frsize;
    return true;
}

// Guards s_sinceCheck and is also held while StoreBlob prunes, so stores do not prune at the same
// time.
std::mutex s_storeMutex;
int32_t s_sinceCheck = 0;
std::atomic<uint64_t> s_seq{0};

// Offsets are magic 0, version 4, hashes 8 and 16, text size 24 and blob size 28, which makes
// kHeader's 32 bytes. LoadBlob reads the same offsets, so both must change together.
void Header(std::string& out, const Key& key, uint32_t blobSize)
{
    PutBytes(out, kMagic, 4);
    PutU32(out, kVersion);
    PutU64(out, key.hash1);
    PutU64(out, key.hash2);
    PutU32(out, (uint32_t)key.text.size());
    PutU32(out, blobSize);
}

} // namespace

// Replaceable at run time; StoreBlob treats a null pointer as no free space.
bool (*g_freeSpace)(const std::string& dir, uint64_t& bytes) = &DefaultFreeSpace;

// Makes the next store check the free space again.
void ResetStoreCounter()
{
    std::lock_guard<std::mutex> lock(s_storeMutex);
    s_sinceCheck = 0;
}

std::atomic<uint64_t>& Hits()
{
    static std::atomic<uint64_t> s_hits{0};
    return s_hits;
}

// [SECTION] keys

void Key::Hash()
{
    // Both hashes take the same steps from different starting values. They only name the file;
    // LoadBlob still compares the full text, so a collision is a miss and not a wrong result.
    uint64_t a = 0x14650fb0739d0383ull, b = 0x84222325cbf29ce4ull;
    for (unsigned char c : text) {
        a = (a ^ c) * 0x100000001b3ull;
        b = (b ^ c) * 0x100000001b3ull;
    }
    hash1 = a;
    hash2 = b;
}

// Each string is preceded by its length, so path "ab" with extra "c" cannot give the same bytes as
// path "a" with extra "bc".
std::string KeyHead(char kind, const std::string& path, uint64_t size, int64_t modTime, const std::string& extra)
{
    std::string s;
    PutU32(s, kVersion);
    s.push_back(kind);
    PutU32(s, (uint32_t)path.size());
    s += path;
    PutU64(s, size);
    PutBytes(s, &modTime, 8);
    PutU32(s, (uint32_t)extra.size());
    s += extra;
    return s;
}

bool MakeSourceKey(const std::string& path, uint64_t size, int64_t modTime, const std::string& extra,
                   int32_t frames, Key& key)
{
    // With neither size nor time, a changed source could not be told from the old one, so no key
    // is made.
    if (path.empty() || (size == 0 && modTime == 0))
        return false;
    key.text = KeyHead('S', path, size, modTime, extra);
    PutI32(key.text, frames);
    key.Hash();
    return true;
}

bool MakeKey(const std::string& path, uint64_t size, int64_t modTime, int32_t rate, bool stereo, bool fillLoop,
             int32_t total, int32_t analysed, const std::vector<CachedAudio::FillChunk>& chunks, Key& key,
             double ratio)
{
    if (path.empty() || (size == 0 && modTime == 0) || rate <= 0)
        return false;
    key.text = KeyHead('L', path, size, modTime, std::string());
    PutI32(key.text, rate);
    // Stereo adds 1 and fill loop adds 2, so both together give 3.
    key.text.push_back((char)((stereo ? 1 : 0) + (fillLoop ? 2 : 0)));
    PutI32(key.text, total);
    PutI32(key.text, analysed);
    PutU32(key.text, (uint32_t)chunks.size());
    for (const CachedAudio::FillChunk& c : chunks) {
        PutI32(key.text, c.s);
        PutI32(key.text, c.l);
        PutI32(key.text, c.x);
    }
    // Ratio 1 adds nothing, so a plan at normal speed has the same key whether or not the ratio is
    // passed.
    if (ratio != 1.0) {
        key.text.push_back('P');
        PutBytes(key.text, &ratio, 8);
    }
    key.Hash();
    return true;
}

std::string Dir()
{
    // Without HOME the folder name is empty, which makes stores and pruning do nothing and every
    // load a miss.
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return std::string();
    return UserDirs::CacheDir() + "/AnalysisCache";
}

std::string FileFor(const Key& key)
{
    const std::string dir = Dir();
    if (dir.empty())
        return dir;
    char name[48];
    std::snprintf(name, sizeof name, "%016llx%016llx.twan", (unsigned long long)key.hash1,
                  (unsigned long long)key.hash2);
    return dir + "/" + name;
}

// [SECTION] files

void StoreBlob(const Key& key, const std::string& blob)
{
    // Both sizes are written as 32-bit fields in the header.
    if (blob.size() > kMaxBlob || key.text.size() > 0xFFFFFFFFu)
        return;
    const std::string path = FileFor(key);
    if (path.empty())
        return;
    const std::string dir = Dir();
    Files::MakeDirs(dir);
    {
        // The first store and every 64th check the free space: a store is
        // skipped (and the next one checks again) while the volume is short.
        std::lock_guard<std::mutex> lock(s_storeMutex);
        const int32_t n = s_sinceCheck++;
        if (n % 64 == 0) {
            uint64_t avail = 0;
            if (!g_freeSpace || !g_freeSpace(dir, avail) || avail < kMinFreeBytes) {
                s_sinceCheck = 0;
                return;
            }
            // Pruning shares this check, so it runs on the first store and every 64th after it,
            // not on each one.
            Prune(kPruneBudget);
        }
    }
    std::string head;
    Header(head, key, (uint32_t)blob.size());
    char suffix[40];
    // The sequence number keeps two threads storing the same key from writing to one temporary
    // file. The .tmp ending is what Prune looks for when it clears leftovers.
    std::snprintf(suffix, sizeof suffix, ".%llu.tmp", (unsigned long long)s_seq.fetch_add(1));
    const std::string tmp = path + suffix;
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return;
    const bool written = std::fwrite(head.data(), 1, head.size(), f) == head.size() &&
                         std::fwrite(key.text.data(), 1, key.text.size(), f) == key.text.size() &&
                         std::fwrite(blob.data(), 1, blob.size(), f) == blob.size();
    // fclose flushes buffered data and can fail after every fwrite succeeded. It stands first in
    // the condition so that the file is closed even when a write failed.
    if (std::fclose(f) != 0 || !written) {
        std::remove(tmp.c_str());
        return;
    }
    // The temporary file is in the same folder, so the rename replaces the target in one step and
    // a reader finds the old file or the complete new one.
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        std::remove(tmp.c_str());
}

// Returns the blob only if the header, the key text and the full blob length all match. On false,
// blob may already be resized or partly filled.
bool LoadBlob(const Key& key, std::string& blob)
{
    const std::string path = FileFor(key);
    if (path.empty())
        return false;
    FILE* f = Files::OpenInput(path);
    if (!f)
        return false;
    bool ok = false;
    // Running out of memory is turned into a miss, and fclose below is still reached.
    try {
        unsigned char h[kHeader];
        if (std::fread(h, 1, kHeader, f) == kHeader) {
            uint32_t version, klen, blen;
            uint64_t h1, h2;
            std::memcpy(&version, h + 4, 4);
            std::memcpy(&h1, h + 8, 8);
            std::memcpy(&h2, h + 16, 8);
            std::memcpy(&klen, h + 24, 4);
            std::memcpy(&blen, h + 28, 4);
            // The text length is compared before the text is allocated, so the allocation is no
            // larger than the caller's own key.
            if (std::memcmp(h, kMagic, 4) == 0 && version == kVersion && h1 == key.hash1 && h2 == key.hash2 &&
                klen == key.text.size() && blen <= kMaxBlob) {
                std::string text(klen, '\0');
                if (std::fread(text.data(), 1, klen, f) == klen && text == key.text) {
                    blob.resize(blen);
                    ok = std::fread(blob.data(), 1, blen, f) == blen;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    std::fclose(f);
    if (!ok)
        return false;
    // Loading counts as use: pruning removes the least recently used first.
    utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
    return true;
}

// Deletes stale temporary files, then the records used longest ago until the total fits the
// budget.
void Prune(uint64_t budgetBytes)
{
    const std::string dir = Dir();
    if (dir.empty() || !Files::IsDirectory(dir))
        return;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    struct Rec {
        std::string path;
        uint64_t size;
        int64_t mtimeNs;
    };
    std::vector<Rec> recs;
    uint64_t total = 0;
    const double now = Seams::WallSeconds();
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        const std::string path = dir + "/" + name;
        struct stat st;
        // lstat does not follow symbolic links, so a link is skipped like a folder.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const int64_t mt = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
        const std::string ext = Files::ExtensionLower(name);
        if (ext == "tmp") {
            // A young temporary file may belong to a store still in progress, so only old ones go.
            if (now - (double)mt * 1e-9 > kStaleTempSeconds)
                std::remove(path.c_str());
        } else if (ext == "twan") {
            recs.push_back({path, (uint64_t)st.st_size, mt});
            total += (uint64_t)st.st_size;
        }
    }
    closedir(d);
    std::sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.mtimeNs < b.mtimeNs; });
    // Three files of 40 bytes under a budget of 100 total 120, so the oldest goes and 80 remain. A
    // file that cannot be removed stays in the total and the next one is tried.
    for (const Rec& r : recs) {
        if (total <= budgetBytes)
            break;
        if (std::remove(r.path.c_str()) == 0)
            total -= r.size;
    }
}

// [SECTION] records

bool Reader::Bytes(void* out, size_t n)
{
    // pos never exceeds b.size(), so the subtraction cannot wrap, whereas pos + n could. A failure
    // stays in ok and makes every later read fail.
    if (!ok || n > b.size() - pos) {
        ok = false;
        return false;
    }
    if (n)
        std::memcpy(out, b.data() + pos, n);
    pos += n;
    return true;
}

// Gives 0 after a failure, so callers can read several fields in a row and test ok once. I32 and
// F32 work the same way.
uint32_t Reader::U32()
{
    uint32_t v = 0;
    return Bytes(&v, 4) ? v : 0;
}

int32_t Reader::I32()
{
    int32_t v = 0;
    return Bytes(&v, 4) ? v : 0;
}

float Reader::F32()
{
    float v = 0.0f;
    return Bytes(&v, 4) ? v : 0.0f;
}

std::string Reader::GetStr(uint32_t maxLength)
{
    const uint32_t n = U32();
    if (!ok || n > maxLength || n > b.size() - pos) {
        ok = false;
        return std::string();
    }
    std::string s = b.substr(pos, n);
    pos += n;
    return s;
}

// Returns false only for unequal peak and level lists or a record that is too large. True means
// the record was passed to StoreBlob, which may still skip or fail the write without notice.
bool Store(const Key& key, const Analysis& a)
{
    if (a.finePeak.size() != a.fineMs.size() || a.overviewPeak.size() != a.overviewRms.size())
        return false;
    std::string s;
    // Load reads the fields in exactly this order. A change here needs the same change there and a
    // new kVersion, or existing files would be misread.
    PutList(s, a.finePeak);
    PutList(s, a.fineMs);
    PutList(s, a.overviewPeak);
    PutList(s, a.overviewRms);
    PutF32(s, a.loudness);
    PutF32(s, a.peak);
    PutList(s, a.measures);
    PutU32(s, (uint32_t)a.extra.size());
    s += a.extra;
    // The spectrum's hop goes in the 4-byte frames slot as its float bits,
    // so every hop comes back exactly.
    PutF32(s, a.spectrumHop);
    PutList(s, a.spectrumLevels);
    PutList(s, a.spectrumTonality);
    if (s.size() > kMaxBlob)
        return false;
    StoreBlob(key, s);
    return true;
}

// a and b are the fine and overview counts the caller expects; any other length is a miss. On
// false, out may be partly filled.
bool Load(const Key& key, size_t a, size_t b, Analysis& out)
{
    std::string blob;
    if (!LoadBlob(key, blob))
        return false;
    Reader r(blob);
    if (!GetList(r, kMaxBlob, out.finePeak) || out.finePeak.size() != a || !GetList(r, kMaxBlob, out.fineMs) ||
        out.fineMs.size() != a || !GetList(r, kMaxBlob, out.overviewPeak) || out.overviewPeak.size() != b ||
        !GetList(r, kMaxBlob, out.overviewRms) || out.overviewRms.size() != b)
        return false;
    out.loudness = r.F32();
    out.peak = r.F32();
    if (!GetList(r, kMaxMeasures, out.measures))
        return false;
    out.extra = r.GetStr(kMaxBlob);
    out.spectrumHop = r.F32();
    // Tests the scalars read above through r.ok, and AtEnd refuses a blob with bytes left over.
    if (!r.ok || !GetList(r, kMaxSpectrum, out.spectrumLevels) || !GetList(r, kMaxBands, out.spectrumTonality) ||
        !r.AtEnd())
        return false;
    Hits().fetch_add(1);
    return true;
}

bool StoreSource(const Key& key, const SourceWalk& w)
{
    // The same limit as in LoadSource, so a record that could not be read back is not written.
    if (w.features.size() >= kMaxFeatures)
        return false;
    std::string s;
    PutI32(s, w.regionStart);
    PutI32(s, w.regionEnd);
    s.push_back((char)(w.flag ? 1 : 0));
    PutI32(s, w.value0);
    PutI32(s, w.value1);
    PutU32(s, (uint32_t)w.features.size());
    for (const SourceWalk::Feature& f : w.features) {
        PutI32(s, f.start);
        PutF32(s, f.rms);
        PutF32(s, f.centroid);
        PutF32(s, f.highRatio);
        PutF32(s, f.zcr);
    }
    StoreBlob(key, s);
    return true;
}

bool LoadSource(const Key& key, SourceWalk& w)
{
    // Cleared first, so a miss does not leave values from an earlier walk.
    w = SourceWalk{};
    std::string blob;
    if (!LoadBlob(key, blob))
        return false;
    Reader r(blob);
    w.regionStart = r.I32();
    w.regionEnd = r.I32();
    uint8_t flag = 0;
    r.Bytes(&flag, 1);
    w.flag = flag;
    w.value0 = r.I32();
    w.value1 = r.I32();
    // The fixed head takes 4 + 4 + 1 + 4 + 4 + 4 = 21 bytes and each feature five 4-byte values,
    // so 3 features need exactly 81 bytes. Checking this before the resize ties n to the blob's
    // real size.
    const uint32_t n = r.U32();
    // A short head leaves the fields it did not reach at 0.
    if (!r.ok || n >= kMaxFeatures || blob.size() != 21 + 20 * (size_t)n)
        return false;
    w.features.resize(n);
    for (SourceWalk::Feature& f : w.features) {
        f.start = r.I32();
        f.rms = r.F32();
        f.centroid = r.F32();
        f.highRatio = r.F32();
        f.zcr = r.F32();
    }
    if (!r.AtEnd())
        return false;
    Hits().fetch_add(1);
    return true;
}

} // namespace AnalysisCache
