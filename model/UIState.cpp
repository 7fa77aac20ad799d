/*
 * Changes the event and library selections, the timeline view and the recent-project list, and
 * polls or stops the blocking job. Clicks share an anchor: single selection and toggling set it,
 * while a range reads it and falls back to a single selection when it is unusable. Linked groups
 * widen the event selection by comparing folder names. The library methods follow the same anchor
 * pattern with fields of their own.
 */
#include "model/UIState.h"

#include "model/BusyWork.h"
#include "model/InitOrder.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cmath>
#include <cstring>

UIState ui TW_INIT_ORDER(TW_INIT_UI);

UIState::FillRepickMemo& UIState::FillRepickMemo::operator=(FillRepickMemo&& o) noexcept
{
    // Without this check a self-move would reach the clears below and empty the object. The move
    // constructor comes through here too.
    if (this == &o)
        return *this;
    eventIdx = o.eventIdx;
    filepath = std::move(o.filepath);
    chunkIdx = o.chunkIdx;
    triedStarts = std::move(o.triedStarts);
    // The standard leaves a moved-from string's content unspecified, so clearing makes the source
    // reliably empty. Its two indices keep their values.
    o.filepath.clear();
    o.triedStarts.clear();
    return *this;
}

UIState::~UIState()
{
    // Safety net only: the clean-exit step has normally stopped the job already.
    StopBusyWork();
}

void UIState::PollBusyWork()
{
    BusyWorkStep(Seams::MonoSeconds(), false);
}

void UIState::StopBusyWork()
{
    busyWorker.Stop();
    // Lowered only after the worker was stopped, so BlockingWorkRuns holds background edits back
    // until then.
    busyRunning.store(false);
    busyThreadStarted = false;
    busySnapshotWanted = false;
    busyInputHeld = false;
}

void UIState::SelectOnly(int i)
{
    selectedEvents.clear();
    if (i >= 0) {
        selectedEvents.insert(i);
        panelFocus = 0;
    }
    selectionAnchor = i;
    selectionChanged = true;
}

void UIState::SelectOnlyWithGroup(int i, const std::vector<SyncEvent>& events, bool noGroup)
{
    selectedEvents.clear();
    if (i < 0) {
        selectionAnchor = i;
        selectionChanged = true;
        if (!noGroup)
            ExpandSelectionToGroups(events);
        return;
    }
    selectedEvents.insert(i);
    panelFocus = 0;
    selectionAnchor = i;
    selectionChanged = true;
    if (noGroup)
        return;
    ExpandSelectionToGroups(events);
    if (i < (int)events.size() && IsGroupLinked(events[i].folder)) {
        // The anchor moves from the clicked event to the earliest one of the widened selection; on
        // equal times the lower index wins.
        int best = -1;
        for (int s : selectedEvents) {
            if (s < 0 || s >= (int)events.size())
                continue;
            if (best < 0 || events[s].time < events[best].time)
                best = s;
        }
        if (best >= 0)
            selectionAnchor = best;
    }
}

void UIState::SelectRange(int i, const std::vector<int>& order)
{
    if (selectionAnchor >= 0) {
        int pi = -1, pa = -1;
        for (int k = 0; k < (int)order.size(); k++) {
            if (order[k] == i) pi = k;
            if (order[k] == selectionAnchor) pa = k;
        }
        // The old selection is dropped only once both ends are found. With order {4, 7, 2, 9},
        // anchor 7 and i 9, events 7, 2 and 9 are selected. The anchor stays at 7, so the next
        // range starts there again.
        if (pi >= 0 && pa >= 0) {
            selectedEvents.clear();
            for (int k = std::min(pi, pa); k <= std::max(pi, pa); k++)
                selectedEvents.insert(order[k]);
            return;
        }
    }
    SelectOnly(i);
}

void UIState::ToggleSelect(int i)
{
    if (!selectedEvents.erase(i))
        selectedEvents.insert(i);
    // The anchor moves to i even when i was just deselected.
    selectionAnchor = i;
    if (!selectedEvents.empty())
        panelFocus = 0;
}

// Group names are fixed char fields; compare them bounded.
static std::string FolderName(const SyncEvent& ev)
{
    return std::string(ev.folder, strnlen(ev.folder, sizeof(ev.folder)));
}

