/*
 * Runs the application's start-up work as two lists of steps spread over the first frames.
 * RunForFrame is called once per frame: the first call runs the first list, the third call the
 * second, and from then on each call hands over waiting library folders. A named step that throws
 * is logged and the rest still run. The order inside the lists matters, since later steps read
 * preferences, folders and open requests that earlier ones set up.
 */
#include "ui/project/StartupSteps.h"

#include "documents/ProjectRequests.h"
#include "documents/presets/PresetFolders.h"
#include "export/ExportRunJournal.h"
#include "dsp/Spatial.h"
#include "library/LibPref.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/KnownLocations.h"
#include "model/MainWindowHooks.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "platform/Seams.h"
#include "platform/UserDirs.h"
#include "ui/jobs/ExportRun.h"
#include "ui/project/StartupRecovery.h"

#include <cstdio>
#include <exception>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

// A step without a name runs outside the try block, so its exception reaches the caller; a named
// one is logged and gives false.
bool RunStartupStep(const StartupStep& step)
{
    if (!step.run)
        return true;
    if (!step.name) {
        step.run();
        return true;
    }
    try {
        step.run();
        return true;
    } catch (const std::exception& e) {
        printf("[Init] %s failed: %s\n", step.name, e.what());
    } catch (...) {
        printf("[Init] %s failed\n", step.name);
    }
    return false;
}

