#include "conform/EdlConform.h"
#include "conform/PictureMatcher.h"

#include "support/CutDescription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace PictureConform;
using CutFixture::Seg;
using EdlConform::Confirmation;
using EdlConform::Edl;
using EdlConform::Event;

namespace {

Edl EdlOfCut(const CutFixture::Cut& cut, const CutFixture::EdlOptions& options = {})
{
    Edl edl;
    std::string error;
    EXPECT_TRUE(EdlConform::Parse(CutFixture::EdlText(cut, options), CutFixture::TimecodeRate(cut), edl, error))
        << error;
    return edl;
}

// Drops the EDL's first event, as when the movie carries a leader the EDL
// does not list: the EDL's record start then lies after the movie's frame 0.
void DropFirstEvent(Edl& edl)
{
    edl.events.erase(edl.events.begin());
    edl.recordStart = edl.events.front().recordIn;
}

Region MatchedRegion(int32_t newStart, int32_t newEnd, int32_t offset, bool ambiguous = false)
{
    Region r;
    r.newStart = newStart;
    r.newEnd = newEnd;
    r.oldStart = newStart - offset;
    r.oldEnd = newEnd - offset;
    r.offset = offset;
    r.ambiguous = ambiguous;
    r.strongFrames = newEnd - newStart;
    r.meanNcc = 0.9;
    return r;
}

// A map laid out by hand at 24 fps: only what the confirmation reads.
ConformMap HandMap(int32_t oldFrames, int32_t newFrames, std::vector<Region> regions, bool timecodes = true)
{
    ConformMap m;
    m.fps = Rational{24, 1};
    m.oldMovie.frames = oldFrames;
    m.newMovie.frames = newFrames;
    if (timecodes)
        m.oldMovie.startTimecode = m.newMovie.startTimecode = "01:00:00:00";
    m.regions = std::move(regions);
    return m;
}

// The picture's answer per new frame: where matched as the main use or
// replaced at the same timing, else -1; and the old frame its region names
// whatever the region (-1 for new picture).
struct FrameAnswer {
    int32_t old = -1;
    int32_t named = -1;
    bool ambiguous = false, suspect = false;
};

std::vector<FrameAnswer> Frames(const ConformMap& m)
{
    std::vector<FrameAnswer> out((size_t)m.newMovie.frames);
    for (const Region& r : m.regions)
        for (int32_t f = r.newStart; f < r.newEnd; ++f)
            out[(size_t)f] = {(r.type == Region::Matched && r.primary) || r.type == Region::ReplacedSameTiming
                                  ? f - r.offset
                                  : -1,
                              r.type == Region::New ? -1 : f - r.offset, r.ambiguous, r.suspect};
    return out;
}

// The straightforward form: every source frame of every pair of events with
// one key, checked frame by frame.
std::vector<int32_t> PlainFrameMap(const Edl& a, const Edl& b, int64_t startA, int64_t startB, int32_t framesA,
                                   int32_t framesB, std::vector<int32_t>* alternatives)
{
    std::vector<int32_t> out((size_t)framesB, -2);
    if (alternatives)
        alternatives->assign((size_t)framesB, -1);
    for (const Event& e : b.events) {
        const int64_t lo = std::max<int64_t>(e.recordIn - startB, 0);
        const int64_t hi = std::min<int64_t>(e.recordOut - startB, framesB);
        if (lo >= hi || e.Black() || e.speedChanged)
            continue;
        for (int64_t f = lo; f < hi; ++f)
            out[(size_t)f] = -1;
        for (const Event& x : a.events) {
            if (x.Black() || x.speedChanged || x.Key() != e.Key())
                continue;
            for (int64_t s = std::max(e.sourceIn, x.sourceIn); s < std::min(e.sourceOut, x.sourceOut); ++s) {
                const int64_t f = e.recordIn - startB + (s - e.sourceIn);
                const int64_t v = x.recordIn - startA + (s - x.sourceIn);
                if (f < lo || f >= hi || v < 0 || v >= framesA)
                    continue;
                int32_t& slot = out[(size_t)f];
                if (slot < 0 || slot == v)
                    slot = (int32_t)v;
                else if (alternatives && (*alternatives)[(size_t)f] == -1)
                    (*alternatives)[(size_t)f] = (int32_t)v;
            }
        }
    }
    return out;
}

} // namespace

