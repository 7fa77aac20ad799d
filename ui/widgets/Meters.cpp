/*
 * Turns linear channel levels into side-by-side or stacked bars, and draws fader caps.
 * LayoutMeters places the bars and MeterLength scales them; DrawMeterBars combines the two over a
 * well, and DrawOutMeterCluster feeds it from the shared OutMeters state once that is updated for
 * the frame. Everything goes straight into the given draw list, so call order is stacking order.
 */
#include "ui/widgets/Meters.h"

#include "audio/output/OutMeters.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/TextFit.h"
#include "ui/widgets/Theme.h"

#include <algorithm>
#include <cmath>

const char* const kMeterChannelNames[kMaxMeterChannels] = {"L",   "R",   "C",   "LFE", "Ls",  "Rs",
                                                           "Lrs", "Rrs", "Ltf", "Rtf", "Ltr", "Rtr"};

namespace {

// Index of the LFE in kMeterChannelNames; DrawMeterBars draws this channel fainter than the
// others.
constexpr int kLfe = 3;

// Display order and groups of the first eight channels, by channel count.
const int kOrder[9][8] = {
    {}, {0}, {0, 1}, {0, 2, 1}, {0, 2, 1, 3}, {0, 2, 1, 4, 3}, {0, 2, 1, 4, 5, 3}, {0, 2, 1, 4, 5, 6, 3},
    {0, 2, 1, 4, 5, 6, 7, 3},
};
// Indexed by display position, not by channel; a change between neighbours earns the wider gap in
// LayoutMeters. Six channels have order 0,2,1,4,5,3 and groups 0,0,0,1,1,2, so L C R, Ls Rs and
// LFE stand apart.
const int kGroup[9][8] = {
    {}, {0}, {0, 0}, {0, 0, 0}, {0, 0, 0, 2}, {0, 0, 0, 1, 2}, {0, 0, 0, 1, 1, 2}, {0, 0, 0, 1, 1, 1, 2},
    {0, 0, 0, 1, 1, 1, 1, 2},
};

} // namespace

MeterLayout LayoutMeters(int n, float extent)
{
    MeterLayout m;
    m.n = std::clamp(n, 0, kMaxMeterChannels);
    if (m.n == 0) return m;
    int base = std::min(m.n, 8);
    for (int i = 0; i < base; i++) {
        m.order[i] = kOrder[base][i];
        m.group[i] = kGroup[base][i];
    }
    // The tables end at eight channels; from the ninth on, channels keep their own order and share
    // group 3.
    for (int i = 8; i < m.n; i++) {
        m.order[i] = i;
        m.group[i] = 3;
    }
    int changes = 0;
    for (int i = 1; i < m.n; i++)
        changes += m.group[i] != m.group[i - 1];
    float gap = m.n >= 3 ? 1.0f : 2.0f;
    // Six channels over 60: two group changes and three plain gaps of 1 give a spacing of 9, and
    // each bar is (60 - 9) / 6 = 8.5 thick.
    float spacing = 3.0f * (float)changes + (float)(m.n - 1 - changes) * gap;
    m.thickness = std::max(1.0f, (extent - spacing) / (float)m.n);
    float total = m.thickness * (float)m.n + spacing;
    // Zero while the bars fill the extent. When the minimum thickness of 1 applies, it goes
    // negative and the cluster sticks out equally at both ends.
    float at = (extent - total) * 0.5f;
    for (int i = 0; i < m.n; i++) {
        if (i > 0) at += m.group[i] != m.group[i - 1] ? 3.0f : gap;
        m.offset[i] = at;
        at += m.thickness;
    }
    return m;
}

float MeterLength(float level, float extent)
{
    // The negated comparison also sends NaN to 0, and zero or negative levels never reach log10.
    if (!(level >= 0.004f)) return 0.0f;
    // A level of 1 is 0 dB and fills the extent; 0.5 is about -6 dB and gives 42 / 48 = 0.875 of
    // it. Louder levels are clamped to the full extent.
    float v = (20.0f * std::log10(level) + 48.0f) / 48.0f;
    return std::clamp(v, 0.0f, 1.0f) * extent;
}

