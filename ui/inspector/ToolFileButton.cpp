/*
 * Places one square button at the right edge of the content and carries out the edit that the
 * event's shape calls for. A click on a Clip or Bed goes through a dialog function that checks,
 * asks for a path, checks again, records an undo step and only then edits. For other shapes the
 * button edits a local copy of the library filter, which is written back and then spread over the
 * selection. Edits write through eng.events and read through Commands::Events(), and end by
 * marking the project modified.
 */
#include "ui/inspector/ToolFileButton.h"

#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "audio/cache/CacheSync.h"
#include "ui/panels/LibraryFilterButton.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/TextFit.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

ImVec2 g_toolFileButtonMin;

namespace {

// An index that names no event gives false, so callers need no bounds check of their own.
bool ToolFileShapeIs(int ei, ShapeType shape)
{
    return Commands::ValidEvent(ei) && Commands::Events()[(size_t)ei].shape == shape;
}

} // namespace

void ReplaceClipAudioFile(int ei, const std::string& path)
{
    if (!ToolFileShapeIs(ei, ShapeType::Clip))
        return;
    {
        SyncEvent& ev = eng.events[(size_t)ei];
        std::snprintf(ev.pinnedFile, sizeof(ev.pinnedFile), "%s", path.c_str());
        ev.pinnedFileId = GetFileResolver().Acquire(path).id;
        ev.pinned = true;
    }
    // Starts as the old length, which stands if the rebuild below gives no result.
    float duration = Commands::Events()[(size_t)ei].duration;
    {
        // The event's old results go first, so a match in the later search can only have been
        // added since. The lock covers the erase alone and is released before UpdateClipResult
        // runs.
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        eng.results.erase(std::remove_if(eng.results.begin(), eng.results.end(),
                                         [ei](const ResultBlock& r) { return r.eventIdx == ei; }),
                          eng.results.end());
    }
    eng.UpdateClipResult(ei);
    CacheClipWaveform(Commands::Events()[(size_t)ei].pinnedFile);
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        for (const ResultBlock& r : eng.results.View())
            if (r.eventIdx == ei) {
                duration = r.duration;
                break;
            }
    }
    eng.events[(size_t)ei].duration = duration;
    // The new duration is already stored here, so the cache and playback steps work from the
    // event's final length.
    IncrementalCacheEvent(ei);
    ValidateAndRepairCache();
    ReseatMixerPlayhead(ui.playhead);
    ui.projectModified = true;
}

bool ReplaceClipFromDialog(int ei)
{
    if (!ToolFileShapeIs(ei, ShapeType::Clip) || EditBlockedByWorker() || !ui.openFileDialog)
        return false;
    const std::string path = ui.openFileDialog("Replace Audio File", "wav");
    // Tested again because the index may name another event, or none, by the time the dialog
    // returns.
    if (path.empty() || !ToolFileShapeIs(ei, ShapeType::Clip))
        return false;
    // Comes after the last early return, so a cancelled dialog leaves no empty undo step, and
    // before the edit, so the step holds the old file.
    PushUndo();
    ReplaceClipAudioFile(ei, path);
    return true;
}

bool AddBedLayerFromDialog(int ei)
{
    if (!ToolFileShapeIs(ei, ShapeType::Bed) || EditBlockedByWorker() || !ui.openFileDialog)
        return false;
    const std::string path = ui.openFileDialog("Add Bed Layer", "wav");
    if (path.empty() || !ToolFileShapeIs(ei, ShapeType::Bed))
        return false;
    PushUndo();
    eng.AddBedFiles(ei, {path}, &sfxLib.libraries);
    RemapMixerResultIndices();
    SyncBedBlocks(ei);
    ui.projectModified = true;
    return true;
}

void CopyLibFilterToSelection(int primary)
{
    if (!Commands::ValidEvent(primary))
        return;
    // A local copy, since the loop writes into the same event list the filter is read from. Its
    // size comes from the field, which lets the memcpy below copy the whole array.
    char filter[sizeof(SyncEvent::libFilter)];
    std::snprintf(filter, sizeof(filter), "%s", Commands::Events()[(size_t)primary].libFilter);
    for (int32_t i : ui.selectedEvents) {
        // With events 2, 5 and 7 selected, 5 the primary and 7 a Clip, only event 2 is written.
        if (i == primary || !Commands::ValidEvent(i) || Commands::Events()[(size_t)i].shape == ShapeType::Clip)
            continue;
        std::memcpy(eng.events[(size_t)i].libFilter, filter, sizeof(filter));
    }
    ui.projectModified = true;
}

void DrawToolFileButton(int ei, const InspectorMetrics& m, float y)
{
    if (!Commands::ValidEvent(ei))
        return;
    const ShapeType shape = Commands::Events()[(size_t)ei].shape;
    const ImVec2 saved = ImGui::GetCursorPos();
    // With pad 8, content width 300 and bs 24 the button starts at x = 284 and ends flush with the
    // content at 308.
    ImGui::SetCursorPos(ImVec2(m.pad + m.contentWidth - m.bs, y));
    g_toolFileButtonMin = ImGui::GetCursorScreenPos();
    if (shape == ShapeType::Clip || shape == ShapeType::Bed) {
        const bool clip = shape == ShapeType::Clip;
        const std::string label = Utf8(clip ? 0xF141 : 0xF65E) + (clip ? "##clipreplace" : "##bedaddcol");
        bool clicked;
        {
            InspBtnStyle style;
            clicked = Kit::Button(label.c_str(), ImVec2(m.bs, m.bs));
        }
        if (ImGui::IsItemHovered())
            ThemedTooltip("%s", clip ? "Replace file" : "Add file");
        if (clicked) {
            if (clip)
                ReplaceClipFromDialog(ei);
            else
                AddBedLayerFromDialog(ei);
        }
    } else {
        // The widget edits this copy, so merely drawing the button leaves the event untouched; the
        // event is written only when the widget returns true.
        char filter[sizeof(SyncEvent::libFilter)];
        std::snprintf(filter, sizeof(filter), "%s", Commands::Events()[(size_t)ei].libFilter);
        if (LibraryFilterButton("##libfilterpanel", filter, sizeof(filter), sfxLib.libraries, m.bs, 8000)) {
            std::memcpy(eng.events[(size_t)ei].libFilter, filter, sizeof(filter));
            CopyLibFilterToSelection(ei);
        }
    }
    // Puts the cursor back so the caller's layout goes on from where it was.
    ImGui::SetCursorPos(saved);
}
