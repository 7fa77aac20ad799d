/*
 * Turns the live session into a project file on disk and, once the write has succeeded, makes the
 * session that titled project. A path from the save panel is cleaned by BrowseProjectSavePath,
 * then DoSaveProject settles the real target with ProjectSaveTarget, checks a moved target for
 * another project, gathers the parameters from the shared session state and calls SaveProject. The
 * session's path, modified flag, lock and recent list change only after that call returns true, so
 * a failed save leaves them as they were.
 */
#include "documents/ProjectSave.h"

#include "audio/cache/AudioMixerState.h"
#include "documents/ProjectLocks.h"
#include "dsp/Spatial.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/KnownLocations.h"
#include "model/MainWindowHooks.h"
#include "model/PictureServices.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "platform/Files.h"

#include <cctype>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

static constexpr const char* kProjectExt = ".twproj";
// Must equal the length of kProjectExt, since the suffix tests and the trimming below count with
// it.
static constexpr size_t kProjectExtLen = 7;

static bool EndsWithNoCase(const std::string& s, const char* suffix, size_t n)
{
    // Keeps s.size() - n from wrapping around for a name shorter than the suffix.
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; i++)
        if (std::tolower((unsigned char)s[s.size() - n + i]) != std::tolower((unsigned char)suffix[i])) return false;
    return true;
}

// "/a/Rain" and "/a/Rain.twproj" both give "/a/Rain/Rain.twproj" with the flag true; that result
// passed in again comes back unchanged with the flag false, so repeated saves do not nest deeper.
std::string ProjectSaveTarget(std::string path, bool* movedIntoFolder)
{
    if (movedIntoFolder) *movedIntoFolder = false;
    if (path.size() < kProjectExtLen || path.compare(path.size() - kProjectExtLen, kProjectExtLen, kProjectExt) != 0)
        path += kProjectExt;
    fs::path p(path);
    fs::path folder = p.parent_path();
    std::string stem = p.stem().string();
    // Letter case counts here: "rain/Rain.twproj" is moved to "rain/Rain/Rain.twproj".
    if (folder.filename().string() == stem) return path;
    if (movedIntoFolder) *movedIntoFolder = true;
    return (folder / stem / p.filename()).string();
}

std::string CleanProjectFileName(std::string name)
{
    // Removing one ending can uncover another, or more dots and blanks, so passes repeat until one
    // changes nothing. "Rain.TWPROJ.twproj. " becomes "Rain.TWPROJ", then "Rain", and the third
    // pass ends the loop.
    for (;;) {
        size_t before = name.size();
        while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
        if (EndsWithNoCase(name, kProjectExt, kProjectExtLen)) name.resize(name.size() - kProjectExtLen);
        if (name.size() == before) break;
    }
    size_t lead = 0;
    while (lead < name.size() && name[lead] == ' ') lead++;
    name.erase(0, lead);
    if (name.empty()) name = "Untitled";
    return name;
}

std::string BrowseProjectSavePath(const char* title)
{
    if (!ui.saveFileDialog) return std::string();
    std::string defaultName = ui.projectPath.empty() ? std::string() : fs::path(ui.projectPath).stem().string();
    std::string answer = ui.saveFileDialog(title, "twproj", defaultName.c_str());
    if (answer.empty()) return std::string();
    // Only the file name is cleaned; the folder stays as chosen.
    fs::path chosen(answer);
    std::string name = CleanProjectFileName(chosen.filename().string());
    return (chosen.parent_path() / (name + kProjectExt)).string();
}

// [SECTION] the save

