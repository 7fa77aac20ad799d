// Utility work goes below the window, never above a thread the user's own
// nice already put lower.
#include "platform/ThreadPriority.h"

#include <gtest/gtest.h>

#include <thread>

TEST(ThreadPriority, UtilityLowersButNeverRaises)
{
    struct Row {
        int from, want;
    };
    for (const Row row : {Row{0, ThreadPriority::kUtilityNice}, Row{5, ThreadPriority::kUtilityNice},
                          Row{ThreadPriority::kUtilityNice, ThreadPriority::kUtilityNice}, Row{15, 15}, Row{19, 19}}) {
        SCOPED_TRACE(row.from);
        // On a thread of its own: a nice value once raised may not come back
        // down without privilege.
        int from = -100, after = -100;
        bool lowered = false;
        std::thread t([&] {
            if (!ThreadPriority::SetCurrentNice(row.from))
                return;
            from = ThreadPriority::CurrentNice();
            lowered = ThreadPriority::LowerToUtility();
            after = ThreadPriority::CurrentNice();
        });
        t.join();
        if (from == -100)
            continue; // the test itself runs lower than this row starts
        EXPECT_TRUE(lowered);
        EXPECT_EQ(after, row.want);
    }
}
