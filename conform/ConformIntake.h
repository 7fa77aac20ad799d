#pragma once
// What the picture intake asks of the conform: starting a conform for a new
// version of the picture, fingerprinting the current picture, hearing how the
// swap to a conformed picture went, restoring the review overlay from the
// conform history, and reading EDLs and change lists.
#include "conform/ConformHistory.h"
#include "conform/ConformJob.h"
#include "conform/ConformLanding.h"
#include "conform/ConformView.h"
#include "conform/EdlConform.h"
#include "conform/PictureFingerprint.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The kept change list: handed to the next conform, emptied then.
extern std::string g_conformChangeList;

// The whole text of a regular file of at most 64 MiB; empty otherwise.
std::string ConformReadText(const std::string& path);

