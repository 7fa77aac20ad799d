#pragma once
// What the picture intake asks of the conform: starting a conform for a new
// version of the picture, fingerprinting the current picture, hearing how the
// swap to a conformed picture went, restoring the review overlay from the
// conform history, and reading EDLs and change lists.
// Stand-in: the conform job is not built yet. ConformBegin and
// ConformPrepareCurrent store their arguments and start no worker (the job
// never runs), ConformOnPictureSwapped only counts. Each call is counted in
// g_conformCalls so the intake's requests can be checked.
#include "conform/ConformHistory.h"
#include "conform/ConformView.h"
#include "conform/EdlConform.h"
#include "conform/PictureFingerprint.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Fingerprinting of the current picture, started after each load.
struct ConformPrepare {
    std::atomic<int32_t> state{0}; // 0 idle, 1 running, 2 done
    std::atomic<bool> cancel{false};
    std::string path; // the picture it fingerprints
};
extern ConformPrepare g_conformPrepare;

// A finished conform waiting for the UI thread.
struct ConformPending {
    bool valid = false;
    std::string newPicture;
};
extern ConformPending g_conformPending;

// The kept change list: handed to the next conform, emptied then.
extern std::string g_conformChangeList;
// Set with a load request for a conformed picture.
extern bool g_conformSwapPending;

// What a conform starts from.
struct ConformRequest {
    std::string oldPicture;
    std::string newPicture;
    float oldOffset = 0.0f;
    std::vector<std::string> edlPaths;
    std::string pictureEdl;
    std::string changeList;
};

// Calls and arguments seen (see the header comment).
struct ConformCalls {
    int32_t begin = 0;
    ConformRequest lastBegin;
    int32_t prepare = 0;
    std::string lastPreparePath;
    int32_t swapped = 0;
    bool lastSwapOk = false;
};
extern ConformCalls g_conformCalls;

// Stops the fingerprinting, fills the job and starts it (state 1).
void ConformBegin(const ConformRequest& request);
// Restarts the fingerprinting of the picture at path.
void ConformPrepareCurrent(const std::string& path);
// The load that swapped in a conformed picture ended (ok: it loaded).
void ConformOnPictureSwapped(bool ok);

// The whole text of a regular file of at most 64 MiB; empty otherwise.
std::string ConformReadText(const std::string& path);

