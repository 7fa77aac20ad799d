#pragma once
// The picture output's view of the monitors: the test display's size and the
// seam through which tests list monitors of their own.
#include "platform/PictureOutputWindow.h"

#include <vector>

namespace pe {

// The test display opens the output as an ordinary window of this size.
inline constexpr int kTestDisplayWidth = 640;
inline constexpr int kTestDisplayHeight = 360;

// Tests: the monitors to enumerate instead of the window system's (null: the real ones).
extern std::vector<OutputWindow::Monitor> (*g_monitorsForTests)();

} // namespace pe
