#pragma once
// The event and layer writers as each document that carries them uses them.
// Documents differ in how file paths are written (the project's collected
// copies, bare file names in what is shared, paths as stored in the ledger)
// and in which optional parts of a layer they hold: "uid" only in the
// project, the scatter simulation only in the project and in manifests that
// ask for it. File ids are always written as they are; a reader of a
// shareable document finds the files again through its "fileRefs".
#include "documents/EventFields.h"

enum class ShareDoc {
    Project,        // SaveProject (paths through its collect map)
    Recipe,         // recipe embedded in a delivered file
    Manifest,       // render manifest embedded in a delivered file
    PrintShareable, // print record handed to others
    PrintFull,      // print record kept in the ledger
};

// The text after the last '/' or '\\'; the whole path without either; empty
// when the path ends in a separator. Text only: nothing is looked up.
std::string ExportFileName(const std::string& path);

// The document's path map: bare names for recipes, manifests and shareable
// print records, paths as stored for the ledger's records and the project
// (whose collect map SaveProject supplies itself).
PathMap DocumentPathMap(ShareDoc doc);

// One event or layer as the document carries it. full asks for a whole
// layer: "uid" (project only) and the scatter simulation (project and
// manifest only). Layers kept inside an event are never full.
void WriteDocumentEvent(JsonWriter& w, const SyncEvent& e, ShareDoc doc);
void WriteDocumentResult(JsonWriter& w, const ResultBlock& b, ShareDoc doc, bool full);
