/*
 * Draws the event EQ editor in the inspector and turns mouse, wheel and typed input into changes
 * of the EQ stored on events. DrawView runs one frame in a fixed order: analyser, bell order, plot
 * input, plot drawing, then the number fields. A change from the plot or a field is first stored
 * on the primary event, then Commit spreads the band over the selection and bumps the EQ
 * generation counter. The plot and the fields light up each other's bands through s_plotHot and
 * s_fieldHot. DrawView also points the mixer's tap at the primary event, and ReleaseTapIfIdle must
 * be called with the frame count to let it go once the view is no longer drawn.
 */
#include "ui/inspector/EventEQUI.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "ui/events/DragUndo.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/TextFit.h"
#include "ui/widgets/WeightColors.h"

#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace EventEQUI {

EQModel::DragState s_state;
// Band lit by the plot, -1 for none. DrawView sets it before drawing, so both the plot and the
// fields see this frame's value.
int s_plotHot = -1;
// Band lit by the fields, -1 for none. It is set at the end of EqDrawFields, which runs after the
// plot, so the plot shows it one frame late.
int s_fieldHot = -1;
// Last frame in which DrawView ran for a valid primary. Starting at -100 makes the view count as
// idle from frame 0 on, since 0 - (-100) is well over the limit of 2.
int s_viewFrame = -100;
SyncEvent::EventEQ s_clipboard;
bool s_haveClipboard = false;
EQAnalyser::Analyzer s_an;
EQModel::Plot s_lastPlot;
ImVec4 s_lastFields[8];
// ID of the frequency field now shown as a text box, 0 for none. One ID and one text buffer are
// enough because a single field can be in typed entry at a time.
static ImGuiID s_hzEditId = 0;
static char s_hzText[32] = {};

// Both cuts get the same colour, as bands 0 and 3 fall through to the last return. Bypass replaces
// every band colour with one neutral tone.
ImU32 BandColour(int band, bool bypassed)
{
    if (bypassed)
        return Col::TextMid;
    if (band == 2)
        return Col::EQBell2;
    if (band == 1)
        return Col::EQBell1 ? IM_COL32(0xC0, 0x5A, 0x10, 0xFF) : IM_COL32(0xF2, 0x9A, 0x4A, 0xFF);
    return Col::EQCut ? IM_COL32(0x7A, 0x3C, 0xB0, 0xFF) : IM_COL32(0xB4, 0x8C, 0xF0, 0xFF);
}

// Selections are plain index lists, so each index is tested against the current event count before
// it is used.
static bool EqValid(int i)
{
    return i >= 0 && i < (int)eng.events.size();
}

// The relaxed increment is atomic but orders no other memory: a reader that sees the new number
// may not rely on it alone to see the changed EQ data.
static void EqBumpGen()
{
    ui.projectModified = true;
    g_eventEQGen.fetch_add(1, std::memory_order_relaxed);
}

// Turns EQ export on at the first EQ edit only. Once exportEQDecided is set, later edits leave
// exportEQ as it stands, so a choice made since then is kept.
static void EqExportOn()
{
    if (!eng.exportEQDecided) {
        eng.exportEQ = true;
        eng.exportEQDecided = true;
    }
}

// The primary's new EQ must already be stored, because the model copies the band from the primary
// to the others. No undo step is recorded here; callers do that themselves. s_state is handed over
// so that the drag state can follow when the two bells trade places.
void Commit(const std::vector<int>& selected, int primary, int band)
{
    if (!EqValid(primary))
        return;
    auto& events = eng.events.Edit();
    EQModel::Commit(events.data(), (int)events.size(), selected, primary, band, &s_state);
    EqBumpGen();
    EqExportOn();
}

// Takes the whole EQ by value, bypass flag included, so later edits of the event do not alter the
// clipboard.
void CopyEQ(int primary)
{
    if (!EqValid(primary))
        return;
    s_clipboard = eng.events[primary].eq;
    s_haveClipboard = true;
}

// Replaces the whole EQ of each valid selected event, not just one band, and so also its bypass
// flag. The undo step comes first, while the old EQs are still in place.
void PasteEQ(const std::vector<int>& selected)
{
    if (!s_haveClipboard || selected.empty())
        return;
    PushUndo();
    SyncEvent::EventEQ eq = s_clipboard;
    // Limits the local copy; the clipboard itself keeps what was copied.
    eq.Clamp();
    auto& events = eng.events.Edit();
    for (int i : selected)
        if (EqValid(i))
            events[(size_t)i].eq = eq;
    EqBumpGen();
    // Pasting an EQ that does nothing is a way to clear events, so it does not switch export on.
    if (EQModel::Active(eq))
        EqExportOn();
}

// A gap of one frame is normal when this is called before the view has drawn. With a last draw in
// frame 10, a call in frame 11 gives 1 and keeps the tap, and a call in frame 12 gives 2 and
// releases it by storing -1. The load avoids a store on every idle frame.
void ReleaseTapIfIdle(int frame)
{
    if (frame - s_viewFrame >= 2 && mixer.tapEvent.load(std::memory_order_relaxed) >= 0)
        mixer.tapEvent.store(-1, std::memory_order_release);
}

