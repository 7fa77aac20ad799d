// The AAF object model and file skeleton: the tables against themselves and
// against real files' meta-dictionaries, an empty and a one-essence file read
// back by every reader, the meta-dictionary holding exactly what the file
// needs, MobIDs, extension properties and the required-property check.
#include "export/aaf/AAFFile.h"
#include "export/aaf/AAFModelTables.h"

#include "tests/export/aaf/AAFTestFile.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace fs = std::filesystem;
using AAFFile::File;
using AAFFile::ObjectId;
using AAFStored::AUID;

namespace {

// Class ids in the text form that ParseAUID reads and AUIDText writes. FindObject and CountObjects
// pick objects out of a graph by them, and the maps in AfMeta are searched with literals of this
// same form, so braces and lower case have to match AUIDText's output exactly.
const char* const kAfHeader = "{0d010101-0101-2f00-060e-2b3402060101}";
const char* const kAfIdentification = "{0d010101-0101-3000-060e-2b3402060101}";
const char* const kAfMetaDictionary = "{0d010101-0225-0000-060e-2b3402060101}";
const char* const kAfClassDef = "{0d010101-0201-0000-060e-2b3402060101}";

// Turns a literal into an AUID. A literal that does not parse is reported as a failure with its
// text, but the test goes on with whatever ParseAUID left in id.
AUID AfId(const char* text)
{
    AUID id;
    EXPECT_TRUE(AAFStored::ParseAUID(text, id)) << text;
    return id;
}

// Gives the stored bytes of a string property, as SetData takes them. A failed conversion is
// reported without stopping the caller.
std::vector<uint8_t> AfString(const char* text)
{
    std::vector<uint8_t> b;
    EXPECT_TRUE(AAFFile::BytesString(text, b));
    return b;
}

// ASSERT needs a function returning void, and it only leaves this helper. A test whose Create
// failed therefore goes on after the call with the failure already recorded.
void AfCreate(File& f)
{
    std::string reason;
    ASSERT_TRUE(AAFFile::Create(f, AAFFile::ProductInfo(), reason)) << reason;
}

// A timeline slot holding one sound source clip.
ObjectId AfSlot(File& f, int64_t length, const AAFStored::MobID& source, uint32_t sourceSlot)
{
    std::string r;
    // The first lookup of a built-in data definition also puts it into the dictionary. Doing it
    // here means the weak reference set below names a definition that the file really holds.
    const ObjectId sound = AAFFile::LookupDefinition(f, "DataDefinitions", AfId(AAFModel::kDataDefSound));
    EXPECT_NE(sound, AAFFile::kNone);
    const ObjectId clip = AAFFile::NewObject(f, "SourceClip");
    // A weak reference is given by the AUID of its target, not by an ObjectId, and it takes no
    // ownership of the definition.
    EXPECT_TRUE(AAFFile::SetWeak(f, clip, "DataDefinition", AAFFile::BytesAUID(AfId(AAFModel::kDataDefSound)), r)) << r;
    // Lengths and start times count in units of the slot's EditRate, set below to 48000/1. A
    // length of 48000 is therefore one second.
    EXPECT_TRUE(AAFFile::SetData(f, clip, "Length", AAFFile::BytesI64(length), r)) << r;
    // Callers pass either a mob's id with slot 1, which makes the clip point at that mob, or a
    // null MobID with slot 0, which ends the chain of references at this clip.
    EXPECT_TRUE(AAFFile::SetData(f, clip, "SourceID", AAFFile::BytesMobID(source), r)) << r;
    EXPECT_TRUE(AAFFile::SetData(f, clip, "SourceMobSlotID", AAFFile::BytesU32(sourceSlot), r)) << r;
    EXPECT_TRUE(AAFFile::SetData(f, clip, "StartTime", AAFFile::BytesI64(0), r)) << r;
    const ObjectId slot = AAFFile::NewObject(f, "TimelineMobSlot");
    // Each slot made here has SlotID 1. A clip that refers to a mob built with this helper has to
    // give 1 as its source slot, as AfOneEssence does for the master mob.
    EXPECT_TRUE(AAFFile::SetData(f, slot, "SlotID", AAFFile::BytesU32(1), r)) << r;
    EXPECT_TRUE(AAFFile::SetData(f, slot, "SlotName", AfString("Audio"), r)) << r;
    EXPECT_TRUE(AAFFile::SetData(f, slot, "EditRate", AAFFile::BytesRational({48000, 1}), r)) << r;
    EXPECT_TRUE(AAFFile::SetData(f, slot, "Origin", AAFFile::BytesI64(0), r)) << r;
    // The clip gets its one owner here. The slot itself is returned without an owner, and the
    // caller has to append it to a mob's Slots.
    EXPECT_TRUE(AAFFile::SetStrong(f, slot, "Segment", clip, r)) << r;
    return slot;
}

// What to leave out of the one-essence file.
enum class AfOmit { Nothing, Descriptor, LocatorURL, SlotEditRate };

// A file source mob with a WAVE descriptor and a network locator, and a
// master mob in front of it.
void AfOneEssence(File& f, AfOmit omit = AfOmit::Nothing)
{
    std::string r;
    const int64_t length = 48000;
    ObjectId src = AAFFile::kNone, master = AAFFile::kNone;
    // NewMob makes the object with a fresh MobID and its two times, but the mob is not in the
    // content's set until AddMob. The properties are filled in between the two calls.
    ASSERT_TRUE(AAFFile::NewMob(f, "SourceMob", src, r)) << r;
    ASSERT_TRUE(AAFFile::SetData(f, src, "Name", AfString("Door slam"), r)) << r;
    const ObjectId desc = AAFFile::NewObject(f, "WAVEDescriptor");
    EXPECT_TRUE(AAFFile::SetData(f, desc, "SampleRate", AAFFile::BytesRational({48000, 1}), r)) << r;
    EXPECT_TRUE(AAFFile::SetData(f, desc, "Length", AAFFile::BytesI64(length), r)) << r;
    AAFStored::Writer summary;
    summary.Bytes("RIFF", 4);
    // A RIFF size leaves out the first 8 bytes of the file. The 36 is "WAVE" (4), the fmt chunk
    // with its header (8 + 16) and the data chunk's header (8). With 48000 frames of 3 bytes the
    // value is 144000 + 36 = 144036.
    summary.U32((uint32_t)(length * 3 + 36));
    summary.Bytes("WAVEfmt ", 8);
    summary.U32(16);
    summary.U16(1);
    summary.U16(1);
    summary.U32(48000);
    // Bytes per second, then bytes per frame, then bits per sample. One channel of 24 bits is 3
    // bytes a frame, so 48000 frames a second give 144000. These three have to agree with each
    // other and with the data size below.
    summary.U32(48000 * 3);
    summary.U16(3);
    summary.U16(24);
    summary.Bytes("data", 4);
    summary.U32((uint32_t)(length * 3));
    EXPECT_TRUE(AAFFile::SetData(f, desc, "Summary", summary.out, r)) << r;
    const ObjectId loc = AAFFile::NewObject(f, "NetworkLocator");
    // Each value of AfOmit leaves out a single required property and keeps the rest complete, so
    // that the check on saving has one thing to name.
    if (omit != AfOmit::LocatorURL) {
        EXPECT_TRUE(AAFFile::SetData(f, loc, "URLString", AfString("file:///Audio%20Files/Door%20slam.wav"), r)) << r;
    }
    EXPECT_TRUE(AAFFile::AppendStrong(f, desc, "Locator", loc, r)) << r;
    // With the descriptor left out, desc and its locator stay in the file's object table without
    // an owner. The lack that Save reports is then the source mob's, not theirs.
    if (omit != AfOmit::Descriptor) {
        EXPECT_TRUE(AAFFile::SetStrong(f, src, "EssenceDescription", desc, r)) << r;
    }
    // The source mob's own clip has a null source, because the file it describes is the end of the
    // chain.
    const ObjectId srcSlot = AfSlot(f, length, AAFStored::MobID(), 0);
    if (omit == AfOmit::SlotEditRate) {
        // Rebuild the slot without its edit rate.
        std::vector<AAFFile::Value>& vals = f.objects[srcSlot].values;
        // The edit rate is taken out by its local id, 4B01, straight from the slot's values.
        // AfSlot sets it once, so there is a single match, and moving past the element that slides
        // into its place skips nothing that matters.
        for (size_t i = 0; i < vals.size(); i++)
            if (vals[i].pid == 0x4B01)
                vals.erase(vals.begin() + (long)i);
    }
    EXPECT_TRUE(AAFFile::AppendStrong(f, src, "Slots", srcSlot, r)) << r;
    ASSERT_TRUE(AAFFile::AddMob(f, src, r)) << r;

    ASSERT_TRUE(AAFFile::NewMob(f, "MasterMob", master, r)) << r;
    ASSERT_TRUE(AAFFile::SetData(f, master, "Name", AfString("Door slam"), r)) << r;
    AAFStored::MobID srcId;
    // NewMob hands back only an ObjectId, so the MobID is decoded from the property's stored
    // bytes. It is needed as a value for the master's clip to refer to.
    AAFStored::Reader mr(AAFFile::Find(f, src, "MobID")->data);
    srcId = mr.Mob();
    // The master's clip names the source mob by MobID and by slot 1, the SlotID that AfSlot gives.
    // That pair is the only tie between the two mobs; neither owns the other.
    EXPECT_TRUE(AAFFile::AppendStrong(f, master, "Slots", AfSlot(f, length, srcId, 1), r)) << r;
    ASSERT_TRUE(AAFFile::AddMob(f, master, r)) << r;
}

// The meta-dictionary read back from a file: class and type definitions by
// AUID, with what each names.
struct AfMetaClass {
    std::string name;
    std::string parent; // AUID text
    bool concrete = false;
    struct Prop {
        std::string name, type;
        // Stays 0 if the definition has no local id or one that is not two bytes long, so a
        // comparison with a real id then fails.
        uint16_t pid = 0;
        bool optional = false;
    };
    std::map<std::string, Prop> props; // by property AUID text
};
// The order of names is kept as read from the file, because the comparison with real files checks
// order as well as content.
struct AfMetaType {
    std::string name;
    std::string kind;               // the type definition's class AUID
    std::vector<std::string> names; // every AUID it names (element, members, referenced class)
};
// Both maps are keyed by AUID text and hold plain text links to each other, so a link to something
// undefined can be stored here and is only found out when it is followed.
struct AfMeta {
    std::map<std::string, AfMetaClass> classes;
    std::map<std::string, AfMetaType> types;
};

// Reads sixteen bytes as an AUID and gives its text. It serves both for the keys of weak
// references and for plain property values that hold an AUID, so the two compare equal as map
// keys.
std::string AfKeyText(const std::vector<uint8_t>& key)
{
    AAFStored::Reader r(key);
    return AAFStored::AUIDText(r.Auid());
}

// Finds the meta-dictionary object and walks its two sets: property 0003 holds the class
// definitions, 0004 the type definitions. The entries are indices into g.objects. A set that is
// missing leaves its map empty. Nothing is resolved or checked here beyond finding the
// meta-dictionary; AfExpectMetaExact and the comparison with real files do that with the result.
AfMeta AfReadMeta(const AAFObjects::Graph& g)
{
    using AAFTestFile::Prop;
    AfMeta m;
    const int md = AAFTestFile::FindObject(g, kAfMetaDictionary);
    EXPECT_GE(md, 0);
    const AAFObjects::ReadProperty* classes = Prop(g, md, 0x0003);
    const AAFObjects::ReadProperty* types = Prop(g, md, 0x0004);
    if (classes)
        for (int o : classes->objects) {
            AfMetaClass c;
            c.name = AAFTestFile::Text(Prop(g, o, 0x0006));
            // The parent is a weak reference, so its AUID is in the reference's key and not in the
            // property's value. Without a key the parent text stays empty, which no class has as
            // its AUID.
            const AAFObjects::ReadProperty* parent = Prop(g, o, 0x0008);
            if (parent && !parent->keys.empty())
                c.parent = AfKeyText(parent->keys[0]);
            const AAFObjects::ReadProperty* conc = Prop(g, o, 0x000A);
            c.concrete = conc && conc->value.size() == 1 && conc->value[0] == 1;
            if (const AAFObjects::ReadProperty* ps = Prop(g, o, 0x0009))
                for (int po : ps->objects) {
                    AfMetaClass::Prop p;
                    p.name = AAFTestFile::Text(Prop(g, po, 0x0006));
                    // Unlike the parent, a property's type is stored as a plain AUID value, so it
                    // is read from value and not from keys.
                    const AAFObjects::ReadProperty* t = Prop(g, po, 0x000B);
                    p.type = t ? AfKeyText(t->value) : "";
                    // A missing flag counts as not optional, and so does any value other than the
                    // single byte 1.
                    const AAFObjects::ReadProperty* opt = Prop(g, po, 0x000C);
                    p.optional = opt && opt->value.size() == 1 && opt->value[0] == 1;
                    const AAFObjects::ReadProperty* lid = Prop(g, po, 0x000D);
                    // The low byte comes first: the bytes 01 44 give 0x01 | 0x44 << 8 = 0x4401.
                    // The shift binds tighter than the or, so no brackets are needed.
                    if (lid && lid->value.size() == 2)
                        p.pid = (uint16_t)(lid->value[0] | lid->value[1] << 8);
                    // The property's AUID is the key rather than its local id, since the local ids
                    // of extension properties are handed out by each file and do not identify a
                    // property across files.
                    c.props[AfKeyText(Prop(g, po, 0x0005)->value)] = p;
                }
            m.classes[AfKeyText(Prop(g, o, 0x0005)->value)] = c;
        }
    if (types)
        for (int o : types->objects) {
            AfMetaType t;
            t.name = AAFTestFile::Text(Prop(g, o, 0x0006));
            t.kind = AAFStored::AUIDText(g.objects[(size_t)o].classId);
            // Takes the keys of whatever weak references the definition holds, single or vector,
            // without asking which kind of type it is. A vector's element, a record's members and
            // a reference's class all arrive this way, in the order the properties and their keys
            // are stored.
            for (const AAFObjects::ReadProperty& p : g.objects[(size_t)o].properties)
                if (p.form == AAFStored::kFormWeakRef || p.form == AAFStored::kFormWeakVector)
                    for (const std::vector<uint8_t>& k : p.keys)
                        t.names.push_back(AfKeyText(k));
            m.types[AfKeyText(Prop(g, o, 0x0005)->value)] = t;
        }
    return m;
}

// The meta-dictionary holds exactly what the file needs: the class of every
// object under the header, every parent, every property's type, and what the
// types name; every entry reachable from the objects, none left over.
void AfExpectMetaExact(const AAFObjects::Graph& g, const std::set<std::string>& extraRoots = {})
{
    // Works out by itself which definitions the file needs, starting from the classes of its
    // objects, and then compares that with what is defined, in both directions. A definition that
    // is missing is caught while following links, one too many by the two loops at the end.
    const AfMeta m = AfReadMeta(g);
    std::set<std::string> objectClasses;
    // The rfind with position 0 tests only the start of the path. It leaves out the objects of the
    // meta-dictionary itself, which are definitions and must not count as a need for their own
    // classes.
    for (const AAFObjects::ReadObject& o : g.objects)
        if (o.path.rfind("/Header-2", 0) == 0)
            objectClasses.insert(AAFStored::AUIDText(o.classId));
    std::set<std::string> seenClasses, seenTypes;
    std::vector<std::string> work(objectClasses.begin(), objectClasses.end());
    work.insert(work.end(), extraRoots.begin(), extraRoots.end());
    std::vector<std::string> typeWork;
    // Classes lead to types through their properties, and types lead back to classes through
    // references. Emptying one list can refill the other, so the outer loop runs until both are
    // empty.
    while (!work.empty() || !typeWork.empty()) {
        while (!work.empty()) {
            const std::string c = work.back();
            work.pop_back();
            // Each class is followed once. This also ends the climb through the parents: the root
            // class names itself as its parent, so it is pushed once more and dropped here.
            if (!seenClasses.insert(c).second)
                continue;
            auto it = m.classes.find(c);
            // These have to be ASSERTs: the lines after them use the iterator and push AUIDs that
            // the later lookups take to be defined. The return leaves this helper only.
            ASSERT_NE(it, m.classes.end()) << "no class definition for " << c;
            ASSERT_TRUE(m.classes.count(it->second.parent)) << it->second.name << "'s parent is not defined";
            work.push_back(it->second.parent);
            for (const auto& p : it->second.props) {
                ASSERT_TRUE(m.types.count(p.second.type))
                    << it->second.name << "." << p.second.name << "'s type is not defined";
                // An optional property needs its type just as a required one does, whether or not
                // an object in the file has a value for it.
                typeWork.push_back(p.second.type);
            }
        }
        while (!typeWork.empty()) {
            const std::string t = typeWork.back();
            typeWork.pop_back();
            if (!seenTypes.insert(t).second)
                continue;
            // The at() cannot miss, because a type gets onto this list only after it was found
            // among the types. A name is looked for among the types first, then among the classes,
            // and one found in neither is reported without stopping, so that all such names show
            // in one run.
            for (const std::string& n : m.types.at(t).names) {
                if (m.types.count(n))
                    typeWork.push_back(n);
                else if (m.classes.count(n))
                    work.push_back(n);
                else
                    ADD_FAILURE() << "type " << m.types.at(t).name << " names " << n << ", defined nowhere";
            }
        }
    }
    // The other direction: a definition that the walk never reached is surplus. Without these two
    // loops a file that wrote out the whole model every time would pass.
    for (const auto& c : m.classes)
        EXPECT_TRUE(seenClasses.count(c.first)) << "class " << c.second.name << " is defined but not needed";
    for (const auto& t : m.types)
        EXPECT_TRUE(seenTypes.count(t.first)) << "type " << t.second.name << " is defined but not needed";
}

// Gives the names for tests that ask whether a class is defined at all. The loop binds to a member
// of the returned AfMeta, which keeps that temporary alive until the loop ends.
std::set<std::string> AfMetaClassNames(const AAFObjects::Graph& g)
{
    std::set<std::string> out;
    for (const auto& c : AfReadMeta(g).classes)
        out.insert(c.second.name);
    return out;
}

} // namespace

