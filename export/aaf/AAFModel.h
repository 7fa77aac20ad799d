#pragma once
// The AAF object model as far as the writer and a later reader go: classes
// with their properties, and the types those properties use, transcribed from
// the AAF Object Specification. A reader trusts a file by its meta-dictionary,
// so the tables are checked against themselves here and, in the tests,
// against the meta-dictionaries of real files.
#include "export/aaf/AAFStored.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace AAFModel {

enum class TypeKind : uint8_t {
    Integer,
    Character,
    String,
    Enumeration,
    ExtEnumeration,
    Record,
    FixedArray,
    VariableArray,
    Set,
    StrongRef,
    WeakRef,
    Rename,
    Indirect,
    Opaque,
    Stream,
};

struct EnumElement {
    std::string name;
    int64_t value = 0;
};
struct ExtEnumElement {
    std::string name;
    AAFStored::AUID value;
};
struct RecordMember {
    std::string name;
    std::string type;
};

struct TypeInfo {
    std::string name;
    AAFStored::AUID id;
    TypeKind kind = TypeKind::Integer;
    int size = 0;          // integers: bytes
    bool isSigned = false; // integers
    std::string element;   // enumeration base, array, set, string, rename target
    uint32_t count = 0;    // fixed arrays
    std::vector<EnumElement> enumElements;
    std::vector<ExtEnumElement> extElements;
    std::vector<RecordMember> members;
    std::string referencedClass; // strong and weak references
    // Weak references: property names from the root to the set the keys
    // live in, e.g. {"Header", "Dictionary", "DataDefinitions"}.
    std::vector<std::string> targetPath;
    // element's place in the model's types, made with the tables (-1 none):
    // lookups by name cost a hash each. Trusted only while the type there
    // still has that name.
    int elementIndex = -1;
};

struct PropertyInfo {
    std::string name;
    AAFStored::AUID id;
    uint16_t pid = 0;
    std::string type;
    bool optional = false;
    bool unique = false;    // the key of the object in a set
    bool extension = false; // registered at run time
    int typeIndex = -1;     // type's place in the model's types, as elementIndex
};

struct ClassInfo {
    std::string name;
    AAFStored::AUID id;
    std::string parent; // empty for InterchangeObject and the meta roots
    bool concrete = false;
    bool meta = false;                    // a class of the meta-dictionary's own objects
    std::vector<PropertyInfo> properties; // its own, not inherited
    int parentIndex = -1;                 // parent's place in the model's classes, as elementIndex
};

struct Model {
    std::vector<ClassInfo> classes;
    std::vector<TypeInfo> types;
    // Indexes by name, made with the tables: a save looks types and classes
    // up for every value it writes.
    std::unordered_map<std::string, size_t> classByName, typeByName;
};

// The built-in tables, parsed once.
const Model& Builtin();

const ClassInfo* FindClass(const Model& m, const std::string& name);
const ClassInfo* FindClass(const Model& m, const AAFStored::AUID& id);
ClassInfo* FindClassMutable(Model& m, const std::string& name);
const TypeInfo* FindType(const Model& m, const std::string& name);
const TypeInfo* FindType(const Model& m, const AAFStored::AUID& id);
// A property of cls or one of its ancestors, by name or local id.
const PropertyInfo* FindProperty(const Model& m, const ClassInfo& cls, const std::string& name);
const PropertyInfo* FindProperty(const Model& m, const ClassInfo& cls, uint16_t pid);
// A class's parent, a property's type, a type's element (array, set,
// string, rename or enumeration base); null when there is none.
const ClassInfo* ParentOf(const Model& m, const ClassInfo& cls);
const TypeInfo* TypeOf(const Model& m, const PropertyInfo& p);
const TypeInfo* ElementOf(const Model& m, const TypeInfo& t);
// True when cls is base or derives from it.
bool IsA(const Model& m, const ClassInfo& cls, const std::string& base);
bool IsA(const Model& m, const ClassInfo& cls, const char* base);
// The property that keys cls's objects in a set (its own or inherited).
const PropertyInfo* UniqueProperty(const Model& m, const ClassInfo& cls);
// A rename followed to the type it names.
const TypeInfo* Resolve(const Model& m, const TypeInfo* t);

// The root storage's two properties, which no class of the model holds.
inline constexpr const char* kRootHeaderProperty = "{0d010301-0102-0100-060e-2b3401010102}";
inline constexpr const char* kRootMetaDictionaryProperty = "{0d010301-0101-0100-060e-2b3401010102}";

// Every property's type defined, every parent a class, no cycle among
// parents, no two properties of one class family sharing a local id or a
// name, every reference naming a class, every record member, array element
// and rename target a type, every weak reference's target path resolving to
// a set of the referenced class. False with a reason naming the entry.
bool Check(const Model& m, std::string& reason);

// The stored form of a property of type t: data, strong or weak reference,
// their vectors and sets, or a data stream.
uint16_t StoredForm(const Model& m, const TypeInfo& t);

// Constants the writer's callers name.
inline constexpr const char* kDataDefSound = "{01030202-0200-0000-060e-2b3404010101}";
inline constexpr const char* kDataDefTimecode = "{01030201-0100-0000-060e-2b3404010101}";
inline constexpr const char* kDataDefDescriptiveMetadata = "{01030201-1000-0000-060e-2b3404010101}";
inline constexpr const char* kUsageTopLevel = "{0d010102-0101-0700-060e-2b3404010101}";
inline constexpr const char* kOperationDefMonoAudioDissolve = "{0c3bea41-fc05-11d2-8a29-0050040ef7d2}";
inline constexpr const char* kOperationDefMonoAudioGain = "{9d2ea894-0968-11d3-8a38-0050040ef7d2}";
inline constexpr const char* kParameterDefLevel = "{e4962320-2267-11d3-8a4c-0050040ef7d2}";
inline constexpr const char* kParameterDefAmplitude = "{e4962321-2267-11d3-8a4c-0050040ef7d2}";
inline constexpr const char* kInterpolationDefLinear = "{5b6c85a4-0ede-11d3-80a9-006008143e6f}";
inline constexpr const char* kTypeRational = "{03010100-0000-0000-060e-2b3401040101}";
inline constexpr const char* kTypeInt32 = "{01010700-0000-0000-060e-2b3401040101}";
inline constexpr const char* kTypeTaggedValueStrongReferenceVector = "{05060800-0000-0000-060e-2b3401040101}";
inline constexpr const char* kTypeString = "{01100200-0000-0000-060e-2b3401040101}";
// The 512-byte-sector structured storage the file kind names.
inline constexpr uint32_t kAaf512BinarySectorBytes = 512;

// The AUID of a constant above (they are all well formed).
AAFStored::AUID Id(const char* text);

} // namespace AAFModel
