/*
 * Turns names, numbers and times into the plain text a project line is made of, and draws the
 * braced identifiers that go with them. RppTime and the exponent case of RppGain end in RppFixed,
 * so the trimming of zeros has one home. An RppGuidMaker is seeded once in its constructor, and
 * each Next moves its generator on by two draws.
 */
#include "export/interchange/RppText.h"
#include "export/interchange/RppGuidMaker.h"

#include "platform/NumText.h"
#include "platform/Seams.h"

#include <cmath>
#include <cstring>

std::string RppQuote(std::string text)
{
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    if (text.empty())
        return "\"\"";
    const char first = text[0];
    const bool leadingMark = first == '"' || first == '\'' || first == '`' || first == '#' || first == ';';
    if (!leadingMark && text.find(' ') == std::string::npos)
        return text;
    for (char q : {'"', '\'', '`'})
        if (text.find(q) == std::string::npos)
            return q + text + q;
    // All three quote characters: a backtick inside backticks cannot be read
    // back, so it gives way to the nearest look-alike.
    for (char& c : text)
        if (c == '`')
            c = '\'';
    return '`' + text + '`';
}

std::string RppFixed(double value, int decimals)
{
    if (!std::isfinite(value))
        return "0";
    char buf[400];
    int n = Num::CFormatTo(buf, sizeof(buf), "%.*f", decimals, value);
    if (n <= 0 || (size_t)n >= sizeof(buf))
        return "0";
    // Zeros are cut only behind a decimal point: "2.500" becomes "2.5", while "100" written with 0
    // decimals must not shrink to "1".
    if (std::memchr(buf, '.', (size_t)n)) {
        while (n > 0 && buf[n - 1] == '0')
            n--;
        if (n > 0 && buf[n - 1] == '.')
            n--;
    }
    if (n == 2 && buf[0] == '-' && buf[1] == '0')
        return "0";
    return std::string(buf, (size_t)n);
}

std::string RppGain(double value)
{
    if (!std::isfinite(value))
        return "0";
    char buf[48];
    const int n = Num::CFormatTo(buf, sizeof(buf), "%.7g", value);
    // 0.00001 prints as "1e-05" and is therefore written again by RppFixed, as "0.00001".
    if (n <= 0 || (size_t)n >= sizeof(buf) || std::memchr(buf, 'e', (size_t)n))
        return RppFixed(value, 9);
    return std::string(buf, (size_t)n);
}

std::string RppTime(double seconds, int rate)
{
    // At a rate of 48000, 1.00001 s is 48000.48 samples, which rounds to 48000 and reads "1".
    if (rate > 0)
        seconds = std::round(seconds * rate) / rate;
    return RppFixed(seconds, 10);
}

std::string RppStem(const std::string& name)
{
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".wav") == 0)
        return name.substr(0, name.size() - 4);
    return name;
}

RppGuidMaker::RppGuidMaker()
{
    uint32_t seed = 0;
    if (Seams::RandomBytes(&seed, sizeof(seed)) != sizeof(seed)) {
        const uint64_t t = Seams::MonoNanos() ^ (uint64_t)Seams::WallSeconds();
        seed = (uint32_t)(t ^ (t >> 32));
    }
    gen.seed(seed);
}

std::string RppGuidMaker::Next()
{
    const uint64_t x = gen();
    const uint64_t y = gen();
    char buf[40];
    Num::CFormatTo(buf, sizeof(buf), "{%08X-%04X-%04X-%04X-%012llX}", (unsigned)(x >> 32),
                   (unsigned)((x >> 16) & 0xFFFF), (unsigned)(x & 0xFFFF), (unsigned)(y >> 48),
                   (unsigned long long)(y & 0xFFFFFFFFFFFFull));
    // Two braces, 32 hex digits and four hyphens make 38 characters.
    return std::string(buf, 38);
}
