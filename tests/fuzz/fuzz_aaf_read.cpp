// libFuzzer harness for reading AAFs through the SDK's reading calls: bytes
// to container to objects to the walk a returned session's reader makes
// (compositions, slots, segments, source chains, descriptors, locators,
// essence sizes). An input that is a compound file is read whole (seed it
// with tests/fuzz/corpus/aaf/). Any other input picks, by its first byte,
// one stream of a small built-in session and replaces its bytes with the
// rest, so mutations reach the object loader and the calls rather than the
// container's checks. The reconform's own read of a session is
// fuzz_aaf_session's.
#include "export/aaf/AAFFile.h"
#include "export/aaf/AAFInterfaces.h"
#include "export/aaf/AAFRead.h"

#include "tests/support/AAFReadWalk.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using AAFFile::ObjectId;

// A mixing host's shape: a gain group and a fade in a sequence, a clip
// through a master mob to a source mob with a locator and embedded essence.
CompoundFile::Entry FrBuild()
{
    AAFFile::File f;
    std::string r;
    AAFFile::Create(f, AAFFile::ProductInfo(), r);
    const AAFStored::AUID sound = AAFModel::Id(AAFModel::kDataDefSound);
    AAFFile::LookupDefinition(f, "DataDefinitions", sound);
    auto str = [](const char* t) {
        std::vector<uint8_t> b;
        AAFFile::BytesString(t, b);
        return b;
    };
    auto component = [&](const char* cls, int64_t len) {
        const ObjectId c = AAFFile::NewObject(f, cls);
        AAFFile::SetWeak(f, c, "DataDefinition", AAFFile::BytesAUID(sound), r);
        AAFFile::SetData(f, c, "Length", AAFFile::BytesI64(len), r);
        return c;
    };
    auto clip = [&](ObjectId target, int64_t len) {
        const ObjectId c = component("SourceClip", len);
        AAFStored::MobID id;
        if (target)
            id = AAFStored::Reader(AAFFile::Find(f, target, "MobID")->data).Mob();
        AAFFile::SetData(f, c, "SourceID", AAFFile::BytesMobID(id), r);
        AAFFile::SetData(f, c, "SourceMobSlotID", AAFFile::BytesU32(1), r);
        AAFFile::SetData(f, c, "StartTime", AAFFile::BytesI64(5), r);
        return c;
    };
    auto slot = [&](ObjectId mob, ObjectId seg) {
        const ObjectId s = AAFFile::NewObject(f, "TimelineMobSlot");
        AAFFile::SetData(f, s, "SlotID", AAFFile::BytesU32(1), r);
        AAFFile::SetData(f, s, "SlotName", str("A1"), r);
        AAFFile::SetData(f, s, "EditRate", AAFFile::BytesRational({48000, 1}), r);
        AAFFile::SetData(f, s, "Origin", AAFFile::BytesI64(0), r);
        AAFFile::SetStrong(f, s, "Segment", seg, r);
        AAFFile::AppendStrong(f, mob, "Slots", s, r);
    };
    auto mob = [&](const char* cls, const char* name) {
        ObjectId m = AAFFile::kNone;
        AAFFile::NewMob(f, cls, m, r);
        AAFFile::SetData(f, m, "Name", str(name), r);
        AAFFile::AddMob(f, m, r);
        return m;
    };
    const ObjectId src = mob("SourceMob", "Take");
    const ObjectId desc = AAFFile::NewObject(f, "PCMDescriptor");
    AAFFile::SetData(f, desc, "SampleRate", AAFFile::BytesRational({48000, 1}), r);
    AAFFile::SetData(f, desc, "Length", AAFFile::BytesI64(100), r);
    AAFFile::SetData(f, desc, "QuantizationBits", AAFFile::BytesU32(24), r);
    AAFFile::SetData(f, desc, "AudioSamplingRate", AAFFile::BytesRational({48000, 1}), r);
    AAFFile::SetData(f, desc, "Channels", AAFFile::BytesU32(2), r);
    AAFFile::SetData(f, desc, "AverageBPS", AAFFile::BytesU32(288000), r);
    AAFFile::SetData(f, desc, "BlockAlign", AAFFile::BytesU16(6), r);
    const ObjectId loc = AAFFile::NewObject(f, "NetworkLocator");
    AAFFile::SetData(f, loc, "URLString", str("file:///a%20b.wav"), r);
    AAFFile::AppendStrong(f, desc, "Locator", loc, r);
    AAFFile::SetStrong(f, src, "EssenceDescription", desc, r);
    slot(src, clip(AAFFile::kNone, 100));
    const ObjectId ess = AAFFile::NewObject(f, "EssenceData");
    AAFFile::SetData(f, ess, "MobID", AAFFile::BytesMobID(AAFStored::Reader(AAFFile::Find(f, src, "MobID")->data).Mob()), r);
    AAFFile::SetStream(f, ess, "Data", std::vector<uint8_t>(600, 3), r);
    AAFFile::AppendStrong(f, f.content, "EssenceData", ess, r);
    const ObjectId master = mob("MasterMob", "Take");
    slot(master, clip(src, 100));

    const ObjectId opDef = AAFFile::NewObject(f, "OperationDefinition");
    AAFFile::SetData(f, opDef, "Identification", AAFFile::BytesAUID(AAFModel::Id(AAFModel::kOperationDefMonoAudioGain)), r);
    AAFFile::SetData(f, opDef, "Name", str("Gain"), r);
    AAFFile::SetWeak(f, opDef, "DataDefinition", AAFFile::BytesAUID(sound), r);
    AAFFile::SetData(f, opDef, "NumberInputs", AAFFile::BytesI32(1), r);
    AAFFile::AddDefinition(f, "OperationDefinitions", opDef, r);
    const ObjectId gain = component("OperationGroup", 50);
    AAFFile::SetWeak(f, gain, "Operation", AAFFile::BytesAUID(AAFModel::Id(AAFModel::kOperationDefMonoAudioGain)), r);
    AAFFile::AppendStrong(f, gain, "InputSegments", clip(master, 50), r);
    const ObjectId cv = AAFFile::NewObject(f, "ConstantValue");
    AAFFile::SetData(f, cv, "Definition", AAFFile::BytesAUID(AAFModel::Id(AAFModel::kParameterDefAmplitude)), r);
    AAFStored::Writer w;
    w.Indirect(AAFModel::Id(AAFModel::kTypeRational), AAFFile::BytesRational({1, 2}));
    AAFFile::SetData(f, cv, "Value", w.out, r);
    AAFFile::AppendStrong(f, gain, "Parameters", cv, r);
    const ObjectId fade = component("Transition", 4);
    AAFFile::SetData(f, fade, "CutPoint", AAFFile::BytesI64(2), r);
    const ObjectId fadeOp = component("OperationGroup", 4);
    AAFFile::SetWeak(f, fadeOp, "Operation", AAFFile::BytesAUID(AAFModel::Id(AAFModel::kOperationDefMonoAudioGain)), r);
    AAFFile::SetStrong(f, fade, "OperationGroup", fadeOp, r);
    const ObjectId seq = component("Sequence", 96);
    AAFFile::AppendStrong(f, seq, "Components", gain, r);
    AAFFile::AppendStrong(f, seq, "Components", fade, r);
    AAFFile::AppendStrong(f, seq, "Components", clip(master, 50), r);
    const ObjectId comp = mob("CompositionMob", "Mix");
    slot(comp, seq);

    CompoundFile::Entry root;
    AAFFile::BuildRoot(f, root, r);
    return root;
}

