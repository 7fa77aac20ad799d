#include "bench/RealisticLibrary.h"

#include "library/LibraryState.h"
#include "platform/TextRules.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace BenchLibrary {
namespace {

// The head of the distribution: words sound libraries use most, most common first.
const char* const kCore[] = {
    "the", "a", "of", "with", "and", "in", "sfx", "close", "heavy", "light", "on", "medium", "small", "large", "door",
    "impact", "hit", "perspective", "short", "long", "metal", "distant", "soft", "hard", "wood", "slam", "movement",
    "designed", "whoosh", "interior", "exterior", "ambience", "room", "tone", "glass", "water", "fire", "wind",
    "rain", "car", "engine", "crowd", "footsteps", "gravel", "concrete", "creak", "debris", "electric", "hum",
    "buzz", "click", "beep", "ui", "alarm", "bell", "chime", "drone", "rumble", "low", "high", "fast", "slow",
    "metallic", "wooden", "plastic", "paper", "cloth", "leather", "rope", "chain", "rattle", "squeak", "scrape",
    "drag", "roll", "drop", "fall", "crash", "smash", "break", "shatter", "crack", "snap", "pop", "burst",
    "explosion", "gun", "shot", "reload", "bullet", "ricochet", "swish", "swoosh", "pass", "by", "approach",
    "away", "start", "stop", "idle", "rev", "brake", "skid", "horn", "traffic", "city", "street", "forest",
    "birds", "insects", "night", "day", "morning", "storm", "thunder", "river", "stream", "ocean", "waves",
    "surf", "splash", "drip", "bubble", "pour", "flow", "steam", "hiss", "gas", "vent", "fan", "motor",
    "machine", "servo", "robot", "mechanism", "lock", "unlock", "latch", "hinge", "handle", "knock", "bang",
    "thud", "punch", "body", "fall", "grab", "cloth", "rustle", "paper", "crumple", "tear", "rip", "cut",
    "slice", "stab", "sword", "blade", "shield", "armor", "horse", "hooves", "dog", "bark", "cat", "meow",
    "cow", "pig", "chicken", "sheep", "lion", "roar", "growl", "monster", "creature", "voice", "breath", "male",
    "female", "child", "laugh", "scream", "shout", "walla", "applause", "cheer", "stadium", "office", "kitchen",
    "bathroom", "toilet", "flush", "sink", "faucet", "shower", "dishes", "cutlery", "plate", "cup", "bottle",
    "cork", "can", "open", "close", "shut", "slide", "sliding", "swing", "squeaky", "old", "new", "big", "tiny",
    "huge", "deep", "bright", "dark", "dry", "wet", "muffled", "reverb", "echo", "tail", "stereo", "mono", "ms",
    "xy", "ortf", "recorded", "field", "studio", "foley", "take", "version", "alt", "variation", "loop",
    "seamless", "one", "two", "three", "multiple", "single", "series", "sequence", "rhythmic", "pulse", "tick",
    "tock", "clock", "watch", "phone", "ring", "vibrate", "keyboard", "typing", "mouse", "computer", "screen",
    "tv", "radio", "static", "noise", "white", "pink", "sub", "bass", "boom", "riser", "downer", "stinger",
    "transition", "magic", "spell", "sparkle", "shimmer", "laser", "scifi", "spaceship", "pass", "flyby",
    "helicopter", "plane", "jet", "train", "subway", "bus", "truck", "motorcycle", "bicycle", "elevator",
    "escalator", "garage", "warehouse", "factory", "construction", "hammer", "drill", "saw", "wrench", "tools"};
const char* const kCategories[] = {
    "AIR", "ALARMS", "AMBIENCE", "ANIMALS", "BELLS", "BIRDS", "BOATS", "BULLETS", "CARTOON", "CERAMICS", "CHAINS",
    "CLOCKS", "CLOTH", "COMMUNICATIONS", "COMPUTERS", "CREATURES", "CROWDS", "DESIGNED", "DESTRUCTION", "DOORS",
    "DRAWERS", "ELECTRICITY", "EQUIPMENT", "EXPLOSIONS", "FIRE", "FIREWORKS", "FOLEY", "FOOD", "FOOTSTEPS",
    "GAMES", "GLASS", "GORE", "GUNS", "HORNS", "HUMAN", "IMPACTS", "KITCHEN", "LASERS", "LEATHER", "MACHINES",
    "MAGIC", "MECHANICAL", "METAL", "MOTORS", "MOVEMENT", "MUSICAL", "NATURAL DISASTER", "OBJECTS", "PAPER",
    "PLASTIC", "RAIN", "ROBOTS", "ROCKS", "ROPE", "RUBBER", "SCIFI", "SNOW", "SWOOSHES", "TOOLS", "TOYS",
    "TRAINS", "UI", "VEHICLES", "VOICES", "WATER", "WEAPONS", "WEATHER", "WHOOSH", "WIND", "WINDOWS", "WOOD"};
const char* const kVendors[] = {"Boom Library", "Sound Ideas", "Hollywood Edge", "Pro Sound Effects", "Soundmorph",
                                "Tonsturm", "Articulated Sounds", "Bluezone", "Epic Stock Media", "Soundopolis",
                                "Rabbit Ears Audio", "Chuck Russom FX", "SoundBits", "Airborne Sound",
                                "Sonic Salute", "Field Recordings", "Own Recordings", "Archive", "Krotos", "Glitchmachines"};
const char* const kVendorShort[] = {"BOOM", "SI", "HE", "PSE", "SM", "TST", "AS", "BZ", "ESM", "SOP",
                                    "REA", "CRFX", "SB", "ASFX", "SS", "FR", "OWN", "ARC", "KRT", "GM"};
const char* const kRoles[] = {"L", "R", "C", "Ls", "Rs"};
constexpr size_t kVendorCount = sizeof(kVendors) / sizeof(kVendors[0]);
constexpr size_t kCategoryCount = sizeof(kCategories) / sizeof(kCategories[0]);
constexpr size_t kCoreCount = sizeof(kCore) / sizeof(kCore[0]);

// Zipf-Mandelbrot weights over a large pool of words: rank r has weight
// 1 / (r + 5)^1.3.
constexpr size_t kPool = 2000000;

const std::vector<double>& Cdf()
{
    static const std::vector<double> s_cdf = [] {
        std::vector<double> c(kPool);
        double sum = 0.0;
        for (size_t r = 0; r < kPool; r++) {
            sum += std::pow((double)r + 6.0, -1.3);
            c[r] = sum;
        }
        for (double& x : c) x /= sum;
        return c;
    }();
    return s_cdf;
}

// The word of a rank: a real word at the head, made-up syllables in the tail.
std::string WordOf(size_t rank)
{
    if (rank < kCoreCount)
        return kCore[rank];
    static const char kCons[] = "bcdfghjklmnprstvwz";
    static const char kVow[] = "aeiouy";
    std::string w;
    size_t x = rank;
    do {
        w += kCons[x % 18];
        x /= 18;
        w += kVow[x % 6];
        x /= 6;
    } while (x > 0 || w.size() < 4);
    if (rank % 3 == 0) w += kCons[(rank / 7) % 18];
    return w;
}

struct Gen {
    std::mt19937_64 rng;
    std::uniform_real_distribution<double> unit{0.0, 1.0};

