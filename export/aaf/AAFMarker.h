#pragma once
// One marker the session writers place on the timeline.
#include <cstdint>
#include <string>

struct AAFMarker {
    int64_t position = 0; // samples on the clip table's start scale; negative: skipped
    std::string name;     // UTF-8
};
