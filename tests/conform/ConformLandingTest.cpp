// Landing a finished conform, headless: the job's record is filled as its
// thread would leave it, and the picture intake's part (putting up the new
// picture) is played by PutUp, which does what a load that played does.
#include "audio/cache/AudioMixerState.h"
#include "conform/ConformApply.h"
#include "conform/ConformHistory.h"
#include "conform/ConformJob.h"
#include "conform/ConformLanding.h"
#include "conform/ConformView.h"
#include "documents/ProjectFile.h"
#include "documents/ProjectReader.h"
#include "documents/ProjectSave.h"
#include "model/Engine.h"
#include "model/InspectorServices.h"
#include "model/PictureServices.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"

#include "support/CutDescription.h"
#include "tests/support/SeamPins.h"
#include "tests/support/StandInAudio.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <map>
#include <atomic>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace PictureConform;
using CutFixture::Seg;

namespace {

constexpr double kLandOff = 10.0;
const char* kOldMovie = "/movies/old.mov";
const char* kNewMovie = "/movies/new.mov";

// Shots A, B, C of two seconds at 24 fps.
const CutFixture::Cut kLandAbc{{Seg(1, 0, 48), Seg(2, 0, 48), Seg(3, 0, 48)}};

ConformMap LandMap(const CutFixture::Cut& newCut)
{
    ConformMap m = CutFixture::ExpectedMap(kLandAbc, newCut);
    m.oldMovie.file = "old.mov";
    m.newMovie.file = "new.mov";
    return m;
}

// A one-frame Spot at old frame f (mid-frame) with one result.
int32_t LandSpot(double f)
{
    SyncEvent e;
    e.time = (float)(kLandOff + (f + 0.5) / 24.0);
    e.duration = 1.0f / 24.0f;
    const int32_t index = (int32_t)eng.events.size();
    eng.events.push_back(e);
    ResultBlock r;
    r.eventIdx = index;
    r.startTime = e.time;
    r.duration = e.duration;
    r.filepath = "/sounds/" + std::to_string(index) + ".wav";
    eng.results.push_back(r);
    return index;
}

// A scene over the A|B cut (1 s to 3 s in) with its bed, which a cut
// through it splits; returns the bed's event.
int32_t LandSceneWithBed()
{
    Scene scene;
    scene.inTime = (float)(kLandOff + 1.0);
    scene.outTime = (float)(kLandOff + 3.0);
    eng.scenes.push_back(scene);
    const int32_t bed = LandSpot(24);
    eng.events[(size_t)bed].shape = ShapeType::Bed;
    eng.events[(size_t)bed].sceneLink = 0;
    eng.events[(size_t)bed].time = scene.inTime;
    eng.events[(size_t)bed].duration = 2.0f;
    eng.results[(size_t)bed].startTime = scene.inTime;
    eng.results[(size_t)bed].duration = 2.0f;
    return bed;
}

std::vector<float> EventTimes()
{
    std::vector<float> t;
    for (const SyncEvent& e : eng.events.View())
        t.push_back(e.time);
    return t;
}

// A stand-in audio thread for a landing, which changes the event list
// without the cache mutex: it reads the curves as the render does (a
// published placement's first) and never the session itself. Every event
// of the test has a curve of one value throughout, which splitting and
// resampling keep; so a curve read whole, of one value, and of its block's
// own value when the block was there at the start, is a live curve.
struct LandingCurveReader {
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> curveReads{0};
    std::atomic<int> passes{0};
    std::map<int32_t, float> valueOf; // block uid: its event's curve value
    std::thread thread;

    LandingCurveReader()
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        for (const CachedAudio& b : mixer.blocks)
            if (b.automation)
                valueOf[b.uid] = b.automation[0];
        thread = std::thread([this] {
            while (!stop.load()) {
                if (!mixer.cacheMutex.try_lock())
                    continue;
                const auto* placed = mixer.placements;
                for (size_t i = 0; i < mixer.blocks.size(); i++) {
                    const CachedAudio& b = mixer.blocks[i];
                    const AudioMixerState::BlockPlace* at = placed ? &(*placed)[i] : nullptr;
                    if ((at && at->dropped) || b.evicted)
                        continue;
                    const float* curve = at ? at->automation : b.automation;
                    if (!curve)
                        continue;
                    bool whole = true;
                    for (int k = 1; k < kCurvePoints; k++)
                        whole = whole && curve[k] == curve[0];
                    auto it = valueOf.find(b.uid);
                    if (!whole || (it != valueOf.end() && curve[0] != it->second))
                        bad++;
                    curveReads++;
                }
                mixer.cacheMutex.unlock();
                passes++;
            }
        });
    }
    ~LandingCurveReader() { Stop(); }
    void WaitForPass()
    {
        const int p = passes.load();
        while (passes.load() == p)
            std::this_thread::yield();
    }
    void Stop()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
};

