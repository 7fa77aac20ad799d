// The search through its word index against a plain scan of the records by
// the search rules, over generated libraries with edits of every kind between
// searches: the hits, their order, scores and sets, and the total must agree.
#include "casting/Find.h"
#include "casting/FindIndex.h"
#include "library/LibraryState.h"
#include "library/MultiMono.h"
#include "model/Engine.h"
#include "model/UIState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <unordered_map>

namespace {

// [SECTION] the plain scan

std::string LowerAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return s;
}

bool Has(const std::string& text, const std::string& lowerWord)
{
    return LowerAscii(text).find(lowerWord) != std::string::npos;
}

struct RefHit {
    std::string name, path;
    float score = 0.0f;
    int32_t channels = 0;
    bool operator==(const RefHit& o) const
    {
        return name == o.name && path == o.path && score == o.score && channels == o.channels;
    }
};

std::ostream& operator<<(std::ostream& os, const RefHit& h)
{
    return os << "{" << h.name << " | " << h.path << " | " << h.score << " | " << h.channels << "}";
}

// Every rule of the search, written out plainly over every record.
std::vector<RefHit> PlainScan(const std::string& rawQuery, int32_t& total)
{
    total = 0;
    std::string query(rawQuery.substr(0, kFindQueryBytes - 1));
    query = LowerAscii(query);
    std::vector<std::string> inc, exc;
    size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < query.size()) {
        while (i < query.size() && blank(query[i])) i++;
        size_t b = i;
        while (i < query.size() && !blank(query[i])) i++;
        if (i == b) continue;
        std::string w = query.substr(b, i - b);
        if (w.size() >= 2 && w[0] == '+') inc.push_back(w.substr(1));
        else if (w.size() >= 2 && w[0] == '-') exc.push_back(w.substr(1));
        else inc.push_back(w);
    }
    if (inc.empty() && exc.empty())
        return {};
    struct C {
        const AudioFileInfo* f;
        size_t lib;
        float score;
    };
    std::vector<C> cands;
    for (size_t li = 0; li < sfxLib.libraries.size(); li++) {
        const SFXLibrary& lib = sfxLib.libraries[li];
        if (!lib.include) continue;
        std::unordered_map<uint64_t, size_t> sets;
        for (const AudioFileInfo& f : lib.files) {
            auto any = [&](const std::string& w) {
                return Has(f.name, w) || Has(f.path, w) || Has(f.keywords, w) || Has(f.description, w);
            };
            bool skip = false;
            for (const std::string& w : exc) skip = skip || any(w);
            if (skip) continue;
            float score = 0.0f;
            for (const std::string& w : inc) {
                if (Has(f.name, w)) score += 100.0f;
                else if (Has(f.path, w)) score += 60.0f;
                else if (Has(f.keywords, w) || Has(f.description, w)) score += 30.0f;
                else skip = true;
            }
            if (skip) continue;
            if (!inc.empty() && LowerAscii(f.name).rfind(inc[0], 0) == 0) {
                score += 50.0f;
                if (f.name.size() == inc[0].size() || f.name[inc[0].size()] == '.') score += 80.0f;
            }
            score -= 0.02f * (float)f.name.size();
            if (f.mmGroup != 0) {
                auto [it, fresh] = sets.try_emplace(f.mmGroup, cands.size());
                if (!fresh) {
                    cands[it->second].score = std::max(cands[it->second].score, score);
                    continue;
                }
            }
            cands.push_back({&f, li, score});
            total++;
        }
    }
    std::sort(cands.begin(), cands.end(), [](const C& a, const C& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.f->name < b.f->name;
    });
    if (cands.size() > (size_t)kFindMaxHits) cands.resize(kFindMaxHits);
    std::vector<RefHit> hits;
    for (const C& c : cands) {
        RefHit h{c.f->name, c.f->path, c.score, c.f->channels};
        if (c.f->mmGroup != 0) {
            std::vector<MultiMonoAssembly::Member> members;
            for (const AudioFileInfo& o : sfxLib.libraries[c.lib].files)
                if (o.mmGroup == c.f->mmGroup) members.push_back({o.path, o.fileId, o.mmRole});
            if (members.size() >= 2) {
                MultiMonoAssembly::SortByRole(members);
                std::string base;
                if (MultiMono::ParseRole(h.name, base) >= 0) h.name = base;
                h.path = members[0].path;
                h.channels = (int32_t)members.size();
            }
        }
        hits.push_back(h);
    }
    return hits;
}

// [SECTION] generated libraries

