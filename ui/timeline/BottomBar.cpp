// [SECTION] maths
// [SECTION] scroll bar
// [SECTION] background progress
// [SECTION] delivery button
// [SECTION] the bar
#include "ui/timeline/BottomBar.h"

#include "export/DeliveryPreview.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/jobs/Activity.h"
#include "ui/jobs/ActivityIcon.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TimelineToolbar.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/TextFit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

BottomBarFrame g_bottomBar;

// [SECTION] maths

HScrollThumb HScrollThumbOf(float viewStart, float viewSpan, float length, float L, float W)
{
    HScrollThumb t;
    // The comparisons are negated so that a NaN length or span also leaves the thumb hidden; the
    // divisions below then see a positive length.
    if (!(length > 0.0f) || !(length > viewSpan))
        return t;
    t.shown = true;
    // A 100 s session seen through a 25 s view over W = 400 gives a 100 px thumb; a 2 s view would
    // give 8 px and is raised to 20.
    t.width = std::max(20.0f, viewSpan / length * W);
    const float x = viewStart / length * W + L;
    // The 20 px minimum can push the thumb past the end of the track, so x is held back: with L =
    // 0 and W = 400, a view starting at 98 s of 100 s asks for 392 and gets 380.
    t.x = std::isnan(x) ? L : std::min(x, L + W - t.width);
    return t;
}

float HScrollDrag(float viewStart, float dx, float W, float length, float span)
{
    // Pixels become session time by length / W: with W = 400 and length = 100, a drag of 8 px
    // moves the view by 2 s.
    const float s = viewStart + dx / W * length;
    // NaN compares false with both bounds and would come through the clamp, so it is caught first.
    if (std::isnan(s))
        return 0.0f;
    // The inner max keeps the upper bound at 0 when the view is longer than the session;
    // std::clamp needs its bounds in order.
    return std::clamp(s, 0.0f, std::max(0.0f, length - span));
}

// The first case that applies wins, so with 5 folds and 1 unplaced track only the "won't fit" text
// appears.
std::string DeliverySummary(int sessionTracks, int deliveryTracks, int folds, int unplaced)
{
    // Only exactly 1 is singular, so 0 tracks also takes the "s".
    auto s = [](int n) { return n == 1 ? "" : "s"; };
    char buf[160];
    if (unplaced >= 1)
        snprintf(buf, sizeof buf, "%d \xE2\x86\x92 %d track%s, %d won't fit", sessionTracks, deliveryTracks,
                 s(deliveryTracks), unplaced);
    else if (folds >= 1)
        snprintf(buf, sizeof buf, "%d \xE2\x86\x92 %d track%s, %d fold%s", sessionTracks, deliveryTracks,
                 s(deliveryTracks), folds, s(folds));
    else
        snprintf(buf, sizeof buf, "%d \xE2\x86\x92 %d track%s", sessionTracks, deliveryTracks, s(deliveryTracks));
    return buf;
}

std::string DeliveryTooltip(int sessionTracks, int deliveryTracks, int folds, int unplaced, bool monitorOn)
{
    return DeliverySummary(sessionTracks, deliveryTracks, folds, unplaced) + (monitorOn ? "  (Esc to exit)" : "");
}

float ProgressSweepLeft(double t, float innerLeft, float innerWidth)
{
    const double s = 0.7 * t;
    // The remainder of s over 2, folded by the next line into a ramp 0 to 1 and back to 0, so the
    // sweep returns the way it came instead of jumping.
    const double u = std::fabs(s - 2.0 * std::trunc(s / 2.0));
    const double v = u < 1.0 ? u : 2.0 - u;
    // The cubic eases both turning points, and the factor 0.7 leaves room for a block 0.3 wide.
    // With innerLeft 0 and innerWidth 100, t = 1 gives v = 0.7, eased to 0.784, so the left edge
    // is at 55.
    return std::round(innerLeft + (float)((3.0 - 2.0 * v) * v * v) * 0.7f * innerWidth);
}

