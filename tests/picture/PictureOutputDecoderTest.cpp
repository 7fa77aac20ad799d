// The output's decoder driven pass by pass on the test thread with a fake
// host clock, its uploads going into real textures of the output's context
// pair under Xvfb; what it did is read back from its "D," trace lines and
// from the ring.
#include "picture/PictureOutputDecoder.h"
#include "picture/PictureOutputEngine.h"
#include "picture/PictureOutputRing.h"

#include "platform/PictureOutputWindow.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One "D," line split at its commas: [0] "D", [1] host time, [2] event, ...
using TraceLine = std::vector<std::string>;

// `user` points at a double holding seconds. It is read again at each call, so the decoder's host
// time stands still until the fixture moves `now`.
double FakeClock(void* user) { return *(double*)user; }

// Runs the decoder without a thread: Want sets the target, Pass makes one step, and the helpers
// read back the trace and the ring. The engine's state is global and outlives a test, so SetUp and
// TearDown both put it back to empty. A test that takes ringLock itself must call ReadyTimes or
// RingHolds before that, since they lock the same non-recursive mutex.
struct PictureDecoderTest : ::testing::Test {
    void SetUp() override
    {
        // The skip leaves SetUp here, but gtest still calls TearDown, which therefore tests
        // xvfb.ok again before it touches the engine or the window.
        if (!xvfb.ok)
            GTEST_SKIP() << "Xvfb is not available";
        std::string error;
        ASSERT_TRUE(xvfb.OpenWindow("decoder", error)) << error;
        // Counted before the output opens, so that TearDown can ask for the same number of
        // textures and fences once it has closed.
        start = OutputWindow::Live();
        OutputWindow::Placement where;
        where.windowed = true;
        where.width = 64;
        where.height = 36;
        ASSERT_TRUE(OutputWindow::Open(where, error)) << error;
        // The passes upload from this thread, so the decoder's context has to be current here and
        // not on a thread of the decoder's own.
        ASSERT_TRUE(OutputWindow::MakeDecoderCurrent(true));
        pe::State& s = pe::S();
        {
            // A transport published by an earlier test would still be in the global state.
            std::lock_guard<std::mutex> lock(s.transportLock);
            s.transportValid = false;
        }
        ClearRing();
        for (auto& c : s.counters)
            c.store(0);
        pe::SetError("");
        tracePath = TestEnv::MakeScratchDir("decoder") + "/trace.txt";
        // The variable has to be set before the trace is opened from it.
        setenv(pe::kTraceEnv, tracePath.c_str(), 1);
        pe::OpenTraceFromEnvironment();
        run.clock = FakeClock;
        run.clockUser = &now;
    }
    void TearDown() override
    {
        if (!xvfb.ok)
            return;
        // The order matters: the decoder and the ring let go of their frames while the context is
        // still current, then the context is released and the window closed, and only then are the
        // live objects compared with `start`.
        pe::DecoderClose(run);
        ClearRing();
        pe::State& s = pe::S();
        {
            // The pointer is cleared under the same lock as the close, so nothing can write to a
            // closed file afterwards.
            std::lock_guard<std::mutex> lock(s.traceLock);
            if (s.traceFile)
                fclose(s.traceFile);
            s.traceFile = nullptr;
        }
        unsetenv(pe::kTraceEnv);
        OutputWindow::MakeDecoderCurrent(false);
        OutputWindow::Close();
        EXPECT_EQ(OutputWindow::Live().textures, start.textures);
        EXPECT_EQ(OutputWindow::Live().fences, start.fences);
        xvfb.CloseWindow();
    }

    // Puts the ring back to its state before a first picture: no slots, no format, and -1 as the
    // time that means nothing is shown. It takes ringLock, so the caller must not hold it.
    static void ClearRing()
    {
        pe::State& s = pe::S();
        std::lock_guard<std::mutex> lock(s.ringLock);
        s.slots.clear();
        s.formatValid = false;
        s.shownTime = -1.0;
    }

    // An empty path means the fixture movie could not be made; it is reported as a failed open and
    // never reaches the decoder. Quality 1 asks for the draft, which halves the pictures.
    bool Open(const std::string& path, int quality = 0)
    {
        if (path.empty())
            return false;
        return pe::DecoderOpen(run, path, quality);
    }

    // The presenter's side of the contract: the time it wants and whether
    // the transport runs.
    static void Want(double t, bool playing)
    {
        pe::S().targetTime.store(t);
        pe::S().targetPlaying.store(playing);
    }

    // One pass; the fake clock moves by its sleep (and a millisecond of work).
    int Pass()
    {
        // A pass that asks for no sleep still costs one millisecond, so the fake time advances on
        // each pass and waits measured by the clock can end. A returned 5 moves `now` by 0.005 s.
        const int ms = pe::DecoderPass(run);
        now += (ms > 0 ? ms : 1) / 1000.0;
        return ms;
    }

