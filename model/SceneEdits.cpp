/*
 * Edits the scene list while keeping the scene indices stored in events valid. Inserting and
 * splitting end in one stable sort that renumbers the links; deletion shifts them itself, because
 * the remaining order does not change. Making a scene, splitting at the playhead and deleting
 * check their input first, then record the undo step, then edit, so a refused call leaves no step
 * behind. The sort does not touch the selection or name field indices in ui.
 */
#include "model/SceneEdits.h"

#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/FloatOrder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

std::vector<int> SortScenesByTime(Engine& engine)
{
    const int n = (int)engine.scenes.size();
    std::vector<int> order((size_t)n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return Num::LessNanLast(engine.scenes[(size_t)a].inTime, engine.scenes[(size_t)b].inTime);
    });
    std::vector<int> newPlace((size_t)n);
    bool moved = false;
    for (int k = 0; k < n; k++) {
        // newPlace is the inverse of order: start times 5, 1, 3 give order 1, 2, 0 and newPlace 2,
        // 0, 1, so a link to scene 0 becomes 2.
        newPlace[(size_t)order[(size_t)k]] = k;
        moved = moved || order[(size_t)k] != k;
    }
    if (!moved)
        return newPlace;
    std::vector<Scene> sorted;
    sorted.reserve((size_t)n);
    for (int k = 0; k < n; k++)
        sorted.push_back(engine.scenes[(size_t)order[(size_t)k]]);
    engine.scenes = std::move(sorted);
    for (size_t i = 0; i < engine.events.size(); i++) {
        const int link = engine.events.View()[i].sceneLink;
        if (link >= 0 && link < n && newPlace[(size_t)link] != link)
            engine.events[i].sceneLink = newPlace[(size_t)link];
    }
    return newPlace;
}

int InsertSceneSorted(Engine& engine, const Scene& scene)
{
    engine.scenes.push_back(scene);
    // The appended scene had the highest old index, so the last entry is its new place; the stable
    // sort puts it after scenes with an equal start.
    return SortScenesByTime(engine).back();
}

int SplitScene(Engine& engine, int s, float t, const char* newName)
{
    if (s < 0 || s >= (int)engine.scenes.size())
        return -1;
    // Copied before outTime changes, so the second half keeps the old end. t is not checked
    // against the scene's range here.
    Scene cut = engine.scenes[(size_t)s];
    CopyText(cut.name, newName ? newName : "");
    cut.inTime = t;
    engine.scenes[(size_t)s].outTime = t;
    return InsertSceneSorted(engine, cut);
}

void OpenSceneNameField(int s, bool isNew)
{
    if (s < 0 || s >= (int)eng.scenes.size())
        return;
    ui.sceneRenameIndex = s;
    CopyText(ui.sceneRenameText, eng.scenes[(size_t)s].name);
    ui.sceneRenameFocus = true;
    ui.sceneRenameIsNew = isNew;
}

int MakeSceneFromWorkArea()
{
    const float in = ui.workAreaIn, out = ui.workAreaOut;
    // The negated form also refuses a NaN edge.
    if (!(in >= 0.0f && out >= 0.0f && in < out))
        return -1;
    PushUndo("Make Scene");
    Scene sc;
    snprintf(sc.name, sizeof(sc.name), "Scene %d", (int)eng.scenes.size() + 1);
    sc.inTime = in;
    sc.outTime = out;
    CopyText(sc.keywords, ui.newEventKeywords); // the field keeps 127 characters
    InsertSceneSorted(eng, sc);
    int made = -1;
    // The last match is the new scene even when an older one covers the same span, since the sort
    // places it after its equals.
    for (int s = 0; s < (int)eng.scenes.size(); s++)
        if (eng.scenes[(size_t)s].inTime == in && eng.scenes[(size_t)s].outTime == out)
            made = s;
    ui.activeScene = made;
    ui.workAreaIn = ui.workAreaOut = -1.0f;
    OpenSceneNameField(made, true);
    ui.projectModified = true;
    return made;
}

float SceneSplitMargin(float fps) { return fps > 0.0f ? 2.0f / fps : 0.08f; }

int SplitSceneAtPlayhead(int s)
{
    if (s < 0 || s >= (int)eng.scenes.size())
        return -1;
    const Scene& sc = eng.scenes[(size_t)s];
    const float m = SceneSplitMargin(eng.fps);
    // At 25 fps a scene from 10 to 12 s accepts a playhead between 10.08 and 11.92. The rounding
    // below moves the cut by half a frame at most, so it stays inside.
    if (!(ui.playhead > sc.inTime + m && ui.playhead < sc.outTime - m))
        return -1;
    PushUndo("Split Scene");
    const float rate = eng.fps > 0.0f ? eng.fps : 25.0f;
    const float t = std::round(ui.playhead * rate) / rate;
    // The old name, cut to 63 characters, then " (B)"; the field keeps 63.
    const std::string name = std::string(sc.name, strnlen(sc.name, 63)) + " (B)";
    // The first half keeps its index only when nothing sorts between; find it
    // again by its start after the insert.
    const float firstIn = sc.inTime;
    const int made = SplitScene(eng, s, t, name.c_str());
    for (int k = 0; k < (int)eng.scenes.size(); k++)
        if (k != made && eng.scenes[(size_t)k].inTime == firstIn && eng.scenes[(size_t)k].outTime == t) {
            ui.activeScene = k;
            break;
        }
    ui.projectModified = true;
    return made;
}

bool DeleteSceneWithBackgrounds(int s)
{
    if (s < 0 || s >= (int)eng.scenes.size())
        return false;
    PushUndo("Delete Scene");
    std::vector<int> backgrounds;
    for (int i = (int)eng.events.size() - 1; i >= 0; i--) {
        const SyncEvent& ev = eng.events.View()[(size_t)i];
        if (ev.sceneLink == s && ev.sceneFill)
            backgrounds.push_back(i);
    }
    if (!backgrounds.empty()) {
        // The collected event indices hold only until this deletion, and the scene links must
        // still carry their old numbers when they are collected.
        DeleteEventsAndSync(backgrounds);
        ReseatMixerPlayhead(ui.playhead);
    }
    // Deleting scene 2 turns link 2 into -1 and link 3 into 2, while link 1 stays.
    for (size_t i = 0; i < eng.events.size(); i++) {
        const int link = eng.events.View()[i].sceneLink;
        if (link == s)
            eng.events[i].sceneLink = -1;
        else if (link > s)
            eng.events[i].sceneLink = link - 1;
    }
    eng.scenes.erase(eng.scenes.begin() + s);
    ui.activeScene = -1;
    ui.workAreaIn = ui.workAreaOut = -1.0f;
    ui.sceneZoomSavedView[0] = ui.sceneZoomSavedView[1] = -1.0f;
    if (ui.sceneRenameIndex == s)
        ui.sceneRenameIndex = -1;
    else if (ui.sceneRenameIndex > s)
        ui.sceneRenameIndex--;
    ui.projectModified = true;
    return true;
}
