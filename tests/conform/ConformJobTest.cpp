// The conform job and the prepare worker on their real threads. Movies are
// files whose frames come from cut descriptions through the fingerprinting's
// reader seam, so the two fingerprints, the EDLs and the expected map share
// one source; a gate in the reader holds a worker at a chosen frame.
#include "conform/ConformIntake.h"
#include "conform/ConformJob.h"
#include "conform/FingerprintCache.h"
#include "conform/PictureMatcher.h"
#include "picture/VideoFrameReader.h"
#include "platform/ThreadPriority.h"
#include "platform/Worker.h"

#include "support/CutDescription.h"
#include "tests/support/MovieFixture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace PictureConform;
using CutFixture::Seg;
namespace fs = std::filesystem;

namespace {

// The movies the reader seam knows, by path.
struct JobMovies {
    // Guards the maps, the strings and gateFrame, which the test and up to two workers touch. The
    // two gate flags are atomics instead, because a held reader spins on them without the lock.
    std::mutex mutex;
    std::map<std::string, Fingerprint> movies;
    // Counts every entry into the reader, failed and throwing ones included. A fingerprint taken
    // from the cache adds nothing here, which is how a test tells the two apart.
    std::map<std::string, int> reads;
    std::string failPath, failText; // this one fails with this text
    std::string throwPath;          // reading this one throws
    // The gate: reading gatePath stops before gateFrame until release.
    std::string gatePath;
    // The reader counts frames from 0, so -1 matches none and leaves the gate out of use.
    int32_t gateFrame = -1;
    // The reader sets this and never clears it. A test that waits a second time has to clear it
    // first, through Gate or by hand, or the wait passes at once.
    std::atomic<bool> atGate{false};
    // Stays true once set, so later gates let readers straight through until Gate or TearDown sets
    // it back.
    std::atomic<bool> release{false};
};
JobMovies s_movies;

// Takes what it needs under the lock, then delivers frames without it, so two workers can read at
// once and a test can call Gate or Reads while a reader is held. A movie that can't be read
// returns false with info.error set; a stop asked for by onFrame returns false with no error text.
bool JobReader(const char* path, const std::function<bool(double, const uint8_t*)>& onFrame,
               const std::function<void(float)>& onProgress, VideoFrameStreamInfo& info)
{
    Fingerprint fp;
    std::string gatePath;
    int32_t gateFrame = -1;
    {
        std::lock_guard<std::mutex> lock(s_movies.mutex);
        s_movies.reads[path]++;
        // Thrown with the mutex held; the lock_guard gives it up as the stack unwinds, so the test
        // and the other worker can still lock it afterwards.
        if (s_movies.throwPath == path)
            throw std::runtime_error("the reader broke");
        if (s_movies.failPath == path) {
            info.error = s_movies.failText;
            return false;
        }
        auto it = s_movies.movies.find(path);
        if (it == s_movies.movies.end()) {
            info.error = "not a movie";
            return false;
        }
        // The frames and the gate are copied once per reading. A later Gate call therefore can't
        // move the gate of a reading under way, though the flags it resets are shared with it.
        fp = it->second;
        gatePath = s_movies.gatePath;
        gateFrame = s_movies.gateFrame;
    }
    info.fpsNum = fp.fps.num, info.fpsDen = fp.fps.den;
    info.width = 256, info.height = 144;
    info.codec = "h264", info.decoder = "FFmpeg";
    info.startTimecode = fp.startTimecode;
    const int32_t frames = fp.Frames();
    for (int32_t f = 0; f < frames; ++f) {
        // The gate comes before the frame is handed over, so a reader held at frame 10 has
        // delivered exactly 10 frames, 0 to 9. The loop watches release alone: a cancelled worker
        // stays here until release is set, and joining it before that would hang.
        if (f == gateFrame && gatePath == path) {
            s_movies.atGate.store(true);
            while (!s_movies.release.load())
                std::this_thread::yield();
        }
        // The frame's time in seconds is its index times den over num; at 25/1, frame 50 comes at
        // 2.0. A false from the callback ends the reading early.
        if (!onFrame((double)f * (double)fp.fps.den / (double)fp.fps.num, fp.Thumb(f)))
            return false;
        // An empty std::function throws when called, so a caller that wants no progress is let off
        // here. The fraction counts the frame just delivered and reaches 1 on the last.
        if (onProgress)
            onProgress((float)(f + 1) / (float)frames);
    }
    return true;
}

// Spins with no time limit, so a flag that is never set hangs the test instead of failing it. The
// prepare bodies below also use it to stay alive until they are cancelled.
void WaitFor(const std::atomic<bool>& flag)
{
    while (!flag.load())
        std::this_thread::yield();
}

// The job, the prepare worker, the seams and s_movies are all process-wide, so each test has to
// hand them on as it found them. The helpers build the movies and start the job; TearDown undoes
// it all, in an order that matters.
class ConformJobTest : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override
    {
        // The process id and the test's name keep test processes running side by side out of each
        // other's files.
        dir = fs::temp_directory_path() / ("tw_job_" + std::to_string(getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        PictureFingerprint::g_fingerprintReaderSeam = JobReader;
    }
    void TearDown() override
    {
        // Has to come first: a test that failed early may leave a worker at the gate, and the two
        // stops below would wait for it forever.
        s_movies.release = true;
        ConformStopJob();
        ConformStopPrepare();
        // The seams go only after both workers have ended, since a running one may still call
        // through them.
        PictureFingerprint::g_fingerprintReaderSeam = nullptr;
        ConformSeams::g_jobBody = nullptr;
        ConformSeams::g_prepareBody = nullptr;
        {
            std::lock_guard<std::mutex> lock(s_movies.mutex);
            s_movies.movies.clear();
            s_movies.reads.clear();
            s_movies.failPath.clear();
            s_movies.throwPath.clear();
            s_movies.gatePath.clear();
            s_movies.gateFrame = -1;
        }
        // Reset after the joins as well; cleared any sooner, release could catch a worker at the
        // gate again.
        s_movies.atGate = false;
        s_movies.release = false;
        // A job that has ended stays Finished, so it is set back to Idle by hand for the next
        // test.
        g_conformJob.state = ConformJob::Idle;
        fs::remove_all(dir);
    }

    // Binary mode keeps the bytes on disk equal to the string, which the tests compare with what
    // the job read. The temporary stream closes at the end of its statement, so the file is
    // complete before its path is returned. A folder within the name must exist already.
    std::string Text(const std::string& name, const std::string& text)
    {
        const std::string p = (dir / name).string();
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    // A movie file whose frames are the cut's.
    std::string Movie(const std::string& name, const CutFixture::Cut& cut)
    {
        // The file holds only a short line of text. It gives the job a path that exists, while the
        // frames are looked up by that path in the reader seam.
        const std::string p = Text(name, "movie " + name);
        std::lock_guard<std::mutex> lock(s_movies.mutex);
        s_movies.movies[p] = CutFixture::SyntheticFingerprint(cut, name);
        return p;
    }
    int Reads(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(s_movies.mutex);
        // A path never read is added here with a count of 0, so asking about it is harmless.
        return s_movies.reads[path];
    }
    // Arms the gate for the next reading, so it is called before the worker starts. The flags are
    // cleared under the same lock as the path, so a reader that picks up the new gate can't run
    // through on an old release. An empty path with frame -1 disarms it.
    void Gate(const std::string& path, int32_t frame)
    {
        std::lock_guard<std::mutex> lock(s_movies.mutex);
        s_movies.gatePath = path;
        s_movies.gateFrame = frame;
        s_movies.atGate = false;
        s_movies.release = false;
    }
    static void Begin(const std::string& oldPath, const std::string& newPath,
                      const std::vector<std::string>& texts = {}, const std::string& kept = {},
                      const std::string& changeList = {})
    {
        ConformRequest r;
        r.oldPicture = oldPath;
        r.newPicture = newPath;
        // A fixed offset that no reading or match produces, so finding 3.0 in the job later shows
        // that it was carried over from the request.
        r.oldOffset = 3.0f;
        r.edlPaths = texts;
        r.pictureEdl = kept;
        r.changeList = changeList;
        ConformBegin(r);
    }
    // Waits for the job as the window does: Finished, then joined.
    static ConformJob& Finish()
    {
        while (g_conformJob.state.load() != ConformJob::Finished)
            std::this_thread::yield();
        // Only some of the job's fields are atomic. The join makes the worker's writes to the map,
        // the message and the notes visible here, so they must not be read before it. The
        // reference returned is to the one global job, which the next Begin uses again.
        g_conformJob.thread.Join();
        return g_conformJob;
    }
};

// Both cuts run 300 frames and hold the same three shots, the last two changing places, so neither
// the length nor the set of shots tells them apart, only the order.
const CutFixture::Cut kOld{{Seg(1, 0, 100), Seg(2, 0, 100), Seg(3, 0, 100)}};
const CutFixture::Cut kNew{{Seg(1, 0, 100), Seg(3, 0, 100), Seg(2, 0, 100)}};

} // namespace

TEST_F(ConformJobTest, GoesThroughItsPhasesAndLeavesTheConfirmedMap)
{
    struct Row {
        const char* what;
        CutFixture::Cut oldCut, newCut;
    };
    const std::vector<Row> rows = {
        {"reordered", kOld, kNew},
        {"middle removed", kOld, {{Seg(1, 0, 100), Seg(3, 0, 100)}}},
        {"head trimmed, tail extended", {{Seg(1, 0, 100), Seg(2, 0, 100)}}, {{Seg(1, 7, 100), Seg(2, 0, 107)}}},
        {"shot inserted", {{Seg(1, 0, 100), Seg(2, 0, 100)}}, {{Seg(1, 0, 100), Seg(6, 0, 60), Seg(2, 0, 100)}}},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // All rows share one folder, so the number gives each row movies and EDLs of its own, such
        // as reel0.mov with reel0_v2.mov.
        const std::string tag = std::to_string(n++);
        const std::string a = Movie("reel" + tag + ".mov", row.oldCut), b = Movie("reel" + tag + "_v2.mov", row.newCut);
        // EDLs named after the movies, given new first.
        const std::string newEdl = CutFixture::EdlText(row.newCut), oldEdl = CutFixture::EdlText(row.oldCut);
        const std::vector<std::string> texts = {Text("reel" + tag + "_v2.edl", newEdl),
                                                Text("reel" + tag + ".edl", oldEdl)};
        // The gate holds the job in the new movie: phase 1 with phase 0 done.
        Gate(b, 10);
        Begin(a, b, texts);
        WaitFor(s_movies.atGate);
        EXPECT_EQ(g_conformJob.phase.load(), ConformJob::ReadingNew);
        EXPECT_EQ(g_conformJob.state.load(), ConformJob::Running);
        // The reader last reported progress after frame 9, as (9 + 1) / frames. For the reordered
        // row that is 10 / 300, about 0.033.
        EXPECT_NEAR(g_conformJob.progress.load(), 10.0f / (float)CutFixture::CutFrames(row.newCut), 1e-6f);
        s_movies.release = true;

        const ConformJob& job = Finish();
        EXPECT_EQ(job.phase.load(), ConformJob::Matching);
        ASSERT_EQ(job.map.status, ConformMap::Ok) << job.map.message;
        EXPECT_TRUE(job.message.empty());
        EXPECT_FALSE(job.currentUnreadable);
        EXPECT_DOUBLE_EQ(job.oldOffset, 3.0);
        EXPECT_EQ(job.newEdl, newEdl);
        // Looking for the text at position 0 only makes this a "starts with" test; what follows
        // the semicolon is left open.
        EXPECT_EQ(job.edlNote.rfind("confirmed by the EDLs (100% agree; ", 0), 0u) << job.edlNote;
        std::string why;
        // The expected map is worked out from the same two cut descriptions that made the frames,
        // so no layout is written down by hand.
        EXPECT_TRUE(CutFixture::SameLayout(job.map, CutFixture::ExpectedMap(row.oldCut, row.newCut), &why)) << why;
    }
}

TEST_F(ConformJobTest, FailuresLeaveTheRecordAsFarAsTheJobGot)
{
    const std::string a = Movie("a.mov", kOld), b = Movie("b.mov", kNew);
    const std::string other = Movie("other.mov", {{Seg(7, 0, 300)}});
    // The same shots as kNew at another rate, so the rate alone can be what the job objects to.
    CutFixture::Cut at25 = kNew;
    at25.fps = Rational{25, 1};
    const std::string pal = Movie("pal.mov", at25);
    // Two frames of the same shot on both sides: the pictures agree, and only the length is left
    // as a reason to refuse.
    const std::string tiny = Movie("tiny.mov", {{Seg(1, 0, 2)}});
    const std::string tinyNew = Movie("tiny2.mov", {{Seg(1, 0, 2)}});
    // An EDL that would be read if the EDL step ran.
    const std::string edl = Text("b.edl", CutFixture::EdlText(kNew));

    struct Row {
        const char* what;
        std::string oldPath, newPath;
        std::string failPath, failText;
        bool current;
        std::string message;
        // Ok does not mean success here. It marks the rows that fail while reading, which are
        // judged by their message; the others fail in the matcher and are judged by this status,
        // with the job's own message left empty.
        int32_t status;
    };
    std::vector<Row> rows = {
        {"current unreadable", a, b, a, "Broken stream", true, "Broken stream", ConformMap::Ok},
        {"current missing", (dir / "gone.mov").string(), b, "", "", true, "The file can't be found", ConformMap::Ok},
        {"new unreadable", a, b, b, "Bad header", false, "Bad header", ConformMap::Ok},
        {"new unreadable, no text", a, b, b, "", false, "The picture can't be read", ConformMap::Ok},
        {"not a new version", a, other, "", "", false, "", ConformMap::NotANewVersion},
        {"frame rate", a, pal, "", "", false, "", ConformMap::FrameRateMismatch},
        {"too short", tiny, tinyNew, "", "", false, "", ConformMap::TooShort},
    };
    // A real movie with sound alone: said so before the current one is read.
    const std::string sound = MovieFixture::Path(MovieFixture::Kind::AudioOnly);
    // The row is left out when the fixture gives no path. Its current movie is missing on purpose:
    // had that one been looked at first, the message would be "The file can't be found".
    if (!sound.empty())
        rows.push_back({"new has sound alone", (dir / "gone.mov").string(), sound, "", "", false,
                        "this file has no picture", ConformMap::Ok});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        {
            // Set again for each row, so the empty strings of a later row switch off the failure
            // of an earlier one.
            std::lock_guard<std::mutex> lock(s_movies.mutex);
            s_movies.failPath = row.failPath;
            s_movies.failText = row.failText;
        }
        // Nothing cached: the failing reads run every time.
        fs::remove_all(PictureFingerprint::Dir());
        Begin(row.oldPath, row.newPath, {edl});
        const ConformJob& job = Finish();
        EXPECT_EQ(job.state.load(), ConformJob::Finished);
        EXPECT_EQ(job.currentUnreadable, row.current);
        if (row.status == ConformMap::Ok) {
            EXPECT_EQ(job.message, row.message);
            EXPECT_TRUE(job.map.regions.empty());
            // The phase stays where the job stopped. The row with sound alone also ends at
            // ReadingNew, though its current movie was never read.
            EXPECT_EQ(job.phase.load(), row.current ? ConformJob::ReadingCurrent : ConformJob::ReadingNew);
        } else {
            EXPECT_EQ(job.map.status, row.status);
            EXPECT_FALSE(job.map.message.empty());
            EXPECT_TRUE(job.message.empty());
        }
        // The EDL step is skipped on every failure.
        EXPECT_TRUE(job.newEdl.empty());
        EXPECT_TRUE(job.edlNote.empty());
    }
}

TEST_F(ConformJobTest, AnExceptionEndsTheJobWithALine)
{
    const std::string a = Movie("a.mov", kOld), b = Movie("b.mov", kNew);
    {
        std::lock_guard<std::mutex> lock(s_movies.mutex);
        // Only the new movie throws, so the current one is read through first and the phase
        // checked below is ReadingNew.
        s_movies.throwPath = b;
    }
    // The worker prints from its own thread, so the capture starts before the job does and is read
    // only after Finish has joined it.
    testing::internal::CaptureStdout();
    Begin(a, b);
    Finish();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Thread] picture conform failed: the reader broke\n"), std::string::npos) << out;
    EXPECT_EQ(g_conformJob.state.load(), ConformJob::Finished);
    EXPECT_EQ(g_conformJob.phase.load(), ConformJob::ReadingNew);

