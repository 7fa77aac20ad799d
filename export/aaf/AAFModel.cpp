/*
 * Parses the static class, property and type tables into one in-memory model, answers lookups on
 * it and verifies that it is consistent. Builtin does the parsing once and hands out the same
 * const model to its callers. Lookups by name try a stored index, confirm it by comparing the
 * name, and otherwise scan, so a model changed after parsing still gives right answers. Questions
 * about properties and kinship climb from a class through its ancestors. Check goes over a whole
 * model and stops at the first inconsistency, which it describes in words.
 */
#include "export/aaf/AAFModel.h"

#include "export/aaf/AAFModelTables.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace AAFModel {

AAFStored::AUID Id(const char* text)
{
    AAFStored::AUID id;
    AAFStored::ParseAUID(text, id);
    return id;
}

// An empty string gives no parts. Empty parts in the middle are kept but a trailing separator adds
// none: with a comma, "a,,b" gives three parts, the second empty, and "a,b," gives two.
static std::vector<std::string> ModelSplit(const std::string& s, char sep)
{
    std::vector<std::string> out;
    if (s.empty())
        return out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep))
        out.push_back(cur);
    return out;
}

// The order matters: classes come first because property rows are attached to them by name, the
// name maps follow once both lists are complete, and the cached indices come last because they are
// read from those maps.
static Model ModelParse()
{
    Model m;
    m.classes.reserve((size_t)kClassRowCount);
    for (int i = 0; i < kClassRowCount; i++) {
        const ClassRow& r = kClassRows[i];
        ClassInfo c;
        c.name = r.name;
        c.id = Id(r.id);
        c.parent = r.parent;
        c.concrete = r.concrete;
        c.meta = r.meta;
        m.classes.push_back(std::move(c));
    }
    for (int i = 0; i < kPropertyRowCount; i++) {
        const PropertyRow& r = kPropertyRows[i];
        PropertyInfo p;
        p.name = r.name;
        p.id = Id(r.id);
        p.pid = r.pid;
        p.type = r.type;
        p.optional = r.optional;
        p.unique = r.unique;
        // Each row names its class, so the property is copied to the class of that name. A class
        // keeps its properties in the order of the rows.
        for (ClassInfo& c : m.classes)
            if (c.name == r.cls)
                c.properties.push_back(p);
    }
    for (int i = 0; i < kTypeRowCount; i++) {
        const TypeRow& r = kTypeRows[i];
        TypeInfo t;
        t.name = r.name;
        t.id = Id(r.id);
        t.kind = r.kind;
        // What the columns a, b and n hold depends on the kind: n is a byte size for an integer
        // but an element count for a fixed array, and a is an element type for some kinds and a
        // class for references.
        switch (r.kind) {
        case TypeKind::Integer:
            t.size = r.n;
            t.isSigned = r.a[0] == 's';
            break;
        case TypeKind::Enumeration:
            t.element = r.a;
            // The list has the form name=value, so "A=0,B=1" gives A with 0 and B with 1. The part
            // after the sign must be a number, because std::stoll throws otherwise.
            for (const std::string& e : ModelSplit(r.b, ',')) {
                const size_t eq = e.find('=');
                t.enumElements.push_back({e.substr(0, eq), std::stoll(e.substr(eq + 1))});
            }
            break;
        case TypeKind::ExtEnumeration:
            // The same form as above, but the values are AUID texts, and no base type is recorded.
            for (const std::string& e : ModelSplit(r.b, ',')) {
                const size_t eq = e.find('=');
                t.extElements.push_back({e.substr(0, eq), Id(e.substr(eq + 1).c_str())});
            }
            break;
        case TypeKind::Record:
            // Members have the form name:type and keep the order of the row, which is the order of
            // the record's fields.
            for (const std::string& e : ModelSplit(r.b, ',')) {
                const size_t colon = e.find(':');
                t.members.push_back({e.substr(0, colon), e.substr(colon + 1)});
            }
            break;
        case TypeKind::FixedArray:
            t.element = r.a;
            t.count = (uint32_t)r.n;
            break;
        case TypeKind::VariableArray:
        case TypeKind::Set:
        case TypeKind::String:
        case TypeKind::Rename:
            t.element = r.a;
            break;
        case TypeKind::StrongRef:
            t.referencedClass = r.a;
            break;
        case TypeKind::WeakRef:
            t.referencedClass = r.a;
            // A path such as "Header/X/Y" becomes three steps, the first naming a property of the
            // root and each later one a property of the class reached so far.
            t.targetPath = ModelSplit(r.b, '/');
            break;
        // Other kinds, such as Character or Indirect, are complete with their name, AUID and kind.
        default:
            break;
        }
        m.types.push_back(std::move(t));
    }
    // emplace keeps the first entry when a name occurs twice, which agrees with the scans in
    // FindClass and FindType. Positions are stored instead of pointers, so they also hold in a
    // copy of the model.
    for (size_t i = 0; i < m.classes.size(); i++)
        m.classByName.emplace(m.classes[i].name, i);
    for (size_t i = 0; i < m.types.size(); i++)
        m.typeByName.emplace(m.types[i].name, i);
    const auto typeIndex = [&](const std::string& name) {
        auto it = m.typeByName.find(name);
        return it == m.typeByName.end() ? -1 : (int)it->second;
    };
    // Caches where the parent and the property types sit. A root class and an unknown parent both
    // get -1, and ParentOf tells them apart by the parent's name.
    for (ClassInfo& c : m.classes) {
        auto it = m.classByName.find(c.parent);
        c.parentIndex = c.parent.empty() || it == m.classByName.end() ? -1 : (int)it->second;
        for (PropertyInfo& p : c.properties)
            p.typeIndex = typeIndex(p.type);
    }
    for (TypeInfo& t : m.types)
        t.elementIndex = t.element.empty() ? -1 : typeIndex(t.element);
    return m;
}

