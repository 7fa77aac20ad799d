/*
 * Carries a session of events, results and scenes over from an old picture cut to a new one and
 * checks where each lands. The tests build the global `eng` with AddSpot and AddScene, derive a
 * ConformMap from two described cuts, and run ConformApplyToSession, mostly through Apply.
 * Unlinked events follow their own frame, linked ones follow their scene, and material whose
 * picture is gone is parked after the new end. Where a ConformPrep is used, ConformMakeRoom comes
 * first, then ConformIndexResults if wanted, the apply itself, and ConformFinishApply last when
 * finishOutside is set. As `eng` is shared, a session must be reset before it is built.
 */
#include "conform/ConformApply.h"

#include "model/Engine.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "model/Undo.h"
#include "platform/Seams.h"
#include "ui/timeline/ConformBadge.h"

#include "support/CutDescription.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace PictureConform;
using CutFixture::Seg;

namespace {

// The session second at which the old picture starts. At 24 frames a second, old frame 48 lies at
// 10 + 48 / 24 = 12 s.
constexpr double kOldOff = 10.0;

// Handed to the apply step as its time formatter; its three decimals appear in the names of parked
// ranges, such as "Removed 12.000 - 14.000".
std::string SecondsText(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s);
    return text;
}

// A Spot of `frames` frames at old picture frame `frame` with one result
// starting a hundredth of a second before it.
int32_t AddSpot(double frame, double frames, int32_t sceneLink = -1, ShapeType shape = ShapeType::Spot)
{
    SyncEvent e;
    e.shape = shape;
    e.time = (float)(kOldOff + frame / 24.0);
    e.duration = (float)(frames / 24.0);
    e.sceneLink = sceneLink;
    // Weight rises from 0 to 1 while intensity falls from 1 to 0, so a value read after a conform
    // tells which fraction of the old event it was taken from.
    for (int k = 0; k < kCurvePoints; ++k) {
        e.weight[(size_t)k] = (float)k / 255.0f;
        e.intensity[(size_t)k] = 1.0f - (float)k / 255.0f;
    }
    const int32_t index = (int32_t)eng.events.size();
    eng.events.push_back(e);
    ResultBlock r;
    r.eventIdx = index;
    // The small lead makes the result's start differ from the event's time, so a conform that
    // snapped results to their event would be noticed.
    r.startTime = e.time - 0.01f;
    r.duration = e.duration;
    r.filepath = "/sounds/" + std::to_string(index) + ".wav";
    eng.results.push_back(r);
    return index;
}

// The returned index is good for links made before a conform. Afterwards the scenes may be sorted
// anew, so tests that expect a new order look them up by name or by expected position.
int32_t AddScene(const char* name, double in, double out, const char* keywords = "")
{
    Scene s;
    CopyText(s.name, name);
    CopyText(s.keywords, keywords);
    s.inTime = (float)in;
    s.outTime = (float)out;
    eng.scenes.push_back(s);
    return (int32_t)eng.scenes.size() - 1;
}

// The scene of that name; the list is in start order after a conform.
const Scene& SceneNamed(const char* name)
{
    for (const Scene& s : eng.scenes)
        if (std::strcmp(s.name, name) == 0)
            return s;
    // A static empty scene keeps the returned reference valid after a miss; ADD_FAILURE marks the
    // test failed but lets it run on.
    static const Scene s_none{};
    ADD_FAILURE() << "no scene " << name;
    return s_none;
}

// Equal starts count as ordered, and so does a list of no scene or one, since the loop begins at
// the second.
bool ScenesInStartOrder()
{
    for (size_t s = 1; s < eng.scenes.size(); ++s)
        if (eng.scenes[s].inTime < eng.scenes[s - 1].inTime)
            return false;
    return true;
}

// Gives the first result of the event in list order, or null if it has none. The pointer points
// into the live list, so it must be fetched again after a conform.
const ResultBlock* ResultOf(int32_t event)
{
    for (const ResultBlock& r : eng.results.View())
        if (r.eventIdx == event)
            return &r;
    return nullptr;
}

// The In and Out range takes part only when both pointers are given and Out lies after In. The
// apply step changes the local copies, which are then written back to the caller.
ConformApplyResult Apply(const ConformMap& map, double newOff, float* in = nullptr, float* out = nullptr)
{
    float i = in ? *in : 0.0f, o = out ? *out : 0.0f;
    const ConformApplyResult r = ConformApplyToSession(map, kOldOff, newOff, i, o, in && out && o > i, SecondsText);
    if (in)
        *in = i;
    if (out)
        *out = o;
    return r;
}

// The old cut of most tests: shots A, B and C of 48 frames each. From kOldOff they fill 10 to 12
// s, 12 to 14 s and 14 to 16 s.
const CutFixture::Cut kAbc{{Seg(1, 0, 48), Seg(2, 0, 48), Seg(3, 0, 48)}};

} // namespace

TEST(ConformApply, SignaturesAndTheNewPicturesPlace)
{
    SyncEvent e;
    const uint64_t a = ConformSigOf(e);
    // Zero has to stay free, because an event with conformSig 0 is one without a signature.
    EXPECT_NE(a, 0u);
    e.time = 1.0f;
    EXPECT_NE(ConformSigOf(e), a);
    e.time = 0.0f;
    e.weight[17] = 0.5f;
    EXPECT_NE(ConformSigOf(e), a);
    // Putting the value back must bring back the first signature: it depends on what the fields
    // hold, not on their having been touched.
    e.weight[17] = 0.0f;
    EXPECT_EQ(ConformSigOf(e), a);

    // Signed in a batch, each event gets its own signature, whichever field
    // sets it apart and wherever it sits in the batch.
    std::vector<SyncEvent> many(9);
    // The strides 37 and 91 spread the altered curve points over the whole curve, and only event 5
    // has a sync offset, so a batch that skipped a region or a field would give a wrong signature
    // somewhere.
    for (size_t i = 0; i < many.size(); ++i) {
        SyncEvent& m = many[i];
        m.time = 0.25f * (float)i;
        m.weight[(i * 37) % kCurvePoints] = 0.1f * (float)(i + 1);
        m.intensity[(i * 91) % kCurvePoints] = 0.2f * (float)i;
        m.shape = i % 2 ? ShapeType::Bed : ShapeType::Spot;
        m.intensityScale = 1.0f + (float)i;
        m.syncOffset = i == 5 ? 0.5f : 0.0f;
    }
    // Runs every batch size from 0 to 9, so sizes that leave a remainder after any grouping are
    // covered, as is the empty batch.
    for (size_t n = 0; n <= many.size(); ++n) {
        std::vector<const SyncEvent*> of;
        for (size_t i = 0; i < n; ++i)
            of.push_back(&many[i]);
        // One entry more than needed, set to 7; it must still be 7 afterwards, which shows that
        // nothing was written past the batch.
        std::vector<uint64_t> sigs(n + 1, 7);
        ConformSigsOf(of.data(), n, sigs.data());
        for (size_t i = 0; i < n; ++i)
            EXPECT_EQ(sigs[i], ConformSigOf(many[i])) << n << " " << i;
        EXPECT_EQ(sigs[n], 7u) << n;
    }

    struct Row {
        const char* what;
        std::string oldTc, newTc;
        double offset;
        std::string note;
    };
    // The new offset is 10 s plus the difference of the start timecodes: 01:00:05:12 is 4.5 s
    // before 01:00:10:00, which gives 5.5. A difference of 900 s is still followed, one of 901 s
    // is not and only leaves a note. A missing or unreadable timecode keeps the offset without a
    // note.
    const std::vector<Row> rows = {
        {"equal timecodes", "01:00:00:00", "01:00:00:00", 10.0, ""},
        {"10 s later", "01:00:00:00", "01:00:10:00", 20.0, "placed by its timecode (01:00:10:00, +10.00 s)"},
        {"4.5 s earlier", "01:00:10:00", "01:00:05:12", 5.5, "placed by its timecode (01:00:05:12, -4.50 s)"},
        {"901 s apart", "01:00:00:00", "01:15:01:00", 10.0,
         "its timecode starts at 01:15:01:00 - kept where the old picture was"},
        {"900 s apart", "01:00:00:00", "01:15:00:00", 910.0, "placed by its timecode (01:15:00:00, +900.00 s)"},
        {"no old timecode", "", "01:00:10:00", 10.0, ""},
        {"unreadable", "01:00:00:00", "soon", 10.0, ""},
    };
    for (const Row& row : rows) {
        ConformMap m;
        m.fps = Rational{24, 1};
        m.oldMovie.startTimecode = row.oldTc;
        m.newMovie.startTimecode = row.newTc;
        // Starts with old text, so rows that expect no note also prove that it is cleared.
        std::string note = "stale";
        EXPECT_NEAR(ConformNewOffset(m, 10.0, note), row.offset, 1e-9) << row.what;
        EXPECT_EQ(note, row.note) << row.what;
    }
}

