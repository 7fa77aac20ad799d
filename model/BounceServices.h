#pragma once
// What the session model asks of export for bouncing events into a clip.
// Declared here, defined in export/.
#include <memory>
#include <string>
#include <vector>

// The shared state of one bounce, handed from the render step (blocking job
// thread) to the finish step (UI thread). Defined in export/.
struct BounceJob;

// Defined in export/Bounce.cpp.
std::shared_ptr<BounceJob> MakeBounceJob();
// Job thread: renders the selected events into one stereo file in folder.
// Defined in export/Bounce.cpp.
void BounceRenderStep(BounceJob& job, const std::vector<int>& selected, const std::string& folder);
// UI thread, after the job ended: replaces the bounced events by one Clip
// event of the new file (with an undo step), or reports the failure.
// Defined in export/Bounce.cpp.
void BounceFinishStep(BounceJob& job, const std::vector<int>& selected);
