#include "export/ExportAAF.h"

#include "export/ExportWriteFailures.h"

std::function<bool(const ExportAAFCall&)> g_exportAAFFake;

bool ExportAAF(const std::string& outputDir, const std::vector<ResultBlock>& blocks, const AudioMixerState&,
               int sampleRate, const std::vector<std::string>&, bool, float, float, float, bool, float rangeStart,
               const std::vector<SyncEvent>&, const std::vector<UserShape>&, bool, float, bool, float sessionLength,
               float, bool, const ReverbParams*, float, bool, bool, const std::string& deliveryName,
               const std::vector<std::string>&, std::vector<ExportedFile>& files, const std::string&,
               const std::vector<CachedAudio>*, const std::map<int32_t, std::string>*, const TrackLayout*, bool, bool,
               RPPSessionExtras* reaperExtras, PTXSessionOptions* ptxOptions)
{
    if (g_exportAAFFake) {
        const ExportAAFCall call{outputDir, blocks,       sampleRate, sessionLength,          rangeStart,
                                 deliveryName, files, reaperExtras != nullptr, ptxOptions != nullptr};
        return g_exportAAFFake(call);
    }
    NoteExportFailReason("AAF export is not available yet");
    return false;
}
