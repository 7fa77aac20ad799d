#include "casting/Candidates.h"

#include "casting/CastMath.h"
#include "casting/PoolRanges.h"
#include "casting/ScoreFile.h"
#include "library/AudioFileInfo.h"
#include "library/LibraryState.h"
#include "library/MultiMonoAssembly.h"
#include "model/Engine.h"
#include "platform/FloatOrder.h"
#include "platform/Seams.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace CandidateSearch {
bool g_scoreEveryFile = false;
}


bool CandidateBefore(const FileCandidate& a, const FileCandidate& b)
{
    return Num::GreaterNanFirst(a.score, b.score);
}

// A key whose ascending order is candidate order: scores descending, NaN
// first, -0 equal to +0.
static uint32_t CandidateKey(float score)
{
    if (std::isnan(score))
        return 0;
    if (score == 0.0f)
        score = 0.0f;
    uint32_t bits;
    std::memcpy(&bits, &score, sizeof(bits));
    const uint32_t ascending = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
    return ~ascending; // never 0: that would be a NaN's bits
}

void SortCandidates(std::vector<FileCandidate>& list)
{
    const size_t n = list.size();
    if (n < 512 || n > 0xFFFFFFFFu) {
        std::stable_sort(list.begin(), list.end(), CandidateBefore);
        return;
    }
    // Whole pools reach this sort on every layer of a cast: a radix sort of
    // (key, position) pairs gives the comparison sort's order, equal scores
    // in their first order, in linear time.
    thread_local std::vector<uint64_t> s_a, s_b;
    thread_local std::vector<FileCandidate> s_out;
    s_a.resize(n);
    s_b.resize(n);
    // The counts of all four digits in the pass that makes the keys: a digit
    // pass then only moves the keys.
    uint32_t count[4][257] = {};
    for (size_t i = 0; i < n; i++) {
        const uint32_t key = CandidateKey(list[i].score);
        s_a[i] = ((uint64_t)key << 32) | (uint64_t)i;
        count[0][(key & 0xFFu) + 1]++;
        count[1][((key >> 8) & 0xFFu) + 1]++;
        count[2][((key >> 16) & 0xFFu) + 1]++;
        count[3][(key >> 24) + 1]++;
    }
    for (int digit = 0; digit < 4; digit++) {
        const int shift = 32 + 8 * digit;
        uint32_t* c = count[digit];
        if (c[((s_a[0] >> shift) & 0xFFu) + 1] == n)
            continue; // every key shares this digit
        for (int d = 0; d < 256; d++)
            c[d + 1] += c[d];
        for (uint64_t v : s_a)
            s_b[c[(v >> shift) & 0xFFu]++] = v;
        s_a.swap(s_b);
    }
    s_out.resize(n);
    for (size_t i = 0; i < n; i++)
        s_out[i] = list[(uint32_t)s_a[i]];
    list.swap(s_out);
}

constexpr size_t kPrefetchAhead = 8;

// The largest pool whose columns a pass keeps (about 120 bytes a file, on
// top of the records' copies): beyond it the searches without words score
// from the copies.
constexpr size_t kWholeColumnsMaxFiles = 1u << 19;

static void PrefetchAnalysis(const AudioFileInfo* f)
{
    const char* p = (const char*)f + offsetof(AudioFileInfo, duration);
    const char* end = (const char*)f + sizeof(AudioFileInfo);
    for (; p < end; p += 64)
        __builtin_prefetch(p);
}

namespace {

struct KeptTerms {
    uint32_t stamp = 0; // of the kept weight they were found for
    WeightTerms terms;
};

struct FieldCacheLibrary {
    const AudioFileInfo* base = nullptr;
    size_t count = 0;
    // Each record's copy, 96 bytes on a 32-byte boundary: reading one
    // touches two cache lines.
    struct alignas(32) Copy {
        ScoreFields fields;
    };
    std::vector<Copy> copies;
    // One bit a record: its copy was made in this scope. A few kilobytes,
    // so asking costs no wait on memory, unlike a mark in the copy.
    std::vector<uint64_t> fresh;
    bool Fresh(size_t r) const { return (fresh[r >> 6] >> (r & 63)) & 1u; }
    std::vector<uint32_t> factorEpoch; // of the scope that found each usage factor
    std::vector<float> factor;
    // Per kept weight (FieldCache::kept), each record's terms and the stamp
    // of the weight they were found for; allocated when first used (24 bytes
    // a record each).
    std::vector<KeptTerms> terms[8];
};

// A wanted weight whose terms are kept: the searches of one event, and of
// events with the same weight, ask for the same weight again (about a third
// of the terms a film-scale pass needs are found kept).
struct KeptWeight {
    uint64_t key = 0;
    uint32_t stamp = 0; // 0: unused
    uint64_t used = 0;
};

// A few bytes of a path folded into 16 bits: the end of a path tells most
// files of a library apart, and reading them costs less than hashing it.
static uint32_t PathPrint(const std::string& path)
{
    const size_t n = path.size();
    uint64_t a = 0, b = 0;
    if (n >= 16) {
        std::memcpy(&a, path.data() + n - 16, 8);
        std::memcpy(&b, path.data() + n - 8, 8);
    } else {
        char buf[16] = {};
        std::memcpy(buf, path.data(), n);
        std::memcpy(&a, buf, 8);
        std::memcpy(&b, buf + 8, 8);
    }
    uint64_t h = a * 0x9e3779b97f4a7c15ull ^ b * 0xc2b2ae3d27d4eb4full ^ (uint64_t)n * 0x165667b19e3779f9ull;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    return (uint32_t)(h >> 48);
}

// Files with their score values in columns, in order: the matches of an
// engine's mask (its live list), or a whole pool. An event's searches score
// the same few thousand files several times over, and reading their values
// side by side costs far less than gathering each file's copy again.
struct LiveColumns {
    uint64_t stamp = 0; // the engine's kwLiveStamp they were made for, or the pool's hash
    uint32_t epoch = 0; // of the scope that made them
    bool usable = false; // every file had a copy
    size_t n = 0;
    size_t stride = 0; // n rounded up to a whole number of lanes
    std::vector<float> cols; // in blocks of eight files (ScoreColumnAt)
    std::vector<float> kv;   // keyword values
    std::vector<float> raw;  // a search's scores
    std::vector<float> factor; // kept usage factors, negative for none yet
    std::vector<const AudioFileInfo*> file;
    std::vector<uint32_t> silent; // the places of silent files
    // The terms of the last search over them (ScoreColumnsFor's kept): the
    // searches of one weight in a row find them here.
    std::vector<float> terms;
    std::vector<uint8_t> termsOut;
    uint64_t termsKey = 0;
    bool termsKnown = false;
    // Scores the columns for q into raw, with the terms kept for the next
    // search.
    void Score(const ScoreQuery& q, const float* kwValue)
    {
        const uint64_t key = ScoreTermsKey(q);
        ScoreColumnsFor(q, cols.data(), kwValue, stride, raw.data(), terms.data(), termsOut.data(),
                        termsKnown && termsKey == key);
        termsKey = key;
        termsKnown = true;
    }
};

struct FieldCache {
    int depth = 0;
    uint32_t epoch = 0;
    size_t last = 0; // the library of the last lookup
    std::vector<FieldCacheLibrary> libs;
    // The engine whose usage counts and recast avoidance the kept factors
    // follow; both stand still while a cast runs (counted after it).
    const Engine* factorOwner = nullptr;
    // The prints of the owner's usage and recast-avoidance paths, one bit
    // each, made once a scope: a file whose print is not there has neither
    // (most of a search's files), so its path is never hashed.
    uint32_t printsEpoch = 0;
    std::vector<uint64_t> prints;
    // The calibration the copies were folded with; searches made with
    // another score from the records.
    std::shared_ptr<const CharCalibration> calib;
    KeptWeight kept[8];
    uint32_t nextStamp = 0;
    uint64_t searches = 0;
    LiveColumns live;
    LiveColumns whole; // stamp: the pool's hash
    const void* wholePool = nullptr;
    size_t wholeCount = 0;

