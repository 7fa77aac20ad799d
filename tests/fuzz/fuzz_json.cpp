// libFuzzer harness for the JSON reader: any bytes parse without crashing, and
// whatever was read survives a write and a second read.
#include "model/JsonValue.h"
#include "model/JsonWriter.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Recurses once per nesting level and appends to w.out as it goes, so the text comes out in
// document order, with object members in the order v.members holds them.
static void Write(JsonWriter& w, const JsonValue& v)
{
    switch (v.type) {
    // The literal goes straight into out, so needComma has to be set by hand here.
    case JsonType::Null: w.out += "null"; w.needComma = true; break;
    case JsonType::Bool: w.ValBool(v.boolean); break;
    case JsonType::Number: w.ValFloat(v.number); break;
    case JsonType::String: w.ValStr(v.text); break;
    case JsonType::Array:
        w.out += '[';
        w.depth++;
        w.needComma = false;
        for (const JsonValue& item : v.items) {
            w.Prefix();
            w.needComma = false;
            Write(w, item);
        }
        w.EndArray();
        break;
    case JsonType::Object:
        w.out += '{';
        w.depth++;
        w.needComma = false;
        for (const auto& m : v.members) {
            w.Prefix();
            w.ValStr(m.first);
            w.out += ": ";
            Write(w, m.second);
        }
        w.EndObject();
        break;
    }
}

// Counts v itself plus everything below it; keys add nothing. [1, {"a": 2}] gives 4: the array, 1,
// the object and 2.
static size_t CountNodes(const JsonValue& v)
{
    size_t n = 1;
    for (const JsonValue& i : v.items) n += CountNodes(i);
    for (const auto& m : v.members) n += CountNodes(m.second);
    return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text((const char*)data, size);
    JsonValue v = ParseJsonDocument(text);
    (void)v["key"];
    JsonWriter w;
    Write(w, v);
    JsonValue again = ParseJsonDocument(w.out);
    // Only the totals are compared, so a lost or extra node traps, while a changed number or
    // string does not.
    if (CountNodes(again) != CountNodes(v))
        __builtin_trap();
    return 0;
}
