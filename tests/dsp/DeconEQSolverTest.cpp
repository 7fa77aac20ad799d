/*
 * Runs the EQ solver on small synthetic scenes and checks which clips get cut, how deep and where.
 * The helpers build steady band spectra, wrap them into clips and pair those with the hero at
 * index 0 and the masker at index 1, an order the tests rely on when they read the per-clip
 * results of Compute. ExpectWellFormed holds the rules on gain, q and frequency that flat and
 * active settings must both meet. Further tests go below Compute to the hearing tables, the
 * spreading function, the level lookup and the slot grid.
 */
#include "dsp/DeconEQSolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

using namespace DeconEQ;

namespace {

// A steady spectrum: level per band (dB of full-scale mean square) in every frame.
std::shared_ptr<const Spectrum> Steady(int frames, const std::vector<float>& bandLevels, float tonality = 0.0f)
{
    // Levels lie frame by frame, so bandLevels must hold at least kBandCount entries. With the 0.1
    // s hop, 100 frames describe the 10 s clips used below.
    auto s = std::make_shared<Spectrum>();
    s->hop = 0.1f;
    s->frames = frames;
    s->levels.resize((size_t)frames * kBandCount);
    for (int f = 0; f < frames; ++f)
        for (int b = 0; b < kBandCount; ++b)
            s->levels[(size_t)f * kBandCount + b] = bandLevels[b];
    for (float& t : s->tonality)
        t = tonality;
    return s;
}

// Both ends are inclusive; the other bands sit at -200 dB and count as silent. Band 17 is 1 kHz in
// third-octave steps, so 13..21 runs from 400 Hz to 2.5 kHz.
std::vector<float> Bands(float level, int lo, int hi)
{
    std::vector<float> v(kBandCount, -200.0f);
    for (int b = lo; b <= hi; ++b)
        v[b] = level;
    return v;
}

Clip MakeClip(int role, int eventIdx, double start, double length, std::shared_ptr<const Spectrum> sp)
{
    Clip c;
    c.role = role;
    c.eventIdx = eventIdx;
    c.start = start;
    c.length = length;
    c.spectrum = std::move(sp);
    c.gainDb.assign(c.spectrum ? c.spectrum->frames : 0, 0.0f);
    return c;
}

// A hero in the mid range and a broadband block under it.
std::vector<Clip> HeroAndMasker(int maskerRole)
{
    // The two clips need different events, since a clip is not cut in favour of another one from
    // its own event.
    std::vector<Clip> clips;
    clips.push_back(MakeClip(kRoleHero, 0, 0.0, 10.0, Steady(100, Bands(-30.0f, 13, 21))));
    clips.push_back(MakeClip(maskerRole, 1, 0.0, 10.0, Steady(100, Bands(-24.0f, 4, 27))));
    return clips;
}

// A quiet hero buried under a block whose own loudness lies mostly above it:
// the demand is deep and the masker's limits do not bind.
std::vector<Clip> BuriedHero(int maskerRole)
{
    // In the shared bands 14..18 the masker stands 19 dB over the hero (-26 against -45), while
    // its loudest part lies at 22..27. A cut at the hero therefore costs the masker little of its
    // total loudness.
    std::vector<float> masker = Bands(-26.0f, 14, 18);
    for (int b = 22; b <= 27; ++b)
        masker[b] = -8.0f;
    std::vector<Clip> clips;
    clips.push_back(MakeClip(kRoleHero, 0, 0.0, 10.0, Steady(100, Bands(-45.0f, 14, 18))));
    clips.push_back(MakeClip(maskerRole, 1, 0.0, 10.0, Steady(100, masker)));
    return clips;
}

bool IsNominal(float f)
{
    for (float n : NominalCentres())
        if (n == f)
            return true;
    return false;
}

// maxCut is a positive depth in dB, while band gains are negative. Settings without bands pass
// too, so callers check Active() or bandCount where a cut is required.
void ExpectWellFormed(const Settings& s, double maxCut)
{
    EXPECT_EQ(s.highCut, 0.0f);
    EXPECT_GE(s.bandCount, 0);
    EXPECT_LE(s.bandCount, 2);
    for (int i = 0; i < s.bandCount; ++i) {
        const Band& b = s.bands[i];
        EXPECT_LE(b.gainDb, -1.0f);
        EXPECT_GE(b.gainDb, -maxCut - 1e-6);
        // Gains move in half-dB steps: -4.5 doubles to -9 and passes, while -3.3 doubles to -6.6
        // and fails against -7. Halves are exact in binary, so equality works; the tenths of q
        // need a tolerance.
        EXPECT_EQ(b.gainDb * 2.0f, std::round(b.gainDb * 2.0f));
        EXPECT_GE(b.q, 0.7f - 1e-6f);
        EXPECT_LE(b.q, 3.0f + 1e-6f);
        EXPECT_NEAR(b.q * 10.0f, std::round(b.q * 10.0f), 1e-4);
        EXPECT_TRUE(IsNominal(b.freq)) << b.freq;
    }
    if (s.bandCount == 2) {
        EXPECT_LT(s.bands[0].freq, s.bands[1].freq);
    }
    if (s.lowCut > 0.0f) {
        EXPECT_TRUE(IsNominal(s.lowCut));
        EXPECT_GE(s.lowCut, 25.0f);
        EXPECT_LE(s.lowCut, 125.0f);
    }
}

} // namespace

