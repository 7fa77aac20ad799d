// The WAV delivery end to end over a small synthetic session: the files each
// kind writes, their names, time references and metadata as outside readers
// see them, null tests between kinds, levelling, refusals and rollbacks.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "dsp/Downmix.h"
#include "dsp/ReverbParams.h"
#include "export/DeliveryWav.h"
#include "export/ExportCleanup.h"
#include "export/ExportWAV.h"
#include "export/ExportWriteFailures.h"
#include "export/NeverClip.h"
#include "export/WavExportCall.h"
#include "model/ResultBlock.h"
#include "model/TrackLayout.h"
#include "platform/FileOps.h"
#include "platform/Files.h"
#include "tests/export/delivery/DeliveryWavSupport.h"
#include "tests/export/delivery/LoudnessOracle.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestLayout.h"
#include "tests/support/TestShell.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// The rate serves both as the cache's own rate and as the export rate; the two have to agree, or
// the export is refused. At 10 seconds a full-length file holds 480000 frames.
constexpr int kRate = 48000;
constexpr float kLength = 10.0f;
// Mixdowns, stems and tracks carry this text, while clips carry the text of their own event, so a
// mix-up between the two shows in the iXML check.
const char* kWholeIXML = "<BWFXML><PROJECT>Whole</PROJECT></BWFXML>";

// Owns what an export reads. Params hands out pointers to the reverb, the file text and the event
// texts in here, so a Session has to stay alive and in place until the export returns.
struct Session {
    std::unique_ptr<AudioMixerState> mixer = std::make_unique<AudioMixerState>();
    LayerList results;
    TrackLayout layout;
    std::vector<std::string> eventIXML;
    ReverbParams reverb;
    std::string fileIXML = kWholeIXML;
};

// A layer of a deterministic tone mix at amp, one result and one cached block.
int AddLayer(Session& s, const char* name, int bus, int track, double start, double seconds, bool stereo,
             float amp, bool muted = false, int fitRole = 0, int eventIdx = 0)
{
    // Fills a result row and a cached block with the same bus, times, mute flag and event, since
    // the exporter is given both lists.
    ResultBlock r;
    r.name = name;
    r.group = bus;
    r.track = track;
    r.fmt = stereo ? 1 : 0;
    r.fitRole = (uint8_t)fitRole;
    r.eventIdx = eventIdx;
    r.startTime = (float)start;
    r.duration = (float)seconds;
    r.muted = muted;
    // The row goes in before the block is built, because the block's result index and its tone
    // frequency are both taken from the new size of the list.
    s.results.push_back(r);

    CachedAudio b;
    b.start = (float)start;
    b.duration = (float)seconds;
    // Rounded to whole frames: 1.5 seconds gives 72000. The sample loop and the buffers below use
    // this count, not the float duration.
    b.frames = (int32_t)std::lround(seconds * kRate);
    b.bus = bus;
    b.muted = muted;
    b.resultIndex = (int32_t)s.results.size() - 1;
    b.eventIndex = eventIdx;
    b.stereo = stereo;
    b.reverbSend = 0.4f;
    // Gives each layer its own pitch: the first gets 220 Hz, the second 330 Hz, the third 440 Hz.
    // Layers that overlap therefore cannot cancel out or pass for one another.
    const double f = 110.0 * (1 + s.results.size());
    b.left.resize((size_t)b.frames);
    // A mono block leaves its right buffer empty, so code that walks both sides has to go by each
    // buffer's own size.
    if (stereo)
        b.right.resize((size_t)b.frames);
    for (int i = 0; i < b.frames; i++) {
        const double t = (double)i / kRate;
        // The weights 0.7 and 0.3 add up to 1, so the left side cannot exceed amp. Time runs from
        // the block's own start, which makes the samples independent of where the layer is placed.
        b.left[(size_t)i] = amp * (float)(0.7 * std::sin(2 * M_PI * f * t) + 0.3 * std::sin(2 * M_PI * 3.1 * f * t));
        if (stereo)
            b.right[(size_t)i] = amp * (float)std::sin(2 * M_PI * 1.5 * f * t + 0.3);
    }
    // Blocks and rows are added in step, so in these sessions blocks[i] belongs to results[i]. The
    // tests rely on that when they pick a block by number.
    s.mixer->blocks.push_back(std::move(b));
    return (int)s.results.size() - 1;
}

// Four buses: "FX" (a stereo and a labelled 5.1 slot), "fx" (one mono slot),
// "Amb" (three labelled stereo slots, the last silent) and "Dead" (no rows,
// only a muted and an unplaced layer). Three results share the name "Door",
// one has no name, one block crosses second 2.
std::unique_ptr<Session> MakeSession(bool withDeadBus = true)
{
    auto s = std::make_unique<Session>();
    AudioMixerState& m = *s->mixer;
    m.sampleRate = kRate;
    m.cacheReady = true;
    // Unity gains on the buses and the master are the baseline; a test that needs another level
    // changes it after this call.
    for (auto& g : m.busGain)
        g = 1.0f;
    m.masterGain = 1.0f;

    TrackLayout& L = s->layout;
    // With three buses the settings of "Dead" are still filled in below but lie past busCount, and
    // its two layers are not added.
    L.busCount = withDeadBus ? 4 : 3;
    for (int i = 0; i < TrackLayout::kMaxBuses; i++)
        L.busOrder[i] = i;
    // The number after the name is the bus's track count. Each slot then gives its tracks, its
    // format (0 mono, 1 stereo, 2 5.1) and its label.
    SetTestBus(L.buses[0], "FX", 2, {{1, 1, ""}, {1, 2, "Sub"}});
    // Differs from "FX" by case alone. The exporter has to tell the two apart, and the second
    // one's files get the suffix 2, as in "Base - fx 2.wav".
    SetTestBus(L.buses[1], "fx", 1, {{1, 0, ""}});
    SetTestBus(L.buses[2], "Amb", 3, {{3, 1, "Bed"}});
    SetTestBus(L.buses[3], "Dead", 0, {});
    // Tracks: FX 0-1, fx 2, Amb 3-5.

    AddLayer(*s, "Door", 0, 0, 1.0, 2.0, true, 0.12f, false, 0, 0);
    AddLayer(*s, "Door", 0, 1, 4.0, 1.5, false, 0.10f, false, 0, 1);
    // A mono layer on the mono track, from 1.5 to 2.5 s. The range test uses it as the clip that
    // starts before second 2, and the unity test compares it sample by sample.
    AddLayer(*s, "Door", 1, 2, 1.5, 1.0, false, 0.15f, false, 0, 2);
    // Without a name its clip file is called "clip". It shares event 3 with "Rain", so an event
    // number alone does not identify a clip.
    AddLayer(*s, "", 2, 3, 6.0, 3.0, true, 0.08f, false, 0, 3);
    AddLayer(*s, "Rain", 2, 4, 0.5, 4.0, true, 0.07f, false, 0, 3);
    // Muted, so no clip is written for it. Its track still gets a file because the unnamed layer
    // plays there too.
    AddLayer(*s, "Hush", 2, 3, 2.5, 1.0, false, 0.2f, true, 0, 4);
    if (withDeadBus) {
        AddLayer(*s, "Mute", 3, -1, 1.0, 1.0, false, 0.2f, true, 0, 4);
        // Neither muted nor on a track: it gets a clip file, while its bus gets neither a stem nor
        // a track.
        AddLayer(*s, "Lost", 3, -1, 7.0, 1.0, false, 0.2f, false, 3, 4);
    }
    // One text per event number. The empty one belongs to event 2, the third "Door", whose clip
    // must then come out without iXML.
    s->eventIXML = {"<BWFXML><E>0</E></BWFXML>", "<BWFXML><E>1</E></BWFXML>", "", "<BWFXML><E>3</E></BWFXML>",
                    "<BWFXML><E>4</E></BWFXML>"};
    s->reverb.enabled = true;
    s->reverb.decay = 0.2f;
    return s;
}