void FrStreams(CompoundFile::Entry& e, std::vector<CompoundFile::Entry*>& out)
{
    for (CompoundFile::Entry& c : e.children) {
        if (c.storage)
            FrStreams(c, out);
        else
            out.push_back(&c);
    }
}

void FrAdopt(AAFFile::File&& f)
{
    IAAFFile file{AAFInterfaces::AdoptRead(std::move(f), "fuzz.aaf")};
    IAAFHeader header;
    if (AAFRESULT_SUCCEEDED(file.GetHeader(&header))) {
        AAFReadWalk::Walk(header);
        header.Release();
    }
    file.Close();
}

void FrWalk(const CompoundFile::Entry& root)
{
    AAFFile::File f;
    std::vector<std::string> notes;
    std::string reason;
    if (AAFRead::FromEntry(root, f, notes, reason))
        FrAdopt(std::move(f));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const uint8_t kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (size >= 8 && std::memcmp(data, kMagic, 8) == 0) {
        // The reading path a file on disk takes: its tree built from the
        // checked layout, large streams read in place.
        AAFFile::File f;
        std::vector<std::string> notes;
        std::string reason;
        if (AAFRead::FromMemory(data, size, f, notes, reason))
            FrAdopt(std::move(f));
        return 0;
    }
    if (size == 0)
        return 0;
    static const CompoundFile::Entry s_base = FrBuild();
    CompoundFile::Entry root = s_base;
    std::vector<CompoundFile::Entry*> streams;
    FrStreams(root, streams);
    if (streams.empty())
        return 0;
    streams[data[0] % streams.size()]->data.assign(data + 1, data + size);
    FrWalk(root);
    return 0;
}
