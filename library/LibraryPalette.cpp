// The project palette: a library made from a list of files rather than a folder.
#include "library/LibraryState.h"

#include "library/AnalyzeAudioFile.h"
#include "library/LibraryFile.h"
#include "library/LibrarySummary.h"
#include "library/MultiMono.h"
#include "library/MultiMonoAssembly.h"
#include "platform/Seams.h"

#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;

namespace {

// Puts paletteProgress back to "none" however the build ends.
struct ProgressReset {
    // Held by reference, so the reset reaches the caller's atomic even when the build leaves by an
    // early return or an exception.
    std::atomic<float>& progress;
    // -1 is also the field's starting value; a running build stores 0 or more, so a negative value
    // can't be taken for progress.
    ~ProgressReset() { progress.store(-1.0f); }
};

} // namespace

// Copies the records that a library already holds and analyses only the other files. Paths that
// don't exist or can't be analysed are skipped, so the returned count can be lower than the number
// of paths.
int LibraryState::BuildProjectPalette(const std::vector<std::string>& paths, const std::string& projectPath,
                                      const std::string& name)
{
    ProgressReset reset{paletteProgress};

    std::vector<std::string> distinct;
    {
        // The set only filters; distinct keeps the order in which the caller first named each
        // path.
        std::unordered_set<std::string> seen;
        for (const std::string& p : paths)
            if (!p.empty() && seen.insert(p).second)
                distinct.push_back(p);
    }
    if (distinct.empty())
        return 0;

    // The pointers stay good only while libraries is left alone, so nothing is appended to it
    // until the loop below is done. When two libraries hold the same path, the later one wins.
    std::unordered_map<std::string, const AudioFileInfo*> known;
    for (const SFXLibrary& lib : libraries)
        for (const AudioFileInfo& f : lib.files)
            known[f.path] = &f;

    SFXLibrary palette;
    std::string base = name;
    if (base.empty()) {
        std::string stem;
        if (!projectPath.empty()) {
            try {
                stem = fs::path(projectPath).stem().string();
            } catch (...) {
            }
        }
        // With no name given, a project file called Trailer.xyz makes "Trailer Palette"; with no
        // usable project path the base is just "Palette".
        base = stem.empty() ? std::string("Palette") : stem + " Palette";
    }
    palette.name = UniquePaletteName(base);
    palette.savedPalette = true;
    palette.scanned = (int64_t)Seams::WallSeconds();

    for (size_t k = 0; k < distinct.size(); k++) {
        // Counts files already handled, so the third of four stores 2 / 4 = 0.5.
        paletteProgress.store((float)k / (float)distinct.size());
        const std::string& p = distinct[k];
        std::error_code ec;
        const bool exists = fs::exists(p, ec);
        if (ec || !exists)
            continue;
        auto it = known.find(p);
        if (it != known.end()) {
            palette.files.push_back(*it->second);
            continue;
        }
        AudioFileInfo info;
        if (AnalyzeAudioFile(p, info, nullptr))
            palette.files.push_back(std::move(info));
    }
    if (palette.files.empty())
        return 0;

    MultiMono::DetectGroups(palette.files);
    MultiMonoAssembly::RegisterSets(palette.files);
    palette.FilesChanged();
    BuildLibrarySummary(palette);

    // This may move the stored libraries, so the pointers in known must not be used from here on.
    libraries.push_back(std::move(palette));
    keywordIndex.dirty = true;
    tagIndexDirty = true;
    weightDistDirty = true;
    RefreshInterpretMap();

    // palette has been moved from, so the name and the count are read from the stored library.
    const SFXLibrary& added = libraries.back();
    if (!dataDir.empty())
        SaveLibrary(added, LibraryFilePath(added.name));
    return (int)added.files.size();
}