    // The column of the kept terms for q's weight, taking over the least
    // recently used one for a new weight.
    int TermsColumn(const ScoreQuery& q)
    {
        const uint64_t key = ScoreTermsKey(q);
        searches++;
        int slot = 0;
        for (int c = 0; c < 8; c++) {
            if (kept[c].stamp != 0 && kept[c].key == key) {
                kept[c].used = searches;
                return c;
            }
            if (kept[c].used < kept[slot].used)
                slot = c;
        }
        if (++nextStamp == 0) { // wrapped: no kept term may look current
            for (FieldCacheLibrary& l : libs)
                for (std::vector<KeptTerms>& column : l.terms)
                    for (KeptTerms& t : column)
                        t.stamp = 0;
            nextStamp = 1;
        }
        kept[slot] = {key, nextStamp, searches};
        for (FieldCacheLibrary& l : libs)
            if (l.terms[slot].size() != l.count)
                l.terms[slot].assign(l.count, KeptTerms());
        return slot;
    }
    // f's slot of kept terms in column col; current when its stamp is the
    // column's (KeptStamp).
    KeptTerms* TermsSlot(const AudioFileInfo* f, int col)
    {
        FieldCacheLibrary* l = LibraryOf(f); // found by the copy's lookup
        return &l->terms[col][(size_t)(f - l->base)];
    }
    uint32_t KeptStamp(int col) const { return kept[col].stamp; }

    // The kept usage factor of f for engine e, null when there is none to
    // keep (f outside the scope's libraries, or another engine's search).
    float* FactorSlot(const AudioFileInfo* f, const Engine* e, bool& fresh)
    {
        if (factorOwner != e)
            return nullptr;
        FieldCacheLibrary* l = LibraryOf(f);
        if (!l)
            return nullptr;
        const size_t r = (size_t)(f - l->base);
        fresh = l->factorEpoch[r] != epoch;
        l->factorEpoch[r] = epoch;
        return &l->factor[r];
    }

    // False when f's path is surely in neither of e's usage counts and
    // recast avoidance; e the factors' owner.
    bool MayHaveUsage(const AudioFileInfo& f, const Engine& e)
    {
        if (printsEpoch != epoch) {
            prints.assign(1024, 0);
            for (const auto& u : e.usageTable) {
                const uint32_t p = PathPrint(u.first);
                prints[p >> 6] |= 1ull << (p & 63);
            }
            for (const std::string& path : e.recastAvoid) {
                const uint32_t p = PathPrint(path);
                prints[p >> 6] |= 1ull << (p & 63);
            }
            printsEpoch = epoch;
        }
        const uint32_t p = PathPrint(f.path);
        return (prints[p >> 6] >> (p & 63)) & 1u;
    }

    FieldCacheLibrary* LibraryOf(const AudioFileInfo* f)
    {
        if (last < libs.size() && f >= libs[last].base && f < libs[last].base + libs[last].count)
            return &libs[last];
        for (size_t k = 0; k < libs.size(); k++)
            if (f >= libs[k].base && f < libs[k].base + libs[k].count) {
                last = k;
                return &libs[k];
            }
        return nullptr;
    }
    // The copy of f's values, made now when this scope has none; null when f
    // belongs to no library of the scope.
    const ScoreFields* Get(const AudioFileInfo* f)
    {
        FieldCacheLibrary* l = LibraryOf(f);
        if (!l)
            return nullptr;
        const size_t r = (size_t)(f - l->base);
        FieldCacheLibrary::Copy& c = l->copies[r];
        if (!l->Fresh(r)) {
            c.fields = ScoreFieldsOf(*f, *calib);
            l->fresh[r >> 6] |= 1ull << (r & 63);
        }
        return &c.fields;
    }
    // Fetches what scoring f will read: its copy and its kept terms in
    // column col (none when negative). The record too with withRecord when
    // this scope has no copy of it yet (the copy is then written); else a
    // cast copies each only once.
    void PrefetchCopy(const AudioFileInfo* f, int col, bool withRecord = false)
    {
        FieldCacheLibrary* l = LibraryOf(f);
        if (!l)
            return;
        const size_t r = (size_t)(f - l->base);
        const char* p = (const char*)&l->copies[r];
        __builtin_prefetch(p);
        __builtin_prefetch(p + sizeof(FieldCacheLibrary::Copy) - 1);
        if (col >= 0)
            __builtin_prefetch(&l->terms[col][r]);
        if (withRecord && !l->Fresh(r))
            PrefetchAnalysis(f);
    }
    // The columns of e's live list at over pool (kv its mask), made now when
    // the ones kept are for another list or scope; null when a file of the
    // list belongs to no library of the scope.
    LiveColumns* LiveFor(const Engine& e, const std::vector<const AudioFileInfo*>& pool,
                         const std::vector<uint32_t>& at, const float* kv)
    {
        LiveColumns& L = live;
        if (L.epoch == epoch && L.stamp == e.kwLiveStamp)
            return L.usable ? &L : nullptr;
        L.epoch = epoch;
        L.stamp = e.kwLiveStamp;
        L.usable = MakeColumns(L, pool, at.data(), at.size(), kv);
        return L.usable ? &L : nullptr;
    }
    // The columns of a whole pool, in pool order, for the searches without
    // words to match (every file scored): only for the pool e's pass vouches
    // for, kept while it stands.
    LiveColumns* WholeFor(const Engine& e, const std::vector<const AudioFileInfo*>& pool)
    {
        if (e.castPoolData == nullptr || e.castPoolData != (const void*)pool.data() || e.castPoolCount != pool.size() ||
            pool.size() > kWholeColumnsMaxFiles)
            return nullptr;
        LiveColumns& W = whole;
        // Another vector with the same files (the pools of buses that draw
        // on the same libraries) takes the same columns.
        if (W.epoch == epoch && wholeCount == pool.size() && W.stamp == e.castPoolHash &&
            (wholePool == pool.data() ||
             (W.usable && std::memcmp(W.file.data(), pool.data(), pool.size() * sizeof(pool[0])) == 0))) {
            wholePool = pool.data();
            return W.usable ? &W : nullptr;
        }
        W.epoch = epoch;
        W.stamp = e.castPoolHash;
        wholePool = pool.data();
        wholeCount = pool.size();
        W.usable = MakeColumns(W, pool, nullptr, pool.size(), nullptr);
        return W.usable ? &W : nullptr;
    }
    // The columns of pool[at[k]] for k < n (pool[k] without at), with their
    // keyword values kv[at[k]] (0 without kv); false when a file belongs to
    // no library of the scope.
    bool MakeColumns(LiveColumns& L, const std::vector<const AudioFileInfo*>& pool, const uint32_t* at, size_t n,
                     const float* kv)
    {
        const size_t stride = (n + 7) & ~(size_t)7;
        // Grown, never shrunk: a shorter list leaves the rest unread.
        if (L.cols.size() < (size_t)ScoreColumn::Count * stride)
            L.cols.resize((size_t)ScoreColumn::Count * stride);
        if (L.kv.size() < stride) {
            L.kv.resize(stride);
            L.raw.resize(stride);
            L.factor.resize(stride);
            L.file.resize(stride);
            L.terms.resize(4 * stride);
            L.termsOut.resize(stride + 8); // read eight bytes at a time
        }
        L.termsKnown = false;
        std::fill(L.factor.begin(), L.factor.begin() + (ptrdiff_t)n, -1.0f);
        L.silent.clear();
        float* cols = L.cols.data();
        const ScoreFields* batch[8];
        auto place = [at](size_t k) { return at ? (size_t)at[k] : k; };
        for (size_t k = 0; k < n; k++) {
            if (k + 4 * kPrefetchAhead < n)
                __builtin_prefetch(&pool[place(k + 4 * kPrefetchAhead)]);
            if (k + 2 * kPrefetchAhead < n)
                PrefetchCopy(pool[place(k + 2 * kPrefetchAhead)], -1, true);
            const AudioFileInfo* f = pool[place(k)];
            const ScoreFields* sf = Get(f);
            if (!sf)
                return false;
            batch[k & 7] = sf;
            if ((k & 7) == 7)
                ScoreColumnsPut8(cols, k - 7, batch);
            L.kv[k] = kv ? kv[place(k)] : 0.0f;
            L.file[k] = f;
            if (sf->silent)
                L.silent.push_back((uint32_t)k);
        }
        for (size_t k = n & ~(size_t)7; k < n; k++)
            ScoreColumnsPut(cols, k, *batch[k & 7]);
        // Spare lanes repeat the first file; their scores are not used.
        for (size_t k = n; k < stride; k++) {
            for (int c = 0; c < ScoreColumn::Count; c++)
                cols[ScoreColumnAt(k, c)] = cols[ScoreColumnAt(0, c)];
            L.kv[k] = L.kv[0];
        }
        L.n = n;
        L.stride = stride;
        return true;
    }
    // Fetches f's analysis values when this scope has no copy of them yet (a
    // recast's searches copy most records they score): its mark was fetched
    // by PrefetchCopy a few files earlier.
    void PrefetchRecordIfStale(const AudioFileInfo* f)
    {
        FieldCacheLibrary* l = LibraryOf(f);
        if (l && !l->Fresh((size_t)(f - l->base)))
            PrefetchAnalysis(f);
    }
};

// Makes each engine's kwLiveStamp unique.
std::atomic<uint64_t> g_kwLiveStamps{0};

thread_local FieldCache s_fieldCache;

// Up to eight files of a search waiting to be worked on in lanes.
struct LaneBatch {
    size_t at[8];                   // pool positions
    const ScoreFields* copy[8];
    const WeightTerms* terms[8];    // when found
    KeptTerms* slot[8];             // where their terms are kept
    int count = 0;
    // True when eight wait.
    bool Add(size_t i, const ScoreFields* sf, const WeightTerms* t)
    {
        at[count] = i;
        copy[count] = sf;
        terms[count] = t;
        return ++count == 8;
    }
    // Spare lanes repeat the first file; their results are not used.
    void Pad()
    {
        for (int l = count; l < 8; l++) {
            copy[l] = copy[0];
            terms[l] = terms[0];
        }
    }
};

} // namespace