const char* const kWords[] = {
    "door", "Door", "DOOR", "doors", "slam", "Slam", "metal", "Metallic", "wood", "wooden", "Woodpecker", "glass",
    "break", "impact", "hit", "whoosh", "swoosh", "rain", "Rain", "thunder", "wind", "gust", "car", "engine",
    "idle", "rev", "crowd", "walla", "foley", "steps", "gravel", "concrete", "creak", "hinge", "latch", "knock",
    "Café", "Über", "naïve", "Straße", "ambience", "room", "tone", "interior", "exterior", "close", "distant",
    "heavy", "light", "small", "big", "r_s", "x-y", "a.b", "ui", "UI", "beep", "click", "s", "d", "do", "sl",
    "01", "02", "10", "take", "alt", "v2", "48k", "24bit", "mono", "stereo", "Bell", "chime", "water", "drip",
    "splash", "fire", "crackle", "gun", "shot", "reload", "bird", "chirp", "dog", "bark", "horse", "hooves"};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
const char* const kJoins[] = {" ", "_", "-", ".", " ", "_"};
const char* const kRoles[] = {"L", "R", "C", "Ls", "Rs"};

struct Gen {
    std::mt19937 rng{20261216};
    int serial = 0;

    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
    // Zipf-like: the first words far more often than the last.
    const char* Word()
    {
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        return kWords[std::min(kWordCount - 1, (size_t)(u * u * u * (double)kWordCount))];
    }
    std::string Words(size_t count, const char* join)
    {
        std::string s;
        for (size_t i = 0; i < count; i++) {
            if (i) s += join;
            s += Word();
        }
        return s;
    }
    AudioFileInfo Record(const std::string& folder)
    {
        AudioFileInfo f;
        const int kind = (int)Pick(20);
        if (kind == 0) f.name = Word(); // a bare word: exact-name bonuses
        else if (kind == 1) f.name = std::string(Word()) + ".old";
        else f.name = Words(1 + Pick(4), kJoins[Pick(6)]) + " " + std::to_string(serial);
        serial++;
        f.path = folder + "/" + f.name + ".wav";
        f.keywords = Words(Pick(6), Pick(2) ? " " : ", ");
        f.description = Words(Pick(10), " ");
        f.channels = 1 + (int)Pick(2);
        f.sampleRate = 48000.0f;
        f.duration = 1.0f;
        return f;
    }
    std::string Folder()
    {
        static const char* const kFolders[] = {"/Lib/Doors/Wood", "/Lib/Doors/Metal", "/Lib/Rain", "/Lib/UI Sounds",
                                               "/Lib/Café Sounds", "/Lib/x_y"};
        return kFolders[Pick(6)];
    }
    void AddSet(std::vector<AudioFileInfo>& files)
    {
        const std::string folder = Folder();
        const std::string base = Words(1 + Pick(2), " ") + " set" + std::to_string(serial++);
        const size_t roles = 2 + Pick(3);
        for (size_t r = 0; r < roles; r++) {
            AudioFileInfo f;
            f.name = base + "." + kRoles[r];
            f.path = folder + "/" + f.name + ".wav";
            f.keywords = Words(Pick(3), " ");
            f.channels = 1;
            f.sampleRate = 48000.0f;
            f.duration = 1.0f;
            files.push_back(f);
        }
    }
    std::vector<AudioFileInfo> Files(size_t count)
    {
        std::vector<AudioFileInfo> files;
        while (files.size() < count) {
            if (Pick(40) == 0) AddSet(files);
            else files.push_back(Record(Folder()));
        }
        return files;
    }
    // The same number of bytes, other letters: the edit an address-and-length
    // check cannot see.
    void SameLength(std::string& s)
    {
        for (char& c : s)
            if (c >= 'a' && c <= 'z' && Pick(3) == 0) c = (char)('a' + Pick(26));
    }
};

