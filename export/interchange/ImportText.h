#pragma once
// Bounded reading of texts other editors wrote (marker lists, session texts,
// REAPER projects): regular files only, the size refused before anything is
// allocated, binary files refused, long lines cut. Also the text repairs an
// import needs: names made valid UTF-8 and fixed fields filled without
// splitting a character. Pure functions; no locale is consulted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ImportText {

constexpr uint64_t kMaxFileBytes = 64ull * 1024 * 1024; // larger files are refused whole
constexpr size_t kMaxLineBytes = 1024 * 1024;           // a longer line keeps its first MiB
constexpr size_t kBinaryProbeBytes = 64 * 1024;         // a NUL in here marks a binary file

// Reads the whole file at path into out. False (out empty) when it is not a
// regular file, is larger than kMaxFileBytes, cannot be read, or holds a NUL
// byte in its first kBinaryProbeBytes (binary, or UTF-16 text).
bool Read(const std::string& path, std::string& out);

// Walks a text line by line: each call gives the next line up to (not
// including) its line feed, a carriage return before it kept, cut to
// kMaxLineBytes on a UTF-8 character boundary. A last line without a line feed is given too. False at the end.
struct LineCursor {
    std::string_view text;
    size_t pos = 0;
    bool Next(std::string_view& line);
};

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// Mac Roman bytes as UTF-8 (ASCII unchanged).
std::string MacRomanToUtf8(std::string_view text);

// The longest prefix of text of at most maxBytes that does not end inside a
// UTF-8 character.
std::string_view CutUtf8(std::string_view text, size_t maxBytes);

// Fills a fixed text field with text, cut on a character boundary so that it
// holds at most N - 1 bytes and a NUL.
template <size_t N>
inline void CopyField(char (&dst)[N], std::string_view text)
{
    const std::string_view cut = CutUtf8(text, N - 1);
    for (size_t i = 0; i < cut.size(); i++)
        dst[i] = cut[i];
    dst[cut.size()] = '\0';
}

// Reads a decimal number at the start of text (an optional sign, digits, one
// '.' and more digits, an exponent) the way strtod would in the C locale,
// without consulting the locale. used is the number of bytes taken (0 when
// none). Gives 0 when nothing is read.
double LeadingNumber(std::string_view text, size_t* used = nullptr);

// Reads an integer at the start of text after optional blanks, with an
// optional sign, as atoi does (digits that overflow clamp). 0 when none.
int64_t LeadingInteger(std::string_view text, size_t* used = nullptr);

} // namespace ImportText
