#pragma once
// The one document model for every JSON file the program reads, and its
// tolerant reader: parsing never fails and never throws. Malformed or truncated
// input gives nulls, shortened arrays or partly filled objects, so consumers
// test each member's type and fall back to their own defaults.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class JsonType : int32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

struct JsonValue {
    JsonType type = JsonType::Null;
    double number = 0.0;
    bool boolean = false;
    std::string text;                                         // UTF-8 bytes as decoded
    std::vector<JsonValue> items;                             // array elements
    std::vector<std::pair<std::string, JsonValue>> members;   // object members in document order

    // Deep copies. Defined below, where the type is complete.
    JsonValue();
    JsonValue(const JsonValue&);
    JsonValue(JsonValue&&) noexcept;
    JsonValue& operator=(const JsonValue&);
    JsonValue& operator=(JsonValue&&) noexcept;
    ~JsonValue();

    // The first member whose key equals key byte for byte; the shared null when
    // this is not an object or nothing matches.
    const JsonValue& operator[](std::string_view key) const;

    bool IsNull() const { return type == JsonType::Null; }
    bool IsNumber() const { return type == JsonType::Number; }
    bool IsString() const { return type == JsonType::String; }
    bool IsBool() const { return type == JsonType::Bool; }
    bool IsArray() const { return type == JsonType::Array; }
    bool IsObject() const { return type == JsonType::Object; }

    // The value when it has the type, else the fallback.
    double NumberOr(double fallback) const { return type == JsonType::Number ? number : fallback; }
    bool BoolOr(bool fallback) const { return type == JsonType::Bool ? boolean : fallback; }
    const std::string& TextOr(const std::string& fallback) const { return type == JsonType::String ? text : fallback; }
};

inline JsonValue::JsonValue() = default;
inline JsonValue::JsonValue(const JsonValue&) = default;
inline JsonValue::JsonValue(JsonValue&&) noexcept = default;
inline JsonValue& JsonValue::operator=(const JsonValue&) = default;
inline JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
inline JsonValue::~JsonValue() = default;

// The process-wide null returned by lookups that find nothing; never modified.
const JsonValue& JsonNull();

// Reads one value at cursor (a NUL-terminated text) and advances the cursor
// past what it consumed. Pass depth 0 for a document; containers nest to 65
// levels, deeper values read as null.
JsonValue ParseJsonValue(const char*& cursor, int depth);

// Keeps the parser's working buffers on this thread while it lives, so a
// reader that parses a long list one element at a time does not grow them
// afresh for every element; they are freed when the outermost scope ends.
// Lives on the stack of the thread that parses.
struct JsonParseScope {
    JsonParseScope();
    ~JsonParseScope();
    JsonParseScope(const JsonParseScope&) = delete;
    JsonParseScope& operator=(const JsonParseScope&) = delete;

private:
    void* owned = nullptr; // the buffers, when no outer scope had them
};

// Reads one quoted string at cursor; empty and nothing consumed when the
// cursor is not on a quote. A lone escape "\udc80" to "\udcff" gives the
// single byte 0x80 to 0xff, as JsonWriter writes bytes that are not UTF-8.
std::string ParseJsonString(const char*& cursor);

// Moves the cursor exactly as ParseJsonValue would, building nothing: lets a
// reader step over a large member and parse it later, piece by piece.
void SkipJsonValue(const char*& cursor, int depth);

// A whole document held in a string.
JsonValue ParseJsonDocument(const std::string& text);
