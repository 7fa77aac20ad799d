#pragma once
// What the picture intake asks of the conform: starting a conform for a new
// version of the picture, fingerprinting the current picture, hearing how the
// swap to a conformed picture went, restoring the review overlay from the
// conform history, and reading EDLs and change lists.
// Stand-in: the landing of a finished conform is not built yet.
// ConformPending and g_conformPending hold no more than whether a conform
// waits and for which picture, nothing here sets g_conformSwapPending, and
// ConformOnPictureSwapped only counts its calls in g_conformCalls.
#include "conform/ConformHistory.h"
#include "conform/ConformJob.h"
#include "conform/ConformView.h"
#include "conform/EdlConform.h"
#include "conform/PictureFingerprint.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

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

// Calls and arguments seen (see the header comment).
struct ConformCalls {
    int32_t swapped = 0;
    bool lastSwapOk = false;
};
extern ConformCalls g_conformCalls;

// The load that swapped in a conformed picture ended (ok: it loaded).
void ConformOnPictureSwapped(bool ok);

// The whole text of a regular file of at most 64 MiB; empty otherwise.
std::string ConformReadText(const std::string& path);

