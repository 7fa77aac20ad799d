#include "model/JsonWriter.h"

#include "platform/NumText.h"

#include <charconv>
#include <cmath>
#include <cstring>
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
    // One append for the comma, line, indentation and key: a document has
    // tens of keys per event, and each append checks and grows the string.
    char buf[160];
    const size_t indent = (size_t)(depth > 0 ? depth : 0) * 2;
    if (indent + name.size() + 8 > sizeof(buf)) {
        Prefix();
        out += '"';
        out += name;
        out += "\": ";
        needComma = false;
        return;
    }
    size_t n = 0;
    if (needComma)
        buf[n++] = ',';
    buf[n++] = '\n';
    std::memset(buf + n, ' ', indent);
    n += indent;
    buf[n++] = '"';
    std::memcpy(buf + n, name.data(), name.size());
    n += name.size();
    std::memcpy(buf + n, "\": ", 3);
    n += 3;
    out.append(buf, n);
    needComma = false;
}

// [SECTION] numbers

__extension__ typedef unsigned __int128 JsonWriterU128;

static constexpr uint64_t kJsonWriterPow10[10] = {1,         10,         100,         1000,         10000,
                                                  100000,    1000000,    10000000,    100000000,    1000000000};

// Digits are assembled in words, first character in the lowest byte.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

static constexpr int kJsonWriterMaxPow5 = 27; // the largest power of five in 64 bits

struct JsonWriterPow5Table {
    uint64_t v[kJsonWriterMaxPow5 + 1];
    constexpr JsonWriterPow5Table() : v()
    {
        v[0] = 1;
        for (int i = 1; i <= kJsonWriterMaxPow5; i++) v[i] = v[i - 1] * 5;
    }
};
static constexpr JsonWriterPow5Table kJsonWriterPow5;

static uint64_t JsonWriterPow5(int k) { return kJsonWriterPow5.v[k]; }

static int JsonWriterBitLength(JsonWriterU128 v)
{
    const uint64_t hi = (uint64_t)(v >> 64);
    if (hi)
        return 128 - __builtin_clzll(hi);
    const uint64_t lo = (uint64_t)v;
    return lo ? 64 - __builtin_clzll(lo) : 0;
}

// x (finite, not zero, positive) = m * 2^e, times 10^k, cut to an integer in
// q, with above > 0 when the cut part is more than one half, 0 at exactly one
// half, < 0 below. False when the numbers do not fit 128 bits.
static inline bool JsonWriterScaled(uint64_t m, int e, int k, uint64_t& q, int& above)
{
    JsonWriterU128 whole = 0, rem = 0, den = 0;
    if (k >= 0) {
        if (k > kJsonWriterMaxPow5)
            return false;
        const JsonWriterU128 n = (JsonWriterU128)m * JsonWriterPow5(k); // * 2^(e + k) below
        const int s = e + k;
        if (s >= 0) {
            if (JsonWriterBitLength(n) + s > 126)
                return false;
            whole = n << s;
            q = (uint64_t)whole;
            above = -1;
            return (whole >> 63) == 0;
        }
        if (-s >= 126)
            return false;
        whole = n >> -s;
        rem = n & (((JsonWriterU128)1 << -s) - 1);
        den = (JsonWriterU128)1 << -s;
    } else {
        if (-k > kJsonWriterMaxPow5)
            return false;
        JsonWriterU128 n = m, d = JsonWriterPow5(-k); // x * 10^k = m * 2^(e + k) / 5^-k
        const int s = e + k;
        if (s >= 0) {
            if (64 + s > 126)
                return false;
            n <<= s;
        } else {
            if (JsonWriterBitLength(d) - s > 126)
                return false;
            d <<= -s;
        }
        whole = n / d;
        rem = n % d;
        den = d;
    }
    if ((whole >> 63) != 0)
        return false;
    q = (uint64_t)whole;
    const JsonWriterU128 twice = rem << 1;
    above = twice > den ? 1 : (twice == den ? 0 : -1);
    return true;
}

// The eight decimal digits of v (below 10^8) as digit values (0..9) in one
// word, the first digit in the lowest byte, each step done on all lanes at
// once.
static inline uint64_t JsonWriterEightDigits(uint32_t v)
{
    uint64_t y = (uint64_t)(v / 10000u) | ((uint64_t)(v % 10000u) << 32); // two lanes below 10^4
    uint64_t z = ((y * 10486u) >> 20) & 0x0000007F0000007Full;              // each lane / 100
    y = z | ((y - z * 100u) << 16);                                         // four lanes below 100
    z = ((y * 103u) >> 10) & 0x000F000F000F000Full;                         // each lane / 10
    return z | ((y - z * 10u) << 8);                                        // eight digits
}

