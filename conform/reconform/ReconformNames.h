#pragma once
// The names that tie a returned clip back to what was delivered: the clip key
// a delivered clip's file name carries, the seat suffix of one channel file of
// a multichannel clip, the base name that groups returned tracks into buses,
// and the names the mixing host gives its own pieces. Pure functions, safe on
// any thread.
#include "conform/reconform/ReconformPlan.h"
#include "export/DeliveredClipKey.h"

#include <string>

// The track name less a channel suffix (".L", ".Ls"...), trailing numbers,
// blanks and hyphens: "FX A.L" -> "FX A", "Music-1" -> "Music". A name of
// nothing else stays whole.
std::string ReconformTrackBaseName(const std::string& trackName);
// "Sample accurate edit..." or "Fade" followed by blanks and digits only.
bool ReconformIsHostPiece(const std::string& clipName);
// "Reverb", "Reverb.L" or "Reverb.R", before the last ".wav".
bool ReconformIsReverbStemName(const std::string& name);
// What one channel file adds after the clip key: a seat suffix (".L",
// ".LFE") after ".wav", else the text between the key and ".wav"; empty when
// the name does not start with the key.
std::string ReconformLegLabel(const std::string& name, const std::string& clipKey);
// A ledger record as provenance; foundWithoutToken and fileManifest keep
// their values.
void ReconformFromLedger(ReconformProvenance& provenance, const RenderManifest& manifest);
