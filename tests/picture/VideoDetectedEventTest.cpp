// Event building over composite curves built directly: a flash, a swell, the
// envelope's row limit, the background layer, intensity curves, run merging,
// and the ranges every event keeps over many random pictures.
#include "picture/VideoAnalyzer.h"

#include "tests/picture/TraceFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using FA = FrameAnalysis;

// n rows at 10 a second with the given composite (0 past its end), the
// thresholds worked out over one shot, all rows fed.
std::vector<int32_t> SetCurve(TraceFixture& t, int32_t n, const std::vector<float>& composite)
{
    // Rows are made afresh, so each measure not set below is 0. With no histogram change there is
    // no cut, and the boundaries come out as {0, n}. A test that wants an impact on a row must set
    // it after this call.
    t.trace.frames.assign((size_t)n, FrameAnalysis());
    for (int32_t i = 0; i < n; i++) {
        float* f = t.trace.frames[(size_t)i].features;
        f[FA::kTime] = 0.1f * (float)i;
        f[FA::kBrightness] = 0.5f;
        // A curve shorter than n is padded with silence, and an empty one gives n silent rows,
        // which Spots relies on.
        f[FA::kComposite] = (size_t)i < composite.size() ? composite[(size_t)i] : 0.0f;
    }
    t.trace.duration = 0.1f * (float)n;
    t.fed = n;
    const std::vector<int32_t> shots = TraceDetect::ShotBoundaries(t.trace.frames);
    // The thresholds are worked out from the composite, so they come after the loop. A window of 4
    // s at 10 rows a second reaches 20 rows to each side: row 30 of 60 is judged against rows 10
    // to 50.
    TraceDetect::Thresholds(t.trace.frames, shots, 10.0f, 4.0f);
    return shots;
}

// Goes straight to the event building. DetectEvents would first work out the composite again from
// the measures, which are 0 here, and the curve made by hand would be lost.
void Build(TraceFixture& t, const std::vector<int32_t>& shots)
{
    TraceDetect::BuildEvents(t.trace, shots, VideoAnalysisParams(), t.model);
}

// The pointers lead into the trace's own event list, so they hold only until that list is built
// again or changed.
std::vector<const VideoDetectedEvent*> OfType(const TraceFixture& t, int32_t type)
{
    std::vector<const VideoDetectedEvent*> out;
    for (const VideoDetectedEvent& e : t.trace.events)
        if (e.type == type)
            out.push_back(&e);
    return out;
}

TEST(VideoDetectedEvents, IsolatedFlashIsOneFullSpot)
{
    TraceFixture t;
    std::vector<float> c(60, 0.0f);
    c[30] = 0.8f;
    const std::vector<int32_t> shots = SetCurve(t, 60, c);
    // Only the composite makes the peak. The impacts of rows 29 to 31 (0, 1, 0.2) serve to place
    // it between rows.
    t.trace.frames[30].features[FA::kImpact] = 1.0f;
    t.trace.frames[31].features[FA::kImpact] = 0.2f; // the parabola leans right
    Build(t, shots);
    // Picking by type leaves out the envelope's events, which a trace of 60 rows is long enough to
    // have.
    const std::vector<const VideoDetectedEvent*> spots = OfType(t, 0);
    ASSERT_EQ(spots.size(), 1u);
    const VideoDetectedEvent& e = *spots[0];
    // The top of the parabola through 0, 1 and 0.2 lies 0.5 x (0 - 0.2) / (0 - 2 + 0.2) = 0.056
    // rows after row 30, so the time is about 3.0056 s, not 3.0.
    EXPECT_NEAR(e.time, 3.0f + 0.1f * 0.5f * (-0.2f) / (0.2f - 2.0f), 1e-5f);
    EXPECT_FLOAT_EQ(e.confidence, 1.0f);
    EXPECT_FLOAT_EQ(e.intensity, 1.0f);
    EXPECT_FLOAT_EQ(e.suggestedGain, 1.0f);
    // The offset is how far the event starts before its time, so a spot starts right on the flash.
    EXPECT_EQ(e.suggestedSyncOffset, 0.0f);
    EXPECT_EQ(e.suggestedSpread, 0.0f);
    EXPECT_FLOAT_EQ(e.suggestedDuration, 0.3f);
    EXPECT_EQ(e.suggestedShape, 0);
    EXPECT_EQ(e.peelLayer, 0);
    EXPECT_FALSE(e.traceLayer);
    EXPECT_EQ(e.shotIndex, 0);
    EXPECT_FLOAT_EQ(e.depthSalience, 1.0f);
    EXPECT_FLOAT_EQ(e.sliceHeight, 1.0f);
    EXPECT_FLOAT_EQ(e.visBrightness, 0.5f);
    EXPECT_TRUE(e.hasIntensityCurve);
    EXPECT_TRUE(e.accepted);
    EXPECT_FLOAT_EQ(t.trace.maxCompositeEnergy, 0.8f);
    // The rows keep the composite and thresholds the passes carved.
    EXPECT_FLOAT_EQ(t.trace.frames[30].features[FA::kComposite], 0.8f);
}

