/*
 * Keeps a map from file id to path, hash and size, stored on disk as one tab-separated line per
 * id, and moves stored paths to where the file resolver now finds each id. Loading goes from text
 * to map to resolver; RememberLocations goes from resolver to map to disk. Rewriting comes in two
 * families: the ResolveExported functions work on data just read in and may use the old path as a
 * hint, while the Refresh functions go by id alone and take the engine's locks. In both, a path
 * without an id, or one the resolver cannot place, stays as it was.
 */
#include "model/KnownLocations.h"

#include "model/AtomicWriteFile.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>

std::map<std::string, KnownLocation>& KnownLocations()
{
    // A function-local static is built on the first call, so a caller that runs during static
    // initialisation still gets a constructed map.
    static std::map<std::string, KnownLocation> s_map;
    return s_map;
}

std::string KnownLocationsPath()
{
    const std::string dir = GetAppDataDir();
    return dir.empty() ? std::string() : dir + "/file_locations.tsv";
}

// The file is small; anything past this is not a known-locations file.
static constexpr uint64_t kMaxKnownLocationsBytes = 64ull << 20;

void LoadKnownLocations()
{
    const std::string path = KnownLocationsPath();
    std::string text;
    if (path.empty() || !Files::ReadFile(path, text, kMaxKnownLocationsBytes))
        return;
    LoadKnownLocationsText(text);
}

// Adds to the map instead of replacing it: ids missing from the text keep their records, and when
// an id occurs twice the later line wins.
void LoadKnownLocationsText(const std::string& text)
{
    auto& map = KnownLocations();
    FileResolver& resolver = GetFileResolver();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // A last line without a line feed still counts; pos then becomes size + 1 and ends the
        // loop.
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // For "a1", "00ff", "12", "/x/y" joined by tabs, t1 = 2, t2 = 7 and t3 = 10, which gives
        // hash 255, size 12 and the path from index 11 on.
        const size_t t1 = line.find('\t');
        if (t1 == std::string::npos) continue;
        const size_t t2 = line.find('\t', t1 + 1);
        if (t2 == std::string::npos) continue;
        const size_t t3 = line.find('\t', t2 + 1);
        if (t3 == std::string::npos) continue;
        const std::string id = line.substr(0, t1);
        const std::string hashText = line.substr(t1 + 1, t2 - t1 - 1);
        const std::string sizeText = line.substr(t2 + 1, t3 - t2 - 1);
        const std::string p = line.substr(t3 + 1);
        if (id.empty() || p.empty())
            continue;
        KnownLocation loc;
        loc.path = p;
        // strtoull gives 0 for text without digits, so a bad hash or size does not drop the line;
        // an empty id or path does.
        loc.hash = strtoull(hashText.c_str(), nullptr, 16);
        loc.size = strtoull(sizeText.c_str(), nullptr, 10);
        map[id] = loc;
        resolver.RegisterKnown(FileRef{id, loc.path, loc.hash, loc.size});
    }
}

// A line feed inside a path would split its record in two on the next load.
static bool HoldsLineBreakOrTab(const std::string& s)
{
    return s.find_first_of("\t\n\r") != std::string::npos;
}

void RememberLocations(const std::vector<std::string>& ids)
{
    FileResolver& resolver = GetFileResolver();
    auto& map = KnownLocations();
    bool changed = false;
    for (const std::string& id : ids) {
        if (id.empty())
            continue;
        FileRef ref;
        if (!resolver.Lookup(id, ref))
            continue;
        // The resolver's current answer comes first; the path it has registered is the fallback
        // when the file cannot be found now.
        std::string p = resolver.Resolve(id);
        if (p.empty())
            p = ref.path;
        // Only absolute paths are kept, since a relative one would depend on the folder a later
        // run starts in.
        if (p.empty() || p[0] != '/' || HoldsLineBreakOrTab(p))
            continue;
        auto it = map.find(id);
        // An unchanged record does not set changed, so a call that brings nothing new writes no
        // file.
        if (it != map.end() && it->second.path == p && it->second.hash == ref.hash)
            continue;
        map[id] = KnownLocation{p, ref.hash, ref.size};
        changed = true;
    }
    if (!changed)
        return;
    const std::string file = KnownLocationsPath();
    if (file.empty())
        return;
    Files::MakeDirs(Files::DirName(file));
    std::string text;
    // The longest head is 3 tabs, 16 hex digits, 20 decimal digits and the terminator, 40 bytes in
    // all.
    char head[64];
    // The whole map is written, not just the ids passed in, and std::map iterates in id order, so
    // equal records give equal text.
    for (const auto& kv : map) {
        snprintf(head, sizeof(head), "\t%016" PRIx64 "\t%" PRIu64 "\t", kv.second.hash, kv.second.size);
        text += kv.first;
        text += head;
        text += kv.second.path;
        text += '\n';
    }
    if (!AtomicWriteFile(file, text))
        printf("[Presets] could not save pinned-file locations (%s)\n", file.c_str());
}

// ---------------------------------------------------------------------------
// Path refresh

