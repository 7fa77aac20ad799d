/*
 * Measures and draws the notes list and queues what its buttons ask for. ActivityPopupLayoutFor
 * predicts the popup's size before it begins, using the same column, fitting and wrapping
 * functions as the drawing, so a changed height or margin must be changed on both sides.
 * DrawActivityList then draws the important notes, a separator and the plain ones, with
 * ActivityCellsOf choosing the buttons for a row. Clicks store closures in shared variables, and
 * RunActivityDeferred runs them once drawing is over, because they may change the notes being
 * walked. Closures that alter a note look it up again by key instead of keeping a reference.
 */
#include "ui/jobs/ActivityList.h"

#include "conform/ConformView.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/TextFit.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

// A single slot: a second action queued before the next run replaces the first. The closing
// actions below form a list and run in order.
std::function<void()> g_actDeferOpen;
std::vector<std::function<void()>> g_actDeferClose;
std::string g_actDismissKey;
// A negative x means that no dot has been drawn in this pass.
ImVec2 g_actFirstDot(-1.0f, -1.0f);
ImVec4 g_actOpenText;

// 0xEF is the first UTF-8 byte of the code points U+F000 to U+FFFF, where the icon glyphs used
// here lie. U+F053, for example, is encoded as EF 81 93.
bool IsActivityIconLabel(const std::string& s) { return !s.empty() && (unsigned char)s[0] == 0xEF; }

float ActivityTextWidth(ImFont* f, float size, const char* text) { return f->CalcTextSizeA(size, FLT_MAX, 0.0f, text).x; }

// Turns the zero-based position into a count from one. Position 2 of 5 reads "3/5", and -1,
// meaning no current member, reads "0/5".
std::string ActivityPagerText(int32_t current, size_t count)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%d/%d", std::max(current, -1) + 1, (int)count);
    return buf;
}

std::string ActivityClock(double wallSeconds)
{
    // Converting a NaN or an infinity to an integer is undefined, so such a time is replaced by
    // zero first.
    const time_t t = (time_t)(std::isfinite(wallSeconds) ? wallSeconds : 0.0);
    struct tm local;
    char text[16];
    if (!localtime_r(&t, &local) || strftime(text, sizeof(text), "%H:%M", &local) == 0)
        return std::string();
    return text;
}

// The pointer leads into ui.notes and holds until that vector changes, so it should be used at
// once. Null means the note has gone since the caller copied its key.
UIState::Note* ActivityNoteByKey(const std::string& key)
{
    for (UIState::Note& n : ui.notes)
        if (n.key == key)
            return &n;
    return nullptr;
}

// Set by a step and kept until an open table has drawn the current member and scrolled to it,
// which can be a frame later.
bool g_actScrollToStep = false;

// The member step of the pager and the arrow keys: the new position becomes
// current, the table opens and the timeline goes to the event.
void ActivityStepToMember(UIState::Note& n, int32_t index)
{
    // A deferred step carries an index worked out while the row was drawn, so it is checked again
    // against the members the note has now.
    if (index < 0 || index >= (int32_t)n.eventMembers.size())
        return;
    n.viewIndex = index;
    n.viewOpen = true;
    g_actScrollToStep = true;
    ActivityGoToEvent(n.eventMembers[(size_t)index].eventIndex);
}