class ConformLanding : public ::testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override
    {
        ResetSessionForTest();
        video = VideoPlayer();
        video.loaded = true; // no decoder: pausing and seeking do nothing
        SetPictureOffset((float)kLandOff);
        ui.videoPath = kOldMovie;
        dir = std::filesystem::temp_directory_path() /
              ("tw_landing_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override
    {
        video = VideoPlayer();
        ResetSessionForTest();
        std::filesystem::remove_all(dir);
    }

    // The job as its thread leaves it after matching the open picture.
    void FinishJob(const ConformMap& map)
    {
        g_conformJob.oldPath = ui.videoPath;
        g_conformJob.newPath = kNewMovie;
        g_conformJob.oldOffset = kLandOff;
        g_conformJob.map = map;
        g_conformJob.state.store(ConformJob::Finished);
    }
    // What the intake does with the conform's load request when it plays.
    void PutUp()
    {
        ASSERT_TRUE(g_conformSwapPending);
        ASSERT_FALSE(ui.videoLoadRequest.path.empty());
        g_conformSwapPending = false;
        ui.videoPath = ui.videoLoadRequest.path;
        SetPictureOffset(ui.videoLoadRequest.offset);
        if (ui.pictureSwapPath == ui.videoLoadRequest.path)
            ui.pictureSwapPath.clear();
        ui.videoLoadRequest = UIState::VideoLoadRequest();
        ConformOnPictureSwapped(true);
    }
    void Land(const ConformMap& map)
    {
        FinishJob(map);
        ConformFrameStep();
        ASSERT_TRUE(g_conformPending.valid);
        EXPECT_EQ(ui.statusText, "Putting up the new picture\u2026");
        EXPECT_FLOAT_EQ(ui.statusSeconds, 30.0f);
        PutUp();
    }
    std::string Project()
    {
        const std::string p = (dir / "Film" / "Film.twproj").string();
        std::filesystem::create_directories(dir / "Film");
        std::ofstream(p) << "the project as saved";
        ui.projectPath = p;
        return p;
    }
};

std::string Snapshot(const std::filesystem::path& projectDir, double wall)
{
    const time_t t = (time_t)wall;
    struct tm local {};
    localtime_r(&t, &local);
    char when[32];
    std::strftime(when, sizeof when, "%Y%m%d-%H%M", &local);
    return (projectDir / "Backups" / (std::string("Film.pre-conform-") + when + ".twproj")).string();
}

void ExpectSameEvent(const SyncEvent& a, const SyncEvent& b)
{
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.duration, b.duration);
    EXPECT_EQ(a.syncOffset, b.syncOffset);
    EXPECT_EQ(a.shape, b.shape);
    EXPECT_EQ(a.sceneLink, b.sceneLink);
    EXPECT_EQ(a.locked, b.locked);
    EXPECT_EQ(a.conformFlags, b.conformFlags);
    EXPECT_EQ(a.conformSig, b.conformSig);
    EXPECT_EQ(a.weight, b.weight);
    EXPECT_EQ(a.intensity, b.intensity);
    EXPECT_EQ(a.clipSourceOffset, b.clipSourceOffset);
    EXPECT_EQ(a.clipSourceDuration, b.clipSourceDuration);
}

void ExpectSameResult(const ResultBlock& a, const ResultBlock& b)
{
    EXPECT_EQ(a.uid, b.uid);
    EXPECT_EQ(a.eventIdx, b.eventIdx);
    EXPECT_EQ(a.filepath, b.filepath);
    EXPECT_EQ(a.startTime, b.startTime);
    EXPECT_EQ(a.duration, b.duration);
    EXPECT_EQ(a.sourceOffset, b.sourceOffset);
    EXPECT_EQ(a.sourceDuration, b.sourceDuration);
    EXPECT_EQ(a.fadeIn, b.fadeIn);
    EXPECT_EQ(a.fadeOut, b.fadeOut);
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The whole session as a save writes it, with the old picture named: every
// stored field of every event, result, scene and setting at once.
std::string SessionDocument()
{
    ProjectSaveParams p = LiveProjectSaveParams();
    p.videoPath = kOldMovie;
    p.videoStartTime = (float)kLandOff;
    std::string text;
    EXPECT_TRUE(SaveProject("", p, &text));
    return text;
}

} // namespace

