// The session export's driver: names, folders and the start on the clip
// table's scale, the refusals made before anything renders, the state every
// way out puts back, the session writers behind their seams, and the
// transaction over a small delivery (cancel, a fault at every file
// operation, a kill before every file operation, a volume that fills up). The clip loop here is a small one of
// the test's own that writes real mono essence, so the real AAF writer runs.
#include "export/ExportAAF.h"

#include "conform/reconform/AAFSession.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "audio/output/ReverbUnit.h"
#include "export/BwfPrintStamp.h"
#include "export/DeliveryWav.h"
#include "export/ExportCleanup.h"
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "export/ExportRunJournal.h"
#include "export/ExportWriteFailures.h"
#include "export/NeverClip.h"
#include "export/aaf/AAFClipLoop.h"
#include "export/aaf/AAFClipPlan.h"
#include "model/Engine.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "model/Timecode.h"
#include "platform/FileOps.h"
#include "platform/Files.h"
#include "tests/export/aaf/AAFTestFile.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kXaRate = 48000;

using XaTree = std::map<std::string, std::string>; // relative path -> digest ("/" ends a folder)

// Size and a 64-bit FNV-1a of the bytes, so a failure prints short lines.
std::string XaDigest(const std::string& bytes)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes)
        h = (h ^ c) * 0x100000001b3ull;
    char text[48];
    snprintf(text, sizeof(text), "%zu:%016llx", bytes.size(), (unsigned long long)h);
    return text;
}

void XaList(const std::string& root, const std::string& rel, XaTree& out)
{
    DIR* d = opendir((root + rel).c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string r = rel + "/" + name;
        if (Files::IsDirectory(root + r)) {
            out[r + "/"] = "";
            XaList(root, r, out);
        } else {
            out[r] = XaDigest(TestEnv::ReadBytes(root + r));
        }
    }
    closedir(d);
}

XaTree XaSnapshot(const std::string& root)
{
    XaTree t;
    XaList(root, "", t);
    return t;
}

// sha256sum's lines for the earlier session files of a session folder
// (empty when there are none, or when sha256sum is missing).
std::string XaSha256(const std::string& session)
{
    std::string out;
    for (const char* name : {"/Reel.aaf", "/Reel.ptx", "/Audio Files/old.wav"})
        if (Files::Exists(session + name) && TestShell::HaveTool("sha256sum"))
            out += TestShell::Run("sha256sum '" + session + name + "'");
    return out;
}

std::string XaNames(const XaTree& t)
{
    std::string s;
    for (const auto& [k, v] : t)
        s += k + " ";
    return s;
}

// What the test's clip loop and writers saw of the call.
struct XaSeen {
    int loopCalls = 0;
    bool loopFails = false;
    bool cancelInLoop = false;
    int32_t liftRole = -1;
    size_t liftFiles = 99;
    bool stampValid = false;
    ExportCleanup* cleanup = nullptr;
    std::string sessionDir, audioDir, token;
    int64_t startSamples = -1;
    const std::vector<CachedAudio>* foldComps = nullptr;
    size_t rows = 0;
    bool groupFirstRow = false; // the loop puts row 0 in a group of its own key
    AAFClipTable table;         // as the loop left it
    std::vector<std::string> trackNames;
};
XaSeen s_xaSeen;

// A clip loop of the test's own: one mono essence file per planned clip,
// written as the real loop writes, and one table row each.
bool XaClipLoop(AAFExportRun& run)
{
    XaSeen& s = s_xaSeen;
    s.loopCalls++;
    s.liftRole = LiftRoleForThisThread();
    s.liftFiles = LiftRunForThisThread().files.size();
    s.stampValid = g_bwfPrintStamp.valid;
    s.cleanup = g_exportCleanup;
    s.sessionDir = run.sessionDir;
    s.audioDir = run.audioFilesDir;
    s.token = run.printToken;
    s.startSamples = run.startSamples;
    s.foldComps = run.foldComps;
    if (s.cancelInLoop)
        g_exportCancel.store(true);
    if (s.loopFails) {
        NoteExportFailReason("no audio for 'Door' (door.wav)");
        return false;
    }
    for (size_t b = 0; b < run.blocks->size(); b++) {
        if (!AAFPlannedClip(run, (int)b))
            continue;
        const ResultBlock& r = (*run.blocks)[b];
        const CachedAudio* a = AAFRenderedAudio(run, (int)b);
        const std::string name = "clip" + std::to_string(b) + " " + run.printToken + ".wav";
        const std::string path = run.audioFilesDir + "/" + name;
        if (!WriteBWFClipMono(path, a->left.data(), a->frames, run.sampleRate, run.startSeconds + r.startTime,
                              nullptr)) {
            for (const std::string& p : run.essencePaths)
                g_exportCleanup->TrackFile(p);
            return false;
        }
        run.essencePaths.push_back(path);
        AAFClipTable& t = run.table;
        t.files.push_back(path);
        t.clipNames.push_back(name);
        t.starts.push_back(run.startSamples + (int64_t)std::llround(r.startTime * run.sampleRate));
        t.lengths.push_back(a->frames);
        t.sourceOffsets.push_back(0);
        t.fileLengths.push_back(a->frames);
        t.tracks.push_back((int32_t)b);
        t.fadeIns.push_back(0);
        t.fadeOuts.push_back(0);
        t.automation.push_back(AAFClipAutomation{});
        t.gains.push_back(1.0f);
        AAFSetNameAt(run.trackNames, (int)b, r.name);
    }
    s.rows = run.table.Rows();
    if (s.groupFirstRow && s.rows > 0) {
        run.multichannel.groupKeys = {7};
        run.multichannel.seats = {0};
    }
    s.table = run.table;
    s.trackNames = run.trackNames;
    if (run.table.Rows() == 0) {
        NoteExportFailReason("no clips were written - nothing in range, or every essence write failed");
        return false;
    }
    return true;
}

// The arguments the REAPER seam was given.
struct XaRppArgs {
    int calls = 0;
    std::string path, essenceDir;
    size_t rows = 0;
    AAFClipTable table; // the rows as given, fileLengths left empty
    std::vector<std::string> trackNames;
    int32_t sampleRate = 0;
    const std::vector<SyncEvent>* events = nullptr;
    const LayerList* blockList = nullptr;
    std::vector<int64_t> keys;
    std::vector<int32_t> seats;
    std::vector<int32_t> trackBuses;
    std::vector<std::string> busNames;
    bool writeRegions = false;
    int64_t startOffset = -1;
    float fps = 0.0f;
    bool dropFrame = false;
    const RPPSessionExtras* extras = nullptr;
    ExportCleanup* cleanup = nullptr;
    bool cleanupPublished = false;
};
XaRppArgs s_xaRpp;

// The Pro Tools seam's behaviours.
enum class XaPtx { Write, Fail, ThrowText, ThrowEmpty, ThrowInt, OutOfMemory, WriteThenCancel, WriteThenFail };
XaPtx s_xaPtxMode = XaPtx::Write;
int s_xaPtxCalls = 0;
PTXSessionOptions s_xaPtxOptions;
std::vector<int32_t> s_xaPtxBuses;
int64_t s_xaPtxStart = -1;
std::vector<int64_t> s_xaPtxKeys;

bool XaWriteBytes(const std::string& path, const std::string& bytes)
{
    FileOps::File f;
    if (!ExportOpenPartial(path, f))
        return false;
    const bool ok = FileOps::Write(f, bytes.data(), bytes.size());
    return ExportClosePartial(f) && ok;
}

struct XaEmptyError : std::exception {
    const char* what() const noexcept override { return ""; }
};