// Kind 0 is the mixdown, 1 the stems, 2 the tracks and 3 the clips. The reverb stem is on by
// default for the stems alone; a test that wants it with the tracks sets the flag itself. The file
// list may be null.
WavExportParams Params(Session& s, int kind, std::vector<ExportedFile>* files)
{
    WavExportParams p;
    p.kind = kind;
    p.baseName = "Base";
    p.reverb = &s.reverb;
    p.writeReverbStem = kind == 1;
    p.fileRecipeIXML = &s.fileIXML;
    p.eventRecipeIXML = &s.eventIXML;
    p.version = "1.0";
    p.files = files;
    return p;
}

// Equal from and to, as in the defaults, mean the whole session and not an empty range.
int Export(Session& s, const std::string& dir, const WavExportParams& p, float from = 0.0f, float to = 0.0f)
{
    return ExportWAV(dir, s.results, *s.mixer, kRate, s.layout, kLength, p, from, to);
}

struct Wav {
    int channels = 0;
    int64_t frames = 0;
    std::vector<float> data; // interleaved
    float At(int64_t i, int c) const { return data[(size_t)(i * channels + c)]; }
};

// A file that cannot be opened comes back with no channels and no frames, and At must not be
// called on it. The tests compare channels or frames where they need to know that the read worked.
Wav ReadWav(const std::string& path)
{
    Wav w;
    // libsndfile wants the format field to be zero when a file is opened for reading.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return w;
    w.channels = info.channels;
    w.frames = info.frames;
    w.data.resize((size_t)(info.frames * info.channels));
    sf_readf_float(f, w.data.data(), info.frames);
    sf_close(f);
    return w;
}

// The largest sample over all channels, not a true peak between samples. It is 0 for an empty
// file.
float Peak(const Wav& w)
{
    float p = 0.0f;
    for (float v : w.data)
        p = std::max(p, std::fabs(v));
    return p;
}

// Expects dir without a trailing slash and path below it: with "/t/a", the path
// "/t/a/Tracks/x.wav" becomes "Tracks/x.wav".
std::string Rel(const std::string& dir, const std::string& path) { return path.substr(dir.size() + 1); }

// Keeps the order in which the exporter listed the files, which the tests compare along with the
// names.
std::vector<std::string> Names(const std::string& dir, const std::vector<ExportedFile>& files)
{
    std::vector<std::string> v;
    for (const ExportedFile& f : files)
        v.push_back(Rel(dir, f.path));
    return v;
}

// Every file below dir (one level of subfolders), sorted, without the run journal.
std::vector<std::string> ListTree(const std::string& dir)
{
    std::vector<std::string> out;
    // Folders still to visit, as paths relative to dir; the empty string is dir itself. Folders
    // are not listed in the result, so an empty one stays unseen and the tests ask for it
    // separately.
    std::vector<std::string> todo = {""};
    while (!todo.empty()) {
        const std::string sub = todo.back();
        todo.pop_back();
        // A folder that cannot be opened adds nothing, so a dir that was never made gives an empty
        // list.
        DIR* d = opendir((dir + (sub.empty() ? "" : "/" + sub)).c_str());
        if (!d)
            continue;
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            // Other names are kept, hidden ones included, so a leftover temporary file makes the
            // comparison fail.
            if (n == "." || n == "..")
                continue;
            const std::string rel = sub.empty() ? n : sub + "/" + n;
            if (Files::IsDirectory(dir + "/" + rel))
                todo.push_back(rel);
            else
                out.push_back(rel);
        }
        closedir(d);
    }
    // readdir returns names in no fixed order; the callers compare against sorted lists.
    std::sort(out.begin(), out.end());
    return out;
}

// Whole samples, rounded down after adding 0.0001 so that a product just short of a whole number
// still reaches it. For kSnapped, 48000 x 3599.9964 is 172799827.2, which gives 172799827.
uint64_t TimeRef(double seconds) { return (uint64_t)std::floor(48000.0 * seconds + 0.0001); }

// At 30000/1001 frames a second, 3600.0123 s is frame 107892.48. The nearest whole frame, 107892,
// starts at 3599.9964 s, so the snapped start is slightly earlier than the hour.
const double kSnapped = 107892.0 * 1001.0 / 30000.0; // 3600.0123 s at 29.97

// The hooks, the allocation counter and the failure reason are globals. They are reset before each
// test, and the hooks and the counter again afterwards, because an ASSERT that leaves a test early
// also skips the reset at its end. A counter of -1 means that no allocation is made to fail.
struct WavDelivery : ::testing::Test {
    void SetUp() override
    {
        g_exportFailReason.clear();
        FileOps::g_faultHook = nullptr;
        FileOps::g_freeBytesHook = nullptr;
        g_wavExportAllocsLeft = -1;
    }
    void TearDown() override
    {
        FileOps::g_faultHook = nullptr;
        FileOps::g_freeBytesHook = nullptr;
        g_wavExportAllocsLeft = -1;
    }
};

} // namespace

// [SECTION] files, names and metadata

TEST_F(WavDelivery, KindByKindFileListsAndNames)
{
    for (bool token : {false, true}) {
        SCOPED_TRACE(token ? "token" : "no token");
        auto s = MakeSession();
        const std::string dir = TestEnv::MakeScratchDir("wav-list");
        std::vector<ExportedFile> files;
        int total = 0;
        // The four kinds go one after another into the same folder and the same list. The list
        // therefore has to grow at its end, and the return value is compared with the growth of
        // each call.
        for (int kind = 0; kind <= 3; kind++) {
            WavExportParams p = Params(*s, kind, &files);
            p.tokenInNames = token;
            // Lets the third "Amb" track, which has no layer, appear as a file. Without the flag
            // it would be left out.
            p.writeSilentTracks = kind == 2;
            const size_t before = files.size();
            const int n = Export(*s, dir, p);
            EXPECT_EQ(n, (int)(files.size() - before)) << "kind " << kind;
            total += n;
        }
        // In export order. A labelled slot counts within itself ("Sub 1"), an unlabelled track by
        // its place in the bus ("01"). Repeated clip names get _2 and _3, while buses that differ
        // by case get a 2 after a space.
        std::vector<std::string> want = {
            "Base.wav",
            "Base - Reverb.wav", "Base - FX.wav", "Base - fx 2.wav", "Base - Amb.wav",
            "Tracks/Base - FX 01.wav", "Tracks/Base - FX Sub 1.wav", "Tracks/Base - fx 01 2.wav",
            "Tracks/Base - Amb Bed 1.wav", "Tracks/Base - Amb Bed 2.wav", "Tracks/Base - Amb Bed 3.wav",
            "Clips/Base - Door.wav", "Clips/Base - Door_2.wav", "Clips/Base - Door_3.wav", "Clips/Base - clip.wav",
            "Clips/Base - Rain.wav", "Clips/Base - Lost.wav",
        };
        // Checked with ASSERT because the loops below index the list by the positions in want.
        ASSERT_EQ(files.size(), want.size());
        EXPECT_EQ(total, (int)want.size());
        for (size_t i = 0; i < want.size(); i++) {
            std::string w = want[i];
            if (token)
                w = w.substr(0, w.size() - 4) + " " + files[i].identity.printToken + ".wav";
            EXPECT_EQ(Rel(dir, files[i].path), w);
        }
        std::vector<std::string> sorted = Names(dir, files);
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(ListTree(dir), sorted) << "exactly the listed files are on disk";

        const char* kinds[] = {"mixdown", "reverb", "stem", "stem", "stem", "track", "track", "track",
                               "track",   "track",  "track", "clip", "clip", "clip", "clip", "clip", "clip"};
        // Position 6 is the 5.1 "Sub" track and 7 the mono "fx" track. The clips are stereo even
        // where their block is mono, as with the second "Door".
        const char* layouts[] = {"stereo", "stereo", "stereo", "stereo", "stereo", "stereo", "5.1", "mono",
                                 "stereo", "stereo", "stereo", "stereo", "stereo", "stereo", "stereo", "stereo",
                                 "stereo"};
        const int eventIdx[] = {0, 1, 2, 3, 3, 4};
        std::set<std::string> ids;
        for (size_t i = 0; i < files.size(); i++) {
            EXPECT_EQ(files[i].kind, kinds[i]) << i;
            EXPECT_EQ(files[i].channelLayout, layouts[i]) << i;
            EXPECT_EQ(files[i].sampleRate, kRate);
            EXPECT_EQ(files[i].bitDepth, 24);
            // Clips start at position 11, after one mixdown, four files from the stem call and six
            // tracks. Files that are not clips carry -1.
            EXPECT_EQ(files[i].eventIndex, i >= 11 ? eventIdx[i - 11] : -1) << i;
            ids.insert(files[i].identity.printId);
        }
        EXPECT_EQ(ids.size(), files.size()) << "one print identity per file";
    }
}

