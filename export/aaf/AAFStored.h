#pragma once
// How AAF values and an object's properties are stored: the "properties"
// stream of every object storage (byte order, format version, a table of
// {local id, stored form, size} and the values in table order), and the value
// codecs (little-endian integers, Boolean, Rational, AUID in GUID order,
// MobID, UTF-16LE strings, TimeStamp, VersionType, ProductVersion, Indirect).
// Readers are bounded by the bytes they are given and never allocate from a
// size field before checking it against them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace AAFStored {

// Stored forms of a property.
inline constexpr uint16_t kFormData = 0x82;
inline constexpr uint16_t kFormStrongRef = 0x22;
inline constexpr uint16_t kFormStrongVector = 0x32;
inline constexpr uint16_t kFormStrongSet = 0x3A;
inline constexpr uint16_t kFormWeakRef = 0x02;
inline constexpr uint16_t kFormWeakVector = 0x12;
inline constexpr uint16_t kFormWeakSet = 0x1A;
inline constexpr uint16_t kFormDataStream = 0x42;

// The properties stream's header bytes.
inline constexpr uint8_t kByteOrderLittle = 0x4C; // 'L'
inline constexpr uint8_t kFormatVersion = 0x20;

// A GUID: the first three fields stored little-endian, the last eight bytes
// as they stand.
struct AUID {
    uint32_t data1 = 0;
    uint16_t data2 = 0, data3 = 0;
    uint8_t data4[8] = {};
    bool operator==(const AUID& o) const;
    bool operator!=(const AUID& o) const { return !(*this == o); }
    bool operator<(const AUID& o) const;
};
// "{60958184-47b1-11d4-a01c-0004ac969f50}" (braces optional) to an AUID.
bool ParseAUID(const std::string& text, AUID& out);
// Lower-case text with braces.
std::string AUIDText(const AUID& id);
// The 16 stored bytes, as a storage's class id takes them.
void AUIDBytes(const AUID& id, uint8_t out[16]);

// A SMPTE UMID as AAF stores a MobID: 12-byte label, length, three instance
// bytes, and the material number as an AUID.
struct MobID {
    uint8_t label[12] = {};
    uint8_t length = 0;
    uint8_t instanceHigh = 0, instanceMid = 0, instanceLow = 0;
    AUID material;
    bool operator==(const MobID& o) const;
    bool operator!=(const MobID& o) const { return !(*this == o); }
    bool operator<(const MobID& o) const;
};

struct Rational {
    int32_t numerator = 0, denominator = 1;
};

struct TimeStamp {
    int16_t year = 0;
    uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
};

struct VersionType {
    int8_t major = 0, minor = 0;
};

struct ProductVersion {
    uint16_t major = 0, minor = 0, tertiary = 0, patchLevel = 0;
    uint8_t type = 0; // ProductReleaseType, stored in one byte
};

// Bytes of one value, appended in stored order.
struct Writer {
    std::vector<uint8_t> out;
    void U8(uint8_t v) { out.push_back(v); }
    void I8(int8_t v) { out.push_back((uint8_t)v); }
    void U16(uint16_t v);
    void I16(int16_t v) { U16((uint16_t)v); }
    void U32(uint32_t v);
    void I32(int32_t v) { U32((uint32_t)v); }
    void U64(uint64_t v);
    void I64(int64_t v) { U64((uint64_t)v); }
    void Bool(bool v) { U8(v ? 1 : 0); }
    void Rat(const Rational& r);
    void Auid(const AUID& id);
    void Mob(const MobID& id);
    // UTF-16LE with its terminating null; false (nothing appended) when text
    // is not valid UTF-8.
    bool String(const std::string& text);
    void Time(const TimeStamp& t);
    void Version(const VersionType& v);
    void Product(const ProductVersion& v);
    // Indirect: byte order, the value's type AUID, then its bytes.
    void Indirect(const AUID& type, const std::vector<uint8_t>& value);
    void Bytes(const void* p, size_t n);
};

// Reads values from a bounded span; any read past the end sets failed and
// returns zeros, so a caller checks once at the end.
struct Reader {
    const uint8_t* p = nullptr;
    size_t n = 0, at = 0;
    bool failed = false;
    Reader(const uint8_t* data, size_t size) : p(data), n(size) {}
    explicit Reader(const std::vector<uint8_t>& v) : p(v.data()), n(v.size()) {}
    size_t Left() const { return at <= n ? n - at : 0; }
    bool Take(void* dst, size_t k);
    uint8_t U8();
    int8_t I8() { return (int8_t)U8(); }
    uint16_t U16();
    int16_t I16() { return (int16_t)U16(); }
    uint32_t U32();
    int32_t I32() { return (int32_t)U32(); }
    uint64_t U64();
    int64_t I64() { return (int64_t)U64(); }
    bool Bool() { return U8() != 0; }
    Rational Rat();
    AUID Auid();
    MobID Mob();
    // The rest of the span as a UTF-16LE string ending in its null; an
    // unpaired surrogate becomes U+FFFD. Fails without a terminator.
    std::string String();
    TimeStamp Time();
    VersionType Version();
    ProductVersion Product();
    // The rest of the span as an Indirect value; fails on a byte order other
    // than little-endian.
    bool Indirect(AUID& type, std::vector<uint8_t>& value);
};

// One property of an object as stored.
struct Property {
    uint16_t pid = 0;
    uint16_t form = kFormData;
    std::vector<uint8_t> value;
};

// The "properties" stream of one object. False with a reason when a value is
// longer than 65,535 bytes or there are more than 65,535 properties.
bool EncodeProperties(const std::vector<Property>& props, std::vector<uint8_t>& out, std::string& reason);
// Reads a "properties" stream: header, table and values, each size checked
// against the stream before it is used; a local id stored twice is refused.
bool DecodeProperties(const uint8_t* data, size_t size, std::vector<Property>& out, std::string& reason);

} // namespace AAFStored
