#pragma once
// Picture output on a second display: the connected displays (the engine's
// status is picture/PictureStatus.h), as the Settings tab reads them. UI thread.
// Stand-in: no display is enumerated and no picture is ever sent out; the
// list and the status hold what the program (or a test) puts there.
#include "picture/PictureStatus.h"

#include <cstdint>
#include <string>
#include <vector>

struct PictureDisplay {
    uint64_t id = 0;
    std::string name;
    int32_t width = 0, height = 0; // pixels
    double refreshHz = 0.0;
    bool holdsMainWindow = false;
};

// The connected displays.
extern std::vector<PictureDisplay> g_pictureDisplays;

// Picture output can run on this system.
bool PE_Supported();
