#include "export/interchange/MarkerFileReader.h"

#include "model/Engine.h"

namespace MarkerFileReader {
Reader g_reader;
}

void Engine::ParseMarkerFile(const std::string& path, float fps, float startSeconds,
                             std::vector<ParsedImportMarker>& markers, std::vector<ParsedImportScene>* scenes,
                             const std::vector<std::string>& vocabulary)
{
    markers.clear();
    if (scenes)
        scenes->clear();
    if (MarkerFileReader::g_reader)
        MarkerFileReader::g_reader(path, fps, startSeconds, markers, scenes, vocabulary);
}