namespace {

// Font and size fall back on the same test, so measured and drawn label text agree.
ImFont* BarLabelFont() { return ui.smallFont ? ui.smallFont : ImGui::GetFont(); }
float BarLabelSize() { return ui.smallFont ? ui.smallFont->FontSize : ImGui::GetFontSize(); }

// Rounds to whole display pixels: with k = 2, 10.3 becomes 10.5.
float BarSnap(float x, float k) { return std::round(x * k) / k; }

// [SECTION] scroll bar

void BarHScroll(ImDrawList* dl, float L, float T, float W)
{
    BottomBarFrame& bb = g_bottomBar;
    bb.scrollMin = ImVec2(L, T);
    bb.scrollMax = ImVec2(L + W, T + 14.0f);
    ImGui::SetCursorScreenPos(bb.scrollMin);
    ImGui::InvisibleButton("##hscroll", ImVec2(W, 14.0f));
    const bool active = ImGui::IsItemActive();
    // A length that is not finite counts as 0, which stops the drag and hides the thumb.
    const float length = std::isfinite(eng.totalDuration) ? eng.totalDuration : 0.0f;
    // A press anywhere drags the view from where it is: no jump to the place.
    if (active && length > 0.0f && ImGui::GetIO().MouseDelta.x != 0.0f)
        ui.viewStart = HScrollDrag(ui.viewStart, ImGui::GetIO().MouseDelta.x, W, length, ui.viewSpan);
    dl->AddRectFilled(bb.scrollMin, bb.scrollMax, Col::WithAlpha(Col::PanelLight, 80), 4.0f);
    // Worked out after the drag has changed viewStart, so the thumb follows the pointer within the
    // same frame.
    bb.thumb = HScrollThumbOf(ui.viewStart, ui.viewSpan, length, L, W);
    if (!bb.thumb.shown)
        return;
    const ImVec2 m = ImGui::GetIO().MousePos;
    // Tests the thumb and not the whole bar, so pointing at the empty part does not light it;
    // `active` keeps it lit when a drag leaves it.
    const bool over = m.x >= bb.thumb.x && m.x <= bb.thumb.x + bb.thumb.width && m.y >= T && m.y <= T + 14.0f;
    CapMaterialFrame(dl, ImVec2(bb.thumb.x, T + 1.0f), ImVec2(bb.thumb.x + bb.thumb.width, T + 13.0f), Col::Border,
                     4.0f, 5, active || over, active);
}

// [SECTION] background progress

void BarProgress(ImDrawList* dl, ImVec2 bmin, ImVec2 bmax)
{
    BottomBarFrame& bb = g_bottomBar;
    const ActivityNow a = CurrentActivity();
    ImGui::SetCursorScreenPos(bmin);
    // InvisibleButton asserts on a zero size, so the height is held at 1 or more; the caller has
    // checked the width.
    if (ImGui::InvisibleButton("##bgprogress", ImVec2(bmax.x - bmin.x, std::max(bmax.y - bmin.y, 1.0f))))
        g_activityOpenRequest = true;
    const bool hovered = ImGui::IsItemHovered();
    CapMaterialFrame(dl, bmin, bmax, Col::FrameBg, 3.0f, 3, hovered, false);
    // With no activity, or during a build, the box stays empty but still takes the click above.
    if (!a.active || a.isBuild)
        return;
    const ImVec2 imin(bmin.x + 3.0f, bmin.y + 3.0f), imax(bmax.x - 3.0f, bmax.y - 3.0f);
    const float iw = imax.x - imin.x;
    const ImU32 fill = Col::WithAlpha(Col::Text, hovered ? 60 : 44);
    // Negative progress means the amount is unknown. A value above 1 is capped, so 1.2 reads 100%.
    const int pct = a.progress >= 0.0f ? (int)std::lround(std::min(a.progress, 1.0f) * 100.0f) : 0;
    if (a.progress >= 0.0f) {
        const float right = std::round(imin.x + std::min(a.progress, 1.0f) * iw);
        // A fill of 1 px or less is not drawn, and progressFillRight then keeps its reset value of
        // 0.
        if (right > imin.x + 1.0f) {
            dl->AddRectFilled(imin, ImVec2(right, imax.y), fill, 2.0f);
            bb.progressFillRight = right;
        }
    } else {
        const float x = ProgressSweepLeft(ImGui::GetTime(), imin.x, iw);
        dl->AddRectFilled(ImVec2(x, imin.y), ImVec2(std::round(x + 0.3f * iw), imax.y), fill, 2.0f);
        bb.progressSweep = true;
    }
    ImFont* font = BarLabelFont();
    const float size = BarLabelSize();
    const float cy = 0.5f * (bmin.y + bmax.y);
    // The right limit for the title: 7 px inside the box, moved left by the percentage and a 4 px
    // gap when there is one.
    float textEnd = bmax.x - 7.0f;
    if (a.progress >= 0.0f) {
        char p[16];
        snprintf(p, sizeof p, "%d%%", pct);
        const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0.0f, p);
        textEnd = bmax.x - 7.0f - ts.x;
        dl->AddText(font, size, ImVec2(textEnd, std::floor(cy - 0.5f * ts.y)), Col::Text, p);
        textEnd -= 4.0f;
    }
    const std::string& title = a.title.empty() ? a.label : a.title;
    const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0.0f, title.c_str());
    // A title that does not fit is left out whole instead of being cut; the tooltip still gives
    // the label.
    if (bmin.x + 7.0f + ts.x <= textEnd)
        dl->AddText(font, size, ImVec2(bmin.x + 7.0f, std::floor(cy - 0.5f * ts.y)), Col::Text, title.c_str());
    if (hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        if (a.progress >= 0.0f)
            ThemedTooltip("%s  %d%%", a.label.c_str(), pct);
        else
            ThemedTooltip("%s", a.label.c_str());
    }
    ui.animating = true; // the fill and the sweep move on their own
}

