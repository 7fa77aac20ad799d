#pragma once
// An event's keywords as a small query: words split at blanks, tabs, commas and
// semicolons; "+word" is required and "-word" excluded. Pure functions, safe on
// any thread.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct AudioFileInfo;
struct LibraryState;

struct KeywordToken {
    std::string text; // without its "+" or "-"; case as typed
    int kind = 0;     // 0 plain, 1 required, 2 excluded
};

std::vector<KeywordToken> TokenizeKeywords(const char* text);

// Whether word occurs in text as a whole word, ASCII case folded. A leading or
// trailing "*" lets any letters stand before or after it; a word whose core is
// under 2 characters never matches.
bool MatchWordCI(std::string_view text, std::string_view word);

// The text fields of one library file that a query is matched against.
struct KeywordFields {
    std::string_view name;        // file name without folder and extension
    std::string_view path;
    std::string_view description;
    std::string_view keywords;
};

// The keyword value of one file for a query: 0..50, or -1 when a token excludes
// the file. An empty query gives 0.
float KeywordValue(const KeywordFields& file, const std::vector<KeywordToken>& tokens);

// A token of under 2 characters (a "*" counts) never adds to a file's value.
inline bool IsLongToken(const KeywordToken& t) { return t.text.size() >= 2; }

// How one long token matches a file. A word the file's keywords hold only
// among the synonyms of its UCS category ("slam" of a metal impact) is a
// weaker match than one of its own texts.
constexpr int kDegreeNone = 0;
constexpr int kDegreeSynonym = 1;
constexpr int kDegreeText = 2; // path, description or the file's own keywords
constexpr int kDegreeName = 3;

// The counted tokens of a query folded over one file.
struct KeywordFold {
    int n = 0;      // plain and required long tokens
    int s = 0;      // their degrees, summed
    int strong = 0; // of them, found in the file's own texts
    int weak = 0;   // found only among its category's synonyms
};

// One long token's match degree folded in; false when it rules the file out
// (an excluded word present, a required one absent). Shared by the text scan
// and the word index so both give the same bits.
inline bool FoldKeywordDegree(const KeywordToken& t, int degree, KeywordFold& f)
{
    if (t.kind == 2)
        return degree == kDegreeNone;
    if (t.kind == 1 && degree == kDegreeNone)
        return false;
    f.n++;
    f.s += degree;
    if (degree >= kDegreeText)
        f.strong++;
    else if (degree == kDegreeSynonym)
        f.weak++;
    return true;
}
inline float KeywordValueOfSum(int n, int s)
{
    return n > 0 && s > 0 ? 50.0f * std::min(1.0f, (float)s / (3.0f * (float)n)) : 0.0f;
}
// A file's keyword tier for a query: the words it matches in its own texts,
// then those it matches only as synonyms, in one byte whose order is that
// (more own words first, then more synonyms). 0 matches nothing; an
// excluded file has tier 0 too.
inline uint8_t KeywordTierOf(const KeywordFold& f)
{
    return (uint8_t)(std::min(f.strong, 15) << 4 | std::min(f.weak, 15));
}
inline int TierOwnWords(uint8_t tier) { return tier >> 4; }
inline int TierSynonymWords(uint8_t tier) { return tier & 15; }

struct KeywordMatch {
    float value = 0.0f; // KeywordValue
    uint8_t tier = 0;   // KeywordTierOf
};

// The keyword tiers of a pool's files for one query. Only a query whose
// matches (the files of value 0.01 or more, those a search scores) fall into
// more than one tier ranks them by tier: for the others the tiers are not
// kept, and the searches skip the ranking.
struct PoolTiers {
    bool mixed = false;      // the matches are of more than one tier
    std::vector<uint8_t> of; // per pool file, when mixed
};
// Folds the files' matches one by one into whether they are mixed.
struct TierSpread {
    int first = -1;
    bool mixed = false;
    void See(float value, uint8_t tier)
    {
        if (!(value >= 0.01f))
            return;
        if (first < 0)
            first = tier;
        else if (tier != first)
            mixed = true;
    }
};
KeywordMatch MatchKeywords(const KeywordFields& file, const std::vector<KeywordToken>& tokens);

// One long token's degree in a file (kDegreeNone .. kDegreeName).
int KeywordDegree(const KeywordFields& file, const KeywordToken& token);

// A pool's file list folded into one word, as the keyword masks check their
// pool by it.
uint64_t KeywordPoolHash(const std::vector<const AudioFileInfo*>& pool);

// Whether the query has a plain or required word that can count ("door",
// "+slam"): only such a query ranks files by the words they match.
bool HasPositiveWord(const std::vector<KeywordToken>& tokens);

// Whether the query excludes any word that can match ("-door"). What the user
// excluded holds in every search for the event, also in the widened searches
// that drop the query's other words.
bool HasExcludedWord(const std::vector<KeywordToken>& tokens);
// The query's excluded words alone, in order.
std::vector<KeywordToken> ExcludedWordsOf(const std::vector<KeywordToken>& tokens);

// While one lives on a thread, keyword masks asked for there without naming
// the libraries read lib's word index where it can answer: a pass's searches
// ask for masks without them, and a mask the pass did not make beforehand
// (an event whose words matched nothing, a query of excluded words only)
// would cost a scan of every file's texts. The values are the scan's either
// way. Scopes nest.
struct KeywordIndexScope {
    explicit KeywordIndexScope(const LibraryState& lib);
    ~KeywordIndexScope();
    KeywordIndexScope(const KeywordIndexScope&) = delete;
    KeywordIndexScope& operator=(const KeywordIndexScope&) = delete;
    const LibraryState* outer = nullptr;
};
