#include "documents/presets/PresetFolders.h"

#include "model/AtomicWriteFile.h"
#include "model/KnownLocations.h"

#include <algorithm>
#include <cstdint>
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

namespace {

// The length of the UTF-8 character at p that PresetSafeName keeps (a whole,
// shortest-form sequence of a character from U+00A0 up, no surrogate), 0 for
// anything else.
size_t PresetKeptUtf8(const unsigned char* p)
{
    const unsigned char b = p[0];
    const size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (n == 0 || (b >= 0xE0 && n == 2))
        return 0;
    uint32_t cp = b & (0x7F >> n);
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    const uint32_t least[5] = {0, 0, 0xA0, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// The number after "<base> " in stem, 0 when stem is not base and a number.
int PresetFreeNumber(const std::string& stem, const std::string& base)
{
    if (stem.size() < base.size() + 2 || stem.compare(0, base.size(), base) != 0 || stem[base.size()] != ' ')
        return 0;
    int n = 0;
    for (size_t i = base.size() + 1; i < stem.size(); i++) {
        if (stem[i] < '0' || stem[i] > '9' || n > 100000)
            return 0;
        n = n * 10 + (stem[i] - '0');
    }
    return n >= 2 && stem[base.size() + 1] != '0' ? n : 0;
}

} // namespace

std::string PresetSafeName(const char* recipeName)
{
    std::string kept;
    for (const char* c = recipeName; c && *c;) {
        const unsigned char b = (unsigned char)*c;
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == ' ' || b == '-' ||
            b == '_') {
            kept += (char)b;
            c++;
            continue;
        }
        // Letters of other scripts stay: the file systems here take UTF-8.
        const size_t n = b >= 0x80 ? PresetKeptUtf8((const unsigned char*)c) : 0;
        if (n > 0)
            kept.append(c, n);
        c += n > 0 ? n : 1;
    }
    // A leading dash would read as an option to any tool handed the file.
    kept.erase(0, kept.find_first_not_of('-'));
    return kept.empty() ? std::string("recipe") : kept;
}

std::string PresetPreviewName(const char* recipeName) { return PresetSafeName(recipeName) + "_preview"; }

std::string PresetFileBase(const EventPreset& recipe)
{
    const std::string safe = PresetSafeName(recipe.name);
    if (recipe.sourcePath.empty())
        return safe;
    std::string stem = recipe.sourcePath.substr(recipe.sourcePath.find_last_of('/') + 1);
    const size_t dot = stem.rfind('.');
    if (dot != std::string::npos && dot > 0)
        stem.resize(dot);
    return PresetFreeNumber(stem, safe) > 0 ? stem : safe;
}

std::string PresetSaveBase(const std::string& dir, const EventPreset& recipe)
{
    const std::string safe = PresetSafeName(recipe.name);
    const PresetCodec codec = g_presetCodec.parseRecipe ? g_presetCodec : DefaultPresetCodec();
    // Every file of the safe name and its free names: the one that holds
    // this recipe already is saved again, else the lowest free name.
    std::set<int> taken;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& p = it->path();
        std::error_code st;
        // Something else under the name (a folder) is no recipe: the write
        // over it fails as it always did.
        if (p.extension() != ".twrecipe" || !it->is_regular_file(st))
            continue;
        const std::string stem = p.stem().string();
        const int n = stem == safe ? 1 : PresetFreeNumber(stem, safe);
        if (n == 0)
            continue;
        const EventPreset there = codec.parseRecipe(ReadPresetText(p.string()), p.string(), nullptr, nullptr);
        if (std::strcmp(there.name, recipe.name) == 0)
            return stem;
        taken.insert(n);
    }
    if (ec)
        return safe;
    for (int n = 1; n <= kPresetFreeNames; n++)
        if (!taken.count(n))
            return n == 1 ? safe : safe + " " + std::to_string(n);
    return std::string();
}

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
        previews.insert(PresetFileBase(r) + "_preview");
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
