#include "ui/inspector/ScatterPreview.h"

#include <algorithm>

ScatterPreview g_scPreview;

void ScatterPreviewTick(const SyncEvent& event, int eventIndex)
{
    (void)event;
    ScatterPreview& p = g_scPreview;
    const int frame = ImGui::GetCurrentContext() ? ImGui::GetFrameCount() : 0;
    if (frame == p.lastFrame && eventIndex == p.eventIndex)
        return;
    p.lastFrame = frame;
    if (eventIndex != p.eventIndex) {
        // Another event's field means nothing here.
        p.current = ScatterRun();
        p.fading.clear();
        p.particles.clear();
        p.noSimulation = true;
        p.eventIndex = eventIndex;
    }
    p.ticks++;
}

void DrawScatterPreviewRun(const ScatterRun& run, ImDrawList* drawList, ImVec2 centre, float ri, float ox, float oy,
                           ImU32 colour)
{
    if (!drawList)
        return;
    for (const ImVec2& q : run.points) {
        const float x = std::clamp(ox + q.x, -1.0f, 1.0f), y = std::clamp(oy + q.y, -1.0f, 1.0f);
        drawList->AddCircleFilled(ImVec2(centre.x + x * ri, centre.y - y * ri), 1.5f, colour, 8);
    }
}
