/*
 * Brings missing entries back: RelinkAll checks the known places again, Relink and RelinkForce
 * take a given path, and RelinkFolder searches a folder tree. New files are hashed before the
 * mutex is taken, because reading can be slow and Resolve on other threads needs the lock. A
 * change of path is followed by a higher epoch, so verdicts made before it are not reused.
 * RelinkFolder gathers what is missing, lets WalkFiles feed it candidates without the lock, and
 * locks again for each file it could hash.
 */
#include "model/FileResolver.h"

#include "platform/Files.h"
#include "platform/TextRules.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

int FileResolver::RelinkAll()
{
    std::lock_guard<std::mutex> lock(mutex);
    epoch++;
    int count = 0;
    for (auto& kv : entries) {
        Entry& e = kv.second;
        // Both are read before ResolveEntryLocked overwrites them. An entry without a verdict has
        // found = false merely by default, so it is not counted.
        const bool checked = e.checkedEpoch >= 0;
        const bool wasFound = e.found;
        const std::string p = ResolveEntryLocked(e);
        if (checked && !wasFound && !p.empty())
            count++;
    }
    return count;
}

int FileResolver::Relink(const std::string& id, const std::string& newPath)
{
    uint64_t hash = 0, size = 0;
    if (!ComputeFileFingerprint(newPath, hash, size))
        return kRelinkUnreadable;
    std::lock_guard<std::mutex> lock(mutex);
    const std::string canonical = CanonicalIdLocked(id);
    auto it = entries.find(canonical);
    if (it == entries.end())
        return kRelinkUnknownId;
    Entry& e = it->second;
    // An entry without a key accepts whatever the file holds and takes its key; otherwise hash and
    // size must both agree, or nothing changes.
    if (e.hash == 0) {
        e.hash = hash;
        e.size = size;
        contentIndex[hash].emplace_back(size, canonical);
    } else if (e.hash != hash || e.size != size) {
        return kRelinkOtherContent;
    }
    NoteLocationLocked(e, newPath);
    e.path = newPath;
    epoch++;
    return kRelinkDone;
}

int FileResolver::RelinkForce(const std::string& id, const std::string& newPath)
{
    uint64_t hash = 0, size = 0;
    if (!ComputeFileFingerprint(newPath, hash, size))
        return kRelinkUnreadable;
    std::lock_guard<std::mutex> lock(mutex);
    const std::string canonical = CanonicalIdLocked(id);
    auto it = entries.find(canonical);
    if (it == entries.end())
        return kRelinkUnknownId;
    Entry& e = it->second;
    e.hash = hash;
    e.size = size;
    e.path = newPath;
    // Later checks compare only the size, so an old place with the former content could pass for
    // the new file if the sizes agree.
    e.locations.clear();
    contentIndex[hash].emplace_back(size, canonical);
    epoch++;
    return kRelinkDone;
}