TEST(EdlConfirm, FrameMapAnswersFrameByFrame)
{
    const auto ev = [](const char* reel, int64_t sIn, int64_t sOut, int64_t rIn) {
        Event e;
        e.reel = reel;
        e.sourceIn = sIn;
        e.sourceOut = sOut;
        e.recordIn = rIn;
        e.recordOut = rIn + (sOut - sIn);
        return e;
    };
    Edl a, b;
    a.events = {ev("R1", 1000, 1010, 100), ev("R2", 2000, 2010, 110), ev("R1", 1005, 1010, 120)};
    b.events = {ev("R2", 2000, 2010, 500), ev("BL", 0, 4, 510), ev("R1", 1000, 1006, 514), ev("R3", 0, 3, 520)};
    Event slow = ev("R1", 1000, 1004, 523);
    slow.speedChanged = true;
    b.events.push_back(slow);
    b.events.push_back(ev("R2", 2005, 2008, 503)); // overlaps the first: wins over frames 3..5

    std::vector<int32_t> alt;
    const std::vector<int32_t> got = EdlConform::FrameMap(a, b, 100, 500, 30, 30, &alt);
    std::vector<int32_t> want(30, -2);
    for (int f = 0; f < 10; ++f)
        want[(size_t)f] = 10 + f; // R2 at old 10..19
    for (int f = 3; f < 6; ++f)
        want[(size_t)f] = 15 + (f - 3);
    for (int f = 14; f < 20; ++f)
        want[(size_t)f] = f - 14; // R1 at old 0..5
    for (int f = 20; f < 23; ++f)
        want[(size_t)f] = -1; // R3: nowhere in A
    EXPECT_EQ(got, want);
    std::vector<int32_t> wantAlt(30, -1);
    for (int f = 19; f < 20; ++f)
        wantAlt[(size_t)f] = 20; // R1's frame 1005 is also at old 20
    EXPECT_EQ(alt, wantAlt);
    EXPECT_EQ(EdlConform::FrameMap(a, b, 100, 500, 30, 30, nullptr), want);
    // A movie A of 12 frames leaves R1's second use outside it.
    std::vector<int32_t> shortAlt;
    EdlConform::FrameMap(a, b, 100, 500, 12, 30, &shortAlt);
    EXPECT_EQ(shortAlt, std::vector<int32_t>(30, -1));
    EXPECT_TRUE(EdlConform::FrameMap(a, b, 100, 500, 30, 0, &alt).empty());
}

TEST(EdlConfirm, FrameMapOverOverlapsEqualsThePlainForm)
{
    // Small random EDLs with few keys, so sources overlap, repeat and nest.
    std::mt19937 rng(7);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 300; ++round) {
        Edl a, b;
        for (Edl* edl : {&a, &b}) {
            const int events = pick(0, 12);
            int64_t rec = 86400 + pick(-5, 5);
            for (int i = 0; i < events; ++i) {
                Event e;
                e.reel = pick(0, 9) == 0 ? "BL" : (pick(0, 2) ? "AX" : "A2");
                e.clipName = pick(0, 3) == 0 ? "SHOT" : "";
                e.sourceIn = 3600 + pick(0, 60);
                e.sourceOut = e.sourceIn + pick(-2, 25);
                e.recordIn = rec + pick(-4, 4);
                e.recordOut = e.recordIn + pick(0, 25);
                e.speedChanged = pick(0, 12) == 0;
                rec = e.recordOut;
                edl->events.push_back(e);
            }
        }
        const int64_t startA = 86400 + pick(-10, 10), startB = 86400 + pick(-10, 10);
        const int32_t framesA = pick(0, 150), framesB = pick(0, 150);
        std::vector<int32_t> alt, plainAlt;
        const std::vector<int32_t> got = EdlConform::FrameMap(a, b, startA, startB, framesA, framesB, &alt);
        const std::vector<int32_t> plain = PlainFrameMap(a, b, startA, startB, framesA, framesB, &plainAlt);
        ASSERT_EQ(got, plain) << "round " << round;
        ASSERT_EQ(alt, plainAlt) << "round " << round;
    }
}

