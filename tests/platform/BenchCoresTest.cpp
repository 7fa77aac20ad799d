// The cores the pinned benches run on: a shared machine's benches must not all
// pile onto its first two cores.
#include "bench/BenchProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace {

cpu_set_t CoresUpTo(int n)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0; c < n; ++c)
        CPU_SET(c, &set);
    return set;
}

} // namespace

TEST(BenchCores, ListReadsNumbersAndRangesOfAllowedCores)
{
    const cpu_set_t eight = CoresUpTo(8);
    struct Case {
        const char* text;
        std::vector<int> cores;
        bool error;
    };
    const Case cases[] = {
        {"3,7", {3, 7}, false},
        {" 5 , 2 ", {5, 2}, false},
        {"4-5", {4, 5}, false},
        {"6-7,1", {6, 7}, false}, // two at most
        {"6", {6}, false},
        {"9,2", {2}, true},       // not allowed
        {"x,3", {3}, true},
        {"5-3", {}, true},
        {"", {}, false},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(BenchParseCores(c.text, eight, 2, &error), c.cores) << c.text;
        EXPECT_EQ(!error.empty(), c.error) << c.text << ": " << error;
    }
}

TEST(BenchCores, LeastBusyAreTheCoresWithTheLeastWorkBetweenReadings)
{
    // cpu2 has the most idle time overall but was the busiest between the two
    // readings; cpu1 and cpu3 were idle; cpu0 half busy.
    const std::string before = "cpu  100 0 100 100 0 0 0 0 0 0\n"
                               "cpu0 1000 0 0 1000 0 0 0 0 0 0\n"
                               "cpu1 5000 0 0 100 0 0 0 0 0 0\n"
                               "cpu2 0 0 0 90000 0 0 0 0 0 0\n"
                               "cpu3 5000 0 0 100 50 0 0 0 0 0\n"
                               "intr 1 2 3\n";
    const std::string after = "cpu  200 0 200 200 0 0 0 0 0 0\n"
                              "cpu0 1050 0 0 1050 0 0 0 0 0 0\n"
                              "cpu1 5000 0 0 200 0 0 0 0 0 0\n"
                              "cpu2 90 0 10 90000 0 0 0 0 0 0\n"
                              "cpu3 5000 0 0 150 100 0 0 0 0 0\n"
                              "intr 1 2 3\n";
    std::vector<double> share;
    EXPECT_EQ(BenchLeastBusyCores(before, after, CoresUpTo(4), 2, &share), (std::vector<int>{1, 3}));
    ASSERT_EQ(share.size(), 2u);
    EXPECT_DOUBLE_EQ(share[0], 0.0);
    EXPECT_DOUBLE_EQ(share[1], 0.0); // waiting on the disk counts as idle
    // Only the cores the process may use are chosen.
    cpu_set_t notOneOrThree = CoresUpTo(4);
    CPU_CLR(1, &notOneOrThree);
    CPU_CLR(3, &notOneOrThree);
    EXPECT_EQ(BenchLeastBusyCores(before, after, notOneOrThree, 2, &share), (std::vector<int>{0, 2}));
    EXPECT_DOUBLE_EQ(share[0], 0.5);
}

// The process pins to the cores TW_BENCH_CORES names, not to its first two.
TEST(BenchCores, PinnedBenchRunsOnTheCoresNamed)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> mine;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed))
            mine.push_back(c);
    if (mine.size() < 3)
        GTEST_SKIP() << "needs three cores";
    const std::string named = std::to_string(mine.back()) + "," + std::to_string(mine[mine.size() - 2]);
    ::setenv("TW_BENCH_CORES", named.c_str(), 1);
    {
        BenchTwoCores pin(true);
        EXPECT_EQ(pin.cores, named);
        cpu_set_t now;
        CPU_ZERO(&now);
        sched_getaffinity(0, sizeof now, &now);
        EXPECT_EQ(CPU_COUNT(&now), 2);
        EXPECT_TRUE(CPU_ISSET(mine.back(), &now));
        EXPECT_TRUE(CPU_ISSET(mine[mine.size() - 2], &now));
    }
    cpu_set_t after;
    CPU_ZERO(&after);
    sched_getaffinity(0, sizeof after, &after);
    EXPECT_TRUE(CPU_EQUAL(&after, &allowed));
    ::unsetenv("TW_BENCH_CORES");
}

// A bench case run in a child hands its figures back whole, and a child that
// failed or died hands back nothing, never half a struct or the last run's.
TEST(BenchCores, ChildFiguresCrossWholeOrNotAtAll)
{
    struct Figures {
        double peakMiB = -1.0;
        int32_t rows = 0;
        bool ok = false;
    };
    Figures f;
    std::string error;
    EXPECT_TRUE(BenchInChildAs(
        [](Figures& c) {
            c = {123.5, 7, true};
            return true;
        },
        f, &error));
    EXPECT_EQ(f.peakMiB, 123.5);
    EXPECT_EQ(f.rows, 7);
    EXPECT_TRUE(f.ok);

    EXPECT_FALSE(BenchInChildAs(
        [](Figures& c) {
            c.rows = 9;
            return false;
        },
        f, &error));
    EXPECT_EQ(f.rows, 0);
    EXPECT_EQ(f.peakMiB, -1.0);
    EXPECT_EQ(error, "the child failed");

    EXPECT_FALSE(BenchInChildAs([](Figures&) -> bool { raise(SIGKILL); return true; }, f, &error));
    EXPECT_NE(error.find("signal"), std::string::npos) << error;

    // More figures than a pipe's buffer holds, read before the child is waited for.
    std::vector<double> many;
    EXPECT_TRUE(BenchInChild(
        [](std::vector<double>& out) {
            for (int i = 0; i < 100; i++)
                out.push_back(i * 0.5);
            return true;
        },
        many));
    ASSERT_EQ(many.size(), 64u);
    EXPECT_EQ(many[63], 31.5);
    std::string bytes;
    EXPECT_TRUE(BenchInChildBytes(
        [](std::string& out) {
            out.assign(1 << 20, 'x');
            return true;
        },
        bytes, 1 << 20));
    EXPECT_EQ(bytes.size(), (size_t)1 << 20);
}