TEST(ConformApply, TheConformTableLandsEveryEventAtItsFrame)
{
    // Events at old frames: mid A, mid B, mid C, B's first frame, B's last
    // frame (reaching a frame into C) and one over the A|B cut reaching 8
    // frames into B. -1: parked.
    const double kFrames[][2] = {{24, 2}, {72, 2}, {120, 2}, {48, 2}, {95, 2}, {40, 16}};
    struct Row {
        const char* what;
        CutFixture::Cut newCut;
        // One entry for each pair in kFrames and in the same order; flags below is laid out alike.
        std::vector<double> newFrames;
        std::vector<int32_t> flags;
        double shift; // of the new picture, seconds
    };
    CutFixture::Cut later10 = kAbc, later901 = kAbc;
    // One hour at 24 frames a second is 86400 frames, so these starts read 01:00:10:00 and
    // 01:15:01:00.
    later10.startFrame = 86400 + 240;
    later901.startFrame = 86400 + 901 * 24;
    // Positions are mid-frame, so a sync point never sits on a frame edge.
    const double retimed = 49 + 94 * (72.5 - 49) / 46; // new [49,143) from old [49,95)
    // In "moved", B goes 48 frames later, so 72.5 becomes 120.5, and C as much earlier, so 120.5
    // becomes 72.5. A trim at B's head removes the frame under the fourth event, a trim at its
    // tail the one under the fifth, and that event is parked with flag 128. The last event keeps
    // 40.5 in each row where A stays put, but gets flag 1 where the picture it reaches over the
    // cut has changed its timing or gone; a replaced or reused B does not flag it.
    const std::vector<Row> rows = {
        {"moved: A, C, B", {{Seg(1, 0, 48), Seg(3, 0, 48), Seg(2, 0, 48)}}, {24.5, 120.5, 72.5, 96.5, 143.5, 40.5}, {0, 0, 0, 0, 0, 1}, 0},
        {"B's head trimmed by 1", {{Seg(1, 0, 48), Seg(2, 1, 48), Seg(3, 0, 48)}}, {24.5, 71.5, 119.5, -1, 94.5, 40.5}, {0, 0, 0, 128, 0, 1}, 0},
        {"B's head trimmed by 2", {{Seg(1, 0, 48), Seg(2, 2, 48), Seg(3, 0, 48)}}, {24.5, 70.5, 118.5, -1, 93.5, 40.5}, {0, 0, 0, 128, 0, 1}, 0},
        {"B's head trimmed by 7", {{Seg(1, 0, 48), Seg(2, 7, 48), Seg(3, 0, 48)}}, {24.5, 65.5, 113.5, -1, 88.5, 40.5}, {0, 0, 0, 128, 0, 1}, 0},
        {"B's tail trimmed by 1", {{Seg(1, 0, 48), Seg(2, 0, 47), Seg(3, 0, 48)}}, {24.5, 72.5, 119.5, 48.5, -1, 40.5}, {0, 0, 0, 0, 128, 0}, 0},
        {"B's tail trimmed by 2", {{Seg(1, 0, 48), Seg(2, 0, 46), Seg(3, 0, 48)}}, {24.5, 72.5, 118.5, 48.5, -1, 40.5}, {0, 0, 0, 0, 128, 0}, 0},
        {"B's tail trimmed by 7", {{Seg(1, 0, 48), Seg(2, 0, 41), Seg(3, 0, 48)}}, {24.5, 72.5, 113.5, 48.5, -1, 40.5}, {0, 0, 0, 0, 128, 0}, 0},
        {"B extended by 7", {{Seg(1, 0, 48), Seg(2, 0, 55), Seg(3, 0, 48)}}, {24.5, 72.5, 127.5, 48.5, 95.5, 40.5}, {0, 0, 0, 0, 0, 0}, 0},
        {"a shot inserted before", {{Seg(4, 0, 24), Seg(1, 0, 48), Seg(2, 0, 48), Seg(3, 0, 48)}}, {48.5, 96.5, 144.5, 72.5, 119.5, 64.5}, {0, 0, 0, 0, 0, 0}, 0},
        {"a shot inserted after", {{Seg(1, 0, 48), Seg(2, 0, 48), Seg(3, 0, 48), Seg(4, 0, 24)}}, {24.5, 72.5, 120.5, 48.5, 95.5, 40.5}, {0, 0, 0, 0, 0, 0}, 0},
        {"B deleted", {{Seg(1, 0, 48), Seg(3, 0, 48)}}, {24.5, -1, 72.5, -1, -1, 40.5}, {0, 128, 0, 128, 128, 1}, 0},
        // The fixture's map keeps B's first (doubled) frame with A.
        {"B at half speed", {{Seg(1, 0, 48), CutFixture::Retime(2, 0, 48, 96), Seg(3, 0, 48)}}, {24.5, retimed, 168.5, 48.5, 143.5, 40.5}, {0, 2, 0, 0, 0, 1}, 0},
        {"B replaced at its timing", {{Seg(1, 0, 48), Seg(8, 0, 48), Seg(3, 0, 48)}}, {24.5, 72.5, 120.5, 48.5, 95.5, 40.5}, {0, 16, 0, 16, 16, 0}, 0},
        {"B used twice", {{Seg(1, 0, 48), Seg(2, 0, 48), Seg(3, 0, 48), Seg(2, 0, 48)}}, {24.5, 72.5, 120.5, 48.5, 95.5, 40.5}, {0, 64, 0, 64, 64, 0}, 0},
        {"start timecode 10 s later", later10, {24.5, 72.5, 120.5, 48.5, 95.5, 40.5}, {0, 0, 0, 0, 0, 0}, 10},
        {"start timecode 901 s later", later901, {24.5, 72.5, 120.5, 48.5, 95.5, 40.5}, {0, 0, 0, 0, 0, 0}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts from an empty session, since the events of the row before would shift
        // the indices.
        ResetSessionForTest();
        const ConformMap map = CutFixture::ExpectedMap(kAbc, row.newCut);
        std::string note;
        const double newOff = ConformNewOffset(map, kOldOff, note);
        EXPECT_NEAR(newOff, kOldOff + row.shift, 1e-9);
        // Times and starts are noted before the apply, so the result's move can be compared with
        // the event's own.
        std::vector<float> times, starts;
        for (const auto& f : kFrames) {
            const int32_t i = AddSpot(f[0] + 0.5, f[1]);
            times.push_back(eng.events.View()[(size_t)i].time);
            starts.push_back(ResultOf(i)->startTime);
        }
        const ConformApplyResult r = Apply(map, newOff);
        const double pictureEnd = newOff + map.newMovie.frames / 24.0;
        for (size_t i = 0; i < row.newFrames.size(); ++i) {
            const SyncEvent& e = eng.events.View()[i];
            EXPECT_EQ(e.conformFlags, row.flags[i]) << "event " << i;
            // A signature goes with a flag: events without flags must keep 0.
            EXPECT_EQ(e.conformSig != 0, row.flags[i] != 0) << "event " << i;
            if (row.newFrames[i] >= 0) {
                EXPECT_NEAR(e.time, newOff + row.newFrames[i] / 24.0, 1e-4) << "event " << i;
            } else {
                // Parked material starts 10 s after the picture's end; 9.9 leaves room for float
                // rounding.
                EXPECT_GT(e.time, pictureEnd + 9.9) << "event " << i;
            }
            // Its result moved with it, exactly.
            EXPECT_NEAR(ResultOf((int32_t)i)->startTime - starts[i], e.time - times[i], 1e-4) << "event " << i;
        }
        // The latest end never falls short of the new picture's end, even when no event reaches
        // that far.
        EXPECT_GE(r.latestEnd, (float)pictureEnd - 1e-4f);
    }
}

TEST(ConformApply, RemovedPictureIsParkedAfterTheEnd)
{
    // A, B, C, D -> A, C: B's and D's picture is gone.
    const CutFixture::Cut oldCut{{Seg(1, 0, 48), Seg(2, 0, 48), Seg(3, 0, 48), Seg(4, 0, 48)}};
    const CutFixture::Cut newCut{{Seg(1, 0, 48), Seg(3, 0, 48)}};
    const ConformMap map = CutFixture::ExpectedMap(oldCut, newCut);
    ASSERT_EQ(map.removed.size(), 2u);
    ResetSessionForTest();
    // The events are added out of time order on purpose: 1 s into B, then half a second into B, 1
    // s into D, and one in A, which stays.
    const int32_t inB1 = AddSpot(72, 2), inB2 = AddSpot(60, 2), inD = AddSpot(168, 2), kept = AddSpot(24, 2);
    // A scene wholly inside B: its picture is gone with it.
    const int32_t gone = AddScene("Gone", kOldOff + 2.0, kOldOff + 4.0, "night");
    const int32_t linked = AddSpot(48, 2, gone);
    const ConformApplyResult r = Apply(map, kOldOff);

    // The first run starts 10 s after the picture's end (14 s): base 12 s
    // (B's start) lands at 24 s.
    const auto& ev = eng.events.View();
    EXPECT_NEAR(ev[(size_t)inB1].time, 24.0 + 1.0, 1e-4);
    EXPECT_NEAR(ev[(size_t)inB2].time, 24.0 + 0.5, 1e-4);
    // The second 5 s after the first run's scene: D's start at 31 s.
    EXPECT_NEAR(ev[(size_t)inD].time, 31.0 + 1.0, 1e-4);
    // The stored signature must equal one computed now, so it has to be taken after the event got
    // its final time and flags.
    for (int32_t i : {inB1, inB2, inD}) {
        EXPECT_EQ(ev[(size_t)i].conformFlags, kConformParked);
        EXPECT_NE(ev[(size_t)i].conformSig, 0u);
        EXPECT_EQ(ev[(size_t)i].conformSig, ConformSigOf(ev[(size_t)i]));
    }
    EXPECT_EQ(ev[(size_t)kept].conformFlags, 0);
    // In start order: the two parked runs, then the scene whose picture went,
    // moved after them whole with its event still linked.
    ASSERT_EQ(eng.scenes.size(), 3u);
    EXPECT_STREQ(eng.scenes[0].name, "Removed 12.000 - 14.000");
    EXPECT_NEAR(eng.scenes[0].inTime, 24.0, 1e-4);
    EXPECT_NEAR(eng.scenes[0].outTime, 26.0, 1e-4);
    EXPECT_STREQ(eng.scenes[1].name, "Removed 16.000 - 18.000");
    EXPECT_NEAR(eng.scenes[1].inTime, 31.0, 1e-4);
    EXPECT_NEAR(eng.scenes[1].outTime, 33.0, 1e-4);
    // The scene was number 0 when it was made. The two parked ranges sort before it, so the
    // event's link has to be renumbered to 2.
    EXPECT_EQ(ev[(size_t)linked].sceneLink, 2);
    EXPECT_NEAR(eng.scenes[2].inTime, 38.0, 1e-4);
    EXPECT_NEAR(eng.scenes[2].outTime, 40.0, 1e-4);
    EXPECT_STREQ(eng.scenes[2].name, "Gone");
    EXPECT_STREQ(eng.scenes[2].keywords, "night");
    EXPECT_NEAR(ev[(size_t)linked].time, 38.0, 1e-4);
    EXPECT_EQ(ev[(size_t)linked].conformFlags, kConformParked);
    // This event went along with its scene, and unlike the three unlinked ones it carries the
    // parked flag without a signature.
    EXPECT_EQ(ev[(size_t)linked].conformSig, 0u);
    // The last parked scene ends at 40 s, and the reported end lies another 5 s beyond it.
    EXPECT_NEAR(r.latestEnd, 45.0, 1e-4);

    // A map that names no removed range: the events park first, under their
    // own extent.
    ConformMap anonymous = map;
    anonymous.removed.clear();
    ResetSessionForTest();
    // Together they span old frames 60 to 74, which is 12.5 to 13.083 s. The earlier one lands at
    // the run's start, 24 s, and the other keeps its distance of 12 frames, so it lands at 24.5 s.
    const int32_t a = AddSpot(72, 2), b = AddSpot(60, 12);
    Apply(anonymous, kOldOff);
    ASSERT_EQ(eng.scenes.size(), 1u);
    EXPECT_STREQ(eng.scenes[0].name, "Removed 12.500 - 13.083");
    EXPECT_NEAR(eng.events.View()[(size_t)b].time, 24.0, 1e-4);
    EXPECT_NEAR(eng.events.View()[(size_t)a].time, 24.5, 1e-4);
    EXPECT_NEAR(eng.scenes[0].inTime, 24.0, 1e-4);
    EXPECT_NEAR(eng.scenes[0].outTime, 24.0 + 14.0 / 24.0, 1e-4);
}

TEST(ConformApply, ScenesSplitMoveWholeAndKeepTheirOverhang)
{
    {
        // A(48), B(96), C(48) -> C, B, A: three parts; B's has most frames.
        const CutFixture::Cut oldCut{{Seg(1, 0, 48), Seg(2, 0, 96), Seg(3, 0, 48)}};
        const CutFixture::Cut newCut{{Seg(3, 0, 48), Seg(2, 0, 96), Seg(1, 0, 48)}};
        const ConformMap map = CutFixture::ExpectedMap(oldCut, newCut);
        // The second name is longer than 56 characters, which tests that it is cut before a part
        // number is added, while the part that keeps the scene keeps the full name.
        for (const char* name : {"Harbour", "A scene name of sixty characters, which is longer than 56"}) {
            ResetSessionForTest();
            AddScene(name, kOldOff, kOldOff + 8.0, "rain");
            const ConformApplyResult r = Apply(map, kOldOff);
            // Counts scenes that were split, not the parts: one scene became three, and the count
            // is 1.
            EXPECT_EQ(r.scenesSplit, 1);
            ASSERT_EQ(eng.scenes.size(), 3u);
            // In start order: the parts C and A go either side of B's.
            char two[80], three[80];
            // Part numbers follow the new cut and pass over the part that keeps the name: C comes
            // first and gets (2), A comes last and gets (3).
            std::snprintf(two, sizeof two, "%.56s (2)", name);
            std::snprintf(three, sizeof three, "%.56s (3)", name);
            EXPECT_STREQ(eng.scenes[0].name, two);
            EXPECT_NEAR(eng.scenes[0].inTime, 10.0, 1e-4);
            EXPECT_NEAR(eng.scenes[0].outTime, 12.0, 1e-4);
            EXPECT_STREQ(eng.scenes[1].name, name);
            EXPECT_NEAR(eng.scenes[1].inTime, 12.0, 1e-4);
            EXPECT_NEAR(eng.scenes[1].outTime, 16.0, 1e-4);
            EXPECT_STREQ(eng.scenes[2].name, three);
            EXPECT_NEAR(eng.scenes[2].inTime, 16.0, 1e-4);
            for (const Scene& s : eng.scenes)
                EXPECT_STREQ(s.keywords, "rain");
        }
    }
    {
        // Two equal parts: the earlier keeps the scene.
        const ConformMap map =
            CutFixture::ExpectedMap(kAbc, CutFixture::Cut{{Seg(3, 0, 48), Seg(1, 0, 48), Seg(2, 0, 48)}});
        ResetSessionForTest();
        // The scene covers old frames 24 to 144. A's second half and B stay together as 72 frames,
        // and C is 48 frames on its own, so the larger part keeps the name although it comes later
        // in the new cut.
        AddScene("Pier", kOldOff + 1.0, kOldOff + 6.0);
        Apply(map, kOldOff);
        ASSERT_EQ(eng.scenes.size(), 2u);
        // Parts: C (new 0-2 s) and A, B (new 2-6 s, from 1 s into A).
        EXPECT_STREQ(eng.scenes[1].name, "Pier");
        EXPECT_NEAR(eng.scenes[1].inTime, 13.0, 1e-4);
        EXPECT_NEAR(eng.scenes[1].outTime, 16.0, 1e-4);
        EXPECT_STREQ(eng.scenes[0].name, "Pier (2)");
        EXPECT_NEAR(eng.scenes[0].inTime, 10.0, 1e-4);
        EXPECT_NEAR(eng.scenes[0].outTime, 12.0, 1e-4);
    }
    {
        // A shot inserted before: a scene before the picture moves whole by
        // the first region's shift; one reaching over the picture's start
        // keeps its overhang.
        const ConformMap map = CutFixture::ExpectedMap(
            kAbc, CutFixture::Cut{{Seg(4, 0, 24), Seg(1, 0, 48), Seg(2, 0, 48), Seg(3, 0, 48)}});
        ResetSessionForTest();
        const int32_t before = AddScene("Before", 2.0, 5.0);
        const int32_t over = AddScene("Over", 8.0, 13.0);
        const int32_t spot = AddSpot(-100, 4, before);
        // The frame given to AddSpot only filled the slot; the event is set on its scene's start,
        // 8 s before the picture begins.
        eng.events[(size_t)spot].time = 2.0f;
        const ConformApplyResult r = Apply(map, kOldOff);
        EXPECT_EQ(r.scenesSplit, 0);
        // The inserted shot of 24 frames moves all that follows by 1 s, and the same second is
        // applied to what lies before the picture.
        EXPECT_NEAR(eng.scenes[(size_t)before].inTime, 3.0, 1e-4);
        EXPECT_NEAR(eng.scenes[(size_t)before].outTime, 6.0, 1e-4);
        EXPECT_NEAR(eng.scenes[(size_t)over].inTime, 9.0, 1e-4);
        EXPECT_NEAR(eng.scenes[(size_t)over].outTime, 14.0, 1e-4);
        EXPECT_NEAR(eng.events.View()[(size_t)spot].time, 3.0, 1e-4);
        EXPECT_EQ(eng.events.View()[(size_t)spot].conformFlags, 0);
    }
    {
        // A Spot tied to a scene over B: B trimmed by 1 frame leaves the
        // length alone (within 1.5 frames), by 2 it does not.
        for (int32_t trim : {1, 2}) {
            const ConformMap map = CutFixture::ExpectedMap(
                kAbc, CutFixture::Cut{{Seg(1, 0, 48), Seg(2, trim, 48), Seg(3, 0, 48)}});
            ResetSessionForTest();
            const int32_t scene = AddScene("B", kOldOff + 2.0, kOldOff + 4.0);
            const int32_t spot = AddSpot(48, 4, scene);
            // Stands for a flag and a signature left by an earlier conform. They must survive when
            // the scene's length hardly changes and be replaced when it does.
            eng.events[(size_t)spot].conformFlags = 8;
            eng.events[(size_t)spot].conformSig = 99;
            Apply(map, kOldOff);
            const SyncEvent& e = eng.events.View()[(size_t)spot];
            EXPECT_NEAR(eng.scenes[(size_t)scene].inTime, kOldOff + 2.0, 1e-4) << trim;
            EXPECT_NEAR(eng.scenes[(size_t)scene].outTime, kOldOff + 4.0 - trim / 24.0, 1e-4) << trim;
            // B's first frame is gone in both trims, yet the event is not parked: its link ties it
            // to the scene's start, not to the frame it stood on.
            EXPECT_NEAR(e.time, eng.scenes[(size_t)scene].inTime, 1e-6) << trim;
            EXPECT_EQ(e.conformFlags, trim == 1 ? 8 : 1) << trim;
            EXPECT_EQ(e.conformSig, trim == 1 ? 99u : 0u) << trim;
        }
    }
}

TEST(ConformApply, InAndOutFollowTheFramesThatSurvive)
{
    struct Row {
        const char* what;
        CutFixture::Cut newCut;
        float in, out;
        float wantIn, wantOut;
    };
    const CutFixture::Cut acb{{Seg(1, 0, 48), Seg(3, 0, 48), Seg(2, 0, 48)}};
    // With A, C, B, Out at 15 s ends on old frame 119, which becomes 71, so Out is 10 + 72 / 24 =
    // 13 s. In the second row In goes to 15 s while Out alone would map to 12.5 s, so the old
    // length of 1.5 s is laid after In instead. In the last row the range lies wholly in the
    // deleted B and stays where it was.
    const std::vector<Row> rows = {
        // Frames 24..119: the first maps to 24, the last (in C) to 71.
        {"mapped through the survivors", acb, 11.0f, 15.0f, 11.0f, 13.0f},
        // In (B, moved later) passes the mapped Out (C, moved earlier).
        {"Out follows In", acb, 13.0f, 14.5f, 15.0f, 16.5f},
        {"nothing survives between", CutFixture::Cut{{Seg(1, 0, 48), Seg(3, 0, 48)}}, 12.5f, 13.5f, 12.5f, 13.5f},
    };
    for (const Row& row : rows) {
        ResetSessionForTest();
        AddSpot(24, 2);
        float in = row.in, out = row.out;
        Apply(CutFixture::ExpectedMap(kAbc, row.newCut), kOldOff, &in, &out);
        EXPECT_NEAR(in, row.wantIn, 1e-4) << row.what;
        EXPECT_NEAR(out, row.wantOut, 1e-4) << row.what;
    }
}

TEST(ConformApply, BackgroundIsReLaidOverTheScenesParts)
{
    const CutFixture::Cut acb{{Seg(1, 0, 48), Seg(3, 0, 48), Seg(2, 0, 48)}};
    const ConformMap map = CutFixture::ExpectedMap(kAbc, acb);
    ResetSessionForTest();
    // A scene over A, B, C: parts A+C (new 10-14 s, keeps it) and B (14-16 s).
    const int32_t scene = AddScene("Street", kOldOff, kOldOff + 6.0);
    const int32_t bed = AddSpot(0, 144, scene, ShapeType::Bed);
    // An earlier flag that must not show up in the split events, which are expected to hold
    // kConformSplitScene alone.
    eng.events[(size_t)bed].conformFlags = 4;
    // The uid is read back from the list after the push, so it is the one the list holds and can
    // serve as a fold target.
    const int32_t plainUid = eng.results.View().back().uid;
    ResultBlock fill;
    fill.eventIdx = bed;
    fill.procMode = ProcMode::Fill;
    fill.startTime = (float)kOldOff;
    fill.duration = 6.0f;
    // One chunk of 288000 samples over 6 s, which is a walk at 48 kHz.
    fill.fillChunks = {{0, 6 * 48000, 0}};
    fill.foldTarget = plainUid;
    eng.results.push_back(fill);
    const int32_t fillUid = eng.results.View().back().uid;
    // A result of another event that folds into the bed's first result.
    const int32_t other = AddSpot(24, 2);
    // AddSpot pushed this event's result last, so the last entry is the one to fold.
    eng.results[eng.results.size() - 1].foldTarget = plainUid;
    const size_t eventsBefore = eng.events.size();

    const ConformApplyResult r = Apply(map, kOldOff);
    EXPECT_EQ(r.scenesSplit, 1);
    // The original keeps its index and the copy is appended, so the indices of other events stay
    // good.
    ASSERT_EQ(eng.events.size(), eventsBefore + 1);
    const SyncEvent& keep = eng.events.View()[(size_t)bed];
    const SyncEvent& copy = eng.events.View()[eventsBefore];
    EXPECT_EQ(keep.sceneLink, scene);
    EXPECT_NEAR(keep.time, 10.0, 1e-4);
    EXPECT_NEAR(keep.duration, 4.0, 1e-4);
    // The part over B starts at 14 s and sorts after the kept part, which makes it scene 1.
    EXPECT_EQ(copy.sceneLink, 1);
    EXPECT_NEAR(copy.time, 14.0, 1e-4);
    EXPECT_NEAR(copy.duration, 2.0, 1e-4);
    for (const SyncEvent* e : {&keep, &copy}) {
        EXPECT_EQ(e->shape, ShapeType::Bed);
        EXPECT_EQ(e->syncOffset, 0.0f);
        EXPECT_EQ(e->conformFlags, kConformSplitScene);
        EXPECT_NE(e->conformSig, 0u);
    }
    // The part of C keeps C's curve values: C's old start (4 s of 6) is
    // sampled at 2/3 of the way, where the weight ramp reads 2/3.
    EXPECT_NEAR(keep.weight[128], 4.0 / 6.0, 2e-2);
    EXPECT_NEAR(copy.weight[0], 2.0 / 6.0, 2e-2);

    // The plain result once (in the part over its start), the fill in both,
    // all with new uids; fold targets follow.
    std::vector<const ResultBlock*> ofKeep, ofCopy;
    std::set<int32_t> uids;
    for (const ResultBlock& b : eng.results.View()) {
        // An insert that fails would mean two results share a uid, and then fold targets could no
        // longer tell them apart.
        EXPECT_TRUE(uids.insert(b.uid).second);
        EXPECT_NE(b.uid, plainUid);
        EXPECT_NE(b.uid, fillUid);
        if (b.eventIdx == bed)
            ofKeep.push_back(&b);
        if (b.eventIdx == (int32_t)eventsBefore)
            ofCopy.push_back(&b);
    }
    // The bed's two old results become three: the plain one and a fill in the kept part, and one
    // more fill in the copy.
    ASSERT_EQ(ofKeep.size(), 2u);
    ASSERT_EQ(ofCopy.size(), 1u);
    EXPECT_EQ(ofKeep[0]->procMode, ProcMode::Plain);
    EXPECT_NEAR(ofKeep[0]->startTime, kOldOff - 0.01, 1e-4);
    EXPECT_EQ(ofKeep[1]->procMode, ProcMode::Fill);
    EXPECT_NEAR(ofKeep[1]->startTime, 10.0, 1e-4);
    EXPECT_NEAR(ofKeep[1]->duration, 4.0, 1e-4);
    EXPECT_EQ(ofCopy[0]->procMode, ProcMode::Fill);
    EXPECT_NEAR(ofCopy[0]->startTime, 14.0, 1e-4);
    EXPECT_NEAR(ofCopy[0]->duration, 2.0, 1e-4);
    EXPECT_EQ(ofKeep[1]->foldTarget, ofKeep[0]->uid);
    // The plain result was not repeated, so the copy's fill folds across into the kept part's
    // plain result, and so does the result of the other event.
    EXPECT_EQ(ofCopy[0]->foldTarget, ofKeep[0]->uid);
    EXPECT_EQ(ResultOf(other)->foldTarget, ofKeep[0]->uid);
    // Walk (48 kHz): A's 4 s play as they were, then C from 4 s.
    ASSERT_EQ(ofKeep[1]->fillChunks.size(), 2u);
    EXPECT_EQ(ofKeep[1]->fillChunks[0].s, 0);
    EXPECT_EQ(ofKeep[1]->fillChunks[0].l, 2 * 48000);
    // C's sound begins at sample 192000; the chunk starts 2400 samples earlier, 50 ms at 48 kHz,
    // as the lead-in of the joint.
    EXPECT_EQ(ofKeep[1]->fillChunks[1].s, 4 * 48000 - 2400);

    // Not split: a bed over A only loses earlier flags and is re-timed.
    ResetSessionForTest();
    const int32_t a = AddScene("A", kOldOff, kOldOff + 2.0);
    const int32_t onA = AddSpot(0, 48, a, ShapeType::Bed);
    eng.events[(size_t)onA].conformFlags = 8;
    eng.events[(size_t)onA].conformSig = 5;
    const int32_t oldUid = eng.results.View().back().uid;
    Apply(map, kOldOff);
    ASSERT_EQ(eng.events.size(), 1u);
    EXPECT_EQ(eng.events.View()[0].conformFlags, 0);
    EXPECT_EQ(eng.events.View()[0].conformSig, 0u);
    EXPECT_NEAR(eng.events.View()[0].time, kOldOff, 1e-4);
    ASSERT_EQ(eng.results.size(), 1u);
    // Background results get a new uid even when the scene stays in one piece, so a uid noted
    // before a conform does not find them.
    EXPECT_NE(eng.results.View()[0].uid, oldUid);
}

TEST(ConformApply, RoomForTheCopiesIsMadeBeforeTheMutex)
{
    // Scene over A, B, C splits in two under A C B: its bed gets one copy,
    // the bed of a scene over A alone none.
    const CutFixture::Cut acb{{Seg(1, 0, 48), Seg(3, 0, 48), Seg(2, 0, 48)}};
    const ConformMap map = CutFixture::ExpectedMap(kAbc, acb);
    ResetSessionForTest();
    const int32_t street = AddScene("Street", kOldOff, kOldOff + 6.0);
    const int32_t a = AddScene("A", kOldOff, kOldOff + 2.0);
    AddSpot(0, 144, street, ShapeType::Bed);
    AddSpot(0, 48, a, ShapeType::Bed);
    AddSpot(30, 2);
    // Asks for spare capacity to be dropped, so that the room found after ConformMakeRoom is room
    // it made.
    eng.events.Edit().shrink_to_fit();
    const std::vector<SyncEvent> before = eng.events.View();

    ConformMakeRoom(map, kOldOff, kOldOff);
    ASSERT_GE(eng.events.capacity(), before.size() + 1);
    ASSERT_EQ(eng.events.size(), before.size());
    // Making room may move the list in memory, but it must not alter an event or add one; that is
    // left to the apply step.
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(eng.events.View()[i].time, before[i].time) << i;
        EXPECT_EQ(eng.events.View()[i].sceneLink, before[i].sceneLink) << i;
        EXPECT_EQ(eng.events.View()[i].weight, before[i].weight) << i;
    }

    // With room made, neither a second call nor the conform moves the list.
    const SyncEvent* at = eng.events.View().data();
    ConformMakeRoom(map, kOldOff, kOldOff);
    EXPECT_EQ(eng.events.View().data(), at);
    EXPECT_EQ(Apply(map, kOldOff).scenesSplit, 1);
    EXPECT_EQ(eng.events.size(), before.size() + 1);
    EXPECT_EQ(eng.events.View().data(), at);
}

