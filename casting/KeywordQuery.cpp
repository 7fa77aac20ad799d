/*
 * Turns typed keywords into tokens, judges library files by them, and keeps the results for a
 * whole pool as masks on the Engine. Each long token is looked up in a file's texts, its match
 * degree is folded into a running sum, and the sum becomes a value and a tier, or -1 for a file
 * that is ruled out. The mask builders ask the word index first when a library state is given or
 * set for the thread, and otherwise scan the pool's texts in ranges. A kept mask is used again
 * only while pool address, size, pool hash and query key all agree.
 */
#include "casting/KeywordQuery.h"

#include "casting/KeywordPostings.h"
#include "casting/PoolRanges.h"
#include "library/AudioFileInfo.h"
#include "library/UCSSynonyms.h"
#include "model/Engine.h"
#include "platform/TextRules.h"

#include <algorithm>
#include <cstring>


// Null gives an empty list. A lone "+" or "-" has nothing to mark, so it stays a plain
// one-character token, which the matching later skips. Only the first sign is taken off: "--car"
// becomes the excluded word "-car".
std::vector<KeywordToken> TokenizeKeywords(const char* text)
{
    std::vector<KeywordToken> out;
    if (!text)
        return out;
    const char* p = text;
    while (*p) {
        while (*p && Text::IsKeywordSeparator(*p)) p++;
        const char* b = p;
        while (*p && !Text::IsKeywordSeparator(*p)) p++;
        // Separators at the end of the text leave an empty word here; the outer loop then ends on
        // the terminator.
        if (p == b)
            continue;
        std::string word(b, (size_t)(p - b));
        KeywordToken t;
        if (word.size() > 1 && word[0] == '+') { t.kind = 1; t.text = word.substr(1); }
        else if (word.size() > 1 && word[0] == '-') { t.kind = 2; t.text = word.substr(1); }
        else { t.kind = 0; t.text = word; }
        out.push_back(std::move(t));
    }
    return out;
}

// Only ASCII letters next to a hit spoil it, so "door" is found in "car_door2" but not in "doors",
// while "door*" is found in both.
bool MatchWordCI(std::string_view text, std::string_view word)
{
    if (word.empty())
        return false;
    const bool anyBefore = word.front() == '*';
    std::string_view core = word.substr(anyBefore ? 1 : 0);
    const bool anyAfter = !core.empty() && core.back() == '*';
    if (anyAfter)
        core.remove_suffix(1);
    // Besides dropping short cores, this keeps the subtraction for the last start position from
    // wrapping below zero.
    if (core.size() < 2 || core.size() > text.size())
        return false;
    // Whole pools are matched per event: look for the first letter in either
    // case before comparing the rest.
    const char lo = Text::LowerAscii(core[0]);
    const char up = (lo >= 'a' && lo <= 'z') ? (char)(lo - 'a' + 'A') : lo;
    const char* const begin = text.data();
    const char* const last = begin + (text.size() - core.size());
    // One past the last start at which the whole core still fits, so the comparison below never
    // reads beyond the text.
    const char* const stop = last + 1;
    const char* nextLo = (const char*)std::memchr(begin, lo, (size_t)(stop - begin));
    const char* nextUp = lo == up ? nextLo : (const char*)std::memchr(begin, up, (size_t)(stop - begin));
    while (nextLo || nextUp) {
        // The nearer of the next lower- and upper-case first letters.
        const char* p;
        if (nextLo && (!nextUp || nextLo <= nextUp)) {
            p = nextLo;
            nextLo = (const char*)std::memchr(p + 1, lo, (size_t)(stop - p - 1));
            // For a first character without case both pointers track the same hits; left behind,
            // nextUp would offer this position again.
            if (lo == up)
                nextUp = nextLo;
        } else {
            p = nextUp;
            nextUp = (const char*)std::memchr(p + 1, up, (size_t)(stop - p - 1));
        }
        size_t i = 1;
        while (i < core.size() && Text::LowerAscii(p[i]) == Text::LowerAscii(core[i]))
            i++;
        if (i < core.size())
            continue;
        // A hit inside a longer word does not end the search: in "outdoor door" the first "door"
        // fails here and the second one matches.
        if (!anyBefore && p > begin && Text::IsAsciiLetter(p[-1]))
            continue;
        const char* end = p + core.size();
        if (!anyAfter && end < begin + text.size() && Text::IsAsciiLetter(*end))
            continue;
        return true;
    }
    return false;
}