namespace ScoreFieldCache {

Scope::Scope(const LibraryState& lib, const Engine* caster)
{
    FieldCache& c = s_fieldCache;
    if (c.depth++ > 0)
        return;
    if (++c.epoch == 0) { // wrapped: no kept factor may look current
        for (FieldCacheLibrary& l : c.libs)
            std::fill(l.factorEpoch.begin(), l.factorEpoch.end(), 0u);
        c.printsEpoch = 0;
        c.epoch = 1;
    }
    c.libs.resize(lib.libraries.size());
    for (size_t k = 0; k < lib.libraries.size(); k++) {
        const std::vector<AudioFileInfo>& files = lib.libraries[k].files;
        FieldCacheLibrary& l = c.libs[k];
        l.base = files.empty() ? nullptr : files.data();
        l.count = files.size();
        if (l.copies.size() != files.size()) {
            l.copies.assign(files.size(), FieldCacheLibrary::Copy());
            l.factorEpoch.assign(files.size(), 0u);
            l.factor.resize(files.size());
        }
        l.fresh.assign((files.size() + 63) / 64, 0); // no copy is current
    }
    c.last = 0;
    for (KeptWeight& w : c.kept) // the records may have changed since
        w = KeptWeight();
    c.factorOwner = caster;
    c.calib = g_charCalib.Load();
}

Scope::~Scope()
{
    if (--s_fieldCache.depth == 0)
        s_fieldCache.calib.reset();
}

} // namespace ScoreFieldCache

// The ban lists as they stand when a search starts, so a ban made on the UI
// thread meanwhile neither tears the lists nor stalls the search per file.
struct BanSnapshot {
    std::vector<std::string> paths, ids;
    std::unordered_set<std::string_view> pathSet, idSet;

    explicit BanSnapshot(const Engine& e)
    {
        {
            std::lock_guard<std::mutex> lock(e.banMutex);
            paths = e.bannedFiles;
            ids = e.bannedFileIds;
        }
        pathSet.insert(paths.begin(), paths.end());
        for (const std::string& id : ids)
            if (!id.empty())
                idSet.insert(id);
    }
    bool Empty() const { return pathSet.empty() && idSet.empty(); }
    bool Banned(const AudioFileInfo& f) const
    {
        return (!f.fileId.empty() && idSet.count(f.fileId)) || pathSet.count(f.path);
    }
};

