#include "casting/FilePool.h"

#include "casting/AudioEvents.h"
#include "casting/SourceAnalysis.h"
#include "library/LibraryState.h"
#include "library/MultiMonoAssembly.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "platform/FloatOrder.h"

#include <algorithm>
#include <cstring>

bool Engine::LibNameMatchesFilter(const std::string& name, const char* filter)
{
    if (!filter || !*filter)
        return true;
    const char* p = filter;
    while (true) {
        const char* end = std::strchr(p, ',');
        const char* stop = end ? end : p + std::strlen(p);
        const char* b = p;
        const char* e = stop;
        while (b < e && *b == ' ') b++;
        while (e > b && e[-1] == ' ') e--;
        if (e > b && name.size() == (size_t)(e - b) && std::memcmp(name.data(), b, name.size()) == 0)
            return true;
        if (!end)
            return false;
        p = end + 1;
    }
}

std::vector<const AudioFileInfo*> Engine::BuildFilePool(const LibraryState& lib, int bus, const char* filter)
{
    std::vector<const AudioFileInfo*> pool;
    if (filter && std::strcmp(filter, "~none~") == 0)
        return pool;
    // Room for every record up front: a pass builds pools of 100k files, and
    // growing one step by step copies it over and over.
    size_t most = 0;
    for (const SFXLibrary& l : lib.libraries)
        most += l.include ? l.files.size() : 0;
    pool.reserve(most);
    for (const SFXLibrary& l : lib.libraries) {
        if (!l.include)
            continue;
        if (!(bus < 0 || l.bus < 0 || l.bus == bus))
            continue;
        bool named = LibNameMatchesFilter(l.name, filter);
        for (size_t i = 0; !named && i < l.previousNames.size(); i++)
            named = LibNameMatchesFilter(l.previousNames[i], filter);
        if (!named)
            continue;
        for (const AudioFileInfo& f : l.files) {
            if (f.mmGroup != 0) {
                std::vector<MultiMonoAssembly::Member> set = MultiMonoAssembly::SetOf(f.path);
                if (set.size() > 1 && set[0].path != f.path)
                    continue;
            }
            pool.push_back(&f);
        }
    }
    return pool;
}

// Appends a ban unless the path is already banned; banMutex held.
static void AddBan(Engine& e, const std::string& path, const std::string& fileId)
{
    if (path.empty() || std::find(e.bannedFiles.begin(), e.bannedFiles.end(), path) != e.bannedFiles.end())
        return;
    // Lists from an older document may differ in length: pad so the new
    // path and id share a position.
    e.bannedFileIds.resize(e.bannedFiles.size());
    e.bannedFiles.push_back(path);
    e.bannedFileIds.push_back(fileId);
}

void Engine::BanFile(const std::string& path, const std::string& fileId)
{
    // Ids and set members are looked up before the lock: the resolver may
    // read the file. The UI thread is the only writer of the lists, so it
    // reads them here without the lock.
    const bool known = std::find(bannedFiles.begin(), bannedFiles.end(), path) != bannedFiles.end();
    std::string id = fileId;
    if (id.empty() && !known)
        id = GetFileResolver().Acquire(path).id;
    std::vector<MultiMonoAssembly::Member> members = MultiMonoAssembly::IsAssembledPath(path)
                                                         ? MultiMonoAssembly::MembersOf(path)
                                                         : MultiMonoAssembly::SetOf(path);
    for (MultiMonoAssembly::Member& m : members)
        if (!m.path.empty() && m.fileId.empty() &&
            std::find(bannedFiles.begin(), bannedFiles.end(), m.path) == bannedFiles.end())
            m.fileId = GetFileResolver().Acquire(m.path).id;
    {
        std::lock_guard<std::mutex> lock(banMutex);
        AddBan(*this, path, id);
        for (const MultiMonoAssembly::Member& m : members)
            AddBan(*this, m.path, m.fileId);
    }

    const std::string identity = MultiMonoAssembly::SetIdentity(path);
    std::lock_guard<std::recursive_mutex> lock(resultsMutex);
    for (ResultBlock& r : results)
        if (r.filepath == path || (!r.filepath.empty() && MultiMonoAssembly::SetIdentity(r.filepath) == identity))
            r.muted = true;
}