TEST(EdlConfirm, EdlsThatAgreeEverywhereConfirmTheMapAsItIs)
{
    // Shot 2 replaced at its timing by shot 8, shot 9 inserted, shots 3 and 4
    // moved apart.
    const CutFixture::Cut oldCut{{Seg(1, 0, 100), Seg(2, 0, 100), Seg(3, 0, 100), Seg(4, 0, 100)}};
    const CutFixture::Cut newCut{{Seg(1, 0, 100), Seg(8, 0, 100), Seg(3, 0, 100), Seg(9, 0, 50), Seg(4, 0, 100)}};
    const ConformMap map = CutFixture::ExpectedMap(oldCut, newCut);
    bool replaced = false, inserted = false;
    for (const Region& r : map.regions) {
        replaced = replaced || r.type == Region::ReplacedSameTiming;
        inserted = inserted || r.type == Region::New;
    }
    ASSERT_TRUE(replaced && inserted) << CutFixture::Describe(map);

    struct Row {
        const char* what;
        CutFixture::EdlOptions options;
    };
    std::vector<Row> rows(4);
    rows[0].what = "plain";
    rows[1].what = "every event on reel AX without clip names";
    rows[1].options.axReels = true;
    rows[1].options.clipNames = false;
    rows[2].what = "events out of order, CR LF";
    rows[2].options.reverse = true;
    rows[2].options.crlf = true;
    rows[3].what = "long reel names, no FCM line";
    rows[3].options.reelLength = 32;
    rows[3].options.fcm = false;
    for (const Row& row : rows) {
        Confirmation c;
        const ConformMap got = EdlConform::Confirm(map, EdlOfCut(oldCut, row.options), EdlOfCut(newCut, row.options), c);
        EXPECT_TRUE(c.used) << row.what;
        EXPECT_EQ(c.text, "confirmed by the EDLs (100% agree; 0 frames pinned)") << row.what;
        EXPECT_EQ(c.agreement, 1.0) << row.what;
        EXPECT_EQ(c.pinned, 0) << row.what;
        EXPECT_EQ(c.flagged, 0) << row.what;
        std::string why;
        EXPECT_TRUE(CutFixture::SameLayout(got, map, &why)) << row.what << ": " << why;
        for (const Region& r : got.regions) {
            EXPECT_EQ(r.strongFrames, r.type == Region::New ? 0 : r.newEnd - r.newStart) << row.what;
            EXPECT_EQ(r.meanNcc, 0.0) << row.what;
            EXPECT_EQ(r.reasons, 0) << row.what;
            EXPECT_FALSE(r.ambiguous || r.suspect) << row.what;
        }
        EXPECT_EQ(got.oldMovie.startTimecode, map.oldMovie.startTimecode);
        EXPECT_EQ(got.stats.coverage, map.stats.coverage);
    }
}

TEST(EdlConfirm, RecordTimesOffAgainstTheMoviesAreFound)
{
    const CutFixture::Cut oldCut{{Seg(7, 0, 37), Seg(1, 0, 100), Seg(2, 0, 100), Seg(3, 0, 100)}};
    const CutFixture::Cut newCut{{Seg(7, 0, 37), Seg(1, 0, 100), Seg(3, 0, 100), Seg(2, 0, 100)}};
    const ConformMap expected = CutFixture::ExpectedMap(oldCut, newCut);
    {
        // The movies carry a 37-frame leader the EDLs leave out, and no start
        // timecode: the EDLs' own record starts are 37 frames late, and only
        // the search over shifts that line edits up with cuts finds them.
        ConformMap map = expected;
        map.oldMovie.startTimecode.clear();
        map.newMovie.startTimecode.clear();
        Edl oldEdl = EdlOfCut(oldCut), newEdl = EdlOfCut(newCut);
        DropFirstEvent(oldEdl);
        DropFirstEvent(newEdl);
        Confirmation c;
        const ConformMap got = EdlConform::Confirm(map, oldEdl, newEdl, c);
        EXPECT_EQ(c.text, "confirmed by the EDLs (100% agree; 0 frames pinned)");
        std::string why;
        EXPECT_TRUE(CutFixture::SameLayout(got, expected, &why)) << why;
        EXPECT_TRUE(got.oldMovie.startTimecode.empty());
    }
    {
        // One picture, no cuts to line up with: the old EDL's records run 37
        // frames behind its movie's timecode, and the offset that every firm
        // frame shares is taken out before grading.
        const CutFixture::Cut cut{{Seg(1, 0, 150), Seg(2, 0, 150)}};
        const ConformMap map = CutFixture::ExpectedMap(cut, cut);
        ASSERT_EQ(map.regions.size(), 1u);
        Edl oldEdl = EdlOfCut(cut);
        for (Event& e : oldEdl.events)
            e.recordIn += 37, e.recordOut += 37;
        oldEdl.recordStart += 37;
        Confirmation c;
        const ConformMap got = EdlConform::Confirm(map, oldEdl, EdlOfCut(cut), c);
        EXPECT_EQ(c.text, "confirmed by the EDLs (100% agree; 0 frames pinned)");
        std::string why;
        EXPECT_TRUE(CutFixture::SameLayout(got, map, &why)) << why;
    }
}

