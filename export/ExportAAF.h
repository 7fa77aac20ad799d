#pragma once
// The session export: the AAF of a delivery, with a REAPER project or a Pro
// Tools session beside it when asked for. The export job calls it before the
// WAV kinds, on its thread. One call plans the clips, writes their essence,
// lays the tracks out and then runs the session writers, all inside one
// transaction that the run keeps or undoes whole; it lists each session file
// it wrote in files.
#include "export/ExportedFile.h"
#include "export/aaf/AAFExportRun.h"
#include "export/interchange/RPPSessionExtras.h"
#include "export/interchange/RppWriter.h"
#include "export/protools/PTXSessionOptions.h"
#include "export/protools/PtxSessionWriter.h"
#include "model/LayerListFwd.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct AudioMixerState;
struct CachedAudio;
struct ReverbParams;
struct SyncEvent;
struct TrackLayout;
struct UserShape;

// True when the session files were written and the transaction committed;
// false with the reason in g_exportFailReason (or only in the log). handles
// asks for essence with handles of handleLength seconds each side (negative:
// the whole source); fillVirtual selects the handle-aware AAF writer. The
// three unused inputs are kept so the job's call stays as it is.
bool ExportAAF(const std::string& outputDir, const LayerList& blocks, const AudioMixerState& mixer,
               int sampleRate, const std::vector<std::string>& busNames, bool handles, float handleLength,
               float frameRate, float startTimecode, bool snapToFrames, float rangeStart,
               const std::vector<SyncEvent>& events, const std::vector<UserShape>& userShapes, bool markers,
               float rangeEnd, bool volumeAutomation, float sessionLength, float unused18, bool reverbReturns,
               const ReverbParams* unusedReverb, float unused21, bool fillVirtual, bool sourceChannels,
               const std::string& deliveryName, const std::vector<std::string>& recipeIXMLByEvent,
               std::vector<ExportedFile>& files, const std::string& appVersion,
               const std::vector<CachedAudio>* foldComps, const std::map<int32_t, std::string>* foldCompIXML,
               const TrackLayout* deliveryLayout, bool multichannelTracks, bool dropFrame,
               RPPSessionExtras* reaperExtras, PTXSessionOptions* ptxOptions);

// Milliseconds the last call on this thread spent in each phase, for the
// export's timing log; all 0 before a call reaches the planning.
struct ExportAAFTimes {
    double planMs = 0.0;
    double loopMs = 0.0;   // the essence of every clip
    double layoutMs = 0.0;
    double writerMs = 0.0; // the AAF or the REAPER project
    double ptxMs = 0.0;
};
ExportAAFTimes& ExportAAFTimesForThisThread();
// The clips the last call on this thread trimmed or dropped for overlaps, one
// line each for the export's log ("dropped  FX1_004_Tick.L.wav on FX1, 9600
// samples under the clip before").
std::vector<std::string>& ExportAAFOverlapLinesForThisThread();

// The session folder's name: deliveryName, else the output folder's last
// component, else "Tarnwell"; made safe and cut to 150 bytes.
std::string ExportAAFSessionName(const std::string& outputDir, const std::string& deliveryName);

// The session start in samples: snapped to a whole frame of frameRate (24
// when negative or not finite; 1000/1001 for a fractional rate), unsnapped
// when frameRate is 0; 0 for a start that is not finite.
int64_t ExportAAFStartSamples(float frameRate, float startSeconds, int sampleRate);

// The AAF essence is plain WAV: 3 bytes a frame may not pass this.
inline constexpr uint64_t kAAFEssenceLimitBytes = 0xFFF00000ull;

// What a test's stand-in writer sees of a call.
struct ExportAAFCall {
    const std::string& outputDir;
    const LayerList& blocks;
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

// Test seams over the phases and writers the driver calls; each starts as
// the production function.
extern bool (*g_exportAAFClipLoop)(AAFExportRun& run);
extern std::function<decltype(BuildRPPFile)> g_exportRPPWriter;
extern std::function<decltype(BuildPTXFile)> g_exportPTXWriter;
