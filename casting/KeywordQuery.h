#pragma once
// An event's keywords as a small query: words split at blanks, tabs, commas and
// semicolons; "+word" is required and "-word" excluded. Pure functions, safe on
// any thread.
#include <string>
#include <string_view>
#include <vector>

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

// Whether the query excludes any word that can match ("-door"). What the user
// excluded holds in every search for the event, also in the widened searches
// that drop the query's other words.
bool HasExcludedWord(const std::vector<KeywordToken>& tokens);
// The query's excluded words alone, in order.
std::vector<KeywordToken> ExcludedWordsOf(const std::vector<KeywordToken>& tokens);
