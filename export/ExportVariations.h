#pragma once
// Export variations: N alternative takes of the selected events, each re-cast
// with its own salt, rendered offline, optionally with the reverb and folded
// into a seamless loop, levelled and written as one Broadcast WAV with its
// UCS metadata, recipe and manifest, a print identity and a ledger record.
// The session is left as it was. Runs as busy work on the busy-work thread.
#include "export/VariationTakeMeta.h"

#include <cstdint>
#include <string>
#include <vector>

// Reads the request (varSelection, varOutputFolder, varName) and the settings
// from `ui`, writes the takes and their records, leaves varFirstPath and
// varWrittenCount for the window to announce and sets the busy done flag.
// An empty selection, folder or name writes nothing.
void RunExportVariations();

namespace Variations {

// Digits of the take number: max(2, digits of n).
int NumberWidth(int n);
// The salt take k casts with: k x 0x9E3779B1 in 32 bits.
uint32_t TakeSalt(int k);
// A Scatter event's seed in take k's manifest.
uint32_t TakeScatterSeed(uint32_t seed, int k);
// The file's base name: the simple style (name, "_reverb", "_loop") or the
// UCS-tagged one (cleaned tag or name, "_Reverb", "_Loop", "_TW").
std::string BaseName(const VarTakeMeta& meta, const std::string& name, bool ucsStyle, bool reverb, bool loop);
// "<folder>/<base>_<k with width digits><suffix>.wav"; empty when the whole
// path does not fit in 511 bytes.
std::string TakePath(const std::string& folder, const std::string& base, int width, int k,
                     const std::string& tokenSuffix);
// The layout name a take's record gives for a channel count.
const char* LayoutName(int varChannels);
// The channels a take is written with for a channel count.
int FileChannels(int varChannels);

// Folds planar channels into a loop of p frames whose frame 0 lies offset
// frames into them: audio before wraps to the end, the tail to the start.
void FoldLoop(std::vector<std::vector<float>>& channels, int64_t p, int64_t offset);
// Zeroes non-finite samples and brings the peak to ceiling: always down,
// up only when normalize is set.
void LevelTake(std::vector<std::vector<float>>& channels, float ceiling, bool normalize);
// Drops trailing frames below 0.0003 on every channel, never below dry frames.
void TrimTail(std::vector<std::vector<float>>& channels, int64_t dry);

} // namespace Variations
