// AAF files in the shapes other programs write: several compositions, legacy
// data definitions, classes of their own derived from standard ones,
// extension properties, embedded essence, channel combiners with gain groups
// and fades. Built with the object layer's own calls, below the facade, whose
// strict rules would refuse these shapes.
#pragma once

#include "export/aaf/AAFFile.h"
#include "export/aaf/AAFModel.h"
#include "export/aaf/CompoundFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace AAFFixture {

using AAFFile::File;
using AAFFile::ObjectId;

// Ids are kept as text and go through AAFModel::Id at each use. The gain and dissolve ids are
// taken from AAFModel, so groups built here name the same operations as the model does.
inline constexpr const char* kGainOp = AAFModel::kOperationDefMonoAudioGain;
inline constexpr const char* kDissolveOp = AAFModel::kOperationDefMonoAudioDissolve;
inline constexpr const char* kCombinerOp = "{6b46dd7a-132d-4856-ab21-8b751d8462ec}";
inline constexpr const char* kLegacySound = "{78e1ebe1-6cef-11d2-807d-006008143e6f}";
// The Builder constructor registers the two Acme classes under these ids. Clip and Sequence pick a
// class by its name, "AcmeSourceClip" for instance, and not by the id.
inline constexpr const char* kAcmeClip = "{a1c3e000-0001-4a00-8000-00000000c11b}";
inline constexpr const char* kAcmeSequence = "{a1c3e000-0002-4a00-8000-00000000c11b}";

// Turns text into the stored bytes of a string property. Text that cannot be converted fails the
// running test, but the call still returns and the caller carries on, as with the other checks
// here.
inline std::vector<uint8_t> Str(const std::string& text)
{
    std::vector<uint8_t> b;
    EXPECT_TRUE(AAFFile::BytesString(text, b)) << text;
    return b;
}

// The builder: the object layer's own calls, with the facade's rules left
// out so the shapes other programs write can be made.
struct Builder {
    // The file being built, and the reason text that the calls below share. A failed expectation
    // prints r at once, because the next call may overwrite it.
    File f;
    std::string r;

    Builder()
    {
        // Create has to run first, since AddClass writes into the model held by this file.
        EXPECT_TRUE(AAFFile::Create(f, AAFFile::ProductInfo(), r)) << r;
        // Classes of another program's own, derived from standard ones.
        AddClass("AcmeSourceClip", kAcmeClip, "SourceClip");
        AddClass("AcmeSequence", kAcmeSequence, "Sequence");
    }

    // Adds a class to this file's model only. The parent is given by name, and no properties are
    // added, so an Acme object has just what its standard parent offers.
    void AddClass(const char* name, const char* id, const char* parent)
    {
        AAFModel::ClassInfo c;
        c.name = name;
        c.id = AAFModel::Id(id);
        c.parent = parent;
        c.concrete = true;
        f.model.classes.push_back(c);
        // The map stores the index of the entry just pushed, so the push must come before this
        // line.
        f.model.classByName[name] = f.model.classes.size() - 1;
    }

    void Set(ObjectId o, const char* prop, std::vector<uint8_t> b)
    {
        EXPECT_TRUE(AAFFile::SetData(f, o, prop, std::move(b), r)) << prop << ": " << r;
    }
    // A weak reference holds the definition's id, not its object. This call does not create the
    // definition; Component and Operation see to theirs before they refer to it.
    void Weak(ObjectId o, const char* prop, const char* id)
    {
        EXPECT_TRUE(AAFFile::SetWeak(f, o, prop, AAFFile::BytesAUID(AAFModel::Id(id)), r)) << prop << ": " << r;
    }
    void Strong(ObjectId o, const char* prop, ObjectId child)
    {
        EXPECT_TRUE(AAFFile::SetStrong(f, o, prop, child, r)) << prop << ": " << r;
    }
    // Adds a child after those already there, so the order of calls is the order of slots,
    // components or inputs. Strong, in contrast, sets the one child of a single-valued property.
    void Append(ObjectId o, const char* prop, ObjectId child)
    {
        EXPECT_TRUE(AAFFile::AppendStrong(f, o, prop, child, r)) << prop << ": " << r;
    }

