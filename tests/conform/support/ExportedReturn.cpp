/*
 * Runs the real export job on synthetic audio, reads the delivery back, and from it builds in
 * memory the session a mixing host could hand back. Export, ExportPrints and ExportClipPrints go
 * through ErExport, which fills the engine, mixer and UI globals, calls ExportJob and gathers what
 * came out in an Exported. Its legs tie each print to indices that hold for both delivered.clips
 * and audio. ReturnExported follows those legs, so it needs a result of Export or ExportPrints.
 * Since the globals belong to the whole process, two exports must not run at the same time.
 */
#include "tests/conform/support/ExportedReturn.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "conform/reconform/AAFSession.h"
#include "documents/presets/LedgerLookup.h"
#include "documents/presets/LedgerStore.h"
#include "export/ExportAAF.h"
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "platform/NumText.h"
#include "platform/UserDirs.h"
#include "tests/conform/support/ReturnedAudio.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

namespace ReturnedSession {

namespace {

// A delivered file's first channel at full scale 1; exact for 24-bit files,
// whose samples a float holds without rounding.
std::vector<float> ErRead(const std::string& path)
{
    std::vector<float> out;
    for (int32_t v : ReturnedAudio::Read(path))
        out.push_back((float)((double)v / 2147483648.0));
    return out;
}

// Writes 24-bit mono as a mixing host renders it: samples rounded once, so a
// clip the host wrote again without processing keeps every delivered sample.
bool ErWrite(const std::string& path, const std::vector<float>& samples)
{
    SF_INFO info{};
    info.samplerate = (int)kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return false;
    std::vector<int32_t> ints;
    ints.reserve(samples.size());
    for (float v : samples) {
        // Scales to 24-bit steps, then shifts them into the top of a 32-bit integer, which is
        // where libsndfile takes PCM_24 from. A sample of 0.5 becomes 4194304, is stored as
        // 1073741824, and ErRead divides that by 2^31 to get 0.5 again. Full scale 1.0 would round
        // to 8388608, one step too many, so the clamp holds it at 8388607.
        const double x = std::round((double)v * 8388608.0);
        ints.push_back((int32_t)std::clamp(x, -8388608.0, 8388607.0) * 256);
    }
    const sf_count_t wrote = sf_writef_int(f, ints.data(), (sf_count_t)ints.size());
    sf_close(f);
    // A short write counts as failure too, so a full disk doesn't pass for a good file.
    return wrote == (sf_count_t)ints.size();
}

// The session globals the export job reads, put back when the delivery is made.
struct ErSessionGlobals {
    // These initialisers copy the globals while the object is being constructed, so it has to be
    // created before anything is changed.
    std::vector<SyncEvent> events = eng.events;
    LayerList results = eng.results;
    TrackLayout layout = eng.trackLayout;
    float totalDuration = eng.totalDuration;
    std::vector<CachedAudio> blocks;
    int sampleRate = mixer.sampleRate;
    bool cacheReady = mixer.cacheReady.load();
    int32_t projectRate = ui.projectSampleRate;
    ErSessionGlobals()
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        // Cached blocks carry audio, so they are moved out rather than copied, under the lock that
        // guards the list. The mixer is left with an empty list until the export sets its own.
        blocks = std::move(mixer.blocks);
        mixer.blocks.clear();
    }
    ~ErSessionGlobals()
    {
        eng.events = events;
        eng.results = results;
        eng.trackLayout = layout;
        eng.totalDuration = totalDuration;
        {
            std::lock_guard<std::mutex> lock(mixer.cacheMutex);
            mixer.blocks = std::move(blocks);
        }
        mixer.sampleRate = sampleRate;
        mixer.cacheReady.store(cacheReady);
        ui.projectSampleRate = projectRate;
    }
};

} // namespace

