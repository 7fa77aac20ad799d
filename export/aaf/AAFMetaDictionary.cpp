// The meta-dictionary a file carries: the definitions of what it holds,
// derived from the objects written, so a reader that trusts only the file
// finds every class, property and type it meets.
#include "export/aaf/AAFFile.h"

#include <array>
#include <cstring>
#include <set>

using AAFModel::ClassInfo;
using AAFModel::PropertyInfo;
using AAFModel::TypeInfo;
using AAFModel::TypeKind;
using AAFObjects::WriteObject;
using AAFObjects::WriteProperty;

namespace AAFFile {

// Gathers names in two stages. The object walk seeds the sets with the classes and types that
// objects and their values name, then a worklist follows each name to whatever its definition
// names in turn. The result is listed in the model's table order, so the order in which objects
// were visited has no effect on it.
MetaContents MetaDictionaryContents(const File& f)
{
    const AAFModel::Model& m = f.model;
    std::set<std::string> classes, types;
    std::vector<std::string> classWork, typeWork;
    // insert reports true only the first time a name is seen, so a name enters the worklist once.
    // That is what ends the closure when definitions refer to each other in a circle, such as a
    // class with a property whose type references that same class. Empty names are dropped here,
    // so callers may pass a missing parent or element as it is.
    auto addClass = [&](const std::string& name) {
        if (!name.empty() && classes.insert(name).second)
            classWork.push_back(name);
    };
    auto addType = [&](const std::string& name) {
        if (!name.empty() && types.insert(name).second)
            typeWork.push_back(name);
    };
    // Every object under the header (the header's tree is acyclic: ownership
    // refuses a loop).
    std::vector<ObjectId> stack;
    // A file without a header skips the walk, and its dictionary then grows from extendedClasses
    // alone.
    if (f.header != kNone)
        stack.push_back(f.header);
    // A file's hundred thousand objects are of a few dozen classes: each
    // class is entered once, and what each of its properties can name is
    // found once (1 an indirect value, 2 a type reference, 0 neither).
    std::vector<uint8_t> classSeen(m.classes.size(), 0);
    std::vector<std::vector<std::pair<uint16_t, uint8_t>>> naming(m.classes.size()); // by class: (local id, what)
    // Raw AUID bytes of the types values have named so far, compared bytewise so that a repeated
    // type costs neither a parse nor a scan of the model's types.
    std::vector<std::array<uint8_t, 16>> typesMet;
    while (!stack.empty()) {
        const ObjectId id = stack.back();
        stack.pop_back();
        const ClassInfo* c = ClassOf(f, id);
        // Without a class the values cannot be interpreted, so the object is passed over whole and
        // the objects it owns are not reached through it.
        if (!c)
            continue;
        // The index is the distance from the start of the model's class array, so ClassOf must
        // return a pointer into f.model.classes, not into a copy.
        const size_t ci = (size_t)(c - m.classes.data());
        if (!classSeen[ci]) {
            classSeen[ci] = 1;
            addClass(c->name);
        }
        for (const Value& v : f.objects[id].values) {
            for (ObjectId o : v.objects)
                stack.push_back(o);
            // Types named by values: an indirect value's own type, and a
            // parameter definition's type, must be readable from the file.
            std::vector<std::pair<uint16_t, uint8_t>>& list = naming[ci];
            // A linear search does here, since the list holds one entry for each different local
            // id met on objects of this class.
            size_t k = 0;
            while (k < list.size() && list[k].first != v.pid)
                k++;
            if (k == list.size()) {
                // FindProperty also searches the ancestors, so an inherited property resolves too.
                // The answer is kept under the object's own class, and a sibling class finds it
                // again for itself.
                const PropertyInfo* p = AAFModel::FindProperty(m, *c, v.pid);
                const TypeInfo* t = p ? AAFModel::TypeOf(m, *p) : nullptr;
                // The new entry lands at index k, which was the list's size, so list[k] below is
                // valid whether the id was known or has just been added.
                list.push_back({v.pid, (uint8_t)(t && t->kind == TypeKind::Indirect ? 1
                                                 : t && t->kind == TypeKind::WeakRef &&
                                                         t->referencedClass == "TypeDefinition"
                                                     ? 2
                                                     : 0)});
            }
            const uint8_t what = list[k].second;
            // An indirect value has one leading byte, then the 16 bytes of its type's AUID, then
            // the data: in a value of 21 bytes the type is bytes 1 to 16 and the data bytes 17 to
            // 20. Anything shorter than 17 bytes names no type. A type reference is the bare AUID,
            // so exactly 16 bytes.
            const bool indirect = what == 1 && v.data.size() >= 17;
            const bool typeRef = what == 2 && v.data.size() == 16;
            if (indirect || typeRef) {
                // Thousands of gain values name the same one or two types.
                const uint8_t* key = v.data.data() + (indirect ? 1 : 0);
                bool met = false;
                for (const std::array<uint8_t, 16>& k : typesMet)
                    if (std::memcmp(k.data(), key, 16) == 0) {
                        met = true;
                        break;
                    }
                if (!met) {
                    // The key is remembered before the lookup, so an AUID the model does not know
                    // is also searched for only once. It adds no type.
                    typesMet.emplace_back();
                    std::memcpy(typesMet.back().data(), key, 16);
                    AAFStored::Reader r(key, 16);
                    const TypeInfo* named = AAFModel::FindType(m, r.Auid());
                    if (named)
                        addType(named->name);
                }
            }
        }
    }
    // Extended classes go in even when no object of them was met.
    for (const std::string& e : f.extendedClasses)
        addClass(e);
    // Classes bring in types and types bring in classes, so draining one list can refill the
    // other. The outer loop runs until both are empty at once.
    while (!classWork.empty() || !typeWork.empty()) {
        while (!classWork.empty()) {
            const std::string name = classWork.back();
            classWork.pop_back();
            const ClassInfo* c = AAFModel::FindClass(m, name);
            if (!c)
                continue;
            // Adding the parent here pulls in the whole chain of ancestors, one step for each
            // class taken from the list. A root class passes an empty name, which addClass
            // ignores.
            addClass(c->parent);
            for (const PropertyInfo& p : c->properties)
                addType(p.type);
        }
        while (!typeWork.empty()) {
            const std::string name = typeWork.back();
            typeWork.pop_back();
            const TypeInfo* t = AAFModel::FindType(m, name);
            if (!t)
                continue;
            addType(t->element);
            for (const AAFModel::RecordMember& mb : t->members)
                addType(mb.type);
            // A class that a reference type points at is needed even if the file holds no object
            // of it, because the type's definition refers to it by AUID.
            addClass(t->referencedClass);
        }
    }
    MetaContents out;
    // Going through the model's tables rather than the sets gives table order and drops any name
    // that has no definition, which BuildMetaDictionary relies on.
    for (const ClassInfo& c : m.classes)
        if (classes.count(c.name))
            out.classes.push_back(c.name);
    for (const TypeInfo& t : m.types)
        if (types.count(t.name))
            out.types.push_back(t.name);
    return out;
}

// Returns the index of a property path in the shared table, adding the path when it is new. Weak
// references store this index as their tag. Paths are only appended, so tags given out earlier
// stay valid. With an empty table the first path gets 0, the next different one 1, and asking for
// the first again gives 0.
static uint16_t MetaTag(std::vector<AAFObjects::PropertyPath>& paths, uint16_t setPid)
{
    const AAFObjects::PropertyPath path = {AAFObjects::kPidRootMetaDictionary, setPid};
    for (size_t i = 0; i < paths.size(); i++)
        if (paths[i] == path)
            return (uint16_t)i;
    paths.push_back(path);
    return (uint16_t)(paths.size() - 1);
}

static const uint16_t kMetaPidClassDefinitions = 0x0003;
static const uint16_t kMetaPidTypeDefinitions = 0x0004;
// Each definition writes its AUID under this id, and the sets and weak references name the same id
// as their key property, so the two uses must stay equal.
static const uint16_t kMetaPidIdentification = 0x0005;

// Leaves the form at WriteProperty's default, so it serves plain values only. References and sets
// fill in their form, tag and keys themselves.
static WriteProperty MetaData(uint16_t pid, std::vector<uint8_t> value)
{
    WriteProperty p;
    p.pid = pid;
    p.value = std::move(value);
    return p;
}

static std::vector<uint8_t> MetaString(const std::string& s)
{
    std::vector<uint8_t> b;
    BytesString(s, b); // table names are ASCII
    return b;
}

// A weak reference to a type definition by name.
static WriteProperty MetaTypeRef(const AAFModel::Model& m, uint16_t pid, const std::string& type, uint16_t tag)
{
    WriteProperty p;
    p.pid = pid;
    p.form = AAFStored::kFormWeakRef;
    p.tag = tag;
    p.keyPid = kMetaPidIdentification;
    const TypeInfo* t = AAFModel::FindType(m, type);
    // A name without a type gives a default AUID rather than a failure. In a model that passes
    // Check this does not arise, since the element types passed to this function are verified
    // there.
    p.keys.push_back(BytesAUID(t ? t->id : AAFStored::AUID()));
    return p;
}

// The counterpart of MetaTypeRef for classes. The tag must be the one for the class definitions
// path: with the type tag, the key would be looked up in the wrong set.
static WriteProperty MetaClassRef(const AAFModel::Model& m, uint16_t pid, const std::string& cls, uint16_t tag)
{
    WriteProperty p;
    p.pid = pid;
    p.form = AAFStored::kFormWeakRef;
    p.tag = tag;
    p.keyPid = kMetaPidIdentification;
    const ClassInfo* c = AAFModel::FindClass(m, cls);
    p.keys.push_back(BytesAUID(c ? c->id : AAFStored::AUID()));
    return p;
}

// Starts a definition: its class, its AUID and its name, so it is called before other properties
// are added. The class comes from the built-in model, not from the file's own, and is dereferenced
// unchecked, so metaClass must be a name the built-in tables define.
static void MetaHead(WriteObject& o, const char* metaClass, const AAFStored::AUID& id, const std::string& name)
{
    o.classId = AAFModel::FindClass(AAFModel::Builtin(), metaClass)->id;
    o.properties.push_back(MetaData(kMetaPidIdentification, BytesAUID(id)));
    o.properties.push_back(MetaData(0x0006, MetaString(name)));
}

// Names stored one after another, each ending in its null.
static std::vector<uint8_t> MetaNames(const std::vector<std::string>& names)
{
    std::vector<uint8_t> out;
    for (const std::string& n : names) {
        const std::vector<uint8_t> b = MetaString(n);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Builds the definition object of one type, with the properties its kind calls for. Both tags must
// come from the path table that is written with the file. The writer w collects packed values for
// the kinds that have them.
static WriteObject MetaType(const AAFModel::Model& m, const TypeInfo& t, uint16_t typeTag, uint16_t classTag)
{
    WriteObject o;
    AAFStored::Writer w;
    switch (t.kind) {
    case TypeKind::Integer:
        MetaHead(o, "TypeDefinitionInteger", t.id, t.name);
        // The size is narrowed to one byte, which holds the 1, 2, 4 and 8 that Check admits.
        o.properties.push_back(MetaData(0x000F, BytesU8((uint8_t)t.size)));
        o.properties.push_back(MetaData(0x0010, BytesBool(t.isSigned)));
        break;
    case TypeKind::Character:
        MetaHead(o, "TypeDefinitionCharacter", t.id, t.name);
        break;
    case TypeKind::String:
        MetaHead(o, "TypeDefinitionString", t.id, t.name);
        o.properties.push_back(MetaTypeRef(m, 0x001B, t.element, typeTag));
        break;
    case TypeKind::Enumeration: {
        MetaHead(o, "TypeDefinitionEnumeration", t.id, t.name);
        o.properties.push_back(MetaTypeRef(m, 0x0014, t.element, typeTag));
        std::vector<std::string> names;
        for (const AAFModel::EnumElement& e : t.enumElements) {
            names.push_back(e.name);
            // Every value takes eight bytes whatever the size of the base integer, so three
            // elements give 24 bytes. Names and values are matched by position, so both must be
            // filled in the same loop.
            w.I64(e.value);
        }
        o.properties.push_back(MetaData(0x0015, MetaNames(names)));
        o.properties.push_back(MetaData(0x0016, w.out));
        break;
    }
    case TypeKind::ExtEnumeration: {
        MetaHead(o, "TypeDefinitionExtendibleEnumeration", t.id, t.name);
        std::vector<std::string> names;
        for (const AAFModel::ExtEnumElement& e : t.extElements) {
            names.push_back(e.name);
            // Here the values are AUIDs of 16 bytes each, again matched to the names by position.
            w.Auid(e.value);
        }
        o.properties.push_back(MetaData(0x001F, MetaNames(names)));
        o.properties.push_back(MetaData(0x0020, w.out));
        break;
    }
    case TypeKind::Record: {
        MetaHead(o, "TypeDefinitionRecord", t.id, t.name);
        WriteProperty types;
        types.pid = 0x001C;
        // A vector and not a set, because order ties each type to its member name and two members
        // may share a type. A record with two members of one type stores the same key twice.
        types.form = AAFStored::kFormWeakVector;
        types.name = "MemberTypes";
        types.tag = typeTag;
        types.keyPid = kMetaPidIdentification;
        std::vector<std::string> names;
        for (const AAFModel::RecordMember& mb : t.members) {
            const TypeInfo* mt = AAFModel::FindType(m, mb.type);
            types.keys.push_back(BytesAUID(mt ? mt->id : AAFStored::AUID()));
            names.push_back(mb.name);
        }
        o.properties.push_back(std::move(types));
        o.properties.push_back(MetaData(0x001D, MetaNames(names)));
        break;
    }
    case TypeKind::FixedArray:
        MetaHead(o, "TypeDefinitionFixedArray", t.id, t.name);
        o.properties.push_back(MetaTypeRef(m, 0x0017, t.element, typeTag));
        o.properties.push_back(MetaData(0x0018, BytesU32(t.count)));
        break;
    case TypeKind::VariableArray:
        MetaHead(o, "TypeDefinitionVariableArray", t.id, t.name);
        o.properties.push_back(MetaTypeRef(m, 0x0019, t.element, typeTag));
        break;
    case TypeKind::Set:
        MetaHead(o, "TypeDefinitionSet", t.id, t.name);
        o.properties.push_back(MetaTypeRef(m, 0x001A, t.element, typeTag));
        break;
    case TypeKind::StrongRef:
        MetaHead(o, "TypeDefinitionStrongObjectReference", t.id, t.name);
        o.properties.push_back(MetaClassRef(m, 0x0011, t.referencedClass, classTag));
        break;
    case TypeKind::WeakRef: {
        MetaHead(o, "TypeDefinitionWeakObjectReference", t.id, t.name);
        o.properties.push_back(MetaClassRef(m, 0x0012, t.referencedClass, classTag));
        // The target set as the AUIDs of the properties on its path.
        const ClassInfo* at = nullptr;
        for (size_t i = 0; i < t.targetPath.size(); i++) {
            const std::string& step = t.targetPath[i];
            // The root has no class in the model, so its two properties have fixed ids instead of
            // a lookup. A first step other than Header is taken as the meta-dictionary.
            if (i == 0) {
                w.Auid(AAFModel::Id(step == "Header" ? AAFModel::kRootHeaderProperty
                                                     : AAFModel::kRootMetaDictionaryProperty));
                at = AAFModel::FindClass(m, step);
                continue;
            }
            // Once a step fails to resolve, at stays null and this step and the later ones write
            // default AUIDs. The output thus keeps one AUID for each step: a path of three steps
            // gives 48 bytes.
            const PropertyInfo* p = at ? AAFModel::FindProperty(m, *at, step) : nullptr;
            w.Auid(p ? p->id : AAFStored::AUID());
            const TypeInfo* pt = p ? AAFModel::FindType(m, p->type) : nullptr;
            // A set holds its reference one level down, in its element type, while a single
            // reference is the property's own type. Either way the next step continues in the
            // referenced class.
            const TypeInfo* ref = pt && pt->kind == TypeKind::Set ? AAFModel::FindType(m, pt->element) : pt;
            at = ref ? AAFModel::FindClass(m, ref->referencedClass) : nullptr;
        }
        o.properties.push_back(MetaData(0x0013, w.out));
        break;
    }
    case TypeKind::Rename:
        MetaHead(o, "TypeDefinitionRename", t.id, t.name);
        o.properties.push_back(MetaTypeRef(m, 0x001E, t.element, typeTag));
        break;
    case TypeKind::Indirect:
        MetaHead(o, "TypeDefinitionIndirect", t.id, t.name);
        break;
    case TypeKind::Opaque:
        MetaHead(o, "TypeDefinitionOpaque", t.id, t.name);
        break;
    case TypeKind::Stream:
        MetaHead(o, "TypeDefinitionStream", t.id, t.name);
        break;
    }
    return o;
}

// Builds the whole dictionary object and adds the two definition paths to paths if they are not
// there yet. Names in contents must exist in f.model, since the lookups are dereferenced
// unchecked. MetaDictionaryContents returns only such names.
WriteObject BuildMetaDictionary(const File& f, const MetaContents& contents,
                                std::vector<AAFObjects::PropertyPath>& paths)
{
    const AAFModel::Model& m = f.model;
    // Both tags are taken before any definition is built, because classes refer to classes and
    // types refer to both.
    const uint16_t classTag = MetaTag(paths, kMetaPidClassDefinitions);
    const uint16_t typeTag = MetaTag(paths, kMetaPidTypeDefinitions);
    WriteObject md;
    md.classId = AAFModel::FindClass(m, "MetaDictionary")->id;

    WriteProperty classDefs;
    classDefs.pid = kMetaPidClassDefinitions;
    classDefs.form = AAFStored::kFormStrongSet;
    classDefs.name = "ClassDefinitions";
    classDefs.keyPid = kMetaPidIdentification;
    classDefs.keySize = 16;
    for (const std::string& name : contents.classes) {
        const ClassInfo* c = AAFModel::FindClass(m, name);
        WriteObject o;
        MetaHead(o, "ClassDefinition", c->id, c->name);
        // A root class names itself as its parent.
        o.properties.push_back(MetaClassRef(m, 0x0008, c->parent.empty() ? c->name : c->parent, classTag));
        // A class without properties of its own gets no Properties entry at all rather than an
        // empty set.
        if (!c->properties.empty()) {
            WriteProperty props;
            props.pid = 0x0009;
            props.form = AAFStored::kFormStrongSet;
            props.name = "Properties";
            props.keyPid = kMetaPidIdentification;
            props.keySize = 16;
            // Only the class's own properties are written. Inherited ones appear under the
            // ancestor that declares them, which the closure has also put into contents.
            for (const PropertyInfo& p : c->properties) {
                WriteObject po;
                MetaHead(po, "PropertyDefinition", p.id, p.name);
                const TypeInfo* t = AAFModel::FindType(m, p.type);
                // A property's type is stored as a plain AUID value here, not as a weak reference,
                // so it needs no tag.
                po.properties.push_back(MetaData(0x000B, BytesAUID(t ? t->id : AAFStored::AUID())));
                po.properties.push_back(MetaData(0x000C, BytesBool(p.optional)));
                po.properties.push_back(MetaData(0x000D, BytesU16(p.pid)));
                if (p.unique)
                    po.properties.push_back(MetaData(0x000E, BytesBool(true)));
                props.objects.push_back(std::move(po));
                props.keys.push_back(BytesAUID(p.id));
            }
            o.properties.push_back(std::move(props));
        }
        o.properties.push_back(MetaData(0x000A, BytesBool(c->concrete)));
        classDefs.objects.push_back(std::move(o));
        // Keys and objects are parallel lists: each object's key is pushed right after it, and
        // must equal the AUID MetaHead wrote into it.
        classDefs.keys.push_back(BytesAUID(c->id));
    }

    WriteProperty typeDefs;
    typeDefs.pid = kMetaPidTypeDefinitions;
    typeDefs.form = AAFStored::kFormStrongSet;
    typeDefs.name = "TypeDefinitions";
    typeDefs.keyPid = kMetaPidIdentification;
    typeDefs.keySize = 16;
    for (const std::string& name : contents.types) {
        const TypeInfo* t = AAFModel::FindType(m, name);
        typeDefs.objects.push_back(MetaType(m, *t, typeTag, classTag));
        typeDefs.keys.push_back(BytesAUID(t->id));
    }
    md.properties.push_back(std::move(classDefs));
    md.properties.push_back(std::move(typeDefs));
    return md;
}

} // namespace AAFFile
