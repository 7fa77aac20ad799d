#pragma once
// What the session model asks of presets, recipes and print provenance.
// Declared here, defined in documents/.
#include <atomic>
#include <string>

struct SyncEvent;

// For an event placed from an audio file with an empty bounceSource: takes the
// events of a recipe or manifest embedded in the file (or of its print record)
// into bounceSource. Does nothing when the list already holds events.
// Defined in documents/EmbeddedRecipe.cpp.
void TryAttachEmbeddedRecipe(SyncEvent& event, const std::string& path);

// Delivered files carry their recipe and render manifest while this is on;
// confidential delivery turns it off. Read by the builders in documents/.
// Defined in export/DeliverySwitches.cpp.
extern std::atomic<bool> g_embedSourceData;
