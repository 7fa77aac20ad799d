/*
 * Turns a compound file, mapped from disk or handed over in memory, into an AAFFile::File. The
 * container's tree is built first, with large streams left where they are and only their sectors
 * noted; the tree is then read into a graph, and the graph is translated against the built-in
 * model, helped by the file's own meta-dictionary. A shared backing holds the bytes and the sector
 * lists, and a thread-local pointer lends it to the translation step. The finished file keeps that
 * backing only when some stream was left in it. Later stream reads copy either from the value in
 * memory or sector by sector from the backing.
 */
#include "export/aaf/AAFRead.h"
#include "platform/Utf8.h"

#include "export/aaf/AAFModel.h"
#include "platform/FileOps.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A property definition from the file's meta-dictionary. pid is the local id that stored objects
// use; id is the identity by which FromGraph matches it to a property of the model.
struct RdPropDef {
    AAFStored::AUID id, type;
    std::string name;
    uint16_t pid = 0;
};
// A class definition from the file's meta-dictionary. parent means something only when hasParent
// is set.
struct RdClassDef {
    AAFStored::AUID parent;
    bool hasParent = false;
    std::vector<RdPropDef> props;
};

// Returns the first property with this pid, or null. An index out of range gives null too,
// including the -1 of RdChild, so lookups can be chained without a check in between. The pointer
// is into g and lasts only while that object's property list is left alone.
const AAFObjects::ReadProperty* RdProp(const AAFObjects::Graph& g, int obj, uint16_t pid)
{
    if (obj < 0 || (size_t)obj >= g.objects.size())
        return nullptr;
    for (const AAFObjects::ReadProperty& p : g.objects[(size_t)obj].properties)
        if (p.pid == pid)
            return &p;
    return nullptr;
}

// Gives -1 unless the property is a strong reference holding exactly one object.
int RdChild(const AAFObjects::Graph& g, int obj, uint16_t pid)
{
    const AAFObjects::ReadProperty* p = RdProp(g, obj, pid);
    if (!p || p->form != AAFStored::kFormStrongRef || p->objects.size() != 1)
        return -1;
    return p->objects[0];
}