TEST(ConformApply, BackgroundSegmentsHoldPastTheOldSound)
{
    // One same-timing stretch of 2 s at old 0-2 s.
    ConformScenePart part;
    // Scene and stretch both run from 0 to 2 s, and the source position equals the old time, so
    // differences in the rows come from where the sound lies.
    part.in = 0.0;
    part.out = 2.0;
    part.segs = {{0.0, 2.0, true, 0.0, 2.0}};
    struct Row {
        const char* what;
        // Where the sound starts, counted from the scene's old start, and how long it is; a
        // negative start means it begins before the scene.
        double start, length;
        std::vector<ConformBgSeg> want;
    };
    // In the third row the sound starts at 0.5 s, so the first half second holds position 0, the
    // next second plays 0 to 1, and the rest holds 1. In the last row the half second before the
    // scene is played as well, so the segments run to 2.5 s, counted from the lead's start.
    const std::vector<Row> rows = {
        {"the item covers it", 0.0, 2.0, {{0.0, 2.0, true, 0.0, 2.0}}},
        {"the sound ends at 1 s: the last position held", 0.0, 1.0,
         {{0.0, 1.0, true, 0.0, 1.0}, {1.0, 2.0, false, 1.0, 1.0}}},
        {"the sound starts at 0.5 s: position 0 held before", 0.5, 1.0,
         {{0.0, 0.5, false, 0.0, 0.0}, {0.5, 1.5, true, 0.0, 1.0}, {1.5, 2.0, false, 1.0, 1.0}}},
        {"the sound starts before the scene: a lead", -0.5, 2.5,
         {{0.0, 0.5, true, 0.0, 0.5}, {0.5, 2.5, true, 0.5, 2.5}}},
    };
    for (const Row& row : rows) {
        double lead = 0.0, tail = 0.0;
        const std::vector<ConformBgSeg> got = ConformBgSegsOf(part, row.start, row.length, 0.0, 2.0, &lead, &tail);
        ASSERT_EQ(got.size(), row.want.size()) << row.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].newStart, row.want[i].newStart, 1e-9) << row.what << " " << i;
            EXPECT_NEAR(got[i].newEnd, row.want[i].newEnd, 1e-9) << row.what << " " << i;
            EXPECT_EQ(got[i].direct, row.want[i].direct) << row.what << " " << i;
            EXPECT_NEAR(got[i].sourceStart, row.want[i].sourceStart, 1e-9) << row.what << " " << i;
            EXPECT_NEAR(got[i].sourceEnd, row.want[i].sourceEnd, 1e-9) << row.what << " " << i;
        }
    }
}

