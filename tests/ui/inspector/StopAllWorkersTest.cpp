// The clean-exit step's thread part: with the program's workers started, one
// of them in the middle of a job, StopAllWorkers leaves no thread to join.
#include "audio/cache/ClipWaveform.h"
#include "audio/output/DeconEQWorker.h"
#include "audio/generators/ScatterSurround.h"
#include "library/LibraryState.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "platform/Worker.h"
#include "ui/inspector/FindActions.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

void StartWorkersAndStopThemAll()
{
    const std::string dir = TestEnv::MakeScratchDir("exit");
    WavFixture::Spec spec;
    spec.frames = 480000;
    spec.gen = WavFixture::Sine(440.0, 48000);
    const std::string wav = dir + "/tone.wav";
    if (!WavFixture::Write(wav, spec))
        std::exit(2);

    // The blocking job is mid-job: it runs until it is told to stop.
    std::atomic<bool> jobRunning{false};
    StartBusyWork("mid-job", [&]() {
        jobRunning.store(true);
        while (!ui.busyCancel.load())
            std::this_thread::yield();
    }, true, 1.0f);
    // The masking EQ's solver likewise, woken only by its stop hook.
    DeconEQWorker eq;
    eq.compute = [](const std::vector<DeconEQ::Clip>&, const DeconEQ::Params& p) {
        while (!p.cancel())
            std::this_thread::yield();
        DeconEQ::Result r;
        r.cancelled = true;
        return r;
    };
    if (!DeconEQWork::Post(eq, DeconEQWorker::Req()))
        std::exit(3);
    // The surround worker in the middle of a render, with more queued.
    std::atomic<bool> renderRunning{false};
    g_scatterSurround.render = [&](const ScatterSurround::Job&, std::vector<std::vector<float>>&, bool&) {
        renderRunning.store(true);
        while (!g_scatterSurround.worker.Cancelled())
            std::this_thread::yield();
        return true;
    };
    for (int uid = 1; uid <= 3; uid++) {
        ScatterSurround::Job job;
        job.uid = uid;
        job.kind = ScatterSurround::kField;
        if (!g_scatterSurround.Submit(std::move(job)))
            std::exit(4);
    }
    // A library scan and two waveform reads, running or finished but not polled.
    LibraryState lib;
    lib.scanThreads = 1;
    lib.StartScan(dir, true, -1, false);
    MaterialRequestWave(wav, 10.0f);
    CacheClipWaveform(wav);
    while (!jobRunning.load() || !renderRunning.load())
        std::this_thread::yield();

    StopAllWorkers();

    const std::vector<std::string> left = JoinableWorkers();
    for (const std::string& name : left)
        printf("still joinable: %s\n", name.c_str());
    if (!left.empty() || ui.busyWorker.Joinable() || eq.worker.Joinable() || lib.scanWorker.Joinable() ||
        g_waveWorker.Joinable() || g_scatterSurround.worker.Joinable())
        std::exit(1);
    std::exit(0);
}

TEST(StopAllWorkers, NoRegisteredThreadIsLeftWithOneStoppedMidJob)
{
    // In a child process: the stopped workers then never meet later tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(StartWorkersAndStopThemAll(), testing::ExitedWithCode(0), "");
}

} // namespace