namespace {

// A file's category synonyms, looked for once per file and only when a word
// is met in its keywords alone.
struct KeywordSynonymPlace {
    UCSSynonyms at;
    bool known = false;
};

// Tests run from the strongest degree to the weakest, and the synonym lookup waits until a word is
// found in the keywords alone. syn must stay with one file: it keeps the result for the file's
// later tokens.
int KeywordDegreeIn(const KeywordFields& f, const std::string& word, KeywordSynonymPlace& syn)
{
    if (MatchWordCI(f.name, word))
        return kDegreeName;
    if (MatchWordCI(f.path, word) || MatchWordCI(f.description, word))
        return kDegreeText;
    if (!MatchWordCI(f.keywords, word))
        return kDegreeNone;
    if (!syn.known) {
        syn.at = UCS::synonymsIn(f.name, f.keywords);
        syn.known = true;
    }
    if (!syn.at.Any())
        return kDegreeText;
    const std::string_view k = f.keywords;
    // The keywords before and after the synonym run are searched apart, so a word that also stands
    // outside the run, or that names the category itself, still counts as the file's own text.
    if (MatchWordCI(k.substr(0, syn.at.begin), word) || MatchWordCI(k.substr(syn.at.end), word) ||
        UCS::isCategoryWord(word, *syn.at.row))
        return kDegreeText;
    return kDegreeSynonym;
}

} // namespace

// For "door slam" with door in the name (3) and slam in the description (2), n is 2 and s is 5,
// giving 50 * 5 / 6, about 41.7, and tier 32 for two own words. The first token that rules the
// file out ends the work with -1 and tier 0.
KeywordMatch MatchKeywords(const KeywordFields& file, const std::vector<KeywordToken>& tokens)
{
    KeywordMatch m;
    if (tokens.empty())
        return m;
    KeywordFold fold;
    KeywordSynonymPlace syn;
    for (const KeywordToken& t : tokens) {
        if (!IsLongToken(t)) {
            if (t.kind == 1) {
                m.value = -1.0f; // a required word of one letter can never match
                return m;
            }
            continue;
        }
        if (!FoldKeywordDegree(t, KeywordDegreeIn(file, t.text, syn), fold)) {
            m.value = -1.0f;
            return m;
        }
    }
    m.value = KeywordValueOfSum(fold.n, fold.s);
    m.tier = KeywordTierOf(fold);
    return m;
}

float KeywordValue(const KeywordFields& file, const std::vector<KeywordToken>& tokens)
{
    return MatchKeywords(file, tokens).value;
}

int KeywordDegree(const KeywordFields& file, const KeywordToken& token)
{
    if (!IsLongToken(token))
        return kDegreeNone;
    KeywordSynonymPlace syn;
    return KeywordDegreeIn(file, token.text, syn);
}

bool HasPositiveWord(const std::vector<KeywordToken>& tokens)
{
    for (const KeywordToken& t : tokens)
        if (t.kind != 2 && IsLongToken(t))
            return true;
    return false;
}

bool HasExcludedWord(const std::vector<KeywordToken>& tokens)
{
    for (const KeywordToken& t : tokens)
        if (t.kind == 2 && IsLongToken(t))
            return true;
    return false;
}

