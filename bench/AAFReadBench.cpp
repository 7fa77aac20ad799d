// Reading a returned session: a file of N clips in the shape our writer
// gives (per clip a file source mob with a WAVE descriptor and locator, a
// master mob, and on the track a filler, a fade and a gain group around the
// clip), opened through the SDK's reading calls and walked the way the
// session reader walks it. Beside it the container alone reading the same
// bytes: the floor the object loading and the calls add to. Counters: file
// size (MB) and the process's peak RSS (MB). Goal to calibrate: 2,000 clips
// opened and walked within 3x of the container's read.
#include "export/aaf/AAFFile.h"
#include "export/aaf/AAFInterfaces.h"

#include "tests/support/AAFReadWalk.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using AAFFile::ObjectId;

// Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB: 524288 becomes 512. It is the
// high-water mark of the whole process and cannot fall, so it also covers building the test file
// and whatever benchmark ran earlier.
double ArbPeakRssMB()
{
    struct rusage u = {};
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_maxrss / 1024.0;
}

// The file, written once per clip count into a temporary folder.
std::string ArbFile(int64_t clips)
{
    static std::string s_dir = [] {
        char t[] = "/tmp/tw-aafreadbench-XXXXXX";
        const char* d = mkdtemp(t);
        return std::string(d ? d : "/tmp");
    }();
    const std::string path = s_dir + "/returned-" + std::to_string(clips) + ".aaf";
    // The clip count in the name acts as the cache key: a later call with the same count, from the
    // other benchmark or a repeat by the library, returns here without building again.
    if (std::filesystem::exists(path))
        return path;
    AAFFile::File f;
    std::string r;
    AAFFile::Create(f, AAFFile::ProductInfo(), r);
    const AAFStored::AUID sound = AAFModel::Id(AAFModel::kDataDefSound);
    AAFFile::LookupDefinition(f, "DataDefinitions", sound);
    auto str = [](const std::string& t) {
        std::vector<uint8_t> b;
        AAFFile::BytesString(t, b);
        return b;
    };
    // Fills a definition before handing it to AddDefinition. An operation definition gets the
    // sound data definition and one input; the other kind passed here, a parameter definition,
    // gets the rational type, which matches the rational gain value written for each clip.
    auto def = [&](const char* set, const char* cls, const char* id, const char* name) {
        const ObjectId d = AAFFile::NewObject(f, cls);
        AAFFile::SetData(f, d, "Identification", AAFFile::BytesAUID(AAFModel::Id(id)), r);
        AAFFile::SetData(f, d, "Name", str(name), r);
        if (std::string(cls) == "OperationDefinition") {
            AAFFile::SetWeak(f, d, "DataDefinition", AAFFile::BytesAUID(sound), r);
            AAFFile::SetData(f, d, "NumberInputs", AAFFile::BytesI32(1), r);
        } else {
            AAFFile::SetWeak(f, d, "Type", AAFFile::BytesAUID(AAFModel::Id(AAFModel::kTypeRational)), r);
        }
        AAFFile::AddDefinition(f, set, d, r);
    };
    def("OperationDefinitions", "OperationDefinition", AAFModel::kOperationDefMonoAudioGain, "Mono Audio Gain");
    def("OperationDefinitions", "OperationDefinition", AAFModel::kOperationDefMonoAudioDissolve, "Dissolve");
    def("ParameterDefinitions", "ParameterDefinition", AAFModel::kParameterDefAmplitude, "Amplitude");
    // The new component belongs to nothing yet: the caller has to attach it with SetStrong or
    // AppendStrong. Length counts edit units, which at the slots' rate of 48000/1 are samples.
    auto component = [&](const char* cls, int64_t len) {
        const ObjectId c = AAFFile::NewObject(f, cls);
        AAFFile::SetWeak(f, c, "DataDefinition", AAFFile::BytesAUID(sound), r);
        AAFFile::SetData(f, c, "Length", AAFFile::BytesI64(len), r);
        return c;
    };
    // The clip refers to its target by a copy of the target's MobID, so that mob must already have
    // one. With kNone the id keeps its default value, which ends the chain at the file source mob.
    // Slot 1 is the number slot() gives.
    auto clip = [&](ObjectId target, int64_t len) {
        const ObjectId c = component("SourceClip", len);
        AAFStored::MobID id;
        if (target)
            id = AAFStored::Reader(AAFFile::Find(f, target, "MobID")->data).Mob();
        AAFFile::SetData(f, c, "SourceID", AAFFile::BytesMobID(id), r);
        AAFFile::SetData(f, c, "SourceMobSlotID", AAFFile::BytesU32(1), r);
        AAFFile::SetData(f, c, "StartTime", AAFFile::BytesI64(0), r);
        return c;
    };
    // SlotID can be the constant 1 because each mob built here receives a single slot, and clip()
    // relies on the same number. A second slot on a mob would need its own id.
    auto slot = [&](ObjectId mob, ObjectId seg, const char* name) {
        const ObjectId s = AAFFile::NewObject(f, "TimelineMobSlot");
        AAFFile::SetData(f, s, "SlotID", AAFFile::BytesU32(1), r);
        AAFFile::SetData(f, s, "SlotName", str(name), r);
        AAFFile::SetData(f, s, "EditRate", AAFFile::BytesRational({48000, 1}), r);
        AAFFile::SetData(f, s, "Origin", AAFFile::BytesI64(0), r);
        AAFFile::SetStrong(f, s, "Segment", seg, r);
        AAFFile::AppendStrong(f, mob, "Slots", s, r);
    };
    auto mob = [&](const char* cls, const std::string& name) {
        ObjectId m = AAFFile::kNone;
        AAFFile::NewMob(f, cls, m, r);
        AAFFile::SetData(f, m, "Name", str(name), r);
        AAFFile::AddMob(f, m, r);
        return m;
    };
    const int64_t len = 48000;
    const ObjectId seq = component("Sequence", 0);
    int64_t total = 0;
    for (int64_t i = 0; i < clips; i++) {
        const std::string name = "Clip " + std::to_string(i);
        // The order follows the references: the source mob comes first, the master's clip reads
        // its MobID, and the composition's clip further down reads the master's.
        const ObjectId src = mob("SourceMob", name);
        const ObjectId wave = AAFFile::NewObject(f, "WAVEDescriptor");
        AAFFile::SetData(f, wave, "SampleRate", AAFFile::BytesRational({48000, 1}), r);
        AAFFile::SetData(f, wave, "Length", AAFFile::BytesI64(len), r);
        // Twelve bytes: the RIFF tag, a size of zero and the WAVE tag, with no format chunk after
        // them.
        AAFFile::SetData(f, wave, "Summary", std::vector<uint8_t>{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, r);
        const ObjectId loc = AAFFile::NewObject(f, "NetworkLocator");
        AAFFile::SetData(f, loc, "URLString", str("file:///Audio%20Files/Clip%20" + std::to_string(i) + ".wav"), r);
        AAFFile::AppendStrong(f, wave, "Locator", loc, r);
        AAFFile::SetStrong(f, src, "EssenceDescription", wave, r);
        slot(src, clip(AAFFile::kNone, len), "Audio");
        const ObjectId master = mob("MasterMob", name);
        slot(master, clip(src, len), "Audio");

        AAFFile::AppendStrong(f, seq, "Components", component("Filler", 1000), r);
        // A transition overlaps the segments on both sides, so neither may be shorter than it: its
        // 500 samples fit in the filler's 1000 before it and the gain group's 48000 after it.
        const ObjectId fade = component("Transition", 500);
        AAFFile::SetData(f, fade, "CutPoint", AAFFile::BytesI64(0), r);
        const ObjectId fadeOp = component("OperationGroup", 500);
        AAFFile::SetWeak(f, fadeOp, "Operation", AAFFile::BytesAUID(AAFModel::Id(AAFModel::kOperationDefMonoAudioDissolve)), r);
        AAFFile::SetStrong(f, fade, "OperationGroup", fadeOp, r);
        AAFFile::AppendStrong(f, seq, "Components", fade, r);
        const ObjectId gain = component("OperationGroup", len);
        AAFFile::SetWeak(f, gain, "Operation", AAFFile::BytesAUID(AAFModel::Id(AAFModel::kOperationDefMonoAudioGain)), r);
        AAFFile::AppendStrong(f, gain, "InputSegments", clip(master, len), r);
        const ObjectId cv = AAFFile::NewObject(f, "ConstantValue");
        AAFFile::SetData(f, cv, "Definition", AAFFile::BytesAUID(AAFModel::Id(AAFModel::kParameterDefAmplitude)), r);
        // An indirect value carries its type along with its data, here the rational 1/2, a gain of
        // about -6 dB.
        AAFStored::Writer w;
        w.Indirect(AAFModel::Id(AAFModel::kTypeRational), AAFFile::BytesRational({1, 2}));
        AAFFile::SetData(f, cv, "Value", w.out, r);
        AAFFile::AppendStrong(f, gain, "Parameters", cv, r);
        AAFFile::AppendStrong(f, seq, "Components", gain, r);
        // The transition is subtracted because its neighbours overlap by that much: 1000 - 500 +
        // 48000 = 48500 samples per clip, or 97,000,000 for 2,000 clips.
        total += 1000 - 500 + len;
    }
    // The sequence was created with length 0, as the sum is known only after the loop.
    AAFFile::SetData(f, seq, "Length", AAFFile::BytesI64(total), r);
    slot(mob("CompositionMob", "Returned mix"), seq, "Track 1");
    CompoundFile::Entry root;
    std::vector<uint8_t> bytes;
    if (!AAFFile::BuildRoot(f, root, r) || !CompoundFile::WriteMemory(root, bytes, r))
        return "";
    std::ofstream(path, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
    return path;
}

// The file is made before the timed loop, so an iteration covers opening and walking alone.
void BM_AAFReadWalk(benchmark::State& state)
{
    const std::string path = ArbFile(state.range(0));
    if (path.empty()) {
        state.SkipWithError("the file could not be written");
        return;
    }
    AAFReadWalk::Counts counts;
    for (auto _ : state) {
        std::string listing, reason;
        if (!AAFReadWalk::WalkFile(path, listing, &counts, reason, false))
            state.SkipWithError(reason.c_str());
        benchmark::DoNotOptimize(listing.data());
    }
    // Taken from the walk rather than from the argument, so it shows how many clips the reader
    // really found.
    state.counters["clips"] = counts.clips;
    state.counters["sizeMB"] = (double)std::filesystem::file_size(path) / 1e6;
    state.counters["peakRssMB"] = ArbPeakRssMB();
}
BENCHMARK(BM_AAFReadWalk)->Arg(2000)->Unit(benchmark::kMillisecond);

// Uses the same argument as the walk and so gets the same file from ArbFile: the difference
// between the two times is the object loading plus the calls.
void BM_AAFReadContainerFloor(benchmark::State& state)
{
    const std::string path = ArbFile(state.range(0));
    for (auto _ : state) {
        CompoundFile::Entry root;
        std::string reason;
        if (!CompoundFile::ReadFile(path, root, reason))
            state.SkipWithError(reason.c_str());
        benchmark::DoNotOptimize(root.children.data());
    }
    state.counters["sizeMB"] = (double)std::filesystem::file_size(path) / 1e6;
    // If the walk ran earlier in this process, this value is at least the walk's peak, so it is no
    // measure of the container's own memory.
    state.counters["peakRssMB"] = ArbPeakRssMB();
}
BENCHMARK(BM_AAFReadContainerFloor)->Arg(2000)->Unit(benchmark::kMillisecond);

} // namespace
