#pragma once
// The main window's bands (ui/widgets/UILayout.h), worked out once per frame.
#include "ui/widgets/UILayout.h"

// pictureAspect is width / height of the shown picture (ignored without one).
UILayout ComputeLayout(float width, float height, float fontSize, bool pictureShown = false,
                       float pictureAspect = 0.0f, bool mixerPinned = false);

// How far the tab buttons are expanded after one frame of `dt` seconds
// moving toward `target` (0 icons, 1 labels); snaps within 0.004.
float StepTabExpand(float expand, float target, float dt);
