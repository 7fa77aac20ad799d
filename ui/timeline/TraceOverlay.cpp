/*
 * Draws the picture analysis over the track area as live curves during the read, then as composite
 * columns, a threshold line and markers, and handles its mouse, arrow keys and menu. Rows and
 * picture events are in picture time, and video.offset is added to reach the timeline or
 * subtracted to come back. The threshold filters events into a list of indices that drawing,
 * stepping and band selection share. Within a frame the threshold controls get a left press first,
 * then the markers, then the rubber band. Focus, selection and menu targets live in the global ui
 * as indices, so they last between frames.
 */
#include "ui/timeline/TraceOverlay.h"

#include "documents/EventPreset.h"
#include "export/interchange/ImportText.h"
#include "model/UIState.h"
#include "picture/VideoPlayer.h"
#include "ui/timeline/EventsLane.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TrackArea.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/TextFit.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The column is not checked, so callers must pass an index that lies inside the features array.
float TraceRowFeature(const FrameAnalysis& r, int column) { return r.features[column]; }

// The change counts by size, not by sign, and motion weighs double: a change of -0.2 with motion
// 0.3 gives 0.2 + 0.6 = 0.8.
float TraceEnergyOf(const FrameAnalysis& r)
{
    return std::fabs(TraceRowFeature(r, kTraceRowBrightnessChange)) + 2.0f * TraceRowFeature(r, kTraceRowMotion);
}

bool TraceIndexIn(const std::vector<int32_t>& v, int32_t i) { return std::find(v.begin(), v.end(), i) != v.end(); }

// Keeps the list free of duplicates and in the order of adding. TraceStepLeft relies on that order
// when it pops the last entry to undo the latest addition.
void TraceAddOnce(std::vector<int32_t>& v, int32_t i)
{
    if (!TraceIndexIn(v, i))
        v.push_back(i);
}

// Moves the playhead (and the picture) to a marker's timeline time while the
// transport is stopped.
void TraceMovePlayhead(float timelineTime)
{
    // During playback the transport owns the playhead, so focusing a marker then changes the focus
    // without a seek.
    if (ui.playing)
        return;
    ui.playhead = timelineTime;
    if (video.loaded)
        VideoSeek(video, timelineTime);
}

} // namespace

// [SECTION] live curves

int TraceLiveHalfWindow(float fps)
{
    // A quarter of a second in frames, cut to a whole number and never below 2: 25 fps gives 6, 10
    // fps gives 2 and 4 fps also gives 2. Rates under 1 count as 1.
    const int w = (int)(0.25f * std::max(1.0f, fps));
    return w < 3 ? 2 : w;
}

// Turns the first n rows into two polylines with a point every 2 pixels, each point the mean of
// the rows around its time. The output is cleared first, so with 4 rows or fewer the caller gets
// empty curves and not those of the last call.
void BuildTraceLiveCurves(const std::vector<FrameAnalysis>& rows, int n, float fps, const TimelineView& v,
                          float pictureOffset, float y0, float H, TraceLiveCurves& out)
{
    out.energy.clear();
    out.motion.clear();
    // The reported count may not exceed the rows that exist, or the loops below would index past
    // the end.
    n = std::min(n, (int)rows.size());
    if (n <= 4)
        return;
    // The small floor keeps the divisions below finite when each row is zero. The peaks come from
    // single rows read so far, so the curves can rescale as more rows arrive.
    float maxE = 0.001f, maxM = 0.001f;
    // Row 0 is left out here and in the averaging below, so it affects neither the scale nor the
    // curve.
    for (int i = 1; i < n; i++) {
        maxE = std::max(maxE, TraceEnergyOf(rows[(size_t)i]));
        maxM = std::max(maxM, TraceRowFeature(rows[(size_t)i], kTraceRowMotion));
    }
    const float rate = std::max(1.0f, fps);
    const int w = TraceLiveHalfWindow(fps);
    for (float x = v.trackLeft; x < v.trackLeft + v.trackWidth; x += 2.0f) {
        // From pixel to timeline time to picture time. A negative result lies before the picture
        // starts and gets no point.
        const float s = XToTime(v, x) - pictureOffset;
        if (s < 0.0f)
            continue;
        const int i = std::max(1, (int)(s * rate));
        // Time does not fall as x grows, so once a column passes the last row read the remaining
        // columns would too.
        if (i >= n)
            break;
        // The window shrinks at both ends and does not read outside rows 1 to n-1. At 25 fps and 2
        // s, i is 50 and w is 6, so rows 44 to 56 are averaged, 13 in all.
        const int lo = std::max(1, i - w), hi = std::min(i + w, n - 1);
        float e = 0.0f, m = 0.0f;
        for (int k = lo; k <= hi; k++) {
            e += TraceEnergyOf(rows[(size_t)k]);
            m += TraceRowFeature(rows[(size_t)k], kTraceRowMotion);
        }
        // Dividing by the actual number of rows, not by 2w+1, keeps the curve from sagging where
        // the window is cut short.
        const float count = (float)(hi - lo + 1);
        e /= count;
        m /= count;
        // Screen y grows downwards, so a level of 1 lands on y0 and a level of 0 on y0 + H.
        out.energy.push_back(ImVec2(x, y0 + (1.0f - std::min(1.0f, e / maxE)) * H));
        out.motion.push_back(ImVec2(x, y0 + (1.0f - std::min(1.0f, m / maxM)) * H));
    }
}

// [SECTION] composite and threshold

float TraceCompositeScale(float maxComposite) { return maxComposite > 0.001f ? 1.0f / maxComposite : 1.0f; }

float TraceCompositeLevel(float c, float k)
{
    if (k < 1e-6f)
        return 0.0f;
    const float v = std::min(1.0f, std::max(0.0f, c * k));
    return std::isnan(v) ? 0.0f : std::pow(v, 0.72f);
}

