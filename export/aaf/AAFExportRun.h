#pragma once
// The record one session export passes from phase to phase: what the run was
// asked for (borrowed, read only) and what each phase decided. The planning
// fills the plan's part before any audio is rendered; the clip loop and the
// track layout read and extend it. Export job's thread only.
#include "dsp/Downmix.h"
#include "export/aaf/AAFClipTable.h"
#include "export/aaf/AAFMarker.h"
#include "export/aaf/AAFMultichannelPlan.h"
#include "export/aaf/AAFSourceSeats.h"
#include "model/LayerListFwd.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct CachedAudio;
struct AudioMixerState;
struct SyncEvent;
struct TrackLayout;
struct UserShape;

// The plan entry of one block.
struct ClipSeats {
    bool used = false;          // the block is a planned clip
    bool seatsResolved = false; // seats.count > 0
    AAFSourceSeats seats;
    bool stereo = false;        // without seats: the block's audio is stereo
};

// What the planned clips of one delivery track need.
struct LaneNeed {
    bool mono = false;
    bool frontPair = false;
    bool centre = false;
    bool lfe = false;
    bool surroundPair = false;
    bool rearPair = false;
    std::vector<Downmix::Role> heightRoles; // each once, only without a lane plan
    std::vector<std::string> otherSeats;    // each once, in the order the clips brought them
};

// How one delivery track became AAF tracks.
struct LaneOut {
    int32_t firstTrack = -1;
    int32_t trackCount = 0; // AAF tracks it took, other seats included
    bool combined = false;
    int32_t width = 0;                        // channels of the combined track
    std::vector<Downmix::Role> roles;         // not combined: one mono AAF track each, in role order
    std::map<std::string, int32_t> otherSeatTracks; // seat name -> its AAF track
};

// Where block indexes find their rendered audio; -1 for none.
struct AAFRenderedIndex {
    std::vector<int32_t> firstCache;          // first mixer cache entry of the block
    std::vector<int32_t> firstCacheWithAudio; // the same with frames above 0
    std::vector<int32_t> firstFoldComp;       // first fold comp of the block
};

struct AAFExportRun {
    // [SECTION] inputs
    const LayerList* blocks = nullptr;
    // The mixer's block cache, copied or held under its mutex by the caller
    // for as long as the run reads it; null when there is none.
    const std::vector<CachedAudio>* cache = nullptr;
    bool cacheReady = false;
    const std::vector<CachedAudio>* foldComps = nullptr;
    // The fold comps were given but set aside (source channels): a comp
    // block is then no clip, as the log says, rather than one without audio.
    bool foldCompsSetAside = false;
    const std::vector<std::string>* busNames = nullptr;
    const std::vector<SyncEvent>* events = nullptr;
    const TrackLayout* layout = nullptr; // the fitted delivery layout, null when none
    float rangeStart = -1.0f;
    float rangeEnd = -1.0f;
    bool sourceChannels = false;
    bool fillVirtual = false;
    bool multichannelTracks = false;
    bool reaper = false; // a REAPER project is asked for
    bool ptx = false;    // a Pro Tools session is asked for
    // Seam: resolves a source's seats; AAFResolveSourceSeats in production.
    AAFSourceSeats (*resolveSeats)(const std::string& path) = AAFResolveSourceSeats;

    // [SECTION] clip plan
    AAFRenderedIndex rendered;
    std::vector<ClipSeats> clips;                  // one per block
    std::map<int32_t, std::string> deliveryNames;  // delivery track -> its name
    std::map<int32_t, int32_t> layoutWidth;        // layout delivery track -> channels
    std::map<int32_t, int32_t> layoutFormat;       // layout delivery track -> 0 mono, 1 stereo, 2 5.1, 3 7.1
    std::map<int32_t, LaneNeed> needs;             // delivery track -> what its clips need
    std::map<int32_t, LaneOut> lanes;              // delivery track -> its AAF tracks
    std::map<int32_t, int32_t> firstTrack;         // delivery track -> its first AAF track
    std::vector<std::string> trackNames;           // per AAF track
    AAFMultichannelPlan multichannel;              // trackChannels and enabled set here
    std::vector<int32_t> trackBus;                 // per AAF track, -1 none; only for REAPER or Pro Tools
    bool lanePlan = false;                         // tracks may be combined multichannel tracks

    // [SECTION] call settings: the driver fills them before the planning;
    // the clip loop and the track layout read them
    int32_t sampleRate = 48000;
    std::string sessionDir;    // output folder + "/" + session name
    std::string audioFilesDir; // sessionDir + "/Audio Files"
    std::string printToken;    // the call's print identity, part of every essence name
    int64_t startSamples = 0;  // session start on the clip table's scale
    double startSeconds = 0.0; // startSamples / sampleRate
    float frameRate = 0.0f;
    bool dropFrame = false;
    bool snapToFrames = false;
    double frameLength = 0.0; // samples per frame; 0 when the frame rate is not positive
    bool handles = false;
    float handleLength = 0.0f; // seconds; negative: the whole source
    float sessionLength = 0.0f;
    bool volumeAutomation = false;
    bool markers = false;        // one marker per event is asked for
    bool reverbReturns = false;  // the "Wet stem" option
    const AudioMixerState* mixer = nullptr;
    const std::vector<UserShape>* userShapes = nullptr;
    const std::vector<std::string>* recipesByEvent = nullptr;   // may be null
    const std::map<int32_t, std::string>* recipesByBlock = nullptr; // may be null

    // [SECTION] clip loop: every essence row, and every essence file written
    AAFClipTable table;
    std::vector<std::string> essencePaths; // final paths, each once, in writing order
    std::set<std::string> essenceSeen;     // the clip loop's entries of essencePaths

    // [SECTION] multichannel roads
    // Seams for the layout roads' renderers; null calls the mixer's own
    // (AudioMixerState::LoadAudioScatterSpace with the scatter placement kept
    // in audio, AudioMixerState::LoadNativeForExport).
    bool (*scatterField)(const ResultBlock& block, const CachedAudio& audio, int rate,
                         const Downmix::TargetLayout& layout, std::vector<std::vector<float>>& seats) = nullptr;
    void (*nativeRender)(CachedAudio& audio, const ResultBlock& block, int rate) = nullptr;

    // [SECTION] track layout
    std::vector<AAFMarker> markerList;
};
