#pragma once
// The conform history the session keeps: one JSON text per landed conform,
// holding the picture offsets, the time of the conform and the whole map in a
// compact form, the newest three kept. The review is restored from the newest
// entry when a project is opened again, and fit to cut moves events through
// its map. Entries come back from project files, so the reader treats them as
// outside input.
#include "conform/ConformMap.h"

#include <string>
#include <vector>

namespace PictureConform {

// text escaped for a JSON string literal: '"' and '\' get a backslash, bytes
// 0 to 31 become \u00XX, every other byte is copied (names need not be UTF-8).
std::string JsonEsc(const std::string& text);

} // namespace PictureConform

// Entries kept; appending one more drops the oldest.
inline constexpr size_t kConformHistoryKeep = 3;

// The entry text of map, with the new and old picture offsets (an old offset
// that is not a number is written as the new one) and when, the local time
// of the landing as "%Y-%m-%d %H:%M".
std::string ConformHistoryText(const PictureConform::ConformMap& map, double newOffset, double oldOffset,
                               const std::string& when);
// The local time now as an entry's "when".
std::string ConformHistoryWhen();
// Appends entry to history (oldest first) and drops the oldest beyond three.
void ConformHistoryAppend(std::vector<std::string>& history, std::string entry);

// Reads an entry back: the map, the new offset and *oldOffset (not null).
// False when the text is not an object with a "map" object, the frame rate is
// below 1/1, a frame count lies outside 0..50,000,000, the regions are not in
// new-frame order or overlap, or a range is reversed or reaches past its
// movie. Missing or malformed members take their defaults.
bool ConformFromHistory(const std::string& entry, PictureConform::ConformMap& map, double& newOffset,
                        double* oldOffset);
