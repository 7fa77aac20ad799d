// Renaming, relinking and removing one library from the Library tab.
#include "library/LibraryState.h"

#include "library/LibraryFile.h"
#include "library/LibrarySummary.h"
#include "library/MultiMono.h"
#include "library/MultiMonoAssembly.h"
#include "model/FileResolver.h"
#include "platform/Seams.h"
#include "platform/TextRules.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

// Returns true only when the name changed. The message can be set on success too, when a number
// had to be added, and stays empty when the new name equals the old one.
bool LibraryState::RenameLibrary(int index, const std::string& newName, std::string& message)
{
    message.clear();
    if (index < 0 || index >= (int)libraries.size())
        return false;
    // The recipe preview may be casting from these records.
    WaitForCasting();
    SFXLibrary& lib = libraries[index];
    const std::string cleaned = SanitizeLibraryName(newName);
    if (cleaned.empty()) {
        message = "Library name not changed - name is empty or invalid";
        return false;
    }
    if (cleaned == lib.name)
        return false;
    // Passing index exempts the library's own name, so a change of case alone, "door" to "Door",
    // gets no number.
    const std::string unique = UniqueLibraryName(cleaned, index);
    if (unique == lib.name)
        return false;

    const std::string oldName = lib.name;
    if (dataDir.empty()) {
        lib.previousNames.push_back(oldName);
    } else {
        const std::string oldFile = LibraryFilePath(oldName);
        const std::string newFile = LibraryFilePath(unique);
        // Added before saving so that the new file already records the old name; taken back if the
        // save fails.
        lib.previousNames.push_back(oldName);
        if (!SaveLibrary(lib, newFile)) {
            lib.previousNames.pop_back();
            message = "Couldn't save \"" + unique + "\" - library keeps the name \"" + oldName + "\"";
            return false;
        }
        std::error_code ec;
        // On a case-insensitive disk both names can mean the one file just saved. Removing the old
        // name would delete it, so it is renamed to the new spelling instead.
        if (EqualsNoCase(oldName, unique) && fs::equivalent(oldFile, newFile, ec) && !ec)
            fs::rename(oldFile, newFile, ec);
        else
            fs::remove(oldFile, ec);
        ec.clear();
        // The scan checkpoint is found by the library file's name, so it has to move along.
        const std::string oldMarker = oldFile + ".scanning";
        if (fs::exists(oldMarker, ec))
            fs::rename(oldMarker, newFile + ".scanning", ec);
    }
    // Set only after the save succeeded; until then a failure can return with the library
    // unchanged.
    lib.name = unique;
    lib.SettingsChanged();
    if (unique != cleaned)
        message = "Renamed to \"" + unique + "\" - \"" + cleaned + "\" is already used";
    return true;
}

