// The update check.
// Stand-in: no update host is configured on this platform, so a check starts
// nothing and completes at once without a result; ui.updateInfo keeps what
// the preferences brought back.
#include "model/ShellServices.h"

std::atomic<bool> g_updateCheckInFlight{false};

void CheckForUpdateAsync()
{
    bool idle = false;
    if (!g_updateCheckInFlight.compare_exchange_strong(idle, true))
        return;
    g_updateCheckInFlight.store(false);
}
