#pragma once
// The markers and regions of a REAPER project (.rpp): the MARKER lines directly
// inside the project block, regions paired by their number. The second half,
// Engine::ParseReaperMarkers (model/Engine.h), sorts them and hands each to
// Engine::AddImportedMarkerName.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct RppMarker {
    bool region = false;
    double start = 0.0; // s of project time
    double end = 0.0;   // equals start for a point and for a region not closed (yet)
    std::string name;   // as the file has it (not yet checked as UTF-8)
    int32_t id = 0;
};

// Reads the records of a project text in file order. False (nothing read)
// when its first non-blank line does not begin with "<REAPER_PROJECT".
bool ReadRppMarkersText(std::string_view text, std::vector<RppMarker>& markers);

// The same over a file read through ImportText::Read; false when it cannot be read.
bool ReadRppMarkers(const std::string& path, std::vector<RppMarker>& markers);