    // One that is no std::exception, through the job's seam.
    ConformSeams::g_jobBody = [](ConformJob&) { throw 7; };
    testing::internal::CaptureStdout();
    Begin(a, b);
    Finish();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[Thread] picture conform failed (unknown exception)\n"),
              std::string::npos);
    EXPECT_EQ(g_conformJob.state.load(), ConformJob::Finished);
}

// Stop, in each phase of a ten-minute pair: the job ends Finished with the
// flag set, no failure and no confirmed map.
TEST_F(ConformJobTest, StopInEachPhaseEndsTheJob)
{
    // Three shots of 4800 frames make 14400, which is ten minutes at 24 frames a second.
    const CutFixture::Cut tenMinutes{{Seg(1, 0, 4800), Seg(2, 0, 4800), Seg(3, 0, 4800)}};
    const CutFixture::Cut tenMinutesNew{{Seg(1, 0, 4800), Seg(3, 0, 4800), Seg(2, 0, 4800)}};
    const std::string a = Movie("long.mov", tenMinutes), b = Movie("long_v2.mov", tenMinutesNew);
    const std::string edl = Text("long_v2.edl", CutFixture::EdlText(tenMinutesNew));
    // The numbers are the job's phases: ReadingCurrent, ReadingNew and Matching. The order of the
    // rounds matters, since the first one ends by caching the current movie and the next two start
    // from that.
    for (int32_t phase : {0, 1, 2}) {
        SCOPED_TRACE(phase);
        // Frame 2000 of 14400 is well inside the reading, so the stop meets a fingerprint that is
        // part done.
        if (phase < 2)
            Gate(phase == 0 ? a : b, 2000);
        else
            Gate("", -1);
        Begin(a, b, {edl});
        if (phase < 2) {
            WaitFor(s_movies.atGate);
            // Set while the reader is still held. With release first, the reading could go on to
            // its end before the stop was noticed.
            g_conformJob.cancel = true; // the activity's Stop
            s_movies.release = true;
        } else {
            while (g_conformJob.phase.load() != ConformJob::Matching)
                std::this_thread::yield();
            g_conformJob.cancel = true;
        }
        const ConformJob& job = Finish();
        EXPECT_TRUE(job.cancel.load());
        EXPECT_EQ(job.phase.load(), phase);
        EXPECT_TRUE(job.message.empty());
        EXPECT_FALSE(job.currentUnreadable);
        EXPECT_TRUE(job.newEdl.empty());
        // Only a stop during matching comes from the matcher and carries its Cancelled status. A
        // job stopped while reading never started a map, so there it is the regions that must be
        // empty.
        if (phase == 2)
            EXPECT_EQ(job.map.status, ConformMap::Cancelled);
        else
            EXPECT_TRUE(job.map.regions.empty());
        // A stopped reading leaves nothing in the cache to be trusted later.
        PictureFingerprint::FileKey key;
        // Looks at the movie that was being read when the stop came. In the last round that is the
        // new movie, read to its end before matching began, so its cache file is there although
        // the job was stopped.
        ASSERT_TRUE(PictureFingerprint::KeyOf(phase == 0 ? a : b, key));
        EXPECT_EQ(fs::exists(PictureFingerprint::CacheFile(key)), phase == 2);
        if (phase == 0) {
            // Leave the current movie cached for the later phases.
            Gate("", -1);
            ConformPrepareCurrent(a);
            // Joined directly, not through ConformStopPrepare, which would cancel the reading that
            // is meant to finish.
            g_conformPrepare.thread.Join();
        }
    }
}