void UIState::ExpandSelectionToGroups(const std::vector<SyncEvent>& events)
{
    // Matches are gathered apart: inserting into the set during the walk would make it visit the
    // new members and scan the events again for them.
    std::vector<int32_t> add;
    for (int s : selectedEvents) {
        if (s < 0 || s >= (int)events.size())
            continue;
        const std::string name = FolderName(events[s]);
        if (!IsGroupLinked(name.c_str()))
            continue;
        for (int k = 0; k < (int)events.size(); k++)
            if (FolderName(events[k]) == name)
                add.push_back(k);
    }
    selectedEvents.insert(add.begin(), add.end());
}

bool UIState::IsGroupLinked(const char* name) const
{
    if (!name || !name[0])
        return false;
    return linkedGroups.count(name) != 0;
}

void UIState::ZoomTimeline(float factor, float anchor, float length)
{
    bool focus = focusRange.active && focusRange.limitZoom;
    float in = focusRange.in, out = focusRange.out;
    // Draw mode framed on a selection longer than the shortest view holds
    // zoom around it the same way.
    if (!focus && drawMode && drawModeViewSaved && drawModeRange[1] - drawModeRange[0] > 0.5f) {
        focus = true;
        in = drawModeRange[0];
        out = drawModeRange[1];
    }
    float largest = std::max(length, 0.5f);
    if (focus) {
        const float d = out - in;
        if (d > 0.5f && 1.1f * d < largest)
            largest = 1.1f * d;
    }
    float span = viewSpan * factor;
    // std::clamp would pass a NaN on, so it is replaced first.
    if (std::isnan(span))
        span = 0.5f;
    span = std::clamp(span, 0.5f, std::max(0.5f, largest));

    // Keeps the anchor at the same fraction of the view. On a 60 s timeline, a view of 0 to 30
    // zoomed by 0.5 around 10 has r = 1/3, span 15 and start 5.
    const float r = viewSpan > 0.0f ? (anchor - viewStart) / viewSpan : 0.5f;
    viewSpan = span;
    float start = anchor - r * span;
    if (std::isnan(start))
        start = 0.0f;
    viewStart = std::clamp(start, 0.0f, std::max(0.0f, length - span));
    if (std::isnan(viewStart))
        viewStart = 0.0f;

    if (focus) {
        // Leaves a margin of 5 % on either side of the range. For 10 to 20 the widest span is 11
        // and the start is pinned at 9.5; a span of 4 may start from 9.5 to 16.5.
        const float m = 0.05f * (out - in);
        const float lower = std::max(0.0f, in - m);
        const float upper = std::max(0.0f, out - span + m);
        viewStart = std::clamp(viewStart, lower, std::max(lower, upper));
    }
}

bool UIState::IsRecentPathUsable(const std::string& path)
{
    if (path.empty() || path.find_first_of("/\\") == std::string::npos)
        return false;
    // Read as unsigned, since bytes of 128 and above, as in UTF-8 names, could be negative as
    // plain char and fail the test.
    for (unsigned char c : path)
        if (c < 32 && c != '\t')
            return false;
    return true;
}

void UIState::AddRecentProject(const std::string& path)
{
    if (!IsRecentPathUsable(path))
        return;
    // Erasing first means that adding a listed path again to a full list cuts nothing: the size
    // goes 10, 9, 10.
    recentProjects.erase(std::remove(recentProjects.begin(), recentProjects.end(), path), recentProjects.end());
    recentProjects.insert(recentProjects.begin(), path);
    if (recentProjects.size() > 10)
        recentProjects.resize(10);
    recentMenuDirty = true;
}

void UIState::LibSelectRange(int32_t i, const std::vector<int32_t>& order)
{
    const auto at = [&](int32_t v) { return std::find(order.begin(), order.end(), v); };
    if (libAnchor >= 0 && at(libAnchor) != order.end() && at(i) != order.end()) {
        auto a = at(libAnchor), b = at(i);
        if (b < a)
            std::swap(a, b);
        librarySelection.clear();
        // The end of an iterator range is exclusive, hence b + 1. Both positions were found, so it
        // reaches end() at most.
        librarySelection.insert(a, b + 1);
        return;
    }
    librarySelection.clear();
    if (i >= 0)
        librarySelection.insert(i);
    libAnchor = i;
}

void UIState::LibToggleSelect(int32_t i)
{
    if (!librarySelection.erase(i))
        librarySelection.insert(i);
    libAnchor = i;
}