std::vector<std::string> Queries(Gen& g)
{
    std::vector<std::string> q = {
        "d", "o", "s", "a", "e", "D", "do", "oo", "sl", "door", "Door", "  DOOR  ", "door slam", "door slam metal",
        "door s", "door sl", "+door", "door -wood", "-door", "-door -rain", "-", "+", "- door", "+ -", "--", "++x",
        "-+door", "+-door", "door.", "door.old", ".wav", "wav", "r_s", "a.b", "x-y", "x_y", "/", "_", ".", "s/d",
        "doors/wood", "lib/doors", "café", "CAFÉ", "é", "ü", "straße", "naïve", "über", "ß", "01", "1", "set",
        "ui", "ui -beep", "-ui", "woodpecker", "wood -woodpecker", "metal -metallic", "zzzz", "qx", "dooor",
        "door door", "o o o", "l r", ".l", "set .r", "a e i o", "a -e", "take 1", "\td", "d\t-o", "-s -d -o",
        "door slam metal wood glass", "slam +", "- -", "close distant", "ambience room tone"};
    // The query field keeps 191 bytes: words cut there, and words past it.
    std::string longQuery;
    while (longQuery.size() < 250) longQuery += "door slam ";
    q.push_back(longQuery);
    q.push_back(std::string(189, ' ') + "door");
    q.push_back(std::string(188, ' ') + "-door");
    for (int i = 0; i < 120; i++) {
        std::string s;
        const size_t words = 1 + g.Pick(3);
        for (size_t w = 0; w < words; w++) {
            if (w) s += " ";
            const size_t sign = g.Pick(6);
            if (sign == 0) s += "-";
            else if (sign == 1) s += "+";
            std::string word = g.Word();
            if (g.Pick(3) == 0 && word.size() > 2) word = word.substr(g.Pick(word.size() - 1), 1 + g.Pick(2));
            s += word;
        }
        q.push_back(s);
    }
    return q;
}

void ExpectSameAsScan(const std::string& query)
{
    std::snprintf(g_findQuery, sizeof(g_findQuery), "%s", query.c_str());
    FindRunSearch();
    int32_t total = 0;
    const std::vector<RefHit> want = PlainScan(query, total);
    ASSERT_EQ(g_findTotal, total) << "[" << query << "]";
    std::vector<RefHit> got;
    for (const FindHit& h : g_findHits) got.push_back({h.name, h.path, h.textScore, h.channels});
    ASSERT_EQ(got.size(), want.size()) << "[" << query << "]";
    // Files of equal score and name may come in any order; at the cut of 200,
    // any of them may be the ones kept.
    for (size_t i = 0; i < got.size();) {
        size_t e = i;
        while (e < got.size() && want[e].name == want[i].name && want[e].score == want[i].score) e++;
        for (size_t k = i; k < e; k++) {
            ASSERT_EQ(got[k].name, want[k].name) << "[" << query << "] at " << k;
            ASSERT_EQ(got[k].score, want[k].score) << "[" << query << "] at " << k << " " << want[k];
        }
        if (e < got.size() || got.size() < (size_t)kFindMaxHits) {
            std::vector<std::string> a, b;
            for (size_t k = i; k < e; k++) {
                a.push_back(got[k].path + "#" + std::to_string(got[k].channels));
                b.push_back(want[k].path + "#" + std::to_string(want[k].channels));
            }
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            ASSERT_EQ(a, b) << "[" << query << "] at " << i;
        }
        i = e;
    }
}

struct FindIndexTest : ::testing::Test {
    void SetUp() override
    {
        sfxLib.libraries.clear();
        eng.events.clear();
        ui.selectionAnchor = -1;
    }
    void TearDown() override
    {
        FindIndex::g_limits = {};
        sfxLib.libraries.clear();
        FindIndex::Prepare();
    }
};

void AddLibrary(const std::string& name, std::vector<AudioFileInfo> files)
{
    SFXLibrary lib;
    lib.name = name;
    lib.files = std::move(files);
    LibraryState::RegroupLibrary(lib);
    sfxLib.libraries.push_back(std::move(lib));
}

} // namespace