TEST(EdlConfirm, AFirmFrameTheEdlsPlaceElsewhereIsFlagged)
{
    const CutFixture::Cut oldCut{{Seg(1, 0, 400), Seg(2, 0, 400), Seg(3, 0, 24), Seg(4, 0, 400), Seg(5, 0, 400)}};
    const CutFixture::Cut newCut{{Seg(1, 0, 400), Seg(4, 0, 400), Seg(3, 0, 24), Seg(2, 0, 400), Seg(5, 0, 400)}};
    const ConformMap map = CutFixture::ExpectedMap(oldCut, newCut);
    Edl newEdl = EdlOfCut(newCut);
    // The new EDL names shot 3's source 5 frames late: 19 of its frames are
    // placed 5 old frames on, the last 5 nowhere in the old movie.
    for (Event& e : newEdl.events)
        if (e.reel == CutFixture::ReelName(3, {}))
            e.sourceIn += 5, e.sourceOut += 5;
    Confirmation c;
    const ConformMap got = EdlConform::Confirm(map, EdlOfCut(oldCut), newEdl, c);
    EXPECT_TRUE(c.used);
    EXPECT_EQ(c.flagged, 24);
    EXPECT_EQ(c.pinned, 0);
    EXPECT_DOUBLE_EQ(c.agreement, 1600.0 / 1619.0);
    EXPECT_EQ(c.text, "confirmed by the EDLs (99% agree; 0 frames pinned, some disagree - flagged)");
    std::string why;
    EXPECT_TRUE(CutFixture::SameLayout(got, map, &why)) << why;
    for (const Region& r : got.regions) {
        const bool shot3 = r.newStart == 800 && r.newEnd == 824;
        EXPECT_EQ(r.suspect, shot3) << r.newStart;
        EXPECT_EQ(r.reasons, shot3 ? kReasonEdlFlagged : 0) << r.newStart;
        EXPECT_FALSE(r.ambiguous);
    }
}