TEST_F(ConformLanding, RefusalsLeaveTheSessionAndSayWhy)
{
    struct Row {
        const char* what;
        void (*change)();
        std::string text;
        float seconds;
        bool note;
    };
    const std::vector<Row> rows = {
        {"another picture opened", [] { ui.videoPath = "/movies/other.mov"; },
         "The picture changed while it was being matched - nothing changed", 5.0f, true},
        {"the picture moved", [] { SetPictureOffset((float)kLandOff + 0.001f); },
         "The picture changed while it was being matched - nothing changed", 5.0f, true},
        {"the picture closed", [] { video.loaded = false; },
         "The picture changed while it was being matched - nothing changed", 5.0f, true},
        {"cancelled", [] { g_conformJob.cancel.store(true); }, "Conform stopped - nothing changed", 4.0f, false},
        {"current picture missing", [] { g_conformJob.currentUnreadable = true; },
         "To conform, the current picture is needed once: old.mov can't be found - nothing changed", 10.0f, true},
        {"new picture unreadable", [] { g_conformJob.message = "can't be read"; },
         "new.mov: can't be read - nothing changed", 8.0f, true},
        {"frame rates differ",
         [] {
             g_conformJob.map.status = ConformMap::FrameRateMismatch;
             g_conformJob.map.message = "The new picture runs at 25 fps, the current at 24 fps";
         },
         "The new picture runs at 25 fps, the current at 24 fps - nothing changed", 8.0f, true},
        {"too short",
         [] {
             g_conformJob.map.status = ConformMap::TooShort;
             g_conformJob.map.message = "The new picture is too short to match";
         },
         "The new picture is too short to match - nothing changed", 8.0f, true},
        {"cancelled in the match", [] { g_conformJob.map.status = ConformMap::Cancelled; }, "", 0.0f, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SetUp();
        LandSpot(60);
        const std::vector<float> before = EventTimes();
        FinishJob(LandMap({{Seg(1, 0, 48), Seg(3, 0, 48), Seg(2, 0, 48)}}));
        row.change();
        ConformFrameStep();
        EXPECT_EQ(g_conformJob.state.load(), ConformJob::Idle);
        EXPECT_EQ(ui.statusText, row.text);
        EXPECT_FLOAT_EQ(ui.statusSeconds, row.seconds);
        EXPECT_EQ(!ui.notes.empty(), row.note);
        EXPECT_FALSE(g_conformPending.valid);
        EXPECT_FALSE(g_conformSwapPending);
        EXPECT_TRUE(ui.videoLoadRequest.path.empty());
        EXPECT_EQ(EventTimes(), before);
        EXPECT_TRUE(g_undoStack.empty());
        TearDown();
    }
}

TEST_F(ConformLanding, AFullConformMovesTheSessionWithOneUndoStepAndOneSnapshot)
{
    SeamPins::Clocks clocks(1700000000.0);
    const std::string project = Project();
    // A, B, C -> A, C, B with C's tail trimmed: B moves later, C earlier.
    const ConformMap map = LandMap({{Seg(1, 0, 48), Seg(3, 0, 40), Seg(2, 0, 48)}});
    const int32_t a = LandSpot(24), b = LandSpot(72), c = LandSpot(100), gone = LandSpot(140);
    eng.events[(size_t)a].locked = true;
    eng.pictureEdl = "OLD EDL";
    ui.workAreaIn = (float)(kLandOff + 50.0 / 24.0);
    ui.workAreaOut = (float)(kLandOff + 60.0 / 24.0);
    eng.totalDuration = 20.0f;
    g_conformJob.newEdl = "NEW EDL";
    ui.playing = true;
    const UndoSnapshot before = CaptureSnapshot(true);
    const std::string beforeText = SessionDocument();

    Land(map);
    EXPECT_FALSE(ui.playing);
    EXPECT_FALSE(g_conformPending.valid);
    const auto& ev = eng.events.View();
    EXPECT_NEAR(ev[(size_t)a].time, kLandOff + 24.5 / 24.0, 1e-4);
    EXPECT_NEAR(ev[(size_t)b].time, kLandOff + (72.5 + 40) / 24.0, 1e-4);
    EXPECT_NEAR(ev[(size_t)c].time, kLandOff + (100.5 - 48) / 24.0, 1e-4);
    EXPECT_TRUE(ev[(size_t)gone].conformFlags & kConformParked);
    EXPECT_TRUE(ev[(size_t)a].locked);
    EXPECT_NEAR(ui.workAreaIn, kLandOff + 90.0 / 24.0, 1e-4); // In and Out moved with B
    EXPECT_GE(eng.totalDuration, (float)(kLandOff + 136.0 / 24.0 + 5.0) - 1e-3f);
    EXPECT_EQ(eng.pictureEdl, "NEW EDL");
    ASSERT_EQ(eng.conformHistory.size(), 1u);
    EXPECT_TRUE(g_conformView.valid);
    EXPECT_EQ(g_conformView.picturePath, kNewMovie);
    EXPECT_EQ(ui.statusText.rfind("Picture updated - ", 0), 0u) << ui.statusText;
    EXPECT_EQ(ui.statusText.rfind(g_conformView.summary, 0), 0u);
    EXPECT_FLOAT_EQ(ui.statusSeconds, 6.0f);
    EXPECT_TRUE(ui.projectModified);
    ASSERT_EQ(g_undoStack.size(), 1u);
    EXPECT_EQ(g_undoStack.back().picturePath, kOldMovie);
    EXPECT_FLOAT_EQ(g_undoStack.back().pictureStart, (float)kLandOff);

    // The project file is left alone; the snapshot opens as it was.
    EXPECT_EQ(ReadAll(project), "the project as saved");
    const std::string snap = Snapshot(dir / "Film", 1700000000.0);
    ASSERT_TRUE(std::filesystem::exists(snap)) << snap;
    EXPECT_EQ(ReadAll(snap), beforeText);
    {
        Engine opened;
        const ProjectLoadResult r = LoadProject(snap, opened);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.videoPath, kOldMovie);
        EXPECT_FLOAT_EQ(r.videoStartTime, (float)kLandOff);
        ASSERT_EQ(opened.events.size(), 4u);
        for (size_t i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(opened.events.View()[i].time, before.events[i]->time);
    }

    // Undo: the session as it was, field by field, and the old picture asked
    // back at its old start; redo the conformed one.
    const std::vector<float> conformed = EventTimes();
    ASSERT_TRUE(Undo());
    const UndoSnapshot undone = CaptureSnapshot(true);
    ASSERT_EQ(undone.events.size(), before.events.size());
    for (size_t i = 0; i < before.events.size(); ++i)
        ExpectSameEvent(*undone.events[i], *before.events[i]);
    ASSERT_EQ(undone.results.size(), before.results.size());
    for (size_t i = 0; i < before.results.size(); ++i)
        ExpectSameResult(*undone.results[i], *before.results[i]);
    ASSERT_EQ(undone.scenes->size(), before.scenes->size());
    EXPECT_EQ(eng.conformHistory, before.conformHistory);
    EXPECT_EQ(eng.pictureEdl, "OLD EDL");
    EXPECT_FLOAT_EQ(ui.workAreaIn, before.workAreaIn);
    EXPECT_FLOAT_EQ(eng.totalDuration, before.totalDuration);
    EXPECT_TRUE(g_pictureUndoSwap);
    EXPECT_EQ(ui.pictureSwapPath, kOldMovie);
    EXPECT_FLOAT_EQ(ui.pictureSwapStart, (float)kLandOff);
    EXPECT_EQ(SessionDocument(), beforeText);
    ASSERT_TRUE(Redo());
    EXPECT_EQ(EventTimes(), conformed);
    EXPECT_EQ(eng.conformHistory.size(), 1u);
    EXPECT_EQ(ui.pictureSwapPath, kNewMovie);
}

TEST_F(ConformLanding, SnapshotsOnePerMinuteAndNoneForAnUntitledProject)
{
    const ConformMap map = LandMap({{Seg(1, 0, 48), Seg(3, 0, 48), Seg(2, 0, 48)}});
    const ConformMap back = CutFixture::ExpectedMap({{Seg(1, 0, 48), Seg(3, 0, 48), Seg(2, 0, 48)}}, kLandAbc);
    LandSpot(72);

    // Untitled: no snapshot, but the undo step and the history all the same.
    {
        SeamPins::Clocks clocks(1700000000.0);
        Land(map);
        EXPECT_EQ(g_undoStack.size(), 1u);
        EXPECT_EQ(eng.conformHistory.size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(dir / "Film" / "Backups"));
    }

    // Two conforms in one minute leave one snapshot, the later one.
    Project();
    ConformMap second = back;
    second.oldMovie.file = "new.mov";
    second.newMovie.file = "old.mov";
    {
        SeamPins::Clocks clocks(1700000000.0 - std::fmod(1700000000.0, 60.0) + 5.0);
        ui.videoPath = kNewMovie;
        FinishJob(second);
        g_conformJob.newPath = kOldMovie;
        ConformFrameStep();
        PutUp();
        Engine opened;
        EXPECT_EQ(LoadProject(Snapshot(dir / "Film", 1700000000.0 - std::fmod(1700000000.0, 60.0) + 5.0), opened)
                      .videoPath,
                  kNewMovie);
        clocks.Advance(50.0);
        FinishJob(map);
        ConformFrameStep();
        PutUp();
    }
    std::vector<std::string> snaps;
    for (const auto& e : std::filesystem::directory_iterator(dir / "Film" / "Backups"))
        snaps.push_back(e.path().filename().string());
    ASSERT_EQ(snaps.size(), 1u);
    // The later one holds the picture open before it.
    Engine opened;
    EXPECT_EQ(LoadProject((dir / "Film" / "Backups" / snaps[0]).string(), opened).videoPath, kOldMovie);
    EXPECT_EQ(g_undoStack.size(), 3u);
    EXPECT_EQ(eng.conformHistory.size(), 3u);
}

TEST_F(ConformLanding, ReplacedAndUnchangedPicturesMoveNothing)
{
    struct Row {
        const char* what;
        CutFixture::Cut newCut;
        int32_t status;
        std::string text;
        float seconds;
        double moved; // seconds every event moves
    };
    CutFixture::Cut later = kLandAbc;
    later.startFrame = 86400 + 240;
    const std::vector<Row> rows = {
        {"not a new version", {{Seg(7, 0, 144)}}, ConformMap::NotANewVersion,
         "This isn't a new version of the picture - it was replaced, nothing moved", 8.0f, 0.0},
        {"the same picture", kLandAbc, ConformMap::Ok, "Picture updated - no changes", 5.0f, 0.0},
        {"the same picture 10 s later", later, ConformMap::Ok, "", 6.0f, 10.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SetUp();
        LandSpot(30);
        LandSpot(90);
        eng.pictureEdl = "OLD EDL";
        g_conformView.valid = true;
        const std::vector<float> before = EventTimes();
        ConformMap map = LandMap(row.newCut);
        map.status = row.status;
        g_conformJob.newEdl = "NEW EDL";
        Land(map);
        if (!row.text.empty()) {
            EXPECT_EQ(ui.statusText, row.text);
            EXPECT_FALSE(g_conformView.valid);
            EXPECT_TRUE(eng.conformHistory.empty());
        } else {
            EXPECT_EQ(ui.statusText.rfind("Picture updated - 0 changes", 0), 0u) << ui.statusText;
            EXPECT_NE(ui.statusText.find(" - placed by its timecode (01:00:10:00, +10.00 s)"), std::string::npos);
            EXPECT_EQ(eng.conformHistory.size(), 1u);
        }
        EXPECT_FLOAT_EQ(ui.statusSeconds, row.seconds);
        EXPECT_EQ(eng.pictureEdl, "NEW EDL");
        EXPECT_NEAR(PictureOffset(), kLandOff + row.moved, 1e-4);
        for (size_t i = 0; i < before.size(); ++i)
            EXPECT_NEAR(eng.events.View()[i].time, before[i] + row.moved, 1e-4);
        // One undo brings the old picture back.
        ASSERT_EQ(g_undoStack.size(), 1u);
        ASSERT_TRUE(Undo());
        EXPECT_EQ(ui.pictureSwapPath, kOldMovie);
        EXPECT_TRUE(g_pictureUndoSwap);
        EXPECT_EQ(eng.pictureEdl, "OLD EDL");
        EXPECT_EQ(EventTimes(), before);
        TearDown();
    }
}

TEST_F(ConformLanding, TheStatusNamesSplitScenesNotesWarningsAndTheEdl)
{
    CutFixture::Cut moved{{Seg(1, 0, 48), Seg(3, 0, 48), Seg(2, 0, 48)}};
    moved.startFrame = 86400 + 240;
    for (int32_t scenes : {1, 2}) {
        SCOPED_TRACE(scenes);
        SetUp();
        // Scenes over the A|B and the B|C cuts; A, C, B splits both.
        Scene s1;
        s1.inTime = (float)(kLandOff + 1.0);
        s1.outTime = (float)(kLandOff + 3.0);
        eng.scenes.push_back(s1);
        if (scenes == 2) {
            Scene s2;
            s2.inTime = (float)(kLandOff + 3.0);
            s2.outTime = (float)(kLandOff + 5.0);
            eng.scenes.push_back(s2);
        }
        LandSpot(30);
        ConformMap map = LandMap(moved);
        map.stats.warnings = {"coverage is low", "two shots are near-stills"};
        g_conformJob.edlNote = "the EDL agrees";
        Land(map);
        const std::string expected = g_conformView.summary + " - " + std::to_string(scenes) +
                                     (scenes == 1 ? " scene split by the cut" : " scenes split by the cut") +
                                     " - placed by its timecode (01:00:10:00, +10.00 s)" +
                                     " (coverage is low) (two shots are near-stills) - the EDL agrees";
        EXPECT_EQ(ui.statusText, expected);
        TearDown();
    }
}

TEST_F(ConformLanding, ScenesEndingOnCutsOfATwoHourCutAreNotSplit)
{
    // Two hours of shots of uneven length, the new cut swapping each pair,
    // so every cut has moved picture on its far side. One scene per shot,
    // from cut to cut in float seconds, and In and Out on one of them.
    for (const Rational fps : {Rational{24000, 1001}, Rational{24, 1}, Rational{25, 1}, Rational{30000, 1001}}) {
        const double rate = (double)fps.num / (double)fps.den;
        SCOPED_TRACE(rate);
        SetUp();
        CutFixture::Cut oldCut, newCut;
        oldCut.fps = newCut.fps = fps;
        std::vector<int32_t> starts;
        int32_t frames = 0;
        for (int32_t k = 0; frames < rate * 7200.0; ++k) {
            const int32_t length = 600 + (k * 397) % 1900;
            oldCut.segments.push_back(Seg(k + 1, 0, length));
            starts.push_back(frames);
            frames += length;
        }
        starts.push_back(frames);
        const size_t shots = oldCut.segments.size() / 2 * 2;
        oldCut.segments.resize(shots);
        starts.resize(shots + 1);
        for (size_t k = 0; k < shots; k += 2) {
            newCut.segments.push_back(oldCut.segments[k + 1]);
            newCut.segments.push_back(oldCut.segments[k]);
        }
        // Where each shot starts on the new picture.
        std::vector<int32_t> newStarts(shots);
        for (size_t k = 0; k < shots; k += 2) {
            newStarts[k + 1] = starts[k];
            newStarts[k] = starts[k] + (starts[k + 2] - starts[k + 1]);
        }
        ConformMap map = CutFixture::ExpectedMap(oldCut, newCut);
        map.oldMovie.file = "old.mov";
        map.newMovie.file = "new.mov";
        ASSERT_EQ(map.status, ConformMap::Ok);
        const auto seconds = [&](int32_t frame) { return kLandOff + (double)frame * fps.den / fps.num; };
        for (size_t k = 0; k < shots; ++k) {
            Scene scene;
            std::snprintf(scene.name, sizeof scene.name, "shot %zu", k + 1);
            scene.inTime = (float)seconds(starts[k]);
            scene.outTime = (float)seconds(starts[k + 1]);
            eng.scenes.push_back(scene);
        }
        LandSpot(0);
        const size_t inOut = shots / 2 + 1;
        ui.workAreaIn = eng.scenes[inOut].inTime;
        ui.workAreaOut = eng.scenes[inOut].outTime;
        Land(map);
        EXPECT_EQ(ui.statusText.find("split"), std::string::npos) << ui.statusText;
        ASSERT_EQ(eng.scenes.size(), shots);
        // In start order, so each shot's scene is found by its name.
        std::vector<const Scene*> byShot(shots, nullptr);
        for (size_t k = 0; k < shots; ++k) {
            if (k > 0)
                EXPECT_LE(eng.scenes[k - 1].inTime, eng.scenes[k].inTime);
            size_t shot = 0;
            ASSERT_EQ(std::sscanf(eng.scenes[k].name, "shot %zu", &shot), 1);
            ASSERT_TRUE(shot >= 1 && shot <= shots);
            byShot[shot - 1] = &eng.scenes[k];
        }
        int32_t off = 0;
        for (size_t k = 0; k < shots; ++k) {
            ASSERT_NE(byShot[k], nullptr);
            const Scene& scene = *byShot[k];
            const double in = seconds(newStarts[k]), out = in + (seconds(starts[k + 1]) - seconds(starts[k]));
            off += std::fabs(scene.inTime - in) > 1e-3 || std::fabs(scene.outTime - out) > 1e-3;
            EXPECT_GT(scene.outTime, scene.inTime) << scene.name;
        }
        EXPECT_EQ(off, 0) << "scenes away from their shot";
        const double in = seconds(newStarts[inOut]);
        EXPECT_NEAR(ui.workAreaIn, in, 1e-3);
        EXPECT_NEAR(ui.workAreaOut, in + (seconds(starts[inOut + 1]) - seconds(starts[inOut])), 1e-3);
        TearDown();
    }
}

TEST_F(ConformLanding, ALandingWaitsForABlockingJobOrAnExport)
{
    const ConformMap map = LandMap({{Seg(1, 0, 48), Seg(3, 0, 48), Seg(2, 0, 48)}});
    const int32_t b = LandSpot(72);
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        auto busy = [which](bool on) {
            if (which == 0)
                ui.busyRunning.store(on);
            else
                ui.exportRunning.store(on);
        };
        // A finished job is not taken while the work runs.
        FinishJob(map);
        busy(true);
        ConformFrameStep();
        EXPECT_EQ(g_conformJob.state.load(), ConformJob::Finished);
        busy(false);
        ConformFrameStep();
        ASSERT_TRUE(g_conformPending.valid);
        // The new picture plays while the work runs again: the landing waits.
        busy(true);
        const float at = eng.events.View()[(size_t)b].time;
        PutUp();
        EXPECT_TRUE(g_conformPending.valid);
        EXPECT_TRUE(g_conformPending.deferred);
        ConformFrameStep();
        EXPECT_FLOAT_EQ(eng.events.View()[(size_t)b].time, at);
        busy(false);
        ConformFrameStep();
        EXPECT_FALSE(g_conformPending.valid);
        EXPECT_NE(eng.events.View()[(size_t)b].time, at);
        // Back to the old picture for the second round.
        ASSERT_TRUE(Undo());
        ui.videoPath = kOldMovie;
        SetPictureOffset((float)kLandOff);
    }
}

TEST_F(ConformLanding, ANewPictureThatWillNotPlayChangesNothing)
{
    LandSpot(72);
    const std::vector<float> before = EventTimes();
    FinishJob(LandMap({{Seg(1, 0, 48), Seg(3, 0, 48), Seg(2, 0, 48)}}));
    ConformFrameStep();
    g_conformSwapPending = false;
    ui.videoLoadRequest = UIState::VideoLoadRequest();
    // The old picture is still open: nothing more to ask for.
    ConformOnPictureSwapped(false);
    EXPECT_EQ(ui.statusText, "new.mov can't be played here - nothing changed");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 8.0f);
    EXPECT_FALSE(g_conformPending.valid);
    EXPECT_FALSE(g_conformSwapPending);
    EXPECT_TRUE(ui.videoLoadRequest.path.empty());
    EXPECT_EQ(EventTimes(), before);
    EXPECT_TRUE(g_undoStack.empty());
    EXPECT_TRUE(eng.conformHistory.empty());
    // A second report lands nothing.
    ConformOnPictureSwapped(true);
    EXPECT_EQ(EventTimes(), before);
}