std::vector<FileCandidate> Engine::FindCandidates(const std::vector<const AudioFileInfo*>& pool, float weightTarget,
                                                  float duration, ShapeType shape,
                                                  const std::vector<KeywordToken>& tokens, int count, float intensity,
                                                  const float* profile, float toneTarget, int chosen,
                                                  const std::vector<KeywordToken>* keepOut,
                                                  const CandidateTiers* tiers)
{
    if (castWeightAny)
        weightTarget = -1.0f;
    const std::vector<float>* mask = tokens.empty() ? nullptr : &EnsureKwMask(pool, tokens);
    // A widened search without the query's words still keeps out what the
    // user excluded.
    const std::vector<uint8_t>* out =
        tokens.empty() && keepOut && HasExcludedWord(*keepOut) ? &EnsureExclusionMask(pool, *keepOut) : nullptr;
    const BanSnapshot bans(*this);
    const bool anyBans = !bans.Empty();
    const ScoreQuery q = MakeScoreQuery(weightTarget, duration, shape, tokens, intensity, profile, toneTarget, chosen);

    // Scores first, on several threads for large pools (each file on its
    // own, into its own slot); then, in pool order, the best file, usage
    // penalties and the list.
    thread_local std::vector<float> s_raw;
    s_raw.resize((pool.size() + 7) & ~(size_t)7); // whole lanes
    float* raw = s_raw.data();
    auto scoreOne = [&](size_t i) {
        const float* kv = mask ? &(*mask)[i] : nullptr;
        if ((kv && *kv < 0.0f) || (out && (*out)[i]) || (anyBans && bans.Banned(*pool[i])) ||
            IsDigitalSilence(*pool[i]))
            raw[i] = -INFINITY; // never a candidate, never the best
        else
            raw[i] = ScoreFileFor(q, *pool[i], kv);
    };
    // The files whose raw score can be above 0, ascending; all of the pool
    // when null.
    const std::vector<uint32_t>* live = nullptr;
    // Those files in columns, with their scores in list order, when they were
    // scored from there; or the whole pool's columns.
    LiveColumns* liveCols = nullptr;
    LiveColumns* allCols = nullptr;
    if (mask && q.positiveWords && !CandidateSearch::g_scoreEveryFile) {
        // With words to match, a file whose keyword value is under 0.01
        // scores 0 (and an excluded one never counts): only the matching
        // files' records are read, a few thousand of a 100k pool, and the
        // list below is the one scoring every file gives. They are scored on
        // this thread: starting threads for a few thousand records costs more
        // processor time than the scoring. The matching files are found once
        // per mask, not on each of the event's searches.
        const float* kv = mask->data();
        if (!kwLiveValid) {
            // Packed in a buffer that only grows (room for four past the last),
            // then copied: resizing the list itself would clear the whole
            // pool's length for every new mask.
            thread_local std::vector<uint32_t> s_places;
            if (s_places.size() < pool.size() + 4)
                s_places.resize(pool.size() + 4);
            uint32_t* places = s_places.data();
            size_t matched = 0;
            size_t i = 0;
#if defined(__SSE2__)
            // Four values a compare, their places written packed from a
            // table (no branch per match) and kept by the count that matched.
            static const struct PackTable {
                alignas(16) int32_t at[16][4];
                uint8_t count[16];
                PackTable()
                {
                    for (int m = 0; m < 16; m++) {
                        int n = 0;
                        for (int l = 0; l < 4; l++)
                            if ((m >> l) & 1)
                                at[m][n++] = l;
                        for (int l = n; l < 4; l++)
                            at[m][l] = 0;
                        count[m] = (uint8_t)n;
                    }
                }
            } s_pack;
            const __m128 least = _mm_set1_ps(0.01f);
            for (; i + 4 <= pool.size(); i += 4) {
                const int bits = _mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(kv + i), least));
                const __m128i four = _mm_add_epi32(_mm_set1_epi32((int32_t)i), _mm_load_si128((const __m128i*)s_pack.at[bits]));
                _mm_storeu_si128((__m128i*)(places + matched), four);
                matched += s_pack.count[bits];
            }
#endif
            for (; i < pool.size(); i++) { // without a branch per file
                places[matched] = (uint32_t)i;
                matched += kv[i] >= 0.01f;
            }
            kwLive.assign(places, places + matched);
            kwLiveValid = true;
            kwLiveStamp = g_kwLiveStamps.fetch_add(1, std::memory_order_relaxed) + 1;
        }
        live = &kwLive;
        const uint32_t* at = kwLive.data();
        const size_t end = kwLive.size();
        FieldCache* cache = s_fieldCache.depth > 0 && s_fieldCache.calib == q.calib ? &s_fieldCache : nullptr;
        liveCols = cache ? cache->LiveFor(*this, pool, kwLive, kv) : nullptr;
        if (liveCols) {
            liveCols->Score(q, liveCols->kv.data());
            float* got = liveCols->raw.data();
            for (uint32_t k : liveCols->silent)
                got[k] = -INFINITY;
            if (anyBans)
                for (size_t k = 0; k < liveCols->n; k++)
                    if (bans.Banned(*liveCols->file[k]))
                        got[k] = -INFINITY;
        }
        const int column = cache ? cache->TermsColumn(q) : 0;
        const uint32_t stamp = cache ? cache->KeptStamp(column) : 0;
        // Files are scored eight at a time, in lanes: those whose terms are
        // kept for this weight as they come, the others once eight of them
        // wait (their terms, exponentials and all, found in lanes too).
        LaneBatch ready, waiting;
        auto scoreBatch = [&](LaneBatch& b) {
            float kw8[8], got[8];
            for (int l = 0; l < 8; l++)
                kw8[l] = kv[b.at[l < b.count ? l : 0]];
            ScoreFieldsFor8(q, b.copy, kw8, b.terms, got);
            for (int l = 0; l < b.count; l++)
                raw[b.at[l]] = got[l];
            b.count = 0;
        };
        auto findTerms = [&]() {
            WeightTerms terms[8];
            waiting.Pad();
            WeightTermsOf8(q, waiting.copy, terms);
            for (int l = 0; l < waiting.count; l++) {
                waiting.slot[l]->terms = terms[l];
                waiting.slot[l]->stamp = stamp;
                if (ready.Add(waiting.at[l], waiting.copy[l], &waiting.slot[l]->terms)) {
                    ready.Pad();
                    scoreBatch(ready);
                }
            }
            waiting.count = 0;
        };
        for (size_t k = 0; k < end && !liveCols; k++) {
            const size_t i = at[k];
            if (!cache) {
                if (k + kPrefetchAhead < end)
                    PrefetchAnalysis(pool[at[k + kPrefetchAhead]]);
                scoreOne(i);
                continue;
            }
            if (k + 4 * kPrefetchAhead < end) // the pool's entries lie apart too
                __builtin_prefetch(&pool[at[k + 4 * kPrefetchAhead]]);
            if (k + 2 * kPrefetchAhead < end)
                cache->PrefetchCopy(pool[at[k + 2 * kPrefetchAhead]], column);
            if (k + kPrefetchAhead < end)
                cache->PrefetchRecordIfStale(pool[at[k + kPrefetchAhead]]);
            const ScoreFields* sf = cache->Get(pool[i]);
            if (!sf) {
                scoreOne(i);
                continue;
            }
            if (kv[i] < 0.0f || (out && (*out)[i]) || (anyBans && bans.Banned(*pool[i])) || sf->silent) {
                raw[i] = -INFINITY;
                continue;
            }
            KeptTerms* slot = cache->TermsSlot(pool[i], column);
            if (slot->stamp == stamp) {
                if (ready.Add(i, sf, &slot->terms))
                    scoreBatch(ready);
                continue;
            }
            waiting.slot[waiting.count] = slot;
            if (waiting.Add(i, sf, nullptr))
                findTerms();
        }
        if (waiting.count > 0)
            findTerms();
        if (ready.count > 0) {
            ready.Pad();
            scoreBatch(ready);
        }
    } else if (LiveColumns* all = allCols = s_fieldCache.depth > 0 && s_fieldCache.calib == q.calib
                                                ? s_fieldCache.WholeFor(*this, pool)
                                                : nullptr) {
        // A search without words to match scores every file: from the pool's
        // columns, made once a pass. A file too far from the wanted weight
        // gets the 0 its terms give.
        const float* kw8 = all->kv.data(); // zeros
        thread_local std::vector<float> s_kw;
        if (mask) {
            s_kw.assign(mask->begin(), mask->end());
            s_kw.resize(all->stride, 0.0f);
            kw8 = s_kw.data();
        }
        all->Score(q, kw8);
        raw = all->raw.data();
        for (uint32_t k : all->silent)
            raw[k] = -INFINITY;
        for (size_t i = 0; mask && i < pool.size(); i++)
            if ((*mask)[i] < 0.0f)
                raw[i] = -INFINITY;
        for (size_t i = 0; out && i < pool.size(); i++)
            if ((*out)[i])
                raw[i] = -INFINITY;
        for (size_t i = 0; anyBans && i < pool.size(); i++)
            if (bans.Banned(*pool[i]))
                raw[i] = -INFINITY;
    } else if (FieldCache* cache = s_fieldCache.depth > 0 && s_fieldCache.calib == q.calib ? &s_fieldCache : nullptr) {
        // A search without words to match scores every file: from the
        // scope's copies, made here for the files that have none yet, then
        // read (never written) by the threads. The copies lie side by side,
        // the records hundreds of bytes apart.
        thread_local std::vector<const ScoreFields*> s_copies;
        s_copies.resize(pool.size());
        const ScoreFields** copies = s_copies.data();
        for (size_t i = 0; i < pool.size(); i++) {
            if (i + kPrefetchAhead < pool.size())
                cache->PrefetchRecordIfStale(pool[i + kPrefetchAhead]);
            copies[i] = cache->Get(pool[i]);
        }
        ForPoolRanges(pool.size(), [&](size_t first, size_t end) {
            LaneBatch batch; // scored in lanes, eight at a time
            const bool farOut = q.hasTarget && !q.positiveWords;
            auto scoreBatch = [&]() {
                WeightTerms terms[8];
                float kw8[8], got[8];
                batch.Pad();
                WeightTermsOf8(q, batch.copy, terms);
                const WeightTerms* termsOf[8];
                for (int l = 0; l < 8; l++) {
                    termsOf[l] = &terms[l];
                    const size_t at = batch.at[l < batch.count ? l : 0];
                    kw8[l] = mask ? (*mask)[at] : 0.0f;
                }
                ScoreFieldsFor8(q, batch.copy, kw8, termsOf, got);
                for (int l = 0; l < batch.count; l++)
                    raw[batch.at[l]] = got[l];
                batch.count = 0;
            };
            for (size_t i = first; i < end; i++) {
                const ScoreFields* sf = copies[i];
                if (i + kPrefetchAhead < end && copies[i + kPrefetchAhead])
                    __builtin_prefetch(copies[i + kPrefetchAhead]);
                const float* kv = mask ? &(*mask)[i] : nullptr;
                if (!sf)
                    scoreOne(i);
                else if ((kv && *kv < 0.0f) || (out && (*out)[i]) || (anyBans && bans.Banned(*pool[i])) || sf->silent)
                    raw[i] = -INFINITY;
                else if (farOut && std::fabs(sf->weight - q.centre) > 0.4f)
                    raw[i] = 0.0f; // too far from the wanted weight, as its score says
                else if (batch.Add(i, sf, nullptr))
                    scoreBatch();
            }
            if (batch.count > 0)
                scoreBatch();
        });
    } else {
        ForPoolRanges(pool.size(), [&](size_t first, size_t end) {
            for (size_t i = first; i < end; i++) {
                // Records are hundreds of bytes apart: fetching the analysis
                // values a few files ahead keeps the loop from waiting on memory.
                if (i + kPrefetchAhead < end)
                    PrefetchAnalysis(pool[i + kPrefetchAhead]);
                scoreOne(i);
            }
        });
    }

    // With tiers, only the files of the best keyword tier the layer can take
    // are listed (-1 lists every tier). The tiers are read where the files
    // worth listing lie: the live list's places, or the pool's order.
    int keepTier = -1;
    const bool tiered = tiers && mask && q.positiveWords && kwTierMixed && kwTier.size() == pool.size();
    const uint8_t* tierOf = tiered ? kwTier.data() : nullptr;
    if (tiered) {
        const bool takesAll = (!tiers->eventSegments || tiers->eventSegments->empty()) &&
                              (!tiers->pinned || tiers->pinned->empty());
        auto consider = [&](float got, uint8_t tier, const AudioFileInfo& f) {
            if (got > 5.0f && (int)tier > keepTier && (takesAll || tiers->Takes(f)))
                keepTier = tier;
        };
        if (liveCols) {
            for (size_t k = 0; k < liveCols->n; k++)
                consider(liveCols->raw[k], tierOf[kwLive[k]], *liveCols->file[k]);
        } else if (!live) {
            for (size_t i = 0; i < pool.size(); i++)
                consider(raw[i], tierOf[i], *pool[i]);
        } else {
            for (uint32_t i : *live)
                consider(raw[i], tierOf[i], *pool[i]);
        }
    }
    auto keeps = [&](size_t place) { return keepTier < 0 || tierOf[place] == keepTier; };

    // The whole list is worked on in a buffer kept on the thread (tens of
    // thousands of entries for a common word); only its head is returned.
    thread_local std::vector<FileCandidate> s_list;
    std::vector<FileCandidate>& list = s_list;
    list.clear();
    const AudioFileInfo* best = nullptr;
    float bestRaw = 0.0f;
    const size_t walk = live ? live->size() : pool.size();
    FieldCache* factors =
        s_fieldCache.depth > 0 && (!usageTable.empty() || !recastAvoid.empty()) ? &s_fieldCache : nullptr;
    auto usageFactor = [&](const AudioFileInfo& f) {
        // A reel's usage counts hold thousands of paths: under a cast's scope
        // each file's factor is looked up once, not on every search, and a
        // file whose path print the counts lack is not looked up at all.
        bool fresh = true;
        float* kept = factors ? factors->FactorSlot(&f, this, fresh) : nullptr;
        float factor = 1.0f;
        if (kept && !fresh) {
            factor = *kept;
        } else if (kept && !factors->MayHaveUsage(f, *this)) {
            *kept = factor;
        } else {
            if (!usageTable.empty()) {
                auto it = usageTable.find(f.path);
                if (it != usageTable.end())
                    factor = std::max(0.25f, 1.0f / (0.8f * it->second + 1.0f));
            }
            if (!recastAvoid.empty() && recastAvoid.count(f.path))
                factor *= 0.15f;
            if (kept)
                *kept = factor;
        }
        return factor;
    };
    // The files scored got[0..n) in order, file k at file[k] (pool place
    // place[k], or k without place), their usage factors kept in keptFactor
    // when given (negative for none yet). Without usage counts or files to
    // avoid every factor is 1 (a fresh pass: the counts are made when it
    // ends).
    const bool unweighed = usageTable.empty() && recastAvoid.empty();
    auto walkScores = [&](const float* got, size_t n, const AudioFileInfo* const* file, float* keptFactor,
                          const uint32_t* place) {
        auto take = [&](size_t k) {
            if (!keeps(place ? place[k] : k))
                return;
            float factor;
            if (unweighed) {
                factor = 1.0f;
            } else if (!keptFactor) {
                factor = usageFactor(*file[k]);
            } else {
                if (keptFactor[k] < 0.0f)
                    keptFactor[k] = usageFactor(*file[k]);
                factor = keptFactor[k];
            }
            list.push_back({file[k], got[k] * factor});
        };
        size_t k = 0;
#if defined(__SSE2__)
        // Four scores a compare: the files worth listing and a new best come
        // from their masks, lane by lane in order.
        const __m128 five = _mm_set1_ps(5.0f);
        for (; k + 4 <= n; k += 4) {
            const __m128 g = _mm_loadu_ps(got + k);
            int over = _mm_movemask_ps(_mm_cmpgt_ps(g, _mm_set1_ps(bestRaw)));
            while (over != 0) {
                const size_t at = k + (size_t)__builtin_ctz((unsigned)over);
                if (got[at] > bestRaw) {
                    bestRaw = got[at];
                    best = file[at];
                }
                over &= over - 1;
            }
            int worth = _mm_movemask_ps(_mm_cmpgt_ps(g, five));
            while (worth != 0) {
                take(k + (size_t)__builtin_ctz((unsigned)worth));
                worth &= worth - 1;
            }
        }
#endif
        for (; k < n; k++) {
            if (got[k] > bestRaw) {
                bestRaw = got[k];
                best = file[k];
            }
            if (got[k] > 5.0f)
                take(k);
        }
    };
    if (liveCols) {
        // The factors the scope keeps are kept beside the columns' files too.
        list.reserve(liveCols->n);
        walkScores(liveCols->raw.data(), liveCols->n, liveCols->file.data(),
                   factors && factors->factorOwner == this ? liveCols->factor.data() : nullptr, kwLive.data());
    } else if (!live) {
        walkScores(raw, pool.size(), pool.data(),
                   allCols && factors && factors->factorOwner == this ? allCols->factor.data() : nullptr, nullptr);
    } else {
        for (size_t k = 0; k < walk; k++) {
            const size_t i = (*live)[k];
            const AudioFileInfo& f = *pool[i];
            if (raw[i] > bestRaw) {
                bestRaw = raw[i];
                best = &f;
            }
            if (!(raw[i] > 5.0f) || !keeps(i))
                continue;
            list.push_back({&f, raw[i] * usageFactor(f)});
        }
    }
    if (list.empty() && best)
        list.push_back({best, std::max(0.01f, bestRaw)});

    const size_t n = list.size();
    const size_t m = std::min((size_t)std::max(count, 0), n);
    // Equal scores keep pool order.
    if (m >= 8 && m < n) {
        if (variationSeed == 0)
            variationSeed = (uint32_t)Seams::MonoNanos() | 1u;
        HeadWithVariety(list, m, variationSeed);
    } else {
        SortCandidates(list);
        list.resize(m);
    }
    return std::vector<FileCandidate>(list.begin(), list.end());
}

