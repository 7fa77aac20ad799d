/*
 * Pins the exact behaviour of the JSON reader and writer, down to the bytes the reader leaves
 * unread and the bytes the writer emits. Reader tests parse short or damaged texts and compare the
 * resulting tree, flattened to a string, with a table of expected results. Writer tests build
 * output through Begin, Key, Val, Arr and End calls and compare the text, or send it back through
 * the reader or jq. Number tests measure both sides against an independent reference, such as
 * std::to_chars or the platform number helpers, over fixed edge cases and seeded random values.
 * Each test builds its own documents and writers, and the one that switches the thread locale puts
 * it back.
 */
#include "model/JsonValue.h"
#include "model/JsonWriter.h"
#include "platform/NumText.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>
#include <locale.h>
#include <limits>
#include <string>

// A compact rendering of a parsed value, enough to compare tolerance cases.
static std::string Show(const JsonValue& v)
{
    // Recurses through arrays and objects. Strings get single quotes and keys get none, and
    // nothing is escaped, so a member with an empty key and a null value shows as ":null".
    switch (v.type) {
    case JsonType::Null: return "null";
    case JsonType::Bool: return v.boolean ? "true" : "false";
    case JsonType::Number: {
        // "%g" keeps six significant digits, about 13 characters at the longest, so 40 is ample.
        // Numbers that differ only beyond the sixth digit look equal here, so precision is tested
        // elsewhere.
        char buf[40];
        snprintf(buf, sizeof(buf), "%g", v.number);
        return buf;
    }
    case JsonType::String: return "'" + v.text + "'";
    case JsonType::Array: {
        std::string s = "[";
        for (size_t i = 0; i < v.items.size(); i++) s += (i ? "," : "") + Show(v.items[i]);
        return s + "]";
    }
    case JsonType::Object: {
        std::string s = "{";
        for (size_t i = 0; i < v.members.size(); i++)
            s += (i ? "," : "") + v.members[i].first + ":" + Show(v.members[i].second);
        return s + "}";
    }
    }
    // Reached only when type holds none of the values handled above; it also keeps every path
    // returning a string.
    return "?";
}