// Reads a column between two rows by linear interpolation, row i standing for time i / fps. At 25
// fps, s = 1.03 gives position 25.75, which is a quarter of row 25 plus three quarters of row 26.
// Times before 0 read row 0, times past the end read the last row, and no rows give 0.
float TraceRowValueAt(const std::vector<FrameAnalysis>& rows, float fps, float s, int column)
{
    if (rows.empty())
        return 0.0f;
    const float pos = std::max(0.0f, s * std::max(1.0f, fps));
    const int last = (int)rows.size() - 1;
    const int i0 = std::min((int)std::floor(pos), last);
    // On the last row both indices are equal, so the blend returns that row's value whatever t is.
    const int i1 = std::min(i0 + 1, last);
    const float t = std::min(1.0f, pos - (float)i0);
    const float a = TraceRowFeature(rows[(size_t)i0], column), b = TraceRowFeature(rows[(size_t)i1], column);
    return a + (b - a) * t;
}

// The inverse of the line position in DrawTraceOverlay, (1 - threshold) * H + y0. With y0 = 50 and
// H = 100, a pointer at 80 gives 0.7; a pointer outside the area gives 0 or 1.
float TraceThresholdAtY(float py, float y0, float H)
{
    // Written as a negation so that a NaN height is caught along with zero and negative ones.
    if (!(H > 0.0f))
        return 0.0f;
    const float t = 1.0f - (py - y0) / H;
    return std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f);
}

// The bound is inclusive in both directions, with a slack of 0.0001 so that rounding does not drop
// an event sitting on the line. Such an event therefore passes whichever side is kept.
bool TracePassesThreshold(float level, float threshold, bool above)
{
    return above ? level >= threshold - 0.0001f : level <= threshold + 0.0001f;
}

// The number shown in the pill. It leaves out events that are switched off and those of type 2, so
// it can be lower than the length of the list TraceListedEvents builds.
int TraceCountEvents(const std::vector<VideoDetectedEvent>& events, float threshold, bool above)
{
    int n = 0;
    for (const VideoDetectedEvent& e : events)
        if (e.type != 2 && e.accepted && TracePassesThreshold(e.confidence, threshold, above))
            n++;
    return n;
}

// Collects indices into events, not copies, in rising order. Events that are switched off stay
// listed, because their markers must remain visible and clickable to be switched on again.
void TraceListedEvents(const std::vector<VideoDetectedEvent>& events, float threshold, bool above,
                       std::vector<int32_t>& out)
{
    out.clear();
    for (int i = 0; i < (int)events.size(); i++)
        if (TracePassesThreshold(events[(size_t)i].confidence, threshold, above))
            out.push_back(i);
}

// [SECTION] recipe labels

void PlaceTraceLabels(const std::vector<TraceLabelSlot>& labels, int rowCount, std::vector<int32_t>& rowOf)
{
    // A row of -1 means the label found no room, and the drawing loop skips it. The result stays
    // parallel to the input.
    rowOf.assign(labels.size(), -1);
    // Right end of the last label placed in each row. The clamp below keeps rowCount within these
    // four entries.
    float rowEnd[4];
    rowCount = std::clamp(rowCount, 0, 4);
    for (int r = 0; r < rowCount; r++)
        rowEnd[r] = -FLT_MAX;
    // Takes the first row with room, which works only if the labels come sorted by x, because a
    // row remembers just its last end. A label at 100 with width 40 ends its row at 143: the next
    // one at 149 fits the same row, since 149 - 6 = 143, while one at 148 moves to the next row.
    for (size_t i = 0; i < labels.size(); i++) {
        const float x = std::round(labels[i].x);
        for (int r = 0; r < rowCount; r++) {
            if (rowEnd[r] > x - 6.0f)
                continue;
            rowOf[i] = r;
            rowEnd[r] = labels[i].x + labels[i].w + 3.0f;
            break;
        }
    }
}

// Sets aside 20 pixels of the height and fits whole rows into the rest, up to 4. A height of 60
// with rows of 15 leaves 40, so 2 rows; a rest smaller than one row gives 0, and then no label is
// placed.
int TraceLabelRowCount(float H, float rowHeight)
{
    if (!(rowHeight > 0.0f) || H - 20.0f < rowHeight)
        return 0;
    return std::min(4, (int)((H - 20.0f) / rowHeight));
}

// [SECTION] selection, keys and menu

bool IsTraceEventSelected(int32_t index) { return TraceIndexIn(ui.traceSelCandidates, index); }

// Here p is a position in the list, not an event index. It is clamped, so callers may step one
// past either end, and an empty list leaves the focus as it was.
void FocusTraceEvent(const std::vector<int32_t>& list, int p)
{
    if (list.empty())
        return;
    p = std::clamp(p, 0, (int)list.size() - 1);
    const int32_t index = list[(size_t)p];
    // Focus kind 0 means traceFocusIndex points into the picture events, 1 means the imported
    // markers, and -1 means nothing is focused.
    ui.traceFocusKind = 0;
    ui.traceFocusIndex = index;
    if (index >= 0 && index < (int)ui.optical.events.size())
        TraceMovePlayhead(ui.optical.events[(size_t)index].time + video.offset);
}

namespace {

// Gives -1 when the focus is on an imported marker or on nothing, and also when the focused event
// no longer passes the threshold. The step functions then start from an end of the list.
int TraceCurrentPosition(const std::vector<int32_t>& list)
{
    if (ui.traceFocusKind != 0)
        return -1;
    const auto it = std::find(list.begin(), list.end(), ui.traceFocusIndex);
    return it == list.end() ? -1 : (int)(it - list.begin());
}

} // namespace

