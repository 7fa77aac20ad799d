#pragma once
// The session export's planning: which blocks become clips, what every
// delivery track needs, how each becomes AAF tracks and what those are
// called, and how essence files are named. Pure over the run record: reads
// no files except the sources whose seats it resolves.
#include "export/aaf/AAFExportRun.h"

#include <string>

// Range active when 0 <= start < end.
bool AAFRangeActive(const AAFExportRun& run);

// Fills run.rendered from the cache and the fold comps; entries naming blocks
// outside the block list are skipped.
void AAFBuildRenderedIndex(AAFExportRun& run);
// The rendered audio of block b: its first cache entry when the cache is
// ready, else its first fold comp, else null. Needs AAFBuildRenderedIndex.
const CachedAudio* AAFRenderedAudio(const AAFExportRun& run, int b);

// A block the export may ship: a source, not muted, not folded away or
// unplaced, inside the range, its event not muted.
bool AAFClipCandidate(const AAFExportRun& run, int b);
// A candidate with rendered audio of at least one frame.
bool AAFPlannedClip(const AAFExportRun& run, int b);

// Runs the whole planning into run (the rendered index included).
void AAFPlanClips(AAFExportRun& run);

// Grows names with empty entries up to track, then sets it.
void AAFSetNameAt(std::vector<std::string>& names, int track, const std::string& name);

// [SECTION] essence names

// Sanitized block name (120 bytes) + " " + printToken + "-t%09lld", the
// clip's timeline start (start + deconOffset) in milliseconds.
std::string AAFClipBaseName(const ResultBlock& block, const std::string& printToken);
// The sanitized bus name at group (40 bytes) or "T", then groupTrack + 1.
std::string AAFBusLabel(const ResultBlock& block, const std::vector<std::string>& busNames);
// busLabel + "_%03d_" + ("src_" when source) + clipBase + suffix, suffix
// ending in ".wav" (".wav", ".C.wav", ".L.wav", ".Ls.wav" ...).
std::string AAFEssenceFileName(const std::string& busLabel, int blockIndex, bool source, const std::string& clipBase,
                               const std::string& suffix);
// The session's "Audio Files" folder + "/" + fileName.
std::string AAFEssencePath(const std::string& sessionDir, const std::string& fileName);
