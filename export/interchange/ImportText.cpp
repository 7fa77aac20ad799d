/*
 * Loads a foreign text file whole, hands it out line by line, and repairs or parses what the lines
 * hold. Read fills the caller's string and LineCursor gives views into it, so that string must
 * outlive the lines and stay unchanged while they are used. CutUtf8 is the shared cut: the cursor
 * applies it to long lines and CopyField to fixed fields. The two number readers report the bytes
 * they took through used, which tells a 0 that was read from no number at all.
 */
#include "export/interchange/ImportText.h"

#include "platform/Files.h"
#include "platform/Utf8.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace ImportText {

bool Read(const std::string& path, std::string& out)
{
    out.clear();
    // The bytes stay in a local until the probe has passed, so a refused file leaves nothing in
    // out.
    std::string text;
    if (!Files::ReadFile(path, text, kMaxFileBytes))
        return false;
    // An empty file skips the probe and counts as read, with out empty.
    const size_t probe = text.size() < kBinaryProbeBytes ? text.size() : kBinaryProbeBytes;
    if (probe > 0 && std::memchr(text.data(), 0, probe) != nullptr)
        return false;
    out.swap(text);
    return true;
}

bool LineCursor::Next(std::string_view& line)
{
    // A final line feed opens no further line: "a\n" gives "a" and then false, while "a\n\n" gives
    // "a" and one empty line.
    if (pos >= text.size())
        return false;
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    // A cut line ends on a whole character, so a name on it stays UTF-8.
    line = CutUtf8(text.substr(pos, end - pos), kMaxLineBytes);
    // Steps past the whole line even when it was cut, so the dropped rest does not come back as a
    // line of its own.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    return true;
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i], 0 when it is ill-formed.
size_t ImportTextSequenceLength(std::string_view s, size_t i)
{
    const unsigned char c = (unsigned char)s[i];
    if (c < 0x80)
        return 1;
    size_t n = 0;
    // Range allowed for the second byte, narrowed below for four lead bytes. Bytes after the
    // second are checked only for the 10xxxxxx pattern.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;   // no overlongs
        if (c == 0xED) hi = 0x9F;   // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    const unsigned char c1 = (unsigned char)s[i + 1];
    if (c1 < lo || c1 > hi)
        return 0;
    for (size_t k = 2; k < n; k++)
        if (((unsigned char)s[i + k] & 0xC0) != 0x80)
            return 0;
    return n;
}

// Mac Roman 0x80..0xFF as Unicode code points.
constexpr uint16_t kImportTextMacRoman[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

// There is no four-byte form, so cp must not exceed 0xFFFF; the largest table entry is 0xFB02.
// Example: 0x20AC gives E2 82 AC.
void ImportTextAppendCodePoint(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | (cp >> 6));
        out += (char)(0x80 | (cp & 0x3F));
    } else {
        out += (char)(0xE0 | (cp >> 12));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::string ValidUtf8(std::string_view text)
{
    if (Utf8Text::IsValid(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t n = ImportTextSequenceLength(text, i);
        // One byte is replaced at a time, so a sequence cut short gives several marks: E2 82 at
        // the end of the text becomes two. The scan then resumes at the next byte, which may start
        // a good character.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i++;
        } else {
            out.append(text.data() + i, n);
            i += n;
        }
    }
    return out;
}

std::string MacRomanToUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (const char ch : text) {
        // The index needs the unsigned value, as a plain char can be negative from 0x80 up. Byte
        // 0x8E picks entry 14, 0x00E9, and comes out as C3 A9.
        const unsigned char c = (unsigned char)ch;
        if (c < 0x80)
            out += ch;
        else
            ImportTextAppendCodePoint(out, kImportTextMacRoman[c - 0x80]);
    }
    return out;
}

std::string_view CutUtf8(std::string_view text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    // text[n] is the first byte left out, and it exists because text is longer than maxBytes. For
    // 61 C3 A9 cut to 2, text[2] is a continuation byte, so n drops to 1 and only the 61 stays.
    size_t n = maxBytes;
    // Back over continuation bytes to the lead byte of the character that
    // does not fit, so it goes whole.
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80)
        n--;
    return text.substr(0, n);
}

double LeadingNumber(std::string_view text, size_t* used)
{
    // Blanks are not skipped here, unlike in LeadingInteger: " 5" reads as no number, so callers
    // trim first.
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        i++;
    }
    // from_chars takes no '+' and a '-' only at the front: read the magnitude.
    double value = 0.0;
    const char* first = text.data() + i;
    const char* last = text.data() + text.size();
    std::from_chars_result r = std::from_chars(first, last, value, std::chars_format::general);
    // from_chars leaves value unchanged in this case but still sets r.ptr past the number, so used
    // covers all of "1e400" while the result is infinity.
    if (r.ec == std::errc::result_out_of_range) {
        // Too large or too small: the ends of the range, as strtod gives.
        bool tiny = false;
        for (const char* p = first; p < r.ptr; p++) {
            if (*p == 'e' || *p == 'E') {
                tiny = p + 1 < r.ptr && p[1] == '-';
                break;
            }
        }
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (r.ec != std::errc() || (first < last && *first == '-')) {
        // A second sign ends here too: from_chars would accept the '-' in "+-5" by itself, so the
        // test on *first has to refuse it.
        if (used) *used = 0;
        return 0.0;
    }
    // Counted from the start of text, so the sign is included: "-2.5x" gives -2.5 and used 4.
    if (used) *used = (size_t)(r.ptr - text.data());
    return negative ? -value : value;
}

int64_t LeadingInteger(std::string_view text, size_t* used)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\v' || text[i] == '\f'))
        i++;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        i++;
    }
    const size_t digits = i;
    int64_t value = 0;
    const int64_t cap = std::numeric_limits<int64_t>::max();
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        const int d = text[i] - '0';
        // The test comes before the multiplication, so the signed value never overflows. Once at
        // cap it stays there, and the remaining digits are still consumed and counted in used.
        value = value > (cap - d) / 10 ? cap : value * 10 + d;
        i++;
    }
    if (i == digits) {
        if (used) *used = 0;
        return 0;
    }
    if (used) *used = i;
    // The magnitude is at most cap, so the negation cannot overflow; the lowest result is -cap,
    // one above the type's minimum.
    return negative ? -value : value;
}

} // namespace ImportText