// The draws one by one: sums of the tail in list order.
static void DrawVarietyByWalking(std::vector<FileCandidate>& list, size_t m, uint32_t& seed)
{
    const size_t n = list.size();
    for (size_t j = 0; j < m / 4 && m + j < n; j++) {
        double total = 0.0;
        for (size_t k = m + j; k < n; k++)
            total += list[k].score;
        seed = seed * 1664525u + 1013904223u;
        const double target = total * (double)(seed >> 8) / 16777216.0;
        size_t pick = n - 1;
        double run = 0.0;
        for (size_t k = m + j; k < n; k++) {
            run += list[k].score;
            if (run >= target) {
                pick = k;
                break;
            }
        }
        std::swap(list[m + j], list[pick]);
    }
}

// True when every sum of tail scores a draw can form, and every difference of
// two such sums, is exact in a double: all scores finite and not negative,
// and their exponents close enough that all those sums are whole multiples of
// the smallest score's unit below 2^53 of them. Then the order of the
// additions cannot change a bit of any sum.
template <class ScoreAt>
static bool SumsAreExact(size_t count, size_t extra, ScoreAt scoreAt)
{
    uint32_t lo = 255, hi = 0;
    for (size_t k = 0; k < count; k++) {
        uint32_t bits;
        const float score = scoreAt(k);
        std::memcpy(&bits, &score, sizeof(bits));
        if (bits == 0)
            continue; // +0 adds nothing
        const uint32_t e = bits >> 23; // the sign shows up as e >= 256
        const uint32_t ue = std::max(e, 1u); // subnormals share the unit of e = 1
        lo = std::min(lo, ue);
        hi = std::max(hi, ue);
    }
    if (hi >= 255)
        return false; // negative, -0, infinite or NaN
    if (hi == 0)
        return true; // all +0
    // Sums reach at most 2 (count + extra) times the largest score, below
    // 2^(hi - 126) each; the unit is 2^(lo - 150).
    int bits = 0;
    while (bits < 64 && ((uint64_t)1 << bits) < 2 * (uint64_t)(count + extra))
        bits++;
    return (int)(hi - lo) + bits <= 29;
}

static bool TailSumsAreExact(const FileCandidate* tail, size_t count, size_t extra)
{
    return SumsAreExact(count, extra, [tail](size_t k) { return tail[k].score; });
}

