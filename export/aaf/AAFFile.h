#pragma once
// One AAF file being made: every object a generic record (its class and its
// property values), owned by the file and named by a small id. What the AAF
// SDK did behind its calls happens here: the skeleton made at creation
// (Header, Identification, ContentStorage, Dictionary), built-in definitions
// that appear on their first lookup, MobIDs and mob times, extension
// properties registered on built-in classes, and at save the required
// properties checked, the meta-dictionary derived from what is written, and
// the whole tree put through the container and the export transaction.
#include "export/aaf/AAFModel.h"
#include "export/aaf/AAFObjects.h"
#include "export/aaf/AAFStored.h"
#include "export/aaf/CompoundFile.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace AAFFile {

using ObjectId = uint32_t; // 0 names no object
inline constexpr ObjectId kNone = 0;

// Dynamic local ids start here; each is unique in its file.
inline constexpr uint16_t kFirstExtensionPid = 0x8000;
// Objects nested deeper than this are refused at save, as the reader does.
inline constexpr int kMaxDepth = AAFObjects::kMaxDepth;

// One property's value. Which member is used follows the property's type:
// data bytes (a weak reference's key too; a stream's bytes), strong
// references (one, or the elements of a vector or set in order), or the keys
// of a weak vector or set.
struct Value {
    uint16_t pid = 0;
    std::vector<uint8_t> data;
    std::vector<ObjectId> objects;
    std::vector<std::vector<uint8_t>> keys;
};

struct Object {
    int cls = -1;              // index into the file's model classes
    std::vector<Value> values; // in the order they were first set
    ObjectId owner = kNone;    // the object holding it by a strong reference
};

// The identification the caller gives when the file is made.
struct ProductInfo {
    std::string companyName = "Tarnwell";
    std::string productName = "Tarnwell";
    // The model requires a version text; the writer's caller gives none.
    std::string versionText = "1.0.0.0";
    AAFStored::ProductVersion version = {1, 0, 0, 0, 0};
    AAFStored::AUID productId; // all zero
    std::string platform = "Linux";
};

struct File {
    AAFModel::Model model;       // the built-in tables plus registered extensions
    std::vector<Object> objects; // [0] unused
    ObjectId header = kNone, content = kNone, dictionary = kNone, identification = kNone;
    uint16_t nextExtensionPid = kFirstExtensionPid;
    std::vector<std::string> extendedClasses;
    // MobIDs: one draw from the system's random source per file, then a
    // counter mixed into it, so no two mobs of a file share one even when the
    // source repeats itself.
    uint8_t mobSeed[16] = {};
    bool mobSeeded = false;
    uint64_t mobCounter = 0;
    // A failure that leaves the file unsaveable (a failed random draw);
    // Save refuses with it.
    std::string failure;
    // Each strong set's elements by key ((holder, local id) -> key -> element):
    // a file of many thousand mobs checks and finds them without a scan.
    struct KeyHash {
        size_t operator()(const std::vector<uint8_t>& key) const;
    };
    std::map<std::pair<ObjectId, uint16_t>, std::unordered_map<std::vector<uint8_t>, ObjectId, KeyHash>> setIndex;
    // Per class index, the local ids of the required collections a new
    // object of it starts with, found on its first object (only optional
    // properties are registered later).
    std::vector<std::vector<uint16_t>> newCollections;
    std::vector<uint8_t> newCollectionsKnown;
    // Per class index, the most values an earlier object of it came to, and
    // its last object: a new one is given that room at once rather than
    // growing value by value.
    std::vector<uint32_t> valuesHint;
    std::vector<ObjectId> lastOfClass;
    // Per class index, the properties the named calls found on it: a writer
    // names the same few properties of a class thousands of times, and a
    // found property keeps its local id and type (registering an extension
    // only adds names).
    struct NamedProperty {
        std::string name;
        uint16_t pid = 0;
        int type = -1; // index into the model's types
        uint16_t form = 0;
    };
    std::vector<std::vector<NamedProperty>> namedProperties;
    // A file being read keeps its large data streams where they lie in the
    // mapped file: (object, local id) -> stream of the backing
    // (export/aaf/AAFRead.h), read piece by piece on demand.
    std::shared_ptr<const void> backing;
    std::map<std::pair<ObjectId, uint16_t>, uint32_t> lazyStreams;
};