TEST(ConformApply, FillMapsFollowTheirSegments)
{
    using Chunk = ResultBlock::FillChunkInfo;
    // The walk's length over the duration gives the rate at which the fill is read. 48912 samples
    // in 1 s are 1.9 % over 48000 and are taken as 48000, so half a second is 24000; 49440 are 3 %
    // over and stay, giving 24720. A pitch of 12 doubles the expected rate to 96000, and half a
    // second is then 48000.
    const auto fillOf = [](std::vector<Chunk> chunks, double duration, float pitch) {
        ResultBlock r;
        r.procMode = ProcMode::Fill;
        r.duration = (float)duration;
        r.pitchShift = pitch;
        r.fillChunks = std::move(chunks);
        return r;
    };
    const auto same = [](const std::vector<Chunk>& a, const std::vector<Chunk>& b) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].s != b[i].s || a[i].l != b[i].l || a[i].x != b[i].x)
                return false;
        return true;
    };
    struct Row {
        const char* what;
        ResultBlock result;
        std::vector<ConformBgSeg> segs;
        double length;
        // The expected return value. When it is false the chunks must come back untouched, so
        // `want` repeats the input in those rows.
        bool changed;
        std::vector<Chunk> want;
    };
    // Rows given in samples are divided by this to get seconds. Two chunks of 1000 with an overlap
    // of 100 walk 1900 samples, so a duration of 1900 / r48 measures exactly 48 kHz.
    const double r48 = 48000.0;
    // In the row with a jump, overlaps of 50 make the third chunk start at walk 1900, so walk 2000
    // is its sample 4100, and 50 earlier for the joint gives 4050. It runs out at 5000 after 950
    // samples, 900 of them new. The chunk after it adds 100 new ones, and 500 + 900 + 100 fill the
    // 1500 asked for.
    const std::vector<Row> rows = {
        {"one chunk, half kept", fillOf({{0, 48000, 0}}, 1.0, 0.0f), {{0, 0.5, true, 0, 0.5}}, 0.5, true, {{0, 24000, 0}}},
        // 2 % off 48 kHz snaps; 3 % keeps the measured rate.
        {"rate 1.9 % off", fillOf({{0, 48912, 0}}, 1.0, 0.0f), {{0, 0.5, true, 0, 0.5}}, 0.5, true, {{0, 24000, 0}}},
        {"rate 3 % off", fillOf({{0, 49440, 0}}, 1.0, 0.0f), {{0, 0.5, true, 0, 0.5}}, 0.5, true, {{0, 24720, 0}}},
        {"an octave up snaps to 96 kHz of walk", fillOf({{0, 97824, 0}}, 1.0, 12.0f), {{0, 0.5, true, 0, 0.5}}, 0.5, true,
         {{0, 48000, 0}}},
        {"two chunks played as they were", fillOf({{100, 1000, 0}, {5000, 1000, 100}}, 1900 / r48, 0.0f),
         {{0, 1900 / r48, true, 0, 1900 / r48}}, 1900 / r48, true, {{100, 1000, 0}, {5000, 1000, 100}}},
        // 0-500 plays on, then a jump to walk 2000 that runs out at 2900 and
        // loops back from the restart point 50.
        {"three chunks, a jump and a loop", fillOf({{0, 1000, 0}, {2000, 1000, 50}, {4000, 1000, 50}}, 2900 / r48, 0.0f),
         {{0, 500 / r48, true, 0, 500 / r48}, {500 / r48, 1500 / r48, true, 2000 / r48, 3000 / r48}}, 1500 / r48, true,
         {{0, 500, 0}, {4050, 950, 50}, {0, 150, 50}}},
        {"no chunks", fillOf({}, 1.0, 0.0f), {{0, 0.5, true, 0, 0.5}}, 0.5, false, {}},
        {"zero duration", fillOf({{0, 48000, 0}}, 0.0, 0.0f), {{0, 0.5, true, 0, 0.5}}, 0.5, false, {{0, 48000, 0}}},
        {"an empty walk", fillOf({{0, 10, 20}}, 1.0, 0.0f), {{0, 0.5, true, 0, 0.5}}, 0.5, false, {{0, 10, 20}}},
        {"no segments", fillOf({{0, 48000, 0}}, 1.0, 0.0f), {}, 0.5, false, {{0, 48000, 0}}},
    };
    for (const Row& row : rows) {
        // The remap edits the result in place, so it gets a copy and the row stays as written.
        ResultBlock r = row.result;
        EXPECT_EQ(ConformRemapFillMap(r, row.segs, row.length), row.changed) << row.what;
        EXPECT_TRUE(same(r.fillChunks, row.want)) << row.what;
    }
}

