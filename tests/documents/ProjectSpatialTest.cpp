/*
 * Checks that reverb and spatial settings survive a trip through project JSON and that event pans
 * from older documents are converted. The round trips write into an object opened on a JsonWriter,
 * parse its text and read it into storage that does not yet hold the values. The spatial amounts
 * live in globals, so their test sets and clears them itself.
 */
#include "documents/ProjectSpatial.h"
#include "dsp/Spatial.h"

#include <gtest/gtest.h>

TEST(ProjectSpatial, ReverbObjectRoundTrips)
{
    ReverbParams p;
    p.enabled = false;
    p.size = 0.25f;
    p.decay = 0.875f;
    p.damping = 0.1f;
    // 0.0425 has no exact binary form, so the exact comparison below holds only if the writer
    // emits enough digits to give the same float back.
    p.preDelay = 0.0425f;
    p.diffusion = 0.33f;
    p.modulation = 0.7f;
    float sends[kReverbGroupSends] = {};
    sends[0] = 0.5f;
    sends[15] = 0.25f;
    JsonWriter w;
    w.BeginObject();
    WriteReverbObject(w, p, sends);
    w.EndObject();
    JsonValue doc = ParseJsonDocument(w.out);
    ASSERT_TRUE(doc["reverb"].IsObject());
    // Seven parameters plus groupSends make eight.
    EXPECT_EQ(doc["reverb"].members.size(), 8u);
    EXPECT_EQ(doc["reverb"]["groupSends"].items.size(), 16u);
    ReverbParams q;
    float back[kReverbGroupSends] = {};
    ReadReverbObject(doc["reverb"], q, back);
    EXPECT_EQ(back[0], 0.5f);
    EXPECT_EQ(back[15], 0.25f);
    EXPECT_FALSE(q.enabled);
    EXPECT_EQ(q.size, p.size);
    EXPECT_EQ(q.decay, p.decay);
    EXPECT_EQ(q.damping, p.damping);
    EXPECT_EQ(q.preDelay, p.preDelay);
    EXPECT_EQ(q.diffusion, p.diffusion);
    EXPECT_EQ(q.modulation, p.modulation);
}

TEST(ProjectSpatial, ReverbObjectToleratesBadMembers)
{
    ReverbParams p;
    ReadReverbObject(ParseJsonDocument(R"({"size": "big", "decay": 0.9, "enabled": 1, "damping": null})"), p, nullptr);
    EXPECT_EQ(p.size, 0.5f);
    EXPECT_EQ(p.decay, 0.9f);
    EXPECT_TRUE(p.enabled);
    EXPECT_EQ(p.damping, 0.3f);
    // An array has no named members, so p must stay as it was; the size check below covers this
    // read and the next.
    ReadReverbObject(ParseJsonDocument("[1, 2]"), p, nullptr);
    ReadReverbObject(ParseJsonDocument("{\"size\": 1e999}"), p, nullptr); // overflows to infinity
    EXPECT_EQ(p.size, 0.5f);
}

TEST(ProjectSpatial, SpatialAmountsRoundTrip)
{
    Spatial::g_amount = 0.625f;
    Spatial::g_diffuse = 0.125f;
    JsonWriter w;
    w.BeginObject();
    WriteSpatialSettings(w);
    w.EndObject();
    // Cleared so that the checks can pass only through values read from the document.
    Spatial::g_amount = 0.0f;
    Spatial::g_diffuse = 0.0f;
    ReadSpatialSettings(ParseJsonDocument(w.out));
    EXPECT_EQ(Spatial::g_amount.load(), 0.625f);
    EXPECT_EQ(Spatial::g_diffuse.load(), 0.125f);
    ReadSpatialSettings(ParseJsonDocument(R"({"spatialDiffuse": "x"})"));
    EXPECT_EQ(Spatial::g_diffuse.load(), 0.125f);
}

TEST(ProjectSpatial, LegacyPanConversion)
{
    struct Case { const char* event; float ex, ey; };
    const Case cases[] = {
        {R"({})", 1.0f, -0.5f},                       // older file: converted
        {R"({"panLaw": 1})", 1.0f, -0.5f},
        {R"({"panLaw": 2})", 1.0f, 0.0f},             // already the square law
        {R"({"panLaw": 1.9})", 1.0f, -0.5f},          // integer part 1: the older law
        {R"({"panLaw": "2"})", 1.0f, -0.5f},          // not a number
        {R"({"shape": 4})", 1.0f, 0.0f},              // scatter events keep their pan
        {R"({"shape": 3})", 1.0f, -0.5f},
    };
    for (const Case& c : cases) {
        // The conversion works in place, so each case starts again from (1, 0): a converted pan
        // ends at (1, -0.5), one left alone stays at (1, 0).
        float x = 1.0f, y = 0.0f;
        ConvertLegacyEventPan(ParseJsonDocument(c.event), x, y);
        EXPECT_NEAR(x, c.ex, 1e-5f) << c.event;
        EXPECT_NEAR(y, c.ey, 1e-5f) << c.event;
    }
}