void XaUseSeams()
{
    g_exportAAFClipLoop = XaClipLoop;
    g_exportRPPWriter = [](const std::string& rppPath, const std::string& essenceDir,
                           const std::vector<std::string>& clipPaths, const std::vector<std::string>& clipNames,
                           const std::vector<int64_t>& starts, const std::vector<int64_t>& lengths,
                           const std::vector<int64_t>& offsets, const std::vector<int32_t>& tracks,
                           const std::vector<std::string>& trackNames, const std::vector<int32_t>& trackBuses,
                           const std::vector<std::string>& busNames, int32_t sampleRate,
                           const std::vector<int32_t>& fadeIns, const std::vector<int32_t>& fadeOuts,
                           const std::vector<AAFClipAutomation>& automation, const std::vector<float>& gains,
                           const AAFMultichannelPlan& plan, const LayerList& blocks,
                           const std::vector<SyncEvent>* events, bool writeRegions, int64_t startOffset, float fps,
                           bool dropFrame, const RPPSessionExtras& extras, ExportCleanup& cleanup) {
        XaRppArgs& a = s_xaRpp;
        a.calls++;
        a.path = rppPath;
        a.essenceDir = essenceDir;
        a.rows = clipPaths.size();
        a.table.files = clipPaths;
        a.table.clipNames = clipNames;
        a.table.starts = starts;
        a.table.lengths = lengths;
        a.table.sourceOffsets = offsets;
        a.table.tracks = tracks;
        a.table.fadeIns = fadeIns;
        a.table.fadeOuts = fadeOuts;
        a.table.automation = automation;
        a.table.gains = gains;
        a.trackNames = trackNames;
        a.sampleRate = sampleRate;
        a.events = events;
        a.blockList = &blocks;
        a.keys = plan.groupKeys;
        a.seats = plan.seats;
        a.trackBuses = trackBuses;
        a.busNames = busNames;
        a.writeRegions = writeRegions;
        a.startOffset = startOffset;
        a.fps = fps;
        a.dropFrame = dropFrame;
        a.extras = &extras;
        a.cleanup = &cleanup;
        a.cleanupPublished = g_exportCleanup == &cleanup;
        // No cancel check follows this writer.
        g_exportCancel.store(true);
        return XaWriteBytes(rppPath, "<REAPER_PROJECT\n>\n");
    };
    g_exportPTXWriter = [](const std::string& path, const PTXSessionOptions& options, const std::vector<std::string>&,
                           const std::vector<std::string>&, const std::vector<int64_t>&, const std::vector<int64_t>&,
                           const std::vector<int64_t>&, const std::vector<int32_t>&, const std::vector<std::string>&,
                           const std::vector<int32_t>& trackBuses, const std::vector<std::string>&, int32_t,
                           const std::vector<int32_t>&, const std::vector<int32_t>&,
                           const std::vector<AAFClipAutomation>&, const std::vector<float>&,
                           const std::vector<AAFMarker>&, const AAFMultichannelPlan& plan, int64_t start, float,
                           bool, std::string& note) -> bool {
        s_xaPtxCalls++;
        s_xaPtxKeys = plan.groupKeys;
        s_xaPtxOptions = options;
        s_xaPtxBuses = trackBuses;
        s_xaPtxStart = start;
        switch (s_xaPtxMode) {
        case XaPtx::Write:
            return XaWriteBytes(path, "new session");
        case XaPtx::WriteThenCancel:
            g_exportCancel.store(true);
            return XaWriteBytes(path, "new session");
        case XaPtx::WriteThenFail:
            XaWriteBytes(path, "half a session");
            note = "the session's index would not fit";
            return false;
        case XaPtx::Fail:
            note = "the templates are missing";
            return false;
        case XaPtx::ThrowText:
            throw std::runtime_error("bad block tree");
        case XaPtx::ThrowEmpty:
            throw XaEmptyError();
        case XaPtx::ThrowInt:
            throw 42;
        case XaPtx::OutOfMemory:
            throw std::bad_alloc();
        }
        return false;
    };
}

void XaResetSeams()
{
    g_exportAAFClipLoop = AAFClipLoop;
    g_exportRPPWriter = BuildRPPFile;
    g_exportPTXWriter = BuildPTXFile;
}

// A two-clip session: mono blocks on tracks 0 and 1 of bus 0, in the mixer's
// cache, and one event.
struct XaSession {
    LayerList blocks;
    std::vector<SyncEvent> events{SyncEvent{}};
    std::vector<UserShape> shapes;
    std::vector<std::string> buses{"FX", "Amb"};
    std::vector<std::string> recipes{std::string()};

    XaSession()
    {
        mixer.blocks.clear();
        mixer.cacheReady.store(true);
        Add("Door", 0, 1.0, 0.25, 0.2f);
        Add("Slam", 1, 2.0, 0.5, 0.1f);
    }
    void Add(const char* name, int track, double start, double seconds, float amp)
    {
        ResultBlock r;
        r.name = name;
        r.filepath = std::string("/src/") + name + ".wav";
        r.group = 0;
        r.track = track;
        r.groupTrack = track;
        r.fmt = 0;
        r.eventIdx = 0;
        r.startTime = (float)start;
        r.duration = (float)seconds;
        blocks.push_back(r);
        CachedAudio c;
        c.uid = r.uid;
        c.start = (float)start;
        c.duration = (float)seconds;
        c.frames = (int32_t)std::lround(seconds * kXaRate);
        c.resultIndex = (int32_t)blocks.size() - 1;
        c.left.resize((size_t)c.frames);
        for (int i = 0; i < c.frames; i++)
            c.left[(size_t)i] = amp * (float)std::sin(2.0 * M_PI * 440.0 * (double)(track + 1) * i / kXaRate);
        mixer.blocks.push_back(std::move(c));
    }
};

// One call's inputs that the tests vary.
struct XaCall {
    std::string outputDir;
    std::string name = "Reel";
    float fps = 25.0f;
    float start = 3600.0f;
    float rangeStart = -1.0f, rangeEnd = -1.0f;
    float sessionLength = 10.0f;
    bool reverbReturns = false;
    bool sourceChannels = false;
    const std::vector<CachedAudio>* foldComps = nullptr;
    int rate = kXaRate;
    RPPSessionExtras* reaper = nullptr;
    PTXSessionOptions* ptx = nullptr;
    bool dropFrame = false;
};

bool XaRun(XaSession& s, const XaCall& c, std::vector<ExportedFile>& files)
{
    return ExportAAF(c.outputDir, s.blocks, mixer, c.rate, s.buses, true, 1.0f, c.fps, c.start, false, c.rangeStart,
                     s.events, s.shapes, true, c.rangeEnd, false, c.sessionLength, 0.0f, c.reverbReturns, nullptr,
                     0.0f, true, c.sourceChannels, c.name, s.recipes, files, "1.0", c.foldComps, nullptr, nullptr,
                     false, c.dropFrame, c.reaper, c.ptx);
}

uint64_t s_xaFree = 0;
bool XaFixedFree(const std::string&, uint64_t* bytes)
{
    *bytes = s_xaFree;
    return true;
}

int s_xaOps = 0;
int s_xaFailAt = 0;
bool XaFailAtK(FileOps::Op, const std::string&) { return ++s_xaOps == s_xaFailAt; }
bool XaFailAAFOpen(FileOps::Op op, const std::string& p)
{
    return op == FileOps::Op::Open && p.find(".aaf") != std::string::npos;
}

struct ExportAAFDriver : ::testing::Test {
    std::string dir;
    std::unique_ptr<ReverbUnit> savedReverb;

    void SetUp() override
    {
        dir = TestEnv::MakeScratchDir("aaf-driver");
        s_xaSeen = XaSeen{};
        s_xaRpp = XaRppArgs{};
        s_xaPtxMode = XaPtx::Write;
        s_xaPtxCalls = 0;
        g_exportCancel.store(false);
        g_exportFailReason.clear();
        g_exportPTXNote.clear();
        savedReverb = std::move(mixer.reverbUnit);
        XaUseSeams();
    }
    void TearDown() override
    {
        XaResetSeams();
        FileOps::g_faultHook = nullptr;
        FileOps::g_freeBytesHook = nullptr;
        g_exportRun = nullptr;
        g_exportCancel.store(false);
        g_exportFailReason.clear();
        g_exportPTXNote.clear();
        mixer.reverbUnit = std::move(savedReverb);
        mixer.blocks.clear();
    }
};

} // namespace

