/*
 * Builds synthetic sound libraries for benchmarks from a seeded random stream. MakeShaped and
 * MakeZipfSplit share one plan: draw a folder (vendor, category, subject), then a run of takes,
 * then pass each take to PushRecord, which appends one record or the members of a mono set.
 * SplitByFolders cuts a finished list into several libraries and moves the records out. Every
 * field comes from one generator in a fixed order, so adding, dropping or moving a draw changes
 * all the data after it, and with it the benchmark results. The word tables behind the draws are
 * kept in function statics, so the first call pays for building them.
 */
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
// The index is shared with kVendorShort and kCreators. Both generators take the smaller of two
// draws, so earlier entries are more common: of 20, the first comes up with 1 - (19/20)^2, about
// 9.8 %, the last with 1/400.
const char* const kVendors[] = {"Boom Library", "Sound Ideas", "Hollywood Edge", "Pro Sound Effects", "Soundmorph",
                                "Tonsturm", "Articulated Sounds", "Bluezone", "Epic Stock Media", "Soundopolis",
                                "Rabbit Ears Audio", "Chuck Russom FX", "SoundBits", "Airborne Sound",
                                "Sonic Salute", "Field Recordings", "Own Recordings", "Archive", "Krotos", "Glitchmachines"};
const char* const kVendorShort[] = {"BOOM", "SI", "HE", "PSE", "SM", "TST", "AS", "BZ", "ESM", "SOP",
                                    "REA", "CRFX", "SB", "ASFX", "SS", "FR", "OWN", "ARC", "KRT", "GM"};
// Channel suffixes by member index. A set has at most 2 + 3 = 5 members, so these five entries are
// just enough; larger sets need more entries here.
const char* const kRoles[] = {"L", "R", "C", "Ls", "Rs"};
// Counted from kVendors but also the bound for kVendorShort and kCreators, so the three arrays
// must keep the same length and order.
constexpr size_t kVendorCount = sizeof(kVendors) / sizeof(kVendors[0]);
constexpr size_t kCategoryCount = sizeof(kCategories) / sizeof(kCategories[0]);
// Also the rank at which WordOf turns from real words to made-up ones.
constexpr size_t kCoreCount = sizeof(kCore) / sizeof(kCore[0]);

// Zipf-Mandelbrot weights over a large pool of words: rank r has weight
// 1 / (r + 5)^1.3.
constexpr size_t kPool = 2000000;

// Cumulative probabilities by rank, so that Gen::Word can turn a uniform number into a rank with a
// binary search. Built once, with two million pow calls, and about 16 MB while the program runs.
const std::vector<double>& Cdf()
{
    static const std::vector<double> s_cdf = [] {
        std::vector<double> c(kPool);
        double sum = 0.0;
        for (size_t r = 0; r < kPool; r++) {
            // r counts from 0 here, hence 6 rather than 5: the first word weighs 6^-1.3, about
            // 0.097, before scaling.
            sum += std::pow((double)r + 6.0, -1.3);
            c[r] = sum;
        }
        // Dividing by the total makes the last entry exactly 1, so a number below 1 falls inside
        // the table.
        for (double& x : c) x /= sum;
        return c;
    }();
    return s_cdf;
}

// The word of a rank: a real word at the head, made-up syllables in the tail.
std::string WordOf(size_t rank)
{
    // A few words stand twice in kCore, such as "close", and so carry the weight of both ranks.
    if (rank < kCoreCount)
        return kCore[rank];
    static const char kCons[] = "bcdfghjklmnprstvwz";
    static const char kVow[] = "aeiouy";
    std::string w;
    size_t x = rank;
    // Each turn takes a consonant (base 18) and a vowel (base 6) from x, lowest digits first, and
    // makes at least two syllables. Rank 1000: 1000 % 18 = 10 gives "n", 55 % 6 = 1 gives "e", the
    // remaining 9 gives "m" and then "a": "nema".
    do {
        w += kCons[x % 18];
        x /= 18;
        w += kVow[x % 6];
        x /= 6;
    } while (x > 0 || w.size() < 4);
    // Ranks divisible by 3 get a closing consonant, so word lengths vary. Rank 1002 is "rema" plus
    // kCons[143 % 18], which is "z": "remaz".
    if (rank % 3 == 0) w += kCons[(rank / 7) % 18];
    return w;
}

