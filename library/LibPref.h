#pragma once
// A library folder named in the preferences (or delivered with the demo
// content) that is not loaded yet: the main window hands it to the scanner
// from the third frame on. UI thread only.
#include <cstdint>
#include <string>
#include <vector>

struct LibPref {
    std::string path;     // the library folder
    bool include = true;  // takes part in casting and search
    int32_t bus = -1;     // assigned bus; -1 any bus
};

extern std::vector<LibPref> g_deferredLibPaths;
