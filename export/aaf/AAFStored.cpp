/*
 * Converts AAF values between structs and little-endian stored bytes, and packs an object's
 * properties into one stream and back. Writer appends to a growing buffer, while Reader moves a
 * cursor through a bounded span. Values carry no field tags, so both sides must handle fields in
 * the same order. Reader's fixed-size reads go through Take, whose failure flag sticks, so a run
 * of fields needs one check at the end. EncodeProperties and DecodeProperties use the two for the
 * header and table and copy each value's bytes uninterpreted.
 */
#include "export/aaf/AAFStored.h"
#include "platform/Utf8.h"

#include "export/aaf/CompoundFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace AAFStored {

bool AUID::operator==(const AUID& o) const
{
    return data1 == o.data1 && data2 == o.data2 && data3 == o.data3 && std::memcmp(data4, o.data4, 8) == 0;
}

bool AUID::operator<(const AUID& o) const
{
    // Orders by field value, not by stored bytes: data1 of 1 sorts before 256, though their
    // little-endian bytes would compare the other way round.
    if (data1 != o.data1)
        return data1 < o.data1;
    if (data2 != o.data2)
        return data2 < o.data2;
    if (data3 != o.data3)
        return data3 < o.data3;
    return std::memcmp(data4, o.data4, 8) < 0;
}

static int AsHexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool ParseAUID(const std::string& text, AUID& out)
{
    std::string t = text;
    // Both braces or neither: with just one the text is 37 characters long and fails the length
    // test below.
    if (t.size() == 38 && t.front() == '{' && t.back() == '}')
        t = t.substr(1, 36);
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-')
        return false;
    uint8_t b[16];
    int k = 0;
    for (size_t i = 0; i < t.size(); i++) {
        // Each group between dashes has an even number of digits, so a pair never straddles a
        // dash. The 32 digits fill b exactly, and a dash anywhere else fails as a non-digit.
        if (i == 8 || i == 13 || i == 18 || i == 23)
            continue;
        const int hi = AsHexDigit(t[i]), lo = i + 1 < t.size() ? AsHexDigit(t[i + 1]) : -1;
        if (hi < 0 || lo < 0)
            return false;
        b[k++] = (uint8_t)(hi * 16 + lo);
        i++;
    }
    if (k != 16)
        return false;
    // Text has the most significant byte first: "60958184" gives data1 0x60958184, which is stored
    // as 84 81 95 60. out is touched only here, after every check, so a failed parse leaves it
    // unchanged.
    out.data1 = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    out.data2 = (uint16_t)(b[4] << 8 | b[5]);
    out.data3 = (uint16_t)(b[6] << 8 | b[7]);
    std::memcpy(out.data4, b + 8, 8);
    return true;
}

std::string AUIDText(const AUID& id)
{
    char s[40];
    // 38 characters and the null fit in s, and ParseAUID accepts the result.
    std::snprintf(s, sizeof(s), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", id.data1, id.data2, id.data3,
                  id.data4[0], id.data4[1], id.data4[2], id.data4[3], id.data4[4], id.data4[5], id.data4[6],
                  id.data4[7]);
    return s;
}

void AUIDBytes(const AUID& id, uint8_t out[16])
{
    // As Writer::Auid stores it, without a buffer: every storage of a file
    // takes its class id here.
    for (int k = 0; k < 4; k++)
        out[k] = (uint8_t)(id.data1 >> (8 * k));
    out[4] = (uint8_t)id.data2;
    out[5] = (uint8_t)(id.data2 >> 8);
    out[6] = (uint8_t)id.data3;
    out[7] = (uint8_t)(id.data3 >> 8);
    std::memcpy(out + 8, id.data4, 8);
}

bool MobID::operator==(const MobID& o) const
{
    return std::memcmp(label, o.label, 12) == 0 && length == o.length && instanceHigh == o.instanceHigh &&
           instanceMid == o.instanceMid && instanceLow == o.instanceLow && material == o.material;
}

bool MobID::operator<(const MobID& o) const
{
    if (const int c = std::memcmp(label, o.label, 12))
        return c < 0;
    // Packs four bytes into one number with length weighing most: length 0x13 and instance 0, 0, 1
    // give 0x13000001. length is widened first because shifting a byte of 0x80 or more by 24 would
    // overflow int.
    const uint32_t a = (uint32_t)length << 24 | instanceHigh << 16 | instanceMid << 8 | instanceLow;
    const uint32_t b = (uint32_t)o.length << 24 | o.instanceHigh << 16 | o.instanceMid << 8 | o.instanceLow;
    if (a != b)
        return a < b;
    return material < o.material;
}

// Little-endian n bytes of v at the end, in one resize.
static void WrPut(std::vector<uint8_t>& out, uint64_t v, int n)
{
    const size_t at = out.size();
    out.resize(at + (size_t)n);
    // Lowest byte first: 0x1234 in two bytes becomes 34 12.
    for (int i = 0; i < n; i++)
        out[at + (size_t)i] = (uint8_t)(v >> (8 * i));
}

