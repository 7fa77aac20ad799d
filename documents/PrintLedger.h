#pragma once
// Print identities and the record of a single delivered file (a bounce or a
// variation) in the prints ledger.
//
// Stand-in: the ledger itself (record files, index, sources, hashes) is not
// built yet. RecordSinglePrint checks its arguments as the ledger does and
// keeps each accepted print in memory (RecordedSinglePrints), written
// nowhere.
#include "documents/PrintIdentity.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"

#include <set>
#include <string>
#include <vector>

// What RecordSinglePrint was given, as the ledger will store it.
struct SinglePrintRecord {
    PrintIdentity identity;
    std::string outputPath;
    std::string operation;
    std::vector<SyncEvent> events;
    std::vector<ResultBlock> results;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t bitDepth = 0;
    double durationSec = 0.0;
    std::string parentPrintId;
    float t0 = 0.0f;
    std::set<int> keptEvents;
};

// Records a bounce or variation file. Returns the print id, or empty when the
// path is empty or the identity invalid (nothing is recorded then).
std::string RecordSinglePrint(const PrintIdentity& identity, const std::string& outputPath, const char* operation,
                              const std::vector<SyncEvent>& events, const std::vector<ResultBlock>& results,
                              int sampleRate, int channels, int bitDepth, double durationSec,
                              const std::string& parentPrintId, float t0, const std::set<int>& keptEvents);

// The prints recorded so far in this process, oldest first (stand-in store).
std::vector<SinglePrintRecord> RecordedSinglePrints();
