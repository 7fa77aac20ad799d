/*
 * Builds the in-memory session that the export tests deliver, runs the job on it and reads back
 * what it left. MakeSession fills the globals mixer, eng and ui, Settings then copies the session
 * length out of eng, and RunJob clears the previous run's traces before calling the job, so tests
 * call them in that order. During the run the installed fake stands in for the session writer and
 * works through the same partial-file and commit calls. Afterwards Status, TimingLog and Snapshot
 * give the outcome, and the ExportJobRun fixture resets the shared globals between tests.
 */
#pragma once
// The export job's tests share one small session held in the globals, the
// settings of a whole delivery, a fake session writer and a folder snapshot.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "documents/PrintIdentity.h"
#include "documents/presets/LedgerStore.h"
#include "export/ExportAAF.h"
#include "export/DeliveryFit.h"
#include "export/ExportCleanup.h"
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "export/ExportRunJournal.h"
#include "export/ExportWAV.h"
#include "export/ExportWriteFailures.h"
#include "export/NeverClip.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "model/UIState.h"
#include "platform/FileOps.h"
#include "platform/Files.h"
#include "platform/Seams.h"
#include "platform/UserDirs.h"
#include "tests/export/delivery/DeliveryWavSupport.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace JobTest {

inline constexpr int kRate = 48000;

// Cuts src to n - 1 characters and keeps the result terminated; n must be at least 1.
inline void SetText(char* dst, size_t n, const char* src)
{
    std::memset(dst, 0, n);
    std::strncpy(dst, src, n - 1);
}

// Appends one layer twice: as a result and as its cached stereo audio. The caller must store
// results in eng afterwards, and mixer.blocks must start empty if the two lists are to line up.
inline void AddLayer(LayerList& results, int bus, int track, double start, double seconds, float amp,
              int eventIdx, const char* name)
{
    ResultBlock r;
    r.name = name;
    r.group = bus;
    r.track = track;
    r.fmt = 1;
    r.eventIdx = eventIdx;
    r.startTime = (float)start;
    r.duration = (float)seconds;
    results.push_back(r);

    CachedAudio b;
    b.uid = r.uid;
    b.start = (float)start;
    b.duration = (float)seconds;
    // 1.5 s at 48000 Hz gives 72000 frames. A negative length would turn into a huge size in the
    // resize below.
    b.frames = (int32_t)std::lround(seconds * kRate);
    b.bus = bus;
    // The result is already pushed, so its index is size - 1.
    b.resultIndex = (int32_t)results.size() - 1;
    b.eventIndex = eventIdx;
    b.stereo = true;
    b.reverbSend = 0.3f;
    b.left.resize((size_t)b.frames);
    b.right.resize((size_t)b.frames);
    // The pitch follows the layer's position, so layers differ in content: the first is 150 Hz
    // left and 195 Hz right, the third 450 and 585.
    const double f = 150.0 * (double)results.size();
    for (int i = 0; i < b.frames; i++) {
        b.left[(size_t)i] = amp * (float)std::sin(2 * M_PI * f * i / kRate);
        b.right[(size_t)i] = amp * (float)std::sin(2 * M_PI * 1.3 * f * i / kRate);
    }
    mixer.blocks.push_back(std::move(b));
}

// Two buses; declareSlots makes the first declare two stereo tracks so the
// delivery fit runs and writes a report.
inline void MakeSession(bool declareSlots, double seconds = 10.0)
{
    mixer.blocks.clear();
    mixer.sampleRate = kRate;
    mixer.cacheReady = true;
    // Unity gains leave the layers' own amplitudes as the only level control.
    for (auto& g : mixer.busGain)
        g = 1.0f;
    mixer.masterGain = 1.0f;
    TrackLayout L;
    L.busCount = 2;
    for (int i = 0; i < TrackLayout::kMaxBuses; i++)
        L.busOrder[i] = i;
    SetText(L.buses[0].name, sizeof(L.buses[0].name), "FX");
    SetText(L.buses[1].name, sizeof(L.buses[1].name), "Amb");
    if (declareSlots) {
        L.buses[0].tracks = 2;
        L.buses[0].slotCount = 1;
        L.buses[0].slots[0].n = 2;
        L.buses[0].slots[0].fmt = 1;
    }
    eng.trackLayout = L;
    std::vector<SyncEvent> events(3);
    for (size_t i = 0; i < events.size(); i++) {
        // Events start at 1, 3 and 5 s, matching the starts of the three layers below.
        events[i].time = 1.0f + 2.0f * (float)i;
        events[i].duration = 1.5f;
    }
    eng.events = events;
    LayerList results;
    AddLayer(results, 0, 0, 1.0, 1.5, 0.1f, 0, "Door");
    AddLayer(results, 0, 1, 3.0, 1.5, 0.1f, 1, "Slam");
    // Rain is shortened to end within the session: a 10 s session gives it 4 s, a 6 s one only 1
    // s. Track -1 goes with a bus that declares no tracks.
    AddLayer(results, 1, -1, 5.0, std::min(4.0, seconds - 5.0), 0.05f, 2, "Rain");
    eng.results = results;
    eng.totalDuration = (float)seconds;
    ui.projectSampleRate = kRate;
}

