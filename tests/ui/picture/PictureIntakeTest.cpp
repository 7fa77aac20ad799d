// The picture intake's state machine, headless: a fake loader stands in for
// the movie decoder (it succeeds, fails, or stays loading until released) and
// the conform job and the prepare worker run seams in place of their bodies,
// which record what they were started with.
#include "conform/ConformIntake.h"
#include "conform/ConformJob.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "tests/support/TestSession.h"
#include "ui/jobs/Activity.h"
#include "ui/picture/PictureIntake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// What the conform job and the prepare worker were started with, seen from
// their threads.
struct SeenStarts {
    // The bodies run on worker threads, so they take this lock for each write.
    std::mutex mutex;
    int32_t jobs = 0;
    // Holds the job's inputs in the form of a request, so a test can compare them with what the
    // intake had to hand over.
    ConformRequest request;
    int32_t prepares = 0;
    std::string preparePath;
};
SeenStarts s_seen;

// Takes the place of the conform's real work: it copies the job's inputs out and returns, so no
// picture is compared. The job's offset is narrowed to the request's float.
void SeenJob(ConformJob& job)
{
    std::lock_guard<std::mutex> lock(s_seen.mutex);
    s_seen.jobs++;
    s_seen.request.oldPicture = job.oldPath;
    s_seen.request.newPicture = job.newPath;
    s_seen.request.oldOffset = (float)job.oldOffset;
    s_seen.request.edlPaths = job.edlPaths;
    s_seen.request.pictureEdl = job.keptEdl;
    s_seen.request.changeList = job.changeList;
}
// Returns at once, so it has no use for the cancel flag it is handed.
void SeenPrepare(const std::string& path, const std::atomic<bool>&)
{
    std::lock_guard<std::mutex> lock(s_seen.mutex);
    s_seen.prepares++;
    s_seen.preparePath = path;
}
// Waits for both workers' bodies, so what they saw may be read.
SeenStarts& Seen()
{
    // After both joins no worker can still be writing, which is why tests may use the returned
    // reference without taking the mutex. Checking s_seen directly could miss a body that has not
    // run yet.
    g_conformJob.thread.Join();
    g_conformPrepare.thread.Join();
    return s_seen;
}

// The fake loader: a path containing "fail" fails, one containing "slow"
// stays loading until s_fake.release; any other loads a movie of
// s_fake.duration seconds at s_fake.fps.
struct FakeLoader {
    // What FakePoll reports: 1 while loading, 2 once loaded and 3 after a failure; 0 means nothing
    // has been started.
    int32_t state = 0;
    bool release = false;
    bool hold = false; // every load stays loading until released
    bool fail = false; // every load fails
    float duration = 90.0f;
    float fps = 25.0f;
    // The paths in the order they were started, which shows both which loads ran and which were
    // skipped.
    std::vector<std::string> started;
    // The movie being loaded, kept apart from the live player until FakeTake moves it over.
    VideoPlayer pending;
};
FakeLoader s_fake;

// Returns true even for a load that is going to fail, so the failure reaches the intake through
// the poll, as one found while decoding would.
bool FakeStart(const std::string& path)
{
    s_fake.started.push_back(path);
    s_fake.pending = VideoPlayer();
    // A release given to an earlier load must not finish this one.
    s_fake.release = false;
    if (s_fake.fail || path.find("fail") != std::string::npos) {
        s_fake.state = 3;
        return true;
    }
    s_fake.pending.loaded = true;
    s_fake.pending.duration = s_fake.duration;
    s_fake.pending.fps = s_fake.fps;
    // Any other load is finished before the first poll, so a test can see it start and land within
    // one frame.
    s_fake.state = (s_fake.hold || path.find("slow") != std::string::npos) ? 1 : 2;
    return true;
}
// Loading turns into loaded only here and only after a release. The result then stays until the
// next start, however often it is polled.
int32_t FakePoll()
{
    if (s_fake.state == 1 && s_fake.release)
        s_fake.state = 2;
    return s_fake.state;
}
VideoPlayer& FakePending() { return s_fake.pending; }
bool FakeTake(VideoPlayer& live, VideoPlayer& pending)
{
    // The old picture is closed only now that the new one is ready. The pending player is emptied
    // after the copy, so the two do not both stand for the same movie.
    VideoClose(live);
    live = pending;
    pending = VideoPlayer();
    return true;
}
// Activation can fail only for a player that holds no movie, which a pending player has after a
// failed load.
bool FakeActivate(VideoPlayer& v) { return v.loaded; }

