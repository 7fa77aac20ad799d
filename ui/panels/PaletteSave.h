#pragma once
// Palette saving: the session's source files grouped by the recipe that made
// their event, the words that name the files without a recipe, and the name of
// the palette the ticked groups make. Plain functions; the Library tab draws
// the mode and calls LibraryState::BuildProjectPalette.
#include "model/LayerListFwd.h"

#include <cstdint>
#include <string>
#include <vector>

struct SyncEvent;

// The sound vocabulary that names a group of files without a recipe: lower-case
// words, ending in a null entry.
extern const char* const kUcsVocab[];
constexpr int32_t kUcsVocabWords = 212;

// The groups of palette-save mode, in order of first appearance: per group
// its name, its paths in collection order, its file count and its tick.
struct PaletteGroups {
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> paths;
    std::vector<int32_t> counts;
    std::vector<bool> checked;

    void Clear() { names.clear(), paths.clear(), counts.clear(), checked.clear(); }
    bool AnyPath() const;
    // The file count of the ticked groups.
    int32_t TickedFiles() const;
    // The paths of the ticked groups in group order, and their names.
    std::vector<std::string> TickedPaths() const;
    std::vector<std::string> TickedNames() const;
};

// Every source file of the results (their files unless silent, alloy parts,
// scatter sources) and the pinned files of the events, each path once, in the
// group of its event's recipe ("Unassigned" without one); the Unassigned group
// is then named from its file names. New groups are ticked.
PaletteGroups CollectPaletteGroups(const LayerList& results, const std::vector<SyncEvent>& events);

// A file name split into words: a word ends before a blank, "(", ")", "-",
// ".", "[", "]" or "_" (dropped) and before an upper-case letter that follows
// a lower-case one. The extension's letters form a word too.
std::vector<std::string> PaletteFileTokens(const std::string& fileName);
// The three most counted vocabulary words among the tokens (2 to 29
// characters, not digits only, compared in lower case) joined by ", ";
// words with equal counts keep the order they were first seen. "Project
// Sounds" when no token is a vocabulary word.
std::string PaletteGroupName(const std::vector<std::string>& tokens);
// The palette's name from the ticked groups' names, "Unassigned" left out:
// "" for none, the one name, "A + B", "A + 2 more".
std::string PaletteName(const std::vector<std::string>& tickedNames);
