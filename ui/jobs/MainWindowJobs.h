#pragma once
// The slow steps the main window hands to busy work, each a job for the
// busy-work thread and a completion for the UI thread, and the actions of
// the notes they leave. Jobs read nothing of `ui` but their cancel flag and
// progress: what they need is copied into their record when they are made.
#include "library/MultiMonoAssembly.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace MainWindowJobs {

// [SECTION] multichannel assembly

using SetList = std::vector<std::pair<std::vector<MultiMonoAssembly::Member>, std::string>>;

// Shared by the assembly job and its completion.
struct AssemblyRecord {
    // (members, set name); the job replaces the name of each set it reaches
    // by the assembled file's path, empty when that failed.
    SetList sets;
    size_t reached = 0;                // sets the job got to before a cancel
    std::vector<std::string> failures; // "set name - error"
};

// The assembler the job calls (tests put a fake in).
using AssembleFn = std::string (*)(std::vector<MultiMonoAssembly::Member> members, const std::string& dir,
                                   const std::string& name, std::string& error, const std::atomic<bool>* cancel);
extern AssembleFn g_assemble;

// Assembles each set into outDir until `ui.busyCancel` is raised. An
// exception counts as "could not write the file"; a cancelled set is no failure.
void MultiMonoAssemblyJob(AssemblyRecord& record, const std::string& outDir);

// The dropped paths with the members of each assembled set replaced by its
// file; sets the job did not reach or could not assemble keep their members.
std::vector<std::string> LandAssembledSets(const std::vector<std::string>& dropped, const AssemblyRecord& record);

// The attention text for the first failure; empty without one.
std::string AssemblyFailureText(const AssemblyRecord& record);

// [SECTION] palette and clips

// After a palette was built from count files: the Library tab shows the
// newest library with its name in the tab's name field.
void SelectPaletteCompletion(int count);

struct PlaceClipsRecord {
    std::vector<std::string> files;
    float startTime = 0.0f; // every clip starts here
    std::vector<int32_t> placed;
};

// Adds one locked Clip event per readable file, all at the start time, then
// repacks the tracks so each gets its own. Owns the session while it runs.
void PlaceClipsJob(PlaceClipsRecord& record);

// The selection becomes the placed events still in the session, the last
// one the anchor.
void SelectNewEventsCompletion(const std::vector<int32_t>& placed);

// [SECTION] variations

// A variations request becomes the blocking job "Rendering %d variations…"
// when no job, trace analysis or export runs; true when it was started.
bool StartVariationsRequest();

// The event menu's "Export": the selection becomes the variation selection,
// the output folder "<project folder or user content folder>/Variations/<name>"
// is made, the request raised for the next frame and the preferences (the
// variation settings) saved. False, nothing asked, without a selection or a
// usable name, or when the folder cannot be made (said on the status line).
bool RequestExportVariations(const char* name);

// A finished export of variations: the first file is revealed, the status
// line and a sticky note "Export complete" (key "variations", link "Reveal")
// say how many were written. True when there was one to announce.
bool LandVariationsResult();

// The note link "Reveal": the path in the file manager, when the hook is set.
void RevealExportLink(const std::string& folder);

} // namespace MainWindowJobs
