#pragma once
// Picture output on a second display: the connected displays and the picture
// engine's status, as the Settings tab reads them. UI thread.
// Stand-in: no display is enumerated and no picture is ever sent out; the
// list and the status hold what the program (or a test) puts there.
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

struct PictureStatus {
    bool live = false;        // the picture is being sent to a display
    std::string displayName;  // the output display
    int32_t width = 0, height = 0;
    double refreshHz = 0.0;
    std::string message;      // the engine's own note; empty when none
};

// The connected displays.
extern std::vector<PictureDisplay> g_pictureDisplays;
// What PE_GetStatus reports.
extern PictureStatus g_pictureStatus;

// Picture output can run on this system.
bool PE_Supported();
PictureStatus PE_GetStatus();
