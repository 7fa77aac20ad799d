#pragma once
// The project file (".twproj"): one JSON document holding the session's
// settings, its delivery layout, a table of file references, the user
// shapes, every event and layer, the export settings, scenes, the reverb and
// the picture trace. SaveProject writes it (or only builds its text, for the
// autosave); LoadProject (ProjectReader.h) reads it back.
#include "documents/EventFields.h"
#include "dsp/ReverbParams.h"
#include "model/AppVersion.h"
#include "model/Engine.h"
#include "model/PictureTrace.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// Written as "format", "version", "minReaderVersion" and "savedBy".
constexpr const char* kProjectFormat = "Tarnwell";
constexpr int kProjectVersion = 12;
constexpr int kProjectMinReaderVersion = 1;

// What a save is given besides the target path. The session is only read.
struct ProjectSaveParams {
    const Engine& engine;
    std::string videoPath;           // empty when there is no movie
    float videoStartTime = 0.0f;     // timeline time at which the movie starts
    std::vector<std::string> libraryPaths;
    std::string projectDescription;
    int32_t projectSampleRate = 48000;
    // Export settings, written in this order. Callers keep the first, the
    // fifth and the eighth at these constants.
    bool exportWithHandles = true;
    float handleDuration = 0.0f;
    bool handleFullSource = false;
    float fadeInDuration = 0.0f;
    float fadeOutDuration = 0.0f;
    bool snapToFrames = false;
    bool exportAAFMarkers = false;
    bool exportAAFVolAuto = false;
    bool exportFillVirtual = true;
    bool exportFormatAAF = false;
    bool exportFormatWAV = false;
    bool exportWavMixdown = false;
    bool exportWavStems = false;
    bool exportWavTracks = false;
    bool exportWavClips = false;
    bool exportReverbStem = false;
    bool exportAAFSourceChannels = false;
    ReverbParams reverb;
    float groupSends[TrackLayout::kMaxBuses] = {}; // reverb send of each bus slot
    float workAreaIn = -1.0f;
    float workAreaOut = -1.0f;
    const PictureTrace* optical = nullptr; // the trace of the movie, null when none
    float opticalDetail = 0.35f;
    bool traceKeepAbove = true;
    float spatialAmount = 0.0f;
    float spatialDiffuse = 0.0f;
    std::set<std::string> linkedGroups;
    float masterGain = 1.0f;
    float refGain = 1.0f;
    float groupGain[TrackLayout::kMaxBuses] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    bool collectAudio = false;        // gather the audio into the project folder first
    bool collectInBackground = false; // leave the copying to the background collector

    explicit ProjectSaveParams(const Engine& e) : engine(e) {}
};

// Builds the document. With outText the text is stored there and no file is
// written (the string's buffer is reused, so pass the same string again to
// save again without fresh memory); otherwise the text goes to the file as it
// is built and replaces path atomically (a failure leaves the old file
// untouched). The project folder is created first. True on success;
// on failure error, when given, names the cause in a few words ("the disk
// is full", "the folder is not writable", "the file name is too long").
bool SaveProject(const std::string& path, const ProjectSaveParams& p, std::string* outText,
                 std::string* error = nullptr);

// The cause of a failed file write in a few words, from its errno.
std::string SaveFailureCause(int err);

// Every file id the document refers to, ordered, without empty ids: layers'
// own, alloy and scatter source ids, events' pinned ids, their pre-alloy
// layers' ids, and extraIds (the banned files').
std::set<std::string> CollectFileIds(const LayerList& results, const std::vector<SyncEvent>& events,
                                     const std::vector<std::string>& extraIds);

// The start time as the document stores it: the seconds value of its label
// ("startTC") and a frame count ("startTCFrames").
struct StoredStartTC {
    double labelSeconds = 0.0;
    int64_t frames = 0;
};
StoredStartTC StartTCForDocument(double startSeconds, double fps, bool dropFrame);
// The start time in seconds from the document's keys (root object).
double StartTCFromDocument(const JsonValue& root, double fps, bool dropFrame);
