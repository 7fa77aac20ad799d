#pragma once
// The picture output engine's status as the windows read it.
// Stand-in: no output engine exists yet, so the status is whatever was last
// stored with PE_SetStatus (nothing shown, no counts, by default); the
// engine will fill it from its presenter.
#include <cstdint>

struct PictureStatus {
    bool shown = false; // the output window and its presenter are up
    uint64_t displayId = 0;
    char displayName[64] = {};
    int32_t width = 0, height = 0;
    float refreshHz = 0.0f;
    double presentLatencyMs = 0.0, frameIntervalMs = 0.0;
    uint64_t counters[7] = {}; // [1] counts dropped frames
    char message[128] = {};
};

// Copies the status under its lock.
void PE_GetStatus(PictureStatus& out);
// Stand-in: replaces the status (tests and screenshots set what they show).
void PE_SetStatus(const PictureStatus& status);