// Returns whether the button was clicked and leaves ui.eqViewOpen alone, so the caller has to act
// on it. The button's face is a small response curve; a null, inactive or bypassed EQ gets a flat
// line instead. A null drawList means the current window's list.
bool DrawToggle(ImDrawList* drawList, ImVec2 pos, const SyncEvent::EventEQ* eq)
{
    ImGui::SetCursorScreenPos(pos);
    const float bs = ImGui::GetFrameHeight();
    const bool open = ui.eqViewOpen;
    bool clicked = false;
    {
        InspBtnStyle style;
        if (open) {
            ImGui::PushStyleColor(ImGuiCol_Button, Col::WithAlpha(Col::Accent, 130));
            ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Col::WithAlpha(Col::Accent, 175));
            ImGui::PushStyleColor(ImGuiCol_ButtonActive, Col::WithAlpha(Col::Accent, 175));
        }
        clicked = Kit::Button("##eqmode", ImVec2(bs, bs));
        if (open)
            ImGui::PopStyleColor(3);
    }
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    ImDrawList* dl = drawList ? drawList : ImGui::GetWindowDrawList();
    const float alpha = ImGui::GetStyle().Alpha;
    const float left = a.x + 4.0f, right = b.x - 4.0f, mid = (a.y + b.y) * 0.5f;
    const float half = (b.y - a.y) * 0.5f - 5.0f;
    const bool live = eq && EQModel::Active(*eq) && !eq->bypass;
    if (live) {
        const double rate = EQModel::RateOr48k(mixer.sampleRate.load());
        // The filters are designed once here and the chain is then evaluated for the 24 points,
        // rather than designing again per point.
        const DeconEQ::BiquadChain chain = DeconEQ::Design(EQModel::ToSettings(*eq), rate);
        ImVec2 pts[24];
        for (int i = 0; i < 24; i++) {
            // Spaces the points evenly in log frequency: i = 0 gives 20 Hz and i = 23 gives 20 *
            // 1000 = 20000 Hz, the same span as the large plot.
            const double hz = 20.0 * std::pow(1000.0, i / 23.0);
            // A vanishing section contributes -200 dB, so the clamp is what keeps the line inside
            // the button. At +20 dB the point lies exactly half above the middle, at -20 dB half
            // below it.
            const double db = std::clamp(EQModel::ResponseDb(chain, hz, rate), -20.0, 20.0);
            pts[i] = ImVec2(left + (right - left) * (float)i / 23.0f, mid - (float)(db / 20.0) * half);
        }
        dl->AddPolyline(pts, 24, Col::WithAlpha(Col::Text, (int)(255 * alpha)), 0, 1.2f);
    } else {
        const int al = (int)((open ? 130.0f : 90.0f) * alpha);
        if (al > 0)
            dl->AddLine(ImVec2(left, mid), ImVec2(right, mid), Col::WithAlpha(Col::TextMid, al), 1.0f);
    }
    return clicked;
}

// Refers to the item submitted last, so it must be called directly after the widget that should
// own the menu. A right click during a drag and drop does not open it.
void ContextMenu(const std::vector<int>& selected, int primary)
{
    if (ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Right) && !ImGui::GetDragDropPayload())
        ImGui::OpenPopup("##eqctx");
    PopupStyle style;
    if (ImGui::BeginPopup("##eqctx")) {
        if (ImGui::MenuItem("Copy EQ", nullptr, false, EqValid(primary)))
            CopyEQ(primary);
        if (ImGui::MenuItem("Paste EQ", nullptr, false, s_haveClipboard && !selected.empty()))
            PasteEQ(selected);
        ImGui::EndPopup();
    }
}

void DrawBypass(ImVec2 pos, float width, const std::vector<int>& selected)
{
    // Stays true only if no valid selected event is unbypassed. In a mixed selection, say one of
    // three bypassed, it becomes false: the click then bypasses all three, and the next click
    // clears all three.
    bool all = !selected.empty();
    for (int i : selected)
        if (EqValid(i) && !eng.events[i].eq.bypass)
            all = false;
    ImGui::SetCursorScreenPos(pos);
    bool clicked = false;
    {
        InspBtnStyle style;
        if (all) {
            ImGui::PushStyleColor(ImGuiCol_Button, Col::WithAlpha(Col::Accent, 130));
            ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Col::WithAlpha(Col::Accent, 175));
            ImGui::PushStyleColor(ImGuiCol_ButtonActive, Col::WithAlpha(Col::Accent, 175));
        }
        clicked = Kit::Button("##eqbypass", ImVec2(width, width));
        if (all)
            ImGui::PopStyleColor(3);
    }
    if (clicked) {
        PushUndo();
        auto& events = eng.events.Edit();
        for (int i : selected)
            if (EqValid(i))
                events[(size_t)i].eq.bypass = !all;
        EqBumpGen();
    }
    if (ImGui::IsItemHovered())
        ThemedTooltip("Bypass");
}

