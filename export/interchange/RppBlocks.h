#pragma once
// The track and item blocks of a written REAPER project, so every track and
// item shares one layout. Each appends lines to out (indent, text, line
// feed); every GUID is the next of the project's one maker, drawn in the
// order the lines are written. Times are snapped to whole samples of rate.
#include "export/aaf/AAFClipAutomation.h"

#include <cstdint>
#include <string>
#include <vector>

struct RPPSessionExtras;
struct RppGuidMaker;

// One REAPER item: one single clip or one joined multichannel clip.
struct RppItem {
    int32_t track = 0;
    double position = 0.0;     // seconds from the project start
    double length = 0.0;       // seconds
    double sourceOffset = 0.0; // seconds into the file
    std::string file;          // "Audio Files/" and the essence file name
    std::string name;
    double fadeIn = 0.0;
    double fadeOut = 0.0;
    int32_t fadeInShape = 5;
    int32_t fadeOutShape = 0;
    double fadeInCurve = -0.5;
    double fadeOutCurve = -1.0;
    float gain = 1.0f; // linear
    AAFClipAutomation automation;
    int32_t block = -1; // result block, -1 none
    uint32_t color = 0; // 0x00RRGGBB, 0 = none
};

// Opens a track block; the caller writes its items and then "  >\n".
// color is 0x00RRGGBB (0 = none); folderA and folderB are ISBUS's two marks.
void RppTrackBlock(std::string& out, RppGuidMaker& guids, const std::string& name, float volume, bool muted,
                   uint32_t color, int32_t folderA, int32_t folderB, int32_t channels);

// One whole item block with its clip-gain envelope; iid is the project's
// item counter and grows by one.
void RppItemBlock(std::string& out, int rate, RppGuidMaker& guids, int32_t& iid, const RppItem& item);

// The automation points worth writing: 0 and 63 always, and between them the
// fewest that keep every point within 0.25 dB of the straight line through
// the kept ones (negative gains read as 0, levels below -60 dB as -60 dB).
// Ascending indices.
std::vector<int> RppThinGainPoints(const float (&gains)[AAFClipAutomation::kPoints]);

// The whole picture track carrying the reference movie of extras as a
// "SOURCE VIDEO" item, closing line included. file is the source's FILE
// text; empty: the movie's name.
void RppPictureTrack(std::string& out, int rate, RppGuidMaker& guids, int32_t& iid, const RPPSessionExtras& extras,
                     const std::string& file = {});