// Works in two passes: the first only looks for the files under the new folder, the second
// rewrites paths once enough were found. A refusal therefore leaves the library as it was.
RelinkResult LibraryState::RelinkLibrary(int index, const std::string& newFolder, bool busy)
{
    RelinkResult r;
    if (index < 0 || index >= (int)libraries.size())
        return r;
    if (busy) {
        r.message = "Wait for the current export or build to finish, then relink";
        return r;
    }
    WaitForCasting();
    SFXLibrary& lib = libraries[index];
    const std::string oldDir = Text::StripTrailingSeparators(lib.folder);
    const std::string newDir = Text::StripTrailingSeparators(newFolder);
    // The last folder name, for the message: "/data/sfx" gives "sfx".
    std::string label = newDir;
    {
        const size_t cut = newDir.find_last_of("/\\");
        if (cut != std::string::npos && cut + 1 < newDir.size())
            label = newDir.substr(cut + 1);
    }

    r.total = (int32_t)lib.files.size();
    std::vector<std::string> candidates(lib.files.size());
    for (size_t i = 0; i < lib.files.size(); i++) {
        const std::string& path = lib.files[i].path;
        // The size test also guarantees that the character after the prefix exists, which is read
        // next.
        if (oldDir.empty() || path.size() <= oldDir.size() || path.compare(0, oldDir.size(), oldDir) != 0)
            continue;
        // Without this check "/sfx/doors/a.wav" would count as lying inside "/sfx/door".
        const char sep = path[oldDir.size()];
        if (sep != '/' && sep != '\\')
            continue;
        // The remainder keeps its leading separator: "/old/sfx/a.wav" moved from "/old/sfx" to
        // "/new" becomes "/new/a.wav".
        const std::string candidate = newDir + path.substr(oldDir.size());
        std::error_code ec;
        // Does not follow a symbolic link, so the link itself counts as found even if its target
        // is absent.
        const fs::file_status s = fs::symlink_status(candidate, ec);
        if (!ec && fs::exists(s)) {
            candidates[i] = candidate;
            r.found++;
        }
    }

    // At least half must be found: 5 of 10 is accepted, 4 of 10 refused. A library without files
    // may always change its folder.
    if (r.total > 0 && (r.found == 0 || 2 * r.found < r.total)) {
        r.ok = false;
        r.message = "Only " + std::to_string(r.found) + " of " + std::to_string(r.total) + " files found in " +
                    label + " - library not relinked";
        return r;
    }

    lib.folder = newDir;
    for (size_t i = 0; i < lib.files.size(); i++) {
        // Files not found keep their old path and stay in the library.
        if (candidates[i].empty())
            continue;
        AudioFileInfo& f = lib.files[i];
        f.path = candidates[i];
        if (!f.fileId.empty()) {
            FileRef ref;
            ref.id = f.fileId;
            ref.path = f.path;
            ref.hash = f.contentHash;
            ref.size = f.fileSize;
            // Points the known id to the new path.
            GetFileResolver().RegisterKnown(ref);
        }
    }
    lib.lookup.reset();
    lib.FilesChanged(); // every path was rewritten, often to one of the same length
    r.ok = true;
    lib.folderMissing = false;
    lib.scanned = (int64_t)Seams::WallSeconds();
    // Runs after the paths are final and before the save, so the file stores the new group
    // numbers.
    RegroupLibrary(lib);
    keywordIndex.dirty = true;
    tagIndexDirty = true;
    weightDistDirty = true;
    RefreshInterpretMap();
    // A failed save does not undo the relink: ok stays true and only the message mentions it.
    bool saveFailed = false;
    if (!dataDir.empty())
        saveFailed = !SaveLibrary(lib, LibraryFilePath(lib.name));

    r.message = "Relinked " + lib.name + ": " + std::to_string(r.found) + " of " + std::to_string(r.total) +
                " files found";
    if (r.total - r.found > 0)
        r.message += " (" + std::to_string(r.total - r.found) + " still missing)";
    if (saveFailed)
        r.message += " - couldn't save the library index";
    return r;
}

// Deletes the library file and its scan checkpoint; the audio files themselves are not touched.
void LibraryState::RemoveLibrary(int index, bool busy)
{
    if (busy || index < 0 || index >= (int)libraries.size())
        return;
    WaitForCasting();
    if (!dataDir.empty()) {
        // The path must be built before the erase below, after which index means the next library
        // or none.
        const std::string file = LibraryFilePath(libraries[index].name);
        std::error_code ec;
        fs::remove(file, ec);
        fs::remove(file + ".scanning", ec);
    }
    keywordIndex.dirty = true;
    tagIndexDirty = true;
    weightDistDirty = true;
    libraries.erase(libraries.begin() + index);
    // After the erase, so that the removed library's interpretations drop out of the published
    // map.
    RefreshInterpretMap();
}

// Brings everything derived from the file list back in line: groups, change notice, registered
// sets and summary. Saving is left to the caller.
void LibraryState::RegroupLibrary(SFXLibrary& lib)
{
    if (lib.mmDisableGrouping) {
        for (AudioFileInfo& f : lib.files) {
            f.mmGroup = 0;
            f.mmRole = -1;
        }
    } else {
        MultiMono::DetectGroups(lib.files);
    }
    lib.FilesChanged();
    MultiMonoAssembly::RegisterSets(lib.files);
    BuildLibrarySummary(lib);
}

// Depends on the number, order and sizes of the libraries: two with 3 and 5 files give (2 * 31 +
// 3) * 31 + 5 = 2020. Edits that keep the counts do not change it.
uint64_t LibraryState::FileCountSignature() const
{
    uint64_t sig = (uint64_t)libraries.size();
    for (const SFXLibrary& lib : libraries)
        sig = sig * 31 + (uint64_t)lib.files.size();
    return sig;
}
