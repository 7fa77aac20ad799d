#pragma once
// Fit to Cut: each selected event whose sound crosses a cut of the last
// conform is cut into the stretches of old picture it covered that survive,
// as they now lie, one event per continuous stretch, with its curves, clip
// settings and results cut to match. Works from the newest history entry, so
// it also works after the project was saved and opened again. UI thread.
#include "conform/ConformMap.h"

#include <utility>
#include <vector>

// The stretch [oldStart, oldEnd) of the old timeline now begins at
// newStart, at the same speed (session seconds).
struct ConformPiece {
    double oldStart = 0.0, oldEnd = 0.0, newStart = 0.0;
};

// The surviving pieces of the old span [start, end), in old order. oldOff and
// newOff: the old and new picture's first frames on the timeline (newOff not
// a number: oldOff). Needs the map's oldFrameRegion.
std::vector<ConformPiece> ConformPiecesOf(const PictureConform::ConformMap& map, double oldOff, double start,
                                          double end, double newOff);

// Fills the map's oldFrameRegion and oldFrameReused, which a history entry
// does not store: primary matched regions claim their old frames first, then
// replacements; other matched regions only mark theirs as reused.
void ConformRebuildOldFrames(PictureConform::ConformMap& map);

// Writes n points (n >= 2) of curve, an n-point curve over an old length
// oldLength, read over the kept ranges (seconds from the old start) laid end
// to end.
void ConformResampleCurve(const float* curve, int n, const std::vector<std::pair<double, double>>& kept,
                          double oldLength, float* out);

// The fade at a cut of picture: two frames, at most 0.04 s.
double ConformCutFade(double fps);

// Runs Fit to Cut on the selected events and says what came of it.
void ConformFitToCut();