TEST_F(WavDelivery, EveryFileReadsBackInEveryReader)
{
    // Asked before anything is rendered, so a machine without one of the tools skips the test at
    // little cost.
    for (const char* tool : {"sndfile-info", "ffprobe", "mediainfo", "sox", "python3"})
        if (!TestShell::HaveTool(tool))
            GTEST_SKIP() << tool << " not installed";
    auto s = MakeSession();
    const std::string dir = TestEnv::MakeScratchDir("wav-readers");
    std::vector<ExportedFile> files;
    for (int kind = 0; kind <= 3; kind++) {
        WavExportParams p = Params(*s, kind, &files);
        p.timecodeStart = 3600.0123;
        p.frameRate = 29.97;
        ASSERT_GT(Export(*s, dir, p), 0) << kind << " " << g_exportFailReason;
    }
    // Holds kind, layout and whether iXML is present. A file whose combination was seen before is
    // still read by the checker but skips the slower programs.
    std::set<std::string> outside;
    for (const ExportedFile& f : files) {
        SCOPED_TRACE(f.path);
        const bool clip = f.kind == "clip";
        const CachedAudio* block = nullptr;
        // Finds the block behind a clip by event and start together, since the unnamed layer and
        // "Rain" share event 3. The snapped timecode is added because t0 counts from the timecode
        // origin.
        for (const CachedAudio& b : s->mixer->blocks)
            if (clip && b.eventIndex == f.eventIndex && std::fabs(b.start + kSnapped - f.t0) < 1e-6)
                block = &b;
        ASSERT_TRUE(!clip || block);
        // A clip is as long as its block; the other kinds cover the whole session, 480000 frames.
        const int64_t frames = clip ? block->frames : (int64_t)(kLength * kRate);
        const uint64_t tref = TimeRef(clip ? block->start + kSnapped : kSnapped);
        std::string desc = Rel(dir, f.path);
        // Takes the expected description from the path: folder and extension go, and tracks and
        // clips also lose the base name. "Tracks/Base - FX 01.wav" becomes "FX 01", while a stem
        // keeps "Base - FX".
        desc = desc.substr(desc.find('/') == std::string::npos ? 0 : desc.find('/') + 1);
        desc = desc.substr(0, desc.size() - 4);
        if (f.kind == "track")
            desc = desc.substr(std::strlen("Base - "));
        // The 2 that separates "fx" from "FX" on disk belongs to the file name alone; the track's
        // description does not carry it.
        if (f.kind == "track" && desc == "fx 01 2")
            desc = "fx 01";
        if (clip)
            desc = desc.substr(std::strlen("Base - "));
        const std::string ixml = clip ? s->eventIXML[(size_t)f.eventIndex] : std::string(kWholeIXML);
        const std::string ch = std::to_string(f.channels);

        EXPECT_DOUBLE_EQ(f.t0, clip ? block->start + kSnapped : kSnapped);
        EXPECT_DOUBLE_EQ(f.durationSec, (double)frames / kRate);

        const auto m = DeliveryTest::Check(f.path);
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(DeliveryTest::First(m, "fmt.channels"), ch);
        EXPECT_EQ(DeliveryTest::First(m, "fmt.bits"), "24");
        EXPECT_EQ(DeliveryTest::First(m, "data.bytes"), std::to_string(frames * 3 * f.channels));
        EXPECT_EQ(DeliveryTest::First(m, "bext.description"), desc);
        EXPECT_EQ(DeliveryTest::First(m, "bext.time_reference"), std::to_string(tref));
        EXPECT_EQ(DeliveryTest::First(m, "ixml"), ixml.empty() ? "<none>" : ixml);

        // The outside readers are slow to start: they read one file of each
        // kind and format.
        if (!outside.insert(f.kind + "/" + f.channelLayout + (ixml.empty() ? "/-" : "")).second)
            continue;
        const std::string info = TestShell::Run("sndfile-info --broadcast '" + f.path + "' 2>&1");
        // The line break after the description makes the match complete, so "Base" does not pass
        // for "Base - Reverb".
        EXPECT_NE(info.find("Description              : " + desc + "\n"), std::string::npos) << info;
        char seconds[64];
        // Computed from the whole-sample reference and not from t0, since six decimals show the
        // difference: 172799827 / 48000 prints as 3599.996396, the unrounded start as 3599.996400.
        std::snprintf(seconds, sizeof(seconds), "(%.6f seconds)", (double)tref / kRate);
        EXPECT_NE(info.find(seconds), std::string::npos) << info;
        const std::string plain = TestShell::Run("sndfile-info '" + f.path + "' 2>&1");
        EXPECT_NE(plain.find("Channels    : " + ch), std::string::npos) << plain;
        EXPECT_NE(plain.find("Frames      : " + std::to_string(frames) + "\n"), std::string::npos) << plain;

        const std::string ff = TestShell::Run("ffprobe -v error -show_format -show_streams '" + f.path + "'");
        EXPECT_NE(ff.find("\nchannels=" + ch + "\n"), std::string::npos) << ff;
        EXPECT_NE(ff.find("bits_per_sample=24"), std::string::npos);
        EXPECT_NE(ff.find("duration_ts=" + std::to_string(frames) + "\n"), std::string::npos) << ff;
        EXPECT_NE(ff.find("TAG:comment=" + desc + "\n"), std::string::npos) << ff;
        EXPECT_NE(ff.find("TAG:time_reference=" + std::to_string(tref) + "\n"), std::string::npos) << ff;
        if (f.channelLayout == "5.1")
            EXPECT_NE(ff.find("channel_layout=5.1\n"), std::string::npos) << ff;

        const std::string mi = TestShell::Run("mediainfo --Output=JSON '" + f.path + "'");
        EXPECT_NE(mi.find("\"Channels\": \"" + ch + "\""), std::string::npos) << mi;
        EXPECT_NE(mi.find("\"BitDepth\": \"24\""), std::string::npos);
        EXPECT_NE(mi.find("\"SamplingCount\": \"" + std::to_string(frames) + "\""), std::string::npos) << mi;
        EXPECT_NE(mi.find("\"Description\": \"" + desc + "\""), std::string::npos) << mi;

        const std::string sox = TestShell::Run("sox --i '" + f.path + "'");
        EXPECT_NE(sox.find("Channels       : " + ch), std::string::npos) << sox;
        EXPECT_NE(sox.find("Precision      : 24-bit"), std::string::npos);
        EXPECT_NE(sox.find(" = " + std::to_string(frames) + " samples"), std::string::npos) << sox;
    }
}