TEST(AAFModel, TablesHoldTheirOwnRules)
{
    std::string reason;
    EXPECT_TRUE(AAFModel::Check(AAFModel::Builtin(), reason)) << reason;

    // Every local id the writer and reader rely on is in the tables, on the
    // class that defines it.
    struct Want {
        // The pids listed have to be the class's own. One that has moved to a parent or a child
        // class fails the test even though an object would still have the property.
        const char* cls;
        std::vector<uint16_t> pids;
    };
    const Want wants[] = {
        {"InterchangeObject", {0x0101, 0x0102}},
        {"Header", {0x3B01, 0x3B02, 0x3B03, 0x3B04, 0x3B05, 0x3B06, 0x3B07}},
        {"Identification", {0x3C01, 0x3C02, 0x3C03, 0x3C04, 0x3C05, 0x3C06, 0x3C07, 0x3C08, 0x3C09}},
        {"ContentStorage", {0x1901, 0x1902}},
        {"Dictionary", {0x2603, 0x2604, 0x2605, 0x2609}},
        {"Mob", {0x4401, 0x4402, 0x4403, 0x4404, 0x4405}},
        {"SourceMob", {0x4701}},
        {"MobSlot", {0x4801, 0x4802, 0x4803}},
        {"TimelineMobSlot", {0x4B01, 0x4B02}},
        {"EventMobSlot", {0x4901}},
        {"Component", {0x0201, 0x0202}},
        {"Sequence", {0x1001}},
        {"SourceReference", {0x1101, 0x1102}},
        {"SourceClip", {0x1201}},
        {"Transition", {0x1801, 0x1802}},
        {"OperationGroup", {0x0B01, 0x0B02, 0x0B03}},
        {"Timecode", {0x1501, 0x1502, 0x1503}},
        {"Event", {0x0601, 0x0602}},
        {"Parameter", {0x4C01}},
        {"ConstantValue", {0x4D01}},
        {"VaryingValue", {0x4E01, 0x4E02}},
        {"ControlPoint", {0x1A02, 0x1A03}},
        {"DefinitionObject", {0x1B01, 0x1B02, 0x1B03}},
        {"OperationDefinition", {0x1E01, 0x1E02, 0x1E03, 0x1E06, 0x1E07, 0x1E08, 0x1E09}},
        {"ParameterDefinition", {0x1F01}},
        {"EssenceDescriptor", {0x2F01}},
        {"FileDescriptor", {0x3001, 0x3002}},
        {"WAVEDescriptor", {0x3801}},
        {"AIFCDescriptor", {0x3101}},
        {"NetworkLocator", {0x4001}},
        {"TaggedValue", {0x5001, 0x5003}},
        {"EssenceData", {0x2701, 0x2702}},
        {"SoundDescriptor", {0x3D01, 0x3D03, 0x3D07}},
        {"PCMDescriptor", {0x3D09, 0x3D0A}},
    };
    const AAFModel::Model& m = AAFModel::Builtin();
    for (const Want& w : wants) {
        const AAFModel::ClassInfo* c = AAFModel::FindClass(m, w.cls);
        ASSERT_NE(c, nullptr) << w.cls;
        for (uint16_t pid : w.pids) {
            // Only c->properties is searched, not the parents, which is what ties each local id to
            // the class that defines it.
            bool own = false;
            for (const AAFModel::PropertyInfo& p : c->properties)
                own = own || p.pid == pid;
            EXPECT_TRUE(own) << w.cls << " lacks " << std::hex << pid;
        }
    }
    // For these classes it is enough that they exist, as no local id is asked of them here.
    for (const char* cls : {"Segment", "Filler", "MasterMob", "CompositionMob", "CommentMarker", "DataDefinition",
                            "InterpolationDefinition", "Locator"})
        EXPECT_NE(AAFModel::FindClass(m, cls), nullptr) << cls;
    // The constants the writer's callers name resolve where they must.
    EXPECT_EQ(AAFModel::FindType(m, AfId(AAFModel::kTypeRational))->name, "Rational");
    EXPECT_EQ(AAFModel::FindType(m, AfId(AAFModel::kTypeInt32))->name, "aafInt32");
    // A vector type names its element by the name of another type in the tables, so this holds the
    // link as well as the type's AUID.
    EXPECT_EQ(AAFModel::FindType(m, AfId(AAFModel::kTypeTaggedValueStrongReferenceVector))->element,
              "kAAFTypeID_TaggedValueStrongReference");
    EXPECT_EQ(AAFModel::kAaf512BinarySectorBytes, 512u);
}

