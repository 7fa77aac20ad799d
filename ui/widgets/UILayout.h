#pragma once
// The main window's bands, worked out once per frame from the display size
// and the font size (ComputeLayout, ui/window/MainLayout.h) and handed by
// constant reference to every panel: the title band, the top row (picture
// area left, the active tab's body right), the transport bar and the
// timeline.

struct UILayout {
    float width = 0.0f;
    float height = 0.0f;
    float fontSize = 0.0f;
    float titleH = 0.0f;
    float topH = 0.0f;
    float transportH = 0.0f;
    float gap = 8.0f;
    float timelineH = 0.0f;
    float pictureW = 0.0f;
    float panelW = 0.0f;
    float panelHalfW = 0.0f;
    float panelRestW = 0.0f;
    bool pictureShown = false;
};