// The model is built on the first call, and C++ guarantees that threads calling at the same moment
// wait for that one construction. The reference stays valid for the rest of the run.
const Model& Builtin()
{
    static const Model s_model = ModelParse();
    return s_model;
}

// The map is only a hint: its position must lie inside the list and the class there must bear the
// name. A stale entry after an edit therefore leads to the scan, not to a wrong class.
const ClassInfo* FindClass(const Model& m, const std::string& name)
{
    auto it = m.classByName.find(name);
    if (it != m.classByName.end() && it->second < m.classes.size() && m.classes[it->second].name == name)
        return &m.classes[it->second];
    // Finds classes added after the maps were built. An unknown name pays for a full scan before
    // null is returned.
    for (const ClassInfo& c : m.classes)
        if (c.name == name)
            return &c;
    return nullptr;
}

// Always scans, without the name map. Renaming the class through the pointer is tolerated by
// FindClass, which compares names, but adding a class to the model may move the list and leave the
// pointer dangling.
ClassInfo* FindClassMutable(Model& m, const std::string& name)
{
    for (ClassInfo& c : m.classes)
        if (c.name == name)
            return &c;
    return nullptr;
}

// AUIDs have no map, so this is a linear scan that returns the first match.
const ClassInfo* FindClass(const Model& m, const AAFStored::AUID& id)
{
    for (const ClassInfo& c : m.classes)
        if (c.id == id)
            return &c;
    return nullptr;
}

// Works as FindClass does: a mapped position counts only if the type there still has the name, and
// otherwise the list is scanned.
const TypeInfo* FindType(const Model& m, const std::string& name)
{
    auto it = m.typeByName.find(name);
    if (it != m.typeByName.end() && it->second < m.types.size() && m.types[it->second].name == name)
        return &m.types[it->second];
    for (const TypeInfo& t : m.types)
        if (t.name == name)
            return &t;
    return nullptr;
}

// Scans all types on each call, which is why the meta-dictionary walk remembers the AUIDs it has
// already looked up.
const TypeInfo* FindType(const Model& m, const AAFStored::AUID& id)
{
    for (const TypeInfo& t : m.types)
        if (t.id == id)
            return &t;
    return nullptr;
}

// Null means either a root class or a parent that is not defined. The cached position is used only
// while the class there still has the parent's name, so moving classes around costs speed but not
// correctness.
const ClassInfo* ParentOf(const Model& m, const ClassInfo& cls)
{
    if (cls.parent.empty())
        return nullptr;
    const int i = cls.parentIndex;
    if (i >= 0 && (size_t)i < m.classes.size() && m.classes[(size_t)i].name == cls.parent)
        return &m.classes[(size_t)i];
    return FindClass(m, cls.parent);
}