TEST_F(WavDelivery, TimeReferencesAndRanges)
{
    // The start goes to the nearest whole frame. The rows below show a rate of 0 leaving it as it
    // is, 23.976 counting as 24000/1001, and NaN giving 0. At 25 frames, 10.01 s is frame 250.25
    // and becomes 10.0; at 24 frames, 10.03 s is frame 240.72 and goes up to 241.
    EXPECT_NEAR(SnapTimecodeStart(3600.0123, 29.97), kSnapped, 1e-9);
    EXPECT_NEAR(SnapTimecodeStart(3600.0123, 0.0), 3600.0123, 0);
    EXPECT_NEAR(SnapTimecodeStart(10.01, 23.976), 240.0 * 1001.0 / 24000.0, 1e-9);
    EXPECT_NEAR(SnapTimecodeStart(10.01, 25.0), 10.0, 1e-12);
    EXPECT_NEAR(SnapTimecodeStart(10.03, INFINITY), 10.0 + 1.0 / 24.0, 1e-12) << "an infinite rate is 24";
    EXPECT_NEAR(SnapTimecodeStart(NAN, 25.0), 0.0, 0);

    struct Row {
        float from, to;
        double tc, rate;
        int64_t frames;
        double t0;
    };
    // Three seconds make 144000 frames, and the range start is added to the timecode. A range with
    // equal ends, or one that starts below zero, falls back to the whole session, so t0 is 0 and
    // 480000 frames are written.
    const Row rows[] = {
        {2.0f, 5.0f, 3600.0123, 29.97, 144000, 2.0 + kSnapped},
        {2.0f, 5.0f, 3600.0123, 0.0, 144000, 2.0 + 3600.0123},
        {5.0f, 5.0f, 0.0, 0.0, 480000, 0.0},
        {-1.0f, 3.0f, 0.0, 25.0, 480000, 0.0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.from << ".." << r.to << " tc " << r.tc << " @" << r.rate);
        auto s = MakeSession();
        const std::string dir = TestEnv::MakeScratchDir("wav-range");
        std::vector<ExportedFile> files;
        WavExportParams p = Params(*s, 0, &files);
        p.timecodeStart = r.tc;
        p.frameRate = r.rate;
        ASSERT_EQ(Export(*s, dir, p, r.from, r.to), 1);
        const auto m = DeliveryTest::Check(files[0].path);
        EXPECT_EQ(DeliveryTest::First(m, "bext.time_reference"), std::to_string(TimeRef(r.t0)));
        EXPECT_EQ(ReadWav(files[0].path).frames, r.frames);
        EXPECT_DOUBLE_EQ(files[0].t0, r.t0);

        // Clips keep their own start: the one across second 2 is written whole,
        // the ones outside 2..5 are skipped.
        if (r.to > r.from && r.from >= 0) {
            // The mixdown's entry has to go first, because the clip list is compared as a whole.
            files.clear();
            WavExportParams pc = Params(*s, 3, &files);
            pc.timecodeStart = r.tc;
            pc.frameRate = r.rate;
            ASSERT_GT(Export(*s, dir, pc, r.from, r.to), 0);
            std::vector<std::string> names = Names(dir, files);
            // One sample inside the range is enough for a clip. The second "Door" runs from 4.0 to
            // 5.5 s and "Rain" from 0.5 to 4.5 s, so both are in; the layers at 6.0 and 7.0 s are
            // not.
            EXPECT_EQ(names, (std::vector<std::string>{"Clips/Base - Door.wav", "Clips/Base - Door_2.wav",
                                                       "Clips/Base - Door_3.wav", "Clips/Base - Rain.wav"}));
            EXPECT_EQ(ReadWav(files[2].path).frames, 48000) << "the block across the range start is whole";
            // The clip's own start of 1.5 s counts here, not the range start of 2.0 s.
            EXPECT_DOUBLE_EQ(files[2].t0, 1.5 + SnapTimecodeStart(r.tc, r.rate));
        }
    }

    // A clip ending exactly at the range start is skipped.
    auto s = MakeSession();
    std::vector<ExportedFile> files;
    const std::string dir = TestEnv::MakeScratchDir("wav-edge");
    // The first "Door" runs from 1.0 to 3.0 s, so it touches the range without entering it. "Rain"
    // is the one clip sounding between 3.0 and 3.5 s.
    ASSERT_GT(Export(*s, dir, Params(*s, 3, &files), 3.0f, 3.5f), 0);
    EXPECT_EQ(Names(dir, files), (std::vector<std::string>{"Clips/Base - Rain.wav"}));
}

TEST_F(WavDelivery, BaseNameFallsBackToFolderThenTarnwell)
{
    auto s = MakeSession();
    const std::string root = TestEnv::MakeScratchDir("wav-base");
    struct Row {
        std::string dir;
        const char* want;
    };
    // With no base name the last part of the folder path is used. The trailing slash in the second
    // row leaves that part empty, which leads to the fixed name. Neither folder exists yet, so the
    // export has to create both.
    for (const Row& r : {Row{root + "/Reel 3", "Reel 3.wav"}, Row{root + "/Reel 4/", "Tarnwell.wav"}}) {
        std::vector<ExportedFile> files;
        WavExportParams p = Params(*s, 0, &files);
        p.baseName.clear();
        ASSERT_EQ(Export(*s, r.dir, p), 1);
        EXPECT_EQ(files[0].path.substr(files[0].path.rfind('/') + 1), r.want);
    }
}

// [SECTION] null tests

TEST_F(WavDelivery, MixdownEqualsStemsPlusReverb)
{
    auto s = MakeSession(false); // every layer placed
    // Gains other than 1 on the master and on one bus make the sum fail if the stems or the reverb
    // stem leave out a gain that the mixdown applies.
    s->mixer->masterGain = 0.8f;
    s->mixer->busGain[1] = 0.7f;
    const std::string dir = TestEnv::MakeScratchDir("wav-null");
    std::vector<ExportedFile> files;
    ASSERT_EQ(Export(*s, dir, Params(*s, 0, &files)), 1);
    ASSERT_EQ(Export(*s, dir, Params(*s, 1, &files)), 4);
    const Wav mix = ReadWav(files[0].path);
    // The sum can only match while nothing has turned the mixdown down. This bound keeps its peak
    // below the ceiling of about 0.891 that the levelling tests use.
    ASSERT_LT(Peak(mix), 0.84f);
    std::vector<Wav> parts;
    // Entry 0 is the mixdown; the reverb stem and the three bus stems follow it.
    for (size_t i = 1; i < files.size(); i++)
        parts.push_back(ReadWav(files[i].path));
    double worst = 0.0;
    for (int64_t i = 0; i < mix.frames; i++)
        for (int c = 0; c < 2; c++) {
            double sum = 0.0;
            for (const Wav& w : parts)
                sum += w.At(i, c);
            worst = std::max(worst, std::fabs(sum - mix.At(i, c)));
        }
    // A 24-bit step is about 1.2e-7, so the limit leaves ample room for the rounding of five files
    // but not for an audible difference.
    EXPECT_LT(worst, 1e-5);
}

TEST_F(WavDelivery, TracksSumToTheirStemAndMonoLayerIsUnity)
{
    auto s = MakeSession(false);
    // A bus gain below 1 shows whether the tracks carry it: if they did not, their sum would come
    // out louder than the stem.
    s->mixer->busGain[2] = 0.9f;
    const std::string dir = TestEnv::MakeScratchDir("wav-tracks");
    std::vector<ExportedFile> stems, tracks;
    WavExportParams ps = Params(*s, 1, &stems);
    // Without the reverb stem the list holds just the buses, so stems[2] is "Amb".
    ps.writeReverbStem = false;
    ASSERT_EQ(Export(*s, dir, ps), 3);
    WavExportParams pt = Params(*s, 2, &tracks);
    ASSERT_EQ(Export(*s, dir, pt), 5) << "the silent Amb track is skipped";

    const Wav amb = ReadWav(stems[2].path);
    const Wav bed1 = ReadWav(tracks[3].path), bed2 = ReadWav(tracks[4].path);
    ASSERT_EQ(Rel(dir, tracks[4].path), "Tracks/Base - Amb Bed 2.wav");
    double worst = 0.0;
    for (int64_t i = 0; i < amb.frames; i++)
        for (int c = 0; c < 2; c++)
            worst = std::max(worst, (double)std::fabs(bed1.At(i, c) + bed2.At(i, c) - amb.At(i, c)));
    EXPECT_LT(worst, 1e-5);

    // The mono layer on the mono track, away from its fades, at unity.
    const Wav mono = ReadWav(tracks[2].path);
    ASSERT_EQ(mono.channels, 1);
    const CachedAudio& b = s->mixer->blocks[2];
    double err = 0.0, level = 0.0;
    // Leaves out the first and last 0.1 s of the one-second layer, where its fades would change
    // the level. Its samples start at frame 72000 of the track, 1.5 s in.
    for (int j = 4800; j < 43200; j++) {
        err = std::max(err, (double)std::fabs(mono.At((int64_t)(1.5 * kRate) + j, 0) - b.left[(size_t)j]));
        level = std::max(level, (double)std::fabs(b.left[(size_t)j]));
    }
    // Guards against an empty comparison: two silent signals would also differ by nothing.
    EXPECT_GT(level, 0.1);
    EXPECT_LT(err, 1e-5);
}