// The quit steps join both workers whatever they are doing.
TEST_F(ConformJobTest, QuitStepsLeaveNothingJoinable)
{
    const std::string a = Movie("a.mov", kOld), b = Movie("b.mov", kNew), c = Movie("c.mov", kNew);
    for (int32_t phase : {0, 1, 2}) {
        SCOPED_TRACE(phase);
        // With either movie cached, the job could skip its reading, never reach the gate, and
        // leave the wait below hanging.
        fs::remove_all(PictureFingerprint::Dir());
        Gate(phase == 0 ? a : b, phase == 2 ? -1 : 50);
        Begin(a, b);
        // The gate proves that the job is in the middle of a reading. The last round has no gate,
        // so its loop also ends once the job is no longer Running.
        if (phase < 2)
            WaitFor(s_movies.atGate);
        else
            while (g_conformJob.phase.load() != ConformJob::Matching && g_conformJob.state.load() == ConformJob::Running)
                std::this_thread::yield();
        // The prepare worker held on another movie.
        std::string gate = c;
        {
            // In the first two rounds the gate still belongs to the job's movie, so only the last
            // one moves it. The fields are set directly because Gate would also reset the two
            // flags.
            std::lock_guard<std::mutex> lock(s_movies.mutex);
            if (phase == 2)
                s_movies.gatePath = c, s_movies.gateFrame = 50;
        }
        ConformPrepareCurrent(c);
        s_movies.release = true; // the gates let the cancels through
        ConformStopJob();
        ConformStopPrepare();
        // Counted by name, so other workers of the process don't disturb the result.
        const std::vector<std::string> joinable = JoinableWorkers();
        EXPECT_EQ(std::count(joinable.begin(), joinable.end(), "picture conform"), 0);
        EXPECT_EQ(std::count(joinable.begin(), joinable.end(), "picture fingerprint"), 0);
        EXPECT_EQ(g_conformJob.state.load(), ConformJob::Finished);
        EXPECT_EQ(g_conformPrepare.state.load(), ConformPrepare::Idle);
        // A flag left set would look like a cancel to the next prepare, so the stop has to clear
        // it as well as join.
        EXPECT_FALSE(g_conformPrepare.cancel.load());
        // The stop leaves the job Finished; the next round starts from Idle.
        g_conformJob.state = ConformJob::Idle;
    }
}

