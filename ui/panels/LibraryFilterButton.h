#pragma once
// The library filter button of the inspector and the batch editor: an icon
// button whose popup lists the libraries (palettes, to the user) of this
// project with a checkbox each and edits a comma-separated filter text in
// place: empty means every library, "~none~" none. UI thread only.
#include <imgui.h>

#include <cstddef>
#include <string>
#include <vector>

struct SFXLibrary;

// id names the popup and follows the icon in the button's label; size above 0
// makes a square button of that side, else a small button. Edits filter
// (bufSize bytes, NUL-terminated) in place; true on the frame the text changed.
// idBase + a library's index in libraries is its checkbox's id.
bool LibraryFilterButton(const char* id, char* filter, size_t bufSize, const std::vector<SFXLibrary>& libraries,
                         float size, int idBase);

// Where the last drawn popup put its parts (screen pixels), for probes.
struct LibraryFilterFrame {
    bool open = false;
    ImVec2 popupMin, popupMax;
    ImVec2 allMin, allMax, noneMin, noneMax;
    std::vector<ImVec4> rows; // one checkbox per listed library: min x, min y, max x, max y
};
extern LibraryFilterFrame g_libraryFilterFrame;

// The popup lists the libraries of this project whose folder is there.
bool LibraryFilterListed(const SFXLibrary& lib);
// A checkbox's label: "Foley  (999)", "Foley  (1.2k)" from 1000 files on.
std::string LibraryFilterLabel(const SFXLibrary& lib);
// The filter after library `toggled` (an index into libraries) is set on or
// off: the listed libraries the old filter took, with the toggled one changed,
// joined by ","; empty when that takes every listed library. Names of
// libraries that are not listed drop out.
std::string LibraryFilterToggled(const char* oldFilter, const std::vector<SFXLibrary>& libraries, size_t toggled,
                                 bool on);
// Stores text into the filter buffer, cut on a character boundary when it is
// longer than the buffer holds.
void LibraryFilterStore(char* filter, size_t bufSize, const std::string& text);