namespace {

// Fill chunks of a layer of frames, in samples of its source: three pieces
// from scattered places, the later two crossfading into the one before.
std::vector<ResultBlock::FillChunkInfo> ErChunks(int64_t frames)
{
    // The crossfade is a twentieth of a second. Each later chunk overlaps the one before by x, so
    // the lengths must add up to frames + 2x. With 100000 frames at 48000 Hz, x is 2400 and the
    // chunks are 40000, 37400 and 27400 long: 104800 in all, less two overlaps of 2400, gives
    // 100000.
    const int32_t x = (int32_t)(kRate / 20);
    const int32_t first = (int32_t)(frames * 2 / 5), second = (int32_t)(frames * 7 / 20) + x;
    const int32_t third = (int32_t)frames - first - second + 2 * x;
    return {{(int32_t)(kRate / 2), first, 0}, {(int32_t)(kRate * 5 / 2), second, x}, {(int32_t)kRate, third, x}};
}

// Lays each PrintSpec out as one event with a result block per layer, exports that, and collects
// either the AAF's clips or, with wavClips, the separate WAV files. Problems are reported through
// EXPECT and don't stop the run, so a caller can get a partly filled result.
Exported ErExport(const std::string& dir, unsigned number, const std::vector<PrintSpec>& prints, double sessionStart,
                  bool stereo, bool wavClips = false)
{
    Exported p;
    p.dir = dir;
    std::filesystem::create_directories(dir + "/library");

    // Must stay ahead of the assignments below. Its destructor restores the saved values on both
    // return paths.
    ErSessionGlobals saved;
    mixer.sampleRate = (int)kRate;
    mixer.cacheReady.store(true);
    for (auto& g : mixer.busGain)
        g = 1.0f;
    mixer.masterGain = 1.0f;
    TrackLayout layout;
    layout.busCount = 1;
    for (int i = 0; i < TrackLayout::kMaxBuses; i++)
        layout.busOrder[i] = i;
    std::snprintf(layout.buses[0].name, sizeof layout.buses[0].name, "FX");
    eng.trackLayout = layout;
    double end = 0.0;
    std::vector<CachedAudio> blocks;
    size_t layerNumber = 0;
    for (size_t k = 0; k < prints.size(); k++) {
        const PrintSpec& spec = prints[k];
        SyncEvent e;
        e.shape = spec.shape;
        e.time = (float)spec.time;
        // An event lasts until its latest layer ends: layers at 0 for 1 s and at 0.5 for 2 s give
        // a span of 2.5 s.
        double span = 0.0;
        for (const LayerSpec& l : spec.layers)
            span = std::max(span, l.offset + l.length);
        e.duration = (float)span;
        Num::CFormatTo(e.keywords, sizeof e.keywords, "fx%zu", k);
        p.events.push_back(e);
        for (const LayerSpec& l : spec.layers) {
            // Counts layers across all events, not within one, so names and library files such as
            // fx3.wav never repeat in an export.
            const size_t n = layerNumber++;
            const int64_t frames = (int64_t)std::llround(l.length * kRate);
            // The source on disk, so the clip ships it with handles each side
            // (a fill ships all of it).
            const int channels = stereo ? 2 : 1;
            // A fill needs at least four seconds of source because ErChunks starts its second
            // piece 2.5 seconds in, and a short layer's source would end before that piece does.
            const int64_t sourceFrames =
                l.fill ? std::max<int64_t>(frames + 2 * kExportHandle, 4 * kRate) : frames + 2 * kExportHandle;
            std::vector<std::vector<float>> source;
            for (int c = 0; c < channels; c++) {
                // The seed makes each file's bursts differ: number 2, second channel, layer 3
                // gives 2103. Layers and channels stay apart as long as an export has fewer than
                // 100 layers.
                source.push_back(
                    ReturnedAudio::Bursts(sourceFrames, 1000 * (uint64_t)number + 100 * (uint64_t)c + n));
                for (float& v : source.back())
                    v *= 0.5f;
            }
            ResultBlock r;
            r.name = Num::CFormat("fx%zu", n);
            r.filepath = Num::CFormat("%s/library/fx%zu.wav", dir.c_str(), n);
            SF_INFO info{};
            info.samplerate = (int)kRate;
            info.channels = channels;
            info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
            if (SNDFILE* f = sf_open(r.filepath.c_str(), SFM_WRITE, &info)) {
                std::vector<float> all;
                for (int64_t i = 0; i < sourceFrames; i++)
                    for (int c = 0; c < channels; c++)
                        all.push_back(source[(size_t)c][(size_t)i]);
                sf_writef_float(f, all.data(), sourceFrames);
                sf_close(f);
            }
            // Each layer of an event on a row of its own, as casting packs them.
            const int32_t row = (int32_t)(&l - spec.layers.data());
            r.group = 0;
            r.track = row;
            r.groupTrack = row;
            r.fmt = stereo ? 1 : 0;
            r.eventIdx = (int32_t)k;
            r.startTime = (float)(spec.time + l.offset);
            r.duration = (float)l.length;
            // Playback starts after the head handle, leaving kExportHandle frames of real audio on
            // either side of the clip.
            r.sourceOffset = (float)((double)kExportHandle / kRate);
            r.sourceDuration = (float)l.length;
            CachedAudio b;
            if (l.fill) {
                // A fill replaces the plain offset and duration set above: its source range is the
                // whole file, and the chunks say which parts are used. The cached block gets the
                // same chunks, so the two descriptions agree.
                r.procMode = ProcMode::Fill;
                r.sourceOffset = 0.0f;
                r.sourceDuration = (float)((double)sourceFrames / kRate);
                r.fillChunks = ErChunks(frames);
                for (const ResultBlock::FillChunkInfo& c : r.fillChunks)
                    b.fillChunks.push_back({c.s, c.l, c.x});
                b.chunkCount = (int32_t)b.fillChunks.size();
            }
            b.uid = r.uid;
            b.start = r.startTime;
            b.duration = r.duration;
            b.frames = (int32_t)frames;
            b.bus = 0;
            // Taken before r is pushed, so the size is the index r is about to get.
            b.resultIndex = (int32_t)p.results.size();
            b.eventIndex = (int32_t)k;
            b.stereo = stereo;
            // The cache holds just the span the clip plays, without handles, starting at the same
            // source frame as r.sourceOffset does for a plain layer.
            b.left.assign(source[0].begin() + kExportHandle, source[0].begin() + kExportHandle + frames);
            if (stereo)
                b.right.assign(source[1].begin() + kExportHandle, source[1].begin() + kExportHandle + frames);
            if (l.fill)
                b.nativeChannels = {b.left};
            blocks.push_back(std::move(b));
            p.results.push_back(r);
            end = std::max(end, (double)r.startTime + l.length);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks = std::move(blocks);
    }
    eng.events = p.events;
    eng.results = p.results;
    eng.totalDuration = (float)(end + 1.0);
    ui.projectSampleRate = (int32_t)kRate;

    ExportJobSettings s;
    s.outputDir = dir;
    s.sessionName = "print";
    s.exportFormatAAF = !wavClips;
    s.exportFormatWAV = wavClips;
    s.exportWavMixdown = s.exportWavStems = s.exportWavTracks = false;
    s.exportWavClips = wavClips;
    s.projectSampleRate = (int32_t)kRate;
    s.sessionLength = eng.totalDuration;
    s.startTime = (float)sessionStart;
    s.busNames = {"FX"};
    s.version = "1.0";
    Files::MakeDirs(GetAppDataDir());
    g_exportAAFFake = nullptr;
    // These flags outlive an export. A done or failed flag left by an earlier run would otherwise
    // decide the check below.
    g_exportCancel.store(false);
    ui.exportDone.store(false);
    ui.exportFailed.store(false);
    ExportJob(s);
    {
        std::lock_guard<std::mutex> lock(ui.exportStatusMutex);
        EXPECT_TRUE(ui.exportDone.load() && !ui.exportFailed.load()) << ui.exportStatus;
    }
    if (wavClips) {
        // One file per layer, named after it.
        for (const ResultBlock& r : p.results) {
            std::string found;
            // The space after the name keeps fx1 from matching fx10. The second form accepts a
            // name that ends right after the layer's.
            for (const auto& e : std::filesystem::directory_iterator(dir + "/Clips")) {
                const std::string name = e.path().filename().string();
                if (name.find(" - " + r.name + " ") != std::string::npos || name == "print - " + r.name + ".wav")
                    found = e.path().string();
            }
            EXPECT_FALSE(found.empty()) << r.name;
            // Pushed even when nothing was found, so clipFiles keeps the same indices as results.
            p.clipFiles.push_back(found);
        }
        return p;
    }

    p.sessionPath = dir + "/print/print.aaf";
    EXPECT_TRUE(ReadAAFSession(p.sessionPath, dir + "/media", p.delivered)) << p.sessionPath;
    // Orders by time, then channel, which puts the files of a stereo pair next to each other.
    // Export groups neighbours into legs and depends on this.
    std::stable_sort(p.delivered.clips.begin(), p.delivered.clips.end(), [](const AafImportClip& a, const AafImportClip& b) {
        return a.start != b.start ? a.start < b.start : a.channel < b.channel;
    });
    for (const AafImportClip& c : p.delivered.clips)
        p.audio.push_back(ErRead(c.path));
    if (!p.delivered.clips.empty()) {
        // The print's identity and t0 are read from the earliest clip alone and stand for the
        // whole export.
        const AafImportClip& first = p.delivered.clips.front();
        RenderManifest m;
        EXPECT_TRUE(LedgerManifestForFile(first.path, m, first.clipName)) << first.clipName;
        p.id.printId = m.printId;
        p.id.printToken = ExtractPrintTokenFromName(first.clipName);
        p.t0 = m.t0;
    }
    return p;
}

} // namespace

// Makes one single-layer Spot event per start, all of the same length. Legs follow time order, not
// the order of starts, so pass starts in ascending order if Change::clip is to match their index.
Exported Export(const std::string& dir, unsigned number, const std::vector<double>& starts, double length,
                double sessionStart, bool stereo)
{
    std::vector<PrintSpec> prints;
    for (double t : starts)
        prints.push_back({t, ShapeType::Spot, {{0.0, length, false}}});
    Exported p = ErExport(dir, number, prints, sessionStart, stereo);
    p.length = (int64_t)std::llround(length * kRate);
    EXPECT_EQ(p.delivered.clips.size(), starts.size() * (stereo ? 2 : 1));
    for (size_t i = 0; i < p.delivered.clips.size(); i++) {
        const AafImportClip& c = p.delivered.clips[i];
        EXPECT_EQ(c.length, p.length) << c.clipName;
        // A new start opens a new leg group. Two stereo prints give four clips and legs {0,1} and
        // {2,3}. Equal starts would merge into one group and fail the count below.
        if (i == 0 || c.start != p.delivered.clips[i - 1].start)
            p.legs.emplace_back();
        p.legs.back().push_back((int)i);
    }
    EXPECT_EQ(p.legs.size(), starts.size());
    return p;
}

// Fills clipFiles but no delivered clips, audio or legs.
Exported ExportClipPrints(const std::string& dir, unsigned number, const std::vector<PrintSpec>& prints)
{
    return ErExport(dir, number, prints, 0.0, false, true);
}

Exported ExportPrints(const std::string& dir, unsigned number, const std::vector<PrintSpec>& prints,
                      double sessionStart)
{
    Exported p = ErExport(dir, number, prints, sessionStart, false);
    // Each delivered clip's name ends in its layer's start in milliseconds.
    p.legs.assign(prints.size(), {});
    for (size_t i = 0; i < p.delivered.clips.size(); i++) {
        const std::string& name = p.delivered.clips[i].clipName;
        const size_t t = name.rfind("-t");
        const long long ms = t == std::string::npos ? -1 : std::atoll(name.c_str() + t + 2);
        // Compares the name with each layer's start, which doesn't include sessionStart: a layer
        // 0.25 s into an event at 2 s matches "-t2250". The first match wins, so layers of
        // different events must not start in the same millisecond. A name without "-t" gives -1
        // and joins no leg.
        for (const ResultBlock& r : p.results)
            if (std::llround((double)r.startTime * 1000.0) == ms && r.eventIdx >= 0 &&
                (size_t)r.eventIdx < p.legs.size()) {
                p.legs[(size_t)r.eventIdx].push_back((int)i);
                break;
            }
    }
    return p;
}

// Returns only the clips named in changes; a delivered clip without a Change is absent, as if the
// mixer had deleted it. Each Change applies to all files of its leg group, and its clip must be a
// valid index into print.legs.
AafImportSession ReturnExported(const Exported& print, const std::string& dir, const std::vector<Change>& changes,
                                int extraFiles, int64_t extraFade)
{
    std::filesystem::create_directories(dir);
    AafImportSession s;
    s.path = dir + "/mix.aaf";
    s.name = "mix";
    s.startSeconds = print.delivered.startSeconds;
    // The session itself lives in the returned struct; this only puts a file at its path.
    TestEnv::WriteBytes(s.path, "aaf");
    const int64_t zero = (int64_t)std::llround(s.startSeconds * kRate);
    auto track = [&](const std::string& name) {
        auto t = std::find(s.tracks.begin(), s.tracks.end(), name);
        if (t != s.tracks.end())
            return (int32_t)(t - s.tracks.begin());
        s.tracks.push_back(name);
        return (int32_t)s.tracks.size() - 1;
    };
    // A host fade after the clip: its file's continuation under a ramp to
    // silence (one piece per channel file, grouped as the clip's files are).
    auto addFade = [&](const AafImportClip& c, const std::vector<float>& audio, int64_t fade) {
        // The fade continues from where the clip stops reading its file. When the file has too
        // little audio left after that point, no fade clip is added.
        const int64_t from = c.sourceOffset + c.length;
        if (fade <= 0 || (int64_t)audio.size() < from + fade)
            return;
        std::vector<float> piece(audio.begin() + from, audio.begin() + from + fade);
        // For four samples the gains are 1, 0.75, 0.5 and 0.25, so the fade joins the clip at full
        // level.
        for (size_t i = 0; i < piece.size(); i++)
            piece[i] *= 1.0f - (float)i / (float)piece.size();
        AafImportClip f;
        f.trackIndex = c.trackIndex;
        f.trackName = c.trackName;
        f.clipName = "Fade 1";
        f.sourceName = "Fade 1";
        f.path = dir + Num::CFormat("/Fade %zu.wav", s.clips.size());
        EXPECT_TRUE(ErWrite(f.path, piece));
        f.start = c.start + c.length;
        f.length = fade;
        f.rate = (double)kRate;
        f.channel = c.channel;
        // The large offset keeps the fade's channel files grouped with each other but apart from
        // the clip they follow. Ungrouped clips stay at -1.
        f.group = c.group >= 0 ? c.group + (int64_t(1) << 40) : -1;
        s.clips.push_back(f);
    };
    for (const Change& ch : changes) {
        const std::vector<int>& legs = print.legs[(size_t)ch.clip];
        for (int leg : legs) {
            const AafImportClip& d = print.delivered.clips[(size_t)leg];
            std::vector<float> audio = print.audio[(size_t)leg];
            AafImportClip c;
            const std::string& trackName = ch.track.empty() ? d.trackName : ch.track;
            c.trackIndex = track(trackName);
            c.trackName = trackName;
            c.clipName = d.clipName;
            c.sourceName = d.clipName;
            std::string name = ch.fileName.empty() ? Files::BaseName(d.path) : ch.fileName;
            // Files of one group would overwrite each other under a single given name, so the
            // channel number goes in front.
            if (!ch.fileName.empty() && legs.size() > 1)
                name = std::to_string(d.channel) + " " + name;
            c.path = dir + "/" + name;
            // Trimming moves the start and the source offset together and shortens the length, so
            // the end stays put. Start 5000, length 1000, move 100 and trimHead 40 give start 5140
            // and length 960, which still ends at 6100.
            c.start = d.start + ch.move + ch.trimHead;
            c.sourceOffset = d.sourceOffset + ch.trimHead;
            c.length = d.length - ch.trimHead;
            if (ch.reversed || ch.processed || ch.rewritten) {
                if (ch.reversed) {
                    // The host renders the clip's span backwards; the file holds only it.
                    audio.assign(audio.begin() + d.sourceOffset, audio.begin() + d.sourceOffset + d.length);
                    std::reverse(audio.begin(), audio.end());
                    // The handles are gone from the reversed file, so the offset counts from its
                    // first sample.
                    c.sourceOffset = ch.trimHead;
                }
                if (ch.processed)
                    audio = ReturnedAudio::LowPass(audio, 0.7f);
                // With only rewritten set, the audio reaches this point unchanged: a new file with
                // the same samples.
                EXPECT_TRUE(ErWrite(c.path, audio)) << c.path;
            } else {
                std::error_code ec;
                std::filesystem::copy_file(d.path, c.path, std::filesystem::copy_options::overwrite_existing, ec);
                EXPECT_FALSE(ec) << d.path << ": " << ec.message();
            }
            c.rate = (double)kRate;
            c.channel = d.channel;
            c.group = d.group;
            s.clips.push_back(c);
            // A reversed file ends with the clip's span and has no continuation to fade. Otherwise
            // the fade is cut from the audio as processed, so it matches the clip.
            if (!ch.reversed)
                addFade(c, audio, ch.fade);
        }
    }
    for (int k = 0; k < extraFiles; k++) {
        AafImportClip c;
        c.trackIndex = track("Foley");
        c.trackName = "Foley";
        c.clipName = Num::CFormat("steps %d.wav", k);
        c.path = dir + "/" + c.clipName;
        // The first extra file is longer by exactly the fade, which gives addFade the continuation
        // it needs.
        const std::vector<float> audio = ReturnedAudio::Bursts(kRate + (k == 0 ? extraFade : 0), 7000 + k);
        EXPECT_TRUE(ErWrite(c.path, audio));
        // Extra clips start 2, 4, 6 seconds after the session start and last one second, so they
        // don't overlap.
        c.start = zero + 2 * kRate * (k + 1);
        c.length = kRate;
        c.rate = (double)kRate;
        s.clips.push_back(c);
        if (k == 0)
            addFade(c, audio, extraFade);
    }
    return s;
}

ReconformSessionLoader ExportedLoader(const Exported& print)
{
    // Copied into the lambda so the loader stays usable after print is gone. It is the same folder
    // ErExport read the delivery into.
    const std::string media = print.dir + "/media";
    return [media](const std::string& path, AafImportSession& out) { return ReadAAFSession(path, media, out); };
}

} // namespace ReturnedSession
