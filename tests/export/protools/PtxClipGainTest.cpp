// Gain lines: the breakpoints a clip's gain and automation reduce to, and the
// line written into the clip gain table, checked against the builder's
// session with the line and the clip's link laid out from the format's table.
#include "export/protools/PtxClipGain.h"
#include "tests/export/protools/PtxMediaKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace PtxBuild;
using namespace PtxTest;

namespace {

// Turns a curve in decibels into the automation's 64 linear factors: 0 dB gives 1 and -20 dB gives
// 0.1. The factors are floats, so a test that needs the exact level takes it back from the factor.
AAFClipAutomation GlCurve(const std::function<double(int)>& db)
{
    AAFClipAutomation a;
    a.present = true;
    for (int i = 0; i < 64; i++)
        a.factors[i] = (float)std::pow(10.0, db(i) / 20.0);
    return a;
}

AAFClipAutomation GlFlat(float v)
{
    AAFClipAutomation a;
    a.present = true;
    for (float& f : a.factors)
        f = v;
    return a;
}

// Two files, their whole-file clips, then two sub-clips without gain and a
// gain table holding one line.
MediaDesc GlMedia(std::vector<GainLineSpec> lines = {{7, {{0, -3.0f}}}})
{
    // Clips 0 and 1 are the whole-file clips and 2 and 3 the sub-clips added here, so tests that
    // expect a line to be accepted aim at 2 or 3.
    MediaDesc d = TwoFiles();
    for (int k = 0; k < 2; k++) {
        ClipSpec c;
        c.name = k ? "Sub B" : "Sub A";
        c.fileIndex = (uint32_t)k;
        c.sub = true;
        c.start = 10;
        c.length = 500;
        c.id = Bytes(16, (uint8_t)(0x72 + k));
        c.object = (uint16_t)(7 + k);
        d.clips.push_back(c);
    }
    d.after.push_back(GainTable(lines, 40));
    return d;
}

} // namespace

// The clip of 6300 frames puts the 64 points 100 frames apart, which lets the expected positions
// be read straight from point numbers. The last breakpoint sits on the last frame, 6299, one short
// of point 63.
TEST(PtxGainLine, GainAndAutomationGiveTheFewestPoints)
{
    const AAFClipAutomation nearOne = [] {
        AAFClipAutomation a = GlFlat(1.0f);
        a.factors[10] = 1.0005f;
        a.factors[40] = 0.9995f;
        return a;
    }();
    const AAFClipAutomation flat = GlFlat(1.0f);
    // A factor of 1e-9 is -180 dB, below the floor of -144 that the result must be held to.
    const AAFClipAutomation tiny = GlFlat(1e-9f);
    // Rises from -40 to -8.5 dB at half a decibel a point, which is 0.005 dB a frame at this clip
    // length.
    const AAFClipAutomation ramp = GlCurve([](int i) { return -40.0 + i * 0.5; });
    // Falls to -100 dB between ends at -70. All of it lies under -60, where differences don't
    // count, so the dip must not earn a breakpoint.
    const AAFClipAutomation deep = GlCurve([](int i) { return i == 0 || i == 63 ? -70.0 : i < 32 ? -100.0 : -70.0; });
    const AAFClipAutomation vee = GlCurve([](int i) { return i <= 20 ? -i * 1.0 : -20.0 + (i - 20) * (20.0 / 43); });
    AAFClipAutomation notPresent = ramp;
    notPresent.present = false;
    struct Case {
        const char* what;
        float gain;
        const AAFClipAutomation* a;
        int64_t clipLength, offset, length;
        std::vector<std::pair<uint32_t, float>> want;
    };
    const float m6 = (float)(20 * std::log10(0.5));
    // A gain alone gives one point and a changing curve at least two. The end levels allow for the
    // missing frame: the ramp's is -8.5 less a hundredth of 0.5, and the V's is a hundredth of a
    // step of 20 / 43 dB below 0. A gain of 100 is +40 dB, so it meets the +36 limit.
    const Case cases[] = {
        {"gain 1, no automation", 1.0f, nullptr, 6300, 0, 6300, {}},
        {"factors within 0.0006 of 1", 1.0f, &nearOne, 6300, 0, 6300, {}},
        {"gain 0.5 flat", 0.5f, &flat, 6300, 0, 6300, {{0, m6}}},
        {"gain 0", 0.0f, nullptr, 6300, 0, 6300, {{0, -144.0f}}},
        {"negative gain is silence", -2.0f, nullptr, 6300, 0, 6300, {{0, -144.0f}}},
        {"gain 100 clamps to +36", 100.0f, nullptr, 6300, 0, 6300, {{0, 36.0f}}},
        {"factor 1e-9 is -144", 1.0f, &tiny, 6300, 0, 6300, {{0, -144.0f}, {6299, -144.0f}}},
        {"automation not present", 0.5f, &notPresent, 6300, 0, 6300, {{0, m6}}},
        {"ramp keeps its ends", 1.0f, &ramp, 6300, 0, 6300, {{0, -40.0f}, {6299, -8.5f + (-0.5f / 100)}}},
        {"a V keeps its three corners", 1.0f, &vee, 6300, 0, 6300, {{0, 0.0f}, {2000, -20.0f}, {6299, -0.2f / 43}}},
        {"dip below -60 adds nothing", 1.0f, &deep, 6300, 0, 6300, {{0, -70.0f}, {6299, -70.0f}}},
        {"length 0", 0.5f, nullptr, 6300, 0, 0, {}},
        {"one-frame clip ignores the curve", 1.0f, &ramp, 1, 0, 1, {}},
        // Starts 10 points in: -35 dB there, the last frame 2,099 further on.
        {"placed part inside the clip", 1.0f, &ramp, 6300, 1000, 2100, {{0, -35.0f}, {2099, -35.0f + 2099 * 0.005f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Ptx::GainPoint> got = PtxGainLine(c.gain, c.a, c.clipLength, c.offset, c.length);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].position, c.want[i].first) << i;
            EXPECT_NEAR(got[i].gain, c.want[i].second, 1e-3) << i;
        }
    }
}