// The same for v below 10^4 in the low four bytes (half the steps).
static inline uint64_t JsonWriterFourDigits(uint32_t v)
{
    uint64_t y = (uint64_t)(v / 100u) | ((uint64_t)(v % 100u) << 16); // two lanes below 100
    const uint64_t z = ((y * 103u) >> 10) & 0x000F000Full;             // each lane / 10
    return z | ((y - z * 10u) << 8);
}

static inline void JsonWriterStore8(char* at, uint64_t word) { std::memcpy(at, &word, sizeof(word)); }

// The text of q (digits digits, before rounding by above as
// JsonWriterScaled gives it) times 10^(exp10 - digits + 1), in printf's
// "%g" layout.
static inline __attribute__((always_inline)) char* JsonWriterDigits(char* p, uint64_t q, int above, int exp10,
                                                                    int digits)
{
    // Half to even, without a branch: which way a number rounds is as good
    // as random, and a mispredicted jump costs more than the sum.
    q += (uint64_t)((above > 0) | ((above == 0) & (int)(q & 1)));
    if (q == kJsonWriterPow10[digits]) {
        q = kJsonWriterPow10[digits - 1];
        exp10++;
    }
    // All digits go into registers as values, first digit in the lowest
    // byte; the trailing zeros are then found by a bit scan (dividing them
    // off one by one mispredicts on most numbers), and the words are stored
    // whole (a digit buffer written bytewise and read back whole stalls the
    // store forwarding). Bytes past the digits hold 0, so after adding '0'
    // everything past the last kept digit reads '0', which is what an
    // integer part needs; the caller's buffer has room for the whole words.
    const uint32_t v = (uint32_t)q;
    uint64_t lo, hi = 0;
    if (digits <= 4) {
        lo = JsonWriterFourDigits(v) >> (8 * (4 - digits));
    } else if (digits <= 8) {
        lo = JsonWriterEightDigits(v) >> (8 * (8 - digits));
    } else {
        const uint64_t rest = JsonWriterEightDigits(v % 100000000u);
        lo = (uint64_t)(v / 100000000u) | (rest << 8);
        hi = rest >> 56;
    }
    // A byte holds 1..9 exactly when adding 0x7F sets its top bit; the
    // first digit is never 0, so some bit is set.
    const uint64_t nonZero = (lo + 0x7F7F7F7F7F7F7F7Full) & 0x8080808080808080ull;
    const int n = hi != 0 ? 9 : (71 - __builtin_clzll(nonZero)) >> 3;
    lo += 0x3030303030303030ull;
    hi += 0x3030303030303030ull;
    const JsonWriterU128 d = (JsonWriterU128)lo | ((JsonWriterU128)hi << 64);
    if (exp10 < -4 || exp10 >= digits) {
        *p++ = (char)lo;
        if (n > 1) {
            *p = '.';
            JsonWriterStore8(p + 1, (uint64_t)(d >> 8));
            p += n;
        }
        *p++ = 'e';
        int ex = exp10;
        *p++ = ex < 0 ? '-' : '+';
        if (ex < 0)
            ex = -ex;
        if (ex >= 100)
            *p++ = (char)('0' + ex / 100);
        *p++ = (char)('0' + ex / 10 % 10);
        *p++ = (char)('0' + ex % 10);
    } else if (exp10 >= 0) {
        const int intDigits = exp10 + 1;
        JsonWriterStore8(p, lo);
        JsonWriterStore8(p + 8, hi);
        p += intDigits;
        if (n > intDigits) {
            *p = '.';
            JsonWriterStore8(p + 1, (uint64_t)(d >> (8 * intDigits)));
            p += 1 + n - intDigits;
        }
    } else {
        std::memcpy(p, "0.000", 5);
        p += 1 - exp10;
        JsonWriterStore8(p, lo);
        JsonWriterStore8(p + 8, hi);
        p += n;
    }
    return p;
}