// Each fault a transcription can make is named by the check.
TEST(AAFModel, CheckNamesEachBrokenEntry)
{
    // The lambdas capture nothing, so plain function pointers can hold them. The reason may be
    // only a part of the message: the cycle case, for one, does not say which class the message
    // starts with.
    struct Case {
        const char* what;
        void (*breakIt)(AAFModel::Model&);
        const char* reason;
    };
    const Case cases[] = {
        {"undefined property type",
         [](AAFModel::Model& m) { AAFModel::FindClassMutable(m, "Mob")->properties[0].type = "NoSuchType"; },
         "class Mob property MobID: type NoSuchType is not defined"},
        {"parent not a class", [](AAFModel::Model& m) { AAFModel::FindClassMutable(m, "Filler")->parent = "Segmnt"; },
         "class Filler: parent Segmnt is not a class"},
        {"cycle among parents",
         [](AAFModel::Model& m) { AAFModel::FindClassMutable(m, "InterchangeObject")->parent = "Component"; },
         "a cycle among its parents"},
        {"local id twice in one family",
         [](AAFModel::Model& m) { AAFModel::FindClassMutable(m, "SourceMob")->properties[0].pid = 0x4401; },
         "class SourceMob: local id 4401 held by"},
        {"reference to no class",
         [](AAFModel::Model& m) {
             // A type is found by going through the list by name. If none has that name nothing is
             // broken, Check passes and the case fails, so a renamed type does not go unnoticed.
             for (AAFModel::TypeInfo& t : m.types)
                 if (t.name == "kAAFTypeID_SegmentStrongReference")
                     t.referencedClass = "Segmnt";
         },
         "type kAAFTypeID_SegmentStrongReference: references Segmnt, which is "
         "not a class"},
        {"record member undefined",
         [](AAFModel::Model& m) {
             for (AAFModel::TypeInfo& t : m.types)
                 if (t.name == "Rational")
                     t.members[1].type = "aafInt33";
         },
         "type Rational: names aafInt33, which is not defined"},
        {"weak reference path off its set",
         [](AAFModel::Model& m) {
             // The new path still leads to a real keyed set, but to one of operation definitions.
             // The check therefore has to compare the class of the set at the path's end, not just
             // that the path can be followed.
             for (AAFModel::TypeInfo& t : m.types)
                 if (t.name == "DataDefinitionWeakReference")
                     t.targetPath = {"Header", "Dictionary", "OperationDefinitions"};
         },
         "type DataDefinitionWeakReference: its target path does not end at a "
         "keyed set of DataDefinition"},
        {"AUID used twice",
         [](AAFModel::Model& m) { AAFModel::FindClassMutable(m, "MasterMob")->id = m.classes[0].id; },
         "class MasterMob: its AUID is used twice"},
    };
    for (const Case& c : cases) {
        // Each case breaks its own copy. Builtin() hands out a shared model, and a fault left in
        // it would show up in the later cases and in other tests.
        AAFModel::Model m = AAFModel::Builtin();
        c.breakIt(m);
        std::string reason;
        EXPECT_FALSE(AAFModel::Check(m, reason)) << c.what;
        // Check must fail for the fault that was put in and not for some other one, so the message
        // is examined and not only the result.
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
    }
}

