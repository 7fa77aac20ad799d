#pragma once
// The memory locations of a Pro Tools "session info as text" export, read by
// Engine::ParseProToolsPreview (model/Engine.h). The text is UTF-8 or, when it
// is not valid UTF-8, Mac Roman (the export's other encoding).
#include <cstdint>
#include <string_view>

namespace ProToolsMarkers {

// Seconds of a location label "h:m:s:f" (";", "." or "," allowed before the
// frames) at fps, drop frame counted when drop is set and the rate is 29.97
// or 59.94. False when fewer than three numbers read; h:m:s alone is frame 0.
bool LocationFrames(std::string_view label, float fps, bool drop, int64_t& frames);
double FramesToSeconds(int64_t frames, float fps, bool drop);

} // namespace ProToolsMarkers
