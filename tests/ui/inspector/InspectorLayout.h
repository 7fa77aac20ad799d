#pragma once
// The window the inspector tests draw the Events tab in: 1280 x 800, the
// panels 600 px high, the inspector in the left half.
#include "ui/window/MainLayout.h"

inline UILayout InspectorTestLayout()
{
    UILayout l;
    l.width = 1280.0f;
    l.height = 800.0f;
    l.fontSize = 18.0f;
    l.topH = 600.0f;
    l.panelW = 1280.0f;
    l.panelHalfW = 640.0f;
    l.panelRestW = 640.0f;
    return l;
}
