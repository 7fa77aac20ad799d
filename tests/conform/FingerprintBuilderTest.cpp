/*
 * Feeds timed thumbnails to a builder and checks the gapless frame list that comes out, then
 * checks the id hashed from such a list and the helpers that turn paths into text. Begin sets the
 * rate and clears the state; the first accepted Add fixes the time origin, and later times become
 * frame indices relative to it. An index already passed is dropped and counted, while a skipped
 * one is filled with a copy of the previous thumbnail. The id tests build their fingerprints by
 * hand, so they don't depend on the builder.
 */
#include "conform/ConformIntake.h"
#include "conform/PictureFingerprint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using PictureConform::Fingerprint;
using PictureConform::FingerprintBuilder;
using PictureConform::kThumbBytes;
using PictureConform::Rational;

namespace {

// A thumbnail whose every byte is v.
std::vector<uint8_t> BuilderThumb(int v) { return std::vector<uint8_t>(kThumbBytes, (uint8_t)v); }

} // namespace

TEST(FingerprintBuilder, PlacesFramesByTime)
{
    struct Frame {
        double time;
        int value;
        // What Add returns. A frame dropped as a duplicate still gives true; false is for times
        // that are refused, which leave the list and counters alone.
        bool accepted;
    };
    struct Case {
        const char* what;
        Rational fps;
        std::vector<Frame> frames;
        std::vector<int> thumbs;  // the first byte of each frame's thumbnail
        std::vector<uint8_t> filled;
        int32_t duplicates, filledCount;
    };
    // One frame period at 24 fps. Times round to the nearest index: 1.4 periods lands on 1 and 1.6
    // on 2, so neither a duplicate nor a fill arises.
    const double p = 1.0 / 24.0;
    // In the filling cases indices 0, 1 and 3 arrive. Index 2 gets a copy of thumbnail 2 and a
    // flag, giving thumbs 1, 2, 2, 3 and flags 0, 0, 1, 0.
    const Case cases[] = {
        {"first frame at 10 s is frame 0", {24, 1}, {{10.0, 1, true}, {10.0 + p, 2, true}}, {1, 2}, {0, 0}, 0, 0},
        {"early and late by under half a period", {24, 1},
         {{0.0, 1, true}, {p * 1.4, 2, true}, {p * 1.6, 3, true}}, {1, 2, 3}, {0, 0, 0}, 0, 0},
        {"same index twice: second dropped", {24, 1}, {{0.0, 1, true}, {p, 2, true}, {p * 1.2, 3, true}},
         {1, 2}, {0, 0}, 1, 0},
        {"index before the last: dropped", {24, 1},
         {{0.0, 1, true}, {p, 2, true}, {2 * p, 3, true}, {p * 0.9, 4, true}}, {1, 2, 3}, {0, 0, 0}, 1, 0},
        {"one missing frame filled", {24, 1}, {{0.0, 1, true}, {p, 2, true}, {3 * p, 3, true}},
         {1, 2, 2, 3}, {0, 0, 1, 0}, 0, 1},
        {"29.97: placed on its own grid", {30000, 1001},
         {{0.0, 1, true}, {1001.0 / 30000.0, 2, true}, {3 * 1001.0 / 30000.0, 3, true}},
         {1, 2, 2, 3}, {0, 0, 1, 0}, 0, 1},
        {"zero den: everything is frame 0", {24, 0}, {{0.0, 1, true}, {5.0, 2, true}}, {1}, {0}, 1, 0},
        {"NaN refused before any conversion", {24, 1},
         {{0.0, 1, true}, {std::numeric_limits<double>::quiet_NaN(), 2, false}, {p, 3, true}}, {1, 3}, {0, 0}, 0, 0},
        {"1e300 refused", {24, 1}, {{0.0, 1, true}, {1e300, 2, false}, {-1e300, 2, false}}, {1}, {0}, 0, 0},
        {"infinity refused as first frame", {24, 1},
         {{std::numeric_limits<double>::infinity(), 1, false}, {2.0, 2, true}}, {2}, {0}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FingerprintBuilder b;
        b.Begin(c.fps);
        // The thumbnail is a temporary that dies with its statement, so Add has to copy the bytes:
        // the checks below read them after the buffers are gone.
        for (const Frame& f : c.frames)
            EXPECT_EQ(b.Add(f.time, BuilderThumb(f.value).data()), f.accepted) << "time " << f.time;
        ASSERT_EQ(b.fp.Frames(), (int32_t)c.thumbs.size());
        ASSERT_EQ(b.fp.thumbs.size(), c.thumbs.size() * kThumbBytes);
        // A thumbnail here has one value throughout, so a single byte, at offset 17, tells which
        // frame was stored.
        for (size_t i = 0; i < c.thumbs.size(); ++i)
            EXPECT_EQ(b.fp.thumbs[i * kThumbBytes + 17], c.thumbs[i]) << "frame " << i;
        EXPECT_EQ(b.fp.filled, c.filled);
        EXPECT_EQ(b.duplicates, c.duplicates);
        EXPECT_EQ(b.filledCount, c.filledCount);
        // Fills close every hole, so the last index is one less than the stored count.
        EXPECT_EQ(b.lastFrame, (int64_t)c.thumbs.size() - 1);
    }
}

TEST(FingerprintBuilder, GapOfTenMinutesIsTheLimit)
{
    // The gap is the number of missing frames between index 0 and index gap + 1. At 24 fps, 14400
    // of them last 600 seconds.
    for (const int64_t gap : {int64_t(14400), int64_t(14401)}) {
        FingerprintBuilder b;
        b.Begin({24, 1});
        ASSERT_TRUE(b.Add(0.0, BuilderThumb(9).data()));
        const bool ok = b.Add((double)(gap + 1) / 24.0, BuilderThumb(10).data());
        if (gap == 14400) {
            EXPECT_TRUE(ok);
            // 1 first frame + 14400 fills + 1 new frame.
            EXPECT_EQ(b.fp.Frames(), 14402);
            EXPECT_EQ(b.filledCount, 14400);
            // Index 14400 is the last fill and repeats the first thumbnail; the new one follows
            // it.
            EXPECT_EQ(b.fp.thumbs[(size_t)14400 * kThumbBytes], 9);
            EXPECT_EQ(b.fp.thumbs[(size_t)14401 * kThumbBytes], 10);
        } else {
            // Refused, and nothing changed.
            EXPECT_FALSE(ok);
            EXPECT_EQ(b.fp.Frames(), 1);
            EXPECT_EQ(b.lastFrame, 0);
        }
    }
    // Begin starts a new movie from scratch.
    FingerprintBuilder b;
    // Leaves something to clear: the second Add at 3.0 hits index 0 again and raises the duplicate
    // count.
    b.Begin({25, 1});
    b.Add(3.0, BuilderThumb(1).data());
    b.Add(3.0, BuilderThumb(1).data());
    b.Begin({24, 1});
    EXPECT_EQ(b.fp.Frames(), 0);
    EXPECT_FALSE(b.started);
    EXPECT_EQ(b.duplicates, 0);
    EXPECT_EQ(b.lastFrame, -1);
    EXPECT_EQ(b.fp.fps.num, 24);
}

TEST(FingerprintBuilder, ContentIdCoversAtMost256Thumbs)
{
    // Bytes depend on frame and position, wrapping at 256. The salt changes frames from 256 on, so
    // movies with different salts agree on exactly the first 256.
    const auto make = [](int frames, int salt) {
        Fingerprint fp;
        fp.filled.assign((size_t)frames, 0);
        fp.thumbs.resize((size_t)frames * kThumbBytes);
        for (int f = 0; f < frames; ++f)
            for (int i = 0; i < kThumbBytes; ++i)
                fp.thumbs[(size_t)f * kThumbBytes + i] = (uint8_t)(f * 7 + i + (f >= 256 ? salt : 0));
        return fp;
    };
    // Sharing the first 256 frames: one id, whatever follows.
    EXPECT_EQ(PictureConform::ContentId(make(300, 0)), PictureConform::ContentId(make(400, 5)));
    EXPECT_EQ(PictureConform::ContentId(make(256, 0)), PictureConform::ContentId(make(257, 0)));
    // Shorter movies: every thumbnail counts.
    const Fingerprint a = make(100, 0);
    Fingerprint b = a;
    // Changes one bit in the very last byte, which a hash that stopped early would miss.
    b.thumbs.back() ^= 1;
    EXPECT_NE(PictureConform::ContentId(a), PictureConform::ContentId(b));
    EXPECT_EQ(PictureConform::ContentId(a), PictureConform::Fnv1a(a.thumbs.data(), a.thumbs.size()));
    // The 99-frame movie is a prefix of a, so the ids differ because fewer bytes are hashed.
    EXPECT_NE(PictureConform::ContentId(a), PictureConform::ContentId(make(99, 0)));
    // The conform's own start value: one byte 0 gives start x prime.
    const uint8_t zero = 0;
    EXPECT_EQ(PictureConform::Fnv1a(&zero, 1), 0x14650fb0739d0383ull * 0x100000001b3ull);
    // With no thumbnails nothing is mixed in, and the start value comes back unchanged.
    EXPECT_EQ(PictureConform::ContentId(Fingerprint()), 0x14650fb0739d0383ull);
}

TEST(FingerprintBuilder, FileNameAndUtf8)
{
    struct Case {
        const char* path;
        const char* name;
    };
    // Names are compared as UTF-8 bytes, and a path that ends in a slash has an empty name.
    const Case cases[] = {
        {"/films/reel 1/cut v2.mov", "cut v2.mov"},
        {"cut.mov", "cut.mov"},
        {"/films/Caf\xc3\xa9 \xe2\x80\x94 v3.mp4", "Caf\xc3\xa9 \xe2\x80\x94 v3.mp4"},
        {"/films/", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PictureFingerprint::FileName(c.path), c.name) << c.path;
    EXPECT_EQ(PictureFingerprint::U8(std::filesystem::path("/a/\xc3\xa9.mov")), "/a/\xc3\xa9.mov");
}