TEST(AAFFile, EmptyAndOneEssenceFilesReadBackEveryWay)
{
    SeamPins::Clocks clocks(1766044800.0); // 2025-12-18 08:00:00 UTC
    // The same checks run over both files. Where the two differ, the expected value is chosen by
    // essence.
    for (const bool essence : {false, true}) {
        SCOPED_TRACE(essence ? "one essence" : "empty");
        File f;
        AfCreate(f);
        if (essence)
            AfOneEssence(f);
        const std::string path = AAFTestFile::OutPath(essence ? "skeleton-one-essence.aaf" : "skeleton-empty.aaf");
        std::string reason;
        ASSERT_TRUE(AAFFile::Save(f, path, reason)) << reason;
        const AAFTestFile::Readings r = AAFTestFile::Read(path);
        // Everything below uses the graph and the entry tree that Read returns, so a reader's
        // failure ends the test here with its message.
        ASSERT_EQ(r.failure, "");

        std::set<std::string> names;
        for (const CompoundFile::Entry& e : r.root.children)
            names.insert(e.name);
        // The comparison is of whole sets, so an extra entry at the root fails just as a missing
        // one does. The order of the entries does not count.
        EXPECT_EQ(names,
                  (std::set<std::string>{"Header-2", "MetaDictionary-1", "properties", "referenced properties"}));

        using AAFTestFile::Hex;
        using AAFTestFile::Prop;
        const AAFObjects::Graph& g = r.graph;
        const int h = AAFTestFile::FindObject(g, kAfHeader);
        ASSERT_GE(h, 0);
        EXPECT_EQ(Hex(Prop(g, h, 0x3B01)->value), "4949");
        EXPECT_EQ(Hex(Prop(g, h, 0x3B05)->value), "0101");
        EXPECT_EQ(Hex(Prop(g, h, 0x3B07)->value), "01000000");
        // The year is two bytes, low byte first: e9 07 is 0x07E9 = 2025. Then come month 0c = 12,
        // day 12 = 18, hour 08, and zero for minutes, seconds and fractions. The pinned clock is
        // what makes the value predictable.
        EXPECT_EQ(Hex(Prop(g, h, 0x3B02)->value),
                  "e9070c1208000000"); // 2025-12-18 08:00:00.00
        ASSERT_EQ(AAFTestFile::CountObjects(g, kAfIdentification), 1);
        const int id = AAFTestFile::FindObject(g, kAfIdentification);
        EXPECT_EQ(AAFTestFile::Text(Prop(g, id, 0x3C01)), "Tarnwell");
        EXPECT_EQ(AAFTestFile::Text(Prop(g, id, 0x3C02)), "Tarnwell");
        // Four numbers of two bytes each, low byte first, then one byte for the release type: 0100
        // 0000 0000 0000 00, nine bytes in all.
        EXPECT_EQ(Hex(Prop(g, id, 0x3C03)->value),
                  "010000000000000000"); // 1.0.0.0, release type 0
        EXPECT_EQ(AAFTestFile::Text(Prop(g, id, 0x3C04)), "1.0.0.0");
        EXPECT_EQ(Hex(Prop(g, id, 0x3C05)->value), std::string(32, '0'));
        EXPECT_EQ(Hex(Prop(g, id, 0x3C06)->value), "e9070c1208000000");
        EXPECT_NE(Prop(g, id, 0x3C07), nullptr);
        EXPECT_EQ(AAFTestFile::Text(Prop(g, id, 0x3C08)), "Linux");
        ASSERT_NE(Prop(g, id, 0x3C09), nullptr);
        // The random source is not pinned in this test, so the value cannot be foretold. All that
        // can be asked is that it is not all zeros.
        EXPECT_NE(Hex(Prop(g, id, 0x3C09)->value), std::string(32, '0'));

        // Content: the mobs keyed by MobID and an empty essence set.
        const int content = AAFTestFile::FindObject(g, "{0d010101-0101-1800-060e-2b3402060101}");
        // An empty set still has to be present as a property. That is why the pointer is tested
        // before the count, here and for the mobs below.
        ASSERT_NE(Prop(g, content, 0x1902), nullptr);
        EXPECT_TRUE(Prop(g, content, 0x1902)->objects.empty());
        EXPECT_EQ(Prop(g, content, 0x1901)->objects.size(), essence ? 2u : 0u);

        AfExpectMetaExact(g);
        const std::set<std::string> classes = AfMetaClassNames(g);
        // The content's and dictionary's sets name Mob and DataDefinition
        // even while they are empty.
        for (const char* c : {"Header", "Identification", "ContentStorage", "Dictionary", "InterchangeObject", "Mob",
                              "DataDefinition", "DefinitionObject"})
            EXPECT_TRUE(classes.count(c)) << c;
        // FileDescriptor and EssenceDescriptor are not the class of any object in the file. They
        // are there as parents of WAVEDescriptor, so this also shows that parents are written and
        // that none of these classes turns up in the empty file.
        for (const char* c : {"SourceMob", "MasterMob", "WAVEDescriptor", "NetworkLocator", "TimelineMobSlot",
                              "SourceClip", "FileDescriptor", "EssenceDescriptor"})
            EXPECT_EQ(classes.count(c), essence ? 1u : 0u) << c;
        // These classes are in the model but used by neither file, so their absence shows that the
        // model is not written out whole.
        for (const char* c : {"CompositionMob", "Transition", "OperationGroup", "Sequence", "AIFCDescriptor",
                              "PCMDescriptor", "EventMobSlot"})
            EXPECT_FALSE(classes.count(c)) << c;
    }
}

