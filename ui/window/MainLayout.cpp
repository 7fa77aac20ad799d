/*
 * Splits the window into fixed and proportional bands and eases the tab buttons toward their
 * expanded state, both as plain arithmetic that keeps nothing between calls.
 */
#include "ui/window/MainLayout.h"

#include <algorithm>
#include <cmath>

UILayout ComputeLayout(float width, float height, float fontSize, bool pictureShown, float pictureAspect,
                       bool mixerPinned)
{
    UILayout l;
    l.width = width;
    l.height = height;
    l.fontSize = fontSize;
    l.titleH = std::max(1.8f * fontSize, 32.0f);
    l.topH = 0.38f * height;
    l.transportH = std::max(2.3f * fontSize, 40.0f);
    l.timelineH = height - l.titleH - l.topH - l.transportH - l.gap;
    l.pictureShown = pictureShown;
    float pictureW = std::min(l.topH * 2.4f + 16.0f, 0.6f * width);
    // Wide pictures that fit shrink the area to themselves; narrower ones are
    // letterboxed inside the full width.
    if (pictureShown && !mixerPinned && l.topH > 0.0f && std::isfinite(pictureAspect)) {
        // At height 1000 and width 1600 the area is 928 by 380, aspect 2.44, so a 16:9 picture
        // narrows it to about 676 and the panel takes the other 924.
        const float areaAspect = pictureW / l.topH;
        if (pictureAspect >= 16.0f / 9.0f && pictureAspect <= areaAspect)
            pictureW = l.topH * pictureAspect;
    }
    l.pictureW = pictureW;
    l.panelW = width - pictureW;
    l.panelHalfW = l.panelW * 0.5f;
    l.panelRestW = l.panelW - l.panelHalfW;
    return l;
}

float StepTabExpand(float expand, float target, float dt)
{
    // Capping dt at 0.025 limits a step to 0.325 of the remaining distance, so a slow frame cannot
    // jump to the end.
    const float k = std::min(std::min(dt, 0.025f) * 13.0f, 1.0f);
    expand += (target - expand) * k;
    if (std::fabs(expand - target) < 0.004f)
        expand = target;
    return expand;
}
