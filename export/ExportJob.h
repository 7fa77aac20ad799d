#pragma once
// The export job: one background run from the block cache to the kept
// delivery, its prints, report, sidecar, timing log and one status line.
// The UI starts it with settings captured on the UI thread and then only
// polls: the status fields of `ui` (exportStatus/exportStage under their
// mutex, exportProgress, exportFailed, and exportDone written last) and the
// g_export globals below. Session edits are refused while it runs, so it reads
// eng, mixer and the layout without the session's locks.
#include "export/ExportAAF.h"
#include "export/ExportedFile.h"
#include "platform/Worker.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The settings the job reads, captured when the export starts.
struct ExportJobSettings {
    std::string outputDir;
    std::string sessionName = "Tarnwell";
    bool exportFormatAAF = false;
    bool exportFormatWAV = true;
    bool exportWavMixdown = true, exportWavStems = false, exportWavTracks = false, exportWavClips = false;
    bool exportReverbStem = false;
    float handleDuration = -1.0f; // -1: whole sources
    bool exportAAFMarkers = false;
    bool exportAAFVolAuto = true;
    bool eventEQ = false;
    bool exportAAFSourceChannels = false;
    bool exportAAFMultichannelTracks = true;
    float rangeStart = -1.0f, rangeEnd = -1.0f; // a range holds when 0 <= start < end
    int32_t projectSampleRate = 48000;
    float fps = 24.0f;
    float sessionLength = 0.0f;
    float startTime = 0.0f;
    bool dropFrame = false;
    std::vector<std::string> busNames;
    std::shared_ptr<RPPSessionExtras> reaperExtras;
    std::shared_ptr<PTXSessionOptions> ptxOptions;
    // The WAV delivery's preferences.
    int32_t exportWavLUFSIndex = 0;
    int32_t exportWavLayout = 0;
    float spatialDiffuse = 0.0f;
    bool embedPrintToken = false;
    bool confidentialDelivery = false;
    bool writeProvenanceFile = false;
    std::string version;
    // Fixed by the Export tab: handles are always asked for, nothing snaps to
    // frames, and empty fitted tracks are filled.
    bool withHandles = true;
    float fadeIn = 0.01f, fadeOut = 0.05f;
    bool snapToFrames = false;
    bool fillVirtual = true;
};

// The export's thread: a job that throws is a failed export the window lands.
namespace BgThread {
// Set (release) after s_failure when the job ended by an exception.
extern std::atomic<bool> s_failed;
extern char s_failure[256];
// Runs job, turning an exception into s_failed/s_failure.
void RunGuarded(const std::function<void()>& job);
// Starts job on worker with the export's 8 MiB stack. False when no thread
// could be made.
bool Start(Worker& worker, std::function<void()> job);
} // namespace BgThread

// The export job's worker; stopped and joined by the clean exit.
extern Worker g_exportWorker;
inline constexpr size_t kExportStackBytes = 0x800000;

struct ExportSlowClip {
    double renderMs = 0.0;
    std::string name;
    int64_t lengthMs = 0;
    bool varispeed = false;
};

// Written by the job; the UI reads them after exportDone.
extern std::atomic<bool> g_exportCancelled;
extern std::string g_exportRevealPath;
extern std::string g_exportTiming;
extern double g_exportTimingLast; // steady clock, ms
extern std::vector<ExportSlowClip> g_exportSlowClips;
extern std::string g_exportPTXNote;
extern std::atomic<int> g_exportTrimmedClips;
extern std::atomic<int> g_exportDroppedClips;
extern std::atomic<int> g_exportCacheFallbackClips;
extern std::atomic<bool> g_exportEssenceEQ;
// Filled by the session export: one (key, result or fold-comp index) per
// delivered clip.
extern std::vector<std::pair<std::string, int32_t>> g_exportDeliveredClips;
// The folder where the run undid an interrupted earlier run before it wrote;
// empty when it found none. The landing posts the note.
extern std::string g_exportUndoneEarlierRun;

// The job itself, on the export's thread.
void ExportJob(const ExportJobSettings& settings);

// Writes the status pair under its mutex (either may be null: unchanged).
void SetExportStatus(const char* status, const char* stage);

// The facts the final status line is made of.
struct ExportOutcome {
    bool sessionFailed = false;
    std::string failedKinds;
    int filesWritten = 0;
    std::string reason;
    const char* sessionKind = "AAF"; // "AAF", "REAPER" or "Pro Tools"
    // The WAV kinds asked for, as the files they make ("mix, stem and
    // clip"); empty when none was: filesWritten counts only their files.
    std::string wavKinds;
    std::string sessionName;
    int notPlaced = 0;
    bool fitted = false;
    int sessionTracks = 0, deliveryTracks = 0, folds = 0;
    // Notes, shown only when the export did not fail.
    int trimmed = 0, dropped = 0, fromCache = 0, lowered = 0;
    std::string liftNote, ptxNote;
    int withoutProvenance = 0;
};
// The one line the user reads (within 511 bytes); failed tells whether it
// is a failure.
std::string ExportStatusLine(const ExportOutcome& o, bool* failed);

// The prints sidecar's text for shareable records, in file order.
std::string ExportSidecarText(const std::vector<std::string>& records, const std::string& createdUTC);

// Timing: appends "%8.0f ms  %s\n" for the time since the last line.
void ExportTimingStep(const char* label);
// A part of the step just logged: "%8.0f ms    %s\n" (label indented under
// the step) with ms measured by the step itself; the step clock stays put.
void ExportTimingDetail(const char* label, double ms);
