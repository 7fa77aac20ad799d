#pragma once
// What a REAPER project written beside an AAF export adds: bus gains, mutes
// and colours, item colours and the events' display names.
// Stand-in: the REAPER writer is not built yet; the extras come back empty
// (no bus or item entries), which the writer reads as "nothing to add".
#include "export/ExportAAF.h"

// Collects the extras for the session as it stands; UI thread. No failure.
RPPSessionExtras BuildRPPSessionExtras();
