#pragma once
// AAF objects as storages: strong references name child storages, collections
// list their elements in a "<name> index" stream, weak references name a key
// in a set reached through the root's "referenced properties" table. Objects
// are written from a plain tree and any file's objects read back into a flat
// graph, keeping what is not understood raw with its stored form.
#include "export/aaf/AAFStored.h"
#include "export/aaf/CompoundFile.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace AAFObjects {

// The root storage's class id and its two properties.
inline constexpr const char* kRootClass = "{b3b398a5-1c90-11d4-8053-080036210804}";
inline constexpr uint16_t kPidRootMetaDictionary = 0x0001;
inline constexpr uint16_t kPidRootHeader = 0x0002;

// Stored names, as the SDK makes them: the property's name squeezed (its
// middle dropped for one '-') to leave room for "-<pid in hex>" within 31
// units, or within 21 for a collection so its element and index names fit.
std::string ReferenceName(const std::string& propertyName, uint16_t pid);
std::string CollectionName(const std::string& propertyName, uint16_t pid);
std::string ElementName(const std::string& collectionName, uint32_t localKey); // "<name>{<hex>}"
std::string IndexName(const std::string& collectionName); // "<name> index"

// A weak reference's value: the tag (an index into the referenced-properties
// table), the key's property id and the key.
struct WeakRef {
    uint16_t tag = 0;
    uint16_t keyPid = 0;
    std::vector<uint8_t> key;
};
void EncodeWeakRef(const WeakRef& w, std::vector<uint8_t>& out);
bool DecodeWeakRef(const std::vector<uint8_t>& value, WeakRef& out, std::string& reason);

// Index streams.
struct VectorIndex {
    uint32_t firstFreeKey = 0, lastFreeKey = 0xFFFFFFFFu;
    std::vector<uint32_t> localKeys;
};
struct SetEntry {
    uint32_t localKey = 0;
    uint32_t referenceCount = 1;
    std::vector<uint8_t> key;
};
struct SetIndex {
    uint32_t firstFreeKey = 0, lastFreeKey = 0xFFFFFFFFu;
    uint16_t keyPid = 0;
    uint8_t keySize = 0;
    std::vector<SetEntry> entries;
};
struct WeakIndex {
    uint16_t tag = 0;
    uint16_t keyPid = 0;
    uint8_t keySize = 0;
    std::vector<std::vector<uint8_t>> keys;
};
void EncodeVectorIndex(const VectorIndex& v, std::vector<uint8_t>& out);
bool DecodeVectorIndex(const std::vector<uint8_t>& data, VectorIndex& out, std::string& reason);
void EncodeSetIndex(const SetIndex& s, std::vector<uint8_t>& out);
bool DecodeSetIndex(const std::vector<uint8_t>& data, SetIndex& out, std::string& reason);
void EncodeWeakIndex(const WeakIndex& w, std::vector<uint8_t>& out);
bool DecodeWeakIndex(const std::vector<uint8_t>& data, WeakIndex& out, std::string& reason);

// The root's "referenced properties" stream: each path a list of property
// ids from the root to a set weak references point into.
using PropertyPath = std::vector<uint16_t>;
void EncodeReferencedProperties(const std::vector<PropertyPath>& paths, std::vector<uint8_t>& out);
bool DecodeReferencedProperties(const std::vector<uint8_t>& data, std::vector<PropertyPath>& out,
                                std::string& reason);

// One object to write.
struct WriteObject;
struct WriteProperty {
    uint16_t pid = 0;
    uint16_t form = AAFStored::kFormData;
    std::string name; // the property's name: names child storages and streams
    std::vector<uint8_t> value; // data
    std::vector<WriteObject> objects; // strong reference (one), vector or set elements
    uint16_t keyPid = 0; // a set's key property, or a weak reference's
    uint8_t keySize = 0; // a set's key size, kept by an empty set too; 0 takes the first key's
    std::vector<std::vector<uint8_t>> keys; // a set's element keys, in element order; weak vector/set keys
    uint16_t tag = 0; // weak references: index into the referenced-properties table
    std::vector<uint8_t> stream; // data stream bytes
};
struct WriteObject {
    AAFStored::AUID classId;
    std::vector<WriteProperty> properties;
};

// Writes one object into storage (its class id, its "properties" stream and
// its children). False with a reason on a malformed property.
bool WriteObjectTo(const WriteObject& object, CompoundFile::Entry& storage, std::string& reason);
// A whole file's root: the meta-dictionary and header objects (their bytes
// moved into the tree; pass copies to keep them) and the
// referenced-properties table.
bool WriteRoot(WriteObject metaDictionary, WriteObject header, const std::vector<PropertyPath>& paths,
               CompoundFile::Entry& root, std::string& reason);

// The graph read back: objects in depth-first order, the root first.
struct ReadProperty {
    uint16_t pid = 0;
    uint16_t form = 0;
    std::vector<uint8_t> value; // as stored
    std::vector<int> objects; // strong references: object indexes in collection order
    std::vector<std::vector<uint8_t>> keys; // set keys (strong sets), weak keys (weak refs, vectors, sets)
    std::vector<int> targets; // weak references resolved, -1 when the key is missing
    uint16_t tag = 0xFFFF; // weak references: the referenced-properties entry
    std::string streamName; // data stream
    std::vector<uint8_t> stream;
};
struct ReadObject {
    std::string path; // "/" for the root, "/Header-2/Mobs-1901{0}" ...
    AAFStored::AUID classId;
    std::vector<ReadProperty> properties;
};
struct Graph {
    std::vector<ReadObject> objects;
    std::vector<PropertyPath> referencedPaths;
    std::vector<std::string> notes; // what was kept rather than refused
};

inline constexpr int kMaxDepth = 256;

// Reads every object under root. Sizes are checked against their streams,
// counts against the index streams' sizes, a storage named twice or absent is
// refused, the depth is bounded; a set holding a key twice keeps the first and
// notes it; a weak key that names nothing resolves to -1 and is noted.
bool ReadGraph(const CompoundFile::Entry& root, Graph& out, std::string& reason);

// One line per object: its path, class AUID and each property as
// "<pid hex>:<form hex>=<value>"; data as hex, strong references as the
// children's paths, weak references as the keys they name, data streams as
// their length and FNV-1a hash.
std::string Listing(const Graph& graph);

} // namespace AAFObjects