// The hover and press look of the small flat buttons.
void ActivityFlatButtonLook(ImDrawList* dl)
{
    // This looks at the last submitted item, so it must directly follow the button. Callers draw
    // the caption afterwards, which puts the fill beneath it.
    if (!ImGui::IsItemHovered() && !ImGui::IsItemActive())
        return;
    dl->AddRectFilled(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                      Col::WithAlpha(Col::Text, ImGui::IsItemActive() ? 0x28 : 0x18), 4.0f);
    if (ImGui::IsItemHovered())
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

// The row's text wrapped under it, while the row is open.
constexpr float kActivityTextLeft = 38.0f;
// Both margins enter the wrap width in DrawActivityRow and in ActivityFullTextHeight. A row 400
// pixels wide leaves 350 for the text.
constexpr float kActivityTextRight = 12.0f;

// Built once per DrawActivityList call and shared by its rows, so their columns line up. W is the
// list's width without the scrollbar.
struct ActivityRowContext {
    ActivityMetrics m;
    ActivityColumns cols;
    ActivityPopupLayout layout;
    float W = 0;
};

// Draws the members as clickable lines in a child window of the height the layout chose, with a
// scrollbar if they do not fit. A click makes the member current and goes to its event, leaving
// the popup open.
void DrawActivityMemberTable(const ActivityRowContext& c, UIState::Note& n)
{
    const ActivityMetrics& m = c.m;
    const ImGuiWindowFlags flags = c.layout.tableScrolls ? 0 : ImGuiWindowFlags_NoScrollbar;
    // Taken before the child begins, because the list around it needs this position to scroll once
    // the child has ended.
    const float top = ImGui::GetCursorScreenPos().y;
    ImGui::BeginChild("##table", ImVec2(c.W, c.layout.tableHeight), false, flags);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The closures run after drawing and need their own copy of the key, as the note may have been
    // removed by then.
    const std::string key = n.key;
    bool stepped = false;
    for (size_t k = 0; k < n.eventMembers.size(); k++) {
        const UIState::Note::Member& mem = n.eventMembers[k];
        ImGui::PushID((int)k);
        const ImVec2 o = ImGui::GetCursorScreenPos();
        const bool go = ImGui::InvisibleButton("##go", ImVec2(c.W, m.m));
        if ((int32_t)k == n.viewIndex)
            dl->AddRectFilled(o, ImVec2(o.x + c.W, o.y + m.m), Col::WithAlpha(Col::Text, 0x12));
        else if (ImGui::IsItemHovered())
            dl->AddRectFilled(o, ImVec2(o.x + c.W, o.y + m.m), Col::WithAlpha(Col::Text, 0x0C));
        if (go) {
            const int32_t pos = (int32_t)k, event = mem.eventIndex;
            DeferActivityOpen([key, pos, event]() {
                if (UIState::Note* note = ActivityNoteByKey(key))
                    note->viewIndex = pos;
                // The event is checked when the action runs, not when it is queued. The member
                // becomes current even if its event is out of range.
                if (event >= 0 && event < (int32_t)eng.events.size()) {
                    ActivityGoToEvent(event);
                    ui.keywordFocusRequest = true;
                }
            });
        }
        if (g_actScrollToStep && (int32_t)k == n.viewIndex) {
            // This centres the item submitted last, so it has to stay after this member's button
            // and before the next one.
            ImGui::SetScrollHereY(0.5f);
            stepped = true;
        }
        const float cy = o.y + m.m * 0.5f;
        // A member whose event index is out of range keeps its line and its keywords but gets no
        // shape glyph.
        if (mem.eventIndex >= 0 && mem.eventIndex < (int32_t)eng.events.size()) {
            const std::string glyph = Utf8(ShapeGlyph((int32_t)eng.events.View()[(size_t)mem.eventIndex].shape));
            DrawIconCentered(dl, ImVec2(o.x + 38.0f, o.y), ImVec2(o.x + 38.0f + 1.2f * m.s, o.y + m.m), glyph.c_str(),
                             Col::Text, 0.8f * m.s);
        }
        const float tx = o.x + 38.0f + 1.2f * m.s + 8.0f;
        const float room = std::max(10.0f, o.x + c.W - 6.0f - tx);
        const std::string words = FitWithEllipsisIn(m.L, m.s, mem.keywords.c_str(), room);
        dl->AddText(m.L, m.s, ImVec2(tx, TextYCentredOn(m.L, m.s, cy)), Col::Text, words.c_str());
        ImGui::PopID();
    }
    ImGui::EndChild();
    if (stepped) {
        // The list follows so the current member sits mid-list too.
        ImGuiWindow* list = ImGui::GetCurrentWindow();
        // After EndChild the current window is the list, and its scroll call wants a position
        // relative to that window. A table at y 500 and 100 high, in a list at y 300, gives 250.
        ImGui::SetScrollFromPosY(top + c.layout.tableHeight * 0.5f - list->Pos.y, 0.5f);
        g_actScrollToStep = false;
    }
    // The layout adds the same 4 pixels for an open table.
    ImGui::Dummy(ImVec2(c.W, 4.0f));
}

// Draws one note as a line of fixed height, with its wrapped text or member table beneath while it
// is open. Buttons sit at absolute places taken from the shared columns, and the cursor is put
// back afterwards to reserve the line. The index is the note's place in ui.notes and keeps the
// widget IDs of the rows apart.
void DrawActivityRow(const ActivityRowContext& c, UIState::Note& n, int index, bool plain)
{
    const ActivityMetrics& m = c.m;
    const ActivityColumns& cols = c.cols;
    ImGui::PushID(index);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 o = ImGui::GetCursorScreenPos();
    const float cy = o.y + m.r * 0.5f;
    const bool hasMembers = !n.eventMembers.empty();
    const ActivityCells cells = ActivityCellsOf(n);
    // titleEnd counts from the row's left edge and the title starts 38 pixels in. The minimum of
    // 30 is also used by the layout, so both judge in the same way whether text is hidden.
    const float titleRoom = std::max(30.0f, cols.titleEnd - 38.0f);

    // Marker.
    if (plain) {
        DrawIconCentered(dl, ImVec2(o.x + 12.0f, o.y), ImVec2(o.x + 34.0f, o.y + m.r), Utf8(0xF00C).c_str(), Col::Text,
                         0.7f * m.s);
    } else if (!hasMembers && n.kind == NoteKind::Attention) {
        const ImVec2 dot(std::round(o.x + 23.0f), std::round(cy));
        dl->AddCircleFilled(dot, 3.0f, Col::Warning, 12);
        if (g_actFirstDot.x < 0.0f)
            g_actFirstDot = dot;
    }

    // The expander of a note with members covers the marker and the title.
    if (hasMembers) {
        ImGui::SetCursorScreenPos(ImVec2(o.x + 12.0f, o.y));
        const bool toggled = ImGui::InvisibleButton("##exp", ImVec2(std::max(10.0f, cols.titleEnd - 12.0f), m.r));
        const bool hovered = ImGui::IsItemHovered(), held = ImGui::IsItemActive();
        if (toggled) {
            const std::string key = n.key;
            DeferActivityOpen([key]() {
                if (UIState::Note* note = ActivityNoteByKey(key))
                    note->viewOpen = !note->viewOpen;
            });
        }
        const float frameH = m.s + 2.0f * ImGui::GetStyle().FramePadding.y;
        // The square is as tall as a framed control but stays 4 pixels short of the row. With a
        // text size of 16 and a frame padding of 3 it is 22, within a limit of 28.
        const float q = std::round(std::min(frameH, m.r - 4.0f));
        const ImVec2 C(o.x + 23.0f, cy);
        const ImVec2 sq0(std::round(C.x - q * 0.5f), std::round(C.y - q * 0.5f));
        if (hovered || held) {
            dl->AddRectFilled(sq0, ImVec2(sq0.x + q, sq0.y + q), Col::WithAlpha(Col::Text, held ? 0x28 : 0x18), 3.0f);
            if (hovered) {
                ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
                ThemedTooltip("Built from Weight alone - the keywords match nothing in the enabled libraries");
            }
        }
        // The centre is taken again from the rounded square, so the arrow does not drift off it by
        // part of a pixel.
        const ImVec2 sc(sq0.x + q * 0.5f, sq0.y + q * 0.5f);
        // The corners form an equilateral triangle 1.5p high with a half side of 0.866p, set
        // evenly about the centre both when it points down and when it points right.
        const float p = 0.4f * m.s;
        const ImU32 arrow = hovered || held ? Col::Text : Col::TextMid;
        if ((arrow >> IM_COL32_A_SHIFT) != 0) {
            if (n.viewOpen)
                dl->AddTriangleFilled(ImVec2(sc.x, sc.y + 0.75f * p), ImVec2(sc.x - 0.866f * p, sc.y - 0.75f * p),
                                      ImVec2(sc.x + 0.866f * p, sc.y - 0.75f * p), arrow);
            else
                dl->AddTriangleFilled(ImVec2(sc.x + 0.75f * p, sc.y), ImVec2(sc.x - 0.75f * p, sc.y + 0.866f * p),
                                      ImVec2(sc.x - 0.75f * p, sc.y - 0.866f * p), arrow);
        }
    }

    // Cells.
    if (cells.kind == 2) {
        // The button call also draws the button, so it must stand to the left of the &&. With the
        // order turned round, a missing action would hide the button too.
        if (ActivityCellButton("##prev", Utf8(0xF053).c_str(), o.x + cols.pagerX, cy, 0.0f) && cells.iconPrev)
            DeferActivityOpen(cells.iconPrev);
        if (ActivityCellButton("##next", Utf8(0xF054).c_str(), o.x + cols.pagerX + cols.pagerW - m.b, cy, 0.0f) &&
            cells.iconNext)
            DeferActivityOpen(cells.iconNext);
    } else if (cells.kind == 1) {
        const std::string key = n.key;
        const int32_t count = (int32_t)n.eventMembers.size();
        const int32_t i = n.viewIndex;
        if (ActivityCellButton("##prev", Utf8(0xF053).c_str(), o.x + cols.pagerX, cy, 0.0f)) {
            // Adding count keeps the remainder from going negative, so stepping back from 0 of 5
            // lands on 4. With no current member, back starts at the last and forward at the
            // first. Count is at least 1 in this branch.
            const int32_t to = i >= 0 ? (i - 1 + count) % count : count - 1;
            DeferActivityOpen([key, to]() {
                if (UIState::Note* note = ActivityNoteByKey(key))
                    ActivityStepToMember(*note, to);
            });
        }
        const std::string pager = ActivityPagerText(n.viewIndex, n.eventMembers.size());
        const float pw = ActivityTextWidth(m.L, m.s, pager.c_str());
        const float mid = o.x + cols.pagerX + cols.pagerW * 0.5f;
        dl->AddText(m.L, m.s, ImVec2(std::round(mid - pw * 0.5f), TextYCentredOn(m.L, m.s, cy)), Col::Text,
                    pager.c_str());
        if (ActivityCellButton("##next", Utf8(0xF054).c_str(), o.x + cols.pagerX + cols.pagerW - m.b, cy, 0.0f)) {
            const int32_t to = i >= 0 ? (i + 1) % count : 0;
            DeferActivityOpen([key, to]() {
                if (UIState::Note* note = ActivityNoteByKey(key))
                    ActivityStepToMember(*note, to);
            });
        }
    }
    // These two columns queue closing actions, so the popup goes away before they run. The pager
    // steps above leave it open.
    if (!cells.labelA.empty() && ActivityCellButton("##a", cells.labelA.c_str(), o.x + cols.aX, cy, cols.aW) &&
        cells.actionA)
        DeferActivityClose(cells.actionA);
    if (!cells.labelB.empty() && ActivityCellButton("##b", cells.labelB.c_str(), o.x + cols.bX, cy, cols.bW) &&
        cells.actionB)
        DeferActivityClose(cells.actionB);

    // Time.
    const std::string clock = ActivityClock(n.posted);
    // The clock is right-aligned in a column as wide as "00:00". If the time could not be
    // formatted, the string is empty and nothing shows.
    dl->AddText(m.L, m.s,
                ImVec2(std::round(o.x + cols.timeX + m.tw - ActivityTextWidth(m.L, m.s, clock.c_str())),
                       TextYCentredOn(m.L, m.s, cy)),
                Col::Text, clock.c_str());

    // Menu of the keyword note.
    if (hasMembers) {
        // The popup's ID is made within this row's ID scope, so each row opens its own menu.
        if (ActivityCellButton("##menu", Utf8(0xF142).c_str(), o.x + cols.menuX, cy, 0.0f))
            ImGui::OpenPopup("##rowmenu");
        // The popup scope brings its own item spacing back (the list has none).
        PopupStyle style;
        if (ImGui::BeginPopup("##rowmenu")) {
            if (ImGui::MenuItem("Clear all keywords")) {
                // A copy, so the action still has its list if the note is gone when it runs.
                const std::vector<UIState::Note::Member> members = n.eventMembers;
                DeferActivityClose([members]() { ClearListedKeywords(members); });
            }
            ImGui::EndPopup();
        }
    }

    // Dismiss.
    if (ActivityCellButton("##close", Utf8(0xF00D).c_str(), o.x + cols.closeX, cy, 0.0f))
        DeferActivityDismiss(n.key);
    if (ImGui::IsItemHovered())
        ThemedTooltip("Dismiss");

    // Title, and the detail when the title fits whole.
    const ActivityRowText text = FitActivityRowText(m, n.title, n.detail, titleRoom);
    dl->AddText(m.F, m.s, ImVec2(o.x + 38.0f, TextYCentredOn(m.F, m.s, cy)), Col::Text, text.title.c_str());
    if (!text.detail.empty())
        dl->AddText(m.L, m.s, ImVec2(std::round(o.x + 38.0f + text.titleWidth + 8.0f), TextYCentredOn(m.L, m.s, cy)),
                    Col::TextMid, text.detail.c_str());

    // A row whose text the line cuts opens on a click to show all of it.
    const bool more = !hasMembers && ActivityRowHidesText(m, n, titleRoom);
    if (more) {
        ImGui::SetCursorScreenPos(ImVec2(o.x + 12.0f, o.y));
        if (ImGui::InvisibleButton("##more", ImVec2(std::max(10.0f, cols.titleEnd - 12.0f), m.r))) {
            const std::string key = n.key;
            DeferActivityOpen([key]() {
                if (UIState::Note* note = ActivityNoteByKey(key))
                    note->viewOpen = !note->viewOpen;
            });
        }
        if (ImGui::IsItemHovered()) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            if (!n.viewOpen)
                ThemedTooltip("%s", ActivityFullText(n).c_str());
        }
    }

    // The buttons left the cursor in various places. Returning to the origin and reserving m.r
    // makes the row take the height the layout counted for it.
    ImGui::SetCursorScreenPos(o);
    ImGui::Dummy(ImVec2(c.W, m.r));
    if (more && n.viewOpen) {
        const std::string full = ActivityFullText(n);
        const float wrap = std::max(40.0f, c.W - kActivityTextLeft - kActivityTextRight);
        const ImVec2 at = ImGui::GetCursorScreenPos();
        dl->AddText(m.L, m.s, ImVec2(at.x + kActivityTextLeft, at.y), Col::Text, full.c_str(), nullptr, wrap);
        // The height comes from the function the layout calls, so the space reserved here equals
        // the space planned.
        ImGui::Dummy(ImVec2(c.W, ActivityFullTextHeight(m, n, c.W)));
        g_actOpenText = ImVec4(at.x + kActivityTextLeft, at.y, at.x + kActivityTextLeft + wrap,
                               at.y + ActivityFullTextHeight(m, n, c.W));
    }
    if (hasMembers && n.viewOpen)
        DrawActivityMemberTable(c, n);
    ImGui::PopID();
}

} // namespace

