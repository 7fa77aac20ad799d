#include "model/JsonValue.h"

#include "platform/NumText.h"

#include <charconv>
#include <cstring>
#include <system_error>

static constexpr int kJsonMaxDepth = 65;

// Elements and members are gathered per nesting level in reused buffers and
// moved into an exactly sized list when the container ends: one allocation per
// container instead of one per growth step.
struct JsonScratch {
    std::vector<JsonValue> items[kJsonMaxDepth];
    std::vector<std::pair<std::string, JsonValue>> members[kJsonMaxDepth];
};
static thread_local JsonScratch* t_scratch = nullptr;

const JsonValue& JsonNull()
{
    static const JsonValue s_null;
    return s_null;
}

const JsonValue& JsonValue::operator[](std::string_view key) const
{
    if (type == JsonType::Object)
        for (const auto& m : members)
            if (m.first == key)
                return m.second;
    return JsonNull();
}

static inline bool IsJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

static inline void SkipBlanks(const char*& p)
{
    while (IsJsonBlank(*p)) p++;
}

static inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

static int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

static void AppendUtf8(std::string& out, unsigned code)
{
    if (code < 0x80) {
        out += (char)code;
    } else if (code < 0x800) {
        out += (char)(0xC0 | (code >> 6));
        out += (char)(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += (char)(0xE0 | (code >> 12));
        out += (char)(0x80 | ((code >> 6) & 0x3F));
        out += (char)(0x80 | (code & 0x3F));
    } else {
        out += (char)(0xF0 | (code >> 18));
        out += (char)(0x80 | ((code >> 12) & 0x3F));
        out += (char)(0x80 | ((code >> 6) & 0x3F));
        out += (char)(0x80 | (code & 0x3F));
    }
}

static bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A "\uXXXX" escape at p with all four digits present; its value in code.
static bool ReadUnicodeEscape(const char* p, unsigned& code)
{
    if (p[0] != '\\' || p[1] != 'u')
        return false;
    code = 0;
    for (int i = 2; i < 6; i++) {
        if (!IsHexDigit(p[i]))
            return false;
        code = code * 16 + (unsigned)HexValue(p[i]);
    }
    return true;
}

std::string ParseJsonString(const char*& cursor)
{
    std::string out;
    const char* p = cursor;
    if (*p != '"')
        return out;
    p++;
    for (;;) {
        // Copy the run of plain bytes in one go.
        const char* run = p;
        while (*p && *p != '"' && *p != '\\') p++;
        out.append(run, (size_t)(p - run));
        if (*p == '\0')
            break;
        if (*p == '"') {
            p++;
            break;
        }
        p++; // the backslash
        char e = *p;
        if (e == '\0')
            break;
        p++;
        switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
            unsigned code = 0;
            for (int i = 0; i < 4 && *p; i++, p++)
                code = code * 16 + (unsigned)HexValue(*p);
            // Characters outside the basic plane arrive as a surrogate pair
            // from writers that escape them: one character, four bytes.
            unsigned low = 0;
            if (code >= 0xD800 && code <= 0xDBFF && ReadUnicodeEscape(p, low) && low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                p += 6;
            } else if (code >= 0xDC80 && code <= 0xDCFF) {
                // A lone low surrogate is how the writer keeps a byte that is
                // not UTF-8 (a Latin-1 file name): that byte again.
                out += (char)(code - 0xDC00);
                break;
            }
            AppendUtf8(out, code);
            break;
        }
        default: out += e; break;
        }
    }
    cursor = p;
    return out;
}

static bool MatchWord(const char*& p, const char* word)
{
    size_t n = strlen(word);
    if (strncmp(p, word, n) != 0)
        return false;
    p += n;
    return true;
}

static JsonValue ParseValueAt(const char*& cursor, int depth);

JsonParseScope::JsonParseScope()
{
    if (t_scratch)
        return;
    JsonScratch* scratch = new JsonScratch;
    t_scratch = scratch;
    owned = scratch;
}

JsonParseScope::~JsonParseScope()
{
    if (!owned)
        return;
    t_scratch = nullptr;
    delete (JsonScratch*)owned;
}

JsonValue ParseJsonValue(const char*& cursor, int depth)
{
    if (depth < 0)
        depth = 0;
    if (t_scratch)
        return ParseValueAt(cursor, depth);
    // Outermost call on this thread: own the scratch buffers for the parse and
    // free them afterwards, so nothing stays allocated between documents.
    struct Scope {
        JsonScratch scratch;
        Scope() { t_scratch = &scratch; }
        ~Scope() { t_scratch = nullptr; }
    } scope;
    return ParseValueAt(cursor, depth);
}