void ResolveExportedPathsIn(std::string& path, const std::string& id)
{
    if (id.empty())
        return;
    FileResolver& resolver = GetFileResolver();
    // The old path serves as a hint only when IsLocation accepts it; otherwise the id alone
    // decides.
    const std::string p = FileResolver::IsLocation(path) ? resolver.ResolveWithHint(id, path) : resolver.Resolve(id);
    if (!p.empty())
        path = p;
}

void ResolveExportedEventPaths(SyncEvent& ev)
{
    if (ev.pinnedFile[0] && !ev.pinnedFileId.empty()) {
        std::string p = ev.pinnedFile;
        ResolveExportedPathsIn(p, ev.pinnedFileId);
        CopyText(ev.pinnedFile, p.c_str());
    }
    // Paths and ids pair up by index; the shorter list sets the bound, so a path without an id is
    // left alone.
    const size_t n = std::min(ev.pinnedFiles.size(), ev.pinnedFileIds.size());
    for (size_t i = 0; i < n; i++)
        ResolveExportedPathsIn(ev.pinnedFiles[i], ev.pinnedFileIds[i]);
    // Source events are whole events that can have sources of their own, hence the recursion,
    // which ends at an empty list.
    for (SyncEvent& src : ev.bounceSource)
        ResolveExportedEventPaths(src);
}

void ResolveExportedPaths(std::vector<SyncEvent>& events, LayerList* results)
{
    for (SyncEvent& ev : events)
        ResolveExportedEventPaths(ev);
    if (!results)
        return;
    for (ResultBlock& r : *results) {
        ResolveExportedPathsIn(r.filepath, r.fileId);
        // Edit() would allocate the part on a layer that has none, so Stored() is asked first.
        if (r.alloySources.Stored()) {
            ResultBlock::AlloySources& a = r.alloySources.Edit();
            ResolveExportedPathsIn(a.mid.filepath, a.mid.fileId);
            ResolveExportedPathsIn(a.high.filepath, a.high.fileId);
            ResolveExportedPathsIn(a.env.filepath, a.env.fileId);
        }
        if (r.scatterParts.Stored())
            for (ScatterSource& s : r.scatterParts.Edit().sources)
                ResolveExportedPathsIn(s.filepath, s.fileId);
    }
}

// Replaces path by the resolver's current path for id when it has one that
// differs; true when it changed.
static bool Refresh(std::string& path, const std::string& id)
{
    if (id.empty())
        return false;
    // The result tells the caller whether a copy it passed in has to be written back.
    const std::string p = GetFileResolver().Resolve(id);
    if (p.empty() || p == path)
        return false;
    path = p;
    return true;
}

static void RefreshBlock(ResultBlock& r, bool withAlloy)
{
    Refresh(r.filepath, r.fileId);
    if (withAlloy && r.alloySources.Stored()) {
        ResultBlock::AlloySources& a = r.alloySources.Edit();
        Refresh(a.mid.filepath, a.mid.fileId);
        Refresh(a.high.filepath, a.high.fileId);
        Refresh(a.env.filepath, a.env.fileId);
    }
    if (r.scatterParts.Stored())
        for (ScatterSource& s : r.scatterParts.Edit().sources)
            Refresh(s.filepath, s.fileId);
}

void RefreshResolvedPaths(Engine& engine)
{
    {
        // The lock covers the layer pass only and is released before the events are visited.
        std::lock_guard<std::recursive_mutex> lock(engine.resultsMutex);
        for (ResultBlock& r : engine.results)
            RefreshBlock(r, true);
    }
    for (SyncEvent& ev : engine.events) {
        if (ev.pinnedFile[0] && !ev.pinnedFileId.empty()) {
            std::string p = ev.pinnedFile;
            if (Refresh(p, ev.pinnedFileId))
                CopyText(ev.pinnedFile, p.c_str());
        }
        const size_t n = std::min(ev.pinnedFiles.size(), ev.pinnedFileIds.size());
        for (size_t i = 0; i < n; i++)
            Refresh(ev.pinnedFiles[i], ev.pinnedFileIds[i]);
        if (ev.preAlloy) {
            // Undo snapshots may share the old list: refresh a copy.
            auto copy = std::make_shared<LayerList>(*ev.preAlloy);
            for (ResultBlock& r : *copy)
                RefreshBlock(r, false);
            // Only this event's pointer changes; any other holder keeps the old list as it was.
            ev.preAlloy = std::move(copy);
        }
    }
    // A cast on a job thread reads the ban lists under banMutex: refresh a
    // copy (resolving may touch the disk) and swap it in under the lock.
    std::vector<std::string> banned = engine.bannedFiles;
    const size_t n = std::min(banned.size(), engine.bannedFileIds.size());
    for (size_t i = 0; i < n; i++)
        Refresh(banned[i], engine.bannedFileIds[i]);
    std::lock_guard<std::mutex> lock(engine.banMutex);
    // Swapping keeps the locked part short: the lock is declared after banned, so it is released
    // before the old strings are freed.
    engine.bannedFiles.swap(banned);
}
