/*
 * Opens a project in three stages. DoOpenProjectAtPath checks the file, the lock and running work,
 * then starts a busy job; OpenJobBody loads the document into the engine and reads its settings;
 * FinishOpen, run as the job's completion, moves the outcome into the interface, mixer and audio
 * output. An OpenJob shared by the last two stages carries the result, and OpenFinish carries what
 * was decided before the start. The helpers between them read settings tolerantly, update renamed
 * libraries in event filters and handle crash recovery.
 */
#include "documents/OpenProject.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/output/AudioOutput.h"
#include "audio/cache/ClipWaveform.h"
#include "audio/output/ReverbUnit.h"
#include "documents/AutoSave.h"
#include "documents/JsonRead.h"
#include "documents/NewProject.h"
#include "documents/ProjectBackups.h"
#include "documents/ProjectFile.h"
#include "documents/ProjectLocks.h"
#include "documents/ProjectSave.h"
#include "documents/ProjectSpatial.h"
#include "dsp/Spatial.h"
#include "library/LibraryState.h"
#include "model/MainWindowHooks.h"
#include "model/PictureServices.h"
#include "model/RenderCacheServices.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "platform/Files.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace JsonRead;

// [SECTION] reading the settings

static float ClampGain(double v, float hi)
{
    // NaN needs its own test: it fails both comparisons and would otherwise be returned as a gain.
    // It becomes silence, like a negative value; with hi at 1.5, a stored 1.7 gives 1.5.
    if (std::isnan(v) || v < 0.0)
        return 0.0f;
    return v > hi ? hi : (float)v;
}

// The defaults of a fresh ProjectExportSettings serve as the fallbacks, so a missing or mistyped
// member leaves its field as constructed, and a root that is no object gives the defaults
// throughout.
ProjectExportSettings ReadProjectExportSettings(const JsonValue& root)
{
    ProjectExportSettings s;
    if (!root.IsObject())
        return s;
    s.handleDuration = NumF(root, "handleDuration", s.handleDuration);
    s.handleFullSource = Bool(root, "handleFullSource", s.handleFullSource);
    s.fadeInDuration = NumF(root, "fadeInDuration", s.fadeInDuration);
    s.fadeOutDuration = NumF(root, "fadeOutDuration", s.fadeOutDuration);
    s.exportAAFMarkers = Bool(root, "exportAAFMarkers", s.exportAAFMarkers);
    s.exportAAFVolAuto = Bool(root, "exportAAFVolAuto", s.exportAAFVolAuto);
    s.exportFormatAAF = Bool(root, "exportFormatAAF", s.exportFormatAAF);
    s.exportFormatWAV = Bool(root, "exportFormatWAV", s.exportFormatWAV);
    s.exportWavMixdown = Bool(root, "exportWavMixdown", s.exportWavMixdown);
    s.exportWavStems = Bool(root, "exportWavStems", s.exportWavStems);
    s.exportWavTracks = Bool(root, "exportWavTracks", s.exportWavTracks);
    s.exportWavClips = Bool(root, "exportWavClips", s.exportWavClips);
    s.exportReverbStem = Bool(root, "exportReverbStem", s.exportReverbStem);
    s.exportAAFSourceChannels = Bool(root, "exportAAFSourceChannels", s.exportAAFSourceChannels);
    s.workAreaIn = NumF(root, "workAreaIn", s.workAreaIn);
    s.workAreaOut = NumF(root, "workAreaOut", s.workAreaOut);
    // ClampGain has no fallback, so the type is tested first; an absent gain keeps its default
    // instead of being clamped.
    if (root["masterGain"].IsNumber())
        s.masterGain = ClampGain(root["masterGain"].number, 1.5f);
    if (root["refGain"].IsNumber())
        s.refGain = ClampGain(root["refGain"].number, 1.0f);
    for (int i = 0; i < 16; i++) {
        // Keys run from groupGain0 to groupGain15; the longest takes 12 bytes with its terminator,
        // within the 16 here. An absent gain keeps the default, while a NaN becomes 0.
        char key[16];
        snprintf(key, sizeof(key), "groupGain%d", i);
        s.groupGain[i] = Clamped(root, key, s.groupGain[i], 0.0f, 2.0f, 0.0f);
    }
    const JsonValue& history = root["conformHistory"];
    for (const JsonValue& item : history.items) {
        const std::string& entry = Text(item, "entry");
        if (!entry.empty())
            s.conformHistory.push_back(entry);
    }
    s.pictureEdl = Text(root, "pictureEdl");
    for (const JsonValue& item : root["scenes"].items) {
        Scene scene;
        TextInto(scene.name, Text(item, "name"));
        scene.inTime = NumF(item, "inTime", 0.0f);
        scene.outTime = NumF(item, "outTime", 0.0f);
        TextInto(scene.keywords, Text(item, "keywords"));
        // Only scenes of positive length are kept. One from 5 to 5 is dropped, and so is one with
        // a NaN time, since the comparison is then false.
        if (scene.outTime > scene.inTime)
            s.scenes.push_back(scene);
    }
    const JsonValue& reverb = root["reverb"];
    if (reverb.IsObject())
        ReadReverbObject(reverb, s.reverb, s.groupSends);
    return s;
}