TEST(EdlConfirm, AgreementDecidesUseAndWhatSoftFramesBecome)
{
    // Shots 1, 4 (an ambiguous still stretch the picture places at its own
    // offset), 2 (where the picture places its frames at old 0, against the
    // EDLs: w frames) and 3. Firm frames: 100 + w + rest.
    struct Row {
        const char* what;
        int32_t wrong, rest;
        bool soft;
        std::string text;
        int32_t pinned;
    };
    const std::vector<Row> rows = {
        {"every frame agrees", 0, 400, true, "confirmed by the EDLs (100% agree; 50 frames pinned)", 50},
        {"exactly 0.98", 10, 390, true, "confirmed by the EDLs (98% agree; 50 frames pinned, some disagree - flagged)", 50},
        {"just under 0.98", 11, 389, true, "the EDLs only partly agree (98%) - where they differ it is flagged", 0},
        {"exactly 0.9", 50, 350, true, "the EDLs only partly agree (90%) - where they differ it is flagged", 0},
        {"just under 0.9", 51, 349, true, "the EDLs don't line up with the picture - not used", 0},
        {"47 frames covered", 0, 0, false, "the EDLs don't cover this picture - not used", 0},
        {"48 frames covered", 0, 1, false, "confirmed by the EDLs (100% agree; 0 frames pinned)", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const int32_t head = row.soft ? 100 : 47;
        CutFixture::Cut cut{{Seg(1, 0, head)}};
        std::vector<Region> regions{MatchedRegion(0, head, 0)};
        int32_t at = head;
        if (row.soft) {
            cut.segments.push_back(Seg(4, 0, 50));
            regions.push_back(MatchedRegion(at, at + 50, 0, true));
            at += 50;
        }
        if (row.wrong > 0) {
            cut.segments.push_back(Seg(2, 0, row.wrong));
            regions.push_back(MatchedRegion(at, at + row.wrong, at));
            at += row.wrong;
        }
        if (row.rest > 0) {
            cut.segments.push_back(Seg(3, 0, row.rest));
            regions.push_back(MatchedRegion(at, at + row.rest, 0));
            at += row.rest;
        }
        const ConformMap map = HandMap(at, at, regions);
        Confirmation c;
        const ConformMap got = EdlConform::Confirm(map, EdlOfCut(cut), EdlOfCut(cut), c);
        EXPECT_EQ(c.text, row.text);
        const bool used = row.text.find("not used") == std::string::npos;
        EXPECT_EQ(c.used, used);
        EXPECT_EQ(c.pinned, row.pinned);
        EXPECT_EQ(c.flagged, used ? row.wrong : 0);
        const std::vector<FrameAnswer> before = Frames(map), after = Frames(got);
        for (int32_t f = 0; f < at; ++f) {
            // The picture's answers stand; soft frames lose their flag only
            // when pinned, contradicted firm frames become suspect.
            EXPECT_EQ(after[(size_t)f].named, before[(size_t)f].named) << f;
            const bool soft = row.soft && f >= head && f < head + 50;
            const bool wrong = f >= at - row.rest - row.wrong && f < at - row.rest;
            EXPECT_EQ(after[(size_t)f].ambiguous, soft && row.pinned == 0) << f;
            EXPECT_EQ(after[(size_t)f].suspect, used && wrong) << f;
        }
        if (!used) {
            EXPECT_EQ(got.regions.size(), map.regions.size());
        }
    }
}

TEST(EdlConfirm, EqualScoresGoToCutHitsThenToTheStatedStarts)
{
    // The movies carry a 37-frame leader the EDLs leave out, so their record
    // starts are 37 late. The first and last two frames the EDLs cover are
    // ambiguous: they show which start pair won, since a pair shifted by k
    // leaves k of them uncovered (unpinned). Every start pair shifted alike
    // on both sides agrees on every firm frame: equal scores.
    struct Row {
        const char* what;
        bool midCut; // the map also sees the cut between the two shots
        int32_t pinned;
        bool headPinned, tailPinned;
    };
    const std::vector<Row> rows = {
        // Exact hits: the true pair at the leader and the mid cut, two frames
        // later at the last soft stretch. The true pair has more.
        {"more cut hits win over a nearer start", true, 4, true, true},
        // Without the mid cut both have the same hits; two frames later is
        // nearer to the stated (late) starts.
        {"equal hits: the nearer start wins", false, 2, true, false},
    };
    const CutFixture::Cut cut{{Seg(7, 0, 37), Seg(1, 0, 100), Seg(2, 0, 100)}};
    const int32_t n = 237;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<Region> regions{MatchedRegion(0, 37, 0), MatchedRegion(37, 39, 0, true)};
        if (row.midCut) {
            regions.push_back(MatchedRegion(39, 137, 0));
            regions.push_back(MatchedRegion(137, n - 2, 0));
        } else {
            regions.push_back(MatchedRegion(39, n - 2, 0));
        }
        regions.push_back(MatchedRegion(n - 2, n, 0, true));
        const ConformMap map = HandMap(n, n, regions, false);
        Edl edl = EdlOfCut(cut);
        DropFirstEvent(edl);
        Confirmation c;
        const ConformMap got = EdlConform::Confirm(map, edl, edl, c);
        EXPECT_TRUE(c.used) << c.text;
        EXPECT_EQ(c.pinned, row.pinned);
        const std::vector<FrameAnswer> after = Frames(got);
        EXPECT_EQ(!after[37].ambiguous && !after[38].ambiguous, row.headPinned);
        EXPECT_EQ(!after[n - 2].ambiguous && !after[n - 1].ambiguous, row.tailPinned);
    }
}

TEST(EdlConfirm, MapsThatAreNotOkComeBackAsTheyCame)
{
    const CutFixture::Cut cut{{Seg(1, 0, 100), Seg(2, 0, 100)}};
    ConformMap map = CutFixture::ExpectedMap(cut, cut);
    map.status = ConformMap::Cancelled;
    Confirmation c;
    c.text = "left over";
    c.used = true;
    const ConformMap got = EdlConform::Confirm(map, EdlOfCut(cut), EdlOfCut(cut), c);
    EXPECT_FALSE(c.used);
    EXPECT_TRUE(c.text.empty());
    EXPECT_EQ(got.status, ConformMap::Cancelled);

    // An empty new movie, and a rate of 0/0.
    map = HandMap(100, 0, {});
    EdlConform::Confirm(map, EdlOfCut(cut), EdlOfCut(cut), c);
    EXPECT_EQ(c.text, "the EDLs don't cover this picture - not used");
    map = CutFixture::ExpectedMap(cut, cut);
    map.fps = Rational{0, 0};
    // No rate: the EDLs' own starts, no search; still a verdict.
    const ConformMap same = EdlConform::Confirm(map, EdlOfCut(cut), EdlOfCut(cut), c);
    EXPECT_EQ(c.text, "confirmed by the EDLs (100% agree; 0 frames pinned)");
    EXPECT_EQ(same.regions.size(), map.regions.size());
}