TEST_F(ConformJobTest, PrepareWorkerFillsTheCacheSoAConformReadsOnlyTheNewCut)
{
    const std::string a = Movie("a.mov", kOld), b = Movie("b.mov", kNew);
    ConformPrepareCurrent(a);
    EXPECT_EQ(g_conformPrepare.path, a);
    // Done, then set idle by the frame's upkeep.
    while (g_conformPrepare.state.load() != ConformPrepare::Done)
        std::this_thread::yield();
    // A worker can't join itself, so it only marks itself Done. The upkeep, called from the owning
    // thread, does the join and returns the state to Idle.
    ConformPrepareUpkeep();
    EXPECT_EQ(g_conformPrepare.state.load(), ConformPrepare::Idle);
    EXPECT_FALSE(g_conformPrepare.thread.Joinable());
    PictureFingerprint::FileKey key;
    ASSERT_TRUE(PictureFingerprint::KeyOf(a, key));
    EXPECT_TRUE(fs::exists(PictureFingerprint::CacheFile(key)));
    EXPECT_EQ(Reads(a), 1);

    // Held at the new movie's first frame: phase 0 was passed at full progress
    // without a frame of the current movie.
    Gate(b, 0);
    std::vector<float> seen;
    Begin(a, b);
    WaitFor(s_movies.atGate);
    EXPECT_EQ(g_conformJob.phase.load(), ConformJob::ReadingNew);
    s_movies.release = true;
    Finish();
    // Still the one reading made by the prepare worker: the job took the current movie's
    // fingerprint from the cache. The new movie had none and was read once.
    EXPECT_EQ(Reads(a), 1);
    EXPECT_EQ(Reads(b), 1);
    EXPECT_EQ(g_conformJob.map.status, ConformMap::Ok);

    // Asked again for the same picture while it runs: left alone.
    ConformSeams::g_prepareBody = [](const std::string&, const std::atomic<bool>& cancel) {
        s_movies.atGate = true;
        WaitFor(cancel);
    };
    // Still true from the reading of the new movie; left so, the wait below would pass before the
    // worker had started.
    s_movies.atGate = false;
    ConformPrepareCurrent(a);
    WaitFor(s_movies.atGate);
    ConformPrepareCurrent(a);
    EXPECT_EQ(g_conformPrepare.state.load(), ConformPrepare::Running);
    EXPECT_FALSE(g_conformPrepare.cancel.load());
    ConformStopPrepare();
}

