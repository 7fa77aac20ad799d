// Clip EQ: the event's EQ in the clip effect's terms, and the settings entry
// written from a copy of the default one, checked against the builder's
// session with the parameter values spelled out from the normalising rules.
#include "export/protools/PtxClipEQ.h"
#include "tests/export/protools/PtxMediaKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

using namespace PtxBuild;
using namespace PtxTest;

namespace {

DeconEQ::Settings EqBells(std::vector<DeconEQ::Band> bells, float lowCut = 0, float highCut = 0)
{
    DeconEQ::Settings s;
    s.bandCount = (int32_t)bells.size();
    for (size_t i = 0; i < bells.size(); i++)
        s.bands[i] = bells[i];
    s.lowCut = lowCut;
    s.highCut = highCut;
    return s;
}

// Describes one session, and serves for both sides of a comparison: a test builds the input from
// one, changes the copy to what the edit should have done, and builds the expected session from
// that.
struct EqDesc {
    std::vector<EffectsEntry> entries = {{kDefaultEffectsId, EffectsSettings(DefaultEffectsParams())}};
    std::string platform = "MacOS";
    uint32_t level = 5;
    uint64_t links[2] = {0x0102030405060708ull, 0x0102030405060708ull};
    // Adds a second, empty effects table, which the edit must refuse because it can't tell which
    // table to use.
    bool secondTable = false;
    // False takes the effects link off clip 0; clip 1 keeps its link whatever this says.
    bool firstLinked = true;
};

// Lays the creator record and then the effects table after the media blocks. Input and expected
// sessions both pass through here, so a byte difference between them comes from the edit and not
// from the layout.
Session EqSession(const EqDesc& e)
{
    MediaDesc d = TwoFiles();
    for (int k = 0; k < 2; k++) {
        d.clips[k].effects = k > 0 || e.firstLinked;
        d.clips[k].effectsId = e.links[k];
    }
    d.after.push_back(LevelCreator(e.platform, e.level));
    d.after.push_back(ClipEffectsTable(e.entries, {0x21, 0x22, 0x23}, 60));
    if (e.secondTable)
        d.after.push_back(ClipEffectsTable({}, {0x21}));
    return MediaSession(d);
}

// The default parameters with some values replaced.
Bytes EqWith(const std::vector<std::pair<std::string, double>>& values)
{
    // Replacement is by exact name over a fresh copy of the defaults. A name that matches no
    // parameter is passed over without an error, so a misspelt one gives the default settings and
    // shows up only as a byte difference.
    std::vector<EffectsParam> p = DefaultEffectsParams();
    for (const auto& v : values)
        for (EffectsParam& q : p)
            if (q.name == v.first)
                q.value = v.second;
    return EffectsSettings(p);
}

// A new entry's ID as the format asks for it: high half first, never 0, the
// default's, one in use, or one with a 0x5A byte.
uint64_t EqDrawId(std::mt19937& rng, const std::vector<EffectsEntry>& in)
{
    // Predicts the ID the edit will pick, given a generator seeded like the edit's. A refused
    // candidate still uses up two draws, so both sides must refuse by the same rules or they drift
    // apart.
    for (;;) {
        // The high half is drawn in a statement of its own because two rng() calls in one
        // expression have no fixed order. It is 64 bits wide so that the shift by 32 keeps it.
        const uint64_t hi = rng();
        const uint64_t id = hi << 32 | rng();
        bool bad = id == 0 || id == kDefaultEffectsId;
        for (int i = 0; i < 8; i++)
            bad = bad || (uint8_t)(id >> (8 * i)) == 0x5A;
        for (const EffectsEntry& e : in)
            bad = bad || e.id == id;
        if (!bad)
            return id;
    }
}

// Keeps the table in ascending ID order, the order the expected bytes need. With IDs 2 and 9 in
// the table, 5 goes in at index 1.
void EqInsert(std::vector<EffectsEntry>& entries, const EffectsEntry& e)
{
    size_t i = 0;
    while (i < entries.size() && entries[i].id <= e.id)
        i++;
    entries.insert(entries.begin() + (long)i, e);
}

// Where two byte strings part, for a readable failure.
std::string EqFirstDiff(const Bytes& got, const Bytes& want)
{
    if (got == want)
        return "";
    // When one string is the start of the other, the loop stops at the shorter length: 2 bytes
    // against the same 2 and a third report "sizes 2 and 3, first difference at 2".
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    char text[120];
    std::snprintf(text, sizeof text, "sizes %zu and %zu, first difference at %zu", got.size(), want.size(), i);
    return text;
}

// The normalising rules in the constants' form, which the written doubles
// follow to the last bit; the test below holds them to ln(f / 20) / ln(1050)
// and ln(5 Q) / ln(500).
double EqNormFreq(double f) { return (std::log(f) - 2.995732273553991) / 6.956545443151569; }
// A Q of 0.2 gives 0 and a Q of 100 gives 1; the default 0.5 gives ln(2.5) / ln(500), about 0.147.
// The frequency form above runs from 0 at 20 Hz to 1 at 21 kHz in the same way.
double EqNormQ(double q) { return (std::log(q) + 1.6094379124341003) / 6.214608098422192; }

} // namespace

