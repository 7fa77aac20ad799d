/*
 * Checks how an event of shape Clip turns into the block that plays its file. Small WAV files are
 * written to a scratch folder, an event is pinned to one of them, UpdateClipResult derives the
 * block from the file's header and the event's settings, and the block is looked up and compared.
 * Other tests cover the header cache behind this, also from several threads, and the command that
 * places a file at the playhead through a replaced file dialog. The session is global, so
 * ClipEvent resets it for each case.
 */
#include "audio/cache/ClipWaveform.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <sys/stat.h>
#include <fcntl.h>

namespace {

// At the default 1000 Hz one frame is one millisecond, which keeps the files small and the
// expected frame counts easy to read: 0.3 s is 300 frames.
std::string MakeWav(const std::string& dir, const char* name, double seconds, int channels = 1, int rate = 1000)
{
    WavFixture::Spec spec;
    spec.channels = channels;
    spec.rate = rate;
    spec.frames = (int64_t)(seconds * rate);
    spec.gen = WavFixture::Sine(50.0, rate);
    return WavFixture::WriteChecked(dir + "/" + name, spec);
}

// Resets the whole session first, so the new event is the only one and block pointers from an
// earlier case must not be used again. The event's own 4 s length differs from the file lengths
// used here, which shows whether a result came from the file or from the event.
int ClipEvent(const std::string& path, float time)
{
    ResetSessionForTest();
    const int ei = eng.AddEvent(time, ShapeType::Clip, 0.5f);
    SyncEvent& ev = eng.events[ei];
    CopyText(ev.pinnedFile, path.c_str());
    ev.pinnedFileId = GetFileResolver().Acquire(path).id;
    ev.syncOffset = 0.0f;
    ev.duration = 4.0f;
    ev.intensity.fill(1.0f);
    return ei;
}

// Returns the first block of the event, or null if it has none. The pointer goes into eng.results,
// so fetch it again after an update that may replace the block.
const ResultBlock* BlockOf(int ei)
{
    for (const ResultBlock& r : eng.results)
        if (r.eventIdx == ei)
            return &r;
    return nullptr;
}

TEST(ClipEvents, RateReverseAndTimelineEnd)
{
    const std::string dir = TestEnv::MakeScratchDir("clip");
    const std::string path = MakeWav(dir, "ten.wav", 10.0, 2);
    int ei = ClipEvent(path, 1.0f);
    // At double speed 10 s of source play in 5 s, while sourceDuration still counts the 10 s taken
    // from the file. Twice the rate is one octave, so the pitch shift is 12 semitones.
    eng.events[ei].clipPitchRate = 2.0f;
    ASSERT_TRUE(eng.UpdateClipResult(ei));
    const ResultBlock* b = BlockOf(ei);
    ASSERT_NE(b, nullptr);
    EXPECT_FLOAT_EQ(b->duration, 5.0f);
    EXPECT_FLOAT_EQ(b->sourceDuration, 10.0f);
    EXPECT_FLOAT_EQ(b->pitchShift, 12.0f);
    // The file has two channels and gives 1 here; the mono file in the Fades test gives 0.
    EXPECT_EQ(b->fmt, 1);
    EXPECT_EQ(b->procMode, ProcMode::TransientAligned);
    EXPECT_EQ(b->name, "ten.wav");
    EXPECT_FALSE(b->sourceMissing);
    EXPECT_TRUE(eng.built);

    eng.events[ei].clipPitchRate = 8.0f; // taken as 4
    ASSERT_TRUE(eng.UpdateClipResult(ei));
    // With the rate limited to 4, 10 s / 4 = 2.5 s, and two octaves make 24 semitones. The
    // unlimited 8 would give 1.25 s and 36.
    EXPECT_FLOAT_EQ(BlockOf(ei)->duration, 2.5f);
    EXPECT_FLOAT_EQ(BlockOf(ei)->pitchShift, 24.0f);

    // 10 s from 25 s on a 30 s timeline: cut to 5 s; reversed, the source
    // offset moves on by the cut source time.
    ei = ClipEvent(path, 25.0f);
    eng.events[ei].clipReverse = true;
    ASSERT_TRUE(eng.UpdateClipResult(ei));
    b = BlockOf(ei);
    EXPECT_FLOAT_EQ(b->duration, 5.0f);
    EXPECT_FLOAT_EQ(b->sourceDuration, 5.0f);
    // Reversed playback begins at the end of the file, so the 5 s that fit are its last five, from
    // 5 s to 10 s. An offset of 0 would play the wrong half.
    EXPECT_FLOAT_EQ(b->sourceOffset, 5.0f);
    EXPECT_TRUE(b->reversed);
}

TEST(ClipEvents, Fades)
{
    const std::string dir = TestEnv::MakeScratchDir("clip");
    const std::string path = MakeWav(dir, "short.wav", 0.3);
    // For this 0.3 s clip a negative fade means not set and gives 0.006 s. A fade of 1 s is cut to
    // 0.135 s, which is 0.45 of the length, so two such fades still fit without overlapping. 0.05
    // s is within the limit and stays.
    struct Case { float fadeIn; float want; } cases[] = {{-1.0f, 0.006f}, {1.0f, 0.135f}, {0.05f, 0.05f}};
    for (const Case& c : cases) {
        const int ei = ClipEvent(path, 0.0f);
        eng.events[ei].clipFadeIn = c.fadeIn;
        ASSERT_TRUE(eng.UpdateClipResult(ei));
        EXPECT_NEAR(BlockOf(ei)->fadeIn, c.want, 1e-6) << c.fadeIn;
        EXPECT_NEAR(BlockOf(ei)->fadeOut, 0.015f, 1e-6);
        EXPECT_EQ(BlockOf(ei)->fmt, 0);
    }
}

TEST(ClipEvents, MissingAndRestoredFile)
{
    const std::string dir = TestEnv::MakeScratchDir("clip");
    const std::string path = MakeWav(dir, "gone.wav", 2.0);
    const std::string kept = dir + "/kept.bin";
    ASSERT_EQ(rename(path.c_str(), kept.c_str()), 0);
    const int ei = ClipEvent(path, 1.0f);
    // With the id cleared, the path alone names the file, and nothing is at that path now.
    eng.events[ei].pinnedFileId.clear();
    // A missing file still produces a block, so the update reports a change. With no header to
    // read, the lengths come from the event's own 4 s.
    ASSERT_TRUE(eng.UpdateClipResult(ei));
    const ResultBlock* b = BlockOf(ei);
    EXPECT_EQ(b->name, "[Missing] gone.wav");
    EXPECT_TRUE(b->sourceMissing);
    EXPECT_FLOAT_EQ(b->duration, 4.0f);
    EXPECT_FLOAT_EQ(b->sourceDuration, 4.0f);

    ASSERT_EQ(rename(kept.c_str(), path.c_str()), 0);
    // Nothing in the event was edited. The file being back at its path is enough to count as a
    // change, and the length is now the file's 2 s.
    ASSERT_TRUE(eng.UpdateClipResult(ei));
    b = BlockOf(ei);
    EXPECT_EQ(b->name, "gone.wav");
    EXPECT_FALSE(b->sourceMissing);
    EXPECT_FLOAT_EQ(b->duration, 2.0f);
}

TEST(ClipEvents, NoChangeKeepsIdentity)
{
    const std::string dir = TestEnv::MakeScratchDir("clip");
    const std::string path = MakeWav(dir, "same.wav", 3.0);
    const int ei = ClipEvent(path, 2.0f);
    ASSERT_TRUE(eng.UpdateClipResult(ei));
    ResultBlock& b = eng.results[0];
    const int uid = b.uid;
    // These three belong to the block and not to the event, so an update cannot derive them again
    // and has to carry them over.
    b.muted = true;
    b.layerGain = 0.5f;
    b.userVolume = 0.25f;
    const int gen = eng.resultsGen;
    // Lowered so the next call shows that an update without any change still marks the session as
    // built, though it returns false and leaves resultsGen alone.
    eng.built = false;
    EXPECT_FALSE(eng.UpdateClipResult(ei));
    EXPECT_TRUE(eng.built);
    EXPECT_EQ(eng.resultsGen, gen);

    eng.events[ei].clipFadeOut = 0.2f;
    // A real change is written under the same uid and raises resultsGen by exactly one. Mute and
    // both volumes survive, so editing a fade does not undo the user's mix.
    EXPECT_TRUE(eng.UpdateClipResult(ei));
    ASSERT_EQ(eng.results.size(), 1u);
    EXPECT_EQ(eng.results[0].uid, uid);
    EXPECT_TRUE(eng.results[0].muted);
    EXPECT_FLOAT_EQ(eng.results[0].layerGain, 0.5f);
    EXPECT_FLOAT_EQ(eng.results[0].userVolume, 0.25f);
    EXPECT_FLOAT_EQ(eng.results[0].fadeOut, 0.2f);
    EXPECT_EQ(eng.resultsGen, gen + 1);

    // Not a clip, empty path, bad index.
    EXPECT_FALSE(eng.UpdateClipResult(7));
    // The event still has its file, so its shape alone must make the update refuse.
    eng.events[ei].shape = ShapeType::Spot;
    EXPECT_FALSE(eng.UpdateClipResult(ei));
}

TEST(ClipEvents, IntensityEnvelope)
{
    const std::string dir = TestEnv::MakeScratchDir("clip");
    const std::string path = MakeWav(dir, "env.wav", 2.0);
    const int ei = ClipEvent(path, 0.0f);
    SyncEvent& ev = eng.events[ei];
    for (int k = 0; k < kCurvePoints; k++)
        ev.intensity[k] = k / 255.0f;
    // The scale is applied on top of the curve, so a curve value of 0.5 comes out as a gain of 1.
    ev.intensityScale = 2.0f;
    ASSERT_TRUE(eng.UpdateClipResult(ei));
    const ResultBlock* b = BlockOf(ei);
    // The block covers the first half of the 4 s event.
    EXPECT_TRUE(b->hasIntGain);
    EXPECT_NEAR(b->intGain[0], 0.0f, 1e-6);
    EXPECT_NEAR(b->intGain[255], 1.0f, 1e-6); // 0.5 * 2
    // Point 100 of the block lies at 100/255 of 2 s, about 0.78 s. That is 0.196 of the 4 s event,
    // and doubled by the scale it gives about 0.392.
    EXPECT_NEAR(b->intGain[100], 2.0f * (100.0f / 255.0f) * 0.5f, 1e-3);
}

TEST(ClipEvents, HeaderCacheFollowsModificationTime)
{
    const std::string dir = TestEnv::MakeScratchDir("clip");
    const std::string path = MakeWav(dir, "hdr.wav", 1.0);
    Engine::ClipHeader h;
    ASSERT_TRUE(Engine::ReadClipHeaderCached(path, h));
    EXPECT_EQ(h.frames, 1000);
    EXPECT_EQ(h.sampleRate, 1000);

    // Same size and time: the cached header answers even for other bytes.
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    std::string bytes = TestEnv::ReadBytes(path);
    // The same number of frames at another rate makes a file of equal size, so the sample rate is
    // the one value that tells which bytes the answer came from.
    std::string other = WavFixture::Build([] {
        WavFixture::Spec s;
        s.rate = 2000;
        s.frames = 1000;
        return s;
    }());
    ASSERT_EQ(other.size(), bytes.size());
    ASSERT_TRUE(TestEnv::WriteBytes(path, other));
    // Put back the original times to the nanosecond (utimes would cut them to
    // microseconds and the cache would rightly miss).
    struct timespec ts[2] = {st.st_atim, st.st_mtim};
    // utimensat takes the access time first and the modification time second, the order in which
    // ts is filled.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    ASSERT_TRUE(Engine::ReadClipHeaderCached(path, h));
    EXPECT_EQ(h.sampleRate, 1000);

    // A new modification time: read again.
    ts[1].tv_sec += 5;
    // The size is still the same, so the later modification time alone has to make the cached
    // header stale.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    ASSERT_TRUE(Engine::ReadClipHeaderCached(path, h));
    EXPECT_EQ(h.sampleRate, 2000);

    EXPECT_FALSE(Engine::ReadClipHeaderCached(dir + "/none.wav", h));
    // A directory does exist and has a size and a time, but it holds no header, so the call must
    // fail here too.
    EXPECT_FALSE(Engine::ReadClipHeaderCached(dir, h));
}

TEST(ClipEvents, SourceOffsetStaysInsideTheFile)
{
    const std::string dir = TestEnv::MakeScratchDir("clip");
    const std::string path = MakeWav(dir, "off.wav", 4.0);
    struct Case { float offset, wantOffset, wantSource; };
    // Each offset is brought into the range from 0 to the file's 4 s, and the source length is
    // what remains: 1.5 leaves 2.5. NaN counts as 0, and infinity ends at 4 with nothing left.
    const Case cases[] = {
        {-2.0f, 0.0f, 4.0f},      // before the file: from its start
        {NAN, 0.0f, 4.0f},
        {1.5f, 1.5f, 2.5f},
        {INFINITY, 4.0f, 0.0f},   // past its end: nothing left
    };
    for (const Case& c : cases) {
        const int ei = ClipEvent(path, 1.0f);
        eng.events[ei].clipSourceOffset = c.offset;
        eng.UpdateClipResult(ei);
        const ResultBlock* b = BlockOf(ei);
        // Even the case with no source left must keep a block, so an event moved past its file's
        // end still has a place on the timeline.
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->sourceOffset, c.wantOffset) << c.offset;
        EXPECT_EQ(b->sourceDuration, c.wantSource) << c.offset;
        EXPECT_FLOAT_EQ(b->startTime, 1.0f);
        // The timeline grows by what the file really holds after the offset.
        eng.totalDuration = 0.0f;
        // Starting from an empty timeline, the length can come only from the clip: its start at 1
        // s, the remaining source, and 1 s of space behind it. With an offset of 1.5 that is 1 +
        // 2.5 + 1 = 4.5 s.
        eng.GrowTimelineForClip(ei);
        EXPECT_FLOAT_EQ(eng.totalDuration, 1.0f + c.wantSource + 1.0f) << c.offset;
    }
}