TEST_F(ConformJobTest, ARestartOrAConformStartCancelsThePrepareWorker)
{
    const std::string a = Movie("a.mov", kOld), b = Movie("b.mov", kNew);
    // True only when the file can be keyed and a cache file exists under that key, so a missing
    // movie counts as not cached.
    const auto cached = [](const std::string& path) {
        PictureFingerprint::FileKey key;
        return PictureFingerprint::KeyOf(path, key) && fs::exists(PictureFingerprint::CacheFile(key));
    };
    // Restarted on another path: the first stops unfinished.
    Gate(a, 20);
    ConformPrepareCurrent(a);
    WaitFor(s_movies.atGate);
    s_movies.release = true; // it goes on only once cancelled below
    ConformPrepareCurrent(b);
    EXPECT_EQ(g_conformPrepare.path, b);
    // Waits for the second worker without cancelling it, so its fingerprint gets written. No
    // upkeep runs in between, which is why the state is still Done below.
    g_conformPrepare.thread.Join();
    EXPECT_FALSE(cached(a));
    EXPECT_TRUE(cached(b));
    EXPECT_EQ(g_conformPrepare.state.load(), ConformPrepare::Done);

    // A conform start cancels, joins and resets it.
    fs::remove_all(PictureFingerprint::Dir());
    Gate(a, 20);
    ConformPrepareCurrent(a);
    WaitFor(s_movies.atGate);
    Gate(b, 0); // and holds the job at the new movie
    s_movies.release = true;
    ConformSeams::g_jobBody = nullptr;
    Begin(a, b);
    // Checked as soon as Begin returns, so the worker must be joined and reset on the calling
    // thread, not at some later point by the job.
    EXPECT_EQ(g_conformPrepare.state.load(), ConformPrepare::Idle);
    EXPECT_FALSE(g_conformPrepare.cancel.load());
    EXPECT_FALSE(g_conformPrepare.thread.Joinable());
    EXPECT_FALSE(cached(b));
    Finish();
}

