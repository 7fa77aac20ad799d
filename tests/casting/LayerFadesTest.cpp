#include "casting/LayerFades.h"

#include "casting/CastRandom.h"
#include "library/AudioFileInfo.h"
#include "model/Engine.h"
#include "model/ResultBlock.h"
#include "model/ShellServices.h"
#include "model/SyncEvent.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

Curve Filled(float v)
{
    Curve c;
    c.fill(v);
    return c;
}

// Silent before `at` (a fraction of the event), full after.
Curve StepAt(float at)
{
    Curve c;
    for (int k = 0; k < kCurvePoints; k++)
        c[(size_t)k] = (float)k / 255.0f < at ? 0.0f : 1.0f;
    return c;
}

// Full before `at`, silent after.
Curve QuietFrom(float at)
{
    Curve c;
    for (int k = 0; k < kCurvePoints; k++)
        c[(size_t)k] = (float)k / 255.0f < at ? 1.0f : 0.0f;
    return c;
}

// A seed whose next draw is exactly (top16 / 65535).
uint32_t SeedDrawing(uint32_t top16)
{
    for (uint32_t s = 0;; s++) {
        uint32_t t = s;
        CastRandom(t);
        if ((t >> 16) == top16)
            return s;
    }
}

} // namespace

TEST(LayerFades, CurveFades)
{
    SyncEvent ev;
    struct Case {
        const char* what; Curve intensity; float scale, from, to, threshold, length, fadeIn, fadeOut, tol;
    } cases[] = {
        // Threshold 0.1 means 0.46; loud everywhere gives the minimums.
        {"loud", Filled(1.0f), 1.0f, 0.0f, 1.0f, 0.1f, 4.0f, 0.01f, 0.02f, 0.0f},
        {"scaled below", Filled(1.0f), 0.45f, 0.0f, 1.0f, 0.1f, 4.0f, 1.6f, 1.6f, 0.0f},
        {"scaled above", Filled(1.0f), 0.47f, 0.0f, 1.0f, 0.1f, 4.0f, 0.01f, 0.02f, 0.0f},
        // Quiet first quarter: the fade-in covers it (the last quiet step is
        // one 1/256 before the crossing at about 0.25).
        {"quiet start", StepAt(0.25f), 1.0f, 0.0f, 1.0f, 0.1f, 4.0f, 4.0f * (0.25f - 1.0f / 256.0f), 0.02f, 0.02f},
        {"quiet end", QuietFrom(0.75f), 1.0f, 0.0f, 1.0f, 0.1f, 4.0f, 0.01f, 4.0f * (0.25f - 1.0f / 256.0f), 0.02f},
        // A layer over the event's second half, quiet from 0.5 to 0.6 of it.
        {"from the middle", StepAt(0.6f), 1.0f, 0.5f, 1.0f, 0.1f, 2.0f, 2.0f * (0.1f - 1.0f / 256.0f) / 0.5f, 0.02f, 0.02f},
        // A 1 s layer never gets a fade over 0.4 s.
        {"quiet 1 s", Filled(0.0f), 1.0f, 0.0f, 1.0f, 0.5f, 1.0f, 0.4f, 0.4f, 1e-6f},
        {"empty span", Filled(0.0f), 1.0f, 0.6f, 0.6f, 0.5f, 1.0f, 0.01f, 0.02f, 0.0f},
        {"ends NaN", Filled(0.0f), 1.0f, NAN, 1.0f, 0.5f, 1.0f, 0.01f, 0.02f, 0.0f},
        {"length NaN", Filled(0.0f), 1.0f, 0.0f, 1.0f, 0.5f, NAN, 0.01f, 0.02f, 0.0f},
        // Very short layers keep the floors even above 40 % of the length.
        {"short", Filled(0.0f), 1.0f, 0.0f, 1.0f, 0.5f, 0.02f, 0.01f, 0.02f, 0.0f},
    };
    for (const Case& c : cases) {
        ev.intensity = c.intensity;
        ev.intensityScale = c.scale;
        float in = -1.0f, out = -1.0f;
        Engine::ComputeCurveFades(ev, c.from, c.to, c.threshold, c.length, in, out);
        EXPECT_NEAR(in, c.fadeIn, c.tol) << c.what;
        EXPECT_NEAR(out, c.fadeOut, c.tol) << c.what;
    }
}