TEST(VideoDetectedEvents, WideSwellIsACluster)
{
    TraceFixture t;
    // A bell around row 40 (4.0 s) with a deviation of 6 rows: it is above half its height for
    // about 14 rows, or 1.4 s, where the flash above fills a single row.
    std::vector<float> c(80);
    for (int32_t i = 0; i < 80; i++)
        c[(size_t)i] = std::exp(-0.5f * ((float)i - 40.0f) * ((float)i - 40.0f) / 36.0f);
    Build(t, SetCurve(t, 80, c));
    ASSERT_FALSE(t.trace.events.empty());
    const VideoDetectedEvent* swell = nullptr;
    // Other layers and the envelope can add events of their own, so the swell is looked up by
    // layer and time, not by its place in the list.
    for (const VideoDetectedEvent& e : t.trace.events)
        if (e.peelLayer == 0 && std::fabs(e.time - 4.0f) < 0.05f)
            swell = &e;
    ASSERT_NE(swell, nullptr);
    EXPECT_EQ(swell->type, 1);
    EXPECT_EQ(swell->suggestedShape, 1);
    EXPECT_GE(swell->suggestedDuration, 0.6f);
    EXPECT_LE(swell->suggestedDuration, 6.0f);
    // Half the duration lies before the anchor, which is why the curve's top is expected near
    // point 128 of 256.
    EXPECT_FLOAT_EQ(swell->suggestedSyncOffset, swell->suggestedDuration / 2.0f);
    EXPECT_GE(swell->suggestedSpread, 0.1f);
    EXPECT_LE(swell->suggestedSpread, 0.5f);
    // Its curve rises to the anchor in the middle and falls again.
    EXPECT_LT(swell->intensityCurve[0], 0.5f);
    EXPECT_GT(swell->intensityCurve[128], 0.95f);
    EXPECT_LT(swell->intensityCurve[255], 0.5f);
}

TEST(VideoDetectedEvents, CurveStopsAtTheMovieEnd)
{
    // A swell near the end of a movie that ends on the last row.
    TraceFixture t;
    std::vector<float> c(40);
    for (int32_t i = 0; i < 40; i++)
        c[(size_t)i] = std::exp(-0.5f * ((float)i - 34.0f) * ((float)i - 34.0f) / 25.0f);
    const std::vector<int32_t> shots = SetCurve(t, 40, c);
    // Must follow SetCurve, which sets the duration to 4.0 s for these 40 rows.
    t.trace.duration = 3.5f; // the rows run on past the movie's end
    Build(t, shots);
    const VideoDetectedEvent* swell = nullptr;
    for (const VideoDetectedEvent& e : t.trace.events)
        if (e.peelLayer == 0 && e.type == 1 && std::fabs(e.time - 3.4f) < 0.05f)
            swell = &e;
    ASSERT_NE(swell, nullptr);
    const float start = std::max(0.0f, swell->time - swell->suggestedSyncOffset);
    // Without this the test could pass with nothing to cut off. A swell of 0.6 s at 3.4 s, for
    // example, would run from 3.1 to 3.7 s, past the end at 3.5 s.
    ASSERT_GT(start + swell->suggestedDuration, 3.5f);
    Curve expect;
    // The expected curve spreads all its points between the start and 3.5 s. Sampling up to the
    // event's full duration and holding the last value would give other numbers.
    TraceDetect::IntensityCurve(t.trace.frames, 10.0f, start, 3.5f, expect);
    for (int k = 0; k < kCurvePoints; k++)
        EXPECT_FLOAT_EQ(swell->intensityCurve[(size_t)k], expect[(size_t)k]) << k;
}