    // Passes until the decoder idles; the sleep of the idle pass.
    int RunUntilIdle(int maxPasses = 3000)
    {
        // Both idle sleeps end the run, and the caller compares the result where it matters which
        // one came. The limit on passes turns a decoder that never settles into a test failure
        // instead of a hang.
        for (int i = 0; i < maxPasses; i++) {
            const int ms = Pass();
            if (ms == pe::kDecoderIdleMs || ms == pe::kDecoderNothingMs)
                return ms;
        }
        ADD_FAILURE() << "the decoder never idled";
        return -1;
    }

    // The trace's "D," lines of one event, from line `from` of the trace on.
    std::vector<TraceLine> Lines(const char* event, size_t from = 0)
    {
        std::vector<TraceLine> out;
        std::ifstream in(tracePath);
        std::string line;
        // `n` counts all lines of the file, also those skipped below, so that `from` can be a
        // value taken from TraceCount.
        for (size_t n = 0; std::getline(in, line); n++) {
            if (n < from || line.rfind("D,", 0) != 0)
                continue;
            TraceLine fields;
            std::stringstream ss(line);
            std::string f;
            while (std::getline(ss, f, ','))
                fields.push_back(f);
            // The size test guards fields[2]; a shorter line has no event and is passed over.
            if (fields.size() > 2 && fields[2] == event)
                out.push_back(fields);
        }
        return out;
    }
    // Counts the lines of every kind. Taken before a step, the count serves as the `from` that
    // limits Lines to what the step added.
    size_t TraceCount()
    {
        std::ifstream in(tracePath);
        std::string line;
        size_t n = 0;
        while (std::getline(in, line))
            n++;
        return n;
    }

    // Ready slot times, sorted.
    static std::vector<double> ReadyTimes()
    {
        // Slots are reused in no particular order of time, hence the sort. The result may be
        // empty, so callers that take its back() first run the decoder until pictures are stored.
        pe::State& s = pe::S();
        std::vector<double> out;
        std::lock_guard<std::mutex> lock(s.ringLock);
        for (const pe::Slot& slot : s.slots)
            if (slot.state == pe::kSlotReady)
                out.push_back(slot.time);
        std::sort(out.begin(), out.end());
        return out;
    }

    // The tolerance of 1 ms is far below the 41.7 ms between pictures at 24 fps, so a neighbouring
    // picture cannot pass for the one asked.
    static bool RingHolds(double t)
    {
        for (double r : ReadyTimes())
            if (std::fabs(r - t) < 1e-3) // container times may be whole milliseconds
                return true;
        return false;
    }

    static std::string Error()
    {
        PictureStatus st;
        PE_GetStatus(st);
        return st.error;
    }

    XvfbDisplay xvfb;
    OutputWindow::LiveObjects start;
    pe::DecoderRun run;
    // Host time in seconds. It starts far from any movie time used here, so a mix-up of the two
    // would show.
    double now = 1000.0;
    std::string tracePath;
};

// The length of one picture at 24 fps, about 0.0417 s; frame n of the 24 fps movies starts at n *
// kFd.
const double kFd = 1.0 / 24.0;

// The count is what the budget allows, held between 4 and 96. With two bytes a sample above 8
// bits, a 4K 10-bit 4:2:2 frame takes 33,177,600 bytes and a 4K 8-bit 4:2:0 frame 12,441,600, so
// 12 of the first and 32 of the second come to the same 398,131,200 bytes. The empty format must
// give the upper limit and not divide by zero.
TEST(PictureOutputRing, SlotCountsFollowTheBudget)
{
    struct Case {
        const char* name;
        int w, h, cw, ch, depth;
        int32_t slots;
    };
    const Case cases[] = {
        {"1080p 8-bit 4:2:0", 1920, 1080, 960, 540, 8, 96},
        {"4K 10-bit 4:2:2", 3840, 2160, 1920, 2160, 10, 12},
        {"4K 8-bit 4:2:0", 3840, 2160, 1920, 1080, 8, 32},
        // Twelve of these would be 2.4 GB: the budget holds, down to four slots.
        {"8K 16-bit 4:4:4", 7680, 4320, 7680, 4320, 16, 4},
        {"6K 12-bit 4:4:4", 6144, 3160, 6144, 3160, 12, 4},
        {"5K 8-bit 4:2:2", 5120, 2880, 2560, 2880, 8, 13},
        {"empty", 0, 0, 0, 0, 8, 96},
    };
    for (const Case& c : cases) {
        pe::SourceFormat f;
        f.lumaWidth = c.w;
        f.lumaHeight = c.h;
        f.chromaWidth = c.cw;
        f.chromaHeight = c.ch;
        f.bitDepth = c.depth;
        EXPECT_EQ(pe::RingSlotCount(f), c.slots) << c.name;
        // Four slots are kept even where they exceed the budget, so rows at that minimum are left
        // out of the check.
        if (c.slots > 4)
            EXPECT_LE(pe::RingBytesPerFrame(f) * c.slots, pe::kRingBudgetBytes) << c.name;
    }
}