TEST_F(ConformJobTest, ThePrepareWorkerRunsAtUtilityPriority)
{
    // The test may itself run under nice: utility is never above where it started.
    const int32_t start = ThreadPriority::CurrentNice();
    // Zero stands for "not reported yet", as no thread has that id. Being static, it can be used
    // in the seam's lambda without a capture.
    static std::atomic<int32_t> s_tid{0};
    // Held until cancelled, because the thread has to be alive while its priority is looked up
    // from outside.
    ConformSeams::g_prepareBody = [](const std::string&, const std::atomic<bool>& cancel) {
        s_tid = ThreadPriority::CurrentThreadId();
        WaitFor(cancel);
    };
    ConformPrepareCurrent(Movie("a.mov", kOld));
    while (s_tid.load() == 0)
        std::this_thread::yield();
    // getpriority can return -1 as a real nice value, so errno is the only sign of failure and has
    // to be cleared before the call.
    errno = 0;
    // On Linux the nice value belongs to each thread, and a thread id is accepted here in place of
    // a process id.
    const int nice = getpriority(PRIO_PROCESS, (id_t)s_tid.load());
    EXPECT_EQ(errno, 0);
    // A higher nice value means a lower priority. A test already started nicer than utility keeps
    // its own value, hence the larger of the two.
    EXPECT_EQ(nice, std::max<int>(start, ThreadPriority::kUtilityNice));
    // The window's own thread is untouched.
    EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)ThreadPriority::CurrentThreadId()), start);
    ConformStopPrepare();
}