std::vector<KeywordToken> ExcludedWordsOf(const std::vector<KeywordToken>& tokens)
{
    std::vector<KeywordToken> out;
    for (const KeywordToken& t : tokens)
        if (t.kind == 2 && IsLongToken(t))
            out.push_back(t);
    return out;
}

// Kind digit, text and an end mark per token: "door -car" gives "0door", mark, "2car", mark. Order
// and letter case count, so "Door" and "door" build separate masks though they match alike.
std::string Engine::KwKey(const std::vector<KeywordToken>& tokens)
{
    std::string key;
    for (const KeywordToken& t : tokens) {
        key += (char)('0' + t.kind);
        key += t.text;
        key += '\x1f';
    }
    return key;
}

// The pool's file list folded into one word: a different pool that happens to
// reuse the storage of an earlier one, with the same size, still differs here.
// Every search checks its pool against the kept mask: four independent
// lanes, so a 100k pool is not one chain of 100k dependent multiplies.
uint64_t KeywordPoolHash(const std::vector<const AudioFileInfo*>& pool)
{
    // Record addresses and their order are hashed, not the texts, so a record edited in place
    // leaves the hash as it was.
    const uint64_t kPrime = 0x100000001b3ull;
    uint64_t h[4] = {0x14650fb0739d0383ull, 0x2f8a1c3e5d7b9a61ull, 0x6b43a9b5c2d1e0f7ull, 0x9e3779b97f4a7c15ull};
    const size_t n = pool.size();
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int l = 0; l < 4; l++)
            h[l] = (h[l] ^ (uint64_t)(uintptr_t)pool[i + (size_t)l]) * kPrime;
    for (; i < n; i++)
        h[0] = (h[0] ^ (uint64_t)(uintptr_t)pool[i]) * kPrime;
    uint64_t out = (uint64_t)n;
    for (int l = 0; l < 4; l++)
        out = (out ^ h[l]) * kPrime;
    return out;
}

static thread_local const LibraryState* s_indexScopeLib = nullptr;

// The constructor saves the thread's previous library and the destructor puts it back, so scopes
// must end in reverse order on the thread that opened them, and lib must outlive its scope.
KeywordIndexScope::KeywordIndexScope(const LibraryState& lib) : outer(s_indexScopeLib) { s_indexScopeLib = &lib; }
KeywordIndexScope::~KeywordIndexScope() { s_indexScopeLib = outer; }

// The pool's hash, taken from the pass when it vouches for this pool.
static uint64_t PoolHashFor(const Engine& e, const std::vector<const AudioFileInfo*>& pool)
{
    // Only address and count are compared here, so the pool's entries must not change while the
    // pass vouches for it.
    if (e.castPoolData != nullptr && e.castPoolData == (const void*)pool.data() && e.castPoolCount == pool.size())
        return e.castPoolHash;
    return KeywordPoolHash(pool);
}

