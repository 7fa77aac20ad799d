// Channel interpretations: layout names of library files, the per-file choice
// and its publication to the audio readers.
#include "library/LibraryState.h"

#include "library/ChannelInterpretation.h"
#include "library/LibraryFile.h"

// An empty result means the path is empty or not in the tag index. Otherwise the user's
// interpretation decides before the stored layout class does.
std::string LibraryState::LayoutNameForPath(const std::string& path)
{
    if (path.empty())
        return std::string();
    EnsureTagIndex();
    auto it = tagIndex.find(path);
    if (it == tagIndex.end())
        return std::string();
    const TagEntry& e = it->second;
    const int interp = Downmix::InterpretationForPath(path);
    // Interpretation 2 names only the count, so 6 channels give "6ch".
    if (interp == 2)
        return std::to_string(e.channels) + "ch";
    if (interp == 3)
        return "ambisonic";
    int cls = e.layoutClass;
    // The stored class is used unless it is unknown (-1) or interpretation 1 asks for the layout
    // to be resolved again from the channel count.
    if (cls == -1 || interp == 1) {
        Downmix::Layout layout = Downmix::Resolve(nullptr, e.channels, Downmix::g_fallbackOrder.load(), interp);
        cls = Downmix::ClassOfLayout(layout, e.channels);
    }
    return Downmix::LayoutClassName((Downmix::LayoutClass)cls, e.channels);
}

bool LibraryState::SetFileInterpret(const std::string& path, int interpretation)
{
    bool any = false;
    // The same path can occur in several libraries, so all are searched, and only those that
    // changed are saved.
    for (SFXLibrary& lib : libraries) {
        bool changed = false;
        for (size_t i = 0; i < lib.files.size(); i++) {
            AudioFileInfo& f = lib.files[i];
            if (f.path == path && f.interpret != interpretation) {
                f.interpret = interpretation;
                lib.RecordChanged(i);
                changed = true;
            }
        }
        if (changed && !dataDir.empty())
            SaveLibrary(lib, LibraryFilePath(lib.name));
        any = any || changed;
    }
    if (!any)
        return false;
    // Must follow the edits, because the map is built from the records.
    RefreshInterpretMap();
    tagIndexDirty = true;
    weightDistDirty = true;
    return true;
}

void LibraryState::RefreshInterpretMap()
{
    std::unordered_map<std::string, int> map;
    for (const SFXLibrary& lib : libraries) {
        for (const AudioFileInfo& f : lib.files) {
            // The file's own choice wins over the library's: 0 with paletteInterpret 2 publishes
            // 2. For a path in several libraries, the last nonzero value stays.
            const int v = f.interpret != 0 ? f.interpret : lib.paletteInterpret;
            if (v != 0)
                map[f.path] = v;
        }
    }
    Downmix::PublishInterpretations(std::move(map));
}