void TraceStepRight(bool shift)
{
    // The list is built anew from the current threshold and side, so a step does not depend on
    // what was drawn last.
    std::vector<int32_t> list;
    TraceListedEvents(ui.optical.events, ui.opticalDetail, ui.traceKeepAbove, list);
    const int c = TraceCurrentPosition(list);
    // Without a current position the step lands on the first event. At the last event the function
    // returns before touching the selection.
    const int next = c < 0 ? 0 : c + 1;
    if (next >= (int)list.size())
        return;
    // Shift extends the selection with both the event being left and the one reached: with the
    // focus on position 2, positions 2 and 3 end up selected. A plain step drops the picture event
    // selection.
    if (shift) {
        if (c >= 0)
            TraceAddOnce(ui.traceSelCandidates, list[(size_t)c]);
        TraceAddOnce(ui.traceSelCandidates, list[(size_t)next]);
    } else {
        ui.traceSelCandidates.clear();
    }
    FocusTraceEvent(list, next);
}

// With Shift this takes back the latest addition to the selection and leaves the focus where it
// is. Without Shift it clears the selection and moves the focus one event back.
void TraceStepLeft(bool shift)
{
    if (shift) {
        if (!ui.traceSelCandidates.empty())
            ui.traceSelCandidates.pop_back();
        return;
    }
    std::vector<int32_t> list;
    TraceListedEvents(ui.optical.events, ui.opticalDetail, ui.traceKeepAbove, list);
    const int c = TraceCurrentPosition(list);
    ui.traceSelCandidates.clear();
    // With no current position the step goes to the last event. From the first event c - 1 is -1,
    // which FocusTraceEvent clamps back to 0, and an empty list passes -1 to a call that returns
    // at once.
    FocusTraceEvent(list, c < 0 ? (int)list.size() - 1 : c - 1);
}

// True as soon as one menu target is switched on. The targets were stored when the menu opened, so
// each index is checked against the present size before use.
bool TraceMenuImportEnabled()
{
    for (int32_t i : ui.tracePlaceCandidates)
        if (i >= 0 && i < (int)ui.optical.events.size() && ui.optical.events[(size_t)i].accepted)
            return true;
    for (int32_t i : ui.tracePlaceMarkers)
        if (i >= 0 && i < (int)ui.importedMarkerRows.size() && ui.importedMarkerRows[(size_t)i].include)
            return true;
    return false;
}

// Applies to the stored menu targets, not to the live selection, and skips indices that no longer
// fit. Candidates and imported markers keep this state in different fields.
void TraceMenuSetOn(bool on)
{
    for (int32_t i : ui.tracePlaceCandidates)
        if (i >= 0 && i < (int)ui.optical.events.size())
            ui.optical.events[(size_t)i].accepted = on;
    for (int32_t i : ui.tracePlaceMarkers)
        if (i >= 0 && i < (int)ui.importedMarkerRows.size())
            ui.importedMarkerRows[(size_t)i].include = on;
}

// Gives the menu targets a recipe name; null stands for no recipe and writes an empty one.
void TraceMenuSetRecipe(const char* name)
{
    // Zeroed in full, so a null name leaves an empty string and the memcpy below copies no stray
    // bytes. Names are cut to 63 bytes plus the terminator.
    char cut[64] = {};
    if (name)
        std::snprintf(cut, sizeof(cut), "%s", name);
    // The copy is always 64 bytes long, so presetName must be at least that large.
    for (int32_t i : ui.tracePlaceCandidates)
        if (i >= 0 && i < (int)ui.optical.events.size())
            std::memcpy(ui.optical.events[(size_t)i].presetName, cut, sizeof(cut));
    for (int32_t i : ui.tracePlaceMarkers)
        if (i >= 0 && i < (int)ui.importedMarkerRows.size())
            ImportText::CopyField(ui.importedMarkerRows[(size_t)i].recipe, cut);
}

// Raises a flag and does no importing itself; the targets stay in tracePlaceCandidates and
// tracePlaceMarkers. The check is repeated here so that a call from elsewhere cannot request an
// import with nothing switched on.
void TraceMenuRequestImport()
{
    if (TraceMenuImportEnabled())
        ui.tracePlaceRequest = true;
}

// [SECTION] the overlay

