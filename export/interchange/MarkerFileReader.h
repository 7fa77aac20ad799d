#pragma once
// Reading markers exported by an editor: the dispatcher Engine::ParseMarkerFile
// (declared in model/Engine.h and defined here, with AddImportedMarkerName and
// the marker-name grammar ParseMarkerName). The readers run on the UI thread
// in the frame of the user's choice and write no messages; the callers judge
// an import by what the lists hold.
#include "model/ParsedImport.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace MarkerFileReader {

// The text without blanks (space, tab, line feed, carriage return) at either
// end. (model/TextCodecs.h's TrimBlanks trims spaces and tabs only.)
std::string TrimBlanks(std::string_view text);

using Reader = std::function<void(const std::string& path, float fps, float startSeconds,
                                  std::vector<ParsedImportMarker>& markers, std::vector<ParsedImportScene>* scenes,
                                  const std::vector<std::string>& vocabulary)>;

// When set, Engine::ParseMarkerFile calls it after emptying both lists, in
// place of the readers (tests of the callers install one here).
extern Reader g_reader;

// The dispatcher's choice for a path: its extension from the last '.', none
// when a separator follows that dot, lower-cased.
enum class Kind : int32_t { ProToolsText = 0, ReaperProject = 1, ReaperCsv = 2 };
Kind KindOfPath(const std::string& path);

} // namespace MarkerFileReader
