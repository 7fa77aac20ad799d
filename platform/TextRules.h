#pragma once
// The small text rules of names, keywords, searches and paths, side by side so
// each is written once and a reader can compare them. All are ASCII-only on
// purpose: they never depend on the locale, and the bytes of UTF-8 sequences
// pass through unchanged. Header-only, so any folder may use it.
#include <string>
#include <string_view>

namespace Text {

// [SECTION] letter case

inline bool IsAsciiUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline bool IsAsciiLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
inline bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiLetter(unsigned char c) { return IsAsciiUpper(c) || IsAsciiLower(c); }
inline bool IsAsciiAlnum(unsigned char c) { return IsAsciiLetter(c) || IsAsciiDigit(c); }

inline char LowerAscii(char c) { return IsAsciiUpper((unsigned char)c) ? (char)(c - 'A' + 'a') : c; }
inline char UpperAscii(char c) { return IsAsciiLower((unsigned char)c) ? (char)(c - 'a' + 'A') : c; }

inline std::string LowerAscii(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = LowerAscii(c);
    return out;
}

// Library names, file extensions and keywords compare this way.
inline bool EqualsNoCaseAscii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

// [SECTION] paths

// Folder paths compare and label without their trailing '/' or '\'; a path
// of one character (the root) is kept as it is.
inline std::string StripTrailingSeparators(std::string path)
{
    while (path.size() >= 2 && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    return path;
}

// [SECTION] what a word is

// Search words (Find and the library summary): ASCII letters and digits and
// every byte above 127, so UTF-8 words stay whole.
inline bool IsSearchWordByte(unsigned char c) { return IsAsciiAlnum(c) || c >= 0x80; }

// Blanks between the words of a typed search.
inline bool IsQueryBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Event keyword lists: words are separated by tabs, spaces, commas and
// semicolons; everything else (hyphens, "+" and "-" marks) belongs to a word.
inline bool IsKeywordSeparator(char c) { return c == '\t' || c == ' ' || c == ',' || c == ';'; }

// Tag words of a library's file names and descriptions: split at spaces,
// brackets and the punctuation that joins words in file names (and at NUL).
inline bool IsTagSeparator(unsigned char c)
{
    switch (c) {
    case 0: case ' ': case '(': case ')': case ',': case '-': case '.':
    case '/': case ';': case '[': case '\\': case ']': case '_':
        return true;
    default:
        return false;
    }
}

// Catalog and channel-role words (UCS names, speaker and track names): ASCII
// letters and digits only; everything else separates or is dropped.
inline bool IsNameWordByte(unsigned char c) { return IsAsciiAlnum(c); }

} // namespace Text
