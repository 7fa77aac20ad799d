// AAF objects as storages: a synthetic graph written through the container
// and read back by the layer's reader and by the independent Python reading
// into one listing; the index streams and names as stored; damaged files
// refused with a reason by both readings.
#include "export/aaf/AAFObjects.h"

#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

namespace fs = std::filesystem;
using namespace AAFObjects;
using AAFStored::AUID;

namespace {

// Gives the folder that the tests write their files to. Creating a folder that is already there is
// no error, so each test can call this without asking who came first.
std::string ObOutDir()
{
    const std::string dir = std::string(TW_TEST_OUTPUT_DIR) + "/aaf";
    fs::create_directories(dir);
    return dir;
}

// A text that does not parse fails the test but does not end it: the expectation only records the
// failure and the id is still returned, because a function that returns a value cannot use the
// ASSERT forms.
AUID ObId(const char* text)
{
    AUID id;
    EXPECT_TRUE(AAFStored::ParseAUID(text, id)) << text;
    return id;
}

// Puts an id into its stored byte order. Set keys, weak keys and the key property inside an
// element all go through here, so they match byte for byte when a reader compares them.
std::vector<uint8_t> ObIdBytes(const AUID& id)
{
    AAFStored::Writer w;
    w.Auid(id);
    return w.out;
}

// Makes a plain value property. The form is left at the default of WriteProperty, and the bytes
// must already be encoded.
WriteProperty ObData(uint16_t pid, std::vector<uint8_t> value)
{
    WriteProperty p;
    p.pid = pid;
    p.value = std::move(value);
    return p;
}

// Makes a property that owns objects. For a strong set the caller still has to fill in keyPid and
// one key per object, in the order of the objects.
WriteProperty ObRef(uint16_t pid, uint16_t form, const char* name, std::vector<WriteObject> objects)
{
    WriteProperty p;
    p.pid = pid;
    p.form = form;
    p.name = name;
    p.objects = std::move(objects);
    return p;
}

// Runs the Python reader and returns its standard output, which must be the listing and nothing
// else, since the tests compare it whole. Messages therefore go to a file beside the input and
// come back through err when the caller asks for them.
std::string ObPythonListing(const std::string& path, int* status, std::string* err = nullptr)
{
    const std::string errPath = path + ".py-err.txt";
    const std::string out = TestShell::Run(TestShell::Python() + " '" + TW_AAF_OBJECTS_PY + "' '" + path + "' 2>'" +
                                               errPath + "'",
                                           status);
    if (err)
        *err = TestEnv::ReadBytes(errPath);
    return out;
}

// The built tree together with the ids put into it, so that a test can check what was read against
// the same values.
struct ObSynthetic {
    CompoundFile::Entry root;
    AUID classA, classB, headerClass, mobClass, itemClass, metaClass;
    AAFStored::MobID mob1, mob2;
};

// The graph of the table: a root with the meta-dictionary (a strong set of
// two keyed by AUID) and the header (one strong reference, a strong vector of
// three under a name that needs shortening, a strong set of two keyed by
// MobID, a weak reference into each set, a weak set, a 70,000-byte data
// stream, one value of every codec).
ObSynthetic ObBuild()
{
    ObSynthetic s;
    s.classA = ObId("{0d010101-0101-0100-060e-2b3402060101}");
    s.classB = ObId("{0d010101-0101-0200-060e-2b3402060101}");
    s.headerClass = ObId("{0d010101-0101-2f00-060e-2b3402060101}");
    s.mobClass = ObId("{0d010101-0101-3600-060e-2b3402060101}");
    s.itemClass = ObId("{0d010101-0101-1400-060e-2b3402060101}");
    s.metaClass = ObId("{0d010101-0225-0000-060e-2b3402060101}");
    // Both mobs get the label bytes 0x06 to 0x11 and the same length. Their material ids differ in
    // the last byte only (0x50 and 0x51), so a lookup that compared just the start of the 32-byte
    // key would mix them up.
    for (int i = 0; i < 12; i++)
        s.mob1.label[i] = s.mob2.label[i] = (uint8_t)(0x06 + i);
    s.mob1.length = s.mob2.length = 0x13;
    s.mob1.material = ObId("{60958184-47b1-11d4-a01c-0004ac969f50}");
    s.mob2.material = ObId("{60958184-47b1-11d4-a01c-0004ac969f51}");

    WriteObject meta;
    meta.classId = s.metaClass;
    // The elements and their keys are two parallel lists: the key at position i belongs to the
    // object at position i.
    WriteProperty defs = ObRef(0x0003, AAFStored::kFormStrongSet, "ClassDefinitions", {});
    defs.keyPid = 0x0005;
    for (const AUID& id : {s.classA, s.classB}) {
        WriteObject d;
        // Both definitions carry the same storage class. Only the value of property 0x0005 tells
        // them apart, and the class check of the synthetic test expects classA for both.
        d.classId = s.classA;
        d.properties.push_back(ObData(0x0005, ObIdBytes(id)));
        defs.objects.push_back(d);
        // The key is stored twice, in the element's own property 0x0005 and in the set's index.
        // Both come from the same call and must stay equal.
        defs.keys.push_back(ObIdBytes(id));
    }
    meta.properties.push_back(defs);

    WriteObject header;
    header.classId = s.headerClass;
    WriteObject content;
    content.classId = s.itemClass;
    AAFStored::Writer str;
    // The accented letter makes the string codec handle a character outside ASCII.
    EXPECT_TRUE(str.String("Café"));
    content.properties.push_back(ObData(0x1b01, str.out));
    // The order in which properties are added to the header is the order in which the reader meets
    // their objects: content, then the three items, then the mobs. The expected path list and the
    // fixed object numbers of the synthetic test depend on it.
    header.properties.push_back(ObRef(0x3b03, AAFStored::kFormStrongRef, "Content", {content}));

    WriteProperty list = ObRef(0x3b06, AAFStored::kFormStrongVector, "IdentificationList", {});
    for (int i = 0; i < 3; i++) {
        WriteObject item;
        item.classId = s.itemClass;
        AAFStored::Writer w;
        // The items hold 100, 101 and 102, so elements that changed places would show in the
        // listing.
        w.I32(100 + i);
        item.properties.push_back(ObData(0x3c09, w.out));
        list.objects.push_back(item);
    }
    header.properties.push_back(list);

    WriteProperty mobs = ObRef(0x1901, AAFStored::kFormStrongSet, "Mobs", {});
    mobs.keyPid = 0x4401;
    for (const AAFStored::MobID& id : {s.mob1, s.mob2}) {
        AAFStored::Writer w;
        w.Mob(id);
        WriteObject m;
        m.classId = s.mobClass;
        m.properties.push_back(ObData(0x4401, w.out));
        mobs.objects.push_back(m);
        // The same encoded bytes serve as the mob's property 0x4401 and as its key in the set.
        mobs.keys.push_back(w.out);
    }
    header.properties.push_back(mobs);

    WriteProperty weakMob;
    weakMob.pid = 0x3b0a;
    weakMob.form = AAFStored::kFormWeakRef;
    // A tag is a position in the path table handed to WriteRoot below. Tag 1 picks the path
    // 0x0002, 0x1901, the header's Mobs; tag 0 picks 0x0001, 0x0003, the class definitions.
    // Reordering that table without the tags would send the lookups to the wrong set.
    weakMob.tag = 1;
    weakMob.keyPid = 0x4401;
    // The second mob is named on purpose: a reader that took the first element whatever the key
    // said would resolve this to Mobs-1901{0} and fail the test.
    weakMob.keys = {mobs.keys[1]};
    header.properties.push_back(weakMob);
    // The copy keeps the weak reference form. The pid, tag, key pid and keys must all be replaced,
    // since the target is now a set keyed by AUID rather than by MobID.
    WriteProperty weakClass = weakMob;
    weakClass.pid = 0x3b0b;
    weakClass.tag = 0;
    weakClass.keyPid = 0x0005;
    weakClass.keys = {ObIdBytes(s.classB)};
    header.properties.push_back(weakClass);
    WriteProperty weakSet;
    weakSet.pid = 0x3b0c;
    weakSet.form = AAFStored::kFormWeakSet;
    weakSet.name = "OperationalPatterns";
    weakSet.tag = 0;
    weakSet.keyPid = 0x0005;
    // A weak set holds keys only and owns no objects, so it adds nothing to the count of objects
    // read back.
    weakSet.keys = {ObIdBytes(s.classA), ObIdBytes(s.classB)};
    header.properties.push_back(weakSet);

    WriteProperty essence;
    essence.pid = 0x2702;
    essence.form = AAFStored::kFormDataStream;
    essence.name = "Data";
    // The pattern does not repeat from one block of 256 bytes to the next: byte 0 is 0 while byte
    // 256 is 1, because 256 * 31 ends in a zero byte and i >> 8 adds 1. Swapped neighbouring
    // sectors would therefore change the listing.
    essence.stream.resize(70000);
    for (size_t i = 0; i < essence.stream.size(); i++)
        essence.stream[i] = (uint8_t)(i * 31 + (i >> 8));
    header.properties.push_back(essence);

    // One value of every codec.
    uint16_t pid = 0xff00;
    // Each call takes the next pid from 0xff00 on, so the order of the calls fixes the numbers.
    // The rational is the sixth and gets ff05, the AUID ff06, the time ff09; the synthetic test
    // searches for these, so a new codec belongs at the end.
    auto add = [&](const std::function<void(AAFStored::Writer&)>& f) {
        AAFStored::Writer w;
        f(w);
        header.properties.push_back(ObData(pid++, w.out));
    };
    add([](AAFStored::Writer& w) { w.U8(0xAB); });
    add([](AAFStored::Writer& w) { w.I16(-2); });
    add([](AAFStored::Writer& w) { w.U32(0x01020304); });
    add([](AAFStored::Writer& w) { w.I64(-1234567890123ll); });
    add([](AAFStored::Writer& w) { w.Bool(true); });
    add([](AAFStored::Writer& w) { w.Rat({30000, 1001}); });
    add([&](AAFStored::Writer& w) { w.Auid(s.classA); });
    add([&](AAFStored::Writer& w) { w.Mob(s.mob1); });
    add([](AAFStored::Writer& w) { w.String("é and more"); });
    add([](AAFStored::Writer& w) { w.Time({2026, 12, 18, 7, 5, 59, 12}); });
    add([](AAFStored::Writer& w) { w.Version({1, 2}); });
    add([](AAFStored::Writer& w) { w.Product({1, 2, 3, 4, 5}); });
    add([](AAFStored::Writer& w) {
        // The inner value is encoded first with a writer of its own; Indirect then joins the type
        // id and those finished bytes into one value.
        AAFStored::Writer v;
        v.Rat({48000, 1});
        AUID ratType;
        AAFStored::ParseAUID("{03010100-0000-0000-060e-2b3401040101}", ratType);
        w.Indirect(ratType, v.out);
    });
    add([](AAFStored::Writer& w) { w.Bytes("\x01\x02\x03", 3); }); // DataValue

    std::string reason;
    // The pids in each path lead down from the root: 0x0001 is the meta-dictionary and 0x0003 its
    // definitions, 0x0002 is the header and 0x1901 its mobs. A failure here is recorded and the
    // root is returned as far as it was filled.
    EXPECT_TRUE(WriteRoot(meta, header, {{0x0001, 0x0003}, {0x0002, 0x1901}}, s.root, reason)) << reason;
    return s;
}

} // namespace

