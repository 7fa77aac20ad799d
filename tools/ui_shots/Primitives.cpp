// The timeline's drawing primitives side by side: waveforms (plain, muted,
// selected, long fades, zoomed below one peak per column) and curve lanes
// (plain, weight-coloured, with a coverage rail). Drawn through their memos,
// so from the third frame on the shot shows replayed drawings.
#include "tools/ui_shots/UiShots.h"

#include "model/Curve.h"
#include "ui/events/CurveLane.h"
#include "ui/timeline/WaveformDraw.h"
#include "ui/widgets/Palette.h"

#include <cmath>

namespace {

const ImU32 kTint = IM_COL32(48, 96, 150, 255);

} // namespace

void ScenarioPrimitives()
{
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("##primitives", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBackground);
    ImDrawList* l = ImGui::GetWindowDrawList();
    // An opaque ground, so the tests know what every translucent layer lies on.
    l->AddRectFilled(ImVec2(0, 0), io.DisplaySize, Col::WithAlpha(Col::Bg, 255));

    static float s_peaks[128];
    static Curve s_curve, s_ramp;
    static float s_coverage[40];
    for (int i = 0; i < 128; i++) s_peaks[i] = 0.35f + 0.5f * std::fabs(std::sin((float)i * 0.37f));
    for (int i = 0; i < kCurvePoints; i++) {
        const float t = (float)i / 255.0f;
        s_curve[(size_t)i] = 0.15f + 0.7f * std::sin(t * 3.14159265f) * (0.75f + 0.25f * std::sin(t * 19.0f));
        s_ramp[(size_t)i] = t;
    }
    // Coverage with an empty middle, so the groove shows there.
    for (int i = 0; i < 40; i++) s_coverage[i] = (i >= 16 && i < 24) ? 0.0f : 0.2f + 0.02f * (float)i;

    struct Wave {
        const char* name;
        bool muted, selected;
        float fade, visStart, visEnd;
    };
    const Wave waves[] = {
        {"wf-plain", false, false, 0, 0, 1},          {"wf-muted", true, false, 0, 0, 1},
        {"wf-selected", false, true, 0, 0, 1},        {"wf-fades", false, false, 0.45f, 0, 1},
        {"wf-zoomed", false, false, 0, 0.40f, 0.42f},
    };
    const ImVec2 size(230, 64);
    for (int i = 0; i < 5; i++) {
        const Wave& w = waves[i];
        const ImVec2 pos(20 + 250.0f * (float)i, 60);
        l->AddText(ImVec2(pos.x, pos.y - 20), Col::TextMid, w.name + 3);
        DrawWaveform(l, pos, size, kTint, s_peaks, 128, w.fade, w.fade, w.muted, w.visStart, w.visEnd, w.selected,
                     1.0f, 0);
        Mark(w.name, pos, ImVec2(pos.x + size.x, pos.y + size.y));
    }

    struct LaneLook {
        const char* name;
        bool weightColoured, rail;
        const Curve* curve;
    };
    const LaneLook lanes[] = {
        {"lane-plain", false, false, &s_curve},
        {"lane-weight", true, false, &s_ramp},
        {"lane-rail", false, true, &s_curve},
    };
    for (int i = 0; i < 3; i++) {
        const LaneLook& lane = lanes[i];
        const float top = 200 + 100.0f * (float)i, height = 60, x0 = 80, x1 = 880;
        l->AddText(ImVec2(x0, top - 20), Col::TextMid, lane.name + 5);
        l->AddRectFilled(ImVec2(x0, top), ImVec2(x1, top + height), Col::WithAlpha(Col::Lane, 255));
        DrawCurveLane(l, *lane.curve, x0 + 20, x1 - 20, top, height, x0, x1, Col::Accent, i == 0, 1.0f, 0.0f,
                      lane.weightColoured, 1.0f, lane.rail ? s_coverage : nullptr, lane.rail ? 40 : 0, 20.0f);
        Mark(lane.name, ImVec2(x0, top), ImVec2(x1, top + height));
        if (lane.rail) Mark("rail", ImVec2(23, top), ImVec2(39, top + height));
    }
    ImGui::End();
}
