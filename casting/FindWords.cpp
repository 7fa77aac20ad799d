#include "casting/FindWords.h"

#include "casting/FindText.h"
#include "casting/TokenTable.h"
#include "library/SFXLibrary.h"

#include <algorithm>
#include <cstring>

namespace FindWords {

using FindBits::ForEach;
using FindBits::SeekAtLeast;
using FindBits::Set;
using FindIndex::CompareEdgeText;
using FindIndex::Data;
using FindIndex::EdgeToken;
using FindIndex::IsEdgeSeparator;
using FindIndex::kTokenAfter;
using FindIndex::kTokenBefore;
using FindText::ContainsCI;

namespace {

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


// With the popcount instruction where the machine has one (the baseline
// instruction set lacks it).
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

// Whether a token's text begins (ends, backwards) with part.
bool TokenHolds(std::string_view t, std::string_view part, bool backwards)
{
    return t.size() >= part.size() &&
           (backwards ? t.substr(t.size() - part.size()) == part : t.substr(0, part.size()) == part);
}

// The run of one side's edges in search order whose separator is sep and
// whose token begins with part (the side after it) or ends with it (before):
// both ends found by halving.
std::pair<const uint32_t*, const uint32_t*> EdgeRange(const Data& ix, uint32_t side, uint32_t sep, std::string_view part)
{
    const bool backwards = side == kTokenBefore;
    const uint32_t* order = ix.edgeOrder[side].data();
    const uint32_t* end = order + ix.edgeOrder[side].size();
    const uint32_t* from = std::partition_point(order, end, [&](uint32_t e) {
        const uint32_t s = (uint32_t)(ix.edgeKey[e] & 255);
        return s != sep ? s < sep : CompareEdgeText(EdgeToken(ix, e), part, backwards) < 0;
    });
    // Past the run: the first token whose start (end) of part's length sorts after part.
    const uint32_t* to = std::partition_point(from, end, [&](uint32_t e) {
        if ((uint32_t)(ix.edgeKey[e] & 255) != sep)
            return false;
        std::string_view t = EdgeToken(ix, e);
        if (t.size() > part.size())
            t = backwards ? t.substr(t.size() - part.size()) : t.substr(0, part.size());
        return CompareEdgeText(t, part, backwards) <= 0;
    });
    return {from, to};
}

// The word's one separator: its position, or npos when it has none or more,
// or when it is a blank.
size_t OneSeparator(std::string_view w)
{
    size_t seps = 0, at = 0;
    for (size_t i = 0; i < w.size(); i++) {
        if (!Text::IsSearchWordByte((unsigned char)w[i])) {
            seps++;
            at = i;
        }
    }
    return seps == 1 && IsEdgeSeparator((unsigned char)w[at]) ? at : std::string_view::npos;
}

// Adds the places of a word that is one separator and a token's start
// (".wav") or a token's end and one separator ("gust_") to the three sets:
// the union of the edges whose token starts (ends) so, next to that
// separator on that side. False for any other word.
bool GatherEdges(const Data& ix, std::string_view w, uint64_t* const bits[3])
{
    const size_t at = OneSeparator(w);
    if (w.size() < 2 || at == std::string_view::npos || (at != 0 && at != w.size() - 1))
        return false;
    const bool before = at != 0;
    const std::string_view part = before ? w.substr(0, w.size() - 1) : w.substr(1);
    const auto [from, to] = EdgeRange(ix, before ? kTokenBefore : kTokenAfter, (unsigned char)w[at], part);
    for (const uint32_t* e = from; e != to; ++e)
        AddPostings(ix, ix.edgeDense, ix.edgePostStart, ix.edgePosts, *e, bits);
    return true;
}

// Adds the places of a word that is a token's end, one separator and a
// token's start ("gust_r") to the three sets: the union of the joins of the
// edges before that separator whose token ends so and whose token after it
// begins so. They are found from the side whose edges have fewer joins.
// False for any other word.
bool GatherJoins(const Data& ix, std::string_view w, uint64_t* const bits[3])
{
    const size_t at = OneSeparator(w);
    if (at == std::string_view::npos || at == 0 || at + 1 == w.size())
        return false;
    const uint32_t sep = (unsigned char)w[at];
    const std::string_view head = w.substr(0, at), tail = w.substr(at + 1);
    const auto before = EdgeRange(ix, kTokenBefore, sep, head);
    const auto after = EdgeRange(ix, kTokenAfter, sep, tail);
    // The joins of a range of edges, counted up to `cap`.
    auto joins = [&](std::pair<const uint32_t*, const uint32_t*> r, size_t cap) {
        size_t count = 0;
        for (const uint32_t* e = r.first; e != r.second && count <= cap; ++e)
            count += ix.edgeJoinStart[*e + 1] - ix.edgeJoinStart[*e];
        return count;
    };
    const size_t fromHead = joins(before, SIZE_MAX);
    const bool fromBefore = fromHead <= joins(after, fromHead);
    const auto range = fromBefore ? before : after;
    const uint32_t other = fromBefore ? 1 : 0; // the joins' edge across the separator
    const std::string_view part = fromBefore ? tail : head;
    const bool backwards = !fromBefore;
    for (const uint32_t* e = range.first; e != range.second; ++e) {
        const uint32_t* list = ix.edgeJoins.data();
        const uint32_t* b = list + ix.edgeJoinStart[*e];
        const uint32_t* end = list + ix.edgeJoinStart[*e + 1];
        auto across = [&](uint32_t j) { return EdgeToken(ix, ix.joinEdges[2 * j + other]); };
        b = std::partition_point(b, end, [&](uint32_t j) { return CompareEdgeText(across(j), part, backwards) < 0; });
        for (; b != end && TokenHolds(across(*b), part, backwards); ++b)
            AddPostings(ix, ix.joinDense, ix.joinPostStart, ix.joinPosts, *b, bits);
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

// Sets the bits of record r in ws from its own texts.
void Direct(const LibView& s, const std::string& w, uint32_t r, WordSet& ws)
{
    const AudioFileInfo& f = s.lib.files[r];
    const uint32_t pl = PlaceOf(s, r);
    if (ContainsCI(f.name, w)) Set(ws.n, pl);
    if (ContainsCI(f.path, w)) Set(ws.p, pl);
    if (ContainsCI(f.keywords, w) || ContainsCI(f.description, w)) Set(ws.o, pl);
}

// The word's sets for the records the index holds as they were built (changed
// records are left to the caller).
void FromIndex(const LibView& s, const std::string& w, WordSet& ws)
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
    if (GatherEdges(ix, w, edgeBits) || GatherJoins(ix, w, edgeBits))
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

} // namespace

uint64_t NarrowCount(uint64_t* __restrict m, const uint64_t* __restrict any, uint64_t flip, size_t words)
{
    static const bool s_popcnt = __builtin_cpu_supports("popcnt");
    if (s_popcnt)
        return NarrowCountPopcnt(m, any, flip, words);
    uint64_t count = 0;
    for (size_t k = 0; k < words; k++) {
        m[k] &= any[k] ^ flip;
        count += FindBits::Pop(m[k]);
    }
    return count;
}

void GramBuckets(std::string_view run, std::vector<uint32_t>& out)
{
    out.clear();
    const size_t len = run.size();
    for (size_t j = 0; j < len; j++) {
        if (Text::IsSearchWordByte((unsigned char)run[j]))
            continue;
        auto add = [&](size_t from, size_t n) {
            out.push_back((uint32_t)(TextIntern::HashBytes(run.data() + from, n) & (FindIndex::kGramBuckets - 1)));
        };
        if (j >= 1) add(j - 1, 2);
        if (j + 1 < len) add(j, 2);
        if (j >= 2) add(j - 2, 3);
        if (j >= 1 && j + 1 < len) add(j - 1, 3);
        if (j + 2 < len) add(j, 3);
    }
}

// Both pair lists are in token order, so they are walked together and only
// tokens on both are read. The tokens found lie all over the vocabulary: their
// places, texts and postings are fetched some way ahead, so their misses overlap.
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

std::shared_ptr<const WordSet> CachedWord(const WordCache* cache, const std::string& w)
{
    if (cache)
        for (const auto& c : cache->sets)
            if (c->word == w)
                return c;
    return nullptr;
}

std::shared_ptr<const WordSet> GetWord(const LibView& s, WordCache* cache, const std::string& w)
{
    if (std::shared_ptr<const WordSet> c = CachedWord(cache, w))
        return c;
    auto ws = std::make_shared<WordSet>();
    ws->word = w;
    ws->n.assign(s.words, 0);
    ws->p.assign(s.words, 0);
    ws->o.assign(s.words, 0);
    if (s.ix) {
        FromIndex(s, w, *ws);
        const bool dirty = !s.dirtyList.empty();
        SetAny(*ws, dirty ? &s.dirty : nullptr);
        if (dirty) {
            for (uint32_t r : s.dirtyList)
                Direct(s, w, r, *ws);
            SetAny(*ws, nullptr);
        }
    } else {
        for (uint32_t r = 0; r < s.n; r++)
            Direct(s, w, r, *ws);
        SetAny(*ws, nullptr);
    }
    if (cache) {
        if (cache->sets.size() >= 8)
            cache->sets.erase(cache->sets.begin());
        cache->sets.push_back(ws);
    }
    return ws;
}

std::shared_ptr<const WordSet> WordOnPlaces(const LibView& s, const std::string& w, const Bits& places)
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

} // namespace FindWords