// Band 17 is 1 kHz. The weight is the distance of the contour from 60, so a band the ear hears
// poorly gets a negative one: band 0 has about 60 - 109.51 = -49.51 dB.
TEST(DeconEQSolver, HearingTablesMatchIso226)
{
    const HearingTable& h = HearingTables();
    EXPECT_DOUBLE_EQ(h.thresholdDb[0], 78.5);
    EXPECT_DOUBLE_EQ(h.thresholdDb[17], 2.4);
    EXPECT_DOUBLE_EQ(h.thresholdDb[23], -5.4);
    EXPECT_DOUBLE_EQ(h.thresholdDb[28], 12.3);
    EXPECT_DOUBLE_EQ(h.thresholdDb[29], 22.3);
    EXPECT_DOUBLE_EQ(h.thresholdDb[30], 52.3);
    EXPECT_NEAR(h.phon60Db[0], 109.51, 0.005);
    EXPECT_NEAR(h.phon60Db[17], 60.01, 0.005);
    EXPECT_NEAR(h.phon60Db[23], 57.57, 0.005);
    EXPECT_NEAR(h.phon60Db[28], 68.63, 0.005);
    EXPECT_DOUBLE_EQ(h.phon60Db[29], h.phon60Db[28] + 8.0);
    EXPECT_DOUBLE_EQ(h.phon60Db[30], h.phon60Db[28] + 30.0);
    for (int b = 0; b < kBandCount; ++b)
        EXPECT_DOUBLE_EQ(h.weightDb[b], 60.0 - h.phon60Db[b]);
    // The contour through 1 kHz is the phon value itself (within the
    // standard's rounding), at every level.
    for (double phon : {20.0, 40.0, 80.0})
        EXPECT_NEAR(Iso226Spl(17, phon), phon, 0.05);
    // Most sensitive near 3-4 kHz: the 60-phon contour dips below 60 there.
    EXPECT_LT(h.phon60Db[22], 60.0);
}

TEST(DeconEQSolver, BarkAndSpreading)
{
    EXPECT_NEAR(BandBark(17), 13.0 * std::atan(0.76) + 3.5 * std::atan(std::pow(1000.0 / 7500.0, 2)), 1e-9);
    for (int b = 1; b < kBandCount; ++b)
        EXPECT_GT(BandBark(b), BandBark(b - 1));

    // Same band: level minus the offset (5.5 dB for noise).
    EXPECT_NEAR(10.0 * std::log10(detail::Spread(17, 80.0, 0.0, 17)), 74.5, 1e-9);
    // Downward 27 dB per Bark.
    const double dz = BandBark(14) - BandBark(17);
    EXPECT_NEAR(10.0 * std::log10(detail::Spread(17, 80.0, 0.0, 14)), 80.0 + dz * 27.0 - 5.5, 1e-9);
    // Upward slope flattens with level but never below 3 dB per Bark.
    const double up = BandBark(20) - BandBark(17);
    // Spread returns linear power, hence the conversion to dB. Subtracting the masker's own level
    // leaves slope and offset, which makes runs at different levels comparable; at 200 dB the
    // slope has reached its floor.
    const double s60 = 10.0 * std::log10(detail::Spread(17, 60.0, 0.0, 20)) - 60.0;
    const double s90 = 10.0 * std::log10(detail::Spread(17, 90.0, 0.0, 20)) - 90.0;
    EXPECT_LT(s60, s90);
    const double s200 = 10.0 * std::log10(detail::Spread(17, 200.0, 0.0, 20)) - 200.0;
    EXPECT_NEAR(s200, -3.0 * up - 5.5, 1e-9);
    // A tonal masker masks less.
    EXPECT_LT(detail::Spread(17, 80.0, 1.0, 17), detail::Spread(17, 80.0, 0.0, 17));
}