// A stored name is the property name, a dash and the pid in hex. A long name is cut to its first
// eight and last seven characters with a dash between them, so the 18 characters of
// IdentificationList become 16.
TEST(AAFObjects, NamesAreShortenedAsTheSDKDoes)
{
    EXPECT_EQ(CollectionName("IdentificationList", 0x3b06), "Identifi-ionList-3b06");
    EXPECT_EQ(CollectionName("Mobs", 0x1901), "Mobs-1901");
    EXPECT_EQ(ReferenceName("Header", 2), "Header-2");
    EXPECT_EQ(ReferenceName("MetaDictionary", 1), "MetaDictionary-1");
    EXPECT_EQ(ElementName("Mobs-1901", 0), "Mobs-1901{0}");
    // Element numbers are written in hex without leading zeros: 0x1a gives {1a}, not {26}.
    EXPECT_EQ(ElementName("Mobs-1901", 0x1a), "Mobs-1901{1a}");
    EXPECT_EQ(IndexName("Mobs-1901"), "Mobs-1901 index");
    // The longest element and index names still fit the container.
    const std::string longest = CollectionName("AVeryLongPropertyNameIndeedOfManyWords", 0xffff);
    // 16 characters of shortened name and 5 of "-ffff" make 21.
    EXPECT_EQ(longest.size(), 21u);
    // A compound file allows 31 characters in a name besides the terminator. The largest element
    // number adds ten, "{ffffffff}", to the 21 and just fits; " index" adds six and gives 27.
    EXPECT_LE(ElementName(longest, 0xFFFFFFFFu).size(), 31u);
    EXPECT_LE(IndexName(longest).size(), 31u);
    // A single reference has no element number or index suffix to leave room for, so its name may
    // use all 31 characters.
    EXPECT_EQ(ReferenceName("AVeryLongPropertyNameIndeedOfManyWords", 0xffff).size(), 31u);
}