// [SECTION] plot drawing

static void EqDrawAnalyser(ImDrawList* dl, const EQModel::Plot& p)
{
    // Draws the spectrum in two passes, first the shaded area between neighbouring bands and then
    // the line on top. Positions and colours are worked out once and shared by both passes.
    ImU32 col[EQAnalyser::kBands];
    float ys[EQAnalyser::kBands], xs[EQAnalyser::kBands];
    for (int j = 0; j < EQAnalyser::kBands; j++) {
        const double c = EQAnalyser::BandCentre(j);
        col[j] = Col::WeightColor(EQAnalyser::WeightOfHz((float)c));
        xs[j] = EQModel::XOfHz(p, c);
        // Maps levels from -100 to -12 onto 0 to 85 % of the plot height, clamped outside that
        // range. A level of -56 gives 44 / 88 = 0.5, so the point sits 42.5 % of the height above
        // the bottom.
        ys[j] = p.Bottom() - 0.85f * p.height * std::clamp((s_an.levels[j] + 100.0f) / 88.0f, 0.0f, 1.0f);
    }
    for (int j = 0; j + 1 < EQAnalyser::kBands; j++) {
        // Each pair of bands is one quad written by hand, because its corners need different
        // colours. The reserved counts must match the 6 indices and 4 vertices written below, or
        // the draw list is corrupted.
        dl->PrimReserve(6, 4);
        const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
        // Read after PrimReserve, which can start a new vertex range and reset the index, and
        // before PrimWriteVtx, which advances it.
        const ImDrawIdx base = (ImDrawIdx)dl->_VtxCurrentIdx;
        dl->PrimWriteVtx(ImVec2(xs[j], ys[j]), uv, Col::WithAlpha(col[j], 80));
        dl->PrimWriteVtx(ImVec2(xs[j + 1], ys[j + 1]), uv, Col::WithAlpha(col[j + 1], 80));
        dl->PrimWriteVtx(ImVec2(xs[j + 1], p.Bottom()), uv, Col::WithAlpha(col[j + 1], 20));
        dl->PrimWriteVtx(ImVec2(xs[j], p.Bottom()), uv, Col::WithAlpha(col[j], 20));
        // Two triangles, 0-1-2 and 0-2-3, over the corners in the order top left, top right,
        // bottom right, bottom left. The alpha falls from 80 at the top to 20 at the bottom.
        dl->PrimWriteIdx(base);
        dl->PrimWriteIdx((ImDrawIdx)(base + 1));
        dl->PrimWriteIdx((ImDrawIdx)(base + 2));
        dl->PrimWriteIdx(base);
        dl->PrimWriteIdx((ImDrawIdx)(base + 2));
        dl->PrimWriteIdx((ImDrawIdx)(base + 3));
    }
    for (int j = 0; j + 1 < EQAnalyser::kBands; j++) {
        // Fades a line segment out as either end nears the floor, so silence leaves no line along
        // the bottom. With ends at -95.5 and -60 the weaker one gives 4.5 / 9 = 0.5 and an alpha
        // of 95; an end at -100 drops the segment.
        const float fade = std::min(std::clamp((s_an.levels[j] + 100.0f) / 9.0f, 0.0f, 1.0f),
                                    std::clamp((s_an.levels[j + 1] + 100.0f) / 9.0f, 0.0f, 1.0f));
        const int al = (int)(fade * 190.0f);
        if (al > 0)
            dl->AddLine(ImVec2(xs[j] + 0.5f, ys[j] + 0.5f), ImVec2(xs[j + 1] + 0.5f, ys[j + 1] + 0.5f),
                        Col::WithAlpha(col[j], al), 1.2f);
    }
}

// Claims the tap for the primary, analyses new samples and runs the meter.
static void EqRunAnalyser(int primary)
{
    const int rate = mixer.sampleRate.load();
    // Leaves before the tap is touched, so a failed preparation does not claim it for an event
    // that will not be analysed.
    if (!EQAnalyser::Prepare(s_an, rate))
        return;
    mixer.tapEvent.store(primary, std::memory_order_release);
    EQAnalyser::TapView tap;
    // The acquire load keeps the later sample reads from being moved ahead of this count.
    tap.count = mixer.tapWritePos.load(std::memory_order_acquire);
    tap.left = mixer.tapL.get();
    tap.right = mixer.tapR.get();
    tap.size = AudioMixerState::kTapSize;
    // Comes before Analyse, so the analyser knows which event the samples belong to and the count
    // at which this frame found the tap.
    EQAnalyser::Claim(s_an, primary, tap.count);
    const double now = ImGui::GetTime();
    float measured[EQAnalyser::kBands];
    // Ballistics runs whether or not there is a fresh measurement, so the shown levels can keep
    // moving between analyses. The flag tells it which case it has.
    const bool fresh = EQAnalyser::Analyse(s_an, tap, now, measured);
    if (EQAnalyser::Ballistics(s_an.levels, measured, fresh, s_an.lastSignal, ImGui::GetIO().DeltaTime, now))
        ui.animating = true;
}