TEST(DeconEQSolver, LevelsAtReadsFramesGainAndCalibration)
{
    // The clip runs from 5.0 to 6.0 s in ten 0.1 s frames, and the lookup adds 105 dB. At 5.05 s
    // frame 0 gives -30 + 0 + 105 = 75, and at 5.35 s frame 3 gives -30 - 6 + 105 = 69. The end is
    // exclusive, so 6.0 s is already outside.
    std::vector<float> lv = Bands(-30.0f, 10, 12);
    Clip c = MakeClip(kRoleNormal, 0, 5.0, 1.0, Steady(10, lv));
    c.gainDb[3] = -6.0f;
    c.gainDb[4] = -160.0f;
    c.gainDb.resize(6);
    float out[kBandCount];
    ASSERT_TRUE(detail::LevelsAt(c, 5.05, out));
    EXPECT_FLOAT_EQ(out[11], 75.0f);
    ASSERT_TRUE(detail::LevelsAt(c, 5.35, out));
    EXPECT_FLOAT_EQ(out[11], 69.0f);
    EXPECT_FALSE(detail::LevelsAt(c, 5.45, out)); // below -150 dB: silent
    ASSERT_TRUE(detail::LevelsAt(c, 5.95, out)); // past the gain list: 0 dB
    EXPECT_FLOAT_EQ(out[11], 75.0f);
    EXPECT_FALSE(detail::LevelsAt(c, 4.99, out));
    EXPECT_FALSE(detail::LevelsAt(c, 6.0, out));
    c.gainDb[0] = NAN;
    EXPECT_FALSE(detail::LevelsAt(c, 5.01, out));
    c.spectrum = nullptr;
    EXPECT_FALSE(detail::LevelsAt(c, 5.5, out));
}

// The result carries one settings entry per input clip even when there is nothing to solve, so
// callers can index it by clip.
TEST(DeconEQSolver, NothingToDoGivesFlatResults)
{
    std::vector<Clip> one = {MakeClip(kRoleBed, 0, 0.0, 10.0, Steady(100, Bands(-20.0f, 0, 30)))};
    Result r = Compute(one, Params());
    ASSERT_EQ(r.settings.size(), 1u);
    EXPECT_FALSE(r.settings[0].Active());
    EXPECT_FALSE(r.cancelled);

    std::vector<Clip> none = HeroAndMasker(kRoleBed);
    for (Clip& c : none)
        c.spectrum = nullptr;
    r = Compute(none, Params());
    ASSERT_EQ(r.settings.size(), 2u);
    EXPECT_EQ(r.eqCount, 0);
    EXPECT_FALSE(r.cancelled);

    EXPECT_TRUE(Compute({}, Params()).settings.empty());
}

TEST(DeconEQSolver, EqualRolesAndOneEventNeverCut)
{
    for (int role : {kRoleNormal, kRoleBed}) {
        std::vector<Clip> clips = HeroAndMasker(role);
        clips[0].role = role;
        Result r = Compute(clips, Params());
        EXPECT_EQ(r.eqCount, 0) << role;
    }
    std::vector<Clip> clips = HeroAndMasker(kRoleBed);
    // The roles differ again here, so sharing event 0 is the sole reason for the missing cut.
    clips[1].eventIdx = 0;
    Result r = Compute(clips, Params());
    EXPECT_EQ(r.eqCount, 0);
    // Clips with no event are never "the same event".
    clips[0].eventIdx = clips[1].eventIdx = -1;
    r = Compute(clips, Params());
    EXPECT_EQ(r.eqCount, 1);
}

