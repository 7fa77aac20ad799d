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

// One long token's match degree (0 none, 2 path, description or keywords,
// 3 name) folded into the running count and sum; false when it rules the
// file out (an excluded word present, a required one absent). Shared by the
// text scan and the word index so both give the same bits.
inline bool FoldKeywordDegree(const KeywordToken& t, int degree, int& n, int& s)
{
    if (t.kind == 2)
        return degree == 0;
    if (t.kind == 1 && degree == 0)
        return false;
    n++;
    s += degree;
    return true;
}
inline float KeywordValueOfSum(int n, int s)
{
    return n > 0 && s > 0 ? 50.0f * std::min(1.0f, (float)s / (3.0f * (float)n)) : 0.0f;
}

// A pool's file list folded into one word, as the keyword masks check their
// pool by it.
uint64_t KeywordPoolHash(const std::vector<const AudioFileInfo*>& pool);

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
