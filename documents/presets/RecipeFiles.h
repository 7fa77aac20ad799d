#pragma once
// The pieces of the recipe and chain file codec that the project document
// shares: the thirteen scatter keys, and what counts as a path with folders.
// The codec itself is declared with its records (documents/EventPreset.h,
// documents/PresetPlacing.h).
#include "documents/EventPreset.h"

#include <string>

struct JsonValue;
struct JsonWriter;

// Writes the scatter keys into an open object, in file order.
void ScatterToJson(JsonWriter& w, const EventPreset& preset);
// Reads them back with their clamps and the older single float key.
void ScatterFromJson(const JsonValue& object, EventPreset& preset);

// Not empty and rooted ("/..."): a path written with folders by older files.
bool IsAbsolutePathStr(const std::string& text);