TEST_F(ConformLanding, FlagsOfEventsEditedAfterTheConformGoWithin15Frames)
{
    const int32_t b = LandSpot(40); // its one frame crosses nothing; flag it by hand
    const int32_t c = LandSpot(60);
    eng.events[(size_t)b].conformFlags = CrossesEdit;
    eng.events[(size_t)c].conformFlags = CrossesEdit | Retimed;
    eng.events[(size_t)c].conformSig = ConformSigOf(eng.events.View()[(size_t)c]);
    g_conformView.valid = true;
    g_conformView.changes = 1;
    for (int i = 0; i < 15; ++i)
        PollConformFlags();
    // An event without a signature takes one; the untouched one keeps its flags.
    EXPECT_EQ(eng.events.View()[(size_t)b].conformSig, ConformSigOf(eng.events.View()[(size_t)b]));
    EXPECT_EQ(eng.events.View()[(size_t)c].conformFlags, CrossesEdit | Retimed);
    EXPECT_EQ(g_conformView.toCheck, 2);
    eng.events[(size_t)c].time += 0.5f;
    // Not while an export reads the events.
    ui.exportRunning = true;
    for (int i = 0; i < 15; ++i)
        PollConformFlags();
    EXPECT_EQ(eng.events.View()[(size_t)c].conformFlags, CrossesEdit | Retimed);
    ui.exportRunning = false;
    for (int i = 0; i < 15; ++i)
        PollConformFlags();
    EXPECT_EQ(eng.events.View()[(size_t)c].conformFlags, 0);
    EXPECT_EQ(eng.events.View()[(size_t)c].conformSig, 0u);
    EXPECT_EQ(eng.events.View()[(size_t)b].conformFlags, CrossesEdit);
    EXPECT_EQ(g_conformView.toCheck, 1);
}