void DrawMeterWell(ImDrawList* list, ImVec2 min, ImVec2 max, float pad)
{
    min = ImVec2(min.x - pad, min.y - pad);
    max = ImVec2(max.x + pad, max.y + pad);
    list->AddRectFilled(min, max, IM_COL32(0, 0, 0, 70), 3);
    // Both edge lines are inset by 2 to clear the rounded corners; a well too narrow for that goes
    // without them.
    if (max.x - 2 > min.x + 2) {
        list->AddRectFilled(ImVec2(min.x + 2, min.y), ImVec2(max.x - 2, min.y + 1), IM_COL32(0, 0, 0, 140));
        list->AddRectFilled(ImVec2(min.x + 2, max.y - 1), ImVec2(max.x - 2, max.y), IM_COL32(255, 255, 255, 22));
    }
    list->AddRect(ImVec2(min.x + 0.5f, min.y + 0.5f), ImVec2(max.x - 0.5f, max.y - 0.5f), IM_COL32(0, 0, 0, 90), 3, 0,
                  1.0f);
}

// levels and peaks are read by channel number, not display position, so each needs an entry for
// every channel up to the clamped count. A count of zero still draws the well and the ceiling
// line.
void DrawMeterBars(ImDrawList* list, ImVec2 min, ImVec2 max, bool vertical, int n, const float* levels,
                   const float* peaks, float over)
{
    DrawMeterWell(list, min, max, 2);
    float across = vertical ? max.x - min.x : max.y - min.y;
    float along = vertical ? max.y - min.y : max.x - min.x;
    MeterLayout m = LayoutMeters(n, across);
    // The bar i spans [a0, a1] across and [0, len] along from its start.
    auto rect = [&](float a0, float a1, float l0, float l1, ImVec2* p0, ImVec2* p1) {
        if (vertical) {
            *p0 = ImVec2(min.x + a0, max.y - l1);
            *p1 = ImVec2(min.x + a1, max.y - l0);
        } else {
            *p0 = ImVec2(min.x + l0, min.y + a0);
            *p1 = ImVec2(min.x + l1, min.y + a1);
        }
    };
    for (int i = 0; i < m.n; i++) {
        int ch = m.order[i];
        bool dim = ch == kLfe && m.n >= 3;
        float a0 = m.offset[i], a1 = a0 + m.thickness;
        ImVec2 p0, p1;
        // A colour with zero alpha means the part is not drawn; the ceiling line and the cap's
        // face, lower faces and mark follow the same rule.
        if (Col::Lane >> 24) {
            rect(a0, a1, 0, along, &p0, &p1);
            list->AddRectFilled(p0, p1, Col::Lane, 1);
        }
        float len = MeterLength(levels[ch], along);
        if (len > 0.5f) {
            rect(a0, a1, 0, len, &p0, &p1);
            list->AddRectFilled(p0, p1, Col::WithAlpha(Col::MeterLevel, dim ? 130 : 220), 1);
        }
        float peak = MeterLength(peaks[ch], along);
        // The held peak is a tick one unit long ending at the peak's length; this test keeps its
        // near end from falling before the start of the bar.
        if (peak > 1.0f) {
            rect(a0, a1, peak - 1.0f, peak, &p0, &p1);
            list->AddRectFilled(p0, p1, Col::WithAlpha(Col::MeterPeak, dim ? 140 : 235));
        }
    }

    int hoveredBar = -1;
    ImVec2 mouse = ImGui::GetIO().MousePos;
    // The rectangle test alone would also pass when another window covers the meters;
    // IsWindowHovered rules that out.
    if (mouse.x >= min.x && mouse.x <= max.x && mouse.y >= min.y && mouse.y <= max.y && ImGui::IsWindowHovered()) {
        float at = vertical ? mouse.x - min.x : mouse.y - min.y;
        // Half a unit of slack on each side closes a gap of 1 between bars. On a shared edge the
        // later bar wins, since the loop runs on.
        for (int i = 0; i < m.n; i++)
            if (at >= m.offset[i] - 0.5f && at <= m.offset[i] + m.thickness + 0.5f)
                hoveredBar = i;
    }

    // The line marks the loud end of the bars, the top when vertical and the right when
    // horizontal, and changes colour once over passes 0.03.
    ImU32 ceiling = over > 0.03f ? Col::MeterWarn : Col::MeterCeiling;
    if (ceiling >> 24) {
        if (vertical)
            list->AddLine(ImVec2(min.x - 1.5f, min.y + 0.5f), ImVec2(max.x + 2.5f, min.y + 0.5f), ceiling, 1.0f);
        else
            list->AddLine(ImVec2(max.x + 0.5f, min.y - 1.5f), ImVec2(max.x + 0.5f, max.y + 2.5f), ceiling, 1.0f);
    }
    if (hoveredBar >= 0 && m.n >= 3)
        ThemedTooltip("%s", kMeterChannelNames[m.order[hoveredBar]]);
}

