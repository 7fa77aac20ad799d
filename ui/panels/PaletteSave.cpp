// Palette saving's collection and names.
#include "ui/panels/PaletteSave.h"

#include "model/ResultBlock.h"
#include "model/SyncEvent.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

// Entries must be lower case, because PaletteGroupName lowers a token before looking it up and
// matches whole words only: "Rain" hits "rain", "footsteps" misses "footstep". Adding or removing
// a word means changing kUcsVocabWords too, or the assertion below stops the build.
const char* const kUcsVocab[] = {
    "ambience", "ambient", "atmos", "room", "space", "outdoor", "indoor", "city", "nature", "crash", "smash",
    "shatter", "break", "glass", "ceramic", "collapse", "design", "synth", "processed", "morph", "texture", "pad",
    "drone", "tone", "abstract", "explosion", "explode", "boom", "blast", "detonate", "bomb", "fire", "flame",
    "burn", "torch", "ignite", "ember", "foley", "footstep", "cloth", "body", "movement", "rustle", "gun", "shot",
    "rifle", "pistol", "shotgun", "bullet", "muzzle", "firearm", "hit", "impact", "punch", "slam", "thud", "thump",
    "knock", "strike", "stomp", "kick", "mechanical", "machine", "motor", "engine", "gear", "hydraulic", "servo",
    "robot", "metal", "clang", "ring", "scrape", "grind", "chain", "iron", "steel", "whoosh", "swoosh", "swish",
    "flyby", "passby", "rush", "wind", "gust", "sweep", "scifi", "laser", "zap", "beam", "plasma", "energy",
    "electric", "spark", "strain", "creak", "stress", "tension", "bend", "warp", "water", "splash", "drip", "rain",
    "ocean", "wave", "stream", "pour", "bubble", "wood", "timber", "branch", "crack", "snap", "plank", "door",
    "hinge", "latch", "lock", "handle", "alarm", "bell", "buzz", "click", "beep", "siren", "rock", "stone",
    "gravel", "dirt", "sand", "debris", "thunder", "lightning", "storm", "hail", "ice", "frost", "freeze",
    "crystal", "air", "hiss", "pressure", "vent", "valve", "steam", "gas", "vehicle", "car", "truck", "train",
    "helicopter", "airplane", "boat", "ship", "animal", "bird", "dog", "cat", "horse", "insect", "creature",
    "voice", "scream", "whisper", "breath", "growl", "roar", "sword", "blade", "knife", "weapon", "arrow",
    "shield", "magic", "spell", "shimmer", "glow", "portal", "heal", "transition", "riser", "drop", "swell",
    "stinger", "sting", "whomp", "sub", "dark", "bright", "heavy", "light", "deep", "sharp", "soft", "hard", "wet",
    "dry", "warm", "cold", "thin", "thick", "tight", "loose", "fast", "slow", "long", "short", "big", "small",
    "large", "tiny", nullptr,
};
static_assert(std::size(kUcsVocab) == kUcsVocabWords + 1, "the vocabulary ends in one null entry");

namespace {

// Filled on the first call by walking the table up to its null entry, then reused for each later
// lookup.
const std::unordered_set<std::string>& PalSaveVocabSet()
{
    static std::unordered_set<std::string> s_ucsSet;
    if (s_ucsSet.empty())
        for (const char* const* w = kUcsVocab; *w; w++)
            s_ucsSet.insert(*w);
    return s_ucsSet;
}

// Digits are not breaks, so "Rain_02" yields the word "Rain" while "Rain02" stays one token and
// matches nothing in the vocabulary.
bool PalSaveBreak(char c)
{
    return c == ' ' || c == '(' || c == ')' || c == '-' || c == '.' || c == '[' || c == ']' || c == '_';
}

} // namespace

// Looks at the groups whether ticked or not.
bool PaletteGroups::AnyPath() const
{
    for (const std::vector<std::string>& p : paths)
        if (!p.empty())
            return true;
    return false;
}

