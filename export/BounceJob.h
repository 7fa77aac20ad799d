#pragma once
// The shared state of one bounce of selected events into a clip file.
#include "documents/PrintLedger.h"
#include "model/BounceServices.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"

#include <set>
#include <string>
#include <vector>

struct BounceJob {
    // Copies taken on the UI thread before the job starts.
    std::vector<SyncEvent> events;
    LayerList blocks;
    std::string folder;
    std::string baseName;
    int32_t sampleRate = 48000;
    bool tokenInName = false; // the print token goes into the file name
    std::string version;      // the program's version for the print stamp
    // Handed from the render step to the finish step.
    PrintIdentity identity;
    std::string writtenPath;
    float t0 = 0.0f;          // timeline second of the file's first frame
    double durationSec = 0.0; // the file's length
    std::string printId;
    std::string error;
    bool success = false;
};

// The bounce's name: the selection's naming tokens made readable, the first
// event's shape name when they give none, numbered past stored recipe names.
std::string BounceBaseName(const std::set<int32_t>& bounced, const std::vector<SyncEvent>& events);
// The name without the characters a file name cannot hold; "bounce" when
// nothing is left.
std::string BounceStem(const std::string& name);
// The first of stem, "stem 2" ... "stem 9999" whose file in folder does not
// exist: its name and path. False when all exist (nothing is ever replaced).
bool BounceFreeName(const std::string& folder, const std::string& stem, std::string& name, std::string& path);