// Derives the sizes from the current font: a text size of 16 gives rows of 32, member lines of 27
// and icon buttons of 26. It is called before the popup begins and again while the list is drawn,
// so the same font must be current both times or layout and drawing disagree.
ActivityMetrics ActivityMetricsNow()
{
    ActivityMetrics m;
    m.F = ImGui::GetFont();
    m.s = ImGui::GetFontSize();
    m.L = ui.smallFont ? ui.smallFont : m.F;
    m.r = std::round(2.0f * m.s);
    m.b = m.s + 10.0f;
    m.m = std::round(1.7f * m.s);
    m.tw = ActivityTextWidth(m.L, m.s, "00:00");
    return m;
}

// A filled extra text replaces title and detail; otherwise these are joined with a dash, or the
// title stands alone.
std::string ActivityFullText(const UIState::Note& n)
{
    if (!n.extra.empty())
        return n.extra;
    return n.detail.empty() ? n.title : n.title + " - " + n.detail;
}

bool ActivityRowHidesText(const ActivityMetrics& m, const UIState::Note& n, float titleRoom)
{
    // Fitting returns the text unchanged when there is room, so a difference means it was
    // shortened or the detail was dropped.
    const ActivityRowText t = FitActivityRowText(m, n.title, n.detail, titleRoom);
    if (t.title != n.title || t.detail != n.detail)
        return true;
    // A note may hold more than its title and detail (an outcome's whole line).
    return !n.extra.empty() && n.extra != n.title && n.extra != n.title + " - " + n.detail &&
           n.extra != n.title + "  " + n.detail;
}

