// Compositions built and saved through the AAF interfaces the way the AAF
// writer does: per clip a file source mob and a master mob, and on the track
// a fade-in transition and a gain group around the clip. Beside it the
// container alone writing the same storages and streams from ready-made
// bytes: the floor the interfaces add to. Counters: file size (MB) and the
// process's peak RSS (MB) after the run. Goal to calibrate: the interfaces
// within 3x of the floor.
#include "export/aaf/AAFFile.h"
#include "export/aaf/AAFInterfaces.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Builds one kind of composition through the interfaces and times two ways of getting it to disk.
// AibBuild registers the definitions, then adds a source mob and a master mob per clip, and last
// the composition, whose clips find their masters by mob ID. The first benchmark times that build
// together with Save and Close. The second builds once outside its loop, turns the result into a
// CompoundFile tree and times only the container's save. Both write into the folder AibDir makes
// on its first call.
std::string AibDir()
{
    static const std::string s_dir = [] {
        char t[] = "/tmp/tw-aafbench-XXXXXX";
        const char* d = mkdtemp(t);
        return std::string(d ? d : "/tmp");
    }();
    return s_dir;
}

// Goes through the dictionary's class definition, which is released by hand once the instance
// exists. View and cls are passed separately and nothing here ties them together, so the caller
// has to name a matching pair.
template <class View> View AibNew(IAAFDictionary dict, const aafUID_t& cls)
{
    IAAFClassDef cd;
    View v;
    dict.LookupClassDef(cls, &cd);
    cd.CreateInstance(&v);
    cd.Release();
    return v;
}

// The type of the view handed to QueryInterface selects the interface, so a caller names only the
// target. It serves wherever a call takes a more general view, such as a source clip passed as
// IAAFSegment.
template <class To, class From> To AibAs(const From& from)
{
    To to;
    from.QueryInterface(&to);
    return to;
}