TEST_F(ConformLanding, TheAudioThreadReadsLiveCurvesThroughTheLandingAndFitToCut)
{
    // A scene over the A|B cut with its bed, which the conform splits, a
    // Spot whose sound crosses that cut, and more events besides.
    LandSceneWithBed();
    const int32_t spot = LandSpot(44);
    eng.events[(size_t)spot].syncOffset = 4.5f / 24.0f;
    eng.events[(size_t)spot].duration = 16.0f / 24.0f;
    eng.results[(size_t)spot].startTime = (float)(kLandOff + 40.0 / 24.0);
    eng.results[(size_t)spot].duration = 16.0f / 24.0f;
    for (int f = 0; f < 140; f += 3)
        LandSpot(f);
    for (size_t i = 0; i < eng.events.size(); ++i)
        eng.events[i].intensity.fill(0.1f + 0.8f * (float)i / (float)eng.events.size());
    eng.events.Edit().shrink_to_fit(); // the next append moves the list
    CacheBlocksFollowingCurves();
    eng.built = true; // the cache re-syncs after each step, while the reader runs

    LandingCurveReader audio;
    audio.WaitForPass();
    Land(LandMap({{Seg(1, 0, 48), Seg(3, 0, 48), Seg(2, 0, 48)}}));
    ASSERT_TRUE(eng.events.View()[(size_t)spot].conformFlags & CrossesEdit);
    audio.WaitForPass();
    ui.selectedEvents = {spot};
    g_conformFitRequest = true;
    ConformFrameStep();
    EXPECT_EQ(ui.statusText, "Fit to the cut: 1 event, now 2");
    audio.WaitForPass();
    audio.Stop();
    EXPECT_EQ(audio.bad.load(), 0);
    EXPECT_GT(audio.curveReads.load(), 0);
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    EXPECT_EQ(mixer.placements, nullptr);
    for (const CachedAudio& b : mixer.blocks) {
        if (b.evicted) {
            // Left by the landing for its event's re-render: no curve.
            EXPECT_EQ(b.automation, nullptr);
            EXPECT_EQ(b.resultIndex, -1);
            continue;
        }
        if (b.eventIndex >= 0 && (size_t)b.eventIndex < eng.events.size()) {
            EXPECT_EQ(b.automation, eng.events.View()[(size_t)b.eventIndex].intensity.data());
        }
    }
}