// The random source of MakeShaped. Pick and Word advance the same rng, so their call order is part
// of the result.
struct Gen {
    std::mt19937_64 rng;
    std::uniform_real_distribution<double> unit{0.0, 1.0};

    // 0 to n - 1 from exactly one draw; n must not be 0.
    size_t Pick(size_t n) { return (size_t)(rng() % n); }
    std::string Word()
    {
        const std::vector<double>& cdf = Cdf();
        // Finds the first entry above the number, so a rank is hit as often as its share of the
        // total weight. The min below keeps the index in the pool should the distribution return
        // 1.
        const size_t r = (size_t)(std::upper_bound(cdf.begin(), cdf.end(), unit(rng)) - cdf.begin());
        return WordOf(std::min(r, kPool - 1));
    }
    // Changes the first byte only, and only if it is an ASCII letter; an empty word is returned as
    // it is.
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

// One record of a sound (a member of a multichannel set of mono files when
// members > 1), its fields drawn in one order so a seed gives one library.
template <class G>
void PushRecord(G& g, SFXLibrary& lib, const std::string& base, const std::string& folder,
                const std::string& keywords, const std::string& description, size_t members, size_t m)
{
    // G may be Gen or ZipfGen: the template needs only Pick and a public rng. The caller must keep
    // m below members, and members at most 5.
    AudioFileInfo f;
    f.name = members > 1 ? base + "." + kRoles[m] : base;
    f.path = folder + "/" + f.name + ".wav";
    f.keywords = keywords;
    f.description = description;
    // A member of a set is mono without a draw; a single file draws one or two channels. A set's
    // records therefore use one draw fewer each.
    f.channels = members > 1 ? 1 : 1 + (int)g.Pick(2);
    f.sampleRate = g.Pick(4) ? 48000.0f : 96000.0f;
    // 0.2 to 30.19 seconds.
    f.duration = 0.2f + (float)g.Pick(3000) * 0.01f;
    f.bitDepth = 24;
    f.weight = 0.1f + (float)g.Pick(9) * 0.1f;
    // Runs from -45 to -11 dB by position in the list, then starts over.
    f.rmsDb = -45.0f + (float)(lib.files.size() % 35); // audible; draws nothing
    // One second later per record, so times are distinct and rise with the list order. Like rmsDb,
    // it reads the list size before this record is added.
    f.mtime = 1690000000 + (int64_t)lib.files.size();
    f.fileSize = 100000 + (uint64_t)g.Pick(10000000);
    char id[17];
    // The low bit is set so that the id is never all zeros. Sixteen hex digits and the terminator
    // fill the 17 bytes.
    snprintf(id, sizeof(id), "%016llx", (unsigned long long)(g.rng() | 1));
    f.fileId = id;
    // A draw of its own for each record, so members of one set do not share a hash, bar chance.
    f.contentHash = g.rng();
    lib.files.push_back(std::move(f));
}

// Keeps the last two digits: 7 gives "07", 100 gives "00". Take numbers in MakeShaped reach 124
// and so start over after 99.
std::string Two(size_t n)
{
    std::string s = std::to_string(n % 100);
    return s.size() < 2 ? "0" + s : s;
}

} // namespace

