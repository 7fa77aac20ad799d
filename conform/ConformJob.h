#pragma once
// The picture conform that runs in the background: fingerprints of the current
// and the new picture, the match, and the check against EDLs or an editor's
// change list. It changes nothing in the session; the window lands what it
// leaves here once `state` reads Finished and the thread is joined.
//
// A second, smaller worker fingerprints each newly loaded picture ahead of
// time, so a later conform decodes only the new cut.
//
// Only `state`, `cancel`, `progress` and `phase` cross threads while a worker
// runs; every other field belongs to the UI thread before the start and after
// the join, and to the worker in between.
#include "conform/ConformMap.h"
#include "platform/Worker.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct ConformJob {
    enum State : int32_t { Idle = 0, Running = 1, Finished = 2 };
    enum Phase : int32_t { ReadingCurrent = 0, ReadingNew = 1, Matching = 2 };

    ConformJob() = default;
    // Stops the thread before the fields it uses go.
    ~ConformJob();
    ConformJob(const ConformJob&) = delete;
    ConformJob& operator=(const ConformJob&) = delete;

    Worker thread{"picture conform"};
    // Idle, Running, Finished (also while the finished job waits for a
    // blocking job or an export to end before it lands).
    std::atomic<int32_t> state{Idle};
    std::atomic<bool> cancel{false};     // Stop, Escape, quit; cleared only by a start
    std::atomic<float> progress{0.0f};   // within the phase, 0..1
    std::atomic<int32_t> phase{ReadingCurrent};
    std::string oldPath;
    std::string newPath;
    double oldOffset = 0.0; // timeline seconds of the current picture's first frame
    PictureConform::ConformMap map;
    std::string message;    // why it failed; empty when it did not
    bool currentUnreadable = false;
    std::vector<std::string> edlPaths; // texts dropped with the new picture
    std::string keptEdl;    // the session's EDL of the current picture at the start
    std::string newEdl;     // the EDL that belongs to the new picture
    std::string edlNote;    // what the EDL step came to
    std::string changeList; // the kept change list handed to the job
};

extern ConformJob g_conformJob;

// Fingerprinting of the current picture, started after each load.
struct ConformPrepare {
    enum State : int32_t { Idle = 0, Running = 1, Done = 2 };

    ConformPrepare() = default;
    ~ConformPrepare();
    ConformPrepare(const ConformPrepare&) = delete;
    ConformPrepare& operator=(const ConformPrepare&) = delete;

    Worker thread{"picture fingerprint"};
    std::atomic<int32_t> state{Idle};
    std::atomic<bool> cancel{false};
    std::string path; // UI thread only: the worker holds its own copy
};

extern ConformPrepare g_conformPrepare;

// What a conform starts from, as the picture intake gathers it.
struct ConformRequest {
    std::string oldPicture;
    std::string newPicture;
    float oldOffset = 0.0f;
    std::vector<std::string> edlPaths;
    std::string pictureEdl; // the session's kept EDL
    std::string changeList; // the kept change list, which the caller empties
};

// UI thread. Stops the prepare worker, joins an earlier job, fills the job
// from the request and starts it. The caller has checked that no conform is
// under way and that the request is a new version of an open picture.
void ConformBegin(const ConformRequest& request);
// UI thread. Restarts the prepare worker on path, unless it already runs on it.
void ConformPrepareCurrent(const std::string& path);
// UI thread, every frame: joins a prepare worker that is done and sets it idle.
void ConformPrepareUpkeep();
// Quit: cancels the job and joins its thread (the record is kept).
void ConformStopJob();
// Quit and conform start: cancels, joins and resets the prepare worker.
void ConformStopPrepare();

// The job's EDL step, run on the job thread after a match that is Ok: picks
// the old and the new cut's EDLs (or a change list) from the dropped texts,
// the kept ones and the files beside the movies, and confirms `map` with them.
// Writes `map`, `newEdl` and `edlNote`.
void ConformWithEdls(ConformJob& job);

// The texts the EDL step settles on, before any is parsed for confirmation.
struct ConformEdlChoice {
    std::string oldEdl;
    std::string newEdl;
    std::string changeList;
};
// The choice part of the EDL step. fps: the EDLs' whole frame rate; oldFrames
// and newFrames: the two movies' lengths, for telling unnamed EDLs apart.
ConformEdlChoice ConformChooseEdls(const ConformJob& job, int fps, int32_t oldFrames, int32_t newFrames);

namespace ConformSeams {
// Tests: when set, runs on the job's thread in place of the fingerprinting,
// matching and EDL step (the job still goes Running -> Finished around it).
using JobBodyFn = void (*)(ConformJob& job);
extern std::atomic<JobBodyFn> g_jobBody;
// Tests: when set, runs on the prepare worker's thread (after it has lowered
// its priority) in place of fingerprinting the path.
using PrepareBodyFn = void (*)(const std::string& path, const std::atomic<bool>& cancel);
extern std::atomic<PrepareBodyFn> g_prepareBody;
} // namespace ConformSeams
