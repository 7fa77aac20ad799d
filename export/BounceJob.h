#pragma once
// The shared state of one bounce of selected events into a clip file.
#include "documents/PrintLedger.h"
#include "model/BounceServices.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"

#include <string>
#include <vector>

struct BounceJob {
    // Copies taken on the UI thread before the job starts.
    std::vector<SyncEvent> events;
    std::vector<ResultBlock> blocks;
    std::string folder;
    std::string baseName;
    int32_t sampleRate = 48000;
    // Handed from the render step to the finish step.
    PrintIdentity identity;
    std::string writtenPath;
    float t0 = 0.0f;          // timeline second of the file's first frame
    double durationSec = 0.0; // the file's length
    std::string printId;
    std::string error;
    bool success = false;
};