TEST(EdlConfirm, TheMatchersCutTableHoldsUnderItsEdls)
{
    struct Row {
        const char* what;
        CutFixture::Cut oldCut, newCut;
    };
    const std::vector<Row> rows = {
        {"reordered", {{Seg(1, 0, 100), Seg(2, 0, 100), Seg(3, 0, 100)}},
         {{Seg(1, 0, 100), Seg(3, 0, 100), Seg(2, 0, 100)}}},
        {"middle removed", {{Seg(1, 0, 100), Seg(2, 0, 100), Seg(3, 0, 100)}}, {{Seg(1, 0, 100), Seg(3, 0, 100)}}},
        {"head trimmed, tail extended", {{Seg(1, 0, 100), Seg(2, 0, 100)}}, {{Seg(1, 7, 100), Seg(2, 0, 107)}}},
        {"shot inserted", {{Seg(1, 0, 100), Seg(2, 0, 100)}}, {{Seg(1, 0, 100), Seg(6, 0, 60), Seg(2, 0, 100)}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const ConformMap map = Match(CutFixture::SyntheticFingerprint(row.oldCut, "old.mov"),
                                     CutFixture::SyntheticFingerprint(row.newCut, "new.mov"), Params{}, nullptr, {},
                                     nullptr);
        ASSERT_EQ(map.status, ConformMap::Ok) << map.message;
        const ConformMap expected = CutFixture::ExpectedMap(row.oldCut, row.newCut);

        for (bool ax : {false, true}) {
            CutFixture::EdlOptions options;
            options.axReels = ax;
            options.clipNames = !ax;
            Confirmation c;
            const ConformMap got = EdlConform::Confirm(map, EdlOfCut(row.oldCut, options), EdlOfCut(row.newCut, options), c);
            ASSERT_TRUE(c.used) << c.text;
            EXPECT_EQ(c.flagged, 0);
            EXPECT_EQ(c.text.rfind("confirmed by the EDLs (100% agree; ", 0), 0u) << c.text;
            // Every frame keeps its old frame; away from the edits its flags
            // stay as the picture left them.
            const std::vector<FrameAnswer> before = Frames(map), after = Frames(got);
            for (int32_t f = 0; f < map.newMovie.frames; ++f) {
                EXPECT_EQ(after[(size_t)f].old, before[(size_t)f].old) << f;
                bool nearEdit = false;
                for (const ChangePoint& p : expected.changePoints)
                    nearEdit = nearEdit || (f >= p.newFrame - 2 && f <= p.newFrame + 1);
                if (!nearEdit) {
                    EXPECT_EQ(after[(size_t)f].ambiguous, before[(size_t)f].ambiguous) << f;
                    EXPECT_EQ(after[(size_t)f].suspect, before[(size_t)f].suspect) << f;
                }
            }
            // What the picture left uncertain at the edits the EDLs settle:
            // the confirmed map is the one the descriptions promise.
            std::string why;
            EXPECT_TRUE(CutFixture::SameLayout(got, expected, &why)) << why;
        }
    }
}

TEST(EdlConfirm, AChangeListConfirmsThroughItsTwoEdls)
{
    // Shot 2 (100 frames at old 2,956) is taken out; the list says so at
    // 01:02:03:04 and the old movie has no start timecode, so the changes
    // count from 01:00:00:00. (Counted from 01:02:03:04 itself they would be
    // 2,956 frames off: further than the search for shifts reaches.)
    const CutFixture::Cut oldCut{{Seg(1, 0, 2956), Seg(2, 0, 100), Seg(3, 0, 944)}};
    const CutFixture::Cut newCut{{Seg(1, 0, 2956), Seg(3, 0, 944)}};
    const ConformMap expected = CutFixture::ExpectedMap(oldCut, newCut);
    ConformMap map = expected;
    map.oldMovie.startTimecode.clear();
    map.newMovie.startTimecode = "01:00:00:00";
    std::string note = "kept";
    EXPECT_FALSE(EdlConform::ConfirmChangeList("", map, note));
    EXPECT_EQ(note, "kept");

    ASSERT_TRUE(EdlConform::ConfirmChangeList("1. -00:00:04:04 DELETE 01:02:03:04\n", map, note));
    EXPECT_EQ(note, "confirmed by the change list (100% agree; 0 frames pinned)");
    std::string why;
    EXPECT_TRUE(CutFixture::SameLayout(map, expected, &why)) << why;
    EXPECT_TRUE(map.oldMovie.startTimecode.empty());
    EXPECT_EQ(map.newMovie.startTimecode, "01:00:00:00");

    // A list that takes out half of what the picture lost: after the cut
    // the list and the picture disagree, and the map stays.
    map = expected;
    map.oldMovie.startTimecode.clear();
    ASSERT_TRUE(EdlConform::ConfirmChangeList("1. -00:00:02:02 DELETE 01:02:03:04\n", map, note));
    EXPECT_EQ(note, "the change list don't line up with the picture - not used");
    EXPECT_TRUE(CutFixture::SameLayout(map, expected, &why)) << why;
}

TEST(EdlConfirm, AChangeListThatReadsOnlyWithItsEndFrameLeavesTheMap)
{
    const CutFixture::Cut oldCut{{Seg(1, 0, 300), Seg(2, 0, 100)}};
    const CutFixture::Cut newCut{{Seg(1, 0, 300), Seg(5, 0, 1), Seg(2, 0, 100)}};
    const ConformMap expected = CutFixture::ExpectedMap(oldCut, newCut);
    ConformMap map = expected;
    std::string note;
    // Read with the end frame counted: a one-frame insert; without it,
    // nothing.
    ASSERT_TRUE(EdlConform::ConfirmChangeList("7. INSERT 01:00:12:12\n   01:00:12:12 01:00:14:00\n", map, note));
    EXPECT_EQ(note, "the change list can't be read (no changes in this list)");
    std::string why;
    EXPECT_TRUE(CutFixture::SameLayout(map, expected, &why)) << why;

    note = "kept";
    ASSERT_TRUE(EdlConform::ConfirmChangeList("nothing here\n", map, note));
    EXPECT_EQ(note, "the change list can't be read (no changes in this list)");
}

TEST(EdlConfirm, DropFrameListsConfirmTheSameMatchWhateverTheirSeparator)
{
    // Four minutes at 29.97 with drop-frame labels; the new cut moves C up,
    // trims B's head and E's tail.
    CutFixture::Cut oldCut{{Seg(1, 0, 900), Seg(2, 0, 900), Seg(3, 0, 900), Seg(4, 0, 900), Seg(5, 0, 900),
                            Seg(6, 0, 900), Seg(7, 0, 900), Seg(8, 0, 900)}};
    oldCut.fps = Rational{30000, 1001};
    oldCut.dropFrame = true;
    CutFixture::Cut newCut = oldCut;
    newCut.segments = {Seg(1, 0, 900), Seg(3, 0, 900), Seg(2, 45, 900), Seg(4, 0, 900), Seg(5, 0, 700),
                       Seg(6, 0, 900), Seg(7, 0, 900), Seg(8, 0, 900)};
    const ConformMap expected = CutFixture::ExpectedMap(oldCut, newCut);
    ASSERT_EQ(expected.oldMovie.startTimecode, "01:00:00;00");

    struct Row {
        const char* what;
        char separator;
        bool fcm;
        int64_t recordStart;
        bool agrees;
    };
    const int64_t dropStart = 107892, countedStart = 108000;
    for (const Row& row : {Row{"FCM DROP FRAME, semicolons", ';', true, dropStart, true},
                           Row{"FCM DROP FRAME, colons", ':', true, dropStart, true},
                           Row{"no FCM, semicolons", ';', false, dropStart, true},
                           Row{"no FCM, colons", ':', false, countedStart, false}}) {
        SCOPED_TRACE(row.what);
        CutFixture::EdlOptions options;
        options.frameSeparator = row.separator;
        options.fcm = row.fcm;
        const Edl oldEdl = EdlOfCut(oldCut, options), newEdl = EdlOfCut(newCut, options);
        EXPECT_EQ(oldEdl.recordStart, row.recordStart);
        EXPECT_EQ(newEdl.recordStart, row.recordStart);
        Confirmation c;
        const ConformMap got = EdlConform::Confirm(expected, oldEdl, newEdl, c);
        if (!row.agrees) {
            // Without an FCM line colons count every label: the lists drift
            // two frames a minute from the picture.
            EXPECT_TRUE(!c.used || c.flagged > 0) << c.text;
            continue;
        }
        EXPECT_TRUE(c.used) << c.text;
        EXPECT_EQ(c.text, "confirmed by the EDLs (100% agree; 0 frames pinned)");
        EXPECT_EQ(c.flagged, 0);
        std::string why;
        EXPECT_TRUE(CutFixture::SameLayout(got, expected, &why)) << why;
    }
}

TEST(EdlConfirm, ListsThatStopShortSayHowMuchOfTheNewCutTheyCover)
{
    // Six shots of 100 frames; the new cut swaps the middle pair.
    const CutFixture::Cut oldCut{{Seg(1, 0, 100), Seg(2, 0, 100), Seg(3, 0, 100), Seg(4, 0, 100), Seg(5, 0, 100),
                                  Seg(6, 0, 100)}};
    const CutFixture::Cut newCut{{Seg(1, 0, 100), Seg(2, 0, 100), Seg(4, 0, 100), Seg(3, 0, 100), Seg(5, 0, 100),
                                  Seg(6, 0, 100)}};
    const ConformMap expected = CutFixture::ExpectedMap(oldCut, newCut);
    const auto firstEvents = [](Edl edl, size_t n) {
        edl.events.resize(n);
        edl.recordEnd = edl.events.back().recordOut;
        return edl;
    };
    const auto lastEvents = [](Edl edl, size_t n) {
        edl.events.erase(edl.events.begin(), edl.events.end() - (ptrdiff_t)n);
        edl.recordStart = edl.events.front().recordIn;
        return edl;
    };
    // The first frames of the list cut off, as a leader the list leaves out.
    const auto leader = [](Edl edl, int64_t frames) {
        edl.recordStart += frames;
        for (Event& e : edl.events) {
            const int64_t cut = std::max<int64_t>(0, std::min(edl.recordStart - e.recordIn, e.recordOut - e.recordIn));
            e.recordIn += cut, e.sourceIn += cut;
        }
        edl.events.erase(std::remove_if(edl.events.begin(), edl.events.end(),
                                        [](const Event& e) { return e.recordIn >= e.recordOut; }),
                         edl.events.end());
        return edl;
    };
    const Edl oldEdl = EdlOfCut(oldCut), newEdl = EdlOfCut(newCut);
    struct Row {
        const char* what;
        Edl oldEdl, newEdl;
        double covered;
        std::string note;
    };
    const std::vector<Row> rows = {
        {"whole lists", oldEdl, newEdl, 1.0, ""},
        {"the new list's first third", oldEdl, firstEvents(newEdl, 2), 200.0 / 600.0,
         " - the lists cover 33% of the new cut and stop at 01:00:08:08"},
        // The new cut's third, fifth and sixth shots are old picture past
        // the old list's end: not covered, and not flagged either.
        {"the old list's first half", firstEvents(oldEdl, 3), newEdl, 0.5,
         " - the lists cover 50% of the new cut and stop at 01:00:16:16"},
        {"the new list's last half", oldEdl, lastEvents(newEdl, 3), 0.5,
         " - the lists cover 50% of the new cut, from 01:00:12:12"},
        // Ten seconds before the first event are a leader, no news.
        {"a leader of ten seconds", oldEdl, leader(newEdl, 240), 360.0 / 600.0, ""},
        {"the new list's middle third", oldEdl, lastEvents(firstEvents(newEdl, 4), 2), 200.0 / 600.0,
         " - the lists cover 33% of the new cut, from 01:00:08:08 to 01:00:16:16"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Confirmation c;
        const ConformMap got = EdlConform::Confirm(expected, row.oldEdl, row.newEdl, c);
        ASSERT_TRUE(c.used) << c.text;
        EXPECT_NEAR(c.covered, row.covered, 1e-9);
        EXPECT_EQ(c.text, "confirmed by the EDLs (100% agree; 0 frames pinned)" + row.note);
        std::string why;
        EXPECT_TRUE(CutFixture::SameLayout(got, expected, &why)) << why;
    }
}
