/*
 * Formats and parses numbers by moving the calling thread to a shared C locale around each C
 * library call, then putting its old locale back. The to_chars and from_chars paths need no switch
 * because they ignore locales. ParseDouble and ParseInt64 trim blanks, require everything left to
 * be consumed, and write out only on success.
 */
#include "platform/NumText.h"

#include <charconv>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace Num {

static locale_t CLocale()
{
    // Created once, on first use, and kept for the life of the process.
    static locale_t s_c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return s_c;
}

// Switches this thread to the C locale for the life of the scope; other
// threads are not affected.
struct CLocaleScope {
    locale_t prev;
    CLocaleScope() { prev = uselocale(CLocale()); }
    ~CLocaleScope() { uselocale(prev); }
};

std::string CFormat(const char* fmt, ...)
{
    CLocaleScope scope;
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof(small), fmt, ap);
    va_end(ap);
    if (n < 0)
        return std::string();
    // n leaves out the terminator, so 255 characters fit in small and 256 take the second pass.
    if ((size_t)n < sizeof(small))
        return std::string(small, (size_t)n);
    std::string out((size_t)n, '\0');
    // The first vsnprintf used up ap, so the arguments are started again.
    va_start(ap, fmt);
    vsnprintf(out.data(), out.size() + 1, fmt, ap);
    va_end(ap);
    return out;
}

int CFormatTo(char* buf, size_t size, const char* fmt, ...)
{
    CLocaleScope scope;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

std::string ShortestDouble(double v)
{
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof(buf), v);
    return std::string(buf, r.ptr);
}

static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ParseDouble(std::string_view text, double& out)
{
    size_t b = 0, e = text.size();
    while (b < e && IsBlank(text[b])) b++;
    while (e > b && IsBlank(text[e - 1])) e--;
    if (b == e)
        return false;
    // strtod needs a terminated string, which a string_view does not promise.
    std::string tmp(text.substr(b, e - b));
    CLocaleScope scope;
    char* end = nullptr;
    double v = strtod(tmp.c_str(), &end);
    // "1.5 2" stops at the inner blank and is refused.
    if (end != tmp.c_str() + tmp.size())
        return false;
    out = v;
    return true;
}

double StrToD(const char* text, const char** end)
{
    CLocaleScope scope;
    char* e = nullptr;
    double v = strtod(text, &e);
    if (end)
        *end = e;
    return v;
}

bool ParseInt64(std::string_view text, long long& out)
{
    size_t b = 0, e = text.size();
    while (b < e && IsBlank(text[b])) b++;
    while (e > b && IsBlank(text[e - 1])) e--;
    // from_chars accepts '-' but not '+'.
    if (b < e && text[b] == '+') b++;
    long long v = 0;
    auto r = std::from_chars(text.data() + b, text.data() + e, v);
    if (r.ec != std::errc() || r.ptr != text.data() + e || b == e)
        return false;
    out = v;
    return true;
}

} // namespace Num
