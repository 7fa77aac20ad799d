#include "ui/inspector/ScatterStage.h"

#include "ui/widgets/Palette.h"
#include "ui/widgets/Surfaces.h"

void DrawScatterStage(const SyncEvent& /*event*/, int /*eventIndex*/, ImDrawList* drawList, ImVec2 pos, ImVec2 size,
                      float alpha)
{
    if (!drawList || size.x < 1.0f || size.y < 1.0f)
        return;
    const int a = (int)(255.0f * (alpha < 0.0f ? 0.0f : alpha > 1.0f ? 1.0f : alpha));
    DrawRecess(drawList, SnapPx(pos), SnapPx(ImVec2(pos.x + size.x, pos.y + size.y)), 3.0f,
               Col::WithAlpha(Col::CurveBg, a), false);
}