// Encodes each index form, checks its size against the layout and decodes it again. The buffer is
// shared by all the encoders, so the size checks also prove that each one replaces the old content
// instead of adding to it.
TEST(AAFObjects, IndexStreamsRoundTripWithTheirStoredBytes)
{
    std::vector<uint8_t> b;
    std::string reason;
    VectorIndex v;
    v.firstFreeKey = 3;
    v.localKeys = {0, 1, 2};
    EncodeVectorIndex(v, b);
    // Three header fields of four bytes and three local keys of four bytes make 24.
    EXPECT_EQ(b.size(), 24u);
    VectorIndex vb;
    ASSERT_TRUE(DecodeVectorIndex(b, vb, reason)) << reason;
    EXPECT_EQ(vb.localKeys, v.localKeys);

    SetIndex s;
    s.keyPid = 0x4401;
    s.keySize = 32;
    // The local keys 0 and 5 leave a gap. Reading 5 back shows that an element's number is taken
    // from the index and not from its position.
    s.entries = {{0, 1, std::vector<uint8_t>(32, 7)}, {5, 1, std::vector<uint8_t>(32, 8)}};
    EncodeSetIndex(s, b);
    // The header takes 15 bytes: three fields of four, a two-byte key pid and a one-byte key size.
    // Each entry takes 40: local key, reference count and the 32-byte key.
    EXPECT_EQ(b.size(), 15u + 2 * 40);
    SetIndex sb;
    ASSERT_TRUE(DecodeSetIndex(b, sb, reason)) << reason;
    ASSERT_EQ(sb.entries.size(), 2u);
    EXPECT_EQ(sb.entries[1].localKey, 5u);
    EXPECT_EQ(sb.entries[1].key, s.entries[1].key);
    // One byte short is enough for refusal, since the count and the key size fix the exact length.
    b.pop_back();
    EXPECT_FALSE(DecodeSetIndex(b, sb, reason));

    WeakRef w{3, 0x0005, std::vector<uint8_t>(16, 9)};
    EncodeWeakRef(w, b);
    // Two bytes of tag, two of key pid, one of key size and the 16-byte key.
    EXPECT_EQ(b.size(), 21u);
    WeakRef wb;
    ASSERT_TRUE(DecodeWeakRef(b, wb, reason));
    EXPECT_EQ(wb.tag, 3);
    EXPECT_EQ(wb.key, w.key);

    std::vector<PropertyPath> paths = {{0x0002, 0x3b04, 0x2605}, {0x0001, 0x0003}};
    EncodeReferencedProperties(paths, b);
    // The header is 7 bytes: one for the byte order, two for the path count and four for the pid
    // count. The paths hold three and two pids and each ends with a zero pid, so 4 + 3 = 7 pids of
    // two bytes follow.
    EXPECT_EQ(b.size(), 7u + 2 * 7);
    std::vector<PropertyPath> pb;
    ASSERT_TRUE(DecodeReferencedProperties(b, pb, reason)) << reason;
    EXPECT_EQ(pb, paths);
}

