#pragma once
// The library filter button of the inspector and the batch editor: an icon
// button whose popup edits which libraries and palettes casting may draw
// from, as comma-separated names (empty: all). UI thread only.
// Stand-in: the popup holds a plain text field over the filter; there are no
// library checkboxes yet (libraries and idBase are unused).
#include <imgui.h>

#include <cstddef>
#include <vector>

struct SFXLibrary;

// id names the popup and follows the icon in the button's label; size above 0
// makes a square button of that side. Edits filter (bufSize bytes,
// NUL-terminated) in place; true on the frame the text changed.
bool LibraryFilterButton(const char* id, char* filter, size_t bufSize, const std::vector<SFXLibrary>& libraries,
                         float size, int idBase);