// [SECTION] levelling

TEST_F(WavDelivery, ClippingStemLowersTheWholeSetAndClipsByThemselves)
{
    // Run A pushes the Amb stem to a peak near 2; run B renders the same
    // blocks with every bus at 0.25, so nothing clips and every file is a
    // quarter of the raw render. A's files must all be one factor of B's.
    std::vector<ExportedFile> a, b;
    for (int run = 0; run < 2; run++) {
        auto s = MakeSession(false);
        // Brings "Rain" from an amplitude of 0.07 to 2.0, in both runs alike. Just the bus gains
        // differ between them.
        for (float& v : s->mixer->blocks[4].left)
            v *= 2.0f / 0.07f;
        for (float& v : s->mixer->blocks[4].right)
            v *= 2.0f / 0.07f;
        if (run == 1)
            for (auto& g : s->mixer->busGain)
                g = 0.25f;
        const std::string dir = TestEnv::MakeScratchDir("wav-lift");
        std::vector<ExportedFile>& files = run == 0 ? a : b;
        g_exportLiftNote.clear();
        // Stems and tracks come from two separate calls. The begin and finish calls around them
        // make the two one set, lowered by a single factor, which is worked out from the loudest
        // file of both.
        BeginWavComponentSet();
        ASSERT_EQ(Export(*s, dir, Params(*s, 1, &files)), 4);
        ASSERT_EQ(Export(*s, dir, Params(*s, 2, &files)), 5);
        ASSERT_TRUE(FinishWavComponentSet());
        if (run == 0) {
            EXPECT_NE(g_exportLiftNote.find("stems and tracks written"), std::string::npos) << g_exportLiftNote;
            EXPECT_NE(g_exportLiftNote.find("dB lower so none clips"), std::string::npos) << g_exportLiftNote;
        } else {
            EXPECT_EQ(g_exportLiftNote, "");
        }
        // Exported after the set is finished, so the clips take no part in the common factor and
        // each one is levelled alone.
        ASSERT_GT(Export(*s, dir, Params(*s, 3, &files)), 0);
    }
    ASSERT_EQ(a.size(), b.size());
    // Nine files from the set, then five clips: the muted "Hush" has none, and this session lacks
    // the "Dead" bus.
    ASSERT_EQ(a.size(), 9u + 5u);
    const double common = Peak(ReadWav(a[0].path)) / Peak(ReadWav(b[0].path));
    // Without lowering, the ratio would be 1 / 0.25 = 4. A stem peaking near 2 has to come down to
    // about 0.45 of itself to meet the ceiling, which leaves a ratio near 1.8.
    EXPECT_LT(common, 4.0 * 0.5);
    // Entry 3 is the "Amb" stem, after the reverb stem, "FX" and "fx". The ceiling of -1 dB is
    // 10^(-1/20), about 0.8913.
    EXPECT_LE(Peak(ReadWav(a[3].path)), 0.8914f) << "the loud stem ends at the ceiling";
    for (size_t i = 0; i < 9; i++) {
        SCOPED_TRACE(a[i].path);
        const double ratio = Peak(ReadWav(a[i].path)) / Peak(ReadWav(b[i].path));
        EXPECT_NEAR(ratio / common, 1.0, 1e-4);
    }
    // Clips: only the loud one (Rain) is lowered, to the ceiling.
    for (size_t i = 9; i < a.size(); i++) {
        SCOPED_TRACE(a[i].path);
        const float pa = Peak(ReadWav(a[i].path)), pb = Peak(ReadWav(b[i].path));
        if (a[i].path.find("Rain") != std::string::npos) {
            EXPECT_NEAR(pa, 0.8913f, 2e-4);
        } else {
            // The clips that do not clip keep their full level, so the plain gain ratio of 4
            // remains.
            EXPECT_NEAR(pa / pb, 4.0, 1e-4);
        }
    }
}

// [SECTION] layouts and levels

namespace {

// The file's channels, planar, in the layout's memory order (roles) again.
std::vector<std::vector<float>> PlanarInMemoryOrder(const Wav& w, int layoutIndex)
{
    // order[c] is the memory seat that file channel c carries; in 7.1, file channel 4 goes back to
    // seat 6. The loudness meter weighs channels by role and would weigh the wrong ones without
    // this. Channels beyond the list keep their number.
    std::vector<int> order;
    Downmix::FileChannelOrder(Downmix::TargetRef(layoutIndex), order);
    std::vector<std::vector<float>> ch((size_t)w.channels, std::vector<float>((size_t)w.frames));
    for (int c = 0; c < w.channels; c++)
        for (int64_t i = 0; i < w.frames; i++)
            ch[(size_t)(c < (int)order.size() ? order[(size_t)c] : c)][(size_t)i] = w.At(i, c);
    return ch;
}

// ffmpeg's true peak of a file whose layout it does not know (7.1.4): the
// channels go through its meter six at a time, named as 5.1.
double FfmpegTruePeakBySixes(const std::string& path, int channels)
{
    // Stays at -1 if ffmpeg fails or prints no peak, which the caller catches by asking for at
    // least 0.
    double peak = -1.0;
    for (int first = 0; first < channels; first += 6) {
        std::string pan = "pan=5.1";
        // Twelve channels make two groups, 0 to 5 and 6 to 11. A last group that is not full
        // repeats the final channel, which cannot change the maximum.
        for (int c = 0; c < 6; c++)
            pan += "|c" + std::to_string(c) + "=c" + std::to_string(std::min(first + c, channels - 1));
        int status = -1;
        const std::string out = TestShell::Run("ffmpeg -hide_banner -nostats -i '" + path + "' -af '" + pan +
                                                   ",ebur128=peak=true:metadata=1,ametadata=mode=print:file=-' -f null - "
                                                   "2>/dev/null",
                                               &status);
        if (status != 0)
            return -1.0;
        // The equals sign keeps out longer keys with the same beginning. The meter prints its peak
        // again and again, so the largest value found is kept.
        const std::string key = "lavfi.r128.true_peak=";
        for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1))
            peak = std::max(peak, std::strtod(out.c_str() + at + key.size(), nullptr));
    }
    return peak;
}

} // namespace