TEST(PictureOutputRing, PresenterLookupsAndShow)
{
    pe::State& s = pe::S();
    // Held for the whole test: the lookups rely on their caller's lock, and the mutex is not
    // recursive, so they cannot take it themselves.
    std::lock_guard<std::mutex> lock(s.ringLock);
    s.slots.assign(5, pe::Slot{});
    // Slots 1 and 3 share a time to test ties, slot 2 is the latest but still being filled, and
    // slot 4 is free with the time -1.
    const double times[5] = {0.5, 0.25, 0.75, 0.25, -1};
    const int32_t states[5] = {pe::kSlotReady, pe::kSlotReady, pe::kSlotFilling, pe::kSlotReady, pe::kSlotFree};
    for (int i = 0; i < 5; i++) {
        s.slots[i].time = times[i];
        s.slots[i].state = states[i];
        if (states[i] == pe::kSlotReady)
            s.slots[i].frame = std::make_shared<pe::Frame>();
    }
    // The best slot is the ready one with the latest time not after the time asked: at 0.6 both
    // 0.25 and 0.5 qualify and 0.5 wins.
    EXPECT_EQ(pe::RingBestSlot(s, 0.6), 0);
    EXPECT_EQ(pe::RingBestSlot(s, 0.4999), 0) << "within the 0.1 ms tolerance";
    EXPECT_EQ(pe::RingBestSlot(s, 0.4), 1) << "the first of equal times";
    EXPECT_EQ(pe::RingBestSlot(s, 0.9), 0) << "a slot being filled is not ready";
    // All ready pictures lie later than 0.1, and a later picture is not offered in place of an
    // earlier one.
    EXPECT_EQ(pe::RingBestSlot(s, 0.1), -1);
    EXPECT_EQ(pe::RingSlotAt(s, 0.25), 1);
    // A free slot carries the time -1, but asking for that time must not find it.
    EXPECT_EQ(pe::RingSlotAt(s, -1.0), -1);
    EXPECT_EQ(pe::RingOccupancy(s), 3);

    // The result shares ownership with the slot, so a shown frame stays alive when the slot is
    // reused or the ring is rebuilt.
    std::shared_ptr<pe::Frame> held = pe::RingShow(s, 0);
    EXPECT_EQ(held, s.slots[0].frame);
    EXPECT_DOUBLE_EQ(s.shownTime, 0.5);
    // A failed show also clears the shown time, so no slot stays protected as the one on screen.
    EXPECT_EQ(pe::RingShow(s, 2), nullptr) << "not ready";
    EXPECT_DOUBLE_EQ(s.shownTime, -1.0);
    held.reset(); // under the ring lock, as FrameRelease drops it
    // The ring is global, so it is left empty for the tests that follow.
    s.slots.clear();
}

TEST(PictureOutputRing, HalvingAveragesTwoByTwoAndClampsTheEdges)
{
    // 3 x 3 source: the last row and column pair with themselves.
    const uint8_t src8[9] = {0, 3, 10, 1, 2, 20, 100, 200, 255};
    uint8_t out8[4] = {};
    // Three samples halve to two, rounding up. Adding 2 before dividing by 4 rounds to nearest:
    // the first cell is (6 + 2) / 4 = 2, and the right edge, with its column counted twice, is 62
    // / 4 = 15.
    pe::HalvePlane(src8, 3, 3, 3, 1, out8, 2, 2);
    EXPECT_EQ(out8[0], (0 + 3 + 1 + 2 + 2) / 4);
    EXPECT_EQ(out8[1], (10 + 10 + 20 + 20 + 2) / 4);
    EXPECT_EQ(out8[2], (100 + 200 + 100 + 200 + 2) / 4);
    EXPECT_EQ(out8[3], 255);

    // 16-bit samples with a padded stride; sums past 16 bits stay exact.
    const uint16_t src16[2][4] = {{65535, 65534, 7, 0}, {65535, 65535, 0, 0}};
    uint16_t out16[1] = {};
    // The stride of 8 is in bytes: four 16-bit samples a row, of which only two belong to the
    // picture. The 7 in the padding must not reach the mean.
    pe::HalvePlane((const uint8_t*)src16, 8, 2, 2, 2, (uint8_t*)out16, 1, 1);
    // The four samples add up to 262139, which needs 18 bits. With the rounding 2 the result is
    // 65535; without it, it would be 65534.
    EXPECT_EQ(out16[0], (65535 * 3 + 65534 + 2) / 4);
}

