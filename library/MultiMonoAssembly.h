#pragma once
// The process-wide registry of multichannel sets of mono files: every member
// path maps to its whole set, sorted by role, so casting and the render cache
// can treat a picked member as one multichannel source.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace MultiMonoAssembly {

struct Member {
    std::string path;
    std::string fileId;  // empty when the set came from loose files
    int32_t role = -1;   // Downmix::Role
};

struct Registry {
    std::mutex mutex;    // guards everything below; no other lock is taken under it
    std::unordered_map<std::string, std::vector<Member>> byPath;
    std::unordered_map<std::string, std::string> assembledByKey; // set key text -> assembled file
    std::string outputDir;
};

// The one registry, made on first use.
Registry& Reg();

// Stable sort by ascending role.
void SortByRole(std::vector<Member>& members);

// Publishes the sets among one library's records (after DetectGroups or after
// the groups were cleared): the entries of every listed path are replaced.
// Instantiated for AudioFileInfo and MultiMono::FileHeader.
template <class Record>
void RegisterSets(const std::vector<Record>& files);

// Groups a loose list of files by reading their headers; sets of two or more
// members sorted by role, in order of first member. Registers nothing.
std::vector<std::vector<Member>> SetsAmong(const std::vector<std::string>& paths);

// A copy of the registered set of path; empty when it is in none.
std::vector<Member> SetOf(const std::string& path);

} // namespace MultiMonoAssembly
