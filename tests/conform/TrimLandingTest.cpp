// Conforms from the picture alone, no EDL: a pair of cuts whose every frame
// is distinct, read through the matcher (synthetic fingerprints, and real
// movies when ffmpeg can make them) and landed on events at the frames that
// trims make or break.
#include "conform/ConformApply.h"
#include "conform/PictureFingerprint.h"
#include "conform/PictureMatcher.h"
#include "model/Engine.h"
#include "model/SyncEvent.h"

#include "support/CutDescription.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace PictureConform;
using CutFixture::Seg;

namespace {

// Session time in seconds where the picture starts. ConformApplyToSession gets it for both of its
// offsets, so an event's expected time differs from its old one only by how far its frame moved.
constexpr double kTrimOldOff = 10.0;

// Where the new cut shows an old frame's picture: its new frame, -1 when the
// new cut leaves it out.
int32_t TrimNewFrameOf(const CutFixture::Cut& oldCut, const CutFixture::Cut& newCut, int32_t oldFrame)
{
    const std::vector<CutFixture::FrameSource> was = CutFixture::CutSources(oldCut);
    const std::vector<CutFixture::FrameSource> now = CutFixture::CutSources(newCut);
    // Each list holds one entry per frame of its cut, so the frame number is the index and
    // oldFrame must lie inside the old cut. Old frame 102 is C's frame 6, which the new cut shows
    // at 48 + 48 + 47 = 143.
    const CutFixture::FrameSource& s = was[(size_t)oldFrame];
    for (size_t n = 0; n < now.size(); ++n)
        if (now[n].shot == s.shot && now[n].frame == s.frame)
            return (int32_t)n;
    return -1;
}

std::string TrimSeconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s);
    return text;
}

struct TrimProbe {
    const char* what;
    int32_t oldFrame;
};

} // namespace

TEST(TrimLanding, HeadTrimsLandOnTheirFirstKeptFrameAndParkWhatTheyCut)
{
    // Seven shots of 48 frames. The new cut moves F up behind A, trims the
    // heads of B, C and D by 1, 6 and 12 frames and E's tail by 12.
    const CutFixture::Cut oldCut{{Seg(1, 0, 48), Seg(2, 0, 48), Seg(3, 0, 48), Seg(4, 0, 48), Seg(5, 0, 48),
                                  Seg(6, 0, 48), Seg(7, 0, 48)}};
    // The kept lengths put A at new frame 0, F at 48, B at 96, C at 143, D at 185, E at 221 and G
    // at 257, for 305 frames in all.
    const CutFixture::Cut newCut{{Seg(1, 0, 48), Seg(6, 0, 48), Seg(2, 1, 48), Seg(3, 6, 48), Seg(4, 12, 48),
                                  Seg(5, 0, 36), Seg(7, 0, 48)}};
    std::vector<TrimProbe> probes = {
        {"A's last frame", 47},         {"B's first kept frame", 49},  {"C's first kept frame", 102},
        {"D's first kept frame", 156},  {"E's last kept frame", 227},  {"F's first frame", 240},
        {"F's last frame", 287},        {"G's first frame", 288},
    };
    // Each cut frame gets an event of its own, so a trim found even one frame off shows as an
    // event landed that should be parked, or the reverse.
    for (int32_t k = 0; k < 1; ++k)
        probes.push_back({"B's trimmed head", 48 + k});
    for (int32_t k = 0; k < 6; ++k)
        probes.push_back({"C's trimmed head", 96 + k});
    for (int32_t k = 0; k < 12; ++k)
        probes.push_back({"D's trimmed head", 144 + k});
    for (int32_t k = 0; k < 12; ++k)
        probes.push_back({"E's trimmed tail", 228 + k});

    struct Source {
        const char* what;
        Fingerprint oldFp, newFp;
    };
    std::vector<Source> sources;
    sources.push_back({"synthetic", CutFixture::SyntheticFingerprint(oldCut, "old.mov"),
                       CutFixture::SyntheticFingerprint(newCut, "new.mov")});
    const std::string oldMovie = CutFixture::Movie(oldCut), newMovie = CutFixture::Movie(newCut);
    // Without both movies the test still runs, on the synthetic pair alone.
    if (!oldMovie.empty() && !newMovie.empty()) {
        Source movies{"movies", {}, {}};
        std::string error;
        ASSERT_TRUE(PictureFingerprint::FingerprintVideo(oldMovie, movies.oldFp, nullptr, {}, error)) << error;
        ASSERT_TRUE(PictureFingerprint::FingerprintVideo(newMovie, movies.newFp, nullptr, {}, error)) << error;
        sources.push_back(std::move(movies));
    }

    for (const Source& source : sources) {
        SCOPED_TRACE(source.what);
        const ConformMap map = Match(source.oldFp, source.newFp, Params{}, nullptr, {}, nullptr);
        ASSERT_EQ(map.status, ConformMap::Ok) << map.message;
        // Clears the events the previous source left. The checks below pair event i with probe i,
        // which holds only when the list starts empty.
        ResetSessionForTest();
        for (const TrimProbe& p : probes) {
            SyncEvent e;
            // Half a frame in keeps the event clear of both frame edges, where float rounding
            // could tip it to a neighbour. Old frame 102 is placed at 10 + 102.5 / 24 = 14.271 and
            // expected at 10 + 143.5 / 24 = 15.979.
            e.time = (float)(kTrimOldOff + (p.oldFrame + 0.5) / 24.0);
            e.duration = (float)(1.0 / 24.0);
            eng.events.push_back(e);
        }
        float in = 0.0f, out = 0.0f;
        ConformApplyToSession(map, kTrimOldOff, kTrimOldOff, in, out, false, TrimSeconds);
        const double pictureEnd = kTrimOldOff + map.newMovie.frames / 24.0;
        for (size_t i = 0; i < probes.size(); ++i) {
            const TrimProbe& p = probes[i];
            const SyncEvent& e = eng.events.View()[i];
            const int32_t want = TrimNewFrameOf(oldCut, newCut, p.oldFrame);
            if (want >= 0) {
                // A frame lasts about 0.0417 s, so this tolerance fails a landing one frame off
                // yet leaves room for the float time.
                EXPECT_NEAR(e.time, kTrimOldOff + (want + 0.5) / 24.0, 1e-4)
                    << p.what << " (old frame " << p.oldFrame << ") lands on new frame " << want;
                EXPECT_EQ(e.conformFlags & kConformParked, 0) << p.what << " (old frame " << p.oldFrame << ")";
            } else {
                EXPECT_EQ(e.conformFlags & kConformParked, kConformParked)
                    << p.what << " (old frame " << p.oldFrame << ") is parked";
                // A parked event must lie past the end of the new picture, at 10 + 305 / 24 =
                // 22.708.
                EXPECT_GT(e.time, pictureEnd) << p.what << " (old frame " << p.oldFrame << ")";
            }
        }
    }
    ResetSessionForTest();
}