bool RdAuid(const std::vector<uint8_t>& b, AAFStored::AUID& out)
{
    // Any length but 16 is refused before out is touched, so the caller's value stays as it was.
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
    // An odd last byte cannot be a whole 16-bit unit, so it goes before the terminator is looked
    // for. The bytes 41 00 42 become 41 00, then gain 00 00.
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
    // meta is -1 when the root names no meta-dictionary; RdProp then gives null and the map comes
    // back empty, leaving only the built-in model to go by.
    const AAFObjects::ReadProperty* classes = RdProp(g, meta, kRdPidClassDefinitions);
    if (!classes)
        return out;
    for (int c : classes->objects) {
        const AAFObjects::ReadProperty* idp = RdProp(g, c, kRdPidIdentification);
        AAFStored::AUID id;
        // A class without a readable id could not be looked up, so it is passed over rather than
        // failing the file.
        if (!idp || !RdAuid(idp->value, id))
            continue;
        RdClassDef def;
        const AAFObjects::ReadProperty* parent = RdProp(g, c, kRdPidParentClass);
        // The parent is taken from the reference's key, not from its resolved target, so a parent
        // that the file does not define itself can still be found in the model by id.
        if (parent && parent->form == AAFStored::kFormWeakRef && parent->keys.size() == 1)
            def.hasParent = RdAuid(parent->keys[0], def.parent);
        if (const AAFObjects::ReadProperty* props = RdProp(g, c, kRdPidProperties)) {
            for (int p : props->objects) {
                RdPropDef pd;
                const AAFObjects::ReadProperty* pid = RdProp(g, p, kRdPidLocalId);
                const AAFObjects::ReadProperty* pidp = RdProp(g, p, kRdPidIdentification);
                const AAFObjects::ReadProperty* type = RdProp(g, p, kRdPidType);
                // The local id and the identity are both required; a missing name or type is let
                // through and dealt with in FromGraph.
                if (!pid || pid->value.size() != 2 || !pidp || !RdAuid(pidp->value, pd.id))
                    continue;
                // Stored low byte first: 03 80 is 0x8003.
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
    // The bound is inclusive because the last step may land on an id that only the model holds.
    // With one class in the file whose parent is built in, step 0 misses and moves to the parent,
    // and step 1 finds it.
    for (size_t step = 0; step <= meta.size(); step++) {
        const int known = RdClassIndex(m, at);
        if (known >= 0)
            return known;
        auto it = meta.find(at);
        // A class that names itself as parent is the top of its line, so the walk stops there.
        if (it == meta.end() || !it->second.hasParent || it->second.parent == at)
            return -1;
        at = it->second.parent;
    }
    return -1;
}

// Searches every class by identity, since the file may have given the property another local id.
// The pointer is into the model's own property lists, which FromGraph extends, so take what is
// needed from it before anything is added.
const AAFModel::PropertyInfo* RdBuiltinProperty(const AAFModel::Model& m, const AAFStored::AUID& id)
{
    for (const AAFModel::ClassInfo& c : m.classes)
        for (const AAFModel::PropertyInfo& p : c.properties)
            if (p.id == id)
                return &p;
    return nullptr;
}

} // namespace

namespace {

// The mapped file and, for each large stream left in it, its sectors.
struct RdBacking {
    // Owned only when mapped is set. Otherwise it is the caller's memory, merely borrowed, and has
    // to outlive the backing.
    const uint8_t* base = nullptr;
    size_t size = 0;
    uint32_t ss = 512;
    // A stream left in the file: sectors[k] holds its bytes from k * ss on. size is the exact
    // length, as the last sector may be only partly used.
    struct Lazy {
        uint64_t size = 0;
        std::vector<uint32_t> sectors;
    };
    std::vector<Lazy> streams;
    // The value is an index into streams. RdTree builds the key and FromGraph rebuilds it from the
    // object's path and stream name, so both must form it alike or the stream is taken for an
    // empty one.
    std::map<std::string, uint32_t> byPath; // "<storage path>\n<stream name>"
    bool mapped = false;
    // A mapped backing must not be copied, as each copy would unmap the same range; it is passed
    // around by shared_ptr.
    ~RdBacking()
    {
        if (base && mapped)
            munmap((void*)base, size);
    }
};

// Reads four bytes low byte first, whatever the host's byte order or the pointer's alignment. The
// caller makes sure that they lie inside the file.
uint32_t RdU32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The sectors of a chain from start, at most limit of them; the container's
// walk has refused loops and chains leaving the file already, so this only
// guards its own bounds.
bool RdChain(const std::vector<uint32_t>& fat, uint32_t start, uint64_t limit, std::vector<uint32_t>& out)
{
    out.clear();
    // 0xFFFFFFFE marks the end of a chain. From 5, with fat[5] = 6 and fat[6] = 0xFFFFFFFE, the
    // result is {5, 6}; a start that is itself the mark gives an empty chain and succeeds.
    for (uint32_t s = start; s != 0xFFFFFFFEu; s = fat[s]) {
        // The other special marks, such as 0xFFFFFFFF for a free sector, are beyond the table's
        // size and fail here as well.
        if (s >= fat.size() || out.size() >= limit)
            return false;
        out.push_back(s);
    }
    return true;
}

// The container tree from a mapped file: every storage, class id and small
// stream as CompoundFile::ReadMemory gives them, large streams left empty and
// noted in the backing with their sectors.
bool RdTree(RdBacking& b, CompoundFile::Entry& root, std::string& reason)
{
    CompoundFile::Layout layout;
    // Walk has to accept the bytes before anything below reads the header directly; its layout
    // supplies the sector size, the directory entries and each storage's children.
    if (!CompoundFile::Walk(b.base, b.size, layout, reason))
        return false;
    const uint8_t* d = b.base;
    b.ss = layout.sectorBytes;
    // Sectors after the header, a partial last one counted whole: 1300 bytes at 512 a sector give
    // 1299 / 512 = 2. The figure bounds the chains followed below.
    const uint64_t sectors = (b.size - b.ss + b.ss - 1) / b.ss;
    auto sector = [&](uint32_t s) -> const uint8_t* {
        // The header fills the first sector's place, so sector 0 starts one sector in. The sum is
        // done in 64 bits so that a huge s cannot wrap round to a valid offset; a sector that does
        // not lie wholly in the file gives null.
        const uint64_t at = ((uint64_t)s + 1) * b.ss;
        return at + b.ss <= b.size ? d + at : nullptr;
    };
    // The FAT, through the header's DIFAT and its chain.
    const uint32_t numFat = RdU32(d + 0x2C);
    // The header itself lists the first 109 FAT sectors; further ones are listed in the DIFAT
    // chain.
    std::vector<uint32_t> fatSectors;
    for (uint32_t i = 0; i < 109 && fatSectors.size() < numFat; i++)
        fatSectors.push_back(RdU32(d + 0x4C + 4 * i));
    uint32_t difat = RdU32(d + 0x44);
    // The last four bytes of a DIFAT sector link to the next one, so a 512-byte sector lists 127
    // FAT sectors and has its link at byte 508.
    const uint32_t perDifat = b.ss / 4 - 1;
    for (uint64_t k = 0; fatSectors.size() < numFat; k++) {
        // k counts the DIFAT sectors followed, so a chain that loops is refused once it has taken
        // more steps than the file has sectors.
        const uint8_t* p = sector(difat);
        if (!p || k > sectors) {
            reason = "damaged compound file: the DIFAT leaves the file";
            return false;
        }
        for (uint32_t i = 0; i < perDifat && fatSectors.size() < numFat; i++)
            fatSectors.push_back(RdU32(p + 4 * i));
        difat = RdU32(p + 4 * perDifat);
    }
    std::vector<uint32_t> fat;
    fat.reserve((size_t)numFat * (b.ss / 4));
    // The FAT sectors are joined in the order listed, which is what makes fat[s] the sector that
    // follows s.
    for (uint32_t fs : fatSectors) {
        const uint8_t* p = sector(fs);
        if (!p) {
            reason = "damaged compound file: a FAT sector lies outside the file";
            return false;
        }
        for (uint32_t i = 0; i < b.ss / 4; i++)
            fat.push_back(RdU32(p + 4 * i));
    }
    // The mini FAT and the mini stream's sectors.
    std::vector<uint32_t> miniFatSectors, miniFat, miniStream, chain;
    if (!RdChain(fat, RdU32(d + 0x3C), sectors, miniFatSectors)) {
        reason = "damaged compound file: the mini FAT's chain";
        return false;
    }
    for (uint32_t ms : miniFatSectors) {
        const uint8_t* p = sector(ms);
        if (!p) {
            reason = "damaged compound file: a mini FAT sector lies outside the file";
            return false;
        }
        for (uint32_t i = 0; i < b.ss / 4; i++)
            miniFat.push_back(RdU32(p + 4 * i));
    }
    // Entry 0 is the root, and its start is that of the mini stream, the ordinary chain in which
    // all the small streams are packed.
    if (layout.entries.empty() || !RdChain(fat, layout.entries[0].start, sectors, miniStream)) {
        reason = "damaged compound file: the mini stream's chain";
        return false;
    }
    const uint32_t cutoff = RdU32(d + 0x38);
    // Copies a stream whole into out. Streams of cutoff bytes or more sit in ordinary sectors
    // chained by the FAT, shorter ones in 64-byte pieces of the mini stream chained by the mini
    // FAT. A chain too short for the stated size fails; a longer one is read only as far as the
    // size goes.
    auto streamBytes = [&](const CompoundFile::DirEntry& e, std::vector<uint8_t>& out) -> bool {
        if (e.size >= cutoff) {
            if (!RdChain(fat, e.start, sectors, chain) || (uint64_t)chain.size() * b.ss < e.size)
                return false;
            out.resize((size_t)e.size);
            for (size_t i = 0; i < chain.size() && i * b.ss < e.size; i++) {
                const uint64_t at = ((uint64_t)chain[i] + 1) * b.ss;
                const uint64_t n = std::min<uint64_t>(b.ss, e.size - i * b.ss);
                // Only the bytes the stream uses need to be there, so a file that ends partway
                // through its last sector can still be read.
                if (at + n > b.size)
                    return false;
                std::memcpy(out.data() + i * b.ss, d + at, (size_t)n);
            }
            return true;
        }
        if (!RdChain(miniFat, e.start, miniFat.size(), chain) || (uint64_t)chain.size() * 64 < e.size)
            return false;
        out.resize((size_t)e.size);
        for (size_t i = 0; i < chain.size() && i * 64 < e.size; i++) {
            const uint64_t off = (uint64_t)chain[i] * 64; // within the mini stream
            // With 512-byte sectors, mini sector 10 starts at offset 640, which is 128 bytes into
            // the mini stream's second sector (which = 1). Sector sizes of 512 and 4096 are
            // multiples of 64, so a piece never straddles two sectors.
            const uint64_t which = off / b.ss;
            if (which >= miniStream.size())
                return false;
            const uint64_t at = ((uint64_t)miniStream[(size_t)which] + 1) * b.ss + off % b.ss;
            const uint64_t n = std::min<uint64_t>(64, e.size - i * 64);
            if (at + n > b.size)
                return false;
            std::memcpy(out.data() + i * 64, d + at, (size_t)n);
        }
        return true;
    };
    // A damaged name's unpaired surrogate becomes U+FFFD: the names go into
    // messages and keys, which stay valid UTF-8.
    auto name = [](const std::u16string& w) {
        std::string out;
        for (size_t i = 0; i < w.size(); i++) {
            uint32_t c = w[i];
            // A valid pair is joined and ++i steps over its second half: D83D DE00 gives 0x10000 +
            // 0xF400 + 0x200 = 0x1F600.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF)
                c = 0x10000 + ((c - 0xD800) << 10) + (w[++i] - 0xDC00);
            else if (c >= 0xD800 && c <= 0xDFFF)
                c = 0xFFFD;
            Utf8Text::Append(out, c);
        }
        return out;
    };
    root = CompoundFile::Entry();
    root.storage = true;
    std::memcpy(root.classId, layout.entries[0].classId, 16);
    // Storage by storage without recursion, as the paths the object reader
    // gives them.
    struct Work {
        uint32_t entry;
        CompoundFile::Entry* node;
        std::string path;
    };
    std::vector<Work> work{{0, &root, "/"}};
    while (!work.empty()) {
        // Copied out before the pop, because the pushes below may move the vector's contents.
        const Work w = work.back();
        work.pop_back();
        const std::vector<uint32_t>& kids = layout.children[w.entry];
        // Sized once, before the address of any child goes into work. Growing this vector later
        // would move the nodes and leave those pointers dangling.
        w.node->children.resize(kids.size());
        for (size_t i = 0; i < kids.size(); i++) {
            const CompoundFile::DirEntry& e = layout.entries[kids[i]];
            CompoundFile::Entry& c = w.node->children[i];
            c.name = name(e.name);
            // Directory type 1 is a storage. It is queued and its children are filled in on a
            // later round.
            if (e.type == 1) {
                c.storage = true;
                std::memcpy(c.classId, e.classId, 16);
                // The root's "/" is left out of the join, so its child becomes "/Header-2" and not
                // "//Header-2", matching ReadObject::path.
                work.push_back({kids[i], &c, (w.path == "/" ? "" : w.path) + "/" + c.name});
                continue;
            }
            // Both tests are needed: a lazy stream is described by ordinary sectors, which a
            // stream below the cutoff does not have. The entry keeps its name and empty data, and
            // the chain is checked for length now so that later reads can index it.
            if (e.size > AAFRead::kLazyStreamBytes && e.size >= cutoff) {
                RdBacking::Lazy lazy;
                lazy.size = e.size;
                if (!RdChain(fat, e.start, sectors, lazy.sectors) || (uint64_t)lazy.sectors.size() * b.ss < e.size) {
                    reason = "damaged compound file: the stream \"" + c.name + "\" cannot be followed";
                    return false;
                }
                b.byPath[w.path + "\n" + c.name] = (uint32_t)b.streams.size();
                b.streams.push_back(std::move(lazy));
                continue;
            }
            if (!streamBytes(e, c.data)) {
                reason = "damaged compound file: the stream \"" + c.name + "\" cannot be read whole";
                return false;
            }
        }
    }
    return true;
}

// The backing of the file FromPath is loading, for FromGraph to note which
// streams stayed in it; set only for the length of that call.
thread_local const RdBacking* s_rdBacking = nullptr;

} // namespace

namespace AAFRead {

// Consumes g: values, keys and streams are moved out object by object, so the graph is no longer
// usable afterwards, even when this returns false.
bool FromGraph(AAFObjects::Graph& g, AAFFile::File& out, std::vector<std::string>& notes, std::string& reason)
{
    out = AAFFile::File();
    // The file gets a model of its own, since the properties it defines are added to that model's
    // classes below.
    out.model = AAFModel::Builtin();
    notes = g.notes;
    if (g.objects.empty()) {
        reason = "the file holds no objects";
        return false;
    }
    const std::map<AAFStored::AUID, RdClassDef> meta = RdMetaClasses(g);
    AAFModel::Model& m = out.model;
    // The class for objects that cannot be placed at all. Class indexes stay valid throughout,
    // because only properties are added to the model, never classes.
    const int interchange = RdClassIndex(m, AAFModel::FindClass(m, "InterchangeObject")->id);

    // Classes: the tables' own, else the nearest known ancestor.
    std::map<AAFStored::AUID, int> classOf;
    for (const auto& [id, def] : meta) {
        const int known = RdKnownAncestor(m, meta, id);
        classOf[id] = known;
        // Only a class read as something else is noted here; one with no known ancestor is stored
        // as -1 and noted for each object that uses it.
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
            // Ids below kFirstExtensionPid are kept as they are. Of several definitions that claim
            // one extension id, the first to be added to the model wins.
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
            // A type the model does not have leaves the type name empty, but the property is still
            // added.
            p.type = t ? t->name : "";
            p.optional = true;
            p.extension = true;
            c.properties.push_back(std::move(p));
            named.insert(pd.pid);
        }
    }

    // Objects: graph index i is object id i (the root, 0, is no object).
    out.objects.resize(g.objects.size());
    // Every slot exists before the loop starts, so a parent can set the owner of a child that is
    // translated only later.
    for (size_t i = 1; i < g.objects.size(); i++) {
        AAFObjects::ReadObject& ro = g.objects[i];
        AAFFile::Object& o = out.objects[i];
        // The model's exact class comes first, then the nearest ancestor found through the
        // meta-dictionary, and InterchangeObject last.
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
            // The mapped id is the one used from here on, also in the keys of setIndex and
            // lazyStreams, so later lookups go by the standard id.
            v.pid = mapped != pidMap.end() ? mapped->second : rp.pid;
            switch (rp.form) {
            case AAFStored::kFormStrongRef:
            case AAFStored::kFormStrongVector:
                v.objects.assign(rp.objects.begin(), rp.objects.end());
                break;
            case AAFStored::kFormStrongSet: {
                v.objects.assign(rp.objects.begin(), rp.objects.end());
                auto& index = out.setIndex[{(AAFFile::ObjectId)i, v.pid}];
                // Stops at the shorter of the two lists, and emplace keeps the first object when a
                // key comes twice.
                for (size_t k = 0; k < rp.keys.size() && k < rp.objects.size(); k++)
                    index.emplace(rp.keys[k], (AAFFile::ObjectId)rp.objects[k]);
                break;
            }
            case AAFStored::kFormWeakRef:
                // A weak reference is kept as the key it names, not as the index of the resolved
                // target; with no key the data stays empty.
                if (!rp.keys.empty())
                    v.data = std::move(rp.keys[0]);
                break;
            case AAFStored::kFormWeakVector:
            case AAFStored::kFormWeakSet:
                v.keys = std::move(rp.keys);
                break;
            case AAFStored::kFormDataStream:
                v.data = std::move(rp.stream);
                // Null when the tree did not come through RdLoad; the stream's data is then all
                // there is. Otherwise an entry in lazyStreams tells a stream left in the backing
                // from one that is really empty.
                if (s_rdBacking) {
                    auto lazy = s_rdBacking->byPath.find(ro.path + "\n" + rp.streamName);
                    if (lazy != s_rdBacking->byPath.end())
                        out.lazyStreams[{(AAFFile::ObjectId)i, v.pid}] = lazy->second;
                }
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
            // Compared by mapped id, since two different stored ids can become the same one.
            for (const AAFFile::Value& have : o.values)
                dup = dup || have.pid == v.pid;
            if (!dup)
                o.values.push_back(std::move(v));
        }
        // Releases what is left of this object at once, so that the graph and the finished file
        // are not both held in full.
        ro.properties.clear();
    }

    // The single object a strong reference holds, or kNone when there is not exactly one or it is
    // not of class cls.
    auto strong = [&](AAFFile::ObjectId holder, uint16_t pid, const char* cls) -> AAFFile::ObjectId {
        const AAFFile::Value* v = AAFFile::Find(out, holder, pid);
        if (!v || v->objects.size() != 1 || !AAFFile::IsA(out, v->objects[0], cls))
            return AAFFile::kNone;
        return v->objects[0];
    };
    // The loop above began at 1, so the root's properties are still in the graph and can be
    // searched.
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
    // Optional, unlike the content storage and dictionary: without one the file still loads. Only
    // the first object listed is taken.
    if (const AAFFile::Value* ids = AAFFile::Find(out, out.header, 0x3B06))
        if (!ids->objects.empty())
            out.identification = ids->objects[0];
    g.objects.clear();
    return true;
}

// Reads a tree that is already in memory. RdLoad comes through here too, with s_rdBacking set so
// that streams left in the file are recognised.
bool FromEntry(const CompoundFile::Entry& root, AAFFile::File& out, std::vector<std::string>& notes,
               std::string& reason)
{
    AAFObjects::Graph g;
    if (!AAFObjects::ReadGraph(root, g, reason))
        return false;
    return FromGraph(g, out, notes, reason);
}

static bool RdLoad(const std::shared_ptr<RdBacking>& backing, const std::string& path, AAFFile::File& out,
                   std::vector<std::string>& notes, std::string& reason);

bool FromPath(const std::string& path, AAFFile::File& out, std::vector<std::string>& notes, std::string& reason)
{
    FileOps::File f;
    // Non-blocking so a FIFO named here cannot hang the open; refused below.
    if (!FileOps::Open(f, path, O_RDONLY | O_NONBLOCK)) {
        reason = "cannot open " + path + " (" + std::strerror(errno) + ")";
        return false;
    }
    struct stat st{};
    // Directories, devices and FIFOs are turned away here, before their size is used for the
    // mapping.
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        FileOps::Close(f);
        reason = path + " is not a regular file";
        return false;
    }
    if ((uint64_t)st.st_size > CompoundFile::kMaxReadBytes || st.st_size < 512) {
        FileOps::Close(f);
        reason = path + (st.st_size < 512 ? " is too short for a compound file" : " is larger than 2 GB");
        return false;
    }
    auto backing = std::make_shared<RdBacking>();
    void* map = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, f.fd, 0);
    // A mapping outlives its descriptor, so the file can be closed whether or not mmap succeeded.
    FileOps::Close(f);
    if (map == MAP_FAILED) {
        reason = "cannot map " + path + " (" + std::strerror(errno) + ")";
        return false;
    }
    backing->base = (const uint8_t*)map;
    backing->size = (size_t)st.st_size;
    // From here the backing's destructor unmaps the file, on a failed load as well as when the
    // last user lets go.
    backing->mapped = true;
    return RdLoad(backing, path, out, notes, reason);
}