void DrawVariety(std::vector<FileCandidate>& list, size_t m, uint32_t& seed)
{
    const size_t n = list.size();
    const size_t draws = std::min(m / 4, n > m ? n - m : 0);
    if (draws == 0)
        return;
    // Drawing by walking sums the tail again for every draw: tens of
    // thousands of dependent additions each for a common word. When the sums
    // are exact, one table of running sums answers every draw by a binary
    // search, the swaps made so far added back as corrections, with the same
    // bits as the walk.
    if (n - m < 64 || draws > 32 || !TailSumsAreExact(list.data() + m, n - m, m)) {
        DrawVarietyByWalking(list, m, seed);
        return;
    }
    thread_local std::vector<double> s_run;
    s_run.resize(n - m + 1);
    double* run = s_run.data(); // run[t]: the first t tail scores as drawn from
    run[0] = 0.0;
    for (size_t t = 0; t < n - m; t++)
        run[t + 1] = run[t] + (double)list[m + t].score;
    size_t changed[64]; // tail positions whose score a swap changed, two per draw
    size_t changedCount = 0;
    auto changeAt = [&](size_t k) { // k a position in list, at least m
        for (size_t c = 0; c < changedCount; c++)
            if (changed[c] == k)
                return;
        changed[changedCount++] = k;
    };
    for (size_t j = 0; j < draws; j++) {
        const size_t first = m + j;
        // The sum of list[first..k] as it stands now.
        auto sumTo = [&](size_t k) {
            double s = run[k - m + 1] - run[first - m];
            for (size_t c = 0; c < changedCount; c++) {
                const size_t p = changed[c];
                if (p >= first && p <= k)
                    s += (double)list[p].score - (run[p - m + 1] - run[p - m]);
            }
            return s;
        };
        const double total = sumTo(n - 1);
        seed = seed * 1664525u + 1013904223u;
        const double target = total * (double)(seed >> 8) / 16777216.0;
        size_t pick = n - 1;
        if (total >= target) { // the first k whose sum reaches the target
            size_t a = first, b = n - 1;
            while (a < b) {
                const size_t mid = a + (b - a) / 2;
                if (sumTo(mid) >= target)
                    b = mid;
                else
                    a = mid + 1;
            }
            pick = a;
        }
        std::swap(list[first], list[pick]);
        changeAt(first);
        changeAt(pick);
    }
}

// The score whose candidate key this is, for a positive score: the key of
// one is its bits taken from 0x7FFFFFFF.
static float PositiveScoreOfKey(uint32_t key)
{
    const uint32_t bits = 0x7FFFFFFFu - key;
    float score;
    std::memcpy(&score, &bits, sizeof(score));
    return score;
}

// Writes ((keys[i] << 32) | i) for each i from first on whose bucket is in
// [lo, hi], in the order of i; returns how many.
static size_t BucketsBetweenFrom(const uint16_t* bucket, const uint32_t* keys, size_t first, size_t n, int lo, int hi,
                                 uint64_t* out)
{
    size_t got = 0;
    for (size_t i = first; i < n; i++)
        if (bucket[i] >= lo && bucket[i] <= hi)
            out[got++] = ((uint64_t)keys[i] << 32) | (uint64_t)i;
    return got;
}

#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#define TW_BUCKETS_WIDE_LANES 1
// The scan below sixteen buckets at a time, in AVX2 registers where the
// processor has them: a search looks into several buckets, each a scan of
// its whole list.
__attribute__((target("avx2"))) static size_t BucketsBetween16(const uint16_t* bucket, const uint32_t* keys, size_t n,
                                                               int lo, int hi, uint64_t* out)
{
    size_t got = 0;
    size_t i = 0;
    // Bucket numbers are below 4096: signed compares of 16 bits hold them.
    const __m256i below = _mm256_set1_epi16((short)(lo - 1)), above = _mm256_set1_epi16((short)(hi + 1));
    for (; i + 16 <= n; i += 16) {
        const __m256i v = _mm256_loadu_si256((const __m256i*)(bucket + i));
        const __m256i in = _mm256_and_si256(_mm256_cmpgt_epi16(v, below), _mm256_cmpgt_epi16(above, v));
        uint32_t lanes = (uint32_t)_mm256_movemask_epi8(in) & 0x55555555u; // a bit per bucket
        while (lanes) {
            const size_t at = i + (size_t)(__builtin_ctz(lanes) >> 1);
            lanes &= lanes - 1;
            out[got++] = ((uint64_t)keys[at] << 32) | (uint64_t)at;
        }
    }
    return got + BucketsBetweenFrom(bucket, keys, i, n, lo, hi, out + got);
}

static bool BucketsWideLanesSupported()
{
    __builtin_cpu_init(); // may run before libgcc's own start-up
    return __builtin_cpu_supports("avx2");
}

bool CandidateSearch::g_wideBucketScan = BucketsWideLanesSupported();
#else
bool CandidateSearch::g_wideBucketScan = false;
#endif

// Writes ((keys[i] << 32) | i) for each i whose bucket is in [lo, hi], in the
// order of i; returns how many. A search looks into a few buckets of its list
// this way, each a scan of the whole list's bucket numbers, eight or sixteen
// at a time.
static size_t BucketsBetween(const uint16_t* bucket, const uint32_t* keys, size_t n, int lo, int hi, uint64_t* out)
{
#if defined(TW_BUCKETS_WIDE_LANES)
    if (CandidateSearch::g_wideBucketScan)
        return BucketsBetween16(bucket, keys, n, lo, hi, out);
#endif
    size_t got = 0;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i below = _mm_set1_epi16((short)(lo - 1)), above = _mm_set1_epi16((short)(hi + 1));
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128((const __m128i*)(bucket + i));
        const __m128i in = _mm_and_si128(_mm_cmpgt_epi16(v, below), _mm_cmpgt_epi16(above, v));
        uint32_t lanes = (uint32_t)_mm_movemask_epi8(in) & 0x5555u;
        while (lanes) {
            const size_t at = i + (size_t)(__builtin_ctz(lanes) >> 1);
            lanes &= lanes - 1;
            out[got++] = ((uint64_t)keys[at] << 32) | (uint64_t)at;
        }
    }
#endif
    return got + BucketsBetweenFrom(bucket, keys, i, n, lo, hi, out + got);
}

// Room for n entries in a buffer kept on the thread. Lists of a few hundred
// and of a hundred thousand alternate: the buffer only grows, so its entries
// are not cleared again each time a long list follows a short one.
template <class T>
static T* RoomFor(std::vector<T>& v, size_t n)
{
    if (v.size() < n)
        v.resize(n);
    return v.data();
}

