#include "documents/CollectAudio.h"

// Stand-in: see the header.
std::map<std::string, std::string> CollectAudioFiles(const Engine&, const std::string&, bool)
{
    return {};
}