TEST(ExportAAFNames, SessionFolderName)
{
    std::string twoByte;
    for (int i = 0; i < 100; i++)
        twoByte += "\xC3\xA9"; // 200 bytes of "é"
    struct Case {
        std::string outputDir, name, want;
    };
    const Case cases[] = {
        {"/x/Deliveries", "Reel 3", "Reel 3"},
        {"/x/Deliveries", "", "Deliveries"},
        {"/x/Deliveries/", "", "Tarnwell"},
        {"", "", "Tarnwell"},
        {"/x/out", "a/b:c", "a_b_c"},
        {"/x/out", twoByte, twoByte.substr(0, 150)},
        {"/x/out", "x" + twoByte, "x" + twoByte.substr(0, 148)}, // never half a character
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExportAAFSessionName(c.outputDir, c.name), c.want) << c.outputDir << " | " << c.name;
}

TEST(ExportAAFNames, StartSamples)
{
    const double ntscFrames = std::round(3600.0 * 30000.0 / 1001.0);
    struct Case {
        float fps, start;
        int rate;
        int64_t want;
    };
    const Case cases[] = {
        {29.97f, 3600.0f, 48000, (int64_t)std::llround(ntscFrames * 48000.0 * 1001.0 / 30000.0)},
        {25.0f, 3600.0f, 48000, 3600LL * 48000},
        {25.0f, 3600.0f, 44100, 3600LL * 44100},
        {0.0f, 1.23456f, 48000, (int64_t)std::llround(1.23456f * 48000.0)}, // unsnapped
        {25.0f, 1.01f, 48000, 48000},                                        // snapped to frame 25
        {-5.0f, 1.0f / 48.0f, 48000, 2000}, // 24 fps; half a frame rounds up to frame 1
        {25.0f, std::nanf(""), 48000, 0},
        {25.0f, INFINITY, 48000, 0},
        {0.0f, -INFINITY, 48000, 0},
        {NAN, 1.0f, 48000, 48000}, // a frame rate that is not finite counts as 24
        // Halves go away from zero: frame 3 of 2 fps at 3 Hz is 4.5
        // samples -> 5, and -4.5 -> -5.
        {2.0f, 1.5f, 3, 5},
        {2.0f, -1.5f, 3, -5},
        {0.0f, 0.5f, 3, 2},
        {0.0f, -0.5f, 3, -2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExportAAFStartSamples(c.fps, c.start, c.rate), c.want) << c.fps << " fps, " << c.start << " s";
}

// Both refusals come before anything renders: the WAV limit before any
// folder, the disk before any audio. The cache entries hold no samples.
TEST_F(ExportAAFDriver, RefusedBeforeRendering)
{
    const std::string wavLimit =
        "an AAF essence file would exceed the WAV 4 GB limit - refused before rendering (a WAV export writes RF64)";
    mixer.reverbUnit = std::make_unique<ReverbUnit>();
    struct Case {
        int64_t frames;
        bool reverbReturns, reverbOn;
        int rate;
        float span;
        bool refused;
    };
    // 1,431,306,240 = 0xFFF00000 / 3 = 87,360 x 16,384.
    const Case cases[] = {
        {1431306240, false, true, 48000, 10.0f, false},
        {1431306241, false, true, 48000, 10.0f, true},
        {1000, true, true, 87360, 16384.0f, true},  // ceil(87,360 x 16,384) + 1 frames
        {1000, true, true, 87359, 16384.0f, false}, // 16,384 frames fewer
        {1000, true, false, 87360, 16384.0f, false}, // the reverb is off
        {1000, false, true, 87360, 16384.0f, false}, // no returns asked for
    };
    s_xaFree = 1u << 20;
    FileOps::g_freeBytesHook = XaFixedFree;
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.frames) + " frames, returns " + std::to_string(c.reverbReturns);
        XaSession s;
        mixer.blocks.resize(1);
        mixer.blocks[0].frames = (int32_t)c.frames;
        mixer.blocks[0].left.clear();
        ReverbParams p;
        p.enabled = c.reverbOn;
        mixer.reverbUnit->params.Store(p);
        g_exportFailReason.clear();
        XaCall call;
        call.outputDir = dir + "/out";
        call.rate = c.rate;
        call.sessionLength = c.span;
        call.reverbReturns = c.reverbReturns;
        std::vector<ExportedFile> files;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(XaRun(s, call, files)) << what;
        testing::internal::GetCapturedStdout();
        if (c.refused) {
            EXPECT_EQ(g_exportFailReason, wavLimit) << what;
        } else {
            EXPECT_EQ(g_exportFailReason.rfind("disk full (1 MB free) - AAF export refused", 0), 0u)
                << what << ": " << g_exportFailReason;
        }
        EXPECT_EQ(s_xaSeen.loopCalls, 0) << what;
        EXPECT_TRUE(files.empty());
        EXPECT_TRUE(XaSnapshot(dir).empty()) << what << ": " << XaNames(XaSnapshot(dir));
    }
    // The reverb's span is the active range, not the session.
    XaSession s;
    mixer.reverbUnit->params.Store(ReverbParams{});
    g_exportFailReason.clear();
    XaCall call;
    call.outputDir = dir + "/out";
    call.rate = 87360;
    call.sessionLength = 16384.0f;
    call.reverbReturns = true;
    call.rangeStart = 0.0f;
    call.rangeEnd = 10.0f;
    std::vector<ExportedFile> files;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(XaRun(s, call, files));
    testing::internal::GetCapturedStdout();
    EXPECT_NE(g_exportFailReason, wavLimit);
}

// Folders: the session and "Audio Files" folders, and any missing part of
// the output folder, exist while the call runs; a failed call removes only
// what it made.
TEST_F(ExportAAFDriver, RollbackRemovesOnlyTheFoldersItMade)
{
    TestEnv::WriteBytes(dir + "/keep/earlier.txt", "earlier");
    struct Case {
        std::string outputDir, name, sessionDir;
    };
    const Case cases[] = {
        {dir + "/keep", "Reel", dir + "/keep/Reel"},
        {dir + "/keep/", "", dir + "/keep/Tarnwell"},
        {dir + "/keep/a/b", "", dir + "/keep/a/b/b"},
        {dir + "/new/deeper", "Reel", dir + "/new/deeper/Reel"},
    };
    const XaTree before = XaSnapshot(dir);
    s_xaSeen.loopFails = true;
    for (const Case& c : cases) {
        XaSession s;
        XaCall call;
        call.outputDir = c.outputDir;
        call.name = c.name;
        std::vector<ExportedFile> files;
        bool during = false;
        g_exportAAFClipLoop = [](AAFExportRun& run) {
            s_xaSeen.sessionDir = run.sessionDir;
            s_xaSeen.rows = Files::IsDirectory(run.sessionDir + "/Audio Files") ? 1 : 0;
            NoteExportFailReason("no audio for 'Door' (door.wav)");
            return false;
        };
        testing::internal::CaptureStdout();
        EXPECT_FALSE(XaRun(s, call, files));
        testing::internal::GetCapturedStdout();
        during = s_xaSeen.rows == 1;
        EXPECT_EQ(s_xaSeen.sessionDir, c.sessionDir);
        EXPECT_TRUE(during) << c.outputDir;
        EXPECT_EQ(XaSnapshot(dir), before) << c.outputDir << ": " << XaNames(XaSnapshot(dir));
    }
}

