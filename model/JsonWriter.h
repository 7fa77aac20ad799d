#pragma once
// The one writer of every JSON document the program stores. It always
// pretty-prints in one fixed layout, so two saves of the same data give the
// same bytes. Build the document, then take `out` and store it with
// AtomicWriteFile. A short-lived local; not shared between threads.
#include <cstdint>
#include <string>
#include <string_view>

struct JsonWriter {
    std::string out;          // the document being written
    int32_t depth = 0;        // each level indents by two spaces
    bool needComma = false;   // a key or element was already written at this level

    // Comma when needed, line feed, indentation; then needComma is set.
    void Prefix();

    void BeginObject() { Prefix(); out += '{'; depth++; needComma = false; }
    void EndObject() { depth--; Newline(); out += '}'; needComma = true; }
    void BeginArray() { Prefix(); out += '['; depth++; needComma = false; }
    void EndArray() { depth--; Newline(); out += ']'; needComma = true; }
    // Members stay at the object's own indentation; it closes on the last member's line.
    void BeginInlineObject() { Prefix(); out += "{ "; needComma = false; }
    void EndInlineObject() { out += " }"; needComma = true; }

    // Keys are program literals and are written unescaped.
    void Key(std::string_view name);
    // Well-formed UTF-8 passes through; quote, backslash and control bytes are
    // escaped, and every other byte as "\udcXX", which ParseJsonString reads
    // back as that byte, so any byte string survives a save and a load.
    void ValStr(std::string_view text);
    // "%.9g"; NaN and infinities are written as 0.
    void ValFloat(double x);
    void ValInt(int64_t n);
    void ValBool(bool b) { out += b ? "true" : "false"; needComma = true; }

    // Array elements.
    void ArrFloat(double x);        // "%.6g"
    void ArrFloatExact(double x);   // "%.9g"
    void ArrStr(std::string_view text) { Prefix(); ValStr(text); }
    void ArrInt(int64_t n) { Prefix(); ValInt(n); }
    void ArrBool(bool b) { Prefix(); ValBool(b); }
    // A bare number with a printf format (non-finite as 0), for rows and
    // inline arrays the caller lays out itself.
    void RawNumber(const char* fmt, double x) { Number(fmt, x); }
    // count values with one format, comma-separated: the same text as
    // RawNumber and ',' in turn, in a few appends (curves are hundreds of
    // numbers, and a document holds millions).
    void RawNumbers(const char* fmt, const float* values, size_t count);

private:
    void Newline();
    void Number(const char* fmt, double x);
};