TEST(ConformApply, TheBadgeWordsEveryFlagTheConformSets)
{
    // Each bit the conform sets has its own reason; the two the apply step
    // sets go first.
    const int32_t bits[] = {CrossesEdit, Retimed, Ambiguous, Suspect, Replaced, Extrapolated, Reused, EdlSuspect,
                            kConformParked, kConformSplitScene};
    std::set<std::string> reasons;
    for (int32_t bit : bits) {
        const std::string text = ConformCheckReasons(bit);
        EXPECT_FALSE(text.empty()) << bit;
        // One bit must word one reason, so its text may not hold the comma and space of a list.
        EXPECT_EQ(text.find(", "), std::string::npos) << bit;
        reasons.insert(text);
    }
    // Equal texts fall together in the set, so a full count proves that no two bits share their
    // wording.
    EXPECT_EQ(reasons.size(), std::size(bits));
    EXPECT_EQ(ConformCheckReasons(kConformParked), "its picture was removed");
    EXPECT_EQ(ConformCheckReasons(kConformSplitScene), "its scene was split by the new cut");
    EXPECT_EQ(ConformCheckReasons(0x400), "");
}

TEST(ConformApply, NothingFinishedIsDestroyed)
{
    // The seed is put on the trace so that a failing session can be built again. The engine's
    // numbers are fixed by the standard, but the distribution's are not, so another standard
    // library may build other sessions from the same seed.
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

        // Old cut of 3-6 shots; the new one reorders, trims, drops and adds.
        CutFixture::Cut oldCut, newCut;
        const int shots = pick(3, 6);
        for (int s = 1; s <= shots; ++s)
            oldCut.segments.push_back(Seg(s, 0, pick(24, 72)));
        for (const CutFixture::Segment& s : oldCut.segments) {
            // Of ten outcomes, 0 drops the shot, 1 and 2 trim its head or tail, 3 puts a foreign
            // shot before it, and the rest keep it whole. Shots have at least 24 frames and trims
            // take at most 8, so at least 16 remain. Foreign shots are numbered from 20, so they
            // cannot be mistaken for an old one.
            const int what = pick(0, 9);
            if (what == 0)
                continue;
            CutFixture::Segment n = s;
            if (what == 1)
                n.in += pick(1, 8);
            if (what == 2)
                n.out -= pick(1, 8);
            if (what == 3)
                newCut.segments.push_back(Seg(20 + pick(0, 5), 0, pick(10, 40)));
            newCut.segments.push_back(n);
        }
        if (pick(0, 2) == 0 && newCut.segments.size() > 1)
            std::swap(newCut.segments[0], newCut.segments[newCut.segments.size() - 1]);
        // All shots can be dropped by chance; a foreign shot then keeps the new cut from being
        // empty, and the whole old picture counts as removed.
        if (newCut.segments.empty())
            newCut.segments.push_back(Seg(30, 0, 48));
        const ConformMap map = CutFixture::ExpectedMap(oldCut, newCut);
        const double oldLen = CutFixture::CutFrames(oldCut) / 24.0;

        ResetSessionForTest();
        const int scenes = pick(0, 4);
        for (int s = 0; s < scenes; ++s) {
            // Starts range from 1 s before the old picture to 1 s after its end, so scenes also
            // hang over both edges or lie outside.
            const double a = kOldOff - 1.0 + pick(0, 100) / 100.0 * (oldLen + 2.0);
            AddScene(("Scene " + std::to_string(s)).c_str(), a, a + 0.2 + pick(0, 100) / 100.0 * 3.0,
                     std::to_string(s).c_str());
        }
        const std::vector<Scene> scenesBefore = eng.scenes;
        const int events = pick(1, 12);
        for (int i = 0; i < events; ++i) {
            const int kind = pick(0, 5);
            // Only kinds 3 to 5 are linked, and only if there is a scene: a Spot, a Bed and a
            // Fill. Without scenes the Bed and the Fill stay unlinked and are then treated like
            // other events.
            const int32_t link = scenes > 0 && kind >= 3 ? pick(0, scenes - 1) : -1;
            const ShapeType shape = kind == 4 ? ShapeType::Bed : kind == 5 ? ShapeType::Fill : kind == 1 ? ShapeType::Clip
                                                                                                        : ShapeType::Spot;
            const int32_t e = AddSpot(pick(-30, (int)(oldLen * 24) + 30), pick(1, 60), link, shape);
            SyncEvent& ev = eng.events[(size_t)e];
            ev.scatterSeed = 1000u + (uint32_t)e; // which event this is, after
            ev.locked = pick(0, 3) == 0;
            if (link >= 0)
                ev.time = eng.scenes[(size_t)link].inTime;
            // The event may just have been moved to its scene's start, so its result is moved
            // after it to keep the lead of 0.01 s.
            eng.results[eng.results.size() - 1].startTime = ev.time - 0.01f;
            if (pick(0, 1) == 0) {
                ResultBlock r;
                r.eventIdx = e;
                r.procMode = pick(0, 1) ? ProcMode::Fill : ProcMode::Plain;
                r.startTime = ev.time - ev.syncOffset;
                r.duration = ev.duration;
                r.fillChunks = {{0, (int32_t)(ev.duration * 48000.0f), 0}};
                // A marked gain point, checked after the conform to see that the result's own
                // curve was left alone.
                r.hasIntGain = true;
                r.intGain[3] = 0.25f;
                eng.results.push_back(r);
            }
        }
        // Fold targets between random results.
        for (size_t r = 0; r < eng.results.size(); ++r)
            if (pick(0, 3) == 0)
                eng.results[r].foldTarget = eng.results.View()[(size_t)pick(0, (int)eng.results.size() - 1)].uid;

        // Copies, not views: the conform changes the live lists, and the checks below need the old
        // values.
        const std::vector<SyncEvent> before = eng.events.View();
        const LayerList resultsBefore = eng.results.View();
        float in = (float)kOldOff, out = (float)(kOldOff + 1.0);
        // Even seeds take the plain call and odd seeds the prepared one, so both ways meet the
        // same checks. The new picture is placed half a second later than the old one.
        if (seed % 2 == 0) {
            ConformApplyToSession(map, kOldOff, kOldOff + 0.5, in, out, true, SecondsText);
        } else {
            // As the landing runs it: the results indexed before the mutex,
            // the curves and signatures after it.
            ConformPrep prep = ConformMakeRoom(map, kOldOff, kOldOff + 0.5);
            // Has to be set before the apply, which then leaves curves and signatures to
            // ConformFinishApply.
            prep.finishOutside = true;
            ConformIndexResults(prep);
            ConformApplyToSession(map, kOldOff, kOldOff + 0.5, in, out, true, SecondsText, &prep);
            ConformFinishApply(prep);
        }

        const auto& evs = eng.events.View();
        // Events may be added but not lost; this also makes it valid to index evs with old event
        // numbers below.
        ASSERT_GE(evs.size(), before.size());
        for (size_t i = 0; i < evs.size(); ++i) {
            EXPECT_TRUE(std::isfinite(evs[i].time) && std::isfinite(evs[i].duration)) << i;
            if (i < before.size()) {
                EXPECT_EQ(evs[i].scatterSeed, before[i].scatterSeed) << i;
                EXPECT_EQ(evs[i].locked, before[i].locked) << i;
            } else {
                // A copy of a background event, on a part of its scene.
                const uint32_t of = evs[i].scatterSeed - 1000u;
                ASSERT_LT(of, before.size()) << i;
                EXPECT_TRUE(before[of].shape == ShapeType::Bed || before[of].shape == ShapeType::Fill) << i;
                EXPECT_EQ(evs[i].conformFlags, kConformSplitScene) << i;
            }
        }
        std::set<int32_t> uids;
        for (const ResultBlock& r : eng.results.View()) {
            EXPECT_TRUE(r.eventIdx >= 0 && (size_t)r.eventIdx < evs.size());
            EXPECT_TRUE(uids.insert(r.uid).second);
            EXPECT_TRUE(std::isfinite(r.startTime));
        }
        // A second pass, because a fold target may come later in the list than the result that
        // names it.
        for (const ResultBlock& r : eng.results.View()) {
            if (r.foldTarget >= 0) {
                EXPECT_TRUE(uids.count(r.foldTarget)) << r.foldTarget;
            }
        }
        // Results of other events keep uid, source and curves and move with
        // their event.
        for (const ResultBlock& old : resultsBefore) {
            const SyncEvent& owner = before[(size_t)old.eventIdx];
            // Background of a scene is re-made per part (new uids).
            const bool background =
                (owner.shape == ShapeType::Bed || owner.shape == ShapeType::Fill) && owner.sceneLink >= 0;
            if (background)
                continue;
            // Looked up by uid, since re-laid backgrounds can shift positions in the list.
            const ResultBlock* now = nullptr;
            for (const ResultBlock& r : eng.results.View())
                if (r.uid == old.uid)
                    now = &r;
            ASSERT_NE(now, nullptr) << old.uid;
            EXPECT_EQ(now->eventIdx, old.eventIdx);
            EXPECT_EQ(now->filepath, old.filepath);
            EXPECT_EQ(now->intGain[3], old.intGain[3]);
            EXPECT_EQ(now->fillChunks.size(), old.fillChunks.size());
            // Compares shifts instead of places, so it holds for parked events as well; the
            // tolerance covers the rounding of float differences.
            EXPECT_NEAR(now->startTime - old.startTime, evs[(size_t)old.eventIdx].time - owner.time, 1e-3);
        }
        // Scene records whole and in start order: the earlier ones keep name
        // and keywords, the others are parts or parked picture; a spot or clip
        // linked to a scene still names it.
        EXPECT_TRUE(ScenesInStartOrder());
        // The parts split off carry a number after the name, so the exact name still finds the
        // record that was kept.
        for (const Scene& was : scenesBefore)
            EXPECT_STREQ(SceneNamed(was.name).keywords, was.keywords) << was.name;
        for (const Scene& sc : eng.scenes) {
            const std::string name = sc.name;
            EXPECT_TRUE(name.rfind("Removed ", 0) == 0 || name.rfind("Scene ", 0) == 0) << name;
            EXPECT_TRUE(std::isfinite(sc.inTime) && std::isfinite(sc.outTime));
        }
        for (size_t i = 0; i < before.size(); ++i) {
            const int32_t was = before[i].sceneLink;
            if (was < 0 || before[i].shape == ShapeType::Bed || before[i].shape == ShapeType::Fill)
                continue;
            // The link is checked against the list before it is used as an index in the next line.
            ASSERT_TRUE(evs[i].sceneLink >= 0 && (size_t)evs[i].sceneLink < eng.scenes.size()) << i;
            EXPECT_STREQ(eng.scenes[(size_t)evs[i].sceneLink].name, scenesBefore[(size_t)was].name) << i;
        }
    }
}