ProjectSaveParams LiveProjectSaveParams()
{
    // When p.optical is set further down, it points at ui.optical itself and not at a copy, so a
    // caller that keeps these parameters sees later changes to the trace.
    ProjectSaveParams p(eng);
    p.videoPath = ui.videoPath;
    p.videoStartTime = PictureLoaded() ? PictureOffset() : 0.0f;
    for (const SFXLibrary& lib : sfxLib.libraries) p.libraryPaths.push_back(lib.folder);
    p.projectSampleRate = ui.projectSampleRate;
    p.workAreaIn = ui.workAreaIn;
    p.workAreaOut = ui.workAreaOut;
    p.linkedGroups = ui.linkedGroups;
    p.spatialAmount = Spatial::g_amount.load(std::memory_order_relaxed);
    p.spatialDiffuse = Spatial::g_diffuse.load(std::memory_order_relaxed);
    // Without a reverb unit the parameters keep the defaults of ProjectSaveParams.
    if (mixer.reverbUnit) p.reverb = mixer.reverbUnit->params.Load();
    for (int b = 0; b < TrackLayout::kMaxBuses; b++) {
        p.groupSends[b] = mixer.busReverbSend[b];
        p.groupGain[b] = mixer.busGain[b];
    }
    p.masterGain = mixer.masterGain;
    p.refGain = mixer.refGain;
    p.projectDescription = ui.projectDescription;
    // A running trace writes these rows on its own thread, and a trace left
    // unfinished runs again on open: only a finished one is stored.
    if (!ui.traceRunning.load(std::memory_order_acquire) && (ui.opticalValid || !ui.optical.frames.empty()))
        p.optical = &ui.optical;
    p.opticalDetail = ui.opticalDetail;
    p.traceKeepAbove = ui.traceKeepAbove;
    p.handleDuration = ui.handleDuration;
    p.handleFullSource = ui.handleFullSource;
    p.fadeInDuration = ui.fadeInDuration;
    p.fadeOutDuration = ui.fadeOutDuration;
    p.exportAAFMarkers = ui.exportAAFMarkers;
    p.exportAAFVolAuto = ui.exportAAFVolAuto;
    p.exportFormatAAF = ui.exportFormatAAF;
    p.exportFormatWAV = ui.exportFormatWAV;
    p.exportWavMixdown = ui.exportWavMixdown;
    p.exportWavStems = ui.exportWavStems;
    p.exportWavTracks = ui.exportWavTracks;
    p.exportWavClips = ui.exportWavClips;
    p.exportReverbStem = ui.exportReverbStem;
    p.exportAAFSourceChannels = ui.exportAAFSourceChannels;
    // Fixed for every caller.
    p.exportWithHandles = true;
    p.snapToFrames = false;
    p.exportFillVirtual = true;
    return p;
}

// A status query that fails counts as nothing being there.
static bool SomethingAt(const std::string& path)
{
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

// The open project is the target itself (so saving it again is no clash); a
// project that cannot be examined never matches.
static bool IsOpenProject(const std::string& target)
{
    if (ui.projectPath.empty() || !SomethingAt(ui.projectPath)) return false;
    std::error_code ec;
    // Compares the files themselves rather than the spelling of the paths, so two spellings of one
    // file still match.
    bool same = fs::equivalent(ui.projectPath, target, ec);
    return !ec && same;
}

bool DoSaveProject(std::string path)
{
    if (path.empty()) return false;
    bool moved = false;
    std::string target = ProjectSaveTarget(path, &moved);
    // A moved target is a path the caller did not name: choosing "/a/Rain.twproj" writes
    // "/a/Rain/Rain.twproj". Without this test a project already there would be replaced unasked.
    if (moved) {
        std::error_code ec;
        fs::create_directories(fs::path(target).parent_path(), ec); // a failure shows as a failed write
        if (SomethingAt(target) && !IsOpenProject(target)) {
            StatusAttention("A project with that name is already in that folder - choose another name");
            ui.statusSeconds = 8.0f;
            return false;
        }
    }
    // From here on the settled target is used, so the recent list and the lock name the file
    // really written.
    path = target;
    // Stored paths name files where they are now, unless a job or an export
    // owns the session.
    if (!ui.busyRunning.load() && !ui.exportRunning) RefreshResolvedPaths(eng);
    ProjectSaveParams p = LiveProjectSaveParams();
    p.collectAudio = true;
    p.collectInBackground = true;
    std::string cause;
    if (!SaveProject(path, p, nullptr, &cause)) {
        StatusAttention("Save failed - " + cause);
        ui.statusSeconds = 3.0f;
        return false;
    }
    // Has to run before ui.projectPath is set below, because the empty path is the only sign here
    // that the session was untitled.
    if (ui.projectPath.empty()) RemoveUntitledRecovery();
    if (!ui.recoveryOfferProject.empty()) ui.recoveryOfferPath.clear();
    ui.projectPath = path;
    StatusDone("Project saved");
    ui.statusSeconds = 3.0f;
    ui.projectModified = false;
    ui.secondsSinceSave = 0.0;
    ui.AddRecentProject(path);
    WriteLockFile(path);
    SavePrefs();
    return true;
}