namespace Startup {

bool g_userContentReady = false;
// Variables rather than constants, so the lists can be replaced before the first frame; Reset puts
// the defaults back.
std::vector<StartupStep> g_firstFrame = DefaultFirstFrame();
std::vector<StartupStep> g_thirdFrame = DefaultThirdFrame();

namespace {

bool s_initDone = false;
// Counts frames up to 2 and stays there.
int s_initFrame = 0;

// Recent projects that no longer exist leave the list (and the stored
// preferences) so Open Recent never offers a dead entry. An entry whose state
// cannot be read (a disk that does not answer) stays.
void DropMissingRecents()
{
    std::vector<std::string> kept;
    for (const std::string& p : ui.recentProjects) {
        std::error_code ec;
        const auto st = std::filesystem::status(p, ec);
        // An unreadable entry reports another type than not_found, which is why the type is tested
        // and not the error code.
        if (st.type() != std::filesystem::file_type::not_found)
            kept.push_back(p);
    }
    // Equal sizes mean nothing was dropped, so the preferences are not rewritten at each start.
    if (kept.size() == ui.recentProjects.size())
        return;
    ui.recentProjects = std::move(kept);
    SavePrefs();
    ui.recentMenuDirty = true;
}

// Content older versions kept among the preferences and application data
// moves into the user content folder.
void MoveOldUserContent()
{
    const char* home = getenv("HOME");
    const std::string content = GetUserContentDir();
    if (!home || !*home || content.empty())
        return;
    const std::string h = home;
    MigrateUserContent(h + "/Library/Preferences/TarnwellPresets", content + "/Recipes");
    MigrateUserContent(h + "/Library/Preferences/TarnwellGroupPresets", content + "/Chains");
    namespace fs = std::filesystem;
    const fs::path previews = h + "/Library/Application Support/Tarnwell/RecipePreviews";
    std::error_code ec;
    if (!fs::exists(previews, ec))
        return;
    const fs::path recipes = content + "/Recipes";
    fs::create_directories(recipes, ec);
    // Listed before moving, so the renames do not disturb the directory iteration.
    std::vector<fs::path> wavs;
    for (auto it = fs::directory_iterator(previews, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".wav")
            wavs.push_back(it->path());
    for (const fs::path& p : wavs) {
        // "kick.wav" becomes "kick_preview.wav" beside the recipes.
        const fs::path target = recipes / (p.stem().string() + "_preview.wav");
        std::error_code sec;
        // An existing target, even a dangling link, is left alone. The old preview then stays
        // where it is, and so does its folder.
        if (fs::symlink_status(target, sec).type() == fs::file_type::not_found) {
            std::error_code ignored;
            fs::rename(p, target, ignored);
        }
    }
    std::error_code ignored;
    // is_empty gives false on an error, so the folder is removed only once it is known to be
    // empty.
    if (fs::is_empty(previews, ignored) && !ignored)
        fs::remove(previews, ignored);
}

bool LibraryLoaded(const std::string& folder)
{
    for (const SFXLibrary& lib : sfxLib.libraries)
        if (!lib.folder.empty() && lib.folder == folder)
            return true;
    return false;
}

// Tries a real open, which tests access and not mere existence. O_NONBLOCK keeps a pipe without a
// writer from stalling the UI thread, and O_CLOEXEC keeps the descriptor out of programs started
// meanwhile.
bool CanOpenForReading(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

} // namespace

// Can turn the launcher on but never off. A project already open or waiting to open takes its
// place.
void LaunchDecision()
{
    if (ui.showLauncherOnStartup && !ui.launcherDismissed && ui.pendingOpenPath.empty() && ui.projectPath.empty())
        ui.showLauncher = true;
}

void HandDeferredLibraries()
{
    if (g_deferredLibPaths.empty())
        return;
    for (const LibPref& p : g_deferredLibPaths) {
        // Folders skipped here are not tried again in this run, because the whole list is cleared
        // below.
        if (LibraryLoaded(p.path) || p.path.empty() || !CanOpenForReading(p.path))
            continue;
        if (sfxLib.scanning.load()) {
            // Path and display name sit in two parallel queues, so they have to be pushed
            // together.
            sfxLib.scanQueue.push_back(p.path);
            sfxLib.scanQueueNames.push_back(Files::BaseName(p.path));
        } else {
            sfxLib.StartScan(p.path, p.include, p.bus, false);
        }
    }
    g_deferredLibPaths.clear();
}

void RecoverDeliveries()
{
    for (const std::string& folder : RecoverInterruptedDeliveries())
        PostDeliveryUndoneNote(folder);
}

std::vector<StartupStep> DefaultFirstFrame()
{
    // The diagnostics hook and the project sample rate join this list as
    // their subsystems land.
    return {
        {"library", [] { sfxLib.Init(); }},
        {"prefs", [] {
             LoadPrefs();
             // Set after LoadPrefs, so both start at zero whatever the load left in them.
             Spatial::g_amount.store(0.0f);
             Spatial::g_diffuse.store(0.0f);
         }},
        {"recovery", StartupRecovery::Run},
        {"deliveries", RecoverDeliveries},
        {"locations", LoadKnownLocations},
        // A fresh session gets the default bus template the preferences named.
        {"layout", [] {
             // A project or events already present keep their own layout.
             if (ui.projectPath.empty() && eng.events.empty())
                 ApplyNewProjectLayout();
         }},
        // After the preferences: at most once a day, when the user lets it.
        {"update check", [] {
             if (UpdateCheckDue((int64_t)Seams::WallSeconds()))
                 CheckForUpdateAsync();
         }},
    };
}

// The launcher decision stands last, after the recent list has been pruned and the earlier frames
// had their chance to set an open request.
std::vector<StartupStep> DefaultThirdFrame()
{
    // The lists load after "migrate", which moves old recipes and chains
    // into their folders.
    return {
        {"migrate", MoveOldUserContent},
        {"recipes", RefreshEventPresets},
        {"chains", RefreshGroupPresets},
        {"demo", [] { InstallDemoContent(false); }},
        {"recents", DropMissingRecents},
        {nullptr, LaunchDecision},
    };
}

// Call 1 runs the first list and moves the counter from 0 to 1, call 2 moves it to 2, and call 3
// runs the second list. The two frames between let the window appear before the slower folder
// work.
void RunForFrame()
{
    if (!s_initDone) {
        s_initDone = true; // before anything else: a failing step is never retried
        for (const StartupStep& s : g_firstFrame)
            RunStartupStep(s);
    }
    if (!g_userContentReady && s_initFrame >= 2) {
        // Set before the steps run, so a throwing step does not start the list again on the next
        // frame.
        g_userContentReady = true;
        for (const StartupStep& s : g_thirdFrame)
            RunStartupStep(s);
    }
    if (s_initFrame < 2)
        s_initFrame++;
    else
        HandDeferredLibraries();
}

// The next RunForFrame then behaves like the first of a new start, with the default lists in place
// of replaced ones.
void Reset()
{
    s_initDone = false;
    s_initFrame = 0;
    g_userContentReady = false;
    g_firstFrame = DefaultFirstFrame();
    g_thirdFrame = DefaultThirdFrame();
}

} // namespace Startup