TEST(VideoDetectedEvents, IntensityCurves)
{
    TraceFixture t;
    // Eleven rows at 10 a second reach from 0 to exactly 1.0 s, so the span below begins on the
    // first row and ends on the last.
    std::vector<float> ramp(11);
    for (int32_t i = 0; i < 11; i++)
        ramp[(size_t)i] = 0.1f * (float)i;
    SetCurve(t, 11, ramp);
    Curve out;
    // Over the whole ramp: a straight line from 0 to 1.
    TraceDetect::IntensityCurve(t.trace.frames, 10.0f, 0.0f, 1.0f, out);
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    // Point 128 falls at 0.502 s, between rows 5 and 6, so the value shows that the curve is
    // interpolated and does not jump from row to row.
    EXPECT_NEAR(out[128], 128.0f / 255.0f, 1e-5f);
    EXPECT_FLOAT_EQ(out[255], 1.0f);
    // Past the last row the curve holds the last value.
    TraceDetect::IntensityCurve(t.trace.frames, 10.0f, 0.5f, 2.0f, out);
    EXPECT_FLOAT_EQ(out[255], 1.0f);
    // Point k lies at 0.5 + 1.5 x k / 255 s: point 85 meets the last row at 1.0 s, and point 200,
    // at about 1.68 s, is well past it.
    EXPECT_FLOAT_EQ(out[200], 1.0f);
    // A flat span is 0.5 throughout.
    SetCurve(t, 11, std::vector<float>(11, 0.4f));
    TraceDetect::IntensityCurve(t.trace.frames, 10.0f, 0.2f, 0.9f, out);
    // The rows hold 0.4, so 0.5 is not a copied value: a span without any rise or fall has no
    // range to scale by.
    for (float v : out)
        EXPECT_EQ(v, 0.5f);
}

TEST(VideoDetectedEvents, FlatSurroundingsPutAnEventInTheBackground)
{
    // The same small bump on a high plateau (never below 80 % around it)
    // and on silence.
    struct Case {
        const char* name;
        float ground;
        bool background;
    } cases[] = {{"plateau", 1.0f, true}, {"silence", 0.0f, false}};
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        TraceFixture t;
        std::vector<float> c(60, cs.ground);
        // On the plateau the bump is 1.1 and 80 % of it is 0.88, which the ground of 1.0 never
        // goes below. On silence the bump is 0.1 and the ground drops to 0 at once.
        c[30] = cs.ground + 0.1f;
        Build(t, SetCurve(t, 60, c));
        const VideoDetectedEvent* bump = nullptr;
        for (const VideoDetectedEvent& e : t.trace.events)
            if (e.type == 0 && std::fabs(e.time - 3.0f) < 0.05f)
                bump = &e;
        ASSERT_NE(bump, nullptr);
        EXPECT_EQ(bump->traceLayer, cs.background);
        EXPECT_EQ(bump->tier, cs.background ? 1 : 0);
    }
}

TEST(VideoDetectedEvents, EnvelopeNeedsElevenRows)
{
    // Peak events carry their row's brightness (0.5 here), envelope events 0.
    for (int32_t n : {10, 30}) {
        SCOPED_TRACE(n);
        TraceFixture t;
        std::vector<float> c((size_t)n, 0.0f);
        c[(size_t)n / 2] = 1.0f;
        Build(t, SetCurve(t, n, c));
        int32_t envelope = 0;
        // Adds 1 for each event without brightness. This tells the two kinds apart only because
        // SetCurve gives every row 0.5.
        for (const VideoDetectedEvent& e : t.trace.events)
            envelope += e.visBrightness == 0.0f;
        // Even ten rows give the peak's event, so a count of 0 below means that the envelope was
        // left out, not that nothing was found.
        EXPECT_FALSE(t.trace.events.empty());
        if (n < 11)
            EXPECT_EQ(envelope, 0);
        else
            EXPECT_GT(envelope, 0);
    }
}

// Spots at the given times and intensities, rows for 6 s.
void Spots(TraceFixture& t, const std::vector<float>& times, const std::vector<float>& levels)
{
    // Gives silent rows and a duration of 6 s. The spots do not come from the curve but are put
    // into the list by hand, so MergeRuns is tested alone.
    SetCurve(t, 60, {});
    t.trace.events.clear();
    for (size_t k = 0; k < times.size(); k++) {
        VideoDetectedEvent e;
        e.time = times[k];
        e.type = e.suggestedShape = 0;
        e.tier = 0;
        e.intensity = levels[k];
        e.suggestedDuration = 0.3f;
        e.suggestedSyncOffset = 0.0f;
        t.trace.events.push_back(e);
    }
}

