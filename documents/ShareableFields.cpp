/*
 * Chooses the path map and the optional layer parts from the kind of document and hands them to
 * the event and layer writers, so callers name only the document.
 */
#include "documents/ShareableFields.h"

std::string ExportFileName(const std::string& path)
{
    const size_t cut = path.find_last_of("/\\");
    // For "a/b.wav" cut is 1, so the name starts at 2 and "b.wav" is returned.
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

PathMap DocumentPathMap(ShareDoc doc)
{
    switch (doc) {
    case ShareDoc::Recipe:
    case ShareDoc::Manifest:
    case ShareDoc::PrintShareable: return [](const std::string& p) { return ExportFileName(p); };
    case ShareDoc::Project:
    case ShareDoc::PrintFull: break;
    }
    return PathMap();
}

void WriteDocumentEvent(JsonWriter& w, const SyncEvent& e, ShareDoc doc)
{
    WriteEventFields(w, e, DocumentPathMap(doc));
}

void WriteDocumentResult(JsonWriter& w, const ResultBlock& b, ShareDoc doc, bool full)
{
    const bool withUid = full && doc == ShareDoc::Project;
    const bool withSimulation = full && (doc == ShareDoc::Project || doc == ShareDoc::Manifest);
    WriteResultFields(w, b, DocumentPathMap(doc), withUid, withSimulation);
}
