#pragma once
// The render manifest of a clip file, for the event menu's Unbounce to Source.
#include "documents/presets/RenderManifest.h"

#include <string>

// Fills manifest from the file's embedded manifest element; when the file is
// not readable audio, has none or it does not decode, from the prints ledger.
// True when one was found. Reports nothing itself.
bool ReadManifestForClip(const std::string& path, RenderManifest& manifest);
