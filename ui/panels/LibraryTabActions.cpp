// The Library tab's decisions: drop intake, display order, counts, the filter
// and path rewrites of rename and relink, and the menu's actions.
#include "ui/panels/LibraryTab.h"

#include "audio/cache/KeyHash.h"
#include "documents/EventPreset.h"
#include "library/LibraryFile.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/ShellServices.h"
#include "model/TextCodecs.h"
#include "model/UIState.h"
#include "platform/Files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Strips every trailing slash, so "/a/Drums//" and "/a/Drums" compare equal. A bare "/" comes back
// empty, which the drop intake skips.
std::string LibTabTrimSlashes(std::string s)
{
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

// A strict ordering, as the sort requires. Only A to Z is folded, and the bytes compare as
// unsigned, so non-ASCII UTF-8 bytes sort after every ASCII letter instead of before them.
bool LibTabNameLess(const std::string& a, const std::string& b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z')
            x = (unsigned char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = (unsigned char)(y - 'A' + 'a');
        if (x != y)
            return x < y;
    }
    // All shared bytes matched, so the shorter name goes first: "Kick" before "kick 2". Equal
    // lengths give false both ways, which leaves ties to the stable sort.
    return a.size() < b.size();
}

bool LibTabValid(int32_t i) { return i >= 0 && i < (int32_t)sfxLib.libraries.size(); }

void LibTabSay(const std::string& text, float seconds)
{
    ui.statusText = text;
    ui.statusSeconds = seconds;
}

} // namespace

// Each dropped path is trimmed, checked against the listed libraries and the queue, then either
// queued or scanned at once. The check runs afresh for each path, so a folder that appears twice
// in one drop is queued only once when a scan is already running.
void LibraryDropIntake(std::vector<std::string>& dropped, LibraryState& lib,
                       const std::function<void(const std::string& folder)>& startScan)
{
    for (const std::string& raw : dropped) {
        const std::string path = LibTabTrimSlashes(raw);
        if (path.empty())
            continue;
        bool known = false;
        for (const SFXLibrary& l : lib.libraries)
            known = known || LibTabTrimSlashes(l.folder) == path;
        // Queue entries were trimmed before they were pushed here, so they compare directly, while
        // library folders are trimmed for the comparison.
        for (const std::string& q : lib.scanQueue)
            known = known || q == path;
        if (known)
            continue;
        // Read again for each path, because the startScan of an earlier path in this loop may have
        // set it.
        if (lib.scanning.load(std::memory_order_acquire)) {
            const size_t slash = path.rfind('/');
            // The path and its display name are pushed together, so both lists keep matching
            // positions. The name is the last path component: "/a/Drums" gives "Drums".
            lib.scanQueue.push_back(path);
            lib.scanQueueNames.push_back(slash == std::string::npos ? path : path.substr(slash + 1));
        } else {
            startScan(path); // sets scanning: a second new folder of this drop queues
        }
    }
    dropped.clear();
}

std::vector<int32_t> DisplayOrder(const std::vector<SFXLibrary>& libraries)
{
    std::vector<int32_t> order(libraries.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = (int32_t)i;
    // Sorts indices, not libraries, so list positions used elsewhere stay valid. Names "Zap",
    // "amb", "Amb" give 1, 2, 0: the two equal names keep their list order.
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return LibTabNameLess(libraries[a].name, libraries[b].name); });
    return order;
}

uint64_t LibraryNameSignature(const std::vector<SFXLibrary>& libraries)
{
    Fnv64 h;
    h.Int32((int32_t)libraries.size());
    for (const SFXLibrary& l : libraries) {
        h.Bytes(l.name.data(), l.name.size());
        h.Byte(0); // "ab","c" and "a","bc" differ
    }
    return h.h;
}

