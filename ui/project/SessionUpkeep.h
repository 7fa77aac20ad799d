#pragma once
// The main window's frame upkeep steps that keep derived session state in
// line (ui/window/FrameUpkeep.h runs them). UI thread only.

namespace FrameUpkeep {

// Session upkeep: focused bus, active scene, scene-linked events, the rolling
// bed sweep, the delete request. now: UI clock seconds.
void FocusedBus();
void ActiveScene();
void SceneLinkedEvents();
void BedSweep(double now);
void DeleteRequest();

// Events re-checked by the last bed sweep (tests and benchmarks).
int LastBedWindow();

// Forgets the state kept between frames (ResetForTests).
void ResetSessionUpkeepForTests();

} // namespace FrameUpkeep