TEST_F(WavDelivery, MixdownInEveryLayoutNormalisedUnderTheCeiling)
{
    // The outside programs are optional here. Without them the libebur128 checks still run, so the
    // test does not skip itself.
    const bool tools = TestShell::HaveTool("ffmpeg") && TestShell::HaveTool("sndfile-info") &&
                       TestShell::HaveTool("ffprobe") && TestShell::HaveTool("mediainfo");
    if (!tools)
        std::printf("ffmpeg, sndfile-info, ffprobe or mediainfo missing: only libebur128 checks these mixdowns\n");
    struct Row {
        int index;
        const char* name;
        int channels;
        bool ffmpegLoudness; // ffmpeg weighs the file's seats as our meter does
    };
    const Row rows[] = {{0, "stereo", 2, true}, {1, "5.1", 6, true}, {4, "7.1", 8, true},
                        {2, "7.1.4", 12, false}, {3, "AmbiX", 4, false}};
    for (const Row& r : rows) {
        for (bool normalise : {true, false}) {
            SCOPED_TRACE(testing::Message() << r.name << (normalise ? " normalised" : " limiter only"));
            auto s = MakeSession();
            // Loud enough that the limiter and the ceiling have work to do
            // without normalising; normalising to -23 brings it down again.
            for (CachedAudio& b : s->mixer->blocks) {
                // Panning moves the layers off centre, and one goes to the other side below, so
                // that a layout with swapped or wrongly weighted channels has something to get
                // wrong.
                b.panManual = true;
                b.panX = 0.4f;
                // Six times the level brings the loudest layer from 0.15 to 0.9, and layers that
                // overlap add up to more.
                for (float& v : b.left) v *= 6.0f;
                for (float& v : b.right) v *= 6.0f;
            }
            s->mixer->blocks[3].panX = -0.6f;
            const std::string dir = TestEnv::MakeScratchDir("wav-layout");
            std::vector<ExportedFile> files;
            WavExportParams p = Params(*s, 0, &files);
            p.layoutIndex = r.index;
            p.normalizeLoudness = normalise;
            p.loudnessTarget = -23.0f;
            p.spatialDiffuse = r.index == 1 ? 0.3f : 0.0f;
            ASSERT_EQ(Export(*s, dir, p), 1) << g_exportFailReason;
            ASSERT_EQ(files[0].channels, r.channels);
            EXPECT_EQ(files[0].channelLayout, r.index == 0 ? "stereo" : r.name);
            const Wav w = ReadWav(files[0].path);
            ASSERT_EQ(w.channels, r.channels);
            const auto planar = PlanarInMemoryOrder(w, r.index);
            EXPECT_LE(LoudnessOracle::EburTruePeak(planar, kRate), 0.89125094) << "-1.0 dBTP by libebur128";
            // AmbiX is left out because its channels are components of a sound field, not speakers
            // with a loudness weight. Its true peak is still checked above.
            if (normalise && r.index != 3)
                EXPECT_NEAR(LoudnessOracle::EburIntegrated(planar, Downmix::TargetRef(r.index).roles, kRate), -23.0,
                            0.1);
            // Keeps a mixdown that is merely far too quiet from passing the ceiling check.
            if (!normalise)
                EXPECT_GT(Peak(w), 0.5f) << "not normalised: still loud";
            if (!tools)
                continue;
            if (r.index == 2) {
                const double tp = FfmpegTruePeakBySixes(files[0].path, r.channels);
                EXPECT_GE(tp, 0.0) << "ffmpeg read the file";
                EXPECT_LE(tp, 0.89125094) << "-1.0 dBTP by ffmpeg";
            }
            // ffmpeg does not know the 7.1.4 layout, so its ordinary reading is replaced by an
            // empty one and the peak comes from the groups of six above.
            const auto ff = r.index == 2 ? LoudnessOracle::FfmpegReading{} : LoudnessOracle::Ffmpeg(files[0].path);
            ASSERT_TRUE(ff.ok || r.index == 2) << ff.output;
            if (ff.ok)
                EXPECT_LE(ff.truePeak, 0.89125094) << "-1.0 dBTP by ffmpeg";
            if (normalise && r.ffmpegLoudness)
                EXPECT_NEAR(ff.integrated, -23.0, 0.1);
            const std::string ch = std::to_string(r.channels);
            EXPECT_NE(TestShell::Run("sndfile-info '" + files[0].path + "'").find("Channels    : " + ch),
                      std::string::npos);
            EXPECT_NE(TestShell::Run("ffprobe -v error -show_streams '" + files[0].path + "'")
                          .find("\nchannels=" + ch + "\n"),
                      std::string::npos);
            EXPECT_NE(TestShell::Run("mediainfo --Output=JSON '" + files[0].path + "'")
                          .find("\"Channels\": \"" + ch + "\""),
                      std::string::npos);
        }
    }
}

TEST_F(WavDelivery, MultichannelStemsCarryTheLayout)
{
    auto s = MakeSession();
    const std::string dir = TestEnv::MakeScratchDir("wav-stems51");
    std::vector<ExportedFile> files;
    WavExportParams p = Params(*s, 1, &files);
    p.layoutIndex = 4;
    ASSERT_EQ(Export(*s, dir, p), 4);
    // Starts at 1 because entry 0 is the reverb stem, which stays stereo whatever layout is asked
    // for.
    for (size_t i = 1; i < files.size(); i++) {
        EXPECT_EQ(files[i].channels, 8);
        EXPECT_EQ(files[i].channelLayout, "7.1");
        EXPECT_EQ(ReadWav(files[i].path).channels, 8);
        EXPECT_EQ(DeliveryTest::First(DeliveryTest::Check(files[i].path), "fmt.mask"), "1599");
    }
    EXPECT_EQ(files[0].kind, "reverb");
    EXPECT_EQ(files[0].channels, 2) << "the reverb stem stays stereo";
}

// [SECTION] tracks and clips details

TEST_F(WavDelivery, DeliveryTrackNumbering)
{
    TrackLayout L;
    L.busCount = 3;
    const int order[3] = {2, 0, 1};
    for (int p = 0; p < 3; p++)
        L.busOrder[p] = order[p];
    L.buses[0].tracks = 3;
    L.buses[1].tracks = 2;
    L.buses[2].tracks = 4;
    int first[16];
    DeliveryTrackFirstNumbers(L, first);
    // The result is indexed by bus and holds the number of tracks on the buses before it. In the
    // order 2, 0, 1 with 4, 3 and 2 tracks, bus 2 starts at 0, bus 0 at 4 and bus 1 at 4 + 3 = 7.
    EXPECT_EQ(first[2], 0);
    EXPECT_EQ(first[0], 4);
    EXPECT_EQ(first[1], 7);

    // A bus the order does not name comes after all of them.
    L.busOrder[2] = 0;
    DeliveryTrackFirstNumbers(L, first);
    EXPECT_EQ(first[2], 0);
    EXPECT_EQ(first[0], 4);
    // The order is now 2, 0, 0, so bus 1 is not named. Bus 0 counts at both of its places, and bus
    // 1 starts after 4 + 3 + 3 = 10 tracks.
    EXPECT_EQ(first[1], 4 + 3 + 3);
}

TEST_F(WavDelivery, TrackSlotsNamesAndFormats)
{
    // One bus: trackCount 4, slots of 2 (labelled "Hit", 5.1), 0 and 1
    // (unlabelled, mono); track 4 lies in no slot and takes its format from
    // its stereo block. trackCount 0 on a second bus hides its slots.
    auto s = std::make_unique<Session>();
    AudioMixerState& m = *s->mixer;
    m.sampleRate = kRate;
    m.cacheReady = true;
    for (auto& g : m.busGain) g = 1.0f;
    TrackLayout& L = s->layout;
    L.busCount = 2;
    SetTestBus(L.buses[0], "Hits", 4, {{2, 2, "Hit"}, {0, 1}, {1, 0}});
    SetTestBus(L.buses[1], "Off", 0, {{2, 1}});
    // One mono layer on each of the first three tracks and a stereo one on the fourth. The first
    // two tracks are 5.1 in spite of their mono layers, so a slot's format goes before the
    // block's.
    for (int t = 0; t < 4; t++)
        AddLayer(*s, "x", 0, t, 0.5, 1.0, t == 3, 0.1f);
    AddLayer(*s, "y", 1, 4, 0.5, 1.0, false, 0.1f);
    const int sub = AddLayer(*s, "sub", 0, 0, 2.0, 1.0, false, 0.1f);
    // Weight in the first band is what sets this layer apart from the others and sends it to the
    // LFE.
    s->results[(size_t)sub].bandWeights[0] = 1.0f;
    const std::string dir = TestEnv::MakeScratchDir("wav-slots");
    std::vector<ExportedFile> files;
    WavExportParams p = Params(*s, 2, &files);
    // Silent tracks are asked for so that the hidden bus has no excuse: four files then mean that
    // its slots were not seen, not that they were skipped as empty.
    p.writeSilentTracks = true;
    ASSERT_EQ(Export(*s, dir, p), 4);
    EXPECT_EQ(Names(dir, files),
              (std::vector<std::string>{"Tracks/Base - Hits Hit 1.wav", "Tracks/Base - Hits Hit 2.wav",
                                        "Tracks/Base - Hits 03.wav", "Tracks/Base - Hits 04.wav"}));
    const char* layouts[] = {"5.1", "5.1", "mono", "stereo"};
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(files[i].channelLayout, layouts[i]) << i;

    // The sub layer feeds the LFE of the 5.1 track (file channel 3) at
    // 0.31622779 of its level; the ordinary layer does not.
    const Wav hit = ReadWav(files[0].path);
    ASSERT_EQ(hit.channels, 6);
    float lfeEarly = 0.0f, lfeSub = 0.0f;
    // Frames 24000 to 71999, the second in which the ordinary layer plays. The next line covers
    // the second from 2.0 s, where the sub layer plays. Channel 3 must be exactly zero in the
    // first window.
    for (int64_t i = 0; i < kRate; i++) lfeEarly = std::max(lfeEarly, std::fabs(hit.At(i + kRate / 2, 3)));
    for (int64_t i = 0; i < kRate; i++) lfeSub = std::max(lfeSub, std::fabs(hit.At(i + 2 * kRate, 3)));
    EXPECT_EQ(lfeEarly, 0.0f);
    EXPECT_GT(lfeSub, 0.01f);
}

