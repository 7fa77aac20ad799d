#pragma once
// Reading markers exported by an editor (Engine::ParseMarkerFile, declared in
// model/Engine.h and defined here).
//
// Stand-in: the readers of Pro Tools session-info texts and REAPER projects
// and marker lists are not built yet; Engine::ParseMarkerFile only empties its
// lists, unless a reader is installed below.
#include "model/ParsedImport.h"

#include <functional>
#include <string>
#include <vector>

namespace MarkerFileReader {

using Reader = std::function<void(const std::string& path, float fps, float startSeconds,
                                  std::vector<ParsedImportMarker>& markers, std::vector<ParsedImportScene>* scenes,
                                  const std::vector<std::string>& vocabulary)>;

// When set, Engine::ParseMarkerFile calls it after emptying both lists
// (tests install a reader here).
extern Reader g_reader;

} // namespace MarkerFileReader