void DrawOutMeterCluster(ImDrawList* list, ImVec2 min, ImVec2 max, bool vertical)
{
    // Must come before the state is read, or the bars would lag behind this frame.
    OutMeters::Update(ImGui::GetFrameCount(), ImGui::GetIO().DeltaTime);
    const OutMeters::State& s = OutMeters::st;
    DrawMeterBars(list, min, max, vertical, s.meterCount, s.meterLevel, s.meterHeld, s.meterLimiterSmoothed);
}

void DrawFaderCap(ImDrawList* list, ImVec2 centre, float width, float height, bool vertical, bool hovered, bool held,
                  bool disabled, int theme, bool grip)
{
    bool dark = theme < 0 ? IsDarkColour(Col::Bg) : theme == 1;
    const ImU32* t = dark ? Col::CapOnDark : Col::CapOnLight;
    // Width and height describe the vertical cap and swap for a horizontal one: 30 by 14 becomes
    // 14 wide and 30 high.
    float w = vertical ? width : height, h = vertical ? height : width;
    ImVec2 min(centre.x - w * 0.5f, centre.y - h * 0.5f), max(centre.x + w * 0.5f, centre.y + h * 0.5f);
    int shadow = held ? (dark ? 120 : 60) : (dark ? 90 : 40);
    float drop = held ? 3.0f : 2.0f;
    list->AddRectFilled(ImVec2(min.x, min.y + drop), ImVec2(max.x, max.y + drop), IM_COL32(0, 0, 0, shadow), 4);
    // The shadow is already down, so lifting the cap by 1 widens its distance from the shadow to
    // 4, against 2 at rest. The centre moves too, which keeps the lower faces and the mark aligned
    // with the cap.
    if (held) {
        min.y -= 1;
        max.y -= 1;
        centre.y -= 1;
    }
    bool lit = hovered || held;
    ImU32 face = t[held ? Col::CapFaceHeld : (hovered ? Col::CapFaceHover : Col::CapFace)];
    if (face >> 24) list->AddRectFilled(min, max, face, 3);
    ImU32 lower = t[held ? Col::CapLowerHeld : (hovered ? Col::CapLowerHover : Col::CapLower)];
    if (lower >> 24) {
        // The two inset faces leave a band of 4 around the centre line, in which the 2-thick grip
        // mark sits.
        if (vertical) {
            list->AddRectFilled(ImVec2(min.x + 2, min.y + 2), ImVec2(max.x - 2, centre.y - 2), lower, 2);
            list->AddRectFilled(ImVec2(min.x + 2, centre.y + 2), ImVec2(max.x - 2, max.y - 2), lower, 2);
        } else {
            list->AddRectFilled(ImVec2(min.x + 2, min.y + 2), ImVec2(centre.x - 2, max.y - 2), lower, 2);
            list->AddRectFilled(ImVec2(centre.x + 2, min.y + 2), ImVec2(max.x - 2, max.y - 2), lower, 2);
        }
    }
    ImU32 highlight = IM_COL32(255, 255, 255, dark ? (lit ? 70 : 45) : 200);
    if (vertical)
        list->AddLine(ImVec2(min.x + 3.5f, min.y + 1.5f), ImVec2(max.x - 2.5f, min.y + 1.5f), highlight, 1.0f);
    else
        list->AddLine(ImVec2(min.x + 1.5f, min.y + 3.5f), ImVec2(min.x + 1.5f, max.y - 2.5f), highlight, 1.0f);
    list->AddRect(ImVec2(min.x + 0.5f, min.y + 0.5f), ImVec2(max.x - 0.5f, max.y - 0.5f),
                  t[lit ? Col::CapRimHover : Col::CapRim], 3, 0, 1.0f);
    if (grip) {
        // disabled affects this mark alone, so a cap without grip looks the same either way.
        ImU32 mark = t[disabled ? Col::CapMarkDisabled : (lit ? Col::CapMarkHover : Col::CapMark)];
        if (mark >> 24) {
            if (vertical)
                list->AddRectFilled(ImVec2(min.x - 2, centre.y - 1), ImVec2(max.x + 2, centre.y + 1), mark, 1);
            else
                list->AddRectFilled(ImVec2(centre.x - 1, min.y - 2), ImVec2(centre.x + 1, max.y + 2), mark, 1);
        }
    }
}