const std::vector<int32_t>& UpdateDisplayOrder(LibraryOrderCache& cache, const std::vector<SFXLibrary>& libraries)
{
    const uint64_t sig = LibraryNameSignature(libraries);
    // The size test stands beside the hash because the caller indexes libraries with these
    // numbers; a colliding signature must not leave an index past the end of a shorter list. The
    // returned reference points into the cache, so a later sort changes what it shows.
    if (!cache.haveSorted || sig != cache.sortedSig || cache.sortedIdx.size() != libraries.size()) {
        cache.sortedIdx = DisplayOrder(libraries);
        cache.sortedSig = sig;
        cache.haveSorted = true;
        cache.rebuilds++;
    }
    return cache.sortedIdx;
}

std::string FileCountText(int64_t count, bool suffix)
{
    char buf[64];
    // Lower groups are zero-padded so that 12005 reads "12,005". For 1234567 the groups are
    // 1234567 / 1000000 = 1, 1234 % 1000 = 234 and 567.
    if (count >= 1000000)
        snprintf(buf, sizeof buf, "%d,%03d,%03d", (int)(count / 1000000), (int)(count / 1000 % 1000),
                 (int)(count % 1000));
    else if (count >= 1000)
        snprintf(buf, sizeof buf, "%d,%03d", (int)(count / 1000), (int)(count % 1000));
    else
        snprintf(buf, sizeof buf, "%d", (int)count);
    std::string s = buf;
    if (suffix)
        s += count == 1 ? " file" : " files";
    return s;
}

std::string FileCountFitted(int64_t count, float width, const std::function<float(const std::string&)>& measure)
{
    std::string full = FileCountText(count, true);
    if (measure(full) <= width)
        return full;
    // The bare number is the last resort and isn't measured, so it can still be wider than width.
    return FileCountText(count, false);
}

// Rebuilds the whole list item by item rather than patching in place. With "Foo" renamed to "Baz",
// " Foo , Foo2" becomes "Baz,Foo2": only a whole trimmed item matches, case included. Trimming
// alone also counts as a change, so true doesn't prove that oldName was found.
bool ReplaceInLibFilter(char* filter, size_t size, const std::string& oldName, const std::string& newName)
{
    if (!filter || size == 0 || !filter[0])
        return false;
    // strnlen bounds the read to the buffer even if no terminator is in it.
    const std::string text(filter, strnlen(filter, size));
    std::string out;
    bool wrote = false;
    size_t start = 0;
    // The bound includes text.size() so that an empty item after a trailing comma is visited too:
    // "a," stays "a,".
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        std::string item = TrimBlanks(text.substr(start, comma - start));
        if (item == oldName)
            item = newName;
        if (wrote)
            out += ',';
        // Until something is written, empty items add neither text nor comma, which drops leading
        // ones. Later empty items keep their comma.
        if (wrote || !item.empty()) {
            out += item;
            wrote = true;
        }
        start = comma + 1;
    }
    // A longer new name can outgrow the fixed buffer. The cut is by bytes and leaves room for the
    // terminator written below.
    if (out.size() > size - 1)
        out.resize(size - 1);
    if (out == text)
        return false;
    memcpy(filter, out.data(), out.size());
    filter[out.size()] = 0;
    return true;
}

// With k = 2, the selection {1, 2, 4} becomes {1, 3}, an anchor of 4 becomes 3 and a rename index
// of 2 becomes -1, meaning none. An index already at -1 stays there, since k is a valid position.
void RemoveShift(int32_t k, std::set<int32_t>& selection, int32_t& anchor, int32_t& renameIndex)
{
    const auto shift = [k](int32_t& v) {
        if (v == k)
            v = -1;
        else if (v > k)
            v--;
    };
    shift(renameIndex);
    shift(anchor);
    // Set elements can't be changed in place, so the shifted indices go into a new set.
    std::set<int32_t> kept;
    for (int32_t s : selection)
        if (s != k)
            kept.insert(s > k ? s - 1 : s);
    selection.swap(kept);
}