class PictureIntakeTest : public ::testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override
    {
        // Also called by hand between table cases. The loader is replaced as a whole, so rates,
        // holds and failures set by one case do not reach the next.
        ResetSessionForTest();
        s_fake = FakeLoader();
        PictureIntake::g_seams.start = FakeStart;
        PictureIntake::g_seams.poll = FakePoll;
        PictureIntake::g_seams.pending = FakePending;
        PictureIntake::g_seams.take = FakeTake;
        PictureIntake::g_seams.activate = FakeActivate;
        {
            // The worker bodies write the same fields under this lock, so clearing them takes it
            // too.
            std::lock_guard<std::mutex> lock(s_seen.mutex);
            s_seen.jobs = s_seen.prepares = 0;
            s_seen.request = ConformRequest();
            s_seen.preparePath.clear();
        }
        ConformSeams::g_jobBody = SeenJob;
        ConformSeams::g_prepareBody = SeenPrepare;
        // The test's name is part of the directory's, so tests running at the same time in
        // separate processes do not remove each other's files.
        dir = std::filesystem::temp_directory_path() /
              ("tw_intake_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override
    {
        // Assigned and not closed: there is no decoder behind it to shut down.
        video = VideoPlayer(); // the fake players own nothing
        ResetSessionForTest();
        ConformSeams::g_jobBody = nullptr;
        ConformSeams::g_prepareBody = nullptr;
        std::filesystem::remove_all(dir);
    }

    // A file the intake may open (a load request's file must be readable).
    std::string File(const std::string& name, const std::string& text = "x")
    {
        // The stream is a temporary, closed at the end of the statement, so the text is on disk
        // before the path is returned. An empty text gives an empty file.
        const std::string p = (dir / name).string();
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    // Runs frames until the loader is idle again (at most n).
    void Frames(int n = 4)
    {
        // There is no early exit: n frames run even when the loader is idle sooner, and a slow
        // load that is not released is still running afterwards.
        for (int i = 0; i < n; i++)
            PictureIntake::Run();
    }
    void LoadDirectly(const std::string& path)
    {
        // Goes in as a drop, so it suits a session without events; with a picture and events a
        // drop would start a conform. A failed assertion here leaves only this helper, and the
        // test carries on.
        ui.droppedVideoPath = path;
        Frames();
        ASSERT_TRUE(video.loaded);
        ASSERT_EQ(ui.videoPath, path);
    }
    void AddEvent()
    {
        // One event at 1 s is enough to make a drop on an open picture a conform, and gives the
        // tests a time to see moved and restored.
        SyncEvent ev;
        ev.time = 1.0f;
        eng.events.push_back(ev);
    }
};

// Fills each input of a conform with its own value, so that an exchanged or forgotten one shows up
// in the recorded request.
TEST_F(PictureIntakeTest, DropOnASessionWithEventsStartsTheConformAndLoadsNothing)
{
    const std::string a = File("a.mov"), b = File("b.mov");
    // The first picture has to be open before the event is added, because it is the pair of them
    // that turns the second drop into a conform.
    LoadDirectly(a);
    video.offset = 2.5f;
    AddEvent();
    eng.pictureEdl = "TITLE: cut";
    g_conformChangeList = "changes";
    // Loading the first picture has already been counted, so the check below is for no further
    // start.
    const size_t startsBefore = s_fake.started.size();
    ui.droppedVideoPath = b;
    ui.droppedEdlPaths = {"/x/cut.edl"};
    Frames();
    ASSERT_EQ(Seen().jobs, 1);
    const ConformRequest& r = Seen().request;
    EXPECT_EQ(r.oldPicture, a);
    EXPECT_EQ(r.newPicture, b);
    EXPECT_FLOAT_EQ(r.oldOffset, 2.5f);
    EXPECT_EQ(r.edlPaths, std::vector<std::string>{"/x/cut.edl"});
    EXPECT_EQ(r.pictureEdl, "TITLE: cut");
    EXPECT_EQ(r.changeList, "changes");
    // The change list is used up by the conform it was given to, so a later picture cannot be
    // matched against it again.
    EXPECT_TRUE(g_conformChangeList.empty());
    EXPECT_TRUE(ui.droppedVideoPath.empty());
    EXPECT_TRUE(ui.droppedEdlPaths.empty());
    EXPECT_EQ(s_fake.started.size(), startsBefore);
    EXPECT_EQ(ui.videoPath, a);
}

TEST_F(PictureIntakeTest, DropWhileAConformRunsOrWaitsIsRefused)
{
    // 0 and 1 give the job's states 1 and 2; 2 leaves the job idle and has a finished conform
    // waiting for its picture instead.
    for (int waitingKind : {0, 1, 2}) {
        SCOPED_TRACE(waitingKind);
        g_conformJob.state = waitingKind == 2 ? 0 : waitingKind + 1;
        g_conformPending.valid = waitingKind == 2;
        ui.droppedVideoPath = File("b.mov");
        // One frame is enough, as the drop must be refused at once and not kept until the conform
        // is over.
        Frames(1);
        EXPECT_TRUE(ui.droppedVideoPath.empty());
        EXPECT_EQ(ui.statusText, "A picture update is under way");
        EXPECT_FLOAT_EQ(ui.statusSeconds, 3.0f);
        EXPECT_TRUE(s_fake.started.empty());
        EXPECT_EQ(Seen().jobs, 0);
    }
}

// A plain replacement. The session's length becomes the larger of its own and the movie's, and a
// frame rate that cannot be used becomes 24.
TEST_F(PictureIntakeTest, DropWithoutEventsReplacesThePictureAndTakesItsLengthAndRate)
{
    struct Case {
        float fps, wantFps, duration, length, wantLength;
    };
    // In the first row max(30, 90) gives 90 s; in the others max(30, 10) stays at 30 s. NaN has a
    // row of its own because it compares false with any limit, so a check written the wrong way
    // round would let it through.
    const Case cases[] = {
        {23.976f, 23.976f, 90.0f, 30.0f, 90.0f}, // kept; the session grows
        {300.0f, 24.0f, 10.0f, 30.0f, 30.0f},    // out of range; the session stays longer
        {0.5f, 24.0f, 10.0f, 30.0f, 30.0f},
        {NAN, 24.0f, 10.0f, 30.0f, 30.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fps);
        ResetSessionForTest();
        SetUp();
        // Loaded at the loader's default rate and length. What the case sets below must come
        // afterwards, or this load would change it.
        LoadDirectly(File("old.mov"));
        eng.pictureEdl = "TITLE: old";
        eng.totalDuration = c.length;
        ui.playhead = 12.0f;
        ui.viewStart = 5.0f;
        // Results that belong to the old picture; they have to go with it, and the selection has
        // to fall back to -1.
        ui.traceCandidates.resize(3);
        ui.traceSource = 0;
        s_fake.fps = c.fps;
        s_fake.duration = c.duration;
        const std::string b = File("new.mov");
        ui.droppedVideoPath = b;
        Frames();
        EXPECT_EQ(Seen().jobs, 0);
        EXPECT_EQ(ui.videoPath, b);
        EXPECT_FLOAT_EQ(eng.fps, c.wantFps);
        EXPECT_FLOAT_EQ(eng.totalDuration, c.wantLength);
        EXPECT_FLOAT_EQ(ui.playhead, 0.0f);
        EXPECT_FLOAT_EQ(ui.viewStart, 0.0f);
        // The view is opened over the whole session, whichever of the two lengths won.
        EXPECT_FLOAT_EQ(ui.viewSpan, c.wantLength);
        EXPECT_TRUE(eng.pictureEdl.empty());
        EXPECT_TRUE(ui.traceCandidates.empty());
        EXPECT_EQ(ui.traceSource, -1);
        EXPECT_TRUE(ui.statusText.empty());
        EXPECT_EQ(Seen().preparePath, b); // fingerprinting starts for the new picture
    }
}

// The picture and the event together would make another file a conform, so this shows that the
// path alone decides for a reload.
TEST_F(PictureIntakeTest, TheSamePictureDroppedAgainReloadsIt)
{
    const std::string a = File("a.mov");
    LoadDirectly(a);
    AddEvent();
    ui.playhead = 7.0f;
    // Holds the load open, so the moment in which the old picture is still live can be looked at.
    s_fake.hold = true;
    ui.droppedVideoPath = a;
    PictureIntake::Run();
    EXPECT_EQ(Seen().jobs, 0);
    EXPECT_EQ(s_fake.started.back(), a);
    EXPECT_EQ(ui.statusText, "Loading video\u2026");
    EXPECT_TRUE(video.loaded); // the old picture stays until the swap
    s_fake.release = true;
    Frames();
    EXPECT_FLOAT_EQ(ui.playhead, 0.0f); // the reloaded picture resets the view
    EXPECT_TRUE(ui.statusText.empty());
}

// A newer wish replaces an older one, both when the older is still waiting and when its load has
// begun.
TEST_F(PictureIntakeTest, ADropBeatsAWaitingRequestAndCancelsARunningLoad)
{
    // The request is lost to the drop.
    ui.videoLoadRequest.path = File("project.mov");
    ui.videoLoadRequest.offset = 4.0f;
    const std::string b = File("b.mov");
    ui.droppedVideoPath = b;
    Frames();
    // Exactly one start: the waiting request was not merely put off until after the drop.
    EXPECT_EQ(s_fake.started, std::vector<std::string>{b});
    EXPECT_TRUE(ui.videoLoadRequest.path.empty());
    // The offset has to go with the path, or the project's 4 s would be applied to a later load.
    EXPECT_FLOAT_EQ(ui.videoLoadRequest.offset, 0.0f);

    // A drop while a load runs: the running load is cancelled, its result
    // discarded without a message, then the drop loads.
    const std::string slow = File("slow.mov"), c = File("c.mov");
    ui.attentionText.clear();
    ui.droppedVideoPath = slow;
    PictureIntake::Run();
    EXPECT_EQ(ui.statusText, "Loading video\u2026");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 60.0f);
    // Asserted, because the rest of the test means nothing unless a load is really running.
    ASSERT_EQ(ui.videoLoadState, 1);
    ui.droppedVideoPath = c;
    PictureIntake::Run();
    // Cancelling is only a request. The second load cannot begin until the first has ended, so the
    // state stays at 1 for now.
    EXPECT_TRUE(VideoLoadCancelRequested());
    EXPECT_EQ(ui.videoLoadState, 1); // waits for the worker to end
    s_fake.release = true;           // it ends "loaded", but superseded
    Frames();
    // The first load ended as "loaded" and was still not taken; the last start and the open
    // picture are both the drop.
    EXPECT_EQ(s_fake.started.back(), c);
    EXPECT_EQ(ui.videoPath, c);
    EXPECT_TRUE(ui.attentionText.empty());
}

// The text depends on how the movie came in: a drop speaks of "this video", while a project's
// request and a conform's swap both speak of the project's.
TEST_F(PictureIntakeTest, FailedLoadsSayWhatFailedFor8Seconds)
{
    struct Case {
        bool request;
        bool conform;
        const char* text;
    };
    const Case cases[] = {
        {true, false, "Couldn't decode the project's video - use an H.264 .mp4 proxy."},
        {false, false, "Couldn't decode this video - use an H.264 .mp4 proxy."},
        {true, true, "Couldn't decode the project's video - use an H.264 .mp4 proxy."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ResetSessionForTest();
        SetUp();
        const std::string f = File("fail.mov");
        if (c.conform) {
            // A conform waits for its new picture; no picture is open now.
            g_conformPending.valid = true;
            g_conformPending.kind = ConformPending::PictureUnchanged;
            g_conformPending.newPicture = f;
            // A readable file, since it is what the failed conform has to go back to.
            g_conformPending.oldPath = File("old.mov");
            g_conformPending.oldOffset = 2.5;
            ConformSwapPicture(f, 0.0f);
        } else if (c.request) {
            ui.videoLoadRequest.path = f;
        } else {
            ui.droppedVideoPath = f;
        }
        // One frame covers it all, because the loader reports the failure at the first poll.
        PictureIntake::Run();
        EXPECT_FLOAT_EQ(ui.statusSeconds, 8.0f);
        EXPECT_FALSE(video.loaded);
        EXPECT_TRUE(ui.videoPath.empty());
        EXPECT_EQ(ui.videoLoadState, 0);
        // Looked for in the notes, as with a conform the status line is overwritten by the landing
        // while the decoder's text stays here.
        EXPECT_TRUE(std::any_of(ui.notes.begin(), ui.notes.end(), [&](const UIState::Note& n) { return n.key == c.text; }));
        if (!c.conform) {
            EXPECT_EQ(ui.statusText, c.text);
            continue;
        }
        // The landing speaks after the decoder, drops the conform and, with
        // no picture open, asks for the old one back at its old start.
        EXPECT_EQ(ui.statusText, "fail.mov can't be played here - nothing changed");
        EXPECT_FALSE(g_conformPending.valid);
        EXPECT_EQ(ui.videoLoadRequest.path, (dir / "old.mov").string());
        EXPECT_FLOAT_EQ(ui.videoLoadRequest.offset, 2.5f);
        // Going back to the old picture is itself a conform swap, so the flag is raised again for
        // the request just made.
        EXPECT_TRUE(g_conformSwapPending);
        // Nothing in the session was changed, so there must be nothing to undo.
        EXPECT_TRUE(g_undoStack.empty());
        Frames();
        EXPECT_EQ(ui.videoPath, (dir / "old.mov").string());
        EXPECT_FLOAT_EQ(video.offset, 2.5f);
        // Loading the old picture succeeds, yet it must not clear the line that explains why the
        // update did not happen.
        EXPECT_EQ(ui.statusText, "fail.mov can't be played here - nothing changed");
    }
}

// Three ways for a swap to end. In each the pending conform has to be emptied, because a drop is
// refused for as long as one waits.
TEST_F(PictureIntakeTest, AConformSwapReportsItsOutcomeAndASupersededOneEmptiesThePending)
{
    // Loaded: the conform lands (a picture with no changes), the picture
    // takes the request's offset and keeps the session's EDL.
    eng.pictureEdl = "OLD EDL";
    const std::string a = File("a.mov");
    LoadDirectly(a);
    // Set again, because loading a picture by a drop clears the EDL.
    eng.pictureEdl = "OLD EDL";
    const std::string b = File("b.mov");
    g_conformPending.valid = true;
    g_conformPending.kind = ConformPending::PictureUnchanged;
    g_conformPending.oldPath = a;
    g_conformPending.newPicture = b;
    ConformSwapPicture(b, 3.0f);
    PictureIntake::Run();
    // The pending conform was given no EDL, and after the landing the old text is gone.
    EXPECT_EQ(eng.pictureEdl, "");
    EXPECT_EQ(ui.statusText, "Picture updated - no changes");
    EXPECT_FALSE(g_conformPending.valid);
    // The landing is a single undo step; the plain load before it added none. The count must stay
    // at 1 through both failures below.
    EXPECT_EQ(g_undoStack.size(), 1u);
    EXPECT_EQ(ui.videoPath, b);
    EXPECT_FLOAT_EQ(video.offset, 3.0f);
    EXPECT_FALSE(g_conformSwapPending);

    // Superseded by a newer request: nothing lands, the pending conform goes.
    ui.statusText.clear();
    g_conformPending.valid = true;
    g_conformPending.newPicture = File("slow.mov");
    ConformSwapPicture(g_conformPending.newPicture, 0.0f);
    // Starts the slow load. The next call sees the newer request and cancels it, and the one after
    // the release discards its result.
    PictureIntake::Run();
    ui.videoLoadRequest = {File("d.mov"), 0.0f};
    PictureIntake::Run();
    s_fake.release = true;
    PictureIntake::Run();
    EXPECT_FALSE(g_conformPending.valid);
    EXPECT_EQ(g_undoStack.size(), 1u);
    EXPECT_TRUE(ui.statusText.empty());

    // An unreadable new picture is a failed swap too: the conform does not
    // wait for ever.
    g_conformPending.valid = true;
    // Only the name is made up and no file is written, so the swap fails because its file cannot
    // be opened and not in the decoder.
    g_conformPending.newPicture = (dir / "gone.mov").string();
    ConformSwapPicture(g_conformPending.newPicture, 0.0f);
    Frames();
    EXPECT_FALSE(g_conformPending.valid);
    EXPECT_EQ(ui.statusText, "gone.mov can't be played here - nothing changed");
    EXPECT_EQ(g_undoStack.size(), 1u);
}

// Undo brings back the events itself and then asks for the old picture, so a decoder failure can
// cost the picture but not the events.
TEST_F(PictureIntakeTest, UndoOfAConformWhoseOldPictureWillNotLoadStillRestoresTheEvents)
{
    const std::string a = File("a.mov"), b = File("b.mov");
    LoadDirectly(a);
    AddEvent();
    // The same picture placed 2 s later: every event moves by 2 s.
    PictureConform::ConformMap map;
    map.fps = PictureConform::Rational{25, 1};
    // 250 frames at 25 per second are 10 s, the same for both movies.
    map.oldMovie.frames = map.newMovie.frames = 250;
    PictureConform::Region whole;
    whole.newEnd = whole.oldEnd = 250;
    map.regions = {whole};
    // Puts every old frame in region 0, the only one, and the next line marks none as reused. Both
    // need one entry for each old frame.
    map.oldFrameRegion.assign(250, 0);
    map.oldFrameReused.assign(250, 0);
    g_conformPending.valid = true;
    g_conformPending.kind = ConformPending::Conformed;
    g_conformPending.map = map;
    g_conformPending.oldPath = a;
    g_conformPending.newPicture = b;
    // The frames match one to one, so the whole shift comes from the offsets: the event at 1 s
    // lands at 3 s.
    g_conformPending.newOffset = 2.0;
    ConformSwapPicture(b, 2.0f);
    Frames();
    ASSERT_EQ(ui.videoPath, b);
    ASSERT_FLOAT_EQ(eng.events.View()[0].time, 3.0f);

    // Set only after the swap has landed, and needed because the old file's name does not contain
    // "fail".
    s_fake.fail = true;
    ASSERT_TRUE(Undo());
    Frames();
    EXPECT_FLOAT_EQ(eng.events.View()[0].time, 1.0f);
    EXPECT_TRUE(eng.conformHistory.empty());
    EXPECT_EQ(s_fake.started.back(), a);
    EXPECT_EQ(ui.statusText, "Couldn't decode the project's video - use an H.264 .mp4 proxy.");
}

// A path where no file exists and a path that is a directory. Neither can be read as a movie, and
// neither may reach the loader or leave a message.
TEST_F(PictureIntakeTest, AnUnreadableRequestIsDroppedSilently)
{
    for (const std::string& p : {(dir / "missing.mov").string(), dir.string()}) {
        ui.videoLoadRequest.path = p;
        Frames();
        EXPECT_TRUE(s_fake.started.empty());
        EXPECT_TRUE(ui.videoLoadPath.empty());
        EXPECT_TRUE(ui.statusText.empty());
        EXPECT_TRUE(ui.videoLoadRequest.path.empty());
    }
}

// Closes the same movie with and without the wish to keep its analysis, which covers the tab and
// the energy norm as well.
TEST_F(PictureIntakeTest, ClosingKeepsTheAnalysisOnlyWhenAskedAndNoAnalysisRan)
{
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        LoadDirectly(File("a.mov"));
        // Filled in after the load, so that only the closing can be what removes it.
        ui.opticalValid = true;
        ui.optical.frames.resize(5);
        ui.optical.energyNorm = 0.5f;
        ui.activeTab = 1;
        ui.closeVideoRequest = true;
        ui.keepOpticalOnClose = keep;
        PictureIntake::Run();
        EXPECT_FALSE(video.loaded);
        EXPECT_TRUE(ui.videoPath.empty());
        // The wish holds for one closing only; left set, it would also apply to the next.
        EXPECT_FALSE(ui.keepOpticalOnClose);
        EXPECT_EQ(ui.opticalValid.load(), keep);
        EXPECT_EQ(ui.optical.frames.size(), keep ? 5u : 0u);
        // Dropping the analysis puts the norm back to 1, not 0.
        EXPECT_FLOAT_EQ(ui.optical.energyNorm, keep ? 0.5f : 1.0f);
        EXPECT_EQ(ui.activeTab, keep ? 1 : 0); // no analysis left: back to Events
    }
}

// The analysis is already in the session when the project asks for its movie, so this load must
// not throw it away as out of date.
TEST_F(PictureIntakeTest, AProjectLoadKeepsItsAnalysisAndFingerprintsOnce)
{
    const std::string a = File("a.mov");
    ui.opticalValid = true;
    ui.optical.frames.resize(4);
    ui.videoLoadRequest = {a, 1.5f};
    Frames();
    EXPECT_TRUE(ui.opticalValid.load());
    EXPECT_EQ(ui.optical.frames.size(), 4u);
    EXPECT_FLOAT_EQ(video.offset, 1.5f);
    EXPECT_EQ(Seen().prepares, 1);
    // The fingerprinting already runs for this path: not restarted.
    g_conformPrepare.state = 1;
    ui.videoLoadRequest = {a, 1.5f};
    Frames();
    EXPECT_EQ(Seen().prepares, 1);
}

// The offset has to travel with the path: the second picture starts at 0 s, so going back without
// it would put the first one there too.
TEST_F(PictureIntakeTest, UndoAcrossAPictureStepLoadsTheEarlierPictureAtItsStart)
{
    const std::string a = File("a.mov"), b = File("b.mov");
    ui.videoLoadRequest = {a, 2.0f};
    Frames();
    ASSERT_EQ(ui.videoPath, a);
    PushUndoSnapshot(CaptureSnapshot(true));
    ui.videoLoadRequest = {b, 0.0f};
    Frames();
    ASSERT_EQ(ui.videoPath, b);
    ASSERT_TRUE(Undo());
    // Undo only asks for the picture. The flag stays up until the load has ended, some frames
    // later.
    EXPECT_TRUE(g_pictureUndoSwap);
    Frames();
    EXPECT_FALSE(g_pictureUndoSwap);
    EXPECT_EQ(ui.videoPath, a);
    EXPECT_FLOAT_EQ(video.offset, 2.0f);
    EXPECT_TRUE(ui.pictureSwapPath.empty());
}

// EDLs and change lists, with fake parsers: a text "EDL n" parses as an EDL
// of n events, "CHANGES n" as a change list of n changes, anything else fails.
bool FakeLooksLikeChanges(const std::string& t) { return t.rfind("CHANGES", 0) == 0; }
// The rate handed to either parser last; -1 until one has been called.
int s_parsedFps = -1;
bool FakeParseChanges(const std::string& t, int fps, bool, std::vector<EdlConform::ChangeEvent>& out,
                      std::string& error)
{
    s_parsedFps = fps;
    // Reads the number after the seven letters of "CHANGES": "CHANGES 4" gives 4, and no number
    // gives 0. A negative one is raised to 0 before the cast, which would otherwise turn it into a
    // huge size.
    out.assign((size_t)std::max(0, std::atoi(t.c_str() + 7)), EdlConform::ChangeEvent());
    if (out.empty())
        error = "no changes found";
    return !out.empty();
}
bool FakeParseEdl(const std::string& t, int fps, EdlConform::Edl& out, std::string& error)
{
    s_parsedFps = fps;
    if (t.rfind("EDL", 0) != 0) {
        error = "no event lines";
        return false;
    }
    // As above, after the three letters of "EDL". Here an EDL of no events still counts as parsed,
    // while an empty change list is an error.
    out.events.assign((size_t)std::max(0, std::atoi(t.c_str() + 3)), EdlConform::Event());
    return true;
}

// One dropped file per case, with its message, how long it shows and which of the two texts is
// kept.
TEST_F(PictureIntakeTest, DroppedEdlsAndChangeListsAreKeptOrExplained)
{
    PictureIntake::g_seams.looksLikeChangeList = FakeLooksLikeChanges;
    PictureIntake::g_seams.parseChangeList = FakeParseChanges;
    PictureIntake::g_seams.parseEdl = FakeParseEdl;
    struct Case {
        bool picture;
        std::string text; // "" : an empty file; "BIG": over 64 MiB
        const char* status;
        float seconds;
        bool keptEdl, keptChanges;
    };
    // A text recognised as a change list is not tried as an EDL afterwards: "CHANGES 0" ends with
    // the change list parser's error, while "hello" carries the EDL parser's in brackets.
    const Case cases[] = {
        {true, "EDL 1", "EDL kept with the picture (1 event) - the next picture update is checked against it", 6, true,
         false},
        {true, "EDL 3", "EDL kept with the picture (3 events) - the next picture update is checked against it", 6, true,
         false},
        {true, "CHANGES 1", "Change list kept (1 changes) - drop the new picture to update to it", 6, false, true},
        {false, "EDL 2", "An EDL belongs with a picture - load the picture first", 5, false, false},
        {false, "CHANGES 2", "A change list belongs with a picture - load the picture first", 6, false, false},
        {true, "", "f.edl: can't be read", 6, false, false},
        {true, "BIG", "f.edl: can't be read", 6, false, false},
        {true, "hello", "f.edl: not an EDL or a change list (no event lines)", 6, false, false},
        {true, "CHANGES 0", "f.edl: no changes found", 6, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 12));
        // Only the loaded flag matters here, as it decides between keeping the text and asking for
        // a picture first.
        video = VideoPlayer();
        video.loaded = c.picture;
        eng.pictureEdl.clear();
        g_conformChangeList.clear();
        ui.attentionText.clear();
        std::string path;
        if (c.text == "BIG") {
            path = File("f.edl");
            // One byte over 64 MiB, or 67,108,865 bytes, so the case sits right at the limit
            // without any text being written.
            std::filesystem::resize_file(path, 64ull * 1024 * 1024 + 1);
        } else {
            path = File("f.edl", c.text);
        }
        ui.droppedEdlPaths = {path};
        PictureIntake::Run();
        EXPECT_TRUE(ui.droppedEdlPaths.empty());
        EXPECT_EQ(ui.statusText, c.status);
        EXPECT_FLOAT_EQ(ui.statusSeconds, c.seconds);
        // The text is kept as it was dropped, not in its parsed form.
        EXPECT_EQ(eng.pictureEdl, c.keptEdl ? c.text : "");
        EXPECT_EQ(g_conformChangeList, c.keptChanges ? c.text : "");
    }
    video = VideoPlayer();
}