// The wrap width must match the one in DrawActivityRow, or the text would run over the next row or
// leave a gap. The 6 pixels are space below the text.
float ActivityFullTextHeight(const ActivityMetrics& m, const UIState::Note& n, float width)
{
    const float wrap = std::max(40.0f, width - kActivityTextLeft - kActivityTextRight);
    const std::string full = ActivityFullText(n);
    return std::ceil(m.L->CalcTextSizeA(m.s, FLT_MAX, wrap, full.c_str()).y) + 6.0f;
}

ImVec4 ActivityOpenTextRect() { return g_actOpenText; }

// Sorts a note's actions into the fixed cells: kind 1 for a note with members, 2 for one with icon
// links and 0 otherwise. Members win, and the note's links are then not used. Otherwise the first
// two icon links and the first two text links get a cell, and later ones are passed over.
ActivityCells ActivityCellsOf(const UIState::Note& n)
{
    ActivityCells c;
    if (!n.eventMembers.empty()) {
        c.kind = 1;
        c.labelA = "Select";
        c.labelB = "Library";
        const std::vector<UIState::Note::Member> members = n.eventMembers;
        c.actionA = [members]() { SelectListedEvents(members); };
        c.actionB = []() { ui.activeTab = 2; };
        return c;
    }
    int texts = 0, icons = 0;
    for (const UIState::Note::Link& l : n.links) {
        if (IsActivityIconLabel(l.label)) {
            c.kind = 2;
            if (icons < 2)
                (icons == 0 ? c.iconPrev : c.iconNext) = l.action;
            icons++;
            continue;
        }
        if (texts == 0)
            c.labelA = l.label, c.actionA = l.action;
        else if (texts == 1)
            c.labelB = l.label, c.actionB = l.action;
        texts++;
    }
    return c;
}