// The simplified line may leave the curve by a quarter of a decibel at the curve's points. Seeded
// random walks check that bound, and also that the line starts on the first frame and ends on the
// last.
TEST(PtxGainLine, RandomCurvesStayWithinAQuarterDecibel)
{
    std::mt19937 rng(1234);
    std::uniform_real_distribution<double> step(-6, 6), start(-80, 10);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(round);
        double db[64];
        db[0] = start(rng);
        // Every third round takes steps of a tenth the size. Such smooth curves let many points be
        // dropped, which is where the error bound is put to work.
        for (int i = 1; i < 64; i++)
            db[i] = std::min(30.0, std::max(-130.0, db[i - 1] + step(rng) * (round % 3 == 0 ? 0.1 : 1)));
        const AAFClipAutomation a = GlCurve([&](int i) { return db[i]; });
        const int64_t len = 63 * 1000; // the 64 points fall on whole frames
        const std::vector<Ptx::GainPoint> got = PtxGainLine(1.0f, &a, len, 0, len);
        ASSERT_GE(got.size(), 2u);
        ASSERT_EQ(got.front().position, 0u);
        ASSERT_EQ(got.back().position, (uint32_t)len - 1);
        for (int i = 0; i < 64; i++) {
            // Read back from the stored factor, since rounding to float has moved it a little from
            // db[i].
            const double curve = 20 * std::log10((double)a.factors[i]);
            if (curve <= -60)
                continue;
            // Point 63 falls on frame 63000, one past the end, so it is compared at frame 62999.
            const double p = std::min<double>(i * 1000.0, (double)len - 1);
            size_t k = 1;
            // Finds the segment that holds p, stopping at the last one. With breakpoints at 0,
            // 3000 and 62999, a p of 5000 gives k = 2, the segment from 3000 to 62999.
            while (k + 1 < got.size() && got[k].position < p)
                k++;
            const double t = (p - got[k - 1].position) / (double)(got[k].position - got[k - 1].position);
            const double line = (1 - t) * got[k - 1].gain + t * got[k].gain;
            // Levels under -60 count as -60, so a line that dives below is raised before
            // comparing. The extra 0.02 covers rounding and the last point's one-frame shift,
            // which costs at most 0.006 dB at 6 dB a step.
            EXPECT_LE(std::fabs(std::max(line, -60.0) - curve), 0.25 + 0.02) << "point " << i;
        }
        // Inside points are curve points, at their place and level.
        for (size_t k = 1; k + 1 < got.size(); k++) {
            ASSERT_EQ(got[k].position % 1000, 0u) << k;
            const int i = (int)(got[k].position / 1000);
            EXPECT_FLOAT_EQ(got[k].gain, (float)(20 * std::log10((double)a.factors[i]))) << k;
        }
    }
}