// Covers the rate used for timecodes, the message left after several files, and which of them can
// be undone.
TEST_F(PictureIntakeTest, EdlsParseAtTheSessionRateTheLastMessageStaysAndOnlyAnEdlIsUndone)
{
    PictureIntake::g_seams.looksLikeChangeList = FakeLooksLikeChanges;
    PictureIntake::g_seams.parseChangeList = FakeParseChanges;
    PictureIntake::g_seams.parseEdl = FakeParseEdl;
    video.loaded = true;
    // Timecode counts whole frames, so 23.976 is parsed at 24 and 29.97 at 30. A session without a
    // rate falls back to 25.
    for (const auto& [rate, want] : {std::pair{0.0f, 25}, {23.976f, 24}, {29.97f, 30}}) {
        eng.fps = rate;
        ui.droppedEdlPaths = {File("r.edl", "EDL 1")};
        PictureIntake::Run();
        EXPECT_EQ(s_parsedFps, want);
    }
    eng.pictureEdl = "EDL 7";
    // The three drops above were EDLs and added undo steps of their own.
    g_undoStack.clear();
    // Handled in this order, so the change list's message is the one that stays although the EDL
    // was kept as well.
    ui.droppedEdlPaths = {File("a.edl", "EDL 2"), File("b.txt", "CHANGES 4")};
    PictureIntake::Run();
    EXPECT_EQ(ui.statusText, "Change list kept (4 changes) - drop the new picture to update to it");
    EXPECT_EQ(eng.pictureEdl, "EDL 2");
    EXPECT_EQ(g_undoStack.size(), 1u); // the EDL's step; the change list takes none
    ASSERT_TRUE(Undo());
    EXPECT_EQ(eng.pictureEdl, "EDL 7");
    // Undo restores the EDL alone; the change list is not part of the step and stays.
    EXPECT_EQ(g_conformChangeList, "CHANGES 4");
    video = VideoPlayer();
}

