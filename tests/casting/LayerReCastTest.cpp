/*
 * Exercises the re-cast, which swaps the file of one result layer for another drawn from the
 * library, and the raising and lowering of the number of lanes in a scatter event. Each case fills
 * a LibraryState and an Engine by hand, calls one Engine method by the index of a layer or event,
 * and then reads the layers back from e.results. SpotSession and ScatterSession fix the layout of
 * that list, so the indices in the tests hold only for the order in which these helpers push.
 * Cases that count draws or need a different file hold the clock with SeamPins::Clocks, since the
 * draw depends on it as well as on the uid and renderCount.
 */
#include "casting/Candidates.h"
#include "casting/KeywordQuery.h"
#include "library/AudioFileInfo.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "tests/casting/CastFixtures.h"
#include "tests/casting/SourceFixtures.h"
#include "tests/support/SeamPins.h"
#include "tests/support/SyntheticLibrary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

using CastFixtures::Event;

namespace {

// count files "f<i>" all of weight w (equal scores: the draw is even).
void Flat(LibraryState& lib, int count, float w = 0.5f)
{
    // PathOf(lib, i) has to find "f<i>", so the files go in by rising index and lib must hold no
    // library before this call: PathOf looks at libraries[0] alone.
    SyntheticLibrary::Builder b("Flat");
    for (int i = 0; i < count; i++) {
        AudioFileInfo& f = b.Add("f" + std::to_string(i));
        SyntheticLibrary::SetWeight(f, w);
        // FillLayerTakesTheWholeFile expects this 1 s again as the sourceDuration of the layer.
        f.duration = 1.0f;
        f.crestDb = 12.0f;
    }
    lib.libraries.push_back(b.Build());
}

// The reference points into lib, so it holds only while the file list of lib stays as it is.
const std::string& PathOf(const LibraryState& lib, int i) { return lib.libraries[0].files[(size_t)i].path; }

// The layer belongs to event 0 and has the start and duration of the event that SpotSession adds
// (2 s, 3 s). Its weight is that of the files from Flat, so no file is nearer to it than another.
ResultBlock LayerOn(const std::string& path, ProcMode mode = ProcMode::TransientAligned)
{
    ResultBlock r;
    r.eventIdx = 0;
    r.filepath = path;
    r.name = path.substr(path.find_last_of('/') + 1);
    r.startTime = 2.0f;
    r.duration = 3.0f;
    r.weight = 0.5f;
    r.procMode = mode;
    return r;
}

// Layers land in e.results in the order given, so the position in the list is the index to pass to
// ReRenderLayer. The list is taken by value because its blocks are moved out.
void SpotSession(Engine& e, LayerList layers)
{
    e.events.push_back(Event(ShapeType::Spot, 2.0f, 3.0f, 0.6f, 0.5f));
    for (ResultBlock& r : layers)
        e.results.push_back(std::move(r));
}

// The candidates the re-cast sees, best first, without the current file.
std::vector<std::string> CandidateOrder(const LibraryState& lib, const std::string& current)
{
    // A separate engine answers the query, so the engine under test keeps its state.
    Engine e;
    std::vector<const AudioFileInfo*> pool = Engine::BuildFilePool(lib, -1, nullptr);
    std::vector<FileCandidate> c =
        e.FindCandidates(pool, 0.5f, 3.0f, ShapeType::Spot, {}, 64, 0.5f, nullptr, -1.0f, 0);
    // Ranks count from the best candidate, so the sort has to come before the paths are copied
    // out. Leaving out the current file closes the gap: with it at place 5, the file at place 6
    // gets rank 5.
    SortCandidates(c);
    std::vector<std::string> out;
    for (const FileCandidate& x : c)
        if (x.file->path != current)
            out.push_back(x.file->path);
    return out;
}

// A path that is not in the order gives order.size(), one more than the last valid rank, and
// callers must test for it.
size_t RankOf(const std::vector<std::string>& order, const std::string& path)
{
    return (size_t)(std::find(order.begin(), order.end(), path) - order.begin());
}

TEST(LayerReCast, DrawWidensWithEachReCast)
{
    // The draw mixes in the calendar second: hold it so the counts below are
    // the same on every run rather than right on almost every run.
    SeamPins::Clocks clocks;
    LibraryState lib;
    Flat(lib, 40);
    // One order serves all trials, since the library and the current file are the same in each of
    // them. The 39 are the 40 files less f0, so the query cut none off.
    const std::vector<std::string> order = CandidateOrder(lib, PathOf(lib, 0));
    ASSERT_EQ(order.size(), 39u);
    size_t widestFirst = 0, widestLater = 0;
    for (uint32_t trial = 0; trial < 80; trial++) {
        for (int earlier : {0, 6}) {
            Engine e;
            ResultBlock b = LayerOn(PathOf(lib, 0));
            // No two sessions share a uid: trial 0 uses 1 and 2, trial 1 uses 3 and 4, and so on.
            b.uid = (int32_t)(1 + 2 * trial + (earlier ? 1 : 0)); // the draw seeds from it
            for (int k = 0; k < earlier; k++) { // earlier choices of files outside the pool
                // These paths match no candidate, so the history grows in length without making
                // any file of the library an old one.
                b.filepath = "/gone/" + std::to_string(k) + ".wav";
                b.PushHistory();
            }
            // Both runs of a trial start from f0, whatever the history holds, and so can be ranked
            // against the same order.
            b.filepath = PathOf(lib, 0);
            SpotSession(e, {b});
            // A different renderCount in each trial gives a different draw, although the clock
            // stands still.
            e.renderCount = trial * 7919u;
            ASSERT_TRUE(e.ReRenderLayer(0, lib));
            const size_t rank = RankOf(order, e.results[0].filepath);
            // Drawing f0 itself would give rank 39 and stop the test here, because the order
            // leaves it out.
            ASSERT_LT(rank, order.size());
            (earlier == 0 ? widestFirst : widestLater) = std::max(earlier == 0 ? widestFirst : widestLater, rank);
            // One re-cast records one state: 0 entries become 1, and 6 become 7.
            EXPECT_EQ(e.results[0].history.size(), (size_t)earlier + 1);
        }
    }
    // Ranks start at 0, so the best 16 are ranks 0 to 15. For the wider draw a single hit at 16 or
    // beyond is enough, and 23 of the 39 candidates lie there.
    EXPECT_LT(widestFirst, 16u); // the first re-cast: the best 16
    EXPECT_GE(widestLater, 16u); // the seventh: the best 64
}

TEST(LayerReCast, OtherLayersFilesNeverAndOldFilesRarely)
{
    // f0 is the layer's, f1 another layer's, f2 one it had before, f3 new.
    SeamPins::Clocks clocks;
    LibraryState lib;
    Flat(lib, 4);
    std::map<std::string, int> drawn;
    for (uint32_t trial = 0; trial < 300; trial++) {
        Engine e;
        // The layer starts on f2, records that state and moves to f0, which makes f2 a file it had
        // before.
        ResultBlock a = LayerOn(PathOf(lib, 2));
        a.PushHistory();
        a.filepath = PathOf(lib, 0);
        SpotSession(e, {a, LayerOn(PathOf(lib, 1))});
        e.renderCount = trial * 7919u;
        const int before = e.resultsGen;
        ASSERT_TRUE(e.ReRenderLayer(0, lib));
        EXPECT_EQ(e.resultsGen, before + 1);
        drawn[e.results[0].filepath]++;
    }
    // count asks whether the key was ever made, which happens only when f1 is drawn.
    EXPECT_EQ(drawn.count(PathOf(lib, 1)), 0u);
    // Of 300 draws 94 % are about 282 and 5 % about 15, so the bounds leave room for the spread of
    // the draw.
    EXPECT_GT(drawn[PathOf(lib, 3)], 250); // about 94 %
    EXPECT_GT(drawn[PathOf(lib, 2)], 0);   // about 5 %
    // With f1 at 0 the other three counts add up to 300, so this is the bound of 250 seen from the
    // other side.
    EXPECT_LT(drawn[PathOf(lib, 2)] + drawn[PathOf(lib, 0)], 50);

    // Only the layer's own file is left: it comes back (at 1 % it is still
    // the only choice).
    Engine e;
    // Each of f1 to f3 is now the file of another layer, which rules it out for layer 0.
    SpotSession(e, {LayerOn(PathOf(lib, 0)), LayerOn(PathOf(lib, 1)), LayerOn(PathOf(lib, 2)),
                    LayerOn(PathOf(lib, 3))});
    ASSERT_TRUE(e.ReRenderLayer(0, lib));
    EXPECT_EQ(e.results[0].filepath, PathOf(lib, 0));
}

TEST(LayerReCast, RefusalsLeaveTheLayer)
{
    LibraryState lib;
    Flat(lib, 4);
    Engine e;
    // Layer 0 is refused for its Alloy mode. Layer 1 has a mode that can be re-cast, so only its
    // unknown event stops it.
    SpotSession(e, {LayerOn(PathOf(lib, 0), ProcMode::Alloy), LayerOn(PathOf(lib, 1))});
    e.results[1].eventIdx = 7; // no such event
    const int before = e.resultsGen;
    EXPECT_FALSE(e.ReRenderLayer(0, lib));
    EXPECT_TRUE(e.results[0].history.empty());
    EXPECT_EQ(e.results[0].filepath, PathOf(lib, 0));
    EXPECT_FALSE(e.ReRenderLayer(1, lib));
    // There are two layers, so 2 is the first index past the end.
    EXPECT_FALSE(e.ReRenderLayer(2, lib));
    EXPECT_FALSE(e.ReRenderLayer(-1, lib));
    // None of the four refusals may raise resultsGen, as no layer changed.
    EXPECT_EQ(e.resultsGen, before);

    // An empty library: the old state is still recorded.
    Engine f;
    SpotSession(f, {LayerOn(PathOf(lib, 0))});
    // This failure comes after the state was recorded, unlike the refusals above: false alone does
    // not tell a caller that the history is unchanged.
    EXPECT_FALSE(f.ReRenderLayer(0, LibraryState{}));
    EXPECT_EQ(f.results[0].history.size(), 1u);
    EXPECT_EQ(f.results[0].filepath, PathOf(lib, 0));
}

TEST(LayerReCast, PinnedFileWithoutRelativesComesBack)
{
    LibraryState lib;
    SyntheticLibrary::Builder b("Pins");
    for (int i = 0; i < 4; i++) {
        AudioFileInfo& f = b.Add("p" + std::to_string(i));
        // p0 sits at 0 in weight, centroid and highRatio and the other three at 1, so p0 is as far
        // from them as it can be while they match one another.
        SyntheticLibrary::SetWeight(f, i == 0 ? 0.0f : 1.0f);
        f.centroid = i == 0 ? 0.0f : 1.0f;
        f.highRatio = i == 0 ? 0.0f : 1.0f;
        f.duration = 1.0f;
    }
    lib.libraries.push_back(b.Build());
    const std::vector<const AudioFileInfo*> pool = Engine::BuildFilePool(lib, -1, nullptr);
    // A pin without near files leaves a pool of just the pin, not an empty one.
    ASSERT_EQ(Engine::BuildPinnedPool(pool, PathOf(lib, 0)).size(), 1u);
    // The others are close to one another: p1 keeps them as relatives.
    const auto near = Engine::BuildPinnedPool(pool, PathOf(lib, 1));
    ASSERT_EQ(near.size(), 3u);
    // The pinned file itself comes first, ahead of its relatives.
    EXPECT_EQ(near[0]->path, PathOf(lib, 1));
    // A pin that the pool does not hold narrows nothing: all 4 files stay. An empty pool stays
    // empty.
    EXPECT_EQ(Engine::BuildPinnedPool(pool, "/not/in/pool.wav").size(), 4u);
    EXPECT_TRUE(Engine::BuildPinnedPool({}, PathOf(lib, 0)).empty());

    Engine e;
    SpotSession(e, {LayerOn(PathOf(lib, 0))});
    e.events[0].pinned = true;
    CopyText(e.events[0].pinnedFile, PathOf(lib, 0).c_str());
    // The pool has shrunk to p0, the file the layer already has. That still counts as a re-cast:
    // it returns true and records one state.
    ASSERT_TRUE(e.ReRenderLayer(0, lib));
    EXPECT_EQ(e.results[0].filepath, PathOf(lib, 0));
    EXPECT_EQ(e.results[0].history.size(), 1u);
}

TEST(LayerReCast, SpotLayerLeadsInByThePreRoll)
{
    // Files of 1 s whose only hit starts at the given second.
    const struct {
        const char* name;
        double hit;
    } cases[] = {{"late_hit", 0.3}, {"early_hit", 0.05}};
    for (const auto& c : cases) {
        const double hit = c.hit;
        // The sound is silent up to the hit, then a 300 Hz tone starts at once and falls to about
        // a third within 50 ms, which gives one clear onset to find.
        const std::string path = SourceFixtures::Write(c.name, 1.0, [hit](double t, int) {
            return t >= hit ? 0.8 * std::exp(-(t - hit) * 20.0) * std::sin(2.0 * M_PI * 300.0 * t) : 0.0;
        });
        LibraryState lib;
        SyntheticLibrary::Builder b("Hits");
        AudioFileInfo& f = b.Add(c.name);
        // The path from the builder gives way to that of the written file, so that the audio can
        // be read.
        f.path = path;
        f.duration = 1.0f;
        lib.libraries.push_back(b.Build());
        const AudioFileInfo& file = lib.libraries[0].files[0];

        Engine e;
        // The old file is not in the library, so the single file in it is the only possible
        // choice.
        SpotSession(e, {LayerOn("/elsewhere/old.wav")});
        ASSERT_TRUE(e.ReRenderLayer(0, lib)) << c.name;
        const ResultBlock& r = e.results[0];
        ASSERT_EQ(r.filepath, path);
        const float sync = r.audioSyncOffset;
        // The AudioFileInfo is given no hit position, so the offset has to come out of the audio,
        // within 20 ms.
        ASSERT_NEAR(sync, hit, 0.02) << c.name;
        const float cont = Engine::MaterialContinuity(file);
        // The pre-roll grows with the continuity of the material, from 0.12 s at cont 0 to 0.57 s
        // at cont 1.
        const float roll = std::min(1.0f, 0.15f * 3.0f) * cont + 0.12f;
        // a is the earliest start the pre-roll allows, and p the start that puts the hit on the
        // event at 2 s. With cont 0, a is 1.88. The late hit gives p = 1.70, so the layer starts
        // at 1.88 and skips 0.18 s of the file. The early hit gives p = 1.95, so it starts there
        // and skips nothing.
        const float a = 2.0f - roll, p = 2.0f - sync;
        EXPECT_FLOAT_EQ(r.startTime, std::max(a, p)) << c.name;
        EXPECT_FLOAT_EQ(r.sourceOffset, a > p ? a - p : 0.0f) << c.name;
        // The layer ends where the event plus pre-roll ends (5 + roll) or where the file runs out
        // (1 + p), whichever is first, and lasts at least 0.1 s. With cont 0 the late hit lasts
        // 2.70 - 1.88 = 0.82 s.
        EXPECT_FLOAT_EQ(r.duration, std::max(0.1f, std::min(5.0f + roll, 1.0f + p) - r.startTime)) << c.name;
        // This needs a pre-roll below about 0.3 s for the late hit, so cont below about 0.4. A
        // change to MaterialContinuity that lifts it further shows up here.
        EXPECT_EQ(a > p, hit > 0.2) << c.name; // both branches are taken
        // At cont 1 the fades may take 92 % of the layer and at cont 0 80 %, so within that range
        // they cannot overlap.
        EXPECT_LE(r.fadeIn + r.fadeOut, (0.12f * cont + 0.8f) * r.duration + 1e-6f);
    }
}

TEST(LayerReCast, FillLayerTakesTheWholeFile)
{
    SeamPins::Clocks clocks; // the layer's own file can come back on a rare second
    LibraryState lib;
    Flat(lib, 3);
    Engine e;
    ResultBlock r = LayerOn(PathOf(lib, 0), ProcMode::Fill);
    r.uid = 1; // the draw seeds from the uid: the same draw whatever ran before
    // The chunk and the offset belong to the old file. They are set so that the checks below can
    // see them cleared.
    r.fillChunks.push_back({0, 100, 10});
    r.sourceOffset = 4.0f;
    SpotSession(e, {r});
    // SpotSession makes a Spot event, so the shape is changed to go with the Fill layer.
    e.events[0].shape = ShapeType::Fill;
    ASSERT_TRUE(e.ReRenderLayer(0, lib));
    EXPECT_NE(e.results[0].filepath, PathOf(lib, 0));
    EXPECT_EQ(e.results[0].sourceOffset, 0.0f);
    EXPECT_EQ(e.results[0].sourceDuration, 1.0f);
    EXPECT_TRUE(e.results[0].fillChunks.empty());
    EXPECT_EQ(e.results[0].startTime, 2.0f); // a fill keeps its place
}

TEST(LayerReCast, RepeatedPitchVariationDoesNotPileUp)
{
    LibraryState lib;
    Flat(lib, 30);
    Engine e;
    SpotSession(e, {LayerOn(PathOf(lib, 0))});
    e.events[0].pitchVariation = 0.5f;
    for (int k = 0; k < 12; k++) {
        ASSERT_TRUE(e.ReRenderLayer(0, lib));
        // The layer has no shift of its own, so all of its pitch must be the variation of the
        // latest draw. If a re-cast added to the last shift, the two would part from the second
        // round on.
        EXPECT_FLOAT_EQ(e.results[0].pitchShift, e.results[0].pitchVarShift);
        EXPECT_LE(std::fabs(e.results[0].pitchShift), 12.0f);
    }
}

// [SECTION] scatter lanes

ResultBlock Lane(const std::string& path, int lane, int track)
{
    ResultBlock r = LayerOn(path, ProcMode::Scatter);
    r.scatterParts.Edit().lane = lane;
    r.track = track;
    // A lane lists its own file as its one source. The sources of all lanes are what a scatter
    // re-cast has to keep away from.
    r.scatterParts.Edit().sources = {ScatterSource{path, "", r.name}};
    return r;
}

void ScatterSession(Engine& e, const std::vector<std::string>& paths)
{
    // Event 0 is the scatter and event 1 a spot with one layer on each side of the lanes. Lane i
    // is therefore e.results[1 + i], and the last layer shows whether adding or removing lanes
    // keeps what follows them. Lanes count from 3 and tracks from 10, so code that takes either
    // for a position from 0 fails.
    e.events.push_back(Event(ShapeType::Scatter, 2.0f, 3.0f, 0.6f, 0.5f));
    ResultBlock before = LayerOn("/x/before.wav");
    before.eventIdx = 1;
    e.events.push_back(Event(ShapeType::Spot, 0.5f, 1.0f, 0.6f, 0.5f));
    e.results.push_back(before);
    for (size_t i = 0; i < paths.size(); i++)
        e.results.push_back(Lane(paths[i], 3 + (int)i, 10 + (int)i));
    ResultBlock after = LayerOn("/x/after.wav");
    after.eventIdx = 1;
    e.results.push_back(after);
}

// The pointers lead into e.results, so the list must be fetched again after each call that adds or
// removes lanes.
std::vector<const ResultBlock*> LanesOf(const Engine& e)
{
    std::vector<const ResultBlock*> out;
    for (const ResultBlock& r : e.results)
        if (r.eventIdx == 0 && r.procMode == ProcMode::Scatter)
            out.push_back(&r);
    return out;
}

TEST(ScatterReCast, NeverTakesAnotherLanesSource)
{
    LibraryState lib;
    Flat(lib, 3);
    Engine e;
    ScatterSession(e, {PathOf(lib, 0), PathOf(lib, 1)});
    const int before = e.resultsGen;
    ASSERT_TRUE(e.ReRenderLayer(1, lib)); // goes to the scatter re-cast
    const ResultBlock& r = e.results[1];
    // f0 is the lane's present source and f1 that of the other lane, so f2 is certain whatever the
    // draw.
    EXPECT_EQ(r.filepath, PathOf(lib, 2));
    ASSERT_EQ(r.scatterSources().size(), 1u);
    EXPECT_EQ(r.scatterSources()[0].filepath, PathOf(lib, 2));
    EXPECT_EQ(r.history.size(), 1u);
    EXPECT_GT(e.resultsGen, before);
    // The old file is free again; with every file some lane's source there
    // is nothing left.
    Engine full;
    ScatterSession(full, {PathOf(lib, 0), PathOf(lib, 1), PathOf(lib, 2)});
    // A scatter lane does not fall back on its own file as a spot layer does. It fails instead,
    // and here nothing is recorded.
    EXPECT_FALSE(full.ReCastScatterLayer(1, lib));
    EXPECT_TRUE(full.results[1].history.empty());
    EXPECT_EQ(full.results[1].filepath, PathOf(lib, 0));
}

TEST(ScatterSoundCount, LowerKeepsPinnedLanes)
{
    LibraryState lib;
    // The fourth file is on no lane, so a lane added by mistake would have a file to take.
    Flat(lib, 4);
    const struct {
        int count;
        std::vector<int> pinned; // file indices
        bool changed;
        std::vector<int> left; // lanes' files, bottom up
    } cases[] = {
        {0, {}, true, {0}},          // at least one lane
        {1, {}, true, {0}},
        {2, {2}, true, {0, 2}},      // the pinned top lane stays, the one below goes
        {1, {0, 1, 2}, false, {0, 1, 2}},
        {3, {}, false, {0, 1, 2}},   // already three
    };
    for (const auto& c : cases) {
        Engine e;
        ScatterSession(e, {PathOf(lib, 0), PathOf(lib, 1), PathOf(lib, 2)});
        for (int p : c.pinned)
            e.events[0].pinnedFiles.push_back(PathOf(lib, p));
        // The uid is read first because the index of this layer moves when a lane below it goes.
        const int32_t afterUid = e.results.back().uid;
        EXPECT_EQ(e.SetScatterSoundCount(0, c.count, lib), c.changed) << c.count;
        std::vector<int> left;
        for (const ResultBlock* r : LanesOf(e))
            for (int i = 0; i < 4; i++)
                if (r->filepath == PathOf(lib, i))
                    left.push_back(i);
        EXPECT_EQ(left, c.left) << c.count;
        EXPECT_EQ(e.ResultIndexOfUid(afterUid), (int)e.results.size() - 1);
        if (c.changed) {
            // ScatterSession pushes straight into results and leaves resultCount alone, so the two
            // need to agree only after a call that changed the lanes.
            EXPECT_EQ(e.resultCount.load(), (int32_t)e.results.size());
        }
    }
}

TEST(ScatterSoundCount, RaiseAddsLanesAboveTheTop)
{
    // Weights 0..1 in steps of 0.01, so the added sounds show their targets.
    LibraryState lib;
    SyntheticLibrary::Builder b("Steps");
    CastFixtures::AddFiles(b, "w", 101, "");
    lib.libraries.push_back(b.Build());
    Engine e;
    ScatterSession(e, {PathOf(lib, 50), PathOf(lib, 51)});
    // The top lane gets a volume and a history so that the checks below can tell whether a new
    // lane took them over.
    e.results[2].userVolume = 0.3f;
    e.results[2].PushHistory();
    const int32_t afterUid = e.results.back().uid;
    const int before = e.resultsGen;
    ASSERT_TRUE(e.SetScatterSoundCount(0, 5, lib));
    EXPECT_GT(e.resultsGen, before);
    const auto lanes = LanesOf(e);
    ASSERT_EQ(lanes.size(), 5u);
    const float m = 0.5f - 0.06f;
    // The targets rise by 0.06 from m = 0.44 over four lanes: 0.44, 0.50, 0.56, 0.62. The two
    // lanes already there fill the first two steps, so the new ones aim at 0.56, 0.62 and again
    // 0.44.
    const float targets[3] = {m + 0.12f, m + 0.18f, m};
    std::set<std::string> files;
    std::set<int32_t> uids;
    for (size_t k = 0; k < 5; k++) {
        const ResultBlock& r = *lanes[k];
        EXPECT_EQ(&r, &e.results[1 + k]); // added right after the top lane
        EXPECT_EQ(r.scatterLane(), 3 + (int)k);
        EXPECT_EQ(r.track, 10 + (int)k);
        files.insert(r.filepath);
        uids.insert(r.uid);
        if (k < 2)
            continue;
        EXPECT_NEAR(r.srcW, targets[k - 2], 0.06f) << k; // one of the best six near the target
        EXPECT_EQ(r.weight, r.srcW);
        EXPECT_TRUE(r.history.empty());
        EXPECT_EQ(r.userVolume, 1.0f);
        ASSERT_EQ(r.scatterSources().size(), 1u);
        EXPECT_EQ(r.scatterSources()[0].filepath, r.filepath);
        EXPECT_TRUE(r.scatterHits().empty());
    }
    EXPECT_LT(lanes[4]->srcW + 0.05f, lanes[2]->srcW); // the fifth starts the steps again
    EXPECT_EQ(files.size(), 5u); // no sound twice
    EXPECT_EQ(uids.size(), 5u);
    // One layer before and five lanes put the last layer at index 6.
    EXPECT_EQ(e.ResultIndexOfUid(afterUid), 6);

    // 20 means 12; a library that runs out stops adding.
    ASSERT_TRUE(e.SetScatterSoundCount(0, 20, lib));
    EXPECT_EQ(LanesOf(e).size(), 12u);
    Engine small;
    LibraryState three;
    Flat(three, 3);
    ScatterSession(small, {PathOf(three, 0), PathOf(three, 1)});
    ASSERT_TRUE(small.SetScatterSoundCount(0, 6, three));
    // Two of the three files are in use, so one lane can be added and the call still returns true.
    // The same call again finds no free file and returns false.
    EXPECT_EQ(LanesOf(small).size(), 3u);
    EXPECT_FALSE(small.SetScatterSoundCount(0, 6, three));
    EXPECT_FALSE(small.SetScatterSoundCount(0, 6, LibraryState{}));
    EXPECT_FALSE(small.SetScatterSoundCount(1, 2, three)); // no scatter lanes
}

TEST(ScatterSoundCount, ChangedFileNamesItsSource)
{
    const struct {
        const char* name;
        const char* path;
        const char* source;
    } cases[] = {
        {"", "C:\\sfx\\hit.wav", "hit.wav"},
        {"", "/sfx/hit.wav", "hit.wav"},
        {"", "hit.wav", "hit.wav"},
        {"Big hit", "/sfx/hit.wav", "Big hit"},
    };
    for (const auto& c : cases) {
        Engine e;
        ScatterSession(e, {"/sfx/old.wav"});
        ResultBlock& r = e.results[1];
        r.name = c.name;
        r.filepath = c.path;
        // A slice describes the old file, so it must be gone once the lane has a new one.
        r.scatterParts.Edit().slices.push_back({});
        // An empty layer name falls back on the part of the path after the last slash or
        // backslash. A name that is set wins over the path.
        e.ScatterLayerFileChanged(1);
        ASSERT_EQ(e.results[1].scatterSources().size(), 1u);
        EXPECT_EQ(e.results[1].scatterSources()[0].name, c.source);
        EXPECT_EQ(e.results[1].scatterSources()[0].filepath, c.path);
        EXPECT_TRUE(e.results[1].scatterSlices().empty());
    }
    Engine e;
    ScatterSession(e, {"/sfx/old.wav"});
    e.ScatterLayerFileChanged(0); // not a scatter layer
    // An index past the end is ignored, just like a layer that is no scatter lane.
    e.ScatterLayerFileChanged(99);
    EXPECT_TRUE(e.results[0].scatterSources().empty());
}

} // namespace
