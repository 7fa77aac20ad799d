/*
 * Makes file records and libraries in memory, with no audio behind them, for tests that need
 * something to search or cast from. Record gives the common base; Builder collects records by
 * hand, by seeded generation or as multi-mono sets, and Build registers the sets and hands the
 * library over. UcsLibrary is a fixed list run through the same Builder. SetWeight shapes the band
 * levels and derives the weight from them, so the two agree.
 */
#include "tests/support/SyntheticLibrary.h"

#include "library/AnalyzeAudioFile.h"
#include "library/MultiMono.h"
#include "library/MultiMonoAssembly.h"

#include <cmath>
#include <cstdio>

namespace SyntheticLibrary {

const char* const kCategories[16] = {"Door", "Glass", "Metal", "Wind", "Rain", "Footstep", "Impact", "Whoosh",
                                     "Crowd", "Engine", "Water", "Fire", "Creak", "Gun", "Bird", "Thunder"};
const char* const kModifiers[16] = {"Heavy", "Light", "Slam", "Close", "Distant", "Wood", "Gravel", "Big",
                                    "Small", "Long", "Short", "Rattle", "Soft", "Hard", "Interior", "Exterior"};

// idNumber 0 leaves fileId unset; any other value becomes 16 hex digits, so 255 ends in ff after
// fourteen zeros.
AudioFileInfo Record(const std::string& folder, const std::string& name, uint64_t idNumber)
{
    AudioFileInfo f;
    f.name = name;
    f.path = folder + "/" + name + ".wav";
    f.channels = 1;
    f.sampleRate = 48000.0f;
    f.bitDepth = 24;
    f.duration = 1.0f;
    f.rmsDb = -20.0f; // audible: a record left at -100 dBFS is digital silence, never cast
    if (idNumber != 0) {
        // 16 digits and the terminating zero.
        char id[17];
        std::snprintf(id, sizeof(id), "%016llx", (unsigned long long)idNumber);
        f.fileId = id;
    }
    return f;
}

void SetWeight(AudioFileInfo& f, float w)
{
    // Levels peaked around the wanted position: the weighted mean of the band
    // centres lands close to 0.8 w + 0.1.
    const float p = 0.8f * std::fmin(std::fmax(w, 0.0f), 1.0f) + 0.1f;
    static const float kCentres[5] = {0.1f, 0.3f, 0.5f, 0.7f, 0.9f};
    float peak = 0.0f, sum = 0.0f, mean = 0.0f;
    for (int j = 0; j < 5; j++) {
        const float d = kCentres[j] - p;
        f.bandEnergy[j] = std::exp(-30.0f * d * d);
        peak = std::fmax(peak, f.bandEnergy[j]);
    }
    // Scales the strongest band to 1. The peak cannot be zero: p lies between 0.1 and 0.9, never
    // more than about 0.1 from a centre.
    for (int j = 0; j < 5; j++) {
        f.bandEnergy[j] /= peak;
        sum += f.bandEnergy[j];
        mean += kCentres[j] * f.bandEnergy[j];
    }
    // The stored weight is the mean of the levels, not w itself. For w = 0.5 the levels are
    // symmetric about 0.5 and it comes out at 0.5; towards the ends it is pulled inwards, to about
    // 0.15 for w = 0.
    f.weight = mean / sum;
}

Builder::Builder(const std::string& name, const std::string& folder)
{
    lib.name = name;
    lib.folder = folder.empty() ? "/synthetic/" + name : folder;
}

// The reference points into lib.files and holds only until the next file is added, which may move
// the vector.
AudioFileInfo& Builder::Add(const std::string& name, const std::string& keywords, const std::string& description)
{
    lib.files.push_back(Record(lib.folder, name, 0));
    AudioFileInfo& f = lib.files.back();
    f.keywords = keywords;
    f.description = description;
    return f;
}

// xorshift32: reproducible values without the standard library's engines.
static uint32_t Next(uint32_t& s)
{
    // A state of zero would stay zero forever, so callers must start from a nonzero one.
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// Keeps the top 24 bits, which a float holds exactly, so the result is at least 0 and always below
// 1.
static float Unit(uint32_t& s) { return (float)(Next(s) >> 8) / 16777216.0f; }

// The same seed and count on the same builder give the same records. Every field draws from one
// sequence, so adding, removing or moving a draw changes all values after it.
Builder& Builder::Generate(size_t count, uint32_t seed)
{
    uint32_t s = seed ? seed : 1;
    const size_t first = lib.files.size();
    lib.files.reserve(first + count);
    for (size_t i = 0; i < count; i++) {
        // Counts on from the files already there, so a second call does not repeat the number in
        // the name or the id.
        const size_t n = first + i;
        const char* cat = kCategories[Next(s) % 16];
        const char* m1 = kModifiers[Next(s) % 16];
        const char* m2 = kModifiers[Next(s) % 16];
        char name[96];
        std::snprintf(name, sizeof(name), "%s_%s %s_%06zu", cat, m1, m2, n);
        // One is added because id 0 would mean no id.
        AudioFileInfo f = Record(lib.folder + "/" + cat, name, (uint64_t)n + 1);
        f.keywords = std::string(cat) + " " + m1 + " " + m2;
        f.description = std::string(m1) + " " + cat;
        // The product of two draws leans towards short files: between 0.2 and 12.2 s, with an
        // average near 3.2 s.
        f.duration = 0.2f + 12.0f * Unit(s) * Unit(s);
        SetWeight(f, Unit(s));
        f.centroid = Unit(s);
        f.highRatio = Unit(s);
        f.crestDb = 3.0f + 27.0f * Unit(s);
        f.dynamicsDb = f.crestDb;
        f.zeroCross = Unit(s) * 0.6f;
        f.flatness = Unit(s);
        f.harmonicity = Unit(s);
        f.pitchConfidence = Unit(s);
        f.timeCentroid = 0.1f + 0.8f * Unit(s);
        f.flux = 0.5f * Unit(s);
        // About one file in four gets an attack time of exactly 0, the others at least 2 ms.
        f.attackTime = (Next(s) % 4 == 0) ? 0.0f : 0.002f + 0.2f * Unit(s);
        f.rmsDb = -40.0f + 30.0f * Unit(s);
        lib.files.push_back(std::move(f));
    }
    return *this;
}

AudioFileInfo& AddUcsNamed(Builder& b, const std::string& name, float weight, float duration)
{
    AudioFileInfo& f = b.Add(name);
    AddUcsFromName(f);
    // Undoes the 0.8 w + 0.1 mapping in SetWeight, so the levels peak at the weight asked for:
    // 0.18 becomes 0.1 and maps back to 0.18. Requests outside 0.1 to 0.9 are clamped there.
    SetWeight(f, (weight - 0.1f) / 0.8f);
    f.duration = duration;
    f.crestDb = 12.0f;
    return f;
}

SFXLibrary UcsLibrary()
{
    struct File {
        const char* name;
        float weight, duration;
    };
    // Weights are the wanted peak positions, so the stored ones differ slightly. The last three
    // names have no underscore prefix, unlike the rest.
    static const File kFiles[] = {
        {"DOORWood_Wood Door Slam Heavy", 0.18f, 2.0f},
        {"DOORMetl_Metal Door Slam Prison", 0.22f, 2.5f},
        {"DOORWood_Front Door Slam Hard", 0.25f, 1.8f},
        {"DOORWood_Wood Door Slam Light", 0.27f, 1.5f},
        {"DOORWood_Wood Door Open Creak", 0.35f, 3.0f},
        {"DOORWood_Door Close Latch", 0.30f, 1.2f},
        {"DOORMetl_Metal Door Knock", 0.40f, 1.5f},
        {"METLImpt_Metal Clang Small Tool Drop", 0.46f, 1.5f},
        {"METLImpt_Metal Clang Pipe Hit", 0.50f, 2.0f},
        {"METLImpt_Metal Impact Heavy Plate", 0.56f, 2.5f},
        {"METLImpt_Metal Impact Bar Drop", 0.52f, 1.8f},
        {"METLImpt_Metal Clang Bucket", 0.48f, 1.6f},
        {"METLImpt_Metal Bang Sheet", 0.58f, 2.2f},
        {"GLASBrk_Glass Break Bottle", 0.70f, 2.0f},
        {"GLASBrk_Glass Break Window Large", 0.65f, 3.0f},
        {"GLASBrk_Window Shatter Small", 0.75f, 1.5f},
        {"GLASBrk_Glass Break Pane", 0.80f, 2.5f},
        {"GLASImpt_Glass Impact Knock", 0.72f, 1.2f},
        {"GLASImpt_Glass Clink Cup", 0.82f, 1.0f},
        {"WINDGust_Wind Gust Strong", 0.30f, 8.0f},
        {"WINDGust_Wind Gust Soft", 0.40f, 8.0f},
        {"WINDInt_Interior Wind Moan", 0.35f, 9.0f},
        {"WIND_Wind Steady Field", 0.45f, 10.0f},
        {"WINDTonl_Wind Whistle Howl", 0.60f, 7.0f},
        {"AIRBlow_Air Blast Hose", 0.55f, 2.0f},
        {"FEETHmn_Footsteps Gravel Walk", 0.45f, 4.0f},
        {"FEETHmn_Footsteps Wood Run", 0.50f, 3.5f},
        {"FEETHmn_Footsteps Concrete Heels", 0.60f, 4.0f},
        {"ROCKImpt_Rock Impact Thud", 0.30f, 1.5f},
        {"WOODImpt_Wood Impact Knock", 0.36f, 1.4f},
        {"MECHLtch_Latch Click Lock", 0.62f, 1.0f},
        {"PLASImpt_Plastic Impact Crate", 0.54f, 1.3f},
        {"Rain Light Roof", 0.60f, 10.0f},
        {"Crowd Murmur Hall", 0.50f, 10.0f},
        {"Fire Crackle Small", 0.55f, 8.0f},
    };
    Builder b("UCS Library");
    for (const File& f : kFiles)
        AddUcsNamed(b, f.name, f.weight, f.duration);
    return b.Build();
}

// Adds one mono file per channel, all sharing a group key made from the folder and the base name
// without the role. AddSet("Amb", 2) gives Amb.L with role 0 and Amb.R with role 1. More than
// eight members are cut to eight.
Builder& Builder::AddSet(const std::string& base, int members)
{
    static const char* const kRoleNames[8] = {"L", "R", "C", "LFE", "Ls", "Rs", "Lrs", "Rrs"};
    const uint64_t group = MultiMono::GroupKey(lib.folder + "/" + base);
    for (int r = 0; r < members && r < 8; r++) {
        AudioFileInfo& f = Add(base + "." + kRoleNames[r]);
        f.mmGroup = group;
        f.mmRole = r;
    }
    return *this;
}

Builder& Builder::Bus(int32_t bus)
{
    lib.bus = bus;
    return *this;
}

Builder& Builder::Include(bool include)
{
    lib.include = include;
    return *this;
}

Builder& Builder::PreviousName(const std::string& name)
{
    lib.previousNames.push_back(name);
    return *this;
}

// Moves the library out, so the builder is spent afterwards. Sets are registered here, once the
// file list is complete.
SFXLibrary Builder::Build()
{
    MultiMonoAssembly::RegisterSets(lib.files);
    return std::move(lib);
}

} // namespace SyntheticLibrary
