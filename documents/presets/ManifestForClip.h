#pragma once
// The render manifest of a clip file, for the event menu's Unbounce to Source.
#include "documents/presets/RenderManifest.h"

#include <string>

// Fills manifest from the file's embedded manifest element, else from the
// prints ledger; true when one was found.
// Stand-in: finds none (always false, manifest left default); reading the
// embedded element and the ledger lookup are still to be joined here.
bool ReadManifestForClip(const std::string& path, RenderManifest& manifest);
