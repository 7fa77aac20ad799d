#pragma once
// Where pinned files were last found, remembered across runs in
// file_locations.tsv in the application data folder, and the rewriting of
// stored session paths to the file resolver's current paths. UI thread only.
#include "model/LayerListFwd.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct Engine;
struct SyncEvent;

struct KnownLocation {
    std::string path; // absolute
    uint64_t hash = 0;
    uint64_t size = 0;
};

// The process-wide map from file id to its last known location.
std::map<std::string, KnownLocation>& KnownLocations();
// GetAppDataDir() + "/file_locations.tsv"; empty without a data folder.
std::string KnownLocationsPath();
// Reads the file into the map and registers every record with the resolver.
// A missing file is ignored; malformed lines are skipped.
void LoadKnownLocations();
// The same over the file's text.
void LoadKnownLocationsText(const std::string& text);
// Records where the files of these ids are now; rewrites the file when
// anything changed.
void RememberLocations(const std::vector<std::string>& ids);

// Rewrites the paths stored in the session to the resolver's current paths.
// A shared preAlloy list is replaced by a refreshed copy, never changed.
void RefreshResolvedPaths(Engine& engine);
// Resolves the stored paths of events (and, when given, of layers) read from a
// recipe, a chain or a manifest.
void ResolveExportedPaths(std::vector<SyncEvent>& events, LayerList* results);
void ResolveExportedEventPaths(SyncEvent& event);
// Replaces one stored path by the resolver's path for id; a file that cannot
// be found keeps its path.
void ResolveExportedPathsIn(std::string& path, const std::string& id);
