// The missing-source actions of the Library tab.
#include "ui/panels/MissingSourcesSection.h"

#include "library/LibraryState.h"
#include "library/MissingSources.h"
#include "model/FileResolver.h"
#include "model/MainWindowHooks.h"

#include <atomic>
#include <cstdio>
#include <memory>

namespace {

// The "Use anyway" question lives from the frame of the choice to the frame of
// the answer.
std::string s_msForceId;
// Set together with the id by Ask and emptied together by CancelForce.
std::string s_msForcePath;

} // namespace

std::string MissingUsageLine(int32_t eventCount, int32_t libraryCount)
{
    // Large enough for the longer wording with two full-length 32-bit numbers.
    char buf[96];
    if (libraryCount < 1)
        snprintf(buf, sizeof buf, "used by %d event%s", (int)eventCount, eventCount == 1 ? "" : "s");
    else
        snprintf(buf, sizeof buf, "used by %d event%s, %d palette%s", (int)eventCount, eventCount == 1 ? "" : "s",
                 (int)libraryCount, libraryCount == 1 ? "" : "s");
    return buf;
}

// Only a dot inside the file name counts. In "/a.b/kick" the dot at 2 lies before the name's start
// at 5, so the result is "wav"; "kick." gives "wav" too, as nothing follows its dot.
std::string LocateFileType(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < start || dot + 1 >= path.size())
        return "wav";
    return path.substr(dot + 1);
}

// Any code other than the two tested here falls through to Unreadable.
LocateOutcome LocateOutcomeOf(int relinkResult)
{
    if (relinkResult == FileResolver::kRelinkDone)
        return LocateOutcome::Relinked;
    if (relinkResult == FileResolver::kRelinkOtherContent)
        return LocateOutcome::DifferentContent;
    return LocateOutcome::Unreadable;
}

namespace MissingSection {

// Marks the frame as relinked even when nothing was healed, so HandOver still raises the pending
// flag.
void RelinkAll(FrameRelink& frame)
{
    frame.relinked = true;
    frame.healed += GetFileResolver().RelinkAll();
}

// Relinks one row by hand. A missing dialog hook or an empty choice leaves the frame and any open
// question untouched.
void Locate(const UIState::MissingSourceRow& row, FrameRelink& frame)
{
    if (!ui.openFileDialog)
        return;
    const std::string type = LocateFileType(row.lastPath);
    const std::string chosen = ui.openFileDialog("Locate Missing File", type.c_str());
    if (chosen.empty())
        return;
    switch (LocateOutcomeOf(GetFileResolver().Relink(row.fileId, chosen))) {
    case LocateOutcome::Relinked:
        frame.relinked = true;
        frame.healed += 1;
        break;
    case LocateOutcome::DifferentContent:
        // Nothing is relinked yet: the choice is only stored, and UseAnyway or CancelForce settles
        // it.
        Ask(row.fileId, chosen);
        break;
    case LocateOutcome::Unreadable:
        StatusAttention("Could not read the selected file");
        ui.statusSeconds = 4.0f;
        break;
    }
}

void LocateFolder()
{
    if (!ui.chooseFolder || EditBlockedByWorker())
        return;
    const std::string folder = ui.chooseFolder("Choose a folder to search for the missing files");
    if (folder.empty())
        return;
    // Shared by the job and its completion, because both outlive this call. The job stores the
    // count and the completion reads it.
    auto healed = std::make_shared<std::atomic<int32_t>>(0);
    const std::atomic<bool>* cancel = &ui.busyCancel;
    // Any folder may be picked, "/" included: the walk can take long, so Escape
    // stops it and the files healed so far are kept.
    StartBusyWork(
        "Searching the folder\u2026",
        [folder, healed, cancel]() {
            healed->store(GetFileResolver().RelinkFolder(folder, IsSupportedAudioExt, cancel));
        },
        true, -1.0f);
    // Without a running job no completion is installed, so nothing is handed over.
    if (!ui.busyRunning.load())
        return;
    ui.busyCompletion = [healed]() {
        // The count is added before the flag is raised, so a reader that sees the flag also finds
        // this count.
        g_relinkHealed.fetch_add(healed->load());
        g_relinkPending.store(true);
    };
}

// Closes the question whether or not the forced relink succeeds; only a success counts as healed.
void UseAnyway(FrameRelink& frame)
{
    if (GetFileResolver().RelinkForce(s_msForceId, s_msForcePath) == FileResolver::kRelinkDone) {
        frame.relinked = true;
        frame.healed += 1;
    }
    // Must follow RelinkForce, which is given the two strings that this empties.
    CancelForce();
}

void CancelForce()
{
    s_msForceId.clear();
    s_msForcePath.clear();
}

// Holds one question at a time: a second call replaces the first.
void Ask(const std::string& fileId, const std::string& path)
{
    s_msForceId = fileId;
    s_msForcePath = path;
}

const std::string& ForceId() { return s_msForceId; }
const std::string& ForcePath() { return s_msForcePath; }

// Adds to the shared count instead of setting it, so several hand-overs before the next read sum
// up.
void HandOver(const FrameRelink& frame)
{
    if (!frame.relinked)
        return;
    g_relinkHealed.fetch_add(frame.healed);
    g_relinkPending.store(true);
}

void ResetForTests() { CancelForce(); }

} // namespace MissingSection
