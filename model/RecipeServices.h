#pragma once
// What the session model asks of presets, recipes and print provenance.
// Declared here, defined in documents/.
#include <string>

struct SyncEvent;

// For an event placed from an audio file with an empty bounceSource: takes the
// events of a recipe or manifest embedded in the file (or of its print record)
// into bounceSource. Does nothing when the list already holds events.
// Defined in documents/EmbeddedRecipe.cpp.
void TryAttachEmbeddedRecipe(SyncEvent& event, const std::string& path);