    ObjectId DataDef(const char* id, const char* name)
    {
        // An id already in the file gives back its object, so callers can ask freely without
        // making duplicates. The name from the first call stays.
        const ObjectId found = AAFFile::LookupDefinition(f, "DataDefinitions", AAFModel::Id(id));
        if (found != AAFFile::kNone)
            return found;
        const ObjectId d = AAFFile::NewObject(f, "DataDefinition");
        Set(d, "Identification", AAFFile::BytesAUID(AAFModel::Id(id)));
        Set(d, "Name", Str(name));
        EXPECT_TRUE(AAFFile::AddDefinition(f, "DataDefinitions", d, r)) << r;
        return d;
    }
    // The first call for an id fixes its input count. If a combiner is used with 2 inputs and
    // later with 3, NumberInputs stays 2 while the second group still gets its 3 segments.
    void OperationDef(const char* id, const char* name, int32_t inputs)
    {
        if (AAFFile::LookupDefinition(f, "OperationDefinitions", AAFModel::Id(id)) != AAFFile::kNone)
            return;
        // The sound definition has to exist before the weak reference below names it.
        DataDef(AAFModel::kDataDefSound, "Sound");
        const ObjectId d = AAFFile::NewObject(f, "OperationDefinition");
        Set(d, "Identification", AAFFile::BytesAUID(AAFModel::Id(id)));
        Set(d, "Name", Str(name));
        Weak(d, "DataDefinition", AAFModel::kDataDefSound);
        Set(d, "NumberInputs", AAFFile::BytesI32(inputs));
        EXPECT_TRUE(AAFFile::AddDefinition(f, "OperationDefinitions", d, r)) << r;
    }
    void ParameterDef(const char* id, const char* name)
    {
        if (AAFFile::LookupDefinition(f, "ParameterDefinitions", AAFModel::Id(id)) != AAFFile::kNone)
            return;
        const ObjectId d = AAFFile::NewObject(f, "ParameterDefinition");
        Set(d, "Identification", AAFFile::BytesAUID(AAFModel::Id(id)));
        Set(d, "Name", Str(name));
        // Constant writes rational values only, so each parameter definition gets the rational
        // type.
        Weak(d, "Type", AAFModel::kTypeRational);
        EXPECT_TRUE(AAFFile::AddDefinition(f, "ParameterDefinitions", d, r)) << r;
    }

