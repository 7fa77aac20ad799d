#pragma once
// The Library tab: dropped folders become libraries, one row per library with
// its include box, count, name and menu (rename, rescan, relink, reveal,
// channel layout, grouping, remove). The decisions live in plain functions so
// tests reach them without a window; DrawLibraryTab only wires them to widgets.
#include "ui/events/LibraryTabServices.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

struct Engine;
struct EventPreset;
struct LibraryState;
struct PaletteGroups;
struct SFXLibrary;
struct UILayout;
struct ImDrawList;

// The tab's body; the main window calls it once per frame while tab 2 shows.
void DrawLibraryTab(ImDrawList* drawList, const UILayout& layout);

// The intake of dropped folders (LibraryDropIntake) is declared in
// ui/events/LibraryTabServices.h, for the dropped-audio step below this room.

// Library indices sorted by name, ignoring ASCII case, a prefix first; names
// equal that way keep their list order.
std::vector<int32_t> DisplayOrder(const std::vector<SFXLibrary>& libraries);
// The count and every name, folded with Fnv64: changes when the order may.
uint64_t LibraryNameSignature(const std::vector<SFXLibrary>& libraries);
struct LibraryOrderCache {
    std::vector<int32_t> sortedIdx;
    uint64_t sortedSig = 0;
    bool haveSorted = false;
    int32_t rebuilds = 0; // for tests: how often the order was sorted
};
// The display order, sorted again only when the name signature changed.
const std::vector<int32_t>& UpdateDisplayOrder(LibraryOrderCache& cache, const std::vector<SFXLibrary>& libraries);

// "1,234,567 files", "12,345 files", "2 files", "1 file"; without the suffix
// the number alone. measure gives a text's width.
std::string FileCountText(int64_t count, bool suffix);
std::string FileCountFitted(int64_t count, float width, const std::function<float(const std::string&)>& measure);

// Replaces the item oldName of a comma-separated library filter by newName
// (items trimmed, written back joined by "," without blanks, cut to size - 1
// bytes); leading empty items vanish. An empty filter stays. True when the
// text changed.
bool ReplaceInLibFilter(char* filter, size_t size, const std::string& oldName, const std::string& newName);

// Library k left the list: it leaves the selection and every index above it
// moves down one, in the selection, the anchor and the rename index.
void RemoveShift(int32_t k, std::set<int32_t>& selection, int32_t& anchor, int32_t& renameIndex);

// path under oldFolder (byte prefix) rebuilt under newFolder; it takes the new
// text only when usable(new path). True when path changed.
bool RelinkRewrite(std::string& path, const std::string& oldFolder, const std::string& newFolder,
                   const std::function<bool(const std::string&)>& usable);
// A regular file that opens for reading (a FIFO or device is never opened).
bool RelinkPathUsable(const std::string& path);
// Moves the session's stored paths from oldFolder to newFolder (results'
// files, alloy parts and scatter sources; events' shape files and their
// preAlloy layers, replaced by an edited copy). The number of paths changed.
int32_t RelinkSessionPaths(Engine& engine, const std::string& oldFolder, const std::string& newFolder,
                           const std::function<bool(const std::string&)>& usable);

// Where library name's index is saved: the library's own index path with the
// name sanitised, empty when there is no data folder or it would leave it.
std::string LibraryIndexPathFor(const LibraryState& lib, const std::string& name);

// Spectral coverage: the five band levels (Sub..Air, strongest 1) summed
// over the libraries in the project whose folder is there, with the file and
// library counts. Recomputed only when the signature of positions, folders,
// include flags and file counts changes.
struct LibraryCoverage {
    float level[5] = {};
    int32_t files = 0, libraries = 0;
    uint64_t sig = 0;
    int32_t recomputes = 0; // for tests: file walks
};
uint64_t CoverageSignature(const std::vector<SFXLibrary>& libraries);
void UpdateCoverage(LibraryCoverage& cov, const std::vector<SFXLibrary>& libraries);
// "%d file%s, %d palette%s", or without the libraries when wider than width.
std::string CoverageCaption(int32_t files, int32_t libraries, float width,
                            const std::function<float(const std::string&)>& measure);

// The coverage block's geometry and texts for a panel width: its width W (22 %
// of the content width, at least 80), the title ("SPECTRAL COVERAGE", else
// "COVERAGE"), the bar gap and width, and the labels under the bars: 0 the
// band names, 1 their initials, 2 none, whichever fits a bar step.
struct CoverageLayout {
    float width = 0.0f, gap = 0.0f, barWidth = 0.0f;
    const char* title = "";
    int32_t labels = 2;
};
CoverageLayout LayoutCoverage(float panelWidth, const std::function<float(const std::string&)>& measure);
// A bar's height: level x full, raised to 2 px for a tiny level while a library exists.
float CoverageBarHeight(float level, float full, bool anyLibrary);
// Where the library list starts below the header and the coverage block.
float LibraryListTop(float fontSize);

// A library's band profile: the mean band energies of its files, the largest
// made 1; zeros without files. Cached per library index and recomputed when
// the list's storage, file count, scan time or folder changes.
struct PalAvgW {
    const void* storage = nullptr;
    int32_t count = -1;
    int64_t scanned = 0;
    std::string folder;
    float level[5] = {};
};
void BandProfile(const SFXLibrary& library, float level[5]);
// The number of profiles recomputed (file walks).
int32_t UpdateBandProfiles(std::vector<PalAvgW>& profiles, const std::vector<SFXLibrary>& libraries);

// The actions of the tab, each settling the status line and the project's
// modified flag as the tab does. Seams for tests: the pref writer and the
// folder check.
namespace LibraryTab {
extern std::function<bool()> g_savePrefs;
extern std::function<bool(const std::string&)> g_pathUsable;
extern int32_t g_cacheRebuildAsks; // for tests: channel layout and grouping asks

// Settles the inline rename of library index with text: nothing for an empty
// or unchanged text; else the library renames and, on success, every event's
// and recipe's filter follows the name the library ended up with. The message
// goes to the status line for 6 s.
void SettleRename(int32_t index, const std::string& text);
// Removes library k unless a job or export runs (then a 4-s message).
void RequestRemove(int32_t k);
// Picks a new folder for a missing library and moves the session's paths.
void Relink(int32_t index);
void SetChannelLayout(int32_t index, int32_t interpret);
void ToggleSeparateFiles(int32_t index);
// Include box or menu: sets one library, or every selected one when index is
// among two or more selected.
void SetIncluded(int32_t index, bool on, bool spreadToSelection);
// Palette saving. The footer's trigger, taken at the top of a frame outside
// the mode: collects the session's files into groups and enters the mode, or
// says there is nothing to save. Cancel leaves the mode; Save builds the
// palette from the ticked groups (refused while a job or export runs) and
// opens its rename. Both Save outcomes end the mode.
void TakeSaveTrigger();
void CancelPaletteSave();
void SavePalette();
PaletteGroups& SaveGroups();
// Forgets the tab's cached order and the armed removal (tests).
void ResetForTests();
// The display order the last frame drew and how often it was sorted (tests).
const LibraryOrderCache& OrderCacheForTests();
int32_t ConfirmRemoveIndexForTests();
} // namespace LibraryTab