TEST_F(WavDelivery, ClipEnvelope)
{
    struct Row {
        float t, d, fi, fo;
        bool x;
        float want;
    };
    // The expected fade curve, rising from 0 at x = 0 to 1 at x = 1. At half way y is 0.25 and v
    // is 0.8387, so the gain is about 0.7035, close to equal power.
    const auto s = [](float x) { const float y = (1 - x) * x; const float v = (1.4196f * y + 1) * y + x; return v * v; };
    const Row rows[] = {
        {0.002f, 1.0f, 0.002f, 0.05f, false, 1.0f},          // t at fi: full
        {0.001f, 1.0f, 0.002f, 0.05f, false, s(0.5f)},       // half way in
        {0.95f, 1.0f, 0.04f, 0.05f, false, 1.0f},            // D - t at fo: full
        {0.975f, 1.0f, 0.04f, 0.05f, false, 0.0625f},        // x^4 of 0.5
        {0.975f, 1.0f, 0.04f, 0.05f, true, s(0.5f)},         // crossfading out
        {1.01f, 1.0f, 0.04f, 0.05f, false, 0.0f},            // past the end stays silent
    };
    for (const Row& r : rows)
        EXPECT_NEAR(ClipFadeGain(r.t, r.d, r.fi, r.fo, r.x), r.want, 1e-6) << r.t << " " << r.x;

    // Through a clip file: a 1 s block of 0.5 with a 0.001 s fade-in in the
    // mixer's list gets 0.002 s; a block past the lists gets 0.04 and 0.05.
    auto ss = MakeSession(false);
    // A constant level turns each sample of a clip file into a direct reading of the envelope.
    // Mono blocks have an empty right buffer, which the fill leaves alone.
    for (CachedAudio& b : ss->mixer->blocks) {
        std::fill(b.left.begin(), b.left.end(), 0.5f);
        std::fill(b.right.begin(), b.right.end(), 0.5f);
    }
    // One entry covers block 0 alone, so the later blocks lie past the lists and take the
    // defaults.
    ss->mixer->blockFadeIn = {0.001f};
    ss->mixer->blockFadeOut = {0.001f};
    const std::string dir = TestEnv::MakeScratchDir("wav-clipenv");
    std::vector<ExportedFile> files;
    ASSERT_GT(Export(*ss, dir, Params(*ss, 3, &files)), 0);
    const Wav first = ReadWav(files[0].path);
    // Frame 48 is 0.001 s in. With the listed 0.001 s the fade would be over by now; half gain
    // shows that it was raised to 0.002 s, which ends at frame 96.
    EXPECT_NEAR(first.At(48, 0), 0.5f * s(0.5f), 1e-5) << "0.001 s in: half of the 0.002 s fade";
    EXPECT_NEAR(first.At(96, 0), 0.5f, 1e-5);
    const Wav third = ReadWav(files[2].path);
    EXPECT_NEAR(third.At(960, 0), 0.5f * s(0.5f), 1e-5) << "0.02 s in: half of the 0.04 s default";
    // 1200 frames are 0.025 s, half of the 0.05 s fade-out. Its curve is the fourth power, and
    // 0.5^4 is 0.0625.
    EXPECT_NEAR(third.At(third.frames - 1200, 0), 0.5f * 0.0625f, 1e-5) << "0.025 s before the end of 0.05 s";
}

// [SECTION] refusals and failures

namespace {

uint64_t g_freeBytes = 0;
// Counts down by one with each query, so a value of 1 gives the first check a terabyte and the
// next ones g_freeBytes. This lets a test pass the preflight and then fail the size estimate.
int g_freeQueriesAtPlenty = 0; // the first queries see a terabyte
bool FreeBytesPinned(const std::string&, uint64_t* bytes)
{
    *bytes = g_freeQueriesAtPlenty-- > 0 ? (1ull << 40) : g_freeBytes;
    return true;
}

std::string g_failPathPart;
// Fails just the opening of files whose path contains the given text. Because it is a partial
// match, a temporary name built on the file name fails as well.
bool FailOpenOf(FileOps::Op op, const std::string& path)
{
    return op == FileOps::Op::Open && path.find(g_failPathPart) != std::string::npos;
}

} // namespace

