// [SECTION] row layout maths
// [SECTION] bus stack and headers
// [SECTION] scroll bar
// [SECTION] empty-state hint
// [SECTION] the area
#include "ui/timeline/TrackArea.h"

#include "audio/cache/AudioMixerState.h"
#include "export/DeliveryPreview.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/widgets/BusColor.h"
#include "ui/timeline/HeatStrip.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TrackBlocks.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/TextFit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// Stacks the buses' rows in the well and draws what surrounds the blocks. DrawTrackArea clears
// this frame record, sizes the well, then either stops at a hint or goes on through row layout,
// wheel, bus stack, headers, blocks and scroll bar. Each later step reads what earlier ones left
// in the record, so the order matters. The layout functions work on their arguments alone, while
// the drawing shares `ui`, `eng` and the delivery plan. Bus toggles and the scroll bar change `ui`
// after the rows are placed, so the rows follow one frame later.
TrackAreaFrame g_trackArea;

// [SECTION] row layout maths

TrackRowLayout LayoutTrackRows(int shownRows, int collapsedCount, float innerHeight, float labelFontSize)
{
    TrackRowLayout l;
    l.shownRows = std::max(shownRows, 0);
    l.collapsedCount = std::max(collapsedCount, 0);
    // The header line is 0.9 of the label size plus 2 px: a size of 13 gives 13.7, and a collapsed
    // bus then takes 15.7.
    l.headerLineH = 0.9f * labelFontSize + 2.0f;
    l.collapsedBusH = l.headerLineH + 2.0f;
    float h = 64.0f;
    // Each row pays 1 px for its gap. With 3 rows, 1 collapsed bus, 200 px and label size 13: (200
    // - 4 - 15.7 - 3) / 3 = 59.1, floored below to 59.
    if (l.shownRows > 0)
        h = std::min(64.0f, (innerHeight - 4.0f - (float)l.collapsedCount * l.collapsedBusH - (float)l.shownRows) /
                                (float)l.shownRows);
    l.rowHeight = std::max(2.0f, std::isnan(h) ? 2.0f : std::floor(h));
    l.busHeaderH = std::max(10.0f, std::ceil(l.headerLineH));
    l.maxScroll = 0.0f;
    // Rows too short for a bus name are raised to it, and the overflow becomes scroll range. 20
    // rows in 200 px at label size 13 would be 8 px each; they become 14, and the range is 15 * 20
    // - 200 = 100.
    if (l.busHeaderH > l.rowHeight && l.shownRows > 0) {
        l.rowHeight = l.busHeaderH;
        l.maxScroll = std::max(0.0f, std::ceil((1.0f + l.busHeaderH) * (float)l.shownRows +
                                               (float)l.collapsedCount * l.collapsedBusH - innerHeight));
    }
    l.rowPitch = l.rowHeight + 1.0f;
    return l;
}

float FocusTrackRows(TrackRowLayout& l, int firstRow, int lastRow, float innerHeight)
{
    // Overwrites the height, pitch and range that LayoutTrackRows set and keeps its header sizes.
    // Rows 3..4 in 200 px give (200 - 4 - 2) / 2 = 97 px, a pitch of 98 and an offset of 294.
    const int n = std::max(1, lastRow - firstRow + 1);
    const float h = std::floor((innerHeight - 4.0f - (float)n) / (float)n);
    l.rowHeight = std::max(2.0f, std::isnan(h) ? 2.0f : h);
    l.rowPitch = l.rowHeight + 1.0f;
    // The focused rows fit exactly, so there is no range left to scroll.
    l.maxScroll = 0.0f;
    return (float)std::max(firstRow, 0) * l.rowPitch;
}

float ScrollTrackRows(float scrollY, float wheel, float rowPitch, float maxScroll)
{
    // A positive wheel moves towards the top: from 40 with wheel -1 and pitch 15 the result is 85.
    // Wheel 0 only clamps, which DrawTrackArea uses after a layout change. NaN is tested first
    // because clamp would let it through.
    const float y = scrollY - 3.0f * wheel * rowPitch;
    if (std::isnan(y))
        return 0.0f;
    return std::clamp(y, 0.0f, std::max(0.0f, maxScroll));
}

