#pragma once
// Finding the print record of a delivered file that comes back without its
// embedded manifest: by the print token of a name, the broadcast extension's
// reference or coding history, the file's content key, its decoded audio, and
// last by importing the record from a prints sidecar beside the file. Nothing
// here is shown to the user; a lookup that fails returns false and the
// caller goes on without provenance. Diagnostics go to stdout.
#include "documents/presets/RenderManifest.h"

#include <string>
#include <vector>

// True when exactly one print was found and its record holds result blocks;
// manifest is then filled (and may be partly filled otherwise). hint is a
// name that may hold a print token; path may be empty when only it is known.
bool LedgerManifestForFile(const std::string& path, RenderManifest& manifest, const std::string& hint);

// Maps the session event indices of a bounce or variation record's results
// onto positions in its own event list, in place.
void LedgerLocalBlockIdx(const std::vector<SyncEvent>& events, LayerList& results);

// Cuts the record objects out of a prints sidecar's "records" array, as
// texts; empty when the text has no such array.
std::vector<std::string> LedgerCutSidecarRecords(const std::string& text);

// Where an imported record goes: LedgerRecordRelPath when the print id is 32
// lower-case hex digits (empty otherwise), with year and month from the
// creation time only when they are digits.
std::string LedgerImportRelPath(const std::string& printId, const std::string& createdUTC);
