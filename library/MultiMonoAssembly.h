#pragma once
// The process-wide registry of multichannel sets of mono files: every member
// path maps to its whole set, sorted by role, so casting and the render cache
// can treat a picked member as one multichannel source.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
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

// [SECTION] assembled files
// A set written as one interleaved WAVE (RF64 when large) file with its channel
// mask, under OutputDir()/<key of the members' paths, sizes and times>/, beside
// a ".members" sidecar that lists the mono sources.

// Above this many bytes of samples the assembled file is RF64 (tests lower it).
extern double g_largeFileBytes;

void SetOutputDir(const std::string& dir);
std::string OutputDir();

// 16 lower-case hex digits over each member's path, role, size and mtime.
std::string KeyOf(const std::vector<Member>& members);
std::string SidecarOf(const std::string& path);
// Stable sort by the role's WAVE channel-mask bit (the file's channel order).
void SortForFile(std::vector<Member>& members);
// Writes mask into the WAVE_FORMAT_EXTENSIBLE format chunk of a written file.
bool PatchChannelMask(const std::string& path, uint32_t mask);

// Writes (or reuses) the assembled file of a set under dir; its path, or empty
// with error set. cancel may be null.
std::string Assemble(std::vector<Member> members, const std::string& dir, const std::string& name,
                     std::string& error, const std::atomic<bool>* cancel);
// The assembled file of a set in the output folder, made on first request.
std::string FileForSet(const std::vector<Member>& members, std::string& error);
// The members listed in an assembled file's sidecar (cached per path).
std::vector<Member> MembersOf(const std::string& assembledPath);
bool IsAssembledPath(const std::string& path);
// For an assembled file the path of its first member; otherwise path.
std::string IdentityPath(const std::string& path);
// The path that stands for a whole set in bans and reuse counts.
std::string SetIdentity(const std::string& path);
// Replaces each set's members in a path list by its assembled file, at the
// position of its first member; a set without a file keeps its members.
std::vector<std::string> LandSets(const std::vector<std::string>& paths,
                                  const std::vector<std::pair<std::vector<Member>, std::string>>& sets);
// Reads a range of every member into one interleaved buffer; the frames read.
int64_t ReadSetInterleaved(const std::vector<Member>& members, double startSeconds, int64_t frames,
                           std::vector<float>& out, int& sampleRate);

} // namespace MultiMonoAssembly
