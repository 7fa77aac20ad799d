// The process-wide singletons are destroyed in an order that lets the UI
// state's destructor stop a blocking job that still runs at exit while the
// session, the mixer, the picture and the undo stacks it may touch are alive.
#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

void LeaveAJobRunningAndExit()
{
    eng.events.resize(2);
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks.resize(2);
    }
    g_pendingEventCache = {0, 1};
    PushUndo();
    StartBusyWork("still running at exit", []() {
        float sink = 0.0f;
        while (!ui.busyCancel.load()) {
            sink += eng.events[1].time;
            std::lock_guard<std::mutex> lock(mixer.cacheMutex);
            sink += mixer.blocks[1].duration + (float)g_pendingEventCache.size() + video.offset +
                    (float)g_undoStack.size();
        }
        (void)sink;
    }, true, 1.0f);
    if (!ui.busyRunning.load())
        std::exit(3);
    std::exit(0); // without StopBusyWork: the globals' destructors must cope
}

TEST(ExitOrder, BusyJobLeftRunningAtExitIsJoinedBeforeWhatItUsesGoes)
{
    // A child process runs it, so a sanitizer report at exit fails the test
    // and the job never touches the state of the tests that follow.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LeaveAJobRunningAndExit(), testing::ExitedWithCode(0), "");
}

} // namespace
