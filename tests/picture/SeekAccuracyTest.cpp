// Seeks land on the frame under the target in every container a movie comes
// in, through the docked player's decode worker and through a reader's own
// decoder. An MPEG-TS has no index: its seeks land near the target, often on a
// frame after it, and only a seek further back finds the frame.
#include "picture/FFDecode.h"
#include "picture/MovieFile.h"
#include "picture/VideoDecodeWorker.h"
#include "picture/VideoFrameReader.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPlayer.h"

#include "tests/support/MovieFixture.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Frame n carries n in ten 8-pixel bars, bit k white in bar k: 80 x 32
// pictures, readable back through any lossy codec and any scaling to BGRA.
constexpr int kSeekBits = 10;
#define TW_SEEK_INDEX_VF                                                                                               \
    "-vf \"geq=lum='16+219*mod(floor(N/pow(2\\,floor(X/8)))\\,2)':cb=128:cr=128,format=yuv420p\" "

struct SeekMovie {
    const char* name;
    const char* file;
    const char* args;
    double fps;
    int frames;
};

// The containers seeks are known to go wrong in, and the ones they go right in.
const SeekMovie kSeekMovies[] = {
    {"MPEG-2 TS GOP 15", "seek_m2v_gop15.ts",
     "-f lavfi -i color=c=black:s=80x32:r=30000/1001:d=6 " TW_SEEK_INDEX_VF
     "-c:v mpeg2video -g 15 -bf 2 -q:v 2 -f mpegts ",
     30000.0 / 1001.0, 180},
    {"H.264 TS GOP 25", "seek_h264_gop25.ts",
     "-f lavfi -i color=c=black:s=80x32:r=25:d=6 " TW_SEEK_INDEX_VF
     "-c:v libx264 -g 25 -keyint_min 25 -sc_threshold 0 -bf 2 -qp 4 -f mpegts ",
     25.0, 150},
    {"H.264 TS GOP 15 named .mp4", "seek_ts_named.mp4",
     "-f lavfi -i color=c=black:s=80x32:r=25:d=6 " TW_SEEK_INDEX_VF
     "-c:v libx264 -g 15 -keyint_min 15 -sc_threshold 0 -bf 2 -qp 4 -f mpegts ",
     25.0, 150},
    {"MOV", "seek_h264.mov",
     "-f lavfi -i color=c=black:s=80x32:r=24:d=5 " TW_SEEK_INDEX_VF "-c:v libx264 -g 24 -bf 2 -qp 4 ", 24.0, 120},
    {"MP4 GOP 250", "seek_gop250.mp4",
     "-f lavfi -i color=c=black:s=80x32:r=25:d=12 " TW_SEEK_INDEX_VF
     "-c:v libx264 -g 250 -keyint_min 250 -sc_threshold 0 -bf 2 -qp 4 ",
     25.0, 300},
    {"MXF", "seek_m2v.mxf",
     "-f lavfi -i color=c=black:s=80x32:r=25:d=5 " TW_SEEK_INDEX_VF "-c:v mpeg2video -g 12 -q:v 2 ", 25.0, 125},
    // Written to a pipe: no cues and no duration, as a live recorder leaves it.
    {"MKV without cues", "seek_live.mkv",
     "-f lavfi -i color=c=black:s=80x32:r=25:d=5 " TW_SEEK_INDEX_VF
     "-c:v libx264 -g 25 -bf 2 -qp 4 -f matroska - > ",
     25.0, 125},
};

#undef TW_SEEK_INDEX_VF

// The frame number a picture carries: bar k's middle, luma (or any BGRA
// channel, the picture being grey) above mid-grey for a set bit.
int SeekIndexOf(const uint8_t* pixels, int stride, int bytesPerPixel, int height)
{
    int n = 0;
    for (int k = 0; k < kSeekBits; k++)
        if (pixels[(size_t)(height / 2) * stride + (size_t)(8 * k + 4) * bytesPerPixel] > 128)
            n |= 1 << k;
    return n;
}

// Targets on random frames, a random part of a frame (within 0.4) either
// side, in random order: forward, backward and far jumps. The frame each must
// show is the one it was made from.
struct SeekTarget {
    double time;
    int frame;
};