    size_t Pick(size_t n) { return (size_t)(rng() % n); }
    std::string Word()
    {
        const std::vector<double>& cdf = Cdf();
        const size_t r = (size_t)(std::upper_bound(cdf.begin(), cdf.end(), unit(rng)) - cdf.begin());
        return WordOf(std::min(r, kPool - 1));
    }
    static std::string Title(std::string w)
    {
        if (!w.empty()) w[0] = Text::UpperAscii(w[0]);
        return w;
    }
    static std::string Upper(std::string w)
    {
        for (char& c : w) c = Text::UpperAscii(c);
        return w;
    }
};

std::string Two(size_t n)
{
    std::string s = std::to_string(n % 100);
    return s.size() < 2 ? "0" + s : s;
}

} // namespace

static SFXLibrary MakeShaped(size_t count, uint32_t seed, bool frequent)
{
    Gen g;
    g.rng.seed(seed * 0x9e3779b97f4a7c15ull + count);
    SFXLibrary lib;
    lib.name = "Generated " + std::to_string(count);
    lib.folder = "/Volumes/SFX";
    lib.files.reserve(count);

    while (lib.files.size() < count) {
        // A folder: one vendor, one category, one subject, a run of takes.
        const size_t vendor = std::min(g.Pick(kVendorCount), g.Pick(kVendorCount));
        const size_t cat = g.Pick(kCategoryCount);
        std::string subject = g.Word(), subject2 = g.Word();
        if (frequent && g.Pick(100) < 15)
            subject = "door";
        const std::string folder = lib.folder + "/" + kVendors[vendor] + "/" + kCategories[cat] + "/" +
                                   Gen::Title(subject) + " " + Gen::Title(subject2);
        const std::string catId = Gen::Upper(kCategories[cat]).substr(0, 5) + Gen::Title(subject);
        const size_t takes = 5 + g.Pick(120);
        const int style = (int)g.Pick(3);
        for (size_t t = 0; t < takes && lib.files.size() < count; t++) {
            std::string topic[3] = {subject, g.Word(), g.Word()};
            if (frequent && g.Pick(100) < 4)
                topic[1 + g.Pick(2)] = "gust";
            std::string base;
            if (style == 0)
                base = catId + "_" + Gen::Title(topic[0]) + " " + Gen::Title(topic[1]) + " " + Gen::Title(topic[2]) +
                       "_" + kVendorShort[vendor] + "_" + Two(t + 1);
            else if (style == 1)
                base = Gen::Title(topic[0]) + " " + topic[1] + " " + topic[2] + " " + Two(t + 1);
            else
                base = std::string(kVendorShort[vendor]) + "_" + Gen::Upper(topic[0]) + "_" + Gen::Upper(topic[1]) +
                       "_" + Two(t + 1);

            std::string keywords = topic[0] + ", " + topic[1] + ", " + topic[2];
            const size_t extra = 2 + g.Pick(6);
            for (size_t k = 0; k < extra; k++) keywords += (k % 2 ? ", " : " ") + g.Word();
            std::string description = Gen::Title(topic[1]);
            const size_t words = 6 + g.Pick(10);
            for (size_t k = 0; k < words; k++) description += " " + (k % 3 == 0 ? topic[k % 3] : g.Word());
            description += ".";

            // About one record in fifty belongs to a multichannel set of mono files.
            const size_t members = g.Pick(100) < 2 ? 2 + g.Pick(4) : 1;
            for (size_t m = 0; m < members && lib.files.size() < count; m++) {
                AudioFileInfo f;
                f.name = members > 1 ? base + "." + kRoles[m] : base;
                f.path = folder + "/" + f.name + ".wav";
                f.keywords = keywords;
                f.description = description;
                f.channels = members > 1 ? 1 : 1 + (int)g.Pick(2);
                f.sampleRate = g.Pick(4) ? 48000.0f : 96000.0f;
                f.duration = 0.2f + (float)g.Pick(3000) * 0.01f;
                f.bitDepth = 24;
                f.weight = 0.1f + (float)g.Pick(9) * 0.1f;
                f.rmsDb = -45.0f + (float)(lib.files.size() % 35); // audible; draws nothing
                f.mtime = 1690000000 + (int64_t)lib.files.size();
                f.fileSize = 100000 + (uint64_t)g.Pick(10000000);
                char id[17];
                snprintf(id, sizeof(id), "%016llx", (unsigned long long)(g.rng() | 1));
                f.fileId = id;
                f.contentHash = g.rng();
                lib.files.push_back(std::move(f));
            }
        }
    }
    LibraryState::RegroupLibrary(lib);
    return lib;
}