namespace {

// The kernel's pseudo-file systems: their "files" are live views (one read of
// /proc/kcore or a /sys attribute can block or run for ages), never sounds.
bool RelinkWalkPseudoFs(const std::string& dir)
{
    if (dir == "/proc" || dir == "/sys" || dir == "/dev")
        return true;
    // Catches the same systems mounted elsewhere. When statfs fails the folder is not ruled out
    // here; opendir decides.
    struct statfs fs;
    if (statfs(dir.c_str(), &fs) != 0)
        return false;
    switch ((unsigned long)fs.f_type) {
    case 0x9fa0UL:     // proc
    case 0x62656572UL: // sysfs
    case 0x1cd1UL:     // devpts
    case 0x64626720UL: // debugfs
    case 0x74726163UL: // tracefs
    case 0x73636673UL: // securityfs
    case 0x27e0ebUL:   // cgroup
    case 0x63677270UL: // cgroup2
        return true;
    default:
        return false;
    }
}

// Visits the regular files below root in name order, depth first. Folders that
// cannot be opened are skipped; folder links are never followed (a walk must
// not loop or leave the folder it was given); links to files count as files.
// The walk stops early when cancel is raised.
template <class Visit>
void WalkFiles(const std::string& root, const std::atomic<bool>* cancel, Visit&& visit)
{
    // A folder's files are visited before its subfolders: a.wav, b/ and c.wav give a.wav, c.wav,
    // then what is in b.
    std::vector<std::string> stack{root};
    while (!stack.empty()) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            return;
        const std::string dir = stack.back();
        stack.pop_back();
        if (RelinkWalkPseudoFs(dir))
            continue;
        DIR* d = opendir(dir.c_str());
        if (!d)
            continue;
        // Names are collected and the handle closed before any visit, so the walk holds at most
        // one folder open.
        std::vector<std::string> names;
        while (dirent* ent = readdir(d)) {
            const char* n = ent->d_name;
            if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0)
                continue;
            names.emplace_back(n);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        std::vector<std::string> subdirs;
        for (const std::string& n : names) {
            const std::string p = dir == "/" ? "/" + n : dir + "/" + n;
            struct stat st;
            if (lstat(p.c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                subdirs.push_back(p);
                continue;
            }
            // lstat reported the link itself; stat refills st from the target, so the size passed
            // on is the target's. Broken links and links to folders drop out here.
            if (S_ISLNK(st.st_mode) && (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
                continue;
            if (!S_ISREG(st.st_mode))
                continue;
            if (cancel && cancel->load(std::memory_order_relaxed))
                return;
            if (!visit(p, (uint64_t)st.st_size))
                return;
        }
        // Reverse so the stack pops them in name order.
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it)
            stack.push_back(*it);
    }
}

// "Kick.WAV" gives ".wav" and "a.b.WAV" gives the same; a name without a dot gives an empty
// string.
std::string LowerExt(const std::string& name)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return std::string();
    return Text::LowerAscii(std::string_view(name).substr(dot));
}

} // namespace

int FileResolver::RelinkFolder(const std::string& folder, bool (*accept)(const std::string& ext),
                               const std::atomic<bool>* cancel)
{
    std::set<std::pair<uint64_t, uint64_t>> wantedKeys;
    std::set<uint64_t> wantedSizes;
    std::set<std::string> wantedNames;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& kv : entries) {
            Entry& e = kv.second;
            // ResolveEntryLocked may itself move an entry to another known place; such an entry is
            // neither searched for nor counted.
            if (!ResolveEntryLocked(e).empty())
                continue;
            if (e.hash != 0) {
                wantedKeys.emplace(e.hash, e.size);
                wantedSizes.insert(e.size);
            } else if (!e.path.empty()) {
                wantedNames.insert(Files::BaseName(e.path));
            }
        }
    }
    if (wantedKeys.empty() && wantedNames.empty())
        return 0;

    int healed = 0;
    WalkFiles(folder, cancel, [&](const std::string& path, uint64_t fileSize) {
        const std::string name = Files::BaseName(path);
        if (accept && !accept(LowerExt(name)))
            return true;
        // Linux file systems are case-sensitive: names compare byte for byte.
        const bool nameMatch = wantedNames.count(name) > 0;
        int64_t size = 0;
        if (!Files::StatFile(path, &size, nullptr))
            return true;
        (void)fileSize;
        // Reading is the costly part, so only files with a wanted name or size are hashed.
        if (!(nameMatch || wantedSizes.count((uint64_t)size)))
            return true;
        uint64_t hash = 0, keySize = 0;
        if (!ComputeFileFingerprint(path, hash, keySize))
            return true;
        std::lock_guard<std::mutex> lock(mutex);
        // The entries are gone through again, since some may have changed during the walk and one
        // file can heal several.
        for (auto& kv : entries) {
            Entry& e = kv.second;
            if (!ResolveEntryLocked(e).empty())
                continue;
            if (e.hash != 0) {
                if (e.hash == hash && e.size == keySize) {
                    NoteLocationLocked(e, path);
                    e.path = path;
                    healed++;
                }
            } else if (!e.path.empty() && Files::BaseName(e.path) == name) {
                // The name is the only evidence here, so the entry takes the file's key and later
                // checks require this size.
                e.hash = hash;
                e.size = keySize;
                contentIndex[hash].emplace_back(keySize, kv.first);
                NoteLocationLocked(e, path);
                e.path = path;
                healed++;
            }
        }
        // The check above stored a missing verdict for the current epoch; without this step a
        // healed entry would still resolve to empty.
        epoch++;
        return true;
    });
    return healed;
}