// At T = 0.4 the picture on screen is frame 9, at 0.375. The lead while playing is 0.3 s, so the
// ring should end close to 0.7.
TEST_F(PictureDecoderTest, PlayFromTheStartSeeksOnceShowsTheFirstPictureAndFillsToTheLead)
{
    ASSERT_TRUE(Open(MovieFixture::Path(MovieFixture::Kind::H264Gop12))) << Error();
    ASSERT_EQ(Lines("open").size(), 1u);
    EXPECT_EQ(Lines("open")[0][3], "ffmpeg");
    EXPECT_EQ(Lines("open")[0][4], "320x180");

    // Between key frames: the seek lands on the key frame at 0.
    const double T = 0.4;
    Want(T, true);
    EXPECT_EQ(RunUntilIdle(), pe::kDecoderIdleMs);
    const auto seeks = Lines("seek");
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_DOUBLE_EQ(std::stod(seeks[0][3]), T);
    EXPECT_EQ(seeks[0][4], "0");

    const auto ups = Lines("up");
    ASSERT_GE(ups.size(), 2u);
    // The first picture after the seek lies before T and is stored anyway.
    EXPECT_LT(std::stod(ups[0][3]), T - kFd);
    EXPECT_EQ(ups[0][6], "1");
    for (size_t i = 1; i < ups.size(); i++) {
        EXPECT_EQ(ups[i][6], "0");
        // Frame 8 starts at 0.333 and ends at 0.375, before T, so it is dropped; frame 9 lasts
        // until 0.417 and is kept.
        EXPECT_GT(std::stod(ups[i][3]) + kFd, T) << "pre-roll pictures while playing are dropped";
    }
    // The ring reaches past T + lead, without holes, and then the decoder idles.
    const std::vector<double> ready = ReadyTimes();
    EXPECT_TRUE(RingHolds(0.375)) << "the picture on screen at T";
    // With T + lead at 0.7, the two bounds let the last picture be frame 16, 17 or 18 (0.667 to
    // 0.75).
    EXPECT_GE(ready.back() + kFd, T + 0.3);
    EXPECT_LT(ready.back(), T + 0.3 + 2 * kFd) << "no more than the lead";
    EXPECT_EQ(Pass(), pe::kDecoderIdleMs);

    PictureStatus st;
    PE_GetStatus(st);
    EXPECT_TRUE(st.decoderRunning);
    EXPECT_STREQ(st.decoderText, "FFmpeg");
    EXPECT_STREQ(st.codecText, "h264");
    EXPECT_EQ(PictureCounterValue(st, PictureCounter::DecoderSeeks), 1);
    EXPECT_EQ(PictureCounterValue(st, PictureCounter::FramesQueued), (double)ups.size());
    // The dropped pre-roll pictures count as decoded but not as queued, which makes this strictly
    // greater.
    EXPECT_GT(PictureCounterValue(st, PictureCounter::FramesDecoded), (double)ups.size());
    EXPECT_GT(PictureCounterValue(st, PictureCounter::MaxUploadMs), 0.0);

    // The planes went into R8 textures of the picture's sizes, fenced.
    pe::State& s = pe::S();
    // Locked only now, because RingHolds above takes the same mutex.
    std::lock_guard<std::mutex> lock(s.ringLock);
    // At 320x180 the budget would allow far more, so the upper limit of 96 slots applies.
    EXPECT_EQ((int)s.slots.size(), 96);
    const int at = pe::RingSlotAt(s, 0.375);
    ASSERT_GE(at, 0);
    const pe::Frame& f = *s.slots[(size_t)at].frame;
    EXPECT_EQ(f.lumaWidth, 320);
    EXPECT_EQ(f.chromaWidth, 160);
    EXPECT_EQ(f.bytesPerSample, 1);
    EXPECT_NE(f.texY, 0u);
    EXPECT_NE(f.texV, 0u);
    EXPECT_TRUE(pe::FrameWaitUploaded(f, 1000000000ull));
}

TEST_F(PictureDecoderTest, PlayingJumpsDecodeThroughSmallGapsAndSeekPastTheForwardLimit)
{
    ASSERT_TRUE(Open(MovieFixture::Path(MovieFixture::Kind::H264Gop12))) << Error();
    Want(0.0, true);
    RunUntilIdle();
    ASSERT_EQ(Lines("seek").size(), 1u);
    const double last = ReadyTimes().back();

    // Two frames past the last decoded picture: decoded through, no seek.
    size_t mark = TraceCount();
    // The gap's picture at last + kFd lies one frame before the new target, near enough to be
    // stored and not dropped as pre-roll.
    Want(last + 2 * kFd, true);
    RunUntilIdle();
    EXPECT_EQ(Lines("seek").size(), 1u);
    EXPECT_FALSE(Lines("up", mark).empty());
    EXPECT_TRUE(RingHolds(last + kFd)) << "the gap's picture lies within the window";

    // Far ahead: one seek; the pictures from the key frame up to the target
    // fall outside the window and are dropped.
    mark = TraceCount();
    // The counter runs on from the first part of the test, so only its growth over the jump is
    // compared with the uploads.
    const double decodedBefore = PictureCounterValue([] {
        PictureStatus st;
        PE_GetStatus(st);
        return st;
    }(), PictureCounter::FramesDecoded);
    const double far = 1.4;
    Want(far, true);
    RunUntilIdle();
    const auto seeks = Lines("seek", mark);
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_DOUBLE_EQ(std::stod(seeks[0][3]), far);
    const auto ups = Lines("up", mark);
    PictureStatus st;
    PE_GetStatus(st);
    EXPECT_GT(PictureCounterValue(st, PictureCounter::FramesDecoded) - decodedBefore, (double)ups.size());
    ASSERT_FALSE(ups.empty());
    EXPECT_EQ(ups[0][6], "1") << "the key frame's picture shows until T's arrives";
    // The limit is 1.4 - 0.0625 = 1.3375: frame 32 at 1.333 is too early, and frame 33 at 1.375,
    // the one on screen at the target, is the first allowed. Index 0 is left out, as it is the key
    // frame's picture.
    for (size_t i = 1; i < ups.size(); i++)
        EXPECT_GE(std::stod(ups[i][3]), far - 1.5 * kFd - 1e-4);
    EXPECT_TRUE(RingHolds(1.375));
}