TEST(LayerFades, ContentAwareFades)
{
    SyncEvent ev;
    ev.duration = 4.0f; // from 10 s
    Curve ramp;
    for (int k = 0; k < kCurvePoints; k++)
        ramp[(size_t)k] = (float)k / 255.0f;
    AudioFileInfo varied; // continuity 0: noisy, changing material
    varied.flatness = 0.0f;
    varied.flux = 1.0f;
    varied.zeroCross = 1.0f;
    AudioFileInfo steady; // continuity 0.85
    steady.flatness = 1.0f;
    steady.flux = 0.0f;
    struct Case {
        const char* what; Curve weight; float offset; const AudioFileInfo* file; float layerWeight, start, length;
        float fadeIn, fadeOut;
    } cases[] = {
        // The layer's weight everywhere: the floors, longer for steady material.
        {"matching", Filled(0.5f), 0.0f, &varied, 0.5f, 10.0f, 4.0f, 0.04f, 0.06f},
        {"matching, steady", Filled(0.5f), 0.0f, &steady, 0.5f, 10.0f, 4.0f, 0.21f, 0.23f},
        // The weight offset counts.
        {"offset", Filled(0.3f), 0.2f, &varied, 0.5f, 10.0f, 4.0f, 0.04f, 0.06f},
        // A low layer under a rising event fades out long, where the event has
        // left its weight.
        {"rising", ramp, 0.0f, &varied, 0.0f, 10.0f, 4.0f, 0.04f, (1.0f - std::exp(-5.0f * 0.9896f * 0.9896f)) * 4.0f * 0.15f},
        {"second half", ramp, 0.0f, &varied, 0.5f, 12.0f, 2.0f, 0.04f, (1.0f - 0.29404f / 0.99986f) * 2.0f * 0.15f},
        // Far from the layer's weight everywhere: 40 % each, whatever the limit.
        {"far everywhere", Filled(0.0f), 0.0f, &steady, 1.0f, 10.0f, 3.0f, 1.2f, 1.2f},
        // A short layer: the floors scaled down together to 0.8 of its length.
        {"short", Filled(0.5f), 0.0f, &varied, 0.5f, 10.0f, 0.1f, 0.032f, 0.048f},
    };
    for (const Case& c : cases) {
        ev.weight = c.weight;
        ev.weightOffset = c.offset;
        float in = -1.0f, out = -1.0f;
        Engine::ComputeContentAwareFades(ev, 10.0f, *c.file, c.layerWeight, c.start, c.length, in, out);
        EXPECT_NEAR(in, c.fadeIn, 2e-3) << c.what;
        EXPECT_NEAR(out, c.fadeOut, 2e-3) << c.what;
    }
}

TEST(LayerFades, IntensityGain)
{
    SyncEvent ev;
    ev.time = 10.0f;
    ev.syncOffset = 1.0f; // the event runs from 9 s for 4 s
    ev.duration = 4.0f;
    for (int k = 0; k < kCurvePoints; k++)
        ev.intensity[(size_t)k] = (float)k / 255.0f;
    ev.intensityScale = 1.0f;

    // A block of length 0 keeps the raw samples: here all at the event's middle.
    ResultBlock b;
    b.startTime = 11.0f;
    b.duration = 0.0f;
    Engine::ComputeIntensityGain(ev, b);
    EXPECT_TRUE(b.hasIntGain);
    for (float g : b.intGain)
        EXPECT_NEAR(g, 0.5f, 1e-6);
    // Louder than full scale is limited to 1; a trace gain multiplies.
    ev.intensityScale = 3.0f;
    Engine::ComputeIntensityGain(ev, b);
    EXPECT_EQ(b.intGain[0], 1.0f);
    ev.hasTraceGain = true;
    ev.traceGain = Filled(0.25f);
    Engine::ComputeIntensityGain(ev, b);
    EXPECT_NEAR(b.intGain[200], 0.375f, 1e-6);
    ev.hasTraceGain = false;
    ev.intensityScale = 1.0f;

    // A block over the whole event, the intensity a step at the middle: the
    // smoothing (about 0.25 s, some 16 points here) spreads the step both
    // ways, lagging it by a few points at most, and keeps the far ends.
    ev.intensity = StepAt(0.5f);
    b.startTime = 9.0f;
    b.duration = 4.0f;
    Engine::ComputeIntensityGain(ev, b);
    EXPECT_NEAR(b.intGain[0], 0.0f, 1e-3);
    EXPECT_NEAR(b.intGain[255], 1.0f, 1e-3);
    EXPECT_GT(b.intGain[120], 0.1f); // lifted ahead of the step
    EXPECT_LT(b.intGain[150], 0.9f); // and still rising after it
    int half = 0;
    while (half < kCurvePoints && b.intGain[half] < 0.5f)
        half++;
    EXPECT_GE(half, 128);
    EXPECT_LE(half, 140);
    for (int i = 1; i < kCurvePoints; i++)
        EXPECT_GE(b.intGain[i], b.intGain[i - 1] - 1e-6f) << i;
    // Past the event's end the curve's last value holds.
    b.startTime = 12.0f;
    Engine::ComputeIntensityGain(ev, b);
    EXPECT_NEAR(b.intGain[255], 1.0f, 1e-6);
}

