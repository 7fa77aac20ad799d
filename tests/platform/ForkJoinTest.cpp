/*
 * Checks that ForkJoin calls the task once for each index below the count, zero included, and that
 * every call has finished when it returns.
 */
#include "platform/ForkJoin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(ForkJoin, EveryTaskRunsOnceAndTaskZeroOnTheCaller)
{
    for (size_t count : {0u, 1u, 2u, 7u}) {
        // Atomic, because tasks may run on different threads.
        std::vector<std::atomic<int>> runs(count);
        std::thread::id zero;
        ForkJoin(count, [&](size_t k) {
            runs[k].fetch_add(1);
            if (k == 0)
                zero = std::this_thread::get_id();
        });
        for (size_t k = 0; k < count; k++)
            EXPECT_EQ(runs[k].load(), 1) << count << " " << k;
        if (count > 0)
            EXPECT_EQ(zero, std::this_thread::get_id());
    }
}