TEST(AAFFile, SaveRefusesAMissingRequiredPropertyAndWritesNothing)
{
    // The reason is compared in full, so the message has to name both the class and the property
    // that is missing.
    struct Case {
        AfOmit omit;
        const char* reason;
    };
    const Case cases[] = {
        {AfOmit::Descriptor, "SourceMob lacks its required property EssenceDescription"},
        {AfOmit::LocatorURL, "NetworkLocator lacks its required property URLString"},
        {AfOmit::SlotEditRate, "TimelineMobSlot lacks its required property EditRate"},
    };
    // One folder serves all the cases. Anything a refused save leaves behind, a temporary file
    // under another name included, makes the folder non-empty and fails that case.
    const std::string dir = TestEnv::MakeScratchDir("aaf-required");
    for (const Case& c : cases) {
        File f;
        AfCreate(f);
        AfOneEssence(f, c.omit);
        const std::string path = dir + "/out.aaf";
        std::string reason;
        EXPECT_FALSE(AAFFile::Save(f, path, reason));
        EXPECT_EQ(reason, c.reason);
        EXPECT_TRUE(fs::is_empty(dir)) << c.reason;
    }
}

TEST(AAFFile, MobIDsAreDistinctNonZeroAndLabelled)
{
    // The pinned run is the hard one for distinctness, the unpinned run the ordinary one. The pin
    // is held by a pointer so that it exists in one pass only, and it ends with that pass.
    for (const bool pinned : {true, false}) {
        // A pinned source repeats itself on every draw: the file's MobIDs
        // must stay distinct all the same.
        std::unique_ptr<SeamPins::RandomBytes> pin;
        if (pinned)
            pin = std::make_unique<SeamPins::RandomBytes>(0x5EED1234u);
        File f;
        AfCreate(f);
        // Filled anew for each pass, since the rule is that ids differ within one file. The whole
        // stored id is the key, not just its random part.
        std::set<std::vector<uint8_t>> seen;
        std::string reason;
        for (int i = 0; i < 100000; i++) {
            AAFStored::MobID id;
            ASSERT_TRUE(AAFFile::MintMobID(f, id, reason)) << reason;
            ASSERT_EQ(std::memcmp(id.label, AAFFile::kMobIDLabel, 12), 0);
            // The length counts what follows it: 3 bytes of instance number and 16 of material, 19
            // = 0x13. With the 12 bytes of label and the length byte itself the MobID is 32 bytes.
            ASSERT_EQ(id.length, 0x13);
            // The or of the three is zero only if each of them is zero.
            ASSERT_EQ(id.instanceHigh | id.instanceMid | id.instanceLow, 0);
            ASSERT_NE(id.material, AUID());
            ASSERT_TRUE(seen.insert(AAFFile::BytesMobID(id)).second) << "repeated at " << i;
        }
    }
    // The loop compares the ids with the constant, which would still pass if the constant were
    // changed. This copy of the bytes holds the constant itself.
    const uint8_t label[12] = {0x06, 0x0A, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x05, 0x01, 0x01, 0x0F, 0x20};
    EXPECT_EQ(std::memcmp(label, AAFFile::kMobIDLabel, 12), 0);
}

TEST(AAFFile, MobsCarryTheirTimesAndADuplicateIsRefused)
{
    SeamPins::Clocks clocks(1766044800.0);
    File f;
    AfCreate(f);
    std::string reason;
    ObjectId a = AAFFile::kNone;
    ASSERT_TRUE(AAFFile::NewMob(f, "MasterMob", a, reason)) << reason;
    // NewMob sets both times from the pinned clock, and a new mob starts with the two equal.
    EXPECT_EQ(AAFTestFile::Hex(AAFFile::Find(f, a, "CreationTime")->data), "e9070c1208000000");
    EXPECT_EQ(AAFTestFile::Hex(AAFFile::Find(f, a, "LastModified")->data), "e9070c1208000000");
    ASSERT_TRUE(AAFFile::AddMob(f, a, reason)) << reason;
    // A second mob given the first one's MobID.
    ObjectId b = AAFFile::kNone;
    ASSERT_TRUE(AAFFile::NewMob(f, "SourceMob", b, reason)) << reason;
    // Overwrites the id that NewMob gave to b. SetData accepts it, because the clash only arises
    // once both mobs are to be in the same set.
    ASSERT_TRUE(AAFFile::SetData(f, b, "MobID", AAFFile::Find(f, a, "MobID")->data, reason));
    EXPECT_FALSE(AAFFile::AddMob(f, b, reason));
    EXPECT_EQ(reason, "Mobs: an element with that key is already there");
    AAFStored::Reader r(AAFFile::Find(f, a, "MobID")->data);
    // The refused mob must not have taken the place of the first: looking up the shared MobID
    // still gives a.
    EXPECT_EQ(AAFFile::FindMob(f, r.Mob()), a);
    EXPECT_FALSE(AAFFile::NewMob(f, "Mob", b, reason)); // abstract
    // Sequence can be created by NewObject, but it is no kind of mob, so NewMob has to turn it
    // down as well.
    EXPECT_FALSE(AAFFile::NewMob(f, "Sequence", b, reason));
}