float TrackGlideStep(float t, float frameSeconds)
{
    // The cap makes a slow frame advance at most about 0.119, so a glide takes at least 9 frames
    // and stays visible after a stall.
    const float dt = std::isnan(frameSeconds) ? 0.0f : std::clamp(frameSeconds, 0.0f, 1.0f / 30.0f);
    return std::min(1.0f, t + dt / 0.28f);
}

float TrackGlideEase(float t)
{
    t = std::clamp(t, 0.0f, 1.0f);
    // Smoothstep, flat at both ends so the rows start and stop softly: 0.25 gives 2.5 * 0.0625 =
    // 0.156.
    return (3.0f - 2.0f * t) * t * t;
}

// [SECTION] scroll bar

float TrackThumbHeight(float innerHeight, float barHeight, float maxScroll)
{
    // The thumb is to the bar as the visible height is to the whole content. Inner height 200, bar
    // 200 and range 100 give 196 * 200 / 296 = 132.4 px; 24 px is the least, so it stays easy to
    // grab.
    const float hv = innerHeight - 4.0f;
    const float th = hv * barHeight / (hv + maxScroll);
    return std::max(24.0f, std::isnan(th) ? 24.0f : th);
}

float TrackScrollAtPointer(float pointerY, float barTop, float barHeight, float thumb, float maxScroll)
{
    // The inverse of the thumb placement in TrackScrollBar, measured at the thumb's middle. A
    // thumb as long as the bar can give 0 / 0, which counts as the top.
    const float u = (pointerY - barTop - 0.5f * thumb) / (barHeight - thumb);
    if (std::isnan(u))
        return 0.0f;
    return std::clamp(u, 0.0f, 1.0f) * maxScroll;
}