TEST_F(PictureDecoderTest, StoppedStepsBackUseTheRingOrSeekAndBackfill)
{
    ASSERT_TRUE(Open(MovieFixture::Path(MovieFixture::Kind::FrameIndex24))) << Error();
    const double T = 1.0;
    Want(T, false);
    RunUntilIdle();
    ASSERT_EQ(Lines("seek").size(), 1u);
    EXPECT_TRUE(Lines("backfill").empty());
    // Stopped, the decoder reads just ahead of the playhead for a step forward.
    EXPECT_TRUE(RingHolds(T + kFd));
    // Stopped, the read-ahead is 0.12 s, less than the lead while playing. From T = 1.0 it reaches
    // frame 27, at 1.125.
    EXPECT_GE(ReadyTimes().back(), T + 0.12 - 1e-9);

    // One frame back, not in the ring: a seek to it, then the frames before it.
    size_t mark = TraceCount();
    // This is frame 23, at 0.958.
    const double back = T - kFd;
    Want(back, false);
    RunUntilIdle();
    const auto seeks = Lines("seek", mark);
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_NEAR(std::stod(seeks[0][3]), back, 1e-4);
    const auto fills = Lines("backfill", mark);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_NEAR(std::stod(fills[0][3]), back - 0.4, 1e-4);
    // The backfill runs from 0.558 to 0.9375. It ends half a frame before the stepped-to picture,
    // which the seek has already stored.
    EXPECT_NEAR(std::stod(fills[0][4]), back - kFd / 2, 1e-4);
    // Checks frames 14 (0.583) to 23 (0.958); frame 13 at 0.542 lies before the backfill's start.
    // The half frame in the limit keeps the last step in the loop despite the rounding of the
    // summed times.
    for (double t = back - 9 * kFd; t < back + kFd / 2; t += kFd)
        EXPECT_TRUE(RingHolds(t)) << t;
    PictureStatus st;
    PE_GetStatus(st);
    EXPECT_EQ(PictureCounterValue(st, PictureCounter::DecoderSeeks), 2) << "a backfill is not a seek";

    // Further steps back find their frames in the ring: no seek, nothing decoded.
    mark = TraceCount();
    // Frames 22 down to 19, all within the range the backfill has just stored.
    for (int i = 2; i <= 5; i++) {
        Want(T - i * kFd, false);
        EXPECT_EQ(RunUntilIdle(), pe::kDecoderIdleMs);
    }
    EXPECT_TRUE(Lines("seek", mark).empty());
    EXPECT_TRUE(Lines("up", mark).empty());
}

TEST_F(PictureDecoderTest, TheEndOfTheStreamAndTimesOutsideTheMovieIdle)
{
    ASSERT_TRUE(Open(MovieFixture::Path(MovieFixture::Kind::FrameIndex24))) << Error();
    // The last picture is frame 47, at 1.958, and the movie ends at 2.0. The lead from 1.9 reaches
    // past that, so the decoder meets the end of the stream while still filling.
    Want(1.9, true);
    EXPECT_EQ(RunUntilIdle(), pe::kDecoderNothingMs);
    EXPECT_TRUE(RingHolds(47 * kFd)) << "the last picture";
    EXPECT_TRUE(run.ended);
    const size_t mark = TraceCount();
    // Once ended, further passes must not seek or read again; an unchanged line count shows that
    // they do nothing traced.
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(Pass(), pe::kDecoderNothingMs);
    EXPECT_EQ(TraceCount(), mark);

    // One time before the movie, one exactly at its end, which already counts as outside, and one
    // far past it.
    for (const double t : {-0.5, 2.0, 30.0}) {
        Want(t, true);
        EXPECT_EQ(Pass(), pe::kDecoderNothingMs) << t;
    }
    EXPECT_EQ(TraceCount(), mark);
}

TEST_F(PictureDecoderTest, EveryReadySlotTakenReplacesTheFarthestOneNotShown)
{
    ASSERT_TRUE(Open(MovieFixture::Path(MovieFixture::Kind::FrameIndex24))) << Error();
    Want(0.5, false);
    RunUntilIdle();
    pe::State& s = pe::S();
    {
        // Every slot ready with a picture far from T; the farthest is on screen.
        std::lock_guard<std::mutex> lock(s.ringLock);
        ASSERT_EQ((int)s.slots.size(), 96);
        for (size_t i = 0; i < s.slots.size(); i++) {
            s.slots[i].state = pe::kSlotReady;
            s.slots[i].time = 10.0 + (double)i;
        }
        // Slot 95 is the farthest from the new target but is marked as shown, so the one to be
        // replaced is slot 94, at 104.0. The lock ends with this block, before Pass stores into
        // the ring on this same thread.
        s.shownTime = 10.0 + 95;
    }
    const size_t mark = TraceCount();
    Want(0.25, false);
    Pass(); // seeks and stores T's picture
    ASSERT_FALSE(Lines("up", mark).empty());
    std::lock_guard<std::mutex> lock(s.ringLock);
    EXPECT_DOUBLE_EQ(s.slots[95].time, 105.0) << "the shown slot stays";
    EXPECT_LT(s.slots[94].time, 2.0) << "the farthest one not shown holds the new picture";
    EXPECT_EQ(s.slots[94].state, pe::kSlotReady);
    // One pass stores one picture, so the next farthest slot keeps its time.
    EXPECT_DOUBLE_EQ(s.slots[93].time, 103.0);
}

