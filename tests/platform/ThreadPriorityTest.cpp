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

// The audio thread's real-time priority stays with it: a thread it starts
// (a worker, a child process's thread) runs at normal priority.
TEST(ThreadPriority, AudioRealtimeIsNotInherited)
{
    bool raised = false, realtime = false, childRealtime = true;
    std::thread t([&] {
        raised = ThreadPriority::RaiseToAudioRealtime();
        realtime = ThreadPriority::CurrentIsRealtime();
        std::thread child([&] { childRealtime = ThreadPriority::CurrentIsRealtime(); });
        child.join();
    });
    t.join();
    if (!raised)
        GTEST_SKIP() << "this process may not set a real-time priority";
    EXPECT_TRUE(realtime);
    EXPECT_FALSE(childRealtime);
}