// The program's own render plays through a landing (the user started
// playback again while the new picture came up): the blocks, with samples,
// are written while it runs, and it sees them whole; all the blocks but the
// bed's play where the cut put them afterwards.
TEST_F(ConformLanding, TheRenderPlaysThroughALanding)
{
    LandSceneWithBed();
    for (int f = 0; f < 140; f += 5)
        LandSpot(f);
    eng.events.Edit().shrink_to_fit(); // the next append moves the list
    CacheBlocksFollowingCurves();
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        for (CachedAudio& b : mixer.blocks) {
            b.frames = 4800;
            b.left.assign(4800, 0.25f);
            b.duration = 0.1f;
        }
    }
    eng.built = true;
    RenderingAudioThread audio;
    audio.WaitPasses(4);
    FinishJob(LandMap({{Seg(1, 0, 48), Seg(3, 0, 48), Seg(2, 0, 48)}}));
    ConformFrameStep();
    ASSERT_TRUE(g_conformPending.valid);
    mixer.playing.store(true);
    audio.WaitPasses(2);
    PutUp();
    audio.WaitPasses(4);
    audio.Stop();
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    EXPECT_EQ(mixer.placements, nullptr);
    for (const CachedAudio& b : mixer.blocks) {
        if (b.evicted)
            continue;
        ASSERT_GE(b.resultIndex, 0);
        EXPECT_FLOAT_EQ(b.nominalStart, eng.results.View()[(size_t)b.resultIndex].startTime);
    }
}