TEST_F(FindIndexTest, EqualsAPlainScanWithEditsBetweenSearches)
{
    Gen g;
    AddLibrary("Big", g.Files(9000));
    AddLibrary("Small", g.Files(700));
    const std::vector<std::string> queries = Queries(g);

    // Before any index exists every record is read directly.
    for (size_t i = 0; i < queries.size(); i += 7)
        ExpectSameAsScan(queries[i]);
    FindIndex::WaitForBuilds();
    // Every method of ranking: as in the program, by tiers, by key.
    // Copies of the texts taken in slices (by bytes, or by time: a slice of no
    // time copies 64 records), with edits landing between slices.
    const FindIndex::Limits methods[] = {{}, {0, 0, 65536}, {0, 0, 1 << 30, 0.0}, {0, 100000, 20000}};
    for (const FindIndex::Limits& limits : methods) {
        FindIndex::g_limits = limits;
        for (const std::string& q : queries)
            ExpectSameAsScan(q);
    }

    for (int round = 0; round < 60; round++) {
        SFXLibrary& lib = sfxLib.libraries[g.Pick(sfxLib.libraries.size())];
        switch (g.Pick(9)) {
        case 0: // same-length rewrites in place
        case 1: {
            for (int k = 0; k < 20; k++) {
                const size_t r = g.Pick(lib.files.size());
                AudioFileInfo& f = lib.files[r];
                std::string* fields[] = {&f.name, &f.path, &f.keywords, &f.description};
                g.SameLength(*fields[g.Pick(4)]);
                lib.RecordChanged(r);
            }
            break;
        }
        case 2: { // texts of other lengths
            const size_t r = g.Pick(lib.files.size());
            lib.files[r].keywords = g.Words(1 + g.Pick(5), " ");
            lib.files[r].description += " Door";
            lib.RecordChanged(r);
            break;
        }
        case 3: { // many records at once, past the change list's cap
            for (size_t r = 0; r < lib.files.size(); r += 2) {
                g.SameLength(lib.files[r].path);
                lib.RecordChanged(r);
            }
            break;
        }
        case 4: // records added and removed
            lib.files.push_back(g.Record(g.Folder()));
            lib.files.erase(lib.files.begin() + (ptrdiff_t)g.Pick(lib.files.size()));
            LibraryState::RegroupLibrary(lib);
            break;
        case 5: // a new set, and a set broken by a rename of one member
            g.AddSet(lib.files);
            for (AudioFileInfo& f : lib.files)
                if (f.mmGroup != 0 && g.Pick(50) == 0) {
                    f.name += "x";
                    f.path = f.path.substr(0, f.path.size() - 4) + "x.wav";
                }
            LibraryState::RegroupLibrary(lib);
            break;
        case 6: // libraries taken out of the search and moved
            lib.include = !lib.include;
            if (g.Pick(2)) std::swap(sfxLib.libraries.front(), sfxLib.libraries.back());
            break;
        case 7: // ids landed by the fingerprint pass
        {
            const size_t r = g.Pick(lib.files.size());
            lib.files[r].fileId = "00000000000000" + std::to_string(10 + g.Pick(80));
            lib.RecordChanged(r);
            break;
        }
        default: // the whole list replaced, as a merged scan does
            lib.files = g.Files(lib.files.size());
            LibraryState::RegroupLibrary(lib);
            break;
        }
        if (g.Pick(3) == 0)
            FindIndex::WaitForBuilds();
        FindIndex::g_limits = methods[g.Pick(4)];
        for (int k = 0; k < 6; k++)
            ExpectSameAsScan(queries[g.Pick(queries.size())]);
    }
    for (SFXLibrary& lib : sfxLib.libraries)
        lib.include = true;
    FindIndex::WaitForBuilds();
    for (const FindIndex::Limits& limits : methods) {
        FindIndex::g_limits = limits;
        for (const std::string& q : queries)
            ExpectSameAsScan(q);
    }
    FindIndex::g_limits = {};
}

// The copy of the texts is taken over several frames; a record changed after
// its part was copied is still found by its new text once the index is built.
TEST_F(FindIndexTest, EditDuringTheCopyIsSeen)
{
    Gen g;
    AddLibrary("Big", g.Files(3000));
    FindIndex::WaitForBuilds();
    SFXLibrary& lib = sfxLib.libraries[0];
    lib.FilesChanged(); // as after a merge: a new copy and build begin
    FindIndex::g_limits.copyBytes = 16384;
    FindIndex::Prepare();
    FindIndex::Prepare();
    ASSERT_TRUE(FindIndex::Copying());
    lib.files[0].keywords = "zebra";
    lib.files[1].name.replace(0, 1, "q"); // same length
    lib.RecordChanged(0);
    lib.RecordChanged(1);
    FindIndex::WaitForBuilds();
    EXPECT_FALSE(FindIndex::Copying());
    ExpectSameAsScan("zebra");
    EXPECT_EQ(g_findTotal, 1);
    ExpectSameAsScan(lib.files[1].name.substr(0, 3));
}

