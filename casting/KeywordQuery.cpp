#include "casting/KeywordQuery.h"

#include <algorithm>

static bool IsSeparator(char c) { return c == '\t' || c == ' ' || c == ',' || c == ';'; }
static bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

std::vector<KeywordToken> TokenizeKeywords(const char* text)
{
    std::vector<KeywordToken> out;
    if (!text)
        return out;
    const char* p = text;
    while (*p) {
        while (*p && IsSeparator(*p)) p++;
        const char* b = p;
        while (*p && !IsSeparator(*p)) p++;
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

static bool EqualFoldAt(std::string_view text, size_t at, std::string_view core)
{
    for (size_t i = 0; i < core.size(); i++)
        if (FoldAscii(text[at + i]) != FoldAscii(core[i]))
            return false;
    return true;
}

bool MatchWordCI(std::string_view text, std::string_view word)
{
    if (word.empty())
        return false;
    const bool anyBefore = word.front() == '*';
    std::string_view core = word.substr(anyBefore ? 1 : 0);
    const bool anyAfter = !core.empty() && core.back() == '*';
    if (anyAfter)
        core.remove_suffix(1);
    if (core.size() < 2 || core.size() > text.size())
        return false;
    for (size_t at = 0; at + core.size() <= text.size(); at++) {
        if (!EqualFoldAt(text, at, core))
            continue;
        if (!anyBefore && at > 0 && IsAsciiLetter(text[at - 1]))
            continue;
        const size_t end = at + core.size();
        if (!anyAfter && end < text.size() && IsAsciiLetter(text[end]))
            continue;
        return true;
    }
    return false;
}

float KeywordValue(const KeywordFields& file, const std::vector<KeywordToken>& tokens)
{
    if (tokens.empty())
        return 0.0f;
    int n = 0;
    int s = 0;
    for (const KeywordToken& t : tokens) {
        if (t.text.size() < 2) {
            if (t.kind == 1)
                return -1.0f; // a required word of one letter can never match
            continue;
        }
        int d = 0;
        if (MatchWordCI(file.name, t.text)) d = 3;
        else if (MatchWordCI(file.path, t.text) || MatchWordCI(file.description, t.text)) d = 2;
        else if (MatchWordCI(file.keywords, t.text)) d = 2;
        if (t.kind == 2) {
            if (d > 0) return -1.0f;
            continue;
        }
        if (t.kind == 1 && d == 0)
            return -1.0f;
        n++;
        s += d;
    }
    if (n > 0 && s > 0)
        return 50.0f * std::min(1.0f, (float)s / (3.0f * (float)n));
    return 0.0f;
}

std::string KeywordQueryKey(const std::vector<KeywordToken>& tokens)
{
    std::string key;
    for (const KeywordToken& t : tokens) {
        key += (char)('0' + t.kind);
        key += t.text;
        key += '\x1f';
    }
    return key;
}