// With "/old" moved to "/new", "/old/Drums/kick.wav" is tried as "/new/Drums/kick.wav". Path stays
// untouched unless usable accepts the result, so a file absent from the new folder keeps its old
// reference.
bool RelinkRewrite(std::string& path, const std::string& oldFolder, const std::string& newFolder,
                   const std::function<bool(const std::string&)>& usable)
{
    // An empty oldFolder would be a prefix of every path, so it is refused first.
    if (oldFolder.empty() || path.size() < oldFolder.size() || path.compare(0, oldFolder.size(), oldFolder) != 0)
        return false;
    std::string rebuilt = newFolder + path.substr(oldFolder.size());
    if (rebuilt == path || !usable(rebuilt))
        return false;
    path = std::move(rebuilt);
    return true;
}

bool RelinkPathUsable(const std::string& path)
{
    FILE* f = Files::OpenInput(path);
    if (!f)
        return false;
    fclose(f);
    return true;
}

// Works in two passes per element: a read-only prefix test, then the rewrite for those that match.
// The count covers single paths, so one block can add several.
int32_t RelinkSessionPaths(Engine& engine, const std::string& oldFolder, const std::string& newFolder,
                           const std::function<bool(const std::string&)>& usable)
{
    int32_t changed = 0;
    const auto moveBlock = [&](ResultBlock& r) {
        changed += RelinkRewrite(r.filepath, oldFolder, newFolder, usable);
        // Edit is called only on parts that are already stored, so blocks without them are left as
        // they are.
        if (r.alloySources.Stored()) {
            ResultBlock::AlloySources& parts = r.alloySources.Edit();
            changed += RelinkRewrite(parts.mid.filepath, oldFolder, newFolder, usable);
            changed += RelinkRewrite(parts.high.filepath, oldFolder, newFolder, usable);
            changed += RelinkRewrite(parts.env.filepath, oldFolder, newFolder, usable);
        }
        if (r.scatterParts.Stored())
            for (ScatterSource& s : r.scatterParts.Edit().sources)
                changed += RelinkRewrite(s.filepath, oldFolder, newFolder, usable);
    };
    // Const reads first: the tracked lists mark an element only when it changes.
    const auto touches = [&](const std::string& p) {
        // The same prefix test as in RelinkRewrite, without asking usable. A match therefore means
        // only that a rewrite is worth trying.
        return !oldFolder.empty() && p.compare(0, oldFolder.size(), oldFolder) == 0;
    };
    const auto blockTouches = [&](const ResultBlock& r) {
        bool any = touches(r.filepath) || touches(r.alloyMid().filepath) || touches(r.alloyHigh().filepath) ||
                   touches(r.alloyEnv().filepath);
        for (const ScatterSource& s : r.scatterSources())
            any = any || touches(s.filepath);
        return any;
    };
    const TrackedVector<ResultBlock, LayerList>& results = engine.results;
    for (size_t i = 0; i < results.size(); i++)
        if (blockTouches(results[i]))
            moveBlock(engine.results[i]);
    const TrackedVector<SyncEvent>& events = engine.events;
    for (size_t i = 0; i < events.size(); i++) {
        const SyncEvent& e = events[i];
        bool pre = false;
        if (e.preAlloy)
            for (const ResultBlock& r : *e.preAlloy)
                pre = pre || blockTouches(r);
        if (!pre && !touches(e.alloyShapeFile))
            continue;
        SyncEvent& ev = engine.events[i];
        changed += RelinkRewrite(ev.alloyShapeFile, oldFolder, newFolder, usable);
        if (pre) {
            // Other events may share the list: edit a copy and take it.
            auto copy = std::make_shared<LayerList>(*ev.preAlloy);
            // The copy replaces the event's list only if a path in it really moved. Otherwise the
            // event goes on sharing the original list.
            const int32_t before = changed;
            for (ResultBlock& r : *copy)
                moveBlock(r);
            if (changed != before)
                ev.preAlloy = std::move(copy);
        }
    }
    return changed;
}

std::string LibraryIndexPathFor(const LibraryState& lib, const std::string& name)
{
    if (lib.dataDir.empty())
        return std::string();
    const std::string safe = Files::SanitizeName(LibraryState::SanitizeLibraryName(name), "Library");
    // These names would resolve to the folder itself, its parent or a subfolder, so the caller
    // gets an empty path and saves nothing.
    if (safe.empty() || safe == "." || safe == ".." || safe.find('/') != std::string::npos)
        return std::string();
    return lib.LibraryFilePath(safe);
}

