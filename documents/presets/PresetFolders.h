#pragma once
// The recipe and chain folders: the in-memory lists are rebuilt from the
// files whenever they may be stale (start-up, the events and settings
// panels). Loading brings old files up to date where that is provably
// lossless, and the recipe refresh tidies leftover temp files and previews.
#include "documents/EventPreset.h"
#include "documents/PresetPlacing.h"

#include <string>

// The recipe file readers and writers, held as pointers so the rewrite rule
// can be driven by other ones (tests). They start as the functions of
// EventPreset.h and PresetPlacing.h.
struct PresetCodec {
    EventPreset (*parseRecipe)(const std::string& text, const std::string& path, bool* pinsHaveFolders,
                               int* fileVersion) = nullptr;
    std::string (*buildRecipe)(const EventPreset& recipe) = nullptr;
    bool (*recipePinsFingerprinted)(const EventPreset& recipe) = nullptr;
    GroupPreset (*parseChain)(const std::string& text, const std::string& path, bool* pinsHaveFolders,
                              int* fileVersion) = nullptr;
    std::string (*buildChain)(const char* name, const std::vector<GroupPresetEvent>& events) = nullptr;
};
PresetCodec DefaultPresetCodec();
extern PresetCodec g_presetCodec;

// The recipe's safe name, which names its file and its preview: its name
// keeping only ASCII letters, digits, space, '-' and '_', and the characters
// of other scripts (whole UTF-8 characters from U+00A0 up); no leading '-';
// "recipe" when nothing is left. Never a separator or a control character,
// so never a path outside the folder.
std::string PresetSafeName(const char* recipeName);
// The safe name followed by "_preview".
std::string PresetPreviewName(const char* recipeName);

// A save never replaces another recipe: beside a file of the safe name that
// holds a recipe of another name it takes the next free name, the safe name
// followed by " 2", " 3"... up to this many.
constexpr int kPresetFreeNames = 999;
// The base of the recipe's file and preview names: its safe name, or the free
// name a save gave its file (sourcePath's stem "<safe name> <n>").
std::string PresetFileBase(const EventPreset& recipe);
// The base name a save writes the recipe under in dir: the file that holds a
// recipe of this name already, else the lowest free one; the safe name when
// dir cannot be listed, empty when no name is free.
std::string PresetSaveBase(const std::string& dir, const EventPreset& recipe);

// Rebuild g_eventPresets / g_groupPresets from their folders, sorted by name
// without regard to case. Indices into the lists are valid until the next call.
void RefreshEventPresets();
// (RefreshGroupPresets is declared in PresetPlacing.h.)

// Called with each file the recipe tidy is about to delete (tests start a
// preview render here).
extern void (*g_presetTidyHook)(const std::string& path);
