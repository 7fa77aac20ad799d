// AAF value codecs and the properties stream: every codec round-trips with its
// stored bytes checked where the documents give them, and damaged properties
// streams are refused with a reason.
#include "export/aaf/AAFStored.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace AAFStored;

namespace {

// Two lowercase digits for each byte, with no separators; the buffer needs room for the two digits
// and the terminating null.
std::string StHex(const std::vector<uint8_t>& b)
{
    std::string s;
    char t[4];
    for (uint8_t x : b) {
        std::snprintf(t, sizeof(t), "%02x", x);
        s += t;
    }
    return s;
}

// A bad literal is reported with its text but does not stop the test, because ASSERT macros cannot
// be used in a function that returns a value.
AUID StId(const char* text)
{
    AUID id;
    EXPECT_TRUE(ParseAUID(text, id)) << text;
    return id;
}

} // namespace

TEST(AAFStored, EveryCodecRoundTripsWithItsStoredBytes)
{
    const AUID kInt32Type = StId("{01010400-0000-0000-060e-2b3401040101}");
    const AUID kRationalType = StId("{03010100-0000-0000-060e-2b3401040101}");
    // The label bytes run from 0x06 to 0x11, all different, so a swapped or shifted byte shows up
    // in the hex. The length, 0x13, follows them, then the three zero instance bytes, then the
    // material in GUID order.
    MobID mob;
    for (int i = 0; i < 12; i++)
        mob.label[i] = (uint8_t)(0x06 + i);
    mob.length = 0x13;
    mob.instanceHigh = 0x00, mob.instanceMid = 0x00, mob.instanceLow = 0x00;
    mob.material = StId("{60958184-47b1-11d4-a01c-0004ac969f50}");

    // One row drives both directions. readBack has to consume the whole value, because the loop
    // checks afterwards that nothing is left, and it is run a second time on a shortened span.
    struct Case {
        const char* what;
        std::function<void(Writer&)> write;
        const char* hex; // the stored bytes
        std::function<bool(Reader&)> readBack; // true when the value came back
    };
    // Integers are stored little-endian, so -2 as Int16 is "feff" and 30000 (0x7530) begins the
    // Rational as "30750000". An AUID has its first three groups byte-swapped, 60958184 becoming
    // "84819560", and its last eight bytes as written. Strings are UTF-16 with a two-byte
    // terminator: U+1D11E becomes the surrogate pair D834 DD1E, stored as "34d81edd".
    const Case cases[] = {
        {"UInt8", [](Writer& w) { w.U8(0xAB); }, "ab", [](Reader& r) { return r.U8() == 0xAB; }},
        {"Int16", [](Writer& w) { w.I16(-2); }, "feff", [](Reader& r) { return r.I16() == -2; }},
        {"UInt32", [](Writer& w) { w.U32(0x01020304); }, "04030201", [](Reader& r) { return r.U32() == 0x01020304u; }},
        {"Int64", [](Writer& w) { w.I64(-1234567890123ll); }, "35fb048ee0feffff",
         [](Reader& r) { return r.I64() == -1234567890123ll; }},
        {"Boolean", [](Writer& w) { w.Bool(true); }, "01", [](Reader& r) { return r.Bool(); }},
        {"Rational", [](Writer& w) { w.Rat({30000, 1001}); }, "30750000e9030000",
         [](Reader& r) {
             const Rational v = r.Rat();
             return v.numerator == 30000 && v.denominator == 1001;
         }},
        {"AUID in GUID order", [&](Writer& w) { w.Auid(mob.material); }, "84819560b147d411a01c0004ac969f50",
         [&](Reader& r) { return r.Auid() == mob.material; }},
        {"MobID", [&](Writer& w) { w.Mob(mob); },
         "060708090a0b0c0d0e0f10111300000084819560b147d411a01c0004ac969f50",
         [&](Reader& r) { return r.Mob() == mob; }},
        {"string with é", [](Writer& w) { EXPECT_TRUE(w.String("Café")); }, "430061006600e9000000",
         [](Reader& r) { return r.String() == "Café"; }},
        {"empty string", [](Writer& w) { EXPECT_TRUE(w.String("")); }, "0000",
         [](Reader& r) { return r.String().empty(); }},
        {"string past the BMP", [](Writer& w) { EXPECT_TRUE(w.String("\xF0\x9D\x84\x9E")); }, "34d81edd0000",
         [](Reader& r) { return r.String() == "\xF0\x9D\x84\x9E"; }},
        {"the longest name", [](Writer& w) { EXPECT_TRUE(w.String("Identifi-ionList-3b06abcdefghij")); },
         "4900640065006e0074006900660069002d0069006f006e004c006900730074002d00330062003000360061006200630064006500"
         "66006700680069006a000000",
         [](Reader& r) { return r.String() == "Identifi-ionList-3b06abcdefghij"; }},
        {"TimeStamp", [](Writer& w) { w.Time({2026, 12, 18, 7, 5, 59, 12}); }, "ea070c120705 3b0c",
         [](Reader& r) {
             // The year takes two bytes, 2026 being 0x07EA and so "ea07"; each other field takes
             // one, so 59 seconds is "3b". No two neighbouring fields hold the same value, so
             // swapping them would fail.
             const TimeStamp t = r.Time();
             return t.year == 2026 && t.month == 12 && t.day == 18 && t.hour == 7 && t.minute == 5 &&
                    t.second == 59 && t.fraction == 12;
         }},
        {"VersionType", [](Writer& w) { w.Version({1, 2}); }, "0102",
         [](Reader& r) {
             // Two single bytes, major first.
             const VersionType v = r.Version();
             return v.major == 1 && v.minor == 2;
         }},
        {"ProductVersion", [](Writer& w) { w.Product({1, 4, 0, 7, 2}); }, "010004000000070002",
         [](Reader& r) {
             // Four 16-bit numbers and then a one-byte type, nine bytes in all: "0100", "0400",
             // "0000", "0700", "02".
             const ProductVersion v = r.Product();
             return v.major == 1 && v.minor == 4 && v.tertiary == 0 && v.patchLevel == 7 && v.type == 2;
         }},
        {"Indirect Int32", [&](Writer& w) { w.Indirect(kInt32Type, {0xF6, 0xFF, 0xFF, 0xFF}); },
         "4c0004010100000000060e2b3401040101f6ffffff",
         [&](Reader& r) {
             // The stored form is a 4c byte, the 16-byte type and then the raw value with no
             // length of its own. The && order matters: the value is decoded only once the call
             // has succeeded and the type matches. Here f6ffffff is -10.
             AUID t;
             std::vector<uint8_t> v;
             return r.Indirect(t, v) && t == kInt32Type && Reader(v).I32() == -10;
         }},
        {"Indirect Rational",
         [&](Writer& w) {
             // Indirect takes bytes that are already encoded, so the Rational goes through a
             // writer of its own first: -3 gives "fdffffff" and 4 gives "04000000".
             Writer inner;
             inner.Rat({-3, 4});
             w.Indirect(kRationalType, inner.out);
         },
         "4c0001010300000000060e2b3401040101fdffffff04000000",
         [&](Reader& r) {
             AUID t;
             std::vector<uint8_t> v;
             // Stops before decoding when the type differs, since the bytes mean nothing without
             // the right type.
             if (!r.Indirect(t, v) || t != kRationalType)
                 return false;
             Reader in(v);
             const Rational q = in.Rat();
             return q.numerator == -3 && q.denominator == 4;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Writer w;
        c.write(w);
        std::string want = c.hex;
        // Spaces in the table only group digits for the reader, as in the TimeStamp row, and are
        // removed before comparing.
        want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
        EXPECT_EQ(StHex(w.out), want);
        Reader r(w.out);
        EXPECT_TRUE(c.readBack(r));
        // A right value is not enough: the reader must also not have run past the end, and must
        // have used each byte that was written.
        EXPECT_FALSE(r.failed);
        EXPECT_EQ(r.Left(), 0u);
        // One byte short fails cleanly (an Indirect's value is the rest of
        // its span, so a shorter span is a shorter value).
        if (!w.out.empty() && std::string(c.what).rfind("Indirect", 0) != 0) {
            // The check for non-empty output keeps size() - 1 from wrapping round to a huge
            // length. For UInt8 the shortened span has no bytes at all.
            Reader shortR(w.out.data(), w.out.size() - 1);
            // The result is ignored on purpose; only the failed flag counts here, whatever value a
            // short read returns.
            c.readBack(shortR);
            EXPECT_TRUE(shortR.failed);
        }
    }
}

TEST(AAFStored, AUIDTextRoundTripsAndRefusesMalformedText)
{
    const AUID id = StId("{60958184-47b1-11d4-a01c-0004ac969f50}");
    EXPECT_EQ(AUIDText(id), "{60958184-47b1-11d4-a01c-0004ac969f50}");
    uint8_t b[16];
    // The stored bytes differ in order from the text: the first three groups are reversed and the
    // rest is kept, matching the AUID row of the codec test.
    AUIDBytes(id, b);
    EXPECT_EQ(StHex(std::vector<uint8_t>(b, b + 16)), "84819560b147d411a01c0004ac969f50");
    AUID out;
    // In turn: no text, a last group of 11 digits instead of 12, an underscore where a hyphen
    // belongs, and "g", which is not a hex digit.
    for (const char* bad : {"", "{60958184-47b1-11d4-a01c-0004ac969f5}", "60958184_47b1-11d4-a01c-0004ac969f50",
                            "{6095818g-47b1-11d4-a01c-0004ac969f50}"})
        EXPECT_FALSE(ParseAUID(bad, out)) << bad;
    // Braces are optional and upper case is accepted, and the result equals the id parsed from the
    // braced lower-case text.
    EXPECT_TRUE(ParseAUID("60958184-47B1-11D4-A01C-0004AC969F50", out));
    EXPECT_EQ(out, id);
}

TEST(AAFStored, PropertiesStreamRoundTripsAndDamageIsRefused)
{
    // The three values cover a short one, an empty one and one of 300 bytes, whose size does not
    // fit in a single byte.
    std::vector<Property> props = {
        {0x3B02, kFormData, {1, 2, 3}},
        {0x3B03, kFormStrongRef, {}},
        {0x4403, kFormStrongVector, std::vector<uint8_t>(300, 7)},
    };
    std::vector<uint8_t> bytes;
    std::string reason;
    ASSERT_TRUE(EncodeProperties(props, bytes, reason)) << reason;
    // Four header bytes: byte order 4c, version 20 and a 16-bit count of 3. Then comes the first
    // six-byte table entry: pid 0x3B02, form 0x82 and size 3. The values follow after the whole
    // table.
    EXPECT_EQ(StHex(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 10)), "4c200300023b82000300");
    std::vector<Property> back;
    ASSERT_TRUE(DecodeProperties(bytes.data(), bytes.size(), back, reason)) << reason;
    ASSERT_EQ(back.size(), props.size());
    for (size_t i = 0; i < props.size(); i++) {
        EXPECT_EQ(back[i].pid, props[i].pid);
        EXPECT_EQ(back[i].form, props[i].form);
        EXPECT_EQ(back[i].value, props[i].value);
    }

    // A value's size is stored in 16 bits, so 70,000 bytes cannot be described and the encoder
    // must refuse and name the limit.
    std::vector<Property> tooBig = {{1, kFormData, std::vector<uint8_t>(70000, 0)}};
    EXPECT_FALSE(EncodeProperties(tooBig, bytes, reason));
    EXPECT_NE(reason.find("65,535"), std::string::npos) << reason;

    // Encoded again because the refused call was given the same buffer, so its contents can no
    // longer be relied on.
    ASSERT_TRUE(EncodeProperties(props, bytes, reason));
    struct Damage {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> harm;
        const char* reasonHas;
    };
    // The offsets follow the layout checked above. Bytes 2 and 3 are the count: 65,535 entries of
    // six bytes cannot fit in this 325-byte stream. Bytes 8 and 9 are the first value's size. Byte
    // 10 is the low byte of the second pid, so writing 0x02 turns 0x3B03 into a second 0x3B02.
    const Damage damages[] = {
        {"empty", [](std::vector<uint8_t>& b) { b.clear(); }, "shorter than its header"},
        {"big-endian", [](std::vector<uint8_t>& b) { b[0] = 0x42; }, "byte order"},
        {"other version", [](std::vector<uint8_t>& b) { b[1] = 0x21; }, "format version 0x21"},
        {"count past the table", [](std::vector<uint8_t>& b) { b[2] = 0xFF, b[3] = 0xFF; }, "table runs past"},
        {"size past the values", [](std::vector<uint8_t>& b) { b[8] = 0xFF, b[9] = 0xFF; }, "values run past"},
        {"cut in the values", [](std::vector<uint8_t>& b) { b.resize(b.size() - 1); }, "values run past"},
        {"a property twice", [](std::vector<uint8_t>& b) { b[10] = 0x02; }, "0x3b02 twice"},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        // Each damage works on a fresh copy, so a refusal comes from that one change alone.
        std::vector<uint8_t> b = bytes;
        d.harm(b);
        EXPECT_FALSE(DecodeProperties(b.data(), b.size(), back, reason));
        EXPECT_NE(reason.find(d.reasonHas), std::string::npos) << reason;
        // On the first pass back still holds the three properties decoded earlier, so this shows
        // that a refused decode empties its output and leaves no old or partial list.
        EXPECT_TRUE(back.empty());
    }
}