// ---- The EDL step ----

namespace {

// Two EDL texts told apart by their lengths: 200 and 300 record frames.
std::string EdlOf(int32_t frames, const std::string& title)
{
    CutFixture::EdlOptions o;
    o.title = title;
    return CutFixture::EdlText(CutFixture::Cut{{Seg(1, 0, frames)}}, o);
}

const char* const kChanges = "* change list follows\n1. -00:00:04:04 DELETE 01:02:03:04\n";
// Lines that read as a change list, and a text that is an EDL instead.
std::string Changes(const char* line) { return std::string("* change list follows\n") + line; }

} // namespace

TEST_F(ConformJobTest, TheEdlStepChoosesTheOldAndTheNewEdl)
{
    const std::string e200 = EdlOf(200, "SHORT"), e300 = EdlOf(300, "LONG"), kept = EdlOf(250, "KEPT");
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> dropped; // name, text
        std::vector<std::pair<std::string, std::string>> beside;  // files beside the movies
        // The kept EDL is only ever a candidate for the old side: a dropped one that takes that
        // side beats it, and it beats the current movie's sibling. A kept change list likewise
        // gives way to a dropped one and beats the sibling .txt.
        std::string kept, changeList;
        // The movies' lengths in frames, which matter when two dropped EDLs have names that settle
        // nothing. Rows decided some other way pass 0.
        int32_t oldFrames, newFrames;
        std::string wantOld, wantNew, wantChanges;
    };
    // For movies of 300 and 200 frames, the 300-frame EDL fits the old one exactly, in whichever
    // order the two were dropped. At 250 and 250 each text is 50 frames off either movie, so
    // length can't decide and the first dropped stays the new one.
    const std::vector<Row> rows = {
        {"named, new first", {{"cut_v2.edl", e200}, {"cut.edl", e300}}, {}, kept, "", 300, 200, e300, e200, ""},
        {"named, old first", {{"cut.edl", e300}, {"cut_v2.edl", e200}}, {}, kept, "", 300, 200, e300, e200, ""},
        {"named against their lengths", {{"cut.edl", e200}, {"cut_v2.edl", e300}}, {}, "", "", 200, 300, e200, e300, ""},
        {"unnamed, by length", {{"x.edl", e300}, {"y.edl", e200}}, {}, "", "", 300, 200, e300, e200, ""},
        {"unnamed, by length, swapped", {{"x.edl", e200}, {"y.edl", e300}}, {}, "", "", 300, 200, e300, e200, ""},
        {"unnamed, a tie keeps the first new", {{"x.edl", e200}, {"y.edl", e300}}, {}, "", "", 250, 250, e300, e200, ""},
        {"one named after the current movie", {{"cut.edl", e200}}, {}, kept, "", 0, 0, e200, "", ""},
        {"one with another name", {{"x.edl", e200}}, {}, kept, "", 0, 0, kept, e200, ""},
        {"one named after the new movie", {{"cut_v2.edl", e200}}, {}, kept, "", 0, 0, kept, e200, ""},
        {"sibling .edl of both movies", {}, {{"cut_v2.edl", e200}, {"cut.edl", e300}}, "", "", 0, 0, e300, e200, ""},
        {"sibling .EDL", {}, {{"cut_v2.EDL", e200}}, kept, "", 0, 0, kept, e200, ""},
        {"sibling .Edl", {}, {{"cut_v2.Edl", e200}}, kept, "", 0, 0, kept, e200, ""},
        {"a dropped EDL beats the sibling", {{"x.edl", e300}}, {{"cut_v2.edl", e200}}, kept, "", 0, 0, kept, e300, ""},
        {"the kept EDL beats the current's sibling", {}, {{"cut.edl", e300}}, kept, "", 0, 0, kept, "", ""},
        {"empty files are skipped", {{"x.edl", ""}, {"y.edl", e200}}, {}, kept, "", 0, 0, kept, e200, ""},
        {"sibling .txt change list", {}, {{"cut_v2.txt", kChanges}}, "", "", 0, 0, "", "", kChanges},
        {"sibling .txt that is not one, then .TXT", {}, {{"cut_v2.txt", e300}, {"cut_v2.TXT", kChanges}}, "", "",
         0, 0, "", "", kChanges},
        {"sibling .txt that is not one", {}, {{"cut_v2.txt", e300}}, "", "", 0, 0, "", "", ""},
        {"two dropped change lists: the last", {{"c1.txt", Changes("1. -00:00:01:00 DELETE 01:00:00:00\n")}, {"c2.txt", kChanges}},
         {{"cut_v2.txt", Changes("2. -00:00:01:00 DELETE 01:00:00:00\n")}}, "", "kept list", 0, 0, "", "", kChanges},
        {"the kept change list", {}, {{"cut_v2.txt", Changes("2. -00:00:01:00 DELETE 01:00:00:00\n")}}, "", "kept list", 0, 0,
         "", "", "kept list"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Emptied for each row, or a sibling file from an earlier row would be found again.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // A local job that is never started: the choice runs on the test's own thread. No movie
        // files exist either, so only the two paths count.
        ConformJob job;
        job.oldPath = (dir / "cut.mov").string();
        job.newPath = (dir / "cut_v2.mov").string();
        // Dropped files keep their names, in a folder of their own.
        fs::create_directories(dir / "dropped");
        // The order is kept, because it settles a tie between two EDLs and which of two change
        // lists is the last. In the movies' own folder these files would pass for siblings too.
        for (const auto& [name, text] : row.dropped)
            job.edlPaths.push_back(Text("dropped/" + name, text));
        for (const auto& [name, text] : row.beside)
            Text(name, text);
        job.keptEdl = row.kept;
        job.changeList = row.changeList;
        const ConformEdlChoice c = ConformChooseEdls(job, 24, row.oldFrames, row.newFrames);
        EXPECT_EQ(c.oldEdl, row.wantOld);
        EXPECT_EQ(c.newEdl, row.wantNew);
        EXPECT_EQ(c.changeList, row.wantChanges);
    }
}