// Every way out puts the thread's export state back as it was before the call.
TEST_F(ExportAAFDriver, EveryWayOutPutsTheStateBack)
{
    enum class Exit { WavLimit, DiskFull, LoopFails, AAFFails, CancelAfterWriters, PtxThrows, Kept, Reaper };
    const Exit exits[] = {Exit::WavLimit, Exit::DiskFull,  Exit::LoopFails, Exit::AAFFails,
                          Exit::CancelAfterWriters, Exit::PtxThrows, Exit::Kept, Exit::Reaper};
    for (Exit exit : exits) {
        const std::string what = "exit " + std::to_string((int)exit);
        XaSession s;
        XaUseSeams();
        s_xaSeen = XaSeen{};
        g_exportCancel.store(false);
        g_exportFailReason.clear();
        XaCall call;
        call.outputDir = dir + "/out" + std::to_string((int)exit);
        PTXSessionOptions ptx;
        RPPSessionExtras extras;
        switch (exit) {
        case Exit::WavLimit:
            mixer.blocks[0].frames = 1431306241;
            break;
        case Exit::DiskFull:
            s_xaFree = 0;
            FileOps::g_freeBytesHook = XaFixedFree;
            break;
        case Exit::LoopFails:
            s_xaSeen.loopFails = true;
            break;
        case Exit::AAFFails:
            FileOps::g_faultHook = XaFailAAFOpen;
            break;
        case Exit::CancelAfterWriters:
            s_xaPtxMode = XaPtx::WriteThenCancel;
            call.ptx = &ptx;
            break;
        case Exit::PtxThrows:
            s_xaPtxMode = XaPtx::ThrowText;
            call.ptx = &ptx;
            break;
        case Exit::Kept:
            break;
        case Exit::Reaper:
            call.reaper = &extras;
            break;
        }
        // What the caller had before the call.
        ExportCleanup outer;
        ExportLiftRun& liftRun = LiftRunForThisThread();
        liftRun = ExportLiftRun{};
        liftRun.open = true;
        liftRun.files = {{"/earlier.wav", 0.5f}};
        liftRun.lowered = 3;
        LiftRoleForThisThread() = 2;
        g_exportClipEQ = DeconEQ::Settings{};
        g_exportClipEQ.lowCut = 80.0f;
        const char* recipe = "<recipe/>";
        g_exportClipRecipeIXML = recipe;
        g_exportDeliveredClips = {{"stale", 7}};

        std::vector<ExportedFile> files;
        testing::internal::CaptureStdout();
        const bool ok = XaRun(s, call, files);
        testing::internal::GetCapturedStdout();
        FileOps::g_faultHook = nullptr;
        FileOps::g_freeBytesHook = nullptr;

        const bool wantOk = exit == Exit::Kept || exit == Exit::Reaper || exit == Exit::PtxThrows;
        EXPECT_EQ(ok, wantOk) << what << ": " << g_exportFailReason;
        EXPECT_EQ(g_exportCleanup, &outer) << what;
        EXPECT_EQ(LiftRoleForThisThread(), 2) << what;
        EXPECT_TRUE(LiftRunForThisThread().open) << what;
        ASSERT_EQ(LiftRunForThisThread().files.size(), 1u) << what;
        EXPECT_EQ(LiftRunForThisThread().files[0].first, "/earlier.wav") << what;
        EXPECT_EQ(LiftRunForThisThread().lowered, 3) << what;
        EXPECT_FALSE(g_bwfPrintStamp.valid) << what;
        EXPECT_TRUE(g_exportClipEQ == DeconEQ::Settings{}) << what;
        EXPECT_EQ(g_exportClipRecipeIXML, nullptr) << what;
        EXPECT_TRUE(g_exportDeliveredClips.empty()) << what;
        if (s_xaSeen.loopCalls > 0) {
            // Inside the call: its own transaction, a fresh lift run collecting
            // every file, and the print stamp armed.
            EXPECT_NE(s_xaSeen.cleanup, &outer) << what;
            EXPECT_NE(s_xaSeen.cleanup, nullptr) << what;
            EXPECT_EQ(s_xaSeen.liftRole, 1) << what;
            EXPECT_EQ(s_xaSeen.liftFiles, 0u) << what;
            EXPECT_TRUE(s_xaSeen.stampValid) << what;
        }
        outer.Commit();
        LiftRunForThisThread() = ExportLiftRun{};
        LiftRoleForThisThread() = 0;
        g_exportClipEQ = DeconEQ::Settings{};
        g_exportClipRecipeIXML = nullptr;
    }
}

// A kept call outside a run: the session folder holds the essence and the
// AAF over it, which every reader opens and the strict rules accept, and
// the session file is listed once.
TEST_F(ExportAAFDriver, WritesTheAAFOverItsEssence)
{
    XaSession s;
    XaCall call;
    call.outputDir = dir;
    call.fps = 29.97f;
    std::vector<ExportedFile> files;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(XaRun(s, call, files)) << g_exportFailReason;
    const std::string log = testing::internal::GetCapturedStdout();
    const std::string session = dir + "/Reel";
    const std::string aaf = session + "/Reel.aaf";
    EXPECT_NE(log.find("[AAF] writing '" + aaf + "'  (essence clips=2, handles=1, fillVirtual=1, aafDir exists=1)"),
              std::string::npos)
        << log;
    const XaTree tree = XaSnapshot(session);
    const std::string t = s_xaSeen.token;
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(XaNames(tree), "/Audio Files/ /Audio Files/clip0 " + t + ".wav /Audio Files/clip1 " + t +
                                 ".wav /Reel.aaf ");
    EXPECT_EQ(AAFTestFile::Check(aaf).failure, "");

    ASSERT_EQ(files.size(), 1u);
    const ExportedFile& e = files[0];
    const int64_t start = ExportAAFStartSamples(29.97f, 3600.0f, kXaRate);
    EXPECT_EQ(e.path, aaf);
    EXPECT_EQ(e.identity.printToken, t);
    EXPECT_EQ(e.kind, "aaf");
    EXPECT_EQ(e.channelLayout, "aaf");
    EXPECT_EQ(e.channels, 0);
    EXPECT_EQ(e.sampleRate, kXaRate);
    EXPECT_EQ(e.bitDepth, 24);
    EXPECT_DOUBLE_EQ(e.durationSec, 10.0);
    EXPECT_DOUBLE_EQ(e.t0, (double)start / kXaRate);
    EXPECT_EQ(e.eventIndex, -1);
    EXPECT_EQ(s_xaSeen.startSamples, start);
}

// The components of each track of the Python reading's tree, by slot name:
// "fill <len>", "clip <len>" and "tr <len>", joined by " | ".
std::map<std::string, std::string> XaTreeTracks(const std::string& tree)
{
    std::map<std::string, std::string> out;
    std::string* track = nullptr;
    size_t at = 0;
    while (at < tree.size()) {
        const size_t end = tree.find('\n', at);
        const std::string line = tree.substr(at, end - at);
        at = end == std::string::npos ? tree.size() : end + 1;
        if (line.rfind("  TimelineMobSlot ", 0) == 0 && line.find("name=\"TC\"") == std::string::npos) {
            const size_t q = line.find("name=\"") + 6;
            track = &out[line.substr(q, line.find('"', q) - q)];
            continue;
        }
        if (line.rfind("  ", 0) == 0 && line.rfind("   ", 0) != 0)
            track = nullptr; // another slot
        if (!track || line.rfind("      ", 0) != 0 || line[6] == ' ')
            continue;
        const size_t len = line.find("len=") + 4;
        const std::string kind = line.rfind("      Filler", 0) == 0       ? "fill"
                                 : line.rfind("      Transition", 0) == 0 ? "tr"
                                                                          : "clip";
        *track += (track->empty() ? "" : " | ") + kind + " " + line.substr(len, line.find(' ', len) - len);
    }
    return out;
}

