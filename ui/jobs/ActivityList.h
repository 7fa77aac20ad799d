#pragma once
// The body of the activity popup below its header: one row per note,
// important notes first, each with its time, action cells, menu and dismiss
// button; the keyword note with a pager and an expandable table of its events.
// Actions chosen in the popup that change notes, selection or session are
// stored while it draws and run after it (RunActivityDeferred), so the list
// never changes under its own loop.
#include "model/UIState.h"
#include "ui/jobs/Activity.h"

#include <imgui.h>

#include <functional>
#include <string>
#include <vector>

// Fonts and sizes of the popup, from the font current inside it: the current
// font F and the label font L (the preset's small font, F when not loaded),
// both at the current size s; row height r, small button b, member row m and
// the time column tw ("00:00" in L).
struct ActivityMetrics {
    ImFont* F = nullptr;
    ImFont* L = nullptr;
    float s = 0.0f, r = 0.0f, b = 0.0f, m = 0.0f, tw = 0.0f;
};
ActivityMetrics ActivityMetricsNow();

// A note's action cells: kind 0 plain links (A and B are its first two text
// links), 1 a member pager ("Select" and "Library"), 2 icon links (prev/next).
struct ActivityCells {
    int32_t kind = 0;
    std::string labelA, labelB;
    std::function<void()> actionA, actionB;
    std::function<void()> iconPrev, iconNext; // kind 2
};
ActivityCells ActivityCellsOf(const UIState::Note& n);

// Important notes: attention, with members, or with links and not clearable.
bool IsImportantNote(const UIState::Note& n);
// "Clear": removes every note that is not important.
void ClearPlainNotes();

// Columns of the rows, x from the row's left edge, for the notes at width W.
struct ActivityColumns {
    float closeX = 0, menuX = 0, timeX = 0;
    bool hasPager = false, hasA = false, hasB = false;
    float pagerX = 0, pagerW = 0, aX = 0, aW = 0, bX = 0, bW = 0;
    float titleEnd = 0; // the first cell column present (else the time column) - 10
};
ActivityColumns ActivityColumnsFor(const std::vector<UIState::Note>& notes, float W, const ActivityMetrics& m);

// The popup's width and heights for these notes and this activity.
struct ActivityPopupLayout {
    float width = 0;        // without the list's scroll bar
    float scrollbar = 0;    // added to the window's width when the list scrolls
    float available = 0;    // the most the popup may take
    float listHeight = 0;   // the "##rows" child
    float tableHeight = 0;  // an open member table
    bool tableScrolls = false, listScrolls = false;
};
ActivityPopupLayout ActivityPopupLayoutFor(const ActivityNow& a, const std::vector<UIState::Note>& notes,
                                           const ActivityMetrics& m, float windowWidth, ImVec2 buttonMin,
                                           float topLimit);

// The top y at which a line of font at size has a capital's ink centred on
// centreY, on whole device pixels.
float TextYCentredOn(ImFont* font, float size, float centreY);

// Small flat buttons: a text button right-aligned at rightX (its left edge in
// outLeft when given), and a cell button left-aligned at x (width: the
// column's, for text labels; icon labels take b x b). Vertically centred on
// centreY; true when clicked.
bool ActivityTextButton(const char* id, const char* caption, float rightX, float centreY, float* outLeft = nullptr);
bool ActivityCellButton(const char* id, const char* label, float x, float centreY, float width);

// A row's title fitted into room (at least 30 px) in F, and its detail
// fitted into what is left - 8 in L; no detail when the title was cut.
struct ActivityRowText {
    std::string title, detail;
    float titleWidth = 0;
};
ActivityRowText FitActivityRowText(const ActivityMetrics& m, const std::string& title, const std::string& detail,
                                   float room);

// A row's whole text: its extra text when it has one, else its title and
// detail. Whether the row's line hides some of it (at titleRoom for the title
// and detail, as FitActivityRowText gives), so a click opens the row on the
// whole text, wrapped under the line; its height at the popup's width.
std::string ActivityFullText(const UIState::Note& n);
bool ActivityRowHidesText(const ActivityMetrics& m, const UIState::Note& n, float titleRoom);
float ActivityFullTextHeight(const ActivityMetrics& m, const UIState::Note& n, float width);
// Where the last frame drew an open row's whole text (zero when none).
ImVec4 ActivityOpenTextRect();

// Draws the rows at position (screen) for the popup's layout.
void DrawActivityList(const ActivityNow& activity, ImVec2 position, float width, const ActivityPopupLayout& layout);
// Up, Down and Enter for the first note with members (UI thread, inside the popup).
void ActivityListKeys();

// Deferred actions: one that leaves the popup open, and ones that close the
// popups first; the header's stop button and the rows store them.
void DeferActivityOpen(std::function<void()> action);
void DeferActivityClose(std::function<void()> action, bool first = false);
// The dismiss button: the note with this key goes after the popup.
void DeferActivityDismiss(const std::string& key);
// After the popup: the open action, the pending dismissal, then the popups
// close (from level popupLevel up) and the closing actions run.
void RunActivityDeferred(int popupLevel);

// The selection's and keywords' actions of the keyword note, for the cells
// and the row menu: select the listed events that still exist; clear their
// keywords and unlock them in one undo step and ask for them to be rebuilt
// (refused while a busy job or export runs).
void SelectListedEvents(const std::vector<UIState::Note::Member>& members);
void ClearListedKeywords(const std::vector<UIState::Note::Member>& members);

// Where the first attention dot of the last frame was drawn (x, y; -1 none).
ImVec2 ActivityFirstDot();