// The stored bytes of the index streams, the weak reference, the data-stream
// value and the referenced-properties table, written out by hand as the AAF
// SDK's structured-storage writer lays them down (little-endian file): the
// encoders must produce them, and both readings must read a file made of them.
namespace {

// Reads pairs of hex digits and skips spaces between pairs. A space inside a pair is not allowed
// for, and a single digit left at the end is dropped because the loop needs two characters to go
// on.
std::vector<uint8_t> ObHex(const char* text)
{
    std::vector<uint8_t> out;
    for (const char* p = text; p[0] && p[1];) {
        if (*p == ' ') {
            p++;
            continue;
        }
        out.push_back((uint8_t)std::stoi(std::string(p, 2), nullptr, 16));
        p += 2;
    }
    return out;
}

CompoundFile::Entry ObStreamOf(const char* name, std::vector<uint8_t> data)
{
    CompoundFile::Entry e;
    e.name = name;
    e.data = std::move(data);
    return e;
}

// Builds an object's storage without the object writer: only the properties stream is encoded, and
// the caller adds element storages and index streams by hand. This lets a test give the readers
// index bytes that no encoder under test has made.
CompoundFile::Entry ObStorageOf(const char* name, const AUID& cls, const std::vector<AAFStored::Property>& props)
{
    CompoundFile::Entry e;
    e.name = name;
    e.storage = true;
    AAFStored::AUIDBytes(cls, e.classId);
    std::vector<uint8_t> bytes;
    std::string reason;
    EXPECT_TRUE(AAFStored::EncodeProperties(props, bytes, reason)) << reason;
    e.children.push_back(ObStreamOf("properties", std::move(bytes)));
    return e;
}

AAFStored::Property ObProp(uint16_t pid, uint16_t form, std::vector<uint8_t> value)
{
    AAFStored::Property p;
    p.pid = pid;
    p.form = form;
    p.value = std::move(value);
    return p;
}

// The value of an owning or collection property is the stored base name, such as "V-10". The
// readers add "{0}" or " index" to it to find the children, so it must match the names given to
// them.
std::vector<uint8_t> ObName(const char* name)
{
    AAFStored::Writer w;
    w.String(name);
    return w.out;
}

// count, first free key, last free key, the local keys
const char* const kObVectorIndex = "02000000 02000000 ffffffff 00000000 01000000";
// count, first free key, last free key, key pid, key size, then per element
// its local key, reference count and key
const char* const kObSetIndex = "01000000 01000000 ffffffff 0500 10 00000000 01000000"
                                " 0102030405060708090a0b0c0d0e0f10";
// tag, key pid, key size, key
const char* const kObWeakRef = "0000 0500 10 0102030405060708090a0b0c0d0e0f10";
// count, tag, key pid, key size, the keys
const char* const kObWeakIndex = "01000000 0000 0500 10 0102030405060708090a0b0c0d0e0f10";
// the stream's byte order, then its name with a terminator: "D-14"
const char* const kObStreamValue = "4c 4400 2d00 3100 3400 0000";
// byte order, path count, pid count with every terminator, the paths
const char* const kObReferenced = "4c 0100 03000000 0200 1100 0000";

} // namespace

// Compares the encoders with the hand-written bytes above. Where a field is not set here, such as
// the last free key, its default must already be the stored value, here ffffffff.
TEST(AAFObjects, StoredFormsHaveTheSDKsBytes)
{
    std::vector<uint8_t> b;
    VectorIndex v;
    // Local keys 0 and 1 are taken, so 2 is the next free one.
    v.firstFreeKey = 2;
    v.localKeys = {0, 1};
    EncodeVectorIndex(v, b);
    EXPECT_EQ(b, ObHex(kObVectorIndex));

    const std::vector<uint8_t> key = ObHex("0102030405060708090a0b0c0d0e0f10");
    SetIndex s;
    s.firstFreeKey = 1;
    s.keyPid = 0x0005;
    s.keySize = 16;
    s.entries = {{0, 1, key}};
    EncodeSetIndex(s, b);
    EXPECT_EQ(b, ObHex(kObSetIndex));

    EncodeWeakRef(WeakRef{0, 0x0005, key}, b);
    EXPECT_EQ(b, ObHex(kObWeakRef));

    WeakIndex wi;
    wi.keyPid = 0x0005;
    wi.keySize = 16;
    wi.keys = {key};
    EncodeWeakIndex(wi, b);
    EXPECT_EQ(b, ObHex(kObWeakIndex));

    // One path of two pids and its terminator give the pid count 3 in the expected bytes.
    EncodeReferencedProperties({{0x0002, 0x0011}}, b);
    EXPECT_EQ(b, ObHex(kObReferenced));
    // An empty table still holds its pid count.
    EncodeReferencedProperties({}, b);
    EXPECT_EQ(b, ObHex("4c 0000 00000000"));

    // The data-stream property's value as the object writer stores it.
    WriteObject o;
    // The name "D" and pid 0x0014 must come out as "D-14" in the value. The three content bytes do
    // not belong in the value; it holds only the byte order mark and the name of the stream that
    // has them.
    WriteProperty ds;
    ds.pid = 0x0014;
    ds.form = AAFStored::kFormDataStream;
    ds.name = "D";
    ds.stream = {'a', 'b', 'c'};
    o.properties.push_back(ds);
    CompoundFile::Entry st;
    std::string reason;
    ASSERT_TRUE(WriteObjectTo(o, st, reason)) << reason;
    const CompoundFile::Entry* props = nullptr;
    for (const CompoundFile::Entry& c : st.children)
        if (c.name == "properties")
            props = &c;
    // This has to end the test on failure, because the next step reads through the pointer.
    ASSERT_TRUE(props);
    std::vector<AAFStored::Property> back;
    ASSERT_TRUE(AAFStored::DecodeProperties(props->data.data(), props->data.size(), back, reason)) << reason;
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].value, ObHex(kObStreamValue));
}

