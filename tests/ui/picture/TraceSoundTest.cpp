#include "ui/picture/TraceSound.h"

#include "model/Engine.h"
#include "model/InspectorServices.h"
#include "model/UIState.h"
#include "model/Undo.h"

#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// A 3 s file, silent but for a noise burst from 1 s to 2 s: a trace finds it.
std::string WriteTraceBurst(const std::string& path)
{
    WavFixture::Spec spec;
    spec.rate = 48000;
    spec.frames = 3 * 48000;
    spec.gen = [](int64_t f, int) {
        if (f < 48000 || f >= 96000)
            return 0.0f;
        uint32_t x = (uint32_t)f * 2654435761u;
        x ^= x >> 15;
        return 0.4f * ((float)(x & 0xffff) / 32768.0f - 1.0f);
    };
    return WavFixture::WriteChecked(path, spec);
}

struct TraceSoundTest : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        ResetSessionForTest();
        dir = TestEnv::MakeScratchDir("trace");
    }
    void TearDown() override
    {
        ui.openFileDialog = nullptr;
        ResetSessionForTest();
    }
};

TEST(TraceSound, StartAlignsThePeak)
{
    EXPECT_FLOAT_EQ(TraceAlignedStart(5.0f, 1.2f, true), 3.8f);
    EXPECT_FLOAT_EQ(TraceAlignedStart(0.5f, 1.2f, true), 0.0f);
    EXPECT_FLOAT_EQ(TraceAlignedStart(5.0f, 1.2f, false), 5.0f);
    EXPECT_FLOAT_EQ(TraceAlignedStart(-1.0f, 0.0f, false), 0.0f);
}

TEST_F(TraceSoundTest, TraceIntoNewContourMakesOneSelectedEvent)
{
    const std::string burst = WriteTraceBurst(dir + "/burst.wav");
    WavFixture::Spec quiet;
    quiet.rate = 48000;
    quiet.frames = 48000;
    quiet.gen = [](int64_t, int) { return 0.0f; };
    const std::string silent = WavFixture::WriteChecked(dir + "/silent.wav", quiet);
    const size_t undo0 = g_undoStack.size();
    EXPECT_EQ(TraceIntoNewContour(silent, 0.0f, 0.0f, 5.0f, true, nullptr), -1);
    EXPECT_EQ(ui.statusText, "Nothing to trace in that sound");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 4.0f);
    EXPECT_EQ(g_undoStack.size(), undo0);
    EXPECT_TRUE(eng.events.empty());

    eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
    ui.SelectOnly(0);
    const std::string label(80, 'x');
    const int i = TraceIntoNewContour(burst, 0.0f, 0.0f, 5.0f, true, label.c_str());
    ASSERT_EQ(i, 1);
    EXPECT_EQ(g_undoStack.size(), undo0 + 1);
    EXPECT_EQ(ui.selectedEvents, std::set<int32_t>{1});
    EXPECT_EQ(eng.events[1].shape, ShapeType::Contour);
    EXPECT_EQ(std::string(eng.events[1].folder), std::string(63, 'x'));
    EXPECT_GT(eng.events[1].duration, 0.5f);
}

TEST_F(TraceSoundTest, TraceSoundIntoEventAsksForAFile)
{
    const std::string burst = WriteTraceBurst(dir + "/burst.wav");
    const int spot = eng.AddEvent(2.0f, ShapeType::Spot, 0.5f);
    const int contour = eng.AddEvent(10.0f, ShapeType::Contour, 0.5f);
    std::string title, types, answer;
    int asked = 0;
    EXPECT_FALSE(TraceSoundIntoEvent(contour)) << "no hook";
    ui.openFileDialog = [&](const char* t, const char* e) {
        asked++;
        title = t;
        types = e;
        return answer;
    };
    EXPECT_FALSE(TraceSoundIntoEvent(spot));
    EXPECT_EQ(asked, 0) << "Contour events only";
    const size_t undo0 = g_undoStack.size();
    EXPECT_FALSE(TraceSoundIntoEvent(contour)) << "empty answer";
    EXPECT_EQ(title, "Trace from Sound");
    EXPECT_EQ(types, "wav,aif,aiff,aifc,flac,ogg,caf,mp3,w64,rf64,bwf");
    EXPECT_EQ(g_undoStack.size(), undo0);
    answer = burst;
    const float time = eng.events[(size_t)contour].time;
    ASSERT_TRUE(TraceSoundIntoEvent(contour));
    EXPECT_EQ(g_undoStack.size(), undo0 + 1);
    EXPECT_FLOAT_EQ(eng.events[(size_t)contour].time, time);
    EXPECT_NEAR(eng.events[(size_t)contour].duration, 1.073f, 0.012f);
    ui.openFileDialog = nullptr;
}

} // namespace