TEST_F(WavDelivery, RefusalsWriteNothing)
{
    struct Row {
        const char* what;
        std::function<void(Session&, WavExportParams&, float&, float&, float&)> setUp;
        const char* reason; // start of the reason
    };
    const Row rows[] = {
        {"preflight", [](Session&, WavExportParams&, float&, float&, float&) { g_freeBytes = 10u << 20; },
         "disk full (10 MB free) - WAV export refused before writing anything"},
        {"estimate above free space",
         [](Session&, WavExportParams& p, float& len, float&, float&) {
             // Past the 64 MB preflight, short for the file.
             g_freeBytes = 40u << 20;
             g_freeQueriesAtPlenty = 1;
             // Sixty seconds of 5.1 take 60 x 48000 x 6 x 3 = 51840000 bytes, the 49 MB in the
             // message, and more than the 40 MB reported as free.
             p.layoutIndex = 1;
             len = 60.0f;
         },
         "disk full (40 MB free, a single file needs 49 MB) - WAV export refused before rendering"},
        {"zero duration", [](Session&, WavExportParams&, float& len, float&, float&) { len = 0.0f; }, "nothing to export"},
        {"cache building", [](Session& s, WavExportParams&, float&, float&, float&) { s.mixer->cacheReady = false; },
         "the audio cache is still being built"},
        {"cache at another rate", [](Session& s, WavExportParams&, float&, float&, float&) { s.mixer->sampleRate = 44100; },
         "the audio cache was built at 44100 Hz, not 48000 Hz"},
        {"evicted block", [](Session& s, WavExportParams&, float&, float&, float&) { s.mixer->blocks[1].evicted = true; },
         "1 block is not in memory"},
        {"no frames", [](Session&, WavExportParams&, float&, float& from, float& to) { from = 1.0f; to = 1.00001f; },
         "nothing to export: the range is shorter than one sample"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        g_exportFailReason.clear();
        // Plenty of space is the starting point, so the rows about other refusals are not stopped
        // by the disk check; the disk rows lower it in setUp.
        g_freeBytes = 1ull << 40;
        FileOps::g_freeBytesHook = FreeBytesPinned;
        auto s = MakeSession();
        const std::string root = TestEnv::MakeScratchDir("wav-refuse");
        // Neither level exists beforehand, which allows the check below that a refused call leaves
        // no folder behind.
        const std::string dir = root + "/new/folder";
        std::vector<ExportedFile> files;
        for (int kind : {0, 1}) {
            WavExportParams p = Params(*s, kind, &files);
            float len = kLength, from = 0.0f, to = 0.0f;
            // Reset before each setUp, because the counter goes on falling with each query of the
            // call before.
            g_freeQueriesAtPlenty = 0;
            r.setUp(*s, p, len, from, to);
            EXPECT_EQ(ExportWAV(dir, s->results, *s->mixer, kRate, s->layout, len, p, from, to), 0);
        }
        // Searching backwards from position 0 can match only at the start, so this compares the
        // beginning of the reason and accepts more text after it.
        EXPECT_EQ(g_exportFailReason.rfind(r.reason, 0), 0u) << g_exportFailReason;
        EXPECT_TRUE(files.empty());
        EXPECT_EQ(ListTree(root), std::vector<std::string>{});
        EXPECT_FALSE(Files::Exists(root + "/new")) << "the folders the call made are gone";
    }
}

TEST_F(WavDelivery, Rf64LineFromTheWavLimit)
{
    // At 6 bytes a frame the first count gives 4293918720 bytes, which is 4 GiB less 1 MiB, and
    // the second 6 bytes more. The RF64 line must appear for the second alone.
    for (int64_t blockFrames : {(int64_t)715653120, (int64_t)715653121}) {
        auto s = MakeSession(false);
        // Just the frame count is raised, not the sample buffers. That is enough for the size
        // estimate, and the failing allocation stops the call before it renders anything.
        s->mixer->blocks[0].frames = (int32_t)blockFrames; // estimate: frames x 6 bytes
        g_freeBytes = 1ull << 40;
        FileOps::g_freeBytesHook = FreeBytesPinned;
        g_wavExportAllocsLeft = 0; // stop at the first buffer, before anything big is made
        testing::internal::CaptureStdout();
        const int n = Export(*s, TestEnv::MakeScratchDir("wav-rf64"), Params(*s, 3, nullptr));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(n, 0);
        const bool logged = out.find("files past 4 GB are written as RF64") != std::string::npos;
        EXPECT_EQ(logged, blockFrames * 6 >= 4293918721LL) << out;
        if (logged)
            EXPECT_NE(out.find("[ExportWAV] largest file ~4.00 GB"), std::string::npos) << out;
    }
}

TEST_F(WavDelivery, FailedStemRollsBackTheCall)
{
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "into an earlier delivery" : "into a new folder");
        auto s = MakeSession();
        const std::string root = TestEnv::MakeScratchDir("wav-fail");
        const std::string dir = root + "/Delivery";
        std::vector<ExportedFile> files;
        if (existing) {
            ASSERT_EQ(Export(*s, dir, Params(*s, 1, &files)), 4);
            files.clear();
        }
        // Files and bytes before the failing call. For a new folder the list is empty, so the same
        // comparisons serve both cases.
        const std::vector<std::string> before = ListTree(root);
        std::vector<std::string> bytes;
        for (const std::string& f : before)
            bytes.push_back(TestEnv::ReadBytes(root + "/" + f));
        // The third file of the call: the reverb stem and "FX" are finished by then, so there is
        // something to roll back.
        g_failPathPart = "Base - fx 2.wav";
        FileOps::g_faultHook = FailOpenOf;
        EXPECT_EQ(Export(*s, dir, Params(*s, 1, &files)), 0);
        FileOps::g_faultHook = nullptr;
        // The rollback clears the disk but not the caller's list, which still names the two files.
        // A caller has to go by the return value of 0.
        EXPECT_TRUE(files.size() == 2u) << "the reverb stem and the first stem were listed as written";
        EXPECT_EQ(ListTree(root), before);
        for (size_t i = 0; i < before.size(); i++)
            EXPECT_EQ(TestEnv::ReadBytes(root + "/" + before[i]), bytes[i]) << before[i];
        // The folder goes if the call made it and stays if it was there before. ListTree does not
        // show folders, hence the separate check.
        EXPECT_EQ(Files::IsDirectory(dir), existing);
        EXPECT_FALSE(g_exportFailReason.empty());
    }
}

TEST_F(WavDelivery, AllocationFailureEndsTheCallWithARollback)
{
    // Tracks with the reverb stem: the reverb stem is written, then every
    // k-th buffer allocation fails in turn.
    for (int k = 0; k < 4; k++) {
        SCOPED_TRACE(k);
        auto s = MakeSession();
        const std::string root = TestEnv::MakeScratchDir("wav-alloc");
        g_exportFailReason.clear();
        WavExportParams p = Params(*s, 2, nullptr);
        p.writeReverbStem = true;
        // The first k allocations succeed and the next one fails, so each round stops the render
        // at a later buffer.
        g_wavExportAllocsLeft = k;
        EXPECT_EQ(Export(*s, root + "/out", p), 0);
        // The counter is back at -1 once the failure has happened. Any other value would mean that
        // the call ended before reaching it.
        EXPECT_EQ(g_wavExportAllocsLeft, -1) << "the failure was reached";
        EXPECT_EQ(g_exportFailReason.rfind("not enough memory to render the track", 0), 0u) << g_exportFailReason;
        EXPECT_EQ(ListTree(root), std::vector<std::string>{});
        EXPECT_FALSE(Files::Exists(root + "/out"));
    }
}

TEST_F(WavDelivery, SevenOneSeatsWrittenInMaskOrder)
{
    // Memory order L R C LFE Ls Rs Lrs Rrs; mask 0x63F puts the rears (back
    // bits) before the sides in the file. 5.1 keeps its order.
    struct Row {
        int index;
        std::vector<int> fileSeat; // memory seat carried by each file channel
    };
    const Row rows[] = {{Downmix::kTarget71, {0, 1, 2, 3, 6, 7, 4, 5}}, {Downmix::kTarget51, {0, 1, 2, 3, 4, 5}}};
    for (const Row& r : rows) {
        const size_t n = r.fileSeat.size();
        std::vector<std::vector<float>> seats(n);
        for (size_t k = 0; k < n; k++)
            seats[k].assign(480, (float)(k + 1) / 20.0f);
        const std::string path = TestEnv::MakeScratchDir("wav-order") + "/o.wav";
        ASSERT_TRUE(WavWriteMultiInFileOrder(path, seats, r.index, kRate, 0.0, "o", nullptr));
        // The writer gets the caller's own buffers and may move them about for the file, so they
        // have to be exactly as before when it returns.
        for (size_t k = 0; k < n; k++)
            EXPECT_EQ(seats[k][0], (float)(k + 1) / 20.0f) << "the caller's seats are back in place";
        const Wav w = ReadWav(path);
        ASSERT_EQ(w.channels, (int)n);
        // For 7.1, file channel 4 carries seat 6 and must read 7 / 20 = 0.35. The tolerance covers
        // 24-bit rounding.
        for (size_t c = 0; c < n; c++)
            EXPECT_NEAR(w.At(10, (int)c), (float)(r.fileSeat[c] + 1) / 20.0f, 1e-6) << c;
    }
}

TEST_F(WavDelivery, UnwritableReverbStemEndsTheCall)
{
    // A reverb stem that cannot be written ends the call before its pass.
    {
        auto s = MakeSession();
        std::vector<ExportedFile> files;
        const std::string root = TestEnv::MakeScratchDir("wav-rv-fail");
        g_failPathPart = "Base - Reverb.wav";
        FileOps::g_faultHook = FailOpenOf;
        // The reverb stem is written before the tracks, so its failure comes first. The file list
        // and the folder must both end up empty.
        WavExportParams p = Params(*s, 2, &files);
        p.writeReverbStem = true;
        EXPECT_EQ(Export(*s, root + "/out", p), 0);
        FileOps::g_faultHook = nullptr;
        EXPECT_EQ(g_exportFailReason, "a stereo file could not be created") << "the writer's reason comes first";
        EXPECT_TRUE(files.empty());
        EXPECT_EQ(ListTree(root), std::vector<std::string>{});
        EXPECT_FALSE(Files::Exists(root + "/out"));
    }
}