TEST(LayerFades, PitchVariationKeepsTheSyncPoint)
{
    const uint32_t up = SeedDrawing(65535);  // draws 1: +24 x amount
    const uint32_t down = SeedDrawing(0);    // draws 0: -24 x amount
    const uint32_t mid = SeedDrawing(32768); // draws just over 0.5: a hair sharp
    struct Case {
        const char* what; uint32_t seed; float amount, offset, sync;
        float wantShift, wantOffset, wantDurationScale, wantStartMove, wantSync;
    } cases[] = {
        // +12 semitones of a block starting 0.5 s into its file with its sync
        // point 1 s in: the file cannot start early enough, so the block moves.
        {"octave up, moved", up, 0.5f, 0.5f, 1.0f, 12.0f, 0.0f, 2.0f, 0.25f, 0.75f},
        {"octave up", up, 0.5f, 2.0f, 1.0f, 12.0f, 1.0f, 2.0f, 0.0f, 1.0f},
        {"octave down", down, 0.5f, 2.0f, 1.0f, -12.0f, 2.5f, 0.5f, 0.0f, 1.0f},
        {"two octaves up", up, 1.0f, 6.0f, 2.0f, 24.0f, 0.0f, 4.0f, 0.0f, 2.0f},
        // Under 0.1 % of speed: the pitch is noted, the region kept.
        {"hair", mid, 1.0f, 2.0f, 1.0f, 24.0f * (2.0f * 32768.0f / 65535.0f - 1.0f), 2.0f, 1.0f, 0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        ResultBlock b;
        b.sourceOffset = c.offset;
        b.sourceDuration = 3.0f;
        b.audioSyncOffset = c.sync;
        b.startTime = 20.0f;
        b.pitchShift = 1.0f; // an earlier tuning stays under the variation
        uint32_t seed = c.seed;
        ApplyPitchVariationSource(b, c.amount, seed);
        EXPECT_NE(seed, c.seed) << c.what;
        EXPECT_NEAR(b.pitchVarShift, c.wantShift, 1e-4) << c.what;
        EXPECT_NEAR(b.pitchShift, 1.0f + c.wantShift, 1e-4) << c.what;
        EXPECT_NEAR(b.sourceOffset, c.wantOffset, 1e-5) << c.what;
        EXPECT_NEAR(b.sourceDuration, 3.0f * c.wantDurationScale, 1e-5) << c.what;
        EXPECT_NEAR(b.startTime, 20.0f + c.wantStartMove, 1e-5) << c.what;
        EXPECT_NEAR(b.audioSyncOffset, c.wantSync, 1e-5) << c.what;
    }
    // No variation: nothing drawn, nothing changed.
    for (float amount : {0.0f, 0.0009f, -1.0f, NAN}) {
        ResultBlock b;
        b.sourceOffset = 1.0f;
        uint32_t seed = 42;
        ApplyPitchVariationSource(b, amount, seed);
        EXPECT_EQ(seed, 42u) << amount;
        EXPECT_EQ(b.pitchVarShift, 0.0f) << amount;
        EXPECT_EQ(b.sourceOffset, 1.0f) << amount;
    }
}

TEST(LayerFades, ShortSourcesBecomeLoops)
{
    struct Case {
        const char* what; float layer, plays, file; ProcMode procMode; bool setting, changed, loop;
    } cases[] = {
        {"9.5 s file under a 10 s layer", 10.0f, 9.5f, 9.5f, ProcMode::Plain, true, false, false},
        {"1.5 s file under 3 s", 3.0f, 1.5f, 1.5f, ProcMode::TransientAligned, true, true, true},
        {"2.5 s file under 6 s", 6.0f, 2.5f, 2.5f, ProcMode::Plain, true, true, false},
        {"already plays long enough", 3.0f, 2.8f, 2.5f, ProcMode::Plain, true, false, false},
        {"setting off", 3.0f, 1.5f, 1.5f, ProcMode::Plain, false, false, false},
        {"alloy", 3.0f, 1.5f, 1.5f, ProcMode::Alloy, true, false, false},
        {"scatter", 3.0f, 1.5f, 1.5f, ProcMode::Scatter, true, false, false},
        {"fill already", 3.0f, 1.5f, 1.5f, ProcMode::Fill, true, true, true},
        {"no layer length", 0.0f, 1.5f, 1.5f, ProcMode::Plain, true, false, false},
        {"no file length", 3.0f, 1.5f, 0.0f, ProcMode::Plain, true, false, false},
        {"file length NaN", 3.0f, 1.5f, NAN, ProcMode::Plain, true, false, false},
    };
    for (const Case& c : cases) {
        g_extendShortSources.store(c.setting);
        ResultBlock b;
        b.duration = c.layer;
        b.sourceOffset = 0.25f;
        b.sourceDuration = c.plays;
        b.procMode = c.procMode;
        b.fillChunks.push_back({1, 2, 3});
        EXPECT_EQ(ExtendShortSourceLayer(b, c.file), c.changed) << c.what;
        if (c.changed) {
            EXPECT_EQ(b.procMode, ProcMode::Fill) << c.what;
            EXPECT_EQ(b.fillLoop, c.loop) << c.what;
            EXPECT_EQ(b.sourceOffset, 0.0f) << c.what;
            EXPECT_EQ(b.sourceDuration, c.file) << c.what;
            EXPECT_TRUE(b.fillChunks.empty()) << c.what;
        } else {
            EXPECT_EQ(b.procMode, c.procMode) << c.what;
            EXPECT_EQ(b.sourceOffset, 0.25f) << c.what;
            EXPECT_EQ(b.fillChunks.size(), 1u) << c.what;
        }
    }
    g_extendShortSources.store(true);
}