// The whole file through the interfaces; leaves it open for the caller.
IAAFFile AibBuild(const std::string& path, int64_t clips)
{
    AAFLoad(nullptr);
    AAFStored::ProductVersion v = {1, 0, 0, 0, 0};
    aafProductIdentification_t ident;
    ident.companyName = L"Tarnwell";
    ident.productName = L"Tarnwell";
    // Only a pointer is stored, so v has to stay alive while ident is in use.
    ident.productVersion = &v;
    // The composition benchmark comes back with the same path on each iteration, so the previous
    // round's file goes first.
    std::filesystem::remove(path);
    // Widens byte by byte, which is right only for ASCII paths.
    const std::wstring wpath(path.begin(), path.end());
    IAAFFile file;
    IAAFHeader header;
    IAAFDictionary dict;
    IAAFDataDef sound;
    AAFFileOpenNewModifyEx(wpath.c_str(), &kAAFFileKind_Aaf512Binary, 0, &ident, &file);
    file.GetHeader(&header);
    header.GetDictionary(&dict);
    dict.LookupDataDef(kAAFDataDef_Sound, &sound);

    IAAFTypeDef rational;
    dict.LookupTypeDef(kAAFTypeID_Rational, &rational);
    // Definitions are made in order of need: the parameter takes the rational type, and the
    // operation then takes the parameter.
    IAAFParameterDef level = AibNew<IAAFParameterDef>(dict, AUID_AAFParameterDef);
    level.Initialize(kAAFParameterDef_Level, L"Level", L"Dissolve level parameter", rational);
    dict.RegisterParameterDef(level);
    IAAFOperationDef dissolve = AibNew<IAAFOperationDef>(dict, AUID_AAFOperationDef);
    dissolve.Initialize(kAAFOperationDef_MonoAudioDissolve, L"Mono Audio Dissolve", L"A mono audio dissolve");
    dissolve.SetDataDef(sound);
    // A dissolve has two inputs, but the fade groups below get no input segments: in a transition
    // the neighbouring components supply them.
    dissolve.SetNumberInputs(2);
    dissolve.AddParameterDef(level);
    dict.RegisterOperationDef(dissolve);
    IAAFParameterDef amp = AibNew<IAAFParameterDef>(dict, AUID_AAFParameterDef);
    amp.Initialize(kAAFParameterDef_Amplitude, L"Amplitude", L"Gain amplitude parameter", rational);
    dict.RegisterParameterDef(amp);
    IAAFOperationDef gain = AibNew<IAAFOperationDef>(dict, AUID_AAFOperationDef);
    gain.Initialize(kAAFOperationDef_MonoAudioGain, L"Mono Audio Gain", L"A mono audio gain adjustment");
    gain.SetDataDef(sound);
    gain.SetNumberInputs(1);
    gain.AddParameterDef(amp);
    dict.RegisterOperationDef(gain);

    const int64_t len = 48000;
    // Entry i is the mob ID of clip i's master; the composition loop looks it up by the same
    // index.
    std::vector<aafMobID_t> masters;
    for (int64_t i = 0; i < clips; i++) {
        const std::wstring name = L"Clip " + std::to_wstring(i);
        IAAFSourceMob src = AibNew<IAAFSourceMob>(dict, AUID_AAFSourceMob);
        IAAFMob srcMob = AibAs<IAAFMob>(src);
        srcMob.SetName(name.c_str());
        IAAFWAVEDescriptor wave = AibNew<IAAFWAVEDescriptor>(dict, AUID_AAFWAVEDescriptor);
        IAAFFileDescriptor fd = AibAs<IAAFFileDescriptor>(wave);
        fd.SetSampleRate({48000, 1});
        fd.SetLength(len);
        // The 40 bytes after the four letters are zero, so the summary has a size but describes no
        // format.
        const uint8_t summary[44] = {'R', 'I', 'F', 'F'};
        wave.SetSummary(sizeof(summary), summary);
        IAAFLocator loc = AibAs<IAAFLocator>(AibNew<IAAFNetworkLocator>(dict, AUID_AAFNetworkLocator));
        const std::wstring url = L"file:///Audio%20Files/Clip%20" + std::to_wstring(i) + L".wav";
        loc.SetPath(url.c_str());
        AibAs<IAAFEssenceDescriptor>(wave).AppendLocator(loc);
        src.SetEssenceDescriptor(AibAs<IAAFEssenceDescriptor>(wave));
        IAAFSourceClip end = AibNew<IAAFSourceClip>(dict, AUID_AAFSourceClip);
        // A default reference, because the chain from composition to master to file source ends
        // here.
        end.Initialize(sound, len, aafSourceRef_t());
        srcMob.AppendNewTimelineSlot({48000, 1}, AibAs<IAAFSegment>(end), 1, L"Audio", 0, nullptr);
        aafSourceRef_t ref;
        srcMob.GetMobID(&ref.sourceID);
        // Has to equal the slot ID passed to AppendNewTimelineSlot above, since a reference names
        // a mob and a slot in it.
        ref.sourceSlotID = 1;
        header.AddMob(srcMob);
        IAAFMob master = AibAs<IAAFMob>(AibNew<IAAFMasterMob>(dict, AUID_AAFMasterMob));
        master.SetName(name.c_str());
        IAAFSourceClip mc = AibNew<IAAFSourceClip>(dict, AUID_AAFSourceClip);
        mc.Initialize(sound, len, ref);
        master.AppendNewTimelineSlot({48000, 1}, AibAs<IAAFSegment>(mc), 1, L"Audio", 0, nullptr);
        masters.emplace_back();
        master.GetMobID(&masters.back());
        header.AddMob(master);
    }
    IAAFMob comp = AibAs<IAAFMob>(AibNew<IAAFCompositionMob>(dict, AUID_AAFCompositionMob));
    comp.SetName(L"Tarnwell Timeline");
    IAAFSequence seq = AibNew<IAAFSequence>(dict, AUID_AAFSequence);
    seq.Initialize(sound);
    for (int64_t i = 0; i < clips; i++) {
        // The filler gives the fade something to start from. A transition overlaps both
        // neighbours, so its 500 frames must fit into the filler and into the clip. Each round
        // thus lengthens the track by 1,000 - 500 + 48,000 = 48,500 frames.
        IAAFFiller gap = AibNew<IAAFFiller>(dict, AUID_AAFFiller);
        gap.Initialize(sound, 1000);
        seq.AppendComponent(AibAs<IAAFComponent>(gap));
        IAAFOperationGroup fade = AibNew<IAAFOperationGroup>(dict, AUID_AAFOperationGroup);
        fade.Initialize(sound, 500, dissolve);
        IAAFConstantValue one = AibNew<IAAFConstantValue>(dict, AUID_AAFConstantValue);
        const aafRational_t unity = {1, 1};
        // The value goes in as raw bytes with their size, so the struct has to match the rational
        // type the parameter was defined with.
        one.Initialize(level, sizeof(unity), &unity);
        fade.AddParameter(AibAs<IAAFParameter>(one));
        IAAFTransition t = AibNew<IAAFTransition>(dict, AUID_AAFTransition);
        t.Initialize(sound, 500, 0, fade);
        seq.AppendComponent(AibAs<IAAFComponent>(t));
        IAAFSourceClip clip = AibNew<IAAFSourceClip>(dict, AUID_AAFSourceClip);
        aafSourceRef_t ref;
        ref.sourceID = masters[(size_t)i];
        ref.sourceSlotID = 1;
        clip.Initialize(sound, len, ref);
        IAAFOperationGroup g = AibNew<IAAFOperationGroup>(dict, AUID_AAFOperationGroup);
        g.Initialize(sound, len, gain);
        // The clip sits inside the gain group and only the group joins the sequence; both have the
        // same length.
        g.AppendInputSegment(AibAs<IAAFSegment>(clip));
        IAAFConstantValue cv = AibNew<IAAFConstantValue>(dict, AUID_AAFConstantValue);
        // Exactly 2, written with large terms instead of 2/1.
        const aafRational_t r = {171798690, 85899345};
        cv.Initialize(amp, sizeof(r), &r);
        g.AddParameter(AibAs<IAAFParameter>(cv));
        seq.AppendComponent(AibAs<IAAFComponent>(g));
    }
    comp.AppendNewTimelineSlot({48000, 1}, AibAs<IAAFSegment>(seq), 1, L"Track 1", 0, nullptr);
    // Added last, after the masters its clips refer to.
    header.AddMob(comp);
    return file;
}

