/*
 * Recognises mono files that together form one multichannel recording and remembers the sets by
 * path. DetectGroupsImpl buckets records by folder and base name and marks the sets in mmGroup and
 * mmRole; CollectSets turns those marks into member lists. RegisterSets publishes the lists in the
 * mutex-guarded registry that SetOf reads, so DetectGroups has to run on the records first.
 * SetsAmong does both steps for loose paths and leaves the registry alone.
 */
#include "library/MultiMono.h"

#include "library/AudioFileInfo.h"
#include "library/MultiMonoAssembly.h"
#include "model/SoundFile.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <unordered_map>

namespace MultiMono {

// The index is the role number, so LFE is 3. The loop in ParseRole and the seen array in
// DetectGroupsImpl count on twelve entries.
static const char* const kRoleSuffix[12] = {
    "L", "R", "C", "LFE", "LS", "RS", "LRS", "RRS", "LTF", "RTF", "LTR", "RTR",
};

int ParseRole(const std::string& name, std::string& base)
{
    // Door.Close-ls gives base Door.Close and role 4. A name whose last separator is its first or
    // last character lacks a base or a suffix and yields -1; base is then left as it was.
    size_t sep = name.find_last_of("-._");
    if (sep == std::string::npos || sep == 0 || sep + 1 == name.size())
        return -1;
    std::string suffix = name.substr(sep + 1);
    for (char& c : suffix)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    for (int role = 0; role < 12; role++) {
        if (suffix == kRoleSuffix[role]) {
            base = name.substr(0, sep);
            return role;
        }
    }
    return -1;
}

uint64_t GroupKey(const std::string& groupText)
{
    uint64_t h = 0x14650fb0739d0383ull;
    for (unsigned char c : groupText) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    // Zero marks a record without a set, so a hash of 0 becomes 1.
    return h ? h : 1;
}

static std::string ParentFolder(const std::string& path)
{
    try {
        return std::filesystem::path(path).parent_path().string();
    } catch (...) {
        return std::string();
    }
}

template <class Record>
static void DetectGroupsImpl(std::vector<Record>& files)
{
    struct Candidate { size_t index; int role; };
    std::unordered_map<std::string, std::vector<Candidate>> groups;
    std::string base;
    for (size_t i = 0; i < files.size(); i++) {
        Record& f = files[i];
        // Cleared first, so a file that no longer belongs to a set loses its old marks.
        f.mmGroup = 0;
        f.mmRole = -1;
        if (f.channels != 1)
            continue;
        int role = ParseRole(f.name, base);
        if (role < 0)
            continue;
        std::string text = ParentFolder(f.path);
        text += '\n';
        text += base;
        groups[text].push_back({i, role});
    }
    for (auto& [text, members] : groups) {
        if (members.size() < 2)
            continue;
        const Record& first = files[members[0].index];
        // The length in frames is recovered from seconds: 48000 Hz for 2.5 s is 120000. Rounding
        // absorbs small float errors.
        const long long rate = std::llround((double)first.sampleRate);
        const long long length = std::llround((double)first.sampleRate * (double)first.duration);
        if (rate <= 0 || length <= 0)
            continue;
        bool ok = true;
        bool seen[12] = {};
        for (const Candidate& c : members) {
            const Record& f = files[c.index];
            // One misfit rejects the whole group, not just that file. Door.L and Door-L in one
            // folder both give base Door and role 0, so seen catches the second.
            if (std::llround((double)f.sampleRate) != rate ||
                std::llround((double)f.sampleRate * (double)f.duration) != length || seen[c.role]) {
                ok = false;
                break;
            }
            seen[c.role] = true;
        }
        if (!ok)
            continue;
        const uint64_t key = GroupKey(text);
        for (const Candidate& c : members) {
            files[c.index].mmGroup = key;
            files[c.index].mmRole = c.role;
        }
    }
}

void DetectGroups(std::vector<AudioFileInfo>& files) { DetectGroupsImpl(files); }
void DetectGroups(std::vector<FileHeader>& files) { DetectGroupsImpl(files); }

} // namespace MultiMono

namespace MultiMonoAssembly {

Registry& Reg()
{
    static Registry s_registry;
    return s_registry;
}

void SortByRole(std::vector<Member>& members)
{
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.role < b.role; });
}

static const std::string& FileIdOf(const AudioFileInfo& f) { return f.fileId; }
// Header records carry no id; the static empty string gives the returned reference something that
// outlives the call.
static const std::string& FileIdOf(const MultiMono::FileHeader&)
{
    static const std::string s_none;
    return s_none;
}

// Members per key, keys in order of their first member.
template <class Record>
static std::vector<std::vector<Member>> CollectSets(const std::vector<Record>& files)
{
    std::vector<std::vector<Member>> sets;
    std::unordered_map<uint64_t, size_t> slot;
    for (const Record& f : files) {
        if (f.mmGroup == 0 || f.mmRole < 0)
            continue;
        // sets.size() is read before the new set is appended, so it is the index that set will
        // get.
        auto [it, fresh] = slot.try_emplace(f.mmGroup, sets.size());
        if (fresh)
            sets.emplace_back();
        sets[it->second].push_back({f.path, FileIdOf(f), f.mmRole});
    }
    for (auto& set : sets)
        SortByRole(set);
    return sets;
}

// Each path in files loses its old entry first, so a file that left its set is no longer found.
// Then every member's path gets a full copy of its set. The lists are built before the lock is
// taken.
template <class Record>
void RegisterSets(const std::vector<Record>& files)
{
    std::vector<std::vector<Member>> sets = CollectSets(files);
    Registry& reg = Reg();
    std::lock_guard<std::mutex> lock(reg.mutex);
    for (const Record& f : files)
        reg.byPath.erase(f.path);
    for (const auto& set : sets) {
        if (set.size() < 2)
            continue;
        for (const Member& m : set)
            reg.byPath[m.path] = set;
    }
}

template void RegisterSets<AudioFileInfo>(const std::vector<AudioFileInfo>&);
template void RegisterSets<MultiMono::FileHeader>(const std::vector<MultiMono::FileHeader>&);

std::vector<std::vector<Member>> SetsAmong(const std::vector<std::string>& paths)
{
    std::vector<MultiMono::FileHeader> headers(paths.size());
    for (size_t i = 0; i < paths.size(); i++) {
        MultiMono::FileHeader& h = headers[i];
        h.path = paths[i];
        try {
            h.name = std::filesystem::path(paths[i]).stem().string();
        } catch (...) {
        }
        // Only regular files are opened: a FIFO named in a drop must not block.
        SoundFileReader f(paths[i]);
        // A file that does not open keeps 0 channels, and DetectGroups passes over it.
        if (f.sf && f.info.samplerate > 0) {
            h.channels = f.info.channels;
            h.sampleRate = (float)f.info.samplerate;
            h.duration = (float)((double)f.info.frames / (double)f.info.samplerate);
        }
    }
    MultiMono::DetectGroups(headers);
    std::vector<std::vector<Member>> sets = CollectSets(headers);
    sets.erase(std::remove_if(sets.begin(), sets.end(),
                              [](const std::vector<Member>& s) { return s.size() < 2; }),
               sets.end());
    return sets;
}

// Copied under the lock, so the caller's list stays valid while RegisterSets changes the map.
// Empty when the path is in no set.
std::vector<Member> SetOf(const std::string& path)
{
    Registry& reg = Reg();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.byPath.find(path);
    return it == reg.byPath.end() ? std::vector<Member>() : it->second;
}

} // namespace MultiMonoAssembly