// "%.<digits>g" of x in the C locale, exactly as printf and std::to_chars
// write it (digits 1..9): the exact value rounded to that many significant
// digits, half to even, trailing zeros dropped. p needs 32 bytes of room.
// Null when x is outside the range this handles with 128-bit integers; the
// caller falls back then.
static char* JsonWriterGeneral(char* p, double x, int digits)
{
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof(bits));
    const int biased = (int)((bits >> 52) & 0x7FF);
    uint64_t m = bits & ((1ull << 52) - 1);
    if (biased == 0x7FF)
        return nullptr;
    if (bits >> 63)
        *p++ = '-';
    if (biased == 0 && m == 0) {
        *p++ = '0';
        return p;
    }
    int e = -1074;
    if (biased != 0) {
        m |= 1ull << 52;
        e = biased - 1075;
    }
    // floor(log10 x) is this estimate or one more (log10(2) as 78913 / 2^18;
    // an estimate that is off anyway ends in the fallback, never in wrong text).
    const int log2x = 63 - __builtin_clzll(m) + e;
    int exp10 = (log2x * 78913) >> 18;
    uint64_t q = 0;
    int above = 0;
    if (!JsonWriterScaled(m, e, digits - 1 - exp10, q, above))
        return nullptr;
    if (q >= kJsonWriterPow10[digits]) {
        exp10++;
        if (!JsonWriterScaled(m, e, digits - 1 - exp10, q, above))
            return nullptr;
    }
    if (q < kJsonWriterPow10[digits - 1] || q >= kJsonWriterPow10[digits])
        return nullptr;
    return JsonWriterDigits(p, q, above, exp10, digits);
}

// x (a normal float, positive) = m * 2^e, times 10^k, cut to an integer in
// q, with above as JsonWriterScaled gives it; 64-bit integers only. False
// outside the range that fits (large values and very small ones).
static inline __attribute__((always_inline)) bool JsonWriterScaledFloat(uint32_t m, int e, int k, uint64_t& q, int& above)
{
    if (k < 0 || k > 17)
        return false;
    const uint64_t n = (uint64_t)m * JsonWriterPow5(k); // below 2^64: m < 2^24, 5^17 < 2^40
    const int s = e + k;
    if (s >= 0) {
        if (s > 39 || (n >> (63 - s)) != 0)
            return false;
        q = n << s;
        above = -1;
        return true;
    }
    const int sh = -s;
    if (sh >= 64)
        return false;
    q = n >> sh;
    const uint64_t rem = n & ((1ull << sh) - 1);
    const uint64_t half = 1ull << (sh - 1);
    above = rem > half ? 1 : (rem == half ? 0 : -1);
    return true;
}

// JsonWriterGeneral for a float, the type the session stores: the same text,
// without 128-bit arithmetic. Null for zero, subnormals, non-finite values
// and the ranges JsonWriterScaledFloat leaves out.
static inline __attribute__((always_inline)) char* JsonWriterGeneralFloat(char* p, float x, int digits)
{
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof(bits));
    if ((bits << 1) == 0) {
        // Zero is common in stored data (pans, offsets, curve ends).
        if (bits >> 31)
            *p++ = '-';
        *p++ = '0';
        return p;
    }
    const int biased = (int)((bits >> 23) & 0xFF);
    if (biased == 0 || biased == 0xFF)
        return nullptr;
    const uint32_t m = (bits & 0x7FFFFFu) | 0x800000u;
    const int e = biased - 150;
    // floor(log10 x), estimated from the bits read as a fixed-point log2
    // (exponent and mantissa as its fraction, which lies under the true log)
    // times log10(2) rounded down: the estimate is the right one or one
    // less, and one less only just under a power of ten, so the second
    // scaling below seldom runs and its jump is seldom mispredicted.
    const int64_t log2Fixed = (int64_t)(bits & 0x7FFFFFFFu) - ((int64_t)127 << 23);
    int exp10 = (int)((log2Fixed * 1292913986LL) >> 55);
    uint64_t q = 0;
    int above = 0;
    if (!JsonWriterScaledFloat(m, e, digits - 1 - exp10, q, above))
        return nullptr;
    if (q >= kJsonWriterPow10[digits]) {
        exp10++;
        if (!JsonWriterScaledFloat(m, e, digits - 1 - exp10, q, above))
            return nullptr;
    }
    if (q < kJsonWriterPow10[digits - 1] || q >= kJsonWriterPow10[digits])
        return nullptr;
    if (bits >> 31)
        *p++ = '-';
    return JsonWriterDigits(p, q, above, exp10, digits);
}

// "%.<digits>g" of x (finite) at p, which needs 48 bytes of room.
static char* JsonWriterFormatGeneral(char* p, double x, int digits)
{
    // Most stored numbers are floats: their own path is several times faster.
    const float f = (float)x;
    if ((double)f == x)
        if (char* end = JsonWriterGeneralFloat(p, f, digits))
            return end;
    if (char* end = JsonWriterGeneral(p, x, digits))
        return end;
    const std::to_chars_result r = std::to_chars(p, p + 48, x, std::chars_format::general, digits);
    return r.ec == std::errc() ? r.ptr : p;
}