// The bytes are not copied. If out ends up with a backing, StreamRead goes on reading from data,
// which must then live as long as out does.
bool FromMemory(const uint8_t* data, size_t size, AAFFile::File& out, std::vector<std::string>& notes,
                std::string& reason)
{
    if (!data || size < 512) {
        reason = "too short for a compound file";
        return false;
    }
    auto backing = std::make_shared<RdBacking>();
    backing->base = data;
    backing->size = size;
    return RdLoad(backing, "", out, notes, reason);
}

bool TreeFromMemory(const uint8_t* data, size_t size, CompoundFile::Entry& root, std::string& reason)
{
    root = CompoundFile::Entry();
    if (!data || size < 512) {
        reason = "too short for a compound file";
        return false;
    }
    // This backing ends with the call, so streams above the lazy limit come back with their names
    // but no data, while the rest of the tree owns its bytes.
    RdBacking b;
    b.base = data;
    b.size = size;
    return RdTree(b, root, reason);
}

static bool RdLoad(const std::shared_ptr<RdBacking>& backing, const std::string& path, AAFFile::File& out,
                   std::vector<std::string>& notes, std::string& reason)
{
    CompoundFile::Entry root;
    if (!RdTree(*backing, root, reason)) {
        reason = path.empty() ? reason : path + ": " + reason;
        return false;
    }
    s_rdBacking = backing.get();
    const bool ok = FromEntry(root, out, notes, reason);
    // Cleared before the result is looked at, so that a failed load does not leave the pointer
    // aimed at a backing about to be freed.
    s_rdBacking = nullptr;
    if (!ok) {
        reason = path.empty() ? reason : path + ": " + reason;
        return false;
    }
    // With no lazy stream everything has been copied into out, and the mapping can go when the
    // caller's pointer does.
    if (!out.lazyStreams.empty())
        out.backing = backing;
    return true;
}