// Adds up counts, which CollectPaletteGroups keeps equal to the number of paths in each group, so
// the result agrees with the size of TickedPaths. The loop stops at the shorter vector, so a group
// without a tick entry is left out.
int32_t PaletteGroups::TickedFiles() const
{
    int32_t n = 0;
    for (size_t g = 0; g < counts.size() && g < checked.size(); g++)
        if (checked[g])
            n += counts[g];
    return n;
}

// Paths come out in group order, and within a group in the order they were found.
std::vector<std::string> PaletteGroups::TickedPaths() const
{
    std::vector<std::string> out;
    for (size_t g = 0; g < paths.size() && g < checked.size(); g++)
        if (checked[g])
            out.insert(out.end(), paths[g].begin(), paths[g].end());
    return out;
}

std::vector<std::string> PaletteGroups::TickedNames() const
{
    std::vector<std::string> out;
    for (size_t g = 0; g < names.size() && g < checked.size(); g++)
        if (checked[g])
            out.push_back(names[g]);
    return out;
}

// Gathers each distinct file once, from the results first and then from the events' pinned files,
// and groups it by the preset name of its event. The first sighting decides the group: a file used
// by a "Rain" event and later pinned on a "Door" event stays under "Rain". Groups are parallel
// vectors, so one index must mean the same group in names, paths, counts and checked.
PaletteGroups CollectPaletteGroups(const LayerList& results, const std::vector<SyncEvent>& events)
{
    PaletteGroups groups;
    std::unordered_set<std::string> seen;
    std::unordered_map<std::string, size_t> byName;
    const auto add = [&](const std::string& path, int32_t eventIdx) {
        // The empty test comes first so that an empty path never enters the seen set; insert then
        // reports whether the path is new.
        if (path.empty() || !seen.insert(path).second)
            return;
        std::string name = "Unassigned";
        // An index outside the events, such as -1, leaves the file under "Unassigned", as does an
        // empty preset name. strnlen stops at the array's size, so a name that fills it without a
        // terminator is not read past its end.
        if (eventIdx >= 0 && eventIdx < (int32_t)events.size()) {
            const char* preset = events[(size_t)eventIdx].presetName;
            const std::string recipe(preset, strnlen(preset, sizeof(SyncEvent::presetName)));
            if (!recipe.empty())
                name = recipe;
        }
        auto it = byName.find(name);
        if (it == byName.end()) {
            // The new group's index is the size of names before the push below, so this has to
            // come first. New groups start ticked.
            it = byName.emplace(name, groups.names.size()).first;
            groups.names.push_back(name);
            groups.paths.emplace_back();
            groups.counts.push_back(0);
            groups.checked.push_back(true);
        }
        groups.paths[it->second].push_back(path);
        groups.counts[it->second]++;
    };
    for (const ResultBlock& r : results) {
        // A silent result's own file could not be read; its parts still count.
        if (!r.silent)
            add(r.filepath, r.eventIdx);
        // Parts a result does not use may have an empty path, which add drops.
        add(r.alloyMid().filepath, r.eventIdx);
        add(r.alloyHigh().filepath, r.eventIdx);
        add(r.alloyEnv().filepath, r.eventIdx);
        for (const ScatterSource& s : r.scatterSources())
            add(s.filepath, r.eventIdx);
    }
    for (size_t i = 0; i < events.size(); i++) {
        const SyncEvent& e = events[i];
        const std::string pinned(e.pinnedFile, strnlen(e.pinnedFile, sizeof e.pinnedFile));
        // The single pinned file counts only while its flag is set; the pinnedFiles list is added
        // regardless of the flag.
        if (e.pinned && !pinned.empty())
            add(pinned, (int32_t)i);
        for (const std::string& p : e.pinnedFiles)
            add(p, (int32_t)i);
    }

    // Renaming waits until collection is over, because add finds the group by the key "Unassigned"
    // and the new name draws on all its files. The new name may equal that of a preset group; the
    // two stay separate entries.
    for (size_t g = 0; g < groups.names.size(); g++) {
        if (groups.names[g] != "Unassigned" || groups.paths[g].empty())
            continue;
        std::vector<std::string> tokens;
        for (const std::string& p : groups.paths[g]) {
            const size_t slash = p.rfind('/');
            // Only the part after the last slash is split, so folder names do not influence the
            // group's name.
            const std::vector<std::string> t = PaletteFileTokens(slash == std::string::npos ? p : p.substr(slash + 1));
            tokens.insert(tokens.end(), t.begin(), t.end());
        }
        groups.names[g] = PaletteGroupName(tokens);
    }
    return groups;
}

