#pragma once
// Landing a finished conform on the session, on the UI thread. The finished
// job is checked against the picture that is open now; then the new picture
// is put up through the picture intake, and only once it plays does the
// session move: a snapshot of the project as it was, one undo step that also
// holds the old picture, the move itself under the mixer's cache mutex, the
// history entry, the review and the status line. Nothing here includes the
// window: the frame step below is called from its landings.
#include "conform/ConformMap.h"

#include <cstdint>
#include <string>

// A conform waiting for its new picture to play.
struct ConformPending {
    enum Kind : int32_t { Conformed = 0, PictureReplaced = 1, PictureUnchanged = 2 };

    bool valid = false;     // a conform waits to land
    int32_t kind = Conformed;
    PictureConform::ConformMap map;
    std::string oldPath;    // the picture open when the conform started
    std::string newPicture; // the new picture's path
    double oldOffset = 0.0; // timeline seconds of each picture's first frame
    double newOffset = 0.0;
    std::string offsetNote; // how the new picture was placed; empty when plainly
    std::string newEdl;     // the EDL that belongs to the new picture
    std::string edlNote;
    bool deferred = false;  // waits for a blocking job or an export to end
};
extern ConformPending g_conformPending;

// Set with a load request for a conformed picture (or for the old one put
// back); the intake clears it when that load starts.
extern bool g_conformSwapPending;

// Asks the picture intake to put up path with its first frame at start
// (timeline seconds) as the conform's picture.
void ConformSwapPicture(const std::string& path, float start);

// The conform's picture load ended (loaded: it plays). Lands the pending
// conform, or defers it while a blocking job or an export runs.
void ConformOnPictureSwapped(bool loaded);

// Writes "Backups/<stem>.pre-conform-YYYYmmdd-HHMM.twproj" beside the project
// with the session as it is and the given picture; nothing for an untitled
// project. A failure is ignored: the conform lands all the same.
void ConformWriteSnapshot(const std::string& picturePath, float pictureStart);

// Pushes one undo step of the session with picturePath at pictureStart as
// its picture, so undo also brings the old picture back.
void ConformPushUndo(const std::string& picturePath, double pictureStart);

// Takes a finished conform job when no blocking job or export runs: joins it,
// reports why it cannot land, or files the pending conform and asks for the
// new picture.
void ConformTakeFinishedJob();

// Every 15th call, unless a blocking job or an export runs: drops the flags
// of events edited since the conform set them, and recounts the review.
void PollConformFlags();

// The conform's part of the window's frame: a deferred landing, the finished
// job, Fit to Cut when asked and the flag poll.
void ConformFrameStep();

// Milliseconds of the last landing's longest hold of the mixer's cache mutex
// in its re-sync, and of the whole re-sync (for the bench).
extern double g_conformLastLockedMs;
extern double g_conformLastResyncMs;