// The real readers: bad input is explained and loses nothing kept before.
TEST_F(PictureIntakeTest, RealReadersKeepGoodTextsAndLoseNothingOnBadOnes)
{
    // With no seam set the program's own readers are used, so the counts and errors expected below
    // are theirs.
    PictureIntake::g_seams.looksLikeChangeList = nullptr;
    PictureIntake::g_seams.parseChangeList = nullptr;
    PictureIntake::g_seams.parseEdl = nullptr;
    // Of the four event lines two count: 002 has a letter in a timecode and 003 is on an audio
    // track, which leaves 001 and 004.
    const std::string good = "TITLE: CUT 4\nFCM: NON-DROP FRAME\n\n"
                             "001  A001     V     C        10:00:00:00 10:00:02:00 01:00:00:00 01:00:02:00\n"
                             "002  A002     V     C        11:00:00:00 11:00:01:0x 01:00:02:00 01:00:03:00\n"
                             "003  A003     A     C        12:00:00:00 12:00:01:00 01:00:03:00 01:00:04:00\n"
                             "004  A004     V     C        13:00:00:00 13:00:01:00 01:00:04:00 01:00:05:00\n";
    // Written with CR LF line ends, so the reader has to cope with those as well.
    const std::string changes = "CHANGE LIST\r\n1. +0+08 INSERT 01:00:01:00\r\n2. -0+04 DELETE 01:00:03:00\r\n";
    struct Case {
        const char* what;
        std::string text;
        std::string status;
        bool keptEdl, keptChanges;
        size_t undoSteps;
    };
    const Case cases[] = {
        {"good EDL, one malformed line skipped", good,
         "EDL kept with the picture (2 events) - the next picture update is checked against it", true, false, 1},
        {"neither EDL nor change list", "hello\nworld\n",
         "f.edl: not an EDL or a change list (no picture events in this EDL)", false, false, 0},
        {"only a title", "TITLE: nothing\r\n", "f.edl: not an EDL or a change list (no picture events in this EDL)",
         false, false, 0},
        {"good change list", changes, "Change list kept (2 changes) - drop the new picture to update to it", false,
         true, 0},
        {"change list that does not parse", "CHANGE LIST\n1. INSERT nowhere\n", "f.edl: event 1: no record timecode",
         false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        video = VideoPlayer();
        video.loaded = true;
        eng.fps = 24.0f;
        // Both texts hold something beforehand, so a rejected file that emptied either of them
        // would be seen.
        eng.pictureEdl = "earlier EDL";
        g_conformChangeList = "earlier changes";
        g_undoStack.clear();
        ui.droppedEdlPaths = {File("f.edl", c.text)};
        PictureIntake::Run();
        EXPECT_EQ(ui.statusText, c.status);
        EXPECT_EQ(eng.pictureEdl, c.keptEdl ? c.text : "earlier EDL");
        EXPECT_EQ(g_conformChangeList, c.keptChanges ? c.text : "earlier changes");
        // Only a kept EDL makes an undo step; a change list and a rejected file make none.
        EXPECT_EQ(g_undoStack.size(), c.undoSteps);
    }
    video = VideoPlayer();
}

// The dropped files are held back for two reasons in turn, first a running load and then a running
// conform, and are taken once both are over.
TEST_F(PictureIntakeTest, EdlsWaitWhileAPictureDropOrLoadIsUnderWay)
{
    ui.droppedEdlPaths = {File("w.edl", "x")};
    ui.videoLoadRequest = {File("slow.mov"), 0.0f};
    PictureIntake::Run(); // the load starts; the EDL waits for it
    EXPECT_EQ(ui.droppedEdlPaths.size(), 1u);
    // Set before the load is released, so there is no frame in which neither is under way.
    g_conformJob.state = 1;
    s_fake.release = true;
    // The load ends within these frames, which leaves the conform as the only reason to wait.
    Frames();
    EXPECT_EQ(ui.droppedEdlPaths.size(), 1u);
    g_conformJob.state = 0;
    PictureIntake::Run();
    EXPECT_TRUE(ui.droppedEdlPaths.empty());
}

} // namespace