namespace {

// The bar at the well's right edge: drags the rows, then draws its track and thumb.
void TrackScrollBar(ImDrawList* dl, TrackAreaFrame& a)
{
    const float maxScroll = a.rows.maxScroll;
    // Written as a negation so that NaN returns too; the range is a divisor below.
    if (!(maxScroll > 0.0f))
        return;
    const ImVec2 bmin(a.wellMax.x - 16.0f, a.wellMin.y + 2.0f), bmax(a.wellMax.x - 2.0f, a.wellMax.y - 2.0f);
    const float hb = bmax.y - bmin.y;
    if (hb <= 0.0f)
        return;
    const float th = TrackThumbHeight(a.innerMax.y - a.innerMin.y, hb, maxScroll);
    ImGui::SetCursorScreenPos(bmin);
    ImGui::InvisibleButton("##tlvscroll", ImVec2(bmax.x - bmin.x, hb));
    const bool active = ImGui::IsItemActive(), hovered = ImGui::IsItemHovered();
    // A thumb that fills the bar has no travel, and the pointer's position would be divided by
    // almost nothing.
    if (active && hb - th > 0.5f)
        ui.trackScrollY = TrackScrollAtPointer(ImGui::GetIO().MousePos.y, bmin.y, hb, th, maxScroll);
    dl->AddRectFilled(bmin, bmax, Col::WithAlpha(Col::Panel, 220), 4.0f);
    dl->AddRectFilled(bmin, bmax, Col::WithAlpha(Col::PanelLight, 80), 4.0f);
    // Uses the offset the drag has just set, so the thumb keeps under the pointer in this frame.
    const float ty = bmin.y + ui.trackScrollY / maxScroll * (hb - th);
    CapMaterialFrame(dl, ImVec2(bmin.x + 1.0f, ty), ImVec2(bmax.x - 1.0f, ty + th), Col::Border, 4.0f, 5,
                     hovered || active, active);
    a.barShown = true;
    a.barMin = bmin;
    a.barMax = bmax;
    a.thumbTop = ty;
    a.thumbHeight = th;
}

// [SECTION] empty-state hint

void TrackHint(ImDrawList* dl, const TimelineFrame& f, TrackAreaFrame& a)
{
    const float cx = f.view.trackLeft + 0.5f * f.view.trackWidth;
    const float cy = a.innerMin.y + 0.5f * (a.innerMax.y - a.innerMin.y);
    const int kind = TrackHintKind(!eng.events.empty(), !sfxLib.libraries.empty());
    a.hint = kind;
    ImFont* tf = ui.headingFont ? ui.headingFont : ImGui::GetFont();
    ImFont* lf = ui.smallFont ? ui.smallFont : ImGui::GetFont();
    const float ts = ui.headingFont ? tf->FontSize : ImGui::GetFontSize();
    const float ls = ui.smallFont ? lf->FontSize : ImGui::GetFontSize();
    static const char* const kTitles[3] = {"No events yet.", "Nothing to build yet.", "Ready to build."};
    const char* title = kTitles[kind];
    const ImVec2 t1 = tf->CalcTextSizeA(ts, FLT_MAX, 0.0f, title);
    const float h2 = ls;
    // Title, a 4 px gap and the second line are centred as one block, also for the kind whose
    // second line is made of three parts.
    const float top = cy - 0.5f * (t1.y + 4.0f + h2);
    if ((Col::TextMid >> 24) != 0)
        dl->AddText(tf, ts, ImVec2(std::floor(cx - 0.5f * std::ceil(t1.x)), top), Col::TextMid, title);
    const float y2 = top + t1.y + 4.0f;
    if (kind != 1) {
        const char* line = kind == 0 ? "Add events to the timeline, then press Build."
                                     : "Press Build to build the sounds.";
        const float w = std::ceil(lf->CalcTextSizeA(ls, FLT_MAX, 0.0f, line).x);
        if ((Col::TextDim >> 24) != 0)
            dl->AddText(lf, ls, ImVec2(std::floor(cx - 0.5f * w), y2), Col::TextDim, line);
        return;
    }
    // Split in three so that the middle word can be a link with its own rectangle; the spaces
    // around it belong to the outer parts.
    const char* parts[3] = {"Add a folder of your sounds in  ", "Library", "  to build this."};
    float w[3];
    for (int i = 0; i < 3; i++)
        w[i] = lf->CalcTextSizeA(ls, FLT_MAX, 0.0f, parts[i]).x;
    w[0] = std::ceil(w[0]);
    w[2] = std::ceil(w[2]);
    float x = std::floor(cx - 0.5f * (w[0] + w[1] + w[2]));
    if ((Col::TextDim >> 24) != 0)
        dl->AddText(lf, ls, ImVec2(x, y2), Col::TextDim, parts[0]);
    x += w[0];
    a.linkMin = ImVec2(x, y2);
    a.linkMax = ImVec2(x + w[1], y2 + h2);
    ImGui::SetCursorScreenPos(a.linkMin);
    // ImGui does not accept an invisible button with a zero side, hence the 1 px minimum.
    ImGui::InvisibleButton("##liblink", ImVec2(std::max(w[1], 1.0f), std::max(h2, 1.0f)));
    const bool hovered = ImGui::IsItemHovered();
    if (hovered) {
        dl->AddText(lf, ls, a.linkMin, Col::Accent, parts[1]);
        dl->AddRectFilled(ImVec2(x, y2 + h2), ImVec2(x + w[1], y2 + h2 + 1.0f), Col::WithAlpha(Col::AccentBright, 160));
        // Acts on the press; the button's own result, which comes on release, is not used.
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left))
            ui.activeTab = 2;
    } else if ((Col::TextDim >> 24) != 0) {
        dl->AddText(lf, ls, a.linkMin, Col::TextDim, parts[1]);
    }
    if ((Col::TextDim >> 24) != 0)
        dl->AddText(lf, ls, ImVec2(x + w[1], y2), Col::TextDim, parts[2]);
}

// [SECTION] bus stack and headers