    ObjectId Mob(const char* cls, const std::string& name)
    {
        ObjectId m = AAFFile::kNone;
        EXPECT_TRUE(AAFFile::NewMob(f, cls, m, r)) << r;
        // An empty name leaves the property out altogether instead of storing an empty string,
        // which gives a mob without a name. Slot does the same with SlotName.
        if (!name.empty())
            Set(m, "Name", Str(name));
        EXPECT_TRUE(AAFFile::AddMob(f, m, r)) << r;
        return m;
    }
    AAFStored::MobID IdOf(ObjectId mob)
    {
        // The lookup result is used directly, so the mob must already carry a MobID, as one made
        // by Mob does.
        return AAFStored::Reader(AAFFile::Find(f, mob, "MobID")->data).Mob();
    }
    ObjectId Slot(ObjectId mob, uint32_t id, const std::string& name, AAFStored::Rational rate, ObjectId seg)
    {
        const ObjectId s = AAFFile::NewObject(f, "TimelineMobSlot");
        Set(s, "SlotID", AAFFile::BytesU32(id));
        if (!name.empty())
            Set(s, "SlotName", Str(name));
        Set(s, "EditRate", AAFFile::BytesRational(rate));
        Set(s, "Origin", AAFFile::BytesI64(0));
        Strong(s, "Segment", seg);
        Append(mob, "Slots", s);
        return s;
    }
    ObjectId Component(const char* cls, int64_t length, const char* dataDef = AAFModel::kDataDefSound)
    {
        // The comparison goes through std::string so that it looks at the characters; two const
        // char pointers would be compared by address.
        DataDef(dataDef, dataDef == std::string(kLegacySound) ? "Legacy sound" : "Sound");
        const ObjectId c = AAFFile::NewObject(f, cls);
        EXPECT_NE(c, AAFFile::kNone) << cls;
        Weak(c, "DataDefinition", dataDef);
        Set(c, "Length", AAFFile::BytesI64(length));
        return c;
    }
    ObjectId Clip(int64_t length, ObjectId target, uint32_t slot, int64_t start, const char* cls = "SourceClip",
                  const char* dataDef = AAFModel::kDataDefSound)
    {
        const ObjectId c = Component(cls, length, dataDef);
        // With no target the clip gets a default MobID and so refers to no mob here; Source uses
        // this to end a chain. A real target must exist already, because its id is copied now.
        Set(c, "SourceID", AAFFile::BytesMobID(target ? IdOf(target) : AAFStored::MobID()));
        Set(c, "SourceMobSlotID", AAFFile::BytesU32(slot));
        Set(c, "StartTime", AAFFile::BytesI64(start));
        return c;
    }
    ObjectId Sequence(std::vector<ObjectId> parts, const char* cls = "Sequence",
                      const char* dataDef = AAFModel::kDataDefSound)
    {
        // Neighbours overlap under a transition, so its length is subtracted. Clips of 100 and 100
        // around a fade of 20 give 100 - 20 + 100 = 180. The parts need their Length set
        // beforehand, and changing one later does not update the sum.
        int64_t len = 0;
        for (ObjectId p : parts) {
            const int64_t l = AAFStored::Reader(AAFFile::Find(f, p, "Length")->data).I64();
            len += AAFFile::IsA(f, p, "Transition") ? -l : l;
        }
        const ObjectId s = Component(cls, len, dataDef);
        for (ObjectId p : parts)
            Append(s, "Components", p);
        return s;
    }
    ObjectId Constant(const char* paramId, const char* paramName, int32_t num, int32_t den)
    {
        ParameterDef(paramId, paramName);
        const ObjectId p = AAFFile::NewObject(f, "ConstantValue");
        Set(p, "Definition", AAFFile::BytesAUID(AAFModel::Id(paramId)));
        AAFStored::Writer w;
        // The value is stored as an indirect: the type's id goes along with the rational's bytes,
        // so a reader can tell what the bytes are.
        w.Indirect(AAFModel::Id(AAFModel::kTypeRational), AAFFile::BytesRational({num, den}));
        Set(p, "Value", w.out);
        return p;
    }
    ObjectId Operation(const char* op, const char* opName, int64_t length, std::vector<ObjectId> inputs,
                       std::vector<ObjectId> params = {})
    {
        // The definition's input count comes from the list, so a group without inputs, as in Fade,
        // declares 0. The length is the caller's and is not checked against the inputs.
        OperationDef(op, opName, (int32_t)inputs.size());
        const ObjectId g = Component("OperationGroup", length);
        Weak(g, "Operation", op);
        for (ObjectId i : inputs)
            Append(g, "InputSegments", i);
        for (ObjectId p : params)
            Append(g, "Parameters", p);
        return g;
    }
    ObjectId Gain(ObjectId input, int32_t num, int32_t den)
    {
        // The group takes its length from the input, so wrapping a clip in a gain keeps its span
        // in a sequence. The input must therefore have a Length.
        const int64_t len = AAFStored::Reader(AAFFile::Find(f, input, "Length")->data).I64();
        return Operation(kGainOp, "Mono Audio Gain", len, {input},
                         {Constant(AAFModel::kParameterDefAmplitude, "Amplitude", num, den)});
    }
    ObjectId Fade(int64_t length)
    {
        const ObjectId t = Component("Transition", length);
        // The cut point is the middle, rounded down: a fade of 5 is cut at 2.
        Set(t, "CutPoint", AAFFile::BytesI64(length / 2));
        Strong(t, "OperationGroup", Operation(kDissolveOp, "Mono Audio Dissolve", length, {}));
        return t;
    }
    ObjectId Filler(int64_t length) { return Component("Filler", length); }
    ObjectId Timecode(int64_t length, int64_t start, uint16_t fps, bool drop)
    {
        const ObjectId t = Component("Timecode", length, AAFModel::kDataDefTimecode);
        Set(t, "Start", AAFFile::BytesI64(start));
        Set(t, "FPS", AAFFile::BytesU16(fps));
        Set(t, "Drop", AAFFile::BytesBool(drop));
        return t;
    }
    ObjectId Locator(const std::string& url)
    {
        // The locator hangs on nothing until Source appends it to a descriptor.
        const ObjectId l = AAFFile::NewObject(f, "NetworkLocator");
        Set(l, "URLString", Str(url));
        return l;
    }
    // A source mob with a descriptor of cls, its slot 1 and, when essence is
    // given, its embedded essence.
    ObjectId Source(const std::string& name, const char* cls, int64_t length, std::vector<ObjectId> locators,
                    const std::vector<uint8_t>* essence = nullptr, uint32_t channels = 1)
    {
        const ObjectId m = Mob("SourceMob", name);
        const ObjectId d = AAFFile::NewObject(f, cls);
        Set(d, "SampleRate", AAFFile::BytesRational({48000, 1}));
        Set(d, "Length", AAFFile::BytesI64(length));
        const std::string c = cls;
        // These two kinds carry a summary in place of separate format fields. It is 12 bytes, tag,
        // size and form type, with no chunk after them.
        if (c == "WAVEDescriptor" || c == "AIFCDescriptor") {
            AAFStored::Writer s;
            s.Bytes(c == "WAVEDescriptor" ? "RIFF" : "FORM", 4);
            s.U32(36);
            s.Bytes(c == "WAVEDescriptor" ? "WAVE" : "AIFC", 4);
            Set(d, "Summary", s.out);
        } else {
            Set(d, "QuantizationBits", AAFFile::BytesU32(24));
            Set(d, "AudioSamplingRate", AAFFile::BytesRational({48000, 1}));
            Set(d, "Channels", AAFFile::BytesU32(channels));
            // 24 bits are 3 bytes a sample: two channels give a block of 6 bytes and 288000 bytes
            // a second.
            Set(d, "AverageBPS", AAFFile::BytesU32(48000 * 3 * channels));
            Set(d, "BlockAlign", AAFFile::BytesU16((uint16_t)(3 * channels)));
        }
        for (ObjectId l : locators)
            Append(d, "Locator", l);
        Strong(m, "EssenceDescription", d);
        // The clip in the source mob's own slot names no further mob, so the chain ends here.
        Slot(m, 1, "", {48000, 1}, Clip(length, AAFFile::kNone, 0, 0));
        if (essence) {
            const ObjectId e = AAFFile::NewObject(f, "EssenceData");
            // Essence is tied to its mob by id alone and hangs under the file's content object,
            // not under the mob. The bytes go in as given, unchecked against the descriptor.
            Set(e, "MobID", AAFFile::BytesMobID(IdOf(m)));
            EXPECT_TRUE(AAFFile::SetStream(f, e, "Data", *essence, r)) << r;
            Append(f.content, "EssenceData", e);
        }
        return m;
    }
    // A master mob with one slot over a source mob's slot 1.
    ObjectId Master(const std::string& name, ObjectId source, int64_t length)
    {
        // The source must be made first, because Clip reads its id. The clip starts at 0 in slot
        // 1, the slot that Source creates.
        const ObjectId m = Mob("MasterMob", name);
        Slot(m, 1, "", {48000, 1}, Clip(length, source, 1, 0));
        return m;
    }

    std::vector<uint8_t> Bytes(uint32_t sectorBytes)
    {
        // The object tree is first laid out as compound file entries and then written to memory
        // with the sector size asked for.
        CompoundFile::Entry root;
        EXPECT_TRUE(AAFFile::BuildRoot(f, root, r)) << r;
        std::vector<uint8_t> out;
        EXPECT_TRUE(CompoundFile::WriteMemory(root, out, r, sectorBytes)) << r;
        return out;
    }
    std::string Write(const std::string& path, uint32_t sectorBytes = 512)
    {
        const std::vector<uint8_t> b = Bytes(sectorBytes);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is returned for a reader to open.
        std::ofstream(path, std::ios::binary).write((const char*)b.data(), (std::streamsize)b.size());
        return path;
    }
};

} // namespace AAFFixture
