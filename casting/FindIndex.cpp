#include "casting/FindIndex.h"

#include "casting/TokenTable.h"
#include "library/LibraryState.h"
#include "platform/FloatOrder.h"
#include "platform/TextRules.h"
#include "platform/Worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <numeric>
#include <string_view>
#include <unordered_map>

namespace FindIndex {

Limits g_limits;

namespace {

// [SECTION] text tests, the same a plain scan makes


// Whether a lower-case word occurs in text, ignoring ASCII case.
bool ContainsCI(std::string_view text, std::string_view word)
{
    const size_t n = word.size();
    if (n == 0)
        return true;
    if (n > text.size())
        return false;
    const char c0 = word[0];
    const char c1 = (c0 >= 'a' && c0 <= 'z') ? (char)(c0 - 'a' + 'A') : c0;
    const char* p = text.data();
    const char* last = p + (text.size() - n);
    for (; p <= last; p++) {
        if (*p != c0 && *p != c1)
            continue;
        size_t i = 1;
        while (i < n && Text::LowerAscii(p[i]) == word[i]) i++;
        if (i == n)
            return true;
    }
    return false;
}

bool StartsWithCI(std::string_view text, std::string_view word)
{
    if (word.size() > text.size())
        return false;
    for (size_t i = 0; i < word.size(); i++)
        if (Text::LowerAscii(text[i]) != word[i])
            return false;
    return true;
}

// [SECTION] bit sets of records

using Bits = std::vector<uint64_t>;

// Per-search bit sets, kept between searches (UI thread only): a fresh one
// of a million records is a mapping, page faults and an unmapping each time.
Bits s_prefixBits, s_exactBits, s_tierBits;

inline bool Test(const Bits& b, uint32_t i) { return (b[i >> 6] >> (i & 63)) & 1; }
inline void Set(uint64_t* b, uint32_t i) { b[i >> 6] |= 1ull << (i & 63); }
inline void Set(Bits& b, uint32_t i) { b[i >> 6] |= 1ull << (i & 63); }

// Without a popcount instruction in the baseline instruction set, the
// builtin is a library call; this form is inlined and vectorised.
inline uint64_t Pop(uint64_t x)
{
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return (x * 0x0101010101010101ull) >> 56;
}

// Calls f(i) for every set bit, in ascending order.
template <class F>
void ForEach(const Bits& b, F&& f)
{
    for (size_t w = 0; w < b.size(); w++) {
        uint64_t x = b[w];
        while (x) {
            f((uint32_t)(w * 64 + (size_t)__builtin_ctzll(x)));
            x &= x - 1;
        }
    }
}

// [SECTION] the immutable index

// The texts of a library's records as they were at one moment, for a build off
// the UI thread.
struct Snapshot {
    uint64_t listStamp = 0;
    size_t logPos = 0;
    uint32_t count = 0;
    // Name, path, keywords and description of every record, back to back in
    // chunks (one growing string would be copied whole as it grows).
    std::vector<std::string> chunks;
    std::vector<const char*> field;   // four per record
    std::vector<uint32_t> fieldLen;
    std::vector<uint64_t> mmGroup;
    size_t bytes = 0;

    std::string_view Field(uint32_t r, int f) const { return {field[(size_t)r * 4 + f], fieldLen[(size_t)r * 4 + f]}; }
};

constexpr int kName = 0, kPath = 1, kOther = 2; // keywords or description

struct Data {
    uint64_t listStamp = 0;
    size_t logPos = 0;
    uint32_t count = 0;
    uint32_t words = 0; // 64-bit words of a bit set of the records
    uint32_t maxNameLen = 0;
    std::string vocab;               // every token once, back to back
    std::vector<uint32_t> tokStart;  // tokens + 1
    std::vector<uint32_t> biStart;   // pair of bytes -> the tokens that hold it
    std::vector<uint32_t> biTok;
    std::vector<uint32_t> postStart[3]; // token -> records holding it in each field class (while building)
    std::vector<uint32_t> posts[3];
    std::vector<int32_t> denseSlot[3];  // common tokens keep a bit set instead: its slot, or -1
    // What a search reads of a token, side by side: a word's tokens are spread
    // over the whole vocabulary, and each costs a cache line here rather than
    // one per array. The text start's top bit marks a token kept dense in some
    // field class. Tokens + 1.
    struct Tok {
        uint32_t text;
        uint32_t post[3];
    };
    static constexpr uint32_t kTokDense = 1u << 31;
    std::vector<Tok> tokInfo;
    std::vector<uint64_t> denseBits;
    // Runs between blanks that hold a separator ("door_slam", ".wav"), lower-
    // cased, with their records, and the runs by the short pieces around their
    // separators: a word with a separator is looked up among the runs that
    // hold its rarest piece, without reading a record.
    std::string chunkText;
    std::vector<uint32_t> chunkStart;       // runs + 1 (while building)
    std::vector<uint32_t> chunkPostStart[3]; // run -> places holding it in each field class (while building)
    // What a search reads of a run, side by side: a candidate run costs one or
    // two cache lines here. The text start's top bit marks a run kept dense
    // in some field class. Runs + 1.
    struct Run {
        uint32_t text;
        uint32_t post[3];
    };
    static constexpr uint32_t kRunDense = 1u << 31;
    std::vector<Run> runInfo;
    std::vector<uint32_t> chunkPosts[3];
    std::vector<int32_t> chunkDense[3];      // common runs keep a bit set in denseBits: its slot, or -1
    std::vector<uint32_t> gramStart;         // piece bucket -> the runs that hold such a piece
    std::vector<uint32_t> gramChunk;
    // Tokens by the separator right before or right after them (".wav" holds
    // the token "wav" after "."; "gust_" holds "gust" before "_"), with their
    // places. A word that is one separator and then the start of a token, or
    // the end of a token and then one separator, is the union of one range of
    // these, found by a search: common ones ("wav" after ".") are bit sets.
    std::vector<uint64_t> edgeKey; // token << 9 | side << 8 | separator
    std::vector<uint32_t> edgePostStart[3];
    std::vector<uint32_t> edgePosts[3];
    std::vector<int32_t> edgeDense[3]; // slot in denseBits, or -1
    // Per side, the edges by separator and then token text (the side before
    // a separator by the text read backwards, so a range shares an ending).
    std::vector<uint32_t> edgeOrder[2];
    // Every separator with the byte either side of it ("r_s" in "door_slam"),
    // lower-cased, with its places: a word of three bytes whose middle one is
    // a separator is exactly one of these, found by its key.
    std::vector<uint64_t> triLookup; // key << 32 | id, by key
    std::vector<uint32_t> triPostStart[3];
    std::vector<uint32_t> triPosts[3];
    std::vector<int32_t> triDense[3]; // slot in denseBits, or -1
    std::vector<int32_t> pairSlot;      // pairs of bytes costly to gather: their three sets, or -1
    std::vector<uint64_t> pairBits;
    int32_t byteSlot[256];
    std::vector<uint64_t> byteBits;  // per byte slot, three bit sets (name, path, other)
    // Every set and list of the index numbers records by their place in the
    // ranking's name order (name length, then name bytes, then record), not by
    // record: the first members of a set in that numbering are the ones ranked
    // highest, so the best of a tier are its lowest bits and no name is read.
    std::vector<uint32_t> recOf;     // place -> record
    std::vector<uint32_t> placeOf;   // record -> place
    std::string lowerNames;          // names, lower-cased, back to back in byLower order
    std::vector<uint32_t> nameStart; // by position in byLower, + 1
    std::vector<uint32_t> byLower;   // places by lower-case name
    std::vector<uint16_t> nameLen;   // by place, at most 65535
    std::vector<uint32_t> setMembers; // records in a multichannel set, in record order
    std::vector<uint32_t> setPlace;   // and their places
    std::vector<uint32_t> setGroup;   // each one's set, numbered from 0
    uint32_t groupCount = 0;
    std::vector<uint64_t> groupOf;    // set members by group, then order: their groups
    std::vector<uint32_t> byGroup;    // and the records
    Bits plain;                       // places of records outside sets

    // The lower-case name at position i of byLower.
    std::string_view LowerName(size_t i) const
    {
        return std::string_view(lowerNames).substr(nameStart[i], nameStart[i + 1] - nameStart[i]);
    }
    const uint64_t* ByteSet(int slot, int cls) const { return byteBits.data() + ((size_t)slot * 3 + cls) * words; }
    const uint64_t* DenseSet(int slot) const { return denseBits.data() + (size_t)slot * words; }
    const uint64_t* PairSet(int slot, int cls) const { return pairBits.data() + ((size_t)slot * 3 + cls) * words; }

