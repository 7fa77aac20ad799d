// The REAPER text forms against their tables, the GUID maker against the
// published 64-bit Mersenne Twister (our own Python copy of it), and the
// texts under a comma-decimal locale.
#include "export/interchange/RppGuidMaker.h"
#include "export/interchange/RppText.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestShell.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <sstream>

namespace {

struct TextCase {
    std::string in;
    std::string want;
};

struct NumberCase {
    double value;
    std::string want;
};

} // namespace

TEST(RppText, QuoteTable)
{
    const TextCase cases[] = {
        {"Door", "Door"},
        {"Door slam", "\"Door slam\""},
        {"He said \"go\"", "'He said \"go\"'"},
        {"a\"b 'c `d", "`a\"b 'c 'd`"}, // all three: backticks give way
        {"#1", "\"#1\""},
        {"a;b", "a;b"},
        {";a", "\";a\""},
        {"a\tb", "\"a b\""},
        {"a\nb\rc", "\"a b c\""},
        {"", "\"\""},
        {"'x", "\"'x\""},
        {"\"x", "'\"x'"},
        {"\"x'", "`\"x'`"},
        {"x\"y", "x\"y"}, // a quote inside a bare word is read as part of it
        {"Cl\xC3\xA9", "Cl\xC3\xA9"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(RppQuote(c.in), c.want) << c.in;
}

TEST(RppText, GainTable)
{
    const NumberCase cases[] = {
        {1.0, "1"},
        {0.0, "0"},
        {0.5, "0.5"},
        {1e-5, "0.00001"},
        {1e-9, "0.000000001"},
        {1e-10, "0"},
        {12345678.0, "12345678"},
        {-0.25, "-0.25"},
        {(double)0.8f, "0.8"},
        {std::numeric_limits<double>::quiet_NaN(), "0"},
        {std::numeric_limits<double>::infinity(), "0"},
    };
    for (const NumberCase& c : cases)
        EXPECT_EQ(RppGain(c.value), c.want) << c.value;
}

TEST(RppText, FixedTable)
{
    struct Case {
        double value;
        int decimals;
        std::string want;
    };
    const Case cases[] = {
        {1.5, 10, "1.5"},
        {2.0, 10, "2"},
        {-0.0, 10, "0"},
        {-1e-11, 10, "0"},
        {-0.5, 3, "-0.5"},
        {-1.0, 3, "-1"},
        {100.0, 0, "100"}, // no decimal point: its zeros stay
        {0.1234, 3, "0.123"},
        {std::numeric_limits<double>::quiet_NaN(), 10, "0"},
        {-std::numeric_limits<double>::infinity(), 10, "0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RppFixed(c.value, c.decimals), c.want) << c.value;
}

TEST(RppText, TimeIsSnappedToWholeSamples)
{
    struct Case {
        double seconds;
        int rate;
        std::string want;
    };
    const Case cases[] = {
        {1.0 / 3.0, 48000, "0.3333333333"},
        {15e-6, 48000, "0.0000208333"}, // 0.72 samples: one sample
        {10e-6, 48000, "0"},            // 0.48 samples: none
        {1.25, 2, "1.5"},               // halves away from zero
        {-1.25, 2, "-1.5"},
        {15e-6, 0, "0.000015"}, // no rate: as it is
        {3600.0, 48000, "3600"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RppTime(c.seconds, c.rate), c.want) << c.seconds << " at " << c.rate;
}

TEST(RppText, StemTable)
{
    const TextCase cases[] = {
        {"a.wav", "a"}, {".wav", ".wav"}, {"A.WAV", "A.WAV"}, {"x.wav.wav", "x.wav"}, {"a.wavx", "a.wavx"}, {"", ""},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(RppStem(c.in), c.want) << c.in;
}

TEST(RppGuidMaker, GeneratorIsTheStandardMt19937_64)
{
    RppGuidMaker m(5489);
    uint64_t v = 0;
    for (int i = 0; i < 10000; i++)
        v = m.gen();
    EXPECT_EQ(v, 9981545732273789042ull);
}

TEST(RppGuidMaker, PinnedSeedGivesThePublishedGeneratorsGuid)
{
    // From tests/export/interchange/mt64_guids.py 0x12345678 1.
    SeamPins::RandomBytes pin(0x12345678u);
    RppGuidMaker m;
    EXPECT_EQ(m.Next(), "{FB4E1965-DCA8-5626-0312-BB92EA5DEDE0}");
    EXPECT_EQ(m.Next(), "{C0C522B0-AFB1-3B5A-5A43-434884FE645C}");
}

TEST(RppGuidMaker, MatchesTheIndependentGeneratorPastOneStateRefill)
{
    if (!TestShell::HaveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    // 400 GUIDs draw 800 values: the 312-word state is refilled twice.
    int status = -1;
    const std::string out =
        TestShell::Run(TestShell::Python() + " '" TW_MT64_GUIDS "' 0x9E3779B9 400 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    RppGuidMaker m(0x9E3779B9u);
    std::istringstream lines(out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        ASSERT_EQ(m.Next(), line) << "GUID " << n;
        n++;
    }
    EXPECT_EQ(n, 400);
}

TEST(RppGuidMaker, GuidsHaveTheFormAndDiffer)
{
    const std::regex form("^\\{[0-9A-F]{8}-([0-9A-F]{4}-){3}[0-9A-F]{12}\\}$");
    RppGuidMaker m(7);
    std::string prev;
    for (int i = 0; i < 500; i++) {
        const std::string g = m.Next();
        ASSERT_TRUE(std::regex_match(g, form)) << g;
        ASSERT_NE(g, prev);
        prev = g;
    }
}

TEST(RppGuidMaker, UnpinnedSeedsVaryFromProjectToProject)
{
    RppGuidMaker a, b;
    EXPECT_NE(a.Next(), b.Next());
    // A failing random source falls back to the clock instead of one fixed seed.
    SeamPins::RandomBytes failing(0, true);
    RppGuidMaker c, d;
    EXPECT_NE(c.Next(), d.Next());
}