// [SECTION] library filters

static std::string Trimmed(const std::string& s)
{
    // Only spaces are trimmed, not tabs. For text made of spaces alone the first loop stops at the
    // end, the second does nothing, and the result is empty.
    size_t a = 0, b = s.size();
    while (a < b && s[a] == ' ')
        a++;
    while (b > a && s[b - 1] == ' ')
        b--;
    return s.substr(a, b - a);
}

// Goes through the comma-separated names and replaces those a library used to have. If a library
// now named Impacts was once Hits, "Hits, Rain" becomes "Impacts,Rain" and changed is true. Spaces
// around names are dropped even when nothing was renamed, so the result can differ from the input
// while changed is false. changed may be null.
std::string RenameLibrariesInFilter(const std::string& filter, bool* changed)
{
    bool replaced = false;
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t comma = filter.find(',', start);
        std::string name = Trimmed(filter.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // A name in use today wins over an old one: if one library is called Hits and another once
        // was, the entry stays with the first.
        bool current = false;
        for (const SFXLibrary& lib : sfxLib.libraries)
            if (lib.name == name)
                current = true;
        if (!current) {
            for (const SFXLibrary& lib : sfxLib.libraries) {
                bool earlier = false;
                for (const std::string& old : lib.previousNames)
                    if (old == name)
                        earlier = true;
                if (earlier) {
                    name = lib.name;
                    replaced = true;
                    // When several libraries once had the name, the first in the list takes it.
                    break;
                }
            }
        }
        // start is above 0 once a comma has been passed. Testing it, rather than whether out is
        // empty, keeps an empty first entry: ",Rain" stays ",Rain".
        if (start > 0)
            out += ',';
        out += name;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    if (changed)
        *changed = replaced;
    return out;
}

// [SECTION] the open

static bool CanOpenForReading(const std::string& path)
{
    // Opening the file tests more than existence: one that is present but can't be read also
    // counts as unavailable.
    FILE* f = Files::OpenInput(path);
    if (!f)
        return false;
    fclose(f);
    return true;
}

static void Attention(const std::string& message, float seconds)
{
    StatusAttention(message);
    ui.statusSeconds = seconds;
}

// The lock check of a normal open: the warning to show after the open, and
// for a crash with a newer backup the copy to offer.
static void CheckProjectLock(const std::string& projectPath, std::string& warning, std::string& offer)
{
    const int lockClass = ClassifyProjectLock(projectPath);
    // Both cases of a project open elsewhere return before the clean-up below, so the other
    // holder's temporary files and lock stay in place.
    if (lockClass == LockClass::OtherInstance) {
        warning = "This project is already open in another Tarnwell window";
        return;
    }
    if (lockClass == LockClass::OtherInstall) {
        warning = "This project appears to be open on another computer or user account - saving here can overwrite "
                  "their changes";
        return;
    }
    RemoveStaleProjectTemps(projectPath);
    if (lockClass == LockClass::Stale && HasBackups(projectPath)) {
        const std::string backup = GetBackupPath(projectPath, 1);
        if (BackupIsNewerThanProject(projectPath, backup)) {
            // The backup itself is the offer until the copy succeeds, so a failed copy still
            // leaves something to recover from.
            offer = backup;
            const fs::path b(backup);
            const fs::path copy = b.parent_path() / (b.stem().string() + "-recovered.twproj");
            // The old copy goes first, so a link planted at its name is
            // replaced, never written through.
            std::error_code ec;
            fs::remove(copy, ec);
            ec.clear();
            // With these options the copy fails if a file still has that name, for example because
            // the removal failed; the offer then stays with the backup.
            fs::copy_file(b, copy, fs::copy_options::none, ec);
            if (!ec) {
                offer = copy.string();
                // The copy tells when the work was saved, as the backup does.
                std::error_code tec;
                const fs::file_time_type saved = fs::last_write_time(b, tec);
                if (!tec)
                    fs::last_write_time(copy, saved, tec);
            }
            printf("[Recovery] Crash lock + newer backup - offering: %s\n", offer.c_str());
        }
    }
    // Reached only when no other holder was found. The leftover lock goes now, and FinishOpen
    // writes a new one after a successful open.
    std::error_code ec;
    fs::remove(projectPath + ".lock", ec);
}

// The busy job. It loads straight into the live engine, which is why playback is stopped before it
// starts and the block cache is emptied first.
static void OpenJobBody(OpenJob& job, const std::string& source)
{
    mixer.ClearCache();
    JsonValue document;
    job.result = LoadProject(source, eng, &document);
    if (job.result.ok) {
        // The loader hands back the document it parsed, so the file is read
        // and parsed once.
        job.settings = ReadProjectExportSettings(document);
        ClearClipWaveforms();
        // Loading counts as 0.4 of the progress and the waveforms share the other 0.6: after the
        // second of four events it shows 0.7. Without events the loop doesn't run, so nothing is
        // divided by zero.
        ui.busyProgress.store(0.4f);
        const size_t n = eng.events.size();
        for (size_t i = 0; i < n; i++) {
            // as_const selects the read-only access to the event list, as this loop changes no
            // event.
            const SyncEvent& ev = std::as_const(eng.events)[i];
            if (ev.shape == ShapeType::Clip && ev.pinnedFile[0])
                CacheClipWaveform(ev.pinnedFile);
            ui.busyProgress.store(0.4f + 0.6f * (float)(i + 1) / (float)n);
        }
    }
    // Set last, and after a failed load too. If it is still false at the completion, the job ended
    // early and the engine may be half filled.
    job.done = true;
}

static void StartLoadingAudio()
{
    if (!eng.results.empty())
        RebuildCacheAsync("Loading audio\xE2\x80\xA6", false);
}

// Backs a restored untitled session up at once, under this process's own
// recovery file, then deletes the restored file.
static void BackUpRestoredUntitled(const std::string& source)
{
    // An automatic save still running is waited for, so it can't overlap the save below.
    JoinAutoSave();
    const std::string target = GetUntitledRecoveryPath();
    if (target.empty())
        return;
    ProjectSaveParams p = LiveProjectSaveParams();
    // Each early return leaves the restored file alone; it is deleted only once its content is
    // saved under the new name.
    if (!SaveProject(target, p, nullptr))
        return;
    ui.secondsSinceSave = 0.0;
    WriteUntitledRecoveryLock();
    printf("[AutoSave] Backed up to %s\n", target.c_str());
    std::error_code ec;
    // The restored file may be this process's own recovery file. It has then just been rewritten,
    // and removing it would delete the only backup.
    if (!fs::equivalent(source, target, ec))
        fs::remove(source, ec);
}

// What the start of an open hands to its completion. projectPath is the project's own name and
// source the file actually read; they differ when a recovered copy is loaded. offer and
// lockWarning are found before the job but shown only after a successful load.
struct OpenFinish {
    std::shared_ptr<OpenJob> job;
    std::string projectPath;
    std::string source;
    bool asUntitled = false;
    bool loadedFromOther = false;
    std::string offer;
    std::string lockWarning;
};

// Overwrites the live settings, defaults included, so a member missing from the file doesn't leave
// the previous project's value behind.
static void ApplySettings(const ProjectExportSettings& s)
{
    ui.handleDuration = s.handleDuration;
    ui.handleFullSource = s.handleFullSource;
    ui.fadeInDuration = s.fadeInDuration;
    ui.fadeOutDuration = s.fadeOutDuration;
    ui.exportAAFMarkers = s.exportAAFMarkers;
    ui.exportAAFVolAuto = s.exportAAFVolAuto;
    ui.exportFormatAAF = s.exportFormatAAF;
    ui.exportFormatWAV = s.exportFormatWAV;
    ui.exportWavMixdown = s.exportWavMixdown;
    ui.exportWavStems = s.exportWavStems;
    ui.exportWavTracks = s.exportWavTracks;
    ui.exportWavClips = s.exportWavClips;
    ui.exportReverbStem = s.exportReverbStem;
    ui.exportAAFSourceChannels = s.exportAAFSourceChannels;
    ui.workAreaIn = s.workAreaIn;
    ui.workAreaOut = s.workAreaOut;
    eng.scenes = s.scenes;
    eng.conformHistory = s.conformHistory;
    eng.pictureEdl = s.pictureEdl;
    // The reverb unit may not exist; the sends and gains below are stored regardless.
    if (mixer.reverbUnit)
        mixer.reverbUnit->params.Store(s.reverb);
    for (int b = 0; b < 16; b++) {
        mixer.busReverbSend[b] = s.groupSends[b];
        mixer.busGain[b] = s.groupGain[b];
    }
    mixer.reverbMacro = kOpenReverbMacro;
    mixer.masterGain = s.masterGain;
    mixer.refGain = s.refGain;
}

// Handles failure first, then resets the views before filling in loaded values, since the reset
// would wipe several of them. The trace lists are moved out of the shared job, so a job can be
// finished only once.
static void FinishOpen(OpenFinish f)
{
    OpenJob& job = *f.job;
    ProjectLoadResult& r = job.result;
    if (!r.ok) {
        if (job.done) {
            Attention(r.error.empty() ? std::string("Couldn't open the project") : r.error, 12.0f);
            // The loader reported a failure, so the session is kept; its audio has to be rebuilt
            // because the job emptied the cache before loading.
            StartLoadingAudio();
        } else {
            // The job never reached its end, so the engine's content can't be relied on and an
            // empty project replaces it. The message comes after, or "New project" would cover it.
            DoNewProject();
            Attention("Couldn't open the project - nothing was changed on disk. Reopen it from Recent.", 12.0f);
        }
        return;
    }

    ResetSessionViews();
    ui.projectPath = f.asUntitled ? std::string() : f.projectPath;
    ui.projectDescription = r.projectDescription;
    ui.projectChanged = true;
    ui.viewSpan = eng.totalDuration;

    ui.opticalValid = r.hasFrames;
    ui.optical.duration = r.traceDuration;
    ui.optical.fps = r.traceFps;
    ui.optical.numFrames = r.traceFrameCount;
    ui.optical.maxCompositeEnergy = r.traceMaxEnergy;
    ui.optical.frames = std::move(r.traceFrames);
    ui.optical.events = std::move(r.traceEvents);
    ui.opticalDetail = r.opticalDetail;
    ui.traceKeepAbove = r.traceKeepAbove;
    // The amounts start at zero after an open; the interface fields and the shared atomics are set
    // together so they agree.
    ui.exportSpatialAmount = 0.0f;
    ui.exportSpatialDiffuse = 0.0f;
    Spatial::g_amount.store(0.0f);
    Spatial::g_diffuse.store(0.0f);
    ui.linkedGroups = std::move(r.linkedGroups);

    // The picture: the movie of the old session closes (keeping the trace
    // just taken over) and the project's movie loads on a later frame.
    if (PictureLoaded()) {
        ui.closeVideoRequest = true;
        ui.keepOpticalOnClose = true;
    }
    ui.videoPath.clear();
    ui.videoLoadRequest.path = r.videoPath;
    ui.videoLoadRequest.offset = r.videoStartTime;
    // A movie that can't be opened is asked for again. If no file is chosen, or there is no
    // dialog, the requested path ends up empty. The stored start offset is kept for a replacement
    // too.
    if (!r.videoPath.empty() && !CanOpenForReading(r.videoPath)) {
        std::string chosen;
        if (ui.openFileDialog)
            chosen = ui.openFileDialog("Select a video file for reference", "mp4,mov,m4v,avi,mkv,webm,mxf");
        ui.videoLoadRequest.path = chosen;
    }

    // At most one library scan starts per open; the rest come back when the
    // user adds them or at the next open. The loop stops at the first start:
    // a scan of a small folder may already be over when the next folder is
    // looked at.
    for (const std::string& folder : r.libraryPaths) {
        bool loaded = false;
        for (const SFXLibrary& lib : sfxLib.libraries)
            if (lib.folder == folder)
                loaded = true;
        if (loaded || sfxLib.scanning.load() || folder.empty() || !Files::IsDirectory(folder))
            continue;
        sfxLib.StartScan(folder, true, -1, false);
        break;
    }

    for (size_t i = 0; i < eng.events.size(); i++) {
        const char* filter = std::as_const(eng.events)[i].libFilter;
        if (!filter[0])
            continue;
        bool changed = false;
        const std::string renamed = RenameLibrariesInFilter(filter, &changed);
        // The writable access is taken only when a name really changed. A result longer than the
        // field is cut to fit.
        if (changed)
            JsonRead::TextInto(eng.events[i].libFilter, renamed);
    }

    ApplySettings(job.settings);

    // The project's rate reaches the interface, mixer, reverb and output before the audio rebuild
    // below starts.
    ui.projectSampleRate = r.projectSampleRate;
    mixer.sampleRate = r.projectSampleRate;
    if (mixer.reverbUnit)
        InitReverbUnit(*mixer.reverbUnit, r.projectSampleRate);
    g_audioOutput.ChangeSampleRate(r.projectSampleRate);

    StartLoadingAudio();

    if (!f.asUntitled) {
        WriteLockFile(f.projectPath);
        ui.AddRecentProject(f.projectPath);
    } else {
        // Untitled work has no project file to lock, so a lock held for the previous project is
        // given up.
        ReleaseHeldLock();
        if (f.loadedFromOther)
            BackUpRestoredUntitled(f.source);
    }
    // Work loaded from another file is not yet saved in the project, so it counts as modified from
    // the start.
    ui.projectModified = f.loadedFromOther;
    ui.secondsSinceSave = 0.0;

    // One message is shown, the most important first: recovered work, a loader warning, missing
    // files, then plain success. A lock warning replaces whichever was chosen and stays for 10 s.
    if (f.loadedFromOther) {
        StatusDone("Recovered unsaved work - save to keep it");
        ui.statusSeconds = 4.0f;
    } else if (!r.warning.empty()) {
        Attention(r.warning, 4.0f);
    } else if (!r.missingFiles.empty()) {
        Attention("Opened (some files missing)", 4.0f);
    } else {
        StatusDone("Project opened");
        ui.statusSeconds = 4.0f;
    }
    if (!f.lockWarning.empty())
        Attention(f.lockWarning, 10.0f);
    if (!f.offer.empty()) {
        ui.recoveryOfferPath = f.offer;
        ui.recoveryOfferProject = f.projectPath;
    }
    SavePrefs();
}

// Returns true once the job has started, not once the project is open; later failures are reported
// by FinishOpen. An empty loadPath means the project file itself is read.
bool DoOpenProjectAtPath(const std::string& projectPath, const std::string& loadPath, bool asUntitled)
{
    if (projectPath.empty())
        return false;
    OpenFinish f;
    f.projectPath = projectPath;
    f.source = loadPath.empty() ? projectPath : loadPath;
    f.asUntitled = asUntitled;
    f.loadedFromOther = !loadPath.empty();
    if (!CanOpenForReading(f.source)) {
        Attention("File not found", 3.0f);
        return false;
    }
    // Loading a recovered copy skips this check, which would otherwise look for a newer backup
    // again.
    if (!asUntitled && !f.loadedFromOther)
        CheckProjectLock(projectPath, f.lockWarning, f.offer);
    // An offer with no project name is untitled work and survives an ordinary open; an offer for a
    // named project is withdrawn, as is any offer when untitled work is restored.
    if (asUntitled || !ui.recoveryOfferProject.empty()) {
        ui.recoveryOfferPath.clear();
        ui.recoveryOfferProject.clear();
    }
    if (ui.busyRunning.load() || ui.traceRunning || ui.exportRunning) {
        ui.statusText = "Busy - open the project again in a moment";
        ui.statusSeconds = 4.0f;
        return false;
    }
    ui.playing = false;
    mixer.playing = false;
    // The job and its completion both hold this pointer, so the result outlives the job and this
    // call.
    f.job = std::make_shared<OpenJob>();
    std::shared_ptr<OpenJob> job = f.job;
    const std::string source = f.source;
    StartBusyWork("Opening project\xE2\x80\xA6", [job, source]() { OpenJobBody(*job, source); }, false, -1.0f);
    if (!ui.busyRunning.load())
        return false;
    ui.busyCompletion = [f]() { FinishOpen(f); };
    return true;
}