TEST(ConformApply, UndoPutsTheSessionBackFieldByField)
{
    // Dropping B changes a bit of everything: the Spot at frame 72 is parked, the one at frame 120
    // moves, and the scene with its bed loses its middle.
    const ConformMap map = CutFixture::ExpectedMap(kAbc, CutFixture::Cut{{Seg(1, 0, 48), Seg(3, 0, 48)}});
    ResetSessionForTest();
    const int32_t scene = AddScene("Street", kOldOff, kOldOff + 6.0);
    AddSpot(0, 144, scene, ShapeType::Bed);
    AddSpot(72, 2);
    AddSpot(120, 2);
    const std::vector<SyncEvent> events = eng.events.View();
    const LayerList results = eng.results.View();
    const std::vector<Scene> scenes = eng.scenes;
    // Taken after the session is built and before the apply, so it holds the state that the copies
    // above describe.
    const UndoSnapshot snapshot = CaptureSnapshot(false);
    Apply(map, kOldOff);
    // Makes sure that the conform did move the event in B; otherwise the comparisons below would
    // pass without an undo.
    ASSERT_NE(eng.events.View()[1].time, events[1].time);
    RestoreSnapshot(snapshot);
    ASSERT_EQ(eng.events.size(), events.size());
    for (size_t i = 0; i < events.size(); ++i) {
        const SyncEvent& a = eng.events.View()[i];
        // Floats are compared exactly from here on, because a restore has to bring back stored
        // values and not recompute them.
        EXPECT_EQ(a.time, events[i].time);
        EXPECT_EQ(a.duration, events[i].duration);
        EXPECT_EQ(a.syncOffset, events[i].syncOffset);
        EXPECT_EQ(a.sceneLink, events[i].sceneLink);
        EXPECT_EQ(a.conformFlags, events[i].conformFlags);
        EXPECT_EQ(a.conformSig, events[i].conformSig);
        EXPECT_EQ(a.weight, events[i].weight);
        EXPECT_EQ(a.intensity, events[i].intensity);
    }
    ASSERT_EQ(eng.results.size(), results.size());
    for (size_t i = 0; i < results.size(); ++i) {
        const ResultBlock& a = eng.results.View()[i];
        EXPECT_EQ(a.uid, results[i].uid);
        EXPECT_EQ(a.eventIdx, results[i].eventIdx);
        EXPECT_EQ(a.startTime, results[i].startTime);
        EXPECT_EQ(a.duration, results[i].duration);
        EXPECT_EQ(a.foldTarget, results[i].foldTarget);
    }
    ASSERT_EQ(eng.scenes.size(), scenes.size());
    for (size_t i = 0; i < scenes.size(); ++i) {
        EXPECT_STREQ(eng.scenes[i].name, scenes[i].name);
        EXPECT_EQ(eng.scenes[i].inTime, scenes[i].inTime);
        EXPECT_EQ(eng.scenes[i].outTime, scenes[i].outTime);
    }
}

