#pragma once
// Files dropped onto the window. GLFW reports only the drop itself (no
// hover), so the drop is shown for one frame as a hover (the flags and the
// position, so views can light their drop targets and tell where it landed),
// and then filed by kind into the `ui` queues for the main window's next
// frame. Nothing acts inside the window system's callback.
#include <string>
#include <vector>

namespace DropIntake {

// What a hovering drag carries: a folder is tested before every extension.
void SetHoverFlags(const std::vector<std::string>& paths);

// Files each path by its lower-cased extension: video, picture trace, EDL or
// change list ("edl", "txt"), AAF session, then an existing folder, then
// audio; anything else is ignored. `optionHeld` is kept with dropped audio.
// Returns how many paths were taken.
int FileDrop(const std::vector<std::string>& paths, bool optionHeld);

// The drop arrives (x, y in GUI units, y from the top): hover flags set,
// paths held until Finish.
void Begin(std::vector<std::string> paths, float x, float y);
// After the frame that showed the hover: the flags clear and the held paths
// go into the queues.
void Finish(bool optionHeld);
bool Pending();

} // namespace DropIntake