void Engine::UnbanFile(const std::string& path)
{
    // UI thread: the only writer, so the lists are read without the lock.
    const std::string identity = MultiMonoAssembly::SetIdentity(path);
    std::vector<std::string> identities(bannedFiles.size());
    for (size_t i = 0; i < bannedFiles.size(); i++)
        identities[i] = MultiMonoAssembly::SetIdentity(bannedFiles[i]);
    std::lock_guard<std::mutex> lock(banMutex);
    for (size_t i = bannedFiles.size(); i-- > 0;) {
        if (bannedFiles[i] != path && identities[i] != identity)
            continue;
        bannedFiles.erase(bannedFiles.begin() + (ptrdiff_t)i);
        if (i < bannedFileIds.size())
            bannedFileIds.erase(bannedFileIds.begin() + (ptrdiff_t)i);
    }
}

bool Engine::IsBannedInfo(const AudioFileInfo& file) const
{
    std::lock_guard<std::mutex> lock(banMutex);
    if (!file.fileId.empty() &&
        std::find(bannedFileIds.begin(), bannedFileIds.end(), file.fileId) != bannedFileIds.end())
        return true;
    return std::find(bannedFiles.begin(), bannedFiles.end(), file.path) != bannedFiles.end();
}

void Engine::SortResultByStart()
{
    std::lock_guard<std::recursive_mutex> lock(resultsMutex);
    // A total order: layers starting together keep one order through any
    // later sort, recast, save and load, so their layer gains and track rows
    // do not swap after an unrelated edit. The uid is kept by all three.
    auto before = [](const ResultBlock& a, const ResultBlock& b) {
        if (Num::LessNanLast(a.startTime, b.startTime))
            return true;
        if (Num::LessNanLast(b.startTime, a.startTime))
            return false;
        return a.uid < b.uid;
    };
    const TrackedVector<ResultBlock, LayerList>& view = results;
    if (std::is_sorted(view.begin(), view.end(), before))
        return;
    // Layers are kilobytes each: sort their keys, then move each layer once
    // to its place (a sort of the layers themselves moved each a dozen times,
    // most of a one-event recast of a reel). Equal keys keep their order, as
    // the stable sort of the layers did, and the storage stays where it is.
    struct SortKey {
        float start;
        int32_t uid;
        uint32_t at;
    };
    const size_t n = view.size();
    std::vector<SortKey> keys(n);
    for (size_t i = 0; i < n; i++)
        keys[i] = {view[i].startTime, view[i].uid, (uint32_t)i};
    std::stable_sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
        if (Num::LessNanLast(a.start, b.start))
            return true;
        if (Num::LessNanLast(b.start, a.start))
            return false;
        return a.uid < b.uid;
    });
    LayerList& v = results.Edit();
    std::vector<uint8_t> placed(n, 0);
    for (size_t k = 0; k < n; k++) {
        if (placed[k] || keys[k].at == k) {
            placed[k] = 1;
            continue;
        }
        // Place k takes the layer from keys[k].at, which takes its own from
        // further along the cycle, back to k.
        ResultBlock held = std::move(v[k]);
        size_t j = k;
        while (true) {
            const size_t from = keys[j].at;
            placed[j] = 1;
            if (from == k) {
                v[j] = std::move(held);
                break;
            }
            v[j] = std::move(v[from]);
            j = from;
        }
    }
}

void ClearAnalysisCaches()
{
    std::lock_guard<std::mutex> lock(g_detectCacheMtx);
    g_detectCache.clear();
    g_energyCache.clear();
    g_regionPeakCache.clear();
}