// Follows the cached position if the name there still matches, else searches by name. Null means
// the property names a type the model does not define.
const TypeInfo* TypeOf(const Model& m, const PropertyInfo& p)
{
    const int i = p.typeIndex;
    if (i >= 0 && (size_t)i < m.types.size() && m.types[(size_t)i].name == p.type)
        return &m.types[(size_t)i];
    return FindType(m, p.type);
}

// Same scheme as TypeOf. A type without an element has position -1 and an empty element name, so
// the search finds nothing unless a type has an empty name.
const TypeInfo* ElementOf(const Model& m, const TypeInfo& t)
{
    const int i = t.elementIndex;
    if (i >= 0 && (size_t)i < m.types.size() && m.types[(size_t)i].name == t.element)
        return &m.types[(size_t)i];
    return FindType(m, t.element);
}

// Ancestors are walked a bounded number of steps: a table with a cycle among
// parents ends the walk instead of hanging (Check reports the cycle).
static const int kMaxClassDepth = 64;

// The class itself is searched first, then its parent and so on, so the nearest property of that
// name wins. In a model that passes Check there is at most one, since names may not repeat along a
// chain.
const PropertyInfo* FindProperty(const Model& m, const ClassInfo& cls, const std::string& name)
{
    const ClassInfo* c = &cls;
    for (int d = 0; c && d < kMaxClassDepth; d++) {
        for (const PropertyInfo& p : c->properties)
            if (p.name == name)
                return &p;
        c = ParentOf(m, *c);
    }
    return nullptr;
}

// Local ids are unique only along one chain of ancestors, so the same id can mean different
// properties in unrelated classes. The lookup therefore has to start from the object's own class.
const PropertyInfo* FindProperty(const Model& m, const ClassInfo& cls, uint16_t pid)
{
    const ClassInfo* c = &cls;
    for (int d = 0; c && d < kMaxClassDepth; d++) {
        for (const PropertyInfo& p : c->properties)
            if (p.pid == pid)
                return &p;
        c = ParentOf(m, *c);
    }
    return nullptr;
}

// A class counts as its own base, so the answer is true for equal names. A base that does not
// exist simply gives false.
bool IsA(const Model& m, const ClassInfo& cls, const std::string& base)
{
    const ClassInfo* c = &cls;
    for (int d = 0; c && d < kMaxClassDepth; d++) {
        if (c->name == base)
            return true;
        c = ParentOf(m, *c);
    }
    return false;
}

// The same walk for a literal base name, which spares building a std::string on each call.
bool IsA(const Model& m, const ClassInfo& cls, const char* base)
{
    const ClassInfo* c = &cls;
    for (int d = 0; c && d < kMaxClassDepth; d++) {
        if (std::strcmp(c->name.c_str(), base) == 0)
            return true;
        c = ParentOf(m, *c);
    }
    return false;
}

// The property whose value serves as key when objects of the class are held in a set. It may be
// inherited. Null means the class cannot be an element of a keyed set.
const PropertyInfo* UniqueProperty(const Model& m, const ClassInfo& cls)
{
    const ClassInfo* c = &cls;
    for (int d = 0; c && d < kMaxClassDepth; d++) {
        for (const PropertyInfo& p : c->properties)
            if (p.unique)
                return &p;
        c = ParentOf(m, *c);
    }
    return nullptr;
}

// Follows renames to the type behind them: if A renames B and B renames an integer, two steps give
// the integer. Null in gives null out, as does a rename of an undefined type. Renames that form a
// circle end after 64 steps, still on a Rename.
const TypeInfo* Resolve(const Model& m, const TypeInfo* t)
{
    for (int d = 0; t && t->kind == TypeKind::Rename && d < kMaxClassDepth; d++)
        t = ElementOf(m, *t);
    return t;
}

// Chooses the form in which a property of this type is stored. Arrays and sets depend on their
// element: a set of strong references is a strong set, a variable array of them a strong vector,
// and a variable array of integers plain data. Renames are not followed here and give plain data.
uint16_t StoredForm(const Model& m, const TypeInfo& t)
{
    switch (t.kind) {
    case TypeKind::StrongRef:
        return AAFStored::kFormStrongRef;
    case TypeKind::WeakRef:
        return AAFStored::kFormWeakRef;
    case TypeKind::Stream:
        return AAFStored::kFormDataStream;
    case TypeKind::VariableArray:
    case TypeKind::Set: {
        const TypeInfo* e = ElementOf(m, t);
        const bool set = t.kind == TypeKind::Set;
        if (e && e->kind == TypeKind::StrongRef)
            return set ? AAFStored::kFormStrongSet : AAFStored::kFormStrongVector;
        if (e && e->kind == TypeKind::WeakRef)
            return set ? AAFStored::kFormWeakSet : AAFStored::kFormWeakVector;
        return AAFStored::kFormData;
    }
    default:
        return AAFStored::kFormData;
    }
}