TEST(ConformApply, TheSameSessionMovesTheSameAtAnyThreadCountAndWithItsScenesWorkedOutFirst)
{
    // Enough re-laid beds and signed events that the curves and the
    // signatures are shared out over threads.
    const CutFixture::Cut acb{{Seg(1, 0, 48), Seg(3, 0, 48), Seg(2, 0, 48)}};
    const ConformMap map = CutFixture::ExpectedMap(kAbc, acb);
    // The generator is made anew with a fixed seed on each call, so every run starts from the same
    // curves.
    const auto build = [] {
        ResetSessionForTest();
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        const int32_t split = AddScene("Street", kOldOff, kOldOff + 6.0);
        const int32_t kept = AddScene("Yard", kOldOff + 0.5, kOldOff + 1.5);
        for (int i = 0; i < 300; ++i) {
            // A third of the beds lie on "Yard", which stays whole inside A, and 200 on "Street",
            // which splits, so 200 copies are made.
            const int32_t scene = i % 3 == 0 ? kept : split;
            const int32_t e = AddSpot(i % 3 == 0 ? 12 : 0, i % 3 == 0 ? 24 : 144, scene, ShapeType::Bed);
            SyncEvent& ev = eng.events[(size_t)e];
            ev.time = eng.scenes[(size_t)scene].inTime;
            // Half of the beds have the trace gain switched on, so both settings pass through the
            // curve work.
            ev.hasTraceGain = i % 2 == 0;
            for (int k = 0; k < kCurvePoints; ++k) {
                ev.weight[(size_t)k] = u(rng);
                ev.intensity[(size_t)k] = u(rng);
                ev.traceGain[(size_t)k] = u(rng);
            }
        }
        // Spots across the cut between A and B are flagged and signed.
        for (int i = 0; i < 300; ++i)
            AddSpot(40 + i % 7, 20);
    };
    struct Run {
        std::vector<SyncEvent> events;
        LayerList results;
    };
    // prep 2: as the landing does it, the results indexed first and the
    // curves and signatures left for after the mutex.
    const auto run = [&](unsigned threads, int prep) {
        build();
        // Static because the lambda set as the hook captures nothing and has to reach the number
        // some other way.
        static unsigned s_threads;
        s_threads = threads;
        Seams::g_hardwareThreads = [] { return s_threads; };
        float in = 0.0f, out = 0.0f;
        ConformPrep p;
        // Without a prep the apply step gets a null pointer; with 1 only the room is made
        // beforehand.
        if (prep)
            p = ConformMakeRoom(map, kOldOff, kOldOff);
        if (prep == 2) {
            p.finishOutside = true;
            ConformIndexResults(p);
        }
        ConformApplyToSession(map, kOldOff, kOldOff, in, out, false, SecondsText, prep ? &p : nullptr);
        if (prep == 2)
            ConformFinishApply(p);
        // The hook is global and is cleared so that later tests do not run with this thread count.
        Seams::g_hardwareThreads = nullptr;
        // Returned as copies, because the next run resets the session.
        return Run{eng.events.View(), eng.results.View()};
    };
    // The reference is the simplest way through: one thread and no prep.
    const Run one = run(1, 0);
    size_t signedCount = 0;
    for (const SyncEvent& e : one.events)
        signedCount += e.conformSig != 0;
    // There are 300 Spots, so more than 300 signatures prove that re-laid beds were signed too.
    ASSERT_GT(signedCount, 300u);
    for (const auto& [threads, prep] :
         {std::pair{2u, 0}, std::pair{8u, 1}, std::pair{1u, 1}, std::pair{1u, 2}, std::pair{8u, 2}}) {
        const Run other = run(threads, prep);
        ASSERT_EQ(other.events.size(), one.events.size()) << threads << " " << prep;
        for (size_t i = 0; i < one.events.size(); ++i) {
            const SyncEvent &a = one.events[i], &b = other.events[i];
            EXPECT_EQ(a.time, b.time) << i;
            EXPECT_EQ(a.duration, b.duration) << i;
            EXPECT_EQ(a.conformFlags, b.conformFlags) << i;
            EXPECT_EQ(a.conformSig, b.conformSig) << i;
            // Compared as bytes, so that even a last-bit difference between the ways of sharing
            // out the work is found.
            EXPECT_EQ(0, std::memcmp(a.weight.data(), b.weight.data(), sizeof(float) * kCurvePoints)) << i;
            EXPECT_EQ(0, std::memcmp(a.intensity.data(), b.intensity.data(), sizeof(float) * kCurvePoints)) << i;
            EXPECT_EQ(0, std::memcmp(a.traceGain.data(), b.traceGain.data(), sizeof(float) * kCurvePoints)) << i;
        }
        ASSERT_EQ(other.results.size(), one.results.size());
        for (size_t r = 0; r < one.results.size(); ++r) {
            EXPECT_EQ(one.results[r].eventIdx, other.results[r].eventIdx) << r;
            EXPECT_EQ(one.results[r].startTime, other.results[r].startTime) << r;
            EXPECT_EQ(one.results[r].duration, other.results[r].duration) << r;
        }
    }
}