// [SECTION] delivery button

bool BarDeliveryShown(bool traceBlocking)
{
    if (traceBlocking || !g_deliveryPreviewValid)
        return false;
    const TrackLayout& l = g_deliveryPreviewPlan.layout;
    // The bus count is capped at the array's size before indexing; one bus with a slot is enough
    // to show the button.
    for (int j = 0; j < std::min(l.busCount, (int32_t)TrackLayout::kMaxBuses); j++)
        if (l.buses[j].slotCount > 0)
            return true;
    return false;
}

float BarDeliveryWidth()
{
    ImFont* font = BarLabelFont();
    const float size = BarLabelSize();
    // The text width is rounded up and 1.2 font sizes of padding are added: 43.2 px of text at
    // size 12 gives 44 + 14.4, so 58.
    return std::round(std::ceil(font->CalcTextSizeA(size, FLT_MAX, 0.0f, "Delivery").x) + 1.2f * size);
}

void BarDelivery(float D, float h)
{
    BottomBarFrame& bb = g_bottomBar;
    ImGui::PushFont(BarLabelFont());
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, 0.0f));
    const bool warn = ui.fitNotPlaced > 0;
    if (warn)
        ImGui::PushStyleColor(ImGuiCol_Text, Col::Warning);
    // g_capLatched is a global, set for this one button and put back straight after, so later
    // widgets do not inherit the latch.
    const bool savedLatch = g_capLatched;
    g_capLatched = ui.deliveryMonitorOn; // latched while the monitor is on
    const bool clicked = Kit::Button("Delivery##delivery", ImVec2(D, h));
    g_capLatched = savedLatch;
    // Item queries answer for the last widget submitted, so the rectangle and the hover state are
    // read before anything else is drawn.
    bb.deliveryMin = ImGui::GetItemRectMin();
    bb.deliveryMax = ImGui::GetItemRectMax();
    const bool hovered = ImGui::IsItemHovered();
    if (warn)
        ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    ImGui::PopFont();
    // Shown after the pops, so the tooltip does not take on the warning colour or the label font.
    if (hovered) {
        const std::string s = DeliveryTooltip(ui.fitSessionTracks, ui.fitDeliveryTracks, ui.fitFolds, ui.fitNotPlaced,
                                              ui.deliveryMonitorOn);
        ThemedTooltip("%s", s.c_str());
    }
    // On: the monitor build is armed 0.4 s later; off: its audio goes at once.
    if (clicked)
        SwitchDeliveryMonitor(!ui.deliveryMonitorOn);
}

} // namespace