void JsonWriter::Number(const char* fmt, double x)
{
    if (!std::isfinite(x))
        x = 0.0;
    char buf[48];
    // "%.<digit>g" is what documents use, written here without printf's
    // locale switch or to_chars' general machinery: documents hold millions
    // of numbers and this was most of a save.
    if (fmt[0] == '%' && fmt[1] == '.' && fmt[2] >= '1' && fmt[2] <= '9' && fmt[3] == 'g' && fmt[4] == '\0') {
        char* end = JsonWriterFormatGeneral(buf, x, fmt[2] - '0');
        out.append(buf, (size_t)(end - buf));
        needComma = true;
        return;
    }
    int n = Num::CFormatTo(buf, sizeof(buf), fmt, x);
    if (n > 0)
        out.append(buf, (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1);
    needComma = true;
}

// A list of floats at a fixed precision: with the digit count a constant the
// float path folds its tables and branches away, and lists (curves, gains,
// hits) are most of the numbers a document holds.
template <int Digits>
static void JsonWriterAppendFloats(std::string& out, const float* values, size_t count)
{
    char buf[4096 + 64];
    size_t used = 0;
    for (size_t i = 0; i < count; i++) {
        if (used > 4096) {
            out.append(buf, used);
            used = 0;
        }
        if (i)
            buf[used++] = ',';
        const float x = std::isfinite(values[i]) ? values[i] : 0.0f;
        char* at = buf + used;
        char* end = JsonWriterGeneralFloat(at, x, Digits);
        if (!end)
            end = JsonWriterFormatGeneral(at, x, Digits);
        used = (size_t)(end - buf);
    }
    out.append(buf, used);
}

void JsonWriter::RawNumbers(const char* fmt, const float* values, size_t count)
{
    const bool general = fmt[0] == '%' && fmt[1] == '.' && fmt[2] >= '1' && fmt[2] <= '9' && fmt[3] == 'g' && fmt[4] == '\0';
    switch (general ? fmt[2] - '0' : 0) {
    case 4: JsonWriterAppendFloats<4>(out, values, count); break;
    case 6: JsonWriterAppendFloats<6>(out, values, count); break;
    case 9: JsonWriterAppendFloats<9>(out, values, count); break;
    case 1: JsonWriterAppendFloats<1>(out, values, count); break;
    case 2: JsonWriterAppendFloats<2>(out, values, count); break;
    case 3: JsonWriterAppendFloats<3>(out, values, count); break;
    case 5: JsonWriterAppendFloats<5>(out, values, count); break;
    case 7: JsonWriterAppendFloats<7>(out, values, count); break;
    case 8: JsonWriterAppendFloats<8>(out, values, count); break;
    default:
        for (size_t i = 0; i < count; i++) {
            if (i)
                out += ',';
            Number(fmt, values[i]);
        }
        break;
    }
    needComma = true;
}

// One number at a fixed precision, as Number writes it.
template <int Digits>
static void JsonWriterAppendNumber(std::string& out, double x)
{
    if (!std::isfinite(x))
        x = 0.0;
    char buf[48];
    char* end = nullptr;
    const float f = (float)x;
    if ((double)f == x)
        end = JsonWriterGeneralFloat(buf, f, Digits);
    if (!end)
        end = JsonWriterFormatGeneral(buf, x, Digits);
    out.append(buf, (size_t)(end - buf));
}

void JsonWriter::ValFloat(double x)
{
    JsonWriterAppendNumber<9>(out, x);
    needComma = true;
}

void JsonWriter::ArrFloat(double x)
{
    Prefix();
    JsonWriterAppendNumber<6>(out, x);
    needComma = true;
}

void JsonWriter::ArrFloatExact(double x)
{
    Prefix();
    JsonWriterAppendNumber<9>(out, x);
    needComma = true;
}

void JsonWriter::ValInt(int64_t n)
{
    char buf[24];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), n);
    out.append(buf, (size_t)(r.ptr - buf));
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
    size_t i = 0;
    while (i < n) {
        // Runs of bytes that pass as they are go in one append (names and
        // paths are most of a document's text).
        size_t j = i;
        while (j < n) {
            const unsigned char b = p[j];
            if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
                j++;
                continue;
            }
            if (b >= 0x80) {
                const size_t len = Utf8CharLength(p + j, n - j);
                if (len > 0) {
                    j += len;
                    continue;
                }
            }
            break;
        }
        out.append((const char*)p + i, j - i);
        if (j >= n)
            break;
        const unsigned char b = p[j];
        switch (b) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            // Other control bytes as their code's escape. A byte that is not part of a
            // well-formed character (a Latin-1 file name, a cut sequence) is
            // kept as the lone low surrogate U+DC00 + byte, which the reader
            // turns back into that very byte; the file itself stays valid
            // UTF-8.
            AppendEscape(out, b < 0x80 ? (unsigned)b : 0xDC00u + b);
            break;
        }
        i = j + 1;
    }
    out += '"';
    needComma = true;
}