TEST(JsonReader, ToleranceRules)
{
    // Each row fixes both the value and where reading stops. In "[1x,2]" the array ends at the x,
    // so "x,2]" is left and rest is 4. A comma directly before the bracket adds nothing, but "[1,
    // ]" gains a null because of the space. "{a:1}" has no quoted key, so it yields an empty key
    // with null and leaves "a:1}" unread. "0x10" takes its value from the hex text, 16, while the
    // cursor passes only the "0", leaving 3 bytes.
    struct Case { const char* text; const char* want; int rest; } cases[] = {
        // rest: bytes left after the cursor
        {"", "null", 0},
        {" \t\r\n ", "null", 0},
        {"\f1", "null", 2},                 // form feed is not whitespace
        {"[1 2]", "[1,2]", 0},
        {"[1,]", "[1]", 0},
        {"[1, ]", "[1,null]", 0},
        {"[x]", "[]", 2},
        {"[1,x]", "[1]", 2},
        // A run of numbers followed by anything else reads as element by element.
        {"[ -1 , 2 ,[3], 4 ]", "[-1,2,[3],4]", 0},
        {"[1,\"a\",2]", "[1,'a',2]", 0},
        {"[1,2, ]", "[1,2,null]", 0},
        {"[1,2,", "[1,2]", 0},
        {"[1x,2]", "[1]", 4},
        {"[0.5,true]", "[0.5,true]", 0},
        {"[", "[]", 0},
        {"[1", "[1]", 0},
        {"[1,", "[1]", 0},
        {"{\"a\":1 \"b\":2}", "{a:1,b:2}", 0},
        {"{\"a\" 1}", "{a:1}", 0},
        {"{\"a\":1,}", "{a:1}", 0},
        {"{\"a\":1, }", "{a:1,:null}", 0},
        {"{a:1}", "{:null}", 4},
        {"{\"a\":", "{a:null}", 0},
        {"{\"a", "{a:null}", 0},
        {"{", "{}", 0},
        {"1e", "1", 0},
        {"-", "0", 0},
        {"0x10", "16", 3},
        {"+1", "null", 2},
        {"-2.5e+2x", "-250", 1},
        {"1.5.5", "1.5", 2},
        {"true false", "true", 6},
        {"nul", "null", 3},
        {"tru", "null", 3},
        {"falsey", "false", 1},
        {"\"abc", "'abc'", 0},
        {"\"a\\", "'a'", 0},
        {"\"\\u0041\\u00e9\"", "'A\xc3\xa9'", 0},
        {"\"\\u20ac\"", "'\xe2\x82\xac'", 0},
        // A surrogate pair is one character outside the basic plane; lone
        // halves keep their three-byte form.
        {"\"\\uD83D\\uDE00\"", "'\xf0\x9f\x98\x80'", 0},
        {"\"\\udbff\\udfffz\"", "'\xf4\x8f\xbf\xbfz'", 0},
        {"\"\\uD83D\"", "'\xed\xa0\xbd'", 0},
        {"\"\\uDE00\\uD83D\"", "'\xed\xb8\x80\xed\xa0\xbd'", 0},
        {"\"\\uD83D\\u0041\"", "'\xed\xa0\xbd" "A'", 0},
        {"\"\\u41\"x\"", "'\xe4\x84\x80'", 0},  // four characters even past a quote; x counts 0
        {"\"\\n\\r\\t\\b\\f\\\"\\\\\\/\\q\"", "'\n\r\t\b\f\"\\/q'", 0},
        {"\"caf\xc3\xa9\"", "'caf\xc3\xa9'", 0},
        {"]", "null", 1},
    };
    for (auto& c : cases) {
        // cur points into this string, so it has to outlive both the parse and the strlen below.
        std::string text = c.text;
        const char* cur = text.c_str();
        // The reader moves cur forward as it consumes text, which is what makes the leftover
        // measurable afterwards.
        JsonValue v = ParseJsonValue(cur, 0);
        std::string got = Show(v);
        EXPECT_EQ(got, c.want) << "input: " << c.text;
        // strlen counts up to the terminator, so it equals the unread bytes as long as no row
        // contains an embedded NUL.
        EXPECT_EQ((int)strlen(cur), c.rest) << "input: " << c.text;
    }
    // "\u00" at the end keeps one NUL byte.
    JsonValue nul = ParseJsonDocument("\"\\u00");
    // The count constructor is needed because a "\0" literal would convert to an empty string and
    // hide the one byte being checked.
    EXPECT_EQ(nul.text, std::string(1, '\0'));
}

TEST(JsonReader, LookupFindsFirstMemberAndSharedNullOtherwise)
{
    // The repeated key "a" is kept as a member of its own, giving four members, while lookup by
    // name returns the first, 1.
    JsonValue doc = ParseJsonDocument("{\"a\":1,\"a\":2,\"s\":\"x\",\"n\":[1]}");
    EXPECT_EQ(doc["a"].number, 1);
    EXPECT_EQ(doc.members.size(), 4u);
    // Addresses are compared, not values: a miss must return the one shared null. That is why
    // lookups can be chained through a string, a number or an array, as the next lines do, without
    // a type check at each step.
    EXPECT_EQ(&doc["missing"], &JsonNull());
    EXPECT_EQ(&doc["s"]["a"], &JsonNull());
    EXPECT_EQ(&doc["a"]["a"], &JsonNull());
    EXPECT_EQ(&doc["n"]["a"], &JsonNull());
    // The fallback applies when the value is not a number: "x" gives 7, while the number 1 is
    // returned as it is.
    EXPECT_EQ(doc["s"].NumberOr(7), 7);
    EXPECT_EQ(doc["a"].NumberOr(7), 1);
    EXPECT_EQ(doc["s"].TextOr(""), "x");
    // Checked after the misses above, so a lookup that inserted the missing key into the shared
    // null would show up here.
    EXPECT_TRUE(JsonNull().IsNull() && JsonNull().members.empty());
}