bool IsImportantNote(const UIState::Note& n)
{
    // A note with links counts as plain if it is marked clearable, unless its kind or its members
    // make it important. The same test splits the list and decides what "Clear" removes.
    return n.kind == NoteKind::Attention || !n.eventMembers.empty() || (!n.links.empty() && !n.clearable);
}

void ClearPlainNotes()
{
    ui.notes.erase(std::remove_if(ui.notes.begin(), ui.notes.end(),
                                  [](const UIState::Note& n) { return !IsImportantNote(n); }),
                   ui.notes.end());
}

// Sizes the columns for the widest note and places them from right to left, relative to the row's
// left edge. With W 400, text size 16 and a clock 40 wide, close is at 360, the menu at 330 and
// the time at 280. With no other columns the title may run to 270; a B column 60 wide starts at
// 210 and moves that end to 200.
ActivityColumns ActivityColumnsFor(const std::vector<UIState::Note>& notes, float W, const ActivityMetrics& m)
{
    ActivityColumns c;
    float widestCount = -1.0f;
    bool icons = false;
    for (const UIState::Note& n : notes) {
        const ActivityCells cells = ActivityCellsOf(n);
        if (cells.kind == 1) {
            // Measured at the last position, such as 12/12, so the column keeps its width while
            // the user steps through the members.
            const std::string t = ActivityPagerText((int32_t)n.eventMembers.size() - 1, n.eventMembers.size());
            widestCount = std::max(widestCount, ActivityTextWidth(m.L, m.s, t.c_str()));
        }
        icons |= cells.kind == 2;
        if (!cells.labelA.empty()) {
            c.hasA = true;
            c.aW = std::max(c.aW, ActivityTextWidth(m.F, m.s, cells.labelA.c_str()) + 12.0f);
        }
        if (!cells.labelB.empty()) {
            c.hasB = true;
            c.bW = std::max(c.bW, ActivityTextWidth(m.F, m.s, cells.labelB.c_str()) + 12.0f);
        }
    }
    c.hasPager = widestCount >= 0.0f || icons;
    // Room for two icon buttons, plus the count and 4 pixels if a note has a pager. With buttons
    // of 26 and a count 30 wide that is 86; icon links alone need 52.
    c.pagerW = widestCount >= 0.0f ? 2.0f * m.b + widestCount + 4.0f : (icons ? 2.0f * m.b : 0.0f);
    c.closeX = W - 12.0f - (m.s + 12.0f);
    c.menuX = c.closeX - 2.0f - (m.s + 12.0f);
    c.timeX = c.menuX - 10.0f - m.tw;
    float x = c.timeX;
    // A column that no note needs takes no space, not even its gap of 10.
    if (c.hasB)
        x = c.bX = x - 10.0f - c.bW;
    if (c.hasA)
        x = c.aX = x - 10.0f - c.aW;
    if (c.hasPager)
        x = c.pagerX = x - 10.0f - c.pagerW;
    c.titleEnd = x - 10.0f;
    return c;
}