// The class a root storage property holds: the root is no class of the model.
static const ClassInfo* ModelRootClass(const Model& m, const std::string& name)
{
    // Any other name gives null, which Check reports as a target path that does not end at a keyed
    // set.
    if (name == "Header" || name == "MetaDictionary")
        return FindClass(m, name);
    return nullptr;
}

// Names and AUIDs are checked for duplicates first, so that the later lookups by name have a
// single answer. The function returns at the first problem and writes reason only then, so on
// success reason keeps what the caller had in it.
bool Check(const Model& m, std::string& reason)
{
    std::set<std::string> classNames, typeNames;
    // One set serves classes, types and properties together, so an AUID may not be shared even
    // between a class and a property.
    std::set<AAFStored::AUID> ids;
    for (const ClassInfo& c : m.classes) {
        if (!classNames.insert(c.name).second) {
            reason = "class " + c.name + " defined twice";
            return false;
        }
        if (!ids.insert(c.id).second) {
            reason = "class " + c.name + ": its AUID is used twice";
            return false;
        }
    }
    for (const TypeInfo& t : m.types) {
        if (!typeNames.insert(t.name).second) {
            reason = "type " + t.name + " defined twice";
            return false;
        }
        if (!ids.insert(t.id).second) {
            reason = "type " + t.name + ": its AUID is used twice";
            return false;
        }
    }
    for (const ClassInfo& c : m.classes)
        for (const PropertyInfo& pr : c.properties)
            if (!ids.insert(pr.id).second) {
                reason = "class " + c.name + " property " + pr.name + ": its AUID is used twice";
                return false;
            }
    for (const ClassInfo& c : m.classes) {
        // Parents: a class, and no cycle.
        const ClassInfo* p = &c;
        // Holds the classes passed on the way up from c. With A under B and B under A, the walk
        // inserts A and B, then meets A again and reports the cycle.
        std::set<std::string> seen;
        while (p && !p->parent.empty()) {
            if (!seen.insert(p->name).second) {
                reason = "class " + c.name + ": a cycle among its parents";
                return false;
            }
            // A missing parent is reported under p, the class that names it, which may be an
            // ancestor of the class being checked.
            const ClassInfo* next = FindClass(m, p->parent);
            if (!next) {
                reason = "class " + p->name + ": parent " + p->parent + " is not a class";
                return false;
            }
            p = next;
        }
        // Local ids and names unique across the class and its ancestors;
        // a class's own properties need a defined type.
        std::map<uint16_t, std::string> pids;
        std::set<std::string> names;
        int depth = 0;
        // The cycle test above has already passed for this class, so the depth limit only cuts off
        // chains longer than the lookups would climb.
        for (const ClassInfo* a = &c; a && depth < kMaxClassDepth;
             a = a->parent.empty() ? nullptr : FindClass(m, a->parent), depth++) {
            for (const PropertyInfo& pr : a->properties) {
                // The walk starts at the class itself, so the property already in the map is the
                // nearer one. This also catches a class that reuses a local id of an ancestor.
                auto it = pids.find(pr.pid);
                if (it != pids.end()) {
                    char t[8];
                    std::snprintf(t, sizeof(t), "%04x", pr.pid);
                    reason = "class " + c.name + ": local id " + t + " held by " + it->second + " and " + pr.name;
                    return false;
                }
                pids[pr.pid] = pr.name;
                if (!names.insert(pr.name).second) {
                    reason = "class " + c.name + ": two properties named " + pr.name;
                    return false;
                }
                // Ancestors are left out because each has its own turn as c, and the problem is
                // then reported under the class that declares the property.
                if (a == &c && !FindType(m, pr.type)) {
                    reason = "class " + c.name + " property " + pr.name + ": type " + pr.type + " is not defined";
                    return false;
                }
            }
        }
    }
    for (const TypeInfo& t : m.types) {
        const std::string what = "type " + t.name + ": ";
        // Writes the reason itself, so callers only return false. An empty name is worded as
        // naming no type.
        auto needType = [&](const std::string& name) {
            if (FindType(m, name))
                return true;
            reason = what + "names " + (name.empty() ? std::string("no type") : name + ", which is not defined");
            return false;
        };
        switch (t.kind) {
        case TypeKind::Integer:
            if (t.size != 1 && t.size != 2 && t.size != 4 && t.size != 8) {
                reason = what + "an integer of " + std::to_string(t.size) + " bytes";
                return false;
            }
            break;
        case TypeKind::Enumeration: {
            if (!needType(t.element))
                return false;
            const TypeInfo* base = FindType(m, t.element);
            // base is not null here, since needType has just found it. The base must itself be an
            // integer type: a rename of one is refused.
            if (base->kind != TypeKind::Integer || t.enumElements.empty()) {
                reason = what + "an enumeration needs an integer base and elements";
                return false;
            }
            break;
        }
        case TypeKind::Record:
            if (t.members.empty()) {
                reason = what + "a record without members";
                return false;
            }
            for (const RecordMember& mb : t.members)
                if (!needType(mb.type))
                    return false;
            break;
        case TypeKind::FixedArray:
            if (t.count == 0) {
                reason = what + "a fixed array of no elements";
                return false;
            }
            if (!needType(t.element))
                return false;
            break;
        case TypeKind::VariableArray:
        case TypeKind::Set:
        case TypeKind::String:
        case TypeKind::Rename:
            if (!needType(t.element))
                return false;
            break;
        case TypeKind::StrongRef:
        case TypeKind::WeakRef: {
            const ClassInfo* rc = FindClass(m, t.referencedClass);
            if (!rc) {
                reason = what + "references " + t.referencedClass + ", which is not a class";
                return false;
            }
            if (t.kind == TypeKind::WeakRef) {
                // The path walks strong references from the root and ends at
                // a strong set whose elements are the referenced class, keyed.
                if (t.targetPath.size() < 2) {
                    // One step names only a property of the root, which is a single object, so at
                    // least one more is needed to arrive at a set.
                    reason = what + "a weak reference without a target path";
                    return false;
                }
                const ClassInfo* at = ModelRootClass(m, t.targetPath[0]);
                for (size_t i = 1; i < t.targetPath.size() && at; i++) {
                    const PropertyInfo* pr = FindProperty(m, *at, t.targetPath[i]);
                    const TypeInfo* pt = pr ? FindType(m, pr->type) : nullptr;
                    if (!pt) {
                        at = nullptr;
                        break;
                    }
                    const bool last = i + 1 == t.targetPath.size();
                    const TypeInfo* ref = pt->kind == TypeKind::Set ? FindType(m, pt->element) : pt;
                    // The last step must be a set and the earlier ones must not be. A set in the
                    // middle gives false against true and a single reference at the end true
                    // against false, and both are refused. Either way the reference must be a
                    // strong one, because only ownership leads down from the root.
                    if (!ref || ref->kind != TypeKind::StrongRef || (last != (pt->kind == TypeKind::Set))) {
                        at = nullptr;
                        break;
                    }
                    at = FindClass(m, ref->referencedClass);
                    // The set may be declared for a base of the referenced class, so kinship is
                    // enough and equality is not required. The referenced class also needs a key,
                    // since a weak reference finds its target by that key.
                    if (last && (!at || !IsA(m, *rc, at->name) || !UniqueProperty(m, *rc)))
                        at = nullptr;
                }
                // Every way the path can fail leaves at null, so one message covers an unknown
                // root, a missing property, a wrong kind of step and a target without a key.
                if (!at) {
                    reason = what + "its target path does not end at a keyed set of " + t.referencedClass;
                    return false;
                }
            }
            break;
        }
        default:
            break;
        }
    }
    // Element types of reference collections must be references.
    for (const TypeInfo& t : m.types) {
        if (t.kind != TypeKind::Set)
            continue;
        // Only sets of references are examined. Their objects are told apart by key, so the
        // referenced class must have or inherit a unique property. Sets of plain values pass, and
        // arrays were skipped above because they go by position.
        const TypeInfo* e = FindType(m, t.element);
        if (e && (e->kind == TypeKind::StrongRef || e->kind == TypeKind::WeakRef)) {
            const ClassInfo* rc = FindClass(m, e->referencedClass);
            if (!rc || !UniqueProperty(m, *rc)) {
                reason = "type " + t.name + ": a set of " + e->referencedClass + ", which has no key";
                return false;
            }
        }
    }
    return true;
}

} // namespace AAFModel