TEST(DeconEQSolver, CutDepthFollowsTheRole)
{
    struct Case {
        int role;
        double maxCut;
    };
    // A plain 7 as role gets the same 6 dB limit as a bed. The limits are upper bounds here;
    // DeepDemandIsCappedByRole checks that they are reached.
    for (const Case& c : {Case{kRoleBed, 6.0}, Case{7, 6.0}, Case{kRoleSupport, 4.5}, Case{kRoleNormal, 3.0}}) {
        const std::vector<Clip> clips = HeroAndMasker(c.role);
        Result r = Compute(clips, Params());
        ASSERT_EQ(r.settings.size(), 2u);
        EXPECT_FALSE(r.cancelled);
        EXPECT_FALSE(r.settings[0].Active()) << "the hero stays flat";
        EXPECT_EQ(r.benefitDb[0], 0.0f);
        const Settings& s = r.settings[1];
        EXPECT_TRUE(s.Active()) << c.role;
        EXPECT_GE(s.bandCount, 1) << c.role;
        ExpectWellFormed(s, c.maxCut);
        EXPECT_GE(r.benefitDb[1], 0.5f);
        EXPECT_EQ(r.eqCount, 1);
        EXPECT_GT(r.clearanceAfter, r.clearanceBefore);
        // The cut sits where the hero plays (250 Hz .. 2.5 kHz around).
        for (int i = 0; i < s.bandCount; ++i) {
            EXPECT_GE(s.bands[i].freq, 160.0f);
            EXPECT_LE(s.bands[i].freq, 4000.0f);
        }
    }
}

// The demand exceeds what the role allows, so the gain must land exactly on the limit, itself a
// multiple of 0.5 dB.
TEST(DeconEQSolver, DeepDemandIsCappedByRole)
{
    struct Case {
        int role;
        float cut;
    };
    for (const Case& c : {Case{kRoleBed, -6.0f}, Case{kRoleSupport, -4.5f}, Case{kRoleNormal, -3.0f}}) {
        Result r = Compute(BuriedHero(c.role), Params());
        const Settings& s = r.settings[1];
        ExpectWellFormed(s, -c.cut);
        ASSERT_GE(s.bandCount, 1) << c.role;
        EXPECT_EQ(s.bands[0].gainDb, c.cut) << c.role;
        EXPECT_FALSE(r.settings[0].Active());
    }
}

TEST(DeconEQSolver, ProtectedBandsAndLoudnessLimitTheCut)
{
    // The masker's own energy sits exactly where the hero plays: its loudest
    // bands are protected, so the cut there stays within 3 dB (plus the
    // rounding slack) and its loudness falls by at most 1.5 dB (plus slack).
    std::vector<Clip> clips;
    clips.push_back(MakeClip(kRoleHero, 0, 0.0, 10.0, Steady(100, Bands(-30.0f, 14, 20))));
    clips.push_back(MakeClip(kRoleBed, 1, 0.0, 10.0, Steady(100, Bands(-20.0f, 14, 20))));
    Result r = Compute(clips, Params());
    const Settings& s = r.settings[1];
    ASSERT_TRUE(s.Active());
    ExpectWellFormed(s, 6.0);
    EXPECT_GT(s.bands[0].gainDb, -6.0f) << "the limits bind before the role does";
    const HearingTable& h = HearingTables();
    // Rebuilds the masker's loudness outside the solver: level, calibration and hearing weight are
    // added in dB, then turned into linear power so that bands can be summed. kept is the same sum
    // after the EQ.
    double own[kBandCount] = {}, total = 0.0, kept = 0.0, loudest = -1.0;
    int loudestBand = 0;
    for (int b = 14; b <= 20; ++b) {
        own[b] = std::pow(10.0, (-20.0 + 105.0 + h.weightDb[b]) / 10.0);
        total += own[b];
        kept += own[b] * std::pow(10.0, BandResponseDb(s, b, 96000.0) / 10.0);
        if (own[b] > loudest) {
            loudest = own[b];
            loudestBand = b;
        }
    }
    // The extra 0.25 dB equals half of a 0.5 dB gain step.
    EXPECT_LE(-BandResponseDb(s, loudestBand, 96000.0), 3.25);
    EXPECT_LE(10.0 * std::log10(total / kept), 1.6);
}