// Settles the width first, since the wrapped text's height depends on it, then shares out the
// height between the fixed rows, the notes and an open member table. Each height added here must
// have its match in the drawing functions.
ActivityPopupLayout ActivityPopupLayoutFor(const ActivityNow& a, const std::vector<UIState::Note>& notes,
                                           const ActivityMetrics& m, float windowWidth, ImVec2 buttonMin,
                                           float topLimit)
{
    ActivityPopupLayout out;
    // Only the column widths are read from this result. They do not depend on the row width, so
    // zero will do while that is still unknown.
    const ActivityColumns cols = ActivityColumnsFor(notes, 0.0f, m);
    float base = 360.0f;
    float notesH = 0.0f, tableWanted = 0.0f;
    bool important = false, plain = false;
    for (const UIState::Note& n : notes) {
        const ActivityCells cells = ActivityCellsOf(n);
        float w = 38.0f + 10.0f + ActivityTextWidth(m.F, m.s, n.title.c_str());
        if (!n.detail.empty())
            w += ActivityTextWidth(m.L, m.s, n.detail.c_str()) + 8.0f;
        if (cells.kind != 0)
            w += cols.pagerW + 10.0f;
        if (!cells.labelA.empty())
            w += cols.aW + 10.0f;
        if (!cells.labelB.empty())
            w += cols.bW + 10.0f;
        // This is the right end as ActivityColumnsFor places it: the clock, two icon cells and 48
        // pixels of margins, padding and gaps (12 + 12 + 2 + 12 + 10). One more pixel is added for
        // rounding.
        w += m.tw + 2.0f * m.s + 48.0f + 1.0f;
        base = std::max(base, w);
        (IsImportantNote(n) ? important : plain) = true;
    }
    // The popup stays 12 pixels from the window's right edge but is kept between 360 and 640. A
    // window of 1280 with the button at x 900 gives 368; with the button at x 1000 the 268 left
    // over is raised to 360.
    const float limit = std::clamp(windowWidth - buttonMin.x - 12.0f, 360.0f, 640.0f);
    float width = std::round(std::min(limit, base));
    if (a.active) {
        float header = ActivityTextWidth(m.F, m.s, a.label.c_str()) + 24.0f;
        if (a.cancel)
            header += ActivityTextWidth(m.F, m.s, a.cancelLabel.c_str()) + 30.0f;
        // The header can widen the popup up to the limit but cannot make it narrower than the
        // notes need.
        width = std::round(std::max(width, std::min(header, limit)));
    }
    out.width = width;

    // Rows show important notes first: the last open table in that order
    // counts. An open row's whole text takes its wrapped height under it.
    const ActivityColumns at = ActivityColumnsFor(notes, width, m);
    for (int pass = 0; pass < 2; pass++)
        for (const UIState::Note& n : notes) {
            // The first pass takes the important notes and the second the plain ones, which is the
            // order they are drawn in.
            if (IsImportantNote(n) != (pass == 0))
                continue;
            notesH += m.r;
            if (n.viewOpen && !n.eventMembers.empty()) {
                notesH += 4.0f;
                tableWanted = (float)n.eventMembers.size() * m.m;
            } else if (n.viewOpen && n.eventMembers.empty() &&
                       ActivityRowHidesText(m, n, std::max(30.0f, at.titleEnd - 38.0f))) {
                notesH += ActivityFullTextHeight(m, n, width);
            }
        }
    if (important && plain)
        notesH += 1.0f;

    // The space between the top limit and the popup's lower edge, less 4 pixels. A button at y 700
    // and a limit of 40 give 650. The minimum of 120 applies even where there is less room.
    out.available = std::max(120.0f, buttonMin.y - 6.0f - topLimit - 4.0f);
    float fixed = a.active ? m.r + 10.0f : 0.0f;
    if (plain)
        fixed += m.r; // the "Clear" row
    if (notes.empty() && !a.active)
        fixed += m.r; // "No activity"
    // What remains after the window padding and the fixed rows goes to the list, with two rows as
    // the least.
    const float listLimit = std::max(2.0f * m.r, out.available - 10.0f - fixed);
    if (tableWanted > 0.0f) {
        // The table takes what the other rows leave, but at least three lines and no more than its
        // content. With a list limit of 300, rows of 132 and lines of 27, ten members want 270 and
        // get 168, so the table scrolls.
        out.tableHeight = std::floor(std::min(std::max(listLimit - notesH, 3.0f * m.m), tableWanted));
        out.tableScrolls = tableWanted > out.tableHeight + 0.5f;
    }
    const float content = notesH + out.tableHeight;
    out.listHeight = std::min(listLimit, content);
    // The half pixel keeps a rounding difference from bringing up a scrollbar.
    out.listScrolls = content > out.listHeight + 0.5f;
    out.scrollbar = out.listScrolls ? ImGui::GetStyle().ScrollbarSize : 0.0f;
    return out;
}

// Returns the top position that puts the visible part of a capital H on the given centre, so text
// in both fonts lines up. If H spans 3 to 14 at size 16, the top is 8.5 above the centre. Without
// that glyph half the text size is used.
float TextYCentredOn(ImFont* font, float size, float centreY)
{
    float y = centreY - size * 0.5f;
    if (font && font->FontSize > 0.0f) {
        const ImFontGlyph* g = font->FindGlyphNoFallback((ImWchar)'H');
        if (g && g->Visible) {
            const float k = size / font->FontSize;
            y = centreY - (g->Y0 * k + g->Y1 * k) * 0.5f;
        }
    }
    const float scale = PixelScale();
    // Rounds to a whole device pixel: at a scale of 2, 10.3 becomes 10.5.
    return std::round(y * scale) / scale;
}

