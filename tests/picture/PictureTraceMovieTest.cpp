// The picture trace worker end to end on a real movie: 20 s of a panning
// texture with three white flashes and a hard cut, sampled, measured,
// detected and written to a trace file that standard JSON tools read.
//
// The golden trace (tests/picture/golden/trace_flashes.twtrace) is compared
// number by number within 1e-4. After a deliberate change to the analysis,
// regenerate it with
//   TW_UPDATE_GOLDEN=1 build/tests/tw_test_picture --gtest_filter='PictureTraceMovieTest.*'
// and review the difference before committing it.
#include "picture/PictureTraceWorker.h"

#include "model/Engine.h"
#include "model/JsonValue.h"
#include "model/UIState.h"
#include "picture/VideoAnalyzer.h"
#include "picture/VideoPlayer.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/TestShell.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// Every number of two documents within tol, every other value equal; the
// movie path (where the fixture was made) is left out.
void ExpectSameTrace(const JsonValue& got, const JsonValue& want, const std::string& where, double tol)
{
    ASSERT_EQ(got.type, want.type) << where;
    switch (got.type) {
    case JsonType::Number:
        EXPECT_NEAR(got.number, want.number, tol) << where;
        break;
    case JsonType::String:
        EXPECT_EQ(got.text, want.text) << where;
        break;
    case JsonType::Array:
        ASSERT_EQ(got.items.size(), want.items.size()) << where;
        for (size_t i = 0; i < got.items.size(); i++)
            ExpectSameTrace(got.items[i], want.items[i], where + "[" + std::to_string(i) + "]", tol);
        break;
    case JsonType::Object:
        ASSERT_EQ(got.members.size(), want.members.size()) << where;
        for (size_t i = 0; i < got.members.size(); i++) {
            ASSERT_EQ(got.members[i].first, want.members[i].first) << where;
            if (got.members[i].first != "path")
                ExpectSameTrace(got.members[i].second, want.members[i].second, where + "." + got.members[i].first, tol);
        }
        break;
    default:
        EXPECT_EQ(got.boolean, want.boolean) << where;
        break;
    }
}

struct PictureTraceMovieTest : ::testing::Test {
    void SetUp() override
    {
        movie = MovieFixture::Path(MovieFixture::Kind::TraceFlashes);
        if (movie.empty())
            GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
        ResetSessionForTest();
        VideoResetLoadCancel();
        video.device = (void*)0x1; // textures are only made on the UI thread
        testing::internal::CaptureStdout();
        const bool loaded = VideoLoad(video, movie.c_str());
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(loaded) << out;
        eng.fps = 25.0f;
    }
    void TearDown() override
    {
        VideoClose(video);
        video.device = nullptr;
        ResetSessionForTest();
    }
    std::string movie;
};

} // namespace

TEST_F(PictureTraceMovieTest, FlashesAndTheCutBecomeEventsInAFileToolsRead)
{
    const std::string dir = TestEnv::MakeScratchDir("trace_movie");
    VideoAnalyzer a = TraceAnalyzer();
    ResetAnalysis(a, video.duration, 10.0f);
    ui.traceRunning = true;
    PictureTraceWorker(10.0f, dir + "/show.proj", movie);
    ASSERT_FALSE(ui.traceRunning.load());
    ASSERT_TRUE(ui.opticalValid.load());
    EXPECT_NEAR(ui.busyProgress.load(), 1.0f, 0.05f);

    // A spot on each flash.
    for (float flash : {3.0f, 7.5f, 12.0f}) {
        bool found = false;
        for (const VideoDetectedEvent& e : ui.optical.events)
            found |= e.type == 0 && std::fabs(e.time - flash) <= 0.15f;
        EXPECT_TRUE(found) << "no spot at the flash at " << flash << " s";
    }
    // The shots, worked out by hand: the hard cut at 15.0 s is row 150. Each
    // flash is one sampled row (30, 75, 120) whose histogram change into the
    // white equals the change back out on the next row; a boundary must
    // exceed the row after it, so the way out (31, 76, 121) is the one kept.
    EXPECT_EQ(TraceDetect::ShotBoundaries(ui.optical.frames), (std::vector<int32_t>{0, 31, 76, 121, 150, 200}));

    const std::string file = dir + "/trace_flashes_trace.twtrace";
    const std::string text = TestEnv::ReadBytes(file);
    ASSERT_FALSE(text.empty());
    const JsonValue doc = ParseJsonDocument(text);
    EXPECT_EQ(doc["frame_columns"].items.size(), 17u);
    EXPECT_NEAR((double)doc["frames"].items.size(), 200.0, 1.0);
    for (const JsonValue& row : doc["frames"].items)
        ASSERT_EQ(row.items.size(), 17u);
    EXPECT_EQ(doc["source"]["width"].number, 320.0);
    EXPECT_EQ(doc["source"]["sourceFps"].number, 25.0);

    int status = -1;
    TestShell::Run("python3 -m json.tool '" + file + "' > /dev/null 2>&1", &status);
    EXPECT_EQ(status, 0) << "python3 -m json.tool refuses the file";
    if (TestShell::HaveTool("jq")) {
        const std::string rows = TestShell::Run("jq '.frames | length' '" + file + "'", &status);
        EXPECT_EQ(status, 0) << "jq refuses the file";
        EXPECT_EQ(std::atoi(rows.c_str()), (int)doc["frames"].items.size());
    }

    const std::string golden = std::string(TW_PICTURE_GOLDEN_DIR) + "/trace_flashes.twtrace";
    if (std::getenv("TW_UPDATE_GOLDEN")) {
        ASSERT_TRUE(TestEnv::WriteBytes(golden, text));
        return;
    }
    const std::string want = TestEnv::ReadBytes(golden);
    ASSERT_FALSE(want.empty()) << "missing golden " << golden;
    ExpectSameTrace(doc, ParseJsonDocument(want), "", 1e-4);
}