// Gives false, with size 0, when the object has no such property. Lazy streams are looked up first
// because their value in memory is empty and would report a length of 0.
bool StreamSize(const AAFFile::File& f, AAFFile::ObjectId id, uint16_t pid, uint64_t& size)
{
    size = 0;
    auto lazy = f.lazyStreams.find({id, pid});
    if (lazy != f.lazyStreams.end() && f.backing) {
        // The cast relies on backing holding an RdBacking, which is what RdLoad puts there.
        const RdBacking& b = *(const RdBacking*)f.backing.get();
        if (lazy->second >= b.streams.size())
            return false;
        size = b.streams[lazy->second].size;
        return true;
    }
    const AAFFile::Value* v = AAFFile::Find(f, id, pid);
    if (!v)
        return false;
    size = v->data.size();
    return true;
}

// Copies up to n bytes from pos and sets got to the number copied. A read that reaches the end is
// cut short and still succeeds; after a failure got tells how much of buf was filled.
bool StreamRead(const AAFFile::File& f, AAFFile::ObjectId id, uint16_t pid, uint64_t pos, void* buf, size_t n,
                size_t& got)
{
    got = 0;
    uint64_t size = 0;
    if (!StreamSize(f, id, pid, size))
        return false;
    // At or past the end is a success with got at 0. It also keeps size - pos below from wrapping.
    if (pos >= size)
        return true;
    n = (size_t)std::min<uint64_t>(n, size - pos);
    auto lazy = f.lazyStreams.find({id, pid});
    if (lazy == f.lazyStreams.end() || !f.backing) {
        // Find cannot be null here: StreamSize has just succeeded for this property by the same
        // lookup.
        std::memcpy(buf, AAFFile::Find(f, id, pid)->data.data() + pos, n);
        got = n;
        return true;
    }
    const RdBacking& b = *(const RdBacking*)f.backing.get();
    // StreamSize has already checked this index against the backing's streams.
    const RdBacking::Lazy& s = b.streams[lazy->second];
    uint8_t* dst = (uint8_t*)buf;
    // Each round copies up to the end of one sector. With 512-byte sectors, pos 1000 and n 100,
    // the first round takes 24 bytes from offset 488 of sectors[1] and the second takes 76 from
    // the start of sectors[2].
    while (got < n) {
        const uint64_t at = pos + got;
        const uint64_t k = at / b.ss;
        if (k >= s.sectors.size())
            return false;
        const uint64_t off = ((uint64_t)s.sectors[(size_t)k] + 1) * b.ss + at % b.ss;
        const size_t take = (size_t)std::min<uint64_t>(n - got, b.ss - at % b.ss);
        if (off + take > b.size)
            return false;
        std::memcpy(dst + got, b.base + off, take);
        got += take;
    }
    return true;
}

} // namespace AAFRead