// Places the button by its right edge and hands back the left one, so a caller can fit text beside
// it. It moves the layout cursor, which callers restore themselves.
bool ActivityTextButton(const char* id, const char* caption, float rightX, float centreY, float* outLeft)
{
    const ImVec2 size(ImGui::CalcTextSize(caption).x + 12.0f, std::round(ImGui::GetFontSize() + 8.0f));
    const ImVec2 at(rightX - size.x, std::round(centreY - size.y * 0.5f));
    if (outLeft)
        *outLeft = at.x;
    ImGui::SetCursorScreenPos(at);
    const bool clicked = ImGui::InvisibleButton(id, size);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ActivityFlatButtonLook(dl);
    ImFont* f = ImGui::GetFont();
    const float s = ImGui::GetFontSize();
    dl->AddText(f, s, ImVec2(at.x + 6.0f, TextYCentredOn(f, s, centreY)), Col::Text, caption);
    return clicked;
}

bool ActivityCellButton(const char* id, const char* label, float x, float centreY, float width)
{
    const float s = ImGui::GetFontSize();
    const float b = s + 10.0f;
    // An icon label gives a square button and ignores the width. A text label fills the given
    // column width, or its own width plus padding if that is zero.
    const bool icon = (unsigned char)label[0] == 0xEF;
    ImVec2 size;
    if (icon)
        size = ImVec2(b, b);
    else
        size = ImVec2(width > 0.0f ? width : ImGui::CalcTextSize(label).x + 12.0f, std::round(s + 8.0f));
    const ImVec2 at(x, std::round(centreY - size.y * 0.5f));
    ImGui::SetCursorScreenPos(at);
    const bool clicked = ImGui::InvisibleButton(id, size);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ActivityFlatButtonLook(dl);
    if (icon) {
        DrawIconCentered(dl, at, ImVec2(at.x + size.x, at.y + size.y), label, Col::Text, 0.75f * b);
    } else {
        ImFont* f = ImGui::GetFont();
        dl->AddText(f, s, ImVec2(at.x + 6.0f, TextYCentredOn(f, s, centreY)), Col::Text, label);
    }
    return clicked;
}

void DrawActivityList(const ActivityNow& activity, ImVec2 position, float width, const ActivityPopupLayout& layout)
{
    // Both are filled in again by the rows, so clearing them here keeps positions from an earlier
    // pass from being reported.
    g_actFirstDot = ImVec2(-1.0f, -1.0f);
    g_actOpenText = ImVec4();
    ActivityRowContext c;
    c.m = ActivityMetricsNow();
    c.W = width;
    c.layout = layout;
    c.cols = ActivityColumnsFor(ui.notes, width, c.m);
    ImGui::SetCursorScreenPos(position);

    // While work is running the header is content enough, so the "No activity" row appears without
    // it. The layout reserves that row on the same condition.
    if (ui.notes.empty()) {
        if (!activity.active) {
            const ImVec2 o = ImGui::GetCursorScreenPos();
            ImGui::GetWindowDrawList()->AddText(
                c.m.L, c.m.s, ImVec2(o.x + 12.0f, TextYCentredOn(c.m.L, c.m.s, o.y + c.m.r * 0.5f)), Col::Text,
                "No activity");
            ImGui::Dummy(ImVec2(width, c.m.r));
        }
        return;
    }

    bool important = false, plain = false;
    for (const UIState::Note& n : ui.notes)
        (IsImportantNote(n) ? important : plain) = true;

    const ImGuiWindowFlags flags = layout.listScrolls ? 0 : ImGuiWindowFlags_NoScrollbar;
    // The scrollbar's width is added outside the row width, so the columns stay in place whether
    // or not the list scrolls.
    ImGui::BeginChild("##rows", ImVec2(width + layout.scrollbar, layout.listHeight), false, flags);
    for (size_t i = 0; i < ui.notes.size(); i++)
        if (IsImportantNote(ui.notes[i]))
            DrawActivityRow(c, ui.notes[i], (int)i, false);
    if (important && plain) {
        const ImVec2 o = ImGui::GetCursorScreenPos();
        ImGui::GetWindowDrawList()->AddRectFilled(o, ImVec2(o.x + width, o.y + DevicePixel()),
                                                  Col::WithAlpha(Col::Border, 0xDC));
        ImGui::Dummy(ImVec2(width, 1.0f));
    }
    for (size_t i = 0; i < ui.notes.size(); i++)
        if (!IsImportantNote(ui.notes[i]))
            DrawActivityRow(c, ui.notes[i], (int)i, true);
    ImGui::EndChild();

    if (plain) {
        const ImVec2 o = ImGui::GetCursorScreenPos();
        // Clearing erases from ui.notes, so it waits in the open slot until drawing is done, and
        // the popup stays up.
        if (ActivityTextButton("##clear", "Clear", o.x + width - 12.0f, o.y + c.m.r * 0.5f))
            DeferActivityOpen(ClearPlainNotes);
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(width, c.m.r));
    }
}