TEST_F(ConformJobTest, TheEdlStepNotesWhatItCameTo)
{
    const CutFixture::Cut oldCut{{Seg(1, 0, 300), Seg(2, 0, 100)}};
    const CutFixture::Cut newCut{{Seg(1, 0, 300), Seg(2, 0, 100), Seg(4, 0, 50)}};
    const ConformMap matched = CutFixture::ExpectedMap(oldCut, newCut);
    const std::string newEdl = CutFixture::EdlText(newCut);
    fs::create_directories(dir / "dropped");
    const std::string dropped = Text("dropped/x.edl", newEdl);
    // The call takes the map by reference, so it works on a copy. Its note is what the change list
    // rows expect, which spares writing the wording out here.
    ConformMap listed = matched;
    std::string listNote;
    ASSERT_TRUE(EdlConform::ConfirmChangeList(kChanges, listed, listNote));

    struct Row {
        const char* what;
        std::string kept, changeList;
        std::string wantNote; // a prefix
    };
    const std::vector<Row> rows = {
        {"only a new EDL", "", "", "its EDL is kept for the next update"},
        {"a kept change list", "", kChanges, listNote},
        {"an EDL that does not parse", "TITLE: nothing\n", "", "an EDL can't be read ("},
        {"one that does not parse, with a change list", "TITLE: nothing\n", kChanges, listNote},
        {"both EDLs", CutFixture::EdlText(oldCut), "", "confirmed by the EDLs (100% agree; "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ConformJob job;
        job.oldPath = (dir / "cut.mov").string();
        job.newPath = (dir / "cut_v2.mov").string();
        // The name matches neither movie, so this single EDL is taken as the new one in every row
        // and the old side is left to the kept text.
        job.edlPaths = {dropped};
        job.keptEdl = row.kept;
        job.changeList = row.changeList;
        job.map = matched;
        ConformWithEdls(job);
        // The new EDL is handed on whatever the note says, even when the kept one could not be
        // parsed.
        EXPECT_EQ(job.newEdl, newEdl);
        EXPECT_EQ(job.edlNote.rfind(row.wantNote, 0), 0u) << job.edlNote;
        // Only the prefix for an EDL that can't be read ends in an open bracket; there the reason
        // follows and the bracket has to be closed. back() needs a prefix that is not empty.
        if (row.wantNote.back() == '(') {
            EXPECT_EQ(job.edlNote.back(), ')');
        }
        std::string why;
        // In no row may the EDL step move the picture match, whether it confirms it, fails to
        // parse or has nothing to compare.
        EXPECT_TRUE(CutFixture::SameLayout(job.map, matched, &why)) << why;
    }
}
