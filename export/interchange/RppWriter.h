#pragma once
// The REAPER project of a session export: one item per single clip and per
// joined multichannel clip, fades recomputed from the result blocks,
// crossfades between touching pieces of one block, one region per named
// event, tracks under bus folder tracks and the reference movie's track.
// Written as every delivery writer writes: under the transaction's temporary
// name, put in place or undone with the run.
#include "export/aaf/AAFClipAutomation.h"
#include "export/aaf/AAFMultichannelPlan.h"
#include "export/interchange/RPPSessionExtras.h"
#include "export/interchange/RppBlocks.h"
#include "model/LayerListFwd.h"

#include <cstdint>
#include <string>
#include <vector>

struct ExportCleanup;
struct SyncEvent;
struct RppGuidMaker;

// One region: seconds from the project start.
struct RppRegion {
    double start = 0.0;
    double end = 0.0;
    std::string name;
};

// The file channel of a plan seat: 6- and 8-channel tracks number their seats
// in the plan's own order, the joined file uses WAV order.
int RppSeatToWavIndex(int channels, int seat);

// The joined file's name from its first member's essence file name: the
// ".wav" ending and a seat suffix (".L", ".LFE") dropped, ".wav" put back.
std::string RppJoinedName(const std::string& firstMember);

// The timecode code of the TIMEMODE line; unknown rates read as 24.
int RppTimeModeCode(float fps, bool dropFrame);

// Fades of every item recomputed from its result block (none without one).
void RppFadesFromBlocks(std::vector<RppItem>& items, const LayerList& blocks);

// Orders items by track then position (stable; NaN positions last) and gives
// neighbours cut from one block that overlap a crossfade where they have no
// fade of their own.
void RppOrderAndCrossfade(std::vector<RppItem>& items);

// One region per event that received items and has a name, sorted by start,
// repeated names numbered " 01", " 02"...
std::vector<RppRegion> RppRegionsFor(const std::vector<RppItem>& items, const LayerList& blocks,
                                     const SyncEvent* events, size_t eventCount, const RPPSessionExtras& extras);

// The whole project text from ordered items. now is the header's time.
struct RppProjectLayout {
    const std::vector<std::string>* trackNames = nullptr;
    const std::vector<int32_t>* trackBuses = nullptr;
    const std::vector<std::string>* busNames = nullptr;
    const AAFMultichannelPlan* plan = nullptr;
    int32_t sampleRate = 48000;
    int64_t startOffset = 0;
    float fps = 24.0f;
    bool dropFrame = false;
    int64_t now = 0;
    std::string videoFile; // the picture source's FILE text; empty: the movie's name
};
std::string RppProjectText(const std::vector<RppItem>& items, const std::vector<RppRegion>& regions,
                           const RppProjectLayout& layout, const RPPSessionExtras& extras, RppGuidMaker& guids);

// How the project at rppPath names the movie of extras: its file name when
// the movie lies in the project's folder (the reader looks there first), else
// its absolute path, so the picture is found wherever the movie is.
std::string RppVideoFileText(const std::string& rppPath, const RPPSessionExtras& extras);

// Counts of the last BuildRPPFile on this thread, for its log line and tests.
struct RppWriteCounts {
    int items = 0;
    int tracks = 0;
    int regions = 0;
    int joined = 0;
    double joinMs = 0.0; // reading the channel files and writing the joined ones
};
RppWriteCounts& RppLastCountsForThisThread();

// Joined files in a project from which they are written on up to six
// threads (tests lower it to try the workers on a few).
extern int g_rppJoinParallelMin;

// Writes the project at rppPath through cleanup's transaction (the caller
// commits it on true). Multichannel clips are joined into one file each in
// essenceDir first; the channel files that went in are dropped when the
// transaction keeps its files (ExportCleanup::DropAtKeep). False with the
// run's reason noted on any failure; nothing is deleted then. A project that
// the transaction's keep cannot put in place gives "the REAPER project could
// not be saved". events is unused: regions read the session's event list.
bool BuildRPPFile(const std::string& rppPath, const std::string& essenceDir,
                  const std::vector<std::string>& clipPaths, const std::vector<std::string>& clipFiles,
                  const std::vector<int64_t>& clipPositions, const std::vector<int64_t>& clipLengths,
                  const std::vector<int64_t>& clipSourceOffsets, const std::vector<int32_t>& clipTracks,
                  const std::vector<std::string>& trackNames, const std::vector<int32_t>& trackBuses,
                  const std::vector<std::string>& busNames, int32_t sampleRate,
                  const std::vector<int32_t>& clipFadeIns, const std::vector<int32_t>& clipFadeOuts,
                  const std::vector<AAFClipAutomation>& clipAutomation, const std::vector<float>& clipGains,
                  const AAFMultichannelPlan& plan, const LayerList& blocks,
                  const std::vector<SyncEvent>* events, bool writeRegions, int64_t startOffset, float fps,
                  bool dropFrame, const RPPSessionExtras& extras, ExportCleanup& cleanup);
