#pragma once
// The clip loop's roads that keep a clip's channels apart: the source's own
// channels (a loop fill fanned out per source channel, or the source region
// with handles) and the delivery layout of a 5.1 or 7.1 track (scatter field,
// native channels, seat matrix). Tried before the stereo and mono roads.
#include "export/aaf/AAFClipWork.h"

#include <cstdint>
#include <string>
#include <vector>

struct ClipSeats;

// One file of a clip shipped at its source's own channels.
struct AAFNativeLeg {
    int32_t channel = 0; // source channel the file holds
    AAFSeatTarget target;
    std::string suffix; // ".L", ".Ls", ... before ".wav"
};

// A seat file of a layout road, kept until every seat of the clip is
// written; only then do the files become rows.
struct AAFSeatFile {
    std::string path;
    std::string name;
    int32_t position = 0; // channel position inside the delivery track
    int32_t length = 0;   // frames in the file
    int32_t head = 0;     // head-handle frames
};

// The files a clip of these source seats ships as, one per source channel
// (two of channel 0 for a mono source on a track that pairs its centre).
std::vector<AAFNativeLeg> AAFNativeLegs(const AAFClipWork& clip, const ClipSeats& seats);

// Removes every listed file of the clip at once through the transaction
// (they never got rows) and empties the list.
void AAFDiscardSeatFiles(AAFClipWork& clip, std::vector<AAFSeatFile>& files);

// Ships clip by the first of these roads that applies and finishes; true
// when the clip is done (its files written and rows added). False passes the
// clip on to the next road.
bool AAFMultichannelRoads(AAFExportRun& run, AAFClipWork& clip);