namespace {

// Libraries shaped like real collections: folders of takes named as vendors
// name them ("DOORSDoor_Door Slam Gust_BOOM_01", "Door slam gust 01",
// "SM_GUST_DOOR_01"), under vendor and category folders, with keywords and a
// description. One subject word heads about 15 % of the folders, the others
// follow a Zipf-like law over common words and a tail of made-up ones, and
// about one record in fifty is a member of a set of mono files. Many names
// share a length, so ties of score are broken by name all the time.
struct VendorGen {
    std::mt19937 rng{64};

    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
    std::string Word()
    {
        static const char* const kHead[] = {"door", "slam", "metal", "wood", "gust", "wind", "impact", "close",
                                            "heavy", "creak", "hinge", "glass", "rain", "car", "engine", "r",
                                            "s", "bang", "latch", "knock"};
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        const size_t rank = (size_t)(u * u * u * 400.0);
        if (rank < 20)
            return kHead[rank];
        static const char kCons[] = "bcdfgklmnprstvz";
        static const char kVow[] = "aeiou";
        std::string w;
        for (size_t x = rank; x > 0 || w.size() < 4; x /= 75) {
            w += kCons[x % 15];
            w += kVow[(x / 15) % 5];
        }
        return w;
    }
    static std::string Title(std::string w)
    {
        if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = (char)(w[0] - 'a' + 'A');
        return w;
    }
    static std::string Upper(std::string w)
    {
        for (char& c : w)
            if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
        return w;
    }
    std::vector<AudioFileInfo> Files(size_t count)
    {
        static const char* const kVendors[] = {"Boom Library", "Sound Ideas", "Field Recordings", "Own"};
        static const char* const kShort[] = {"BOOM", "SI", "FR", "OWN"};
        static const char* const kCats[] = {"DOORS", "WIND", "IMPACTS", "VEHICLES"};
        static const char* const kRoles[] = {"L", "R", "C", "Ls"};
        std::vector<AudioFileInfo> files;
        while (files.size() < count) {
            const size_t vendor = Pick(4), cat = Pick(4);
            const std::string subject = Pick(100) < 15 ? "door" : Word();
            const std::string folder = std::string("/SFX/") + kVendors[vendor] + "/" + kCats[cat] + "/" + Title(subject);
            const int style = (int)Pick(3);
            const size_t takes = 3 + Pick(40);
            for (size_t t = 0; t < takes && files.size() < count; t++) {
                const std::string a = Word(), b = Pick(25) == 0 ? "gust" : Word();
                const std::string num = (t + 1 < 10 ? "0" : "") + std::to_string(t + 1);
                std::string base;
                if (style == 0)
                    base = std::string(kCats[cat]).substr(0, 5) + Title(subject) + "_" + Title(subject) + " " + Title(a) +
                           " " + Title(b) + "_" + kShort[vendor] + "_" + num;
                else if (style == 1)
                    base = Title(subject) + " " + a + " " + b + " " + num;
                else
                    base = std::string(kShort[vendor]) + "_" + Upper(subject) + "_" + Upper(b) + "_" + num;
                const size_t members = Pick(50) == 0 ? 2 + Pick(3) : 1;
                for (size_t m = 0; m < members; m++) {
                    AudioFileInfo f;
                    f.name = members > 1 ? base + "." + kRoles[m] : base;
                    f.path = folder + "/" + f.name + ".wav";
                    f.keywords = subject + ", " + a + ", " + b + (Pick(2) ? " " + Word() : "");
                    f.description = Title(a) + " " + Word() + " " + subject + ".";
                    f.channels = members > 1 ? 1 : 2;
                    f.sampleRate = 48000.0f;
                    f.duration = 1.0f;
                    files.push_back(f);
                }
            }
        }
        return files;
    }
};

} // namespace

// The library shape of real collections, typed word by word: a word in 15 %
// of the names, words joined by separators, many matches with equal scores.
TEST_F(FindIndexTest, EqualsAPlainScanOnAVendorShapedLibrary)
{
    VendorGen g;
    AddLibrary("Vendor", g.Files(12000));
    FindIndex::WaitForBuilds();
    std::vector<std::string> queries = {
        "door", "Door", "DOOR", "door s", "door sl", "door -gust", "gust_", "gust_r", "_gust", "gust_ door", "-gust_",
        "r_s", "r_", "_s", ".wav", ".w", ".wa", "1.wav", "_01", "01.wav", "_boom_", "boom_", "/door", "doors/door",
        "library/doors", "s/d", "t_", "st_", "_", ".", "/", "/sfx/", "door.", ".l", ".ls", "r_s .wav", "-.wav",
        "door, slam", "slam.", "sm_door_", "r_s -door", "oor_d", "door_door", "d", "do", "o", "s", "ust_", "_gus",
        "s.", "m_", "_d", "x_", "/s", "s/", "wav.", "-door", "_door -gust_"};
    const std::string typed = "door s gust_r .wav";
    for (size_t len = 1; len <= typed.size(); len++)
        queries.push_back(typed.substr(0, len));
    const FindIndex::Limits methods[] = {{}, {0, 100000, 1 << 20}};
    for (const FindIndex::Limits& limits : methods) {
        FindIndex::g_limits = limits;
        for (const std::string& q : queries)
            ExpectSameAsScan(q);
    }

    // Records changed in place are read directly beside the index.
    SFXLibrary& lib = sfxLib.libraries[0];
    for (size_t r = 0; r < lib.files.size(); r += 97) {
        AudioFileInfo& f = lib.files[r];
        if (f.mmGroup != 0)
            continue;
        f.name = r % 2 ? "Door_" + f.name : f.name.substr(0, f.name.size() / 2);
        f.path = "/SFX/Moved/" + f.name + ".wav";
        f.keywords += r % 3 ? ", gust_r" : "";
        lib.RecordChanged(r);
    }
    FindIndex::Prepare();
    for (const FindIndex::Limits& limits : methods) {
        FindIndex::g_limits = limits;
        for (const std::string& q : queries)
            ExpectSameAsScan(q);
    }
}