// UTC from the wall clock seam, whole seconds.
AAFStored::TimeStamp StampNow();

// The SMPTE label every MobID carries.
extern const uint8_t kMobIDLabel[12];
inline constexpr uint8_t kMobIDLength = 0x13;

// Makes the skeleton: Header (byte order, version 1.1, object model version
// 1, content, dictionary, one identification with a random generation). False
// with a reason when the random source fails.
bool Create(File& f, const ProductInfo& product, std::string& reason);

// A new object of a concrete class, required collections present and empty.
// kNone for an unknown or abstract class.
ObjectId NewObject(File& f, const std::string& className);
const Object* Get(const File& f, ObjectId id);
const AAFModel::ClassInfo* ClassOf(const File& f, ObjectId id);
bool IsA(const File& f, ObjectId id, const std::string& base);
bool IsA(const File& f, ObjectId id, const char* base);

// Property values, by the property's name on the object's class or an
// ancestor. Each refuses a property of another stored form with a reason.
bool SetData(File& f, ObjectId id, const std::string& prop, std::vector<uint8_t> bytes, std::string& reason);
// Strong references take ownership: an object already held, the header, or
// an object holding the parent are refused. A set refuses a second element
// with the same key, and an element whose key is not set yet.
bool SetStrong(File& f, ObjectId id, const std::string& prop, ObjectId child, std::string& reason);
bool AppendStrong(File& f, ObjectId id, const std::string& prop, ObjectId child, std::string& reason);
// Weak references name their target by its key (an AUID's 16 bytes for a
// definition).
bool SetWeak(File& f, ObjectId id, const std::string& prop, std::vector<uint8_t> key, std::string& reason);
bool AppendWeak(File& f, ObjectId id, const std::string& prop, std::vector<uint8_t> key, std::string& reason);
bool SetStream(File& f, ObjectId id, const std::string& prop, std::vector<uint8_t> bytes, std::string& reason);
const Value* Find(const File& f, ObjectId id, const std::string& prop);
const Value* Find(const File& f, ObjectId id, uint16_t pid);
// The key an object is held by in a set: its unique property's value (and
// that property's pid); false for a class with none or an object without it.
bool FileKey(const File& f, ObjectId id, std::vector<uint8_t>& key, uint16_t* keyPid);

// A fresh MobID: the label, length 0x13, instance zero and 16 material
// bytes. False with a reason (also kept as the file's failure) when the
// random source fails.
bool MintMobID(File& f, AAFStored::MobID& out, std::string& reason);
// A mob of a concrete mob class with its MobID, CreationTime and
// LastModified set and an empty slot list; not yet in the content.
bool NewMob(File& f, const std::string& className, ObjectId& out, std::string& reason);
// Puts a mob into the content's set; a MobID already there is refused.
bool AddMob(File& f, ObjectId mob, std::string& reason);
ObjectId FindMob(const File& f, const AAFStored::MobID& id);

// The definition with this identification in one of the dictionary's sets
// ("DataDefinitions", "OperationDefinitions", "ParameterDefinitions",
// "InterpolationDefinitions"). The built-in data definitions (sound,
// timecode) are made on their first lookup; anything else is kNone until
// added.
ObjectId LookupDefinition(File& f, const std::string& set, const AAFStored::AUID& id);
bool AddDefinition(File& f, const std::string& set, ObjectId def, std::string& reason);

// Registers an optional property on a class (built in or not): its
// definition joins the class's, with a local id from kFirstExtensionPid up,
// and the class definition is written. The same property registered again
// gives its first local id.
bool RegisterExtension(File& f, const std::string& className, const std::string& name, const AAFStored::AUID& id,
                       const AAFStored::AUID& type, uint16_t& pid, std::string& reason);

// Every required property of every object under the header present; else
// false naming the class and the property.
bool CheckRequired(const File& f, std::string& reason);

