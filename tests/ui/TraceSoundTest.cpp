/*
 * Builds a WAV with one second of noise between silences, attaches it to an event as a layer, and
 * checks that tracing fits the event to the noise.
 */
#include "model/Engine.h"
#include "model/InspectorServices.h"
#include "model/UIState.h"

#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

namespace {

TEST(TraceSound, EventTakesTheTraceOfItsLayer)
{
    WavFixture::Spec spec;
    spec.rate = 48000;
    spec.frames = 3 * 48000;
    spec.gen = [](int64_t f, int) {
        if (f < 48000 || f >= 96000)
            return 0.0f;
        // Hashing the frame index repeats the same noise every run, from -0.4 to just under 0.4.
        uint32_t x = (uint32_t)f * 2654435761u;
        x ^= x >> 15;
        return 0.4f * ((float)(x & 0xffff) / 32768.0f - 1.0f);
    };
    const std::string path = TestEnv::MakeScratchDir("trace") + "/burst.wav";
    ASSERT_TRUE(WavFixture::Write(path, spec));

    const int i = eng.AddEvent(10.0f, ShapeType::Contour, 0.5f);
    EXPECT_FALSE(TraceSoundIntoEvent(i)); // no layer yet
    ResultBlock r;
    r.eventIdx = i;
    r.filepath = path;
    r.startTime = 10.0f;
    r.sourceOffset = 0.0f;
    r.sourceDuration = 3.0f;
    eng.results.push_back(r);
    ASSERT_TRUE(TraceSoundIntoEvent(i));
    const SyncEvent& ev = eng.events[(size_t)i];
    // The noise starts 1 s into a layer placed at 10 s; the expected span runs from 10.982 to
    // about 12.055, slightly wider than 11 to 12.
    EXPECT_NEAR(ev.duration, 1.073f, 0.012f);
    EXPECT_NEAR(ev.time - ev.syncOffset, 10.982f, 0.006f);
    EXPECT_EQ(ui.pendingBuild, BuildRequest::OneEvent);
    EXPECT_FALSE(TraceSoundIntoEvent(-1));
}

} // namespace
