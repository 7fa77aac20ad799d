#pragma once
// The tool column's button on the keywords row of the single view: a Clip
// replaces its audio file, a Bed adds a layer file, every other shape edits
// its library filter. The edits are plain functions for the tests.
// UI thread only.
#include "ui/inspector/EventsTab.h"

#include <string>

// Refused while busy (before any dialog); without the open-file hook, or when
// the dialog is cancelled, nothing changes and no undo step is recorded.
// True when the clip took the new file.
bool ReplaceClipFromDialog(int ei);
// The clip's new file: its id, pinned, results rebuilt and the duration taken
// from the first new result (kept when there is none), cache and playback
// brought along. The caller has recorded the undo step.
void ReplaceClipAudioFile(int ei, const std::string& path);
// Same guard and hook rule; the chosen file is added as a layer (a file the
// bed already holds is skipped). True when a file was chosen.
bool AddBedLayerFromDialog(int ei);
// The primary's library filter copied to every other selected event that is
// not a Clip. No undo step.
void CopyLibFilterToSelection(int primary);

// At content (pad + content width - bs, y).
void DrawToolFileButton(int ei, const InspectorMetrics& m, float y);
// Where the last button was drawn (screen), for tests and probes.
extern ImVec2 g_toolFileButtonMin;
