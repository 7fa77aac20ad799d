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
    std::vector<double> numbers[kJsonMaxDepth];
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

// Most numbers a document holds are short decimals (curves written at six
// digits). When the digits fit 2^53 and the power of ten is exact, one
// multiply or divide of two exact doubles is correctly rounded, so the value
// is the one from_chars gives, without its general machinery. text..end is
// the span the grammar took; false leaves the number to the general path.
static bool ReadShortDecimal(const char* text, const char* end, double& out)
{
    static const double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* p = text;
    const bool negative = *p == '-';
    if (negative)
        p++;
    uint64_t mantissa = 0;
    int digits = 0;
    int scale = 0;
    const char* intStart = p;
    for (; p < end && IsDigit(*p); p++, digits++)
        mantissa = mantissa * 10 + (uint64_t)(*p - '0');
    if (p == intStart)
        return false;
    if (p < end && *p == '.') {
        p++;
        const char* fracStart = p;
        for (; p < end && IsDigit(*p); p++, digits++, scale--)
            mantissa = mantissa * 10 + (uint64_t)(*p - '0');
        if (p == fracStart)
            return false;
    }
    if (digits > 19) // the mantissa may have wrapped
        return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        p++;
        bool down = false;
        if (p < end && (*p == '+' || *p == '-'))
            down = *p++ == '-';
        const char* expStart = p;
        int e = 0;
        for (; p < end && IsDigit(*p); p++) {
            if (p - expStart >= 4)
                return false;
            e = e * 10 + (*p - '0');
        }
        if (p == expStart)
            return false;
        scale += down ? -e : e;
    }
    if (p != end)
        return false;
    double v;
    if (mantissa == 0)
        v = 0.0;
    else if (mantissa > (uint64_t(1) << 53) || scale < -22 || scale > 22)
        return false;
    else if (scale >= 0)
        v = (double)mantissa * kPow10[scale];
    else
        v = (double)mantissa / kPow10[-scale];
    out = negative ? -v : v;
    return true;
}

// The number at p (on a '-' or a digit); p moves past it.
static double ReadJsonNumber(const char*& p)
{
    // The grammar decides how far the cursor moves; from_chars reads the
    // value (exact like strtod, and free of the locale switch strtod
    // needs per number, which was most of a large document's parse).
    // Text strtod reads further than the grammar (hexadecimal, "inf")
    // and values out of range still go to strtod, so nothing changes.
    double number = 0.0;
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
    const char stop = *q;
    const bool strtodReadsOn = stop == 'x' || stop == 'X' || stop == 'i' || stop == 'I' || stop == 'n' || stop == 'N';
    if (strtodReadsOn) {
        number = Num::StrToD(p, nullptr);
    } else if (!ReadShortDecimal(p, q, number)) {
        const std::from_chars_result r = std::from_chars(p, q, number);
        if (r.ec != std::errc())
            number = Num::StrToD(p, nullptr);
    }
    p = q;
    return number;
}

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
        v.type = JsonType::Number;
        v.number = ReadJsonNumber(p);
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
        // Most of a project's values sit in lists of numbers (curves, gains,
        // hits): a run of numbers is gathered as plain doubles and becomes
        // elements once, in place in the exactly sized list, instead of
        // each element being built, moved and moved again.
        std::vector<double>& numbers = t_scratch->numbers[depth];
        numbers.clear();
        if (depth + 1 < kJsonMaxDepth) {
            while (*p && *p != ']') {
                const char* q = p;
                SkipBlanks(q);
                if (*q != '-' && !IsDigit(*q))
                    break;
                p = q;
                numbers.push_back(ReadJsonNumber(p));
                SkipBlanks(p);
                if (*p == ',') p++;
            }
        }
        if (*p && *p != ']') { // something else follows: the general way
            for (const double x : numbers) {
                JsonValue& item = items.emplace_back();
                item.type = JsonType::Number;
                item.number = x;
            }
            numbers.clear();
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
        }
        if (*p == ']') p++;
        if (!numbers.empty()) {
            v.items.resize(numbers.size());
            for (size_t i = 0; i < numbers.size(); i++) {
                v.items[i].type = JsonType::Number;
                v.items[i].number = numbers[i];
            }
            numbers.clear();
        } else {
            v.items.reserve(items.size());
            for (JsonValue& item : items) v.items.push_back(std::move(item));
            items.clear();
        }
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
