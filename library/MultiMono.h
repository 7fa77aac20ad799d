#pragma once
// Multichannel recordings kept as one mono file per speaker (Door.L.wav,
// Door.R.wav, ...): the channel role named by a file's suffix and the grouping
// of such files into sets. Pure functions over their arguments.
#include <cstdint>
#include <string>
#include <vector>

struct AudioFileInfo;

namespace MultiMono {

// The few header facts grouping needs, for files that are in no library.
struct FileHeader {
    std::string path;
    std::string name;          // the path's stem
    int32_t channels = 0;
    float duration = 0.0f;     // seconds
    float sampleRate = 0.0f;
    uint64_t mmGroup = 0;
    int32_t mmRole = -1;
};

// The speaker role (Downmix::Role 0..11) named after the last "-", "." or "_"
// of name (a file name without extension), or -1. base gets the text before it.
int ParseRole(const std::string& name, std::string& base);

// Sets mmGroup and mmRole of every record: mono files in one folder with the
// same base and distinct roles, equal rounded rate and length, form a set.
void DetectGroups(std::vector<AudioFileInfo>& files);
void DetectGroups(std::vector<FileHeader>& files);

// The key of a group text (folder, line feed, base); never 0.
uint64_t GroupKey(const std::string& groupText);

} // namespace MultiMono
