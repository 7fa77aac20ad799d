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

static void AppendByteEscape(std::string& out, unsigned char b)
{
    out += "\\u00";
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

void JsonWriter::FlushPendingAsEscapes()
{
    for (unsigned char b : pendingUtf8)
        AppendByteEscape(out, b);
    pendingUtf8.clear();
}

static int SequenceLength(unsigned char first)
{
    if (first >= 0xC2 && first <= 0xDF) return 2;
    if (first >= 0xE0 && first <= 0xEF) return 3;
    if (first >= 0xF0 && first <= 0xF4) return 4;
    return 0;
}

void JsonWriter::ValStr(std::string_view text)
{
    out += '"';
    pendingUtf8.clear();
    for (unsigned char b : text) {
        if (b < 0x80) {
            if (!pendingUtf8.empty())
                FlushPendingAsEscapes();
            switch (b) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (b < 0x20) {
                    out += "\\u00";
                    out += kHex[b >> 4];
                    out += kHex[b & 15];
                } else {
                    out += (char)b;
                }
                break;
            }
            continue;
        }
        if (pendingUtf8.empty() && SequenceLength(b) == 0) {
            AppendByteEscape(out, b);
            continue;
        }
        pendingUtf8 += (char)b;
        if ((int)pendingUtf8.size() == SequenceLength((unsigned char)pendingUtf8[0])) {
            bool valid = true;
            for (size_t i = 1; i < pendingUtf8.size(); i++) {
                unsigned char c = (unsigned char)pendingUtf8[i];
                if (c < 0x80 || c > 0xBF) valid = false;
            }
            if (valid) {
                out += pendingUtf8;
                pendingUtf8.clear();
            } else {
                FlushPendingAsEscapes();
            }
        }
    }
    FlushPendingAsEscapes();
    out += '"';
    needComma = true;
}