std::vector<SeekTarget> SeekTargets(const SeekMovie& mv, int count)
{
    std::mt19937 rng(146);
    std::uniform_int_distribution<int> frame(0, mv.frames - 1);
    std::uniform_real_distribution<double> within(-0.4, 0.4);
    std::vector<SeekTarget> out;
    out.push_back({0.0, 0}); // the very start, after the first frames were read
    while ((int)out.size() < count) {
        const int f = frame(rng);
        const double u = f == 0 ? std::fabs(within(rng)) : within(rng);
        out.push_back({(f + u) / mv.fps, f});
    }
    return out;
}

constexpr int kSeeksPerMovie = 200;

} // namespace

TEST(SeekAccuracyTest, AReadersOwnDecoderLandsOnTheTargetFrame)
{
    for (const SeekMovie& mv : kSeekMovies) {
        SCOPED_TRACE(mv.name);
        const std::string path = MovieFixture::Custom(mv.file, mv.args);
        if (path.empty())
            GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
        VideoDecodeOnly d;
        ASSERT_TRUE(FFOpenDecodeOnly(&d, path.c_str()));
        // The first frame read after the open is frame 0: movie time 0.
        double first = -1.0;
        ASSERT_TRUE(FFDecodeOnlyFrame(&d, &first));
        EXPECT_NEAR(first, 0.0, 1e-6);
        EXPECT_EQ(SeekIndexOf(d.frame->data[0], d.frame->linesize[0], 1, d.frame->height), 0);
        int wrong = 0;
        for (const SeekTarget& s : SeekTargets(mv, kSeeksPerMovie)) {
            double target = s.time;
            const FFSeekResult r = FFSeekDecode(&d, &target, FFSeekControl{});
            ASSERT_TRUE(r == FFSeekResult::Reached || r == FFSeekResult::Kept) << s.time;
            const int got = SeekIndexOf(d.frame->data[0], d.frame->linesize[0], 1, d.frame->height);
            if (got != s.frame && ++wrong <= 5)
                ADD_FAILURE() << "seek to " << s.time << " s showed frame " << got << ", not " << s.frame;
            EXPECT_NEAR(d.lastFrameTime, s.frame / mv.fps, 1e-3) << s.time;
        }
        EXPECT_EQ(wrong, 0) << "of " << kSeeksPerMovie << " seeks";
    }
}

// A target before the start shows the first frame, from far into the movie
// and from its start: a Matroska file read again from its first byte started
// half a second or more in.
TEST(SeekAccuracyTest, ATargetBeforeTheStartShowsTheFirstFrame)
{
    for (const SeekMovie& mv : kSeekMovies) {
        SCOPED_TRACE(mv.name);
        const std::string path = MovieFixture::Custom(mv.file, mv.args);
        if (path.empty())
            GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
        VideoDecodeOnly d;
        ASSERT_TRUE(FFOpenDecodeOnly(&d, path.c_str()));
        double first = -1.0;
        ASSERT_TRUE(FFDecodeOnlyFrame(&d, &first));
        for (const double before : {-0.3, -5.0, -1.0 / mv.fps}) {
            SCOPED_TRACE(before);
            double late = (mv.frames - 10) / mv.fps;
            ASSERT_EQ(FFSeekDecode(&d, &late, FFSeekControl{}), FFSeekResult::Reached);
            double target = before;
            const FFSeekResult r = FFSeekDecode(&d, &target, FFSeekControl{});
            EXPECT_TRUE(r == FFSeekResult::Reached || r == FFSeekResult::Kept);
            EXPECT_EQ(SeekIndexOf(d.frame->data[0], d.frame->linesize[0], 1, d.frame->height), 0);
            EXPECT_NEAR(d.lastFrameTime, 0.0, 1e-6);
            // Already at the start: the frame stays.
            target = before;
            EXPECT_EQ(FFSeekDecode(&d, &target, FFSeekControl{}), FFSeekResult::Kept);
        }
    }
}