// The local path of a file URL by RFC 8089: the "file" scheme, an empty or
// "localhost" authority, then an absolute path of URI characters whose
// percent escapes decode to its bytes; empty for anything else.
std::string XaFileURLPath(const std::string& url)
{
    std::string rest;
    if (url.rfind("file:///", 0) == 0)
        rest = url.substr(7);
    else if (url.rfind("file://localhost/", 0) == 0)
        rest = url.substr(16);
    else
        return "";
    auto hex = [](char c) { return std::isxdigit((unsigned char)c) != 0; };
    std::string path;
    for (size_t i = 0; i < rest.size(); i++) {
        const unsigned char c = (unsigned char)rest[i];
        if (c == '%') {
            if (i + 2 >= rest.size() || !hex(rest[i + 1]) || !hex(rest[i + 2]))
                return "";
            path += (char)std::stoi(rest.substr(i + 1, 2), nullptr, 16);
            i += 2;
        } else if (c <= ' ' || c >= 0x7F || std::strchr("\"#<>?[\\]^`{|}", c)) {
            return ""; // not a character a URI's path holds as it is
        } else {
            path += (char)c;
        }
    }
    return path;
}

// At 01:00:00:00 of each frame rate the composition starts at the session
// start: no track opens on a filler of it, the timecode slot runs at the
// frame rate from the start's frame, the composition is top-level, and each
// clip's position plus that start, converted at the slot's rate, is its
// place on the session timeline to the sample, by the Python reading and by
// our reader.
TEST_F(ExportAAFDriver, TheCompositionStartsAtTheSessionStartAtEachRate)
{
    const struct {
        float fps;
        bool drop;
        int32_t num, den;
        int64_t frame;
    } cases[] = {
        {23.976f, false, 24000, 1001, 86400},
        {24.0f, false, 24, 1, 86400},
        {25.0f, false, 25, 1, 90000},
        {29.97f, true, 30000, 1001, 107892},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps);
        const Timecode::Rate rate = Timecode::RateFromFps(c.fps, c.drop);
        ASSERT_EQ(Timecode::FramesOfLabel({1, 0, 0, 0}, rate), c.frame);
        XaSession s;
        // Door at the session start, Slam 2 s after it; the event (a marker)
        // at the start.
        s.blocks[0].startTime = 0.0f;
        mixer.blocks[0].start = 0.0f;
        XaCall call;
        call.outputDir = dir + "/" + std::to_string(n++);
        call.fps = c.fps;
        call.dropFrame = c.drop;
        call.start = (float)Timecode::FramesToSeconds(c.frame, rate);
        std::vector<ExportedFile> files;
        testing::internal::CaptureStdout();
        const bool ok = XaRun(s, call, files);
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << g_exportFailReason << "\n" << log;
        const std::string aaf = call.outputDir + "/Reel/Reel.aaf";
        const AAFTestFile::Readings r = AAFTestFile::Check(aaf);
        EXPECT_EQ(r.failure, "");

        // Where the session timeline puts each clip, from timecode zero.
        const int64_t zero = ExportAAFStartSamples(c.fps, call.start, kXaRate);
        const int64_t door = zero, slam = zero + 2 * kXaRate;
        ASSERT_EQ(s_xaSeen.table.starts, (std::vector<int64_t>{door, slam}));

        // The Python reading: the timecode slot at the frame rate, the
        // tracks from the composition's start.
        const std::string tree = AAFTestFile::Tree(aaf);
        const std::string tcRate = std::to_string(c.num) + "/" + std::to_string(c.den);
        EXPECT_NE(tree.find("CompositionMob name=\"Tarnwell Timeline\" usage=\"Usage_TopLevel\"\n"), std::string::npos)
            << tree;
        EXPECT_NE(tree.find("  TimelineMobSlot id=100 name=\"TC\" rate=" + tcRate + "\n    Timecode len="),
                  std::string::npos)
            << tree;
        EXPECT_NE(tree.find(" tc=" + std::to_string(c.frame) + " fps=" + std::to_string(rate.nominal) + "\n"),
                  std::string::npos)
            << tree;
        const int64_t tcSamples = std::llround((double)c.frame * kXaRate * c.den / c.num);
        const std::map<std::string, std::string> tracks = XaTreeTracks(tree);
        EXPECT_EQ(tracks.at("Door"), "clip 12000");
        EXPECT_EQ(tracks.at("Slam"), "fill 96000 | clip 24000");
        EXPECT_EQ(0 + tcSamples, door);
        EXPECT_EQ(96000 + tcSamples, slam);
        EXPECT_NE(tree.find("      DescriptiveMarker len=0 pos=0 comment="), std::string::npos) << tree;

        // Our reader lands the clips where the session has them.
        AafImportSession read;
        ASSERT_TRUE(ReadAAFSession(aaf, call.outputDir + "/read", read));
        ASSERT_EQ(read.clips.size(), 2u);
        EXPECT_EQ(read.clips[0].start, door);
        EXPECT_EQ(read.clips[1].start, slam);
        EXPECT_DOUBLE_EQ(read.startSeconds, Timecode::FramesToSeconds(c.frame, rate));
        EXPECT_TRUE(read.messages.empty());
    }
}

// Every locator of the AAF is the absolute file URL of its essence as the
// run keeps it: while the run is open the files lie under temporary names,
// after the keep each URL decodes by RFC 8089 to an essence file that opens,
// whatever characters the folders hold.
TEST_F(ExportAAFDriver, EveryLocatorIsTheAbsoluteURLOfAKeptEssenceFile)
{
    XaSession s;
    XaCall call;
    call.outputDir = dir + "/Deliveries 2024";
    call.name = "Reel #1 100% & A+B; [final] Caf\xC3\xA9";
    std::filesystem::create_directories(call.outputDir);
    ExportRunJournal journal(call.outputDir);
    g_exportRun = &journal;
    std::vector<ExportedFile> files;
    testing::internal::CaptureStdout();
    const bool ok = XaRun(s, call, files);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << g_exportFailReason << "\n" << log;
    const std::string session = call.outputDir + "/" + call.name;
    const std::string aaf = session + "/" + call.name + ".aaf";
    EXPECT_FALSE(Files::Exists(aaf)); // kept with the run
    ASSERT_TRUE(journal.Finish(true));
    g_exportRun = nullptr;

    const AAFTestFile::Readings r = AAFTestFile::Check(aaf);
    EXPECT_EQ(r.failure, "");
    std::vector<std::string> located;
    for (int k = 0;; k++) {
        const int mob = AAFTestFile::FindObject(r.graph, "{0d010101-0101-3700-060e-2b3402060101}", k);
        if (mob < 0)
            break;
        const AAFObjects::ReadProperty* desc = AAFTestFile::Prop(r.graph, mob, 0x4701);
        ASSERT_TRUE(desc && desc->objects.size() == 1);
        const AAFObjects::ReadProperty* locators = AAFTestFile::Prop(r.graph, desc->objects[0], 0x2F01);
        ASSERT_TRUE(locators && locators->objects.size() == 1);
        const std::string url = AAFTestFile::Text(AAFTestFile::Prop(r.graph, locators->objects[0], 0x4001));
        const std::string path = XaFileURLPath(url);
        ASSERT_FALSE(path.empty()) << url;
        EXPECT_EQ(path[0], '/') << url;
        EXPECT_EQ(TestEnv::ReadBytes(path).substr(0, 4), "RIFF") << path;
        located.push_back(path);
    }
    std::sort(located.begin(), located.end());
    const std::string t = s_xaSeen.token;
    const std::string folder = std::filesystem::absolute(session).lexically_normal().string() + "/Audio Files/";
    EXPECT_EQ(located, (std::vector<std::string>{folder + "clip0 " + t + ".wav", folder + "clip1 " + t + ".wav"}));

    // Our reader follows them to the same files.
    AafImportSession read;
    ASSERT_TRUE(ReadAAFSession(aaf, dir + "/read", read));
    ASSERT_EQ(read.clips.size(), 2u);
    for (const AafImportClip& clip : read.clips)
        EXPECT_NE(std::find(located.begin(), located.end(), clip.path), located.end()) << clip.path;
}