TEST(ConformApply, ABackgroundShownWholeAtItsOldTimingKeepsItsCurvesExactly)
{
    // The scene moves in one piece with the shot it lies in: the curves are
    // read where they stand, bit for bit.
    const CutFixture::Cut cab{{Seg(3, 0, 48), Seg(1, 0, 48), Seg(2, 0, 48)}};
    // A moves from the first place to the second, 48 frames or 2 s later, and the scene lies
    // wholly inside it.
    const ConformMap map = CutFixture::ExpectedMap(kAbc, cab);
    ResetSessionForTest();
    const int32_t scene = AddScene("Street", kOldOff + 0.5, kOldOff + 1.5);
    const int32_t bed = AddSpot(12, 24, scene, ShapeType::Bed);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Random values, because a straight ramp could come through a resampling almost unchanged and
    // hide it.
    for (int k = 0; k < kCurvePoints; ++k)
        eng.events[(size_t)bed].weight[(size_t)k] = u(rng);
    const SyncEvent before = eng.events.View()[(size_t)bed];
    Apply(map, kOldOff);
    const SyncEvent& after = eng.events.View()[(size_t)bed];
    // The move itself is checked first, so the equal curves below are not simply those of an event
    // left alone.
    EXPECT_NEAR(after.time, before.time + 2.0f, 1e-4);
    EXPECT_EQ(0, std::memcmp(after.weight.data(), before.weight.data(), sizeof(float) * kCurvePoints));
    EXPECT_EQ(0, std::memcmp(after.intensity.data(), before.intensity.data(), sizeof(float) * kCurvePoints));
}

TEST(ConformApply, AnEventMovedAfterTheRoomWasMadeIsMappedWhereItIsNow)
{
    const CutFixture::Cut acb{{Seg(1, 0, 48), Seg(3, 0, 48), Seg(2, 0, 48)}};
    const ConformMap map = CutFixture::ExpectedMap(kAbc, acb);
    ResetSessionForTest();
    const int32_t e = AddSpot(60, 10); // in B
    ConformPrep prep = ConformMakeRoom(map, kOldOff, kOldOff);
    // Changed after the prep was made, to show that the prep may carry room and scene work but no
    // event positions.
    eng.events[(size_t)e].time = (float)(kOldOff + 110 / 24.0); // now in C
    float in = 0.0f, out = 0.0f;
    ConformApplyToSession(map, kOldOff, kOldOff, in, out, false, SecondsText, &prep);
    // C comes two seconds (48 frames) earlier in the new cut, B later.
    EXPECT_NEAR(eng.events.View()[(size_t)e].time, kOldOff + (110 - 48) / 24.0, 1e-4);
}