// [SECTION] the bar

void DrawBottomBar(ImDrawList* dl, const TimelineFrame& f)
{
    BottomBarFrame& bb = g_bottomBar;
    // Cleared first, so a part that is not drawn this frame reads as not shown.
    bb = BottomBarFrame();
    const ImGuiStyle& style = ImGui::GetStyle();
    // A normal frame height: with a 16 px font and 3 px padding F is 22, and the bar's controls
    // are 15 high.
    const float F = 2.0f * style.FramePadding.y + ImGui::GetFontSize();
    const float h = std::round(0.7f * F);
    const float B = f.bottomBarHeight;
    const float barTop = f.panelPos.y + f.panelHeight - B, barBottom = barTop + B;
    const float y0 = barTop + B - h;
    const float trackLeft = f.view.trackLeft, trackRight = f.view.trackLeft + f.view.trackWidth;
    bb.controlSize = h;

    const bool delivery = BarDeliveryShown(f.traceBlocking);
    const float D = delivery ? BarDeliveryWidth() : 0.0f;
    // The room kept free at the right for the toolbar and, when shown, the Delivery button with
    // its gap.
    const float R = (D > 0.0f ? D + 4.0f : 0.0f) + TimelineToolbarWidth(h, f.traceBlocking);
    // Starts at the track column, but not before the end of the icon plus 4 px.
    const float L = std::max(trackLeft, f.labelX + h + 4.0f);
    const float T = y0 + std::floor((h - 14.0f) / 2.0f);
    // Held at 40 px or more; in a very narrow panel the controls placed from L + W then move right
    // instead of the bar vanishing.
    const float W = std::max(40.0f, trackRight - R - 4.0f - L);

    ImGui::PushStyleColor(ImGuiCol_Button, Col::FrameBg);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Col::FrameHover);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);

    // Display-pixel corners, so the box's frame stays crisp at any scale.
    const float k = ImGui::GetIO().DisplayFramebufferScale.x > 0.0f ? ImGui::GetIO().DisplayFramebufferScale.x : 1.0f;
    const ImVec2 pmin(BarSnap(f.labelX + h + 4.0f, k), BarSnap(y0, k)), pmax(BarSnap(L - 4.0f, k), BarSnap(barBottom, k));
    // When L sits at its minimum, pmax lies left of pmin, so this test also drops a box of
    // negative width.
    if (pmax.x - pmin.x >= 24.0f) {
        bb.progressShown = true;
        bb.progressMin = pmin;
        bb.progressMax = pmax;
        BarProgress(dl, pmin, pmax);
    }
    bb.iconPos = ImVec2(f.labelX, y0);
    DrawActivityIcon(bb.iconPos, h, 1.25f * 0.7f * ImGui::GetFontSize(), f.panelPos.y);

    BarHScroll(dl, L, T, W);

    float x = L + W + 4.0f;
    if (delivery) {
        bb.deliveryShown = true;
        ImGui::SetCursorScreenPos(ImVec2(x, y0));
        BarDelivery(D, h);
        x += D + 4.0f;
    }
    // While tracing blocks, BarDeliveryShown is false and the toolbar is set against the right
    // edge of the tracks instead of after the scroll bar.
    if (f.traceBlocking)
        x = trackRight - TimelineToolbarWidth(h, true);
    DrawTimelineToolbar(x, y0, h, f.traceBlocking);

    ImGui::PopStyleVar();
    ImGui::PopStyleColor(2);
}