// Splits at break characters and where a capital follows a lower-case letter: "GlassBreak_03.wav"
// gives "Glass", "Break", "03" and "wav". A run of capitals has no such step, so "GLASSBreak"
// stays whole. Runs of breaks produce no empty tokens.
std::vector<std::string> PaletteFileTokens(const std::string& fileName)
{
    std::vector<std::string> tokens;
    std::string cur;
    for (size_t i = 0; i < fileName.size(); i++) {
        const char c = fileName[i];
        if (PalSaveBreak(c)) {
            if (!cur.empty())
                tokens.push_back(std::move(cur));
            // A moved-from string has no guaranteed content, so it is cleared before the next
            // token is built.
            cur.clear();
            continue;
        }
        if (i > 0 && std::isupper((unsigned char)c) && std::islower((unsigned char)fileName[i - 1]) && !cur.empty()) {
            tokens.push_back(std::move(cur));
            cur.clear();
        }
        cur += c;
    }
    if (!cur.empty())
        tokens.push_back(std::move(cur));
    return tokens;
}

// Names a group after its most frequent vocabulary words, at most three. The tokens glass, rain,
// Glass, door, metal count glass twice and the others once, which gives "glass, rain, door".
std::string PaletteGroupName(const std::vector<std::string>& tokens)
{
    const std::unordered_set<std::string>& vocab = PalSaveVocabSet();
    std::vector<std::pair<std::string, int32_t>> counts; // in order of first hit
    for (const std::string& t : tokens) {
        if (t.size() < 2 || t.size() > 29)
            continue;
        if (std::all_of(t.begin(), t.end(), [](char c) { return std::isdigit((unsigned char)c) != 0; }))
            continue;
        std::string lower = t;
        // The cast matters: a negative char passed to tolower is undefined behaviour, and file
        // names may hold bytes above 127.
        for (char& c : lower)
            c = (char)std::tolower((unsigned char)c);
        if (!vocab.count(lower))
            continue;
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& w) { return w.first == lower; });
        if (it == counts.end())
            counts.emplace_back(lower, 1);
        else
            it->second++;
    }
    if (counts.empty())
        return "Project Sounds";
    // The sort must be stable: words with equal counts keep the order of their first hit, so the
    // same files in the same order give the same name.
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string name;
    for (size_t k = 0; k < counts.size() && k < 3; k++) {
        if (k > 0)
            name += ", ";
        name += counts[k].first;
    }
    return name;
}

// Suggests one name for the ticked groups: none gives an empty string, one its own name, two "A +
// B", and more the first plus a count of the rest, so three groups give "A + 2 more". "Unassigned"
// is dropped before counting.
std::string PaletteName(const std::vector<std::string>& tickedNames)
{
    std::vector<std::string> named;
    for (const std::string& n : tickedNames)
        if (n != "Unassigned")
            named.push_back(n);
    if (named.empty())
        return std::string();
    if (named.size() == 1)
        return named[0];
    if (named.size() == 2)
        return named[0] + " + " + named[1];
    return named[0] + " + " + std::to_string(named.size() - 1) + " more";
}