// One mask is kept at a time: the returned reference shows other values after a call with another
// pool or query.
const std::vector<float>& Engine::EnsureKwMask(const std::vector<const AudioFileInfo*>& pool,
                                               const std::vector<KeywordToken>& tokens, const LibraryState* lib)
{
    if (!lib)
        lib = s_indexScopeLib;
    std::string key = KwKey(tokens);
    const uint64_t hash = PoolHashFor(*this, pool);
    if (kwMaskValid && kwMaskPool == (const void*)pool.data() && kwMaskCount == pool.size() &&
        kwMaskPoolHash == hash && kwMaskKey == key)
        return kwMask;

    // Cleared before the buffers are touched, so a build that does not finish cannot pass for a
    // valid mask.
    kwMaskValid = false;
    kwLiveValid = false;
    PoolTiers tiers;
    // Lends the old tier buffer to the build so its storage can be reused; it is swapped back
    // below.
    tiers.of.swap(kwTier);
    if (!lib || !KeywordPostings::Fill(*lib, pool, hash, tokens, kwMask, &tiers)) {
        kwMask.assign(pool.size(), 0.0f);
        tiers.of.assign(pool.size(), 0);
        float* out = kwMask.data();
        uint8_t* tier = tiers.of.data();
        // Each range writes only its own positions of the two presized arrays, so the ranges need
        // no locking.
        ForPoolRanges(pool.size(), [&](size_t first, size_t end) {
            for (size_t i = first; i < end; i++) {
                const AudioFileInfo& f = *pool[i];
                const KeywordMatch m = MatchKeywords(KeywordFields{f.name, f.path, f.description, f.keywords}, tokens);
                out[i] = m.value;
                tier[i] = m.tier;
            }
        });
        // Runs after the ranges are done and stops at the second distinct tier: matches of tiers
        // 32 and 16 are mixed, while files valued 0 or -1 are passed over.
        TierSpread spread;
        for (size_t i = 0; i < pool.size() && !spread.mixed; i++)
            spread.See(out[i], tier[i]);
        tiers.mixed = spread.mixed;
    }
    kwTier.swap(tiers.of);
    kwTierMixed = tiers.mixed;
    kwMaskPool = (const void*)pool.data();
    kwMaskCount = pool.size();
    kwMaskPoolHash = hash;
    kwMaskKey = std::move(key);
    kwMaskValid = true;
    return kwMask;
}

// Gives 1 for a file that holds an excluded word and 0 otherwise; without such words the mask is
// all 0.
const std::vector<uint8_t>& Engine::EnsureExclusionMask(const std::vector<const AudioFileInfo*>& pool,
                                                        const std::vector<KeywordToken>& tokens,
                                                        const LibraryState* lib)
{
    if (!lib)
        lib = s_indexScopeLib;
    // Keyed by the excluded words alone, so "door -car" and "slam -car" share one mask.
    const std::vector<KeywordToken> words = ExcludedWordsOf(tokens);
    std::string key = KwKey(words);
    const uint64_t hash = PoolHashFor(*this, pool);
    if (kwOutValid && kwOutPool == (const void*)pool.data() && kwOutCount == pool.size() && kwOutPoolHash == hash &&
        kwOutKey == key)
        return kwOut;

    kwOutValid = false;
    kwOut.assign(pool.size(), 0);
    float none = 0.0f;
    const std::vector<KeywordPostings::Change>* changes =
        !words.empty() && lib ? KeywordPostings::Sparse(*lib, pool, hash, words, none) : nullptr;
    thread_local std::vector<float> s_values;
    if (changes) {
        // A file without any of the words is out only for a query that rules
        // out every file (never one of excluded words alone).
        if (none < 0.0f)
            kwOut.assign(pool.size(), 1);
        // Listed files are written in both directions, since their value may fall on either side
        // of the common one.
        for (const KeywordPostings::Change& c : *changes)
            kwOut[c.at] = c.value < 0.0f;
    } else if (!words.empty() && lib && KeywordPostings::Fill(*lib, pool, hash, words, s_values)) {
        // Reached when the sparse form declines, as it does for a pool holding a record twice, but
        // the index can still answer.
        for (size_t i = 0; i < pool.size(); i++)
            kwOut[i] = s_values[i] < 0.0f;
    } else if (!words.empty()) {
        uint8_t* out = kwOut.data();
        ForPoolRanges(pool.size(), [&](size_t first, size_t end) {
            for (size_t i = first; i < end; i++) {
                const AudioFileInfo& f = *pool[i];
                // With excluded words alone nothing is summed, so the value is either 0 or -1.
                out[i] = KeywordValue(KeywordFields{f.name, f.path, f.description, f.keywords}, words) < 0.0f;
            }
        });
    }
    kwOutPool = (const void*)pool.data();
    kwOutCount = pool.size();
    kwOutPoolHash = hash;
    kwOutKey = std::move(key);
    kwOutValid = true;
    return kwOut;
}