// A minimum benefit of 50 dB is out of reach, so the cut this scene gets with default parameters
// is dropped. It must leave no trace: flat settings, zero benefit, unchanged clearance.
TEST(DeconEQSolver, SmallBenefitIsWithdrawn)
{
    const std::vector<Clip> clips = HeroAndMasker(kRoleBed);
    Params p;
    p.minBenefitDb = 50.0;
    Result r = Compute(clips, p);
    EXPECT_EQ(r.eqCount, 0);
    EXPECT_FALSE(r.settings[1].Active());
    EXPECT_EQ(r.benefitDb[1], 0.0f);
    EXPECT_DOUBLE_EQ(r.clearanceAfter, r.clearanceBefore);
}

TEST(DeconEQSolver, CancelDuringTheDemandPass)
{
    const std::vector<Clip> clips = HeroAndMasker(kRoleBed);
    // The counter lets the first poll pass and stops at the second. Ending at exactly 2 shows that
    // no further poll follows once the callback has returned true.
    std::atomic<int> calls{0};
    Params p;
    p.cancel = [&] { return ++calls >= 2; }; // the first poll of the slots fires
    Result r = Compute(clips, p);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(calls.load(), 2);
    ASSERT_EQ(r.settings.size(), 2u);
    EXPECT_FALSE(r.settings[1].Active());
    EXPECT_EQ(r.eqCount, 0);

    p.cancel = [] { return true; };
    EXPECT_TRUE(Compute(clips, p).cancelled);
    p.cancel = [] { return false; };
    r = Compute(clips, p);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.eqCount, 1);
}

TEST(DeconEQSolver, SlotGrid)
{
    Params p;
    std::vector<Clip> clips = HeroAndMasker(kRoleBed);
    // Clips at 0..10 s and 5..15 s span 15 s, which makes 150 slots. The second covers slots
    // 50..149, so slot 20 lists one clip and slot 60 lists both.
    clips[1].start = 5.0;
    detail::Evaluator ev(clips, p);
    EXPECT_DOUBLE_EQ(ev.slotStart, 0.0);
    EXPECT_DOUBLE_EQ(ev.slotLength, 0.1);
    EXPECT_EQ(ev.slotCount, 150);
    EXPECT_EQ(ev.first[0], 0);
    EXPECT_EQ(ev.last[0], 99);
    EXPECT_EQ(ev.first[1], 50);
    EXPECT_EQ(ev.last[1], 149);
    EXPECT_EQ(ev.slots[20].size(), 1u);
    EXPECT_EQ(ev.slots[60].size(), 2u);

    // A long timeline: slots of span/20000.
    clips[1].start = 3990.0;
    // The span is now 4000 s. Slots of 0.1 s would number 40000, over the limit of 20000, so they
    // widen to 0.2 s.
    detail::Evaluator longEv(clips, p);
    EXPECT_EQ(longEv.slotCount, 20000);
    EXPECT_DOUBLE_EQ(longEv.slotLength, 4000.0 / 20000.0);

    // A clip with a non-finite start or no length takes no part.
    clips[1].start = NAN;
    detail::Evaluator oneEv(clips, p);
    EXPECT_EQ(oneEv.slotCount, 100);
    EXPECT_EQ(oneEv.first[1], -1);
}

TEST(DeconEQSolver, LowRumbleUnderALowHeroGetsALowCut)
{
    // The masker is 15 dB over the hero in bands 1..6 (25 to 80 Hz). Its louder part at 21..27
    // holds most of its loudness, which leaves room to take the lows away.
    std::vector<float> masker = Bands(-10.0f, 0, 6);
    for (int b = 21; b <= 27; ++b)
        masker[b] = -5.0f;
    std::vector<Clip> clips;
    clips.push_back(MakeClip(kRoleHero, 0, 0.0, 10.0, Steady(100, Bands(-25.0f, 1, 6))));
    clips.push_back(MakeClip(kRoleBed, 1, 0.0, 10.0, Steady(100, masker)));
    Result r = Compute(clips, Params());
    const Settings& s = r.settings[1];
    ExpectWellFormed(s, 6.0);
    EXPECT_GT(s.lowCut, 0.0f);
    EXPECT_GE(r.benefitDb[1], 0.5f);
}