TEST(VideoDetectedEvents, RegularRunMergesIntoOneEvent)
{
    TraceFixture t;
    const std::vector<float> times = {1.5f, 0.5f, 1.0f, 2.0f, 2.5f, 3.0f, 3.5f}; // met out of order
    Spots(t, times, std::vector<float>(7, 0.6f));
    TraceDetect::MergeRuns(t.trace);
    ASSERT_EQ(t.trace.events.size(), 1u);
    const VideoDetectedEvent& e = t.trace.events[0];
    // All hits are equally strong, so the earliest is the anchor. The event covers the first hit
    // to the last, 3.5 - 0.5 = 3.0 s, and its offset is 0 because it starts on its anchor.
    EXPECT_FLOAT_EQ(e.time, 0.5f);
    EXPECT_EQ(e.type, 1);
    EXPECT_EQ(e.suggestedShape, 1);
    EXPECT_EQ(e.tier, 1);
    EXPECT_FLOAT_EQ(e.suggestedDuration, 3.0f);
    EXPECT_EQ(e.suggestedSyncOffset, 0.0f);
    EXPECT_TRUE(e.hasIntensityCurve);
    EXPECT_FLOAT_EQ(e.intensity, 0.6f);
}

TEST(VideoDetectedEvents, RunsThatAreNotRegularStay)
{
    struct Case {
        const char* name;
        // Each case breaks one condition. The first keeps the rhythm but has 0.8 among 0.4. Four
        // hits are too few, while five merge in the next test. The third has gaps of 0.2, 0.9,
        // 0.2, 1.1 and 0.2 s. In the last, the gap of 1.5 s leaves two groups of three.
        std::vector<float> times, levels;
    } cases[] = {
        {"one hit twice as strong", {0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.5f}, {0.4f, 0.4f, 0.4f, 0.8f, 0.4f, 0.4f, 0.4f}},
        {"only four", {0.5f, 1.0f, 1.5f, 2.0f}, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"uneven rhythm", {0.5f, 0.7f, 1.6f, 1.8f, 2.9f, 3.1f}, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}},
        {"a gap over 1.2 s", {0.5f, 1.0f, 1.5f, 3.0f, 3.5f, 4.0f}, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceFixture t;
        Spots(t, c.times, c.levels);
        TraceDetect::MergeRuns(t.trace);
        EXPECT_EQ(t.trace.events.size(), c.times.size());
        for (const VideoDetectedEvent& e : t.trace.events)
            EXPECT_EQ(e.type, 0);
    }
}

TEST(VideoDetectedEvents, RunAnchorsOnItsStrongestHit)
{
    TraceFixture t;
    // Hits of 0.7 among 0.5 are still even enough to merge. Two of them tie, and the earlier one,
    // at 1.5 s, becomes the anchor. The run starts at 0.5 s, hence the offset of 1.0 s.
    Spots(t, {0.5f, 1.0f, 1.5f, 2.0f, 2.5f}, {0.5f, 0.5f, 0.7f, 0.7f, 0.5f});
    TraceDetect::MergeRuns(t.trace);
    ASSERT_EQ(t.trace.events.size(), 1u);
    EXPECT_FLOAT_EQ(t.trace.events[0].time, 1.5f);
    EXPECT_FLOAT_EQ(t.trace.events[0].suggestedDuration, 2.0f);
    EXPECT_FLOAT_EQ(t.trace.events[0].suggestedSyncOffset, 1.0f);
}

