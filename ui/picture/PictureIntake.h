#pragma once
// The only place that closes, loads and replaces the session's picture: the
// close request, a dropped picture (a conform when it is a new version of the
// picture of a session with events, else a direct load), the dropped EDLs and
// change lists, starting a load on the loader's worker and swapping its result
// in on the UI thread. Runs once per frame, its blocks in a fixed order.
#include "conform/ConformIntake.h"

#include <cstdint>
#include <string>
#include <vector>

struct VideoPlayer;

namespace PictureIntake {

void Run();

// The loader and the parsers, replaceable by tests (null members: the real ones).
struct Seams {
    bool (*start)(const std::string& path) = nullptr;   // VideoStartLoad
    int32_t (*poll)() = nullptr;                        // VideoPollLoad
    VideoPlayer& (*pending)() = nullptr;                // VideoPendingPlayer
    bool (*take)(VideoPlayer& live, VideoPlayer& pending) = nullptr; // VideoTakePending
    bool (*activate)(VideoPlayer& v) = nullptr;         // VideoActivate
    bool (*looksLikeChangeList)(const std::string& text) = nullptr;
    bool (*parseChangeList)(const std::string& text, int fps, bool countEndFrame,
                            std::vector<EdlConform::ChangeEvent>& out, std::string& error) = nullptr;
    bool (*parseEdl)(const std::string& text, int fps, EdlConform::Edl& out, std::string& error) = nullptr;
};
extern Seams g_seams;

// 0 idle, 1 loading, 2 loaded, 3 failed (as last seen by the UI thread).
int32_t LoadState();
// The path of the running or last load.
const std::string& LoadPath();

// Tests: forgets the load in flight and the function statics.
void ResetForTests();

} // namespace PictureIntake
