#pragma once
// What a marker file proposes: one row per marker or region (a proposed
// event) and one per "scene" marker. Filled by Engine::ParseMarkerFile, shown
// and imported by the Trace tab; nothing of it is stored in the project.
#include "model/ShapeType.h"

#include <cstdint>
#include <string>

struct ParsedImportMarker {
    // The first three come first so the short form {time, name, ticked} reads.
    float time = 0.0f; // seconds on the session timeline
    // The recipe named in the marker or assigned on the timeline (64 bytes at
    // most; the timeline's label shows it).
    std::string name;
    bool accepted = true; // ticked for import
    ShapeType shape = ShapeType::Spot;
    float duration = 3.0f;     // s
    float weightCenter = 0.3f; // band 0..1
    float spread = -1.0f;      // negative keeps the event's default
    float gain = -1.0f;        // negative means 1.0
    float syncFraction = -1.0f; // of the duration; negative keeps the default
    char keywords[256] = {};
    float regionLength = -1.0f; // end - start of a region; negative for a plain marker
    bool unsupportedShape = false; // named a shape the reader does not know
};

struct ParsedImportScene {
    float start = 0.0f; // s
    char name[64] = {};
    char keywords[128] = {};
};
