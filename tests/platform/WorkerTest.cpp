#include "platform/Worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <thread>

namespace {

// Lets a test wait, without sleeping, until a body has reached a point.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(m);
            open = true;
        }
        cv.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return open; });
    }
};

bool Registered(const char* name)
{
    const std::vector<std::string> names = JoinableWorkers();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A body that returned no longer runs, though its owner has not joined it.
TEST(Worker, RunningListsOnlyBodiesThatHaveNotReturned)
{
    auto running = [] {
        const std::vector<std::string> names = RunningWorkers();
        return std::find(names.begin(), names.end(), "listed") != names.end();
    };
    Worker w("listed");
    Gate release;
    ASSERT_TRUE(w.Start([&] { release.Wait(); }));
    EXPECT_TRUE(running());
    release.Open();
    while (w.Running())
        std::this_thread::yield();
    EXPECT_FALSE(running());
    EXPECT_TRUE(Registered("listed")) << "not joined yet";
    EXPECT_TRUE(w.Poll());
}

TEST(Worker, ResultsAreHandedOverOnceTheRunIsJoined)
{
    Worker w("hand-off");
    WorkerQueue<int> results;
    Gate release;
    ASSERT_TRUE(w.Start([&] {
        release.Wait();
        for (int i = 0; i < 3; i++)
            results.Push(i);
    }));
    EXPECT_TRUE(w.Running());
    EXPECT_FALSE(w.Poll()); // still working
    EXPECT_TRUE(Registered("hand-off"));
    release.Open();
    while (!w.Poll())
        std::this_thread::yield();
    EXPECT_FALSE(w.Running());
    EXPECT_FALSE(w.Joinable());
    EXPECT_FALSE(w.Poll()); // once per run
    EXPECT_EQ(results.Take(), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(results.Empty());

    // A second run starts with both flags clear, even after a stop.
    w.Stop();
    ASSERT_TRUE(w.Start([&] { results.Push(w.Cancelled() ? -1 : 7); }));
    w.Join();
    EXPECT_EQ(results.Take(), std::vector<int>{7});
    EXPECT_TRUE(w.Poll()); // a run the owner waited for is still reported once
    EXPECT_FALSE(w.Poll());
}

TEST(Worker, ExceptionInBodyStillEndsTheRun)
{
    Worker w("throws");
    ASSERT_TRUE(w.Start([] { throw std::runtime_error("disk gone"); }));
    while (!w.Poll())
        std::this_thread::yield();
    EXPECT_TRUE(w.done.load());
}

TEST(Worker, StopAllWorkersJoinsEveryRegisteredThread)
{
    // One stopped mid-job (it reads the cancel flag), one asleep on its own
    // condition that only its stop hook wakes, one finished but never polled.
    Worker midJob("mid-job");
    Gate started;
    ASSERT_TRUE(midJob.Start([&] {
        started.Open();
        while (!midJob.Cancelled())
            std::this_thread::yield();
    }));

    Worker sleeper("sleeper");
    std::mutex m;
    std::condition_variable cv;
    bool quit = false;
    ASSERT_TRUE(sleeper.Start(
        [&] {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return quit; });
        },
        [&] {
            {
                std::lock_guard<std::mutex> lock(m);
                quit = true;
            }
            cv.notify_all();
        }));

    Worker finished("finished");
    ASSERT_TRUE(finished.Start([] {}));
    while (!finished.done.load())
        std::this_thread::yield();

    started.Wait();
    ASSERT_TRUE(midJob.Running());
    StopAllWorkers();

    EXPECT_TRUE(JoinableWorkers().empty());
    EXPECT_FALSE(midJob.Joinable());
    EXPECT_FALSE(sleeper.Joinable());
    EXPECT_FALSE(finished.Joinable());
    EXPECT_TRUE(midJob.done.load());
    EXPECT_TRUE(midJob.Cancelled());
}

TEST(Worker, StopBeforeStartAndDestroyWhileRunningAreSafe)
{
    Worker never("never started");
    never.Stop();
    EXPECT_FALSE(never.Joinable());
    {
        Worker w("destroyed running");
        ASSERT_TRUE(w.Start([&w] {
            while (!w.Cancelled())
                std::this_thread::yield();
        }));
    } // the destructor stops and joins it and leaves the registry
    StopAllWorkers(); // must not touch the destroyed worker (sanitizer builds)
    EXPECT_TRUE(JoinableWorkers().empty());
}

} // namespace

TEST(Worker, StackSizeIsTheBodysOwn)
{
    // A body asked for 8 MiB runs on a thread that has it, and the usual
    // hand-over still holds; 0 keeps the default.
    for (size_t bytes : {size_t(0), size_t(8) << 20}) {
        Worker w("stack");
        w.stackBytes = bytes;
        size_t seen = 0;
        ASSERT_TRUE(w.Start([&] {
            pthread_attr_t attr;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &seen);
                pthread_attr_destroy(&attr);
            }
        }));
        w.Join();
        EXPECT_TRUE(w.Poll());
        if (bytes)
            EXPECT_GE(seen, bytes);
        else
            EXPECT_GT(seen, 0u);
    }
}