// ru_maxrss is in kilobytes on Linux and is a high-water mark that never falls, so a later,
// smaller run still reports the peak of an earlier, larger one.
double AibPeakRssMB()
{
    struct rusage u = {};
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_maxrss / 1024.0;
}

void BM_AAFInterfacesComposition(benchmark::State& state)
{
    const std::string path = AibDir() + "/composition.aaf";
    for (auto _ : state) {
        // Building belongs to the measured time here, as do saving and closing.
        IAAFFile file = AibBuild(path, state.range(0));
        if (AAFRESULT_FAILED(file.Save()))
            state.SkipWithError(AAFInterfaces::LastFailure().c_str());
        file.Close();
    }
    state.counters["sizeMB"] = (double)std::filesystem::file_size(path) / 1e6;
    state.counters["peakRssMB"] = AibPeakRssMB();
}
BENCHMARK(BM_AAFInterfacesComposition)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

// The container alone: the same tree of storages and streams, made once
// outside the timing, saved from its ready-made bytes.
void BM_AAFContainerFloor(benchmark::State& state)
{
    const std::string path = AibDir() + "/floor.aaf";
    IAAFFile file = AibBuild(AibDir() + "/floor-source.aaf", state.range(0));
    CompoundFile::Entry root;
    std::string reason;
    // The tree is filled while the file is still open. The file is closed before the loop starts,
    // so the saves have to work from root alone.
    AAFFile::BuildRoot(*AAFInterfaces::FileOf(file.h), root, reason);
    file.Close();
    // The peak is the process's: what the setup reached tells the save's own
    // share apart.
    const double setupRssMB = AibPeakRssMB();
    for (auto _ : state) {
        // Each round writes to a path that is free again; the removal counts towards the measured
        // time.
        std::filesystem::remove(path);
        if (!CompoundFile::Save(root, path, reason))
            state.SkipWithError(reason.c_str());
    }
    state.counters["sizeMB"] = (double)std::filesystem::file_size(path) / 1e6;
    state.counters["setupPeakRssMB"] = setupRssMB;
    state.counters["peakRssMB"] = AibPeakRssMB();
}
// The same clip counts as the composition benchmark, so the times can be set side by side for the
// ratio.
BENCHMARK(BM_AAFContainerFloor)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

} // namespace