// What the meta-dictionary holds: every class of an object written and its
// ancestors, the classes with extensions, the types their properties use,
// and what those types name in turn (members, elements, referenced classes).
struct MetaContents {
    std::vector<std::string> classes; // in table order
    std::vector<std::string> types;
};
MetaContents MetaDictionaryContents(const File& f);
AAFObjects::WriteObject BuildMetaDictionary(const File& f, const MetaContents& contents,
                                            std::vector<AAFObjects::PropertyPath>& paths);

// The whole file as a container tree: stamps the header's LastModified,
// checks the required properties, writes the meta-dictionary and the
// header's tree.
bool BuildRoot(File& f, CompoundFile::Entry& root, std::string& reason);
// BuildRoot, then the container's save through the export transaction.
bool Save(File& f, const std::string& path, std::string& reason);
// The bytes BuildRoot and the container's writer give, made straight from
// the records. False on any fault, with nothing said: Save then takes the
// long way, which names it.
bool SaveBytes(File& f, std::vector<uint8_t>& out);

// Building by index: a writer making thousands of objects of a few classes
// finds each class and local id once per file, then makes its records
// without a lookup by name. The checks the named calls make (stored form,
// ownership, class of the child) are the caller's.
// A concrete class's index, -1 for an unknown, abstract or meta class.
int ClassIndex(const File& f, const std::string& className);
ObjectId NewObjectOf(File& f, int cls);
// The local id of a property of class cls (or an ancestor) stored in form
// (AAFStored::kForm...), 0 when there is none.
uint16_t PropertyPid(const File& f, int cls, const std::string& prop, uint16_t form);
// A strong set's element by its key; false, nothing changed, when the set
// holds that key already.
bool AppendToSetAt(File& f, ObjectId id, uint16_t pid, ObjectId child, std::vector<uint8_t> key);

// Building apart from the file: workers make runs of records side by side,
// each in an array of its own whose ids count from 1 ([0] unused), and the
// file takes each run whole after its own records, every id in it shifted
// (Take), so the records and their ids are the ones made in place one after
// the other. The classes are prepared first; while workers make records the
// file is only read. Records over the file's own array make them in place,
// between the ones other calls make.
bool PrepareClass(File& f, int cls);
struct Records {
    explicit Records(std::vector<Object>& into) : objects(&into) {}
    std::vector<Object>* objects; // the file's, or a run's with [0] unused
    // Per class, its last object here and the most values one came to: a
    // new one is given that room at once.
    std::vector<ObjectId> lastOfClass;
    std::vector<uint32_t> valuesHint;
};
// kNone for a class not prepared.
ObjectId NewObjectIn(const File& f, Records& r, int cls);
// The object's value of pid, added at the end when it has none yet.
Value& Slot(Records& r, ObjectId id, uint16_t pid);
void SetStrongAt(Records& r, ObjectId id, uint16_t pid, ObjectId child);
void AppendStrongAt(Records& r, ObjectId id, uint16_t pid, ObjectId child);
// Appends run's records ([1] on) to the file's; the id [1] got, kNone for
// an empty run. run is left empty.
ObjectId Take(File& f, std::vector<Object>& run);

// Frees a file's records; f is left empty.
void Release(File& f);
// Save, then Release, whatever the save's outcome; a large file's records
// are freed while its bytes are written.
bool SaveAndRelease(File& f, const std::string& path, std::string& reason);

// Value helpers.
std::vector<uint8_t> BytesU8(uint8_t v);
std::vector<uint8_t> BytesU16(uint16_t v);
std::vector<uint8_t> BytesU32(uint32_t v);
std::vector<uint8_t> BytesI32(int32_t v);
std::vector<uint8_t> BytesI64(int64_t v);
std::vector<uint8_t> BytesBool(bool v);
std::vector<uint8_t> BytesRational(AAFStored::Rational r);
std::vector<uint8_t> BytesAUID(const AAFStored::AUID& id);
std::vector<uint8_t> BytesMobID(const AAFStored::MobID& id);
std::vector<uint8_t> BytesTime(const AAFStored::TimeStamp& t);
// False when text is not valid UTF-8.
bool BytesString(const std::string& text, std::vector<uint8_t>& out);

} // namespace AAFFile
