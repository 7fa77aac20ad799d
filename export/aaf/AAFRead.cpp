#include "export/aaf/AAFRead.h"

#include "export/aaf/AAFModel.h"

#include <map>
#include <set>

namespace AAFRead {

const AAFStored::AUID kDataDefSound = AAFModel::Id(AAFModel::kDataDefSound);
const AAFStored::AUID kDataDefLegacySound = AAFModel::Id("{78e1ebe1-6cef-11d2-807d-006008143e6f}");
const AAFStored::AUID kOperationDefAudioChannelCombiner = AAFModel::Id("{6b46dd7a-132d-4856-ab21-8b751d8462ec}");

} // namespace AAFRead

namespace {

// Local ids of the meta-dictionary's own properties: fixed by the format, so
// they are read before any class is known.
const uint16_t kRdPidClassDefinitions = 0x0003;
const uint16_t kRdPidIdentification = 0x0005;
const uint16_t kRdPidName = 0x0006;
const uint16_t kRdPidParentClass = 0x0008;
const uint16_t kRdPidProperties = 0x0009;
const uint16_t kRdPidType = 0x000B;
const uint16_t kRdPidLocalId = 0x000D;

struct RdPropDef {
    AAFStored::AUID id, type;
    std::string name;
    uint16_t pid = 0;
};
struct RdClassDef {
    AAFStored::AUID parent;
    bool hasParent = false;
    std::vector<RdPropDef> props;
};

const AAFObjects::ReadProperty* RdProp(const AAFObjects::Graph& g, int obj, uint16_t pid)
{
    if (obj < 0 || (size_t)obj >= g.objects.size())
        return nullptr;
    for (const AAFObjects::ReadProperty& p : g.objects[(size_t)obj].properties)
        if (p.pid == pid)
            return &p;
    return nullptr;
}

int RdChild(const AAFObjects::Graph& g, int obj, uint16_t pid)
{
    const AAFObjects::ReadProperty* p = RdProp(g, obj, pid);
    if (!p || p->form != AAFStored::kFormStrongRef || p->objects.size() != 1)
        return -1;
    return p->objects[0];
}

bool RdAuid(const std::vector<uint8_t>& b, AAFStored::AUID& out)
{
    if (b.size() != 16)
        return false;
    AAFStored::Reader r(b);
    out = r.Auid();
    return !r.failed;
}

// A stored name; tolerant of a missing terminator, as some writers leave it.
std::string RdName(const AAFObjects::ReadProperty* p)
{
    if (!p)
        return "";
    std::vector<uint8_t> b = p->value;
    if (b.size() % 2)
        b.pop_back();
    if (b.size() < 2 || b[b.size() - 1] != 0 || b[b.size() - 2] != 0)
        b.push_back(0), b.push_back(0);
    AAFStored::Reader r(b);
    return r.String();
}

// The file's meta-dictionary: class definitions by their AUID.
std::map<AAFStored::AUID, RdClassDef> RdMetaClasses(const AAFObjects::Graph& g)
{
    std::map<AAFStored::AUID, RdClassDef> out;
    const int meta = RdChild(g, 0, AAFObjects::kPidRootMetaDictionary);
    const AAFObjects::ReadProperty* classes = RdProp(g, meta, kRdPidClassDefinitions);
    if (!classes)
        return out;
    for (int c : classes->objects) {
        const AAFObjects::ReadProperty* idp = RdProp(g, c, kRdPidIdentification);
        AAFStored::AUID id;
        if (!idp || !RdAuid(idp->value, id))
            continue;
        RdClassDef def;
        const AAFObjects::ReadProperty* parent = RdProp(g, c, kRdPidParentClass);
        if (parent && parent->form == AAFStored::kFormWeakRef && parent->keys.size() == 1)
            def.hasParent = RdAuid(parent->keys[0], def.parent);
        if (const AAFObjects::ReadProperty* props = RdProp(g, c, kRdPidProperties)) {
            for (int p : props->objects) {
                RdPropDef pd;
                const AAFObjects::ReadProperty* pid = RdProp(g, p, kRdPidLocalId);
                const AAFObjects::ReadProperty* pidp = RdProp(g, p, kRdPidIdentification);
                const AAFObjects::ReadProperty* type = RdProp(g, p, kRdPidType);
                if (!pid || pid->value.size() != 2 || !pidp || !RdAuid(pidp->value, pd.id))
                    continue;
                pd.pid = (uint16_t)(pid->value[0] | pid->value[1] << 8);
                if (type)
                    RdAuid(type->value, pd.type);
                pd.name = RdName(RdProp(g, p, kRdPidName));
                def.props.push_back(std::move(pd));
            }
        }
        out.emplace(id, std::move(def)); // a class defined twice keeps the first
    }
    return out;
}

int RdClassIndex(const AAFModel::Model& m, const AAFStored::AUID& id)
{
    for (size_t i = 0; i < m.classes.size(); i++)
        if (m.classes[i].id == id)
            return (int)i;
    return -1;
}

// The nearest class of the tables on id's line of parents; -1 when none. The
// walk takes at most one step per class the file defines, so a parent loop
// ends.
int RdKnownAncestor(const AAFModel::Model& m, const std::map<AAFStored::AUID, RdClassDef>& meta,
                    const AAFStored::AUID& id)
{
    AAFStored::AUID at = id;
    for (size_t step = 0; step <= meta.size(); step++) {
        const int known = RdClassIndex(m, at);
        if (known >= 0)
            return known;
        auto it = meta.find(at);
        if (it == meta.end() || !it->second.hasParent || it->second.parent == at)
            return -1;
        at = it->second.parent;
    }
    return -1;
}

const AAFModel::PropertyInfo* RdBuiltinProperty(const AAFModel::Model& m, const AAFStored::AUID& id)
{
    for (const AAFModel::ClassInfo& c : m.classes)
        for (const AAFModel::PropertyInfo& p : c.properties)
            if (p.id == id)
                return &p;
    return nullptr;
}

} // namespace

