#include "documents/PrintLedger.h"

#include <mutex>

namespace {

std::mutex s_printsMutex;
std::vector<SinglePrintRecord>& Prints()
{
    static std::vector<SinglePrintRecord> s_prints;
    return s_prints;
}

} // namespace

std::string RecordSinglePrint(const PrintIdentity& identity, const std::string& outputPath, const char* operation,
                              const std::vector<SyncEvent>& events, const std::vector<ResultBlock>& results,
                              int sampleRate, int channels, int bitDepth, double durationSec,
                              const std::string& parentPrintId, float t0, const std::set<int>& keptEvents)
{
    if (outputPath.empty() || !identity.Valid())
        return std::string();
    SinglePrintRecord r;
    r.identity = identity;
    r.outputPath = outputPath;
    r.operation = operation ? operation : "";
    r.events = events;
    r.results = results;
    r.sampleRate = sampleRate;
    r.channels = channels;
    r.bitDepth = bitDepth;
    r.durationSec = durationSec;
    r.parentPrintId = parentPrintId;
    r.t0 = t0;
    r.keptEvents = keptEvents;
    std::lock_guard<std::mutex> lock(s_printsMutex);
    Prints().push_back(std::move(r));
    return identity.printId;
}

std::vector<SinglePrintRecord> RecordedSinglePrints()
{
    std::lock_guard<std::mutex> lock(s_printsMutex);
    return Prints();
}