// The view's curves of the last frame by their place (0 the primary, then
// the ghosts). While playback animates the spectrum the view is drawn every
// frame and the curves stay as they were: a curve is a function of its EQ,
// the plot and the rate alone, so it is evaluated again only when one of them
// changed. Places past the last memo are evaluated every frame.
struct EqCurveMemo
{
    // The settings, plot and rate together are the key under which pts was computed. They are only
    // meaningful once valid is set.
    SyncEvent::EventEQ eq;
    EQModel::Plot plot;
    double rate = 0.0;
    bool valid = false;
    ImVec2 pts[EQModel::kCurvePoints];
};
// Covers the primary at place 0 and the first 63 ghosts; a ghost at place 64 or beyond is computed
// into the caller's scratch buffer.
constexpr int kEqCurveMemos = 64;
static EqCurveMemo s_curveMemo[kEqCurveMemos];

// The grid every curve of a frame shares, made at the first curve that needs it.
struct EqFrameGrid
{
    // Holds for one plot and one rate, so a new one is made per DrawView call and must not be kept
    // across frames.
    EQModel::CurveGrid grid;
    bool made = false;
};

// Returns the points of one curve, either from its memo or freshly computed. The pointer refers to
// the memo or to scratch, so scratch has to outlive its use, and the memo is overwritten when the
// same place is asked for with other settings.
static const ImVec2* EqCurvePoints(int place, const SyncEvent::EventEQ& eq, const EQModel::Plot& p, double rate,
                                   EqFrameGrid& fg, ImVec2* scratch)
{
    EqCurveMemo* memo = place < kEqCurveMemos ? &s_curveMemo[place] : nullptr;
    // Exact comparison is intended: the points are screen positions, so even moving the window
    // changes left or top and forces a new evaluation.
    if (memo && memo->valid && memo->rate == rate && memo->plot.left == p.left && memo->plot.top == p.top &&
        memo->plot.width == p.width && memo->plot.height == p.height && memo->eq == eq)
        return memo->pts;
    // A frame in which every curve comes from its memo never builds the grid.
    if (!fg.made) {
        EQModel::MakeCurveGrid(p, rate, &fg.grid);
        fg.made = true;
    }
    ImVec2* out = memo ? memo->pts : scratch;
    EQModel::Curve(eq, p, rate, fg.grid, out);
    if (memo) {
        memo->eq = eq;
        memo->plot = p;
        memo->rate = rate;
        memo->valid = true;
    }
    return out;
}

static void EqDrawCurve(ImDrawList* dl, const SyncEvent::EventEQ& eq, const EQModel::Plot& p, double rate,
                        int place, EqFrameGrid& fg, ImU32 colour, float thickness, bool fill)
{
    // Needs to live only until the end of this function, since the draw list turns the points into
    // its own vertices during the call.
    ImVec2 scratch[EQModel::kCurvePoints];
    const ImVec2* pts = EqCurvePoints(place, eq, p, rate, fg, scratch);
    if (fill) {
        const ImU32 fc = Col::WithAlpha(Col::Accent, 26);
        // Anti-aliased edges would leave seams between the adjacent quads.
        const ImDrawListFlags keep = dl->Flags;
        dl->Flags &= ~ImDrawListFlags_AntiAliasedFill;
        for (int i = 0; i + 1 < EQModel::kCurvePoints; i++) {
            // The fill reaches from the curve to the 0 dB line, so boosts are shaded below the
            // curve and cuts above it.
            const float y0 = p.MidY();
            dl->AddQuadFilled(ImVec2(pts[i].x, y0), pts[i], pts[i + 1], ImVec2(pts[i + 1].x, y0), fc);
        }
        // The list is shared with the rest of the window, so the flags are put back for what is
        // drawn next.
        dl->Flags = keep;
    }
    dl->AddPolyline(pts, EQModel::kCurvePoints, colour, 0, thickness);
}

// [SECTION] fields

struct EqFieldRow
{
    // Pushed as an ID scope. All eight fields use the same inner label "##v", and this string is
    // what keeps their IDs apart.
    const char* id;
    int band;
    EQModel::FieldKind kind;
};

// The order sets the layout: entries 0 to 3 form the upper row and 4 to 7 the lower, with the cut
// in the first column. Entry 5, for example, lands in row 1, column 1. Moving an entry moves its
// field on screen.
static const EqFieldRow kEqFieldRows[8] = {
    {"##eqlcf", 0, EQModel::FieldKind::Freq}, {"##eqb1f", 1, EQModel::FieldKind::Freq},
    {"##eqb1g", 1, EQModel::FieldKind::Gain}, {"##eqb1q", 1, EQModel::FieldKind::Q},
    {"##eqhcf", 3, EQModel::FieldKind::Freq}, {"##eqb2f", 2, EQModel::FieldKind::Freq},
    {"##eqb2g", 2, EQModel::FieldKind::Gain}, {"##eqb2q", 2, EQModel::FieldKind::Q},
};

