#pragma once
// The session export: the AAF of a delivery, with a REAPER project or a Pro
// Tools session beside it when asked for. The export job calls it before the
// WAV kinds; it writes through the run's transaction and lists each session
// file it wrote in files.
// Stand-in: the driver that joins the session writer's pieces in export/aaf/
// (clip planning, essence, layout, the file and its composition) is not built
// yet. ExportAAF writes nothing, notes "AAF export is not available yet" and
// returns false; tests put their own writer in g_exportAAFFake.
#include "export/ExportedFile.h"
#include "export/interchange/RPPSessionExtras.h"
#include "export/protools/PTXSessionOptions.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct AudioMixerState;
struct CachedAudio;
struct ResultBlock;
struct ReverbParams;
struct SyncEvent;
struct TrackLayout;
struct UserShape;

bool ExportAAF(const std::string& outputDir, const std::vector<ResultBlock>& blocks, const AudioMixerState& mixer,
               int sampleRate, const std::vector<std::string>& busNames, bool embedEssence, float handleLength,
               float frameRate, float startTimecode, bool flag10, float rangeStart,
               const std::vector<SyncEvent>& events, const std::vector<UserShape>& userShapes, bool markers,
               float rangeEnd, bool volumeAutomation, float sessionLength, float fixed18, bool reverbStem,
               const ReverbParams* reverb, float fixed21, bool flag22, bool sourceChannels,
               const std::string& deliveryName, const std::vector<std::string>& recipeIXMLByEvent,
               std::vector<ExportedFile>& files, const std::string& appVersion,
               const std::vector<CachedAudio>* foldComps, const std::map<int32_t, std::string>* foldCompIXML,
               const TrackLayout* deliveryLayout, bool multichannelTracks, bool dropFrame,
               RPPSessionExtras* reaperExtras, PTXSessionOptions* ptxOptions);

// What a test's stand-in writer sees of a call.
struct ExportAAFCall {
    const std::string& outputDir;
    const std::vector<ResultBlock>& blocks;
    int sampleRate;
    float sessionLength;
    float rangeStart;
    const std::string& deliveryName;
    std::vector<ExportedFile>& files;
    bool reaper;
    bool ptx;
};

// Test seam: when set, ExportAAF hands the call to it instead.
extern std::function<bool(const ExportAAFCall&)> g_exportAAFFake;