inline ExportJobSettings Settings(const std::string& dir)
{
    ExportJobSettings s;
    s.outputDir = dir;
    s.sessionName = "Reel";
    s.exportFormatAAF = true;
    s.exportFormatWAV = true;
    s.exportWavMixdown = s.exportWavStems = s.exportWavTracks = s.exportWavClips = true;
    s.exportReverbStem = false;
    s.projectSampleRate = kRate;
    // Read at the time of the call, so settings made before a new MakeSession keep the old length.
    s.sessionLength = eng.totalDuration;
    s.busNames = {"FX", "Amb"};
    s.writeProvenanceFile = true;
    s.version = "1.0";
    return s;
}

// The fake session export: one "<name>.aaf" written through the run, or a
// failure with or without a reason, or an exception after writing.
enum class FakeAAF { Write, Fail, FailWithReason, Throw };
inline void UseFakeAAF(FakeAAF mode)
{
    // mode is captured by value because the fake outlives this call; it stays installed until
    // replaced or until TearDown.
    g_exportAAFFake = [mode](const ExportAAFCall& c) -> bool {
        if (mode == FakeAAF::Fail)
            return false;
        if (mode == FakeAAF::FailWithReason) {
            // The reason noted here ends up at the tail of the status line.
            NoteExportFailReason("the essence folder is read-only");
            return false;
        }
        const std::string path = c.outputDir + "/" + c.deliveryName + ".aaf";
        // Declared before the folder and the file are made, so its scope covers both; each early
        // return below leaves it uncommitted.
        ExportCleanup cleanup;
        if (!Files::IsDirectory(c.outputDir) && !ExportMakeDir(c.outputDir))
            return false;
        FileOps::File f;
        if (!ExportOpenPartial(path, f))
            return false;
        const std::string body = "AAF of " + c.deliveryName + "\n";
        const bool ok = FileOps::Write(f, body.data(), body.size()) && ExportClosePartial(f);
        if (!ok)
            return false;
        // Thrown with the partial file complete but uncommitted, so the job has something to undo.
        if (mode == FakeAAF::Throw)
            throw std::runtime_error("essence writer broke");
        if (!cleanup.Commit())
            return false;
        // The file is reported only after the commit succeeded.
        ExportedFile e;
        e.path = path;
        e.identity = MintPrintIdentity();
        e.kind = "aaf";
        e.channelLayout = "aaf";
        e.channels = 0;
        e.sampleRate = c.sampleRate;
        e.durationSec = c.sessionLength;
        // A negative rangeStart means no range and gives 0.0; 2.5 would give 2.5.
        e.t0 = c.rangeStart >= 0 ? c.rangeStart : 0.0;
        c.files.push_back(e);
        g_exportDeliveredClips.push_back({"Door", 0});
        // The session writer times its clips; the log lists the slowest.
        ExportSlowClip slow;
        // The log rounds to whole milliseconds, so this clip is listed as 12 with length 1500.
        slow.renderMs = 12.4;
        slow.name = "Door";
        slow.lengthMs = 1500;
        g_exportSlowClips.push_back(slow);
        return true;
    };
}

// Maps each path below dir to its bytes, so two folder states compare with ==. A missing folder
// gives the same empty map as an empty one.
inline std::map<std::string, std::string> Snapshot(const std::string& dir)
{
    std::map<std::string, std::string> out;
    if (!Files::IsDirectory(dir))
        return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        // Drops dir and one separator, so dir must not end in a slash: "/t/a/Clips/x.wav" under
        // "/t/a" becomes "Clips/x.wav".
        const std::string rel = e.path().string().substr(dir.size() + 1);
        out[rel] = e.is_directory() ? std::string("<dir>") : TestEnv::ReadBytes(e.path().string());
    }
    return out;
}

inline std::string Status()
{
    // Held while the return value is copied.
    std::lock_guard<std::mutex> lock(ui.exportStatusMutex);
    return ui.exportStatus;
}

inline std::string TimingLog() { return TestEnv::ReadBytes(GetAppDataDir() + "/export_timing.log"); }

// Runs the job on the calling thread, so an exception reaches the caller. g_exportCancel is not
// reset here; a test that raised it must clear it before the next run.
inline void RunJob(const ExportJobSettings& s)
{
    ui.exportDone.store(false);
    ui.exportFailed.store(false);
    g_exportCancelled.store(false);
    // Without this, a run that stops before logging would show the previous run's log.
    std::remove((GetAppDataDir() + "/export_timing.log").c_str());
    ExportJob(s);
}

struct ExportJobRun : ::testing::Test {
    void SetUp() override
    {
        g_exportCancel.store(false);
        // A hook left by a test that ended early would disturb the file operations of the next
        // one.
        FileOps::g_faultHook = nullptr;
        Files::MakeDirs(GetAppDataDir());
        UseFakeAAF(FakeAAF::Write);
    }
    void TearDown() override
    {
        FileOps::g_faultHook = nullptr;
        g_exportAAFFake = nullptr;
        g_exportCancel.store(false);
        mixer.blocks.clear();
        eng.results = LayerList();
        eng.events = std::vector<SyncEvent>();
    }
};


} // namespace JobTest