// An off cut is stored as 0 or less, which a logarithmic field could not start from, so it reads
// as the outer end of the plot's scale: 20 Hz for the low cut, 20000 Hz for the high cut.
static float EqFieldValue(const SyncEvent::EventEQ& eq, const EqFieldRow& f)
{
    if (f.kind == EQModel::FieldKind::Gain)
        return EQModel::BellOf(eq, f.band).gain;
    if (f.kind == EQModel::FieldKind::Q)
        return EQModel::BellOf(eq, f.band).q;
    if (f.band == 0)
        return eq.lowCut > 0.0f ? eq.lowCut : 20.0f;
    if (f.band == 3)
        return eq.highCut > 0.0f ? eq.highCut : 20000.0f;
    return EQModel::BellOf(eq, f.band).freq;
}

// Draws the band boxes first and the eight input fields over them, then applies a changed field.
// The primary must be a valid index, as it is used here without a test. When inert, the fields are
// shown disabled and the boxes do not react to hovering.
static void EqDrawFields(ImDrawList* dl, ImVec2 min, float width, float rowH, const std::vector<int>& selected,
                         int primary, bool inert)
{
    const ImGuiStyle& style = ImGui::GetStyle();
    // One of four equal columns with three gaps; the bell box takes the other three. A width of
    // 400 with a spacing of 8 gives a cut of 94, a bell box starting at 102 and 298 wide.
    const float cutW = std::floor((width - 3.0f * style.ItemSpacing.x) / 4.0f);
    const float bellX = min.x + cutW + style.ItemSpacing.x;
    const float bellW = min.x + width - bellX;
    const bool bypassed = eng.events[primary].eq.bypass;
    int hovered = -1, activeBand = -1;
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    for (int row = 0; row < 2; row++) {
        const float y = min.y + row * (rowH + 2.0f * style.ItemSpacing.y);
        const int cutBand = row == 0 ? 0 : 3, bellBand = row == 0 ? 1 : 2;
        const ImRect cut(ImVec2(min.x, y), ImVec2(min.x + cutW, y + rowH));
        const ImRect bell(ImVec2(bellX, y), ImVec2(bellX + bellW, y + rowH));
        // The flag keeps the hover test working while an item is held, which would otherwise block
        // it.
        if (!inert && ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) {
            if (cut.Contains(mouse))
                hovered = cutBand;
            else if (bell.Contains(mouse))
                hovered = bellBand;
        }
        auto box = [&](const ImRect& r, int band, bool canHot, float rounding, float fillA, float lineA) {
            const bool hot = canHot && (hovered == band || s_plotHot == band || s_fieldHot == band);
            const ImU32 c = BandColour(band, bypassed);
            dl->AddRectFilled(r.Min, r.Max, Col::WithAlpha(c, (int)(hot ? 48 : fillA)), rounding);
            dl->AddRect(r.Min, r.Max, Col::WithAlpha(c, (int)(hot ? 220 : lineA)), rounding, 0, 1.0f);
        };
        // Passing band 0 for either row is enough, since both cuts have the same colour. canHot is
        // false because the cut's highlight is laid over this base further down.
        box(cut, 0, false, 4.0f, 30, 120);
        box(bell, bellBand, true, 4.0f, 30, 120);
        if (hovered == cutBand || s_plotHot == cutBand || s_fieldHot == cutBand) {
            const ImU32 c = BandColour(cutBand, bypassed);
            dl->AddRectFilled(cut.Min, cut.Max, Col::WithAlpha(c, 18), 3.0f);
            dl->AddRect(cut.Min, cut.Max, Col::WithAlpha(c, 220), 3.0f, 0, 1.0f);
        }
    }
    ImGui::BeginDisabled(inert);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, Col::FrameHover);
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, Col::FrameActive);
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, Col::FrameActive);
    for (int i = 0; i < 8; i++) {
        const EqFieldRow& f = kEqFieldRows[i];
        const int row = i < 4 ? 0 : 1, col = i % 4;
        const float y = min.y + row * (rowH + 2.0f * style.ItemSpacing.y) + 3.0f;
        const float h = rowH - 6.0f;
        float x, w;
        if (col == 0) {
            x = min.x + 3.0f;
            w = cutW - 6.0f;
        } else {
            // Takes off a margin of 3 at each side and two gaps of 3, then splits the rest into
            // three fields. A bell box of 298 gives (298 - 12) / 3, about 95.3 each.
            const float fw = (bellW - 6.0f - 6.0f) / 3.0f;
            x = bellX + 3.0f + (col - 1) * (fw + 3.0f);
            w = fw;
        }
        // Fetched anew for each field, because a Commit made for an earlier field goes through
        // Edit() as well.
        SyncEvent::EventEQ& eq = eng.events.Edit()[(size_t)primary].eq;
        // Written as "not above 0" so that a NaN also counts as off.
        const bool cutOff = (f.band == 0 && !(eq.lowCut > 0.0f)) || (f.band == 3 && !(eq.highCut > 0.0f));
        float lo, hi;
        EQModel::FieldRange(eq, f.band, f.kind, &lo, &hi);
        float v = EqFieldValue(eq, f);
        char text[32];
        EQModel::FormatField(f.band, f.kind, cutOff ? 0.0f : v, false, text, sizeof text);
        // The width depends on font and value, so the full text is measured with its padding and
        // the short form is used only when it does not fit.
        if (ImGui::CalcTextSize(text).x + 2.0f * style.FramePadding.x > w)
            EQModel::FormatField(f.band, f.kind, cutOff ? 0.0f : v, true, text, sizeof text);
        char fmt[40];
        std::snprintf(fmt, sizeof fmt, "%s", text);
        for (char* c = fmt; *c; c++)
            if (*c == '%')
                *c = ' '; // the shown text is final: no conversion left for the library
        ImGui::SetCursorScreenPos(ImVec2(x, y));
        ImGui::PushID(f.id);
        ImGui::PushStyleColor(ImGuiCol_Text, cutOff ? Col::TextDim : Col::Text);
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                            ImVec2(style.FramePadding.x, std::max(0.0f, (h - ImGui::GetFontSize()) * 0.5f)));
        ImGui::SetNextItemWidth(w);
        // Computed inside the field's own ID scope and the same in both modes, so it can mark this
        // field as being typed into while the drag widget is absent.
        const ImGuiID id = ImGui::GetID("##v");
        bool changed = false;
        if (f.kind == EQModel::FieldKind::Freq && s_hzEditId == id) {
            ImGui::SetKeyboardFocusHere();
            if (ImGui::InputText("##hz", s_hzText, sizeof s_hzText,
                                 ImGuiInputTextFlags_AutoSelectAll | ImGuiInputTextFlags_EnterReturnsTrue)) {
                float typed;
                if (EQModel::ParseHz(s_hzText, &typed)) {
                    typed = std::clamp(typed, lo, hi);
                    // Entering the value already shown is not a change. An off cut is the
                    // exception: v is then only the 20 or 20000 put in by EqFieldValue, so typing
                    // that number must still be applied.
                    if (typed != v || cutOff) {
                        v = typed;
                        changed = true;
                    }
                }
            }
            // Ends typed entry after an accepted value or any loss of focus. Text that was not
            // confirmed with Enter is dropped, and the drag field returns in the next frame.
            if (ImGui::IsItemDeactivated() || changed)
                s_hzEditId = 0;
        } else {
            // Frequency moves by 0.2 % of the field's range per step; a range of 20 to 16000 would
            // give about 32 Hz.
            const float speed = f.kind == EQModel::FieldKind::Gain ? 0.1f
                                : f.kind == EQModel::FieldKind::Q ? 0.0171f
                                                                    : (hi - lo) * 0.002f;
            ImGuiSliderFlags flags = ImGuiSliderFlags_AlwaysClamp;
            if (f.kind != EQModel::FieldKind::Gain)
                flags |= ImGuiSliderFlags_Logarithmic;
            // Turns off the library's own text entry for frequencies, as the box above replaces it
            // and takes forms such as "1,2k" through ParseHz.
            if (f.kind == EQModel::FieldKind::Freq)
                flags |= ImGuiSliderFlags_NoInput;
            changed = Kit::DragFloat("##v", &v, speed, lo, hi, fmt, flags);
            if (f.kind == EQModel::FieldKind::Freq && ImGui::IsItemHovered() &&
                (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) ||
                 (ImGui::GetIO().KeyCtrl && ImGui::IsMouseClicked(ImGuiMouseButton_Left)))) {
                s_hzEditId = id;
                if (cutOff)
                    s_hzText[0] = 0;
                else
                    std::snprintf(s_hzText, sizeof s_hzText, "%.0f", (double)v);
                // The click that opens the text box may also have nudged the drag value; that
                // change is discarded.
                changed = false;
            }
        }
        // One step per activation, pushed at its first change: a click that
        // only opens the typed entry, or an entry left with Escape, records none.
        if (ImGui::IsItemActivated())
            DragUndoArm();
        if (ImGui::IsItemActive())
            activeBand = f.band;
        // Read while the field is still the last item, but acted on only after the change below,
        // because a value can arrive in the very frame in which the field is released.
        const bool deactivated = ImGui::IsItemDeactivated();
        s_lastFields[i] = ImVec4(x, y, x + w, y + h);
        ImGui::PopStyleVar();
        ImGui::PopStyleColor();
        ImGui::PopID();
        if (changed && !inert && EQModel::ApplyField(eq, f.band, f.kind, v)) {
            DragUndoBeforeChange();
            s_state.band = f.band;
            Commit(selected, primary, f.band);
            ui.animating = true;
        }
        if (deactivated)
            DragUndoEnd();
    }
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar();
    ImGui::EndDisabled();
    // A held field wins over the one under the mouse, so the highlight stays put when a drag
    // leaves its box.
    s_fieldHot = activeBand >= 0 ? activeBand : hovered;
}