// Puts the hand-written bytes into a whole file and requires the reader and the Python reading to
// agree on it. Since the index encoders are not used, an error made alike in an encoder and its
// decoder cannot hide here.
TEST(AAFObjects, BothReadingsReadTheSDKsBytes)
{
    const AUID cls = ObId("{0d010101-0101-0100-060e-2b3402060101}");
    const std::vector<uint8_t> key = ObHex("0102030405060708090a0b0c0d0e0f10");
    CompoundFile::Entry header = ObStorageOf("Header-2", cls,
                                             {ObProp(0x0010, AAFStored::kFormStrongVector, ObName("V-10")),
                                              ObProp(0x0011, AAFStored::kFormStrongSet, ObName("S-11")),
                                              ObProp(0x0012, AAFStored::kFormWeakRef, ObHex(kObWeakRef)),
                                              ObProp(0x0013, AAFStored::kFormWeakVector, ObName("W-13")),
                                              ObProp(0x0014, AAFStored::kFormDataStream, ObHex(kObStreamValue)),
                                              // A stream whose byte order was never set: "E-15".
                                              ObProp(0x0015, AAFStored::kFormDataStream,
                                                     ObHex("55 4500 2d00 3100 3500 0000"))});
    header.children.push_back(ObStorageOf("V-10{0}", cls, {ObProp(0x0001, AAFStored::kFormData, {1})}));
    header.children.push_back(ObStorageOf("V-10{1}", cls, {ObProp(0x0001, AAFStored::kFormData, {2})}));
    header.children.push_back(ObStreamOf("V-10 index", ObHex(kObVectorIndex)));
    // The element's property 0x0005 holds the same key as the set index. The weak reference and
    // the weak vector name this key too, so both must lead to this storage.
    header.children.push_back(ObStorageOf("S-11{0}", cls, {ObProp(0x0005, AAFStored::kFormData, key)}));
    header.children.push_back(ObStreamOf("S-11 index", ObHex(kObSetIndex)));
    header.children.push_back(ObStreamOf("W-13 index", ObHex(kObWeakIndex)));
    header.children.push_back(ObStreamOf("D-14", {'a', 'b', 'c'}));
    header.children.push_back(ObStreamOf("E-15", {}));
    CompoundFile::Entry root =
        ObStorageOf("", ObId(kRootClass), {ObProp(0x0002, AAFStored::kFormStrongRef, ObName("Header-2"))});
    root.children.push_back(std::move(header));
    // The only path is 0x0002, 0x0011: the root's header, then the header's set S-11. Both weak
    // properties carry tag 0, which picks it.
    root.children.push_back(ObStreamOf("referenced properties", ObHex(kObReferenced)));

    const std::string path = ObOutDir() + "/objects-sdk-bytes.aaf";
    std::string reason;
    ASSERT_TRUE(CompoundFile::Save(root, path, reason)) << reason;
    CompoundFile::Entry back;
    ASSERT_TRUE(CompoundFile::ReadFile(path, back, reason)) << reason;
    Graph g;
    ASSERT_TRUE(ReadGraph(back, g, reason)) << reason;
    // The message is evaluated only when the check fails, that is, when there is at least one
    // note, so taking the first one is in range.
    EXPECT_TRUE(g.notes.empty()) << g.notes[0];
    // The root, the header, two vector elements and one set element. The weak properties and the
    // data streams add no objects.
    ASSERT_EQ(g.objects.size(), 5u);
    EXPECT_EQ(g.referencedPaths, (std::vector<PropertyPath>{{0x0002, 0x0011}}));
    const ReadObject& h = g.objects[1];
    ASSERT_EQ(h.properties.size(), 6u);
    // References come back as numbers into the graph's object list, so each one is followed
    // through g.objects to reach its path.
    EXPECT_EQ(g.objects[(size_t)h.properties[0].objects[1]].path, "/Header-2/V-10{1}");
    EXPECT_EQ(h.properties[1].keys, std::vector<std::vector<uint8_t>>{key});
    EXPECT_EQ(g.objects[(size_t)h.properties[2].targets[0]].path, "/Header-2/S-11{0}");
    EXPECT_EQ(g.objects[(size_t)h.properties[3].targets[0]].path, "/Header-2/S-11{0}");
    EXPECT_EQ(h.properties[4].streamName, "D-14");
    EXPECT_EQ(h.properties[4].stream, (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(h.properties[5].streamName, "E-15");

    int status = -1;
    std::string err;
    const std::string py = ObPythonListing(path, &status, &err);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(py, Listing(g));
}

// Takes the built graph through a file on disk and checks the order of the objects, the weak
// targets, the stored values and the classes, then compares the listing with the Python one and
// opens the file with two outside tools.
TEST(AAFObjects, SyntheticGraphReadsBackTheSameByBothReadings)
{
    ObSynthetic s = ObBuild();
    const std::string path = ObOutDir() + "/objects-synthetic.aaf";
    std::string reason;
    ASSERT_TRUE(CompoundFile::Save(s.root, path, reason)) << reason;

    CompoundFile::Entry back;
    ASSERT_TRUE(CompoundFile::ReadFile(path, back, reason)) << reason;
    Graph g;
    ASSERT_TRUE(ReadGraph(back, g, reason)) << reason;
    EXPECT_TRUE(g.notes.empty()) << g.notes[0];
    const std::string listing = Listing(g);
    // Written before the checks that follow, so a failing run leaves the listing on disk to look
    // at.
    TestEnv::WriteBytes(path + ".listing.txt", listing);

    // root, meta-dictionary + 2 definitions, header + content + 3 items + 2 mobs
    ASSERT_EQ(g.objects.size(), 11u);
    EXPECT_EQ(g.objects[0].path, "/");
    EXPECT_EQ(AAFStored::AUIDText(g.objects[0].classId), kRootClass);
    std::vector<std::string> paths;
    for (const ReadObject& o : g.objects)
        paths.push_back(o.path);
    // The walk goes depth first: an object comes before the ones it owns, and these follow in
    // property order. The object numbers used below are positions in this list.
    const std::vector<std::string> want = {"/",
                                           "/MetaDictionary-1",
                                           "/MetaDictionary-1/ClassDefinitions-3{0}",
                                           "/MetaDictionary-1/ClassDefinitions-3{1}",
                                           "/Header-2",
                                           "/Header-2/Content-3b03",
                                           "/Header-2/Identifi-ionList-3b06{0}",
                                           "/Header-2/Identifi-ionList-3b06{1}",
                                           "/Header-2/Identifi-ionList-3b06{2}",
                                           "/Header-2/Mobs-1901{0}",
                                           "/Header-2/Mobs-1901{1}"};
    EXPECT_EQ(paths, want);

    // Weak references resolve to the right objects.
    const ReadObject& header = g.objects[4];
    auto prop = [&](uint16_t pid) -> const ReadProperty* {
        for (const ReadProperty& p : header.properties)
            if (p.pid == pid)
                return &p;
        return nullptr;
    };
    // All four lookups are checked together before any is used, since prop gives null for an
    // absent pid.
    ASSERT_TRUE(prop(0x3b0a) && prop(0x3b0b) && prop(0x3b0c) && prop(0x2702));
    EXPECT_EQ(g.objects[(size_t)prop(0x3b0a)->targets[0]].path, "/Header-2/Mobs-1901{1}");
    EXPECT_EQ(g.objects[(size_t)prop(0x3b0b)->targets[0]].path, "/MetaDictionary-1/ClassDefinitions-3{1}");
    // Targets 2 and 3 are the two class definitions in the path list above, in the order of the
    // keys.
    EXPECT_EQ(prop(0x3b0c)->targets, (std::vector<int>{2, 3}));
    EXPECT_EQ(prop(0x2702)->stream.size(), 70000u);
    // The codec values as stored.
    EXPECT_NE(listing.find(" ff05:82=30750000e9030000"), std::string::npos);
    // The year 2026 is 0x07ea and is stored low byte first as ea07; month, day, hour, minute,
    // second and the last field follow as single bytes, 0c 12 07 05 3b 0c.
    EXPECT_NE(listing.find(" ff09:82=ea070c1207053b0c"), std::string::npos);
    // The first three fields of the id are stored low byte first, so 0d010101 becomes 0101010d and
    // 0100 becomes 0001, while the last eight bytes keep their written order.
    EXPECT_NE(listing.find(" ff06:82=0101010d01010001060e2b3402060101"), std::string::npos) << "AUID in GUID order";

    // Every storage's class id is its class AUID.
    const AUID wantClass[] = {ObId(kRootClass), s.metaClass,  s.classA,    s.classA,    s.headerClass, s.itemClass,
                              s.itemClass,      s.itemClass, s.itemClass, s.mobClass, s.mobClass};
    // The object count was required to be 11 above, which is also the length of wantClass, so the
    // index stays inside both.
    for (size_t i = 0; i < g.objects.size(); i++)
        EXPECT_TRUE(g.objects[i].classId == wantClass[i]) << g.objects[i].path;

    // The independent reading prints the same listing.
    int status = -1;
    std::string err;
    const std::string py = ObPythonListing(path, &status, &err);
    TestEnv::WriteBytes(path + ".py-listing.txt", py);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(py, listing);

    // The outside readers open it.
    const std::string list = TestShell::Run("gsf list '" + path + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << list;
    EXPECT_NE(list.find("Identifi-ionList-3b06 index"), std::string::npos) << list;
    const std::string info = TestShell::Run("olecfinfo '" + path + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << info.substr(0, 2000);
}

// Hand-made damage on the synthetic graph: the C++ reader refuses each with a
// reason (or keeps what it can, noted) and the Python reading ends with a
// message.
TEST(AAFObjects, DamagedFilesAreRefusedWithAReason)
{
    using Edit = std::function<void(CompoundFile::Entry&)>;
    // Looks among the direct children only and returns a pointer into the tree, so an edit through
    // it changes the storage itself. The edits use the result without a null check and therefore
    // depend on the names that ObBuild produces.
    auto find = [](CompoundFile::Entry& e, const std::string& name) -> CompoundFile::Entry* {
        for (CompoundFile::Entry& c : e.children)
            if (c.name == name)
                return &c;
        return nullptr;
    };
    auto header = [&](CompoundFile::Entry& r) { return find(r, "Header-2"); };
    // A case fills in either reason or note. A non-empty reason means that the reader must refuse
    // the file, and an empty one that it must accept the file and leave the note.
    struct Case {
        const char* what;
        Edit edit;
        const char* reason; // "" when the file is kept with a note
        const char* note;
    };
    const Case cases[] = {
        {"a weak reference to a missing key",
         [&](CompoundFile::Entry& r) {
             // The second mob's key changed in the set index: the weak key names nothing.
             CompoundFile::Entry* ix = find(*header(r), "Mobs-1901 index");
             // The offset skips the 15-byte header, the first 40-byte entry and the second entry's
             // local key and reference count, then goes to the last of its 32 key bytes: 94, the
             // final byte of the stream.
             ix->data[15 + 40 + 8 + 31] ^= 0xFF;
         },
         "", "weak key names nothing"},
        {"an index naming an absent storage",
         [&](CompoundFile::Entry& r) {
             CompoundFile::Entry* ix = find(*header(r), "Identifi-ionList-3b06 index");
             // After the 12-byte header the third local key starts at offset 20. Its low byte
             // changes from 2 to 9, and no element {9} was written.
             ix->data[12 + 8] = 9;
         },
         "no storage \"Identifi-ionList-3b06{9}\"", ""},
        {"entry sizes past the stream's end",
         [&](CompoundFile::Entry& r) {
             CompoundFile::Entry* ps = find(*header(r), "properties");
             // The stream starts with a four-byte header, and each property entry holds pid, form
             // and size in two bytes each. Offsets 8 and 9 are the size of the first entry, which
             // becomes 65535.
             ps->data[4 + 4] = 0xFF;
             ps->data[4 + 5] = 0xFF;
         },
         "values run past its end", ""},
        {"a set index with a duplicate key",
         [&](CompoundFile::Entry& r) {
             CompoundFile::Entry* ix = find(*header(r), "Mobs-1901 index");
             // Copies the first entry's key, bytes 23 to 54, over the second entry's key, which
             // starts at 63. Both entries then claim the first mob's key.
             std::copy(ix->data.begin() + 15 + 8, ix->data.begin() + 15 + 40, ix->data.begin() + 15 + 48);
         },
         "", "a key held twice; the first kept"},
        {"a strong reference named twice",
         [&](CompoundFile::Entry& r) {
             CompoundFile::Entry* ix = find(*header(r), "Identifi-ionList-3b06 index");
             // The second local key changes from 1 to 0, so the vector names element {0} twice and
             // element {1} not at all.
             ix->data[12 + 4] = 0;
         },
         "referenced twice", ""},
        {"a truncated index stream",
         [&](CompoundFile::Entry& r) {
             CompoundFile::Entry* ix = find(*header(r), "Identifi-ionList-3b06 index");
             // The stream shrinks from 24 to 22 bytes while its count still says three, which
             // needs 24.
             ix->data.resize(ix->data.size() - 2);
         },
         "count does not match its stream", ""},
        {"a truncated referenced-properties table",
         [&](CompoundFile::Entry& r) { find(r, "referenced properties")->data.resize(9); },
         "referenced-properties table", ""},
        {"a referenced-properties table in big-endian order",
         [&](CompoundFile::Entry& r) { find(r, "referenced properties")->data[0] = 0x42; },
         "referenced-properties table", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The graph is built again for each case, so one case's damage never reaches the next.
        ObSynthetic s = ObBuild();
        c.edit(s.root);
        Graph g;
        std::string reason;
        // The reader gets the damaged tree straight from memory; the Python reading gets the same
        // tree through the file saved below.
        const bool ok = ReadGraph(s.root, g, reason);
        if (*c.reason) {
            EXPECT_FALSE(ok);
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        } else {
            ASSERT_TRUE(ok) << reason;
            bool noted = false;
            // The damage may leave more than one note, so a match in any of them is enough.
            for (const std::string& n : g.notes)
                noted = noted || n.find(c.note) != std::string::npos;
            EXPECT_TRUE(noted);
        }
        // The Python reading ends with a message, never a traceback.
        const std::string path = ObOutDir() + "/objects-damaged.aaf";
        ASSERT_TRUE(CompoundFile::Save(s.root, path, reason)) << reason;
        int status = -1;
        std::string err;
        ObPythonListing(path, &status, &err);
        EXPECT_EQ(err.find("Traceback"), std::string::npos) << err;
        // A case kept with a note sets no demand on the Python exit status; there only the absence
        // of a traceback is checked.
        if (*c.reason) {
            EXPECT_NE(status, 0);
            EXPECT_NE(err.find("aaf_objects: "), std::string::npos) << err;
        }
    }
}

// Real files kept outside the repository: every object walked, unknown
// properties kept raw, the mob count printed for the maintainers' listings.
TEST(AAFObjects, RealFilesAreWalkedWhole)
{
    const char* dir = std::getenv("TW_REAL_AAF_DIR");
    if (!dir || !*dir)
        GTEST_SKIP() << "TW_REAL_AAF_DIR is not set: no folder of real AAF files to read";
    int files = 0;
    for (const std::string& found : TestEnv::FilesBelow(dir, {".aaf"})) {
        const fs::path e(found);
        SCOPED_TRACE(found);
        CompoundFile::Entry root;
        std::string reason;
        ASSERT_TRUE(CompoundFile::ReadFile(found, root, reason)) << reason;
        Graph g;
        ASSERT_TRUE(ReadGraph(root, g, reason)) << reason;
        int mobs = 0;
        // Counts only the mobs themselves: the path must hold an element of Mobs and no further
        // slash after it. A path ending in Mobs-1901{0} counts, but one that goes on to an object
        // inside that mob does not.
        for (const ReadObject& o : g.objects)
            mobs += o.path.find("/Content-3b03/Mobs-1901{") != std::string::npos &&
                    o.path.find('/', o.path.find("Mobs-1901{")) == std::string::npos;
        const std::string listingPath = ObOutDir() + "/real-" + e.filename().string() + ".listing.txt";
        TestEnv::WriteBytes(listingPath, Listing(g));
        std::printf("%s: %zu objects, %d mobs\n", e.filename().c_str(), g.objects.size(), mobs);
        // The maintainers' count from pyaaf2 or aaftool, when kept beside the file.
        const std::string counted = TestEnv::ReadBytes(found + ".mobs");
        // Without a count to compare with, the number is only printed.
        if (!counted.empty()) {
            EXPECT_EQ(mobs, std::atoi(counted.c_str()));
        }
        files++;
    }
    // A folder that is set but holds no AAF files fails the test, so a wrong path cannot pass as
    // success.
    EXPECT_GT(files, 0) << "no .aaf file below " << dir;
}

// A collection of hundreds of elements is written on workers when the root
// is: the same storages, in the same order, byte for byte as one element
// after another (an object written by itself copies, never on workers).
TEST(AAFObjects, ALargeCollectionWrittenOnWorkersGivesTheSameFile)
{
    // Builds a header with n mobs that differ in size and content: mob k has its number in its
    // name, k % 4 slots, and slot bytes filled with k. Mob 7, for example, has three slots of 8, 9
    // and 10 bytes. An element put in the wrong place would therefore change the output.
    auto header = [](int n) {
        WriteObject h;
        AAFStored::ParseAUID("{b3b398a5-1c90-11d4-8053-080036210804}", h.classId);
        WriteProperty mobs;
        mobs.pid = 0x1901;
        mobs.form = AAFStored::kFormStrongVector;
        mobs.name = "Mobs";
        for (int k = 0; k < n; k++) {
            WriteObject m;
            m.classId = h.classId;
            AAFStored::Writer w;
            w.String("Mob " + std::to_string(k));
            m.properties.push_back(ObData(0x4402, w.out));
            WriteProperty slots;
            slots.pid = 0x4403;
            slots.form = AAFStored::kFormStrongVector;
            slots.name = "Slots";
            for (int j = 0; j < k % 4; j++) {
                WriteObject slot;
                slot.classId = h.classId;
                slot.properties.push_back(ObData(0x4801, std::vector<uint8_t>(8 + (size_t)j, (uint8_t)k)));
                slots.objects.push_back(slot);
            }
            m.properties.push_back(slots);
            mobs.objects.push_back(m);
        }
        h.properties.push_back(mobs);
        return h;
    };
    // A header with no mobs fills the place of the meta-dictionary, so the collection under test
    // is the only large one.
    const WriteObject meta = header(0);
    for (int n : {255, 700}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> bytes[2];
        for (unsigned threads : {1u, 4u}) {
            // The thread count is pinned before the root is written and stays so to the end of
            // this pass, so each of the two files is made under its own count.
            SeamPins::HardwareThreads pin(threads);
            CompoundFile::Entry root;
            std::string reason;
            ASSERT_TRUE(WriteRoot(meta, header(n), {{0x0002, 0x1901}}, root, reason)) << reason;
            // One thread fills bytes[0] and four threads fill bytes[1], since the comparison gives
            // 0 or 1.
            ASSERT_TRUE(CompoundFile::WriteMemory(root, bytes[threads == 4], reason)) << reason;
        }
        EXPECT_EQ(bytes[0], bytes[1]);
        // The header written by itself, one element after another: the
        // root's header storage holds the same tree.
        CompoundFile::Entry alone, root;
        std::string reason;
        // A named constant object, unlike the temporaries passed to WriteRoot, so that its mobs
        // can be counted after writing to show that none was taken out of it.
        const WriteObject h = header(n);
        ASSERT_TRUE(WriteObjectTo(h, alone, reason)) << reason;
        // For 700 mobs this is 702 children. Slots are not counted, as they lie inside the
        // storages of their mobs.
        ASSERT_EQ(alone.children.size(), (size_t)n + 2); // the mobs, their index, the properties
        EXPECT_EQ(h.properties[0].objects.size(), (size_t)n) << "left as it was";
        {
            // The inner block limits the pin to this one write.
            SeamPins::HardwareThreads pin(4);
            ASSERT_TRUE(WriteRoot(meta, header(n), {{0x0002, 0x1901}}, root, reason)) << reason;
        }
        const CompoundFile::Entry* inRoot = nullptr;
        for (const CompoundFile::Entry& c : root.children)
            if (c.name == ReferenceName("Header", 2))
                inRoot = &c;
        ASSERT_NE(inRoot, nullptr);
        // Compares two trees node by node. It is held in a std::function because the lambda has to
        // call itself. A failed ASSERT leaves only the current call, so the callers go on with the
        // remaining children; the path passed along tells where the difference is.
        std::function<void(const CompoundFile::Entry&, const CompoundFile::Entry&, const std::string&)> same =
            [&](const CompoundFile::Entry& a, const CompoundFile::Entry& b, const std::string& at) {
                ASSERT_EQ(a.name, b.name) << at;
                ASSERT_EQ(a.storage, b.storage) << at;
                ASSERT_EQ(std::memcmp(a.classId, b.classId, 16), 0) << at;
                ASSERT_EQ(a.data, b.data) << at;
                // Must come before the loop, which uses one index for both lists of children.
                ASSERT_EQ(a.children.size(), b.children.size()) << at;
                for (size_t i = 0; i < a.children.size(); i++)
                    same(a.children[i], b.children[i], at + "/" + a.children[i].name);
            };
        alone.name = inRoot->name; // named by the storage that holds it
        same(alone, *inRoot, "Header-2");
    }
}
