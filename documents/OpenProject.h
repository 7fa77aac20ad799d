#pragma once
// Opening a project file as the session: the lock check (someone else holds
// it; after a crash a newer backup is offered as a recovered copy), the load
// as the one blocking job, and the finish on the UI thread that applies views,
// mixer settings, sample rate, libraries, picture, lock, recents and status.
#include "documents/ProjectReader.h"
#include "dsp/ReverbParams.h"
#include "model/Engine.h"
#include "model/JsonValue.h"

#include <string>
#include <vector>

// The settings of a project that LoadProject leaves to the open, with the
// values used when a key is missing or has the wrong type.
struct ProjectExportSettings {
    float handleDuration = 1.0f;
    bool handleFullSource = false;
    float fadeInDuration = 0.01f;
    float fadeOutDuration = 0.05f;
    bool exportAAFMarkers = false;
    bool exportAAFVolAuto = true;
    bool exportFormatAAF = true;
    bool exportFormatWAV = true;
    bool exportWavMixdown = true;
    bool exportWavStems = false;
    bool exportWavTracks = false;
    bool exportWavClips = false;
    bool exportReverbStem = false;
    bool exportAAFSourceChannels = true;
    ReverbParams reverb = {0.5f, 0.5f, 0.3f, 0.015f, 0.7f, 0.5f, true};
    float groupSends[16] = {0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f,
                            0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f};
    float workAreaIn = -1.0f;
    float workAreaOut = -1.0f;
    std::vector<Scene> scenes;
    std::vector<std::string> conformHistory;
    std::string pictureEdl;
    float masterGain = 1.0f; // 0..1.5
    float refGain = 1.0f;    // 0..1
    float groupGain[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}; // 0..2
};

// Every open sets the reverb macro to this; the project does not store it.
constexpr float kOpenReverbMacro = 0.65f;

// Reads the settings from a project document's top-level object (a non-object
// gives the defaults). Scenes keep only those whose out time is after their
// in time; gains are clamped, a NaN gives 0.
ProjectExportSettings ReadProjectExportSettings(const JsonValue& root);

// Shared by the open job and its finisher (which reads it after the job's
// thread was joined).
struct OpenJob {
    ProjectLoadResult result;
    ProjectExportSettings settings;
    bool done = false; // the job ran to its end
};

// Opens projectPath as the session; loadPath, when not empty, is read in its
// place (a recovered copy); asUntitled leaves the session untitled. A normal
// open (loadPath empty, not untitled) checks the project's lock first. False
// when refused: empty path, a file that cannot be read ("File not found"),
// or a job, trace analysis or export running ("Busy - open the project again
// in a moment"). True when the open job was started; its finisher runs as
// the busy-work completion. UI thread only.
bool DoOpenProjectAtPath(const std::string& projectPath, const std::string& loadPath, bool asUntitled);

// The library filter text with earlier library names replaced by the current
// ones (names split at ",", blanks around each dropped, joined without
// blanks); changed tells whether any name was replaced; when none was, the
// caller keeps the text as it was.
std::string RenameLibrariesInFilter(const std::string& filter, bool* changed);