// Needs a valid primary and otherwise draws nothing. If the area is too small for a usable plot it
// returns early, and then the fields are not drawn either.
void DrawView(ImDrawList* drawList, ImVec2 min, ImVec2 max, const std::vector<int>& selected, int primary)
{
    if (!EqValid(primary))
        return;
    ImDrawList* dl = drawList ? drawList : ImGui::GetWindowDrawList();
    // Stamped before the early returns below, so a view that is merely too small still holds the
    // tap.
    s_viewFrame = ImGui::GetFrameCount();
    EqRunAnalyser(primary);

    {
        SyncEvent::EventEQ& eq = eng.events.Edit()[(size_t)primary].eq;
        // Keeps bell 1 at or below bell 2 in frequency, but only while nothing is held, so that
        // handles and fields do not trade places under the mouse. 3 - band turns 1 into 2 and 2
        // into 1, so the same bell stays current.
        if (s_state.drag < 0 && !ImGui::IsAnyItemActive() && eq.bell1.freq > eq.bell2.freq) {
            std::swap(eq.bell1, eq.bell2);
            if (s_state.band == 1 || s_state.band == 2)
                s_state.band = 3 - s_state.band;
        }
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    const float h = ImGui::GetFontSize() + 2.0f * style.FramePadding.y;
    // Must agree with the row step in EqDrawFields: two rows of h + 6 and one gap of twice the
    // spacing. With h = 20 and a spacing of 4 that is 52 + 8 = 60.
    const float fieldsH = 2.0f * (h + 6.0f) + 2.0f * style.ItemSpacing.y;
    const float fieldsTop = max.y - fieldsH;
    const ImVec2 wellMax(max.x, fieldsTop - style.ItemSpacing.x);
    if (wellMax.y - min.y < 2.0f * h)
        return;
    // One valid, unmuted event in the selection is enough to allow editing. An empty selection
    // leaves the view inert.
    bool inert = true;
    for (int i : selected)
        if (EqValid(i) && !eng.events[i].muted)
            inert = false;

    ImVec2 inMin, inMax;
    DrawRecess(dl, min, wellMax, 3.0f, Col::CurveBg, false, &inMin, &inMax);
    // The handle radius follows the font but not below 4.5: a font size of 13 gives 4.16 and is
    // raised, 20 gives 6.4.
    const float r = std::max(0.32f * ImGui::GetFontSize(), 4.5f);
    EQModel::Plot p;
    // The plot is inset by the radius plus 3 on each side, so a handle at the edge of the scale is
    // still drawn whole inside the well.
    p.left = inMin.x + r + 3.0f;
    p.top = inMin.y + r + 3.0f;
    p.width = (inMax.x - inMin.x) - 2.0f * (r + 3.0f);
    p.height = (inMax.y - inMin.y) - 2.0f * (r + 3.0f);
    if (p.width < 40.0f || p.height < 20.0f)
        return;
    s_lastPlot = p;
    const double rate = EQModel::RateOr48k(mixer.sampleRate.load());

    // Input first, so this frame's drawing shows its result.
    ImGui::SetCursorScreenPos(min);
    ImGui::BeginDisabled(inert);
    ImGui::InvisibleButton("##eqplot", ImVec2(wellMax.x - min.x, wellMax.y - min.y));
    ImGui::EndDisabled();
    const bool hovered = ImGui::IsItemHovered(), active = ImGui::IsItemActive();
    int hot = -1;
    if (!inert) {
        EQModel::Input in;
        in.mouse = ImGui::GetIO().MousePos;
        in.hovered = hovered;
        in.active = active;
        in.pressed = ImGui::IsItemActivated();
        in.doubleClicked = in.pressed && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
        in.alt = ImGui::GetIO().KeyAlt;
        in.wheel = hovered ? ImGui::GetIO().MouseWheel : 0.0f;
        in.now = ImGui::GetTime();
        if (active && in.alt)
            Kit::ClaimAltForDrag();
        // Works on a copy of the EQ and hands it back; the event stays unchanged unless commit is
        // set.
        const EQModel::Result res = EQModel::Gesture(s_state, eng.events[primary].eq, p, r, inMin.y, inMax.y,
                                                     rate, in);
        if (res.commit) {
            // The order matters: the undo step must capture the old EQ, and the new one must be
            // stored before Commit copies its band to the others.
            if (res.undo)
                PushUndo();
            eng.events.Edit()[(size_t)primary].eq = res.eq;
            Commit(selected, primary, res.band);
        }
        hot = res.hot;
        if (hot >= 0) {
            const bool bell = hot == 1 || hot == 2;
            // During a drag the cursor follows the mode held in the drag state; before one, Alt
            // previews whether a press would change Q.
            const bool q = s_state.drag >= 0 ? s_state.dragQ : in.alt;
            ImGui::SetMouseCursor(!bell ? ImGuiMouseCursor_ResizeEW
                                        : (q ? ImGuiMouseCursor_ResizeNS : ImGuiMouseCursor_Hand));
        }
    }
    s_plotHot = hot;

    const SyncEvent::EventEQ& eq = eng.events[primary].eq;
    const bool bypassed = eq.bypass;
    dl->PushClipRect(inMin, inMax, true);
    // Grid.
    struct EqGridLine
    {
        float hz;
        int alpha;
    };
    static const EqGridLine kEqGrid[] = {{100, 70}, {1000, 70}, {10000, 70}, {50, 35},
                                         {200, 35}, {500, 35},  {2000, 35},  {5000, 35}};
    for (const EqGridLine& g : kEqGrid) {
        // Rounding and adding 0.5 puts the line on a pixel centre, so it stays one pixel wide
        // instead of blurring over two.
        const float x = std::round(EQModel::XOfHz(p, g.hz)) + 0.5f;
        dl->AddLine(ImVec2(x, inMin.y), ImVec2(x, inMax.y), Col::WithAlpha(Col::Border, g.alpha), 1.0f);
    }
    for (float db : {12.0f, -12.0f, 0.0f}) {
        const float y = std::round(EQModel::YOfDb(p, db)) + 0.5f;
        dl->AddLine(ImVec2(inMin.x, y), ImVec2(inMax.x, y), Col::WithAlpha(Col::Border, db == 0.0f ? 110 : 35),
                    1.0f);
    }
    if (ui.smallFont) {
        static const struct
        {
            float hz;
            const char* text;
        } kEqLabels[] = {{100, "100"}, {1000, "1k"}, {10000, "10k"}};
        const float fs = ui.smallFont->FontSize;
        for (const auto& l : kEqLabels)
            dl->AddText(ui.smallFont, fs, ImVec2(EQModel::XOfHz(p, l.hz) + 3.0f, p.Bottom() - fs),
                        Col::WithAlpha(Col::TextDim, 160), l.text);
    }
    // Skips the spectrum while the analyser is still set to another event, so levels of a former
    // primary are not shown for this one.
    if (s_an.event == primary && s_an.plan)
        EqDrawAnalyser(dl, p);
    EqFrameGrid grid;
    // Ghosts are numbered in drawing order and not by event index. When one drops out, the later
    // ones move up a place and are evaluated again once. The primary keeps place 0 and is drawn
    // last, on top.
    int place = 1;
    for (int i : selected)
        if (i != primary && EqValid(i) && EQModel::Active(eng.events[i].eq))
            EqDrawCurve(dl, eng.events[i].eq, p, rate, place++, grid, Col::WithAlpha(Col::TextMid, 70), 1.0f, false);
    const bool live = EQModel::Active(eq) && !bypassed;
    EqDrawCurve(dl, eq, p, rate, 0, grid, bypassed ? Col::WithAlpha(Col::TextMid, 150) : Col::Accent, 1.6f, live);

    ImVec2 hd[4];
    EQModel::Handles(eq, p, rate, hd);
    for (int band : {0, 3}) {
        const bool on = band == 0 ? eq.lowCut > 0.0f : eq.highCut > 0.0f;
        const bool emph = s_plotHot == band || s_state.drag == band || s_fieldHot == band;
        // An off cut stays invisible until it is hovered or dragged; it then gets its line but not
        // the shading of the removed range.
        if (!on && !emph)
            continue;
        const ImU32 c = BandColour(band, bypassed);
        const float x = std::round(hd[band].x) + 0.5f;
        dl->AddLine(ImVec2(x, inMin.y), ImVec2(x, inMax.y), Col::WithAlpha(c, emph ? 170 : 70), emph ? 1.5f : 1.0f);
        if (on) {
            if (band == 0)
                dl->AddRectFilled(inMin, ImVec2(x, inMax.y), Col::WithAlpha(c, 14));
            else
                dl->AddRectFilled(ImVec2(x, inMin.y), inMax, Col::WithAlpha(c, 14));
        }
    }
    for (int band = 0; band < 4; band++) {
        const bool idle = band != s_plotHot && band != s_fieldHot;
        const bool cut = band == 0 || band == 3;
        const bool on = band == 0 ? eq.lowCut > 0.0f : band == 3 ? eq.highCut > 0.0f : true;
        // A filled handle marks a band that does something: a cut that is on, or a bell with a
        // gain other than 0. The others are drawn as empty rings.
        const bool used = cut ? on : EQModel::BellOf(eq, band).gain != 0.0f;
        const ImU32 ring = (cut && !on) ? Col::WithAlpha(Col::TextMid, idle ? 110 : 200) : BandColour(band, bypassed);
        if (!idle)
            dl->AddCircleFilled(hd[band], r + 4.0f, Col::WithAlpha(Col::TextMid, 70));
        dl->AddCircleFilled(hd[band], r, used ? ring : Col::PanelDark);
        dl->AddCircle(hd[band], r - 0.5f, ring, 0, idle ? 1.2f : 1.8f);
    }
    if (inert)
        dl->AddRectFilled(inMin, inMax, Col::WithAlpha(Col::Panel, 150));
    dl->PopClipRect();
    DrawRecessOver(dl, inMin, inMax, false);

    // The row height is the h + 6 counted in fieldsH above; EqDrawFields takes the 6 off again for
    // the inner fields.
    EqDrawFields(dl, ImVec2(min.x, fieldsTop), max.x - min.x, h + 6.0f, selected, primary, inert);
}

} // namespace EventEQUI