namespace {

constexpr float kTracePi = 3.14159265358979f;

// A marker that is on gets thicker, denser and stronger dashes: 3.5 pixels in every 6, against 3
// in every 7 when off.
void TraceDashedStem(ImDrawList* dl, float x, float yA, float yB, bool on, ImU32 colour)
{
    const float dash = on ? 3.5f : 3.0f, period = on ? 6.0f : 7.0f, thick = on ? 1.5f : 1.0f;
    const ImU32 c = Col::WithAlpha(colour, on ? 180 : 35);
    if ((c & IM_COL32_A_MASK) == 0)
        return;
    // Dashes as plain rectangles, reserved once per stem: thousands of stems
    // over a long trace make anti-aliased lines, and a call per dash, the
    // overlay's main cost.
    const float x0 = x + 0.5f - thick * 0.5f, x1 = x + 0.5f + thick * 0.5f;
    // Counts the dashes with the same repeated addition as the writing loop, so both agree to the
    // last rounding. From 12 to 30 with period 6 the starts are 12, 18 and 24, so 3 dashes.
    int n = 0;
    for (float y = yA; y < yB; y += period)
        n++;
    if (n == 0)
        return;
    // The same vertices and indices as n calls of AddRectFilled, written inline.
    dl->PrimReserve(n * 6, n * 4);
    // The texture's white pixel makes the rectangles come out in their plain vertex colour.
    const ImVec2 uv = dl->_Data->TexUvWhitePixel;
    float y = yA;
    for (int i = 0; i < n; i++, y += period) {
        // The last dash is cut at yB so that it does not stick out below the stem.
        const float yEnd = std::min(y + dash, yB);
        // Read after PrimReserve, which may start a new vertex offset, and again for each dash,
        // because PrimWriteVtx advances it.
        const ImDrawIdx k = (ImDrawIdx)dl->_VtxCurrentIdx;
        // Two triangles share the corner k and the diagonal to k + 2. Six indices and four
        // vertices per dash must match the reservation exactly.
        dl->PrimWriteIdx(k);
        dl->PrimWriteIdx((ImDrawIdx)(k + 1));
        dl->PrimWriteIdx((ImDrawIdx)(k + 2));
        dl->PrimWriteIdx(k);
        dl->PrimWriteIdx((ImDrawIdx)(k + 2));
        dl->PrimWriteIdx((ImDrawIdx)(k + 3));
        dl->PrimWriteVtx(ImVec2(x0, y), uv, c);
        dl->PrimWriteVtx(ImVec2(x1, y), uv, c);
        dl->PrimWriteVtx(ImVec2(x1, yEnd), uv, c);
        dl->PrimWriteVtx(ImVec2(x0, yEnd), uv, c);
    }
}

// Emphasis wins over hover, and both replace the dashes with a solid line; the on state shows in
// the stem only when neither applies.
void TraceStem(ImDrawList* dl, float x, float yA, float yB, bool emphasised, bool hovered, bool on, ImU32 colour)
{
    if (emphasised)
        dl->AddLine(ImVec2(x + 0.5f, yA), ImVec2(x + 0.5f, yB), Col::WithAlpha(Col::Accent, 200), 2.0f);
    else if (hovered)
        dl->AddLine(ImVec2(x + 0.5f, yA), ImVec2(x + 0.5f, yB), Col::Playhead, 2.0f);
    else
        TraceDashedStem(dl, x, yA, yB, on, colour);
}

// Six points 60 degrees apart, from 0 to 300, make a small hexagon; the fill closes the last side.
void TraceRecipeDot(ImDrawList* dl, ImVec2 c, bool on)
{
    dl->PathArcTo(c, 2.0f, 0.0f, 300.0f * kTracePi / 180.0f, 5);
    dl->PathFillConvex(IM_COL32(255, 255, 255, on ? 200 : 100));
}

// Separate segments without joins; fewer than two points draw nothing.
void TracePolyline(ImDrawList* dl, const std::vector<ImVec2>& pts, ImU32 colour)
{
    for (size_t i = 1; i < pts.size(); i++)
        dl->AddLine(pts[i - 1], pts[i], colour, 1.5f);
}

// One quad per pair of neighbouring points, reaching down to y1, because the area under a curve is
// not convex and could not be filled as a single shape.
void TraceFillUnder(ImDrawList* dl, const std::vector<ImVec2>& pts, float y1, ImU32 colour)
{
    for (size_t i = 1; i < pts.size(); i++)
        dl->AddQuadFilled(pts[i - 1], pts[i], ImVec2(pts[i].x, y1), ImVec2(pts[i - 1].x, y1), colour);
}

// A recipe name waiting to be drawn. Labels are gathered during the marker loops and placed
// afterwards, once the whole set can be sorted.
struct TraceLabel {
    float x = 0.0f, w = 0.0f;
    // Borrowed from the event or marker, not copied, so it is good only while those arrays stay
    // unchanged; the list is refilled on each draw that reaches the markers.
    const char* name = nullptr;
    bool on = false, emphasised = false;
};

// Scratch buffers kept between frames so that clearing them preserves their capacity. They hold no
// state that the next frame relies on, and sharing them means the overlay cannot be drawn from two
// threads at once.
std::vector<ImVec2> s_traceColumnTops;
std::vector<ImU32> s_traceColumnLine;
std::vector<ImVec2> s_traceAdaptive;
std::vector<int32_t> s_traceListed;
std::vector<TraceLabel> s_traceLabels;
std::vector<TraceLabelSlot> s_traceSlots;
std::vector<int32_t> s_traceRowOf;
TraceLiveCurves s_traceLive;

} // namespace

