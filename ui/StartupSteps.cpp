#include "ui/StartupSteps.h"

#include "library/LibraryState.h"
#include "model/KnownLocations.h"
#include "model/ShellServices.h"
#include "model/UIState.h"

#include <cstdio>
#include <exception>
#include <filesystem>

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
std::vector<StartupStep> g_firstFrame = DefaultFirstFrame();
std::vector<StartupStep> g_thirdFrame = DefaultThirdFrame();

namespace {

bool s_initDone = false;
int s_initFrame = 0;

// Recent projects that no longer exist leave the list (and the stored
// preferences) so Open Recent never offers a dead entry.
void DropMissingRecents()
{
    std::vector<std::string> kept;
    for (const std::string& p : ui.recentProjects) {
        std::error_code ec;
        if (std::filesystem::exists(p, ec))
            kept.push_back(p);
    }
    if (kept.size() == ui.recentProjects.size())
        return;
    ui.recentProjects = std::move(kept);
    SavePrefs();
}

} // namespace

std::vector<StartupStep> DefaultFirstFrame()
{
    // Preferences, untitled-session recovery, the new-project layout, the
    // diagnostics hook, the project sample rate and the update check join
    // this list as their subsystems land.
    return {
        {"library", [] { sfxLib.Init(); }},
        {"locations", LoadKnownLocations},
    };
}

std::vector<StartupStep> DefaultThirdFrame()
{
    // Moving old user content, demo content, recipes and chains join here.
    return {
        {"recents", DropMissingRecents},
    };
}

void RunForFrame()
{
    if (!s_initDone) {
        s_initDone = true; // before anything else: a failing step is never retried
        for (const StartupStep& s : g_firstFrame)
            RunStartupStep(s);
    }
    if (!g_userContentReady && s_initFrame >= 2) {
        g_userContentReady = true;
        for (const StartupStep& s : g_thirdFrame)
            RunStartupStep(s);
    }
    if (s_initFrame < 2)
        s_initFrame++;
}

void Reset()
{
    s_initDone = false;
    s_initFrame = 0;
    g_userContentReady = false;
    g_firstFrame = DefaultFirstFrame();
    g_thirdFrame = DefaultThirdFrame();
}

} // namespace Startup
