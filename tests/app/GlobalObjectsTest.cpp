// The process-wide objects as start-up finds them: constructed before main,
// empty, with their limits, and nothing started.
#include "audio/generators/AlloyOutputCache.h"
#include "audio/cache/DecodedAudioCache.h"
#include "model/MainWindowHooks.h"
#include "model/Undo.h"
#include "platform/Worker.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <thread>

namespace {

int ThreadsInProcess()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                n++;
        closedir(d);
    }
    return n;
}

void CheckFreshProcess()
{
    bool ok = ThreadsInProcess() == 1 && JoinableWorkers().empty();
    ok = ok && g_audioCache.Count() == 0 && g_audioCache.maxEntries == 512 && g_audioCache.budgetBytes == 134217728;
    ok = ok && g_nativeCache.Count() == 0 && g_nativeCache.maxEntries == 64 && g_nativeCache.budgetBytes == 67108864;
    ok = ok && g_alloyCache.Count() == 0 && g_alloyCache.Bytes() == 0;
    ok = ok && g_uiThreadId.load() == std::thread::id{};
    ok = ok && g_undoStack.empty() && g_redoStack.empty();
    // An idle trim at start-up finds nothing and does not fail.
    g_audioCache.TrimIdle(120.0);
    g_nativeCache.TrimIdle(120.0);
    g_alloyCache.TrimIdle(120.0);
    std::exit(ok ? 0 : 1);
}

TEST(GlobalObjects, StartUpFindsThemEmptyWithTheirLimitsAndNoThreadRunning)
{
    // A fresh process runs only this test, so nothing else has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CheckFreshProcess(), testing::ExitedWithCode(0), "");
}

} // namespace
