/*
 * Chooses the one background activity to show and keeps the notes list in step with the session.
 * ReadActivityInputs copies live flags and counters into a plain struct, and DescribeActivity
 * turns that copy into label, title, progress and cancel action, the first matching case winning.
 * The upkeep functions compare the session with what they last saw or with the notes themselves,
 * so they can run every frame. The conform note has to be current before status lines are
 * mirrored, or the same text could appear twice.
 */
#include "ui/jobs/Activity.h"

#include "audio/cache/AudioMixerState.h"
#include "conform/ConformJob.h"
#include "conform/ConformLanding.h"
#include "conform/ConformReview.h"
#include "conform/ConformView.h"
#include "export/ExportProgress.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "picture/VideoPlayer.h"
#include "ui/widgets/Fonts.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

const char kActivityEllipsis[] = "\xE2\x80\xA6"; // "…"
const char kActivityConformPrefix[] = "Picture updated - ";

bool ActivityEndsWithEllipsis(const std::string& s)
{
    // sizeof counts the terminating zero, so n is 3, the length of the ellipsis in UTF-8 bytes.
    const size_t n = sizeof(kActivityEllipsis) - 1;
    return s.size() >= n && s.compare(s.size() - n, n, kActivityEllipsis) == 0;
}

// Blanks only: the build report stores the keywords trimmed the same way.
std::string ActivityTrimBlanks(const char* text)
{
    std::string s(text);
    const size_t a = s.find_first_not_of(' ');
    // Empty or all-blank text ends here; substr with npos as its start would throw.
    if (a == std::string::npos)
        return std::string();
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

float ActivityClamp01(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

// The attribute sits on a separate declaration because GCC does not accept it there on a
// definition. It lets the compiler check the arguments against the format.
std::string ActivityPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string ActivityPrintf(const char* format, ...)
{
    // Longer text is cut at 511 bytes rather than overrunning the buffer.
    char buf[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    return buf;
}

} // namespace

ActivityInputs ReadActivityInputs()
{
    // The atomics are loaded one by one with relaxed order, so related values, such as clips done
    // and clips total, may come from slightly different moments. The rules that use them have to
    // tolerate that.
    ActivityInputs in;
    in.exportRunning = ui.exportRunning;
    in.exportProgress = ui.exportProgress.load(std::memory_order_relaxed);
    in.exportClipsDone = g_exportClipsDone.load(std::memory_order_relaxed);
    in.exportClipsTotal = g_exportClipsTotal.load(std::memory_order_relaxed);
    in.exportCancellable = ui.exportCancellable;
    in.exportCancelled = g_exportCancel.load(std::memory_order_relaxed);
    in.exportFinished = ui.exportDone.load(std::memory_order_relaxed);
    in.exportPastCancel = g_exportPastCancel.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(ui.exportStatusMutex);
        in.exportStatus = ui.exportStatus;
    }
    in.exportTitle = ui.exportTitleText;

    in.conformState = g_conformJob.state.load(std::memory_order_relaxed);
    // A landing deferred after its picture came up waits the same way.
    if (in.conformState == 0 && g_conformPending.valid && g_conformPending.deferred)
        in.conformState = 2;
    in.conformProgress = g_conformJob.progress.load(std::memory_order_relaxed);
    in.conformPhase = g_conformJob.phase.load(std::memory_order_relaxed);

    in.busyRunning = ui.busyRunning.load(std::memory_order_relaxed);
    in.buildShown = ui.buildCachingShown;
    in.busyLabel = ui.busyLabel;
    in.eventsDone = ui.busyEventsDone.load(std::memory_order_relaxed);
    in.eventsTotal = ui.busyEventsTotal.load(std::memory_order_relaxed);
    in.clipsCached = mixer.buildProgress.load(std::memory_order_relaxed);
    in.busyCancellable = ui.busyCancellable;
    in.busyDone = ui.busyFinished.load(std::memory_order_relaxed);

    in.scanning = sfxLib.scanning.load(std::memory_order_relaxed);
    in.scanProgress = sfxLib.scanProgress.load(std::memory_order_relaxed);
    in.scanFolder = sfxLib.scanFolderLabel;
    return in;
}

void CancelExportFromActivity()
{
    // On the next read the raised flag takes the clip count out of the label, so the status text
    // written below is what shows, and it also withdraws the cancel button.
    g_exportCancel.store(true);
    {
        std::lock_guard<std::mutex> lock(ui.exportStatusMutex);
        snprintf(ui.exportStatus, sizeof(ui.exportStatus), "Cancelling%s", kActivityEllipsis);
    }
    ui.exportTitleText = "Cancelling";
}

ActivityNow DescribeActivity(const ActivityInputs& in)
{
    ActivityNow a;
    if (in.exportRunning) {
        a.active = true;
        a.progress = in.exportProgress;
        // With 3 of 12 clips done the label ends in "clip 3 of 12" and progress becomes 0.25.
        // Without a clip total, or once cancelled, the export's own status and progress are used.
        if (in.exportClipsTotal > 0 && in.exportCancellable && !in.exportCancelled) {
            // The two counters are read separately, so done is held to the total.
            const int32_t done = std::min(in.exportClipsDone, in.exportClipsTotal);
            a.label = ActivityPrintf("%s  clip %d of %d", in.exportStatus.c_str(), done, in.exportClipsTotal);
            a.progress = (float)done / (float)in.exportClipsTotal;
        } else {
            a.label = in.exportStatus;
        }
        a.title = in.exportTitle.empty() ? std::string("Export") : in.exportTitle;
        if (in.exportCancellable && !in.exportFinished && !in.exportCancelled && !in.exportPastCancel)
            a.cancel = CancelExportFromActivity;
        return a;
    }
    if (in.conformState == 1) {
        static const char* const kPhaseText[] = {"Reading the current picture", "Reading the new picture", "Matching"};
        static const char* const kPhaseTitle[] = {"Picture", "Picture", "Matching"};
        // The phase indexes both text arrays, so it is held to 0..2 whatever the job has stored.
        const int phase = std::clamp(in.conformPhase, 0, 2);
        a.active = true;
        a.progress = ActivityClamp01(in.conformProgress);
        a.label = std::string(kPhaseText[phase]) + kActivityEllipsis;
        a.title = kPhaseTitle[phase];
        a.cancel = []() { g_conformJob.cancel.store(true); };
        a.cancelLabel = "Stop";
        return a;
    }
    // A finished conform shows only while something holds it up; otherwise the later cases get
    // their turn. Standing before the build case, it hides a running build's row. Progress stays
    // -1, as waiting has no measure.
    if (in.conformState == 2 && (in.busyRunning || in.exportRunning)) {
        a.active = true;
        a.label = "The picture update waits for the export to finish";
        a.title = "Picture waits";
        return a;
    }
    if (in.busyRunning && in.buildShown) {
        a.active = true;
        a.isBuild = true;
        const int32_t c = in.clipsCached;
        const char* plural = c == 1 ? "" : "s";
        // With 5 of 20 events and one clip the label ends in "event 5 of 20, 1 clip" and progress
        // is 0.25. A total of 0 would mean dividing by zero, so then only the clips are counted
        // and progress stays -1.
        if (in.eventsTotal > 0) {
            a.label = ActivityPrintf("%s  event %d of %d, %d clip%s", in.busyLabel.c_str(), in.eventsDone, in.eventsTotal, c,
                             plural);
            a.progress = ActivityClamp01((float)in.eventsDone / (float)in.eventsTotal);
        } else {
            a.label = ActivityPrintf("%s  %d clip%s", in.busyLabel.c_str(), c, plural);
        }
        if (in.busyCancellable && !in.busyDone) {
            a.cancel = []() { ui.busyCancel.store(true); };
            a.cancelLabel = "Stop";
        }
        return a;
    }
    if (in.scanning) {
        a.active = true;
        a.label = "Scanning folder: " + in.scanFolder;
        a.title = "Scan";
        // A scan that has not yet reported progress stays at -1, no measure, instead of showing as
        // 0.
        if (in.scanProgress > 0.0f)
            a.progress = std::min(in.scanProgress, 1.0f);
        return a;
    }
    return a;
}

ActivityNow CurrentActivity() { return DescribeActivity(ReadActivityInputs()); }

void ActivityGoToEvent(int32_t index)
{
    if (index < 0 || index >= (int32_t)eng.events.size())
        return;
    ui.SelectOnly(index);
    ui.revealAnchor = true;
    ui.activeTab = 0;
    const SyncEvent& ev = eng.events.View()[(size_t)index];
    const float s = ev.time - ev.syncOffset;
    const float e = s + ev.duration;
    if (s < ui.viewStart || e > ui.viewStart + ui.viewSpan) {
        // The furthest start that still fills the view, never below 0 because std::clamp needs its
        // limits in order. For an event at 50 with a span of 20 and a total of 60, start is 45 and
        // hi is 40, so the view begins at 40.
        const float hi = std::max(0.0f, eng.totalDuration - ui.viewSpan);
        const float start = s - ui.viewSpan / 4.0f;
        ui.viewStart = std::isnan(start) || std::isnan(hi) ? 0.0f : std::clamp(start, 0.0f, hi);
    }
}

void SyncConformActivity()
{
    // Kept across frames, so a note the user has cleared is not posted again until the review text
    // changes.
    static std::string s_said;
    const ConformView& cv = g_conformView;
    std::string text;
    // The review counts only while the picture it was made for is the one loaded.
    if (cv.valid && cv.shown && !cv.dismissed && video.loaded && cv.picturePath == ui.videoPath)
        text = cv.summary;
    if (text == s_said)
        return;
    s_said = text;
    if (text.empty()) {
        RemoveNote("conform");
        return;
    }
    // The landing's status line may have become a row of its own before the
    // new picture was up: this note says it now, once.
    ui.notes.erase(std::remove_if(ui.notes.begin(), ui.notes.end(),
                                  [&](const UIState::Note& n) {
                                      // Matches notes whose key begins with the review text. Those
                                      // with links are kept, as is the conform note itself, which
                                      // PostNote is given the same key for below.
                                      return n.key != "conform" && n.key.rfind(text, 0) == 0 && n.links.empty();
                                  }),
                   ui.notes.end());
    std::vector<UIState::Note::Link> links{{Utf8(0xF053), []() { ConformStep(-1); }},
                                           {Utf8(0xF054), []() { ConformStep(1); }}};
    UIState::Note& n = PostNote("Picture updated", NoteKind::Information, std::move(links), "conform");
    n.clearable = true;
    const size_t prefix = sizeof(kActivityConformPrefix) - 1;
    // The title already says "Picture updated", so "Picture updated - 3 shots moved" leaves "3
    // shots moved" as the detail. Text without the prefix is used whole.
    n.detail = text.compare(0, prefix, kActivityConformPrefix) == 0 ? text.substr(prefix) : text;
}

void ValidateActivityGroups()
{
    const auto& events = eng.events.View();
    // The index moves on only when a note stays; after an erase the next note has slid into the
    // same place.
    for (size_t i = 0; i < ui.notes.size();) {
        UIState::Note& n = ui.notes[i];
        if (n.key != "kw") {
            i++;
            continue;
        }
        // Members hold plain indices, which may name a different event after the list has changed.
        // Comparing the keywords drops such a member unless the event now at that index has the
        // same ones.
        auto gone = [&](const UIState::Note::Member& m) {
            if (m.eventIndex < 0 || m.eventIndex >= (int32_t)events.size() || m.keywords.empty())
                return true;
            return ActivityTrimBlanks(events[(size_t)m.eventIndex].keywords) != m.keywords;
        };
        n.eventMembers.erase(std::remove_if(n.eventMembers.begin(), n.eventMembers.end(), gone), n.eventMembers.end());
        if (n.eventMembers.empty()) {
            ui.notes.erase(ui.notes.begin() + (long)i);
            continue;
        }
        // Rebuilt from the surviving eventMembers, so both lists hold the same events in the same
        // order.
        n.members.clear();
        for (const auto& m : n.eventMembers)
            n.members.push_back(m.eventIndex);
        const size_t count = n.eventMembers.size();
        n.detail = std::to_string(count) + (count == 1 ? " event" : " events");
        // Keeps the viewed position inside the shortened list: position 4 with 3 members left
        // becomes 2. The count is at least 1 here, since an empty note was erased above.
        n.viewIndex = std::min(n.viewIndex, (int32_t)count - 1);
        i++;
    }
}

void MirrorStatusIntoNotes()
{
    if (ui.statusText.empty() || ui.statusText == ui.lastMirroredStatus)
        return;
    // Stored before the checks below, so a line they skip is not examined again every frame. The
    // same text set twice in a row therefore gives one note at most.
    ui.lastMirroredStatus = ui.statusText;
    const std::string& text = ui.statusText;
    if (ActivityEndsWithEllipsis(text) || text == ui.doneText)
        return;
    // A line a note already says (the conform review's, an outcome's whole
    // text) is not said twice.
    for (const UIState::Note& n : ui.notes) {
        if (n.key == text || (!n.extra.empty() && n.extra == text))
            return;
        // rfind from position 0 is a starts-with test. It recognises the conform note, whose title
        // and detail joined by " - " give back the summary the status line may carry.
        if (!n.detail.empty() && text.rfind(n.title + " - " + n.detail, 0) == 0)
            return;
    }
    PostMessageNote(text, NoteKind::Information);
}
