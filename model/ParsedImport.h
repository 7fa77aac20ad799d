#pragma once
// What a marker file proposes: one row per marker or region (a proposed
// event) and one per "scene" marker. Filled by Engine::ParseMarkerFile, shown
// and imported by the Trace tab; nothing of it is stored in the project.
// Text fields are filled by truncating copies that never split a UTF-8
// character.
#include "model/ShapeType.h"

#include <cstdint>

struct ParsedImportMarker {
    ShapeType shape = ShapeType::Spot; // shape words make Spot, Bloom or Scatter
    float time = 0.0f;                 // seconds on the session timeline
    float duration = 3.0f;             // s
    float weightCenter = 0.3f;         // band 0..1
    float spread = -1.0f;              // negative keeps the event's default
    float gain = -1.0f;                // negative means 1.0
    float syncFraction = -1.0f;        // of the duration; negative keeps the default
    char keywords[128] = {};           // words of the name the grammar did not take
    char name[128] = {};               // the marker's text as the file gave it
    char recipe[64] = {};              // recipe to apply (named in the marker or given on the timeline)
    bool include = true;               // ticked for import
    float regionLength = -1.0f;        // end - start of a region; negative for a plain marker
};

struct ParsedImportScene {
    float time = 0.0f; // start, s; a region's length is not kept
    char name[64] = {};
    char note[128] = {};
};