// The same shape spread over several libraries, as a studio mounts several
// drives: one of them left out of the search, one empty, two holding the
// same records (equal names and scores across libraries), sets in each. The
// totals add up over the libraries and the best 200 are ranked over all of
// them, by every method, before and after records change in place.
TEST_F(FindIndexTest, SeveralLibrariesEqualAPlainScan)
{
    VendorGen g;
    const std::vector<AudioFileInfo> twin = g.Files(1500);
    AddLibrary("Drive A", g.Files(6000));
    AddLibrary("Drive B", twin);
    AddLibrary("Empty", {});
    AddLibrary("Drive C", g.Files(300));
    AddLibrary("Left Out", g.Files(2000));
    AddLibrary("Drive B Copy", twin);
    sfxLib.libraries[4].include = false;
    FindIndex::WaitForBuilds();
    std::vector<std::string> queries = {"door", "d", "do", "r_s", "door -wood", "gust_r", "gust_", ".wav", "-door",
                                        "door s", "door slam", "s", "_", "zzzz", "01", "door -gust_", "-.wav"};
    const std::string typed = "door s gust_r .wav";
    for (size_t len = 1; len <= typed.size(); len++)
        queries.push_back(typed.substr(0, len));
    const FindIndex::Limits methods[] = {{}, {0, 0, 65536}, {0, 100000, 1 << 20}, {100000, 100000, 1 << 20}};
    auto all = [&] {
        for (const FindIndex::Limits& limits : methods) {
            FindIndex::g_limits = limits;
            for (const std::string& q : queries)
                ExpectSameAsScan(q);
        }
    };
    all();

    for (size_t li : {size_t(0), size_t(3), size_t(5)}) {
        SFXLibrary& lib = sfxLib.libraries[li];
        for (size_t r = li; r < lib.files.size(); r += 61) {
            AudioFileInfo& f = lib.files[r];
            if (f.mmGroup != 0)
                continue;
            f.name = r % 2 ? "Door_" + f.name : f.name.substr(0, f.name.size() / 2);
            f.keywords += r % 3 ? ", gust_r" : "";
            lib.RecordChanged(r);
        }
    }
    FindIndex::Prepare();
    all();
    sfxLib.libraries[4].include = true;
    sfxLib.libraries[1].include = false;
    all();
    FindIndex::g_limits = {};
}

namespace {

// UCS-style names over a Zipf vocabulary: a word of rank r (from 1) drawn
// with weight r^-1.05 from a few common sound words and a long tail of
// syllable words, so most words are rare and most joins by a separator
// ("gust_r", "r_s") are rare pairs of common words. Names in the three
// styles vendors use, the subject repeated in the keywords, the name in the
// path, sets of mono files now and then.
struct ZipfGen {
    std::mt19937 rng{105};
    std::vector<std::string> vocab;
    std::vector<double> cumulative;