TEST(AAFFile, AFailedRandomDrawFailsWithAReasonAndNothingIsWritten)
{
    const std::string dir = TestEnv::MakeScratchDir("aaf-random");
    {
        // The pin works for as long as it lives, so the block decides which calls see a failing
        // source. After it the source works again.
        SeamPins::RandomBytes failing(0, true);
        File f;
        std::string reason;
        EXPECT_FALSE(AAFFile::Create(f, AAFFile::ProductInfo(), reason));
        EXPECT_EQ(reason, "the system's random source failed");
        // A File whose Create failed has to refuse Save as well, or a caller that ignored the
        // result would write an incomplete file.
        EXPECT_FALSE(AAFFile::Save(f, dir + "/a.aaf", reason));
    }
    File f;
    AfCreate(f);
    std::string reason;
    {
        SeamPins::RandomBytes failing(0, true);
        ObjectId m = AAFFile::kNone;
        EXPECT_FALSE(AAFFile::NewMob(f, "MasterMob", m, reason));
        // The out parameter keeps kNone, so the caller has no id that looks usable.
        EXPECT_EQ(m, AAFFile::kNone);
    }
    // The source is back, but the file stays refused: the caller went on
    // without its mob.
    EXPECT_FALSE(AAFFile::Save(f, dir + "/b.aaf", reason));
    // The reason is the one kept from the failed NewMob, not a new one from Save. The file
    // remembers the failure, and this tells the caller what really went wrong.
    EXPECT_EQ(reason, "the system's random source failed; no MobID can be made");
    // Checked once at the end, so it covers both refused saves.
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST(AAFFile, PinnedSeamsGiveByteIdenticalSavesUnpinnedDiffer)
{
    const std::string dir = TestEnv::MakeScratchDir("aaf-repeat");
    // Builds a whole file from nothing on every call, so that two results can only be equal if
    // every time, id and order of writing comes out the same.
    auto build = [&](const std::string& name) {
        File f;
        AfCreate(f);
        AfOneEssence(f);
        std::string reason;
        EXPECT_TRUE(AAFFile::Save(f, dir + "/" + name, reason)) << reason;
        return TestEnv::ReadBytes(dir + "/" + name);
    };
    std::string a, b;
    {
        // Both pins span the two builds. The second build gets the same bytes as the first because
        // the pinned source repeats itself on every draw.
        SeamPins::Clocks clocks;
        SeamPins::RandomBytes random(0xA5A5F00Du);
        a = build("a.aaf");
        b = build("b.aaf");
    }
    // If both saves had failed, two empty strings would compare equal below, so this has to be
    // asked first.
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    const std::string c = build("c.aaf");
    // Times and ids have a fixed width, so without the pins the content changes but the layout,
    // and with it the size, stays the same.
    EXPECT_EQ(c.size(), a.size());
    EXPECT_NE(c, a);
}

// The save made straight from the records gives the bytes of the long way
// (the object tree, then the entry tree, then the container): every stored
// form, streams either side of the mini stream's cutoff, a set large enough
// for a large index stream and for the work shared among threads, a weak
// set, an extension property.
TEST(AAFFile, TheDirectSaveGivesTheBytesOfTheLongWay)
{
    SeamPins::Clocks clocks(1766044800.0);
    // 0 gives the empty skeleton and 1 the small file. 1200 gives two mobs a round, 2400 in all,
    // and is the only one that adds the composition.
    for (const int mobs : {0, 1, 1200}) {
        SCOPED_TRACE(mobs);
        File f;
        AfCreate(f);
        std::string r;
        for (int i = 0; i < mobs; i++)
            AfOneEssence(f);
        if (mobs > 0) {
            // Embedded essence: one stream in the mini stream, one past it.
            for (const size_t size : {100u, 9000u}) {
                AAFStored::MobID id;
                ASSERT_TRUE(AAFFile::MintMobID(f, id, r)) << r;
                const ObjectId data = AAFFile::NewObject(f, "EssenceData");
                ASSERT_TRUE(AAFFile::SetData(f, data, "MobID", AAFFile::BytesMobID(id), r)) << r;
                std::vector<uint8_t> bytes(size);
                // The pattern starts from the size, so the two streams differ from their first
                // byte: 100 for the small one and 9000 mod 256 = 40 for the large one. Swapped or
                // shifted contents would show.
                for (size_t k = 0; k < size; k++)
                    bytes[k] = (uint8_t)(k * 7 + size);
                ASSERT_TRUE(AAFFile::SetStream(f, data, "Data", bytes, r)) << r;
                ASSERT_TRUE(AAFFile::AppendStrong(f, f.content, "EssenceData", data, r)) << r;
            }
            // A parameter and an operation naming it by a weak set.
            const ObjectId param = AAFFile::NewObject(f, "ParameterDefinition");
            ASSERT_TRUE(AAFFile::SetData(f, param, "Identification",
                                         AAFFile::BytesAUID(AfId(AAFModel::kParameterDefLevel)), r))
                << r;
            ASSERT_TRUE(AAFFile::SetData(f, param, "Name", AfString("Level"), r)) << r;
            ASSERT_TRUE(AAFFile::SetWeak(f, param, "Type", AAFFile::BytesAUID(AfId(AAFModel::kTypeRational)), r))
                << r;
            // The parameter goes into the dictionary before the operation that names it, so the
            // weak set made below refers to a definition that is already there.
            ASSERT_TRUE(AAFFile::AddDefinition(f, "ParameterDefinitions", param, r)) << r;
            const ObjectId op = AAFFile::NewObject(f, "OperationDefinition");
            ASSERT_TRUE(AAFFile::SetData(f, op, "Identification",
                                         AAFFile::BytesAUID(AfId(AAFModel::kOperationDefMonoAudioDissolve)), r))
                << r;
            ASSERT_TRUE(AAFFile::SetData(f, op, "Name", AfString("Dissolve"), r)) << r;
            ASSERT_TRUE(AAFFile::SetWeak(f, op, "DataDefinition", AAFFile::BytesAUID(AfId(AAFModel::kDataDefSound)), r))
                << r;
            ASSERT_TRUE(AAFFile::SetData(f, op, "NumberInputs", AAFFile::BytesI32(2), r)) << r;
            ASSERT_TRUE(AAFFile::AppendWeak(f, op, "ParametersDefined",
                                            AAFFile::BytesAUID(AfId(AAFModel::kParameterDefLevel)), r))
                << r;
            ASSERT_TRUE(AAFFile::AddDefinition(f, "OperationDefinitions", op, r)) << r;
            // Filled in by the registration and used further down, where the value is attached to
            // a mob under this local id.
            uint16_t pid = 0;
            ASSERT_TRUE(AAFFile::RegisterExtension(f, "Mob", "TarnwellNote", AfId("{5a1d2f70-9c1e-4b7a-8d2e-3f4a5b6c7d8e}"),
                                                   AfId(AAFModel::kTypeInt32), pid, r))
                << r;
            if (mobs > 1) {
                // A composition heavier than a share of the mobs, made on
                // this thread, its sequence's clips in turn shared among the
                // workers.
                ObjectId comp = AAFFile::kNone;
                ASSERT_TRUE(AAFFile::NewMob(f, "CompositionMob", comp, r)) << r;
                ASSERT_TRUE(AAFFile::SetData(f, comp, "Name", AfString("Reel"), r)) << r;
                const ObjectId seq = AAFFile::NewObject(f, "Sequence");
                ASSERT_TRUE(
                    AAFFile::SetWeak(f, seq, "DataDefinition", AAFFile::BytesAUID(AfId(AAFModel::kDataDefSound)), r))
                    << r;
                const int clips = 6000;
                ASSERT_TRUE(AAFFile::SetData(f, seq, "Length", AAFFile::BytesI64(clips * 100), r)) << r;
                for (int i = 0; i < clips; i++) {
                    const ObjectId clip = AAFFile::NewObject(f, "SourceClip");
                    ASSERT_TRUE(AAFFile::SetWeak(f, clip, "DataDefinition",
                                                 AAFFile::BytesAUID(AfId(AAFModel::kDataDefSound)), r))
                        << r;
                    // The lengths run from 100 to 106 and the start times rise with i, so the
                    // clips differ and one that a worker put in the wrong place changes the bytes.
                    ASSERT_TRUE(AAFFile::SetData(f, clip, "Length", AAFFile::BytesI64(100 + i % 7), r)) << r;
                    ASSERT_TRUE(AAFFile::SetData(f, clip, "SourceID", AAFFile::BytesMobID(AAFStored::MobID()), r)) << r;
                    ASSERT_TRUE(AAFFile::SetData(f, clip, "SourceMobSlotID", AAFFile::BytesU32(0), r)) << r;
                    ASSERT_TRUE(AAFFile::SetData(f, clip, "StartTime", AAFFile::BytesI64(i), r)) << r;
                    ASSERT_TRUE(AAFFile::AppendStrong(f, seq, "Components", clip, r)) << r;
                }
                const ObjectId slot = AfSlot(f, clips * 100, AAFStored::MobID(), 0);
                // AfSlot returns a slot that already has a clip as its Segment. Setting Segment
                // again puts the sequence in that place.
                ASSERT_TRUE(AAFFile::SetStrong(f, slot, "Segment", seq, r)) << r;
                ASSERT_TRUE(AAFFile::AppendStrong(f, comp, "Slots", slot, r)) << r;
                ASSERT_TRUE(AAFFile::AddMob(f, comp, r)) << r;
            }
            // Takes the content's first stored value to be its set of mobs and picks the first one
            // in it. The IsA check below guards that assumption.
            const ObjectId first = f.objects[f.content].values[0].objects[0];
            ASSERT_TRUE(AAFFile::IsA(f, first, "Mob"));
            // The value goes straight into the object's list under the registered local id. One
            // mob has it and the others do not, so the two ways of saving also have to agree on
            // which object carries an extension value.
            f.objects[first].values.push_back({pid, AAFFile::BytesI32(7), {}, {}});
        }
        std::vector<uint8_t> direct;
        // Runs on the same File that BuildRoot uses next, so saving must not change the records.
        // If it did, the two results would part.
        ASSERT_TRUE(AAFFile::SaveBytes(f, direct));
        CompoundFile::Entry root;
        ASSERT_TRUE(AAFFile::BuildRoot(f, root, r)) << r;
        std::vector<uint8_t> longWay;
        ASSERT_TRUE(CompoundFile::WriteMemory(root, longWay, r)) << r;
        EXPECT_EQ(direct.size(), longWay.size());
        // The vectors are compared inside EXPECT_TRUE so that a mismatch does not print their
        // contents. The sizes are compared first, to give at least one readable figure.
        EXPECT_TRUE(direct == longWay);
        CompoundFile::Release(root);
        AAFFile::Release(f);
        // Release must really give up the records, which matters for a file of this many objects.
        EXPECT_TRUE(f.objects.empty());
    }
}

TEST(AAFFile, ExtensionPropertiesGetTheirOwnLocalIdsAndClassDefinitions)
{
    File f;
    AfCreate(f);
    const AUID tvVector = AfId(AAFModel::kTypeTaggedValueStrongReferenceVector);
    const AUID list1 = AfId("{60958184-47b1-11d4-a01c-0004ac969f50}");
    const AUID list2 = AfId("{c72cc817-aac5-499b-af34-bc47fec1eaa8}");
    const AUID list3 = AfId("{107f8331-1914-4234-b2c4-5a3eb755b7ca}");
    // The last one takes the result of the repeated and the refused registrations, so that these
    // cannot disturb the three ids under test.
    uint16_t p1 = 0, p2 = 0, p3 = 0, again = 0;
    std::string reason;
    ASSERT_TRUE(AAFFile::RegisterExtension(f, "Component", "ComponentAttributeList", list1, tvVector, p1, reason));
    ASSERT_TRUE(AAFFile::RegisterExtension(f, "Component", "ComponentUserList", list2, tvVector, p2, reason));
    ASSERT_TRUE(
        AAFFile::RegisterExtension(f, "TimelineMobSlot", "TimelineMobAttributeList", list3, tvVector, p3, reason));
    // Extension ids start at 8000 and run on through the whole file, not class by class:
    // TimelineMobSlot's first extension gets 8002 and does not start again at 8000.
    EXPECT_EQ(p1, 0x8000);
    EXPECT_EQ(p2, 0x8001);
    EXPECT_EQ(p3, 0x8002);
    // Registering the same property again is no error. It gives back the id already handed out and
    // uses up no new one.
    ASSERT_TRUE(AAFFile::RegisterExtension(f, "Component", "ComponentAttributeList", list1, tvVector, again, reason));
    EXPECT_EQ(again, p1);
    // Refused: a name the class family holds, an AUID used elsewhere, an
    // unknown type or class.
    EXPECT_FALSE(AAFFile::RegisterExtension(f, "SourceClip", "ComponentUserList",
                                            AfId("{11111111-0000-0000-0000-000000000001}"), tvVector, again, reason));
    // The AUID belongs to Component's extension, and Mob is outside that class family, so AUIDs
    // have to be unique over the whole model and not just within a family.
    EXPECT_FALSE(AAFFile::RegisterExtension(f, "Mob", "Other", list1, tvVector, again, reason));
    EXPECT_FALSE(AAFFile::RegisterExtension(f, "Mob", "Other", AfId("{11111111-0000-0000-0000-000000000002}"),
                                            AfId("{11111111-0000-0000-0000-000000000003}"), again, reason));
    EXPECT_FALSE(AAFFile::RegisterExtension(f, "NoClass", "Other", AfId("{11111111-0000-0000-0000-000000000004}"),
                                            tvVector, again, reason));

    AfOneEssence(f);
    // A tagged value on the source mob's slot and on its clip.
    auto tagged = [&](const char* name, int32_t v) {
        // The object is returned without an owner, and the caller appends it to a list. Its Value
        // carries the AUID of its own type ahead of the data, which is why it is written with
        // Indirect and not as bare bytes.
        const ObjectId t = AAFFile::NewObject(f, "TaggedValue");
        EXPECT_TRUE(AAFFile::SetData(f, t, "Name", AfString(name), reason)) << reason;
        AAFStored::Writer w;
        w.Indirect(AfId(AAFModel::kTypeInt32), AAFFile::BytesI32(v));
        EXPECT_TRUE(AAFFile::SetData(f, t, "Value", w.out, reason)) << reason;
        return t;
    };
    ObjectId slot = AAFFile::kNone;
    // The loop does not stop at a match, so it ends with the highest-numbered timeline slot.
    // AfOneEssence makes the slot of the source mob first and that of the master mob after it.
    for (size_t i = 1; i < f.objects.size(); i++)
        if (AAFFile::IsA(f, (ObjectId)i, "TimelineMobSlot"))
            slot = (ObjectId)i;
    const ObjectId clip = AAFFile::Find(f, slot, "Segment")->objects[0];
    ASSERT_TRUE(AAFFile::AppendStrong(f, slot, "TimelineMobAttributeList", tagged("_TRACK_FORMAT", 3), reason))
        << reason;
    // The extension was registered on Component, and the clip is a SourceClip, so this also shows
    // that a derived class inherits extension properties.
    ASSERT_TRUE(AAFFile::AppendStrong(f, clip, "ComponentAttributeList", tagged("_IGNORE_TRACKING", 0), reason))
        << reason;
    const std::string path = AAFTestFile::OutPath("skeleton-extensions.aaf");
    ASSERT_TRUE(AAFFile::Save(f, path, reason)) << reason;
    const AAFTestFile::Readings r = AAFTestFile::Read(path);
    ASSERT_EQ(r.failure, "");

    const AfMeta m = AfReadMeta(r.graph);
    // The at() throws if the class is missing, which fails the test at once instead of comparing
    // an empty entry.
    const AfMetaClass& comp = m.classes.at("{0d010101-0101-0200-060e-2b3402060101}");
    const AfMetaClass& tms = m.classes.at("{0d010101-0101-3b00-060e-2b3402060101}");
    EXPECT_EQ(comp.props.at(AAFStored::AUIDText(list1)).pid, 0x8000);
    // No object has a value for this second list. Its definition is written all the same, because
    // it belongs to Component, a class that the file needs.
    EXPECT_EQ(comp.props.at(AAFStored::AUIDText(list2)).pid, 0x8001);
    EXPECT_TRUE(comp.props.at(AAFStored::AUIDText(list2)).optional);
    EXPECT_EQ(comp.props.at(AAFStored::AUIDText(list2)).type, AAFStored::AUIDText(tvVector));
    EXPECT_EQ(tms.props.at(AAFStored::AUIDText(list3)).pid, 0x8002);
    AfExpectMetaExact(r.graph);
    // The values sit under their local ids in both readings (one listing).
    EXPECT_NE(r.python.find(" 8002:32="), std::string::npos);
    EXPECT_NE(r.python.find(" 8000:32="), std::string::npos);
}

TEST(AAFFile, BuiltInDataDefinitionsAppearOnFirstLookup)
{
    File f;
    AfCreate(f);
    // The dictionary of a new file has no DataDefinitions property at all. The first lookup
    // creates the set along with its entry.
    EXPECT_EQ(AAFFile::Find(f, f.dictionary, "DataDefinitions"), nullptr);
    const ObjectId sound = AAFFile::LookupDefinition(f, "DataDefinitions", AfId(AAFModel::kDataDefSound));
    ASSERT_NE(sound, AAFFile::kNone);
    // The second lookup has to find the entry made by the first. A new object each time would put
    // two with the same key into the set.
    EXPECT_EQ(AAFFile::LookupDefinition(f, "DataDefinitions", AfId(AAFModel::kDataDefSound)), sound);
    const ObjectId tc = AAFFile::LookupDefinition(f, "DataDefinitions", AfId(AAFModel::kDataDefTimecode));
    ASSERT_NE(tc, AAFFile::kNone);
    EXPECT_EQ(AAFFile::Find(f, f.dictionary, "DataDefinitions")->objects.size(), 2u);
    std::vector<uint8_t> want;
    AAFFile::BytesString("Sound", want);
    EXPECT_EQ(AAFFile::Find(f, sound, "Name")->data, want);
    EXPECT_NE(AAFFile::Find(f, tc, "Description"), nullptr);
    // Anything else is not found until it is added.
    EXPECT_EQ(AAFFile::LookupDefinition(f, "OperationDefinitions", AfId(AAFModel::kOperationDefMonoAudioGain)),
              AAFFile::kNone);
    // The AUID is a known one, but it belongs to an operation. A lookup must not make a data
    // definition out of an id of another kind.
    EXPECT_EQ(AAFFile::LookupDefinition(f, "DataDefinitions", AfId(AAFModel::kOperationDefMonoAudioGain)),
              AAFFile::kNone);
}

TEST(AAFFile, StrongReferencesKeepOneOwnerAndTheirClass)
{
    File f;
    AfCreate(f);
    std::string reason;
    const ObjectId seq = AAFFile::NewObject(f, "Sequence");
    const ObjectId filler = AAFFile::NewObject(f, "Filler");
    const ObjectId other = AAFFile::NewObject(f, "Sequence");
    const ObjectId loc = AAFFile::NewObject(f, "NetworkLocator");
    // Gives the filler its owner, which the first case below relies on. The other objects are
    // still free.
    ASSERT_TRUE(AAFFile::AppendStrong(f, seq, "Components", filler, reason)) << reason;
    // These lambdas capture the file and the object ids, so the calls need std::function where a
    // plain function pointer would not do.
    struct Case {
        const char* what;
        std::function<bool(std::string&)> call;
        const char* reason;
    };
    const Case cases[] = {
        {"held twice", [&](std::string& r) { return AAFFile::AppendStrong(f, other, "Components", filler, r); },
         "Components: the Filler is already held"},
        {"wrong class", [&](std::string& r) { return AAFFile::AppendStrong(f, seq, "Components", loc, r); },
         "Components: a NetworkLocator where a Component belongs"},
        {"the header", [&](std::string& r) { return AAFFile::AppendStrong(f, seq, "Components", f.header, r); },
         "Components: the Header is already held"},
        {"no such property", [&](std::string& r) { return AAFFile::AppendStrong(f, filler, "Components", seq, r); },
         "Filler has no property Components"},
        {"another form", [&](std::string& r) { return AAFFile::SetData(f, seq, "Components", {1}, r); },
         "Sequence property Components is not stored that way"},
        {"no such child", [&](std::string& r) { return AAFFile::AppendStrong(f, seq, "Components", 999, r); },
         "Components: no such object to hold"},
        {"no such object", [&](std::string& r) { return AAFFile::SetData(f, 999, "Length", {1}, r); },
         "no such object"},
    };
    // The cases share one file and run in order, so each refusal has to leave it as it was. The
    // count after the loop holds them to that for the sequence.
    for (const Case& c : cases) {
        std::string r;
        EXPECT_FALSE(c.call(r)) << c.what;
        EXPECT_EQ(r, c.reason) << c.what;
    }
    // Still only the filler: none of the refused appends left an element behind.
    EXPECT_EQ(AAFFile::Find(f, seq, "Components")->objects.size(), 1u);
    // A loop: the sequence taken in under its own child.
    const ObjectId inner = AAFFile::NewObject(f, "Sequence");
    ASSERT_TRUE(AAFFile::AppendStrong(f, seq, "Components", inner, reason));
    // The outer sequence has no owner of its own, so the one-owner rule does not stop this. Only
    // following the holders up from inner finds that seq is among them.
    EXPECT_FALSE(AAFFile::AppendStrong(f, inner, "Components", seq, reason));
    EXPECT_EQ(reason, "Components: the Sequence holds its own holder");
    // The refused append leaves the list without an element, so no half-made loop remains in the
    // records.
    EXPECT_EQ(AAFFile::Find(f, inner, "Components")->objects.size(), 0u);
}

// The tables against the meta-dictionaries of AAF files written by the
// receiving editors, kept outside the repository: every class and type we
// write must be defined there exactly as here.
TEST(AAFModel, MatchesTheMetaDictionaryOfRealFiles)
{
    const char* dir = std::getenv("TW_REAL_AAF_DIR");
    // Unset and empty are treated alike: the test is skipped and not failed, since most machines
    // do not have these files.
    if (!dir || !*dir)
        GTEST_SKIP() << "TW_REAL_AAF_DIR is not set: it names a folder of AAF "
                        "files written by the receiving "
                        "editors, kept outside the repository";
    const std::vector<std::string> files = TestEnv::FilesBelow(dir, {".aaf"});
    // A folder without such files is an error, unlike an unset variable. Otherwise a wrong path
    // would pass without comparing anything.
    ASSERT_FALSE(files.empty()) << "no .aaf file below " << dir;
    const AAFModel::Model& model = AAFModel::Builtin();
    int compared = 0;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        CompoundFile::Entry root;
        AAFObjects::Graph g;
        std::string reason;
        ASSERT_TRUE(CompoundFile::ReadFile(path, root, reason)) << reason;
        ASSERT_TRUE(AAFObjects::ReadGraph(root, g, reason)) << reason;
        const AfMeta real = AfReadMeta(g);
        for (const AAFModel::ClassInfo& c : model.classes) {
            auto it = real.classes.find(AAFStored::AUIDText(c.id));
            // A file defines only what it uses, so a class that is absent from it says nothing
            // about the tables.
            if (it == real.classes.end())
                continue;
            compared++;
            const std::string what = "class " + c.name + ": ";
            EXPECT_EQ(it->second.name, c.name) << what << "name";
            // The root class has an empty parent in the tables, while in a file it names itself.
            // It is therefore compared with its own AUID.
            const AAFModel::ClassInfo* parent = c.parent.empty() ? &c : AAFModel::FindClass(model, c.parent);
            EXPECT_EQ(it->second.parent, AAFStored::AUIDText(parent->id)) << what << "parent";
            for (const AAFModel::PropertyInfo& p : c.properties) {
                auto rp = it->second.props.find(AAFStored::AUIDText(p.id));
                // Only this direction is checked: a property of ours has to be in the real
                // definition. One that the real file has in addition, such as an extension, is let
                // through.
                if (rp == it->second.props.end()) {
                    ADD_FAILURE() << what << "property " << p.name << " is not in the real definition";
                    continue;
                }
                EXPECT_EQ(rp->second.pid, p.pid) << what << p.name << " local id";
                EXPECT_EQ(rp->second.name, p.name) << what << p.name << " name";
                // The tables name types by name and the file by AUID, so the name is resolved
                // first. Check makes sure that every such name is defined.
                EXPECT_EQ(rp->second.type, AAFStored::AUIDText(AAFModel::FindType(model, p.type)->id))
                    << what << p.name << " type";
                EXPECT_EQ(rp->second.optional, p.optional) << what << p.name << " optional flag";
            }
        }
        for (const AAFModel::TypeInfo& t : model.types) {
            auto it = real.types.find(AAFStored::AUIDText(t.id));
            if (it == real.types.end())
                continue;
            compared++;
            EXPECT_EQ(it->second.name, t.name) << "type " << t.name << ": name";
            // What the type names (elements, members, referenced class) in order.
            std::vector<std::string> names;
            // The list is built in the order element, members, referenced class, and AfReadMeta
            // gives the names in stored order. The vectors are compared element by element, so
            // swapped record members count as a difference. An Integer type's element is not
            // counted as a name.
            if (!t.element.empty() && t.kind != AAFModel::TypeKind::Integer)
                names.push_back(AAFStored::AUIDText(AAFModel::FindType(model, t.element)->id));
            for (const AAFModel::RecordMember& mb : t.members)
                names.push_back(AAFStored::AUIDText(AAFModel::FindType(model, mb.type)->id));
            if (!t.referencedClass.empty())
                names.push_back(AAFStored::AUIDText(AAFModel::FindClass(model, t.referencedClass)->id));
            EXPECT_EQ(it->second.names, names) << "type " << t.name << ": what it names";
        }
    }
    // Every class and type may be skipped as absent, so without this a set of files with nothing
    // in common with the tables would pass.
    EXPECT_GT(compared, 0) << "no class or type of ours was defined in any file";
}