namespace {

// Closing has to stop the worker and wait for it before the picture goes.
TEST_F(PictureIntakeTest, ClosingStopsARunningAnalysisFirst)
{
    LoadDirectly(File("a.mov"));
    ui.opticalValid = true;
    ui.traceRunning = true;
    // Runs until it is told to stop and then clears traceRunning itself, so finding that flag
    // false after the closing shows that the worker really reached its end.
    ASSERT_TRUE(ui.traceThread.Start([] {
        while (!ui.traceThread.Cancelled())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ui.traceRunning = false;
    }));
    ui.closeVideoRequest = true;
    ui.keepOpticalOnClose = true; // not kept: the analysis was cut short
    PictureIntake::Run();
    EXPECT_FALSE(ui.traceRunning.load());
    EXPECT_FALSE(ui.traceThread.Running());
    EXPECT_FALSE(ui.opticalValid.load());
    EXPECT_FALSE(video.loaded);
    // Put back by hand, so that a cancel request cannot carry over into a later test.
    ui.busyCancel = false;
}

} // namespace

namespace {

// A history entry for a conform whose new picture is `file` at `offset`, with
// one new stretch and one removal, written as a landing writes it.
std::string ReviewEntry(const std::string& file, double offset)
{
    // At 25 frames per second the new stretch, frames 25 to 75, runs from 1 s to 3 s. The change
    // points lie at 1 s and 4 s, the second being a removal of old frames 200 to 250.
    PictureConform::ConformMap map;
    map.fps = {25, 1};
    map.oldMovie.frames = 500;
    map.newMovie.frames = 500;
    map.newMovie.file = file;
    PictureConform::Region r;
    r.type = PictureConform::Region::New;
    r.newStart = 25;
    r.newEnd = 75;
    map.regions = {r};
    map.changePoints = {{25, false, 0, 0}, {100, true, 200, 250}};
    // The one offset is given for both pictures, so the entry describes a change of content
    // without a move.
    return ConformHistoryText(map, offset, offset, "2026-12-18 10:00");
}

} // namespace