void Writer::U16(uint16_t v)
{
    WrPut(out, v, 2);
}

void Writer::U32(uint32_t v)
{
    WrPut(out, v, 4);
}

void Writer::U64(uint64_t v)
{
    WrPut(out, v, 8);
}

void Writer::Rat(const Rational& r)
{
    I32(r.numerator);
    I32(r.denominator);
}

void Writer::Auid(const AUID& id)
{
    U32(id.data1);
    U16(id.data2);
    U16(id.data3);
    Bytes(id.data4, 8);
}

void Writer::Mob(const MobID& id)
{
    Bytes(id.label, 12);
    U8(id.length);
    U8(id.instanceHigh);
    U8(id.instanceMid);
    U8(id.instanceLow);
    Auid(id.material);
}

bool Writer::String(const std::string& text)
{
    // Kept per thread so that its capacity is reused between calls. Converting here before out
    // grows is what leaves out untouched on invalid text.
    static thread_local std::u16string t_units;
    if (!CompoundFile::ToUtf16(text, t_units))
        return false;
    const size_t at = out.size();
    // One extra unit for the null: "AB" adds six bytes, 41 00 42 00 00 00.
    out.resize(at + 2 * (t_units.size() + 1));
    uint8_t* p = out.data() + at;
    for (char16_t c : t_units) {
        *p++ = (uint8_t)c;
        *p++ = (uint8_t)(c >> 8);
    }
    p[0] = p[1] = 0;
    return true;
}

void Writer::Time(const TimeStamp& t)
{
    I16(t.year);
    U8(t.month);
    U8(t.day);
    U8(t.hour);
    U8(t.minute);
    U8(t.second);
    U8(t.fraction);
}

void Writer::Version(const VersionType& v)
{
    I8(v.major);
    I8(v.minor);
}

void Writer::Product(const ProductVersion& v)
{
    U16(v.major);
    U16(v.minor);
    U16(v.tertiary);
    U16(v.patchLevel);
    U8(v.type);
}

void Writer::Indirect(const AUID& type, const std::vector<uint8_t>& value)
{
    // No length is stored for the value, so an Indirect has to be the last thing in its span;
    // Reader::Indirect takes all that remains.
    U8(kByteOrderLittle);
    Auid(type);
    Bytes(value.data(), value.size());
}

void Writer::Bytes(const void* p, size_t n)
{
    const uint8_t* b = (const uint8_t*)p;
    out.insert(out.end(), b, b + n);
}

bool Reader::Take(void* dst, size_t k)
{
    // A read is all or nothing: four bytes asked with three left consumes none, zeroes dst and
    // sets failed. Later reads then fail too, even ones that would fit. Comparing k with Left()
    // avoids an overflow in at + k.
    if (failed || k > Left()) {
        failed = true;
        std::memset(dst, 0, k);
        return false;
    }
    std::memcpy(dst, p + at, k);
    at += k;
    return true;
}

uint8_t Reader::U8()
{
    uint8_t v = 0;
    Take(&v, 1);
    return v;
}

uint16_t Reader::U16()
{
    uint8_t b[2];
    // Take fills b or zeroes it, so b is defined even when the read fails.
    Take(b, 2);
    return (uint16_t)(b[0] | b[1] << 8);
}