// Must run inside the ImGui window that holds the track area, since hover, the popup id and
// clipping refer to the current window. Input is handled while drawing, so an edit made late in
// the frame shows in the earlier layers one frame later.
void DrawTraceOverlay(ImDrawList* dl, const TimelineFrame& f)
{
    const TimelineView& v = f.view;
    const float left = v.trackLeft, right = v.trackLeft + v.trackWidth;
    const float y0 = g_trackArea.innerMin.y, y1 = g_trackArea.innerMax.y, H = y1 - y0;
    if (!(H > 0.0f) || !(v.trackWidth > 0.0f))
        return;
    const std::vector<FrameAnalysis>& rows = ui.optical.frames;
    const float fps = std::max(1.0f, ui.optical.fps);
    const float offset = video.offset;
    const float pictureEnd = std::max(0.0f, video.duration);
    ImGuiIO& io = ImGui::GetIO();
    const ImVec2 mp = io.MousePos;
    const bool windowHovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    // The same id serves the open test, OpenPopup and BeginPopupEx, so it is computed once, under
    // one id stack.
    const ImGuiID menuId = ImGui::GetID("##traceMarkerCtx");
    const bool menuOpen = ImGui::IsPopupOpen(menuId, 0);
    const bool inArea = windowHovered && !menuOpen && mp.x >= left && mp.x < right && mp.y >= y0 && mp.y <= y1;
    // Set when the pill or the threshold line claims the left press, so that neither a marker nor
    // the rubber band reacts to the same click.
    bool pressTaken = false;
    // What the pointer is over is this frame's alone.
    ui.traceHoverEvent = ui.traceHoverMarker = -1;

    // Matched by the PopClipRect after the rubber band. A return placed between the two would
    // leave the clip rectangle on the stack.
    dl->PushClipRect(ImVec2(left, y0), ImVec2(right, y1), true);

    // Live curves while the worker reads the picture.
    const int framesRead = ui.traceFramesRead.load(std::memory_order_acquire);
    // The count is loaded before any row value is read, and only rows below it are used. The
    // curves give way to the composite as soon as the result is valid.
    if (ui.traceRunning && !ui.opticalValid && framesRead > 4) {
        BuildTraceLiveCurves(rows, framesRead, ui.optical.fps, v, offset, y0, H, s_traceLive);
        if (s_traceLive.energy.size() >= 2) {
            TraceFillUnder(dl, s_traceLive.energy, y1, Col::WithAlpha(Col::Energy, 50));
            TracePolyline(dl, s_traceLive.energy, Col::WithAlpha(Col::Energy, 160));
            TraceFillUnder(dl, s_traceLive.motion, y1, Col::WithAlpha(Col::Flow, 40));
            TracePolyline(dl, s_traceLive.motion, Col::WithAlpha(Col::Flow, 140));
        }
    }

    const bool result = ui.opticalValid && rows.size() >= 2;
    // Both settings are copied before input is handled, so the columns, the count and the listed
    // markers of one frame agree. A drag or a flip shows from the next frame.
    const float threshold = ui.opticalDetail;
    const bool above = ui.traceKeepAbove;
    const float yt = (1.0f - threshold) * H + y0;
    if (result) {
        // Composite columns.
        const float k = TraceCompositeScale(ui.optical.maxCompositeEnergy);
        // The stronger tint marks the side that is kept, so the two colours trade places when the
        // direction flips.
        const ImU32 counted = above ? Col::WithAlpha(Col::Flow, 60) : Col::WithAlpha(Col::Intensity, 20);
        const ImU32 uncounted = above ? Col::WithAlpha(Col::Intensity, 20) : Col::WithAlpha(Col::Flow, 60);
        s_traceColumnTops.clear();
        s_traceColumnLine.clear();
        s_traceAdaptive.clear();
        for (float x = left; x < right; x += 2.0f) {
            const float s = XToTime(v, x) - offset;
            if (s < 0.0f || s > pictureEnd)
                continue;
            const float c = TraceRowValueAt(rows, fps, s, kTraceRowComposite);
            const float lv = TraceCompositeLevel(c, k);
            const float y = (1.0f - lv) * H + y0;
            // The part of the column above the line exists only when the level exceeds the
            // threshold. With y0 = 0, H = 100, a level of 0.8 and a threshold of 0.5, it spans 20
            // to 50 and the lower part 50 to 100.
            if (y < yt)
                dl->AddRectFilled(ImVec2(x, y), ImVec2(x + 2.0f, yt), counted);
            dl->AddRectFilled(ImVec2(x, std::max(y, yt)), ImVec2(x + 2.0f, y1), uncounted);
            const bool pass = above ? lv >= threshold : lv <= threshold;
            s_traceColumnTops.push_back(ImVec2(x, y));
            s_traceColumnLine.push_back(pass ? Col::WithAlpha(Col::Flow, 225) : Col::WithAlpha(Col::Intensity, 85));
            const float a = TraceRowValueAt(rows, fps, s, kTraceRowAdaptive);
            s_traceAdaptive.push_back(ImVec2(x, (1.0f - std::min(1.0f, a * k)) * H + y0));
        }
        // A segment takes the colour of its left point, so the change of colour falls on the first
        // column that differs.
        for (size_t i = 1; i < s_traceColumnTops.size(); i++)
            dl->AddLine(s_traceColumnTops[i - 1], s_traceColumnTops[i], s_traceColumnLine[i - 1], 1.5f);
        TracePolyline(dl, s_traceAdaptive, Col::WithAlpha(Col::Threshold, 150));

        // Count, threshold line and pill.
        char countText[16];
        std::snprintf(countText, sizeof(countText), "%d",
                      TraceCountEvents(ui.optical.events, threshold, above));
        ImFont* font = ui.smallFont ? ui.smallFont : ImGui::GetFont();
        const float fontSize = ui.smallFont ? ui.smallFont->FontSize : ImGui::GetFontSize();
        const ImVec2 ts = font->CalcTextSizeA(fontSize, FLT_MAX, 0.0f, countText);
        // 21 pixels hold the triangle before the text and 7 follow it. A text 14 wide gives 42,
        // and with right = 1000 the pill runs from 954 to 996.
        const float wp = 21.0f + ts.x + 7.0f;
        const ImVec2 pMin(right - wp - 4.0f, yt - 8.0f), pMax(right - 4.0f, yt + 8.0f);
        bool pillHover = false, lineHover = false;
        if (!menuOpen && windowHovered) {
            pillHover = mp.x >= pMin.x && mp.x <= pMax.x && mp.y >= pMin.y && mp.y <= pMax.y;
            // The line can be grabbed within 5 pixels, but the pill lies over it and wins, so
            // clicking the pill flips the side and does not start a drag.
            lineHover = !pillHover && mp.x >= left && mp.x < right && std::fabs(mp.y - yt) <= 5.0f;
            if (pillHover && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
                ui.traceKeepAbove = !ui.traceKeepAbove;
                pressTaken = true;
            } else if (lineHover && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
                ui.traceThresholdDrag = true;
                pressTaken = true;
            }
        }
        // Once begun, the drag follows the button alone, so it goes on when the pointer leaves the
        // line or the area; TraceThresholdAtY clamps the value.
        if (ui.traceThresholdDrag) {
            if (ImGui::IsMouseDown(ImGuiMouseButton_Left))
                ui.opticalDetail = TraceThresholdAtY(mp.y, y0, H);
            else
                ui.traceThresholdDrag = false;
        }
        if (pillHover)
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        else if (lineHover || ui.traceThresholdDrag)
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
        const bool lineHot = lineHover || ui.traceThresholdDrag;
        dl->AddLine(ImVec2(left + 0.5f, yt + 0.5f), ImVec2(pMin.x - 3.0f + 0.5f, yt + 0.5f),
                    Col::WithAlpha(Col::Flow, lineHot ? 230 : 135), lineHot ? 2.0f : 1.0f);
        dl->AddRectFilled(pMin, pMax, Col::WithAlpha(Col::Flow, pillHover ? 240 : 195), 3.0f);
        const float cx = pMin.x + 11.5f;
        if (above)
            dl->AddTriangleFilled(ImVec2(cx, yt - 4.0f), ImVec2(cx - 4.5f, yt + 3.0f), ImVec2(cx + 4.5f, yt + 3.0f),
                                  Col::TextOnAccent);
        else
            dl->AddTriangleFilled(ImVec2(cx, yt + 4.0f), ImVec2(cx + 4.5f, yt - 3.0f), ImVec2(cx - 4.5f, yt - 3.0f),
                                  Col::TextOnAccent);
        dl->AddText(font, fontSize, ImVec2(pMin.x + 21.0f, yt - ts.y * 0.5f), Col::TextOnAccent, countText);
    }

    // Markers.
    const std::vector<VideoDetectedEvent>& events = ui.optical.events;
    std::vector<UIState::ParsedImportMarker>& markers = ui.importedMarkerRows;
    const bool showMarkers = result || !markers.empty();
    // Source 0 shows picture events alone, 1 shows imported markers alone, and other values show
    // both.
    const bool listEvents = showMarkers && ui.opticalValid && ui.traceSource != 1 && !events.empty();
    const bool listMarkers = showMarkers && ui.traceSource != 0 && !markers.empty();
    s_traceListed.clear();
    if (listEvents)
        TraceListedEvents(events, threshold, above, s_traceListed);
    s_traceLabels.clear();
    // Hover and clicks on markers are off during a band or a threshold drag, so moving across a
    // marker does not light it up.
    const bool hitTests = windowHovered && !menuOpen && !ui.traceBandActive && !ui.traceThresholdDrag;
    const bool press = ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !pressTaken;
    bool markerHit = false;
    const char* tip = nullptr;
    for (int32_t i : s_traceListed) {
        VideoDetectedEvent& e = ui.optical.events[(size_t)i];
        // Event times are picture times and need the offset; the imported markers below are
        // already in timeline time and do not.
        const float x = TimeToX(v, e.time + offset);
        if (x < left || x > right)
            continue;
        const bool current = ui.traceFocusKind == 0 && ui.traceFocusIndex == i;
        const bool selected = IsTraceEventSelected(i);
        bool hovered = false;
        if (hitTests) {
            // The knob has a wider target than the stem: 7 pixels beside the marker hits at y0 + 5
            // but misses at y0 + 40. Where the two overlap the press counts as one on the knob.
            const bool knob = std::fabs(mp.x - x) <= 9.0f && mp.y >= y0 - 2.0f && mp.y <= y0 + 14.0f;
            const bool stem = std::fabs(mp.x - x) <= 4.0f && mp.y >= y0 && mp.y <= y1;
            hovered = knob || stem;
            if (hovered) {
                ui.traceHoverEvent = i;
                ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
                if (e.presetName[0])
                    tip = e.presetName;
            }
            // markerHit lets one press act on one marker only, the first that is hit, and later
            // keeps the rubber band from starting.
            if (hovered && press && !markerHit) {
                markerHit = true;
                ui.traceSelCandidates.clear();
                ui.traceSelMarkers.clear();
                // The knob switches the event on or off and leaves the focus alone; the stem
                // focuses it and moves the playhead.
                if (knob) {
                    e.accepted = !e.accepted;
                } else {
                    ui.traceFocusKind = 0;
                    ui.traceFocusIndex = i;
                    TraceMovePlayhead(e.time + offset);
                }
            }
        }
        const bool emph = current || selected;
        if (current) {
            // The span the event suggests, placed so that its sync point falls on the marker. An
            // event at 10 s with a sync offset of 0.4 and a duration of 1.5 covers 9.6 to 11.1 s
            // before the video offset is added. Both ends are clamped to the track.
            const float sx = std::clamp(TimeToX(v, e.time - e.suggestedSyncOffset + offset), left, right);
            const float ex =
                std::clamp(TimeToX(v, e.time - e.suggestedSyncOffset + e.suggestedDuration + offset), left, right);
            dl->AddRectFilled(ImVec2(sx, y0), ImVec2(ex, y1), Col::WithAlpha(Col::Accent, 15));
            dl->AddLine(ImVec2(sx, y0 + 6.0f), ImVec2(ex, y0 + 6.0f), Col::WithAlpha(Col::Accent, 80), 1.5f);
        }
        const ImU32 kc = emph ? Col::Accent : Col::PitchDown;
        const ImVec2 kp(x, y0 + 6.0f);
        if (e.accepted) {
            // Twelve points 30 degrees apart; stopping at 330 avoids doubling the first point.
            dl->PathArcTo(kp, 5.0f, 0.0f, 330.0f * kTracePi / 180.0f, 11);
            dl->PathFillConvex(Col::WithAlpha(kc, 220));
        } else {
            dl->PathArcTo(kp, 4.5f, 0.0f, 330.0f * kTracePi / 180.0f, 11);
            dl->PathStroke(Col::WithAlpha(kc, emph ? 140 : 100), 0, 1.5f);
        }
        if (e.presetName[0])
            TraceRecipeDot(dl, kp, e.accepted);
        TraceStem(dl, x, y0 + 12.0f, y1, emph, hovered, e.accepted, Col::PitchDown);
        // The width stays 0 here and is measured later with the label font.
        if (e.presetName[0])
            s_traceLabels.push_back({x, 0.0f, e.presetName, e.accepted, hovered || emph});
    }
    if (listMarkers) {
        for (int i = 0; i < (int)markers.size(); i++) {
            UIState::ParsedImportMarker& m = markers[(size_t)i];
            const float x = TimeToX(v, m.time);
            if (x < left || x > right)
                continue;
            const bool current = ui.traceFocusKind == 1 && ui.traceFocusIndex == i;
            const bool selected = TraceIndexIn(ui.traceSelMarkers, i);
            bool hovered = false;
            if (hitTests) {
                // The same scheme as for events with slightly different reach, 7 pixels for the
                // knob and 5 for the stem. An event already hit by this press keeps it.
                const bool knob = std::fabs(mp.x - x) <= 7.0f && mp.y >= y0 - 2.0f && mp.y <= y0 + 13.0f;
                const bool stem = std::fabs(mp.x - x) <= 5.0f && mp.y >= y0 && mp.y <= y1;
                hovered = knob || stem;
                if (hovered) {
                    ui.traceHoverMarker = i;
                    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
                    if (m.recipe[0])
                        tip = m.recipe;
                }
                if (hovered && press && !markerHit) {
                    markerHit = true;
                    ui.traceSelCandidates.clear();
                    ui.traceSelMarkers.clear();
                    if (knob) {
                        m.include = !m.include;
                    } else {
                        ui.traceFocusKind = 1;
                        ui.traceFocusIndex = i;
                        TraceMovePlayhead(m.time);
                    }
                }
            }
            const ImU32 mc = selected ? Col::Accent : Col::TraceImport;
            const ImVec2 d[4] = {ImVec2(x, y0 + 1.0f), ImVec2(x + 5.0f, y0 + 6.0f), ImVec2(x, y0 + 11.0f),
                                 ImVec2(x - 5.0f, y0 + 6.0f)};
            if (m.include)
                dl->AddConvexPolyFilled(d, 4, Col::WithAlpha(mc, 220));
            else
                dl->AddPolyline(d, 4, Col::WithAlpha(mc, 100), ImDrawFlags_Closed, 1.5f);
            if (m.recipe[0])
                TraceRecipeDot(dl, ImVec2(x, y0 + 6.0f), m.include);
            TraceStem(dl, x, y0 + 13.0f, y1, current || selected, hovered, m.include, Col::TraceImport);
            if (m.recipe[0])
                s_traceLabels.push_back({x, 0.0f, m.recipe, m.include, hovered || current || selected});
        }
    }
    // Shown after both loops, so overlapping markers give one tooltip and not several.
    if (tip)
        ThemedTooltip("%s", tip);

    // Recipe labels in up to 4 rows.
    if (!s_traceLabels.empty()) {
        ImFont* font = ui.smallFont ? ui.smallFont : ImGui::GetFont();
        const float size = ui.smallFont ? ui.smallFont->FontSize : ImGui::GetFontSize();
        // Row height follows the font: a size of 13 gives 4 + 11.7, rounded to 16.
        const float r = std::round(4.0f + 0.9f * size);
        // Events and markers were appended one group after the other, while PlaceTraceLabels needs
        // them in order of x.
        std::sort(s_traceLabels.begin(), s_traceLabels.end(),
                  [](const TraceLabel& a, const TraceLabel& b) { return a.x < b.x; });
        s_traceSlots.clear();
        for (TraceLabel& l : s_traceLabels) {
            // Measured at the reduced size used for drawing, or the boxes would not fit their
            // text.
            l.w = font->CalcTextSizeA(size * 0.9f, FLT_MAX, 0.0f, l.name).x;
            s_traceSlots.push_back({l.x, l.w});
        }
        // Labels, slots and rows share one index, so the label list must not be reordered after
        // this point.
        PlaceTraceLabels(s_traceSlots, TraceLabelRowCount(H, r), s_traceRowOf);
        const float firstTop = std::round(y0 + 15.0f);
        for (size_t i = 0; i < s_traceLabels.size(); i++) {
            if (s_traceRowOf[i] < 0)
                continue;
            const TraceLabel& l = s_traceLabels[i];
            const float top = firstTop + (float)s_traceRowOf[i] * r;
            dl->AddRectFilled(ImVec2(l.x - 3.0f, top), ImVec2(l.x + l.w + 3.0f, top + r - 1.0f),
                              Col::WithAlpha(Col::Panel, 225), 3.0f);
            const ImU32 tc = l.emphasised ? Col::Text : l.on ? Col::TextMid : Col::TextDim;
            dl->AddText(font, size * 0.9f, ImVec2(l.x, top + (r - 1.0f - size * 0.9f) * 0.5f), tc, l.name);
        }
    }

    // Keyboard over the listed picture events.
    // The main window's shortcuts leave the arrows to the trace review.
    if (listEvents && !io.WantTextInput) {
        // Repeat is on, so holding an arrow keeps stepping through the events.
        if (ImGui::IsKeyPressed(ImGuiKey_RightArrow, true))
            TraceStepRight(io.KeyShift);
        else if (ImGui::IsKeyPressed(ImGuiKey_LeftArrow, true))
            TraceStepLeft(io.KeyShift);
    }

    // Rubber band over the markers.
    if (press && inArea && !markerHit && !pressTaken && !ui.traceThresholdDrag) {
        // A press on empty track starts the band. Both ends begin at the same x, so it counts as a
        // plain click until it has been pulled more than 3 pixels.
        ui.traceBandActive = true;
        ui.traceBandStartX = ui.traceBandEndX = mp.x;
        ui.traceBandShift = io.KeyShift;
        if (io.KeyShift) {
            // Shift is sampled at the press and the selection of that moment is stored, so the
            // band adds to it; without Shift the band starts from nothing.
            ui.traceBandBaseEvents = ui.traceSelCandidates;
            ui.traceBandBaseMarkers = ui.traceSelMarkers;
        } else {
            ui.traceBandBaseEvents.clear();
            ui.traceBandBaseMarkers.clear();
        }
    }
    if (ui.traceBandActive) {
        if (ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
            ui.traceBandEndX = mp.x;
            if (std::fabs(ui.traceBandEndX - ui.traceBandStartX) > 3.0f) {
                const float bx0 = std::min(ui.traceBandStartX, ui.traceBandEndX);
                const float bx1 = std::max(ui.traceBandStartX, ui.traceBandEndX);
                ui.traceFocusKind = ui.traceFocusIndex = -1;
                // The selection is rebuilt from the stored base in every frame of the drag, so
                // pulling the band back releases the markers it no longer covers.
                ui.traceSelCandidates = ui.traceBandBaseEvents;
                ui.traceSelMarkers = ui.traceBandBaseMarkers;
                // Only events that pass the threshold can be caught, since the others have no
                // marker to see.
                for (int32_t i : s_traceListed) {
                    const float x = TimeToX(v, events[(size_t)i].time + offset);
                    if (x >= bx0 && x <= bx1)
                        TraceAddOnce(ui.traceSelCandidates, i);
                }
                if (listMarkers)
                    for (int i = 0; i < (int)markers.size(); i++) {
                        const float x = TimeToX(v, markers[(size_t)i].time);
                        if (x >= bx0 && x <= bx1)
                            TraceAddOnce(ui.traceSelMarkers, i);
                    }
                dl->AddRectFilled(ImVec2(bx0, y0), ImVec2(bx1, y1), Col::WithAlpha(Col::Accent, 20));
                dl->AddRect(ImVec2(bx0, y0), ImVec2(bx1, y1), Col::WithAlpha(Col::Accent, 80));
            }
        } else {
            // A click that never became a band clears, unless Shift was held.
            if (std::fabs(ui.traceBandEndX - ui.traceBandStartX) <= 3.0f && !ui.traceBandShift) {
                ui.traceFocusKind = ui.traceFocusIndex = -1;
                ui.traceSelCandidates.clear();
                ui.traceSelMarkers.clear();
            }
            ui.traceBandActive = false;
        }
    }
    dl->PopClipRect();

    // The marker menu.
    if (inArea && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
        const bool anySelected = !ui.traceSelCandidates.empty() || !ui.traceSelMarkers.empty();
        // A selection takes precedence over the marker under the pointer. With neither, a right
        // click opens no menu.
        if (anySelected || ui.traceHoverEvent >= 0 || ui.traceHoverMarker >= 0) {
            ui.tracePlaceCandidates.clear();
            ui.tracePlaceMarkers.clear();
            if (anySelected) {
                // The targets are copied, so what the menu acts on stays fixed while hover and
                // selection change underneath it.
                ui.tracePlaceCandidates = ui.traceSelCandidates;
                ui.tracePlaceMarkers = ui.traceSelMarkers;
            } else {
                if (ui.traceHoverEvent >= 0)
                    ui.tracePlaceCandidates.push_back(ui.traceHoverEvent);
                if (ui.traceHoverMarker >= 0)
                    ui.tracePlaceMarkers.push_back(ui.traceHoverMarker);
            }
            ImGui::OpenPopup(menuId);
        }
    }
    PopupStyle style;
    // BeginPopupEx takes the id computed earlier. When it returns false EndPopup must not be
    // called, which is why this leaves directly.
    if (!ImGui::BeginPopupEx(menuId, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                        ImGuiWindowFlags_NoSavedSettings))
        return;
    {
        char label[96];
        // Room for the longest UTF-8 sequence, 4 bytes, plus the terminator. The buffer is reused
        // for each entry, which works because the label is formatted before the next glyph
        // overwrites it.
        char glyph[5];
        Utf8Into(0xF205, glyph);
        std::snprintf(label, sizeof(label), "%s  On", glyph);
        if (ImGui::MenuItem(label))
            TraceMenuSetOn(true);
        Utf8Into(0xF204, glyph);
        std::snprintf(label, sizeof(label), "%s  Off", glyph);
        if (ImGui::MenuItem(label))
            TraceMenuSetOn(false);
        if (!g_eventPresets.empty()) {
            Utf8Into(0xF5D2, glyph);
            std::snprintf(label, sizeof(label), "%s  Recipe", glyph);
            if (ImGui::BeginMenu(label)) {
                if (ImGui::Selectable("(none)"))
                    TraceMenuSetRecipe(nullptr);
                for (int i = 0; i < (int)g_eventPresets.size(); i++) {
                    const EventPreset& p = g_eventPresets[(size_t)i];
                    char shapeGlyph[5];
                    // The shape is clamped to 0..6 before the lookup, so a preset with a value
                    // outside that range still gets a glyph.
                    Utf8Into(ShapeGlyph(std::clamp((int32_t)p.shape, 0, 6)), shapeGlyph);
                    char item[128];
                    // The part after ## is not displayed; the index in it keeps entries with equal
                    // names apart for ImGui.
                    std::snprintf(item, sizeof(item), "%s  %s##r%d", shapeGlyph, p.name, i);
                    if (ImGui::Selectable(item))
                        TraceMenuSetRecipe(p.name);
                }
                ImGui::EndMenu();
            }
        }
        ImGui::Separator();
        Utf8Into(0xF0AB, glyph);
        std::snprintf(label, sizeof(label), "%s  Import", glyph);
        // Evaluated in each frame the menu is open, so the entry greys out when no target is
        // switched on.
        if (ImGui::MenuItem(label, nullptr, false, TraceMenuImportEnabled()))
            TraceMenuRequestImport();
        ImGui::EndPopup();
    }
}
