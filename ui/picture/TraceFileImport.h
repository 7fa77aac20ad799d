#pragma once
// A picture trace file (".twtrace") dropped on the main window, read back into
// the session's optical trace. The drop intake leaves the path in
// ui.droppedTracePath; the main window's frame calls FrameStep, which stops a
// running analysis first (it writes the same trace), replaces the whole trace
// with the file's rows and events, shows the Trace tab and says how it went.
#include "model/PictureTrace.h"

#include <cstdint>
#include <string>

namespace TraceFileImport {

// Files larger than this are refused before anything is read.
constexpr uint64_t kMaxTraceFileBytes = 64ull << 20;

// Converts a trace file's text into trace (its tables emptied first, both
// normalisation values 1). Rows and events take their defaults for missing or
// mistyped values; the frame count and rate are derived from the rows when
// the file gives none. False when the text is not an object holding both
// "frames" and "events"; the trace is then left empty.
bool ParseTraceText(const std::string& text, PictureTrace& trace);

// The frame's step: nothing without a pending path; otherwise stops the
// analysis, imports the file into ui.optical and reports on the status line
// ("Imported trace data - N events." or the attention "Couldn't read this
// .twtrace file."), and clears the pending path in every outcome. True when
// a trace was imported.
bool FrameStep();

} // namespace TraceFileImport