// The bus of each display position: an order entry outside the buses
// stands for the bus at that position.
int TrackOrderSlot(const TrackLayout& tl, int k, int n)
{
    // With 4 buses, an entry of 7 at position 2 gives bus 2. The counting loop and the stacking
    // loop must both go through here, or rows would be counted for one bus and drawn for another.
    const int s = tl.busOrder[k];
    return s >= 0 && s < n ? s : k;
}

void TrackBusHeader(ImDrawList* dl, const TimelineFrame& f, const TrackLayout& tl, const TrackBusRow& b,
                    const TrackRowLayout& l, bool preview, ImFont* lf, float ls)
{
    const float labelX = f.labelX, top = b.top, bottom = b.top + b.height;
    const bool collapsed = !b.shown;
    const ImU32 c = b.colour;
    if ((c >> 24) != 0)
        dl->AddRectFilled(ImVec2(labelX + 2.0f, top + 2.0f), ImVec2(labelX + 5.0f, bottom - 2.0f),
                          collapsed ? Col::WithAlpha(c, 70) : c, 1.5f);
    // The stored name may fill its field without an end: read at most that.
    char name[40];
    snprintf(name, sizeof name, "%.*s", (int)sizeof tl.buses[b.slot].name - 1, tl.buses[b.slot].name);
    // Slots count from 0 and names from 1: an unnamed slot 2 reads "Bus 3".
    if (!name[0])
        snprintf(name, sizeof name, "Bus %d", b.slot + 1);
    // The invisible toggle over the visible part of the header.
    const float vis0 = std::max(top, g_trackArea.innerMin.y), vis1 = std::min(bottom, g_trackArea.innerMax.y);
    bool hovered = false;
    // The draw list's clip rectangle trims drawing but not hit tests, so the button is cut to the
    // well by hand. The preview has no toggles, as it shows its buses whatever `busShown` says.
    if (!preview && vis1 - vis0 >= 1.0f) {
        char id[16];
        snprintf(id, sizeof id, "##gtog%d", b.slot);
        ImGui::SetCursorScreenPos(ImVec2(labelX, vis0));
        if (ImGui::InvisibleButton(id, ImVec2(std::max(f.labelWidth, 1.0f), vis1 - vis0)))
            ui.busShown[b.slot] = collapsed;
        hovered = ImGui::IsItemHovered();
        if (hovered)
            ThemedTooltip("%s", name);
    }
    // The text starts 12 px in, so taking off 20 leaves 8 px free at the right.
    const std::string fitted = FitWithEllipsisIn(lf, ls, name, std::max(8.0f, f.labelWidth - 20.0f));
    // Centred in the name line at the bus's top, not in its full height, so the name stays put
    // when the bus collapses.
    const float ty = std::floor(top + 0.5f * (l.headerLineH - ls));
    const ImU32 tc = collapsed ? Col::WithAlpha(Col::TextDim, 160) : hovered ? Col::Text : Col::WithAlpha(Col::Text, 210);
    dl->AddText(lf, ls, ImVec2(labelX + 12.0f, ty), tc, fitted.c_str());
}

} // namespace

int TrackHintKind(bool hasEvents, bool hasLibraryFolder)
{
    // Missing events come first: without them the library's state makes no difference to the hint.
    return !hasEvents ? 0 : !hasLibraryFolder ? 1 : 2;
}

// [SECTION] the area

