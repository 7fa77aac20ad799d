#pragma once
// The main window's frame upkeep steps for what was dropped on the window
// (ui/window/FrameUpkeep.h runs them). UI thread only.

namespace FrameUpkeep {

// Dropped audio: multichannel sets are assembled first, then the files become
// a palette library, a bed's layers or Clip events.
void DroppedAudio();

// Dropped folders are queued for the library scanner, each becoming (or
// refreshing) the library of that folder.
void DroppedFolders();

// Forgets the drop held between frames (ResetForTests).
void ResetDroppedAudioForTests();

} // namespace FrameUpkeep