TEST(SeekAccuracyTest, TheDockedDecodeWorkerShowsTheTargetFrame)
{
    for (const SeekMovie& mv : kSeekMovies) {
        SCOPED_TRACE(mv.name);
        const std::string path = MovieFixture::Custom(mv.file, mv.args);
        if (path.empty())
            GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
        VideoPlayer v;
        v.device = (void*)0x1;
        VideoResetLoadCancel(); // other tests stop loads
        ASSERT_TRUE(VideoLoad(v, path.c_str()));
        EXPECT_NEAR(v.duration, mv.frames / mv.fps, 1.5 / mv.fps) << "every movie has its length";
        VideoDecodeWorker* w = VideoDecodeCreate(v.impl, v.width, v.height);
        ASSERT_NE(w, nullptr);
        v.impl->decode = w; // freed with the player
        std::vector<uint8_t> pixels;
        int wrong = 0;
        for (const SeekTarget& s : SeekTargets(mv, kSeeksPerMovie)) {
            VideoDecodeRequest(w, s.time);
            ASSERT_TRUE(VideoDecodeWaitIdle(w, 60.0));
            VideoDecodedFrame f;
            if (!VideoDecodeTake(w, pixels, &f)) {
                // Nothing new: the frame shown already is the one (a seek
                // within its half frame).
                ASSERT_FALSE(pixels.empty()) << s.time;
            } else {
                EXPECT_NEAR(f.time, s.frame / mv.fps, 1e-3) << s.time;
            }
            const int got = SeekIndexOf(pixels.data(), v.width * 4, 4, v.height);
            if (got != s.frame && ++wrong <= 5)
                ADD_FAILURE() << "seek to " << s.time << " s showed frame " << got << ", not " << s.frame;
        }
        EXPECT_EQ(wrong, 0) << "of " << kSeeksPerMovie << " seeks";
        VideoClose(v);
    }
}

TEST(SeekAccuracyTest, LiveRecordedMatroskaAndWebmLoadWholeAndPlayToTheirLastFrame)
{
    // Muxed to a pipe, as a live recorder writes them: the header has no
    // duration and there are no cues, though every frame decodes.
    const SeekMovie live[] = {
        {"live MKV", "live_h264.mkv",
         "-f lavfi -i color=c=black:s=80x32:r=25:d=4 -vf \"geq=lum='16+219*mod(floor(N/pow(2\\,floor(X/8)))\\,2)':"
         "cb=128:cr=128,format=yuv420p\" -c:v libx264 -g 25 -qp 4 -f matroska - > ",
         25.0, 100},
        {"live WebM", "live_vp9.webm",
         "-f lavfi -i color=c=black:s=80x32:r=24:d=3 -vf \"geq=lum='16+219*mod(floor(N/pow(2\\,floor(X/8)))\\,2)':"
         "cb=128:cr=128,format=yuv420p\" -c:v libvpx-vp9 -deadline realtime -g 24 -crf 10 -b:v 0 -f webm - > ",
         24.0, 72},
    };
    for (const SeekMovie& mv : live) {
        SCOPED_TRACE(mv.name);
        const std::string path = MovieFixture::Custom(mv.file, mv.args);
        if (path.empty())
            GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
        {
            MovieFile m;
            ASSERT_EQ(Movie::OpenContainer(m, path), Movie::OpenError::None);
            EXPECT_EQ(Movie::HeaderDuration(m), 0.0) << "the fixture must lack a header duration";
        }
        VideoPlayer v;
        v.device = (void*)0x1;
        VideoResetLoadCancel(); // other tests stop loads
        ASSERT_TRUE(VideoLoad(v, path.c_str()));
        EXPECT_NEAR(v.duration, mv.frames / mv.fps, 1e-3);
        // The last frame is reached by a seek and nothing follows it.
        double target = (mv.frames - 1) / mv.fps;
        ASSERT_EQ(FFSeekDecode(v.impl, &target, FFSeekControl{}), FFSeekResult::Reached);
        EXPECT_EQ(SeekIndexOf(v.impl->frame->data[0], v.impl->frame->linesize[0], 1, v.impl->frame->height),
                  mv.frames - 1);
        double t = 0.0;
        EXPECT_FALSE(FFDecodeFrame(v.impl, &t));
        // Played from the start, every frame comes, the last at its time.
        target = 0.0;
        ASSERT_NE(FFSeekDecode(v.impl, &target, FFSeekControl{}), FFSeekResult::Ended);
        int frames = 1;
        double last = v.impl->lastFrameTime;
        while (FFDecodeFrame(v.impl, &t)) {
            frames++;
            last = t;
        }
        EXPECT_EQ(frames, mv.frames);
        EXPECT_NEAR(last, (mv.frames - 1) / mv.fps, 1e-3);
        VideoClose(v);
    }
}