// Source channels with fold comps: one log line with their count, and the
// clip loop sees none.
TEST_F(ExportAAFDriver, SourceChannelsLeaveTheFoldCompsOut)
{
    XaSession s;
    std::vector<CachedAudio> comps(3);
    for (bool sourceChannels : {false, true}) {
        s_xaSeen = XaSeen{};
        XaCall call;
        call.outputDir = dir + (sourceChannels ? "/src" : "/plain");
        call.sourceChannels = sourceChannels;
        call.foldComps = &comps;
        std::vector<ExportedFile> files;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(XaRun(s, call, files)) << g_exportFailReason;
        const std::string log = testing::internal::GetCapturedStdout();
        const std::string line =
            "[Export] AAF: source-native channels is on - fold comps are not exported. 3 comp(s) ignored.\n";
        const size_t at = log.find(line);
        EXPECT_EQ(at != std::string::npos, sourceChannels) << log;
        if (at != std::string::npos) {
            EXPECT_EQ(log.find(line, at + 1), std::string::npos);
        }
        EXPECT_EQ(s_xaSeen.foldComps, sourceChannels ? nullptr : &comps);
    }
}

// The Pro Tools writer fails or throws: the AAF is kept, no session is left
// under its name (neither a half-written one nor an earlier one, which
// would describe other essence), and the note says why.
TEST_F(ExportAAFDriver, AProToolsSessionThatFailsKeepsTheAAF)
{
    struct Case {
        XaPtx mode;
        std::string why;
    };
    const Case cases[] = {
        {XaPtx::Fail, "the templates are missing"},
        {XaPtx::WriteThenFail, "the session's index would not fit"},
        {XaPtx::ThrowText, "it could not be built (bad block tree)"},
        {XaPtx::ThrowEmpty, "it could not be built"},
        {XaPtx::ThrowInt, "it could not be built"},
        {XaPtx::OutOfMemory, "not enough memory to build it"},
    };
    for (const Case& c : cases)
        for (bool earlier : {false, true})
            for (bool inRun : {false, true}) {
                const std::string what = c.why + (earlier ? ", over an earlier session" : "") +
                                         (inRun ? ", inside a run" : "");
                XaSession s;
                s_xaPtxMode = c.mode;
                g_exportPTXNote.clear();
                XaCall call;
                call.outputDir = dir + "/" + std::to_string((int)c.mode) + (earlier ? "e" : "") + (inRun ? "r" : "");
                if (earlier)
                    TestEnv::WriteBytes(call.outputDir + "/Reel/Reel.ptx", "earlier session");
                PTXSessionOptions ptx;
                call.ptx = &ptx;
                std::vector<ExportedFile> files;
                std::unique_ptr<ExportRunJournal> run;
                if (inRun) {
                    run = std::make_unique<ExportRunJournal>(call.outputDir);
                    g_exportRun = run.get();
                }
                testing::internal::CaptureStdout();
                const bool ok = XaRun(s, call, files);
                const bool kept = !run || run->Finish(ok);
                const std::string log = testing::internal::GetCapturedStdout();
                g_exportRun = nullptr;
                EXPECT_TRUE(ok && kept) << what;
                const std::string note =
                    "Pro Tools session not written: " + c.why + " - the AAF beside it is complete";
                EXPECT_EQ(g_exportPTXNote, note);
                EXPECT_NE(log.find("[PTX] " + note + "\n"), std::string::npos) << log;
                const XaTree tree = XaSnapshot(call.outputDir + "/Reel");
                EXPECT_EQ(tree.count("/Reel.aaf"), 1u) << what;
                for (const auto& [path, bytes] : tree) {
                    EXPECT_EQ(path.find(".ptx"), std::string::npos) << what << ": " << path;
                    EXPECT_EQ(path.find(".tw-"), std::string::npos) << what << ": " << path;
                }
                ASSERT_EQ(files.size(), 1u);
                EXPECT_EQ(files[0].kind, "aaf");
            }
}

// A written Pro Tools session: the options copied with one clip EQ per
// block, the track-to-bus list one entry per AAF track, every ungrouped row
// a group of its own, and the session listed beside the AAF. An earlier
// session of the name is replaced.
TEST_F(ExportAAFDriver, AProToolsSessionBesideTheAAF)
{
    XaSession s;
    s_xaSeen.groupFirstRow = true;
    s.Add("Unplaced", 2, 3.0, 0.1, 0.1f);
    s.blocks.back().filepath.clear(); // no source: not a clip, still a block
    mixer.blocks[1].eqSettings.lowCut = 120.0f;
    TestEnv::WriteBytes(dir + "/Reel/Reel.ptx", "earlier session");
    PTXSessionOptions ptx;
    ptx.version = "2.1";
    ptx.clipEQFlag = 1;
    ptx.clipEQ.resize(1);
    XaCall call;
    call.outputDir = dir;
    call.ptx = &ptx;
    std::vector<ExportedFile> files;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(XaRun(s, call, files)) << g_exportFailReason;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_exportPTXNote, "");
    ASSERT_EQ(s_xaPtxCalls, 1);
    EXPECT_EQ(s_xaPtxOptions.version, "2.1");
    ASSERT_EQ(s_xaPtxOptions.clipEQ.size(), 3u);
    EXPECT_EQ(s_xaPtxOptions.clipEQ[0].lowCut, 0.0f);
    EXPECT_EQ(s_xaPtxOptions.clipEQ[1].lowCut, 120.0f);
    EXPECT_TRUE(s_xaPtxOptions.clipEQ[2] == DeconEQ::Settings{});
    EXPECT_EQ(ptx.clipEQ.size(), 1u); // the caller's options are not touched
    EXPECT_EQ(s_xaPtxBuses.size(), 2u);
    EXPECT_EQ(s_xaPtxKeys, (std::vector<int64_t>{7, -2}));
    EXPECT_EQ(s_xaPtxStart, 3600LL * kXaRate);
    EXPECT_EQ(TestEnv::ReadBytes(dir + "/Reel/Reel.ptx"), "new session");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].kind, "aaf");
    EXPECT_EQ(files[1].kind, "ptx");
    EXPECT_EQ(files[1].channelLayout, "ptx");
    EXPECT_EQ(files[1].path, dir + "/Reel/Reel.ptx");
    EXPECT_EQ(files[1].identity.printId, files[0].identity.printId);
}

// The REAPER variant inside an export run: the project instead of the AAF,
// written through the call's transaction from the clip table as the phases
// left it, with ungrouped rows keyed -1 (a grouped row keeps its key); the
// run keeps it; no cancel check after it.
TEST_F(ExportAAFDriver, TheReaperVariantWritesNoAAF)
{
    XaSession s;
    s_xaSeen.groupFirstRow = true;
    RPPSessionExtras extras;
    PTXSessionOptions ptx;
    XaCall call;
    call.outputDir = dir;
    call.fps = 29.97f;
    call.reaper = &extras;
    call.ptx = &ptx; // never both from the job: the project wins
    ExportRunJournal run(dir);
    g_exportRun = &run;
    std::vector<ExportedFile> files;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(XaRun(s, call, files)) << g_exportFailReason;
    EXPECT_TRUE(run.Finish(true));
    testing::internal::GetCapturedStdout();
    g_exportRun = nullptr;
    const XaRppArgs& a = s_xaRpp;
    ASSERT_EQ(a.calls, 1);
    EXPECT_EQ(a.path, dir + "/Reel/Reel.RPP");
    EXPECT_EQ(a.essenceDir, dir + "/Reel/Audio Files");
    ASSERT_EQ(a.rows, 2u);
    const AAFClipTable& t = s_xaSeen.table;
    EXPECT_EQ(a.table.files, t.files);
    EXPECT_EQ(a.table.clipNames, t.clipNames);
    EXPECT_EQ(a.table.starts, t.starts);
    EXPECT_EQ(a.table.lengths, t.lengths);
    EXPECT_EQ(a.table.sourceOffsets, t.sourceOffsets);
    EXPECT_EQ(a.table.tracks, t.tracks);
    EXPECT_EQ(a.trackNames, s_xaSeen.trackNames);
    EXPECT_EQ(a.trackNames, (std::vector<std::string>{"Door", "Slam"}));
    EXPECT_EQ(a.trackBuses, (std::vector<int32_t>{0, 0})); // both blocks on bus 0
    EXPECT_EQ(a.busNames, s.buses);
    EXPECT_EQ(a.sampleRate, kXaRate);
    EXPECT_EQ(a.table.fadeIns, t.fadeIns);
    EXPECT_EQ(a.table.fadeOuts, t.fadeOuts);
    EXPECT_EQ(a.table.automation.size(), 2u);
    EXPECT_EQ(a.table.gains, t.gains);
    EXPECT_EQ(a.keys, (std::vector<int64_t>{7, -1}));
    EXPECT_EQ(a.seats, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(a.blockList, &s.blocks);
    EXPECT_EQ(a.events, &s.events);
    EXPECT_TRUE(a.writeRegions);
    EXPECT_EQ(a.startOffset, ExportAAFStartSamples(29.97f, 3600.0f, kXaRate));
    EXPECT_FLOAT_EQ(a.fps, 29.97f);
    EXPECT_FALSE(a.dropFrame);
    EXPECT_EQ(a.extras, &extras);
    EXPECT_TRUE(a.cleanupPublished);
    EXPECT_EQ(s_xaPtxCalls, 0);
    // The seam asked for a cancel after writing: the variant does not look.
    EXPECT_EQ(g_exportFailReason, "");
    const XaTree tree = XaSnapshot(dir + "/Reel");
    EXPECT_EQ(tree.count("/Reel.aaf"), 0u) << XaNames(tree);
    EXPECT_EQ(tree.at("/Reel.RPP"), XaDigest("<REAPER_PROJECT\n>\n"));
    for (const auto& [path, bytes] : tree)
        EXPECT_EQ(path.find(".tw-"), std::string::npos) << path;
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].kind, "rpp");
    EXPECT_EQ(files[0].channelLayout, "rpp");
    EXPECT_EQ(files[0].path, dir + "/Reel/Reel.RPP");
}