    explicit ZipfGen(size_t words)
    {
        static const char* const kHead[] = {"metal", "wood", "impact", "door", "slam", "wind", "close", "heavy",
                                            "hit", "glass", "car", "gust", "r", "s", "creak", "rain"};
        static const char kCons[] = "bcdfgklmnprstvz";
        static const char kVow[] = "aeiou";
        double sum = 0.0;
        for (size_t r = 0; r < words; r++) {
            std::string w;
            if (r < std::size(kHead)) {
                w = kHead[r];
            } else {
                for (size_t x = r; x > 0 || w.size() < 4; x /= 75) {
                    w += kCons[x % 15];
                    w += kVow[(x / 15) % 5];
                }
            }
            vocab.push_back(w);
            sum += std::pow((double)(r + 1), -1.05);
            cumulative.push_back(sum);
        }
    }
    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
    const std::string& Word()
    {
        const double u = std::uniform_real_distribution<double>(0.0, cumulative.back())(rng);
        return vocab[(size_t)(std::lower_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin())];
    }
    std::vector<AudioFileInfo> Files(size_t count)
    {
        static const char* const kCatIds[] = {"DOORWood", "WINDGust", "METLImpt", "VEHCar"};
        static const char* const kCreators[] = {"BOOM", "SI", "FR"};
        static const char* const kRoles[] = {"L", "R", "C"};
        std::vector<AudioFileInfo> files;
        while (files.size() < count) {
            const std::string subject = Word(), source = VendorGen::Title(Word());
            const std::string catId = kCatIds[Pick(4)], creator = kCreators[Pick(3)];
            const std::string folder = "/SFX/" + creator + "/" + source + "/" + VendorGen::Title(subject);
            const int style = (int)Pick(3);
            const size_t takes = 2 + Pick(30);
            for (size_t t = 0; t < takes && files.size() < count; t++) {
                std::vector<std::string> fx{subject};
                for (size_t k = 2 + Pick(4); fx.size() < k;) fx.push_back(Word());
                const std::string num = (t + 1 < 10 ? "0" : "") + std::to_string(t + 1);
                std::string base;
                if (style == 0) {
                    base = catId + "_";
                    for (const std::string& w : fx) base += VendorGen::Title(w) + " ";
                    base += num + "_" + creator + "_" + source;
                } else if (style == 1) {
                    base = VendorGen::Title(fx[0]);
                    for (size_t k = 1; k < fx.size(); k++) base += " " + fx[k];
                    base += " " + num;
                } else {
                    base = creator;
                    for (const std::string& w : fx) base += "_" + VendorGen::Upper(w);
                    base += "_" + num;
                }
                std::string keywords = subject;
                for (size_t k = 1 + Pick(7); k > 0; k--) keywords += (style ? ", " : " ") + Word();
                std::string description;
                if (Pick(2)) {
                    description = VendorGen::Title(fx[1]);
                    for (size_t k = 2 + Pick(6); k > 0; k--) description += " " + Word();
                    description += ".";
                }
                const size_t members = Pick(50) == 0 ? 2 + Pick(2) : 1;
                for (size_t m = 0; m < members; m++) {
                    AudioFileInfo f;
                    f.name = members > 1 ? base + "." + kRoles[m] : base;
                    f.path = folder + "/" + f.name + ".wav";
                    f.keywords = keywords;
                    f.description = description;
                    f.channels = members > 1 ? 1 : 1 + (int)Pick(2);
                    f.sampleRate = 48000.0f;
                    f.duration = 1.0f;
                    files.push_back(f);
                }
            }
        }
        return files;
    }
};

} // namespace

// The vocabulary of real collections over several libraries, typed key by
// key and word by word: common words, rare ones, words joined by a separator
// to a common or a rare neighbour, by every method, and after records change.
TEST_F(FindIndexTest, AZipfVocabularyOverSeveralLibrariesEqualsAPlainScan)
{
    ZipfGen g(6000);
    AddLibrary("Drive A", g.Files(9000));
    AddLibrary("Drive B", g.Files(4000));
    AddLibrary("Drive C", g.Files(600));
    FindIndex::WaitForBuilds();
    std::vector<std::string> queries = {"door s gust_r .wav", "metal_", "_wood", "wood_d", "t_m", "r_s", "s_r",
                                        "r_", "_r", "boom_", "_boom", "doorwood_", "_01", "01_", "01.", ".l", "s .wav",
                                        "door -metal", "gust_ -r_", "-_", "metal wood impact door slam"};
    for (const std::string& typed : {std::string("door s gust_r .wav"), std::string("wind heavy_g")})
        for (size_t len = 1; len < typed.size(); len++)
            queries.push_back(typed.substr(0, len));
    // Words of every rank, whole, cut and joined to their neighbour in a name.
    for (int i = 0; i < 40; i++) {
        const AudioFileInfo& f = sfxLib.libraries[0].files[g.Pick(sfxLib.libraries[0].files.size())];
        const size_t at = g.Pick(f.name.size());
        const size_t sep = f.name.find_first_of("_ .", at);
        const size_t from = f.name.rfind(' ', at) == std::string::npos ? at / 2 : f.name.rfind(' ', at) + 1;
        if (sep != std::string::npos && sep + 2 < f.name.size())
            queries.push_back(f.name.substr(from, sep + 2 - from + g.Pick(3)));
        queries.push_back(g.Word() + (i % 3 ? "" : " " + g.Word()));
    }
    const FindIndex::Limits methods[] = {{}, {0, 0, 65536}, {0, 100000, 1 << 20}};
    auto all = [&] {
        for (const FindIndex::Limits& limits : methods) {
            FindIndex::g_limits = limits;
            for (const std::string& q : queries)
                ExpectSameAsScan(q);
        }
    };
    all();

    SFXLibrary& lib = sfxLib.libraries[1];
    for (size_t r = 0; r < lib.files.size(); r += 53) {
        AudioFileInfo& f = lib.files[r];
        if (f.mmGroup != 0)
            continue;
        f.name = r % 2 ? "Gust_R " + f.name : f.name.substr(0, f.name.size() / 2);
        f.keywords = r % 3 ? "door" : "";
        lib.RecordChanged(r);
    }
    FindIndex::Prepare();
    all();
    FindIndex::g_limits = {};
}