// Arrow keys and Enter work on the first note in ui.notes that has members. The list has already
// been drawn when this is called, so a step shows in the next frame.
void ActivityListKeys()
{
    // While a text field is taking input, the keys belong to it.
    if (ImGui::GetIO().WantTextInput)
        return;
    UIState::Note* target = nullptr;
    for (UIState::Note& n : ui.notes)
        if (!n.eventMembers.empty()) {
            target = &n;
            break;
        }
    if (!target)
        return;
    const int32_t count = (int32_t)target->eventMembers.size();
    const int32_t i = target->viewIndex;
    // The arrows repeat while held and stop at the ends, whereas the pager buttons wrap round.
    // With five members and none current, Down picks 0 and Up picks 4.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_DownArrow), true))
        ActivityStepToMember(*target, i < 0 ? 0 : std::min(i + 1, count - 1));
    else if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_UpArrow), true))
        ActivityStepToMember(*target, i < 0 ? count - 1 : std::max(i - 1, 0));
    const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                       ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
    if (enter && target->viewIndex >= 0 && target->viewIndex < count) {
        const int32_t event = target->eventMembers[(size_t)target->viewIndex].eventIndex;
        // Going to the event is put ahead of closing actions queued earlier in the same frame.
        DeferActivityClose(
            [event]() {
                ActivityGoToEvent(event);
                if (event >= 0 && event < (int32_t)eng.events.size())
                    ui.keywordFocusRequest = true;
            },
            true);
    }
}

// The title has first claim on the room, and the detail appears only if the title fits whole. With
// 200 pixels and a title of 120, the detail gets 72 after the gap of 8.
ActivityRowText FitActivityRowText(const ActivityMetrics& m, const std::string& title, const std::string& detail,
                                   float room)
{
    ActivityRowText t;
    room = std::max(room, 30.0f);
    t.title = FitWithEllipsisIn(m.F, m.s, title.c_str(), room);
    t.titleWidth = ActivityTextWidth(m.F, m.s, t.title.c_str());
    const float rest = room - t.titleWidth - 8.0f;
    if (t.title == title && !detail.empty() && rest > 0.0f)
        t.detail = FitWithEllipsisIn(m.L, m.s, detail.c_str(), rest);
    return t;
}

void DeferActivityDismiss(const std::string& key) { g_actDismissKey = key; }

void DeferActivityOpen(std::function<void()> action) { g_actDeferOpen = std::move(action); }

void DeferActivityClose(std::function<void()> action, bool first)
{
    if (first)
        g_actDeferClose.insert(g_actDeferClose.begin(), std::move(action));
    else
        g_actDeferClose.push_back(std::move(action));
}

// Runs the queued work in a fixed order: the open action, the dismissal, then the closing actions.
// It must be called after the popup has ended. The level is the popup's place in the open stack,
// as noted before it was opened.
void RunActivityDeferred(int popupLevel)
{
    if (g_actDeferOpen) {
        // The slot is emptied before the call, so an action that queues another one does not have
        // it wiped afterwards.
        std::function<void()> f = std::move(g_actDeferOpen);
        g_actDeferOpen = nullptr;
        f();
    }
    if (!g_actDismissKey.empty()) {
        const std::string key = std::move(g_actDismissKey);
        g_actDismissKey.clear();
        // This note also has a flag in its own view, set here along with the removal of the note.
        if (key == "conform")
            g_conformView.dismissed = true;
        RemoveNote(key);
    }
    if (!g_actDeferClose.empty()) {
        std::vector<std::function<void()>> actions = std::move(g_actDeferClose);
        g_actDeferClose.clear();
        ImGuiContext& g = *GImGui;
        // The popup is closed before the actions run. The range check covers a popup that has
        // already closed, for instance through Escape.
        if (popupLevel >= 0 && popupLevel < g.OpenPopupStack.Size)
            ImGui::ClosePopupToLevel(popupLevel, true);
        for (auto& f : actions)
            if (f)
                f();
    }
}

// Replaces the selection with the listed events that are still in range. The first of them in list
// order becomes the anchor: with 50 events, members 7, 3 and 99 select 3 and 7 with 7 as the
// anchor. If none is in range, the selection is empty and the anchor is -1.
void SelectListedEvents(const std::vector<UIState::Note::Member>& members)
{
    ui.selectedEvents.clear();
    int32_t anchor = -1;
    for (const UIState::Note::Member& mem : members) {
        if (mem.eventIndex < 0 || mem.eventIndex >= (int32_t)eng.events.size())
            continue;
        ui.selectedEvents.insert(mem.eventIndex);
        if (anchor < 0)
            anchor = mem.eventIndex;
    }
    ui.selectionAnchor = anchor;
    ui.selectionChanged = true;
    ui.activeTab = 0;
}

void ClearListedKeywords(const std::vector<UIState::Note::Member>& members)
{
    // Leaving before PushUndo means a blocked edit adds no undo step.
    if (EditBlockedByWorker())
        return;
    // The undo state has to be taken before the first event changes, and one call covers the whole
    // list.
    PushUndo();
    std::vector<int32_t> listed;
    for (const UIState::Note::Member& mem : members) {
        if (mem.eventIndex < 0 || mem.eventIndex >= (int32_t)eng.events.size())
            continue;
        SyncEvent& ev = eng.events[(size_t)mem.eventIndex];
        // Ending the string at its first character empties it. The lock is lifted as well, and the
        // event is noted for the build request below.
        ev.keywords[0] = '\0';
        ev.locked = false;
        listed.push_back(mem.eventIndex);
    }
    // Limits the requested build to the events changed here, listed in member order.
    ui.pendingBuildEvents = listed;
    ui.pendingBuild = BuildRequest::EventList;
    ui.projectModified = true;
}

ImVec2 ActivityFirstDot() { return g_actFirstDot; }