SFXLibrary Make(size_t count, uint32_t seed) { return MakeShaped(count, seed, false); }

SFXLibrary MakeFrequent(size_t count, uint32_t seed)
{
    SFXLibrary lib = MakeShaped(count, seed, true);
    lib.name = "Frequent " + std::to_string(count);
    return lib;
}

std::vector<SFXLibrary> MakeFrequentSplit(size_t count, size_t parts, uint32_t seed)
{
    SFXLibrary whole = MakeShaped(count, seed, true);
    std::vector<SFXLibrary> libs;
    auto folderOf = [](const AudioFileInfo& f) { return std::string_view(f.path).substr(0, f.path.rfind('/')); };
    size_t from = 0;
    for (size_t k = 0; k < parts && from < whole.files.size(); k++) {
        size_t to = k + 1 == parts ? whole.files.size() : std::max(from, whole.files.size() * (k + 1) / parts);
        while (to < whole.files.size() && to > from && folderOf(whole.files[to]) == folderOf(whole.files[to - 1]))
            to++;
        SFXLibrary lib;
        lib.name = "Frequent " + std::to_string(count) + " drive " + std::to_string(k + 1);
        lib.folder = whole.folder;
        lib.files.assign(std::make_move_iterator(whole.files.begin() + (ptrdiff_t)from),
                         std::make_move_iterator(whole.files.begin() + (ptrdiff_t)to));
        LibraryState::RegroupLibrary(lib);
        libs.push_back(std::move(lib));
        from = to;
    }
    return libs;
}

size_t DistinctWords(const SFXLibrary& lib)
{
    std::unordered_set<std::string> words;
    std::string w;
    for (const AudioFileInfo& f : lib.files) {
        for (const std::string* t : {&f.name, &f.path, &f.keywords, &f.description}) {
            for (size_t i = 0; i <= t->size(); i++) {
                const unsigned char c = i < t->size() ? (unsigned char)(*t)[i] : 0;
                if (Text::IsSearchWordByte(c)) {
                    w += Text::LowerAscii((char)c);
                } else if (!w.empty()) {
                    words.insert(w);
                    w.clear();
                }
            }
        }
    }
    return words.size();
}

} // namespace BenchLibrary
