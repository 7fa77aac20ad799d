#include "documents/presets/PresetFolders.h"

#include "model/AtomicWriteFile.h"
#include "model/KnownLocations.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <set>
#include <strings.h>
#include <system_error>

std::atomic<bool> g_previewBaking{false};
std::vector<GroupPreset> g_groupPresets;
void (*g_presetTidyHook)(const std::string& path) = nullptr;

namespace {

int s_chainsListed = 0;

// The entries of a folder whose extension is exactly one of the two given;
// a listing error ends the list with what was read so far.
std::vector<std::string> PresetFoldersList(const std::string& dir, const char* extA, const char* extB)
{
    std::vector<std::string> out;
    std::error_code ec;
    if (dir.empty() || !std::filesystem::exists(dir, ec))
        return out;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string ext = it->path().extension().string();
        if (ext == extA || ext == extB)
            out.push_back(it->path().string());
    }
    return out;
}

} // namespace

PresetCodec DefaultPresetCodec()
{
    PresetCodec c;
    c.parseRecipe = ParseEventPresetText;
    c.buildRecipe = BuildEventPresetJSON;
    c.recipePinsFingerprinted = PresetPinsFingerprinted;
    c.parseChain = ParseGroupPresetText;
    c.buildChain = BuildGroupPresetJSON;
    return c;
}

PresetCodec g_presetCodec = DefaultPresetCodec();

std::string PresetSafeName(const char* recipeName)
{
    std::string kept;
    for (const char* c = recipeName; c && *c; c++) {
        const unsigned char b = (unsigned char)*c;
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == ' ' || b == '-' ||
            b == '_')
            kept += (char)b;
    }
    // A leading dash would read as an option to any tool handed the file.
    kept.erase(0, kept.find_first_not_of('-'));
    return kept.empty() ? std::string("recipe") : kept;
}

std::string PresetPreviewName(const char* recipeName) { return PresetSafeName(recipeName) + "_preview"; }

void RefreshEventPresets()
{
    g_eventPresets.clear();
    const std::string dir = GetPresetsDir();
    for (const std::string& path : PresetFoldersList(dir, ".twrecipe", ".json")) {
        EventPreset recipe;
        recipe.sourcePath = path;
        const std::string text = ReadPresetText(path);
        if (!text.empty()) {
            bool folders = false;
            int version = 0;
            recipe = g_presetCodec.parseRecipe(text, path, &folders, &version);
            recipe.sourcePath = path;
            // Old files named their files with folders; the rewrite drops them
            // only when building the text again provably loses nothing.
            if (folders && version <= 1 && g_presetCodec.recipePinsFingerprinted(recipe)) {
                const std::string built = g_presetCodec.buildRecipe(recipe);
                const EventPreset again = g_presetCodec.parseRecipe(built, path, nullptr, nullptr);
                if (g_presetCodec.buildRecipe(again) == built) {
                    RememberLocations(PresetPinIds(recipe));
                    if (AtomicWriteFile(path, built))
                        printf("[Presets] recipe now names its files without folders: %s\n", path.c_str());
                }
            }
        }
        g_eventPresets.push_back(std::move(recipe));
    }
    std::sort(g_eventPresets.begin(), g_eventPresets.end(),
              [](const EventPreset& a, const EventPreset& b) { return strcasecmp(a.name, b.name) < 0; });

    if (g_previewBaking.load())
        return;
    std::set<std::string> previews;
    for (const EventPreset& r : g_eventPresets)
        previews.insert(PresetPreviewName(r.name));
    std::error_code ec;
    if (dir.empty() || !std::filesystem::is_directory(dir, ec))
        return;
    // The folder is the user's too: only what the preview render writes is
    // ours to remove, "<name>_preview.wav" and its "<name>_preview.wav.tmp".
    auto endsWith = [](const std::string& s, const char* tail) {
        const size_t n = std::strlen(tail);
        return s.size() > n && s.compare(s.size() - n, n, tail) == 0;
    };
    std::vector<std::filesystem::path> doomed;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& p = it->path();
        const std::string name = p.filename().string();
        std::error_code st;
        if (!std::filesystem::is_regular_file(it->symlink_status(st)))
            continue;
        const bool ourTemp = endsWith(name, "_preview.wav.tmp");
        const bool stalePreview = endsWith(name, "_preview.wav") && !previews.count(p.stem().string());
        if (ourTemp || stalePreview)
            doomed.push_back(p);
    }
    for (const std::filesystem::path& p : doomed) {
        if (g_presetTidyHook)
            g_presetTidyHook(p.string());
        // A preview render writes its ".tmp" and renames it into place: one
        // that started since the check above owns that file now.
        if (p.extension() == ".tmp" && g_previewBaking.load())
            continue;
        std::error_code rm;
        std::filesystem::remove(p, rm);
    }
}

void RefreshGroupPresets()
{
    g_groupPresets.clear();
    for (const std::string& path : PresetFoldersList(GetGroupPresetsDir(), ".twchain", ".json")) {
        GroupPreset chain;
        chain.sourcePath = path;
        const std::string text = ReadPresetText(path);
        if (!text.empty()) {
            bool folders = false;
            int version = 0;
            chain = g_presetCodec.parseChain(text, path, &folders, &version);
            chain.sourcePath = path;
            if (folders && version <= 1) {
                bool known = true;
                std::vector<std::string> ids;
                for (const GroupPresetEvent& ce : chain.events) {
                    if (!g_presetCodec.recipePinsFingerprinted(ce.preset)) {
                        known = false;
                        break;
                    }
                    const std::vector<std::string> one = PresetPinIds(ce.preset);
                    ids.insert(ids.end(), one.begin(), one.end());
                }
                if (known) {
                    const std::string built = g_presetCodec.buildChain(chain.name, chain.events);
                    const GroupPreset again = g_presetCodec.parseChain(built, path, nullptr, nullptr);
                    if (g_presetCodec.buildChain(again.name, again.events) == built) {
                        RememberLocations(ids);
                        if (AtomicWriteFile(path, built))
                            printf("[Presets] chain now names its files without folders: %s\n", path.c_str());
                    }
                }
            }
        }
        g_groupPresets.push_back(std::move(chain));
    }
    std::sort(g_groupPresets.begin(), g_groupPresets.end(), [](const GroupPreset& a, const GroupPreset& b) {
        return strcasecmp(a.name, b.name) < 0;
    });
    s_chainsListed = (int)g_groupPresets.size();
}

int GroupPresetFileCount() { return s_chainsListed; }
