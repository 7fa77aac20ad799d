/*
 * Sums up the state after a job as notes and one status line. ReportBuildNotes first lets
 * ReportKeywords take the engine's list of unmatched events and merge it into the keyword note,
 * then sorts the soundless results into offline, unreadable and empty. The first of these that has
 * something to say supplies the summary, keywords before files. The previous counts are kept
 * between calls, and ResetBuildReport clears them.
 */
#include "ui/jobs/BuildReport.h"

#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/ShapeType.h"
#include "model/UIState.h"
#include "platform/Files.h"

#include <algorithm>
#include <string>
#include <sys/stat.h>

namespace {

using Links = std::vector<UIState::Note::Link>;

// No real count is -1, so the first report after a reset always differs and refreshes all three
// notes.
int s_prevOffline = -1, s_prevUnreadable = -1, s_prevEmpty = -1;

// Strips spaces only, not tabs or line breaks. For "  rain  " the first letter is at 2 and the
// last at 5, so 4 characters are kept; a text of spaces alone gives an empty string.
std::string Trimmed(const char* text)
{
    std::string s(text);
    const size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos)
        return std::string();
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// Falls back from the display name to the name of the user shape, when its index is valid and its
// name not empty, and then to the built-in shape name.
std::string EventName(const SyncEvent& ev)
{
    std::string name = eng.DisplayName(ev);
    if (!name.empty())
        return name;
    if (ev.userShapeIdx >= 0 && ev.userShapeIdx < (int)eng.userShapes.size() && eng.userShapes[ev.userShapeIdx].name[0])
        return eng.userShapes[ev.userShapeIdx].name;
    return ShapeName(ev.shape);
}

std::string ReportKeywords()
{
    if (eng.unmatchedEvents.empty())
        return std::string();
    // Taken out of the engine, so the next report does not count the same events again.
    const std::vector<int32_t> missed = std::move(eng.unmatchedEvents);
    eng.unmatchedEvents.clear();
    std::vector<UIState::Note::Member> members;
    // Events listed earlier are carried over, so the note grows across builds instead of showing
    // the last one only.
    for (const UIState::Note& n : ui.notes)
        if (n.key == "kw")
            members = n.eventMembers;
    const int count = (int)eng.events.size();
    for (int32_t i : missed) {
        if (i < 0 || i >= count)
            continue;
        const SyncEvent& ev = eng.events[(size_t)i];
        UIState::Note::Member m{i, EventName(ev), Trimmed(ev.keywords)};
        // An event already listed gets its row replaced, which refreshes its name and keywords
        // without a duplicate.
        auto it = std::find_if(members.begin(), members.end(), [&](const auto& x) { return x.eventIndex == i; });
        if (it != members.end())
            *it = std::move(m);
        else
            members.push_back(std::move(m));
    }
    // Must come before the sort, which indexes eng.events with these values. Carried-over rows can
    // point past the end when events were deleted.
    members.erase(std::remove_if(members.begin(), members.end(),
                                 [&](const auto& m) { return m.eventIndex < 0 || m.eventIndex >= count; }),
                  members.end());
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        return eng.events[(size_t)a.eventIndex].time < eng.events[(size_t)b.eventIndex].time;
    });
    UIState::Note& note = PostNote("Keywords not found", NoteKind::Information, Links(), "kw");
    note.eventMembers = members;
    note.members.clear();
    // Rebuilt from the sorted rows, so both lists name the same events in the same order.
    for (const auto& m : members)
        note.members.push_back(m.eventIndex);
    if (members.size() == 1)
        return members[0].name + " was built from Weight alone - its keywords match nothing in your library";
    return std::to_string(members.size()) + " events were built from Weight alone";
}

} // namespace

void ResetBuildReport()
{
    s_prevOffline = s_prevUnreadable = s_prevEmpty = -1;
}

void ReportBuildNotes()
{
    std::string summary = ReportKeywords();

    const bool haveLibrary = !sfxLib.libraries.empty();
    int offline = 0, unreadable = 0, empty = 0;
    std::string firstUnreadable;
    for (const ResultBlock& r : eng.results) {
        // A placeholder found no sound; a failed source renders as silence
        // (a rebuild keeps it silent without reading it again).
        if (!r.sketch && !r.sourceMissing && !r.silent)
            continue;
        struct stat st;
        // Without a library every soundless result counts as empty, whatever its path. Otherwise a
        // path that cannot be found is offline, and one that exists is unreadable.
        if (!haveLibrary || r.filepath.empty())
            empty++;
        else if (stat(r.filepath.c_str(), &st) != 0)
            offline++;
        else {
            if (unreadable++ == 0)
                firstUnreadable = r.filepath;
        }
    }
    // With unchanged counts the notes stay as they are, and only the keyword summary can still
    // reach the status line.
    if (offline != s_prevOffline || unreadable != s_prevUnreadable || empty != s_prevEmpty) {
        s_prevOffline = offline;
        s_prevUnreadable = unreadable;
        s_prevEmpty = empty;
        auto showLibrary = []() { ui.showLibraryTab = true; };
        if (offline == 0)
            RemoveNote("empty:offline");
        else {
            UIState::Note& n = PostNote("Files offline", NoteKind::Attention, Links{{"Relink", showLibrary}}, "empty:offline");
            n.detail = std::to_string(offline);
            if (summary.empty())
                summary = n.title;
        }
        if (unreadable == 0)
            RemoveNote("empty:unreadable");
        else {
            // The path is captured by value because the link can be clicked long after this
            // function has returned.
            auto reveal = [path = firstUnreadable]() {
                if (ui.revealInFinder)
                    ui.revealInFinder(path);
            };
            UIState::Note& n = PostNote("Unreadable files", NoteKind::Attention, Links{{"Reveal", reveal}}, "empty:unreadable");
            n.detail = std::to_string(unreadable);
            if (summary.empty())
                summary = n.title;
        }
        if (empty == 0)
            RemoveNote("empty:nofit");
        else {
            UIState::Note& n = PostNote(haveLibrary ? "No matching sounds" : "No library", NoteKind::Information,
                                        Links{{"Library", showLibrary}}, "empty:nofit");
            if (haveLibrary)
                n.detail = std::to_string(empty) + (empty == 1 ? " event" : " events");
            if (summary.empty())
                summary = n.title;
        }
    }
    // With nothing to report, the previous status text is left standing.
    if (!summary.empty()) {
        ui.statusText = summary;
        ui.statusSeconds = 8.0f;
        ui.doneText = summary;
    }
}
