#pragma once
// The text tests of the library search, the same a plain scan of the records
// makes: a lower-case word against a record's text, ignoring ASCII case.
#include "platform/TextRules.h"

#include <cstddef>
#include <string_view>

namespace FindText {

// Whether a lower-case word occurs in text.
inline bool ContainsCI(std::string_view text, std::string_view word)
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

// Whether text begins with a lower-case word.
inline bool StartsWithCI(std::string_view text, std::string_view word)
{
    if (word.size() > text.size())
        return false;
    for (size_t i = 0; i < word.size(); i++)
        if (Text::LowerAscii(text[i]) != word[i])
            return false;
    return true;
}

} // namespace FindText