// The real REAPER writer over the test's essence.
TEST_F(ExportAAFDriver, TheRealReaperWriterWritesAProjectBesideTheEssence)
{
    XaSession s;
    g_exportRPPWriter = BuildRPPFile;
    RPPSessionExtras extras;
    XaCall call;
    call.outputDir = dir;
    call.reaper = &extras;
    std::vector<ExportedFile> files;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(XaRun(s, call, files)) << g_exportFailReason;
    testing::internal::GetCapturedStdout();
    const std::string rpp = TestEnv::ReadBytes(dir + "/Reel/Reel.RPP");
    EXPECT_EQ(rpp.rfind("<REAPER_PROJECT", 0), 0u) << rpp.substr(0, 80);
    EXPECT_NE(rpp.find("clip0 " + s_xaSeen.token + ".wav"), std::string::npos);
    EXPECT_NE(rpp.find("clip1 " + s_xaSeen.token + ".wav"), std::string::npos);
    EXPECT_FALSE(Files::Exists(dir + "/Reel/Reel.aaf"));
}

// Cancel after the writers, and cancel inside the loop: nothing of the call
// stays, an earlier AAF and session stay byte for byte.
TEST_F(ExportAAFDriver, CancelUndoesTheWholeCall)
{
    struct Case {
        bool earlier;
        bool inLoop;
    };
    for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}}) {
        const std::string what = std::string(c.earlier ? "earlier session" : "new folder") +
                                 (c.inLoop ? ", cancelled in the loop" : ", cancelled after the writers");
        const std::string out = dir + (c.earlier ? "/earlier" : "/new") + (c.inLoop ? "-loop" : "");
        if (c.earlier) {
            TestEnv::WriteBytes(out + "/Reel/Reel.aaf", "earlier AAF");
            TestEnv::WriteBytes(out + "/Reel/Reel.ptx", "earlier session");
            TestEnv::WriteBytes(out + "/Reel/Audio Files/old.wav", "earlier essence");
        }
        const XaTree before = XaSnapshot(dir);
        const std::string sums = XaSha256(out + "/Reel");
        XaSession s;
        s_xaSeen = XaSeen{};
        g_exportCancel.store(false);
        g_exportFailReason.clear();
        s_xaPtxMode = XaPtx::WriteThenCancel;
        s_xaSeen.cancelInLoop = c.inLoop;
        if (c.inLoop)
            g_exportAAFClipLoop = [](AAFExportRun& run) {
                XaClipLoop(run);
                NoteExportFailReason("cancelled");
                return false;
            };
        else
            g_exportAAFClipLoop = XaClipLoop;
        PTXSessionOptions ptx;
        XaCall call;
        call.outputDir = out;
        call.ptx = &ptx;
        std::vector<ExportedFile> files;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(XaRun(s, call, files)) << what;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_exportFailReason, "cancelled") << what;
        EXPECT_EQ(g_exportPTXNote, "") << what;
        EXPECT_TRUE(files.empty()) << what;
        EXPECT_EQ(XaSnapshot(dir), before) << what << ": " << XaNames(XaSnapshot(dir));
        EXPECT_EQ(XaSha256(out + "/Reel"), sums) << what;
        g_exportCancel.store(false);
    }
}

// The AAF writer fails: false, no AAF, no essence; an earlier AAF stays.
TEST_F(ExportAAFDriver, AFailedAAFLeavesTheEarlierOne)
{
    TestEnv::WriteBytes(dir + "/Reel/Reel.aaf", "earlier AAF");
    const XaTree before = XaSnapshot(dir);
    XaSession s;
    XaCall call;
    call.outputDir = dir;
    FileOps::g_faultHook = XaFailAAFOpen;
    std::vector<ExportedFile> files;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(XaRun(s, call, files));
    testing::internal::GetCapturedStdout();
    FileOps::g_faultHook = nullptr;
    EXPECT_EQ(s_xaSeen.rows, 2u);
    EXPECT_EQ(XaSnapshot(dir), before) << XaNames(XaSnapshot(dir));
}

namespace {

// An earlier delivery in a session folder and a new one written by the
// driver inside an export run. The random source and the clocks are pinned,
// so every kept run writes the same bytes.
struct XaDelivery {
    std::string dir;
    XaTree before, after;

    explicit XaDelivery(const std::string& hint) : dir(TestEnv::MakeScratchDir(hint)) { Reset(); }
    void Reset()
    {
        std::filesystem::remove_all(dir);
        TestEnv::WriteBytes(dir + "/Reel/Reel.aaf", "earlier AAF");
        TestEnv::WriteBytes(dir + "/Reel/Reel.ptx", "earlier session");
        TestEnv::WriteBytes(dir + "/Reel/Audio Files/old.wav", "earlier essence");
    }
    bool Run()
    {
        SeamPins::RandomBytes random(0x5eed1234u);
        SeamPins::Clocks clocks;
        XaSession s;
        PTXSessionOptions ptx;
        XaCall call;
        call.outputDir = dir;
        call.ptx = &ptx;
        ExportRunJournal run(dir);
        g_exportRun = &run;
        g_exportFailReason.clear();
        std::vector<ExportedFile> files;
        const bool ok = XaRun(s, call, files);
        const bool kept = run.Finish(ok) && ok;
        g_exportRun = nullptr;
        ptxFailed = !g_exportPTXNote.empty();
        g_exportPTXNote.clear();
        return kept;
    }
    bool ptxFailed = false;
    // The new delivery whole. An essence file may differ from the clean
    // run's in its bext version only: the writer logs a version it could not
    // patch and keeps the file, so new essence is held to its size.
    static bool SameDelivery(const XaTree& a, const XaTree& b)
    {
        if (XaNames(a) != XaNames(b))
            return false;
        for (const auto& [path, digest] : a) {
            const std::string& other = b.at(path);
            if (path.rfind("/Reel/Audio Files/clip", 0) == 0
                    ? digest.substr(0, digest.find(':')) != other.substr(0, other.find(':'))
                    : digest != other)
                return false;
        }
        return true;
    }
    void ExpectWhole(bool kept, const std::string& what)
    {
        RecoverDeliveryFolder(dir);
        const XaTree now = XaSnapshot(dir);
        if (kept) {
            // A session that could not be written leaves the AAF without one.
            XaTree want = after;
            if (ptxFailed)
                want.erase("/Reel/Reel.ptx");
            EXPECT_TRUE(SameDelivery(now, want)) << what << ": " << XaNames(now);
            EXPECT_EQ(now.at("/Reel/Reel.aaf"), after.at("/Reel/Reel.aaf")) << what;
        } else {
            EXPECT_TRUE(now == before || now == after) << what << ": " << XaNames(now);
        }
    }
};

} // namespace