TEST(PtxClipEQ, EventSettingsInTheClipEffectsTerms)
{
    const Ptx::ClipEQ defaults;
    struct Case {
        const char* what;
        DeconEQ::Settings s;
        // A Q of 0 in the third place means the value isn't checked in that row.
        double lowMid[3], highMid[3]; // gain, frequency, Q; Q < 0: the default's
        bool f1;
        double f1Hz;
        bool f2;
        double f2Hz;
    };
    // The limit is 0.45 of 48000, which is 21600, and a bell or cut exactly on it is already out.
    // Places are given before a 0 dB bell is dropped: with bells at 100 Hz and 300 Hz the silent
    // first one still takes low-mid, so the 300 Hz bell lands in high-mid.
    const Case cases[] = {
        {"no bells", EqBells({}), {0, 329, -1}, {0, 2600, -1}, false, 20.6, false, 21000},
        {"one bell at 1 kHz", EqBells({{1000, 6, 1}}), {6, 1000, 2.935}, {0, 2600, -1}, false, 20.6, false, 21000},
        {"bells sorted by frequency", EqBells({{5000, -3, 1}, {200, 4, 2}}), {4, 200, 0}, {-3, 5000, 0}, false,
         20.6, false, 21000},
        {"bell at 0.45 of the rate dropped", EqBells({{21600, 6, 1}}), {0, 329, -1}, {0, 2600, -1}, false, 20.6,
         false, 21000},
        {"bell of 0 dB dropped, the second kept", EqBells({{100, 0, 1}, {300, 2, 1}}), {0, 329, -1}, {2, 300, 0},
         false, 20.6, false, 21000},
        {"cuts at the limit dropped", EqBells({}, 21600, 21600), {0, 329, -1}, {0, 2600, -1}, false, 20.6, false,
         21000},
        {"high cut of 18 kHz and a low cut", EqBells({}, 80, 18000), {0, 329, -1}, {0, 2600, -1}, true, 80, true,
         18000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Ptx::ClipEQ eq = PtxClipEQ(c.s, 48000);
        // Bells go to the two middle bands only, so the outer two must equal the defaults exactly
        // in every case.
        for (int k : {0, 3}) {
            EXPECT_EQ(eq.bands[k].gain, defaults.bands[k].gain);
            EXPECT_EQ(eq.bands[k].frequency, defaults.bands[k].frequency);
            EXPECT_EQ(eq.bands[k].Q, defaults.bands[k].Q);
        }
        const double* want[2] = {c.lowMid, c.highMid};
        for (int k = 0; k < 2; k++) {
            const Ptx::ClipEQBand& b = eq.bands[k + 1];
            EXPECT_EQ(b.gain, want[k][0]) << k;
            EXPECT_NEAR(b.frequency, want[k][1], 1e-3) << k;
            if (want[k][2] < 0)
                EXPECT_EQ(b.Q, 0.5) << k;
            else if (want[k][2] > 0)
                EXPECT_NEAR(b.Q, want[k][2], 0.01) << k;
            // A double passes this only if a float can hold it exactly. It matters because the
            // normalised Q is written to the last bit, and extra precision here would change those
            // bytes.
            EXPECT_EQ(b.Q, (double)(float)b.Q) << "single precision";
        }
        EXPECT_EQ(eq.filter1In, c.f1);
        EXPECT_NEAR(eq.filter1Frequency, c.f1Hz, 1e-3);
        EXPECT_EQ(eq.filter2In, c.f2);
        EXPECT_NEAR(eq.filter2Frequency, c.f2Hz, 1e-3);
    }
}

// Each case edits clip 1 of a built session and compares the result with a session built directly
// in the wanted state, first as bytes and then as a block tree. Clip 0 is left alone, so a change
// to its link would show too.
TEST(PtxClipEQ, EntriesGiveTheBuildersSession)
{
    const Ptx::ClipEQ bell = PtxClipEQ(EqBells({{1000, 6, 1}}), 48000);
    const Ptx::ClipEQ cut = PtxClipEQ(EqBells({}, 0, 18000), 48000);
    // A gain g is stored as g / 48 + 0.5, so 6 dB gives 0.625. The Q comes from the converted EQ
    // because the test above knows it only to about 2.935, too coarse for a byte comparison.
    const Bytes bellSettings = EqWith({{"EQ Low-Mid Gain", 0.625},
                                       {"EQ Low-Mid Frequency", EqNormFreq(1000)},
                                       {"EQ Low-Mid Q", EqNormQ(bell.bands[1].Q)}});
    const Bytes cutSettings =
        EqWith({{"Filter 2 In/Out", 1.0}, {"Filter 2 Frequency", EqNormFreq(18000)}});
    // Ties the decimal constants to their meaning: 1000 / 20 is 50, 21000 / 20 is 1050 and 18000 /
    // 20 is 900. The two ways of computing may differ in the last bits, hence a tolerance and not
    // equality.
    EXPECT_NEAR(EqNormFreq(1000), std::log(50.0) / std::log(1050.0), 1e-14);
    EXPECT_NEAR(EqNormFreq(18000), std::log(900.0) / std::log(1050.0), 1e-14);
    EXPECT_NEAR(EqNormQ(2.5), std::log(12.5) / std::log(500.0), 1e-14);
    EqDesc partsOnly;
    const Ptx::File parts = Loaded(Build(EqSession(partsOnly)));

    struct Case {
        const char* what;
        EqDesc before;
        Ptx::ClipEQ eq;
        Bytes settings; // empty: the default entry
        // Linking a clip to anything but the default entry lifts a level of 5 to 6, even when the
        // entry was there already. A level of 7 stays, and so does 5 when the EQ is all defaults.
        uint32_t wantLevel;
        int valuesSet;
        bool sharesExisting; // an identical entry is already in the table
        bool viaParts;
    };
    EqDesc level7;
    level7.level = 7;
    level7.platform = "Windows";
    EqDesc hasBell;
    hasBell.entries.insert(hasBell.entries.begin(), {0x0000000100000002ull, bellSettings});
    EqDesc noDefault;
    noDefault.entries.clear();
    const Case cases[] = {
        {"one bell", EqDesc{}, bell, bellSettings, 6, 3, false, false},
        {"high cut", level7, cut, cutSettings, 7, 2, false, false},
        {"defaults link to the default entry", EqDesc{}, Ptx::ClipEQ{}, {}, 5, 0, true, false},
        {"identical entry shared", hasBell, bell, bellSettings, 6, 3, true, false},
        {"default entry from the parts", noDefault, cut, cutSettings, 6, 2, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Built was = Build(EqSession(c.before));
        WriteFileBytes(SeedDir("seeds-clip") + "/eq-" + std::to_string(&c - cases), was.plain);
        Ptx::File f = Loaded(was);
        // Two generators with one seed: the edit draws from rng, and draws replays the same
        // numbers to work out the ID the edit must have chosen.
        std::mt19937 rng(77), draws(77);
        std::string note;
        ASSERT_TRUE(Ptx::SetClipEQ(f, 1, c.eq, rng, &note, c.viaParts ? &parts : nullptr)) << f.error;
        EqDesc want = c.before;
        want.level = c.wantLevel;
        // Stands when the case has no settings of its own: an all-default EQ links to the default
        // entry and adds nothing.
        uint64_t id = kDefaultEffectsId;
        if (c.sharesExisting) {
            for (const EffectsEntry& e : c.before.entries)
                if (!c.settings.empty() && e.settings == c.settings)
                    id = e.id;
        } else {
            // The draw looks at the entries from before the edit. When the default was copied from
            // the parts session, only the changed copy joins the table and not the default itself,
            // so the expected table gets one entry here.
            id = EqDrawId(draws, c.before.entries);
            EqInsert(want.entries, {id, c.settings});
        }
        want.links[1] = id;
        const Built b = Build(EqSession(want));
        EXPECT_EQ(EqFirstDiff(f.bytes, b.plain), "");
        // The edit must keep the parsed tree in step with the bytes; equal bytes with stale blocks
        // would mislead the next edit of the same file.
        EXPECT_EQ(TreeDiff(f.blocks, b.tree), "");
        char text[100];
        std::snprintf(text, sizeof text, "clip #1: clip EQ %016llx (%d value%s set)", (unsigned long long)id,
                      c.valuesSet, c.valuesSet == 1 ? "" : "s");
        EXPECT_EQ(note, text);
    }

    // A second clip with the same EQ links to the first one's entry.
    Ptx::File f = Loaded(Build(EqSession(EqDesc{})));
    std::mt19937 rng(5), draws(5);
    // The first call draws an ID and the second finds the identical entry and draws none, so one
    // replayed draw below accounts for both links.
    ASSERT_TRUE(Ptx::SetClipEQ(f, 1, bell, rng)) << f.error;
    ASSERT_TRUE(Ptx::SetClipEQ(f, 0, bell, rng)) << f.error;
    EqDesc want;
    want.level = 6;
    const uint64_t id = EqDrawId(draws, want.entries);
    EqInsert(want.entries, {id, bellSettings});
    want.links[0] = want.links[1] = id;
    EXPECT_EQ(EqFirstDiff(f.bytes, Build(EqSession(want)).plain), "");
}

// A value byte of 0x5A would read as a block marker: low bytes are raised to
// 0x5B, the top two cannot be and the edit is refused.
TEST(PtxClipEQ, MarkerBytesInValues)
{
    // The bits of the normalised gain as they would be written: 0 dB gives 0.5 and 24 dB gives 1.
    auto bitsOf = [](double g) {
        const double v = g / 48 + 0.5;
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        return bits;
    };
    // Searches upwards from 6 dB in steps of 1e-9 for a gain with 0x5A in one of its six low
    // bytes, the ones that can be raised. The assertion after the loop keeps the test from passing
    // without having found such a value.
    double low = 0;
    int lowByte = -1;
    for (int k = 0; k < 200000 && lowByte < 0; k++) {
        const double g = 6.0 + k * 1e-9;
        for (int i = 0; i < 6; i++)
            if ((uint8_t)(bitsOf(g) >> (8 * i)) == 0x5A) {
                low = g;
                lowByte = i;
                break;
            }
    }
    ASSERT_GE(lowByte, 0);
    // Adding 1 at the byte's own place turns 0x5A into 0x5B with no carry, so the other bytes keep
    // their bits.
    uint64_t raised = bitsOf(low) + (1ull << (8 * lowByte));
    double written;
    std::memcpy(&written, &raised, 8);

    Ptx::ClipEQ eq;
    eq.bands[1].gain = low;
    Ptx::File f = Loaded(Build(EqSession(EqDesc{})));
    std::mt19937 rng(3), draws(3);
    ASSERT_TRUE(Ptx::SetClipEQ(f, 0, eq, rng)) << f.error;
    EqDesc want;
    want.level = 6;
    const uint64_t id = EqDrawId(draws, want.entries);
    EqInsert(want.entries, {id, EqWith({{"EQ Low-Mid Gain", written}})});
    want.links[0] = id;
    EXPECT_EQ(EqFirstDiff(f.bytes, Build(EqSession(want)).plain), "");

    // Byte 6 of 0x5A: a normalised value of about 0.0016.
    const uint64_t topBits = 0x3F5A000000000000ull;
    double top;
    std::memcpy(&top, &topBits, 8);
    // Turns the stored value back into a gain, about -23.9 dB. The round trip through 48 can alter
    // low bits, so the next line makes sure that byte 6 is still 0x5A.
    eq.bands[1].gain = (top - 0.5) * 48;
    ASSERT_EQ((uint8_t)(bitsOf(eq.bands[1].gain) >> 48), 0x5A);
    const Built b = Build(EqSession(EqDesc{}));
    Ptx::File g = Loaded(b);
    EXPECT_FALSE(Ptx::SetClipEQ(g, 0, eq, rng));
    EXPECT_EQ(g.error, "clip effects parameter missing or not writable");
    EXPECT_EQ(KitUntouched(g, b), "");
}

TEST(PtxClipEQ, RefusalsNameTheReasonAndLeaveTheSession)
{
    const Ptx::ClipEQ cut = PtxClipEQ(EqBells({}, 0, 18000), 48000);
    auto none = [](EqDesc&) {};
    // Wraps a change to the default parameters as a change to the whole session, replacing the
    // table with one bent default entry. bend is captured by value because the returned lambda
    // outlives this call.
    auto params = [](std::function<void(std::vector<EffectsParam>&)> bend) {
        return [bend](EqDesc& e) {
            std::vector<EffectsParam> p = DefaultEffectsParams();
            bend(p);
            e.entries = {{kDefaultEffectsId, EffectsSettings(p)}};
        };
    };
    struct Case {
        const char* what;
        uint32_t clip;
        std::function<void(EqDesc&)> bend;
        std::string error;
    };
    // Each row spoils one thing in a session the edit would otherwise take. The row without a
    // default holds a single entry of ID 5, and no parts session is passed to the call, so there
    // is nothing to copy from.
    const Case cases[] = {
        {"creator level 4", 0, [](EqDesc& e) { e.level = 4; }, "creator record not as expected"},
        {"creator level 256", 0, [](EqDesc& e) { e.level = 256; }, "creator record not as expected"},
        {"unknown platform", 0, [](EqDesc& e) { e.platform = "Linux"; },
         "creator record not as expected"},
        {"two tables", 0, [](EqDesc& e) { e.secondTable = true; }, "clip effects table not as expected"},
        {"no default anywhere", 0, [](EqDesc& e) { e.entries = {{5, EqWith({})}}; },
         "no default clip effects to copy"},
        {"parameter size off", 0, params([](std::vector<EffectsParam>& p) { p[3].sizeDelta = 1; }),
         "clip effects parameters not as expected"},
        {"name of 65 bytes", 0, params([](std::vector<EffectsParam>& p) { p[0].name = std::string(65, 'n'); }),
         "clip effects parameters not as expected"},
        {"parameter missing", 0, params([](std::vector<EffectsParam>& p) { p.erase(p.end() - 2); }),
         "clip effects parameter missing or not writable"},
        {"no such clip", 2, none, "no such clip"},
        {"clip without a link", 0, [](EqDesc& e) { e.firstLinked = false; },
         "clip effects link not where expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EqDesc e;
        c.bend(e);
        const Session s = EqSession(e);
        const Built b = Build(s);
        Ptx::File f = Loaded(b);
        std::mt19937 rng(1);
        EXPECT_FALSE(Ptx::SetClipEQ(f, c.clip, cut, rng));
        EXPECT_EQ(f.error, c.error);
        EXPECT_EQ(KitUntouched(f, b), "");
    }
}