uint64_t CoverageSignature(const std::vector<SFXLibrary>& libraries)
{
    Fnv64 h;
    h.Int32((int32_t)libraries.size());
    for (size_t i = 0; i < libraries.size(); i++) {
        const SFXLibrary& l = libraries[i];
        h.Int32((int32_t)i);
        h.Bytes(l.folder.data(), l.folder.size());
        // The zero byte ends the folder text, so its last bytes can't run into the fields that
        // follow.
        h.Byte(0);
        h.Byte(l.include ? 1 : 0);
        h.Int32((int32_t)l.files.size());
    }
    return h.h;
}

void UpdateCoverage(LibraryCoverage& cov, const std::vector<SFXLibrary>& libraries)
{
    const uint64_t sig = CoverageSignature(libraries);
    // A fresh cache holds signature 0, so the recompute count, not the signature, tells whether it
    // was ever filled.
    if (sig == cov.sig && cov.recomputes > 0)
        return;
    cov.sig = sig;
    cov.recomputes++;
    // Adds up per file, so a large library weighs more than a small one. Sums of 2, 8, 4, 0, 1
    // give levels 0.25, 1, 0.5, 0, 0.125; without any energy all levels are 0, which avoids
    // dividing by zero.
    double sum[5] = {};
    cov.files = cov.libraries = 0;
    for (const SFXLibrary& l : libraries) {
        if (!l.include || l.folderMissing)
            continue;
        cov.libraries++;
        cov.files += (int32_t)l.files.size();
        for (const AudioFileInfo& f : l.files)
            for (int b = 0; b < 5; b++)
                sum[b] += f.bandEnergy[b];
    }
    double m = 0.0;
    for (double v : sum)
        m = std::max(m, v);
    for (int b = 0; b < 5; b++)
        cov.level[b] = m > 0.0 ? (float)(sum[b] / m) : 0.0f;
}

std::string CoverageCaption(int32_t files, int32_t libraries, float width,
                            const std::function<float(const std::string&)>& measure)
{
    char buf[96];
    snprintf(buf, sizeof buf, "%d file%s, %d palette%s", (int)files, files == 1 ? "" : "s", (int)libraries,
             libraries == 1 ? "" : "s");
    if (measure(buf) <= width)
        return buf;
    // The shorter form isn't measured and may still exceed width.
    snprintf(buf, sizeof buf, "%d file%s", (int)files, files == 1 ? "" : "s");
    return buf;
}

CoverageLayout LayoutCoverage(float panelWidth, const std::function<float(const std::string&)>& measure)
{
    static const char* const kNames[5] = {"Sub", "Low", "Mid", "High", "Air"};
    static const char* const kInitials[5] = {"S", "L", "M", "H", "A"};
    CoverageLayout c;
    // A panel of 1032 gives width 220, gap 6.6, bars of (220 - 26.4) / 5 = 38.72 and a step of
    // 45.32. A panel of 300 would give 58.96 and is raised to 80.
    c.width = std::max(80.0f, 0.22f * (panelWidth - 32.0f));
    c.title = measure("SPECTRAL COVERAGE") <= c.width ? "SPECTRAL COVERAGE" : "COVERAGE";
    c.gap = std::max(1.5f, 0.03f * c.width);
    c.barWidth = std::max(4.0f, (c.width - 4.0f * c.gap) / 5.0f);
    const float step = c.barWidth + c.gap;
    float names = 0.0f, initials = 0.0f;
    for (int b = 0; b < 5; b++) {
        names = std::max(names, measure(kNames[b]));
        initials = std::max(initials, measure(kInitials[b]));
    }
    // The widest label decides for all five bars, so they never mix names and initials. Full names
    // need 2 px to spare within a step; initials may fill it.
    c.labels = names + 2.0f <= step ? 0 : initials <= step ? 1 : 2;
    return c;
}