void DrawTrackArea(ImDrawList* dl, const TimelineFrame& f)
{
    TrackAreaFrame& a = g_trackArea;
    // Starts from an empty record, so the early return below leaves no rows, blocks or bar of the
    // previous frame behind.
    a = TrackAreaFrame();
    const float left = f.view.trackLeft, right = f.view.trackLeft + f.view.trackWidth;
    a.wellMin = ImVec2(left, f.trackAreaTop + 2.0f);
    // Keeps the well at least 1 px tall when the bottom bar comes up to the area's top.
    a.wellMax = ImVec2(right, std::max(f.bottomBarTop - 4.0f, f.trackAreaTop + 3.0f));
    // The surface colour is a global shared with other drawing; it is changed for this one call
    // and put back.
    const ImU32 savedSurface = g_capSurface;
    g_capSurface = Col::TimelineBg;
    DrawRecess(dl, a.wellMin, a.wellMax, 4.0f, CapShade(Col::TimelineBg, 0.8f), true, &a.innerMin, &a.innerMax);
    g_capSurface = savedSurface;
    const float innerH = a.innerMax.y - a.innerMin.y;

    if (!eng.built || f.traceBlocking) {
        DrawRecessOver(dl, a.innerMin, a.innerMax, true);
        if (!eng.built && !f.traceBlocking)
            TrackHint(dl, f, a);
        return;
    }
    a.rowsShown = true;

    // Which layout: the delivery fit's while its preview is shown.
    a.preview = ui.deliveryMonitorOn && g_deliveryPreviewValid && g_deliveryTimelinePlan.layoutUsable;
    const TrackLayout& tl = a.preview ? g_deliveryTimelinePlan.layout : eng.trackLayout;
    // Limits the count to the arrays' size, since it bounds loops that index `buses` and
    // `rowsBefore`.
    const int n = std::clamp(tl.busCount, 0, TrackLayout::kMaxBuses);

    ImFont* lf = ui.smallFont ? ui.smallFont : ImGui::GetFont();
    const float ls = (ui.smallFont ? ui.smallFont->FontSize : ImGui::GetFontSize()) * 0.9f;
    // LayoutTrackRows applies the 0.9 itself, so it is handed the size before that factor.
    const float labelSize = ls / 0.9f;

    int shownRows = 0, collapsed = 0;
    // Shown rows above each bus, indexed by slot and not by position. If slot 2 with 3 rows stands
    // over slot 0 with 2, slot 2 holds 0, slot 0 holds 3, and the total is 5.
    int rowsBefore[TrackLayout::kMaxBuses] = {};
    for (int k = 0; k < n; k++) {
        const int s = TrackOrderSlot(tl, k, n);
        const int rows = tl.buses[s].tracks;
        if (rows <= 0)
            continue;
        if (a.preview || ui.busShown[s]) {
            rowsBefore[s] = shownRows;
            shownRows += rows;
        } else {
            collapsed++;
        }
    }
    a.rows = LayoutTrackRows(shownRows, collapsed, innerH, labelSize);

    // Audio Focus: the rows of the focused events' blocks fill the well.
    if (ui.audioFocusOn && !ui.audioFocusEvents.empty() && !a.preview && f.locked && f.drawnResultCount > 0) {
        // The results may be read here because `locked` was tested. Blocks of hidden or empty
        // buses are passed over, as their `rowsBefore` entry means nothing.
        int first = INT32_MAX, last = -1;
        const auto& results = eng.results.View();
        const auto& events = eng.events.View();
        for (int i = 0; i < f.drawnResultCount; i++) {
            const ResultBlock& b = results[(size_t)i];
            if (!ui.audioFocusEvents.count(b.eventIdx) || b.eventIdx < 0 || b.eventIdx >= (int)events.size() ||
                b.groupTrack < 0)
                continue;
            const int bus = eng.BusForEvent(events[(size_t)b.eventIdx]);
            if (bus < 0 || bus >= n || tl.buses[bus].tracks <= 0 || !ui.busShown[bus])
                continue;
            // Turns a row within its bus into a row of the whole stack: track 1 under 3 earlier
            // rows is row 4.
            const int row = b.groupTrack + rowsBefore[bus];
            first = std::min(first, row);
            last = std::max(last, row);
        }
        // If no focused event has a visible block, the normal layout stays.
        if (last >= 0) {
            a.focus = true;
            a.offset = FocusTrackRows(a.rows, first, last, innerH);
        }
    }

    // The wheel scrolls the rows over the header column or the bar's strip,
    // elsewhere only with Shift (the wheel over the rows zooms the view).
    const ImGuiIO& io = ImGui::GetIO();
    if (!a.focus && a.rows.maxScroll > 0.0f && ImGui::IsWindowHovered() && !ImGui::IsAnyItemActive()) {
        const ImVec2 m = io.MousePos;
        if (m.y >= a.wellMin.y && m.y < a.wellMax.y && m.x >= f.labelX && m.x < right) {
            float wheel = 0.0f;
            if (m.x < left || m.x >= a.innerMax.x - 20.0f)
                wheel = io.MouseWheel;
            else if (io.KeyShift)
                wheel = io.MouseWheel != 0.0f ? io.MouseWheel : io.MouseWheelH;
            if (wheel != 0.0f)
                ui.trackScrollY = ScrollTrackRows(ui.trackScrollY, wheel, a.rows.rowPitch, a.rows.maxScroll);
        }
    }
    // The range can shrink from one frame to the next, so the offset is clamped again each time.
    // Focus leaves it alone, and the old position returns when focus ends.
    ui.trackScrollY = a.focus ? ui.trackScrollY : ScrollTrackRows(ui.trackScrollY, 0.0f, 0.0f, a.rows.maxScroll);
    if (!a.focus)
        a.offset = std::floor(ui.trackScrollY);

    // The bus stack, top down.
    TrackBlockRows rows;
    rows.rowHeight = a.rows.rowHeight;
    rows.rowPitch = a.rows.rowPitch;
    rows.preview = a.preview;
    float y = a.innerMin.y + 2.0f - a.offset;
    for (int k = 0; k < n; k++) {
        const int s = TrackOrderSlot(tl, k, n);
        TrackBusRow b;
        b.slot = s;
        b.rows = tl.buses[s].tracks;
        if (b.rows <= 0)
            continue;
        b.shown = a.preview || ui.busShown[s];
        b.colour = BusColor(tl.buses[s].colorIdx);
        if (!b.shown && a.focus)
            continue; // the focus layout draws no collapsed buses
        b.top = y;
        // The gap after the last row is not part of the bus: 3 rows at pitch 15 are 44 px high,
        // and the next bus starts 45 px down.
        b.height = b.shown ? (float)b.rows * a.rows.rowPitch - 1.0f : a.rows.collapsedBusH;
        if (b.shown) {
            // DrawTrackBlocks places blocks by slot and skips slots not marked here, which is how
            // collapsing a bus hides its blocks.
            rows.slotTop[s] = y;
            rows.slotDrawn[s] = true;
        }
        y += b.shown ? (float)b.rows * a.rows.rowPitch : a.rows.collapsedBusH;
        a.buses.push_back(b);
    }

    // Headers in the label column, clipped to the well's height.
    dl->PushClipRect(ImVec2(f.labelX, a.innerMin.y), ImVec2(right, a.innerMax.y), true);
    for (size_t i = 0; i < a.buses.size(); i++) {
        const TrackBusRow& b = a.buses[i];
        if (b.top + b.height < a.innerMin.y || b.top > a.innerMax.y)
            continue;
        if (i > 0) {
            const float sy = std::floor(b.top) - 1.0f;
            const ImU32 sc = Col::WithAlpha(Col::Border, 200);
            dl->AddRectFilled(ImVec2(f.labelX, sy), ImVec2(f.labelX + f.labelWidth, sy + 1.0f), sc);
            dl->AddRectFilled(ImVec2(a.innerMin.x, sy), ImVec2(a.innerMax.x, sy + 1.0f), sc);
        }
        TrackBusHeader(dl, f, tl, b, a.rows, a.preview, lf, ls);
    }
    dl->PopClipRect();

    // The heat strip behind the blocks, then the blocks.
    dl->PushClipRect(a.innerMin, a.innerMax, true);
    // Drawn first so that the blocks lie over it.
    if (ui.showSpectralHeatmap) {
        DrawHeatStrip(dl, a.innerMin, a.innerMax, f.view.viewStart, f.view.viewSpan, f.locked);
        a.heatDrawn = true;
    }
    DrawTrackBlocks(dl, f, a, rows, io.DeltaTime);
    dl->PopClipRect();
    DrawRecessOver(dl, a.innerMin, a.innerMax, true);
    // Comes last, so the bar covers the blocks under the well's right edge.
    if (!a.focus)
        TrackScrollBar(dl, a);
}