// A zigzag in dB, peaks near 0 and valleys near -35, drawn straight between
// random corners: every corner is needed and nothing else is.
TEST(PtxGainLine, RandomZigzagsKeepExactlyTheirCorners)
{
    std::mt19937 rng(99);
    for (int round = 0; round < 100; round++) {
        SCOPED_TRACE(round);
        std::vector<int> at = {0};
        // Corners are 1 to 9 points apart, and the last is pulled back to 63 so that the zigzag
        // spans the whole curve.
        while (at.back() < 63)
            at.push_back(std::min(63, at.back() + 1 + (int)(rng() % 9)));
        std::vector<double> level;
        // Even corners lie from 0 to -9 and odd ones from -30 to -39, so each leg moves at least
        // 21 dB. No corner can then be dropped within the tolerance, and nothing comes near the
        // -60 dB floor where detail is ignored.
        for (size_t k = 0; k < at.size(); k++)
            level.push_back(k % 2 ? -30.0 - (double)(rng() % 10) : -(double)(rng() % 10));
        double db[64];
        for (size_t k = 0; k + 1 < at.size(); k++)
            for (int i = at[k]; i <= at[k + 1]; i++)
                db[i] = level[k] + (level[k + 1] - level[k]) * (i - at[k]) / (double)(at[k + 1] - at[k]);
        const AAFClipAutomation a = GlCurve([&](int i) { return db[i]; });
        const std::vector<Ptx::GainPoint> got = PtxGainLine(1.0f, &a, 63000, 0, 63000);
        ASSERT_EQ(got.size(), at.size());
        // The end points are left out because the last one sits a frame early, where a steep leg
        // has a slightly different level.
        for (size_t k = 1; k + 1 < at.size(); k++) {
            EXPECT_EQ(got[k].position, (uint32_t)at[k] * 1000) << k;
            EXPECT_NEAR(got[k].gain, level[k], 1e-4) << k;
        }
    }
}

