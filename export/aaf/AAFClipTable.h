#pragma once
// The one description of a delivery the AAF, Pro Tools and REAPER writers
// read: parallel columns, one row per mono essence file placed on one AAF
// track. Positions and lengths are frames at the export's sample rate. The
// writers take the columns one by one, so this struct only keeps them
// together for the export and its checks.
#include "export/aaf/AAFClipAutomation.h"
#include "export/aaf/AAFMultichannelPlan.h"

#include <cstdint>
#include <string>
#include <vector>

struct AAFClipTable {
    // Required, one entry per row.
    std::vector<std::string> files;     // full path of the row's essence file; rows may share one
    std::vector<std::string> clipNames; // the file's name with its extension
    std::vector<int64_t> starts;        // timeline position from timecode zero
    std::vector<int64_t> lengths;       // length on the timeline; <= 0 places no clip
    std::vector<int64_t> sourceOffsets; // where the clip begins in its file (the head handle)
    std::vector<int64_t> fileLengths;   // frames in the file
    std::vector<int32_t> tracks;        // AAF track, from 0
    // One per row as the export builds them; a writer reads a missing entry
    // as 0, no automation and gain 1.
    std::vector<int32_t> fadeIns;
    std::vector<int32_t> fadeOuts;
    std::vector<AAFClipAutomation> automation;
    std::vector<float> gains;

    size_t Rows() const { return files.size(); }
};

// The table's invariants, one line per fault, empty when it keeps them: the
// seven required columns one entry per row, tracks not negative, every
// row's clip inside its file, and, per group of rows sharing a key on a
// combined track of plan, one start, length and source offset and every seat
// inside the track's channels. afterLayout adds that every seat of such a
// group has a row (the layout has added the silent seats by then). plan may
// be null.
std::vector<std::string> AAFClipTableFaults(const AAFClipTable& table, const AAFMultichannelPlan* plan,
                                            bool afterLayout);