// HeadWithVariety with the list's candidate keys (keys[i] of list[i]) and
// their least and greatest made already.
static void HeadFromKeys(std::vector<FileCandidate>& list, const uint32_t* keys, uint32_t keyMin, uint32_t keyMax,
                         size_t m, uint32_t& seed)
{
    const size_t n = list.size();
    const size_t draws = m / 4;
    auto whole = [&]() {
        SortCandidates(list);
        DrawVariety(list, m, seed);
        list.resize(std::min(m + m / 4, n));
        SortCandidates(list);
    };
    // Only lists without zeros or negative scores take the short way (a NaN
    // or an infinity may lead the head): such lists are rare enough to sort
    // in full.
    if (n < 512 || n > 0xFFFFFFFFu || m == 0 || m >= n || n - m < 64 || draws == 0 || draws > 32 ||
        keyMax >= 0x7FFFFFFFu) {
        whole();
        return;
    }
    // Counts and tail sums by buckets of neighbouring keys, at most 4096
    // (fewer for a short list, whose buckets would otherwise cost more than
    // its files): the best m are the first buckets' files, and the sums of
    // whole buckets further on are running sums of the tail at their ends.
    uint32_t most = 256;
    while (most < 4096u && (size_t)most * 16 < n)
        most *= 2;
    int shift = 0;
    while (((keyMax - keyMin) >> shift) >= most)
        shift++;
    const size_t nb = (size_t)((keyMax - keyMin) >> shift) + 1;
    // A bucket's count and sum side by side: one line per file.
    struct Tally {
        double sum;
        uint64_t count;
    };
    thread_local std::vector<Tally> s_tally;
    thread_local std::vector<uint16_t> s_bucket; // each file's bucket
    s_tally.assign(nb, Tally{0.0, 0});
    Tally* tally = s_tally.data();
    uint16_t* bucket = RoomFor(s_bucket, n);
    for (size_t i = 0; i < n; i++) {
        const uint32_t b = (keys[i] - keyMin) >> shift;
        bucket[i] = (uint16_t)b;
        Tally& t = tally[b];
        t.count++;
        t.sum += (double)PositiveScoreOfKey(keys[i]); // exact once the tail's sums are
    }
    size_t star = 0, before = 0; // the bucket holding the m-th best, the files ahead of it
    while (before + tally[star].count < m)
        before += tally[star++].count;

    // The files of the buckets up to star, in candidate order: the best m,
    // then the tail's first (the rest of star's bucket).
    thread_local std::vector<uint64_t> s_aheadRoom;
    const size_t firstCount = before + tally[star].count;
    uint64_t* ahead = RoomFor(s_aheadRoom, firstCount); // composite keys in candidate order
    BucketsBetween(bucket, keys, n, 0, (int)star, ahead);
    std::sort(ahead, ahead + firstCount);
    const size_t L = n - m;

    // The tail in buckets: tail bucket 0 the rest of star's bucket, tail
    // bucket k from 1 on the bucket star + k; each in order once looked into.
    const size_t nt = nb - star;
    thread_local std::vector<uint32_t> s_start;
    thread_local std::vector<double> s_before;
    thread_local std::vector<uint8_t> s_sorted;
    thread_local std::vector<uint64_t> s_tailRoom;
    thread_local std::vector<double> s_runRoom;
    uint64_t* tail = RoomFor(s_tailRoom, L); // composite keys in candidate order
    double* runAtPlace = RoomFor(s_runRoom, L + 1); // the first t tail scores in order, once t's bucket is sorted
    s_start.resize(nt + 1);
    s_before.resize(nt + 1);
    s_sorted.assign(nt, 0);
    {
        const size_t rest = firstCount - m;
        s_start[0] = 0;
        s_before[0] = 0.0;
        double run = 0.0;
        for (size_t t = 0; t < rest; t++) {
            tail[t] = ahead[m + t];
            runAtPlace[t] = run;
            run += (double)PositiveScoreOfKey((uint32_t)(tail[t] >> 32));
        }
        s_sorted[0] = 1;
        s_start[1] = (uint32_t)rest;
        s_before[1] = run;
        for (size_t k = 1; k < nt; k++) {
            s_start[k + 1] = s_start[k] + (uint32_t)tally[star + k].count;
            s_before[k + 1] = s_before[k] + tally[star + k].sum;
        }
    }
    auto sortBucket = [&](size_t k) {
        if (s_sorted[k])
            return;
        s_sorted[k] = 1;
        const size_t b = star + k;
        uint64_t* out = tail + s_start[k];
        const size_t got = BucketsBetween(bucket, keys, n, (int)b, (int)b, out);
        std::sort(out, out + got);
        double run = s_before[k];
        for (size_t t = s_start[k]; t < s_start[k + 1]; t++) {
            runAtPlace[t] = run;
            run += (double)PositiveScoreOfKey((uint32_t)(tail[t] >> 32));
        }
    };

    // The draws' sums are exact (as DrawVariety requires to use its table)
    // when the tail's exponents are close enough; the tail's greatest score
    // is its first, its least the list's least.
    {
        size_t k = 0;
        while (s_start[k + 1] == 0)
            k++;
        sortBucket(k);
        const uint32_t firstKey = (uint32_t)(tail[0] >> 32);
        if (firstKey <= 0x007FFFFFu) { // infinite
            whole();
            return;
        }
        const uint32_t hi = (0x7FFFFFFFu - firstKey) >> 23;
        const uint32_t lo = std::max((0x7FFFFFFFu - keyMax) >> 23, 1u);
        int bits = 0;
        while (bits < 64 && ((uint64_t)1 << bits) < 2 * (uint64_t)n)
            bits++;
        if ((int)(hi - lo) + bits > 29) {
            whole();
            return;
        }
    }

    auto bucketAt = [&](size_t t) { // the tail bucket holding tail place t < L
        return (size_t)(std::upper_bound(s_start.begin(), s_start.end(), (uint32_t)t) - s_start.begin()) - 1;
    };
    auto runAt = [&](size_t t) { // the first t tail scores in sorted order
        if (t >= L)
            return s_before[nt];
        const size_t b = bucketAt(t);
        if (t == s_start[b])
            return s_before[b];
        sortBucket(b);
        return runAtPlace[t];
    };
    auto sortedAt = [&](size_t t) { // the tail's t-th candidate in sorted order
        sortBucket(bucketAt(t));
        return list[(uint32_t)tail[t]];
    };

    // The draws as DrawVariety's table makes them: positions in the sorted
    // list (m and on), with the swaps made so far kept aside.
    size_t changedAt[64];
    FileCandidate changedNow[64];
    size_t changedCount = 0;
    auto at = [&](size_t p) {
        for (size_t c = 0; c < changedCount; c++)
            if (changedAt[c] == p)
                return changedNow[c];
        return sortedAt(p - m);
    };
    auto set = [&](size_t p, const FileCandidate& x) {
        for (size_t c = 0; c < changedCount; c++)
            if (changedAt[c] == p) {
                changedNow[c] = x;
                return;
            }
        changedAt[changedCount] = p;
        changedNow[changedCount++] = x;
    };
    for (size_t j = 0; j < draws; j++) {
        const size_t first = m + j;
        const double base = runAt(first - m);
        auto sumTo = [&](size_t k, double runEnd) { // runEnd: runAt(k - m + 1)
            double s = runEnd - base;
            for (size_t c = 0; c < changedCount; c++) {
                const size_t p = changedAt[c];
                if (p >= first && p <= k)
                    s += (double)changedNow[c].score - (double)sortedAt(p - m).score;
            }
            return s;
        };
        const double total = sumTo(n - 1, s_before[nt]);
        seed = seed * 1664525u + 1013904223u;
        const double target = total * (double)(seed >> 8) / 16777216.0;
        size_t pick = n - 1;
        if (total >= target) {
            // The first bucket whose end reaches the target, then the first
            // place in it that does.
            size_t a = bucketAt(first - m), b = nt - 1;
            while (a < b) {
                const size_t mid = a + (b - a) / 2;
                if (s_start[mid + 1] > first - m && sumTo(m + s_start[mid + 1] - 1, s_before[mid + 1]) >= target)
                    b = mid;
                else
                    a = mid + 1;
            }
            sortBucket(a);
            size_t lo2 = std::max(first, m + (size_t)s_start[a]), hi2 = m + (size_t)s_start[a + 1] - 1;
            while (lo2 < hi2) {
                const size_t mid = lo2 + (hi2 - lo2) / 2;
                if (sumTo(mid, runAt(mid - m + 1)) >= target)
                    hi2 = mid;
                else
                    lo2 = mid + 1;
            }
            pick = lo2;
        }
        const FileCandidate x = at(first), y = at(pick);
        set(first, y);
        set(pick, x);
    }

    thread_local std::vector<FileCandidate> s_head;
    s_head.clear();
    for (size_t i = 0; i < m; i++)
        s_head.push_back(list[(uint32_t)ahead[i]]);
    for (size_t j = 0; j < draws; j++)
        s_head.push_back(at(m + j));
    list.assign(s_head.begin(), s_head.end());
    SortCandidates(list);
}