float CoverageBarHeight(float level, float full, bool anyLibrary)
{
    float h = level * full;
    // Level 0.01 of 60 px would be 0.6 px and is drawn as 2. A level of exactly 0 stays flat, so
    // an absent band still looks different from a faint one.
    if (level > 0.0f && h < 2.0f && anyLibrary)
        h = 2.0f;
    return h;
}

// 7.62 font sizes in total: a 16 px font starts the list at 121.92.
float LibraryListTop(float fontSize) { return 0.42f * fontSize + 1.6f * fontSize + 5.6f * fontSize; }

void BandProfile(const SFXLibrary& library, float level[5])
{
    for (int b = 0; b < 5; b++)
        level[b] = 0.0f;
    if (library.files.empty())
        return;
    for (const AudioFileInfo& f : library.files)
        for (int b = 0; b < 5; b++)
            level[b] += f.bandEnergy[b];
    float m = 0.0f;
    for (int b = 0; b < 5; b++) {
        level[b] /= (float)library.files.size();
        m = std::max(m, level[b]);
    }
    if (m > 0.0f)
        for (int b = 0; b < 5; b++)
            level[b] /= m;
}

// Entries belong to positions, so when a library is removed the ones after it no longer match and
// are computed again. New entries start with count -1, which no file list has, and so are always
// filled.
int32_t UpdateBandProfiles(std::vector<PalAvgW>& profiles, const std::vector<SFXLibrary>& libraries)
{
    profiles.resize(libraries.size());
    int32_t walks = 0;
    for (size_t i = 0; i < libraries.size(); i++) {
        const SFXLibrary& l = libraries[i];
        PalAvgW& p = profiles[i];
        // The storage address is only compared, never read through, so it does no harm once the
        // old list is gone.
        if (p.storage == (const void*)l.files.data() && p.count == (int32_t)l.files.size() && p.scanned == l.scanned &&
            p.folder == l.folder)
            continue;
        p.storage = l.files.data();
        p.count = (int32_t)l.files.size();
        p.scanned = l.scanned;
        p.folder = l.folder;
        BandProfile(l, p.level);
        walks++;
    }
    return walks;
}

