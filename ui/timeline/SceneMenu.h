#pragma once
// The scene menu "##sceneCtx" (new scene from the work area, split, rename,
// background, delete) and the inline name field over the scene being
// renamed. UI thread only.
#include "ui/timeline/TimelineView.h"

struct TimelineFrame;

// Where the name field of a scene sits: its left x (the field starts 2 px
// right of it) and width, slid left to stay inside the track; abandon when
// the scene is off the track or the field would be 20 px or narrower.
struct SceneRenameBox {
    float x0 = 0.0f;
    float width = 0.0f;
    bool abandon = false;
};
SceneRenameBox SceneRenameFieldBox(const TimelineView& v, float inTime, float outTime);

// The name field while ui.sceneRenameIndex names a scene; commits on Enter or
// when the field is neither active nor waiting for focus.
void DrawSceneRenameField(TimelineFrame& f);
// The popup "##sceneCtx" while it is open.
void DrawSceneMenu(TimelineFrame& f);
