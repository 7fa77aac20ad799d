/*
 * A single slot under a mutex carries the result between threads; a second post before the next
 * take replaces the first.
 */
#include "ui/window/UpdateResult.h"

#include "model/ShellServices.h"

#include <utility>

std::optional<UIState::UpdateInfo> g_updateResult;
// Tells a posted empty result from no post at all.
bool g_updateResultPosted = false;
std::mutex g_updateResultMtx;

void PostUpdateResult(std::optional<UIState::UpdateInfo> result)
{
    std::lock_guard<std::mutex> lock(g_updateResultMtx);
    g_updateResult = std::move(result);
    g_updateResultPosted = true;
}

bool TakeUpdateResult()
{
    {
        std::lock_guard<std::mutex> lock(g_updateResultMtx);
        if (!g_updateResultPosted)
            return false;
        ui.updateInfo = std::move(g_updateResult);
        // A moved-from optional still counts as holding a value, so it is emptied here.
        g_updateResult.reset();
        g_updateResultPosted = false;
    }
    // Outside the lock: the save writes a file.
    SavePrefs();
    return true;
}