TEST_F(ConformLanding, MovedResultsKeepTheirBlocks)
{
    // A scene over the A|B cut with its bed, which the new cut splits, and
    // Spots in every shot.
    const int32_t bed = LandSceneWithBed();
    for (int f : {10, 30, 60, 80, 110, 130})
        LandSpot(f);
    CacheBlocksFollowingCurves();
    eng.built = true;
    struct Kept {
        int32_t uid;
        std::vector<float> samples;
    };
    std::vector<Kept> kept;
    int32_t bedUid = -1;
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        for (size_t k = 0; k < mixer.blocks.size(); ++k) {
            CachedAudio& b = mixer.blocks[k];
            b.left.assign(64, 0.0f);
            for (size_t i = 0; i < b.left.size(); ++i)
                b.left[i] = (float)(k + 1) * 0.01f + (float)i * 1e-4f;
            if (b.eventIndex == bed)
                bedUid = b.uid;
            else
                kept.push_back({b.uid, b.left});
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_pendingEventCacheMutex);
        g_pendingEventCache.clear();
    }
    // A, B, C -> A, C, B's head: B's tail is parked, the Spots move whole,
    // only the bed is re-made over the two parts of its scene.
    Land(LandMap({{Seg(1, 0, 48), Seg(3, 0, 48), Seg(2, 0, 30)}}));
    std::vector<int32_t> beds;
    for (size_t i = 0; i < eng.events.size(); ++i)
        if (eng.events.View()[i].shape == ShapeType::Bed)
            beds.push_back((int32_t)i);
    ASSERT_EQ(beds.size(), 2u);
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    // The bed's block stays, left (not played, no layer, no curve), until the
    // re-render of its event takes it out; the others keep their order.
    ASSERT_EQ(mixer.blocks.size(), kept.size() + 1);
    std::vector<CachedAudio*> moved;
    for (CachedAudio& b : mixer.blocks) {
        if (b.uid != bedUid) {
            moved.push_back(&b);
            continue;
        }
        EXPECT_TRUE(b.evicted);
        EXPECT_EQ(b.resultIndex, -1);
        EXPECT_EQ(b.automation, nullptr);
        EXPECT_EQ(b.eventIndex, bed);
    }
    ASSERT_EQ(moved.size(), kept.size());
    for (size_t k = 0; k < moved.size(); ++k) {
        const CachedAudio& b = *moved[k];
        EXPECT_EQ(b.uid, kept[k].uid);
        EXPECT_EQ(b.left, kept[k].samples);
        const ResultBlock& r = eng.results.View()[(size_t)b.resultIndex];
        EXPECT_EQ(r.uid, b.uid);
        EXPECT_FLOAT_EQ(b.nominalStart, r.startTime);
        EXPECT_EQ(b.automation, eng.events.View()[(size_t)b.eventIndex].intensity.data());
    }
    // What is built again is the re-made background and nothing else.
    std::set<int32_t> remade;
    for (const ResultBlock& r : eng.results.View())
        if (std::none_of(kept.begin(), kept.end(), [&](const Kept& k) { return k.uid == r.uid; })) {
            EXPECT_EQ(eng.events.View()[(size_t)r.eventIdx].shape, ShapeType::Bed);
            remade.insert(r.eventIdx);
        }
    EXPECT_FALSE(remade.empty());
    std::lock_guard<std::mutex> queue(g_pendingEventCacheMutex);
    EXPECT_EQ(std::set<int32_t>(g_pendingEventCache.begin(), g_pendingEventCache.end()), remade);
}