TEST_F(PictureDecoderTest, APictureSizeChangeRebuildsTheRingAndKeepsTheHeldFrame)
{
    const std::string a = MovieFixture::Custom(
        "seg1080.ts", "-f lavfi -i testsrc=s=1920x1080:r=24:d=0.5 -c:v libx264 -preset ultrafast -g 6 -pix_fmt yuv420p ");
    // The offset of 0.5 s makes the second segment's times follow on from the first, which is 0.5
    // s long.
    const std::string b = MovieFixture::Custom("seg2160.ts", "-f lavfi -i testsrc=s=3840x2160:r=24:d=0.5 -c:v libx264 "
                                                             "-preset ultrafast -g 6 -pix_fmt yuv420p -output_ts_offset 0.5 ");
    if (a.empty() || b.empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make the segments";
    // Joined by the tool's concat reader, so the stream stays well formed.
    const std::string list = TestEnv::MakeScratchDir("segments") + "/list.txt";
    ASSERT_TRUE(TestEnv::WriteBytes(list, "file '" + a + "'\nfile '" + b + "'\n"));
    // Copying the packets without encoding them again keeps both sizes, so the picture size
    // changes in the middle of one stream.
    const std::string both = MovieFixture::Custom("seg1080_2160.ts", "-f concat -safe 0 -i '" + list + "' -c copy ");
    ASSERT_FALSE(both.empty());
    ASSERT_TRUE(Open(both)) << Error();

    // MPEG-TS seeks land on the key frame after 0.2: the decoder seeks
    // again from further back rather than forever to the same place.
    Want(0.2, false);
    EXPECT_EQ(RunUntilIdle(), pe::kDecoderIdleMs);
    EXPECT_LE(Lines("seek").size(), 3u);
    pe::State& s = pe::S();
    std::shared_ptr<pe::Frame> held;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(s.ringLock);
        ASSERT_EQ((int)s.slots.size(), 96);
        // Takes the frame as the presenter does. `held` keeps it alive through the rebuild, which
        // drops the slot it came from.
        held = pe::RingShow(s, pe::RingBestSlot(s, 0.21));
        ASSERT_NE(held, nullptr);
        generation = pe::RingGeneration(s);
    }
    // Lies in the second segment, so the decoder meets the larger pictures here.
    Want(0.7, false);
    RunUntilIdle();
    {
        std::lock_guard<std::mutex> lock(s.ringLock);
        EXPECT_EQ(s.format.lumaWidth, 3840);
        // The number of slots that the budget gives 4K 8-bit 4:2:0.
        EXPECT_EQ((int)s.slots.size(), 32);
        // The slot that was shown is gone with the old ring, so its time must not protect a slot
        // of the new one.
        EXPECT_DOUBLE_EQ(s.shownTime, -1.0);
        EXPECT_NE(pe::RingGeneration(s), generation);
        const int at = pe::RingBestSlot(s, 0.71);
        ASSERT_GE(at, 0);
        EXPECT_EQ(s.slots[(size_t)at].frame->lumaWidth, 3840);
    }
    // The frame the presenter held is still whole.
    EXPECT_EQ(held->lumaWidth, 1920);
    EXPECT_NE(held->texY, 0u);
    EXPECT_TRUE(pe::FrameWaitUploaded(*held, 1000000000ull));
    PictureStatus st;
    PE_GetStatus(st);
    EXPECT_EQ(st.sourceWidth, 3840);
    EXPECT_EQ(st.sourceHeight, 2160);
    // Given back while the window is still open; TearDown would otherwise count its textures as
    // left over.
    pe::FrameRelease(held, OutputWindow::InsertFence());
}