TEST(VideoDetectedEvents, EveryEventStaysInItsRangesOverRandomPictures)
{
    // The fixed seed makes the same build draw the same pictures each time, so a failing round can
    // be run again. Adding or moving a draw changes all the pictures after it.
    std::mt19937 rng(20261217);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(round);
        // From 5 to 304 rows. Five is the fewest that detection looks for events in, and lengths
        // under 11 also cover pictures without an envelope.
        const int32_t n = 5 + (int32_t)(rng() % 300);
        TraceFixture t((size_t)n);
        t.trace.duration = 0.1f * (float)n;
        // Every fourth round uses a trained model. The fixture is new in each round, so the model
        // does not carry over to the next.
        if (round % 4 == 3)
            t.model.tm_valid = true, t.model.tm_w[2] = 1.5f, t.model.tm_defaultCompositeMean = 0.2f,
            t.model.tm_spotDurScale = 1.5f;
        // Bursts, swells and cuts over noise, as raw measures.
        const float noise = 0.05f * u(rng);
        for (int32_t i = 0; i < n; i++) {
            float* f = t.trace.frames[(size_t)i].features;
            f[FA::kTime] = 0.1f * (float)i;
            f[FA::kBrightness] = u(rng);
            f[FA::kColorTemp] = 2.0f * u(rng) - 1.0f;
            // Noise, a burst in about one row of twenty, and the upper halves of a sine as swells.
            // Its period goes from about 126 rows down to 25 as round % 5 goes from 0 to 4.
            f[FA::kMotion] = noise * u(rng) + (u(rng) < 0.05f ? u(rng) : 0.0f) +
                             0.3f * std::max(0.0f, std::sin(0.05f * (float)i * (1.0f + (float)(round % 5))));
            f[FA::kBrightnessDelta] = u(rng) < 0.03f ? 2.0f * u(rng) - 1.0f : 0.0f;
            // About one row in fifty changes by 0.5 or more, above the cut threshold's floor of
            // 0.25. The others stay under 0.02.
            f[FA::kHistogramDiff] = u(rng) < 0.02f ? 0.5f + 0.5f * u(rng) : 0.02f * u(rng);
            f[FA::kForegroundMass] = u(rng);
            f[FA::kLocalMotionPeak] = f[FA::kMotion] * (1.0f + u(rng));
            f[FA::kPanX] = 2.0f * u(rng) - 1.0f;
            f[FA::kSpatialSpread] = u(rng);
            f[FA::kCameraMotion] = u(rng);
        }
        // Detection drops the rows beyond this count, so with the 0 of a new fixture no row would
        // be left.
        t.fed = n;
        DetectEvents(t.a, VideoAnalysisParams());
        // The boundaries include both 0 and the row count, so there is one shot fewer than there
        // are entries.
        const size_t shots = TraceDetect::ShotBoundaries(t.trace.frames).size() - 1;
        EXPECT_GE(t.trace.maxCompositeEnergy, 0.001f);
        float last = -1.0f;
        for (const VideoDetectedEvent& e : t.trace.events) {
            // Events come in order of time, and equal times are allowed. The start value of -1
            // lets the first one pass.
            EXPECT_GE(e.time, last);
            last = e.time;
            EXPECT_TRUE(e.type == 0 || e.type == 1);
            EXPECT_EQ(e.suggestedShape, e.type);
            EXPECT_TRUE(e.tier == 0 || e.tier == 1);
            EXPECT_GE(e.confidence, 0.0f);
            EXPECT_LE(e.confidence, 1.0f);
            EXPECT_GE(e.intensity, 0.0f);
            EXPECT_LE(e.intensity, 1.0f);
            EXPECT_GE(e.suggestedGain, 0.05f);
            EXPECT_LE(e.suggestedGain, 1.0f);
            EXPECT_GT(e.suggestedDuration, 0.0f);
            // The limit is 12 s or the whole movie if that is longer: 30.4 s for 304 rows.
            EXPECT_LE(e.suggestedDuration, std::max(12.0f, t.trace.duration));
            EXPECT_GE(e.suggestedSyncOffset, 0.0f);
            // Together with the line above, this keeps the anchor inside the event's own span.
            EXPECT_LE(e.suggestedSyncOffset, e.suggestedDuration);
            EXPECT_GE(e.suggestedWeightCenter, 0.05f);
            EXPECT_LE(e.suggestedWeightCenter, 0.95f);
            EXPECT_TRUE(e.suggestedSpread == 0.0f || (e.suggestedSpread >= 0.1f && e.suggestedSpread <= 0.5f));
            EXPECT_TRUE(e.accepted);
            EXPECT_GE(e.peelLayer, 0);
            EXPECT_LE(e.peelLayer, 3);
            EXPECT_GE(e.shotIndex, 0);
            EXPECT_LT(e.shotIndex, (int32_t)shots);
            EXPECT_GE(e.depthSalience, 0.0f);
            EXPECT_LE(e.depthSalience, 1.0f);
            EXPECT_GE(e.sliceHeight, 0.0f);
            EXPECT_LE(e.sliceHeight, 1.0f);
            ASSERT_TRUE(e.hasIntensityCurve);
            // NaN fails both comparisons, so this also catches a curve that was divided by an
            // empty range.
            for (float v : e.intensityCurve)
                ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;
        }
        // EXPECT failures do not end the test, so the loop stops here and reports only the first
        // bad round.
        if (HasFailure())
            break;
    }
}

} // namespace