// A file operation that fails at every point of the call, and the next
// start's recovery: the earlier delivery or the whole new one, never a mix
// and never a temporary.
TEST_F(ExportAAFDriver, AFaultAtEveryFileOperation)
{
    XaDelivery d("aaf-every-k");
    d.before = XaSnapshot(d.dir);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(d.Run()) << g_exportFailReason;
    testing::internal::GetCapturedStdout();
    d.after = XaSnapshot(d.dir);
    ASSERT_NE(d.after, d.before);
    EXPECT_EQ(d.after.at("/Reel/Reel.ptx"), XaDigest("new session"));
    EXPECT_EQ(d.after.count("/Reel/Audio Files/old.wav"), 1u);
    // Pinned sources: a second kept run writes the same bytes.
    d.Reset();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(d.Run());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(XaSnapshot(d.dir), d.after) << "the kept delivery is not reproducible";

    bool completed = false;
    int kept = 0;
    for (int k = 1; k < 2000 && !completed; k++) {
        d.Reset();
        s_xaOps = 0;
        s_xaFailAt = k;
        FileOps::g_faultHook = XaFailAtK;
        testing::internal::CaptureStdout();
        const bool wasKept = d.Run();
        FileOps::g_faultHook = nullptr;
        testing::internal::GetCapturedStdout();
        completed = s_xaOps < k;
        kept += wasKept;
        d.ExpectWhole(wasKept, "k=" + std::to_string(k));
        if (HasFailure())
            return;
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(kept, 0);
}

// A child running the export killed, then the next start's recovery. The
// kill comes from inside the child just before one of its file operations:
// a kill anywhere between two operations leaves the folder as a kill before
// the second does, so killing before each operation in turn reaches every
// state a kill at a random time could leave, without waiting on a clock.
namespace {

int s_xaKillAt = 0;
bool XaKillAtK(FileOps::Op, const std::string&)
{
    if (++s_xaOps == s_xaKillAt)
        raise(SIGKILL);
    return false;
}

} // namespace

TEST_F(ExportAAFDriver, KilledAtRandomPoints)
{
    XaDelivery d("aaf-kill");
    d.before = XaSnapshot(d.dir);
    s_xaOps = 0;
    s_xaKillAt = 0;
    FileOps::g_faultHook = XaKillAtK;
    testing::internal::CaptureStdout();
    const bool ran = d.Run();
    testing::internal::GetCapturedStdout();
    FileOps::g_faultHook = nullptr;
    ASSERT_TRUE(ran) << g_exportFailReason;
    const int ops = s_xaOps;
    ASSERT_GT(ops, 10);
    d.after = XaSnapshot(d.dir);
    int old = 0, fresh = 0, killed = 0;
    for (int k = 1; k <= ops; k++) {
        d.Reset();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            freopen("/dev/null", "w", stdout);
            s_xaOps = 0;
            s_xaKillAt = k;
            FileOps::g_faultHook = XaKillAtK;
            _exit(d.Run() ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        const bool wasKilled = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        ASSERT_TRUE(wasKilled) << "operation " << k << " of " << ops << ": status " << status;
        killed++;
        d.ExpectWhole(false, "killed before operation " + std::to_string(k) + " of " + std::to_string(ops));
        (XaSnapshot(d.dir) == d.before ? old : fresh)++;
        if (HasFailure())
            return;
    }
    // Both outcomes occur: early kills leave the earlier delivery, the
    // latest ones (past the keep's commit point) the new one.
    EXPECT_GT(old, 0);
    EXPECT_GT(fresh, 0);
    printf("[AAF driver] %d kills over %d file operations: %d left the earlier delivery, %d the new\n", killed, ops,
           old, fresh);
}

// The size check counts no handles, so an essence file can still pass the
// WAV limit while the clip loop writes it: the writer refuses it and the
// whole call rolls back with its reason.
TEST_F(ExportAAFDriver, AnEssenceFilePastTheLimitMidExportRollsBack)
{
    XaResetSeams();
    TestEnv::WriteBytes(dir + "/Reel/Reel.aaf", "earlier AAF");
    const XaTree before = XaSnapshot(dir);
    XaSession s;
    const uint64_t keptLimit = g_wavLimitBytes;
    const bool keptRF64 = g_exportAllowRF64;
    g_wavLimitBytes = 3 * 1000; // fewer frames than the first clip's
    g_exportAllowRF64 = false;
    XaCall call;
    call.outputDir = dir;
    std::vector<ExportedFile> files;
    testing::internal::CaptureStdout();
    const bool ok = XaRun(s, call, files);
    testing::internal::GetCapturedStdout();
    g_wavLimitBytes = keptLimit;
    g_exportAllowRF64 = keptRF64;
    EXPECT_FALSE(ok);
    EXPECT_NE(g_exportFailReason.find("exceeds the WAV 4 GB limit"), std::string::npos) << g_exportFailReason;
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(XaSnapshot(dir), before) << XaNames(XaSnapshot(dir));
}

// A volume that fills up part way: each size runs in a child with its own
// mount namespace and a small tmpfs over the delivery folder; after the
// call and the recovery the folder holds the earlier delivery or the whole
// new one.
TEST_F(ExportAAFDriver, IntoAVolumeThatFillsUp)
{
    XaDelivery d("aaf-tmpfs");
    d.before = XaSnapshot(d.dir);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(d.Run()) << g_exportFailReason;
    testing::internal::GetCapturedStdout();
    d.after = XaSnapshot(d.dir);
    int refused = 0, outcomes = 0, kept = 0;
    for (int kib = 64; kib <= 448; kib += 32) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            freopen("/dev/null", "w", stdout);
            if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                _exit(2);
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
            const std::string opts = "size=" + std::to_string(kib) + "k";
            if (mount("tmpfs", d.dir.c_str(), "tmpfs", 0, opts.c_str()) != 0)
                _exit(2);
            // The earlier delivery is small enough for every size.
            TestEnv::WriteBytes(d.dir + "/Reel/Reel.aaf", "earlier AAF");
            TestEnv::WriteBytes(d.dir + "/Reel/Reel.ptx", "earlier session");
            TestEnv::WriteBytes(d.dir + "/Reel/Audio Files/old.wav", "earlier essence");
            if (XaSnapshot(d.dir) != d.before)
                _exit(3);
            FileOps::g_freeBytesHook = [](const std::string&, uint64_t* bytes) {
                *bytes = 1ull << 40; // the preflight would refuse every size here
                return true;
            };
            const bool wasKept = d.Run();
            RecoverDeliveryFolder(d.dir);
            const XaTree now = XaSnapshot(d.dir);
            if (wasKept) {
                XaTree want = d.after;
                if (d.ptxFailed)
                    want.erase("/Reel/Reel.ptx");
                _exit(XaDelivery::SameDelivery(now, want) ? 10 : 4);
            }
            _exit(now == d.before ? 11 : 5);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << kib;
        const int code = WEXITSTATUS(status);
        if (code == 2) {
            refused++;
            continue;
        }
        EXPECT_TRUE(code == 10 || code == 11) << kib << " KiB: exit " << code;
        outcomes++;
        kept += code == 10;
    }
    if (refused > 0 && outcomes == 0)
        GTEST_SKIP() << "mounting a tmpfs was refused here (no mount namespace)";
    // The sizes span both sides: the smallest do not fit, the largest do.
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, outcomes);
}
