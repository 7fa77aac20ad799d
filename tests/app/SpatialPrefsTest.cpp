/*
 * Checks that the reverb settings and the two Spatial globals survive being written as key=value
 * lines and read back, and how the reader treats bad values and keys of others. The round trip
 * goes through one string and a second ReverbParams.
 */
#include "app/SpatialPrefs.h"
#include "dsp/Spatial.h"

#include <gtest/gtest.h>

#include <sstream>

TEST(SpatialPrefs, LinesRoundTrip)
{
    ReverbParams p;
    p.enabled = false;
    // 0.25, 0.875 and 0.5 are exact in binary and 0.0125 fits the four printed decimals, so the
    // exact float comparisons after reading hold.
    p.size = 0.25f;
    p.decay = 0.875f;
    p.preDelay = 0.0125f;
    Spatial::g_amount = 0.5f;
    Spatial::g_diffuse = 0.25f;
    std::string out;
    AppendSpatialPrefs(out, p);
    EXPECT_EQ(out,
              "reverbEnabled=0\nreverbSize=0.250\nreverbDecay=0.875\nreverbDamping=0.300\n"
              "reverbPreDelay=0.0125\nreverbDiffusion=0.700\nreverbModulation=0.030\n"
              "spatialAmount=0.5000\nspatialDiffuse=0.2500\n");

    // Cleared so the final checks pass only if the lines set them again.
    Spatial::g_amount = 0.0f;
    Spatial::g_diffuse = 0.0f;
    ReverbParams q;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        ASSERT_NE(eq, std::string::npos);
        EXPECT_TRUE(ReadSpatialPref(std::string_view(line).substr(0, eq), std::string_view(line).substr(eq + 1), q));
    }
    EXPECT_FALSE(q.enabled);
    EXPECT_EQ(q.size, 0.25f);
    EXPECT_EQ(q.decay, 0.875f);
    EXPECT_EQ(q.preDelay, 0.0125f);
    EXPECT_EQ(Spatial::g_amount.load(), 0.5f);
    EXPECT_EQ(Spatial::g_diffuse.load(), 0.25f);
}

TEST(SpatialPrefs, BadValuesKeepTheCurrentSetting)
{
    ReverbParams p;
    // The result says whether the key is known, not whether its value was usable.
    EXPECT_TRUE(ReadSpatialPref("reverbSize", "huge", p));
    EXPECT_TRUE(ReadSpatialPref("reverbDecay", "nan", p));
    EXPECT_TRUE(ReadSpatialPref("reverbEnabled", "", p));
    EXPECT_FALSE(ReadSpatialPref("monitorGain", "1.0", p));
    EXPECT_EQ(p.size, 0.5f);
    EXPECT_EQ(p.decay, 0.5f);
    EXPECT_TRUE(p.enabled);
}