namespace LibraryTab {

std::function<bool()> g_savePrefs = [] { return SavePrefs(); };
std::function<bool(const std::string&)> g_pathUsable = RelinkPathUsable;
int32_t g_cacheRebuildAsks = 0;

void SettleRename(int32_t index, const std::string& text)
{
    if (!LibTabValid(index) || text.empty() || text == sfxLib.libraries[index].name)
        return;
    // Copied before the rename, which overwrites the name the filters still hold.
    const std::string oldName = sfxLib.libraries[index].name;
    std::string message;
    if (sfxLib.RenameLibrary(index, text, message)) {
        // The name is read back from the library instead of using text, since the two can differ
        // after the rename.
        const std::string& now = sfxLib.libraries[index].name;
        bool changed = false;
        const TrackedVector<SyncEvent>& events = eng.events;
        for (size_t i = 0; i < events.size(); i++) {
            char buf[sizeof(SyncEvent::libFilter)];
            // The filter is edited in a local copy, and the non-const access that marks a tracked
            // event happens only when its text changed.
            memcpy(buf, events[i].libFilter, sizeof buf);
            if (ReplaceInLibFilter(buf, sizeof buf, oldName, now)) {
                memcpy(eng.events[i].libFilter, buf, sizeof buf);
                changed = true;
            }
        }
        // Recipes follow the name too, but only changed events mark the project as modified.
        for (EventPreset& p : g_eventPresets)
            ReplaceInLibFilter(p.libFilter, sizeof p.libFilter, oldName, now);
        if (changed)
            ui.projectModified = true;
    }
    // Shown whether or not the rename succeeded.
    if (!message.empty())
        LibTabSay(message, 6.0f);
}

void RequestRemove(int32_t k)
{
    if (!LibTabValid(k))
        return;
    if (BlockingWorkRuns()) {
        LibTabSay("Wait for the current export or build to finish, then remove the library", 4.0f);
        return;
    }
    // Selection, anchor and rename index are shifted by the same k that is then removed, so they
    // match the shortened list. Preferences are saved last, after the list has changed.
    RemoveShift(k, ui.librarySelection, ui.libAnchor, ui.libRenameIndex);
    sfxLib.RemoveLibrary(k, false);
    if (g_savePrefs)
        g_savePrefs();
}

void Relink(int32_t index)
{
    if (!LibTabValid(index) || !ui.chooseFolder)
        return;
    // Taken before RelinkLibrary runs, because the session paths still start with the old folder.
    // Both folders are trimmed, so the remainder of each path keeps its leading slash.
    const std::string oldFolder = LibTabTrimSlashes(sfxLib.libraries[index].folder);
    const std::string chosen = ui.chooseFolder("Choose the library's new folder");
    // An empty answer means no folder was chosen; the library and the status line stay as they
    // were.
    if (chosen.empty())
        return;
    const RelinkResult r = sfxLib.RelinkLibrary(index, chosen, BlockingWorkRuns());
    if (!r.message.empty()) {
        if (r.ok)
            ui.statusText = r.message;
        else
            StatusAttention(r.message);
    }
    ui.statusSeconds = 8.0f;
    if (!r.ok)
        return;
    // Reached only after the library itself was relinked, so a refused relink leaves the session's
    // paths alone.
    if (RelinkSessionPaths(eng, oldFolder, LibTabTrimSlashes(chosen), g_pathUsable) > 0)
        ui.projectModified = true;
}

// Writes only the library's index file; the callers ask for the cache rebuild themselves. The
// index must already be checked, and without a usable path nothing is written.
static void LibTabSaveAndRebuild(int32_t index)
{
    const std::string path = LibraryIndexPathFor(sfxLib, sfxLib.libraries[index].name);
    if (!path.empty())
        SaveLibrary(sfxLib.libraries[index], path);
}

void SetChannelLayout(int32_t index, int32_t interpret)
{
    // Choosing the current layout again returns here, which spares a save and a cache rebuild.
    if (!LibTabValid(index) || interpret < 0 || interpret > 3 || sfxLib.libraries[index].paletteInterpret == interpret)
        return;
    // Casting is waited for before the library changes. The save and the map refresh follow the
    // change, so both see the new layout.
    sfxLib.WaitForCasting();
    sfxLib.libraries[index].paletteInterpret = interpret;
    LibTabSaveAndRebuild(index);
    sfxLib.RefreshInterpretMap();
    ui.pendingCacheRebuild.store(true);
    g_cacheRebuildAsks++;
}

void ToggleSeparateFiles(int32_t index)
{
    if (!LibTabValid(index))
        return;
    sfxLib.WaitForCasting();
    SFXLibrary& lib = sfxLib.libraries[index];
    lib.mmDisableGrouping = !lib.mmDisableGrouping;
    // Regrouping comes before the save, so the index file holds the new grouping together with the
    // flag.
    LibraryState::RegroupLibrary(lib);
    LibTabSaveAndRebuild(index);
    sfxLib.tagIndexDirty = true;
    sfxLib.RefreshInterpretMap();
    ui.pendingCacheRebuild.store(true);
    g_cacheRebuildAsks++;
}

void SetIncluded(int32_t index, bool on, bool spreadToSelection)
{
    if (!LibTabValid(index))
        return;
    // SettingsChanged is called only for a library whose flag really flips.
    const auto set = [on](SFXLibrary& l) {
        if (l.include != on) {
            l.include = on;
            l.SettingsChanged();
        }
    };
    sfxLib.WaitForCasting();
    set(sfxLib.libraries[index]);
    // With 1 and 3 selected, a click on 3 sets both, while a click on 5 sets only 5. Selected
    // indices are checked one by one, so one beyond the list is passed over.
    if (spreadToSelection && ui.librarySelection.count(index) && ui.librarySelection.size() >= 2)
        for (int32_t s : ui.librarySelection)
            if (LibTabValid(s))
                set(sfxLib.libraries[s]);
    sfxLib.weightDistDirty = true;
}

} // namespace LibraryTab