TEST(PtxClipGain, LinesGiveTheBuildersSession)
{
    struct Case {
        const char* what;
        std::vector<GainLineSpec> before;
        uint32_t clip;
        GainLineSpec line;
    };
    // The second line takes the outer values the format allows: the largest 32-bit start, gains of
    // -144 and +36 dB, and a point on frame 499, the last of a 500-frame clip.
    const Case cases[] = {
        {"first line of an empty table", {}, 2, {10, {{0, -6.0f}}}},
        {"after a line", {{7, {{0, -3.0f}}}}, 3, {0xFFFFFFFFu, {{0, -144.0f}, {5, 36.0f}, {499, 0.0f}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MediaDesc d = GlMedia(c.before);
        const Built was = Build(MediaSession(d));
        WriteFileBytes(SeedDir("seeds-clip") + "/gain-" + std::to_string(&c - cases), was.plain);
        Ptx::File f = Loaded(was);
        std::vector<Ptx::GainPoint> pts;
        for (const auto& p : c.line.points)
            pts.push_back({p.first, p.second});
        std::string note;
        ASSERT_TRUE(Ptx::SetClipGain(f, c.clip, c.line.start, pts, &note)) << f.error;
        MediaDesc want = d;
        // A clip refers to its line by index, and a new line goes last, so the index equals the
        // number of lines there were before: 0 for the empty table, 1 after one line.
        want.clips[c.clip].gain = (uint32_t)c.before.size();
        std::vector<GainLineSpec> lines = c.before;
        lines.push_back(c.line);
        want.after = {GainTable(lines, 40)};
        const Built b = Build(MediaSession(want));
        EXPECT_TRUE(f.bytes == b.plain);
        EXPECT_EQ(TreeDiff(f.blocks, b.tree), "");
        char text[200];
        std::snprintf(text, sizeof text, "clip #%u: gain line #%zu, %zu point%s from %.2f dB", c.clip,
                      c.before.size(), pts.size(), pts.size() == 1 ? "" : "s", (double)pts[0].gain);
        EXPECT_EQ(note, text);
    }
}

TEST(PtxClipGain, RefusalsNameTheReasonAndLeaveTheSession)
{
    auto none = [](MediaDesc&) {};
    const std::vector<Ptx::GainPoint> one = {{0, -6.0f}};
    struct Case {
        const char* what;
        uint32_t clip;
        uint64_t start;
        std::vector<Ptx::GainPoint> points;
        std::function<void(MediaDesc&)> session;
        std::string error;
    };
    // The 65,536 points all share one position, so the expected text also shows that the count is
    // checked before the time order. A clip whose gain field is 0 already has gain, because 0 is
    // the index of the first line and not a sign for none.
    const Case cases[] = {
        {"no points", 2, 0, {}, none, "bad gain line"},
        {"65,536 points", 2, 0, std::vector<Ptx::GainPoint>(65536), none, "bad gain line"},
        {"start past 32 bits", 2, 1ull << 32, one, none, "bad gain line"},
        {"+36.01 dB", 2, 0, {{0, 36.01f}}, none, "gain out of range"},
        {"NaN", 2, 0, {{0, NAN}}, none, "gain out of range"},
        {"positions repeat", 2, 0, {{5, 0}, {5, 1}}, none, "gain points must come in time order"},
        {"no table", 2, 0, one, [](MediaDesc& d) { d.after.clear(); }, "no clip gain table"},
        {"count over the lines", 2, 0, one, [](MediaDesc& d) { d.after = {GainTable({{7, {{0, 1}}}}, 40, 1)}; },
         "clip gain table not as expected"},
        {"count under the lines", 2, 0, one, [](MediaDesc& d) { d.after = {GainTable({{7, {{0, 1}}}}, 40, -1)}; },
         "clip gain table not as expected"},
        {"bad tag", 2, 0, one,
         [](MediaDesc& d) {
             // The table is laid out by hand here, with a count of 1 and a line whose first byte
             // has one bit flipped, since the usual helper writes the tag correctly.
             Bytes line = GainLineBytes({7, {{0, 1}}});
             line[0] ^= 1;
             d.after = {Block(0x41, 0x2637, 40).Raw({1, 0, 0, 0}).Raw(line)};
         },
         "clip gain table not as expected"},
        {"no clip list", 2, 0, one, [](MediaDesc&) {}, "no clip list"},
        {"no such clip", 4, 0, one, none, "no such clip"},
        {"whole-file clip", 0, 0, one, none, "the clip already has gain, or its record is not as expected"},
        {"clip already has gain", 2, 0, one, [](MediaDesc& d) { d.clips[2].gain = 0; },
         "the clip already has gain, or its record is not as expected"},
        {"u16 after the field", 2, 0, one, [](MediaDesc& d) { d.clips[2].beforeId = 3; },
         "the clip already has gain, or its record is not as expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MediaDesc d = GlMedia();
        c.session(d);
        Session s = MediaSession(d);
        // The clip list can't be left out through the description, so it is taken from the
        // finished session. The index relies on the order in which MediaSession lays its top
        // blocks and must follow any change there.
        if (c.error == "no clip list")
            s.top.erase(s.top.begin() + 4);
        const Built b = Build(s);
        Ptx::File f = Loaded(b);
        EXPECT_FALSE(Ptx::SetClipGain(f, c.clip, c.start, c.points));
        EXPECT_EQ(f.error, c.error);
        EXPECT_EQ(KitUntouched(f, b), "");
    }
    // A second line on one clip is refused once the first is in.
    const Built b = Build(MediaSession(GlMedia()));
    Ptx::File f = Loaded(b);
    ASSERT_TRUE(Ptx::SetClipGain(f, 3, 0, one)) << f.error;
    // The file has already been edited once, so the refusal is measured against this copy and not
    // against the built session.
    const std::vector<uint8_t> after = f.bytes;
    EXPECT_FALSE(Ptx::SetClipGain(f, 3, 0, one));
    EXPECT_EQ(f.error, "the clip already has gain, or its record is not as expected");
    EXPECT_TRUE(f.bytes == after);
}