    size_t Bytes() const
    {
        size_t b = sizeof(*this) + vocab.capacity() + lowerNames.capacity();
        b += chunkText.capacity();
        b += runInfo.capacity() * sizeof(Run);
        b += tokInfo.capacity() * sizeof(Tok);
        for (const auto* v : {&chunkStart, &chunkPostStart[0], &chunkPostStart[1], &chunkPostStart[2], &chunkPosts[0],
                              &chunkPosts[1], &chunkPosts[2], &gramStart, &gramChunk})
            b += v->capacity() * sizeof(uint32_t);
        for (const auto& v : chunkDense)
            b += v.capacity() * sizeof(int32_t);
        b += edgeKey.capacity() * sizeof(uint64_t);
        for (int c = 0; c < 3; c++)
            b += (edgePostStart[c].capacity() + edgePosts[c].capacity() + edgeDense[c].capacity()) * sizeof(uint32_t);
        b += (edgeOrder[0].capacity() + edgeOrder[1].capacity()) * sizeof(uint32_t);
        b += triLookup.capacity() * sizeof(uint64_t);
        for (int c = 0; c < 3; c++)
            b += (triPostStart[c].capacity() + triPosts[c].capacity() + triDense[c].capacity()) * sizeof(uint32_t);
        for (const auto* v : {&tokStart, &biStart, &biTok, &postStart[0], &postStart[1], &postStart[2], &posts[0],
                              &posts[1], &posts[2], &nameStart, &byLower, &recOf, &placeOf, &setMembers, &setPlace, &setGroup,
                              &byGroup})
            b += v->capacity() * sizeof(uint32_t);
        b += nameLen.capacity() * sizeof(uint16_t);
        b += (byteBits.capacity() + plain.capacity() + groupOf.capacity() + denseBits.capacity() +
              pairBits.capacity()) * sizeof(uint64_t);
        b += pairSlot.capacity() * sizeof(int32_t);
        for (const auto& v : denseSlot)
            b += v.capacity() * sizeof(int32_t);
        return b;
    }
};

// The first position from j on whose value is at least t, in a sorted list:
// a few entries one by one (lists of like length), then by steps that double,
// so a long list walked beside a short one is not read entry by entry.
uint32_t SeekAtLeast(const std::vector<uint32_t>& list, uint32_t j, uint32_t end, uint32_t t)
{
    for (int k = 0; k < 8; k++, j++)
        if (j >= end || list[j] >= t)
            return j;
    uint32_t step = 1;
    while (j + step < end && list[j + step] < t) {
        j += step;
        step *= 2;
    }
    if (j < end && list[j] >= t)
        return j;
    return (uint32_t)(std::lower_bound(list.begin() + j, list.begin() + std::min(end, j + step), t) - list.begin());
}

// Adds item t's places in each field class to the three sets: a bit set
// kept whole is merged a word at a time, a list bit by bit.
void AddPostings(const Data& ix, const std::vector<int32_t> (&dense)[3], const std::vector<uint32_t> (&start)[3],
                 const std::vector<uint32_t> (&posts)[3], uint32_t t, uint64_t* const bits[3])
{
    for (int c = 0; c < 3; c++) {
        if (dense[c][t] >= 0) {
            const uint64_t* src = ix.DenseSet(dense[c][t]);
            for (uint32_t k = 0; k < ix.words; k++) bits[c][k] |= src[k];
            continue;
        }
        for (uint32_t p = start[c][t]; p < start[c][t + 1]; p++)
            Set(bits[c], posts[c][p]);
    }
}

// Item -> places in each field class, from each record's items in record
// order, by a counting sort that keeps place order. An item held by one
// record in 32 or more costs no more as a bit set than as a list, and is
// merged into a query word's set a word at a time: it is kept in denseBits.
void BuildPostings(Data& d, uint32_t items, std::vector<uint32_t> (&fwd)[3], std::vector<uint32_t> (&fwdStart)[3],
                   std::vector<uint32_t> (&keptStart)[3], std::vector<uint32_t> (&kept)[3],
                   std::vector<int32_t> (&dense)[3])
{
    const uint32_t denseMin = std::max<uint32_t>(64, d.count / 32);
    for (int c = 0; c < 3; c++) {
        std::vector<uint32_t> start((size_t)items + 1, 0);
        for (uint32_t t : fwd[c]) start[t + 1]++;
        for (uint32_t t = 0; t < items; t++) start[t + 1] += start[t];
        std::vector<uint32_t> at(start.begin(), start.end() - 1);
        std::vector<uint32_t> posts(fwd[c].size());
        for (uint32_t pl = 0; pl < d.count; pl++) {
            const uint32_t r = d.recOf[pl];
            for (uint32_t i = fwdStart[c][r]; i < fwdStart[c][r + 1]; i++)
                posts[at[fwd[c][i]]++] = pl;
        }
        fwd[c] = std::vector<uint32_t>();
        fwdStart[c] = std::vector<uint32_t>();
        dense[c].assign(items, -1);
        keptStart[c].assign(1, 0);
        kept[c].clear();
        for (uint32_t t = 0; t < items; t++) {
            const uint32_t b = start[t], e = start[t + 1];
            if (e - b >= denseMin) {
                dense[c][t] = (int32_t)(d.denseBits.size() / d.words);
                d.denseBits.resize(d.denseBits.size() + d.words, 0);
                uint64_t* bits = d.denseBits.data() + (size_t)dense[c][t] * d.words;
                for (uint32_t i = b; i < e; i++) Set(bits, posts[i]);
            } else {
                kept[c].insert(kept[c].end(), posts.begin() + b, posts.begin() + e);
            }
            keptStart[c].push_back((uint32_t)kept[c].size());
        }
    }
}

using TextIntern::HashBytes;

constexpr uint32_t kGramBuckets = 1u << 18;

// The buckets of the pieces around each separator of a lower-case run: the
// byte before or after it with it, and the three bytes ending, centred on or
// starting at it. A word's own pieces are pieces of every run that holds it.
void GramBuckets(std::string_view run, std::vector<uint32_t>& out)
{
    out.clear();
    const size_t len = run.size();
    for (size_t j = 0; j < len; j++) {
        if (Text::IsSearchWordByte((unsigned char)run[j]))
            continue;
        auto add = [&](size_t from, size_t n) {
            out.push_back((uint32_t)(HashBytes(run.data() + from, n) & (kGramBuckets - 1)));
        };
        if (j >= 1) add(j - 1, 2);
        if (j + 1 < len) add(j, 2);
        if (j >= 2) add(j - 2, 3);
        if (j >= 1 && j + 1 < len) add(j - 1, 3);
        if (j + 2 < len) add(j, 3);
    }
}

// The sides of a token's edge: the token comes after its separator, or
// before it.
constexpr uint32_t kTokenAfter = 0, kTokenBefore = 1;

// A byte that can stand next to a token inside a query word: neither a word
// byte nor a blank.
inline bool IsEdgeSeparator(unsigned char c) { return !Text::IsSearchWordByte(c) && !Text::IsQueryBlank((char)c); }

using TextIntern::TokenTable;

// An edge's token text.
std::string_view EdgeToken(const Data& ix, uint32_t e)
{
    const uint32_t t = (uint32_t)(ix.edgeKey[e] >> 9);
    return std::string_view(ix.vocab.data() + ix.tokStart[t], ix.tokStart[t + 1] - ix.tokStart[t]);
}

// Text order, or the order of the texts read backwards.
int CompareEdgeText(std::string_view a, std::string_view b, bool backwards)
{
    if (!backwards)
        return a.compare(b);
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 1; i <= n; i++) {
        const unsigned char x = (unsigned char)a[a.size() - i], y = (unsigned char)b[b.size() - i];
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The search order of one side's edges: by separator, then by token text.
bool FindEdgeBefore(const Data& ix, uint32_t a, uint32_t b, bool backwards)
{
    const uint32_t sa = (uint32_t)(ix.edgeKey[a] & 255), sb = (uint32_t)(ix.edgeKey[b] & 255);
    if (sa != sb)
        return sa < sb;
    return CompareEdgeText(EdgeToken(ix, a), EdgeToken(ix, b), backwards) < 0;
}

// Adds the places of a word that is one separator and a token's start
// (".wav") or a token's end and one separator ("gust_") to the three sets:
// the union of the edges whose token starts (ends) so, next to that
// separator on that side. False for any other word.
bool GatherEdges(const Data& ix, std::string_view w, uint64_t* const bits[3])
{
    if (w.size() < 2)
        return false;
    size_t seps = 0, at = 0;
    for (size_t i = 0; i < w.size(); i++) {
        if (!Text::IsSearchWordByte((unsigned char)w[i])) {
            seps++;
            at = i;
        }
    }
    if (seps != 1 || (at != 0 && at != w.size() - 1) || !IsEdgeSeparator((unsigned char)w[at]))
        return false;
    const bool backwards = at != 0;
    const uint32_t sep = (unsigned char)w[at];
    const std::string_view part = backwards ? w.substr(0, w.size() - 1) : w.substr(1);
    const std::vector<uint32_t>& order = ix.edgeOrder[backwards ? kTokenBefore : kTokenAfter];
    auto holds = [&](uint32_t e) {
        const std::string_view t = EdgeToken(ix, e);
        return t.size() >= part.size() &&
               (backwards ? t.substr(t.size() - part.size()) == part : t.substr(0, part.size()) == part);
    };
    auto i = std::partition_point(order.begin(), order.end(), [&](uint32_t e) {
        const uint32_t s = (uint32_t)(ix.edgeKey[e] & 255);
        return s != sep ? s < sep : CompareEdgeText(EdgeToken(ix, e), part, backwards) < 0;
    });
    for (; i != order.end() && (uint32_t)(ix.edgeKey[*i] & 255) == sep && holds(*i); ++i) {
        AddPostings(ix, ix.edgeDense, ix.edgePostStart, ix.edgePosts, *i, bits);
    }
    return true;
}

// Adds a token's places in each field class to the three sets.
void AddTokenPostings(const Data& ix, uint32_t t, uint64_t* const bits[3])
{
    const Data::Tok& info = ix.tokInfo[t];
    const Data::Tok& next = ix.tokInfo[t + 1];
    for (int c = 0; c < 3; c++) {
        const int32_t dense = (info.text & Data::kTokDense) ? ix.denseSlot[c][t] : -1;
        if (dense >= 0) {
            const uint64_t* src = ix.DenseSet(dense);
            for (uint32_t k = 0; k < ix.words; k++) bits[c][k] |= src[k];
            continue;
        }
        const uint32_t* p = ix.posts[c].data();
        for (uint32_t i = info.post[c]; i < next.post[c]; i++)
            Set(bits[c], p[i]);
    }
}

// Adds the records of every token that holds w, found through the tokens
// holding the pair of bytes `pair`, to the three sets.
// `also`, when not pair, is a second pair the tokens must hold: both lists are
// in token order, so they are walked together and only tokens on both are read.
// The tokens found lie all over the vocabulary: their places, texts and
// postings are fetched some way ahead, so their misses overlap.
void GatherTokens(const Data& ix, uint32_t pair, std::string_view w, uint64_t* const bits[3], uint32_t also)
{
    std::vector<uint32_t> found;
    uint32_t j = ix.biStart[also];
    const uint32_t jEnd = ix.biStart[also + 1];
    for (uint32_t i = ix.biStart[pair]; i < ix.biStart[pair + 1]; i++) {
        const uint32_t t = ix.biTok[i];
        if (also != pair) {
            j = SeekAtLeast(ix.biTok, j, jEnd, t);
            if (j == jEnd)
                break;
            if (ix.biTok[j] != t)
                continue;
        }
        found.push_back(t);
    }
    constexpr size_t kInfoAhead = 16, kTextAhead = 8;
    const size_t count = found.size();
    size_t kept = 0;
    for (size_t i = 0; i < count; i++) {
        if (i + kInfoAhead < count)
            __builtin_prefetch(&ix.tokInfo[found[i + kInfoAhead]]);
        if (i + kTextAhead < count)
            __builtin_prefetch(ix.vocab.data() + (ix.tokInfo[found[i + kTextAhead]].text & ~Data::kTokDense));
        const uint32_t t = found[i];
        const uint32_t from = ix.tokInfo[t].text & ~Data::kTokDense, to = ix.tokInfo[t + 1].text & ~Data::kTokDense;
        const std::string_view tok(ix.vocab.data() + from, to - from);
        if (tok.size() < w.size() || (tok.size() > w.size() && tok.find(w) == std::string_view::npos) ||
            (tok.size() == w.size() && tok != w))
            continue;
        found[kept++] = t;
    }
    constexpr size_t kPostAhead = 8;
    for (size_t i = 0; i < kept; i++) {
        if (i + kPostAhead < kept) {
            const Data::Tok& ahead = ix.tokInfo[found[i + kPostAhead]];
            for (int c = 0; c < 3; c++)
                __builtin_prefetch(ix.posts[c].data() + ahead.post[c]);
        }
        AddTokenPostings(ix, found[i], bits);
    }
}

std::shared_ptr<const Data> Build(const Snapshot& s, const std::atomic<bool>& cancel)
{
    // Offsets are 32-bit: a library past that is searched by a plain scan.
    if (s.bytes >= UINT32_MAX / 2 || (uint64_t)s.count * 64 >= UINT32_MAX)
        return nullptr;
    auto d = std::make_shared<Data>();
    const uint32_t n = s.count;
    d->listStamp = s.listStamp;
    d->logPos = s.logPos;
    d->count = n;
    d->words = (n + 63) / 64;
    d->tokStart.push_back(0);
    for (int& slot : d->byteSlot) slot = -1;
    TokenTable table;
    table.text = &d->vocab;
    table.start = &d->tokStart;
    TokenTable chunkTable;
    d->chunkStart.push_back(0);
    chunkTable.text = &d->chunkText;
    chunkTable.start = &d->chunkStart;

    // The name order first: every set below is numbered by it.
    d->recOf.resize(n);
    std::iota(d->recOf.begin(), d->recOf.end(), 0u);
    std::sort(d->recOf.begin(), d->recOf.end(), [&](uint32_t a, uint32_t b) {
        const std::string_view x = s.Field(a, 0), y = s.Field(b, 0);
        if (x.size() != y.size()) return x.size() < y.size();
        const int cmp = x.compare(y);
        return cmp != 0 ? cmp < 0 : a < b;
    });
    d->placeOf.resize(n);
    for (uint32_t i = 0; i < n; i++)
        d->placeOf[d->recOf[i]] = i;
    if (cancel.load(std::memory_order_relaxed))
        return nullptr;

    // Each record's tokens per field class, once each, in record order.
    std::vector<uint32_t> fwd[3], fwdStart[3], lastSeen[3];
    std::vector<uint32_t> chunkFwd[3], chunkFwdStart[3], chunkSeen[3];
    for (int c = 0; c < 3; c++) {
        fwdStart[c].reserve((size_t)n + 1);
        chunkFwdStart[c].reserve((size_t)n + 1);
        chunkFwdStart[c].push_back(0);
    }
    std::vector<uint32_t> edgeFwd[3], edgeFwdStart[3], edgeSeen[3];
    std::unordered_map<uint64_t, uint32_t> edgeIds;
    for (int c = 0; c < 3; c++) {
        edgeFwdStart[c].reserve((size_t)n + 1);
        edgeFwdStart[c].push_back(0);
    }
    auto addEdge = [&](int c, uint32_t r, uint32_t t, uint32_t side, unsigned char sep) {
        const uint64_t key = (uint64_t)t << 9 | side << 8 | sep;
        const auto found = edgeIds.try_emplace(key, (uint32_t)d->edgeKey.size());
        if (found.second)
            d->edgeKey.push_back(key);
        const uint32_t e = found.first->second;
        if (e >= edgeSeen[c].size()) {
            for (auto& l : edgeSeen) l.resize((size_t)e + 1 + e / 2, 0);
        }
        if (edgeSeen[c][e] != r + 1) {
            edgeSeen[c][e] = r + 1;
            edgeFwd[c].push_back(e);
        }
    };
    // A separator with its neighbours by a flat table: (before, separator,
    // after), the separators numbered densely.
    uint8_t sepIndex[256];
    uint32_t seps = 0;
    for (int b = 0; b < 256; b++)
        sepIndex[b] = IsEdgeSeparator((unsigned char)b) ? (uint8_t)seps++ : 0;
    std::vector<uint32_t> triIds((size_t)256 * seps * 256, UINT32_MAX);
    std::vector<uint32_t> triKeys; // id -> (before << 16 | separator << 8 | after)
    std::vector<uint32_t> triFwd[3], triFwdStart[3], triSeen[3];
    for (int c = 0; c < 3; c++) {
        triFwdStart[c].reserve((size_t)n + 1);
        triFwdStart[c].push_back(0);
    }
    auto addTri = [&](int c, uint32_t r, unsigned char before, unsigned char sep, unsigned char after) {
        uint32_t& id = triIds[((size_t)before * seps + sepIndex[sep]) * 256 + after];
        if (id == UINT32_MAX) {
            id = (uint32_t)triKeys.size();
            triKeys.push_back((uint32_t)before << 16 | (uint32_t)sep << 8 | after);
            for (auto& l : triSeen) l.resize(triKeys.size(), 0);
        }
        if (triSeen[c][id] != r + 1) {
            triSeen[c][id] = r + 1;
            triFwd[c].push_back(id);
        }
    };
    std::string tok, chunk;
    d->nameStart.reserve((size_t)n + 1);
    for (uint32_t r = 0; r < n; r++) {
        if ((r & 4095) == 0 && cancel.load(std::memory_order_relaxed))
            return nullptr;
        uint64_t present[3][4] = {};
        for (int c = 0; c < 3; c++)
            fwdStart[c].push_back((uint32_t)fwd[c].size());
        for (int f = 0; f < 4; f++) {
            const int c = f == 0 ? kName : f == 1 ? kPath : kOther;
            const std::string_view text = s.Field(r, f);
            const char* p = text.data();
            const size_t len = text.size();
            if (f == 0) {
                d->nameStart.push_back((uint32_t)d->lowerNames.size());
                for (size_t i = 0; i < len; i++) d->lowerNames += Text::LowerAscii(p[i]);
                d->maxNameLen = std::max(d->maxNameLen, (uint32_t)len);
            }
            for (size_t i = 0; i <= len; i++) {
                const unsigned char b = i < len ? (unsigned char)Text::LowerAscii(p[i]) : 0;
                if (i < len)
                    present[c][b >> 6] |= 1ull << (b & 63);
                if (i < len && Text::IsSearchWordByte(b)) {
                    tok += (char)b;
                    continue;
                }
                if (tok.empty())
                    continue;
                const uint32_t t = table.Intern(tok);
                const size_t first = i - tok.size();
                tok.clear();
                if (first > 0 && IsEdgeSeparator((unsigned char)p[first - 1]))
                    addEdge(c, r, t, kTokenAfter, (unsigned char)p[first - 1]);
                if (i < len && IsEdgeSeparator((unsigned char)p[i]))
                    addEdge(c, r, t, kTokenBefore, (unsigned char)p[i]);
                if (t >= lastSeen[c].size()) {
                    for (auto& l : lastSeen) l.resize((size_t)t + 1 + t / 2, 0);
                }
                if (lastSeen[c][t] != r + 1) {
                    lastSeen[c][t] = r + 1;
                    fwd[c].push_back(t);
                }
            }
            for (size_t j = 1; j + 1 < len; j++)
                if (IsEdgeSeparator((unsigned char)p[j]) && !Text::IsQueryBlank(p[j - 1]) && !Text::IsQueryBlank(p[j + 1]))
                    addTri(c, r, (unsigned char)Text::LowerAscii(p[j - 1]), (unsigned char)p[j],
                           (unsigned char)Text::LowerAscii(p[j + 1]));
            // Runs between blanks that hold a separator: a query word never
            // holds a blank, so it lies inside one such run or in none.
            for (size_t i = 0; i < len;) {
                while (i < len && Text::IsQueryBlank(p[i])) i++;
                const size_t b = i;
                bool sep = false;
                while (i < len && !Text::IsQueryBlank(p[i])) {
                    sep = sep || !Text::IsSearchWordByte((unsigned char)p[i]);
                    i++;
                }
                if (!sep || i - b < 2)
                    continue;
                chunk.clear();
                for (size_t k = b; k < i; k++) chunk += Text::LowerAscii(p[k]);
                const uint32_t t = chunkTable.Intern(chunk);
                if (t >= chunkSeen[c].size()) {
                    for (auto& l : chunkSeen) l.resize((size_t)t + 1 + t / 2, 0);
                }
                if (chunkSeen[c][t] != r + 1) {
                    chunkSeen[c][t] = r + 1;
                    chunkFwd[c].push_back(t);
                }
            }
        }
        for (int c = 0; c < 3; c++) {
            chunkFwdStart[c].push_back((uint32_t)chunkFwd[c].size());
            edgeFwdStart[c].push_back((uint32_t)edgeFwd[c].size());
            triFwdStart[c].push_back((uint32_t)triFwd[c].size());
        }
        for (int c = 0; c < 3; c++) {
            for (int q = 0; q < 4; q++) {
                uint64_t x = present[c][q];
                while (x) {
                    const int b = q * 64 + __builtin_ctzll(x);
                    x &= x - 1;
                    if (d->byteSlot[b] < 0) {
                        d->byteSlot[b] = (int32_t)(d->byteBits.size() / ((size_t)3 * d->words));
                        d->byteBits.resize(d->byteBits.size() + (size_t)3 * d->words, 0);
                    }
                    Set(d->byteBits.data() + ((size_t)d->byteSlot[b] * 3 + c) * d->words, d->placeOf[r]);
                }
            }
        }
    }
    d->nameStart.push_back((uint32_t)d->lowerNames.size());
    for (int c = 0; c < 3; c++)
        fwdStart[c].push_back((uint32_t)fwd[c].size());
    const uint32_t tokens = (uint32_t)d->tokStart.size() - 1;

    // Token -> records, by a counting sort that keeps record order.
    for (int c = 0; c < 3; c++) {
        lastSeen[c] = std::vector<uint32_t>();
        std::vector<uint32_t>& start = d->postStart[c];
        start.assign((size_t)tokens + 1, 0);
        for (uint32_t t : fwd[c]) start[t + 1]++;
        for (uint32_t t = 0; t < tokens; t++) start[t + 1] += start[t];
        std::vector<uint32_t> at(start.begin(), start.end() - 1);
        d->posts[c].resize(fwd[c].size());
        for (uint32_t pl = 0; pl < n; pl++) {
            const uint32_t r = d->recOf[pl];
            for (uint32_t i = fwdStart[c][r]; i < fwdStart[c][r + 1]; i++)
                d->posts[c][at[fwd[c][i]]++] = pl;
        }
        fwd[c] = std::vector<uint32_t>();
        fwdStart[c] = std::vector<uint32_t>();
        if (cancel.load(std::memory_order_relaxed))
            return nullptr;

        // A token held by one record in 32 or more costs no more as a bit set
        // than as a list, and is merged into a query word's set a word at a time.
        const uint32_t denseMin = std::max<uint32_t>(64, n / 32);
        std::vector<int32_t>& slot = d->denseSlot[c];
        slot.assign(tokens, -1);
        std::vector<uint32_t> kept;
        std::vector<uint32_t> keptStart(1, 0);
        for (uint32_t t = 0; t < tokens; t++) {
            const uint32_t b = start[t], e = start[t + 1];
            if (e - b >= denseMin) {
                slot[t] = (int32_t)(d->denseBits.size() / d->words);
                d->denseBits.resize(d->denseBits.size() + d->words, 0);
                uint64_t* bits = d->denseBits.data() + (size_t)slot[t] * d->words;
                for (uint32_t i = b; i < e; i++) Set(bits, d->posts[c][i]);
            } else {
                kept.insert(kept.end(), d->posts[c].begin() + b, d->posts[c].begin() + e);
            }
            keptStart.push_back((uint32_t)kept.size());
        }
        d->posts[c] = std::move(kept);
        start = std::move(keptStart);
    }
    d->tokInfo.resize((size_t)tokens + 1);
    for (uint32_t t = 0; t <= tokens; t++) {
        Data::Tok& info = d->tokInfo[t];
        info.text = d->tokStart[t];
        for (int c = 0; c < 3; c++) {
            info.post[c] = d->postStart[c][t];
            if (t < tokens && d->denseSlot[c][t] >= 0)
                info.text |= Data::kTokDense;
        }
    }
    for (auto& v : d->postStart)
        v = std::vector<uint32_t>();

    // Runs with separators -> places, and piece buckets -> runs.
    {
        const uint32_t runs = (uint32_t)d->chunkStart.size() - 1;
        for (auto& l : chunkSeen) l = std::vector<uint32_t>();
        BuildPostings(*d, runs, chunkFwd, chunkFwdStart, d->chunkPostStart, d->chunkPosts, d->chunkDense);
        if (cancel.load(std::memory_order_relaxed))
            return nullptr;
        d->gramStart.assign((size_t)kGramBuckets + 1, 0);
        std::vector<uint32_t> grams;
        auto runGrams = [&](uint32_t t) {
            GramBuckets(std::string_view(d->chunkText).substr(d->chunkStart[t], d->chunkStart[t + 1] - d->chunkStart[t]),
                        grams);
            std::sort(grams.begin(), grams.end());
            grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
        };
        uint64_t gramTotal = 0;
        for (uint32_t t = 0; t < runs; t++) {
            runGrams(t);
            gramTotal += grams.size();
            for (uint32_t g : grams) d->gramStart[g + 1]++;
        }
        if (gramTotal >= UINT32_MAX)
            return nullptr; // past 32-bit offsets: the plain scan
        for (uint32_t g = 0; g < kGramBuckets; g++) d->gramStart[g + 1] += d->gramStart[g];
        std::vector<uint32_t> at(d->gramStart.begin(), d->gramStart.end() - 1);
        d->gramChunk.resize(d->gramStart[kGramBuckets]);
        for (uint32_t t = 0; t < runs; t++) {
            runGrams(t);
            for (uint32_t g : grams) d->gramChunk[at[g]++] = t;
        }
        d->runInfo.resize((size_t)runs + 1);
        for (uint32_t t = 0; t <= runs; t++) {
            Data::Run& run = d->runInfo[t];
            run.text = d->chunkStart[t];
            for (int c = 0; c < 3; c++) {
                run.post[c] = d->chunkPostStart[c][t];
                if (t < runs && d->chunkDense[c][t] >= 0)
                    run.text |= Data::kRunDense;
            }
        }
        d->chunkStart = std::vector<uint32_t>();
        for (auto& v : d->chunkPostStart)
            v = std::vector<uint32_t>();
    }
    if (cancel.load(std::memory_order_relaxed))
        return nullptr;

    // Edges -> places (common ones as bit sets), and the edges in search order.
    {
        const uint32_t edges = (uint32_t)d->edgeKey.size();
        edgeIds = std::unordered_map<uint64_t, uint32_t>();
        for (auto& l : edgeSeen) l = std::vector<uint32_t>();
        BuildPostings(*d, edges, edgeFwd, edgeFwdStart, d->edgePostStart, d->edgePosts, d->edgeDense);
        for (uint32_t e = 0; e < edges; e++)
            d->edgeOrder[(d->edgeKey[e] >> 8) & 1].push_back(e);
        const Data& ix = *d;
        std::sort(d->edgeOrder[kTokenAfter].begin(), d->edgeOrder[kTokenAfter].end(), [&ix](uint32_t a, uint32_t b) {
            return FindEdgeBefore(ix, a, b, false);
        });
        std::sort(d->edgeOrder[kTokenBefore].begin(), d->edgeOrder[kTokenBefore].end(), [&ix](uint32_t a, uint32_t b) {
            return FindEdgeBefore(ix, a, b, true);
        });
    }
    if (cancel.load(std::memory_order_relaxed))
        return nullptr;

    // Separators with their neighbours -> places.
    {
        const uint32_t tris = (uint32_t)triKeys.size();
        triIds = std::vector<uint32_t>();
        for (auto& l : triSeen) l = std::vector<uint32_t>();
        BuildPostings(*d, tris, triFwd, triFwdStart, d->triPostStart, d->triPosts, d->triDense);
        d->triLookup.reserve(tris);
        for (uint32_t t = 0; t < tris; t++)
            d->triLookup.push_back((uint64_t)triKeys[t] << 32 | t);
        std::sort(d->triLookup.begin(), d->triLookup.end());
    }
    if (cancel.load(std::memory_order_relaxed))
        return nullptr;

    // Pair of bytes -> tokens holding it, to find the tokens a query word lies in.
    {
        d->biStart.assign(65537, 0);
        std::vector<uint32_t> pairs;
        auto tokenPairs = [&](uint32_t t) {
            pairs.clear();
            const char* p = d->vocab.data() + d->tokStart[t];
            const size_t len = d->tokStart[t + 1] - d->tokStart[t];
            for (size_t i = 0; i + 1 < len; i++)
                pairs.push_back((uint32_t)((unsigned char)p[i] << 8 | (unsigned char)p[i + 1]));
            std::sort(pairs.begin(), pairs.end());
            pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
        };
        for (uint32_t t = 0; t < tokens; t++) {
            tokenPairs(t);
            for (uint32_t k : pairs) d->biStart[k + 1]++;
        }
        for (size_t k = 0; k < 65536; k++) d->biStart[k + 1] += d->biStart[k];
        std::vector<uint32_t> at(d->biStart.begin(), d->biStart.end() - 1);
        d->biTok.resize(d->biStart[65536]);
        for (uint32_t t = 0; t < tokens; t++) {
            tokenPairs(t);
            for (uint32_t k : pairs) d->biTok[at[k]++] = t;
        }
    }
    if (cancel.load(std::memory_order_relaxed))
        return nullptr;

    // Name orders: by lower-case name for the prefix bonus, by length then bytes
    // for the length term and the name order of the ranking.
    d->byLower.resize(n);
    std::iota(d->byLower.begin(), d->byLower.end(), 0u);
    std::sort(d->byLower.begin(), d->byLower.end(), [&](uint32_t a, uint32_t b) {
        const std::string_view x = d->LowerName(a), y = d->LowerName(b);
        return x != y ? x < y : a < b;
    });
    {
        // Kept in sorted order, so a prefix range is read front to back.
        std::string sorted;
        std::vector<uint32_t> start;
        sorted.reserve(d->lowerNames.size());
        start.reserve((size_t)n + 1);
        d->nameLen.resize(n);
        for (uint32_t r = 0; r < n; r++)
            d->nameLen[d->placeOf[r]] = (uint16_t)std::min<uint32_t>(65535, d->nameStart[r + 1] - d->nameStart[r]);
        for (uint32_t r : d->byLower) {
            start.push_back((uint32_t)sorted.size());
            sorted += d->LowerName(r);
        }
        start.push_back((uint32_t)sorted.size());
        d->lowerNames = std::move(sorted);
        d->nameStart = std::move(start);
        for (uint32_t& r : d->byLower)
            r = d->placeOf[r];
    }

    d->plain.assign(d->words, 0);
    std::unordered_map<uint64_t, uint32_t> groupIds;
    for (uint32_t r = 0; r < n; r++) {
        if (s.mmGroup[r] != 0) {
            d->setMembers.push_back(r);
            d->setPlace.push_back(d->placeOf[r]);
            d->setGroup.push_back(groupIds.try_emplace(s.mmGroup[r], (uint32_t)groupIds.size()).first->second);
        } else {
            Set(d->plain, d->placeOf[r]);
        }
    }
    d->groupCount = (uint32_t)groupIds.size();
    // Two-letter words whose tokens are many or common cost too much to gather
    // on a keystroke: their sets are kept whole.
    d->pairSlot.assign(65536, -1);
    for (uint32_t k = 0; k < 65536; k++) {
        if (cancel.load(std::memory_order_relaxed))
            return nullptr;
        uint64_t cost = 0;
        for (uint32_t i = d->biStart[k]; i < d->biStart[k + 1]; i++) {
            const uint32_t t = d->biTok[i];
            for (int c = 0; c < 3; c++)
                cost += d->denseSlot[c][t] >= 0 ? d->words : d->tokInfo[t + 1].post[c] - d->tokInfo[t].post[c];
        }
        if (cost < std::max<uint64_t>(4096, n / 8))
            continue;
        const int32_t slot = (int32_t)(d->pairBits.size() / ((size_t)3 * d->words));
        d->pairBits.resize(d->pairBits.size() + (size_t)3 * d->words, 0);
        d->pairSlot[k] = slot;
        const char pair[2] = {(char)(k >> 8), (char)(k & 255)};
        uint64_t* bits[3];
        for (int c = 0; c < 3; c++)
            bits[c] = d->pairBits.data() + ((size_t)slot * 3 + c) * d->words;
        GatherTokens(*d, k, std::string_view(pair, 2), bits, k);
    }

    d->byGroup = d->setMembers;
    std::sort(d->byGroup.begin(), d->byGroup.end(), [&](uint32_t a, uint32_t b) {
        return s.mmGroup[a] != s.mmGroup[b] ? s.mmGroup[a] < s.mmGroup[b] : a < b;
    });
    for (uint32_t r : d->byGroup)
        d->groupOf.push_back(s.mmGroup[r]);
    return d;
}

// [SECTION] the build thread

constexpr size_t kChunkBytes = 4u << 20;

std::mutex s_buildMutex;
std::condition_variable s_buildCv;
std::deque<std::unique_ptr<Snapshot>> s_jobs;
std::vector<std::shared_ptr<const Data>> s_done;
std::vector<uint64_t> s_failed; // list stamps whose build gave nothing
std::vector<std::shared_ptr<const void>> s_trash; // replaced indexes and copies, freed by the build thread
std::vector<std::string> s_spareChunks;
size_t s_spareWanted = 0;
bool s_sparesAsked = false; // UI thread: spares were asked for since the last copy ended
bool s_buildBusy = false;
Worker s_builder("find index"); // last, so it is joined before the queue goes

void BuilderLoop()
{
    while (true) {
        std::unique_ptr<Snapshot> job;
        {
            std::unique_lock<std::mutex> lock(s_buildMutex);
            while (s_jobs.empty() && !s_builder.Cancelled()) {
                if (s_spareChunks.size() < s_spareWanted) {
                    lock.unlock();
                    std::string chunk;
                    chunk.resize(kChunkBytes); // touches every page
                    chunk.clear();
                    lock.lock();
                    s_spareChunks.push_back(std::move(chunk));
                    continue;
                }
                if (!s_trash.empty()) {
                    // Hundreds of megabytes go back to the system here, not in a frame.
                    std::vector<std::shared_ptr<const void>> trash;
                    trash.swap(s_trash);
                    lock.unlock();
                    trash.clear();
                    lock.lock();
                    continue;
                }
                // Nothing to do: sleep until a job, trash or the stop arrives.
                s_buildCv.wait(lock);
            }
            if (s_builder.Cancelled())
                return;
            job = std::move(s_jobs.front());
            s_jobs.pop_front();
            s_buildBusy = true;
        }
        std::shared_ptr<const Data> built;
        try {
            built = Build(*job, s_builder.cancel);
        } catch (...) {
            built = nullptr; // out of memory: that library stays on the plain scan
        }
        const uint64_t stamp = job->listStamp;
        job.reset();
        {
            std::lock_guard<std::mutex> lock(s_buildMutex);
            if (built)
                s_done.push_back(std::move(built));
            else if (!s_builder.Cancelled())
                s_failed.push_back(stamp);
            s_buildBusy = false;
        }
        s_buildCv.notify_all();
    }
}

// [SECTION] per-library state on the UI thread

struct WordSet {
    std::string word;
    Bits n, p, o; // in the name, in the path, in the keywords or description
    Bits any;     // in any of them: what narrowing the matches reads
    // As the first word of a query: the names that begin with it, and those
    // that are it (or it and "."), taken when first asked for.
    mutable bool bonus = false;
    mutable Bits prefix, exact;
};

// Fills the word's `any` set; records changed since the build are first
// cleared from the sets, as the caller reads them directly.
void SetAny(WordSet& ws, const Bits* dirty)
{
    const size_t words = ws.n.size();
    ws.any.resize(words);
    uint64_t* __restrict n = ws.n.data();
    uint64_t* __restrict p = ws.p.data();
    uint64_t* __restrict o = ws.o.data();
    uint64_t* __restrict any = ws.any.data();
    if (!dirty) {
        for (size_t k = 0; k < words; k++)
            any[k] = n[k] | p[k] | o[k];
        return;
    }
    const uint64_t* __restrict d = dirty->data();
    for (size_t k = 0; k < words; k++) {
        n[k] &= ~d[k];
        p[k] &= ~d[k];
        o[k] &= ~d[k];
        any[k] = n[k] | p[k] | o[k];
    }
}

// m &= any ^ flip over the words of a set, and the number of bits left: the
// pass that narrows the matches by each query word. With the popcount
// instruction where the machine has one (the baseline instruction set lacks it).
__attribute__((target("popcnt"))) uint64_t NarrowCountPopcnt(uint64_t* __restrict m, const uint64_t* __restrict any,
                                                              uint64_t flip, size_t words)
{
    uint64_t count = 0;
    for (size_t k = 0; k < words; k++) {
        m[k] &= any[k] ^ flip;
        count += (uint64_t)__builtin_popcountll(m[k]);
    }
    return count;
}

uint64_t NarrowCount(uint64_t* __restrict m, const uint64_t* __restrict any, uint64_t flip, size_t words)
{
    static const bool s_popcnt = __builtin_cpu_supports("popcnt");
    if (s_popcnt)
        return NarrowCountPopcnt(m, any, flip, words);
    uint64_t count = 0;
    for (size_t k = 0; k < words; k++) {
        m[k] &= any[k] ^ flip;
        count += Pop(m[k]);
    }
    return count;
}

struct LibState {
    uint64_t listStamp = 0;
    std::shared_ptr<const Data> index;   // built for listStamp, or null
    size_t logPos = 0;                   // changedRecords already marked dirty
    Bits dirty;                          // places of records changed since the build: read directly
    std::vector<uint32_t> dirtyList;     // and the records
    bool building = false;               // a build for listStamp is queued or running
    std::unique_ptr<Snapshot> copying;   // the texts being copied for the next build
    bool failed = false;                 // the build gave nothing: stay on the plain scan
    uint64_t cacheStamp = 0;             // the library's changeStamp the cached word sets belong to
    std::vector<std::shared_ptr<const WordSet>> cache; // recent query words, newest last
};

std::vector<LibState> s_states; // by library position

// Changed records read directly cost a little on every search; past this many
// the index is rebuilt.
size_t DirtyLimit(size_t n) { return 512 + n / 2048; }

bool EnsureBuilder()
{
    if (s_builder.Running())
        return true;
    auto wake = [] {
        { std::lock_guard<std::mutex> lock(s_buildMutex); }
        s_buildCv.notify_all();
    };
    return s_builder.Start(BuilderLoop, wake);
}

void Enqueue(std::unique_ptr<Snapshot> snap, LibState& st)
{
    {
        std::lock_guard<std::mutex> lock(s_buildMutex);
        // Jobs for lists that no longer exist are dropped unbuilt.
        s_jobs.erase(std::remove_if(s_jobs.begin(), s_jobs.end(),
                                    [](const std::unique_ptr<Snapshot>& j) {
                                        for (const LibState& s : s_states)
                                            if (s.listStamp == j->listStamp) return false;
                                        return true;
                                    }),
                     s_jobs.end());
        s_jobs.push_back(std::move(snap));
    }
    st.building = true;
    if (!EnsureBuilder())
        st.failed = true;
    s_buildCv.notify_all();
}

// Chunks for the copy whose pages the build thread has already touched: the
// first touch of a page costs tens of microseconds, which a frame should not
// pay a thousand times over. Guarded by s_buildMutex.
// A chunk of at least `bytes` for the copy: a touched spare when one is ready.
std::string TakeChunk(size_t bytes)
{
    std::string chunk;
    if (bytes <= kChunkBytes) {
        {
            std::lock_guard<std::mutex> lock(s_buildMutex);
            if (!s_spareChunks.empty()) {
                chunk = std::move(s_spareChunks.back());
                s_spareChunks.pop_back();
            }
            s_spareWanted = 2; // keep the build thread a chunk or two ahead
        }
        s_sparesAsked = true;
        s_buildCv.notify_all();
        EnsureBuilder();
    }
    chunk.clear();
    chunk.reserve(std::max(bytes, kChunkBytes));
    return chunk;
}

double CopyMsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Copies records into s until it holds all of them (true), or budget bytes
// were copied or the frame's share of time went (false; budget is used up).
bool ContinueSnapshot(const SFXLibrary& lib, Snapshot& s, size_t& budget, std::chrono::steady_clock::time_point t0)
{
    if (s.field.empty()) {
        s.listStamp = lib.listStamp;
        s.logPos = lib.changedRecords.size();
        s.count = (uint32_t)lib.files.size();
        s.field.reserve(lib.files.size() * 4);
        s.fieldLen.reserve(lib.files.size() * 4);
        s.mmGroup.reserve(lib.files.size());
    }
    size_t r = s.field.size() / 4;
    size_t copied = 0; // each call copies something, however short the time
    while (r < s.count) {
        if (budget == 0)
            return false;
        if (copied > 0 && (copied & 63) == 0 && CopyMsSince(t0) >= g_limits.copyMs) {
            budget = 0;
            return false;
        }
        const AudioFileInfo& f = lib.files[r];
        const size_t bytes = f.name.size() + f.path.size() + f.keywords.size() + f.description.size();
        if (s.chunks.empty() || s.chunks.back().capacity() - s.chunks.back().size() < bytes)
            s.chunks.push_back(TakeChunk(bytes));
        std::string& chunk = s.chunks.back();
        for (const std::string* t : {&f.name, &f.path, &f.keywords, &f.description}) {
            s.field.push_back(chunk.data() + chunk.size()); // the chunk never grows past its reserve
            s.fieldLen.push_back((uint32_t)std::min<size_t>(t->size(), UINT32_MAX));
            chunk += *t;
        }
        s.mmGroup.push_back(f.mmGroup);
        s.bytes += bytes;
        budget -= std::min(budget, bytes + 64);
        r++;
        copied++;
    }
    return true;
}


// [SECTION] query words as bit sets

struct Search {
    const SFXLibrary& lib;
    const Data* ix; // null: every record is read directly
    const LibState* st;
    uint32_t n;
    uint32_t words;
};

// A record's place in the sets of a search: its place in the index's name
// order, or the record itself without an index.
inline uint32_t PlaceOf(const Search& s, uint32_t r) { return s.ix ? s.ix->placeOf[r] : r; }
inline uint32_t RecordAt(const Search& s, uint32_t place) { return s.ix ? s.ix->recOf[place] : place; }

// Sets the bits of record r in ws from its own texts.
void Direct(const Search& s, const std::string& w, uint32_t r, WordSet& ws)
{
    const AudioFileInfo& f = s.lib.files[r];
    const uint32_t pl = PlaceOf(s, r);
    if (ContainsCI(f.name, w)) Set(ws.n, pl);
    if (ContainsCI(f.path, w)) Set(ws.p, pl);
    if (ContainsCI(f.keywords, w) || ContainsCI(f.description, w)) Set(ws.o, pl);
}

// The word's sets for the records the index holds as they were built (changed
// records are left to the caller).
void FromIndex(const Search& s, const std::string& w, WordSet& ws)
{
    const Data& ix = *s.ix;
    Bits* out[3] = {&ws.n, &ws.p, &ws.o};
    if (w.size() == 1) {
        const int slot = ix.byteSlot[(unsigned char)w[0]];
        if (slot >= 0)
            for (int c = 0; c < 3; c++)
                memcpy(out[c]->data(), ix.ByteSet(slot, c), (size_t)s.words * sizeof(uint64_t));
        return;
    }
    bool oneRun = true;
    for (char ch : w)
        oneRun = oneRun && Text::IsSearchWordByte((unsigned char)ch);
    if (oneRun) {
        // Every occurrence lies inside one token: the union of the tokens that
        // hold the word is exact.
        uint32_t best = 0, bestSize = UINT32_MAX, second = 0, secondSize = UINT32_MAX;
        for (size_t i = 0; i + 1 < w.size(); i++) {
            const uint32_t k = (uint32_t)((unsigned char)w[i] << 8 | (unsigned char)w[i + 1]);
            const uint32_t size = ix.biStart[k + 1] - ix.biStart[k];
            if (k == best || k == second)
                continue;
            if (size < bestSize) {
                second = best;
                secondSize = bestSize;
                best = k;
                bestSize = size;
            } else if (size < secondSize) {
                second = k;
                secondSize = size;
            }
        }
        if (secondSize == UINT32_MAX)
            second = best;
        if (w.size() == 2 && ix.pairSlot[best] >= 0) {
            for (int c = 0; c < 3; c++)
                memcpy(out[c]->data(), ix.PairSet(ix.pairSlot[best], c), (size_t)s.words * sizeof(uint64_t));
            return;
        }
        uint64_t* bits[3] = {out[0]->data(), out[1]->data(), out[2]->data()};
        GatherTokens(ix, best, w, bits, second);
        return;
    }
    uint64_t* edgeBits[3] = {out[0]->data(), out[1]->data(), out[2]->data()};
    if (w.size() == 3 && IsEdgeSeparator((unsigned char)w[1])) {
        // A separator between two bytes: one entry of the table, exact.
        const uint64_t key = (uint64_t)((unsigned char)w[0] << 16 | (unsigned char)w[1] << 8 | (unsigned char)w[2]);
        const auto it = std::lower_bound(ix.triLookup.begin(), ix.triLookup.end(), key << 32);
        if (it != ix.triLookup.end() && (*it >> 32) == key)
            AddPostings(ix, ix.triDense, ix.triPostStart, ix.triPosts, (uint32_t)*it, edgeBits);
        return;
    }
    if (GatherEdges(ix, w, edgeBits))
        return;
    // A separator: the runs between blanks that hold the word's rarest piece
    // (and its second rarest, walked together) are read from the index, and
    // the records of those that hold the word are the word's.
    std::vector<uint32_t> grams;
    GramBuckets(w, grams);
    uint32_t best = grams[0], second = grams[0];
    auto size = [&](uint32_t g) { return ix.gramStart[g + 1] - ix.gramStart[g]; };
    for (uint32_t g : grams)
        if (size(g) < size(best))
            best = g;
    for (uint32_t g : grams)
        if (g != best && (second == best || size(g) < size(second)))
            second = g;
    uint64_t* bits[3] = {out[0]->data(), out[1]->data(), out[2]->data()};
    uint32_t j = ix.gramStart[second];
    const uint32_t jEnd = ix.gramStart[second + 1];
    // A common piece has runs spread over the whole table and text: fetch a
    // run's place some way ahead, and its text and postings once that place is in.
    constexpr uint32_t kRunAhead = 32, kTextAhead = 16;
    const uint32_t iEnd = ix.gramStart[best + 1];
    for (uint32_t i = ix.gramStart[best]; i < iEnd; i++) {
        if (i + kRunAhead < iEnd)
            __builtin_prefetch(&ix.runInfo[ix.gramChunk[i + kRunAhead]]);
        if (i + kTextAhead < iEnd) {
            const Data::Run& ahead = ix.runInfo[ix.gramChunk[i + kTextAhead]];
            __builtin_prefetch(ix.chunkText.data() + (ahead.text & ~Data::kRunDense));
            for (int c = 0; c < 3; c++)
                __builtin_prefetch(ix.chunkPosts[c].data() + ahead.post[c]);
        }
        const uint32_t t = ix.gramChunk[i];
        if (second != best) {
            j = SeekAtLeast(ix.gramChunk, j, jEnd, t);
            if (j == jEnd)
                break;
            if (ix.gramChunk[j] != t)
                continue;
        }
        const Data::Run& info = ix.runInfo[t];
        const Data::Run& next = ix.runInfo[t + 1];
        const uint32_t from = info.text & ~Data::kRunDense, to = next.text & ~Data::kRunDense;
        const std::string_view run(ix.chunkText.data() + from, to - from);
        if (run.size() < w.size() || run.find(w) == std::string_view::npos)
            continue;
        for (int c = 0; c < 3; c++) {
            const int32_t dense = (info.text & Data::kRunDense) ? ix.chunkDense[c][t] : -1;
            if (dense >= 0) {
                const uint64_t* src = ix.DenseSet(dense);
                for (uint32_t k = 0; k < ix.words; k++) bits[c][k] |= src[k];
                continue;
            }
            for (uint32_t p = info.post[c]; p < next.post[c]; p++)
                Set(bits[c], ix.chunkPosts[c][p]);
        }
    }
}

std::shared_ptr<const WordSet> CachedWord(const LibState* st, const std::string& w)
{
    if (st)
        for (const auto& c : st->cache)
            if (c->word == w)
                return c;
    return nullptr;
}

std::shared_ptr<const WordSet> GetWord(const Search& s, LibState* st, const std::string& w)
{
    if (std::shared_ptr<const WordSet> c = CachedWord(st, w))
        return c;
    auto ws = std::make_shared<WordSet>();
    ws->word = w;
    ws->n.assign(s.words, 0);
    ws->p.assign(s.words, 0);
    ws->o.assign(s.words, 0);
    if (s.ix) {
        FromIndex(s, w, *ws);
        const bool dirty = !s.st->dirtyList.empty();
        SetAny(*ws, dirty ? &s.st->dirty : nullptr);
        if (dirty) {
            for (uint32_t r : s.st->dirtyList)
                Direct(s, w, r, *ws);
            SetAny(*ws, nullptr);
        }
    } else {
        for (uint32_t r = 0; r < s.n; r++)
            Direct(s, w, r, *ws);
        SetAny(*ws, nullptr);
    }
    if (st) {
        if (st->cache.size() >= 8)
            st->cache.erase(st->cache.begin());
        st->cache.push_back(ws);
    }
    return ws;
}

// The word's sets over the given places only, read from their records: once
// the other words leave few matches, a word costs what it is tested on. Not
// kept, as it holds nothing of the other records.
std::shared_ptr<const WordSet> WordOnPlaces(const Search& s, const std::string& w, const Bits& places)
{
    auto ws = std::make_shared<WordSet>();
    ws->word = w;
    ws->n.assign(s.words, 0);
    ws->p.assign(s.words, 0);
    ws->o.assign(s.words, 0);
    ForEach(places, [&](uint32_t pl) { Direct(s, w, RecordAt(s, pl), *ws); });
    SetAny(*ws, nullptr);
    return ws;
}

// [SECTION] scoring and ranking

constexpr int kMaxTierWords = 3;
constexpr uint32_t kMaxTierNameLen = 400; // 0.02 x length stays under the smallest score step of 10

// Below this many matches a further word is read from the matching records.
constexpr size_t kNarrowMax = 1024;

struct Query {
    const std::vector<std::string>& include;
    std::vector<const WordSet*> inc;
};

// The text score of a matching record, with the same operations in the same
// order as a plain scan, so equal inputs give equal floats.
float TextScore(const Query& q, uint32_t pl, const AudioFileInfo& f)
{
    float score = 0.0f;
    for (const WordSet* ws : q.inc) {
        if (Test(ws->n, pl)) score += 100.0f;
        else if (Test(ws->p, pl)) score += 60.0f;
        else score += 30.0f;
    }
    if (!q.include.empty()) {
        const std::string& w = q.include[0];
        if (StartsWithCI(f.name, w)) {
            score += 50.0f;
            if (f.name.size() == w.size() || f.name[w.size()] == '.')
                score += 80.0f;
        }
    }
    score -= 0.02f * (float)f.name.size();
    return score;
}

// The same score for a place unchanged since the build, from the sets and
// the name length the index keeps, without reading the record: the first
// word's name sets stand for the test of the name's start. prefix and exact
// are those of the first include word (unused without one).
float TextScoreAt(const Query& q, uint32_t pl, const Bits& prefix, const Bits& exact, uint32_t nameLen)
{
    float score = 0.0f;
    for (const WordSet* ws : q.inc) {
        if (Test(ws->n, pl)) score += 100.0f;
        else if (Test(ws->p, pl)) score += 60.0f;
        else score += 30.0f;
    }
    if (!q.include.empty() && Test(prefix, pl)) {
        score += 50.0f;
        if (Test(exact, pl))
            score += 80.0f;
    }
    score -= 0.02f * (float)nameLen;
    return score;
}

// A scan's step for one matching file: new candidate, or a set's candidate raised.
void AddFile(int32_t li, const AudioFileInfo& f, float score, const FitFn* fit,
             std::unordered_map<uint64_t, int32_t>& setCand, std::vector<Cand>& out, int32_t& total)
{
    bool inPool = false;
    float fitScore = 0.0f;
    if (fit)
        fit->fn(fit->ctx, f, fitScore, inPool);
    if (f.mmGroup != 0) {
        auto [it, fresh] = setCand.try_emplace(f.mmGroup, (int32_t)out.size());
        if (!fresh) {
            Cand& c = out[(size_t)it->second];
            if (Num::GreaterNanLast(score, c.textScore)) c.textScore = score;
            if (Num::GreaterNanLast(fitScore, c.fitScore)) c.fitScore = fitScore;
            if (inPool) c.inPool = true;
            return;
        }
    }
    out.push_back({&f, li, score, fitScore, inPool});
    total++;
}

bool NameBefore(const AudioFileInfo& a, uint32_t ra, const AudioFileInfo& b, uint32_t rb)
{
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    const int cmp = a.name.compare(b.name);
    return cmp != 0 ? cmp < 0 : ra < rb;
}

// The records whose lower-case name begins with w (prefix) and those whose
// name is w or begins with w and "." (exact).
void NameBonus(const Search& s, const std::string& w, Bits& prefix, Bits& exact)
{
    const Data& ix = *s.ix;
    auto first = [&](std::string_view p) {
        size_t lo = 0, hi = ix.count;
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (ix.LowerName(mid) < p) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    };
    // The names that begin with p are one run of the sorted names: its end is
    // found by halving too, so a common prefix costs no comparison per name.
    auto range = [&](std::string_view p, Bits& bits) {
        size_t lo = first(p), hi = ix.count;
        const size_t from = lo;
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (ix.LowerName(mid).substr(0, p.size()) <= p) lo = mid + 1;
            else hi = mid;
        }
        for (size_t i = from; i < lo; i++)
            Set(bits, ix.byLower[i]);
    };
    range(w, prefix);
    range(w + ".", exact);
    for (size_t i = first(w); i < ix.count && ix.LowerName(i) == w; i++)
        Set(exact, ix.byLower[i]);
    for (size_t k = 0; k < s.words; k++) {
        prefix[k] &= ~s.st->dirty[k];
        exact[k] &= ~s.st->dirty[k];
    }
    for (uint32_t r : s.st->dirtyList) {
        const std::string& name = s.lib.files[r].name;
        if (StartsWithCI(name, w)) {
            Set(prefix, PlaceOf(s, r));
            if (name.size() == w.size() || name[w.size()] == '.')
                Set(exact, PlaceOf(s, r));
        }
    }
}

// A matching place's tier: the sum of its word levels and name bonus.
int TierOf(const Query& q, const Bits& prefix, const Bits& exact, uint32_t pl)
{
    int total = 0;
    for (const WordSet* ws : q.inc)
        total += Test(ws->n, pl) ? 100 : Test(ws->p, pl) ? 60 : 30;
    if (!q.inc.empty())
        total += Test(exact, pl) ? 130 : Test(prefix, pl) ? 50 : 0;
    return total;
}

// The best `keep` plain records of the matches by score, found tier by tier:
// a tier is one sum of word levels and name bonus; within it the length term
// and the name order follow the places, so a tier's best are its lowest
// places and the walk stops once they are found. Records changed since the
// build join by their own names.
void RankPlainByTier(const Search& s, const Query& q, const Bits& m, const Bits& prefix, const Bits& exact, size_t keep,
                     std::vector<uint32_t>& best)
{
    const Data& ix = *s.ix;
    const size_t k = q.inc.size();
    struct Combo {
        int total;
        int level[kMaxTierWords];
        int bonus;
    };
    static const int kLevel[3] = {100, 60, 30};
    static const int kBonus[3] = {130, 50, 0};

    // Which levels and bonuses occur among the matches at all, in one pass:
    // most combinations of a query of several words are empty.
    uint64_t seenLevel[kMaxTierWords][3] = {}, seenBonus[3] = {};
    for (size_t w = 0; w < s.words; w++) {
        const uint64_t x = m[w] & ix.plain[w];
        for (size_t i = 0; i < k; i++) {
            const uint64_t n = q.inc[i]->n[w], p = q.inc[i]->p[w], o = q.inc[i]->o[w];
            seenLevel[i][0] |= x & n;
            seenLevel[i][1] |= x & p & ~n;
            seenLevel[i][2] |= x & o & ~n & ~p;
        }
        seenBonus[0] |= x & exact[w];
        seenBonus[1] |= x & prefix[w] & ~exact[w];
        seenBonus[2] |= x & ~prefix[w];
    }

    std::vector<Combo> combos;
    int levels[kMaxTierWords] = {};
    const int bonusKinds = k > 0 ? 3 : 1;
    while (true) {
        bool seen = true;
        for (size_t i = 0; i < k; i++)
            seen = seen && seenLevel[i][levels[i]] != 0;
        for (int b = 0; b < bonusKinds && seen; b++) {
            Combo c{};
            c.bonus = k > 0 ? b : 2;
            if (seenBonus[c.bonus] == 0)
                continue;
            c.total = kBonus[c.bonus];
            for (size_t i = 0; i < k; i++) {
                c.level[i] = levels[i];
                c.total += kLevel[levels[i]];
            }
            combos.push_back(c);
        }
        size_t i = 0;
        while (i < k && ++levels[i] == 3) levels[i++] = 0;
        if (i == k)
            break;
    }
    std::stable_sort(combos.begin(), combos.end(), [](const Combo& a, const Combo& b) { return a.total > b.total; });

    // Changed records that match, with their tiers.
    std::vector<std::pair<int, uint32_t>> changed;
    for (uint32_t r : s.st->dirtyList) {
        const uint32_t pl = ix.placeOf[r];
        if (Test(m, pl) && Test(ix.plain, pl))
            changed.push_back({TierOf(q, prefix, exact, pl), r});
    }

    std::vector<uint32_t> picked;
    for (size_t g = 0; g < combos.size() && best.size() < keep;) {
        size_t end = g;
        while (end < combos.size() && combos[end].total == combos[g].total) end++;
        const size_t need = keep - best.size();
        picked.clear();
        for (size_t w = 0; w < s.words && picked.size() < need; w++) {
            const uint64_t base = m[w] & ix.plain[w] & ~s.st->dirty[w];
            if (!base)
                continue;
            uint64_t tier = 0;
            for (size_t c = g; c < end; c++) {
                const Combo& cb = combos[c];
                uint64_t x = base;
                for (size_t i = 0; i < k && x; i++) {
                    const uint64_t n = q.inc[i]->n[w], p = q.inc[i]->p[w], o = q.inc[i]->o[w];
                    x &= cb.level[i] == 0 ? n : cb.level[i] == 1 ? (p & ~n) : (o & ~n & ~p);
                }
                if (k > 0)
                    x &= cb.bonus == 0 ? exact[w] : cb.bonus == 1 ? (prefix[w] & ~exact[w]) : ~prefix[w];
                tier |= x;
            }
            while (tier && picked.size() < need) {
                picked.push_back(ix.recOf[w * 64 + (size_t)__builtin_ctzll(tier)]);
                tier &= tier - 1;
            }
        }
        const size_t cleanCount = picked.size();
        for (const auto& [total, r] : changed)
            if (total == combos[g].total)
                picked.push_back(r);
        g = end;
        if (picked.size() > cleanCount) {
            // Changed records have no place in the name order: their names decide.
            auto before = [&](uint32_t a, uint32_t b) { return NameBefore(s.lib.files[a], a, s.lib.files[b], b); };
            const size_t take = std::min(need, picked.size());
            std::partial_sort(picked.begin(), picked.begin() + (ptrdiff_t)take, picked.end(), before);
            picked.resize(take);
        }
        best.insert(best.end(), picked.begin(), picked.end());
    }
}

// A record's place in the ranking without reading it: its tier (sum of word
// levels and name bonus) above, then shorter names higher. Within one library
// (names under 400 bytes) a higher key means a higher score.
uint64_t RankKey(const Search& s, const Query& q, const Bits& prefix, const Bits& exact, uint32_t pl, uint32_t r)
{
    const uint64_t total = (uint64_t)TierOf(q, prefix, exact, pl);
    const uint32_t len = Test(s.st->dirty, pl) ? (uint32_t)s.lib.files[r].name.size() : (uint32_t)s.ix->nameLen[pl];
    return total << 32 | (uint64_t)(UINT32_MAX - len);
}

struct Keyed {
    uint64_t key;
    uint32_t r;     // the record whose name breaks ties
    uint32_t extra;
};

// Keeps the best `keep` of items, by key and then by name; only items level
// with the last one kept have their records read.
void SelectByKey(const Search& s, std::vector<Keyed>& items, size_t keep)
{
    if (items.size() <= keep)
        return;
    auto higher = [](const Keyed& a, const Keyed& b) { return a.key > b.key; };
    std::nth_element(items.begin(), items.begin() + (ptrdiff_t)(keep - 1), items.end(), higher);
    const uint64_t edge = items[keep - 1].key;
    std::vector<Keyed> kept, level;
    for (const Keyed& it : items) {
        if (it.key > edge)
            kept.push_back(it);
        else if (it.key == edge)
            level.push_back(it);
    }
    const size_t take = keep - kept.size();
    std::partial_sort(level.begin(), level.begin() + (ptrdiff_t)take, level.end(), [&](const Keyed& a, const Keyed& b) {
        return NameBefore(s.lib.files[a.r], a.r, s.lib.files[b.r], b.r);
    });
    kept.insert(kept.end(), level.begin(), level.begin() + (ptrdiff_t)take);
    items = std::move(kept);
}

// The keys of the clean plain matches of one word of the sets, for K query
// words: the tier in tens is 3 per word, 7 more in the name, 3 more in the
// path only, 13 for the exact name, 5 for its start only. Without branches
// and with the word's sets in registers: a middling number of matches has
// each level unpredictable.
template <int K>
uint64_t* KeyWord(uint64_t x, size_t w, const uint64_t (&name)[K], const uint64_t (&path)[K], uint64_t exact,
                  uint64_t prefix, uint32_t* __restrict perTier, uint64_t* __restrict item)
{
    while (x) {
        const int b = __builtin_ctzll(x);
        x &= x - 1;
        uint32_t tens = 3 * K + 13 * (uint32_t)((exact >> b) & 1) + 5 * (uint32_t)((prefix >> b) & 1);
        for (int i = 0; i < K; i++)
            tens += 7 * (uint32_t)((name[i] >> b) & 1) + 3 * (uint32_t)((path[i] >> b) & 1);
        perTier[tens]++;
        *item++ = (uint64_t)(tens * 10) << 32 | (uint64_t)(UINT32_MAX - (uint32_t)(w * 64 + (size_t)b));
    }
    return item;
}

template <int K>
uint64_t* KeyWords(const Search& s, const Query& q, const Bits& m, const Bits& prefix, const Bits& exact,
                   uint32_t* __restrict perTier, uint64_t* __restrict item, std::vector<Keyed>& changed)
{
    const uint64_t* names[K];
    const uint64_t* paths[K];
    for (int i = 0; i < K; i++) {
        names[i] = q.inc[(size_t)i]->n.data();
        paths[i] = q.inc[(size_t)i]->p.data();
    }
    const uint64_t* plain = s.ix->plain.data();
    const uint64_t* dirtySet = s.st->dirty.data();
    for (size_t w = 0; w < s.words; w++) {
        uint64_t x = m[w] & plain[w];
        if (!x)
            continue;
        const uint64_t dirty = x & dirtySet[w];
        if (dirty) {
            x &= ~dirty;
            for (uint64_t y = dirty; y; y &= y - 1) {
                const uint32_t pl = (uint32_t)(w * 64 + (size_t)__builtin_ctzll(y));
                const uint32_t r = s.ix->recOf[pl];
                changed.push_back({RankKey(s, q, prefix, exact, pl, r), r, 0});
            }
        }
        uint64_t name[K], path[K];
        for (int i = 0; i < K; i++) {
            name[i] = names[i][w];
            path[i] = paths[i][w] & ~name[i];
        }
        const uint64_t ex = exact[w];
        item = KeyWord<K>(x, w, name, path, ex, prefix[w] & ~ex, perTier, item);
    }
    return item;
}

// A middling number of matches is ranked by key: for records unchanged since
// the build the place breaks ties of tier, so no name is read. Clean matches
// are keyed by tier and place alone and counted per tier (every total is a
// multiple of 10) into perTier, which every library of the search adds to: the
// tier that the best `keep` of all of them reach down to then picks them in
// one pass (KeepByKey). Records are looked up only for the kept, as a lookup
// per match misses the cache at every one. Changed records are ranked apart
// by their names; the best `keep` of them go to `best`. The final ranking
// merges both. plainCount: the matches outside sets.
void KeyPlain(const Search& s, const Query& q, const Bits& m, const Bits& prefix, const Bits& exact, size_t keep,
              size_t plainCount, std::vector<uint64_t>& items, std::vector<uint32_t>& perTier,
              std::vector<uint32_t>& best)
{
    const size_t k = q.inc.size();
    items.resize(plainCount);
    uint64_t* item = items.data();
    std::vector<Keyed> changed;
    if (k >= 1 && k <= 3) {
        if (k == 1) item = KeyWords<1>(s, q, m, prefix, exact, perTier.data(), item, changed);
        else if (k == 2) item = KeyWords<2>(s, q, m, prefix, exact, perTier.data(), item, changed);
        else item = KeyWords<3>(s, q, m, prefix, exact, perTier.data(), item, changed);
        items.resize((size_t)(item - items.data()));
        SelectByKey(s, changed, keep);
        for (const Keyed& it : changed)
            best.push_back(it.r);
        return;
    }
    std::vector<uint64_t> level(2 * k);
    for (size_t w = 0; w < s.words; w++) {
        uint64_t x = m[w] & s.ix->plain[w];
        if (!x)
            continue;
        const uint64_t dirty = x & s.st->dirty[w];
        x &= ~dirty;
        for (uint64_t y = dirty; y; y &= y - 1) {
            const uint32_t pl = (uint32_t)(w * 64 + (size_t)__builtin_ctzll(y));
            const uint32_t r = s.ix->recOf[pl];
            changed.push_back({RankKey(s, q, prefix, exact, pl, r), r, 0});
        }
        for (size_t i = 0; i < k; i++) {
            level[2 * i] = q.inc[i]->n[w];
            level[2 * i + 1] = q.inc[i]->p[w];
        }
        const uint64_t ex = exact[w], pre = prefix[w];
        while (x) {
            const int b = __builtin_ctzll(x);
            x &= x - 1;
            uint32_t total = 0;
            for (size_t i = 0; i < k; i++)
                total += (level[2 * i] >> b) & 1 ? 100 : (level[2 * i + 1] >> b) & 1 ? 60 : 30;
            if (k > 0)
                total += (ex >> b) & 1 ? 130 : (pre >> b) & 1 ? 50 : 0;
            perTier[total / 10]++;
            *item++ = (uint64_t)total << 32 | (uint64_t)(UINT32_MAX - (uint32_t)(w * 64 + (size_t)b));
        }
    }
    items.resize((size_t)(item - items.data()));
    SelectByKey(s, changed, keep);
    for (const Keyed& it : changed)
        best.push_back(it.r);
}

// The tier counts' edge for the best `keep`: every match above tier `edge`
// is kept, and the best `atEdge` of the edge tier.
void KeyEdge(const std::vector<uint32_t>& perTier, size_t keep, size_t& edge, size_t& atEdge)
{
    size_t above = 0;
    edge = perTier.size() - 1;
    while (edge > 0 && above + perTier[edge] < keep) above += perTier[edge--];
    atEdge = keep > above ? keep - above : 0;
}

// Keeps the keyed items of one library that can rank among the best: above
// the edge tier, and the lowest places of the edge tier (the items come in
// place order, and within a tier a lower place ranks higher).
void KeepByKey(std::vector<uint64_t>& items, size_t edge, size_t atEdge)
{
    size_t kept = 0;
    for (uint64_t key : items) {
        const size_t tier = (size_t)(key >> 32) / 10;
        if (tier > edge || (tier == edge && atEdge > 0)) {
            atEdge -= tier == edge;
            items[kept++] = key;
        }
    }
    items.resize(kept);
}

} // namespace

void SetMembers(int32_t li, const SFXLibrary& lib, uint64_t group, std::vector<uint32_t>& records)
{
    records.clear();
    const LibState* st = li >= 0 && (size_t)li < s_states.size() && s_states[(size_t)li].listStamp == lib.listStamp
                             ? &s_states[(size_t)li] : nullptr;
    const Data* ix = st && st->index && st->index->count == lib.files.size() ? st->index.get() : nullptr;
    if (!ix) {
        for (size_t i = 0; i < lib.files.size(); i++)
            if (lib.files[i].mmGroup == group)
                records.push_back((uint32_t)i);
        return;
    }
    auto it = std::lower_bound(ix->groupOf.begin(), ix->groupOf.end(), group);
    for (; it != ix->groupOf.end() && *it == group; ++it)
        records.push_back(ix->byGroup[(size_t)(it - ix->groupOf.begin())]);
}

namespace {

// One included library's part of a search, between its matching and its
// ranking: the ranking method is chosen by the matches of all libraries.
struct LibMatch {
    int32_t li = 0;
    const SFXLibrary* lib = nullptr;
    LibState* st = nullptr;
    const Data* ix = nullptr;
    uint32_t n = 0;
    size_t matches = 0;
    // Held here: a long query may push its own first words out of the cache.
    std::vector<std::shared_ptr<const WordSet>> held;
    // Ranked by key: the keyed plain matches, kept once the tier counts of
    // every library are in.
    bool byKey = false;
};

// The matches and ranking keys of each library of one search, kept between
// searches for the same reason as the other per-search sets.
std::vector<Bits> s_matchPool;
std::vector<std::vector<uint64_t>> s_keyPool;

// The matches of one library, word by word: the words kept from earlier
// searches first, so a new word that comes after few matches is read on
// those alone.
void MatchLibrary(LibMatch& lm, Bits& m, const std::vector<std::string>& include,
                  const std::vector<std::string>& exclude)
{
    const uint32_t n = lm.n;
    LibState* st = lm.st;
    if (st && st->cacheStamp != lm.lib->changeStamp) {
        st->cache.clear();
        st->cacheStamp = lm.lib->changeStamp;
    }
    const Search s{*lm.lib, lm.ix, st, n, (n + 63) / 64};
    m.assign(s.words, ~0ull);
    if (n % 64)
        m.back() = (1ull << (n % 64)) - 1;
    size_t matches = n;
    const size_t words = include.size() + exclude.size();
    std::vector<std::shared_ptr<const WordSet>>& held = lm.held;
    held.assign(words, nullptr);
    for (int pass = 0; pass < 2; pass++) {
        for (size_t i = 0; i < words; i++) {
            const bool inc = i < include.size();
            const std::string& w = inc ? include[i] : exclude[i - include.size()];
            if (held[i])
                continue;
            held[i] = CachedWord(st, w);
            if (!held[i] && pass == 0)
                continue;
            if (!held[i])
                held[i] = matches <= kNarrowMax ? WordOnPlaces(s, w, m) : GetWord(s, st, w);
            matches = (size_t)NarrowCount(m.data(), held[i]->any.data(), inc ? 0 : ~0ull, s.words);
        }
    }
    lm.matches = matches;
}

// The candidates of one library's matches. allMatches: the matches of every
// library of the search, which chooses between ranking by key and by tiers.
// Plain matches ranked by key are left in `keyed`, their tiers counted in
// perTier, for the search to keep once every library is counted.
void RankLibrary(LibMatch& lm, const Bits& m, const std::vector<std::string>& include, const FitFn* fit,
                 size_t keep, size_t allMatches, std::vector<uint64_t>& keyed, std::vector<uint32_t>& perTier,
                 std::vector<Cand>& out, int32_t& total)
{
    const int32_t li = lm.li;
    const SFXLibrary& lib = *lm.lib;
    const uint32_t n = lm.n;
    const LibState* st = lm.st;
    const Data* ix = lm.ix;
    const size_t matches = lm.matches;
    const std::vector<std::shared_ptr<const WordSet>>& held = lm.held;
    const Search s{lib, ix, st, n, (n + 63) / 64};
    Query q{include, {}};
    for (size_t i = 0; i < include.size(); i++)
        q.inc.push_back(held[i].get());
    std::unordered_map<uint64_t, int32_t> setCand;
    bool tiers = !fit && ix && matches > g_limits.enumerateMax && ix->maxNameLen < kMaxTierNameLen &&
                 st->dirtyList.size() <= DirtyLimit(n) * 4;
    if (tiers)
        for (uint32_t r : st->dirtyList)
            tiers = tiers && lib.files[r].name.size() < kMaxTierNameLen;
    if (!tiers) {
        // In record order, as a scan meets them: a set's candidate is its first
        // matching member.
        std::vector<std::pair<uint32_t, uint32_t>> found; // record, place
        found.reserve(matches);
        ForEach(m, [&](uint32_t pl) { found.push_back({RecordAt(s, pl), pl}); });
        if (ix)
            std::sort(found.begin(), found.end());
        for (const auto& [r, pl] : found) {
            const AudioFileInfo& f = lib.files[r];
            AddFile(li, f, TextScore(q, pl, f), fit, setCand, out, total);
        }
        return;
    }

    const size_t k = q.inc.size();
    const Bits* prefixOf = &s_prefixBits;
    const Bits* exactOf = &s_exactBits;
    if (k > 0) {
        // Kept with the word: typing on after it asks for them again.
        const WordSet& first = *held[0];
        if (!first.bonus) {
            first.prefix.assign(s.words, 0);
            first.exact.assign(s.words, 0);
            NameBonus(s, q.include[0], first.prefix, first.exact);
            first.bonus = true;
        }
        prefixOf = &first.prefix;
        exactOf = &first.exact;
    } else {
        s_prefixBits.assign(s.words, 0);
        s_exactBits.assign(s.words, 0);
    }
    const Bits& prefix = *prefixOf;
    const Bits& exact = *exactOf;

    // Sets fold as a scan folds them: a set's candidate is its first matching
    // member, its score the best of its matching members'.
    if (!ix->setMembers.empty()) {
        std::vector<uint32_t> first(ix->groupCount, UINT32_MAX), top(ix->groupCount);
        std::vector<uint64_t> topKey(ix->groupCount);
        std::vector<Keyed> sets;
        for (size_t i = 0; i < ix->setMembers.size(); i++) {
            const uint32_t pl = ix->setPlace[i];
            if (!Test(m, pl))
                continue;
            const uint32_t r = ix->setMembers[i];
            const uint32_t g = ix->setGroup[i];
            const uint64_t key = RankKey(s, q, prefix, exact, pl, r);
            if (first[g] == UINT32_MAX) {
                first[g] = r;
                top[g] = pl;
                topKey[g] = key;
                sets.push_back({0, r, g});
            } else if (key > topKey[g]) {
                top[g] = pl;
                topKey[g] = key;
            }
        }
        total += (int32_t)sets.size();
        for (Keyed& it : sets)
            it.key = topKey[it.extra];
        SelectByKey(s, sets, keep);
        for (const Keyed& it : sets) {
            const uint32_t b = top[it.extra];
            out.push_back({&lib.files[it.r], li, TextScore(q, b, lib.files[ix->recOf[b]]), 0.0f, false});
        }
    }

    // The plain records, by key or tier by tier.
    size_t plainCount = 0;
    for (size_t w = 0; w < s.words; w++)
        plainCount += (size_t)Pop(m[w] & ix->plain[w]);
    total += (int32_t)plainCount;
    std::vector<uint32_t> best;
    lm.byKey = allMatches <= g_limits.keyRankMax || k > (size_t)kMaxTierWords;
    if (lm.byKey)
        KeyPlain(s, q, m, prefix, exact, keep, plainCount, keyed, perTier, best);
    else
        RankPlainByTier(s, q, m, prefix, exact, keep, best);
    // Names longer than the index's lengths hold are read from their records.
    const bool lengthsHeld = ix->maxNameLen <= UINT16_MAX;
    for (uint32_t r : best) {
        const AudioFileInfo& f = lib.files[r];
        const uint32_t pl = ix->placeOf[r];
        const float score = lengthsHeld && !Test(st->dirty, pl) ? TextScoreAt(q, pl, prefix, exact, ix->nameLen[pl])
                                                                : TextScore(q, pl, f);
        out.push_back({&f, li, score, 0.0f, false});
    }
}


} // namespace

void SearchLibraries(const std::vector<int32_t>& libraries, const std::vector<std::string>& include,
                     const std::vector<std::string>& exclude, const FitFn* fit, size_t keep, std::vector<Cand>& out,
                     int32_t& total)
{
    const std::vector<SFXLibrary>& libs = sfxLib.libraries;
    std::vector<LibMatch> parts;
    parts.reserve(libraries.size());
    for (int32_t li : libraries) {
        if (li < 0 || (size_t)li >= libs.size() || libs[(size_t)li].files.empty())
            continue;
        LibMatch lm;
        lm.li = li;
        lm.lib = &libs[(size_t)li];
        lm.n = (uint32_t)lm.lib->files.size();
        lm.st = (size_t)li < s_states.size() && s_states[(size_t)li].listStamp == lm.lib->listStamp
                    ? &s_states[(size_t)li] : nullptr;
        lm.ix = lm.st && lm.st->index && lm.st->index->count == lm.n ? lm.st->index.get() : nullptr;
        parts.push_back(std::move(lm));
    }
    if (s_matchPool.size() < parts.size()) {
        s_matchPool.resize(parts.size());
        s_keyPool.resize(parts.size());
    }
    size_t allMatches = 0;
    for (size_t i = 0; i < parts.size(); i++) {
        MatchLibrary(parts[i], s_matchPool[i], include, exclude);
        allMatches += parts[i].matches;
    }
    // One count of the tiers for every library ranked by key: the best
    // `keep` of all of them decide which are kept.
    std::vector<uint32_t> perTier((100 * include.size() + 130) / 10 + 1, 0);
    for (size_t i = 0; i < parts.size(); i++)
        RankLibrary(parts[i], s_matchPool[i], include, fit, keep, allMatches, s_keyPool[i], perTier, out, total);
    size_t edge = 0, atEdge = 0;
    KeyEdge(perTier, keep, edge, atEdge);
    for (size_t i = 0; i < parts.size(); i++) {
        const LibMatch& lm = parts[i];
        if (!lm.byKey)
            continue;
        std::vector<uint64_t>& items = s_keyPool[i];
        KeepByKey(items, edge, atEdge);
        Query q{include, {}};
        for (size_t w = 0; w < include.size(); w++)
            q.inc.push_back(lm.held[w].get());
        // Keyed items are places unchanged since the build.
        const Data& ix = *lm.ix;
        const bool lengthsHeld = ix.maxNameLen <= UINT16_MAX;
        const Bits* prefix = include.empty() ? nullptr : &lm.held[0]->prefix;
        const Bits* exact = include.empty() ? nullptr : &lm.held[0]->exact;
        for (uint64_t key : items) {
            const uint32_t pl = UINT32_MAX - (uint32_t)key;
            const AudioFileInfo& f = lm.lib->files[ix.recOf[pl]];
            const float score = lengthsHeld && prefix ? TextScoreAt(q, pl, *prefix, *exact, ix.nameLen[pl])
                                                      : TextScore(q, pl, f);
            out.push_back({&f, lm.li, score, 0.0f, false});
        }
    }
}

bool Copying();

void Prepare()
{
    std::vector<std::shared_ptr<const Data>> done;
    std::vector<uint64_t> failed;
    {
        std::lock_guard<std::mutex> lock(s_buildMutex);
        done.swap(s_done);
        failed.swap(s_failed);
    }
    const std::vector<SFXLibrary>& libs = sfxLib.libraries;
    // States follow their library by its list stamp when libraries move.
    std::vector<LibState> states(libs.size());
    std::vector<bool> taken(s_states.size(), false);
    for (size_t li = 0; li < libs.size(); li++) {
        size_t from = SIZE_MAX;
        if (li < s_states.size() && s_states[li].listStamp == libs[li].listStamp)
            from = li;
        for (size_t j = 0; j < s_states.size() && from == SIZE_MAX; j++)
            if (!taken[j] && s_states[j].listStamp == libs[li].listStamp)
                from = j;
        if (from != SIZE_MAX && !taken[from]) {
            taken[from] = true;
            states[li] = std::move(s_states[from]);
        } else {
            states[li].listStamp = libs[li].listStamp;
        }
    }
    {
        std::lock_guard<std::mutex> lock(s_buildMutex);
        for (size_t j = 0; j < s_states.size(); j++) {
            if (taken[j])
                continue;
            if (s_states[j].index)
                s_trash.push_back(std::move(s_states[j].index));
            if (s_states[j].copying)
                s_trash.push_back(std::shared_ptr<const void>(std::move(s_states[j].copying)));
        }
    }
    s_buildCv.notify_all(); // the builder frees what was thrown out
    s_states = std::move(states);
    size_t budget = g_limits.copyBytes;
    const auto copyStart = std::chrono::steady_clock::now();

    for (uint64_t stamp : failed)
        for (LibState& st : s_states)
            if (st.listStamp == stamp) {
                st.failed = true;
                st.building = false;
            }
    for (std::shared_ptr<const Data>& d : done) {
        for (size_t li = 0; li < libs.size(); li++) {
            LibState& st = s_states[li];
            if (st.listStamp != d->listStamp || d->count != libs[li].files.size())
                continue;
            if (st.index) {
                {
                    std::lock_guard<std::mutex> lock(s_buildMutex);
                    s_trash.push_back(std::move(st.index));
                }
                s_buildCv.notify_all();
            }
            st.index = d;
            st.building = false;
            st.logPos = d->logPos;
            st.dirty.assign(d->words, 0);
            st.dirtyList.clear();
            st.cache.clear();
        }
    }

    for (size_t li = 0; li < libs.size(); li++) {
        const SFXLibrary& lib = libs[li];
        LibState& st = s_states[li];
        if (st.index && st.logPos < lib.changedRecords.size()) {
            for (size_t i = st.logPos; i < lib.changedRecords.size(); i++) {
                const uint32_t r = lib.changedRecords[i];
                if (r < st.index->count && !Test(st.dirty, st.index->placeOf[r])) {
                    Set(st.dirty, st.index->placeOf[r]);
                    st.dirtyList.push_back(r);
                }
            }
            st.logPos = lib.changedRecords.size();
            st.cache.clear();
        }
        const bool stale = !st.index || st.dirtyList.size() > DirtyLimit(lib.files.size());
        if (stale && !st.building && !st.failed && !lib.files.empty() && budget > 0) {
            if (!st.copying)
                st.copying = std::make_unique<Snapshot>();
            if (ContinueSnapshot(lib, *st.copying, budget, copyStart))
                Enqueue(std::move(st.copying), st);
        }
    }
    if (s_sparesAsked && !Copying()) {
        // No copy in progress: the touched spares go back to the system, off this thread.
        {
            std::lock_guard<std::mutex> lock(s_buildMutex);
            s_spareWanted = 0;
            for (std::string& chunk : s_spareChunks)
                s_trash.push_back(std::make_shared<std::string>(std::move(chunk)));
            s_spareChunks.clear();
        }
        s_sparesAsked = false;
        s_buildCv.notify_all();
    }
}

void Stop()
{
    {
        std::lock_guard<std::mutex> lock(s_buildMutex);
        s_jobs.clear();
    }
    s_builder.Stop();
    for (LibState& st : s_states)
        st.building = false;
}

bool Copying()
{
    for (const LibState& st : s_states)
        if (st.copying)
            return true;
    return false;
}

void WaitForBuilds()
{
    while (true) {
        Prepare();
        bool pending = false, copying = false;
        for (const LibState& st : s_states) {
            pending = pending || (st.building && !st.failed);
            copying = copying || st.copying;
        }
        if (copying)
            continue;
        if (!pending)
            return;
        std::unique_lock<std::mutex> lock(s_buildMutex);
        s_buildCv.wait(lock, [] { return !s_done.empty() || (s_jobs.empty() && !s_buildBusy); });
        if (s_done.empty() && s_jobs.empty() && !s_buildBusy) {
            // Nothing will arrive (a build was dropped): let the next Prepare ask again.
            for (LibState& st : s_states)
                st.building = false;
        }
    }
}

void DropWordCaches()
{
    for (LibState& st : s_states)
        st.cache.clear();
}

size_t MemoryBytes()
{
    size_t b = 0;
    for (const LibState& st : s_states)
        if (st.index)
            b += st.index->Bytes();
    return b;
}

} // namespace FindIndex