namespace AAFRead {

bool FromGraph(AAFObjects::Graph& g, AAFFile::File& out, std::vector<std::string>& notes, std::string& reason)
{
    out = AAFFile::File();
    out.model = AAFModel::Builtin();
    notes = g.notes;
    if (g.objects.empty()) {
        reason = "the file holds no objects";
        return false;
    }
    const std::map<AAFStored::AUID, RdClassDef> meta = RdMetaClasses(g);
    AAFModel::Model& m = out.model;
    const int interchange = RdClassIndex(m, AAFModel::FindClass(m, "InterchangeObject")->id);

    // Classes: the tables' own, else the nearest known ancestor.
    std::map<AAFStored::AUID, int> classOf;
    for (const auto& [id, def] : meta) {
        const int known = RdKnownAncestor(m, meta, id);
        classOf[id] = known;
        if (known >= 0 && m.classes[(size_t)known].id != id)
            notes.push_back("class " + AAFStored::AUIDText(id) + " read as " + m.classes[(size_t)known].name);
    }
    // Dynamic properties: a standard property under another local id reads
    // under its standard one; a property of the file's own joins the class
    // it is seen as, under the file's name for it.
    std::map<uint16_t, uint16_t> pidMap;
    std::set<uint16_t> named;
    for (const auto& [id, def] : meta) {
        const int known = classOf[id];
        for (const RdPropDef& pd : def.props) {
            if (pd.pid < AAFFile::kFirstExtensionPid || named.count(pd.pid))
                continue;
            if (const AAFModel::PropertyInfo* builtin = RdBuiltinProperty(m, pd.id)) {
                pidMap[pd.pid] = builtin->pid;
                continue;
            }
            if (known < 0 || pd.name.empty())
                continue;
            AAFModel::ClassInfo& c = m.classes[(size_t)known];
            if (AAFModel::FindProperty(m, c, pd.name) || AAFModel::FindProperty(m, c, pd.pid))
                continue; // a name that would hide a standard property stays unnamed
            AAFModel::PropertyInfo p;
            p.name = pd.name;
            p.id = pd.id;
            p.pid = pd.pid;
            const AAFModel::TypeInfo* t = AAFModel::FindType(m, pd.type);
            p.type = t ? t->name : "";
            p.optional = true;
            p.extension = true;
            c.properties.push_back(std::move(p));
            named.insert(pd.pid);
        }
    }

    // Objects: graph index i is object id i (the root, 0, is no object).
    out.objects.resize(g.objects.size());
    for (size_t i = 1; i < g.objects.size(); i++) {
        AAFObjects::ReadObject& ro = g.objects[i];
        AAFFile::Object& o = out.objects[i];
        int cls = RdClassIndex(m, ro.classId);
        if (cls < 0) {
            auto it = classOf.find(ro.classId);
            cls = it != classOf.end() ? it->second : -1;
        }
        if (cls < 0) {
            notes.push_back(ro.path + ": class " + AAFStored::AUIDText(ro.classId) + " unknown, read as an object");
            cls = interchange;
        }
        o.cls = cls;
        o.values.reserve(ro.properties.size());
        for (AAFObjects::ReadProperty& rp : ro.properties) {
            AAFFile::Value v;
            auto mapped = pidMap.find(rp.pid);
            v.pid = mapped != pidMap.end() ? mapped->second : rp.pid;
            switch (rp.form) {
            case AAFStored::kFormStrongRef:
            case AAFStored::kFormStrongVector:
                v.objects.assign(rp.objects.begin(), rp.objects.end());
                break;
            case AAFStored::kFormStrongSet: {
                v.objects.assign(rp.objects.begin(), rp.objects.end());
                auto& index = out.setIndex[{(AAFFile::ObjectId)i, v.pid}];
                for (size_t k = 0; k < rp.keys.size() && k < rp.objects.size(); k++)
                    index.emplace(rp.keys[k], (AAFFile::ObjectId)rp.objects[k]);
                break;
            }
            case AAFStored::kFormWeakRef:
                if (!rp.keys.empty())
                    v.data = std::move(rp.keys[0]);
                break;
            case AAFStored::kFormWeakVector:
            case AAFStored::kFormWeakSet:
                v.keys = std::move(rp.keys);
                break;
            case AAFStored::kFormDataStream:
                v.data = std::move(rp.stream);
                break;
            default:
                v.data = std::move(rp.value);
                break;
            }
            for (AAFFile::ObjectId child : v.objects)
                if (child > 0 && child < out.objects.size())
                    out.objects[child].owner = (AAFFile::ObjectId)i;
            // A property stored twice (refused below us) or mapped onto one
            // already present keeps the first.
            bool dup = false;
            for (const AAFFile::Value& have : o.values)
                dup = dup || have.pid == v.pid;
            if (!dup)
                o.values.push_back(std::move(v));
        }
        ro.properties.clear();
    }

    auto strong = [&](AAFFile::ObjectId holder, uint16_t pid, const char* cls) -> AAFFile::ObjectId {
        const AAFFile::Value* v = AAFFile::Find(out, holder, pid);
        if (!v || v->objects.size() != 1 || !AAFFile::IsA(out, v->objects[0], cls))
            return AAFFile::kNone;
        return v->objects[0];
    };
    const int header = RdChild(g, 0, AAFObjects::kPidRootHeader);
    if (header <= 0 || !AAFFile::IsA(out, (AAFFile::ObjectId)header, "Header")) {
        reason = "the file has no AAF header";
        return false;
    }
    out.header = (AAFFile::ObjectId)header;
    out.content = strong(out.header, 0x3B03, "ContentStorage");
    out.dictionary = strong(out.header, 0x3B04, "Dictionary");
    if (out.content == AAFFile::kNone || out.dictionary == AAFFile::kNone) {
        reason = "the header has no content storage or no dictionary";
        return false;
    }
    if (const AAFFile::Value* ids = AAFFile::Find(out, out.header, 0x3B06))
        if (!ids->objects.empty())
            out.identification = ids->objects[0];
    g.objects.clear();
    return true;
}

bool FromEntry(const CompoundFile::Entry& root, AAFFile::File& out, std::vector<std::string>& notes,
               std::string& reason)
{
    AAFObjects::Graph g;
    if (!AAFObjects::ReadGraph(root, g, reason))
        return false;
    return FromGraph(g, out, notes, reason);
}

bool FromPath(const std::string& path, AAFFile::File& out, std::vector<std::string>& notes, std::string& reason)
{
    CompoundFile::Entry root;
    if (!CompoundFile::ReadFile(path, root, reason))
        return false;
    if (!FromEntry(root, out, notes, reason)) {
        reason = path + ": " + reason;
        return false;
    }
    return true;
}

} // namespace AAFRead
