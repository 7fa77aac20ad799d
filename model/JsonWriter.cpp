#include "model/JsonWriter.h"

#include "platform/NumText.h"

#include <charconv>
#include <cmath>
#include <system_error>

void JsonWriter::Newline()
{
    out += '\n';
    out.append((size_t)(depth > 0 ? depth : 0) * 2, ' ');
}

void JsonWriter::Prefix()
{
    if (needComma)
        out += ',';
    Newline();
    needComma = true;
}

void JsonWriter::Key(std::string_view name)
{
    Prefix();
    out += '"';
    out += name;
    out += "\": ";
    needComma = false;
}

void JsonWriter::Number(const char* fmt, double x)
{
    if (!std::isfinite(x))
        x = 0.0;
    char buf[32];
    // "%.<digit>g" is what documents use: to_chars gives the same text as
    // printf in the C locale without switching locales per number, which
    // dominated writing large documents.
    if (fmt[0] == '%' && fmt[1] == '.' && fmt[2] >= '1' && fmt[2] <= '9' && fmt[3] == 'g' && fmt[4] == '\0') {
        const std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::general, fmt[2] - '0');
        if (r.ec == std::errc())
            out.append(buf, (size_t)(r.ptr - buf));
        needComma = true;
        return;
    }
    int n = Num::CFormatTo(buf, sizeof(buf), fmt, x);
    if (n > 0)
        out.append(buf, (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1);
    needComma = true;
}

void JsonWriter::ValFloat(double x) { Number("%.9g", x); }

void JsonWriter::ArrFloat(double x)
{
    Prefix();
    Number("%.6g", x);
}

void JsonWriter::ArrFloatExact(double x)
{
    Prefix();
    Number("%.9g", x);
}

void JsonWriter::ValInt(int64_t n)
{
    out += std::to_string((long long)n);
    needComma = true;
}

static const char kHex[] = "0123456789abcdef";

static void AppendEscape(std::string& out, unsigned code)
{
    out += "\\u";
    out += kHex[(code >> 12) & 15];
    out += kHex[(code >> 8) & 15];
    out += kHex[(code >> 4) & 15];
    out += kHex[code & 15];
}

// Length of the well-formed UTF-8 character at p (at most n bytes there), or
// 0: overlong forms, surrogates and codes above U+10FFFF are not well formed.
static size_t Utf8CharLength(const unsigned char* p, size_t n)
{
    const unsigned char b = p[0];
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (b >= 0xC2 && b <= 0xDF)
        len = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0 || len > n || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < len; i++)
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    return len;
}

void JsonWriter::ValStr(std::string_view text)
{
    out += '"';
    const unsigned char* p = (const unsigned char*)text.data();
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            switch (b) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (b < 0x20)
                    AppendEscape(out, b);
                else
                    out += (char)b;
                break;
            }
            i++;
            continue;
        }
        const size_t len = Utf8CharLength(p + i, n - i);
        if (len > 0) {
            out.append((const char*)p + i, len);
            i += len;
            continue;
        }
        // A byte that is not part of a well-formed character (a Latin-1 file
        // name, a cut sequence) is kept as the lone low surrogate U+DC00 +
        // byte, which the reader turns back into that very byte; the file
        // itself stays valid UTF-8.
        AppendEscape(out, 0xDC00u + b);
        i++;
    }
    out += '"';
    needComma = true;
}