TEST(ClipEvents, PlacingAFileThatIsNotAudioIsRefused)
{
    const std::string dir = TestEnv::MakeScratchDir("clip");
    const std::string notes = dir + "/notes.txt";
    ASSERT_TRUE(TestEnv::WriteBytes(notes, "not a sound\n"));
    eng.events.clear();
    eng.results.clear();
    // Undo history and modified flag start out clear, so a refusal that first records an undo step
    // or marks the project would be noticed.
    ClearUndoHistory();
    ui.projectModified = false;
    // Stands in for the file dialog, so no window opens and the command gets this path as the
    // user's choice.
    ui.openFileDialog = [notes](const char*, const char*) { return notes; };
    PlaceClipAtPlayhead();
    ui.openFileDialog = nullptr;
    EXPECT_TRUE(eng.events.empty());
    EXPECT_TRUE(g_undoStack.empty());
    EXPECT_FALSE(ui.projectModified);
    EXPECT_EQ(ui.statusText, "Can't place notes.txt - not a readable audio file");
}

TEST(ClipEvents, PlaceAtPlayheadGrowsTimeline)
{
    const std::string dir = TestEnv::MakeScratchDir("clip");
    const std::string path = MakeWav(dir, "long.wav", 8.0, 2);
    ResetSessionForTest();
    // The clip would run from 26 s to 34 s, past the 30 s end of the timeline. The timeline has to
    // grow before the block is derived, or the block would be cut to 4 s.
    ui.playhead = 26.0f;
    ui.openFileDialog = [path](const char* title, const char* types) {
        EXPECT_STREQ(title, "Place Audio File");
        EXPECT_STREQ(types, "wav");
        return path;
    };
    PlaceClipAtPlayhead();
    ui.openFileDialog = nullptr;
    ASSERT_EQ(eng.events.size(), 1u);
    const SyncEvent& ev = eng.events[0];
    EXPECT_EQ(ev.shape, ShapeType::Clip);
    EXPECT_STREQ(ev.pinnedFile, path.c_str());
    EXPECT_EQ(ev.pinnedFileId.size(), 16u);
    EXPECT_TRUE(ev.pinned && ev.locked);
    // 26 + 8 = 34 s for the end of the clip, plus 1 s of space behind it.
    EXPECT_FLOAT_EQ(eng.totalDuration, 35.0f);
    ASSERT_NE(BlockOf(0), nullptr);
    EXPECT_FLOAT_EQ(BlockOf(0)->duration, 8.0f);
    // Placing also sets the event's own length to that of the clip, so the two agree from the
    // start.
    EXPECT_FLOAT_EQ(ev.duration, 8.0f);
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{0}));
    EXPECT_EQ(ui.selectionAnchor, 0);
    EXPECT_TRUE(ui.needsAudioUpdate);
    EXPECT_TRUE(ui.projectModified);
    // The clip's overview is read on the waveform worker: let it finish
    // before the process (and the globals it writes) ends.
    WaitClipWaveforms();
}

} // namespace

namespace {

TEST(ClipEvents, HeaderCacheFromThreads)
{
    const std::string dir = TestEnv::MakeScratchDir("clip");
    std::vector<std::string> paths;
    // File i holds 100 * (i + 1) frames, so a frame count names its file and a header returned for
    // the wrong path is caught.
    for (int i = 0; i < 4; i++)
        paths.push_back(MakeWav(dir, ("t" + std::to_string(i) + ".wav").c_str(), 0.1 * (i + 1)));
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t]() {
            // Each thread starts at a different file and then goes round all four, so first reads
            // and cached reads of the same path overlap between threads.
            for (int k = 0; k < 50; k++) {
                const int i = (t + k) % 4;
                Engine::ClipHeader h;
                if (!Engine::ReadClipHeaderCached(paths[i], h) || h.frames != 100 * (i + 1))
                    bad++;
            }
        });
    for (std::thread& th : threads)
        th.join();
    // Failures are only counted inside the threads; the one check comes after all of them have
    // been joined.
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