static JsonValue ParseValueAt(const char*& cursor, int depth)
{
    JsonValue v;
    const char*& p = cursor;
    if (depth >= kJsonMaxDepth) {
        while (*p && *p != ',' && *p != ']' && *p != '}') p++;
        return v;
    }
    SkipBlanks(p);
    char c = *p;
    if (c == '"') {
        v.type = JsonType::String;
        v.text = ParseJsonString(p);
    } else if (c == '-' || IsDigit(c)) {
        // The grammar decides how far the cursor moves; from_chars reads the
        // value (exact like strtod, and free of the locale switch strtod
        // needs per number, which was most of a large document's parse).
        // Text strtod reads further than the grammar (hexadecimal, "inf")
        // and values out of range still go to strtod, so nothing changes.
        v.type = JsonType::Number;
        const char* q = p;
        if (*q == '-') q++;
        while (IsDigit(*q)) q++;
        if (*q == '.') {
            q++;
            while (IsDigit(*q)) q++;
        }
        if (*q == 'e' || *q == 'E') {
            q++;
            if (*q == '+' || *q == '-') q++;
            while (IsDigit(*q)) q++;
        }
        const std::from_chars_result r = std::from_chars(p, q, v.number);
        const char stop = *q;
        const bool strtodReadsOn = stop == 'x' || stop == 'X' || stop == 'i' || stop == 'I' || stop == 'n' || stop == 'N';
        if (r.ec != std::errc() || strtodReadsOn)
            v.number = Num::StrToD(p, nullptr);
        p = q;
    } else if (c == 't' || c == 'f' || c == 'n') {
        if (MatchWord(p, "true")) {
            v.type = JsonType::Bool;
            v.boolean = true;
        } else if (MatchWord(p, "false")) {
            v.type = JsonType::Bool;
        } else {
            MatchWord(p, "null");
        }
    } else if (c == '[') {
        v.type = JsonType::Array;
        p++;
        SkipBlanks(p);
        std::vector<JsonValue>& items = t_scratch->items[depth];
        items.clear();
        while (*p && *p != ']') {
            const char* start = p;
            items.push_back(ParseValueAt(p, depth + 1));
            SkipBlanks(p);
            if (*p == ',') p++;
            if (p == start) {
                items.pop_back();
                break;
            }
        }
        if (*p == ']') p++;
        v.items.reserve(items.size());
        for (JsonValue& item : items) v.items.push_back(std::move(item));
        items.clear();
    } else if (c == '{') {
        v.type = JsonType::Object;
        p++;
        SkipBlanks(p);
        auto& members = t_scratch->members[depth];
        members.clear();
        for (;;) {
            if (*p == '\0' || *p == '}')
                break;
            const char* start = p;
            SkipBlanks(p);
            std::string key = ParseJsonString(p);
            SkipBlanks(p);
            if (*p == ':') p++;
            JsonValue value = ParseValueAt(p, depth + 1);
            members.emplace_back(std::move(key), std::move(value));
            SkipBlanks(p);
            if (*p == ',') p++;
            if (p == start)
                break;
        }
        if (*p == '}') p++;
        v.members.reserve(members.size());
        for (auto& m : members) v.members.push_back(std::move(m));
        members.clear();
    }
    return v;
}

JsonValue ParseJsonDocument(const std::string& text)
{
    const char* cursor = text.c_str();
    return ParseJsonValue(cursor, 0);
}

void SkipJsonValue(const char*& cursor, int depth)
{
    const char*& p = cursor;
    if (depth < 0)
        depth = 0;
    if (depth >= kJsonMaxDepth) {
        while (*p && *p != ',' && *p != ']' && *p != '}') p++;
        return;
    }
    SkipBlanks(p);
    const char c = *p;
    if (c == '"') {
        ParseJsonString(p);
    } else if (c == '-' || IsDigit(c)) {
        if (*p == '-') p++;
        while (IsDigit(*p)) p++;
        if (*p == '.') {
            p++;
            while (IsDigit(*p)) p++;
        }
        if (*p == 'e' || *p == 'E') {
            p++;
            if (*p == '+' || *p == '-') p++;
            while (IsDigit(*p)) p++;
        }
    } else if (c == 't' || c == 'f' || c == 'n') {
        if (!MatchWord(p, "true") && !MatchWord(p, "false"))
            MatchWord(p, "null");
    } else if (c == '[') {
        p++;
        SkipBlanks(p);
        while (*p && *p != ']') {
            const char* start = p;
            SkipJsonValue(p, depth + 1);
            SkipBlanks(p);
            if (*p == ',') p++;
            if (p == start)
                break;
        }
        if (*p == ']') p++;
    } else if (c == '{') {
        p++;
        SkipBlanks(p);
        for (;;) {
            if (*p == '\0' || *p == '}')
                break;
            const char* start = p;
            SkipBlanks(p);
            ParseJsonString(p);
            SkipBlanks(p);
            if (*p == ':') p++;
            SkipJsonValue(p, depth + 1);
            SkipBlanks(p);
            if (*p == ',') p++;
            if (p == start)
                break;
        }
        if (*p == '}') p++;
    }
}