uint32_t Reader::U32()
{
    uint8_t b[4];
    Take(b, 4);
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

uint64_t Reader::U64()
{
    // The low half is read in its own statement because C++ does not fix the order of two calls
    // within one expression.
    const uint64_t lo = U32();
    return lo | (uint64_t)U32() << 32;
}

Rational Reader::Rat()
{
    Rational r;
    r.numerator = I32();
    r.denominator = I32();
    return r;
}

AUID Reader::Auid()
{
    AUID id;
    id.data1 = U32();
    id.data2 = U16();
    id.data3 = U16();
    Take(id.data4, 8);
    return id;
}

MobID Reader::Mob()
{
    MobID id;
    Take(id.label, 12);
    id.length = U8();
    id.instanceHigh = U8();
    id.instanceMid = U8();
    id.instanceLow = U8();
    id.material = Auid();
    return id;
}

std::string Reader::String()
{
    std::string s;
    bool ended = false;
    // Stops just past the first null, leaving later bytes unread. A single odd byte at the end
    // cannot form a unit and ends the loop without a terminator.
    while (!failed && Left() >= 2) {
        uint32_t c = U16();
        if (c == 0) {
            ended = true;
            break;
        }
        if (c >= 0xD800 && c <= 0xDBFF && Left() >= 2) {
            // Only peeks at the next unit. If it is not a low surrogate it stays for the next
            // pass, so D800 0041 gives U+FFFD and then "A".
            const uint32_t d = (uint32_t)(p[at] | p[at + 1] << 8);
            if (d >= 0xDC00 && d <= 0xDFFF) {
                at += 2;
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
            } else {
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        Utf8Text::Append(s, c);
    }
    // The text decoded so far is still returned, so callers must look at failed to tell a cut
    // string from a whole one.
    if (!ended)
        failed = true;
    return s;
}

TimeStamp Reader::Time()
{
    TimeStamp t;
    t.year = I16();
    t.month = U8();
    t.day = U8();
    t.hour = U8();
    t.minute = U8();
    t.second = U8();
    t.fraction = U8();
    return t;
}

VersionType Reader::Version()
{
    VersionType v;
    v.major = I8();
    v.minor = I8();
    return v;
}

ProductVersion Reader::Product()
{
    ProductVersion v;
    v.major = U16();
    v.minor = U16();
    v.tertiary = U16();
    v.patchLevel = U16();
    v.type = U8();
    return v;
}

bool Reader::Indirect(AUID& type, std::vector<uint8_t>& value)
{
    // Setting failed makes the Auid read below yield zeros, so on failure type is overwritten
    // while value keeps its old content.
    if (U8() != kByteOrderLittle)
        failed = true;
    type = Auid();
    if (failed)
        return false;
    value.assign(p + at, p + n);
    at = n;
    return true;
}

bool EncodeProperties(const std::vector<Property>& props, std::vector<uint8_t>& out, std::string& reason)
{
    out.clear();
    // The count and each size are 16-bit fields; a larger number would be cut by the casts below.
    if (props.size() > 0xFFFF) {
        reason = "an object holds more than 65,535 properties";
        return false;
    }
    Writer w;
    w.U8(kByteOrderLittle);
    w.U8(kFormatVersion);
    w.U16((uint16_t)props.size());
    size_t total = 0;
    // The whole table comes before the first value, six bytes an entry. Two properties of 4 and 2
    // bytes make 4 + 12 + 6 = 22 bytes.
    for (const Property& p : props) {
        if (p.value.size() > 0xFFFF) {
            char s[96];
            std::snprintf(s, sizeof(s), "property 0x%04x holds %zu bytes, more than 65,535", p.pid, p.value.size());
            reason = s;
            return false;
        }
        w.U16(p.pid);
        w.U16(p.form);
        w.U16((uint16_t)p.value.size());
        total += p.value.size();
    }
    w.out.reserve(w.out.size() + total);
    for (const Property& p : props)
        w.Bytes(p.value.data(), p.value.size());
    // Filled only on success; after a failure out stays empty from the clear above.
    out = std::move(w.out);
    return true;
}

bool DecodeProperties(const uint8_t* data, size_t size, std::vector<Property>& out, std::string& reason)
{
    // Every failure return leaves out empty, either from here or from a later clear.
    out.clear();
    Reader r(data, size);
    const uint8_t order = r.U8();
    const uint8_t version = r.U8();
    const uint16_t count = r.U16();
    if (r.failed) {
        reason = "a properties stream shorter than its header";
        return false;
    }
    if (order != kByteOrderLittle) {
        reason = "a properties stream in a byte order other than little-endian";
        return false;
    }
    if (version != kFormatVersion) {
        char s[64];
        std::snprintf(s, sizeof(s), "a properties stream of format version 0x%02x", version);
        reason = s;
        return false;
    }
    // Ten entries need 60 bytes. Once this holds, the table reads below cannot fail, so r.failed
    // is not tested again.
    if ((size_t)count * 6 > r.Left()) {
        reason = "a properties stream whose table runs past its end";
        return false;
    }
    // Sizes first, all checked against the stream before any value is kept.
    std::vector<uint16_t> sizes(count);
    // At most 65,535 sizes of 65,535 bytes, which sum to 4,294,836,225 and fit even a 32-bit
    // size_t.
    size_t valueBytes = 0;
    out.resize(count);
    for (uint16_t i = 0; i < count; i++) {
        out[i].pid = r.U16();
        out[i].form = r.U16();
        sizes[i] = r.U16();
        valueBytes += sizes[i];
    }
    // Only an overrun is refused; bytes left after the last value are ignored.
    if (valueBytes > r.Left()) {
        out.clear();
        reason = "a properties stream whose values run past its end";
        return false;
    }
    for (uint16_t i = 0; i < count; i++) {
        // The table holds no offsets: each value starts where the one before it ended, so this
        // loop must follow table order. The sum checked above keeps every range inside data.
        out[i].value.assign(data + r.at, data + r.at + sizes[i]);
        r.at += sizes[i];
    }
    // Sorting a copy of the ids puts duplicates next to each other, while out keeps its stored
    // order.
    std::vector<uint16_t> pids(count);
    for (uint16_t i = 0; i < count; i++)
        pids[i] = out[i].pid;
    std::sort(pids.begin(), pids.end());
    for (size_t i = 1; i < pids.size(); i++)
        if (pids[i] == pids[i - 1]) {
            char s[80];
            std::snprintf(s, sizeof(s), "a properties stream that holds property 0x%04x twice", pids[i]);
            reason = s;
            out.clear();
            return false;
        }
    return true;
}

} // namespace AAFStored
