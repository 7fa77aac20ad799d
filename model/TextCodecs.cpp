/*
 * Converts text and bytes between plain and stored forms: trims blanks, escapes fields for
 * tab-separated lines, codes Base64, and reads an iXML chunk and the value of an XML tag.
 * TsvUnescape undoes TsvEscape, and Base64Decode undoes Base64Encode. The functions share no
 * changing state, and failures show as empty results.
 */
#include "model/TextCodecs.h"

#include <cstdio>
#include <cstring>
#include <sndfile.h>

std::string TrimBlanks(std::string_view text)
{
    size_t a = 0, b = text.size();
    while (a < b && (text[a] == ' ' || text[a] == '\t'))
        a++;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t'))
        b--;
    return std::string(text.substr(a, b - a));
}

std::string TsvEscape(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (char c : field) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        // Escaping the backslash itself lets a backslash followed by t in the text be told from a
        // tab.
        case '\\': out += "\\\\"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string TsvUnescape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        // A backslash at the end or before an unknown letter is kept as it stands. Both characters
        // of a known pair are consumed, so an escaped backslash followed by n does not turn into a
        // newline.
        if (c == '\\' && i + 1 < text.size()) {
            char n = text[i + 1];
            char r = 0;
            if (n == '\\') r = '\\';
            else if (n == 'n') r = '\n';
            else if (n == 'r') r = '\r';
            else if (n == 't') r = '\t';
            if (r) {
                out += r;
                i++;
                continue;
            }
        }
        out += c;
    }
    return out;
}

static const char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const void* data, size_t count)
{
    const uint8_t* p = (const uint8_t*)data;
    std::string out;
    // Each started group of three bytes gives four characters, so 4 bytes reserve 8.
    out.reserve((count + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        uint32_t v = (uint32_t)p[i] << 16 | (uint32_t)p[i + 1] << 8 | p[i + 2];
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    // One byte left over gives two digits and two '=', two bytes give three digits and one '='.
    // The single byte 77 splits into 19 and 16 and becomes TQ==.
    size_t rest = count - i;
    if (rest > 0) {
        uint32_t v = (uint32_t)p[i] << 16 | (rest == 2 ? (uint32_t)p[i + 1] << 8 : 0);
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

static int Base64Digit(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::vector<uint8_t> Base64Decode(std::string_view text)
{
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t bits = 0;
    int held = 0;
    for (unsigned char c : text) {
        // Padding is skipped wherever it stands and may be missing. Other characters outside the
        // alphabet, tabs included, empty the whole result.
        if (c == '\n' || c == '\r' || c == ' ' || c == '=')
            continue;
        int d = Base64Digit(c);
        if (d < 0)
            return {};
        bits = (bits << 6) | (uint32_t)d;
        held += 6;
        // held counts the bits waiting for output. For TQ== the digits 19 and 16 make 12 bits: the
        // top 8 give 77, and the 4 left over are never written.
        if (held >= 8) {
            held -= 8;
            out.push_back((uint8_t)(bits >> held));
            bits &= (1u << held) - 1;
        }
    }
    return out;
}

std::string ReadIXMLChunk(SNDFILE* file)
{
    if (!file)
        return std::string();
    SF_CHUNK_INFO info;
    memset(&info, 0, sizeof(info));
    memcpy(info.id, "iXML", 4);
    info.id_size = 4;
    SF_CHUNK_ITERATOR* it = sf_get_chunk_iterator(file, &info);
    if (!it)
        return std::string();
    // The size is asked for first because the buffer for the data must be allocated from it.
    if (sf_get_chunk_size(it, &info) != SF_ERR_NO_ERROR || info.datalen == 0)
        return std::string();
    // The length comes from the file, so it is checked before memory is reserved for it.
    if (info.datalen > kIXMLReadCap) {
        printf("[iXML] chunk is %u bytes, over the %u-byte read cap - refusing (provenance present but unread)\n",
               (unsigned)info.datalen, (unsigned)kIXMLReadCap);
        return std::string();
    }
    std::string data((size_t)info.datalen, '\0');
    info.data = data.data();
    if (sf_get_chunk_data(it, &info) != SF_ERR_NO_ERROR)
        return std::string();
    return data;
}

std::string XmlTagValue(std::string_view xml, std::string_view name)
{
    std::string open = "<" + std::string(name) + ">";
    std::string close = "</" + std::string(name) + ">";
    // Only an opening tag without attributes matches, and the first one wins. The value ends at
    // the next closing tag, even if the same name is nested inside.
    size_t b = xml.find(open);
    if (b == std::string_view::npos)
        return std::string();
    b += open.size();
    size_t e = xml.find(close, b);
    if (e == std::string_view::npos)
        return std::string();
    static const struct { const char* entity; char c; } kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''},
    };
    std::string_view in = xml.substr(b, e - b);
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        // Scanning goes on after a decoded entity, so its output is not decoded again: &amp;lt;
        // gives the text &lt; and not a bracket. An unknown entity is copied character by
        // character.
        if (in[i] == '&') {
            bool matched = false;
            for (auto& en : kEntities) {
                size_t n = strlen(en.entity);
                if (in.compare(i, n, en.entity) == 0) {
                    out += en.c;
                    i += n;
                    matched = true;
                    break;
                }
            }
            if (matched)
                continue;
        }
        out += in[i++];
    }
    return out;
}