// What sorting the whole list, DrawVariety(m), keeping m + m / 4 and
// sorting them gives. When the draws' sums are exact only the best m are
// sorted: the rest is counted into buckets of neighbouring keys, whose sums
// are the running sums at the buckets' ends, and a draw sorts just the
// buckets it looks into. A common word's list of thousands is otherwise
// sorted in full on every search for a few draws from it.
void HeadWithVariety(std::vector<FileCandidate>& list, size_t m, uint32_t& seed)
{
    thread_local std::vector<uint32_t> s_keys;
    const size_t n = list.size();
    uint32_t* keys = RoomFor(s_keys, n);
    uint32_t keyMin = UINT32_MAX, keyMax = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // CandidateKey four scores at a time, without a branch per file: -0 as
    // +0, then a positive score's bits taken from 0x7FFFFFFF, a negative
    // one's kept, a NaN's key 0. Least and greatest as signed compares with
    // the top bit flipped.
    static_assert(sizeof(FileCandidate) == 16 && offsetof(FileCandidate, score) == 8, "four candidates, four loads");
    const __m128i flip = _mm_set1_epi32((int)0x80000000u);
    const __m128i magnitude = _mm_set1_epi32(0x7FFFFFFF);
    const __m128i infinity = _mm_set1_epi32(0x7F800000);
    __m128i lo = _mm_set1_epi32((int)(UINT32_MAX ^ 0x80000000u)), hi = _mm_set1_epi32((int)(0u ^ 0x80000000u));
    const char* at = (const char*)list.data();
    for (; i + 4 <= n; i += 4, at += 64) {
        // Each load holds one candidate, its score the third float.
        const __m128 a = _mm_loadu_ps((const float*)at), b = _mm_loadu_ps((const float*)(at + 16)),
                     c = _mm_loadu_ps((const float*)(at + 32)), d = _mm_loadu_ps((const float*)(at + 48));
        const __m128i bits0 = _mm_castps_si128(_mm_movelh_ps(_mm_unpackhi_ps(a, b), _mm_unpackhi_ps(c, d)));
        const __m128i abs = _mm_and_si128(bits0, magnitude);
        const __m128i bits = _mm_andnot_si128(_mm_cmpeq_epi32(abs, _mm_setzero_si128()), bits0);
        const __m128i negative = _mm_srai_epi32(bits, 31);
        __m128i key = _mm_xor_si128(bits, _mm_andnot_si128(negative, magnitude));
        key = _mm_andnot_si128(_mm_cmpgt_epi32(abs, infinity), key);
        _mm_storeu_si128((__m128i*)(keys + i), key);
        const __m128i f = _mm_xor_si128(key, flip);
        const __m128i less = _mm_cmpgt_epi32(lo, f), more = _mm_cmpgt_epi32(f, hi);
        lo = _mm_or_si128(_mm_and_si128(less, f), _mm_andnot_si128(less, lo));
        hi = _mm_or_si128(_mm_and_si128(more, f), _mm_andnot_si128(more, hi));
    }
    if (i > 0) {
        uint32_t l[4], h[4];
        _mm_storeu_si128((__m128i*)l, _mm_xor_si128(lo, flip));
        _mm_storeu_si128((__m128i*)h, _mm_xor_si128(hi, flip));
        for (int k = 0; k < 4; k++) {
            keyMin = std::min(keyMin, l[k]);
            keyMax = std::max(keyMax, h[k]);
        }
    }
#endif
    for (; i < n; i++) {
        const uint32_t key = CandidateKey(list[i].score);
        keys[i] = key;
        keyMin = std::min(keyMin, key);
        keyMax = std::max(keyMax, key);
    }
    HeadFromKeys(list, keys, keyMin, keyMax, m, seed);
}

void SessionSegments::Reserve(size_t n)
{
    size_t want = 16;
    while (want < 2 * n)
        want *= 2;
    if (want <= slots.size())
        return;
    slots.assign(want, 0u);
    for (size_t k = 0; k < sounds.size(); k++)
        slots[SlotOf(sounds[k].identity, hashes[k])] = (uint32_t)(k + 1);
}

size_t SessionSegments::SlotOf(const std::string& identity, size_t hash) const
{
    const size_t mask = slots.size() - 1;
    size_t i = hash & mask;
    while (slots[i] != 0) {
        const size_t k = slots[i] - 1;
        if (hashes[k] == hash && sounds[k].identity == identity)
            break;
        i = (i + 1) & mask;
    }
    return i;
}

void SessionSegments::Add(UsedSegment s)
{
    Reserve(sounds.size() + 1);
    const size_t hash = std::hash<std::string>()(s.identity);
    const size_t i = SlotOf(s.identity, hash);
    if (slots[i] == 0) {
        sounds.push_back({std::move(s.identity), {}});
        hashes.push_back(hash);
        slots[i] = (uint32_t)sounds.size();
    }
    s.identity.clear();
    sounds[slots[i] - 1].uses.push_back(std::move(s));
    count++;
}

const std::vector<UsedSegment>* SessionSegments::Of(const std::string& identity) const
{
    if (slots.empty())
        return nullptr;
    const size_t i = SlotOf(identity, std::hash<std::string>()(identity));
    return slots[i] == 0 ? nullptr : &sounds[slots[i] - 1].uses;
}

static float ReuseFactor(int n, float near)
{
    float base = 1.0f;
    if (n > 0) {
        if (near < 3.0f) base = 0.1f;
        else if (near < 5.0f) base = 0.2f;
        else if (near < 12.0f) base = 0.5f;
    }
    if (n == 1) base *= 0.75f;
    else if (n == 2 || n == 3) base *= 0.5f;
    else if (n >= 4) base *= 0.3f;
    return base;
}

static bool UsedByEvent(const std::string& id, const std::vector<UsedSegment>& eventSegments, uint64_t groupKey)
{
    for (const UsedSegment& s : eventSegments)
        if (s.identity == id || (groupKey != 0 && s.groupKey == groupKey))
            return true;
    return false;
}

bool CandidateTiers::Takes(const AudioFileInfo& f) const
{
    if (pinned && pinned->count(f.path))
        return false;
    if (!eventSegments || eventSegments->empty())
        return true;
    return !UsedByEvent(MultiMonoAssembly::SetIdentity(f.path), *eventSegments, f.mmGroup);
}

float SegmentReusePenalty(const std::string& path, const std::vector<UsedSegment>& eventSegments,
                          const std::vector<UsedSegment>& sessionSegments, float time, uint64_t groupKey)
{
    const std::string id = MultiMonoAssembly::SetIdentity(path);
    if (UsedByEvent(id, eventSegments, groupKey))
        return 0.0f;
    int n = 0;
    float near = 1e9f;
    for (const UsedSegment& s : sessionSegments) {
        if (s.identity != id)
            continue;
        n++;
        const float d = std::fabs(time - s.time);
        if (d < near) // NaN times never count as near
            near = d;
    }
    return ReuseFactor(n, near);
}

float SegmentReusePenalty(const std::string& path, const std::vector<UsedSegment>& eventSegments,
                          const SessionSegments& sessionSegments, float time, uint64_t groupKey)
{
    const std::string id = MultiMonoAssembly::SetIdentity(path);
    if (UsedByEvent(id, eventSegments, groupKey))
        return 0.0f;
    int n = 0;
    float near = 1e9f;
    if (const std::vector<UsedSegment>* uses = sessionSegments.Of(id)) {
        for (const UsedSegment& s : *uses) {
            n++;
            const float d = std::fabs(time - s.time);
            if (d < near)
                near = d;
        }
    }
    return ReuseFactor(n, near);
}

void Engine::NoteCast(const ResultBlock& block)
{
    auto note = [this](const std::string& path) {
        if (!path.empty())
            usageTable[path] += 1.0f;
    };
    note(block.filepath);
    if (block.procMode == ProcMode::Alloy) {
        note(block.alloyMid().filepath);
        note(block.alloyHigh().filepath);
        note(block.alloyEnv().filepath);
    }
    for (const ScatterSource& s : block.scatterSources())
        note(s.filepath);
}

float Engine::MaterialContinuity(const AudioFileInfo& f)
{
    return CastClamp01(0.7f * f.flatness + 0.15f * (1.0f - f.flux) + 0.15f * (1.0f - f.zeroCross) * (1.0f - f.flatness));
}

SoundFeatures SoundFeaturesOf(const AudioFileInfo& f)
{
    SoundFeatures s;
    float sum = 0.0f;
    for (int j = 0; j < 5; j++)
        sum += f.bandEnergy[j];
    for (int j = 0; j < 5; j++)
        s.v[j] = sum > 0.01f ? f.bandEnergy[j] / sum : 0.2f;
    s.v[5] = f.centroid;
    s.v[6] = f.highRatio;
    s.v[7] = f.zeroCross;
    s.v[8] = f.flatness;
    s.v[9] = f.harmonicity;
    s.v[10] = f.crestDb / 20.0f;
    s.v[11] = f.dynamicsDb / 20.0f;
    s.v[12] = f.timeCentroid;
    s.v[13] = f.flux;
    return s;
}

float SoundDistance(const SoundFeatures& a, const SoundFeatures& b, const SoundWeights& weights)
{
    float bands = 0.0f;
    for (int j = 0; j < 5; j++)
        bands += (a.v[j] - b.v[j]) * (a.v[j] - b.v[j]);
    float d = weights.w[0] * bands;
    for (int i = 0; i < 9; i++)
        d += weights.w[1 + i] * (a.v[5 + i] - b.v[5 + i]) * (a.v[5 + i] - b.v[5 + i]);
    return d;
}