TEST(JsonReader, CopiesAreDeep)
{
    JsonValue doc = ParseJsonDocument("{\"a\":[1,{\"b\":\"c\"}]}");
    JsonValue copy = doc;
    // The edit goes through every kind of nesting: member "a", its second item, that object's
    // first member. Sharing at any of these levels would change doc too.
    copy.members[0].second.items[1].members[0].second.text = "changed";
    EXPECT_EQ(doc["a"].items[1]["b"].text, "c");
}

// Nest(2, "7") gives "[[7]]"; the outermost array is at depth 0, so inner sits at depth equal to
// levels.
static std::string Nest(int levels, const char* inner)
{
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(JsonReader, DepthLimitAndResumeAtTheNextSeparator)
{
    // Depths 0 to 64 read normally: 7 sits at depth 64.
    JsonValue ok = ParseJsonDocument(Nest(64, "7"));
    const JsonValue* v = &ok;
    // 63 steps go from the array at depth 0 to the one at depth 63, whose single item is the
    // number at depth 64. at() throws if the tree is shallower than expected, so the test fails
    // rather than reading out of range.
    for (int i = 0; i < 63; i++) v = &v->items.at(0);
    ASSERT_EQ(v->items.size(), 1u);
    EXPECT_EQ(v->items[0].number, 7);
    // One level more and it is null.
    JsonValue over = ParseJsonDocument(Nest(65, "7"));
    v = &over;
    // One step more than above, to the array at depth 64; its item would be at depth 65 and is
    // therefore null.
    for (int i = 0; i < 64; i++) v = &v->items.at(0);
    EXPECT_EQ(Show(*v), "[null]");

    // A value at depth 65 is null and the reader resumes at the next
    // separator, whichever container it belongs to.
    JsonValue deep = ParseJsonDocument(std::string(64, '[') + "[[1,2],3]" + std::string(64, ']'));
    // The inner "[[1,2],3]" starts at depth 64, so "[1,2]" is at depth 65. It becomes null and
    // reading resumes at the comma after 1; the 2 becomes a second null, and the first "]" closes
    // the depth 64 array. The 3 then belongs to the array at depth 63, is itself at depth 64, and
    // reads normally.
    v = &deep;
    for (int i = 0; i < 63; i++) v = &v->items.at(0);
    EXPECT_EQ(Show(*v), "[[null,null],3]");

    // The same limit through objects: the outer object is at depth 63, the value of "k" at 64 and
    // the value of "x" at 65. Only the last is null, and "m" still lands in the outer object.
    JsonValue obj = ParseJsonDocument(std::string(63, '[') + "{\"k\":{\"x\":1},\"m\":2}" + std::string(63, ']'));
    v = &obj;
    for (int i = 0; i < 63; i++) v = &v->items.at(0);
    EXPECT_EQ(Show(*v), "{k:{x:null},m:2}");
}

TEST(JsonReader, HugeNestingAndTruncationNeverCrash)
{
    // About a million open brackets, far more than one stack frame per level could be expected to
    // survive, so this passes only if recursion stops at the depth limit.
    std::string open(1 << 20, '[');
    EXPECT_EQ(ParseJsonDocument(open).type, JsonType::Array);
    EXPECT_EQ(ParseJsonDocument(Nest(1 << 20, "1")).type, JsonType::Array);
    std::string objs;
    // These objects are never closed, so the reader meets the end of the text while far beyond the
    // depth limit.
    for (int i = 0; i < 100000; i++) objs += "{\"a\":";
    EXPECT_EQ(ParseJsonDocument(objs).type, JsonType::Object);

    // Every prefix of a real document parses.
    std::string doc = "{\"name\": \"Door \\u00e9\\\"slam\", \"events\": [{\"t\": 1.5, \"k\": [\"a\", \"b\"]}, "
                      "{\"t\": -2e3, \"ok\": true, \"n\": null}], \"x\": {}}";
    // Runs from the empty text to the whole document, cutting inside escapes, numbers and
    // literals. Only survival is checked here; the values are checked on the full text below.
    for (size_t n = 0; n <= doc.size(); n++) {
        std::string prefix = doc.substr(0, n);
        JsonValue v = ParseJsonDocument(prefix);
        (void)v;
    }
    JsonValue full = ParseJsonDocument(doc);
    EXPECT_EQ(full["events"].items[1]["t"].number, -2000);
    EXPECT_EQ(full["name"].text, "Door \xc3\xa9\"slam");
}

// Writer -------------------------------------------------------------------

TEST(JsonWriter, GoldenLayout)
{
    {
        // An opening brace starts a new line even at the very beginning, so a document begins with
        // a newline. Each level indents by two spaces.
        JsonWriter w;
        w.BeginObject();
        w.Key("a");
        w.ValInt(1);
        w.EndObject();
        EXPECT_EQ(w.out, "\n{\n  \"a\": 1\n}");
    }
    {
        // Covers the layouts that differ from one another: an array of numbers, an empty object,
        // inline objects inside an array, and an integer beyond 32 bits.
        JsonWriter w;
        w.BeginObject();
        w.Key("v");
        w.BeginArray();
        w.ArrFloat(1);
        w.ArrFloat(2);
        w.EndArray();
        w.Key("e");
        w.BeginObject();
        w.EndObject();
        w.Key("l");
        w.BeginArray();
        // An inline object keeps its closing brace on the line of its last member, and its keys
        // are indented no deeper than the object itself.
        w.BeginInlineObject();
        w.Key("x");
        w.ValFloat(1.1f);
        w.Key("y");
        w.ValBool(false);
        w.EndInlineObject();
        w.BeginInlineObject();
        w.Key("s");
        w.ValStr("q");
        w.EndInlineObject();
        w.EndArray();
        w.Key("n");
        w.ValInt(-9000000000LL);
        w.EndObject();
        // The space after each colon that precedes a bracket, and the one after an inline opening
        // brace, are part of the expected bytes. An editor that trims trailing blanks from
        // literals would break the match.
        const char* want =
            "\n{\n"
            "  \"v\": \n"
            "  [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"e\": \n"
            "  {\n"
            "  },\n"
            "  \"l\": \n"
            "  [\n"
            "    { \n"
            "    \"x\": 1.10000002,\n"
            "    \"y\": false },\n"
            "    { \n"
            "    \"s\": \"q\" }\n"
            "  ],\n"
            "  \"n\": -9000000000\n"
            "}";
        EXPECT_EQ(w.out, want);
    }
}

TEST(JsonWriter, NumberFormats)
{
    const double inf = std::numeric_limits<double>::infinity();
    // val and exact carry nine significant digits, enough to tell any two floats apart, and arr
    // carries six: 123456789 stays whole in the first two but becomes 1.23457e+08 in the third.
    // NaN and the infinities have no JSON form and are written as 0.
    struct Case { double x; const char* val; const char* arr; const char* exact; } cases[] = {
        {1.1f, "1.10000002", "1.1", "1.10000002"},
        {NAN, "0", "0", "0"},
        {inf, "0", "0", "0"},
        {-inf, "0", "0", "0"},
        {0.5, "0.5", "0.5", "0.5"},
        {123456789.0, "123456789", "1.23457e+08", "123456789"},
        {-1e-10, "-1e-10", "-1e-10", "-1e-10"},
        {1.7976931348623157e308, "1.79769313e+308", "1.79769e+308", "1.79769313e+308"},
    };
    for (auto& c : cases) {
        // A fresh writer for each call means no comma or indentation from an earlier value gets
        // into the output. The array calls still begin with a newline, hence the prefix in the
        // expected text.
        JsonWriter a, b, e;
        a.ValFloat(c.x);
        b.ArrFloat(c.x);
        e.ArrFloatExact(c.x);
        EXPECT_EQ(a.out, c.val);
        EXPECT_EQ(b.out, std::string("\n") + c.arr);
        EXPECT_EQ(e.out, std::string("\n") + c.exact);
    }
}

// Returns just the quoted, escaped form. Taking a string_view with its own length lets an embedded
// NUL reach the writer.
static std::string Str(std::string_view s)
{
    JsonWriter w;
    w.ValStr(s);
    return w.out;
}

TEST(JsonWriter, StringEscapesAndUtf8Handling)
{
    struct Case { std::string in, want; } cases[] = {
        {"plain", "\"plain\""},
        {"a\tb\"c\\d\ne\rf", "\"a\\tb\\\"c\\\\d\\ne\\rf\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"caf\xe9", "\"caf\\udce9\""},
        {"\xc3z", "\"\\udcc3z\""},
        {"\xc3", "\"\\udcc3\""},
        {"\x80\xc1\xf5\xff", "\"\\udc80\\udcc1\\udcf5\\udcff\""},
        {"\xe2\x82", "\"\\udce2\\udc82\""},
        {"\xe2\xc3\xa9", "\"\\udce2\xc3\xa9\""},  // a new lead byte ends the cut sequence and starts its own
        {"\xc3\n", "\"\\udcc3\\n\""},
        {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},      // a lone surrogate in UTF-8 form
        {"\xc0\xaf", "\"\\udcc0\\udcaf\""},                  // an overlong '/'
        {"\xe0\x80\xaf", "\"\\udce0\\udc80\\udcaf\""},      // overlong in three bytes
        {"\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""}, // above U+10FFFF
        {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},        // U+10FFFF itself
        {std::string("\0", 1), "\"\\u0000\""},
    };
    for (auto& c : cases)
        EXPECT_EQ(Str(c.in), c.want) << c.in;
}

TEST(JsonWriter, ReaderTurnsWrittenStringsBack)
{
    // Every byte string comes back byte for byte: valid UTF-8 unchanged, and
    // bytes that are not (a Latin-1 file name, surrogates, overlong forms,
    // codes above U+10FFFF) from their escapes.
    const std::string cases[] = {
        "a\tb\"c\\d\ne\rf\x01",
        "caf\xc3\xa9 \xf0\x9f\x98\x80",
        "/home/ren\xe9/Bruit d'\xe9t\xe9.wav",
        "\xed\xa0\xbd\xed\xb8\x80 \xc0\xaf \xf4\x90\x80\x80 \xe2\x82",
        "\xff\xfe\x80",
    };
    for (const std::string& in : cases) {
        const std::string text = Str(in);
        EXPECT_EQ(ParseJsonDocument(text).text, in);
    }
    // Escapes that older files hold keep their meaning: "\u00e9" is é in UTF-8
    // and a surrogate pair one character.
    EXPECT_EQ(ParseJsonDocument("\"\\u00e9\\ud83d\\ude00\"").text, "\xc3\xa9\xf0\x9f\x98\x80");
}

// Builds one document with every kind of value, shared by the jq and repeatability tests. The
// expected jq text lists these members in this order, so a change here needs the same change
// there.
static std::string WriteSample()
{
    JsonWriter w;
    w.BeginObject();
    w.Key("name");
    w.ValStr("Door \"slam\"\t\\ caf\xc3\xa9 caf\xe9 \x01");
    w.Key("rate");
    w.ValFloat(29.97f);
    w.Key("bad");
    w.ValFloat(NAN);
    w.Key("count");
    w.ValInt(-42);
    w.Key("on");
    w.ValBool(true);
    w.Key("gains");
    w.BeginArray();
    // Three array calls of different kinds in one array check that commas are placed between them
    // whatever the type; 1.0 / 3 comes out as 0.333333333.
    w.ArrFloat(0.25);
    w.ArrFloatExact(1.0 / 3);
    w.ArrStr("x");
    w.EndArray();
    w.Key("empty");
    w.BeginArray();
    w.EndArray();
    w.Key("events");
    w.BeginArray();
    for (int i = 0; i < 2; i++) {
        // An array nested in an inline object, written twice, so both the separator between
        // objects and the return from the inner array are exercised.
        w.BeginInlineObject();
        w.Key("t");
        w.ValFloat(i * 1.5);
        w.Key("tags");
        w.BeginArray();
        w.ArrStr("a");
        w.EndArray();
        w.EndInlineObject();
    }
    w.EndArray();
    w.Key("nested");
    w.BeginObject();
    w.Key("o");
    w.BeginObject();
    w.EndObject();
    w.EndObject();
    w.EndObject();
    return w.out;
}

TEST(JsonWriter, OutputParsesWithJq)
{
    std::string dir = TestEnv::MakeScratchDir();
    std::string path = dir + "/doc.json";
    ASSERT_TRUE(TestEnv::WriteBytes(path, WriteSample()));
    int status = -1;
    // jq has to be installed on the machine. Its error output is merged into the captured text, so
    // a rejected document shows the parse message when the status check fails. The quotes keep a
    // path with spaces in one piece.
    const std::string got = TestShell::Run("jq -c . < '" + path + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << got;
    // -c prints compact JSON with one closing newline. The NaN arrives as 0 and 29.97f as its
    // nine-digit form 29.9699993.
    EXPECT_EQ(got,
              // The byte that is not UTF-8 reaches a strict reader as U+FFFD.
              "{\"name\":\"Door \\\"slam\\\"\\t\\\\ caf\xc3\xa9 caf\xef\xbf\xbd \\u0001\",\"rate\":29.9699993,\"bad\":0,"
              "\"count\":-42,\"on\":true,\"gains\":[0.25,0.333333333,\"x\"],\"empty\":[],"
              "\"events\":[{\"t\":0,\"tags\":[\"a\"]},{\"t\":1.5,\"tags\":[\"a\"]}],\"nested\":{\"o\":{}}}\n");

    // Our own reader agrees.
    JsonValue doc = ParseJsonDocument(WriteSample());
    EXPECT_EQ(doc["events"].items[1]["t"].number, 1.5);
    EXPECT_EQ(doc["gains"].items[2].text, "x");
    EXPECT_EQ(doc["nested"]["o"].type, JsonType::Object);
}

TEST(JsonWriter, SameDataGivesSameBytes)
{
    // Two separate writers must agree to the byte, so nothing in the output may depend on time,
    // addresses or earlier calls.
    EXPECT_EQ(WriteSample(), WriteSample());
}

TEST(Json, NumbersIgnoreTheThreadLocale)
{
    // Returns a null locale when the system lacks this one, and the test is then skipped. In
    // German formatting 1.5 would print as "1,5", which JSON would read as two values.
    locale_t de = newlocale(LC_ALL_MASK, "de_DE.UTF-8", (locale_t)0);
    if (!de)
        GTEST_SKIP() << "no comma-decimal locale on this system";
    // uselocale affects the calling thread only and returns the previous setting, which is needed
    // for the restore below.
    locale_t prev = uselocale(de);
    JsonWriter w;
    w.ValFloat(1.5);
    w.ArrFloat(0.25);
    EXPECT_EQ(w.out, "1.5\n0.25");
    EXPECT_EQ(ParseJsonDocument("[2.5]").items[0].number, 2.5);
    // The checks above use EXPECT, which does not leave the function, so this restore runs even
    // after a mismatch. It has to come before freelocale, since a locale must not be freed while
    // in use.
    uselocale(prev);
    freelocale(de);
}

TEST(JsonWriter, FastNumberFormatsMatchPrintf)
{
    // Includes negative zero, the smallest denormal and the largest magnitude, where the sign, the
    // exponent width or the digit count is easiest to get wrong.
    const double values[] = {0.0, -0.0, 1.0, 0.1f, 1.0 / 3.0, 123456789.0, 1234567890123.0, 1e-7, 2.5e-300,
                             1e300, -1.7976931348623157e308, 4.9e-324, 0.000123456789, 29.97f, 86399.8828125};
    for (const char* fmt : {"%.4g", "%.6g", "%.9g"})
        for (double v : values) {
            JsonWriter w;
            w.RawNumber(fmt, v);
            EXPECT_EQ(w.out, Num::CFormat(fmt, v)) << fmt << " " << v;
        }
}

// Documents were written with std::to_chars, which gives printf's text; the
// writer's own formatting must give the very same bytes for every value.
// Random floats (what the session stores) and doubles, decimal-looking
// values and exact halves (the rounding ties), at every precision.
TEST(JsonWriter, NumbersMatchToCharsByteForByte)
{
    // A fixed seed gives the same values on every run, so a failure can be reproduced.
    std::mt19937_64 rng(20261217);
    std::vector<double> values = {0.5, 1.5, 2.5, 0.125, 9.5, 99.5, 999.5, 9999.5, 99999.5, 999999.5, 9999999.5,
                                  99999999.5, 999999999.5, 0.00001, 0.0001, 9.9999999e-5, 1e15, 1e22, 1e25, 4.9e-324};
    for (int i = 0; i < 60000; i++) {
        const uint32_t u = (uint32_t)rng();
        float f;
        // Copying raw bits reaches every class of float, denormals and NaN included, which
        // converting a random integer would not.
        std::memcpy(&f, &u, sizeof(f));
        values.push_back(f);
        const uint64_t u64 = rng();
        double d;
        std::memcpy(&d, &u64, sizeof(d));
        values.push_back(d);
        // An integer below 10^8 divided by a power of ten up to 10^13 gives values that look like
        // short decimals, such as 12.34.
        const double dec = (double)(rng() % 100000000) / std::pow(10.0, (double)(rng() % 14));
        values.push_back(dec);
        values.push_back((float)dec);
        // An integer over a power of two is exact in binary, so true ties occur: 5 / 2 is 2.5,
        // halfway between 2 and 3 at one digit.
        values.push_back(-((double)(rng() % 2000001) * std::ldexp(1.0, -(int)(rng() % 40))));
    }
    const char* fmts[] = {"%.1g", "%.2g", "%.3g", "%.4g", "%.5g", "%.6g", "%.7g", "%.8g", "%.9g"};
    int failures = 0;
    for (double v : values) {
        // The random bit patterns include NaN and infinities; only finite values are compared.
        if (!std::isfinite(v))
            continue;
        for (int digits = 1; digits <= 9; digits++) {
            char want[64];
            // to_chars writes no terminator, so the length of the text comes from r.ptr. digits
            // runs from 1 to 9 in step with fmts, hence the index digits - 1.
            const std::to_chars_result r = std::to_chars(want, want + sizeof(want), v, std::chars_format::general, digits);
            JsonWriter w;
            w.RawNumber(fmts[digits - 1], v);
            // The count goes up only on a mismatch. The first ten are reported in full, with the
            // value in hex so it can be reproduced exactly, and the rest only add to the total.
            if (w.out != std::string(want, r.ptr) && failures++ < 10)
                ADD_FAILURE() << std::hexfloat << v << " " << fmts[digits - 1] << ": " << w.out << " want "
                              << std::string(want, r.ptr);
        }
    }
    EXPECT_EQ(failures, 0);
    // And printf agrees on a sample.
    for (size_t i = 0; i < values.size(); i += 97) {
        // Every 97th of the roughly 300,000 values is enough here, about 3,000, since to_chars has
        // already covered them all.
        if (!std::isfinite(values[i]))
            continue;
        for (const char* fmt : {"%.4g", "%.6g", "%.9g"}) {
            JsonWriter w;
            w.RawNumber(fmt, values[i]);
            EXPECT_EQ(w.out, Num::CFormat(fmt, values[i]));
        }
    }
}

// The reader takes numbers without strtod; every value and every cursor
// move must stay what strtod gave, tails strtod reads further included.
TEST(JsonReader, NumbersReadAsStrtodReadsThem)
{
    std::vector<std::string> texts = {"0", "-0", "1.", "1e", "1e+", "1.5e-3", "-", "-x", "00012.5", "0x1p3", "0X10",
                                      "-inf", "-nan", "-Infinity", "1e999", "-1e999", "1e-400", "4.9e-324",
                                      "2.2250738585072011e-308", "123456789012345678901234567890", "1.5x",
                                      "0.1000000000000000055511151231257827021181583404541015625",
                                      "9007199254740993", "1e23", "8.98846567431158e307",
                                      // Around the short-decimal path's limits: 2^53, 19 digits, 10^22.
                                      "9007199254740992", "9007199254740992.5", "1234567890123456789",
                                      "12345678901234567890", "0.00392157", "3.92157e-05", "1e22", "1e-22",
                                      "4.5e22", "4.5e-23", "-0.0e5", "0e99999", "1e0001", "1e00001", "-0.000"};
    std::mt19937_64 rng(7);
    for (int i = 0; i < 100000; i++) {
        std::string t = (rng() % 4 == 0) ? "-" : "";
        // One to twelve integer digits with leading zeros allowed; with up to 19 fraction digits
        // the total falls on both sides of the 19-digit limit named above.
        const int ints = (int)(rng() % 12) + 1;
        for (int k = 0; k < ints; k++) t += (char)('0' + rng() % 10);
        if (rng() % 2) {
            t += '.';
            // Zero is possible, which leaves a bare trailing point such as "12.".
            const int frac = (int)(rng() % 20);
            for (int k = 0; k < frac; k++) t += (char)('0' + rng() % 10);
        }
        if (rng() % 3 == 0)
            t += "e" + std::string(rng() % 2 ? "-" : "") + std::to_string(rng() % 330);
        texts.push_back(t);
    }
    int failures = 0;
    for (const std::string& t : texts) {
        // As an array element the number is followed by a comma, so the reader must stop at the
        // right place by itself, while the reference parses the bare text.
        const std::string doc = "[" + t + ",7]";
        const JsonValue v = ParseJsonDocument(doc);
        const char* end = nullptr;
        const double want = Num::StrToD(t.c_str(), &end);
        ASSERT_FALSE(v.items.empty()) << t;
        const JsonValue& got = v.items[0];
        // Comparing bits tells -0 from 0, which == would treat as equal. NaN has many bit
        // patterns, so two NaNs count as a match.
        const bool same = got.IsNumber() && (std::memcmp(&got.number, &want, sizeof(want)) == 0 ||
                                             (std::isnan(got.number) && std::isnan(want)));
        if (!same && failures++ < 10)
            ADD_FAILURE() << t << ": " << got.number << " want " << want;
    }
    EXPECT_EQ(failures, 0);
    // The cursor stops where the grammar says, whatever strtod would read.
    const JsonValue hex = ParseJsonDocument("[0x1p3,2]");
    // The value is 1 * 2^3 = 8, but the x after the consumed "0" ends the array as in "[1x,2]", so
    // only the first item is required.
    ASSERT_GE(hex.items.size(), 1u);
    EXPECT_EQ(hex.items[0].number, 8.0);
}

// A list written at once is the same text as its numbers written one by one,
// across the writer's internal pieces and for formats it does not speed up.
TEST(JsonWriter, NumberListsMatchNumbersOneByOne)
{
    std::mt19937 rng(5);
    std::vector<float> values(3000);
    for (float& v : values) {
        // Random bits again give huge, tiny and NaN floats; the first three slots are then set by
        // hand so that NaN, infinity and negative zero are certain to occur, even in the 13-item
        // list.
        const uint32_t u = rng();
        std::memcpy(&v, &u, sizeof(v));
    }
    values[0] = NAN;
    values[1] = INFINITY;
    values[2] = -0.0f;
    for (const char* fmt : {"%.4g", "%.6g", "%.9g", "%.3f"})
        for (size_t count : {size_t(0), size_t(1), size_t(13), values.size()}) {
            JsonWriter one, list;
            // Starting both with the same text shows that the list call appends to the output
            // instead of replacing it.
            one.out = list.out = "x";
            for (size_t i = 0; i < count; i++) {
                if (i)
                    one.out += ',';
                // RawNumber adds no separator, so the loop supplies the commas that RawNumbers has
                // to place itself.
                one.RawNumber(fmt, values[i]);
            }
            list.RawNumbers(fmt, values.data(), count);
            // Plain == inside EXPECT_TRUE keeps a failure from printing two texts of 3000 numbers;
            // the format and count are enough to find it.
            EXPECT_TRUE(one.out == list.out) << fmt << " " << count;
            // Must hold for the empty list as well, where no number was written.
            EXPECT_TRUE(list.needComma);
        }
}