// The newest history entry is matched against the opened movie by file name and offset, with room
// for rounding: 1.5009 is 0.9 ms away and accepted, 1.502 is 2 ms away and refused.
TEST_F(PictureIntakeTest, AReopenedProjectRestoresItsReviewOnlyForTheSameMovieAtTheSameOffset)
{
    struct Case {
        const char* name;
        std::string entryFile;
        double entryOffset;
        bool restored;
    };
    const Case cases[] = {
        {"same movie and offset", "cut_v2.mov", 1.5, true},
        {"within a millisecond", "cut_v2.mov", 1.5009, true},
        {"another file name", "cut_v3.mov", 1.5, false},
        {"an offset 0.002 s away", "cut_v2.mov", 1.502, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        SyncConformActivity(); // forgets the text an earlier case posted
        ui.notes.clear();
        const std::string movie = File("cut_v2.mov");
        AddEvent();
        // The flagged event is what the summary counts as "1 to check".
        eng.events[0].conformFlags = 1;
        // The last entry is the newest and the one that decides. The first names the same movie
        // but at 9 s, so it must neither match nor get in the way.
        eng.conformHistory = {ReviewEntry("cut_v2.mov", 9.0), ReviewEntry(c.entryFile, c.entryOffset)};
        ui.videoLoadRequest = {movie, 1.5f};
        Frames();
        ASSERT_EQ(ui.videoPath, movie);
        EXPECT_EQ(g_conformView.valid, c.restored);
        SyncConformActivity();
        // A restored view comes back as dismissed, so opening a project posts no note, whether or
        // not a view was restored.
        EXPECT_TRUE(std::none_of(ui.notes.begin(), ui.notes.end(),
                                 [](const UIState::Note& n) { return n.key == "conform"; }));
        if (!c.restored)
            continue;
        EXPECT_TRUE(g_conformView.dismissed);
        EXPECT_EQ(g_conformView.picturePath, movie);
        // The new stretch is (75 - 25) / 25 = 2 s, shown as 0:02, and the two changes are the two
        // change points.
        EXPECT_EQ(g_conformView.summary, "Picture updated - 2 changes, 0:02 new, 1 to check");
        ASSERT_EQ(g_conformView.spans.size(), 1u);
        // Frame 25 is 1 s into the movie, and the movie starts at 1.5 s, which puts the span at
        // 2.5 s on the timeline.
        EXPECT_NEAR(g_conformView.spans[0].start, 1.5 + 1.0, 1e-3);
        ASSERT_EQ(g_conformView.marks.size(), 1u);
    }
}

// An older entry that fits the movie must not be used in place of the newest one.
TEST_F(PictureIntakeTest, AnUnreadableNewestEntryLeavesNoReview)
{
    const std::string movie = File("cut_v2.mov");
    // The rate's numerator is 0, so no frame of this map could be turned into a time.
    eng.conformHistory = {ReviewEntry("cut_v2.mov", 0.0), "{\"off\": 0, \"map\": {\"fps\": {\"num\": 0}}}"};
    // A view left from another picture, which the load has to remove even though it has nothing to
    // put in its place.
    g_conformView.valid = true;
    g_conformView.picturePath = "/elsewhere/old.mov";
    ui.videoLoadRequest = {movie, 0.0f};
    Frames();
    EXPECT_FALSE(g_conformView.valid);
    EXPECT_TRUE(g_conformView.spans.empty());
}

// Calls the links' actions directly, with no note drawn, and checks that they step through the
// change points.
TEST_F(PictureIntakeTest, TheNotesLinksStepAsShiftArrowsDoAndClearDismissed)
{
    const std::string movie = File("cut_v2.mov");
    eng.conformHistory = {ReviewEntry("cut_v2.mov", 0.0)};
    ui.videoLoadRequest = {movie, 0.0f};
    Frames();
    ASSERT_TRUE(g_conformView.valid);
    ASSERT_TRUE(g_conformView.dismissed);
    g_conformView.dismissed = false; // as after a landing: the note shows
    SyncConformActivity();
    auto note = std::find_if(ui.notes.begin(), ui.notes.end(), [](const UIState::Note& n) { return n.key == "conform"; });
    ASSERT_NE(note, ui.notes.end());
    ASSERT_EQ(note->links.size(), 2u);
    // Copied out of the note, so they stay usable even if the list of notes changes while they
    // run.
    const auto previous = note->links[0].action, next = note->links[1].action;
    // Set again, so that the first step can be seen to clear it.
    g_conformView.dismissed = true;
    ui.playhead = 0.0f;
    next(); // change points at 1 s and 4 s
    EXPECT_FLOAT_EQ(ui.playhead, 1.0f);
    EXPECT_FALSE(g_conformView.dismissed);
    next();
    EXPECT_FLOAT_EQ(ui.playhead, 4.0f);
    previous();
    EXPECT_FLOAT_EQ(ui.playhead, 1.0f);
    // From the first change point there is nothing earlier, so stepping back goes round to the
    // last one at 4 s.
    previous();
    EXPECT_FLOAT_EQ(ui.playhead, 4.0f); // wraps
    SyncConformActivity();
    ui.notes.clear();
}
