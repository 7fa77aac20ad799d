#include "library/MultiMonoAssembly.h"
#include "tests/support/SyntheticLibrary.h"

#include <gtest/gtest.h>

#include <cmath>

// Casting tests and benchmarks stand on these libraries: the same seed must
// give the same records, sets must be registered like scanned ones, and the
// chosen weight must be the one the band levels give.
TEST(SyntheticLibrary, ReproducibleRecordsSetsAndWeights)
{
    SyntheticLibrary::Builder a("Gen"), b("Gen");
    a.Generate(500, 9);
    b.Generate(500, 9);
    ASSERT_EQ(a.lib.files.size(), 500u);
    for (size_t i = 0; i < 500; i++) {
        EXPECT_EQ(a.lib.files[i].path, b.lib.files[i].path);
        EXPECT_EQ(a.lib.files[i].crestDb, b.lib.files[i].crestDb);
        EXPECT_EQ(a.lib.files[i].fileId.size(), 16u);
    }
    EXPECT_NE(a.lib.files[0].path, a.lib.files[1].path);

    SyntheticLibrary::Builder s("Sets");
    s.AddSet("Rain Roof", 6).Add("Loose");
    SFXLibrary lib = s.Build();
    ASSERT_EQ(lib.files.size(), 7u);
    std::vector<MultiMonoAssembly::Member> set = MultiMonoAssembly::SetOf(lib.files[3].path);
    ASSERT_EQ(set.size(), 6u);
    EXPECT_EQ(set[0].path, lib.files[0].path);
    EXPECT_TRUE(MultiMonoAssembly::SetOf(lib.files[6].path).empty());
    MultiMonoAssembly::Reg().byPath.clear();

    for (float w : {0.0f, 0.25f, 0.5f, 0.9f, 1.0f}) {
        AudioFileInfo f = SyntheticLibrary::Record("/x", "w");
        SyntheticLibrary::SetWeight(f, w);
        float sum = 0.0f, mean = 0.0f;
        for (int j = 0; j < 5; j++) {
            sum += f.bandEnergy[j];
            mean += (0.1f + 0.2f * (float)j) * f.bandEnergy[j];
        }
        EXPECT_FLOAT_EQ(f.weight, mean / sum);
        EXPECT_NEAR(f.weight, 0.8f * w + 0.1f, 0.08f) << w;
    }
}