TEST_F(PictureDecoderTest, DraftHalvesTenBitPicturesInSoftware)
{
    const std::string path = MovieFixture::Custom(
        "odd10.mkv", "-f lavfi -i testsrc=s=1919x1079:r=24:d=0.25 -c:v ffv1 -pix_fmt yuv422p10le ");
    if (path.empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make the movie";
    ASSERT_TRUE(Open(path, 1)) << Error();
    EXPECT_TRUE(run.halfRes);
    Want(0.0, false);
    RunUntilIdle();
    PictureStatus st;
    PE_GetStatus(st);
    EXPECT_STREQ(st.decoderText, "FFmpeg, half res");
    pe::State& s = pe::S();
    std::lock_guard<std::mutex> lock(s.ringLock);
    ASSERT_TRUE(s.formatValid);
    // Odd sizes round up at each halving: 1919x1079 becomes 960x540. The 4:2:2 chroma is 960 wide
    // at full height and becomes 480x540, so chroma keeps the luma's height. The samples stay
    // 10-bit, in two bytes each.
    EXPECT_EQ(s.format.lumaWidth, 960);
    EXPECT_EQ(s.format.lumaHeight, 540);
    EXPECT_EQ(s.format.chromaWidth, 480);
    EXPECT_EQ(s.format.chromaHeight, 540);
    EXPECT_EQ(s.format.bitDepth, 10);
    const int at = pe::RingSlotAt(s, 0.0);
    ASSERT_GE(at, 0);
    EXPECT_EQ(s.slots[(size_t)at].frame->lumaWidth, 960);
    EXPECT_EQ(s.slots[(size_t)at].frame->bytesPerSample, 2);
}

TEST_F(PictureDecoderTest, APictureWiderThanTheOutputTakesIsRefused)
{
    const std::string path = MovieFixture::Custom(
        "wide8200.mkv", "-f lavfi -i color=c=gray:s=8200x16:r=24:d=0.125 -c:v ffv1 -pix_fmt yuv420p ");
    if (path.empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make the movie";
    // Opening succeeds; the size is refused only when a picture arrives in the passes below.
    ASSERT_TRUE(Open(path)) << Error();
    Want(0.0, false);
    for (int i = 0; i < 6; i++)
        Pass();
    EXPECT_EQ(Error(), "picture too large for the output");
    EXPECT_TRUE(Lines("up").empty());
    pe::State& s = pe::S();
    std::lock_guard<std::mutex> lock(s.ringLock);
    // The refusal comes before the ring is built, so neither a format nor slots may be left
    // behind.
    EXPECT_FALSE(s.formatValid);
    EXPECT_TRUE(s.slots.empty());
}

TEST_F(PictureDecoderTest, AMovieWithoutADecoderEndsTheThreadWithAMessage)
{
    const std::string src = MovieFixture::Custom(
        "nodecoder_src.mov", "-f lavfi -i testsrc=s=64x36:r=24:d=0.2 -c:v mjpeg -pix_fmt yuvj420p ");
    if (src.empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make the movie";
    // The same movie with a codec tag nothing decodes.
    std::string bytes = TestEnv::ReadBytes(src);
    // The new tag has the same length, so the sizes and offsets stored in the file still hold.
    // Each replacement removes its match, so searching again from the same place moves on.
    for (size_t at = bytes.find("jpeg"); at != std::string::npos; at = bytes.find("jpeg", at))
        bytes.replace(at, 4, "zzzz");
    const std::string path = TestEnv::MakeScratchDir("nodecoder") + "/movie.mov";
    ASSERT_TRUE(TestEnv::WriteBytes(path, bytes));

    pe::S().moviePath = path;
    // Called directly on the test thread: had the decoder entered its loop, this call would not
    // come back.
    pe::DecoderMain(path, 0); // returns at once
    EXPECT_EQ(Error(), "cannot decode this video for the output (codec not supported)");
    PictureStatus st;
    PE_GetStatus(st);
    EXPECT_FALSE(st.decoderRunning);
    EXPECT_TRUE(Lines("open").empty());
    // The path is global state and would otherwise be seen by later tests.
    pe::S().moviePath.clear();
}

// The decoder on its own thread, as the shown output runs it: it follows a
// stopped transport into the ring while another thread reads the ring, and
// hide stops it promptly and empties the ring.
TEST(PictureDecoderThread, FollowsTheTransportAndStopsOnHide)
{
    XvfbDisplay xvfb;
    if (!xvfb.ok)
        GTEST_SKIP() << "Xvfb is not available";
    const std::string movie = MovieFixture::Path(MovieFixture::Kind::H264Gop12);
    if (movie.empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make the movie";
    // Set before PE_Show, which is asked below for the test display.
    setenv(pe::kTestDisplayEnv, "1", 1);
    std::string error;
    ASSERT_TRUE(xvfb.OpenWindow("decoder thread", error)) << error;
    PE_SetMainWindow();
    // Counted before the output is shown and compared after it is hidden, so all that showing and
    // decoding create has to be gone by then.
    const OutputWindow::LiveObjects start = OutputWindow::Live();
    ASSERT_TRUE(PE_Show(pe::kTestDisplayId));
    PictureTransport t;
    t.generation = 1;
    t.playhead = 10.8; // movie time 0.8 with the picture at 10 s
    t.pictureOffset = 10.0;
    t.hostTime = PE_HostNow();
    PE_Publish(t);
    PE_Open(movie.c_str());
    pe::State& s = pe::S();
    ASSERT_TRUE(s.decoderThread.Joinable());

    // A reader beside the decoder, as the presenter takes frames.
    std::atomic<bool> stop{false};
    std::atomic<bool> playing{false};
    std::atomic<int> shown{0};
    std::thread reader([&] {
        const double start = PE_HostNow();
        while (!stop.load()) {
            if (playing.load()) {
                // The target moves at a quarter of real time, so two seconds of host time move it
                // by half a second.
                s.targetTime.store(0.2 + (PE_HostNow() - start) * 0.25);
                s.targetPlaying.store(true);
            }
            std::shared_ptr<pe::Frame> held;
            {
                std::lock_guard<std::mutex> lock(s.ringLock);
                if (s.formatValid)
                    held = pe::RingShow(s, pe::RingBestSlot(s, 0.8));
            }
            if (held)
                shown++;
            // Outside the block above, because FrameRelease takes the ring lock itself.
            pe::FrameRelease(held, nullptr);
            std::this_thread::yield();
        }
    });
    // One deadline shared by all the waits below, so the test as a whole stays bounded on a slow
    // machine.
    const double until = PE_HostNow() + 20.0;
    bool found = false;
    while (!found && PE_HostNow() < until) {
        {
            std::lock_guard<std::mutex> lock(s.ringLock);
            const int at = pe::RingBestSlot(s, 0.8);
            // The picture on screen at 0.8 is frame 19, at 0.792. The limit rules out frame 18 at
            // 0.75, so an earlier picture on the way there does not end the wait.
            found = at >= 0 && s.slots[(size_t)at].time > 0.75;
        }
        std::this_thread::yield();
    }
    EXPECT_TRUE(found) << "the playhead's picture never reached the ring";
    // Stepped to another time while stopped: followed without the presenter.
    t.generation = 2;
    // Movie time 1.5, since the picture still starts at 10 s.
    t.playhead = 11.5;
    PE_Publish(t);
    found = false;
    while (!found && PE_HostNow() < until) {
        {
            std::lock_guard<std::mutex> lock(s.ringLock);
            const int at = pe::RingBestSlot(s, 1.5);
            found = at >= 0 && s.slots[(size_t)at].time > 1.45;
        }
        std::this_thread::yield();
    }
    EXPECT_TRUE(found);

    // Playing: the wanted time runs from 0.2 as the presenter would write it.
    t.generation = 3;
    t.playing = true;
    PE_Publish(t);
    const double playFrom = PE_HostNow();
    playing = true;
    found = false;
    while (!found && PE_HostNow() < until) {
        {
            std::lock_guard<std::mutex> lock(s.ringLock);
            const double T = s.targetTime.load();
            const int at = pe::RingBestSlot(s, T);
            // The picture found must cover T, with 2 % of a frame to spare for rounding. The first
            // 0.3 s do not count, so that pictures left from the stopped steps cannot pass at
            // once.
            found = PE_HostNow() - playFrom > 0.3 && at >= 0 && s.slots[(size_t)at].time + 1.02 / 24 > T;
        }
        std::this_thread::yield();
    }
    EXPECT_TRUE(found) << "the ring never caught up with a playing target";
    // The reader stops writing targets before the stopped transport is published.
    playing = false;

    // Draft restarts the decoder, which halves the pictures.
    t.generation = 4;
    t.playing = false;
    t.quality = 1;
    PE_Publish(t);
    PE_Open(movie.c_str());
    found = false;
    while (!found && PE_HostNow() < until) {
        {
            std::lock_guard<std::mutex> lock(s.ringLock);
            // Half of the movie's 320, so pictures left from the full-size decoder cannot satisfy
            // the wait.
            found = s.formatValid && s.format.lumaWidth == 160 && pe::RingBestSlot(s, 1.5) >= 0;
        }
        std::this_thread::yield();
    }
    EXPECT_TRUE(found) << "the draft decoder never filled the ring";
    stop = true;
    // Joined before the hide, so no frame is still held by the reader when the textures are
    // counted.
    reader.join();
    EXPECT_GT(shown.load(), 0);

    const double t0 = PE_HostNow();
    // Timed apart from PE_Hide, so that closing the window does not count against the limit.
    pe::StopDecoder(); // hide's first step
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    const double stepLimit = 1.0; // instrumented builds run many times slower
#else
    const double stepLimit = 0.1;
#endif
    EXPECT_LT(PE_HostNow() - t0, stepLimit) << "a stop waits for at most one decoder step";
    PE_Hide();
    PictureStatus st;
    PE_GetStatus(st);
    EXPECT_FALSE(st.decoderRunning);
    {
        std::lock_guard<std::mutex> lock(s.ringLock);
        EXPECT_TRUE(s.slots.empty());
        EXPECT_FALSE(s.formatValid);
        EXPECT_DOUBLE_EQ(s.shownTime, -1.0);
    }
    EXPECT_EQ(OutputWindow::Live().textures, start.textures);
    EXPECT_EQ(OutputWindow::Live().fences, start.fences);
    // Drops the movie, and the transport is made invalid below, so that later tests start without
    // either.
    PE_Open(nullptr);
    {
        std::lock_guard<std::mutex> lock(s.transportLock);
        s.transportValid = false;
    }
    unsetenv(pe::kTestDisplayEnv);
    xvfb.CloseWindow();
}

} // namespace
