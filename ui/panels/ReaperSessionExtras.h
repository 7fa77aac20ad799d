#pragma once
// The REAPER session extras of an export about to start: gathered here, on
// the UI thread, from the layout, the mixer, the colour settings, the events
// and the reference movie, because the export job's thread may read none of
// them. No failure: missing facts keep the record's defaults.
#include "export/interchange/RPPSessionExtras.h"

RPPSessionExtras BuildRPPSessionExtras();
