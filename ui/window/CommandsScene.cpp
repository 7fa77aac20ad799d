// The work area and scene commands: In and Out, clearing, Save Scene, Enter
// (cut or new scene), the boundary jumps and the scene name field.
#include "ui/window/Commands.h"

#include "model/Engine.h"
#include "model/SceneEdits.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/FloatOrder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Commands {

namespace {

// Edits the work area, makes scenes from it or cuts them at the playhead, and moves between scene
// boundaries. The work area and the active scene live in ui, where -1 means unset. Setting either
// point drops the scene selection, because a selected scene keeps SaveScene and EnterScene from
// using the work area.
bool WorkAreaValid() { return ui.workAreaIn >= 0.0f && ui.workAreaIn < ui.workAreaOut; }

bool SceneSelected() { return ui.activeScene >= 0 && ui.activeScene < (int)eng.scenes.size(); }

Scene WorkAreaScene()
{
    Scene sc;
    // Numbered one past the current count, so with three scenes the name is "Scene 4". EnterScene
    // renumbers the default names after inserting.
    snprintf(sc.name, sizeof(sc.name), "Scene %d", (int)eng.scenes.size() + 1);
    sc.inTime = ui.workAreaIn;
    sc.outTime = ui.workAreaOut;
    CopyText(sc.keywords, ui.newEventKeywords); // the field keeps 127 characters
    return sc;
}

void ClearWorkAreaFields()
{
    ui.workAreaIn = -1.0f;
    ui.workAreaOut = -1.0f;
}

float ClampedViewStart(float t)
{
    const float length = TimelineLength();
    return std::clamp(t, 0.0f, std::max(0.0f, length - ui.viewSpan));
}

} // namespace

// Pressing again at the same spot clears the point. An In at or past Out drops Out: with Out at 8
// and the playhead at 9, In becomes 9 and Out is unset.
void SetInPoint()
{
    if (ui.workAreaIn >= 0.0f && std::fabs(ui.workAreaIn - ui.playhead) < 0.0001f) {
        ui.workAreaIn = -1.0f;
    } else {
        ui.workAreaIn = ui.playhead;
        if (ui.workAreaOut >= 0.0f && ui.playhead >= ui.workAreaOut)
            ui.workAreaOut = -1.0f;
    }
    ui.activeScene = -1;
}

void SetOutPoint()
{
    if (ui.workAreaOut >= 0.0f && std::fabs(ui.workAreaOut - ui.playhead) < 0.0001f) {
        ui.workAreaOut = -1.0f;
    } else {
        ui.workAreaOut = ui.playhead;
        if (ui.workAreaIn >= 0.0f && ui.playhead <= ui.workAreaIn)
            ui.workAreaIn = -1.0f;
    }
    ui.activeScene = -1;
}

void ClearWorkArea()
{
    if (!WorkAreaValid())
        return;
    ClearWorkAreaFields();
    ui.activeScene = -1;
}

// Without a valid work area this arms or disarms drawing a scene instead.
void SaveScene()
{
    if (!WorkAreaValid()) {
        ui.sceneDrawArmed = !ui.sceneDrawArmed;
        return;
    }
    if (SceneSelected())
        return;
    MakeSceneFromWorkArea();
}

void EnterScene()
{
    const float frame = FrameSeconds();
    bool useWorkArea = WorkAreaValid() && !SceneSelected() && ui.workAreaOut - ui.workAreaIn >= frame;
    // A work area matching an existing scene within 0.01 s would only duplicate it, so the command
    // falls back to a cut.
    if (useWorkArea)
        for (const Scene& sc : eng.scenes)
            if (std::fabs(sc.inTime - ui.workAreaIn) < 0.01f && std::fabs(sc.outTime - ui.workAreaOut) < 0.01f)
                useWorkArea = false;
    // Read before the edit, since inserting or cutting changes the list the index is checked
    // against.
    const bool hadScene = SceneSelected();
    if (useWorkArea) {
        PushUndo();
        const Scene sc = WorkAreaScene();
        InsertSceneSorted(eng, sc);
        eng.RenumberDefaultScenes();
    } else {
        // The cut lands on the nearest frame.
        const double f = frame;
        // At 25 fps a frame is 0.04 s, so a playhead at 1.03 gives 25.75 frames, rounds to 26 and
        // cuts at 1.04.
        const float t = (float)(std::round((double)ui.playhead / f) * f);
        // The negated test also refuses NaN. The cut needs a whole frame before the timeline's end
        // and, below, a frame's distance from existing boundaries.
        bool refused = !(t >= 0.0f) || t > TimelineLength() - frame;
        for (const Scene& sc : eng.scenes)
            if (std::fabs(sc.inTime - t) < frame || std::fabs(sc.outTime - t) < frame)
                refused = true;
        if (refused) {
            Say("Already a scene cut here", 3.0f);
        } else {
            PushUndo();
            eng.CutSceneAt(t, frame);
        }
    }
    if (useWorkArea || hadScene)
        ClearWorkAreaFields();
    ui.activeScene = -1;
}

void JumpBoundary(int direction)
{
    if (eng.scenes.empty() || ui.playing)
        return;
    // Half a frame of tolerance, 0.02 s at 25 fps, keeps the jump from finding the boundary the
    // playhead already stands on.
    const float h = eng.fps > 0.0f ? 0.5f / eng.fps : 0.02f;
    bool found = false;
    float target = 0.0f;
    for (const Scene& sc : eng.scenes)
        for (float b : {sc.inTime, sc.outTime}) {
            if (!std::isfinite(b))
                continue;
            if (direction < 0 ? b < ui.playhead - h && (!found || b > target)
                              : b > ui.playhead + h && (!found || b < target)) {
                target = b;
                found = true;
            }
        }
    if (!found)
        return;
    ui.playhead = std::clamp(target, 0.0f, TimelineLength());
    FollowPlayhead();
    if (ui.playhead < ui.viewStart || ui.playhead > ui.viewStart + ui.viewSpan)
        ui.viewStart = ClampedViewStart(ui.playhead - 0.5f * ui.viewSpan);
}

void RenameScene()
{
    const int s = TargetScene();
    if (s < 0) {
        Say("Select a scene, or put the playhead in one, to rename it", 3.0f);
        return;
    }
    ui.activeScene = s;
    const Scene& sc = eng.scenes[(size_t)s];
    // The view moves only when the scene lies wholly outside it, and then puts the In point a
    // tenth of the span from the left edge.
    if (sc.outTime < ui.viewStart || sc.inTime > ui.viewStart + ui.viewSpan)
        ui.viewStart = ClampedViewStart(sc.inTime - 0.1f * ui.viewSpan);
    OpenSceneNameField(s, false);
}

} // namespace Commands