// A word that is a separator and a word's start (".wav"), a word's end and
// a separator ("gust_"), or a separator between two bytes ("r_s"): at a
// text's start and end, beside blanks, other
// separators and UTF-8 words, in every field, common enough to be kept as
// bit sets and rare.
TEST_F(FindIndexTest, SeparatorBesideAWordEqualsAPlainScan)
{
    struct Shape {
        const char* name;
        const char* path;
        const char* keywords;
        const char* description;
    };
    const Shape shapes[] = {
        {"_door", "/sfx/_door.wav", "door_", "a__b"},
        {"door_", "/SFX/Door_/x.WAV", "café_x x_café", "(door) [door]"},
        {"DOOR.WAV.wav", "/sfx/door.wav.wav", "door _x", "x_ door"},
        {"a__b__c", "//double//slash", "-door- --x", "tab\t_x"},
        {"Gust_Door_Gust", "/gust_/_gust/gusty_", "windgust_ gust_y", "über_alles _über"},
        {"x.y_z-w", "/x.y_z-w", "x.y", "_"},
        {"plain name", "/sfx/plain name.wav", "", ""},
    };
    std::vector<AudioFileInfo> files;
    for (int copy = 0; copy < 80; copy++) {
        for (size_t k = 0; k < std::size(shapes); k++) {
            // The first shapes come often (their edges are bit sets), the
            // last ones once in a while (lists).
            if (k >= 4 && copy % 16 != 0)
                continue;
            AudioFileInfo f;
            f.name = shapes[k].name + std::string(copy % 3 ? "" : "_") + std::to_string(copy);
            f.path = shapes[k].path;
            f.keywords = shapes[k].keywords;
            f.description = shapes[k].description;
            files.push_back(f);
        }
    }
    AddLibrary("Edges", files);
    FindIndex::WaitForBuilds();
    const char* queries[] = {"_door", "door_", "_d", "r_", "_", ".wav", ".w", "v.", "wav.", "_x", "x_", "_café",
                             "é_", "café_", "_caf", "é_x", "_über", "r_a", "über_", "(door", "door)", "[d", "-door",
                             "door-", "-x", "--x", "_b", "a_", "b__", "__c", "//d", "/d", "h/", "/x", "y_", "_z",
                             "z-", "-w", "_gust", "gust_", "_g", "t_", "s_", "_1", "_10", "0_", "b_alles",
                             // A separator between two bytes, beside another separator or a UTF-8 word.
                             "a__", "__b", "t_d", "y_z", "z-w", ".y_", "x_c", "é_x", "r_a", "/_g", "_/_", "r.w"};
    for (const char* q : queries)
        ExpectSameAsScan(q);
}

namespace {

// Context switches so far of this process's thread named `name` (-1 when none).
long ThreadWakes(const std::string& name)
{
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(t.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n != name)
            continue;
        std::ifstream status(t.path() / "status");
        std::string line;
        long total = 0;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
        return total;
    }
    return -1;
}

} // namespace

// With its builds done the builder sleeps until asked: an idle program must
// not wake for it.
TEST_F(FindIndexTest, TheIdleBuilderDoesNotWake)
{
    Gen g;
    AddLibrary("Small", g.Files(700));
    FindIndex::Prepare();
    FindIndex::WaitForBuilds();
    std::this_thread::sleep_for(std::chrono::milliseconds(150)); // the trash is freed
    const long before = ThreadWakes("find index");
    ASSERT_GE(before, 0) << "the builder runs";
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_LE(ThreadWakes("find index") - before, 1);
}