static SFXLibrary MakeShaped(size_t count, uint32_t seed, bool frequent)
{
    Gen g;
    // The count is part of the seed, so a smaller library is not the beginning of a larger one
    // with the same seed.
    g.rng.seed(seed * 0x9e3779b97f4a7c15ull + count);
    SFXLibrary lib;
    lib.name = "Generated " + std::to_string(count);
    lib.folder = "/Volumes/SFX";
    lib.files.reserve(count);

    // Stops at exactly count records, even in the middle of a folder or of a multichannel set.
    while (lib.files.size() < count) {
        // A folder: one vendor, one category, one subject, a run of takes.
        const size_t vendor = std::min(g.Pick(kVendorCount), g.Pick(kVendorCount));
        const size_t cat = g.Pick(kCategoryCount);
        std::string subject = g.Word(), subject2 = g.Word();
        // The test of frequent comes first, so plain libraries make no draw here and their data
        // does not depend on this option. The subject drawn above is used up even when "door"
        // replaces it.
        if (frequent && g.Pick(100) < 15)
            subject = "door";
        const std::string folder = lib.folder + "/" + kVendors[vendor] + "/" + kCategories[cat] + "/" +
                                   Gen::Title(subject) + " " + Gen::Title(subject2);
        // Category cut to five characters plus the subject: "AMBIENCE" and "door" give
        // "AMBIEDoor".
        const std::string catId = Gen::Upper(kCategories[cat]).substr(0, 5) + Gen::Title(subject);
        const size_t takes = 5 + g.Pick(120);
        // Chosen once per folder, so all its files follow one naming pattern.
        const int style = (int)g.Pick(3);
        for (size_t t = 0; t < takes && lib.files.size() < count; t++) {
            // The braces evaluate left to right, which fixes the order of the two draws.
            std::string topic[3] = {subject, g.Word(), g.Word()};
            // In 4 % of takes "gust" replaces the second or third topic, never the subject. In the
            // third naming style the last topic is not in the name, so there it may show only in
            // the keywords.
            if (frequent && g.Pick(100) < 4)
                topic[1 + g.Pick(2)] = "gust";
            std::string base;
            // The three styles, for example: "DOORSDoor_Door Slam Metal_OWN_03", "Door slam metal
            // 03" and "OWN_DOOR_SLAM_03".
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
            // Joins by a space and a comma in turn, which mixes phrases into the list: "door,
            // slam, metal heavy, creak wood".
            for (size_t k = 0; k < extra; k++) keywords += (k % 2 ? ", " : " ") + g.Word();
            std::string description = Gen::Title(topic[1]);
            const size_t words = 6 + g.Pick(10);
            for (size_t k = 0; k < words; k++) description += " " + (k % 3 == 0 ? topic[k % 3] : g.Word());
            description += ".";

            // About one record in fifty belongs to a multichannel set of mono files.
            const size_t members = g.Pick(100) < 2 ? 2 + g.Pick(4) : 1;
            // Members of a set share base, keywords and description; PushRecord adds the channel
            // suffix and draws the rest for each.
            for (size_t m = 0; m < members && lib.files.size() < count; m++)
                PushRecord(g, lib, base, folder, keywords, description, members, m);
        }
    }
    // Run on the finished list, after the last record is added.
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

// Runs of whole folders, about the same size each.
static std::vector<SFXLibrary> SplitByFolders(SFXLibrary whole, size_t parts)
{
    // Takes the library by value because its records are moved into the parts. An empty library or
    // parts = 0 gives an empty result.
    std::vector<SFXLibrary> libs;
    // The view points into the record's own path, so it is good only while that record stays in
    // place; it is used for the comparison below and not kept.
    auto folderOf = [](const AudioFileInfo& f) { return std::string_view(f.path).substr(0, f.path.rfind('/')); };
    size_t from = 0;
    // Ends early when long folders have used up the records, so fewer than parts libraries may
    // come back.
    for (size_t k = 0; k < parts && from < whole.files.size(); k++) {
        // The even cut, but not before the end of the previous part, which may have run past it.
        // With 100 records in 4 parts and a first folder of 60, part one ends at 60 instead of 25,
        // and part two, due to end at 50, is empty. The last part takes the rest.
        size_t to = k + 1 == parts ? whole.files.size() : std::max(from, whole.files.size() * (k + 1) / parts);
        // Moves the cut forward to the end of the folder it falls in. The test to > from keeps to
        // - 1 inside this part: it never goes below 0 and never reads a record already moved away.
        while (to < whole.files.size() && to > from && folderOf(whole.files[to]) == folderOf(whole.files[to - 1]))
            to++;
        SFXLibrary lib;
        lib.name = whole.name + " drive " + std::to_string(k + 1);
        lib.folder = whole.folder;
        lib.files.assign(std::make_move_iterator(whole.files.begin() + (ptrdiff_t)from),
                         std::make_move_iterator(whole.files.begin() + (ptrdiff_t)to));
        // Each part is grouped again over its own records, whatever was done on the whole.
        LibraryState::RegroupLibrary(lib);
        libs.push_back(std::move(lib));
        from = to;
    }
    return libs;
}

std::vector<SFXLibrary> MakeFrequentSplit(size_t count, size_t parts, uint32_t seed)
{
    // The same draws as MakeFrequent, hence the same records. The name must be set before the
    // split, which copies it into the name of each part.
    SFXLibrary whole = MakeShaped(count, seed, true);
    whole.name = "Frequent " + std::to_string(count);
    return SplitByFolders(std::move(whole), parts);
}

namespace {

// The head of the Zipf vocabulary, commonest first.
const char* const kZipfHead[] = {
    "impact", "metal", "whoosh", "hit", "wood", "heavy", "close", "door", "light", "slam", "wind", "gust",
    "glass", "water", "fire", "crash", "debris", "short", "long", "soft", "hard", "low", "high", "distant",
    "small", "large", "fast", "slow", "movement", "designed", "ambience", "room", "tone", "creak", "hinge",
    "rain", "car", "engine", "crowd", "footsteps", "gravel", "electric", "hum", "rumble", "boom", "riser",
    "click", "beep", "rattle", "scrape"};
// UCS categories with a category id each, as their files are named.
struct UcsCat {
    // Names the folder; catId begins the file name in the first naming style.
    const char* category;
    const char* catId;
};
// One row is drawn with equal chance, so a category weighs as much as it has rows: DOORS, with
// four, comes up four times as often as BIRDS, with one.
const UcsCat kUcsCats[] = {
    {"AIR", "AIRBrst"}, {"AIR", "AIRHiss"}, {"AMBIENCE", "AMBCity"}, {"AMBIENCE", "AMBForst"},
    {"AMBIENCE", "AMBRoom"}, {"ANIMALS", "ANMLDog"}, {"BIRDS", "BIRDSong"}, {"BELLS", "BELLChrch"},
    {"BOATS", "BOATMotr"}, {"BULLETS", "BULLTby"}, {"CERAMICS", "CERMBrk"}, {"CHAINS", "CHAINMvmt"},
    {"CLOCKS", "CLOCKTick"}, {"CLOTH", "CLOTHMvmt"}, {"COMPUTERS", "COMPKey"}, {"CROWDS", "CRWDCheer"},
    {"DESTRUCTION", "DESTCrsh"}, {"DOORS", "DOORWood"}, {"DOORS", "DOORMetl"}, {"DOORS", "DOORSlid"},
    {"DOORS", "DOORCreak"}, {"DRAWERS", "DRWRWood"}, {"ELECTRICITY", "ELECSprk"}, {"ELECTRICITY", "ELECHum"},
    {"EXPLOSIONS", "EXPLReal"}, {"FIRE", "FIREBurn"}, {"FIRE", "FIREWhsh"}, {"FOLEY", "FOLYProp"},
    {"FOOD", "FOODCook"}, {"FOOTSTEPS", "FEETConc"}, {"FOOTSTEPS", "FEETGrvl"}, {"GLASS", "GLASBrk"},
    {"GLASS", "GLASImpt"}, {"GUNS", "GUNPistl"}, {"GUNS", "GUNRifl"}, {"HUMAN", "HUMNBrth"},
    {"IMPACTS", "IMPTMetl"}, {"IMPACTS", "IMPTWood"}, {"IMPACTS", "IMPTBody"}, {"LASERS", "LASRGun"},
    {"MACHINES", "MACHMisc"}, {"MAGIC", "MAGSpel"}, {"MECHANICAL", "MECHLtch"}, {"METAL", "METLImpt"},
    {"METAL", "METLCrsh"}, {"MOTORS", "MOTRElec"}, {"MOVEMENT", "MOVEWhsh"}, {"PAPER", "PAPRTear"},
    {"RAIN", "RAINHvy"}, {"ROCKS", "ROCKImpt"}, {"ROPE", "ROPECreak"}, {"SCIFI", "SCIWeap"},
    {"SWOOSHES", "SWSHSwsh"}, {"TOOLS", "TOOLHand"}, {"TRAINS", "TRNPass"}, {"UI", "UIClick"},
    {"VEHICLES", "VEHCar"}, {"VEHICLES", "VEHTruck"}, {"VOICES", "VOXMale"}, {"WATER", "WATRSplsh"},
    {"WATER", "WATRFlow"}, {"WEAPONS", "WEAPSwrd"}, {"WIND", "WINDGust"}, {"WIND", "WINDTurb"},
    {"WIND", "WINDDsgn"}, {"WOOD", "WOODCreak"}, {"WOOD", "WOODImpt"}, {"WHOOSH", "WHSHFast"}};
// Indexed by vendor like kVendors, and used in file names by MakeZipfSplit in place of
// kVendorShort.
const char* const kCreators[] = {"BOOM", "SI", "HE", "PSE", "SM", "TST", "RSX", "BZ", "ESM", "SOP",
                                 "REA", "CRFX", "SB", "RAM", "SS", "FR", "OWN", "ARC", "RKT", "GM"};

// A draw in [0, 1) from the top 53 bits: the same with every standard
// library, which the library's own distributions are not.
double Unit53(std::mt19937_64& rng) { return (double)(rng() >> 11) * 0x1.0p-53; }

// Both vectors are indexed by rank from 0 and must have the same length.
struct ZipfVocab {
    std::vector<std::string> words; // by rank
    std::vector<double> cdf;
};

const ZipfVocab& Vocab(size_t size)
{
    // One table is kept, for the last size asked for. Another size refills the same object, so a
    // reference returned earlier then sees the new words: finish with one generator before asking
    // for another size. The size must not be below the number of head words, which would leave cdf
    // shorter than words.
    static ZipfVocab s_vocab;
    if (s_vocab.words.size() == size)
        return s_vocab;
    s_vocab = ZipfVocab();
    std::unordered_set<std::string> taken;
    for (const char* w : kZipfHead) {
        s_vocab.words.push_back(w);
        taken.insert(w);
    }
    // The tail: syllables counted in base 108, two at least, every third word
    // closed by a consonant; distinct by construction.
    static const char kCons[] = "bcdfghjklmnprstvwz";
    static const char kVow[] = "aeiouy";
    // Runs until there are enough words, not for a fixed number of turns, so a skipped word does
    // not shorten the table. The first two are "babab" and "caba": small numbers are padded with
    // "ba" to two syllables.
    for (size_t i = 0; s_vocab.words.size() < size; i++) {
        std::string w;
        size_t x = i;
        do {
            w += kCons[x % 18];
            x /= 18;
            w += kVow[x % 6];
            x /= 6;
        } while (x > 0 || w.size() < 4);
        if (i % 3 == 0) w += kCons[(i / 7) % 18];
        // Guards against a made-up word that is already in the head. insert copies w, so it can
        // still be moved afterwards.
        if (taken.insert(w).second)
            s_vocab.words.push_back(std::move(w));
    }
    s_vocab.cdf.resize(size);
    double sum = 0.0;
    for (size_t r = 0; r < size; r++) {
        // Weight 1 for the first word and 2^-1.05, about 0.48, for the second.
        sum += std::pow((double)(r + 1), -1.05);
        s_vocab.cdf[r] = sum;
    }
    for (double& c : s_vocab.cdf) c /= sum;
    return s_vocab;
}

// The counterpart of Gen for MakeZipfSplit, with the same Pick but words from a Vocab table and
// numbers from Unit53.
struct ZipfGen {
    std::mt19937_64 rng;
    const ZipfVocab& vocab;

    size_t Pick(size_t n) { return (size_t)(rng() % n); }
    // The reference points into the shared table and holds until Vocab is called with another
    // size.
    const std::string& Word()
    {
        const double u = Unit53(rng);
        const size_t r = (size_t)(std::upper_bound(vocab.cdf.begin(), vocab.cdf.end(), u) - vocab.cdf.begin());
        return vocab.words[std::min(r, vocab.words.size() - 1)];
    }
};

} // namespace

std::vector<SFXLibrary> MakeZipfSplit(size_t count, size_t parts, uint32_t seed, size_t vocabulary)
{
    // The floor of 64 keeps the vocabulary larger than its fixed head, as Vocab needs.
    ZipfGen g{std::mt19937_64(seed * 0x9e3779b97f4a7c15ull + count), Vocab(std::max<size_t>(vocabulary, 64))};
    SFXLibrary whole;
    whole.name = "Zipf " + std::to_string(count);
    whole.folder = "/Volumes/SFX";
    whole.files.reserve(count);
    std::vector<std::string> fx;
    while (whole.files.size() < count) {
        // A folder: one vendor's collection, one category, one subject, a run of takes.
        const size_t vendor = std::min(g.Pick(kVendorCount), g.Pick(kVendorCount));
        const std::string source = Gen::Title(g.Word());
        const UcsCat& cat = kUcsCats[g.Pick(std::size(kUcsCats))];
        const char* category = cat.category;
        const std::string catId = cat.catId;
        const std::string subject = g.Word();
        const std::string folder = whole.folder + "/" + kVendors[vendor] + "/" + source + "/" + category + "/" +
                                   Gen::Title(subject);
        const std::string creator = kCreators[vendor];
        // The second number is drawn only if the first misses, so the shares are 60 %, 24 % (60 of
        // the remaining 40) and 16 %.
        const size_t style = g.Pick(100) < 60 ? 0 : g.Pick(100) < 60 ? 1 : 2;
        const bool commas = g.Pick(3) != 0;
        // 3 to 62 takes, so the two-digit take number does not repeat within a folder.
        const size_t takes = 3 + g.Pick(60);
        for (size_t t = 0; t < takes && whole.files.size() < count; t++) {
            // Starts the take's word list again with the subject alone; the loop below fills it to
            // two to five words in all.
            fx.assign(1, subject);
            const size_t words = 2 + g.Pick(4);
            while (fx.size() < words) fx.push_back(g.Word());
            std::string base;
            // For example "DOORWood_Door Slam Heavy 03_OWN_Metal". Each word brings its own
            // trailing space, which also separates the take number.
            if (style == 0) {
                base = catId + "_";
                for (size_t k = 0; k < fx.size(); k++) base += Gen::Title(fx[k]) + " ";
                base += Two(t + 1) + "_" + creator + "_" + source;
            } else if (style == 1) {
                base = Gen::Title(fx[0]);
                for (size_t k = 1; k < fx.size(); k++) base += " " + fx[k];
                base += " " + Two(t + 1);
            } else {
                base = creator;
                for (const std::string& w : fx) base += "_" + Gen::Upper(w);
                base += "_" + Two(t + 1);
            }
            std::string keywords = subject;
            const size_t keys = 2 + g.Pick(7);
            // Counts from 1 because the subject is already there: two to eight keywords in all.
            // They are fresh draws, not the words of the name.
            for (size_t k = 1; k < keys; k++) keywords += (commas ? ", " : " ") + g.Word();
            std::string description;
            // Half of the takes leave the description empty and skip its draws.
            if (g.Pick(2)) {
                // The second word of the name; the modulo keeps the index valid for a list of one.
                description = Gen::Title(fx[1 % fx.size()]);
                const size_t more = 2 + g.Pick(8);
                for (size_t k = 0; k < more; k++) description += " " + g.Word();
                description += ".";
            }
            const size_t members = g.Pick(100) < 2 ? 2 + g.Pick(4) : 1;
            for (size_t m = 0; m < members && whole.files.size() < count; m++)
                PushRecord(g, whole, base, folder, keywords, description, members, m);
        }
    }
    // No grouping of the whole is needed first, since SplitByFolders groups each part.
    return SplitByFolders(std::move(whole), parts);
}

size_t DistinctWords(const SFXLibrary& lib)
{
    std::unordered_set<std::string> words;
    // Kept outside the loops to reuse its memory; it is empty at the start of each field because
    // the step past the end clears it.
    std::string w;
    for (const AudioFileInfo& f : lib.files) {
        for (const std::string* t : {&f.name, &f.path, &f.keywords, &f.description}) {
            // Goes one step past the end on purpose. That step supplies a 0, which must not count
            // as a word byte, so a word at the very end is stored and cannot run into the next
            // field.
            for (size_t i = 0; i <= t->size(); i++) {
                const unsigned char c = i < t->size() ? (unsigned char)(*t)[i] : 0;
                if (Text::IsSearchWordByte(c)) {
                    // Lower-casing while collecting makes "Door" and "door" one word.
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
